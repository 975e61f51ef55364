// The metrics registry: time-bucketed aggregates of named profile times and values.
//
// Samples (KWStats/Metrics.h) go to the calling thread's current metric context. Each
// context (ThreadMetricCollectorClass, one per context name, shared by every thread
// that uses the name) keeps one profile aggregate and one value aggregate per
// configured bucket length. When a sample falls into a new bucket, the thread that
// saw it rolls the aggregate: the ended bucket's statistics go to the configuration's
// entry-dump callbacks (by default DumpProfile/DumpValue: CSV lines on the thread's
// "PerfMetrics" and "PerfValueMetrics" loggers).
//
// Bucket lengths are seconds; -1 tries a roll at every sample but never advances the
// bucket (entries are dumped only by Flush_Thread_Metrics); -2 never ends a bucket. A
// length of 0 is refused (Enable_Metrics and Set_Metric_Intervals report it and change
// nothing).
//
// Off until Enable_Metrics: every entry point returns at once and logs nothing.
// Install_Metrics_Hooks connects the recorder behind KW::Record_Profile_Metric and
// KW::Record_Value_Metric and the thread classes' context hooks, so that a new thread
// records into its creator's context; programs call it before their first thread.
//
// Names are keyed by pointer value, never by text: a sample's name must live as long
// as the process (a string literal or a registered name).
//
// Thread safety: everything may run on any thread. Recording takes the reader side of
// the aggregate's lock (striped by thread, so recorders on different threads share no
// lock word); a roll takes the writer side only to switch maps. A
// thread's context stack is its own. Set_Metric_Intervals replaces the aggregate lists
// of the calling thread's context; recorders keep the old lists alive while they use
// them, and only the samples that reach the replaced aggregates are lost.
#pragma once

#include <oneapi/tbb/concurrent_unordered_map.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "KWCore/NameTable.h"
#include "KWCore/RefCount.h"
#include "KWCore/StripedRWLock.h"
#include "KWDebug/Logger.h"
#include "KWStats/Metrics.h"

namespace KW {

// One name's statistics in one bucket; changed only by atomic operations.
struct MetricStats {
  std::atomic<int32_t> Count{0};
  std::atomic<int64_t> Total{0};
  std::atomic<int64_t> Minimum{INT64_MAX};
  std::atomic<int64_t> Maximum{0};  // starts at 0: an entry of negative values reports 0
  std::atomic<const char*> Name{nullptr};

  MetricStats() = default;
  MetricStats(const MetricStats& other);
};

using MetricEntryDumpCallback = void (*)(const MetricStats& stats, int64_t bucket_length,
                                         void* user);
using MetricDumpEventCallback = void (*)(void* user);

// The six callbacks of a configuration; a null callback is skipped.
struct MetricsVisitor {
  MetricDumpEventCallback Begin_Profile_Dump = nullptr;
  void* Begin_Profile_User = nullptr;
  MetricDumpEventCallback End_Profile_Dump = nullptr;
  void* End_Profile_User = nullptr;
  MetricDumpEventCallback Begin_Value_Dump = nullptr;
  void* Begin_Value_User = nullptr;
  MetricDumpEventCallback End_Value_Dump = nullptr;
  void* End_Value_User = nullptr;
  MetricEntryDumpCallback Value_Entry_Dump = nullptr;
  void* Value_Entry_User = nullptr;
  MetricEntryDumpCallback Profile_Entry_Dump = nullptr;
  void* Profile_Entry_User = nullptr;
};

// Empty begin and end callbacks; DumpValue and DumpProfile as the entry dumps.
MetricsVisitor Make_Default_Metrics_Visitor();

struct MetricsConfiguration {
  // The default callbacks.
  MetricsConfiguration();
  explicit MetricsConfiguration(const MetricsVisitor& callbacks);

  MetricsVisitor Callbacks;
  uint32_t Further_Word = 0;  // nothing reads it
  std::vector<int32_t> Bucket_Lengths{60};
};

inline constexpr int32_t METRIC_BUCKET_EVERY_SAMPLE = -1;
inline constexpr int32_t METRIC_BUCKET_NEVER_ENDS = -2;

class MetricAggregate : public RefCountClass {
 public:
  // Entries come from the standard allocator, not oneTBB's pools: a roll frees entries
  // on one thread while others insert new ones, and memory handed back through the
  // pools (uninstrumented) looked to ThreadSanitizer like a race between the entry
  // freed and the one built in its place.
  using MapType =
      tbb::concurrent_unordered_map<const char*, MetricStats, std::hash<const char*>,
                                    std::equal_to<const char*>,
                                    std::allocator<std::pair<const char* const, MetricStats>>>;

  explicit MetricAggregate(int64_t bucket_length);

  int64_t Get_Bucket_Length() const { return Bucket_Length; }
  int64_t Get_Current_Bucket();
  // Entries of the current map (for tests; not exact while others record).
  size_t Get_Current_Size() const { return Current->size(); }

 protected:
  friend class MetricsRegistry;

  std::atomic<int32_t> Roll_Counter{0};
  int64_t Current_Bucket = 0;  // written under the writer lock
  const int64_t Bucket_Length;
  MapType Maps[2];
  MapType* Current = &Maps[0];
  MapType* Previous = &Maps[1];
  StripedRWLock Mutex;
};

class ProfileAggregateMetric : public MetricAggregate {
 public:
  using MetricAggregate::MetricAggregate;
  // Ends the bucket: -1 means now / length. Stores a later bucket number and switches
  // maps when the current one has entries, then dumps and empties the previous map.
  // Takes no lock of its own: the caller holds the writer side.
  void Roll_Aggregate_To(int64_t bucket);
};

class ValueAggregateMetric : public MetricAggregate {
 public:
  using MetricAggregate::MetricAggregate;
  void Roll_Aggregate_To(int64_t bucket);
};

// One context's aggregate lists, in configuration order; replaced as a whole.
struct MetricAggregateLists : public RefCountClass {
  std::vector<RefCountPtr<ProfileAggregateMetric>> Profile;
  std::vector<RefCountPtr<ValueAggregateMetric>> Value;
};

class ThreadMetricCollectorClass {
 public:
  ThreadMetricCollectorClass(const NameRefClass& name, const std::vector<int32_t>& lengths);
  const NameRefClass& Get_Context_Name() const { return Context_Name; }
  // A counted snapshot of the current lists.
  RefCountPtr<MetricAggregateLists> Get_Lists();

 private:
  friend class MetricsRegistry;
  void Replace_Lists(const std::vector<int32_t>& lengths);

  StripedRWLock Lists_Mutex;  // readers use the lists; a replacement is a writer
  RefCountPtr<MetricAggregateLists> Lists;
  NameRefClass Context_Name;
};

// One entry of a thread's context stack.
struct PerThreadContextEntry {
  ThreadMetricCollectorClass* Collector = nullptr;
  RefCountPtr<KWLogger> PerfMetrics;
  RefCountPtr<KWLogger> PerfValueMetrics;
};

// Refused (reported) when a bucket length is 0; otherwise the first call turns metrics
// on with a copy of the configuration and later calls do nothing. True when this call
// turned them on.
bool Enable_Metrics(const MetricsConfiguration& configuration);
bool Metrics_Enabled();

// The calling thread's top entry; a static empty entry while metrics are off.
const PerThreadContextEntry& Get_Thread_Metric_Collector();
void Create_Thread_Metric_Collector(const NameRefClass& context_name);
void Push_Metric_Context(const char* name);
// Asserts (fatal) when only the unnamed context is left.
void Pop_Metric_Context();
// The top context's name; the null name while metrics are off.
NameRefClass Get_Metric_Context_Name();
// The top context's lists (null without a collector).
RefCountPtr<MetricAggregateLists> Get_Thread_Profile_Metrics();
RefCountPtr<MetricAggregateLists> Get_Thread_Value_Metrics();

// Stores the lengths in the configuration and gives the calling thread's context new,
// empty aggregates. Refused (reported, false) for a list holding 0 or while off.
bool Set_Metric_Intervals(const std::vector<int32_t>& lengths);
// Ends the current bucket of every aggregate of the calling thread's context now.
void Flush_Thread_Metrics();

// The default entry dumps (the calling thread's top entry's loggers, INFO).
void DumpProfile(const MetricStats& stats, int64_t bucket_length, void* user = nullptr);
void DumpValue(const MetricStats& stats, int64_t bucket_length, void* user = nullptr);

// Connects the recorder and the thread classes' context hooks (idempotent).
void Install_Metrics_Hooks();

}  // namespace KW
