#include "platform/Format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string Wide(const char16_t* format, ...) {
  char16_t buffer[256];
  va_list args;
  va_start(args, format);
  int n = Format_Wide_String_V(buffer, 256, format, args);
  va_end(args);
  return n < 0 ? u"<failed>" : std::u16string(buffer, size_t(n));
}

int g_hook_calls = 0;
std::string g_hook_format;
void Hook(int entering, const char* format) {
  ++g_hook_calls;
  if (entering) g_hook_format = format;
}

}  // namespace

TEST(Format, NarrowCountAndOverflow) {
  char buffer[8];
  EXPECT_EQ(Format_String(buffer, sizeof buffer, "%d-%s", 42, "ab"), 5);
  EXPECT_STREQ(buffer, "42-ab");
  EXPECT_EQ(Format_String(buffer, sizeof buffer, "%s", "12345678"), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Format_String(buffer, sizeof buffer, "%s", "1234567"), 7);
}

TEST(Format, HookSeesFormatBeforeAndEmptyAfter) {
  Set_Format_Hook(&Hook);
  g_hook_calls = 0;
  char buffer[32];
  Format_String(buffer, sizeof buffer, "x%dy", 1);
  Set_Format_Hook(nullptr);
  EXPECT_EQ(g_hook_calls, 2);
  EXPECT_EQ(g_hook_format, "x%dy");
}

TEST(Format, WideConversions) {
  struct Case {
    std::u16string expected;
    std::u16string actual;
  } cases[] = {
      {u"##3", Wide(u"##%d", 3)},
      {u"##{name}", Wide(u"##{%s}", u"name")},
      {u"a\u00e9\U0001F600", Wide(u"a%ls", u"\u00e9\U0001F600")},
      {u"narrow", Wide(u"%hs", "narrow")},
      {u"narrow", Wide(u"%S", "narrow")},
      {u"[  ab]", Wide(u"[%4s]", u"ab")},
      {u"[ab  ]", Wide(u"[%-4s]", u"ab")},
      {u"[abc]", Wide(u"[%.3s]", u"abcdef")},
      {u"-0012|ff|FF", Wide(u"%05d|%x|%X", -12, 255, 255)},
      {u"18446744073709551615", Wide(u"%llu", ~0ull)},
      {u"4294967295", Wide(u"%I64u", 4294967295ull)},
      {u"1.50", Wide(u"%.2f", 1.5)},
      {u"x=Z", Wide(u"x=%c", int(u'Z'))},
      {u"100%", Wide(u"%d%%", 100)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.actual);
}

TEST(Format, WideRefusesPercentNAndOverflow) {
  int n = 0;
  EXPECT_EQ(Wide(u"%n", &n), u"<failed>");
  char16_t small[4];
  EXPECT_EQ(Format_Wide_String(small, 4, u"%s", u"abcd"), -1);
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(Format_Wide_String(small, 4, u"%s", u"abc"), 3);
}

TEST(Format, WideLongNumberFieldGoesThroughHeapBuffer) {
  char16_t buffer[1024];
  int n = Format_Wide_String(buffer, 1024, u"%.700f", 1.0);
  ASSERT_EQ(n, 702);
  EXPECT_EQ(buffer[0], u'1');
  EXPECT_EQ(buffer[701], u'0');
}
