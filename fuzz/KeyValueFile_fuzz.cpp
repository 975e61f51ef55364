// Settings text of arbitrary bytes: parsed (with reference expansion, whose steps stay
// within their bound for the input's size), written out, and parsed again. Where
// nothing changes meaning on the way (no references left, no key that would read back
// as a comment, no line too long, no value with blanks at its ends), the second parse
// must give the same entries and the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "KWCore/KeyValueFile.h"
#include "KWCore/StringUtils.h"

namespace {

void Check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "KeyValueFile_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}

bool Round_Trip_Is_Exact(const KeyValueFileClass& file) {
  for (const auto& [hash, entry] : file.Get_Entries()) {
    const KW_string& key = entry.first;
    const KW_string& value = entry.second;
    if (!key.empty() && key[0] == '#') return false;
    if (key.find("${") != KW_string::npos || value.find("${") != KW_string::npos) return false;
    if (key.size() + 1 + value.size() >= KEY_VALUE_LINE_BUFFER) return false;
    // An expansion can leave blanks at a value's ends, which a parse trims again.
    KW_string trimmed;
    String_Trim(trimmed, value);
    if (trimmed != value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  KeyValueFileClass file;
  const bool parsed = file.Parse(input);
  // The expansion's steps are bounded by what its entries weigh, at most the input.
  Check(file.Get_Expansion_Work() <= Key_Value_Expansion_Work_Limit(size));

  for (const auto& [hash, entry] : file.Get_Entries()) {
    Check(KeyValueFileClass::Key_Hash(entry.first) == hash);
    Check(entry.second.size() <= KEY_VALUE_MAX_EXPANDED_LENGTH ||
          entry.second.size() < KEY_VALUE_LINE_BUFFER);
    KW_string value;
    Check(file.Get_Value(entry.first, value) && value == entry.second);
  }

  std::ostringstream saved;
  Check(file.Save(saved));
  const std::string text = saved.str();

  std::istringstream again_input(text);
  KeyValueFileClass again;
  const bool parsed_again = again.Parse(again_input);
  if (parsed && Round_Trip_Is_Exact(file)) {
    Check(parsed_again);
    Check(again.Get_Entries() == file.Get_Entries());
    std::ostringstream saved_again;
    Check(again.Save(saved_again) && saved_again.str() == text);
  }
  return 0;
}
