// Cross-checks against Eigen as an independent implementation.
#ifdef KW_HAVE_EIGEN

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "KWMath/Matrix.h"
#include "KWMath/Quaternion.h"
#include "KWMath/SVD.h"

namespace {

// Shared by the helpers below with a fixed seed, so the values a test draws depend on which tests
// ran before it in the same process.
std::mt19937 g_rng(29);
float Uniform() { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(g_rng); }

// Ratio of the largest to the smallest singular value, which Eigen returns in decreasing order. A
// singular matrix gives a huge value, infinity or NaN, and the callers' < 100 test turns them all
// down.
double Condition(const Eigen::MatrixXd& m) {
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(m);
  const auto& s = svd.singularValues();
  return s(0) / s(s.size() - 1);
}

Eigen::Matrix4d To_Eigen(const Matrix4& m) {
  Eigen::Matrix4d e;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) e(r, c) = m[r][c];
  return e;
}

// The three stored rows go on top of an identity, whose last row 0 0 0 1 makes the 4 x 4 inverse
// and product treat column 3 as a translation.
Eigen::Matrix4d To_Eigen(const Matrix3d& m) {
  Eigen::Matrix4d e = Eigen::Matrix4d::Identity();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) e(r, c) = m[r][c];
  return e;
}

// Relative to the reference's largest element.
template <typename A, typename B>
void Expect_Close(const A& ours, const B& reference, double tolerance) {
  // The floor of 1 makes the tolerance absolute for small matrices: at 1e-5, a largest element of
  // 0.2 allows 1e-5 and one of 40 allows 4e-4. A tolerance of 0 demands equality.
  const double scale = std::max(1.0, reference.cwiseAbs().maxCoeff());
  EXPECT_LE((ours - reference).cwiseAbs().maxCoeff(), tolerance * scale);
}

// Draws until the condition number is under 100. A nearly singular matrix would magnify float
// rounding in the inverse beyond the fixed tolerances.
Matrix4 Random_Matrix4() {
  for (;;) {
    Matrix4 m;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m[r][c] = Uniform();
    if (Condition(To_Eigen(m)) < 100.0) return m;
  }
}

Matrix3d Random_Matrix3d() {
  for (;;) {
    Matrix3d m;
    for (int i = 0; i < 12; ++i) m.Get_Data()[i] = Uniform();
    if (Condition(To_Eigen(m).topLeftCorner<3, 3>()) < 100.0) return m;
  }
}

TEST(EigenOracleTest, MatricesInvertMultiplyAndDeterminants) {
  for (int i = 0; i < 500; ++i) {
    const Matrix4 a = Random_Matrix4(), b = Random_Matrix4();
    Matrix4 inv, prod;
    a.Invert(inv);
    Expect_Close(To_Eigen(inv), To_Eigen(a).inverse(), 1e-5);
    Matrix4::Product(a, b, prod);
    Expect_Close(To_Eigen(prod), To_Eigen(a) * To_Eigen(b), 1e-5);
    EXPECT_NEAR(a.Determinant(), To_Eigen(a).determinant(), 1e-5 * std::max(1.0, std::fabs(To_Eigen(a).determinant())));
    Matrix4 t;
    a.Transpose(t);
    Expect_Close(To_Eigen(t), To_Eigen(a).transpose(), 0.0);

    const Matrix3d c = Random_Matrix3d(), d = Random_Matrix3d();
    Matrix3d c_inv, c_rot, cd;
    c.Invert(c_inv);
    Expect_Close(To_Eigen(c_inv), To_Eigen(c).inverse(), 1e-5);
    c.Invert_Rotation(c_rot);
    // The random 3 x 3 part is not orthogonal, so this holds only for a true inverse; a mere
    // transpose would fail. The translation column of the result must be 0.
    Expect_Close(To_Eigen(c_rot).topLeftCorner<3, 3>(), To_Eigen(c).topLeftCorner<3, 3>().inverse(), 1e-5);
    EXPECT_EQ(c_rot[0].W + c_rot[1].W + c_rot[2].W, 0.0f);
    Matrix3d::Product(c, d, cd);
    Expect_Close(To_Eigen(cd), To_Eigen(c) * To_Eigen(d), 1e-5);
    const double det = To_Eigen(c).topLeftCorner<3, 3>().determinant();
    EXPECT_NEAR(c.Determinant(), det, 1e-5 * std::max(1.0, std::fabs(det)));
    Vector3SIMD p(Uniform(), Uniform(), Uniform()), out;
    c.Transform_Point(p, out);
    const Eigen::Vector4d e = To_Eigen(c) * Eigen::Vector4d(p.X, p.Y, p.Z, 1.0);
    EXPECT_NEAR(out.X, e(0), 1e-5);
    EXPECT_NEAR(out.Z, e(2), 1e-5);
    // Stops after the first bad draw, so one fault does not print hundreds of failures.
    if (HasFailure()) break;
  }
}

// Short draws are repeated before normalising: a length near 0 would divide by almost nothing and
// magnify rounding.
Quaternion Random_Unit_Quaternion() {
  Quaternion q(Uniform(), Uniform(), Uniform(), Uniform());
  while (q.Length() < 0.1f) q = Quaternion(Uniform(), Uniform(), Uniform(), Uniform());
  q.Normalize();
  return q;
}

// Eigen's constructor takes W first, Quaternion takes it last.
Eigen::Quaterniond To_Eigen(const Quaternion& q) { return Eigen::Quaterniond(q.W, q.X, q.Y, q.Z); }

// q and -q are the same rotation, so the reference is flipped to the side of ours before the
// components are compared.
void Expect_Same_Rotation(const Quaternion& ours, const Eigen::Quaterniond& reference, double tolerance) {
  const double sign = ours.Dot(Quaternion(float(reference.x()), float(reference.y()), float(reference.z()),
                                          float(reference.w()))) < 0.0f ? -1.0 : 1.0;
  EXPECT_NEAR(ours.X, sign * reference.x(), tolerance);
  EXPECT_NEAR(ours.Y, sign * reference.y(), tolerance);
  EXPECT_NEAR(ours.Z, sign * reference.z(), tolerance);
  EXPECT_NEAR(ours.W, sign * reference.w(), tolerance);
}

TEST(EigenOracleTest, Quaternions) {
  for (int i = 0; i < 2000; ++i) {
    const Quaternion a = Random_Unit_Quaternion(), b = Random_Unit_Quaternion();
    Quaternion prod;
    Quaternion::Product(a, b, prod);
    const Eigen::Quaterniond ep = To_Eigen(a) * To_Eigen(b);
    EXPECT_NEAR(prod.X, ep.x(), 1e-5);
    EXPECT_NEAR(prod.W, ep.w(), 1e-5);
    Matrix3d m;
    a.To_Matrix(m);
    Expect_Close(To_Eigen(m).topLeftCorner<3, 3>(), To_Eigen(a).toRotationMatrix(), 1e-5);
    Matrix4 m4;
    a.To_Matrix(m4);
    Expect_Close(To_Eigen(m4).topLeftCorner<3, 3>(), To_Eigen(a).toRotationMatrix(), 1e-5);
    Quaternion back;
    back.From_Matrix(m);
    // The matrix does not record the quaternion's sign, so either sign is accepted here; the
    // product above has a fixed sign and is compared directly.
    Expect_Same_Rotation(back, To_Eigen(a), 1e-5);
    Vector3SIMD v(Uniform(), Uniform(), Uniform()), out;
    a.Rotate(v, out);
    const Eigen::Vector3d ev = To_Eigen(a) * Eigen::Vector3d(v.X, v.Y, v.Z);
    EXPECT_NEAR(out.X, ev(0), 1e-5);
    EXPECT_NEAR(out.Y, ev(1), 1e-5);
    EXPECT_NEAR(out.Z, ev(2), 1e-5);
    // Close to |dot| = 1 slerp divides by the sine of a tiny angle, so pairs that near are left
    // out.
    if (std::fabs(a.Dot(b)) < 0.999f) {
      const float t = std::uniform_real_distribution<float>(0.0f, 1.0f)(g_rng);
      Quaternion s;
      Quaternion::Slerp(a, b, t, s);
      Expect_Same_Rotation(s, To_Eigen(a).slerp(t, To_Eigen(b)), 1e-5);
    }
    if (HasFailure()) break;
  }
}

Eigen::Quaternionf About(float angle, const Eigen::Vector3f& axis) {
  return Eigen::Quaternionf(Eigen::AngleAxisf(angle, axis));
}

// Checks the angles by rebuilding the rotation from them, not by comparing angles, so any triple
// that gives the same rotation passes. Extract fills the first, second and third angle in the
// order of its name.
TEST(EigenOracleTest, EulerOrdersRecompose) {
  const Eigen::Vector3f X = Eigen::Vector3f::UnitX(), Y = Eigen::Vector3f::UnitY(), Z = Eigen::Vector3f::UnitZ();
  for (int i = 0; i < 2000; ++i) {
    const Quaternion q = Random_Unit_Quaternion();
    const Eigen::Quaterniond ref = To_Eigen(q);
    float a, b, c;
    struct Order {
      void (Quaternion::*Extract)(float*, float*, float*) const;
      Eigen::Vector3f First, Second, Third;
      // Sine of the middle angle, taken from the matching rotation matrix element. Near 1 or -1
      // the first and third axes line up and their angles are no longer unique, so such draws are
      // skipped.
      float Middle_Sine;
    } orders[] = {
        {&Quaternion::To_Euler_XYZ, X, Y, Z, 2 * (q.W * q.Y - q.X * q.Z)},
        {&Quaternion::To_Euler_YXZ, Y, X, Z, 2 * (q.Y * q.Z + q.X * q.W)},
        {&Quaternion::To_Euler_ZXY, Z, X, Y, 2 * (q.X * q.W - q.Y * q.Z)},
        {&Quaternion::To_Euler_XZY, X, Z, Y, 2 * (q.X * q.Y + q.Z * q.W)},
        {&Quaternion::To_Euler_ZYX, Z, Y, X, 2 * (q.X * q.Z + q.Y * q.W)},
        {&Quaternion::To_Euler_YZX, Y, Z, X, 2 * (q.Z * q.W - q.X * q.Y)},
    };
    for (const Order& o : orders) {
      if (std::fabs(o.Middle_Sine) >= 0.999f) continue;
      (q.*o.Extract)(&a, &b, &c);
      // Applied first is rightmost.
      const Eigen::Quaternionf r = About(c, o.Third) * About(b, o.Second) * About(a, o.First);
      // Looser than the other checks: near the 0.999 limit an angle reacts about 22 times as
      // strongly as its sine.
      Expect_Same_Rotation(Quaternion(r.x(), r.y(), r.z(), r.w()), ref, 1e-4);
    }
    if (HasFailure()) break;
  }
}

// Compares one random m x n decomposition with Eigen's, values and vectors. Errors in the values
// and the rebuilt matrix are measured against the largest singular value, errors in the vectors
// absolutely.
void Check_Decomposition(int32_t m, int32_t n, double orthonormal_tolerance) {
  SCOPED_TRACE(testing::Message() << m << " x " << n);
  SharedFloatMatrix a(m, n);
  Eigen::MatrixXd e(m, n);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < n; ++j) e(i, j) = a[i][j] = Uniform();
  SingularValueDecomposition svd(a);
  ASSERT_TRUE(svd.Is_Valid());
  const int32_t nu = std::min(m, n);
  // A wide matrix carries one value more than min(m, n): 2 x 5 gives 3, while 10 x 3 also gives 3.
  // The extra one must be exactly 0, as checked below.
  ASSERT_EQ(svd.S.Count, std::min(m + 1, n));
  ASSERT_EQ(svd.U.Rows, m);
  ASSERT_EQ(svd.U.Cols, nu);
  ASSERT_EQ(svd.V.Rows, n);
  Eigen::JacobiSVD<Eigen::MatrixXd> ref(e, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const double s0 = ref.singularValues()(0);
  Eigen::MatrixXd u(m, nu), v(n, n);
  Eigen::VectorXd s(nu);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t k = 0; k < nu; ++k) u(i, k) = svd.U[i][k];
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < n; ++k) v(i, k) = svd.V[i][k];
  for (int32_t k = 0; k < nu; ++k) {
    s(k) = svd.S[k];
    EXPECT_NEAR(s(k), ref.singularValues()(k), 1e-5 * s0);
    if (k > 0) {
      EXPECT_LE(s(k), s(k - 1));
    }
  }
  for (int32_t k = nu; k < svd.S.Count; ++k) EXPECT_EQ(svd.S[k], 0.0f);
  // The first nu columns of V are enough: the others belong to zero singular values and add
  // nothing.
  const Eigen::MatrixXd rebuilt = u * s.asDiagonal() * v.leftCols(nu).transpose();
  EXPECT_LE((rebuilt - e).cwiseAbs().maxCoeff(), 1e-5 * s0);
  EXPECT_LE((u.transpose() * u - Eigen::MatrixXd::Identity(nu, nu)).cwiseAbs().maxCoeff(), orthonormal_tolerance);
  EXPECT_LE((v.transpose() * v - Eigen::MatrixXd::Identity(n, n)).cwiseAbs().maxCoeff(), orthonormal_tolerance);
  // A singular vector is determined up to sign only if its value stands apart; for close values
  // any rotation within their shared subspace is as good. Vectors are therefore compared only
  // where the gap is at least 2 % of the largest value.
  for (int32_t k = 0; k < nu; ++k) {
    bool isolated = true;
    for (int32_t other = 0; other < nu; ++other)
      if (other != k && std::fabs(s(k) - ref.singularValues()(other)) < 2e-2 * s0) isolated = false;
    if (m != n && s(k) < 2e-2 * s0) isolated = false;  // close to the implied zero values
    if (!isolated) continue;
    // One sign serves both: flipping u and v together leaves u s v^T unchanged, but flipping one
    // alone would not, so V must agree with the sign found from U.
    const double sign = u.col(k).dot(ref.matrixU().col(k)) < 0 ? -1.0 : 1.0;
    EXPECT_LE((u.col(k) - sign * ref.matrixU().col(k)).cwiseAbs().maxCoeff(), 1e-4) << k;
    EXPECT_LE((v.col(k) - sign * ref.matrixV().col(k)).cwiseAbs().maxCoeff(), 1e-4) << k;
  }
}

TEST(EigenOracleTest, DecompositionOfRandomMatrices) {
  const int32_t shapes[][2] = {{1, 2}, {2, 3}, {3, 2}, {2, 5}, {10, 3}, {3, 10}, {4, 4}, {1, 1}, {5, 1}};
  for (int round = 0; round < 20; ++round)
    for (const auto& shape : shapes) Check_Decomposition(shape[0], shape[1], 1e-5);
  // The larger size gathers more rounding, so orthonormality gets ten times the room.
  for (int round = 0; round < 3; ++round) Check_Decomposition(64, 64, 1e-4);
}

// Every decomposition of the matrix checked in double: S as the reference's values, in
// order, with the count min(m + 1, n); V^T V = I and U^T U = I; A v_k = S_k u_k for
// k < min(m, n) and A v_k = 0 for k >= m (the null space of a wide matrix), all within
// `tolerance` x S[0] (100 x `tolerance` for the orthonormality). False on a failure.
bool Check_Singular_Vectors(const SharedFloatMatrix& a, double tolerance, const std::string& name) {
  SCOPED_TRACE(name);
  const int32_t m = a.Rows, n = a.Cols, nu = std::min(m, n);
  Eigen::MatrixXd e(m, n);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < n; ++j) e(i, j) = a[i][j];
  SingularValueDecomposition svd(a);
  EXPECT_TRUE(svd.Is_Valid());
  if (!svd.Is_Valid()) return false;
  EXPECT_EQ(svd.S.Count, std::min(m + 1, n));
  EXPECT_EQ(svd.U.Rows, m);
  EXPECT_EQ(svd.U.Cols, nu);
  EXPECT_EQ(svd.V.Rows, n);
  EXPECT_EQ(svd.V.Cols, n);
  // Stops before the copies below, which would index outside U or V if the shapes were wrong. It
  // also sees failures from earlier cases of the same test.
  if (testing::Test::HasFailure()) return false;
  Eigen::MatrixXd u(m, nu), v(n, n);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t k = 0; k < nu; ++k) u(i, k) = svd.U[i][k];
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < n; ++k) v(i, k) = svd.V[i][k];
  const Eigen::VectorXd ref = Eigen::JacobiSVD<Eigen::MatrixXd>(e).singularValues();
  const double s0 = ref(0);
  for (int32_t k = 0; k < svd.S.Count; ++k) {
    const double want = k < nu ? ref(k) : 0.0;
    // For a zero matrix s0 is 0, which leaves no tolerance: its singular values must be exactly 0.
    EXPECT_NEAR(svd.S[k], want, tolerance * s0) << "S[" << k << "]";
    EXPECT_GE(svd.S[k], 0.0f);
    if (k > 0) {
      EXPECT_LE(svd.S[k], svd.S[k - 1]) << "S[" << k << "]";
    }
  }
  EXPECT_LE((v.transpose() * v - Eigen::MatrixXd::Identity(n, n)).cwiseAbs().maxCoeff(), 1e2 * tolerance)
      << "V^T V - I";
  EXPECT_LE((u.transpose() * u - Eigen::MatrixXd::Identity(nu, nu)).cwiseAbs().maxCoeff(), 1e2 * tolerance)
      << "U^T U - I";
  for (int32_t k = 0; k < n; ++k) {
    const Eigen::VectorXd av = e * v.col(k);
    // This relation holds for whatever basis was picked among equal values, so unlike the
    // comparison of vectors above it needs no gap between them and works at any rank.
    const Eigen::VectorXd want = k < nu ? Eigen::VectorXd(double(svd.S[k]) * u.col(k)) : Eigen::VectorXd::Zero(m);
    EXPECT_LE((av - want).cwiseAbs().maxCoeff(), tolerance * s0) << "A v_" << k;
  }
  return !testing::Test::HasFailure();
}

// L (m x r) R (r x n) times the scale, L and R uniform in [-1, 1], the product in double.
SharedFloatMatrix Product(int32_t m, int32_t r, int32_t n, std::mt19937& rng, float scale) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  // Row-major factors. With r = 0 both are empty and the sum stays 0, which gives the zero matrix.
  std::vector<float> l(size_t(m * r)), rr(size_t(r * n));
  for (float& x : l) x = d(rng);
  for (float& x : rr) x = d(rng);
  SharedFloatMatrix a(m, n);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int32_t q = 0; q < r; ++q) sum += double(l[size_t(i * r + q)]) * rr[size_t(q * n + j)];
      a[i][j] = float(sum * scale);
    }
  return a;
}

TEST(EigenOracleTest, SingularVectorsOfEveryShapeAndRank) {
  auto make = [](int32_t rows, int32_t cols, std::vector<float> values) {
    SharedFloatMatrix m(rows, cols);
    for (size_t i = 0; i < values.size(); ++i) m.Elements[int32_t(i)] = values[i];
    return m;
  };
  // Outer product x y^T: each row is a multiple of y, so the rank is at most 1.
  auto outer = [](std::vector<float> x, std::vector<float> y) {
    SharedFloatMatrix m(int32_t(x.size()), int32_t(y.size()));
    for (size_t i = 0; i < x.size(); ++i)
      for (size_t j = 0; j < y.size(); ++j) m[int32_t(i)][int32_t(j)] = x[i] * y[j];
    return m;
  };
  struct Case {
    std::string Name;
    SharedFloatMatrix A;
  };
  // Fixed shapes; the 3 x 5 rank-one product has every entry exact in float.
  std::vector<Case> cases = {
      {"3x5 rank 1", outer({1, 2, -1}, {0.5f, -1, 2, 0.25f, 1})},
      {"5x3 rank 1", outer({0.5f, -1, 2, 0.25f, 1}, {1, 2, -1})},
      {"1x4 zero", make(1, 4, {0, 0, 0, 0})},
      {"3x6 rank 2", make(3, 6, {1, 2, 0, -1, 3, 1, 2, 4, 0, -2, 6, 2, 0, 1, 1, 0, 1, 1})},
      {"2x4 a zero column", make(2, 4, {1, 0, 2, 3, 4, 0, 5, 6})},
      {"3x3 diagonal", make(3, 3, {0, 0, 0, 0, 5, 0, 0, 0, 2})},
      {"2x5 diagonal", make(2, 5, {0, 0, 0, 0, 0, 0, 3, 0, 0, 0})},
      {"4x4 zero", make(4, 4, std::vector<float>(16, 0.0f))},
      {"1x1", make(1, 1, {-2})},
  };
  // Seeded random products: every shape of 1-8 rows and columns at every rank, at three
  // scales, four times over.
  std::mt19937 rng(8080);
  // Rank 0 is included. The 64 shapes give 268 pairs of shape and rank; times 3 scales and 4
  // rounds that is 3216 matrices.
  for (int round = 0; round < 4; ++round)
    for (int32_t m = 1; m <= 8; ++m)
      for (int32_t n = 1; n <= 8; ++n)
        for (int32_t r = 0; r <= std::min(m, n); ++r)
          for (float scale : {1e-15f, 1.0f, 1e15f})
            cases.push_back({std::to_string(m) + "x" + std::to_string(n) + " rank " + std::to_string(r) + " scale " +
                                 std::to_string(scale) + " round " + std::to_string(round),
                             Product(m, r, n, rng, scale)});
  for (const Case& c : cases)
    if (!Check_Singular_Vectors(c.A, 2e-5, c.Name)) break;
}

// The singular vectors do not depend on the matrix's scale: rank-one wide matrices whose
// QR residuals fell among float's subnormals at entries near 1e-5 (V was 5 % from
// orthonormal at 6 x 8), and seeded products of every shape and rank at the scales
// between 1e-8 and 1e10, checked in double against the reference.
TEST(EigenOracleTest, SingularVectorsHoldAtEveryScale) {
  struct Case {
    std::string Name;
    SharedFloatMatrix A;
  };
  std::vector<Case> cases;
  // Each row is a multiple of 1, 2, 3, 1, 2, 3, ..., so the rank is 1 and columns repeat every
  // third place. At 6 x 8 and scale 1e-5 the entries run from 1e-5 to 1.8e-4.
  auto structured = [](int32_t m, int32_t n, double scale) {
    SharedFloatMatrix a(m, n);
    for (int32_t i = 0; i < m; ++i)
      for (int32_t j = 0; j < n; ++j) a[i][j] = float((i + 1) * (j % 3 + 1) * scale);
    return a;
  };
  for (const double scale : {5e-6, 1e-5, 2e-5})
    for (const auto& shape : {std::pair{6, 8}, std::pair{5, 8}, std::pair{8, 6}, std::pair{3, 7}})
      cases.push_back({std::to_string(shape.first) + "x" + std::to_string(shape.second) + " rank 1 at " +
                           std::to_string(scale),
                       structured(shape.first, shape.second, scale)});
  // The same 268 pairs of shape and rank at 8 scales, 2144 matrices. The tolerance is relative to
  // the largest singular value, so 2e-5 means the same at each scale.
  std::mt19937 rng(80);
  for (int32_t m = 1; m <= 8; ++m)
    for (int32_t n = 1; n <= 8; ++n)
      for (int32_t r = 0; r <= std::min(m, n); ++r)
        for (const float scale : {1e-8f, 1e-6f, 1e-5f, 3e-5f, 1e-4f, 1e-3f, 1e5f, 1e10f})
          cases.push_back({std::to_string(m) + "x" + std::to_string(n) + " rank " + std::to_string(r) + " scale " +
                               std::to_string(scale),
                           Product(m, r, n, rng, scale)});
  for (const Case& c : cases)
    if (!Check_Singular_Vectors(c.A, 2e-5, c.Name)) break;
}

}  // namespace

#endif
