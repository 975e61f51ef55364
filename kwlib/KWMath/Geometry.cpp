#include "KWMath/Geometry.h"

#include <algorithm>
#include <cmath>

bool Segment_Intersect_2D(const Vector2& a0, const Vector2& a1, const Vector2& b0, const Vector2& b1,
                          Vector2* point, float* ta_out, float* tb_out) {
  // Parallel only when exactly so: an absolute bound on the cross product would call every
  // pair of short segments parallel and miss their crossings.
  const int32_t turn = Cross_Sign_Exact(a0, a1, b0, b1);
  if (turn == 0) return false;
  const double ax = double(a1.X) - a0.X, ay = double(a1.Y) - a0.Y;
  const double bx = double(b1.X) - b0.X, by = double(b1.Y) - b0.Y;
  const double ox = double(a0.X) - b0.X, oy = double(a0.Y) - b0.Y;
  const double denom = by * ax - bx * ay;
  // Too close to parallel for double to give the parameters: as parallel.
  if (!(denom > 0.0 ? turn > 0 : denom < 0.0 && turn < 0)) return false;
  double ta = (bx * oy - by * ox) / denom;
  double tb = (ax * oy - ay * ox) / denom;
  // Whether the crossing lies on both closed segments, decided exactly.
  const bool hit = Orient_2D(a0, a1, b0) * Orient_2D(a0, a1, b1) <= 0 && Orient_2D(b0, b1, a0) * Orient_2D(b0, b1, a1) <= 0;
  if (hit) {
    ta = std::clamp(ta, 0.0, 1.0);
    tb = std::clamp(tb, 0.0, 1.0);
  }
  if (point) *point = Vector2(float(a0.X + ax * ta), float(a0.Y + ay * ta));
  if (ta_out) *ta_out = float(ta);
  if (tb_out) *tb_out = float(tb);
  return hit;
}

namespace {

// x + y = a + b exactly, x the rounded sum.
void Two_Sum(double a, double b, double& x, double& y) {
  x = a + b;
  const double bv = x - a, av = x - bv;
  y = (a - av) + (b - bv);
}

}  // namespace

namespace {

// The sign of the sum of the terms (each a product of two floats, exact in double),
// summed exactly as a non-overlapping expansion, smallest component first: its sign is
// the sign of its largest component.
int32_t Exact_Sum_Sign(const double* terms, int32_t count) {
  double expansion[8];
  int32_t length = 0;
  for (int32_t k = 0; k < count; ++k) {
    double q = terms[k];
    int32_t kept = 0;
    for (int32_t i = 0; i < length; ++i) {
      double h = 0.0;
      Two_Sum(q, expansion[i], q, h);
      if (h != 0.0) expansion[kept++] = h;
    }
    if (q != 0.0) expansion[kept++] = q;
    length = kept;
  }
  if (length == 0) return 0;
  return expansion[length - 1] > 0.0 ? 1 : -1;
}

}  // namespace

int32_t Orient_2D_Exact(const Vector2& a, const Vector2& b, const Vector2& c) {
  const double terms[6] = {double(a.X) * b.Y, -double(a.X) * c.Y, double(b.X) * c.Y,
                           -double(b.X) * a.Y, double(c.X) * a.Y,  -double(c.X) * b.Y};
  return Exact_Sum_Sign(terms, 6);
}

int32_t Cross_Sign_Exact(const Vector2& a0, const Vector2& a1, const Vector2& b0, const Vector2& b1) {
  // (a1 - a0) x (b1 - b0) expanded into eight products of the coordinates.
  const double terms[8] = {double(a1.X) * b1.Y,  -double(a1.X) * b0.Y, -double(a0.X) * b1.Y, double(a0.X) * b0.Y,
                           -double(a1.Y) * b1.X, double(a1.Y) * b0.X,  double(a0.Y) * b1.X,  -double(a0.Y) * b0.X};
  return Exact_Sum_Sign(terms, 8);
}

bool Are_Collinear(const Vector2& p0, const Vector2& p1, const Vector2& p2, float tol) {
  if (!std::isfinite(p0.X) || !std::isfinite(p0.Y) || !std::isfinite(p1.X) || !std::isfinite(p1.Y) ||
      !std::isfinite(p2.X) || !std::isfinite(p2.Y)) {
    const float a = (p1.X - p0.X) * (p0.Y - p2.Y) - (p0.X - p2.X) * (p1.Y - p0.Y);
    return -tol <= a && a <= tol;
  }
  if (!(tol >= 0.0f)) return false;
  if (std::isinf(tol)) return true;
  // a = (p1 - p0) x (p0 - p2), twice the triangle's area, as six products of coordinates
  // (each exact in double), held against the tolerance exactly. In float the products
  // round by more than the area of a thin triangle, at every scale.
  double terms[7] = {double(p1.X) * p0.Y, -double(p1.X) * p2.Y, double(p0.X) * p2.Y,
                     -double(p0.X) * p1.Y, double(p2.X) * p1.Y,  -double(p2.X) * p0.Y, 0.0};
  double sum = 0.0, size = 0.0;
  for (int32_t i = 0; i < 6; ++i) {
    sum += terms[i];
    size += std::fabs(terms[i]);
  }
  // Six roundings of at most 2^-53 of the running size each, with room to spare.
  const double error = 1e-15 * size;
  if (std::fabs(sum) + error < tol) return true;
  if (std::fabs(sum) - error > tol) return false;
  terms[6] = -double(tol);
  if (Exact_Sum_Sign(terms, 7) > 0) return false;
  terms[6] = double(tol);
  return Exact_Sum_Sign(terms, 7) >= 0;
}

// With a crossing inside the segment, the end on the outside (the side h points to)
// moves onto it, and the result is whether more than 1e-4 of squared length remains, or
// below unit length more than 1e-4 of the segment's own squared length, so that a short
// segment is judged at its scale; otherwise nothing changes and the result is whether p0
// is inside. Worked in double and rounded once: in float the squares vanished below
// lengths of 1e-19, and the rounding of n . p0 - c misplaced shallow crossings.
bool Clip_Segment_Half_Plane(Vector2& p0, Vector2& p1, const Vector2& n, float c) {
  const double x0 = p0.X, y0 = p0.Y, dx = double(p1.X) - x0, dy = double(p1.Y) - y0;
  const double a = n.X * x0 + n.Y * y0 - c;
  const double h = n.X * dx + n.Y * dy;
  if (h != 0.0) {
    const double t = -a / h;
    if (t >= 0.0 && t <= 1.0) {
      const double before = dx * dx + dy * dy;
      const double ex = x0 + dx * t, ey = y0 + dy * t;
      // The part kept, from its start to its end.
      double kx, ky;
      if (h < 0.0) {
        kx = double(p1.X) - ex, ky = double(p1.Y) - ey;
        p0 = Vector2(float(ex), float(ey));
      } else {
        kx = ex - x0, ky = ey - y0;
        p1 = Vector2(float(ex), float(ey));
      }
      return kx * kx + ky * ky > 1e-4 * std::min(1.0, before);
    }
  }
  return a < 0.0;
}

bool OrientedBox2::Clip_Segment(Vector2& p0, Vector2& p1) const {
  Vector2 q0 = p0 - Center, q1 = p1 - Center;
  const Vector2 normals[4] = {-Axis0(), -Axis1(), Axis0(), Axis1()};
  const float offsets[4] = {Extent.X, Extent.Y, Extent.X, Extent.Y};
  for (int i = 0; i < 4; ++i)
    if (!Clip_Segment_Half_Plane(q0, q1, normals[i], offsets[i])) return false;
  p0 = q0 + Center;
  p1 = q1 + Center;
  return true;
}

bool OrientedBox2::Clip_Segment(const Vector2& p0, const Vector2& p1, Vector2& out0, Vector2& out1) const {
  Vector2 a = p0, b = p1;
  if (!Clip_Segment(a, b)) return false;
  out0 = a;
  out1 = b;
  return true;
}

Vector2 ExitRectangle::Rect_Exit_Point(const Vector2& from, const Vector2& to) const {
  // Edge parameters and points in the order bottom, left, right, top.
  float t[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
  Vector2 p[4];
  const Vector2 c00(X, Y), c01(X, Y + Height), c10(X + Width, Y), c11(X + Width, Y + Height);
  const float dy = to.Y - from.Y, dx = to.X - from.X;
  if (dy < 0.0f) Segment_Intersect_2D(c00, c10, from, to, &p[0], &t[0], nullptr);
  if (dy > 0.0f) Segment_Intersect_2D(c01, c11, from, to, &p[3], &t[3], nullptr);
  if (dx < 0.0f) Segment_Intersect_2D(c00, c01, from, to, &p[1], &t[1], nullptr);
  if (dx > 0.0f) Segment_Intersect_2D(c10, c11, from, to, &p[2], &t[2], nullptr);
  for (int i = 0; i < 4; ++i)
    if (t[i] >= 0.0f && t[i] <= 1.0f) return p[i];
  return Vector2(0.0f, 0.0f);
}

bool Triangle_Box_Overlap(const Box3& box, const Vector3SIMD& a, const Vector3SIMD& b, const Vector3SIMD& c) {
  // In double, the vertices taken relative to the box centre: in float the normal's
  // square (the fourth power of the size) left the range past sizes of 4e9, leaving a
  // zero normal whose plane never separates, and vanished below 1e-10. The plane's 1e-5
  // holds from unit size up and is 1e-5 of the shapes' size below it, so that small
  // shapes apart are not taken as touching.
  const Vector3SIMD* corners[3] = {&a, &b, &c};
  double v[3][3], e[3][3];
  const double h[3] = {box.Extent.X, box.Extent.Y, box.Extent.Z};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) v[i][k] = double((*corners[i])[k]) - box.Center[k];
  double scale = std::max({h[0], h[1], h[2]});
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) {
      e[i][k] = v[(i + 1) % 3][k] - v[i][k];
      scale = std::max(scale, std::fabs(e[i][k]));
    }
  // A NaN (given, or an edge between two corners at the same infinity) fails every
  // comparison below, so no axis would separate: such shapes overlap nothing.
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k)
      if (std::isnan(v[i][k]) || std::isnan(e[i][k]) || std::isnan(h[k])) return false;
  for (int axis = 0; axis < 3; ++axis) {
    for (const double* edge : e) {
      // The coordinate axis crossed with the edge.
      double l[3] = {0.0, 0.0, 0.0};
      l[(axis + 1) % 3] = -edge[(axis + 2) % 3];
      l[(axis + 2) % 3] = edge[(axis + 1) % 3];
      const double p0 = l[0] * v[0][0] + l[1] * v[0][1] + l[2] * v[0][2];
      const double p1 = l[0] * v[1][0] + l[1] * v[1][1] + l[2] * v[1][2];
      const double p2 = l[0] * v[2][0] + l[1] * v[2][1] + l[2] * v[2][2];
      const double r = h[0] * std::fabs(l[0]) + h[1] * std::fabs(l[1]) + h[2] * std::fabs(l[2]);
      if (std::min({p0, p1, p2}) > r || std::max({p0, p1, p2}) < -r) return false;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (std::min({v[0][i], v[1][i], v[2][i]}) > h[i] || std::max({v[0][i], v[1][i], v[2][i]}) < -h[i])
      return false;
  }
  double n[3] = {e[0][1] * e[1][2] - e[0][2] * e[1][1], e[0][2] * e[1][0] - e[0][0] * e[1][2],
                 e[0][0] * e[1][1] - e[0][1] * e[1][0]};
  const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (length > 0.0)
    for (double& x : n) x /= length;
  // The plane through a against the box (as Classify_Plane_Box): the near and far corners'
  // signed distances, relative to the centre.
  const double reach = h[0] * std::fabs(n[0]) + h[1] * std::fabs(n[1]) + h[2] * std::fabs(n[2]);
  const double at = n[0] * v[0][0] + n[1] * v[0][1] + n[2] * v[0][2];
  const double tolerance = 1e-5 * std::min(1.0, scale);
  return !(-reach - at > tolerance) && !(reach - at < -tolerance);
}

int32_t Triangle2_Rect_Overlap(const TrianglePoints2& triangle, const TriangleRect& rect, float angle) {
  Box3 box(Vector3SIMD(rect.Left + rect.Width / 2, rect.Top - rect.Height / 2, 0.0f),
           Vector3SIMD(std::fabs(rect.Width / 2), std::fabs(rect.Height / 2), 0.0f));
  Vector3SIMD v[3];
  for (int i = 0; i < 3; ++i) {
    Vector2 p = triangle.V[i];
    if (angle != 0.0f) {
      p -= Vector2(box.Center.X, box.Center.Y);
      p.Rotate(-angle);
      p += Vector2(box.Center.X, box.Center.Y);
    }
    v[i] = Vector3SIMD(p.X, p.Y, 0.0f);
  }
  return Triangle_Box_Overlap(box, v[0], v[1], v[2]) ? CULL_INTERSECT : CULL_OUTSIDE;
}
