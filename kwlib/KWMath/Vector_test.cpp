/*
 * Pins down the exact behaviour of the scalar helpers and vector types, including NaN, infinity,
 * signed zero and values outside the integer range. Most checks are fixed inputs with worked
 * results. The SSE operations are also compared with a lane-by-lane scalar model on random
 * vectors, bit for bit except for the dot product. Many expectations record edge behaviour that
 * callers may depend on, so a failure after a change to the math headers means that results have
 * changed, even where the new ones look more natural.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "KWMath/Scalar.h"
#include "KWMath/Vector.h"

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();

// Comparing the 16 raw bytes tells +0 from -0 and lets identical NaNs match, neither of which ==
// on floats would do.
bool Same_Bits(const Vector3SIMD& a, const Vector3SIMD& b) { return std::memcmp(&a, &b, 16) == 0; }
bool Same_Bits(const Vector4& a, const Vector4& b) { return std::memcmp(&a, &b, 16) == 0; }

TEST(ScalarTest, TruncationGivesMinimumForValuesOutsideInt32) {
  // Past the range the integer steps wrap as on x86: INT32_MIN - 1 is INT32_MAX.
  struct Case {
    float In;
    // Floor is the truncated value for inputs above zero and one less for the rest, so 0 gives -1
    // and -1 gives -2. Away moves one step further from zero when truncation changed the value:
    // 2.25 gives 3, -2.25 gives -3.
    int32_t Truncated, Floor, Rounded, Away;
  } cases[] = {
      {QNAN, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MIN},
      {INF, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN + 1},
      {-INF, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX},
      {2147483648.0f, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN + 1},
      {-2147483648.0f, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MIN},
      {3e9f, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN + 1},
      {-3e9f, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX},
      {0.0f, 0, -1, 0, 0},
      {-1.0f, -1, -2, -1, -1},
      {1.5f, 1, 1, 2, 2},
      {-1.5f, -1, -2, -2, -2},
      {2.25f, 2, 2, 2, 3},
      {-2.25f, -2, -3, -2, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(Truncate_To_Int32(c.In), c.Truncated);
    EXPECT_EQ(Fast_Floor(c.In), c.Floor);
    EXPECT_EQ(Round(c.In), c.Rounded);
    EXPECT_EQ(Round_Away_From_Zero(c.In), c.Away);
  }
  // A double is cut towards zero before the range matters, so 2147483647.9 still fits, while
  // 2147483648.0 is the first value above the range and gives the minimum.
  EXPECT_EQ(Truncate_To_Int32(2147483647.9), INT32_MAX);
  EXPECT_EQ(Truncate_To_Int32(-2147483648.9), INT32_MIN + 0);
  EXPECT_EQ(Truncate_To_Int32(2147483648.0), INT32_MIN);
  EXPECT_EQ(Truncate_To_Int32(std::nan("")), INT32_MIN);
  EXPECT_EQ(Truncate_To_Int32(-1e300), INT32_MIN);
}

TEST(ScalarTest, WrapsAndOtherHelpers) {
  EXPECT_FLOAT_EQ(Wrap(370.0f, 0.0f, 360.0f), 10.0f);
  // A range only 0.00005 wide leaves the value as it is, even though 5 lies outside it.
  EXPECT_EQ(Wrap(5.0f, 3.0f, 3.00005f), 5.0f);
  EXPECT_FLOAT_EQ(Wrap(-10.0f, 0.0f, 360.0f), 350.0f);
  // The upper bound is kept rather than folded: 360 stays 360, and 180 stays 180 in the signed
  // form below.
  EXPECT_EQ(Wrap_Degrees(360.0f), 360.0f);
  EXPECT_EQ(Wrap_Degrees(-90.0f), 270.0f);
  EXPECT_EQ(Wrap_Degrees(370.0f), 10.0f);
  EXPECT_EQ(Wrap_Signed_Degrees(190.0f), -170.0f);
  EXPECT_EQ(Wrap_Signed_Degrees(-190.0f), 170.0f);
  EXPECT_EQ(Wrap_Signed_Degrees(180.0f), 180.0f);
  EXPECT_EQ(Milliseconds_To_Seconds(1500), 1.5);
  // The input is 2^63 ms, which would come out negative if the count were read as signed.
  EXPECT_EQ(Milliseconds_To_Seconds(0x8000000000000000ull), 9223372036854775.808);
  EXPECT_EQ(Sign(0.0f), 1.0f);
  EXPECT_EQ(Sign(QNAN), 1.0f);
  EXPECT_EQ(Sign(-2.0f), -1.0f);
  EXPECT_TRUE(Is_Power_Of_Two(64));
  EXPECT_FALSE(Is_Power_Of_Two(0));
  // INT32_MIN has a single bit set, yet as a negative number it must not count as a power of two.
  EXPECT_FALSE(Is_Power_Of_Two(INT32_MIN));
  EXPECT_FALSE(Is_Power_Of_Two(12));
  EXPECT_NEAR(Asin(0.5f), 0.5235988f, 1e-6f);
  EXPECT_TRUE(std::isnan(Asin(1.0001f)));
}

TEST(Vector2Test, EdgeCases) {
  EXPECT_TRUE(Vector2(0, 0).Near_Equals(Vector2(1e-4f, 0)));
  EXPECT_FALSE(Vector2(0, 0).Near_Equals(Vector2(0.0002f, 0)));
  EXPECT_FALSE(Vector2(QNAN, 0).Near_Equals(Vector2(0, 0)));
  Vector2 zero;
  // A zero vector reports length 0 and stays zero instead of being divided into NaNs.
  EXPECT_EQ(zero.Normalize(), 0.0f);
  EXPECT_EQ(zero, Vector2(0, 0));
  Vector2 v(3, 4);
  EXPECT_EQ(v.Normalize(), 5.0f);
  EXPECT_FLOAT_EQ(v.X, 0.6f);
  Vector2 r(2, 3);
  r.Rotate(1e-30f);
  // For so small an angle the cosine is exactly 1 and the sine equals the angle, so the result can
  // be compared exactly.
  EXPECT_EQ(r.X, 2.0f - 3.0f * 1e-30f);
  EXPECT_EQ(r.Y, 2.0f * 1e-30f + 3.0f);
  Vector2 q(1, 0);
  q.Rotate(1.5707964f);
  EXPECT_NEAR(q.X, 0.0f, 1e-6f);
  EXPECT_NEAR(q.Y, 1.0f, 1e-6f);
  Vector2 m(QNAN, 5);
  // A comparison with NaN is false, so the NaN lane takes the argument's value.
  m.Min(Vector2(1, 2));
  EXPECT_EQ(m, Vector2(1, 2));
  EXPECT_TRUE(Vector2(1.2f, -0.5f).Same_Cell(Vector2(1.9f, -0.1f)));
  EXPECT_FALSE(Vector2(1.2f, 0.5f).Same_Cell(Vector2(2.1f, 0.5f)));
}

TEST(Vector3SIMDTest, WRuleAndFiniteness) {
  Vector3SIMD v(1, 2, 3, 7);
  const Vector3SIMD doubled = v * 2.0f;
  // Scaling by a number from either side, dividing, negating and the cross product clear W; plain
  // addition keeps it, so 7 + 1 gives 8 below.
  EXPECT_EQ(doubled.W, 0.0f);
  EXPECT_EQ((2.0f * v).W, 0.0f);
  EXPECT_EQ((v / 2.0f).W, 0.0f);
  const Vector3SIMD n = -Vector3SIMD(1, -2, 0, -5);
  // The bits are compared because == treats both zeros alike: W must be +0, while negating the 0
  // in Z must give -0.
  EXPECT_EQ(std::bit_cast<uint32_t>(n.W), 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(n.Z), 0x80000000u);
  EXPECT_EQ(n.Y, 2.0f);
  EXPECT_EQ(v.Cross(Vector3SIMD(4, 5, 6, 9)).W, 0.0f);
  EXPECT_EQ((v + Vector3SIMD(0, 0, 0, 1)).W, 8.0f);
  EXPECT_FALSE(Vector3SIMD(1, 2, INF, 0).Is_Finite());
  // W takes no part in Is_Finite or Equals, so a NaN or a different value there changes nothing.
  EXPECT_TRUE(Vector3SIMD(1, 2, 3, QNAN).Is_Finite());
  EXPECT_TRUE(Vector3SIMD(1, 2, 3, 4).Equals(Vector3SIMD(1, 2, 3, 5)));
}

// Scalar model of each lane-wise operation against the SSE form on random vectors.
TEST(Vector3SIMDTest, LaneOperationsMatchScalarModelBitForBit) {
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  auto random = [&] {
    Vector3SIMD v(value(rng), value(rng), value(rng), value(rng));
    // About one vector in sixteen gets a NaN in a random lane, which exercises the order of
    // operands in Min and Max.
    if (rng() % 16 == 0) v[int(rng() % 4)] = QNAN;
    return v;
  };
  for (int i = 0; i < 20000; ++i) {
    const Vector3SIMD a = random(), b = random();
    const float s = value(rng);
    Vector3SIMD add, sub, mul, div, mn, mx, scaled, divided, neg, cross;
    for (int k = 0; k < 4; ++k) {
      add[k] = a[k] + b[k];
      sub[k] = a[k] - b[k];
      mul[k] = a[k] * b[k];
      div[k] = a[k] / b[k];
      // When either lane is NaN the comparison is false and b is chosen, as the SSE minimum and
      // maximum do; swapping the operands would change the result.
      mn[k] = a[k] < b[k] ? a[k] : b[k];
      mx[k] = a[k] > b[k] ? a[k] : b[k];
      // W is multiplied by zero, not set to it, so a negative W gives -0 and a NaN stays NaN; the
      // bit comparison depends on this.
      scaled[k] = a[k] * (k < 3 ? s : 0.0f);
      // Division is modelled as multiplication by the reciprocal, since a / s can differ from it
      // in the last bit.
      divided[k] = a[k] * (k < 3 ? 1.0f / s : 0.0f);
      neg[k] = k < 3 ? -a[k] : 0.0f;
    }
    cross = Vector3SIMD(a.Y * b.Z - a.Z * b.Y, a.Z * b.X - a.X * b.Z, a.X * b.Y - a.Y * b.X,
                        a.W * b.W - a.W * b.W);
    EXPECT_TRUE(Same_Bits(a + b, add));
    EXPECT_TRUE(Same_Bits(a - b, sub));
    Vector3SIMD t = a;
    t *= b;
    EXPECT_TRUE(Same_Bits(t, mul));
    t = a;
    t /= b;
    EXPECT_TRUE(Same_Bits(t, div));
    t = a;
    t.Min(b);
    EXPECT_TRUE(Same_Bits(t, mn));
    t = a;
    t.Max(b);
    EXPECT_TRUE(Same_Bits(t, mx));
    EXPECT_TRUE(Same_Bits(a * s, scaled));
    EXPECT_TRUE(Same_Bits(a / s, divided));
    EXPECT_TRUE(Same_Bits(-a, neg));
    EXPECT_TRUE(Same_Bits(a.Cross(b), cross));
    const Vector4 a4(a.X, a.Y, a.Z, a.W), b4(b.X, b.Y, b.Z, b.W);
    Vector4 add4, mul4, sc4;
    for (int k = 0; k < 4; ++k) {
      add4[k] = a4[k] + b4[k];
      mul4[k] = a4[k] * b4[k];
      sc4[k] = a4[k] * s;
    }
    EXPECT_TRUE(Same_Bits(a4 + b4, add4));
    Vector4 m4 = a4;
    m4 *= b4;
    EXPECT_TRUE(Same_Bits(m4, mul4));
    EXPECT_TRUE(Same_Bits(s * a4, sc4));
    if (std::isfinite(a4.Dot(b4))) {
      // The tolerance follows the sum of the magnitudes because the SIMD form may add in another
      // order, and large terms can cancel to a small result.
      const float terms = std::fabs(a.X * b.X) + std::fabs(a.Y * b.Y) + std::fabs(a.Z * b.Z) + std::fabs(a.W * b.W);
      EXPECT_NEAR(a4.Dot(b4), a.X * b.X + a.Y * b.Y + a.Z * b.Z + a.W * b.W, 1e-6f * terms);
    }
    // Stops at the first bad pair rather than repeating the failure for thousands of rounds.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Vector3SIMDTest, Perpendicular) {
  struct Case {
    // The expected vectors are normalized cross products with the axis of the smallest signed
    // component: (1,2,3) uses X and gives (0,3,-2) / sqrt(13).
    Vector3SIMD In, Out;
  } cases[] = {
      {{0, 0, 1}, {-1, 0, 0}},
      {{1, 2, 3}, {0, 3.0f / std::sqrt(13.0f), -2.0f / std::sqrt(13.0f)}},
      {{-5, 1, 1}, {0, 1.0f / std::sqrt(2.0f), -1.0f / std::sqrt(2.0f)}},
      {{0, 0, 0}, {0, 0, 0}},
      // Along a negative axis the signed choice is parallel; the smallest magnitude wins.
      {{-1, 0, 0}, {0, 0, -1}},
      {{0, -2, 0}, {0, 0, 1}},
      {{0, 0, -3}, {0, -1, 0}},
  };
  for (const Case& c : cases) {
    // Starts with nines so that a lane left unwritten shows up.
    Vector3SIMD out(9, 9, 9, 9);
    c.In.Perpendicular(out);
    SCOPED_TRACE(testing::Message() << c.In.X << "," << c.In.Y << "," << c.In.Z);
    EXPECT_NEAR(out.X, c.Out.X, 1e-6f);
    EXPECT_NEAR(out.Y, c.Out.Y, 1e-6f);
    EXPECT_NEAR(out.Z, c.Out.Z, 1e-6f);
    EXPECT_EQ(out.W, 0.0f);
    EXPECT_NEAR(out.Dot(c.In), 0.0f, 1e-6f);
  }
}

TEST(VectorTest, SmallTypes) {
  Vector4Legacy l;
  l.Set(1, 2, 3, 4);
  l.Set3(5.0f);
  EXPECT_EQ(l.W, 0.0f);
  l.Set(1, 2, 2, 4);
  // W counts towards the length: 1 + 4 + 4 + 16 is 25, whose root is 5.
  EXPECT_EQ(l.Length(), 5.0f);
  Vector2i sum;
  Vector2i::Add(Vector2i(1, 2), Vector2i(3, 4), sum);
  EXPECT_EQ(sum, Vector2i(4, 6));
  EXPECT_EQ(Vector2i(2, 3).Dot(0.5f, 2.0f), 7.0f);
  EXPECT_TRUE(Vector2i::Less_YX(Vector2i(5, 1), Vector2i(0, 2)));
  EXPECT_TRUE(Vector2i::Less_YX(Vector2i(0, 2), Vector2i(1, 2)));
  EXPECT_FALSE(Vector2i::Less_Y(Vector2i(0, 2), Vector2i(1, 2)));
  Vector3i d;
  Vector3i::Subtract(Vector3i(5, 5, 5), Vector3i(1, 2, 3), d);
  EXPECT_EQ(d.Z, 2);
  Vector3 r(0, 1, 0);
  r.Rotate_X(1.5707964f);
  EXPECT_NEAR(r.Z, 1.0f, 1e-6f);
  // The point's own W is ignored and taken as 1: 1 + 2 + 3 + 4 is 10, where using the 100 would
  // give 406.
  EXPECT_EQ(Vector4(1, 2, 3, 4).Dot_Point(Vector3SIMD(1, 1, 1, 100)), 10.0f);
}

}  // namespace
