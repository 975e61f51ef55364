// The figure of a benchmark with a named baseline: each iteration times both sides, in
// alternating order, and the median of the iterations' ratios (ours over theirs) is
// reported as the counter `name`, so a load that comes and goes on the machine falls
// on both sides alike. Both sides are timed in the calling thread's CPU time: time spent
// waiting for a core on a shared machine lands on neither. `items` per side and
// iteration, when given, set the items processed. Each side runs once untimed before the
// pairs, so the first touch of its inputs and outputs (page faults, cold caches, tables
// built on first use) lands on neither side's figure.
//
// Run_Alternating_Sliced_Ratio does the same for work made of `slices` parts (queries,
// frustums): within an iteration both sides run each slice, the order alternating from
// slice to slice, and the iteration's ratio is ours over theirs summed over all slices.
// Each side's slice thus starts right after the other side's, with the other side's
// data in cache rather than its own, whatever else runs on the machine. Timed in one
// long piece, a side keeps its data in cache between queries on an idle core and loses
// it at every preemption on a shared one, so its figure would follow the machine's load.
//
// Run_Alternating_Threaded_Ratio does the same for work that runs on several threads at
// once: a round starts every thread on one side's work and ends when all have finished.
// A round is timed in the process's CPU time, or, where waiting is the cost being
// compared (a contended lock), as each thread's wall-clock time from its start to its
// end less the time it spent waiting for a core (the kernel's run-queue delay), summed
// over the threads: time on a core or blocked on the other threads counts, time the
// machine's other work held the core does not. Give no more threads than Usable_Cores():
// with more, the threads preempt each other, and a thread preempted while holding a lock
// stalls the rest for a scheduler time slice.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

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

// The cores this process may run on.
inline int Usable_Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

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
void Run_Alternating_Sliced_Ratio(benchmark::State& state, const char* name, int slices, Ours ours,
                                  Theirs theirs, int64_t items = 0) {
  for (int slice = 0; slice < slices; ++slice) {
    ours(slice);
    theirs(slice);
  }
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double ours_ns = 0;
    double theirs_ns = 0;
    for (int slice = 0; slice < slices; ++slice) {
      auto run_ours = [&] { ours_ns += Nanoseconds([&] { ours(slice); }); };
      auto run_theirs = [&] { theirs_ns += Nanoseconds([&] { theirs(slice); }); };
      if (ours_first) {
        run_ours();
        run_theirs();
      } else {
        run_theirs();
        run_ours();
      }
      ours_first = !ours_first;
    }
    ratios.push_back(ours_ns / theirs_ns);
  }
  if (items > 0) state.SetItemsProcessed(int64_t(state.iterations()) * items);
  Report_Median_Ratio(state, name, ratios);
}

// As Run_Alternating_Ratio, for sides that time themselves: `ours()` and `theirs()` run
// one sample each and return its nanoseconds.
template <typename Ours, typename Theirs>
void Run_Alternating_Measured_Ratio(benchmark::State& state, const char* name, Ours ours, Theirs theirs,
                                    int64_t items = 0) {
  ours();
  theirs();
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double ours_ns = 0;
    double theirs_ns = 0;
    if (ours_first) {
      ours_ns = ours();
      theirs_ns = theirs();
    } else {
      theirs_ns = theirs();
      ours_ns = ours();
    }
    ours_first = !ours_first;
    ratios.push_back(ours_ns / theirs_ns);
  }
  if (items > 0) state.SetItemsProcessed(int64_t(state.iterations()) * items);
  Report_Median_Ratio(state, name, ratios);
}

template <typename Ours, typename Theirs>
void Run_Alternating_Ratio(benchmark::State& state, const char* name, Ours ours, Theirs theirs,
                           int64_t items = 0) {
  Run_Alternating_Measured_Ratio(
      state, name, [&] { return Nanoseconds(ours); }, [&] { return Nanoseconds(theirs); }, items);
}

// How a threaded round is timed.
enum class RoundTime {
  Process_CPU,         // the process's CPU time
  Running_Or_Blocked,  // per thread: wall clock less run-queue delay, summed
};

// The calling thread's time waiting for a core, from /proc/thread-self/schedstat (0 when
// the kernel does not keep it). Read by the thread itself, while it runs, it is up to
// date.
class RunQueueDelay {
 public:
  RunQueueDelay() : File(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~RunQueueDelay() {
    if (File >= 0) close(File);
  }
  RunQueueDelay(const RunQueueDelay&) = delete;
  RunQueueDelay& operator=(const RunQueueDelay&) = delete;

  // "<ns on a core> <ns waiting for one> <times run>"
  double Nanoseconds() const {
    char text[96];
    const ssize_t length = File >= 0 ? pread(File, text, sizeof text - 1, 0) : -1;
    if (length <= 0) return 0;
    text[length] = 0;
    unsigned long long running = 0, waiting = 0;
    if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return 0;
    return double(waiting);
  }

 private:
  int File;
};

// `ours(thread)` and `theirs(thread)` are one round's work of thread 0..threads-1. The
// threads live for the whole benchmark and wait between rounds in a barrier, which costs
// no processor time and, timed per thread, lands in no round.
template <typename Ours, typename Theirs>
void Run_Alternating_Threaded_Ratio(benchmark::State& state, const char* name, int threads, Ours ours,
                                    Theirs theirs, int64_t items_per_thread = 0,
                                    RoundTime timing = RoundTime::Process_CPU) {
  const bool per_thread = timing == RoundTime::Running_Or_Blocked;
  std::barrier<> start(threads + 1);
  std::barrier<> end(threads + 1);
  std::atomic<int> side{0};  // 0 ours, 1 theirs, 2 stop
  std::vector<double> thread_ns(size_t(threads), 0.0);  // each written by its thread only
  std::vector<std::thread> workers;
  for (int index = 0; index < threads; ++index) {
    workers.emplace_back([&, index] {
      RunQueueDelay delay;
      for (;;) {
        start.arrive_and_wait();
        const int what = side.load(std::memory_order_acquire);
        if (what == 2) return;
        const double begin = per_thread ? Clock_Nanoseconds(CLOCK_MONOTONIC) - delay.Nanoseconds() : 0;
        if (what == 0) {
          ours(index);
        } else {
          theirs(index);
        }
        if (per_thread) thread_ns[size_t(index)] = Clock_Nanoseconds(CLOCK_MONOTONIC) - delay.Nanoseconds() - begin;
        end.arrive_and_wait();
      }
    });
  }
  auto round = [&](int what) {
    side.store(what, std::memory_order_release);
    const double begin = Clock_Nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    start.arrive_and_wait();
    end.arrive_and_wait();
    if (!per_thread) return Clock_Nanoseconds(CLOCK_PROCESS_CPUTIME_ID) - begin;
    double total = 0;
    for (double ns : thread_ns) total += ns;
    return total;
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
  state.counters["threads"] = threads;
  Report_Median_Ratio(state, name, ratios);
}
