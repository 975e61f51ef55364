// Numeric routines of the math library: four scalar root finders over a shared result
// record, a cubic polynomial, linear and angular interpolation, the Halton sequence,
// disc sampling, 2-D simplex noise and half-precision float conversion by tables.
//
// Status of RootResult: 0 converged, 1 (secant) the two points start within the
// tolerance of each other where f is not 0 at x1 and does not change sign between them
// (no step taken, no root shown), 2 stalled (zero denominator, derivative or bracket),
// 3 iteration limit, 4 no sign change.
//
// Thread safety: pure functions, apart from HaltonSequenceClass objects (one thread
// each) and the draws of Random_Point_In_Disc (the process-wide generator). The
// half-float tables are built once under std::call_once.
#pragma once

#include <cstdint>

#include "KWMath/Vector.h"

struct RootResult {
  float Root = 0.0f;
  int32_t Status = 0;
  int32_t Iterations = 0;
};

using RootFunction = float (*)(float);

RootResult Secant_Root(RootFunction f, float x1, float x0, float tolerance, int32_t max_iterations);
RootResult Bisection_Root(RootFunction f, float lo, float hi, float tolerance, int32_t max_iterations);
RootResult False_Position_Root(RootFunction f, float a, float b, float tolerance, int32_t max_iterations);
RootResult Newton_Root(RootFunction f, RootFunction derivative, float x0, float tolerance,
                       int32_t max_iterations);

// p(x) = c0 + c1 x + c2 x^2 + c3 x^3 over the coefficients (X, Y, Z, W).
struct Cubic {
  Vector4Legacy C;

  void Set(float c0, float c1, float c2, float c3) { C.Set(c0, c1, c2, c3); }
  float Evaluate(float x) const { return C.X + x * (C.Y + x * (C.Z + x * C.W)); }
  float Derivative(float x) const { return C.Y + x * (2.0f * C.Z + 3.0f * C.W * x); }
};

// a + (b - a) t.
inline float Lerp(float a, float b, float t) { return a + (b - a) * t; }
// The shorter way round; a and the result wrapped to [0, 360) (b is not).
float Lerp_Angle_Degrees(float a, float b, float t);
float Lerp_Angle_Radians(float a, float b, float t);

class HaltonSequenceClass {
 public:
  HaltonSequenceClass(uint32_t base, uint32_t index) : Base(base), Index(index) {}
  // The radical inverse of Index in Base, then Index + 1. A Base below 2 has no radix
  // expansion: every call returns 0 and the index still advances.
  float Next();

  uint32_t Base;
  uint32_t Index;
};

// Uniform in the disc of the radius, from RandomClass::Get_Global.
Vector2 Random_Point_In_Disc(float radius);

// 2-D simplex noise, about [-1, 1].
float Simplex_Noise_2D(float x, float y);
// The reference permutation of 0..255, twice in a row.
const int32_t* Simplex_Permutation();

float Half_To_Float(uint32_t h);
// The half pattern in the low 16 bits (truncating, no rounding).
uint32_t Float_To_Half(float f);
