// The enum registry.
//
// Every public operation upper-cases its names first and finds the enum through the name
// table without interning anything, so a lookup of an unknown enum leaves no trace in the
// table. Registration keeps the three tables in step: Add_Enum inserts into them in turn
// and takes back what it inserted when a later table refuses.
#include "KWCore/EnumConverter.h"

#include <algorithm>

#include "KWCore/CRC.h"
#include "KWCore/LibraryInit.h"
#include "KWCore/StringUtils.h"
#include "KWCore/ThreadLocal.h"
#include "platform/Messages.h"

// The debug trace, only while the debug print switch is on. Registration traces belong to
// facility 1, lookups to facility 0x400 (level 0) and the two failed name lookups to
// facility 0 (level 2); the platform's debug print has no facility filter to pass them to.
#define ENUM_TRACE(...)                                    \
  do {                                                     \
    if (Get_Debug_Print_Flag()) Debug_Printf(__VA_ARGS__); \
  } while (0)

namespace {

// Working buffer of Bit_Field_String_To_UInt. Each thread has its own, so concurrent conversions
// do not overwrite each other's tokens.
ThreadLocalClass<KW_string> g_bit_field_scratch;

// Names are stored and looked up in this form, which makes enum and value names case-insensitive.
KW_string Upper(const KW_string& text) {
  KW_string upper;
  String_To_Upper(upper, text.c_str());
  return upper;
}

}  // namespace

// Instance -------------------------------------------------------------------------------

EnumConverterClass* EnumConverterClass::Create_Instance() {
  // An existing instance returns early, so the removal from the exit-time list below runs only
  // when this call found none.
  if (EnumConverterClass* instance = SingletonClass<EnumConverterClass>::Get_Instance()) return instance;
  EnumConverterClass* instance = SingletonClass<EnumConverterClass>::Create_Instance();
  // Kept to the end of the process: threads the program did not stop may still convert
  // names and values while it exits, so the exit-time list must not destroy it.
  Remove_From_Singleton_List(SingletonClass<EnumConverterClass>::Get_Holder());
  return instance;
}

// Creates the registry on first use; Has_Instance is the way to ask without creating it.
EnumConverterClass* EnumConverterClass::Get_Instance() { return Create_Instance(); }

bool EnumConverterClass::Has_Instance() {
  return SingletonClass<EnumConverterClass>::Has_Instance();
}

// Leaving the exit-time list does not rule out an explicit destruction. A later Get_Instance
// creates a new registry, and pointers taken from the old one must not be used any more.
void EnumConverterClass::Destroy_Instance() {
  SingletonClass<EnumConverterClass>::Destroy_Instance();
}

// Invalidates every table pointer handed out by Get_Enum_Vector.
void EnumConverterClass::Clear() { Enums.clear(); }

// The caller must pass the name already upper-cased. The result points into Enums, so it lasts no
// longer than the enum's registration.
const EnumDataStruct* EnumConverterClass::Find_Enum(const KW_string& upper_enum_name) const {
  // Only a name that is registered as an enum holds its entry, so a stale entry of an
  // unregistered name can never match.
  const NameTableEntryClass* entry = NameTable::Get_Instance().Find_Entry(upper_enum_name);
  // The key is the name entry's pointer, not its text. An unknown name needs no check of its own,
  // because only entries put in by Add_Enum are keys.
  const auto found = Enums.find(entry);
  return found != Enums.end() ? &found->second : nullptr;
}

// Registration ---------------------------------------------------------------------------

bool EnumConverterClass::Add_Enum(const KW_string& enum_name, const KW_string& value_name,
                                  uint32_t value, bool bit_field) {
  // Registering the same name with the same value again succeeds and changes nothing. A refusal
  // can only come from a clash with earlier values: in a newly created enum the tables are empty
  // and accept the first value, so a refused call leaves no empty enum behind.
  const KW_string upper_enum = Upper(enum_name);
  const KW_string upper_name = Upper(value_name);
  NameRefClass name(upper_enum);
  // Computed from the upper-cased name, so the spelling's case does not affect the CRC.
  const uint32_t crc = CRC_String(upper_name.c_str());

  auto [enum_it, created] = Enums.try_emplace(name.Get_Entry());
  EnumDataStruct& data = enum_it->second;
  if (created) {
    // The reference moves into the enum's data, so the name stays referenced for as long as its
    // entry serves as the key.
    data.Name = std::move(name);
    // Set only by the call that creates the enum; the bit_field argument of later calls has no
    // effect on the stored kind.
    data.BitField = bit_field;
  }

  const auto [name_it, name_added] =
      data.StringToValueTable.try_emplace(upper_name, EnumNameEntry{value, crc});
  // An existing name is fine only if it has this same value. With RED registered as 1, RED as 1
  // passes and RED as 2 is refused; nothing has been inserted into the tables yet, so there is
  // nothing to undo.
  if (!name_added && !(name_it->second == EnumNameEntry{value, crc})) {
    ENUM_TRACE(
        "EnumConverterClass::Add_Enum - Failed to add enum %s with value %s (%u) to "
        "StringToValueTable.",
        upper_enum.c_str(), upper_name.c_str(), value);
    return false;
  }

  const auto [value_it, value_added] =
      data.ValueToStringMap.try_emplace(value, EnumValueEntry{upper_name, crc});
  // A value has one name. With RED as 1, CRIMSON as 1 gets past the name table but is refused
  // here, and its new name entry is taken out again.
  if (!value_added && !(value_it->second == EnumValueEntry{upper_name, crc})) {
    ENUM_TRACE(
        "EnumConverterClass::Add_Enum - Failed to add enum %s with value %s (%u) to "
        "ValueToStringMapType.",
        upper_enum.c_str(), upper_name.c_str(), value);
    if (name_added) data.StringToValueTable.erase(name_it);
    return false;
  }

  const auto [crc_it, crc_added] =
      data.CRCToValuesMap.try_emplace(crc, EnumCRCEntry{value, upper_name});
  if (!crc_added && !(crc_it->second == EnumCRCEntry{value, upper_name})) {
    // Two names with one CRC: take back this call's entries so that the tables agree.
    ENUM_TRACE(
        "EnumConverterClass::Add_Enum - Failed to add enum %s with value %s (%u) "
        "[crc:%u] to CRCToValuesMapType.",
        upper_enum.c_str(), upper_name.c_str(), value, crc);
    // The added flags limit the undo to this call's own entries; those of earlier registrations
    // stay.
    if (value_added) data.ValueToStringMap.erase(value_it);
    if (name_added) data.StringToValueTable.erase(name_it);
    return false;
  }

  // Raised only after all three tables have accepted the value, so a refused registration cannot
  // shift the value that Get_Next_Value hands out.
  data.MaxValue = std::max(data.MaxValue, value);
  return true;
}

// The next value depends on the bit_field argument, not on the kind stored with the enum. When the
// range is used up, value is left alone; otherwise it is written before Add_Enum runs, so it may
// change even though the call returns false. With A as 0 and B as 1, adding A again computes 2,
// stores it in value and is refused because A already has 0.
bool EnumConverterClass::Add_Enum_Next(const KW_string& enum_name, const KW_string& value_name,
                                       bool bit_field, uint32_t& value) {
  const EnumDataStruct* data = Find_Enum(Upper(enum_name));
  if (data != nullptr && !data->StringToValueTable.empty()) {
    // The next value would not fit 32 bits: m + 1 or m << 1 would wrap.
    const uint32_t max = data->MaxValue;
    // A bit field with maximum 0x40000000 can still go to 0x80000000, but from there the shift
    // would give 0. A plain enum runs out only at 0xFFFFFFFF.
    const bool wraps = bit_field ? max > 0x7FFFFFFFu : max == 0xFFFFFFFFu;
    if (wraps) return false;
  }
  const uint32_t next = Get_Next_Value(enum_name, bit_field);
  value = next;
  return Add_Enum(enum_name, value_name, next, bit_field);
}

bool EnumConverterClass::Add_Enum_Next(const KW_string& enum_name, const KW_string& value_name,
                                       bool bit_field) {
  uint32_t value = 0;
  return Add_Enum_Next(enum_name, value_name, bit_field, value);
}

// Makes repeated registration harmless: a name already present counts as success whatever its
// value, where Add_Enum_Next would pick a new value and be refused.
bool EnumConverterClass::Add_Enum_If_Missing(const KW_string& enum_name,
                                             const KW_string& value_name, bool bit_field) {
  if (Has_Value(enum_name, value_name)) return true;
  return Add_Enum_Next(enum_name, value_name, bit_field);
}

// Queries --------------------------------------------------------------------------------

bool EnumConverterClass::Has_Value(const KW_string& enum_name, const KW_string& value_name) const {
  const EnumDataStruct* data = Find_Enum(Upper(enum_name));
  // Unlike the conversions, this query writes no trace for a missing enum or name, since absence
  // is an ordinary answer here.
  return data != nullptr && data->StringToValueTable.contains(Upper(value_name));
}

uint32_t EnumConverterClass::Get_Value_Count(const KW_string& enum_name) const {
  const EnumDataStruct* data = Find_Enum(Upper(enum_name));
  return data != nullptr ? uint32_t(data->StringToValueTable.size()) : 0;
}

// Tells an unknown enum apart from one whose maximum is 0, which Get_Max_Value reports alike as 0.
// On false, value is untouched.
bool EnumConverterClass::Find_Max_Value(const KW_string& enum_name, uint32_t& value) const {
  const EnumDataStruct* data = Find_Enum(Upper(enum_name));
  if (data == nullptr) return false;
  value = data->MaxValue;
  return true;
}

uint32_t EnumConverterClass::Get_Max_Value(const KW_string& enum_name) const {
  const EnumDataStruct* data = Find_Enum(Upper(enum_name));
  return data != nullptr ? data->MaxValue : 0;
}

uint32_t EnumConverterClass::Get_Next_Value(const KW_string& enum_name, bool bit_field) const {
  const EnumDataStruct* data = Find_Enum(Upper(enum_name));
  // The first value is 1 for a bit field, the lowest bit, and 0 for a plain enum.
  if (data == nullptr || data->StringToValueTable.empty()) return bit_field ? 1 : 0;
  const uint32_t max = data->MaxValue;
  // A bit field that so far has only a 0 value needs the special case, because shifting 0 would
  // give 0 again. A maximum of 4 gives 8.
  if (bit_field) return max == 0 ? 1 : uint32_t(max << 1);
  // Wraps to 0 after 0xFFFFFFFF; Add_Enum_Next tests for that before it calls.
  return uint32_t(max + 1);
}

// On failure value keeps its previous content, for both kinds of enum.
bool EnumConverterClass::String_To_UInt(const KW_string& enum_name, const KW_string& text,
                                        uint32_t& value) const {
  const KW_string upper_text = Upper(text);
  const KW_string upper_enum = Upper(enum_name);
  const EnumDataStruct* data = Find_Enum(upper_enum);
  if (data == nullptr) {
    ENUM_TRACE("EnumConverterClass::String_To_UInt - Failed to find enum <%s>.\n",
               upper_enum.c_str());
    return false;
  }
  // The kind stored at creation decides: a bit field accepts a delimited list of names, a plain
  // enum treats the whole text as one name.
  if (data->BitField) return Bit_Field_String_To_UInt(*data, upper_text, value);
  return Parse_Single_Enum_Value(*data, upper_text.c_str(), value, false);
}

bool EnumConverterClass::UInt_To_String(const KW_string& enum_name, uint32_t value,
                                        KW_string& text) const {
  const KW_string upper_enum = Upper(enum_name);
  const EnumDataStruct* data = Find_Enum(upper_enum);
  if (data == nullptr) {
    ENUM_TRACE("EnumConverterClass::UInt_To_String - Failed to find enum <%s>.\n",
               upper_enum.c_str());
    return false;
  }
  // A bit field is spelled out bit by bit; a plain enum needs an exact match for the value.
  if (data->BitField) return UInt_To_Bit_Field_String(*data, value, text);
  return Parse_Single_Enum_Value(*data, value, text, false);
}

bool EnumConverterClass::String_To_Name_CRC(const KW_string& enum_name, const KW_string& value_name,
                                            uint32_t& crc) const {
  const KW_string upper_enum = Upper(enum_name);
  const EnumDataStruct* data = Find_Enum(upper_enum);
  if (data == nullptr) {
    ENUM_TRACE("EnumConverterClass::String_To_Name_CRC - Failed to find enum <%s>.\n",
               upper_enum.c_str());
    return false;
  }
  const KW_string upper_name = Upper(value_name);
  // Only a single registered name matches, in bit-field enums too; a list of names is not split
  // here. The CRC returned is the stored one, so an unregistered name gives false instead of a
  // computed CRC.
  const auto found = data->StringToValueTable.find(upper_name);
  if (found == data->StringToValueTable.end()) {
    ENUM_TRACE("EnumConverterClass::String_To_Name_CRC - Failed to find value %s in enum %s.\n",
               upper_name.c_str(), upper_enum.c_str());
    return false;
  }
  crc = found->second.NameCRC;
  return true;
}

bool EnumConverterClass::UInt_To_Name_CRC(const KW_string& enum_name, uint32_t value,
                                          uint32_t& crc) const {
  const KW_string upper_enum = Upper(enum_name);
  const EnumDataStruct* data = Find_Enum(upper_enum);
  if (data == nullptr) {
    ENUM_TRACE("EnumConverterClass::UInt_To_Name_CRC - Failed to find enum <%s>.\n",
               upper_enum.c_str());
    return false;
  }
  // Looks for the exact value and does not take bits apart: with 1 and 2 registered, 3 is not
  // found unless it has a name of its own.
  const auto found = data->ValueToStringMap.find(value);
  if (found == data->ValueToStringMap.end()) {
    ENUM_TRACE("EnumConverterClass::UInt_To_Name_CRC - Failed to find value %u in enum %s.\n",
               value, upper_enum.c_str());
    return false;
  }
  crc = found->second.NameCRC;
  return true;
}

bool EnumConverterClass::Name_CRC_To_UInt(const KW_string& enum_name, uint32_t crc,
                                          uint32_t& value) const {
  const KW_string upper_enum = Upper(enum_name);
  const EnumDataStruct* data = Find_Enum(upper_enum);
  if (data == nullptr) {
    ENUM_TRACE("EnumConverterClass::Name_CRC_To_UInt - Failed to find enum <%s>.\n",
               upper_enum.c_str());
    return false;
  }
  // The CRC identifies one name within the enum, because Add_Enum refuses a second name with the
  // same CRC.
  const auto found = data->CRCToValuesMap.find(crc);
  if (found == data->CRCToValuesMap.end()) {
    ENUM_TRACE("EnumConverterClass::Name_CRC_To_UInt - Failed to find crc %u in enum %s.\n", crc,
               upper_enum.c_str());
    return false;
  }
  value = found->second.Value;
  return true;
}

bool EnumConverterClass::Name_CRC_To_String(const KW_string& enum_name, uint32_t crc,
                                            KW_string& name) const {
  const KW_string upper_enum = Upper(enum_name);
  const EnumDataStruct* data = Find_Enum(upper_enum);
  if (data == nullptr) {
    ENUM_TRACE("EnumConverterClass::Name_CRC_To_String - Failed to find enum <%s>.\n",
               upper_enum.c_str());
    return false;
  }
  const auto found = data->CRCToValuesMap.find(crc);
  if (found == data->CRCToValuesMap.end()) {
    ENUM_TRACE("EnumConverterClass::Name_CRC_To_String - Failed to find crc %u in enum %s.\n", crc,
               upper_enum.c_str());
    return false;
  }
  // Gives the upper-cased form, not the spelling used at registration.
  name = found->second.Name;
  return true;
}

// Returns the registry's own table, not a copy: it shows later registrations, and the caller must
// not keep it beyond Clear or the registry's destruction.
const ValueToStringMapType* EnumConverterClass::Get_Enum_Vector(const KW_string& enum_name) const {
  const KW_string upper_enum = Upper(enum_name);
  const EnumDataStruct* data = Find_Enum(upper_enum);
  if (data == nullptr) {
    ENUM_TRACE("EnumConverterClass::Get_Enum_Vector - Failed to find enum <%s>.\n",
               upper_enum.c_str());
    return nullptr;
  }
  return &data->ValueToStringMap;
}

// Adds to whatever values already holds instead of replacing it; an unknown enum leaves the vector
// as it was.
bool EnumConverterClass::Get_Enum_Vector(const KW_string& enum_name, EnumValueVector& values,
                                         bool sort) const {
  const ValueToStringMapType* table = Get_Enum_Vector(enum_name);
  if (table == nullptr) return false;
  values.reserve(values.size() + table->size());
  for (const auto& [value, entry] : *table) values.emplace_back(value, entry.Name);
  // Sorts the entire vector, including entries the caller had in it before.
  if (sort) std::sort(values.begin(), values.end());
  return true;
}

bool EnumConverterClass::String_To_Value(const KW_string& enum_name, const KW_string& text,
                                         uint32_t& value) const {
  return String_To_UInt(enum_name, text, value);
}

// Keeps the bit pattern, so values above 0x7FFFFFFF come out negative: 0xFFFFFFFF becomes -1.
bool EnumConverterClass::String_To_Value(const KW_string& enum_name, const KW_string& text,
                                         int32_t& value) const {
  // Converting into a local first means value changes only on success.
  uint32_t converted = 0;
  if (!String_To_UInt(enum_name, text, converted)) return false;
  value = int32_t(converted);
  return true;
}

bool EnumConverterClass::String_To_Value(const KW_string& enum_name, const KW_string& text,
                                         uint64_t& value) const {
  uint32_t converted = 0;
  if (!String_To_UInt(enum_name, text, converted)) return false;
  value = converted;
  return true;
}

bool EnumConverterClass::String_To_Value(const KW_string& enum_name, const KW_string& text,
                                         int64_t& value) const {
  uint32_t converted = 0;
  if (!String_To_UInt(enum_name, text, converted)) return false;
  // Widens without sign extension, so 0xFFFFFFFF becomes 4294967295 here, where the int32_t
  // overload gives -1.
  value = int64_t(uint64_t(converted));
  return true;
}

// Conversions ----------------------------------------------------------------------------

bool EnumConverterClass::Parse_Single_Enum_Value(const EnumDataStruct& data, const char* upper_name,
                                                 uint32_t& value, bool accumulate) {
  // The name must arrive upper-cased and must match whole.
  const auto found = data.StringToValueTable.find(upper_name);
  if (found == data.StringToValueTable.end()) {
    ENUM_TRACE(
        "EnumConverterClass::Parse_Single_Enum_Value - Failed to find value %s in enum "
        "%s.\n",
        upper_name, data.Name.Get_C_String());
    return false;
  }
  // Accumulating ORs the value into what the caller has gathered so far, so naming a flag twice
  // does no harm, which adding would not allow.
  value = accumulate ? value | found->second.Value : found->second.Value;
  return true;
}

// The reverse direction: append adds the name to text for the bit-field loop, otherwise the name
// replaces text. A failed lookup leaves text alone.
bool EnumConverterClass::Parse_Single_Enum_Value(const EnumDataStruct& data, uint32_t value,
                                                 KW_string& text, bool append) {
  const auto found = data.ValueToStringMap.find(value);
  if (found == data.ValueToStringMap.end()) {
    ENUM_TRACE(
        "EnumConverterClass::Parse_Single_Enum_Value - Failed to find value %u in enum "
        "%s.\n",
        value, data.Name.Get_C_String());
    return false;
  }
  if (append)
    text += found->second.Name;
  else
    text = found->second.Name;
  return true;
}

bool EnumConverterClass::Bit_Field_String_To_UInt(const EnumDataStruct& data,
                                                  const KW_string& upper_text, uint32_t& value) {
  // The tokenizer takes a writable char pointer, so it works on this copy and not on the caller's
  // const text.
  KW_string& scratch = *g_bit_field_scratch.Get();
  scratch = upper_text;
  // Gathered apart from value, so an unknown name halfway through the list does not leave a
  // partial mask with the caller.
  uint32_t accumulated = 0;
  int32_t position = 0;
  // The position carries the progress from one call to the next, and the buffer must not be
  // changed while the loop runs. With RED as 1 and BLUE as 4, naming both gives 5. If there is no
  // token at all, the result is 0 and the call succeeds.
  while (char* token = String_Next_Token(position, scratch.data(), BIT_FIELD_DELIMITERS)) {
    if (!Parse_Single_Enum_Value(data, token, accumulated, true)) return false;
  }
  value = accumulated;
  return true;
}

bool EnumConverterClass::UInt_To_Bit_Field_String(const EnumDataStruct& data, uint32_t value,
                                                  KW_string& text) {
  KW_string names;
  // Goes from the lowest bit up, so the order of names depends on the bits and not on
  // registration. The value 6 looks up 2 and then 4; a name registered for 6 itself is not used.
  // For 0 no bit is visited, and the result is an empty text with success.
  for (uint32_t bit = 0; bit < 32; ++bit) {
    const uint32_t mask = uint32_t(1) << bit;
    if ((value & mask) == 0) continue;
    if (!names.empty()) names += BIT_FIELD_SEPARATOR;
    // One set bit without a name fails the whole conversion; the names gathered so far are dropped
    // and text keeps its old content.
    if (!Parse_Single_Enum_Value(data, mask, names, true)) return false;
  }
  text = names;
  return true;
}
