// The two metric entry points: KW::Record_Profile_Metric (a named elapsed time in
// performance-counter ticks) and KW::Record_Value_Metric (a named 64-bit value).
//
// A sample goes to the calling thread's metric collector, which the metrics registry
// (time-bucketed aggregates per context) supplies through the recorder interface below.
// The registry connects itself with Set_Metric_Recorder when it starts; until then no
// recorder is installed, and both entry points return at once (the first such call says
// once through Platform_Notice_Once that metrics are not connected). With a recorder, a
// thread without a collector (metrics off) records nothing either.
//
// Ownership: the recorder is not owned; it must outlive every call that can reach it.
// Sample names are not copied: aggregates key them by pointer, so pass texts that live
// as long as the process (string literals, registered names).
//
// Thread safety: the entry points may run on any thread; the recorder is swapped
// atomically and must itself be safe for concurrent use.
#pragma once

#include <cstdint>

namespace KW {

class ThreadMetricCollectorClass;

struct ProfileSample {
  const char* Name = nullptr;
  uint64_t Start = 0;    // performance-counter ticks
  uint64_t Elapsed = 0;  // performance-counter ticks
};

struct ValueSample {
  const char* Name = nullptr;
  int64_t Value = 0;
  uint8_t Accumulate = 1;  // 1: add to the total; 0: replace it
};

// What the metrics registry provides to the entry points.
class MetricRecorderInterface {
 public:
  virtual ~MetricRecorderInterface() = default;
  // The calling thread's current collector; null while the thread has none.
  virtual ThreadMetricCollectorClass* Get_Thread_Metric_Collector() = 0;
  virtual void Record_Profile(ThreadMetricCollectorClass& collector,
                              const ProfileSample& sample) = 0;
  virtual void Record_Value(ThreadMetricCollectorClass& collector, const ValueSample& sample) = 0;
};

// Installs the recorder (null: none) and returns the previous one.
MetricRecorderInterface* Set_Metric_Recorder(MetricRecorderInterface* recorder);

void Record_Profile_Metric(const ProfileSample& sample);
void Record_Value_Metric(const ValueSample& sample);

}  // namespace KW
