/*
 * Computes value noise and gradient noise at a point, and sums of gradient noise over octaves. The
 * corner values and the gradients sit in two tables built at compile time. Both noises pass
 * through Set_Up_Cell, which turns the point into hashed corner indices, offsets and blend
 * weights, and then blend eight corners along X, Y and Z in that order. They differ in what a
 * corner contributes: a table value, or a gradient applied to the offset from that corner.
 */
#include "KWMath/LatticeNoise.h"

#include <algorithm>
#include <cmath>

#include "KWMath/Numeric.h"
#include "KWMath/Scalar.h"

namespace {

struct ValueTable {
  float V[256];

  constexpr ValueTable() : V() {
    uint32_t state = 1;
    for (int i = 0; i < 255; ++i) {
      // The unsigned state wraps modulo 2^32, as the rule needs. The first step gives state
      // 2745024, r = 41 and scaled about -997497.48, so V[0] is -0.997497.
      state = state * 214013u + 2531011u;
      const uint32_t r = (state >> 16) & 0x7FFFu;
      const double scaled = (2.0 * double(r) / 32767.0 - 1.0) * 1e6;
      // The cast truncates towards zero, so a negative value is rounded by its magnitude.
      const int64_t rounded = scaled >= 0.0 ? int64_t(scaled + 0.5) : -int64_t(-scaled + 0.5);
      V[i] = float(double(rounded) / 1e6);
    }
    V[255] = 0.0f;
  }
};

constexpr ValueTable VALUES;

// Coefficients of (x, y, z) per gradient selector: U and V of the selection rule with
// their signs, the third axis 0.
struct GradientTable {
  float C[16][3];

  constexpr GradientTable() : C() {
    for (int g = 0; g < 16; ++g) {
      const int u = g < 8 ? 0 : 1;
      const int v = g < 4 ? 1 : (g == 12 || g == 14) ? 0 : 2;
      C[g][0] = C[g][1] = C[g][2] = 0.0f;
      // The two axes differ for every g, so each += writes to a zero. For g = 13 they are Y and Z,
      // bit 0 is set and bit 1 is clear, which gives -y + z.
      C[g][u] += (g & 1) ? -1.0f : 1.0f;
      C[g][v] += (g & 2) ? -1.0f : 1.0f;
    }
  }
};

constexpr GradientTable GRADIENTS;

// Lattice index (floor, Truncate_To_Int32, & 255) and the fraction x - floor(x), without a
// library call: every float of magnitude 2^23 or more is integral (NaN stays NaN).
inline int32_t Lattice_Index(float x, float& fraction) {
  // The negated comparison sends NaN this way too. x - x is 0 for a finite x and NaN for an
  // infinity.
  if (!(std::fabs(x) < 8388608.0f)) {
    fraction = x - x;
    return Truncate_To_Int32(x) & 255;
  }
  int32_t i = int32_t(x);
  float floor = float(i);
  // -0.5 truncates to 0 and steps down to -1, which gives fraction 0.5 and index 255.
  if (floor > x) {
    i -= 1;
    floor -= 1.0f;
  }
  fraction = x - floor;
  return i & 255;
}

// (3 - 2t) t^2 with t clamped to [0, 1]; the polynomial is exact at both ends.
inline float Weight(float t) {
  // With t as the first argument, a NaN passes through std::max and std::min unchanged.
  t = std::min(std::max(t, 0.0f), 1.0f);
  return (3.0f - 2.0f * t) * t * t;
}

inline float Blend(float t, float a, float b) { return a + t * (b - a); }

inline float Grad(int32_t hash, float x, float y, float z) {
  const float* c = GRADIENTS.C[hash & 15];
  return c[0] * x + c[1] * y + c[2] * z;
}

struct Cell {
  int32_t AA, AB, BA, BB;
  float Fx, Fy, Fz, U, V, W;
};

inline Cell Set_Up_Cell(const int32_t* perm, float x, float y, float z) {
  Cell c;
  const int32_t X = Lattice_Index(x, c.Fx);
  const int32_t Y = Lattice_Index(y, c.Fy);
  const int32_t Z = Lattice_Index(z, c.Fz);
  c.U = Weight(c.Fx);
  c.V = Weight(c.Fy);
  c.W = Weight(c.Fz);
  // The doubled permutation makes masking needless here: its entries are at most 255, so A + 1 and
  // AA + 1 reach at most 255 + 255 + 1 = 511.
  const int32_t A = perm[X] + Y, B = perm[X + 1] + Y;
  c.AA = perm[A] + Z;
  c.AB = perm[A + 1] + Z;
  c.BA = perm[B] + Z;
  c.BB = perm[B + 1] + Z;
  return c;
}

}  // namespace

const float* Lattice_Value_Table() { return VALUES.V; }

float Improved_Noise_Grad(int32_t hash, float x, float y, float z) { return Grad(hash, x, y, z); }

float Value_Noise_3D(float x, float y, float z) {
  const int32_t* perm = Simplex_Permutation();
  const Cell c = Set_Up_Cell(perm, x, y, z);
  const float* v = VALUES.V;
  // The corner sums can reach 511 while the value table has 256 entries, so each one is masked.
  const float near = Blend(c.V, Blend(c.U, v[c.AA & 255], v[c.BA & 255]),
                           Blend(c.U, v[c.AB & 255], v[c.BB & 255]));
  const float far = Blend(c.V, Blend(c.U, v[(c.AA + 1) & 255], v[(c.BA + 1) & 255]),
                          Blend(c.U, v[(c.AB + 1) & 255], v[(c.BB + 1) & 255]));
  return Blend(c.W, near, far);
}

float Gradient_Noise_3D(float x, float y, float z) {
  const int32_t* perm = Simplex_Permutation();
  const Cell c = Set_Up_Cell(perm, x, y, z);
  const float x1 = c.Fx - 1.0f, y1 = c.Fy - 1.0f, z1 = c.Fz - 1.0f;
  const float near = Blend(c.V, Blend(c.U, Grad(perm[c.AA], c.Fx, c.Fy, c.Fz), Grad(perm[c.BA], x1, c.Fy, c.Fz)),
                           Blend(c.U, Grad(perm[c.AB], c.Fx, y1, c.Fz), Grad(perm[c.BB], x1, y1, c.Fz)));
  const float far = Blend(c.V, Blend(c.U, Grad(perm[c.AA + 1], c.Fx, c.Fy, z1), Grad(perm[c.BA + 1], x1, c.Fy, z1)),
                          Blend(c.U, Grad(perm[c.AB + 1], c.Fx, y1, z1), Grad(perm[c.BB + 1], x1, y1, z1)));
  return Blend(c.W, near, far);
}

namespace {

template <bool Absolute>
float Octave_Sum(const Vector3& point, int32_t octaves) {
  float sum = 0.0f;
  float d = 1.0f;
  Vector3 q = point;
  for (int32_t k = 0; k < octaves; ++k) {
    q = q * d;
    const float n = Gradient_Noise_3D(q.X, q.Y, q.Z);
    sum += (Absolute ? std::fabs(n) : n) / d;
    d *= 1.9f;
  }
  return sum;
}

}  // namespace

float Gradient_Noise_Sum_3D(const Vector3& point, int32_t octaves) { return Octave_Sum<false>(point, octaves); }

float Gradient_Noise_Turbulence_3D(const Vector3& point, int32_t octaves) {
  return Octave_Sum<true>(point, octaves);
}
