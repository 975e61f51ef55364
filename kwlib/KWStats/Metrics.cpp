/*
 * Carries a sample from an entry point to the installed recorder through one atomic pointer.
 * Find_Collector yields both the recorder and the calling thread's collector, and the entry point
 * then hands the sample to that recorder. If either is missing, the sample is dropped.
 */
#include "KWStats/Metrics.h"

#include <atomic>

#include "platform/Notice.h"

namespace KW {

namespace {

std::atomic<MetricRecorderInterface*> g_recorder{nullptr};
// Checked before the notice so that unconnected recording stays one load per call.
std::atomic<bool> g_unconnected_reported{false};

// The calling thread's collector, or null (saying once that nothing is connected).
ThreadMetricCollectorClass* Find_Collector(MetricRecorderInterface*& recorder) {
  // Loaded once and handed back to the caller, so the lookup and the recording use the same
  // recorder even if Set_Metric_Recorder swaps it in between.
  recorder = g_recorder.load(std::memory_order_acquire);
  if (recorder == nullptr) {
    // When several threads read false together, the exchange returns false to one of them, and
    // that one posts the notice.
    if (!g_unconnected_reported.load(std::memory_order_relaxed) &&
        !g_unconnected_reported.exchange(true, std::memory_order_relaxed))
      Platform_Notice_Once("metrics-recorder",
                           "Metrics: no metrics registry is connected; samples are not recorded");
    return nullptr;
  }
  return recorder->Get_Thread_Metric_Collector();
}

}  // namespace

MetricRecorderInterface* Set_Metric_Recorder(MetricRecorderInterface* recorder) {
  return g_recorder.exchange(recorder, std::memory_order_acq_rel);
}

void Record_Profile_Metric(const ProfileSample& sample) {
  MetricRecorderInterface* recorder = nullptr;
  ThreadMetricCollectorClass* collector = Find_Collector(recorder);
  if (collector == nullptr) return;
  recorder->Record_Profile(*collector, sample);
}

void Record_Value_Metric(const ValueSample& sample) {
  MetricRecorderInterface* recorder = nullptr;
  ThreadMetricCollectorClass* collector = Find_Collector(recorder);
  if (collector == nullptr) return;
  recorder->Record_Value(*collector, sample);
}

}  // namespace KW
