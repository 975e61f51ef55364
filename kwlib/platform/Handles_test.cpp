/*
 * Exercises events, semaphores, descriptor handles and multi-object waits through the public
 * handle functions, mostly by asserting exact return codes. Zero-timeout waits serve as probes of
 * an object's state, but a successful probe of an auto-reset event or a semaphore also takes the
 * signal, so the order of the assertions matters. The threaded tests share atomics with their
 * workers and join them before the final checks. Later tests cover handle lifetime: closed
 * handles, reused slots and objects kept alive by a reference.
 */
#include "platform/Handles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Threads.h"
#include "testing/TestDeadlines.h"

namespace {

// Generous: only reached when something is broken.
constexpr uint32_t LONG_WAIT_MS = test_wait::THREAD_EVENT_MS;
// Bounds waits for what must not happen.
constexpr uint32_t SHORT_WAIT_MS = 30;

// Waits (sleeping) until value reaches at least target; false after LONG_WAIT_MS.
bool Wait_For_Count(const std::atomic<int>& value, int target) {
  // The comparison is "at least", so a count that overshoots the target still ends the wait.
  // Callers that need an exact number have to check it afterwards.
  return test_wait::Until([&] { return value.load() >= target; }, test_wait::THREAD_EVENT,
                          std::chrono::milliseconds(2));
}

// Closes the handle on scope exit, including the early return of a failed ASSERT. It stores the
// handle value given at construction, so later changes to the caller's variable do not affect what
// gets closed.
struct Closer {
  KWHandle Handle;
  ~Closer() { Close_Handle(Handle); }
};

// F_GETFD changes nothing and fails on a closed descriptor number. The kernel reuses numbers, so
// the answer is meaningful only while nothing else has opened a descriptor since the close under
// test.
bool Is_Open_Descriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

// Four threads wait on one event, and four separate sets must release them one at a time. The
// released count after round n has to be exactly n.
TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
  KWHandle event = Create_Event(false);
  ASSERT_NE(event, nullptr);
  constexpr int WAITERS = 4;
  std::atomic<int> started{0};
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < WAITERS; ++i) {
    waiters.emplace_back([&] {
      started.fetch_add(1);
      if (Wait_For_Handle(&event, INFINITE) == WAIT_OBJECT_0) released.fetch_add(1);
    });
  }
  // A started thread may not have reached its wait yet. That does no harm: an auto-reset event
  // keeps its signal until some waiter takes it.
  ASSERT_TRUE(Wait_For_Count(started, WAITERS));
  for (int round = 1; round <= WAITERS; ++round) {
    EXPECT_EQ(Set_Event(&event), 1);
    // The next set must not come before this release is seen. Two sets without a wait between them
    // count as one, which would leave a waiter blocked in its INFINITE wait and the join below
    // hanging.
    ASSERT_TRUE(Wait_For_Count(released, round));
    Thread_Sleep(SHORT_WAIT_MS);  // a second waiter released by the same set shows up here
    EXPECT_EQ(released.load(), round);
  }
  for (auto& waiter : waiters) waiter.join();
  // Each release took the signal with it.
  EXPECT_EQ(Wait_For_Handle(&event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(Close_Event(&event), 1);
}

TEST(Event, AutoResetSetsBeforeAWaitCountOnce) {
  KWHandle event = Create_Event(false);
  Closer closer{event};
  EXPECT_EQ(Wait_For_Handle(&event, 0), WAIT_TIMEOUT);  // starts not signalled
  Set_Event(&event);
  Set_Event(&event);
  // The two sets above merged into a single signal: this wait takes it and the next one times out.
  EXPECT_EQ(Wait_For_Handle(&event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Wait_For_Handle(&event, 0), WAIT_TIMEOUT);
  Set_Event(&event);
  // The reset discards a pending signal that no wait has taken, so the wait after it must time
  // out.
  EXPECT_EQ(Reset_Event(&event), 1);
  EXPECT_EQ(Wait_For_Handle(&event, 0), WAIT_TIMEOUT);
}

TEST(Event, ManualResetReleasesAllUntilReset) {
  KWHandle event = Create_Event(true);
  Closer closer{event};
  constexpr int WAITERS = 4;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < WAITERS; ++i) {
    // Unlike the auto-reset test, nothing waits for the threads to start. The event stays set, so
    // a thread that arrives after the set passes as well.
    waiters.emplace_back([&] {
      if (Wait_For_Handle(&event, LONG_WAIT_MS) == WAIT_OBJECT_0) released.fetch_add(1);
    });
  }
  EXPECT_EQ(Set_Event(&event), 1);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), WAITERS);
  EXPECT_EQ(Wait_For_Handle(&event, 0), WAIT_OBJECT_0);  // still signalled
  EXPECT_EQ(Wait_For_Handle(&event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Reset_Event(&event), 1);
  EXPECT_EQ(Wait_For_Handle(&event, SHORT_WAIT_MS), WAIT_TIMEOUT);
  EXPECT_EQ(Reset_Event(&event), 1);  // resetting a reset event succeeds
}

TEST(Event, NamedEventsShareOneObjectPerName) {
  KWHandle first = Create_Event("KWHandlesTest.Shared", false);
  // The manual flag of a second create is ignored: the existing event is returned.
  KWHandle second = Create_Event("KWHandlesTest.Shared", true);
  KWHandle other = Create_Event("KWHandlesTest.Other", false);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Two creates with one name give two distinct handles to the same event, and each handle needs
  // its own close.
  EXPECT_NE(first, second);

  // Set through one handle and taken through the other, which shows that the signal belongs to the
  // shared object. The event named Other must not notice.
  EXPECT_EQ(Set_Event(&first), 1);
  EXPECT_EQ(Wait_For_Handle(&other, 0), WAIT_TIMEOUT);
  EXPECT_EQ(Wait_For_Handle(&second, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Wait_For_Handle(&first, 0), WAIT_TIMEOUT);  // auto reset, as first made it

  // The event lives while one handle is open; the name goes with the last one.
  Set_Event(&second);
  EXPECT_EQ(Close_Event(&first), 1);
  EXPECT_EQ(Wait_For_Handle(&second, 0), WAIT_OBJECT_0);
  // Leaves the event signalled just before its last handle closes. If the old object survived
  // under its name, the create below would return it signalled and the zero wait would succeed.
  Set_Event(&second);
  EXPECT_EQ(Close_Event(&second), 1);
  KWHandle again = Create_Event("KWHandlesTest.Shared", true);
  Closer closer{again};
  EXPECT_EQ(Wait_For_Handle(&again, 0), WAIT_TIMEOUT);  // a new event, not the signalled one
  Set_Event(&again);
  EXPECT_EQ(Wait_For_Handle(&again, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Wait_For_Handle(&again, 0), WAIT_OBJECT_0);  // manual this time
  Close_Handle(other);
}

TEST(Semaphore, CountsAndMaximum) {
  // Starts with 2 units of at most 3, so two waits bring the count to 0 and the third has to time
  // out.
  KWHandle semaphore = Create_Semaphore(2, 3);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(Wait_For_Semaphore(&semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Wait_For_Semaphore(&semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Wait_For_Semaphore(&semaphore, SHORT_WAIT_MS), WAIT_TIMEOUT);

  EXPECT_EQ(Release_Semaphore(&semaphore, 2), 1);  // 2 of 3
  EXPECT_EQ(Release_Semaphore(&semaphore, 2), 0);  // would be 4: refused, nothing released
  EXPECT_EQ(Release_Semaphore(&semaphore, 0), 0);
  EXPECT_EQ(Release_Semaphore(&semaphore, -1), 0);
  EXPECT_EQ(Release_Semaphore(&semaphore, 1), 1);  // 3 of 3
  EXPECT_EQ(Release_Semaphore(&semaphore, 1), 0);
  // Exactly three units come out, so the refused releases above added nothing, not even the part
  // that would have fitted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Wait_For_Handle(&semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Wait_For_Handle(&semaphore, 0), WAIT_TIMEOUT);
  EXPECT_EQ(Close_Semaphore(&semaphore), 1);
}

TEST(Semaphore, InvalidCountsMakeNoSemaphore) {
  // Pairs of initial count and maximum: a negative initial count, an initial count above the
  // maximum, a maximum of zero and a negative maximum.
  const int32_t cases[][2] = {{-1, 3}, {4, 3}, {0, 0}, {0, -5}};
  for (const auto& c : cases)
    EXPECT_EQ(Create_Semaphore(c[0], c[1]), nullptr) << c[0] << "," << c[1];
}

// Eight threads compete for three units, 500 times each, while the highest number of simultaneous
// holders is recorded. That peak must not exceed 3.
TEST(Semaphore, BoundsConcurrentHolders) {
  KWHandle semaphore = Create_Semaphore(3, 3);
  Closer closer{semaphore};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (Wait_For_Semaphore(&semaphore, LONG_WAIT_MS) != WAIT_OBJECT_0) {
          failures.fetch_add(1);
          return;
        }
        int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        // A failed exchange reloads seen with the current peak. The loop therefore ends either
        // when this thread has stored its value or when another has recorded one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The count has to drop before the unit is released. In the other order a new holder could
        // enter while this thread was still counted, and the peak could read 4 with only three
        // units out.
        inside.fetch_sub(1);
        if (Release_Semaphore(&semaphore, 1) != 1) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(Release_Semaphore(&semaphore, 1), 0);  // all three units are back
}

TEST(WaitForHandles, AnyReturnsLowestSignalledIndex) {
  KWHandle events[3] = {Create_Event(false), Create_Event(false), Create_Event(true)};
  EXPECT_EQ(Wait_For_Handles(3, events, false, SHORT_WAIT_MS), WAIT_TIMEOUT);
  Set_Event(&events[2]);
  // Only the manual event at index 2 is set, so the result is offset by 2. This wait leaves it
  // signalled, which the later checks rely on.
  EXPECT_EQ(Wait_For_Handles(3, events, false, 0), WAIT_OBJECT_0 + 2);
  Set_Event(&events[1]);
  EXPECT_EQ(Wait_For_Handles(3, events, false, 0), WAIT_OBJECT_0 + 1);  // takes 1's signal
  EXPECT_EQ(Wait_For_Handles(3, events, false, 0), WAIT_OBJECT_0 + 2);  // manual, still set
  for (KWHandle event : events) Close_Handle(event);
}

TEST(WaitForHandles, AnyWakesWhenAnotherThreadSets) {
  KWHandle events[2] = {Create_Event(false), Create_Event(false)};
  std::thread setter([&] {
    // The delay gives the main thread time to block, so the wait is normally woken rather than
    // satisfied at once. The expected result is the same in either order.
    Thread_Sleep(SHORT_WAIT_MS);
    Set_Event(&events[1]);
  });
  EXPECT_EQ(Wait_For_Handles(2, events, false, LONG_WAIT_MS), WAIT_OBJECT_0 + 1);
  setter.join();
  for (KWHandle event : events) Close_Handle(event);
}

TEST(WaitForHandles, AllWaitsForEveryObjectAndTakesOnlyThen) {
  KWHandle handles[3] = {Create_Event(false), Create_Event(true), Create_Semaphore(1, 1)};
  Set_Event(&handles[0]);
  // The manual event at index 1 is not set, so the wait-all must time out although the other two
  // objects are ready.
  EXPECT_EQ(Wait_For_Handles(3, handles, true, SHORT_WAIT_MS), WAIT_TIMEOUT);
  // The timed-out wait took nothing.
  EXPECT_EQ(Wait_For_Handles(1, &handles[0], false, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Wait_For_Handles(1, &handles[2], false, 0), WAIT_OBJECT_0);
  // Puts back the unit that the check above took, so that the semaphore is ready again for the
  // wait-all.
  Release_Semaphore(&handles[2], 1);

  Set_Event(&handles[0]);
  Set_Event(&handles[1]);
  EXPECT_EQ(Wait_For_Handles(3, handles, true, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Wait_For_Handle(&handles[0], 0), WAIT_TIMEOUT);   // auto reset: taken
  EXPECT_EQ(Wait_For_Handle(&handles[1], 0), WAIT_OBJECT_0);  // manual: stays
  EXPECT_EQ(Wait_For_Handle(&handles[2], 0), WAIT_TIMEOUT);   // unit taken
  for (KWHandle handle : handles) Close_Handle(handle);
}

TEST(WaitForHandles, AllCompletesAsObjectsAreSignalledOneByOne) {
  KWHandle events[3] = {Create_Event(false), Create_Event(true), Create_Event(false)};
  // Starts as WAIT_FAILED, so the final check cannot pass unless the waiter stored a success.
  std::atomic<uint32_t> result{WAIT_FAILED};
  std::thread waiter([&] { result = Wait_For_Handles(3, events, true, LONG_WAIT_MS); });
  for (KWHandle& event : events) {
    // The pauses let the waiter meet partly signalled sets before the last event completes it.
    Thread_Sleep(5);
    Set_Event(&event);
  }
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  for (KWHandle event : events) Close_Handle(event);
}

// A wait-all that takes an auto-reset event and then loses the semaphore to a competing
// waiter must give the event back: the event is signalled afterwards exactly when the
// wait-all failed, and the semaphore's one unit goes to at most one waiter.
TEST(WaitForHandles, AllGivesBackWhatItCouldNotComplete) {
  KWHandle event = Create_Event(false);
  KWHandle semaphore = Create_Semaphore(0, 1);
  KWHandle pair[2] = {event, semaphore};
  int all_won = 0;
  int single_won = 0;
  // Repeating the race gives different interleavings a chance. Each round begins with one event
  // signal and one semaphore unit, and the zero waits at its end drain whatever is left.
  for (int round = 0; round < 200; ++round) {
    Set_Event(&event);
    Release_Semaphore(&semaphore, 1);
    std::atomic<bool> all_ok{false};
    std::atomic<bool> single_ok{false};
    std::thread all([&] { all_ok = Wait_For_Handles(2, pair, true, 5) == WAIT_OBJECT_0; });
    std::thread single([&] { single_ok = Wait_For_Handle(&semaphore, 5) == WAIT_OBJECT_0; });
    all.join();
    single.join();
    ASSERT_FALSE(all_ok && single_ok) << "round " << round;
    bool event_left = Wait_For_Handle(&event, 0) == WAIT_OBJECT_0;
    ASSERT_EQ(event_left, !all_ok) << "round " << round;
    bool unit_left = Wait_For_Handle(&semaphore, 0) == WAIT_OBJECT_0;
    // The unit remains only if both waiters timed out. Together with the event check, this
    // accounts for both signals in every outcome of the round.
    ASSERT_EQ(unit_left, !all_ok && !single_ok) << "round " << round;
    all_won += all_ok;
    single_won += single_ok;
  }
  // Without at least one win the per-round checks would have covered only timeouts.
  EXPECT_GT(all_won + single_won, 0);
  Close_Handle(event);
  Close_Handle(semaphore);
}

TEST(WaitForHandles, BadArgumentsFail) {
  KWHandle event = Create_Event(true);
  Closer closer{event};
  Set_Event(&event);
  KWHandle twice[2] = {event, event};
  // A wait-all would have to take the same object twice, so it is refused even though the event is
  // signalled. The wait-any below accepts the duplicate.
  EXPECT_EQ(Wait_For_Handles(2, twice, true, 0), WAIT_FAILED);  // same object twice
  EXPECT_EQ(Wait_For_Handles(2, twice, false, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Wait_For_Handles(0, twice, false, 0), WAIT_FAILED);
  EXPECT_EQ(Wait_For_Handles(1, nullptr, false, 0), WAIT_FAILED);
  // One entry more than the limit, all holding the same signalled event. Wait-any permits
  // duplicates, so the count alone decides between failure here and success at exactly the limit.
  std::vector<KWHandle> many(MAXIMUM_WAIT_OBJECTS + 1, event);
  EXPECT_EQ(Wait_For_Handles(uint8_t(many.size()), many.data(), false, 0), WAIT_FAILED);
  EXPECT_EQ(Wait_For_Handles(uint8_t(MAXIMUM_WAIT_OBJECTS), many.data(), false, 0), WAIT_OBJECT_0);
  KWHandle null_handle = nullptr;
  EXPECT_EQ(Wait_For_Handle(&null_handle, 0), WAIT_FAILED);
  EXPECT_EQ(Wait_For_Handle(nullptr, 0), WAIT_FAILED);
  // A value that no create call returned. It must be rejected without being dereferenced as a
  // pointer.
  KWHandle made_up = reinterpret_cast<KWHandle>(uintptr_t(0x12345678));
  EXPECT_EQ(Wait_For_Handle(&made_up, 0), WAIT_FAILED);
  EXPECT_EQ(Set_Event(&made_up), 0);
  KWHandle self = Get_Current_Thread_Handle();
  EXPECT_EQ(Wait_For_Handle(&self, 0), WAIT_FAILED);
}

TEST(Handle, ClosedHandlesStayDead) {
  EXPECT_EQ(Close_Handle(nullptr), 0);
  EXPECT_EQ(Close_Handle(Get_Current_Thread_Handle()), 1);
  KWHandle old_handle = Create_Event(false);
  EXPECT_EQ(Close_Handle(old_handle), 1);
  EXPECT_EQ(Close_Handle(old_handle), 0);
  // The freed slot is reused, but the old key never reaches the new object.
  KWHandle new_handle = Create_Event(true);
  Closer closer{new_handle};
  EXPECT_NE(new_handle, old_handle);
  EXPECT_EQ(Set_Event(&old_handle), 0);
  EXPECT_EQ(Reset_Event(&old_handle), 0);
  EXPECT_EQ(Wait_For_Handle(&old_handle, 0), WAIT_FAILED);
  // The new event is still unsignalled, so the set through the old handle did not reach it.
  EXPECT_EQ(Wait_For_Handle(&new_handle, 0), WAIT_TIMEOUT);
}

TEST(Handle, OperationsCheckTheKindOfObject) {
  KWHandle event = Create_Event(false);
  KWHandle semaphore = Create_Semaphore(0, 1);
  EXPECT_EQ(Release_Semaphore(&event, 1), 0);
  EXPECT_EQ(Set_Event(&semaphore), 0);
  EXPECT_EQ(Reset_Event(&semaphore), 0);
  // The semaphore started with no units, so the timeout also shows that the refused Set_Event did
  // not add one.
  EXPECT_EQ(Wait_For_Handle(&semaphore, 0), WAIT_TIMEOUT);
  EXPECT_EQ(Set_Event(nullptr), 0);
  EXPECT_EQ(Close_Event(nullptr), 0);
  Close_Handle(event);
  Close_Handle(semaphore);
}

// A wait holds the object: closing the last handle meanwhile must not free it under the wait.
TEST(Handle, ObjectOutlivesItsHandleWhileInUse) {
  KWHandle event = Create_Event(false);
  // This reference stands in for a wait in progress. The handle stops resolving as soon as it is
  // closed, while the descriptor stays open until the reference is dropped.
  std::shared_ptr<HandleObject> object = Get_Handle_Object(event);
  ASSERT_NE(object, nullptr);
  int fd = object->Get_FD();
  EXPECT_EQ(Get_Handle_FD(event), fd);
  EXPECT_EQ(Close_Handle(event), 1);
  EXPECT_EQ(Get_Handle_Object(event), nullptr);
  EXPECT_EQ(Get_Handle_FD(event), -1);
  EXPECT_TRUE(Is_Open_Descriptor(fd));
  object.reset();
  EXPECT_FALSE(Is_Open_Descriptor(fd));
}

TEST(DescriptorHandle, SignalledWhileReadableAndOwnsTheDescriptor) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  // The handle takes over the read end, and closing the handle closes it. The write end stays with
  // the test, which closes it by hand.
  KWHandle readable = Create_FD_Handle(pipe_fds[0]);
  ASSERT_NE(readable, nullptr);
  EXPECT_EQ(Get_Handle_FD(readable), pipe_fds[0]);
  KWHandle event = Create_Event(false);
  // The event at index 0 is never set, so a result of index 1 has to come from the pipe.
  KWHandle both[2] = {event, readable};

  EXPECT_EQ(Wait_For_Handle(&readable, 0), WAIT_TIMEOUT);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  EXPECT_EQ(Wait_For_Handles(2, both, false, LONG_WAIT_MS), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(Wait_For_Handle(&readable, 0), WAIT_OBJECT_0);  // waits consume nothing
  EXPECT_EQ(Set_Event(&readable), 0);

  close(pipe_fds[1]);  // hang-up keeps it signalled once drained
  char byte;
  // Takes the only byte in the pipe. The successful wait that follows can then come only from the
  // closed write end.
  ASSERT_EQ(read(pipe_fds[0], &byte, 1), 1);
  EXPECT_EQ(Wait_For_Handle(&readable, 0), WAIT_OBJECT_0);

  EXPECT_EQ(Close_Handle(readable), 1);
  EXPECT_FALSE(Is_Open_Descriptor(pipe_fds[0]));
  EXPECT_EQ(Create_FD_Handle(-1), nullptr);
  Close_Handle(event);
}
