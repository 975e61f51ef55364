// The vector timing self-test: one arithmetic chain, v = ((((v + a) 5) b) c) 0.3184713
// lane by lane, run through Vector4Legacy, Vector4, Vector3 and Vector3SIMD (W kept 0);
// each run's elapsed milliseconds and final values go to Debug_Printf while
// Get_Debug_Print_Flag is on. It checks no result.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>

#include "KWMath/Vector.h"

// 5,000,000 steps per run.
void Test_Vector_Timings();

// The final accumulators of one Run_Vector_Timings.
struct VectorTimingResults {
  Vector4Legacy Legacy;
  Vector4 SIMD4;
  Vector3 Scalar3;
  Vector3SIMD SIMD3;
};

using VectorTimingPrint = void (*)(const char* format, ...);

// The same four runs with `steps` steps each (a multiple of ten for the unrolled
// scalar runs; a remainder is dropped there); lines go to print when it is not null.
VectorTimingResults Run_Vector_Timings(int64_t steps, VectorTimingPrint print);
