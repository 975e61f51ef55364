// The debug walks, read through the trace capture.
#include <gtest/gtest.h>
#include <json-parser/json.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Messages.h"
#include "web/VItem.h"
#include "web/VItemIter.h"
#include "web/VItemJSON.h"

namespace {

std::vector<std::string> Captured_Traces;

// A trace with a mask or level of its own is stored as a marker, so it breaks the expected lines
// instead of passing as one of them.
void Capture_Trace(uint32_t mask, int32_t level, const char* text) {
  Captured_Traces.push_back(mask == 0 && level == 0 ? text : "<facility trace>");
}

// The trace lines printed while `step` runs.
template <class Step>
std::vector<std::string> Traces_Of(Step step) {
  // Also needed because the previous call moved the vector out, which leaves its content
  // unspecified.
  Captured_Traces.clear();
  DebugPrintCapture previous = Set_Debug_Print_Capture_For_Tests(&Capture_Trace);
  step();
  Set_Debug_Print_Capture_For_Tests(previous);
  // A global is not moved implicitly on return; without the move the lines would be copied.
  return std::move(Captured_Traces);
}

std::vector<std::string> Iter_Lines(const char* json) {
  // Parsed before the capture starts, so whatever the parser might trace stays out of the lines.
  const VItem item = VItem::Parse_JSON(json);
  return Traces_Of([&] { VItem_Iter(item); });
}

std::vector<std::string> Parser_Lines(const char* json) {
  json_value* root = json_parse(json, std::strlen(json));
  // EXPECT and not ASSERT, since ASSERT returns without a value. On a null root JSON_Iter prints
  // nothing and the comparison in the caller fails as well.
  EXPECT_NE(root, nullptr) << json;
  std::vector<std::string> lines = Traces_Of([&] { JSON_Iter(root); });
  json_value_free(root);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(VItemIterTrace, LinesIndentByDepth) {
  // Each container adds three blanks: the label "a" stands at depth 0, its indexes at depth 1 and
  // their values at depth 2.
  EXPECT_EQ(Iter_Lines("{\"a\":[true,5]}"),
            (Lines{"VItem_Iter --Object:[a]", "VItem_Iter --   Index:[0]", "VItem_Iter --      Bool:[1]",
                   "VItem_Iter --   Index:[1]", "VItem_Iter --      Int:[5]"}));
  // The null and the two empty containers at indexes 3 to 5 print their index line and nothing
  // below it.
  EXPECT_EQ(Iter_Lines("[2.5,\"s\",false,null,[],{}]"),
            (Lines{"VItem_Iter --Index:[0]", "VItem_Iter --   Dbl:[2.500000]", "VItem_Iter --Index:[1]",
                   "VItem_Iter --   Str:[s]", "VItem_Iter --Index:[2]", "VItem_Iter --   Bool:[0]",
                   "VItem_Iter --Index:[3]", "VItem_Iter --Index:[4]", "VItem_Iter --Index:[5]"}));
  // The lowest 64-bit value has no positive counterpart, so printing it by negating would show
  // here.
  const VItem lowest(int64_t(INT64_MIN));
  EXPECT_EQ(Traces_Of([&] { VItem_Iter(lowest); }), (Lines{"VItem_Iter --Int:[-9223372036854775808]"}));
  // Null, none, wide strings and empty containers print nothing.
  for (const VItem& quiet : {VItem(), VItem::Parse_JSON("null"), VItem(u"wide"), VItem::Parse_JSON("[]"),
                             VItem::Parse_JSON("{}")}) {
    EXPECT_TRUE(Traces_Of([&] { VItem_Iter(quiet); }).empty()) << quiet.Get_Type();
  }
  // Inside an array a wide string still gets its index line; only the value line is left out.
  VItem holder;
  holder.Push_WString(u"w");
  EXPECT_EQ(Traces_Of([&] { VItem_Iter(holder); }), (Lines{"VItem_Iter --Index:[0]"}));
  // The depth counter is back at 0 after a walk.
  EXPECT_EQ(Iter_Lines("[[1]]").back(), "VItem_Iter --      Int:[1]");
  // A depth left over from the nested walk before would show as blanks in front of this root
  // value.
  EXPECT_EQ(Iter_Lines("1"), (Lines{"VItem_Iter --Int:[1]"}));
}

TEST(JSONIterTrace, ParserTreesPrintOneLinePerNode) {
  // Array lines carry the position and the length, and the empty containers "e" and "z" print
  // their label alone.
  EXPECT_EQ(Parser_Lines("{\"o\":{\"k\":[1,2.5,\"s\",true,null]},\"e\":[],\"z\":{}}"),
            (Lines{"JSON_Iter --Object:[o]", "JSON_Iter --   Object:[k]",
                   "JSON_Iter --      Array:0[len 5]", "JSON_Iter --         Int:[1]",
                   "JSON_Iter --      Array:1[len 5]", "JSON_Iter --         Dbl:[2.500000]",
                   "JSON_Iter --      Array:2[len 5]", "JSON_Iter --         Str:[s]",
                   "JSON_Iter --      Array:3[len 5]", "JSON_Iter --         Bool:[1]",
                   "JSON_Iter --      Array:4[len 5]", "JSON_Iter --         NULL",
                   "JSON_Iter --Object:[e]", "JSON_Iter --Object:[z]"}));
  EXPECT_EQ(Parser_Lines("[[7],{\"x\":false}]"),
            (Lines{"JSON_Iter --Array:0[len 2]", "JSON_Iter --   Array:0[len 1]", "JSON_Iter --      Int:[7]",
                   "JSON_Iter --Array:1[len 2]", "JSON_Iter --   Object:[x]", "JSON_Iter --      Bool:[0]"}));
  // A scalar root takes the early return of JSON_Iter: one line, no label, no indent.
  EXPECT_EQ(Parser_Lines("\"root\""), (Lines{"JSON_Iter --Str:[root]"}));
  EXPECT_TRUE(Traces_Of([] { JSON_Iter(nullptr); }).empty());

  // Deep nesting is walked without recursion.
  const std::string deep = std::string(2000, '[') + "1" + std::string(2000, ']');
  const Lines deep_lines = Parser_Lines(deep.c_str());
  // One line for each of the 2000 arrays and one for the number. The innermost label is at depth
  // 1999, so the number is indented by 2000 * 3 blanks.
  ASSERT_EQ(deep_lines.size(), 2001u);
  EXPECT_EQ(deep_lines.back(), "JSON_Iter --" + std::string(2000 * 3, ' ') + "Int:[1]");
}

TEST(JSONTestTrace, DumpsTheSampleThenTheEditedValue) {
  const Lines lines = Traces_Of([] { JSON_Test(); });
  // At least one line of the first dump, the seven of the second and the closing text. It also
  // keeps the iterators below, which step back eight lines from the end, inside the vector.
  ASSERT_GE(lines.size(), 9u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("VItem_Iter --", 0), 0u) << lines[i];
  }
  // sizeof counts the terminating zero, so sizeof(PREFIX) - 1 is the offset where the JSON text
  // begins.
  static constexpr char PREFIX[] = "JSON_Test -- Text: ";
  ASSERT_EQ(lines.back().rfind(PREFIX, 0), 0u) << lines.back();
  const VItem written = VItem::Parse_JSON(lines.back().substr(sizeof(PREFIX) - 1));
  ASSERT_NE(written.Object_Ptr(), nullptr) << lines.back();
  // The three members are "test", "dbl_val" and "the_sub"; a member of the sample that survived
  // the Take would raise the count.
  EXPECT_EQ(written.Object_Ptr()->size(), 3u);
  KW_string test;
  EXPECT_TRUE(written.Get_String("test", test));
  EXPECT_EQ(test, "oval");
  // 500.0 is written "500" and reads back as an integer.
  int64_t number = 0;
  EXPECT_TRUE(written.Get_Int64("dbl_val", number));
  EXPECT_EQ(number, 500);
  bool flag = false;
  EXPECT_TRUE(written.Find("the_sub").Get_Bool("is_sub_item", flag));
  EXPECT_TRUE(flag);

  // The second dump: the edited value's members, in the map's order.
  Lines second(lines.end() - 8, lines.end() - 1);
  const auto sub = std::find(second.begin(), second.end(), "VItem_Iter --Object:[the_sub]");
  // Both lines after the label have to exist before they are read through sub[1] and sub[2].
  ASSERT_LE(sub + 3, second.end());
  EXPECT_EQ(sub[1], "VItem_Iter --   Object:[is_sub_item]");
  EXPECT_EQ(sub[2], "VItem_Iter --      Bool:[1]");
  // Sorted so that the test does not depend on the map's order. A blank sorts before letters,
  // which puts the deepest lines first.
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (Lines{"VItem_Iter --      Bool:[1]", "VItem_Iter --   Dbl:[500.000000]",
                           "VItem_Iter --   Object:[is_sub_item]", "VItem_Iter --   Str:[oval]",
                           "VItem_Iter --Object:[dbl_val]", "VItem_Iter --Object:[test]",
                           "VItem_Iter --Object:[the_sub]"}));
  // The last eight lines are outside the searched range, so a match can come only from the dump
  // made before the edit.
  EXPECT_NE(std::find(lines.begin(), lines.end() - 8, "VItem_Iter --Object:[items]"), lines.end() - 8)
      << "the sample was dumped first";
}

}  // namespace
