// The math library's shape value types: fields, construction and copying.
//
//   Box3          Vector3SIMD Center, Vector3SIMD Extent (half sizes)        align 16
//   OrientedBox2  Matrix22 Axes (row i is axis i), Vector2 Center, Vector2 Extent
//   Circle        Vector2 Center, float Radius
//
//   Plane         Vector3SIMD Normal, float Distance: Normal . p - Distance = 0
//   Sphere        Vector3SIMD Center, float Radius (the layout of Plane)
//   Box3i         int32 Min_X, Min_Y, Min_Z, Max_X, Max_Y, Max_Z (Max exclusive)
//   KDOP26        13 slabs {Max, Negated_Min} over the first 13 KDOP_Directions
//   Segment2      Vector2 Start, End, Delta, Direction; float Length_Squared, Length
//   SegmentHit2   float T; float (unused); Vector2 Normal, Point; bool Want_Details
//
// Default construction gives all zeros, except OrientedBox2 (identity axes) and
// SegmentHit2 (T = 1, details wanted).
//
// Classification codes: CULL_OUTSIDE 1 (in front), CULL_INSIDE 2 (behind),
// CULL_INTERSECT 8 (straddling); Plane::Classify_Point answers 4 for a point on the
// plane. Plane tests use the tolerance 1e-5.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <vector>

#include "KWMath/Matrix.h"
#include "KWMath/Vector.h"

inline constexpr int32_t CULL_OUTSIDE = 1;
inline constexpr int32_t CULL_INSIDE = 2;
inline constexpr int32_t CULL_INTERSECT = 8;

// The fifteen unit directions of the 26-sided polytope (the first thirteen are its slabs),
// built once, safely from any thread.
const Vector3SIMD* KDOP_Directions();

struct alignas(16) Box3 {
  Vector3SIMD Center;
  Vector3SIMD Extent;

  constexpr Box3() = default;
  constexpr Box3(const Vector3SIMD& center, const Vector3SIMD& extent)
      : Center(center), Extent(extent) {}

  float Min(int32_t i) const { return Center[i] - Extent[i]; }
  float Max(int32_t i) const { return Center[i] + Extent[i]; }
  float Min_X() const { return Min(0); }
  float Min_Y() const { return Min(1); }
  float Min_Z() const { return Min(2); }
  float Max_X() const { return Max(0); }
  float Max_Y() const { return Max(1); }
  float Max_Z() const { return Max(2); }
  void Get_Min_Max(Vector3SIMD* min, Vector3SIMD* max) const {
    if (min) *min = Center - Extent;
    if (max) *max = Center + Extent;
  }
  // False as soon as |p - Center| exceeds Extent on X, Y or Z.
  bool Contains(const Vector3SIMD& p) const {
    for (int32_t i = 0; i < 3; ++i)
      if (std::fabs(p[i] - Center[i]) > Extent[i]) return false;
    return true;
  }
  bool Contains_XY(const Vector3SIMD& p) const {
    return std::fabs(p.X - Center.X) <= Extent.X && std::fabs(p.Y - Center.Y) <= Extent.Y;
  }
  // Grows to the union of both boxes; Extent W 0.
  void Add_Box(const Box3& b);
  // Extents of magnitude at most 1e-4 become 0.1.
  void Set_Min_Extent() {
    for (int32_t i = 0; i < 3; ++i)
      if (std::fabs(Extent[i]) <= 1e-4f) Extent[i] = 0.1f;
  }
  void Assign(const Box3& b, Box3& out) { *this = b; out = b; }
  // Center all four lanes, Extent X, Y, Z (W kept); the seven floats also to out.
  float* Set(float cx, float cy, float cz, float cw, float ex, float ey, float ez, float* out) {
    Center = Vector3SIMD(cx, cy, cz, cw);
    Extent.X = ex;
    Extent.Y = ey;
    Extent.Z = ez;
    const float values[7] = {cx, cy, cz, cw, ex, ey, ez};
    for (int32_t i = 0; i < 7; ++i) out[i] = values[i];
    return out;
  }
  // Ray from origin along dir: the entry point into hit (origin when inside).
  bool Intersect_Ray(const Vector3SIMD& origin, const Vector3& dir, Vector3SIMD& hit) const;
  // 0 inside (|p - Center| <= Extent on every axis), else the distance to the box,
  // worked out in double and rounded once (so at every float scale).
  float Distance_To_Point(const Vector3SIMD& p) const;
};

struct OrientedBox2 {
  Matrix22 Axes = Matrix22(1.0f, 0.0f, 0.0f, 1.0f);
  Vector2 Center;
  Vector2 Extent;

  constexpr OrientedBox2() = default;
  constexpr OrientedBox2(const Matrix22& axes, const Vector2& center, const Vector2& extent)
      : Axes(axes), Center(center), Extent(extent) {}

  void Reset() { *this = OrientedBox2(); }
  void From_Center_Size(const Vector2& c, float h);
  void From_Center_Extent(const Vector2& c, const Vector2& e);
  // Axes copied from other; a box given itself keeps its axes.
  void From_Center_Extent_Axes(const Vector2& c, const Vector2& e, const OrientedBox2& other);
  void From_Center_Extent_Rows(const Vector2& c, const Vector2& e, const Vector2& axis0,
                               const Vector2& axis1);
  // r = (x, y, width, height).
  void From_Rect(const Vector4Legacy& r);
  void From_Box3_XY(const Box3& b);
  // Axis 1 along p0 - p1 (segments shorter than 1 take (0, 1)), axis 0 a quarter turn
  // counter-clockwise from it. The length and centre are taken in double, so segments
  // longer than 1.8e19 keep their axes.
  void From_Segment(const Vector2& p0, const Vector2& p1, float half_width);
  void From_Center_Size_Angle(const Vector2& c, float w, float h, float angle);
  const Vector2& Axis0() const { return Axes.Row[0]; }
  const Vector2& Axis1() const { return Axes.Row[1]; }
  bool Contains(const Vector2& p) const {
    const Vector2 d = p - Center;
    return std::fabs(d.Dot(Axis0())) <= Extent.X && std::fabs(d.Dot(Axis1())) <= Extent.Y;
  }
  Vector2 To_Local(const Vector2& p) const {
    const Vector2 d = p - Center;
    return Vector2(d.Dot(Axis0()), d.Dot(Axis1()));
  }
  float Projected_Radius(const Vector2& l) const {
    return std::fabs(l.Dot(Axis0())) * Extent.X + std::fabs(l.Dot(Axis1())) * Extent.Y;
  }
  Vector2 Corner(float s0, float s1) const {
    return Center + Axis0() * (s0 * Extent.X) + Axis1() * (s1 * Extent.Y);
  }
  Vector2 Corner_PP() const { return Corner(1, 1); }
  Vector2 Corner_PM() const { return Corner(1, -1); }
  Vector2 Corner_MP() const { return Corner(-1, 1); }
  Vector2 Corner_MM() const { return Corner(-1, -1); }
  Vector2 Side_P0() const { return Center + Axis0() * Extent.X; }
  Vector2 Side_M0() const { return Center - Axis0() * Extent.X; }
  Vector2 Side_0P() const { return Center + Axis1() * Extent.Y; }
  Vector2 Side_0M() const { return Center - Axis1() * Extent.Y; }
  Vector2 Point_On_Edge_P(float s) const { return Center + Axis0() * s + Axis1() * Extent.Y; }
  Vector2 Point_On_Edge_M(float s) const { return Center + Axis0() * s - Axis1() * Extent.Y; }
  // (point X, point Y, inward normal X, inward normal Y) of each side.
  Vector4Legacy Side_Line_P0() const;
  Vector4Legacy Side_Line_M0() const;
  Vector4Legacy Side_Line_0P() const;
  Vector4Legacy Side_Line_0M() const;
  void Bounds(Vector3& min, Vector3& max) const;
  // Appends the four corners to points (when not null); out = (min X, min Y, width, height).
  void Corner_Bounds(std::vector<Vector2>* points, Vector4Legacy& out) const;
  void To_Box3(Box3& out) const;
  // Along the axis l (not necessarily unit), against b.
  bool Overlap_On_Axis(const OrientedBox2& b, const Vector2& l) const;
  float Overlap_Ratio(const OrientedBox2& b, const Vector2& l) const;
  float Penetration_Depth(const OrientedBox2& b, const Vector2& l) const;
  float Separation_Distance(const OrientedBox2& b, const Vector2& l) const;
  float Coverage_On_Axis(const OrientedBox2& b, const Vector2& l) const;
  // Over the axes this.axis0, this.axis1, b.axis0, b.axis1.
  bool Intersects(const OrientedBox2& b) const;
  float Min_Overlap_Ratio(const OrientedBox2& b) const;
  float Min_Penetration_Depth(const OrientedBox2& b) const;
  float Max_Separation(const OrientedBox2& b) const;
  float Min_Coverage(const OrientedBox2& b) const;
  // Clips the segment to the box; false (points unchanged) when nothing remains.
  bool Clip_Segment(Vector2& p0, Vector2& p1) const;
  bool Clip_Segment(const Vector2& p0, const Vector2& p1, Vector2& out0, Vector2& out1) const;
  // The first of its four edges the segment hits (point and edge written when given),
  // else whether the box contains the segment's start or end (Planar2D.cpp).
  bool Intersect_Segment(const struct Segment2& segment, Vector2* point = nullptr,
                         struct Segment2* edge = nullptr) const;
};

struct Circle {
  Vector2 Center;
  float Radius = 0.0f;

  constexpr Circle() = default;
  constexpr Circle(const Vector2& center, float radius) : Center(center), Radius(radius) {}
};

struct alignas(16) Plane {
  Vector3SIMD Normal;
  float Distance = 0.0f;

  constexpr Plane() = default;
  constexpr Plane(const Vector3SIMD& normal, float distance) : Normal(normal), Distance(distance) {}

  // Normal = n (all lanes), Distance = n . p.
  void From_Normal_Point(const Vector3SIMD& n, const Vector3SIMD& p) { Normal = n; Distance = n.Dot(p); }
  // Normal (a, b, c) over its length when above 0; Distance = -d over the length (also 0).
  // The length is taken in double, so every float coefficient keeps a unit normal.
  void From_Equation(float a, float b, float c, float d);
  void From_Equation(const Vector4& v) { From_Equation(v.X, v.Y, v.Z, v.W); }
  // (Normal, -Distance); null gives null.
  Vector4* To_Vector4(Vector4* out) const {
    if (out) *out = Vector4(Normal.X, Normal.Y, Normal.Z, -Distance);
    return out;
  }
  void Flip() { Normal = -Normal; Distance = -Distance; }
  float Distance_To(const Vector3SIMD& p) const { return Normal.Dot(p) - Distance; }
  // The signed distance of box corner center - e (e the extents signed as Normal's
  // components), taken in double so that its rounding stays far below 1e-5 at the
  // positions of large scenes: what decides that a box lies wholly in front.
  double Near_Corner_Distance(const Vector3SIMD& center, const Vector3SIMD& e) const {
    return double(Normal.X) * (double(center.X) - e.X) + double(Normal.Y) * (double(center.Y) - e.Y) +
           double(Normal.Z) * (double(center.Z) - e.Z) - Distance;
  }
  // 1 front, 2 back, 4 within 1e-5 (the distance taken in double).
  int32_t Classify_Point(const Vector3SIMD& p) const {
    // In double, so that a point on the plane far from the origin stays on it.
    const double d = Near_Corner_Distance(p, Vector3SIMD());
    if (d > 1e-5) return CULL_OUTSIDE;
    if (d < -1e-5) return CULL_INSIDE;
    return 4;
  }
  int32_t Classify_Sphere(const struct Sphere& s) const;
  // Carried by m: the inverse transpose of m applied to the equation.
  void Transform(const Matrix4& m);
  // v mirrored in the plane's direction, rescaled to the length of v (at every length; a
  // zero v stays zero, a non-finite one is returned unchanged). Worked in double, so
  // vectors longer than 1.8e19 or shorter than 1e-19 are mirrored too.
  Vector3SIMD Reflect(const Vector3SIMD& v) const;

  // Through three points, normal (p1 - p0) x (p2 - p0) normalised; collinear points
  // give (0, 0, 1) and Distance p0.Z. The cross product is taken in double, so points of
  // every float size and spacing that span a plane give it. (Culling3D.cpp, as the rest
  // of this block.)
  void From_Points(const Vector3SIMD& p0, const Vector3SIMD& p1, const Vector3SIMD& p2);
  // Normal and Distance divided by the normal's length when that is above 0. The length
  // is taken in double, so normals of every float size become unit normals.
  void Normalize();
  // p mirrored in the plane (W of p kept).
  Vector3SIMD Mirror_Point(const Vector3SIMD& p) const;
  // Distance x Normal, W 0.
  Vector3SIMD Origin_Point() const;
  // Normal from three draws of the process-wide generator (Z, Y, X), distance in
  // [0, max_distance].
  void Randomize(float max_distance);
  // The line p0-p1 against the plane Normal . p = Distance (Normal of any length); false
  // (outputs zeroed) when p0 = p1 or nearly parallel: |Normal . (p1 - p0)| below
  // 1e-4 x min(1, |Normal| |p1 - p0|). Worked in double from the floats and rounded once,
  // so points far from the origin and lines nearly along the plane keep their crossing.
  bool Intersect_Line(const Vector3SIMD& p0, const Vector3SIMD& p1, Vector3SIMD* out_point,
                      float* out_t) const;
  // Whether p0-p1 reaches the slab |Normal . p - Distance| <= half_thickness; the entry
  // point into out_point. A segment nearly parallel to it or without length (the refusals
  // of Intersect_Line) is judged by p0 alone. Worked in double, as Intersect_Line.
  bool Intersect_Slab(const Vector3SIMD& p0, const Vector3SIMD& p1, float half_thickness,
                      Vector3SIMD* out_point) const;
};

struct alignas(16) Sphere {
  Vector3SIMD Center;
  float Radius = 0.0f;

  constexpr Sphere() = default;
  constexpr Sphere(const Vector3SIMD& center, float radius) : Center(center), Radius(radius) {}
};

// The centre's distance is taken in double: in float its rounding at a large centre can
// exceed the gap between a small sphere and the plane.
inline int32_t Plane::Classify_Sphere(const Sphere& s) const {
  const double d = Near_Corner_Distance(s.Center, Vector3SIMD());
  if (d > s.Radius) return CULL_OUTSIDE;
  if (d < -double(s.Radius)) return CULL_INSIDE;
  return CULL_INTERSECT;
}

struct Box3i {
  int32_t Min_X = 0, Min_Y = 0, Min_Z = 0, Max_X = 0, Max_Y = 0, Max_Z = 0;

  // Halves the longest axis (Z only when strictly longest, X on an X-Y tie); false,
  // outputs untouched, when no extent exceeds 1.
  bool Split_Longest_Axis(Box3i& first, Box3i& second) const;
};

struct KDOP26 {
  struct Slab {
    float Max = 0.0f;
    float Negated_Min = 0.0f;
  };
  Slab Slabs[13];

  void Reset() { *this = KDOP26(); }
  KDOP26& Build(int32_t count, const Vector3SIMD* points);
  bool Contains(const Vector3SIMD& p) const;
  void From_Box3(const Box3& b);
  // This becomes the slab-wise intersection of a and b; true when they overlap on every
  // slab (NaN counts as apart).
  bool Intersect(const KDOP26& a, const KDOP26& b);
  // Inside: true with out the shortest move onto the surface.
  bool Contains_Push_Out(const Vector3SIMD& p, Vector3SIMD& out) const;
};

struct SegmentHit2 {
  float T = 1.0f;
  float Unused = 0.0f;
  Vector2 Normal;
  Vector2 Point;
  bool Want_Details = true;
};

struct Segment2 {
  Vector2 Start, End, Delta, Direction;
  float Length_Squared = 0.0f;
  float Length = 0.0f;

  // Length and Direction are worked in double and rounded once, so a segment of any
  // finite Delta has its length and a unit direction (Length_Squared alone leaves float's
  // range, past lengths of 1.8e19 and below 1e-19).
  void Set(const Vector2& start, const Vector2& end);
  Vector2 Point_At(float t) const { return Start + Delta * t; }
  // The larger root against the circle, as a fraction of Start -> End; replaces hit.T
  // when smaller and not negative (a segment without length hits nothing). Worked in
  // double from Start, End and the circle, so at every scale and distance from it; the
  // point and the normal come from the unrounded root.
  bool Intersect_Circle(const Circle& circle, SegmentHit2& hit) const;
  // Against other (Planar2D.cpp), decided exactly at every scale: segments on one line
  // hit when their closed spans meet (no point written), other parallel ones never;
  // otherwise a hit when the crossing lies on both, its point written.
  bool Intersect_Segment(const Segment2& other, Vector2* point = nullptr) const;
};

// The crossing points of two circles, relative to the first center; d from the first
// center to the second. Worked in double and rounded once, so at every scale.
void Circle_Intersection_Points(const Vector2& d, float r0, float r1, Vector2& out0, Vector2& out1);

// CULL_OUTSIDE, CULL_INSIDE or CULL_INTERSECT of the box against the plane.
int32_t Classify_Plane_Box(const Plane& plane, const Box3& box);

static_assert(sizeof(Plane) == 32 && offsetof(Plane, Distance) == 16);
static_assert(sizeof(Sphere) == 32 && offsetof(Sphere, Radius) == 16);
static_assert(sizeof(Box3i) == 24 && sizeof(KDOP26) == 104);
static_assert(sizeof(Segment2) == 40 && offsetof(Segment2, Length) == 36);
static_assert(offsetof(SegmentHit2, Normal) == 8 && offsetof(SegmentHit2, Want_Details) == 24);
static_assert(sizeof(Box3) == 32 && alignof(Box3) == 16 && offsetof(Box3, Extent) == 16);
static_assert(sizeof(OrientedBox2) == 32 && alignof(OrientedBox2) == 4 &&
              offsetof(OrientedBox2, Center) == 16 && offsetof(OrientedBox2, Extent) == 24);
static_assert(sizeof(Circle) == 12 && offsetof(Circle, Radius) == 8);
