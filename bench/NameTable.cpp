// Name interning against a mutex-guarded std::unordered_set<std::string>.
//
// 100,000 names are present (each held by one handle) before timing starts. Every
// benchmark runs rounds of 100,000 steps on each of its threads, one thread per core the
// process may run on (at most 8), each thread walking the names from its own offset;
// rounds alternate the sides (AlternatingRatio.h), 31 pairs, and the counter is the
// median of ours over the baseline's.
//   Lookup:  a NameRefClass made from an already interned string (acquire and release)
//            against lock + find + unlock in the baseline set: ratio_vs_mutex_set. Waiting
//            for the lock is the baseline's cost, so a round is each thread's wall-clock
//            time less its time waiting for a core, summed over the threads. No more
//            threads than cores: a thread preempted while holding the lock would stall
//            the others for a time slice, which is the scheduler's cost, not the set's.
//   Copy:    copying a handle (and dropping the copy) against copying the std::string,
//            in the process's CPU time: ratio_vs_string.
// Goal: at least as fast as the baseline in both (ratio at most 1.0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "AlternatingRatio.h"
#include "KWCore/NameTable.h"

namespace {

constexpr size_t NAME_COUNT = 100000;
constexpr int MAX_THREADS = 8;

int Thread_Count() { return std::min(MAX_THREADS, Usable_Cores()); }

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

constexpr size_t STEPS_PER_ROUND = 100000;  // per thread

// Each thread walks the names from its own offset.
template <typename Step>
void Walk_Names(int thread, int threads, Step step) {
  size_t i = size_t(thread) * (NAME_COUNT / size_t(threads));
  for (size_t n = 0; n < STEPS_PER_ROUND; ++n) {
    step(i);
    if (++i == NAME_COUNT) i = 0;
  }
}

void BM_Lookup_Vs_Mutex_Set(benchmark::State& state) {
  Names& names = Get_Names();
  const int threads = Thread_Count();
  Run_Alternating_Threaded_Ratio(
      state, "ratio_vs_mutex_set", threads,
      [&](int thread) {
        Walk_Names(thread, threads, [&](size_t i) {
          NameRefClass name{std::string_view(names.Texts[i])};
          benchmark::DoNotOptimize(name.Get_Entry());
        });
      },
      [&](int thread) {
        Walk_Names(thread, threads, [&](size_t i) {
          std::lock_guard<std::mutex> lock(names.BaselineLock);
          auto found = names.Baseline.find(names.Texts[i]);
          benchmark::DoNotOptimize(&*found);
        });
      },
      0, RoundTime::Running_Or_Blocked);
}
BENCHMARK(BM_Lookup_Vs_Mutex_Set)->Iterations(31)->Unit(benchmark::kMillisecond);

void BM_Copy_Vs_String(benchmark::State& state) {
  Names& names = Get_Names();
  const int threads = Thread_Count();
  Run_Alternating_Threaded_Ratio(
      state, "ratio_vs_string", threads,
      [&](int thread) {
        Walk_Names(thread, threads, [&](size_t i) {
          NameRefClass copy = names.Handles[i];
          benchmark::DoNotOptimize(copy.Get_Entry());
        });
      },
      [&](int thread) {
        Walk_Names(thread, threads, [&](size_t i) {
          std::string copy = names.Texts[i];
          benchmark::DoNotOptimize(copy.data());
        });
      });
}
BENCHMARK(BM_Copy_Vs_String)->Iterations(31)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
