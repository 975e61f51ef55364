/*
 * Checks the helpers at their edges: exact-fit and too-small buffers, null texts, bytes above
 * ASCII, overlapping moves and size 0. Tables carry the string cases, and the memory tests change
 * one small buffer step by step, so the order of their calls matters.
 */
#include "platform/MemoryHelpers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

TEST(MemoryHelpers, CopyStringCheckedBothOrders) {
  struct Case {
    const char* source;
    size_t size;
    bool ok;
    const char* expected;
  };
  const Case cases[] = {
      {"abc", 4, true, "abc"},  {"abc", 3, false, ""}, {"", 1, true, ""},
      {"abc", 8, true, "abc"},  {nullptr, 8, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.source ? c.source : "null") << " into " << c.size);
    char first[8], second[8];
    // Filling with 'x' makes a missing terminator or a stray write visible, and gives the check of
    // the last byte a known value.
    std::memset(first, 'x', sizeof first);
    std::memset(second, 'x', sizeof second);
    EXPECT_EQ(Copy_String_Checked(first, c.size, c.source), c.ok);
    EXPECT_EQ(Copy_String_Checked(second, c.source, c.size), c.ok);
    EXPECT_STREQ(first, c.expected);
    EXPECT_STREQ(second, c.expected);
    EXPECT_EQ(first[7], 'x');  // nothing past the given size (all sizes here are <= 8)
  }
  char untouched = 'u';
  EXPECT_FALSE(Copy_String_Checked(&untouched, size_t(0), "a"));
  EXPECT_EQ(untouched, 'u');
}

TEST(MemoryHelpers, CompareStringsNoCase) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // A shorter text sorts first because its terminator, 0, is below any other byte. The '_' case
  // fixes the direction of folding: 0x5F is below 'a' (0x61) but above 'A' (0x41), so folding to
  // upper case would turn the result around.
  const Case cases[] = {
      {"Hello", "hELLO", 0}, {"abc", "ABD", -1}, {"b", "A", 1},  {"ab", "abc", -1},
      {"", "", 0},           {nullptr, "", 0},   {"_", "a", -1},  // '_' (0x5F) < 'a' after folding
      {"\xC9", "\xE9", -1},  // bytes above ASCII are not folded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null"));
    int result = Compare_Strings_No_Case(c.a, c.b);
    // Reduced to -1, 0 or 1, since callers are promised the sign and not a particular value.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
  EXPECT_EQ(Compare_Strings_No_Case_N("ABCdef", "abcXYZ", 3), 0);
  // The fourth characters, 'd' and 'x', are the first to differ.
  EXPECT_NE(Compare_Strings_No_Case_N("ABCdef", "abcXYZ", 4), 0);
  EXPECT_EQ(Compare_Strings_No_Case_N("ab", "AB", 10), 0);
  EXPECT_EQ(Compare_Strings_No_Case_N("x", "y", 0), 0);
}

TEST(MemoryHelpers, MemoryEqualAtEveryPosition) {
  char a[37], b[37];
  // The largest value is 36 * 7 = 252, so all 37 bytes are distinct.
  for (size_t i = 0; i < sizeof a; ++i) a[i] = b[i] = char(i * 7);
  EXPECT_TRUE(Memory_Equal(a, b, sizeof a));
  EXPECT_TRUE(Memory_Equal(nullptr, nullptr, 0));
  // Flips one bit at each position in turn. The full block must then differ, while the diff bytes
  // before the change still match; at diff 0 that prefix is empty.
  for (size_t diff = 0; diff < sizeof a; ++diff) {
    b[diff] ^= 1;
    EXPECT_FALSE(Memory_Equal(a, b, sizeof a)) << diff;
    EXPECT_TRUE(Memory_Equal(a, b, diff)) << diff;
    // Starts one byte in, which also shifts the alignment. At diff 0 the changed byte lies outside
    // this range and the blocks match, so the added condition keeps the expectation true.
    EXPECT_FALSE(Memory_Equal(a + 1, b + 1, sizeof a - 1) && diff > 0) << diff;
    b[diff] ^= 1;
  }
}

TEST(MemoryHelpers, MoveSetFindFill) {
  char text[] = "0123456789";
  // Moves "01234" two places right. A plain forward byte copy would reread bytes it had just
  // written and give "0101010789".
  EXPECT_TRUE(Memory_Move_Checked(text + 2, text, 5));  // overlapping
  EXPECT_STREQ(text, "0101234789");
  EXPECT_FALSE(Memory_Move_Checked(nullptr, text, 1));
  EXPECT_TRUE(Memory_Move_Checked(nullptr, nullptr, 0));

  Memory_Set(text, 'z', 3);
  EXPECT_EQ(std::string(text, 4), "zzz1");
  Fill_Bytes(text, 2, uint8_t('y'));
  EXPECT_EQ(std::string(text, 4), "yyz1");
  Memory_Copy(text, "AB", 2);
  EXPECT_EQ(std::string(text, 4), "ABz1");

  const unsigned char bytes[] = {1, 0xFF, 3, 0xFF};
  EXPECT_EQ(Find_Byte(bytes, 0xFF, sizeof bytes), bytes + 1);
  EXPECT_EQ(Find_Byte(bytes, -1, sizeof bytes), bytes + 1);  // taken as unsigned char
  // The 3 sits at index 2, just past the two bytes searched.
  EXPECT_EQ(Find_Byte(bytes, 3, 2), nullptr);
  EXPECT_EQ(Find_Byte(nullptr, 3, 0), nullptr);
}
