// Name interning against a mutex-guarded std::unordered_set<std::string>.
//
// 100,000 names are present (each held by one handle) before timing starts. Every
// benchmark runs on 8 threads; each thread walks the names from its own offset.
//   Lookup:  a NameRefClass made from an already interned string (acquire and release)
//            against lock + find + unlock in the baseline set.
//   Copy:    copying a handle (and dropping the copy) against copying the std::string.
// Compare items/second of the pairs measured in one run, not with earlier runs.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "KWCore/NameTable.h"

namespace {

constexpr size_t NAME_COUNT = 100000;
constexpr int THREADS = 8;

struct Names {
  std::vector<std::string> Texts;
  std::vector<NameRefClass> Handles;  // keeps every name present
  std::unordered_set<std::string> Baseline;
  std::mutex BaselineLock;

  Names() {
    Texts.reserve(NAME_COUNT);
    Handles.reserve(NAME_COUNT);
    for (size_t i = 0; i < NAME_COUNT; ++i) {
      Texts.push_back("Bench.Name." + std::to_string(i * 7919 % 1000003));
      Handles.emplace_back(std::string_view(Texts.back()));
      Baseline.insert(Texts.back());
    }
  }
};

Names& Get_Names() {
  static Names names;
  return names;
}

size_t Start_Index(const benchmark::State& state) {
  return size_t(state.thread_index()) * (NAME_COUNT / size_t(state.threads()));
}

void BM_NameRef_Lookup(benchmark::State& state) {
  Names& names = Get_Names();
  size_t i = Start_Index(state);
  for (auto _ : state) {
    NameRefClass name{std::string_view(names.Texts[i])};
    benchmark::DoNotOptimize(name.Get_Entry());
    if (++i == NAME_COUNT) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_NameRef_Lookup)->Threads(THREADS)->UseRealTime();

void BM_Mutex_Set_Lookup(benchmark::State& state) {
  Names& names = Get_Names();
  size_t i = Start_Index(state);
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(names.BaselineLock);
    auto found = names.Baseline.find(names.Texts[i]);
    benchmark::DoNotOptimize(&*found);
    if (++i == NAME_COUNT) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Mutex_Set_Lookup)->Threads(THREADS)->UseRealTime();

void BM_NameRef_Copy(benchmark::State& state) {
  Names& names = Get_Names();
  size_t i = Start_Index(state);
  for (auto _ : state) {
    NameRefClass copy = names.Handles[i];
    benchmark::DoNotOptimize(copy.Get_Entry());
    if (++i == NAME_COUNT) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_NameRef_Copy)->Threads(THREADS)->UseRealTime();

void BM_String_Copy(benchmark::State& state) {
  Names& names = Get_Names();
  size_t i = Start_Index(state);
  for (auto _ : state) {
    std::string copy = names.Texts[i];
    benchmark::DoNotOptimize(copy.data());
    if (++i == NAME_COUNT) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_String_Copy)->Threads(THREADS)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
