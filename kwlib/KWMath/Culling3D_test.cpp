#include "KWMath/Culling3D.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "KWCore/Random.h"
#include "testing/KWMath/ShapeDraws.h"

#if KW_HAVE_BULLET
#include <LinearMath/btAabbUtil2.h>
#endif

namespace {

Box3 Box_From_Min_Max(const Vector3SIMD& lo, const Vector3SIMD& hi) {
  return Box3((lo + hi) * 0.5f, (hi - lo) * 0.5f);
}

Matrix3d Identity() {
  Matrix3d m;
  m.Identity();
  return m;
}

// A camera at (1, 2, 3) turned 0.3 rad about Y, looking down its -Z.
Matrix3d Known_Camera() {
  Matrix3d m = Identity();
  m.Rotate_Local_Y(0.3f);
  m.Set_Translation(Vector3SIMD(1.0f, 2.0f, 3.0f));
  return m;
}

TEST(Culling3D, ClassifyBoxBoxTable) {
  const Box3 unit(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 1, 1));
  struct Case {
    Vector3SIMD center, extent;
    int32_t expected;
  } cases[] = {
      {{2.0f, 0, 0}, {1, 1, 1}, CULL_INTERSECT},      // touching faces
      {{2.001f, 0, 0}, {1, 1, 1}, CULL_OUTSIDE},
      {{0, 0, 0}, {1, 1, 1}, CULL_INTERSECT},         // equal is not inside
      {{0.2f, 0, 0}, {0.5f, 0.5f, 0.5f}, CULL_INSIDE},
      {{0.5f, 0, 0}, {0.5f, 0.5f, 0.5f}, CULL_INTERSECT},  // touches A's face from within
      {{0, 0, -5}, {0.5f, 0.5f, 0.5f}, CULL_OUTSIDE},
      {{NAN, 0, 0}, {1, 1, 1}, CULL_INTERSECT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Classify_Box_Box(unit, Box3(c.center, c.extent)), c.expected) << c.center.X << " " << c.center.Z;
}

TEST(Culling3D, PlaneFromPointsAndOperations) {
  Plane p;
  p.From_Points(Vector3SIMD(1, 1, 7), Vector3SIMD(2, 2, 8), Vector3SIMD(3, 3, 9));
  EXPECT_EQ(p.Normal.X, 0.0f);
  EXPECT_EQ(p.Normal.Z, 1.0f);
  EXPECT_EQ(p.Distance, 7.0f);

  p.From_Points(Vector3SIMD(0, 0, 2), Vector3SIMD(1, 0, 2), Vector3SIMD(0, 1, 2));
  EXPECT_FLOAT_EQ(p.Normal.Z, 1.0f);
  EXPECT_FLOAT_EQ(p.Distance, 2.0f);
  const Vector3SIMD m = p.Mirror_Point(Vector3SIMD(1, 2, 5, 9));
  EXPECT_FLOAT_EQ(m.Z, -1.0f);
  EXPECT_EQ(m.W, 9.0f);
  EXPECT_FLOAT_EQ(p.Origin_Point().Z, 2.0f);

  Plane q(Vector3SIMD(0, 0, 4), 8.0f);
  q.Normalize();
  EXPECT_FLOAT_EQ(q.Normal.Z, 1.0f);
  EXPECT_FLOAT_EQ(q.Distance, 2.0f);

  Vector3SIMD point;
  float t = -1;
  EXPECT_TRUE(p.Intersect_Line(Vector3SIMD(0, 0, 0), Vector3SIMD(0, 0, 1), &point, &t));
  EXPECT_FLOAT_EQ(t, 2.0f);  // beyond the segment: t is not limited
  EXPECT_FLOAT_EQ(point.Z, 2.0f);
  EXPECT_FALSE(p.Intersect_Line(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 0, 0), &point, &t));
  EXPECT_EQ(t, 0.0f);
  EXPECT_EQ(point.X, 0.0f);

  EXPECT_TRUE(p.Intersect_Slab(Vector3SIMD(0, 0, 0), Vector3SIMD(0, 0, 4), 0.5f, &point));
  EXPECT_FLOAT_EQ(point.Z, 1.5f);
  EXPECT_FALSE(p.Intersect_Slab(Vector3SIMD(0, 0, 0), Vector3SIMD(0, 0, 1), 0.5f, &point));
  EXPECT_TRUE(p.Intersect_Slab(Vector3SIMD(0, 0, 2.25f), Vector3SIMD(1, 0, 2.25f), 0.5f, &point));
  EXPECT_FALSE(p.Intersect_Slab(Vector3SIMD(0, 0, 3), Vector3SIMD(1, 0, 3), 0.5f, &point));
}

// The plane's line and slab answers and its normalisation against long double from the
// same floats: a normal not of unit length, a plane 1e7 from the origin with a point
// half a unit off it (where the floats' rounding is as large as that offset), a line
// whose direction is within a few times the parallel bound of the plane, a line without
// length and a normal whose square leaves float's range.
TEST(Culling3D, PlaneLineSlabAndNormalizeMatchLongDouble) {
  using LD = long double;
  struct Case {
    const char* name;
    Vector3SIMD normal;
    float distance;
    Vector3SIMD p0, p1;
    float half_thickness;
  };
  const Vector3SIMD tilted(0.6f, 0.8f, 0.0f);
  const Vector3SIMD far_point(6000001.5f, 7999998.0f, 0.0f);  // 0.46 below the plane at 1e7
  const Case cases[] = {
      {"unit", {0, 0, 1}, 2.0f, {0, 0, 0}, {0, 0, 1}, 0.5f},
      {"long normal", {0, 0, 2}, 2.0f, {0, 0, 0}, {0, 0, 1}, 0.5f},
      {"short normal", {0, 3e-3f, 4e-3f}, 5e-3f, {0, 0, -2}, {0, 1, 3}, 1e-3f},
      {"far, toward", tilted, 1e7f, far_point, far_point + tilted, 0.25f},
      {"far, away", tilted, 1e7f, far_point, far_point - tilted, 0.25f},
      {"near parallel", tilted, 1e3f, {0, 0, 0}, {0.8f, -0.6f + 1.3e-4f, 0}, 0.5f},
      {"tiny normal, parallel", {0, 0, 1e-25f}, 1e-25f, {0, 0, 0}, {1, 0, 0}, 1e-26f},
      {"tiny normal, across", {0, 0, 1e-25f}, 1e-25f, {0, 0, 0}, {1, 0, 3}, 1e-26f},
      {"no length", {0, 0, 1}, 1.0f, {0, 0, 0}, {0, 0, 0}, 0.5f},
      {"huge normal", {3e19f, 4e19f, 0}, 5e19f, {0, 0, 0}, {1, 1, 0}, 1e18f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plane plane(c.normal, c.distance);
    const LD n[3] = {c.normal.X, c.normal.Y, c.normal.Z};
    const LD d[3] = {LD(c.p1.X) - c.p0.X, LD(c.p1.Y) - c.p0.Y, LD(c.p1.Z) - c.p0.Z};
    const LD nd = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
    const LD h = n[0] * c.p0.X + n[1] * c.p0.Y + n[2] * c.p0.Z - c.distance;
    const LD n_length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const LD d_length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A line without length, or along the plane within the documented bound, has no crossing.
    const bool crosses = nd != 0 && std::fabs(nd) >= 1e-4L * std::min<LD>(1, n_length * d_length);

    Vector3SIMD point(9, 9, 9);
    float t = 9.0f;
    const bool line_hit = plane.Intersect_Line(c.p0, c.p1, &point, &t);
    EXPECT_EQ(line_hit, crosses);
    if (line_hit && crosses) {
      const LD t_ref = -h / nd;
      EXPECT_NEAR(t, double(t_ref), 1e-6 * std::max<double>(1.0, std::fabs(double(t_ref))));
      for (int i = 0; i < 3; ++i) {
        const LD expected = c.p0[i] + d[i] * t_ref;
        EXPECT_NEAR(point[i], double(expected), 1e-6 * std::max<double>(1.0, std::fabs(double(expected))))
            << "axis " << i;
      }
    }

    // The slab |n . p - D| <= half_thickness: reached where the segment's span of n . p - D
    // meets it, judged by p0 alone when there is no crossing.
    const LD half = c.half_thickness;
    bool reaches = std::fabs(h) <= half;
    LD entry = 0;
    if (crosses) {
      const LD t1 = (half - h) / nd, t2 = (-half - h) / nd;
      entry = std::min(t1, t2);
      reaches = !(entry > 1 || std::max(t1, t2) < 0);
    }
    point = Vector3SIMD(9, 9, 9);
    const bool slab_hit = plane.Intersect_Slab(c.p0, c.p1, c.half_thickness, &point);
    EXPECT_EQ(slab_hit, reaches);
    if (slab_hit && reaches) {
      for (int i = 0; i < 3; ++i) {
        const LD expected = crosses ? c.p0[i] + d[i] * entry : LD(c.p0[i]);
        EXPECT_NEAR(point[i], double(expected), 1e-6 * std::max<double>(1.0, std::fabs(double(expected))))
            << "axis " << i;
      }
    }

    Plane normalized = plane;
    normalized.Normalize();
    if (n_length > 0) {
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(normalized.Normal[i], double(n[i] / n_length), 1e-7) << "axis " << i;
      const LD distance = c.distance / n_length;
      EXPECT_NEAR(normalized.Distance, double(distance), 1e-6 * std::max<double>(1.0, std::fabs(double(distance))));
    }
  }
}

// Which side of a plane a segment's ends lie on, against long double from the same
// floats: a plane 1e7 from the origin with the start 0.54 above it (n . p - D rounds to 0
// in float there), ends within 1e-24 either side of a plane through the origin (their
// product of distances vanishes in float) and a plain control. Cast_Segment_Plane hits
// where the segment clearly crosses the plane, at its fraction; Frustum::Classify_Segment
// answers the first plane that the ends straddle (1 entering, 2 leaving) or that holds the
// start outside it (3), and 0 when none does.
TEST(Culling3D, SegmentSidesOfAPlaneMatchLongDouble) {
  using LD = long double;
  const Vector3SIMD tilted(0.6f, 0.8f, 0.0f);
  const Vector3SIMD above(6000000.5f, 8000000.0f, 0.0f);  // 0.54 above n . p = 1e7
  struct Case {
    const char* name;
    Plane plane;
    Vector3SIMD p0, p1;
  };
  const Case cases[] = {
      {"far, toward", Plane(tilted, 1e7f), above, above - tilted * 2.0f},
      {"far, away", Plane(tilted, 1e7f), above - tilted * 2.0f, above},
      {"tiny, down", Plane(Vector3SIMD(0, 0, 1), 0.0f), Vector3SIMD(0, 0, 1e-24f), Vector3SIMD(0, 0, -1e-24f)},
      {"tiny, up", Plane(Vector3SIMD(0, 0, 1), 0.0f), Vector3SIMD(0, 0, -1e-24f), Vector3SIMD(0, 0, 1e-24f)},
      {"unit", Plane(Vector3SIMD(0, 0, 1), 1.0f), Vector3SIMD(0, 0, 3), Vector3SIMD(0, 0, -1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto side = [&](const Vector3SIMD& p) {
      return LD(c.plane.Normal.X) * p.X + LD(c.plane.Normal.Y) * p.Y + LD(c.plane.Normal.Z) * p.Z - c.plane.Distance;
    };
    const LD g = side(c.p0), f = side(c.p1);
    ASSERT_TRUE((g > 0) != (f > 0) && g != 0 && f != 0) << "each case straddles its plane";

    // The cast, on the record's Start and Delta.
    const Segment3 segment(c.p0, c.p1);
    const LD along = LD(c.plane.Normal.X) * segment.Delta.X + LD(c.plane.Normal.Y) * segment.Delta.Y +
                     LD(c.plane.Normal.Z) * segment.Delta.Z;
    const LD t = -side(segment.Start) / along;
    ASSERT_TRUE(t > 1e-3L && t < 1 - 1e-3L);
    SegmentHit3 hit;
    EXPECT_TRUE(Cast_Segment_Plane(segment, c.plane, hit));
    EXPECT_NEAR(hit.T, double(t), 1e-6);

    // The plane as a frustum's first, the other five far off with both ends inside them.
    Frustum frustum;
    frustum.Planes[0] = c.plane;
    for (int i = 1; i < 6; ++i) frustum.Planes[i] = Plane(Vector3SIMD(0, 0, 1), 1e30f);
    Vector3SIMD point(9, 9, 9);
    EXPECT_EQ(frustum.Classify_Segment(c.p0, c.p1, 0.0f, &point), g < 0 ? 2 : 1);
    for (int i = 0; i < 3; ++i) {
      const LD expected = c.p0[i] + (LD(c.p1[i]) - c.p0[i]) * (g / (g - f));
      EXPECT_NEAR(point[i], double(expected), 1e-6 * std::max<double>(1.0, std::fabs(double(expected)))) << "axis " << i;
    }
  }
}

TEST(Culling3D, PlaneRandomizeDrawsZThenYThenX) {
  RandomClass::Get_Global().Set_Seed(1234);
  RandomClass same(3, 1234);
  Plane p;
  p.Randomize(10.0f);
  const float z = same.Get_Random_Float(-1.0f, 1.0f, false, false);
  const float y = same.Get_Random_Float(-1.0f, 1.0f, false, false);
  const float x = same.Get_Random_Float(-1.0f, 1.0f, false, false);
  const float d = same.Get_Random_Float(0.0f, 10.0f, false, false);
  Vector3SIMD n(x, y, z);
  n = n / n.Length();
  EXPECT_FLOAT_EQ(p.Normal.X, n.X);
  EXPECT_FLOAT_EQ(p.Normal.Y, n.Y);
  EXPECT_FLOAT_EQ(p.Normal.Z, n.Z);
  EXPECT_EQ(p.Distance, d);
}

TEST(Culling3D, PerspectiveCornersAndPlanes) {
  Frustum f;
  f.Set_Perspective(Identity(), Vector2(-1, -0.5f), Vector2(1, 0.5f), -1.0f, -10.0f);
  const Vector3SIMD expected[8] = {{1, -0.5f, -1},  {-1, -0.5f, -1},  {1, 0.5f, -1},  {-1, 0.5f, -1},
                                   {10, -5, -10},   {-10, -5, -10},   {10, 5, -10},   {-10, 5, -10}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_FLOAT_EQ(f.Corners[i].X, expected[i].X) << i;
    EXPECT_FLOAT_EQ(f.Corners[i].Y, expected[i].Y) << i;
    EXPECT_FLOAT_EQ(f.Corners[i].Z, expected[i].Z) << i;
  }
  EXPECT_FLOAT_EQ(f.Planes[0].Normal.Z, 1.0f);
  EXPECT_FLOAT_EQ(f.Planes[0].Distance, -1.0f);
  EXPECT_FLOAT_EQ(f.Planes[1].Normal.Z, -1.0f);
  EXPECT_FLOAT_EQ(f.Planes[1].Distance, 10.0f);
  EXPECT_LT(f.Planes[2].Normal.X, 0.0f);  // X0 side
  EXPECT_GT(f.Planes[3].Normal.X, 0.0f);
  EXPECT_LT(f.Planes[4].Normal.Y, 0.0f);  // Y0 side
  EXPECT_GT(f.Planes[5].Normal.Y, 0.0f);
  EXPECT_FLOAT_EQ(f.Bounds.Center.Z, -5.5f);
  EXPECT_FLOAT_EQ(f.Bounds.Extent.X, 10.0f);
  EXPECT_EQ(f.Classify_Point(Vector3SIMD(0, 0, -5)), CULL_INSIDE);
  EXPECT_EQ(f.Classify_Point(Vector3SIMD(0, 0, -1)), CULL_INTERSECT);
  EXPECT_EQ(f.Classify_Point(Vector3SIMD(0, 0, 1)), CULL_OUTSIDE);
  EXPECT_EQ(f.Classify_Sphere(Sphere(Vector3SIMD(0, 0, -5), 1.0f)), CULL_INSIDE);
  EXPECT_EQ(f.Classify_Sphere(Sphere(Vector3SIMD(0, 0, -0.5f), 1.0f)), CULL_INTERSECT);
  EXPECT_EQ(f.Classify_Sphere(Sphere(Vector3SIMD(0, 0, 2), 1.0f)), CULL_OUTSIDE);
}

TEST(Culling3D, OrthographicAndMirroredFrustumsKeepOutwardNormals) {
  for (const bool mirrored : {false, true}) {
    Matrix3d camera = Known_Camera();
    if (mirrored) camera.Scale_Local(-1.0f, 1.0f, 1.0f);
    for (const bool ortho : {false, true}) {
      Frustum f;
      if (ortho)
        f.Set_Orthographic(camera, Vector2(-2, -1), Vector2(2, 1), 1.0f, 20.0f);
      else
        f.Set_Perspective(camera, Vector2(-1, -1), Vector2(1, 1), 1.0f, 20.0f);
      Vector3SIMD inside, behind, beyond;
      camera.Transform_Point(Vector3SIMD(0.1f, 0.1f, -5), inside);
      camera.Transform_Point(Vector3SIMD(0, 0, 2), behind);
      camera.Transform_Point(Vector3SIMD(0, 0, -25), beyond);
      EXPECT_EQ(f.Classify_Point(inside), CULL_INSIDE) << mirrored << ortho;
      EXPECT_EQ(f.Classify_Point(behind), CULL_OUTSIDE) << mirrored << ortho;
      EXPECT_EQ(f.Classify_Point(beyond), CULL_OUTSIDE) << mirrored << ortho;
      for (int k = 0; k < 6; ++k) EXPECT_LT(f.Planes[k].Distance_To(inside), 0.0f) << k;
      if (ortho) {
        Vector3SIMD corner;
        camera.Transform_Point(Vector3SIMD(2, -1, -1), corner);
        EXPECT_NEAR((f.Corners[0] - corner).Length(), 0.0f, 1e-5f);
      }
    }
  }
}

TEST(Culling3D, ProjectionFrustumClassifiesAsPerspectiveWindow) {
  const float x0 = -0.8f, x1 = 1.2f, y0 = -0.5f, y1 = 0.7f, n = 0.5f, far = 50.0f;
  const Matrix3d camera = Known_Camera();
  Frustum a, b;
  a.Set_Perspective(camera, Vector2(x0, y0), Vector2(x1, y1), n, far);
  Matrix4 projection;
  projection.Frustum(x0 * n, x1 * n, y0 * n, y1 * n, n, far);
  b.Set_From_Projection(camera, projection);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-40.0f, 40.0f);
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    const Vector3SIMD p(u(rng) + 1, u(rng) + 2, u(rng) + 3 - 20);
    bool near_plane = false;
    for (const Frustum* f : {&a, &b})
      for (const Plane& plane : f->Planes) near_plane |= std::fabs(plane.Distance_To(p)) <= 1e-3f;
    if (near_plane) continue;
    ++compared;
    ASSERT_EQ(a.Classify_Point(p), b.Classify_Point(p)) << p.X << " " << p.Y << " " << p.Z;
  }
  EXPECT_GT(compared, 19000);
}

// Frustums unprojected from perspective matrices whose near and far planes lie from 1e-3
// to 1e7 units away, against their corners worked out in double from the window: every
// corner lands at its own depth (a far plane past 1e4 units is not pulled in to 1e4), and a
// point on the view axis just inside the far plane is inside, just past it outside. The
// float matrix rounds its depth terms by about eps x far / near, so the corners are
// compared within a bound of that order.
TEST(Culling3D, ProjectionFrustumsKeepTheirDepthAtEveryScale) {
  const double x0 = -0.8, x1 = 1.2, y0 = -0.5, y1 = 0.7;
  struct Case {
    float Near, Far;
  } cases[] = {
      {1e-3f, 1.0f}, {1e-3f, 0.5f}, {0.5f, 50.0f},  {1.0f, 1e4f},   {1.0f, 2e4f},
      {10.0f, 1e5f}, {20.0f, 1e5f}, {100.0f, 1e6f}, {1e5f, 1e7f},   {5e4f, 1e6f},
  };
  const Matrix3d camera = Known_Camera();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "near " << c.Near << " far " << c.Far);
    const float n = c.Near, f = c.Far;
    Matrix4 projection;
    projection.Frustum(float(x0) * n, float(x1) * n, float(y0) * n, float(y1) * n, n, f);
    Frustum frustum;
    frustum.Set_From_Projection(camera, projection);
    const double bound = 1e-5 + 16.0 * 1.2e-7 * double(f) / double(n);
    static const int clip[8][3] = {{-1, 1, -1}, {1, 1, -1}, {-1, -1, -1}, {1, -1, -1},
                                   {-1, 1, 1},  {1, 1, 1},  {-1, -1, 1},  {1, -1, 1}};
    for (int i = 0; i < 8; ++i) {
      const double d = clip[i][2] < 0 ? n : f;
      const double local[3] = {(clip[i][0] < 0 ? x0 : x1) * d, (clip[i][1] < 0 ? y0 : y1) * d, -d};
      for (int r = 0; r < 3; ++r) {
        double world = camera.Row[r].W;
        for (int k = 0; k < 3; ++k) world += double(camera.Row[r][k]) * local[k];
        EXPECT_NEAR(frustum.Corners[i][r], world, bound * (d + 4.0)) << "corner " << i << " axis " << r;
      }
    }
    const double window_x = 0.5 * (x0 + x1), window_y = 0.5 * (y0 + y1);
    for (const double depth : {0.97 * f, 1.03 * f}) {
      Vector3SIMD p;
      camera.Transform_Point(Vector3SIMD(float(window_x * depth), float(window_y * depth), float(-depth)), p);
      EXPECT_EQ(frustum.Classify_Point(p), depth < f ? CULL_INSIDE : CULL_OUTSIDE) << "depth " << depth;
    }
  }
}

TEST(Culling3D, FrustumTransformAndEdges) {
  Frustum f;
  f.Set_Perspective(Identity(), Vector2(-1, -1), Vector2(1, 1), 1.0f, 10.0f);
  Matrix3d move = Identity();
  move.Set_Translation(Vector3SIMD(0, 0, -100));
  f.Transform(move);
  EXPECT_FLOAT_EQ(f.Corners[0].Z, -101.0f);
  EXPECT_FLOAT_EQ(f.Camera_Transform.Row[2].W, -100.0f);
  EXPECT_EQ(f.Classify_Point(Vector3SIMD(0, 0, -105)), CULL_INSIDE);

  const Plane cut(Vector3SIMD(0, 0, 1), -105.0f);
  Vector3SIMD p4[4];
  float t4[4];
  ASSERT_TRUE(f.Intersect_Edges(cut, p4, t4));
  EXPECT_FLOAT_EQ(p4[0].X, 5.0f);
  EXPECT_NEAR(t4[0], 4.0f / 9.0f, 1e-6f);
  Vector3SIMD p8[8];
  float t8[8];
  EXPECT_FALSE(f.Intersect_Edges(cut, p8, t8));  // the near and far edges run parallel to it
  Vector3SIMD one;
  EXPECT_TRUE(f.Intersect_Edges(cut, &one, nullptr, nullptr, nullptr));

  Vector3SIMD hit;
  EXPECT_EQ(f.Classify_Segment(Vector3SIMD(0, 0, -105), Vector3SIMD(0, 0, -50), 0.0f, &hit), 2);
  EXPECT_FLOAT_EQ(hit.Z, -101.0f);
  EXPECT_EQ(f.Classify_Segment(Vector3SIMD(0, 0, -50), Vector3SIMD(0, 0, -105), 0.0f, &hit), 1);
  EXPECT_EQ(f.Classify_Segment(Vector3SIMD(0, 0, -50), Vector3SIMD(0, 0, -60), 0.0f, &hit), 3);
  EXPECT_EQ(f.Classify_Segment(Vector3SIMD(0, 0, -103), Vector3SIMD(0, 0, -104), 0.0f, &hit), 0);
}

TEST(Culling3D, FrustumBoxMaskEdgeCases) {
  Frustum f;
  f.Set_Orthographic(Identity(), Vector2(-10, -10), Vector2(10, 10), 1.0f, 100.0f);
  const Box3 deep(Vector3SIMD(0, 0, -50), Vector3SIMD(1, 1, 1));
  uint32_t mask = 1;
  EXPECT_EQ(Classify_Frustum_Box(f, deep, &mask), CULL_INTERSECT);
  EXPECT_EQ(mask, 0x3Fu);
  mask = 0;
  EXPECT_EQ(Classify_Frustum_Box(f, deep, &mask), CULL_INSIDE);
  EXPECT_EQ(Classify_Frustum_Box(f, deep, &mask), CULL_INTERSECT);  // every plane skipped
  // The far corner 0.5e-5 behind the near plane z = -1: crossing.
  const Box3 grazing(Vector3SIMD(0, 0, -1.5f - 0.5e-5f + 0.5f), Vector3SIMD(1, 1, 0.5f));
  mask = 0;
  EXPECT_EQ(Classify_Frustum_Box(f, Box3(Vector3SIMD(0, 0, -2.0f), Vector3SIMD(1, 1, 1.0f - 0.5e-5f)), &mask),
            CULL_INTERSECT);
  EXPECT_EQ(mask & 1u, 0u);
  mask = 0;
  EXPECT_EQ(Classify_Frustum_Box(f, Box3(Vector3SIMD(0, 0, 5), Vector3SIMD(1, 1, 1)), &mask), CULL_OUTSIDE);
  EXPECT_EQ(Classify_Frustum_Box(f, grazing, nullptr), CULL_INTERSECT);
}

TEST(Culling3D, RayHitsBoxTable) {
  const Box3 box(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 1, 1));
  struct Case {
    Vector3SIMD origin, direction;
    bool hits;
  } cases[] = {
      {{0, 0, 0}, {1, 0, 0}, true},       // origin inside
      {{-5, 0, 0}, {1, 0, 0}, true},      // zero Y and Z, origin within on both
      {{-5, 2, 0}, {1, 0, 0}, false},     // zero Y, origin outside on Y
      {{-5, 1, 0}, {1, 0, 0}, true},      // on the face plane
      {{5, 0, 0}, {1, 0, 0}, false},      // pointing away
      {{0.5f, 0.5f, 0.5f}, {0, 0, 0}, true},
      {{3, 3, 3}, {0, 0, 0}, false},
      {{-5, -5, 0}, {1, 1, 0}, true},
      {{-5, -3, 0}, {1, 0.1f, 0}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Ray_Hits_Box(box, c.origin, c.direction), c.hits) << c.origin.X << " " << c.origin.Y;
}

TEST(Culling3D, SegmentCastsAgainstDoubleReference) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  int sphere_hits = 0, plane_hits = 0, box_hits = 0;
  for (int i = 0; i < 5000; ++i) {
    const Segment3 seg(Vector3SIMD(u(rng), u(rng), u(rng)), Vector3SIMD(u(rng), u(rng), u(rng)));
    const double sx = seg.Start.X, sy = seg.Start.Y, sz = seg.Start.Z;
    const double dx = double(seg.End.X) - sx, dy = double(seg.End.Y) - sy, dz = double(seg.End.Z) - sz;
    // Sphere: the farther root of |S + t D - C|^2 = r^2.
    const Sphere sphere(Vector3SIMD(u(rng) * 0.5f, u(rng) * 0.5f, u(rng) * 0.5f), 3.0f);
    {
      const double ox = sx - sphere.Center.X, oy = sy - sphere.Center.Y, oz = sz - sphere.Center.Z;
      const double a = dx * dx + dy * dy + dz * dz, b = 2 * (ox * dx + oy * dy + oz * dz);
      const double c = ox * ox + oy * oy + oz * oz - 9.0;
      const double disc = b * b - 4 * a * c;
      SegmentHit3 hit;
      const bool got = Cast_Segment_Sphere(seg, sphere, hit);
      if (disc > 1e-2 * a) {
        const double t = (-b + std::sqrt(disc)) / (2 * a);
        if (t >= 1e-5 && t <= 1 - 1e-5) {
          ASSERT_TRUE(got);
          EXPECT_NEAR(hit.T, t, 1e-5);
          EXPECT_NEAR((hit.Point - sphere.Center).Length(), 3.0f, 1e-4f);
          ++sphere_hits;
        } else if (t < -1e-5 || t > 1 + 1e-5) {
          EXPECT_FALSE(got);
        }
      } else if (disc < -1e-2 * a) {
        EXPECT_FALSE(got);
      }
    }
    // Plane.
    {
      Plane plane;
      plane.Randomize(5.0f);
      const double nd = plane.Normal.X * dx + plane.Normal.Y * dy + plane.Normal.Z * dz;
      const double h = plane.Normal.X * sx + plane.Normal.Y * sy + plane.Normal.Z * sz - plane.Distance;
      SegmentHit3 hit;
      const bool got = Cast_Segment_Plane(seg, plane, hit);
      if (std::fabs(nd) / seg.Length > 1e-2) {
        const double t = -h / nd;
        if (t > 1e-5 && t < 1 - 1e-5) {
          ASSERT_TRUE(got);
          EXPECT_NEAR(hit.T, t, 1e-5);
          ++plane_hits;
        } else if (t < -1e-5 || t > 1 + 1e-5) {
          EXPECT_FALSE(got);
        }
      }
    }
    // Box: entry parameter by the slab method in double.
    {
      const double lo[3] = {-2, -3, -1}, hi[3] = {2, 1, 4};
      const double s[3] = {sx, sy, sz}, d[3] = {dx, dy, dz};
      double tn = -1e300, tf = 1e300;
      bool inside = true, parallel_miss = false;
      for (int k = 0; k < 3; ++k) {
        inside &= s[k] >= lo[k] && s[k] <= hi[k];
        if (d[k] == 0) {
          parallel_miss |= s[k] < lo[k] || s[k] > hi[k];
          continue;
        }
        double t1 = (lo[k] - s[k]) / d[k], t2 = (hi[k] - s[k]) / d[k];
        if (t1 > t2) std::swap(t1, t2);
        tn = std::max(tn, t1);
        tf = std::min(tf, t2);
      }
      if (inside || parallel_miss) continue;
      SegmentHit3 hit;
      const bool got = Cast_Segment_Box(seg, Box_From_Min_Max(Vector3SIMD(-2, -3, -1), Vector3SIMD(2, 1, 4)), hit);
      if (tf - tn > 1e-4 && tn > 1e-5 && tn < 1 - 1e-5) {
        ASSERT_TRUE(got);
        EXPECT_NEAR(hit.T, tn, 1e-5);
        ++box_hits;
      } else if (tn > tf + 1e-4 || tn > 1 + 1e-5 || tf < -1e-5) {
        EXPECT_FALSE(got && hit.T < 1.0f);
      }
    }
  }
  EXPECT_GT(sphere_hits, 200);
  EXPECT_GT(plane_hits, 200);
  EXPECT_GT(box_hits, 200);
}

TEST(Culling3D, CastTiesAndRecords) {
  const Segment3 seg(Vector3SIMD(0, 0, -10), Vector3SIMD(0, 0, 10));
  // Plane at t = 0.5 exactly: equal T does not replace.
  SegmentHit3 hit;
  hit.T = 0.5f;
  EXPECT_FALSE(Cast_Segment_Plane(seg, Plane(Vector3SIMD(0, 0, 1), 0.0f), hit));
  // Box and triangle at t = 0.5 replace an equal T.
  EXPECT_TRUE(Cast_Segment_Box(seg, Box3(Vector3SIMD(0, 0, 1), Vector3SIMD(1, 1, 1)), hit));
  EXPECT_EQ(hit.T, 0.5f);
  EXPECT_EQ(hit.Normal.Z, -1.0f);
  const Vector3SIMD a(-1, -1, 0), b(3, -1, 0), c(-1, 3, 0);
  hit = SegmentHit3();
  hit.T = 0.5f;
  EXPECT_TRUE(Cast_Segment_Triangle(seg, Triangle3(&a, b, c), hit));
  EXPECT_EQ(hit.T, 0.5f);
  EXPECT_FLOAT_EQ(hit.Normal.Z, 1.0f);
  // Starting inside a box: flag set, T kept.
  hit = SegmentHit3();
  EXPECT_TRUE(Cast_Segment_Box(seg, Box3(Vector3SIMD(0, 0, -10), Vector3SIMD(1, 1, 1)), hit));
  EXPECT_TRUE(hit.Started_Inside);
  EXPECT_EQ(hit.T, 1.0f);
  // Sphere entered and left: the exit point.
  hit = SegmentHit3();
  EXPECT_TRUE(Cast_Segment_Sphere(seg, Sphere(Vector3SIMD(0, 0, 0), 2.0f), hit));
  EXPECT_FLOAT_EQ(hit.T, 0.6f);
  EXPECT_FLOAT_EQ(hit.Point.Z, 2.0f);
  EXPECT_FLOAT_EQ(hit.Normal.Z, 1.0f);
  // Without Want_Point only T changes.
  hit = SegmentHit3();
  hit.Want_Point = false;
  EXPECT_TRUE(Cast_Segment_Sphere(seg, Sphere(Vector3SIMD(0, 0, 0), 2.0f), hit));
  EXPECT_EQ(hit.Point.Z, 0.0f);
  const SegmentHit3 zeroed{SegmentHit3::Zeroed{}};
  EXPECT_EQ(zeroed.T, 0.0f);
  EXPECT_EQ(zeroed.Normal.Z, 0.0f);
  EXPECT_FALSE(zeroed.Want_Point);
}

TEST(Culling3D, OrientedBoxCast) {
  Matrix3d place = Identity();
  place.Rotate_Local_Z(float(M_PI / 2));
  place.Set_Translation(Vector3SIMD(10, 0, 0));
  const Box3 local(Vector3SIMD(0, 0, 0), Vector3SIMD(2, 1, 1));  // 2 along local X = world Y
  SegmentHit3 hit;
  EXPECT_TRUE(Cast_Segment_Oriented_Box(Segment3(Vector3SIMD(0, 0, 0), Vector3SIMD(20, 0, 0)), local, place, hit));
  EXPECT_NEAR(hit.T, 9.0f / 20.0f, 1e-6f);
  EXPECT_NEAR(hit.Point.X, 9.0f, 1e-5f);
  EXPECT_NEAR(hit.Normal.X, -1.0f, 1e-6f);
  hit = SegmentHit3();
  EXPECT_FALSE(Cast_Segment_Oriented_Box(Segment3(Vector3SIMD(0, 1.5f, 0), Vector3SIMD(20, 1.5f, 0)), local,
                                         Identity(), hit));
}

TEST(Culling3D, TrianglesAreaAndContainment) {
  const Vector3SIMD a(0, 0, 0), b(3, 0, 0), c(0, 4, 0);
  EXPECT_FLOAT_EQ(Triangle_Area(a, b, c), 6.0f);
  EXPECT_FLOAT_EQ(Triangle_Area_Squared(a, b, c), 36.0f);
  EXPECT_EQ(Triangle_Area(a, b, Vector3SIMD(6, 0, 0)), 0.0f);
  const Triangle3 tri(&a, b, c);
  EXPECT_FLOAT_EQ(tri.Normal().Z, 1.0f);
  // Beyond each edge and corner, also with the triangle far from the origin (rebuilding
  // from absolute corners takes a point beyond the edge opposite a vertex at the origin
  // for inside).
  for (const Vector3SIMD offset : {Vector3SIMD(0, 0, 0), Vector3SIMD(-3, -4, 0), Vector3SIMD(500, -70, 9)}) {
    const Vector3SIMD a2 = a + offset;
    const Triangle3 moved(&a2, b + offset, c + offset);
    struct Case {
      Vector3SIMD p;
      bool inside;
    } cases[] = {{{1, 1, 0}, true},  {{0, 0, 0}, true},    {{1.5f, 2, 0}, true}, {{3, 3, 0}, false},
                 {{5, 5, 0}, false}, {{-1, -1, 0}, false}, {{-1, 1, 0}, false}, {{1, -1, 0}, false},
                 {{4, -1, 0}, false}};
    for (const Case& k : cases)
      EXPECT_EQ(moved.Contains_Point(k.p + offset), k.inside) << k.p.X << "," << k.p.Y << " +" << offset.X;
  }

  Vector3SIMD out;
  // Counter-clockwise seen from +Z: a ray from above hits, one from below does not.
  EXPECT_TRUE(Ray_Triangle(&a, &b, &c, Vector3SIMD(1, 1, 5), Vector3SIMD(0, 0, -1), &out));
  EXPECT_FLOAT_EQ(out.X, 5.0f);
  EXPECT_FLOAT_EQ(out.Y, 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(out.Z, 0.25f);
  EXPECT_FALSE(Ray_Triangle(&a, &b, &c, Vector3SIMD(1, 1, -5), Vector3SIMD(0, 0, 1), &out));
  // The ray itself is unbounded behind its origin.
  EXPECT_TRUE(Ray_Triangle(&a, &b, &c, Vector3SIMD(1, 1, -5), Vector3SIMD(0, 0, -1), &out));
  EXPECT_FLOAT_EQ(out.X, -5.0f);

  float t = 0;
  Vector3SIMD p;
  EXPECT_TRUE(tri.Intersect_Segment(Segment3(Vector3SIMD(1, 1, 2), Vector3SIMD(1, 1, -2)), &p, &t));
  EXPECT_FLOAT_EQ(t, 0.5f);
  EXPECT_FALSE(tri.Intersect_Segment(Segment3(Vector3SIMD(1, 1, 2), Vector3SIMD(1, 1, 1)), &p, &t));
  // A triangle just behind the start is not on the segment.
  EXPECT_FALSE(tri.Intersect_Segment(Segment3(Vector3SIMD(1, 1, -1), Vector3SIMD(1, 1, -3)), &p, &t));
}

// A point inside a triangle is inside at every size up to 1e5, and one a fifth of the
// triangle's size beyond its far edge is outside; the triangle lies in z = 0, so every
// point drawn lies exactly in its plane. Seed 85.
// Triangle areas of every size from 1e-30 to 1e30, plain and thin (the apex 1e-3 to 1e-6
// of the size off the base), at the origin and a thousand sizes out, against the cross
// product in long double: Triangle_Area and Triangle_Area_Squared within 1e-5 of it
// wherever their value is a normal float. In float Heron's s - a cancels for thin
// triangles, and the squares leave the range past 1.8e19 (4e9 for the area's square)
// and vanish below 1e-19. Segment3::Set's length and direction hold at every length.
TEST(Culling3D, TriangleAreaAndSegmentLengthMatchTheLongDoubleReference) {
  using LD = long double;
  std::mt19937 rng(8079);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const float size : {1e-30f, 1e-15f, 1e-8f, 1e-3f, 1.0f, 1e5f, 1e9f, 1e12f, 1e18f, 1e30f}) {
    for (const float out : {0.0f, 1e3f}) {
      for (const bool thin : {false, true}) {
        SCOPED_TRACE(testing::Message() << "size " << size << " out " << out << (thin ? " thin" : ""));
        int area_wrong = 0, square_wrong = 0, segment_wrong = 0;
        for (int round = 0; round < 1000; ++round) {
          const Vector3SIMD centre = Vector3SIMD(unit(rng), unit(rng), unit(rng)) * (out * size);
          const auto near = [&] { return centre + Vector3SIMD(unit(rng), unit(rng), unit(rng)) * size; };
          const Vector3SIMD a = near(), b = near();
          Vector3SIMD c = near();
          if (thin) {
            const float off = std::pow(10.0f, -4.5f + 1.5f * unit(rng));
            c = a + (b - a) * (0.5f + 0.5f * unit(rng)) + Vector3SIMD(unit(rng), unit(rng), unit(rng)) * (off * size);
          }
          LD e1[3], e2[3];
          for (int i = 0; i < 3; ++i) e1[i] = LD(b[i]) - a[i], e2[i] = LD(c[i]) - a[i];
          const LD nx = e1[1] * e2[2] - e1[2] * e2[1], ny = e1[2] * e2[0] - e1[0] * e2[2], nz = e1[0] * e2[1] - e1[1] * e2[0];
          const LD area = std::sqrt(nx * nx + ny * ny + nz * nz) / 2;
          const LD tiny = 1e-12L * LD(size) * size;  // rounding of the inputs' size itself
          // Judged where the value is a normal float.
          if (area >= 1e-37L && area <= 1e38L && !(std::fabs(Triangle_Area(a, b, c) - area) <= 1e-5L * area + tiny))
            ++area_wrong;
          if (area * area >= 1e-37L && area * area <= 1e38L &&
              !(std::fabs(Triangle_Area_Squared(a, b, c) - area * area) <= 1e-5L * area * area + tiny * tiny))
            ++square_wrong;
          const Segment3 s(a, b);
          const LD length = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
          if (!(std::fabs(s.Length - length) <= 1e-6L * length && std::fabs(s.Direction.X - e1[0] / length) <= 1e-6L &&
                std::fabs(s.Direction.Y - e1[1] / length) <= 1e-6L && std::fabs(s.Direction.Z - e1[2] / length) <= 1e-6L))
            ++segment_wrong;
        }
        EXPECT_EQ(area_wrong, 0);
        EXPECT_EQ(square_wrong, 0);
        EXPECT_EQ(segment_wrong, 0);
      }
    }
  }
}

TEST(Culling3D, TrianglesHoldTheirInsideAtLargeSizes) {
  std::mt19937 rng(85);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const double size : {1.0, 10.0, 1e3, 1e4, 1e5}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    const Vector3SIMD a(float(0.3 * size), float(0.1 * size), 0.0f);
    const Vector3SIMD b(float(1.1 * size), float(0.2 * size), 0.0f), c(float(0.4 * size), float(0.9 * size), 0.0f);
    const Triangle3 triangle(&a, b, c);
    int inside_refused = 0, outside_taken = 0;
    for (int round = 0; round < 2000; ++round) {
      double p = unit(rng), q = unit(rng);
      if (p + q > 1.0) p = 1.0 - p, q = 1.0 - q;
      p = 0.01 + 0.97 * p, q = 0.01 + 0.97 * q;  // at least 1 % inside every edge
      const auto at = [&](double u, double v) {
        return Vector3SIMD(float(a.X + (b.X - a.X) * u + (c.X - a.X) * v), float(a.Y + (b.Y - a.Y) * u + (c.Y - a.Y) * v),
                           0.0f);
      };
      if (!triangle.Contains_Point(at(p, q))) ++inside_refused;
      if (triangle.Contains_Point(at(1.2 + p, q))) ++outside_taken;
    }
    EXPECT_EQ(inside_refused, 0);
    EXPECT_EQ(outside_taken, 0);
  }
}

// A long thin triangle is crossed by a line square to its plane: the determinant is the
// width times the length, exact in double here and far above its rounding, though it is
// a small part of the product of the edge lengths.
TEST(Culling3D, LinesSquareToLongThinTrianglesCrossThem) {
  struct Sliver {
    float Length, Width;
  } const SLIVERS[] = {{1e6f, 5e-7f}, {1e8f, 1e-5f}, {1e10f, 1e-3f}, {4e12f, 0.2f}};
  for (const Sliver& sliver : SLIVERS) {
    SCOPED_TRACE(testing::Message() << "length " << sliver.Length << " width " << sliver.Width);
    const Vector3SIMD a(0.0f, 0.0f, 0.0f), b(sliver.Length, 0.0f, 0.0f), c(sliver.Length, sliver.Width, 0.0f);
    const Triangle3 triangle(&a, b, c);
    // Halfway along, a quarter of the width up: inside, half-way between the long edges.
    const Segment3 segment(Vector3SIMD(sliver.Length / 2, sliver.Width / 4, 1.0f),
                           Vector3SIMD(sliver.Length / 2, sliver.Width / 4, -1.0f));
    SegmentHit3 hit;
    Vector3SIMD out, point;
    float t = 0.0f;
    EXPECT_TRUE(Ray_Triangle(&a, &b, &c, segment.Start, segment.Delta, &out));
    EXPECT_TRUE(Cast_Segment_Triangle(segment, triangle, hit));
    EXPECT_TRUE(triangle.Intersect_Segment(segment, &point, &t));
    EXPECT_FLOAT_EQ(hit.T, 0.5f);
  }
}

TEST(Culling3D, DistanceSphereBoxAndBasis) {
  const Box3 box(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 2, 3));
  EXPECT_EQ(box.Distance_To_Point(Vector3SIMD(1, -2, 3)), 0.0f);
  EXPECT_FLOAT_EQ(box.Distance_To_Point(Vector3SIMD(4, 6, 3)), 5.0f);
  Matrix33 quarter(0, -1, 0, 1, 0, 0, 0, 0, 1);
  // The centre (0, 3.5) turned a quarter: (-3.5, 0), 2.5 from the box.
  EXPECT_EQ(Classify_Sphere_Oriented_Box(box, quarter, Sphere(Vector3SIMD(0, 3.5f, 0), 1.0f)), CULL_OUTSIDE);
  EXPECT_EQ(Classify_Sphere_Oriented_Box(box, quarter, Sphere(Vector3SIMD(0, 3.5f, 0), 2.5f)), CULL_INTERSECT);
  const Matrix33 identity(1, 0, 0, 0, 1, 0, 0, 0, 1);
  EXPECT_EQ(Classify_Sphere_Oriented_Box(box, identity, Sphere(Vector3SIMD(0, 3.5f, 0), 1.0f)), CULL_OUTSIDE);
  EXPECT_EQ(Classify_Sphere_Oriented_Box(box, identity, Sphere(Vector3SIMD(0, 3.5f, 0), 1.5f)), CULL_INTERSECT);

  for (const Vector3SIMD n : {Vector3SIMD(0, 0, 1), Vector3SIMD(1, 0, 0), Vector3SIMD(0.6f, 0, 0.8f)}) {
    const Matrix3d m = Basis_From_Normal_And_Point(n, Vector3SIMD(4, 5, 6));
    Vector3SIMD t, x, y, z;
    m.Get_Translation(t);
    EXPECT_EQ(t.X, 4.0f);
    m.Get_Axes(&x, &y, &z);
    EXPECT_NEAR(std::fabs(y.Dot(n)), 1.0f, 1e-5f);  // column 1 along the normal's line
    EXPECT_NEAR(x.Dot(y), 0.0f, 1e-5f);
    EXPECT_NEAR(z.Dot(y), 0.0f, 1e-5f);
  }
}

// Spheres against boxes under random rotations, against the same rule worked out in long
// double from the same float inputs: the centre offset turned by the matrix's rows, its
// excess over the extents, and the squared distance against the squared radius. Boxes of
// size 1e-20 to 1e20 lie at the origin or 1e3 to 1e6 sizes out; each sphere's radius is
// its distance to the box give or take 10%, 0.1% or 0.001% (or it starts inside). Cases
// within 1e-9 of the combined magnitude of the boundary are not judged. The box's own
// distance to the turned point is checked the same way, within 1e-6 relative.
TEST(Culling3D, SpheresAgainstRotatedBoxesMatchTheLongDoubleReference) {
  using LD = long double;
  struct Row {
    double Size, Out;
  } rows[] = {{1e-3, 0},  {1e-3, 1e3}, {1, 0},    {1, 1e3},     {1, 1e6},     {1e5, 0},
              {1e5, 1e3}, {1e5, 1e6},  {1e-20, 0}, {1e-20, 1e3}, {1e18, 0},    {1e18, 1e3},
              {1e20, 0},  {1e20, 1e3}};
  std::mt19937 rng(8004);
  std::uniform_real_distribution<double> unit(0.0, 1.0), sym(-1.0, 1.0);
  std::normal_distribution<double> gauss;
  const double margins[] = {0.1, 1e-3, 1e-5};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "size " << row.Size << ", out " << row.Out << " sizes");
    int judged = 0, wrong = 0, distance_wrong = 0;
    for (int round = 0; round < 3000; ++round) {
      // A random turn from a unit quaternion, rounded to float.
      double q[4];
      double len = 0;
      for (double& c : q) {
        c = gauss(rng);
        len += c * c;
      }
      len = std::sqrt(len);
      for (double& c : q) c /= len;
      const double w = q[0], x = q[1], y = q[2], z = q[3];
      const Matrix33 turn(float(1 - 2 * (y * y + z * z)), float(2 * (x * y - w * z)), float(2 * (x * z + w * y)),
                          float(2 * (x * y + w * z)), float(1 - 2 * (x * x + z * z)), float(2 * (y * z - w * x)),
                          float(2 * (x * z - w * y)), float(2 * (y * z + w * x)), float(1 - 2 * (x * x + y * y)));
      double direction[3], dlen = 0;
      for (double& c : direction) {
        c = gauss(rng);
        dlen += c * c;
      }
      dlen = std::sqrt(dlen);
      const double out = row.Out * row.Size * (0.5 + unit(rng));
      const Vector3SIMD center(float(direction[0] / dlen * out), float(direction[1] / dlen * out),
                               float(direction[2] / dlen * out));
      const Vector3SIMD extent(float(row.Size * (0.1 + unit(rng))), float(row.Size * (0.1 + unit(rng))),
                               float(row.Size * (0.1 + unit(rng))));
      const Box3 box(center, extent);
      // A point in the box's turned frame, and the sphere centre that turns to it.
      LD local[3], wanted = 0;
      for (int i = 0; i < 3; ++i) {
        local[i] = LD(sym(rng)) * 3 * extent[i];
        const LD excess = std::fabs(local[i]) - extent[i];
        if (excess > 0) wanted += excess * excess;
      }
      wanted = std::sqrt(wanted);
      Vector3SIMD sphere_center;
      for (int j = 0; j < 3; ++j) {
        LD v = center[j];
        for (int i = 0; i < 3; ++i) v += LD(turn.Row[i][j]) * local[i];  // the turn's transpose
        sphere_center[j] = float(v);
      }
      const double margin = margins[round % 3] * (round % 2 == 0 ? 1 : -1);
      const float radius = wanted > 0 ? float(wanted * (1 + margin)) : float(row.Size * unit(rng));
      const Sphere sphere(sphere_center, radius);
      // The reference, from the float inputs as they are.
      LD turned[3], sum = 0, scale = radius;
      for (int i = 0; i < 3; ++i) {
        turned[i] = 0;
        for (int j = 0; j < 3; ++j) turned[i] += LD(turn.Row[i][j]) * (LD(sphere_center[j]) - center[j]);
        const LD excess = std::fabs(turned[i]) - extent[i];
        if (excess > 0) sum += excess * excess;
        scale += std::fabs(turned[i]) + extent[i];
      }
      const LD distance = std::sqrt(sum);
      // The box's distance to the turned point, placed back in the world.
      const Vector3SIMD back(float(turned[0] + center[0]), float(turned[1] + center[1]), float(turned[2] + center[2]));
      LD back_sum = 0, back_scale = 0;
      for (int i = 0; i < 3; ++i) {
        const LD excess = std::fabs(LD(back[i]) - center[i]) - extent[i];
        if (excess > 0) back_sum += excess * excess;
        back_scale += std::fabs(LD(back[i]) - center[i]) + extent[i];
      }
      const LD back_distance = std::sqrt(back_sum);
      const LD got_distance = box.Distance_To_Point(back);
      if (!(std::fabs(got_distance - back_distance) <= 1e-6L * back_distance + 1e-12L * back_scale)) ++distance_wrong;
      if (std::fabs(distance - std::fabs(LD(radius))) <= 1e-9L * scale) continue;
      ++judged;
      const int32_t expected = distance * distance <= LD(radius) * radius ? CULL_INTERSECT : CULL_OUTSIDE;
      if (Classify_Sphere_Oriented_Box(box, turn, sphere) != expected) ++wrong;
    }
    EXPECT_GT(judged, 2900);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(distance_wrong, 0);
  }
}

TEST(Culling3D, BoxIntersectRayKeepsItsAnswers) {
  const Box3 unit(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 1, 1));
  Vector3SIMD hit;
  ASSERT_TRUE(unit.Intersect_Ray(Vector3SIMD(-5, 0.5f, 0), Vector3(1, 0.1f, 0), hit));
  EXPECT_EQ(hit.X, -1.0f);
  EXPECT_FLOAT_EQ(hit.Y, 0.9f);
  EXPECT_FALSE(unit.Intersect_Ray(Vector3SIMD(-5, 0, 0), Vector3(1, 1, 0), hit));
}

#if KW_HAVE_BULLET
btVector3 Bt(const Vector3SIMD& v) { return btVector3(v.X, v.Y, v.Z); }

TEST(Culling3D, RayBoxQueryMatchesBulletRayAabb) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f), e(0.1f, 4.0f);
  int hits = 0, compared = 0;
  for (int i = 0; i < 20000; ++i) {
    const Vector3SIMD c(u(rng) * 0.3f, u(rng) * 0.3f, u(rng) * 0.3f), x(e(rng), e(rng), e(rng));
    const Vector3SIMD from(u(rng), u(rng), u(rng)), to(u(rng), u(rng), u(rng));
    RayBoxQuery q;
    q.Min = c - x;
    q.Max = c + x;
    if (Box3(c, x).Contains(from)) continue;
    q.Origin = from;
    q.Direction = to - from;
    const bool ours = q.Test() && q.T <= 1.0f;
    // Within 1e-4 of a face or an edge the two methods may round apart.
    auto bullet = [&](float grow) {
      btScalar param = 1.0f;
      btVector3 normal;
      const Vector3SIMD g(grow, grow, grow);
      return btRayAabb(Bt(from), Bt(to), Bt(q.Min - g), Bt(q.Max + g), param, normal);
    };
    const bool shrunk = bullet(-1e-4f), grown = bullet(1e-4f);
    if (shrunk != grown) continue;
    ++compared;
    ASSERT_EQ(ours, grown) << i;
    if (ours) {
      ++hits;
      btScalar param = 1.0f;
      btVector3 normal;
      btRayAabb(Bt(from), Bt(to), Bt(q.Min), Bt(q.Max), param, normal);
      EXPECT_NEAR(q.T, param, 1e-5f);
      const Vector3SIMD& n = Box_Face_Normal(q.Axis, q.Side);
      // Bullet's normal points into the box.
      EXPECT_EQ(n.X, -normal.x());
      EXPECT_EQ(n.Y, -normal.y());
      EXPECT_EQ(n.Z, -normal.z());
    }
  }
  EXPECT_GT(compared, 15000);
  EXPECT_GT(hits, 1000);
}

TEST(Culling3D, ClassifyBoxBoxMatchesBulletOverlap) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-5.0f, 5.0f), e(0.05f, 3.0f);
  int inside = 0, outside = 0;
  for (int i = 0; i < 50000; ++i) {
    const Box3 a(Vector3SIMD(u(rng), u(rng), u(rng)), Vector3SIMD(e(rng), e(rng), e(rng)));
    const Box3 b(Vector3SIMD(u(rng), u(rng), u(rng)), Vector3SIMD(e(rng), e(rng), e(rng)) * 0.5f);
    Vector3SIMD amin, amax, bmin, bmax;
    a.Get_Min_Max(&amin, &amax);
    b.Get_Min_Max(&bmin, &bmax);
    bool tie = false;
    bool contained = true;
    for (int k = 0; k < 3; ++k) {
      for (const float d : {amin[k] - bmax[k], bmin[k] - amax[k], amin[k] - bmin[k], amax[k] - bmax[k]})
        tie |= std::fabs(d) <= 1e-4f;
      contained &= bmin[k] > amin[k] && bmax[k] < amax[k];
    }
    if (tie) continue;
    const int32_t ours = Classify_Box_Box(a, b);
    const bool overlap = TestAabbAgainstAabb2(Bt(amin), Bt(amax), Bt(bmin), Bt(bmax));
    ASSERT_EQ(ours == CULL_OUTSIDE, !overlap) << i;
    ASSERT_EQ(ours == CULL_INSIDE, contained) << i;
    inside += ours == CULL_INSIDE;
    outside += ours == CULL_OUTSIDE;
  }
  EXPECT_GT(inside, 100);
  EXPECT_GT(outside, 1000);
}
#endif

// Triangle and plane hits at scales 1e-3, 1 and 1e5 against the same construction in
// double: a small triangle, a short segment or a shallow line still hits (the parallel
// bound is 1e-4 of the products' own scale below unit size), and the hits found keep
// their parameters.
TEST(Culling3D, TriangleAndPlaneHitsHoldAtEveryScale) {
  struct RayCase {
    double Origin[3], Direction[3];
  };
  const RayCase rays[] = {
      {{0.25, 0.25, 1}, {0, 0, -1}},   {{0.25, 0.25, 1}, {0, 0, 1}},   {{0.9, 0.9, 1}, {0, 0, -1}},
      {{0.1, 0.1, 0.5}, {0.2, 0.3, -1}}, {{-1, 0.2, 0.02}, {1, 0, -0.04}}, {{0.3, 0.3, 2}, {0, 0, -0.5}},
  };
  for (const double scale : {1e-3, 1.0, 1e5}) {
    SCOPED_TRACE(scale);
    const Vector3SIMD a(0, 0, 0), b(float(scale), 0, 0), c(0, float(scale), 0);
    for (const RayCase& r : rays) {
      const Vector3SIMD origin(float(r.Origin[0] * scale), float(r.Origin[1] * scale), float(r.Origin[2] * scale));
      const Vector3SIMD direction(float(r.Direction[0] * scale), float(r.Direction[1] * scale),
                                  float(r.Direction[2] * scale));
      SCOPED_TRACE(testing::Message() << r.Origin[0] << "," << r.Origin[1] << "," << r.Origin[2]);
      // Moller-Trumbore in double on the same floats; one-sided: a hit needs det > 0.
      const double e1[3] = {b.X - double(a.X), b.Y - double(a.Y), b.Z - double(a.Z)};
      const double e2[3] = {c.X - double(a.X), c.Y - double(a.Y), c.Z - double(a.Z)};
      const double d[3] = {direction.X, direction.Y, direction.Z};
      const double o[3] = {origin.X - double(a.X), origin.Y - double(a.Y), origin.Z - double(a.Z)};
      auto cross = [](const double* x, const double* y, double* z) {
        z[0] = x[1] * y[2] - x[2] * y[1];
        z[1] = x[2] * y[0] - x[0] * y[2];
        z[2] = x[0] * y[1] - x[1] * y[0];
      };
      auto dot = [](const double* x, const double* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
      double p[3], q[3];
      cross(d, e2, p);
      const double det = dot(e1, p);
      cross(o, e1, q);
      const double u = dot(o, p) / det, v = dot(d, q) / det, t = dot(e2, q) / det;
      const bool inside = det > 0 && u >= 0 && v >= 0 && u + v <= 1;
      Vector3SIMD out;
      EXPECT_EQ(Ray_Triangle(&a, &b, &c, origin, direction, &out), inside);
      if (inside) {
        EXPECT_NEAR(out.X, t, 1e-5 * std::fabs(t) + 1e-6);
        EXPECT_NEAR(out.Y, u, 1e-5);
        EXPECT_NEAR(out.Z, v, 1e-5);
      }
      // The segment from origin to origin + direction, either side of the triangle.
      const Segment3 segment(origin, origin + direction);
      SegmentHit3 hit;
      const bool crossed = det != 0 && u >= 0 && v >= 0 && u + v <= 1 && t > 0 && t <= 1;
      EXPECT_EQ(Cast_Segment_Triangle(segment, Triangle3(&a, b, c), hit), crossed);
      if (crossed) {
        EXPECT_NEAR(hit.T, t, 1e-5);
      }
    }
    // Plane z = 0.5 scale: a shallow line through it, and a slab of half thickness 0.1
    // scale that a shallow segment enters.
    const Plane plane(Vector3SIMD(0, 0, 1), float(0.5 * scale));
    const Vector3SIMD p0(0, 0, 0), p1(float(scale), 0, float(0.05 * scale));
    Vector3SIMD point;
    float t = 0.0f;
    ASSERT_TRUE(plane.Intersect_Line(p0, p1, &point, &t));
    EXPECT_NEAR(t, 10.0, 1e-4);
    EXPECT_NEAR(point.Z, 0.5 * scale, 1e-5 * scale);
    EXPECT_FALSE(plane.Intersect_Line(p0, Vector3SIMD(float(scale), float(scale), 0), &point, &t));
    const Plane ground(Vector3SIMD(0, 0, 1), 0.0f);
    const Vector3SIMD s0(0, 0, float(0.12 * scale)), s1(float(scale), 0, float(0.08 * scale));
    ASSERT_TRUE(ground.Intersect_Slab(s0, s1, float(0.1 * scale), &point));
    EXPECT_NEAR(point.X, 0.5 * scale, 1e-4 * scale);
    EXPECT_NEAR(point.Z, 0.1 * scale, 1e-5 * scale);
    EXPECT_FALSE(ground.Intersect_Slab(s0, Vector3SIMD(float(scale), 0, float(0.11 * scale)), float(0.1 * scale), &point));
  }
}

// Boxes whose nearest corner lies on a tilted plane (up to the rounding of its floats),
// at scales 1, 1e3 and 1e5: a box that reaches the plane, by the corner's distance in long
// double, is never called wholly outside, by the plane test or by a frustum holding the
// plane; one clearly in front always is.
TEST(Culling3D, BoxesOnAPlaneAreNotCulledAtLargeScales) {
  shape_draws::For_Each_Plane_Draw(80, true, {{1.0f, 0}, {1e3f, 0}, {1e5f, 0}}, "boxes reaching the plane called outside",
                                   [](const shape_draws::PlaneDraw& draw, const shape_draws::PlaneRow& row, int round) {
    const float scale = row.Scale;
    // A point on the plane far from the origin, then the box with its near corner there.
    const float offset = round % 2 == 0 ? 0.0f : 0.01f * scale;  // on the plane, or in front
    const Box3 box(draw.At(offset) + draw.Toward, draw.Extent);
    const long double d = draw.Height_Of(box.Center, -draw.Toward);
    const int32_t side = Classify_Plane_Box(draw.Surface(), box);
    const int32_t in_frustum = Classify_Frustum_Box(draw.Holding(3), box, nullptr);
    if (d <= 0.0L) return side != CULL_OUTSIDE && in_frustum != CULL_OUTSIDE;
    if (d > 1e-3L * scale) {
      EXPECT_EQ(side, CULL_OUTSIDE);
      EXPECT_EQ(in_frustum, CULL_OUTSIDE);
    }
    return true;
  });
}

// Segments cast at spheres of radius 1e-3, 1 and 1e5, from up to 1e4 radii away and
// with the sphere up to 1e3 radii from the origin, against the roots in long double
// along the stored Delta: a clear hit (the line passes well inside, the exit well within
// the segment) is found with its fraction, a clear miss is none.
TEST(Culling3D, SegmentCastsAtSpheresHoldAtEveryScaleAndReach) {
  std::mt19937 rng(83);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  shape_draws::For_Each_Radius_And_Reach([&](float radius, float reach, int round) {
    const Vector3SIMD center(unit(rng) * 1e3f * radius, unit(rng) * 1e3f * radius, unit(rng) * 1e3f * radius);
    Vector3SIMD from(unit(rng), unit(rng), unit(rng));
    from = from / from.Length();
    Vector3SIMD aim(unit(rng), unit(rng), unit(rng));
    const Vector3SIMD start = center + from * (reach * radius);
    const Vector3SIMD end = center + aim * (1.5f * radius) - from * (round % 3 == 0 ? 0.5f * radius : 3 * radius);
    const Segment3 segment(start, end);
    const Sphere sphere(center, radius);
    using LD = long double;
    const LD sx = LD(segment.Start.X) - center.X, sy = LD(segment.Start.Y) - center.Y, sz = LD(segment.Start.Z) - center.Z;
    const LD dx = segment.Delta.X, dy = segment.Delta.Y, dz = segment.Delta.Z;
    const LD a = dx * dx + dy * dy + dz * dz;
    // Off the line: |s x d|^2 / a, taken without the cancellation of b^2 - 4ac.
    const LD cx = sy * dz - sz * dy, cy = sz * dx - sx * dz, cz = sx * dy - sy * dx;
    const shape_draws::ExitRoot exit =
        shape_draws::Judge_Exit(a, sx * dx + sy * dy + sz * dz, cx * cx + cy * cy + cz * cz, radius);
    SegmentHit3 hit;
    const bool got = Cast_Segment_Sphere(segment, sphere, hit);
    if (exit.Kind == shape_draws::ExitRoot::Clear_Hit)
      return shape_draws::RoundResult{exit.Kind, got && std::fabs(LD(hit.T) - exit.U) <= 1e-4L * radius / std::sqrt(a) + 1e-6L};
    return shape_draws::RoundResult{exit.Kind, exit.Kind != shape_draws::ExitRoot::Clear_Miss || !got};
  });
}

// Boxes whose far corner lies on a tilted plane (up to the rounding of their floats), or
// a little inside it, at scales 1, 1e3 and 1e5: by the far corner's distance in long
// double, a box reaching the plane is never called inside it, by the plane or by a
// frustum holding it, and one clearly inside always is.
TEST(Culling3D, BoxesReachingAPlaneAreNotInsideAtLargeScales) {
  shape_draws::For_Each_Plane_Draw(82, true, {{1.0f, 0}, {1e3f, 0}, {1e5f, 0}}, "boxes reaching the plane called inside",
                                   [](const shape_draws::PlaneDraw& draw, const shape_draws::PlaneRow& row, int round) {
    const float scale = row.Scale;
    const float offset = round % 2 == 0 ? 0.0f : -0.01f * scale;  // on the plane, or behind
    const Box3 box(draw.At(offset) - draw.Toward, draw.Extent);
    const long double d = draw.Height_Of(box.Center, draw.Toward);
    const int32_t side = Classify_Plane_Box(draw.Surface(), box);
    uint32_t mask = 0;
    const int32_t in_frustum = Classify_Frustum_Box(draw.Holding(3), box, &mask);
    if (d >= 0.0L) return side != CULL_INSIDE && in_frustum != CULL_INSIDE && (mask & 8u) == 0;
    if (d < -1e-3L * scale) {
      EXPECT_EQ(side, CULL_INSIDE);
      EXPECT_EQ(in_frustum, CULL_INSIDE);
    }
    return true;
  });
}

// Points on a tilted plane (up to the rounding of their floats) at scales 1, 1e3 and 1e5:
// by their distance in long double, one behind or on the plane is never called in front
// (outside), by the plane or by a frustum holding it, and one on or in front of it never
// behind; one clearly in front always is outside.
TEST(Culling3D, PointsOnAPlaneKeepTheirSideAtLargeScales) {
  shape_draws::For_Each_Plane_Draw(81, false, {{1.0f, 0}, {1e3f, 0}, {1e5f, 0}}, "points called on the wrong side",
                                   [](const shape_draws::PlaneDraw& draw, const shape_draws::PlaneRow& row, int round) {
    const float scale = row.Scale;
    const float offset = round % 2 == 0 ? 0.0f : 0.01f * scale;
    const Vector3SIMD p = draw.At(offset);
    const long double d = draw.Height_Of(p);
    const int32_t side = draw.Surface().Classify_Point(p);
    const int32_t in_frustum = draw.Holding(2).Classify_Point(p);
    if (d > 1e-3L * scale) {
      EXPECT_EQ(side, CULL_OUTSIDE);
      EXPECT_EQ(in_frustum, CULL_OUTSIDE);
    }
    return !(d <= 0.0L && (side == CULL_OUTSIDE || in_frustum == CULL_OUTSIDE)) && !(d >= 0.0L && side == CULL_INSIDE);
  });
}

// Spheres touching a tilted plane from either side, or 1e-3 x scale clear of it, with
// centres at scales 1, 1e3 and 1e5 and radii from 1e-3 to 1: by the centre's distance in
// long double, a sphere that reaches the plane is never called wholly inside (plane or
// frustum holding it), one that reaches into its back is never called outside, and clear
// ones keep their side.
TEST(Culling3D, SpheresTouchingAPlaneKeepTheirSideAtLargeScales) {
  shape_draws::For_Each_Plane_Draw(
      83, false,
      {{1.0f, 1e-3f}, {1.0f, 0.1f}, {1.0f, 1.0f}, {1e3f, 1e-3f}, {1e3f, 0.1f}, {1e3f, 1.0f}, {1e5f, 1e-3f}, {1e5f, 0.1f}, {1e5f, 1.0f}},
      "spheres called on the wrong side",
      [](const shape_draws::PlaneDraw& draw, const shape_draws::PlaneRow& row, int round) {
        const float scale = row.Scale, radius = row.Radius;
        const float gap = round % 4 < 2 ? 0.0f : 1e-3f * scale;  // touching, or clear
        const float side_sign = round % 2 == 0 ? 1.0f : -1.0f;
        const Sphere sphere(draw.At(side_sign * (radius + gap)), radius);
        const long double d = draw.Height_Of(sphere.Center);
        const int32_t by_plane = draw.Surface().Classify_Sphere(sphere);
        const int32_t by_frustum = draw.Holding(1).Classify_Sphere(sphere);
        const long double r = radius;
        if (d > r + 1e-4L * scale) {
          EXPECT_EQ(by_plane, CULL_OUTSIDE);
          EXPECT_EQ(by_frustum, CULL_OUTSIDE);
        } else if (d < -r - 1e-4L * scale) {
          EXPECT_EQ(by_plane, CULL_INSIDE);
          EXPECT_EQ(by_frustum, CULL_INSIDE);
        }
        return !(d >= -r && (by_plane == CULL_INSIDE || by_frustum == CULL_INSIDE)) &&
               !(d <= r && (by_plane == CULL_OUTSIDE || by_frustum == CULL_OUTSIDE));
      });
}

// Moller-Trumbore in long double on the floats a routine is given: the triangle's corner
// and edges, the start and the direction. T, U and V are divided out; Rel is |det| over
// |e1| |d| |e2|, how far the line is from lying along the triangle's plane.
struct LongTriangleCross {
  long double Det, Rel, T, U, V;
  long double Normal[3];

  // (U, V) at least the margin within every side of the triangle, or past one of them.
  bool Clearly_Inside(long double margin) const { return U >= margin && V >= margin && U + V <= 1 - margin; }
  bool Clearly_Outside(long double margin) const { return U <= -margin || V <= -margin || U + V >= 1 + margin; }
};

LongTriangleCross Long_Triangle_Cross(const Vector3SIMD& a, const long double e1[3], const long double e2[3],
                                      const Vector3SIMD& start, const long double d[3]) {
  using LD = long double;
  const auto cross = [](const LD* x, const LD* y, LD* z) {
    z[0] = x[1] * y[2] - x[2] * y[1];
    z[1] = x[2] * y[0] - x[0] * y[2];
    z[2] = x[0] * y[1] - x[1] * y[0];
  };
  const auto dot = [](const LD* x, const LD* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
  const LD s[3] = {LD(start.X) - a.X, LD(start.Y) - a.Y, LD(start.Z) - a.Z};
  LD p[3], q[3], n[3];
  cross(d, e2, p);
  cross(s, e1, q);
  cross(e1, e2, n);
  LongTriangleCross r;
  r.Det = dot(e1, p);
  r.Rel = std::fabs(r.Det) / (std::sqrt(dot(e1, e1)) * std::sqrt(dot(d, d)) * std::sqrt(dot(e2, e2)));
  r.U = dot(s, p) / r.Det;
  r.V = dot(d, q) / r.Det;
  r.T = dot(e2, q) / r.Det;
  const LD length = std::sqrt(dot(n, n));
  for (int i = 0; i < 3; ++i) r.Normal[i] = n[i] / length;
  return r;
}

// Long_Triangle_Cross on a triangle record's own edges and a float direction from start,
// the three also written out in long double.
LongTriangleCross Long_Record_Cross(const Triangle3& triangle, const Vector3SIMD& start, const Vector3SIMD& direction,
                                    long double e1[3], long double e2[3], long double along[3]) {
  for (int i = 0; i < 3; ++i) e1[i] = triangle.Edge1[i], e2[i] = triangle.Edge2[i], along[i] = direction[i];
  return Long_Triangle_Cross(*triangle.A, e1, e2, start, along);
}

// A triangle and a segment through its plane, drawn at a size: the corners within the
// size of a centre placed `out` sizes from the origin, the segment `reach` sizes long
// crossing the plane at barycentric (u, v) and fraction t, each in [-0.25, 1.25]. Shallow
// segments run at 0.01 to 0.1 of a radian to the plane.
struct TriangleDraw {
  Vector3SIMD A, B, C, Start, End;
};

TriangleDraw Draw_Triangle_Crossing(std::mt19937& rng, double size, double out, double reach, bool shallow) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0), wide(-0.25, 1.25), angle(0.01, 0.1);
  using LD = long double;
  const auto random3 = [&](LD* v) {
    for (int i = 0; i < 3; ++i) v[i] = unit(rng);
  };
  LD centre[3], corner[3][3];
  random3(centre);
  for (auto& c : corner) {
    random3(c);
    for (int i = 0; i < 3; ++i) c[i] = centre[i] * out * size + c[i] * size;
  }
  const LD u = wide(rng), v = wide(rng), t = wide(rng);
  LD e1[3], e2[3], n[3], dir[3];
  for (int i = 0; i < 3; ++i) e1[i] = corner[1][i] - corner[0][i], e2[i] = corner[2][i] - corner[0][i];
  n[0] = e1[1] * e2[2] - e1[2] * e2[1], n[1] = e1[2] * e2[0] - e1[0] * e2[2], n[2] = e1[0] * e2[1] - e1[1] * e2[0];
  const LD n_length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  for (LD& c : n) c /= n_length;
  random3(dir);
  if (shallow) {  // along the plane, then tipped out of it
    const LD along = dir[0] * n[0] + dir[1] * n[1] + dir[2] * n[2];
    for (int i = 0; i < 3; ++i) dir[i] -= along * n[i];
    const LD dir_length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    const LD tip = (unit(rng) < 0 ? -1 : 1) * angle(rng);
    for (int i = 0; i < 3; ++i) dir[i] = dir[i] / dir_length + tip * n[i];
  }
  const LD dir_length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
  TriangleDraw draw;
  for (int i = 0; i < 3; ++i) {
    const LD d = dir[i] / dir_length * reach * size;
    const LD at = corner[0][i] + u * e1[i] + v * e2[i];
    draw.A[i] = float(corner[0][i]);
    draw.B[i] = float(corner[1][i]);
    draw.C[i] = float(corner[2][i]);
    draw.Start[i] = float(at - t * d);
    draw.End[i] = float(at - t * d + d);
  }
  return draw;
}

// Segments cast at triangles, and rays along them, at sizes from 1e-20 to 1e30, at the
// origin and a thousand sizes out, 2 and 100 sizes long, steep and shallow, against
// Moller-Trumbore in long double on the same floats (the record's edges and Delta for
// the cast, the corners for the ray). A clear hit (the line at least 1e-3 from the
// plane's direction, the crossing 1e-3 within every side and both ends) is found with
// its fraction, normal and point, and a record already holding a nearer hit keeps it; a
// clear miss is none and leaves the record as it was. The one-sided ray hits a clear
// front face with its (t, u, v) and never a clear back face. In float the triple
// product leaves the range for sizes near 7e12 and vanishes below 1e-13, and its
// rounding misplaces crossings far along long segments. Seed 8081.
TEST(Culling3D, SegmentAndRayAgainstTrianglesMatchTheLongDoubleReferenceAtEveryScale) {
  using LD = long double;
  constexpr LD MARGIN = 1e-3L;
  std::mt19937 rng(8081);
  for (const double size : {1e-20, 1e-15, 1e-13, 1e-10, 1e-3, 1.0, 1e5, 1e9, 1e12, 7e12, 1e13, 1e15, 1e18, 1e30}) {
    for (const double out : {0.0, 1e3}) {
      for (const double reach : {2.0, 100.0}) {
        for (const bool shallow : {false, true}) {
          SCOPED_TRACE(testing::Message() << "size " << size << " out " << out << " reach " << reach
                                          << (shallow ? " shallow" : ""));
          int cast_wrong = 0, kept_wrong = 0, ray_wrong = 0, cast_hits = 0, ray_hits = 0;
          for (int round = 0; round < 500; ++round) {
            const TriangleDraw draw = Draw_Triangle_Crossing(rng, size, out, reach, shallow);
            const Segment3 segment(draw.Start, draw.End);
            const Triangle3 triangle(&draw.A, draw.B, draw.C);
            // The cast, on the record's edges and the segment's Delta.
            LD e1[3], e2[3], delta[3];
            const LongTriangleCross c = Long_Record_Cross(triangle, draw.Start, segment.Delta, e1, e2, delta);
            const bool clear = c.Rel >= MARGIN;
            const bool inside = c.Clearly_Inside(MARGIN), outside = c.Clearly_Outside(MARGIN);
            SegmentHit3 hit;
            const bool got = Cast_Segment_Triangle(segment, triangle, hit);
            if (clear && inside && c.T >= MARGIN && c.T <= 1 - MARGIN) {
              ++cast_hits;
              LD point_error = 0, normal_error = 0, reach_of_point = 0;
              for (int i = 0; i < 3; ++i) {
                point_error = std::max(point_error, std::fabs(hit.Point[i] - (draw.Start[i] + c.T * delta[i])));
                normal_error = std::max(normal_error, std::fabs(hit.Normal[i] - c.Normal[i]));
                reach_of_point = std::max(reach_of_point, std::fabs(LD(draw.Start[i])) + std::fabs(delta[i]));
              }
              if (!(got && std::fabs(hit.T - c.T) <= 1e-5L && normal_error <= 1e-5L &&
                    point_error <= 1e-5L * reach_of_point))
                ++cast_wrong;
              SegmentHit3 nearer;
              nearer.T = float(c.T / 2);
              if (Cast_Segment_Triangle(segment, triangle, nearer) || nearer.T != float(c.T / 2)) ++kept_wrong;
            } else if (clear && (outside || c.T <= -MARGIN || c.T >= 1 + MARGIN)) {
              if (got || hit.T != 1.0f || hit.Point.X != 0.0f || hit.Normal.Z != 1.0f) ++cast_wrong;
            }
            // The ray, on the corners and Delta; one-sided.
            LD f1[3], f2[3];
            for (int i = 0; i < 3; ++i) f1[i] = LD(draw.B[i]) - draw.A[i], f2[i] = LD(draw.C[i]) - draw.A[i];
            const LongTriangleCross r = Long_Triangle_Cross(draw.A, f1, f2, draw.Start, delta);
            Vector3SIMD tuv(-7.0f, -7.0f, -7.0f);
            const bool ray = Ray_Triangle(&draw.A, &draw.B, &draw.C, draw.Start, segment.Delta, &tuv);
            const bool ray_inside = r.Clearly_Inside(MARGIN), ray_outside = r.Clearly_Outside(MARGIN);
            if (r.Rel >= MARGIN && r.Det > 0 && ray_inside) {
              ++ray_hits;
              if (!(ray && std::fabs(tuv.X - r.T) <= 1e-5L * std::max<LD>(1, std::fabs(r.T)) &&
                    std::fabs(tuv.Y - r.U) <= 1e-5L && std::fabs(tuv.Z - r.V) <= 1e-5L))
                ++ray_wrong;
            } else if (r.Rel >= MARGIN && (r.Det < 0 || ray_outside)) {
              if (ray) ++ray_wrong;
            }
          }
          EXPECT_EQ(cast_wrong, 0);
          EXPECT_EQ(kept_wrong, 0);
          EXPECT_EQ(ray_wrong, 0);
          EXPECT_GT(cast_hits, 30);
          EXPECT_GT(ray_hits, 30);
        }
      }
    }
  }
}

// Segments against triangles through Triangle3::Intersect_Segment (one-sided, along the
// segment's unit Direction, up to its length) at sizes from 1e-20 to 1e30, with 1e19,
// 3e19 and 1e20 about the bound where a length's square leaves float's range, against
// the same steps in long double on the record's edges: a clear hit is found with its
// point and its distance over the length; a clear miss (a back face, beside the
// triangle, behind the start or past the end) is none. Seed 8082.
TEST(Culling3D, TriangleIntersectSegmentMatchesTheLongDoubleReferenceAtEveryScale) {
  using LD = long double;
  constexpr LD MARGIN = 1e-3L;
  std::mt19937 rng(8082);
  for (const double size : {1e-20, 1e-3, 1.0, 1e5, 1e18, 1e19, 3e19, 1e20, 1e30}) {
    for (const double out : {0.0, 1e3}) {
      for (const double reach : {2.0, 100.0}) {
        SCOPED_TRACE(testing::Message() << "size " << size << " out " << out << " reach " << reach);
        int wrong = 0, hits = 0;
        for (int round = 0; round < 1000; ++round) {
          const TriangleDraw draw = Draw_Triangle_Crossing(rng, size, out, reach, round % 2 == 1);
          const Segment3 segment(draw.Start, draw.End);
          const Triangle3 triangle(&draw.A, draw.B, draw.C);
          LD e1[3], e2[3], direction[3];
          const LongTriangleCross c = Long_Record_Cross(triangle, draw.Start, segment.Direction, e1, e2, direction);
          LD length = 0, at[3], reach_of_point = 0;
          for (int i = 0; i < 3; ++i) {
            length += LD(segment.Delta[i]) * segment.Delta[i];
            at[i] = draw.A[i] + c.U * e1[i] + c.V * e2[i];
            reach_of_point = std::max(reach_of_point, std::fabs(LD(draw.A[i])) + std::fabs(e1[i]) + std::fabs(e2[i]));
          }
          length = std::sqrt(length);
          const LD fraction = c.T / length;
          const bool inside = c.Clearly_Inside(MARGIN), outside = c.Clearly_Outside(MARGIN);
          Vector3SIMD point(-7.0f, -7.0f, -7.0f);
          float t = -7.0f;
          const bool got = triangle.Intersect_Segment(segment, &point, &t);
          if (c.Rel >= MARGIN && c.Det > 0 && inside && fraction >= MARGIN && fraction <= 1 - MARGIN) {
            ++hits;
            LD point_error = 0;
            for (int i = 0; i < 3; ++i) point_error = std::max(point_error, std::fabs(point[i] - at[i]));
            if (!(got && point_error <= 1e-5L * reach_of_point && std::fabs(t - fraction) <= 1e-5L)) ++wrong;
          } else if (c.Rel >= MARGIN && (c.Det < 0 || outside || fraction <= -MARGIN || fraction >= 1 + MARGIN)) {
            if (got) ++wrong;
          }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(hits, 50);
      }
    }
  }
}

// Segments lying in a triangle's plane are parallel to it, a miss, at every size. The
// corners and the ends are whole numbers (the ends A + i (B - A) + j (C - A)), so each
// segment lies in the plane exactly and every float given is exact; scaling by powers of
// two keeps that. The determinant is then 0, but its rounding in double is about 1e-16 of
// |B - A| |End - Start| |C - A|, far above an absolute 1e-4 for triangles of this size.
// Starts on a corner are left out: the segment touches the triangle there.
TEST(Culling3D, SegmentsAlongATrianglesPlaneMissItAtEveryScale) {
  struct Corners {
    float A[3], B[3], C[3];
  };
  const Corners TRIANGLES[] = {
      {{105240, 495001, -355669}, {302407, -144152, 283437}, {307180, 93889, -905752}},
      {{-253903, -715529, 527580}, {757912, 136143, 776712}, {936283, -68832, 259381}},
      {{-41850, -465192, -1026058}, {-489839, 885249, -401749}, {800358, -969533, -30419}},
      {{3, 1, 2}, {7, -2, 5}, {-1, 4, 9}},
  };
  for (const Corners& corners : TRIANGLES) {
    for (const int power : {-40, 0, 20, 60}) {
      SCOPED_TRACE(testing::Message() << "triangle at " << corners.A[0] << " scaled by 2^" << power);
      const float scale = std::ldexp(1.0f, power);
      const auto at = [&](int i, int j) {
        float p[3];
        for (int k = 0; k < 3; ++k)
          p[k] = (corners.A[k] + i * (corners.B[k] - corners.A[k]) + j * (corners.C[k] - corners.A[k])) * scale;
        return Vector3SIMD(p[0], p[1], p[2]);
      };
      const Vector3SIMD a = at(0, 0), b = at(1, 0), c = at(0, 1);
      const Triangle3 triangle(&a, b, c);
      int hits = 0;
      for (int i0 = -2; i0 <= 2; ++i0)
        for (int j0 = -2; j0 <= 2; ++j0)
          for (int i1 = -2; i1 <= 2; ++i1)
            for (int j1 = -2; j1 <= 2; ++j1) {
              // A start on a corner touches the triangle (Intersect_Segment's t of 0).
              if ((i0 == i1 && j0 == j1) || (i0 >= 0 && j0 >= 0 && i0 + j0 <= 1)) continue;
              const Segment3 segment(at(i0, j0), at(i1, j1));
              SegmentHit3 hit;
              Vector3SIMD out, point;
              float t = 0.0f;
              const bool cast = Cast_Segment_Triangle(segment, triangle, hit);
              const bool ray = Ray_Triangle(&a, &b, &c, segment.Start, segment.Delta, &out);
              const bool intersect = triangle.Intersect_Segment(segment, &point, &t);
              if (cast || ray || intersect) {
                if (++hits <= 3)
                  ADD_FAILURE() << "(" << i0 << ", " << j0 << ") to (" << i1 << ", " << j1 << "): cast " << cast
                                << " ray " << ray << " segment " << intersect;
              }
            }
      EXPECT_EQ(hits, 0);
    }
  }
}

}  // namespace
