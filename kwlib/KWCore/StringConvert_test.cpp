/*
 * Checks the conversions against fixed tables, every code point and random bytes. To_Wide and
 * To_UTF8 wrap the string forms for the table tests, while the round-trip tests feed the output of
 * one direction into the other. The buffer, prefix and short forms are tested at the exact sizes
 * where a text just fits or just fails, since that is where the room for the NUL matters.
 */
#include "KWCore/StringConvert.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The result starts out non-empty, so a conversion that appended to old content or left it in
// place would fail the comparison.
KW_wstring To_Wide(const char* text) {
  KW_wstring out = u"stale";
  UTF8_To_Wide(out, text);
  return out;
}

KW_string To_UTF8(const KW_wstring& text) {
  KW_string out = "stale";
  Wide_To_UTF8(out, text);
  return out;
}

// A char16_t constant, so it can stand inside the braced lists of units below.
constexpr char16_t FFFD = 0xFFFD;

}  // namespace

TEST(StringConvert, UTF8ToWide) {
  const struct {
    const char* Text;
    KW_wstring Expected;
  } cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xC3\xA9t\xC3\xA9", u"\u00e9t\u00e9"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xEF\xBF\xBF", u"\uffff"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      // ill-formed input: one U+FFFD per maximal ill-formed part
      {"\x80", {FFFD}},
      {"a\xFFz", {u'a', FFFD, u'z'}},
      {"\xC3", {FFFD}},
      {"\xC3(", {FFFD, u'('}},
      {"\xC0\xAF", {FFFD, FFFD}},
      {"\xE0\x80\x80", {FFFD, FFFD, FFFD}},
      {"\xED\xA0\x80", {FFFD, FFFD, FFFD}},
      {"\xF4\x90\x80\x80", {FFFD, FFFD, FFFD, FFFD}},
      {"\xF0\x9F\x98", {FFFD}},
      {"\xF0\x9F\x98\x41", {FFFD, u'A'}},
      {"\xE2\x82\xE2\x82\xAC", {FFFD, u'\u20ac'}},
  };
  for (const auto& c : cases) EXPECT_EQ(To_Wide(c.Text), c.Expected) << c.Text;
  EXPECT_EQ(To_Wide(nullptr), u"");
}

TEST(StringConvert, WideToUTF8) {
  const struct {
    KW_wstring Text;
    const char* Expected;
  } cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {u"\u00e9", "\xC3\xA9"},
      {u"\u20ac", "\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      // unpaired surrogates
      {{0xD83D, u'a'}, "\xEF\xBF\xBD\x61"},
      {{0xDE00}, "\xEF\xBF\xBD"},
      {{u'x', 0xD83D}, "x\xEF\xBF\xBD"},
      {{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(To_UTF8(c.Text), c.Expected);
  KW_string out = "stale";
  Wide_To_UTF8(out, static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(out, "");
}

TEST(StringConvert, EveryCodePointRoundTrips) {
  // Starts at 1 because the string forms stop at a NUL, so U+0000 could not survive the trip.
  for (char32_t code = 1; code <= 0x10FFFF; ++code) {
    // Surrogate values are not characters and would come back as U+FFFD.
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    KW_wstring wide;
    if (code >= 0x10000) {
      // The expected pair is computed here on its own rather than by the converter, so an error
      // made alike in both directions still shows up.
      wide = {char16_t(0xD800 + ((code - 0x10000) >> 10)),
              char16_t(0xDC00 + ((code - 0x10000) & 0x3FF))};
    } else {
      wide = {char16_t(code)};
    }
    KW_string utf8;
    Wide_To_UTF8(utf8, wide);
    // The byte count is checked too, which catches an overlong encoding even if it decoded back
    // correctly.
    const size_t expected_bytes = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    ASSERT_EQ(utf8.size(), expected_bytes) << std::hex << uint32_t(code);
    KW_wstring back;
    UTF8_To_Wide(back, utf8);
    ASSERT_EQ(back, wide) << std::hex << uint32_t(code);
  }
}

TEST(StringConvert, RandomBytesDecodeToWellFormedText) {
  // A fixed seed repeats the same byte strings on every run, so a failure can be reproduced.
  std::mt19937 random(1234);
  for (int round = 0; round < 2000; ++round) {
    KW_string bytes(size_t(random() % 12), '\0');
    // Gives 1 to 255, never NUL, which would cut the text short before the later bytes were
    // decoded.
    for (char& b : bytes) b = char(1 + random() % 255);
    KW_wstring wide;
    UTF8_To_Wide(wide, bytes);
    // Decoding never yields unpaired surrogates, so the text survives a round trip.
    KW_string utf8;
    Wide_To_UTF8(utf8, wide);
    KW_wstring again;
    UTF8_To_Wide(again, utf8);
    ASSERT_EQ(again, wide);
  }
}

TEST(StringConvert, StringFormsStopAtNulAndInPlaceFormResizes) {
  KW_wstring out;
  // The explicit length keeps the bytes after the NUL in the string; without it the constructor
  // would stop at "ab" and the test would prove nothing.
  UTF8_To_Wide(out, KW_string("ab\0cd", 5));
  EXPECT_EQ(out, u"ab");
  KW_wstring target = u"a much longer previous text";
  UTF8_To_Wide("\xF0\x9F\x98\x80!", target);
  EXPECT_EQ(target, u"\U0001F600!");
  UTF8_To_Wide(nullptr, target);
  EXPECT_EQ(target, u"");
}

TEST(StringConvert, BufferForms) {
  char narrow[8];
  EXPECT_EQ(Wide_To_UTF8_Buffer(narrow, 8, u"a\U0001F600"), 6);
  EXPECT_STREQ(narrow, "a\xF0\x9F\x98\x80");
  // Five bytes of text and the NUL fill the six exactly; one byte less must fail and empty the
  // buffer.
  EXPECT_EQ(Wide_To_UTF8_Buffer(narrow, 6, u"a\U0001F600"), 6);
  EXPECT_EQ(Wide_To_UTF8_Buffer(narrow, 5, u"a\U0001F600"), 0);
  EXPECT_EQ(narrow[0], 0);
  EXPECT_EQ(Wide_To_UTF8_Buffer(nullptr, 0, u"a\U0001F600"), 6);  // size query
  EXPECT_EQ(Wide_To_UTF8_Buffer(narrow, 8, nullptr), 0);
  EXPECT_EQ(Wide_To_UTF8_Buffer(narrow, 8, u""), 1);

  char16_t wide[4];
  // U+1F600 takes two units, "z" one and the NUL one, which makes four.
  EXPECT_EQ(UTF8_To_Wide_Buffer(wide, 4, "\xF0\x9F\x98\x80z"), 4);
  EXPECT_EQ(KW_wstring(wide), u"\U0001F600z");
  EXPECT_EQ(UTF8_To_Wide_Buffer(wide, 3, "\xF0\x9F\x98\x80z"), 0);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(UTF8_To_Wide_Buffer(nullptr, 0, "abc"), 4);
  EXPECT_EQ(UTF8_To_Wide_Buffer(wide, 4, nullptr), 0);
}

TEST(StringConvert, PrefixStopsAtCharacterBoundary) {
  char buffer[5];
  // The four-byte character would need bytes 1 to 4 and leave no place for the NUL, so it is
  // dropped whole.
  EXPECT_EQ(Wide_To_UTF8_Prefix(buffer, 5, u"a\U0001F600"), 1u);
  EXPECT_STREQ(buffer, "a");
  EXPECT_EQ(Wide_To_UTF8_Prefix(buffer, 5, u"abcdef"), 4u);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(Wide_To_UTF8_Prefix(buffer, 5, nullptr), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST(StringConvert, ShortFormLimit) {
  // The limit is on UTF-8 bytes, not units: 127 two-byte characters make 254 bytes and fit, and
  // one more "a" makes 255 and does not.
  const struct {
    KW_wstring Text;
    size_t Expected_Length;  // 0: does not convert
  } cases[] = {
      {KW_wstring(254, u'a'), 254},
      {KW_wstring(255, u'a'), 0},
      {KW_wstring(127, u'\u00e9'), 254},
      {KW_wstring(127, u'\u00e9').append(1, u'a'), 0},
      {u"", 0},
  };
  for (const auto& c : cases) {
    KW_string out = "stale";
    Wide_To_UTF8_Short(out, c.Text);
    EXPECT_EQ(out.size(), c.Expected_Length) << c.Text.size();
    if (c.Expected_Length > 0) {
      EXPECT_EQ(out, To_UTF8(c.Text));
    }
  }
}

TEST(StringConvert, OEMCodePage437) {
  const struct {
    unsigned char Byte;
    char16_t Expected;
  } cases[] = {
      {0x00, 0x0000}, {0x41, u'A'},   {0x7F, 0x007F}, {0x80, 0x00C7}, {0x9E, 0x20A7},
      {0xB0, 0x2591}, {0xC5, 0x253C}, {0xE1, 0x00DF}, {0xEA, 0x03A9}, {0xFF, 0x00A0},
  };
  // Collects the table bytes into one string, so the string form is compared with the same
  // expectations as the single-character form.
  KW_string bytes;
  KW_wstring expected;
  for (const auto& c : cases) {
    EXPECT_EQ(OEM_Char_To_Wide(c.Byte), c.Expected) << int(c.Byte);
    bytes.push_back(char(c.Byte));
    expected.push_back(c.Expected);
  }
  KW_wstring out = u"stale";
  OEM_To_Wide(out, bytes);
  EXPECT_EQ(out, expected);  // every byte, the NUL included
  OEM_To_Wide(out, "");
  EXPECT_EQ(out, u"");
}
