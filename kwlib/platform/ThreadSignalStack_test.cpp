// The alternate signal stacks of the threads the library starts (platform/Threads.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/OpenUrl.h"
#include "platform/ServiceManager.h"
#include "platform/Threads.h"
#include "testing/SignalStackProbe.h"
#include "testing/TestDeadlines.h"
#include "testing/platform/helpers/ScopedRegistryRoot.h"
#include "testing/ScopedRuntimeFolder.h"

namespace {

bool Is_Unmapped(const void* address) {
  unsigned char page = 0;
  return mincore(const_cast<void*>(address), 4096, &page) == -1 && errno == ENOMEM;
}

stack_t Current_Signal_Stack() {
  stack_t stack{};
  sigaltstack(nullptr, &stack);
  return stack;
}

// A thread's own stack lasts until the thread ends, and is released then; a scoped one
// lasts for its scope; each gives back the stack the thread had before, and neither is
// made when the thread's stack is large enough already.
TEST(ThreadSignalStackTest, MadeOnceReleasedAtTheEndAndTheEarlierOneGivenBack) {
  // The thread's earlier stack: a small one of the test's own, as a sanitizer's is (and
  // mapped like one: the address sanitizer unmaps whatever stack a thread ends with).
  constexpr size_t SMALL_SIZE = 16 * 1024;
  void* const small = mmap(nullptr, SMALL_SIZE, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(small, MAP_FAILED);
  std::atomic<void*> made{nullptr};
  bool sound = false;
  std::thread([&] {
    stack_t earlier{};
    earlier.ss_sp = small;
    earlier.ss_size = SMALL_SIZE;
    if (sigaltstack(&earlier, nullptr) != 0) return;
    {
      ScopedThreadSignalStack scoped;
      const stack_t inside = Current_Signal_Stack();
      const bool scoped_sound = inside.ss_sp != small && inside.ss_size == THREAD_SIGNAL_STACK_SIZE;
      // Large enough already: nothing new, for the thread or for a nested scope.
      EXPECT_TRUE(Make_Thread_Signal_Stack());
      ScopedThreadSignalStack nested;
      const bool kept = Current_Signal_Stack().ss_sp == inside.ss_sp;
      sound = scoped_sound && kept;
    }
    sound = sound && Current_Signal_Stack().ss_sp == small;
    EXPECT_TRUE(Make_Thread_Signal_Stack());
    const stack_t own = Current_Signal_Stack();
    sound = sound && own.ss_sp != small && own.ss_size == THREAD_SIGNAL_STACK_SIZE;
    made = own.ss_sp;
  }).join();
  EXPECT_TRUE(sound);
  ASSERT_NE(made.load(), nullptr);
  EXPECT_TRUE(Is_Unmapped(made.load()));
}

// The main thread's stack lasts through exit, for the static destructors.
void Exit_With_Signal_Stack_State() {
  const stack_t stack = Current_Signal_Stack();
  _exit((stack.ss_flags & SS_DISABLE) == 0 && stack.ss_size >= THREAD_SIGNAL_STACK_SIZE ? 0 : 1);
}

TEST(ThreadSignalStackDeathTest, TheMainThreadsStackLastsThroughExit) {
  EXPECT_EXIT(
      {
        if (!Make_Thread_Signal_Stack()) _exit(2);
        std::atexit(&Exit_With_Signal_Stack_State);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

uint32_t Wait_For_Gate(void* gate) {
  auto* open = static_cast<std::atomic<bool>*>(gate);
  test_wait::Until([open] { return open->load(); }, test_wait::THREAD_EVENT);
  return 0;
}

std::atomic<int> Service_Stack_Answer{-1};
int Probing_Service_Main(uint32_t, char**) {
  const stack_t stack = Current_Signal_Stack();
  Service_Stack_Answer = (stack.ss_flags & SS_DISABLE) == 0 && stack.ss_size >= THREAD_SIGNAL_STACK_SIZE;
  return 0;
}

// Every thread the library starts has an alternate stack of THREAD_SIGNAL_STACK_SIZE
// before its routine runs: Start_Thread's, a traced child's event waiter, the reaper of
// kept children and the service dispatcher's routine thread.
TEST(ThreadSignalStackTest, EveryThreadTheLibraryStartsHasOne) {
#if defined(KW_TSAN)
  // ThreadSanitizer holds an asynchronous signal back until the thread next enters its
  // runtime and then runs the handler on the thread's own stack, and its own background
  // thread takes no signals: the probe cannot see the alternate stacks there.
  GTEST_SKIP() << "the signal probe needs signals delivered as the kernel does";
#endif
  std::vector<pid_t> before = kw_test::List_Own_Threads();
  std::sort(before.begin(), before.end());

  std::atomic<bool> gate{false};
  uint32_t started_id = 0;
  KWHandle started = Start_Thread(&Wait_For_Gate, &gate, &started_id, "StackProbe", 0);
  ASSERT_NE(started, nullptr);

  ChildStartStruct start;
  start.Application_Name = "sleep";
  start.Program_Folder = "/usr/bin";
  start.Arguments = "600";  // ended below
  start.Traced = true;
  ChildProcess traced;
  ASSERT_TRUE(traced.Start(start)) << strerror(traced.Get_Start_Error());

  start.Traced = false;
  auto kept = std::make_unique<ChildProcess>();
  ASSERT_TRUE(kept->Start(start));
  const pid_t kept_pid = pid_t(kept->Get_Process_Id());
  const size_t kept_before = Get_Kept_Child_Count();
  Keep_Child_Until_Ended(std::move(kept));

  std::vector<pid_t> after = kw_test::List_Own_Threads();
  std::sort(after.begin(), after.end());
  std::vector<pid_t> started_here;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(started_here));
  // The thread, the waiter, and the reaper unless an earlier test started it.
  EXPECT_GE(started_here.size(), 2u);
  EXPECT_NE(std::find(started_here.begin(), started_here.end(), pid_t(started_id)),
            started_here.end());
  for (pid_t thread : started_here) {
    EXPECT_EQ(kw_test::Probe_Signal_Stack_Until_Made(thread), 1) << "thread " << thread;
  }

  gate = true;
  EXPECT_EQ(Wait_For_Handle(&started, test_wait::THREAD_EVENT_MS), WAIT_OBJECT_0);
  Close_Handle(started);
  traced.Terminate();
  kill(kept_pid, SIGKILL);
  EXPECT_TRUE(test_wait::Until([&] { return Get_Kept_Child_Count() == kept_before; },
                               test_wait::PROCESS_EVENT));

  // The dispatcher's routine looks at its own stack.
  ScopedRegistryRoot registry;
  ScopedRuntimeFolder runtime("kw-stack-probe");
  uint32_t manager = 0;
  ASSERT_EQ(Service_Manager_Open(nullptr, manager), ERROR_SUCCESS);
  ServiceConfigStruct config;
  config.Image_Path = "/opt/kw/probe";
  ASSERT_EQ(Service_Create(manager, "KWStackProbe", config, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(Service_Run_Dispatcher("KWStackProbe", &Probing_Service_Main, {"KWStackProbe"}),
            ERROR_SUCCESS);
  EXPECT_EQ(Service_Stack_Answer.load(), 1);
}

}  // namespace
