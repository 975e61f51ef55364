/*
 * Tests the scheme type descriptors, the getters that search a chain of members, and the two
 * exporters, the XML table and the XSD. The descriptor and getter tests work on objects alone. The
 * fixture tests register schemes in a registry shared by the whole process, have an exporter write
 * a file, then compare that file as exact text or read it back through an outside parser. What is
 * registered stays until Clear_Data_Schemes, so a test that exports several times clears the
 * registry before each scheme. The outside checks read the file the preceding export left behind,
 * so the export has to come first.
 */
#include "KWData/DataScheme.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "KWCore/OSHelpers.h"
#include "KWData/DataSchemeXSD.h"
#include "testing/KWData/DataSchemeTestSupport.h"
#include "testing/KWData/XMLReadBack.h"
#include "KWFile/FileClass.h"

namespace data_scheme_test {

using scheme_test::Own_Program_Name;

// Program name and version are asked for at run time, so the exact-text expectations built on this
// head do not change with the name of the test binary or the version number.
std::string Table_Head() {
  return std::string("<?xml version=\"1.0\"?>\n<DataSchemeTable source=\"") + Own_Program_Name() +
         "\" version=\"" + Get_Version_Text() + "\">\n";
}

class DataSchemeTableTest : public scheme_test::SchemeExportTest {
 protected:
  // EXPECT_TRUE rather than ASSERT_TRUE, because a fatal assertion can't be used in a function
  // that returns a value. After a failed write the failure is recorded and the read still takes
  // place.
  std::string Export() {
    EXPECT_TRUE(Write_Data_Scheme_Table("table.xml"));
    return Text_Of_File("table.xml");
  }

  // The lines between a one-member scheme's Members tags.
  std::string Member_Lines(const DataSchemeMember& member) {
    // The search below takes the first Members block in the file. A scheme left from an earlier
    // call could supply that block instead of the member under test.
    Clear_Data_Schemes();
    DataSchemeTypeClass* scheme = New_Type("S", 0);
    scheme->Members.push_back(member);
    Register_Data_Scheme(scheme);
    const std::string text = Export();
    const std::string open = "\t\t<Members>\n", close = "\t\t</Members>\n";
    const size_t begin = text.find(open), end = text.find(close);
    // A missing block comes back as text, so the caller's EXPECT_EQ fails and prints the whole
    // export.
    if (begin == std::string::npos || end == std::string::npos) return "no members in: " + text;
    // Cuts out what lies strictly between the tags. The opening line has 12 characters (two tabs,
    // nine for the tag, a newline), so with begin 100 and end 160 the result starts at 112 and is
    // 48 long.
    return text.substr(begin + open.size(), end - begin - open.size());
  }
};

// Ids run without a gap from 0x10000 to 0x1000A over the scalar types, and the string descriptors
// share 0x1000B. A changed id or name fails here for the row concerned.
TEST(DataSchemeTypeTest, SharedDescriptorsCarryTheirIdAndName) {
  struct Case {
    DataSchemeTypeClass* (*Get)();
    uint32_t Id;
    const char* Name;
  };
  const Case cases[] = {
      {Get_Int64_Type, 0x10000, "Int64"},   {Get_UInt64_Type, 0x10001, "UInt64"}, {Get_Int32_Type, 0x10002, "Int32"},
      {Get_UInt32_Type, 0x10003, "UInt32"}, {Get_Int16_Type, 0x10004, "Int16"},   {Get_UInt16_Type, 0x10005, "UInt16"},
      {Get_Float_Type, 0x10006, "Float"},   {Get_Double_Type, 0x10007, "Double"}, {Get_Byte_Type, 0x10008, "Byte"},
      {Get_UByte_Type, 0x10009, "UByte"},   {Get_Bool_Type, 0x1000A, "Bool"},
  };
  for (const Case& c : cases) {
    DataSchemeTypeClass* type = c.Get();
    // Fatal, since the lines below dereference the pointer.
    ASSERT_NE(type, nullptr);
    // A second call has to return the same object, which lets code compare types by pointer.
    EXPECT_EQ(type, c.Get()) << c.Name;
    EXPECT_EQ(type->Type_Id, c.Id) << c.Name;
    EXPECT_EQ(type->Name, c.Name);
  }
  // The null arguments carry only their static type, which selects the descriptor for each string
  // class. No string object is needed.
  DataSchemeTypeClass* strings[] = {Get_String_Type(static_cast<const KW_string*>(nullptr)),
                                    Get_String_Type(static_cast<const KW_wstring*>(nullptr)),
                                    Get_String_Type(static_cast<const NameRefClass*>(nullptr))};
  for (DataSchemeTypeClass* type : strings) {
    EXPECT_EQ(type->Type_Id, 0x1000Bu);
    EXPECT_EQ(type->Name, "String");
  }
  // Id and name are equal for these descriptors, so the pointer is what tells one string class
  // from another.
  EXPECT_NE(strings[0], strings[1]);
  EXPECT_NE(strings[1], strings[2]);
}

// A new writer has depth zero, so the first Write_Indent adds nothing. Three steps in give three
// tabs, one step out leaves two for the next Write_Indent, and a last step in brings Indent_Length
// back to 3.
TEST(DataSchemeTypeTest, WriterIndentGrowsOnDemand) {
  DataSchemeWriterClass writer;
  writer.Write_Indent();
  EXPECT_EQ(writer.Text, "");
  writer.Indent_In();
  writer.Indent_In();
  writer.Indent_In();
  EXPECT_EQ(writer.Indent, "\t\t\t");
  writer.Indent_Out();
  writer.Write_Indent();
  EXPECT_EQ(writer.Text, "\t\t");
  writer.Indent_In();
  EXPECT_EQ(writer.Indent_Length, 3);
}

// Fields other than name and type keep their defaults, so a test shows each further field its
// expectation rests on.
DataSchemeMember Typed_Member(const char* name, DataSchemeTypeClass* type) {
  DataSchemeMember member;
  member.Name = name;
  member.Type = type;
  return member;
}

// A chain runs from the scheme's member down to the innermost one. The type of the last member
// decides whether a property applies at all; if it does, the first member in the chain with a
// usable value supplies it. Min with outer "1" and number "5" gives "1", while Max is empty in
// outer and so comes from number as "9".
TEST(DataSchemeTypeTest, ChainGettersTakeWhatTheInnermostTypeTakes) {
  // The second link of each chain stands for the element, so this sequence needs a Type_Id but no
  // Members of its own.
  DataSchemeTypeClass sequence;
  sequence.Type_Id = DATA_SCHEME_SEQUENCE;
  DataSchemeMember outer = Typed_Member("Outer", &sequence);
  outer.Min = "1";
  outer.Filter = "File:*.xml";
  outer.Text_ID = true;
  outer.XML_Attribute = true;
  DataSchemeMember text = Typed_Member("", Get_String_Type(static_cast<const KW_string*>(nullptr)));
  text.Reference = "Ref";
  DataSchemeMember number = Typed_Member("", Get_Int32_Type());
  number.Min = "5";
  number.Max = "9";
  number.Filter = "Bits";
  DataSchemeMember flag = Typed_Member("", Get_Bool_Type());
  flag.Min = "0";

  EXPECT_EQ(Get_Member_Min({&outer}), "");  // compound
  EXPECT_EQ(Get_Member_Filter({&outer}), "");
  EXPECT_FALSE(DataSchemeMember_Has_XML_Attribute({&outer}));
  EXPECT_EQ(Get_Member_Min({&outer, &number}), "1");  // the scheme member first
  EXPECT_EQ(Get_Member_Max({&outer, &number}), "9");
  EXPECT_EQ(Get_Member_Filter({&outer, &number}), "Bits");  // "File:" only for strings
  EXPECT_EQ(Get_Member_Reference({&outer, &number}), "");
  EXPECT_TRUE(DataSchemeMember_Has_XML_Attribute({&outer, &number}));
  // Text_ID is set on outer, yet an Int32 at the end of the chain rules it out. The same outer
  // above a string gives true further down.
  EXPECT_FALSE(DataSchemeMember_Has_Text_ID({&outer, &number}));
  EXPECT_EQ(Get_Member_Min({&outer, &text}), "");
  EXPECT_EQ(Get_Member_Filter({&outer, &text}), "File:*.xml");
  EXPECT_EQ(Get_Member_Reference({&outer, &text}), "Ref");
  EXPECT_TRUE(DataSchemeMember_Has_Text_ID({&outer, &text}));
  // Bool takes no bounds, so the "0" set on flag is not reported.
  EXPECT_EQ(Get_Member_Min({&flag}), "");
  // An empty chain has no innermost type and has to give empty text rather than read a last
  // element.
  EXPECT_EQ(Get_Member_Min({}), "");
}

// Nothing is registered or cleared here, so the test also relies on starting with an empty
// registry.
TEST_F(DataSchemeTableTest, EmptyTable) {
  EXPECT_EQ(Export(), Table_Head() + "</DataSchemeTable>\n");
}

// Without members or attributes both wrapper elements are left out, but the scheme keeps separate
// opening and closing lines instead of a self-closing tag.
TEST_F(DataSchemeTableTest, SchemeWithoutMembersOrAttributes) {
  Register_Data_Scheme(New_Type("Empty", 0));
  EXPECT_EQ(Export(), Table_Head() + "\t<DataScheme Name=\"Empty\">\n\t</DataScheme>\n</DataSchemeTable>\n");
}

// A path in a folder that does not exist and a null path both have to end in false.
TEST_F(DataSchemeTableTest, OutputFileThatDoesNotOpenFails) {
  EXPECT_FALSE(Write_Data_Scheme_Table("missing-folder/table.xml"));
  EXPECT_FALSE(Write_Data_Scheme_Table(nullptr));
}

TEST_F(DataSchemeTableTest, WriteThatComesUpShortFails) {
  // The device opens for writing, and every write fails for want of space.
  FileClass full;
  // Proves that the device opens, so the false expected below comes from writing and not from
  // opening. A system without /dev/full stops here.
  ASSERT_TRUE(full.Open("/dev/full", FileClass::MODE_WRITE));
  full.Close();
  EXPECT_FALSE(Write_Data_Scheme_Table("/dev/full"));
}

// Min, Max, Filter, Reference and Doc are written with a space on both sides, Optional,
// XMLAttribute and TextID with a leading space only. That is why Min and Max stand two spaces
// apart, and why some lines end in " />" and others in "/>". The descriptors made here must stay
// usable after Clear_Data_Schemes, which Member_Lines calls for every case.
TEST_F(DataSchemeTableTest, ScalarMemberLines) {
  DataSchemeTypeClass* kind = New_Type("KindType", DATA_SCHEME_ENUM);
  DataSchemeTypeClass* sequence = New_Type("", DATA_SCHEME_SEQUENCE);
  sequence->Members.push_back(Element(Get_Float_Type()));
  struct Case {
    DataSchemeMember Member;
    std::string Expected;
  };
  std::vector<Case> cases;
  DataSchemeMember speed = Member("Speed", Get_Float_Type());
  speed.Min = "0";
  speed.Max = "10";
  cases.push_back({speed, "\t\t\t<Member Name=\"Speed\" Type=\"Float\" Min=\"0\"  Max=\"10\" />\n"});
  // An enum's own name goes to EnumName, and Type holds the fixed word Enum.
  cases.push_back({Member("Kind", kind), "\t\t\t<Member Name=\"Kind\" Type=\"Enum\" EnumName=\"KindType\"/>\n"});
  DataSchemeMember path = Member("Path", Get_String_Type(static_cast<const KW_string*>(nullptr)));
  path.Filter = "File:*.xml";
  cases.push_back({path, "\t\t\t<Member Name=\"Path\" Type=\"String\" Filter=\"File:*.xml\" />\n"});
  // Int32 takes neither a "File:" filter nor a reference, so both are dropped and the line ends
  // right after Type.
  DataSchemeMember count = Member("Count", Get_Int32_Type());
  count.Filter = "File:*.xml";
  count.Reference = "Ignored";
  cases.push_back({count, "\t\t\t<Member Name=\"Count\" Type=\"Int32\"/>\n"});
  // Min and Text_ID do not apply to Bool and vanish, while Optional and Doc are kept whatever the
  // type.
  DataSchemeMember flag = Member("On", Get_Bool_Type());
  flag.Min = "0";
  flag.Optional = true;
  flag.Text_ID = true;
  flag.Doc = "d";
  cases.push_back({flag, "\t\t\t<Member Name=\"On\" Type=\"Bool\" Optional=\"True\" Doc=\"d\" />\n"});
  // The bounds are set on the sequence member but appear on EntryType, because the chain from
  // member to element ends in a Float, which takes them.
  DataSchemeMember values = Member("Values", sequence);
  values.Min = "1";
  values.Max = "5";
  cases.push_back({values,
                   "\t\t\t<Member Name=\"Values\">\n"
                   "\t\t\t\t<SequenceType>\n"
                   "\t\t\t\t\t<EntryType Type=\"Float\" Min=\"1\"  Max=\"5\" />\n"
                   "\t\t\t\t</SequenceType>\n"
                   "\t\t\t</Member>\n"});
  for (const Case& c : cases) EXPECT_EQ(Member_Lines(c.Member), c.Expected) << c.Member.Name;
}

TEST_F(DataSchemeTableTest, EveryForm) {
  DataSchemeTypeClass* scheme = Every_Form_Scheme();
  // The base is registered first, and the expected text has Inner ahead of the scheme that names
  // it as Base.
  Register_Data_Scheme(scheme->Base);
  Register_Data_Scheme(scheme);
  // Some forms are easy to mistake for slips. Child and ValueType name a scheme and therefore get
  // a separate closing tag with nothing inside. Lookup has an Attributes wrapper without entries.
  // An attribute without values closes itself, as List does. Fixed size shows as equal MinEntries
  // and MaxEntries, 3 and 3 for Fixed, while PairType carries no counts. Attributes can sit on the
  // member, on the sequence and on the entry, each one level deeper.
  const std::string expected =
      Table_Head() +
      "\t<DataScheme Name=\"Inner\">\n"
      "\t\t<Members>\n"
      "\t\t\t<Member Name=\"Weight\" Type=\"Double\"/>\n"
      "\t\t</Members>\n"
      "\t</DataScheme>\n"
      "\t<DataScheme Name=\"Every &amp; &lt;Form&gt;\" Base=\"Inner\" Doc=\"say &quot;hi&quot;\">\n"
      "\t\t<Attributes>\n"
      "\t\t\t<Attribute Name=\"Tool\">\n"
      "\t\t\t\t<Value>a&lt;b</Value>\n"
      "\t\t\t\t<Value>c&amp;d</Value>\n"
      "\t\t\t</Attribute>\n"
      "\t\t</Attributes>\n"
      "\t\t<Members>\n"
      "\t\t\t<Member Name=\"Speed\" Type=\"Float\" Min=\"0\"  Max=\"10\"  Optional=\"True\" XMLAttribute=\"True\" "
      "Doc=\"units &gt; 1\" />\n"
      "\t\t\t<Member Name=\"Label\" Type=\"String\" Reference=\"Texts&quot;\"  Filter=\"File:*.xml\"  "
      "TextID=\"True\"/>\n"
      "\t\t\t<Member Name=\"Kind\" Type=\"Enum\" EnumName=\"Colour\"/>\n"
      "\t\t\t<Member Name=\"Big\" Type=\"Int64\">\n"
      "\t\t\t\t<Attributes>\n"
      "\t\t\t\t\t<Attribute Name=\"Unit\">\n"
      "\t\t\t\t\t\t<Value>bytes</Value>\n"
      "\t\t\t\t\t</Attribute>\n"
      "\t\t\t\t</Attributes>\n"
      "\t\t\t</Member>\n"
      "\t\t\t<Member Name=\"Huge\" Type=\"UInt64\"/>\n"
      "\t\t\t<Member Name=\"Short\" Type=\"UInt16\"/>\n"
      "\t\t\t<Member Name=\"Child\" Type=\"Inner\">\n"
      "\t\t\t</Member>\n"
      "\t\t\t<Member Name=\"Values\">\n"
      "\t\t\t\t<Attributes>\n"
      "\t\t\t\t\t<Attribute Name=\"List\"/>\n"
      "\t\t\t\t</Attributes>\n"
      "\t\t\t\t<SequenceType>\n"
      "\t\t\t\t\t<Attributes>\n"
      "\t\t\t\t\t\t<Attribute Name=\"Sorted\"/>\n"
      "\t\t\t\t\t</Attributes>\n"
      "\t\t\t\t\t<EntryType Type=\"Float\" Min=\"1\" />\n"
      "\t\t\t\t</SequenceType>\n"
      "\t\t\t</Member>\n"
      "\t\t\t<Member Name=\"Fixed\">\n"
      "\t\t\t\t<SequenceType MinEntries=\"3\" MaxEntries=\"3\">\n"
      "\t\t\t\t\t<EntryType Type=\"Int16\">\n"
      "\t\t\t\t\t\t<Attributes>\n"
      "\t\t\t\t\t\t\t<Attribute Name=\"Step\">\n"
      "\t\t\t\t\t\t\t\t<Value>5</Value>\n"
      "\t\t\t\t\t\t\t</Attribute>\n"
      "\t\t\t\t\t\t</Attributes>\n"
      "\t\t\t\t\t</EntryType>\n"
      "\t\t\t\t</SequenceType>\n"
      "\t\t\t</Member>\n"
      "\t\t\t<Member Name=\"Pair\">\n"
      "\t\t\t\t<PairType>\n"
      "\t\t\t\t\t<FirstType Type=\"String\"/>\n"
      "\t\t\t\t\t<SecondType Type=\"UInt32\"/>\n"
      "\t\t\t\t</PairType>\n"
      "\t\t\t</Member>\n"
      "\t\t\t<Member Name=\"Two\">\n"
      "\t\t\t\t<TupleType MinEntries=\"2\" MaxEntries=\"2\">\n"
      "\t\t\t\t\t<FirstType Type=\"Byte\"/>\n"
      "\t\t\t\t\t<SecondType Type=\"UByte\"/>\n"
      "\t\t\t\t</TupleType>\n"
      "\t\t\t</Member>\n"
      "\t\t\t<Member Name=\"Three\">\n"
      "\t\t\t\t<TupleType MinEntries=\"3\" MaxEntries=\"3\">\n"
      "\t\t\t\t\t<FirstType Type=\"Int32\"/>\n"
      "\t\t\t\t\t<SecondType Type=\"Int32\"/>\n"
      "\t\t\t\t\t<ThirdType Type=\"Bool\"/>\n"
      "\t\t\t\t</TupleType>\n"
      "\t\t\t</Member>\n"
      "\t\t\t<Member Name=\"Lookup\">\n"
      "\t\t\t\t<Attributes>\n"
      "\t\t\t\t</Attributes>\n"
      "\t\t\t\t<MapType>\n"
      "\t\t\t\t\t<KeyType Type=\"String\"/>\n"
      "\t\t\t\t\t<ValueType Type=\"Inner\">\n"
      "\t\t\t\t\t</ValueType>\n"
      "\t\t\t\t</MapType>\n"
      "\t\t\t</Member>\n"
      "\t\t</Members>\n"
      "\t</DataScheme>\n"
      "</DataSchemeTable>\n";
  EXPECT_EQ(Export(), expected);
  // Reads the table.xml that Export has just written. Exit code 0 means xmllint parsed it, a check
  // that does not depend on the expected text above.
  EXPECT_EQ(scheme_test::Run_Tool("/usr/bin/xmllint", "--noout table.xml"), 0);
}

// Every text a scheme carries, holding each class of character XML 1.0 or UTF-8 rules
// out, the characters with entities, and the white space a reader would otherwise
// change: both exports stay well-formed for python3's parser, and what it reads back is
// the text with each character the document cannot carry as U+FFFD.
TEST_F(DataSchemeTableTest, EveryTextReadsBackThroughAnIndependentParser) {
  const std::string R = XML_REPLACEMENT_CHARACTER;
  struct Case {
    const char* Label;
    std::string Text;
    std::string Read_Back;
  };
  // A malformed UTF-8 sequence costs one replacement per byte, so E2 82 before "b" gives two.
  // U+FFFE is well-formed UTF-8 for one forbidden character, so its three bytes give one. Literals
  // are split before "b" because b is a hex digit and would extend the escape. The row with NUL
  // passes its length, 4, since the string would otherwise end at the NUL.
  const Case cases[] = {
      {"U+0001", "a\x01" "b", "a" + R + "b"},
      {"form feed", "a\fb", "a" + R + "b"},
      {"U+001F and NUL", std::string("a\x1F\0b", 4), "a" + R + R + "b"},
      {"byte 0xFF", "a\xFF" "b", "a" + R + "b"},
      {"lone continuation byte", "a\x80" "b", "a" + R + "b"},
      {"cut sequence at the end", "a\xC3", "a" + R},
      {"cut sequence before ASCII", "\xE2\x82" "b", R + R + "b"},
      {"overlong slash", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"lead byte 0xF5", "\xF5\x80\x80\x80", R + R + R + R},
      {"U+FFFE", "a\xEF\xBF\xBE" "b", "a" + R + "b"},
      {"U+FFFF", "\xEF\xBF\xBF", R},
      {"entities", "& < > \" '", "& < > \" '"},
      {"tab, LF and CR", "a\tb\nc\rd\r\n", "a\tb\nc\rd\r\n"},
      {"allowed characters kept", "\x7F\xC2\x85 \xC3\xA9 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD \xF0\x9D\x84\x9E \xF4\x8F\xBF\xBF",
       "\x7F\xC2\x85 \xC3\xA9 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD \xF0\x9D\x84\x9E \xF4\x8F\xBF\xBF"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.Label);
    // The expectations list every value in the file, so schemes from the previous row would add
    // entries and fail the comparison.
    Clear_Data_Schemes();
    DataSchemeTypeClass* scheme = New_Type(row.Text, 0);
    scheme->Doc = row.Text;
    scheme->Attributes.push_back(Attribute(row.Text, {row.Text}));
    DataSchemeMember number = Member(row.Text, Get_Float_Type());
    // The bounds are stored as text and exported without being parsed as numbers, so any row can
    // stand in them. No row starts with "File:", so the Float keeps its filter too.
    number.Min = row.Text;
    number.Max = row.Text;
    number.Filter = row.Text;
    number.Doc = row.Text;
    // Reference applies to strings only, hence a second member to carry it.
    DataSchemeMember text = Member("Text", Get_String_Type(static_cast<const KW_string*>(nullptr)));
    text.Reference = row.Text;
    // This type is not registered. Its name reaches the files through the Type of the member that
    // uses it.
    DataSchemeMember nested = Member("Nested", New_Type(row.Text, 0));
    scheme->Members = {number, text, nested};
    Register_Data_Scheme(scheme);

    ASSERT_TRUE(Write_Data_Scheme_Table("table.xml"));
    const std::multimap<std::string, std::string> table = xml_read_back::Read_Back_With_Python("table.xml");
    // Both sides are compared in hex, which keeps control characters and white space visible in a
    // failure message.
    const std::string expected = xml_read_back::Hex_Of(row.Read_Back);
    using xml_read_back::Hex_Of;
    // Entries with equal keys stay in insertion order in a multimap, so the comparisons check
    // order and number as well as content. Keys beginning with "A" hold attribute values, those
    // with "T" element text.
    const auto values_of = [](const std::multimap<std::string, std::string>& texts, const std::string& key) {
      std::vector<std::string> values;
      for (auto [at, end] = texts.equal_range(key); at != end; ++at) values.push_back(at->second);
      return values;
    };
    EXPECT_EQ(table.count("not well-formed"), 0u);
    using Values = std::vector<std::string>;
    EXPECT_EQ(values_of(table, "A DataScheme Name"), Values{expected});
    EXPECT_EQ(values_of(table, "A DataScheme Doc"), Values{expected});
    EXPECT_EQ(values_of(table, "A Attribute Name"), Values{expected});
    EXPECT_EQ(values_of(table, "T Value"), Values{expected});
    EXPECT_EQ(values_of(table, "A Member Name"), (Values{expected, Hex_Of("Text"), Hex_Of("Nested")}));
    EXPECT_EQ(values_of(table, "A Member Type"), (Values{Hex_Of("Float"), Hex_Of("String"), expected}));
    // One value per property: Reference comes from text and the others from number. The scheme's
    // own Doc has a separate key.
    for (const char* property : {"Min", "Max", "Filter", "Doc", "Reference"})
      EXPECT_EQ(values_of(table, std::string("A Member ") + property), Values{expected}) << property;

    // Exports the same registered scheme, so nothing may clear the registry between the two
    // halves.
    ASSERT_TRUE(Write_Data_Scheme_XSD("table.xsd"));
    const std::multimap<std::string, std::string> schema = xml_read_back::Read_Back_With_Python("table.xsd");
    EXPECT_EQ(schema.count("not well-formed"), 0u);
    // Four names against three types: the types match number, text and nested in order, which
    // leaves the scheme's own element without one.
    EXPECT_EQ(values_of(schema, "A xs:element Name"),
              (Values{expected, expected, Hex_Of("Text"), Hex_Of("Nested")}));
    EXPECT_EQ(values_of(schema, "A xs:element Type"),
              (Values{Hex_Of("xs:float"), Hex_Of("xs:string"), expected}));
  }
}

}  // namespace data_scheme_test
