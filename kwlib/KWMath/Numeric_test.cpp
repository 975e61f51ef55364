#include <gtest/gtest.h>

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "KWMath/Numeric.h"
#include "KWMath/VectorTimings.h"
#include "platform/Messages.h"

namespace {

float Square_Minus_Two(float x) { return x * x - 2.0f; }
float Square_Minus_Four(float x) { return x * x - 4.0f; }
float Twice(float x) { return 2.0f * x; }
float Zero(float) { return 0.0f; }
float Identity(float x) { return x; }
// Its first interpolated point on [-1, 3] is exactly 0.
float Line(float x) { return x - 1.0f; }

float Root_Scale = 1.0f;
float Scaled_Line(float x) { return Root_Scale * (x - 1.7f); }
float Scaled_Positive(float x) { return Root_Scale * (x + 1.0f); }

// Bisection at function scales 1e-25, 1e-3, 1 and 1e15: the bracket's sign test holds
// where a product of two values would underflow to zero, so the root is found where the
// function changes sign, and a function that does not is refused.
TEST(NumericTest, BisectionHoldsAtEveryFunctionScale) {
  for (const float scale : {1e-25f, 1e-3f, 1.0f, 1e15f}) {
    SCOPED_TRACE(scale);
    Root_Scale = scale;
    RootResult r = Bisection_Root(Scaled_Line, 1.0f, 2.0f, 1e-5f, 100);
    EXPECT_EQ(r.Status, 0);
    EXPECT_NEAR(r.Root, 1.7, 2e-5);
    EXPECT_EQ(Bisection_Root(Scaled_Positive, 1.0f, 2.0f, 1e-5f, 100).Status, 4);
  }
  Root_Scale = 1.0f;
}

float Root_At = 1.0f;
// k (x - r)(x + r + 1) and its derivative: a simple root at r at every scale of k and r.
float Scaled_Quadratic(float x) { return Root_Scale * (x - Root_At) * (x + Root_At + 1.0f); }
float Scaled_Quadratic_Slope(float x) { return Root_Scale * (2.0f * x + 1.0f); }
// (x - r)^2: a double root, reached from one side.
float Touching(float x) { return (x - Root_At) * (x - Root_At); }

// Secant and Newton at root positions 1e-3, 1 and 1e5 and function scales 1e-3, 1 and
// 1e5: a root reported converged is within the tolerance's reach of the true root
// (in double), and the secant answers Status 1, not 0, where its points start within
// the tolerance of each other away from any root (no step taken).
TEST(NumericTest, SecantAndNewtonReportOnlyRoots) {
  int converged = 0;
  for (const float at : {1e-3f, 1.0f, 1e5f}) {
    for (const float scale : {1e-3f, 1.0f, 1e5f}) {
      SCOPED_TRACE(testing::Message() << "root " << at << " scale " << scale);
      Root_At = at;
      Root_Scale = scale;
      const float tol = 1e-6f * std::max(1.0f, at);
      // Within the float steps at the root (the iterates are floats).
      const double reach = 4.0 * tol + 8.0 * std::ldexp(1.0, std::ilogb(at) - 23);
      const RootResult s = Secant_Root(Scaled_Quadratic, at * 1.5f, at * 1.25f, tol, 100);
      if (s.Status == 0) {
        ++converged;
        EXPECT_NEAR(s.Root, at, reach);
      }
      const RootResult n = Newton_Root(Scaled_Quadratic, Scaled_Quadratic_Slope, at * 1.5f, tol, 100);
      if (n.Status == 0) {
        ++converged;
        EXPECT_NEAR(n.Root, at, reach);
      }
      // Points within the tolerance of each other, where f is far from 0.
      const RootResult start = Secant_Root(Scaled_Quadratic, at * 3.0f, at * 3.0f, tol, 100);
      EXPECT_EQ(start.Status, 1) << start.Root;
      EXPECT_EQ(start.Iterations, 0);
    }
  }
  EXPECT_GE(converged, 12);
  Root_Scale = 1.0f;
  Root_At = 1.0f;
  // Points starting within the tolerance across a root: a root.
  RootResult r = Secant_Root(Square_Minus_Two, 1.4142137f, 1.4142133f, 1e-6f, 50);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Iterations, 0);
  // A double root, approached from one side: still a root.
  r = Secant_Root(Touching, 2.0f, 1.5f, 1e-6f, 200);
  EXPECT_EQ(r.Status, 0);
  EXPECT_NEAR(r.Root, 1.0f, 1e-5f);
}

TEST(NumericTest, RootFinders) {
  RootResult r = Secant_Root(Square_Minus_Two, 2.0f, 1.0f, 1e-6f, 50);
  EXPECT_EQ(r.Status, 0);
  EXPECT_FLOAT_EQ(r.Root, 1.4142135f);
  EXPECT_EQ(Secant_Root(Square_Minus_Two, 2.0f, 1.0f, 1e-6f, 2).Status, 3);

  r = Bisection_Root(Identity, 1.0f, 2.0f, 1e-6f, 50);
  EXPECT_EQ(r.Status, 4);
  EXPECT_EQ(r.Root, 0.0f);
  EXPECT_EQ(r.Iterations, -1);
  r = Bisection_Root(Square_Minus_Two, 0.0f, 2.0f, 1e-5f, 100);
  EXPECT_EQ(r.Status, 0);
  EXPECT_NEAR(r.Root, 1.4142135f, 2e-5f);
  r = Bisection_Root(Square_Minus_Two, 0.0f, 2.0f, 1e-9f, 3);
  EXPECT_EQ(r.Status, 3);
  EXPECT_EQ(r.Root, 0.0f);
  EXPECT_EQ(r.Iterations, 3);

  r = False_Position_Root(Line, -1.0f, 3.0f, 1e-6f, 20);
  EXPECT_EQ(r.Status, 4);
  EXPECT_EQ(r.Root, 0.0f);
  r = False_Position_Root(Square_Minus_Two, 0.0f, 2.0f, 1e-3f, 200);
  EXPECT_EQ(r.Status, 0);
  EXPECT_NEAR(r.Root, 1.4142135f, 1e-3f);

  r = Newton_Root(Square_Minus_Four, Twice, 3.0f, 1e-5f, 20);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Iterations, 0);
  EXPECT_FLOAT_EQ(r.Root, 2.0f);
  EXPECT_EQ(Newton_Root(Square_Minus_Four, Zero, 3.0f, 1e-5f, 20).Status, 2);
  EXPECT_EQ(Newton_Root(Square_Minus_Four, Twice, 3.0f, 1e-5f, 0).Status, 3);
}

TEST(NumericTest, InterpolationHaltonAndCubic) {
  struct Case {
    float A, B, T, Expected;
  } cases[] = {{350, 10, 0.5f, 0}, {10, 350, 0.5f, 0}, {-30, 30, 0.5f, 0}, {0, 90, 0.5f, 45}, {720, 0, 0.25f, 0}};
  for (const Case& c : cases) EXPECT_NEAR(Lerp_Angle_Degrees(c.A, c.B, c.T), c.Expected, 1e-4f) << c.A;
  EXPECT_NEAR(Lerp_Angle_Radians(6.0f, 0.2f, 0.5f), 6.2415927f, 1e-5f);
  EXPECT_EQ(Lerp(1.0f, 3.0f, 0.25f), 1.5f);
  HaltonSequenceClass h(2, 0);
  const float expected[] = {0, 0.5f, 0.25f, 0.75f, 0.125f};
  for (float e : expected) EXPECT_EQ(h.Next(), e);
  EXPECT_EQ(h.Index, 5u);
  Cubic c;
  c.Set(1, 2, 3, 4);
  EXPECT_EQ(c.Evaluate(2), 49.0f);
  EXPECT_EQ(c.Derivative(2), 2.0f + 2 * (6.0f + 24.0f));
  for (int i = 0; i < 1000; ++i) {
    const Vector2 p = Random_Point_In_Disc(2.0f);
    ASSERT_LE(p.Length(), 2.0f + 1e-5f);
  }
}

TEST(NumericTest, HaltonBasesBelowTwoYieldZeroAndAdvance) {
  struct Case {
    uint32_t Base, Index;
    float Expected[3];
  } cases[] = {
      {0, 0, {0, 0, 0}},
      {0, 7, {0, 0, 0}},
      {1, 0, {0, 0, 0}},
      {1, 5, {0, 0, 0}},
      {1, 0xFFFFFFFEu, {0, 0, 0}},
      {2, 5, {0.625f, 0.375f, 0.875f}},
      {3, 1, {1.0f / 3, 2.0f / 3, 1.0f / 9}},
      {0xFFFFFFFFu, 1, {1.0f / 4294967295.0f, 2.0f / 4294967295.0f, 3.0f / 4294967295.0f}},
  };
  for (const Case& c : cases) {
    HaltonSequenceClass h(c.Base, c.Index);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(h.Next(), c.Expected[i]) << c.Base << " " << c.Index << " " << i;
    EXPECT_EQ(h.Index, c.Index + 3u) << c.Base;
    EXPECT_EQ(h.Base, c.Base);
  }
}

TEST(NumericTest, SimplexNoise) {
  EXPECT_EQ(Simplex_Noise_2D(0, 0), 0.0f);
  const int32_t* perm = Simplex_Permutation();
  const int32_t start[] = {151, 160, 137, 91, 90, 15, 131, 13, 201, 95};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(perm[i], start[i]);
    EXPECT_EQ(perm[i + 256], start[i]);
  }
  std::vector<int> seen(256, 0);
  for (int i = 0; i < 256; ++i) ++seen[perm[i]];
  for (int count : seen) EXPECT_EQ(count, 1);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> coord(-1000.0f, 1000.0f);
  float lo = 0, hi = 0;
  for (int i = 0; i < 1000000; ++i) {
    const float v = Simplex_Noise_2D(coord(rng), coord(rng));
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_GE(lo, -1.0f);
  EXPECT_LE(hi, 1.0f);
  EXPECT_LT(lo, -0.5f);
  EXPECT_GT(hi, 0.5f);
  // Far outside int32 the lattice steps wrap instead of failing.
  EXPECT_TRUE(std::isfinite(Simplex_Noise_2D(3e9f, -3e9f)));
}

// Decodes a half from its fields, independently of the tables.
float Reference_Half(uint32_t h) {
  const uint32_t sign = h >> 15, exponent = (h >> 10) & 31, mantissa = h & 1023;
  float value;
  if (exponent == 0)
    value = std::ldexp(float(mantissa), -24);
  else if (exponent == 31)
    value = mantissa == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
  else
    value = std::ldexp(float(mantissa + 1024), int(exponent) - 25);
  return sign ? -value : value;
}

TEST(NumericTest, HalfFloatsEveryPattern) {
  EXPECT_EQ(Half_To_Float(0x3C00), 1.0f);
  EXPECT_EQ(Half_To_Float(0x7BFF), 65504.0f);
  EXPECT_EQ(Half_To_Float(0xFC00), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(Float_To_Half(1.0f), 0x3C00u);
  EXPECT_EQ(Float_To_Half(1e-8f), 0u);
  EXPECT_EQ(Float_To_Half(70000.0f), 0x7C00u);
  for (uint32_t h = 0; h < 65536; ++h) {
    const float f = Half_To_Float(h);
    const float r = Reference_Half(h);
    if (std::isnan(r)) {
      ASSERT_TRUE(std::isnan(f)) << h;
      // The payload's top bits carry over.
      ASSERT_EQ(std::bit_cast<uint32_t>(f), ((h & 0x8000u) << 16) | 0x7F800000u | ((h & 0x3FFu) << 13)) << h;
      continue;
    }
    ASSERT_EQ(std::bit_cast<uint32_t>(f), std::bit_cast<uint32_t>(r)) << h;
    ASSERT_EQ(Float_To_Half(f), h) << h;
  }
}

std::vector<std::string> g_lines;

void Capture(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  g_lines.push_back(buffer);
}

TEST(VectorTimingsTest, ThousandStepsGiveTheLanesAndTheLines) {
  g_lines.clear();
  const VectorTimingResults r = Run_Vector_Timings(1000, Capture);
  const float lanes[4] = {1099.97f, 1199.98f, 1299.99f, 1399.99f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(r.Legacy[i], lanes[i], 0.01f);
    EXPECT_NEAR(r.SIMD4[i], lanes[i], 0.01f);
    EXPECT_EQ(std::memcmp(&r.Legacy[i], &r.SIMD4[i], 4), 0);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(r.Scalar3[i], lanes[i], 0.01f);
    EXPECT_NEAR(r.SIMD3[i], lanes[i], 0.01f);
  }
  EXPECT_EQ(r.SIMD3.W, 0.0f);
  ASSERT_EQ(g_lines.size(), 8u);
  EXPECT_EQ(g_lines[0], "Test_Vector4Legacy -- Start");
  EXPECT_EQ(g_lines[2], "Test_Vector4 -- Start");
  EXPECT_EQ(g_lines[4], "Test_Vector3 -- Start");
  EXPECT_EQ(g_lines[6], "Test_Vector3SIMD -- Start");
  EXPECT_EQ(g_lines[1].rfind("Test_Vector4Legacy -- Done: dt: ", 0), 0u);
  EXPECT_NE(g_lines[1].find("ms, ts(1099.97"), std::string::npos) << g_lines[1];
  EXPECT_EQ(g_lines[3].rfind("Test_Vector4       -- Done: dt: ", 0), 0u);
  EXPECT_EQ(g_lines[5].rfind("Test_Vector3     -- Done: dt: ", 0), 0u);
  EXPECT_NE(g_lines[7].find(",0.000000)"), std::string::npos) << g_lines[7];
  g_lines.clear();
  Run_Vector_Timings(1000, nullptr);
  EXPECT_TRUE(g_lines.empty());
}

void Capture_Trace(uint32_t mask, int32_t level, const char* text) {
  if (mask == 0 && level == 0) g_lines.push_back(text);
}

TEST(VectorTimingsTest, SelfTestPrintsThroughTheDebugTrace) {
  // With the test capture on, the four runs of five million steps print their start and
  // end lines through Debug_Printf, each end line with that run's final lanes.
  g_lines.clear();
  ASSERT_FALSE(Get_Debug_Print_Flag());
  const DebugPrintCapture previous = Set_Debug_Print_Capture_For_Tests(&Capture_Trace);
  Test_Vector_Timings();
  Set_Debug_Print_Capture_For_Tests(previous);
  ASSERT_EQ(g_lines.size(), 8u);
  const char* names[4] = {"Test_Vector4Legacy", "Test_Vector4", "Test_Vector3", "Test_Vector3SIMD"};
  const char* done[4] = {"Test_Vector4Legacy -- Done: dt: ", "Test_Vector4       -- Done: dt: ",
                         "Test_Vector3     -- Done: dt: ", "Test_Vector3SIMD -- Done: dt: "};
  const VectorTimingResults r = Run_Vector_Timings(5000000, nullptr);
  const float* finals[4] = {&r.Legacy.X, &r.SIMD4.X, &r.Scalar3.X, &r.SIMD3.X};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g_lines[2 * i], std::string(names[i]) + " -- Start");
    EXPECT_EQ(g_lines[2 * i + 1].rfind(done[i], 0), 0u) << g_lines[2 * i + 1];
    char first_lane[64];
    snprintf(first_lane, sizeof first_lane, "ms, ts(%f,", double(*finals[i]));
    EXPECT_NE(g_lines[2 * i + 1].find(first_lane), std::string::npos) << g_lines[2 * i + 1];
  }
}

}  // namespace
