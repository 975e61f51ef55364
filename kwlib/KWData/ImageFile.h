// ImageFileClass: reads a Truevision TGA picture into memory as rows of 3 or 4 bytes per
// pixel, top row first, in the file's byte order (blue, green, red, alpha), through
// FileClass, so pictures may come from disk or a mounted archive.
//
// Understood: image types 2 (true-colour, 24 or 32 bits), 3 (grey, 8 bits) and 10
// (run-length-encoded true-colour, 24 or 32 bits). Types 1 and 11, other depths and a
// zero width or height fail. Rows run bottom-up when the upper four descriptor bits are
// all 0, else top-down (0x10 included). An image ID is skipped, and so is a colour map
// (colour-map type 1) ahead of the pixels. Force 32-bit gives 4 bytes per pixel, alpha
// 255 where the file has none; grey gives three equal bytes.
//
// Outside bytes: the header is read in full (12 + 6 bytes) or the load fails; before
// anything is allocated, Data's size (Width x Height x Bytes_Per_Pixel, in 64 bits)
// must not exceed IMAGE_FILE_MAX_DATA_BYTES and the rest of the file must be able to
// hold the pixels (types 2 and 3 at least Width x Height x source bytes; type 10 at
// most 128 pixels per 1 + source bytes). A run-length packet running past the image, a
// short pixel read or a missing packet byte fail the load. These checks apply to loads
// that fill Data; a header-only load answers true for any header it can read and
// accept, and leaves Data as it was.
//
// Name is set after every load that read the first 12 header bytes. Data is replaced
// only once every pixel was read, so a failed load keeps the previous one, and a
// failed full load leaves Width, Height and both byte counts as they were: those of
// the Data kept. A successful load sets them to its picture. A header-only load sets
// them to its header, so afterwards they need not describe Data.
//
// Thread safety: none; one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "KWFile/FileClass.h"

// The largest Data a load fills: 256 MB.
inline constexpr uint64_t IMAGE_FILE_MAX_DATA_BYTES = uint64_t(1) << 28;
inline constexpr uint8_t TGA_IMAGE_TYPE_COLOUR_MAPPED = 1;
inline constexpr uint8_t TGA_IMAGE_TYPE_GREY = 3;
inline constexpr uint32_t TGA_HEADER_FIRST_PART = 12;
inline constexpr uint32_t TGA_HEADER_SECOND_PART = 6;

class ImageFileClass {
 public:
  ImageFileClass() = default;
  ImageFileClass(const ImageFileClass&) = delete;
  ImageFileClass& operator=(const ImageFileClass&) = delete;

  // Opens the file for reading when it is not open, and closes it at the end.
  bool Load(FileClass* file, bool force_32_bit, bool header_only);
  bool Load_File(const std::string& name, bool force_32_bit, bool header_only);

  // The readers of types 2, 10 and 3, after the first 12 header bytes.
  bool Read_True_Colour(FileClass* file, const uint8_t* header, bool force_32_bit, bool header_only);
  bool Read_RLE_True_Colour(FileClass* file, const uint8_t* header, bool force_32_bit, bool header_only);
  bool Read_Grey(FileClass* file, const uint8_t* header, bool force_32_bit, bool header_only);

  std::string Name;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t Bytes_Per_Pixel = 0;
  uint32_t Source_Bytes_Per_Pixel = 0;
  // Width x Height x Bytes_Per_Pixel bytes; null before the first full load.
  std::unique_ptr<uint8_t[]> Data;

 private:
  // The common header step; the descriptor byte is returned in descriptor.
  bool Read_Header_End(FileClass* file, bool grey, bool force_32_bit, uint8_t& descriptor);
  // Skips the image ID and a colour map, and checks the sizes against the maximum and
  // against the bytes left; the bytes left in remaining.
  bool Prepare_Pixels(FileClass* file, const uint8_t* header, bool run_length, int64_t& remaining);
  // Types 2 and 3: the pixels in one read.
  bool Read_Uncompressed(FileClass* file, const uint8_t* header, bool grey, bool force_32_bit, bool header_only);
  // Fills Data from pixels in file order with source_bytes per pixel.
  void Store_Pixels(const uint8_t* pixels, uint32_t source_bytes, uint8_t descriptor);
};
