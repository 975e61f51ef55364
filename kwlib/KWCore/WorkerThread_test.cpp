#include "KWCore/WorkerThread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Messages.h"
#include "platform/Threads.h"
#include "testing/AssertRecorder.h"
#include "testing/BoundedCall.h"
#include "testing/WaitUntil.h"

namespace {

using kw_test::Wait_Until;

constexpr uint32_t LONG_WAIT_MS = test_wait::THREAD_EVENT_MS;

// ---------------------------------------------------------------------------------
// WorkerThreadClass

class StepWorker : public WorkerThreadClass {
 public:
  StepWorker() : WorkerThreadClass("StepWorker") {}
  ~StepWorker() override { Wait_For_Exit(); }

  void Before_Run() override { Note("Before_Run"); }
  void Run() override {
    Saw_Handle.store(Get_Thread_Handle() != nullptr);
    Note("Run");
  }
  void After_Run() override { Note("After_Run"); }

  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> guard(Lock);
    return Recorded;
  }
  std::set<uint32_t> Thread_Ids() {
    std::lock_guard<std::mutex> guard(Lock);
    return Ids;
  }
  std::atomic<bool> Saw_Handle{false};

 private:
  void Note(const char* step) {
    std::lock_guard<std::mutex> guard(Lock);
    Recorded.emplace_back(step);
    Ids.insert(Get_Current_Thread_Id());
  }
  std::mutex Lock;
  std::vector<std::string> Recorded;
  std::set<uint32_t> Ids;
};

TEST(WorkerThreadClass, RunsBeforeRunRunAndAfterRunInOrderOnItsThread) {
  StepWorker worker;
  EXPECT_TRUE(worker.Check());
  ASSERT_TRUE(worker.Start(THREAD_PRIORITY_INDEX_NORMAL, 0xDEADBEEF));
  const uint32_t id = worker.Get_Thread_Id();
  EXPECT_NE(id, 0u);
  worker.Wait_For_Exit();
  EXPECT_FALSE(worker.Is_Thread_Running());
  EXPECT_EQ(worker.Steps(), (std::vector<std::string>{"Before_Run", "Run", "After_Run"}));
  EXPECT_EQ(worker.Thread_Ids(), std::set<uint32_t>{id});
  // The steps begin only after Start has stored the handle.
  EXPECT_TRUE(worker.Saw_Handle.load());

  worker.Close_Handle();
  EXPECT_EQ(worker.Get_Thread_Handle(), nullptr);
  EXPECT_EQ(worker.Get_Thread_Id(), 0u);
  // Started again once the first thread has ended.
  ASSERT_TRUE(worker.Start(THREAD_PRIORITY_INDEX_NORMAL));
  worker.Wait_For_Exit();
  EXPECT_EQ(worker.Steps().size(), 6u);
}

TEST(WorkerThreadClass, NameIsCutTo63Characters) {
  std::string name(70, ' ');
  for (size_t i = 0; i < name.size(); ++i) name[i] = char('A' + i % 26);
  class Named : public WorkerThreadClass {
   public:
    explicit Named(const char* name) : WorkerThreadClass(name) {}
    void Run() override {}
  } named(name.c_str());
  EXPECT_EQ(std::string(named.Get_Name()), name.substr(0, 63));
}

// A worker that deletes itself when it is done.
std::atomic<bool> g_self_deleted{false};
// Set by the step once the whole destruction (the base's part too) has returned.
std::atomic<bool> g_self_delete_returned{false};

class SelfDeletingWorker : public WorkerThreadClass {
 public:
  SelfDeletingWorker() : WorkerThreadClass("SelfDeleting") {}
  ~SelfDeletingWorker() override { g_self_deleted.store(true); }
  void Run() override {}
  void After_Run() override {
    std::unique_ptr<SelfDeletingWorker>(this).reset();
    g_self_delete_returned.store(true);  // nothing of the object is touched here
  }
};

TEST(WorkerThreadClass, AnAfterRunStepMayDeleteItsObject) {
  g_self_deleted.store(false);
  g_self_delete_returned.store(false);
  auto worker = std::make_unique<SelfDeletingWorker>();
  ASSERT_TRUE(worker.release()->Start(THREAD_PRIORITY_INDEX_NORMAL));
  // The destructor runs on the worker's own thread and must not wait for itself: the
  // derived part's end alone would not show a base destructor stuck on its own thread.
  EXPECT_TRUE(Wait_Until([] { return g_self_deleted.load(); }));
  EXPECT_TRUE(Wait_Until([] { return g_self_delete_returned.load(); }));
}

// State outside the object: the base destructor waits after the derived part is gone.
// The worker blocks in its last step, which it entered before the destruction began:
// nothing reads the object's virtual table while the destructors rewrite it.
std::atomic<bool> g_worker_release{false};
std::atomic<bool> g_worker_started{false};

class BlockingWorker : public WorkerThreadClass {
 public:
  BlockingWorker() : WorkerThreadClass("Blocking") {}
  void Run() override {}
  void After_Run() override {
    g_worker_started.store(true);
    while (!g_worker_release.load()) Thread_Sleep(1);
  }
};

TEST(WorkerThreadClass, TheDestructorWaitsForTheThreadEvenAfterCloseHandle) {
  g_worker_release.store(false);
  g_worker_started.store(false);
  auto worker = std::make_unique<BlockingWorker>();
  ASSERT_TRUE(worker->Start(THREAD_PRIORITY_INDEX_NORMAL));
  ASSERT_TRUE(Wait_Until([] { return g_worker_started.load(); }));
  worker->Close_Handle();
  EXPECT_EQ(worker->Get_Thread_Handle(), nullptr);
  EXPECT_TRUE(worker->Is_Thread_Running());
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_worker_release.store(true);
  });
  worker.reset();
  // The last step has returned before the destructor did.
  EXPECT_TRUE(g_worker_release.load());
  releaser.join();
}

// ---------------------------------------------------------------------------------
// EventWorkerThreadClass

class CountingWorker : public EventWorkerThreadClass {
 public:
  CountingWorker(bool single_pass, KWHandle wake, KWHandle done, KWHandle gate = nullptr)
      : EventWorkerThreadClass("CountingWorker", single_pass, wake, done), Gate(gate) {}
  ~CountingWorker() override {
    Stop();
    Wait_For_Exit();
  }
  std::atomic<int> Units{0};
  std::atomic<bool> Was_Busy{true};

 protected:
  void Thread_Function_Impl() override {
    if (Gate != nullptr) Wait_For_Handle(&Gate, LONG_WAIT_MS);
    Was_Busy.store(Is_Busy());
    Units.fetch_add(1);
  }

 private:
  KWHandle Gate;
};

TEST(EventWorkerThreadClass, SinglePassRunsOneUnitPerWake) {
  CountingWorker worker(true, Create_Event(true), Create_Event(true));
  EXPECT_EQ(uint32_t(worker.Get_Timeout()), INFINITE);
  ASSERT_TRUE(worker.Start(THREAD_PRIORITY_INDEX_NORMAL));
  KWHandle wake = worker.Get_Wake_Event();
  KWHandle done = worker.Get_Done_Event();
  Set_Event(&wake);
  ASSERT_EQ(Wait_For_Handle(&done, LONG_WAIT_MS), WAIT_OBJECT_0);
  worker.Wait_For_Exit();
  EXPECT_EQ(worker.Units.load(), 1);
  EXPECT_TRUE(worker.Was_Busy.load());
  EXPECT_FALSE(worker.Is_Busy());
  EXPECT_TRUE(worker.Is_Finished());
}

TEST(EventWorkerThreadClass, WithoutAWakeEventUnitsRunBackToBackUntilStop) {
  CountingWorker worker(false, nullptr, nullptr);
  ASSERT_TRUE(worker.Start(THREAD_PRIORITY_INDEX_NORMAL));
  ASSERT_TRUE(Wait_Until([&] { return worker.Units.load() >= 5; }));
  worker.Stop();
  EXPECT_TRUE(worker.Is_Finished());
  EXPECT_TRUE(worker.Is_Stop_Requested());
  EXPECT_EQ(worker.Get_Thread_Handle(), nullptr);
  const int units = worker.Units.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(worker.Units.load(), units);
}

TEST(EventWorkerThreadClass, EachWakeRunsOneUnitAndStopWakesAWaitingLoop) {
  CountingWorker worker(false, Create_Event(true), Create_Event(true));
  ASSERT_TRUE(worker.Start(THREAD_PRIORITY_INDEX_NORMAL));
  KWHandle wake = worker.Get_Wake_Event();
  KWHandle done = worker.Get_Done_Event();
  for (int unit = 1; unit <= 3; ++unit) {
    Set_Event(&wake);
    ASSERT_EQ(Wait_For_Handle(&done, LONG_WAIT_MS), WAIT_OBJECT_0);
    Reset_Event(&done);
    EXPECT_EQ(worker.Units.load(), unit);
  }
  // The loop waits without limit on its wake event; Stop wakes it, and it ends
  // without running another unit.
  worker.Stop();
  EXPECT_TRUE(worker.Is_Finished());
  EXPECT_EQ(worker.Units.load(), 3);
}

TEST(EventWorkerThreadClass, TheTimeoutEndsEachWaitForTheWakeEvent) {
  CountingWorker worker(false, Create_Event(true), nullptr);
  worker.Set_Timeout(0xFFFFFFFF00000005ull);  // only the low word counts: 5 ms
  ASSERT_TRUE(worker.Start(THREAD_PRIORITY_INDEX_NORMAL));
  ASSERT_TRUE(Wait_Until([&] { return worker.Units.load() >= 3; }));
  worker.Stop();
  EXPECT_TRUE(worker.Is_Finished());
}

// A Start after a Stop runs the worker as the first Start did: a looping worker runs
// units again until the next Stop, a single-pass one runs its one unit again.
TEST(EventWorkerThreadClass, AStartAfterAStopRunsTheWorkerAgain) {
  struct Case {
    const char* Name;
    bool Single_Pass;
  };
  for (const Case& c : {Case{"looping", false}, Case{"single pass", true}}) {
    SCOPED_TRACE(c.Name);
    CountingWorker worker(c.Single_Pass, Create_Event(false), nullptr);
    worker.Set_Timeout(5);
    for (int start = 1; start <= 3; ++start) {
      const int before = worker.Units.load();
      ASSERT_TRUE(worker.Start(THREAD_PRIORITY_INDEX_NORMAL)) << "start " << start;
      EXPECT_FALSE(worker.Is_Stop_Requested());
      // More than one unit for a looping worker: it loops, not one leftover pass.
      const int wanted = before + (c.Single_Pass ? 1 : 3);
      EXPECT_TRUE(Wait_Until([&] { return worker.Units.load() >= wanted; })) << "start " << start;
      if (c.Single_Pass) {
        worker.Wait_For_Exit();
        EXPECT_EQ(worker.Units.load(), wanted) << "start " << start;
      } else {
        EXPECT_TRUE(worker.Is_Thread_Running()) << "start " << start;
      }
      worker.Stop();
      EXPECT_TRUE(worker.Is_Finished()) << "start " << start;
      worker.Wait_For_Exit();
    }
  }
}

// A worker with an After_Run step of its own: its thread outlives the loop by that
// step, which Stop does not wait for. The step holds until the test is about to start
// the worker again, so every Start meets the old thread still there.
class EndingWorker : public CountingWorker {
 public:
  using CountingWorker::CountingWorker;
  std::atomic<int> Ended{0};
  std::atomic<bool> Starting{false};

 protected:
  void After_Run() override {
    Wait_Until([this] { return Starting.load(); });
    Ended.fetch_add(1);
  }
};

// A Start made at once after Stop returns (no wait for the old thread in between) runs
// the worker again: Stop returns once the loop has finished, and the thread leaving it
// (its After_Run) must not turn the next Start down; that thread is done with the
// object before the new one starts.
TEST(EventWorkerThreadClass, AStartRightAfterAStopRunsTheWorkerAgain) {
  AssertRecorder recorder;
  EndingWorker worker(false, Create_Event(false), nullptr);
  worker.Set_Timeout(1);
  ASSERT_TRUE(worker.Start(THREAD_PRIORITY_INDEX_NORMAL));
  for (int round = 1; round <= 50; ++round) {
    const int before = worker.Units.load();
    ASSERT_TRUE(Wait_Until([&] { return worker.Units.load() > before; })) << "round " << round;
    worker.Stop();
    worker.Starting = true;
    ASSERT_TRUE(worker.Start(THREAD_PRIORITY_INDEX_NORMAL)) << "round " << round;
    worker.Starting = false;
    EXPECT_EQ(worker.Ended.load(), round) << "the old thread had left the object";
  }
  worker.Starting = true;
  worker.Stop();
  worker.Wait_For_Exit();
  EXPECT_TRUE(recorder.Asserts().empty());
}

// A unit of work that stops its own worker (it knows its work is done): its thread
// cannot wait for itself, so Stop asks the loop to end after this unit and returns.
class SelfStoppingWorker : public EventWorkerThreadClass {
 public:
  SelfStoppingWorker() : EventWorkerThreadClass("SelfStopping", false, Create_Event(true), nullptr) {}
  ~SelfStoppingWorker() override {
    Stop();
    Wait_For_Exit();
  }
  std::atomic<int> Units{0};
  std::atomic<bool> Stop_Returned{false};

 protected:
  void Thread_Function_Impl() override {
    Units.fetch_add(1);
    Stop();
    Stop_Returned.store(true);
  }
};

TEST(EventWorkerThreadClass, AUnitThatStopsItsOwnWorkerEndsTheLoopAfterIt) {
  auto worker = std::make_unique<SelfStoppingWorker>();
  for (int start = 1; start <= 2; ++start) {
    worker->Stop_Returned.store(false);
    ASSERT_TRUE(worker->Start(THREAD_PRIORITY_INDEX_NORMAL)) << "start " << start;
    KWHandle wake = worker->Get_Wake_Event();
    Set_Event(&wake);
    if (!Wait_Until([&] { return worker->Stop_Returned.load(); })) {
      // Its thread waits for itself for good: the object must stay.
      worker.release();
      FAIL() << "start " << start << ": Stop on the worker's own thread never returned";
    }
    ASSERT_TRUE(Wait_Until([&] { return worker->Is_Finished(); })) << "start " << start;
    worker->Wait_For_Exit();
    EXPECT_FALSE(worker->Is_Thread_Running()) << "start " << start;
    EXPECT_EQ(worker->Units.load(), start) << "the loop ended after the unit that stopped it";
  }
}

// A unit of work that destroys its own worker (a fire-and-forget worker whose work is
// done): the loop and the thread's last step touch the object no more. The worker sits
// in storage of the test's own, and the unit builds another worker there at once, as an
// allocator handing the block out again would: a thread that went on would run that
// one's steps.
std::atomic<int> g_stand_in_after_runs{0};
std::atomic<bool> g_unit_destroyed_thread_ended{false};

struct ThreadEndFlag {
  ~ThreadEndFlag() { g_unit_destroyed_thread_ended.store(true); }
};

class StandInWorker : public EventWorkerThreadClass {
 public:
  StandInWorker() : EventWorkerThreadClass("StandIn", true, nullptr, nullptr) {}
  void After_Run() override { g_stand_in_after_runs.fetch_add(1); }

 protected:
  void Thread_Function_Impl() override {}
};

class UnitDestroyingWorker : public EventWorkerThreadClass {
 public:
  explicit UnitDestroyingWorker(unsigned char* storage)
      : EventWorkerThreadClass("UnitDestroying", false, Create_Event(true), nullptr), Storage(storage) {}

 protected:
  void Thread_Function_Impl() override {
    // Destroyed as the thread ends, after its routine has returned.
    thread_local ThreadEndFlag end_flag;
    (void)&end_flag;
    unsigned char* const storage = Storage;
    this->~UnitDestroyingWorker();
    new (storage) StandInWorker();
  }

 private:
  unsigned char* Storage;
};

TEST(EventWorkerThreadClass, AUnitThatDestroysItsOwnWorkerEndsTheThreadWithoutTouchingIt) {
  g_stand_in_after_runs.store(0);
  g_unit_destroyed_thread_ended.store(false);
  alignas(std::max_align_t) static unsigned char storage[std::max(sizeof(UnitDestroyingWorker), sizeof(StandInWorker))];
  auto* worker = new (storage) UnitDestroyingWorker(storage);
  ASSERT_TRUE(worker->Start(THREAD_PRIORITY_INDEX_NORMAL));
  KWHandle wake = worker->Get_Wake_Event();
  Set_Event(&wake);
  ASSERT_TRUE(Wait_Until([] { return g_unit_destroyed_thread_ended.load(); }));
  EXPECT_EQ(g_stand_in_after_runs.load(), 0) << "the thread went on with the object built in the destroyed one's place";
  auto* stand_in = reinterpret_cast<StandInWorker*>(storage);
  EXPECT_FALSE(stand_in->Is_Thread_Running());
  stand_in->~StandInWorker();
}

TEST(EventWorkerThreadClass, StopReturnsForANeverStartedWorker) {
  CountingWorker worker(false, Create_Event(true), nullptr);
  worker.Stop();
  EXPECT_FALSE(worker.Is_Finished());
  EXPECT_EQ(worker.Units.load(), 0);
}

TEST(EventWorkerThreadClass, WaitDoneNeedsADoneEventAndSeesTheNextUnit) {
  CountingWorker without(true, Create_Event(true), nullptr);
  EXPECT_FALSE(without.Wait_Done(0));

  KWHandle gate = Create_Event(true);
  CountingWorker worker(true, Create_Event(true), Create_Event(true), gate);
  ASSERT_TRUE(worker.Start(THREAD_PRIORITY_INDEX_NORMAL));
  EXPECT_FALSE(worker.Wait_Done(10));  // nothing done yet
  KWHandle wake = worker.Get_Wake_Event();
  Set_Event(&wake);
  std::thread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Set_Event(&gate);
  });
  EXPECT_TRUE(worker.Wait_Done(LONG_WAIT_MS));
  opener.join();
  EXPECT_EQ(worker.Units.load(), 1);
  worker.Stop();
  Close_Event(&gate);
}

// ---------------------------------------------------------------------------------
// ThreadTaskPoolClass

// Counts how often each item was done and by which thread.
class CountingSet : public TaskSetClass {
 public:
  CountingSet(int32_t count, int32_t grain)
      : Count(count), Grain(grain), Done(size_t(std::max(count, 0))), Ids(Done.size()) {}
  int32_t Get_Count() override { return Count; }
  int32_t Get_Grain() override { return Grain; }
  void Do_Item(int32_t index) override {
    Done[size_t(index)].fetch_add(1);
    Ids[size_t(index)].store(Get_Current_Thread_Id());
  }
  bool Each_Done_Once() const {
    return std::all_of(Done.begin(), Done.end(), [](const auto& n) { return n.load() == 1; });
  }
  std::set<uint32_t> Thread_Ids() const {
    std::set<uint32_t> ids;
    for (const auto& id : Ids) ids.insert(id.load());
    return ids;
  }

 private:
  int32_t Count;
  int32_t Grain;
  std::vector<std::atomic<int>> Done;
  std::vector<std::atomic<uint32_t>> Ids;
};

// The tids of this process's threads whose OS name is `name`.
std::vector<uint32_t> Threads_Named(const std::string& name) {
  std::vector<uint32_t> tids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return tids;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name == name) tids.push_back(uint32_t(std::stoul(entry->d_name)));
  }
  closedir(tasks);
  return tids;
}

bool Thread_Exists(uint32_t tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// A joined thread has left its routine; the system removes the task a moment later.
bool Thread_Ends(uint32_t tid) {
  return Wait_Until([tid] { return !Thread_Exists(tid); });
}

TEST(ThreadTaskPool, APoolOfOneRunsEverythingOnTheCaller) {
  ThreadTaskPoolClass pool;
  pool.Create_Threads(1);
  EXPECT_TRUE(pool.Is_Created());
  EXPECT_EQ(pool.Get_Pool_Thread_Count(), 0);
  CountingSet set(100, 1);
  pool.Do_Task_Set(&set);
  EXPECT_TRUE(set.Each_Done_Once());
  EXPECT_EQ(set.Thread_Ids(), std::set<uint32_t>{Get_Current_Thread_Id()});
}

TEST(ThreadTaskPool, ChunksHalveTheShareOfEachThreadButNeverGoBelowTheGrainOrOne) {
  struct Case {
    int32_t Remaining, Pool_Threads, Grain, Chunk;
  };
  const Case cases[] = {
      {10, 3, 1, 1},      // 10 / 4 / 2
      {100, 3, 1, 12},    // 100 / 4 / 2
      {100, 3, 20, 20},   // raised to the grain
      {9, 3, 0, 1},       // grain 0 still makes progress
      {1, 0, 0, 1},       // no pool threads
      {1000, 0, 1, 500},  // the caller alone: half of it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThreadTaskPoolClass::Get_Chunk_Size(c.Remaining, c.Pool_Threads, c.Grain), c.Chunk)
        << c.Remaining << " " << c.Pool_Threads << " " << c.Grain;
  }
}

TEST(ThreadTaskPool, RangesFollowTheChunkRuleFromTheFirstItemToTheCount) {
  ThreadTaskPoolClass pool;
  pool.Create_Threads(4);
  ASSERT_EQ(pool.Get_Pool_Thread_Count(), 3);
  CountingSet set(10, 1);
  pool.Do_Task_Set(&set);
  EXPECT_TRUE(set.Each_Done_Once());

  std::vector<std::pair<int32_t, int32_t>> ranges;
  const std::vector<ThreadPoolTransaction> records = pool.Get_Transactions();
  for (const ThreadPoolTransaction& record : records) {
    if (record.Type == THREAD_POOL_THREAD_START_TASK_SET ||
        record.Type == THREAD_POOL_MAIN_THREAD_START_TASK_SET) {
      EXPECT_EQ(record.Task_Set, &set);
      EXPECT_EQ(record.Item_Count, 10);
      ranges.emplace_back(record.Range_Start, record.Range_End);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front(), std::make_pair(0, 1));  // 10 / 4 / 2 = 1
  int32_t next = 0;
  for (const auto& [start, end] : ranges) {
    EXPECT_EQ(start, next);
    const int32_t chunk = std::max((10 - start) / 4 / 2, 1);
    EXPECT_EQ(end, std::min(start + chunk, 10));
    next = end;
  }
  EXPECT_EQ(next, 10);
  // Pool threads record each return to their wait whenever they get there, even before
  // the set's first record or after its last: only the other records frame the set.
  std::vector<int32_t> set_records;
  for (const ThreadPoolTransaction& record : records) {
    if (record.Type != THREAD_POOL_START_THREAD_FUNCTION) set_records.push_back(record.Type);
  }
  ASSERT_FALSE(set_records.empty());
  EXPECT_EQ(set_records.front(), THREAD_POOL_START_DO_TASK_SET);
  EXPECT_EQ(set_records.back(), THREAD_POOL_END_DO_TASK_SET);
}

TEST(ThreadTaskPool, EveryItemIsDoneExactlyOnceForAnyCountAndGrain) {
  ThreadTaskPoolClass pool;
  pool.Create_Threads(4);
  for (int32_t count : {0, 1, 2, 3, 7, 64, 1000, 10007}) {
    for (int32_t grain : {0, 1, 3, 50, 20000}) {
      CountingSet set(count, grain);
      pool.Do_Task_Set(&set);
      EXPECT_TRUE(set.Each_Done_Once()) << "count " << count << " grain " << grain;
      if (count > 0 && count < grain) {
        // Fewer items than the grain: the threads are not woken.
        EXPECT_EQ(set.Thread_Ids(), std::set<uint32_t>{Get_Current_Thread_Id()});
      }
    }
  }
  EXPECT_EQ(pool.Get_Nesting(), 0);
}

// Every outer item runs a whole inner set through the same pool.
class NestingSet : public TaskSetClass {
 public:
  NestingSet(ThreadTaskPoolClass& pool, int32_t count) : Pool(pool), Inner(size_t(count)) {
    for (auto& inner : Inner) inner = std::make_unique<CountingSet>(50, 1);
  }
  int32_t Get_Count() override { return int32_t(Inner.size()); }
  int32_t Get_Grain() override { return 1; }
  void Do_Item(int32_t index) override {
    Pool.Do_Task_Set(Inner[size_t(index)].get());
    if (Inner[size_t(index)]->Thread_Ids() != std::set<uint32_t>{Get_Current_Thread_Id()})
      Not_Inline.fetch_add(1);
    if (!Inner[size_t(index)]->Each_Done_Once()) Not_Done.fetch_add(1);
  }
  std::atomic<int> Not_Inline{0};
  std::atomic<int> Not_Done{0};

 private:
  ThreadTaskPoolClass& Pool;
  std::vector<std::unique_ptr<CountingSet>> Inner;
};

TEST(ThreadTaskPool, ASetStartedInsideAnItemRunsInlineOnThatThread) {
  ThreadTaskPoolClass pool;
  pool.Create_Threads(4);
  NestingSet outer(pool, 40);
  pool.Do_Task_Set(&outer);
  EXPECT_EQ(outer.Not_Inline.load(), 0);
  EXPECT_EQ(outer.Not_Done.load(), 0);
  EXPECT_EQ(pool.Get_Nesting(), 0);
}

// Each item tries to reshape the pool that runs it.
class ReshapingSet : public TaskSetClass {
 public:
  explicit ReshapingSet(ThreadTaskPoolClass& pool) : Pool(pool) {}
  int32_t Get_Count() override { return 8; }
  int32_t Get_Grain() override { return 1; }
  void Do_Item(int32_t) override {
    Pool.Create_Threads(2);
    Pool.Destroy_Threads();
    Done.fetch_add(1);
  }
  std::atomic<int> Done{0};

 private:
  ThreadTaskPoolClass& Pool;
};

TEST(ThreadTaskPool, CreatingOrDestroyingThreadsInsideAnItemIsRefused) {
  AssertRecorder recorder;
  ThreadTaskPoolClass pool;
  pool.Create_Threads(3);
  ReshapingSet set(pool);
  pool.Do_Task_Set(&set);
  EXPECT_EQ(set.Done.load(), 8);
  EXPECT_EQ(recorder.Count("t_item_depth == 0"), 16u);
  for (const RecordedAssert& recorded : recorder.Asserts()) EXPECT_FALSE(recorded.Fatal);
  EXPECT_EQ(pool.Get_Nesting(), 0);
  // The pool is as it was.
  EXPECT_EQ(pool.Get_Pool_Thread_Count(), 2);
  CountingSet after(1000, 1);
  pool.Do_Task_Set(&after);
  EXPECT_TRUE(after.Each_Done_Once());
}

TEST(ThreadTaskPool, TopLevelSetsFromTwoThreadsBothComplete) {
  ThreadTaskPoolClass pool;
  pool.Create_Threads(3);
  std::atomic<int> failures{0};
  auto caller = [&] {
    for (int round = 0; round < 40; ++round) {
      CountingSet set(997, 1 + round % 3);
      pool.Do_Task_Set(&set);
      if (!set.Each_Done_Once()) failures.fetch_add(1);
    }
  };
  std::thread first(caller);
  std::thread second(caller);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ThreadTaskPool, DestroyJoinsEveryThreadAndThePoolCanBeCreatedAgain) {
  ThreadTaskPoolClass pool;
  pool.Create_Threads(4);
  std::vector<uint32_t> tids;
  for (int32_t i = 0; i < 3; ++i) {
    std::vector<uint32_t> named = Threads_Named("ThreadTaskPool" + std::to_string(i));
    ASSERT_EQ(named.size(), 1u) << i;
    tids.push_back(named[0]);
  }
  pool.Destroy_Threads();
  EXPECT_FALSE(pool.Is_Created());
  EXPECT_EQ(pool.Get_Pool_Thread_Count(), 0);
  for (uint32_t tid : tids) EXPECT_TRUE(Thread_Ends(tid)) << tid;

  pool.Create_Threads(3);
  EXPECT_EQ(pool.Get_Pool_Thread_Count(), 2);
  CountingSet set(500, 1);
  pool.Do_Task_Set(&set);
  EXPECT_TRUE(set.Each_Done_Once());
}

TEST(ThreadTaskPool, TheDestructorJoinsThePoolThreads) {
  std::vector<uint32_t> tids;
  {
    ThreadTaskPoolClass pool;
    pool.Create_Threads(3);
    for (int32_t i = 0; i < 2; ++i) {
      std::vector<uint32_t> named = Threads_Named("ThreadTaskPool" + std::to_string(i));
      ASSERT_EQ(named.size(), 1u);
      tids.push_back(named[0]);
    }
  }
  for (uint32_t tid : tids) EXPECT_TRUE(Thread_Ends(tid)) << tid;
}

TEST(ThreadTaskPool, TransactionLinesAndTypeNames) {
  const char* const names[] = {"Unknown",
                               "StartDoTaskSet",
                               "EndDoTaskSet",
                               "ThreadStartTaskSet",
                               "ThreadEndTaskSet",
                               "MainThreadStartTaskSet",
                               "MainThreadEndTaskSet",
                               "MainThreadStartTaskSetRECURSIVE",
                               "MainThreadEndTaskSetRECURSIVE",
                               "StartThreadFunction"};
  for (int32_t type = 0; type < THREAD_POOL_TRANSACTION_TYPE_COUNT; ++type)
    EXPECT_STREQ(ThreadTaskPoolClass::Get_Transaction_Type_Name(type), names[type]);
  EXPECT_STREQ(ThreadTaskPoolClass::Get_Transaction_Type_Name(10), "Unknown");
  EXPECT_STREQ(ThreadTaskPoolClass::Get_Transaction_Type_Name(-1), "Unknown");

  char line[160];
  ThreadPoolTransaction record{THREAD_POOL_MAIN_THREAD_START_TASK_SET, 0, 1, 10, nullptr, 1234};
  ASSERT_GT(ThreadTaskPoolClass::Format_Transaction(line, sizeof line, 7, record), 0);
  EXPECT_STREQ(line, "  7 ID=1234    MainThreadStartTaskSet start=0,end=1; count = 10\n");
}

// The dump goes to a file of the working folder, which other processes of the user can
// write: a FIFO there does not block it, and a link there is not written through.
TEST(ThreadTaskPool, TheDumpNeitherBlocksOnAFifoNorFollowsALink) {
  char pattern[] = "/tmp/kw-dump-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  DebugPrintCapture saved =
      Set_Debug_Print_Capture_For_Tests([](uint32_t, int32_t, const char*) {});
  const std::string dump = folder + "/" + ThreadTaskPoolClass::TRANSACTION_FILE_NAME;
  const std::string elsewhere = folder + "/elsewhere";
  ThreadTaskPoolClass pool;
  CountingSet set(5, 1);
  pool.Do_Task_Set(&set);
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link" : "a FIFO");
    std::ofstream(elsewhere) << "keep";
    unlink(dump.c_str());
    if (as_link) {
      ASSERT_EQ(symlink(elsewhere.c_str(), dump.c_str()), 0);
    } else {
      ASSERT_EQ(mkfifo(dump.c_str(), 0600), 0);
    }
    std::vector<int> other_ends;
    EXPECT_TRUE(kw_test::Returns_Within(kw_test::PROMPT_RETURN, [&] { pool.Dump_Transactions(); },
                                        [&] {
                                          const int fd = open(dump.c_str(), O_RDONLY | O_NONBLOCK);
                                          if (fd >= 0) other_ends.push_back(fd);
                                        }));
    for (int fd : other_ends) close(fd);
    std::ifstream kept(elsewhere);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
  }
  // A regular file is written.
  unlink(dump.c_str());
  pool.Dump_Transactions();
  std::ifstream written(dump);
  EXPECT_TRUE(written.good());
  Set_Debug_Print_Capture_For_Tests(saved);
  ASSERT_EQ(chdir(previous), 0);
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}

TEST(ThreadTaskPool, TransactionsAreNotDumpedWhileDebugTracingIsOff) {
  ASSERT_FALSE(Get_Debug_Print_Flag());
  const bool existed = access(ThreadTaskPoolClass::TRANSACTION_FILE_NAME, F_OK) == 0;
  ThreadTaskPoolClass pool;
  CountingSet set(5, 1);
  pool.Do_Task_Set(&set);
  EXPECT_FALSE(pool.Get_Transactions().empty());
  pool.Dump_Transactions();
  if (!existed) {
    EXPECT_NE(access(ThreadTaskPoolClass::TRANSACTION_FILE_NAME, F_OK), 0);
  }
  pool.Clear_Transactions();
  EXPECT_TRUE(pool.Get_Transactions().empty());
}

}  // namespace
