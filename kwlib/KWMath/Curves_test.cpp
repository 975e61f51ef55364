// Cubic spline, quadratic fit, great-circle distance and the country position table.
#include "KWMath/Curves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>

namespace {

double Haversine(double lat1, double lon1, double lat2, double lon2) {
  const double k = M_PI / 180.0;
  const double s1 = std::sin((lat2 - lat1) * k * 0.5), s2 = std::sin((lon2 - lon1) * k * 0.5);
  const double h = std::cos(lat1 * k) * std::cos(lat2 * k) * s2 * s2 + s1 * s1;
  return 2.0 * std::atan2(std::sqrt(h), std::sqrt(1.0 - h)) * 3958.75;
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
