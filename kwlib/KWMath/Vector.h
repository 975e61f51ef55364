// The math library's vector value types: fields, construction, element access and
// copying. Operations on them belong to the math library proper; nothing here may
// change a layout, since chunk files copy these types as they lie in memory.
//
//   Vector2      float X, Y                 align 4
//   Vector3      float X, Y, Z              align 4
//   Vector3SIMD  float X, Y, Z, W           align 16 (one SSE register; W is not data)
//   Vector4      float X, Y, Z, W           align 16 (all four lanes are data)
//   Vector2i     int32 X, Y                 align 4
//   Vector3i     int32 X, Y, Z              align 4
//   Vector4i     int32 X, Y, Z, W           align 4
//
// Element i is the i-th field in declaration order; the index is not range-checked.
// Default construction gives all zeros. Copies are plain copies.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>

struct Vector2 {
  float X = 0.0f;
  float Y = 0.0f;

  constexpr Vector2() = default;
  constexpr Vector2(float x, float y) : X(x), Y(y) {}

  float& operator[](int32_t i) { return (&X)[i]; }
  const float& operator[](int32_t i) const { return (&X)[i]; }
};

struct Vector3 {
  float X = 0.0f;
  float Y = 0.0f;
  float Z = 0.0f;

  constexpr Vector3() = default;
  constexpr Vector3(float x, float y, float z) : X(x), Y(y), Z(z) {}

  float& operator[](int32_t i) { return (&X)[i]; }
  const float& operator[](int32_t i) const { return (&X)[i]; }
};

struct alignas(16) Vector3SIMD {
  float X = 0.0f;
  float Y = 0.0f;
  float Z = 0.0f;
  float W = 0.0f;

  constexpr Vector3SIMD() = default;
  // W = 0.
  constexpr Vector3SIMD(float x, float y, float z) : X(x), Y(y), Z(z) {}
  constexpr Vector3SIMD(float x, float y, float z, float w) : X(x), Y(y), Z(z), W(w) {}

  float& operator[](int32_t i) { return (&X)[i]; }
  const float& operator[](int32_t i) const { return (&X)[i]; }
};

struct alignas(16) Vector4 {
  float X = 0.0f;
  float Y = 0.0f;
  float Z = 0.0f;
  float W = 0.0f;

  constexpr Vector4() = default;
  constexpr Vector4(float x, float y, float z, float w) : X(x), Y(y), Z(z), W(w) {}

  float& operator[](int32_t i) { return (&X)[i]; }
  const float& operator[](int32_t i) const { return (&X)[i]; }
};

struct Vector2i {
  int32_t X = 0;
  int32_t Y = 0;

  constexpr Vector2i() = default;
  constexpr Vector2i(int32_t x, int32_t y) : X(x), Y(y) {}

  int32_t& operator[](int32_t i) { return (&X)[i]; }
  const int32_t& operator[](int32_t i) const { return (&X)[i]; }
};

struct Vector3i {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Z = 0;

  constexpr Vector3i() = default;
  constexpr Vector3i(int32_t x, int32_t y, int32_t z) : X(x), Y(y), Z(z) {}

  int32_t& operator[](int32_t i) { return (&X)[i]; }
  const int32_t& operator[](int32_t i) const { return (&X)[i]; }
};

struct Vector4i {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Z = 0;
  int32_t W = 0;

  constexpr Vector4i() = default;
  constexpr Vector4i(int32_t x, int32_t y, int32_t z, int32_t w) : X(x), Y(y), Z(z), W(w) {}

  int32_t& operator[](int32_t i) { return (&X)[i]; }
  const int32_t& operator[](int32_t i) const { return (&X)[i]; }
};

static_assert(sizeof(Vector2) == 8 && alignof(Vector2) == 4);
static_assert(sizeof(Vector3) == 12 && alignof(Vector3) == 4);
static_assert(sizeof(Vector3SIMD) == 16 && alignof(Vector3SIMD) == 16);
static_assert(sizeof(Vector4) == 16 && alignof(Vector4) == 16);
static_assert(sizeof(Vector2i) == 8 && alignof(Vector2i) == 4);
static_assert(sizeof(Vector3i) == 12 && alignof(Vector3i) == 4);
static_assert(sizeof(Vector4i) == 16 && alignof(Vector4i) == 4);
static_assert(offsetof(Vector3, Z) == 8 && offsetof(Vector3SIMD, W) == 12 &&
              offsetof(Vector4, W) == 12 && offsetof(Vector4i, W) == 12);
