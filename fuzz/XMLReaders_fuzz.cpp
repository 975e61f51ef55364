// Arbitrary XML text read by the typed readers: every element of the tree is read as
// each scalar type (from its text and from an attribute), as a bit filter of both
// forms, as XY and WXYZ values, as a list of XY values (with and without Replace and
// Skip_Entries), and as the members of the library's value types through a child
// index. Checks: no crash, no overrun; list sizes never exceed what they held plus the
// children read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "KWCore/EnumConverter.h"
#include "KWData/XMLReaders.h"

namespace {

using fuzz_scratch::Check;

void Register() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  EnumConverterClass* r = EnumConverterClass::Get_Instance();
  r->Add_Enum("Color", "RED", 7, false);
  r->Add_Enum("Bits", "A", 1, true);
  r->Add_Enum("Bits", "B", 2, true);
}

void Read_All(XMLNodeClass* node, const XMLFieldOptions& options) {
  float f;
  double d;
  int8_t i8;
  uint8_t u8;
  int16_t i16;
  uint16_t u16;
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  bool b = false;
  KW_wstring wide;
  NameRefClass name;
  BitFilterClass filter;
  WideBitFilterClass wide_filter;
  XML_Read_Float(node, &f, &options);
  XML_Read_Double(node, &d, &options);
  XML_Read_Int8(node, &i8, &options);
  XML_Read_UInt8(node, &u8, &options);
  XML_Read_Int16(node, &i16, &options);
  XML_Read_UInt16(node, &u16, &options);
  XML_Read_Int32(node, &i32, &options);
  XML_Read_UInt32(node, &u32, &options);
  XML_Read_Int64(node, &i64, &options);
  XML_Read_UInt64(node, &u64, &options);
  XML_Read_Bool(node, &b, &options);
  XML_Read_Wide_String(node, &wide, &options);
  XML_Read_Name(node, &name, &options);
  XML_Read_Bit_Filter(node, &filter, &options);
  XML_Read_Wide_Bit_Filter(node, &wide_filter, &options);
  Vector2 xy;
  Quaternion q;
  XML_Read_XY(node, &xy, &options);
  XML_Read_WXYZ(node, &q, &options);
  std::vector<Vector2> list(2);
  const size_t before = list.size();
  XML_Read_XY_Vector(node, &list, &options);
  Check(list.size() <= before + size_t(node->Get_Child_Count()));
  RGBA color;
  Vector3i v3;
  Vector4i v4;
  XMLChildIndexClass index;
  index.Build(node);
  XML_Read_Members(&color, node, nullptr, &index);
  XML_Read_Members(&v3, node, nullptr, nullptr);
  XML_Read_Members(&v4, node, nullptr, &index);
  index.Read_XY_Vector_Field(XML_Name_Hash("Points"), &list, &options);
}

void Walk(XMLNodeClass* node, int depth) {
  XMLFieldOptions options;
  options.Enum_Name = depth % 2 == 0 ? "Color" : "Bits";
  Read_All(node, options);
  options.Replace = 1;
  options.Is_Attribute = 1;
  options.Attribute_Hash = node->Get_Attribute_Count() > 0 ? node->Get_Attribute(0).Name_Hash : 0;
  Read_All(node, options);
  options.Skip_Entries = 1;
  options.Is_Attribute = 0;
  Read_All(node, options);
  for (int32_t i = 0; i < node->Get_Child_Count(); ++i) Walk(node->Get_Child(i), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  Register();
  const std::string text(reinterpret_cast<const char*>(data), size);
  XMLParserClass parser(true);
  if (parser.Load_From_Text(text.c_str(), text.size(), nullptr) < 0) return 0;
  if (parser.Get_Root_Node() != nullptr) Walk(parser.Get_Root_Node(), 0);
  return 0;
}
