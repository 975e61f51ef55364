// The math core against Eigen. Each benchmark times ours and Eigen's alternately on the
// same data in thread CPU time and reports the median of ours over Eigen's as
// ratio_vs_eigen (1 means equal speed).
// Goals: Matrix3d Product and Transform_Point over a million pairs within 1.5x of
// AffineCompact3f; the decomposition of 100 x 3 point matrices within 2.5x of
// JacobiSVD<MatrixXf> with thin U and full V; Matrix4 Invert against Matrix4f::inverse
// is shown only.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <random>
#include <vector>

#include "KWMath/Matrix.h"
#include "KWMath/SVD.h"
#include "AlternatingRatio.h"

namespace {


// One million pairs make the arrays far larger than usual processor caches: a single Eigen matrix
// array is 12 floats x 1,000,000 = 48 MB. The figures therefore include moving the data through
// memory as well as the arithmetic.
constexpr size_t PAIRS = 1000000;

// Inputs and outputs for the two Matrix3d benchmarks, held once in each library's types with equal
// values at equal indices. The timed loops write only to the Out arrays, so the inputs stay the
// same for every sample and for both benchmarks.
struct Data {
  std::vector<Matrix3d> A, B, Out;
  std::vector<Vector3SIMD> Points, Points_Out;
  // aligned_allocator gives the elements the alignment Eigen's vectorised fixed-size types need;
  // Vector3f below has no such need.
  std::vector<Eigen::AffineCompact3f, Eigen::aligned_allocator<Eigen::AffineCompact3f>> EA, EB, EOut;
  std::vector<Eigen::Vector3f> EPoints, EPoints_Out;

  Data() {
    // A fixed seed repeats the same inputs on each run of a build.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    A.resize(PAIRS);
    B.resize(PAIRS);
    Out.resize(PAIRS);
    Points.resize(PAIRS);
    Points_Out.resize(PAIRS);
    EA.resize(PAIRS);
    EB.resize(PAIRS);
    EOut.resize(PAIRS);
    EPoints.resize(PAIRS);
    EPoints_Out.resize(PAIRS);
    for (size_t i = 0; i < PAIRS; ++i) {
      for (int k = 0; k < 12; ++k) {
        A[i].Get_Data()[k] = u(rng);
        B[i].Get_Data()[k] = u(rng);
      }
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
          // Copied by row and column, not as a raw block, because Eigen stores this matrix by
          // columns; the copy stays right whatever order Get_Data() uses.
          EA[i].matrix()(r, c) = A[i][r][c];
          EB[i].matrix()(r, c) = B[i][r][c];
        }
      Points[i] = Vector3SIMD(u(rng), u(rng), u(rng));
      // Read back from Points instead of drawn again: a second draw would give other numbers, and
      // the order in which the three u(rng) arguments above are evaluated is unspecified.
      EPoints[i] = Eigen::Vector3f(Points[i].X, Points[i].Y, Points[i].Z);
    }
  }
};

// Built on the first call and shared afterwards. The benchmarks call it before their timed
// lambdas, which keeps the filling out of the samples.
Data& Get_Data() {
  static Data data;
  return data;
}

void BM_Matrix3d_Product_Vs_AffineCompact3f(benchmark::State& state) {
  Data& d = Get_Data();
  Run_Alternating_Ratio(
      state, "ratio_vs_eigen",
      [&] {
        for (size_t i = 0; i < PAIRS; ++i) Matrix3d::Product(d.A[i], d.B[i], d.Out[i]);
        // Exposing the pointer and then clobbering memory forces the compiler to carry out the
        // stores, although nothing reads the results.
        benchmark::DoNotOptimize(d.Out.data());
        benchmark::ClobberMemory();
      },
      [&] {
        for (size_t i = 0; i < PAIRS; ++i) d.EOut[i] = d.EA[i] * d.EB[i];
        benchmark::DoNotOptimize(d.EOut.data());
        benchmark::ClobberMemory();
      },
      int64_t(PAIRS));
}
BENCHMARK(BM_Matrix3d_Product_Vs_AffineCompact3f)->Unit(benchmark::kMillisecond);

void BM_Matrix3d_Transform_Point_Vs_AffineCompact3f(benchmark::State& state) {
  Data& d = Get_Data();
  Run_Alternating_Ratio(
      state, "ratio_vs_eigen",
      [&] {
        for (size_t i = 0; i < PAIRS; ++i) d.A[i].Transform_Point(d.Points[i], d.Points_Out[i]);
        benchmark::DoNotOptimize(d.Points_Out.data());
        benchmark::ClobberMemory();
      },
      [&] {
        // Applies the translation as well as the linear part, since Eigen treats a Vector3f
        // multiplied by a transform as a point.
        for (size_t i = 0; i < PAIRS; ++i) d.EPoints_Out[i] = d.EA[i] * d.EPoints[i];
        benchmark::DoNotOptimize(d.EPoints_Out.data());
        benchmark::ClobberMemory();
      },
      int64_t(PAIRS));
}
BENCHMARK(BM_Matrix3d_Transform_Point_Vs_AffineCompact3f)->Unit(benchmark::kMillisecond);

void BM_SVD_100x3_Vs_JacobiSVD(benchmark::State& state) {
  constexpr int MATRICES = 100;
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<SharedFloatMatrix> ours(MATRICES);
  std::vector<Eigen::MatrixXf> theirs(MATRICES);
  for (int k = 0; k < MATRICES; ++k) {
    ours[k] = SharedFloatMatrix(100, 3);
    theirs[k].resize(100, 3);
    // Column j is scaled by j + 1, so the columns span about ±1, ±2 and ±3. With 100 rows their
    // lengths come near 5.8, 11.5 and 17.3, which keeps the three singular values well apart.
    for (int i = 0; i < 100; ++i)
      for (int j = 0; j < 3; ++j) theirs[k](i, j) = ours[k][i][j] = u(rng) * float(j + 1);
  }
  Run_Alternating_Ratio(
      state, "ratio_vs_eigen",
      [&] {
        for (const SharedFloatMatrix& m : ours) {
          SingularValueDecomposition svd(m);
          benchmark::DoNotOptimize(svd.S[0]);
        }
      },
      [&] {
        for (const Eigen::MatrixXf& m : theirs) {
          // Constructed anew for each matrix, as ours is, so both sides pay for their set-up and
          // storage.
          Eigen::JacobiSVD<Eigen::MatrixXf> svd(m, Eigen::ComputeThinU | Eigen::ComputeFullV);
          benchmark::DoNotOptimize(svd.singularValues()(0));
        }
      },
      MATRICES);
}
BENCHMARK(BM_SVD_100x3_Vs_JacobiSVD)->Unit(benchmark::kMillisecond);

void BM_Matrix4_Invert_Vs_Inverse(benchmark::State& state) {
  constexpr size_t COUNT = 100000;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<Matrix4> ours(COUNT), ours_out(COUNT);
  std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>> theirs(COUNT), theirs_out(COUNT);
  // Adding 2 to the diagonal puts it in [1, 3) while the other elements stay in [-1, 1), which
  // makes a nearly singular matrix unlikely. The chained assignment hands the same float to both
  // libraries.
  for (size_t k = 0; k < COUNT; ++k)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) theirs[k](r, c) = ours[k][r][c] = u(rng) + (r == c ? 2.0f : 0.0f);
  Run_Alternating_Ratio(
      state, "ratio_vs_eigen",
      [&] {
        for (size_t k = 0; k < COUNT; ++k) ours[k].Invert(ours_out[k]);
        benchmark::DoNotOptimize(ours_out.data());
        benchmark::ClobberMemory();
      },
      [&] {
        for (size_t k = 0; k < COUNT; ++k) theirs_out[k] = theirs[k].inverse();
        benchmark::DoNotOptimize(theirs_out.data());
        benchmark::ClobberMemory();
      },
      int64_t(COUNT));
}
BENCHMARK(BM_Matrix4_Invert_Vs_Inverse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
