/*
 * Checks the text that each Value_To_Text overload writes, from plain scalars and extreme values
 * to vectors, strings and names. The tests get their texts through Text_Of, which also checks the
 * converter's answer. Expected values are literals, joined for very long numbers by Printf_F,
 * which formats in the locale then in force and so is used only where no decimal comma locale is
 * set.
 */
#include "KWData/ValueToText.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testing/ScopedProcessLocale.h"

namespace value_text_test {

// The argument's exact type picks the overload, hence the casts in the cases. The output starts as
// "stale", so a converter that leaves it untouched fails even where the empty text is expected.
template <typename T>
std::string Text_Of(const T& value) {
  KW_string out = "stale";
  EXPECT_TRUE(Value_To_Text(&value, out));
  return out;
}

// printf's own "%f" text of a double, at full length.
std::string Printf_F(double value) {
  // The first call only measures; its count leaves out the terminator, so one byte is added.
  std::vector<char> buffer(size_t(std::snprintf(nullptr, 0, "%f", value)) + 1);
  std::snprintf(buffer.data(), buffer.size(), "%f", value);
  return buffer.data();
}

TEST(ValueToTextTest, Scalars) {
  struct Case {
    std::string Got;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {Text_Of(1.5f), "1.500000"},
      {Text_Of(-0.25), "-0.250000"},
      {Text_Of(false), "false"},
      {Text_Of(true), "true"},
      {Text_Of(uint8_t(65)), "A"},
      {Text_Of(uint8_t(0)), ""},
      {Text_Of(int8_t(66)), "B"},
      {Text_Of(int8_t(0)), ""},
      {Text_Of(uint16_t(65535)), "65535"},
      {Text_Of(int16_t(-5)), "-5"},
      {Text_Of(uint32_t(4294967295u)), "4294967295"},
      {Text_Of(int32_t(INT32_MIN)), "-2147483648"},
      {Text_Of(uint64_t(UINT64_MAX)), "18446744073709551615"},
  };
  // The index tells which row failed, as the rows share this one check.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].Got, cases[i].Expected) << "case " << i;
}

TEST(ValueToTextTest, TextsLongerThanTheBufferComeOutInFull) {
  const std::string float_max = Text_Of(FLT_MAX);
  EXPECT_EQ(float_max, "340282346638528859811704183484516925440.000000");
  EXPECT_EQ(float_max, Printf_F(double(FLT_MAX)));
  const std::string double_max = Text_Of(DBL_MAX);
  // 309 digits before the point, the point itself and six decimals make 316.
  EXPECT_EQ(double_max.size(), 316u);
  EXPECT_EQ(double_max, Printf_F(DBL_MAX));
  EXPECT_EQ(double_max.substr(0, 20), "17976931348623157081");
  // 46 and 47 characters, two blanks and the 8 of 1.000000 make 103, well past the 64 bytes of the
  // vector forms.
  const Vector3 wide(FLT_MAX, -FLT_MAX, 1.0f);
  EXPECT_EQ(Text_Of(wide), Printf_F(double(FLT_MAX)) + " " + Printf_F(-double(FLT_MAX)) + " 1.000000");
}

TEST(ValueToTextTest, VectorFormsSeparateWithOneBlank) {
  EXPECT_EQ(Text_Of(Vector2(1.0f, 2.0f)), "1.000000 2.000000");
  EXPECT_EQ(Text_Of(Vector3(1.0f, 2.0f, -3.5f)), "1.000000 2.000000 -3.500000");
  EXPECT_EQ(Text_Of(Facing(0.5f, 0.0f, 1.0f)), "0.500000 0.000000 1.000000");
  EXPECT_EQ(Text_Of(Circle(Vector2(4.0f, 5.0f), 6.0f)), "4.000000 5.000000 6.000000");
}

// "%f" in the C locale under a decimal comma locale too; six decimals, the rest lost.
TEST(ValueToTextTest, FloatsAreWrittenInTheCLocale) {
  // scripts/install-deps.sh generates this locale; without it the test shows nothing.
  ScopedProcessLocale german("de_DE.UTF-8");
  ASSERT_TRUE(german.Set);
  EXPECT_EQ(Text_Of(0.5f), "0.500000");
  EXPECT_EQ(Text_Of(-0.25), "-0.250000");
  EXPECT_EQ(Text_Of(1e-7f), "0.000000");
  // The sign survives although every digit kept is zero.
  EXPECT_EQ(Text_Of(-1e-7), "-0.000000");
  EXPECT_EQ(Text_Of(0.1234567), "0.123457");
  // Too long for the scalar buffer, so this shows that the second formatting pass also writes a
  // point.
  EXPECT_EQ(Text_Of(FLT_MAX), "340282346638528859811704183484516925440.000000");
  EXPECT_EQ(Text_Of(Vector2(1.5f, -2.5f)), "1.500000 -2.500000");
  EXPECT_EQ(Text_Of(Vector3(1.5f, 2.0f, -3.5f)), "1.500000 2.000000 -3.500000");
  EXPECT_EQ(Text_Of(int32_t(INT32_MIN)), "-2147483648");
  EXPECT_EQ(Text_Of(uint64_t(UINT64_MAX)), "18446744073709551615");
  // The process locale is as it was.
  char buffer[16];
  // The comma proves two things: the German locale really was in force during the checks above,
  // and the converters put it back after each text.
  std::snprintf(buffer, sizeof buffer, "%.1f", 0.5);
  EXPECT_STREQ(buffer, "0,5");
}

TEST(ValueToTextTest, StringsAndNamesAreCopied) {
  EXPECT_EQ(Text_Of(KW_string("a \"b\" <c>")), "a \"b\" <c>");
  EXPECT_EQ(Text_Of(KW_string()), "");
  EXPECT_EQ(Text_Of(NameRefClass(std::string_view("SomeName"))), "SomeName");
  EXPECT_EQ(Text_Of(NameRefClass()), "");
  // A wide name has no narrow text, so the result is empty and not a conversion.
  EXPECT_EQ(Text_Of(NameRefClass(std::u16string_view(u"Wide"))), "");
}

}  // namespace value_text_test
