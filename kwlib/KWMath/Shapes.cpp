/*
 * Builds, combines and tests bounding shapes: planes, boxes, volumes cut by 13 slab directions,
 * rotated 2D boxes, segments and circles, and it mirrors matrices in a plane. The slab volumes all
 * read one direction table, and slab i belongs to direction i throughout. The rotated-box measures
 * project both boxes onto an axis through one helper, and the whole-box versions take the worst
 * result over the four box axes. Where squared lengths could leave float's range, the work is done
 * in double and rounded at the end.
 */
#include "KWMath/Shapes.h"

#include <cmath>
#include <mutex>

// The table is built on the first call and shared from then on; C++ makes that initialisation
// happen once even with several threads. Stored slabs depend on the order of the entries, so
// reordering them would invalidate existing volumes.
const Vector3SIMD* KDOP_Directions() {
  static const auto table = [] {
    struct Table {
      Vector3SIMD V[15];
    } t;
    // These factors make the diagonal directions unit length, so a dot product with any entry is a
    // distance along it.
    const float a = float(1.0 / std::sqrt(3.0));
    const float b = float(1.0 / std::sqrt(2.0));
    const Vector3SIMD values[15] = {
        {1, 0, 0},   {0, 1, 0},   {0, 0, 1},   {a, a, a},   {a, -a, a},
        {a, a, -a},  {a, -a, -a}, {b, b, 0},   {b, -b, 0},  {-b, b, 0},
        {-b, -b, 0}, {b, 0, b},   {b, 0, -b},  {-b, 0, b},  {-b, 0, -b}};
    for (int i = 0; i < 15; ++i) t.V[i] = values[i];
    return t;
  }();
  return table.V;
}

// Plane ------------------------------------------------------------------------------------

void Plane::From_Equation(float a, float b, float c, float d) {
  // The length in double: in float its square leaves the range past coefficients of
  // 1.8e19 and vanishes below 1e-19.
  const double length = std::sqrt(double(a) * a + double(b) * b + double(c) * c);
  // The equation a x + b y + c z + d = 0 becomes Normal . p = Distance, hence the sign change on
  // d. For (0, 0, 2, -6) the length is 2, the normal (0, 0, 1) and Distance 3.
  Normal = length > 0.0 ? Vector3SIMD(float(a / length), float(b / length), float(c / length), 0.0f)
                        : Vector3SIMD(a, b, c, 0.0f);
  Distance = float(-double(d) / length);
}

// Planes transform by the inverse transpose, which keeps the normal perpendicular under uneven
// scale, so m must be invertible. Distance is negated to get back the equation's d: moving the
// plane z = 3 up by 2 turns (0, 0, 1, -3) into (0, 0, 1, -5).
void Plane::Transform(const Matrix4& m) {
  Matrix4 t = m;
  t.Invert();
  t.Transpose();
  Vector4 w;
  t.Transform(Vector4(Normal.X, Normal.Y, Normal.Z, -Distance), w);
  From_Equation(w);
}

Vector3SIMD Plane::Reflect(const Vector3SIMD& v) const {
  // Mirrored at every length: a short vector is as much a direction as a long one. In
  // double, so that the lengths' squares stay in range past 1.8e19 and below 1e-19.
  const double x = v.X, y = v.Y, z = v.Z;
  const double length = std::sqrt(x * x + y * y + z * z);
  // A component that is infinite or NaN would spread NaN to the others below, so such a vector
  // comes back unchanged.
  if (!std::isfinite(length)) return v;
  // This mirrors a direction, so Distance plays no part. With normal (0, 0, 1), (1, 0, -2) gives k
  // = -4 and the result (1, 0, 2).
  const double k = 2.0 * (double(Normal.X) * x + double(Normal.Y) * y + double(Normal.Z) * z);
  double rx = x - k * Normal.X, ry = y - k * Normal.Y, rz = z - k * Normal.Z;
  const double r_length = std::sqrt(rx * rx + ry * ry + rz * rz);
  // Rescaling to the original length removes the drift from a normal that is not exactly unit; a
  // zero vector skips the division.
  if (length > 0.0 && r_length > 0.0 && std::isfinite(r_length)) {
    const double scale = length / r_length;
    rx *= scale, ry *= scale, rz *= scale;
  }
  return Vector3SIMD(float(rx), float(ry), float(rz), v.W);
}

int32_t Classify_Plane_Box(const Plane& plane, const Box3& box) {
  Vector3SIMD e;
  // Giving the extents the signs of the normal makes Center - e the corner furthest back along it
  // and Center + e the one furthest forward.
  for (int32_t i = 0; i < 3; ++i) e[i] = std::copysign(box.Extent[i], plane.Normal[i]);
  if (plane.Near_Corner_Distance(box.Center, e) > 1e-5) return CULL_OUTSIDE;
  // The far corner Center + e in double, unrounded, as the near one.
  return plane.Near_Corner_Distance(box.Center, Vector3SIMD() - e) < -1e-5 ? CULL_INSIDE : CULL_INTERSECT;
}

// Box3 -------------------------------------------------------------------------------------

void Box3::Add_Box(const Box3& b) {
  // The union is taken on corners, then turned back into centre and half size: in one dimension 0
  // +/- 1 and 4 +/- 2 span -1 to 6, giving 2.5 +/- 3.5. There is no empty state, so a box of zero
  // extent still adds its centre.
  Vector3SIMD hi = Center + Extent, lo = Center - Extent;
  hi.Max(b.Center + b.Extent);
  lo.Min(b.Center - b.Extent);
  Center = (hi + lo) * 0.5f;
  const Vector3SIMD half = (hi - lo) * 0.5f;
  Extent = Vector3SIMD(std::fabs(half.X), std::fabs(half.Y), std::fabs(half.Z), 0.0f);
}

// Box3i ------------------------------------------------------------------------------------

bool Box3i::Split_Longest_Axis(Box3i& first, Box3i& second) const {
  const int32_t dx = Max_X - Min_X, dy = Max_Y - Min_Y, dz = Max_Z - Min_Z;
  const int32_t largest = std::max(dx, std::max(dy, dz));
  // With a longest side of at least 2 both parts are non-empty and smaller than the box, so
  // repeated splitting ends. On false the outputs are left untouched.
  if (largest <= 1) return false;
  first = *this;
  second = *this;
  // Ties go to X before Y and Y before Z. The parts share the cut plane: 0 to 5 becomes 0 to 2 and
  // 2 to 5.
  if (dz > std::max(dx, dy)) {
    first.Max_Z = second.Min_Z = Min_Z + (dz >> 1);
  } else if (dy > dx) {
    first.Max_Y = second.Min_Y = Min_Y + (dy >> 1);
  } else {
    first.Max_X = second.Min_X = Min_X + (dx >> 1);
  }
  return true;
}

// KDOP26 -----------------------------------------------------------------------------------

KDOP26& KDOP26::Build(int32_t count, const Vector3SIMD* points) {
  // With no points the old slabs stay; otherwise the first point overwrites them, so Build
  // replaces a volume and does not grow it.
  if (count <= 0) return *this;
  const Vector3SIMD* directions = KDOP_Directions();
  for (int32_t p = 0; p < count; ++p) {
    for (int32_t i = 0; i < 13; ++i) {
      const float t = directions[i].Dot(points[p]);
      if (p == 0) {
        Slabs[i] = {t, -t};
        continue;
      }
      if (t > Slabs[i].Max) Slabs[i].Max = t;
      // The lower bound is kept negated so both faces grow by the same test: projections 2 and -1
      // give Max 2 and Negated_Min 1.
      if (-t > Slabs[i].Negated_Min) Slabs[i].Negated_Min = -t;
    }
  }
  return *this;
}

bool KDOP26::Contains(const Vector3SIMD& p) const {
  const Vector3SIMD* directions = KDOP_Directions();
  for (int32_t i = 0; i < 13; ++i) {
    const float t = directions[i].Dot(p);
    if (t > Slabs[i].Max || t < -Slabs[i].Negated_Min) return false;
  }
  return true;
}

void KDOP26::From_Box3(const Box3& b) {
  Vector3SIMD corners[8];
  // The bits of k pick the signs, so k = 5 is (+, -, +). The diagonal slabs are reached at
  // corners: with extents of 1 about the origin, (a, a, a) spans about -1.732 to 1.732.
  for (int32_t k = 0; k < 8; ++k) {
    const float sx = (k & 1) ? 1.0f : -1.0f, sy = (k & 2) ? 1.0f : -1.0f, sz = (k & 4) ? 1.0f : -1.0f;
    corners[k] = Vector3SIMD(b.Center.X + sx * b.Extent.X, b.Center.Y + sy * b.Extent.Y,
                             b.Center.Z + sz * b.Extent.Z, 0.0f);
  }
  Build(8, corners);
}

// Every slab is written even after a miss, so on false the result can hold inverted slabs and
// should not be used as a volume. Both inputs' bounds are read before each write, so this object
// may be a or b.
bool KDOP26::Intersect(const KDOP26& a, const KDOP26& b) {
  bool overlap = true;
  for (int32_t i = 0; i < 13; ++i) {
    const float a_max = a.Slabs[i].Max, a_min = -a.Slabs[i].Negated_Min;
    const float b_max = b.Slabs[i].Max, b_min = -b.Slabs[i].Negated_Min;
    const float centre_a = (a_max + a_min) / 2, half_a = (a_max - a_min) / 2;
    const float centre_b = (b_max + b_min) / 2, half_b = (b_max - b_min) / 2;
    // Slabs 0 to 4 and 3 to 7 have centres 3 apart and half sizes adding up to 4, so they overlap.
    // The negated test also turns NaN into a miss.
    if (!(std::fabs(centre_a - centre_b) <= half_a + half_b)) overlap = false;
    const float lo = a_min > b_min ? a_min : b_min;
    Slabs[i].Max = a_max < b_max ? a_max : b_max;
    Slabs[i].Negated_Min = -lo;
  }
  return overlap;
}

// Finds the shortest move that brings an inside point to a face; out is untouched when the point
// is outside. Both s values are zero or negative inside, so the largest marks the nearest face. In
// an X slab of 0 to 10, x = 9 gives a push of +1 and x = 2 a push of -2.
bool KDOP26::Contains_Push_Out(const Vector3SIMD& p, Vector3SIMD& out) const {
  const Vector3SIMD* directions = KDOP_Directions();
  float best = -3.4028235e38f;
  int32_t face = 0;
  bool upper = true;
  for (int32_t i = 0; i < 13; ++i) {
    const float t = directions[i].Dot(p);
    const float s = t - Slabs[i].Max;
    if (s > 0.0f) return false;
    if (s > best) { best = s; face = i; upper = true; }
    const float s2 = -t - Slabs[i].Negated_Min;
    if (s2 > 0.0f) return false;
    if (s2 > best) { best = s2; face = i; upper = false; }
  }
  out = directions[face] * (upper ? -best : best);
  return true;
}

// OrientedBox2 -----------------------------------------------------------------------------

void OrientedBox2::From_Center_Size(const Vector2& c, float h) {
  // Extent holds half sizes, so h = 2 gives a square 4 across.
  Center = c;
  Extent = Vector2(h, h);
  Axes = Matrix22(-1.0f, 0.0f, 0.0f, 1.0f);
}

void OrientedBox2::From_Center_Extent(const Vector2& c, const Vector2& e) {
  Center = c;
  Extent = Vector2(std::fabs(e.X), std::fabs(e.Y));
  Axes = Matrix22(-1.0f, 0.0f, 0.0f, 1.0f);
}

void OrientedBox2::From_Center_Extent_Axes(const Vector2& c, const Vector2& e, const OrientedBox2& other) {
  // Copied first, so the axes survive if other is this box. Unlike From_Center_Extent, the extents
  // are stored with their signs.
  const Matrix22 axes = other.Axes;
  Center = c;
  Extent = e;
  Axes = axes;
}

void OrientedBox2::From_Center_Extent_Rows(const Vector2& c, const Vector2& e, const Vector2& axis0,
                                           const Vector2& axis1) {
  Center = c;
  Extent = e;
  Axes.Set(axis0, axis1);
}

void OrientedBox2::From_Rect(const Vector4Legacy& r) {
  Axes.Identity();
  // The rectangle is corner plus size, the layout Corner_Bounds writes: (2, 3, 4, 6) gives centre
  // (4, 6) and extents (2, 3).
  Center = Vector2(r.X + 0.5f * r.Z, r.Y + 0.5f * r.W);
  Extent = Vector2(0.5f * r.Z, 0.5f * r.W);
}

void OrientedBox2::From_Box3_XY(const Box3& b) {
  Axes.Identity();
  Center = Vector2(b.Center.X, b.Center.Y);
  Extent = Vector2(b.Extent.X, b.Extent.Y);
}

void OrientedBox2::From_Segment(const Vector2& p0, const Vector2& p1, float half_width) {
  // The length in double: in float its square leaves the range past 1.8e19, which gave
  // an infinite length and zero axes.
  double dx = double(p0.X) - p1.X, dy = double(p0.Y) - p1.Y;
  double length = std::sqrt(dx * dx + dy * dy);
  // A segment shorter than 1 has no dependable direction, so it gets a box of length 1 along Y
  // about its own midpoint.
  if (length < 1.0) {
    dx = 0.0, dy = 1.0;
    length = 1.0;
  }
  Center = Vector2(float((double(p0.X) + p1.X) * 0.5), float((double(p0.Y) + p1.Y) * 0.5));
  Extent = Vector2(half_width, float(0.5 * length));
  const Vector2 n(float(dx / length), float(dy / length));
  const float c = std::cos(1.5707964f), s = std::sin(1.5707964f);
  // Row 1 runs along the segment, paired with the half length in Extent.Y; row 0 is the same
  // vector turned a quarter turn, so (1, 0) gives (0, 1) within rounding.
  Axes.Row[1] = n;
  Axes.Row[0] = Vector2(c * n.X - s * n.Y, c * n.Y + s * n.X);
}

void OrientedBox2::From_Center_Size_Angle(const Vector2& c, float w, float h, float angle) {
  Center = c;
  Extent = Vector2(0.5f * std::fabs(w), 0.5f * std::fabs(h));
  Axes.Identity();
  Axes.Rotate(angle);
}

namespace {

// Packs a point in X, Y and a unit normal in Z, W; a zero normal stays zero.
Vector4Legacy Side_Line(const Vector2& point, const Vector2& normal) {
  Vector2 n = normal;
  const float length = n.Length();
  if (length > 0.0f) n = n / length;
  return Vector4Legacy(point.X, point.Y, n.X, n.Y);
}

}  // namespace

Vector4Legacy OrientedBox2::Side_Line_P0() const { return Side_Line(Side_P0(), -Axis0()); }
Vector4Legacy OrientedBox2::Side_Line_M0() const { return Side_Line(Side_M0(), Axis0()); }
Vector4Legacy OrientedBox2::Side_Line_0P() const { return Side_Line(Side_0P(), -Axis1()); }
Vector4Legacy OrientedBox2::Side_Line_0M() const { return Side_Line(Side_0M(), Axis1()); }

void OrientedBox2::Bounds(Vector3& min, Vector3& max) const {
  Vector2 lo(3.4028235e38f, 3.4028235e38f), hi(-3.4028235e38f, -3.4028235e38f);
  for (const Vector2& c : {Corner_PP(), Corner_PM(), Corner_MP(), Corner_MM()}) {
    lo.Min(c);
    hi.Max(c);
  }
  min = Vector3(lo.X, lo.Y, 0.0f);
  max = Vector3(hi.X, hi.Y, 0.0f);
}

// Corners are appended to points without clearing it, and a null pointer skips that. A square of
// half size 1 turned by 45 degrees gives a rectangle about 2.83 wide.
void OrientedBox2::Corner_Bounds(std::vector<Vector2>* points, Vector4Legacy& out) const {
  const Vector2 a = Axis0() * Extent.X, b = Axis1() * Extent.Y;
  const Vector2 corners[4] = {Center + a + b, Center + a - b, Center - a + b, Center - a - b};
  Vector2 lo = corners[0], hi = corners[0];
  for (const Vector2& c : corners) {
    if (points) points->push_back(c);
    lo.Min(c);
    hi.Max(c);
  }
  out = Vector4Legacy(lo.X, lo.Y, hi.X - lo.X, hi.Y - lo.Y);
}

void OrientedBox2::To_Box3(Box3& out) const {
  Vector4Legacy r;
  Corner_Bounds(nullptr, r);
  out.Center = Vector3SIMD(r.X + r.Z / 2, r.Y + r.W / 2, 0.0f, 0.0f);
  out.Extent = Vector3SIMD(std::fabs(r.Z / 2), std::fabs(r.W / 2), 0.0f, 0.0f);
}

namespace {

struct AxisTerms {
  float RA, RB, R, Dist;
};

// R is the reach of both boxes along l and Dist the signed offset of their centres. Depths and
// separations are true lengths only when l is unit.
AxisTerms Terms(const OrientedBox2& a, const OrientedBox2& b, const Vector2& l) {
  const float ra = a.Projected_Radius(l), rb = b.Projected_Radius(l);
  return {ra, rb, ra + rb, l.Dot(b.Center - a.Center)};
}

}  // namespace

bool OrientedBox2::Overlap_On_Axis(const OrientedBox2& b, const Vector2& l) const {
  const AxisTerms t = Terms(*this, b, l);
  return -t.R <= t.Dist && t.Dist <= t.R;
}

// Gives 1 for matching centres and falls to 0 at contact: radii 2 and 1 with centres 1.5 apart
// give 0.5. The zero check avoids dividing by an empty reach.
float OrientedBox2::Overlap_Ratio(const OrientedBox2& b, const Vector2& l) const {
  const AxisTerms t = Terms(*this, b, l);
  if (t.R == 0.0f || !(-t.R <= t.Dist && t.Dist <= t.R)) return 0.0f;
  return 1.0f - std::fabs(t.Dist / t.R);
}

float OrientedBox2::Penetration_Depth(const OrientedBox2& b, const Vector2& l) const {
  const AxisTerms t = Terms(*this, b, l);
  return -t.R <= t.Dist && t.Dist <= t.R ? t.R - std::fabs(t.Dist) : 0.0f;
}

float OrientedBox2::Separation_Distance(const OrientedBox2& b, const Vector2& l) const {
  const AxisTerms t = Terms(*this, b, l);
  if (t.R == 0.0f || std::fabs(t.Dist) <= t.R) return 0.0f;
  return std::fabs(t.Dist) - t.R;
}

float OrientedBox2::Coverage_On_Axis(const OrientedBox2& b, const Vector2& l) const {
  const AxisTerms t = Terms(*this, b, l);
  if (t.R == 0.0f || !(-t.R <= t.Dist && t.Dist <= t.R)) return 0.0f;
  // Measured against the smaller radius and capped at 1: radii 2 and 1 give 0.5 at distance 2.5
  // and already 1 at distance 2. A zero radius at exact contact makes 0 / 0, which the next test
  // turns into 0.
  const float c = (t.R - std::fabs(t.Dist)) / std::min(t.RA, t.RB);
  if (!(c > 0.0f)) return 0.0f;
  return c > 1.0f ? 1.0f : c;
}

// Separating axis test: two rectangles are apart exactly when one of their four side directions
// separates them, so the first gap settles it. Touching boxes intersect.
bool OrientedBox2::Intersects(const OrientedBox2& b) const {
  for (const Vector2& l : {Axis0(), Axis1(), b.Axis0(), b.Axis1()})
    if (!Overlap_On_Axis(b, l)) return false;
  return true;
}

float OrientedBox2::Min_Overlap_Ratio(const OrientedBox2& b) const {
  float m = 1.0f;
  for (const Vector2& l : {Axis0(), Axis1(), b.Axis0(), b.Axis1()}) m = std::min(m, Overlap_Ratio(b, l));
  return m;
}

float OrientedBox2::Min_Penetration_Depth(const OrientedBox2& b) const {
  // Depth has no fixed upper limit to start from, so the first axis seeds the minimum; one
  // separated axis brings the result to 0.
  float m = Penetration_Depth(b, Axis0());
  for (const Vector2& l : {Axis1(), b.Axis0(), b.Axis1()}) m = std::min(m, Penetration_Depth(b, l));
  return m;
}

// The largest gap along a single axis, which can be less than the true distance: aligned boxes 3
// apart in X and 4 in Y give 4, while their corners are 5 apart.
float OrientedBox2::Max_Separation(const OrientedBox2& b) const {
  float m = Separation_Distance(b, Axis0());
  for (const Vector2& l : {Axis1(), b.Axis0(), b.Axis1()}) m = std::max(m, Separation_Distance(b, l));
  return m;
}

float OrientedBox2::Min_Coverage(const OrientedBox2& b) const {
  float m = 1.0f;
  for (const Vector2& l : {Axis0(), Axis1(), b.Axis0(), b.Axis1()}) m = std::min(m, Coverage_On_Axis(b, l));
  return m;
}

// Segment2 ---------------------------------------------------------------------------------

void Segment2::Set(const Vector2& start, const Vector2& end) {
  // Delta, Length, Length_Squared and Direction derive from the ends, so changing Start or End
  // directly leaves them stale.
  Start = start;
  End = end;
  Delta = end - start;
  // The length in double, rounded once: in float Delta . Delta leaves the range past
  // lengths of 1.8e19 (an infinite length, a zero direction) and vanishes below 1e-19
  // (a zero length, a zero direction, for a segment that has both).
  const double dx = Delta.X, dy = Delta.Y, length2 = dx * dx + dy * dy, length = std::sqrt(length2);
  Length_Squared = float(length2);
  Length = float(length);
  Direction = length == 0.0 ? Vector2(0.0f, 0.0f) : Vector2(float(dx / length), float(dy / length));
}

// hit.T is input as well as output: a root counts only from 0 up to but not including it, so the
// caller must set it first, and reusing one hit over several circles keeps the smallest root. From
// (-2, 0) to (2, 0) with a unit circle at the origin, a = 16, b = -8 and the root is 4, so u =
// 0.75: the point (1, 0), where the segment leaves the circle.
bool Segment2::Intersect_Circle(const Circle& circle, SegmentHit2& hit) const {
  // The roots along d = End - Start (u the fraction of the segment, the rule's t), in
  // double and from the ends (Delta is their difference rounded to float, off the end by
  // a float's rounding of the length): a u^2 + 2 b u + c = 0 with a = |d|^2, b = d . o,
  // c = |o|^2 - Radius^2, whose discriminant b^2 - a c is a Radius^2 - (d x o)^2. In
  // float, b^2 and 4 |o|^2 cancel far from the circle, and the squares leave the range
  // past 1.8e19.
  const double ox = double(Start.X) - circle.Center.X, oy = double(Start.Y) - circle.Center.Y;
  const double dx = double(End.X) - Start.X, dy = double(End.Y) - Start.Y, r = circle.Radius;
  const double a = dx * dx + dy * dy;
  if (!(a > 0.0)) return false;  // no length: no root along it
  const double b = dx * ox + dy * oy, cross = dx * oy - dy * ox;
  const double disc = a * (r * r) - cross * cross;
  if (!(disc >= 0.0)) return false;
  const double root = std::sqrt(disc);
  // The larger root, without cancelling b against the root where b is positive.
  const double c = (ox * ox + oy * oy) - r * r;
  // The two roots multiply to c / a, so dividing by the smaller root gives -c / (b + root), whose
  // divisor is positive here.
  const double u = b > 0.0 ? -c / (b + root) : (root - b) / a;
  if (!(u >= 0.0 && double(hit.T) > u)) return false;
  hit.T = float(u);
  if (hit.Want_Details) {
    const double px = ox + dx * u, py = oy + dy * u;  // from the centre, unrounded
    hit.Point = Vector2(float(circle.Center.X + px), float(circle.Center.Y + py));
    hit.Normal = Vector2(float(px / r), float(py / r));
  }
  return true;
}

// The first circle sits at the origin and the second at d, so results are relative to the first
// centre. Radii 5 and 5 with d = (6, 0) give x = 3 and y = 4, so out0 = (3, -4) and out1 = (3, 4).
void Circle_Intersection_Points(const Vector2& d, float r0, float r1, Vector2& out0, Vector2& out1) {
  // In double, rounded once: in float the squares leave the range past 1.8e19 and vanish
  // below 1e-19, and y^2 = r0^2 - x^2 cancels for circles that nearly touch.
  const double dx = d.X, dy = d.Y, g = std::sqrt(dx * dx + dy * dy);
  const double ux = g > 0.0 ? dx / g : dx, uy = g > 0.0 ? dy / g : dy;
  const double a = r0, b = r1;
  const double lo = std::fabs(a - b), hi = a + b;
  // Clamping the distance makes circles that are too far apart, or nested, count as touching:
  // radii 1 and 1 at distance 3 use h = 2, and both outputs become the point 1 along d.
  const double h = g < lo ? lo : (g > hi ? hi : g);
  const double x = (a * a - b * b + h * h) / (2.0 * h);
  const double y2 = a * a - x * x;
  const double y = y2 < 0.0 ? 0.0 : std::sqrt(y2);
  out0 = Vector2(float(x * ux + y * uy), float(x * uy - y * ux));
  out1 = Vector2(float(x * ux - y * uy), float(x * uy + y * ux));
}

// Matrix3d and planes ----------------------------------------------------------------------

void Matrix3d::Mirror(const Plane& plane, Matrix3d* out) const {
  if (!out) return;
  Vector3SIMD axes[3];
  Get_Axes(&axes[0], &axes[1], &axes[2]);
  for (Vector3SIMD& v : axes) v = plane.Reflect(v);
  Vector3SIMD p;
  Get_Translation(p);
  // A position needs the plane's Distance, unlike the axes above: in the plane z = 1, a point at z
  // = 4 goes to 4 - 2 * 3 = -2. Reflecting all three axes also flips the handedness.
  p = p - plane.Normal * (2.0f * (plane.Normal.Dot(p) - plane.Distance));
  Matrix3d m;
  m.Set_Axes(axes[0], axes[1], axes[2]);
  m.Set_Translation(p);
  *out = m;
}

// Builds the reflection as a change of space: r carries the plane to z = 0, Z is flipped, and w
// carries it back.
void Matrix3d::Reflect_In_Plane(const Plane& plane) {
  Matrix3d r;
  r.From_To_Rotation(plane.Normal, Vector3SIMD(0.0f, 0.0f, 1.0f));
  r.Translate_Local(plane.Normal * -plane.Distance);
  Matrix3d w;
  r.Invert(w);
  // Negating the third column of w equals multiplying by a Z flip on its right, so the flip acts
  // after r and before the way back, without another product.
  for (Vector4& row : w.Row) row.Z = -row.Z;
  Matrix3d x;
  Product(w, r, x);
  // The output is also an input here, so Product has to keep allowing that.
  Product(x, *this, *this);
}
