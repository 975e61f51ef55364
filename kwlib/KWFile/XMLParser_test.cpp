/*
 * Drives XMLParserClass with small documents and checks the result code, the tree, the positions,
 * the reports and the byte counts that each load leaves behind. The first tests parse strings in
 * memory; the file tests write documents into a test folder and load them by name, which is where
 * includes and the "<?xml" header come in. A load puts the parser on the root's first child, and
 * the Goto calls move from there. Parsers built with true stay quiet; those built with false send
 * their errors to the assert handler, where an AssertRecorder collects them. Many tests reuse one
 * parser for several loads, so they also rely on a new load replacing the earlier tree.
 */
#include "KWFile/XMLParser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KWFile/FileClass.h"
#include "KWFile/MemoryFile.h"
#include "testing/AssertRecorder.h"
#include "testing/LooseFileTestFolder.h"
#include "testing/PeakMemory.h"

namespace {

// One row of a table test: the document text and the exact code its load must return. Text is a
// plain C string, so a row can't carry bytes past a NUL without extra handling.
struct LoadCase {
  const char* Text;
  int32_t Expected;
};

// Builds a new parser for each call, so no state passes from one case to the next. The length is
// given explicitly, which lets the text hold NUL characters.
int32_t Load_Quiet(const std::string& text) {
  XMLParserClass parser(true);
  return parser.Load_From_Text(text.c_str(), text.size(), nullptr);
}

// Fails the calling test, without stopping it, when there is no current node to name.
std::string Current_Name(const XMLParserClass& parser) {
  KW_string name;
  EXPECT_EQ(parser.Get_Name(name), XML_OK);
  return name;
}

// Drops the result of Get_Value, so tests that must tell a missing value from an empty one use the
// pointer form of Get_Value instead.
std::string Value_Of(const XMLNodeClass* node) {
  KW_string value;
  node->Get_Value(value);
  return value;
}

}  // namespace

// The hash starts at 0 and, for each character, multiplies by 5 and adds the upper-cased
// character. Fixed numbers pin the formula, so a change to it shows up here even if parser and
// look-up still agree with each other.
TEST(XMLNameHash, MatchesTheDefinedValues) {
  EXPECT_EQ(XML_Name_Hash("X"), 88u);
  // Traced with V=86, A=65, L=76, U=85, E=69: 86, then 495, 2551, 12840 and finally 64269.
  EXPECT_EQ(XML_Name_Hash("Value"), 64269u);
  EXPECT_EQ(XML_Name_Hash("vALUE"), 64269u);
  EXPECT_EQ(XML_Name_Hash(""), 0u);
  EXPECT_EQ(XML_Name_Hash("ab"), 5u * 65u + 66u);
  // Bytes 0x80-0xFF count as negative; no case change outside a-z.
  EXPECT_EQ(XML_Name_Hash("\xE9"), uint32_t(0xE9 - 256));
  // The sum wraps in 32 bits: 0xE9 counts as -23, so 325 - 23 gives 302.
  EXPECT_EQ(XML_Name_Hash("a\xE9"), 5u * 65u + uint32_t(0xE9 - 256));
  // These two bytes differ by 0x20, as "a" and "A" do, but they lie outside a-z and so keep
  // separate hashes.
  EXPECT_NE(XML_Name_Hash("\xE9"), XML_Name_Hash("\xC9"));
}

// The codes have the top bit set and are negative as int32_t, so they are cast to unsigned before
// they are compared with the hexadecimal constants.
TEST(XMLParser, ResultCodesHaveTheirValues) {
  EXPECT_EQ(uint32_t(XML_ERROR_NO_DOCUMENT), 0x80640001u);
  EXPECT_EQ(uint32_t(XML_ERROR_NO_NODE), 0x80640002u);
  EXPECT_EQ(uint32_t(XML_ERROR_SYNTAX), 0x80640003u);
  EXPECT_EQ(uint32_t(XML_ERROR_NO_CHILDREN), 0x80640006u);
  EXPECT_EQ(uint32_t(XML_ERROR_END_OF_INPUT), 0x80640008u);
  EXPECT_EQ(uint32_t(XML_ERROR_EMPTY_ROOT), 0x80640009u);
}

TEST(XMLParser, DocumentShapes) {
  // Several rules meet in this table. Closing names must match in case, values need double quotes,
  // and text after a child element is an error. Plain text outside the root is passed over, but a
  // second element there is refused. An empty root at the very end of the text gives END_OF_INPUT;
  // one more character after it turns that into EMPTY_ROOT.
  const LoadCase cases[] = {
      {"<a><b/></a>", XML_OK},
      {"<a>text</a>", XML_ERROR_EMPTY_ROOT},
      {"<a/>", XML_ERROR_END_OF_INPUT},
      {"<a/>\n", XML_ERROR_EMPTY_ROOT},
      {"<a x=\"1\"/>", XML_ERROR_END_OF_INPUT},
      {"<a x=\"1\"/>\n", XML_ERROR_EMPTY_ROOT},
      {"<a>x<b/>y</a>", XML_ERROR_SYNTAX},
      {"<a><b></B></a>", XML_ERROR_SYNTAX},
      {"<a><b></b ></a>", XML_OK},
      {"<a><b></b x></a>", XML_ERROR_SYNTAX},
      {"<a><b x='1'/></a>", XML_ERROR_SYNTAX},
      {"<a><b x/></a>", XML_ERROR_SYNTAX},
      {"<a><b x=1/></a>", XML_ERROR_SYNTAX},
      {"<a><b/ ></a>", XML_ERROR_SYNTAX},
      {"<a><b x=\"1\"/ ></a>", XML_ERROR_SYNTAX},
      {"", XML_ERROR_END_OF_INPUT},
      {"no element at all", XML_ERROR_END_OF_INPUT},
      {"<", XML_ERROR_END_OF_INPUT},
      {"<a><b/></a><c/>", XML_ERROR_SYNTAX},
      {"<a><b/></a>\n<c/>", XML_ERROR_SYNTAX},
      {"<a><b/></a><!-- done -->", XML_OK},
      {"<a><b/></a><!-- done -->\n", XML_OK},
      // The character right after a trailing comment is passed over unexamined: an
      // element there goes unnoticed, one a blank later does not.
      {"<a><b/></a><!-- done --><c/>", XML_OK},
      {"<a><b/></a><!-- done --> <c/>", XML_ERROR_SYNTAX},
      {"<!-- first --><a><b/></a>", XML_OK},
      {"junk before <a><b/></a> junk after", XML_OK},
      {"<a><!-- inside --><b/><!-- between --><c/></a>", XML_OK},
      {"<a><b/></a", XML_ERROR_END_OF_INPUT},
      {"<a><b/><", XML_ERROR_END_OF_INPUT},
      {"<a><b/>", XML_ERROR_END_OF_INPUT},
      {"<a><b>", XML_ERROR_END_OF_INPUT},
      {"<a>\n<b", XML_ERROR_END_OF_INPUT},
      {"<a><b x", XML_ERROR_END_OF_INPUT},
      {"<a><b x=", XML_ERROR_END_OF_INPUT},
      {"<a><b x=\"", XML_ERROR_END_OF_INPUT},
      {"<a><b x=\"1", XML_ERROR_END_OF_INPUT},
      {"<a><b x=\"1\"", XML_ERROR_END_OF_INPUT},
      {"<a><b/", XML_ERROR_END_OF_INPUT},
      {"<a>text", XML_ERROR_END_OF_INPUT},
      {"<a><b/></a>trailing text", XML_OK},
  };
  for (const LoadCase& c : cases) {
    // The text is printed on failure because all rows share this one line.
    EXPECT_EQ(Load_Quiet(c.Text), c.Expected) << c.Text;
  }
}

TEST(XMLParser, CommentRules) {
  // Inside a comment single dashes are ordinary, but "--" must be followed at once by ">". The
  // same rule holds before, inside and after the root element, and a comment that never closes is
  // END_OF_INPUT rather than a syntax error.
  const LoadCase cases[] = {
      {"<a><!----><b/></a>", XML_OK},
      {"<a><!-- a-b - c --><b/></a>", XML_OK},
      {"<a><!-- a -- b --><b/></a>", XML_ERROR_SYNTAX},
      {"<a><!-- three --->< b/></a>", XML_ERROR_SYNTAX},
      {"<a><!-- open <b/></a>", XML_ERROR_END_OF_INPUT},
      {"<!-- open", XML_ERROR_END_OF_INPUT},
      {"<!-- x -- y --><a><b/></a>", XML_ERROR_SYNTAX},
      {"<a><b/></a><!-- x -- y -->", XML_ERROR_SYNTAX},
      {"<a><b/></a><!-- open", XML_ERROR_END_OF_INPUT},
      // An include comment needs its quoted name.
      {"<a><!--INCLUDE --><b/></a>", XML_ERROR_SYNTAX},
      {"<a><!--INCLUDE \"unclosed", XML_ERROR_END_OF_INPUT},
      // Only the upper-case word, right after the opener, is an include.
      {"<a><!-- INCLUDE \"x\" --><b/></a>", XML_OK},
      {"<a><!--include \"x\" --><b/></a>", XML_OK},
  };
  for (const LoadCase& c : cases) {
    EXPECT_EQ(Load_Quiet(c.Text), c.Expected) << c.Text;
  }
}

// Walks "b", "c", "d" and back up to "a". Failed moves are mixed in on purpose: each must leave
// the current node where it was, or the next step would start from the wrong place.
TEST(XMLParser, NavigationAfterLoad) {
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_From_Text("<a><b/><c>text<d/></c></a>"), XML_OK);
  EXPECT_EQ(Current_Name(parser), "b");
  // "b" has no children; the sibling step that follows still starts from "b".
  EXPECT_EQ(parser.Goto_First_Child(), XML_ERROR_NO_CHILDREN);
  ASSERT_EQ(parser.Goto_Next_Sibling(), XML_OK);
  EXPECT_EQ(Current_Name(parser), "c");
  KW_string value;
  EXPECT_EQ(parser.Get_Value(value), XML_OK);
  // The value of "c" is the text in front of its first child.
  EXPECT_EQ(value, "text");
  EXPECT_EQ(parser.Goto_Next_Sibling(), XML_ERROR_NO_NODE);
  ASSERT_EQ(parser.Goto_First_Child(), XML_OK);
  EXPECT_EQ(Current_Name(parser), "d");
  ASSERT_EQ(parser.Goto_Parent(), XML_OK);
  ASSERT_EQ(parser.Goto_Parent(), XML_OK);
  EXPECT_EQ(Current_Name(parser), "a");
  EXPECT_EQ(parser.Goto_Parent(), XML_ERROR_NO_NODE);
  EXPECT_EQ(parser.Goto_Next_Sibling(), XML_ERROR_NO_NODE);
  // The two failed moves just above must not have taken the parser off the root.
  EXPECT_EQ(parser.Get_Current_Node(), parser.Get_Root_Node());
}

// Covers two different states: no tree at all, which answers NO_DOCUMENT, and a tree without a
// current node, which answers NO_NODE.
TEST(XMLParser, NavigationWithoutDocumentOrNode) {
  XMLParserClass parser(true);
  KW_string text;
  // Starts as a non-null pointer so that the later null check proves Find_Attribute writes its
  // output even when it finds nothing.
  const char* value = "untouched";
  EXPECT_EQ(parser.Goto_Parent(), XML_ERROR_NO_DOCUMENT);
  EXPECT_EQ(parser.Goto_First_Child(), XML_ERROR_NO_DOCUMENT);
  EXPECT_EQ(parser.Goto_Next_Sibling(), XML_ERROR_NO_DOCUMENT);
  EXPECT_EQ(parser.Get_Name(text), XML_ERROR_NO_DOCUMENT);
  EXPECT_EQ(parser.Get_Value(text), XML_ERROR_NO_DOCUMENT);
  EXPECT_FALSE(parser.Get_Attribute("x", text));
  EXPECT_FALSE(parser.Find_Attribute("x", value));
  EXPECT_EQ(value, nullptr);

  // An empty root keeps its tree but leaves no current node.
  ASSERT_EQ(parser.Load_From_Text("<a>only text</a>"), XML_ERROR_EMPTY_ROOT);
  // The tree can still be read through the root pointer, although the load did not return XML_OK.
  ASSERT_NE(parser.Get_Root_Node(), nullptr);
  EXPECT_EQ(Value_Of(parser.Get_Root_Node()), "only text");
  EXPECT_EQ(parser.Get_Current_Node(), nullptr);
  // The same calls that gave NO_DOCUMENT above now give NO_NODE, because a root exists.
  EXPECT_EQ(parser.Get_Name(text), XML_ERROR_NO_NODE);
  EXPECT_EQ(parser.Goto_Parent(), XML_ERROR_NO_NODE);
  EXPECT_EQ(parser.Goto_First_Child(), XML_ERROR_NO_NODE);
  EXPECT_EQ(parser.Goto_Next_Sibling(), XML_ERROR_NO_NODE);
}

// One parser runs four loads in a row, and the order matters: the second must remove the tree of
// the first, and the last must work after two failures.
TEST(XMLParser, FailedLoadsLeaveTheirTrees) {
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_From_Text("<a><b/></a>"), XML_OK);
  // Failure before the root element: no tree.
  EXPECT_EQ(parser.Load_From_Text("<!-- open"), XML_ERROR_END_OF_INPUT);
  // Had the tree of the first load survived, this pointer would still lead to its "a".
  EXPECT_EQ(parser.Get_Root_Node(), nullptr);
  // Failure inside it: the partial tree, no current node.
  EXPECT_EQ(parser.Load_From_Text("<a><b/><c"), XML_ERROR_END_OF_INPUT);
  ASSERT_NE(parser.Get_Root_Node(), nullptr);
  EXPECT_STREQ(parser.Get_Root_Node()->Get_Name(), "a");
  // The half-read "c" counts as well: a node joins its parent before its own tag is complete.
  EXPECT_EQ(parser.Get_Root_Node()->Get_Child_Count(), 2);
  EXPECT_EQ(parser.Get_Current_Node(), nullptr);
  // The parser stays usable, and the texts of earlier loads stay with it.
  ASSERT_EQ(parser.Load_From_Text("<r><s/></r>", "second"), XML_OK);
  EXPECT_EQ(Current_Name(parser), "s");
  EXPECT_EQ(parser.Get_File_Name(), "second");
  // Every load adds one text and failed ones count too: this test has made four loads by now.
  EXPECT_EQ(parser.Get_Input_Count(), 4);
}

// The document has one child of the root for each rule, and the checks below address them by
// index, so a new element belongs at the end or the indexes must move.
TEST(XMLParser, TextAndEntities) {
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_From_Text("<r><e>&lt;&gt;&amp;lt;</e><q>&quot;&apos;&unknown; &amp</q>"
                                  "<c>one<!-- cut -->two<!--x-->three</c>"
                                  "<t>   padded\t\r\n</t><n/><m></m></r>"),
            XML_OK);
  const XMLNodeClass* root = parser.Get_Root_Node();
  ASSERT_EQ(root->Get_Child_Count(), 6);
  // Entities are decoded once. "&amp;lt;" becomes "&lt;" and is not decoded again to "<".
  EXPECT_EQ(Value_Of(root->Get_Child(0)), "<>&lt;");
  // An unknown entity, and an ampersand without its closing semicolon, stay in the text as
  // written.
  EXPECT_EQ(Value_Of(root->Get_Child(1)), "\"'&unknown; &amp");
  // A comment inside text leaves no gap: the pieces on both sides join into one value.
  EXPECT_EQ(Value_Of(root->Get_Child(2)), "onetwothree");
  EXPECT_EQ(Value_Of(root->Get_Child(3)), "padded");
  // "<n/>" has no value at all, while "<m></m>" below has an empty one. Callers of the pointer
  // form must be ready for null.
  EXPECT_EQ(root->Get_Child(4)->Get_Value(), nullptr);
  ASSERT_NE(root->Get_Child(5)->Get_Value(), nullptr);
  EXPECT_STREQ(root->Get_Child(5)->Get_Value(), "");
  // The root's text before its first child is empty after trimming.
  EXPECT_STREQ(root->Get_Value(), "");
}

// Attribute values are handled differently from element text: they are neither decoded nor
// trimmed. Blanks around "=" and a line break between attributes are accepted.
TEST(XMLParser, AttributesKeepTheirTextAndIgnoreCaseOnLookUp) {
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_From_Text("<r><e Name = \"first\" name=\"second\" v=\"&amp; x \"\n"
                                  "  empty=\"\"/></r>"),
            XML_OK);
  const XMLNodeClass* e = parser.Get_Current_Node();
  // "Name" and "name" are both stored although look-up treats them as equal; duplicates are not an
  // error.
  ASSERT_EQ(e->Get_Attribute_Count(), 4);
  const char* value = nullptr;
  ASSERT_TRUE(e->Find_Attribute("NAME", value));
  // Of two attributes with equal names, the first in document order is found.
  EXPECT_STREQ(value, "first");
  KW_string text;
  ASSERT_TRUE(e->Get_Attribute("v", text));
  EXPECT_EQ(text, "&amp; x ");
  ASSERT_TRUE(e->Get_Attribute_By_Hash(XML_Name_Hash("EMPTY"), text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(e->Has_Attribute("Empty"));
  EXPECT_FALSE(e->Find_Attribute("missing", value));
  // The pointer held "first" before this failed look-up and is cleared by it.
  EXPECT_EQ(value, nullptr);
  EXPECT_FALSE(e->Get_Attribute_By_Hash(XML_Name_Hash("missing"), text));
  // The second of the two equal names can still be reached by its index, and it has the same hash
  // as the first.
  EXPECT_EQ(e->Get_Attribute(1).Name_Hash, XML_Name_Hash("name"));
  // The parser's own look-up works on the current node, which is "e" after the load.
  ASSERT_TRUE(parser.Get_Attribute("name", text));
  EXPECT_EQ(text, "first");
}

// Checks the links that navigation depends on: the index among siblings, the parent, the owning
// parser and the stored name hash. Two children share the name "Speed", so the index must come
// from the position and not from the name.
TEST(XMLParser, NodeLinksAndHashes) {
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_From_Text("<Root><Speed/><x/><Speed>2</Speed></Root>"), XML_OK);
  const XMLNodeClass* root = parser.Get_Root_Node();
  EXPECT_EQ(root->Get_Parent(), nullptr);
  EXPECT_EQ(root->Get_Parser(), &parser);
  for (int32_t i = 0; i < root->Get_Child_Count(); ++i) {
    const XMLNodeClass* child = root->Get_Child(i);
    EXPECT_EQ(child->Get_Index(), i);
    EXPECT_EQ(child->Get_Parent(), root);
    EXPECT_EQ(child->Get_Parser(), &parser);
    EXPECT_EQ(child->Get_Name_Hash(), XML_Name_Hash(child->Get_Name()));
  }
  // Lower-case "x" gives 88, the code of "X", because names are upper-cased for hashing.
  EXPECT_EQ(root->Get_Child(1)->Get_Name_Hash(), 88u);
}

// Values are gathered at every depth below the node, and names match without regard to case. The
// result is a set, so the two "2" values become one, and the empty "<v/>" adds nothing.
TEST(XMLParser, CollectValuesWalksTheSubtree) {
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_From_Text("<r><v>top</v><a><v>2</v><V>1</V><b><v>2</v><v/><w>9</w>"
                                  "</b></a></r>"),
            XML_OK);
  std::set<KW_string> values;
  // Starts at "a", the second child, so "top", which belongs to a sibling, must be left out.
  parser.Get_Root_Node()->Get_Child(1)->Collect_Values("v", values);
  EXPECT_EQ(values, (std::set<KW_string>{"1", "2"}));
  values.clear();
  parser.Get_Root_Node()->Collect_Values("V", values);
  EXPECT_EQ(values, (std::set<KW_string>{"1", "2", "top"}));
}

// Lines and columns count from 1, and a node's position is that of its "<".
TEST(XMLParser, LineAndColumnOfNodes) {
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_From_Text("<a>\n  <b/>\n\t<c x=\"1\">\n<!-- one\ntwo -->  <d/></c>\n</a>"),
            XML_OK);
  const XMLNodeClass* a = parser.Get_Root_Node();
  EXPECT_EQ(a->Get_Line(), 1);
  EXPECT_EQ(a->Get_Column(), 1);
  const XMLNodeClass* b = a->Get_Child(0);
  EXPECT_EQ(b->Get_Line(), 2);
  EXPECT_EQ(b->Get_Column(), 3);
  const XMLNodeClass* c = a->Get_Child(1);
  EXPECT_EQ(c->Get_Line(), 3);
  // The tab in front of "c" counts as one column, not as a jump to a tab stop.
  EXPECT_EQ(c->Get_Column(), 2);
  const XMLNodeClass* d = c->Get_Child(0);
  EXPECT_EQ(d->Get_Line(), 5);
  EXPECT_EQ(d->Get_Column(), 10);
}

TEST(XMLParser, NameTerminatorIsNotCounted) {
  // The character that ends a name is stepped over without counting: a line feed
  // there does not raise the line.
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_From_Text("<a\n>\n<b/></a>"), XML_OK);
  EXPECT_EQ(parser.Get_Current_Node()->Get_Line(), 2);
  EXPECT_EQ(parser.Get_Current_Node()->Get_Column(), 1);
}

// The two forms of the call see different texts. With a length of 12 the NUL is a character after
// a child element, which is a syntax error; without a length the text stops at the NUL as
// "<a><b/>" and is merely unfinished.
TEST(XMLParser, TextLengthFormReadsPastNul) {
  const std::string text("<a><b/>\0</a>", 12);
  EXPECT_EQ(Load_Quiet(text), XML_ERROR_SYNTAX);
  XMLParserClass parser(true);
  EXPECT_EQ(parser.Load_From_Text(text.c_str()), XML_ERROR_END_OF_INPUT);
  EXPECT_EQ(parser.Load_From_Text(nullptr), XML_ERROR_SYNTAX);
  // A null text is refused even when a length is given with it.
  EXPECT_EQ(parser.Load_From_Text(nullptr, 4, "x"), XML_ERROR_SYNTAX);
}

// The limit is inclusive: exactly XML_MAX_ELEMENT_DEPTH open elements load and one more is
// refused. The 100,000-level text must end with the same ordinary error.
TEST(XMLParser, ElementDepthLimit) {
  auto nested = [](int32_t depth) {
    std::string text;
    for (int32_t i = 0; i < depth; ++i) text += "<e>";
    for (int32_t i = 0; i < depth; ++i) text += "</e>";
    return text;
  };
  EXPECT_EQ(Load_Quiet(nested(XML_MAX_ELEMENT_DEPTH)), XML_OK);
  EXPECT_EQ(Load_Quiet(nested(XML_MAX_ELEMENT_DEPTH + 1)), XML_ERROR_SYNTAX);
  EXPECT_EQ(Load_Quiet(nested(100000)), XML_ERROR_SYNTAX);
}

// What one load builds -------------------------------------------------------------------

namespace {

std::string Repeated(const std::string& unit, size_t count) {
  std::string text = "<r>";
  // The extra 8 is "<r>" (3) plus "</r>" and its line feed (5): 1,000 units of "<a/>" reserve
  // 4,008, which is the final length.
  text.reserve(unit.size() * count + 8);
  for (size_t i = 0; i < count; ++i) text += unit;
  return text + "</r>\n";
}

}  // namespace

// The tree is counted as it is allocated; past its budget the load ends with the
// parser's error, having built at most one node and one array block (a quarter of the
// array) beyond it. Texts of the same elements within the budget load whole.
TEST(XMLParser, TreeBeyondItsBudgetEndsTheLoad) {
  constexpr size_t BUDGET = 1024 * 1024;
  // Each short row shows that the unit itself is valid, so the failure of the long row with the
  // same unit can be put down to the budget.
  const struct {
    const char* Unit;
    size_t Count;
    int32_t Expected;
  } cases[] = {
      {"<a/>", 1000, XML_OK},
      {"<a/>", 100000, XML_ERROR_SYNTAX},
      {"<a b=\"\"/>", 1000, XML_OK},
      {"<a b=\"\"/>", 100000, XML_ERROR_SYNTAX},
      {"<a><b/></a>", 1000, XML_OK},
      {"<a><b/></a>", 100000, XML_ERROR_SYNTAX},
      {"<a>text</a>", 1000, XML_OK},
  };
  for (const auto& c : cases) {
    const std::string text = Repeated(c.Unit, c.Count);
    XMLParserClass parser(true);
    // The first argument limits text and the second the tree. Text is left unlimited here so that
    // the tree budget alone can end the load.
    parser.Set_Load_Budget(SIZE_MAX, BUDGET);
    EXPECT_EQ(parser.Load_From_Text(text.c_str(), text.size(), nullptr), c.Expected) << c.Unit;
    // The parser may pass the budget by its last step only, and this sum is the largest such step.
    EXPECT_LE(parser.Get_Tree_Bytes(), BUDGET + BUDGET / 4 + sizeof(XMLNodeClass) +
                                           XML_TREE_BLOCK_OVERHEAD)
        << c.Unit;
    if (c.Expected == XML_OK) {
      // Each unit builds at least one node, so a count below this would mean that some allocations
      // are not being counted.
      EXPECT_GE(parser.Get_Tree_Bytes(), c.Count * sizeof(XMLNodeClass)) << c.Unit;
    }
  }
#if !defined(KW_SYSTEM_ALLOCATOR)
  // The count follows what is allocated: 8 MB of bare elements would build a tree of
  // about 260 MiB; with a 4 MiB budget the load holds the text twice and the budget.
  const std::string text = Repeated("<a/>", 2000000);
  // The callback leaves through _exit on a wrong result, which skips exit handlers and the
  // flushing of stdio buffers.
  const double growth = peak_memory::Child_Peak_Growth([&text] {
    XMLParserClass child(true);
    child.Set_Load_Budget(SIZE_MAX, 4 * BUDGET);
    if (child.Load_From_Text(text.c_str(), text.size(), nullptr) != XML_ERROR_SYNTAX) _exit(2);
  });
  ASSERT_GE(growth, 0);
  // The text is 8,000,008 bytes, so the bound is about 23 MiB: twice the text, the 4 MiB budget
  // and 4 MiB to spare. That is far below what the full tree would need.
  EXPECT_LT(growth, 2.0 * double(text.size()) + 8.0 * BUDGET) << growth / 1048576 << " MiB";
#endif
}

TEST(XMLParser, ReportsGoToTheAssertHandlerWithoutEndingTheProcess) {
  // Adds to the text and the result what the report itself must hold: its line constant and its
  // full wording.
  struct ReportCase {
    const char* Text;
    int32_t Expected;
    int32_t Line;
    const char* Problem;
  };
  // Reports come in two forms. Syntax errors name the document and use XML_REPORT_IN_FILE_LINE;
  // input that ends too early uses XML_REPORT_LINE and gives no name. The wording is compared
  // exactly, so a changed space or line feed in the parser fails here.
  const ReportCase cases[] = {
      {"<a><b/></a><c/>", XML_ERROR_SYNTAX, XML_REPORT_IN_FILE_LINE,
       "xml parse error - File doc.xml: file has multiple root nodes. Aborting!\n Check logs "
       "for error location info.\n"},
      {"<a><b>", XML_ERROR_END_OF_INPUT, XML_REPORT_LINE,
       "xml parse error -check logs for extra details - file has syntax errors, see log file\n"},
      {"<a><b></c></a>", XML_ERROR_SYNTAX, XML_REPORT_IN_FILE_LINE,
       "xml parse error - File doc.xml: file has syntax errors, see log file\n Check logs for "
       "error location info.\n"},
      {"<!-- x -- y --><a/>", XML_ERROR_SYNTAX, XML_REPORT_IN_FILE_LINE,
       "xml parse error - File doc.xml: syntax error reading comment.\n Check logs for error "
       "location info.\n"},
      {"<!-- open", XML_ERROR_END_OF_INPUT, XML_REPORT_LINE,
       "xml parse error -check logs for extra details - syntax error reading comment.\n"},
      {"<a><b/></a><!-- x -- y -->", XML_ERROR_SYNTAX, XML_REPORT_IN_FILE_LINE,
       "xml parse error - File doc.xml: syntax error reading comment\n Check logs for error "
       "location info.\n"},
  };
  for (const ReportCase& c : cases) {
    // A new recorder for each row keeps the count at that row's reports alone.
    AssertRecorder recorder;
    XMLParserClass parser(false);
    EXPECT_EQ(parser.Load_From_Text(c.Text, "doc.xml"), c.Expected) << c.Text;
    const std::vector<RecordedAssert> asserts = recorder.Asserts();
    // Exactly one report per failed load. This has to be an ASSERT, since the lines below index
    // the first entry.
    ASSERT_EQ(asserts.size(), 1u) << c.Text;
    EXPECT_EQ(asserts[0].Expression, "false");
    EXPECT_EQ(asserts[0].File, "qa\\libs\\kwlib\\XML");
    EXPECT_EQ(asserts[0].Line, c.Line);
    // The value is bit 33; the shift must be done in 64 bits, as it would be undefined on a 32-bit
    // integer.
    EXPECT_EQ(asserts[0].Mask, uint64_t(2) << 32);
    EXPECT_EQ(asserts[0].Problem, c.Problem);
    EXPECT_FALSE(asserts[0].Fatal);
  }
}

// One recorder watches both parsers. The quiet one fails twice and still returns its error codes;
// the other must be silent for results that are not reported as errors. The single count at the
// end covers all five loads.
TEST(XMLParser, QuietParserAndCleanDocumentsReportNothing) {
  AssertRecorder recorder;
  XMLParserClass quiet(true);
  EXPECT_EQ(quiet.Load_From_Text("<a><b/></a><c/>"), XML_ERROR_SYNTAX);
  EXPECT_EQ(quiet.Load_From_Text("<a><b>"), XML_ERROR_END_OF_INPUT);
  XMLParserClass loud(false);
  EXPECT_EQ(loud.Load_From_Text("<a><b/></a>"), XML_OK);
  // Neither an empty root nor input that ends before the root is a reported error.
  EXPECT_EQ(loud.Load_From_Text("<a>x</a>"), XML_ERROR_EMPTY_ROOT);
  EXPECT_EQ(loud.Load_From_Text(""), XML_ERROR_END_OF_INPUT);
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST(XMLParser, ReportTextIsCutToItsLimit) {
  AssertRecorder recorder;
  XMLParserClass parser(false);
  // A 400-character document name pushes the report past its limit.
  const std::string long_name(400, 'n');
  EXPECT_EQ(parser.Load_From_Text("<a><b/></a><c/>", long_name.c_str()), XML_ERROR_SYNTAX);
  ASSERT_EQ(recorder.Count(), 1u);
  const std::string problem = recorder.Asserts()[0].Problem;
  EXPECT_EQ(problem.size(), XML_REPORT_TEXT_LIMIT);
  // The 24 characters compared are the fixed opening and the first letter of the name, which shows
  // that the report is cut at its end and not at its start.
  EXPECT_EQ(problem.compare(0, 24, "xml parse error - File n"), 0);
}

// Cuts one document at every possible point, so each construct in it is interrupted once after
// each of its characters.
TEST(XMLParser, EveryPrefixOfADocumentFailsCleanly) {
  const std::string document =
      "<!-- lead --><root a=\"1\" b = \"two\">\n  text &amp; more<!-- c -->\n"
      "  <child x=\"&lt;\"/>\n  <child>v<!--INCLUDE-->w</child>\n</root>\n<!-- tail -->";
  // The include comment without a name fails; cut it out for the full-document check.
  std::string valid = document;
  // The directive is 14 characters long: 4 for the opener, 7 for the word and 3 for the closer.
  // Without it, the pieces "v" and "w" stand next to each other.
  valid.erase(valid.find("<!--INCLUDE-->"), 14);
  EXPECT_EQ(Load_Quiet(valid), XML_OK);
  EXPECT_EQ(Load_Quiet(document), XML_ERROR_SYNTAX);
  for (size_t length = 0; length < valid.size(); ++length) {
    const int32_t result = Load_Quiet(valid.substr(0, length));
    // No single code can be expected: a cut inside the root gives an error, while a cut just after
    // it can load whole. What counts is that each call returns one of the known results.
    EXPECT_TRUE(result == XML_OK || result == XML_ERROR_END_OF_INPUT ||
                result == XML_ERROR_SYNTAX || result == XML_ERROR_EMPTY_ROOT)
        << length;
  }
}

TEST(XMLParser, HostileTextsFailCleanly) {
  AssertRecorder recorder;
  // Long runs of one character stress loops and buffers; other rows hold NULs, bytes above 0x7F or
  // repeated attributes. The row with NULs passes its length of 14, since a plain literal would
  // end at the first NUL.
  const std::string hostile[] = {
      std::string(100000, '<'),
      std::string(100000, '-'),
      "<!--" + std::string(100000, '-'),
      "<a " + std::string(50000, 'x') + "=\"",
      "<a>" + std::string(100000, '&'),
      std::string("<a>\0\0\0<b/></a>", 14),
      "<a><b/></a>" + std::string(1000, '<'),
      "<\xEF\xBB\xBF><\xFF/></\xEF\xBB\xBF>",
      "<a>" + std::string(10000, '>') + "<b/></a>",
      "<a/" + std::string(1000, '/'),
      "<a b=\"c\" b=\"d\" " + std::string(10000, ' ') + "/>",
  };
  for (const std::string& text : hostile) {
    // Reporting is switched on here so that the report code also runs on these texts.
    XMLParserClass parser(false);
    const int32_t result = parser.Load_From_Text(text.c_str(), text.size(), nullptr);
    EXPECT_TRUE(result == XML_OK || result == XML_ERROR_END_OF_INPUT ||
                result == XML_ERROR_SYNTAX || result == XML_ERROR_EMPTY_ROOT);
  }
  // Reports are expected from many of these loads, but none may be a fatal one.
  for (const RecordedAssert& report : recorder.Asserts()) EXPECT_FALSE(report.Fatal);
}

// Files and includes ---------------------------------------------------------------------------

namespace {

using XMLParserFileTest = LooseFileTestFolder;

// Lists the children in document order, so one comparison checks number, order and names together.
std::vector<std::string> Child_Names(const XMLNodeClass* node) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < node->Get_Child_Count(); ++i) names.push_back(node->Get_Child(i)->Get_Name());
  return names;
}

// "INCLUDE" has to follow the opener directly; with a blank between them the text would be a plain
// comment.
std::string Include(const std::string& name) { return "<!--INCLUDE \"" + name + "\"-->"; }

}  // namespace

// Files need the "<?xml" header that texts in memory do without. Loaded first without trimming and
// then with it, to compare the values.
TEST_F(XMLParserFileTest, LoadsAFileWithItsDeclaration) {
  Write("doc.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a>\n  <b x=\"1\">  t  </b>\n</a>\n");
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_File("doc.xml", false), XML_OK);
  EXPECT_EQ(parser.Get_File_Name(), "doc.xml");
  EXPECT_FALSE(parser.Get_Trim());
  EXPECT_EQ(Current_Name(parser), "b");
  EXPECT_EQ(Value_Of(parser.Get_Current_Node()), "  t  ");
  // Untrimmed, the root's value is the line break and the indent in front of "b".
  EXPECT_EQ(Value_Of(parser.Get_Root_Node()), "\n  ");
  EXPECT_EQ(parser.Get_Current_Node()->Get_Line(), 3);
  EXPECT_EQ(parser.Get_Current_Node()->Get_Column(), 3);

  ASSERT_EQ(parser.Load_File("doc.xml", true), XML_OK);
  EXPECT_EQ(Value_Of(parser.Get_Current_Node()), "t");
  EXPECT_EQ(Value_Of(parser.Get_Root_Node()), "");
}

TEST_F(XMLParserFileTest, DeclarationRules) {
  // A byte order mark and blanks may stand before the header; any other character there is a
  // syntax error, as is a document without the header. Input that runs out before or just after
  // the header is END_OF_INPUT.
  const LoadCase cases[] = {
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><a><b/></a>", XML_OK},
      {"\r\n\t \0<?xml?>\n<a><b/></a>", XML_OK},
      {"<a><b/></a>", XML_ERROR_SYNTAX},
      {"x<?xml?><a><b/></a>", XML_ERROR_SYNTAX},
      {"", XML_ERROR_END_OF_INPUT},
      {"   ", XML_ERROR_END_OF_INPUT},
      {"<", XML_ERROR_END_OF_INPUT},
      {"<?xml", XML_ERROR_END_OF_INPUT},
      {"<?xml?>", XML_ERROR_END_OF_INPUT},
      {"<?xml?>\n", XML_ERROR_END_OF_INPUT},
      {"<?xml?><a/>\n", XML_ERROR_EMPTY_ROOT},
  };
  int32_t n = 0;
  for (const LoadCase& c : cases) {
    // One case holds a NUL: write the bytes up to the closing "</a>".
    std::string text = c.Text;
    // The table entry arrives here as just the four characters before its NUL, which is how this
    // row is recognised and replaced.
    if (text == "\r\n\t ") text = std::string("\r\n\t \0<?xml?>\n<a><b/></a>", 25);
    const std::string name = "case" + std::to_string(n++) + ".xml";
    Write(name, text);
    XMLParserClass parser(true);
    EXPECT_EQ(parser.Load_File(name, true), c.Expected) << name;
  }
}

// The header rule belongs to files alone: the same text fails from disk and loads from memory, on
// the same parser and right after the failure.
TEST_F(XMLParserFileTest, HeaderFailureIsReportedAndTheSameTextParsesFromMemory) {
  Write("hdr.xml", "<a><b/></a>");
  AssertRecorder recorder;
  XMLParserClass parser(false);
  EXPECT_EQ(parser.Load_File("hdr.xml", true), XML_ERROR_SYNTAX);
  ASSERT_EQ(recorder.Count(), 1u);
  EXPECT_EQ(recorder.Asserts()[0].Problem,
            "xml parse error - File hdr.xml: error reading xml header from hdr.xml\n Check logs "
            "for error location info.\n");
  EXPECT_EQ(recorder.Asserts()[0].Line, XML_REPORT_IN_FILE_LINE);
  EXPECT_FALSE(recorder.Asserts()[0].Fatal);
  EXPECT_EQ(parser.Load_From_Text("<a><b/></a>"), XML_OK);
}

TEST_F(XMLParserFileTest, FilesThatDoNotOpen) {
  XMLParserClass parser(true);
  EXPECT_EQ(parser.Load_File("missing.xml", true), XML_ERROR_SYNTAX);
  // The name is kept even when the file can't be opened, so it is known which load failed.
  EXPECT_EQ(parser.Get_File_Name(), "missing.xml");
  // On disk but not a registered loose file: FileClass does not read it.
  std::ofstream("unregistered.xml") << "<?xml?><a><b/></a>";
  // The temporary stream closes at the end of its statement, so the content is on disk before this
  // load tries to open it.
  EXPECT_EQ(parser.Load_File("unregistered.xml", true), XML_ERROR_SYNTAX);
  // A null file is an ordinary error with the same code as a file that doesn't open.
  EXPECT_EQ(parser.Load_From_File(nullptr, true), XML_ERROR_SYNTAX);
  FileClass unopenable("missing.xml");
  EXPECT_EQ(parser.Load_From_File(&unopenable, true), XML_ERROR_SYNTAX);
}

TEST_F(XMLParserFileTest, LoadsFromAMemoryFile) {
  const std::string text = "<?xml?><list><item id=\"1\"/><item id=\"2\"/></list>";
  MemoryFileClass file("memory.xml");
  file.Copy_From_Buffer(text.data(), uint32_t(text.size()));
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_From_File(&file, true), XML_OK);
  KW_string id;
  // The load stops at the first item, so one step leads to the item with id 2.
  ASSERT_EQ(parser.Goto_Next_Sibling(), XML_OK);
  ASSERT_TRUE(parser.Get_Attribute("ID", id));
  EXPECT_EQ(id, "2");
}

TEST_F(XMLParserFileTest, IncludeSplicesElementsInPlace) {
  // An included file needs neither the header nor a single root: both of its elements become
  // children of the place that includes it.
  Write("inc\\part.xml", "leading text is skipped <p1/>\n<p2>x</p2>\n");
  Write("main.xml", "<?xml?>\n<root>" + Include("inc\\part.xml") + "<after/></root>");
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_File("main.xml", true), XML_OK);
  const XMLNodeClass* root = parser.Get_Root_Node();
  EXPECT_EQ(Child_Names(root), (std::vector<std::string>{"p1", "p2", "after"}));
  EXPECT_EQ(Value_Of(root->Get_Child(1)), "x");
  // Positions count in the text each node comes from.
  EXPECT_EQ(root->Get_Child(0)->Get_Line(), 1);
  // The skipped text is 24 characters long, so "<" stands in column 25.
  EXPECT_EQ(root->Get_Child(0)->Get_Column(), 25);
  EXPECT_EQ(root->Get_Child(1)->Get_Line(), 2);
  EXPECT_EQ(root->Get_Child(2)->Get_Line(), 2);
  // The main text and the included one.
  EXPECT_EQ(parser.Get_Input_Count(), 2);
}

// With includes ignored, an include directive is a plain comment, in a text and in a
// file, in the prologue and inside elements: nothing is opened, nothing spliced.
TEST_F(XMLParserFileTest, IgnoredIncludesAreOnlyComments) {
  Write("inc\\part.xml", "<spliced/>");
  // The body has no header, so it can be parsed from memory as it is; the file gets the header in
  // front. One directive names a missing file, which would end a load that followed it.
  const std::string body = Include("inc\\part.xml") + "<root>" + Include("inc\\part.xml") +
                           "<after/>" + Include("missing.xml") + "</root>";
  Write("main.xml", "<?xml?>\n" + body);
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file);
    XMLParserClass parser(true, XML_INCLUDES_IGNORED);
    EXPECT_EQ(parser.Get_Include_Mode(), XML_INCLUDES_IGNORED);
    ASSERT_EQ(from_file ? parser.Load_File("main.xml", true) : parser.Load_From_Text(body.c_str()), XML_OK);
    EXPECT_EQ(Child_Names(parser.Get_Root_Node()), (std::vector<std::string>{"after"}));
    // A count of 1 shows that no included file was read, not just that nothing was spliced.
    EXPECT_EQ(parser.Get_Input_Count(), 1);
  }
  XMLParserClass following(true);
  EXPECT_EQ(following.Get_Include_Mode(), XML_INCLUDES_FOLLOWED);
  // The file is written again without the prologue and missing.xml directives, since this parser
  // follows includes and would fail on the missing file.
  Write("main.xml", "<?xml?>\n<root>" + Include("inc\\part.xml") + "<after/></root>");
  ASSERT_EQ(following.Load_File("main.xml", true), XML_OK);
  EXPECT_EQ(Child_Names(following.Get_Root_Node()), (std::vector<std::string>{"spliced", "after"}));
}

// An include can stand after text, where the text before it stays the parent's value, or before
// the root, where the included file supplies the root element itself.
TEST_F(XMLParserFileTest, IncludeEndsTextAndWorksInThePrologue) {
  Write("part.xml", "<p/>");
  Write("rootfile.xml", "<r><c/></r>");
  Write("text.xml", "<?xml?><root>text " + Include("part.xml") + "\n</root>");
  Write("prologue.xml", "<?xml?>\n" + Include("rootfile.xml") + "\n<!-- after -->");
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_File("text.xml", true), XML_OK);
  EXPECT_EQ(Value_Of(parser.Get_Root_Node()), "text");
  EXPECT_EQ(Child_Names(parser.Get_Root_Node()), (std::vector<std::string>{"p"}));
  ASSERT_EQ(parser.Load_File("prologue.xml", true), XML_OK);
  EXPECT_STREQ(parser.Get_Root_Node()->Get_Name(), "r");
}

TEST_F(XMLParserFileTest, IncludeNestsAndSplitsConstructs) {
  Write("level2.xml", "<deep/>");
  // The inner include must return to level1.xml for its closing tag, and that file in turn to
  // main.xml.
  Write("level1.xml", "<mid>" + Include("level2.xml") + "</mid>");
  // An include that ends inside an element: the text is cut at the included text's end.
  Write("split.xml", "<p>abc");
  Write("main.xml", "<?xml?><root>" + Include("level1.xml") + Include("split.xml") +
                        "def</p></root>");
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_File("main.xml", true), XML_OK);
  const XMLNodeClass* root = parser.Get_Root_Node();
  EXPECT_EQ(Child_Names(root), (std::vector<std::string>{"mid", "p"}));
  EXPECT_EQ(Child_Names(root->Get_Child(0)), (std::vector<std::string>{"deep"}));
  // The closing tag may come from main.xml, but the "def" in front of it does not reach the value.
  EXPECT_EQ(Value_Of(root->Get_Child(1)), "abc");
}

TEST_F(XMLParserFileTest, IncludeFailures) {
  // At the top level a text without elements is END_OF_INPUT; as an include it is a syntax error
  // of the load.
  Write("empty.xml", "no elements here");
  Write("bad.xml", "<p x='1'/>");
  const std::pair<std::string, int32_t> cases[] = {
      {Include("missing.xml"), XML_ERROR_SYNTAX},
      {Include("empty.xml"), XML_ERROR_SYNTAX},
      {Include("bad.xml"), XML_ERROR_SYNTAX},
      {Include(""), XML_ERROR_SYNTAX},
  };
  int32_t n = 0;
  for (const auto& [comment, expected] : cases) {
    const std::string name = "main" + std::to_string(n++) + ".xml";
    Write(name, "<?xml?><root>" + comment + "<after/></root>");
    XMLParserClass parser(true);
    EXPECT_EQ(parser.Load_File(name, true), expected) << comment;
  }
}

TEST_F(XMLParserFileTest, IncludeNamesMayNotLeaveTheWorkingFolder) {
  Write(Outside_Path("outside.xml"), "<o/>");
  Write("sub\\inside.xml", "<i/>");
  // The files are there: only the name rules keep them out.
  ASSERT_TRUE(Does_File_Exist("..\\outside.xml"));
  ASSERT_TRUE(Does_File_Exist(Outside_Path("outside.xml")));
  // A name is followed part by part and may not climb above its start. "sub\..\..\outside.xml"
  // goes down one, up one and up again, so it is refused; ".\sub\..\sub\.\inside.xml" never rises
  // above the start and loads. Both kinds of slash count, and a leading slash or a drive letter is
  // refused even when the rest would fit.
  const std::pair<std::string, int32_t> cases[] = {
      {"..\\outside.xml", XML_ERROR_SYNTAX},
      {"../outside.xml", XML_ERROR_SYNTAX},
      {"sub\\..\\..\\outside.xml", XML_ERROR_SYNTAX},
      {Outside_Path("outside.xml"), XML_ERROR_SYNTAX},
      {"\\sub\\inside.xml", XML_ERROR_SYNTAX},
      {"C:\\sub\\inside.xml", XML_ERROR_SYNTAX},
      {"c:sub\\inside.xml", XML_ERROR_SYNTAX},
      {"sub\\inside.xml", XML_OK},
      {".\\sub\\..\\sub\\.\\inside.xml", XML_OK},
  };
  int32_t n = 0;
  for (const auto& [include, expected] : cases) {
    const std::string name = "main" + std::to_string(n++) + ".xml";
    Write(name, "<?xml?><root>" + Include(include) + "</root>");
    XMLParserClass parser(true);
    EXPECT_EQ(parser.Load_File(name, true), expected) << include;
  }
}

TEST_F(XMLParserFileTest, IncludeCyclesEndTheLoad) {
  Write("self.xml", "<?xml?><root><a/>" + Include("self.xml") + "</root>");
  Write("a.xml", "<a/>" + Include("b.xml"));
  // Names a.xml by another path and in other letter case. The cycle is found only if names are
  // brought to one form before they are compared.
  Write("b.xml", "<b/>" + Include("sub\\..\\A.XML"));
  Write("ring.xml", "<?xml?><root>" + Include("a.xml") + "</root>");
  // A cycle through includes that stand last in their files, where no text of the
  // chain stays open.
  Write("tail.xml", "<t/>" + Include("tail.xml"));
  Write("tails.xml", "<?xml?><root>" + Include("tail.xml") + "</root>");
  // The cycle is seen when it closes, before the file is loaded again.
  const std::pair<const char*, int32_t> cases[] = {{"self.xml", 1}, {"ring.xml", 3}, {"tails.xml", 2}};
  for (const auto& [name, texts_loaded] : cases) {
    XMLParserClass parser(true);
    EXPECT_EQ(parser.Load_File(name, true), XML_ERROR_SYNTAX) << name;
    // The number of texts shows when the load stopped. ring.xml reads itself, a.xml and b.xml,
    // which makes 3; the include in b.xml that leads back to a.xml is refused unread.
    EXPECT_EQ(parser.Get_Input_Count(), texts_loaded) << name;
  }
}

TEST_F(XMLParserFileTest, IncludeDepthLimit) {
  // chainN.xml includes chain(N+1).xml; the last one holds an element.
  auto write_chain = [this](int32_t length, const std::string& prefix) {
    // Each link wraps its include in an element of its own, so the full chain is
    // XML_MAX_INCLUDE_DEPTH + 2 elements deep, with the root and "end". The element limit must
    // allow that, or the first load would fail for the wrong reason.
    for (int32_t i = 1; i <= length; ++i) {
      const std::string body = i < length ? Include(prefix + std::to_string(i + 1) + ".xml")
                                          : std::string("<end/>");
      Write(prefix + std::to_string(i) + ".xml", "<l" + std::to_string(i) + ">" + body + "</l" +
                                                     std::to_string(i) + ">");
    }
    // The starting file doesn't count towards the depth: it includes a chain of exactly the given
    // length.
    Write(prefix + ".xml", "<?xml?><root>" + Include(prefix + "1.xml") + "</root>");
  };
  write_chain(XML_MAX_INCLUDE_DEPTH, "ok");
  write_chain(XML_MAX_INCLUDE_DEPTH + 1, "deep");
  XMLParserClass parser(true);
  EXPECT_EQ(parser.Load_File("ok.xml", true), XML_OK);
  EXPECT_EQ(parser.Load_File("deep.xml", true), XML_ERROR_SYNTAX);
}

TEST_F(XMLParserFileTest, IncludeCountLimit) {
  // Including one file many times in a row is no cycle, because each copy is finished before the
  // next one opens.
  Write("leaf.xml", "<l/>");
  std::string many;
  for (int32_t i = 0; i < XML_MAX_INCLUDES_PER_LOAD; ++i) many += Include("leaf.xml");
  Write("limit.xml", "<?xml?><root>" + many + "</root>");
  Write("over.xml", "<?xml?><root>" + many + Include("leaf.xml") + "</root>");
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_File("limit.xml", true), XML_OK);
  // Each copy adds one child, so none was skipped.
  EXPECT_EQ(parser.Get_Root_Node()->Get_Child_Count(), XML_MAX_INCLUDES_PER_LOAD);
  // The count is per load.
  EXPECT_EQ(parser.Load_File("limit.xml", true), XML_OK);
  EXPECT_EQ(parser.Load_File("over.xml", true), XML_ERROR_SYNTAX);
}

TEST_F(XMLParserFileTest, IncludeNameLengthLimit) {
  // "d\" + name + ".xml": 255 characters opens, 256 is refused before any open.
  const std::string longest = "d\\" + std::string(XML_MAX_INCLUDE_NAME_LENGTH - 6, 'n') + ".xml";
  const std::string too_long = "d\\" + std::string(XML_MAX_INCLUDE_NAME_LENGTH - 5, 'n') + ".xml";
  ASSERT_EQ(longest.size(), XML_MAX_INCLUDE_NAME_LENGTH);
  Write(longest, "<x/>");
  Write(too_long, "<x/>");
  // The file has to exist, or the failure below could come from a missing file and not from the
  // length of the name.
  ASSERT_TRUE(Does_File_Exist(too_long));
  Write("ok.xml", "<?xml?><root>" + Include(longest) + "</root>");
  Write("long.xml", "<?xml?><root>" + Include(too_long) + "</root>");
  XMLParserClass parser(true);
  EXPECT_EQ(parser.Load_File("ok.xml", true), XML_OK);
  EXPECT_EQ(parser.Load_File("long.xml", true), XML_ERROR_SYNTAX);
}

// The texts of one load share one budget: an include that would pass it is refused
// from its size before it is read, and the load ends.
TEST_F(XMLParserFileTest, IncludedTextsShareTheLoadsBudget) {
  const std::string leaf = "<l>" + std::string(1000, 'x') + "</l>";
  Write("leaf.xml", leaf);
  const std::string three = "<?xml?><root>" + Include("leaf.xml") + Include("leaf.xml") +
                            Include("leaf.xml") + "</root>";
  const std::string four = "<?xml?><root>" + Include("leaf.xml") + Include("leaf.xml") +
                           Include("leaf.xml") + Include("leaf.xml") + "</root>";
  Write("three.xml", three);
  Write("four.xml", four);
  // Room for the larger main text and three leaves. A leaf is 1,007 bytes, so the fourth one would
  // pass the budget by exactly that much.
  const size_t budget = four.size() + 3 * leaf.size();
  XMLParserClass parser(true);
  parser.Set_Load_Budget(budget, SIZE_MAX);
  ASSERT_EQ(parser.Load_File("three.xml", true), XML_OK);
  EXPECT_EQ(parser.Get_Text_Bytes(), three.size() + 3 * leaf.size());
  EXPECT_EQ(parser.Load_File("four.xml", true), XML_ERROR_SYNTAX);
  // The refused leaf isn't added to the count, which therefore stays within the budget.
  EXPECT_LE(parser.Get_Text_Bytes(), budget);
  // A text given in memory counts too.
  EXPECT_EQ(parser.Load_From_Text(four.c_str() + 7, four.size() - 7, nullptr), XML_ERROR_SYNTAX);
  XMLParserClass unbounded(true);
  EXPECT_EQ(unbounded.Load_File("four.xml", true), XML_OK);
  EXPECT_EQ(unbounded.Get_Text_Bytes(), four.size() + 4 * leaf.size());
}

// A text of exactly `size` bytes: one element, then a comment of blanks.
std::string Padded_Element(const std::string& lead, size_t size) {
  const std::string head = lead + "<e/><!--";
  return head + std::string(size - head.size() - 3, ' ') + "-->";
}

// Every open of an include counts against the load's include total, a file included
// again as much as the first time: the include that would pass the total is refused
// from its size, unread, and the report names it.
TEST_F(XMLParserFileTest, IncludesOfOneLoadShareAByteTotal) {
  constexpr size_t LEAF_SIZE = XML_MAX_INCLUDE_BYTES_PER_LOAD / 4;
  Write("leaf.xml", Padded_Element("", LEAF_SIZE));
  struct TotalCase {
    int32_t Includes;
    int32_t Expected;
  };
  for (const TotalCase& c : {TotalCase{4, XML_OK}, TotalCase{5, XML_ERROR_SYNTAX}}) {
    std::string includes;
    for (int32_t i = 0; i < c.Includes; ++i) includes += Include("leaf.xml");
    const std::string name = "main" + std::to_string(c.Includes) + ".xml";
    Write(name, "<?xml?><root>" + includes + "<last/></root>");
    AssertRecorder recorder;
    XMLParserClass parser(false);
    EXPECT_EQ(parser.Load_File(name, true), c.Expected) << c.Includes;
    // Four leaves fill the total exactly; a fifth is never read.
    EXPECT_EQ(parser.Get_Include_Bytes(), XML_MAX_INCLUDE_BYTES_PER_LOAD) << c.Includes;
    // One main text and four leaves, again in both rows.
    EXPECT_EQ(parser.Get_Input_Count(), 5) << c.Includes;
    const std::vector<RecordedAssert> asserts = recorder.Asserts();
    if (c.Expected == XML_OK) {
      EXPECT_TRUE(asserts.empty());
      // The four spliced elements and "last".
      EXPECT_EQ(parser.Get_Root_Node()->Get_Child_Count(), 5);
      continue;
    }
    ASSERT_EQ(asserts.size(), 1u);
    // One place more than the limit, for the terminating NUL that snprintf writes.
    char reason[XML_REPORT_TEXT_LIMIT + 1];
    snprintf(reason, sizeof reason, XML_REPORT_INCLUDE_TOTAL_FORMAT, "leaf.xml",
             XML_MAX_INCLUDE_BYTES_PER_LOAD);
    // Searches for the reason inside the report, because the report puts its own words around it.
    EXPECT_NE(asserts[0].Problem.find(reason), std::string::npos) << asserts[0].Problem;
    EXPECT_FALSE(asserts[0].Fatal);
  }
}

// Files that each include the next one twice: the copies a load would splice in double
// with every level. Eight levels of 8 KiB files read 510 copies, within the total, and
// load; eleven levels, 96 KiB on disk, would read 4,094 copies (32 MiB) and end once
// the total is reached, after about 512 of them, whatever the text and tree budgets
// still allow.
TEST_F(XMLParserFileTest, AnIncludeGraphThatRepeatsFilesEndsAtTheIncludeTotal) {
  constexpr size_t FILE_SIZE = 8192;
  struct GraphCase {
    int32_t Levels;
    int32_t Expected;
  };
  for (const GraphCase& c : {GraphCase{8, XML_OK}, GraphCase{11, XML_ERROR_SYNTAX}}) {
    const std::string prefix = "g" + std::to_string(c.Levels) + "_";
    auto file = [&prefix](int32_t level) { return prefix + std::to_string(level) + ".xml"; };
    for (int32_t level = 1; level <= c.Levels; ++level) {
      const std::string next =
          level < c.Levels ? Include(file(level + 1)) + Include(file(level + 1)) : std::string();
      Write(file(level), Padded_Element(next, FILE_SIZE));
    }
    const std::string main = "<?xml?><root>" + Include(file(1)) + Include(file(1)) + "</root>";
    Write(prefix + "main.xml", main);
    // Level 1 is read 2 times, level 2 4 times and so on, doubling each time; the sum is
    // 2^(levels+1) - 2, or 510 for eight levels.
    const size_t copies = (size_t(1) << (c.Levels + 1)) - 2;
    // Keeps the limit on the number of includes out of play, so that the byte total is what ends
    // the larger graph.
    ASSERT_LE(copies, size_t(XML_MAX_INCLUDES_PER_LOAD));

    XMLParserClass parser(true);
    EXPECT_EQ(parser.Load_File(prefix + "main.xml", true), c.Expected) << c.Levels;
    const size_t read = parser.Get_Include_Bytes();
    // A file is read whole or not at all, so the bytes are a multiple of the file size.
    EXPECT_EQ(read % FILE_SIZE, 0u);
    EXPECT_EQ(parser.Get_Input_Count(), int32_t(1 + read / FILE_SIZE)) << c.Levels;
    EXPECT_EQ(parser.Get_Text_Bytes(), main.size() + read) << c.Levels;
    if (c.Expected == XML_OK) {
      EXPECT_EQ(read, copies * FILE_SIZE);
      // The includes stand outside the "e" elements, so every copy's element lands directly under
      // the root, however deep its include was.
      EXPECT_EQ(parser.Get_Root_Node()->Get_Child_Count(), int32_t(copies));
    } else {
      EXPECT_GT(copies * FILE_SIZE, XML_MAX_INCLUDE_BYTES_PER_LOAD);
      EXPECT_LE(read, XML_MAX_INCLUDE_BYTES_PER_LOAD);
      // One more file would not have fitted: the load stopped at the total and not earlier for
      // some other reason.
      EXPECT_GT(read + FILE_SIZE, XML_MAX_INCLUDE_BYTES_PER_LOAD);
    }
  }
}

// A file above the size bound is refused from its size alone: nothing of it is read or
// allocated. The file is sparse, so writing it costs nothing; reading it would cost its
// size in memory.
TEST_F(XMLParserFileTest, FileAboveTheSizeBoundIsRefusedBeforeItIsRead) {
  Write("big.xml", "<?xml?><root><x/></root>");
  // One byte above the bound, the smallest size that must be refused. The file starts with a valid
  // document, so its content gives no cause for failure.
  std::filesystem::resize_file(Disk_Path("big.xml"), uint64_t(XML_MAX_FILE_SIZE) + 1);
  XMLParserClass parser(true);
  EXPECT_EQ(parser.Load_File("big.xml", true), XML_ERROR_SYNTAX);
#if !defined(KW_SYSTEM_ALLOCATOR)
  const double growth = peak_memory::Child_Peak_Growth([] {
    XMLParserClass child(true);
    if (child.Load_File("big.xml", true) != XML_ERROR_SYNTAX) _exit(2);
  });
  ASSERT_GE(growth, 0);
  // Allows for what a process needs in any case.
  EXPECT_LT(growth, 32.0 * 1048576) << growth / 1048576 << " MiB";
#endif
  // The same start in a small file loads.
  Write("small.xml", "<?xml?><root><x/></root>");
  EXPECT_EQ(parser.Load_File("small.xml", true), XML_OK);
}

TEST_F(XMLParserFileTest, IncludeInTheTrailerIsPassedOver) {
  Write("one.xml", "<x/>");
  Write("two.xml", "<x/><y/>");
  Write("trail1.xml", "<?xml?><r><c/></r>" + Include("one.xml"));
  Write("trail2.xml", "<?xml?><r><c/></r>" + Include("two.xml"));
  XMLParserClass parser(true);
  // The included text's first '<' is the character passed over after the comment.
  EXPECT_EQ(parser.Load_File("trail1.xml", true), XML_OK);
  EXPECT_EQ(parser.Load_File("trail2.xml", true), XML_ERROR_SYNTAX);
}

TEST_F(XMLParserFileTest, ANewLoadDoesNotReadTextsAFailedLoadLeftOpen) {
  Write("bad.xml", "<p x='1'/>");
  // The failure happens inside bad.xml, while "<ok/></r>" of main.xml is still waiting to be read.
  // The next load has to drop both texts and see only its own.
  Write("main.xml", "<?xml?><r>" + Include("bad.xml") + "<ok/></r>");
  XMLParserClass parser(true);
  ASSERT_EQ(parser.Load_File("main.xml", true), XML_ERROR_SYNTAX);
  EXPECT_EQ(parser.Load_From_Text("<a><b/></a>"), XML_OK);
  EXPECT_EQ(Current_Name(parser), "b");
}

TEST_F(XMLParserFileTest, SiblingLoopReadsAListFile) {
  Write("list.xml",
        "<?xml version=\"1.0\"?>\n<Trovefiles>\n  <File>Data\\first.trv</File>\n  <File></File>\n"
        "  <File>Data\\second.trv</File>\n  <!-- gone --><File> ..\\outside.trv </File>\n"
        "</Trovefiles>\n");
  XMLParserClass parser(false);
  ASSERT_EQ(parser.Load_File("list.xml", true), XML_OK);
  std::vector<std::string> values;
  // The test comes at the end of the loop because the load already stands on the first "File";
  // asking for the next one first would lose it.
  do {
    KW_string name;
    KW_string value;
    ASSERT_EQ(parser.Get_Name(name), XML_OK);
    EXPECT_EQ(name, "File");
    ASSERT_EQ(parser.Get_Value(value), XML_OK);
    values.push_back(value);
  } while (parser.Goto_Next_Sibling() == XML_OK);
  // An empty element still takes part in the loop with an empty value. The last value is trimmed
  // but otherwise handed on as written: the name rules for includes don't apply to element text,
  // so callers that use it as a path get it unchanged.
  EXPECT_EQ(values, (std::vector<std::string>{"Data\\first.trv", "", "Data\\second.trv",
                                              "..\\outside.trv"}));
  // The failed step that ended the loop left the parser on the last "File", so its parent can
  // still be reached.
  ASSERT_EQ(parser.Goto_Parent(), XML_OK);
  EXPECT_EQ(Current_Name(parser), "Trovefiles");
}
