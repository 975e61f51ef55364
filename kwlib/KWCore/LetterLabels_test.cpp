/*
 * Checks the labels where they grow by a letter, at the 64-bit maximum, and when the text already
 * holds something.
 */
#include "KWCore/LetterLabels.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(NumberToLetters, Labels) {
  struct Case {
    uint64_t Value;
    bool Lower;
    const char16_t* Label;
  };
  // 703 by hand: 702 % 26 = 0 gives A and 702 / 26 = 27; 27 and then 1 give A too, so AAA.
  const Case cases[] = {
      {1, false, u"A"},   {26, false, u"Z"},   {27, false, u"AA"},  {52, false, u"AZ"},
      {53, false, u"BA"}, {702, false, u"ZZ"}, {703, false, u"AAA"}, {28, true, u"ab"},
      {UINT64_MAX, false, u"GKGWBYLWRXTLPO"},
  };
  for (const Case& c : cases) {
    KW_wstring text;
    EXPECT_TRUE(Number_To_Letters(c.Value, text, c.Lower));
    EXPECT_EQ(text, c.Label) << c.Value;
  }
}

TEST(NumberToLetters, LargestValueHasFourteenLetters) {
  KW_wstring text;
  Number_To_Letters(UINT64_MAX, text, false);
  EXPECT_EQ(text.size(), 14u);
}

TEST(NumberToLetters, PutsTheLabelInFrontOfTheText) {
  KW_wstring text = u"x";
  EXPECT_TRUE(Number_To_Letters(uint32_t(2), text, false));
  EXPECT_EQ(text, u"Bx");
  // Zero never enters the letter loop, so the earlier Bx must survive.
  EXPECT_TRUE(Number_To_Letters(uint32_t(0), text, false));
  EXPECT_EQ(text, u"Bx");
  KW_wstring small;
  EXPECT_TRUE(Number_To_Letters(uint32_t(703), small, true));
  EXPECT_EQ(small, u"aaa");
}

}  // namespace
