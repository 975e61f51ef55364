#include "KWMath/Culling3D.h"

#include <algorithm>
#include <cmath>

#include "KWCore/Random.h"

namespace {

// The box's extents carrying the signs of the normal's components.
Vector3SIMD Signed_Extent(const Vector3SIMD& normal, const Box3& box) {
  return Vector3SIMD(std::copysign(box.Extent.X, normal.X), std::copysign(box.Extent.Y, normal.Y),
                     std::copysign(box.Extent.Z, normal.Z), 0.0f);
}

Vector3SIMD Rotate(const Matrix3d& m, const Vector3SIMD& v) {
  return Vector3SIMD(m.Row[0].X * v.X + m.Row[0].Y * v.Y + m.Row[0].Z * v.Z,
                     m.Row[1].X * v.X + m.Row[1].Y * v.Y + m.Row[1].Z * v.Z,
                     m.Row[2].X * v.X + m.Row[2].Y * v.Y + m.Row[2].Z * v.Z);
}

}  // namespace

// Plane -------------------------------------------------------------------------------------

void Plane::From_Points(const Vector3SIMD& p0, const Vector3SIMD& p1, const Vector3SIMD& p2) {
  // In double: the cross product's square, the fourth power of the size, leaves float's
  // range past sizes of 4e9 and vanishes below 1e-10, which gave a zero normal or the
  // collinear fallback for points that span a plane.
  const double ux = double(p1.X) - p0.X, uy = double(p1.Y) - p0.Y, uz = double(p1.Z) - p0.Z;
  const double vx = double(p2.X) - p0.X, vy = double(p2.Y) - p0.Y, vz = double(p2.Z) - p0.Z;
  const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
  const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
  if (length == 0.0) {
    Normal = Vector3SIMD(0.0f, 0.0f, 1.0f);
    Distance = p0.Z;
    return;
  }
  Normal = Vector3SIMD(float(nx / length), float(ny / length), float(nz / length));
  Distance = float((p0.X * nx + p0.Y * ny + p0.Z * nz) / length);
}

void Plane::Normalize() {
  // The length in double: in float its square leaves the range past components of 1.8e19
  // (a null plane) and vanishes below 1e-19 (left as it was).
  const double length = std::sqrt(double(Normal.X) * Normal.X + double(Normal.Y) * Normal.Y +
                                  double(Normal.Z) * Normal.Z);
  if (length > 0.0) {
    Normal = Vector3SIMD(float(Normal.X / length), float(Normal.Y / length), float(Normal.Z / length), Normal.W);
    Distance = float(Distance / length);
  }
}

Vector3SIMD Plane::Mirror_Point(const Vector3SIMD& p) const {
  const float k = 2.0f * (Normal.Dot(p) - Distance);
  return Vector3SIMD(p.X - k * Normal.X, p.Y - k * Normal.Y, p.Z - k * Normal.Z, p.W);
}

Vector3SIMD Plane::Origin_Point() const { return Normal * Distance; }

void Plane::Randomize(float max_distance) {
  RandomClass& random = RandomClass::Get_Global();
  const float z = random.Get_Random_Float(-1.0f, 1.0f, false, false);
  const float y = random.Get_Random_Float(-1.0f, 1.0f, false, false);
  const float x = random.Get_Random_Float(-1.0f, 1.0f, false, false);
  Normal = Vector3SIMD(x, y, z);
  const float length = Normal.Length();
  if (length > 0.0f) Normal = Normal / length;
  Distance = random.Get_Random_Float(0.0f, max_distance, false, false);
}

namespace {

// The bound below which a product of directions (a dot or triple product whose factors'
// lengths multiply to `scale`) counts as parallel: 1e-4 for shapes of unit size and up,
// and 1e-4 of the product's own scale below it, so that small shapes keep their hits.
double Parallel_Bound(double scale) { return 1e-4 * std::min(1.0, scale); }

// A line p0 + t (p1 - p0) against the plane, in double from the floats: products of two
// floats are exact there, so n . p - D keeps its digits for points far from the origin
// near the plane, and n . d those of a line nearly along it. `crosses` is false for a
// line without length or along the plane within Parallel_Bound.
struct LineAgainstPlane {
  double D[3];
  double Along = 0.0;   // n . (p1 - p0)
  double Height = 0.0;  // n . p0 - Distance
  bool Crosses = false;

  LineAgainstPlane(const Plane& plane, const Vector3SIMD& p0, const Vector3SIMD& p1)
      : D{double(p1.X) - p0.X, double(p1.Y) - p0.Y, double(p1.Z) - p0.Z} {
    const double n[3] = {plane.Normal.X, plane.Normal.Y, plane.Normal.Z};
    Along = n[0] * D[0] + n[1] * D[1] + n[2] * D[2];
    Height = n[0] * p0.X + n[1] * p0.Y + n[2] * p0.Z - plane.Distance;
    const double scale = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) *
                         std::sqrt(D[0] * D[0] + D[1] * D[1] + D[2] * D[2]);
    Crosses = Along != 0.0 && std::fabs(Along) >= Parallel_Bound(scale);
  }
  // p0 + t (p1 - p0), rounded once.
  Vector3SIMD Point_At(const Vector3SIMD& p0, double t) const {
    return Vector3SIMD(float(p0.X + D[0] * t), float(p0.Y + D[1] * t), float(p0.Z + D[2] * t), p0.W);
  }
};

}  // namespace

bool Plane::Intersect_Line(const Vector3SIMD& p0, const Vector3SIMD& p1, Vector3SIMD* out_point,
                           float* out_t) const {
  const LineAgainstPlane line(*this, p0, p1);
  if (!line.Crosses) {
    if (out_point) *out_point = Vector3SIMD();
    if (out_t) *out_t = 0.0f;
    return false;
  }
  const double t = -line.Height / line.Along;
  if (out_point) *out_point = line.Point_At(p0, t);
  if (out_t) *out_t = float(t);
  return true;
}

bool Plane::Intersect_Slab(const Vector3SIMD& p0, const Vector3SIMD& p1, float half_thickness,
                           Vector3SIMD* out_point) const {
  const LineAgainstPlane line(*this, p0, p1);
  if (!line.Crosses) {
    if (out_point) *out_point = p0;
    return std::fabs(line.Height) <= half_thickness;
  }
  const double t1 = (half_thickness - line.Height) / line.Along;
  const double t2 = (-double(half_thickness) - line.Height) / line.Along;
  const double tmin = std::min(t1, t2), tmax = std::max(t1, t2);
  if (tmin > 1.0 || tmax < 0.0) return false;
  if (out_point) *out_point = line.Point_At(p0, tmin);
  return true;
}

// Box3 ---------------------------------------------------------------------------------------

float Box3::Distance_To_Point(const Vector3SIMD& p) const {
  // In double, rounded once: in float the squares leave the range for distances past
  // about 1e19 and lose their digits below about 1e-19.
  double sum = 0.0;
  for (int32_t i = 0; i < 3; ++i) {
    const double excess = std::fabs(double(p[i]) - Center[i]) - Extent[i];
    if (excess > 0.0) sum += excess * excess;
  }
  return sum > 0.0 ? float(std::sqrt(sum)) : 0.0f;
}

// Segment3 -------------------------------------------------------------------------------------

void Segment3::Set(const Vector3SIMD& start, const Vector3SIMD& end) {
  Start = start;
  End = end;
  Delta = end - start;
  // The length in double, rounded once: in float Delta . Delta leaves the range past
  // lengths of 1.8e19 (an infinite length, a zero direction) and vanishes below 1e-19.
  const double x = Delta.X, y = Delta.Y, z = Delta.Z, length2 = x * x + y * y + z * z, length = std::sqrt(length2);
  Length_Squared = float(length2);
  Length = float(length);
  Direction = length > 0.0 ? Vector3SIMD(float(x / length), float(y / length), float(z / length)) : Vector3SIMD();
}

void Segment3::Set_Transformed(const Segment3& other, const Matrix3d& m) {
  Vector3SIMD s, e;
  m.Transform_Point(other.Start, s);
  m.Transform_Point(other.End, e);
  Set(s, e);
}

// Boxes and rays ---------------------------------------------------------------------------------

const Vector3SIMD& Box_Face_Normal(int32_t axis, int32_t side) {
  static const Vector3SIMD normals[6] = {
      Vector3SIMD(-1.0f, 0.0f, 0.0f), Vector3SIMD(1.0f, 0.0f, 0.0f),  Vector3SIMD(0.0f, -1.0f, 0.0f),
      Vector3SIMD(0.0f, 1.0f, 0.0f),  Vector3SIMD(0.0f, 0.0f, -1.0f), Vector3SIMD(0.0f, 0.0f, 1.0f)};
  return normals[axis * 2 + side];
}

bool RayBoxQuery::Test() {
  float candidate[3];
  int32_t side[3];
  bool middle[3];
  for (int32_t i = 0; i < 3; ++i) {
    middle[i] = false;
    side[i] = 0;
    candidate[i] = 0.0f;
    if (Origin[i] < Min[i]) {
      candidate[i] = Min[i];
    } else if (Origin[i] > Max[i]) {
      candidate[i] = Max[i];
      side[i] = 1;
    } else {
      middle[i] = true;
    }
  }
  if (middle[0] && middle[1] && middle[2]) {
    T = 0.0f;
    Inside = true;
    return true;
  }
  float t[3];
  for (int32_t i = 0; i < 3; ++i)
    t[i] = !middle[i] && Direction[i] != 0.0f ? (candidate[i] - Origin[i]) / Direction[i] : -1.0f;
  int32_t best = 0;
  if (t[1] > t[best]) best = 1;
  if (t[2] > t[best]) best = 2;
  if (!(t[best] >= 0.0f)) return false;
  for (int32_t i = 0; i < 3; ++i) {
    if (i == best) continue;
    const float p = Origin[i] + t[best] * Direction[i];
    if (!(p >= Min[i] && p <= Max[i])) return false;
  }
  T = t[best];
  Inside = false;
  Axis = best;
  Side = side[best];
  return true;
}

bool Box3::Intersect_Ray(const Vector3SIMD& origin, const Vector3& dir, Vector3SIMD& hit) const {
  RayBoxQuery query;
  Get_Min_Max(&query.Min, &query.Max);
  query.Origin = origin;
  query.Direction = Vector3SIMD(dir.X, dir.Y, dir.Z);
  if (!query.Test()) return false;
  if (query.Inside) {
    hit = origin;
    return true;
  }
  Vector3SIMD p;
  for (int32_t i = 0; i < 3; ++i)
    p[i] = i == query.Axis ? (query.Side ? query.Max[i] : query.Min[i]) : origin[i] + query.T * dir[i];
  hit = p;
  return true;
}

int32_t Classify_Box_Box(const Box3& a, const Box3& b) {
  const Vector3SIMD d = b.Center - a.Center;
  for (int32_t i = 0; i < 3; ++i)
    if (std::fabs(d[i]) > a.Extent[i] + b.Extent[i]) return CULL_OUTSIDE;
  for (int32_t i = 0; i < 3; ++i)
    if (!(a.Extent[i] - b.Extent[i] > std::fabs(d[i]))) return CULL_INTERSECT;
  return CULL_INSIDE;
}

int32_t Classify_Frustum_Box(const Frustum& frustum, const Box3& box, uint32_t* mask) {
  uint32_t local = 0;
  uint32_t& bits = mask ? *mask : local;
  bool all_inside = true;
  for (int32_t i = 0; i < 6; ++i) {
    if (bits & (1u << i)) {
      all_inside = false;
      continue;
    }
    const Plane& plane = frustum.Planes[i];
    const Vector3SIMD e = Signed_Extent(plane.Normal, box);
    if (plane.Near_Corner_Distance(box.Center, e) > 1e-5) return CULL_OUTSIDE;
    // The far corner's distance in double too: a box reaching the plane far from the
    // origin is never called inside it.
    if (plane.Near_Corner_Distance(box.Center, Vector3SIMD() - e) >= -1e-5) {
      all_inside = false;
    } else {
      bits |= 1u << i;
    }
  }
  return all_inside ? CULL_INSIDE : CULL_INTERSECT;
}

bool Ray_Hits_Box(const Box3& box, const Vector3SIMD& origin, const Vector3SIMD& direction) {
  float tnear = -INFINITY, tfar = INFINITY;
  for (int32_t i = 0; i < 3; ++i) {
    const float lo = box.Min(i), hi = box.Max(i);
    if (direction[i] == 0.0f) {
      if (!(origin[i] >= lo && origin[i] <= hi)) return false;
      continue;
    }
    const float inv = 1.0f / direction[i];
    const float t1 = (lo - origin[i]) * inv, t2 = (hi - origin[i]) * inv;
    const float a = t1 < t2 ? t1 : t2, b = t1 < t2 ? t2 : t1;
    if (a > tnear) tnear = a;
    if (b < tfar) tfar = b;
  }
  return tfar >= std::max(tnear, 0.0f) && tnear < 1e18f;
}

// Frustum -----------------------------------------------------------------------------------------

namespace {

const float WINDOW_X[4] = {1.0f, 0.0f, 1.0f, 0.0f};  // 1 = X1, 0 = X0
const float WINDOW_Y[4] = {0.0f, 0.0f, 1.0f, 1.0f};  // 1 = Y1, 0 = Y0

}  // namespace

namespace {

// Camera-space corners of the window at the near and far depths: (x d, y d, -d) for a
// perspective, (x, y, d) for an orthographic frustum.
void Window_Corners(const Vector2& window_min, const Vector2& window_max, float near_z, float far_z,
                    bool perspective, Vector3SIMD (&points)[8]) {
  for (int32_t i = 0; i < 8; ++i) {
    const float d = i < 4 ? near_z : far_z;
    const float x = WINDOW_X[i & 3] != 0.0f ? window_max.X : window_min.X;
    const float y = WINDOW_Y[i & 3] != 0.0f ? window_max.Y : window_min.Y;
    points[i] = perspective ? Vector3SIMD(x * d, y * d, -d) : Vector3SIMD(x, y, d);
  }
}

}  // namespace

void Frustum::Set_Perspective(const Matrix3d& transform, const Vector2& window_min,
                              const Vector2& window_max, float near_z, float far_z) {
  Camera_Transform = transform;
  if (near_z < 0.0f && far_z < 0.0f) {
    near_z = -near_z;
    far_z = -far_z;
  }
  Vector3SIMD points[8];
  Window_Corners(window_min, window_max, near_z, far_z, true, points);
  Set_Corners(points);
}

void Frustum::Set_Orthographic(const Matrix3d& transform, const Vector2& window_min,
                               const Vector2& window_max, float near_z, float far_z) {
  Camera_Transform = transform;
  if (near_z > 0.0f && far_z > 0.0f) {
    near_z = -near_z;
    far_z = -far_z;
  }
  Vector3SIMD points[8];
  Window_Corners(window_min, window_max, near_z, far_z, false, points);
  Set_Corners(points);
}

void Frustum::Set_From_Projection(const Matrix3d& transform, const Matrix4& projection) {
  static const float clip[8][3] = {{-1, 1, -1}, {1, 1, -1}, {-1, -1, -1}, {1, -1, -1},
                                   {-1, 1, 1},  {1, 1, 1},  {-1, -1, 1},  {1, -1, 1}};
  Camera_Transform = transform;
  Matrix4 inverse;
  projection.Invert(inverse);
  Vector3SIMD points[8];
  for (int32_t i = 0; i < 8; ++i) {
    Vector4 p;
    inverse.Project_Point(Vector3SIMD(clip[i][0], clip[i][1], clip[i][2]), p);
    points[i] = Vector3SIMD(p.X, p.Y, p.Z);
  }
  Set_Corners(points);
}

void Frustum::Set_Corners(const Vector3SIMD points[8]) {
  for (int32_t i = 0; i < 8; ++i) Camera_Transform.Transform_Point(points[i], Corners[i]);
  Build_Planes();
  Build_Bounds();
}

void Frustum::Build_Planes() {
  static const int32_t triples[6][3] = {{0, 3, 1}, {4, 7, 6}, {1, 7, 5},
                                        {0, 6, 2}, {0, 5, 4}, {2, 7, 3}};
  const bool mirrored = Camera_Transform.Is_Mirrored();
  for (int32_t k = 0; k < 6; ++k) {
    Planes[k].From_Points(Corners[triples[k][0]], Corners[triples[k][1]], Corners[triples[k][2]]);
    if (mirrored) {
      Planes[k].Normal = -Planes[k].Normal;
      Planes[k].Distance = -Planes[k].Distance;
    }
  }
}

void Frustum::Build_Bounds() {
  Vector3SIMD lo = Corners[0], hi = Corners[0];
  for (int32_t i = 1; i < 8; ++i) {
    lo.Min(Corners[i]);
    hi.Max(Corners[i]);
  }
  const Vector3SIMD half = (hi - lo) * 0.5f;
  Bounds.Center = (hi + lo) * 0.5f;
  Bounds.Center.W = 0.0f;
  Bounds.Extent = Vector3SIMD(std::fabs(half.X), std::fabs(half.Y), std::fabs(half.Z), 0.0f);
}

void Frustum::Transform(const Matrix3d& m) {
  for (Vector3SIMD& corner : Corners) {
    const Vector3SIMD p = corner;
    m.Transform_Point(p, corner);
  }
  Matrix3d::Product(m, Camera_Transform, Camera_Transform);
  Build_Planes();
  Build_Bounds();
}

int32_t Frustum::Classify_Point(const Vector3SIMD& p) const {
  int32_t inside = 0;
  for (const Plane& plane : Planes) {
    const double d = plane.Near_Corner_Distance(p, Vector3SIMD());
    if (d > 1e-5) return CULL_OUTSIDE;
    if (d < -1e-5) ++inside;
  }
  return inside == 6 ? CULL_INSIDE : CULL_INTERSECT;
}

int32_t Frustum::Classify_Sphere(const Sphere& s) const {
  int32_t inside = 0;
  for (const Plane& plane : Planes) {
    // In double, as the plane's own sphere test.
    const double d = plane.Near_Corner_Distance(s.Center, Vector3SIMD());
    if (d > s.Radius) return CULL_OUTSIDE;
    if (d < -double(s.Radius)) ++inside;
  }
  return inside == 6 ? CULL_INSIDE : CULL_INTERSECT;
}

bool Frustum::Intersect_Edges(const Plane& plane, Vector3SIMD* out0, Vector3SIMD* out1,
                              Vector3SIMD* out2, Vector3SIMD* out3) const {
  Vector3SIMD* outs[4] = {out0, out1, out2, out3};
  bool ok = true;
  for (int32_t i = 0; i < 4; ++i)
    if (outs[i]) ok &= plane.Intersect_Line(Corners[i], Corners[i + 4], outs[i], nullptr);
  return ok;
}

bool Frustum::Intersect_Edges(const Plane& plane, Vector3SIMD (&points)[4], float (&t)[4]) const {
  bool ok = true;
  for (int32_t i = 0; i < 4; ++i)
    ok &= plane.Intersect_Line(Corners[i], Corners[i + 4], &points[i], &t[i]);
  return ok;
}

bool Frustum::Intersect_Edges(const Plane& plane, Vector3SIMD (&points)[8], float (&t)[8]) const {
  static const int32_t edges[8][2] = {{0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 2}, {1, 3}, {4, 6}, {5, 7}};
  bool ok = true;
  for (int32_t i = 0; i < 8; ++i)
    ok &= plane.Intersect_Line(Corners[edges[i][0]], Corners[edges[i][1]], &points[i], &t[i]);
  return ok;
}

int32_t Frustum::Classify_Segment(const Vector3SIMD& p0, const Vector3SIMD& p1, float half_thickness,
                                  Vector3SIMD* out_point) const {
  for (const Plane& plane : Planes) {
    // The ends' sides in double, as Classify_Point: in float n . p - D rounds away the
    // distance of ends near a plane far from the origin, and the product of two tiny
    // distances vanished, so a segment across the plane was taken as not crossing it.
    const double g = plane.Near_Corner_Distance(p0, Vector3SIMD());
    const double f = plane.Near_Corner_Distance(p1, Vector3SIMD());
    if ((g < 0.0 && f > 0.0) || (g > 0.0 && f < 0.0)) {
      plane.Intersect_Slab(p0, p1, half_thickness, out_point);
      return g < 0.0 ? 2 : 1;
    }
    if (g > 0.0) return 3;
  }
  return 0;
}

// Segment casts -------------------------------------------------------------------------------------

bool Cast_Segment_Plane(const Segment3& segment, const Plane& plane, SegmentHit3& hit) {
  if (!(std::fabs(plane.Normal.Dot(segment.Direction)) >= 1e-4f)) return false;
  // The fraction in double: in float n . Start - D rounds away the height of a start near
  // a plane far from the origin, which moved or lost the hit.
  const double along = double(plane.Normal.X) * segment.Delta.X + double(plane.Normal.Y) * segment.Delta.Y +
                       double(plane.Normal.Z) * segment.Delta.Z;
  const double t = -plane.Near_Corner_Distance(segment.Start, Vector3SIMD()) / along;
  if (!(t > 0.0 && t < hit.T)) return false;
  hit.T = float(t);
  hit.Normal = plane.Normal;
  if (hit.Want_Point) segment.Point_At(hit.T, &hit.Point);
  return true;
}

bool Cast_Segment_Sphere(const Segment3& segment, const Sphere& sphere, SegmentHit3& hit) {
  // The same roots taken in double along Delta (t the fraction of it): for a segment much
  // longer than the radius, or a sphere far from the origin, b^2 and 4c in float (and
  // the float Direction's rounding of its length) differ by more than the hit itself.
  const double sx = double(segment.Start.X) - sphere.Center.X, sy = double(segment.Start.Y) - sphere.Center.Y,
               sz = double(segment.Start.Z) - sphere.Center.Z;
  const double dx = segment.Delta.X, dy = segment.Delta.Y, dz = segment.Delta.Z;
  const double a = dx * dx + dy * dy + dz * dz;
  const double b = 2.0 * (dx * sx + dy * sy + dz * sz);
  const double c = sx * sx + sy * sy + sz * sz - double(sphere.Radius) * sphere.Radius;
  const double disc = b * b - 4.0 * a * c;
  if (!(disc >= 0.0)) return false;
  const float t = float((std::sqrt(disc) - b) / (2.0 * a));
  if (!(t < hit.T && t >= 0.0f)) return false;
  hit.T = t;
  if (hit.Want_Point) {
    segment.Point_At(t, &hit.Point);
    hit.Normal = (hit.Point - sphere.Center) / sphere.Radius;
  }
  return true;
}

bool Cast_Segment_Box(const Segment3& segment, const Box3& box, SegmentHit3& hit) {
  RayBoxQuery query;
  box.Get_Min_Max(&query.Min, &query.Max);
  query.Origin = segment.Start;
  query.Direction = segment.Delta;
  if (!query.Test()) return false;
  if (query.Inside) {
    hit.Started_Inside = true;
    return true;
  }
  if (!(query.T <= hit.T)) return false;
  hit.T = query.T;
  hit.Normal = Box_Face_Normal(query.Axis, query.Side);
  if (hit.Want_Point) segment.Point_At(query.T, &hit.Point);
  return true;
}

bool Cast_Segment_Oriented_Box(const Segment3& segment, const Box3& box, const Matrix3d& transform,
                               SegmentHit3& hit) {
  Matrix3d inverse = transform;
  inverse.Invert_Uniform();
  const Segment3 local(segment, inverse);
  if (!Cast_Segment_Box(local, box, hit)) return false;
  const Vector3SIMD point = hit.Point;
  transform.Transform_Point(point, hit.Point);
  hit.Normal = Rotate(transform, hit.Normal);
  return true;
}

// Triangles ----------------------------------------------------------------------------------------

namespace {

// Double-precision 3-vectors for the triangle tests.
struct Double3 {
  double X, Y, Z;
};

Double3 To_Double(const Vector3SIMD& v) { return {v.X, v.Y, v.Z}; }
Double3 Difference(const Vector3SIMD& a, const Vector3SIMD& b) {
  return {double(a.X) - b.X, double(a.Y) - b.Y, double(a.Z) - b.Z};
}
Double3 Cross(const Double3& a, const Double3& b) {
  return {a.Y * b.Z - a.Z * b.Y, a.Z * b.X - a.X * b.Z, a.X * b.Y - a.Y * b.X};
}
double Dot(const Double3& a, const Double3& b) { return a.X * b.X + a.Y * b.Y + a.Z * b.Z; }
double Length(const Double3& a) { return std::sqrt(Dot(a, a)); }

// Moller-Trumbore without the division: det = e1 . (d x e2) and the undivided u, v and t,
// in double. The triple products grow as the cube of the sizes (in float they leave the
// range near sizes of 7e12 and vanish below 1e-13, and their rounding misplaces the
// crossing far along a long segment); in double they hold for every float input.
struct TriangleCrossing {
  double Det, U, V, T;
  bool Parallel;
};

TriangleCrossing Cross_Triangle(const Double3& e1, const Double3& e2, const Double3& s, const Double3& d) {
  const Double3 p = Cross(d, e2), q = Cross(s, e1);
  TriangleCrossing c;
  c.Det = Dot(e1, p);
  c.U = Dot(s, p);
  c.V = Dot(d, q);
  c.T = Dot(e2, q);
  // Parallel below 1e-4 (1e-4 of the product of the three lengths when that is below 1),
  // and below 1e-14 of that product at every size: below it the determinant is within a
  // few times its own rounding (at most about 1e-15 of the product), so a segment along
  // the plane of a large triangle could come out crossing it anywhere. Not higher: a
  // long thin triangle's determinant is its width times its length, a small part of the
  // product, and a line square to it crosses it all the same.
  const double lengths = Length(e1) * Length(d) * Length(e2);
  c.Parallel = !(std::fabs(c.Det) >= 1e-4 * std::min(1.0, lengths) && std::fabs(c.Det) >= 1e-14 * lengths);
  return c;
}

}  // namespace

bool Cast_Segment_Triangle(const Segment3& segment, const Triangle3& triangle, SegmentHit3& hit) {
  const TriangleCrossing c = Cross_Triangle(To_Double(triangle.Edge1), To_Double(triangle.Edge2),
                                            Difference(segment.Start, *triangle.A), To_Double(segment.Delta));
  if (c.Parallel) return false;
  const double u = c.U / c.Det;
  if (!(u >= 0.0 && u <= 1.0)) return false;
  const double v = c.V / c.Det;
  if (!(v >= 0.0 && u + v <= 1.0)) return false;
  const double t = c.T / c.Det;
  if (!(t > 0.0 && float(t) <= hit.T)) return false;
  hit.T = float(t);
  if (hit.Want_Point) {
    hit.Normal = triangle.Normal();
    segment.Point_At(hit.T, &hit.Point);
  }
  return true;
}

namespace {

// The one-sided test of Ray_Triangle on the edges e1, e2 and the origin's offset s from
// the first corner, with (t, u, v) unrounded.
bool Ray_Triangle_Double(const Double3& e1, const Double3& e2, const Double3& s, const Double3& direction,
                         double tuv[3]) {
  const TriangleCrossing x = Cross_Triangle(e1, e2, s, direction);
  if (x.Parallel) return false;
  if (!(x.U >= 0.0 && x.U <= x.Det)) return false;
  if (!(x.V >= 0.0 && x.U + x.V <= x.Det)) return false;
  tuv[0] = x.T / x.Det;
  tuv[1] = x.U / x.Det;
  tuv[2] = x.V / x.Det;
  return true;
}

}  // namespace

bool Ray_Triangle(const Vector3SIMD* a, const Vector3SIMD* b, const Vector3SIMD* c,
                  const Vector3SIMD& origin, const Vector3SIMD& direction, Vector3SIMD* out) {
  double tuv[3];
  if (!Ray_Triangle_Double(Difference(*b, *a), Difference(*c, *a), Difference(origin, *a), To_Double(direction), tuv))
    return false;
  if (out) *out = Vector3SIMD(float(tuv[0]), float(tuv[1]), float(tuv[2]));
  return true;
}

Vector3SIMD Triangle3::Normal() const {
  // In double: the cross product's square is the fourth power of the size, which leaves
  // float's range past sizes of 4e9 and vanishes below 1e-10.
  const Double3 n = Cross(To_Double(Edge1), To_Double(Edge2));
  const double length = Length(n);
  if (!(length > 0.0)) return Vector3SIMD(float(n.X), float(n.Y), float(n.Z));
  return Vector3SIMD(float(n.X / length), float(n.Y / length), float(n.Z / length));
}

bool Triangle3::Intersect_Segment(const Segment3& segment, Vector3SIMD* point, float* t) const {
  // On the record's edges in double: the point and the distance to it stay finite where
  // a length's square leaves float's range (past 1.8e19, where the squares compared
  // infinity with infinity and refused every hit).
  const Double3 e1 = To_Double(Edge1), e2 = To_Double(Edge2);
  double tuv[3];
  if (!Ray_Triangle_Double(e1, e2, Difference(segment.Start, *A), To_Double(segment.Direction), tuv)) return false;
  // A triangle behind the start is not on the segment, however near.
  if (!(tuv[0] >= 0.0)) return false;
  const double u = tuv[1], v = tuv[2];
  const Double3 p{A->X + e1.X * u + e2.X * v, A->Y + e1.Y * u + e2.Y * v, A->Z + e1.Z * u + e2.Z * v};
  const Double3 from_start{p.X - segment.Start.X, p.Y - segment.Start.Y, p.Z - segment.Start.Z};
  const double distance = Length(from_start), length = Length(To_Double(segment.Delta));
  if (!(distance < length)) return false;
  if (point) *point = Vector3SIMD(float(p.X), float(p.Y), float(p.Z));
  if (t) *t = float(distance / length);
  return true;
}

namespace {

// Heron's radicand s (s - a)(s - b)(s - c), the squared area, taken as |AB x AC|^2 / 4 in
// double (the same value): Heron's s - a cancels for thin triangles, in double too when
// the apex lies within a millionth of the size of the base's line, and in float the
// lengths' squares leave the range past 1.8e19 and vanish below 1e-19.
double Heron_Radicand(const Vector3SIMD& a, const Vector3SIMD& b, const Vector3SIMD& c) {
  const double ux = double(b.X) - a.X, uy = double(b.Y) - a.Y, uz = double(b.Z) - a.Z;
  const double vx = double(c.X) - a.X, vy = double(c.Y) - a.Y, vz = double(c.Z) - a.Z;
  const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
  return (nx * nx + ny * ny + nz * nz) / 4.0;
}

}  // namespace

float Triangle_Area_Squared(const Vector3SIMD& a, const Vector3SIMD& b, const Vector3SIMD& c) {
  return float(Heron_Radicand(a, b, c));
}

float Triangle_Area(const Vector3SIMD& a, const Vector3SIMD& b, const Vector3SIMD& c) {
  // Rounding can leave a degenerate triangle's radicand a hair below 0.
  return float(std::sqrt(std::max(Heron_Radicand(a, b, c), 0.0)));
}

bool Triangle3::Contains_Point(const Vector3SIMD& p) const {
  // Heron's areas and the rebuild are taken in double: in float their rounding grows with
  // the triangle's size and passed the 0.01 bound for points well inside a triangle of
  // size 1e3 and more.
  struct D3 {
    double X, Y, Z;
  };
  auto d3 = [](const Vector3SIMD& v) { return D3{v.X, v.Y, v.Z}; };
  auto distance = [](const D3& u, const D3& v) {
    return std::sqrt((u.X - v.X) * (u.X - v.X) + (u.Y - v.Y) * (u.Y - v.Y) + (u.Z - v.Z) * (u.Z - v.Z));
  };
  auto area = [&](const D3& u, const D3& v, const D3& w) {
    const double la = distance(v, w), lb = distance(u, w), lc = distance(u, v);
    const double s = (la + lb + lc) * 0.5;
    return std::sqrt(std::max(s * (s - la) * (s - lb) * (s - lc), 0.0));
  };
  const D3 a = d3(*A), b = d3(*A + Edge1), c = d3(*A + Edge2), q = d3(p);
  const double whole = area(a, b, c);
  const double alpha = area(q, b, c) / whole, beta = area(a, q, c) / whole, gamma = area(a, b, q) / whole;
  // Rebuilt about the centroid: the unsigned ratios of a point outside sum above 1, and
  // only a rebuild that does not depend on where the origin lies shows it.
  const D3 g{(a.X + b.X + c.X) / 3.0, (a.Y + b.Y + c.Y) / 3.0, (a.Z + b.Z + c.Z) / 3.0};
  const D3 rebuilt{g.X + (a.X - g.X) * alpha + (b.X - g.X) * beta + (c.X - g.X) * gamma,
                   g.Y + (a.Y - g.Y) * alpha + (b.Y - g.Y) * beta + (c.Y - g.Y) * gamma,
                   g.Z + (a.Z - g.Z) * alpha + (b.Z - g.Z) * beta + (c.Z - g.Z) * gamma};
  return distance(rebuilt, q) < 0.01;
}

// Other tests ----------------------------------------------------------------------------------------

int32_t Classify_Sphere_Oriented_Box(const Box3& box, const Matrix33& rotation, const Sphere& sphere) {
  // The turned offset is held against the extents directly, in double: in float, adding
  // the box centre back and taking it off again loses the offset's low digits far from
  // the origin, and the squares leave the range past about 1e19 and below 1e-19.
  const double offset[3] = {double(sphere.Center.X) - box.Center.X, double(sphere.Center.Y) - box.Center.Y,
                            double(sphere.Center.Z) - box.Center.Z};
  double sum = 0.0;
  for (int32_t i = 0; i < 3; ++i) {
    const Vector3SIMD& row = rotation.Row[i];
    const double local = row.X * offset[0] + row.Y * offset[1] + row.Z * offset[2];
    const double excess = std::fabs(local) - box.Extent[i];
    if (excess > 0.0) sum += excess * excess;
  }
  const double radius = sphere.Radius;
  return sum <= radius * radius ? CULL_INTERSECT : CULL_OUTSIDE;
}

Matrix3d Basis_From_Normal_And_Point(const Vector3SIMD& normal, const Vector3SIMD& point) {
  Matrix3d m;
  m.Identity();
  m.Set_Translation(point);
  const Vector3SIMD up = normal.Dot(Vector3SIMD(0.0f, 0.0f, 1.0f)) > 0.95f ? Vector3SIMD(1.0f, 0.0f, 0.0f)
                                                                           : Vector3SIMD(0.0f, 0.0f, 1.0f);
  m.Look_Along(normal, up);
  return m;
}
