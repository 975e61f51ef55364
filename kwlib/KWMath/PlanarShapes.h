// Planar shape tests on the XY plane.
//
// Thread safety: pure functions.
#pragma once

#include "KWMath/Vector.h"

// Distance from p to the segment s0-s1 as seen from above: r = ((p - s0) . (s1 - s0)) /
// |s1 - s0|^2 (the dot product over X, Y and Z, the squared length over X and Y); for
// 0 <= r <= 1 the XY distance from the line, otherwise the smaller 3-D distance to an end
// point (so also for a segment without XY length). Worked in double and rounded once,
// so at every scale.
float Point_Segment_Distance_XY(const Vector3& p, const Vector3& s0, const Vector3& s1);
