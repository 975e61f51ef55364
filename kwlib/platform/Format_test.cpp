/*
 * Tests the narrow and wide format functions: the counts they return, the text they leave in the
 * buffer, and how they report input they refuse. Small variadic wrappers and lambdas make the
 * calls, and hook functions record into file-level globals what happened during each call. The
 * later tests run on a fixture that installs three hooks, two marking when a format call is
 * running and one logging invalid-parameter reports. Since those globals outlive a single call,
 * each table-driven loop clears the log before it makes the next call.
 */
#include "platform/Format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

// Turns a failed call into the text "<failed>", so tables can compare strings alone. On success
// the string is built from the returned count and not from the terminator, so a wrong count shows
// up as a mismatch too.
std::u16string Wide(const char16_t* format, ...) {
  char16_t buffer[256];
  va_list args;
  va_start(args, format);
  int n = Format_Wide_String_V(buffer, 256, format, args);
  va_end(args);
  return n < 0 ? u"<failed>" : std::u16string(buffer, size_t(n));
}

// Counts both the entering and the leaving call, while the format is stored on entering only. The
// leaving call therefore cannot overwrite what the test wants to see.
int g_hook_calls = 0;
std::string g_hook_format;
void Hook(int entering, const char* format) {
  ++g_hook_calls;
  if (entering) g_hook_format = format;
}

// Formats through the narrow form with a format chosen at run time.
int Format_String_V_Test(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = Format_String_V(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace

// The buffer holds seven characters and a terminator. "12345678" needs nine bytes, so the call
// returns -1 and leaves an empty string, not a cut one; "1234567" fills the buffer exactly and
// returns 7.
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
  // The hook comes off before the checks, so exactly one format call is counted: one hook call on
  // entering and one on leaving make the expected 2.
  Set_Format_Hook(nullptr);
  EXPECT_EQ(g_hook_calls, 2);
  EXPECT_EQ(g_hook_format, "x%dy");
}

TEST(Format, WideConversions) {
  // Both strings are filled in while the array is initialised, so all formatting is over before
  // the loop compares anything. In the wide form %s and %ls take char16_t text, while %hs and %S
  // take narrow text. Widths count the sign: -12 under %05d gives "-0012".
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
  // Room for three units and the terminator: "abcd" is refused with the first unit zeroed, while
  // "abc" just fits and returns 3.
  char16_t small[4];
  EXPECT_EQ(Format_Wide_String(small, 4, u"%s", u"abcd"), -1);
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(Format_Wide_String(small, 4, u"%s", u"abc"), 3);
}

TEST(Format, WideLongNumberFieldGoesThroughHeapBuffer) {
  char16_t buffer[1024];
  int n = Format_Wide_String(buffer, 1024, u"%.700f", 1.0);
  // One digit, the point and 700 decimals make 702 units, so the last zero sits at index 701. The
  // assertion stops the test before it reads units that a failed call never wrote.
  ASSERT_EQ(n, 702);
  EXPECT_EQ(buffer[0], u'1');
  EXPECT_EQ(buffer[701], u'0');
}

namespace {

// A snapshot taken inside the invalid-parameter hook: the errno seen there, and whether a format
// call was still running.
struct InvalidParameterCall {
  int Error = 0;
  bool Inside_Format_Call = false;
};
std::vector<InvalidParameterCall> g_invalid_calls;
// Shared by the narrow and the wide tracker, so one flag answers for both forms.
bool g_inside_format_call = false;

void Track_Format_Call(int entering, const char*) { g_inside_format_call = entering != 0; }
void Track_Wide_Format_Call(int entering, const char16_t*) { g_inside_format_call = entering != 0; }
void Record_Invalid_Parameter(const char*, const char*, const char*, unsigned, uintptr_t) {
  // The snapshot has to come before errno is cleared, or every recorded error would be 0.
  g_invalid_calls.push_back({errno, g_inside_format_call});
  errno = 0;  // the call must set errno again for its caller
}

class InvalidParameterTest : public ::testing::Test {
 protected:
  // Installs the trackers and the recorder for each test and keeps the replaced invalid-parameter
  // hook, which TearDown puts back so that later tests do not write into this log.
  void SetUp() override {
    g_invalid_calls.clear();
    Set_Format_Hook(&Track_Format_Call);
    Set_Wide_Format_Hook(&Track_Wide_Format_Call);
    Previous = Set_Invalid_Parameter_Hook(&Record_Invalid_Parameter);
  }
  void TearDown() override {
    Set_Invalid_Parameter_Hook(Previous);
    Set_Format_Hook(nullptr);
    Set_Wide_Format_Hook(nullptr);
  }
  InvalidParameterHook Previous = nullptr;
};

}  // namespace

// A cut text, a null format and a refused wide format reach the hook inside the format
// call, with errno 80 and 22 set for the hook and again for the caller; texts that fit
// never reach it.
TEST_F(InvalidParameterTest, CutTextsAndNullFormatsReachTheHookInsideTheCall) {
  const char* null_format = nullptr;
  const char16_t* null_wide = nullptr;
  struct Case {
    const char* name;
    std::function<int()> call;
    int expected_errno;  // 0: the hook is not called
  } cases[] = {
      {"fits", [] { char b[8]; return Format_String(b, sizeof b, "%s", "1234567"); }, 0},
      {"cut", [] { char b[8]; return Format_String(b, sizeof b, "%s", "12345678"); },
       FORMAT_ERRNO_TRUNCATED},
      {"null format", [&] { char b[8]; return Format_String_V(b, sizeof b, null_format, nullptr); },
       FORMAT_ERRNO_INVALID},
      {"wide fits", [] { char16_t b[4]; return Format_Wide_String(b, 4, u"%s", u"abc"); }, 0},
      {"wide cut", [] { char16_t b[4]; return Format_Wide_String(b, 4, u"%s", u"abcd"); },
       FORMAT_ERRNO_TRUNCATED},
      {"wide null format",
       [&] { char16_t b[4]; return Format_Wide_String_V(b, 4, null_wide, nullptr); },
       FORMAT_ERRNO_INVALID},
      {"wide %n", [] { char16_t b[8]; int n; return Format_Wide_String(b, 8, u"%n", &n); },
       FORMAT_ERRNO_INVALID},
  };
  for (const Case& c : cases) {
    g_invalid_calls.clear();
    // Cleared so that an error left by an earlier case cannot pass for this one's.
    errno = 0;
    const int result = c.call();
    // Saved at once, because the checks below may run library code that changes errno.
    const int error = errno;
    if (c.expected_errno == 0) {
      EXPECT_TRUE(g_invalid_calls.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(result, -1) << c.name;
    EXPECT_EQ(error, c.expected_errno) << c.name;
    // Stops the test here if the count is wrong, since the next lines index the first entry.
    ASSERT_EQ(g_invalid_calls.size(), 1u) << c.name;
    EXPECT_EQ(g_invalid_calls[0].Error, c.expected_errno) << c.name;
    EXPECT_TRUE(g_invalid_calls[0].Inside_Format_Call) << c.name;
    // The leaving call of the format hook must come on the failure path too, or the flag would
    // still be set.
    EXPECT_FALSE(g_inside_format_call) << c.name;
  }
}

// What the wide secure print refuses reaches the invalid-parameter hook with errno 22,
// '*' widths and precisions are held to the bound digit ones are (INT_MIN included),
// and what it takes at and under the bound still prints.
TEST_F(InvalidParameterTest, RefusedWideFormatsReachTheHook) {
  // Rows with -1 must be refused through the hook, the others give the exact count. 65,535 is the
  // largest width or precision accepted and 65,536 is refused, whichever the sign. The row with
  // width -65,535 expects 65,536 because the '|' follows the padded field.
  struct Case {
    const char* Name;
    std::function<int(char16_t*, size_t)> Call;
    int Expected;  // -1: refused through the hook; else the count written
  };
  const Case cases[] = {
      {"%n", [](char16_t* b, size_t n) { int count = 0; return Format_Wide_String(b, n, u"ab%n", &count); }, -1},
      {"unknown conversion", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%y", 1); }, -1},
      {"%5%", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%5%"); }, -1},
      {"'%' at the end", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"ab%"); }, -1},
      {"'%' and a length at the end", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%l"); }, -1},
      {"non-ASCII conversion", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%\u00e9", 1); }, -1},
      {"'*' width INT_MIN", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%*d", INT_MIN, 1); }, -1},
      {"'*' width INT_MAX", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%*d", INT_MAX, 1); }, -1},
      {"'*' width 65,536", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%*s", 65536, u"x"); }, -1},
      {"'*' width -65,536", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%*c", -65536, u'x'); }, -1},
      {"digit width 65,536", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%65536d", 1); }, -1},
      {"'*' precision 65,536", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%.*f", 65536, 1.0); }, -1},
      {"digit precision 65,536", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%.65536f", 1.0); }, -1},
      {"'*' width 65,535", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%*d", 65535, 7); }, 65535},
      {"'*' width -65,535", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%*d|", -65535, 7); }, 65536},
      {"digit width 65,535", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%65535s", u"x"); }, 65535},
      {"'*' precision 65,535", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%.*d", 65535, 7); }, 65535},
      {"'*' precision negative", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"%.*s", INT_MIN, u"xyz"); }, 3},
      {"'%%'", [](char16_t* b, size_t n) { return Format_Wide_String(b, n, u"100%%"); }, 4},
  };
  // Larger than the 65,537 units that a field of 65,536 and its terminator would need. A refusal
  // at that width thus comes from the bound and not from a full buffer, which would report the
  // truncation errno instead.
  std::vector<char16_t> buffer(70000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    g_invalid_calls.clear();
    errno = 0;
    // A marker that is not zero, so the later check proves that the refused call itself emptied
    // the buffer.
    buffer[0] = u'?';
    const int result = c.Call(buffer.data(), buffer.size());
    const int error = errno;
    EXPECT_EQ(result, c.Expected);
    if (c.Expected >= 0) {
      EXPECT_TRUE(g_invalid_calls.empty());
      continue;
    }
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(error, FORMAT_ERRNO_INVALID);
    EXPECT_EQ(g_invalid_calls.size(), 1u);
    // Skips only this row's remaining checks, where an assertion would end the whole table.
    if (g_invalid_calls.size() != 1) continue;
    EXPECT_EQ(g_invalid_calls[0].Error, FORMAT_ERRNO_INVALID);
    EXPECT_TRUE(g_invalid_calls[0].Inside_Format_Call);
  }
  // A negative '*' width is the '-' flag: the value comes first, padded on the right.
  EXPECT_EQ(Format_Wide_String(buffer.data(), buffer.size(), u"%*d|", -4, 7), 5);
  // Four units for the padded field and one for the bar give the count of 5.
  EXPECT_EQ(std::u16string(buffer.data(), 5), u"7   |");
}

// The narrow form refuses a %n directive, however it is spelt, through the hook as the
// wide form does, and writes nothing through the argument; "%%n" is text.
TEST_F(InvalidParameterTest, NarrowCountDirectiveIsRefusedThroughTheHook) {
  // The spellings cover flags, widths, length modifiers, a positional argument and a directive
  // after another one. In "x%d%n" the 5 goes to %d and the pointer to %n.
  const char* const refused[] = {"%n", "ab%n", "%5n", "%-5n", "%hhn", "%lln", "%zn", "%1$n", "x%d%n"};
  for (const char* format : refused) {
    SCOPED_TRACE(format);
    g_invalid_calls.clear();
    errno = 0;
    // A value that no count can have, so any write through the pointer would show.
    int count = -7;
    char buffer[32] = "?";
    const int result = Format_String_V_Test(buffer, sizeof buffer, format, 5, &count);
    const int error = errno;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, FORMAT_ERRNO_INVALID);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(count, -7);
    EXPECT_EQ(g_invalid_calls.size(), 1u);
  }
  // "%%" is used up as a pair, which leaves the following 'n' as plain text: "%d%%n" with 5 prints
  // "5%n". Arguments the format does not use are ignored.
  for (const char* format : {"%%n", "100%%", "%d%%n"}) {
    SCOPED_TRACE(format);
    g_invalid_calls.clear();
    char buffer[32];
    EXPECT_GE(Format_String_V_Test(buffer, sizeof buffer, format, 5, nullptr), 0);
    EXPECT_TRUE(g_invalid_calls.empty());
  }
}
