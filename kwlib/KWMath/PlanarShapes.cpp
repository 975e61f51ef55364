#include "KWMath/PlanarShapes.h"

#include <algorithm>
#include <cmath>

float Point_Segment_Distance_XY(const Vector3& p, const Vector3& s0, const Vector3& s1) {
  // In double, rounded once: in float the squares leave the range past 1.8e19 and vanish
  // below 1e-19.
  const double ex = double(s1.X) - s0.X, ey = double(s1.Y) - s0.Y, ez = double(s1.Z) - s0.Z;
  const double vx = double(p.X) - s0.X, vy = double(p.Y) - s0.Y, vz = double(p.Z) - s0.Z;
  const double length_squared = ex * ex + ey * ey;
  const double r = (vx * ex + vy * ey + vz * ez) / length_squared;
  if (r >= 0.0 && r <= 1.0) return float(std::fabs(ex * vy - ey * vx) / std::sqrt(length_squared));
  const double wx = double(p.X) - s1.X, wy = double(p.Y) - s1.Y, wz = double(p.Z) - s1.Z;
  return float(std::sqrt(std::min(vx * vx + vy * vy + vz * vz, wx * wx + wy * wy + wz * wz)));
}
