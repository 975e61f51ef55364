// A virtual X display for one test process or benchmark: Xvfb on a free display number
// (-displayfd), with the screen size the case needs, listening on no TCP port; stopped
// through its pidfd.
//
// Prepare_Browser_Test_Environment sets what the browser engine needs there: software
// painting without compositing, no accessibility bus, and, when this machine cannot
// start the engine's web-process sandbox (user namespaces closed), the engine's
// documented switch that runs without it, which it prints.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/StopTestChild.h"
#include "testing/TestDeadlines.h"

extern char** environ;

namespace kw_test {

// Runs a program with arguments, no shell; its exit code, or -1.
inline int Run_Quietly(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline void Prepare_Browser_Test_Environment() {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  if (Run_Quietly({"/usr/bin/bwrap", "--ro-bind", "/", "/", "/bin/true"}) != 0) {
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    std::printf("browser tests: this machine cannot start the web-process sandbox; "
                "running without it\n");
    std::fflush(stdout);
  }
}

class XvfbTestPeer {
 public:
  static constexpr const char* XVFB = "/usr/bin/Xvfb";

  XvfbTestPeer() = default;
  ~XvfbTestPeer() { Stop(); }
  XvfbTestPeer(const XvfbTestPeer&) = delete;
  XvfbTestPeer& operator=(const XvfbTestPeer&) = delete;

  // Ready (its display number written) within the process-event deadline, or false.
  bool Start(int width, int height) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // The write end is handed to Xvfb as fd 3.
    std::vector<std::string> words = {XVFB, "-displayfd", "3", "-screen", "0", screen,
                                      "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&Pid, XVFB, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
      Pid = -1;
      close(pipe_fds[0]);
      return false;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd wait{pipe_fds[0], POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      char buffer[32];
      const ssize_t got = read(pipe_fds[0], buffer, sizeof(buffer));
      if (got <= 0) break;
      number.append(buffer, size_t(got));
      if (number.find('\n') != std::string::npos) break;
    }
    close(pipe_fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty()) {
      Stop();
      return false;
    }
    Display = ":" + number;
    return true;
  }

  void Stop() { kw_test::Stop_Test_Child(Pid); }

  // ":N" once started.
  std::string Display;

 private:
  pid_t Pid = -1;
};

}  // namespace kw_test
