// CommandLineClass: the program's command line as named options.
//
// The line (the text after the program name) is split at blanks (0x20 only; a tab is
// an ordinary character). Each token is a flag NAME or a valued option NAME=value; the
// key is the name upper-cased ("a"-"z" only) and, for a valued option, keeps its "=":
// gameindex=3 is stored under "GAMEINDEX=" with value "3", IgnoreAsserts under
// "IGNOREASSERTS" with an empty value. Values keep their case. A value that starts
// with a double quote runs to the next double quote (both removed) or, without one, to
// the end of the line. A double quote anywhere else is an ordinary character.
//
// The option table keeps the first value of each key; the ordered list keeps every
// option in command-line order, repeats included. Queries upper-case the asked name
// and look it up as it is: no "=" is added or removed ("GAMEINDEX=" for the value of
// GAMEINDEX=3, "IGNOREASSERTS" for the flag).
//
// Numeric queries read the value as formatted stream extraction would (leading white
// space skipped, decimal with an optional sign, trailing text ignored; the char forms
// take one character). A value that does not convert (empty, no digits, a sign alone,
// out of range, a negative number for an unsigned type: "-1" is not read as its largest
// value) gives false and leaves the output untouched, as does an absent name or index.
//
// Thread safety: built once, then read-only; queries may run on any thread at once.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Types.h"

class CommandLineClass {
 public:
  // Null counts as an empty line.
  explicit CommandLineClass(const char* command_line);
  explicit CommandLineClass(const KW_string& command_line)
      : CommandLineClass(command_line.c_str()) {}

  bool Has_Option(const char* name) const;

  bool Get_Option_Value(const char* name, KW_string& out) const;
  // The value converted from UTF-8.
  bool Get_Option_Value(const char* name, KW_wstring& out) const;
  bool Get_Option_Value(const char* name, char& out) const;
  bool Get_Option_Value(const char* name, unsigned char& out) const;
  bool Get_Option_Value(const char* name, short& out) const;
  bool Get_Option_Value(const char* name, unsigned short& out) const;
  bool Get_Option_Value(const char* name, int& out) const;
  bool Get_Option_Value(const char* name, unsigned int& out) const;
  bool Get_Option_Value(const char* name, int64_t& out) const;
  bool Get_Option_Value(const char* name, uint64_t& out) const;

  // The value of the option at position index of the ordered list.
  bool Get_Option_Value(int index, KW_wstring& out) const;
  bool Get_Option_Value(int index, char& out) const;
  bool Get_Option_Value(int index, unsigned char& out) const;
  bool Get_Option_Value(int index, short& out) const;
  bool Get_Option_Value(int index, unsigned short& out) const;
  bool Get_Option_Value(int index, int& out) const;
  bool Get_Option_Value(int index, unsigned int& out) const;
  bool Get_Option_Value(int index, int64_t& out) const;
  bool Get_Option_Value(int index, uint64_t& out) const;

  // Options in the ordered list, repeats counted.
  int Get_Option_Count() const { return int(Options.size()); }
  // Position of the first option with this key; false when the key is absent.
  bool Get_Option_Index(const char* name, int& out) const;

 private:
  using OptionPair = std::pair<KW_string, KW_string>;

  void Parse(const char* line);
  void Add_Option(const KW_string& key_text, KW_string value);
  // The first value of the upper-cased name; null when absent.
  const KW_string* Find_Value(const char* name) const;
  const KW_string* Value_At(int index) const;

  std::unordered_map<KW_string, KW_string> Table;
  std::vector<OptionPair> Options;
};
