// Data schemes: descriptions, for tools, of the structures the typed XML readers fill,
// and their export as one XML document (the XSD form is in DataSchemeXSD.h).
//
// A DataSchemeTypeClass is a scalar type (one shared descriptor per type, from the
// Get_*_Type functions), a compound type (pair, tuples, sequences, map; its Members are
// the element types) or a scheme (its Members are the structure's members). Type ids:
// scalars 0x10000..0x1FFFF, compounds 0x20000..0x2FFFF, anything else a scheme.
//
// Schemes are exported only once registered (Register_Data_Scheme); the table holds
// pointers in registration order and owns nothing: a registered scheme and every type
// it reaches must outlive the exports. Nothing registers schemes at start-up.
//
// Write_Data_Scheme_Table builds the document in memory and writes it to a disk file;
// it answers false only when that file does not open. Names, docs, limits, references,
// filters and attribute values are written with &, <, > and " as entities, tab, LF and
// CR in attribute values as character references, and every byte that is not part of
// well-formed UTF-8 and every character XML 1.0 does not allow replaced by U+FFFD
// (XML_REPLACEMENT_CHARACTER), so the document stays well-formed UTF-8 whatever the
// texts hold. The XSD export (DataSchemeXSD.h) writes its texts the same way.
//
// Thread safety: the descriptors and the table are safe to reach from any thread, to
// the end of the process (neither is destroyed at exit); schemes are not locked while
// an export walks them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KWCore/NameTable.h"
#include "KWFile/XMLText.h"
#include "platform/Types.h"

inline constexpr uint32_t DATA_SCHEME_INT64 = 0x10000;
inline constexpr uint32_t DATA_SCHEME_UINT64 = 0x10001;
inline constexpr uint32_t DATA_SCHEME_INT32 = 0x10002;
inline constexpr uint32_t DATA_SCHEME_UINT32 = 0x10003;
inline constexpr uint32_t DATA_SCHEME_INT16 = 0x10004;
inline constexpr uint32_t DATA_SCHEME_UINT16 = 0x10005;
inline constexpr uint32_t DATA_SCHEME_FLOAT = 0x10006;
inline constexpr uint32_t DATA_SCHEME_DOUBLE = 0x10007;
inline constexpr uint32_t DATA_SCHEME_BYTE = 0x10008;
inline constexpr uint32_t DATA_SCHEME_UBYTE = 0x10009;
inline constexpr uint32_t DATA_SCHEME_BOOL = 0x1000A;
inline constexpr uint32_t DATA_SCHEME_STRING = 0x1000B;
inline constexpr uint32_t DATA_SCHEME_STRING_OTHER = 0x1000C;
inline constexpr uint32_t DATA_SCHEME_ENUM = 0x1000D;
inline constexpr uint32_t DATA_SCHEME_PAIR = 0x20000;
inline constexpr uint32_t DATA_SCHEME_TUPLE2 = 0x20001;
inline constexpr uint32_t DATA_SCHEME_TUPLE3 = 0x20002;
inline constexpr uint32_t DATA_SCHEME_SEQUENCE = 0x20003;
inline constexpr uint32_t DATA_SCHEME_FIXED_SEQUENCE = 0x20004;
inline constexpr uint32_t DATA_SCHEME_MAP = 0x20005;

inline bool Is_Scalar_Type_Id(uint32_t id) { return id >= 0x10000 && id <= 0x1FFFF; }
inline bool Is_Compound_Type_Id(uint32_t id) { return id >= 0x20000 && id <= 0x2FFFF; }
inline bool Is_String_Type_Id(uint32_t id) { return id == DATA_SCHEME_STRING || id == DATA_SCHEME_STRING_OTHER; }

struct DataSchemeAttribute {
  std::string Name;
  std::vector<std::string> Values;
};

class DataSchemeTypeClass;

struct DataSchemeMember {
  std::string Name;
  DataSchemeTypeClass* Type = nullptr;
  bool Optional = false;
  bool XML_Attribute = false;
  bool Text_ID = false;
  std::string Doc;
  std::string Min;
  std::string Max;
  std::string Reference;
  std::string Filter;
  // Attributes keyed by the position of the element they belong to: 0 the member
  // itself, then one more for a compound and for each of its elements, in writing order.
  std::vector<std::pair<uint32_t, DataSchemeAttribute>> Attributes;
};

class DataSchemeTypeClass {
 public:
  DataSchemeTypeClass() = default;
  DataSchemeTypeClass(const DataSchemeTypeClass&) = delete;
  DataSchemeTypeClass& operator=(const DataSchemeTypeClass&) = delete;

  std::string Name;
  std::string Doc;
  uint32_t Type_Id = 0;
  std::vector<DataSchemeAttribute> Attributes;
  // A scheme's members; a compound's element types (pair and map: first/key, second/
  // value; tuples two or three; a sequence one; a fixed-length sequence one per position).
  std::vector<DataSchemeMember> Members;
  DataSchemeTypeClass* Base = nullptr;
  bool Constructed = true;
};

// The text of an export being built. Lines start with Depth tabs.
class DataSchemeWriterClass {
 public:
  void Indent_In();
  void Indent_Out() { --Depth; }
  // Appends the first Depth characters of Indent (nothing at depth 0 or below).
  void Write_Indent();
  // The indent, then the text.
  void Write_Line(const char* text) {
    Write_Indent();
    Text += text;
  }

  std::string Text;
  std::string Scratch;
  std::string Indent;
  int32_t Indent_Length = 0;
  int32_t Depth = 0;
};

// Shared scalar descriptors: the same object on every call, with the table's id and name.
DataSchemeTypeClass* Get_Int64_Type();
DataSchemeTypeClass* Get_UInt64_Type();
DataSchemeTypeClass* Get_Int32_Type();
DataSchemeTypeClass* Get_UInt32_Type();
DataSchemeTypeClass* Get_Int16_Type();
DataSchemeTypeClass* Get_UInt16_Type();
DataSchemeTypeClass* Get_Float_Type();
DataSchemeTypeClass* Get_Double_Type();
DataSchemeTypeClass* Get_Byte_Type();
DataSchemeTypeClass* Get_UByte_Type();
DataSchemeTypeClass* Get_Bool_Type();
// One per string type of the library (the argument only selects the type); all carry
// DATA_SCHEME_STRING and the name "String".
DataSchemeTypeClass* Get_String_Type(const KW_string* type);
DataSchemeTypeClass* Get_String_Type(const KW_wstring* type);
DataSchemeTypeClass* Get_String_Type(const NameRefClass* type);

void Register_Data_Scheme(DataSchemeTypeClass* scheme);
// The registered schemes, in registration order.
std::vector<DataSchemeTypeClass*> Get_Data_Schemes();
// Empties the table.
void Clear_Data_Schemes();

bool Write_Data_Scheme_Table(const char* file_name);

// The members from the scheme member down to the element type being written.
using DataSchemeMemberChain = std::vector<const DataSchemeMember*>;

// The first non-empty value along the chain (scheme member first), when the innermost
// type takes the property: limits for scalars other than Bool, strings and enums;
// references for strings; filters for anything not compound ("File:" filters for
// DATA_SCHEME_STRING only). Otherwise, and for an empty chain, the empty string.
std::string Get_Member_Min(const DataSchemeMemberChain& chain);
std::string Get_Member_Max(const DataSchemeMemberChain& chain);
std::string Get_Member_Reference(const DataSchemeMemberChain& chain);
std::string Get_Member_Filter(const DataSchemeMemberChain& chain);
// Text ids apply to DATA_SCHEME_STRING, XML attributes to scalars: true when the
// innermost type takes it and any member of the chain has it.
bool DataSchemeMember_Has_Text_ID(const DataSchemeMemberChain& chain);
bool DataSchemeMember_Has_XML_Attribute(const DataSchemeMemberChain& chain);


// Appends element text: &, <, > and " as entities, CR as "&#13;", every byte or
// character XML 1.0 cannot carry as XML_REPLACEMENT_CHARACTER (KWFile/XMLText.h).
void Append_XML_Escaped(std::string& out, const std::string& text);
// Appends " label=\"text\"", the text escaped as above with tab, LF and CR also as
// character references ("&#9;", "&#10;", "&#13;"), so a reader gets them back rather
// than blanks.
void Append_XML_Attribute(std::string& out, const char* label, const std::string& text);
// Writes an export's text to a disk file through a memory file; false when the file
// does not open or the text cannot be written.
bool Save_Data_Scheme_Text(const std::string& text, const char* file_name);
