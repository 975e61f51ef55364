// The library allocator against its own underlying allocator (raw tcmalloc) and
// against glibc's malloc, on one thread and on eight.
//
// Each thread keeps a ring of live blocks of random sizes (16 to 512 bytes) and, per
// iteration, frees a random victim and allocates a replacement, so frees do not
// simply follow their allocations.
//
// BM_Churn<...> gives each allocator's rate side by side. BM_Churn_Ratio gives the
// figure to compare, the library's time over raw tcmalloc's as the counter
// "library/tcmalloc": each thread runs both in alternating chunks of the same
// workload in thread CPU time and takes the median of the chunk pairs' ratios, so a load
// that comes and goes on the machine falls on both sides alike. Goal: within 1.3x of raw tcmalloc.
// The memory contexts are measured the same way (see the end of the file).
#include <benchmark/benchmark.h>
#include <gperftools/tcmalloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "AlternatingRatio.h"
#include "KWCore/MemoryAllocator.h"
#include "KWCore/MemoryContext.h"

// glibc's own entry points: once tcmalloc is linked, malloc itself is tcmalloc.
extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* p);

namespace {

struct LibraryAllocator {
  static void* Allocate(size_t size) { return Allocate_Memory(size); }
  static void Free(void* p) { Free_Memory(p); }
};

struct RawTcmalloc {
  static void* Allocate(size_t size) { return tc_malloc(size); }
  static void Free(void* p) { tc_free(p); }
};

struct Glibc {
  static void* Allocate(size_t size) { return __libc_malloc(size); }
  static void Free(void* p) { __libc_free(p); }
};

constexpr size_t RING_SIZE = 1024;    // live blocks per thread
constexpr size_t SCRIPT_SIZE = 8192;  // precomputed (victim, size) pairs
constexpr size_t CHUNK_STEPS = 16384;  // steps per timed chunk of BM_Churn_Ratio

struct Step {
  uint16_t Victim;
  uint16_t Size;
};

std::vector<Step> Make_Script(uint32_t seed) {
  std::vector<Step> script(SCRIPT_SIZE);
  for (Step& step : script) {
    seed = seed * 1664525u + 1013904223u;
    step.Victim = uint16_t((seed >> 8) % RING_SIZE);
    seed = seed * 1664525u + 1013904223u;
    step.Size = uint16_t(16 + (seed >> 8) % 497);
  }
  return script;
}

// One thread's ring of live blocks and its place in the script.
template <class A>
class Churn {
 public:
  explicit Churn(uint32_t seed) : Script(Make_Script(seed)), Ring(RING_SIZE) {
    for (size_t i = 0; i < RING_SIZE; ++i) Ring[i] = A::Allocate(Script[i].Size);
  }
  ~Churn() {
    for (void* p : Ring) A::Free(p);
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

  void Step_Once() {
    const Step& step = Script[At];
    At = (At + 1) % SCRIPT_SIZE;
    A::Free(Ring[step.Victim]);
    auto* p = static_cast<unsigned char*>(A::Allocate(step.Size));
    p[0] = 1;  // touch the block, as a real caller would
    Ring[step.Victim] = p;
  }

  // Thread CPU nanoseconds for `steps` steps (time spent waiting for a core is left out).
  double Run_Timed(size_t steps) {
    const double start = Thread_Nanoseconds();
    for (size_t i = 0; i < steps; ++i) Step_Once();
    benchmark::DoNotOptimize(Ring.data());
    return Thread_Nanoseconds() - start;
  }

 private:
  const std::vector<Step> Script;
  std::vector<void*> Ring;
  size_t At = 0;
};

uint32_t Thread_Seed(const benchmark::State& state) {
  return 0x9E3779B9u * uint32_t(state.thread_index() + 1);
}

template <class A>
void BM_Churn(benchmark::State& state) {
  Churn<A> churn(Thread_Seed(state));
  for (auto _ : state) churn.Step_Once();
  state.SetItemsProcessed(state.iterations());
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Each iteration is one pair of chunks, the library's and raw tcmalloc's, over the same
// script; the order within a pair alternates.
void BM_Churn_Ratio(benchmark::State& state) {
  Churn<LibraryAllocator> library(Thread_Seed(state));
  Churn<RawTcmalloc> raw(Thread_Seed(state));
  std::vector<double> ratios;
  bool library_first = true;
  for (auto _ : state) {
    double library_ns = 0;
    double raw_ns = 0;
    if (library_first) {
      library_ns = library.Run_Timed(CHUNK_STEPS);
      raw_ns = raw.Run_Timed(CHUNK_STEPS);
    } else {
      raw_ns = raw.Run_Timed(CHUNK_STEPS);
      library_ns = library.Run_Timed(CHUNK_STEPS);
    }
    library_first = !library_first;
    ratios.push_back(library_ns / raw_ns);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * CHUNK_STEPS));
  state.counters["library/tcmalloc"] = benchmark::Counter(Median(ratios), benchmark::Counter::kAvgThreads);
}

BENCHMARK_TEMPLATE(BM_Churn, LibraryAllocator)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Churn, RawTcmalloc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Churn, Glibc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Churn_Ratio)->Threads(1)->Threads(8)->UseRealTime();


// Memory contexts: Context_Allocate / Context_Free through a child context, against the
// library allocator they allocate through and raw tcmalloc, on one thread (a context
// tree belongs to one thread). Goal: "context/library" at most 1.2. The child is reached
// through a plain pointer, as a caller holding its context would (a function-local
// static would add its guard test to every call on the context side only).
struct ContextAllocator {
  struct Tree {
    MemoryContextClass Root;
    MemoryContextClass Child{&Root};
  };
  static Tree& Get_Tree() {
    static Tree tree;
    return tree;
  }
  static inline MemoryContextClass* Child = &Get_Tree().Child;
  static void* Allocate(size_t size) { return Context_Allocate(size, Child); }
  static void Free(void* p) { Context_Free(Child, p); }
};

void BM_Context_Churn_Ratio(benchmark::State& state) {
  Churn<ContextAllocator> context(Thread_Seed(state));
  Churn<LibraryAllocator> library(Thread_Seed(state));
  Churn<RawTcmalloc> raw(Thread_Seed(state));
  std::vector<double> to_library, to_raw;
  bool context_first = true;
  for (auto _ : state) {
    double context_ns = 0;
    if (context_first) context_ns = context.Run_Timed(CHUNK_STEPS);
    const double library_ns = library.Run_Timed(CHUNK_STEPS);
    const double raw_ns = raw.Run_Timed(CHUNK_STEPS);
    if (!context_first) context_ns = context.Run_Timed(CHUNK_STEPS);
    context_first = !context_first;
    to_library.push_back(context_ns / library_ns);
    to_raw.push_back(context_ns / raw_ns);
  }
  state.counters["context/library"] = Median(to_library);
  state.counters["context/tcmalloc"] = Median(to_raw);
}

BENCHMARK_TEMPLATE(BM_Churn, ContextAllocator)->Threads(1)->UseRealTime();
BENCHMARK(BM_Context_Churn_Ratio)->Threads(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
