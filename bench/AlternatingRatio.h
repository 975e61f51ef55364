// The figure of a benchmark with a named baseline: each iteration times both sides, in
// alternating order, and the median of the iterations' ratios (ours over theirs) is
// reported as the counter `name`, so a load that comes and goes on the machine falls
// on both sides alike.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

template <typename Work>
double Nanoseconds(Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

template <typename Ours, typename Theirs>
void Run_Alternating_Ratio(benchmark::State& state, const char* name, Ours ours, Theirs theirs) {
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
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters[name] = ratios[ratios.size() / 2];
}
