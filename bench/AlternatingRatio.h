// The figure of a benchmark with a named baseline: each iteration times both sides, in
// alternating order, and the median of the iterations' ratios (ours over theirs) is
// reported as the counter `name`, so a load that comes and goes on the machine falls
// on both sides alike. Both sides are timed in the calling thread's CPU time: time spent
// waiting for a core on a shared machine lands on neither. `items` per side and
// iteration, when given, set the items processed.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <time.h>

#include <cstdint>
#include <vector>

inline double Thread_Nanoseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

template <typename Work>
double Nanoseconds(Work work) {
  const double start = Thread_Nanoseconds();
  work();
  return Thread_Nanoseconds() - start;
}

template <typename Ours, typename Theirs>
void Run_Alternating_Ratio(benchmark::State& state, const char* name, Ours ours, Theirs theirs,
                           int64_t items = 0) {
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double ours_ns = 0;
    double theirs_ns = 0;
    auto run_ours = [&] { ours_ns = Nanoseconds(ours); };
    auto run_theirs = [&] { theirs_ns = Nanoseconds(theirs); };
    if (ours_first) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
    ours_first = !ours_first;
    ratios.push_back(ours_ns / theirs_ns);
  }
  if (items > 0) state.SetItemsProcessed(int64_t(state.iterations()) * items);
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters[name] = ratios[ratios.size() / 2];
}
