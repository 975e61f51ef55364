// Tasks handed to a scheduler from other threads while its own thread services it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "KWSignal/TaskScheduler.h"
#include "testing/KWSignal/testdata/SignalTestSupport.h"
#include "testing/TestDeadlines.h"

namespace {

using signal_test::IdTask;

KWTimeType T(uint64_t ms) { return KWTimeType::From_UInt64(ms); }

TEST(TaskSchedulerPost, APostedTaskRunsInTheNextPassAfterTheLastOne) {
  TaskScheduler scheduler(16, T(10), false);
  scheduler.Reset_Time(T(1000));
  std::vector<int32_t> log;
  RefCountPtr<IdTask> task(new IdTask(7));
  task->Log = &log;
  EXPECT_FALSE(scheduler.Post_Task(nullptr));
  ASSERT_TRUE(scheduler.Post_Task(task.Get()));
  EXPECT_FALSE(task->Is_Scheduled()) << "taken in by Service only";
  // A pass at the same time takes it in for the next step; that step runs it.
  scheduler.Service(T(1000));
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(task->Is_Scheduled());
  EXPECT_EQ(task->Get_Service_Time().Get_UInt64(), 1010u);
  scheduler.Service(T(1010));
  EXPECT_EQ(log, std::vector<int32_t>{7});
  EXPECT_FALSE(task->Is_Scheduled());
}

TEST(TaskSchedulerPost, TasksPostedWhileScheduledSuspendedWaitForTheSwitch) {
  TaskScheduler scheduler(16, T(10), true);
  scheduler.Reset_Time(T(0));
  std::vector<int32_t> log;
  RefCountPtr<IdTask> task(new IdTask(3));
  task->Log = &log;
  Set_Scheduling_Suspended(true);
  scheduler.Post_Task(task.Get());
  scheduler.Service(T(50));
  Set_Scheduling_Suspended(false);
  EXPECT_TRUE(log.empty());
  scheduler.Service(T(100));
  scheduler.Service(T(200));
  EXPECT_EQ(log, std::vector<int32_t>{3});
}

// A queue-only scheduler's next service time counts tasks posted but not yet taken in:
// an owner that services by that time neither misses them nor waits for a later task.
TEST(TaskSchedulerPost, NextServiceTimeOfAQueueOnlySchedulerCountsPostedTasks) {
  TaskScheduler scheduler(16, T(10), true);
  scheduler.Reset_Time(T(1000));
  std::vector<int32_t> log;
  RefCountPtr<IdTask> posted(new IdTask(1));
  posted->Log = &log;
  std::thread([&] { scheduler.Post_Task(posted.Get()); }).join();
  EXPECT_EQ(scheduler.Get_Next_Service_Time().Get_UInt64(), 1010u) << "only a posted task";
  scheduler.Service(scheduler.Get_Next_Service_Time());
  EXPECT_EQ(log, std::vector<int32_t>{1});
  EXPECT_EQ(scheduler.Get_Next_Service_Time().Get_UInt64(), 0u) << "nothing left";

  RefCountPtr<IdTask> later(new IdTask(2));
  later->Log = &log;
  later->Set_Service_Time(T(5000));
  ASSERT_TRUE(scheduler.Schedule_Task(later.Get()));
  RefCountPtr<IdTask> second(new IdTask(3));
  second->Log = &log;
  std::thread([&] { scheduler.Post_Task(second.Get()); }).join();
  EXPECT_EQ(scheduler.Get_Next_Service_Time().Get_UInt64(), 1020u) << "a posted task before a queued one";
  scheduler.Service(scheduler.Get_Next_Service_Time());
  EXPECT_EQ(log, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(scheduler.Get_Next_Service_Time().Get_UInt64(), 5000u);
}

// Posting threads race the servicing thread: every task runs once, on that thread.
TEST(TaskSchedulerPost, TasksPostedFromManyThreadsRunOnceOnTheServicingThread) {
  constexpr int POSTERS = 4;
  constexpr int PER_POSTER = 500;
  TaskScheduler scheduler(16, T(1), false);
  scheduler.Reset_Time(T(0));
  std::atomic<int> ran{0};
  std::atomic<int> wrong_thread{0};
  std::vector<int> runs(POSTERS * PER_POSTER, 0);
  std::atomic<bool> stop{false};
  std::thread::id servicing_id;
  std::thread servicing([&] {
    servicing_id = std::this_thread::get_id();
    uint64_t now = 0;
    while (!stop.load()) scheduler.Service(T(++now));
    // The last posts are taken in and run by two more passes.
    scheduler.Service(T(++now));
    scheduler.Service(T(++now));
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < POSTERS; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < PER_POSTER; ++i) {
        RefCountPtr<IdTask> task(new IdTask(p * PER_POSTER + i));
        task->Action = [&](IdTask& self, KWTimeType) {
          if (std::this_thread::get_id() != servicing_id) ++wrong_thread;
          ++runs[size_t(self.Id)];
          ++ran;
        };
        scheduler.Post_Task(task.Get());
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  EXPECT_TRUE(test_wait::Until([&] { return ran.load() == POSTERS * PER_POSTER; }, test_wait::THREAD_EVENT));
  stop = true;
  servicing.join();
  EXPECT_EQ(ran.load(), POSTERS * PER_POSTER);
  EXPECT_EQ(wrong_thread.load(), 0);
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << "task " << i;
}

// Another thread destroys each scheduler while this one posts to it by serial: a post
// lands before the destruction (the task goes with the scheduler) or is refused; one
// begun after the destruction is refused, also when a new scheduler sits at the
// address. The sanitizer presets watch the race.
TEST(TaskSchedulerPost, APostBySerialRacingTheDestructionNeverReachesAFreedScheduler) {
  constexpr int ROUNDS = 100;
  // Published by the destroying thread: the scheduler and its serial, then the round.
  std::atomic<TaskScheduler*> published{nullptr};
  std::atomic<uint64_t> published_serial{0};
  std::atomic<int> round{-1};
  std::atomic<int> tried{-1};      // the last round posted to at least once
  std::atomic<int> destroyed{-1};  // the last round whose scheduler is destroyed
  std::atomic<int> checked{-1};    // the last round refused after its destruction
  std::atomic<bool> abandoned{false};
  std::thread destroying([&] {
    for (int r = 0; r < ROUNDS && !abandoned.load(); ++r) {
      auto scheduler = std::make_unique<TaskScheduler>(16, T(1), false);
      published.store(scheduler.get());
      published_serial.store(scheduler->Get_Serial());
      round.store(r);
      test_wait::Until([&] { return tried.load() >= r || abandoned.load(); }, test_wait::THREAD_EVENT);
      scheduler.reset();
      destroyed.store(r);
      // The next round's scheduler may take the freed one's address.
      test_wait::Until([&] { return checked.load() >= r || abandoned.load(); }, test_wait::THREAD_EVENT);
    }
  });
  int refused_after = 0;
  const bool done = test_wait::Until(
      [&] {
        const int r = round.load();
        if (r < 0 || r <= checked.load()) return checked.load() == ROUNDS - 1;
        // This round's values: the next are published only once it is checked.
        TaskScheduler* const scheduler = published.load();
        const uint64_t serial = published_serial.load();
        const bool gone = destroyed.load() >= r;
        RefCountPtr<IdTask> task(new IdTask(r));
        const bool posted = Post_Task_If_Alive(scheduler, serial, task.Get());
        tried.store(r);
        if (gone) {
          if (!posted) ++refused_after;
          checked.store(r);
        }
        return checked.load() == ROUNDS - 1;
      },
      test_wait::PROCESS_EVENT);
  abandoned = !done;
  destroying.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(refused_after, ROUNDS) << "a post after the destruction was taken";
  EXPECT_FALSE(Post_Task_If_Alive(nullptr, 0, nullptr));
}

}  // namespace

namespace {

// A poster keeps its reference to each task until the servicing thread has run it, and
// lets it go then: the task is destroyed on the posting thread while the servicing thread
// goes on scheduling and running others (and, at the end, destroys the scheduler that the
// tasks last named). The sanitizer presets watch the race; release sees the tasks'
// bookkeeping in the scheduler torn.
TEST(TaskSchedulerPost, TasksPostersLetGoAfterTheirRunRaceNothingOnTheServicingThread) {
  constexpr int POSTERS = 3;
  constexpr int PER_POSTER = 400;
  auto scheduler = std::make_unique<TaskScheduler>(16, T(1), false);
  scheduler->Reset_Time(T(0));
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> abandoned{false};
  std::thread servicing([&] {
    uint64_t now = 0;
    while (!stop.load()) scheduler->Service(T(++now));
    scheduler->Service(T(++now));
    scheduler->Service(T(++now));
    scheduler.reset();
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < POSTERS; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < PER_POSTER && !abandoned.load(); ++i) {
        std::atomic<bool> done{false};
        RefCountPtr<IdTask> task(new IdTask(i));
        task->Action = [&](IdTask&, KWTimeType) {
          done.store(true);
          ++ran;
        };
        scheduler->Post_Task(task.Get());
        if (!test_wait::Until([&] { return done.load(); }, test_wait::THREAD_EVENT)) {
          abandoned = true;
          break;
        }
        // The servicing thread may still hold it for a moment; the last release is
        // either thread's.
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  stop = true;
  servicing.join();
  EXPECT_FALSE(abandoned.load());
  EXPECT_EQ(ran.load(), POSTERS * PER_POSTER);
}

}  // namespace
