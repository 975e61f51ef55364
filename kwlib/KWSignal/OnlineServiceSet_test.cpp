#include "KWSignal/OnlineServiceSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include "KWSignal/TaskScheduler.h"
#include "platform/Notice.h"
#include "platform/Threads.h"
#include "testing/AssertRecorder.h"
#include "testing/TestDeadlines.h"

namespace {

// Records every call into a log shared by the services of one test.
struct CallLog {
  std::mutex Lock;
  std::vector<std::string> Calls;
  std::vector<KWTimeType> Tick_Times;

  void Add(const std::string& call) {
    std::lock_guard<std::mutex> hold(Lock);
    Calls.push_back(call);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(Lock);
    return std::exchange(Calls, {});
  }
};

class RecordingService : public OnlineServiceClass {
 public:
  RecordingService(CallLog* log, std::string name) : Log(log), Name(std::move(name)) {}
  ~RecordingService() override {
    if (Destroyed != nullptr) Destroyed->store(true);
  }

  void Service(KWTimeType now) override {
    Log->Add("service " + Name + " " + std::to_string(now.Low));
    if (On_Service) On_Service(*this);
  }
  void Background_Tick(KWTimeType now) override {
    ++Ticks;
    {
      std::lock_guard<std::mutex> hold(Log->Lock);
      Log->Tick_Times.push_back(now);
    }
    if (Log_Ticks) Log->Add("tick " + Name);
    if (On_Tick) On_Tick(*this);
  }

  CallLog* Log;
  std::string Name;
  bool Log_Ticks = true;
  std::atomic<int> Ticks{0};
  std::atomic<bool>* Destroyed = nullptr;
  std::function<void(RecordingService&)> On_Service;
  std::function<void(RecordingService&)> On_Tick;
};

template <class Predicate>
bool Wait_Until(Predicate predicate, std::chrono::milliseconds limit = test_wait::THREAD_EVENT) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Installs scheduler hooks for one test and restores the previous ones.
class ScopedSchedulerHooks {
 public:
  explicit ScopedSchedulerHooks(const OnlineSchedulerHooks& hooks)
      : Previous(Set_Online_Scheduler_Hooks(hooks)) {}
  ~ScopedSchedulerHooks() { Set_Online_Scheduler_Hooks(Previous); }

 private:
  OnlineSchedulerHooks Previous;
};

}  // namespace

TEST(OnlineServiceSetTest, SlotsHoldOneServiceEachWithinFive) {
  CallLog log;
  OnlineServiceSetClass set;
  RefCountPtr<RecordingService> first(new RecordingService(&log, "first"));
  RefCountPtr<RecordingService> second(new RecordingService(&log, "second"));

  for (uint32_t slot = 0; slot < OnlineServiceSetClass::SERVICE_SLOTS; ++slot) {
    EXPECT_EQ(set.Get_Service(slot), nullptr);
  }
  EXPECT_TRUE(set.Set_Service(3, first.Get()));
  EXPECT_EQ(first->Get_Ref_Count(), 2);
  EXPECT_FALSE(set.Set_Service(3, second.Get())) << "an occupied slot keeps its service";
  EXPECT_EQ(set.Get_Service(3), first.Get());
  EXPECT_EQ(second->Get_Ref_Count(), 1);
  EXPECT_FALSE(set.Set_Service(5, second.Get()));
  EXPECT_FALSE(set.Set_Service(0, nullptr));
  EXPECT_EQ(set.Get_Service(5), nullptr);
  EXPECT_FALSE(set.Remove_Service(5));

  EXPECT_TRUE(set.Remove_Service(3));
  EXPECT_EQ(set.Get_Service(3), nullptr);
  EXPECT_EQ(first->Get_Ref_Count(), 1);
  EXPECT_TRUE(set.Remove_Service(3)) << "an empty slot is removed without complaint";

  EXPECT_TRUE(set.Set_Service(0, first.Get()));
  EXPECT_TRUE(set.Set_Service(4, second.Get()));
  set.Release_All();
  EXPECT_EQ(set.Get_Service(0), nullptr);
  EXPECT_EQ(set.Get_Service(4), nullptr);
  EXPECT_EQ(first->Get_Ref_Count(), 1);
  EXPECT_EQ(second->Get_Ref_Count(), 1);
}

TEST(OnlineServiceSetTest, DestructionReleasesTheSlots) {
  CallLog log;
  std::atomic<bool> destroyed{false};
  {
    OnlineServiceSetClass set;
    auto* service = new RecordingService(&log, "held");
    service->Destroyed = &destroyed;
    ASSERT_TRUE(set.Set_Service(1, service));
  }
  EXPECT_TRUE(destroyed.load());
}

TEST(OnlineServiceSetTest, TickCallsEveryOccupiedSlotInOrderWithOneTime) {
  CallLog log;
  OnlineServiceSetClass set;
  const char* names[] = {"s0", "s1", "s2", "s3", "s4"};
  for (uint32_t slot = 0; slot < 5; ++slot)
    ASSERT_TRUE(set.Set_Service(slot, new RecordingService(&log, names[slot])));
  ASSERT_TRUE(set.Remove_Service(2));

  set.Tick();
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"tick s0", "tick s1", "tick s3", "tick s4"}));
  ASSERT_EQ(log.Tick_Times.size(), 4u);
  for (const KWTimeType& time : log.Tick_Times) EXPECT_EQ(time, log.Tick_Times[0]);
}

TEST(OnlineServiceSetTest, TickRunsUnderTheLockAndServiceOutsideIt) {
  CallLog log;
  OnlineServiceSetClass set;
  std::vector<bool> lock_free_elsewhere;
  auto probe = [&](RecordingService&) {
    bool entered = false;
    std::thread other([&] {
      entered = set.Get_Lock().Try_Enter();
      if (entered) set.Get_Lock().Leave();
    });
    other.join();
    lock_free_elsewhere.push_back(entered);
  };
  auto* service = new RecordingService(&log, "probe");
  service->On_Service = probe;
  service->On_Tick = probe;
  ASSERT_TRUE(set.Set_Service(0, service));

  set.Tick();
  set.Service(KWTimeType(7, 0));
  EXPECT_EQ(lock_free_elsewhere, (std::vector<bool>{false, true}));
}

TEST(OnlineServiceSetTest, ServicesThatRemoveThemselvesLiveUntilTheirCallReturns) {
  CallLog log;
  OnlineServiceSetClass set;
  std::atomic<bool> service_gone{false};
  std::atomic<bool> tick_gone{false};
  std::vector<bool> alive_after_removal;

  auto* by_service = new RecordingService(&log, "by-service");
  by_service->Destroyed = &service_gone;
  by_service->On_Service = [&](RecordingService&) {
    EXPECT_TRUE(set.Remove_Service(1));
    alive_after_removal.push_back(!service_gone.load());
  };
  auto* by_tick = new RecordingService(&log, "by-tick");
  by_tick->Destroyed = &tick_gone;
  by_tick->On_Tick = [&](RecordingService&) {
    EXPECT_TRUE(set.Remove_Service(2));
    alive_after_removal.push_back(!tick_gone.load());
  };
  ASSERT_TRUE(set.Set_Service(1, by_service));
  ASSERT_TRUE(set.Set_Service(2, by_tick));

  set.Service(KWTimeType(1, 0));
  set.Tick();
  EXPECT_EQ(alive_after_removal, (std::vector<bool>{true, true}));
  EXPECT_TRUE(service_gone.load());
  EXPECT_TRUE(tick_gone.load());
  EXPECT_EQ(set.Get_Service(1), nullptr);
  EXPECT_EQ(set.Get_Service(2), nullptr);
}

TEST(OnlineServiceSetTest, ServiceRunsTheSchedulerFirstThenEverySlotWithTheGivenTime) {
  static CallLog* hook_log = nullptr;
  static int scheduler_object = 0;
  static std::vector<std::string> created;
  static int destroyed = 0;
  TaskScheduler* const fake = reinterpret_cast<TaskScheduler*>(&scheduler_object);
  CallLog log;
  hook_log = &log;
  created.clear();
  destroyed = 0;
  OnlineSchedulerHooks hooks;
  hooks.Create = [](uint32_t growth, uint32_t granularity, bool queue_only) {
    created.push_back(std::to_string(growth) + "/" + std::to_string(granularity) + "/" +
                      (queue_only ? "queue" : "run"));
    return reinterpret_cast<TaskScheduler*>(&scheduler_object);
  };
  hooks.Service = [](TaskScheduler* scheduler, KWTimeType now) {
    hook_log->Add(std::string(scheduler == reinterpret_cast<TaskScheduler*>(&scheduler_object)
                                  ? "scheduler "
                                  : "wrong scheduler ") +
                  std::to_string(now.Low));
  };
  hooks.Destroy = [](TaskScheduler*) { ++destroyed; };
  ScopedSchedulerHooks installed(hooks);
  {
    OnlineServiceSetClass set;
    ASSERT_TRUE(set.Set_Service(4, new RecordingService(&log, "late")));
    ASSERT_TRUE(set.Set_Service(0, new RecordingService(&log, "early")));
    set.Service(KWTimeType(5, 0));
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"service early 5", "service late 5"}))
        << "no scheduler before the set is started";

    ASSERT_TRUE(set.Start());
    EXPECT_EQ(set.Get_Scheduler(), fake);
    set.Service(KWTimeType(42, 0));
    set.Stop();
    ASSERT_TRUE(set.Start()) << "a stopped set starts again";
    set.Stop();
    EXPECT_EQ(created, (std::vector<std::string>{"2/1/run"})) << "the scheduler is reused";
    std::vector<std::string> calls;
    for (const std::string& call : log.Take())
      if (call.rfind("tick", 0) != 0) calls.push_back(call);
    EXPECT_EQ(calls, (std::vector<std::string>{"scheduler 42", "service early 42",
                                               "service late 42"}));
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1) << "the set frees its scheduler";
}

// The scheduler's state letter of a thread of this process ('R' runnable, 'S' asleep...);
// 0 when it cannot be read.
static char Thread_State(uint32_t thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", thread);
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return 0;
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return 0;
  return line[name_end + 2];
}

// Service on two threads at once: the scheduler passes take turns (a scheduler is used by
// one thread at a time). The first pass holds on inside the scheduler until the second
// thread, on its way into Service, either joins it there (nothing keeps them apart) or
// sleeps (it waits for its turn).
TEST(OnlineServiceSetTest, ServicesOnTwoThreadsTakeTurnsInTheScheduler) {
  static int scheduler_object = 0;
  static std::atomic<int> inside{0};
  static std::atomic<bool> overlap{false};
  static std::atomic<bool> hold_first{true};
  static std::atomic<bool> first_inside{false};
  static std::atomic<uint32_t> second_calling{0};
  static std::atomic<bool> second_waited{false};
  static std::atomic<int> passes{0};
  inside = 0;
  overlap = false;
  hold_first = true;
  first_inside = false;
  second_calling = 0;
  second_waited = false;
  passes = 0;
  OnlineSchedulerHooks hooks;
  hooks.Create = [](uint32_t, uint32_t, bool) { return reinterpret_cast<TaskScheduler*>(&scheduler_object); };
  hooks.Service = [](TaskScheduler*, KWTimeType) {
    if (inside.fetch_add(1) > 0) overlap = true;
    if (hold_first.exchange(false)) {
      first_inside = true;
      // Nothing on the second thread's way into the pass sleeps but a wait for its turn.
      second_waited = Wait_Until([] {
        const uint32_t second = second_calling.load();
        return overlap.load() || (second != 0 && Thread_State(second) == 'S');
      }) && !overlap.load();
    }
    ++passes;
    inside.fetch_sub(1);
  };
  hooks.Destroy = [](TaskScheduler*) {};
  ScopedSchedulerHooks installed(hooks);
  OnlineServiceSetClass set;
  ASSERT_TRUE(set.Start());
  set.Stop();
  std::thread first([&] { set.Service(KWTimeType(1, 0)); });
  ASSERT_TRUE(Wait_Until([] { return first_inside.load(); }));
  std::thread second([&] {
    second_calling = Get_Current_Thread_Id();
    set.Service(KWTimeType(2, 0));
  });
  first.join();
  second.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_TRUE(second_waited.load());
  EXPECT_EQ(passes.load(), 2);
}

// Counts the default hooks' destructions.
static std::atomic<int> g_destroyed_schedulers{0};
static OnlineSchedulerHooks g_default_hooks;

class OnlineSetCountingTask : public ScheduledTaskImpl<OnlineSetCountingTask> {
 public:
  static constexpr char FACTORY_NAME[] = "OnlineSetCountingTask";
  void Service_Impl(KWTimeType now) override { Runs.push_back(now.Get_UInt64()); }
  std::vector<uint64_t> Runs;
};

TEST(OnlineServiceSetTest, TheSetsTaskSchedulerRunsDueTasksAndLivesAsLongAsTheSet) {
  g_destroyed_schedulers = 0;
  g_default_hooks = Set_Online_Scheduler_Hooks({});
  Set_Online_Scheduler_Hooks({g_default_hooks.Create, g_default_hooks.Service, [](TaskScheduler* scheduler) {
                                ++g_destroyed_schedulers;
                                g_default_hooks.Destroy(scheduler);
                              }});
  CallLog log;
  RefCountPtr<OnlineSetCountingTask> task(new OnlineSetCountingTask());
  {
    OnlineServiceSetClass set;
    ASSERT_TRUE(set.Set_Service(0, new RecordingService(&log, "after")));
    ASSERT_TRUE(set.Start());
    TaskScheduler* scheduler = set.Get_Scheduler();
    ASSERT_NE(scheduler, nullptr);
    EXPECT_EQ(scheduler->Get_Growth_Step(), 2u);
    EXPECT_EQ(scheduler->Get_Granularity().Get_UInt64(), 1u);
    EXPECT_FALSE(scheduler->Is_Queue_Only());

    task->Set_Service_Time(KWTimeType(5, 0));
    ASSERT_TRUE(scheduler->Schedule_Task(task.Get()));
    set.Service(KWTimeType(4, 0));
    EXPECT_TRUE(task->Runs.empty());
    set.Service(KWTimeType(7, 0));
    EXPECT_EQ(task->Runs, (std::vector<uint64_t>{7})) << "due tasks run with the caller's time";

    set.Stop();
    ASSERT_TRUE(set.Start());
    EXPECT_EQ(set.Get_Scheduler(), scheduler) << "Start after Stop reuses the scheduler";
    set.Stop();
    EXPECT_EQ(g_destroyed_schedulers.load(), 0);
  }
  EXPECT_EQ(g_destroyed_schedulers.load(), 1) << "the set's destruction frees it through the hook";
  Set_Online_Scheduler_Hooks(g_default_hooks);
  std::vector<std::string> services;
  for (const std::string& call : log.Take())
    if (call.rfind("service", 0) == 0) services.push_back(call);
  EXPECT_EQ(services, (std::vector<std::string>{"service after 4", "service after 7"}));
}

class OnlineSetDestroyingTask : public ScheduledTaskImpl<OnlineSetDestroyingTask> {
 public:
  static constexpr char FACTORY_NAME[] = "OnlineSetDestroyingTask";
  void Service_Impl(KWTimeType) override { delete Set; }
  OnlineServiceSetClass* Set = nullptr;
};

// A task of the set's scheduler destroys the set: the service ends without touching it.
TEST(OnlineServiceSetTest, ATaskThatDestroysItsSetEndsTheService) {
  CallLog log;
  RefCountPtr<OnlineSetDestroyingTask> task(new OnlineSetDestroyingTask());
  auto* set = new OnlineServiceSetClass();
  ASSERT_TRUE(set->Set_Service(0, new RecordingService(&log, "after")));
  ASSERT_TRUE(set->Start());
  task->Set = set;
  task->Set_Service_Time(KWTimeType(5, 0));
  ASSERT_TRUE(set->Get_Scheduler()->Schedule_Task(task.Get()));
  set->Service(KWTimeType(7, 0));
}

// A service destroys its set from a background tick: the destruction ends and the tick
// touches the set no more.
TEST(OnlineServiceSetTest, AServiceThatDestroysItsSetFromATickEndsTheTick) {
  CallLog log;
  auto* set = new OnlineServiceSetClass();
  auto* service = new RecordingService(&log, "destroyer");
  service->Log_Ticks = false;
  std::atomic<bool> asked{false}, destroyed{false};
  service->On_Tick = [&](RecordingService&) {
    if (asked.exchange(true)) return;
    delete set;
    destroyed = true;
  };
  ASSERT_TRUE(set->Set_Service(0, service));
  ASSERT_TRUE(set->Start());
  ASSERT_TRUE(Wait_Until([&] { return asked.load(); }));
  EXPECT_TRUE(Wait_Until([&] { return destroyed.load(); })) << "the destruction never ended";
  // The thread ended after that tick; the next set starts it again and is ticked.
  OnlineServiceSetClass next;
  auto* ticked = new RecordingService(&log, "next");
  ticked->Log_Ticks = false;
  std::atomic<bool> next_ticked{false};
  ticked->On_Tick = [&](RecordingService&) { next_ticked = true; };
  ASSERT_TRUE(next.Set_Service(0, ticked));
  ASSERT_TRUE(next.Start());
  EXPECT_TRUE(Wait_Until([&] { return next_ticked.load(); }));
  next.Stop();
}

TEST(OnlineServiceSetTest, BackgroundThreadTicksAboutEveryTenMillisecondsUntilStopped) {
  CallLog log;
  OnlineServiceSetClass set;
  auto* service = new RecordingService(&log, "timed");
  service->Log_Ticks = false;
  RefCountPtr<RecordingService> held(service);
  ASSERT_TRUE(set.Set_Service(2, service));

  ASSERT_TRUE(set.Start());
  EXPECT_TRUE(set.Is_Started());
  EXPECT_FALSE(set.Start()) << "a started set does not start again";
  EXPECT_NE(KWOnlineBackgroundThread::Get_Thread_Handle(), nullptr);
  EXPECT_NE(KWOnlineBackgroundThread::Get_Thread_ID(), Get_Current_Thread_Id());
  ASSERT_TRUE(Wait_Until([&] { return service->Ticks.load() >= 21; }));
  set.Stop();

  EXPECT_FALSE(set.Is_Started());
  EXPECT_EQ(set.Get_Service(2), nullptr) << "Stop empties the slots";
  EXPECT_EQ(KWOnlineBackgroundThread::Get_Thread_Handle(), nullptr);
  const int ticks_at_stop = service->Ticks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(service->Ticks.load(), ticks_at_stop);

  std::vector<uint64_t> gaps;
  {
    std::lock_guard<std::mutex> hold(log.Lock);
    for (size_t i = 1; i < log.Tick_Times.size(); ++i)
      gaps.push_back((log.Tick_Times[i] - log.Tick_Times[i - 1]).Get_UInt64());
  }
  ASSERT_GE(gaps.size(), 20u);
  EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), 9u) << "a 10 ms sleep between ticks";
  // A loaded machine wakes a sleeper late now and then, so the median is bounded with
  // room for that (four times the sleep; a sleeper on a loaded machine is woken within
  // milliseconds), while a sleep ten times as long, 100 ms, stands well past it.
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  RecordProperty("median_gap_ms", int(gaps[gaps.size() / 2]));
  EXPECT_LT(gaps[gaps.size() / 2], 40u) << "the median gap stays near 10 ms";
}

TEST(OnlineServiceSetTest, StartAfterStopTicksAgain) {
  CallLog log;
  OnlineServiceSetClass set;
  ASSERT_TRUE(set.Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // empty slots: nothing to call
  set.Stop();

  auto* service = new RecordingService(&log, "again");
  service->Log_Ticks = false;
  RefCountPtr<RecordingService> held(service);
  ASSERT_TRUE(set.Set_Service(0, service));
  ASSERT_TRUE(set.Start()) << "Start clears the stop request of the previous Stop";
  EXPECT_TRUE(Wait_Until([&] { return service->Ticks.load() >= 3; }));
  set.Shutdown();
  EXPECT_FALSE(set.Is_Started());
}

TEST(OnlineServiceSetTest, OneBackgroundThreadServesOneStartedSetAtATime) {
  CallLog log;
  OnlineServiceSetClass first;
  OnlineServiceSetClass second;
  ASSERT_TRUE(first.Start());
  EXPECT_FALSE(second.Start());
  EXPECT_FALSE(second.Is_Started());
  first.Stop();
  EXPECT_TRUE(second.Start());
  second.Stop();
}

TEST(OnlineServiceSetTest, DestroyingAStartedSetStopsTheThread) {
  CallLog log;
  auto* service = new RecordingService(&log, "destroyed-with-set");
  service->Log_Ticks = false;
  RefCountPtr<RecordingService> held(service);
  {
    OnlineServiceSetClass set;
    ASSERT_TRUE(set.Set_Service(0, service));
    ASSERT_TRUE(set.Start());
    ASSERT_TRUE(Wait_Until([&] { return service->Ticks.load() >= 1; }));
  }
  EXPECT_EQ(KWOnlineBackgroundThread::Get_Thread_Handle(), nullptr);
  EXPECT_EQ(service->Get_Ref_Count(), 1);
}

TEST(OnlineServiceSetTest, AThreadThatOutlivesTheStopWaitIsReportedAndStaysJoinable) {
  CallLog log;
  OnlineServiceSetClass set;
  std::atomic<bool> in_tick{false};
  std::atomic<bool> release{false};
  auto* service = new RecordingService(&log, "slow");
  service->Log_Ticks = false;
  service->On_Tick = [&](RecordingService&) {
    in_tick = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(set.Set_Service(0, service));

  static std::atomic<int> not_exited{0};
  not_exited = 0;
  PlatformNoticeHook previous = Set_Platform_Notice_Hook([](const char* text) {
    if (std::strstr(text, "failed to exit") != nullptr) ++not_exited;
  });
  ASSERT_TRUE(set.Start());
  ASSERT_TRUE(Wait_Until([&] { return in_tick.load(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    set.Stop(0);
    stopped = true;
  });
  ASSERT_TRUE(Wait_Until([&] { return not_exited.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped.load()) << "emptying the slots waits for the running tick";
  release = true;
  stopper.join();
  Set_Platform_Notice_Hook(previous);

  EXPECT_EQ(set.Get_Service(0), nullptr);
  EXPECT_FALSE(set.Is_Started());
  EXPECT_TRUE(Wait_Until([] { return KWOnlineBackgroundThread::Get_Thread_Handle() == nullptr; }))
      << "the thread ends by itself after the tick";
  EXPECT_TRUE(set.Start()) << "and the set starts again";
  set.Stop();
}

TEST(OnlineServiceSetTest, StopFromABackgroundTickEndsTheThreadAfterThatTick) {
  CallLog log;
  OnlineServiceSetClass set;
  auto* service = new RecordingService(&log, "stopper");
  service->Log_Ticks = false;
  RefCountPtr<RecordingService> held(service);
  service->On_Tick = [&](RecordingService& self) {
    if (self.Ticks.load() == 1) set.Stop();
  };
  ASSERT_TRUE(set.Set_Service(0, service));
  AssertRecorder asserts;
  ASSERT_TRUE(set.Start());
  ASSERT_TRUE(Wait_Until([] { return KWOnlineBackgroundThread::Get_Thread_Handle() == nullptr; }));
  EXPECT_EQ(service->Ticks.load(), 1);
  EXPECT_FALSE(set.Is_Started());
  EXPECT_EQ(asserts.Count(), 1u) << "the thread cannot wait for itself";
  EXPECT_TRUE(set.Start());
  set.Stop();
}

TEST(OnlineServiceSetTest, TheProcessWideSetIsASingletonWithTheTableNames) {
  static_assert(std::is_same_v<OnlineServiceTableClass, OnlineServiceSetClass>);
  OnlineServiceSetClass::Destroy_Instance();
  EXPECT_FALSE(OnlineServiceTableClass::Exists());
  OnlineServiceTableClass* table = OnlineServiceTableClass::Get();
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(OnlineServiceSetClass::Exists());
  EXPECT_EQ(OnlineServiceSetClass::Create_Instance(), table);

  CallLog log;
  ASSERT_TRUE(table->Set_Service(1, new RecordingService(&log, "global")));
  ASSERT_TRUE(table->Start());
  table->Remove_All_Services();
  EXPECT_EQ(table->Get_Service(1), nullptr);
  OnlineServiceSetClass::Destroy_Instance();
  EXPECT_FALSE(OnlineServiceSetClass::Exists());
  EXPECT_EQ(KWOnlineBackgroundThread::Get_Thread_Handle(), nullptr);
}

TEST(OnlineServiceSetTest, ServiceTickIsTheBackgroundTick) {
  CallLog log;
  RefCountPtr<RecordingService> service(new RecordingService(&log, "alias"));
  service->Service_Tick(KWTimeType(3, 0));
  EXPECT_EQ(service->Ticks.load(), 1);
  EXPECT_STREQ(KWOnlineComponentClass_Type_Record.Name, "KWOnlineComponentClass");
  EXPECT_EQ(KWOnlineTaskClass_Type_Record.Name_Hash, FNV1_Hash("KWOnlineTaskClass"));
  EXPECT_STREQ(KWOnlineBackgroundThread::Get_Instance().Get_Name(), "KWOnlineBackgroundThread");
}

namespace {

std::atomic<int> g_exit_ticks{0};

// Run by the exit after the background thread's own exit stop (registered before the
// thread's first start, so it runs after that stop and stands for what was set up
// earlier, logging for one): the thread has ended by then and no set starts it again.
void Check_Background_Thread_Stopped() {
  if (KWOnlineBackgroundThread::Get_Thread_Handle() != nullptr) _exit(3);
  const int ticks = g_exit_ticks.load();
  OnlineServiceSetClass late;
  if (late.Start() || late.Is_Started()) _exit(4);
  if (KWOnlineBackgroundThread::Get_Thread_Handle() != nullptr || g_exit_ticks.load() != ticks) _exit(5);
  _exit(0);
}

class ExitTickService : public OnlineServiceClass {
 public:
  void Background_Tick(KWTimeType) override { g_exit_ticks.fetch_add(1); }
};

[[noreturn]] void Exit_While_The_Thread_Ticks() {
  std::atexit(&Check_Background_Thread_Stopped);
  // Never destroyed: its destructor would stop the thread on its own.
  static OnlineServiceSetClass* const set = new OnlineServiceSetClass;
  if (!set->Set_Service(0, new ExitTickService) || !set->Start()) _exit(2);
  if (!Wait_Until([] { return g_exit_ticks.load() >= 1; })) _exit(2);
  std::exit(1);
}

}  // namespace

// A program exits while a set it never stops is ticked: the exit ends the background
// thread before the exit handlers of what was set up before its start run, and no set
// starts it again.
TEST(OnlineServiceSetDeathTest, TheExitEndsTheBackgroundThreadBeforeWhatWasSetUpEarlierAndNoSetStartsItAgain) {
  EXPECT_EXIT(Exit_While_The_Thread_Ticks(), ::testing::ExitedWithCode(0), "");
}

namespace {

std::atomic<bool> g_notice_opened_gate{false};
std::atomic<bool> g_in_slow_tick{false};

// Run by the exit after the thread's exit stop: the thread has ended by then.
void Check_Thread_Ended_After_Notice_Exit() {
  _exit(KWOnlineBackgroundThread::Get_Thread_Handle() == nullptr ? 0 : 3);
}

class GateTickService : public OnlineServiceClass {
 public:
  void Background_Tick(KWTimeType) override {
    g_in_slow_tick = true;
    // Held until the notice opens the gate (bounded, should the notice never come).
    Wait_Until([] { return g_notice_opened_gate.load(); }, std::chrono::seconds(20));
  }
};

// A tick outlives the stop's wait; the notice of that ends the process, still inside
// the stop, under the control lock.
[[noreturn]] void Exit_From_The_Stop_Notice() {
  alarm(30);  // an exit that waits for itself dies by the alarm
  std::atexit(&Check_Thread_Ended_After_Notice_Exit);
  Set_Platform_Notice_Hook([](const char* text) {
    if (std::strstr(text, "failed to exit") == nullptr) return;
    g_notice_opened_gate = true;
    std::exit(1);
  });
  static OnlineServiceSetClass* const set = new OnlineServiceSetClass;
  if (!set->Set_Service(0, new GateTickService) || !set->Start()) _exit(2);
  if (!Wait_Until([] { return g_in_slow_tick.load(); })) _exit(2);
  set->Stop(0);
  _exit(4);  // the notice did not come
}

std::atomic<bool> g_tick_stop_returned{false};
std::atomic<int> g_not_exited_notices{0};

// Run by the exit after the thread's exit stop: the tick's own Stop returned and the
// thread ended within the exit stop's wait, which did not run out.
void Check_Tick_Stop_Returned() {
  if (g_not_exited_notices.load() != 0) _exit(5);
  _exit(g_tick_stop_returned.load() && KWOnlineBackgroundThread::Get_Thread_Handle() == nullptr ? 0 : 3);
}

class StopAtExitService : public OnlineServiceClass {
 public:
  void Background_Tick(KWTimeType) override {
    g_in_slow_tick = true;
    // Waits until the exit stop has begun, then stops the set from the tick.
    Wait_Until([] { return KWOnlineBackgroundThread::Get_Instance().Is_Stopped_For_Exit(); },
               std::chrono::seconds(20));
    {
      // Another set's Start from the tick is refused without waiting either.
      OnlineServiceSetClass other;
      if (other.Start()) return;
    }
    OnlineServiceSetClass::Get()->Stop();
    g_tick_stop_returned = true;
  }
};

[[noreturn]] void Exit_While_A_Tick_Stops_The_Set() {
  alarm(30);
  std::atexit(&Check_Tick_Stop_Returned);
  Set_Platform_Notice_Hook([](const char* text) {
    if (std::strstr(text, "failed to exit") != nullptr) ++g_not_exited_notices;
  });
  OnlineServiceSetClass* set = OnlineServiceSetClass::Get();
  if (!set->Set_Service(0, new StopAtExitService) || !set->Start()) _exit(2);
  if (!Wait_Until([] { return g_in_slow_tick.load(); })) _exit(2);
  std::exit(1);
}

}  // namespace

// The process ends from the notice that a stop's wait ran out, given while the stop
// holds the control lock: the exit stop does not wait for that lock on the thread
// holding it, and the thread still ends before what was set up earlier.
TEST(OnlineServiceSetDeathTest, AnExitFromTheStopsOwnNoticeEndsTheThreadAndDoesNotHang) {
  EXPECT_EXIT(Exit_From_The_Stop_Notice(), ::testing::ExitedWithCode(0), "");
}

// A tick starts another set and stops its own while the exit stop waits for the thread:
// neither waits for the lock the exit stop holds, so the thread ends within that wait.
TEST(OnlineServiceSetDeathTest, ATickThatStartsOrStopsASetDuringTheExitStopEndsWithinIt) {
  EXPECT_EXIT(Exit_While_A_Tick_Stops_The_Set(), ::testing::ExitedWithCode(0), "");
}

namespace {

std::atomic<bool> g_pass_inside{false};
std::atomic<bool> g_tick_inside{false};
std::atomic<bool> g_tick_service_returned{false};
std::atomic<int> g_hook_passes{0};
int g_hook_scheduler = 0;
OnlineServiceSetClass* g_order_set = nullptr;

// Services the set from its own tick (under the set's lock) once a pass runs elsewhere.
class ServiceFromTickService : public OnlineServiceClass {
 public:
  void Background_Tick(KWTimeType now) override {
    // Waits for the pass by ticks, not under the lock the pass's Service takes first.
    if (g_tick_inside.load() || !g_pass_inside.load()) return;
    g_tick_inside = true;
    g_order_set->Service(now);
    g_tick_service_returned = true;
  }
};

// A pass on this thread whose task reads a slot (the set's lock) while the set's tick,
// holding that lock, services the set: neither waits for the other.
[[noreturn]] void Service_From_A_Tick_While_A_Task_Takes_The_Lock() {
  alarm(30);  // a pass and a tick that wait for each other die by the alarm
  OnlineSchedulerHooks hooks;
  hooks.Create = [](uint32_t, uint32_t, bool) { return reinterpret_cast<TaskScheduler*>(&g_hook_scheduler); };
  hooks.Service = [](TaskScheduler*, KWTimeType) {
    g_hook_passes.fetch_add(1);
    if (g_pass_inside.exchange(true)) return;
    if (!Wait_Until([] { return g_tick_inside.load(); })) _exit(2);
    // The tick holds the set's lock and waits in its Service now, or has passed it.
    (void)g_order_set->Get_Service(0);
  };
  hooks.Destroy = [](TaskScheduler*) {};
  Set_Online_Scheduler_Hooks(hooks);
  g_order_set = new OnlineServiceSetClass;
  if (!g_order_set->Set_Service(0, new ServiceFromTickService) || !g_order_set->Start()) _exit(2);
  g_order_set->Service(KWTimeType(1, 0));
  if (!Wait_Until([] { return g_tick_service_returned.load(); })) _exit(3);
  g_order_set->Stop();
  // The tick's Service left the pass to the thread running it; the next one runs.
  const int passes = g_hook_passes.load();
  g_order_set->Service(KWTimeType(2, 0));
  _exit(g_hook_passes.load() == passes + 1 ? 0 : 4);
}

}  // namespace

TEST(OnlineServiceSetDeathTest, AServiceFromATickDoesNotWaitForAPassWhoseTaskTakesTheLock) {
  EXPECT_EXIT(Service_From_A_Tick_While_A_Task_Takes_The_Lock(), ::testing::ExitedWithCode(0), "");
}

// A set made and destroyed inside another set's tick leaves that set ticking.
TEST(OnlineServiceSetTest, ASetDestroyedInsideAnotherSetsTickLeavesItTicking) {
  CallLog log;
  OnlineServiceSetClass set;
  RefCountPtr<RecordingService> service(new RecordingService(&log, "host"));
  service->Log_Ticks = false;
  service->On_Tick = [](RecordingService& self) {
    if (self.Ticks.load() == 1) {
      OnlineServiceSetClass other;
    }
  };
  ASSERT_TRUE(set.Set_Service(0, service.Get()));
  ASSERT_TRUE(set.Start());
  EXPECT_TRUE(Wait_Until([&] { return service->Ticks.load() >= 5; })) << "ticks stopped at " << service->Ticks.load();
  EXPECT_NE(KWOnlineBackgroundThread::Get_Thread_Handle(), nullptr);
  set.Stop();
}

namespace {

// As above, with a set the exit stops or destroys itself: the process-wide set (the
// exit-time singleton list stops it) and a static set (destroyed at exit).
[[noreturn]] void Exit_From_The_Stop_Notice_Of(OnlineServiceSetClass* (*make)()) {
  alarm(30);
  std::atexit(&Check_Thread_Ended_After_Notice_Exit);
  Set_Platform_Notice_Hook([](const char* text) {
    if (std::strstr(text, "failed to exit") == nullptr) return;
    g_notice_opened_gate = true;
    std::exit(1);
  });
  OnlineServiceSetClass* set = make();
  if (!set->Set_Service(0, new GateTickService) || !set->Start()) _exit(2);
  if (!Wait_Until([] { return g_in_slow_tick.load(); })) _exit(2);
  set->Stop(0);
  _exit(4);
}

OnlineServiceSetClass* Process_Wide_Set() { return OnlineServiceSetClass::Get(); }

OnlineServiceSetClass* Static_Set() {
  static OnlineServiceSetClass set;
  return &set;
}

}  // namespace

TEST(OnlineServiceSetDeathTest, AnExitFromTheStopsOwnNoticeStopsOrDestroysASetAtExitWithoutHanging) {
  EXPECT_EXIT(Exit_From_The_Stop_Notice_Of(&Process_Wide_Set), ::testing::ExitedWithCode(0), "")
      << "the process-wide set";
  EXPECT_EXIT(Exit_From_The_Stop_Notice_Of(&Static_Set), ::testing::ExitedWithCode(0), "") << "a static set";
}

namespace {

std::atomic<bool> g_exit_from_tick_begun{false};

// Ends the process from its tick once another thread's Stop holds the control lock and
// waits for this thread.
class ExitDuringAStopService : public OnlineServiceClass {
 public:
  void Background_Tick(KWTimeType) override {
    if (g_exit_from_tick_begun.exchange(true)) return;
    // The stop is requested under the control lock, which the Stop then holds while it
    // waits for this thread.
    if (!Wait_Until([] { return KWOnlineBackgroundThread::Get_Instance().Is_Stop_Requested(); },
                    std::chrono::seconds(20)))
      _exit(2);
    std::exit(0);
  }
};

// A tick ends the process while a Stop on another thread waits (far longer than the
// alarm) for the thread: the exit stop on the thread itself does not wait for the lock
// that Stop holds.
[[noreturn]] void Exit_From_A_Tick_While_Another_Thread_Stops_The_Set() {
  alarm(30);  // an exit stop that waits for the Stop's lock dies by the alarm
  static OnlineServiceSetClass* const set = new OnlineServiceSetClass;
  if (!set->Set_Service(0, new ExitDuringAStopService) || !set->Start()) _exit(2);
  // The tick waits for the stop request, so the Stop below meets it running.
  if (!Wait_Until([] { return g_exit_from_tick_begun.load(); })) _exit(2);
  set->Stop(600);
  _exit(4);  // the Stop returned: the process did not end from the tick
}

}  // namespace

TEST(OnlineServiceSetDeathTest, AnExitFromATickWhileAnotherThreadStopsTheSetDoesNotWaitForThatStop) {
  EXPECT_EXIT(Exit_From_A_Tick_While_Another_Thread_Stops_The_Set(), ::testing::ExitedWithCode(0), "");
}

namespace {

std::atomic<bool> g_other_pass_inside{false};
std::atomic<bool> g_other_tick_inside{false};
std::atomic<bool> g_other_tick_service_returned{false};
int g_other_hook_scheduler = 0;
OnlineServiceSetClass* g_ticked_set = nullptr;
OnlineServiceSetClass* g_serviced_set = nullptr;

// Services another set from the ticked set's tick (under the ticked set's lock) once a
// pass of that other set runs elsewhere.
class ServiceOtherSetFromTickService : public OnlineServiceClass {
 public:
  void Background_Tick(KWTimeType now) override {
    if (g_other_tick_inside.load() || !g_other_pass_inside.load()) return;
    g_other_tick_inside = true;
    g_serviced_set->Service(now);
    g_other_tick_service_returned = true;
  }
};

// A pass of one set on this thread whose task reads a slot of the ticked set (that
// set's lock) while the tick, holding that lock, services the first set: neither waits
// for the other.
[[noreturn]] void Service_Another_Set_From_A_Tick_While_A_Task_Takes_The_Ticked_Sets_Lock() {
  alarm(30);  // a pass and a tick that wait for each other die by the alarm
  OnlineSchedulerHooks hooks;
  hooks.Create = [](uint32_t, uint32_t, bool) { return reinterpret_cast<TaskScheduler*>(&g_other_hook_scheduler); };
  hooks.Service = [](TaskScheduler*, KWTimeType) {
    if (g_other_pass_inside.exchange(true)) return;
    if (!Wait_Until([] { return g_other_tick_inside.load(); })) _exit(2);
    // The tick holds the ticked set's lock and is in the serviced set's Service now.
    (void)g_ticked_set->Get_Service(0);
  };
  hooks.Destroy = [](TaskScheduler*) {};
  Set_Online_Scheduler_Hooks(hooks);
  g_serviced_set = new OnlineServiceSetClass;
  // Its scheduler is made at its start; the thread then serves the ticked set.
  if (!g_serviced_set->Start()) _exit(2);
  g_serviced_set->Stop();
  g_ticked_set = new OnlineServiceSetClass;
  if (!g_ticked_set->Set_Service(0, new ServiceOtherSetFromTickService) || !g_ticked_set->Start()) _exit(2);
  g_serviced_set->Service(KWTimeType(1, 0));
  if (!Wait_Until([] { return g_other_tick_service_returned.load(); })) _exit(3);
  g_ticked_set->Stop();
  _exit(0);
}

}  // namespace

TEST(OnlineServiceSetDeathTest, AServiceOfAnotherSetFromATickDoesNotWaitForAPassWhoseTaskTakesTheTickedSetsLock) {
  EXPECT_EXIT(Service_Another_Set_From_A_Tick_While_A_Task_Takes_The_Ticked_Sets_Lock(),
              ::testing::ExitedWithCode(0), "");
}

// A service's Service destroys its set: the Service ends after that call, calling no
// further service.
TEST(OnlineServiceSetTest, AServiceThatDestroysItsSetEndsTheServiceCallingNoOther) {
  CallLog log;
  auto* set = new OnlineServiceSetClass();
  RefCountPtr<RecordingService> first(new RecordingService(&log, "first"));
  first->On_Service = [set](RecordingService&) { delete set; };
  ASSERT_TRUE(set->Set_Service(0, first.Get()));
  ASSERT_TRUE(set->Set_Service(1, new RecordingService(&log, "second")));
  set->Service(KWTimeType(7, 0));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"service first 7"});
}
