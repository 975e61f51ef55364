// 3-D containment, overlap and cast tests: box against box, plane and frustum against
// box, frustums from camera parameters, and segments cast against planes, spheres,
// boxes, oriented boxes and triangles into one hit record (SegmentHit3), so that one
// segment can be cast against many shapes keeping the nearest hit.
//
// Single precision; W lanes are ignored. Classification answers CULL_OUTSIDE,
// CULL_INSIDE or CULL_INTERSECT (Shapes.h); plane and frustum tests use 1e-5.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>

#include "KWMath/Matrix.h"
#include "KWMath/Shapes.h"
#include "KWMath/Vector.h"

struct alignas(16) Segment3 {
  Vector3SIMD Start, End;
  Vector3SIMD Delta;      // End - Start
  Vector3SIMD Direction;  // Delta over its length; zero for a zero-length segment
  // Set works the length and direction out in double, so every finite Delta has its
  // length and a unit direction (Length_Squared alone leaves float's range).
  float Length_Squared = 0.0f;
  float Length = 0.0f;

  Segment3() = default;
  Segment3(const Vector3SIMD& start, const Vector3SIMD& end) { Set(start, end); }
  // Both end points of other carried by m.
  Segment3(const Segment3& other, const Matrix3d& m) { Set_Transformed(other, m); }

  void Set(const Vector3SIMD& start, const Vector3SIMD& end);
  void Set_Transformed(const Segment3& other, const Matrix3d& m);
  // Start + t Delta; nothing for null.
  void Point_At(float t, Vector3SIMD* out) const {
    if (out) *out = Start + Delta * t;
  }
};

struct alignas(16) SegmentHit3 {
  float T = 1.0f;
  Vector3SIMD Normal = Vector3SIMD(0.0f, 0.0f, 1.0f);
  Vector3SIMD Point;
  bool Want_Point = true;   // false: T (and Normal where a cast says so) only
  bool Started_Inside = false;

  SegmentHit3() = default;
  // Every field zero.
  struct Zeroed {};
  explicit SegmentHit3(Zeroed) : T(0.0f), Normal(), Want_Point(false) {}
};

// Box corners and a direction, then the result of Test.
struct alignas(16) RayBoxQuery {
  Vector3SIMD Min, Max, Origin, Direction;
  float T = 0.0f;
  bool Inside = false;
  int32_t Axis = 0;  // 0-2
  int32_t Side = 0;  // 0 the minimum face, 1 the maximum face

  // Candidate-plane test; a hit sets T, Inside, Axis and Side (an origin inside the
  // box: T 0, Inside true).
  bool Test();
};

// The outward normal of a box face, indexed Axis * 2 + Side.
const Vector3SIMD& Box_Face_Normal(int32_t axis, int32_t side);

struct alignas(16) Frustum {
  Matrix3d Camera_Transform;
  Plane Planes[6];  // near, far, X0 side, X1 side, Y0 side, Y1 side; normals outward
  Vector3SIMD Corners[8];  // 0-3 near (X1,Y0) (X0,Y0) (X1,Y1) (X0,Y1); 4-7 the far ones
  Box3 Bounds;

  void Set_Perspective(const Matrix3d& transform, const Vector2& window_min,
                       const Vector2& window_max, float near_z, float far_z);
  void Set_Orthographic(const Matrix3d& transform, const Vector2& window_min,
                        const Vector2& window_max, float near_z, float far_z);
  void Set_From_Projection(const Matrix3d& transform, const Matrix4& projection);
  // Camera-space points, carried by Camera_Transform.
  void Set_Corners(const Vector3SIMD points[8]);
  void Build_Planes();
  void Build_Bounds();
  void Transform(const Matrix3d& m);
  void Set_Near_Plane(const Plane& plane) { Planes[0] = plane; }

  int32_t Classify_Point(const Vector3SIMD& p) const;
  int32_t Classify_Sphere(const Sphere& s) const;
  // The four side edges (corner i to i + 4) against the plane; outputs optional.
  bool Intersect_Edges(const Plane& plane, Vector3SIMD* out0, Vector3SIMD* out1,
                       Vector3SIMD* out2, Vector3SIMD* out3) const;
  bool Intersect_Edges(const Plane& plane, Vector3SIMD (&points)[4], float (&t)[4]) const;
  // The side edges, then 0-2, 1-3, 4-6 and 5-7.
  bool Intersect_Edges(const Plane& plane, Vector3SIMD (&points)[8], float (&t)[8]) const;
  // 0 none of the planes decides; 1 enters, 2 leaves through a plane (slab point in
  // out_point); 3 starts outside a plane it does not cross.
  int32_t Classify_Segment(const Vector3SIMD& p0, const Vector3SIMD& p1, float half_thickness,
                           Vector3SIMD* out_point) const;
};

// B against A: CULL_OUTSIDE when apart, CULL_INSIDE when B lies strictly inside A,
// else CULL_INTERSECT (touching and equal boxes intersect).
int32_t Classify_Box_Box(const Box3& a, const Box3& b);
// Bit i of *mask set: plane i is known to hold the box; planes found to hold it are
// added. CULL_INSIDE only when all six planes were tested in this call.
int32_t Classify_Frustum_Box(const Frustum& frustum, const Box3& box, uint32_t* mask);
// Slab test of an unbounded ray; a zero direction component passes its axis only when
// the origin lies within the box on it.
bool Ray_Hits_Box(const Box3& box, const Vector3SIMD& origin, const Vector3SIMD& direction);

bool Cast_Segment_Plane(const Segment3& segment, const Plane& plane, SegmentHit3& hit);
bool Cast_Segment_Sphere(const Segment3& segment, const Sphere& sphere, SegmentHit3& hit);
bool Cast_Segment_Box(const Segment3& segment, const Box3& box, SegmentHit3& hit);
// box is in the frame that transform (a rotation with uniform scale) places.
bool Cast_Segment_Oriented_Box(const Segment3& segment, const Box3& box,
                               const Matrix3d& transform, SegmentHit3& hit);

struct Triangle3 {
  const Vector3SIMD* A = nullptr;
  Vector3SIMD Edge1;  // B - A
  Vector3SIMD Edge2;  // C - A

  Triangle3() = default;
  Triangle3(const Vector3SIMD* a, const Vector3SIMD& b, const Vector3SIMD& c)
      : A(a), Edge1(b - *a), Edge2(c - *a) {}

  Vector3SIMD Normal() const;
  // The point rebuilt from its area ratios (taken in double) lies within 0.01 of it: an
  // absolute bound in the triangle's units, so for triangles below about 0.1 across points
  // up to 0.01 outside count as inside.
  bool Contains_Point(const Vector3SIMD& p) const;
  // One-sided; the hit point and distance / Length to the non-null outputs. Worked in
  // double on the record's edges, so it holds for segments longer than 1.8e19 too.
  bool Intersect_Segment(const Segment3& segment, Vector3SIMD* point, float* t) const;
};

bool Cast_Segment_Triangle(const Segment3& segment, const Triangle3& triangle, SegmentHit3& hit);

// One-sided ray against triangle A, B, C; out = (t, u, v). Parallel, a miss, when |det|
// is below 1e-4 x min(1, |B - A| |direction| |C - A|), or below 1e-14 of that product at
// any size (a determinant within its rounding: a line along the plane of a large
// triangle); Cast_Segment_Triangle and Triangle3::Intersect_Segment likewise.
// Both work in double from the given floats (the cast from the record's edges and the
// segment's Delta), so they hold at every float size: in float the triple product, the
// cube of the size, left the range near 7e12 and vanished below 1e-13. Triangle3::Normal
// is normalised in double too.
bool Ray_Triangle(const Vector3SIMD* a, const Vector3SIMD* b, const Vector3SIMD* c,
                  const Vector3SIMD& origin, const Vector3SIMD& direction, Vector3SIMD* out);

// Heron's formula over the side lengths; the second form leaves out the root. The
// radicand is taken as |AB x AC|^2 / 4 (the same value) in double and rounded once, so
// thin triangles keep their area and every size its value while it is a float.
float Triangle_Area(const Vector3SIMD& a, const Vector3SIMD& b, const Vector3SIMD& c);
float Triangle_Area_Squared(const Vector3SIMD& a, const Vector3SIMD& b, const Vector3SIMD& c);

// CULL_INTERSECT when the sphere, its centre turned by rotation about the box centre,
// reaches the box; else CULL_OUTSIDE. The turned offset is held against the extents in
// double, so the answer holds at every float scale and distance from the origin.
int32_t Classify_Sphere_Oriented_Box(const Box3& box, const Matrix33& rotation, const Sphere& sphere);

// Identity with point as translation, then looking along the normal.
Matrix3d Basis_From_Normal_And_Point(const Vector3SIMD& normal, const Vector3SIMD& point);
