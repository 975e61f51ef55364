/*
 * Tests the enum registry's XML side: loading one definition file, starting up from a listing of
 * such files, and exporting the registry. The fixture gives each test a new registry instance and
 * a folder; a test writes small files there, loads them by name and reads the values back through
 * Value. Exports are compared byte for byte first, then read back with the library's own parser
 * and with python3's, to show that unusual names survive. Tests that need several empty registries
 * destroy the instance and fetch Registry again.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "KWCore/EnumConverter.h"
#include "testing/LooseFileTestFolder.h"
#include "KWData/LibraryEnums.h"
#include "KWFile/XMLParser.h"
#include "testing/TestFiles.h"
#include "testing/KWData/XMLReadBack.h"

namespace {

class EnumFileTest : public LooseFileTestFolder {
 protected:
  void SetUp() override {
    LooseFileTestFolder::SetUp();
    // The registry is a single shared instance, so one left over from an earlier test would bring
    // its values along.
    EnumConverterClass::Destroy_Instance();
    Registry = EnumConverterClass::Get_Instance();
  }
  void TearDown() override {
    EnumConverterClass::Destroy_Instance();
    LooseFileTestFolder::TearDown();
  }

  // The start value 0xDEADBEEF makes a failed look-up easy to recognise in the message of the
  // comparison that follows.
  uint32_t Value(const std::string& enum_name, const std::string& name) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_TRUE(Registry->String_To_UInt(enum_name, name, value)) << name;
    return value;
  }

  // Not owned, and dangling once Destroy_Instance has run: a test that destroys the instance has
  // to fetch the pointer again.
  EnumConverterClass* Registry = nullptr;
};

TEST_F(EnumFileTest, PlainValuesContinueFromTheLastOneGiven) {
  // RED has no text and starts at 0, GREEN gives 5, and BLUE continues with 6. The root element's
  // name is not checked, and the look-ups below show that case does not matter.
  Write("color.xml", "<?xml version=\"1.0\"?>\n<Anything name=\"COLOR\"><RED/><GREEN>5</GREEN><BLUE></BLUE></Anything>");
  ASSERT_TRUE(Registry->Load_Enum_File("color.xml"));
  EXPECT_EQ(Value("color", "red"), 0u);
  EXPECT_EQ(Value("COLOR", "GREEN"), 5u);
  EXPECT_EQ(Value("COLOR", "BLUE"), 6u);
}

TEST_F(EnumFileTest, BitFieldValuesAreHexadecimalAndShiftOn) {
  // A bit field starts at 1, the text 10 is read as 0x10, and C follows with 0x10 << 1 = 0x20.
  Write("bits.xml", "<?xml version=\"1.0\"?>\n<E name=\"BITS\" type=\"BitField\"><A/><B>10</B><C/></E>");
  ASSERT_TRUE(Registry->Load_Enum_File("bits.xml"));
  EXPECT_EQ(Value("BITS", "A"), 1u);
  EXPECT_EQ(Value("BITS", "B"), 0x10u);
  EXPECT_EQ(Value("BITS", "C"), 0x20u);
  KW_string text;
  // 0x21 is 0x20 | 0x01, so the names C and A are joined, the lowest bit first.
  ASSERT_TRUE(Registry->UInt_To_String("BITS", 0x21, text));
  EXPECT_EQ(text, "A | C");
}

TEST_F(EnumFileTest, FailuresKeepWhatWasAddedBefore) {
  // A row holds the file's root element, the values that must remain after the failure, and the
  // name of the entry that must not have been added.
  struct Case {
    const char* text;
    std::vector<std::pair<const char*, uint32_t>> kept;
    const char* missing;
  };
  const Case cases[] = {
      // After a bit-field value 0 the next is 0 again, which NONE holds.
      {"<E name=\"F\" type=\"bitfield\"><NONE>0</NONE><A/><B/></E>", {{"NONE", 0}}, "A"},
      // The next value after 0x80000000 does not fit 32 bits.
      {"<E name=\"F\" type=\"bitfield\"><TOP>80000000</TOP><A/></E>", {{"TOP", 0x80000000u}}, "A"},
      {"<E name=\"F\"><TOP>-1</TOP><A/></E>", {{"TOP", 0xFFFFFFFFu}}, "A"},
      // A value taken twice.
      {"<E name=\"F\"><A>1</A><B>2</B><C>1</C><D/></E>", {{"A", 1}, {"B", 2}}, "C"},
  };
  for (const Case& c : cases) {
    // All rows define the same enum F, so each one needs an empty registry.
    EnumConverterClass::Destroy_Instance();
    Registry = EnumConverterClass::Get_Instance();
    Write("f.xml", std::string("<?xml version=\"1.0\"?>\n") + c.text);
    EXPECT_FALSE(Registry->Load_Enum_File("f.xml")) << c.text;
    for (const auto& [name, value] : c.kept) EXPECT_EQ(Value("F", name), value) << c.text;
    EXPECT_FALSE(Registry->Has_Value("F", c.missing)) << c.text;
    // The count shows that the load stopped at the failing entry: in the last row D, which follows
    // the refused C, must not be there either.
    EXPECT_EQ(Registry->Get_Value_Count("F"), c.kept.size()) << c.text;
  }
}

TEST_F(EnumFileTest, EmptyEntryAfterAnExistingFullEnumFails) {
  // The full enum comes from code and the empty entry from a file. The value after 0xFFFFFFFF
  // would wrap to 0, a value still free in F, so it has to be refused for its overflow and not as
  // a duplicate.
  ASSERT_TRUE(Registry->Add_Enum("F", "TOP", 0xFFFFFFFFu, false));
  Write("f.xml", "<?xml version=\"1.0\"?>\n<E name=\"F\"><A/></E>");
  EXPECT_FALSE(Registry->Load_Enum_File("f.xml"));
  EXPECT_FALSE(Registry->Has_Value("F", "A"));
}

TEST_F(EnumFileTest, RefusedFiles) {
  // Three ways to fail: no name attribute, a named enum without entries, and a file that does not
  // exist. The second one must not leave anything behind under X.
  Write("noname.xml", "<?xml version=\"1.0\"?>\n<E><A/></E>");
  Write("empty.xml", "<?xml version=\"1.0\"?>\n<E name=\"X\"></E>");
  EXPECT_FALSE(Registry->Load_Enum_File("noname.xml"));
  EXPECT_FALSE(Registry->Load_Enum_File("empty.xml"));
  EXPECT_FALSE(Registry->Load_Enum_File("missing.xml"));
  EXPECT_EQ(Registry->Get_Value_Count("X"), 0u);
}

TEST_F(EnumFileTest, ListingPathsAreRelativeToTheListingFolder) {
  // The two entries use different element names, since just their text counts, and the second one
  // leads into a subfolder of the listing's folder.
  Write("enums\\list.xml", "<?xml version=\"1.0\"?>\n<L><F>a.xml</F><Any>sub\\b.xml</Any></L>");
  Write("enums\\a.xml", "<?xml version=\"1.0\"?>\n<E name=\"A\"><X/></E>");
  Write("enums\\sub\\b.xml", "<?xml version=\"1.0\"?>\n<E name=\"B\"><Y>7</Y></E>");
  EXPECT_FALSE(Registry->Is_Initialised());
  ASSERT_TRUE(Registry->System_Initialize("enums\\list.xml", nullptr));
  EXPECT_TRUE(Registry->Is_Initialised());
  EXPECT_EQ(Value("A", "X"), 0u);
  EXPECT_EQ(Value("B", "Y"), 7u);
}

TEST_F(EnumFileTest, ListingWithoutFolderUsesTheWholeNameAsFolder) {
  Write("enums.xml", "<?xml version=\"1.0\"?>\n<L><F>a.xml</F></L>");
  // The entry names "enums.xml\a.xml", which cannot exist beside the listing file: the
  // a.xml next to it is not taken.
  Write("a.xml", "<?xml version=\"1.0\"?>\n<E name=\"A\"><X/></E>");
  EXPECT_FALSE(Registry->System_Initialize("enums.xml", nullptr));
  EXPECT_FALSE(Registry->Has_Value("A", "X"));
}

TEST_F(EnumFileTest, ListingStopsAtTheFirstFailingFile) {
  Write("list.xml", "<?xml version=\"1.0\"?>\n<L><F>a.xml</F><F>bad.xml</F><F>c.xml</F></L>");
  Write("a.xml", "<?xml version=\"1.0\"?>\n<E name=\"A\"><X/></E>");
  Write("bad.xml", "<?xml version=\"1.0\"?>\n<E><X/></E>");
  // A valid file behind the bad one: C must stay empty because loading stops there, while A from
  // the first file is kept.
  Write("c.xml", "<?xml version=\"1.0\"?>\n<E name=\"C\"><X/></E>");
  EXPECT_FALSE(Registry->System_Initialize(".\\list.xml", nullptr));
  EXPECT_FALSE(Registry->Is_Initialised());
  EXPECT_TRUE(Registry->Has_Value("A", "X"));
  EXPECT_EQ(Registry->Get_Value_Count("C"), 0u);
  EXPECT_FALSE(Registry->System_Initialize("nolisting.xml", nullptr));
}

TEST_F(EnumFileTest, SecondInitialisationClearsTheRegistry) {
  // An empty listing path skips the files, so the callback alone fills the registry.
  ASSERT_TRUE(Registry->System_Initialize("", [] { return EnumConverterClass::Get_Instance()->Add_Enum("E", "A", 1, false); }));
  EXPECT_TRUE(Registry->Has_Value("E", "A"));
  // The first run completed, so this one clears the registry before anything else, and E is gone.
  ASSERT_TRUE(Registry->System_Initialize("", nullptr));
  EXPECT_EQ(Registry->Get_Value_Count("E"), 0u);
  EXPECT_FALSE(Registry->System_Initialize("", [] { return false; }));
  EXPECT_FALSE(Registry->Is_Initialised());
}

TEST_F(EnumFileTest, ExportOfAnEmptyRegistry) {
  ASSERT_TRUE(Registry->Export_Enum_File("out.xml"));
  EXPECT_EQ(kw_test::Read_File_Text(Disk_Path("out.xml")),
            "<?xml version=\"1.0\"?>\n<EnumDataTable>\n</EnumDataTable>\n");
}

TEST_F(EnumFileTest, ExportBytes) {
  // Added in the wrong order on purpose: the export must sort the enums by name and the values by
  // number. It also shows names in upper case, as the registry keeps them.
  ASSERT_TRUE(Registry->Add_Enum("zeta", "b", 0x80000001u, false));
  ASSERT_TRUE(Registry->Add_Enum("zeta", "a", 2, false));
  ASSERT_TRUE(Registry->Add_Enum("Alpha", "x", 4, true));
  // Longer than a typical fixed line buffer, to show that the option is written in full.
  const std::string long_name(300, 'N');
  ASSERT_TRUE(Registry->Add_Enum("Alpha", long_name, 1, true));
  ASSERT_TRUE(Registry->Export_Enum_File("out.xml"));
  EXPECT_EQ(kw_test::Read_File_Text(Disk_Path("out.xml")),
            "<?xml version=\"1.0\"?>\n<EnumDataTable>\n"
            "<EnumData name=\"ALPHA\" BitField=\"true\" >\n"
            "<Option value=\"1\" >" + long_name + "</Option>\n"
            "<Option value=\"4\" >X</Option>\n"
            "</EnumData>\n"
            "<EnumData name=\"ZETA\" BitField=\"false\" >\n"
            "<Option value=\"2\" >A</Option>\n"
            "<Option value=\"-2147483647\" >B</Option>\n"
            "</EnumData>\n"
            "</EnumDataTable>\n");
  // The folder does not exist, so the target cannot be opened.
  EXPECT_FALSE(Registry->Export_Enum_File("no\\such\\folder\\out.xml"));
}

TEST_F(EnumFileTest, ExportedNamesWithQuotesAndMarkupKeepTheDocumentWellFormed) {
  // Code may register any enum and value name.
  ASSERT_TRUE(Registry->Add_Enum("R&D \"Q\"", "A", 0, false));
  ASSERT_TRUE(Registry->Add_Enum("R&D \"Q\"", "X<Y>&Z", 7, false));
  ASSERT_TRUE(Registry->Export_Enum_File("out.xml"));
  EXPECT_EQ(kw_test::Read_File_Text(Disk_Path("out.xml")),
            "<?xml version=\"1.0\"?>\n<EnumDataTable>\n"
            "<EnumData name=\"R&amp;D &quot;Q&quot;\" BitField=\"false\" >\n"
            "<Option value=\"0\" >A</Option>\n"
            "<Option value=\"7\" >X&lt;Y&gt;&amp;Z</Option>\n"
            "</EnumData>\n"
            "</EnumDataTable>\n");
  Register("out.xml");
  XMLParserClass parser(true);
  ASSERT_GE(parser.Load_File("out.xml", true), 0);
  KW_string name;
  // Load_File has left the parser on EnumData, the first child of the root, so its attribute can
  // be read without moving.
  ASSERT_TRUE(parser.Get_Attribute("name", name));
  // This reader takes attribute values as they stand (entities are decoded in texts only).
  EXPECT_EQ(name, "R&amp;D &quot;Q&quot;");
  ASSERT_GE(parser.Goto_First_Child(), 0);
  // The second option is the one with markup in its name; its text comes back decoded, unlike the
  // attribute.
  ASSERT_GE(parser.Goto_Next_Sibling(), 0);
  KW_string option;
  parser.Get_Value(option);
  EXPECT_EQ(option, "X<Y>&Z");
}

// Enum and value names holding control characters, bytes that are not UTF-8, or white
// space a reader would change: the export stays well-formed for python3's XML parser,
// which reads back each name with what XML cannot carry as U+FFFD.
TEST_F(EnumFileTest, ExportedNamesReadBackThroughAnIndependentParser) {
  const std::string R = XML_REPLACEMENT_CHARACTER;
  struct Case {
    const char* Label;
    std::string Name;
    std::string Read_Back;
  };
  // Bad bytes are replaced one by one, so the cut sequence E2 82 gives two replacement characters,
  // while EF BF BF is a complete encoding of U+FFFF and gives one. Tab, LF and CR must come back
  // unchanged, though an XML reader turns them into other white space unless they are written as
  // references. Some literals are split so that the B is not taken as a further hexadecimal digit.
  const Case cases[] = {
      {"U+0001", "A\x01" "B", "A" + R + "B"},
      {"form feed and ESC", "A\f\x1B" "B", "A" + R + R + "B"},
      {"byte 0xFF", "A\xFF" "B", "A" + R + "B"},
      {"cut sequence", "AB\xE2\x82", "AB" + R + R},
      {"U+FFFF", "A\xEF\xBF\xBF", "A" + R},
      {"tab, LF and CR", "A\tB\nC\rD", "A\tB\nC\rD"},
      {"markup", "R&D \"Q\" <X>", "R&D \"Q\" <X>"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.Label);
    EnumConverterClass::Destroy_Instance();
    Registry = EnumConverterClass::Get_Instance();
    // Using the name for both the enum and its value sends it through the attribute escaping and
    // the text escaping. The names are in upper case already, so the registry's own upper-casing
    // does not change them.
    ASSERT_TRUE(Registry->Add_Enum(row.Name, row.Name, 3, false));
    ASSERT_TRUE(Registry->Export_Enum_File("out.xml"));
    const std::multimap<std::string, std::string> texts =
        xml_read_back::Read_Back_With_Python(Disk_Path("out.xml"));
    EXPECT_EQ(texts.count("not well-formed"), 0u);
    const auto values_of = [&](const std::string& key) {
      std::vector<std::string> values;
      for (auto [at, end] = texts.equal_range(key); at != end; ++at) values.push_back(at->second);
      return values;
    };
    // Exactly one attribute and one text may be found, compared in hexadecimal so that a
    // difference in unprintable bytes can be read in the output.
    const std::vector<std::string> expected = {xml_read_back::Hex_Of(row.Read_Back)};
    EXPECT_EQ(values_of("A EnumData name"), expected);
    EXPECT_EQ(values_of("T Option"), expected);
  }
}

TEST_F(EnumFileTest, ExportToAFullDiskFails) {
  ASSERT_TRUE(Registry->Add_Enum("zeta", "a", 2, false));
  // On Linux this device can be opened but fails writes for lack of space, so the test reaches the
  // checks on saving and closing, not the one on opening.
  EXPECT_FALSE(Registry->Export_Enum_File("/dev/full"));
}

}  // namespace
