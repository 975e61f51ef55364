// Settings text of arbitrary bytes: parsed (with reference expansion, whose steps stay
// within their bound for the input's size), written out, and parsed again. Save writes
// exactly when every entry reads back (Entry_Reads_Back) and the text fits, else
// nothing; where it wrote and no references are left to change meaning, the second
// parse must give the same entries and the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "KWCore/KeyValueFile.h"

namespace {

void Check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "KeyValueFile_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}

bool Has_References(const KeyValueFileClass& file) {
  for (const auto& [hash, entry] : file.Get_Entries()) {
    if (entry.first.find("${") != KW_string::npos || entry.second.find("${") != KW_string::npos)
      return true;
  }
  return false;
}

bool Every_Entry_Reads_Back(const KeyValueFileClass& file) {
  size_t text = 0;
  for (const auto& [hash, entry] : file.Get_Entries()) {
    if (!KeyValueFileClass::Entry_Reads_Back(entry.first, entry.second)) return false;
    text += entry.first.size() + entry.second.size() + 2;
  }
  return text <= KEY_VALUE_MAX_FILE_BYTES;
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
  const bool written = file.Save(saved);
  Check(written == Every_Entry_Reads_Back(file));
  const std::string text = saved.str();
  if (!written) {
    Check(text.empty());
    return 0;
  }

  std::istringstream again_input(text);
  KeyValueFileClass again;
  const bool parsed_again = again.Parse(again_input);
  if (parsed && !Has_References(file)) {
    Check(parsed_again);
    Check(again.Get_Entries() == file.Get_Entries());
    std::ostringstream saved_again;
    Check(again.Save(saved_again) && saved_again.str() == text);
  }
  return 0;
}
