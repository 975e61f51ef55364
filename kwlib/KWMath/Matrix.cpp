/*
 * Implements the 2x2, 3x4 and 4x4 matrices: products, inverses, rotations, camera placement and
 * projections. Vectors are columns, so a Matrix3d keeps its axes in the first three columns and
 * its translation in the W of each row, with (0, 0, 0, 1) as an implied fourth row. The Local
 * methods multiply on the right and so work in the matrix's own axes. The general inverses share
 * Gauss_Jordan, which yields the identity for a singular matrix, and the products share
 * Combine_Rows. Results are built in temporaries where the output may be one of the inputs.
 */
#include "KWMath/Matrix.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace {

// Gauss-Jordan elimination with partial pivoting on an N x N copy: out starts as the
// identity; a zero pivot stops with out the identity. Row stride in floats.
template <int N>
void Gauss_Jordan(float (&a)[N][N], float (&out)[N][N]) {
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) out[r][c] = r == c ? 1.0f : 0.0f;
  for (int c = 0; c < N; ++c) {
    // The largest remaining entry of the column becomes the pivot, which limits rounding error and
    // avoids a zero as long as the column has another choice. For {{0, 2}, {4, 0}} the rows are
    // swapped first, and the result is {{0, 0.25}, {0.5, 0}}.
    int pivot = c;
    for (int r = c + 1; r < N; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    if (pivot != c) {
      std::swap(a[pivot], a[c]);
      std::swap(out[pivot], out[c]);
    }
    // The largest candidate is 0, so the matrix is singular. out already holds half-finished rows
    // and has to be set back to the identity.
    if (a[c][c] == 0.0f) {
      for (int r = 0; r < N; ++r)
        for (int k = 0; k < N; ++k) out[r][k] = r == k ? 1.0f : 0.0f;
      return;
    }
    const float inv = 1.0f / a[c][c];
    for (int k = 0; k < N; ++k) {
      a[c][k] *= inv;
      out[c][k] *= inv;
    }
    // Rows above the pivot are cleared as well as those below, so no back substitution is needed.
    for (int r = 0; r < N; ++r) {
      if (r == c) continue;
      // Kept in a local because the inner loop overwrites a[r][c] when k reaches c.
      const float f = a[r][c];
      for (int k = 0; k < N; ++k) {
        a[r][k] -= a[c][k] * f;
        out[r][k] -= out[c][k] * f;
      }
    }
  }
}

// a.X b0 + a.Y b1 + a.Z b2.
__m128 Combine_Rows(__m128 a, __m128 b0, __m128 b1, __m128 b2) {
  // The shuffles copy X, Y and Z of a into whole registers. The W of a is ignored here, and
  // callers add its share themselves.
  __m128 sum = _mm_mul_ps(_mm_shuffle_ps(a, a, 0x00), b0);
  sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(a, a, 0x55), b1));
  return _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(a, a, 0xAA), b2));
}

float Det3(float a, float b, float c, float d, float e, float f, float g, float h, float i) {
  return a * e * i + b * f * g + c * d * h - c * e * g - b * d * i - a * f * h;
}

}  // namespace

// Matrix22 ---------------------------------------------------------------------------------

void Matrix22::Invert(Matrix22& out) const {
  // Works on local copies, so out may be this matrix.
  float a[2][2] = {{Row[0].X, Row[0].Y}, {Row[1].X, Row[1].Y}};
  float o[2][2];
  Gauss_Jordan<2>(a, o);
  out = Matrix22(o[0][0], o[0][1], o[1][0], o[1][1]);
}

// Matrix3d ---------------------------------------------------------------------------------

Matrix3d& Matrix3d::Identity() {
  Row[0] = Vector4(1, 0, 0, 0);
  Row[1] = Vector4(0, 1, 0, 0);
  Row[2] = Vector4(0, 0, 1, 0);
  return *this;
}

void Matrix3d::Set(float m00, float m01, float m02, float t0, float m10, float m11, float m12,
                   float t1, float m20, float m21, float m22, float t2) {
  Row[0] = Vector4(m00, m01, m02, t0);
  Row[1] = Vector4(m10, m11, m12, t1);
  Row[2] = Vector4(m20, m21, m22, t2);
}

void Matrix3d::Set(float m00, float m01, float m02, float m10, float m11, float m12, float m20,
                   float m21, float m22) {
  Set(m00, m01, m02, 0.0f, m10, m11, m12, 0.0f, m20, m21, m22, 0.0f);
}

void Matrix3d::From_Axis_Angle(const Vector3SIMD& axis, float s, float c) {
  // The axis must have unit length. The products with k and s form the usual axis-angle matrix:
  // for axis (0, 0, 1), s = 1 and c = 0 the rows become (0, -1, 0), (1, 0, 0), (0, 0, 1), which
  // turns X into Y. Set also clears the translation.
  const float x = axis.X, y = axis.Y, z = axis.Z, k = 1.0f - c;
  Set(x * x + (1.0f - x * x) * c, x * y * k - z * s, x * z * k + y * s,
      x * y * k + z * s, y * y + (1.0f - y * y) * c, y * z * k - x * s,
      x * z * k - y * s, y * z * k + x * s, z * z + (1.0f - z * z) * c);
}

void Matrix3d::From_Axis_Angle(const Vector3SIMD& axis, float angle) {
  float s, c;
  Sin_Cos(angle, s, c);
  From_Axis_Angle(axis, s, c);
}

void Matrix3d::Get_Axes(Vector3SIMD* x, Vector3SIMD* y, Vector3SIMD* z) const {
  // The axes are columns, so each is gathered across the three rows. A null pointer skips that
  // axis.
  Vector3SIMD* out[3] = {x, y, z};
  for (int c = 0; c < 3; ++c)
    if (out[c]) *out[c] = Vector3SIMD(Row[0][c], Row[1][c], Row[2][c]);
}

void Matrix3d::Set_Axes(const Vector3SIMD& x, const Vector3SIMD& y, const Vector3SIMD& z) {
  // Writes the three axis columns and leaves the translation in W alone, which Look_Along relies
  // on.
  for (int r = 0; r < 3; ++r) {
    Row[r][0] = x[r];
    Row[r][1] = y[r];
    Row[r][2] = z[r];
  }
}

float Matrix3d::Determinant() const {
  return Det3(Row[0].X, Row[0].Y, Row[0].Z, Row[1].X, Row[1].Y, Row[1].Z, Row[2].X, Row[2].Y,
              Row[2].Z);
}

void Matrix3d::Copy_Rotation(const Matrix3d& m) {
  // Clears the translation, unlike Assign_Rotation, which keeps the one already here.
  for (int r = 0; r < 3; ++r) Row[r] = Vector4(m.Row[r].X, m.Row[r].Y, m.Row[r].Z, 0.0f);
}

Matrix3d* Matrix3d::Copy_Rotation(Matrix3d* out) const {
  if (out) out->Copy_Rotation(*this);
  return out;
}

void Matrix3d::Assign_Rotation(const Matrix3d& m) {
  for (int r = 0; r < 3; ++r) Row[r] = Vector4(m.Row[r].X, m.Row[r].Y, m.Row[r].Z, Row[r].W);
}

// Multiplies on the right by a rotation about X, which mixes the Y and Z columns and leaves the X
// column and the translation alone. The old values are saved first because both results need both
// of them.
void Matrix3d::Rotate_Local_X(float s, float c) {
  for (Vector4& r : Row) {
    const float c1 = r.Y, c2 = r.Z;
    r.Y = c1 * c + c2 * s;
    r.Z = c2 * c - c1 * s;
  }
}

void Matrix3d::Rotate_Local_Y(float s, float c) {
  for (Vector4& r : Row) {
    const float c0 = r.X, c2 = r.Z;
    r.X = c0 * c - c2 * s;
    r.Z = c0 * s + c2 * c;
  }
}

void Matrix3d::Rotate_Local_Z(float s, float c) {
  for (Vector4& r : Row) {
    const float c0 = r.X, c1 = r.Y;
    r.X = c0 * c + c1 * s;
    r.Y = c1 * c - c0 * s;
  }
}

void Matrix3d::Rotate_Local_X(float angle) { float s, c; Sin_Cos(angle, s, c); Rotate_Local_X(s, c); }
void Matrix3d::Rotate_Local_Y(float angle) { float s, c; Sin_Cos(angle, s, c); Rotate_Local_Y(s, c); }
void Matrix3d::Rotate_Local_Z(float angle) { float s, c; Sin_Cos(angle, s, c); Rotate_Local_Z(s, c); }

void Matrix3d::Scale_Local(float sx, float sy, float sz) {
  // The 1 in W keeps the translation unscaled.
  const Vector4 k(sx, sy, sz, 1.0f);
  for (Vector4& r : Row) r *= k;
}

void Matrix3d::Translate_Local(float x, float y, float z) {
  // The offset is measured along the matrix's own axes, so any scale in them applies to it too.
  for (Vector4& r : Row) r.W = r.X * x + r.Y * y + r.Z * z + r.W;
}

void Matrix3d::Product(const Matrix3d& a, const Matrix3d& b, Matrix3d& out) {
  const __m128 b0 = b.Row[0].Load(), b1 = b.Row[1].Load(), b2 = b.Row[2].Load();
  // Selects the W lane, the highest one. The implied last row of b is (0, 0, 0, 1), so the
  // translation of a is added to W and to no other lane.
  const __m128 w_only = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  __m128 rows[3];
  for (int r = 0; r < 3; ++r) {
    const __m128 ar = a.Row[r].Load();
    rows[r] = _mm_add_ps(Combine_Rows(ar, b0, b1, b2), _mm_and_ps(ar, w_only));
  }
  // Written after all rows are computed, because out may be a or b.
  for (int r = 0; r < 3; ++r) out.Row[r] = Vector4::From(rows[r]);
}

void Matrix3d::From_To_Rotation(const Vector3SIMD& from, const Vector3SIMD& to) {
  // Taken in double from the float inputs: the products are exact, so the cross product
  // of two directions a hair apart keeps its size and direction. Only directions that
  // are exactly parallel or exactly opposite have no axis of their own.
  const double fx = from.X, fy = from.Y, fz = from.Z, tx = to.X, ty = to.Y, tz = to.Z;
  const double vx = fy * tz - fz * ty, vy = fz * tx - fx * tz, vz = fx * ty - fy * tx;
  const double m = fx * tx + fy * ty + fz * tz;
  const bool parallel_or_opposite = vx == 0.0 && vy == 0.0 && vz == 0.0;
  // No turn is needed for parallel directions, and a target vector shorter than 0.01 gives no
  // usable direction.
  if ((parallel_or_opposite && m >= 0.0) || to.Length_Squared() < 1e-4f) {
    Identity();
    return;
  }
  // Opposite directions need a half turn about some axis perpendicular to from. The candidates
  // reorder the components of from until one is not parallel to it, and the cross product then
  // gives the axis. For from = (0, 0, 1) the first candidate is parallel, the second is (-1, 0,
  // 0), and the axis becomes (0, -1, 0).
  if (parallel_or_opposite) {
    auto parallel = [&](const Vector3SIMD& v) {
      const float d = v.Dot(from);
      return std::fabs(d - 1.0f) < 1e-4f || std::fabs(d + 1.0f) < 1e-4f;
    };
    Vector3SIMD candidate(-from.Y, from.X, from.Z);
    if (parallel(candidate)) {
      candidate = Vector3SIMD(-from.Z, from.Y, from.X);
      if (parallel(candidate)) candidate = Vector3SIMD(from.X, -from.Z, from.Y);
    }
    Vector3SIMD axis = from.Cross(candidate);
    const float length = axis.Length();
    if (length > 0.0f) axis = axis / length;
    From_Axis_Angle(axis, 3.14159265f);
    return;
  }
  // h = (1 - m) / |v|^2, which is 1 / (1 + m) for unit vectors; each form is taken where
  // it does not cancel.
  const double h = m >= 0.0 ? 1.0 / (1.0 + m) : (1.0 - m) / (vx * vx + vy * vy + vz * vz);
  auto f = [](double x) { return static_cast<float>(x); };
  // This is m times the identity, plus the cross-product matrix of v, plus h times v v^T, and it
  // holds for unit vectors. From X to Y, v = (0, 0, 1), m = 0 and h = 1 give the rows (0, -1, 0),
  // (1, 0, 0), (0, 0, 1).
  Set(f(h * vx * vx + m), f(h * vx * vy - vz), f(h * vx * vz + vy),
      f(h * vx * vy + vz), f(h * vy * vy + m), f(h * vy * vz - vx),
      f(h * vx * vz - vy), f(h * vy * vz + vx), f(h * vz * vz + m));
}

// The Y column becomes -dir and the Z column the part of up perpendicular to it. For dir = (0, -1,
// 0) and up = (0, 0, 1) at scale 1 the axes come out as the identity. The length of the old Z
// column is read before the axes are overwritten and becomes the scale of all three, while the
// translation stays.
void Matrix3d::Look_Along(const Vector3SIMD& dir, const Vector3SIMD& up) {
  Vector3SIMD column2;
  Get_Axes(nullptr, nullptr, &column2);
  const float s = column2.Length();
  // The products are taken in double: f x up scales as |dir| |up| and (f x up) x f as
  // |dir|^2 |up|, so their squared lengths left float's range for directions shorter
  // than about 1e-11 or longer than about 1e9 (a column of length 0 or infinity).
  struct D3 {
    double X, Y, Z;
    D3 Cross(const D3& w) const { return {Y * w.Z - Z * w.Y, Z * w.X - X * w.Z, X * w.Y - Y * w.X}; }
  };
  auto to_float = [s](const D3& v) {
    const double length = std::sqrt(v.X * v.X + v.Y * v.Y + v.Z * v.Z);
    // A zero vector stays zero instead of turning into NaN. With up exactly parallel to dir this
    // leaves the X and Z columns at zero.
    const double k = length == 0.0 ? 1.0 : 1.0 / length;
    return Vector3SIMD(static_cast<float>(v.X * k), static_cast<float>(v.Y * k),
                       static_cast<float>(v.Z * k)) * s;
  };
  const D3 f{-static_cast<double>(dir.X), -static_cast<double>(dir.Y), -static_cast<double>(dir.Z)};
  const D3 c0 = f.Cross(D3{up.X, up.Y, up.Z});
  Set_Axes(to_float(c0), to_float(f), to_float(c0.Cross(f)));
}

void Matrix3d::Invert_Uniform() {
  // Valid for a rotation with one uniform scale, where the inverse is the transpose divided by the
  // scale squared. The scale is read from the X column alone: at scale 2, k is 1/4 and an entry of
  // 2 becomes 1/2. A zero column is not caught.
  const float k = 1.0f / (Row[0].X * Row[0].X + Row[1].X * Row[1].X + Row[2].X * Row[2].X);
  Matrix3d t;
  for (int r = 0; r < 3; ++r)
    t.Row[r] = Vector4(Row[0][r] * k, Row[1][r] * k, Row[2][r] * k, 0.0f);
  // The inverse translation is minus the new rotation applied to the old translation, so it needs
  // the finished rows of t and the still unchanged W values of this matrix.
  for (int r = 0; r < 3; ++r)
    t.Row[r].W = -(t.Row[r].X * Row[0].W + t.Row[r].Y * Row[1].W + t.Row[r].Z * Row[2].W);
  *this = t;
}

// Takes the general route through a 4x4 matrix, so shear and unequal scales are handled. A
// singular matrix gives the identity with no translation.
void Matrix3d::Invert(Matrix3d& out) const {
  Matrix4 m;
  m.From_Matrix3d(*this);
  m.Invert();
  for (int r = 0; r < 3; ++r) out.Row[r] = m.Row[r];
}

// Inverts the 3x3 part alone and sets the translation of out to zero. Scale is inverted along with
// the rotation.
void Matrix3d::Invert_Rotation(Matrix3d& out) const {
  float a[3][3], o[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a[r][c] = Row[r][c];
  Gauss_Jordan<3>(a, o);
  out.Set(o[0][0], o[0][1], o[0][2], o[1][0], o[1][1], o[1][2], o[2][0], o[2][1], o[2][2]);
}

// The scale of an axis is the length of its column, so a mirrored axis still reports a positive
// number.
void Matrix3d::Get_Scale(float* x, float* y, float* z) const {
  float* out[3] = {x, y, z};
  for (int c = 0; c < 3; ++c)
    if (out[c])
      *out[c] = std::sqrt(Row[0][c] * Row[0][c] + Row[1][c] * Row[1][c] + Row[2][c] * Row[2][c]);
}

// Places a camera that looks along its own -Z, with Y upwards. (r, o) is the horizontal direction,
// t and u are the cosine and sine of the pitch. From the origin to (10, 0, 0), r = 1, o = 0, t = 1
// and u = 0 give X = (0, -1, 0), Y = (0, 0, 1) and Z = (-1, 0, 0).
void Matrix3d::Look_At(const Vector3SIMD& eye, const Vector3SIMD& target, float roll) {
  // The distances in double: in float their squares left the range past 1.8e19 (zero
  // axes) and vanished below 1e-19 (the looking-along-X fallback for a target that is
  // not above the eye).
  const double hx = double(target.X) - eye.X, hy = double(target.Y) - eye.Y, dz = double(target.Z) - eye.Z;
  const double h2 = hx * hx + hy * hy;
  float r = 1.0f, o = 0.0f;
  // For a target straight above or below, the heading stays at +X, which keeps the axes defined.
  if (h2 != 0.0) {
    const double h = std::sqrt(h2);
    r = float(hx / h);
    o = float(hy / h);
  }
  const double d2 = h2 + dz * dz;
  float t = 1.0f, u = 0.0f;
  if (d2 != 0.0) {
    const double length = std::sqrt(d2);
    t = float(std::sqrt(h2) / length);
    u = float(dz / length);
  }
  Set_Axes(Vector3SIMD(o, -r, 0.0f), Vector3SIMD(-r * u, -o * u, t), Vector3SIMD(-r * t, -o * t, -u));
  Set_Translation(eye);
  // Applied after the axes are set, so the roll turns about the line of sight.
  Rotate_Local_Z(-roll);
}

void Matrix3d::To_Euler_Angles(float* x, float* y, float* z) const {
  float k;
  // The length of the X column serves as the scale for every entry, so the matrix must be scaled
  // uniformly.
  Get_Scale(&k, nullptr, nullptr);
  auto a = [&](int r, int c) { return Row[r][c] / k; };
  const float s = a(1, 0);
  float ex, ey, ez;
  // Near a quarter turn about Z the X and Y angles act about nearly the same axis and cannot be
  // told apart, so X is set to 0 and Y takes the whole turn.
  if (s > 0.998f || s < -0.998f) {
    ex = 0.0f;
    ey = std::atan2(a(0, 2), a(2, 2));
    ez = s > 0.0f ? 1.5707964f : -1.5707964f;
  } else {
    ex = std::atan2(-a(1, 2), a(1, 1));
    ey = std::atan2(-a(2, 0), a(0, 0));
    const float a00 = a(0, 0);
    ez = std::atan2(std::sqrt(1.0f - a00 * a00), a00);
    if (s <= 0.0f) ez = -ez;
  }
  if (x) *x = ex;
  if (y) *y = ey;
  if (z) *z = ez;
}

// Matrix4 ----------------------------------------------------------------------------------

Matrix4& Matrix4::Identity() {
  Row[0] = Vector4(1, 0, 0, 0);
  Row[1] = Vector4(0, 1, 0, 0);
  Row[2] = Vector4(0, 0, 1, 0);
  Row[3] = Vector4(0, 0, 0, 1);
  return *this;
}

// Copies 16 floats row by row, which relies on the four rows lying next to each other without
// gaps.
void Matrix4::Set(const float values[16]) { std::memcpy(&Row[0].X, values, 64); }

Matrix4& Matrix4::From_Rows(const float* r0, const float* r1, const float* r2, const float* r3) {
  const float* rows[4] = {r0, r1, r2, r3};
  for (int r = 0; r < 4; ++r) std::memcpy(&Row[r].X, rows[r], 16);
  return *this;
}

Matrix4& Matrix4::From_Matrix3d(const Matrix3d& m) {
  for (int r = 0; r < 3; ++r) Row[r] = m.Row[r];
  Row[3] = Vector4(0, 0, 0, 1);
  return *this;
}

// Filled through a temporary, because the in-place form passes this matrix as out.
void Matrix4::Transpose(Matrix4& out) const {
  Matrix4 t;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) t.Row[r][c] = Row[c][r];
  out = t;
}

void Matrix4::Transpose() { Transpose(*this); }

void Matrix4::Product(const Matrix4& a, const Matrix4& b, Matrix4& out) {
  const __m128 b0 = b.Row[0].Load(), b1 = b.Row[1].Load(), b2 = b.Row[2].Load(),
               b3 = b.Row[3].Load();
  __m128 rows[4];
  for (int r = 0; r < 4; ++r) {
    const __m128 ar = a.Row[r].Load();
    // Unlike in Matrix3d, the fourth row of b is real data, so the W of a multiplies it.
    rows[r] = _mm_add_ps(Combine_Rows(ar, b0, b1, b2), _mm_mul_ps(_mm_shuffle_ps(ar, ar, 0xFF), b3));
  }
  for (int r = 0; r < 4; ++r) out.Row[r] = Vector4::From(rows[r]);
}

// The new vector is complete before it is assigned, so out may be v.
void Matrix4::Transform(const Vector4& v, Vector4& out) const {
  out = Vector4(Row[0].Dot(v), Row[1].Dot(v), Row[2].Dot(v), Row[3].Dot(v));
}

void Matrix4::Project_Point(const Vector3SIMD& p, Vector4& out) const {
  Vector4 h;
  Transform(Vector4(p.X, p.Y, p.Z, 1.0f), h);
  // 1e-4 (with w's sign) stands in only for a w that cannot be divided by: 0, or so small
  // that 1 / w overflows. Any other w is divided by as it is, however small: the far
  // corners of a projection unproject with w = 1 / far, below 1e-4 for a far plane past
  // 1e4 units.
  float w = h.W;
  float r = w != 0.0f ? 1.0f / w : 0.0f;
  if (w == 0.0f || std::isinf(r)) {
    w = w < 0.0f ? -1e-4f : 1e-4f;
    r = 1.0f / w;
  }
  out = Vector4(h.X * r, h.Y * r, h.Z * r, w * r);
}

void Matrix4::Invert(Matrix4& out) const {
  float a[4][4], o[4][4];
  std::memcpy(a, &Row[0].X, 64);
  Gauss_Jordan<4>(a, o);
  std::memcpy(&out.Row[0].X, o, 64);
}

void Matrix4::Invert() {
  Matrix4 t;
  Invert(t);
  *this = t;
}

float Matrix4::Determinant() const {
  const Vector4 *r0 = &Row[0], *r1 = &Row[1], *r2 = &Row[2], *r3 = &Row[3];
  // Determinant of rows 1 to 3 without column skip. c lists the three remaining columns in rising
  // order, which the alternating signs of the expansion depend on.
  auto minor = [&](int skip) {
    int c[3], n = 0;
    for (int k = 0; k < 4; ++k)
      if (k != skip) c[n++] = k;
    return Det3((*r1)[c[0]], (*r1)[c[1]], (*r1)[c[2]], (*r2)[c[0]], (*r2)[c[1]], (*r2)[c[2]],
                (*r3)[c[0]], (*r3)[c[1]], (*r3)[c[2]]);
  };
  return r0->X * minor(0) - r0->Y * minor(1) + r0->Z * minor(2) - r0->W * minor(3);
}

// Maps min to -1 and max to 1 on each axis, without the Z flip of Ortho. From 0 to 10 the scale is
// 0.2 and the offset -1. min and max must differ on every axis.
void Matrix4::Ortho_Box(const Vector3SIMD& min, const Vector3SIMD& max) {
  Identity();
  for (int i = 0; i < 3; ++i) {
    Row[i][i] = 2.0f / (max[i] - min[i]);
    Row[i][3] = -(min[i] + max[i]) / (max[i] - min[i]);
  }
}

// n and f are distances along -Z: z = -n maps to -1 and z = -f to 1. Entries not set here must be
// 0 in a default Matrix4.
void Matrix4::Ortho(float l, float r, float b, float t, float n, float f) {
  *this = Matrix4();
  Row[0].X = 2.0f / (r - l);
  Row[0].W = -(l + r) / (r - l);
  Row[1].Y = 2.0f / (t - b);
  Row[1].W = -(b + t) / (t - b);
  Row[2].Z = -2.0f / (f - n);
  Row[2].W = -(n + f) / (f - n);
  Row[3].W = 1.0f;
}

// fov is the full horizontal angle in radians, and aspect is width over height, since it scales Y.
// With n = 1 and f = 3, row 2 holds -2 and -3: z = -1 gives -1 / 1 = -1, and z = -3 gives 3 / 3 =
// 1.
void Matrix4::Perspective(float fov, float aspect, float n, float f) {
  const float k = 1.0f / std::tan(fov / 2.0f);
  *this = Matrix4();
  Row[0].X = k;
  Row[1].Y = aspect * k;
  Row[2].Z = -(n + f) / (f - n);
  Row[2].W = -2.0f * f * n / (f - n);
  Row[3].Z = -1.0f;
}

// l, r, b and t are measured on the near plane. The Z terms shift an off-centre window: with l =
// -1, r = 3 and n = 1 both X terms are 0.5, so x = 3 at z = -1 gives 1.5 - 0.5 = 1.
void Matrix4::Frustum(float l, float r, float b, float t, float n, float f) {
  *this = Matrix4();
  Row[0].X = 2.0f * n / (r - l);
  Row[0].Z = (r + l) / (r - l);
  Row[1].Y = 2.0f * n / (t - b);
  Row[1].Z = (t + b) / (t - b);
  Row[2].Z = -(f + n) / (f - n);
  Row[2].W = -2.0f * f * n / (f - n);
  Row[3].Z = -1.0f;
}

// Here depth runs along +Y, so w is y and row 1 maps y = n to -1 and y = f to 1. X and Z are
// divided by y without further scaling.
void Matrix4::Perspective_Along_Y(float n, float f) {
  *this = Matrix4();
  Row[0].X = 1.0f;
  Row[1].Y = (n + f) / (f - n);
  Row[1].W = -2.0f * n * f / (f - n);
  Row[2].Z = 1.0f;
  Row[3].Y = 1.0f;
}
