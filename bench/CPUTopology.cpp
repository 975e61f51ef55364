// The processor topology enumeration (a fresh Enumerate_CPU_Topology on the machine,
// not the cached record, plus building ProcessorTopologyClass from it) against hwloc's
// hwloc_topology_init + hwloc_topology_load of the same machine.
//   BM_Enumerate / BM_Hwloc: each side alone.
//   BM_Ratio: one iteration is one of each, in alternating order; the counter
//             "ours/hwloc" is the median of the per-pair time ratios (goal: at most 1.0).
// Compare ratios measured in one run, not with earlier runs.
#include <benchmark/benchmark.h>
#include <hwloc.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "CPUTopology/CPUTopology.h"

namespace {

void Run_Ours() {
  CPUTopologyRecord record;
  Enumerate_CPU_Topology(Get_Hardware_CPUID_Source(), record);
  ProcessorTopologyClass tree(record);
  benchmark::DoNotOptimize(tree.Get_Total_Threads());
}

void Run_Hwloc() {
  hwloc_topology_t topology;
  hwloc_topology_init(&topology);
  hwloc_topology_load(topology);
  benchmark::DoNotOptimize(hwloc_get_nbobjs_by_type(topology, HWLOC_OBJ_PU));
  hwloc_topology_destroy(topology);
}

template <typename Body>
double Time_Ns(Body body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_Enumerate(benchmark::State& state) {
  for (auto _ : state) Run_Ours();
}

void BM_Hwloc(benchmark::State& state) {
  for (auto _ : state) Run_Hwloc();
}

void BM_Ratio(benchmark::State& state) {
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double ours = 0, hwloc = 0;
    if (ours_first) {
      ours = Time_Ns(Run_Ours);
      hwloc = Time_Ns(Run_Hwloc);
    } else {
      hwloc = Time_Ns(Run_Hwloc);
      ours = Time_Ns(Run_Ours);
    }
    ours_first = !ours_first;
    ratios.push_back(ours / hwloc);
  }
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters["ours/hwloc"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}

BENCHMARK(BM_Enumerate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hwloc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ratio)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
