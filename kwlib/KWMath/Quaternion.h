// The math library's rotation value types other than matrices: fields, construction,
// element access and copying.
//
//   Quaternion  float X, Y, Z, W (W the scalar part)           align 4
//   Facing      float X, Y, Z: angles in degrees about X, Y, Z  align 4
//
// Default construction gives all zeros (not the identity rotation). Nothing is
// normalised implicitly. The rotation of v is q v q*. Facing angles are degrees; its
// Rotate applies Z first, To_Quaternion and To_Matrix3d apply X first.
//
// The operations are in the math library (Quaternion.cpp).
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>

struct Vector3SIMD;
struct Matrix33;
struct Matrix3d;
struct Matrix4;

struct Quaternion {
  float X = 0.0f;
  float Y = 0.0f;
  float Z = 0.0f;
  float W = 0.0f;

  constexpr Quaternion() = default;
  constexpr Quaternion(float x, float y, float z, float w) : X(x), Y(y), Z(z), W(w) {}

  static Quaternion Identity() { return Quaternion(0.0f, 0.0f, 0.0f, 1.0f); }
  float Length_Squared() const { return X * X + Y * Y + Z * Z + W * W; }
  float Length() const;
  float Dot(const Quaternion& q) const { return X * q.X + Y * q.Y + Z * q.Z + W * q.W; }
  // out = a b.
  static void Product(const Quaternion& a, const Quaternion& b, Quaternion& out);
  static void Add(const Quaternion& a, const Quaternion& b, Quaternion& out);
  // out = b - a.
  static void Subtract(const Quaternion& a, const Quaternion& b, Quaternion& out);
  void Rotate(const Vector3SIMD& v, Vector3SIMD& out) const;
  void Align_Hemisphere(const Quaternion& q);
  void Normalize();
  // Divides by the length (no zero test), then conjugates.
  void Normalized_Conjugate();
  // Four draws of rand() & 0xFFFF scaled by 1/65536, then normalised.
  void Randomize();
  void From_Axis_Angle(const Vector3SIMD& axis, float angle);
  // The rotation turning the direction of b onto that of a, at every angle between them;
  // exactly parallel or exactly opposite directions (and a zero a or b) give the identity.
  void From_Arc(const Vector3SIMD& a, const Vector3SIMD& b);
  // angle = 2 atan2(|(X, Y, Z)|, W) and the axis (X, Y, Z) made unit, at every angle; the
  // identity gives the angle 0 and its (X, Y, Z) unchanged. Either output may be null.
  void To_Axis_Angle(Vector3SIMD* axis, float* angle) const;
  // this = this r, r about the local axis.
  void Rotate_Local_X(float angle);
  void Rotate_Local_Y(float angle);
  void Rotate_Local_Z(float angle);
  void To_Matrix(Matrix33& out) const;
  void To_Matrix(Matrix3d& out) const;
  void To_Matrix(Matrix4& out) const;
  // From three rotation rows, read from 16-byte rows.
  void From_Matrix(const float (*rows)[4]);
  void From_Matrix(const Matrix33& m);
  void From_Matrix(const Matrix3d& m);
  // Rows normalised first (those of length above 0).
  void From_Scaled_Rows(const Matrix33& m);
  void From_Scaled_Rows(const Matrix3d& m);
  // Euler angles named by the order applied; outputs in that order, any may be null.
  void To_Euler_XYZ(float* x, float* y, float* z) const;
  void To_Euler_YXZ(float* y, float* x, float* z) const;
  void To_Euler_ZXY(float* z, float* x, float* y) const;
  void To_Euler_XZY(float* x, float* z, float* y) const;
  void To_Euler_ZYX(float* z, float* y, float* x) const;
  void To_Euler_YZX(float* y, float* z, float* x) const;

  struct SlerpSetup {
    float Sin_Theta = 0.0f;
    float Theta = 0.0f;
    bool Flip = false;
    bool Linear = false;
  };
  static void Slerp(const Quaternion& a, const Quaternion& b, float t, Quaternion& out);
  static void Slerp_Setup(const Quaternion& a, const Quaternion& b, SlerpSetup& setup);
  static void Slerp_Evaluate(const Quaternion& a, const Quaternion& b, float t, Quaternion& out,
                             const SlerpSetup& setup);
  // Shorter arc, linear blend, renormalised with Fast_Inv_Sqrt.
  static void Nlerp(const Quaternion& a, const Quaternion& b, float t, Quaternion& out);

  float& operator[](int32_t i) { return (&X)[i]; }
  const float& operator[](int32_t i) const { return (&X)[i]; }
};

struct Facing {
  float X = 0.0f;
  float Y = 0.0f;
  float Z = 0.0f;

  constexpr Facing() = default;
  constexpr Facing(float x, float y, float z) : X(x), Y(y), Z(z) {}

  static Facing From_Points(const Vector3SIMD& from, const Vector3SIMD& to);
  // Heading of v; 0 when v.X and v.Y are both within 1e-4 x |v| of 0 (nearly vertical,
  // judged relative to v's own length, so a short v keeps its heading).
  static Facing From_Direction(const Vector3SIMD& v);
  // Per component; Z wrapped to [0, 360], Y and X to [-180, 180].
  Facing Sum(const Facing& other) const;
  Facing Difference(const Facing& other) const;
  Facing Product(const Facing& other) const;
  Facing Scale(float s) const;
  // v' = Rx Ry Rz v.
  void Rotate(const Vector3SIMD& v, Vector3SIMD& out) const;
  void To_Quaternion(Quaternion& out) const;
  void To_Matrix3d(Matrix3d& out) const;
  // Whether (1, 0, 0) turned by this facing and by the other (Rotate) lie less than the
  // tolerance in degrees apart, the angle between them taken in double from the turned
  // vectors.
  bool Same_Direction(const Facing& other, float tolerance) const;
  // Whether the headings (Z) lie less than tolerance + 0.05 degrees apart, the angle
  // between them (0 to 180) taken exactly; false for a NaN or infinite heading.
  bool Headings_Within(const Facing& other, float tolerance) const;
  void Snap_Heading_45();

  float& operator[](int32_t i) { return (&X)[i]; }
  const float& operator[](int32_t i) const { return (&X)[i]; }
};

// Heading blend in degrees: the shorter way round, wrapped to [0, 360] when it crosses.
float Lerp_Heading(float a, float b, float t);

static_assert(sizeof(Quaternion) == 16 && alignof(Quaternion) == 4 && offsetof(Quaternion, W) == 12);
static_assert(sizeof(Facing) == 12 && alignof(Facing) == 4 && offsetof(Facing, Z) == 8);
