/*
 * Evaluates real spherical harmonics and reduces lighting to nine RGB coefficients that can be
 * evaluated for a normal or packed into three matrices. The general basis functions work by
 * recurrence for a given l and m, while the lighting path uses the fixed polynomials of SHBasis9.
 * Projection walks a shared table of directions, which has to be built first, and sums a
 * callback's colours against the stored basis values. The coefficients do not record whether the
 * cosine convolution has been applied, so callers must keep track: lights, presets and
 * Project_Convolved include it, plain Project does not.
 */
#include "KWMath/SphericalHarmonics.h"

#include <cmath>
#include <mutex>

#include "KWCore/InlineUtils.h"
#include "KWCore/Random.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"

namespace {

constexpr float FACTORIALS[26] = {1.0f,
                                  1.0f,
                                  2.0f,
                                  6.0f,
                                  24.0f,
                                  120.0f,
                                  720.0f,
                                  5040.0f,
                                  40320.0f,
                                  362880.0f,
                                  3628800.0f,
                                  39916800.0f,
                                  479001600.0f,
                                  6227020800.0f,
                                  87178291200.0f,
                                  1307674368000.0f,
                                  20922789888000.0f,
                                  355687428096000.0f,
                                  6402373705728000.0f,
                                  121645100408832000.0f,
                                  2432902008176640000.0f,
                                  51090942171709440000.0f,
                                  1124000727777607680000.0f,
                                  25852016738884976640000.0f,
                                  620448401733239439360000.0f,
                                  15511210043330985984000000.0f};

// Clamped-cosine factors pi, 2 pi / 3 and pi / 4 for bands 0, 1 and 2, repeated 1, 3 and 5 times
// so that coefficient k indexes its factor directly.
constexpr float BAND_FACTORS[9] = {3.141593f,  2.0943949f, 2.0943949f, 2.0943949f, 0.785398f,
                                   0.785398f,  0.785398f,  0.785398f,  0.785398f};

// 4 pi / 10000, the solid angle one sample stands for, so it must change together with
// SH_SAMPLE_COUNT.
constexpr float PROJECTION_WEIGHT = 0.00125663704f;
constexpr float TWO_PI = 6.2831855f;

constexpr float PRESETS[3][27] = {
    {0.78908f,  0.43710f,  0.54161f,  0.39499f,  0.34989f,  0.60488f,  -0.33974f, -0.18236f, -0.26940f,
     -0.29213f, -0.05562f, 0.00944f,  -0.11141f, -0.05090f, -0.12231f, -0.26240f, -0.22401f, -0.47479f,
     -0.15570f, -0.09471f, -0.14733f, 0.56014f,  0.21444f,  0.13915f,  0.21205f,  -0.05432f, -0.30374f},
    {0.38f, 0.43f, 0.45f, 0.29f,  0.36f,  0.41f,  0.04f,  0.03f,  0.01f,  -0.10f, -0.10f, -0.09f, -0.06f, -0.06f,
     -0.04f, 0.01f, -0.01f, -0.05f, -0.09f, -0.13f, -0.15f, -0.06f, -0.05f, -0.04f, 0.02f, 0.0f, -0.05f},
    {0.36f, 0.26f, 0.23f, 0.18f,  0.14f,  0.13f,  -0.02f, -0.01f, 0.0f,  0.03f, 0.02f, 0.01f, 0.02f, 0.01f,
     0.0f,  -0.05f, -0.03f, -0.01f, -0.09f, -0.08f, -0.07f, 0.01f, 0.0f, 0.0f, -0.08f, -0.06f, 0.0f},
};

SHSample Samples[SH_SAMPLE_COUNT];
std::once_flag SamplesBuilt;

// Splits the sphere into 100 by 100 cells of equal area and jitters one direction inside each.
// With u = (a + r1) / 100, q is the cosine of half of theta, so cos(theta) = 1 - 2u is spread
// evenly along Z: a = 50 with r1 = 0 gives theta = pi / 2. Equal areas let Project use a single
// weight.
void Build_Table() {
  RandomClass& random = RandomClass::Get_Global();
  for (int32_t a = 0; a < 100; ++a) {
    for (int32_t i = 0; i < 100; ++i) {
      const float r1 = random.Get_Random_Float(0.0f, 1.0f, false, false);
      const float r2 = random.Get_Random_Float(0.0f, 1.0f, false, false);
      const float q = std::sqrt(1.0f - (float(a) + r1) * 0.01f);
      const float theta = 2.0f * std::atan2(std::sqrt(1.0f - q * q), q);
      const float phi = (float(i) + r2) * 0.01f * TWO_PI;
      Samples[100 * i + a].Set(theta, phi);
    }
  }
}

Vector3 Angle_Direction(float theta, float phi) {
  const float st = Fast_Sin(theta);
  return Vector3(st * Fast_Cos(phi), st * Fast_Sin(phi), Fast_Cos(theta));
}

}  // namespace

float Factorial(int32_t i) { return i >= 0 && i <= 25 ? FACTORIALS[i] : 0.0f; }

// Takes m without its sign, as SH_Eval passes it. For l = 1, m = 0 the result is sqrt(3 /
// 12.566371) = 0.4886. A factorial of 0 marks an index outside the table, and testing for it first
// avoids a division by zero.
float SH_K(int32_t l, int32_t m) {
  const float denominator = Factorial(l + m);
  if (denominator == 0.0f || Factorial(l - m) == 0.0f) return 0.0f;
  return std::sqrt((float(2 * l + 1) * Factorial(l - m)) / (12.566371f * denominator));
}

// Starts from the value at l = m, steps once to l = m + 1, then climbs in l by a three-term
// recurrence. For l = 2, m = 0, x = 1 both start values are 1 and the loop gives (3 * 1 - 1 * 1) /
// 2 = 1. With m > 0, x must lie in -1 to 1 for the square root.
float SH_P(int32_t l, int32_t m, float x) {
  if (l < m) return 0.0f;
  float pmm = 1.0f;
  if (m > 0) {
    const float s = std::sqrt((1.0f - x) * (1.0f + x));
    float f = 1.0f;
    for (int32_t i = 0; i < m; ++i) {
      pmm = -f * s * pmm;
      f += 2.0f;
    }
  }
  if (l == m) return pmm;
  float pmm1 = x * float(2 * m + 1) * pmm;
  if (l == m + 1) return pmm1;
  float pll = 0.0f;
  for (int32_t ll = m + 2; ll <= l; ++ll) {
    pll = (float(2 * ll - 1) * x * pmm1 - float(ll + m - 1) * pmm) / float(ll - m);
    pmm = pmm1;
    pmm1 = pll;
  }
  return pll;
}

float SH_Eval(int32_t l, int32_t m, float theta, float phi) {
  const float root2 = 1.4142135f;
  const float ct = Fast_Cos(theta);
  if (m == 0) return SH_K(l, 0) * SH_P(l, 0, ct);
  if (m > 0) return root2 * SH_K(l, m) * Fast_Cos(float(m) * phi) * SH_P(l, m, ct);
  return root2 * SH_K(l, -m) * Fast_Sin(float(-m) * phi) * SH_P(l, -m, ct);
}

// Index k is l * l + l + m, so band 1 runs Y, Z, X. The direction must have unit length, since the
// quadratic terms do not normalise it.
void SHBasis9::Set(const Vector3& d) {
  V[0] = 0.282095f;
  V[1] = 0.488603f * d.Y;
  V[2] = 0.488603f * d.Z;
  V[3] = 0.488603f * d.X;
  V[4] = 1.092548f * d.X * d.Y;
  V[5] = 1.092548f * d.Y * d.Z;
  V[6] = 0.315392f * (3.0f * d.Z * d.Z - 1.0f);
  V[7] = 1.092548f * d.X * d.Z;
  V[8] = 0.546274f * (d.X * d.X - d.Y * d.Y);
}

void SHSample::Set(float theta, float phi) {
  Theta = theta;
  Phi = phi;
  Direction = Angle_Direction(theta, phi);
  Basis.Set(Direction);
}

// The first build also advances the global random generator, so its timing affects the numbers
// that later users of that generator get.
void Build_SH_Samples() { std::call_once(SamplesBuilt, Build_Table); }

const SHSample* Get_SH_Sample(int32_t index) {
  if (index < 0 || index >= SH_SAMPLE_COUNT) return nullptr;
  Build_SH_Samples();
  return &Samples[index];
}

void SHColor9::Reset() {
  for (Vector3& c : C) c.Zero();
}

void SHColor9::Add(const SHColor9& other) {
  for (int32_t k = 0; k < 9; ++k) C[k] += other.C[k];
}

// The light is brightest for normals that point along direction. The cosine factor is applied
// here, so Convolve_Cosine must not follow.
void SHColor9::Add_Directional_Light(const Vector3& direction, const Vector3& colour, float intensity) {
  const Vector3 rgb = colour * intensity;
  const SHBasis9 basis(direction);
  for (int32_t k = 0; k < 9; ++k) C[k] += rgb * basis[k] * BAND_FACTORS[k];
}

// The sum is not clamped and can dip below zero: a unit white light from +Z gives about -0.039 for
// a normal with Z = -0.5.
void SHColor9::Evaluate(const Vector3& normal, Vector3& out) const {
  const SHBasis9 basis(normal);
  Vector3 sum;
  for (int32_t k = 0; k < 9; ++k) sum += C[k] * basis[k];
  out = sum;
}

void SHColor9::Evaluate_Angles(float theta, float phi, Vector3& out) const {
  Evaluate(Angle_Direction(theta, phi), out);
}

void SHColor9::Convolve_Cosine() {
  for (int32_t k = 0; k < 9; ++k) C[k] = C[k] * BAND_FACTORS[k];
}

int SHColor9::Project(SHProjectCallback callback) {
  Reset();
  Build_SH_Samples();
  Vector3 colour;
  int result = 0;
  for (const SHSample& sample : Samples) {
    // The callback's return value does not stop the loop; the value from the last sample is what
    // Project returns.
    result = callback(&sample.Direction, &colour);
    for (int32_t k = 0; k < 9; ++k) C[k] += colour * sample.Basis[k];
  }
  for (Vector3& c : C) c = c * PROJECTION_WEIGHT;
  return result;
}

int SHColor9::Project_Convolved(SHProjectCallback callback) {
  const int result = Project(callback);
  Convolve_Cosine();
  return result;
}

namespace {

void Load_Preset(SHColor9& colour, const float (&values)[27]) {
  for (int32_t k = 0; k < 9; ++k)
    colour.C[k] = Vector3(values[3 * k], values[3 * k + 1], values[3 * k + 2]) * BAND_FACTORS[k];
}

// Spreads the basis polynomials over a symmetric matrix. Off-diagonal entries are met twice in the
// product, so they hold half: 1.092548 / 2 = 0.546274 and 0.488603 / 2 = 0.2443015. The 3Z * Z - 1
// term splits into 3 * 0.315392 = 0.946176 on the Z diagonal and -0.315392 in the constant corner.
void Irradiance_Matrix(const float c[9], Matrix4& m) {
  const float rows[4][4] = {
      {0.546274f * c[8], 0.546274f * c[4], 0.546274f * c[7], 0.2443015f * c[3]},
      {0.546274f * c[4], -0.546274f * c[8], 0.546274f * c[5], 0.2443015f * c[1]},
      {0.546274f * c[7], 0.546274f * c[5], 0.946176f * c[6], 0.2443015f * c[2]},
      {0.2443015f * c[3], 0.2443015f * c[1], 0.2443015f * c[2], 0.282095f * c[0] - 0.315392f * c[6]},
  };
  m.From_Rows(rows[0], rows[1], rows[2], rows[3]);
}

}  // namespace

void SHColor9::Load_Preset_1() { Load_Preset(*this, PRESETS[0]); }
void SHColor9::Load_Preset_2() { Load_Preset(*this, PRESETS[1]); }
void SHColor9::Load_Preset_3() { Load_Preset(*this, PRESETS[2]); }

void SHColor9::To_Irradiance_Matrices(Matrix4& r, Matrix4& g, Matrix4& b) const {
  Matrix4* out[3] = {&r, &g, &b};
  for (int32_t channel = 0; channel < 3; ++channel) {
    float c[9];
    for (int32_t k = 0; k < 9; ++k) c[k] = C[k][channel];
    Irradiance_Matrix(c, *out[channel]);
  }
}

bool SHColor9::Write(ChunkFile::ChunkFileWriterClass& writer) const {
  bool ok = true;
  // The call stands left of && so that a failed write does not skip the values after it.
  for (const Vector3& c : C)
    for (int32_t channel = 0; channel < 3; ++channel) ok = writer.Write_Float(c[channel]) && ok;
  return ok;
}

bool SHColor9::Read(ChunkFile::ChunkFileReaderClass& reader) {
  bool ok = true;
  for (Vector3& c : C)
    for (int32_t channel = 0; channel < 3; ++channel) ok = reader.Read_Float(c[channel]) && ok;
  return ok;
}

void Add_Band0_Scaled(Vector3& target, const Vector3& v) { target += v * 3.5449052f; }
