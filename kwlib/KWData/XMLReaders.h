// Typed XML readers: values and structures from the nodes of an XMLParserClass tree.
//
// Every value type has a reader (node, out, options) -> bool: scalars from the node's
// text (or, with Is_Attribute, from its attribute whose name hash is Attribute_Hash),
// compound values (vectors, quaternions, colours) from named child elements, lists
// from every child element. A structure is read through an XMLChildIndexClass, which
// indexes a node's children by XML_Name_Hash (case-insensitive); only the first child
// of each name hash is indexed.
//
// Numbers: the C locale and a 32-bit long (KWData/NumberText.h); the value is stored
// as far as it converts ("12abc" stores 12 and answers true; an empty text stores 0).
// The 8- and 16-bit readers keep the low bits of the 32-bit reading, silently: 70000
// read as int16 is 4464, 256 as uint8 is 0.
// The 32- and 64-bit integer readers fall back to the options' enum when the text
// holds no number; an "enum" attribute on the node read overrides the options' enum.
// Lists: emptied when Replace is set and the node has no "append" attribute, or the
// node has an "overwrite" attribute; each child is read into a zero-initialised entry
// appended on success; the answer is the last child's (true without children).
// Member readers answer true; children that were not read are not reported.
//
// Malformed numbers and misplaced text only leave debug traces.
#pragma once

#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "KWCore/NameTable.h"
#include "KWData/BitFilter.h"
#include "KWFile/XMLParser.h"
#include "KWMath/Quaternion.h"
#include "KWMath/RGBA.h"
#include "KWMath/Vector.h"
#include "platform/Types.h"

struct XMLFieldOptions {
  uint8_t Is_Attribute = 0;
  uint8_t Replace = 0;
  uint8_t Upper_Case = 0;
  uint8_t Skip_Entries = 0;
  uint32_t Attribute_Hash = 0;
  const char* Enum_Name = "";
  const char* Aux_Text = "";
};

// Network masks of a child's "network" attribute.
inline constexpr uint8_t XML_NETWORK_DEFAULT = 0xF3;
inline constexpr uint8_t XML_NETWORK_CLIENT = 0x03;
inline constexpr uint8_t XML_NETWORK_SERVER = 0xF0;
inline constexpr uint8_t XML_NETWORK_INSTANCE_SERVER = 0x20;
inline constexpr uint8_t XML_NETWORK_TRANSACTION_SERVER = 0x40;
inline constexpr uint8_t XML_NETWORK_WORLD_SERVER = 0x10;
uint8_t Get_Network_Mask_Attribute(const XMLNodeClass* node);

// Scalar readers.
bool XML_Read_Float(XMLNodeClass* node, float* out, const XMLFieldOptions* options);
bool XML_Read_Double(XMLNodeClass* node, double* out, const XMLFieldOptions* options);
bool XML_Read_Int8(XMLNodeClass* node, int8_t* out, const XMLFieldOptions* options);
bool XML_Read_UInt8(XMLNodeClass* node, uint8_t* out, const XMLFieldOptions* options);
bool XML_Read_Int16(XMLNodeClass* node, int16_t* out, const XMLFieldOptions* options);
bool XML_Read_UInt16(XMLNodeClass* node, uint16_t* out, const XMLFieldOptions* options);
bool XML_Read_Int32(XMLNodeClass* node, int32_t* out, const XMLFieldOptions* options);
bool XML_Read_UInt32(XMLNodeClass* node, uint32_t* out, const XMLFieldOptions* options);
bool XML_Read_Int64(XMLNodeClass* node, int64_t* out, const XMLFieldOptions* options);
bool XML_Read_UInt64(XMLNodeClass* node, uint64_t* out, const XMLFieldOptions* options);
bool XML_Read_Bool(XMLNodeClass* node, bool* out, const XMLFieldOptions* options);
bool XML_Read_Wide_String(XMLNodeClass* node, KW_wstring* out, const XMLFieldOptions* options);
bool XML_Read_Name(XMLNodeClass* node, NameRefClass* out, const XMLFieldOptions* options);
bool XML_Read_Bit_Filter(XMLNodeClass* node, BitFilterClass* out, const XMLFieldOptions* options);
bool XML_Read_Wide_Bit_Filter(XMLNodeClass* node, WideBitFilterClass* out,
                              const XMLFieldOptions* options);

// The reader of each value type, for the generic field and list readers.
inline bool XML_Read_Value(XMLNodeClass* n, float* o, const XMLFieldOptions* p) { return XML_Read_Float(n, o, p); }
inline bool XML_Read_Value(XMLNodeClass* n, double* o, const XMLFieldOptions* p) { return XML_Read_Double(n, o, p); }
inline bool XML_Read_Value(XMLNodeClass* n, int32_t* o, const XMLFieldOptions* p) { return XML_Read_Int32(n, o, p); }
inline bool XML_Read_Value(XMLNodeClass* n, uint32_t* o, const XMLFieldOptions* p) { return XML_Read_UInt32(n, o, p); }
inline bool XML_Read_Value(XMLNodeClass* n, int64_t* o, const XMLFieldOptions* p) { return XML_Read_Int64(n, o, p); }
inline bool XML_Read_Value(XMLNodeClass* n, uint64_t* o, const XMLFieldOptions* p) { return XML_Read_UInt64(n, o, p); }

// Options made for a member: flags clear, the member's hash, empty texts.
inline XMLFieldOptions Member_Options(uint32_t hash) {
  XMLFieldOptions options;
  options.Attribute_Hash = hash;
  return options;
}

// The options with the node's "enum" attribute, when it has one, as the enum.
XMLFieldOptions Options_With_Enum_Override(const XMLNodeClass* node, const XMLFieldOptions* options);

// Refuses (with a trace) a node that holds a value where children are expected.
bool XML_Check_No_Value(const XMLNodeClass* node);

class XMLChildIndexClass {
 public:
  struct ChildEntry {
    uint32_t Hash = 0;
    XMLNodeClass* Child = nullptr;
    uint8_t Network_Mask = XML_NETWORK_DEFAULT;
    bool Used = false;
  };

  XMLChildIndexClass() = default;
  XMLChildIndexClass(const XMLChildIndexClass&) = delete;
  XMLChildIndexClass& operator=(const XMLChildIndexClass&) = delete;

  bool Build(XMLNodeClass* node);
  XMLNodeClass* Get_Node() const { return Node; }
  const ChildEntry* Find(uint32_t hash) const;
  // Does nothing: children that were not read are not reported.
  void Validate() const {}

  // The node a field reads (the child of hash, marked used; the index's own node with
  // Is_Attribute), or null.
  XMLNodeClass* Field_Node(uint32_t hash, const XMLFieldOptions* options);

  // Field readers: the field's node with its "enum" override, then the type's reader.
  template <typename T>
  bool Read_Field(uint32_t hash, T* out, const XMLFieldOptions* options) {
    XMLNodeClass* node = Field_Node(hash, options);
    if (node == nullptr) return false;
    const XMLFieldOptions used = Options_With_Enum_Override(node, options);
    return XML_Read_Value(node, out, &used);
  }
  bool Read_Float_Field(uint32_t hash, float* out, const XMLFieldOptions* options) { return Read_Field(hash, out, options); }
  bool Read_Int32_Field(uint32_t hash, int32_t* out, const XMLFieldOptions* options) { return Read_Field(hash, out, options); }
  bool Read_Int64_Field(uint32_t hash, int64_t* out, const XMLFieldOptions* options) { return Read_Field(hash, out, options); }
  bool Read_UInt64_Field(uint32_t hash, uint64_t* out, const XMLFieldOptions* options) { return Read_Field(hash, out, options); }
  template <typename T>
  bool Read_WXYZ_Field(uint32_t hash, T* out, const XMLFieldOptions* options);
  template <typename T>
  bool Read_XY_Vector_Field(uint32_t hash, std::vector<T>* out, const XMLFieldOptions* options);

 private:
  XMLNodeClass* Node = nullptr;
  std::unordered_map<uint32_t, ChildEntry> Children;
};

// A member of a structure: its element name and where it lives.
template <typename T, typename M>
struct XMLMember {
  const char* Name;
  M T::*Pointer;
};

// Reads the members in the order given (through index, or a local index over node).
template <typename T, typename... M>
bool XML_Read_Member_List(T* out, XMLNodeClass* node, XMLChildIndexClass* index,
                          const XMLMember<T, M>&... members) {
  XMLChildIndexClass local;
  if (index == nullptr) {
    if (!local.Build(node)) return false;
    index = &local;
  }
  auto read = [&](const auto& member) {
    const uint32_t hash = XML_Name_Hash(member.Name);
    const XMLFieldOptions options = Member_Options(hash);
    index->Read_Field(hash, &(out->*member.Pointer), &options);
  };
  (read(members), ...);
  if (index == &local) local.Validate();
  return true;
}

// Member readers of the library's value types.
bool XML_Read_Members(Vector2* out, XMLNodeClass* node, void* ignored, XMLChildIndexClass* index);
bool XML_Read_Members(Vector2i* out, XMLNodeClass* node, void* ignored, XMLChildIndexClass* index);
bool XML_Read_Members(Vector3* out, XMLNodeClass* node, void* ignored, XMLChildIndexClass* index);
bool XML_Read_Members(Vector3i* out, XMLNodeClass* node, void* ignored, XMLChildIndexClass* index);
bool XML_Read_Members(RGBA* out, XMLNodeClass* node, void* ignored, XMLChildIndexClass* index);
bool XML_Read_Members(Quaternion* out, XMLNodeClass* node, void* ignored, XMLChildIndexClass* index);
bool XML_Read_Members(Vector4Legacy* out, XMLNodeClass* node, void* ignored, XMLChildIndexClass* index);
bool XML_Read_Members(Vector4i* out, XMLNodeClass* node, void* ignored, XMLChildIndexClass* index);

// Compound readers: a node with children X, Y (XY) or W, X, Y, Z (WXYZ) floats; a node
// holding a value is refused. The options are not used.
template <typename T>
bool XML_Read_XY(XMLNodeClass* node, T* out, const XMLFieldOptions* /*options*/) {
  if (node == nullptr || !XML_Check_No_Value(node)) return false;
  using M = std::remove_cvref_t<decltype(out->X)>;
  return XML_Read_Member_List(out, node, nullptr, XMLMember<T, M>{"X", &T::X},
                              XMLMember<T, M>{"Y", &T::Y});
}
template <typename T>
bool XML_Read_WXYZ(XMLNodeClass* node, T* out, const XMLFieldOptions* /*options*/) {
  if (node == nullptr || !XML_Check_No_Value(node)) return false;
  return XML_Read_Member_List(out, node, nullptr, XMLMember<T, float>{"W", &T::W},
                              XMLMember<T, float>{"X", &T::X}, XMLMember<T, float>{"Y", &T::Y},
                              XMLMember<T, float>{"Z", &T::Z});
}

// List reader: every child element, whatever its name, read by `read`.
template <typename T, typename Read>
bool XML_Read_List(XMLNodeClass* node, std::vector<T>* out, const XMLFieldOptions* options,
                   Read&& read) {
  if (node == nullptr || !XML_Check_No_Value(node)) return false;
  if ((options->Replace && !node->Has_Attribute("append")) || node->Has_Attribute("overwrite"))
    out->clear();
  if (options->Skip_Entries) return true;
  out->reserve(out->size() + size_t(node->Get_Child_Count()));
  bool answer = true;
  for (int32_t i = 0; i < node->Get_Child_Count(); ++i) {
    XMLNodeClass* child = node->Get_Child(i);
    const XMLFieldOptions used = Options_With_Enum_Override(child, options);
    T entry{};
    answer = read(child, &entry, &used);
    if (answer) out->push_back(entry);
  }
  return answer;
}

template <typename T>
bool XML_Read_XY_Vector(XMLNodeClass* node, std::vector<T>* out, const XMLFieldOptions* options) {
  return XML_Read_List(node, out, options,
                       [](XMLNodeClass* n, T* o, const XMLFieldOptions* p) { return XML_Read_XY(n, o, p); });
}

// A list member of a structure reads as a list of XY values.
template <typename T>
bool XML_Read_Value(XMLNodeClass* node, std::vector<T>* out, const XMLFieldOptions* options) {
  return XML_Read_XY_Vector(node, out, options);
}

template <typename T>
bool XMLChildIndexClass::Read_WXYZ_Field(uint32_t hash, T* out, const XMLFieldOptions* options) {
  XMLNodeClass* node = Field_Node(hash, options);
  if (node == nullptr) return false;
  const XMLFieldOptions used = Options_With_Enum_Override(node, options);
  return XML_Read_WXYZ(node, out, &used);
}

template <typename T>
bool XMLChildIndexClass::Read_XY_Vector_Field(uint32_t hash, std::vector<T>* out,
                                              const XMLFieldOptions* options) {
  XMLNodeClass* node = Field_Node(hash, options);
  if (node == nullptr) return false;
  const XMLFieldOptions used = Options_With_Enum_Override(node, options);
  return XML_Read_XY_Vector(node, out, &used);
}

// Texts of text ids (GameTextClass::Get_Text of TheGameText).
void Text_IDs_To_Texts(const std::vector<KW_string>& ids, std::vector<KW_wstring>& out);
void Text_Names_To_Texts(const std::vector<NameRefClass>& ids, std::vector<KW_wstring>& out);
