// Built with -ffp-contract=off: every product and sum rounds to float as written.
#include "KWData/EmitterShape.h"

#include <cmath>

#include "KWCore/InlineUtils.h"

namespace {

// Kept as float so that products such as u * TWO_PI stay in float. A double here would change the
// rounding, and with it the vectors a seed reproduces.
constexpr float TWO_PI = 6.2831855f;
constexpr float PI = 3.1415927f;
constexpr float HALF_PI = 1.5707964f;
constexpr float ONE_THIRD = 0.33333334f;
// The sphere's even exponent: the float one third widened, not the exact third.
constexpr double SPHERE_EVEN_EXPONENT = double(ONE_THIRD);

float Draw(RandomClass& random, float a, float b) { return random.Get_Random_Float(a, b, false, false); }

// The weight is cut to a whole percent: 0.555 asks for 55, and anything below 0.01 asks for 0.
bool Chance(RandomClass& random, float weight) {
  return random.Get_Percent_Chance(int32_t(weight * 100.0f));
}

// The power is computed in double and rounded to float once, at the end.
float Power(float base, double exponent) { return float(std::pow(double(base), exponent)); }

// 1 - (1 - r^e)(1 - t) / (1 - t^e): maps [t, 1] onto itself, pushing points outward.
float Even_Radius_Factor(float r, float t, double exponent) {
  // With t = 0 this reduces to r^e, so r = 0.25 and e = 0.5 give 0.5. r = t gives t and r = 1
  // gives 1. t = 1 would divide by zero, so callers handle equal radii before they get here.
  return 1.0f - (1.0f - Power(r, exponent)) * (1.0f - t) / (1.0f - Power(t, exponent));
}

float Dot(const Vector3& a, const Vector3& b) { return a.X * b.X + a.Y * b.Y + a.Z * b.Z; }

// A zero vector is returned unchanged, which avoids dividing by zero.
Vector3 Normalise(const Vector3& v) {
  const float length = std::sqrt(Dot(v, v));
  return length > 0.0f ? Vector3(v.X / length, v.Y / length, v.Z / length) : v;
}

// Multiplies by Fast_Inv_Sqrt where Normalise divides by a square root. The results can round
// differently, so swapping the two would change vectors for a given seed.
Vector3 Fast_Normalise(const Vector3& v) {
  const float squared = Dot(v, v);
  return squared > 0.0f ? v * Fast_Inv_Sqrt(squared) : v;
}

// The draws go into named locals because C++ does not fix the order in which function arguments
// are evaluated. Written inside the constructor call, x, y and z could trade places between
// compilers.
Vector3 Draw_Signed_Vector(RandomClass& random) {
  const float x = Draw(random, -1.0f, 1.0f);
  const float y = Draw(random, -1.0f, 1.0f);
  const float z = Draw(random, -1.0f, 1.0f);
  return Vector3(x, y, z);
}

// Elevation phi above the xy plane, azimuth theta.
Vector3 Direction_Of(float phi, float theta) {
  const float cos_phi = Fast_Cos(phi);
  return Vector3(Fast_Cos(theta) * cos_phi, Fast_Sin(theta) * cos_phi, Fast_Sin(phi));
}

// How many of the first `count` cumulative weights f exceeds.
int32_t Weights_Passed(const float* weights, int32_t count, float f) {
  // With weights 0.2, 0.5, 0.7, 1 and f = 0.6 the result is 2. The comparison is strict, so f =
  // 0.5 gives 1. If f exceeds every weight the result is count, which callers have to handle.
  int32_t i = 0;
  while (i < count && f > weights[i]) ++i;
  return i;
}

}  // namespace

// Returns out itself. Point, line and box ignore the even flag, and a point uses no random number.
// The outward result is complete before out is assigned.
Vector3& EmitterShapeClass::Get_Random_Vector(Vector3& out, RandomClass& random, bool on_surface,
                                              bool even, const EmitterShapeClass* position_shape,
                                              const Vector3* position) const {
  switch (Type) {
    case EMITTER_SHAPE_POINT:
      out = Point;
      break;
    // The surface of a line is its two ends, picked with equal chance. Direction's own length
    // scales the result.
    case EMITTER_SHAPE_LINE: {
      float length;
      if (on_surface)
        length = random.Get_Percent_Chance(50) ? MinLength : MaxLength;
      else
        length = Draw(random, MinLength, MaxLength);
      out = Direction * length;
      break;
    }
    case EMITTER_SHAPE_SPHERE:
      out = Sphere_Vector(random, on_surface, even);
      break;
    case EMITTER_SHAPE_BOX:
      out = Box_Vector(random, on_surface);
      break;
    case EMITTER_SHAPE_SECTOR:
      out = Sector_Vector(random, on_surface, even);
      break;
    case EMITTER_SHAPE_CYLINDER:
      out = Cylinder_Vector(random, on_surface, even);
      break;
    case EMITTER_SHAPE_TORUS:
      out = Torus_Vector(random, on_surface, even);
      break;
    case EMITTER_SHAPE_OUTWARD:
      out = Outward_Vector(random, on_surface, even, position_shape, position);
      break;
    default:
      out = Vector3(0.0f, 0.0f, 0.0f);
      break;
  }
  return out;
}

Vector3 EmitterShapeClass::Sphere_Vector(RandomClass& random, bool on_surface, bool even) const {
  const float u = Draw(random, 0.0f, 1.0f);
  const float v = Draw(random, 0.0f, 1.0f);
  const float theta = u * TWO_PI;
  const float w = std::sqrt(v * (1.0f - v));
  const float cos_theta = Fast_Cos(theta);
  const Vector3 d((cos_theta + cos_theta) * w, Fast_Sin(theta) * 2.0f * w, 1.0f - 2.0f * v);

  float radius;
  if (on_surface) {
    radius = Chance(random, SurfaceWeights[0]) ? InnerRadius : OuterRadius;
  } else if (InnerRadius == OuterRadius) {
    // Skips the radius draw, since t = 1 would make the even correction divide by zero. This path
    // uses two random numbers where the others use three.
    radius = OuterRadius;
  } else {
    // Radii 2 and 4 give t = 0.5, so r runs from 0.5 to 1 and the radius from 2 to 4, with or
    // without the correction.
    const float t = InnerRadius / OuterRadius;
    const float r = Draw(random, t, 1.0f);
    const float factor = even ? Even_Radius_Factor(r, t, SPHERE_EVEN_EXPONENT) : r;
    radius = OuterRadius * factor;
  }
  return d * radius;
}

Vector3 EmitterShapeClass::Box_Vector(RandomClass& random, bool on_surface) const {
  if (!on_surface) {
    const float x = Draw(random, BoxMin.X, BoxMax.X);
    const float y = Draw(random, BoxMin.Y, BoxMax.Y);
    const float z = Draw(random, BoxMin.Z, BoxMax.Z);
    return Vector3(x, y, z);
  }
  const float f = Draw(random, 0.0f, 1.0f);
  // The face order here must match the order in which Compute_Surface_Weights adds up the areas.
  const int32_t face = Weights_Passed(SurfaceWeights, 6, f);
  if (face >= 6) return Vector3(0.0f, 0.0f, 0.0f);
  // Faces 0-1 fix z (x, y drawn), 2-3 fix y (x, z drawn), 4-5 fix x (y, z drawn).
  const bool maximum = (face & 1) != 0;
  if (face < 2) {
    const float x = Draw(random, BoxMin.X, BoxMax.X);
    const float y = Draw(random, BoxMin.Y, BoxMax.Y);
    return Vector3(x, y, maximum ? BoxMax.Z : BoxMin.Z);
  }
  if (face < 4) {
    const float x = Draw(random, BoxMin.X, BoxMax.X);
    const float z = Draw(random, BoxMin.Z, BoxMax.Z);
    return Vector3(x, maximum ? BoxMax.Y : BoxMin.Y, z);
  }
  const float y = Draw(random, BoxMin.Y, BoxMax.Y);
  const float z = Draw(random, BoxMin.Z, BoxMax.Z);
  return Vector3(maximum ? BoxMax.X : BoxMin.X, y, z);
}

Vector3 EmitterShapeClass::Sector_Vector(RandomClass& random, bool on_surface, bool even) const {
  // The fractions count from the pole and elevations from the equator, so the order flips:
  // fractions 0 and 1 give p = HALF_PI and q = 0. With StartFraction not above EndFraction, q is
  // the lower bound of the draws below.
  const float p = (1.0f - StartFraction) * HALF_PI;  // elevations above the xy plane
  const float q = (1.0f - EndFraction) * HALF_PI;
  if (!on_surface) {
    const float phi = Draw(random, q, p);
    const float theta = Draw(random, 0.0f, TWO_PI);
    float factor = 1.0f;
    // Equal radii keep factor 1 and skip the draw, which also keeps t = 1 out of the even
    // correction.
    if (SectorInnerRadius != SectorOuterRadius) {
      const float t = SectorInnerRadius / SectorOuterRadius;
      const float r = Draw(random, t, 1.0f);
      factor = r;
      if (even) {
        // A thin band behaves like a disc (square root), a hemisphere like a ball.
        const float s = Fast_Sin(p - q);
        // Blends by the sine of the angular span: near 0 the exponent is 1/2, a span of 90 degrees
        // gives 1/3, and 30 degrees (s = 0.5) gives about 0.417.
        const float exponent = (1.0f - s) * 0.5f + s * ONE_THIRD;
        factor = Even_Radius_Factor(r, t, double(exponent));
      }
    }
    return Direction_Of(phi, theta) * (SectorOuterRadius * factor);
  }
  const float f = Draw(random, 0.0f, 1.0f);
  // Parts 0 and 1 are the inner and outer zones, 2 is the cone wall at EndFraction and 3 the one
  // at StartFraction, as weighted in Compute_Surface_Weights.
  const int32_t part = Weights_Passed(SurfaceWeights, 4, f);
  if (part < 2) {
    const float phi = Draw(random, q, p);
    const float theta = Draw(random, 0.0f, TWO_PI);
    return Direction_Of(phi, theta) * (part == 0 ? SectorInnerRadius : SectorOuterRadius);
  }
  if (part < 4) {
    const float r = Draw(random, SectorInnerRadius, SectorOuterRadius);
    const float theta = Draw(random, 0.0f, TWO_PI);
    return Direction_Of(part == 2 ? q : p, theta) * r;
  }
  // Reached when f exceeds all four weights, for example when they are all zero because of
  // unusable radii.
  return Vector3(0.0f, 0.0f, 0.0f);
}

// A surface draw lands on the curved side only, at any height, and uses one random number fewer.
Vector3 EmitterShapeClass::Cylinder_Vector(RandomClass& random, bool on_surface, bool even) const {
  const float theta = Draw(random, 0.0f, TWO_PI);
  float planar = CylinderRadius;
  if (!on_surface) {
    float u = Draw(random, 0.0f, 1.0f);
    // Area grows with the square of the radius, so the root spreads points evenly over the disc: u
    // = 0.25 becomes 0.5.
    if (even) u = std::sqrt(u);
    planar = u * CylinderRadius;
  }
  const float x = Fast_Cos(theta) * planar;
  const float y = Fast_Sin(theta) * planar;
  const float z = Draw(random, MinHeight, MaxHeight);
  return Vector3(x, y, z);
}

// alpha runs around the tube and beta around the z axis. rho is the distance from that axis.
Vector3 EmitterShapeClass::Torus_Vector(RandomClass& random, bool on_surface, bool even) const {
  const float a = MajorRadius;
  const float b = MinorRadius;
  const float alpha = Draw(random, 0.0f, TWO_PI);
  float s = 1.0f;
  if (!on_surface) {
    s = Draw(random, 0.0f, 1.0f);
    if (even) s = std::sqrt(s);
  }
  float rho = a + Fast_Cos(alpha) * (b * s);
  const float z = Fast_Sin(alpha) * (b * s);
  if (even) {
    // Keeps a - b and a + b in place and pushes points away from the axis.
    const float m = (a - b) / (a + b);
    rho = (a + b) * (1.0f - (1.0f - std::sqrt(rho / (a + b))) * (1.0f - m) / (1.0f - std::sqrt(m)));
  }
  const float beta = Draw(random, 0.0f, TWO_PI);
  return Vector3(Fast_Cos(beta) * rho, Fast_Sin(beta) * rho, z);
}

float EmitterShapeClass::Draw_Speed(RandomClass& random, bool even) const {
  float m = Draw(random, MinSpeed, MaxSpeed);
  // Takes the root of the position within the range: with speeds 2 to 10, a drawn 4 is a quarter
  // of the way, becomes half, and gives 6.
  if (even) m = MinSpeed + (MaxSpeed - MinSpeed) * std::sqrt((m - MinSpeed) / (MaxSpeed - MinSpeed));
  return m;
}

Vector3 EmitterShapeClass::Outward_Vector(RandomClass& random, bool on_surface, bool even,
                                          const EmitterShapeClass* position_shape,
                                          const Vector3* position) const {
  if (position_shape == nullptr) {
    // Here the direction is drawn before the speed. With a position shape the speed comes first,
    // and changing either order would change the vectors a seed gives.
    const Vector3 d = Fast_Normalise(Draw_Signed_Vector(random));
    float m;
    if (on_surface)
      m = Chance(random, SurfaceWeights[0]) ? MinSpeed : MaxSpeed;
    else
      m = Draw_Speed(random, even);
    return d * m;
  }

  const float m = Draw_Speed(random, even);  // always as in the volume
  const EmitterShapeClass& s = *position_shape;
  const Vector3& p = *position;
  Vector3 d(0.0f, 0.0f, 0.0f);
  switch (s.Type) {
    case EMITTER_SHAPE_POINT:
      d = Normalise(Draw_Signed_Vector(random));
      break;
    case EMITTER_SHAPE_LINE: {
      const Vector3 v = Draw_Signed_Vector(random);
      // Removes the part of v along the line: Direction (0, 0, 1) and v (0.5, 0.2, 0.7) leave
      // (0.5, 0.2, 0). The result is perpendicular only if Direction has unit length.
      d = Normalise(v - s.Direction * Dot(s.Direction, v));
      break;
    }
    case EMITTER_SHAPE_SPHERE:
    case EMITTER_SHAPE_SECTOR:
    case EMITTER_SHAPE_OUTWARD:
      d = Normalise(p);
      break;
    case EMITTER_SHAPE_BOX: {
      const Vector3 c = (s.BoxMin + s.BoxMax) * 0.5f;
      const Vector3 h(Float_Abs(s.BoxMax.X - s.BoxMin.X) * 0.5f,
                      Float_Abs(s.BoxMax.Y - s.BoxMin.Y) * 0.5f,
                      Float_Abs(s.BoxMax.Z - s.BoxMin.Z) * 0.5f);
      // Not normalised, so speed grows with distance from the centre. With half extents 2, 1, 1,
      // an offset of (2, 0, 0) gives full speed, (1, 0, 0) half, and a corner about 1.22 times.
      d = (p - c) * (1.0f / Float_Max(Float_Max(h.X, h.Y), h.Z));
      break;
    }
    case EMITTER_SHAPE_CYLINDER:
      d = Normalise(Vector3(p.X, p.Y, 0.0f));
      break;
    case EMITTER_SHAPE_TORUS: {
      // The nearest point on the circle at the middle of the tube. For p = (4, 0, 1) and
      // MajorRadius 3 it is (3, 0, 0), so the direction is (1, 0, 1) normalised.
      const Vector3 ring = Normalise(Vector3(p.X, p.Y, 0.0f)) * s.MajorRadius;
      d = Normalise(p - ring);
      break;
    }
    default:
      break;
  }
  return d * m;
}

// The weights are running sums, in the part order that Box_Vector and Sector_Vector decode. They
// go stale when a dimension or Type changes.
void EmitterShapeClass::Compute_Surface_Weights() {
  float* w = SurfaceWeights;
  switch (Type) {
    case EMITTER_SHAPE_SPHERE: {
      const float inner2 = InnerRadius * InnerRadius;
      // The inner sphere's share of both areas, without the common 4 pi: radii 1 and 2 give 0.2.
      w[0] = inner2 / (OuterRadius * OuterRadius + inner2);
      w[1] = 1.0f;
      break;
    }
    case EMITTER_SHAPE_BOX: {
      if (BoxMax.X == BoxMin.X && BoxMax.Y == BoxMin.Y && BoxMax.Z == BoxMin.Z) {
        // A box shrunk to a point always picks face 0, because a draw from 0 to 1 never exceeds 1.
        w[0] = 1.0f;
        for (int i = 1; i < 6; ++i) w[i] = 0.0f;
        break;
      }
      const float dx = BoxMax.X - BoxMin.X;
      const float dy = BoxMax.Y - BoxMin.Y;
      const float dz = BoxMax.Z - BoxMin.Z;
      float total = 2.0f * (dz * dx + dy * dx + dy * dz);
      if (total <= 0.0f) total = 1.0f;
      // Sides 1, 2, 3 give total 22 and weights of about 0.09, 0.18, 0.32, 0.45, 0.73 and 1. A
      // draw of 0.3 passes two of them and lands on face 2, at BoxMin.Y.
      w[0] = dx * dy / total;
      w[1] = 2.0f * w[0];
      w[2] = w[1] + dx * dz / total;
      w[3] = w[2] + dx * dz / total;
      w[4] = w[3] + dy * dz / total;
      // Set outright instead of summed, so rounding can't leave a gap below 1.
      w[5] = 1.0f;
      break;
    }
    case EMITTER_SHAPE_SECTOR: {
      if (SectorOuterRadius <= 0.0f || SectorInnerRadius < 0.0f) {
        for (int i = 0; i < 4; ++i) w[i] = 0.0f;
        break;
      }
      const float outer2 = SectorOuterRadius * SectorOuterRadius;
      const float inner2 = SectorInnerRadius * SectorInnerRadius;
      const float theta0 = StartFraction * HALF_PI;
      const float theta1 = EndFraction * HALF_PI;
      // A cap's area is 2 pi r^2 (1 - cos), and a zone is the difference of two caps. These angles
      // are measured from the pole, unlike the elevations used for drawing.
      const float cap0 = 1.0f - Fast_Cos(theta0);
      const float cap1 = 1.0f - Fast_Cos(theta1);
      const float inner_zone = inner2 * TWO_PI * cap1 - inner2 * TWO_PI * cap0;
      const float outer_zone = outer2 * TWO_PI * cap1 - outer2 * TWO_PI * cap0;
      const float wall0 = Fast_Sin(theta0) * PI * (outer2 - inner2);
      const float wall1 = Fast_Sin(theta1) * PI * (outer2 - inner2);
      float total = inner_zone + outer_zone + wall1 + wall0;
      if (total <= 0.0f) total = 1.0f;
      // A solid half ball of radius 1 has an outer zone of 2 pi and a flat wall of pi, so the
      // weights come to about 0, 0.67, 1 and 1.
      w[0] = inner_zone / total;
      w[1] = outer_zone / total + inner_zone / total;
      w[2] = wall1 / total + w[1];
      w[3] = 1.0f;
      break;
    }
    case EMITTER_SHAPE_POINT:
    case EMITTER_SHAPE_LINE:
    case EMITTER_SHAPE_CYLINDER:
    case EMITTER_SHAPE_TORUS:
    case EMITTER_SHAPE_OUTWARD:
      for (int i = 0; i < 6; ++i) w[i] = 0.0f;
      break;
    default:
      break;
  }
}
