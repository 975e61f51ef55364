// Real spherical harmonics and nine-coefficient RGB lighting.
//
// SH_K, SH_P and SH_Eval are the general basis functions (Condon-Shortley phase in the
// Legendre recurrence; factorials from a table of 0! to 25!, indexes outside it give a
// normalisation of 0). SHBasis9 holds the nine basis values of bands 0 to 2 for a
// direction, with the stored constants (0.282095 where SH_Eval gives 0.2820948).
//
// SHColor9 is nine RGB coefficients, coefficient by coefficient (27 floats). Directional
// lights and presets are added already convolved with the clamped cosine; Project sums a
// caller's function over the 10,000 stratified samples of the process-wide table.
//
// The sample table is built once (std::call_once) at first use, drawing its jitter from
// RandomClass::Get_Global; Build_SH_Samples forces that build. Sines and cosines of
// angles follow the small-angle rule (Fast_Sin, Fast_Cos).
//
// Chunk form: Write stores the 27 floats as Float values; Read reads 27 Float values
// back (each failed read leaves its coefficient as it was) and answers the AND.
//
// Thread safety: SHColor9 values belong to their owner; the table is safe to share once
// built, and its build is safe from any thread.
#pragma once

#include <cstdint>

#include "KWMath/Matrix.h"
#include "KWMath/Vector.h"

namespace ChunkFile {
class ChunkFileReaderClass;
class ChunkFileWriterClass;
}  // namespace ChunkFile

// i! for 0 <= i <= 25, else 0.
float Factorial(int32_t i);
float SH_K(int32_t l, int32_t m);
float SH_P(int32_t l, int32_t m, float x);
float SH_Eval(int32_t l, int32_t m, float theta, float phi);

struct SHBasis9 {
  float V[9] = {};

  SHBasis9() = default;
  explicit SHBasis9(const Vector3& direction) { Set(direction); }
  void Set(const Vector3& direction);
  float operator[](int32_t k) const { return V[k]; }
};

struct SHSample {
  float Theta = 0.0f;
  float Phi = 0.0f;
  Vector3 Direction;
  SHBasis9 Basis;

  void Set(float theta, float phi);
};

inline constexpr int32_t SH_SAMPLE_COUNT = 10000;
void Build_SH_Samples();
// Index 0 .. 9999 (others give null); builds the table first.
const SHSample* Get_SH_Sample(int32_t index);
inline int32_t SH_Sample_Count() { return SH_SAMPLE_COUNT; }

using SHProjectCallback = int (*)(const Vector3* direction, Vector3* colour);

struct SHColor9 {
  Vector3 C[9];  // coefficient k: R, G, B

  void Reset();
  void Add(const SHColor9& other);
  void Add_Directional_Light(const Vector3& direction, const Vector3& colour, float intensity);
  void Evaluate(const Vector3& normal, Vector3& out) const;
  void Evaluate_Angles(float theta, float phi, Vector3& out) const;
  void Convolve_Cosine();
  int Project(SHProjectCallback callback);
  int Project_Convolved(SHProjectCallback callback);
  void Load_Preset_1();
  void Load_Preset_2();
  void Load_Preset_3();
  // Symmetric matrices M with (x, y, z, 1) M (x, y, z, 1) = Evaluate's channel.
  void To_Irradiance_Matrices(Matrix4& r, Matrix4& g, Matrix4& b) const;
  bool Write(ChunkFile::ChunkFileWriterClass& writer) const;
  bool Read(ChunkFile::ChunkFileReaderClass& reader);
};

// target += v times 3.5449052 (about 1 / 0.282095).
void Add_Band0_Scaled(Vector3& target, const Vector3& v);
