#include "KWCore/LetterLabels.h"

bool Number_To_Letters(uint64_t value, KW_wstring& text, bool lower_case) {
  const char16_t first = lower_case ? u'a' : u'A';
  // At most 14 letters for a 64-bit value.
  char16_t letters[16];
  size_t count = 0;
  while (value > 0) {
    --value;
    letters[count++] = char16_t(first + value % 26);
    value /= 26;
  }
  // Gathered last letter first: reversed into the front of the text.
  KW_wstring label(letters, count);
  text.insert(0, KW_wstring(label.rbegin(), label.rend()));
  return true;
}

bool Number_To_Letters(uint32_t value, KW_wstring& text, bool lower_case) {
  return Number_To_Letters(uint64_t(value), text, lower_case);
}
