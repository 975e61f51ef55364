// The library allocator against its own underlying allocator (raw tcmalloc) and
// against glibc's malloc, on one thread and on eight.
//
// Each thread keeps a ring of live blocks of random sizes (16 to 512 bytes) and, per
// iteration, frees a random victim and allocates a replacement, so frees do not
// simply follow their allocations. Compare the rates of one run: goal within 1.3x of
// raw tcmalloc, and ahead of glibc with eight threads.
#include <benchmark/benchmark.h>
#include <gperftools/tcmalloc.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KWCore/MemoryAllocator.h"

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

template <class A>
void BM_Churn(benchmark::State& state) {
  const std::vector<Step> script = Make_Script(0x9E3779B9u * uint32_t(state.thread_index() + 1));
  std::vector<void*> ring(RING_SIZE);
  for (size_t i = 0; i < RING_SIZE; ++i) ring[i] = A::Allocate(script[i].Size);
  size_t at = 0;
  for (auto _ : state) {
    const Step& step = script[at];
    at = (at + 1) % SCRIPT_SIZE;
    A::Free(ring[step.Victim]);
    auto* p = static_cast<unsigned char*>(A::Allocate(step.Size));
    p[0] = 1;  // touch the block, as a real caller would
    ring[step.Victim] = p;
  }
  benchmark::DoNotOptimize(ring.data());
  for (void* p : ring) A::Free(p);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_Churn, LibraryAllocator)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Churn, RawTcmalloc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Churn, Glibc)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
