// Test support: whether a thread of this process runs its signal handlers on an
// alternate stack of at least THREAD_SIGNAL_STACK_SIZE. The probe sends the thread a
// signal of its own (SA_RESTART, so the thread's waits go on afterwards) whose handler
// looks at the stack it runs on. One probe at a time; the threads are this process's.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/Threads.h"
#include "testing/TestDeadlines.h"

namespace kw_test {

// SIGRTMIN + 7: neither the crash path's nor the thread-naming signal.
inline int Signal_Stack_Probe_Signal() { return SIGRTMIN + 7; }

inline std::atomic<pid_t> Signal_Stack_Probe_Target{0};
// -1 until the target answers; then 1 on an alternate stack that large, else 0.
inline std::atomic<int> Signal_Stack_Probe_Answer{-1};

inline void Signal_Stack_Probe_Handler(int, siginfo_t*, void*) {
  if (pid_t(syscall(SYS_gettid)) != Signal_Stack_Probe_Target.load()) return;
  stack_t stack{};
  const bool on_one = sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_ONSTACK) != 0 &&
                      stack.ss_size >= THREAD_SIGNAL_STACK_SIZE;
  Signal_Stack_Probe_Answer.store(on_one ? 1 : 0);
}

// The ids of this process's threads now.
inline std::vector<pid_t> List_Own_Threads() {
  std::vector<pid_t> threads;
  if (DIR* directory = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(directory)) {
      const pid_t id = pid_t(std::atoi(entry->d_name));
      if (id > 0) threads.push_back(id);
    }
    closedir(directory);
  }
  return threads;
}

// 1: the thread ran the probe's handler on an alternate stack of at least
// THREAD_SIGNAL_STACK_SIZE; 0: on a smaller one or none; -1: no answer (it ended, or
// blocks the signal).
inline int Probe_Signal_Stack(pid_t thread) {
  struct sigaction action {};
  action.sa_sigaction = &Signal_Stack_Probe_Handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(Signal_Stack_Probe_Signal(), &action, nullptr);
  Signal_Stack_Probe_Answer.store(-1);
  Signal_Stack_Probe_Target.store(thread);
  if (syscall(SYS_tgkill, getpid(), thread, Signal_Stack_Probe_Signal()) != 0) return -1;
  test_wait::Until([] { return Signal_Stack_Probe_Answer.load() != -1; }, test_wait::THREAD_EVENT);
  Signal_Stack_Probe_Target.store(0);
  return Signal_Stack_Probe_Answer.load();
}

// Probes until the thread answers on a large enough alternate stack (a thread just
// started may not have reached the code that makes it yet), for THREAD_EVENT at most;
// the last answer.
inline int Probe_Signal_Stack_Until_Made(pid_t thread) {
  int answer = -1;
  test_wait::Until(
      [&] {
        answer = Probe_Signal_Stack(thread);
        return answer != 0;
      },
      test_wait::THREAD_EVENT, std::chrono::milliseconds(5));
  return answer;
}

}  // namespace kw_test
