// A child of a test (the dump test child, KW_DUMP_TEST_CHILD, in the given mode)
// started under ptrace and stopped at its fault signal, with what it printed, its
// signal information and the faulting thread's registers. The test's thread is its
// tracer; the child is killed at the end.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>

#include "KWCrash/DumpWriter.h"

class CrashedChild {
 public:
  explicit CrashedChild(const char* mode = "null-write") {
    int out[2];
    if (pipe(out) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      execl(KW_DUMP_TEST_CHILD, KW_DUMP_TEST_CHILD, mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    int status = 0;
    bool exec_trap = true;
    // Stops until the fault: the exec trap first, then any other signal is passed on.
    while (waitpid(Pid, &status, 0) == Pid && WIFSTOPPED(status)) {
      int sig = WSTOPSIG(status);
      if (sig == SIGTRAP && exec_trap) {
        exec_trap = false;
        ptrace(PTRACE_CONT, Pid, nullptr, 0);
        continue;
      }
      if (sig == SIGSEGV || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP || sig == SIGABRT ||
          sig == SIGBUS) {
        Stopped = true;
        break;
      }
      ptrace(PTRACE_CONT, Pid, nullptr, sig);
    }
    FILE* in = fdopen(out[0], "r");
    unsigned long long data = 0, bss = 0, heap = 0, worker_start = 0;
    if (in != nullptr && fscanf(in, "%llx %llx %llx", &data, &bss, &heap) == 3) {
      Data = data;
      Bss = bss;
      Heap = heap;
    }
    if (in != nullptr && strcmp(mode, "threads") == 0 &&
        fscanf(in, "%llx %d", &worker_start, &Descriptor) == 2) {
      Worker_Start = worker_start;
    }
    unsigned long long into_caller = 0, into_main = 0;
    if (in != nullptr && strcmp(mode, "unwind") == 0 &&
        fscanf(in, "%llx %llx", &into_caller, &into_main) == 2) {
      Return_Into_Caller = into_caller;
      Return_Into_Main = into_main;
    }
    unsigned long long big = 0, big_size = 0;
    if (in != nullptr && strcmp(mode, "big") == 0 && fscanf(in, "%llx %llx", &big, &big_size) == 2) {
      Big = big;
      Big_Size = big_size;
    }
    if (in != nullptr) fclose(in);
    ptrace(PTRACE_GETSIGINFO, Pid, nullptr, &Info);
    ptrace(PTRACE_GETREGS, Pid, nullptr, &Regs);
  }
  ~CrashedChild() {
    if (Pid <= 0) return;
    // Threads a dump seized and could not release (they never stopped) are this
    // thread's to reap once killed; the process is reaped after its last thread.
    std::vector<pid_t> threads;
    if (DIR* tasks = opendir(("/proc/" + std::to_string(Pid) + "/task").c_str())) {
      while (const dirent* entry = readdir(tasks)) {
        const pid_t tid = pid_t(atoi(entry->d_name));
        if (tid > 0 && tid != Pid) threads.push_back(tid);
      }
      closedir(tasks);
    }
    kill(Pid, SIGKILL);
    for (pid_t tid : threads) waitpid(tid, nullptr, __WALL);
    waitpid(Pid, nullptr, 0);
  }
  DumpRequestStruct Request(uint32_t type) const {
    DumpRequestStruct request;
    request.Process_Id = Pid;
    request.Dump_Type = type;
    request.Fault_Thread_Id = Pid;
    request.Signal_Number = Info.si_signo;
    request.Signal_Code = Info.si_code;
    request.Fault_Address = reinterpret_cast<uint64_t>(Info.si_addr);
    return request;
  }
  pid_t Pid = -1;
  bool Stopped = false;
  uint64_t Data = 0, Bss = 0, Heap = 0, Worker_Start = 0;
  // Unwind mode: the return addresses into its two callers.
  uint64_t Return_Into_Caller = 0, Return_Into_Main = 0;
  int Descriptor = -1;
  // Big mode: the large mapping.
  uint64_t Big = 0, Big_Size = 0;
  siginfo_t Info{};
  user_regs_struct Regs{};
};
