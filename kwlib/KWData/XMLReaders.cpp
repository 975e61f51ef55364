/*
 * Turns the text of XML elements and attributes into typed values and finds the children of a node
 * by the hash of their name. A scalar reader fetches its text through Source_Text, converts it and
 * stores the result; it answers false when there is no text to read, which is not the same as
 * empty text. XMLChildIndexClass has to be built on a node before fields are looked up in it, and
 * it remembers which children were asked for. Compound types such as vectors only list their
 * members, each a name with a pointer to the member. The last two functions replace text ids with
 * texts from TheGameText.
 */
#include "KWData/XMLReaders.h"

#include <cctype>
#include <cstring>

#include "KWCore/EnumConverter.h"
#include "KWCore/StringConvert.h"
#include "KWCore/StringUtils.h"
#include "KWData/GameText.h"
#include "KWData/NumberText.h"
#include "platform/Messages.h"

// The do/while makes the macro a single statement that fits an if without braces. The arguments
// are evaluated only when debug printing is on, so they must have no side effects.
#define XML_READER_TRACE(...)                              \
  do {                                                     \
    if (Get_Debug_Print_Flag()) Debug_Facility_Printf(1, 0, __VA_ARGS__); \
  } while (0)

namespace {

// Neither string may be null.
bool Equal_No_Case(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The text a scalar reader converts; false when there is none.
bool Source_Text(XMLNodeClass* node, const XMLFieldOptions* options, KW_string& text) {
  // A field whose element is absent arrives here as a null node, so the readers need no check of
  // their own.
  if (node == nullptr) return false;
  if (options->Is_Attribute) return node->Get_Attribute_By_Hash(options->Attribute_Hash, text);
  // An element with children is a structure, not a scalar, and counts as having no text.
  if (node->Get_Child_Count() > 0) return false;
  const char* value = node->Get_Value();
  // An element that is present but empty, such as <Speed/>, gives empty text and true; each reader
  // then decides what that means.
  text = value != nullptr ? value : "";
  return true;
}

// The source text, upper-cased when the options ask for it.
bool Cased_Source_Text(XMLNodeClass* node, const XMLFieldOptions* options, KW_string& text) {
  if (!Source_Text(node, options, text)) return false;
  if (options->Upper_Case) {
    // Converted into a second string, because the source pointer belongs to text itself and must
    // stay valid during the conversion.
    KW_string upper;
    String_To_Upper(upper, text.c_str());
    text = std::move(upper);
  }
  return true;
}

// Gives the traces a string they can always print with %s, also for a node without a name.
const char* Node_Name(const XMLNodeClass* node) {
  return node->Get_Name() != nullptr ? node->Get_Name() : "";
}

// Both formats take the same four arguments in the same order; keep it so when one is changed. A
// node without a parser is reported with an empty file name.
void Trace_Not_A_Number(const XMLNodeClass* node, const KW_string& text, bool floating) {
  XML_READER_TRACE(floating ? "Key '%s' expects a number [floating point], not '%s', in file %s (line %d).\n"
                            : "Key '%s' expects a number [integer], not '%s', in file %s (line %d).\n",
                   Node_Name(node), text.c_str(),
                   node->Get_Parser() != nullptr ? node->Get_Parser()->Get_File_Name().c_str() : "",
                   node->Get_Line());
}

// Converts with parse (text, end) -> value and stores it; traces trailing characters;
// integer readers of 32 and 64 bits fall back to the enum when nothing converted.
template <bool EnumFallback, typename T, typename Parse>
bool Read_Number(XMLNodeClass* node, T* out, const XMLFieldOptions* options, Parse&& parse) {
  KW_string text;
  if (!Source_Text(node, options, text)) return false;
  // parse moves end past what it converted. An end still at the start of the text means that
  // nothing was converted.
  const char* end = text.c_str();
  const T value = parse(text.c_str(), &end);
  if constexpr (EnumFallback) {
    // Tells a name from a real zero: "0" moves end and is stored as 0, while "RED" leaves end in
    // place and is looked up in the enum. A name the enum does not know falls through to the
    // number and is traced below.
    if (value == T(0) && end == text.c_str() && !text.empty()) {
      T named = 0;
      if (EnumConverterClass::Get_Instance()->String_To_Value(options->Enum_Name, text, named)) {
        *out = named;
        return true;
      }
    }
  }
  *out = value;
  // Trailing characters are reported but do not fail the read: "12abc" stores 12 and returns true.
  // Floating-point fields accept a single closing f, as in "1.5f", without a trace; in an integer
  // field it is traced.
  if (*end != '\0') {
    const bool floating = std::is_floating_point_v<T>;
    if (!(floating && end[0] == 'f' && end[1] == '\0')) Trace_Not_A_Number(node, text, floating);
  }
  return true;
}

// Unlike the number readers, this hands back the answer of the parse, so text the filter rejects
// makes the read fail.
template <typename Filter>
bool Read_Filter(XMLNodeClass* node, Filter* out, const XMLFieldOptions* options) {
  KW_string text;
  if (!Source_Text(node, options, text)) return false;
  return out->Parse(text, options->Enum_Name, false);
}

}  // namespace

// An absent or empty attribute gives the default mask silently, an unknown one gives the same mask
// with a trace. The value has to be one whole name, in any case: "Server" matches, "client,server"
// does not.
uint8_t Get_Network_Mask_Attribute(const XMLNodeClass* node) {
  const char* value = nullptr;
  if (node == nullptr || !node->Find_Attribute("network", value) || value == nullptr ||
      value[0] == '\0')
    return XML_NETWORK_DEFAULT;
  static constexpr std::pair<const char*, uint8_t> masks[] = {
      {"client", XML_NETWORK_CLIENT},
      {"server", XML_NETWORK_SERVER},
      {"instanceserver", XML_NETWORK_INSTANCE_SERVER},
      {"transactionserver", XML_NETWORK_TRANSACTION_SERVER},
      {"worldserver", XML_NETWORK_WORLD_SERVER},
  };
  for (const auto& [name, mask] : masks)
    if (Equal_No_Case(value, name)) return mask;
  XML_READER_TRACE("Incorrect network type attribute: %s.\n", value);
  return XML_NETWORK_DEFAULT;
}

// Works on a copy, so an "enum" attribute changes the enum for this node only and the caller's
// options stay as they were. An attribute that is present but empty still replaces the name.
// options must not be null.
XMLFieldOptions Options_With_Enum_Override(const XMLNodeClass* node, const XMLFieldOptions* options) {
  XMLFieldOptions used = *options;
  const char* enum_name = nullptr;
  if (node != nullptr && node->Find_Attribute("enum", enum_name) && enum_name != nullptr)
    used.Enum_Name = enum_name;
  return used;
}

// For types made of child elements: text directly inside the node, as in <Pos>5</Pos>, is traced
// and answered with false. The node must not be null.
bool XML_Check_No_Value(const XMLNodeClass* node) {
  const char* value = node->Get_Value();
  if (value == nullptr || value[0] == '\0') return true;
  XML_READER_TRACE("Type MUST have children nodes and not a value at its node <%s>!\n", Node_Name(node));
  return false;
}

// Floating-point fields have no enum fallback: a name in place of a number is traced as trailing
// text.
bool XML_Read_Float(XMLNodeClass* node, float* out, const XMLFieldOptions* options) {
  return Read_Number<false>(node, out, options, Strtof_C);
}
bool XML_Read_Double(XMLNodeClass* node, double* out, const XMLFieldOptions* options) {
  return Read_Number<false>(node, out, options, Strtod_C);
}
bool XML_Read_Int8(XMLNodeClass* node, int8_t* out, const XMLFieldOptions* options) {
  return Read_Number<false>(node, out, options, [](const char* t, const char** e) {
    // A single character that is not a digit is taken as its character code: "A" stores 65, while
    // "7" stores the number 7. Moving the end past it keeps the caller from tracing it as trailing
    // text.
    if (t[0] != '\0' && t[1] == '\0' && !std::isdigit(static_cast<unsigned char>(t[0]))) {
      *e = t + 1;
      return int8_t(t[0]);
    }
    // Converted at 32 bits and then cut to the low 8: 300 stores 44, without a trace.
    return int8_t(Strtol32(t, e));
  });
}
bool XML_Read_UInt8(XMLNodeClass* node, uint8_t* out, const XMLFieldOptions* options) {
  // Has no single-character rule as the signed reader has, so "A" is text that does not convert.
  return Read_Number<false>(node, out, options, [](const char* t, const char** e) { return uint8_t(Strtoul32(t, e)); });
}
bool XML_Read_Int16(XMLNodeClass* node, int16_t* out, const XMLFieldOptions* options) {
  // Only the low 16 bits are kept: 70000 stores 4464.
  return Read_Number<false>(node, out, options, [](const char* t, const char** e) { return int16_t(Strtol32(t, e)); });
}
bool XML_Read_UInt16(XMLNodeClass* node, uint16_t* out, const XMLFieldOptions* options) {
  return Read_Number<false>(node, out, options, [](const char* t, const char** e) { return uint16_t(Strtoul32(t, e)); });
}
bool XML_Read_Int32(XMLNodeClass* node, int32_t* out, const XMLFieldOptions* options) {
  // From 32 bits up the enum fallback is on, so a field may hold the name of an enum value instead
  // of its number.
  return Read_Number<true>(node, out, options, Strtol32);
}
bool XML_Read_UInt32(XMLNodeClass* node, uint32_t* out, const XMLFieldOptions* options) {
  return Read_Number<true>(node, out, options, Strtoul32);
}
bool XML_Read_Int64(XMLNodeClass* node, int64_t* out, const XMLFieldOptions* options) {
  return Read_Number<true>(node, out, options, Strtoi64);
}
bool XML_Read_UInt64(XMLNodeClass* node, uint64_t* out, const XMLFieldOptions* options) {
  return Read_Number<true>(node, out, options, Strtoui64);
}

bool XML_Read_Bool(XMLNodeClass* node, bool* out, const XMLFieldOptions* options) {
  KW_string text;
  if (!Source_Text(node, options, text)) return false;
  // Empty text succeeds without touching the target, which keeps its default. The number readers
  // store a value in that case.
  if (text.empty()) return true;
  // Only the first character counts: "1", "true" and "Yes" are true; everything else, "on"
  // included, is false.
  const char c = text[0];
  *out = c == '1' || c == 'T' || c == 't' || c == 'Y' || c == 'y';
  return true;
}

bool XML_Read_Wide_String(XMLNodeClass* node, KW_wstring* out, const XMLFieldOptions* options) {
  KW_string text;
  // Upper-casing happens on the UTF-8 text, before it is widened.
  if (!Cased_Source_Text(node, options, text)) return false;
  UTF8_To_Wide(*out, text);
  return true;
}

bool XML_Read_Name(XMLNodeClass* node, NameRefClass* out, const XMLFieldOptions* options) {
  KW_string text;
  // The casing option is applied before the name is made, so the name is built from the text in
  // its final case.
  if (!Cased_Source_Text(node, options, text)) return false;
  *out = NameRefClass(text);
  return true;
}

bool XML_Read_Bit_Filter(XMLNodeClass* node, BitFilterClass* out, const XMLFieldOptions* options) {
  return Read_Filter(node, out, options);
}

bool XML_Read_Wide_Bit_Filter(XMLNodeClass* node, WideBitFilterClass* out,
                              const XMLFieldOptions* options) {
  return Read_Filter(node, out, options);
}

// The child index ----------------------------------------------------------------------

bool XMLChildIndexClass::Build(XMLNodeClass* node) {
  // Returns before anything is changed, so an index built earlier stays as it was.
  if (node == nullptr) return false;
  Node = node;
  // Allows one index to be built again for another node. The entries point into the XML tree and
  // are valid only as long as it lives.
  Children.clear();
  for (int32_t i = 0; i < node->Get_Child_Count(); ++i) {
    XMLNodeClass* child = node->Get_Child(i);
    // try_emplace keeps the entry already there, so of several children with the same name the
    // first one counts and the later ones are not indexed.
    Children.try_emplace(child->Get_Name_Hash(),
                         ChildEntry{child->Get_Name_Hash(), child, Get_Network_Mask_Attribute(child), false});
  }
  // With this attribute on the node every child is marked as used from the start, whether or not a
  // field asks for it.
  if (node->Has_Attribute("novalidate"))
    for (auto& [hash, entry] : Children) entry.Used = true;
  return true;
}

// Only looks: unlike Field_Node it does not mark the child as used.
const XMLChildIndexClass::ChildEntry* XMLChildIndexClass::Find(uint32_t hash) const {
  const auto found = Children.find(hash);
  return found != Children.end() ? &found->second : nullptr;
}

// The node a reader should take its text from. An attribute field belongs to the indexed node
// itself, so that node is returned and no child is marked. A missing child gives null, which
// Source_Text turns into a false answer.
XMLNodeClass* XMLChildIndexClass::Field_Node(uint32_t hash, const XMLFieldOptions* options) {
  if (options->Is_Attribute) return Node;
  const auto found = Children.find(hash);
  if (found == Children.end()) return nullptr;
  found->second.Used = true;
  return found->second.Child;
}

// Member readers -------------------------------------------------------------------------

bool XML_Read_Members(Vector2* out, XMLNodeClass* node, void*, XMLChildIndexClass* index) {
  using T = Vector2;
  // Each entry ties an element name to a member and its type; a new member of the type is read
  // only once it is listed here.
  return XML_Read_Member_List(out, node, index, XMLMember<T, float>{"X", &T::X}, XMLMember<T, float>{"Y", &T::Y});
}
bool XML_Read_Members(Vector2i* out, XMLNodeClass* node, void*, XMLChildIndexClass* index) {
  using T = Vector2i;
  return XML_Read_Member_List(out, node, index, XMLMember<T, int32_t>{"X", &T::X}, XMLMember<T, int32_t>{"Y", &T::Y});
}
bool XML_Read_Members(Vector3* out, XMLNodeClass* node, void*, XMLChildIndexClass* index) {
  using T = Vector3;
  return XML_Read_Member_List(out, node, index, XMLMember<T, float>{"X", &T::X}, XMLMember<T, float>{"Y", &T::Y},
                              XMLMember<T, float>{"Z", &T::Z});
}
bool XML_Read_Members(Vector3i* out, XMLNodeClass* node, void*, XMLChildIndexClass* index) {
  using T = Vector3i;
  return XML_Read_Member_List(out, node, index, XMLMember<T, int32_t>{"X", &T::X},
                              XMLMember<T, int32_t>{"Y", &T::Y}, XMLMember<T, int32_t>{"Z", &T::Z});
}
bool XML_Read_Members(RGBA* out, XMLNodeClass* node, void*, XMLChildIndexClass* index) {
  using T = RGBA;
  // Every member is named and reached through its own pointer, so the alphabetical order here says
  // nothing about how the type lies in memory.
  return XML_Read_Member_List(out, node, index, XMLMember<T, float>{"A", &T::A}, XMLMember<T, float>{"B", &T::B},
                              XMLMember<T, float>{"G", &T::G}, XMLMember<T, float>{"R", &T::R});
}
bool XML_Read_Members(Quaternion* out, XMLNodeClass* node, void*, XMLChildIndexClass* index) {
  using T = Quaternion;
  // W stands first for the same alphabetical reason; do not read the list as the order of the
  // components.
  return XML_Read_Member_List(out, node, index, XMLMember<T, float>{"W", &T::W}, XMLMember<T, float>{"X", &T::X},
                              XMLMember<T, float>{"Y", &T::Y}, XMLMember<T, float>{"Z", &T::Z});
}
bool XML_Read_Members(Vector4Legacy* out, XMLNodeClass* node, void*, XMLChildIndexClass* index) {
  using T = Vector4Legacy;
  return XML_Read_Member_List(out, node, index, XMLMember<T, float>{"W", &T::W}, XMLMember<T, float>{"X", &T::X},
                              XMLMember<T, float>{"Y", &T::Y}, XMLMember<T, float>{"Z", &T::Z});
}
bool XML_Read_Members(Vector4i* out, XMLNodeClass* node, void*, XMLChildIndexClass* index) {
  using T = Vector4i;
  // The integer version: its members go by int32_t and not by float.
  return XML_Read_Member_List(out, node, index, XMLMember<T, int32_t>{"W", &T::W},
                              XMLMember<T, int32_t>{"X", &T::X}, XMLMember<T, int32_t>{"Y", &T::Y},
                              XMLMember<T, int32_t>{"Z", &T::Z});
}

// Text ids -------------------------------------------------------------------------------

void Text_IDs_To_Texts(const std::vector<KW_string>& ids, std::vector<KW_wstring>& out) {
  // Text i belongs to id i, so the output always gets the size of the input; no ids leave it
  // empty, and an id given twice yields its text twice.
  out.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out[i] = TheGameText.Get_Text(ids[i]);
}

void Text_Names_To_Texts(const std::vector<NameRefClass>& ids, std::vector<KW_wstring>& out) {
  out.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // A null name gives an empty text instead of being dropped, which keeps the positions aligned.
    // The clear is needed because resize leaves elements that were already there unchanged, so a
    // text from an earlier call could remain.
    if (ids[i].Is_Null()) {
      out[i].clear();
      continue;
    }
    out[i] = TheGameText.Get_Text_CStr(ids[i].Get_C_String());
  }
}
