/*
 * Checks the RGBE conversions, headers and pixel coding by comparing exact bytes or text where the
 * form is fixed, and decoded floats within a tolerance where precision is lost. A round trip
 * writes into one memory file, copies its bytes out with Contents_Of and puts them in a fresh
 * InputFile, so reading starts at byte 0 and sees only what was written. Failing input is judged
 * by both the result and the message captured from standard error. The last two tests exchange
 * disk files with ImageMagick's convert in each direction, which exposes a mistake that our reader
 * and writer share and a round trip would hide.
 */
#include "KWData/RGBE.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "KWFile/MemoryFile.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/KWFile/testdata/ImageTools.h"
#include "testing/ScopedProcessLocale.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Answers a copy, so the bytes outlive the file. A null buffer gives an empty vector, because
// adding a size to a null pointer to form the range would not be valid.
Bytes Contents_Of(MemoryFileClass& file) {
  const uint8_t* data = file.Get_Buffer();
  return data == nullptr ? Bytes() : Bytes(data, data + file.Size());
}

std::string Text_Of(MemoryFileClass& file) {
  const Bytes bytes = Contents_Of(file);
  return std::string(bytes.begin(), bytes.end());
}

// A memory file holding the bytes, open for reading at the start.
struct InputFile {
  explicit InputFile(const Bytes& bytes) { File.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size())); }
  // Goes through the byte constructor using the string's own length, so NUL bytes inside the text
  // reach the file.
  explicit InputFile(const std::string& text) : InputFile(Bytes(text.begin(), text.end())) {}
  MemoryFileClass File;
};

// Runs the plane encoder on bytes and answers what it wrote.
Bytes Encode_Plane(const Bytes& plane) {
  MemoryFileClass file;
  file.Open(FileClass::MODE_WRITE);
  // EXPECT rather than ASSERT: a googletest ASSERT returns without a value, which does not compile
  // in a function that answers Bytes.
  EXPECT_EQ(RGBE_Write_Bytes_RLE(&file, plane.data(), int32_t(plane.size())), RGBE_RETURN_SUCCESS);
  return Contents_Of(file);
}

// The largest error of a channel decoded from RGBE: one step of the shared exponent.
float RGBE_Step(const float* rgb) {
  // The brightest channel sets the exponent for all three. Its mantissa is at least 128, so one
  // step is at most v / 128. For v = 1 the pixel has E 129 and a step of 2^-7, exactly 1/128; for
  // v = 0.75 E is 128, the step is 1/256 and the bound is looser than needed. `rgb` must point at
  // the pixel's first channel.
  const float v = std::max({rgb[0], rgb[1], rgb[2]});
  return v / 128.0f;
}

// Test image: smooth ramps with runs of equal pixels, every value within [0, 1].
std::vector<float> Test_Image(int32_t width, int32_t height) {
  std::vector<float> pixels;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Red holds for five pixels and repeats after 35. Column 0 has red 0, so a flat scanline of
      // this image never begins with the bytes 2, 2 that mark an encoded one.
      const float run = float((x / 5) % 7) / 7.0f;
      pixels.push_back(run);
      // Green depends on the row alone and is never 0, so no pixel is black and the tolerance from
      // RGBE_Step stays above zero. With height 5 the rows hold 1/6 to 5/6.
      pixels.push_back(float(y + 1) / float(height + 1));
      // Blue jumps to 0.25 at every third pixel and otherwise climbs with x, which breaks up runs
      // and gives the plane encoder literals to write.
      pixels.push_back(x % 3 == 0 ? 0.25f : 0.75f * float(x) / float(width));
    }
  }
  return pixels;
}

TEST(RGBETest, FloatConversionsOfThePartsExample) {
  uint8_t rgbe[4];
  Float_To_RGBE(rgbe, 1.0f, 0.5f, 0.25f);
  // 1.0 is 0.5 x 2^1, so E is 128 + 1 = 129 and the red mantissa is 0.5 x 256 = 128; the other two
  // share that exponent and get 64 and 32. Decoding multiplies by 2^(129 - 136) = 1/128, which
  // brings these powers of two back exactly, hence the equality checks.
  EXPECT_EQ(Bytes(rgbe, rgbe + 4), (Bytes{128, 64, 32, 129}));
  float r, g, b;
  RGBE_To_Float(r, g, b, rgbe);
  EXPECT_EQ(r, 1.0f);
  EXPECT_EQ(g, 0.5f);
  EXPECT_EQ(b, 0.25f);
  // With E 0 the mantissas are ignored, even when they are not 0.
  const uint8_t black[4] = {200, 10, 10, 0};
  RGBE_To_Float(r, g, b, black);
  EXPECT_EQ(r + g + b, 0.0f);
  const uint8_t unit[4] = {1, 0, 0, 136};  // no half step: byte 1 at E 136 is exactly 1
  RGBE_To_Float(r, g, b, unit);
  EXPECT_EQ(r, 1.0f);
}

TEST(RGBETest, NaNInfiniteNegativeAndHugeChannels) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float R, G, B;
    Bytes Expected;
  };
  // With E 255 a mantissa step is 2^119. In the row with 2^127, red is clamped to 255 steps while
  // green, 2^126, is 2^7 = 128 steps. Beside RGBE_MAX_VALUE a channel of 1.0 is far less than one
  // step and becomes 0.
  const Case cases[] = {
      {nan, nan, nan, {0, 0, 0, 0}},
      {-1.0f, -inf, 0.0f, {0, 0, 0, 0}},
      {1e-33f, 0.0f, 0.0f, {0, 0, 0, 0}},            // below 1e-32: black
      {nan, 1.0f, -2.0f, {0, 128, 0, 129}},          // NaN and negative channels give 0
      {inf, 0.0f, 0.0f, {255, 0, 0, 255}},           // clamped to 255 x 2^119
      {0x1p127f, 0x1p126f, 0.0f, {255, 128, 0, 255}},  // 2^127 would need E 256
      {RGBE_MAX_VALUE, 1.0f, 0.0f, {255, 0, 0, 255}},
      {std::numeric_limits<float>::max(), inf, nan, {255, 255, 0, 255}},
  };
  for (const Case& c : cases) {
    uint8_t rgbe[4];
    Float_To_RGBE(rgbe, c.R, c.G, c.B);
    EXPECT_EQ(Bytes(rgbe, rgbe + 4), c.Expected) << c.R << " " << c.G << " " << c.B;
  }
  // The largest pixel decodes to 255 x 2^119, still below the largest float, so no RGBE pixel
  // decodes to infinity.
  const uint8_t top[4] = {255, 255, 255, 255};
  float r, g, b;
  RGBE_To_Float(r, g, b, top);
  EXPECT_EQ(r, RGBE_MAX_VALUE);
  EXPECT_TRUE(std::isfinite(g));
}

TEST(RGBETest, HeaderWithoutInfo) {
  MemoryFileClass file;
  file.Open(FileClass::MODE_WRITE);
  ASSERT_EQ(RGBE_Write_Header(&file, 640, 480, nullptr), RGBE_RETURN_SUCCESS);
  // The size line puts the height first while the arguments put the width first; unequal sizes
  // make a swap visible.
  EXPECT_EQ(Text_Of(file), "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y 480 +X 640\n");
}

TEST(RGBETest, HeaderWithInfoReadsBack) {
  RGBEHeaderInfo info;
  info.Valid = RGBE_VALID_PROGRAMTYPE | RGBE_VALID_GAMMA | RGBE_VALID_EXPOSURE;
  std::strcpy(info.Program_Type, "RADIANCE");
  info.Gamma = 2.2f;
  info.Exposure = 0.5f;
  MemoryFileClass file;
  file.Open(FileClass::MODE_WRITE);
  ASSERT_EQ(RGBE_Write_Header(&file, 3, 2, &info), RGBE_RETURN_SUCCESS);
  EXPECT_EQ(Text_Of(file), "#?RADIANCE\nGAMMA=2.2\nEXPOSURE=0.5\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n");
  InputFile input(Contents_Of(file));
  RGBEHeaderInfo read;
  // A stale value shows that reading resets the record: were the flags merely added to it, Valid
  // would end as 99 | 7 = 103 instead of 7.
  read.Valid = 99;
  int32_t width = 0, height = 0;
  ASSERT_EQ(RGBE_Read_Header(&input.File, &width, &height, &read), RGBE_RETURN_SUCCESS);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  EXPECT_EQ(read.Valid, info.Valid);
  EXPECT_STREQ(read.Program_Type, "RADIANCE");
  // 2.2 has no exact float form, so a few units in the last place are allowed; 0.5 is exact and
  // compared as such.
  EXPECT_FLOAT_EQ(read.Gamma, 2.2f);
  EXPECT_EQ(read.Exposure, 0.5f);
}

TEST(RGBETest, HeaderNumbersIgnoreADecimalCommaLocale) {
  // scripts/install-deps.sh generates this locale; without it the test cannot show
  // anything, so it fails rather than skips.
  ScopedProcessLocale german("de_DE.UTF-8");
  ASSERT_TRUE(german.Set) << "locale de_DE.UTF-8 is missing: run scripts/install-deps.sh";
  char comma[16];
  std::snprintf(comma, sizeof comma, "%g", 2.5);
  ASSERT_STREQ(comma, "2,5");  // the locale is in force

  RGBEHeaderInfo info;
  info.Valid = RGBE_VALID_GAMMA | RGBE_VALID_EXPOSURE;
  info.Gamma = 2.2f;
  info.Exposure = 0.5f;
  MemoryFileClass file;
  file.Open(FileClass::MODE_WRITE);
  ASSERT_EQ(RGBE_Write_Header(&file, 3, 2, &info), RGBE_RETURN_SUCCESS);
  EXPECT_EQ(Text_Of(file), "#?RGBE\nGAMMA=2.2\nEXPOSURE=0.5\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n");

  // The reading direction under the same locale. A parser that followed it would stop at the point
  // and take 1.8 as 1 and 0.25 as 0.
  InputFile input("#?RGBE\nGAMMA=1.8\nEXPOSURE=0.25\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n");
  RGBEHeaderInfo read;
  int32_t width = 0, height = 0;
  ASSERT_EQ(RGBE_Read_Header(&input.File, &width, &height, &read), RGBE_RETURN_SUCCESS);
  EXPECT_FLOAT_EQ(read.Gamma, 1.8f);
  EXPECT_EQ(read.Exposure, 0.25f);
}

TEST(RGBETest, HeaderReadingKeepsAtMost15ProgramCharactersAndSkipsOtherLines) {
  InputFile input(std::string("#?ABCDEFGHIJKLMNOPQRS extra\r\nPRIMARIES=0 1\nFORMAT=32-bit_rle_rgbe\n\n-Y 7 +X 9\n"));
  RGBEHeaderInfo info;
  int32_t width = 0, height = 0;
  ASSERT_EQ(RGBE_Read_Header(&input.File, &width, &height, &info), RGBE_RETURN_SUCCESS);
  // Program_Type has 16 chars, so 15 letters and the ending NUL fit: the 19 letters are cut after
  // O.
  EXPECT_STREQ(info.Program_Type, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(info.Valid, RGBE_VALID_PROGRAMTYPE);
  EXPECT_EQ(info.Gamma, 1.0f);
  EXPECT_EQ(width, 9);
  EXPECT_EQ(height, 7);
  // The "#?" line is optional, and a null info simply discards what the header says.
  InputFile bare(std::string("FORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n"));
  EXPECT_EQ(RGBE_Read_Header(&bare.File, &width, &height, nullptr), RGBE_RETURN_SUCCESS);
}

TEST(RGBETest, MalformedHeadersFailWithTheirMessage) {
  const std::string format = "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n";
  struct Case {
    std::string Text;
    const char* Message;
  };
  // Most rows break one rule after a valid start. In the third the blank line ends the header
  // lines before FORMAT is seen. 8193 x 8192 is 8192 pixels over the limit, and the twenty-digit
  // height fits no 64-bit integer, so it must be refused rather than wrapped into a plausible
  // size.
  const Case cases[] = {
      {format + "+X 640 -Y 480\n", "RGBE bad file format: missing image size specifier\n"},
      {format + "-Y 480\n", "RGBE bad file format: missing image size specifier\n"},
      {"#?RGBE\n\nFORMAT=32-bit_rle_rgbe\n", "RGBE bad file format: no FORMAT specifier found\n"},
      {"#?RGBE\nFORMAT=32-bit_rle_rgbe\n-Y 1 +X 1\n",
       "RGBE bad file format: missing blank line after FORMAT specifier\n"},
      {format + "-Y 0 +X 640\n", "RGBE bad file format: bad image size\n"},
      {format + "-Y 10 +X -3\n", "RGBE bad file format: bad image size\n"},
      {format + "-Y 8193 +X 8192\n", "RGBE bad file format: bad image size\n"},
      {format + "-Y 99999999999999999999 +X 1\n", "RGBE bad file format: bad image size\n"},
      {"#?RGBE\nGAMMA=1\n", "RGBE read error"},
      {"", "RGBE read error"},
  };
  for (const Case& c : cases) {
    InputFile input(c.Text);
    int32_t width = -5, height = -5;
    // Capturing must start before the call and be ended by GetCapturedStderr before the next row,
    // since googletest allows one capture of the stream at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(RGBE_Read_Header(&input.File, &width, &height, nullptr), RGBE_RETURN_FAILURE) << c.Text;
    const std::string printed = testing::internal::GetCapturedStderr();
    // rfind from position 0 tests for a prefix, because the read error rows give only the start of
    // the message.
    EXPECT_EQ(printed.rfind(c.Message, 0), 0u) << c.Text << " printed " << printed;
    // A failed read leaves the caller's sizes untouched.
    EXPECT_EQ(width, -5);
  }
  testing::internal::CaptureStderr();
  // An unknown kind still prints a general message and answers failure.
  EXPECT_EQ(RGBE_Error(7, "anything"), RGBE_RETURN_FAILURE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "RGBE error: anything\n");
  // Exactly 2^26 pixels is accepted, and each output pointer may be null. Only the header is read,
  // so no pixels need follow.
  InputFile largest(format + "-Y 8192 +X 8192\n");
  EXPECT_EQ(RGBE_Read_Header(&largest.File, nullptr, nullptr, nullptr), RGBE_RETURN_SUCCESS);
}

// The header is read only within its bounds of bytes and lines: a header that reaches
// them is read, one byte or line past them fails having read no further, and so does
// one endless line.
TEST(RGBETest, HeaderIsReadWithinItsBytesAndLines) {
  const std::string tail = "FORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n";
  const auto header_of = [&](int32_t filler_lines, size_t bytes) {
    // "#?RGBE\n", filler lines, then the tail; the first filler line takes what is left
    // of `bytes`.
    std::string text = "#?RGBE\n";
    // The LF of the first filler line is part of `rest`, so `bytes` must leave at least 1 here or
    // the unsigned subtraction wraps. For one filler line and 65536 bytes: 65536 - 7 - 34 = 65495,
    // that is 65494 letters and the LF. Each further filler line costs two bytes.
    const size_t rest = bytes - text.size() - tail.size() - size_t(filler_lines - 1) * 2;
    text += std::string(rest - 1, 'c') + "\n";
    for (int32_t i = 1; i < filler_lines; ++i) text += "c\n";
    return text + tail;
  };
  const int32_t least_lines = 4;  // "#?RGBE", FORMAT, blank, size
  struct Case {
    const char* Label;
    std::string Text;
    bool Read;
  };
  // The line rows use 4000 bytes, far below the byte bound, so the line count alone decides: 1020
  // filler lines plus the four required ones make 1024, and one more fails.
  const Case cases[] = {
      {"bytes at the bound", header_of(1, RGBE_HEADER_MAX_BYTES), true},
      {"one byte past it", header_of(1, RGBE_HEADER_MAX_BYTES + 1), false},
      {"one byte past it, a CR", [&] {
         std::string text = header_of(1, RGBE_HEADER_MAX_BYTES + 1);
         // Index 7 is the first filler byte, just after the seven of the "#?RGBE" line. The total
         // stays one byte over the bound although this byte is dropped from its line.
         text[7] = '\r';
         return text;
       }(), false},
      {"lines at the bound", header_of(RGBE_HEADER_MAX_LINES - least_lines, 4000), true},
      {"one line past it", header_of(RGBE_HEADER_MAX_LINES - least_lines + 1, 4000), false},
      {"one endless line", "#?RGBE\n" + std::string(8 << 20, 'x'), false},
      {"endless blank-free lines", "#?RGBE\n" + [] {
         std::string lines;
         // At eight bytes a line, 1024 lines take only 8192 bytes, so the line bound stops this
         // one before the byte bound.
         for (int i = 0; i < 200000; ++i) lines += "GAMMA=1\n";
         return lines;
       }(), false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.Label);
    InputFile input(row.Text);
    int32_t width = -5, height = -5;
    testing::internal::CaptureStderr();
    const int32_t result = RGBE_Read_Header(&input.File, &width, &height, nullptr);
    const std::string printed = testing::internal::GetCapturedStderr();
    if (row.Read) {
      EXPECT_EQ(result, RGBE_RETURN_SUCCESS) << printed;
      EXPECT_EQ(width, 3);
      EXPECT_EQ(height, 2);
      // The reader stops right after the size line's LF, which is where the pixels begin; reading
      // ahead would lose their first bytes.
      EXPECT_EQ(input.File.Tell(), int32_t(row.Text.size()));
    } else {
      EXPECT_EQ(result, RGBE_RETURN_FAILURE);
      EXPECT_EQ(printed, "RGBE bad file format: header too long\n");
      EXPECT_LE(input.File.Tell(), RGBE_HEADER_MAX_BYTES);
      EXPECT_EQ(width, -5);
    }
  }
  // CR and NUL bytes are dropped from the lines, as FileClass::Read_Line drops them, and
  // count against the bound.
  InputFile carriage("#?RGBE\r\nFORMAT=32-bit_rle_rgbe\r\n\r\n-Y 2 +X 3\r\n");
  int32_t width = 0, height = 0;
  EXPECT_EQ(RGBE_Read_Header(&carriage.File, &width, &height, nullptr), RGBE_RETURN_SUCCESS);
  EXPECT_EQ(width * 10 + height, 32);
  // The explicit length of 42 keeps the text after the embedded NUL, where a plain literal would
  // end.
  InputFile nul(std::string("#?RGBE\n\0FORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n", 42));
  EXPECT_EQ(RGBE_Read_Header(&nul.File, &width, &height, nullptr), RGBE_RETURN_SUCCESS);
}

TEST(RGBETest, PlaneEncodings) {
  EXPECT_EQ(Encode_Plane(Bytes(10, 7)), (Bytes{138, 7}));
  // A short run is written as a run when it reaches exactly up to a long one: two 1s become 130, 1
  // before the four 2s.
  EXPECT_EQ(Encode_Plane(Bytes{1, 1, 2, 2, 2, 2}), (Bytes{130, 1, 132, 2}));
  Bytes distinct(200);
  for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = uint8_t(i);
  // A literal holds at most 128 bytes, so 200 distinct ones split into 128 and 72. Code 128 is
  // therefore a full literal, and runs start above it.
  Bytes expected{128};
  expected.insert(expected.end(), distinct.begin(), distinct.begin() + 128);
  expected.push_back(72);
  expected.insert(expected.end(), distinct.begin() + 128, distinct.end());
  EXPECT_EQ(Encode_Plane(distinct), expected);
  // A run holds at most 127, since 128 + 127 is 255: 300 = 127 + 127 + 46, and the last code is
  // 128 + 46 = 174.
  EXPECT_EQ(Encode_Plane(Bytes(300, 9)), (Bytes{255, 9, 255, 9, 174, 9}));
  // A run of three is too short to end a literal here, so the four bytes stay together.
  EXPECT_EQ(Encode_Plane(Bytes{5, 6, 6, 6}), (Bytes{4, 5, 6, 6, 6}));
  EXPECT_EQ(Encode_Plane(Bytes{4, 4}), (Bytes{130, 4}));
}

TEST(RGBETest, ScanlinesBelowEightPixelsAreFlat) {
  const std::vector<float> pixels = Test_Image(7, 2);
  MemoryFileClass file;
  file.Open(FileClass::MODE_WRITE);
  ASSERT_EQ(RGBE_Write_Pixels_RLE(&file, pixels.data(), 7, 2), RGBE_RETURN_SUCCESS);
  EXPECT_EQ(file.Size(), 7 * 2 * 4);
  const std::vector<float> eight = Test_Image(8, 2);
  MemoryFileClass rle;
  rle.Open(FileClass::MODE_WRITE);
  ASSERT_EQ(RGBE_Write_Pixels_RLE(&rle, eight.data(), 8, 2), RGBE_RETURN_SUCCESS);
  const Bytes bytes = Contents_Of(rle);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{2, 2, 0, 8}));
}

TEST(RGBETest, PixelsRoundTripFlatAndEncoded) {
  // Width 3 is flat from both writers and 8 is the narrowest encoded one. 300 needs both width
  // bytes of the scanline start: 2, 2, 1, 44.
  for (int32_t width : {3, 8, 40, 300}) {
    const int32_t height = 5;
    const std::vector<float> pixels = Test_Image(width, height);
    for (bool encoded : {false, true}) {
      MemoryFileClass file;
      file.Open(FileClass::MODE_WRITE);
      ASSERT_EQ(encoded ? RGBE_Write_Pixels_RLE(&file, pixels.data(), width, height)
                        : RGBE_Write_Pixels(&file, pixels.data(), width * height),
                RGBE_RETURN_SUCCESS);
      InputFile input(Contents_Of(file));
      // The encoded reader also takes flat files: a scanline not starting 2, 2 is flat.
      std::vector<float> read(pixels.size(), -1.0f);
      ASSERT_EQ(RGBE_Read_Pixels_RLE(&input.File, read.data(), width, height), RGBE_RETURN_SUCCESS);
      for (size_t i = 0; i < pixels.size(); ++i)
        ASSERT_NEAR(read[i], pixels[i], RGBE_Step(&pixels[i / 3 * 3])) << width << " " << i;
      // Nothing may be left over: surplus bytes would mean that writer and reader disagree on the
      // length.
      EXPECT_EQ(input.File.Tell(), input.File.Size());
    }
  }
}

TEST(RGBETest, MalformedScanlinesFail) {
  struct Case {
    Bytes Data;
    const char* Message;
  };
  // Each row is read as one scanline of width 8. In the fifth, a run of 6 is fine but the run of 3
  // after it would make 9. In the sixth, the run of 8 fills the red plane and the data ends inside
  // the first pair of the green one.
  const Case cases[] = {
      {{2, 2, 0, 9}, "RGBE bad file format: wrong scanline width\n"},
      {{2, 2, 0, 8, 0, 1}, "RGBE bad file format: bad scanline data\n"},     // count 0
      {{2, 2, 0, 8, 137, 1}, "RGBE bad file format: bad scanline data\n"},   // run of 9
      {{2, 2, 0, 8, 9, 1}, "RGBE bad file format: bad scanline data\n"},     // literal of 9
      {{2, 2, 0, 8, 134, 1, 131, 2}, "RGBE bad file format: bad scanline data\n"},
      {{2, 2, 0, 8, 136, 1, 136}, "RGBE read error"},                          // cut pair
      {{2, 2, 0, 8, 4, 1, 2}, "RGBE read error"},                              // cut literal
      {{2, 2}, "RGBE read error"},
      {{9, 9, 9, 9, 1, 2}, "RGBE read error"},                                 // flat, cut
  };
  for (const Case& c : cases) {
    InputFile input(c.Data);
    std::vector<float> out(8 * 3, -1.0f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RGBE_Read_Pixels_RLE(&input.File, out.data(), 8, 1), RGBE_RETURN_FAILURE);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.rfind(c.Message, 0), 0u) << printed;
  }
}

// convert's text form: "# ImageMagick pixel enumeration: W,H,65535,..." then
// "x,y: (r,g,b)" per pixel. Values as 0..1.
bool Parse_Pixel_Text(const std::string& path, int32_t& width, int32_t& height,
                      std::vector<float>& pixels) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return false;
  int32_t max = 0;
  if (std::sscanf(line.c_str(), "# ImageMagick pixel enumeration: %d,%d,%d", &width, &height, &max) != 3)
    return false;
  // Pixels that no line names keep -1, which lies outside any tolerance used on values of 0 to 1,
  // so a gap in the text fails the comparison.
  pixels.assign(size_t(width) * size_t(height) * 3, -1.0f);
  while (std::getline(in, line)) {
    int32_t x, y;
    double r, g, b;
    // Reading as double takes whole and fractional values alike. The text after the third number
    // is ignored, so an alpha channel or colour name there does no harm.
    if (std::sscanf(line.c_str(), "%d,%d: (%lf,%lf,%lf", &x, &y, &r, &g, &b) != 5) return false;
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    float* out = &pixels[(size_t(y) * size_t(width) + size_t(x)) * 3];
    out[0] = float(r / max);
    out[1] = float(g / max);
    out[2] = float(b / max);
  }
  return true;
}

class RGBEImageMagickTest : public file_test::ScratchFolderTest {};

TEST_F(RGBEImageMagickTest, ConvertReadsOurFlatAndEncodedFiles) {
  struct Case {
    const char* Name;
    int32_t Width, Height;
    bool Encoded;
  };
  // The first file is wide enough for run-length encoding yet written flat, so convert has to tell
  // the two forms apart by the data.
  for (const Case& c : {Case{"flat.hdr", 10, 4, false}, Case{"rle.hdr", 40, 6, true}}) {
    const std::vector<float> pixels = Test_Image(c.Width, c.Height);
    MemoryFileClass file;
    file.Open(FileClass::MODE_WRITE);
    ASSERT_EQ(RGBE_Write_Header(&file, c.Width, c.Height, nullptr), RGBE_RETURN_SUCCESS);
    ASSERT_EQ(c.Encoded ? RGBE_Write_Pixels_RLE(&file, pixels.data(), c.Width, c.Height)
                        : RGBE_Write_Pixels(&file, pixels.data(), c.Width * c.Height),
              RGBE_RETURN_SUCCESS);
    file_test::Write_File_Bytes(c.Name, Contents_Of(file));
    const std::string text = std::string(c.Name) + ".txt";
    // The "txt:" prefix tells convert to write its pixel listing.
    ASSERT_TRUE(file_test::Run_Convert(std::string(c.Name) + " txt:" + text)) << c.Name;
    int32_t width = 0, height = 0;
    std::vector<float> seen;
    ASSERT_TRUE(Parse_Pixel_Text(text, width, height, seen)) << c.Name;
    EXPECT_EQ(width, c.Width);
    EXPECT_EQ(height, c.Height);
    // Must hold before the loop, which indexes both vectors with the same i.
    ASSERT_EQ(seen.size(), pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i)
      ASSERT_NEAR(seen[i], pixels[i], RGBE_Step(&pixels[i / 3 * 3]) + 1.0f / 65535) << c.Name << " " << i;
  }
}

TEST_F(RGBEImageMagickTest, WeReadAFileConvertWrites) {
  // A known image in convert's text form, 16 bits per channel.
  const int32_t width = 24, height = 3;
  std::ostringstream known;
  known << "# ImageMagick pixel enumeration: " << width << "," << height << ",65535,rgb\n";
  std::vector<float> expected;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // The steps keep each channel within 16 bits: red reaches 5 x 8192 = 40960, green 41000, and
      // blue falls to 65535 - 23 x 2000 = 19535. Red repeats over four pixels, so there are runs
      // as well as changing bytes.
      const int32_t r = (x / 4) * 8192, g = y * 20000 + 1000, b = 65535 - x * 2000;
      known << x << "," << y << ": (" << r << "," << g << "," << b << ")\n";
      for (int32_t v : {r, g, b}) expected.push_back(float(v) / 65535.0f);
    }
  }
  file_test::Write_File_Text("known.txt", known.str());
  ASSERT_TRUE(file_test::Run_Convert("known.txt known.hdr"));
  const Bytes bytes = file_test::Read_File_Bytes("known.hdr");
  InputFile input(bytes);
  int32_t w = 0, h = 0;
  ASSERT_EQ(RGBE_Read_Header(&input.File, &w, &h, nullptr), RGBE_RETURN_SUCCESS);
  // The sizes are asserted before reading pixels because the buffer below is sized from the known
  // image, not from the file's header.
  ASSERT_EQ(w, width);
  ASSERT_EQ(h, height);
  std::vector<float> read(expected.size(), -1.0f);
  // Continues where the header reader stopped, and takes whichever pixel form convert chose.
  ASSERT_EQ(RGBE_Read_Pixels_RLE(&input.File, read.data(), w, h), RGBE_RETURN_SUCCESS);
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(read[i], expected[i], RGBE_Step(&expected[i / 3 * 3]) + 1.0f / 65535) << i;
}

}  // namespace
