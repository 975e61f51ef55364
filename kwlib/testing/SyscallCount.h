// Counts the system calls of one kind that a piece of work makes: the work runs in a
// forked child traced with PTRACE_SYSCALL, and the parent counts the child's entries
// into that call. Whatever the child did before the work (set-up done in the parent
// before the fork) is not counted. Calls served without entering the kernel (the vDSO
// clocks) are not system calls and are not seen.
//
// The work must not rely on other threads (only the forking thread lives in the child).
// Returns -1 when the child could not be traced or the work returned false.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kw_test {

inline long Count_System_Calls(long number, const std::function<bool()>& work) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    raise(SIGSTOP);
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  ptrace(PTRACE_SETOPTIONS, child, nullptr,
         reinterpret_cast<void*>(long(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)));
  long count = 0;
  bool entering = true;
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(long(deliver))) != 0)
      break;
    deliver = 0;
    if (waitpid(child, &status, 0) != child) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      if (entering) {
        user_regs_struct regs{};
        if (ptrace(PTRACE_GETREGS, child, nullptr, &regs) == 0 && long(regs.orig_rax) == number)
          ++count;
      }
      entering = !entering;
    } else {
      deliver = WSTOPSIG(status);
    }
  }
  if (!WIFEXITED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WEXITSTATUS(status) == 0 ? count : -1;
}

}  // namespace kw_test
