// Hash and key comparison of the case-insensitive string-keyed maps.
//
// Keys that differ only in the letters A-Z are the same key (tolower in the "C" locale;
// bytes 0x80-0xFF are left as they are). The hash is FNV-1 over a sample of the key:
// every (length / 10 + 1)th character from the first, each taken as a signed byte, so
// keys up to 9 characters use every character and longer ones about ten. Keys that
// differ only in a skipped character share a hash but stay different keys.
//
// That sampled hash suits the library's own names. Names that come from outside (a
// server's reply headers) go into No_Case_Whole_Key_Map, whose hash
// (Hash_Whole_String_No_Case) reads every byte of the key and starts from a seed drawn
// once per process, so that names chosen to differ only where the sample skips, or
// chosen against a known hash, do not pile into one bucket. Lookup and key comparison
// are the same in both maps.
//
// Strings_Differ_No_Case answers whether two keys differ (0 means a match); standard
// maps need the opposite sense, which Strings_Equal_No_Case gives.
//
// Thread safety: stateless but for the whole-key hash's seed, set once on first use
// (a thread-safe static).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <unordered_map>

#include "platform/Types.h"

// tolower in the "C" locale, inline: only A-Z change.
inline uint8_t Fold_Letter_Case(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }

struct Hash_String_No_Case {
  // The 32-bit hash, widened.
  size_t operator()(const KW_string& key) const { return Hash(key.data(), key.size()); }
  static uint32_t Hash(const char* key, size_t length) {
    const size_t stride = length / 10 + 1;
    uint32_t hash = 0x811C9DC5u;
    for (size_t i = 0; i < length; i += stride) {
      // The folded byte enters as a signed byte: 0x80 is -128.
      const int32_t c = static_cast<int8_t>(Fold_Letter_Case(static_cast<uint8_t>(key[i])));
      hash = (hash * 16777619u) ^ static_cast<uint32_t>(c);
    }
    return hash;
  }
};

struct Hash_Whole_String_No_Case {
  size_t operator()(const KW_string& key) const { return Hash(key.data(), key.size()); }
  // FNV-1a over every folded byte from the process's seed, then a final mix so that
  // every bit of the result depends on every byte.
  static uint64_t Hash(const char* key, size_t length) {
    uint64_t hash = Seed() ^ 0xCBF29CE484222325ull;
    for (size_t i = 0; i < length; ++i)
      hash = (hash ^ Fold_Letter_Case(static_cast<uint8_t>(key[i]))) * 0x100000001B3ull;
    hash ^= length;
    hash = (hash ^ (hash >> 30)) * 0xBF58476D1CE4E5B9ull;
    hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EBull;
    return hash ^ (hash >> 31);
  }
  static uint64_t Seed() {
    static const uint64_t seed = [] {
      std::random_device device;
      return (uint64_t(device()) << 32) ^ device();
    }();
    return seed;
  }
};

struct Strings_Differ_No_Case {
  // 0 when the keys are equal ignoring case, 1 otherwise (lengths first).
  int operator()(const KW_string& a, const KW_string& b) const {
    if (a.size() != b.size()) return 1;
    for (size_t i = 0; i < a.size(); ++i) {
      const auto x = static_cast<uint8_t>(a[i]);
      const auto y = static_cast<uint8_t>(b[i]);
      if (x != y && Fold_Letter_Case(x) != Fold_Letter_Case(y)) return 1;
    }
    return 0;
  }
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

// The same map for keys from outside: only the hash differs.
template <typename Value>
using No_Case_Whole_Key_Map =
    std::unordered_map<KW_string, Value, Hash_Whole_String_No_Case, Strings_Equal_No_Case>;
