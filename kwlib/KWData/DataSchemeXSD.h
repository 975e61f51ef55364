// XSD writers: every registered data scheme as an element with a complex type
// (Write_Data_Scheme_XSD), and one declaration per scalar field (Write_XSD_Field).
//
// The output is this system's own schema dialect, which its tools read: "<xs:schema>"
// without a namespace declaration; the scheme writer spells "Name", "Type" and
// "unbounded", the field writers "name", "type" and "Unbounded". It is not a W3C
// schema. Texts are escaped as in the XML table export (DataScheme.h).
//
// Thread safety: as DataScheme.h.
#pragma once

#include <cstdint>
#include <type_traits>

#include "KWCore/NameTable.h"
#include "KWData/DataScheme.h"
#include "platform/Types.h"

struct XSDFieldOptions {
  uint8_t Is_Attribute = 0;
  uint8_t Has_Min_Occurs = 0;
  int32_t Min_Occurs = 0;
  uint8_t Has_Max_Occurs = 0;
  // -1: unbounded.
  int32_t Max_Occurs = 0;
};

// Builds the schema of every registered scheme and writes it to the named disk file;
// false when the file does not open.
bool Write_Data_Scheme_XSD(const char* file_name);

// Appends one declaration with the given type text (" type=\"xs:...\"").
bool Write_XSD_Field_Text(DataSchemeWriterClass& writer, const XSDFieldOptions* options, const char* field_name,
                          const char* type_text);

// One field writer per scalar value type of the typed readers. Answers true.
template <typename T>
bool Write_XSD_Field(DataSchemeWriterClass& writer, const XSDFieldOptions* options, const char* field_name) {
  const char* type_text = nullptr;
  if constexpr (std::is_same_v<T, float>) type_text = " type=\"xs:float\"";
  else if constexpr (std::is_same_v<T, uint32_t>) type_text = " type=\"xs:unsignedInt\"";
  else if constexpr (std::is_same_v<T, int32_t>) type_text = " type=\"xs:int\"";
  else if constexpr (std::is_same_v<T, uint16_t>) type_text = " type=\"xs:unsignedShort\"";
  else if constexpr (std::is_same_v<T, int16_t>) type_text = " type=\"xs:short\"";
  else if constexpr (std::is_same_v<T, uint8_t>) type_text = " type=\"xs:unsignedByte\"";
  else if constexpr (std::is_same_v<T, int8_t>) type_text = " type=\"xs:byte\"";
  else if constexpr (std::is_same_v<T, bool>) type_text = " type=\"xs:boolean\"";
  else if constexpr (std::is_same_v<T, KW_string> || std::is_same_v<T, KW_wstring> ||
                     std::is_same_v<T, NameRefClass>)
    type_text = " type=\"xs:string\"";
  else
    static_assert(sizeof(T) == 0, "no XSD field writer for this type");
  return Write_XSD_Field_Text(writer, options, field_name, type_text);
}
