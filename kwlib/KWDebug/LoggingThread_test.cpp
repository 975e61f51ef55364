#include "KWDebug/LoggingThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWCore/Thread.h"
#include "KWDebug/AssertHandler.h"
#include "KWDebug/LogManager.h"
#include "testing/KWDebug/helpers/LogCapture.h"
#include "platform/Format.h"
#include "platform/Notice.h"
#include "platform/Threads.h"
#include "testing/AssertRecorder.h"
#include "testing/BoundedCall.h"
#include "testing/TestDeadlines.h"

namespace {

using log_test::Thread_Id_Text;

using KW::KWLogger;
using KW::LogManagerClass;
using namespace std::chrono_literals;

// The value of a lost-events report; -1 for any other message.
int32_t Lost_Report_Value(const std::string& message) {
  int value = -1;
  char tail[16] = {};
  if (std::sscanf(message.c_str(), "LoggingThread -- %d events lost!%15c", &value, tail) != 2) {
    return -1;
  }
  return std::string(tail) == "\n" ? value : -1;
}

class LoggingThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogManagerClass::Destroy_Instance();
    // Configuring resets log4cxx, so the capture is attached afterwards.
    Init_Logging(nullptr);
    Log4cxx = log4cxx::Logger::getLogger("AsyncTest");
    Log4cxx->setAdditivity(false);
    Capture = std::make_shared<log_test::CaptureAppender>();
    Log4cxx->addAppender(Capture);
    Handle = RefCountPtr<KWLogger>(new KWLogger(Log4cxx));
  }
  void TearDown() override {
    Capture->Open_Gate();
    if (LogManagerClass* manager = LogManagerClass::Get_Instance()) manager->Stop_Async_Logging();
    LogManagerClass::Destroy_Instance();
    Log4cxx->removeAllAppenders();
    log4cxx::Logger::getRootLogger()->removeAppender(Capture);
    log4cxx::LogManager::resetConfiguration();
    Set_Log_Queue_Capacity(DEFAULT_LOG_QUEUE_CAPACITY);
  }

  // An initialised manager with the logging thread running.
  LogManagerClass* Start_Async() {
    LogManagerClass* manager = LogManagerClass::Get_Instance();
    manager->Start_Async_Logging(true);
    EXPECT_TRUE(manager->Is_Async_Logging());
    return manager;
  }

  void Log(const std::string& text, int32_t level = KWLogger::LOG_LEVEL_INFO) {
    KW_LOG_LOCATION(location);
    KW_string message = text;
    Handle->Log(level, message, location);
  }

  // Holds the logging thread inside the appender on one event.
  void Hold_Writer() {
    Capture->Close_Gate();
    const int32_t before = Capture->Arrivals();
    Log("held");
    while (Capture->Arrivals() == before) std::this_thread::sleep_for(1ms);
  }

  log4cxx::LoggerPtr Log4cxx;
  std::shared_ptr<log_test::CaptureAppender> Capture;
  RefCountPtr<KWLogger> Handle;
};

TEST_F(LoggingThreadTest, FullQueueDropsAndTheNextWrittenEventReportsTheCount) {
  Set_Log_Queue_Capacity(2);
  LoggingThread thread;
  thread.Create_Queue();
  KW_LOG_LOCATION(location);
  for (const char* text : {"first", "second", "third"}) {
    KW_string message = text;
    thread.Push_Event(Log4cxx.get(), KWLogger::LOG_LEVEL_INFO, message, location, 1234);
    EXPECT_TRUE(message.empty());
  }
  EXPECT_EQ(thread.Get_Lost_Event_Count(), 1);
  ASSERT_TRUE(thread.Start(THREAD_PRIORITY_INDEX_NORMAL));
  ASSERT_TRUE(Capture->Wait_For_Count(3, test_wait::THREAD_EVENT));
  thread.Stop();
  const std::vector<log_test::CapturedEvent> events = Capture->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Message, "first");
  EXPECT_EQ(events[0].Thread_Id, Thread_Id_Text(1234));
  EXPECT_EQ(events[1].Message, "LoggingThread -- 1 events lost!\n");
  EXPECT_EQ(events[1].Level, KWLogger::LOG_LEVEL_FATAL);
  EXPECT_EQ(events[1].Logger, "AsyncTest");
  EXPECT_NE(events[1].Thread_Id, Thread_Id_Text(1234));
  EXPECT_NE(events[1].Thread_Id, Thread_Id_Text(Get_Current_Thread_Id()));
  // The report keeps the time of the event written before it.
  EXPECT_EQ(events[1].Time_Micros, events[0].Time_Micros);
  EXPECT_THAT(events[1].Function, ::testing::HasSubstr("Thread_Function_Impl"));
  EXPECT_EQ(events[2].Message, "second");
  EXPECT_EQ(thread.Get_Lost_Event_Count(), 0);
}

TEST_F(LoggingThreadTest, PushWithoutAQueueIsAFatalAssert) {
  AssertRecorder recorder;
  LoggingThread thread;
  KW_LOG_LOCATION(location);
  KW_string message = "nowhere";
  thread.Push_Event(Log4cxx.get(), KWLogger::LOG_LEVEL_INFO, message, location, 1);
  KW_wstring wide = u"nowhere";
  thread.Push_Event(Log4cxx.get(), KWLogger::LOG_LEVEL_INFO, wide, location, 1);
  ASSERT_EQ(recorder.Count("LogEvents != NULL"), 2u);
  EXPECT_TRUE(recorder.Asserts()[0].Fatal);
  EXPECT_EQ(recorder.Asserts()[0].Mask, THREADING_FACILITY);
}

TEST_F(LoggingThreadTest, AsyncLogMovesTheTextAndKeepsTheCallersThreadAndTime) {
  Start_Async();
  Hold_Writer();
  int64_t before = 0, after = 0;
  uint32_t producer_id = 0;
  std::thread producer([&] {
    producer_id = Get_Current_Thread_Id();
    KW_LOG_LOCATION(location);
    KW_string message = "from the producer";
    Get_Unix_Time_Microseconds(&before);
    Handle->Log(KWLogger::LOG_LEVEL_WARN, message, location);
    Get_Unix_Time_Microseconds(&after);
    EXPECT_TRUE(message.empty());
    KW_wstring wide = u"wide \u00e9";
    Handle->Log(KWLogger::LOG_LEVEL_ERROR, wide, location);
    EXPECT_TRUE(wide.empty());
  });
  producer.join();
  std::this_thread::sleep_for(20ms);
  int64_t released = 0;
  Get_Unix_Time_Microseconds(&released);
  Capture->Open_Gate();
  ASSERT_TRUE(Capture->Wait_For_Count(3, test_wait::THREAD_EVENT));
  const std::vector<log_test::CapturedEvent> events = Capture->Events();
  EXPECT_EQ(events[1].Message, "from the producer");
  EXPECT_EQ(events[1].Level, KWLogger::LOG_LEVEL_WARN);
  EXPECT_EQ(events[1].Thread_Id, Thread_Id_Text(producer_id));
  EXPECT_GE(events[1].Time_Micros, before);
  EXPECT_LE(events[1].Time_Micros, after);
  EXPECT_LT(events[1].Time_Micros, released);
  EXPECT_EQ(events[2].Message, "wide \xc3\xa9");
  EXPECT_EQ(events[2].Thread_Id, Thread_Id_Text(producer_id));
}

TEST_F(LoggingThreadTest, FlushOnAnIdleThreadReturnsAtOnce) {
  LogManagerClass* manager = Start_Async();
  Log("one");
  ASSERT_TRUE(Capture->Wait_For_Count(1, test_wait::THREAD_EVENT));
  // Wait until the thread waits on the empty queue.
  while (manager->Flush_Async_Logging() >= 0) std::this_thread::sleep_for(1ms);
  auto flushed = std::async(std::launch::async, [&] { return manager->Flush_Async_Logging(); });
  ASSERT_EQ(flushed.wait_for(test_wait::THREAD_EVENT), std::future_status::ready);
  EXPECT_LT(flushed.get(), 0);
}

TEST_F(LoggingThreadTest, FlushWaitsForTheEventsQueuedBeforeIt) {
  LogManagerClass* manager = Start_Async();
  Hold_Writer();
  for (int i = 0; i < 5; ++i) Log("queued " + std::to_string(i));
  std::atomic<bool> returned{false};
  size_t written_at_return = 0;
  std::thread flusher([&] {
    manager->Flush_Async_Logging();
    written_at_return = Capture->Count();
    returned.store(true);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  Capture->Open_Gate();
  flusher.join();
  // The held event and the five behind it.
  EXPECT_EQ(written_at_return, 6u);
}

TEST_F(LoggingThreadTest, AssertFlushHookFlushesTheQueue) {
  Start_Async();
  Hold_Writer();
  for (int i = 0; i < 3; ++i) Log("before the assert " + std::to_string(i));
  AssertLogFlushHook hook = Set_Assert_Log_Flush_Hook(nullptr);
  Set_Assert_Log_Flush_Hook(hook);
  ASSERT_NE(hook, nullptr);
  std::thread opener([&] {
    std::this_thread::sleep_for(30ms);
    Capture->Open_Gate();
  });
  hook();
  EXPECT_EQ(Capture->Count(), 4u);
  opener.join();
}

TEST_F(LoggingThreadTest, FlushFromTheLoggingThreadItselfDoesNotWait) {
  LogManagerClass* manager = Start_Async();
  std::atomic<bool> flushed{false};
  Capture->Set_On_Append([&](const log_test::CapturedEvent& event) {
    if (event.Message != "flush inside") return;
    manager->Flush_Async_Logging();
    flushed.store(true);
  });
  Log("flush inside");
  Log("after");
  ASSERT_TRUE(Capture->Wait_For_Count(2, test_wait::THREAD_EVENT));
  EXPECT_TRUE(flushed.load());
  Capture->Set_On_Append(nullptr);
}

TEST_F(LoggingThreadTest, StopDrainsEveryQueuedEvent) {
  LogManagerClass* manager = Start_Async();
  Hold_Writer();
  for (int i = 0; i < 99; ++i) Log("drained " + std::to_string(i));
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    Capture->Open_Gate();
  });
  EXPECT_EQ(manager->Stop_Async_Logging(), 0);
  opener.join();
  EXPECT_FALSE(manager->Is_Async_Logging());
  const std::vector<log_test::CapturedEvent> events = Capture->Events();
  ASSERT_EQ(events.size(), 100u);
  for (int i = 0; i < 99; ++i) EXPECT_EQ(events[i + 1].Message, "drained " + std::to_string(i));
  // Synchronous again.
  Log("direct");
  EXPECT_EQ(Capture->Count(), 101u);
}

// Set on the logging thread; its destructor runs in the thread's own end, after the body.
struct SlowThreadCleanUp {
  std::atomic<bool>* Done = nullptr;
  ~SlowThreadCleanUp() {
    if (Done == nullptr) return;
    // Slow work in the thread's own end (not a wait for an event): a stop that returned
    // at the body's end would look before it is done.
    std::this_thread::sleep_for(100ms);
    Done->store(true);
  }
};

TEST_F(LoggingThreadTest, StopReturnsOnlyAfterTheThreadsOwnEnd) {
  std::atomic<bool> cleaned_up{false};
  Capture->Set_On_Append([&](const log_test::CapturedEvent&) {
    thread_local SlowThreadCleanUp clean_up;
    clean_up.Done = &cleaned_up;
  });
  LogManagerClass* manager = Start_Async();
  Log("sets the per-thread object");
  ASSERT_TRUE(Capture->Wait_For_Count(1, test_wait::THREAD_EVENT));
  EXPECT_EQ(manager->Stop_Async_Logging(), 0);
  EXPECT_TRUE(cleaned_up.load());
  Capture->Set_On_Append(nullptr);
}

std::atomic<bool> g_log_while_starting{false};
KWLogger* g_starting_logger = nullptr;

// Stands in for a layer that logs while a new thread starts (before its body runs).
void Log_While_Starting(const NameRefClass&) {
  if (!g_log_while_starting.exchange(false)) return;
  std::this_thread::sleep_for(50ms);
  KW_LOG_LOCATION(location);
  KW_string message = "starting";
  g_starting_logger->Log(KWLogger::LOG_LEVEL_INFO, message, location);
}

TEST_F(LoggingThreadTest, StopWhileTheThreadStartsWritesEverythingAndDoesNotHang) {
  LogManagerClass* manager = LogManagerClass::Get_Instance();
  g_starting_logger = Handle.Get();
  g_log_while_starting.store(true);
  CreateThreadMetricCollectorHook previous =
      Set_Create_Thread_Metric_Collector_Hook(&Log_While_Starting);
  manager->Start_Async_Logging(true);
  // Queued before the thread's body has begun: the stop must still write them.
  for (int i = 0; i < 10; ++i) Log("early " + std::to_string(i));
  auto stopped = std::async(std::launch::async, [&] { return manager->Stop_Async_Logging(); });
  const bool returned = stopped.wait_for(30s) == std::future_status::ready;
  Set_Create_Thread_Metric_Collector_Hook(previous);
  ASSERT_TRUE(returned) << "stop waits for the logging thread's own start-up log";
  const std::vector<log_test::CapturedEvent> events = Capture->Events();
  ASSERT_EQ(events.size(), 11u);
  // The start-up line goes through the queue like the others: where it lands among
  // the early events depends on when the thread got to it.
  std::vector<std::string> early;
  for (const log_test::CapturedEvent& event : events) {
    if (event.Message != "starting") early.push_back(event.Message);
  }
  ASSERT_EQ(early.size(), 10u) << "the start-up line is written once";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(early[size_t(i)], "early " + std::to_string(i));
}

// A death-test child's deadline for reaching its end: if the process still lives at
// `deadline` (something hangs), it ends with the watchdog's status, which the child may
// change on the way (Set_Watchdog_Status). Ending first takes this thread with it, so
// only a hang ever reaches the _exit.
std::atomic<int> g_watchdog_status{0};
void Set_Watchdog_Status(int status) { g_watchdog_status.store(status); }
void Arm_Watchdog(std::chrono::milliseconds deadline, int status) {
  Set_Watchdog_Status(status);
  std::thread([deadline] {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    never.wait_for(lock, deadline, [] { return false; });
    _exit(g_watchdog_status.load());
  }).detach();
}

// The death-test child's main thread waits here for another thread's exit to end the
// process.
[[noreturn]] void Wait_For_The_Exit() {
  for (;;) pause();
}

// A process ended from inside an appender on the logging thread: the exit-time stop
// must not wait for the thread that is running it.
void Exit_From_The_Logging_Thread(log_test::CaptureAppender& capture, KWLogger& logger) {
  LogManagerClass::Get_Instance()->Start_Async_Logging(true);
  capture.Set_On_Append([](const log_test::CapturedEvent&) { std::exit(5); });
  KW_LOG_LOCATION(location);
  KW_string message = "last words";
  logger.Log(KWLogger::LOG_LEVEL_FATAL, message, location);
  Wait_For_The_Exit();
}

TEST_F(LoggingThreadTest, ExitFromTheLoggingThreadDoesNotHang) {
  EXPECT_EXIT(Exit_From_The_Logging_Thread(*Capture, *Handle), ::testing::ExitedWithCode(5), "");
}

std::atomic<bool> g_flush_waiting{false};
void Note_Flush_Waiting() { g_flush_waiting.store(true); }

// The logging thread ends the process from an appender while the main thread's flush
// waits for it (the appender goes on only once the flush waits).
void Exit_During_A_Flush(log_test::CaptureAppender& capture, KWLogger& logger) {
  // A hanging exit ends the child with another status.
  Arm_Watchdog(test_wait::THREAD_EVENT, 3);
  LogManagerClass* manager = LogManagerClass::Get_Instance();
  manager->Start_Async_Logging(true);
  Set_Log_Flush_Wait_Hook_For_Test(&Note_Flush_Waiting);
  capture.Set_On_Append([](const log_test::CapturedEvent& event) {
    if (event.Message != "last words") return;
    if (!test_wait::Until([] { return g_flush_waiting.load(); }, test_wait::THREAD_EVENT)) _exit(4);
    std::exit(7);
  });
  KW_LOG_LOCATION(location);
  KW_string message = "last words";
  logger.Log(KWLogger::LOG_LEVEL_FATAL, message, location);
  manager->Flush_Async_Logging();
  Wait_For_The_Exit();
}

TEST_F(LoggingThreadTest, ExitFromAnAppenderDuringAFlushOnAnotherThreadEndsTheProcess) {
  EXPECT_EXIT(Exit_During_A_Flush(*Capture, *Handle), ::testing::ExitedWithCode(7), "");
}

// Exits from an appender while other threads wait for the logging thread, each run in
// a death-test child. Its statuses besides the exit's own:
constexpr int EXIT_STATUS = 7;
constexpr int SCENARIO_STUCK = 3;   // the child never got to its exit
constexpr int ORDER_NOT_MET = 4;    // a step the scenario waits for never came
constexpr int EXIT_HUNG = 6;        // the exit had not ended the process by the deadline
constexpr int DESTROYED_UNDER_EXIT = 8;  // the manager went while the exit handler had it

void Wait_Or_Fail(const std::atomic<bool>& flag) {
  if (!test_wait::Until([&] { return flag.load(); }, test_wait::THREAD_EVENT)) _exit(ORDER_NOT_MET);
}

// Called from the appender: the process must end with the status; from here on a hang
// is the exit's, and the scenario's watchdog says so.
[[noreturn]] void Exit_From_The_Appender() {
  Set_Watchdog_Status(EXIT_HUNG);
  std::exit(EXIT_STATUS);
}

std::atomic<bool> g_stop_waiting{false};
void Note_Stop_Waiting() { g_stop_waiting.store(true); }

// The logging thread, held in the appender on "last words", ends the process once
// `ready` holds; `after_last_words` runs on the main thread meanwhile, and the main
// thread then waits for the end.
template <typename Ready, typename Then>
[[noreturn]] void Exit_From_The_Appender_When(log_test::CaptureAppender& capture, KWLogger& logger,
                                              Ready ready, Then after_last_words) {
  Arm_Watchdog(test_wait::THREAD_EVENT, SCENARIO_STUCK);
  LogManagerClass::Get_Instance()->Start_Async_Logging(true);
  capture.Set_On_Append([ready](const log_test::CapturedEvent& event) {
    if (event.Message != "last words") return;
    if (!test_wait::Until(ready, test_wait::THREAD_EVENT)) _exit(ORDER_NOT_MET);
    Exit_From_The_Appender();
  });
  KW_LOG_LOCATION(location);
  KW_string message = "last words";
  logger.Log(KWLogger::LOG_LEVEL_FATAL, message, location);
  after_last_words();
  Wait_For_The_Exit();
}

// The stop holds the start/stop lock while it waits for the thread, and the exit handler
// takes that lock.
TEST_F(LoggingThreadTest, ExitFromAnAppenderWhileAnotherThreadStopsEndsTheProcess) {
  EXPECT_EXIT(Exit_From_The_Appender_When(
                  *Capture, *Handle, [] { return g_stop_waiting.load(); },
                  [] {
                    Set_Log_Stop_Wait_Hook_For_Test(&Note_Stop_Waiting);
                    LogManagerClass::Get_Instance()->Stop_Async_Logging();
                  }),
              ::testing::ExitedWithCode(EXIT_STATUS), "");
}

// The stop has taken the thread out and waits for a flush on a third thread, which waits
// for the logging thread.
TEST_F(LoggingThreadTest, ExitFromAnAppenderWhileAStopWaitsForAFlushEndsTheProcess) {
  EXPECT_EXIT(Exit_From_The_Appender_When(
                  *Capture, *Handle,
                  [] {
                    return g_flush_waiting.load() &&
                           !LogManagerClass::Get_Instance()->Is_Async_Logging();
                  },
                  [] {
                    Set_Log_Flush_Wait_Hook_For_Test(&Note_Flush_Waiting);
                    LogManagerClass* manager = LogManagerClass::Get_Instance();
                    std::thread([manager] { manager->Flush_Async_Logging(); }).detach();
                    Wait_Or_Fail(g_flush_waiting);
                    manager->Stop_Async_Logging();
                  }),
              ::testing::ExitedWithCode(EXIT_STATUS), "");
}

std::atomic<bool> g_restarted{false};
void Wait_For_The_Restart() { Wait_Or_Fail(g_restarted); }

// After a stop that gave up on the exiting thread, a restart: a new thread would have to
// drain into the appender the exiting thread is still inside, and the exit would wait
// for it. The exit handler goes on only once the restart is done.
TEST_F(LoggingThreadTest, RestartWhileTheLoggingThreadEndsTheProcessStaysSynchronous) {
  EXPECT_EXIT(Exit_From_The_Appender_When(
                  *Capture, *Handle, [] { return g_stop_waiting.load(); },
                  [this] {
                    Set_Log_Stop_Wait_Hook_For_Test(&Note_Stop_Waiting);
                    Set_Log_Exit_Hook_For_Test(&Wait_For_The_Restart);
                    LogManagerClass* manager = LogManagerClass::Get_Instance();
                    manager->Stop_Async_Logging();
                    manager->Start_Async_Logging(true);
                    // Only queued: a direct write would wait for the exiting thread's appender.
                    if (manager->Is_Async_Logging()) Log("after the restart");
                    g_restarted.store(true);
                  }),
              ::testing::ExitedWithCode(EXIT_STATUS), "");
}

std::atomic<bool> g_exit_begun{false};
std::atomic<bool> g_destroyed{false};

// The exit handler has the manager and is on its way to its lock, where it stays a short
// while: a destruction on another thread that returns meanwhile has freed the manager
// under it.
void Wait_For_A_Destruction() {
  g_exit_begun.store(true);
  if (test_wait::Until([] { return g_destroyed.load(); }, kw_test::PROMPT_RETURN / 4)) {
    _exit(DESTROYED_UNDER_EXIT);
  }
}

TEST_F(LoggingThreadTest, DestroyingTheManagerWhileTheLoggingThreadEndsTheProcessWaitsForIt) {
  EXPECT_EXIT(Exit_From_The_Appender_When(
                  *Capture, *Handle, [] { return true; },
                  [] {
                    Set_Log_Exit_Hook_For_Test(&Wait_For_A_Destruction);
                    Wait_Or_Fail(g_exit_begun);
                    LogManagerClass::Destroy_Instance();
                    g_destroyed.store(true);
                  }),
              ::testing::ExitedWithCode(EXIT_STATUS), "");
}

std::atomic<bool> g_hold_next_thread_start{false};
std::atomic<bool> g_release_thread_start{false};

// Holds the next started thread before its body until released.
void Hold_Thread_Start(const NameRefClass&) {
  if (!g_hold_next_thread_start.exchange(false)) return;
  test_wait::Until([] { return g_release_thread_start.load(); }, test_wait::THREAD_EVENT);
}

TEST_F(LoggingThreadTest, FlushRightAfterTheStartWaitsForTheEventsQueuedBeforeIt) {
  LoggingThread thread;
  thread.Create_Queue();
  EXPECT_EQ(thread.Flush(), 0);  // not started: nothing to wait for
  g_release_thread_start.store(false);
  g_hold_next_thread_start.store(true);
  CreateThreadMetricCollectorHook previous =
      Set_Create_Thread_Metric_Collector_Hook(&Hold_Thread_Start);
  ASSERT_TRUE(thread.Start(THREAD_PRIORITY_INDEX_NORMAL));
  KW_LOG_LOCATION(location);
  for (int i = 0; i < 50; ++i) {
    KW_string message = "early " + std::to_string(i);
    thread.Push_Event(Log4cxx.get(), KWLogger::LOG_LEVEL_INFO, message, location, 1);
  }
  auto flushed = std::async(std::launch::async, [&] {
    thread.Flush();
    return Capture->Count();
  });
  // The thread is held before its body while the flush begins.
  const bool flush_began = test_wait::Until(
      [&] {
        return thread.Get_Pending_Flush_Count() > 0 ||
               flushed.wait_for(0s) == std::future_status::ready;
      },
      test_wait::THREAD_EVENT);
  g_release_thread_start.store(true);
  Set_Create_Thread_Metric_Collector_Hook(previous);
  EXPECT_TRUE(flush_began);
  ASSERT_EQ(flushed.wait_for(test_wait::THREAD_EVENT), std::future_status::ready);
  EXPECT_EQ(flushed.get(), 50u) << "the flush returned before the queued events were written";
  thread.Stop();
  EXPECT_EQ(thread.Flush(), 0);  // stopped
}

// Counts what the capture received: per-producer sequences and lost-event reports.
struct Tally {
  int64_t Delivered = 0;
  int64_t Reported_Lost = 0;
  bool In_Order = true;
};

Tally Count_Events(const std::vector<log_test::CapturedEvent>& events) {
  Tally tally;
  std::map<int, int> last;
  for (const log_test::CapturedEvent& event : events) {
    const int32_t lost = Lost_Report_Value(event.Message);
    if (lost >= 0) {
      tally.Reported_Lost += lost;
      continue;
    }
    int producer = -1, sequence = -1;
    if (std::sscanf(event.Message.c_str(), "P%d #%d", &producer, &sequence) != 2) continue;
    ++tally.Delivered;
    auto found = last.find(producer);
    if (found != last.end() && sequence <= found->second) tally.In_Order = false;
    last[producer] = sequence;
  }
  return tally;
}

TEST_F(LoggingThreadTest, EightProducersThroughASmallQueueLoseNothingUncounted) {
  Set_Log_Queue_Capacity(64);
  LogManagerClass* manager = Start_Async();
  constexpr int PRODUCERS = 8;
  constexpr int EVENTS = 2000;
  // The writer is held while the producers start, so the queue fills and drops.
  Hold_Writer();
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&, p] {
      KW_LOG_LOCATION(location);
      for (int i = 0; i < EVENTS; ++i) {
        KW_string message = "P" + std::to_string(p) + " #" + std::to_string(i);
        Handle->Log(KWLogger::LOG_LEVEL_INFO, message, location);
        if (i == EVENTS / 4 && p == 0) Capture->Open_Gate();
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  const int32_t unreported = manager->Stop_Async_Logging();
  const Tally tally = Count_Events(Capture->Events());
  EXPECT_TRUE(tally.In_Order);
  EXPECT_GT(tally.Reported_Lost + unreported, 0);
  EXPECT_EQ(tally.Delivered + tally.Reported_Lost + unreported, int64_t(PRODUCERS) * EVENTS)
      << "delivered " << tally.Delivered << ", reported " << tally.Reported_Lost << ", unreported "
      << unreported;
}

// Counts the platform notices logged while installed and passes them on to the log.
std::atomic<int64_t> g_notices_logged{0};
PlatformNoticeHook g_notice_to_log = nullptr;

void Count_Notice_And_Log(const char* text) {
  g_notices_logged.fetch_add(1);
  g_notice_to_log(text);
}

TEST_F(LoggingThreadTest, StoppingWhileProducersRunNeverHangsOrLosesCount) {
  // The lost count covers every event pushed, and a new logging thread's own platform
  // notices (a hook not yet connected) go through the queue too: when the producers
  // have filled it, such a notice is dropped and counted with their events. A lost-
  // events report rides on the logger of the event it follows, which may be the
  // notice's.
  log4cxx::Logger::getRootLogger()->addAppender(Capture);
  g_notices_logged.store(0);
  g_notice_to_log = Set_Platform_Notice_Hook(&Count_Notice_And_Log);
  ASSERT_NE(g_notice_to_log, nullptr);
  Set_Log_Queue_Capacity(32);
  LogManagerClass* manager = Start_Async();
  constexpr int PRODUCERS = 4;
  std::atomic<bool> run{true};
  std::atomic<int64_t> sent{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&, p] {
      KW_LOG_LOCATION(location);
      for (int i = 0; run.load(); ++i) {
        KW_string message = "P" + std::to_string(p) + " #" + std::to_string(i);
        Handle->Log(KWLogger::LOG_LEVEL_INFO, message, location);
        sent.fetch_add(1);
      }
    });
  }
  int64_t lost = 0;
  // Start and stop repeatedly under load; each stop must return.
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(10ms);
    auto stopped = std::async(std::launch::async, [&] { return manager->Stop_Async_Logging(); });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "stop hung";
    lost += stopped.get();
    manager->Start_Async_Logging(true);
  }
  run.store(false);
  for (std::thread& producer : producers) producer.join();
  lost += manager->Stop_Async_Logging();
  Set_Platform_Notice_Hook(g_notice_to_log);
  const std::vector<log_test::CapturedEvent> events = Capture->Events();
  const Tally tally = Count_Events(events);
  const int64_t notices_delivered = std::count_if(
      events.begin(), events.end(),
      [](const log_test::CapturedEvent& event) {
        return event.Logger == "Platform" && Lost_Report_Value(event.Message) < 0;
      });
  EXPECT_TRUE(tally.In_Order);
  EXPECT_EQ(tally.Delivered + notices_delivered + tally.Reported_Lost + lost,
            sent.load() + g_notices_logged.load())
      << "delivered " << tally.Delivered << " + " << notices_delivered << " notices, reported "
      << tally.Reported_Lost << ", unreported " << lost << ", notices logged "
      << g_notices_logged.load();
}

}  // namespace

namespace {

std::atomic<int> g_other_writers_started{0};

// Reads each event's texts as an appender does, and keeps nothing.
class ReadingAppender : public log4cxx::AppenderSkeleton {
 public:
  void close() override {}
  bool requiresLayout() const override { return false; }
  std::atomic<uint64_t> Appended{0};

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    std::string thread_id;
    event->getMDC(LOG_MDC_THREAD_ID, thread_id);
    const std::string text = event->getLoggerName() + " " + event->getRenderedMessage() + " " + thread_id;
    if (!text.empty()) Appended.fetch_add(1);
  }
};

// Writes without a pause through a logger of its own (its own capture appender), so
// that it is inside a write, past the call's gate, whenever the exit comes.
[[noreturn]] void Write_Forever(log4cxx::LoggerPtr target) {
  RefCountPtr<KWLogger> logger(new KWLogger(target));
  bool counted = false;
  for (uint64_t line = 0;; ++line) {
    KW_LOG_LOCATION(location);
    KW_string message = "other " + std::to_string(line);
    logger->Log(KWLogger::LOG_LEVEL_INFO, message, location);
    if (!counted) {
      counted = true;
      g_other_writers_started.fetch_add(1);
    }
  }
}

// Synchronous logging: the main thread ends the process from inside an appender while
// four threads are inside writes of their own, through another appender or through the
// one the exit is inside (whose lock they wait for, for good). The exit tears log4cxx
// down after its handlers: the calls inside must have left by then, or be those
// waiting for the lock.
[[noreturn]] void Exit_From_A_Write_While_Others_Write(log_test::CaptureAppender& capture, KWLogger& logger,
                                                       bool same_appender) {
  Arm_Watchdog(test_wait::THREAD_EVENT, SCENARIO_STUCK);
  log4cxx::LoggerPtr others = log4cxx::Logger::getLogger("AsyncTest");
  if (!same_appender) {
    others = log4cxx::Logger::getLogger("ExitOthers");
    others->setAdditivity(false);
    others->addAppender(std::make_shared<ReadingAppender>());
  }
  constexpr int WRITERS = 4;
  for (int i = 0; i < WRITERS; ++i) std::thread(&Write_Forever, others).detach();
  if (!test_wait::Until([] { return g_other_writers_started.load() >= WRITERS; }, test_wait::THREAD_EVENT))
    _exit(ORDER_NOT_MET);
  capture.Set_On_Append([](const log_test::CapturedEvent& event) {
    if (event.Message == "last words") Exit_From_The_Appender();
  });
  KW_LOG_LOCATION(location);
  KW_string message = "last words";
  logger.Log(KWLogger::LOG_LEVEL_FATAL, message, location);
  _exit(SCENARIO_STUCK);
}

}  // namespace

// Through another appender the exit waits for the writes to leave (at once); through
// the same one, for its bound (LOG_EXIT_WAIT_MS), as those writes never leave.
TEST_F(LoggingThreadTest, ExitFromASynchronousWriteWhileOtherThreadsWriteEndsWithItsStatus) {
  for (const bool same_appender : {false, true}) {
    SCOPED_TRACE(same_appender ? "the same appender" : "another appender");
    EXPECT_EXIT(Exit_From_A_Write_While_Others_Write(*Capture, *Handle, same_appender),
                ::testing::ExitedWithCode(EXIT_STATUS), "");
  }
}
