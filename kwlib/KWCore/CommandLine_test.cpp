/*
 * Builds a CommandLineClass from a literal line in each test and checks it only through its public
 * queries, so the parser, the first-value table and the ordered list are seen by their results.
 * Parsing is checked first, by count and position, then lookup by name, conversion to each type,
 * and finally range, UTF-8 and null input. A query that must fail is given an output preset to a
 * marker value, and the marker is checked afterwards to show that nothing was written. No object
 * is shared between tests, but some tests reuse one output variable, so there the order of the
 * calls matters.
 */
#include "KWCore/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keys are written as they are stored, so a flag and an empty valued option differ only in the
// key: {"NAME", ""} against {"NAME=", ""}.
struct ParseCase {
  const char* Line;
  Pairs Options;  // every option in order: key, value
};

// The closing quote ends a value without needing a blank after it: Q="ab"next=1 gives "Q=" with
// "ab", then "NEXT=" with "1". A quote that does not open a value protects nothing, so "quoted
// name"=1 splits at its blank into a flag and a valued option, both keeping their quote
// characters.
TEST(CommandLine, ParsesTokens) {
  const ParseCase cases[] = {
      {"", {}},
      {"    ", {}},
      {"GAMEINDEX=7 MULTI", {{"GAMEINDEX=", "7"}, {"MULTI", ""}}},
      {"gameindex=3 IgnoreAsserts", {{"GAMEINDEX=", "3"}, {"IGNOREASSERTS", ""}}},
      {"  lead  trail  ", {{"LEAD", ""}, {"TRAIL", ""}}},
      {"CrashServer=Host.Example:80", {{"CRASHSERVER=", "Host.Example:80"}}},
      {"A=1 A=2", {{"A=", "1"}, {"A=", "2"}}},
      {"NAME= NEXT", {{"NAME=", ""}, {"NEXT", ""}}},
      {"NAME=", {{"NAME=", ""}}},
      {"Q=\"a b c\" X", {{"Q=", "a b c"}, {"X", ""}}},
      {"Q=\"a b c X", {{"Q=", "a b c X"}}},
      {"Q=\"\" X", {{"Q=", ""}, {"X", ""}}},
      {"Q=\"ab\"next=1", {{"Q=", "ab"}, {"NEXT=", "1"}}},
      {"Q=a\"b c", {{"Q=", "a\"b"}, {"C", ""}}},
      {"\"quoted name\"=1", {{"\"QUOTED", ""}, {"NAME\"=", "1"}}},
      {"-Name=x /flag", {{"-NAME=", "x"}, {"/FLAG", ""}}},
      {"NAME value", {{"NAME", ""}, {"VALUE", ""}}},
      {"a\tb c", {{"A\tB", ""}, {"C", ""}}},
      {"k=v\tw c", {{"K=", "v\tw"}, {"C", ""}}},
      {"k=a=b", {{"K=", "a=b"}}},
      {"=v", {{"=", "v"}}},
      {"IgnoreAsserts=1", {{"IGNOREASSERTS=", "1"}}},
  };
  for (const ParseCase& c : cases) {
    CommandLineClass line(c.Line);
    // A wrong count ends the whole test here, so below this line i is a valid position in both
    // lists.
    ASSERT_EQ(line.Get_Option_Count(), int(c.Options.size())) << c.Line;
    for (size_t i = 0; i < c.Options.size(); ++i) {
      const auto& [key, value] = c.Options[i];
      EXPECT_TRUE(line.Has_Option(key.c_str())) << c.Line << " key " << key;
      KW_wstring wide;
      EXPECT_TRUE(line.Get_Option_Value(int(i), wide)) << c.Line;
      // The expected text is widened char by char, which equals the UTF-8 conversion only while
      // the values in the table are plain ASCII.
      EXPECT_EQ(wide, KW_wstring(value.begin(), value.end())) << c.Line << " at " << i;
      int index = -1;
      EXPECT_TRUE(line.Get_Option_Index(key.c_str(), index));
      // A repeated key must report its earliest position: for "A=1 A=2" the pass with i = 1 still
      // expects 0. The search needs no bound because the key is found at i at the latest.
      size_t first = 0;
      while (c.Options[first].first != key) ++first;
      EXPECT_EQ(index, int(first)) << c.Line << " key " << key;
    }
  }
}

TEST(CommandLine, NamesAreUpperCasedAndTakenAsGiven) {
  CommandLineClass line("GAMEINDEX=7 MULTI IgnoreAsserts=1");
  int value = 0;
  EXPECT_TRUE(line.Get_Option_Value("gameindex=", value));
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(line.Has_Option("GAMEINDEX"));  // no "=" is added
  EXPECT_TRUE(line.Has_Option("multi"));
  EXPECT_FALSE(line.Has_Option("MULTI="));  // nor removed
  // IGNOREASSERTS=1 is a valued option, not the flag.
  EXPECT_FALSE(line.Has_Option("IGNOREASSERTS"));
  EXPECT_TRUE(line.Has_Option("ignoreasserts="));
  // A null name is answered as an absent option.
  EXPECT_FALSE(line.Has_Option(nullptr));
}

TEST(CommandLine, ValuesKeepTheirCase) {
  CommandLineClass line("Path=\"C:\\Program Files\\Game\" Name=MiXed");
  KW_string text = "untouched";
  EXPECT_TRUE(line.Get_Option_Value("PATH=", text));
  EXPECT_EQ(text, "C:\\Program Files\\Game");
  EXPECT_TRUE(line.Get_Option_Value("name=", text));
  EXPECT_EQ(text, "MiXed");
  // The lookups above have overwritten the marker, so it is set again before the failing query.
  text = "untouched";
  EXPECT_FALSE(line.Get_Option_Value("ABSENT=", text));
  EXPECT_EQ(text, "untouched");
}

TEST(CommandLine, RepeatedOptionsKeepTheFirstValue) {
  CommandLineClass line("A=1 B A=2");
  int value = 0;
  EXPECT_TRUE(line.Get_Option_Value("a=", value));
  EXPECT_EQ(value, 1);
  EXPECT_EQ(line.Get_Option_Count(), 3);
  int index = -1;
  EXPECT_TRUE(line.Get_Option_Index("a=", index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(line.Get_Option_Index("b", index));
  EXPECT_EQ(index, 1);
  // Only the position reaches the second "A=", since a lookup by name stops at the first value, 1.
  EXPECT_TRUE(line.Get_Option_Value(2, value));
  EXPECT_EQ(value, 2);
  index = 42;
  EXPECT_FALSE(line.Get_Option_Index("C", index));
  EXPECT_EQ(index, 42);
}

TEST(CommandLine, NumericValuesConvert) {
  // The large values need their own type: 4000000000 is above the int maximum of 2147483647, and
  // 18000000000000000000 is above the int64_t maximum of about 9.2e18.
  CommandLineClass line(
      "I=-42 U=4000000000 S=-300 US=65535 C=xyz UC=Q L=-9000000000 UL=18000000000000000000 "
      "P=+12 T=12abc W=\"  7\"");
  int i = 0;
  unsigned int u = 0;
  short s = 0;
  unsigned short us = 0;
  char c = 0;
  unsigned char uc = 0;
  int64_t l = 0;
  uint64_t ul = 0;
  EXPECT_TRUE(line.Get_Option_Value("I=", i));
  EXPECT_EQ(i, -42);
  EXPECT_TRUE(line.Get_Option_Value("U=", u));
  EXPECT_EQ(u, 4000000000u);
  EXPECT_TRUE(line.Get_Option_Value("S=", s));
  EXPECT_EQ(s, -300);
  EXPECT_TRUE(line.Get_Option_Value("US=", us));
  EXPECT_EQ(us, 65535);
  // The char forms take the first character and not a number, so "xyz" gives 'x' and the rest is
  // ignored.
  EXPECT_TRUE(line.Get_Option_Value("C=", c));
  EXPECT_EQ(c, 'x');
  EXPECT_TRUE(line.Get_Option_Value("UC=", uc));
  EXPECT_EQ(uc, 'Q');
  EXPECT_TRUE(line.Get_Option_Value("L=", l));
  EXPECT_EQ(l, -9000000000LL);
  EXPECT_TRUE(line.Get_Option_Value("UL=", ul));
  EXPECT_EQ(ul, 18000000000000000000ULL);
  EXPECT_TRUE(line.Get_Option_Value("P=", i));
  EXPECT_EQ(i, 12);
  EXPECT_TRUE(line.Get_Option_Value("T=", i));  // trailing text is ignored
  EXPECT_EQ(i, 12);
  // The quotes are what keep the blanks in the value; without them the line would split into an
  // empty "W=" and a flag "7".
  EXPECT_TRUE(line.Get_Option_Value("W=", i));  // leading white space is skipped
  EXPECT_EQ(i, 7);
}

TEST(CommandLine, ValuesThatDoNotConvertLeaveTheOutputAlone) {
  CommandLineClass line("GAMEINDEX=abc EMPTY= BIG=99999999999 SHORT=40000 FLAG");
  const struct {
    const char* Name;
  } names[] = {{"GAMEINDEX="}, {"EMPTY="}, {"BIG="}, {"FLAG"}, {"ABSENT="}};
  // The names fail for different reasons: no digits, an empty value, a number above the int range,
  // a flag, which has an empty value, and a key that is not there.
  for (const auto& n : names) {
    int value = 5;
    EXPECT_FALSE(line.Get_Option_Value(n.Name, value)) << n.Name;
    EXPECT_EQ(value, 5) << n.Name;
  }
  // 40000 would fit an int but is above the short maximum of 32767, so the range that counts is
  // that of the output type.
  short s = 5;
  EXPECT_FALSE(line.Get_Option_Value("SHORT=", s));
  EXPECT_EQ(s, 5);
  char c = 'k';
  EXPECT_FALSE(line.Get_Option_Value("EMPTY=", c));
  EXPECT_EQ(c, 'k');
  int by_index = 5;
  EXPECT_FALSE(line.Get_Option_Value(0, by_index));
  EXPECT_EQ(by_index, 5);
}

// Each integer type at its edges and one past them, a sign alone, and negative numbers
// for the unsigned types, which are out of range rather than wrapped.
TEST(CommandLine, NumericValuesAtTheirEdges) {
  CommandLineClass line(
      "IMAX=2147483647 IMIN=-2147483648 IPAST=2147483648 IUNDER=-2147483649 "
      "LMAX=9223372036854775807 LMIN=-9223372036854775808 LPAST=9223372036854775808 "
      "UMAX=4294967295 UPAST=4294967296 ULMAX=18446744073709551615 ULPAST=18446744073709551616 "
      "MINUS=- PLUS=+ NEG1=-1 NEGBIG=-4294967295 NEGZERO=-0 HALF=.5 ONE=1. EXP=1e SMIN=-32768 SPAST=-32769");
  // Each bool says whether the conversion to that type must succeed. Where it is false the value
  // beside it is only a filler, because the loop then expects the preset 5. NEGBIG is chosen
  // because -4294967295 wrapped to 32 unsigned bits would be 1, a believable wrong answer, while
  // NEGZERO is in range for the unsigned types since -0 is 0.
  const struct {
    const char* Name;
    bool Int;
    int64_t IntValue;
    bool Int64;
    int64_t Int64Value;
    bool UInt;
    uint64_t UIntValue;
    bool UInt64;
    uint64_t UInt64Value;
    // False means only that the loop skips the unsigned short query for this row; it does not
    // state a result.
    bool UShort;
  } cases[] = {
      {"IMAX=", true, INT32_MAX, true, INT32_MAX, true, 2147483647u, true, 2147483647u, false},
      {"IMIN=", true, INT32_MIN, true, INT32_MIN, false, 0, false, 0, false},
      {"IPAST=", false, 0, true, 2147483648LL, true, 2147483648u, true, 2147483648u, false},
      {"IUNDER=", false, 0, true, -2147483649LL, false, 0, false, 0, false},
      {"LMAX=", false, 0, true, INT64_MAX, false, 0, true, uint64_t(INT64_MAX), false},
      {"LMIN=", false, 0, true, INT64_MIN, false, 0, false, 0, false},
      {"LPAST=", false, 0, false, 0, false, 0, true, 9223372036854775808ULL, false},
      {"UMAX=", false, 0, true, 4294967295LL, true, 4294967295u, true, 4294967295u, false},
      {"UPAST=", false, 0, true, 4294967296LL, false, 0, true, 4294967296u, false},
      {"ULMAX=", false, 0, false, 0, false, 0, true, UINT64_MAX, false},
      {"ULPAST=", false, 0, false, 0, false, 0, false, 0, false},
      {"MINUS=", false, 0, false, 0, false, 0, false, 0, false},
      {"PLUS=", false, 0, false, 0, false, 0, false, 0, false},
      {"NEG1=", true, -1, true, -1, false, 0, false, 0, false},
      {"NEGBIG=", false, 0, true, -4294967295LL, false, 0, false, 0, false},
      {"NEGZERO=", true, 0, true, 0, true, 0, true, 0, true},
      {"HALF=", false, 0, false, 0, false, 0, false, 0, false},
      {"ONE=", true, 1, true, 1, true, 1, true, 1, true},
      {"EXP=", true, 1, true, 1, true, 1, true, 1, true},
      {"SMIN=", true, -32768, true, -32768, false, 0, false, 0, false},
      {"SPAST=", true, -32769, true, -32769, false, 0, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // No row expects 5, so an output that still holds 5 was not written.
    int i = 5;
    int64_t l = 5;
    unsigned int u = 5;
    uint64_t ul = 5;
    unsigned short us = 5;
    EXPECT_EQ(line.Get_Option_Value(c.Name, i), c.Int);
    EXPECT_EQ(i, c.Int ? c.IntValue : 5);
    EXPECT_EQ(line.Get_Option_Value(c.Name, l), c.Int64);
    EXPECT_EQ(l, c.Int64 ? c.Int64Value : 5);
    EXPECT_EQ(line.Get_Option_Value(c.Name, u), c.UInt);
    EXPECT_EQ(u, c.UInt ? c.UIntValue : 5u);
    EXPECT_EQ(line.Get_Option_Value(c.Name, ul), c.UInt64);
    EXPECT_EQ(ul, c.UInt64 ? c.UInt64Value : 5u);
    if (c.UShort) {
      EXPECT_TRUE(line.Get_Option_Value(c.Name, us));
    }
  }
  unsigned short us = 5;
  EXPECT_FALSE(line.Get_Option_Value("NEG1=", us));
  EXPECT_EQ(us, 5);
  short s = 5;
  EXPECT_TRUE(line.Get_Option_Value("SMIN=", s));
  EXPECT_EQ(s, -32768);
  // The untouched value is now -32768, left by the call above, and no longer 5; -32769 is one
  // below the range of short.
  EXPECT_FALSE(line.Get_Option_Value("SPAST=", s));
  EXPECT_EQ(s, -32768);
}

TEST(CommandLine, IndexQueriesCheckTheRange) {
  CommandLineClass line("A=1 B=2");
  int value = 9;
  EXPECT_TRUE(line.Get_Option_Value(1, value));
  EXPECT_EQ(value, 2);
  value = 9;
  // With two options the valid positions are 0 and 1, so 2 is the first one past the end and -1
  // the first one below.
  EXPECT_FALSE(line.Get_Option_Value(2, value));
  EXPECT_FALSE(line.Get_Option_Value(-1, value));
  EXPECT_EQ(value, 9);
  KW_wstring wide = u"kept";
  EXPECT_FALSE(line.Get_Option_Value(2, wide));
  EXPECT_EQ(wide, u"kept");
}

TEST(CommandLine, WideValuesComeFromUtf8) {
  // The literal is split before the "e" because a hex escape takes every hex digit that follows,
  // and "\x9Fe" would be read as one escape.
  CommandLineClass line(
      "NAME=Gr\xC3\xBC\xC3\x9F"
      "e BAD=\xFF");
  KW_wstring wide;
  EXPECT_TRUE(line.Get_Option_Value("name=", wide));
  EXPECT_EQ(wide, u"Gr\u00FC\u00DFe");
  // The byte FF cannot occur in UTF-8. The query still succeeds, and the byte becomes one
  // replacement character.
  EXPECT_TRUE(line.Get_Option_Value("BAD=", wide));
  EXPECT_EQ(wide, u"\uFFFD");
}

TEST(CommandLine, NullAndStringForms) {
  CommandLineClass none(static_cast<const char*>(nullptr));
  EXPECT_EQ(none.Get_Option_Count(), 0);
  CommandLineClass from_string(KW_string("X=1"));
  // The string passed in was a temporary and is gone by now, so this also needs the object to hold
  // its own copy of the text.
  EXPECT_TRUE(from_string.Has_Option("x="));
}

}  // namespace
