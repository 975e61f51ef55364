#include "KWMath/PlanarShapes.h"

#include <algorithm>
#include <cmath>

float Point_Segment_Distance_XY(const Vector3& p, const Vector3& s0, const Vector3& s1) {
  const Vector3 e = s1 - s0, v = p - s0;
  const float length_squared = e.X * e.X + e.Y * e.Y;
  const float r = v.Dot(e) / length_squared;
  if (r >= 0.0f && r <= 1.0f) return std::fabs(e.X * v.Y - e.Y * v.X) / std::sqrt(length_squared);
  return std::min((p - s0).Length(), (p - s1).Length());
}
