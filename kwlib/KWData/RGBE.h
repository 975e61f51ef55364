// Radiance RGBE pictures: header and pixels, flat or run-length encoded per scanline,
// read and written through FileClass.
//
// File: a text header ("#?" program type, optional GAMMA= and EXPOSURE= lines,
// "FORMAT=32-bit_rle_rgbe", a blank line, "-Y <height> +X <width>"), then the pixels,
// top scanline first. A pixel is four bytes R, G, B, E: three mantissas sharing the
// exponent E. A scanline of 8..32767 pixels may be run-length encoded: the bytes 2, 2,
// width >> 8, width & 0xFF, then the four planes (all R, all G, all B, all E), each as
// runs (128 + count, byte) and literals (count, bytes).
//
// Results: every function answers RGBE_RETURN_SUCCESS (0) or RGBE_RETURN_FAILURE (-1)
// after printing its message on the standard error stream (RGBE_Error). Output already
// written stays in the file; an info record holds what was read up to a failure.
//
// Untrusted input: the header, from its first byte through the size line's LF, is read
// only up to RGBE_HEADER_MAX_BYTES bytes and RGBE_HEADER_MAX_LINES lines; a longer one
// fails ("header too long") having read no more. The size line must give positive
// sizes whose product is at most
// RGBE_MAX_IMAGE_PIXELS ("bad image size"); every run and literal must fit its plane
// ("bad scanline data"); an encoded width must be the caller's ("wrong scanline width").
// Pixel reads fill only the count of pixels the caller gives, into a buffer the caller
// sizes for them (three floats per pixel).
//
// Conversions: Float_To_RGBE clamps each channel to the largest value the format holds
// (255 x 2^119, infinity included) and turns NaN and negative channels into 0, so no
// float makes it undefined; RGBE_To_Float has no half-step offset.
//
// Thread safety: the functions share no state; a file is used by one thread at a time.
#pragma once

#include <cstdint>

class FileClass;

inline constexpr int32_t RGBE_RETURN_SUCCESS = 0;
inline constexpr int32_t RGBE_RETURN_FAILURE = -1;

enum RGBEErrorKind : int32_t {
  RGBE_READ_ERROR = 0,
  RGBE_WRITE_ERROR = 1,
  RGBE_FORMAT_ERROR = 2,
  RGBE_MEMORY_ERROR = 3,
};

// Valid flags of RGBEHeaderInfo.
inline constexpr int32_t RGBE_VALID_PROGRAMTYPE = 0x01;
inline constexpr int32_t RGBE_VALID_GAMMA = 0x02;
inline constexpr int32_t RGBE_VALID_EXPOSURE = 0x04;

inline constexpr int32_t RGBE_MIN_RLE_WIDTH = 8;
inline constexpr int32_t RGBE_MAX_RLE_WIDTH = 0x7FFF;
// The most bytes and lines RGBE_Read_Header reads (see above): far past any header a
// writer makes, small enough that a file of one endless line fails at once.
inline constexpr int32_t RGBE_HEADER_MAX_BYTES = 65536;
inline constexpr int32_t RGBE_HEADER_MAX_LINES = 1024;
// The largest image the reader accepts: 8192 x 8192 pixels.
inline constexpr int64_t RGBE_MAX_IMAGE_PIXELS = int64_t(1) << 26;
// The largest channel value: mantissa 255 with E 255.
inline constexpr float RGBE_MAX_VALUE = 255.0f * 0x1p119f;

struct RGBEHeaderInfo {
  int32_t Valid = 0;
  char Program_Type[16] = {};
  float Gamma = 1.0f;
  float Exposure = 1.0f;
};

// rgbe[0..3] = R, G, B, E of the three floats.
void Float_To_RGBE(uint8_t rgbe[4], float red, float green, float blue);
// E = 0 gives black; otherwise each byte times 2^(E - 136).
void RGBE_To_Float(float& red, float& green, float& blue, const uint8_t rgbe[4]);

// Prints the message of the kind (see the source) and answers RGBE_RETURN_FAILURE.
int32_t RGBE_Error(int32_t kind, const char* message);

// info may be null (program type "RGBE", no gamma or exposure lines).
int32_t RGBE_Write_Header(FileClass* file, int32_t width, int32_t height, const RGBEHeaderInfo* info);
// info may be null; when given it is first reset (Valid 0, empty program type, gamma
// and exposure 1).
int32_t RGBE_Read_Header(FileClass* file, int32_t* width, int32_t* height, RGBEHeaderInfo* info);

// Flat four-byte pixels; `data` holds 3 * count floats.
int32_t RGBE_Write_Pixels(FileClass* file, const float* data, int32_t count);
int32_t RGBE_Read_Pixels(FileClass* file, float* data, int32_t count);

// `data` holds 3 * width * scanlines floats. Widths outside 8..32767 are flat.
int32_t RGBE_Write_Pixels_RLE(FileClass* file, const float* data, int32_t width, int32_t scanlines);
int32_t RGBE_Read_Pixels_RLE(FileClass* file, float* data, int32_t width, int32_t scanlines);
// One plane of bytes as runs and literals.
int32_t RGBE_Write_Bytes_RLE(FileClass* file, const uint8_t* data, int32_t count);
