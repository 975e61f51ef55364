// Recording a profile sample from 8 threads into one shared metric context, beside
// prometheus-cpp's Histogram::Observe from 8 threads on one histogram (the goal: as
// fast). Compare the two in one run; the ratio is what counts.
#include <benchmark/benchmark.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <mutex>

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

void BM_Record_Profile_Metric(benchmark::State& state) {
  Start_Metrics();
  KW::Push_Metric_Context("Bench");
  static const char* const name = "Bench::operation";
  uint64_t elapsed = 100;
  for (auto _ : state) {
    KW::Record_Profile_Metric({name, 0, elapsed});
    elapsed = (elapsed * 7 + 3) & 0xFFFF;
  }
  KW::Pop_Metric_Context();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Record_Profile_Metric)->Threads(8)->UseRealTime();

prometheus::Histogram& Shared_Histogram() {
  static prometheus::Registry registry;
  static prometheus::Histogram& histogram =
      prometheus::BuildHistogram().Name("bench_operation").Help("operation time").Register(registry).Add(
          {}, prometheus::Histogram::BucketBoundaries{10, 100, 1000, 10000, 100000});
  return histogram;
}

void BM_Prometheus_Histogram_Observe(benchmark::State& state) {
  prometheus::Histogram& histogram = Shared_Histogram();
  uint64_t elapsed = 100;
  for (auto _ : state) {
    histogram.Observe(double(elapsed));
    elapsed = (elapsed * 7 + 3) & 0xFFFF;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Prometheus_Histogram_Observe)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
