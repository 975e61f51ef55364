/*
 * Runs the metrics registry end to end on a hand-set clock and checks what reaches the dump
 * callbacks and the loggers. The process has one metrics configuration, so its callbacks write to
 * one shared Sink, and each fixture test works in a context named after itself. A test picks
 * bucket lengths, sets the time, records samples, flushes and takes the dumped entries. Later
 * tests compare whole log lines, also under a decimal comma locale, and the stress tests let
 * threads record while buckets roll and aggregate lists are replaced, then check the dumped counts
 * against the samples sent.
 */
#include "KWStats/ProfileMetric.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/OSHelpers.h"
#include "KWCore/StringUtils.h"
#include "KWCore/Thread.h"
#include "KWDebug/LogManager.h"
#include "KWStats/NameValueMetric.h"
#include "testing/AssertRecorder.h"
#include "testing/ManualClock.h"
#include "testing/WaitUntil.h"

namespace {

// 2023-11-15 12:00:00 UTC: a whole minute.
constexpr int64_t NOON = 1700049600;
// Turns milliseconds into the ticks that Profile takes as elapsed time and that the manual clock
// advances by.
constexpr uint64_t TICKS_PER_MS = ManualClock::TICKS_PER_SECOND / 1000;

// A plain copy of one dumped MetricStats. Name holds the text, so two entries recorded under
// different pointers with equal text look alike here.
struct DumpedEntry {
  std::string Name;
  int32_t Count;
  int64_t Total, Minimum, Maximum, Bucket_Length;
  // True when the entry came through the profile callback, false for the value callback.
  bool Profile;
};

// Every callback of the process's one configuration lands here.
struct Sink {
  // Guards Entries: a roll runs the callbacks on the thread whose sample caused it, so several
  // threads can arrive here at once.
  std::mutex Mutex;
  std::vector<DumpedEntry> Entries;
  std::atomic<int> Begin_Profile{0}, End_Profile{0}, Begin_Value{0}, End_Value{0};

  // Forgets entries and callback counts left by earlier rolls, so that a test counts its own only.
  void Reset() {
    std::lock_guard<std::mutex> lock(Mutex);
    Entries.clear();
    Begin_Profile = End_Profile = Begin_Value = End_Value = 0;
  }
  // Hands over the entries and leaves the list empty, so a second call returns only what was
  // dumped in between. A check such as Take().empty() therefore consumes what it looks at.
  std::vector<DumpedEntry> Take() {
    std::lock_guard<std::mutex> lock(Mutex);
    return std::move(Entries);
  }
  // Adds up the counts of all entries with this text, for tests where one name's samples may be
  // spread over several dumped buckets. It leaves the entries in place, unlike Take.
  int64_t Count_Of(const char* name) {
    std::lock_guard<std::mutex> lock(Mutex);
    int64_t count = 0;
    for (const DumpedEntry& entry : Entries)
      if (entry.Name == name) count += entry.Count;
    return count;
  }
};

// A function-level static, because the callbacks are plain function pointers and can't carry a
// reference to a fixture's sink.
Sink& The_Sink() {
  static Sink sink;
  return sink;
}

// Reads each atomic into a plain entry. The name must not be null, since a std::string is built
// from it.
void Record_Entry(const KW::MetricStats& stats, int64_t length, bool profile) {
  Sink& sink = The_Sink();
  std::lock_guard<std::mutex> lock(sink.Mutex);
  sink.Entries.push_back({stats.Name.load(), stats.Count.load(), stats.Total.load(),
                          stats.Minimum.load(), stats.Maximum.load(), length, profile});
}

// Lambdas without captures convert to the function pointers a MetricsVisitor holds. The user
// pointers stay null, as the sink is found through The_Sink.
KW::MetricsVisitor Test_Visitor() {
  KW::MetricsVisitor visitor;
  visitor.Begin_Profile_Dump = [](void*) { ++The_Sink().Begin_Profile; };
  visitor.End_Profile_Dump = [](void*) { ++The_Sink().End_Profile; };
  visitor.Begin_Value_Dump = [](void*) { ++The_Sink().Begin_Value; };
  visitor.End_Value_Dump = [](void*) { ++The_Sink().End_Value; };
  // Stores the entry first and then passes it on to the default dump, so one configuration serves
  // both the tests that read the sink and those that read log lines.
  visitor.Profile_Entry_Dump = [](const KW::MetricStats& stats, int64_t length, void* user) {
    Record_Entry(stats, length, true);
    KW::DumpProfile(stats, length, user);  // CSV lines where a logger listens
  };
  visitor.Value_Entry_Dump = [](const KW::MetricStats& stats, int64_t length, void* user) {
    Record_Entry(stats, length, false);
    KW::DumpValue(stats, length, user);
  };
  return visitor;
}

// Records one timing sample; elapsed is in clock ticks. The name's pointer becomes the key, so the
// string has to outlive the process's metrics.
void Profile(const char* name, uint64_t elapsed) { KW::Record_Profile_Metric({name, 0, elapsed}); }
// With accumulate 1 the value is added to the total; with 0 it replaces the total. Minimum and
// maximum follow every value in both cases.
void Value(const char* name, int64_t value, uint8_t accumulate = 1) {
  KW::Record_Value_Metric({name, value, accumulate});
}

// Gives each test a metric context of its own, a clock that moves only when told to, and an empty
// sink. The context pushed in SetUp is popped in TearDown, so a test that pops it must push one
// again before it ends.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KW::Install_Metrics_Hooks();
    // Only the first call in a process has an effect, so the result is not checked: in later tests
    // it is false and the same visitor stays in use.
    KW::Enable_Metrics(KW::MetricsConfiguration(Test_Visitor()));  // once per process
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A context per test keeps the aggregates of tests that share a process apart.
    Context = std::string("Metrics.") + info->name();
    KW::Push_Metric_Context(Context.c_str());
    Clock.Set_Unix_Seconds(NOON);
    The_Sink().Reset();
  }
  void TearDown() override { KW::Pop_Metric_Context(); }

  // Gives the test's context new, empty aggregates. The lengths also stay in the process's
  // configuration, so a test should set its own instead of counting on the default of 60. A failed
  // assertion here leaves only this helper, not the test that called it.
  void Use_Lengths(std::vector<int32_t> lengths) {
    ASSERT_TRUE(KW::Set_Metric_Intervals(lengths));
    The_Sink().Reset();
  }
  // Sets an absolute time, not a step: At(10) followed by At(50) moves the clock by 40 seconds.
  void At(int64_t seconds_after_noon) { Clock.Set_Unix_Seconds(NOON + seconds_after_noon); }

  ManualClock Clock;
  std::string Context;
};

}  // namespace

// Runs first in its own process (each test does under ctest).
TEST(MetricsOff, EverythingReturnsAtOnce) {
  // Metrics can't be turned off again, so this test has a meaning only before the first successful
  // Enable_Metrics of the process.
  if (KW::Metrics_Enabled()) GTEST_SKIP() << "metrics were turned on earlier in this process";
  KW::Install_Metrics_Hooks();
  const KW::PerThreadContextEntry& entry = KW::Get_Thread_Metric_Collector();
  EXPECT_EQ(entry.Collector, nullptr);
  EXPECT_FALSE(entry.PerfMetrics);
  EXPECT_FALSE(entry.PerfValueMetrics);
  EXPECT_EQ(&KW::Get_Thread_Metric_Collector(), &entry);  // the one static entry
  KW::Push_Metric_Context("Off");
  // The push above had no effect: no context is created while metrics are off, and the name stays
  // the null name.
  EXPECT_TRUE(KW::Get_Metric_Context_Name().Is_Null());
  Profile("Off::profile", 5);
  EXPECT_FALSE(KW::Get_Thread_Profile_Metrics());
  EXPECT_FALSE(KW::Set_Metric_Intervals({60}));
  KW::Pop_Metric_Context();  // nothing to pop, nothing asserted
  EXPECT_FALSE(KW::Metrics_Enabled());
}

TEST(MetricsConfiguration, StartsWithOneMinuteAndZeroIsRefused) {
  KW::MetricsConfiguration configuration;
  EXPECT_EQ(configuration.Bucket_Lengths, std::vector<int32_t>{60});
  EXPECT_EQ(configuration.Callbacks.Profile_Entry_Dump, &KW::DumpProfile);
  EXPECT_EQ(configuration.Callbacks.Value_Entry_Dump, &KW::DumpValue);
  configuration.Bucket_Lengths = {60, 0};
  // One 0 refuses the whole list, although 60 is valid. The refusal must leave metrics off, or the
  // fixture's later Enable_Metrics would do nothing and its visitor would never be installed.
  EXPECT_FALSE(KW::Enable_Metrics(configuration));  // refused: not the one call
}

TEST_F(MetricsTest, SamplesOfOneMinuteDumpWhenTheNextMinuteStarts) {
  Use_Lengths({60});
  static const char* const name = "Metrics::minute";
  At(10);
  Profile(name, 100);
  At(50);
  Profile(name, 300);
  EXPECT_TRUE(The_Sink().Take().empty());
  // NOON / 60 is 28334160. Seconds 10 and 50 fall into that bucket and second 65 into 28334161, so
  // the next sample rolls the aggregate. The roll comes before the sample is counted: the dump
  // holds 100 and 300, and 50 opens the new bucket.
  At(65);
  Profile(name, 50);
  std::vector<DumpedEntry> dumped = The_Sink().Take();
  ASSERT_EQ(dumped.size(), 1u);
  EXPECT_EQ(dumped[0].Name, name);
  EXPECT_EQ(dumped[0].Count, 2);
  EXPECT_EQ(dumped[0].Total, 400);
  EXPECT_EQ(dumped[0].Minimum, 100);
  EXPECT_EQ(dumped[0].Maximum, 300);
  EXPECT_EQ(dumped[0].Bucket_Length, 60);
  EXPECT_TRUE(dumped[0].Profile);
  // Ends the open minute without moving the clock; the one entry left is the sample that caused
  // the roll.
  KW::Flush_Thread_Metrics();
  dumped = The_Sink().Take();
  ASSERT_EQ(dumped.size(), 1u);
  EXPECT_EQ(dumped[0].Count, 1);
  EXPECT_EQ(dumped[0].Total, 50);
}

TEST_F(MetricsTest, ValueTotalsMinimaAndMaxima) {
  Use_Lengths({60});
  static const char* const replaced = "Metrics::replaced";
  static const char* const negative = "Metrics::negative";
  At(1);
  // Not accumulated: after 5, 9 and 3 the total is 3, while minimum and maximum still cover all
  // three values.
  Value(replaced, 5, 0);
  Value(replaced, 9, 0);
  Value(replaced, 3, 0);
  Value(negative, -5);
  Value(negative, -7);
  KW::Flush_Thread_Metrics();
  std::vector<DumpedEntry> dumped = The_Sink().Take();
  ASSERT_EQ(dumped.size(), 2u);
  // The map gives no order of entries, so each one is told apart by its name.
  for (const DumpedEntry& entry : dumped) {
    EXPECT_FALSE(entry.Profile);
    if (entry.Name == replaced) {
      EXPECT_EQ(entry.Count, 3);
      EXPECT_EQ(entry.Total, 3);  // the last value
      EXPECT_EQ(entry.Minimum, 3);
      EXPECT_EQ(entry.Maximum, 9);
    } else {
      EXPECT_EQ(entry.Name, negative);
      EXPECT_EQ(entry.Total, -12);
      EXPECT_EQ(entry.Minimum, -7);
      EXPECT_EQ(entry.Maximum, 0);  // the maximum starts at 0
    }
  }
}

TEST_F(MetricsTest, NamesAreKeyedByPointer) {
  Use_Lengths({60});
  // Two arrays are two objects with different addresses even when their text is equal; two equal
  // string literals could share one address and would then be one key.
  static const char first[] = "Metrics::same";
  static const char second[] = "Metrics::same";
  ASSERT_NE(static_cast<const void*>(first), static_cast<const void*>(second));
  At(1);
  Profile(first, 1);
  Profile(second, 1);
  KW::Flush_Thread_Metrics();
  EXPECT_EQ(The_Sink().Take().size(), 2u);
}

TEST_F(MetricsTest, EverySampleBucketRollsButOnlyFlushDumps) {
  Use_Lengths({-1});
  static const char* const a = "Metrics::a";
  static const char* const b = "Metrics::b";
  At(1);
  Profile(a, 1);
  At(100);
  Profile(b, 2);
  Profile(a, 3);
  // Each of the three samples tries a roll and runs the begin and end callbacks, but the bucket
  // number doesn't advance, so no entry is dumped between them.
  EXPECT_EQ(The_Sink().Begin_Profile.load(), 3);
  EXPECT_EQ(The_Sink().End_Profile.load(), 3);
  EXPECT_TRUE(The_Sink().Take().empty());
  KW::Flush_Thread_Metrics();
  std::vector<DumpedEntry> dumped = The_Sink().Take();
  // Both names were kept across the tried rolls: a with two samples and b with one, three in all.
  ASSERT_EQ(dumped.size(), 2u);
  int64_t count = 0;
  for (const DumpedEntry& entry : dumped) count += entry.Count;
  EXPECT_EQ(count, 3);
  // The first flush emptied the aggregate, so a second one has no entry to dump.
  KW::Flush_Thread_Metrics();
  EXPECT_TRUE(The_Sink().Take().empty());
}

TEST_F(MetricsTest, BucketThatNeverEndsRunsNoCallbackWhileRecording) {
  Use_Lengths({-2});
  static const char* const name = "Metrics::forever";
  for (int64_t t = 0; t < 5; ++t) {
    // Steps of 1000 seconds would end many one-minute buckets; with length -2 none of them causes
    // a roll.
    At(t * 1000);
    Value(name, 1);
  }
  EXPECT_EQ(The_Sink().Begin_Value.load(), 0);
  EXPECT_EQ(The_Sink().End_Value.load(), 0);
  // A flush ends even this bucket, and its entry carries -2 as the length.
  KW::Flush_Thread_Metrics();
  std::vector<DumpedEntry> dumped = The_Sink().Take();
  ASSERT_EQ(dumped.size(), 1u);
  EXPECT_EQ(dumped[0].Count, 5);
  EXPECT_EQ(dumped[0].Bucket_Length, -2);
}

TEST_F(MetricsTest, ZeroLengthListIsRefusedAndListsStay) {
  Use_Lengths({60});
  // Holding a counted pointer keeps the old lists alive, so an equal address below means the same
  // lists and not new ones built in freed memory.
  RefCountPtr<KW::MetricAggregateLists> before = KW::Get_Thread_Profile_Metrics();
  // The valid 300 must not be taken over either: a list is accepted or refused as a whole.
  EXPECT_FALSE(KW::Set_Metric_Intervals({300, 0}));
  EXPECT_EQ(KW::Get_Thread_Profile_Metrics().Get(), before.Get());
  ASSERT_EQ(before->Profile.size(), 1u);
  EXPECT_EQ(before->Profile[0]->Get_Bucket_Length(), 60);
}

TEST_F(MetricsTest, ThreadsThatPushOneNameShareItsAggregates) {
  Use_Lengths({60});
  static const char* const name = "Metrics::shared";
  At(1);
  KW::ThreadMetricCollectorClass* collectors[2] = {};
  std::thread workers[2];
  for (int i = 0; i < 2; ++i) {
    workers[i] = std::thread([&, i] {
      KW::Push_Metric_Context("Metrics.Shared");
      // Each worker writes only its own slot, and the slots are read after the joins, so the array
      // needs no lock.
      collectors[i] = KW::Get_Thread_Metric_Collector().Collector;
      Profile(name, 10);
      KW::Pop_Metric_Context();
    });
  }
  for (std::thread& worker : workers) worker.join();
  ASSERT_NE(collectors[0], nullptr);
  EXPECT_EQ(collectors[0], collectors[1]);
  // A flush reaches only the calling thread's top context, so this thread has to enter the shared
  // one first.
  KW::Push_Metric_Context("Metrics.Shared");
  EXPECT_EQ(KW::Get_Thread_Metric_Collector().Collector, collectors[0]);
  KW::Flush_Thread_Metrics();
  KW::Pop_Metric_Context();
  // A sample racing the first roll may be dumped with the ended (empty) bucket: count all.
  EXPECT_EQ(The_Sink().Count_Of(name), 2);
}

TEST_F(MetricsTest, ThreadsPushingSharedAndOwnNamesAtOnceFindOneCollectorPerName) {
  // Every thread pushes one name all share, names each pair of threads shares, and names
  // of its own, all at once; the registry must hand out one collector per name.
  // The registry lives for the process: each run of the test takes fresh names.
  static std::atomic<int> runs{0};
  const std::string prefix = "Metrics.Registry" + std::to_string(runs.fetch_add(1)) + ".";
  constexpr int THREADS = 8;
  constexpr int NAMES = 150;
  auto shared_name = [&](int i) { return prefix + "Shared." + std::to_string(i); };
  auto pair_name = [&](int t, int i) {
    // Threads 2t and 2t + 1 get the same number: 4 and 5 both use Pair2. The dot before the index
    // keeps the names of different pairs apart.
    return prefix + "Pair" + std::to_string(t / 2) + "." + std::to_string(i);
  };
  auto own_name = [&](int t, int i) {
    return prefix + "Own" + std::to_string(t) + "." + std::to_string(i);
  };
  struct Seen {
    std::vector<KW::ThreadMetricCollectorClass*> Shared, Pair, Own;
  };
  // Sized before the threads start, so that each can fill its own element while no reallocation
  // moves it.
  std::vector<Seen> seen(THREADS);
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t) {
    workers.emplace_back([&, t] {
      // The threads wait for each other here, so that their first pushes of the shared names meet
      // in the registry.
      ready.fetch_add(1);
      while (ready.load() < THREADS) std::this_thread::yield();
      for (int i = 0; i < NAMES; ++i) {
        const std::string names[3] = {shared_name(i), pair_name(t, i), own_name(t, i)};
        std::vector<KW::ThreadMetricCollectorClass*>* lists[3] = {&seen[t].Shared, &seen[t].Pair,
                                                                  &seen[t].Own};
        for (int k = 0; k < 3; ++k) {
          KW::Push_Metric_Context(names[k].c_str());
          lists[k]->push_back(KW::Get_Thread_Metric_Collector().Collector);
          KW::Pop_Metric_Context();
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  std::set<KW::ThreadMetricCollectorClass*> distinct;
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < NAMES; ++i) {
      KW::ThreadMetricCollectorClass* const found[3] = {seen[t].Shared[i], seen[t].Pair[i],
                                                        seen[t].Own[i]};
      const std::string names[3] = {shared_name(i), pair_name(t, i), own_name(t, i)};
      for (int k = 0; k < 3; ++k) {
        ASSERT_NE(found[k], nullptr) << names[k];
        ASSERT_EQ(found[k]->Get_Context_Name().Get_String(), names[k]);
        // Read back on this thread: the very collector the racing threads were given.
        KW::Push_Metric_Context(names[k].c_str());
        ASSERT_EQ(KW::Get_Thread_Metric_Collector().Collector, found[k]) << names[k];
        KW::Pop_Metric_Context();
        distinct.insert(found[k]);
      }
      ASSERT_EQ(seen[t].Shared[i], seen[0].Shared[i]);
      // t - t % 2 is the even thread of the pair: thread 5 is compared with thread 4.
      ASSERT_EQ(seen[t].Pair[i], seen[t - t % 2].Pair[i]);
    }
  }
  // One collector per name: NAMES shared, THREADS / 2 * NAMES pair, THREADS * NAMES own.
  EXPECT_EQ(distinct.size(), size_t(NAMES + THREADS / 2 * NAMES + THREADS * NAMES));
}

TEST_F(MetricsTest, PoppingTheUnnamedContextAsserts) {
  KW::Pop_Metric_Context();  // the test's own context
  // Records the assertion so that the test can go on after it and look at its text and its fatal
  // flag.
  AssertRecorder asserts;
  // Only the unnamed context is left now, so this pop must assert and leave the stack as it is.
  KW::Pop_Metric_Context();
  EXPECT_EQ(asserts.Count("(*PerThreadContextStack.Get())->empty() == false"), 1u);
  ASSERT_EQ(asserts.Asserts().size(), 1u);
  EXPECT_TRUE(asserts.Asserts()[0].Fatal);
  EXPECT_TRUE(KW::Get_Metric_Context_Name().Is_Null());  // the unnamed context stays
  KW::Push_Metric_Context(Context.c_str());  // for TearDown
}

namespace {

// A thread started through ThreadClass, whose hooks give it the context of the thread that created
// it; a bare std::thread would have to push a context itself.
class ContextThread : public ThreadClass {
 public:
  ContextThread() : ThreadClass("MetricsContextThread", 0, 0, 0) {}
  // Stops the thread in this destructor, before Seen_Name and Done are destroyed, because
  // Thread_Function uses both.
  ~ContextThread() override { Stop(30); }
  std::string Seen_Name;
  std::atomic<bool> Done{false};

 protected:
  void Thread_Function() override {
    Seen_Name = KW::Get_Metric_Context_Name().Get_String();
    Profile("Metrics::thread", 7);
    // Stored last: once the test sees Done, the name is written and the sample is recorded.
    Done.store(true);
  }
};

}  // namespace

TEST_F(MetricsTest, ThreadStartedInANamedContextRecordsIntoIt) {
  Use_Lengths({60});
  At(1);
  {
    ContextThread thread;
    ASSERT_NE(thread.Start(), 0);
    ASSERT_TRUE(kw_test::Wait_Until([&] { return thread.Done.load(); }));
    EXPECT_EQ(thread.Seen_Name, Context);
  }
  // The sample was recorded on the other thread but lies in this context's aggregates, so this
  // thread's flush dumps it.
  KW::Flush_Thread_Metrics();
  std::vector<DumpedEntry> dumped = The_Sink().Take();
  ASSERT_EQ(dumped.size(), 1u);
  EXPECT_EQ(dumped[0].Name, "Metrics::thread");
}

namespace {

// Keeps every event's message.
class CaptureAppender : public log4cxx::AppenderSkeleton {
 public:
  void close() override {}
  // The rendered message is kept without a layout, so lines compare without a level or a logger
  // name in front.
  bool requiresLayout() const override { return false; }
  // Returns a copy made under the lock, as other threads may still be appending.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Messages;
  }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    std::lock_guard<std::mutex> lock(Mutex);
    Messages.push_back(event->getRenderedMessage());
  }

 private:
  std::mutex Mutex;
  std::vector<std::string> Messages;
};

// Owns the three capturing appenders. Loggers belong to the process and outlive the test, so the
// destructor takes the appenders off again; otherwise later tests in the process would log into
// them too.
struct CapturedLoggers {
  ~CapturedLoggers() {
    log4cxx::Logger::getLogger("PerfMetrics")->removeAppender(Perf);
    log4cxx::Logger::getLogger("PerfValueMetrics")->removeAppender(Value);
    log4cxx::Logger::getLogger("GameMetrics")->removeAppender(Game);
  }
  std::shared_ptr<CaptureAppender> Perf = std::make_shared<CaptureAppender>();
  std::shared_ptr<CaptureAppender> Value = std::make_shared<CaptureAppender>();
  std::shared_ptr<CaptureAppender> Game = std::make_shared<CaptureAppender>();
};

// Logging from a properties file that names the metric loggers; captures them.
void Start_Captured_Logging(CapturedLoggers& captured) {
  // The process id in the folder's name keeps tests that run in parallel processes from
  // overwriting or removing each other's file.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kw-metrics-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path properties = folder / "log.properties";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Init_Logging reads it. Events also travel up to the root logger, whose appender discards them
  // in /dev/null.
  std::ofstream(properties) << "log4j.rootLogger=INFO, none\n"
                               "log4j.appender.none=org.apache.log4j.FileAppender\n"
                               "log4j.appender.none.File=/dev/null\n"
                               "log4j.appender.none.layout=org.apache.log4j.SimpleLayout\n"
                               "log4j.logger.PerfMetrics=INFO\n"
                               "log4j.logger.PerfValueMetrics=INFO\n"
                               "log4j.logger.GameMetrics=INFO\n";
  Init_Logging(properties.c_str());
  std::filesystem::remove_all(folder);
  log4cxx::Logger::getLogger("PerfMetrics")->addAppender(captured.Perf);
  log4cxx::Logger::getLogger("PerfValueMetrics")->addAppender(captured.Value);
  log4cxx::Logger::getLogger("GameMetrics")->addAppender(captured.Game);
}

// Builds the three leading fields of each CSV line: computer, module and process id. The out
// parameters come in another order, module, process id, computer.
std::string Machine_Prefix() {
  const char* module = nullptr;
  const char* computer = nullptr;
  uint32_t pid = 0;
  Get_Machine_And_Process_Names(&module, &pid, &computer);
  return std::string(computer) + "," + module + "," + std::to_string(pid) + ",";
}

}  // namespace

// The process locale for one test; restored afterwards.
class ScopedProcessLocale {
 public:
  // setlocale with a null name only asks for the current locale. Its result can be overwritten by
  // the next setlocale call, so it is copied into Previous first.
  explicit ScopedProcessLocale(const char* name) : Previous(std::setlocale(LC_ALL, nullptr)) {
    Set = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedProcessLocale() { std::setlocale(LC_ALL, Previous.c_str()); }
  // False when the system lacks the locale; the process locale is then unchanged.
  bool Set = false;

 private:
  std::string Previous;
};

// The lines are the same under a decimal comma locale: their numbers are written in the
// C locale, so the comma stays the field separator.
TEST_F(MetricsTest, DumpsWriteExactCsvLines) {
  // scripts/install-deps.sh generates this locale; without it the test shows less.
  ScopedProcessLocale german("de_DE.UTF-8");
  ASSERT_TRUE(german.Set);
  CapturedLoggers captured;
  Start_Captured_Logging(captured);
  // SetUp pushed this context before logging was set up, and a stack entry holds the loggers it
  // got when it was pushed. Popping and pushing the same name gives an entry with the loggers that
  // are captured here.
  KW::Pop_Metric_Context();
  KW::Push_Metric_Context(Context.c_str());  // the loggers of the configured set
  ASSERT_TRUE(KW::Get_Thread_Metric_Collector().PerfMetrics);
  Use_Lengths({60});
  At(1);
  // Multiplying before dividing keeps the fraction: 1500 / 1000 alone would be 1 in integers.
  Profile("Metrics::csv", 1500 * TICKS_PER_MS / 1000);  // 1.5 ms
  Profile("Metrics::csv", 500 * TICKS_PER_MS / 1000);   // 0.5 ms
  Value("Metrics::bytes", 10);
  Value("Metrics::bytes", -3);
  KW::Flush_Thread_Metrics();
  const std::string prefix = Machine_Prefix();
  // After the name come the count, the total, then total, average, minimum and maximum in
  // milliseconds: 1.5 + 0.5 gives 2.0, with an average of 1.0.
  EXPECT_EQ(captured.Perf->Lines(),
            std::vector<std::string>{prefix +
                                     "Metrics::csv,2,2000000,2.000000,1.000000,0.500000,1.500000"});
  // Count, total, average, minimum, maximum: 10 and -3 add up to 7, and 7 / 2 is 3.5.
  EXPECT_EQ(captured.Value->Lines(),
            std::vector<std::string>{prefix + "Metrics::bytes,2,7,3.500000,-3,10"});
  // A negative total is read as unsigned for the average.
  Value("Metrics::bytes", -2);
  KW::Flush_Thread_Metrics();
  ASSERT_EQ(captured.Value->Lines().size(), 2u);
  // -2 read as unsigned 64 bits is 18446744073709551614; the nearest double is 2 to the power of
  // 64, which prints as ...616. The total itself is still written as -2, and the maximum stays at
  // its start value of 0.
  EXPECT_EQ(captured.Value->Lines().back(),
            prefix + "Metrics::bytes,1,-2,18446744073709551616.000000,-2,0");
}

// The dump lines are comma-separated: their numbers keep a decimal point whatever
// locale the flushing thread has (a decimal comma would add fields).
TEST_F(MetricsTest, DumpLinesKeepADecimalPointUnderADecimalCommaLocale) {
  locale_t comma = locale_t(0);
  // The spelling of a locale's name differs between systems, so the first one that exists is used.
  for (const char* name : {"de_DE.utf8", "de_DE.UTF-8", "de_DE", "fr_FR.utf8", "fr_FR.UTF-8", "fr_FR"}) {
    comma = newlocale(LC_ALL_MASK, name, locale_t(0));
    if (comma != locale_t(0)) break;
  }
  if (comma == locale_t(0)) GTEST_SKIP() << "no locale with a decimal comma here (locale -a)";
  CapturedLoggers captured;
  Start_Captured_Logging(captured);
  KW::Pop_Metric_Context();
  // Entering the context again gives an entry with the captured loggers; the one from SetUp is
  // older than the logging setup.
  KW::Push_Metric_Context(Context.c_str());
  ASSERT_TRUE(KW::Get_Thread_Metric_Collector().PerfMetrics);
  Use_Lengths({60});
  At(1);
  Profile("Metrics::comma", 1500 * TICKS_PER_MS / 1000);
  Value("Metrics::comma_bytes", 3);
  Value("Metrics::comma_bytes", 4);
  // Changes the locale of this thread only, which takes precedence over the process locale that
  // the test above sets.
  const locale_t previous = uselocale(comma);
  KW::Flush_Thread_Metrics();
  char probe[16];
  // Printed after the flush and before the locale is put back: the comma shows that the flush ran
  // under the decimal comma locale and did not leave the thread in another one.
  std::snprintf(probe, sizeof probe, "%.1f", 2.5);
  // The thread must leave the locale before freelocale, because a locale still in use must not be
  // freed.
  uselocale(previous);
  freelocale(comma);
  EXPECT_STREQ(probe, "2,5");  // the thread's own locale is left as it was
  const std::string prefix = Machine_Prefix();
  EXPECT_EQ(captured.Perf->Lines(),
            std::vector<std::string>{prefix + "Metrics::comma,1,1500000,1.500000,1.500000,1.500000,1.500000"});
  EXPECT_EQ(captured.Value->Lines(),
            std::vector<std::string>{prefix + "Metrics::comma_bytes,2,7,3.500000,3,4"});
}

TEST_F(MetricsTest, GameMetricLines) {
  CapturedLoggers captured;
  Start_Captured_Logging(captured);
  RefCountPtr<KW::KWLogger> logger(
      new KW::KWLogger(log4cxx::Logger::getLogger("GameMetrics")));
  MetricFields::AccountID account;
  account.Value = 42;
  MetricFields::OldLocation location;
  location.Value = "Store";
  MetricFields::Position position;
  position.Value = {1.5f, 2.0f};
  At(5);
  const std::string time = std::to_string(NOON + 5);
  // The fields are passed by pointer and written in the order given, joined by a comma and a
  // space.
  KW::Log_Game_Metric(logger.Get(), "Move", {&account, &location}, nullptr);
  std::vector<MetricFieldBase*> further = {&position};
  // Further fields follow the call's own ones in the same list.
  KW::Log_Game_Metric(logger.Get(), "Move", {&account}, &further);
  KW::Log_Game_Metric(logger.Get(), "Empty", {}, &further);  // the further field leads
  // A null logger gives no line, so four calls leave three lines.
  KW::Log_Game_Metric(nullptr, "None", {&account}, nullptr);
  EXPECT_EQ(captured.Game->Lines(),
            (std::vector<std::string>{time + "\t[Move]\t AccountID=42, Old Location=Store",
                                      time + "\t[Move]\t AccountID=42, Position=(1.5,2)",
                                      time + "\t[Empty]\t Position=(1.5,2)"}));
}

// Game metrics logged from many threads at once through one logger, each thread with
// fields of its own: every line is whole and each call gives one.
TEST_F(MetricsTest, GameMetricsLoggedFromManyThreadsAtOnceGiveOneWholeLineEach) {
  CapturedLoggers captured;
  Start_Captured_Logging(captured);
  RefCountPtr<KW::KWLogger> logger(new KW::KWLogger(log4cxx::Logger::getLogger("GameMetrics")));
  At(7);
  const std::string time = std::to_string(NOON + 7);
  constexpr int THREADS = 8;
  constexpr int LINES = 100;  // per thread
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        MetricFields::AccountID account;
        MetricFields::OldLocation location;
        // Text that differs by thread: a line mixed from two threads would match none of the
        // expected ones.
        location.Value = "Room" + std::to_string(t);
        std::vector<MetricFieldBase*> further = {&location};
        for (int i = 0; i < LINES; ++i) {
          // With 100 lines per thread the steps of 1000 never overlap, so every account number
          // occurs once in the whole run.
          account.Value = uint64_t(t * 1000 + i);
          KW::Log_Game_Metric(logger.Get(), "Many", {&account}, i % 2 ? &further : nullptr);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::map<std::string, int> seen;
  for (const std::string& line : captured.Game->Lines()) ++seen[line];
  // Whole lines are all different, 8 * 100 of them; a torn or doubled line would change this
  // number or one of the counts below.
  EXPECT_EQ(seen.size(), size_t(THREADS * LINES));
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < LINES; ++i) {
      // The line for t = 2 and i = 5 has AccountID=2005 and Old Location=Room2; even values of i
      // log without the further field.
      const std::string line = time + "\t[Many]\t AccountID=" + std::to_string(t * 1000 + i) +
                               (i % 2 ? ", Old Location=Room" + std::to_string(t) : std::string());
      EXPECT_EQ(seen[line], 1) << line;
    }
  }
}

TEST_F(MetricsTest, IntervalMetricLogsOncePerInterval) {
  CapturedLoggers captured;
  Start_Captured_Logging(captured);
  RefCountPtr<KW::KWLogger> logger(
      new KW::KWLogger(log4cxx::Logger::getLogger("GameMetrics")));
  MetricFields::ActiveGameCount games;
  KW::GameMetricClass metric("Games", logger.Get(), KWTimeType::From_UInt64(5000));
  metric.Add_Field(&games);
  EXPECT_TRUE(metric.Set_Field_Value("ActiveGameCount", 3));
  // A name that no added field has is refused.
  EXPECT_FALSE(metric.Set_Field_Value("Missing", 3));
  // Makes the elapsed time start from zero, so that the seconds in the loop are absolute.
  Restart_Clock();
  std::vector<size_t> lines_after;
  for (uint64_t second : {1, 3, 6, 8}) {
    // Advances by what is missing to the wanted second, for example 2000 ms from 1 to 3. The
    // seconds must ascend: the subtraction is unsigned and would wrap.
    Clock.Advance_Ticks(second * ManualClock::TICKS_PER_SECOND -
                        Get_Elapsed_Milliseconds() * TICKS_PER_MS);
    metric.Update_Interval_Metric();
    lines_after.push_back(captured.Game->Lines().size());
  }
  // The interval is 5000 ms: 1 and 3 are too early, 6 logs the line, and 8 is only 2000 ms after
  // that report.
  EXPECT_EQ(lines_after, (std::vector<size_t>{0, 0, 1, 1}));
  EXPECT_EQ(metric.Get_Last_Report_Time().Get_UInt64(), 6000u);
  ASSERT_EQ(captured.Game->Lines().size(), 1u);
  EXPECT_NE(captured.Game->Lines()[0].find("[Games]\t ActiveGameCount=3"), std::string::npos);
}

namespace {

constexpr int STRESS_THREADS = 8;
constexpr int SAMPLES_PER_THREAD = 20000;

}  // namespace

TEST_F(MetricsTest, StressEveryRecordedSampleIsDumped) {
  // Every sample goes into all three aggregates: one that rolls often, one that rolls now and
  // then, and one that only the flush ends.
  Use_Lengths({1, 60, -2});
  static const char* const name = "Metrics::stress";
  std::atomic<bool> go{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < STRESS_THREADS; ++i)
    workers.emplace_back([&] {
      KW::Push_Metric_Context(Context.c_str());
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < SAMPLES_PER_THREAD; ++n) Value(name, n);
      KW::Pop_Metric_Context();
      ++finished;
    });
  go.store(true);
  // The clock crosses many one-second buckets while the threads record.
  while (finished.load() < STRESS_THREADS) {
    // Four steps make one second, so the one-second aggregate rolls again and again while the
    // workers record.
    Clock.Advance_Milliseconds(250);
    std::this_thread::yield();
  }
  for (std::thread& worker : workers) worker.join();
  // Flushed after the joins, so no sample can arrive behind it; this dumps what the buckets still
  // hold.
  KW::Flush_Thread_Metrics();
  const int64_t sent = int64_t(STRESS_THREADS) * SAMPLES_PER_THREAD;
  std::map<int64_t, int64_t> by_length;
  for (const DumpedEntry& entry : The_Sink().Take()) by_length[entry.Bucket_Length] += entry.Count;
  // 8 * 20000 samples were sent, and each length must account for all 160000 of them, however they
  // were split over buckets.
  EXPECT_EQ(by_length[1], sent);
  EXPECT_EQ(by_length[60], sent);
  EXPECT_EQ(by_length[-2], sent);
}

// Eight threads record the same names in the same order, so that the first samples of a
// name meet on its first insert into the aggregate's map. Each name must come out of the
// flush as one entry holding every thread's samples.
TEST_F(MetricsTest, ThreadsFirstRecordingTheSameNamesAtOnceAddUpInOneEntryPerName) {
  // Buckets that never end keep rolls out of this test, so an entry that comes out twice can only
  // stem from the inserts.
  Use_Lengths({-2});
  constexpr int THREADS = 8;
  constexpr int NAMES = 2000;
  constexpr int SAMPLES = 3;  // per name and thread
  constexpr int ROUNDS = 6;
  // Static and complete before use: the text pointers are the keys, so the strings must neither
  // move nor go away while metrics hold them.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> made;
    for (int i = 0; i < NAMES; ++i) made.push_back("Metrics::met-" + std::to_string(i));
    return made;
  }();
  for (int round = 0; round < ROUNDS; ++round) {
    std::latch start(THREADS);
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t)
      workers.emplace_back([&] {
        KW::Push_Metric_Context(Context.c_str());
        // Releases all threads at once; without it the first thread could have inserted many names
        // before the last one started.
        start.arrive_and_wait();
        for (const std::string& name : names)
          for (int n = 0; n < SAMPLES; ++n) Value(name.c_str(), 2);
        KW::Pop_Metric_Context();
      });
    for (std::thread& worker : workers) worker.join();
    KW::Flush_Thread_Metrics();  // ends the bucket; the next round starts from empty maps

    std::map<std::string, std::vector<int32_t>> counts;
    for (const DumpedEntry& entry : The_Sink().Take()) {
      EXPECT_EQ(entry.Total, int64_t(entry.Count) * 2);
      counts[entry.Name].push_back(entry.Count);
    }
    ASSERT_EQ(counts.size(), size_t(NAMES)) << "round " << round;
    int split = 0;
    // A name counts as split when it has more than one entry or when its entry lacks samples; a
    // right one has 8 * 3 = 24.
    for (const auto& [name, list] : counts)
      if (list.size() != 1 || list[0] != THREADS * SAMPLES) ++split;
    ASSERT_EQ(split, 0) << "round " << round;
  }
}

TEST_F(MetricsTest, StressReplacingTheListsLosesOnlyTheirSamples) {
  Use_Lengths({1});
  static const char* const name = "Metrics::replaced-lists";
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> replaced{false};
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> after_replacement{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < STRESS_THREADS; ++i)
    workers.emplace_back([&] {
      KW::Push_Metric_Context(Context.c_str());
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) {
        // Read before the sample is recorded: if the flag is set here, the sample surely reaches
        // the new lists. Read afterwards, it could also count a sample that went into the old
        // ones.
        const bool counted = replaced.load();  // set only once the new lists are in place
        Profile(name, 1);
        ++sent;
        if (counted) ++after_replacement;
      }
      KW::Pop_Metric_Context();
    });
  go.store(true);
  // The predicate moves the clock at each poll, so waiting for the counter also drives the rolls.
  auto run_until = [&](const std::atomic<int64_t>& counter, int64_t target) {
    return kw_test::Wait_Until([&] {
      Clock.Advance_Milliseconds(250);  // crosses one-second buckets meanwhile
      return counter.load() >= target;
    });
  };
  const bool first_half = run_until(sent, 40000);
  // Length 2 exists only in the new lists, so its dumped count measures what arrived after the
  // replacement.
  ASSERT_TRUE(KW::Set_Metric_Intervals({1, 2}));
  replaced.store(true);
  const bool second_half = run_until(after_replacement, 40000);
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  // Checked only after the joins: a failing ASSERT leaves the test at once, and destroying a
  // std::thread that is still joinable ends the process.
  ASSERT_TRUE(first_half);
  ASSERT_TRUE(second_half);
  KW::Flush_Thread_Metrics();
  std::map<int64_t, int64_t> by_length;
  for (const DumpedEntry& entry : The_Sink().Take()) by_length[entry.Bucket_Length] += entry.Count;
  // The new aggregates see every later sample; only the replaced one's open bucket is lost.
  EXPECT_GE(by_length[2], after_replacement.load());
  // Samples in the new lists count for both lengths; length 1 also has the buckets that the old
  // aggregate dumped before it was replaced.
  EXPECT_GE(by_length[1], by_length[2]);
  EXPECT_LE(by_length[1], sent.load());
}

// Many names make every roll free many map entries on the rolling thread while the
// others insert new ones, and every replacement frees a whole list set: the freed memory
// comes straight back to the recording threads. Each entry must still add up.
TEST_F(MetricsTest, StressManyNamesAcrossRollsAndReplacements) {
  Use_Lengths({1});
  static const std::vector<std::string> names = [] {
    std::vector<std::string> made;
    for (int i = 0; i < 256; ++i) made.push_back("Metrics::many-" + std::to_string(i));
    return made;
  }();
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> last_lists{false};
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> into_last_lists{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < STRESS_THREADS; ++i)
    workers.emplace_back([&, i] {
      KW::Push_Metric_Context(Context.c_str());
      while (!go.load()) std::this_thread::yield();
      // Each thread starts at its own name and goes on by 7. As 7 and 256 have no common factor,
      // every thread passes through all 256 names, in an order that spreads the threads over the
      // map.
      for (size_t n = size_t(i); !stop.load(); n += 7) {
        const bool counted = last_lists.load();
        Value(names[n % names.size()].c_str(), 1);
        ++sent;
        if (counted) ++into_last_lists;
      }
      KW::Pop_Metric_Context();
    });
  go.store(true);
  constexpr int REPLACEMENTS = 40;
  bool progressed = true;
  for (int round = 0; round < REPLACEMENTS && progressed; ++round) {
    // Waits for 2000 further samples, so that each set of lists is in use before the next one
    // replaces it.
    const int64_t target = sent.load() + 2000;
    progressed = kw_test::Wait_Until([&] {
      Clock.Advance_Milliseconds(250);  // crosses one-second buckets meanwhile
      return sent.load() >= target;
    });
    // The last lists have buckets of their own length, so that their dumps stand apart.
    ASSERT_TRUE(KW::Set_Metric_Intervals({round + 1 < REPLACEMENTS ? 1 : 2}));
  }
  // Set once the lists of length 2 are in place, so samples counted in into_last_lists can't have
  // gone to replaced ones.
  last_lists.store(true);
  const bool last_round = kw_test::Wait_Until([&] {
    Clock.Advance_Milliseconds(250);
    return into_last_lists.load() >= 20000;
  });
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  ASSERT_TRUE(progressed);
  ASSERT_TRUE(last_round);
  KW::Flush_Thread_Metrics();
  std::map<int64_t, int64_t> by_length;
  for (const DumpedEntry& entry : The_Sink().Take()) {
    EXPECT_GT(entry.Count, 0);
    // An entry whose memory was reused too early, or which missed part of an update, would break
    // the match of count, total, minimum and maximum.
    EXPECT_EQ(entry.Total, entry.Count);  // every sample was a 1
    EXPECT_EQ(entry.Minimum, 1);
    EXPECT_EQ(entry.Maximum, 1);
    by_length[entry.Bucket_Length] += entry.Count;
  }
  EXPECT_GE(by_length[2], into_last_lists.load());
  // Only an upper bound: each of the 40 replacements may drop the samples of the open bucket, and
  // none may be dumped twice.
  EXPECT_LE(by_length[1] + by_length[2], sent.load());
}
