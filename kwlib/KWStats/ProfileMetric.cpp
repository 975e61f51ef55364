// The registry behind the metric entry points. Big picture:
//   - State: the configuration (published once by Enable_Metrics), the registry of
//     collectors by context name, and the recorder the entry points reach.
//   - Each thread keeps a stack of contexts; its top entry receives its samples.
//   - Recording: reader lock on the context's lists and on each aggregate, an update
//     of the name's MetricStats by atomic operations; the thread that first sees a new
//     bucket rolls the aggregate (writer lock only to switch maps) and dumps the
//     previous bucket under the reader lock while others go on recording.
#include "KWStats/ProfileMetric.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "KWCore/KWTime.h"
#include "KWCore/OSHelpers.h"
#include "KWCore/StringUtils.h"
#include "KWCore/Thread.h"
#include "KWDebug/LogManager.h"
#include "platform/Clock.h"
#include "platform/ImmortalObject.h"
#include "platform/Notice.h"

namespace KW {

namespace {

using CollectorMap =
    tbb::concurrent_unordered_map<NameRefClass, ThreadMetricCollectorClass*, std::hash<NameRefClass>>;

// Where both mutexes are held, Owned_Mutex comes first: Find_Or_Create_Collector calls
// Current_Lengths while holding it. The opposite order elsewhere could deadlock.
struct MetricsState {
  std::once_flag Once;
  std::atomic<bool> Enabled{false};
  MetricsConfiguration Configuration;  // callbacks fixed once enabled
  std::mutex Lengths_Mutex;            // guards Configuration.Bucket_Lengths
  CollectorMap Collectors;  // lock-free lookups
  // Owns the collectors until exit, on the C++ heap (oneTBB's pools, which hold the
  // map's nodes, are not scanned by LeakSanitizer). Creation is rare and serialised.
  std::mutex Owned_Mutex;
  std::vector<std::unique_ptr<ThreadMetricCollectorClass>> Owned;
};

MetricsState& State() {
  static ImmortalObject<MetricsState> state;
  return *state;
}

// Read without a lock: Enable_Metrics stores the callbacks before its release store to Enabled, so
// a thread that saw Metrics_Enabled() return true sees them whole.
const MetricsVisitor& Callbacks() { return State().Configuration.Callbacks; }

std::vector<int32_t> Current_Lengths() {
  MetricsState& state = State();
  std::lock_guard<std::mutex> lock(state.Lengths_Mutex);
  return state.Configuration.Bucket_Lengths;
}

// A zero length would divide by zero at every sample.
bool Lengths_Are_Valid(const std::vector<int32_t>& lengths, const char* caller) {
  if (std::find(lengths.begin(), lengths.end(), 0) == lengths.end()) return true;
  KW_string text;
  String_Printf(text, "Metrics: %s refused a bucket length of 0; nothing changed", caller);
  Platform_Notice(text.c_str());
  return false;
}

// The calling thread's context stack; bottom entry the unnamed context once created.
struct ThreadContextStack {
  bool Created = false;
  std::vector<PerThreadContextEntry> Entries;
};
thread_local ThreadContextStack t_contexts;

const PerThreadContextEntry& Empty_Entry() {
  static const PerThreadContextEntry entry;
  return entry;
}

// Threads that name the same context share one collector. A miss takes Owned_Mutex and looks
// again, so two threads asking for a new name together create it once. Collectors are not removed,
// so the plain pointer stays usable.
ThreadMetricCollectorClass* Find_Or_Create_Collector(const NameRefClass& name) {
  MetricsState& state = State();
  auto found = state.Collectors.find(name);
  if (found != state.Collectors.end()) return found->second;
  std::lock_guard<std::mutex> lock(state.Owned_Mutex);
  found = state.Collectors.find(name);  // another thread may have made it meanwhile
  if (found != state.Collectors.end()) return found->second;
  state.Owned.push_back(std::make_unique<ThreadMetricCollectorClass>(name, Current_Lengths()));
  ThreadMetricCollectorClass* collector = state.Owned.back().get();
  state.Collectors.emplace(name, collector);
  return collector;
}

// The loggers are those in the thread's set at the time of the push; replacing them in the set
// later does not change entries already on the stack.
void Push_Collector(ThreadMetricCollectorClass* collector) {
  PerThreadContextEntry entry;
  entry.Collector = collector;
  if (LogManagerClass* manager = LogManagerClass::Get_Instance()) {
    if (ThreadLoggerSet* set = manager->Get_Thread_Logger_Set()) {
      entry.PerfMetrics = set->PerfMetrics.Get();
      entry.PerfValueMetrics = set->PerfValueMetrics.Get();
    }
  }
  t_contexts.Entries.push_back(std::move(entry));
}

// Puts the unnamed context at the bottom before any named one. Code that reads Entries.back() must
// call this first, since back() on an empty vector is undefined.
void Ensure_Thread_Stack() {
  if (t_contexts.Created) return;
  t_contexts.Created = true;
  Push_Collector(Find_Or_Create_Collector(NameRefClass()));
}

void Run(MetricDumpEventCallback callback, void* user) {
  if (callback != nullptr) callback(user);
}

// Runs under the aggregate's reader side beside other threads updating the same entry. Relaxed
// order is enough because the writer side taken to switch maps separates these updates from the
// dump.
void Update_Stats(MetricStats& stats, const char* name, int64_t value, bool accumulate) {
  stats.Count.fetch_add(1, std::memory_order_relaxed);
  if (accumulate)
    stats.Total.fetch_add(value, std::memory_order_relaxed);
  else
    stats.Total.store(value, std::memory_order_relaxed);
  int64_t low = stats.Minimum.load(std::memory_order_relaxed);
  // A failed exchange reloads low. With 10 stored and 7 to record, a rival storing 5 first makes
  // the exchange fail with low at 5, and 7 < 5 ends the loop.
  while (value < low && !stats.Minimum.compare_exchange_weak(low, value, std::memory_order_relaxed)) {
  }
  int64_t high = stats.Maximum.load(std::memory_order_relaxed);
  while (value > high && !stats.Maximum.compare_exchange_weak(high, value, std::memory_order_relaxed)) {
  }
  // Keyed by this very pointer: only a fresh entry stores it (no shared write per sample).
  if (stats.Name.load(std::memory_order_relaxed) != name)
    stats.Name.store(name, std::memory_order_relaxed);
}

// When two threads miss the same name, emplace gives both the one entry that went in, so neither
// loses its sample.
MetricStats& Find_Stats(MetricAggregate::MapType& map, const char* name) {
  auto found = map.find(name);
  if (found != map.end()) return found->second;
  return map.emplace(name, MetricStats()).first->second;
}

// The map is cleared even without a dump callback, because the next switch may make it the current
// one. Clearing a oneTBB map beside other access is not allowed, so the caller needs it to itself.
void Dump_And_Clear(MetricAggregate::MapType& map, int64_t bucket_length,
                    MetricEntryDumpCallback dump, void* user) {
  if (dump != nullptr)
    for (const auto& entry : map) dump(entry.second, bucket_length, user);
  map.clear();
}

// Holds the aggregate's roll counter at 1 for a flush (recorders then skip rolling).
class RollClaim {
 public:
  explicit RollClaim(std::atomic<int32_t>& counter) : Counter(counter) {
    int32_t expected = 0;
    // A failed exchange overwrites expected with the count it found, hence the reset before the
    // next try.
    while (!Counter.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      expected = 0;
      std::this_thread::yield();
    }
  }
  // Subtracts instead of storing 0: recorders that came by during the claim may have added a 1
  // that they still have to take back.
  ~RollClaim() { Counter.fetch_sub(1, std::memory_order_release); }
  RollClaim(const RollClaim&) = delete;
  RollClaim& operator=(const RollClaim&) = delete;

 private:
  std::atomic<int32_t>& Counter;
};

}  // namespace

// Recording and rolling need the aggregates' insides; one friend does both.
class MetricsRegistry {
 public:
  // Reads the clock once, so the whole list judges the sample by the same second. However many
  // aggregates roll, the begin callback runs once before the first dump and the end callback once
  // after the last.
  template <typename Aggregate>
  static void Record(const std::vector<RefCountPtr<Aggregate>>& list, const char* name,
                     int64_t value, bool accumulate, bool profile) {
    if (list.empty()) return;
    const MetricsVisitor& callbacks = Callbacks();
    const int64_t now = Get_Time(nullptr);
    bool rolled = false;
    for (const RefCountPtr<Aggregate>& aggregate : list)
      Record_One(*aggregate, now, name, value, accumulate, profile, rolled);
    if (!rolled) return;
    if (profile)
      Run(callbacks.End_Profile_Dump, callbacks.End_Profile_User);
    else
      Run(callbacks.End_Value_Dump, callbacks.End_Value_User);
  }

  // A bucket of -1 means now and switches maps even inside a running bucket: with length 60 and
  // the clock at 130, what bucket 2 holds is dumped at once, and samples from 131 to 179 come in a
  // later dump. Other numbers only move forwards. No lock is taken here; Flush holds the writer
  // side around the call.
  static void Roll_To(MetricAggregate& aggregate, int64_t bucket, bool profile) {
    const bool now_bucket = bucket == -1;
    if (now_bucket) bucket = Get_Time(nullptr) / aggregate.Bucket_Length;
    if (now_bucket || bucket > aggregate.Current_Bucket) Switch_Maps(aggregate, bucket);
    Dump_Previous(aggregate, profile);
  }

  template <typename Aggregate>
  static void Flush(const std::vector<RefCountPtr<Aggregate>>& list, bool profile) {
    const MetricsVisitor& callbacks = Callbacks();
    if (profile)
      Run(callbacks.Begin_Profile_Dump, callbacks.Begin_Profile_User);
    else
      Run(callbacks.Begin_Value_Dump, callbacks.Begin_Value_User);
    for (const RefCountPtr<Aggregate>& aggregate : list) {
      // The claim must come before the writer side: a rolling recorder holds the counter while it
      // waits for that lock, so the opposite order could deadlock. The claim also keeps a flush
      // out of the gap between a recorder's switch and its dump, where a second switch would put
      // the undumped map back into use.
      RollClaim claim(aggregate->Roll_Counter);
      StripedRWLock::Exclusive lock(aggregate->Mutex);
      aggregate->Roll_Aggregate_To(-1);
    }
    if (profile)
      Run(callbacks.End_Profile_Dump, callbacks.End_Profile_User);
    else
      Run(callbacks.End_Value_Dump, callbacks.End_Value_User);
  }

  static void Replace_Lists(ThreadMetricCollectorClass& collector,
                            const std::vector<int32_t>& lengths) {
    collector.Replace_Lists(lengths);
  }

  static StripedRWLock& Lists_Mutex(ThreadMetricCollectorClass& collector) {
    return collector.Lists_Mutex;
  }
  static MetricAggregateLists* Lists(ThreadMetricCollectorClass& collector) {
    return collector.Lists.Get();
  }

 private:
  // Needs the writer side and a Previous already dumped and cleared, since the swap makes it the
  // map for new samples. An empty Current stays in place and only the bucket number moves on.
  static void Switch_Maps(MetricAggregate& aggregate, int64_t bucket) {
    aggregate.Current_Bucket = bucket;
    if (!aggregate.Current->empty()) std::swap(aggregate.Current, aggregate.Previous);
  }

  // Under the reader side, holding the roll counter is what makes Previous this thread's own;
  // other recorders update Current alone.
  static void Dump_Previous(MetricAggregate& aggregate, bool profile) {
    const MetricsVisitor& callbacks = Callbacks();
    if (profile)
      Dump_And_Clear(*aggregate.Previous, aggregate.Bucket_Length, callbacks.Profile_Entry_Dump,
                     callbacks.Profile_Entry_User);
    else
      Dump_And_Clear(*aggregate.Previous, aggregate.Bucket_Length, callbacks.Value_Entry_Dump,
                     callbacks.Value_Entry_User);
  }

  static void Record_One(MetricAggregate& aggregate, int64_t now, const char* name, int64_t value,
                         bool accumulate, bool profile, bool& rolled) {
    StripedRWLock::Shared lock(aggregate.Mutex);
    const int64_t length = aggregate.Bucket_Length;
    const int64_t bucket = now / length;
    // With length 60, clock 125 gives bucket 2 and clock 180 gives bucket 3, so the first sample
    // from 180 on triggers the dump of bucket 2. No timer ends a bucket: without another sample or
    // a flush, its numbers stay in the map.
    if (length != METRIC_BUCKET_NEVER_ENDS &&
        (length == METRIC_BUCKET_EVERY_SAMPLE || bucket != aggregate.Current_Bucket)) {
      // Only the thread that raises the counter from 0 rolls. Others do not wait: they take their
      // 1 back and record into whichever map is current, so a sample of the new bucket may still
      // count in the old one.
      if (aggregate.Roll_Counter.fetch_add(1, std::memory_order_acquire) == 0) {
        if (!rolled) {
          rolled = true;
          const MetricsVisitor& callbacks = Callbacks();
          if (profile)
            Run(callbacks.Begin_Profile_Dump, callbacks.Begin_Profile_User);
          else
            Run(callbacks.Begin_Value_Dump, callbacks.Begin_Value_User);
        }
        // Another roll may have come between the reader and the writer side: the bucket
        // is compared again under the writer side. Only the holder of the roll counter
        // writes, so the reader side taken back finds the maps as they were switched.
        lock.Release();
        {
          StripedRWLock::Exclusive writer(aggregate.Mutex);
          if (bucket > aggregate.Current_Bucket) Switch_Maps(aggregate, bucket);
        }
        lock.Acquire(aggregate.Mutex);
        Dump_Previous(aggregate, profile);
      }
      aggregate.Roll_Counter.fetch_sub(1, std::memory_order_release);
    }
    // Comes after the roll, so the sample that caused a switch counts in the new bucket.
    Update_Stats(Find_Stats(*aggregate.Current, name), name, value, accumulate);
  }
};

namespace {

class Recorder : public MetricRecorderInterface {
 public:
  ThreadMetricCollectorClass* Get_Thread_Metric_Collector() override {
    if (!Metrics_Enabled()) return nullptr;
    // The KW:: is needed: inside this class the bare name would find the member function.
    return KW::Get_Thread_Metric_Collector().Collector;
  }
  void Record_Profile(ThreadMetricCollectorClass& collector, const ProfileSample& sample) override {
    // Held for the whole recording, dump callbacks included, so Replace_Lists cannot drop the
    // lists in use. This spares a reference count per sample.
    StripedRWLock::Shared lock(MetricsRegistry::Lists_Mutex(collector));
    MetricsRegistry::Record(MetricsRegistry::Lists(collector)->Profile, sample.Name,
                            int64_t(sample.Elapsed), true, true);
  }
  void Record_Value(ThreadMetricCollectorClass& collector, const ValueSample& sample) override {
    StripedRWLock::Shared lock(MetricsRegistry::Lists_Mutex(collector));
    MetricsRegistry::Record(MetricsRegistry::Lists(collector)->Value, sample.Name, sample.Value,
                            sample.Accumulate != 0, false);
  }
};

Recorder& The_Recorder() {
  static ImmortalObject<Recorder> recorder;
  return *recorder;
}

KWLogger* Usable_Logger(const RefCountPtr<KWLogger>& logger) {
  return logger && logger->Is_Enabled(KWLogger::LOG_LEVEL_INFO) ? logger.Get() : nullptr;
}

// The first fields of every dump line.
struct MachineNames {
  MachineNames() { Get_Machine_And_Process_Names(&Module, &Process_Id, &Computer); }
  const char* Module = nullptr;
  const char* Computer = nullptr;
  uint32_t Process_Id = 0;
};

// Converts to double before multiplying, so large tick counts do not overflow. At 10,000,000 ticks
// a second, 25,000 ticks give 2.5 ms.
double Ticks_To_Milliseconds(int64_t ticks) {
  return double(ticks) * 1000.0 / double(Read_Performance_Frequency());
}

}  // namespace

// Atomics cannot be copied, so each is loaded by itself; Find_Stats relies on this to insert a new
// entry. The loads are not one snapshot if the source is still being updated.
MetricStats::MetricStats(const MetricStats& other)
    : Count(other.Count.load()),
      Total(other.Total.load()),
      Minimum(other.Minimum.load()),
      Maximum(other.Maximum.load()),
      Name(other.Name.load()) {}

MetricsVisitor Make_Default_Metrics_Visitor() {
  MetricsVisitor visitor;
  visitor.Value_Entry_Dump = DumpValue;
  visitor.Profile_Entry_Dump = DumpProfile;
  return visitor;
}

MetricsConfiguration::MetricsConfiguration() : Callbacks(Make_Default_Metrics_Visitor()) {}
MetricsConfiguration::MetricsConfiguration(const MetricsVisitor& callbacks) : Callbacks(callbacks) {}

MetricAggregate::MetricAggregate(int64_t bucket_length) : Bucket_Length(bucket_length) {}

int64_t MetricAggregate::Get_Current_Bucket() {
  StripedRWLock::Shared lock(Mutex);
  return Current_Bucket;
}

// The flag picks the profile callbacks. The caller must hold the aggregate's writer side, as Flush
// does.
void ProfileAggregateMetric::Roll_Aggregate_To(int64_t bucket) {
  MetricsRegistry::Roll_To(*this, bucket, true);
}

void ValueAggregateMetric::Roll_Aggregate_To(int64_t bucket) {
  MetricsRegistry::Roll_To(*this, bucket, false);
}

ThreadMetricCollectorClass::ThreadMetricCollectorClass(const NameRefClass& name,
                                                       const std::vector<int32_t>& lengths)
    : Context_Name(name) {
  Replace_Lists(lengths);
}

// The reference is counted under the reader side, so the caller's lists stay alive after
// Replace_Lists swaps them out.
RefCountPtr<MetricAggregateLists> ThreadMetricCollectorClass::Get_Lists() {
  StripedRWLock::Shared lock(Lists_Mutex);
  return Lists;
}

// Builds the new lists before locking, so recorders wait only for the swap. Lengths {60, 3600}
// make two profile and two value aggregates; an empty vector leaves both lists empty, and Record
// then returns at once.
void ThreadMetricCollectorClass::Replace_Lists(const std::vector<int32_t>& lengths) {
  RefCountPtr<MetricAggregateLists> lists(new MetricAggregateLists);
  for (int32_t length : lengths) {
    lists->Profile.emplace_back(new ProfileAggregateMetric(length));
    lists->Value.emplace_back(new ValueAggregateMetric(length));
  }
  {
    StripedRWLock::Exclusive lock(Lists_Mutex);
    std::swap(Lists, lists);
  }
  // The old lists go here, once no recorder holds the reader side.
}

// The first valid configuration wins; later calls return false and change nothing. The lengths are
// checked before call_once, so a refused configuration does not use up the one chance.
bool Enable_Metrics(const MetricsConfiguration& configuration) {
  if (!Lengths_Are_Valid(configuration.Bucket_Lengths, "Enable_Metrics")) return false;
  MetricsState& state = State();
  bool enabled_here = false;
  std::call_once(state.Once, [&] {
    {
      std::lock_guard<std::mutex> lock(state.Lengths_Mutex);
      state.Configuration = configuration;
    }
    state.Enabled.store(true, std::memory_order_release);
    enabled_here = true;
  });
  if (enabled_here) Ensure_Thread_Stack();
  return enabled_here;
}

bool Metrics_Enabled() { return State().Enabled.load(std::memory_order_acquire); }

// The reference may point into this thread's vector, where a later push or pop can leave it
// dangling; finish with it before either.
const PerThreadContextEntry& Get_Thread_Metric_Collector() {
  if (!Metrics_Enabled()) return Empty_Entry();
  Ensure_Thread_Stack();
  return t_contexts.Entries.back();
}

void Create_Thread_Metric_Collector(const NameRefClass& context_name) {
  if (!Metrics_Enabled()) return;
  ThreadMetricCollectorClass* collector = Find_Or_Create_Collector(context_name);
  // Must precede the push so that the unnamed context lies underneath. A fresh thread ends up with
  // two entries, and one pop leads back to the unnamed one.
  Ensure_Thread_Stack();
  Push_Collector(collector);
}

void Push_Metric_Context(const char* name) {
  Create_Thread_Metric_Collector(NameRefClass(std::string_view(name != nullptr ? name : "")));
}

void Pop_Metric_Context() {
  if (!Metrics_Enabled()) return;
  // On a thread that has pushed nothing, this makes the unnamed entry, so a stray pop meets the
  // assert and not an empty vector.
  Ensure_Thread_Stack();
  // The unnamed context stays even when the assert returns (test mode).
  const bool keeps_one = t_contexts.Entries.size() > 1;
  KW_FATAL_ASSERT_TEXT(keeps_one, "(*PerThreadContextStack.Get())->empty() == false");
  if (keeps_one) t_contexts.Entries.pop_back();
}

NameRefClass Get_Metric_Context_Name() {
  const PerThreadContextEntry& entry = Get_Thread_Metric_Collector();
  return entry.Collector != nullptr ? entry.Collector->Get_Context_Name() : NameRefClass();
}

RefCountPtr<MetricAggregateLists> Get_Thread_Profile_Metrics() {
  ThreadMetricCollectorClass* collector = Get_Thread_Metric_Collector().Collector;
  return collector != nullptr ? collector->Get_Lists() : nullptr;
}

// One MetricAggregateLists holds both kinds, so this returns the same object; its Value list is
// the part of interest.
RefCountPtr<MetricAggregateLists> Get_Thread_Value_Metrics() { return Get_Thread_Profile_Metrics(); }

// The new lengths reach the calling thread's current context, for every thread sharing it, and
// contexts created later. Other existing contexts keep their lists.
bool Set_Metric_Intervals(const std::vector<int32_t>& lengths) {
  if (!Metrics_Enabled() || !Lengths_Are_Valid(lengths, "Set_Metric_Intervals")) return false;
  MetricsState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.Lengths_Mutex);
    state.Configuration.Bucket_Lengths = lengths;
  }
  // Runs after Lengths_Mutex is released: the lookup may create a collector, which locks that
  // mutex again, and a thread must not lock a std::mutex twice.
  if (ThreadMetricCollectorClass* collector = Get_Thread_Metric_Collector().Collector)
    MetricsRegistry::Replace_Lists(*collector, lengths);
  return true;
}

void Flush_Thread_Metrics() {
  ThreadMetricCollectorClass* collector = Get_Thread_Metric_Collector().Collector;
  if (collector == nullptr) return;
  // Holds a counted reference instead of Lists_Mutex while the dump callbacks run. The lists
  // belong to the context, so samples from other threads in it are flushed too.
  RefCountPtr<MetricAggregateLists> lists = collector->Get_Lists();
  MetricsRegistry::Flush(lists->Profile, true);
  MetricsRegistry::Flush(lists->Value, false);
}

// Writes to the logger of the thread that rolls or flushes, which need not be the one that
// recorded. At 10,000,000 ticks a second, samples of 20,000 and 40,000 ticks end the line with
// 2,60000,6.000000,3.000000,2.000000,4.000000: count, total ticks, then total, mean, least and
// greatest in milliseconds.
void DumpProfile(const MetricStats& stats, int64_t /*bucket_length*/, void* /*user*/) {
  KWLogger* logger = Usable_Logger(Get_Thread_Metric_Collector().PerfMetrics);
  if (logger == nullptr) return;
  const MachineNames names;
  const int32_t count = stats.Count.load();
  const double total_ms = Ticks_To_Milliseconds(stats.Total.load());
  const char* name = stats.Name.load();
  KW_string text;
  String_Printf_C(text, "%s,%s,%d,%s,%d,%lld,%.6f,%.6f,%.6f,%.6f", names.Computer,
                names.Module, int(names.Process_Id),
                name != nullptr ? name : "", count, (long long)stats.Total.load(), total_ms,
                total_ms / count, Ticks_To_Milliseconds(stats.Minimum.load()),
                Ticks_To_Milliseconds(stats.Maximum.load()));
  static constexpr LogLocation location{
      "void __cdecl DumpProfile(const class KW::ProfileAggregateMetric &,__int64)",
      "qa\\libs\\kwlib\\KWStats\\ProfileMetric", 140};
  logger->Log(KWLogger::LOG_LEVEL_INFO, text, location);
}

// Values are written as they are, without the tick conversion: accumulated samples 5 and 7 end the
// line with 2,12,6.000000,5,7.
void DumpValue(const MetricStats& stats, int64_t /*bucket_length*/, void* /*user*/) {
  KWLogger* logger = Usable_Logger(Get_Thread_Metric_Collector().PerfValueMetrics);
  if (logger == nullptr) return;
  const MachineNames names;
  const int32_t count = stats.Count.load();
  const int64_t total = stats.Total.load();
  const char* name = stats.Name.load();
  KW_string text;
  String_Printf_C(text, "%s,%s,%d,%s,%d,%lld,%.6f,%lld,%lld", names.Computer, names.Module,
                int(names.Process_Id),
                name != nullptr ? name : "", count, (long long)total,
                double(uint64_t(total)) / count, (long long)stats.Minimum.load(),
                (long long)stats.Maximum.load());
  static constexpr LogLocation location{
      "void __cdecl DumpValue(const class KW::ValueAggregateMetric &,__int64)",
      "qa\\libs\\kwlib\\KWStats\\ProfileMetric", 161};
  logger->Log(KWLogger::LOG_LEVEL_INFO, text, location);
}

// May run before Enable_Metrics: until then the recorder finds no collector, the name hook gives a
// default name and the create hook returns without pushing.
void Install_Metrics_Hooks() {
  Set_Metric_Recorder(&The_Recorder());
  Set_Get_Metric_Context_Name_Hook(&Get_Metric_Context_Name);
  Set_Create_Thread_Metric_Collector_Hook(&Create_Thread_Metric_Collector);
}

}  // namespace KW
