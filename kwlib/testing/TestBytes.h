// Byte-buffer helpers that tests of several folders share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kw_test {

using Bytes = std::vector<uint8_t>;

// The bytes of a text, without terminator.
inline Bytes To_Bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// n bytes, one draw of rng each.
inline Bytes Random_Bytes(std::mt19937& rng, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// n bytes from a generator seeded with seed.
inline Bytes Random_Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  return Random_Bytes(rng, n);
}

}  // namespace kw_test
