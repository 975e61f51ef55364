// Scalar helpers of the math library: float-to-int truncation without undefined
// behaviour, the fast floor and rounding of the noise routines, angle wrapping and thin
// wrappers over the platform functions.
//
// Truncate_To_Int32 truncates toward zero like the x86 conversion; NaN, infinities and
// values outside int32 give INT32_MIN. Integer steps after it wrap as 32-bit two's
// complement.
//
// Thread safety: pure functions.
#pragma once

#include <cmath>
#include <cstdint>

#include "KWCore/InlineUtils.h"

inline int32_t Truncate_To_Int32(float x) {
  if (x >= -2147483648.0f && x < 2147483648.0f) return int32_t(x);
  return INT32_MIN;
}
inline int32_t Truncate_To_Int32(double x) {
  if (x > -2147483649.0 && x < 2147483648.0) return int32_t(x);
  return INT32_MIN;
}
// a + b and a - b with 32-bit wrap-around.
inline int32_t Wrapping_Add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t Wrapping_Sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

inline float Abs(float x) { return std::fabs(x); }
inline int32_t Abs(int32_t a) { return a < 0 ? Wrapping_Sub(0, a) : a; }
inline float Sqrt(float x) { return std::sqrt(x); }
inline double Sqrt(double x) { return std::sqrt(x); }
inline float Sin(float x) { return std::sin(x); }
inline float Cos(float x) { return std::cos(x); }
inline float Tan(float x) { return std::tan(x); }
inline float Floor(float x) { return std::floor(x); }
inline float Inv_Sqrt(float x) { return 1.0f / std::sqrt(x); }
inline float Acos(float x) { return std::acos(x); }
// The arc cosine as atan2(sqrt(1 - x^2), x).
inline float Acos_Atan2(float x) { return std::atan2(std::sqrt(1.0f - x * x), x); }
inline float Asin(float x) { return 1.5707964f - std::atan2(std::sqrt(1.0f - x * x), x); }
inline float Fmod(float a, float b) { return std::fmod(a, b); }
// -1 when x < 0, else 1 (also for 0 and NaN).
inline float Sign(float x) { return x < 0.0f ? -1.0f : 1.0f; }

// Truncation minus one unless x > 0: 0 gives -1, negative integers one less.
inline int32_t Fast_Floor(float x) {
  const int32_t t = Truncate_To_Int32(x);
  return x > 0.0f ? t : Wrapping_Sub(t, 1);
}
inline int32_t Round(float x) {
  return x >= 0.0f ? Truncate_To_Int32(x + 0.5f) : Truncate_To_Int32(x - 0.5f);
}
// Every non-integral value goes to the next integer away from zero.
inline int32_t Round_Away_From_Zero(float x) {
  const int32_t t = Truncate_To_Int32(x);
  if (x >= 0.0f) return x > float(t) ? Wrapping_Add(t, 1) : t;
  return x < float(t) ? Wrapping_Sub(t, 1) : t;
}
inline bool Is_Power_Of_Two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Wraps x into [lo, hi] when the span exceeds 1e-4; otherwise x unchanged.
inline float Wrap(float x, float lo, float hi) {
  const float span = hi - lo;
  if (!(span > 1e-4f)) return x;
  if (x > hi) return lo + std::fmod(x - hi, span);
  if (x < lo) return hi - std::fmod(lo - x, span);
  return x;
}
inline float Wrap_Signed_Degrees(float x) {
  if (x > 180.0f) return std::fmod(x - 180.0f, 360.0f) - 180.0f;
  if (x < -180.0f) return 180.0f - std::fmod(-180.0f - x, 360.0f);
  return x;
}
// 360 itself stays 360.
inline float Wrap_Degrees(float x) {
  if (x > 360.0f) return std::fmod(x - 360.0f, 360.0f);
  if (x < 0.0f) return 360.0f - std::fmod(-x, 360.0f);
  return x;
}
inline double Milliseconds_To_Seconds(uint64_t t) { return double(t) * 0.001; }

// Sine and cosine of an angle by the small-angle rule.
inline void Sin_Cos(float angle, float& s, float& c) {
  s = Fast_Sin(angle);
  c = Fast_Cos(angle);
}
