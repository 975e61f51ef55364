// ByteImageClass: a raster of one-byte samples with 1 (grey), 3 (colour) or 4 (colour
// and alpha) channels, row 0 first, a pixel's channels adjacent. The record does not own
// its data. Free functions filter, combine, convert and draw on it.
//
// Arithmetic truncates toward zero. Colours come from RGBA::Get_Bytes; a grey image uses
// the red byte. Filters build their result in one scratch buffer and copy it back; their
// borders become 0, and an image smaller than the kernel gets only that zero border.
//
// Images without data, of non-positive size or with another channel count are left
// alone (false where there is a result). And_Images and Or_Images need both sources of
// the destination's width, height and channels, and otherwise write nothing and answer
// false. Box_Blur refuses kernel sizes above 9 (and negative ones).
//
// Drawing: centres are truncated to int32 (NaN and out-of-range values give INT32_MIN),
// radii saturate into int32 (NaN gives 0); coordinates are 64-bit and circle and ellipse
// terms 128-bit, so no radius overflows. The work is bounded by the image, whatever the
// centre and radius: an ellipse walk starts at its first visible step and stops once its
// stepping coordinate alone puts every further point off the image; a circle visits each
// row of the image once and finds the steps of its walk that reach the row by bisection
// over the walk's closed form, then draws one span or the points on the image's columns:
// O(height x (width + log radius)) work, the pixels of the whole walk.
// Fill_Span serves grey images only, so filled shapes on colour images draw nothing. The
// drawing operations answer true when at least one pixel was written.
//
// Thread safety: none; one thread per image.
#pragma once

#include <cstdint>

#include "KWMath/RGBA.h"

struct ByteImageClass {
  int32_t Channels = 1;
  int32_t Width = 0;
  int32_t Height = 0;
  uint8_t* Data = nullptr;
};

void Mark_Vertical_Edges(ByteImageClass& image, int32_t threshold);
void Mark_Horizontal_Edges(ByteImageClass& image, int32_t threshold);
void Detect_Edges(ByteImageClass& image, int32_t threshold);
bool Box_Blur(ByteImageClass& image, int32_t kernel_size);
bool Gaussian_Blur(ByteImageClass& image);
bool And_Images(const ByteImageClass& a, const ByteImageClass& b, ByteImageClass& destination);
bool Or_Images(const ByteImageClass& a, const ByteImageClass& b, ByteImageClass& destination);
bool Flip_Vertical(ByteImageClass& image);
bool Gray_To_Color(const ByteImageClass& grey, ByteImageClass& colour);
bool Color_To_Gray(const ByteImageClass& colour, ByteImageClass& grey);
bool Set_Pixel(ByteImageClass& image, int32_t x, int32_t y, const RGBA& colour);
bool Fill_Span(ByteImageClass& image, int32_t x0, int32_t x1, int32_t y, const RGBA& colour);
bool Draw_Circle(ByteImageClass& image, float center_x, float center_y, float radius, const RGBA& colour,
                 bool outline);
bool Draw_Ellipse(ByteImageClass& image, float center_x, float center_y, float radius_x, float radius_y,
                  const RGBA& colour, bool outline);

// Test hook: while set, the calling thread's drawing adds one to *counter for every
// plotted step and every evaluation of the circle's closed form (null: off).
void Set_Drawing_Step_Counter_For_Test(uint64_t* counter);
