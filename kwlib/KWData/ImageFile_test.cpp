/*
 * Checks ImageFileClass against pictures that the convert tool writes and against files built or
 * edited byte by byte. A 5 x 3 pattern computed per pixel is the common source: it goes into
 * Netpbm files that convert turns into TGA, and the same formulas give the bytes a load must
 * return. Edited and handmade files are loaded from memory instead, to reach descriptor bits,
 * colour maps, size bounds and cut-off bodies. The last tests compare an image before and after
 * loads that fail.
 */
#include "KWData/ImageFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/LooseFileTestFolder.h"
#include "KWFile/MemoryFile.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/KWFile/testdata/ImageTools.h"

namespace image_file_test {

using Bytes = std::vector<uint8_t>;

// Fifteen pixels keep the formulas below within a byte. Netpbm's header texts spell out 5 and 3,
// so a change of size must be made there too.
constexpr uint32_t WIDTH = 5;
constexpr uint32_t HEIGHT = 3;

// Pattern pixel (x, y), y = 0 the top row: distinct red, green, blue and alpha values.
struct Pixel {
  uint8_t R, G, B, A;
};
Pixel Pattern_Pixel(uint32_t x, uint32_t y) {
  // Pixel (1, 1) has i = 6: red 106, green 146, blue 3 + 180 = 183 and alpha 177. The last index,
  // 14, gives 234, 74, 233 and 73, so nothing wraps.
  const uint8_t i = uint8_t(y * WIDTH + x);
  return Pixel{uint8_t(10 + 16 * i), uint8_t(200 - 9 * i), uint8_t(3 + 5 * i * i % 250), uint8_t(255 - 13 * i)};
}
uint8_t Grey_Of(uint32_t x, uint32_t y) { return uint8_t(7 + 17 * (y * WIDTH + x)); }

// The expected Data: blue, green, red (, alpha), top row first.
Bytes Expected_Data(bool grey, bool alpha, uint32_t bytes_per_pixel) {
  Bytes data;
  for (uint32_t y = 0; y < HEIGHT; ++y) {
    for (uint32_t x = 0; x < WIDTH; ++x) {
      const Pixel p = Pattern_Pixel(x, y);
      const uint8_t g = Grey_Of(x, y);
      const Bytes colour = grey ? Bytes{g, g, g} : Bytes{p.B, p.G, p.R};
      data.insert(data.end(), colour.begin(), colour.end());
      // A source without alpha gives 255, and alpha matters only when four bytes are asked for:
      // the result has 45 bytes at 3 per pixel and 60 at 4.
      if (bytes_per_pixel == 4) data.push_back(alpha ? p.A : 255);
    }
  }
  return data;
}

Bytes Data_Of(const ImageFileClass& image) {
  // The size comes from the image's own fields, so Data must be the picture they describe; after a
  // header-only load they may belong to a far larger one.
  const size_t size = size_t(image.Width) * image.Height * image.Bytes_Per_Pixel;
  return image.Data == nullptr ? Bytes() : Bytes(image.Data.get(), image.Data.get() + size);
}

std::string Netpbm(const char* magic, const char* extra, uint32_t channels) {
  std::string text = std::string(magic) + "\n";
  if (channels == 4)
    text += "WIDTH 5\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  else
    text += std::string(extra) + "5 3\n255\n";
  for (uint32_t y = 0; y < HEIGHT; ++y) {
    for (uint32_t x = 0; x < WIDTH; ++x) {
      const Pixel p = Pattern_Pixel(x, y);
      if (channels == 1) {
        text += char(Grey_Of(x, y));
        continue;
      }
      text += {char(p.R), char(p.G), char(p.B)};
      if (channels == 4) text += char(p.A);
    }
  }
  return text;
}

// The image ID and colour map are absent; width and height are little-endian at offsets 12 and 14,
// so a height of 8193 (0x2001) is stored as 0x01, 0x20.
Bytes Header(uint8_t type, uint32_t width, uint32_t height, uint8_t depth, uint8_t descriptor) {
  return Bytes{0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(width), uint8_t(width >> 8), uint8_t(height),
               uint8_t(height >> 8), depth, descriptor};
}

// Loads bytes from a memory file.
bool Load_Bytes(ImageFileClass& image, const Bytes& bytes, bool force_32_bit, bool header_only = false) {
  MemoryFileClass file("image.tga");
  if (!bytes.empty()) file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
  return image.Load(&file, force_32_bit, header_only);
}

class ImageFileTest : public LooseFileTestFolder {
 protected:
  void SetUp() override {
    LooseFileTestFolder::SetUp();
    Write("pattern.ppm", Netpbm("P6", "", 3));
    Write("pattern.pam", Netpbm("P7", "", 4));
    Write("pattern.pgm", Netpbm("P5", "", 1));
  }

  // convert's output, registered so that FileClass reads it from disk.
  Bytes Convert(const std::string& arguments, const std::string& output) {
    // ASSERT cannot be used in a function that returns a value, so a failed run goes on and
    // returns whatever bytes there are; callers check the size before indexing.
    EXPECT_TRUE(file_test::Run_Convert(arguments + " " + output)) << arguments;
    Register(output);
    return file_test::Read_File_Bytes(output);
  }
};

TEST_F(ImageFileTest, FilesWrittenByConvert) {
  struct Case {
    const char* Arguments;
    const char* Output;
    uint8_t Type, Depth;
    bool Top_Down, Grey, Alpha;
  };
  // Bottom-up cases flip the picture before marking it BottomLeft, so that the expected data is
  // the same for both row orders.
  const Case cases[] = {
      {"pattern.ppm -flip -orient BottomLeft -type TrueColor", "tc_bottom_up.tga", 2, 24, false, false, false},
      {"pattern.ppm -orient TopLeft -type TrueColor", "tc_top_down.tga", 2, 24, true, false, false},
      {"pattern.pam -flip -orient BottomLeft -type TrueColorMatte", "tca_bottom_up.tga", 2, 32, false, false, true},
      {"pattern.pam -orient TopLeft -type TrueColorMatte", "tca_top_down.tga", 2, 32, true, false, true},
      {"pattern.pgm -flip -orient BottomLeft -type Grayscale", "grey_bottom_up.tga", 3, 8, false, true, false},
      {"pattern.pgm -orient TopLeft -type Grayscale", "grey_top_down.tga", 3, 8, true, true, false},
      {"pattern.ppm -flip -orient BottomLeft -compress RLE -type TrueColor", "rle_bottom_up.tga", 10, 24, false, false,
       false},
      {"pattern.pam -orient TopLeft -compress RLE -type TrueColorMatte", "rle_alpha.tga", 10, 32, true, false, true},
      {"pattern.ppm -set comment Image-ID-text -orient TopLeft -type TrueColor", "with_id.tga", 2, 24, true, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Output);
    const Bytes file = Convert(c.Arguments, c.Output);
    ASSERT_GE(file.size(), 18u);
    EXPECT_EQ(file[2], c.Type);
    EXPECT_EQ(file[16], c.Depth);
    EXPECT_EQ((file[17] & 0x20) != 0, c.Top_Down);
    if (std::string(c.Output) == "with_id.tga") {
      EXPECT_GT(file[0], 0);
    }
    for (bool force : {false, true}) {
      ImageFileClass image;
      ASSERT_TRUE(image.Load_File(c.Output, force, false)) << force;
      EXPECT_EQ(image.Name, c.Output);
      EXPECT_EQ(image.Width, WIDTH);
      EXPECT_EQ(image.Height, HEIGHT);
      EXPECT_EQ(image.Source_Bytes_Per_Pixel, c.Depth / 8u);
      // Grey has one source byte but gives three, so an unforced grey load expects 3 where depth /
      // 8 would say 1.
      const uint32_t bytes = force ? 4 : (c.Grey ? 3 : c.Depth / 8u);
      EXPECT_EQ(image.Bytes_Per_Pixel, bytes);
      EXPECT_EQ(Data_Of(image), Expected_Data(c.Grey, c.Alpha, bytes)) << force;
    }
  }
}

TEST_F(ImageFileTest, ConvertsTypesWeDoNotReadFail) {
  struct Case {
    const char* Arguments;
    const char* Output;
    uint8_t Type;
  };
  const Case cases[] = {
      {"pattern.pgm -compress RLE -type Grayscale", "rle_grey.tga", 11},
      {"pattern.ppm -type Palette", "palette.tga", 1},
  };
  for (const Case& c : cases) {
    const Bytes file = Convert(c.Arguments, c.Output);
    ASSERT_GE(file.size(), 18u);
    EXPECT_EQ(file[2], c.Type);
    ImageFileClass image;
    EXPECT_FALSE(image.Load_File(c.Output, false, false)) << c.Output;
    // The type is refused from the header, so a header-only load fails as well.
    EXPECT_FALSE(image.Load_File(c.Output, true, true)) << c.Output;
  }
}

TEST_F(ImageFileTest, DescriptorBitsAndRowOrder) {
  const Bytes top_down = Convert("pattern.ppm -orient TopLeft -type TrueColor", "rows.tga");
  // Exactly 18 + 45 = 63 bytes and no ID mean that the pixels run from offset 18 to the end, which
  // the row copying below relies on.
  ASSERT_EQ(top_down.size(), 18u + WIDTH * HEIGHT * 3);
  ASSERT_EQ(top_down[0], 0);
  Bytes bottom_up(top_down.begin(), top_down.begin() + 18);
  const size_t row = WIDTH * 3;
  // Copies rows 2, 1 and 0 from offsets 48, 33 and 18; comparing before the decrement lets the
  // unsigned y reach row 0 and then stop.
  for (uint32_t y = HEIGHT; y-- > 0;)
    bottom_up.insert(bottom_up.end(), top_down.begin() + long(18 + y * row), top_down.begin() + long(18 + (y + 1) * row));
  struct Case {
    const Bytes* Source;
    uint8_t Descriptor;
  };
  // Each descriptor is paired with the row order it must mean. For 0x10 the plain picture is
  // expected, so its rows are not mirrored either.
  for (const Case& c : {Case{&bottom_up, 0x00}, Case{&top_down, 0x20},
                        Case{&top_down, 0x10}, Case{&top_down, 0x80}}) {
    Bytes file = *c.Source;
    file[17] = c.Descriptor;
    ImageFileClass image;
    ASSERT_TRUE(Load_Bytes(image, file, false)) << int(c.Descriptor);
    EXPECT_EQ(Data_Of(image), Expected_Data(false, false, 3)) << int(c.Descriptor);
  }
}

TEST_F(ImageFileTest, ColourMapAheadOfTrueColourPixelsIsSkipped) {
  const Bytes plain = Convert("pattern.ppm -orient TopLeft -type TrueColor", "plain.tga");
  ASSERT_EQ(plain[0], 0);
  ASSERT_EQ(plain[1], 0);
  Bytes mapped = plain;
  mapped[1] = 1;     // colour-map type
  mapped[3] = 0;     // first entry
  mapped[5] = 4;     // four entries
  // Rounding 15 bits down to one byte would skip only 4 of the 8 palette bytes and shift every
  // pixel.
  mapped[7] = 15;    // of 15 bits: two bytes each
  const Bytes palette = {1, 2, 3, 4, 5, 6, 7, 8};
  mapped.insert(mapped.begin() + 18, palette.begin(), palette.end());
  ImageFileClass image;
  ASSERT_TRUE(Load_Bytes(image, mapped, true));
  EXPECT_EQ(Data_Of(image), Expected_Data(false, false, 4));
  // A colour map that the file does not hold fails the load.
  mapped.resize(18 + 5);
  EXPECT_FALSE(Load_Bytes(image, mapped, false));
}

TEST_F(ImageFileTest, HeaderOnly) {
  Convert("pattern.pam -orient TopLeft -type TrueColorMatte", "alpha.tga");
  ImageFileClass image;
  ASSERT_TRUE(image.Load_File("alpha.tga", false, true));
  EXPECT_EQ(image.Width, WIDTH);
  EXPECT_EQ(image.Height, HEIGHT);
  EXPECT_EQ(image.Bytes_Per_Pixel, 4u);
  EXPECT_EQ(image.Source_Bytes_Per_Pixel, 4u);
  EXPECT_EQ(image.Data, nullptr);
  ASSERT_TRUE(image.Load_File("alpha.tga", false, false));
  const Bytes loaded = Data_Of(image);
  // A huge header without a body: header only answers true and keeps Data.
  ASSERT_TRUE(Load_Bytes(image, Header(2, 32768, 32768, 24, 0), true, true));
  // Forced to 4 bytes a pixel, this picture would take 2^32 bytes, far over the maximum, which
  // binds only a load that fills Data.
  EXPECT_EQ(image.Width, 32768u);
  EXPECT_EQ(image.Height, 32768u);
  EXPECT_EQ(image.Bytes_Per_Pixel, 4u);
  EXPECT_EQ(image.Source_Bytes_Per_Pixel, 3u);
  ASSERT_NE(image.Data, nullptr);
  // Data_Of would now take 2^32 bytes from a 60-byte block, so the length of the earlier copy is
  // used instead.
  EXPECT_EQ(Bytes(image.Data.get(), image.Data.get() + loaded.size()), loaded);
  EXPECT_EQ(image.Name, "image.tga");
}

TEST_F(ImageFileTest, HostileFilesFail) {
  const Bytes valid = Convert("pattern.ppm -orient TopLeft -type TrueColor", "valid.tga");
  const Bytes rle = Convert("pattern.ppm -orient TopLeft -compress RLE -type TrueColor", "valid_rle.tga");
  const Bytes grey = Convert("pattern.pgm -orient TopLeft -type Grayscale", "valid_grey.tga");
  ImageFileClass image;
  for (const Bytes* file : {&valid, &rle, &grey}) {
    for (size_t size = 0; size < file->size(); ++size) {
      const Bytes truncated(file->begin(), file->begin() + long(size));
      EXPECT_FALSE(Load_Bytes(image, truncated, false)) << size;
      // From 18 bytes on the header is complete and a header-only load may succeed, so only
      // shorter prefixes must fail it.
      if (size < 18) {
        EXPECT_FALSE(Load_Bytes(image, truncated, false, true)) << size;
      }
    }
  }
  EXPECT_EQ(image.Data, nullptr);  // nothing was ever allocated

  struct Case {
    const char* What;
    Bytes File;
    bool Force;
  };
  Bytes past = Header(10, 2, 2, 24, 0x20);
  past.insert(past.end(), {0x80 | 5, 1, 2, 3});  // a run of 6 pixels in a 4-pixel image
  // The 15 bytes of all 5 pixels are present, so it is the packet's length against the 4-pixel
  // image that must fail the load.
  Bytes raw_past = Header(10, 2, 2, 24, 0x20);
  raw_past.push_back(4);  // 5 raw pixels
  raw_past.resize(raw_past.size() + 15, 9);
  // 32768 x 32768 x 4 is 2^32, which is 0 in 32 bits: a size computed that way would seem to fit.
  Bytes over = Header(2, 32768, 32768, 32, 0);
  over.resize(over.size() + 40, 1);
  // Here 40 bytes hold at most 8 packets of 128 pixels, so 1,024 of some 4.3 billion.
  Bytes over_rle = Header(10, 65535, 65535, 32, 0);
  over_rle.resize(over_rle.size() + 40, 0xFF);
  // At 3 bytes a pixel the size still fits 32 bits; it is forcing 4 that makes it 2^32.
  Bytes wrapped = Header(2, 32768, 32768, 24, 0);
  wrapped.resize(wrapped.size() + 40, 1);
  // All 8 bytes of the four 16-bit pixels are there, so only the depth can fail the load; grey24
  // has its full 12 bytes for the same reason.
  Bytes deep16 = Header(2, 2, 2, 16, 0);
  deep16.resize(deep16.size() + 8, 1);
  Bytes grey24 = Header(3, 2, 2, 24, 0);
  grey24.resize(grey24.size() + 12, 1);
  Bytes zero = Header(2, 0, 2, 24, 0);
  // Eight zero bytes make four raw packets of one pixel, a whole 2 x 2 grey picture, which leaves
  // the type as the reason to fail.
  Bytes type11 = Header(11, 2, 2, 8, 0);
  type11.resize(type11.size() + 8, 0);
  const Case cases[] = {
      {"second header of 3 bytes", Bytes(valid.begin(), valid.begin() + 15), false},
      {"run past the image", past, false},
      {"raw packet past the image", raw_past, false},
      {"32768 x 32768 x 32 over 40 bytes", over, false},
      {"32768 x 32768 forced to 32 bits", wrapped, true},
      {"65535 x 65535 x 32 RLE over 40 bytes", over_rle, true},
      {"depth 16", deep16, false},
      {"grey of 24 bits", grey24, false},
      {"zero width", zero, false},
      {"type 11", type11, false},
  };
  for (const Case& c : cases) EXPECT_FALSE(Load_Bytes(image, c.File, c.Force)) << c.What;
  EXPECT_EQ(image.Data, nullptr);
  EXPECT_TRUE(Load_Bytes(image, over, true, true));  // the header itself is acceptable
  EXPECT_FALSE(Load_Bytes(image, deep16, false, true));
}

// The pixel data may take 2^28 bytes: an RLE picture of 8192 x 8192 x 32 bits, whose
// runs fill it, loads; one row more is refused before anything is allocated, although
// its runs would fill it too.
TEST_F(ImageFileTest, PixelDataIsBoundedAt256MiB) {
  for (const uint32_t height : {8192u, 8193u}) {
    Bytes file = Header(10, 8192, height, 32, 0x20);
    // Each packet covers 128 pixels, so 8192 rows need 524,288 packets: about 2.6 MB of file for
    // 256 MB of pixels.
    const uint64_t packets = uint64_t(8192) * height / 128;
    file.reserve(file.size() + packets * 5);
    for (uint64_t i = 0; i < packets; ++i) file.insert(file.end(), {0x80 | 127, 1, 2, 3, 4});
    ImageFileClass image;
    const bool at_bound = uint64_t(8192) * height * 4 <= IMAGE_FILE_MAX_DATA_BYTES;
    // Ties the bound to the two heights: 8192 x 8192 x 4 is exactly 2^28, and one row more adds
    // 32,768 bytes.
    EXPECT_EQ(at_bound, height == 8192u);
    EXPECT_EQ(Load_Bytes(image, file, false), at_bound) << height;
    EXPECT_EQ(image.Data != nullptr, at_bound) << height;
    if (at_bound) {
      // The last pixel is the first pixel's colour: every run was applied.
      const uint8_t* last = image.Data.get() + IMAGE_FILE_MAX_DATA_BYTES - 4;
      EXPECT_TRUE(std::equal(last, last + 4, image.Data.get()));
      // The repeated pixel must not be all zero, or zeroed memory that no run had reached would
      // pass the comparison too.
      EXPECT_NE(std::count(image.Data.get(), image.Data.get() + 4, 0), 4);
    }
  }
}

TEST_F(ImageFileTest, FailedLoadKeepsThePreviousData) {
  Convert("pattern.ppm -orient TopLeft -type TrueColor", "keep.tga");
  ImageFileClass image;
  ASSERT_TRUE(image.Load_File("keep.tga", false, false));
  const Bytes first = Data_Of(image);
  Bytes short_body = file_test::Read_File_Bytes("keep.tga");
  short_body.pop_back();
  EXPECT_FALSE(Load_Bytes(image, short_body, false));
  // Data_Of sizes its copy from the fields, so this holds only if they are unchanged as well.
  EXPECT_EQ(Data_Of(image), first);
  EXPECT_FALSE(image.Load_File("missing.tga", false, false));
  EXPECT_FALSE(image.Load(nullptr, false, false));
}

TEST_F(ImageFileTest, FailedFullLoadKeepsTheSizesOfTheDataKept) {
  // A 2 x 2 top-down picture, then 64 x 64 files whose pixels are cut short.
  Bytes small = Header(2, 2, 2, 24, 0x20);
  for (uint8_t i = 0; i < 12; ++i) small.push_back(i);
  Bytes cut = Header(2, 64, 64, 32, 0x20);
  cut.resize(cut.size() + 100, 7);
  Bytes cut_rle = Header(10, 64, 64, 24, 0x20);
  cut_rle.insert(cut_rle.end(), {0x80 | 127, 1, 2, 3});  // 128 of 4,096 pixels
  for (const Bytes* file : {&cut, &cut_rle}) {
    // Forcing would make Bytes_Per_Pixel 4 while the kept picture has 3, so a field set too early
    // shows up below.
    for (const bool force : {false, true}) {
      ImageFileClass image;
      ASSERT_TRUE(Load_Bytes(image, small, false));
      const Bytes first = Data_Of(image);
      EXPECT_FALSE(Load_Bytes(image, *file, force));
      EXPECT_EQ(image.Width, 2u);
      EXPECT_EQ(image.Height, 2u);
      EXPECT_EQ(image.Bytes_Per_Pixel, 3u);
      EXPECT_EQ(image.Source_Bytes_Per_Pixel, 3u);
      ASSERT_NE(image.Data, nullptr);
      EXPECT_EQ(Bytes(image.Data.get(), image.Data.get() + first.size()), first);
    }
  }
}

}  // namespace image_file_test
