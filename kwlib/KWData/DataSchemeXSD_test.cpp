/*
 * Pins the exact text of both XSD writers, down to tabs, attribute order and letter case. The
 * scheme tests build descriptors, register them, export to a disk file and compare what they read
 * back, so they depend on the process-wide scheme table and on its registration order. The field
 * writer test needs neither table nor file: it appends to a writer in memory and compares its
 * Text. A deliberate change to the dialect has to be made in the expected strings here as well.
 */
#include "KWData/DataSchemeXSD.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/KWData/DataSchemeTestSupport.h"

namespace scheme_xsd_test {

// Adds the one step the scheme tests share: export the table as it stands, then return the file's
// text.
class DataSchemeXSDTest : public scheme_test::SchemeExportTest {
 protected:
  std::string Export() {
    // A failed export is reported here, but EXPECT_TRUE does not stop the test, so the read below
    // still runs.
    EXPECT_TRUE(Write_Data_Scheme_XSD("table.xsd"));
    return Text_Of_File("table.xsd");
  }
};

// Must equal the text Write_Data_Scheme_XSD starts with. The tests wrap it in std::string because
// two character arrays cannot be joined with +.
const char HEAD[] = "<?xml version=\"1.0\"?>\n<xs:schema>\n";

// The first check holds only while no scheme is registered, since the table is shared by the whole
// process. The second relies on the folder not existing, so that opening the file fails and the
// writer answers false.
TEST_F(DataSchemeXSDTest, EmptyTableAndMissingFolder) {
  EXPECT_EQ(Export(), std::string(HEAD) + "</xs:schema>\n");
  EXPECT_FALSE(Write_Data_Scheme_XSD("missing-folder/table.xsd"));
}

// Covers three kinds of member in one scheme: a scalar without an XSD name, a sequence expanded in
// place, and a reference to another scheme.
TEST_F(DataSchemeXSDTest, PartsEdgeCases) {
  // Type id 0 is neither scalar nor compound, so this counts as a scheme. It is never registered,
  // which is why the export mentions it as Type="Other" but has no element declaring it.
  DataSchemeTypeClass* other = New_Type("Other", 0);
  // The empty name does not show in the output: a compound is written through its structure, and
  // the List label comes from the member.
  DataSchemeTypeClass* sequence = New_Type("", DATA_SCHEME_SEQUENCE);
  sequence->Members.push_back(Element(Get_Float_Type()));
  DataSchemeTypeClass* scheme = New_Type("S", 0);
  scheme->Members = {Member("Big", Get_Int64_Type()), Member("List", sequence), Member("Ref", other)};
  Register_Data_Scheme(scheme);
  // Int64 is not in the writer's name table and Big has no attributes, hence Type="". The sequence
  // passes -1 for both occurs, which gives maxOccurs="unbounded" and no minOccurs.
  EXPECT_EQ(Export(), std::string(HEAD) +
                          "\t<xs:element Name=\"S\">\n"
                          "\t\t<xs:complexType>\n"
                          "\t\t\t<xs:sequence>\n"
                          "\t\t\t\t<xs:element Name=\"Big\" Type=\"\"/>\n"
                          "\t\t\t\t<xs:element Name=\"List\">\n"
                          "\t\t\t\t\t<xs:complexType>\n"
                          "\t\t\t\t\t\t<xs:sequence>\n"
                          "\t\t\t\t\t\t\t<xs:element Name=\"\" Type=\"xs:float\" maxOccurs=\"unbounded\"/>\n"
                          "\t\t\t\t\t\t</xs:sequence>\n"
                          "\t\t\t\t\t</xs:complexType>\n"
                          "\t\t\t\t</xs:element>\n"
                          "\t\t\t\t<xs:element Name=\"Ref\" Type=\"Other\"/>\n"
                          "\t\t\t</xs:sequence>\n"
                          "\t\t</xs:complexType>\n"
                          "\t</xs:element>\n"
                          "</xs:schema>\n");
}

// Runs one scheme with scalars, a scheme reference and the compound kinds through the writer, and
// checks that special characters in a scheme's name are escaped.
TEST_F(DataSchemeXSDTest, EveryForm) {
  DataSchemeTypeClass* scheme = Every_Form_Scheme();
  // Export order is registration order, so the base has to be registered first for Inner to come
  // out ahead of the scheme that refers to it.
  Register_Data_Scheme(scheme->Base);
  Register_Data_Scheme(scheme);
  // Details worth keeping when this text is edited: Big shows the type's own name, Int64, instead
  // of an xs: name, and Fixed has its occurs before Type, which is the order of the route for
  // scalars with attributes. The pair and the tuples are an opening and a closing tag with nothing
  // between them. In Lookup the key and the value sit inside a MapEntry element, key first.
  const std::string expected = std::string(HEAD) +
                               "\t<xs:element Name=\"Inner\">\n"
                               "\t\t<xs:complexType>\n"
                               "\t\t\t<xs:sequence>\n"
                               "\t\t\t\t<xs:element Name=\"Weight\" Type=\"xs:double\"/>\n"
                               "\t\t\t</xs:sequence>\n"
                               "\t\t</xs:complexType>\n"
                               "\t</xs:element>\n"
                               "\t<xs:element Name=\"Every &amp; &lt;Form&gt;\">\n"
                               "\t\t<xs:complexType>\n"
                               "\t\t\t<xs:sequence>\n"
                               "\t\t\t\t<xs:element Name=\"Speed\" Type=\"xs:float\"/>\n"
                               "\t\t\t\t<xs:element Name=\"Label\" Type=\"xs:string\"/>\n"
                               "\t\t\t\t<xs:element Name=\"Kind\" Type=\"xs:string\"/>\n"
                               "\t\t\t\t<xs:element Name=\"Big\" Type=\"Int64\"/>\n"
                               "\t\t\t\t<xs:element Name=\"Huge\" Type=\"\"/>\n"
                               "\t\t\t\t<xs:element Name=\"Short\" Type=\"xs:unsignedShort\"/>\n"
                               "\t\t\t\t<xs:element Name=\"Child\" Type=\"Inner\"/>\n"
                               "\t\t\t\t<xs:element Name=\"Values\">\n"
                               "\t\t\t\t\t<xs:complexType>\n"
                               "\t\t\t\t\t\t<xs:sequence>\n"
                               "\t\t\t\t\t\t\t<xs:element Name=\"\" Type=\"xs:float\" maxOccurs=\"unbounded\"/>\n"
                               "\t\t\t\t\t\t</xs:sequence>\n"
                               "\t\t\t\t\t</xs:complexType>\n"
                               "\t\t\t\t</xs:element>\n"
                               "\t\t\t\t<xs:element Name=\"Fixed\">\n"
                               "\t\t\t\t\t<xs:complexType>\n"
                               "\t\t\t\t\t\t<xs:sequence>\n"
                               "\t\t\t\t\t\t\t<xs:element Name=\"\" minOccurs=\"3\" maxOccurs=\"3\" Type=\"Int16\"/>\n"
                               "\t\t\t\t\t\t</xs:sequence>\n"
                               "\t\t\t\t\t</xs:complexType>\n"
                               "\t\t\t\t</xs:element>\n"
                               "\t\t\t\t<xs:element Name=\"Pair\">\n"
                               "\t\t\t\t</xs:element>\n"
                               "\t\t\t\t<xs:element Name=\"Two\">\n"
                               "\t\t\t\t</xs:element>\n"
                               "\t\t\t\t<xs:element Name=\"Three\">\n"
                               "\t\t\t\t</xs:element>\n"
                               "\t\t\t\t<xs:element Name=\"Lookup\">\n"
                               "\t\t\t\t\t<xs:complexType>\n"
                               "\t\t\t\t\t\t<xs:sequence>\n"
                               "\t\t\t\t\t\t\t<xs:element Name=\"MapEntry\">\n"
                               "\t\t\t\t\t\t\t\t<xs:complexType>\n"
                               "\t\t\t\t\t\t\t\t\t<xs:sequence>\n"
                               "\t\t\t\t\t\t\t\t\t\t<xs:element Name=\"\" Type=\"xs:string\"/>\n"
                               "\t\t\t\t\t\t\t\t\t\t<xs:element Name=\"\" Type=\"Inner\"/>\n"
                               "\t\t\t\t\t\t\t\t\t</xs:sequence>\n"
                               "\t\t\t\t\t\t\t\t</xs:complexType>\n"
                               "\t\t\t\t\t\t\t</xs:element>\n"
                               "\t\t\t\t\t\t</xs:sequence>\n"
                               "\t\t\t\t\t</xs:complexType>\n"
                               "\t\t\t\t</xs:element>\n"
                               "\t\t\t</xs:sequence>\n"
                               "\t\t</xs:complexType>\n"
                               "\t</xs:element>\n"
                               "</xs:schema>\n";
  // Export also leaves table.xsd on disk for the xmllint run below, so it has to come first.
  EXPECT_EQ(Export(), expected);
  // Well-formed; the undeclared xs: prefix only draws namespace messages.
  EXPECT_EQ(scheme_test::Run_Tool("/usr/bin/xmllint", "--noout table.xsd"), 0);
}

// A plain TEST is enough, as the field writers touch neither the scheme table nor a file.
TEST(XSDFieldTest, FieldWriters) {
  XSDFieldOptions plain;
  XSDFieldOptions attribute;
  attribute.Is_Attribute = 1;
  XSDFieldOptions occurs;
  occurs.Has_Min_Occurs = 1;
  // Zero is set on purpose to show that the flag alone brings out minOccurs="0"; -1 as the maximum
  // gives "Unbounded" with a capital letter.
  occurs.Min_Occurs = 0;
  occurs.Has_Max_Occurs = 1;
  occurs.Max_Occurs = -1;
  // The copy keeps both flags set, so just the two counts need changing.
  XSDFieldOptions counted = occurs;
  counted.Min_Occurs = 2;
  counted.Max_Occurs = 7;
  // Write is a plain function pointer, so instances of the template for different value types fit
  // in one table. Options points at the locals above, which must outlive the loop.
  struct Case {
    bool (*Write)(DataSchemeWriterClass&, const XSDFieldOptions*, const char*);
    const XSDFieldOptions* Options;
    const char* Expected;
  };
  // Has a row for each value type the template accepts; a type added there needs one here too. The
  // occurs come before the type, as in minOccurs="2" maxOccurs="7" type="xs:unsignedShort".
  const Case cases[] = {
      {Write_XSD_Field<float>, &plain, "<xs:element name=\"F\" type=\"xs:float\"/>\n"},
      {Write_XSD_Field<uint32_t>, &attribute, "<xs:attribute name=\"F\" type=\"xs:unsignedInt\"/>\n"},
      {Write_XSD_Field<int32_t>, &occurs, "<xs:element name=\"F\" minOccurs=\"0\" maxOccurs=\"Unbounded\" type=\"xs:int\"/>\n"},
      {Write_XSD_Field<uint16_t>, &counted, "<xs:element name=\"F\" minOccurs=\"2\" maxOccurs=\"7\" type=\"xs:unsignedShort\"/>\n"},
      {Write_XSD_Field<int16_t>, &plain, "<xs:element name=\"F\" type=\"xs:short\"/>\n"},
      {Write_XSD_Field<uint8_t>, &plain, "<xs:element name=\"F\" type=\"xs:unsignedByte\"/>\n"},
      {Write_XSD_Field<int8_t>, &plain, "<xs:element name=\"F\" type=\"xs:byte\"/>\n"},
      {Write_XSD_Field<bool>, &attribute, "<xs:attribute name=\"F\" type=\"xs:boolean\"/>\n"},
      {Write_XSD_Field<KW_string>, &plain, "<xs:element name=\"F\" type=\"xs:string\"/>\n"},
      {Write_XSD_Field<KW_wstring>, &plain, "<xs:element name=\"F\" type=\"xs:string\"/>\n"},
      {Write_XSD_Field<NameRefClass>, &plain, "<xs:element name=\"F\" type=\"xs:string\"/>\n"},
  };
  for (const Case& c : cases) {
    // The writer appends, so a fresh one per case keeps earlier declarations out of the
    // comparison; its depth of 0 means no leading tabs.
    DataSchemeWriterClass writer;
    EXPECT_TRUE(c.Write(writer, c.Options, "F"));
    EXPECT_EQ(writer.Text, c.Expected);
  }
  // Two levels in must give two tabs, and the quote in the field name must come out as an entity
  // so that it does not end the attribute early.
  DataSchemeWriterClass indented;
  indented.Indent_In();
  indented.Indent_In();
  EXPECT_TRUE(Write_XSD_Field<float>(indented, &plain, "a\"b"));
  EXPECT_EQ(indented.Text, "\t\t<xs:element name=\"a&quot;b\" type=\"xs:float\"/>\n");
}

}  // namespace scheme_xsd_test
