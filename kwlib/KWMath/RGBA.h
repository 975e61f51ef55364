// RGBA: the library's colour value, four floats R, G, B, A (normally 0..1).
//
// Byte conversions: from bytes, each value times the float nearest 1/255 (the Bytes
// forms first keep the low 8 bits, the Ints form does not); to bytes (Get_Bytes), each
// channel times 255.0 truncated towards zero and the low 8 bits kept, so values outside
// 0..1 wrap instead of clamping. The truncation saturates at the 64-bit range (NaN
// gives 0), so no float makes the conversion undefined.
//
// Random colours draw through Get_Global_Random_Float (the process-wide generator):
// RGBA_Random_RGB draws R, G, B in that order; RGBA_Random draws A, R, G, B.
//
// Thread safety: a plain value; the random forms are as safe as the global generator.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "KWCore/Random.h"

struct RGBA {
  float R = 1.0f;
  float G = 1.0f;
  float B = 1.0f;
  float A = 1.0f;

  static constexpr float BYTE_TO_FLOAT = 1.0f / 255.0f;

  // Opaque white.
  constexpr RGBA() = default;
  constexpr RGBA(float r, float g, float b, float a) : R(r), G(g), B(b), A(a) {}

  // Each value's low 8 bits times 1/255.
  static RGBA RGBA_Bytes(int32_t r, int32_t g, int32_t b, int32_t a) {
    RGBA colour;
    colour.Set_Bytes(r, g, b, a);
    return colour;
  }
  // Each value times 1/255, unmasked.
  static RGBA RGBA_Ints(int32_t r, int32_t g, int32_t b, int32_t a) {
    return RGBA(float(r) * BYTE_TO_FLOAT, float(g) * BYTE_TO_FLOAT, float(b) * BYTE_TO_FLOAT,
                float(a) * BYTE_TO_FLOAT);
  }

  void Set_Bytes(int32_t r, int32_t g, int32_t b, int32_t a) {
    Set_Red_Byte(r);
    Set_Green_Byte(g);
    Set_Blue_Byte(b);
    Set_Alpha_Byte(a);
  }
  void Set_Red_Byte(int32_t value) { R = Byte_To_Float(value); }
  void Set_Green_Byte(int32_t value) { G = Byte_To_Float(value); }
  void Set_Blue_Byte(int32_t value) { B = Byte_To_Float(value); }
  void Set_Alpha_Byte(int32_t value) { A = Byte_To_Float(value); }

  // out[0..3] = R, G, B, A as bytes (see the header comment).
  void Get_Bytes(uint8_t out[4]) const {
    out[0] = Float_To_Byte(R);
    out[1] = Float_To_Byte(G);
    out[2] = Float_To_Byte(B);
    out[3] = Float_To_Byte(A);
  }

  RGBA operator-(const RGBA& other) const {
    return RGBA(R - other.R, G - other.G, B - other.B, A - other.A);
  }
  // Alpha included.
  RGBA operator*(float factor) const { return RGBA(R * factor, G * factor, B * factor, A * factor); }
  // Float comparison: a NaN channel makes colours unequal.
  bool operator==(const RGBA& other) const {
    return R == other.R && G == other.G && B == other.B && A == other.A;
  }
  bool operator!=(const RGBA& other) const { return !(*this == other); }

 private:
  static float Byte_To_Float(int32_t value) { return float(value & 0xFF) * BYTE_TO_FLOAT; }
  static uint8_t Float_To_Byte(float value) {
    const double scaled = double(value) * 255.0;
    int64_t whole = 0;
    if (std::isnan(scaled)) {
      whole = 0;
    } else if (scaled >= 9223372036854775807.0) {
      whole = INT64_MAX;
    } else if (scaled <= -9223372036854775808.0) {
      whole = INT64_MIN;
    } else {
      whole = int64_t(scaled);
    }
    return uint8_t(uint64_t(whole) & 0xFF);
  }
};

static_assert(sizeof(RGBA) == 16 && alignof(RGBA) == 4 && offsetof(RGBA, A) == 12);

// Three draws over [min, max] become R, G, B; A is alpha.
inline RGBA RGBA_Random_RGB(float min, float max, float alpha) {
  const float r = Get_Global_Random_Float(min, max);
  const float g = Get_Global_Random_Float(min, max);
  const float b = Get_Global_Random_Float(min, max);
  return RGBA(r, g, b, alpha);
}

// Four draws over [min, max] become A, R, G, B in that order.
inline RGBA RGBA_Random(float min, float max) {
  const float a = Get_Global_Random_Float(min, max);
  const float r = Get_Global_Random_Float(min, max);
  const float g = Get_Global_Random_Float(min, max);
  const float b = Get_Global_Random_Float(min, max);
  return RGBA(r, g, b, a);
}
