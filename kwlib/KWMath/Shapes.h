// The math library's shape value types: fields, construction and copying.
//
//   Box3          Vector3SIMD Center, Vector3SIMD Extent (half sizes)        align 16
//   OrientedBox2  Matrix22 Axes (row i is axis i), Vector2 Center, Vector2 Extent
//   Circle        Vector2 Center, float Radius
//
// Default construction gives all zeros.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>

#include "KWMath/Matrix.h"
#include "KWMath/Vector.h"

struct alignas(16) Box3 {
  Vector3SIMD Center;
  Vector3SIMD Extent;

  constexpr Box3() = default;
  constexpr Box3(const Vector3SIMD& center, const Vector3SIMD& extent)
      : Center(center), Extent(extent) {}
};

struct OrientedBox2 {
  Matrix22 Axes;
  Vector2 Center;
  Vector2 Extent;

  constexpr OrientedBox2() = default;
  constexpr OrientedBox2(const Matrix22& axes, const Vector2& center, const Vector2& extent)
      : Axes(axes), Center(center), Extent(extent) {}
};

struct Circle {
  Vector2 Center;
  float Radius = 0.0f;

  constexpr Circle() = default;
  constexpr Circle(const Vector2& center, float radius) : Center(center), Radius(radius) {}
};

static_assert(sizeof(Box3) == 32 && alignof(Box3) == 16 && offsetof(Box3, Extent) == 16);
static_assert(sizeof(OrientedBox2) == 32 && alignof(OrientedBox2) == 4 &&
              offsetof(OrientedBox2, Center) == 16 && offsetof(OrientedBox2, Extent) == 24);
static_assert(sizeof(Circle) == 12 && offsetof(Circle, Radius) == 8);
