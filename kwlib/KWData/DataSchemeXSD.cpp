// XSD writers (see DataSchemeXSD.h).
#include "KWData/DataSchemeXSD.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The scheme writer's XSD name of a scalar type, by the type's name; "" when it has none.
const char* XSD_Type_Name(const DataSchemeTypeClass& type) {
  // The id is tested before the names, so an enum comes out as xs:string whatever its descriptor
  // is called.
  if (type.Type_Id == DATA_SCHEME_ENUM) return "xs:string";
  static const struct {
    const char* Name;
    const char* XSD;
  } NAMES[] = {{"Float", "xs:float"},         {"Double", "xs:double"},      {"UInt32", "xs:unsignedInt"},
               {"Int32", "xs:int"},           {"UInt16", "xs:unsignedShort"}, {"Int16", "xs:short"},
               {"UByte", "xs:unsignedByte"},  {"Byte", "xs:byte"},          {"Bool", "xs:boolean"},
               {"String", "xs:string"}};
  // The match is on the exact name, not the id. A name that is not in the table, such as Int64,
  // falls through to the empty string, and the element then carries Type="".
  for (const auto& entry : NAMES)
    if (type.Name == entry.Name) return entry.XSD;
  return "";
}

// Walks a scheme's members and appends to a borrowed writer, which must outlive this object.
// Compounds are expanded in place by recursion through Write_XSD_Element; a scheme met as a member
// is written as a reference by name, so schemes that refer to each other do not loop. Indent_In
// and Indent_Out must stay paired in each method, or the lines that follow shift.
class XSDWriter {
 public:
  explicit XSDWriter(DataSchemeWriterClass& writer) : W(writer) {}

  void Write_XSD_Scheme(const DataSchemeTypeClass& scheme) {
    W.Write_Indent();
    W.Text += "<xs:element";
    Append_XML_Attribute(W.Text, "Name", scheme.Name);
    W.Text += ">\n";
    W.Indent_In();
    W.Write_Line("<xs:complexType>\n");
    W.Indent_In();
    Write_XSD_Members(scheme);
    W.Indent_Out();
    W.Write_Line("</xs:complexType>\n");
    W.Indent_Out();
    W.Write_Line("</xs:element>\n");
  }

 private:
  void Write_XSD_Members(const DataSchemeTypeClass& scheme) {
    // A scheme without members keeps its complexType tags but gets no xs:sequence between them.
    if (scheme.Members.empty()) return;
    W.Write_Line("<xs:sequence>\n");
    W.Indent_In();
    for (const DataSchemeMember& member : scheme.Members) {
      uint32_t counter = 0;
      Write_XSD_Element(member, counter, true, 0, 0);
    }
    W.Indent_Out();
    W.Write_Line("</xs:sequence>\n");
  }

  // Two negative counts mean unbounded, zero leaves the attribute out, and a positive count is
  // printed. So -1, -1 gives maxOccurs="unbounded" alone, 3, 3 gives both attributes with "3", and
  // 0, 0 adds nothing.
  void Append_Occurs(int32_t min_occurs, int32_t max_occurs) {
    char text[64];
    if (min_occurs < 0 && max_occurs < 0) {
      W.Text += " maxOccurs=\"unbounded\"";
      return;
    }
    if (min_occurs > 0) {
      std::snprintf(text, sizeof text, " minOccurs=\"%d\"", min_occurs);
      W.Text += text;
    }
    if (max_occurs > 0) {
      std::snprintf(text, sizeof text, " maxOccurs=\"%d\"", max_occurs);
      W.Text += text;
    }
  }

  void Write_Element_At(const DataSchemeTypeClass& type, size_t index, uint32_t& counter, int32_t min_occurs,
                        int32_t max_occurs) {
    ++counter;
    // A compound with too few element types just loses the absent element; the caller still closes
    // its tags.
    if (index < type.Members.size()) Write_XSD_Element(type.Members[index], counter, true, min_occurs, max_occurs);
  }

  void Write_XSD_Sequence(const DataSchemeTypeClass& type, uint32_t& counter, int32_t occurs) {
    W.Write_Line("<xs:complexType>\n");
    W.Indent_In();
    W.Write_Line("<xs:sequence>\n");
    W.Indent_In();
    // The first element type stands for the whole sequence, and the occurs values carry its
    // length.
    Write_Element_At(type, 0, counter, occurs, occurs);
    W.Indent_Out();
    W.Write_Line("</xs:sequence>\n");
    W.Indent_Out();
    W.Write_Line("</xs:complexType>\n");
  }

  void Write_XSD_Map_Type(const DataSchemeTypeClass& type, uint32_t& counter) {
    static const char* const OPENINGS[] = {"<xs:complexType>\n", "<xs:sequence>\n", "<xs:element Name=\"MapEntry\">\n",
                                           "<xs:complexType>\n", "<xs:sequence>\n"};
    static const char* const CLOSINGS[] = {"</xs:sequence>\n", "</xs:complexType>\n", "</xs:element>\n",
                                           "</xs:sequence>\n", "</xs:complexType>\n"};
    // Each opening goes one level deeper and CLOSINGS undoes them from the inside out, so the two
    // lists must mirror each other in length and order.
    for (const char* opening : OPENINGS) {
      W.Write_Line(opening);
      W.Indent_In();
    }
    Write_Element_At(type, 0, counter, 0, 0);
    Write_Element_At(type, 1, counter, 0, 0);
    for (const char* closing : CLOSINGS) {
      W.Indent_Out();
      W.Write_Line(closing);
    }
  }

  void Write_XSD_Element(const DataSchemeMember& member, uint32_t& counter, bool show_name, int32_t min_occurs,
                         int32_t max_occurs) {
    // Returning before anything is appended avoids a half-open tag for a member without a type.
    if (member.Type == nullptr) return;
    const DataSchemeTypeClass& type = *member.Type;
    W.Write_Indent();
    W.Text += "<xs:element";
    if (show_name) Append_XML_Attribute(W.Text, "Name", member.Name);
    // A scalar without attributes gets its xs: name first and the occurs after it. A scalar with
    // attributes takes the route below, with the occurs first and then the type's own name, as in
    // minOccurs="3" maxOccurs="3" Type="Int16".
    if (Is_Scalar_Type_Id(type.Type_Id) && member.Attributes.empty()) {
      W.Text += " Type=\"";
      W.Text += XSD_Type_Name(type);
      W.Text += '"';
      Append_Occurs(min_occurs, max_occurs);
      W.Text += "/>\n";
      return;
    }
    Append_Occurs(min_occurs, max_occurs);
    if (!Is_Compound_Type_Id(type.Type_Id)) {
      Append_XML_Attribute(W.Text, "Type", type.Name);
      W.Text += "/>\n";
      return;
    }
    W.Text += ">\n";
    W.Indent_In();
    ++counter;
    switch (type.Type_Id) {
      case DATA_SCHEME_SEQUENCE:
        Write_XSD_Sequence(type, counter, -1);
        break;
      case DATA_SCHEME_FIXED_SEQUENCE:
        // With no members the count is 0, but Write_Element_At then has no element to write
        // either.
        Write_XSD_Sequence(type, counter, int32_t(type.Members.size()));
        break;
      case DATA_SCHEME_MAP:
        Write_XSD_Map_Type(type, counter);
        break;
      default:  // pairs and tuples have no XSD form
        break;
    }
    W.Indent_Out();
    W.Write_Line("</xs:element>\n");
  }

  DataSchemeWriterClass& W;
};

}  // namespace

bool Write_Data_Scheme_XSD(const char* file_name) {
  DataSchemeWriterClass writer;
  writer.Text = "<?xml version=\"1.0\"?>\n<xs:schema>\n";
  writer.Indent_In();
  XSDWriter schema(writer);
  for (const DataSchemeTypeClass* scheme : Get_Data_Schemes())
    if (scheme != nullptr) schema.Write_XSD_Scheme(*scheme);
  writer.Indent_Out();
  writer.Text += "</xs:schema>\n";
  // The disk file is not touched until the whole text has been built in memory.
  return Save_Data_Scheme_Text(writer.Text, file_name);
}

// Dereferences options, so it must not be null; a null field_name becomes name="". type_text is
// appended unescaped and must bring its own leading space.
bool Write_XSD_Field_Text(DataSchemeWriterClass& writer, const XSDFieldOptions* options, const char* field_name,
                          const char* type_text) {
  writer.Write_Indent();
  writer.Text += options->Is_Attribute ? "<xs:attribute" : "<xs:element";
  Append_XML_Attribute(writer.Text, "name", field_name == nullptr ? std::string() : std::string(field_name));
  char text[64];
  // The flag decides, not the value, so a minimum of 0 is printed here, unlike in Append_Occurs.
  if (options->Has_Min_Occurs) {
    std::snprintf(text, sizeof text, " minOccurs=\"%d\"", options->Min_Occurs);
    writer.Text += text;
  }
  if (options->Has_Max_Occurs) {
    if (options->Max_Occurs == -1) {
      writer.Text += " maxOccurs=\"Unbounded\"";
    } else {
      std::snprintf(text, sizeof text, " maxOccurs=\"%d\"", options->Max_Occurs);
      writer.Text += text;
    }
  }
  writer.Text += type_text;
  writer.Text += "/>\n";
  return true;
}
