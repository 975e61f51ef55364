#include "KWCore/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/WorkerThread.h"
#include "platform/Notice.h"
#include "platform/Threads.h"
#include "testing/AssertRecorder.h"
#include "testing/WaitUntil.h"

namespace {

using kw_test::Wait_Until;

std::string Read_OS_Thread_Name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Captures platform notices while it lives.
class NoticeCapture {
 public:
  NoticeCapture() {
    Current = this;
    Previous = Set_Platform_Notice_Hook(&Hook);
  }
  ~NoticeCapture() {
    Set_Platform_Notice_Hook(Previous);
    Current = nullptr;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> guard(Lock);
    return Captured;
  }

 private:
  static void Hook(const char* text) {
    // The once-only notices of hooks that are not connected yet depend on which test
    // ran first in this process; they are not what these tests look at.
    if (std::string(text).find("not connected") != std::string::npos) return;
    std::lock_guard<std::mutex> guard(Current->Lock);
    Current->Captured.emplace_back(text);
  }
  static inline NoticeCapture* Current = nullptr;
  std::mutex Lock;
  std::vector<std::string> Captured;
  PlatformNoticeHook Previous = nullptr;
};

// A body that records what it sees and returns when released, or, unless it ignores
// stop requests, once its running flag is cleared.
class GateThread : public ThreadClass {
 public:
  explicit GateThread(const char* name = "GateThread", bool ignore_stop = false)
      : ThreadClass(name, 0, 0, 0), Ignore_Stop(ignore_stop) {}
  ~GateThread() override {
    Release.store(true);
    Stop(30);
  }

  std::atomic<bool> Release{false};
  std::atomic<int> Runs{0};
  std::atomic<bool> Saw_Running{false};
  std::atomic<bool> Saw_Handle{false};
  std::atomic<bool> Saw_Registered{false};
  std::atomic<bool> Saw_FPU_Mode{false};
  std::atomic<uint32_t> Body_Thread_Id{0};
  std::string OS_Name;

 protected:
  void Thread_Function() override {
    Saw_Running.store(Is_Running());
    Saw_Handle.store(Get_Thread_Handle() != nullptr);
    Saw_Registered.store(Find_Thread_Name(Get_Current_Thread_Id()) == Get_Name());
    Saw_FPU_Mode.store(Is_Thread_FPU_Mode_Set() && (Read_MXCSR() & 0xFF80) == 0x9F80);
    Body_Thread_Id.store(Get_Current_Thread_Id());
    OS_Name = Read_OS_Thread_Name();
    Runs.fetch_add(1);
    while (!Release.load() && (Ignore_Stop || Is_Running())) Thread_Sleep(1);
  }

 private:
  bool Ignore_Stop;
};

TEST(ThreadClass, StartWaitsUntilTheThreadRunsAndRegistersItsName) {
  GateThread thread("Gate Start");
  ASSERT_NE(thread.Start(), 0);
  // Start has returned: the new thread has set running and the name is registered.
  EXPECT_TRUE(thread.Is_Running());
  EXPECT_FALSE(thread.Is_Finished());
  const uint32_t id = thread.Get_Thread_Id();
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, Get_Current_Thread_Id());
  EXPECT_EQ(Find_Thread_Name(id), thread.Get_Name());

  ASSERT_TRUE(Wait_Until([&] { return thread.Runs.load() == 1; }));
  EXPECT_TRUE(thread.Saw_Running.load());
  // The body starts only after Start has finished with the object.
  EXPECT_TRUE(thread.Saw_Handle.load());
  EXPECT_TRUE(thread.Saw_Registered.load());
  EXPECT_TRUE(thread.Saw_FPU_Mode.load());
  EXPECT_EQ(thread.Body_Thread_Id.load(), id);
  {
    AssertRecorder asserts;
    EXPECT_EQ(thread.Start(), 0);  // the first thread still runs
    EXPECT_EQ(asserts.Count(), 1u);
    EXPECT_EQ(thread.Get_Thread_Id(), id);
  }

  thread.Release.store(true);
  ASSERT_TRUE(Wait_Until([&] { return thread.Is_Finished(); }));
  ASSERT_TRUE(Wait_Until([&] { return !thread.Is_Thread_Running(); }));
  // Finished already: no grace period is needed.
  thread.Stop(0);
  EXPECT_TRUE(thread.Is_Finished());
  EXPECT_FALSE(thread.Is_Running());
  EXPECT_EQ(thread.Get_Thread_Handle(), nullptr);
  EXPECT_EQ(Find_Thread_Name(id), nullptr);
}

TEST(ThreadClass, StopAsksTheBodyToEndAndWaitsForIt) {
  GateThread thread;
  ASSERT_NE(thread.Start(), 0);
  ASSERT_TRUE(Wait_Until([&] { return thread.Runs.load() == 1; }));
  thread.Stop(30);
  EXPECT_TRUE(thread.Is_Finished());
  EXPECT_FALSE(thread.Is_Thread_Running());
  EXPECT_EQ(thread.Get_Thread_Handle(), nullptr);
}

TEST(ThreadClass, StopOfANeverStartedObjectDoesNothing) {
  const int32_t registered = Get_Thread_Name_Count();
  GateThread thread;
  thread.Stop(10);
  EXPECT_FALSE(thread.Is_Finished());
  EXPECT_EQ(thread.Get_Thread_Handle(), nullptr);
  EXPECT_EQ(Get_Thread_Name_Count(), registered);
}

TEST(ThreadClass, AThreadObjectCanStartAgainAfterItFinished) {
  const int32_t registered = Get_Thread_Name_Count();
  GateThread thread;
  for (int run = 1; run <= 2; ++run) {
    thread.Release.store(false);
    ASSERT_NE(thread.Start(), 0);
    EXPECT_FALSE(thread.Is_Finished());
    ASSERT_TRUE(Wait_Until([&] { return thread.Runs.load() == run; }));
    thread.Release.store(true);
    ASSERT_TRUE(Wait_Until([&] { return !thread.Is_Thread_Running(); }));
  }
  // The second start dropped the first thread's entry: one entry is left.
  EXPECT_EQ(Get_Thread_Name_Count(), registered + 1);
  EXPECT_EQ(Find_Thread_Name(thread.Get_Thread_Id()), thread.Get_Name());
  thread.Stop(10);
  EXPECT_EQ(Get_Thread_Name_Count(), registered);
}

TEST(ThreadClass, NamesAreCutTo63CharactersAndTheOSNameTo15) {
  std::string name(70, ' ');
  for (size_t i = 0; i < name.size(); ++i) name[i] = char('a' + i % 26);
  GateThread thread(name.c_str());
  EXPECT_EQ(std::string(thread.Get_Name()), name.substr(0, 63));
  ASSERT_NE(thread.Start(), 0);
  ASSERT_TRUE(Wait_Until([&] { return thread.Runs.load() == 1; }));
  EXPECT_EQ(thread.OS_Name, name.substr(0, 15));
  thread.Stop(30);

  GateThread unnamed(nullptr);
  EXPECT_STREQ(unnamed.Get_Name(), "");
}

TEST(ThreadClass, AThreadThatIgnoresStopIsReportedAndStaysJoinable) {
  NoticeCapture notices;
  auto thread = std::make_unique<GateThread>("Stubborn", true);
  ASSERT_NE(thread->Start(), 0);
  ASSERT_TRUE(Wait_Until([&] { return thread->Runs.load() == 1; }));
  const uint32_t id = thread->Get_Thread_Id();

  thread->Stop(1);
  const std::string expected =
      "Thread " + std::to_string(id) + " (Stubborn) failed to exit within 1 s";
  std::vector<std::string> texts = notices.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], expected);
  // Not ended by force: still running, still joinable, still registered.
  EXPECT_FALSE(thread->Is_Finished());
  EXPECT_TRUE(thread->Is_Thread_Running());
  EXPECT_NE(thread->Get_Thread_Handle(), nullptr);
  EXPECT_EQ(Find_Thread_Name(id), thread->Get_Name());

  thread->Release.store(true);
  thread->Stop(30);
  EXPECT_TRUE(thread->Is_Finished());
  EXPECT_EQ(Find_Thread_Name(id), nullptr);
  thread.reset();
  EXPECT_EQ(notices.Texts().size(), 1u);
}

// A body held past the bounded part of Stop_And_Join: the call reports the thread once,
// waits on and returns only after the body has returned, with the thread released as
// after a Stop in time.
TEST(ThreadClass, StopAndJoinWaitsPastItsTimeOutUntilTheBodyReturns) {
  NoticeCapture notices;
  GateThread thread("Held", true);
  ASSERT_NE(thread.Start(), 0);
  ASSERT_TRUE(Wait_Until([&] { return thread.Runs.load() == 1; }));
  const uint32_t id = thread.Get_Thread_Id();
  std::atomic<bool> released_after_report{false};
  std::thread releaser([&] {
    released_after_report.store(Wait_Until([&] { return !notices.Texts().empty(); }));
    thread.Release.store(true);
  });
  thread.Stop_And_Join(1);
  releaser.join();
  EXPECT_TRUE(released_after_report.load());
  const std::vector<std::string> texts = notices.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Thread " + std::to_string(id) + " (Held) failed to exit within 1 s");
  EXPECT_TRUE(thread.Is_Finished());
  EXPECT_FALSE(thread.Is_Thread_Running());
  EXPECT_EQ(thread.Get_Thread_Handle(), nullptr);
  EXPECT_EQ(Find_Thread_Name(id), nullptr);
}

class SelfStoppingThread : public ThreadClass {
 public:
  SelfStoppingThread() : ThreadClass("SelfStopping", 0, 0, 0) {}
  ~SelfStoppingThread() override { Stop(30); }

 protected:
  void Thread_Function() override { Stop(30); }
};

TEST(ThreadClass, StopOnTheThreadItStopsIsRefused) {
  NoticeCapture notices;
  AssertRecorder asserts;
  SelfStoppingThread thread;
  ASSERT_NE(thread.Start(), 0);
  ASSERT_TRUE(Wait_Until([&] { return thread.Is_Finished(); }));
  EXPECT_EQ(asserts.Count(), 1u);
  thread.Stop(30);
  EXPECT_EQ(thread.Get_Thread_Handle(), nullptr);
  EXPECT_TRUE(notices.Texts().empty());
}

// Uses only state outside the object: the base destructor runs after the derived part
// is gone.
std::atomic<bool> g_slow_started{false};
std::atomic<bool> g_slow_release{false};
std::atomic<bool> g_slow_body_ended{false};

class SlowThread : public ThreadClass {
 public:
  SlowThread() : ThreadClass("SlowThread", 0, 0, 0) {}

 protected:
  void Thread_Function() override {
    g_slow_started.store(true);
    while (!g_slow_release.load()) Thread_Sleep(1);
    Thread_Sleep(20);
    g_slow_body_ended.store(true);
  }
};

TEST(ThreadClass, TheDestructorWaitsForABodyThatStillRuns) {
  g_slow_started.store(false);
  g_slow_release.store(false);
  g_slow_body_ended.store(false);
  const int32_t registered = Get_Thread_Name_Count();
  auto thread = std::make_unique<SlowThread>();
  ASSERT_NE(thread->Start(), 0);
  EXPECT_EQ(Get_Thread_Name_Count(), registered + 1);
  // Destroying the object before its body was entered would leave no body to run.
  ASSERT_TRUE(Wait_Until([] { return g_slow_started.load(); }));
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_slow_release.store(true);
  });
  thread.reset();
  EXPECT_TRUE(g_slow_body_ended.load());
  releaser.join();
  // The entry pointing at the destroyed object's name went with it.
  EXPECT_EQ(Get_Thread_Name_Count(), registered);
}

TEST(ThreadClass, PrivateHeapsAreNeverCreated) {
  GateThread thread;
  EXPECT_EQ(ThreadClass::Get_Private_Heap_Slot(), -1);
  class HeapThread : public ThreadClass {
   public:
    HeapThread() : ThreadClass("HeapThread", 0x10000, 0x100000, 0x40000) {}
    ~HeapThread() override { Stop(30); }
    std::atomic<bool> Heap_Null{false};

   protected:
    void Thread_Function() override { Heap_Null.store(Get_Heap() == nullptr); }
  } heap_thread;
  EXPECT_EQ(heap_thread.Get_Heap_Initial_Size(), 0x10000u);
  EXPECT_EQ(heap_thread.Get_Heap_Maximum_Size(), 0x100000u);
  EXPECT_EQ(heap_thread.Get_Stack_Size(), 0x40000u);
  ASSERT_NE(heap_thread.Start(), 0);
  ASSERT_TRUE(Wait_Until([&] { return heap_thread.Is_Finished(); }));
  EXPECT_TRUE(heap_thread.Heap_Null.load());
  EXPECT_EQ(heap_thread.Get_Heap(), nullptr);

  thread.Destroy_Heap();
  EXPECT_TRUE(thread.Is_Finished());
}

// ---------------------------------------------------------------------------------
// CPU load

class LoadProbe : public ThreadClass {
 public:
  LoadProbe() : ThreadClass("LoadProbe", 0, 0, 0) {}
  using ThreadClass::Get_Last_Sample_Time;
  using ThreadClass::Sample_CPU_Load;

 protected:
  void Thread_Function() override {}
};

TEST(ThreadClassCPULoad, IsAPercentageOfTheLastIntervalCappedAt100) {
  LoadProbe probe;
  // No interval measured yet: 0, whatever the CPU time.
  EXPECT_EQ(probe.Sample_CPU_Load(500, probe.Get_Last_Sample_Time()), 0.0f);

  const KWTimeType base = probe.Get_Last_Sample_Time() + KWTimeType::From_UInt64(1000);
  probe.Sample_CPU_Load(500, base);
  struct Case {
    uint64_t Cpu;
    uint64_t Now;  // after base
    float Load;
  };
  const Case cases[] = {
      {550, 100, 50.0f},    // 50 ms of 100
      {580, 100, 30.0f},    // same time: the previous interval (100) again
      {580, 300, 0.0f},     // idle over 200 ms
      {680, 500, 50.0f},    // 100 of 200
      {5680, 600, 100.0f},  // 5000 of 100: capped
      {5680, 600, 0.0f},    // same time, nothing used
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(probe.Sample_CPU_Load(c.Cpu, base + KWTimeType::From_UInt64(c.Now)), c.Load)
        << "cpu " << c.Cpu << " now +" << c.Now;
  }
}

class SpinThread : public ThreadClass {
 public:
  SpinThread() : ThreadClass("SpinThread", 0, 0, 0) {}
  ~SpinThread() override { Stop(30); }

 protected:
  void Thread_Function() override {
    volatile uint64_t sink = 0;
    while (Is_Running()) sink = sink + 1;
  }
};

TEST(ThreadClassCPULoad, MeasuresTheThreadsOwnCPUTime) {
  SpinThread thread;
  ASSERT_NE(thread.Start(), 0);
  const KWTimeType first = Get_Current_Time();
  thread.Get_CPU_Load(first);
  uint64_t start_cpu = 0;
  ASSERT_TRUE(Read_Thread_CPU_Milliseconds(thread.Get_Thread_Id(), &start_cpu));
  uint64_t cpu = 0;
  ASSERT_TRUE(Wait_Until([&] {
    return Read_Thread_CPU_Milliseconds(thread.Get_Thread_Id(), &cpu) && cpu >= start_cpu + 20;
  }));
  // At least 20 ms of CPU over a 1 ms interval.
  EXPECT_EQ(thread.Get_CPU_Load(first + KWTimeType::From_UInt64(1)), 100.0f);
  thread.Stop(30);
}

// ---------------------------------------------------------------------------------
// Floating-point mode

TEST(ThreadFPUMode, SetsNearestRounding53BitPrecisionAndFlushToZero) {
  struct Seen {
    uint32_t X87 = 0;
    uint32_t MXCSR = 0;
    bool Set = false;
    bool Before = true;
    long double Precision_Loss = -1;
    double Flushed = -1;
  } seen;
  // A fresh thread: the test's own threads keep their default mode.
  std::thread([&seen] {
    seen.Before = Get_Cached_X87_Control_Word() != 0 && Is_Thread_FPU_Mode_Set();
    Set_Thread_FPU_Mode();
    seen.X87 = Read_X87_Control_Word();
    seen.MXCSR = Read_MXCSR();
    seen.Set = Is_Thread_FPU_Mode_Set();
    volatile long double one = 1.0L;
    volatile long double tiny = 0x1p-60L;
    seen.Precision_Loss = (one + tiny) - one;
    volatile double small = 0x1p-1000;
    volatile double scale = 0x1p-30;
    seen.Flushed = small * scale;  // a denormal result
  }).join();
  // A default Linux thread (x87 0x037F: 64-bit precision) is not in the mode.
  EXPECT_FALSE(seen.Before);
  EXPECT_EQ(seen.X87 & 0x0F00u, 0x0200u);  // rounding nearest, 53-bit precision
  EXPECT_EQ(seen.X87 & 0x003Fu, 0x003Fu);  // exceptions stay masked
  EXPECT_EQ(seen.MXCSR & 0xFF80u, 0x9F80u);
  EXPECT_EQ(Get_Cached_X87_Control_Word(), seen.X87);
  EXPECT_EQ(Get_Cached_MXCSR(), seen.MXCSR & 0xFF80u);
  EXPECT_TRUE(seen.Set);
  EXPECT_EQ(seen.Precision_Loss, 0.0L);
  EXPECT_EQ(seen.Flushed, 0.0);
}

// ---------------------------------------------------------------------------------
// Registry

TEST(ThreadNameRegistry, RegistersAndUnregistersByIdInOrder) {
  const int32_t before = Get_Thread_Name_Count();
  char buffers[30][8];
  const uint32_t base = 0x7F000000u;
  for (uint32_t i = 0; i < 30; ++i) {
    std::snprintf(buffers[i], sizeof buffers[i], "t%u", i);
    Register_Thread_Name(base + i % 15, buffers[i]);  // every id twice
  }
  EXPECT_EQ(Get_Thread_Name_Count(), before + 30);
  // The name pointer is the caller's buffer itself.
  EXPECT_EQ(Find_Thread_Name(base + 3), buffers[3]);
  Unregister_Thread_Name(base + 3);  // the first of the two
  EXPECT_EQ(Find_Thread_Name(base + 3), buffers[18]);
  Unregister_Thread_Name(base + 3);
  EXPECT_EQ(Find_Thread_Name(base + 3), nullptr);
  Unregister_Thread_Name(base + 3);  // absent: nothing
  EXPECT_EQ(Get_Thread_Name_Count(), before + 28);
  Unregister_Thread_Name_Buffer(buffers[4]);
  EXPECT_EQ(Find_Thread_Name(base + 4), buffers[19]);
  for (uint32_t i = 0; i < 30; ++i) Unregister_Thread_Name_Buffer(buffers[i]);
  EXPECT_EQ(Get_Thread_Name_Count(), before);
}

TEST(CurrentThreadClass, TheMainThreadObjectExists) {
  CurrentThreadClass& main_thread = Get_Main_Thread();
  EXPECT_STREQ(main_thread.Get_Name(), "Main Thread");
  EXPECT_EQ(main_thread.Get_Thread_Id(), uint32_t(getpid()));
  EXPECT_EQ(main_thread.Get_Thread_Handle(), Get_Current_Thread_Handle());
  EXPECT_EQ(Find_Thread_Name(uint32_t(getpid())), main_thread.Get_Name());
  EXPECT_TRUE(main_thread.Is_Thread_Running());
}

TEST(CurrentThreadClass, AdoptsTheCallingThreadAndIsNeverWaitedFor) {
  std::thread([] {
    const uint32_t id = Get_Current_Thread_Id();
    {
      CurrentThreadClass current("Adopted");
      EXPECT_EQ(current.Get_Thread_Id(), id);
      EXPECT_EQ(Find_Thread_Name(id), current.Get_Name());
      AssertRecorder asserts;
      EXPECT_EQ(current.Start(), 0);  // an adopted object starts no thread
      EXPECT_EQ(asserts.Count(), 1u);
      // The destructor stops with the pseudo handle: nothing to wait for.
    }
    EXPECT_EQ(Find_Thread_Name(id), nullptr);
  }).join();
  // The main thread's own entry is untouched by another object on the same thread.
  { CurrentThreadClass second("Second Main"); }
  EXPECT_STREQ(Find_Thread_Name(uint32_t(getpid())), "Main Thread");
}

// ---------------------------------------------------------------------------------
// Hooks

struct HookLog {
  std::mutex Lock;
  std::vector<std::pair<uint32_t, KW::ThreadLoggerSet*>> Installed;
  std::vector<std::pair<uint32_t, std::string>> Collectors;
  std::vector<uint32_t> Bodies;
};
HookLog* g_hook_log = nullptr;
KW::ThreadLoggerSet* const SENTINEL_SET = reinterpret_cast<KW::ThreadLoggerSet*>(0x5e7);
thread_local bool t_in_body_hook = false;

class HooksInstalled {
 public:
  HooksInstalled() {
    g_hook_log = &Log;
    Set_Get_Thread_Logger_Set_Hook([]() { return SENTINEL_SET; });
    Set_Install_Thread_Logger_Set_Hook([](KW::ThreadLoggerSet* set) {
      std::lock_guard<std::mutex> guard(g_hook_log->Lock);
      g_hook_log->Installed.emplace_back(Get_Current_Thread_Id(), set);
    });
    Set_Get_Metric_Context_Name_Hook([]() { return NameRefClass("HookContext"); });
    Set_Create_Thread_Metric_Collector_Hook([](const NameRefClass& name) {
      std::lock_guard<std::mutex> guard(g_hook_log->Lock);
      g_hook_log->Collectors.emplace_back(Get_Current_Thread_Id(), name.Get_String());
    });
    Set_Run_Thread_Body_Hook([](ThreadBodyFunction body, void* argument) {
      {
        std::lock_guard<std::mutex> guard(g_hook_log->Lock);
        g_hook_log->Bodies.push_back(Get_Current_Thread_Id());
      }
      t_in_body_hook = true;
      body(argument);
      t_in_body_hook = false;
    });
  }
  ~HooksInstalled() {
    Set_Get_Thread_Logger_Set_Hook(nullptr);
    Set_Install_Thread_Logger_Set_Hook(nullptr);
    Set_Get_Metric_Context_Name_Hook(nullptr);
    Set_Create_Thread_Metric_Collector_Hook(nullptr);
    Set_Run_Thread_Body_Hook(nullptr);
    g_hook_log = nullptr;
  }
  HookLog Log;
};

class HookedThread : public ThreadClass {
 public:
  HookedThread() : ThreadClass("Hooked", 0, 0, 0) {}
  ~HookedThread() override { Stop(30); }
  std::atomic<bool> Body_In_Hook{false};

 protected:
  void Thread_Function() override { Body_In_Hook.store(t_in_body_hook); }
};

class HookedWorker : public WorkerThreadClass {
 public:
  HookedWorker() : WorkerThreadClass("HookedWorker") {}
  void Run() override {}
};

TEST(ThreadHooks, NewThreadsInheritTheCreatorsLoggerSetAndMetricContext) {
  HooksInstalled hooks;
  HookedThread thread;
  EXPECT_EQ(thread.Get_Logger_Set(), SENTINEL_SET);
  EXPECT_EQ(thread.Get_Metric_Context_Name().Get_String(), "HookContext");
  ASSERT_NE(thread.Start(), 0);
  ASSERT_TRUE(Wait_Until([&] { return thread.Is_Finished(); }));
  const uint32_t id = thread.Get_Thread_Id();
  EXPECT_TRUE(thread.Body_In_Hook.load());

  HookedWorker worker;
  EXPECT_EQ(worker.Get_Logger_Set(), SENTINEL_SET);
  ASSERT_TRUE(worker.Start(THREAD_PRIORITY_INDEX_NORMAL));
  const uint32_t worker_id = worker.Get_Thread_Id();
  worker.Wait_For_Exit();

  std::lock_guard<std::mutex> guard(hooks.Log.Lock);
  using Installed = std::pair<uint32_t, KW::ThreadLoggerSet*>;
  using Collector = std::pair<uint32_t, std::string>;
  EXPECT_EQ(hooks.Log.Installed,
            (std::vector<Installed>{{id, SENTINEL_SET}, {worker_id, SENTINEL_SET}}));
  EXPECT_EQ(hooks.Log.Collectors,
            (std::vector<Collector>{{id, "HookContext"}, {worker_id, "HookContext"}}));
  // The crash path wraps ThreadClass bodies only.
  EXPECT_EQ(hooks.Log.Bodies, std::vector<uint32_t>{id});
}

TEST(ThreadHooks, UnsetHooksDoNothingAndBodiesStillRun) {
  EXPECT_EQ(Thread_Hook_Get_Logger_Set(), nullptr);
  EXPECT_TRUE(Thread_Hook_Get_Metric_Context_Name().Is_Null());
  Thread_Hook_Install_Logger_Set(SENTINEL_SET);
  Thread_Hook_Create_Metric_Collector(NameRefClass("Unused"));
  int calls = 0;
  Thread_Hook_Run_Body([](void* argument) { ++*static_cast<int*>(argument); }, &calls);
  EXPECT_EQ(calls, 1);
}

}  // namespace

namespace {

// A body whose thread, once the body has returned, is held on its way out by a
// thread-local object's destructor (as library clean-ups at thread exit may hold it).
class SlowExitThread : public ThreadClass {
 public:
  SlowExitThread() : ThreadClass("SlowExitThread", 0, 0, 0) {}
  ~SlowExitThread() override { Stop(30); }
  std::atomic<int> Runs{0};

 protected:
  void Thread_Function() override {
    // The pause only keeps the window between the finished flag and the exit open; the
    // test decides by Start's answer, which with the wait in Start never depends on it.
    struct HeldExit {
      ~HeldExit() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
    };
    thread_local HeldExit held;
    (void)&held;
    Runs.fetch_add(1);
  }
};

}  // namespace

// The owner may start the object again as soon as it sees Is_Finished, though the
// thread may still be on its way out: the start waits for that exit, it is not refused.
TEST(ThreadClass, StartingAgainOnceFinishedWaitsForTheThreadsExit) {
  SlowExitThread thread;
  for (int run = 1; run <= 3; ++run) {
    ASSERT_EQ(thread.Start(), 1) << "run " << run;
    ASSERT_TRUE(test_wait::Until([&] { return thread.Is_Finished(); }, test_wait::THREAD_EVENT)) << "run " << run;
  }
  EXPECT_EQ(thread.Runs.load(), 3);
}
