/*
 * Checks where samples go in three states: no recorder, a recorder without a collector for the
 * thread, and a recorder with one. FakeRecorder counts lookups and keeps copies of the samples it
 * receives. ScopedRecorder installs a recorder for one test and puts the earlier one back, because
 * the installed recorder is shared by the whole process.
 */
#include "KWStats/Metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Stands in for a collector; the entry points only pass its address along.
alignas(64) unsigned char g_collector_storage[64];

KW::ThreadMetricCollectorClass* Test_Collector() {
  return reinterpret_cast<KW::ThreadMetricCollectorClass*>(g_collector_storage);
}

class FakeRecorder : public KW::MetricRecorderInterface {
 public:
  KW::ThreadMetricCollectorClass* Get_Thread_Metric_Collector() override {
    ++Lookups;
    return Collector;
  }
  void Record_Profile(KW::ThreadMetricCollectorClass& collector,
                      const KW::ProfileSample& sample) override {
    // Checks that the entry point passes on the very collector it was given by the lookup.
    EXPECT_EQ(&collector, Collector);
    Profiles.push_back(sample);
  }
  void Record_Value(KW::ThreadMetricCollectorClass& collector,
                    const KW::ValueSample& sample) override {
    EXPECT_EQ(&collector, Collector);
    Values.push_back(sample);
  }

  KW::ThreadMetricCollectorClass* Collector = nullptr;
  int Lookups = 0;
  std::vector<KW::ProfileSample> Profiles;
  std::vector<KW::ValueSample> Values;
};

class ScopedRecorder {
 public:
  explicit ScopedRecorder(KW::MetricRecorderInterface* recorder)
      : Previous(KW::Set_Metric_Recorder(recorder)) {}
  ~ScopedRecorder() { KW::Set_Metric_Recorder(Previous); }

 private:
  KW::MetricRecorderInterface* Previous;
};

}  // namespace

TEST(Metrics, NothingConnectedRecordsNothing) {
  ScopedRecorder none(nullptr);  // what an earlier test connected is set aside
  // Any thread, any number of times: nothing to reach, nothing happens.
  std::thread other([] { KW::Record_Value_Metric({"MsgID::PING_MESSAGE", 5, 1}); });
  other.join();
  // There is no expectation to check: the test passes when these calls return without going
  // through the null recorder.
  KW::Record_Profile_Metric({"BaseMessage::read", 1, 2});
}

TEST(Metrics, ThreadWithoutCollectorRecordsNothing) {
  FakeRecorder recorder;
  // Declared after the recorder, so it is destroyed first: the earlier recorder is back in place
  // before this one goes out of scope.
  ScopedRecorder scope(&recorder);
  KW::Record_Profile_Metric({"BaseMessage::read", 10, 20});
  KW::Record_Value_Metric({"MsgID::PING_MESSAGE", 5, 1});
  // Two lookups show that both samples got as far as the recorder, so the empty lists below come
  // from the null collector.
  EXPECT_EQ(recorder.Lookups, 2);
  EXPECT_TRUE(recorder.Profiles.empty());
  EXPECT_TRUE(recorder.Values.empty());
}

TEST(Metrics, SamplesReachTheThreadsCollector) {
  FakeRecorder recorder;
  recorder.Collector = Test_Collector();
  ScopedRecorder scope(&recorder);
  static const char* const read_name = "BaseMessage::read";
  KW::Record_Profile_Metric({read_name, 100, 42});
  // A negative value and a 0 flag differ from the defaults, so a lost sign or flag would show.
  KW::Record_Value_Metric({"MsgID::TEST_MESSAGE", -7, 0});
  ASSERT_EQ(recorder.Profiles.size(), 1u);
  EXPECT_EQ(recorder.Profiles[0].Name, read_name);  // the same pointer: names are keys
  EXPECT_EQ(recorder.Profiles[0].Start, 100u);
  EXPECT_EQ(recorder.Profiles[0].Elapsed, 42u);
  ASSERT_EQ(recorder.Values.size(), 1u);
  EXPECT_EQ(std::string(recorder.Values[0].Name), "MsgID::TEST_MESSAGE");
  EXPECT_EQ(recorder.Values[0].Value, -7);
  EXPECT_EQ(recorder.Values[0].Accumulate, 0);
}
