// Three fixed tables of 256 unit directions spread by Halton pairs (bases 2 and 3): the
// whole sphere, the upper hemisphere by area, and the upper hemisphere weighted by the
// cosine. A direction is stored as the index of the entry with the greatest dot product
// (the first of equal maxima; index 0 when none exceeds the most negative float, as for
// NaN); an index is taken modulo 256. Entry 255 of every table is (0, 0, 1).
//
// Build_Geodesic_Dome tessellates the upper hemisphere by repeated midpoint subdivision
// from a four-triangle base (passes = 0). Indices are 16-bit, so passes above 7 (whose
// vertices would not fit) are refused: both arrays are left empty and the answer is
// false.
//
// Thread safety: the tables are built once (std::call_once) on first use from any
// thread and are read-only afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "KWMath/Vector.h"

void Build_Direction_Tables();

class SphereDirectionTable {
 public:
  static uint8_t Quantize_Direction(const Vector3& v);
  static const Vector3* Get_Direction(uint32_t index);
};

class HemisphereDirectionTable {
 public:
  static uint8_t Quantize_Direction(const Vector3& v);
  static const Vector3* Get_Direction(uint32_t index);
};

class CosineHemisphereDirectionTable {
 public:
  static uint8_t Quantize_Direction(const Vector3& v);
  static const Vector3* Get_Direction(uint32_t index);
};

struct DomeTriangle {
  uint16_t I[3];
};

inline constexpr int32_t MAX_GEODESIC_DOME_PASSES = 7;
bool Build_Geodesic_Dome(std::vector<DomeTriangle>& triangles, std::vector<Vector3SIMD>& vertices,
                         int32_t passes);
