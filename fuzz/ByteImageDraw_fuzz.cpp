// Bytes as drawing calls on a byte image: circles and ellipses with centres and radii
// taken as raw floats, so NaN, infinities and values far off the image come often.
//
// Layout: width 1 + byte % 64, height 1 + byte % 64, channels {1, 3, 4}[byte % 3], then
// up to 64 calls of 17 bytes each: an operation byte (bit 0: ellipse, bit 1: outline),
// then centre x, centre y, radius and (ellipses) second radius as little-endian floats
// (a circle ignores the fourth).
// Checks: no crash or overrun; every call's counted work stays within the image's bound
// (height x (2 width + 100) + 100 steps) whatever the centre and radius; a call on a
// clear image answers true exactly when it set a pixel; a circle whose centre
// and radius are within a few thousand of the image sets the pixels of the whole
// midpoint walk.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KWMath/ByteImage.h"
#include "KWMath/Scalar.h"

namespace {

const RGBA WHITE(1.0f, 1.0f, 1.0f, 1.0f);

// The whole midpoint circle walk on a grey image, clipped, without any shortcut.
void Plain_Circle(std::vector<uint8_t>& out, int64_t w, int64_t h, int64_t cx, int64_t cy, int64_t r,
                  bool outline) {
  auto put = [&](int64_t x, int64_t y) {
    if (x >= 0 && x < w && y >= 0 && y < h) out[size_t(y * w + x)] = 255;
  };
  auto four = [&](int64_t x, int64_t y) {
    if (outline) {
      put(cx + x, cy + y), put(cx - x, cy + y), put(cx + x, cy - y), put(cx - x, cy - y);
      return;
    }
    for (int64_t k = std::max<int64_t>(cx - x, 0); k <= std::min<int64_t>(cx + x, w - 1); ++k)
      put(k, cy + y), put(k, cy - y);
  };
  int64_t x = 0, y = r, d = 3 - 2 * r;
  while (x < y) {
    four(x, y);
    four(y, x);
    if (d < 0) {
      d += 4 * x + 6;
    } else {
      d += 4 * (x - y) + 10;
      --y;
    }
    ++x;
  }
  if (x == y) {
    four(x, y);
    four(y, x);
  }
}

bool Near(float v, float limit) { return std::fabs(v) <= limit; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 3 + 64 * 17) return 0;
  const int32_t width = 1 + data[0] % 64, height = 1 + data[1] % 64;
  const int32_t channel_choices[3] = {1, 3, 4};
  const int32_t channels = channel_choices[data[2] % 3];
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * size_t(channels), 0);
  ByteImageClass image;
  image.Width = width;
  image.Height = height;
  image.Channels = channels;
  image.Data = pixels.data();
  const uint64_t bound = uint64_t(height) * (2 * uint64_t(width) + 100) + 100;
  for (size_t at = 3; at + 17 <= size; at += 17) {
    const uint8_t op = data[at];
    float v[4];
    std::memcpy(v, data + at + 1, sizeof v);
    const bool ellipse = (op & 1) != 0, outline = (op & 2) != 0;
    std::fill(pixels.begin(), pixels.end(), uint8_t(0));
    uint64_t steps = 0;
    Set_Drawing_Step_Counter_For_Test(&steps);
    const bool drawn = ellipse ? Draw_Ellipse(image, v[0], v[1], v[2], v[3], WHITE, outline)
                               : Draw_Circle(image, v[0], v[1], v[2], WHITE, outline);
    Set_Drawing_Step_Counter_For_Test(nullptr);
    if (steps > bound) std::abort();
    const bool any = std::any_of(pixels.begin(), pixels.end(), [](uint8_t b) { return b != 0; });
    if (drawn != any) std::abort();
    if (!ellipse && channels == 1 && Near(v[0], 4000.0f) && Near(v[1], 4000.0f) && Near(v[2], 4000.0f)) {
      std::vector<uint8_t> expected(pixels.size(), 0);
      const int64_t r = int64_t(Truncate_To_Int32(v[2]));
      if (r >= 0)
        Plain_Circle(expected, width, height, Truncate_To_Int32(v[0]), Truncate_To_Int32(v[1]), r, outline);
      if (expected != pixels) std::abort();
    }
  }
  return 0;
}
