/*
 * Times the same chain of add and multiply steps on four vector types, one after another, so that
 * the cost of the types can be compared. Run_Vector_Timings takes a millisecond stamp before and
 * after each loop and keeps each final accumulator in the results, which it also prints when given
 * a print function. The scalar loops are unrolled ten steps to a pass, while the SIMD loops run
 * one step to a pass. Test_Vector_Timings runs it with a fixed step count and consumes the
 * results.
 */
#include "KWMath/VectorTimings.h"

#include "KWCore/KWTime.h"
#include "platform/Messages.h"

namespace {

constexpr float K5 = 5.0f;
// Close to 1 / 3.14, just as K5 * 0.2 is 1, so the factors of one step nearly cancel. The
// accumulator therefore grows by roughly a per step at first instead of geometrically, and stays
// finite over millions of steps.
constexpr float K_INV_PI = 0.3184713f;

}  // namespace

VectorTimingResults Run_Vector_Timings(int64_t steps, VectorTimingPrint print) {
  VectorTimingResults results;
  const Vector4Legacy a(1.1f, 1.2f, 1.3f, 1.4f), b(3.14f, 3.14f, 3.14f, 3.14f), c(0.2f, 0.2f, 0.2f, 0.2f);
  // Each pass of an unrolled loop does ten steps: 5,000,000 steps are 500,000 passes, while 25
  // steps are 2 passes, which run only 20.
  const int64_t passes = steps / 10;

  if (print) print("Test_Vector4Legacy -- Start");
  uint64_t start = Get_Elapsed_Milliseconds();
  {
    Vector4Legacy v;
    for (int64_t i = 0; i < passes; ++i) {
#define KW_LEGACY_STEP \
  v += a;              \
  v *= K5;             \
  v *= b;              \
  v *= c;              \
  v *= K_INV_PI;
      KW_LEGACY_STEP KW_LEGACY_STEP KW_LEGACY_STEP KW_LEGACY_STEP KW_LEGACY_STEP
      KW_LEGACY_STEP KW_LEGACY_STEP KW_LEGACY_STEP KW_LEGACY_STEP KW_LEGACY_STEP
#undef KW_LEGACY_STEP
    }
    results.Legacy = v;
  }
  long long dt = (long long)(Get_Elapsed_Milliseconds() - start);
  if (print)
    print("Test_Vector4Legacy -- Done: dt: %lldms, ts(%f,%f,%f,%f)", dt, double(results.Legacy.X),
          double(results.Legacy.Y), double(results.Legacy.Z), double(results.Legacy.W));

  if (print) print("Test_Vector4 -- Start");
  start = Get_Elapsed_Milliseconds();
  {
    const Vector4 a4(a.X, a.Y, a.Z, a.W), b4(b.X, b.Y, b.Z, b.W), c4(c.X, c.Y, c.Z, c.W);
    Vector4 v;
    for (int64_t i = 0; i < steps; ++i) {
      v += a4;
      v *= K5;
      v *= b4;
      v *= c4;
      v *= K_INV_PI;
    }
    results.SIMD4 = v;
  }
  dt = (long long)(Get_Elapsed_Milliseconds() - start);
  if (print)
    print("Test_Vector4       -- Done: dt: %lldms, ts(%f,%f,%f,%f)", dt, double(results.SIMD4.X),
          double(results.SIMD4.Y), double(results.SIMD4.Z), double(results.SIMD4.W));

  if (print) print("Test_Vector3 -- Start");
  start = Get_Elapsed_Milliseconds();
  {
    Vector3 v;
    for (int64_t i = 0; i < passes; ++i) {
#define KW_VECTOR3_STEP                                                                 \
  v.X = (((v.X + a.X) * K5) * b.X * c.X) * K_INV_PI;                                    \
  v.Y = (((v.Y + a.Y) * K5) * b.Y * c.Y) * K_INV_PI;                                    \
  v.Z = (((v.Z + a.Z) * K5) * b.Z * c.Z) * K_INV_PI;
      KW_VECTOR3_STEP KW_VECTOR3_STEP KW_VECTOR3_STEP KW_VECTOR3_STEP KW_VECTOR3_STEP
      KW_VECTOR3_STEP KW_VECTOR3_STEP KW_VECTOR3_STEP KW_VECTOR3_STEP KW_VECTOR3_STEP
#undef KW_VECTOR3_STEP
    }
    results.Scalar3 = v;
  }
  dt = (long long)(Get_Elapsed_Milliseconds() - start);
  if (print)
    print("Test_Vector3     -- Done: dt: %lldms, ts(%f,%f,%f)", dt, double(results.Scalar3.X),
          double(results.Scalar3.Y), double(results.Scalar3.Z));

  if (print) print("Test_Vector3SIMD -- Start");
  start = Get_Elapsed_Milliseconds();
  {
    const Vector3SIMD a3(a.X, a.Y, a.Z, 0.0f), b3(b.X, b.Y, b.Z, 0.0f), c3(c.X, c.Y, c.Z, 0.0f);
    Vector3SIMD v;
    for (int64_t i = 0; i < steps; ++i) {
      v += a3;
      // Multiplying by a scalar clears W, which together with the zero W of the constants keeps
      // that lane at 0.
      v = v * K5;
      v *= b3;
      v *= c3;
      v = v * K_INV_PI;
    }
    results.SIMD3 = v;
  }
  dt = (long long)(Get_Elapsed_Milliseconds() - start);
  if (print)
    print("Test_Vector3SIMD -- Done: dt: %lldms, ts(%f,%f,%f,%f)", dt, double(results.SIMD3.X),
          double(results.SIMD3.Y), double(results.SIMD3.Z), double(results.SIMD3.W));
  return results;
}

void Test_Vector_Timings() {
  // With the flag off the loops still run in full, just without output.
  const VectorTimingResults r = Run_Vector_Timings(5000000, Get_Debug_Print_Flag() ? &Debug_Printf : nullptr);
  // The accumulators stay live even when nothing is printed.
  const float sum = r.Legacy.W + r.SIMD4.W + r.Scalar3.Z + r.SIMD3.Z;
  // The empty asm takes sum as an input, so the compiler has to produce it and cannot discard the
  // loops behind it.
  asm volatile("" : : "g"(sum) : "memory");
}
