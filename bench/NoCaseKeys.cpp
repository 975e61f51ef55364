// A map keyed with the case-insensitive functors against std::unordered_map keyed by
// upper-cased copies (each look-up upper-cases its key first), 100k keys of 5 to 60
// letters, look-ups of present keys (in other letter case) and of absent keys. The
// ratio benchmark alternates both over the same look-ups and reports the median chunk
// ratio as "no_case/upper_copy" (goal: at most 1.0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "KWCore/NoCaseKeys.h"

namespace {

constexpr size_t KEY_COUNT = 100000;
// Five chunks walk the 100,000 keys once, so the 60 iterations of a ratio benchmark pass over them
// 12 times.
constexpr size_t CHUNK_LOOKUPS = 20000;

// Both maps hold the same keys with the same value, the key's index in Keys, so the two sides
// differ only in how they handle letter case.
struct Data {
  std::vector<std::string> Keys;
  std::vector<std::string> Present;  // the keys in other letter case
  std::vector<std::string> Absent;
  No_Case_String_Map<int> NoCase;
  std::unordered_map<std::string, int> Upper;
};

std::string Upper_Copy(const std::string& text) {
  std::string upper(text);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Built once, on the first call; the benchmarks call it ahead of their timing loops, so the set-up
// is not measured.
const Data& Get_Data() {
  static const Data data = [] {
    Data d;
    uint32_t seed = 2024;
    auto next = [&seed] {
      // Modulo 2^32 the lowest bit of this generator merely alternates, so the low eight bits are
      // dropped before next() & 1 picks a letter's case.
      seed = seed * 1664525u + 1013904223u;
      return seed >> 8;
    };
    auto make_key = [&] {
      std::string key(5 + next() % 56, ' ');
      for (char& c : key) c = char((next() & 1 ? 'a' : 'A') + next() % 26);
      return key;
    };
    while (d.Keys.size() < KEY_COUNT) {
      std::string key = make_key();
      // The upper-cased map doubles as the duplicate filter: "Hello" after "hELLO" fails to insert
      // and another key is drawn, so both maps end with KEY_COUNT entries.
      if (!d.Upper.emplace(Upper_Copy(key), int(d.Keys.size())).second) continue;
      d.NoCase.emplace(key, int(d.Keys.size()));
      d.Keys.push_back(key);
    }
    for (const std::string& key : d.Keys) {
      std::string other(key);
      for (char& c : other) c = char(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
      d.Present.push_back(other);
    }
    while (d.Absent.size() < KEY_COUNT) {
      // Stored keys consist of letters, so the "#" makes a key absent without a check.
      std::string key = make_key() + "#";
      d.Absent.push_back(key);
    }
    return d;
  }();
  return data;
}

// The caller's cursor carries over between calls and wraps at the end; keys must not be empty,
// since its size is the divisor.
int64_t Look_Up_No_Case(const Data& d, const std::vector<std::string>& keys, size_t& at, size_t count) {
  int64_t found = 0;
  for (size_t i = 0; i < count; ++i, at = (at + 1) % keys.size()) found += d.NoCase.count(keys[at]);
  return found;
}

// The upper-cased copy is made inside the loop because it is part of what this side's look-up
// costs.
int64_t Look_Up_Upper(const Data& d, const std::vector<std::string>& keys, size_t& at, size_t count) {
  int64_t found = 0;
  for (size_t i = 0; i < count; ++i, at = (at + 1) % keys.size()) found += d.Upper.count(Upper_Copy(keys[at]));
  return found;
}

template <bool PRESENT, bool NO_CASE>
void BM_Lookup(benchmark::State& state) {
  const Data& d = Get_Data();
  const std::vector<std::string>& keys = PRESENT ? d.Present : d.Absent;
  size_t at = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(NO_CASE ? Look_Up_No_Case(d, keys, at, 1) : Look_Up_Upper(d, keys, at, 1));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_TEMPLATE(BM_Lookup, true, true)->Name("BM_Lookup_Present/no_case");
BENCHMARK_TEMPLATE(BM_Lookup, true, false)->Name("BM_Lookup_Present/upper_copy");
BENCHMARK_TEMPLATE(BM_Lookup, false, true)->Name("BM_Lookup_Absent/no_case");
BENCHMARK_TEMPLATE(BM_Lookup, false, false)->Name("BM_Lookup_Absent/upper_copy");

// Each side has its own cursor, both starting at 0, so every ratio compares the same 20,000 keys.
template <bool PRESENT>
void BM_Lookup_Ratio(benchmark::State& state) {
  const Data& d = Get_Data();
  const std::vector<std::string>& keys = PRESENT ? d.Present : d.Absent;
  size_t at_a = 0, at_b = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Look_Up_No_Case(d, keys, at_a, CHUNK_LOOKUPS));
    const double a = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Look_Up_Upper(d, keys, at_b, CHUNK_LOOKUPS));
    const double b = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ratios.push_back(a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  // With 60 ratios this takes index 30 of the sorted list, the upper of the two middle values; a
  // few disturbed chunks barely move it.
  state.counters["no_case/upper_copy"] = ratios[ratios.size() / 2];
}
BENCHMARK_TEMPLATE(BM_Lookup_Ratio, true)->Name("BM_Lookup_Ratio/present")->Iterations(60);
BENCHMARK_TEMPLATE(BM_Lookup_Ratio, false)->Name("BM_Lookup_Ratio/absent")->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
