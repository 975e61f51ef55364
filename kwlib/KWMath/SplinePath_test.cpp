// Spline paths: the straight path, sampling and its two-point refusal, point insertion,
// arc-length routines, heap growth and copies; the XY point-segment distance.
#include "KWMath/SplinePath.h"

#include <gtest/gtest.h>

#include <cmath>

#include "KWMath/PlanarShapes.h"

namespace {

SplinePathClass Path_Of(std::initializer_list<Vector3> points) {
  SplinePathClass path;
  for (const Vector3& p : points) path.Append_Point(p);
  return path;
}

}  // namespace

TEST(PointSegmentDistanceTest, Cases) {
  struct Case {
    Vector3 P, S0, S1;
    float Expected;
  };
  const Case cases[] = {
      {{1, 2, 0}, {0, 0, 0}, {4, 0, 0}, 2.0f},    // above the middle
      {{1, -2, 9}, {0, 0, 0}, {4, 0, 0}, 2.0f},   // height does not count inside
      {{-3, 4, 0}, {0, 0, 0}, {4, 0, 0}, 5.0f},   // before the start: 3-D distance
      {{7, 0, 4}, {0, 0, 0}, {4, 0, 0}, 5.0f},    // past the end, with height
      {{0, 0, 3}, {0, 0, 0}, {0, 0, 5}, 2.0f},    // no XY length: nearest end
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(Point_Segment_Distance_XY(c.P, c.S0, c.S1), c.Expected);
}

TEST(SplinePathTest, StraightPath) {
  SplinePathClass path = Path_Of({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  ASSERT_TRUE(path.Sample(1, true));
  EXPECT_NEAR(path.Get_Segment_Length(0), 1.0f, 1e-3f);
  EXPECT_NEAR(path.Get_Segment_Length(1), 1.0f, 1e-3f);
  EXPECT_NEAR(path.Get_Total_Length(), 2.0f, 2e-3f);
  ASSERT_EQ(path.Get_Sample_Count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(path.Get_Sample(i).Distance, float(i), 1e-3f) << i;
    EXPECT_NEAR(path.Get_Sample(i).Position.X, float(i), 1e-5f) << i;
    EXPECT_NEAR(path.Get_Sample(i).Tangent.X, 1.0f, 1e-5f) << i;
  }
  Vector3 point;
  int32_t previous = 9, segment = 9;
  ASSERT_TRUE(path.Evaluate_At_Distance(1.5f, point, previous, segment));
  EXPECT_NEAR(point.X, 1.5f, 1e-3f);
  EXPECT_EQ(previous, 0);
  EXPECT_EQ(segment, 1);
  EXPECT_FALSE(path.Evaluate_At_Distance(2.5f, point, previous, segment));
  Vector3 tangent = path.Get_Tangent(1);
  EXPECT_NEAR(tangent.X, 1.0f, 1e-5f);
  EXPECT_EQ(path.Get_Tangent(5).X, 0.0f);

  path.Set_Current_Segment(1);
  EXPECT_NEAR(path.Speed(0.3f), 1.0f, 1e-5f);
  EXPECT_NEAR(path.Simpson_Length(0.0f, 1.0f, 16), 1.0f, 1e-4f);
  EXPECT_NEAR(path.Parameter_At_Length(0.25f), 0.25f, 0.01f);
  EXPECT_NEAR(path.Evaluate_Current(0.5f).X, 1.5f, 1e-5f);
}

TEST(SplinePathTest, TwoPointsNeverSample) {
  SplinePathClass path = Path_Of({{0, 0, 0}, {3, 0, 0}});
  EXPECT_FALSE(path.Sample(1, false));
  EXPECT_FALSE(path.Sample(1, false));
  EXPECT_EQ(path.Get_Sample_Count(), 0);
  EXPECT_TRUE(path.Is_Dirty());
}

TEST(SplinePathTest, ResampleOnlyWhenChanged) {
  SplinePathClass path = Path_Of({{0, 0, 0}, {4, 3, 0}, {8, 0, 1}});
  ASSERT_TRUE(path.Sample(1, false));
  EXPECT_FALSE(path.Is_Dirty());
  const int32_t samples = path.Get_Sample_Count();
  path.Get_Sample(1).Distance = -7.0f;  // marks the samples
  EXPECT_TRUE(path.Sample(1, false));
  EXPECT_EQ(path.Get_Sample(1).Distance, -7.0f);
  path.Set_Point(1, Vector3(4, 3, 0));
  EXPECT_FALSE(path.Is_Dirty());
  EXPECT_TRUE(path.Sample(2, false));  // a new spacing resamples
  EXPECT_NE(path.Get_Sample(1).Distance, -7.0f);
  EXPECT_LT(path.Get_Sample_Count(), samples);
  path.Set_Point(1, Vector3(4, 4, 0));
  EXPECT_TRUE(path.Is_Dirty());
  // Spacing 0 gives one sample per segment; huge spacings too.
  for (int32_t spacing : {0, -5, 1 << 30}) {
    path.Set_Point(2, Vector3(8, 0, float(spacing & 7)));
    ASSERT_TRUE(path.Sample(spacing, false));
    EXPECT_EQ(path.Get_Sample_Count(), 3) << spacing;
  }
  // A segment never gets more than 100 samples.
  SplinePathClass long_path = Path_Of({{0, 0, 0}, {500, 0, 0}, {1000, 0, 0}});
  ASSERT_TRUE(long_path.Sample(1, false));
  EXPECT_EQ(long_path.Get_Segment_Sample_Count(0), 100);
}

TEST(SplinePathTest, InsertPoint) {
  SplinePathClass two = Path_Of({{0, 0, 0}, {10, 0, 0}});
  EXPECT_EQ(two.Insert_Point(Vector3(5, 1, 0)), 1);
  EXPECT_EQ(two.Get_Point_Count(), 3);
  EXPECT_EQ(two.Get_Point(1).X, 5.0f);
  EXPECT_EQ(two.Get_Point(2).X, 10.0f);

  SplinePathClass never_sampled = Path_Of({{0, 0, 0}, {10, 0, 0}, {20, 0, 0}});
  EXPECT_EQ(never_sampled.Insert_Point(Vector3(1, 1, 0)), 2);

  SplinePathClass one;
  EXPECT_EQ(one.Insert_Point(Vector3(1, 1, 1)), 0);

  SplinePathClass path = Path_Of({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}});
  ASSERT_TRUE(path.Sample(1, false));
  EXPECT_EQ(path.Insert_Point(Vector3(5, -0.5f, 7)), 1);   // near segment 0
  EXPECT_EQ(path.Insert_Point(Vector3(4, 10.5f, 0)), 3);   // near segment 2 (by the old samples)
  EXPECT_TRUE(path.Is_Dirty());
  EXPECT_EQ(path.Get_Point_Count(), 6);
}

TEST(SplinePathTest, ManyPointsMoveToTheHeapAndCopy) {
  SplinePathClass path;
  for (int i = 0; i < 40; ++i) path.Append_Point(Vector3(float(i), std::sin(float(i)), 0.0f));
  ASSERT_TRUE(path.Sample(1, true));
  EXPECT_EQ(path.Get_Point_Count(), 40);
  EXPECT_GT(path.Get_Sample_Count(), 32);
  SplinePathClass copy(path);
  EXPECT_EQ(copy.Get_Ref_Count(), 0);
  EXPECT_EQ(copy.Get_Sample_Count(), path.Get_Sample_Count());
  EXPECT_EQ(copy.Get_Sample(50).Distance, path.Get_Sample(50).Distance);
  copy.Translate(Vector3(0, 0, 1));
  EXPECT_EQ(path.Get_Point(39).Z, 0.0f);
  EXPECT_EQ(copy.Get_Point(39).Z, 1.0f);
  SplinePathClass assigned;
  assigned = copy;
  EXPECT_EQ(assigned.Get_Point(20).Z, 1.0f);
  // Sample distances grow along the path.
  for (int i = 1; i < path.Get_Sample_Count(); ++i)
    EXPECT_GT(path.Get_Sample(i).Distance, path.Get_Sample(i - 1).Distance) << i;
  path.Clear();
  EXPECT_EQ(path.Get_Point_Count(), 0);
  EXPECT_EQ(path.Get_Sample_Count(), 0);
  EXPECT_EQ(path.Evaluate(2, 0.5f).X, 0.0f);
}

TEST(SplinePathTest, CurrentSegmentBelongsToEachPath) {
  SplinePathClass a = Path_Of({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  SplinePathClass b = Path_Of({{0, 0, 0}, {0, 5, 0}, {0, 10, 0}});
  ASSERT_TRUE(a.Sample(1, false));
  ASSERT_TRUE(b.Sample(1, false));
  a.Set_Current_Segment(1);
  b.Set_Current_Segment(0);
  EXPECT_NEAR(a.Evaluate_Current(0.0f).X, 1.0f, 1e-5f);
  EXPECT_NEAR(b.Chord_Length(0.0f, 1.0f), 5.0f, 1e-2f);
  EXPECT_EQ(a.Get_Current_Segment(), 1);
}

TEST(SplinePathTest, EmptyPath) {
  SplinePathClass path;
  EXPECT_FALSE(path.Sample(1, true));
  Vector3 point(4, 4, 4);
  int32_t previous = 7, segment = 7;
  EXPECT_FALSE(path.Evaluate_At_Distance(0.0f, point, previous, segment));
  EXPECT_EQ(point.X, 4.0f);
  EXPECT_EQ(path.Get_Tangent(0).X, 0.0f);
  EXPECT_EQ(path.Evaluate(0, 0.5f).Y, 0.0f);
  EXPECT_EQ(path.Chord_Length(0.0f, 1.0f), 0.0f);
  EXPECT_EQ(path.Simpson_Length(0.0f, 1.0f, 8), 0.0f);
  path.Fit();
  path.Clear();
  EXPECT_EQ(path.Get_Tangent(0).X, 0.0f);
  EXPECT_EQ(path.Translate(Vector3(1, 1, 1)), 0);
}


// Simpson's rule doubles its panels at most up to SPLINE_SIMPSON_MAX_PANELS, and an
// estimate that is not finite ends it (it never settles): a path whose speed overflows
// cost two evaluations per panel asked for, 2^24 panels 1.7 s.
TEST(SplinePathTest, SimpsonLengthWorkIsBounded) {
  const struct {
    const char* Name;
    SplinePathClass Path;
    int32_t Panels;
    uint64_t Most;
    float Length;  // NaN: not checked
  } cases[] = {
      {"straight", Path_Of({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}), INT32_MAX, 64, 1.0f},
      {"curved", Path_Of({{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 5, 0}}), INT32_MAX,
       4 * uint64_t(SPLINE_SIMPSON_MAX_PANELS) + 3, NAN},
      {"overflowing speed", Path_Of({{0, 0, 0}, {1e38f, 1e38f, 0}, {3e38f, 0, 0}}), 1 << 24, 16, NAN},
  };
  for (const auto& c : cases) {
    SplinePathClass path = c.Path;
    ASSERT_TRUE(path.Sample(1, false));
    path.Set_Current_Segment(0);
    const float length = path.Simpson_Length(0.0f, 1.0f, c.Panels);
    EXPECT_LE(path.Get_Simpson_Evaluations(), c.Most) << c.Name;
    if (!std::isnan(c.Length)) {
      EXPECT_NEAR(length, c.Length, 1e-4f) << c.Name;
    }
  }
}
namespace {

// Simpson_Length's doubling without the panel cap (same float arithmetic); `used` is the
// panel count it settled at. Budget only keeps the test finite.
float Uncapped_Simpson_Length(const SplinePathClass& path, float a, float b, int64_t panels, int64_t& used) {
  float result = (b - a) / 6.0f * (path.Speed(a) + 4.0f * path.Speed((a + b) * 0.5f) + path.Speed(b));
  used = 1;
  if (panels <= 1) return result;
  for (int64_t n = 2;; n *= 2) {
    const float h = (b - a) / float(n);
    float sum = path.Speed(a) + path.Speed(b);
    for (int64_t k = 0; k < n; ++k) {
      sum += 4.0f * path.Speed(a + (float(k) + 0.5f) * h);
      if (k > 0) sum += 2.0f * path.Speed(a + float(k) * h);
    }
    const float next = h / 6.0f * sum;
    const bool settled = next <= 0.001f || std::fabs((next - result) / next) <= 0.001f || n >= panels;
    result = next;
    used = n;
    if (settled || n >= (int64_t(1) << 22)) return result;
  }
}

}  // namespace

// The panel cap never changes the length of an ordinary path: straight, curved and
// three-dimensional paths far from the origin settle long before it, whatever count is
// asked (at, just below and past the cap too), and give the uncapped answer bit for bit.
TEST(SplinePathTest, SimpsonLengthOfOrdinaryPathsIsTheUncappedAnswer) {
  const int32_t counts[] = {1, 2, 3, 1 << 15, SPLINE_SIMPSON_MAX_PANELS - 1, SPLINE_SIMPSON_MAX_PANELS,
                            SPLINE_SIMPSON_MAX_PANELS + 1, INT32_MAX};
  for (float m : {0.0f, 1000.0f, 1e5f, 1e6f, -1e6f, 3e7f})
    for (int shape = 0; shape < 3; ++shape) {
      SplinePathClass path = shape == 0   ? Path_Of({{m, 0, 0}, {m + 1, 0, 0}, {m + 2, 0, 0}})
                             : shape == 1 ? Path_Of({{m, 0, 0}, {m + 1, 1, 0}, {m + 2, 0, 0}, {m + 3, 5, 0}})
                                          : Path_Of({{m, m, 0}, {m + 10, m + 3, 5}, {m + 20, m - 4, 0}, {m + 25, m + 5, 2}});
      ASSERT_TRUE(path.Sample(1, false));
      for (int32_t segment = 0; segment < 2; ++segment)
        for (int32_t panels : counts) {
          path.Set_Current_Segment(segment);
          int64_t used = 0;
          const float expected = Uncapped_Simpson_Length(path, 0.0f, 1.0f, panels, used);
          EXPECT_LE(used, SPLINE_SIMPSON_MAX_PANELS) << m << " " << shape << " " << segment << " " << panels;
          EXPECT_EQ(path.Simpson_Length(0.0f, 1.0f, panels), expected)
              << m << " " << shape << " " << segment << " " << panels;
        }
    }
}
