// Test support: a kw_ipc_peer process driven one command line at a time.
//
// The peer starts with the test's environment (so with its runtime folder). When the
// object goes, a peer still running is ended as it ends by itself (end of input) and
// must exit with 0: a leak or another sanitizer report in the peer fails the test. One
// that does not end within a minute is killed, and that fails the test too.
//
// Answers are read with a time limit (by default longer than any wait the peer is asked
// for); Read_Line_While calls `pump` between polls, so the test can keep its own side
// of a channel moving while the peer works.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/TestDeadlines.h"

extern char** environ;

class IPCPeerProcess {
 public:
  IPCPeerProcess() {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    if (pipe2(output, O_CLOEXEC) != 0) {
      close(input[0]);
      close(input[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::string program = KW_IPC_PEER_PATH;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&Pid, program.c_str(), &actions, nullptr, argv, environ) != 0) Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    Input = input[1];
    Output = output[0];
  }
  ~IPCPeerProcess() {
    if (Pid > 0 && !Reaped) Finish();
    if (Input >= 0) close(Input);
    if (Output >= 0) close(Output);
  }
  IPCPeerProcess(const IPCPeerProcess&) = delete;
  IPCPeerProcess& operator=(const IPCPeerProcess&) = delete;

  bool Started() const { return Pid > 0; }
  pid_t Get_Pid() const { return Pid; }

  bool Send(const std::string& command) {
    std::string line = command + "\n";
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t written = write(Input, data, left);
      if (written <= 0) return false;
      data += written;
      left -= size_t(written);
    }
    return true;
  }

  // The next answer line; nullopt when none comes within the limit or the peer ended.
  std::optional<std::string> Read_Line_While(
      const std::function<void()>& pump,
      std::chrono::milliseconds limit = 2 * test_wait::PROCESS_EVENT) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (std::optional<std::string> line = Take_Line()) return line;
      if (Ended) return std::nullopt;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      if (pump) pump();
      pollfd ready = {Output, POLLIN, 0};
      if (poll(&ready, 1, pump ? 1 : 50) > 0) Fill();
    }
  }
  std::optional<std::string> Read_Line(
      std::chrono::milliseconds limit = 2 * test_wait::PROCESS_EVENT) {
    return Read_Line_While(nullptr, limit);
  }
  // Sends a command and returns its answer ("" when none came).
  std::string Ask(const std::string& command) {
    if (!Send(command)) return "";
    return Read_Line().value_or("");
  }

  // The exit status as waitpid gives it; -1 when it cannot be had.
  int Wait() {
    int status = 0;
    if (Reaped) return Status;
    if (waitpid(Pid, &status, 0) != Pid) return -1;
    Reaped = true;
    Status = status;
    return status;
  }
  void Kill() {
    kill(Pid, SIGKILL);
    Wait();
  }

 private:
  // Closes the peer's input and waits (bounded) for its own exit.
  void Finish() {
    close(Input);
    Input = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(Pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
      usleep(10000);
    if (done != Pid) {
      Kill();
      ADD_FAILURE() << "kw_ipc_peer " << Pid << " did not end at the end of its input";
      return;
    }
    Reaped = true;
    Status = status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "kw_ipc_peer " << Pid << " ended with status 0x" << std::hex << status;
  }

  std::optional<std::string> Take_Line() {
    size_t newline = Pending.find('\n');
    if (newline == std::string::npos) return std::nullopt;
    std::string line = Pending.substr(0, newline);
    Pending.erase(0, newline + 1);
    return line;
  }
  void Fill() {
    char buffer[4096];
    ssize_t got = read(Output, buffer, sizeof buffer);
    if (got <= 0) {
      Ended = true;
      return;
    }
    Pending.append(buffer, size_t(got));
  }

  pid_t Pid = -1;
  int Input = -1;
  int Output = -1;
  bool Reaped = false;
  bool Ended = false;
  int Status = 0;
  std::string Pending;
};
