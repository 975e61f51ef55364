// Lattice noise: the value table against its generator rule, lattice points, the cell of
// negative coordinates, the octave sums and the gradient selection against its rule.
#include "KWMath/LatticeNoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "KWMath/Numeric.h"

namespace {

float Rule_Entry(int i) {
  uint32_t state = 1;
  uint32_t r = 0;
  for (int k = 0; k <= i; ++k) {
    state = state * 214013u + 2531011u;
    r = (state >> 16) & 0x7FFFu;
  }
  return float(std::round((2.0 * r / 32767.0 - 1.0) * 1e6) / 1e6);
}

// The selection rule written with its branches.
float Branch_Grad(int32_t hash, float x, float y, float z) {
  const int32_t g = hash & 15;
  const float u = g < 8 ? x : y;
  const float v = g < 4 ? y : (g == 12 || g == 14) ? x : z;
  return ((g & 1) ? -u : u) + ((g & 2) ? -v : v);
}

float Smooth(float t) { return (3.0f - 2.0f * t) * t * t; }

}  // namespace

TEST(LatticeNoiseTest, ValueTableFollowsTheGeneratorRule) {
  const float* table = Lattice_Value_Table();
  for (int i = 0; i < 255; ++i) EXPECT_EQ(table[i], Rule_Entry(i)) << i;
  EXPECT_EQ(table[255], 0.0f);
  const float start[8] = {-0.997497f, 0.127171f, -0.613392f, 0.617481f, 0.170019f, -0.040254f, -0.299417f, 0.791925f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(table[i], start[i]) << i;
  EXPECT_EQ(table[254], 0.240761f);
}

TEST(LatticeNoiseTest, PermutationIsTheReferenceTableTwice) {
  const int32_t* p = Simplex_Permutation();
  const int32_t start[10] = {151, 160, 137, 91, 90, 15, 131, 13, 201, 95};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], start[i]);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(p[i], p[i + 256]);
}

TEST(LatticeNoiseTest, LatticePointsGiveZeroGradientAndTheHashedValue) {
  const int32_t* p = Simplex_Permutation();
  const float* table = Lattice_Value_Table();
  const int points[][3] = {{0, 0, 0}, {1, 2, 3}, {-1, -7, 4}, {255, 256, 300}, {-300, 17, -1}};
  for (const auto& q : points) {
    const float x = float(q[0]), y = float(q[1]), z = float(q[2]);
    EXPECT_EQ(Gradient_Noise_3D(x, y, z), 0.0f);
    const int X = q[0] & 255, Y = q[1] & 255, Z = q[2] & 255;
    const int AA = p[p[X] + Y] + Z;
    EXPECT_EQ(Value_Noise_3D(x, y, z), table[AA & 255]) << x << " " << y << " " << z;
  }
}

TEST(LatticeNoiseTest, NegativeHalfFallsInCell255) {
  const int32_t* p = Simplex_Permutation();
  const float* table = Lattice_Value_Table();
  // x = -0.5: X = -1 & 255 = 255, fx = 0.5, weight 0.5; y = z = 0 use the near corners.
  const int A = p[255], B = p[256];
  const float c000 = table[(p[A] + 0) & 255], c100 = table[(p[B] + 0) & 255];
  EXPECT_FLOAT_EQ(Value_Noise_3D(-0.5f, 0.0f, 0.0f), c000 + 0.5f * (c100 - c000));
  const float g000 = Improved_Noise_Grad(p[p[A]], 0.5f, 0.0f, 0.0f);
  const float g100 = Improved_Noise_Grad(p[p[B]], -0.5f, 0.0f, 0.0f);
  EXPECT_FLOAT_EQ(Gradient_Noise_3D(-0.5f, 0.0f, 0.0f), g000 + 0.5f * (g100 - g000));
}

TEST(LatticeNoiseTest, GradientNoiseBlendsWithTheCubicWeight) {
  // Along x with y = z = 0 only the x corners count: (1 - s) g0 + s g1.
  const int32_t* p = Simplex_Permutation();
  for (float x : {0.1f, 0.25f, 0.7f, 0.95f}) {
    const float g0 = Improved_Noise_Grad(p[p[p[0]]], x, 0.0f, 0.0f);
    const float g1 = Improved_Noise_Grad(p[p[p[1]]], x - 1.0f, 0.0f, 0.0f);
    EXPECT_NEAR(Gradient_Noise_3D(x, 0.0f, 0.0f), g0 + Smooth(x) * (g1 - g0), 1e-6f) << x;
  }
}

TEST(LatticeNoiseTest, GradientTableMatchesTheBranchesForAllHashes) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int32_t hash = 0; hash < 32; ++hash) {
    for (int k = 0; k < 20; ++k) {
      const float x = u(rng), y = u(rng), z = u(rng);
      EXPECT_EQ(Improved_Noise_Grad(hash, x, y, z), Branch_Grad(hash, x, y, z)) << hash;
    }
  }
}

TEST(LatticeNoiseTest, OctaveSums) {
  const Vector3 p(0.37f, 1.91f, -2.3f);
  for (int32_t octaves : {0, -1, -100}) {
    EXPECT_EQ(Gradient_Noise_Sum_3D(p, octaves), 0.0f);
    EXPECT_EQ(Gradient_Noise_Turbulence_3D(p, octaves), 0.0f);
  }
  const float n0 = Gradient_Noise_3D(p);
  EXPECT_EQ(Gradient_Noise_Sum_3D(p, 1), n0);
  EXPECT_EQ(Gradient_Noise_Turbulence_3D(p, 1), std::fabs(n0));
  // Octave k samples the point times 1.9^(k(k+1)/2) and weighs it 1 / 1.9^k.
  const float n1 = Gradient_Noise_3D(p * 1.9f);
  const float n2 = Gradient_Noise_3D(p * 1.9f * (1.9f * 1.9f));
  EXPECT_NEAR(Gradient_Noise_Sum_3D(p, 3), n0 + n1 / 1.9f + n2 / (1.9f * 1.9f), 1e-6f);
  EXPECT_NEAR(Gradient_Noise_Turbulence_3D(p, 3),
              std::fabs(n0) + std::fabs(n1) / 1.9f + std::fabs(n2) / (1.9f * 1.9f), 1e-6f);
}

TEST(LatticeNoiseTest, HugeAndNonFiniteCoordinates) {
  // Floats this large are integral: the fraction is 0 and the lattice index comes from
  // the truncation (INT32_MIN & 255 beyond the int32 range).
  for (float v : {3e9f, -3e9f, 1e30f, 16777216.0f}) {
    EXPECT_EQ(Gradient_Noise_3D(v, 0.0f, 0.0f), 0.0f) << v;
    EXPECT_LE(std::fabs(Value_Noise_3D(v, 0.25f, 0.5f)), 1.0f) << v;
  }
  EXPECT_TRUE(std::isnan(Gradient_Noise_3D(NAN, 0.0f, 0.0f)));
  EXPECT_TRUE(std::isnan(Value_Noise_3D(0.0f, INFINITY, 0.0f)));
}
