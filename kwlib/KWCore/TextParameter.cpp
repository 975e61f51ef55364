/*
 * Keeps a value for a game text as a type tag with either 64 raw bits or an owned string, turns it
 * into text, and puts a list of such values into a template. The setters free the old string
 * before they store a new value, so the tag tells Append_To_Text which field to read.
 * Format_Text_With_Parameters fetches the template through a process-wide hook, then takes the
 * parameters in order, trying the name first and the position second.
 */
#include "KWCore/TextParameter.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>

#include "KWCore/NumberFormat.h"
#include "KWCore/StringConvert.h"
#include "KWCore/StringUtils.h"

namespace {

std::atomic<FindGameTextHook> g_find_text{nullptr};

bool Find_Text(const KW_string& id, KW_wstring& out, int32_t a, int32_t b, bool use_arguments) {
  // Loaded once, so a hook removed by another thread between the null check and the call cannot
  // turn this into a call through null.
  FindGameTextHook hook = g_find_text.load(std::memory_order_acquire);
  return hook != nullptr && hook(id, out, a, b, use_arguments);
}

// "%f" (6 decimals) for a negative precision, else "%.*f"; never locale-dependent.
void Format_Float(float value, int32_t precision, KW_wstring& out) {
  char buffer[400];  // the largest float in fixed form with a few hundred decimals
  // At most 300 decimals: with a sign, the 39 integer digits of the largest float and the point
  // that makes 341 characters, which fits the buffer.
  const int32_t digits = precision < 0 ? 6 : std::min(precision, 300);
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, double(value), std::chars_format::fixed, digits);
  // A failed conversion gives an empty text.
  if (ec != std::errc()) end = buffer;
  // to_chars writes no terminator, so the length comes from end; the characters are ASCII and each
  // becomes one wide unit.
  out.assign(buffer, end);
}

}  // namespace

TextParameterClass::TextParameterClass(const char* text_id, const KW_string& name) : Name(name) {
  Set_String(text_id);
}

TextParameterClass::TextParameterClass(const KW_string& text_id, const KW_string& name)
    : Type(TEXT_PARAMETER_TEXT_ID), Name(name), Text_Id(std::make_unique<KW_string>(text_id)) {}

TextParameterClass::TextParameterClass(const char16_t* text, const KW_string& name) : Name(name) {
  Set_Wide_String(text);
}

TextParameterClass::TextParameterClass(const KW_wstring& text, const KW_string& name)
    : Type(TEXT_PARAMETER_WIDE_TEXT), Name(name), Wide_Text(std::make_unique<KW_wstring>(text)) {}

TextParameterClass::TextParameterClass(int32_t value, const KW_string& name) : Name(name) {
  Set_Int32(value);
}
TextParameterClass::TextParameterClass(uint32_t value, const KW_string& name) : Name(name) {
  Set_UInt32(value);
}
TextParameterClass::TextParameterClass(int64_t value, const KW_string& name) : Name(name) {
  Set_Int64(value);
}
TextParameterClass::TextParameterClass(uint64_t value, const KW_string& name) : Name(name) {
  Set_UInt64(value);
}
TextParameterClass::TextParameterClass(float value, const KW_string& name) : Name(name) {
  Set_Float(value);
}

// Resets both pointers, so callers need not know which type was held before.
void TextParameterClass::Free_Strings() {
  Text_Id.reset();
  Wide_Text.reset();
}

void TextParameterClass::Set_Int32(int32_t value) {
  Free_Strings();
  Type = TEXT_PARAMETER_INT32;
  // Going through uint32_t keeps the sign out of the high word: -1 is stored as
  // 0x00000000FFFFFFFF, and Append_To_Text narrows it the same way back.
  Bits = uint32_t(value);
}
void TextParameterClass::Set_UInt32(uint32_t value) {
  Free_Strings();
  Type = TEXT_PARAMETER_UINT32;
  Bits = value;
}
void TextParameterClass::Set_Int64(int64_t value) {
  Free_Strings();
  Type = TEXT_PARAMETER_INT64;
  Bits = uint64_t(value);
}
void TextParameterClass::Set_UInt64(uint64_t value) {
  Free_Strings();
  Type = TEXT_PARAMETER_UINT64;
  Bits = value;
}
void TextParameterClass::Set_Float(float value) {
  Free_Strings();
  Type = TEXT_PARAMETER_FLOAT;
  // Stores the bit pattern, not a converted number: 1.5f becomes 0x3FC00000.
  Bits = std::bit_cast<uint32_t>(value);
}

void TextParameterClass::Set_String(const char* text_id) {
  Free_Strings();
  // Null becomes an empty string, so Text_Id is set whenever the type says so; Append_To_Text
  // dereferences it without a check.
  Text_Id = std::make_unique<KW_string>(text_id != nullptr ? text_id : "");
  Type = TEXT_PARAMETER_TEXT_ID;
}

void TextParameterClass::Set_Wide_String(const char16_t* text) {
  Free_Strings();
  Wide_Text = std::make_unique<KW_wstring>(text != nullptr ? text : u"");
  Type = TEXT_PARAMETER_WIDE_TEXT;
}

void TextParameterClass::Assign(const TextParameterClass& other) {
  // Without this test Clear would free the strings that are about to be copied.
  if (&other == this) return;
  Clear();
  Type = other.Type;
  Precision = other.Precision;
  Name = other.Name;
  Bits = other.Bits;
  if (other.Text_Id) Text_Id = std::make_unique<KW_string>(*other.Text_Id);
  if (other.Wide_Text) Wide_Text = std::make_unique<KW_wstring>(*other.Wide_Text);
}

void TextParameterClass::Clear() {
  Free_Strings();
  Type = TEXT_PARAMETER_NONE;
  Name.clear();
  Bits = 0;
}

// Replaces the content of out and does not add to it, whatever the name suggests.
bool TextParameterClass::Append_To_Text(KW_wstring& out) const {
  switch (Type) {
    case TEXT_PARAMETER_INT32:
      return Format_Number_With_Separators(int32_t(uint32_t(Bits)), out);
    case TEXT_PARAMETER_UINT32:
      return Format_Number_With_Separators(uint32_t(Bits), out);
    case TEXT_PARAMETER_INT64:
      return Format_Number_With_Separators(int64_t(Bits), out);
    case TEXT_PARAMETER_UINT64:
      return Format_Number_With_Separators(Bits, out);
    case TEXT_PARAMETER_FLOAT:
      Format_Float(std::bit_cast<float>(uint32_t(Bits)), Precision, out);
      return true;
    case TEXT_PARAMETER_TEXT_ID:
      out.clear();
      // The id is looked up at each call, without arguments, so the same parameter can print its
      // id now and the game's text once a hook is installed.
      if (!Find_Text(*Text_Id, out, 0, 0, false)) UTF8_To_Wide(out, *Text_Id);
      return true;
    case TEXT_PARAMETER_WIDE_TEXT:
      out = *Wide_Text;
      return true;
    default:
      return false;
  }
}

FindGameTextHook Set_Find_Game_Text_Hook(FindGameTextHook hook) {
  return g_find_text.exchange(hook, std::memory_order_acq_rel);
}

bool Format_Text_With_Parameters(const KW_string& text_id, int32_t a, int32_t b,
                                 bool use_arguments,
                                 const std::vector<TextParameterClass>& parameters,
                                 KW_wstring& out) {
  if (!Find_Text(text_id, out, a, b, use_arguments)) return false;
  KW_wstring value;
  KW_wstring name;
  KW_wstring token;
  // The result never grows past the numbered placeholders' limit (or the template, when
  // longer), so each parameter costs at most that much and the call stays linear in the
  // number of parameters, however long their values.
  const size_t limit = std::max(NUMBERED_TOKEN_MAX_RESULT_LENGTH, out.size());
  for (size_t i = 0; i < parameters.size(); ++i) {
    const TextParameterClass& parameter = parameters[i];
    // A parameter without a value is passed over, but i still advances, so the later ones keep
    // their positions.
    if (!parameter.Append_To_Text(value)) continue;
    if (!parameter.Get_Name().empty()) {
      UTF8_To_Wide(name, parameter.Get_Name());
      // A cheap first test that ignores the length of the token to be removed; only when it fails
      // is the token built and searched for.
      if (out.size() + value.size() > limit) {
        // It might pass the limit: a named token that is there stays as it is.
        token = u"##{";
        token.append(name.c_str());
        token += u'}';
        // The exact test. In a 17-unit template with a 5-unit token, a value of limit - 12 units
        // gives exactly the limit and goes in. A name that the template lacks falls through to its
        // position.
        if (out.find(token) != KW_wstring::npos && out.size() - token.size() + value.size() > limit) {
          continue;
        }
      }
      if (Replace_Named_Token(out, value, name)) continue;
    }
    // An unnamed parameter without a marker ends the substitution, even for named ones after it; a
    // named one that finds no place does not.
    if (!Replace_Numbered_Token(out, value, int32_t(i)) && parameter.Get_Name().empty()) break;
  }
  return true;
}
