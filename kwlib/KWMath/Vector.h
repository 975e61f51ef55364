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
//   Vector4Legacy float X, Y, Z, W           align 4 (scalar code, all four lanes data)
//
// Small operations are inline here. Vector3SIMD and Vector4 use SSE2: lane-wise results
// equal the scalar float forms bit for bit. W rule of Vector3SIMD: cross product,
// negation, scaling and division by a scalar write W = 0 (scaling multiplies by
// (s, s, s, 0), negation flips X, Y, Z's sign bits and clears W); lane-wise +, -, *, /,
// Min and Max act on all four lanes; dot products, lengths, equality and finiteness
// read X, Y, Z only.
//
// Thread safety: plain values.
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "KWMath/Scalar.h"

struct Vector2 {
  float X = 0.0f;
  float Y = 0.0f;

  constexpr Vector2() = default;
  constexpr Vector2(float x, float y) : X(x), Y(y) {}

  void Set(float x, float y) { X = x; Y = y; }
  void Set(float s) { X = s; Y = s; }
  Vector2 operator-=(const Vector2& w) { X -= w.X; Y -= w.Y; return *this; }
  Vector2 operator+=(const Vector2& w) { X += w.X; Y += w.Y; return *this; }
  Vector2 operator*=(float s) { X *= s; Y *= s; return *this; }
  // One division, two multiplications.
  Vector2 operator/(float s) const { const float r = 1.0f / s; return Vector2(X * r, Y * r); }
  Vector2 operator/=(float s) { const float r = 1.0f / s; X *= r; Y *= r; return *this; }
  Vector2 operator-() const { return Vector2(-X, -Y); }
  Vector2 operator+(const Vector2& w) const { return Vector2(X + w.X, Y + w.Y); }
  Vector2 operator-(const Vector2& w) const { return Vector2(X - w.X, Y - w.Y); }
  Vector2 operator*(float s) const { return Vector2(X * s, Y * s); }
  friend Vector2 operator*(float s, const Vector2& v) { return Vector2(s * v.X, s * v.Y); }
  float Dot(const Vector2& w) const { return X * w.X + Y * w.Y; }
  float Length_Squared() const { return X * X + Y * Y; }
  float Length() const { return std::sqrt(X * X + Y * Y); }
  bool operator==(const Vector2& w) const { return X == w.X && Y == w.Y; }
  bool operator!=(const Vector2& w) const { return !(*this == w); }
  // Each component within 1e-4; false when a difference is NaN.
  bool Near_Equals(const Vector2& w) const {
    return std::fabs(X - w.X) <= 1e-4f && std::fabs(Y - w.Y) <= 1e-4f;
  }
  static void Swap(Vector2& a, Vector2& b) { const Vector2 t = a; a = b; b = t; }
  // Returns the length before normalising; the zero vector stays zero and gives 0.
  float Normalize() {
    const float length = std::sqrt(X * X + Y * Y);
    if (length > 0.0f) { const float r = 1.0f / length; X *= r; Y *= r; }
    return length;
  }
  void Rotate(float sin_a, float cos_a) {
    const float x = X * cos_a - Y * sin_a;
    Y = X * sin_a + Y * cos_a;
    X = x;
  }
  void Rotate(float angle) { float s, c; Sin_Cos(angle, s, c); Rotate(s, c); }
  bool Same_Cell(const Vector2& w) const {
    return std::fabs(std::floor(X) - std::floor(w.X)) <= 1e-4f &&
           std::fabs(std::floor(Y) - std::floor(w.Y)) <= 1e-4f;
  }
  // A NaN in this vector is replaced by the other's component.
  void Min(const Vector2& w) { X = X < w.X ? X : w.X; Y = Y < w.Y ? Y : w.Y; }
  void Max(const Vector2& w) { X = X > w.X ? X : w.X; Y = Y > w.Y ? Y : w.Y; }

  float& operator[](int32_t i) { return (&X)[i]; }
  const float& operator[](int32_t i) const { return (&X)[i]; }
};

// The z of the 3-D cross product of a and b: above 0 when b lies counter-clockwise of a.
inline float Cross_2D(const Vector2& a, const Vector2& b) { return a.X * b.Y - a.Y * b.X; }

struct Vector3 {
  float X = 0.0f;
  float Y = 0.0f;
  float Z = 0.0f;

  constexpr Vector3() = default;
  constexpr Vector3(float x, float y, float z) : X(x), Y(y), Z(z) {}

  void Set(float x, float y, float z) { X = x; Y = y; Z = z; }
  void Set(float s) { X = s; Y = s; Z = s; }
  void Set(const Vector2& v) { X = v.X; Y = v.Y; Z = 0.0f; }
  void Zero() { X = 0.0f; Y = 0.0f; Z = 0.0f; }
  Vector3 operator-=(const Vector3& w) { X -= w.X; Y -= w.Y; Z -= w.Z; return *this; }
  Vector3 operator+=(const Vector3& w) { X += w.X; Y += w.Y; Z += w.Z; return *this; }
  Vector3 operator/(float s) const { const float r = 1.0f / s; return Vector3(X * r, Y * r, Z * r); }
  Vector3 operator*=(const Vector3& w) { X *= w.X; Y *= w.Y; Z *= w.Z; return *this; }
  Vector3 operator+(const Vector3& w) const { return Vector3(X + w.X, Y + w.Y, Z + w.Z); }
  Vector3 operator-(const Vector3& w) const { return Vector3(X - w.X, Y - w.Y, Z - w.Z); }
  Vector3 operator*(float s) const { return Vector3(X * s, Y * s, Z * s); }
  void Negate() { X = -X; Y = -Y; Z = -Z; }
  Vector3& Negate(Vector3& out) const { out = Vector3(-X, -Y, -Z); return out; }
  float Dot(const Vector3& w) const { return X * w.X + Y * w.Y + Z * w.Z; }
  Vector3 Cross(const Vector3& w) const {
    return Vector3(Y * w.Z - Z * w.Y, Z * w.X - X * w.Z, X * w.Y - Y * w.X);
  }
  static void Cross(const Vector3& a, const Vector3& b, Vector3& out) { out = a.Cross(b); }
  float Length() const { return std::sqrt(Dot(*this)); }
  void Rotate_X(float s, float c) { const float y = Y * c - Z * s; Z = Z * c + Y * s; Y = y; }
  void Rotate_Y(float s, float c) { const float x = X * c + Z * s; Z = Z * c - X * s; X = x; }
  void Rotate_Z(float s, float c) { const float x = X * c - Y * s; Y = X * s + Y * c; X = x; }
  void Rotate_X(float angle) { float s, c; Sin_Cos(angle, s, c); Rotate_X(s, c); }
  void Rotate_Y(float angle) { float s, c; Sin_Cos(angle, s, c); Rotate_Y(s, c); }
  void Rotate_Z(float angle) { float s, c; Sin_Cos(angle, s, c); Rotate_Z(s, c); }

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

  __m128 Load() const { return _mm_load_ps(&X); }
  static Vector3SIMD From(__m128 v) { Vector3SIMD r; _mm_store_ps(&r.X, v); return r; }

  void Set(float x, float y, float z) { X = x; Y = y; Z = z; W = 0.0f; }
  void Set(float s) { X = s; Y = s; Z = s; W = 0.0f; }
  Vector3SIMD& Zero() { _mm_store_ps(&X, _mm_setzero_ps()); return *this; }
  float Dot(const Vector3SIMD& w) const { return X * w.X + Y * w.Y + Z * w.Z; }
  float Length_Squared() const { return Dot(*this); }
  float Length() const { return std::sqrt(Dot(*this)); }
  // this x w; W is the difference of two equal products (0 for finite W).
  Vector3SIMD Cross(const Vector3SIMD& w) const {
    const __m128 a = Load(), b = w.Load();
    const __m128 a1 = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1));
    const __m128 b1 = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 1, 0, 2));
    const __m128 a2 = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 0, 2));
    const __m128 b2 = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 2, 1));
    return From(_mm_sub_ps(_mm_mul_ps(a1, b1), _mm_mul_ps(a2, b2)));
  }
  static void Cross(const Vector3SIMD& a, const Vector3SIMD& b, Vector3SIMD& out) { out = a.Cross(b); }
  // (-X, -Y, -Z, 0): sign bits flipped, W cleared by mask.
  Vector3SIMD operator-() const {
    const __m128 sign = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, INT32_MIN, INT32_MIN));
    const __m128 keep = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    return From(_mm_and_ps(_mm_xor_ps(Load(), sign), keep));
  }
  void Negate() { *this = -*this; }
  Vector3SIMD operator*(float s) const { return From(_mm_mul_ps(Load(), _mm_set_ps(0.0f, s, s, s))); }
  friend Vector3SIMD operator*(float s, const Vector3SIMD& v) { return v * s; }
  Vector3SIMD operator/(float s) const { return *this * (1.0f / s); }
  Vector3SIMD operator+(const Vector3SIMD& w) const { return From(_mm_add_ps(Load(), w.Load())); }
  Vector3SIMD operator-(const Vector3SIMD& w) const { return From(_mm_sub_ps(Load(), w.Load())); }
  Vector3SIMD operator+=(const Vector3SIMD& w) { *this = *this + w; return *this; }
  Vector3SIMD operator-=(const Vector3SIMD& w) { *this = *this - w; return *this; }
  Vector3SIMD operator*=(const Vector3SIMD& w) { *this = From(_mm_mul_ps(Load(), w.Load())); return *this; }
  Vector3SIMD operator/=(const Vector3SIMD& w) { *this = From(_mm_div_ps(Load(), w.Load())); return *this; }
  // minps / maxps: an unordered lane takes w's lane.
  void Min(const Vector3SIMD& w) { *this = From(_mm_min_ps(Load(), w.Load())); }
  void Max(const Vector3SIMD& w) { *this = From(_mm_max_ps(Load(), w.Load())); }
  float Min_Component() const { const float m = X < Y ? X : Y; return m < Z ? m : Z; }
  float Max_Component() const { const float m = X > Y ? X : Y; return m > Z ? m : Z; }
  bool Equals(const Vector3SIMD& w) const { return X == w.X && Y == w.Y && Z == w.Z; }
  bool Is_Finite() const { return std::isfinite(X) && std::isfinite(Y) && std::isfinite(Z); }
  // A unit vector at right angles to this one (see Vector.cpp); zero for zero.
  void Perpendicular(Vector3SIMD& out) const;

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

  __m128 Load() const { return _mm_load_ps(&X); }
  static Vector4 From(__m128 v) { Vector4 r; _mm_store_ps(&r.X, v); return r; }

  void Set(const Vector3SIMD& v, float w) { X = v.X; Y = v.Y; Z = v.Z; W = w; }
  Vector4& Zero() { _mm_store_ps(&X, _mm_setzero_ps()); return *this; }
  float Dot(const Vector4& w) const { return X * w.X + Y * w.Y + Z * w.Z + W * w.W; }
  // The vector read as a plane (a, b, c, d) at the point (p, 1).
  float Dot_Point(const Vector3SIMD& p) const { return X * p.X + Y * p.Y + Z * p.Z + W; }
  Vector4 operator+(const Vector4& w) const { return From(_mm_add_ps(Load(), w.Load())); }
  Vector4 operator-(const Vector4& w) const { return From(_mm_sub_ps(Load(), w.Load())); }
  Vector4 operator+=(const Vector4& w) { *this = *this + w; return *this; }
  Vector4 operator-=(const Vector4& w) { *this = *this - w; return *this; }
  Vector4 operator*=(const Vector4& w) { *this = From(_mm_mul_ps(Load(), w.Load())); return *this; }
  Vector4 operator*(float s) const { return From(_mm_mul_ps(Load(), _mm_set1_ps(s))); }
  friend Vector4 operator*(float s, const Vector4& v) { return v * s; }
  Vector4 operator*=(float s) { *this = *this * s; return *this; }

  float& operator[](int32_t i) { return (&X)[i]; }
  const float& operator[](int32_t i) const { return (&X)[i]; }
};

struct Vector2i {
  int32_t X = 0;
  int32_t Y = 0;

  constexpr Vector2i() = default;
  constexpr Vector2i(int32_t x, int32_t y) : X(x), Y(y) {}

  void Set(int32_t x, int32_t y) { X = x; Y = y; }
  bool operator==(const Vector2i& w) const { return X == w.X && Y == w.Y; }
  bool operator!=(const Vector2i& w) const { return !(*this == w); }
  static void Add(const Vector2i& a, const Vector2i& b, Vector2i& out) {
    out = Vector2i(Wrapping_Add(a.X, b.X), Wrapping_Add(a.Y, b.Y));
  }
  // float(X) a + float(Y) b.
  float Dot(float a, float b) const { return float(X) * a + float(Y) * b; }
  // Y first, then X.
  static bool Less_YX(const Vector2i& a, const Vector2i& b) { return a.Y != b.Y ? a.Y < b.Y : a.X < b.X; }
  // The second int alone.
  static bool Less_Y(const Vector2i& a, const Vector2i& b) { return a.Y < b.Y; }

  int32_t& operator[](int32_t i) { return (&X)[i]; }
  const int32_t& operator[](int32_t i) const { return (&X)[i]; }
};

struct Vector3i {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Z = 0;

  constexpr Vector3i() = default;
  constexpr Vector3i(int32_t x, int32_t y, int32_t z) : X(x), Y(y), Z(z) {}

  Vector3i& Set(int32_t x, int32_t y, int32_t z) { X = x; Y = y; Z = z; return *this; }
  static void Subtract(const Vector3i& a, const Vector3i& b, Vector3i& out) {
    out = Vector3i(Wrapping_Sub(a.X, b.X), Wrapping_Sub(a.Y, b.Y), Wrapping_Sub(a.Z, b.Z));
  }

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

// Four scalar floats, all data.
struct Vector4Legacy {
  float X = 0.0f;
  float Y = 0.0f;
  float Z = 0.0f;
  float W = 0.0f;

  constexpr Vector4Legacy() = default;
  constexpr Vector4Legacy(float x, float y, float z, float w) : X(x), Y(y), Z(z), W(w) {}

  float& operator[](int32_t i) { return (&X)[i]; }
  const float& operator[](int32_t i) const { return (&X)[i]; }

  void Set(float x, float y, float z, float w) { X = x; Y = y; Z = z; W = w; }
  void Set(float s) { X = s; Y = s; Z = s; W = s; }
  void Set3(float x, float y, float z) { X = x; Y = y; Z = z; W = 0.0f; }
  void Set3(float s) { X = s; Y = s; Z = s; W = 0.0f; }
  Vector4Legacy operator+=(const Vector4Legacy& w) { X += w.X; Y += w.Y; Z += w.Z; W += w.W; return *this; }
  Vector4Legacy operator*=(float s) { X *= s; Y *= s; Z *= s; W *= s; return *this; }
  Vector4Legacy operator*=(const Vector4Legacy& w) { X *= w.X; Y *= w.Y; Z *= w.Z; W *= w.W; return *this; }
  float Length_Squared() const { return X * X + Y * Y + Z * Z + W * W; }
  float Length() const { return std::sqrt(Length_Squared()); }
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
static_assert(sizeof(Vector4Legacy) == 16 && alignof(Vector4Legacy) == 4);
