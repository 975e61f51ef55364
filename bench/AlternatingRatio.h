// The figure of a benchmark with a named baseline: each iteration times both sides, in
// alternating order, and the median of the iterations' ratios (ours over theirs) is
// reported as the counter `name`, so a load that comes and goes on the machine falls
// on both sides alike. Both sides are timed in the calling thread's CPU time: time spent
// waiting for a core on a shared machine lands on neither. `items` per side and
// iteration, when given, set the items processed. Each side runs once untimed before the
// pairs, so the first touch of its inputs and outputs (page faults, cold caches, tables
// built on first use) lands on neither side's figure.
//
// Run_Alternating_Threaded_Ratio does the same for work that runs on several threads at
// once: a round starts every thread on one side's work and ends when all have finished,
// and is timed in the process's CPU time (or by the clock given: the wall clock where
// waiting is the cost being compared, as with a contended lock).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <time.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

inline double Clock_Nanoseconds(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

inline double Thread_Nanoseconds() { return Clock_Nanoseconds(CLOCK_THREAD_CPUTIME_ID); }

inline void Report_Median_Ratio(benchmark::State& state, const char* name, std::vector<double>& ratios) {
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters[name] = ratios[ratios.size() / 2];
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
  ours();
  theirs();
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
  Report_Median_Ratio(state, name, ratios);
}

// `ours(thread)` and `theirs(thread)` are one round's work of thread 0..threads-1. The
// threads live for the whole benchmark and wait between rounds in a barrier, which costs
// no processor time.
template <typename Ours, typename Theirs>
void Run_Alternating_Threaded_Ratio(benchmark::State& state, const char* name, int threads, Ours ours,
                                    Theirs theirs, int64_t items_per_thread = 0,
                                    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  std::barrier<> start(threads + 1);
  std::barrier<> end(threads + 1);
  std::atomic<int> side{0};  // 0 ours, 1 theirs, 2 stop
  std::vector<std::thread> workers;
  for (int index = 0; index < threads; ++index) {
    workers.emplace_back([&, index] {
      for (;;) {
        start.arrive_and_wait();
        const int what = side.load(std::memory_order_acquire);
        if (what == 2) return;
        if (what == 0) {
          ours(index);
        } else {
          theirs(index);
        }
        end.arrive_and_wait();
      }
    });
  }
  auto round = [&](int what) {
    side.store(what, std::memory_order_release);
    const double begin = Clock_Nanoseconds(clock);
    start.arrive_and_wait();
    end.arrive_and_wait();
    return Clock_Nanoseconds(clock) - begin;
  };
  round(0);
  round(1);
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double ours_ns = 0;
    double theirs_ns = 0;
    if (ours_first) {
      ours_ns = round(0);
      theirs_ns = round(1);
    } else {
      theirs_ns = round(1);
      ours_ns = round(0);
    }
    ours_first = !ours_first;
    ratios.push_back(ours_ns / theirs_ns);
  }
  side.store(2, std::memory_order_release);
  start.arrive_and_wait();
  for (std::thread& worker : workers) worker.join();
  if (items_per_thread > 0) state.SetItemsProcessed(int64_t(state.iterations()) * threads * items_per_thread);
  Report_Median_Ratio(state, name, ratios);
}
