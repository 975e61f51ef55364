/*
 * Checks storage sharing, refused sizes, the decomposition's results and the plane fit. Make fills
 * small matrices from literals, and Reconstruction_Error multiplies U, S and V back together, so a
 * result is judged without fixing the signs of its vectors. Refused sizes must give empty outputs,
 * while failed decompositions must give zero-filled ones at full size. The step-bound test changes
 * a global setting and restores it on exit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "KWMath/SVD.h"

namespace {

// Values go in row by row; the list must not hold more than rows x cols of them, since the loop
// does not check Count.
SharedFloatMatrix Make(int32_t rows, int32_t cols, std::initializer_list<float> values) {
  SharedFloatMatrix m(rows, cols);
  int32_t i = 0;
  for (float v : values) m.Elements[i++] = v;
  return m;
}

// max |U diag(S) V^T - A|.
float Reconstruction_Error(const SingularValueDecomposition& svd, const SharedFloatMatrix& a) {
  // S and V can run past U's columns: a 2 x 3 matrix gives three values in S but two columns in U,
  // so the sum stops at min(m, n).
  const int32_t nu = std::min(a.Rows, a.Cols);
  float worst = 0.0f;
  for (int32_t i = 0; i < a.Rows; ++i)
    for (int32_t j = 0; j < a.Cols; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k < nu; ++k) sum += double(svd.U[i][k]) * svd.S[k] * svd.V[j][k];
      worst = std::max(worst, float(std::fabs(sum - a[i][j])));
    }
  return worst;
}

TEST(SharedFloatArrayTest, SharingAndRefusedSizes) {
  SharedFloatArray a(4);
  ASSERT_EQ(a.Count, 4);
  EXPECT_EQ(*a.Ref_Count, 1);
  {
    SharedFloatArray b = a;
    EXPECT_EQ(*a.Ref_Count, 2);
    EXPECT_EQ(b.Data, a.Data);
    SharedFloatArray c;
    c = b;
    EXPECT_EQ(*a.Ref_Count, 3);
    // Self-assignment must neither add an owner nor drop one, so the count stays at 3.
    c = c;
    EXPECT_EQ(*a.Ref_Count, 3);
  }
  EXPECT_EQ(*a.Ref_Count, 1);
  for (int64_t count : {int64_t(0), int64_t(-5), int64_t(1) << 30, int64_t(1) << 40}) {
    SharedFloatArray refused(count);
    EXPECT_EQ(refused.Count, 0);
    EXPECT_EQ(refused.Data, nullptr);
    EXPECT_EQ(refused.Ref_Count, nullptr);
  }
  // 32768 x 32768 is 2^30 elements; 65536 x 65536 would wrap to 0 in 32 bits.
  for (int32_t side : {32768, 65536}) {
    SharedFloatMatrix m(side, side);
    EXPECT_EQ(m.Rows, 0);
    EXPECT_EQ(m.Elements.Count, 0);
    SingularValueDecomposition svd(m);
    EXPECT_FALSE(svd.Is_Valid());
    EXPECT_EQ(svd.S.Count, 0);
    EXPECT_EQ(svd.U.Rows, 0);
    EXPECT_EQ(svd.V.Rows, 0);
  }
  // The 40000 elements of this matrix are accepted, but V would need 1.6e9, above 2^30. S must
  // then be empty too, although its two values would fit.
  SharedFloatMatrix wide(1, 40000);
  SingularValueDecomposition refused_v(wide);  // V would be 40000 x 40000
  EXPECT_FALSE(refused_v.Is_Valid());
  EXPECT_EQ(refused_v.V.Rows, 0);
  EXPECT_EQ(refused_v.S.Count, 0);
}

TEST(SVDTest, EdgeCases) {
  SharedFloatMatrix a = Make(2, 2, {3, 0, 0, 1});
  SingularValueDecomposition d(a);
  ASSERT_TRUE(d.Is_Valid());
  // Exact equality is fair here: the input is already diagonal, and scaling 3 and 1 by a power of
  // two loses no bits. The signs of the vectors are free, hence fabs.
  EXPECT_EQ(d.S[0], 3.0f);
  EXPECT_EQ(d.S[1], 1.0f);
  EXPECT_EQ(std::fabs(d.U[0][0]), 1.0f);
  EXPECT_EQ(std::fabs(d.V[1][1]), 1.0f);

  SingularValueDecomposition swapped(Make(2, 2, {1, 0, 0, 3}));
  EXPECT_EQ(swapped.S[0], 3.0f);
  EXPECT_EQ(swapped.S[1], 1.0f);
  // The larger value sits in the second row and column, so after sorting the first columns of U
  // and V must have their unit entry in row 1.
  EXPECT_EQ(std::fabs(swapped.U[1][0]), 1.0f);
  EXPECT_EQ(std::fabs(swapped.V[1][0]), 1.0f);

  SharedFloatMatrix tall = Make(3, 2, {1, 2, 3, 4, 5, 6});
  SingularValueDecomposition t(tall);
  EXPECT_EQ(t.U.Rows, 3);
  EXPECT_EQ(t.U.Cols, 2);
  EXPECT_EQ(t.V.Rows, 2);
  EXPECT_EQ(t.S.Count, 2);
  EXPECT_LT(Reconstruction_Error(t, tall), 1e-5f * t.S[0]);

  SingularValueDecomposition row(Make(1, 2, {0, -2}));
  ASSERT_EQ(row.S.Count, 2);
  EXPECT_EQ(row.S[0], 2.0f);
  EXPECT_EQ(row.S[1], 0.0f);

  // Wide matrices with a right Householder step.
  SharedFloatMatrix wide = Make(2, 3, {1, 2, 3, 4, 5, 6.5f});
  SingularValueDecomposition w(wide);
  EXPECT_LT(Reconstruction_Error(w, wide), 1e-5f * w.S[0]);

  // A zero matrix has no largest magnitude to scale by, yet it must count as valid.
  SharedFloatMatrix zero(3, 3);
  zero.Elements.Fill(0.0f);
  SingularValueDecomposition z(zero);
  EXPECT_TRUE(z.Is_Valid());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(z.S[i], 0.0f);
}

TEST(SVDTest, NonFiniteInputEndsInvalidAndZeroFilled) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 3e38f};
  for (float value : bad) {
    // Positions 0, 5 and 10 put the bad value in columns 0, 2 and 1 of different rows; the element
    // after it gets the same value.
    for (int pos = 0; pos < 12; pos += 5) {
      SharedFloatMatrix a(4, 3);
      for (int i = 0; i < 12; ++i) a.Elements[i] = float(i % 5) - 1.5f;
      a.Elements[pos] = value;
      a.Elements[(pos + 1) % 12] = value;
      SingularValueDecomposition svd(a);
      if (std::isfinite(value) && svd.Is_Valid()) continue;  // huge but finite may succeed
      EXPECT_FALSE(svd.Is_Valid());
      ASSERT_EQ(svd.S.Count, 3);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(svd.S[i], 0.0f);
      for (int i = 0; i < svd.V.Elements.Count; ++i) EXPECT_EQ(svd.V.Elements[i], 0.0f);
    }
  }
}

TEST(SVDTest, StepBoundEndsInvalidAndZeroFilled) {
  // A dense matrix needs QR steps: with none allowed the bound ends the loop; with the
  // usual bound the same matrix decomposes.
  struct Restore {
    // Runs even when a failed ASSERT leaves the test early, so later tests see the usual bound.
    ~Restore() { SVD_Steps_Per_Value = 75; }
  } restore;
  struct Case {
    int32_t Rows, Cols;
  };
  for (const Case c : {Case{5, 4}, Case{3, 6}, Case{6, 6}}) {
    SharedFloatMatrix a(c.Rows, c.Cols);
    for (int32_t i = 0; i < a.Elements.Count; ++i) a.Elements[i] = float((i * 7919) % 23) - 11.0f + 0.1f * float(i);
    SVD_Steps_Per_Value = 75;
    SingularValueDecomposition good(a);
    ASSERT_TRUE(good.Is_Valid());
    SVD_Steps_Per_Value = 0;
    SingularValueDecomposition svd(a);
    EXPECT_FALSE(svd.Is_Valid()) << c.Rows << "x" << c.Cols;
    EXPECT_EQ(svd.U.Rows, c.Rows);
    EXPECT_EQ(svd.U.Cols, std::min(c.Rows, c.Cols));
    EXPECT_EQ(svd.V.Rows, c.Cols);
    EXPECT_EQ(svd.V.Cols, c.Cols);
    EXPECT_EQ(svd.S.Count, std::min(c.Rows + 1, c.Cols));
    for (const SharedFloatArray* array : {&svd.U.Elements, &svd.V.Elements, &svd.S})
      for (int32_t i = 0; i < array->Count; ++i) ASSERT_EQ((*array)[i], 0.0f) << i;
  }
}

TEST(CentroidTest, PlanesAndFewPoints) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f), noise(-1e-3f, 1e-3f);
  std::vector<Vector3SIMD> points;
  for (int i = 0; i < 50; ++i) points.emplace_back(u(rng), u(rng), 0.0f, 0.0f);
  Vector3SIMD direction, centroid;
  Centroid_And_Direction(points.data(), int32_t(points.size()), direction, centroid);
  EXPECT_EQ(centroid.Z, 0.0f);
  EXPECT_EQ(centroid.W, 0.0f);
  EXPECT_NEAR(direction.Z, 1.0f, 1e-6f);

  // Scattered about the plane with normal n through (1, 2, 3).
  Vector3SIMD n(0.3f, -0.5f, 0.8f);
  n = n / n.Length();
  Vector3SIMD e1;
  n.Perpendicular(e1);
  const Vector3SIMD e2 = n.Cross(e1);
  points.clear();
  // The factors reach 10 along e1, 3 along e2 and 0.001 along n, so n has clearly the least
  // spread. n.Z is positive, matching the sign the function picks, so components compare directly.
  for (int i = 0; i < 200; ++i)
    points.push_back(Vector3SIMD(1, 2, 3) + e1 * u(rng) + e2 * (0.3f * u(rng)) + n * noise(rng));
  Centroid_And_Direction(points.data(), int32_t(points.size()), direction, centroid);
  EXPECT_NEAR(direction.X, n.X, 1e-3f);
  EXPECT_NEAR(direction.Y, n.Y, 1e-3f);
  EXPECT_NEAR(direction.Z, n.Z, 1e-3f);
  EXPECT_EQ(direction.W, 0.0f);

  const Vector3SIMD two[2] = {{0, 0, 0}, {1, 1, 0}};
  // Two points leave a whole circle of directions without spread, so only unit length,
  // perpendicularity to the line and the sign of Z are checked.
  Centroid_And_Direction(two, 2, direction, centroid);
  EXPECT_NEAR(direction.Length(), 1.0f, 1e-5f);
  EXPECT_NEAR(direction.Dot(Vector3SIMD(1, 1, 0)), 0.0f, 1e-5f);
  EXPECT_GE(direction.Z, 0.0f);
  EXPECT_FLOAT_EQ(centroid.X, 0.5f);

  Centroid_And_Direction(nullptr, 0, direction, centroid);
  EXPECT_EQ(direction.Length_Squared(), 0.0f);
  EXPECT_EQ(centroid.Length_Squared(), 0.0f);
}

}  // namespace
