/*
 * Tests the TGA writer from three sides: exact bytes, refused or failing writes, and whether two
 * readers, the library's ImageFileClass and ImageMagick's convert, get the same pixels back. The
 * reader tests build a picture with its top row first, derive the bottom-up copy from it, and
 * write whichever one the descriptor announces. Whatever row order or compression was used, the
 * pixels read must equal the top-down original.
 */
#include "KWFile/TGAWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "KWData/ImageFile.h"
#include "KWFile/MemoryFile.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/KWFile/testdata/ImageTools.h"

namespace {

using file_test::Read_File_Bytes;

class TGAWriterTest : public file_test::ScratchFolderTest {};

// Expects a closed file, as Write_TGA_File leaves it, and opens it again to read the whole
// contents. An empty file gives an empty vector without a read.
std::vector<uint8_t> Contents_Of(MemoryFileClass& file) {
  file.Open(FileClass::MODE_READ);
  std::vector<uint8_t> bytes(size_t(file.Size()));
  if (!bytes.empty()) file.Read(bytes.data(), int32_t(bytes.size()));
  file.Close();
  return bytes;
}

TEST_F(TGAWriterTest, TwoByOnePictureByteForByte) {
  const uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
  TGAImageHeaderStruct header;
  header.Width = 2;
  header.Height = 1;
  header.PixelDepth = 24;
  header.PixelByteCount = 6;
  FileClass file("two.tga");
  ASSERT_TRUE(Write_TGA_File(file, header, pixels, false));
  EXPECT_FALSE(file.Is_Open());
  const std::vector<uint8_t> expected = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // prefix
                                         2, 0, 1, 0, 24, 0,                   // record
                                         1, 2, 3, 4, 5, 6};
  EXPECT_EQ(Read_File_Bytes("two.tga"), expected);
}

TEST_F(TGAWriterTest, OpenFileIsUsedAsItIsAndClosed) {
  MemoryFileClass file;
  ASSERT_TRUE(file.Open(FileClass::MODE_WRITE));
  ASSERT_EQ(file.Write("ab", 2), 2);  // written before the picture, kept
  const uint8_t pixels[3] = {9, 8, 7};
  TGAImageHeaderStruct header{1, 1, 24, 0, 3};
  // The writer must go on from the current position here; opening the file again could lose the
  // two bytes already written.
  ASSERT_TRUE(Write_TGA_File(file, header, pixels, false));
  EXPECT_FALSE(file.Is_Open());
  const std::vector<uint8_t> bytes = Contents_Of(file);
  // 2 bytes written earlier, 18 of header and 3 of pixels make 23. The image type is byte 2 of the
  // header, hence index 2 + 2 below.
  ASSERT_EQ(bytes.size(), 2 + TGA_HEADER_SIZE + 3);
  EXPECT_EQ(bytes[2 + 2], TGA_IMAGE_TYPE_TRUE_COLOUR);
  EXPECT_EQ(bytes.back(), 7);
}

// Run-length form: a row of 5 pixels AAABC gives a run of 3 and a raw packet of 2.
TEST_F(TGAWriterTest, CompressedRowsArePackets) {
  // Row 1 mirrors row 0: two single pixels come first, then a run of three. The raw packet must
  // end before the run begins. Each row shrinks from 15 bytes to 11.
  const uint8_t pixels[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 3,
                            4, 4, 4, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6};
  TGAImageHeaderStruct header{5, 2, 24, 0, sizeof pixels};
  MemoryFileClass file;
  ASSERT_TRUE(Write_TGA_File(file, header, pixels, true));
  const std::vector<uint8_t> bytes = Contents_Of(file);
  ASSERT_GE(bytes.size(), TGA_HEADER_SIZE);
  EXPECT_EQ(bytes[2], TGA_IMAGE_TYPE_RLE_TRUE_COLOUR);
  const std::vector<uint8_t> body(bytes.begin() + TGA_HEADER_SIZE, bytes.end());
  const std::vector<uint8_t> expected = {0x82, 1, 1, 1, 0x01, 2, 2, 2, 3, 3, 3,  // row 0
                                         0x01, 4, 4, 4, 5, 5, 5, 0x82, 6, 6, 6};  // row 1
  EXPECT_EQ(body, expected);
}

TEST_F(TGAWriterTest, ShortWritesGiveFalse) {
  // All pixels are equal, so a compressed row is one 4-byte packet. Complete files would take 18 +
  // 48 = 66 bytes plain or 18 + 16 = 34 compressed, both above the largest limit below.
  const std::vector<uint8_t> pixels(4 * 4 * 3, 0x55);
  TGAImageHeaderStruct header{4, 4, 24, 0, uint32_t(pixels.size())};
  for (bool compressed : {false, true}) {
    // 0 and 10 fall short of the 18-byte header, while 19 lies one byte past it, so failures in
    // the header and in the pixel data are both covered.
    for (int32_t limit : {0, 10, int32_t(TGA_HEADER_SIZE) + 1}) {
      file_test::ShortWriteFile file(limit);
      EXPECT_FALSE(Write_TGA_File(file, header, pixels.data(), compressed)) << limit;
      EXPECT_FALSE(file.Is_Open());
    }
  }
}

TEST_F(TGAWriterTest, TooFewPixelBytesWriteNothing) {
  file_test::Write_File_Text("old.tga", "keep me");
  const std::vector<uint8_t> pixels(11, 1);
  TGAImageHeaderStruct header{2, 2, 24, 0, 11};  // 12 needed
  FileClass file("old.tga");
  EXPECT_FALSE(Write_TGA_File(file, header, pixels.data(), false));
  EXPECT_FALSE(Write_TGA_File(file, header, pixels.data(), true));
  // The old text survives only if the size check comes before the file is opened for writing.
  EXPECT_EQ(Read_File_Bytes("old.tga"), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));

  MemoryFileClass open_file;
  ASSERT_TRUE(open_file.Open(FileClass::MODE_WRITE));
  EXPECT_FALSE(Write_TGA_File(open_file, header, pixels.data(), false));
  // A refused call returns before the closing step, so a file the caller opened stays open and
  // empty.
  EXPECT_TRUE(open_file.Is_Open());
  EXPECT_EQ(open_file.Size(), 0);

  // Compressed pixels must be whole bytes.
  TGAImageHeaderStruct odd{1, 1, 4, 0, 1};
  // 1 x 1 x 4 bits is 4 / 8 = 0 needed bytes, so the size check passes and the refusal comes from
  // the depth check.
  EXPECT_FALSE(Write_TGA_File(open_file, odd, pixels.data(), true));
}

TEST_F(TGAWriterTest, UnopenableFileGivesFalse) {
  // The record and pixels are valid, which leaves the failing open as the cause of the false
  // result.
  const uint8_t pixels[3] = {};
  FileClass file("no-such-folder/x.tga");
  EXPECT_FALSE(Write_TGA_File(file, TGAImageHeaderStruct{1, 1, 24, 0, 3}, pixels, false));
  EXPECT_FALSE(std::filesystem::exists("no-such-folder"));
}

// The library's TGA reader reads our files back ----------------------------------------

struct ReadBackCase {
  uint16_t Width, Height;
  uint8_t Depth;
};

// Top row first, pixel_size bytes per pixel, every byte of a pixel different: pixel 1
// and those from 135 on are distinct (a raw stretch longer than a packet in 300-pixel
// rows), the others equal (a run longer than a packet from pixel 2).
std::vector<uint8_t> Top_Down_Pattern(const ReadBackCase& c) {
  const uint32_t pixel_size = c.Depth / 8u;
  std::vector<uint8_t> pixels;
  for (uint32_t y = 0; y < c.Height; ++y)
    for (uint32_t x = 0; x < c.Width; ++x) {
      // In a 300-pixel row, pixels 0 and 1 form a raw packet of 2, pixels 2 to 134 are 133 equal
      // ones (runs of 128 and 5), and the remaining 165 go out as raw packets of 128 and 37.
      const bool run = x != 1 && x < 135;
      const uint32_t seed = run ? 1000 * y : x * 7 + y * 13;
      // The step of 31 between a pixel's bytes makes swapped colour channels show up as a
      // mismatch.
      for (uint32_t b = 0; b < pixel_size; ++b) pixels.push_back(uint8_t(seed + 31 * b + 5));
    }
  return pixels;
}

TEST_F(TGAWriterTest, LibraryReaderReadsBothTypesDepthsAndRowOrders) {
  // The 1 x 1 pictures cover a row without a neighbour to compare; the 300-pixel rows force both
  // packet kinds past their limit.
  const ReadBackCase cases[] = {{1, 1, 24}, {1, 1, 32}, {5, 7, 24}, {129, 2, 32}, {300, 3, 24}, {300, 4, 32}};
  for (const ReadBackCase& c : cases) {
    const uint32_t pixel_size = c.Depth / 8u;
    const std::vector<uint8_t> top_down = Top_Down_Pattern(c);
    const size_t row_bytes = size_t(c.Width) * pixel_size;
    std::vector<uint8_t> bottom_up;
    // The test-then-decrement form lets an unsigned y run from Height - 1 down to 0 without
    // wrapping.
    for (size_t y = c.Height; y-- > 0;)
      bottom_up.insert(bottom_up.end(), top_down.begin() + ptrdiff_t(y * row_bytes),
                       top_down.begin() + ptrdiff_t((y + 1) * row_bytes));
    // The low descriptor bits give the number of alpha bits per pixel, 8 for 32-bit pictures.
    const uint8_t alpha_bits = c.Depth == 32 ? 8 : 0;

    for (bool compressed : {false, true}) {
      for (bool top_first : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height << "x" << int(c.Depth)
                                        << (compressed ? " run-length" : " uncompressed")
                                        << (top_first ? " top-down" : " bottom-up"));
        const TGAImageHeaderStruct header{c.Width, c.Height, c.Depth,
                                          uint8_t(alpha_bits | (top_first ? 0x20 : 0)),
                                          uint32_t(top_down.size())};
        MemoryFileClass file("read-back.tga");
        ASSERT_TRUE(Write_TGA_File(file, header, (top_first ? top_down : bottom_up).data(), compressed));

        ImageFileClass image;
        ASSERT_TRUE(image.Load(&file, false, false));
        EXPECT_EQ(image.Width, c.Width);
        EXPECT_EQ(image.Height, c.Height);
        ASSERT_EQ(image.Bytes_Per_Pixel, pixel_size);
        ASSERT_NE(image.Data, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(image.Data.get(), image.Data.get() + top_down.size()), top_down);
      }
    }
  }
}

// ImageMagick reads our files -------------------------------------------------------------

std::string Read_Text(const std::string& path) {
  const std::vector<uint8_t> bytes = Read_File_Bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// convert's text form, top row first, as blue, green, red bytes.
std::vector<uint8_t> Parse_Pixel_Text(const std::string& path, int width, int height) {
  std::ifstream in(path);
  std::string line;
  // The 0xEE filler makes a pixel that the text leaves out differ from the expected picture,
  // unless its colour happens to be the same.
  std::vector<uint8_t> bgr(size_t(width) * size_t(height) * 3, 0xEE);
  // The first line is a heading and not a pixel, so it is read and dropped; a missing or empty
  // file gives an empty result.
  if (!std::getline(in, line)) return {};
  while (std::getline(in, line)) {
    int x, y, r, g, b;
    // Matching ends after the fifth number, so whatever follows on the line does not matter. A
    // line of another shape makes the whole result empty.
    if (std::sscanf(line.c_str(), "%d,%d: (%d,%d,%d", &x, &y, &r, &g, &b) != 5) return {};
    if (x < 0 || y < 0 || x >= width || y >= height) return {};
    uint8_t* out = &bgr[(size_t(y) * size_t(width) + size_t(x)) * 3];
    // The text lists red, green, blue, while TGA pixels are stored blue first.
    out[0] = uint8_t(b);
    out[1] = uint8_t(g);
    out[2] = uint8_t(r);
  }
  return bgr;
}

TEST_F(TGAWriterTest, ImageMagickReadsBothTypesInBothRowOrders) {
  // 300 x 3: runs longer than a packet, raw stretches and single pixels.
  constexpr int WIDTH = 300, HEIGHT = 3;
  std::vector<uint8_t> top_down(size_t(WIDTH) * HEIGHT * 3);
  for (int y = 0; y < HEIGHT; ++y)
    for (int x = 0; x < WIDTH; ++x) {
      uint8_t* p = &top_down[(size_t(y) * WIDTH + size_t(x)) * 3];
      // Pixels 0 to 139 make runs of 128 and 12, and 200 to 202 a short run between two raw
      // stretches.
      const bool run = x < 140 || (x >= 200 && x < 203);
      p[0] = run ? uint8_t(10 * y) : uint8_t(x);
      p[1] = run ? 77 : uint8_t(x * 3 + y);
      p[2] = run ? 200 : uint8_t(255 - x);
    }
  std::vector<uint8_t> bottom_up;
  for (int y = HEIGHT - 1; y >= 0; --y)
    bottom_up.insert(bottom_up.end(), top_down.begin() + ptrdiff_t(y) * WIDTH * 3,
                     top_down.begin() + ptrdiff_t(y + 1) * WIDTH * 3);

  for (bool compressed : {false, true}) {
    for (bool top_first : {false, true}) {
      const std::string name = std::string(compressed ? "rle" : "raw") + (top_first ? "-top" : "-bottom");
      TGAImageHeaderStruct header{WIDTH, HEIGHT, 24, uint8_t(top_first ? 0x20 : 0),
                                  uint32_t(top_down.size())};
      FileClass file(name + ".tga");
      ASSERT_TRUE(Write_TGA_File(file, header, (top_first ? top_down : bottom_up).data(), compressed));
      ASSERT_TRUE(file_test::Run_Convert(name + ".tga -format %w,%h,%z,%m info:" + name + ".info"));
      // Width, height, bits per channel and format: a 24-bit picture reports 8 here.
      EXPECT_EQ(Read_Text(name + ".info"), "300,3,8,TGA") << name;
      // The orientation step brings both row orders to top row first, so one expected picture
      // serves all four files.
      ASSERT_TRUE(file_test::Run_Convert(name + ".tga -auto-orient txt:" + name + ".txt"));
      EXPECT_EQ(Parse_Pixel_Text(name + ".txt", WIDTH, HEIGHT), top_down) << name;
    }
  }
}

}  // namespace
