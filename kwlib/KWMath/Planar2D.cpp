#include "KWMath/Planar2D.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "KWCore/CRC.h"
#include "KWMath/Geometry.h"
#include "KWMath/Scalar.h"

namespace {


// p turned by -angle about the centre.
Vector2 To_Local(const PlanarRect& rect, const Vector2& p, float angle) {
  if (angle == 0.0f) return p;
  float s, c;
  Sin_Cos(angle, s, c);
  const Vector2 centre = rect.Center();
  const Vector2 d = p - centre;
  return centre + Vector2(d.X * c + d.Y * s, -d.X * s + d.Y * c);
}

bool Inside_Unrotated(const PlanarRect& rect, const Vector2& p) {
  return rect.Left <= p.X && p.X < rect.Left + rect.Width && rect.Top - rect.Height <= p.Y &&
         p.Y < rect.Top;
}

// Corners (Left, Top), (Left + Width, Top), (Left + Width, Top - Height), (Left, Top -
// Height), turned by angle about the centre.
void Rect_Corners(const PlanarRect& rect, float angle, Vector2 out[4]) {
  out[0] = Vector2(rect.Left, rect.Top);
  out[1] = Vector2(rect.Left + rect.Width, rect.Top);
  out[2] = Vector2(rect.Left + rect.Width, rect.Top - rect.Height);
  out[3] = Vector2(rect.Left, rect.Top - rect.Height);
  if (angle == 0.0f) return;
  float s, c;
  Sin_Cos(angle, s, c);
  const Vector2 centre = rect.Center();
  for (int32_t i = 0; i < 4; ++i) {
    const Vector2 d = out[i] - centre;
    out[i] = centre + Vector2(d.X * c - d.Y * s, d.X * s + d.Y * c);
  }
}

}  // namespace

bool Polygon2DClass::Contains_Point(const Vector2& p) const {
  const size_t n = Vertices.size();
  // A point that is not finite lies in no shape (the exact turn has no sign for it).
  if (n < 3 || !std::isfinite(p.X) || !std::isfinite(p.Y)) return false;
  for (size_t i = 0; i < n; ++i) {
    const Vector2& a = Vertices[(i + n - 1) % n];
    const Vector2& b = Vertices[i];
    // The turn's sign exactly: in float the cross product leaves the range past sizes
    // near 1e19, vanishes below 1e-22 and rounds the differences first.
    if (Orient_2D(a, b, p) > 0) return false;
  }
  return true;
}

bool Triangle2::Contains(const Vector2& p) const {
  // s > 0, t > 0 and s + t < 1 of the weights det s = (p - A) x (C - A), det t =
  // (B - A) x (p - A), det = (B - A) x (C - A), decided by the exact turns: p turns the
  // triangle's way from each side. The ratios in float left the range past sizes near 1e19
  // and below 1e-22, and went either way for points on or next to a side.
  if (!std::isfinite(p.X) || !std::isfinite(p.Y)) return false;
  const int32_t turn = Orient_2D(A, B, C);
  return turn != 0 && Orient_2D(A, B, p) == turn && Orient_2D(B, C, p) == turn && Orient_2D(C, A, p) == turn;
}

namespace {

// The region method in double, with the edges taken from the vertices: its dot products
// are squares of the triangle's size and its region weights fourth powers, which leave
// float's range near sizes of 1e9 and 1e-10 (and cancel, far from the triangle); in
// double they hold for every finite float. The nearest point, unrounded.
//
// A triangle whose vertices lie exactly on one line has no inside: its regions meet in
// zero weights (0 / 0). It is the segment between its farthest vertices, and its nearest
// point the nearest of its three sides'.
void Nearest_On_Side(double ux, double uy, double vx, double vy, const Vector2& p, double& best, double& x,
                     double& y) {
  const double dx = vx - ux, dy = vy - uy, length2 = dx * dx + dy * dy;
  double t = length2 > 0.0 ? ((double(p.X) - ux) * dx + (double(p.Y) - uy) * dy) / length2 : 0.0;
  t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
  const double nx = ux + dx * t, ny = uy + dy * t;
  const double ex = nx - p.X, ey = ny - p.Y, distance2 = ex * ex + ey * ey;
  if (!(distance2 >= best)) best = distance2, x = nx, y = ny;
}

void Closest_Point_Double(const Triangle2& t, const Vector2& p, double& x, double& y) {
  const double ax = t.A.X, ay = t.A.Y, bx = t.B.X, by = t.B.Y, cx = t.C.X, cy = t.C.Y;
  if (Orient_2D(t.A, t.B, t.C) == 0) {
    double best = std::numeric_limits<double>::infinity();
    x = ax, y = ay;
    Nearest_On_Side(ax, ay, bx, by, p, best, x, y);
    Nearest_On_Side(bx, by, cx, cy, p, best, x, y);
    Nearest_On_Side(cx, cy, ax, ay, p, best, x, y);
    return;
  }
  const double abx = bx - ax, aby = by - ay, acx = cx - ax, acy = cy - ay;
  const double apx = double(p.X) - ax, apy = double(p.Y) - ay;
  const double d1 = abx * apx + aby * apy, d2 = acx * apx + acy * apy;
  if (d1 <= 0.0 && d2 <= 0.0) {
    x = ax, y = ay;
    return;
  }
  const double bpx = double(p.X) - bx, bpy = double(p.Y) - by;
  const double d3 = abx * bpx + aby * bpy, d4 = acx * bpx + acy * bpy;
  if (d3 >= 0.0 && d4 <= d3) {
    x = bx, y = by;
    return;
  }
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
    const double v = d1 / (d1 - d3);
    x = ax + abx * v, y = ay + aby * v;
    return;
  }
  const double cpx = double(p.X) - cx, cpy = double(p.Y) - cy;
  const double d5 = abx * cpx + aby * cpy, d6 = acx * cpx + acy * cpy;
  if (d6 >= 0.0 && d5 <= d6) {
    x = cx, y = cy;
    return;
  }
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
    const double w = d2 / (d2 - d6);
    x = ax + acx * w, y = ay + acy * w;
    return;
  }
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0.0 && d4 - d3 >= 0.0 && d5 - d6 >= 0.0) {
    const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    x = bx + (cx - bx) * w, y = by + (cy - by) * w;
    return;
  }
  const double denom = 1.0 / (va + vb + vc);
  const double v = vb * denom, w = vc * denom;
  x = ax + abx * v + acx * w, y = ay + aby * v + acy * w;
}

}  // namespace

Vector2 Triangle2::Closest_Point(const Vector2& p) const {
  double x, y;
  Closest_Point_Double(*this, p, x, y);
  return Vector2(float(x), float(y));
}

int32_t Triangle2::Classify_Circle(const Circle& circle) const {
  // The unrounded nearest point against the radius, squared in double: in float the
  // squares overflow past 1.8e19 and vanish below 1e-19.
  double x, y;
  Closest_Point_Double(*this, circle.Center, x, y);
  const double dx = x - circle.Center.X, dy = y - circle.Center.Y, r = circle.Radius;
  return r * r >= dx * dx + dy * dy ? CULL_INTERSECT : CULL_OUTSIDE;
}

Vector4Legacy Barycentric_2D(const Vector2* a, const Vector2* b, const Vector2* c, const Vector2& p) {
  // In double, rounded once: in float the products leave the range past sizes near 1e19
  // and vanish below 1e-19.
  const double ax = double(a->X) - c->X, ay = double(a->Y) - c->Y;
  const double bx = double(b->X) - c->X, by = double(b->Y) - c->Y;
  const double px = double(p.X) - c->X, py = double(p.Y) - c->Y;
  const double r = 1.0 / (by * ax - ay * bx);
  const double la = (px * by - py * bx) * r;
  const double lb = (py * ax - px * ay) * r;
  return Vector4Legacy(float(la), float(lb), float(1.0 - la - lb), 0.0f);
}

bool Segment_Hits_Circle(const Vector2& p0, const Vector2& p1, const Circle& circle) {
  // The same roots taken in double along P1 - P0 (t the fraction of it): for a segment
  // much longer than the radius, or a circle far from the origin, b^2 and 4c in float
  // differ by more than the hit itself. The discriminant is taken as a r^2 - (d x o)^2
  // (a quarter of b^2 - 4ac, the same value), which does not cancel from far away, and
  // the farther root as -c / (d . o + sqrt) where d . o > 0, where -d . o + sqrt would.
  const double dx = double(p1.X) - p0.X, dy = double(p1.Y) - p0.Y;
  const double ox = double(p0.X) - circle.Center.X, oy = double(p0.Y) - circle.Center.Y;
  const double a = dx * dx + dy * dy;
  const double r2 = double(circle.Radius) * circle.Radius;
  const double dot = dx * ox + dy * oy, cross = dx * oy - dy * ox;
  const double disc = a * r2 - cross * cross;
  if (disc < 0.0) return false;
  const double root = std::sqrt(disc);
  const double t = dot > 0.0 ? (r2 - (ox * ox + oy * oy)) / (dot + root) : (root - dot) / a;
  return t >= 0.0 && t < 1.0;
}

bool Segment2::Intersect_Segment(const Segment2& o, Vector2* point) const {
  // Decided exactly (Cross_Sign_Exact, Orient_2D) so that it holds at every scale.
  if (Cross_Sign_Exact(Start, End, o.Start, o.End) == 0) {
    // Parallel: a hit when they lie on one line and their closed spans meet (no point).
    const bool self_point = Start == End, other_point = o.Start == o.End;
    if (self_point && other_point) return Start == o.Start;
    const Vector2& a = self_point ? o.Start : Start;
    const Vector2& b = self_point ? o.End : End;
    if (Orient_2D(a, b, self_point ? Start : o.Start) != 0 || Orient_2D(a, b, self_point ? End : o.End) != 0) return false;
    const bool by_x = a.X != b.X;
    const float s0 = by_x ? Start.X : Start.Y, s1 = by_x ? End.X : End.Y;
    const float o0 = by_x ? o.Start.X : o.Start.Y, o1 = by_x ? o.End.X : o.End.Y;
    return std::max(std::min(s0, s1), std::min(o0, o1)) <= std::min(std::max(s0, s1), std::max(o0, o1));
  }
  Vector2 p;
  if (!Segment_Intersect_2D(Start, End, o.Start, o.End, &p)) return false;
  if (point) *point = p;
  return true;
}

bool Rect_Contains_Point(const PlanarRect& rect, const Vector2& p, float angle) {
  return Inside_Unrotated(rect, To_Local(rect, p, angle));
}

bool Rect_Intersects_Segment(const Segment2& segment, const PlanarRect& rect, float angle, Vector2* point) {
  Vector2 corners[4];
  Rect_Corners(rect, angle, corners);
  for (int32_t i = 0; i < 4; ++i) {
    Segment2 edge;
    edge.Set(corners[i], corners[(i + 1) % 4]);
    if (edge.Intersect_Segment(segment, point)) return true;
  }
  return Rect_Contains_Point(rect, segment.Start, angle) || Rect_Contains_Point(rect, segment.End, angle);
}

bool Rects_Overlap(const PlanarRect& a, float angle_a, const PlanarRect& b, float angle_b) {
  bool hit = false;
  const PlanarRect* rects[2] = {&a, &b};
  const float angles[2] = {angle_a, angle_b};
  for (int32_t side = 0; side < 2; ++side) {
    Vector2 corners[4];
    Rect_Corners(*rects[side], angles[side], corners);
    for (int32_t i = 0; i < 4; ++i) {
      Segment2 edge;
      edge.Set(corners[i], corners[(i + 1) % 4]);
      if (Rect_Intersects_Segment(edge, *rects[1 - side], angles[1 - side])) hit = true;
    }
  }
  return hit;
}

bool OrientedBox2::Intersect_Segment(const Segment2& segment, Vector2* point, Segment2* edge) const {
  const Vector2 corners[4] = {Corner(1, 1), Corner(1, -1), Corner(-1, -1), Corner(-1, 1)};
  for (int32_t i = 0; i < 4; ++i) {
    Segment2 side;
    side.Set(corners[i], corners[(i + 1) % 4]);
    if (side.Intersect_Segment(segment, point)) {
      if (edge) *edge = side;
      return true;
    }
  }
  return Contains(segment.Start) || Contains(segment.End);
}

bool Ray_Hits_Rect_2D(const Box3& rect, const Vector2& origin, const Vector2& direction) {
  float tmin = 0.0f, tmax = 1e18f;
  for (int32_t axis = 0; axis < 2; ++axis) {
    const float o = origin[axis], d = direction[axis];
    const float lo = rect.Center[axis] - rect.Extent[axis], hi = rect.Center[axis] + rect.Extent[axis];
    // Only a zero component runs along the slab: a small one still reaches it (tmax is
    // 1e18), at any scale of the direction.
    if (d == 0.0f) {
      if (!(lo <= o && o <= hi)) return false;
      continue;
    }
    float t1 = (lo - o) / d, t2 = (hi - o) / d;
    if (t1 > t2) std::swap(t1, t2);
    tmin = std::max(tmin, t1);
    tmax = std::min(tmax, t2);
    if (tmin > tmax) return false;
  }
  return true;
}

Vector2 Rect_Closest_Point(const Box3& rect, const Vector2& p) {
  return Vector2(std::clamp(p.X, rect.Center.X - rect.Extent.X, rect.Center.X + rect.Extent.X),
                 std::clamp(p.Y, rect.Center.Y - rect.Extent.Y, rect.Center.Y + rect.Extent.Y));
}

int32_t Polygon_Classify_Circle(const Polygon2DClass& polygon, const Circle& circle) {
  if (polygon.Contains_Point(circle.Center)) return CULL_INTERSECT;
  const std::vector<Vector2>& v = polygon.Vertices;
  if (v.empty()) return CULL_OUTSIDE;
  // Vertex 0 against the radius, squared in double: in float both squares leave the range
  // past 1.8e19 (and compare infinities) and vanish below 1e-19.
  const double dx = double(v[0].X) - circle.Center.X, dy = double(v[0].Y) - circle.Center.Y;
  if (dx * dx + dy * dy <= double(circle.Radius) * circle.Radius) return CULL_INTERSECT;
  const size_t n = v.size();
  for (size_t i = 0; i < n; ++i)
    if (Segment_Hits_Circle(v[(i + n - 1) % n], v[i], circle)) return CULL_INTERSECT;
  return CULL_OUTSIDE;
}

Vector4Legacy Polyline_Bounds(const std::vector<Vector2>& points) {
  if (points.size() < 2) return Vector4Legacy();
  Vector2 lo = points[0], hi = points[0];
  for (const Vector2& p : points) {
    lo = Vector2(std::min(lo.X, p.X), std::min(lo.Y, p.Y));
    hi = Vector2(std::max(hi.X, p.X), std::max(hi.Y, p.Y));
  }
  return Vector4Legacy(lo.X, lo.Y, hi.X - lo.X, hi.Y - lo.Y);
}

int32_t Subdivision_Count(float length, int32_t step) {
  const double q = std::ceil(double(length) / double(step));
  if (!(q >= 1.0)) return 1;
  return q > 100.0 ? 100 : int32_t(q);
}

void Clamp_Range(Vector2i& pair, int32_t low, int32_t high) {
  pair.X = pair.X < low ? low : std::min(pair.X, high);
  pair.Y = pair.Y < low ? low : std::min(pair.Y, high);
}

int32_t Find_Vector(const DynamicArrayClass<Vector3SIMD>& array, const Vector3SIMD& value) {
  for (int32_t i = 0; i < array.Get_Count(); ++i) {
    const Vector3SIMD& e = array[i];
    if (e.X == value.X && e.Y == value.Y && e.Z == value.Z) return i;
  }
  return -1;
}

int32_t Int_Array_Get(const DynamicArrayClass<int32_t>& array, int32_t index) {
  return index >= 0 && index < array.Get_Count() ? array[index] : 0;
}

uint32_t CRC_Update_Int(uint32_t key, uint32_t crc) { return CRC32_UInt32(key, crc); }
