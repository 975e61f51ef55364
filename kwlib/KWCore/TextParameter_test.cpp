/*
 * Tests parameters one by one, through the text they print and the strings they own, and then in
 * lists put into templates. Small lookup functions stand in for the game text; a scoped object
 * installs one through the global hook and restores the previous one, so a test without such an
 * object runs with no lookup. Since the hook is shared by the whole process, these tests rely on
 * not running at the same time in one process. The later cases measure results against the length
 * limit.
 */
#include "KWCore/TextParameter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "KWCore/NumberFormat.h"
#include "KWCore/StringUtils.h"

namespace {

// A small game text: ids map to templates; "ARGS" formats its two arguments.
bool Test_Find_Text(const KW_string& id, KW_wstring& out, int32_t a, int32_t b,
                    bool use_arguments) {
  if (id == "TEMPLATE") {
    out = u"##0 of ##{count}";
    return true;
  }
  if (id == "POSITIONAL") {
    out = u"[##0][##1][##2]";
    return true;
  }
  if (id == "NAMED_TWICE") {
    out = u"##{n} ##{n} ##1";
    return true;
  }
  if (id == "GREETING") {
    out = u"Hello";
    return true;
  }
  // Found only when the caller passes use_arguments, so the case also checks that the flag reaches
  // the lookup. Each argument becomes one digit, which works for 0 to 9: 4 and 8 give "##0:48".
  if (id == "ARGS" && use_arguments) {
    out = u"##0:" + KW_wstring(1, char16_t(u'0' + a)) + KW_wstring(1, char16_t(u'0' + b));
    return true;
  }
  // Written on failure too, so a test can see that the formatter hands back what the lookup left
  // in out.
  out = u"lookup-left-this";
  return false;
}

class ScopedGameText {
 public:
  // The exchange returns the hook that was there before, and the destructor puts it back; nested
  // scopes therefore unwind in the right order.
  ScopedGameText() : Previous(Set_Find_Game_Text_Hook(Test_Find_Text)) {}
  ~ScopedGameText() { Set_Find_Game_Text_Hook(Previous); }

 private:
  FindGameTextHook Previous;
};

KW_wstring Text_Of(const TextParameterClass& parameter) {
  // Starts with text in it, so a conversion that added to out instead of replacing it would fail
  // the comparison.
  KW_wstring out = u"previous";
  EXPECT_TRUE(parameter.Append_To_Text(out));
  return out;
}

}  // namespace

TEST(TextParameter, ValueTextsByType) {
  EXPECT_EQ(Text_Of(TextParameterClass(int32_t(-1234), "")), u"-1,234");
  EXPECT_EQ(Text_Of(TextParameterClass(uint32_t(4000000000u), "")), u"4,000,000,000");
  // The smallest value has no positive counterpart in 64 bits, so a formatter that merely negated
  // it would go wrong here.
  EXPECT_EQ(Text_Of(TextParameterClass(std::numeric_limits<int64_t>::min(), "")),
            u"-9,223,372,036,854,775,808");
  // Printed unsigned: all bits set is the largest value, not -1.
  EXPECT_EQ(Text_Of(TextParameterClass(std::numeric_limits<uint64_t>::max(), "")),
            u"18,446,744,073,709,551,615");
  // The precision starts at -1, which prints six decimals.
  TextParameterClass number(1.5f, "");
  EXPECT_EQ(Text_Of(number), u"1.500000");
  number.Set_Precision(2);
  EXPECT_EQ(Text_Of(number), u"1.50");
  number.Set_Precision(0);
  // 1.5 lies halfway between 1 and 2 and rounds to the even one.
  EXPECT_EQ(Text_Of(number), u"2");
  EXPECT_EQ(Text_Of(TextParameterClass(u"W\u00e9rld \U0001F600", "")), u"W\u00e9rld \U0001F600");

  TextParameterClass empty;
  KW_wstring out = u"kept";
  EXPECT_FALSE(empty.Append_To_Text(out));
  EXPECT_EQ(out, u"kept");
}

// The order is the point: the same object is printed before and after the lookup is installed, so
// the text cannot have been fixed when the parameter was made.
TEST(TextParameter, TextIdsWithoutAndWithTheGameText) {
  TextParameterClass id("GREETING", "who");
  EXPECT_EQ(Text_Of(id), u"GREETING");  // not found: the id itself
  ScopedGameText game_text;
  EXPECT_EQ(Text_Of(id), u"Hello");
}

// With no hook installed nothing writes to out, unlike a lookup that fails and leaves its own
// text.
TEST(TextParameter, FormatWithoutGameTextIsNotFound) {
  KW_wstring out = u"untouched";
  EXPECT_FALSE(Format_Text_With_Parameters("TEMPLATE", 0, 0, false, {}, out));
  EXPECT_EQ(out, u"untouched");
}

TEST(TextParameter, FormatSubstitutesNamedAndNumberedPlaceholders) {
  ScopedGameText game_text;
  struct Case {
    const char* id;
    std::vector<TextParameterClass> parameters;
    bool found;
    const char16_t* text;
  } cases[] = {
      {"TEMPLATE", {TextParameterClass(int32_t(7), ""), TextParameterClass(int32_t(3), "count")},
       true, u"7 of 3"},
      // An unnamed parameter whose "##i" marker is missing stops the rest.
      {"POSITIONAL",
       {TextParameterClass(int32_t(1), ""), TextParameterClass(int32_t(2), ""),
        TextParameterClass(int32_t(3), "")},
       true, u"[1][2][3]"},
      {"TEMPLATE",
       {TextParameterClass(int32_t(1), ""), TextParameterClass(int32_t(2), ""),
        TextParameterClass(int32_t(3), "count")},
       true, u"1 of ##{count}"},
      // An empty parameter still counts its position.
      {"POSITIONAL",
       {TextParameterClass(), TextParameterClass(int32_t(2), ""), TextParameterClass(int32_t(3), "")},
       true, u"[##0][2][3]"},
      // A name replaces its first marker only; a missing name falls back to the position.
      {"NAMED_TWICE", {TextParameterClass(int32_t(5), "n"), TextParameterClass(int32_t(6), "x")},
       true, u"5 ##{n} 6"},
      {"ARGS", {TextParameterClass("GREETING", "")}, true, u"Hello:48"},
      {"MISSING", {TextParameterClass(int32_t(1), "")}, false, u"lookup-left-this"},
  };
  // Each case gets the arguments 4 and 8, but only "ARGS" sets the flag. Its template becomes
  // "##0:48", the parameter's own id is looked up as "Hello", and the result is "Hello:48". In
  // "NAMED_TWICE" the 5 takes the first "##{n}", while the 6, whose name x is not there, goes to
  // "##1".
  for (const Case& c : cases) {
    KW_wstring out;
    const bool arguments = std::strcmp(c.id, "ARGS") == 0;
    EXPECT_EQ(Format_Text_With_Parameters(c.id, 4, 8, arguments, c.parameters, out), c.found)
        << c.id;
    EXPECT_EQ(out, KW_wstring(c.text)) << c.id;
  }
}

namespace {

// The hook is a plain function pointer and can carry no state, so the template has to wait in a
// global.
KW_wstring g_long_template;

bool Long_Template(const KW_string& id, KW_wstring& out, int32_t, int32_t, bool) {
  if (id != "LONG") return false;
  out = g_long_template;
  return true;
}

class ScopedLongTemplate {
 public:
  explicit ScopedLongTemplate(KW_wstring text) : Previous(Set_Find_Game_Text_Hook(Long_Template)) {
    g_long_template = std::move(text);
  }
  ~ScopedLongTemplate() { Set_Find_Game_Text_Hook(Previous); }

 private:
  FindGameTextHook Previous;
};

}  // namespace

// A named value that would make the result longer than the limit (or than a longer
// template) is not put in: its token stays and it takes no position's place; the
// parameters after it still go in.
TEST(TextParameter, NamedValuesStayWithinTheResultLimit) {
  // The cases are computed from the constant. "##{a}|##{b}|##{c}" has 17 units, and replacing a
  // 5-unit token with LIMIT - 12 units gives LIMIT exactly; one unit more and the token stays.
  constexpr size_t LIMIT = NUMBERED_TOKEN_MAX_RESULT_LENGTH;
  // LIMIT + 105 units, token included. That length is then the limit itself, so a value of 5 units
  // goes in and one of 6 does not.
  const KW_wstring long_template = KW_wstring(LIMIT + 100, u'y') + u"##{a}";
  struct Case {
    const char* what;
    KW_wstring text;
    size_t a, b;  // lengths of the values of a and b
    KW_wstring expected;
  } cases[] = {
      {"both fit", u"##{a}|##{b}|##{c}|##2", 100, 200,
       KW_wstring(100, u'A') + u"|" + KW_wstring(200, u'B') + u"|z|##2"},
      {"b would pass the limit", u"##{a}|##{b}|##{c}|##1", 40000, 30000,
       KW_wstring(40000, u'A') + u"|##{b}|z|##1"},
      {"exactly the limit", u"##{a}|##{b}|##{c}", LIMIT - 12, 0, KW_wstring(LIMIT - 12, u'A') + u"||z"},
      {"one past the limit", u"##{a}|##{b}|##{c}", LIMIT - 11, 0, u"##{a}||z"},
      {"a template past the limit keeps its length", long_template, 5, 0,
       KW_wstring(LIMIT + 100, u'y') + u"AAAAA"},
      {"and grows no longer", long_template, 6, 0, long_template},
  };
  // Where b is refused, "##1" stays as well although b is at position 1: a named value that is too
  // long does not fall back to its number.
  for (const Case& c : cases) {
    ScopedLongTemplate game_text(c.text);
    const std::vector<TextParameterClass> parameters = {
        TextParameterClass(KW_wstring(c.a, u'A'), "a"), TextParameterClass(KW_wstring(c.b, u'B'), "b"),
        TextParameterClass(KW_wstring(u"z"), "c")};
    KW_wstring out;
    EXPECT_TRUE(Format_Text_With_Parameters("LONG", 0, 0, false, parameters, out)) << c.what;
    // Length first, then plain equality inside EXPECT_TRUE, so a mismatch does not print tens of
    // thousands of characters.
    EXPECT_EQ(out.size(), c.expected.size()) << c.what;
    EXPECT_TRUE(out == c.expected) << c.what;
  }
}

// Many named parameters with long values: the result stops at the limit, so each
// parameter's search and replacement stays within it and the work is linear in their
// number (unbounded, 1,600 values of 4,096 units made 6.5 million units).
TEST(TextParameter, ManyLongNamedValuesStopAtTheResultLimit) {
  constexpr size_t COUNT = 1600;
  constexpr size_t VALUE = 4096;
  KW_wstring text;
  std::vector<TextParameterClass> parameters;
  // Builds "##{p0}##{p1}..." with one value per marker. The markers stand side by side, so the
  // text ahead of the first one left over consists of whole values only.
  for (size_t i = 0; i < COUNT; ++i) {
    const std::string name = "p" + std::to_string(i);
    text += u"##{" + KW_wstring(name.begin(), name.end()) + u"}";
    parameters.emplace_back(KW_wstring(VALUE, u'x'), name);
  }
  ScopedLongTemplate game_text(text);
  KW_wstring out;
  ASSERT_TRUE(Format_Text_With_Parameters("LONG", 0, 0, false, parameters, out));
  EXPECT_LE(out.size(), NUMBERED_TOKEN_MAX_RESULT_LENGTH);
  // The values that fit went in, in order; the rest left their placeholders.
  const size_t put_in = out.find(u"##{");
  ASSERT_NE(put_in, KW_wstring::npos);
  // Only complete values come before the first remaining marker, so its offset is a multiple of
  // 4,096 and the quotient is the number of values put in.
  EXPECT_EQ(put_in % VALUE, 0u);
  EXPECT_GT(put_in / VALUE, 10u);
  // Values go in from p0 upwards, so after k of them the first marker left must be the one for pk.
  const std::string next = "##{p" + std::to_string(put_in / VALUE) + "}";
  EXPECT_TRUE(out.compare(put_in, next.size(), KW_wstring(next.begin(), next.end())) == 0);
  // One more value in place of that marker would pass the limit, so the substitution did not give
  // up too early.
  EXPECT_GT(out.size() - next.size() + VALUE, NUMBERED_TOKEN_MAX_RESULT_LENGTH);
}

TEST(TextParameter, CopiesOwnTheirStrings) {
  TextParameterClass source("SOME_ID", "name");
  source.Set_Precision(3);
  TextParameterClass copy(source);
  // Different addresses show a cloned string; clearing the copy below must then leave the source's
  // string alone.
  ASSERT_NE(copy.Get_Text_Id(), source.Get_Text_Id());
  EXPECT_EQ(*copy.Get_Text_Id(), "SOME_ID");
  EXPECT_EQ(copy.Get_Name(), "name");
  EXPECT_EQ(copy.Get_Precision(), 3);
  copy.Clear();
  ASSERT_NE(source.Get_Text_Id(), nullptr);
  EXPECT_EQ(*source.Get_Text_Id(), "SOME_ID");

  TextParameterClass wide(u"text", "w");
  // Starts as a number with another name, so the assignment has to change the type and the name as
  // well as bring in a string.
  TextParameterClass assigned(int32_t(9), "z");
  assigned = wide;
  ASSERT_NE(assigned.Get_Wide_Text(), nullptr);
  EXPECT_NE(assigned.Get_Wide_Text(), wide.Get_Wide_Text());
  EXPECT_EQ(assigned.Get_Type(), uint32_t(TEXT_PARAMETER_WIDE_TEXT));
  EXPECT_EQ(assigned.Get_Name(), "w");
}

TEST(TextParameter, SelfAssignmentChangesNothing) {
  TextParameterClass parameter(u"wide", "name");
  const KW_wstring* before = parameter.Get_Wide_Text();
  // The reference hides the self-assignment from compiler warnings. The unchanged address
  // afterwards shows that the string was not even freed and rebuilt.
  TextParameterClass& alias = parameter;
  parameter = alias;
  EXPECT_EQ(parameter.Get_Wide_Text(), before);
  EXPECT_EQ(*parameter.Get_Wide_Text(), u"wide");
  EXPECT_EQ(parameter.Get_Name(), "name");
}

TEST(TextParameter, ClearKeepsPrecision) {
  TextParameterClass parameter(u"wide", "name");
  parameter.Set_Precision(4);
  parameter.Clear();
  EXPECT_EQ(parameter.Get_Type(), uint32_t(TEXT_PARAMETER_NONE));
  EXPECT_TRUE(parameter.Get_Name().empty());
  EXPECT_EQ(parameter.Get_Precision(), 4);
  EXPECT_EQ(parameter.Get_Wide_Text(), nullptr);
}

// Goes from an id to a wide text to a number, so each step has to free the kind of string the one
// before it owned.
TEST(TextParameter, SettersKeepNameAndPrecisionAndFreeStrings) {
  TextParameterClass parameter("ID", "name");
  parameter.Set_Precision(1);
  parameter.Set_Wide_String(u"now wide");
  EXPECT_EQ(parameter.Get_Text_Id(), nullptr);
  EXPECT_EQ(parameter.Get_Type(), uint32_t(TEXT_PARAMETER_WIDE_TEXT));
  parameter.Set_Float(2.25f);
  EXPECT_EQ(parameter.Get_Wide_Text(), nullptr);
  EXPECT_EQ(parameter.Get_Name(), "name");
  EXPECT_EQ(parameter.Get_Precision(), 1);
  EXPECT_EQ(Text_Of(parameter), u"2.2");  // 2.25 rounds to even in fixed form
}
