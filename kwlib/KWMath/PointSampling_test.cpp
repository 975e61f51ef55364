// Poisson-disc sampling, the approximate hull and KDOP sampling: the Part's cases,
// brute-force properties and refused set-ups.
#include "KWMath/PointSampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "testing/PeakMemory.h"

namespace {

// Checks the bounds of each point and the spacing of each pair, so the cost grows with the square
// of the count. Squared distances are compared, and a distance equal to the radius passes.
void Expect_Poisson(const std::vector<Vector2>& points, uint32_t width, uint32_t height, float radius) {
  const float r2 = radius * radius;
  for (size_t i = 0; i < points.size(); ++i) {
    const Vector2& p = points[i];
    ASSERT_TRUE(p.X >= 0.0f && p.Y >= 0.0f && p.X < float(width) && p.Y < float(height)) << i;
    for (size_t j = i + 1; j < points.size(); ++j) {
      const float dx = p.X - points[j].X, dy = p.Y - points[j].Y;
      // A failed ASSERT returns from this helper only; the calling test goes on.
      ASSERT_GE(dx * dx + dy * dy, r2) << i << " " << j;
    }
  }
}

}  // namespace

// In a 1 x 1 area both remainders are 0, so the first point is the origin. Its candidates lie at
// least 2 away, beyond the area's diagonal of about 1.41, so none of the 30 is kept.
TEST(PoissonDiskSamplerTest, PartCases) {
  PoissonDiskSamplerClass tiny(1, 1, 1.0f, 30);
  std::vector<Vector2> out;
  tiny.Generate(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].X, 0.0f);
  EXPECT_EQ(out[0].Y, 0.0f);

  PoissonDiskSamplerClass no_attempts(100, 100, 2.0f, 0);
  out.clear();
  no_attempts.Generate(out);
  EXPECT_EQ(out.size(), 1u);

  // Radius 3 puts the ring between 4 and 5. The small tolerance covers float rounding at
  // coordinates near 500.
  PoissonDiskSamplerClass ring(1000, 1000, 3.0f, 10);
  for (int i = 0; i < 200; ++i) {
    const Vector2 c = ring.Random_Point_Around(Vector2(500, 500));
    const float d = (c - Vector2(500, 500)).Length();
    EXPECT_GE(d, 4.0f - 1e-3f);
    EXPECT_LE(d, 5.0f + 1e-3f);
  }
}

// The stored point has whole coordinates, so a step of 1 is exact in float and the squared
// distance equals the squared radius. The point itself, at distance 0, counts as near. A query at
// Y - 1 may fall below the area, where the search range is cut at row 0.
TEST(PoissonDiskSamplerTest, PointAtExactlyTheRadiusDoesNotCount) {
  PoissonDiskSamplerClass sampler;
  ASSERT_TRUE(sampler.Set_Up(10, 10, 1.0f, 0));
  std::vector<Vector2> out;
  sampler.Generate(out);  // one point, at integer coordinates
  ASSERT_EQ(out.size(), 1u);
  const Vector2 p = out[0];
  EXPECT_TRUE(sampler.Has_Point_Within_Radius(p));
  EXPECT_FALSE(sampler.Has_Point_Within_Radius(Vector2(p.X + 1.0f, p.Y)));
  EXPECT_FALSE(sampler.Has_Point_Within_Radius(Vector2(p.X, p.Y - 1.0f)));
  EXPECT_TRUE(sampler.Has_Point_Within_Radius(Vector2(p.X + 0.999f, p.Y)));
}

TEST(PoissonDiskSamplerTest, NoTwoPointsCloserThanTheRadius) {
  PoissonDiskSamplerClass own(120, 90, 2.5f, 20);
  std::vector<Vector2> out;
  own.Generate(out);
  EXPECT_GT(out.size(), 50u);
  Expect_Poisson(out, 120, 90, 2.5f);
  // A second run's candidates keep away from the first run's points (its first point is
  // placed unchecked).
  RandomClass seeded(3, 99);
  // With one attempt an active point has at most one successor, so a run is a single path that
  // ends at its first rejected candidate. That leaves most of the area free for the second run.
  PoissonDiskSamplerClass sparse(2000, 2000, 2.5f, 1);
  sparse.Set_Random_Generator(&seeded);
  out.clear();
  sparse.Generate(out);
  const size_t first_run = out.size();
  sparse.Generate(out);
  // Makes sure that the second run yields candidates, as the loops below would pass on an empty
  // list.
  ASSERT_GT(out.size(), first_run + 5);
  const std::vector<Vector2> candidates(out.begin() + std::ptrdiff_t(first_run) + 1, out.end());
  std::vector<Vector2> old(out.begin(), out.begin() + std::ptrdiff_t(first_run));
  for (const Vector2& c : candidates)
    for (const Vector2& p : old) ASSERT_GE((c - p).Length_Squared(), 2.5f * 2.5f);

  // Types 0 and 3 take the two different draw limits in Random_Point_Around, 32766 and 65535.
  for (int32_t type : {0, 3}) {
    RandomClass outside(type, 1234);
    PoissonDiskSamplerClass sampler(80, 60, 1.5f, 15);
    // The sampler keeps only a pointer, so the generator is declared first and outlives it.
    sampler.Set_Random_Generator(&outside);
    std::vector<Vector2> points;
    sampler.Generate(points);
    EXPECT_GT(points.size(), 50u) << type;
    Expect_Poisson(points, 80, 60, 1.5f);
    // The same seed gives the same points.
    RandomClass again(type, 1234);
    PoissonDiskSamplerClass repeat(80, 60, 1.5f, 15);
    repeat.Set_Random_Generator(&again);
    std::vector<Vector2> repeated;
    repeat.Generate(repeated);
    ASSERT_EQ(repeated.size(), points.size()) << type;
    // Exact equality is right here: equal draws pass through the same arithmetic in the same
    // order.
    for (size_t i = 0; i < points.size(); ++i) EXPECT_TRUE(points[i] == repeated[i]) << i;
  }
}

// Covers a point inside the area whose computed column is one past the grid. Cell_Of must bring it
// back to the last column, and a full run over the same area must still keep its spacing.
TEST(PoissonDiskSamplerTest, CellJustBelowTheWidthStaysInTheGrid) {
  PoissonDiskSamplerClass sampler;
  ASSERT_TRUE(sampler.Set_Up(895, 12, 1.07537901f, 30));
  ASSERT_EQ(sampler.Get_Columns(), 1177);
  // The largest float below 895, as floats of this size are 2^-14 apart.
  const float x = 894.999939f;
  ASSERT_EQ(int32_t(x * (1.0f / sampler.Get_Cell_Size())), 1177);  // one past the last column
  int32_t column = -1, row = -1;
  sampler.Cell_Of(Vector2(x, 11.99f), column, row);
  EXPECT_EQ(column, 1176);
  EXPECT_EQ(row, sampler.Get_Rows() - 1);
  RandomClass outside(3, 77);
  sampler.Set_Random_Generator(&outside);
  std::vector<Vector2> out;
  sampler.Generate(out);
  Expect_Poisson(out, 895, 12, 1.07537901f);
}

// A refused set-up must leave the sampler harmless to call: no grid, no generated points, and no
// neighbour found because the grid is empty.
TEST(PoissonDiskSamplerTest, RefusedSetUps) {
  struct Case {
    uint32_t Width, Height;
    float Radius;
    const char* Name;
  };
  // The huge grid asks for about 6e12 cells a side, far over the bound. For the tiny radius,
  // 4294967295 divided by about 7e-31 overflows float to infinity, which the same bound refuses.
  const Case cases[] = {
      {0, 10, 1.0f, "zero width"},         {10, 0, 1.0f, "zero height"},
      {10, 10, 0.0f, "zero radius"},       {10, 10, -1.0f, "negative radius"},
      {10, 10, NAN, "NaN radius"},         {10, 10, INFINITY, "infinite radius"},
      {4294967295u, 4294967295u, 1e-3f, "huge grid"}, {4294967295u, 2, 1e-30f, "tiny radius"},
  };
  for (const Case& c : cases) {
    PoissonDiskSamplerClass sampler;
    EXPECT_FALSE(sampler.Set_Up(c.Width, c.Height, c.Radius, 5)) << c.Name;
    EXPECT_FALSE(sampler.Has_Grid()) << c.Name;
    std::vector<Vector2> out;
    sampler.Generate(out);
    EXPECT_TRUE(out.empty()) << c.Name;
    EXPECT_FALSE(sampler.Has_Point_Within_Radius(Vector2(1, 1))) << c.Name;
  }
  PoissonDiskSamplerClass never_set_up;
  std::vector<Vector2> out;
  never_set_up.Generate(out);
  EXPECT_TRUE(out.empty());

  // The largest area with a radius that keeps the grid small works.
  PoissonDiskSamplerClass huge(4294967295u, 4294967295u, 1e9f, 5);
  // The cell size is about 7.07e8, so each side takes 7 cells and the grid has only 49.
  ASSERT_TRUE(huge.Has_Grid());
  huge.Generate(out);
  EXPECT_FALSE(out.empty());
  Expect_Poisson(out, 4294967295u, 4294967295u, 1e9f);
  // A NaN coordinate makes the squared distance NaN, and no comparison with it holds, so the
  // answer is false.
  EXPECT_FALSE(huge.Has_Point_Within_Radius(Vector2(NAN, -1e30f)));
}

TEST(PoissonDiskSamplerTest, GridGrowsWithThePoints) {
  // Areas of up to the 2^26-cell bound: the grid holds the cells that got a point, so a
  // sample of one point costs about nothing whatever the area (a full grid of 8192 x 8192
  // at radius 1.5 is 476 MiB).
  struct Case {
    uint32_t Width, Height;
    float Radius;
    int32_t Attempts;
  };
  // Radius 1.5 gives cells of about 1.06: 8192 x 8192 needs 7724 cells a side, nearly 60 million
  // in all and close below the limit of about 67 million. The long narrow area comes to a similar
  // number.
  const Case cases[] = {
      {8192, 8192, 1.5f, 0}, {8192, 8192, 1.5f, 1}, {1u << 20, 64, 1.5f, 0}, {4294967295u, 4294967295u, 1e9f, 0},
      {120, 90, 2.5f, 20},
  };
  for (const Case& c : cases) {
    RandomClass seeded(3, 41);
    PoissonDiskSamplerClass sampler;
    ASSERT_TRUE(sampler.Set_Up(c.Width, c.Height, c.Radius, c.Attempts)) << c.Width << " x " << c.Height;
    sampler.Set_Random_Generator(&seeded);
    std::vector<Vector2> out;
    sampler.Generate(out);
    ASSERT_FALSE(out.empty());
    // Holds for a single run on a new grid: its points are a radius apart, so each has a cell of
    // its own and none is replaced.
    EXPECT_EQ(sampler.Get_Stored_Count(), out.size()) << c.Width << " x " << c.Height;
    if (c.Attempts == 0) {
      EXPECT_EQ(out.size(), 1u);
    }
#if !defined(KW_SYSTEM_ALLOCATOR)
    // The measured run builds its own sampler and generator from the same seed, so it must reach
    // the same point count; otherwise it exits with 2.
    const double growth = peak_memory::Child_Peak_Growth([&] {
      PoissonDiskSamplerClass child(c.Width, c.Height, c.Radius, c.Attempts);
      RandomClass again(3, 41);
      child.Set_Random_Generator(&again);
      std::vector<Vector2> points;
      child.Generate(points);
      if (points.size() != out.size()) _exit(2);
    });
    ASSERT_GE(growth, 0) << c.Width << " x " << c.Height;
    // 1 MiB besides 64 bytes a point.
    EXPECT_LT(growth, 1048576.0 + 64.0 * double(out.size())) << growth / 1048576 << " MiB for " << c.Width << " x "
                                                             << c.Height << ", " << out.size() << " points";
#endif
  }
}

// The four corners of the square are all end-column points, so the strips between stay empty.
// Lower runs a, b, d and Upper runs d, c, a: both chains contain the two points where they meet.
TEST(ApproximateHullTest, SquareAndDegenerateSets) {
  ApproximateHullClass square;
  square.Points = {{1, 1}, {0, 0}, {0, 1}, {1, 0}};
  ASSERT_TRUE(square.Build(0.25f));
  EXPECT_EQ(square.Get_Strip_Count(), 4);
  ASSERT_EQ(square.Lower.size(), 3u);
  EXPECT_TRUE(square.Lower[0] == Vector2(0, 0) && square.Lower[1] == Vector2(1, 0) && square.Lower[2] == Vector2(1, 1));
  ASSERT_EQ(square.Upper.size(), 3u);
  EXPECT_TRUE(square.Upper[0] == Vector2(1, 1) && square.Upper[1] == Vector2(0, 1) && square.Upper[2] == Vector2(0, 0));

  ApproximateHullClass column;
  column.Points = {{2, 5}, {2, -1}, {2, 3}};
  // The x extent is 0, so Build answers false and yet leaves the low and high ends in Upper; the
  // middle point is dropped.
  EXPECT_FALSE(column.Build(1.0f));
  ASSERT_EQ(column.Upper.size(), 2u);
  EXPECT_TRUE(column.Upper[0] == Vector2(2, -1) && column.Upper[1] == Vector2(2, 5));

  ApproximateHullClass same;
  same.Points = {{2, 5}, {2, 5}};
  EXPECT_FALSE(same.Build(1.0f));
  // Equal points do not pass the strict comparisons, so the low and high index stay the same and
  // one point is appended.
  EXPECT_EQ(same.Upper.size(), 1u);

  // A point on the line from a to b that is not above c-d is dropped.
  ApproximateHullClass on_line;
  on_line.Points = {{0, 0}, {4, 0}, {0, 1}, {4, 1}, {2, 0}};
  ASSERT_TRUE(on_line.Build(1.0f));
  for (const Vector2& p : on_line.Lower) EXPECT_FALSE(p == Vector2(2, 0));

  ApproximateHullClass empty;
  EXPECT_FALSE(empty.Build(1.0f));
}

TEST(ApproximateHullTest, RefusedStripWidthsLeaveTheChains) {
  // The last width is positive but asks for about 1e33 strips, which the strip limit refuses.
  for (float w : {0.0f, -1.0f, NAN, 1e-30f}) {
    ApproximateHullClass hull;
    hull.Points = {{0, 0}, {1e3f, 5}, {500, 800}};
    EXPECT_FALSE(hull.Build(w)) << w;
    EXPECT_TRUE(hull.Upper.empty() && hull.Lower.empty()) << w;
  }
  ApproximateHullClass infinite;
  infinite.Points = {{0, 0}, {INFINITY, 5}, {NAN, 800}, {1, 2}};
  // The extent is infinite, so Build returns before any strip is allocated.
  EXPECT_FALSE(infinite.Build(1.0f));
  EXPECT_TRUE(infinite.Upper.empty() && infinite.Lower.empty());

  // A point with a NaN x is skipped wherever it stands: first, inside or last, the
  // chains are those of the other points.
  const std::vector<Vector2> plain = {{0, 0}, {10, 0}, {5, 7}, {3, -2}};
  ApproximateHullClass expected;
  expected.Points = plain;
  ASSERT_TRUE(expected.Build(1.0f));
  // Tries every position, including the end. The y of -50 lies below all other points, so the
  // lower chain would change if the point were not skipped.
  for (size_t at = 0; at <= plain.size(); ++at) {
    ApproximateHullClass with_nan;
    with_nan.Points = plain;
    with_nan.Points.insert(with_nan.Points.begin() + std::ptrdiff_t(at), Vector2(NAN, -50));
    ASSERT_TRUE(with_nan.Build(1.0f)) << at;
    auto same = [](const std::vector<Vector2>& a, const std::vector<Vector2>& b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i].X == b[i].X && a[i].Y == b[i].Y)) return false;
      return true;
    };
    EXPECT_TRUE(same(with_nan.Lower, expected.Lower)) << at;
    EXPECT_TRUE(same(with_nan.Upper, expected.Upper)) << at;
  }
  ApproximateHullClass all_nan;
  // With no usable x the search for a first point runs to the end, and Build returns false.
  all_nan.Points = {{NAN, 0}, {NAN, 1}};
  EXPECT_FALSE(all_nan.Build(1.0f));
  EXPECT_TRUE(all_nan.Upper.empty() && all_nan.Lower.empty());
}

TEST(ApproximateHullTest, RandomPointsLieInsideTheGrownHull) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(-50.0f, 50.0f);
  for (float w : {0.5f, 2.0f, 10.0f}) {
    ApproximateHullClass hull;
    for (int i = 0; i < 10000; ++i) hull.Points.push_back({u(rng), u(rng) * 0.6f});
    ASSERT_TRUE(hull.Build(w));
    std::vector<Vector2> polygon = hull.Lower;
    // Upper's first point repeats Lower's last and its last repeats Lower's first, so both are
    // left out to close the polygon without doubled corners.
    polygon.insert(polygon.end(), hull.Upper.begin() + 1, hull.Upper.end() - 1);
    // Uses the actual strip width, which may be smaller than w; the extra 1e-3 absorbs rounding.
    const float grown = hull.Get_Strip_Width() + 1e-3f;
    for (const Vector2& p : hull.Points) {
      for (size_t e = 0; e < polygon.size(); ++e) {
        const Vector2& a = polygon[e];
        const Vector2& b = polygon[(e + 1) % polygon.size()];
        const Vector2 edge = b - a;
        // The signed distance from the edge, positive inside because the polygon runs
        // counterclockwise. For the edge (10, 0) and a point 1 below it, this is -10 / 10 = -1.
        const float side = (edge.X * (p.Y - a.Y) - edge.Y * (p.X - a.X)) / edge.Length();
        ASSERT_GE(side, -grown) << w << " " << p.X << " " << p.Y;
      }
    }
  }
}

// The peak raises the z slab to 2 while the box ends at -1, so the sampled box is larger than the
// polytope and some of the 2000 points must be rejected. The low corner is itself an input corner
// and is therefore accepted.
TEST(SampleKDOPTest, PointsLieInsideAndStartAtTheLowCorner) {
  std::vector<Vector3SIMD> corners;
  for (float x : {-1.0f, 2.0f})
    for (float y : {0.5f, 3.0f})
      for (float z : {-4.0f, -1.0f}) corners.push_back(Vector3SIMD(x, y, z));
  corners.push_back(Vector3SIMD(0.5f, 1.75f, 2.0f));  // a peak above the box
  KDOP26 polytope;
  polytope.Build(int32_t(corners.size()), corners.data());
  std::vector<Vector3SIMD> out;
  Sample_KDOP(polytope, 2000, out);
  ASSERT_FALSE(out.empty());
  EXPECT_LT(out.size(), 2000u);
  // Exact comparison works because the first Halton value is 0 on each axis, which leaves the low
  // bound unchanged.
  EXPECT_EQ(out[0].X, -1.0f);
  EXPECT_EQ(out[0].Y, 0.5f);
  EXPECT_EQ(out[0].Z, -4.0f);
  for (const Vector3SIMD& p : out) {
    EXPECT_TRUE(polytope.Contains(p));
    EXPECT_TRUE(p.X >= -1.0f && p.X <= 2.0f && p.Y >= 0.5f && p.Y <= 3.0f && p.Z >= -4.0f && p.Z <= 2.0f);
    EXPECT_EQ(p.W, 0.0f);
  }
  std::vector<Vector3SIMD> none;
  Sample_KDOP(polytope, 0, none);
  EXPECT_TRUE(none.empty());
}

