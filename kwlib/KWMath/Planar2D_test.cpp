#include "KWMath/Planar2D.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "KWMath/Geometry.h"
#include "KWMath/PlanarShapes.h"
#include "KWMath/Scalar.h"
#include "testing/KWMath/ShapeDraws.h"

#ifdef KW_HAVE_CGAL
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Exact_rational.h>
#include <CGAL/Polygon_2.h>
#include <CGAL/intersections.h>
#endif

namespace {

Segment2 Seg(float x0, float y0, float x1, float y1) {
  Segment2 s;
  s.Set(Vector2(x0, y0), Vector2(x1, y1));
  return s;
}

#ifdef KW_HAVE_CGAL
// Segment pairs at scales 1e-3, 1 and 1e5 against an exact kernel: Segment_Intersect_2D
// answers true exactly when the lines cross on both closed segments (parallel pairs are
// false, nothing written) and then writes parameters in [0, 1] and the crossing point;
// Segment2::Intersect_Segment answers whether the closed segments meet, collinear ones
// included. Small shapes are not called parallel and long ones not judged by a figure
// fixed in absolute units.
TEST(Planar2DTest, SegmentIntersectionsMatchAnExactKernelAtEveryScale) {
  using K = CGAL::Exact_predicates_inexact_constructions_kernel;
  struct Case {
    const char* Name;
    float A[4], B[4];
  };
  const Case cases[] = {
      {"X", {0, 0, 5, 5}, {0, 5, 5, 0}},
      {"T junction", {0, 0, 4, 0}, {2, 0, 2, 3}},
      {"near miss below the end", {0, 0, 4, 0}, {2, 0.01f, 2, 3}},
      {"crossing near an end", {0, 0, 10000, 0}, {1, -1, 1, 1}},
      {"crossing just past an end", {0, 0, 10000, 0}, {-0.01f, -1, -0.01f, 1}},
      {"shared end", {0, 0, 4, 0}, {0, 0, 0, 4}},
      {"collinear overlap", {0, 0, 4, 0}, {2, 0, 6, 0}},
      {"collinear contained", {0, 0, 4, 0}, {1, 0, 3, 0}},
      {"collinear touching ends", {0, 0, 2, 0}, {2, 0, 3, 0}},
      {"collinear apart", {0, 0, 1, 0}, {1.001f, 0, 3, 0}},
      {"parallel", {0, 0, 4, 0}, {0, 1, 4, 1}},
      {"nearly parallel crossing", {0, 0, 1000, 1}, {0, 1, 1000, 0.999f}},
      {"thin crossing", {0, 0, 0.01f, 0.001f}, {0, 0.001f, 0.01f, 0}},
  };
  for (const float scale : {1e-3f, 1.0f, 1e5f}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.Name << " at scale " << scale);
      const Vector2 a0(c.A[0] * scale, c.A[1] * scale), a1(c.A[2] * scale, c.A[3] * scale);
      const Vector2 b0(c.B[0] * scale, c.B[1] * scale), b1(c.B[2] * scale, c.B[3] * scale);
      const K::Segment_2 sa(K::Point_2(a0.X, a0.Y), K::Point_2(a1.X, a1.Y));
      const K::Segment_2 sb(K::Point_2(b0.X, b0.Y), K::Point_2(b1.X, b1.Y));
      const bool meet = CGAL::do_intersect(sa, sb);
      const bool parallel = CGAL::parallel(sa.supporting_line(), sb.supporting_line());
      Vector2 point(123, 456);
      float ta = 7, tb = 8;
      const bool hit = Segment_Intersect_2D(a0, a1, b0, b1, &point, &ta, &tb);
      EXPECT_EQ(hit, meet && !parallel);
      if (parallel) {
        EXPECT_EQ(point, Vector2(123, 456));
        EXPECT_EQ(ta, 7.0f);
      }
      if (hit) {
        EXPECT_GE(ta, 0.0f);
        EXPECT_LE(ta, 1.0f);
        EXPECT_GE(tb, 0.0f);
        EXPECT_LE(tb, 1.0f);
        const auto exact = CGAL::intersection(sa, sb);
        const K::Point_2* p = exact ? boost::get<K::Point_2>(&*exact) : nullptr;
        ASSERT_NE(p, nullptr);
        const double size = std::sqrt(CGAL::to_double(sa.squared_length())) + std::sqrt(CGAL::to_double(sb.squared_length()));
        EXPECT_NEAR(point.X, p->x(), 1e-5 * size);
        EXPECT_NEAR(point.Y, p->y(), 1e-5 * size);
      }
      Segment2 s, t;
      s.Set(a0, a1);
      t.Set(b0, b1);
      EXPECT_EQ(s.Intersect_Segment(t), meet);
      EXPECT_EQ(t.Intersect_Segment(s), meet);
    }
  }
}

// Rays of small and large directions against a rectangle, at scales 1e-3, 1 and 1e5,
// match an exact kernel: a direction component counts as running along its slab only
// when it is zero.
TEST(Planar2DTest, RayHitsRectMatchesAnExactKernelAtEveryScale) {
  using K = CGAL::Exact_predicates_inexact_constructions_kernel;
  struct Case {
    float Origin[2], Direction[2];
  };
  const Case cases[] = {
      {{-3, 0}, {1, 0}},          {{-3, 0}, {1e-5f, 0}},      {{-3, 0}, {-1e-5f, 0}},
      {{-3, 2}, {1, -1e-5f}},     {{-3, 2}, {1e-5f, -1e-5f}}, {{-3, 2}, {1e-5f, -0.4e-5f}},
      {{0, 5}, {0, -1e-6f}},      {{0.5f, 5}, {1e-7f, -1e-6f}}, {{0, 0}, {0, 0}},
      {{3, 3}, {0, 0}},           {{-3, -3}, {2e-5f, 2e-5f}}, {{-3, 1}, {3e-5f, 0}},
  };
  for (const float scale : {1e-3f, 1.0f, 1e5f}) {
    Box3 rect;
    rect.Center = Vector3SIMD(0, 0, 0);
    rect.Extent = Vector3SIMD(scale, scale, 0);
    const K::Iso_rectangle_2 exact_rect(K::Point_2(-scale, -scale), K::Point_2(scale, scale));
    for (const Case& c : cases) {
      const Vector2 origin(c.Origin[0] * scale, c.Origin[1] * scale);
      const Vector2 direction(c.Direction[0], c.Direction[1]);
      SCOPED_TRACE(testing::Message() << "scale " << scale << " origin " << origin.X << "," << origin.Y
                                      << " direction " << direction.X << "," << direction.Y);
      const K::Point_2 o(origin.X, origin.Y);
      const bool expected = direction.X == 0.0f && direction.Y == 0.0f
                                ? !exact_rect.has_on_unbounded_side(o)
                                : CGAL::do_intersect(K::Ray_2(o, K::Vector_2(direction.X, direction.Y)), exact_rect);
      EXPECT_EQ(Ray_Hits_Rect_2D(rect, origin, direction), expected);
    }
  }
}
#endif

// Clipping to the half-plane x <= 0 at scales 1e-3, 1 and 1e5: the end outside moves
// onto the line (never the one inside), and the answer is whether more than 1e-4 of the
// segment's squared length (of 1e-4 squared units, from unit length up) remains inside;
// what remains is the exact inside part.
TEST(Planar2DTest, ClipToAHalfPlaneKeepsTheInsidePartAtEveryScale) {
  struct Case {
    float P0[2], P1[2];
  };
  const Case cases[] = {
      {{-1, 0}, {1, 0}},       {{1, 0}, {-1, 0}},        {{-1, -1}, {1, 1}},      {{-1, 0}, {-0.5f, 0}},
      {{0.5f, 0}, {1, 0}},     {{-1e-5f, 0}, {1, 0}},    {{1, 0}, {-1e-5f, 0}},   {{-2e-5f, 0}, {3e-5f, 0}},
      {{3e-5f, 1}, {-2e-5f, 2}}, {{-0.3f, 0}, {0.7f, 0}}, {{0, 0}, {1, 0}},        {{0, 0}, {-1, 0}},
  };
  for (const float scale : {1e-3f, 1.0f, 1e5f}) {
    for (const Case& c : cases) {
      Vector2 p0(c.P0[0] * scale, c.P0[1] * scale), p1(c.P1[0] * scale, c.P1[1] * scale);
      SCOPED_TRACE(testing::Message() << p0.X << "," << p0.Y << " - " << p1.X << "," << p1.Y);
      // The inside part in double.
      const double x0 = p0.X, y0 = p0.Y, x1 = p1.X, y1 = p1.Y;
      double in0x = x0, in0y = y0, in1x = x1, in1y = y1;
      bool crossing = false;
      if (x0 != x1) {
        const double t = -x0 / (x1 - x0);
        const double cx = 0.0, cy = y0 + t * (y1 - y0);
        crossing = t >= 0 && t <= 1;
        if (x0 > x1) {
          in0x = cx;
          in0y = cy;
        } else {
          in1x = cx;
          in1y = cy;
        }
      }
      const double length2 = (x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0);
      const double kept2 = (in1x - in0x) * (in1x - in0x) + (in1y - in0y) * (in1y - in0y);
      const bool expected = crossing ? kept2 > 1e-4 * std::min(1.0, length2) : x0 < 0;
      const Vector2 before0 = p0, before1 = p1;
      EXPECT_EQ(Clip_Segment_Half_Plane(p0, p1, Vector2(1, 0), 0.0f), expected);
      if (!crossing) {
        EXPECT_EQ(p0, before0);
        EXPECT_EQ(p1, before1);
      } else if (expected) {
        const double near = 1e-6 * scale;
        EXPECT_NEAR(p0.X, in0x, near);
        EXPECT_NEAR(p0.Y, in0y, near);
        EXPECT_NEAR(p1.X, in1x, near);
        EXPECT_NEAR(p1.Y, in1y, near);
        EXPECT_LE(p0.X, near);
        EXPECT_LE(p1.X, near);
      }
    }
  }
}

TEST(Planar2DTest, PolygonContainsPointClockwiseAndDegenerate) {
  // Clockwise square (Y up): interior and boundary inside.
  const Polygon2DClass square({{0, 0}, {0, 2}, {2, 2}, {2, 0}});
  struct Case {
    Vector2 p;
    bool inside;
  } cases[] = {{{1, 1}, true}, {{0, 1}, true}, {{2, 2}, true}, {{3, 1}, false}, {{-0.01f, 1}, false}};
  for (const Case& c : cases) EXPECT_EQ(square.Contains_Point(c.p), c.inside) << c.p.X << "," << c.p.Y;
  // The counter-clockwise order contains no interior point.
  EXPECT_FALSE(Polygon2DClass({{0, 0}, {2, 0}, {2, 2}, {0, 2}}).Contains_Point(Vector2(1, 1)));
  // Under three vertices: nothing inside, not even the vertices.
  EXPECT_FALSE(Polygon2DClass().Contains_Point(Vector2(0, 0)));
  EXPECT_FALSE(Polygon2DClass({{0, 0}, {1, 1}}).Contains_Point(Vector2(0, 0)));
}

TEST(Planar2DTest, TriangleContainsExcludesEdgesAndClosestPointRegions) {
  const Triangle2 t(Vector2(0, 0), Vector2(4, 0), Vector2(0, 4));
  EXPECT_TRUE(t.Contains(Vector2(1, 1)));
  EXPECT_FALSE(t.Contains(Vector2(0, 0)));
  EXPECT_FALSE(t.Contains(Vector2(2, 0)));
  EXPECT_FALSE(t.Contains(Vector2(2, 2)));
  struct Case {
    Vector2 p, expect;
  } cases[] = {{{-1, -1}, {0, 0}}, {{5, -1}, {4, 0}}, {{-1, 5}, {0, 4}}, {{2, -3}, {2, 0}},
               {{-3, 2}, {0, 2}},  {{3, 3}, {2, 2}},  {{1, 1}, {1, 1}}};
  for (const Case& c : cases) {
    const Vector2 q = t.Closest_Point(c.p);
    EXPECT_NEAR(q.X, c.expect.X, 1e-5f);
    EXPECT_NEAR(q.Y, c.expect.Y, 1e-5f);
  }
  EXPECT_EQ(t.Classify_Circle(Circle(Vector2(-1, 0), 1.0f)), CULL_INTERSECT);
  EXPECT_EQ(t.Classify_Circle(Circle(Vector2(-1, 0), 0.99f)), CULL_OUTSIDE);
}

// Long double references for the triangle and circle checks below, from the float inputs.
using LD = long double;

struct PointLD {
  LD X, Y;
};

PointLD To_LD(const Vector2& v) { return {LD(v.X), LD(v.Y)}; }

LD Squared_Distance_LD(const PointLD& p, const PointLD& q) { return (p.X - q.X) * (p.X - q.X) + (p.Y - q.Y) * (p.Y - q.Y); }

LD Squared_Distance_To_Segment_LD(const PointLD& p, const PointLD& a, const PointLD& b) {
  const LD dx = b.X - a.X, dy = b.Y - a.Y, len2 = dx * dx + dy * dy;
  LD t = len2 > 0 ? ((p.X - a.X) * dx + (p.Y - a.Y) * dy) / len2 : 0;
  t = std::clamp<LD>(t, 0, 1);
  return Squared_Distance_LD(p, {a.X + t * dx, a.Y + t * dy});
}

// The distance from p to the closed triangle a, b, c (either turn), brute force: 0 inside,
// else the nearest of the three sides (a triangle without area has no inside).
LD Distance_To_Triangle_LD(const Vector2& p, const Vector2& a, const Vector2& b, const Vector2& c) {
  const PointLD P = To_LD(p), A = To_LD(a), B = To_LD(b), C = To_LD(c);
  const auto turn = [](const PointLD& u, const PointLD& v, const PointLD& w) {
    return (v.X - u.X) * (w.Y - u.Y) - (v.Y - u.Y) * (w.X - u.X);
  };
  const LD t0 = turn(A, B, P), t1 = turn(B, C, P), t2 = turn(C, A, P);
  const bool inside = (t0 >= 0 && t1 >= 0 && t2 >= 0) || (t0 <= 0 && t1 <= 0 && t2 <= 0);
  if (inside && turn(A, B, C) != 0) return 0;
  return std::sqrt(std::min({Squared_Distance_To_Segment_LD(P, A, B), Squared_Distance_To_Segment_LD(P, B, C),
                             Squared_Distance_To_Segment_LD(P, C, A)}));
}

// Random triangles of every size from 1e-30 to 1e30 (the products of the region method
// leave float's range near 1e9 and 1e-10), at the origin and a thousand sizes out, with
// points around them or 1e4 sizes away, against the distance in long double: the closest
// point lies on the triangle and as far from the point as the reference, within a
// millionth of the largest coordinate, and a circle about the point reaching the triangle
// by a clear margin intersects it, one falling short by one does not (radii of 0.9, 0.999,
// 1.001 and 1.1 times the reference distance). Besides plain triangles: thin ones (the
// apex 1e-8 to 1e-3 of the size off the base), three points exactly on one line, and two
// vertices at one point.
TEST(Planar2DTest, TriangleClosestPointAndCircleMatchTheLongDoubleReferenceAtEveryScale) {
  std::mt19937 rng(8071);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const float factors[] = {0.9f, 0.999f, 1.001f, 1.1f};
  const float sizes[] = {1e-30f, 1e-12f, 1e-3f, 1.0f, 1e5f, 1e9f, 3e9f, 1e10f, 1e12f, 1e18f, 1e20f, 1e30f};
  enum Kind { Plain, Far_Point, Thin, Collinear, Repeated_Vertex };
  const char* names[] = {"plain", "far point", "thin", "collinear", "repeated vertex"};
  for (const float size : sizes) {
    for (const float out : {0.0f, 1e3f}) {
      for (const Kind kind : {Plain, Far_Point, Thin, Collinear, Repeated_Vertex}) {
        SCOPED_TRACE(testing::Message() << "size " << size << " out " << out << " " << names[kind]);
        int point_wrong = 0, circle_wrong = 0, judged = 0;
        for (int round = 0; round < 1000; ++round) {
          const Vector2 centre(unit(rng) * out * size, unit(rng) * out * size);
          const auto near = [&](float reach) { return centre + Vector2(unit(rng), unit(rng)) * (reach * size); };
          Vector2 a = near(1.0f), b = near(1.0f), c = near(1.0f);
          const Vector2 p = near(kind == Far_Point ? 1e4f : 3.0f);
          if (kind == Thin) {
            // Apex 1e-3 to 1e-8 of the size off the base's line.
            const float off = std::pow(10.0f, -5.5f + 2.5f * unit(rng));
            c = a + (b - a) * (0.5f + 0.5f * unit(rng)) + Vector2(unit(rng), unit(rng)) * (off * size);
          }
          if (kind == Collinear) {
            // Whole steps of a power of two: exactly on one line.
            const float step = std::exp2(std::floor(std::log2(size)) - 3);
            const Vector2 origin(std::round(centre.X / step) * step, std::round(centre.Y / step) * step);
            const Vector2 dir(float(int(rng() % 7) - 3) * step, float(int(rng() % 7) - 3) * step);
            a = origin + dir * float(int(rng() % 5) - 2);
            b = origin + dir * float(int(rng() % 5) - 2);
            c = origin + dir * float(int(rng() % 5) - 2);
          }
          if (kind == Repeated_Vertex) (round % 2 ? b : c) = a;
          const Triangle2 t(a, b, c);
          const LD magnitude = std::max({std::fabs(a.X), std::fabs(a.Y), std::fabs(b.X), std::fabs(b.Y),
                                         std::fabs(c.X), std::fabs(c.Y), std::fabs(p.X), std::fabs(p.Y)});
          const LD tolerance = 1e-6L * magnitude;
          const LD reference = Distance_To_Triangle_LD(p, a, b, c);
          const Vector2 q = t.Closest_Point(p);
          const bool point_right =
              std::isfinite(q.X) && std::isfinite(q.Y) && Distance_To_Triangle_LD(q, a, b, c) <= tolerance &&
              std::fabs(std::sqrt(Squared_Distance_LD(To_LD(p), To_LD(q))) - reference) <= tolerance;
          if (!point_right) ++point_wrong;
          for (const float factor : factors) {
            const float radius = float(reference * factor);
            if (std::fabs(LD(radius) - reference) <= 2 * tolerance) continue;
            ++judged;
            const int32_t expect = LD(radius) >= reference ? CULL_INTERSECT : CULL_OUTSIDE;
            if (t.Classify_Circle(Circle(p, radius)) != expect) ++circle_wrong;
          }
        }
        EXPECT_EQ(point_wrong, 0);
        EXPECT_EQ(circle_wrong, 0);
        EXPECT_GT(judged, 1000);
      }
    }
  }
}

TEST(Planar2DTest, BarycentricWeights) {
  const Vector2 a(0, 0), b(4, 0), c(0, 4);
  const Vector4Legacy w = Barycentric_2D(&a, &b, &c, Vector2(1, 2));
  EXPECT_NEAR(w.X, 0.25f, 1e-6f);
  EXPECT_NEAR(w.Y, 0.25f, 1e-6f);
  EXPECT_NEAR(w.Z, 0.5f, 1e-6f);
  EXPECT_EQ(w.W, 0.0f);
}

// Barycentric weights of random triangles of every size from 1e-30 to 1e30, at the origin
// and a thousand sizes out, for points around them, against the rule in long double:
// each weight within 1e-5 of the largest (or of 1), and finite. In float the products
// leave the range past sizes near 1e19 and vanish below 1e-19.
TEST(Planar2DTest, BarycentricWeightsMatchTheLongDoubleRuleAtEveryScale) {
  std::mt19937 rng(8076);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const float size : {1e-30f, 1e-20f, 1e-12f, 1e-3f, 1.0f, 1e5f, 1e12f, 1e18f, 1e20f, 1e30f}) {
    for (const float out : {0.0f, 1e3f}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " out " << out);
      int wrong = 0;
      for (int round = 0; round < 2000; ++round) {
        const Vector2 centre(unit(rng) * out * size, unit(rng) * out * size);
        const auto near = [&](float reach) { return centre + Vector2(unit(rng), unit(rng)) * (reach * size); };
        const Vector2 a = near(1.0f), b = near(1.0f), c = near(1.0f), p = near(3.0f);
        const PointLD A = To_LD(a), B = To_LD(b), C = To_LD(c), P = To_LD(p);
        const LD det = (B.Y - C.Y) * (A.X - C.X) - (A.Y - C.Y) * (B.X - C.X);
        const LD la = ((P.X - C.X) * (B.Y - C.Y) - (P.Y - C.Y) * (B.X - C.X)) / det;
        const LD lb = ((P.Y - C.Y) * (A.X - C.X) - (P.X - C.X) * (A.Y - C.Y)) / det;
        const LD lc = 1 - la - lb;
        const LD tolerance = 1e-5L * std::max({LD(1), std::fabs(la), std::fabs(lb), std::fabs(lc)});
        const Vector4Legacy w = Barycentric_2D(&a, &b, &c, p);
        if (!(std::fabs(w.X - la) <= tolerance && std::fabs(w.Y - lb) <= tolerance && std::fabs(w.Z - lc) <= tolerance &&
              w.W == 0.0f))
          ++wrong;
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// The distance from a point to a segment seen from above, for segments of every size
// from 1e-30 to 1e30 at the origin and a thousand sizes out, points beside or beyond them
// at heights up to their size, against the rule in long double (r's dot product over
// X, Y and Z, the squared length over X and Y): within 1e-5 of the reference plus a
// millionth of the largest coordinate. Points whose r lies within 1e-4 of 0 or 1 are
// left out (either branch may answer there). In float the squares leave the range past
// 1.8e19 and vanish below 1e-19.
TEST(Planar2DTest, PointSegmentDistanceXYMatchesTheLongDoubleRuleAtEveryScale) {
  std::mt19937 rng(8077);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const float size : {1e-30f, 1e-20f, 1e-12f, 1e-3f, 1.0f, 1e5f, 1e12f, 1e18f, 1e20f, 1e30f}) {
    for (const float out : {0.0f, 1e3f}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " out " << out);
      int wrong = 0, judged = 0;
      for (int round = 0; round < 2000; ++round) {
        const auto near = [&](float reach, float lift) {
          return Vector3(unit(rng) * out * size + unit(rng) * reach * size,
                         unit(rng) * out * size + unit(rng) * reach * size, unit(rng) * lift * size);
        };
        const Vector3 s0 = near(1.0f, 1.0f), s1 = near(1.0f, 1.0f);
        const Vector3 p = Vector3(s0.X, s0.Y, 0.0f) + Vector3(unit(rng), unit(rng), unit(rng)) * (2.0f * size);
        const LD ex = LD(s1.X) - s0.X, ey = LD(s1.Y) - s0.Y, ez = LD(s1.Z) - s0.Z;
        const LD vx = LD(p.X) - s0.X, vy = LD(p.Y) - s0.Y, vz = LD(p.Z) - s0.Z;
        const LD length2 = ex * ex + ey * ey;
        const LD r = (vx * ex + vy * ey + vz * ez) / length2;
        if (std::fabs(r) <= 1e-4L || std::fabs(r - 1) <= 1e-4L) continue;
        LD reference;
        if (r >= 0 && r <= 1) {
          reference = std::fabs(ex * vy - ey * vx) / std::sqrt(length2);
        } else {
          const LD wx = LD(p.X) - s1.X, wy = LD(p.Y) - s1.Y, wz = LD(p.Z) - s1.Z;
          reference = std::sqrt(std::min(vx * vx + vy * vy + vz * vz, wx * wx + wy * wy + wz * wz));
        }
        const LD magnitude = std::max({std::fabs(LD(s0.X)), std::fabs(LD(s0.Y)), std::fabs(LD(s0.Z)),
                                       std::fabs(LD(s1.X)), std::fabs(LD(s1.Y)), std::fabs(LD(s1.Z)),
                                       std::fabs(LD(p.X)), std::fabs(LD(p.Y)), std::fabs(LD(p.Z))});
        ++judged;
        const float got = Point_Segment_Distance_XY(p, s0, s1);
        if (!(std::fabs(got - reference) <= 1e-5L * reference + 1e-6L * magnitude)) ++wrong;
      }
      EXPECT_EQ(wrong, 0);
      EXPECT_GT(judged, 1500);
    }
  }
}

TEST(Planar2DTest, SegmentHitsCircleUsesTheFartherRoot) {
  const Circle c(Vector2(0, 0), 1.0f);
  EXPECT_FALSE(Segment_Hits_Circle(Vector2(-3, 0), Vector2(0, 0), c));  // ends inside
  EXPECT_TRUE(Segment_Hits_Circle(Vector2(-3, 0), Vector2(3, 0), c));   // passes through
  EXPECT_TRUE(Segment_Hits_Circle(Vector2(0, 0), Vector2(3, 0), c));    // leaves
  EXPECT_FALSE(Segment_Hits_Circle(Vector2(-3, 2), Vector2(3, 2), c));  // misses
}

// Segment_Hits_Circle on a drawn segment against its exit in long double: a clear exit
// within the segment is a hit, a clear miss or an exit clearly past either end none.
shape_draws::RoundResult Judge_Segment_Hits_Circle(const shape_draws::CircleSegmentDraw& draw) {
  const bool got = Segment_Hits_Circle(draw.Start, draw.End, draw.Shape);
  const shape_draws::ExitRoot::Verdict kind = draw.Exit.Kind;
  return {kind, kind == shape_draws::ExitRoot::Clear_Hit ? got : kind == shape_draws::ExitRoot::Clear_Miss ? !got : true};
}

// Segments against circles of radius 1e-3, 1 and 1e5, from up to 1e4 radii away and with
// the circle up to 1e3 radii from the origin, against the roots in long double: a clear
// exit within the segment is a hit, a clear miss or an exit clearly past either end none.
TEST(Planar2DTest, SegmentHitsCircleHoldsAtEveryScaleAndReach) {
  std::mt19937 rng(84);
  shape_draws::For_Each_Radius_And_Reach([&](float radius, float reach, int round) {
    return Judge_Segment_Hits_Circle(shape_draws::Draw_Circle_Segment(rng, radius, reach, round));
  });
}

#ifdef KW_HAVE_CGAL
// Three points whose doubled triangle area lies just inside or just outside the
// tolerance (or is exactly 0 against a tolerance of 0), at scales 1e-3, 1 and 1e5 and
// up to 1e3 of their size from the origin, against that area in exact rationals: true
// exactly when the area is within the tolerance, the points given in either order.
TEST(Planar2DTest, AreCollinearJudgesTheTrueAreaAtEveryScale) {
  using Q = CGAL::Exact_rational;
  std::mt19937 rng(4759);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double ratios[] = {0.0, 0.5, 0.99, 0.9999, 1.0001, 1.01, 2.0, 1e3};
  for (const double scale : {1e-3, 1.0, 1e5}) {
    for (const double away : {0.0, 10.0, 1e3}) {
      for (const double relative_tolerance : {0.0, 1e-6, 1e-2}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale << " away " << away << " tolerance " << relative_tolerance);
        const float tolerance = float(relative_tolerance * scale * scale);
        int wrong = 0;
        for (int round = 0; round < 800; ++round) {
          const double ox = away * scale * unit(rng), oy = away * scale * unit(rng);
          const Vector2 p0(float(ox + scale * unit(rng)), float(oy + scale * unit(rng)));
          const Vector2 p2(float(ox + scale * unit(rng)), float(oy + scale * unit(rng)));
          const double dx = double(p2.X) - p0.X, dy = double(p2.Y) - p0.Y, length = std::hypot(dx, dy);
          // The doubled area asked for, by an offset across the line inside the span.
          const double area = ratios[round % 8] * std::max<double>(tolerance, 1e-7 * scale * scale) * (round % 16 < 8 ? 1 : -1);
          const double t = 0.5 + 0.4 * unit(rng), across = length > 0.0 ? area / length : 0.0;
          Vector2 p1(float(p0.X + t * dx - across * dy / std::max(length, 1e-30)),
                     float(p0.Y + t * dy + across * dx / std::max(length, 1e-30)));
          if (round % 24 == 0) p1 = p0;  // a repeated point
          const Q x0(p0.X), y0(p0.Y), x1(p1.X), y1(p1.Y), x2(p2.X), y2(p2.Y);
          const Q exact = (x1 - x0) * (y0 - y2) - (x0 - x2) * (y1 - y0);
          const bool expected = CGAL::abs(exact) <= Q(tolerance);
          if (Are_Collinear(p0, p1, p2, tolerance) != expected || Are_Collinear(p2, p1, p0, tolerance) != expected) {
            if (++wrong <= 3)
              ADD_FAILURE() << "(" << p0.X << ", " << p0.Y << ") (" << p1.X << ", " << p1.Y << ") (" << p2.X << ", "
                            << p2.Y << "): doubled area " << CGAL::to_double(exact);
          }
        }
        EXPECT_EQ(wrong, 0);
      }
    }
  }
  EXPECT_FALSE(Are_Collinear({0, 0}, {1, 1}, {2, 2}, -1.0f));
  EXPECT_FALSE(Are_Collinear({0, 0}, {1, 1}, {2, 2}, NAN));
  EXPECT_FALSE(Are_Collinear({0, 0}, {NAN, 1}, {2, 2}, 1.0f));
  EXPECT_TRUE(Are_Collinear({0, 0}, {1, 5}, {2, 2}, INFINITY));
  EXPECT_TRUE(Are_Collinear({0, 0}, {1, 1}, {2, 2}, 0.0f));
}
#endif

// Rectangles of size 1e-3, 1 and 1e5, up to 1e3 of their size from the origin, turned by
// angles from 0 to past a half turn, against the point taken to the rectangle's frame in
// double: points clearly inside (by more than a millionth of the rectangle's reach from
// the origin) are inside, points clearly outside are not.
TEST(Planar2DTest, RectContainsPointMatchesTheTurnInDouble) {
  std::mt19937 rng(6158);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (const double scale : {1e-3, 1.0, 1e5}) {
    for (const double away : {0.0, 10.0, 1e3}) {
      for (const float angle : {0.0f, 1e-7f, 1e-3f, 0.3f, float(M_PI / 2), 2.5f, -1.0f, 4.0f}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale << " away " << away << " angle " << angle);
        int wrong = 0, compared = 0;
        for (int round = 0; round < 500; ++round) {
          const PlanarRect rect{float(away * scale * unit(rng)), float(away * scale * unit(rng)),
                                float(scale * (0.3 + std::fabs(unit(rng)))), float(scale * (0.3 + std::fabs(unit(rng))))};
          const double cx = double(rect.Left) + 0.5 * rect.Width, cy = double(rect.Top) - 0.5 * rect.Height;
          const Vector2 p(float(cx + 1.5 * scale * unit(rng)), float(cy + 1.5 * scale * unit(rng)));
          const double s = std::sin(double(angle)), c = std::cos(double(angle));
          const double dx = double(p.X) - cx, dy = double(p.Y) - cy;
          const double lx = cx + dx * c + dy * s, ly = cy - dx * s + dy * c;
          const double margin = 1e-6 * (away + 2.0) * scale;
          const double in_x = std::min(lx - rect.Left, double(rect.Left) + rect.Width - lx);
          const double in_y = std::min(ly - (double(rect.Top) - rect.Height), double(rect.Top) - ly);
          const double depth = std::min(in_x, in_y);
          if (std::fabs(depth) <= margin) continue;
          ++compared;
          if (Rect_Contains_Point(rect, p, angle) != (depth > 0)) ++wrong;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(compared, 450);
      }
    }
  }
}

TEST(Planar2DTest, SegmentIntersectCollinearParallelAndCrossing) {
  EXPECT_FALSE(Seg(0, 0, 2, 0).Intersect_Segment(Seg(3, 0, 5, 0)));
  Vector2 p(-7, -7);
  EXPECT_TRUE(Seg(0, 0, 2, 0).Intersect_Segment(Seg(2, 0, 4, 0), &p));
  EXPECT_EQ(p, Vector2(-7, -7));  // collinear: no point
  EXPECT_FALSE(Seg(0, 0, 2, 0).Intersect_Segment(Seg(0, 1, 2, 1)));
  EXPECT_TRUE(Seg(0, 0, 2, 2).Intersect_Segment(Seg(0, 2, 2, 0), &p));
  EXPECT_NEAR(p.X, 1.0f, 1e-6f);
  EXPECT_NEAR(p.Y, 1.0f, 1e-6f);
  EXPECT_FALSE(Seg(0, 0, 1, 1).Intersect_Segment(Seg(0, 3, 3, 0)));
}

TEST(Planar2DTest, RectanglesAreHalfOpenAndRotate) {
  const PlanarRect r{0, 10, 4, 2};  // X [0, 4), Y [8, 10)
  EXPECT_FALSE(Rect_Contains_Point(r, Vector2(4, 9), 0));
  EXPECT_TRUE(Rect_Contains_Point(r, Vector2(0, 8), 0));
  EXPECT_FALSE(Rect_Contains_Point(r, Vector2(1, 10), 0));
  // A quarter turn about the centre (2, 9): the rectangle spans X [1, 3], Y [7, 11].
  const float quarter = float(M_PI / 2);
  EXPECT_TRUE(Rect_Contains_Point(r, Vector2(2, 10.5f), quarter));
  EXPECT_FALSE(Rect_Contains_Point(r, Vector2(0.5f, 9), quarter));
  EXPECT_TRUE(Rects_Overlap(r, 0, r, 0));
  EXPECT_FALSE(Rects_Overlap(r, 0, PlanarRect{5, 10, 1, 1}, 0));
  EXPECT_TRUE(Rects_Overlap(PlanarRect{0, 10, 10, 10}, 0, PlanarRect{4, 6, 1, 1}, 0.3f));  // nested
  Vector2 hit;
  EXPECT_TRUE(Rect_Intersects_Segment(Seg(-1, 9, 1, 9), r, 0, &hit));
  EXPECT_NEAR(hit.X, 0.0f, 1e-6f);
  EXPECT_NEAR(hit.Y, 9.0f, 1e-6f);
  EXPECT_TRUE(Rect_Intersects_Segment(Seg(1, 9, 2, 9), r, 0));  // wholly inside
}

TEST(Planar2DTest, OrientedBoxSegmentReportsFirstEdge) {
  OrientedBox2 box;
  box.From_Center_Extent(Vector2(0, 0), Vector2(1, 1));
  Vector2 p;
  Segment2 edge;
  // Axis 0 of this box is (-1, 0): the first edge (+,+) -> (+,-) is the side at x = -1.
  ASSERT_TRUE(box.Intersect_Segment(Seg(-3, 0.5f, 3, 0.5f), &p, &edge));
  EXPECT_NEAR(p.X, -1.0f, 1e-6f);
  EXPECT_EQ(edge.Start, box.Corner(1, 1));
  EXPECT_EQ(edge.End, box.Corner(1, -1));
  EXPECT_TRUE(box.Intersect_Segment(Seg(0.1f, 0.1f, 0.2f, 0.2f)));
  EXPECT_FALSE(box.Intersect_Segment(Seg(2, 2, 3, 3)));
}

TEST(Planar2DTest, RaySlabAndClosestPoint) {
  const Box3 rect(Vector3SIMD(0, 0, 0), Vector3SIMD(1, 1, 0));
  EXPECT_TRUE(Ray_Hits_Rect_2D(rect, Vector2(-5, 0), Vector2(1, 0)));
  EXPECT_FALSE(Ray_Hits_Rect_2D(rect, Vector2(-5, 0), Vector2(-1, 0)));
  EXPECT_FALSE(Ray_Hits_Rect_2D(rect, Vector2(-5, 2), Vector2(1, 0)));
  EXPECT_TRUE(Ray_Hits_Rect_2D(rect, Vector2(-5, 1), Vector2(1, 0)));  // edge passes
  EXPECT_TRUE(Ray_Hits_Rect_2D(rect, Vector2(-3, -3), Vector2(1, 1)));
  EXPECT_EQ(Rect_Closest_Point(rect, Vector2(0.5f, -0.5f)), Vector2(0.5f, -0.5f));
  EXPECT_EQ(Rect_Closest_Point(rect, Vector2(3, -4)), Vector2(1, -1));
}

TEST(Planar2DTest, PolygonClassifyCircle) {
  const Polygon2DClass square({{0, 0}, {0, 2}, {2, 2}, {2, 0}});
  EXPECT_EQ(Polygon_Classify_Circle(square, Circle(Vector2(1, 1), 0.1f)), CULL_INTERSECT);
  EXPECT_EQ(Polygon_Classify_Circle(square, Circle(Vector2(-1, 1), 1.5f)), CULL_INTERSECT);
  EXPECT_EQ(Polygon_Classify_Circle(square, Circle(Vector2(-1, 1), 0.5f)), CULL_OUTSIDE);
  EXPECT_EQ(Polygon_Classify_Circle(Polygon2DClass(), Circle(Vector2(0, 0), 5)), CULL_OUTSIDE);
  // The whole polygon inside a circle whose centre lies outside the polygon: every edge
  // has both roots beyond its ends, yet the shapes overlap.
  EXPECT_EQ(Polygon_Classify_Circle(square, Circle(Vector2(3, 1), 10.0f)), CULL_INTERSECT);
}

// A clockwise convex polygon (Y up) of three to eight vertices on the circle of the
// radius about the centre, its angles a step apart with up to a quarter step of jitter.
std::vector<Vector2> Clockwise_Polygon(std::mt19937& rng, const Vector2& centre, float radius) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const int n = 3 + int(rng() % 6);
  const double step = 2 * 3.14159265358979 / n, start = unit(rng) * 3.14159265358979;
  std::vector<Vector2> v;
  for (int i = 0; i < n; ++i) {
    const double angle = start - step * (i + 0.25 * unit(rng));
    v.emplace_back(float(centre.X + radius * std::cos(angle)), float(centre.Y + radius * std::sin(angle)));
  }
  return v;
}

// The distance from p to the clockwise convex polygon in long double: 0 when p turns
// right of (or lies on) every side, else the nearest side's.
LD Distance_To_Polygon_LD(const Vector2& p, const std::vector<Vector2>& v) {
  const PointLD P = To_LD(p);
  bool inside = true;
  LD best = std::numeric_limits<LD>::infinity();
  for (size_t i = 0; i < v.size(); ++i) {
    const PointLD A = To_LD(v[(i + v.size() - 1) % v.size()]), B = To_LD(v[i]);
    if ((B.X - A.X) * (P.Y - A.Y) - (B.Y - A.Y) * (P.X - A.X) > 0) inside = false;
    best = std::min(best, Squared_Distance_To_Segment_LD(P, A, B));
  }
  return inside ? 0 : std::sqrt(best);
}

// Convex polygons of every size from 1e-30 to 1e30, at the origin and a thousand sizes
// out, against circles judged in long double: a circle about a point outside reaching
// the polygon by a clear margin (0.9, 0.999, 1.001, 1.1 times the distance) intersects
// it, one falling short does not; a small circle about a point inside intersects (the
// polygon contains its centre), and so does a circle holding the whole polygon from
// outside (vertex 0 within the radius). In float the vertex's and the radius' squares
// leave the range past 1.8e19 and vanish below 1e-19, and the containment's cross
// products past 1e19 and below 1e-22.
TEST(Planar2DTest, PolygonAgainstCircleMatchesTheLongDoubleReferenceAtEveryScale) {
  std::mt19937 rng(8072);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), fraction(0.0f, 1.0f);
  const float factors[] = {0.9f, 0.999f, 1.001f, 1.1f};
  const float sizes[] = {1e-30f, 1e-20f, 1e-12f, 1e-3f, 1.0f, 1e5f, 1e12f, 1e18f, 1e19f, 3e19f, 1e20f, 1e30f};
  enum Kind { Around, Inside, Holding };
  const char* names[] = {"around", "inside", "holding"};
  for (const float size : sizes) {
    for (const float out : {0.0f, 1e3f}) {
      for (const Kind kind : {Around, Inside, Holding}) {
        SCOPED_TRACE(testing::Message() << "size " << size << " out " << out << " " << names[kind]);
        int wrong = 0, judged = 0;
        for (int round = 0; round < 1000; ++round) {
          const Vector2 centre(unit(rng) * out * size, unit(rng) * out * size);
          const Polygon2DClass polygon(Clockwise_Polygon(rng, centre, size));
          const std::vector<Vector2>& v = polygon.Vertices;
          LD magnitude = 0;
          for (const Vector2& p : v) magnitude = std::max({magnitude, LD(std::fabs(p.X)), LD(std::fabs(p.Y))});
          std::vector<Circle> circles;
          if (kind == Around) {
            const Vector2 p = centre + Vector2(unit(rng), unit(rng)) * (3.0f * size);
            const LD reference = Distance_To_Polygon_LD(p, v);
            for (const float factor : factors) circles.emplace_back(p, float(reference * factor));
          } else if (kind == Inside) {
            // Between the centre and a vertex, a small circle about it.
            const Vector2 p = centre + (v[rng() % v.size()] - centre) * (0.9f * fraction(rng));
            circles.emplace_back(p, 1e-2f * size * (0.5f + fraction(rng)));
          } else {
            // From two to ten sizes out, a radius past the farthest vertex.
            const float angle = unit(rng) * 3.14159265f;
            const Vector2 p = centre + Vector2(std::cos(angle), std::sin(angle)) * ((2.0f + 8.0f * fraction(rng)) * size);
            LD farthest = 0;
            for (const Vector2& q : v) farthest = std::max(farthest, std::sqrt(Squared_Distance_LD(To_LD(p), To_LD(q))));
            circles.emplace_back(p, float(farthest * 1.01L));
          }
          for (const Circle& circle : circles) {
            const LD m = std::max({magnitude, LD(std::fabs(circle.Center.X)), LD(std::fabs(circle.Center.Y))});
            const LD reference = Distance_To_Polygon_LD(circle.Center, v);
            if (std::fabs(LD(circle.Radius) - reference) <= 2e-6L * m) continue;
            ++judged;
            const int32_t expect = LD(circle.Radius) >= reference ? CULL_INTERSECT : CULL_OUTSIDE;
            if (Polygon_Classify_Circle(polygon, circle) != expect) ++wrong;
          }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(judged, 900);
      }
    }
  }
}

TEST(Planar2DTest, SmallRoutines) {
  struct Case {
    float length;
    int32_t step, expect;
  } cases[] = {{0, 5, 1},     {1000, 5, 100}, {11, 5, 3},   {-4, 5, 1},
               {5, 0, 100},   {std::nanf(""), 5, 1},        {1e30f, 1, 100}};
  for (const Case& c : cases) EXPECT_EQ(Subdivision_Count(c.length, c.step), c.expect) << c.length;

  Vector2i pair(-5, 50);
  Clamp_Range(pair, 0, 10);
  EXPECT_EQ(pair, Vector2i(0, 10));

  DynamicArrayClass<Vector3SIMD> vectors;
  EXPECT_EQ(Find_Vector(vectors, Vector3SIMD(1, 2, 3)), -1);
  vectors.Add(Vector3SIMD(0, 0, 0));
  vectors.Add(Vector3SIMD(1, 2, 3, 9));
  EXPECT_EQ(Find_Vector(vectors, Vector3SIMD(1, 2, 3, 0)), 1);

  DynamicArrayClass<int32_t> ints;
  ints.Add(7);
  EXPECT_EQ(Int_Array_Get(ints, 0), 7);
  EXPECT_EQ(Int_Array_Get(ints, 1), 0);
  EXPECT_EQ(Int_Array_Get(ints, -1), 0);
  EXPECT_EQ(Int_Array_Get(ints, std::numeric_limits<int32_t>::min()), 0);

  const Vector4Legacy none = Polyline_Bounds({{3, 4}});
  EXPECT_EQ(none.X + none.Y + none.Z + none.W, 0.0f);
  const Vector4Legacy b = Polyline_Bounds({{3, 4}, {-1, 6}, {2, -2}});
  EXPECT_EQ(b.X, -1.0f);
  EXPECT_EQ(b.Y, -2.0f);
  EXPECT_EQ(b.Z, 4.0f);
  EXPECT_EQ(b.W, 8.0f);
}

TEST(Planar2DTest, CrcUpdateIntIsRawZlibStep) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const uint32_t key = rng(), crc = rng();
    const unsigned char bytes[4] = {uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16), uint8_t(key >> 24)};
    EXPECT_EQ(CRC_Update_Int(key, crc), ~uint32_t(crc32(~crc, bytes, 4)));
  }
}

#ifdef KW_HAVE_CGAL
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using P2 = K::Point_2;

P2 To_P(const Vector2& v) { return P2(v.X, v.Y); }

double Distance_To_Segment(const Vector2& p, const Vector2& a, const Vector2& b) {
  return std::sqrt(CGAL::to_double(CGAL::squared_distance(To_P(p), K::Segment_2(To_P(a), To_P(b)))));
}

// Corners of a rectangle turned by angle about its centre, as the tests turn them.
void Corners(const PlanarRect& r, float angle, Vector2 out[4]) {
  const Vector2 c = r.Center();
  const Vector2 raw[4] = {{r.Left, r.Top}, {r.Left + r.Width, r.Top}, {r.Left + r.Width, r.Top - r.Height},
                          {r.Left, r.Top - r.Height}};
  float s, co;
  Sin_Cos(angle, s, co);
  for (int i = 0; i < 4; ++i) {
    const Vector2 d = raw[i] - c;
    out[i] = angle == 0.0f ? raw[i] : c + Vector2(d.X * co - d.Y * s, d.X * s + d.Y * co);
  }
}

bool Far_From_Boundary(const Vector2& p, const Vector2* poly, int n) {
  for (int i = 0; i < n; ++i)
    if (Distance_To_Segment(p, poly[i], poly[(i + 1) % n]) <= 1e-3) return false;
  return true;
}

TEST(Planar2DCGALTest, RandomCasesAgreeWithExactPredicates) {
  std::mt19937 rng(20261215);
  std::uniform_real_distribution<float> coord(-10.0f, 10.0f), size(0.5f, 8.0f), angle(-3.0f, 3.0f);
  int compared[8] = {};
  for (int iter = 0; iter < 4000; ++iter) {
    // Segments.
    const Vector2 a(coord(rng), coord(rng)), b(coord(rng), coord(rng)), c(coord(rng), coord(rng)),
        d(coord(rng), coord(rng));
    if ((b - a).Length() > 1e-2f && (d - c).Length() > 1e-2f && Distance_To_Segment(a, c, d) > 1e-3 &&
        Distance_To_Segment(b, c, d) > 1e-3 && Distance_To_Segment(c, a, b) > 1e-3 &&
        Distance_To_Segment(d, a, b) > 1e-3) {
      Segment2 s, o;
      s.Set(a, b);
      o.Set(c, d);
      EXPECT_EQ(s.Intersect_Segment(o),
                CGAL::do_intersect(K::Segment_2(To_P(a), To_P(b)), K::Segment_2(To_P(c), To_P(d))));
      ++compared[0];
    }
    // Triangle containment and closest point.
    const K::Triangle_2 tri(To_P(a), To_P(b), To_P(c));
    const Vector2 tv[3] = {a, b, c};
    if (!tri.is_degenerate() && Far_From_Boundary(d, tv, 3)) {
      const Triangle2 t(a, b, c);
      EXPECT_EQ(t.Contains(d), tri.bounded_side(To_P(d)) == CGAL::ON_BOUNDED_SIDE);
      ++compared[1];
    }
    if (!tri.is_degenerate()) {
      const Triangle2 t(a, b, c);
      // Debian's CGAL 5.5.1 answers some point-to-Triangle_2 distances from the wrong
      // feature, so the distance is taken as 0 inside, else the nearest of the sides.
      double expect = 0.0;
      if (tri.bounded_side(To_P(d)) == CGAL::ON_UNBOUNDED_SIDE) {
        expect = std::numeric_limits<double>::infinity();
        for (int i = 0; i < 3; ++i)
          expect = std::min(expect, CGAL::to_double(CGAL::squared_distance(
                                        To_P(d), K::Segment_2(To_P(tv[i]), To_P(tv[(i + 1) % 3])))));
      }
      const double got = (t.Closest_Point(d) - d).Length_Squared();
      EXPECT_NEAR(got, expect, 1e-4 * std::max(1.0, expect))
          << a.X << "," << a.Y << " " << b.X << "," << b.Y << " " << c.X << "," << c.Y << " p " << d.X << "," << d.Y;
      ++compared[2];
    }
    // Point-segment distance at Z = 0.
    {
      const double expect = Distance_To_Segment(d, a, b);
      const double got = Point_Segment_Distance_XY(Vector3(d.X, d.Y, 0), Vector3(a.X, a.Y, 0), Vector3(b.X, b.Y, 0));
      EXPECT_NEAR(got, expect, 1e-4 * std::max(1.0, expect));
      ++compared[3];
    }
    // Rectangles.
    const PlanarRect r1{coord(rng), coord(rng), size(rng), size(rng)};
    const PlanarRect r2{coord(rng), coord(rng), size(rng), size(rng)};
    const float t1 = angle(rng), t2 = angle(rng);
    Vector2 c1[4], c2[4];
    Corners(r1, t1, c1);
    Corners(r2, t2, c2);
    bool far = true;
    for (int i = 0; i < 4; ++i) far = far && Far_From_Boundary(c1[i], c2, 4) && Far_From_Boundary(c2[i], c1, 4);
    if (far) {
      const K::Triangle_2 a1(To_P(c1[0]), To_P(c1[1]), To_P(c1[2])), a2(To_P(c1[0]), To_P(c1[2]), To_P(c1[3]));
      const K::Triangle_2 b1(To_P(c2[0]), To_P(c2[1]), To_P(c2[2])), b2(To_P(c2[0]), To_P(c2[2]), To_P(c2[3]));
      const bool expect = CGAL::do_intersect(a1, b1) || CGAL::do_intersect(a1, b2) || CGAL::do_intersect(a2, b1) ||
                          CGAL::do_intersect(a2, b2);
      EXPECT_EQ(Rects_Overlap(r1, t1, r2, t2), expect);
      ++compared[4];
    }
    if (Far_From_Boundary(d, c1, 4)) {
      const std::vector<P2> corners{To_P(c1[0]), To_P(c1[1]), To_P(c1[2]), To_P(c1[3])};
      const CGAL::Polygon_2<K> poly(corners.begin(), corners.end());
      EXPECT_EQ(Rect_Contains_Point(r1, d, t1), poly.bounded_side(To_P(d)) == CGAL::ON_BOUNDED_SIDE);
      ++compared[5];
      // The corners run clockwise: a convex clockwise polygon.
      EXPECT_EQ(Polygon2DClass({c1[0], c1[1], c1[2], c1[3]}).Contains_Point(d),
                poly.bounded_side(To_P(d)) == CGAL::ON_BOUNDED_SIDE);
    }
    // Oriented box against a segment.
    OrientedBox2 box;
    box.From_Center_Size_Angle(Vector2(coord(rng), coord(rng)), size(rng), size(rng), angle(rng));
    const Vector2 bc[4] = {box.Corner(1, 1), box.Corner(1, -1), box.Corner(-1, -1), box.Corner(-1, 1)};
    if ((b - a).Length() > 1e-2f && Far_From_Boundary(a, bc, 4) && Far_From_Boundary(b, bc, 4) &&
        Distance_To_Segment(bc[0], a, b) > 1e-3 && Distance_To_Segment(bc[1], a, b) > 1e-3 &&
        Distance_To_Segment(bc[2], a, b) > 1e-3 && Distance_To_Segment(bc[3], a, b) > 1e-3) {
      const K::Segment_2 seg(To_P(a), To_P(b));
      const bool expect = CGAL::do_intersect(seg, K::Triangle_2(To_P(bc[0]), To_P(bc[1]), To_P(bc[2]))) ||
                          CGAL::do_intersect(seg, K::Triangle_2(To_P(bc[0]), To_P(bc[2]), To_P(bc[3])));
      Segment2 s;
      s.Set(a, b);
      EXPECT_EQ(box.Intersect_Segment(s), expect);
      ++compared[6];
    }
  }
  for (int i = 0; i < 7; ++i) EXPECT_GT(compared[i], 500) << i;
}
// Points against clockwise convex polygons and triangles (either turn) of every size from
// 1e-30 to 1e30, against the exact turn: Polygon2DClass::Contains_Point is true exactly
// when no side turns left to the point, Triangle2::Contains exactly when the point turns
// the triangle's way from all three sides. The points lie near the shape, on a side's
// rounded midpoint (on the side or a rounding off it), at a vertex, or a float step off
// one. In float the cross products leave the range past 1e19, vanish below 1e-22, and
// round the differences first, so points on or next to a side went either way.
TEST(Planar2DCGALTest, PointInPolygonAndTriangleFollowTheExactTurnAtEveryScale) {
  std::mt19937 rng(8073);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const float sizes[] = {1e-30f, 1e-20f, 1e-3f, 1.0f, 1e5f, 1e18f, 1e19f, 1e20f, 1e30f};
  for (const float size : sizes) {
    for (const float out : {0.0f, 1e3f}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " out " << out);
      int polygon_wrong = 0, triangle_wrong = 0, on_side = 0, inside = 0;
      for (int round = 0; round < 4000; ++round) {
        const Vector2 centre(unit(rng) * out * size, unit(rng) * out * size);
        const std::vector<Vector2> v = Clockwise_Polygon(rng, centre, size);
        const size_t i = rng() % v.size(), j = (i + 1) % v.size();
        Vector2 p;
        switch (round % 4) {
          case 0: p = centre + Vector2(unit(rng), unit(rng)) * (1.2f * size); break;
          case 1: p = v[i] + (v[j] - v[i]) * 0.5f; break;
          case 2: p = v[i]; break;
          default:
            p = Vector2(std::nextafter(v[i].X, unit(rng) * 1e38f), std::nextafter(v[i].Y, unit(rng) * 1e38f));
        }
        bool expect = true;
        for (size_t k = 0; k < v.size(); ++k)
          if (CGAL::orientation(To_P(v[(k + v.size() - 1) % v.size()]), To_P(v[k]), To_P(p)) == CGAL::LEFT_TURN)
            expect = false;
        if (Polygon2DClass(v).Contains_Point(p) != expect) ++polygon_wrong;
        if (CGAL::orientation(To_P(v[i]), To_P(v[j]), To_P(p)) == CGAL::COLLINEAR) ++on_side;
        // The first three vertices, in either turn.
        const Vector2 a = v[0], b = round % 2 ? v[1] : v[2], c = round % 2 ? v[2] : v[1];
        const CGAL::Orientation turn = CGAL::orientation(To_P(a), To_P(b), To_P(c));
        const bool strictly = turn != CGAL::COLLINEAR && CGAL::orientation(To_P(a), To_P(b), To_P(p)) == turn &&
                              CGAL::orientation(To_P(b), To_P(c), To_P(p)) == turn &&
                              CGAL::orientation(To_P(c), To_P(a), To_P(p)) == turn;
        if (strictly) ++inside;
        if (Triangle2(a, b, c).Contains(p) != strictly) ++triangle_wrong;
      }
      EXPECT_EQ(polygon_wrong, 0);
      EXPECT_EQ(triangle_wrong, 0);
      // Enough points of each kind to judge: on a side exactly, and strictly inside.
      EXPECT_GT(on_side, 1000);
      EXPECT_GT(inside, 300);
    }
  }
}
#endif

}  // namespace

// A point that is not finite lies in no polygon or triangle, whichever way they turn.
TEST(Planar2DTest, PointsThatAreNotFiniteAreInNoShape) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Polygon2DClass square({{0, 0}, {0, 2}, {2, 2}, {2, 0}});
  const Triangle2 clockwise(Vector2(0, 0), Vector2(0, 4), Vector2(4, 0));
  const Triangle2 counter(Vector2(0, 0), Vector2(4, 0), Vector2(0, 4));
  for (const Vector2& p : {Vector2(nan, nan), Vector2(nan, 1), Vector2(1, nan), Vector2(inf, 1), Vector2(inf, inf),
                           Vector2(-inf, 1), Vector2(1, -inf)}) {
    EXPECT_FALSE(square.Contains_Point(p)) << p.X << "," << p.Y;
    EXPECT_FALSE(clockwise.Contains(p)) << p.X << "," << p.Y;
    EXPECT_FALSE(counter.Contains(p)) << p.X << "," << p.Y;
  }
  EXPECT_TRUE(square.Contains_Point(Vector2(1, 1)));
  EXPECT_TRUE(clockwise.Contains(Vector2(1, 1)));
  EXPECT_TRUE(counter.Contains(Vector2(1, 1)));
}

// Clipping to a tilted half-plane at sizes from 1e-30 to 1e30, at the origin and a
// thousand sizes out, against the rule in long double on the same floats: the kept part
// and the answer (more than 1e-4 of squared length remains, or below unit length more
// than 1e-4 of the segment's own), where the crossing lies clearly inside or outside the
// segment and the kept square clearly either side of its bound. In float the squares
// vanished below lengths of 1e-19, so every short segment's kept part counted as
// nothing, and at every size the rounding of n . p0 - c misplaced shallow crossings.
// Seed 8084.
TEST(Planar2DTest, ClipToATiltedHalfPlaneMatchesTheLongDoubleRuleAtEveryScale) {
  using LD = long double;
  std::mt19937 rng(8084);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), wide(-0.25f, 1.25f);
  for (const float size : {1e-30f, 1e-20f, 1e-15f, 1e-3f, 1.0f, 1e5f, 1e18f, 1e20f, 1e30f}) {
    for (const float out : {0.0f, 1e3f}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " out " << out);
      int wrong = 0, kept = 0;
      for (int round = 0; round < 2000; ++round) {
        Vector2 n(unit(rng), unit(rng));
        n = n / std::sqrt(n.X * n.X + n.Y * n.Y);
        const float c = unit(rng) * out * size;
        const Vector2 on = n * c + Vector2(-n.Y, n.X) * (unit(rng) * size);
        const Vector2 d = Vector2(unit(rng), unit(rng)) * (2.0f * size);
        const float t0 = wide(rng);
        Vector2 p0 = on - d * t0, p1 = p0 + d;
        const LD x0 = p0.X, y0 = p0.Y, x1 = p1.X, y1 = p1.Y;
        const LD a = LD(n.X) * x0 + LD(n.Y) * y0 - c, h = LD(n.X) * (x1 - x0) + LD(n.Y) * (y1 - y0);
        const LD a_scale = std::fabs(LD(n.X) * x0) + std::fabs(LD(n.Y) * y0) + std::fabs(LD(c));
        const LD before = (x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0);
        const LD t = -a / h;
        const Vector2 start0 = p0, start1 = p1;
        const bool got = Clip_Segment_Half_Plane(p0, p1, n, c);
        if (t >= 1e-3L && t <= 1 - 1e-3L) {
          const LD ex = x0 + t * (x1 - x0), ey = y0 + t * (y1 - y0);
          const LD k0x = h < 0 ? ex : x0, k0y = h < 0 ? ey : y0, k1x = h < 0 ? x1 : ex, k1y = h < 0 ? y1 : ey;
          const LD kept2 = (k1x - k0x) * (k1x - k0x) + (k1y - k0y) * (k1y - k0y);
          const LD bound = 1e-4L * std::min<LD>(1, before);
          const LD reach = std::max({std::fabs(x0), std::fabs(y0), std::fabs(x1), std::fabs(y1)});
          if (kept2 > 1.1L * bound) {
            ++kept;
            if (!(got && std::fabs(p0.X - k0x) <= 1e-5L * reach && std::fabs(p0.Y - k0y) <= 1e-5L * reach &&
                  std::fabs(p1.X - k1x) <= 1e-5L * reach && std::fabs(p1.Y - k1y) <= 1e-5L * reach))
              ++wrong;
          } else if (kept2 < 0.9L * bound && got) {
            ++wrong;
          }
        } else if ((t <= -1e-3L || t >= 1 + 1e-3L) && std::fabs(a) >= 1e-4L * a_scale) {
          if (got != (a < 0) || !(p0 == start0) || !(p1 == start1)) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0);
      EXPECT_GT(kept, 300);
    }
  }
}

// Segments against circles of radius 1e-3, 1 and 1e5 from 1e6, 1e8 and 1e10 radii away
// (the circle up to 1e3 radii from the origin), against the roots in long double: a clear
// exit within the segment is a hit, a clear miss or an exit clearly past either end none.
// Far out, b^2 - 4ac cancelled in double and the near-zero farther root took the
// cancellation with it. Seed 8086.
TEST(Planar2DTest, SegmentHitsCircleHoldsFromFarAway) {
  std::mt19937 rng(8086);
  shape_draws::For_Each_Radius_And_Reach({1e-3f, 1.0f, 1e5f}, {1e6f, 1e8f, 1e10f}, [&](float radius, float reach, int round) {
    return Judge_Segment_Hits_Circle(shape_draws::Draw_Circle_Segment(rng, radius, reach, round));
  });
}
