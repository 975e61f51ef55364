#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "KWMath/Geometry.h"
#include "KWMath/Matrix.h"
#include "KWMath/Range.h"
#include "KWMath/Shapes.h"
#include "testing/KWMath/ShapeDraws.h"

namespace {

void Expect_Near(const Vector3SIMD& a, const Vector3SIMD& b, float tol = 1e-5f) {
  EXPECT_NEAR(a.X, b.X, tol);
  EXPECT_NEAR(a.Y, b.Y, tol);
  EXPECT_NEAR(a.Z, b.Z, tol);
}

void Expect_Near(const Vector2& a, const Vector2& b, float tol = 1e-5f) {
  EXPECT_NEAR(a.X, b.X, tol);
  EXPECT_NEAR(a.Y, b.Y, tol);
}

void Expect_Columns(const Matrix3d& m, const Vector3SIMD& c0, const Vector3SIMD& c1, const Vector3SIMD& c2) {
  Vector3SIMD a, b, c;
  m.Get_Axes(&a, &b, &c);
  Expect_Near(a, c0);
  Expect_Near(b, c1);
  Expect_Near(c, c2);
}

TEST(MatrixTest, ConstantsOfTheBuilders) {
  Matrix3d m;
  m.From_To_Rotation(Vector3SIMD(1, 0, 0), Vector3SIMD(0, 1, 0));
  EXPECT_FLOAT_EQ(m[0][1], -1.0f);
  EXPECT_FLOAT_EQ(m[1][0], 1.0f);
  EXPECT_FLOAT_EQ(m[2][2], 1.0f);
  m.From_To_Rotation(Vector3SIMD(1, 0, 0), Vector3SIMD(-1, 0, 0));
  Vector3SIMD p;
  m.Transform_Point(Vector3SIMD(1, 0, 0), p);
  Expect_Near(p, Vector3SIMD(-1, 0, 0));
  m.Transform_Point(Vector3SIMD(0, 0, 1), p);
  Expect_Near(p, Vector3SIMD(0, 0, 1));

  Matrix4 proj;
  proj.Perspective(3.14159265f / 2, 1, 1, 3);
  EXPECT_NEAR(proj[0][0], 1.0f, 1e-6f);
  EXPECT_NEAR(proj[1][1], 1.0f, 1e-6f);
  EXPECT_EQ(proj[2][2], -2.0f);
  EXPECT_EQ(proj[2][3], -3.0f);
  EXPECT_EQ(proj[3][2], -1.0f);
  Vector4 out;
  Matrix4 flat;
  flat.Identity();
  flat[3][3] = 0.0f;
  flat.Project_Point(Vector3SIMD(1, 2, 3), out);
  EXPECT_EQ(out.X, 1.0f * (1.0f / 1e-4f));

  m.Identity();
  m.Look_Along(Vector3SIMD(0, 1, 0), Vector3SIMD(0, 0, 1));
  Expect_Columns(m, {-1, 0, 0}, {0, -1, 0}, {0, 0, 1});
  m.Look_At(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 0, 0), 0.0f);
  Expect_Columns(m, {0, -1, 0}, {0, 0, 1}, {-1, 0, 0});
  m.Look_At(Vector3SIMD(0, 0, 0), Vector3SIMD(0, 0, 5), 0.0f);
  Expect_Columns(m, {0, -1, 0}, {-1, 0, 0}, {0, 0, -1});
  m.Look_At(Vector3SIMD(2, 2, 2), Vector3SIMD(2, 2, 2), 0.0f);
  Expect_Columns(m, {0, -1, 0}, {0, 0, 1}, {-1, 0, 0});

  m.Identity();
  m.Scale_Local(2, 3, 4);
  float sx, sy, sz;
  m.Get_Scale(&sx, &sy, &sz);
  EXPECT_EQ(sx, 2.0f);
  EXPECT_EQ(sy, 3.0f);
  EXPECT_EQ(sz, 4.0f);
}

// Directions at angles from 0 to a half turn apart, about random axes: the rotation is
// checked in double against the target (R from = to), for being orthonormal with
// determinant 1, and through Reflect_In_Plane, which carries planes tilted by the same
// angles from z at distances 1e-3, 1 and 1e5: points on the plane stay, points off it
// swap sides.
TEST(MatrixTest, FromToRotationTurnsEveryDirectionOntoItsTarget) {
  std::mt19937 rng(118);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double pi = 3.14159265358979323846;
  const double angles[] = {0.0,      1e-6,     1e-5,      1e-4,      1e-3,      0.01,
                           0.014,    0.5,      pi / 2,    pi - 0.014, pi - 1e-3, pi - 1e-4,
                           pi - 1e-6, pi};
  auto random_unit = [&] {
    double v[3];
    double l = 0.0;
    do {
      l = 0.0;
      for (double& c : v) { c = unit(rng); l += c * c; }
    } while (l < 0.01 || l > 1.0);
    l = std::sqrt(l);
    return std::array<double, 3>{v[0] / l, v[1] / l, v[2] / l};
  };
  for (const double angle : angles) {
    SCOPED_TRACE(angle);
    for (int round = 0; round < 200; ++round) {
      const std::array<double, 3> f = random_unit();
      std::array<double, 3> k = random_unit();  // made perpendicular to f
      const double fk = f[0] * k[0] + f[1] * k[1] + f[2] * k[2];
      double kl = 0.0;
      for (int i = 0; i < 3; ++i) { k[i] -= fk * f[i]; kl += k[i] * k[i]; }
      kl = std::sqrt(kl);
      for (double& c : k) c /= kl;
      const Vector3SIMD from{float(f[0]), float(f[1]), float(f[2])};
      const Vector3SIMD to(float(std::cos(angle) * f[0] + std::sin(angle) * k[0]),
                           float(std::cos(angle) * f[1] + std::sin(angle) * k[1]),
                           float(std::cos(angle) * f[2] + std::sin(angle) * k[2]));
      Matrix3d r;
      r.From_To_Rotation(from, angle == pi ? Vector3SIMD() - from : to);
      const Vector3SIMD target = angle == pi ? Vector3SIMD() - from : to;
      double worst_image = 0.0, worst_ortho = 0.0;
      for (int i = 0; i < 3; ++i) {
        const double image = double(r[i][0]) * from.X + double(r[i][1]) * from.Y + double(r[i][2]) * from.Z;
        worst_image = std::max(worst_image, std::fabs(image - double(target[i])));
        for (int j = 0; j < 3; ++j) {
          double dot = 0.0;
          for (int c = 0; c < 3; ++c) dot += double(r[c][i]) * double(r[c][j]);
          worst_ortho = std::max(worst_ortho, std::fabs(dot - (i == j ? 1.0 : 0.0)));
        }
      }
      const double det = double(r[0][0]) * (double(r[1][1]) * r[2][2] - double(r[1][2]) * r[2][1]) -
                         double(r[0][1]) * (double(r[1][0]) * r[2][2] - double(r[1][2]) * r[2][0]) +
                         double(r[0][2]) * (double(r[1][0]) * r[2][1] - double(r[1][1]) * r[2][0]);
      ASSERT_LT(worst_image, 2e-6) << "R from is not to";
      ASSERT_LT(worst_ortho, 2e-6) << "R is not orthonormal";
      ASSERT_NEAR(det, 1.0, 2e-6);
      EXPECT_EQ(r[0][3], 0.0f);
      EXPECT_EQ(r[1][3], 0.0f);
      EXPECT_EQ(r[2][3], 0.0f);
    }
    // A plane whose normal lies at this angle from z, at distances 1e-3, 1 and 1e5.
    if (angle == pi) continue;
    for (const float distance : {1e-3f, 1.0f, 1e5f}) {
      SCOPED_TRACE(distance);
      const Vector3SIMD n(float(std::sin(angle)), 0.0f, float(std::cos(angle)));
      const Plane plane(n, distance);
      Matrix3d mirror;
      mirror.Identity();
      mirror.Reflect_In_Plane(plane);
      for (int round = 0; round < 50; ++round) {
        const double a = unit(rng) * distance, b = unit(rng) * distance, h = unit(rng) * distance;
        // p = n D + a u + b y + h n, with u = (cos, 0, -sin) and y along the plane.
        const double nx = std::sin(angle), nz = std::cos(angle);
        const double p[3] = {nx * (distance + h) + a * nz, b, nz * (distance + h) - a * nx};
        const double want[3] = {p[0] - 2.0 * h * nx, p[1], p[2] - 2.0 * h * nz};
        Vector3SIMD got;
        mirror.Transform_Point(Vector3SIMD(float(p[0]), float(p[1]), float(p[2])), got);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(double(got[i]), want[i], 1e-5 * 2.0 * distance);
      }
    }
  }
}

TEST(MatrixTest, InversesAndEuler) {
  Matrix22 out;
  Matrix22(1, 2, 2, 4).Invert(out);
  const Matrix22 identity(1, 0, 0, 1), swap(0, 1, 1, 0);
  EXPECT_EQ(std::memcmp(&out, &identity, sizeof out), 0);
  swap.Invert(out);
  EXPECT_EQ(std::memcmp(&out, &swap, sizeof out), 0);

  Matrix3d t;
  t.Identity();
  t.Set_Translation(Vector3SIMD(1, 2, 3));
  Matrix3d inv;
  t.Invert(inv);
  Vector3SIMD tr;
  inv.Get_Translation(tr);
  Expect_Near(tr, Vector3SIMD(-1, -2, -3));
  t.Invert_Rotation(inv);
  Matrix3d id;
  id.Identity();
  EXPECT_EQ(std::memcmp(&inv, &id, sizeof inv), 0);

  Matrix3d sum;
  Matrix3d a = id, b = id;
  a.Set_Translation(Vector3SIMD(1, 2, 3));
  b.Set_Translation(Vector3SIMD(10, 20, 30));
  Matrix3d::Product(a, b, sum);
  sum.Get_Translation(tr);
  Expect_Near(tr, Vector3SIMD(11, 22, 33));

  float x, y, z;
  id.To_Euler_Angles(&x, &y, &z);
  EXPECT_EQ(x + y + z, 0.0f);
  Matrix3d rx = id;
  rx.Rotate_Local_X(0.3f);
  rx.To_Euler_Angles(&x, &y, &z);
  EXPECT_NEAR(x, 0.3f, 1e-6f);
  EXPECT_NEAR(y, 0.0f, 1e-6f);
  EXPECT_NEAR(z, 0.0f, 1e-6f);
  Matrix3d rz = id;
  rz.Rotate_Local_Z(1.5707964f);
  rz.To_Euler_Angles(&x, &y, &z);
  EXPECT_EQ(z, 1.5707964f);
  EXPECT_EQ(x, 0.0f);
}

// The homogeneous divide for w from 1 down past the smallest floats, either sign, with
// points at 1e-3, 1 and 1e5, against the divide in double: a w the float can invert is
// divided by as it is; only a w of 0, or one whose reciprocal would overflow, stands as
// 1e-4 with its sign. A quotient past the float range comes out as an infinity of its sign.
TEST(MatrixTest, ProjectPointDividesByTheTrueW) {
  const float ws[] = {1.0f,   -1.0f,   1e-3f,  1e-4f,   9.9e-5f, 1e-5f,  -1e-5f,        1e-7f,  -1e-7f,
                      1e-20f, 1e-30f, 1.2e-38f, -1.2e-38f, 1e-39f, -1e-39f, 1e-45f, 0.0f,   -0.0f};
  for (const double scale : {1e-3, 1.0, 1e5}) {
    for (const float w : ws) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << " w " << w);
      const Vector3SIMD p(float(1 * scale), float(-2 * scale), float(3 * scale));
      Matrix4 m;
      m.Identity();
      m[3][3] = w;
      Vector4 out;
      m.Project_Point(p, out);
      const double reciprocal = 1.0 / double(w);
      const bool stands_in = w == 0.0f || std::fabs(reciprocal) > double(std::numeric_limits<float>::max());
      const double divisor = stands_in ? double(std::signbit(w) && w != 0.0f ? -1e-4f : 1e-4f) : double(w);
      const double expected[3] = {p.X / divisor, p.Y / divisor, p.Z / divisor};
      const float got[3] = {out.X, out.Y, out.Z};
      for (int i = 0; i < 3; ++i) {
        if (std::fabs(expected[i]) > double(std::numeric_limits<float>::max())) {
          EXPECT_TRUE(std::isinf(got[i]) && std::signbit(got[i]) == std::signbit(expected[i])) << i << " " << got[i];
        } else {
          EXPECT_NEAR(got[i], expected[i], 4e-7 * std::fabs(expected[i])) << i;
        }
      }
      EXPECT_NEAR(out.W, 1.0, 2e-7);
    }
  }
}

// Look_Along keeps its basis for directions and ups of any length a float holds: column 1
// is -dir, column 0 is dir x up turned to -dir x up, column 2 the part of up across dir,
// each unit and times the matrix's scale, against the same steps in long double.
TEST(MatrixTest, LookAlongGivesAUnitBasisAtEveryLength) {
  struct Case {
    Vector3SIMD dir, up;
  };
  const Case shapes[] = {{{0.6f, 0.8f, 0}, {0, 0, 1}}, {{0, 1, 0}, {0, 0, 1}}, {{1, -2, 3}, {0.3f, 0.1f, 1}},
                         {{0, 0, -1}, {1, 0, 0}}};
  for (const Case& shape : shapes) {
    for (const double dir_length : {1e-30, 1e-19, 1e-13, 1e-3, 1.0, 1e5, 1e10, 1e15, 1e19, 1e30}) {
      for (const double up_length : {1e-20, 1.0, 1e20}) {
        for (const float scale : {1.0f, 2.5f}) {
          SCOPED_TRACE(testing::Message() << "dir " << shape.dir.X << "," << shape.dir.Y << "," << shape.dir.Z
                                          << " x" << dir_length << " up x" << up_length << " scale " << scale);
          const Vector3SIMD dir = shape.dir * float(dir_length), up = shape.up * float(up_length);
          Matrix3d m;
          m.Identity();
          m.Scale_Local(scale, scale, scale);
          m.Look_Along(dir, up);
          using L3 = std::array<long double, 3>;
          auto cross = [](const L3& a, const L3& b) {
            return L3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
          };
          auto unit = [](const L3& a) {
            const long double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
            return L3{a[0] / n, a[1] / n, a[2] / n};
          };
          const L3 f{-(long double)dir.X, -(long double)dir.Y, -(long double)dir.Z};
          const L3 c0 = cross(f, L3{up.X, up.Y, up.Z});
          const L3 expected[3] = {unit(c0), unit(f), unit(cross(c0, f))};
          Vector3SIMD got[3];
          m.Get_Axes(&got[0], &got[1], &got[2]);
          for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(got[c].X, double(expected[c][0] * scale), 4e-7 * scale) << "column " << c;
            EXPECT_NEAR(got[c].Y, double(expected[c][1] * scale), 4e-7 * scale) << "column " << c;
            EXPECT_NEAR(got[c].Z, double(expected[c][2] * scale), 4e-7 * scale) << "column " << c;
          }
        }
      }
    }
  }
}

TEST(ShapesTest, PlanesAndMirrors) {
  const Plane z1(Vector3SIMD(0, 0, 1), 1.0f);
  Matrix3d id, mirrored;
  id.Identity();
  id.Mirror(z1, &mirrored);
  Expect_Columns(mirrored, {1, 0, 0}, {0, 1, 0}, {0, 0, -1});
  Vector3SIMD t;
  mirrored.Get_Translation(t);
  Expect_Near(t, Vector3SIMD(0, 0, 2));
  Matrix3d reflected = id;
  reflected.Reflect_In_Plane(z1);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(reflected[r][c], mirrored[r][c], 1e-5f);
  reflected.Reflect_In_Plane(z1);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(reflected[r][c], id[r][c], 1e-5f);

  EXPECT_EQ(z1.Classify_Point(Vector3SIMD(0, 0, 1.000005f)), 4);
  EXPECT_EQ(z1.Classify_Point(Vector3SIMD(0, 0, 1.00002f)), CULL_OUTSIDE);
  EXPECT_EQ(z1.Classify_Point(Vector3SIMD(0, 0, 0.99998f)), CULL_INSIDE);
  EXPECT_EQ(z1.Classify_Sphere(Sphere(Vector3SIMD(0, 0, 1.5f), 1.0f)), CULL_INTERSECT);
  Plane moved = z1;
  Matrix4 shift;
  shift.Identity();
  shift[2][3] = 5.0f;
  moved.Transform(shift);
  EXPECT_NEAR(moved.Distance, 6.0f, 1e-5f);
  Expect_Near(moved.Normal, Vector3SIMD(0, 0, 1));
  const Box3 unit(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 1, 1));
  EXPECT_EQ(Classify_Plane_Box(Plane(Vector3SIMD(0, 0, 1), -1.000005f), unit), CULL_INTERSECT);
  EXPECT_EQ(Classify_Plane_Box(Plane(Vector3SIMD(0, 0, 1), -2.0f), unit), CULL_OUTSIDE);
  EXPECT_EQ(Classify_Plane_Box(Plane(Vector3SIMD(0, 0, 1), 2.0f), unit), CULL_INSIDE);
  EXPECT_EQ(Classify_Plane_Box(z1, unit), CULL_INTERSECT);
}

TEST(ShapesTest, Boxes) {
  Box3 b(Vector3SIMD(0, 0, 0), Vector3SIMD(0, 0.00005f, 3));
  b.Set_Min_Extent();
  Expect_Near(b.Extent, Vector3SIMD(0.1f, 0.1f, 3));
  Box3 u(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 1, 1));
  Box3 self = u;
  self.Add_Box(u);
  EXPECT_EQ(std::memcmp(&self, &u, sizeof u), 0);
  u.Add_Box(Box3(Vector3SIMD(4, 0, 0), Vector3SIMD(1, 1, 1)));
  Expect_Near(u.Center, Vector3SIMD(2, 0, 0));
  Expect_Near(u.Extent, Vector3SIMD(3, 1, 1));

  struct Split {
    Box3i In;
    bool Ok;
    int Axis, Mid;
  } splits[] = {{{0, 0, 0, 1, 1, 1}, false, 0, 0},
                {{0, 0, 0, 4, 4, 2}, true, 0, 2},
                {{0, 0, 0, 3, 4, 4}, true, 1, 2},
                {{0, 0, 0, 2, 2, 5}, true, 2, 2}};
  for (const Split& s : splits) {
    Box3i first{9, 9, 9, 9, 9, 9}, second = first;
    EXPECT_EQ(s.In.Split_Longest_Axis(first, second), s.Ok);
    if (!s.Ok) {
      EXPECT_EQ(first.Min_X, 9);
      continue;
    }
    const int32_t* f = &first.Min_X;
    const int32_t* g = &second.Min_X;
    EXPECT_EQ(f[3 + s.Axis], s.Mid);
    EXPECT_EQ(g[s.Axis], s.Mid);
  }

  const Box3 unit(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 1, 1));
  Vector3SIMD hit;
  EXPECT_TRUE(unit.Intersect_Ray(Vector3SIMD(-5, 0, 0), Vector3(1, 0, 0), hit));
  Expect_Near(hit, Vector3SIMD(-1, 0, 0));
  EXPECT_FALSE(unit.Intersect_Ray(Vector3SIMD(-5, 0, 0), Vector3(-1, 0, 0), hit));
  EXPECT_TRUE(unit.Intersect_Ray(Vector3SIMD(0.5f, 0.25f, 0, 3), Vector3(1, 0, 0), hit));
  EXPECT_EQ(hit.W, 3.0f);
}

TEST(ShapesTest, KDOP) {
  const float a = float(1.0 / std::sqrt(3.0));
  EXPECT_EQ(KDOP_Directions()[3].X, a);
  KDOP26 k;
  k.From_Box3(Box3(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 1, 1)));
  EXPECT_EQ(k.Slabs[0].Max, 1.0f);
  EXPECT_EQ(k.Slabs[0].Negated_Min, 1.0f);
  EXPECT_NEAR(k.Slabs[3].Max, std::sqrt(3.0f), 1e-6f);
  EXPECT_NEAR(k.Slabs[3].Negated_Min, std::sqrt(3.0f), 1e-6f);
  EXPECT_NEAR(k.Slabs[7].Max, std::sqrt(2.0f), 1e-6f);
  Vector3SIMD out;
  EXPECT_TRUE(k.Contains_Push_Out(Vector3SIMD(0.9f, 0, 0), out));
  Expect_Near(out, Vector3SIMD(0.1f, 0, 0));
  EXPECT_FALSE(k.Contains_Push_Out(Vector3SIMD(2, 0, 0), out));

  KDOP26 point;
  const Vector3SIMD p(0.3f, -2, 5);
  point.Build(1, &p);
  EXPECT_TRUE(point.Contains(p));
  KDOP26 small;
  small.From_Box3(Box3(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 1, 1)));
  small.Slabs[7].Max = 1.0f;  // cut the (b, b, 0) corner
  EXPECT_FALSE(small.Contains(Vector3SIMD(0.9f, 0.9f, 0)));
  EXPECT_TRUE(small.Contains(Vector3SIMD(0.9f, -0.9f, 0)));
  KDOP26 both;
  EXPECT_TRUE(both.Intersect(k, k));
  EXPECT_EQ(std::memcmp(&both, &k, sizeof k), 0);
  KDOP26 far;
  far.From_Box3(Box3(Vector3SIMD(5, 0, 0), Vector3SIMD(1, 1, 1)));
  EXPECT_FALSE(both.Intersect(k, far));
  EXPECT_LT(both.Slabs[0].Max, -both.Slabs[0].Negated_Min);
}

TEST(ShapesTest, OrientedBoxes) {
  OrientedBox2 box;
  EXPECT_EQ(box.Axes[0].X, 1.0f);
  box.From_Center_Size(Vector2(0, 0), 1);
  Expect_Near(box.Corner_PP(), Vector2(-1, 1));
  OrientedBox2 other;
  other.From_Center_Size(Vector2(2, 3), 1);
  Box3 b3;
  other.To_Box3(b3);
  Expect_Near(b3.Center, Vector3SIMD(2, 3, 0));
  Expect_Near(b3.Extent, Vector3SIMD(1, 1, 0));
  EXPECT_FLOAT_EQ(box.Min_Overlap_Ratio(box), 1.0f);
  EXPECT_EQ(box.Max_Separation(box), 0.0f);
  EXPECT_TRUE(box.Intersects(box));
  other.Center = Vector2(2.5f, 0);
  EXPECT_FALSE(box.Intersects(other));
  EXPECT_FLOAT_EQ(box.Max_Separation(other), 0.5f);
  OrientedBox2 seg;
  seg.From_Segment(Vector2(0, 0), Vector2(0, 0.5f), 1);
  Expect_Near(seg.Center, Vector2(0, 0.25f));
  Expect_Near(seg.Extent, Vector2(1, 0.5f));
  Expect_Near(seg.Axes[1], Vector2(0, 1));
  // A box given itself keeps its axes.
  OrientedBox2 turned;
  turned.From_Center_Size_Angle(Vector2(0, 0), 2, 2, 0.5f);
  const Matrix22 axes = turned.Axes;
  turned.From_Center_Extent_Axes(Vector2(1, 1), Vector2(2, 2), turned);
  EXPECT_EQ(std::memcmp(&turned.Axes, &axes, sizeof axes), 0);

  OrientedBox2 unit;
  unit.From_Center_Extent(Vector2(0, 0), Vector2(1, 1));
  Vector2 p0(-3, 0.5f), p1(3, 0.5f);
  EXPECT_TRUE(unit.Clip_Segment(p0, p1));
  EXPECT_NEAR(std::fabs(p0.X), 1.0f, 1e-6f);
  EXPECT_NEAR(std::fabs(p1.X), 1.0f, 1e-6f);
  EXPECT_NE(p0.X, p1.X);
  Vector2 q0(-3, 5), q1(3, 5);
  EXPECT_FALSE(unit.Clip_Segment(q0, q1));
  EXPECT_EQ(q0, Vector2(-3, 5));

  Segment2 s;
  s.Set(Vector2(0, 0), Vector2(10, 0));
  SegmentHit2 hit;
  EXPECT_TRUE(s.Intersect_Circle(Circle(Vector2(5, 0), 1), hit));
  EXPECT_FLOAT_EQ(hit.T, 0.6f);
  Expect_Near(hit.Normal, Vector2(1, 0));
  Vector2 c0, c1;
  Circle_Intersection_Points(Vector2(2, 0), 2, 2, c0, c1);
  Expect_Near(c0, Vector2(1, -1.7320508f));
  Expect_Near(c1, Vector2(1, 1.7320508f));
  Circle_Intersection_Points(Vector2(10, 0), 1, 1, c0, c1);
  Expect_Near(c0, Vector2(1, 0));
  Expect_Near(c1, Vector2(1, 0));
}

// Segments through circles of radius 1e-20 to 1e20, starting 2, 100 and 1e4 radii out,
// the circle up to a thousand radii from the origin, against the exit worked out in long
// double: a clear exit within the segment is hit there (T, the point within a millionth
// of the largest coordinate, the normal within 1e-4 of the unit one) and only a record
// holding a smaller T keeps it; a clear miss, or an exit clearly past either end, leaves
// the record as it was. Set's length and direction hold too. In float the discriminant
// cancels (b^2 against 4 |o|^2 far from the circle) and leaves the range (|o|^2 past
// 1.8e19, the squared length past it too, which made the direction 0).
TEST(ShapesTest, SegmentIntersectCircleMatchesTheLongDoubleExitAtEveryScale) {
  using LD = long double;
  std::mt19937 rng(8074);
  shape_draws::For_Each_Radius_And_Reach(
      {1e-20f, 1e-3f, 1.0f, 1e5f, 1e18f, 1e20f}, {2.0f, 1e2f, 1e4f}, [&](float radius, float reach, int round) {
        const shape_draws::CircleSegmentDraw draw = shape_draws::Draw_Circle_Segment(rng, radius, reach, round);
        const Circle& circle = draw.Shape;
        const Vector2 &p0 = draw.Start, &p1 = draw.End;
        const LD dx = draw.Dx, dy = draw.Dy;
        const shape_draws::ExitRoot& exit = draw.Exit;
        Segment2 s;
        s.Set(p0, p1);
        const LD length = std::sqrt(dx * dx + dy * dy);
        bool right = std::fabs(s.Length - length) <= 1e-6L * length && std::fabs(s.Direction.X - dx / length) <= 1e-6L &&
                     std::fabs(s.Direction.Y - dy / length) <= 1e-6L;
        SegmentHit2 hit;
        const bool got = s.Intersect_Circle(circle, hit);
        if (exit.Kind == shape_draws::ExitRoot::Clear_Hit) {
          const LD magnitude = std::max({std::fabs(LD(p0.X)), std::fabs(LD(p0.Y)), std::fabs(LD(p1.X)),
                                         std::fabs(LD(p1.Y)), std::fabs(LD(circle.Center.X)),
                                         std::fabs(LD(circle.Center.Y))});
          const LD px = LD(p0.X) + dx * exit.U, py = LD(p0.Y) + dy * exit.U;
          const bool hit_right = got && std::fabs(hit.T - exit.U) * length <= 1e-6L * magnitude &&
                                 std::fabs(hit.Point.X - px) <= 1e-6L * magnitude &&
                                 std::fabs(hit.Point.Y - py) <= 1e-6L * magnitude &&
                                 std::fabs(hit.Normal.X - (px - circle.Center.X) / radius) <= 1e-4L &&
                                 std::fabs(hit.Normal.Y - (py - circle.Center.Y) / radius) <= 1e-4L;
          SegmentHit2 nearer;
          nearer.T = float(exit.U * 0.5L);
          const SegmentHit2 before = nearer;
          const bool kept = !s.Intersect_Circle(circle, nearer) && nearer.T == before.T && nearer.Point == before.Point;
          right = right && hit_right && kept;
        } else if (exit.Kind == shape_draws::ExitRoot::Clear_Miss) {
          const bool miss_right = !got && hit.T == 1.0f && hit.Point == Vector2() && hit.Normal == Vector2();
          right = right && miss_right;
        }
        return shape_draws::RoundResult{exit.Kind, right};
      });
}

// The crossing points of two circles of every size from 1e-30 to 1e30 (radii of half to
// one and a half sizes, centres up to three sizes apart: crossing, apart and one inside
// the other), against the rule in long double: each point within 1e-5 of the largest of
// the radii and the distance. In float the squares leave the range past 1.8e19 and
// vanish below 1e-19, and y^2 = r0^2 - x^2 cancels near touching circles.
TEST(ShapesTest, CircleIntersectionPointsMatchTheLongDoubleRuleAtEveryScale) {
  using LD = long double;
  std::mt19937 rng(8078);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), radius(0.5f, 1.5f);
  for (const float size : {1e-30f, 1e-20f, 1e-12f, 1e-3f, 1.0f, 1e5f, 1e12f, 1e18f, 1e20f, 1e30f}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    int wrong = 0;
    for (int round = 0; round < 4000; ++round) {
      const Vector2 d = Vector2(unit(rng), unit(rng)) * (2.2f * size);
      const float r0 = radius(rng) * size, r1 = radius(rng) * size;
      const LD dx = d.X, dy = d.Y, g = std::sqrt(dx * dx + dy * dy);
      const LD ux = g > 0 ? dx / g : dx, uy = g > 0 ? dy / g : dy;
      const LD lo = std::fabs(LD(r0) - r1), hi = LD(r0) + r1;
      const LD h = std::clamp(g, lo, hi);
      const LD x = (LD(r0) * r0 - LD(r1) * r1 + h * h) / (2 * h);
      const LD y = std::sqrt(std::max<LD>(LD(r0) * r0 - x * x, 0));
      const LD expect[2][2] = {{x * ux + y * uy, x * uy - y * ux}, {x * ux - y * uy, x * uy + y * ux}};
      const LD tolerance = 1e-5L * std::max({LD(r0), LD(r1), g});
      Vector2 out[2];
      Circle_Intersection_Points(d, r0, r1, out[0], out[1]);
      bool right = true;
      for (int i = 0; i < 2; ++i)
        right = right && std::fabs(out[i].X - expect[i][0]) <= tolerance && std::fabs(out[i].Y - expect[i][1]) <= tolerance;
      if (!right) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(GeometryTest, SegmentsAndTriangles) {
  Vector2 p;
  float ta = 9, tb = 9;
  EXPECT_TRUE(Segment_Intersect_2D({0, 0}, {2, 0}, {1, -1}, {1, 1}, &p, &ta, &tb));
  Expect_Near(p, Vector2(1, 0));
  EXPECT_EQ(ta, 0.5f);
  EXPECT_EQ(tb, 0.5f);
  EXPECT_FALSE(Segment_Intersect_2D({0, 0}, {1, 0}, {2, -1}, {2, 1}, &p, &ta, &tb));
  EXPECT_EQ(ta, 2.0f);
  Expect_Near(p, Vector2(2, 0));
  ta = 7;
  EXPECT_FALSE(Segment_Intersect_2D({0, 0}, {1, 0}, {0, 1}, {1, 1}, &p, &ta, &tb));
  EXPECT_EQ(ta, 7.0f);

  Vector2 a(-1, 0), b(1, 0);
  EXPECT_TRUE(Clip_Segment_Half_Plane(a, b, Vector2(1, 0), 0));
  EXPECT_EQ(a, Vector2(-1, 0));
  EXPECT_EQ(b, Vector2(0, 0));
  Vector2 c(1, 0), d(2, 0);
  EXPECT_FALSE(Clip_Segment_Half_Plane(c, d, Vector2(1, 0), 0));
  EXPECT_EQ(c, Vector2(1, 0));
  EXPECT_TRUE(Are_Collinear({0, 0}, {1, 1}, {2, 2}, 1e-4f));

  const ExitRectangle rect{0, 0, 10, 10};
  Expect_Near(rect.Rect_Exit_Point({5, 5}, {5, 20}), Vector2(5, 10));
  Expect_Near(rect.Rect_Exit_Point({5, 5}, {5, 5}), Vector2(0, 0));

  const Box3 box(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 1, 1));
  EXPECT_TRUE(Triangle_Box_Overlap(box, {-2, -2, 0}, {2, -2, 0}, {0, 2, 0}));
  // Bounding boxes overlap near the corner (1, 1, 1) but the plane x + y + z = 3.2 misses.
  EXPECT_FALSE(Triangle_Box_Overlap(box, {3.2f, 0, 0}, {0, 3.2f, 0}, {0, 0, 3.2f}));
  EXPECT_TRUE(Triangle_Box_Overlap(box, {2.8f, 0, 0}, {0, 2.8f, 0}, {0, 0, 2.8f}));
  {
    // Shapes that are no shapes overlap nothing: a NaN in any corner or in the box, or an
    // edge between two corners at the same infinity (it has no direction).
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Vector3SIMD inside[3] = {{0.5f, 0, 0}, {0, 0.5f, 0}, {0, 0, 0.5f}};
    for (int corner = 0; corner < 3; ++corner)
      for (int axis = 0; axis < 3; ++axis) {
        Vector3SIMD v[3] = {inside[0], inside[1], inside[2]};
        v[corner][axis] = nan;
        EXPECT_FALSE(Triangle_Box_Overlap(box, v[0], v[1], v[2])) << "NaN at corner " << corner << " axis " << axis;
        Box3 bad = box;
        bad.Center[axis] = nan;
        EXPECT_FALSE(Triangle_Box_Overlap(bad, inside[0], inside[1], inside[2])) << "NaN centre, axis " << axis;
        bad = box;
        bad.Extent[axis] = nan;
        EXPECT_FALSE(Triangle_Box_Overlap(bad, inside[0], inside[1], inside[2])) << "NaN extent, axis " << axis;
      }
    EXPECT_FALSE(Triangle_Box_Overlap(box, {inf, 0, 0}, {inf, 0.5f, 0}, {0, 0, 5.0f}));
    EXPECT_FALSE(Triangle_Box_Overlap(box, {0, -inf, 0}, {0.5f, -inf, 0}, {0, -inf, 0.5f}));
  }
  const TrianglePoints2 tri{{{5, 5}, {6, 5}, {5, 6}}};
  EXPECT_EQ(Triangle2_Rect_Overlap(tri, TriangleRect{0, 10, 10, 10}, 0.0f), CULL_INTERSECT);
  EXPECT_EQ(Triangle2_Rect_Overlap(tri, TriangleRect{20, 10, 10, 10}, 0.0f), CULL_OUTSIDE);
  const TrianglePoints2 corner{{{10.5f, 5}, {11, 5}, {10.5f, 5.5f}}};
  EXPECT_EQ(Triangle2_Rect_Overlap(corner, TriangleRect{0, 10, 10, 10}, 0.0f), CULL_OUTSIDE);
  EXPECT_EQ(Triangle2_Rect_Overlap(corner, TriangleRect{0, 10, 10, 10}, 0.8f), CULL_INTERSECT);
}

std::vector<uint8_t> Saved(const RangeClass& range, bool with_right = true) {
  MemoryFileClass file;
  {
    ChunkFile::ChunkFileWriterClass writer(&file, 0, 6, false);
    if (with_right) {
      EXPECT_TRUE(range.Save(writer));
    } else {
      writer.Open_Chunk(0);
      writer.Open_Micro_Chunk(0);
      writer.Write_Int32(range.Left);
      writer.Close_Micro_Chunk();
      writer.Close_Chunk();
    }
    EXPECT_TRUE(writer.Finish());
  }
  return std::vector<uint8_t>(file.Get_Buffer(), file.Get_Buffer() + file.Size());
}

TEST(RangeTest, SaveLoadAndTruncations) {
  const std::vector<uint8_t> bytes = Saved(RangeClass(3, -7));
  {
    MemoryFileClass file;
    file.Attach_Buffer(bytes.data(), uint32_t(bytes.size()));
    ChunkFile::ChunkFileReaderClass reader(&file);
    RangeClass loaded;
    EXPECT_TRUE(loaded.Load(reader));
    EXPECT_EQ(loaded, RangeClass(3, -7));
  }
  {
    const std::vector<uint8_t> left_only = Saved(RangeClass(4, 0), false);
    MemoryFileClass file;
    file.Attach_Buffer(left_only.data(), uint32_t(left_only.size()));
    ChunkFile::ChunkFileReaderClass reader(&file);
    RangeClass loaded(1, 99);
    EXPECT_TRUE(loaded.Load(reader));
    EXPECT_EQ(loaded, RangeClass(4, 99));
  }
  // Every truncation loads without harm; the full file alone is a sure success.
  for (size_t n = 0; n < bytes.size(); ++n) {
    MemoryFileClass file;
    file.Attach_Buffer(bytes.data(), uint32_t(n));
    ChunkFile::ChunkFileReaderClass reader(&file);
    RangeClass loaded(11, 12);
    const bool ok = loaded.Load(reader);
    // Each field is the file's value or untouched.
    if (ok) {
      EXPECT_TRUE(loaded.Left == 3 || loaded.Left == 11) << n;
      EXPECT_TRUE(loaded.Right == -7 || loaded.Right == 12) << n;
    }
  }
  RangeClass r(1, 2);
  r.Reset();
  EXPECT_EQ(r, RangeClass(-1, -1));
}

// A vector mirrored in a plane at lengths 1e-5, 1 and 1e5 (and through Matrix3d::Mirror,
// whose columns are mirrored the same way): the mirror image at every length, against the
// exact reflection in double.
TEST(ShapesTest, ReflectMirrorsVectorsOfEveryLength) {
  Plane plane;
  plane.Normal = Vector3SIMD(0.6f, 0.0f, 0.8f);
  plane.Distance = 0.0f;
  for (const float length : {1e-5f, 1.0f, 1e5f}) {
    SCOPED_TRACE(length);
    const Vector3SIMD v(1.0f * length, 2.0f * length, -3.0f * length);
    const double n[3] = {0.6f, 0.0f, 0.8f};
    const double d = 2.0 * (n[0] * v.X + n[1] * v.Y + n[2] * v.Z);
    const double expected[3] = {v.X - d * n[0], v.Y - d * n[1], v.Z - d * n[2]};
    const Vector3SIMD r = plane.Reflect(v);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], expected[i], 1e-6 * length) << i;
    Matrix3d m;
    m.Set_Axes(v, Vector3SIMD(0, length, 0), Vector3SIMD(0, 0, length));
    Matrix3d mirrored;
    m.Mirror(plane, &mirrored);
    Vector3SIMD x, y, z;
    mirrored.Get_Axes(&x, &y, &z);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], expected[i], 1e-6 * length) << i;
  }
  const Vector3SIMD zero = plane.Reflect(Vector3SIMD(0, 0, 0));
  EXPECT_EQ(zero.X, 0.0f);
  EXPECT_EQ(zero.Y, 0.0f);
  EXPECT_EQ(zero.Z, 0.0f);
}

// Planes through three points, planes from an equation's coefficients, vectors mirrored
// in a plane and boxes along a segment, at sizes from 1e-30 to 1e30 (with 1e19, 3e19 and
// 1e20 about the bound where a length's square leaves float's range), at the origin and
// a thousand sizes out, against the same rules in long double on the same floats: unit
// normals and axes within 1e-5, distances, lengths and centres within 1e-5 of the inputs'
// size. In float the squares of lengths (the fourth power of the size for a cross
// product) left the range or vanished, giving an infinite or zero length: a zero normal,
// the collinear fallback, a vector returned unmirrored, a box without axes. Seed 8083.
TEST(ShapesTest, PlanesAndSegmentBoxesMatchTheLongDoubleRulesAtEveryScale) {
  using LD = long double;
  std::mt19937 rng(8083);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const auto length3 = [](const LD* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
  for (const float size : {1e-30f, 1e-20f, 1e-12f, 1e-3f, 1.0f, 1e5f, 1e9f, 1e12f, 1e18f, 1e19f, 3e19f, 1e20f, 1e30f}) {
    for (const float out : {0.0f, 1e3f}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " out " << out);
      int points_wrong = 0, equation_wrong = 0, reflect_wrong = 0, box_wrong = 0;
      for (int round = 0; round < 1000; ++round) {
        const Vector3SIMD centre = Vector3SIMD(unit(rng), unit(rng), unit(rng)) * (out * size);
        const auto near = [&] { return centre + Vector3SIMD(unit(rng), unit(rng), unit(rng)) * size; };
        // Through three points.
        {
          const Vector3SIMD p0 = near(), p1 = near(), p2 = near();
          LD u[3], v[3], n[3];
          for (int i = 0; i < 3; ++i) u[i] = LD(p1[i]) - p0[i], v[i] = LD(p2[i]) - p0[i];
          n[0] = u[1] * v[2] - u[2] * v[1], n[1] = u[2] * v[0] - u[0] * v[2], n[2] = u[0] * v[1] - u[1] * v[0];
          const LD n_length = length3(n);
          Plane plane;
          plane.From_Points(p0, p1, p2);
          LD distance = 0, normal_error = 0, reach = 0;
          for (int i = 0; i < 3; ++i) {
            distance += p0[i] * (n[i] / n_length);
            normal_error = std::max(normal_error, std::fabs(plane.Normal[i] - n[i] / n_length));
            reach = std::max(reach, std::fabs(LD(p0[i])));
          }
          if (!(normal_error <= 1e-5L && std::fabs(plane.Distance - distance) <= 1e-5L * reach)) ++points_wrong;
        }
        // From the coefficients a, b, c (of the size) and d (out sizes and more).
        {
          const float a = unit(rng) * size, b = unit(rng) * size, c = unit(rng) * size, d = unit(rng) * size * (1 + out);
          const LD length = std::sqrt(LD(a) * a + LD(b) * b + LD(c) * c);
          Plane plane;
          plane.From_Equation(a, b, c, d);
          const LD distance = -LD(d) / length;
          if (!(std::fabs(plane.Normal.X - a / length) <= 1e-5L && std::fabs(plane.Normal.Y - b / length) <= 1e-5L &&
                std::fabs(plane.Normal.Z - c / length) <= 1e-5L && plane.Normal.W == 0.0f &&
                std::fabs(plane.Distance - distance) <= 1e-5L * std::fabs(distance)))
            ++equation_wrong;
        }
        // A vector of the size mirrored in a plane with a unit normal.
        {
          Plane plane;
          plane.Randomize(1.0f);
          const Vector3SIMD w = Vector3SIMD(unit(rng), unit(rng), unit(rng)) * size;
          LD dot = 0, r[3], w_long[3];
          for (int i = 0; i < 3; ++i) dot += LD(plane.Normal[i]) * w[i], w_long[i] = w[i];
          for (int i = 0; i < 3; ++i) r[i] = w[i] - 2 * dot * plane.Normal[i];
          const LD scale = length3(w_long) / length3(r);
          const Vector3SIMD mirrored = plane.Reflect(w);
          LD error = 0;
          for (int i = 0; i < 3; ++i) error = std::max(error, std::fabs(mirrored[i] - r[i] * scale));
          if (!(error <= 1e-5L * length3(w_long))) ++reflect_wrong;
        }
        // A box along a segment (segments shorter than 1 take the axis (0, 1) and length 1).
        {
          const Vector3SIMD q0 = near(), q1 = near();
          OrientedBox2 box;
          box.From_Segment(Vector2(q0.X, q0.Y), Vector2(q1.X, q1.Y), 0.5f);
          const LD dx = LD(q0.X) - q1.X, dy = LD(q0.Y) - q1.Y, length = std::sqrt(dx * dx + dy * dy);
          const bool short_one = length < 1;
          const LD nx = short_one ? 0 : dx / length, ny = short_one ? 1 : dy / length, l = short_one ? 1 : length;
          const LD reach = std::max({std::fabs(LD(q0.X)), std::fabs(LD(q0.Y)), std::fabs(LD(q1.X)), std::fabs(LD(q1.Y))});
          if (!(std::fabs(box.Center.X - (LD(q0.X) + q1.X) / 2) <= 1e-5L * reach &&
                std::fabs(box.Center.Y - (LD(q0.Y) + q1.Y) / 2) <= 1e-5L * reach && box.Extent.X == 0.5f &&
                std::fabs(box.Extent.Y - l / 2) <= 1e-5L * l && std::fabs(box.Axis1().X - nx) <= 1e-5L &&
                std::fabs(box.Axis1().Y - ny) <= 1e-5L && std::fabs(box.Axis0().X + ny) <= 1e-5L &&
                std::fabs(box.Axis0().Y - nx) <= 1e-5L))
            ++box_wrong;
        }
      }
      EXPECT_EQ(points_wrong, 0);
      EXPECT_EQ(equation_wrong, 0);
      EXPECT_EQ(reflect_wrong, 0);
      EXPECT_EQ(box_wrong, 0);
    }
  }
}

// A camera at an eye looking at a target from 1e-30 to 1e30 away (and 1e19, 3e19, 1e20
// about the bound where a distance's square leaves float's range), the eye at the origin
// or a thousand distances out, against the rule in long double on the same floats: the
// three columns within 1e-5 and the eye as translation. In float the squared horizontal
// and full distances left the range past 1.8e19 (zero axes) and vanished below 1e-19
// (the looking-along-X fallback). Seed 8085.
TEST(MatrixTest, LookAtMatchesTheLongDoubleRuleAtEveryDistance) {
  using LD = long double;
  std::mt19937 rng(8085);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const float size : {1e-30f, 1e-20f, 1e-3f, 1.0f, 1e5f, 1e18f, 1e19f, 3e19f, 1e20f, 1e30f}) {
    for (const float out : {0.0f, 1e3f}) {
      SCOPED_TRACE(testing::Message() << "distance " << size << " out " << out);
      int wrong = 0;
      for (int round = 0; round < 1000; ++round) {
        const Vector3SIMD eye = Vector3SIMD(unit(rng), unit(rng), unit(rng)) * (out * size);
        const Vector3SIMD target = eye + Vector3SIMD(unit(rng), unit(rng), unit(rng)) * size;
        const LD hx = LD(target.X) - eye.X, hy = LD(target.Y) - eye.Y, dz = LD(target.Z) - eye.Z;
        const LD h = std::sqrt(hx * hx + hy * hy), l = std::sqrt(hx * hx + hy * hy + dz * dz);
        if (h == 0) continue;
        const LD r = hx / h, o = hy / h, t = h / l, u = dz / l;
        const LD expected[3][3] = {{o, -r, 0}, {-r * u, -o * u, t}, {-r * t, -o * t, -u}};
        Matrix3d m;
        m.Look_At(eye, target, 0.0f);
        Vector3SIMD columns[3], at;
        m.Get_Axes(&columns[0], &columns[1], &columns[2]);
        m.Get_Translation(at);
        LD error = 0;
        for (int c = 0; c < 3; ++c)
          for (int i = 0; i < 3; ++i) error = std::max(error, std::fabs(columns[c][i] - expected[c][i]));
        if (!(error <= 1e-5L && at.X == eye.X && at.Y == eye.Y && at.Z == eye.Z)) ++wrong;
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// Triangles against boxes of sizes from 1e-20 to 1e30, at the origin and a thousand sizes
// out, against the separating-axis test in long double on the same floats (the nine edge
// axes, the three faces and the triangle's normal, each gap measured in lengths): a
// triangle clearly apart on some axis (by 1e-3 of the size) does not overlap, one that
// clearly reaches into the box on every axis does. In float the normal's square left the
// range past sizes of 4e9 (a zero normal, so the plane never separated) and vanished below
// 1e-10, and the plane's 1e-5 counted small shapes that far apart as touching. Seed 8087.
TEST(ShapesTest, TriangleBoxOverlapMatchesTheLongDoubleSeparatingAxesAtEveryScale) {
  using LD = long double;
  std::mt19937 rng(8087);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), half(0.2f, 1.0f);
  for (const float size : {1e-20f, 1e-8f, 1e-3f, 1.0f, 1e5f, 1e9f, 1e12f, 1e18f, 1e30f}) {
    for (const float out : {0.0f, 1e3f}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " out " << out);
      int wrong = 0, apart = 0, overlapping = 0;
      for (int round = 0; round < 2000; ++round) {
        const Vector3SIMD centre = Vector3SIMD(unit(rng), unit(rng), unit(rng)) * (out * size);
        const Box3 box(centre, Vector3SIMD(half(rng), half(rng), half(rng)) * size);
        Vector3SIMD v[3];
        for (Vector3SIMD& p : v) p = centre + Vector3SIMD(unit(rng), unit(rng), unit(rng)) * (2.5f * size);
        LD q[3][3], h[3], e[3][3];
        for (int i = 0; i < 3; ++i) {
          h[i] = box.Extent[i];
          for (int k = 0; k < 3; ++k) q[i][k] = LD(v[i][k]) - box.Center[k];
        }
        for (int i = 0; i < 3; ++i)
          for (int k = 0; k < 3; ++k) e[i][k] = q[(i + 1) % 3][k] - q[i][k];
        // The largest gap over the axes, in lengths (negative: the depth of the overlap).
        LD gap = -1e300L;
        const auto axis_gap = [&](const LD* l) {
          const LD length = std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
          if (!(length > 0)) return;
          LD lo = 1e300L, hi = -1e300L;
          for (int i = 0; i < 3; ++i) {
            const LD p = q[i][0] * l[0] + q[i][1] * l[1] + q[i][2] * l[2];
            lo = std::min(lo, p), hi = std::max(hi, p);
          }
          const LD r = h[0] * std::fabs(l[0]) + h[1] * std::fabs(l[1]) + h[2] * std::fabs(l[2]);
          gap = std::max(gap, std::max(lo - r, -r - hi) / length);
        };
        for (int a = 0; a < 3; ++a) {
          for (int i = 0; i < 3; ++i) {
            LD axis[3] = {0, 0, 0}, l[3];
            axis[a] = 1;
            l[0] = axis[1] * e[i][2] - axis[2] * e[i][1], l[1] = axis[2] * e[i][0] - axis[0] * e[i][2],
            l[2] = axis[0] * e[i][1] - axis[1] * e[i][0];
            axis_gap(l);
          }
          LD face[3] = {0, 0, 0};
          face[a] = 1;
          axis_gap(face);
        }
        const LD normal[3] = {e[0][1] * e[1][2] - e[0][2] * e[1][1], e[0][2] * e[1][0] - e[0][0] * e[1][2],
                              e[0][0] * e[1][1] - e[0][1] * e[1][0]};
        axis_gap(normal);
        const bool got = Triangle_Box_Overlap(box, v[0], v[1], v[2]);
        if (gap > 1e-3L * size) {
          ++apart;
          if (got) ++wrong;
        } else if (gap < -1e-3L * size) {
          ++overlapping;
          if (!got) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0);
      EXPECT_GT(apart, 100);
      EXPECT_GT(overlapping, 100);
    }
  }
}

}  // namespace
