// Write_TGA_File: writes a picture as a Truevision TGA file through a FileClass.
//
// Uncompressed: image type 2, an 18-byte header (a fixed 12-byte prefix, then the
// record's width, height, pixel depth and descriptor, little-endian) and the pixel
// bytes as given. Compressed: image type 10 with the same header and the pixels
// run-length encoded (packets of at most 128 pixels, never across a row). Pixels are in
// the layout the depth and descriptor announce (rows bottom-up unless the descriptor
// says otherwise); no image id, no colour map, origin 0, 0.
//
// Result: false, nothing opened or written, when the record holds fewer pixel bytes
// than width x height x depth / 8 (a file already open is left open), or, compressed,
// when the depth is not a whole number of bytes; false when the file cannot be opened
// (mode 1) or a write comes up short. An opened file is closed at the end either way.
//
// Thread safety: as the FileClass.
#pragma once

#include <cstdint>

#include "KWFile/FileClass.h"

struct TGAImageHeaderStruct {
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint8_t PixelDepth = 0;        // bits per pixel
  uint8_t ImageDescriptor = 0;   // bit 5: rows top-down
  uint32_t PixelByteCount = 0;   // bytes at `pixels`
};

inline constexpr uint8_t TGA_IMAGE_TYPE_TRUE_COLOUR = 2;
inline constexpr uint8_t TGA_IMAGE_TYPE_RLE_TRUE_COLOUR = 10;
inline constexpr uint32_t TGA_HEADER_SIZE = 18;

bool Write_TGA_File(FileClass& file, const TGAImageHeaderStruct& header, const void* pixels,
                    bool compressed);
