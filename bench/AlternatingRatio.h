// The figure of a benchmark with a named baseline: each iteration times both sides, in
// alternating order, and the median of the iterations' ratios (ours over theirs) is
// reported as the counter `name`, so a load that comes and goes on the machine falls
// on both sides alike. Both sides are timed in the calling thread's CPU time: time spent
// waiting for a core on a shared machine lands on neither. `items` per side and
// iteration, when given, set the items processed. Each side runs once untimed before the
// pairs, so the first touch of its inputs and outputs (page faults, cold caches, tables
// built on first use) lands on neither side's figure. Each side's median time per
// iteration (ours_ms, theirs_ms) is reported beside the ratio, so a reader sees which
// side a change of the ratio came from.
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
// It reports the cores' line round trip (Line_Round_Trip_Nanoseconds) before and after.
// A round is timed in the process's CPU time, or, where waiting is the cost being
// compared (a contended lock), as each thread's wall-clock time from its start to its
// end less the time it spent waiting for a core (the kernel's run-queue delay), summed
// over the threads: time on a core or blocked on the other threads counts, time the
// machine's other work held the core does not. Give no more threads than Usable_Cores():
// with more, the threads preempt each other, and a thread preempted while holding a lock
// stalls the rest for a scheduler time slice. Thread i runs on the i-th usable core:
// left to the scheduler, two threads woken by one barrier may share a core for a whole
// run while another core idles, and then contend for nothing.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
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


// The usable cores, lowest first.
inline std::vector<int> Usable_Core_List() {
  std::vector<int> cores;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
  return cores;
}

// How many cores this process may run on (at least 1).
inline int Usable_Cores() { return std::max(1, int(Usable_Core_List().size())); }

// Keeps the calling thread on one core.
inline bool Pin_Calling_Thread(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

// Nanoseconds for a cache line to go from one core to another and back, averaged over
// the pairs of `usable` (core numbers). Each pair's figure is its fastest of a
// few short bursts, so another program taking one of the cores for a moment does not
// count. On a virtual machine the host places the virtual cores and moves them while
// they run: two that share a cache on the host pass a line back and forth in about a
// quarter of the time of two that do not. Benchmarks whose sides pass lines between
// cores in different amounts (a shared-memory ring against a socket, contended
// counters against a lock) report it before and after their pairs beside the ratio:
// ratios taken at different placements do not compare, and one whose two figures
// differ saw the placement change.
inline double Line_Round_Trip_Nanoseconds(const std::vector<int>& usable) {
  const size_t count = usable.size();
  if (count < 2) return 0;
  cpu_set_t original;
  CPU_ZERO(&original);
  pthread_getaffinity_np(pthread_self(), sizeof original, &original);
  constexpr int BURSTS = 5;
  constexpr uint32_t TRIPS = 2000;
  // A burst that another program's work on one of the cores stretches ends early: a trip
  // then waits for a scheduler time slice, not for the line.
  constexpr double BURST_LIMIT_NS = 20e6;
  constexpr uint32_t STOP = UINT32_MAX;  // odd values go out, the echo answers value + 1
  double total = 0;
  int pairs = 0;
  for (size_t first = 0; first < count; ++first) {
    for (size_t second = first + 1; second < count; ++second) {
      alignas(64) std::atomic<uint32_t> line{0};
      std::atomic<bool> pinned{false};
      std::thread echo([&] {
        pinned.store(Pin_Calling_Thread(usable[second]), std::memory_order_release);
        for (;;) {
          const uint32_t value = line.load(std::memory_order_acquire);
          if (value == STOP) return;
          if (value % 2 == 1) {
            line.store(value + 1, std::memory_order_release);
          } else {
            __builtin_ia32_pause();
          }
        }
      });
      const bool here = Pin_Calling_Thread(usable[first]);
      double fastest = 0;
      uint32_t sent = 1;
      for (int burst = 0; burst < BURSTS; ++burst) {
        const double begin = Clock_Nanoseconds(CLOCK_MONOTONIC);
        uint32_t trips = 0;
        while (trips < TRIPS) {
          line.store(sent, std::memory_order_release);
          while (line.load(std::memory_order_acquire) != sent + 1) __builtin_ia32_pause();
          sent += 2;
          if (++trips % 64 == 0 && Clock_Nanoseconds(CLOCK_MONOTONIC) - begin > BURST_LIMIT_NS) break;
        }
        const double each = (Clock_Nanoseconds(CLOCK_MONOTONIC) - begin) / trips;
        if (burst == 0 || each < fastest) fastest = each;
      }
      line.store(STOP, std::memory_order_release);
      echo.join();
      if (here && pinned.load(std::memory_order_acquire)) {
        total += fastest;
        ++pairs;
      }
    }
  }
  pthread_setaffinity_np(pthread_self(), sizeof original, &original);
  return pairs > 0 ? total / pairs : 0;
}

// Over the first `cores` usable cores.
inline double Line_Round_Trip_Nanoseconds(int cores) {
  std::vector<int> usable = Usable_Core_List();
  usable.resize(std::min(usable.size(), size_t(std::max(cores, 0))));
  return Line_Round_Trip_Nanoseconds(usable);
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
  std::vector<double> ours_ms;
  std::vector<double> theirs_ms;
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
    ours_ms.push_back(ours_ns / 1e6);
    theirs_ms.push_back(theirs_ns / 1e6);
  }
  if (items > 0) state.SetItemsProcessed(int64_t(state.iterations()) * items);
  Report_Median_Ratio(state, "ours_ms", ours_ms);
  Report_Median_Ratio(state, "theirs_ms", theirs_ms);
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
  std::vector<double> ours_ms;
  std::vector<double> theirs_ms;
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
    ours_ms.push_back(ours_ns / 1e6);
    theirs_ms.push_back(theirs_ns / 1e6);
  }
  if (items > 0) state.SetItemsProcessed(int64_t(state.iterations()) * items);
  Report_Median_Ratio(state, "ours_ms", ours_ms);
  Report_Median_Ratio(state, "theirs_ms", theirs_ms);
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

// The worker threads of Run_Alternating_Threaded_Ratio: thread i runs on the i-th usable
// core (modulo their count) and waits between rounds in a barrier, which costs no
// processor time and, timed per thread, lands in no round.
template <typename Ours, typename Theirs>
class RoundThreads {
 public:
  RoundThreads(int threads, Ours& ours, Theirs& theirs, bool per_thread)
      : Start(threads + 1), End(threads + 1), Thread_Ns(size_t(threads), 0.0), Per_Thread(per_thread) {
    const std::vector<int> cores = Usable_Core_List();
    for (int index = 0; index < threads; ++index) {
      const int core = cores.empty() ? -1 : cores[size_t(index) % cores.size()];
      Workers.emplace_back([this, index, core, &ours, &theirs] {
        if (core >= 0) Pin_Calling_Thread(core);
        RunQueueDelay delay;
        for (;;) {
          Start.arrive_and_wait();
          const int what = Side.load(std::memory_order_acquire);
          if (what == 2) return;
          const double begin = Per_Thread ? Clock_Nanoseconds(CLOCK_MONOTONIC) - delay.Nanoseconds() : 0;
          if (what == 0) {
            ours(index);
          } else {
            theirs(index);
          }
          if (Per_Thread) Thread_Ns[size_t(index)] = Clock_Nanoseconds(CLOCK_MONOTONIC) - delay.Nanoseconds() - begin;
          End.arrive_and_wait();
        }
      });
    }
  }
  ~RoundThreads() {
    Side.store(2, std::memory_order_release);
    Start.arrive_and_wait();
    for (std::thread& worker : Workers) worker.join();
  }
  RoundThreads(const RoundThreads&) = delete;
  RoundThreads& operator=(const RoundThreads&) = delete;

  // One round of side 0 (ours) or 1 (theirs); returns its time.
  double Round(int what) {
    Side.store(what, std::memory_order_release);
    const double begin = Clock_Nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    Start.arrive_and_wait();
    End.arrive_and_wait();
    if (!Per_Thread) return Clock_Nanoseconds(CLOCK_PROCESS_CPUTIME_ID) - begin;
    double total = 0;
    for (double ns : Thread_Ns) total += ns;
    return total;
  }

 private:
  std::barrier<> Start;
  std::barrier<> End;
  std::atomic<int> Side{0};  // 0 ours, 1 theirs, 2 stop
  std::vector<double> Thread_Ns;  // each written by its thread only
  const bool Per_Thread;
  std::vector<std::thread> Workers;
};

// `ours(thread)` and `theirs(thread)` are one round's work of thread 0..threads-1.
template <typename Ours, typename Theirs>
void Run_Alternating_Threaded_Ratio(benchmark::State& state, const char* name, int threads, Ours ours,
                                    Theirs theirs, int64_t items_per_thread = 0,
                                    RoundTime timing = RoundTime::Process_CPU) {
  const bool per_thread = timing == RoundTime::Running_Or_Blocked;
  const double line_before = Line_Round_Trip_Nanoseconds(threads);
  std::vector<double> ratios;
  std::vector<double> ours_rounds;
  std::vector<double> theirs_rounds;
  {
    RoundThreads<Ours, Theirs> set(threads, ours, theirs, per_thread);
    set.Round(0);
    set.Round(1);
    bool ours_first = true;
    for (auto _ : state) {
      double ours_ns = 0;
      double theirs_ns = 0;
      if (ours_first) {
        ours_ns = set.Round(0);
        theirs_ns = set.Round(1);
      } else {
        theirs_ns = set.Round(1);
        ours_ns = set.Round(0);
      }
      ours_first = !ours_first;
      ratios.push_back(ours_ns / theirs_ns);
      ours_rounds.push_back(ours_ns / 1e6);
      theirs_rounds.push_back(theirs_ns / 1e6);
    }
  }
  if (items_per_thread > 0) state.SetItemsProcessed(int64_t(state.iterations()) * threads * items_per_thread);
  state.counters["threads"] = threads;
  state.counters["line_rt_ns"] = line_before;
  state.counters["line_rt_ns_after"] = Line_Round_Trip_Nanoseconds(threads);
  Report_Median_Ratio(state, "ours_ms", ours_rounds);
  Report_Median_Ratio(state, "theirs_ms", theirs_rounds);
  Report_Median_Ratio(state, name, ratios);
}
