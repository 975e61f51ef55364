// Queries that combine shapes: 2-D segment intersection and clipping, the exit point
// of a line from a rectangle and the separating-axis triangle tests. No state, no
// allocation. Box3::Intersect_Ray and OrientedBox2::Clip_Segment are in Shapes.h.
//
// Thread safety: pure functions.
#pragma once

#include <cmath>
#include <cstdint>

#include "KWMath/Shapes.h"
#include "KWMath/Vector.h"

// The lines through a0-a1 and b0-b1; false with no output written when they are
// parallel: exactly so (Cross_Sign_Exact is 0), or so nearly that double cannot give the
// parameters (the sign of the cross product in double is not the exact one). Otherwise
// the point and parameters (computed in double) go to the non-null outputs and the result
// is whether the crossing lies on both closed segments, decided exactly by Orient_2D, so
// at every scale; when true, the parameters written lie in [0, 1].
bool Segment_Intersect_2D(const Vector2& a0, const Vector2& a1, const Vector2& b0, const Vector2& b1,
                          Vector2* point = nullptr, float* ta = nullptr, float* tb = nullptr);

// Whether |(p1 - p0) x (p0 - p2)|, twice the triangle's area (in squared units), is at
// most the tolerance; decided exactly for finite points, so at every scale (a tolerance of
// 0 asks for exactly collinear points). A negative or NaN tolerance gives false, an
// infinite one true; a point with an infinite or NaN coordinate is judged by that
// product in float.
bool Are_Collinear(const Vector2& p0, const Vector2& p1, const Vector2& p2, float tolerance);

// The sign of cross(b - a, c - a), exact for every finite float input: 1 when a, b, c
// turn counter-clockwise, -1 clockwise, 0 when they lie on one line. The determinant is
// first taken in double; when it lies within its rounding bound of zero, the six
// products of coordinates (each exact in double) are summed exactly.
int32_t Orient_2D_Exact(const Vector2& a, const Vector2& b, const Vector2& c);
// The sign of cross(a1 - a0, b1 - b0), exact for every finite float input: 0 when the
// two directions are parallel (or either is zero).
int32_t Cross_Sign_Exact(const Vector2& a0, const Vector2& a1, const Vector2& b0, const Vector2& b1);
inline int32_t Orient_2D(const Vector2& a, const Vector2& b, const Vector2& c) {
  const double left = (double(a.X) - c.X) * (double(b.Y) - c.Y);
  const double right = (double(a.Y) - c.Y) * (double(b.X) - c.X);
  const double det = left - right;
  // (3 + 16 eps) eps of the terms' magnitude bounds every rounding above (eps = 2^-53).
  const double bound = 3.3306690738754716e-16 * (std::fabs(left) + std::fabs(right));
  if (det > bound) return 1;
  if (det < -bound) return -1;
  return Orient_2D_Exact(a, b, c);
}

// Keeps the part of p0-p1 where n . p - c <= 0: true when a part remains, more than
// 1e-4 of squared length or, below unit length, of the segment's own squared length
// (see Geometry.cpp). So from unit length up, what would be kept counts as nothing
// when it is 0.01 long or shorter, in the points' units. Worked in double, the kept ends
// rounded once.
bool Clip_Segment_Half_Plane(Vector2& p0, Vector2& p1, const Vector2& n, float c);

// An axis-aligned rectangle: corners (X, Y) and (X + Width, Y + Height).
struct ExitRectangle {
  float X = 0.0f;
  float Y = 0.0f;
  float Width = 0.0f;
  float Height = 0.0f;

  // Where the line from `from` toward `to` leaves the rectangle on the sides it heads
  // toward (bottom, left, right, top first); (0, 0) when it leaves through none.
  Vector2 Rect_Exit_Point(const Vector2& from, const Vector2& to) const;
};

// Separating-axis test of the triangle A, B, C against the box, in double relative to the
// box centre. The triangle's plane counts as touching the box within 1e-5, or within 1e-5
// of the shapes' size (the largest half size or edge component) when that is below 1.
// False for a NaN coordinate or extent, and for two corners at the same infinity.
bool Triangle_Box_Overlap(const Box3& box, const Vector3SIMD& a, const Vector3SIMD& b, const Vector3SIMD& c);

struct TrianglePoints2 {
  Vector2 V[3];
};

// The rectangle {Left, Top, Width, Height} covers Left .. Left + Width and
// Top - Height .. Top.
struct TriangleRect {
  float Left = 0.0f;
  float Top = 0.0f;
  float Width = 0.0f;
  float Height = 0.0f;
};

// CULL_INTERSECT when the triangle, turned by -angle about the rectangle's center,
// overlaps it; CULL_OUTSIDE otherwise.
int32_t Triangle2_Rect_Overlap(const TrianglePoints2& triangle, const TriangleRect& rect, float angle);
