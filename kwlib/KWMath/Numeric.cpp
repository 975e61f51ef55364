/*
 * Finds roots of scalar functions, interpolates angles, generates sample points and noise, and
 * converts between half and single precision floats. The root finders work independently of one
 * another and report through RootResult, where Status 0 goes with an accepted root and 3 with a
 * used-up iteration budget. Lerp_Angle serves both angle units, and Corner sums up the noise over
 * a lattice hashed through PERM. Both half conversions read one set of tables, built on the first
 * call. State that outlives a call is the sequence's own Index, the global random generator and
 * those tables.
 */
#include "KWMath/Numeric.h"

#include <bit>
#include <cmath>
#include <mutex>

#include "KWCore/Random.h"
#include "KWMath/Scalar.h"

namespace {

// Whether a and b are both above or both below zero: the sign test of bisection, by comparison, since the product of two small values underflows to zero (a
// function of values near 1e-23 would seem to change sign everywhere).
bool Same_Sign(float a, float b) { return (a > 0.0f && b > 0.0f) || (a < 0.0f && b < 0.0f); }

}  // namespace

// Each round costs one call of f, because f1 is carried over as the next f0. For f = x * x - 2
// with x0 = 1 and x1 = 2, f0 is -1 and f1 is 2, so the next point is 2 - 1 * 2 / 3 = 1.333. No
// bracket is kept, so an estimate may leave the starting interval.
RootResult Secant_Root(RootFunction f, float x1, float x0, float tol, int32_t n) {
  RootResult r;
  float f0 = f(x0);
  int32_t i = 0;
  while (std::fabs(x1 - x0) >= tol) {
    if (i >= n) break;
    const float f1 = f(x1);
    ++i;
    if (f1 - f0 == 0.0f) {
      r.Status = 2;
      break;
    }
    const float x2 = x1 - (x1 - x0) * f1 / (f1 - f0);
    x0 = x1;
    f0 = f1;
    x1 = x2;
  }
  if (i >= n) r.Status = 3;
  if (r.Status == 0 && i == 0) {
    // Points that start within the tolerance of each other took no secant step, so
    // nothing says a root is near: one only where f is 0 at x1 or changes sign between
    // them, else Status 1.
    const float f1 = f(x1);
    const bool bracketed = (f1 < 0.0f && f0 > 0.0f) || (f1 > 0.0f && f0 < 0.0f);
    if (!(f1 == 0.0f || bracketed)) r.Status = 1;
  }
  r.Root = x1;
  r.Iterations = i;
  return r;
}

// Halves [lo, hi], keeping the half whose ends do not share a sign. It needs lo below hi, because
// width is a signed difference that is compared with tol.
RootResult Bisection_Root(RootFunction f, float lo, float hi, float tol, int32_t n) {
  RootResult r;
  r.Iterations = -1;
  float flo = f(lo);
  // An end where f is exactly 0 shares a sign with nothing, so it passes this check and the
  // halving then closes in on it.
  if (Same_Sign(f(hi), flo)) {
    r.Status = 4;
    return r;
  }
  for (int32_t i = 1; i <= n; ++i) {
    const float mid = 0.5f * (lo + hi);
    const float fm = f(mid);
    float width;
    if (Same_Sign(fm, flo)) {
      width = hi - mid;
      lo = mid;
      flo = fm;
    } else {
      width = mid - lo;
      hi = mid;
    }
    // Width is the length of the half just kept, and mid is one of its ends. From [0, 1] with tol
    // 0.1 the widths are 0.5, 0.25 and 0.125, so the third round stops, as 0.0625 is below 0.1.
    if (tol > 0.5f * width) {
      r.Root = mid;
      r.Iterations = i;
      r.Status = 0;
      return r;
    }
  }
  r.Iterations = n;
  r.Status = 3;
  return r;
}

RootResult False_Position_Root(RootFunction f, float a, float b, float tol, int32_t n) {
  RootResult r;
  r.Iterations = -1;
  r.Status = 1;
  float fa = f(a), fb = f(b);
  // The starting width stays fixed, so s is the current interval as a signed fraction of it and
  // tol is relative: 0.01 means one hundredth of the first interval.
  const float w = std::fabs(b - a);
  for (int32_t i = 1; i <= n; ++i) {
    r.Iterations = i;
    if (w == 0.0f || fb == fa) {
      r.Status = 2;
      return r;
    }
    const float s = (b - a) / w;
    const float c = a - s * w * fa / (fb - fa);
    const float fc = f(c);
    if (tol > std::fabs(s)) {
      r.Root = c;
      r.Status = 0;
      return r;
    }
    if (fc * fa < 0.0f) {
      b = c;
      fb = fc;
      // The end that stays has its value shrunk by a tenth, which pulls the next c toward it.
      // Without this, one end could stay put for many rounds and the interval would hardly shrink.
      fa = 0.9f * fa;
    } else if (fc * fb < 0.0f) {
      a = c;
      fa = fc;
      fb = 0.9f * fb;
    } else {
      r.Status = 4;
      return r;
    }
  }
  r.Iterations = n;
  r.Status = 3;
  return r;
}

// Root is written every round, so it holds the latest estimate even when the budget runs out. The
// value at x_new is reused as the next g, giving one call each of f and df per round.
RootResult Newton_Root(RootFunction f, RootFunction df, float x0, float tol, int32_t n) {
  RootResult r;
  r.Status = 3;
  if (n <= 0) return r;
  float x = x0, g = f(x0);
  for (int32_t i = 0; i < n; ++i) {
    const float d = df(x);
    if (d == 0.0f) {
      r.Status = 2;
      break;
    }
    const float step = g / d;
    const float x_new = x - step;
    r.Root = x_new;
    g = f(x_new);
    // Both the relative step and the residual must be below tol. Adding tol to the denominator
    // keeps the quotient finite when x_new is 0.
    if (tol > 2.0f * std::fabs(step) / (std::fabs(x_new) + tol) && tol > std::fabs(g)) {
      r.Status = 0;
      break;
    }
    x = x_new;
  }
  return r;
}

namespace {

// Goes the short way round. From 350 to 10 degrees at t = 0.75, d is -340 and becomes 20, c is 365
// and wraps to 5. Only a is wrapped beforehand and d is corrected by a single turn, so b is
// expected within [0, full).
float Lerp_Angle(float a, float b, float t, float full, float half, float inverse_full) {
  if (a < 0.0f || a >= full) a = a - std::floor(a * inverse_full) * full;
  float d = b - a;
  if (std::fabs(d) > half) d = b < a ? d + full : d - full;
  float c = a + d * t;
  if (c < 0.0f || c >= full) c = c - std::floor(c * inverse_full) * full;
  return c;
}

}  // namespace

float Lerp_Angle_Degrees(float a, float b, float t) {
  return Lerp_Angle(a, b, t, 360.0f, 180.0f, 1.0f / 360.0f);
}

float Lerp_Angle_Radians(float a, float b, float t) {
  return Lerp_Angle(a, b, t, 6.2831855f, 3.1415927f, 1.0f / 6.2831855f);
}

// Mirrors the digits of Index in the given base about the radix point. Index 6 in base 2 has the
// digits 0, 1, 1 from the lowest up, giving 0/2 + 1/4 + 1/8 = 0.375.
float HaltonSequenceClass::Next() {
  const float base = float(Base);
  float f = base, sum = 0.0f;
  // Bases 0 and 1 have no radix expansion (dividing by 1 never reaches 0): they yield 0.
  for (uint32_t k = Index; k != 0 && Base >= 2; k /= Base) {
    sum += float(k % Base) / f;
    f *= base;
  }
  ++Index;
  return sum;
}

Vector2 Random_Point_In_Disc(float radius) {
  RandomClass& random = RandomClass::Get_Global();
  const float angle = random.Get_Random_Float(0.0f, 6.2831855f);
  // The square root spreads points evenly by area: a quarter of the draws fall below 0.25 and land
  // within half the radius, which is a quarter of the disc. The angle is drawn first, and swapping
  // the draws would change the points a given generator state yields.
  const float r = std::sqrt(random.Get_Random_Float(0.0f, 1.0f)) * radius;
  return Vector2(r * std::cos(angle), r * std::sin(angle));
}

// Simplex noise ----------------------------------------------------------------------------

namespace {

constexpr int32_t PERMUTATION[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,
    103, 30,  69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,
    0,   26,  197, 62,  94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149,
    56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166,
    77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,  55,  46,
    245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187,
    208, 89,  18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186,
    3,   64,  52,  217, 226, 250, 124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212,
    207, 206, 59,  227, 47,  16,  58,  17,  182, 189, 28,  42,  223, 183, 170, 213, 119, 248,
    152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,   129, 22,  39,  253,
    19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
    242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107,
    49,  192, 214, 31,  181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,
    150, 254, 138, 236, 205, 93,  222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,
    215, 61,  156, 180};

// The table is repeated twice so that nested lookups need no second mask: the largest index is 255
// + 1 + 255 = 511.
struct PermutationTable {
  int32_t P[512];
  constexpr PermutationTable() : P() {
    for (int i = 0; i < 512; ++i) P[i] = PERMUTATION[i & 255];
  }
};

constexpr PermutationTable PERM;

constexpr int32_t SIMPLEX_GRADIENTS[12][3] = {{1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0},
                                      {1, 0, 1}, {-1, 0, 1}, {1, 0, -1}, {-1, 0, -1},
                                      {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1}};

// One lattice corner's share, fading smoothly to 0 at a squared distance of 0.5. Only the first
// two gradient components are used.
float Corner(int32_t g, float x, float y) {
  const float t = 0.5f - x * x - y * y;
  if (t < 0.0f) return 0.0f;
  const float t2 = t * t;
  return t2 * t2 * (float(SIMPLEX_GRADIENTS[g][0]) * x + float(SIMPLEX_GRADIENTS[g][1]) * y);
}

}  // namespace

const int32_t* Simplex_Permutation() { return PERM.P; }

float Simplex_Noise_2D(float x, float y) {
  const float root3 = float(std::sqrt(3.0));
  const float F2 = 0.5f * (root3 - 1.0f);
  const float G2 = (3.0f - root3) * (1.0f / 6.0f);
  const float s = (x + y) * F2;
  // The skew turns the triangular lattice into unit squares, so floor finds the cell; t then
  // undoes it for the cell's origin.
  const int32_t i = Fast_Floor(x + s), j = Fast_Floor(y + s);
  const float t = float(Wrapping_Add(i, j)) * G2;
  const float x0 = x - (float(i) - t), y0 = y - (float(j) - t);
  // Picks the triangle of the cell, and so its middle corner. The point (0.5, 0.1) lies in cell
  // (0, 0) with x0 above y0, so that corner is (1, 0).
  const int32_t i1 = x0 > y0 ? 1 : 0, j1 = x0 > y0 ? 0 : 1;
  const float x1 = x0 - float(i1) + G2, y1 = y0 - float(j1) + G2;
  const float x2 = x0 - 1.0f + 2.0f * G2, y2 = y0 - 1.0f + 2.0f * G2;
  // Masking also maps negative cells into 0..255 (-1 becomes 255), so the pattern repeats every
  // 256 cells along each lattice axis.
  const int32_t ii = i & 255, jj = j & 255;
  const int32_t* perm = PERM.P;
  const int32_t g0 = perm[ii + perm[jj]] % 12;
  const int32_t g1 = perm[ii + i1 + perm[jj + j1]] % 12;
  const int32_t g2 = perm[ii + 1 + perm[jj + 1]] % 12;
  return 70.0f * (Corner(g0, x0, y0) + Corner(g1, x1, y1) + Corner(g2, x2, y2));
}

// Half floats ------------------------------------------------------------------------------

namespace {

struct HalfTables {
  uint32_t Mantissa[2048];
  uint32_t Exponent[64];
  uint32_t Offset[64];
  uint32_t Base[512];
  uint32_t Shift[512];

  HalfTables() {
    Mantissa[0] = 0;
    // Subnormal halves are normalised by shifting until the implicit bit appears, with e counting
    // down in wrapping unsigned arithmetic. Entry 1 takes ten shifts and ends as 2^-24. Entry 0 is
    // set apart because its loop would never end.
    for (uint32_t i = 1; i < 1024; ++i) {
      uint32_t m = i << 13, e = 0;
      while ((m & 0x00800000u) == 0) {
        e -= 0x00800000u;
        m <<= 1;
      }
      Mantissa[i] = (m & ~0x00800000u) | (e + 0x38800000u);
    }
    for (uint32_t i = 1024; i < 2048; ++i) Mantissa[i] = 0x38000000u + ((i - 1024) << 13);
    Exponent[0] = 0;
    for (uint32_t i = 1; i < 31; ++i) Exponent[i] = i << 23;
    // Added to the 0x38000000 in the mantissa entry this gives 0x7F800000, the all-ones exponent
    // of infinities and NaNs.
    Exponent[31] = 0x47800000u;
    Exponent[32] = 0x80000000u;
    for (uint32_t i = 33; i < 63; ++i) Exponent[i] = 0x80000000u + ((i - 32) << 23);
    Exponent[63] = 0xC7800000u;
    for (uint32_t i = 0; i < 64; ++i) Offset[i] = (i == 0 || i == 32) ? 0 : 1024;
    for (int32_t i = 0; i < 256; ++i) {
      const int32_t e = i - 127;
      uint32_t base, shift;
      if (e < -24) {
        base = 0;
        shift = 24;
      } else if (e < -14) {
        // Results in the subnormal half range: the base supplies the implicit bit already shifted
        // into place. For e = -15 that is 0x0200 with a shift of 14.
        base = 0x0400u >> (-e - 14);
        shift = uint32_t(-e - 1);
      } else if (e <= 15) {
        base = uint32_t(e + 15) << 10;
        shift = 13;
      } else if (e < 128) {
        base = 0x7C00u;
        // A shift of 24 clears the whole 23-bit mantissa, so overflow gives a plain infinity; the
        // last case shifts by 13 to keep the upper NaN bits.
        shift = 24;
      } else {
        base = 0x7C00u;
        shift = 13;
      }
      Base[i] = base;
      Base[i + 256] = base | 0x8000u;
      Shift[i] = shift;
      Shift[i + 256] = shift;
    }
  }
};

const HalfTables& Half_Tables() {
  static std::once_flag once;
  static HalfTables* tables;
  std::call_once(once, [] {
    static HalfTables built;
    tables = &built;
  });
  return *tables;
}

}  // namespace

// The top six bits, sign and exponent, select the offset and the exponent term. For 0x3C00 the
// index is 15, and 0x38000000 + 0x07800000 = 0x3F800000, which is 1.0.
float Half_To_Float(uint32_t h) {
  const HalfTables& t = Half_Tables();
  h &= 0xFFFF;
  return std::bit_cast<float>(t.Mantissa[t.Offset[h >> 10] + (h & 0x3FF)] + t.Exponent[h >> 10]);
}

// Indexes by sign and exponent together. Surplus mantissa bits are cut off, not rounded: 65535
// becomes 0x7BFF, which is 65504, while 65536 becomes infinity.
uint32_t Float_To_Half(float f) {
  const HalfTables& t = Half_Tables();
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const uint32_t k = (bits >> 23) & 0x1FF;
  return (t.Base[k] + ((bits & 0x007FFFFFu) >> t.Shift[k])) & 0xFFFF;
}
