/*
 * Checks the colour type's byte conversions, arithmetic, comparison and random draws against
 * values worked out by hand. The conversion tests compare exactly where the expected value is the
 * same float product, and within a tolerance for 128/255. The random test replays the global
 * generator from the same seed, so it reseeds before each sequence it compares.
 */
#include "KWMath/RGBA.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(RGBATest, DefaultIsOpaqueWhite) {
  const RGBA white;
  EXPECT_EQ(white, RGBA(1, 1, 1, 1));
}

TEST(RGBATest, BytesAreMaskedIntsAreNot) {
  // 300 is 0x12C, whose low 8 bits are 0x2C = 44, while the Ints form below keeps the full 300.
  // Likewise 0x180 keeps only 0x80 = 128.
  const RGBA colour = RGBA::RGBA_Bytes(255, 128, 0, 300);
  EXPECT_EQ(colour.R, 1.0f);
  EXPECT_NEAR(colour.G, 0.50196f, 1e-5f);
  EXPECT_EQ(colour.B, 0.0f);
  EXPECT_EQ(colour.A, 44.0f * RGBA::BYTE_TO_FLOAT);
  const RGBA ints = RGBA::RGBA_Ints(255, 128, 0, 300);
  EXPECT_EQ(ints.A, 300.0f * RGBA::BYTE_TO_FLOAT);
  RGBA one;
  one.Set_Green_Byte(0x180);
  EXPECT_EQ(one.G, 128.0f * RGBA::BYTE_TO_FLOAT);
  EXPECT_EQ(one.R, 1.0f);
}

TEST(RGBATest, GetBytesTruncatesAndWraps) {
  struct Case {
    float Value;
    uint8_t Byte;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 0.5 gives 127.5, cut to 127. -255 wraps to 256 - 255 = 1. The infinities and 3e38 saturate at
  // the 64-bit limits, whose low bytes are 0xFF at the top and 0 at the bottom.
  const Case cases[] = {
      {0.5f, 127},   {1.0f, 255}, {0.0f, 0},   {1.2f, 50},  // 306 keeps its low 8 bits
      {-1.0f, 1},                                           // -255
      {std::nanf(""), 0},        {inf, 0xFF},  {-inf, 0},   {3e38f, 0xFF},
  };
  for (const Case& c : cases) {
    uint8_t bytes[4] = {9, 9, 9, 9};
    RGBA(c.Value, 0, 1, 0.5f).Get_Bytes(bytes);
    EXPECT_EQ(bytes[0], c.Byte) << c.Value;
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 255);
    EXPECT_EQ(bytes[3], 127);
  }
}

TEST(RGBATest, ArithmeticAndComparison) {
  const RGBA a(1, 0.5f, 0.25f, 1);
  EXPECT_EQ(a - RGBA(0.5f, 0.5f, 0.25f, 0), RGBA(0.5f, 0, 0, 1));
  EXPECT_EQ(a * 2.0f, RGBA(2, 1, 0.5f, 2));
  EXPECT_TRUE(a != RGBA(1, 0.5f, 0.25f, 0.5f));
  const RGBA nan(std::nanf(""), 0, 0, 0);
  EXPECT_FALSE(nan == nan);
  EXPECT_TRUE(nan != nan);
}

TEST(RGBATest, RandomColoursDrawInTheirOrder) {
  RandomClass& global = RandomClass::Get_Global();
  global.Set_Seed(1234);
  const RGBA all = RGBA_Random(0.0f, 1.0f);
  global.Set_Seed(1234);
  const float first = Get_Global_Random_Float(0.0f, 1.0f);
  const float second = Get_Global_Random_Float(0.0f, 1.0f);
  const float third = Get_Global_Random_Float(0.0f, 1.0f);
  const float fourth = Get_Global_Random_Float(0.0f, 1.0f);
  // The first draw is alpha, so it comes last in the constructor's R, G, B, A order.
  EXPECT_EQ(all, RGBA(second, third, fourth, first));
  ASSERT_FALSE(first == second && second == third);  // the draws differ

  global.Set_Seed(99);
  const RGBA rgb = RGBA_Random_RGB(2.0f, 4.0f, 0.75f);
  global.Set_Seed(99);
  const float r = Get_Global_Random_Float(2.0f, 4.0f);
  const float g = Get_Global_Random_Float(2.0f, 4.0f);
  const float b = Get_Global_Random_Float(2.0f, 4.0f);
  EXPECT_EQ(rgb, RGBA(r, g, b, 0.75f));
  EXPECT_GE(rgb.R, 2.0f);
  EXPECT_LE(rgb.R, 4.0f);
}

}  // namespace
