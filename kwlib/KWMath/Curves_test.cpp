// Cubic spline, quadratic fit, great-circle distance and the country position table.
#include "KWMath/Curves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

double Haversine(double lat1, double lon1, double lat2, double lon2) {
  const double k = M_PI / 180.0;
  const double s1 = std::sin((lat2 - lat1) * k * 0.5), s2 = std::sin((lon2 - lon1) * k * 0.5);
  const double h = std::cos(lat1 * k) * std::cos(lat2 * k) * s2 * s2 + s1 * s1;
  return 2.0 * std::atan2(std::sqrt(h), std::sqrt(1.0 - h)) * 3958.75;
}

std::string Scientific(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The natural spline through xs (ascending, distinct) and ys, solved in long double: its
// second derivatives from h[i-1] m[i-1] + 2 (h[i-1] + h[i]) m[i] + h[i] m[i+1] = 6 (slope
// differences), m at both ends 0, by elimination. The spline must agree with it at the
// points and between them within 1e-5 of the values' size, and be finite there.
void Expect_Natural_Spline(CubicSplineClass& spline, const std::vector<float>& xs, const std::vector<float>& ys,
                           const std::string& name) {
  using LD = long double;
  const int n = int(xs.size());
  std::vector<LD> m(n, 0), diag(n, 1), rhs(n, 0), upper(n, 0), lower(n, 0);
  for (int i = 1; i + 1 < n; ++i) {
    const LD h0 = LD(xs[i]) - xs[i - 1], h1 = LD(xs[i + 1]) - xs[i];
    lower[i] = h0;
    diag[i] = 2 * (h0 + h1);
    upper[i] = h1;
    rhs[i] = 6 * ((LD(ys[i + 1]) - ys[i]) / h1 - (LD(ys[i]) - ys[i - 1]) / h0);
  }
  for (int i = 1; i < n; ++i) {
    const LD f = lower[i] / diag[i - 1];
    diag[i] -= f * upper[i - 1];
    rhs[i] -= f * rhs[i - 1];
  }
  for (int i = n - 1; i >= 0; --i) m[i] = (rhs[i] - (i + 1 < n ? upper[i] * m[i + 1] : 0)) / diag[i];
  LD y_size = 0;
  for (float y : ys) y_size = std::max(y_size, std::fabs(LD(y)));
  for (int i = 0; i + 1 < n; ++i) {
    for (const LD f : {0.0L, 0.25L, 0.5L, 0.9L}) {
      const float q = float(xs[i] + (LD(xs[i + 1]) - xs[i]) * f);
      if (q < xs[i] || q >= xs[i + 1]) continue;
      const LD h = LD(xs[i + 1]) - xs[i], A = (xs[i + 1] - LD(q)) / h, B = (LD(q) - xs[i]) / h;
      const LD expected = A * ys[i] + B * ys[i + 1] + ((A * A * A - A) * m[i] + (B * B * B - B) * m[i + 1]) * h * h / 6;
      const float got = spline.Evaluate(q);
      EXPECT_TRUE(std::isfinite(got)) << name << " at " << i << "+" << double(f);
      EXPECT_NEAR(got, double(expected), double(1e-5L * y_size)) << name << " at " << i << "+" << double(f);
    }
  }
}

}  // namespace

TEST(CubicSplineTest, NaturalSplineThroughThreePoints) {
  CubicSplineClass spline;
  spline.Add_Point(2.0f, 0.0f);
  spline.Add_Point(0.0f, 0.0f);
  spline.Add_Point(1.0f, 1.0f);
  EXPECT_FLOAT_EQ(spline.Evaluate(0.5f), 0.6875f);
  const auto& points = spline.Get_Points();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].Second, 0.0f);
  EXPECT_FLOAT_EQ(points[1].Second, -3.0f);
  EXPECT_EQ(points[2].Second, 0.0f);
  EXPECT_EQ(spline.Evaluate(-5.0f), 0.0f);
  EXPECT_EQ(spline.Evaluate(7.0f), 0.0f);
  for (const auto& p : points) EXPECT_FLOAT_EQ(spline.Evaluate(p.X), p.Y);
  float lo = -1.0f, hi = -1.0f;
  spline.Get_Range(lo, hi);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 2.0f);
}

TEST(CubicSplineTest, AddingAPointRefits) {
  CubicSplineClass spline;
  spline.Add_Point(0.0f, 0.0f);
  spline.Add_Point(2.0f, 0.0f);
  EXPECT_EQ(spline.Evaluate(1.0f), 0.0f);
  spline.Add_Point(1.0f, 1.0f);
  EXPECT_FALSE(spline.Is_Fitted());
  EXPECT_FLOAT_EQ(spline.Evaluate(1.0f), 1.0f);
}

TEST(CubicSplineTest, OpenCases) {
  // Repeated and NaN x: the first point of each x stays, NaN x is skipped.
  CubicSplineClass repeated;
  for (auto [x, y] : {std::pair{0.0f, 0.0f}, {1.0f, 1.0f}, {1.0f, 2.0f}, {2.0f, 0.0f}, {3.0f, 1.0f}, {NAN, 5.0f}})
    repeated.Add_Point(x, y);
  for (float x = -1.0f; x <= 4.0f; x += 0.125f) EXPECT_TRUE(std::isfinite(repeated.Evaluate(x))) << x;
  EXPECT_EQ(repeated.Get_Points().size(), 4u);
  EXPECT_FLOAT_EQ(repeated.Evaluate(1.0f), 1.0f);

  CubicSplineClass empty;
  EXPECT_EQ(empty.Evaluate(3.0f), 0.0f);
  float lo = 9.0f, hi = 9.0f;
  empty.Get_Range(lo, hi);
  EXPECT_EQ(lo, 9.0f);
  EXPECT_EQ(hi, 9.0f);

  CubicSplineClass single;
  single.Add_Point(1.0f, 4.0f);
  EXPECT_EQ(single.Evaluate(0.0f), 4.0f);
  EXPECT_EQ(single.Evaluate(5.0f), 4.0f);
}

TEST(QuadraticFitTest, ParabolaInAnyOrder) {
  const float xs[3][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
  for (const auto& order : xs) {
    QuadraticFitClass fit;
    for (float x : order) fit.Add_Point(x, x * x + 1.0f);
    EXPECT_FLOAT_EQ(fit.Evaluate(3.0f), 10.0f);
    EXPECT_TRUE(fit.Is_Fitted());
    EXPECT_FLOAT_EQ(fit.Get_A(), 1.0f);
    EXPECT_NEAR(fit.Get_B(), 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(fit.Get_C(), 1.0f);
  }
  QuadraticFitClass extra;
  for (float x : {0.0f, 1.0f, 2.0f}) extra.Add_Point(x, x * x + 1.0f);
  extra.Add_Point(10.0f, -50.0f);  // beyond the third: no influence
  EXPECT_FLOAT_EQ(extra.Evaluate(3.0f), 10.0f);
}

TEST(QuadraticFitTest, OpenCasesStayUnfitted) {
  struct Case {
    const char* Name;
    std::vector<std::pair<float, float>> Points;
  };
  const Case cases[] = {
      {"none", {}},
      {"two", {{0, 1}, {1, 2}}},
      {"repeated first", {{1, 1}, {1, 2}, {2, 5}}},
      {"repeated second", {{0, 1}, {2, 2}, {2, 5}}},
      {"NaN leaves two", {{0, 1}, {NAN, 2}, {2, 5}}},
  };
  for (const Case& c : cases) {
    QuadraticFitClass fit;
    for (auto [x, y] : c.Points) fit.Add_Point(x, y);
    EXPECT_EQ(fit.Evaluate(3.0f), 0.0f) << c.Name;
    EXPECT_FALSE(fit.Is_Fitted()) << c.Name;
  }
}

// Parabolas through three points, x spaced by 1e-3, 1 or 1e5 and set near 0 or far out,
// y from 1e-3 to 1e5, curved or nearly straight, against the parabola through the same
// floats in long double (Lagrange form): a fitted parabola has finite coefficients and
// gives the curve at the samples and between them within the rounding that float
// coefficients allow there (eps times |A| x^2 + |B x| + |C| of the true curve, and of y).
// Samples whose parabola has a coefficient past the float range are refused: unfitted,
// evaluating to 0.
TEST(QuadraticFitTest, FittedParabolasMatchTheCurveThroughTheSamples) {
  using LD = long double;
  struct Case {
    const char* Name;
    double Spacing, Offset, YScale;
    bool Straight;
  };
  const Case cases[] = {
      {"small near 0", 1e-3, 0, 1, false},        {"small far out", 1e-3, 0.5, 1e-3, false},
      {"unit", 1, 0, 1, false},                   {"unit far out", 1, 1e3, 1e5, false},
      {"large", 1e5, 0, 1e5, false},              {"large far out", 1e2, 1e5, 1e-3, false},
      {"straight far out", 1e2, 1e5, 1e5, true},  {"straight unit", 1, 50, 1, true},
      {"straight small", 1e-3, 1, 1e-3, true},    {"wide and flat", 1e5, 1e5, 1e-3, false},
  };
  std::mt19937 rng(106);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (int round = 0; round < 300; ++round) {
      float xs[3], ys[3];
      xs[0] = float(c.Offset - c.Spacing * (0.6 + 0.4 * std::fabs(unit(rng))));
      xs[1] = float(c.Offset + c.Spacing * 0.3 * unit(rng));
      xs[2] = float(c.Offset + c.Spacing * (0.6 + 0.4 * std::fabs(unit(rng))));
      const double slope = unit(rng) * c.YScale / c.Spacing;
      for (int i = 0; i < 3; ++i)
        ys[i] = c.Straight ? float(slope * (xs[i] - c.Offset) + 1e-3 * c.YScale * unit(rng)) : float(c.YScale * unit(rng));
      QuadraticFitClass fit;
      for (int i : {2, 0, 1}) fit.Add_Point(xs[i], ys[i]);
      fit.Fit();
      ASSERT_TRUE(fit.Is_Fitted()) << round;
      ASSERT_TRUE(std::isfinite(fit.Get_A()) && std::isfinite(fit.Get_B()) && std::isfinite(fit.Get_C()));
      // The curve and its monomial coefficients in long double.
      auto curve = [&](LD x) {
        LD sum = 0;
        for (int i = 0; i < 3; ++i) {
          LD term = ys[i];
          for (int j = 0; j < 3; ++j)
            if (j != i) term *= (x - xs[j]) / (LD(xs[i]) - xs[j]);
          sum += term;
        }
        return sum;
      };
      LD a = 0, b = 0, cc = 0;
      for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        const LD w = ys[i] / ((LD(xs[i]) - xs[j]) * (LD(xs[i]) - xs[k]));
        a += w;
        b -= w * (LD(xs[j]) + xs[k]);
        cc += w * LD(xs[j]) * xs[k];
      }
      const LD y_size = std::max({std::fabs(LD(ys[0])), std::fabs(LD(ys[1])), std::fabs(LD(ys[2]))});
      for (int step = 0; step <= 8; ++step) {
        const float x = step % 4 == 0 ? xs[step / 4] : float(xs[0] + (LD(xs[2]) - xs[0]) * step / 8);
        const LD bound = 64 * 6e-8L * (std::fabs(a) * x * x + std::fabs(b * x) + std::fabs(cc) + y_size);
        EXPECT_NEAR(fit.Evaluate(x), double(curve(x)), double(bound)) << "round " << round << " x " << x;
      }
    }
  }
  // Parabolas that floats cannot hold: x three apart at 1e-30 (A near 1e60), or at 1e20
  // (x^2 past the float range while fitting).
  const float refused[][6] = {{0.0f, 1e-30f, 2e-30f, 1.0f, -1.0f, 1.0f}, {-1e-30f, 0.0f, 1e-30f, 0.0f, 1.0f, 0.0f}};
  for (const auto& r : refused) {
    QuadraticFitClass fit;
    for (int i = 0; i < 3; ++i) fit.Add_Point(r[i], r[3 + i]);
    fit.Fit();
    EXPECT_FALSE(fit.Is_Fitted()) << r[1];
    EXPECT_EQ(fit.Evaluate(r[1]), 0.0f);
  }
  QuadraticFitClass far;
  for (const float x : {1e20f, 2e20f, 3e20f}) far.Add_Point(x, x > 1.5e20f ? 2.0f : 1.0f);
  far.Fit();
  if (far.Is_Fitted()) {
    EXPECT_TRUE(std::isfinite(far.Get_A()) && std::isfinite(far.Get_B()) && std::isfinite(far.Get_C()));
    EXPECT_NEAR(far.Evaluate(2e20f), 2.0f, 1e-3f);
    EXPECT_NEAR(far.Evaluate(1e20f), 1.0f, 1e-3f);
  }
}

// Natural splines through 2 to 12 points spaced by 1e-3, 1 or 1e5, near 0 or far out,
// against the natural spline solved in long double (the tridiagonal system of the second
// derivatives): the fitted curve agrees at the points and between them within a few
// float roundings of the values' size.
TEST(CubicSplineTest, FittedSplinesMatchTheNaturalSplineInLongDouble) {
  struct Case {
    double Spacing, Offset, YScale;
  } cases[] = {{1e-3, 0, 1}, {1, 0, 1}, {1e5, 0, 1e5}, {1, 1e3, 1e-3}, {1e-3, 1, 1e5}, {1e2, 1e5, 1}};
  std::mt19937 rng(107);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "spacing " << c.Spacing << " offset " << c.Offset << " y " << c.YScale);
    for (int round = 0; round < 200; ++round) {
      const int n = 2 + round % 11;
      std::vector<float> xs, ys;
      double x = c.Offset;
      for (int i = 0; i < n; ++i) {
        x += c.Spacing * (0.2 + unit(rng));
        xs.push_back(float(x));
        ys.push_back(float(c.YScale * (2 * unit(rng) - 1)));
      }
      CubicSplineClass spline;
      for (int i = n - 1; i >= 0; --i) spline.Add_Point(xs[i], ys[i]);
      Expect_Natural_Spline(spline, xs, ys, "n " + std::to_string(n));
      EXPECT_TRUE(spline.Is_Fitted());
    }
  }
}

// Knots spaced from the smallest subnormal step to 3.4e38 apart, near 0 and offset, with
// values from 1e-3 to 1e30, against the natural spline in long double: a fitted spline
// answers finite values that match it at the knots and between them. The four knots 0,
// s, 2s, 3s with values 0, 1, 0, 1 are kept as they came up (inf and NaN at s = 1e-19).
TEST(CubicSplineTest, SplinesAtEveryKnotSpacingStayFiniteAndRight) {
  for (const float s : {1e-45f, 1e-40f, 1e-30f, 1e-25f, 1e-20f, 1e-19f, 2e-19f, 1e-18f, 1e-10f}) {
    CubicSplineClass spline;
    const std::vector<float> xs{0.0f, s, 2 * s, 3 * s}, ys{0.0f, 1.0f, 0.0f, 1.0f};
    for (size_t i = 0; i < xs.size(); ++i) spline.Add_Point(xs[i], ys[i]);
    spline.Fit();
    ASSERT_TRUE(spline.Is_Fitted());
    for (const auto& p : spline.Get_Points()) EXPECT_TRUE(std::isfinite(p.Second)) << s;
    Expect_Natural_Spline(spline, xs, ys, "four knots at " + Scientific(s));
  }
  struct Case {
    double Spacing, Offset, YScale;
    int Most;  // knots at most
  } cases[] = {{1e-43, 0, 1, 12},       {1e-38, 0, 1e30, 12},    {1e-30, -5e-30, 1e-3, 12}, {1e-25, 1e-24, 1e5, 12},
               {1e-20, 0, 1, 12},       {1e-19, -3e-19, 1, 12},  {3e-19, 0, 1e5, 12},      {1e-18, 0, 1, 12},
               {1e-12, 1e-11, 1, 12},   {1e30, 0, 1, 12},        {1e37, -6e37, 1e5, 12},   {2.2e38, -3.4e38, 1, 3}};
  std::mt19937 rng(8003);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Case& c : cases) {
    for (int round = 0; round < 150; ++round) {
      const int n = 2 + round % (c.Most - 1);
      std::vector<float> xs, ys;
      double x = c.Offset;
      for (int i = 0; i < n; ++i) {
        x += c.Spacing * (0.2 + unit(rng));
        const float fx = float(x);
        if (!xs.empty() && fx <= xs.back()) continue;
        xs.push_back(fx);
        ys.push_back(float(c.YScale * (2 * unit(rng) - 1)));
      }
      ASSERT_TRUE(std::isfinite(xs.back()));
      CubicSplineClass spline;
      for (size_t i = xs.size(); i-- > 0;) spline.Add_Point(xs[i], ys[i]);
      spline.Fit();
      ASSERT_TRUE(spline.Is_Fitted());
      Expect_Natural_Spline(spline, xs, ys, "spacing " + Scientific(c.Spacing) + " round " + std::to_string(round));
      if (HasFailure()) return;
    }
  }
}

TEST(GreatCircleTest, QuarterCircleAndHaversine) {
  EXPECT_NEAR(Great_Circle_Distance(0.0f, 0.0f, 0.0f, 90.0f), 6218.4f, 0.1f);
  EXPECT_EQ(Great_Circle_Distance(10.0f, 20.0f, 10.0f, 20.0f), 0.0f);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> lat(-89.0f, 89.0f), lon(-180.0f, 180.0f);
  int compared = 0;
  while (compared < 2000) {
    const float a = lat(rng), b = lon(rng), c = lat(rng), d = lon(rng);
    const double expected = Haversine(a, b, c, d);
    if (expected < 10.0) continue;
    EXPECT_NEAR(Great_Circle_Distance(a, b, c, d), expected, expected * 1e-4) << a << " " << b << " " << c << " " << d;
    ++compared;
  }
}

TEST(CountryTableTest, CodesOrderAndFixedRows) {
  std::set<std::string> codes;
  for (int i = 0; i < COUNTRY_POSITION_COUNT; ++i) {
    const CountryPosition& row = CountryPositionTable[i];
    ASSERT_EQ(std::strlen(row.Code), 2u);
    if (i > 0) {
      EXPECT_LT(std::strcmp(CountryPositionTable[i - 1].Code, row.Code), 0) << row.Code;
    }
    codes.insert(row.Code);
    EXPECT_LE(std::fabs(row.Latitude), 90.0f);
    EXPECT_LE(std::fabs(row.Longitude), 180.0f);
  }
  EXPECT_EQ(codes.size(), 240u);
  for (const char* absent : {"AX", "BL", "BQ", "CW", "GG", "IM", "JE", "MF", "PN", "SS", "SX", "TL"})
    EXPECT_EQ(codes.count(absent), 0u) << absent;
  const CountryPosition fixed[] = {{"AD", 42.5f, 1.5f},     {"AP", 35.0f, 105.0f},      {"AQ", -90.0f, 0.0f},
                                   {"AU", 37.3f, -121.8f},  {"EU", 47.0f, 8.0f},        {"NC", -21.5f, 165.5f},
                                   {"NF", -29.0333f, 167.95f}, {"NZ", 37.3f, -121.8f}, {"US", 41.8f, -87.6f},
                                   {"ZW", -20.0f, 30.0f}};
  for (const CountryPosition& want : fixed) {
    bool found = false;
    for (const CountryPosition& row : CountryPositionTable) {
      if (std::strcmp(row.Code, want.Code) != 0) continue;
      found = true;
      EXPECT_EQ(row.Latitude, want.Latitude) << want.Code;
      EXPECT_EQ(row.Longitude, want.Longitude) << want.Code;
    }
    EXPECT_TRUE(found) << want.Code;
  }
  EXPECT_STREQ(CountryPositionTable[0].Code, "AD");
  EXPECT_STREQ(CountryPositionTable[COUNTRY_POSITION_COUNT - 1].Code, "ZW");
}

TEST(CountryTableTest, NearestCode) {
  struct Case {
    float Latitude, Longitude;
    const char* Code;
  };
  const Case cases[] = {
      {42.5f, 1.5f, "AD"},    {-33.87f, 151.21f, "NF"}, {37.3f, -121.8f, "AU"},  // first of AU and NZ
      {35.0f, 105.0f, "AP"},  {47.0f, 8.0f, "CH"},      {NAN, 0.0f, "AD"},
      {0.0f, NAN, "AD"},      {41.9f, -87.7f, "US"},
  };
  for (const Case& c : cases) EXPECT_STREQ(Nearest_Country_Code(c.Latitude, c.Longitude), c.Code) << c.Code;
  EXPECT_NEAR(Great_Circle_Distance(-33.87f, 151.21f, -29.0333f, 167.95f), 1040.0f, 20.0f);
}
