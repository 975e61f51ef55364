// Seeds of the round-trip suites: each suite writes random values and shapes with the
// project's writer from a fixed list of seeds and reads them back with its reader. The
// ordinary run takes `count` seeds; KW_ROUND_TRIP_SEEDS=<n> takes n for a longer local
// run, KW_ROUND_TRIP_SEED=<s> takes the one seed a failure message named.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace round_trip {

inline std::vector<uint32_t> Seeds(uint32_t count) {
  if (const char* one = std::getenv("KW_ROUND_TRIP_SEED"); one != nullptr && *one != '\0')
    return {uint32_t(std::strtoul(one, nullptr, 10))};
  if (const char* many = std::getenv("KW_ROUND_TRIP_SEEDS"); many != nullptr && *many != '\0') {
    const unsigned long n = std::strtoul(many, nullptr, 10);
    if (n > 0) count = uint32_t(n);
  }
  std::vector<uint32_t> seeds;
  for (uint32_t i = 1; i <= count; ++i) seeds.push_back(i);
  return seeds;
}

inline std::string Seed_Text(uint32_t seed) {
  return "seed " + std::to_string(seed) + " (KW_ROUND_TRIP_SEED=" + std::to_string(seed) + ")";
}

// A small random source with the helpers the suites use.
class Random {
 public:
  explicit Random(uint32_t seed) : Engine(seed * 2654435761u + 12345u) {}
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : uint32_t(Engine() % n); }
  uint32_t Between(uint32_t low, uint32_t high) { return low + Below(high - low + 1); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  uint32_t Next() { return uint32_t(Engine()); }
  uint64_t Next64() { return (uint64_t(Next()) << 32) | Next(); }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = uint8_t(Next());
    return out;
  }

 private:
  std::mt19937 Engine;
};

}  // namespace round_trip
