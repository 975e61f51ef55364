#pragma once
// Ends a test peer the test started: SIGTERM through a pidfd (never a reused pid), then
// reaped; a peer still running after the process deadline is killed. pid becomes -1.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/TestDeadlines.h"

namespace kw_test {

inline void Stop_Test_Child(pid_t& pid) {
  if (pid <= 0) return;
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    close(pidfd);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid = -1;
}

}  // namespace kw_test
