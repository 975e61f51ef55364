// The math library's matrix value types: fields, construction, row access and copying.
// Row-major storage; a point is transformed as M p (column vectors).
//
//   Matrix22  two rows of Vector2 (m00, m01, m10, m11)                      align 4
//   Matrix33  three rows of Vector3SIMD; W of each row is not data           align 16
//   Matrix3d  three rows of four floats: row r = (m[r][0], m[r][1], m[r][2], t_r)
//             (the translation is column 3)                                  align 16
//   Matrix4   four rows of Vector4 (projections)                             align 16
//
// Default construction gives all zeros (not the identity). Row i is not range-checked.
// Products are ordinary products in storage order (A B applies B first). Inverses are
// Gauss-Jordan with partial pivoting; a singular input leaves the identity in the output
// and reports nothing. Sines and cosines of angles follow the small-angle rule.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KWMath/Vector.h"

struct Plane;

struct Matrix22 {
  Vector2 Row[2];

  constexpr Matrix22() = default;
  constexpr Matrix22(float m00, float m01, float m10, float m11)
      : Row{Vector2(m00, m01), Vector2(m10, m11)} {}

  Matrix22& Identity() { *this = Matrix22(1.0f, 0.0f, 0.0f, 1.0f); return *this; }
  void Invert(Matrix22& out) const;
  void Set(const Vector2& a, const Vector2& b) { Row[0] = a; Row[1] = b; }
  // Row 0 is a; row 1 is b over its length when that is above 0.
  void Set_Normalized(const Vector2& a, const Vector2& b) {
    Row[0] = a;
    Row[1] = b;
    const float length = b.Length();
    if (length > 0.0f) Row[1] = b / length;
  }
  // Each row (r0, r1) becomes (r0 cos + r1 sin, r1 cos - r0 sin).
  void Rotate(float sin_a, float cos_a) {
    for (Vector2& r : Row) r = Vector2(r.X * cos_a + r.Y * sin_a, r.Y * cos_a - r.X * sin_a);
  }
  void Rotate(float angle) { float s, c; Sin_Cos(angle, s, c); Rotate(s, c); }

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

  // out component r = row r . v; W = 0.
  void Rotate(const Vector3SIMD& v, Vector3SIMD& out) const {
    out = Vector3SIMD(Row[0].Dot(v), Row[1].Dot(v), Row[2].Dot(v));
  }
  bool Equals(const Matrix33& m) const {
    return Row[0].Equals(m.Row[0]) && Row[1].Equals(m.Row[1]) && Row[2].Equals(m.Row[2]);
  }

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

  Matrix3d& Identity();
  void Set(float m00, float m01, float m02, float t0, float m10, float m11, float m12, float t1,
           float m20, float m21, float m22, float t2);
  // The 3x3 part; translation 0.
  void Set(float m00, float m01, float m02, float m10, float m11, float m12, float m20,
           float m21, float m22);
  // cos I + sin [axis]x + (1 - cos) axis axis^T, translation 0; the axis is not normalised.
  void From_Axis_Angle(const Vector3SIMD& axis, float sin_a, float cos_a);
  void From_Axis_Angle(const Vector3SIMD& axis, float angle);
  void Get_Translation(Vector3SIMD& out) const { out = Vector3SIMD(Row[0].W, Row[1].W, Row[2].W); }
  void Set_Translation(const Vector3SIMD& v) { Row[0].W = v.X; Row[1].W = v.Y; Row[2].W = v.Z; }
  // Columns 0, 1, 2 of the 3x3 part (W 0) into the non-null outputs.
  void Get_Axes(Vector3SIMD* x, Vector3SIMD* y, Vector3SIMD* z) const;
  void Set_Axes(const Vector3SIMD& x, const Vector3SIMD& y, const Vector3SIMD& z);
  float Determinant() const;
  // The 3x3 part of m, translation 0.
  void Copy_Rotation(const Matrix3d& m);
  // This matrix's rotation into out; returns out (null for null).
  Matrix3d* Copy_Rotation(Matrix3d* out) const;
  // The 3x3 part of m; the own translation stays.
  void Assign_Rotation(const Matrix3d& m);
  bool Is_Mirrored() const { return Determinant() < 0.0f; }
  // M = M R about the local axis; translation unchanged.
  void Rotate_Local_X(float sin_a, float cos_a);
  void Rotate_Local_Y(float sin_a, float cos_a);
  void Rotate_Local_Z(float sin_a, float cos_a);
  void Rotate_Local_X(float angle);
  void Rotate_Local_Y(float angle);
  void Rotate_Local_Z(float angle);
  void Scale_Local(float sx, float sy, float sz);
  void Scale_Local(float s) { Scale_Local(s, s, s); }
  // M = M T.
  void Translate_Local(float x, float y, float z);
  void Translate_Local(const Vector3SIMD& v) { Translate_Local(v.X, v.Y, v.Z); }
  // out = A B, both read as 4x4 with last row (0, 0, 0, 1); out may alias A or B.
  static void Product(const Matrix3d& a, const Matrix3d& b, Matrix3d& out);
  // out_r = row r . (p, 1); W of out is 0.
  void Transform_Point(const Vector3SIMD& p, Vector3SIMD& out) const {
    const __m128 v = _mm_set_ps(1.0f, p.Z, p.Y, p.X);
    out = Vector3SIMD(Row_Dot(0, v), Row_Dot(1, v), Row_Dot(2, v));
  }
  // The rotation turning unit vector from onto unit vector to; translation 0. Only
  // exactly parallel directions give the identity, however close two others are; exactly
  // opposite ones give a half turn about an axis across from. A to whose squared length is
  // below 1e-4 (shorter than 0.01) gives the identity.
  void From_To_Rotation(const Vector3SIMD& from, const Vector3SIMD& to);
  // Re-orients the axes (column 1 away from dir, column 2 toward up); translation and
  // the scale of column 2 stay.
  void Look_Along(const Vector3SIMD& dir, const Vector3SIMD& up);
  // The inverse of a rotation with uniform scale, in place.
  void Invert_Uniform();
  // General affine inverse through Matrix4::Invert.
  void Invert(Matrix3d& out) const;
  // Inverse of the 3x3 part; out's translation is 0.
  void Invert_Rotation(Matrix3d& out) const;
  void Get_Scale(float* x, float* y, float* z) const;
  // Sits at eye, looks at target, rolled about its local Z by -roll. The distances are
  // taken in double, so every float distance between eye and target gives its axes.
  void Look_At(const Vector3SIMD& eye, const Vector3SIMD& target, float roll);
  // Radians, order X, Y, Z; any output may be null.
  void To_Euler_Angles(float* x, float* y, float* z) const;
  // Mirror image of this transform in the plane into out (nothing for null).
  void Mirror(const Plane& plane, Matrix3d* out) const;
  // Pre-multiplies this transform by the reflection in the plane.
  void Reflect_In_Plane(const Plane& plane);

 private:
  float Row_Dot(int32_t r, __m128 v) const {
    const __m128 p = _mm_mul_ps(Row[r].Load(), v);
    const __m128 s = _mm_add_ps(p, _mm_movehl_ps(p, p));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
  }
};

struct alignas(16) Matrix4 {
  Vector4 Row[4];

  constexpr Matrix4() = default;

  Vector4& operator[](int32_t i) { return Row[i]; }
  const Vector4& operator[](int32_t i) const { return Row[i]; }

  Matrix4& Identity();
  void Set(const float values[16]);
  // Each row four floats, set as plain words.
  Matrix4& From_Rows(const float* r0, const float* r1, const float* r2, const float* r3);
  // The twelve floats of m, last row (0, 0, 0, 1).
  Matrix4& From_Matrix3d(const Matrix3d& m);
  void Transpose(Matrix4& out) const;
  void Transpose();
  // out = A B; out may alias A or B.
  static void Product(const Matrix4& a, const Matrix4& b, Matrix4& out);
  void Transform(const Vector4& v, Vector4& out) const;
  // (x, y, z, w) = M (p, 1); out = (x, y, z, w) times 1 / w. A w of 0 (+0 or -0) is taken
  // as 1e-4, and a w so small that 1 / w overflows as 1e-4 with its sign; any other w,
  // however small, is divided by as it is. A quotient past the float range comes out as
  // an infinity of its sign.
  void Project_Point(const Vector3SIMD& p, Vector4& out) const;
  void Invert(Matrix4& out) const;
  void Invert();
  float Determinant() const;
  void Ortho_Box(const Vector3SIMD& min, const Vector3SIMD& max);
  void Ortho(float l, float r, float b, float t, float n, float f);
  // fov horizontal in radians, aspect width over height.
  void Perspective(float fov, float aspect, float n, float f);
  void Frustum(float l, float r, float b, float t, float n, float f);
  // A perspective warp whose depth axis is Y.
  void Perspective_Along_Y(float n, float f);
};

// Maps v to X v.X + Y v.Y + Z v.Z over three Vector3 axes.
struct BasisTransform {
  const Vector3* X_Axis = nullptr;
  const Vector3* Y_Axis = nullptr;
  const Vector3* Z_Axis = nullptr;

  void Transform(const Vector3SIMD& v, Vector3& out) const {
    out = Vector3(X_Axis->X * v.X + Y_Axis->X * v.Y + Z_Axis->X * v.Z,
                  X_Axis->Y * v.X + Y_Axis->Y * v.Y + Z_Axis->Y * v.Z,
                  X_Axis->Z * v.X + Y_Axis->Z * v.Y + Z_Axis->Z * v.Z);
  }
};

static_assert(sizeof(Matrix4) == 64 && alignof(Matrix4) == 16);
static_assert(sizeof(Matrix22) == 16 && alignof(Matrix22) == 4);
static_assert(sizeof(Matrix33) == 48 && alignof(Matrix33) == 16);
static_assert(sizeof(Matrix3d) == 48 && alignof(Matrix3d) == 16);
static_assert(offsetof(Matrix22, Row) == 0 && offsetof(Matrix33, Row) == 0 &&
              offsetof(Matrix3d, Row) == 0);
