// Arbitrary bytes read as a TGA picture from memory: header, image ID, colour map,
// uncompressed or run-length-encoded pixels, with and without 32-bit output and header
// only. Checks: no crash or overrun; a full load leaves Data of Width x Height x
// Bytes_Per_Pixel bytes within the reader's maximum, 3 or 4 bytes per pixel.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KWData/ImageFile.h"
#include "KWFile/MemoryFile.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Load(const uint8_t* data, size_t size, bool force_32_bit, bool header_only) {
  MemoryFileClass file("fuzz.tga");
  file.Attach_Buffer(data, uint32_t(size));
  ImageFileClass image;
  if (!image.Load(&file, force_32_bit, header_only)) return;
  Check(image.Width > 0 && image.Height > 0);
  Check(image.Bytes_Per_Pixel == 3 || image.Bytes_Per_Pixel == 4);
  if (header_only) {
    Check(image.Data == nullptr);
    return;
  }
  const uint64_t bytes = uint64_t(image.Width) * image.Height * image.Bytes_Per_Pixel;
  Check(image.Data != nullptr && bytes <= IMAGE_FILE_MAX_DATA_BYTES);
  // Touch the first and last bytes so that a short buffer shows.
  volatile uint8_t sink = image.Data[0];
  sink = image.Data[bytes - 1];
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  Load(data, size, false, false);
  Load(data, size, true, false);
  Load(data, size, false, true);
  return 0;
}
