// Spherical harmonics: the basis functions, directional lights, projection over the
// sample table, the irradiance matrices, presets, and the chunk form in every encoding.
#include "KWMath/SphericalHarmonics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "KWFile/ChunkFile.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"

namespace {

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;

constexpr float FOUR_PI = 12.566371f;

// Multiplies out (n, 1) M (n, 1), the form in which the irradiance matrices are meant to be used.
float Quadratic_Form(const Matrix4& m, const Vector3& n) {
  const float v[4] = {n.X, n.Y, n.Z, 1.0f};
  float sum = 0.0f;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) sum += v[i] * m[i][j] * v[j];
  return sum;
}

// Three independent normal values have no preferred direction, so the normalised vector is spread
// evenly over the sphere. Callers seed the generator with a constant to make runs repeatable.
Vector3 Random_Unit(std::mt19937& rng) {
  std::normal_distribution<float> g;
  Vector3 v(g(rng), g(rng), g(rng));
  return v / v.Length();
}

// Puts the coefficients into a single chunk and returns a copy of the bytes, because the memory
// file ends with this function. The inner block destroys the writer before the buffer is read.
std::vector<uint8_t> Written(const SHColor9& colour, uint32_t flags) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file, flags);
    EXPECT_TRUE(writer.Open_Chunk("SH", 1));
    EXPECT_TRUE(colour.Write(writer));
    EXPECT_TRUE(writer.Close_Chunk());
    EXPECT_TRUE(writer.Finish());
  }
  const uint8_t* data = file.Get_Buffer();
  return std::vector<uint8_t>(data, data + file.Size());
}

// Reports failure when no chunk opens or when a float cannot be read. The result of Close_Chunk is
// not part of the answer, so damage behind the values does not count.
bool Read_Back(std::vector<uint8_t> bytes, SHColor9& colour) {
  MemoryFileClass file;
  file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
  ChunkFileReaderClass reader(&file);
  if (!reader.Open_Chunk()) return false;
  const bool ok = colour.Read(reader);
  reader.Close_Chunk();
  return ok;
}

}  // namespace

TEST(SphericalHarmonicsTest, BasisFunctions) {
  EXPECT_EQ(SH_P(2, 0, 1.0f), 1.0f);
  EXPECT_EQ(SH_P(1, 2, 0.5f), 0.0f);
  EXPECT_FLOAT_EQ(SH_P(1, 1, 0.6f), -0.8f);              // -sqrt(1 - x^2)
  EXPECT_FLOAT_EQ(SH_P(3, 0, 0.5f), 0.5f * (5.0f * 0.125f - 3.0f * 0.5f));  // (5x^3 - 3x) / 2
  // Band 0 is constant, so no angle may change the result.
  for (float theta : {0.0f, 1.0f, 2.5f})
    for (float phi : {0.0f, 3.0f}) EXPECT_FLOAT_EQ(SH_Eval(0, 0, theta, phi), 0.2820948f);
  EXPECT_EQ(Factorial(25), 15511210043330985984000000.0f);
  EXPECT_EQ(Factorial(26), 0.0f);
  EXPECT_EQ(SH_K(20, 10), 0.0f);  // (l + m)! beyond the table
  // SH_Eval agrees with the nine stored basis values to their six digits.
  std::mt19937 rng(5);
  // The pairs follow the storage order of SHBasis9, with index l * l + l + m: {2, -1} sits at 4 +
  // 2 - 1 = 5.
  const int lm[9][2] = {{0, 0}, {1, -1}, {1, 0}, {1, 1}, {2, -2}, {2, -1}, {2, 0}, {2, 1}, {2, 2}};
  for (int k = 0; k < 50; ++k) {
    const Vector3 d = Random_Unit(rng);
    // Inverts the convention of the sample directions: theta is measured from +Z, phi from +X
    // towards +Y.
    const float theta = std::acos(d.Z), phi = std::atan2(d.Y, d.X);
    const SHBasis9 basis(d);
    for (int i = 0; i < 9; ++i) {
      // Band 1 and 2 with m != 0 carry the Condon-Shortley sign for odd m.
      const float sign = (lm[i][1] == 1 || lm[i][1] == -1) ? -1.0f : 1.0f;
      EXPECT_NEAR(sign * SH_Eval(lm[i][0], lm[i][1], theta, phi), basis[i], 2e-5f) << i;
    }
  }
}

TEST(SphericalHarmonicsTest, BasisOfUp) {
  const SHBasis9 basis(Vector3(0.0f, 0.0f, 1.0f));
  // With X = Y = 0 just the pure Z terms survive. Index 6 is 0.315392 * (3 - 1) = 0.630784.
  const float expected[9] = {0.282095f, 0, 0.488603f, 0, 0, 0, 0.630784f, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(basis[i], expected[i]) << i;
}

TEST(SphericalHarmonicsTest, DirectionalLight) {
  SHColor9 colour;
  colour.Reset();
  colour.Add_Directional_Light(Vector3(0, 0, 1), Vector3(1, 1, 1), 1.0f);
  for (int channel = 0; channel < 3; ++channel) {
    // Each expected value is basis times cosine factor: 0.282095 * 3.141593, 0.488603 * 2.0943949
    // and 0.630784 * 0.785398.
    EXPECT_NEAR(colour.C[0][channel], 0.886227f, 1e-6f);
    EXPECT_NEAR(colour.C[2][channel], 1.023327f, 1e-6f);
    EXPECT_NEAR(colour.C[6][channel], 0.495416f, 1e-6f);
    for (int k : {1, 3, 4, 5, 7, 8}) EXPECT_EQ(colour.C[k][channel], 0.0f) << k;
  }
  Vector3 up, down;
  colour.Evaluate(Vector3(0, 0, 1), up);
  colour.Evaluate(Vector3(0, 0, -1), down);
  // The three bands contribute 0.25 + 0.5 + 0.3125 = 1.0625 facing the light. Facing away, band 1
  // changes sign and leaves 0.25 - 0.5 + 0.3125 = 0.0625.
  EXPECT_NEAR(up.X, 1.0625f, 1e-4f);
  EXPECT_NEAR(up.Z, 1.0625f, 1e-4f);
  EXPECT_NEAR(down.Y, 0.0625f, 1e-4f);
  Vector3 angles;
  colour.Evaluate_Angles(0.0f, 0.0f, angles);
  EXPECT_FLOAT_EQ(angles.X, up.X);
}

TEST(SphericalHarmonicsTest, ProjectionOverTheSampleTable) {
  ASSERT_NE(Get_SH_Sample(0), nullptr);
  EXPECT_EQ(Get_SH_Sample(10000), nullptr);
  EXPECT_EQ(Get_SH_Sample(-1), nullptr);
  EXPECT_EQ(SH_Sample_Count(), 10000);
  // The step of 997 is not a multiple of 100, so the visited samples differ in both theta and phi
  // cell.
  for (int i = 0; i < SH_Sample_Count(); i += 997) {
    const SHSample* s = Get_SH_Sample(i);
    EXPECT_NEAR(s->Direction.Length(), 1.0f, 1e-5f);
    // Exact equality holds because the stored basis was computed from this same stored direction.
    EXPECT_EQ(s->Basis[2], SHBasis9(s->Direction)[2]);
  }

  SHColor9 white;
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer
  // Project takes.
  const int result = white.Project([](const Vector3*, Vector3* c) {
    *c = Vector3(1, 1, 1);
    return 7;
  });
  EXPECT_EQ(result, 7);
  // The integral of the constant basis function is 0.282095 * 4 pi = 3.5449. The jitter cannot
  // affect it, as this basis value is the same for each sample; the higher coefficients cancel
  // only approximately, hence their wider tolerance below.
  EXPECT_NEAR(white.C[0].X, 3.544905f, 1e-3f);
  for (int k = 1; k < 9; ++k) EXPECT_NEAR(white.C[k].Y, 0.0f, 2e-2f) << k;

  SHColor9 height;
  height.Project([](const Vector3* d, Vector3* c) {
    *c = Vector3(d->Z, d->Z, d->Z);
    return 0;
  });
  // Z * Z integrates to 4 pi / 3 over the sphere, which gives about 2.0467 after the basis
  // constant.
  EXPECT_NEAR(height.C[2].X, 0.488603f * FOUR_PI / 3.0f, 1e-2f);

  SHColor9 convolved;
  convolved.Project_Convolved([](const Vector3*, Vector3* c) {
    *c = Vector3(1, 1, 1);
    return 0;
  });
  EXPECT_NEAR(convolved.C[0].Z, white.C[0].Z * 3.141593f, 1e-5f);
}

TEST(SphericalHarmonicsTest, IrradianceMatricesMatchEvaluate) {
  SHColor9 only_c0;
  only_c0.Reset();
  only_c0.C[0] = Vector3(1, 0, 0);
  Matrix4 r, g, b;
  only_c0.To_Irradiance_Matrices(r, g, b);
  // The constant term may appear in the corner entry alone, where both factors are 1.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(r[i][j], (i == 3 && j == 3) ? 0.282095f : 0.0f) << i << j;

  SHColor9 preset;
  // Preset 1 has no zero among its 27 values, so each matrix term takes part in the comparison
  // with Evaluate.
  preset.Load_Preset_1();
  preset.To_Irradiance_Matrices(r, g, b);
  std::mt19937 rng(9);
  for (int k = 0; k < 200; ++k) {
    const Vector3 n = Random_Unit(rng);
    Vector3 expected;
    preset.Evaluate(n, expected);
    EXPECT_NEAR(Quadratic_Form(r, n), expected.X, 1e-5f);
    EXPECT_NEAR(Quadratic_Form(g, n), expected.Y, 1e-5f);
    EXPECT_NEAR(Quadratic_Form(b, n), expected.Z, 1e-5f);
  }
}

TEST(SphericalHarmonicsTest, PresetsConvolutionAndBand0) {
  SHColor9 preset;
  preset.Load_Preset_2();
  EXPECT_FLOAT_EQ(preset.C[0].X, 0.38f * 3.141593f);
  EXPECT_FLOAT_EQ(preset.C[0].Y, 0.43f * 3.141593f);
  EXPECT_FLOAT_EQ(preset.C[0].Z, 0.45f * 3.141593f);
  // The presets store R, G, B per coefficient, so C[1].Y is value 3 * 1 + 1 = 4 of the row, here
  // 0.36.
  EXPECT_FLOAT_EQ(preset.C[1].Y, 0.36f * 2.0943949f);
  EXPECT_FLOAT_EQ(preset.C[8].Z, -0.05f * 0.785398f);
  preset.Load_Preset_3();
  EXPECT_FLOAT_EQ(preset.C[5].X, -0.05f * 0.785398f);

  SHColor9 twice;
  twice.Reset();
  twice.C[0] = Vector3(1, 1, 1);
  // Convolving is not idempotent: a second call multiplies by the factor again, so C[0] ends at pi
  // squared.
  twice.Convolve_Cosine();
  twice.Convolve_Cosine();
  EXPECT_FLOAT_EQ(twice.C[0].X, 3.141593f * 3.141593f);

  SHColor9 sum = twice;
  sum.Add(twice);
  EXPECT_FLOAT_EQ(sum.C[0].Y, 2.0f * twice.C[0].Y);

  Vector3 v;
  // Expects v to start at zero, which relies on the default constructor of Vector3.
  Add_Band0_Scaled(v, Vector3(1, 1, 1));
  EXPECT_EQ(v.X, 3.5449052f);
  EXPECT_EQ(v.Z, 3.5449052f);
}

TEST(SphericalHarmonicsTest, ChunkRoundTripInEveryForm) {
  SHColor9 colour;
  // The values are multiples of 1/8, exact both in binary and in six decimals, so even the XML
  // form can be compared with EXPECT_EQ.
  for (int k = 0; k < 9; ++k) colour.C[k] = Vector3(0.125f * float(k), -1.5f + float(k), 100.0f + 0.25f * float(k));
  const uint32_t forms[] = {0, ChunkFile::CHUNK_FLAG_TYPED, ChunkFile::CHUNK_ENCODING_XML,
                            ChunkFile::CHUNK_FLAG_TYPED | ChunkFile::CHUNK_FLAG_BIG_ENDIAN};
  for (uint32_t flags : forms) {
    SHColor9 loaded;
    loaded.Reset();
    ASSERT_TRUE(Read_Back(Written(colour, flags), loaded)) << flags;
    for (int k = 0; k < 9; ++k)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(loaded.C[k][c], colour.C[k][c]) << flags << " " << k << " " << c;
  }
}

TEST(SphericalHarmonicsTest, ReadOfEveryTruncation) {
  // A cut file either fails or, when the cut spares the values, gives them back (XML
  // floats carry six decimals).
  SHColor9 colour;
  colour.Load_Preset_1();
  for (uint32_t flags : {0u, uint32_t(ChunkFile::CHUNK_FLAG_TYPED), uint32_t(ChunkFile::CHUNK_ENCODING_XML)}) {
    const std::vector<uint8_t> bytes = Written(colour, flags);
    int failed = 0;
    for (size_t n = 0; n < bytes.size(); ++n) {
      SHColor9 loaded;
      loaded.Reset();
      if (!Read_Back(std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(n)), loaded)) {
        ++failed;
        continue;
      }
      for (int k = 0; k < 9; ++k)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(loaded.C[k][c], colour.C[k][c], 1e-6f) << flags << " " << n;
    }
    // Guards against a loop in which no cut was noticed, which would make the comparisons above
    // prove little.
    EXPECT_GT(failed, 0) << flags;
  }
}
