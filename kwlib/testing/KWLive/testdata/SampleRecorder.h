// Test support: records every metric sample of the process while it exists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KWStats/Metrics.h"

// Installs itself as the process's metric recorder on construction and keeps the names of profile
// samples and the name and value of value samples in arrival order. One mutex guards both lists,
// so counting may run while other threads record.
class SampleRecorder : public KW::MetricRecorderInterface {
 public:
  SampleRecorder() { Previous = KW::Set_Metric_Recorder(this); }
  // Puts back the recorder found at construction, so nested recorders must be destroyed in reverse
  // order.
  ~SampleRecorder() override { KW::Set_Metric_Recorder(Previous); }

  KW::ThreadMetricCollectorClass* Get_Thread_Metric_Collector() override {
    // Serves only as a non-null address, since both Record methods ignore their collector
    // argument.
    return reinterpret_cast<KW::ThreadMetricCollectorClass*>(&Collector);
  }
  void Record_Profile(KW::ThreadMetricCollectorClass&, const KW::ProfileSample& sample) override {
    std::lock_guard<std::mutex> lock(Lock);
    Profiles.push_back(sample.Name);
  }
  void Record_Value(KW::ThreadMetricCollectorClass&, const KW::ValueSample& sample) override {
    std::lock_guard<std::mutex> lock(Lock);
    Values.emplace_back(sample.Name, sample.Value);
  }

  size_t Count_Profiles(const std::string& name) {
    std::lock_guard<std::mutex> lock(Lock);
    return size_t(std::count(Profiles.begin(), Profiles.end(), name));
  }
  size_t Count_Values(const std::string& name) {
    std::lock_guard<std::mutex> lock(Lock);
    return size_t(std::count_if(Values.begin(), Values.end(),
                                [&](const auto& value) { return value.first == name; }));
  }

  // Hold this when reading the lists directly, but not when calling a Count method, which locks it
  // itself.
  std::mutex Lock;
  std::vector<std::string> Profiles;
  std::vector<std::pair<std::string, int64_t>> Values;

 private:
  int Collector = 0;
  KW::MetricRecorderInterface* Previous = nullptr;
};
