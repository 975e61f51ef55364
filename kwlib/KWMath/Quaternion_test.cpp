#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "KWMath/Matrix.h"
#include "KWMath/Quaternion.h"
#include "KWMath/Vector.h"

namespace {

void Expect_Quat(const Quaternion& q, float x, float y, float z, float w, float tol = 1e-6f) {
  EXPECT_NEAR(q.X, x, tol);
  EXPECT_NEAR(q.Y, y, tol);
  EXPECT_NEAR(q.Z, z, tol);
  EXPECT_NEAR(q.W, w, tol);
}

void Expect_Vector(const Vector3SIMD& v, float x, float y, float z, float tol = 1e-6f) {
  EXPECT_NEAR(v.X, x, tol);
  EXPECT_NEAR(v.Y, y, tol);
  EXPECT_NEAR(v.Z, z, tol);
}

TEST(QuaternionTest, EdgeCases) {
  const Quaternion id = Quaternion::Identity();
  Quaternion q;
  q.From_Arc(Vector3SIMD(0, 1, 0), Vector3SIMD(1, 0, 0));
  Expect_Quat(q, 0, 0, 0.7071068f, 0.7071068f);
  Vector3SIMD v;
  q.Rotate(Vector3SIMD(1, 0, 0), v);
  Expect_Vector(v, 0, 1, 0);
  const Vector3SIMD a(0.3f, -2, 1);
  q.From_Arc(a, a);
  Expect_Quat(q, 0, 0, 0, 1, 0);
  q.From_Arc(a, -a);
  Expect_Quat(q, 0, 0, 0, 1, 0);

  q = id;
  q.Rotate_Local_Z(1.5707964f);
  Expect_Quat(q, 0, 0, 0.7071068f, 0.7071068f);
  q.Rotate_Local_X(1.5707964f);
  q.Rotate(Vector3SIMD(0, 1, 0), v);
  Expect_Vector(v, 0, 0, 1);

  Quaternion d;
  Quaternion::Subtract(id, id, d);
  Expect_Quat(d, 0, 0, 0, 0, 0);
  Quaternion::Subtract(Quaternion(1, 0, 0, 0), id, d);
  Expect_Quat(d, -1, 0, 0, 1, 0);

  q = Quaternion(0, 0, 0, 2);
  q.Normalized_Conjugate();
  Expect_Quat(q, 0, 0, 0, 1, 0);
  q = Quaternion(0, 0, 0, 0);
  q.Normalized_Conjugate();
  EXPECT_TRUE(std::isnan(q.X) && std::isnan(q.Y) && std::isnan(q.Z) && std::isnan(q.W));

  Vector3SIMD axis(5, 5, 5);
  float angle = 9;
  id.To_Axis_Angle(&axis, &angle);
  EXPECT_EQ(angle, 0.0f);
  Expect_Vector(axis, 0, 0, 0, 0);

  Matrix3d m;
  m.Identity();
  q.From_Matrix(m);
  Expect_Quat(q, 0, 0, 0, 1, 0);
  m.Set(1, 0, 0, 0, -1, 0, 0, 0, -1);
  q.From_Matrix(m);
  Expect_Quat(q, 1, 0, 0, 0, 0);

  float x = 1, y = 1, z = 1;
  id.To_Euler_XYZ(&x, &y, &z);
  EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(y, 0.0f);
  EXPECT_EQ(z, 0.0f);
  // 2(WY - XZ) just above 1: the unclamped arc sine is NaN.
  Quaternion over(0, 0.70711f, 0, 0.70711f);
  over.To_Euler_XYZ(nullptr, &y, nullptr);
  EXPECT_TRUE(std::isnan(y));
}

TEST(QuaternionTest, Interpolation) {
  Quaternion a, b, out;
  a.From_Axis_Angle(Vector3SIMD(0, 0, 1), 0.2f);
  b.From_Axis_Angle(Vector3SIMD(0, 1, 0), 1.0f);
  Quaternion::Slerp(a, b, 0.0f, out);
  Expect_Quat(out, a.X, a.Y, a.Z, a.W);
  const Quaternion neg(-b.X, -b.Y, -b.Z, -b.W);
  Quaternion via_neg;
  Quaternion::Slerp(a, neg, 0.5f, via_neg);
  Quaternion::Slerp(a, b, 0.5f, out);
  Expect_Quat(via_neg, out.X, out.Y, out.Z, out.W, 1e-6f);

  // dot 0.9995: the set-up blends linearly, Slerp by sines.
  const float half = std::acos(0.9995f) / 2;
  const Quaternion p(0, 0, std::sin(-half), std::cos(-half)), r(0, 0, std::sin(half), std::cos(half));
  Quaternion::SlerpSetup setup;
  Quaternion::Slerp_Setup(p, r, setup);
  EXPECT_TRUE(setup.Linear);
  Quaternion linear, sines;
  Quaternion::Slerp_Evaluate(p, r, 0.25f, linear, setup);
  Quaternion::Slerp(p, r, 0.25f, sines);
  EXPECT_FLOAT_EQ(linear.Z, 0.75f * p.Z + 0.25f * r.Z);
  EXPECT_NE(linear.W, sines.W);
  EXPECT_NEAR(sines.Length(), 1.0f, 1e-6f);

  Quaternion n;
  Quaternion::Nlerp(a, a, 0.3f, n);
  Expect_Quat(n, a.X, a.Y, a.Z, a.W, 1e-5f);
  Quaternion::Nlerp(a, neg, 0.5f, n);
  EXPECT_NEAR(n.Length(), 1.0f, 1e-5f);
  EXPECT_GT(n.Dot(a), 0.0f);

  std::srand(4);
  Quaternion random;
  random.Randomize();
  EXPECT_NEAR(random.Length(), 1.0f, 1e-6f);
  EXPECT_GE(random.X, 0.0f);
}

TEST(FacingTest, EdgeCases) {
  EXPECT_FLOAT_EQ(Facing::From_Points(Vector3SIMD(0, 0, 0), Vector3SIMD(0, -1, 0)).Z, 270.0f);
  const Facing up = Facing::From_Points(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 0, 1));
  EXPECT_FLOAT_EQ(up.Y, -45.0f);
  EXPECT_EQ(Facing::From_Direction(Vector3SIMD(0.00001f, 0, 3)).Z, 0.0f);
  EXPECT_FLOAT_EQ(Facing(0, 0, 350).Sum(Facing(0, 0, 20)).Z, 10.0f);
  EXPECT_FLOAT_EQ(Facing(170, 0, 0).Sum(Facing(20, 0, 0)).X, -170.0f);
  EXPECT_EQ(Lerp_Heading(350, 10, 0.5f), 360.0f);
  EXPECT_EQ(Lerp_Heading(10, 30, 0.5f), 20.0f);
  EXPECT_TRUE(Facing(0, 0, 90).Same_Direction(Facing(0, 0, 95), 10));
  EXPECT_FALSE(Facing(0, 0, 90).Same_Direction(Facing(0, 0, 95), 4));
  EXPECT_TRUE(Facing(0, 0, 90).Headings_Within(Facing(0, 0, 94), 4));
  EXPECT_FALSE(Facing(0, 0, 90).Headings_Within(Facing(0, 0, 95), 4));

  struct Snap {
    float In, Out;
  } snaps[] = {{0, 0}, {22.4f, 0}, {22.5f, 45}, {337.4f, 315}, {337.5f, 0}, {359, 0}, {-22.5f, 0}, {-30, 0}};
  for (const Snap& s : snaps) {
    Facing f(0, 0, s.In);
    f.Snap_Heading_45();
    EXPECT_EQ(f.Z, s.Out) << s.In;
  }

  Quaternion q;
  Facing(0, 0, 90).To_Quaternion(q);
  Expect_Quat(q, 0, 0, 0.7071068f, 0.7071068f);
  const Facing f(90, 0, 90);
  f.To_Quaternion(q);
  Vector3SIMD v;
  q.Rotate(Vector3SIMD(0, 1, 0), v);
  Expect_Vector(v, 0, 0, 1);
  f.Rotate(Vector3SIMD(0, 1, 0), v);
  Expect_Vector(v, -1, 0, 0);
  Matrix3d m;
  f.To_Matrix3d(m);
  m.Transform_Point(Vector3SIMD(0, 1, 0), v);
  Expect_Vector(v, 0, 0, 1);
}

// Headings from 0 to 360 degrees (and past either end) apart by just under or just over
// tolerance + 0.05 degrees, for tolerances from 0 to a hair under a half turn, against the
// angle between them from the cosine rule in long double: within the bound is true, past
// it false, near a zero angle and near a half turn alike.
TEST(FacingTest, HeadingsWithinHoldsNearNoTurnAndNearAHalfTurn) {
  std::mt19937 rng(352);
  std::uniform_real_distribution<float> heading(-30.0f, 390.0f);
  const float tolerances[] = {0.0f, 1e-3f, 0.01f, 0.2f, 1.0f, 45.0f, 90.0f, 179.5f, 179.9f, 179.94f, 179.949f};
  const double offsets[] = {-0.1, -1e-2, -1e-3, -1e-4, 1e-4, 1e-3, 1e-2, 0.1};
  for (const float tolerance : tolerances) {
    SCOPED_TRACE(tolerance);
    int wrong = 0, compared = 0;
    for (int round = 0; round < 2000; ++round) {
      const double bound = double(tolerance) + 0.05;
      const double apart = (bound + offsets[round % 8] * std::max(bound, 1e-2)) * (round % 16 < 8 ? 1 : -1);
      const float z1 = heading(rng), z2 = float(double(z1) + apart);
      using LD = long double;
      const LD k = 3.14159265358979323846264338327950288L / 180, h1 = z1 * k, h2 = z2 * k;
      const LD c = std::clamp(std::cos(h1) * std::cos(h2) + std::sin(h1) * std::sin(h2), -1.0L, 1.0L);
      const LD angle = std::acos(c) / k;
      if (std::fabs(angle - LD(bound)) < 1e-5L) continue;  // too close to call from the floats
      ++compared;
      const bool expected = LD(bound) > angle;
      if (Facing(0, 0, z1).Headings_Within(Facing(0, 0, z2), tolerance) != expected) {
        if (++wrong <= 3) ADD_FAILURE() << z1 << " and " << z2 << ": " << double(angle) << " degrees apart";
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(compared, 1000);
  }
}

// Facings whose (1, 0, 0) directions lie from 0.03 degrees to a hair under a half turn
// apart, against that angle from the same turns in long double: a tolerance 3e-4 to 3e-2
// degrees above the angle is true, as far below it false, near no turn and near a half
// turn alike.
TEST(FacingTest, SameDirectionHoldsNearNoTurnAndNearAHalfTurn) {
  using LD = long double;
  const LD k = 3.14159265358979323846264338327950288L / 180;
  auto direction = [&](const Facing& f, LD out[3]) {
    const LD z = f.Z * k, y = f.Y * k, x = f.X * k;
    LD v[3] = {std::cos(z), std::sin(z), 0};                                       // about Z
    LD t = v[0] * std::cos(y) + v[2] * std::sin(y);                                // then Y
    v[2] = v[2] * std::cos(y) - v[0] * std::sin(y);
    v[0] = t;
    t = v[1] * std::cos(x) - v[2] * std::sin(x);                                   // then X
    v[2] = v[2] * std::cos(x) + v[1] * std::sin(x);
    v[1] = t;
    for (int i = 0; i < 3; ++i) out[i] = v[i];
  };
  std::mt19937 rng(347);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const double offsets[] = {-3e-2, -3e-3, -3e-4, 3e-4, 3e-3, 3e-2};
  for (const bool opposite : {false, true}) {
    for (const float spread : {0.03f, 0.3f, 3.0f}) {
      SCOPED_TRACE(testing::Message() << (opposite ? "near a half turn, " : "near no turn, ") << spread);
      int wrong = 0;
      for (int round = 0; round < 1200; ++round) {
        const Facing a(unit(rng) * 180.0f, unit(rng) * 80.0f, 180.0f + unit(rng) * 180.0f);
        const Facing b(a.X, a.Y + unit(rng) * spread, a.Z + (opposite ? 180.0f : 0.0f) + unit(rng) * spread);
        LD da[3], db[3];
        direction(a, da);
        direction(b, db);
        const LD cx = da[1] * db[2] - da[2] * db[1], cy = da[2] * db[0] - da[0] * db[2], cz = da[0] * db[1] - da[1] * db[0];
        const LD angle = std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), da[0] * db[0] + da[1] * db[1] + da[2] * db[2]) / k;
        const float tolerance = float(double(angle) + offsets[round % 6]);
        const bool expected = LD(tolerance) > angle;
        if (a.Same_Direction(b, tolerance) != expected) {
          if (++wrong <= 3) ADD_FAILURE() << double(angle) << " degrees apart, tolerance " << tolerance;
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// The cosine of a facing against itself can round above 1 (an unclamped arc cosine
// is then NaN); nearly parallel arcs likewise.
TEST(FacingTest, RoundingNeverBreaksSelfComparison) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> angle(-180.0f, 360.0f);
  for (int i = 0; i < 10000; ++i) {
    const Facing f(angle(rng), angle(rng), angle(rng));
    ASSERT_TRUE(f.Same_Direction(f, 1.0f)) << f.X << " " << f.Y << " " << f.Z;
  }
}

// b at angles from 0 to a half turn from a, about random axes, a and b of lengths 1e-3, 1
// and 1e5: the arc, applied in double, turns b's direction onto a's and is a unit
// quaternion; exactly parallel and exactly opposite directions give the identity.
TEST(QuaternionTest, ArcsTurnEveryDirectionOntoItsTarget) {
  std::mt19937 rng(57);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double pi = 3.14159265358979323846;
  const double angles[] = {0.0,    1e-6, 1e-5,      5e-5,      1e-4,      1e-3, 0.5,
                           pi / 2, 3.0,  pi - 1e-3, pi - 1e-4, pi - 1e-5, pi};
  for (const double angle : angles) {
    for (const double length : {1e-3, 1.0, 1e5}) {
      SCOPED_TRACE(testing::Message() << "angle " << angle << " length " << length);
      double worst = 0.0;
      for (int round = 0; round < 200; ++round) {
        double f[3], k[3];
        double fl = 0.0, kl = 0.0;
        do {
          fl = 0.0;
          for (double& c : f) { c = unit(rng); fl += c * c; }
        } while (fl < 0.01 || fl > 1.0);
        fl = std::sqrt(fl);
        for (double& c : f) c /= fl;
        do {
          kl = 0.0;
          for (double& c : k) c = unit(rng);
          const double fk = f[0] * k[0] + f[1] * k[1] + f[2] * k[2];
          for (int i = 0; i < 3; ++i) { k[i] -= fk * f[i]; kl += k[i] * k[i]; }
        } while (kl < 0.01);
        kl = std::sqrt(kl);
        for (double& c : k) c /= kl;
        const Vector3SIMD b{float(f[0] * length), float(f[1] * length), float(f[2] * length)};
        const Vector3SIMD a = angle == pi ? Vector3SIMD() - b
                                          : Vector3SIMD{float((std::cos(angle) * f[0] + std::sin(angle) * k[0]) * length),
                                                        float((std::cos(angle) * f[1] + std::sin(angle) * k[1]) * length),
                                                        float((std::cos(angle) * f[2] + std::sin(angle) * k[2]) * length)};
        Quaternion q;
        q.From_Arc(a, b);
        const double qx = q.X, qy = q.Y, qz = q.Z, qw = q.W;
        ASSERT_NEAR(std::sqrt(qx * qx + qy * qy + qz * qz + qw * qw), 1.0, 1e-6);
        if (angle == 0.0 || angle == pi) {
          EXPECT_EQ(q.W, 1.0f);
          continue;
        }
        // v' = v + 2 w (u x v) + 2 u x (u x v), with v the unit direction of b.
        const double bl = std::sqrt(double(b.X) * b.X + double(b.Y) * b.Y + double(b.Z) * b.Z);
        const double al = std::sqrt(double(a.X) * a.X + double(a.Y) * a.Y + double(a.Z) * a.Z);
        const double v[3] = {b.X / bl, b.Y / bl, b.Z / bl};
        const double t[3] = {qy * v[2] - qz * v[1], qz * v[0] - qx * v[2], qx * v[1] - qy * v[0]};
        const double tt[3] = {qy * t[2] - qz * t[1], qz * t[0] - qx * t[2], qx * t[1] - qy * t[0]};
        const double want[3] = {a.X / al, a.Y / al, a.Z / al};
        for (int i = 0; i < 3; ++i)
          worst = std::max(worst, std::fabs(v[i] + 2.0 * qw * t[i] + 2.0 * tt[i] - want[i]));
      }
      EXPECT_LT(worst, 2e-6) << "the arc misses its target";
    }
  }
}

// Headings from 0 to 359 degrees of horizontal vectors 1e-6 to 1e5 long match atan2 in
// double; a vector whose horizontal part is below 1e-4 of its length faces 0 at every
// length, and one at 1e-3 of its length keeps its heading.
TEST(FacingTest, DirectionsKeepTheirHeadingAtEveryLength) {
  const double pi = 3.14159265358979323846;
  for (const float length : {1e-6f, 1e-3f, 1.0f, 1e5f}) {
    SCOPED_TRACE(length);
    for (int degrees = 0; degrees < 360; degrees += 7) {
      const double h = degrees * pi / 180.0;
      const Vector3SIMD flat{float(std::cos(h) * length), float(std::sin(h) * length), 0.0f};
      double want = std::atan2(double(flat.Y), double(flat.X)) * 180.0 / pi;
      if (want < 0.0) want += 360.0;
      EXPECT_NEAR(Facing::From_Direction(flat).Z, want, 1e-3) << degrees;
      const Vector3SIMD steep{float(std::cos(h) * length * 1e-3), float(std::sin(h) * length * 1e-3), length};
      EXPECT_NEAR(Facing::From_Direction(steep).Z, want, 1e-2) << degrees;
      const Vector3SIMD upright{float(std::cos(h) * length * 5e-5), float(std::sin(h) * length * 5e-5), length};
      EXPECT_EQ(Facing::From_Direction(upright).Z, 0.0f) << degrees;
    }
  }
}

TEST(QuaternionTest, NearlyParallelArcsGiveUnitQuaternions) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), gap(1e-4f, 1e-3f);
  for (int i = 0; i < 10000; ++i) {
    Vector3SIMD a(unit(rng), unit(rng), unit(rng));
    if (a.Length() < 0.1f) continue;
    a = a / a.Length();
    Vector3SIMD p;
    a.Perpendicular(p);
    const Vector3SIMD b = a + p * gap(rng);
    Quaternion q;
    q.From_Arc(a, b);
    ASSERT_NEAR(q.Length(), 1.0f, 1e-5f) << i;
  }
}

// Unit quaternions of rotations from none to a half turn about random axes, built in
// double: the angle read back is 2 atan2(|(X, Y, Z)|, W) of the quaternion as stored, and
// the axis its (X, Y, Z) made unit, at every angle (a rotation of 1e-4 radians once read
// back as none, its axis 5e-5 long). The identity gives the angle 0 and the axis 0.
TEST(QuaternionTest, AxisAndAngleComeBackAtEveryAngle) {
  std::mt19937 rng(61);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double pi = 3.14159265358979323846;
  for (const double angle : {1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 0.5, 2.0, pi - 1e-3}) {
    SCOPED_TRACE(angle);
    double worst_angle = 0.0, worst_axis = 0.0;
    for (int round = 0; round < 200; ++round) {
      double k[3], kl = 0.0;
      do {
        kl = 0.0;
        for (double& c : k) { c = unit(rng); kl += c * c; }
      } while (kl < 0.01 || kl > 1.0);
      kl = std::sqrt(kl);
      const double s = std::sin(angle / 2.0) / kl;
      const Quaternion q(float(k[0] * s), float(k[1] * s), float(k[2] * s), float(std::cos(angle / 2.0)));
      const double v = std::sqrt(double(q.X) * q.X + double(q.Y) * q.Y + double(q.Z) * q.Z);
      const double want = 2.0 * std::atan2(v, double(q.W));
      Vector3SIMD axis;
      float got = 0.0f;
      q.To_Axis_Angle(&axis, &got);
      worst_angle = std::max(worst_angle, std::fabs(got - want) / want);
      worst_axis = std::max({worst_axis, std::fabs(axis.X - q.X / v), std::fabs(axis.Y - q.Y / v),
                             std::fabs(axis.Z - q.Z / v)});
    }
    EXPECT_LT(worst_angle, 1e-6) << "the angle read back is off by this part of it";
    EXPECT_LT(worst_axis, 1e-6) << "the axis read back is not the unit axis";
  }
  Vector3SIMD axis(7.0f, 7.0f, 7.0f);
  float angle = 7.0f;
  Quaternion::Identity().To_Axis_Angle(&axis, &angle);
  EXPECT_EQ(angle, 0.0f);
  Expect_Vector(axis, 0, 0, 0, 0);
}

// Facings whose headings lie a gap apart (with the same pitch, which keeps the gap), at tolerances
// from 1e-3 to 10 degrees: the same direction exactly when the gap is below the
// tolerance, away from the bound by 1e-4 degrees. From the cosine alone in float, gaps
// below about 0.02 degrees read as 0 or as 0.02, so a facing 0.005 degrees from another
// was not within 0.01 of it.
TEST(FacingTest, SameDirectionJudgesSmallGapsAsTheyAre) {
  struct Row {
    double Gap, Tolerance;
  } rows[] = {{0.0, 1e-3},   {5e-4, 1e-3},  {2e-3, 1e-3}, {0.005, 0.01}, {0.009, 0.01},
              {0.011, 0.01}, {0.02, 0.01},  {0.05, 0.1},  {0.2, 0.1},    {5.0, 10.0},
              {5.0, 4.0}};
  for (const Row& row : rows) {
    for (const float heading : {0.0f, 10.0f, 90.0f, 200.0f, 359.0f}) {
      for (const float pitch : {0.0f, 30.0f, -60.0f}) {
        const Facing a(0.0f, pitch, heading), b(0.0f, pitch, float(heading + row.Gap));
        const double gap_degrees = std::fabs(double(b.Z) - double(a.Z));
        if (std::fabs(gap_degrees - row.Tolerance) < 1e-4) continue;
        EXPECT_EQ(a.Same_Direction(b, float(row.Tolerance)), gap_degrees < row.Tolerance)
            << "gap " << gap_degrees << " tolerance " << row.Tolerance << " heading " << heading
            << " pitch " << pitch;
      }
    }
  }
}

// A pitch of -45 degrees and a heading of 30 from point to point, at offsets from 1e-30 to
// 1e30 (from the origin and from a point near it): the horizontal distance squared in
// float once came to 0 or to infinity at the ends, giving -90 or 0.
TEST(FacingTest, PointsGiveTheirPitchAtEveryScale) {
  const double pi = 3.14159265358979323846;
  for (const float scale : {1e-30f, 1e-22f, 1e-3f, 1.0f, 1e5f, 1e20f, 1e30f}) {
    SCOPED_TRACE(scale);
    const Vector3SIMD from(0.0f, 0.0f, 0.0f);
    const Vector3SIMD to(float(std::cos(pi / 6) * scale), float(std::sin(pi / 6) * scale), scale);
    const double dx = to.X, dy = to.Y;
    const double want_pitch = -std::atan2(double(to.Z), std::hypot(dx, dy)) * 180.0 / pi;
    const Facing f = Facing::From_Points(from, to);
    EXPECT_NEAR(f.Y, want_pitch, 1e-3);
    EXPECT_NEAR(f.Z, 30.0, 1e-3);
  }
}

}  // namespace
