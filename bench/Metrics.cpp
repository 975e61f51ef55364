// Recording a profile sample into one shared metric context, beside prometheus-cpp's
// Histogram::Observe on one histogram, from up to 8 threads and never more than the
// cores the process may run on (more would time threads preempted inside a critical
// section, which follows the scheduler, not the code). Each round runs 200,000 samples
// on every thread with one side; rounds alternate the sides (AlternatingRatio.h, the
// process's CPU time) and ratio_vs_prometheus is the median of ours over theirs.
// Goal: at least as fast (ratio at most 1.0).
//
// prometheus-cpp's histogram takes a mutex, which puts a waiter to sleep and wakes it
// with system calls and a wake-up of the other core; ours takes no lock that sleeps. On
// a virtual machine those calls and wake-ups cost what the host's state makes them
// cost, and that state holds for seconds: on two quiet cores the baseline's median
// round (theirs_ms) moved between about 60 and 140 ms from one run to the next,
// ours (ours_ms) by under 10 %. Both sides pass their shared cache lines between the
// threads' cores, ours more often: with the cores sharing a cache on the host
// (line_rt_ns about 65 against 460) ours took half the time and the baseline three
// quarters. Compare runs by both rounds and line_rt_ns, not the ratio alone.
#include <benchmark/benchmark.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <mutex>

#include "AlternatingRatio.h"
#include "KWStats/ProfileMetric.h"

namespace {

void Start_Metrics() {
  static std::once_flag once;
  std::call_once(once, [] {
    KW::Install_Metrics_Hooks();
    KW::MetricsVisitor quiet;  // the dumps themselves are not measured
    KW::Enable_Metrics(KW::MetricsConfiguration(quiet));
  });
}

prometheus::Histogram& Shared_Histogram() {
  static prometheus::Registry registry;
  static prometheus::Histogram& histogram =
      prometheus::BuildHistogram().Name("bench_operation").Help("operation time").Register(registry).Add(
          {}, prometheus::Histogram::BucketBoundaries{10, 100, 1000, 10000, 100000});
  return histogram;
}

constexpr int MAX_THREADS = 8;
int Thread_Count() { return std::min(MAX_THREADS, Usable_Cores()); }
constexpr int SAMPLES_PER_ROUND = 200000;  // per thread

void BM_Record_Vs_Prometheus_Observe(benchmark::State& state) {
  Start_Metrics();
  prometheus::Histogram& histogram = Shared_Histogram();
  static const char* const name = "Bench::operation";
  Run_Alternating_Threaded_Ratio(
      state, "ratio_vs_prometheus", Thread_Count(),
      [&](int) {
        KW::Push_Metric_Context("Bench");
        uint64_t elapsed = 100;
        for (int i = 0; i < SAMPLES_PER_ROUND; ++i) {
          KW::Record_Profile_Metric({name, 0, elapsed});
          elapsed = (elapsed * 7 + 3) & 0xFFFF;
        }
        KW::Pop_Metric_Context();
      },
      [&](int) {
        uint64_t elapsed = 100;
        for (int i = 0; i < SAMPLES_PER_ROUND; ++i) {
          histogram.Observe(double(elapsed));
          elapsed = (elapsed * 7 + 3) & 0xFFFF;
        }
      });
}
BENCHMARK(BM_Record_Vs_Prometheus_Observe)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
