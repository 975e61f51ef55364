// Planar shape tests on the XY plane: triangles, segments, circles, rectangles (plain and
// rotated), oriented boxes and polygons, and a few small routines kept with them.
//
// Tests answer a bool or CULL_OUTSIDE (1, apart) / CULL_INTERSECT (8, touching or
// overlapping). The tolerance is 1e-4 unless stated.
//
// Rectangle record {Left, Top, Width, Height}: X in [Left, Left + Width), Y in
// [Top - Height, Top) (half-open); a rotation angle (radians, counter-clockwise) turns it
// about its centre, with sine and cosine by the small-angle rule.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "KWCore/DynamicArray.h"
#include "KWMath/Geometry.h"
#include "KWMath/Shapes.h"
#include "KWMath/Vector.h"

// A polygon as its vertices in order.
class Polygon2DClass {
 public:
  Polygon2DClass() = default;
  explicit Polygon2DClass(std::vector<Vector2> vertices) : Vertices(std::move(vertices)) {}

  // True when, for every edge a -> b from the closing edge on, (b - a) x (p - a) <= 0
  // (its sign decided exactly, so at every scale): a clockwise convex polygon (Y up)
  // contains its interior and boundary. Fewer than three vertices contain nothing.
  bool Contains_Point(const Vector2& p) const;

  std::vector<Vector2> Vertices;
};

struct Triangle2 {
  Vector2 A, B, C;
  Vector2 AB, AC;  // B - A, C - A

  Triangle2() = default;
  Triangle2(const Vector2& a, const Vector2& b, const Vector2& c) { Set(a, b, c); }
  void Set(const Vector2& a, const Vector2& b, const Vector2& c) {
    A = a;
    B = b;
    C = c;
    AB = b - a;
    AC = c - a;
  }
  // Strictly inside: points on an edge or a vertex are outside, and a triangle whose
  // vertices lie on one line contains nothing. Decided exactly, so at every scale.
  bool Contains(const Vector2& p) const;
  // The nearest point of the triangle (region method), worked in double from A, B and C,
  // so for every finite input; a triangle whose vertices lie on one line (or meet) is the
  // segment they span, and answers the nearest point of its sides.
  Vector2 Closest_Point(const Vector2& p) const;
  // CULL_INTERSECT when the circle reaches the triangle, else CULL_OUTSIDE: the radius
  // squared against the squared distance to the unrounded nearest point, in double.
  int32_t Classify_Circle(const Circle& circle) const;
};

// (lambda A, lambda B, lambda C, 0) of p in the triangle given by its vertices, worked in
// double and rounded once, so at every scale.
Vector4Legacy Barycentric_2D(const Vector2* a, const Vector2* b, const Vector2* c, const Vector2& p);

// True when the farther crossing of the segment's line with the circle lies at a
// parameter in [0, 1): a segment ending inside the circle does not hit it. Worked in
// double with a discriminant and root that do not cancel, so it holds from any float
// distance.
bool Segment_Hits_Circle(const Vector2& p0, const Vector2& p1, const Circle& circle);

struct PlanarRect {
  float Left = 0.0f;
  float Top = 0.0f;
  float Width = 0.0f;
  float Height = 0.0f;

  Vector2 Center() const { return Vector2(Left + Width * 0.5f, Top - Height * 0.5f); }
};

bool Rect_Contains_Point(const PlanarRect& rect, const Vector2& p, float angle);
// Edges top, right, bottom, left of the (rotated) rectangle against the segment; the
// first hit writes the point (when given). Else whether the segment's start, then its
// end, lies inside.
bool Rect_Intersects_Segment(const Segment2& segment, const PlanarRect& rect, float angle,
                             Vector2* point = nullptr);
// The OR of all eight edge-against-rectangle tests.
bool Rects_Overlap(const PlanarRect& a, float angle_a, const PlanarRect& b, float angle_b);

// Slab test of the segment origin + t direction, t in [0, 1e18], against the rectangle
// given as centre and half extents in the X and Y lanes of the box; a direction
// component counts as running along its slab only when it is zero.
bool Ray_Hits_Rect_2D(const Box3& rect, const Vector2& origin, const Vector2& direction);
// p clamped to the rectangle (p itself when inside).
Vector2 Rect_Closest_Point(const Box3& rect, const Vector2& p);

// CULL_INTERSECT when the polygon contains the centre, when vertex 0 lies within the
// radius (squares compared in double), or when an edge (closing edge first) hits the
// circle as Segment_Hits_Circle does; CULL_OUTSIDE otherwise and for a polygon without
// vertices.
int32_t Polygon_Classify_Circle(const Polygon2DClass& polygon, const Circle& circle);

// (min X, min Y, max X - min X, max Y - min Y); all zero for fewer than two points.
Vector4Legacy Polyline_Bounds(const std::vector<Vector2>& points);

// ceil(length / step) in double, clamped to 1..100 (1 for NaN).
int32_t Subdivision_Count(float length, int32_t step);
// Each member clamped into [low, high].
void Clamp_Range(Vector2i& pair, int32_t low, int32_t high);
// Index of the first element equal on X, Y and Z, or -1.
int32_t Find_Vector(const DynamicArrayClass<Vector3SIMD>& array, const Vector3SIMD& value);
// The element, or 0 for an index outside the array (negative ones included).
int32_t Int_Array_Get(const DynamicArrayClass<int32_t>& array, int32_t index);
// The running CRC continued over the key's four bytes, low byte first, no inversion.
uint32_t CRC_Update_Int(uint32_t key, uint32_t crc);
