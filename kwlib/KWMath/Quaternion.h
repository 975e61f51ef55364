// The math library's rotation value types other than matrices: fields, construction,
// element access and copying.
//
//   Quaternion  float X, Y, Z, W (W the scalar part)           align 4
//   Facing      float X, Y, Z: angles in degrees about X, Y, Z  align 4
//
// Default construction gives all zeros (not the identity rotation).
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>

struct Quaternion {
  float X = 0.0f;
  float Y = 0.0f;
  float Z = 0.0f;
  float W = 0.0f;

  constexpr Quaternion() = default;
  constexpr Quaternion(float x, float y, float z, float w) : X(x), Y(y), Z(z), W(w) {}

  float& operator[](int32_t i) { return (&X)[i]; }
  const float& operator[](int32_t i) const { return (&X)[i]; }
};

struct Facing {
  float X = 0.0f;
  float Y = 0.0f;
  float Z = 0.0f;

  constexpr Facing() = default;
  constexpr Facing(float x, float y, float z) : X(x), Y(y), Z(z) {}

  float& operator[](int32_t i) { return (&X)[i]; }
  const float& operator[](int32_t i) const { return (&X)[i]; }
};

static_assert(sizeof(Quaternion) == 16 && alignof(Quaternion) == 4 && offsetof(Quaternion, W) == 12);
static_assert(sizeof(Facing) == 12 && alignof(Facing) == 4 && offsetof(Facing, Z) == 8);
