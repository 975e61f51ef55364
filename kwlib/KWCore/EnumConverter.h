// EnumConverterClass: the process-wide registry of named enumerations.
//
// An enum is registered value by value (Add_Enum and the forms built on it); afterwards
// a value name, its number and the CRC-32 of its name convert freely into each other.
// Enum names and value names are upper-cased ("C" locale, a-z only) before they are
// stored or looked up, so every lookup ignores case and every name that comes back out
// is in capitals. A name's CRC is CRC_String of the upper-cased name.
//
// Per enum three tables hold the same {name, value, CRC} triples, keyed by name, by
// value and by CRC: a value has one name, a name one value and a CRC one name. Re-adding
// an identical pair is accepted and changes nothing. An add that conflicts in any table
// changes no table (the enum itself stays created). MaxValue is the largest value ever
// added (unsigned); a bit-field enum's values are bits that combine in texts such as
// "A | C" (BitField is fixed when the enum is created).
//
// Results: every operation reports failure by its result (false, 0, null, an untouched
// output); an output is written only on success. Missing enums, names, values and CRCs
// are never asserts. Traces go to the debug print while its switch is on.
//
// Instance: Create_Instance / Get_Instance build the registry on first use (the library
// singleton pattern: one creator, the others wait). It is taken off the exit-time
// singleton list as soon as it is built and lives to the end of the process, so a
// thread still converting while the process exits meets the registry it used before.
// Destroy_Instance ends it (tests only: no other thread may be using it).
//
// Thread safety: the registry has no lock. Registration (the Add_ forms) and Clear must
// not run at the same time as any other use. Lookups only read, and may run on several
// threads at once; the bit-field text parse uses a per-thread scratch string.
//
// Enum definition files and the registry's export (Load_Enum_File, System_Initialize,
// Export_Enum_File) are declared here and built with the XML readers (KWData); KWCore
// never calls them.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KWCore/NameTable.h"
#include "platform/Types.h"

class NameTableEntryClass;

// A value name's entry: its value and CRC.
struct EnumNameEntry {
  uint32_t Value = 0;
  uint32_t NameCRC = 0;
  bool operator==(const EnumNameEntry&) const = default;
};
// A value's entry: its name and the name's CRC.
struct EnumValueEntry {
  KW_string Name;
  uint32_t NameCRC = 0;
  bool operator==(const EnumValueEntry&) const = default;
};
// A CRC's entry: the value and the name.
struct EnumCRCEntry {
  uint32_t Value = 0;
  KW_string Name;
  bool operator==(const EnumCRCEntry&) const = default;
};

using StringToValueMapType = std::unordered_map<KW_string, EnumNameEntry>;
using ValueToStringMapType = std::unordered_map<uint32_t, EnumValueEntry>;
using CRCToValuesMapType = std::unordered_map<uint32_t, EnumCRCEntry>;

struct EnumDataStruct {
  NameRefClass Name;  // the upper-cased enum name
  StringToValueMapType StringToValueTable;
  ValueToStringMapType ValueToStringMap;
  CRCToValuesMapType CRCToValuesMap;
  uint32_t MaxValue = 0;
  bool BitField = false;
};

// {value, name} pairs.
using EnumValueVector = std::vector<std::pair<uint32_t, KW_string>>;

class EnumConverterClass {
 public:
  // Delimiters of a bit-field text: '|', blank, ',', tab and line feed.
  static constexpr char BIT_FIELD_DELIMITERS[] = "| ,\t\n";
  // Between the names of a bit-field value's text.
  static constexpr char BIT_FIELD_SEPARATOR[] = " | ";

  EnumConverterClass(const EnumConverterClass&) = delete;
  EnumConverterClass& operator=(const EnumConverterClass&) = delete;

  // The registry, created by the first caller.
  static EnumConverterClass* Create_Instance();
  // The same: every user goes through it.
  static EnumConverterClass* Get_Instance();
  static bool Has_Instance();
  static void Destroy_Instance();

  // Destroys every enum.
  void Clear();

  // Enum definition files (KWData/EnumFiles.cpp) ---------------------------------------

  // Reads one enum definition file: the root's "name" attribute names the enum, "type"
  // "bitfield" (any case) makes it a bit-field enum; each child element is a value name
  // with its value as text (hexadecimal for a bit field, decimal otherwise; empty: the
  // next value). False at the first value that cannot be added (earlier ones stay).
  bool Load_Enum_File(const KW_string& path);
  // Clears the registry when it was initialised before, runs the callback (may be
  // null), then loads every enum file the listing names (paths relative to the
  // listing's folder). Initialised on success.
  bool System_Initialize(const KW_string& listing_path, bool (*callback)());
  // Writes every enum as one "EnumDataTable" XML file; false when it does not open or
  // a write fails (a full disk).
  bool Export_Enum_File(const KW_string& path);
  bool Is_Initialised() const { return Initialised; }

  // Registration ----------------------------------------------------------------------

  // Registers value_name = value in the enum (created on first use with the bit-field
  // argument; later arguments are ignored). True when the pair is registered afterwards.
  bool Add_Enum(const KW_string& enum_name, const KW_string& value_name, uint32_t value,
                bool bit_field);
  // Registers the name under Get_Next_Value (enum, bit_field) and reports that value.
  // Refused (false, nothing registered, value untouched) when the next value would wrap
  // past 32 bits.
  bool Add_Enum_Next(const KW_string& enum_name, const KW_string& value_name, bool bit_field,
                     uint32_t& value);
  bool Add_Enum_Next(const KW_string& enum_name, const KW_string& value_name, bool bit_field);
  // True at once when the name is registered; otherwise Add_Enum_Next.
  bool Add_Enum_If_Missing(const KW_string& enum_name, const KW_string& value_name, bool bit_field);

  // Queries ---------------------------------------------------------------------------

  bool Has_Value(const KW_string& enum_name, const KW_string& value_name) const;
  // Names registered; 0 for an unknown enum.
  uint32_t Get_Value_Count(const KW_string& enum_name) const;
  // The largest value added; false (value untouched) for an unknown enum.
  bool Find_Max_Value(const KW_string& enum_name, uint32_t& value) const;
  // The largest value added; 0 for an unknown enum.
  uint32_t Get_Max_Value(const KW_string& enum_name) const;
  // For an unknown or empty enum 1 (bit field) or 0; otherwise, with m = MaxValue,
  // bit field: 1 when m is 0, else m << 1 (32 bits); plain: m + 1 (32 bits). The
  // argument decides, not the enum's BitField.
  uint32_t Get_Next_Value(const KW_string& enum_name, bool bit_field) const;

  // A value name (a bit-field enum: names joined by delimiters, ORed; empty gives 0).
  bool String_To_UInt(const KW_string& enum_name, const KW_string& text, uint32_t& value) const;
  // The value's name (a bit-field enum: the names of its bits from bit 0 up, " | "
  // between them; 0 gives the empty text).
  bool UInt_To_String(const KW_string& enum_name, uint32_t value, KW_string& text) const;
  bool String_To_Name_CRC(const KW_string& enum_name, const KW_string& value_name,
                          uint32_t& crc) const;
  bool UInt_To_Name_CRC(const KW_string& enum_name, uint32_t value, uint32_t& crc) const;
  bool Name_CRC_To_UInt(const KW_string& enum_name, uint32_t crc, uint32_t& value) const;
  bool Name_CRC_To_String(const KW_string& enum_name, uint32_t crc, KW_string& name) const;

  // The enum's value table, read-only; null for an unknown enum. Valid until the next
  // registration or Clear.
  const ValueToStringMapType* Get_Enum_Vector(const KW_string& enum_name) const;
  // Appends {value, name} of every value (not cleared first), sorted by value then name
  // when asked; false (vector untouched) for an unknown enum.
  bool Get_Enum_Vector(const KW_string& enum_name, EnumValueVector& values, bool sort) const;

  // String_To_UInt into other integer types; the output is written only on success (the
  // 64-bit forms with a zero high word).
  bool String_To_Value(const KW_string& enum_name, const KW_string& text, uint32_t& value) const;
  bool String_To_Value(const KW_string& enum_name, const KW_string& text, int32_t& value) const;
  bool String_To_Value(const KW_string& enum_name, const KW_string& text, uint64_t& value) const;
  bool String_To_Value(const KW_string& enum_name, const KW_string& text, int64_t& value) const;

 private:
  template <typename T>
  friend class SingletonClass;
  EnumConverterClass() = default;

  // The enum of an upper-cased name, or null.
  const EnumDataStruct* Find_Enum(const KW_string& upper_enum_name) const;

  // Name form: the value of an upper-cased name, assigned (or ORed into) value.
  static bool Parse_Single_Enum_Value(const EnumDataStruct& data, const char* upper_name,
                                      uint32_t& value, bool accumulate);
  // Value form: the value's name, assigned to (or appended to) text.
  static bool Parse_Single_Enum_Value(const EnumDataStruct& data, uint32_t value, KW_string& text,
                                      bool append);
  static bool Bit_Field_String_To_UInt(const EnumDataStruct& data, const KW_string& upper_text,
                                       uint32_t& value);
  static bool UInt_To_Bit_Field_String(const EnumDataStruct& data, uint32_t value, KW_string& text);

  // Keyed by the name table entry of the upper-cased enum name (held by the data's Name).
  std::unordered_map<const NameTableEntryClass*, EnumDataStruct> Enums;
  bool Initialised = false;
};
