/*
 * Checks the bounded lock, its reports and the mutex wrappers with real threads and real waits.
 * The fixture swaps the report hook for one that collects texts in a shared vector, and puts the
 * former hook back afterwards. Most contention cases use a helper that keeps the lock on a second
 * thread while the test thread tries to lock or unlock. The wrapper tests need no fixture, since
 * they call the handle functions directly and look at the wait results.
 */
#include "KWCore/ThreadLockMutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedObjects.h"
#include "platform/Threads.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/ThreadState.h"

namespace {

// Guards g_reports, because a report is made on whichever thread called Lock or Unlock.
std::mutex g_reports_lock;
std::vector<std::string> g_reports;

void Capture_Report(const char* text) {
  std::lock_guard<std::mutex> guard(g_reports_lock);
  g_reports.emplace_back(text);
}

// Returns a copy made under the lock, so a test can go through it while other threads still
// report.
std::vector<std::string> Reports() {
  std::lock_guard<std::mutex> guard(g_reports_lock);
  return g_reports;
}

class ThreadLockMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(g_reports_lock);
      g_reports.clear();
    }
    // The hook is installed after the vector is emptied, so a test starts with no texts from the
    // one before.
    Previous = Set_Thread_Lock_Mutex_Report_Hook(&Capture_Report);
  }
  void TearDown() override { Set_Thread_Lock_Mutex_Report_Hook(Previous); }

  ThreadLockMutexReportHook Previous = nullptr;
};

// Runs `body` on a thread that holds `lock` (taken with `owner`) until `release` is set.
class Holder {
 public:
  // The lock must be free here: the constructor returns only once the new thread's Lock has
  // succeeded, so a test can rely on contention from its next line on.
  Holder(ThreadLockMutexClass& lock, const char* owner) : Lock(lock) {
    // Started in the body, not in the initialiser list: Locked and Release are declared after
    // Thread and must exist before the new thread touches them.
    Thread = std::thread([this, owner] {
      Locked.store(Lock.Lock(owner));
      while (!Release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (Locked.load()) Lock.Unlock();
    });
    while (!Locked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Holder() { Finish(); }
  // May be called more than once: a test calls it early to free the lock, and the destructor's
  // later call finds nothing left to join.
  void Finish() {
    Release.store(true);
    if (Thread.joinable()) Thread.join();
  }

 private:
  ThreadLockMutexClass& Lock;
  std::thread Thread;
  std::atomic<bool> Locked{false};
  std::atomic<bool> Release{false};
};

using kw_test::Thread_State;

TEST_F(ThreadLockMutexTest, FreeLockIsTakenAtOnceAndUnlockClearsTheOwner) {
  ThreadLockMutexClass lock;
  ASSERT_TRUE(lock.Has_Mutex());
  EXPECT_EQ(lock.Get_Wait_Milliseconds(), 10000u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(lock.Lock("A"));
  // Not after a wait: one would have lasted the whole 10 s (a loaded machine may still
  // take a while to get there).
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(lock.Get_Wait_Milliseconds()));
  EXPECT_STREQ(lock.Get_Owner(), "A");
  lock.Unlock();
  EXPECT_EQ(lock.Get_Owner(), nullptr);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ThreadLockMutexTest, TimedOutLockReturnsFalseAndNamesBothParties) {
  struct Case {
    const char* Holder_Text;
    const char* Caller_Text;
    const char* Expected;
  };
  const Case cases[] = {
      {"A", "B",
       "ThreadLockMutexClass -- B failed to obtain mutex within 10 seconds (current owner is A)\n"},
      {nullptr, nullptr,
       "ThreadLockMutexClass -- Failed to obtain mutex within 10 seconds (current owner is "
       "Unknown)\n"},
      {"A", nullptr,
       "ThreadLockMutexClass -- Failed to obtain mutex within 10 seconds (current owner is A)\n"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> guard(g_reports_lock);
      g_reports.clear();
    }
    // A bound of 100 ms keeps the test short; the expected texts still say 10 seconds because that
    // wording is fixed.
    ThreadLockMutexClass lock(100);
    Holder holder(lock, c.Holder_Text);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.Lock(c.Caller_Text));
    // The limit lies 10 ms under the bound to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    // The waiter changed nothing: the holder's text stands.
    EXPECT_EQ(lock.Get_Owner(), c.Holder_Text);
    holder.Finish();
    // Exactly one text also shows that the holder's own Unlock in Finish reported nothing.
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0], c.Expected);
  }
}

// The holder locks again as "C" while B waits: B's report names C. The change must come
// before B's wait times out, measured against the clock; a round where a loaded machine
// delayed it that long proves nothing and runs again with a longer wait.
TEST_F(ThreadLockMutexTest, TimeoutReportsTheOwnerAsItStandsAfterTheWait) {
  using Clock = std::chrono::steady_clock;
  bool proved = false;
  // The wait doubles from 300 ms up to 38400 ms, at most eight rounds, and stops at the first
  // round that proves the point.
  for (uint32_t wait_ms = 300; !proved && wait_ms <= 40000; wait_ms *= 2) {
    {
      std::lock_guard<std::mutex> guard(g_reports_lock);
      g_reports.clear();
    }
    ThreadLockMutexClass lock(wait_ms);
    // Zero means that B has not announced itself yet; afterwards it is the thread id whose state
    // the holder polls.
    std::atomic<uint32_t> waiter{0};
    std::atomic<Clock::rep> wait_start{0};
    std::atomic<Clock::rep> relocked_after{0};
    std::atomic<bool> done{false};
    std::thread holder([&] {
      ASSERT_TRUE(lock.Lock("A"));
      // B is inside its Lock once it sleeps after announcing itself.
      while (waiter.load() == 0 || Thread_State(waiter.load()) != 'S') {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Locking again while holding: the owner text becomes the latest caller's.
      ASSERT_TRUE(lock.Lock("C"));
      // Taken after the second Lock and counted from before B began to wait, so it can only
      // overstate the delay. A value below wait_ms therefore means the text changed before B could
      // time out.
      relocked_after = Clock::now().time_since_epoch().count() - wait_start.load();
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Two Locks need two Unlocks; after the first the mutex is still held with a count of 1.
      lock.Unlock();
      lock.Unlock();
    });
    while (lock.Get_Owner() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stored before the id below, so a holder that sees a non-zero id also sees the start time it
    // subtracts.
    wait_start = Clock::now().time_since_epoch().count();
    waiter = Get_Current_Thread_Id();
    EXPECT_FALSE(lock.Lock("B"));
    done.store(true);
    holder.join();
    EXPECT_EQ(lock.Get_Owner(), nullptr);
    // Skips the report checks for a late round, since B may then rightly have named A.
    if (Clock::duration(relocked_after.load()) >= std::chrono::milliseconds(wait_ms)) continue;
    proved = true;
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0],
              "ThreadLockMutexClass -- B failed to obtain mutex within 10 seconds (current owner "
              "is C)\n");
  }
  EXPECT_TRUE(proved) << "the owner never changed within a wait of up to 40 s";
}

TEST_F(ThreadLockMutexTest, UnlockByANonHolderReports288AndLeavesTheOwner) {
  struct Case {
    const char* Holder_Text;
    const char* Expected;
  };
  const Case cases[] = {
      {"A", "ReleaseMutex failed with error code 288 -  (mutex owner is A)"},
      {nullptr, "ReleaseMutex failed with error code 288 -  (mutex owner is Unknown)"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> guard(g_reports_lock);
      g_reports.clear();
    }
    ThreadLockMutexClass lock(50);
    Holder holder(lock, c.Holder_Text);
    // Called on the test thread while the Holder's thread owns the mutex, so the thread ids differ
    // and nothing is released.
    lock.Unlock();
    EXPECT_EQ(lock.Get_Owner(), c.Holder_Text);
    // Checked before the Lock as X below, which times out and adds a report of its own.
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0], c.Expected);
    // Still held: nobody else gets in until the holder lets go.
    EXPECT_FALSE(lock.Lock("X"));
    holder.Finish();
    EXPECT_TRUE(lock.Lock("X"));
    lock.Unlock();
  }
}

// In a fresh object the recorded thread id is 0 and the owner text null, so Unlock takes the
// reporting branch and prints Unknown.
TEST_F(ThreadLockMutexTest, UnlockWithoutAnyLockReports) {
  ThreadLockMutexClass lock;
  lock.Unlock();
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0], "ReleaseMutex failed with error code 288 -  (mutex owner is Unknown)");
}

TEST_F(ThreadLockMutexTest, ExcludesOtherThreads) {
  ThreadLockMutexClass lock;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(lock.Lock("worker"));
        // Read and write are separate steps on a plain integer, so two threads inside at once
        // could lose an increment and the total would miss 4 * 2000 = 8000.
        const int64_t seen = counter;
        counter = seen + 1;
        lock.Unlock();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_TRUE(Reports().empty());
}

// Another process of the user cuts a named mutex's file to nothing, before a wait or
// while the mutex is held: nothing ends by a fault and the mutex goes on excluding.
TEST(MutexWrapperTest, ANamedMutexWhoseFileIsCutGoesOnExcluding) {
  ScopedRuntimeFolder folder("kw-lockmutex");
  for (bool cut_while_held : {false, true}) {
    SCOPED_TRACE(cut_while_held ? "wait, cut, release" : "cut, then wait");
    // Each round has its own name, so the second does not meet the file cut in the first.
    const char* name = cut_while_held ? "KWThreadLockCutHeld" : "KWThreadLockCut";
    const std::string path = Get_Named_Object_Path(name, "mutex");
    KWHandle first = Create_Named_Mutex(name);
    // A second handle to the same mutex stands in for another process that opened it by name.
    KWHandle second = Create_Named_Mutex(name);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    if (!cut_while_held) {
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
    }
    ASSERT_EQ(Wait_For_Named_Mutex(first, 0), WAIT_OBJECT_0);
    if (cut_while_held) {
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
    }
    // The wait must be on another thread, because the owning thread could take the mutex again. A
    // timeout of 0 makes it a plain try.
    std::thread([&] { EXPECT_EQ(Wait_For_Named_Mutex(second, 0), WAIT_TIMEOUT); }).join();
    EXPECT_TRUE(Release_Named_Mutex(first));
    // Taken and released within one thread, since only the thread that owns the mutex can release
    // it.
    std::thread([&] {
      EXPECT_EQ(Wait_For_Named_Mutex(second, 0), WAIT_OBJECT_0);
      EXPECT_TRUE(Release_Named_Mutex(second));
    }).join();
    EXPECT_NE(Close_Mutex(first), 0);
    EXPECT_NE(Close_Mutex(second), 0);
  }
}

TEST(MutexWrapperTest, NamedMutexIsSharedByNameAndUnnamedOnesAreNot) {
  ScopedRuntimeFolder folder("kw-lockmutex");
  KWHandle first = Create_Named_Mutex("KWThreadLockTest");
  KWHandle second = Create_Named_Mutex("KWThreadLockTest");
  KWHandle unnamed = Create_Mutex();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(unnamed, nullptr);
  ASSERT_EQ(Wait_For_Named_Mutex(first, 0), WAIT_OBJECT_0);
  std::thread other([&] {
    EXPECT_EQ(Wait_For_Named_Mutex(second, 0), WAIT_TIMEOUT);
    // Succeeds while the named mutex is held, which shows that the unnamed one is separate from
    // it.
    EXPECT_EQ(Wait_For_Named_Mutex(unnamed, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(Release_Named_Mutex(unnamed));
  });
  other.join();
  EXPECT_TRUE(Release_Named_Mutex(first));
  EXPECT_NE(Close_Mutex(first), 0);
  EXPECT_NE(Close_Mutex(second), 0);
  EXPECT_NE(Close_Mutex(unnamed), 0);
  // Closing a null handle is reported as a failure through the 0 result.
  EXPECT_EQ(Close_Mutex(nullptr), 0);
}

}  // namespace
