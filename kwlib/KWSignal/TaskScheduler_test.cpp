/*
 * Checks a task scheduler that keeps near tasks in a ring of 350 time buckets and far ones in a
 * heap, ordered by service time and then by scheduling count. The tasks append their id to a log
 * and then run an optional Action, so most tests schedule, service a time and compare logs. A
 * simple ordered-map model runs beside the real scheduler under random operations to check the
 * order. Other tests write schedulers to chunk files, load them back whole, damaged or cut short,
 * or destroy, reset and load a scheduler from inside its own pass. The suspension switch and the
 * SaveLoadClass tables are global state shared by the tests, so the fixture puts them back around
 * each one.
 */
#include "KWSignal/TaskScheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "KWFile/SaveLoad.h"
#include "KWSignal/DeferredCallbackManager.h"
#include "testing/KWSignal/testdata/SignalTestSupport.h"
#include "testing/AssertRecorder.h"

namespace scheduler_test {

using namespace ChunkFile;
using signal_test::Bytes;
using signal_test::IdTask;

// A task's heap index says where it is: a positive value is its place in the heap counted from 1,
// -1 means unscheduled, and this base plus b means bucket b. As a signed number the bucket form is
// negative too, so a test for "less than 0" separates heap from bucket only for a task known to be
// scheduled.
constexpr int32_t BUCKET = int32_t(0x80000000u);

KWTimeType T(uint64_t ms) { return KWTimeType::From_UInt64(ms); }

// The returned pointer holds the one reference to the task, so a count of 2 later on means that a
// scheduler holds it as well. The log is kept as a plain pointer and has to outlive every run of
// the task.
RefCountPtr<IdTask> Make_Task(int32_t id, uint64_t time, std::vector<int32_t>* log) {
  RefCountPtr<IdTask> task(new IdTask(id));
  task->Set_Service_Time(T(time));
  task->Log = log;
  return task;
}

class TaskSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loads create their tasks through this factory, so it has to be there before a test reads a
    // save. It is not taken out again in TearDown, so registering the same type for the next test
    // in the process has to succeed too.
    ASSERT_TRUE(Register_Scheduled_Task_Factory<IdTask>());
    SaveLoadClass::Reset();
  }
  void TearDown() override {
    // The switch is global. A test that stops at a failed ASSERT between switching it on and off
    // would otherwise leave scheduling refused for the tests after it.
    Set_Scheduling_Suspended(false);
    SaveLoadClass::Reset();
    SaveLoadClass::Clear_Saved_Objects();
  }
  std::vector<int32_t> Log;
};

// Placement cases: granularity 10, last service time 1000.
struct PlacementCase {
  const char* Name;
  uint64_t Time;
  // The time after rounding up to the granularity and moving past times to the next step, which
  // the scheduler writes back into the task.
  uint64_t Expected_Time;
  int32_t Expected_Index;
};

// A bucket number is the time in steps modulo 350. With granularity 10, 1003 is rounded up to
// 1010, which is step 101 and bucket 101, while 4470 is step 447 and wraps round to bucket 97.
// After Reset_Time(1000) the cache position is 990, one step behind, and 4490 lies 350 steps after
// it, so it no longer fits the ring and takes heap place 1.
TEST_F(TaskSchedulerTest, SchedulingRoundsAndPlacesTasks) {
  const PlacementCase cases[] = {
      {"rounded up into bucket 101", 1003, 1010, BUCKET + 101},
      {"past moves to the next step", 1000, 1010, BUCKET + 101},
      {"long past moves to the next step", 3, 1010, BUCKET + 101},
      {"10 steps ahead in a bucket", 1100, 1100, BUCKET + 110},
      {"349 steps after the cache position", 990 + 3490 - 10, 4470, BUCKET + 447 % 350},
      {"350 steps after the cache position", 990 + 3500, 4490, 1},
      {"400 steps ahead in the heap", 5000, 5000, 1},
  };
  for (const PlacementCase& c : cases) {
    // A fresh scheduler for each row keeps the expected numbers independent of the other rows: the
    // task gets scheduling count 1, and a heap task has place 1 to itself.
    TaskScheduler scheduler(2, T(10), false);
    scheduler.Reset_Time(T(1000));
    RefCountPtr<IdTask> task = Make_Task(1, c.Time, &Log);
    ASSERT_TRUE(scheduler.Schedule_Task(task.Get())) << c.Name;
    EXPECT_EQ(task->Get_Service_Time().Get_UInt64(), c.Expected_Time) << c.Name;
    EXPECT_EQ(task->Get_Heap_Index(), c.Expected_Index) << c.Name;
    EXPECT_EQ(task->Get_Scheduler(), &scheduler) << c.Name;
    EXPECT_EQ(task->Get_Task_Count(), 1u) << c.Name;
    // One reference is the test's and one the scheduler's.
    EXPECT_EQ(task->Get_Ref_Count(), 2) << c.Name;
  }
}

// Covers the ways Schedule_Task says no: a null task, a task already scheduled, and the global
// suspension. A refusal must not use up a scheduling count or take a reference, which the total of
// 1 here and the reference count of 1 at the end show.
TEST_F(TaskSchedulerTest, RefusedSchedulingChangesNothing) {
  TaskScheduler scheduler(2, T(10), false);
  RefCountPtr<IdTask> task = Make_Task(1, 50, &Log);
  EXPECT_FALSE(scheduler.Schedule_Task(nullptr));
  EXPECT_EQ(task->Get_Heap_Index(), -1) << "a new task is not scheduled";
  ASSERT_TRUE(scheduler.Schedule_Task(task.Get()));
  EXPECT_FALSE(scheduler.Schedule_Task(task.Get())) << "already scheduled";
  EXPECT_EQ(scheduler.Get_Total_Task_Count(), 1u);

  RefCountPtr<IdTask> other = Make_Task(2, 50, &Log);
  Set_Scheduling_Suspended(true);
  EXPECT_FALSE(scheduler.Schedule_Task(other.Get()));
  // Suspension blocks removal as well as insertion, and Unschedule_Task has no result to tell the
  // caller so. The task stays scheduled and has to be unscheduled again once the switch is off.
  scheduler.Unschedule_Task(task.Get());
  EXPECT_TRUE(task->Is_Scheduled()) << "no unscheduling while suspended";
  Set_Scheduling_Suspended(false);
  EXPECT_EQ(other->Get_Heap_Index(), -1);
  scheduler.Unschedule_Task(task.Get());
  EXPECT_EQ(task->Get_Heap_Index(), -1);
  EXPECT_EQ(task->Get_Scheduler(), nullptr);
  EXPECT_EQ(task->Get_Ref_Count(), 1);
  // A pass well after the task's time of 50 shows that no stale entry was left behind in a bucket
  // or the heap.
  scheduler.Service(T(1000));
  EXPECT_TRUE(Log.empty());
}

// Inside a pass a time that is not after the pass time is treated in two ways. Another task keeps
// the pass time and runs in the same pass, behind those already waiting, which gives 1, 3, 2. The
// running task itself is moved on by one step, to 1010, or it could keep the pass going for ever.
TEST_F(TaskSchedulerTest, ATaskScheduledForThePassTimeByAnotherTaskRunsInThatPass) {
  TaskScheduler scheduler(2, T(10), false);
  scheduler.Reset_Time(T(990));
  RefCountPtr<IdTask> second = Make_Task(2, 1000, &Log);
  RefCountPtr<IdTask> self = Make_Task(3, 1000, &Log);
  RefCountPtr<IdTask> first = Make_Task(1, 1000, &Log);
  first->Action = [&](IdTask&, KWTimeType) {
    second->Set_Service_Time(T(1000));
    EXPECT_TRUE(scheduler.Schedule_Task(second.Get()));
    EXPECT_EQ(second->Get_Service_Time().Get_UInt64(), 1000u) << "stays at the pass time";
  };
  self->Action = [&](IdTask& task, KWTimeType) {
    // The id is logged before the Action runs, so the log holds 2 entries at this task's first run
    // and 4 at its second, where it stops rescheduling itself.
    if (Log.size() > 3) return;
    task.Set_Service_Time(T(1000));
    EXPECT_TRUE(scheduler.Schedule_Task(&task));
    EXPECT_EQ(task.Get_Service_Time().Get_UInt64(), 1010u) << "a task rescheduling itself waits a step";
  };
  ASSERT_TRUE(scheduler.Schedule_Task(first.Get()));
  ASSERT_TRUE(scheduler.Schedule_Task(self.Get()));
  scheduler.Service(T(1000));
  EXPECT_EQ(Log, (std::vector<int32_t>{1, 3, 2}));
  scheduler.Service(T(1010));
  EXPECT_EQ(Log, (std::vector<int32_t>{1, 3, 2, 3}));
}

// A task that runs another inside its own run (Service_Task, or a nested pass that runs
// one) and then reschedules itself for the pass time still waits a step: the nested run
// leaves it the running task.
TEST_F(TaskSchedulerTest, ATaskReschedulingItselfAfterANestedRunWaitsAStep) {
  for (bool nested_pass : {false, true}) {
    SCOPED_TRACE(nested_pass ? "a nested pass" : "Service_Task");
    Log.clear();
    TaskScheduler scheduler(2, T(10), false);
    scheduler.Reset_Time(T(990));
    RefCountPtr<IdTask> outer = Make_Task(1, 1000, &Log);
    RefCountPtr<IdTask> inner = Make_Task(2, 1000, &Log);
    int runs = 0;
    outer->Action = [&](IdTask& task, KWTimeType now) {
      // Bounded: were it taken for a task scheduled by another, it would run on in the pass.
      if (++runs > 3) return;
      if (nested_pass) {
        scheduler.Service(now);
      } else {
        // Runs the inner task directly. In this variant it was not scheduled, so it runs each time
        // the outer task does, whatever its service time.
        scheduler.Service_Task(inner.Get(), now);
      }
      task.Set_Service_Time(now);
      EXPECT_TRUE(scheduler.Schedule_Task(&task));
      EXPECT_EQ(task.Get_Service_Time().Get_UInt64(), now.Get_UInt64() + 10) << "waits a step";
    };
    ASSERT_TRUE(scheduler.Schedule_Task(outer.Get()));
    // Run by the nested pass, after the outer task in the same bucket.
    if (nested_pass) {
      // Scheduled after the outer task for the same time, so it has the higher count and is still
      // waiting when the outer task opens the nested pass.
      ASSERT_TRUE(scheduler.Schedule_Task(inner.Get()));
    }
    scheduler.Service(T(1000));
    EXPECT_EQ(Log, (std::vector<int32_t>{1, 2}));
    scheduler.Service(T(1010));
    // In the second pass the nested Service finds nothing left to run, as the inner task was
    // scheduled once, so only the outer id is added. Service_Task runs the inner task again and
    // adds both ids.
    EXPECT_EQ(Log, nested_pass ? (std::vector<int32_t>{1, 2, 1}) : (std::vector<int32_t>{1, 2, 1, 2}));
    EXPECT_EQ(runs, 2);
  }
}

// The scheduling count has to break ties, since a heap ordered by time alone gives no order among
// equal times. Time 50 falls in a bucket and 9000 beyond the 350 steps of 10 that the ring covers,
// and a queue-only scheduler puts both in the heap.
TEST_F(TaskSchedulerTest, EqualTimesRunInSchedulingOrderInBucketsAndHeap) {
  for (bool queue_only : {false, true}) {
    for (uint64_t time : {uint64_t(50), uint64_t(9000)}) {
      Log.clear();
      TaskScheduler scheduler(1, T(10), queue_only);
      std::vector<RefCountPtr<IdTask>> tasks;
      for (int32_t id = 0; id < 6; ++id) {
        tasks.push_back(Make_Task(id, time, &Log));
        ASSERT_TRUE(scheduler.Schedule_Task(tasks.back().Get()));
      }
      EXPECT_EQ(tasks[0]->Get_Heap_Index() < 0, !queue_only && time < 3500);
      // The pass time is rounded down to the granularity, so 55 serves step 50 and 9005 serves
      // step 9000.
      scheduler.Service(T(time + 5));
      EXPECT_EQ(Log, (std::vector<int32_t>{0, 1, 2, 3, 4, 5})) << queue_only << " " << time;
    }
  }
}

// The jump of 1000 steps is longer than the ring, so the pass has to visit each bucket in time
// order and still run what is due in the heap. Tasks 4 to 0 lie at 100 to 300 in buckets, 11 and
// 10 at 400 and 900 in the heap, and 12 at 1001 has to wait for the next pass.
TEST_F(TaskSchedulerTest, AGapOfAThousandStepsWalksEveryBucketThenTheHeap) {
  TaskScheduler scheduler(2, T(1), false);
  std::vector<RefCountPtr<IdTask>> tasks;
  // Buckets in reverse scheduling order, heap tasks far beyond the window.
  for (int32_t id = 0; id < 5; ++id) tasks.push_back(Make_Task(id, 300 - 50 * uint64_t(id), &Log));
  tasks.push_back(Make_Task(10, 900, &Log));
  tasks.push_back(Make_Task(11, 400, &Log));
  tasks.push_back(Make_Task(12, 1001, &Log));
  for (auto& task : tasks) ASSERT_TRUE(scheduler.Schedule_Task(task.Get()));
  EXPECT_EQ(tasks[5]->Get_Heap_Index() > 0, true);
  scheduler.Service(T(1000));
  EXPECT_EQ(Log, (std::vector<int32_t>{4, 3, 2, 1, 0, 11, 10}));
  // The cache position stays one step behind the last service time: 1000 less a granularity of 1.
  EXPECT_EQ(scheduler.Get_Cache_Position(), 999u);
  scheduler.Service(T(1001));
  EXPECT_EQ(Log.back(), 12);
}

// Two tasks for the same time can sit in different stores. At time 0, 400 is out of the ring's
// reach and goes to the heap. After the pass at 100 the ring reaches it, so the second task goes
// to bucket 400 % 350 = 50. The pass has to compare the heap's top with the bucket's head by count
// as well as by time to run the older one first.
TEST_F(TaskSchedulerTest, AHeapTaskDueBeforeABucketHeadRunsFirst) {
  TaskScheduler scheduler(2, T(1), false);
  RefCountPtr<IdTask> heap_task = Make_Task(1, 400, &Log);
  ASSERT_TRUE(scheduler.Schedule_Task(heap_task.Get()));
  ASSERT_EQ(heap_task->Get_Heap_Index(), 1);
  scheduler.Service(T(100));
  RefCountPtr<IdTask> bucket_task = Make_Task(2, 400, &Log);
  ASSERT_TRUE(scheduler.Schedule_Task(bucket_task.Get()));
  ASSERT_EQ(bucket_task->Get_Heap_Index(), BUCKET + 50);
  scheduler.Service(T(400));
  EXPECT_EQ(Log, (std::vector<int32_t>{1, 2}));
}

// The new task's bucket is 500 % 350 = 150, a lower number than bucket 300 of the task that
// schedules it. A pass that just moved on to higher bucket numbers would leave it behind.
TEST_F(TaskSchedulerTest, TasksScheduledForNowAfterALongGapRunInThatPass) {
  // A gap between 350 and 700 steps: a task made during the pass for the pass's time
  // lands in the bucket of that time, not in the last bucket walked.
  TaskScheduler scheduler(2, T(1), false);
  RefCountPtr<IdTask> late = Make_Task(2, 0, &Log);
  RefCountPtr<IdTask> first = Make_Task(1, 300, &Log);
  first->Action = [&](IdTask&, KWTimeType) {
    late->Set_Service_Time(T(500));
    ASSERT_TRUE(scheduler.Schedule_Task(late.Get()));
  };
  ASSERT_TRUE(scheduler.Schedule_Task(first.Get()));
  scheduler.Service(T(500));
  EXPECT_EQ(Log, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(late->Get_Heap_Index(), -1);
  // While a task runs the scheduler keeps a reference of its own, so the task survives even if its
  // owner lets go. Once the pass is over only the test's reference may remain.
  EXPECT_EQ(late->Get_Ref_Count(), 1) << "the run's reference is dropped";
}

// Reset_Time may move time backwards, here from 5000, and rounds the new time down: 1234 becomes
// 1230. Task times are rounded up instead, 1245 to 1250, so a task can run up to a step late but
// not early. Passes at 1239 and 1249 count as 1230 and 1240 and so do not reach the next step.
TEST_F(TaskSchedulerTest, ResetTimeWithAnUnalignedTimeRunsNothingEarly) {
  TaskScheduler scheduler(2, T(10), false);
  scheduler.Service(T(5000));
  scheduler.Reset_Time(T(1234));
  EXPECT_EQ(scheduler.Get_Last_Service_Time().Get_UInt64(), 1230u);
  RefCountPtr<IdTask> next = Make_Task(1, 1240, &Log);
  RefCountPtr<IdTask> later = Make_Task(2, 1245, &Log);
  ASSERT_TRUE(scheduler.Schedule_Task(next.Get()));
  ASSERT_TRUE(scheduler.Schedule_Task(later.Get()));
  EXPECT_EQ(later->Get_Service_Time().Get_UInt64(), 1250u);
  scheduler.Service(T(1230));
  scheduler.Service(T(1239));
  EXPECT_TRUE(Log.empty()) << "not before its time";
  scheduler.Service(T(1240));
  scheduler.Service(T(1249));
  EXPECT_EQ(Log, (std::vector<int32_t>{1}));
  scheduler.Service(T(1250));
  EXPECT_EQ(Log, (std::vector<int32_t>{1, 2}));
}

// A granularity of 0 would mean dividing by zero when times are rounded, so it is taken as 1. The
// second half covers rounding at the top of the 64-bit range.
TEST_F(TaskSchedulerTest, GranularityZeroIsOneAndNeverStaysNever) {
  TaskScheduler zero(2, T(0), false);
  EXPECT_EQ(zero.Get_Granularity().Get_UInt64(), 1u);
  RefCountPtr<IdTask> task = Make_Task(1, 5, &Log);
  ASSERT_TRUE(zero.Schedule_Task(task.Get()));
  zero.Service(T(5));
  EXPECT_EQ(Log, (std::vector<int32_t>{1}));

  TaskScheduler ten(2, T(10), false);
  EXPECT_EQ(ten.Round_Up_To_Granularity(KW_TIME_INFINITE), KW_TIME_INFINITE);
  // The largest time ends in 615, so this one ends in 595 and can still go up by 5 to a multiple
  // of 10. The largest time itself would go to 620, past the range, and wrap round to 4.
  EXPECT_EQ(ten.Round_Up_To_Granularity(T(~uint64_t(0) - 20)).Get_UInt64(), ~uint64_t(0) - 20 + 5);
  // Had the time wrapped to a small number, the task would count as overdue and run in the pass at
  // 10.
  RefCountPtr<IdTask> never = Make_Task(2, ~uint64_t(0), &Log);
  ASSERT_TRUE(ten.Schedule_Task(never.Get()));
  ten.Service(T(10));
  ten.Service(T(20));
  EXPECT_EQ(Log, (std::vector<int32_t>{1})) << "a never time does not wrap to 0";
}

// The two modes answer differently. A queue-only scheduler gives the earliest queued time, or 0
// when it has none, while one with buckets gives the step after its last pass, 110 after 100,
// whether or not a task waits there.
TEST_F(TaskSchedulerTest, NextServiceTimeAndResetReleaseTasks) {
  TaskScheduler queue(2, T(10), true);
  EXPECT_EQ(queue.Get_Next_Service_Time().Get_UInt64(), 0u);
  RefCountPtr<IdTask> a = Make_Task(1, 70, &Log);
  RefCountPtr<IdTask> b = Make_Task(2, 40, &Log);
  queue.Schedule_Task(a.Get());
  queue.Schedule_Task(b.Get());
  EXPECT_EQ(queue.Get_Next_Service_Time().Get_UInt64(), 40u);

  TaskScheduler cached(2, T(10), false);
  cached.Service(T(100));
  EXPECT_EQ(cached.Get_Next_Service_Time().Get_UInt64(), 110u);
  RefCountPtr<IdTask> c = Make_Task(3, 150, &Log);
  cached.Schedule_Task(c.Get());
  cached.Reset();
  EXPECT_EQ(c->Get_Heap_Index(), -1);
  EXPECT_EQ(c->Get_Ref_Count(), 1);
  // Reset drops the scheduler's reference and the place in its stores but not the task's link to
  // it. The destructor clears that link as well.
  EXPECT_EQ(c->Get_Scheduler(), &cached) << "tasks keep their scheduler pointer";
  EXPECT_EQ(cached.Get_Total_Task_Count(), 0u);
  // A scheduled task is refused by Schedule_Task, so it has to leave this scheduler before the
  // next one can take it.
  queue.Unschedule_Task(a.Get());
  {
    TaskScheduler dying(2, T(10), false);
    ASSERT_TRUE(dying.Schedule_Task(a.Get()));
    EXPECT_EQ(a->Get_Ref_Count(), 2);
  }
  EXPECT_EQ(a->Get_Heap_Index(), -1) << "the destructor leaves its tasks unscheduled";
  EXPECT_EQ(a->Get_Ref_Count(), 1);
}

// Randomized comparison with a reference ordered by (time, count) ------------------------------

struct Reference {
  uint64_t Granularity = 1;
  uint64_t Last = 0;
  uint64_t Total = 0;
  // Above 0 while a pass runs, which decides how a time that has already passed is treated in
  // Schedule.
  int32_t Depth = 0;
  // The id being run, or -1. Service sets it back to -1 rather than to an earlier value, so this
  // model does not cover nested passes.
  int32_t Current = -1;
  // From (time, count) to task id. Counts are not reused between resets, so keys are distinct and
  // the first entry is the next task to run.
  std::map<std::pair<uint64_t, uint64_t>, int32_t> Queue;
  // The same entries looked up by id. The two maps have to change together, since Unschedule finds
  // its key for Queue here.
  std::map<int32_t, std::pair<uint64_t, uint64_t>> Where;

  uint64_t Round_Up(uint64_t t) const {
    const uint64_t rest = t % Granularity;
    return rest == 0 ? t : t + (Granularity - rest);
  }
  // Returns false for a queued id before touching Total, so a refusal uses no count. With
  // granularity 10 and Last 1000, a time of 995 rounds up to 1000, which is not after Last:
  // outside a pass, or for the running task, it becomes 1010, and for another task inside a pass
  // it stays 1000.
  bool Schedule(int32_t id, uint64_t time) {
    if (Where.count(id) != 0) return false;
    time = Round_Up(time);
    if (time <= Last) time = (Depth == 0 || id == Current) ? Last + Granularity : Last;
    const auto key = std::make_pair(time, ++Total);
    Queue[key] = id;
    Where[id] = key;
    return true;
  }
  void Unschedule(int32_t id) {
    auto it = Where.find(id);
    if (it == Where.end()) return;
    Queue.erase(it->second);
    Where.erase(it);
  }
  // Takes the first entry out of both maps before running it, so the task may schedule itself
  // again from inside its run. The loop looks at the front anew each time, which lets tasks added
  // for Last run in the same pass and honours those removed meanwhile. The signed comparison
  // ignores a time before the last pass.
  template <class Run>
  void Service(uint64_t now, Run&& run) {
    if (int64_t(now) < int64_t(Last)) return;
    const uint64_t r = now / Granularity * Granularity;
    Last = r;
    ++Depth;
    while (!Queue.empty() && Queue.begin()->first.first <= r) {
      const int32_t id = Queue.begin()->second;
      Where.erase(id);
      Queue.erase(Queue.begin());
      Current = id;
      run(id);
      Current = -1;
    }
    --Depth;
  }
  void Reset_Time(uint64_t time) {
    Queue.clear();
    Where.clear();
    Total = 0;
    Last = time / Granularity * Granularity;
  }
};

// What a task does when it runs, from a generator shared by all tasks of one side.
struct Decision {
  // 0 does nothing, 1 reschedules the running task ahead, 2 schedules another task ahead, 3
  // schedules another for a time at or before the pass, and 4 unschedules another.
  int Kind;
  int32_t Other;
  uint64_t Delay;
};

// Takes five numbers from the generator whatever it decides, so two generators with one seed stay
// in step as long as both sides run the same number of tasks. A quarter of the delays reach up to
// 1199 steps, which crosses the 350 steps of the ring into the heap, and the rest stay under 20
// steps. The last draw makes times unaligned, so rounding is exercised too.
Decision Decide(std::mt19937_64& random, int32_t tasks, uint64_t granularity) {
  Decision d;
  d.Kind = int(random() % 5);
  d.Other = int32_t(random() % uint64_t(tasks));
  const uint64_t steps = random() % 4 == 0 ? random() % 1200 : random() % 20;
  d.Delay = steps * granularity + random() % granularity;
  return d;
}

struct RandomCase {
  uint64_t Granularity = 1;
  bool Queue_Only;
  uint64_t Seed;
};

// GoogleTest finds this by argument-dependent lookup and prints it for a failing case instead of
// the raw bytes of the struct.
void PrintTo(const RandomCase& c, std::ostream* out) {
  *out << "granularity " << c.Granularity << (c.Queue_Only ? " queue-only" : "") << " seed " << c.Seed;
}

class TaskSchedulerRandomTest : public ::testing::TestWithParam<RandomCase> {};

// Gives the same 3000 random operations to the scheduler and to the model. Running tasks make
// changes of their own through Decide, from a separate generator per side. Once the sides run
// different tasks their generators drift apart, so the first difference matters and the logs are
// compared after each step.
TEST_P(TaskSchedulerRandomTest, RunsTheSameTasksInTheSameOrderAsTheReference) {
  const RandomCase param = GetParam();
  constexpr int32_t TASKS = 48;
  const uint64_t g = param.Granularity;
  TaskScheduler scheduler(2, T(g), param.Queue_Only);
  Reference reference;
  reference.Granularity = g;
  // The first two have to share a seed, since each feeds the decisions of one side. The third
  // picks the outer operations, drawn once and applied to both.
  std::mt19937_64 real_random(param.Seed), reference_random(param.Seed), steps(param.Seed * 7 + 1);
  std::vector<std::pair<int32_t, uint64_t>> real_log, reference_log;

  std::vector<RefCountPtr<IdTask>> tasks;
  for (int32_t id = 0; id < TASKS; ++id) tasks.push_back(RefCountPtr<IdTask>(new IdTask(id)));
  for (auto& task : tasks) {
    task->Action = [&](IdTask& self, KWTimeType now) {
      real_log.emplace_back(self.Id, now.Get_UInt64());
      const Decision d = Decide(real_random, TASKS, g);
      // The base is the rounded time of the pass and not the `now` that the task was given, to
      // match the model, which adds its delays to Last.
      const uint64_t base = scheduler.Get_Last_Service_Time().Get_UInt64();
      if (d.Kind == 1) {
        self.Set_Service_Time(T(base + d.Delay));
        scheduler.Schedule_Task(&self);
      } else if ((d.Kind == 2 || d.Kind == 3) && !tasks[size_t(d.Other)]->Is_Scheduled()) {
        // A scheduled task's time belongs to its scheduler.
        IdTask& other = *tasks[size_t(d.Other)];
        // The subtraction is limited to the base, so a long delay early in the run gives time 0
        // instead of wrapping round to a huge one.
        other.Set_Service_Time(T(d.Kind == 2 ? base + d.Delay : base - std::min(base, d.Delay)));
        scheduler.Schedule_Task(&other);
      } else if (d.Kind == 4) {
        scheduler.Unschedule_Task(tasks[size_t(d.Other)].Get());
      }
    };
  }
  // Has to mirror the Action above case by case. It needs no check that the other task is free,
  // because the model's Schedule refuses a queued id without changing its time.
  auto reference_run = [&](int32_t id, uint64_t now) {
    reference_log.emplace_back(id, now);
    const Decision d = Decide(reference_random, TASKS, g);
    const uint64_t base = reference.Last;
    if (d.Kind == 1) {
      reference.Schedule(id, base + d.Delay);
    } else if (d.Kind == 2 || d.Kind == 3) {
      reference.Schedule(d.Other, d.Kind == 2 ? base + d.Delay : base - std::min(base, d.Delay));
    } else if (d.Kind == 4) {
      reference.Unschedule(d.Other);
    }
  };

  uint64_t now = 0;
  for (int step = 0; step < 3000; ++step) {
    // Of ten values, 0 to 3 schedule and 4 unschedules. 9 resets the time in one case of ten, and
    // what remains runs a pass.
    const uint64_t op = steps() % 10;
    const int32_t id = int32_t(steps() % TASKS);
    if (op < 4) {
      const uint64_t last = reference.Last;
      const uint64_t time = steps() % 8 == 0 ? last - std::min(last, steps() % (50 * g))
                                             : last + steps() % (1300 * g);
      // The time of a scheduled task is part of the scheduler's order, so it must not be changed
      // from outside. Schedule_Task is still called below, to compare the refusals of both sides.
      if (!tasks[size_t(id)]->Is_Scheduled()) tasks[size_t(id)]->Set_Service_Time(T(time));
      EXPECT_EQ(scheduler.Schedule_Task(tasks[size_t(id)].Get()), reference.Schedule(id, time));
    } else if (op == 4) {
      scheduler.Unschedule_Task(tasks[size_t(id)].Get());
      reference.Unschedule(id);
    } else if (op == 9 && steps() % 10 == 0) {
      // Both sides drop their tasks here and start counting again, and `now` follows, so that
      // later passes are not before the reset time and ignored.
      const uint64_t time = now + steps() % (20 * g);
      scheduler.Reset_Time(T(time));
      reference.Reset_Time(time);
      now = time;
    } else {
      // A third of the gaps reach up to 1000 steps, enough to go round the whole ring more than
      // twice. The others are 0 to 3 steps, where 0 may service the same step again.
      const uint64_t gap = steps() % 3 == 0 ? steps() % 1001 : steps() % 4;
      now += gap * g + steps() % g;
      scheduler.Service(T(now));
      reference.Service(now, [&](int32_t run) { reference_run(run, now); });
    }
    ASSERT_EQ(real_log, reference_log) << "step " << step;
  }
  // Guards against a run in which hardly a task ran and two nearly empty logs agreed.
  EXPECT_GT(real_log.size(), 500u);
  for (auto& task : tasks) {
    EXPECT_EQ(task->Is_Scheduled(), reference.Where.count(task->Id) != 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskSchedulerRandomTest,
                         ::testing::Values(RandomCase{1, false, 1}, RandomCase{10, false, 2},
                                           RandomCase{7, false, 3}, RandomCase{10, true, 4},
                                           RandomCase{1, true, 5}),
                         [](const ::testing::TestParamInfo<RandomCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // names have to be distinct, which the seeds ensure.
                           return "Granularity" + std::to_string(info.param.Granularity) +
                                  (info.param.Queue_Only ? "QueueOnly" : "Cached") + "Seed" +
                                  std::to_string(info.param.Seed);
                         });

// Save and load ------------------------------------------------------------------------------

struct SavedScheduler {
  TaskScheduler Scheduler{2, T(10), false};
  std::vector<RefCountPtr<IdTask>> Tasks;
};

// Last service time 2000 puts the cache position at 1990, so the ring reaches up to 5490: 5000 and
// 2500 go to buckets and both tasks at 9000 to the heap. The pairs at 2030 and 9000 show whether
// scheduling order survives a save in each store.
void Fill(SavedScheduler& s, std::vector<int32_t>* log) {
  s.Scheduler.Reset_Time(T(2000));
  const uint64_t times[] = {2030, 2010, 9000, 2030, 5000, 2500, 9000, 2020};
  int32_t id = 100;
  for (uint64_t time : times) {
    s.Tasks.push_back(Make_Task(id++, time, log));
    ASSERT_TRUE(s.Scheduler.Schedule_Task(s.Tasks.back().Get()));
  }
}

// Saves a filled scheduler in each format, loads it into another and services both to the same
// time. Comparing order, places and back pointers shows that the loaded one needs no rescheduling
// to go on.
TEST_F(TaskSchedulerTest, SaveThenLoadRunsTheSameTasksInTheSameOrder) {
  // Every form the writer makes: plain, typed, big-endian, zlib (whole and in sections)
  // and XML.
  for (uint32_t flags : {0u, CHUNK_FLAG_TYPED, CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN, CHUNK_FLAG_BIG_ENDIAN,
                         uint32_t(CHUNK_ENCODING_ZLIB), CHUNK_ENCODING_ZLIB | CHUNK_FLAG_SECTIONED,
                         CHUNK_ENCODING_ZLIB | CHUNK_FLAG_SECTIONED | CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN,
                         CHUNK_FLAG_SECTIONED, uint32_t(CHUNK_ENCODING_XML)}) {
    std::vector<int32_t> original_log, loaded_log;
    SavedScheduler original;
    Fill(original, &original_log);
    bool saved = false;
    const Bytes bytes = signal_test::Write_Chunk_File(
        flags, [&](ChunkFileWriterClass& w) { return original.Scheduler.Save(w, SaveOptionsClass(true)); }, &saved);
    ASSERT_TRUE(saved) << flags;

    // Built with a different growth step, granularity and mode, so that the values checked below
    // can only have come from the save.
    TaskScheduler loaded(7, T(3), true);
    ASSERT_TRUE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
      return loaded.Load(r, SaveOptionsClass());
    })) << flags;
    SaveLoadClass::Process_Pointer_Fixups(nullptr);
    EXPECT_EQ(loaded.Get_Granularity().Get_UInt64(), 10u);
    EXPECT_FALSE(loaded.Is_Queue_Only());
    EXPECT_EQ(loaded.Get_Growth_Step(), 2u);
    // The count has to come back as well, or tasks scheduled after the load would get low counts
    // and run before older ones of the same time.
    EXPECT_EQ(loaded.Get_Total_Task_Count(), 8u);
    EXPECT_EQ(loaded.Get_Last_Service_Time().Get_UInt64(), 2000u);
    EXPECT_EQ(loaded.Get_Cache_Position(), 1990u);
    EXPECT_EQ(loaded.Get_Priority_Queue().Get_Count(), original.Scheduler.Get_Priority_Queue().Get_Count());
    for (uint32_t b = 0; b < MAX_PRIORITY_CACHE; ++b) {
      ASSERT_EQ(loaded.Get_Priority_Cache(b).Get_Count(), original.Scheduler.Get_Priority_Cache(b).Get_Count());
      for (auto it = loaded.Get_Priority_Cache(b).Begin(); !it.Is_End(); it.Next()) {
        auto* task = static_cast<IdTask*>(it.Get_Member());
        // The log is a pointer of this test's process, so each loaded task has to be given one
        // before the pass. The same is done for the heap below.
        task->Log = &loaded_log;
        EXPECT_EQ(task->Get_Heap_Index(), BUCKET + int32_t(b));
        EXPECT_EQ(task->Get_Scheduler(), &loaded);
      }
    }
    for (uint32_t p = 1; p <= loaded.Get_Priority_Queue().Get_Count(); ++p) {
      auto* task = static_cast<IdTask*>(loaded.Get_Priority_Queue().Get_At(p));
      task->Log = &loaded_log;
      EXPECT_EQ(task->Get_Heap_Index(), int32_t(p));
      EXPECT_EQ(task->Get_Scheduler(), &loaded);
    }
    original.Scheduler.Service(T(20000));
    loaded.Service(T(20000));
    EXPECT_EQ(loaded_log, original_log) << flags;
    // By time: 2010 is task 101, 2020 is 107, 2030 is 100 and then 103, 2500 is 105, 5000 is 104,
    // and 9000 is 102 and then 106.
    EXPECT_EQ(original_log, (std::vector<int32_t>{101, 107, 100, 103, 105, 104, 102, 106}));
    // The next format writes the same kinds of objects again, so neither the remembered pointers
    // nor the list of saved objects may carry over.
    SaveLoadClass::Reset();
    SaveLoadClass::Clear_Saved_Objects();
  }
}

// One expected micro chunk value.
struct MicroValue {
  uint8_t Id;
  // Two more kinds are understood: 's' compares the length of a string, and 'p' whether a saved
  // pointer key is nonzero, since its value differs from run to run.
  char Kind;  // 'q' u64, 'l' u32, 't' time, 'b' bool
  uint64_t Value;
};

// Reads the micro chunks of the chunk the caller has open and requires exactly the expected ones,
// in order. Each value is widened to 64 bits for the comparison. The chunk stays open, so closing
// it is up to the caller. The check against the list's size comes first, so an extra micro chunk
// fails the test instead of reading past the end.
void Expect_Micro_Values(ChunkFileReaderClass& r, const std::vector<MicroValue>& expected, const char* where) {
  size_t i = 0;
  while (r.Open_Micro_Chunk()) {
    ASSERT_LT(i, expected.size()) << where;
    const MicroValue& e = expected[i++];
    EXPECT_EQ(r.Get_Current_Micro_Chunk_ID(), e.Id) << where;
    uint64_t q = 0;
    uint32_t l = 0;
    KWTimeType t;
    bool b = false;
    switch (e.Kind) {
      case 'q': EXPECT_TRUE(r.Read_UInt64(q)) << where; break;
      case 'l': EXPECT_TRUE(r.Read_UInt32(l)) << where; q = l; break;
      case 't': EXPECT_TRUE(r.Read_Time(t)) << where; q = t.Get_UInt64(); break;
      case 'b': EXPECT_TRUE(r.Read_Bool(b)) << where; q = b; break;
      case 's': { KW_string s; EXPECT_TRUE(r.Read_String(s)) << where; q = s.size(); break; }
      case 'p': EXPECT_TRUE(r.Read_Pointer(l)) << where; q = l != 0; break;
    }
    EXPECT_EQ(q, e.Value) << where << " micro " << int(e.Id);
    r.Close_Micro_Chunk();
  }
  EXPECT_EQ(i, expected.size()) << where;
}

TEST_F(TaskSchedulerTest, AHugeGrowthStepFromASaveGrowsTheHeapOnlyAsNeeded) {
  // The step is saved as passed; scheduling after such a load must not ask for 2^32 elements.
  TaskScheduler original(0xFFFFFFFFu, T(10), false);
  bool saved = false;
  const Bytes bytes = signal_test::Write_Chunk_File(
      0, [&](ChunkFileWriterClass& w) { return original.Save(w, SaveOptionsClass(true)); }, &saved);
  ASSERT_TRUE(saved);
  TaskScheduler loaded(2, T(10), false);
  ASSERT_TRUE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
    return loaded.Load(r, SaveOptionsClass());
  }));
  EXPECT_EQ(loaded.Get_Growth_Step(), 0xFFFFFFFFu);
  std::vector<RefCountPtr<IdTask>> tasks;
  // 100010 to 100030 lie far outside the ring of 3500, so each task goes to the heap and makes it
  // grow.
  for (int32_t id = 1; id <= 3; ++id) {
    tasks.push_back(Make_Task(id, 100000 + uint64_t(id) * 10, &Log));
    ASSERT_TRUE(loaded.Schedule_Task(tasks.back().Get()));
  }
  EXPECT_EQ(loaded.Get_Priority_Queue().Get_Count(), 3u);
  EXPECT_EQ(loaded.Get_Priority_Queue().Get_At(1), tasks[0].Get());
}

// Walks the saved chunks by id and fixes the layout: the scheduler's own values, then the buckets,
// then the heap. A change in ids, order or widths fails here even when save and load still agree
// with each other, which would leave older saves unreadable.
TEST_F(TaskSchedulerTest, TheSaveHoldsThePartsChunksInOrder) {
  for (uint32_t flags : {CHUNK_FLAG_TYPED, CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN}) {
    TaskScheduler scheduler(3, T(10), false);
    scheduler.Reset_Time(T(2000));
    RefCountPtr<IdTask> bucket_task = Make_Task(1, 2030, &Log);
    RefCountPtr<IdTask> heap_task = Make_Task(2, 9000, &Log);
    scheduler.Schedule_Task(bucket_task.Get());
    scheduler.Schedule_Task(heap_task.Get());
    const Bytes bytes = signal_test::Write_Chunk_File(
        flags, [&](ChunkFileWriterClass& w) { return scheduler.Save(w, SaveOptionsClass(true)); });
    const uint32_t key = Scheduled_Task_Factory_Key<IdTask>();

    // Reads one saved task, which is a creation chunk with the factory key and then a data chunk
    // with the task's fields. Bucket and heap use different ids for the same parts, 6, 8 and 7
    // against 3, 2 and 4, hence the parameters. Closing the data chunk after its first inner chunk
    // skips what a derived task adds.
    auto expect_task = [&](ChunkFileReaderClass& r, uint32_t creation, uint8_t key_id, uint32_t data,
                           uint64_t time, uint32_t index, uint64_t count) {
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), creation);
      Expect_Micro_Values(r, {{key_id, 'l', key}, {uint8_t(key_id + 1), 's', 16}}, "creation");
      r.Close_Chunk();
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), data);
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), 0u);
      Expect_Micro_Values(r, {{0, 'p', 1}, {1, 't', time}, {2, 'l', index}, {3, 'q', count}}, "task");
      r.Close_Chunk();
      r.Close_Chunk();
    };

    signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), 0u);
      // In order: 350 buckets, 2 tasks scheduled so far, cache position 1990, last service time
      // 2000, growth step 3, granularity 10, and not queue-only.
      Expect_Micro_Values(r, {{0, 'q', 350}, {1, 'q', 2}, {2, 'l', 1990}, {3, 't', 2000}, {4, 'l', 3},
                              {5, 't', 10}, {6, 'b', 0}}, "atomic");
      r.Close_Chunk();
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), 2u);
      // Empty buckets are written too, each with its number, so the reader meets all 350 of them.
      for (uint32_t b = 0; b < MAX_PRIORITY_CACHE; ++b) {
        ASSERT_TRUE(r.Open_Chunk());
        EXPECT_EQ(r.Get_Current_Chunk_ID(), 3u);
        ASSERT_TRUE(r.Open_Chunk());
        EXPECT_EQ(r.Get_Current_Chunk_ID(), 4u);
        Expect_Micro_Values(r, {{7, 'q', b}}, "bucket");
        r.Close_Chunk();
        // Time 2030 with granularity 10 is step 203, which is below 350 and so also the bucket
        // number.
        if (b == 203) {
          ASSERT_TRUE(r.Open_Chunk());
          EXPECT_EQ(r.Get_Current_Chunk_ID(), 5u);
          expect_task(r, 6, 8, 7, 2030, 0x80000000u + 203, 1);
          r.Close_Chunk();
        }
        EXPECT_FALSE(r.Open_Chunk()) << "bucket " << b;
        r.Close_Chunk();
      }
      r.Close_Chunk();
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), 1u);
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), 1u);
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), 2u);
      // The heap task is alone there, so it has place 1, and it was scheduled second, so it has
      // count 2.
      expect_task(r, 3, 2, 4, 9000, 1, 2);
      r.Close_Chunk();
      r.Close_Chunk();
      r.Close_Chunk();
      EXPECT_FALSE(r.Open_Chunk());
    });
  }
}

// The signal makes the manager schedule a service task of its own. A save leaves that task out,
// reports it once as a non-fatal assert and still succeeds, and the file loads with just the
// ordinary task. Both modes are tried because buckets and heap are written separately.
TEST_F(TaskSchedulerTest, TheManagersPendingTaskIsLeftOutOfASaveThatSucceeds) {
  for (bool far : {false, true}) {
    TaskScheduler scheduler(2, T(10), far);
    scheduler.Reset_Time(T(2000));
    RefCountPtr<IdTask> kept = Make_Task(7, 2100, &Log);
    scheduler.Schedule_Task(kept.Get());
    SignalGenerator generator;
    DeferredCallbackManagerClass manager(1, &scheduler);
    manager.Register_Generator(0, &generator, OBJECT_CREATED);
    Signal(&generator, OBJECT_CREATED, nullptr);
    ASSERT_NE(manager.Get_Service_Task(), nullptr);
    ASSERT_EQ(manager.Get_Service_Task()->Get_Heap_Index() > 0, far) << "in the heap when queue-only";

    AssertRecorder asserts;
    bool saved = false;
    const Bytes bytes = signal_test::Write_Chunk_File(
        0, [&](ChunkFileWriterClass& w) { return scheduler.Save(w, SaveOptionsClass()); }, &saved);
    EXPECT_TRUE(saved);
    ASSERT_EQ(asserts.Count(), 1u);
    EXPECT_FALSE(asserts.Asserts()[0].Fatal);
    EXPECT_NE(asserts.Asserts()[0].Problem.find("DeferredCallbackManagerServiceTask"), std::string::npos);

    TaskScheduler loaded(2, T(10), false);
    ASSERT_TRUE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) { return loaded.Load(r, SaveOptionsClass()); }));
    EXPECT_EQ(asserts.Count(), 1u);
    std::vector<int32_t> loaded_log;
    // Counts the loaded tasks over both stores, since the loaded scheduler takes its mode from the
    // save and the task may be in either.
    uint32_t count = loaded.Get_Priority_Queue().Get_Count();
    for (uint32_t b = 0; b < MAX_PRIORITY_CACHE; ++b) count += uint32_t(loaded.Get_Priority_Cache(b).Get_Count());
    EXPECT_EQ(count, 1u);
    SaveLoadClass::Reset();
    SaveLoadClass::Clear_Saved_Objects();
  }
}

// Hostile loads ------------------------------------------------------------------------------

struct HostileCase {
  const char* Name;
  std::function<bool(ChunkFileWriterClass&)> Write;
};

// The writes are chained, so the first failure stops the rest and leaves the micro chunk open.
// Callers only pass the false on.
bool Micro_U64(ChunkFileWriterClass& w, uint8_t id, uint64_t value) {
  return w.Open_Micro_Chunk(id) && w.Write_UInt64(value) && w.Close_Micro_Chunk();
}

// Writes only the bucket count and the granularity of the scheduler's values, the two that the
// cases below falsify.
bool Atomic(ChunkFileWriterClass& w, uint64_t caches, uint64_t granularity) {
  return w.Open_Chunk(0) && Micro_U64(w, 0, caches) && w.Open_Micro_Chunk(5) &&
         w.Write_Time(T(granularity)) && w.Close_Micro_Chunk() && w.Close_Chunk();
}

// Writes a bucket list with a single bucket and one task in it. `bucket_first` puts the bucket's
// number before or after the task, and `creation` false leaves out the chunk that names the
// factory, so the data has no task to go to. The calls stand before `&& ok`, so later parts are
// still written after a failure and the chunks stay nested as intended.
bool Bucket_With_Task(ChunkFileWriterClass& w, bool bucket_first, uint64_t bucket, uint32_t key, bool creation) {
  bool ok = w.Open_Chunk(2) && w.Open_Chunk(3);
  auto write_bucket = [&] { return w.Open_Chunk(4) && Micro_U64(w, 7, bucket) && w.Close_Chunk(); };
  if (bucket_first) ok = write_bucket() && ok;
  ok = w.Open_Chunk(5) && ok;
  if (creation) ok = w.Open_Chunk(6) && w.Open_Micro_Chunk(8) && w.Write_UInt32(key) && w.Close_Micro_Chunk() && w.Close_Chunk() && ok;
  ok = w.Open_Chunk(7) && w.Open_Chunk(0) && Micro_U64(w, 3, 1) && w.Close_Chunk() && w.Close_Chunk() && ok;
  ok = w.Close_Chunk() && ok;
  if (!bucket_first) ok = write_bucket() && ok;
  return w.Close_Chunk() && w.Close_Chunk() && ok;
}

// Files the scheduler could not have written, one per way a load fails.
std::vector<HostileCase> Hostile_Cases() {
  const uint32_t key = Scheduled_Task_Factory_Key<IdTask>();
  const HostileCase cases[] = {
      {"cache count 349", [](ChunkFileWriterClass& w) { return Atomic(w, 349, 10) && Bucket_With_Task(w, true, 1, 0, false); }},
      {"buckets before the count", [key](ChunkFileWriterClass& w) { return Bucket_With_Task(w, true, 1, key, true) && Atomic(w, 350, 10); }},
      {"granularity 0", [](ChunkFileWriterClass& w) { return Atomic(w, 350, 0); }},
      {"bucket -1", [key](ChunkFileWriterClass& w) { return Atomic(w, 350, 10) && Bucket_With_Task(w, true, ~uint64_t(0), key, true); }},
      {"bucket 350", [key](ChunkFileWriterClass& w) { return Atomic(w, 350, 10) && Bucket_With_Task(w, true, 350, key, true); }},
      {"task before its bucket", [key](ChunkFileWriterClass& w) { return Atomic(w, 350, 10) && Bucket_With_Task(w, false, 3, key, true); }},
      {"unknown key", [](ChunkFileWriterClass& w) { return Atomic(w, 350, 10) && Bucket_With_Task(w, true, 3, 0x12345678, true); }},
      {"data without a task", [](ChunkFileWriterClass& w) { return Atomic(w, 350, 10) && Bucket_With_Task(w, true, 3, 0, false); }},
      {"heap data without a task", [](ChunkFileWriterClass& w) {
         return Atomic(w, 350, 10) && w.Open_Chunk(1) && w.Open_Chunk(1) && w.Open_Chunk(2) && w.Open_Chunk(4) &&
                w.Open_Chunk(0) && Micro_U64(w, 3, 1) && w.Close_Chunk() && w.Close_Chunk() && w.Close_Chunk() &&
                w.Close_Chunk() && w.Close_Chunk();
       }},
  };
  // Copied out of a const array, so each caller gets cases of its own that do not refer to this
  // function's locals.
  return std::vector<HostileCase>(std::begin(cases), std::end(cases));
}

// A failed load leaves an empty scheduler and not its former contents: the task scheduled
// beforehand is dropped, and both the heap and all the buckets are empty. Asserts may be recorded,
// but none may be fatal.
TEST_F(TaskSchedulerTest, HostileLoadsFailCleanly) {
  const std::vector<HostileCase> cases = Hostile_Cases();
  for (const HostileCase& c : cases) {
    for (uint32_t flags : {0u, CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN}) {
      const Bytes bytes = signal_test::Write_Chunk_File(flags, c.Write);
      TaskScheduler scheduler(2, T(10), false);
      RefCountPtr<IdTask> before = Make_Task(1, 50, &Log);
      scheduler.Schedule_Task(before.Get());
      AssertRecorder asserts;
      EXPECT_FALSE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
        return scheduler.Load(r, SaveOptionsClass());
      })) << c.Name;
      for (const RecordedAssert& a : asserts.Asserts()) EXPECT_FALSE(a.Fatal) << c.Name << " " << a.Expression;
      EXPECT_EQ(before->Get_Heap_Index(), -1) << c.Name;
      EXPECT_EQ(scheduler.Get_Priority_Queue().Get_Count(), 0u) << c.Name;
      for (uint32_t b = 0; b < MAX_PRIORITY_CACHE; ++b) EXPECT_TRUE(scheduler.Get_Priority_Cache(b).Is_Empty()) << c.Name;
      SaveLoadClass::Reset();
    }
  }
}

// A scheduler is usually one part of a larger save. If a failed load left its inner chunks open,
// the caller's Close_Chunk would close the wrong one and the rest of the file would be misread. So
// a sibling chunk with a known value follows and has to be read correctly.
TEST_F(TaskSchedulerTest, AFailedLoadLeavesTheReaderAtTheDepthItFound) {
  for (const HostileCase& c : Hostile_Cases()) {
    for (uint32_t flags : {0u, CHUNK_FLAG_TYPED}) {
      // The hostile scheduler inside a chunk of the caller's, then a sibling.
      const Bytes bytes = signal_test::Write_Chunk_File(flags, [&](ChunkFileWriterClass& w) {
        return w.Open_Chunk(10) && c.Write(w) && w.Close_Chunk() && w.Open_Chunk(11) && w.Write_UInt32(0x51B11) &&
               w.Close_Chunk();
      });
      TaskScheduler scheduler(2, T(10), false);
      AssertRecorder asserts;
      signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
        EXPECT_TRUE(r.Open_Chunk()) << c.Name;
        const int32_t depth = r.Get_Depth();
        EXPECT_FALSE(scheduler.Load(r, SaveOptionsClass())) << c.Name;
        EXPECT_EQ(r.Get_Depth(), depth) << c.Name;
        EXPECT_TRUE(r.Close_Chunk()) << c.Name;
        EXPECT_TRUE(r.Open_Chunk()) << c.Name;
        EXPECT_EQ(r.Get_Current_Chunk_ID(), 11u) << c.Name;
        uint32_t value = 0;
        EXPECT_TRUE(r.Read_UInt32(value) && value == 0x51B11u) << c.Name;
        return true;
      });
      SaveLoadClass::Reset();
    }
  }
}

// The destructor has to clear the back pointer of tasks in both stores. 20 with granularity 10
// goes to bucket 2, and 100000 to the heap.
TEST_F(TaskSchedulerTest, TasksTheCallerHoldsLoseTheirSchedulerWithIt) {
  RefCountPtr<IdTask> cached = Make_Task(1, 20, &Log);
  RefCountPtr<IdTask> queued = Make_Task(2, 100000, &Log);
  {
    TaskScheduler scheduler(2, T(10), false);
    ASSERT_TRUE(scheduler.Schedule_Task(cached.Get()));
    ASSERT_TRUE(scheduler.Schedule_Task(queued.Get()));
    ASSERT_EQ(cached->Get_Heap_Index(), BUCKET + 2);
    ASSERT_EQ(queued->Get_Heap_Index(), 1);
    ASSERT_EQ(cached->Get_Scheduler(), &scheduler);
    ASSERT_EQ(queued->Get_Scheduler(), &scheduler);
  }
  for (IdTask* task : {cached.Get(), queued.Get()}) {
    EXPECT_EQ(task->Get_Scheduler(), nullptr) << task->Id;
    EXPECT_EQ(task->Get_Heap_Index(), -1) << task->Id;
    EXPECT_EQ(task->Get_Ref_Count(), 1) << task->Id;
  }
}

// Cuts a good save at every seventh byte, starting with an empty file. When the load reports
// failure the heap has to be empty, and in either case a pass afterwards has to work on the state
// that was left.
TEST_F(TaskSchedulerTest, TruncatedSavesNeverLoadHalfAScheduler) {
  std::vector<int32_t> log;
  SavedScheduler original;
  Fill(original, &log);
  const Bytes bytes = signal_test::Write_Chunk_File(
      CHUNK_FLAG_TYPED, [&](ChunkFileWriterClass& w) { return original.Scheduler.Save(w, SaveOptionsClass(true)); });
  for (size_t cut = 0; cut < bytes.size(); cut += 7) {
    const Bytes part(bytes.begin(), bytes.begin() + long(cut));
    TaskScheduler scheduler(2, T(10), false);
    AssertRecorder asserts;
    const bool loaded = signal_test::Read_Chunk_File(part, [&](ChunkFileReaderClass& r) {
      return scheduler.Load(r, SaveOptionsClass());
    });
    if (!loaded) {
      EXPECT_EQ(scheduler.Get_Priority_Queue().Get_Count(), 0u) << cut;
    }
    scheduler.Service(T(100000));
    SaveLoadClass::Reset();
  }
}

// Factory keys ------------------------------------------------------------------------------

struct KeyCase {
  const char* Name;
  uint32_t Key;
};

// Defines a task type that does nothing when run. FACTORY_NAME is made from the class name by the
// preprocessor, so renaming such a class changes its key and fails the comparison below.
#define KW_TEST_TASK(NAME)                                         \
  class NAME : public ScheduledTaskImpl<NAME> {                    \
   public:                                                         \
    static constexpr char FACTORY_NAME[] = #NAME;                  \
    void Service_Impl(KWTimeType) override {}                      \
  };
KW_TEST_TASK(TreeCullServiceTask)
KW_TEST_TASK(FireRPCCallbacksTaskClass)
KW_TEST_TASK(UpdateRPCProgressTaskClass)
#undef KW_TEST_TASK

TEST(ScheduledTaskFactoryTest, KeysAreTheNamesCRCsFromEveryThread) {
  const KeyCase cases[] = {{"TreeCullServiceTask", 0x19F2A9DA},
                           {"DeferredCallbackManagerServiceTask", 0x28169618},
                           {"FireRPCCallbacksTaskClass", 0xE4BC832C},
                           {"UpdateRPCProgressTaskClass", 0xA1E1F07D}};
  // Each thread writes only its own slot, and the outer vector is sized beforehand, so no lock is
  // needed. The results are read after the join. Asking from eight threads at once also covers the
  // first use of a key, whichever thread makes it.
  std::vector<std::vector<uint32_t>> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&seen, t] {
      seen[t] = {Scheduled_Task_Factory_Key<TreeCullServiceTask>(),
                 Scheduled_Task_Factory_Key<DeferredCallbackManagerServiceTask>(),
                 Scheduled_Task_Factory_Key<FireRPCCallbacksTaskClass>(),
                 Scheduled_Task_Factory_Key<UpdateRPCProgressTaskClass>()};
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < 8; ++t) {
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[t][i], cases[i].Key) << cases[i].Name << " thread " << t;
  }
  TreeCullServiceTask tree;
  EXPECT_EQ(tree.Get_Factory_Key(), 0x19F2A9DAu);
  EXPECT_STREQ(tree.Get_Factory_Key_Verbose(), "TreeCullServiceTask");

  EXPECT_FALSE(Has_Factory_Method(0x19F2A9DA));
  ASSERT_TRUE(Register_Scheduled_Task_Factory<TreeCullServiceTask>());
  EXPECT_TRUE(Has_Factory_Method(0x19F2A9DA));
  ScheduledTaskClass* made = Create_Scheduled_Task(0x19F2A9DA);
  ASSERT_NE(made, nullptr);
  // A task from the factory starts with no references, so whoever asked for it has to take one.
  // Nobody does here, which is why it can be deleted directly below.
  EXPECT_EQ(made->Get_Ref_Count(), 0);
  EXPECT_EQ(made->Get_Heap_Index(), -1);
  EXPECT_NE(dynamic_cast<TreeCullServiceTask*>(made), nullptr);
  delete made;
  EXPECT_EQ(Create_Scheduled_Task(0xE4BC832C), nullptr) << "no factory for the RPC task";
  // Takes the factory out of the shared table, so that the check for its absence above holds again
  // when the test is repeated in one process.
  TheScheduledTaskFactory.Unregister(0x19F2A9DA);
}

TEST_F(TaskSchedulerTest, ATaskLoadRestoresItsFieldsAndMapsItsOldKey) {
  RefCountPtr<IdTask> task = Make_Task(5, 1234, &Log);
  // Set by hand, without a scheduler. The task's own Load restores the number as it is, and
  // putting the task in that place is the scheduler's part.
  task->Set_Heap_Index(BUCKET + 17);
  // Wider than 32 bits, so a count cut short on the way would show.
  task->Set_Task_Count(0x123456789ull);
  const Bytes bytes = signal_test::Write_Chunk_File(CHUNK_FLAG_TYPED, [&](ChunkFileWriterClass& w) {
    return task->Save(w, SaveOptionsClass());
  });
  // The key is asked for through the base class pointer, because the load registers the task under
  // that type and a derived pointer need not have the same address.
  const uint32_t old_key = SaveLoadClass::Get_Save_Key(static_cast<ScheduledTaskClass*>(task.Get()));
  RefCountPtr<IdTask> copy(new IdTask());
  ASSERT_TRUE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) { return copy->Load(r, SaveOptionsClass()); }));
  EXPECT_EQ(copy->Get_Service_Time().Get_UInt64(), 1234u);
  EXPECT_EQ(copy->Get_Heap_Index(), BUCKET + 17);
  EXPECT_EQ(copy->Get_Task_Count(), 0x123456789ull);
  EXPECT_EQ(copy->Id, 5);
  EXPECT_EQ(SaveLoadClass::Map_Pointer<ScheduledTaskClass>(old_key, __FILE__, __LINE__), copy.Get());
}


// Keys of freed tasks ------------------------------------------------------------------------

namespace keyed {

// Stands in the file as the saved pointer of the task. Loading maps it to the new object, and a
// holder asks for that object by the same number.
constexpr uint32_t TASK_KEY = 42;

// The data chunk of an IdTask of id 7 whose own key is 42; `broken` cuts its time short.
bool Task_Data(ChunkFileWriterClass& w, bool broken) {
  bool ok = w.Open_Chunk(0) && w.Open_Micro_Chunk(0) && w.Write_Pointer(TASK_KEY) && w.Close_Micro_Chunk() &&
            w.Open_Micro_Chunk(1) && (broken ? w.Write_UInt32(1) : w.Write_Time(T(30))) && w.Close_Micro_Chunk() &&
            w.Close_Chunk();
  return ok && w.Open_Chunk(1) && w.Open_Micro_Chunk(0) && w.Write_Int32(7) && w.Close_Micro_Chunk() && w.Close_Chunk();
}

// A bucket list (chunk 3) with its number before or after one task of the factory key.
bool Bucket(ChunkFileWriterClass& w, uint64_t number, uint32_t factory, bool number_first) {
  // The number's own chunk is built apart, so it can go on either side of the task. A task that
  // comes before its number has no bucket to go to, and the load fails.
  auto write_number = [&] { return w.Open_Chunk(4) && Micro_U64(w, 7, number) && w.Close_Chunk(); };
  bool ok = w.Open_Chunk(3) && (!number_first || write_number());
  ok = ok && w.Open_Chunk(5) && w.Open_Chunk(6) && w.Open_Micro_Chunk(8) && w.Write_UInt32(factory) &&
       w.Close_Micro_Chunk() && w.Close_Chunk() && w.Open_Chunk(7) && Task_Data(w, false) && w.Close_Chunk() &&
       w.Close_Chunk();
  return ok && (number_first || write_number()) && w.Close_Chunk();
}

// Atomic data (350 buckets, granularity 10), then chunk 2 with bucket 3 holding the
// task, then what `more` adds inside chunk 2.
bool Cache(ChunkFileWriterClass& w, const std::function<bool(ChunkFileWriterClass&)>& more) {
  // The task in bucket 3 is complete and its key is registered by the time the reader reaches what
  // `more` adds. That makes the later failure free a task whose key is already known.
  return Atomic(w, 350, 10) && w.Open_Chunk(2) && Bucket(w, 3, Scheduled_Task_Factory_Key<IdTask>(), true) &&
         (!more || more(w)) && w.Close_Chunk();
}

// Atomic data, then the task in the priority queue (chunk 1).
bool Heap(ChunkFileWriterClass& w, bool broken) {
  return Atomic(w, 350, 10) && w.Open_Chunk(1) && w.Open_Chunk(1) && w.Open_Chunk(2) && w.Open_Chunk(3) &&
         w.Open_Micro_Chunk(2) && w.Write_UInt32(Scheduled_Task_Factory_Key<IdTask>()) && w.Close_Micro_Chunk() &&
         w.Close_Chunk() && w.Open_Chunk(4) && Task_Data(w, broken) && w.Close_Chunk() && w.Close_Chunk() &&
         w.Close_Chunk() && w.Close_Chunk();
}

struct Save {
  const char* Fixture;
  // Whether the load should succeed. In the invalid saves a task is read at least in part before
  // the failure.
  bool Valid;
  std::function<bool(ChunkFileWriterClass&)> Write;
};

// Entries 0 and 4, the two valid saves, are picked by position in a test below, so new entries
// belong at the end.
const Save SAVES[] = {
    {"scheduler_keyed_task_in_bucket.chunk", true, [](ChunkFileWriterClass& w) { return Cache(w, nullptr); }},
    {"scheduler_keyed_task_then_bucket_350.chunk", false,
     [](ChunkFileWriterClass& w) {
       return Cache(w, [](ChunkFileWriterClass& v) {
         return v.Open_Chunk(3) && v.Open_Chunk(4) && Micro_U64(v, 7, 350) && v.Close_Chunk() && v.Close_Chunk();
       });
     }},
    {"scheduler_keyed_task_then_task_before_bucket.chunk", false,
     [](ChunkFileWriterClass& w) {
       return Cache(w, [](ChunkFileWriterClass& v) { return Bucket(v, 4, Scheduled_Task_Factory_Key<IdTask>(), false); });
     }},
    {"scheduler_keyed_task_then_unknown_factory.chunk", false,
     [](ChunkFileWriterClass& w) { return Cache(w, [](ChunkFileWriterClass& v) { return Bucket(v, 4, 0x12345678, true); }); }},
    {"scheduler_keyed_task_in_heap.chunk", true, [](ChunkFileWriterClass& w) { return Heap(w, false); }},
    {"scheduler_keyed_task_failing_in_heap.chunk", false, [](ChunkFileWriterClass& w) { return Heap(w, true); }},
};

// Asks for a ScheduledTaskClass under key 42, as a task's holder does.
struct Holder {
  ScheduledTaskClass* Task = nullptr;
  // Registers the address of Task, so the holder must not move or go away before the fixups are
  // processed. The fixup gives the pointer a reference of its own, which the destructor releases.
  void Request() { SaveLoadClass::Request_Ref_Counted_Pointer_Fixup(&Task, TASK_KEY, __FILE__, __LINE__); }
  ~Holder() {
    if (Task != nullptr) Task->Release_Ref();
  }
};

// The loaded task: bucket 3's head or the heap's top.
ScheduledTaskClass* Loaded_Task(const TaskScheduler& scheduler) {
  // Returns a plain pointer without a reference, good only while the scheduler holds the task. For
  // an empty scheduler, as after a failed load, the tests expect null.
  if (auto* head = static_cast<ScheduledTaskClass*>(scheduler.Get_Priority_Cache(3).Get_Head())) return head;
  return scheduler.Get_Priority_Queue().Get_Top();
}

}  // namespace keyed

// A load registers each task's old key, and a load that fails or a scheduler that goes away frees
// the task before the fixups run. Its key has to go with it, or a holder would be given freed
// memory. Each save is tried loaded once, loaded twice, and with the scheduler destroyed before
// the fixups.
TEST_F(TaskSchedulerTest, NoKeyResolvesToATaskALoadFreed) {
  enum class Order { ONCE, TWICE, FREED_BEFORE_FIXUPS };
  for (const keyed::Save& save : keyed::SAVES) {
    const Bytes bytes = signal_test::Write_Chunk_File(0, save.Write);
    // The fixture files have to equal what the writers above produce, byte for byte, so a change
    // on either side is noticed.
    EXPECT_EQ(signal_test::Read_Test_Data(save.Fixture), bytes) << save.Fixture << ": the layout the fixture holds";
    for (Order order : {Order::ONCE, Order::TWICE, Order::FREED_BEFORE_FIXUPS}) {
      const std::string name = std::string(save.Fixture) + " order " + std::to_string(int(order));
      auto scheduler = std::make_unique<TaskScheduler>(2, T(10), false);
      AssertRecorder asserts;
      Set_Scheduling_Suspended(true);
      // The second load frees the task of the first while registering another under the same key
      // 42. The holder has to get the second one.
      const int loads = order == Order::TWICE ? 2 : 1;
      for (int i = 0; i < loads; ++i) {
        EXPECT_EQ(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
                    return scheduler->Load(r, SaveOptionsClass());
                  }),
                  save.Valid)
            << name;
      }
      ScheduledTaskClass* live = keyed::Loaded_Task(*scheduler);
      EXPECT_EQ(live != nullptr, save.Valid) << name;
      if (order == Order::FREED_BEFORE_FIXUPS) {
        scheduler.reset();
        // The task went with its scheduler, so from here on null is the only right answer for the
        // holder.
        live = nullptr;
      }
      keyed::Holder holder;
      holder.Request();
      SaveLoadClass::Process_Pointer_Fixups(nullptr);
      Set_Scheduling_Suspended(false);
      // A live task, or null as for an unknown key (reported, never fatal).
      EXPECT_EQ(holder.Task, live) << name;
      if (live != nullptr) {
        EXPECT_EQ(static_cast<IdTask*>(live)->Id, 7) << name;
      }
      for (const RecordedAssert& a : asserts.Asserts()) EXPECT_FALSE(a.Fatal) << name << " " << a.Expression;
      SaveLoadClass::Reset();
    }
  }
}

// A task the scheduler frees between its load and the fixups, by a pass that runs it
// or by an unscheduling, takes its key with it: the holder gets null.
TEST_F(TaskSchedulerTest, NoKeyResolvesToATaskAPassOrUnschedulingFreedBeforeTheFixups) {
  enum class Drop { PASS_WHILE_SUSPENDED, PASS, UNSCHEDULED };
  const keyed::Save* valid[] = {&keyed::SAVES[0], &keyed::SAVES[4]};
  for (const keyed::Save* save : valid) {
    ASSERT_TRUE(save->Valid) << save->Fixture;
    const Bytes bytes = signal_test::Write_Chunk_File(0, save->Write);
    for (Drop drop : {Drop::PASS_WHILE_SUSPENDED, Drop::PASS, Drop::UNSCHEDULED}) {
      const std::string name = std::string(save->Fixture) + " drop " + std::to_string(int(drop));
      TaskScheduler scheduler(2, T(10), false);
      Set_Scheduling_Suspended(true);
      ASSERT_TRUE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
        return scheduler.Load(r, SaveOptionsClass());
      })) << name;
      ScheduledTaskClass* live = keyed::Loaded_Task(scheduler);
      ASSERT_NE(live, nullptr) << name;
      // Unschedule_Task does nothing while scheduling is suspended, so the switch has to be off
      // for that case. A pass runs its due tasks in either state, and so it is tried in both.
      if (drop != Drop::PASS_WHILE_SUSPENDED) Set_Scheduling_Suspended(false);
      if (drop == Drop::UNSCHEDULED) {
        scheduler.Unschedule_Task(live);
      } else {
        // The task is due at 30: this pass runs it, and nothing schedules it again.
        scheduler.Service(T(100));
      }
      Set_Scheduling_Suspended(true);
      keyed::Holder holder;
      holder.Request();
      SaveLoadClass::Process_Pointer_Fixups(nullptr);
      Set_Scheduling_Suspended(false);
      // The only reference was the scheduler's: the key resolves as an unknown one.
      EXPECT_EQ(holder.Task, nullptr) << name << ": the holder was handed the freed task";
      // Only reached when the check above has failed. Clearing the pointer keeps the holder's
      // destructor from releasing a reference on the freed task.
      if (holder.Task != nullptr) holder.Task = nullptr;  // never released: it is freed memory
      SaveLoadClass::Reset();
    }
  }
}

TEST_F(TaskSchedulerTest, ATaskThatDestroysItsSchedulerEndsThePass) {
  struct Case {
    const char* Name;
    bool QueueOnly;
    uint64_t Time;
  };
  const Case cases[] = {{"bucket", false, 50}, {"heap of a cached scheduler", false, 5000}, {"queue only", true, 50}};
  for (const Case& c : cases) {
    Log.clear();
    auto scheduler = std::make_unique<TaskScheduler>(2, T(10), c.QueueOnly);
    RefCountPtr<IdTask> killer = Make_Task(1, c.Time, &Log), same_time = Make_Task(2, c.Time, &Log),
                        later = Make_Task(3, c.Time + 10, &Log);
    // The scheduler is destroyed while its own Service is still on the stack. After the Action
    // returns, the pass may not touch its members and has to notice that through something that
    // outlives the scheduler.
    killer->Action = [&](IdTask&, KWTimeType) { scheduler.reset(); };
    for (IdTask* task : {killer.Get(), same_time.Get(), later.Get()}) ASSERT_TRUE(scheduler->Schedule_Task(task)) << c.Name;
    // All three tasks are due by this time, so the one for the same time and the later one would
    // both run if the pass went on.
    scheduler->Service(T(c.Time + 50));
    EXPECT_EQ(scheduler, nullptr) << c.Name;
    EXPECT_EQ(Log, std::vector<int32_t>{1}) << c.Name << ": nothing runs after the task that destroyed the scheduler";
    for (IdTask* task : {same_time.Get(), later.Get()}) {
      EXPECT_EQ(task->Get_Heap_Index(), -1) << c.Name;
      EXPECT_EQ(task->Get_Scheduler(), nullptr) << c.Name;
    }
  }
  // The same with a new scheduler built at once where the destroyed one was, as an
  // allocator that hands the freed block out again places it. It is built in storage
  // of the test's own, so the address is the same in every build: a pass that went on
  // would run its task or change its state. The rows above let the sanitizers see a
  // touch of the freed one.
  for (const Case& c : cases) {
    Log.clear();
    alignas(TaskScheduler) unsigned char storage[sizeof(TaskScheduler)];
    TaskScheduler* const scheduler = new (storage) TaskScheduler(2, T(10), c.QueueOnly);
    TaskScheduler* replacement = nullptr;
    // The replacement's cache position before the old pass returns to its loop. A pass that wrote
    // its position back on leaving would change it.
    uint64_t fresh_position = 0;
    RefCountPtr<IdTask> killer = Make_Task(1, c.Time, &Log), same_time = Make_Task(2, c.Time, &Log),
                        placed = Make_Task(4, c.Time, &Log);
    killer->Action = [&](IdTask&, KWTimeType) {
      scheduler->~TaskScheduler();
      replacement = new (storage) TaskScheduler(2, T(10), c.QueueOnly);
      fresh_position = replacement->Get_Cache_Position();
      // The task is due within the pass that is still on the stack, so a pass that took the new
      // scheduler for its own would run it and log 4.
      replacement->Schedule_Task(placed.Get());
    };
    for (IdTask* task : {killer.Get(), same_time.Get()}) ASSERT_TRUE(scheduler->Schedule_Task(task)) << c.Name;
    scheduler->Service(T(c.Time + 50));
    ASSERT_NE(replacement, nullptr) << c.Name;
    EXPECT_EQ(Log, std::vector<int32_t>{1}) << c.Name << ": the pass ran a task of the scheduler built in its place";
    // The old pass counted itself in the destroyed scheduler. Taking that count back afterwards
    // would leave the replacement at -1.
    EXPECT_EQ(replacement->Get_Service_Depth(), 0) << c.Name;
    EXPECT_EQ(replacement->Get_Cache_Position(), fresh_position) << c.Name;
    EXPECT_TRUE(placed->Is_Scheduled()) << c.Name;
    EXPECT_EQ(same_time->Get_Scheduler(), nullptr) << c.Name;
    replacement->Service(T(c.Time + 50));
    EXPECT_EQ(Log, (std::vector<int32_t>{1, 4})) << c.Name << ": its own pass runs it";
    // The object lives in the test's own array, so its destructor has to be called by hand and
    // nothing is freed.
    replacement->~TaskScheduler();
  }
}

// The running task is neither in the queue nor in a bucket while it runs: a scheduler it
// destroys must still let it go, as it lets go the tasks it holds. The task then does what
// the library's periodic tasks do after their work (reschedule while Get_Scheduler() names
// one), which must find none.
TEST_F(TaskSchedulerTest, ATaskThatDestroysItsSchedulerNoLongerNamesIt) {
  struct Case {
    const char* Name;
    bool QueueOnly;
    uint64_t Time;
  };
  const Case cases[] = {{"bucket", false, 50}, {"heap of a cached scheduler", false, 5000}, {"queue only", true, 50}};
  for (const Case& c : cases) {
    Log.clear();
    auto scheduler = std::make_unique<TaskScheduler>(2, T(10), c.QueueOnly);
    RefCountPtr<IdTask> killer = Make_Task(1, c.Time, &Log);
    TaskScheduler* named_after_run = nullptr;
    killer->Action = [&](IdTask& task, KWTimeType now) {
      scheduler.reset();
      named_after_run = task.Get_Scheduler();
      // The guard that a re-arming task relies on. It works only if the destructor has cleared the
      // link of the running task as well, which is in neither store at that moment.
      if (!task.Is_Scheduled() && task.Get_Scheduler() != nullptr) {
        task.Set_Service_Time(now + T(10));
        task.Get_Scheduler()->Schedule_Task(&task);
      }
    };
    ASSERT_TRUE(scheduler->Schedule_Task(killer.Get())) << c.Name;
    scheduler->Service(T(c.Time + 50));
    EXPECT_EQ(scheduler, nullptr) << c.Name;
    EXPECT_EQ(named_after_run, nullptr) << c.Name << ": the running task still names its destroyed scheduler";
    EXPECT_EQ(killer->Get_Scheduler(), nullptr) << c.Name;
  }
  // A task whose nested run destroys the scheduler: the outer task, which goes on once
  // the nested run returns, no longer names it either.
  Log.clear();
  auto scheduler = std::make_unique<TaskScheduler>(2, T(10), false);
  RefCountPtr<IdTask> inner = Make_Task(2, 50, &Log);
  inner->Action = [&](IdTask&, KWTimeType) { scheduler.reset(); };
  RefCountPtr<IdTask> outer = Make_Task(1, 50, &Log);
  TaskScheduler* outer_names = nullptr;
  outer->Action = [&](IdTask& task, KWTimeType now) {
    // When this returns the scheduler is gone and the unique_ptr is empty, so the outer task may
    // not use it again. Two runs are on the stack here, and the destructor has to reach the tasks
    // of both.
    scheduler->Service_Task(inner.Get(), now);
    outer_names = task.Get_Scheduler();
  };
  ASSERT_TRUE(scheduler->Schedule_Task(outer.Get()));
  scheduler->Service(T(100));
  EXPECT_EQ(scheduler, nullptr);
  EXPECT_EQ(outer_names, nullptr) << "the outer task still names its destroyed scheduler";
}

}  // namespace scheduler_test


namespace scheduler_test {

// A task its owner holds, which the scheduler left by running it without a new
// schedule, or dropped by Reset or Load, names no scheduler once that is destroyed; the
// library's re-arming pattern (schedule again on the named scheduler, if any) then does
// nothing.
TEST_F(TaskSchedulerTest, NoTaskNamesADestroyedSchedulerHoweverItLeftIt) {
  struct Case {
    const char* Name;
    bool QueueOnly;
    uint64_t Time;
    // What happens to the task before the scheduler is destroyed.
    std::function<void(TaskScheduler&)> Leave;
  };
  bool saved = false;
  // A valid save of a scheduler without tasks. Loading it replaces the contents of the target,
  // which is how the last case drops its task.
  const Bytes empty_save = signal_test::Write_Chunk_File(
      0, [](ChunkFileWriterClass& w) { return TaskScheduler(4, T(1), false).Save(w, SaveOptionsClass(true)); },
      &saved);
  ASSERT_TRUE(saved);
  const Case cases[] = {
      {"ran from a bucket", false, 5, [](TaskScheduler& s) { s.Service(T(10)); }},
      {"ran from the heap", false, 5000, [](TaskScheduler& s) { s.Service(T(6000)); }},
      {"ran in queue-only mode", true, 5, [](TaskScheduler& s) { s.Service(T(10)); }},
      {"dropped by Reset", false, 5, [](TaskScheduler& s) { s.Reset(); }},
      {"dropped by Reset_Time", false, 5000, [](TaskScheduler& s) { s.Reset_Time(T(100)); }},
      {"dropped by Load", false, 5,
       [&](TaskScheduler& s) {
         ASSERT_TRUE(signal_test::Read_Chunk_File(
             empty_save, [&](ChunkFileReaderClass& r) { return s.Load(r, SaveOptionsClass()); }));
       }},
  };
  for (const Case& c : cases) {
    Log.clear();
    // Held by a plain pointer so that the destruction happens exactly at the delete below, between
    // the two checks of the task's link.
    auto* scheduler = new TaskScheduler(4, T(1), c.QueueOnly);
    RefCountPtr<IdTask> task = Make_Task(1, c.Time, &Log);
    ASSERT_TRUE(scheduler->Schedule_Task(task.Get())) << c.Name;
    c.Leave(*scheduler);
    EXPECT_FALSE(task->Is_Scheduled()) << c.Name;
    // Leaving the stores does not end the link while the scheduler lives, since periodic tasks use
    // it to schedule themselves again. The scheduler therefore has to know such tasks too when it
    // is destroyed.
    EXPECT_EQ(task->Get_Scheduler(), scheduler) << c.Name << ": the task keeps naming its living scheduler";
    delete scheduler;
    EXPECT_EQ(task->Get_Scheduler(), nullptr) << c.Name << ": the task names its destroyed scheduler";
    if (TaskScheduler* named = task->Get_Scheduler()) named->Schedule_Task(task.Get());
    EXPECT_EQ(task->Get_Ref_Count(), 1) << c.Name;
    SaveLoadClass::Reset();
  }
  // A task destroyed before its scheduler, and one that moved to another scheduler, are
  // left alone by the destruction.
  auto first = std::make_unique<TaskScheduler>(4, T(1), false);
  TaskScheduler second(4, T(1), false);
  RefCountPtr<IdTask> moved = Make_Task(2, 5, &Log);
  {
    RefCountPtr<IdTask> gone = Make_Task(3, 5, &Log);
    ASSERT_TRUE(first->Schedule_Task(gone.Get()));
    ASSERT_TRUE(first->Schedule_Task(moved.Get()));
    first->Service(T(10));
  }
  // The task ran in the first scheduler and is free, so the second can take it, and its link moves
  // over. The first scheduler's destruction then must not clear a link that no longer names it.
  ASSERT_TRUE(second.Schedule_Task(moved.Get()));
  first.reset();
  EXPECT_EQ(moved->Get_Scheduler(), &second);
  EXPECT_TRUE(moved->Is_Scheduled());
}

}  // namespace scheduler_test

namespace scheduler_test {

// A task resets or loads its scheduler during a pass (granularity 1) and schedules a
// task for 7 after the new time: the pass runs nothing more, so that task runs at its own
// time in a later pass; the pass leaves the depth 0 and the time and cache position as
// the reset or load made them, so a task scheduled for the past outside a pass runs one
// step after the next pass.
TEST_F(TaskSchedulerTest, AResetOrLoadInsideAPassEndsItAndItsStateStands) {
  enum class Kind { RESET, RESET_TIME, LOAD };
  enum class Where { BUCKET, HEAP, NESTED };
  struct Case {
    const char* Name;
    Kind What;
    Where From;
  };
  bool saved = false;
  // An empty scheduler at time 700, so loading it gives the same time as Reset_Time(700) and both
  // share the expectations below.
  const Bytes at_700 = signal_test::Write_Chunk_File(
      0,
      [](ChunkFileWriterClass& w) {
        TaskScheduler source(4, T(1), false);
        source.Reset_Time(T(700));
        return source.Save(w, SaveOptionsClass(true));
      },
      &saved);
  ASSERT_TRUE(saved);
  const Case cases[] = {
      {"Reset from a bucket task", Kind::RESET, Where::BUCKET},
      {"Reset from a heap task", Kind::RESET, Where::HEAP},
      {"Reset in a nested pass", Kind::RESET, Where::NESTED},
      {"Reset_Time from a bucket task", Kind::RESET_TIME, Where::BUCKET},
      {"Reset_Time from a heap task", Kind::RESET_TIME, Where::HEAP},
      {"Reset_Time in a nested pass", Kind::RESET_TIME, Where::NESTED},
      {"Load from a bucket task", Kind::LOAD, Where::BUCKET},
      {"Load from a heap task", Kind::LOAD, Where::HEAP},
      {"Load in a nested pass", Kind::LOAD, Where::NESTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Log.clear();
    TaskScheduler scheduler(4, T(1), false);
    // The time each change leaves behind: Reset goes back to 0, the other two go to 700.
    const uint64_t base = c.What == Kind::RESET ? 0 : 700;
    // Due at 5 (a bucket) or 5000 (the heap), serviced 5 or 1000 steps later.
    const uint64_t due = c.From == Where::HEAP ? 5000 : 5;
    const uint64_t serviced = c.From == Where::HEAP ? 6000 : 10;
    // With a base of 0 this is due at 7, before the old pass time of 10, and in the heap cases 707
    // is before 6000. A pass that kept to its old time would run it at once.
    RefCountPtr<IdTask> after = Make_Task(2, base + 7, &Log);
    uint64_t after_ran_at = 0;
    after->Action = [&](IdTask&, KWTimeType now) { after_ran_at = now.Get_UInt64(); };
    uint64_t made_position = 0;
    RefCountPtr<IdTask> resetter = Make_Task(1, c.From == Where::NESTED ? serviced : due, &Log);
    resetter->Action = [&](IdTask&, KWTimeType) {
      if (c.What == Kind::RESET) scheduler.Reset();
      if (c.What == Kind::RESET_TIME) scheduler.Reset_Time(T(700));
      if (c.What == Kind::LOAD) {
        ASSERT_TRUE(signal_test::Read_Chunk_File(
            at_700, [&](ChunkFileReaderClass& r) { return scheduler.Load(r, SaveOptionsClass()); }));
      }
      // Noted directly after the change, to show later that the ending pass did not write its own
      // position over it.
      made_position = scheduler.Get_Cache_Position();
      ASSERT_TRUE(scheduler.Schedule_Task(after.Get()));
    };
    // Old work the pass would still reach: a bucket task after the resetter.
    RefCountPtr<IdTask> old_work = Make_Task(3, serviced, &Log);
    RefCountPtr<IdTask> nester = Make_Task(4, due, &Log);
    // Opens the inner pass with the same `now`. The resetter, due at that time, runs inside it, so
    // both passes on the stack have to end.
    nester->Action = [&](IdTask&, KWTimeType now) { scheduler.Service(now); };
    ASSERT_TRUE(scheduler.Schedule_Task(c.From == Where::NESTED ? nester.Get() : resetter.Get()));
    if (c.From == Where::NESTED) {
      ASSERT_TRUE(scheduler.Schedule_Task(resetter.Get()));
    }
    // Scheduled after the resetter, so in the nested case, where both have the same time, the
    // resetter runs first and this task is still waiting.
    ASSERT_TRUE(scheduler.Schedule_Task(old_work.Get()));

    scheduler.Service(T(serviced));
    EXPECT_EQ(after_ran_at, 0u) << "the task scheduled after the reset ran in the old pass";
    EXPECT_EQ(std::count(Log.begin(), Log.end(), 3), 0) << "old work ran after the reset";
    EXPECT_EQ(scheduler.Get_Service_Depth(), 0);
    EXPECT_EQ(scheduler.Get_Last_Service_Time().Get_UInt64(), base);
    EXPECT_EQ(scheduler.Get_Cache_Position(), made_position);

    scheduler.Service(T(base + 6));
    EXPECT_EQ(after_ran_at, 0u) << "ran before its time";
    scheduler.Service(T(base + 7));
    EXPECT_EQ(after_ran_at, base + 7);
    EXPECT_EQ(scheduler.Get_Service_Depth(), 0);

    RefCountPtr<IdTask> past = Make_Task(5, 1, &Log);
    uint64_t past_ran_at = 0;
    past->Action = [&](IdTask&, KWTimeType now) { past_ran_at = now.Get_UInt64(); };
    ASSERT_TRUE(scheduler.Schedule_Task(past.Get()));
    // The last pass was at base + 7, so a time of 1 moves to the step after it. Had the depth
    // stayed above 0, the task would have been taken as scheduled inside a pass and kept at base +
    // 7.
    EXPECT_EQ(past->Get_Service_Time().Get_UInt64(), base + 8);
    scheduler.Service(T(base + 8));
    EXPECT_EQ(past_ran_at, base + 8);
    SaveLoadClass::Reset();
  }
}

// A task runs a pass on its own scheduler with the outer pass's `now`: the nested pass
// runs what is due by then, never the next step's tasks; those run in their own pass.
TEST_F(TaskSchedulerTest, ANestedPassRunsNothingDueAfterItsNow) {
  for (uint64_t g : {uint64_t(1), uint64_t(1000)}) {
    SCOPED_TRACE(g);
    TaskScheduler scheduler(4, T(g), false);
    std::map<int32_t, uint64_t> ran_at;
    auto note = [&](IdTask& task, KWTimeType now) { ran_at[task.Id] = now.Get_UInt64(); };
    RefCountPtr<IdTask> nester = Make_Task(5, 5 * g, nullptr);
    nester->Action = [&](IdTask& task, KWTimeType now) {
      note(task, now);
      scheduler.Service(now);
    };
    RefCountPtr<IdTask> at_10 = Make_Task(10, 10 * g, nullptr), at_11 = Make_Task(11, 11 * g, nullptr),
                        at_12 = Make_Task(12, 12 * g, nullptr);
    for (IdTask* task : {at_10.Get(), at_11.Get(), at_12.Get()}) task->Action = note;
    for (IdTask* task : {nester.Get(), at_10.Get(), at_11.Get(), at_12.Get()}) ASSERT_TRUE(scheduler.Schedule_Task(task));
    scheduler.Service(T(10 * g));
    // Both entries show 10 steps: the nester was due at 5 but is given the time of the pass, and
    // the nested pass hands on the same time.
    EXPECT_EQ(ran_at, (std::map<int32_t, uint64_t>{{5, 10 * g}, {10, 10 * g}}));
    EXPECT_EQ(scheduler.Get_Service_Depth(), 0);
    scheduler.Service(T(11 * g));
    scheduler.Service(T(12 * g));
    EXPECT_EQ(ran_at, (std::map<int32_t, uint64_t>{{5, 10 * g}, {10, 10 * g}, {11, 11 * g}, {12, 12 * g}}));
  }
}

}  // namespace scheduler_test
