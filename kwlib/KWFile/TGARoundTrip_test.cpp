// Pictures written by Write_TGA_File read back through the library's TGA reader as the
// same pixels: random pictures from fixed seeds of 1 x N, N x 1 and other shapes, 24 and
// 32 bits, both row orders, uncompressed and run-length, with runs of equal pixels that
// reach across rows. The seed is in every failure message (testing/RoundTripSeeds.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KWData/ImageFile.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/TGAWriter.h"
#include "testing/RoundTripSeeds.h"

namespace tga_round_trip_test {

TEST(TGARoundTrip, RandomPicturesReadBack) {
  for (const uint32_t seed : round_trip::Seeds(40)) {
    round_trip::Random random(seed);
    uint16_t width = 0, height = 0;
    switch (random.Below(4)) {
      case 0: width = 1; height = uint16_t(1 + random.Below(400)); break;
      case 1: width = uint16_t(1 + random.Below(400)); height = 1; break;
      case 2: width = uint16_t(120 + random.Below(20)); height = uint16_t(1 + random.Below(6)); break;
      default: width = uint16_t(1 + random.Below(64)); height = uint16_t(1 + random.Below(64)); break;
    }
    const uint8_t depth = random.Chance(50) ? 24 : 32;
    const uint32_t pixel_size = depth / 8u;
    // Top row first: runs of one pixel repeated (up to three rows long), and noise.
    std::vector<uint8_t> top_down;
    const size_t pixels = size_t(width) * height;
    while (top_down.size() < pixels * pixel_size) {
      const std::vector<uint8_t> pixel = random.Bytes(pixel_size);
      const size_t run = random.Chance(40) ? 1 + random.Below(uint32_t(3 * width)) : 1;
      for (size_t i = 0; i < run && top_down.size() < pixels * pixel_size; ++i)
        top_down.insert(top_down.end(), pixel.begin(), pixel.end());
    }
    const size_t row_bytes = size_t(width) * pixel_size;
    std::vector<uint8_t> bottom_up;
    for (size_t y = height; y-- > 0;)
      bottom_up.insert(bottom_up.end(), top_down.begin() + ptrdiff_t(y * row_bytes),
                       top_down.begin() + ptrdiff_t((y + 1) * row_bytes));
    for (const bool compressed : {false, true}) {
      for (const bool top_first : {false, true}) {
        const std::string where = round_trip::Seed_Text(seed) + " " + std::to_string(width) + "x" +
                                  std::to_string(height) + "x" + std::to_string(depth) +
                                  (compressed ? " run-length" : " uncompressed") +
                                  (top_first ? " top-down" : " bottom-up");
        const TGAImageHeaderStruct header{width, height, depth,
                                          uint8_t((depth == 32 ? 8 : 0) | (top_first ? 0x20 : 0)),
                                          uint32_t(top_down.size())};
        MemoryFileClass file("round-trip.tga");
        ASSERT_TRUE(Write_TGA_File(file, header, (top_first ? top_down : bottom_up).data(), compressed)) << where;
        ImageFileClass image;
        ASSERT_TRUE(image.Load(&file, false, false)) << where;
        EXPECT_EQ(image.Width, width) << where;
        EXPECT_EQ(image.Height, height) << where;
        ASSERT_EQ(image.Bytes_Per_Pixel, pixel_size) << where;
        ASSERT_NE(image.Data, nullptr) << where;
        EXPECT_TRUE(std::vector<uint8_t>(image.Data.get(), image.Data.get() + top_down.size()) == top_down)
            << where;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace tga_round_trip_test
