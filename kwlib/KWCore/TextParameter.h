// TextParameterClass: one named value put into a game-text template, and
// Format_Text_With_Parameters, which looks the template up and substitutes the values.
//
// A parameter replaces the first "##{name}" marker when it has a name that the
// template holds, else every "##i" of its position i. Text ids (type 6) are looked up
// through the game-text hook; until the game text installs it every id is "not found":
// a type-6 value prints its id and Format_Text_With_Parameters answers false.
//
// Ownership: a parameter owns the strings of types 6 and 7.
// Thread safety: a parameter is a value; the hook is swapped atomically.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Types.h"

enum TextParameterType : uint32_t {
  TEXT_PARAMETER_NONE = 0,
  TEXT_PARAMETER_INT32 = 1,
  TEXT_PARAMETER_UINT32 = 2,
  TEXT_PARAMETER_INT64 = 3,
  TEXT_PARAMETER_UINT64 = 4,
  TEXT_PARAMETER_FLOAT = 5,
  TEXT_PARAMETER_TEXT_ID = 6,
  TEXT_PARAMETER_WIDE_TEXT = 7,
};

class TextParameterClass {
 public:
  TextParameterClass() = default;
  TextParameterClass(const char* text_id, const KW_string& name);
  TextParameterClass(const KW_string& text_id, const KW_string& name);
  TextParameterClass(const char16_t* text, const KW_string& name);
  TextParameterClass(const KW_wstring& text, const KW_string& name);
  TextParameterClass(int32_t value, const KW_string& name);
  TextParameterClass(uint32_t value, const KW_string& name);
  TextParameterClass(int64_t value, const KW_string& name);
  TextParameterClass(uint64_t value, const KW_string& name);
  TextParameterClass(float value, const KW_string& name);
  TextParameterClass(const TextParameterClass& other) { Assign(other); }
  TextParameterClass& operator=(const TextParameterClass& other) {
    Assign(other);
    return *this;
  }
  ~TextParameterClass() = default;

  // Value setters: type and value only (name and precision stay).
  void Set_Int32(int32_t value);
  void Set_UInt32(uint32_t value);
  void Set_Int64(int64_t value);
  void Set_UInt64(uint64_t value);
  void Set_Float(float value);
  // Free an owned string first; name and precision stay.
  void Set_String(const char* text_id);
  void Set_Wide_String(const char16_t* text);

  // Clear, then copy type, precision, name and value (owned strings cloned); nothing
  // for self-assignment.
  void Assign(const TextParameterClass& other);
  // Frees an owned string; type 0, empty name; the precision stays.
  void Clear();

  // out = the value's text; false for type 0 or an unknown type (out untouched).
  bool Append_To_Text(KW_wstring& out) const;

  uint32_t Get_Type() const { return Type; }
  int32_t Get_Precision() const { return Precision; }
  void Set_Precision(int32_t precision) { Precision = precision; }
  const KW_string& Get_Name() const { return Name; }
  // The owned strings (null for other types).
  const KW_string* Get_Text_Id() const { return Text_Id.get(); }
  const KW_wstring* Get_Wide_Text() const { return Wide_Text.get(); }

 private:
  void Free_Strings();

  uint32_t Type = TEXT_PARAMETER_NONE;
  int32_t Precision = -1;
  KW_string Name;
  uint64_t Bits = 0;  // types 1 to 5: the integer (32-bit types in the low word) or float bits
  std::unique_ptr<KW_string> Text_Id;
  std::unique_ptr<KW_wstring> Wide_Text;
};

// The game text's lookup: the text for id into out, formatted with a and b when
// use_arguments is set; false when the id is not found.
using FindGameTextHook = bool (*)(const KW_string& id, KW_wstring& out, int32_t a, int32_t b,
                                  bool use_arguments);
// Installs the lookup (null: none) and returns the previous one.
FindGameTextHook Set_Find_Game_Text_Hook(FindGameTextHook hook);

// Looks the template up (with the three format arguments) into out and substitutes
// the parameters; false when the template is not found (out as the lookup left it).
// The result is at most NUMBERED_TOKEN_MAX_RESULT_LENGTH units (KWCore/StringUtils.h),
// or the template's length when longer: a named value that would make it longer is not
// put in and its token stays (numbered ones likewise). Each parameter costs at
// most about that length.
bool Format_Text_With_Parameters(const KW_string& text_id, int32_t a, int32_t b,
                                 bool use_arguments,
                                 const std::vector<TextParameterClass>& parameters,
                                 KW_wstring& out);
