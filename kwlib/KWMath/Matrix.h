// The math library's matrix value types: fields, construction, row access and copying.
// Row-major storage; a point is transformed as M p (column vectors).
//
//   Matrix22  two rows of Vector2 (m00, m01, m10, m11)                      align 4
//   Matrix33  three rows of Vector3SIMD; W of each row is not data           align 16
//   Matrix3d  three rows of four floats: row r = (m[r][0], m[r][1], m[r][2], t_r)
//             (the translation is column 3)                                  align 16
//
// Default construction gives all zeros (not the identity). Row i is not range-checked.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KWMath/Vector.h"

struct Matrix22 {
  Vector2 Row[2];

  constexpr Matrix22() = default;
  constexpr Matrix22(float m00, float m01, float m10, float m11)
      : Row{Vector2(m00, m01), Vector2(m10, m11)} {}

  Vector2& operator[](int32_t i) { return Row[i]; }
  const Vector2& operator[](int32_t i) const { return Row[i]; }
};

struct alignas(16) Matrix33 {
  Vector3SIMD Row[3];

  constexpr Matrix33() = default;
  // Row by row; W of every row 0.
  constexpr Matrix33(float m00, float m01, float m02, float m10, float m11, float m12, float m20,
                     float m21, float m22)
      : Row{Vector3SIMD(m00, m01, m02), Vector3SIMD(m10, m11, m12), Vector3SIMD(m20, m21, m22)} {}

  Vector3SIMD& operator[](int32_t i) { return Row[i]; }
  const Vector3SIMD& operator[](int32_t i) const { return Row[i]; }
};

struct alignas(16) Matrix3d {
  Vector4 Row[3];

  constexpr Matrix3d() = default;

  Vector4& operator[](int32_t i) { return Row[i]; }
  const Vector4& operator[](int32_t i) const { return Row[i]; }
  // The twelve floats in memory order.
  float* Get_Data() { return &Row[0].X; }
  const float* Get_Data() const { return &Row[0].X; }
};

static_assert(sizeof(Matrix22) == 16 && alignof(Matrix22) == 4);
static_assert(sizeof(Matrix33) == 48 && alignof(Matrix33) == 16);
static_assert(sizeof(Matrix3d) == 48 && alignof(Matrix3d) == 16);
static_assert(offsetof(Matrix22, Row) == 0 && offsetof(Matrix33, Row) == 0 &&
              offsetof(Matrix3d, Row) == 0);
