#include "KWMath/Vector.h"

namespace {

constexpr Vector3SIMD UNIT_AXES[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

}  // namespace

void Vector3SIMD::Perpendicular(Vector3SIMD& out) const {
  // The axis of the smallest component by signed comparison; every tie with Z goes to Z.
  int axis = 2;
  if (X < Y && X < Z)
    axis = 0;
  else if (Y < Z && Y <= X)
    axis = 1;
  Vector3SIMD p = Cross(UNIT_AXES[axis]);
  if (p.X == 0.0f && p.Y == 0.0f && p.Z == 0.0f && !(X == 0.0f && Y == 0.0f && Z == 0.0f)) {
    // Along a negative axis the signed choice is parallel: take the axis of smallest
    // magnitude (ties X, then Y).
    const float ax = std::fabs(X), ay = std::fabs(Y), az = std::fabs(Z);
    axis = ax <= ay && ax <= az ? 0 : (ay <= az ? 1 : 2);
    p = Cross(UNIT_AXES[axis]);
  }
  const float length = p.Length();
  if (length > 0.0f) p = p / length;
  p.W = 0.0f;
  out = p;
}
