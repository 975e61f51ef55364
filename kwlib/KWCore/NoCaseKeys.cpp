/*
 * Computes the sampled, case-blind hash of a key and the key comparison that goes with it, the
 * hash taking at most ten characters.
 */
#include "KWCore/NoCaseKeys.h"

#include <cctype>

#include "KWCore/InlineUtils.h"

uint32_t Hash_String_No_Case::Hash(const char* key, size_t length) {
  const size_t stride = length / 10 + 1;
  uint32_t hash = 0x811C9DC5u;
  for (size_t i = 0; i < length; i += stride) {
    // tolower of the unsigned byte leaves 0x80-0xFF alone; the byte then enters signed.
    const int lower = std::tolower(static_cast<unsigned char>(key[i]));
    const int32_t c = static_cast<signed char>(lower);
    hash = (hash * 16777619u) ^ static_cast<uint32_t>(c);
  }
  return hash;
}

int Strings_Differ_No_Case::operator()(const KW_string& a, const KW_string& b) const {
  // Sizes come first because Equal_No_Case gets no end for b.
  if (a.size() != b.size()) return 1;
  return Equal_No_Case(a.data(), a.data() + a.size(), b.data()) ? 0 : 1;
}
