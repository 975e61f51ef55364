/*
 * Exercises two ways of postponing callbacks: a manager that marks indices pending when a
 * registered generator signals and runs their callbacks from a scheduler task, and a queue that
 * owns the calls pushed to it. The manager tests share a fixture whose scheduler advances when a
 * test calls Service with a chosen time, so the signal and the run it causes can be checked
 * separately. The usual path is Add_Callback and Register_Generator, then Signal or Trigger, then
 * Service, with counters or a shared log showing what ran. Several tests destroy or remove a
 * participant while calls or notices are still under way.
 */
#include "KWSignal/DeferredCallbackManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "testing/TestDeadlines.h"

namespace deferred_callback_test {

KWTimeType T(uint64_t ms) { return KWTimeType::From_UInt64(ms); }

// Test callback that records its runs. The manager holds a plain pointer to it, so the test keeps
// ownership; Log may be null and is borrowed as well.
class Counter : public DeferredCallbackClass {
 public:
  explicit Counter(std::string name, std::vector<std::string>* log = nullptr) : Name(std::move(name)), Log(log) {}
  void Call() override {
    ++Calls;
    if (Log != nullptr) Log->push_back(Name);
    // Runs last, so an action that triggers again, removes callbacks or destroys the manager finds
    // this call already counted and logged.
    if (Action) Action();
  }
  std::string Name;
  std::vector<std::string>* Log;
  int Calls = 0;
  std::function<void()> Action;
};

std::string Text(KW::ErrorType error) {
  KW_string text;
  error.Get_Error_Text(text);
  return text;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Register_Deferred_Callback_Error_Facility(); }
  // The suspension is set by a free function and belongs to no single scheduler, so a test that
  // ends early while suspended would otherwise carry it into the next one.
  void TearDown() override { Set_Scheduling_Suspended(false); }
  // Growth step 2, a granularity of 1 ms and queue-only off. Work queued before the first pass is
  // expected at T(1). As fixture members, the scheduler and generator outlive a manager local to a
  // test body.
  TaskScheduler Scheduler{2, T(1), false};
  SignalGenerator Generator;
};

struct TextCase {
  uint16_t Code;
  const char* Text;
};

TEST_F(ManagerTest, CodesReadAsTheirTexts) {
  // The last two codes lie below and above the three defined ones and have no text of their own,
  // so both must read as the fallback.
  const TextCase cases[] = {{0x4001, "Callback index invalid."},
                            {0x4002, "Generator not registered."},
                            {0x4003, "An error internal to the sytem occured."},
                            {0x40FF, "Error string not found!"},
                            {0x4000, "Error string not found!"}};
  for (const TextCase& c : cases) EXPECT_EQ(Text(KW::ErrorType(c.Code)), c.Text) << c.Code;
}

TEST_F(ManagerTest, IndicesAtOrAboveTheCountAreInvalid) {
  DeferredCallbackManagerClass manager(4, &Scheduler);
  Counter callback("c");
  // With a count of 4 the valid indices are 0 to 3, so 4 is the first to be refused.
  EXPECT_EQ(manager.Add_Callback(4, &callback), 0x4001);
  EXPECT_EQ(manager.Get_Error().Get_Code(), 0x4001);
  EXPECT_EQ(Text(manager.Get_Error()), "Callback index invalid.");
  EXPECT_EQ(manager.Add_Callback(3, &callback), 0);
  // A successful call resets the stored error, so Get_Error describes the latest call and not the
  // latest failure.
  EXPECT_EQ(manager.Get_Error().Get_Code(), 0);
  // The result carries either an error code or the number removed: 0x4001 for a bad index, 1 for a
  // callback taken out, 0 for one that was not there.
  EXPECT_EQ(manager.Remove_Callback(9, &callback), 0x4001u);
  EXPECT_EQ(manager.Register_Generator(4, &Generator, OBJECT_CREATED), 0x4001);
  EXPECT_EQ(manager.Unregister_Generator(4, &Generator), 0x4001);
  manager.Clear_Index(4);
  EXPECT_EQ(manager.Get_Error().Get_Code(), 0x4001);
  EXPECT_EQ(manager.Remove_Callback(3, &callback), 1u);
  EXPECT_EQ(manager.Remove_Callback(3, &callback), 0u);
}

TEST_F(ManagerTest, SignalsBeforeTheRunCostOneRunOfEachPendingIndex) {
  DeferredCallbackManagerClass manager(3, &Scheduler);
  std::vector<std::string> log;
  Counter first("first", &log), second("second", &log), idle("idle", &log);
  manager.Add_Callback(0, &first);
  manager.Add_Callback(0, &second);
  manager.Add_Callback(2, &idle);
  SignalGenerator other;
  ASSERT_EQ(manager.Register_Generator(0, &Generator, OBJECT_CREATED), 0);
  ASSERT_EQ(manager.Register_Generator(2, &other, OBJECT_CREATED), 0);
  // Both signals arrive before any pass and fold into one pending flag, so each callback of index
  // 0 runs once and not twice. OBJECT_SPAWNED is not the signal registered.
  Signal(&Generator, OBJECT_CREATED, nullptr);
  Signal(&Generator, OBJECT_CREATED, nullptr);
  Signal(&Generator, OBJECT_SPAWNED, nullptr);
  EXPECT_TRUE(manager.Is_Pending(0));
  EXPECT_TRUE(log.empty()) << "nothing runs before the scheduler's service";
  Scheduler.Service(T(1));
  EXPECT_EQ(first.Calls, 1);
  EXPECT_EQ(second.Calls, 1);
  // Index 2 has a callback and a registration, but its generator never signalled, so the run must
  // pass it over.
  EXPECT_EQ(idle.Calls, 0);
  EXPECT_FALSE(manager.Is_Pending(0));
  EXPECT_EQ(manager.Get_Service_Task(), nullptr);
  // A second pass without a new signal shows that the first one used up the pending state.
  Scheduler.Service(T(2));
  EXPECT_EQ(first.Calls, 1);
}

TEST_F(ManagerTest, TriggerOfAnUnregisteredGeneratorSetsTheError) {
  DeferredCallbackManagerClass manager(2, &Scheduler);
  // Trigger returns 0 here and also for the known generator at the end of this test, so the stored
  // error is what tells the two cases apart.
  EXPECT_EQ(manager.Trigger(&Generator), 0u);
  EXPECT_EQ(manager.Get_Error().Get_Code(), 0x4002);
  EXPECT_EQ(Text(manager.Get_Error()), "Generator not registered.");
  EXPECT_EQ(manager.Get_Service_Task(), nullptr);
  EXPECT_EQ(manager.Unregister_Generator(1, &Generator), 0x4002);
  manager.Register_Generator(0, &Generator, OBJECT_CREATED);
  // The generator is known, but for index 0. The index and generator must match as a pair, or the
  // call fails and leaves the registration in place.
  EXPECT_EQ(manager.Unregister_Generator(1, &Generator), 0x4002) << "registered with another index";
  EXPECT_EQ(manager.Unregister_Generator(0, &Generator), 0);
  Signal(&Generator, OBJECT_CREATED, nullptr);
  EXPECT_FALSE(manager.Is_Pending(0)) << "no longer listening";
  EXPECT_EQ(manager.Trigger(&Generator), 0u);
  EXPECT_EQ(manager.Get_Error().Get_Code(), 0) << "the map keeps its entry";
}

TEST_F(ManagerTest, ShrinkingTheCountClearsTheDroppedIndicesOnly) {
  DeferredCallbackManagerClass manager(5, &Scheduler);
  std::vector<Counter> counters;
  // All counters are built before any address is handed to the manager, because growth of the
  // vector would move them.
  for (int i = 0; i < 5; ++i) counters.emplace_back("c" + std::to_string(i));
  std::vector<std::unique_ptr<SignalGenerator>> generators;
  for (uint32_t i = 0; i < 5; ++i) {
    generators.push_back(std::make_unique<SignalGenerator>());
    manager.Add_Callback(i, &counters[i]);
    manager.Register_Generator(i, generators[i].get(), OBJECT_CREATED);
  }
  // Going from 5 to 3 drops indices 3 and 4, while 0, 1 and 2 keep their callbacks and
  // registrations and run once each below.
  manager.Set_Callback_Count(3);
  EXPECT_EQ(manager.Get_Callback_Count(), 3u);
  for (auto& generator : generators) Signal(generator.get(), OBJECT_CREATED, nullptr);
  // The stale map entries of 3 and 4 point past the pending flags.
  manager.Trigger(generators[4].get());
  Scheduler.Service(T(1));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(counters[size_t(i)].Calls, i < 3 ? 1 : 0) << i;
  // Growing back must bring index 4 back empty: the Trigger made while it was dropped left no
  // flag, and its old callback and registration do not return.
  manager.Set_Callback_Count(5);
  EXPECT_FALSE(manager.Is_Pending(4));
  Signal(generators[4].get(), OBJECT_CREATED, nullptr);
  Scheduler.Service(T(2));
  EXPECT_EQ(counters[4].Calls, 0) << "index 4 was cleared";
}

TEST_F(ManagerTest, ATaskDroppedByTheSchedulerIsScheduledAgain) {
  DeferredCallbackManagerClass manager(1, &Scheduler);
  Counter callback("c");
  manager.Add_Callback(0, &callback);
  manager.Register_Generator(0, &Generator, OBJECT_CREATED);
  Signal(&Generator, OBJECT_CREATED, nullptr);
  // Drops the queued task while index 0 is still pending. The next signal must therefore check
  // whether the task is really scheduled, and not skip scheduling because the flag is already set.
  Scheduler.Reset();
  Signal(&Generator, OBJECT_CREATED, nullptr);
  Scheduler.Service(T(1));
  EXPECT_EQ(callback.Calls, 1) << "after a Reset";

  Set_Scheduling_Suspended(true);
  manager.Trigger(&Generator);
  EXPECT_FALSE(manager.Get_Service_Task()->Is_Scheduled()) << "refused while suspended";
  Set_Scheduling_Suspended(false);
  manager.Trigger(&Generator);
  Scheduler.Service(T(2));
  // Two triggers, one refused and one accepted, add a single run: the count goes from 1 to 2, not
  // to 3.
  EXPECT_EQ(callback.Calls, 2) << "a refused task does not swallow later triggers";
}

TEST_F(ManagerTest, ACallbackThatTriggersAgainRunsAtTheNextStepEvenQueueOnly) {
  for (bool queue_only : {false, true}) {
    TaskScheduler scheduler(2, T(10), queue_only);
    DeferredCallbackManagerClass manager(1, &scheduler);
    Counter callback("again");
    // Triggers from inside the run. If the new work joined the pass under way, the callback would
    // keep renewing itself and Service would not return.
    callback.Action = [&] { manager.Trigger(&Generator); };
    manager.Add_Callback(0, &callback);
    manager.Register_Generator(0, &Generator, OBJECT_CREATED);
    Signal(&Generator, OBJECT_CREATED, nullptr);
    scheduler.Service(T(10));
    EXPECT_EQ(callback.Calls, 1) << queue_only;
    ASSERT_NE(manager.Get_Service_Task(), nullptr);
    // The pass ran at 10 with a granularity of 10, so the repeat is due one step later, at 20.
    EXPECT_EQ(manager.Get_Service_Task()->Get_Service_Time().Get_UInt64(), 20u);
    scheduler.Service(T(20));
    EXPECT_EQ(callback.Calls, 2) << queue_only;
  }
}

TEST_F(ManagerTest, CallbacksMayChangeTheirOwnSetWhileServiced) {
  DeferredCallbackManagerClass manager(2, &Scheduler);
  std::vector<std::string> log;
  // Set order is address order: an array fixes it.
  Counter counters[3] = {Counter("a", &log), Counter("b", &log), Counter("c", &log)};
  Counter added("added", &log);
  // Removes the callback being called, then adds one to index 1. That index is pending from the
  // same signal and is serviced after index 0, so the addition still runs in this pass.
  counters[0].Action = [&] {
    manager.Remove_Callback(0, &counters[0]);
    manager.Add_Callback(1, &added);
  };
  // Takes "c" out before its turn. A run working from an unchecked list made at its start would
  // still call it.
  counters[1].Action = [&] { manager.Remove_Callback(0, &counters[2]); };
  for (Counter& counter : counters) manager.Add_Callback(0, &counter);
  manager.Register_Generator(0, &Generator, OBJECT_CREATED);
  manager.Register_Generator(1, &Generator, OBJECT_CREATED);
  Signal(&Generator, OBJECT_CREATED, nullptr);
  Scheduler.Service(T(1));
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "added"}));
  log.clear();
  Signal(&Generator, OBJECT_CREATED, nullptr);
  Scheduler.Service(T(2));
  // Index 0 now holds only "b", since "a" removed itself and "b" removed "c"; "added" stayed in
  // index 1.
  EXPECT_EQ(log, (std::vector<std::string>{"b", "added"}));
}

TEST_F(ManagerTest, ADestroyedManagersLeftoverTaskRunsWithoutIt) {
  Counter callback("c");
  {
    DeferredCallbackManagerClass manager(1, &Scheduler);
    manager.Add_Callback(0, &callback);
    manager.Register_Generator(0, &Generator, OBJECT_CREATED);
    Signal(&Generator, OBJECT_CREATED, nullptr);
    // The manager's destructor runs at the closing brace with scheduling suspended and a run still
    // queued. Once scheduling resumes, servicing that leftover must not reach the manager or its
    // callback.
    Set_Scheduling_Suspended(true);
  }
  Set_Scheduling_Suspended(false);
  Scheduler.Service(T(5));
  EXPECT_EQ(callback.Calls, 0);
  Signal(&Generator, OBJECT_CREATED, nullptr);
  EXPECT_EQ(callback.Calls, 0) << "the manager stopped listening";
}

// A watcher that destroys another one when told (an owner dropping its manager once the
// scheduler is gone; the manager leaves the watchers as the rule asks) leaves it
// untold, whichever registered first.
TEST_F(ManagerTest, AWatcherDestroyedByAnotherWatcherOfTheSchedulerIsNotToldAfterwards) {
  struct Owner : TaskSchedulerWatcher {
    explicit Owner(TaskScheduler* scheduler) : Scheduler(scheduler) { Watch_Scheduler(Scheduler, this); }
    ~Owner() { Unwatch_Scheduler(Scheduler, this); }
    // Its deferred work went with the scheduler.
    void Scheduler_Destroyed(TaskScheduler*) override {
      // Destroys the manager while the scheduler is still going through its watchers. If the
      // manager has not been told yet, it must drop out of that walk, or the next notice would go
      // to freed memory.
      Manager.reset();
      Scheduler = nullptr;
    }
    TaskScheduler* Scheduler;
    std::unique_ptr<DeferredCallbackManagerClass> Manager;
  };
  for (bool owner_first : {true, false}) {
    SCOPED_TRACE(owner_first ? "the owner watches first" : "the manager watches first");
    auto scheduler = std::make_unique<TaskScheduler>(2, T(1), false);
    std::unique_ptr<Owner> owner;
    if (owner_first) owner = std::make_unique<Owner>(scheduler.get());
    auto manager = std::make_unique<DeferredCallbackManagerClass>(1, scheduler.get());
    if (!owner_first) owner = std::make_unique<Owner>(scheduler.get());
    // Handed over only after both have registered, so construction order alone decides who watches
    // first and the owner has a manager to destroy in either round.
    owner->Manager = std::move(manager);
    scheduler.reset();
    EXPECT_EQ(owner->Manager, nullptr);
    EXPECT_EQ(owner->Scheduler, nullptr);
  }
}

// The same with another watcher built at once where the destroyed one was, as an
// allocator that hands the freed block out again places it (in storage of the owner's,
// so at the same address in every build): the destruction tells that one nothing.
TEST_F(ManagerTest, AWatcherBuiltWhereADestroyedWatcherWasIsNotTold) {
  // Watches the scheduler it is given, if any, and leaves it when destroyed.
  struct Recorder : TaskSchedulerWatcher {
    // A null scheduler gives a Recorder that registers nowhere, so a notice reaching it could only
    // have been meant for an earlier occupant of its address.
    explicit Recorder(TaskScheduler* scheduler) : Scheduler(scheduler) {
      if (Scheduler != nullptr) Watch_Scheduler(Scheduler, this);
    }
    ~Recorder() {
      if (Scheduler != nullptr) Unwatch_Scheduler(Scheduler, this);
    }
    void Scheduler_Destroyed(TaskScheduler*) override {
      ++Told;
      // Cleared so that the destructor does not try to leave a scheduler that is already going
      // away.
      Scheduler = nullptr;
    }
    TaskScheduler* Scheduler;
    int Told = 0;
  };
  struct Owner : TaskSchedulerWatcher {
    ~Owner() {
      if (Scheduler != nullptr) Unwatch_Scheduler(Scheduler, this);
    }
    // Separate from construction, so that a test can register the owner before or after the
    // Recorder that lives in its Storage.
    void Watch(TaskScheduler* scheduler) {
      Scheduler = scheduler;
      Watch_Scheduler(Scheduler, this);
    }
    // Its other watcher goes with the scheduler; the place is used again at once.
    void Scheduler_Destroyed(TaskScheduler*) override {
      if (Other != nullptr) {
        // Ended by hand because the object sits in raw storage. A Recorder not yet told leaves the
        // scheduler's watchers here, before the new one takes the same address.
        Other->~Recorder();
        Other = new (Storage) Recorder(nullptr);
        Replaced = true;
      }
      Scheduler = nullptr;
    }
    TaskScheduler* Scheduler = nullptr;
    Recorder* Other = nullptr;
    bool Replaced = false;
    alignas(Recorder) unsigned char Storage[sizeof(Recorder)];
  };
  for (bool owner_first : {true, false}) {
    SCOPED_TRACE(owner_first ? "the owner watches first" : "the other watches first");
    auto scheduler = std::make_unique<TaskScheduler>(2, T(1), false);
    Owner owner;
    if (owner_first) owner.Watch(scheduler.get());
    owner.Other = new (owner.Storage) Recorder(scheduler.get());
    if (!owner_first) owner.Watch(scheduler.get());
    scheduler.reset();
    EXPECT_EQ(owner.Scheduler, nullptr);
    // Told before the owner, the other is not replaced; either way nothing at its
    // place is told after the owner.
    if (owner.Replaced) {
      EXPECT_EQ(owner.Other->Told, 0) << "the watcher built where the destroyed one was was told";
    } else {
      EXPECT_EQ(owner.Other->Told, 1);
    }
    // Storage is only bytes, so the owner's destructor would not end the Recorder in it.
    owner.Other->~Recorder();
  }
}

TEST_F(ManagerTest, AManagerOutlivesItsScheduler) {
  for (bool ran : {false, true}) {
    SCOPED_TRACE(ran ? "destroyed after the run" : "destroyed with the run queued");
    Counter callback("c");
    auto scheduler = std::make_unique<TaskScheduler>(2, T(1), false);
    DeferredCallbackManagerClass manager(1, scheduler.get());
    manager.Add_Callback(0, &callback);
    manager.Register_Generator(0, &Generator, OBJECT_CREATED);
    Signal(&Generator, OBJECT_CREATED, nullptr);
    ASSERT_TRUE(manager.Get_Service_Task()->Is_Scheduled());
    if (ran) {
      scheduler->Service(T(1));
      ASSERT_EQ(callback.Calls, 1);
      ASSERT_EQ(manager.Get_Service_Task(), nullptr) << "a run leaves the manager without a task";
    }
    scheduler.reset();
    // The manager must learn of the destruction and forget the scheduler, whether or not it still
    // holds a task.
    EXPECT_EQ(manager.Get_Scheduler(), nullptr);
    if (!ran) {
      EXPECT_FALSE(manager.Get_Service_Task()->Is_Scheduled());
      EXPECT_EQ(manager.Get_Service_Task()->Get_Scheduler(), nullptr);
      EXPECT_EQ(manager.Get_Service_Task()->Get_Ref_Count(), 1) << "the manager's own reference";
    }
    // Once reached the freed scheduler through Trigger.
    Signal(&Generator, OBJECT_CREATED, nullptr);
    // Without a scheduler the signal still marks the index and reports no error; there is just
    // nothing left to run it.
    EXPECT_TRUE(manager.Is_Pending(0));
    EXPECT_EQ(manager.Get_Error().Get_Code(), 0);
    if (manager.Get_Service_Task() != nullptr) {
      EXPECT_FALSE(manager.Get_Service_Task()->Is_Scheduled());
    }
    EXPECT_EQ(callback.Calls, ran ? 1 : 0);
  }
}

TEST_F(ManagerTest, ATriggerSkipsIndicesACountDropped) {
  DeferredCallbackManagerClass manager(4, &Scheduler);
  SignalGenerator dropped;
  manager.Register_Generator(3, &dropped, OBJECT_CREATED);
  manager.Register_Generator(0, &dropped, OBJECT_CREATED);
  // Leaves indices 0 and 1. The same generator was registered for 3 and 0, so one Trigger meets
  // both a dropped index and a live one.
  manager.Set_Callback_Count(2);
  // The map still names index 3, past the two flags left.
  EXPECT_EQ(manager.Trigger(&dropped), 0u);
  EXPECT_EQ(manager.Get_Error().Get_Code(), 0);
  EXPECT_TRUE(manager.Is_Pending(0));
  EXPECT_FALSE(manager.Is_Pending(1));
  manager.Set_Callback_Count(4);
  // Shows that the Trigger above did not write a flag for index 3 that would surface once the
  // count grows again.
  EXPECT_FALSE(manager.Is_Pending(3));
}

// Deferred call queue ------------------------------------------------------------------------

class QueuedCall : public DeferredCallbackClass {
 public:
  // The log is a plain vector, written only from Call and After_Call on the flushing thread. The
  // destruction count is atomic because Remove may destroy an object on another thread.
  QueuedCall(std::string name, std::vector<std::string>* log, std::atomic<int>* destroyed)
      : Name(std::move(name)), Log(log), Destroyed(destroyed) {}
  ~QueuedCall() override { ++*Destroyed; }
  void Call() override {
    Log->push_back("call " + Name);
    if (Action) Action();
  }
  void After_Call() override { Log->push_back("after " + Name); }
  std::string Name;
  std::vector<std::string>* Log;
  std::atomic<int>* Destroyed;
  std::function<void()> Action;
};

TEST(DeferredCallQueueTest, FlushCallsInOrderAndDestroysEach) {
  std::vector<std::string> log;
  std::atomic<int> destroyed{0};
  DeferredCallQueueClass queue;
  // Push hands over ownership: the object comes from new and the test never deletes it.
  queue.Push(new QueuedCall("a", &log, &destroyed));
  auto* removed = new QueuedCall("removed", &log, &destroyed);
  queue.Push(removed);
  queue.Push(new QueuedCall("b", &log, &destroyed));
  EXPECT_EQ(queue.Remove(removed), DeferredCallQueueClass::RemoveResult::DESTROYED);
  EXPECT_EQ(destroyed.load(), 1);
  // Lives on the stack, so a queue that destroyed an object it did not hold would break here.
  QueuedCall nowhere("nowhere", &log, &destroyed);
  EXPECT_EQ(queue.Remove(&nowhere), DeferredCallQueueClass::RemoveResult::NOT_FOUND);
  EXPECT_EQ(destroyed.load(), 1) << "found nowhere: not the queue's to destroy";
  queue.Flush();
  EXPECT_EQ(log, (std::vector<std::string>{"call a", "after a", "call b", "after b"}));
  // The three are "removed", "a" and "b"; "nowhere" is still alive at this point.
  EXPECT_EQ(destroyed.load(), 3);
  queue.Flush();
  EXPECT_EQ(destroyed.load(), 3);
}

TEST(DeferredCallQueueTest, ACallThatDestroysItsQueueEndsTheFlush) {
  std::vector<std::string> log;
  std::atomic<int> destroyed{0};
  auto* queue = new DeferredCallQueueClass();
  auto* last = new QueuedCall("last", &log, &destroyed);
  // Deletes the queue inside its own Flush. The entry's After_Call and destruction are still due,
  // so the Flush must finish them without touching the queue.
  last->Action = [&] { delete queue; };
  queue->Push(last);
  queue->Flush();
  EXPECT_EQ(log, (std::vector<std::string>{"call last", "after last"}));
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(DeferredCallQueueTest, RemovingAnEntryARunningFlushTookDestroysItOnceUncalled) {
  std::vector<std::string> log;
  std::atomic<int> destroyed{0};
  DeferredCallQueueClass queue;
  auto* first = new QueuedCall("first", &log, &destroyed);
  auto* victim = new QueuedCall("victim", &log, &destroyed);
  auto* self = new QueuedCall("self", &log, &destroyed);
  // The running Flush has already taken "victim", yet Remove must still find it and destroy it at
  // once. The count is 1 here because "first" itself is destroyed only after its After_Call.
  first->Action = [&] {
    queue.Remove(victim);
    EXPECT_EQ(destroyed.load(), 1);
  };
  // Removes the entry being called. Destroying it right away would pull the object from under its
  // own Call, so that is left to the Flush.
  self->Action = [&] { queue.Remove(self); };
  queue.Push(first);
  queue.Push(victim);
  queue.Push(self);
  queue.Flush();
  EXPECT_EQ(log, (std::vector<std::string>{"call first", "after first", "call self", "after self"}));
  EXPECT_EQ(destroyed.load(), 3) << "each destroyed once";
}

TEST(DeferredCallQueueTest, ARemoveFromAnotherThreadDuringAFlushDestroysOnce) {
  std::vector<std::string> log;
  std::atomic<int> destroyed{0};
  // A two-way handshake: in_call holds the remover back until the Flush is inside the blocker, and
  // removed keeps the blocker there until both Removes have returned.
  std::atomic<bool> in_call{false}, removed{false};
  DeferredCallQueueClass queue;
  auto* blocker = new QueuedCall("blocker", &log, &destroyed);
  auto* victim = new QueuedCall("victim", &log, &destroyed);
  blocker->Action = [&] {
    in_call = true;
    // The deadline lets a stuck Remove end in a failed expectation and not in a Flush that spins
    // without end.
    const auto end = std::chrono::steady_clock::now() + test_wait::THREAD_EVENT;
    while (!removed.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  };
  queue.Push(blocker);
  queue.Push(victim);
  std::thread remover([&] {
    while (!in_call.load()) std::this_thread::yield();
    // The victim is taken but uncalled, so this thread destroys it. The blocker is in the middle
    // of its call, so its destruction falls to the Flush.
    EXPECT_EQ(queue.Remove(victim), DeferredCallQueueClass::RemoveResult::DESTROYED);
    EXPECT_EQ(queue.Remove(blocker), DeferredCallQueueClass::RemoveResult::LEFT_TO_FLUSH);
    removed = true;
  });
  queue.Flush();
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(log, (std::vector<std::string>{"call blocker", "after blocker"}));
  EXPECT_EQ(destroyed.load(), 2);
}

// One object per round: pushed and flushed on one thread; removed on another as soon as
// its After_Call has published it, so that the Remove meets the end of the Flush.
TEST(DeferredCallQueueTest, RemoveAgainstTheEndOfAFlushDestroysEachObjectOnce) {
  // Fewer under the sanitizers, where each Flush's fresh room costs much more.
  constexpr int ROUNDS = test_wait::SLOWDOWN > 1 ? 500 : 20000;
  struct Published : DeferredCallbackClass {
    Published(std::atomic<Published*>* slot, std::atomic<int>* destroyed) : Slot(slot), Destroyed(destroyed) {}
    ~Published() override { Destroyed->fetch_add(1); }
    void Call() override {}
    // From this store on, the remover may pass the pointer to Remove while the flushing thread is
    // destroying the object.
    void After_Call() override { Slot->store(this); }
    std::atomic<Published*>* Slot;
    std::atomic<int>* Destroyed;
  };
  std::atomic<Published*> slot{nullptr};
  std::atomic<int> destroyed{0}, handled{0}, by_remove{0}, left{0}, not_found{0};
  // Set by the pushing thread once it stops, so that the remover does not sit out its own wait for
  // an object that will not come.
  std::atomic<bool> stalled{false};
  DeferredCallQueueClass queue;
  std::thread remover([&] {
    for (int round = 0; round < ROUNDS && !stalled.load(); ++round) {
      Published* object = nullptr;
      // The exchange empties the slot as it reads it, so each published object is handled once.
      if (!test_wait::Until([&] { return (object = slot.exchange(nullptr)) != nullptr || stalled.load(); },
                            test_wait::THREAD_EVENT, std::chrono::microseconds(0)))
        break;
      if (object == nullptr) break;
      // The object may already be gone. The test does not dereference the pointer; it only passes
      // it on as the address to look for.
      switch (queue.Remove(object)) {
        case DeferredCallQueueClass::RemoveResult::DESTROYED: ++by_remove; break;
        case DeferredCallQueueClass::RemoveResult::LEFT_TO_FLUSH: ++left; break;
        case DeferredCallQueueClass::RemoveResult::NOT_FOUND: ++not_found; break;
      }
      handled.fetch_add(1);
    }
  });
  for (int round = 0; round < ROUNDS; ++round) {
    queue.Push(new Published(&slot, &destroyed));
    queue.Flush();
    // One object at a time: the next is not made before this one's Remove has run.
    if (!test_wait::Until([&] { return handled.load() > round; }, test_wait::THREAD_EVENT,
                          std::chrono::microseconds(0))) {
      stalled = true;
      break;
    }
  }
  stalled = true;
  remover.join();
  EXPECT_EQ(handled.load(), ROUNDS);
  EXPECT_EQ(destroyed.load(), ROUNDS) << "each object destroyed exactly once";
  // Every object was called (its After_Call published it), so no Remove took one out.
  EXPECT_EQ(by_remove.load(), 0);
  // Timing decides whether a Remove meets the object still in the Flush or already gone, so only
  // the sum of the two results is fixed.
  EXPECT_EQ(left.load() + not_found.load(), ROUNDS);
}

TEST_F(ManagerTest, ACallbackThatDestroysTheManagerEndsTheRun) {
  auto manager = std::make_unique<DeferredCallbackManagerClass>(2, &Scheduler);
  std::vector<std::string> log;
  Counter killer("killer", &log), same_index("same index", &log), next_index("next index", &log);
  // Destroys the manager from within its own run, while another callback of the same index and a
  // second pending index are still waiting.
  killer.Action = [&] { manager.reset(); };
  ASSERT_EQ(manager->Add_Callback(0, &killer), 0);
  ASSERT_EQ(manager->Add_Callback(0, &same_index), 0);
  ASSERT_EQ(manager->Add_Callback(1, &next_index), 0);
  ASSERT_EQ(manager->Register_Generator(0, &Generator, OBJECT_CREATED), 0);
  ASSERT_EQ(manager->Register_Generator(1, &Generator, OBJECT_CREATED), 0);
  // The set is ordered by address: make the killer come first in its index.
  if (&same_index < &killer) std::swap(killer.Action, same_index.Action), std::swap(killer.Name, same_index.Name);
  Signal(&Generator, OBJECT_CREATED, nullptr);
  // Asks the scheduler for the due time, so the pass reaches the queued run whatever time it was
  // given.
  Scheduler.Service(Scheduler.Get_Next_Service_Time());
  EXPECT_EQ(manager, nullptr);
  EXPECT_EQ(log, std::vector<std::string>{"killer"}) << "no callback after the one that destroyed the manager";
}

}  // namespace deferred_callback_test
