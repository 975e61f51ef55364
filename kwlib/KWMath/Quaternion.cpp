/*
 * Implements rotation arithmetic for quaternions and for angle triples in degrees. Most quaternion
 * conversions assume unit length and do not enforce it, so a caller that builds up products or
 * blends has to normalise between steps. Turns about local axes are chained through the quaternion
 * product, and the angle triples convert to a quaternion by that same chain. Matrix output goes
 * through the 3x3 form, and matrix input through one reader of four-float rows. Blending exists as
 * a one-shot call, as a set-up followed by repeated evaluation for a fixed pair, and as a cheaper
 * linear form.
 */
#include "KWMath/Quaternion.h"

#include <cmath>
#include <cstdlib>

#include "KWCore/InlineUtils.h"
#include "KWMath/Matrix.h"
#include "KWMath/Scalar.h"
#include "KWMath/Vector.h"

namespace {

constexpr float DEGREES_TO_RADIANS = 0.017453292f;
constexpr float RADIANS_TO_DEGREES = 57.295776f;

Quaternion Scaled(const Quaternion& q, float s) { return Quaternion(q.X * s, q.Y * s, q.Z * s, q.W * s); }

Quaternion Blend(const Quaternion& a, float w0, const Quaternion& b, float w1) {
  return Quaternion(w0 * a.X + w1 * b.X, w0 * a.Y + w1 * b.Y, w0 * a.Z + w1 * b.Z, w0 * a.W + w1 * b.W);
}

}  // namespace

float Quaternion::Length() const { return std::sqrt(Length_Squared()); }

// Under q v q*, the product a b applies b's rotation first and a's second. All four components are
// computed before out is assigned, so out may be a or b itself.
void Quaternion::Product(const Quaternion& a, const Quaternion& b, Quaternion& out) {
  out = Quaternion(a.W * b.X + a.X * b.W + a.Y * b.Z - a.Z * b.Y,
                   a.W * b.Y + a.Y * b.W + a.Z * b.X - a.X * b.Z,
                   a.W * b.Z + a.Z * b.W + a.X * b.Y - a.Y * b.X,
                   a.W * b.W - (a.X * b.X + a.Y * b.Y + a.Z * b.Z));
}

void Quaternion::Add(const Quaternion& a, const Quaternion& b, Quaternion& out) {
  out = Quaternion(a.X + b.X, a.Y + b.Y, a.Z + b.Z, a.W + b.W);
}

void Quaternion::Subtract(const Quaternion& a, const Quaternion& b, Quaternion& out) {
  out = Quaternion(b.X - a.X, b.Y - a.Y, b.Z - a.Z, b.W - a.W);
}

// The second factor is the plain conjugate, which equals the inverse only at unit length.
// Otherwise the result is scaled by the squared length: (0, 0, 0, 2) turns (1, 0, 0) into (4, 0,
// 0).
void Quaternion::Rotate(const Vector3SIMD& v, Vector3SIMD& out) const {
  Quaternion p, r;
  Product(*this, Quaternion(v.X, v.Y, v.Z, 0.0f), p);
  Product(p, Quaternion(-X, -Y, -Z, W), r);
  out = Vector3SIMD(r.X, r.Y, r.Z);
}

// q and -q are the same rotation, so changing the sign keeps the rotation while making the dot
// product non-negative, which is what a componentwise blend needs to take the shorter arc.
void Quaternion::Align_Hemisphere(const Quaternion& q) {
  if (Dot(q) < 0.0f) *this = Scaled(*this, -1.0f);
}

void Quaternion::Normalize() {
  const float length_squared = Length_Squared();
  // A zero quaternion has no direction to keep; it stays zero instead of becoming NaN.
  if (length_squared == 0.0f) return;
  const float length = std::sqrt(length_squared);
  *this = Quaternion(X / length, Y / length, Z / length, W / length);
}

void Quaternion::Normalized_Conjugate() {
  const float length = Length();
  *this = Quaternion(-(X / length), -(Y / length), -(Z / length), W / length);
}

// One statement per component fixes the order of the draws, so a given srand seed repeats the
// result; as arguments of one call their order would be unspecified. Draws run from 0 to
// 65535/65536, so no component is negative, and four zero draws leave the zero quaternion.
void Quaternion::Randomize() {
  X = float(std::rand() & 0xFFFF) * 1.52587890625e-05f;
  Y = float(std::rand() & 0xFFFF) * 1.52587890625e-05f;
  Z = float(std::rand() & 0xFFFF) * 1.52587890625e-05f;
  W = float(std::rand() & 0xFFFF) * 1.52587890625e-05f;
  Normalize();
}

// The angle is in radians. The axis must be unit, because its length goes straight into the vector
// part and would leave the quaternion off unit length.
void Quaternion::From_Axis_Angle(const Vector3SIMD& axis, float angle) {
  const float h = angle * 0.5f;
  const float s = Fast_Sin(h);
  *this = Quaternion(axis.X * s, axis.Y * s, axis.Z * s, Fast_Cos(h));
}

void Quaternion::From_Arc(const Vector3SIMD& a_in, const Vector3SIMD& b_in) {
  // In double, so that the axis of directions a hair apart (or a hair from opposite)
  // keeps its direction, and the angle is taken from both its sine and its cosine, which
  // stays exact near 0 and near a half turn. Only exactly parallel or exactly opposite
  // directions, which have no axis of their own, give the identity.
  double a[3] = {a_in.X, a_in.Y, a_in.Z}, b[3] = {b_in.X, b_in.Y, b_in.Z};
  // Normalises both local copies in place. A zero vector is left at zero, which makes the cross
  // product below zero and so leads to the identity.
  for (double* v : {a, b}) {
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length > 0.0)
      for (int i = 0; i < 3; ++i) v[i] /= length;
  }
  // This is b x a, in that order, so the turn carries b onto a. For a = (0, 1, 0) and b = (1, 0,
  // 0) it is (0, 0, 1), the angle is a quarter turn and the result is (0, 0, 0.7071, 0.7071).
  const double c[3] = {b[1] * a[2] - b[2] * a[1], b[2] * a[0] - b[0] * a[2], b[0] * a[1] - b[1] * a[0]};
  const double lc = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  // Written as a negated test so that a NaN length, from NaN or infinite input, also ends in the
  // identity.
  if (!(lc > 0.0)) {
    *this = Identity();
    return;
  }
  const double angle = std::atan2(lc, a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
  // Dividing by lc here makes the axis unit and scales it by the half angle's sine in one factor.
  const double s = std::sin(angle / 2.0) / lc;
  *this = Quaternion(float(c[0] * s), float(c[1] * s), float(c[2] * s), float(std::cos(angle / 2.0)));
}

void Quaternion::To_Axis_Angle(Vector3SIMD* axis, float* angle) const {
  // The half angle's sine is the length of (X, Y, Z), taken in double: as sqrt(1 - W^2)
  // in float it reads a rotation below about 1e-3 radians as none (W rounds to 1) and
  // leaves its axis as short as the sine. Only the identity, whose (X, Y, Z) is 0, has
  // no axis: it is given unchanged.
  const double x = X, y = Y, z = Z;
  const double s = std::sqrt(x * x + y * y + z * z);
  // s is not negative, so the angle lies between 0 and 2 pi, and a negative W reads as more than
  // half a turn. Scaling the quaternion by a positive factor changes neither ratio, so unit length
  // is not needed.
  if (angle) *angle = float(2.0 * std::atan2(s, double(W)));
  if (axis) *axis = s > 0.0 ? Vector3SIMD(float(x / s), float(y / s), float(z / s)) : Vector3SIMD(X, Y, Z);
}

// The new turn is the right factor, so it acts on a vector before the rotation already held.
// Nothing is renormalised here, so rounding builds up over long chains of calls.
void Quaternion::Rotate_Local_X(float angle) {
  const float h = angle * 0.5f;
  Product(Quaternion(*this), Quaternion(Fast_Sin(h), 0.0f, 0.0f, Fast_Cos(h)), *this);
}

void Quaternion::Rotate_Local_Y(float angle) {
  const float h = angle * 0.5f;
  Product(Quaternion(*this), Quaternion(0.0f, Fast_Sin(h), 0.0f, Fast_Cos(h)), *this);
}

void Quaternion::Rotate_Local_Z(float angle) {
  const float h = angle * 0.5f;
  Product(Quaternion(*this), Quaternion(0.0f, 0.0f, Fast_Sin(h), Fast_Cos(h)), *this);
}

// The rows multiply column vectors and assume unit length. With Z = W = 0.7071 they are (0, -1,
// 0), (1, 0, 0), (0, 0, 1), a quarter turn about Z.
void Quaternion::To_Matrix(Matrix33& out) const {
  out = Matrix33(1.0f - 2.0f * (Y * Y + Z * Z), 2.0f * (X * Y - Z * W), 2.0f * (X * Z + Y * W),
                 2.0f * (X * Y + Z * W), 1.0f - 2.0f * (X * X + Z * Z), 2.0f * (Y * Z - X * W),
                 2.0f * (X * Z - Y * W), 2.0f * (Y * Z + X * W), 1.0f - 2.0f * (X * X + Y * Y));
}

void Quaternion::To_Matrix(Matrix3d& out) const {
  Matrix33 m;
  To_Matrix(m);
  for (int r = 0; r < 3; ++r) out.Row[r] = Vector4(m.Row[r].X, m.Row[r].Y, m.Row[r].Z, 0.0f);
}

void Quaternion::To_Matrix(Matrix4& out) const {
  Matrix33 m;
  To_Matrix(m);
  for (int r = 0; r < 3; ++r) out.Row[r] = Vector4(m.Row[r].X, m.Row[r].Y, m.Row[r].Z, 0.0f);
  out.Row[3] = Vector4(0.0f, 0.0f, 0.0f, 1.0f);
}

// For a rotation the trace is 4W^2 - 1, so a positive trace means |W| is above one half and can
// serve as the divisor. The identity has trace 3: s is 2, W is 1, and the differences of mirrored
// elements give 0 for the rest.
void Quaternion::From_Matrix(const float (*m)[4]) {
  const float t = m[0][0] + m[1][1] + m[2][2];
  if (t > 0.0f) {
    float s = std::sqrt(t + 1.0f);
    W = 0.5f * s;
    s = 0.5f / s;
    X = (m[2][1] - m[1][2]) * s;
    Y = (m[0][2] - m[2][0]) * s;
    Z = (m[1][0] - m[0][1]) * s;
    return;
  }
  // W is small here, so the component with the largest diagonal element is solved first, which
  // keeps the divisor well away from 0. For the diagonal (1, -1, -1), i is 0, s is 2, and the
  // result is (1, 0, 0, 0).
  int i = 0;
  if (m[1][1] > m[0][0]) i = 1;
  if (m[2][2] > m[i][i]) i = 2;
  // j and k follow i cyclically; this order gives W the right sign in the difference below.
  static const int next[3] = {1, 2, 0};
  const int j = next[i], k = next[j];
  float s = std::sqrt(m[i][i] - (m[j][j] + m[k][k]) + 1.0f);
  // Indexing from X relies on X, Y and Z being adjacent floats in that order.
  float* q = &X;
  q[i] = 0.5f * s;
  if (s != 0.0f) s = 0.5f / s;
  W = (m[k][j] - m[j][k]) * s;
  q[j] = (m[j][i] + m[i][j]) * s;
  q[k] = (m[k][i] + m[i][k]) * s;
}

// The cast steps four floats per row, so rows must lie 16 bytes apart. The fourth float of a row
// is not read.
void Quaternion::From_Matrix(const Matrix33& m) { From_Matrix(reinterpret_cast<const float(*)[4]>(&m.Row[0].X)); }
void Quaternion::From_Matrix(const Matrix3d& m) { From_Matrix(reinterpret_cast<const float(*)[4]>(&m.Row[0].X)); }

namespace {

void Normalized_Rows(const float (*m)[4], float (&rows)[3][4]) {
  for (int r = 0; r < 3; ++r) {
    const float length = std::sqrt(m[r][0] * m[r][0] + m[r][1] * m[r][1] + m[r][2] * m[r][2]);
    for (int c = 0; c < 3; ++c) rows[r][c] = length > 0.0f ? m[r][c] / length : m[r][c];
    rows[r][3] = 0.0f;
  }
}

}  // namespace

// From_Matrix takes its divisor from the trace, so scale would distort it: the identity scaled by
// 2 has trace 6 and would give W of about 1.32. With unit rows the trace is 3 and W is 1.
void Quaternion::From_Scaled_Rows(const Matrix33& m) {
  float rows[3][4];
  Normalized_Rows(reinterpret_cast<const float(*)[4]>(&m.Row[0].X), rows);
  From_Matrix(rows);
}

void Quaternion::From_Scaled_Rows(const Matrix3d& m) {
  float rows[3][4];
  Normalized_Rows(reinterpret_cast<const float(*)[4]>(&m.Row[0].X), rows);
  From_Matrix(rows);
}

namespace {

void Put(float* out, float value) {
  if (out) *out = value;
}

}  // namespace

// Angles are in radians. The two outer ones are ratios and ignore the quaternion's length, but the
// arc sine needs unit length, since an argument above 1 gives NaN. It also limits the middle angle
// to a quarter turn either way; near those ends both arguments of each atan2 approach 0 and the
// outer angles become sensitive to rounding. This order reads back what Facing::To_Quaternion
// builds.
void Quaternion::To_Euler_XYZ(float* x, float* y, float* z) const {
  Put(x, std::atan2(2 * (Y * Z + X * W), W * W - X * X - Y * Y + Z * Z));
  Put(y, Asin(2 * (W * Y - X * Z)));
  Put(z, std::atan2(2 * (X * Y + Z * W), W * W + X * X - Y * Y - Z * Z));
}

void Quaternion::To_Euler_YXZ(float* y, float* x, float* z) const {
  Put(y, std::atan2(2 * (W * Y - X * Z), W * W - X * X - Y * Y + Z * Z));
  Put(x, Asin(2 * (Y * Z + X * W)));
  Put(z, std::atan2(2 * (Z * W - X * Y), W * W - X * X + Y * Y - Z * Z));
}

void Quaternion::To_Euler_ZXY(float* z, float* x, float* y) const {
  Put(z, std::atan2(2 * (X * Y + Z * W), W * W - X * X + Y * Y - Z * Z));
  Put(x, Asin(2 * (X * W - Y * Z)));
  Put(y, std::atan2(2 * (X * Z + Y * W), W * W - X * X - Y * Y + Z * Z));
}

void Quaternion::To_Euler_XZY(float* x, float* z, float* y) const {
  Put(x, std::atan2(2 * (W * X - Y * Z), W * W - X * X + Y * Y - Z * Z));
  Put(z, Asin(2 * (X * Y + Z * W)));
  Put(y, std::atan2(2 * (W * Y - X * Z), W * W + X * X - Y * Y - Z * Z));
}

// The order here matches Facing::Rotate, which turns about Z, then Y, then X.
void Quaternion::To_Euler_ZYX(float* z, float* y, float* x) const {
  Put(z, std::atan2(2 * (Z * W - X * Y), W * W + X * X - Y * Y - Z * Z));
  Put(y, Asin(2 * (X * Z + Y * W)));
  Put(x, std::atan2(2 * (X * W - Y * Z), W * W - X * X - Y * Y + Z * Z));
}

void Quaternion::To_Euler_YZX(float* y, float* z, float* x) const {
  Put(y, std::atan2(2 * (X * Z + Y * W), W * W + X * X - Y * Y - Z * Z));
  Put(z, Asin(2 * (Z * W - X * Y)));
  Put(x, std::atan2(2 * (Y * Z + X * W), W * W - X * X + Y * Y - Z * Z));
}

void Quaternion::Slerp(const Quaternion& a, const Quaternion& b, float t, Quaternion& out) {
  float d = a.Dot(b);
  const bool flip = d < 0.0f;
  if (flip) d = -d;
  float w0, w1;
  // Floats just below 1 are about 6e-8 apart, so this holds once d has reached 1 or rounded past
  // it. That keeps the square root below from a negative argument and the weights from a zero
  // divisor.
  if (1.0f - d < 1e-8f) {
    w0 = 1.0f - t;
    w1 = t;
  } else {
    const float theta = std::atan2(std::sqrt(1.0f - d * d), d);
    const float s = Fast_Sin(theta);
    w0 = Fast_Sin(theta - t * theta) / s;
    w1 = Fast_Sin(t * theta) / s;
  }
  // Negating b's weight has the effect of blending towards -b, the same rotation on the nearer
  // side.
  if (flip) w1 = -w1;
  out = Blend(a, w0, b, w1);
}

// Computes the part of a blend that does not depend on t, for reuse over many t. The linear range
// is much wider than Slerp's: at a dot product of 0.9995 this blends linearly while Slerp still
// uses sines.
void Quaternion::Slerp_Setup(const Quaternion& a, const Quaternion& b, SlerpSetup& setup) {
  float d = a.Dot(b);
  setup.Flip = d < 0.0f;
  if (setup.Flip) d = -d;
  setup.Linear = 1.0f - d < 0.001f;
  if (setup.Linear) {
    setup.Theta = 0.0f;
    setup.Sin_Theta = 0.0f;
    return;
  }
  setup.Theta = std::atan2(std::sqrt(1.0f - d * d), d);
  setup.Sin_Theta = Fast_Sin(setup.Theta);
}

// Pass the same a and b as in the set-up, signs included, since Flip and Theta describe that pair.
// The linear branch is not renormalised: halfway between unit quaternions with a dot product of
// 0.9995 the length is about 0.99987.
void Quaternion::Slerp_Evaluate(const Quaternion& a, const Quaternion& b, float t, Quaternion& out,
                                const SlerpSetup& setup) {
  float w0, w1;
  if (setup.Linear) {
    w0 = 1.0f - t;
    w1 = t;
  } else {
    w0 = Fast_Sin(setup.Theta - t * setup.Theta) / setup.Sin_Theta;
    w1 = Fast_Sin(t * setup.Theta) / setup.Sin_Theta;
  }
  if (setup.Flip) w1 = -w1;
  out = Blend(a, w0, b, w1);
}

void Quaternion::Nlerp(const Quaternion& a, const Quaternion& b_in, float t, Quaternion& out) {
  const Quaternion b = a.Dot(b_in) < 0.0f ? Scaled(b_in, -1.0f) : b_in;
  Quaternion r(a.X + t * (b.X - a.X), a.Y + t * (b.Y - a.Y), a.Z + t * (b.Z - a.Z), a.W + t * (b.W - a.W));
  // With unit inputs on the same side and t from 0 to 1, the squared length is at least one half,
  // so the inverse root stays finite.
  out = Scaled(r, Fast_Inv_Sqrt(r.Length_Squared()));
}

// Facing -----------------------------------------------------------------------------------

namespace {

Facing Wrapped(float x, float y, float z) {
  return Facing(Wrap_Signed_Degrees(x), Wrap_Signed_Degrees(y), Wrap_Degrees(z));
}

}  // namespace

// A target above gives a negative Y: from the origin to (1, 0, 1) the heading is 0 and Y is -45.
// With that sign, To_Quaternion of the result turns (1, 0, 0) towards the target. Equal points
// give all zeros, and X stays 0.
Facing Facing::From_Points(const Vector3SIMD& from, const Vector3SIMD& to) {
  Facing f;
  const float dx = to.X - from.X, dy = to.Y - from.Y;
  if (from.X != to.X || from.Y != to.Y) f.Z = Wrap_Degrees(std::atan2(dy, dx) * RADIANS_TO_DEGREES);
  // The horizontal distance in double: squared in float it is 0 below about 1e-19 and
  // infinite above about 1e19.
  if (from.Z != to.Z)
    f.Y = float(-std::atan2(double(to.Z) - double(from.Z), std::hypot(double(dx), double(dy))) * RADIANS_TO_DEGREES);
  return f;
}

// Sets Z alone; the slope of v is not reported in Y. For (0.00001, 0, 3) the bound is about 3e-4,
// so the heading is 0, and a zero vector also gives 0.
Facing Facing::From_Direction(const Vector3SIMD& v) {
  Facing f;
  // Nearly vertical means within 1e-4 of the vector's own length, at every length.
  const double x = v.X, y = v.Y, z = v.Z;
  const double bound = 1e-4 * std::sqrt(x * x + y * y + z * z);
  if (!(std::fabs(x) <= bound && std::fabs(y) <= bound))
    f.Z = Wrap_Degrees(std::atan2(v.Y, v.X) * RADIANS_TO_DEGREES);
  return f;
}

// Wrapping follows the arithmetic: headings 350 and 20 sum to 370 and give 10, while X values 170
// and 20 sum to 190 and give -170.
Facing Facing::Sum(const Facing& o) const { return Wrapped(X + o.X, Y + o.Y, Z + o.Z); }
Facing Facing::Difference(const Facing& o) const { return Wrapped(X - o.X, Y - o.Y, Z - o.Z); }
Facing Facing::Product(const Facing& o) const { return Wrapped(X * o.X, Y * o.Y, Z * o.Z); }
Facing Facing::Scale(float s) const { return Wrapped(X * s, Y * s, Z * s); }

// The order is the reverse of To_Quaternion's, so the two agree in general only when a single
// angle is nonzero. Facing (90, 0, 90) takes (0, 1, 0) to (-1, 0, 0) here, but to (0, 0, 1)
// through the quaternion.
void Facing::Rotate(const Vector3SIMD& v, Vector3SIMD& out) const {
  Vector3 r(v.X, v.Y, v.Z);
  r.Rotate_Z(Z * DEGREES_TO_RADIANS);
  r.Rotate_Y(Y * DEGREES_TO_RADIANS);
  r.Rotate_X(X * DEGREES_TO_RADIANS);
  out = Vector3SIMD(r.X, r.Y, r.Z);
}

// Each local turn multiplies on the right, so X, called last, acts on a vector first. To_Matrix3d
// repeats this sequence, and the two must change together to keep describing the same rotation.
void Facing::To_Quaternion(Quaternion& out) const {
  out = Quaternion::Identity();
  out.Rotate_Local_Z(Z * DEGREES_TO_RADIANS);
  out.Rotate_Local_Y(Y * DEGREES_TO_RADIANS);
  out.Rotate_Local_X(X * DEGREES_TO_RADIANS);
}

void Facing::To_Matrix3d(Matrix3d& out) const {
  out.Identity();
  out.Rotate_Local_Z(Z * DEGREES_TO_RADIANS);
  out.Rotate_Local_Y(Y * DEGREES_TO_RADIANS);
  out.Rotate_Local_X(X * DEGREES_TO_RADIANS);
}

bool Facing::Same_Direction(const Facing& other, float tolerance) const {
  Vector3SIMD a, b;
  Rotate(Vector3SIMD(1.0f, 0.0f, 0.0f), a);
  other.Rotate(Vector3SIMD(1.0f, 0.0f, 0.0f), b);
  // The angle as atan2(|a x b|, a . b) in double: from a float cosine, sqrt(1 - x^2) is off
  // by up to 0.02 degrees near no turn and near a half turn, and rounding can lift the
  // cosine of equal directions above 1.
  const double ax = a.X, ay = a.Y, az = a.Z, bx = b.X, by = b.Y, bz = b.Z;
  const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
  const double angle = std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), ax * bx + ay * by + az * bz);
  // The comparison is strict, so a tolerance of 0 is false even for equal facings.
  return double(tolerance) * double(DEGREES_TO_RADIANS) > angle;
}

bool Facing::Headings_Within(const Facing& other, float tolerance) const {
  // The angle between the headings, 0 to 180 degrees, taken exactly (the difference of
  // two floats in double and its remainder). The arc cosine of a float cosine is off by up
  // to 0.02 degrees near no turn and near a half turn, more than the 0.05 allowed.
  const double apart = std::fabs(std::remainder(double(Z) - double(other.Z), 360.0));
  return double(tolerance) + 0.05 > apart;
}

void Facing::Snap_Heading_45() {
  float v = Z + 22.5f;
  if (v >= 360.0f) v -= 360.0f;
  Z = float(Truncate_To_Int32(v) / 45 * 45);
}

float Lerp_Heading(float a, float b, float t) {
  if (std::fabs(a - b) < 180.0f) return a + (b - a) * t;
  // The ends are half a turn or more apart, so the smaller is raised by a full turn and the blend
  // crosses 360: for 350 and 10, the 10 becomes 370 and the midpoint is 360. One added turn is
  // enough only if both headings start between 0 and 360.
  if (a < b)
    a += 360.0f;
  else
    b += 360.0f;
  return Wrap_Degrees(a + (b - a) * t);
}
