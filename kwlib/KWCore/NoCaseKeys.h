// Hash and key comparison of the case-insensitive string-keyed maps.
//
// Keys that differ only in the letters A-Z are the same key (tolower in the "C" locale;
// bytes 0x80-0xFF are left as they are). The hash is FNV-1 over a sample of the key:
// every (length / 10 + 1)th character from the first, each taken as a signed byte, so
// keys up to 9 characters use every character and longer ones about ten. Keys that
// differ only in a skipped character share a hash but stay different keys.
//
// Strings_Differ_No_Case answers whether two keys differ (0 means a match); standard
// maps need the opposite sense, which Strings_Equal_No_Case gives.
//
// Thread safety: stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "platform/Types.h"

struct Hash_String_No_Case {
  // The 32-bit hash, widened.
  size_t operator()(const KW_string& key) const { return Hash(key.data(), key.size()); }
  static uint32_t Hash(const char* key, size_t length);
};

struct Strings_Differ_No_Case {
  // 0 when the keys are equal ignoring case, 1 otherwise.
  int operator()(const KW_string& a, const KW_string& b) const;
};

struct Strings_Equal_No_Case {
  bool operator()(const KW_string& a, const KW_string& b) const {
    return Strings_Differ_No_Case()(a, b) == 0;
  }
};

// A standard hash map keyed without regard to case; an element keeps the key text of
// its first insertion.
template <typename Value>
using No_Case_String_Map =
    std::unordered_map<KW_string, Value, Hash_String_No_Case, Strings_Equal_No_Case>;
