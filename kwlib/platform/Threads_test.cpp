/*
 * Exercises thread start, naming, priority and per-thread slots against the real kernel, reading
 * results back through /proc, getpriority, sched_getscheduler and ptrace as well as the library's
 * own return values. Many tests park a thread on a gate, inspect it while it is certainly alive,
 * then open the gate and wait on the thread's handle. Checks that would change the process for
 * good, such as dropping privileges or exiting with a thread stuck, run in a child process and
 * report through its exit code. Counters shared by several runs are reset before use.
 */
#include "platform/Threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Notice.h"
#include "testing/TestDeadlines.h"

namespace {

// Upper bound for events that must happen. A passing wait returns as soon as its handle is
// signalled, so a generous value costs nothing.
constexpr uint32_t THREAD_LONG_WAIT_MS = test_wait::THREAD_EVENT_MS;
// Bounds waits for what must not happen.
constexpr uint32_t THREAD_SHORT_WAIT_MS = 30;

// A thread that records what it sees and runs until its gate opens.
struct Worker {
  KWHandle Gate = Create_Event(true);
  KWHandle Handle = nullptr;
  // Filled in by Start_Thread through the pointer given in Start; Seen_Id is the same id as the
  // thread itself reads it.
  uint32_t Id = 0;
  // Plain, not atomic: set it before the gate opens, since the routine reads it right after its
  // wait.
  uint32_t Exit_Code = 0;
  std::atomic<uint32_t> Seen_Id{0};
  std::atomic<size_t> Stack_Size{0};

  // The routine holds a raw pointer to this object, so the gate is opened and the thread waited
  // for before either handle is closed. This also covers a test that leaves early on a failed
  // ASSERT.
  ~Worker() {
    Open();
    if (Handle) Wait_For_Handle(&Handle, THREAD_LONG_WAIT_MS);
    Close_Handle(Handle);
    Close_Handle(Gate);
  }
  bool Start(const char* name = nullptr, uint32_t stack_size = 0) {
    Handle = Start_Thread(&Routine, this, &Id, name, stack_size);
    return Handle != nullptr;
  }
  void Open() { Set_Event(&Gate); }
  // Leaves the handle open, so a test can still ask for the exit code afterwards. Opening the gate
  // again in the destructor changes nothing for a thread that has ended.
  bool Finish() {
    Open();
    return Wait_For_Handle(&Handle, THREAD_LONG_WAIT_MS) == WAIT_OBJECT_0;
  }

  // Records everything before it waits on the gate. A test should read Seen_Id and Stack_Size
  // after Finish, because Start may return before they are written.
  static uint32_t Routine(void* argument) {
    Worker* self = static_cast<Worker*>(argument);
    self->Seen_Id = Get_Current_Thread_Id();
    pthread_attr_t attributes;
    // Asks for the running thread's real attributes, not the requested ones. On failure Stack_Size
    // stays 0, which the minimum checks in the stack test reject.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      size_t size = 0;
      pthread_attr_getstacksize(&attributes, &size);
      self->Stack_Size = size;
      pthread_attr_destroy(&attributes);
    }
    Wait_For_Handle(&self->Gate, INFINITE);
    return self->Exit_Code;
  }
};

// Reads the name the kernel holds for one thread of this process. If no such thread exists the
// file does not open and the result is empty.
std::string Thread_Comm(uint32_t thread_id) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread_id) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

int Nice_Of(uint32_t thread_id) {
  // -1 is a valid nice value as well as getpriority's error result, so errno tells them apart. The
  // 99 returned on failure lies outside the nice range of -20 to 19 and matches no expected value.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, id_t(thread_id));
  return errno == 0 ? nice : 99;
}

// Whether this process may raise a thread above normal (root or CAP_SYS_NICE).
bool Can_Raise_Priority() {
  bool can = false;
  // Linux keeps the nice value per thread, so the attempt is made on a throwaway thread: a raise
  // that succeeds ends with it and the caller's priority stays put.
  std::thread probe(
      [&] { can = setpriority(PRIO_PROCESS, id_t(Get_Current_Thread_Id()), -1) == 0; });
  probe.join();
  return can;
}

std::atomic<int> g_routine_runs{0};
uint32_t Counting_Routine(void*) {
  g_routine_runs.fetch_add(1);
  return 0;
}

}  // namespace

// Covers two refusals: a valid routine with no place for the id, and a place for the id with no
// routine.
TEST(StartThread, WithoutIdOutputReturnsNullAndStartsNothing) {
  g_routine_runs = 0;
  EXPECT_EQ(Start_Thread(&Counting_Routine, nullptr, nullptr, "Nothing", 0), nullptr);
  uint32_t id = 0;
  EXPECT_EQ(Start_Thread(nullptr, nullptr, &id, nullptr, 0), nullptr);
  // A thread started by mistake would need a moment to run; checking the counter at once could
  // miss it.
  Thread_Sleep(THREAD_SHORT_WAIT_MS);
  EXPECT_EQ(g_routine_runs.load(), 0);
}

// Per-thread key data outlives the routine: the handle is signalled only once its
// destructor (a slow one here) has finished.
std::atomic<int> g_key_cleanups{0};
void Slow_Key_Cleanup(void*) {
  // Long enough for a waiter woken too early to look first; bounded by the clock, not by
  // how often a loaded machine schedules this thread.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < until) sched_yield();
  // Counted after the delay, so a waiter released too early still reads 0.
  g_key_cleanups.fetch_add(1);
}

TEST(StartThread, HandleSignalledOnlyAfterThePerThreadCleanUps) {
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, &Slow_Key_Cleanup), 0);
  // The order under test is a race, so one lucky pass proves little. The counter is reset per run
  // and must be exactly 1 each time.
  for (int run = 0; run < 20; ++run) {
    g_key_cleanups = 0;
    uint32_t id = 0;
    KWHandle handle = Start_Thread(
        [](void* raw_key) -> uint32_t {
          // A key's destructor runs only for a non-null value; the key's own address serves as
          // one.
          pthread_setspecific(*static_cast<pthread_key_t*>(raw_key), raw_key);
          return 5;
        },
        &key, &id, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Wait_For_Handle(&handle, THREAD_LONG_WAIT_MS), WAIT_OBJECT_0);
    EXPECT_EQ(g_key_cleanups.load(), 1) << "run " << run;
    uint32_t code = 0;
    EXPECT_EQ(Get_Thread_Exit_Code(handle, &code), 1);
    EXPECT_EQ(code, 5u);
    Close_Handle(handle);
  }
  pthread_key_delete(key);
}

// The owner wakes on the handle, closes it and the process exits while the thread is
// still ending: its thread object must stay reachable (leak checks run at that exit).
void Exit_While_A_Thread_Ends() {
  // Holds the ending thread in the hook forever. The wait below must still succeed, so the handle
  // has to be signalled before the hook is reached; otherwise the child leaves with 3.
  Set_Thread_End_Hook_For_Testing([] {
    for (;;) pause();
  });
  uint32_t id = 0;
  KWHandle handle = Start_Thread([](void*) -> uint32_t { return 0; }, nullptr, &id, nullptr, 0);
  if (handle == nullptr) _exit(2);
  if (Wait_For_Handle(&handle, THREAD_LONG_WAIT_MS) != WAIT_OBJECT_0) _exit(3);
  Close_Handle(handle);
  // Unlike the _exit calls above, std::exit runs the exit handlers, which a leak check at exit
  // depends on.
  std::exit(0);
}

TEST(StartThreadDeathTest, ExitWhileAThreadEndsLeaksNothing) {
  EXPECT_EXIT(Exit_While_A_Thread_Ends(), ::testing::ExitedWithCode(0), "");
}

// The routine reads the handle output at once: it was stored before the thread existed.
TEST(StartThread, HandleOutputIsStoredBeforeTheRoutineRuns) {
  struct Slot {
    KWHandle Handle = nullptr;
    std::atomic<KWHandle> Seen{nullptr};
  } slot;
  uint32_t id = 0;
  KWHandle returned = Start_Thread(
      [](void* raw) -> uint32_t {
        auto* seen = static_cast<Slot*>(raw);
        // Handle is a plain field read without a lock. That is sound only if the store comes
        // before the thread is created; a later store could show up here as null.
        seen->Seen.store(seen->Handle);
        return 0;
      },
      &slot, &id, "HandleOut", 0, &slot.Handle);
  ASSERT_NE(returned, nullptr);
  ASSERT_EQ(Wait_For_Handle(&returned, THREAD_LONG_WAIT_MS), WAIT_OBJECT_0);
  EXPECT_EQ(slot.Handle, returned);
  EXPECT_EQ(slot.Seen.load(), returned);
  Close_Handle(returned);
}

TEST(StartThread, HandleSignalledWhenRoutineReturns) {
  Worker worker;
  worker.Exit_Code = 1234;
  ASSERT_TRUE(worker.Start());
  // The id is there when Start_Thread returns, and it is the new thread's own tid.
  EXPECT_NE(worker.Id, 0u);
  EXPECT_NE(worker.Id, Get_Current_Thread_Id());
  EXPECT_EQ(Get_Thread_Id(worker.Handle), worker.Id);

  uint32_t code = 0;
  // The gate is still closed, so the timeout proves that the handle is not signalled while the
  // routine runs.
  EXPECT_EQ(Wait_For_Handle(&worker.Handle, THREAD_SHORT_WAIT_MS), WAIT_TIMEOUT);
  // Asking for the code of a running thread succeeds too; STILL_ACTIVE in the output is what tells
  // it from a finished one.
  EXPECT_EQ(Get_Thread_Exit_Code(worker.Handle, &code), 1);
  EXPECT_EQ(code, STILL_ACTIVE);

  ASSERT_TRUE(worker.Finish());
  EXPECT_EQ(worker.Seen_Id.load(), worker.Id);
  EXPECT_EQ(Get_Thread_Exit_Code(worker.Handle, &code), 1);
  EXPECT_EQ(code, 1234u);
  EXPECT_EQ(Wait_For_Handle(&worker.Handle, 0), WAIT_OBJECT_0);  // stays signalled
  // A thread's handle is not an event: it can be waited on, but setting or resetting it by hand is
  // refused with 0.
  EXPECT_EQ(Set_Event(&worker.Handle), 0);
  EXPECT_EQ(Reset_Event(&worker.Handle), 0);
}

TEST(StartThread, WaitsOnThreadsReportWhichEnded) {
  Worker workers[3];
  KWHandle handles[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(workers[i].Start());
    // Borrowed copies: the workers keep ownership and close the handles in their destructors.
    handles[i] = workers[i].Handle;
  }
  EXPECT_EQ(Wait_For_Handles(3, handles, false, THREAD_SHORT_WAIT_MS), WAIT_TIMEOUT);
  workers[1].Open();
  // A wait for any handle returns WAIT_OBJECT_0 plus the index of the signalled one, here 1. The
  // same state must still time out when all three are asked for.
  EXPECT_EQ(Wait_For_Handles(3, handles, false, THREAD_LONG_WAIT_MS), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(Wait_For_Handles(3, handles, true, THREAD_SHORT_WAIT_MS), WAIT_TIMEOUT);
  workers[0].Open();
  workers[2].Open();
  EXPECT_EQ(Wait_For_Handles(3, handles, true, THREAD_LONG_WAIT_MS), WAIT_OBJECT_0);
}

TEST(StartThread, StackSizeIsApplied) {
  // 256 KiB is an ordinary request. 1 byte is below what pthreads accepts, so it must be lifted to
  // at least PTHREAD_STACK_MIN instead of failing or falling back to the default size.
  const uint32_t sizes[] = {256 * 1024, 1};
  for (uint32_t size : sizes) {
    Worker worker;
    ASSERT_TRUE(worker.Start(nullptr, size));
    ASSERT_TRUE(worker.Finish());
    EXPECT_GE(worker.Stack_Size.load(), size_t(size));
    EXPECT_GE(worker.Stack_Size.load(), size_t(PTHREAD_STACK_MIN));
    EXPECT_LT(worker.Stack_Size.load(), size_t(1024 * 1024)) << "default stack used for " << size;
  }
}

TEST(ThreadName, StartThreadNamesTheThreadCutTo15) {
  Worker worker;
  ASSERT_TRUE(worker.Start("KWNamedWorkerThread"));
  // Linux keeps 15 characters and a terminator, so the 19 characters given lose their last four.
  // The name is read without any wait: it must be in place when Start_Thread returns.
  EXPECT_EQ(Thread_Comm(worker.Id), "KWNamedWorkerTh");

  // The result tells whether a tracer is attached, not whether the renaming worked, hence false
  // beside a changed name.
  EXPECT_FALSE(Set_Thread_Name(worker.Id, "Renamed"));  // no tracer attached
  EXPECT_EQ(Thread_Comm(worker.Id), "Renamed");
  EXPECT_FALSE(Set_Thread_Name(worker.Id, nullptr));
  EXPECT_EQ(Thread_Comm(worker.Id), "Renamed");
}

TEST(ThreadName, CallingThreadByIdOrMinusOne) {
  uint32_t self = Get_Current_Thread_Id();
  std::string original = Thread_Comm(self);
  EXPECT_FALSE(Set_Thread_Name(0xFFFFFFFF, "KWSelfNamedThreadLong"));
  EXPECT_EQ(Thread_Comm(self), "KWSelfNamedThre");
  EXPECT_FALSE(Set_Thread_Name(self, "KWSelfById"));
  EXPECT_EQ(Thread_Comm(self), "KWSelfById");
  // Puts the test thread's own name back for the tests that follow.
  Set_Thread_Name(self, original.c_str());
  EXPECT_FALSE(Set_Thread_Name(0x7FFFFFF0, "Nobody"));  // not a thread of ours: nothing
}

// A traced thread that names itself stops on the naming signal, the record at the
// signal's value; a tracer that does not know the record passes the signal on, which
// leaves the child unharmed, and the child learns that it is traced.
TEST(ThreadName, ReportsAnAttachedTracerAndRaisesTheRecordForIt) {
  // Holds only when the tests themselves are not run under a debugger.
  EXPECT_FALSE(Is_Tracer_Attached());
  // Fork keeps addresses, so the child's pointer to this array equals the parent's and can be
  // compared with the one in the record.
  static const char NAME[] = "TracedThreadWithALongName";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    _exit(Set_Thread_Name(0xFFFFFFFF, NAME) ? 0 : 1);
  }
  // A failed ASSERT returns from the test with the child still stopped; this kills and reaps it.
  // Pid is set to 0 once the child has been reaped, as its number may then belong to another
  // process.
  struct Reaper {
    pid_t Pid;
    ~Reaper() {
      if (Pid <= 0) return;
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  } reaper{child};
  int status = 0;
  // A traced child's stop is reported to waitpid without WUNTRACED, so this returns on the naming
  // signal as well as on an early exit.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    reaper.Pid = 0;
    GTEST_SKIP() << "ptrace is not permitted here";
  }
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  ASSERT_EQ(WSTOPSIG(status), Get_Thread_Name_Signal());
  siginfo_t info{};
  ASSERT_EQ(ptrace(PTRACE_GETSIGINFO, child, nullptr, &info), 0);
  // SI_QUEUE marks a signal sent with a value attached; the sender's pid shows that the child
  // raised it itself.
  EXPECT_EQ(info.si_code, SI_QUEUE);
  EXPECT_EQ(info.si_pid, child);
  ThreadNameRecordStruct record;
  record.Exception_Code = 0;
  iovec local{&record, sizeof record};
  // The signal's value is an address in the child's memory. It means nothing to dereference here,
  // so process_vm_readv copies the record while the child is stopped.
  iovec remote{info.si_value.sival_ptr, sizeof record};
  ASSERT_EQ(process_vm_readv(child, &local, 1, &remote, 1, 0), ssize_t(sizeof record));
  EXPECT_EQ(record.Exception_Code, THREAD_NAME_EXCEPTION_CODE);
  ASSERT_EQ(record.Parameter_Count, THREAD_NAME_PARAMETER_COUNT);
  EXPECT_EQ(record.Parameters[0], THREAD_NAME_RECORD_TYPE);
  EXPECT_EQ(record.Parameters[1], uint64_t(reinterpret_cast<uintptr_t>(NAME)));
  EXPECT_EQ(record.Parameters[2], THREAD_NAME_CALLING_THREAD);
  EXPECT_EQ(record.Parameters[3], 0u);
  // Passing the stop signal as the last argument delivers it to the child; 0 would swallow it. The
  // exit code 0 below then shows that the child survived the signal and that Set_Thread_Name
  // returned true.
  ASSERT_EQ(ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(intptr_t(WSTOPSIG(status)))),
            0);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  reaper.Pid = 0;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadPriority, TableAppliesToTheOneThread) {
  const bool can_raise = Can_Raise_Priority();
  struct Case {
    int32_t index;
    int nice;
  };
  // Ordered so that every step is allowed without privileges where it lowers.
  const Case cases[] = {
      {THREAD_PRIORITY_INDEX_ABOVE_NORMAL, -5},
      {THREAD_PRIORITY_INDEX_HIGHEST, -10},
      {THREAD_PRIORITY_INDEX_TIME_CRITICAL, -15},
      {THREAD_PRIORITY_INDEX_NORMAL, 0},
      {THREAD_PRIORITY_INDEX_BELOW_NORMAL, 5},
      {THREAD_PRIORITY_INDEX_LOWEST, 10},
  };
  Worker worker;
  ASSERT_TRUE(worker.Start());
  int main_nice = Nice_Of(Get_Current_Thread_Id());
  for (const Case& c : cases) {
    EXPECT_NE(Set_Thread_Priority(worker.Handle, c.index), 0) << c.index;
    // Without the right to raise, an index above normal ends at 0: HIGHEST gives 0 instead of -10,
    // while LOWEST still gives 10.
    int expected = (c.nice < 0 && !can_raise) ? 0 : c.nice;
    EXPECT_EQ(Nice_Of(worker.Id), expected) << c.index;
    // Even TIME_CRITICAL must work through the nice value alone and not move the thread to a
    // real-time policy.
    EXPECT_EQ(sched_getscheduler(pid_t(worker.Id)), SCHED_OTHER) << c.index;
  }
  EXPECT_EQ(Nice_Of(Get_Current_Thread_Id()), main_nice);  // per thread, not per process
}

TEST(ThreadPriority, IdleAndBackToNormal) {
  Worker worker;
  ASSERT_TRUE(worker.Start());
  EXPECT_NE(Set_Thread_Priority(worker.Handle, THREAD_PRIORITY_INDEX_IDLE), 0);
  EXPECT_EQ(sched_getscheduler(pid_t(worker.Id)), SCHED_IDLE);
  EXPECT_NE(sched_getscheduler(pid_t(Get_Current_Thread_Id())), SCHED_IDLE);
  // Entering idle needs no privilege and has been checked by now; only the way back is skipped.
  if (!Can_Raise_Priority()) GTEST_SKIP() << "leaving idle needs CAP_SYS_NICE";
  EXPECT_NE(Set_Thread_Priority(worker.Handle, THREAD_PRIORITY_INDEX_NORMAL), 0);
  EXPECT_EQ(sched_getscheduler(pid_t(worker.Id)), SCHED_OTHER);
  EXPECT_EQ(Nice_Of(worker.Id), 0);
}

TEST(ThreadPriority, RefusesWhatIsNotARunningThread) {
  Worker worker;
  ASSERT_TRUE(worker.Start());
  // -1 and THREAD_PRIORITY_INDEX_COUNT are the nearest values outside the valid range on either
  // side.
  EXPECT_EQ(Set_Thread_Priority(worker.Handle, -1), 0);
  EXPECT_EQ(Set_Thread_Priority(worker.Handle, THREAD_PRIORITY_INDEX_COUNT), 0);
  EXPECT_EQ(Set_Thread_Priority(nullptr, THREAD_PRIORITY_INDEX_NORMAL), 0);
  KWHandle event = Create_Event(false);
  EXPECT_EQ(Set_Thread_Priority(event, THREAD_PRIORITY_INDEX_NORMAL), 0);
  Close_Handle(event);
  // The handle is still open and valid after this, but its thread has ended, so the priority call
  // must refuse it.
  ASSERT_TRUE(worker.Finish());
  EXPECT_EQ(Set_Thread_Priority(worker.Handle, THREAD_PRIORITY_INDEX_NORMAL), 0);
}

TEST(ThreadPriority, PseudoHandleMeansTheCallingThread) {
  std::atomic<int> result{0};
  std::atomic<int> nice{99};
  // Uses a thread of its own because a lowered priority may not be reversible without privileges
  // and would slow the later tests. It is a plain std::thread, so the pseudo-handle must work
  // without Start_Thread.
  std::thread thread([&] {
    result = Set_Thread_Priority(Get_Current_Thread_Handle(), THREAD_PRIORITY_INDEX_LOWEST);
    nice = Nice_Of(Get_Current_Thread_Id());
  });
  thread.join();
  EXPECT_NE(result.load(), 0);
  EXPECT_EQ(nice.load(), 10);
}

namespace {

std::atomic<int> g_notices{0};
void Count_Notice(const char*) { g_notices.fetch_add(1); }

// Runs in a child process that gives up the right to raise priorities. Returns 0 when
// every check held, else the number of the failed check.
int Unprivileged_Priority_Checks() {
  // Tests may run niced (nice -n 5 ctest): start from normal while that is allowed.
  if (getpriority(PRIO_PROCESS, 0) != 0 && setpriority(PRIO_PROCESS, 0, 0) != 0) return 1;
  // A limit of 0 puts the lowest permitted nice value at 20, which rules out any raise for a
  // process without privileges.
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_NICE, &none) != 0) return 2;
  // All three user ids change, since root kept in the saved id could be taken back; leaving root
  // also clears the capability to raise priorities.
  if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) return 3;
  Set_Platform_Notice_Hook(&Count_Notice);
  KWHandle self = Get_Current_Thread_Handle();
  uint32_t id = Get_Current_Thread_Id();
  // Raises fall back to normal, reported once, and still succeed.
  if (Set_Thread_Priority(self, THREAD_PRIORITY_INDEX_TIME_CRITICAL) == 0) return 4;
  if (Nice_Of(id) != 0) return 5;
  if (Set_Thread_Priority(self, THREAD_PRIORITY_INDEX_HIGHEST) == 0) return 6;
  // Two raises have fallen back by now, yet the count must be 1: the second one stays silent.
  if (g_notices.load() != 1) return 7;
  // Lowering is always allowed; coming back up is a change the system refuses.
  if (Set_Thread_Priority(self, THREAD_PRIORITY_INDEX_BELOW_NORMAL) == 0) return 8;
  if (Nice_Of(id) != 5) return 9;
  // From nice 5, normal is itself a raise. No lower fallback exists for it, so the call reports
  // failure with 0, unlike the two raises above.
  if (Set_Thread_Priority(self, THREAD_PRIORITY_INDEX_NORMAL) != 0) return 10;
  if (Set_Thread_Priority(self, THREAD_PRIORITY_INDEX_IDLE) == 0) return 11;
  if (sched_getscheduler(0) != SCHED_IDLE) return 12;
  if (Set_Thread_Priority(self, THREAD_PRIORITY_INDEX_NORMAL) != 0) return 13;
  return 0;
}

}  // namespace

TEST(ThreadPriorityDeathTest, UnprivilegedRaiseFallsBackToNormal) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  rlimit limit{};
  // RLIMIT_NICE n allows nice values down to 20 - n.
  const bool may_raise =
      geteuid() == 0 || (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= 20);
  // A limit of 20 permits nice 0, just enough for the checks to reset themselves to normal. At
  // nice 5 with a limit of 0 they could not, so the test is skipped.
  if (nice > 0 && !may_raise) {
    GTEST_SKIP() << "started at nice " << nice
                 << " without the right to raise it: the checks need a normal priority";
  }
  // The lowered limit and user id cannot be undone, so they are confined to the child, whose exit
  // code names the failed check.
  EXPECT_EXIT(_exit(Unprivileged_Priority_Checks()), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadLocalSlot, ValuesArePerThreadAndDestructorRunsAtThreadEnd) {
  // Static because the destructor lambda captures nothing; both are reached from the ending
  // thread, hence atomic.
  static std::atomic<int> destroyed{0};
  static std::atomic<void*> destroyed_value{nullptr};
  destroyed = 0;
  uint32_t slot = Alloc_TLS_Slot([](void* value) {
    destroyed.fetch_add(1);
    destroyed_value = value;
  });
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int main_value = 1;
  int thread_value = 2;
  EXPECT_EQ(Get_TLS_Value(slot), nullptr);
  EXPECT_EQ(Set_TLS_Value(slot, &main_value), 1);
  // Starts non-null, so the null found later proves that the new thread read an empty slot and not
  // the main thread's value.
  void* seen_in_thread = &main_value;
  std::thread thread([&] {
    seen_in_thread = Get_TLS_Value(slot);
    Set_TLS_Value(slot, &thread_value);
  });
  thread.join();
  EXPECT_EQ(seen_in_thread, nullptr);
  // One call, with the thread's value: the main thread's value in the same slot is neither
  // destroyed nor changed.
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(destroyed_value.load(), &thread_value);
  EXPECT_EQ(Get_TLS_Value(slot), &main_value);
  EXPECT_EQ(Set_TLS_Value(slot, nullptr), 1);
  EXPECT_EQ(Free_TLS_Slot(slot), 1);
  EXPECT_EQ(Set_TLS_Value(slot, &main_value), 0);  // freed
  EXPECT_EQ(Get_TLS_Value(TLS_OUT_OF_INDEXES), nullptr);
  EXPECT_EQ(Set_TLS_Value(TLS_OUT_OF_INDEXES, &main_value), 0);
}
