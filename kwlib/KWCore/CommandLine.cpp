/*
 * Splits a command line into options and hands their values out converted to the type the caller
 * asks for. Parsing stores an option twice: in a lookup table under its upper-cased key, and in a
 * list that keeps the order of the line. Getters by name search the table and getters by index the
 * list; both then share the same conversion helpers. A valued option's key includes its "=", so a
 * caller must ask for "W=" to find W=640, while a plain flag is found by its bare text.
 */
#include "KWCore/CommandLine.h"

#include <cstring>
#include <sstream>
#include <type_traits>

#include "KWCore/StringConvert.h"
#include "KWCore/StringUtils.h"

namespace {

constexpr char BLANK = ' ';
constexpr char QUOTE = '"';

// Formatted extraction into a temporary, so that a failed conversion leaves out alone.
template <typename T>
bool Convert_Value(const KW_string* value, T& out) {
  // A null pointer is how the lookups report an option that is not there.
  if (value == nullptr) return false;
  std::istringstream stream(*value);
  T converted{};
  // Leading whitespace is skipped and text after the converted part is ignored, so "12abc" read as
  // an int gives 12. An empty value or a number too large for T fails.
  if (!(stream >> converted)) return false;
  // The character type is left out because extraction reads it as one character, for which "-" is
  // a proper value.
  if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, unsigned char>) {
    // Extraction into an unsigned type negates a minus modulo 2^N, so "-1" would read as
    // the type's largest value: a negative number is out of range instead.
    const size_t first = value->find_first_not_of(" \t\n\v\f\r");
    // "-0" still passes, as it converts to 0.
    if (first != KW_string::npos && (*value)[first] == '-' && converted != 0) return false;
  }
  out = converted;
  return true;
}

// Succeeds for any option found, even one with an empty value, where the stream conversion would
// fail.
bool Convert_Wide(const KW_string* value, KW_wstring& out) {
  if (value == nullptr) return false;
  UTF8_To_Wide(out, *value);
  return true;
}

}  // namespace

CommandLineClass::CommandLineClass(const char* command_line) {
  if (command_line != nullptr) Parse(command_line);
}

// The line must not be null; the constructor checks that. For example, w=640 -Log name="A b" gives
// "W=" with 640, "-LOG" with an empty value, and "NAME=" with A b. Only the space separates
// options, so a tab becomes part of a key or value.
void CommandLineClass::Parse(const char* line) {
  const KW_string text(line);
  const size_t length = text.size();
  size_t at = text.find_first_not_of(BLANK);
  while (at != KW_string::npos && at < length) {
    // Whichever comes first decides the kind of option: a blank ends a flag, "=" starts a value.
    const size_t stop = text.find_first_of("= ", at);
    if (stop == KW_string::npos) {
      Add_Option(text.substr(at), KW_string());
      return;
    }
    if (text[stop] == BLANK) {
      Add_Option(text.substr(at, stop - at), KW_string());
      at = text.find_first_not_of(BLANK, stop);
      continue;
    }
    // A valued option: the key keeps its "=".
    const KW_string key_text = text.substr(at, stop + 1 - at);
    const size_t value_start = stop + 1;
    size_t resume;
    // A quote counts only directly after the "="; elsewhere it is an ordinary character.
    if (value_start < length && text[value_start] == QUOTE) {
      const size_t close = text.find(QUOTE, value_start + 1);
      if (close == KW_string::npos) {
        // Without a closing quote the value runs to the end of the line, blanks included.
        Add_Option(key_text, text.substr(value_start + 1));
        return;
      }
      Add_Option(key_text, text.substr(value_start + 1, close - value_start - 1));
      // No blank is needed after the closing quote: in a="x"b, the b starts a new option.
      resume = close + 1;
    } else {
      // Also the empty value before a blank or at the end of the line.
      const size_t blank = text.find(BLANK, value_start);
      // A further "=" stays in the value, so a=b=c gives "A=" with b=c.
      const size_t value_end = blank == KW_string::npos ? length : blank;
      Add_Option(key_text, text.substr(value_start, value_end - value_start));
      resume = value_end;
    }
    at = text.find_first_not_of(BLANK, resume);
  }
}

// Only the key is upper-cased; the value keeps its case.
void CommandLineClass::Add_Option(const KW_string& key_text, KW_string value) {
  KW_string key;
  String_To_Upper(key, key_text.c_str());
  // The table must get its copies first, because the next line moves both strings away.
  Table.emplace(key, value);
  Options.emplace_back(std::move(key), std::move(value));
}

// Upper-cases the name just as the stored keys were, which makes lookups ignore case.
const KW_string* CommandLineClass::Find_Value(const char* name) const {
  KW_string key;
  String_To_Upper(key, name);
  const auto found = Table.find(key);
  return found != Table.end() ? &found->second : nullptr;
}

const KW_string* CommandLineClass::Value_At(int index) const {
  // Testing for a negative index first keeps the cast to size_t meaningful. Indexes start at 0.
  if (index < 0 || size_t(index) >= Options.size()) return nullptr;
  return &Options[size_t(index)].second;
}

bool CommandLineClass::Has_Option(const char* name) const { return Find_Value(name) != nullptr; }

// Copies the value whole, without stream extraction, so blanks inside it survive. A flag gives
// true and an empty string.
bool CommandLineClass::Get_Option_Value(const char* name, KW_string& out) const {
  const KW_string* value = Find_Value(name);
  if (value == nullptr) return false;
  out = *value;
  return true;
}

bool CommandLineClass::Get_Option_Value(const char* name, KW_wstring& out) const {
  return Convert_Wide(Find_Value(name), out);
}

bool CommandLineClass::Get_Option_Value(const char* name, char& out) const {
  return Convert_Value(Find_Value(name), out);
}

// Reads a character, not a number: the value "7" gives the character '7', and of "42" only '4' is
// taken.
bool CommandLineClass::Get_Option_Value(const char* name, unsigned char& out) const {
  return Convert_Value(Find_Value(name), out);
}

bool CommandLineClass::Get_Option_Value(const char* name, short& out) const {
  return Convert_Value(Find_Value(name), out);
}

bool CommandLineClass::Get_Option_Value(const char* name, unsigned short& out) const {
  return Convert_Value(Find_Value(name), out);
}

bool CommandLineClass::Get_Option_Value(const char* name, int& out) const {
  return Convert_Value(Find_Value(name), out);
}

bool CommandLineClass::Get_Option_Value(const char* name, unsigned int& out) const {
  return Convert_Value(Find_Value(name), out);
}

bool CommandLineClass::Get_Option_Value(const char* name, int64_t& out) const {
  return Convert_Value(Find_Value(name), out);
}

bool CommandLineClass::Get_Option_Value(const char* name, uint64_t& out) const {
  return Convert_Value(Find_Value(name), out);
}

// The index counts options in line order, repeats and flags included, so each occurrence of a
// repeated key can be read.
bool CommandLineClass::Get_Option_Value(int index, KW_wstring& out) const {
  return Convert_Wide(Value_At(index), out);
}

bool CommandLineClass::Get_Option_Value(int index, char& out) const {
  return Convert_Value(Value_At(index), out);
}

bool CommandLineClass::Get_Option_Value(int index, unsigned char& out) const {
  return Convert_Value(Value_At(index), out);
}

bool CommandLineClass::Get_Option_Value(int index, short& out) const {
  return Convert_Value(Value_At(index), out);
}

bool CommandLineClass::Get_Option_Value(int index, unsigned short& out) const {
  return Convert_Value(Value_At(index), out);
}

bool CommandLineClass::Get_Option_Value(int index, int& out) const {
  return Convert_Value(Value_At(index), out);
}

bool CommandLineClass::Get_Option_Value(int index, unsigned int& out) const {
  return Convert_Value(Value_At(index), out);
}

bool CommandLineClass::Get_Option_Value(int index, int64_t& out) const {
  return Convert_Value(Value_At(index), out);
}

bool CommandLineClass::Get_Option_Value(int index, uint64_t& out) const {
  return Convert_Value(Value_At(index), out);
}

bool CommandLineClass::Get_Option_Index(const char* name, int& out) const {
  KW_string key;
  String_To_Upper(key, name);
  if (Table.find(key) == Table.end()) return false;
  // The table holds no positions, so the list is searched from the front; for a=1 A=2 the name
  // "a=" gives index 0.
  for (size_t i = 0; i < Options.size(); ++i) {
    if (Options[i].first != key) continue;
    out = int(i);
    return true;
  }
  return false;
}
