// Arbitrary bytes read as a Radiance RGBE picture from memory: the header, then the
// pixels (run-length encoded or flat) of the size it gives, into a buffer of exactly
// that many pixels. Sizes above a bound are skipped (the reader's own maximum is far
// larger than a fuzz input can fill). Checks: no overrun, no crash; when the reader
// succeeds every value is finite and not negative.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KWData/RGBE.h"
#include "KWFile/MemoryFile.h"

namespace {

constexpr int64_t FUZZ_MAX_PIXELS = 1 << 16;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  MemoryFileClass file("fuzz.hdr");
  file.Attach_Buffer(data, uint32_t(size));
  RGBEHeaderInfo info;
  int32_t width = 0, height = 0;
  if (RGBE_Read_Header(&file, &width, &height, &info) != RGBE_RETURN_SUCCESS) return 0;
  Check(width > 0 && height > 0 && int64_t(width) * height <= RGBE_MAX_IMAGE_PIXELS);
  Check(info.Program_Type[sizeof info.Program_Type - 1] == '\0');
  if (int64_t(width) * height > FUZZ_MAX_PIXELS) return 0;
  std::vector<float> pixels(size_t(width) * size_t(height) * 3);
  if (RGBE_Read_Pixels_RLE(&file, pixels.data(), width, height) != RGBE_RETURN_SUCCESS) return 0;
  for (float value : pixels) Check(std::isfinite(value) && value >= 0.0f);
  return 0;
}
