// Test support for the triangulation's halving of long edges: how far a piece's end may
// lie off the edge it was halved from.
#pragma once

#include <algorithm>
#include <cmath>

namespace planar_testing {

// Each halving rounds the new end once in its subtraction and once in its sum, each by at
// most half a float step at the edge's largest coordinate, and a piece is halved at most
// once per doubling of its length past 250 units. So the allowance follows the float
// steps of the edge's own coordinates and its own length, never the sum of its
// coordinates.
inline double Halving_Allowance(float x0, float y0, float x1, float y1) {
  const double largest = std::max({std::fabs(x0), std::fabs(y0), std::fabs(x1), std::fabs(y1)});
  const double length = std::hypot(double(x1) - x0, double(y1) - y0);
  const double halvings = length > 250.0 ? std::ceil(std::log2(length / 250.0)) : 0.0;
  return (halvings + 1.0) * 2.0 * std::ldexp(1.0, std::ilogb(std::max(largest, 1e-30)) - 23);
}

}  // namespace planar_testing
