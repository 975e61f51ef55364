/*
 * Runs the typed XML readers over small documents written inline and checks both the answer and
 * the value left in the output. The fixture fills the enum converter singleton with three small
 * enums before each test and destroys it afterwards, so no registration leaks from one test to the
 * next. A test turns text into a node with Parse or Value, then hands that node to a reader
 * directly or through a child index. The fixture holds one parser at a time, so a node or index is
 * meant to be used before the next Parse or Value call replaces the parser behind it.
 */
#include "KWData/XMLReaders.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "KWCore/EnumConverter.h"
#include "testing/KWData/TraceRecorder.h"

namespace {

class XMLReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The converter is reached through a static instance, so anything registered earlier in the
    // process is dropped before the test enums go in.
    EnumConverterClass::Destroy_Instance();
    EnumConverterClass* r = EnumConverterClass::Get_Instance();
    // The numbers are chosen to be recognisable later: 7 can only come from Color, 9 only from
    // Size, and the two Bits values do not overlap.
    ASSERT_TRUE(r->Add_Enum("Color", "RED", 7, false));
    ASSERT_TRUE(r->Add_Enum("Size", "BIG", 9, false));
    ASSERT_TRUE(r->Add_Enum("Bits", "A", 1, true));
    ASSERT_TRUE(r->Add_Enum("Bits", "B", 2, true));
  }
  void TearDown() override { EnumConverterClass::Destroy_Instance(); }

  // The root element of the text.
  XMLNodeClass* Parse(const std::string& text) {
    // Assigning the new parser destroys the previous one.
    Parser = std::make_unique<XMLParserClass>(true);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed load is
    // reported and the function carries on.
    EXPECT_GE(Parser->Load_From_Text(text.c_str()), 0) << text;
    // A root without children is answered as null, so every document passed here needs at least
    // one child element, even when the test only reads attributes of the root.
    return Parser->Get_Root_Node() != nullptr && Parser->Get_Root_Node()->Get_Child_Count() > 0
               ? Parser->Get_Root_Node()
               : nullptr;
  }
  // A one-element document <V>text</V>.
  XMLNodeClass* Value(const std::string& text) {
    // The text is pasted in unescaped. Markup in it therefore becomes child elements, which the
    // scalar test uses to build a V that is not a scalar.
    XMLNodeClass* root = Parse("<R><V>" + text + "</V></R>");
    return root != nullptr ? root->Get_Child(0) : nullptr;
  }

  std::unique_ptr<XMLParserClass> Parser;
};

// Reads each text with all six integer readers, since one text can give a different result for
// each width and signedness.
TEST_F(XMLReadersTest, ScalarTexts) {
  const XMLFieldOptions plain;
  struct Case {
    const char* text;
    int64_t int32, int16, uint16, uint32, int8, uint8;
  };
  // The narrow columns follow from the 32-bit ones. 3000000000 clamps to 0x7FFFFFFF when signed,
  // whose low 16 and low 8 bits are all ones, hence -1. Unsigned it is 0xB2D05E00, which gives
  // 0x5E00 = 24064 and 0x00 = 0. -3000000000 clamps to 0x80000000 when signed, but wraps to
  // 0x4D2FA200 when unsigned, so uint16 is 0xA200 = 41472. The "A" row differs for int8 alone: it
  // stores the character code 65, while the digit "7" still reads as 7.
  const Case cases[] = {
      {"12abc", 12, 12, 12, 12, 12, 12},
      {"3000000000", 2147483647, -1, 24064, 3000000000, -1, 0},
      {"-1", -1, -1, 65535, 4294967295, -1, 255},
      {"70000", 70000, 4464, 4464, 70000, 112, 112},
      {"-3000000000", -2147483648LL, 0, 41472, 1294967296, 0, 0},
      {"", 0, 0, 0, 0, 0, 0},
      {"A", 0, 0, 0, 0, 65, 0},
      {"7", 7, 7, 7, 7, 7, 7},
      {" 5", 5, 5, 5, 5, 5, 5},
  };
  for (const Case& c : cases) {
    XMLNodeClass* node = Value(c.text);
    ASSERT_NE(node, nullptr);
    // No row expects 99, so a reader that answers true without storing anything fails the
    // comparison. This matters for the empty text, which must store 0.
    int32_t i32 = 99;
    int16_t i16 = 99;
    uint16_t u16 = 99;
    uint32_t u32 = 99;
    int8_t i8 = 99;
    uint8_t u8 = 99;
    EXPECT_TRUE(XML_Read_Int32(node, &i32, &plain));
    EXPECT_TRUE(XML_Read_Int16(node, &i16, &plain));
    EXPECT_TRUE(XML_Read_UInt16(node, &u16, &plain));
    EXPECT_TRUE(XML_Read_UInt32(node, &u32, &plain));
    EXPECT_TRUE(XML_Read_Int8(node, &i8, &plain));
    EXPECT_TRUE(XML_Read_UInt8(node, &u8, &plain));
    EXPECT_EQ(i32, c.int32) << c.text;
    EXPECT_EQ(i16, c.int16) << c.text;
    EXPECT_EQ(u16, c.uint16) << c.text;
    EXPECT_EQ(u32, c.uint32) << c.text;
    EXPECT_EQ(i8, c.int8) << c.text;
    EXPECT_EQ(u8, c.uint8) << c.text;
  }
}

TEST_F(XMLReadersTest, FloatsBoolsAndSixtyFourBits) {
  const XMLFieldOptions plain;
  float f = 0;
  double d = 0;
  // The suffix f is accepted after a float; the trace test below shows that a single one is not
  // reported.
  EXPECT_TRUE(XML_Read_Float(Value("1.5f"), &f, &plain));
  EXPECT_EQ(f, 1.5f);
  EXPECT_TRUE(XML_Read_Double(Value("2.25e1x"), &d, &plain));
  EXPECT_EQ(d, 22.5);
  int64_t i64 = 0;
  uint64_t u64 = 0;
  // Both 64-bit texts lie outside the 32-bit range, so a reader going through a 32-bit long would
  // clamp or cut them.
  EXPECT_TRUE(XML_Read_Int64(Value("-9000000000"), &i64, &plain));
  EXPECT_EQ(i64, -9000000000LL);
  EXPECT_TRUE(XML_Read_UInt64(Value("18446744073709551615"), &u64, &plain));
  EXPECT_EQ(u64, UINT64_MAX);
  struct BoolCase {
    const char* text;
    bool start, expected;
  };
  // The last two rows use the same empty text with opposite starting values. Together they show
  // that an empty bool keeps what was there, unlike an empty number, which stores 0.
  for (const BoolCase& c : {BoolCase{"1", false, true}, {"True", false, true}, {"yes", false, true},
                            {"Y", false, true}, {"no", true, false}, {"0", true, false},
                            {"", true, true}, {"", false, false}}) {
    bool b = c.start;
    EXPECT_TRUE(XML_Read_Bool(Value(c.text), &b, &plain)) << c.text;
    EXPECT_EQ(b, c.expected) << c.text;
  }
  // A node with children is no scalar; a null node neither.
  int32_t i32 = 5;
  EXPECT_FALSE(XML_Read_Int32(Value("<X>1</X>"), &i32, &plain));
  EXPECT_FALSE(XML_Read_Int32(nullptr, &i32, &plain));
  EXPECT_EQ(i32, 5);
}

// Floats and doubles read as the nearest value to the text, rounded once, at the edges of
// each type; a float is never taken through a double (which rounds twice).
TEST_F(XMLReadersTest, FloatingTextsReadAsTheirNearestValue) {
  const XMLFieldOptions plain;
  // In the first row the text lies just above 1 + 2^-24, the midpoint between two floats. A double
  // cannot hold the small excess and lands on the midpoint, which then rounds to even and gives
  // 0x3F800000, one unit too low. 16777217 is a true midpoint, so it does go to the even neighbour
  // 16777216.
  const struct {
    const char* Text;
    uint32_t Float;  // bits of the nearest float
  } floats[] = {
      {"1.00000005960464477550", 0x3F800001},  // just above a halfway point the double lands on
      {"3.4028235677973366e38", 0x7F7FFFFF},   // just under the overflow bound: the largest float
      {"3.4028235677973367e38", 0x7F800000},   // past it: infinity, as strtof
      {"3.4028234663852886e38", 0x7F7FFFFF},
      {"-3.4028234663852886e38", 0xFF7FFFFF},
      {"1.1754943508222875e-38", 0x00800000},  // smallest normal
      {"1.401298464324817e-45", 0x00000001},   // smallest subnormal
      {"7.006492321624087e-46", 0x00000001},
      {"7.006492321624085e-46", 0x00000000},
      {"-1e-46", 0x80000000},
      {"16777217", 0x4B800000},
      {"2147483647", 0x4F000000},
      {"-2147483648", 0xCF000000},
      {".5", 0x3F000000},
      {"1.", 0x3F800000},
      {"1e", 0x3F800000},  // the "e" is left over (traced)
      {"-", 0x00000000},   // nothing read
      {"0.1", 0x3DCCCCCD},
  };
  for (const auto& c : floats) {
    float value = 99;
    EXPECT_TRUE(XML_Read_Float(Value(c.Text), &value, &plain));
    // Compared as bits because == treats -0.0 and 0.0 as equal, and "-1e-46" must underflow to
    // negative zero.
    EXPECT_EQ(std::bit_cast<uint32_t>(value), c.Float) << c.Text << " read " << std::hexfloat << value;
  }
  // The last two rows have exponents that look out of range before the digits are counted in:
  // 100e-310 is 1e-308, a subnormal, and 0.001e310 is 1e307, still finite.
  const struct {
    const char* Text;
    double Double;
  } doubles[] = {
      {"1.7976931348623157e308", 0x1.fffffffffffffp+1023}, {"4.9406564584124654e-324", 0x0.0000000000001p-1022},
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022}, {"17e-1", 0x1.b333333333333p+0},
      {"1e23", 0x1.52d02c7e14af6p+76},                       {"9223372036854775808", 0x1p+63},
      {"100e-310", 0x0.730d67819e8d2p-1022},                 {"0.001e310", 0x1.c7b1f3cac7433p+1019},
  };
  for (const auto& c : doubles) {
    double value = 99;
    EXPECT_TRUE(XML_Read_Double(Value(c.Text), &value, &plain));
    EXPECT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(c.Double)) << c.Text;
  }
}

TEST_F(XMLReadersTest, EnumFallbackAndAttributes) {
  XMLFieldOptions color;
  color.Enum_Name = "Color";
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = -1;
  uint64_t u64 = 0;
  // The enum lookup ignores letter case: "red", "RED" and "Red" all find the registered RED.
  EXPECT_TRUE(XML_Read_Int32(Value("red"), &i32, &color));
  EXPECT_EQ(i32, 7);
  EXPECT_TRUE(XML_Read_Int64(Value("RED"), &i64, &color));
  EXPECT_EQ(i64, 7);
  EXPECT_TRUE(XML_Read_UInt64(Value("Red"), &u64, &color));
  EXPECT_EQ(u64, 7u);
  EXPECT_TRUE(XML_Read_UInt32(Value("0"), &u32, &color));
  EXPECT_EQ(u32, 0u);
  // i32 still holds 7 here, so the 0 expected next proves that an unknown name overwrites the
  // value and still answers true.
  EXPECT_TRUE(XML_Read_Int32(Value("BIG"), &i32, &color));  // not a Color name
  EXPECT_EQ(i32, 0);
  const XMLFieldOptions plain;
  EXPECT_TRUE(XML_Read_Int32(Value("red"), &i32, &plain));
  EXPECT_EQ(i32, 0);

  // Attribute source: by hash; absent leaves the value.
  XMLNodeClass* root = Parse("<R count=\"42\" kind=\"red\"><X>1</X></R>");
  // Copied from color so that the enum also applies to attribute texts: kind="red" must give 7.
  XMLFieldOptions attribute = color;
  attribute.Is_Attribute = 1;
  attribute.Attribute_Hash = XML_Name_Hash("COUNT");
  EXPECT_TRUE(XML_Read_Int32(root, &i32, &attribute));
  EXPECT_EQ(i32, 42);
  attribute.Attribute_Hash = XML_Name_Hash("kind");
  EXPECT_TRUE(XML_Read_Int32(root, &i32, &attribute));
  EXPECT_EQ(i32, 7);
  attribute.Attribute_Hash = XML_Name_Hash("none");
  EXPECT_FALSE(XML_Read_Int32(root, &i32, &attribute));
  EXPECT_EQ(i32, 7);
}

TEST_F(XMLReadersTest, ChildIndexFieldsAndNetworkMasks) {
  XMLNodeClass* root = Parse(
      "<R><speed enum=\"Size\">big</speed><Speed>3</Speed><Count>red</Count>"
      "<A network=\"Server\"/><B network=\"client\"/><C network=\"editor\"/><D/>"
      "<E network=\"WORLDSERVER\"/><F network=\"instanceServer\"/><G network=\"transactionserver\"/></R>");
  XMLChildIndexClass index;
  // A failed Build leaves the index usable; the same object is built again on the next line.
  EXPECT_FALSE(index.Build(nullptr));
  ASSERT_TRUE(index.Build(root));
  XMLFieldOptions color;
  color.Enum_Name = "Color";
  int32_t value = 0;
  // The first Speed is indexed; its "enum" attribute overrides the options' enum.
  EXPECT_TRUE(index.Read_Int32_Field(XML_Name_Hash("SPEED"), &value, &color));
  // 9 is BIG from Size. Color would have given 0, and the second Speed element would have given 3.
  EXPECT_EQ(value, 9);
  EXPECT_TRUE(index.Find(XML_Name_Hash("speed"))->Used);
  // Count has no "enum" attribute, so the caller's Color applies again: the override lasts for one
  // field only.
  EXPECT_TRUE(index.Read_Int32_Field(XML_Name_Hash("count"), &value, &color));
  EXPECT_EQ(value, 7);
  value = 5;
  EXPECT_FALSE(index.Read_Int32_Field(XML_Name_Hash("Missing"), &value, &color));
  EXPECT_EQ(value, 5);
  // An unknown type (C) and a missing attribute (D) both give the default mask. The names match in
  // any letter case, and the three specific servers each own one bit of the general server mask
  // 0xF0.
  const std::pair<const char*, uint8_t> masks[] = {{"A", 0xF0}, {"B", 0x03}, {"C", 0xF3}, {"D", 0xF3},
                                                   {"E", 0x10}, {"F", 0x20}, {"G", 0x40}};
  for (const auto& [name, mask] : masks) {
    EXPECT_EQ(index.Find(XML_Name_Hash(name))->Network_Mask, mask) << name;
    // Looking an entry up with Find does not mark it; only reading a field does.
    EXPECT_FALSE(index.Find(XML_Name_Hash(name))->Used);
  }
  XMLChildIndexClass novalidate;
  // A NoValidate attribute on the node, even an empty one, marks the children as used at Build,
  // before any field is read.
  ASSERT_TRUE(novalidate.Build(Parse("<R NoValidate=\"\"><A/></R>")));
  EXPECT_TRUE(novalidate.Find(XML_Name_Hash("A"))->Used);
}

TEST_F(XMLReadersTest, MembersOfValueTypes) {
  RGBA color;
  // With a null index the reader indexes the node itself. Names match in any letter case, so the
  // element r fills R.
  ASSERT_TRUE(XML_Read_Members(&color, Parse("<C><r>0.1</r><G>0.2</G><B>0.3</B><A>0.4</A></C>"), nullptr, nullptr));
  EXPECT_EQ(color.R, 0.1f);
  EXPECT_EQ(color.G, 0.2f);
  EXPECT_EQ(color.B, 0.3f);
  EXPECT_EQ(color.A, 0.4f);
  Quaternion q;
  // W comes last in the document but still lands in W: members are matched by name, not by
  // position.
  ASSERT_TRUE(XML_Read_Members(&q, Parse("<Q><X>1</X><Y>2</Y><Z>3</Z><W>4</W></Q>"), nullptr, nullptr));
  EXPECT_EQ(q.X, 1.0f);
  EXPECT_EQ(q.W, 4.0f);
  Vector3i v3{1, 2, 3};
  ASSERT_TRUE(XML_Read_Members(&v3, Parse("<V><y>-5</y></V>"), nullptr, nullptr));
  EXPECT_EQ(v3.X, 1);  // missing members keep their values
  EXPECT_EQ(v3.Y, -5);
  EXPECT_FALSE(XML_Read_Members(&v3, nullptr, nullptr, nullptr));
  Vector2 xy;
  XMLFieldOptions plain;
  // Parse answers the root element, so P itself is the node holding X and Y.
  EXPECT_TRUE(XML_Read_XY(Parse("<P><X>1</X><Y>2</Y></P>"), &xy, &plain));
  EXPECT_EQ(xy.Y, 2.0f);
  // A node with text as well as children is refused as a whole.
  xy = Vector2(9, 9);
  EXPECT_FALSE(XML_Read_XY(Parse("<P>text<X>1</X><Y>2</Y></P>"), &xy, &plain));
  EXPECT_EQ(xy.X, 9.0f);
  Vector4Legacy v4;
  XMLChildIndexClass index;
  ASSERT_TRUE(index.Build(Parse("<R><Rot><W>1</W><Z>2</Z></Rot></R>")));
  // The outer index finds Rot, then the components are read through a second, local index over
  // Rot. X and Y are missing and the answer is still true.
  EXPECT_TRUE(index.Read_WXYZ_Field(XML_Name_Hash("rot"), &v4, &plain));
  EXPECT_EQ(v4.W, 1.0f);
  EXPECT_EQ(v4.Z, 2.0f);
}

// One scalar and one list member, so that a single member list goes through both kinds of value
// reader.
struct Shape {
  int64_t Big = 0;
  std::vector<Vector2> Points;
};

TEST_F(XMLReadersTest, ListsAppendOverwriteAndSkip) {
  XMLFieldOptions replace;
  replace.Replace = 1;
  XMLFieldOptions keep;
  std::vector<Vector2> list{Vector2(9, 9)};
  const std::string points = "<P><X>1</X></P><P><X>2</X></P>";
  // The list grows from 1 to 3 entries here, then to 5 because "append" defeats Replace. The plain
  // Replace read then drops it to 2.
  EXPECT_TRUE(XML_Read_XY_Vector(Parse("<L>" + points + "</L>"), &list, &keep));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(XML_Read_XY_Vector(Parse("<L append=\"\">" + points + "</L>"), &list, &replace));
  EXPECT_EQ(list.size(), 5u);
  EXPECT_TRUE(XML_Read_XY_Vector(Parse("<L>" + points + "</L>"), &list, &replace));
  EXPECT_EQ(list.size(), 2u);
  // "Overwrite" clears the list although Replace is not set: 2 entries remain, not 4. The
  // attribute name also matches in any letter case.
  EXPECT_TRUE(XML_Read_XY_Vector(Parse("<L Overwrite=\"1\">" + points + "</L>"), &list, &keep));
  EXPECT_EQ(list.size(), 2u);
  XMLFieldOptions skip = replace;
  // Clearing happens before the skip is checked, so Replace with Skip_Entries empties the list and
  // reads no child.
  skip.Skip_Entries = 1;
  EXPECT_TRUE(XML_Read_XY_Vector(Parse("<L>" + points + "</L>"), &list, &skip));
  EXPECT_TRUE(list.empty());
  // A failing middle entry is left out; the answer is the last child's.
  EXPECT_TRUE(XML_Read_XY_Vector(Parse("<L><P><X>1</X></P><P>bad</P><P><X>3</X></P></L>"), &list, &keep));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].X, 3.0f);
  // The answer is false because the last child holds text where X and Y are expected, yet the
  // first point has already been appended and stays.
  EXPECT_FALSE(XML_Read_XY_Vector(Parse("<L><P><X>1</X></P><P>bad</P></L>"), &list, &replace));
  EXPECT_EQ(list.size(), 1u);

  // A structure with a list member, and the "enum" attribute on a vector field.
  Shape shape;
  XMLNodeClass* root = Parse(
      "<S><Big>red</Big><Points enum=\"Color\"><P><X>1</X><Y>2</Y></P></Points></S>");
  XMLChildIndexClass index;
  ASSERT_TRUE(index.Build(root));
  XMLFieldOptions color;
  color.Enum_Name = "Color";
  // Since an index is passed, the members are read through it and no local one is built over root.
  EXPECT_TRUE(XML_Read_Member_List(&shape, root, &index, XMLMember<Shape, int64_t>{"Big", &Shape::Big},
                                   XMLMember<Shape, std::vector<Vector2>>{"Points", &Shape::Points}));
  EXPECT_EQ(shape.Big, 0);  // member options carry no enum
  ASSERT_EQ(shape.Points.size(), 1u);
  EXPECT_EQ(shape.Points[0].Y, 2.0f);
  std::vector<Vector2i> ints;
  XMLChildIndexClass int_index;
  // The enum sits on the innermost element. Member options carry no enum, but reading X as a field
  // picks up its own attribute, so "big" becomes 9 two levels below the list.
  ASSERT_TRUE(int_index.Build(Parse("<S><Pts><P><X enum=\"Size\">big</X></P></Pts></S>")));
  EXPECT_TRUE(int_index.Read_XY_Vector_Field(XML_Name_Hash("pts"), &ints, &keep));
  ASSERT_EQ(ints.size(), 1u);
  EXPECT_EQ(ints[0].X, 9);
}

TEST_F(XMLReadersTest, StringsNamesAndFilters) {
  XMLFieldOptions upper;
  upper.Upper_Case = 1;
  KW_wstring wide;
  // The bytes C3 A9 are UTF-8 for U+00E9. Upper-casing changes the ASCII letters and leaves that
  // character as it is.
  EXPECT_TRUE(XML_Read_Wide_String(Value("h\xC3\xA9llo"), &wide, &upper));
  EXPECT_EQ(wide, u"H\u00E9LLO");
  NameRefClass name;
  EXPECT_TRUE(XML_Read_Name(Value("abc"), &name, &upper));
  EXPECT_EQ(name.Get_String(), "ABC");
  XMLFieldOptions bits;
  bits.Enum_Name = "Bits";
  BitFilterClass filter;
  EXPECT_TRUE(XML_Read_Bit_Filter(Value("A+!B"), &filter, &bits));
  ASSERT_EQ(filter.Entries.size(), 1u);
  // The second number covers both bits named, 1 | 2 = 3, and the first holds those that must be
  // set, here A alone. The negated B is thus in the 3 but not in the 1.
  EXPECT_EQ(filter.Entries[0], (BitFilterClass::Entry{1, 3}));
  // Q is not registered in Bits, and one unknown name makes the whole read fail.
  EXPECT_FALSE(XML_Read_Bit_Filter(Value("A|Q"), &filter, &bits));
  WideBitFilterClass wide_filter;
  XMLFieldOptions numbers;
  numbers.Enum_Name = "Color";
  EXPECT_TRUE(XML_Read_Wide_Bit_Filter(Value("red"), &wide_filter, &numbers));
  // The wide filter uses the enum value as a bit position: RED is 7, and 1 << 7 is 128.
  EXPECT_EQ(wide_filter.Entries[0], (WideBitFilterClass::Entry{128, 128}));
}

TEST_F(XMLReadersTest, TracesOfMalformedInput) {
  const XMLFieldOptions plain;
  TraceRecorder traces;
  int32_t i32 = 0;
  float f = 0;
  EXPECT_TRUE(XML_Read_Int32(Value("12abc"), &i32, &plain));
  EXPECT_EQ(i32, 12);
  EXPECT_TRUE(XML_Read_Float(Value("1.5f"), &f, &plain));
  EXPECT_TRUE(XML_Read_Float(Value("1.5ff"), &f, &plain));
  EXPECT_EQ(Get_Network_Mask_Attribute(Parse("<R><A network=\"editor\"/></R>")->Get_Child(0)), 0xF3);
  Vector2 xy;
  EXPECT_FALSE(XML_Read_XY(Value("text"), &xy, &plain));
  // The whole list is compared, so order counts and an extra trace fails the test. Five calls give
  // four traces, as "1.5f" leaves none. The file name is blank because the documents are loaded
  // from text.
  EXPECT_EQ(traces.Get(),
            (std::vector<std::string>{
                "Key 'V' expects a number [integer], not '12abc', in file  (line 1).\n",
                "Key 'V' expects a number [floating point], not '1.5ff', in file  (line 1).\n",
                "Incorrect network type attribute: editor.\n",
                "Type MUST have children nodes and not a value at its node <V>!\n"}));
}

}  // namespace
