// A child that names its threads through the platform layer, for the thread-naming
// tests. Each argument is one step, run in order:
//   NAME=<name>          Set_Thread_Name of the main thread (0xFFFFFFFF)
//   THREAD=<name>        starts a thread of that name (Start_Thread) that lives on
//   RENAMED=<name>       starts a thread of that name that then renames itself to
//                        "renamed" with the system alone (no record), and lives on
//   NAME_LAST=<name>     Set_Thread_Name of the last thread started, by its id
//   ENDED=<name>         starts a thread of that name that returns at once, and waits
//                        until the system has let the thread go
//   RAISE=<name>         raises the naming record whether or not it is traced
//   BLOCK_SIGNALS        blocks every signal on the main thread (and so on the threads
//                        it starts from then on)
//   DEFAULT_ACTION       puts the naming signal back to its default action (ends the
//                        process when it is delivered)
//   EXPECT_COMM=<text>   exits with 90 unless the main thread's system name is <text>
//   EXPECT_TRACED=<0|1>  exits with 91 unless Set_Thread_Name's answer is that
//   SEGV                 writes to address 16 with the default action for SIGSEGV
//   EXIT=<code>          exits with that code
// Without EXIT it exits with 0 after the last step.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Threads.h"

// The sanitizers must not catch the fault this program makes on purpose.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0";
}
extern "C" const char* __tsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0";
}
// No leak check at exit: the threads that live on are never stopped.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace {

constexpr int WRONG_COMM = 90;
constexpr int WRONG_TRACED = 91;
constexpr int START_FAILED = 92;

std::atomic<bool> Renamed{false};

uint32_t Live_Forever(void*) {
  for (;;) pause();
}

uint32_t Rename_Then_Live(void*) {
  prctl(PR_SET_NAME, "renamed", 0, 0, 0);
  Renamed.store(true);
  return Live_Forever(nullptr);
}

uint32_t Return_At_Once(void*) { return 0; }

uint32_t Start(ThreadRoutine routine, const char* name) {
  uint32_t thread_id = 0;
  if (Start_Thread(routine, nullptr, &thread_id, name, 0) == nullptr) std::exit(START_FAILED);
  return thread_id;
}

bool Task_Exists(uint32_t thread_id) {
  const std::string path = "/proc/self/task/" + std::to_string(thread_id);
  return access(path.c_str(), F_OK) == 0;
}

std::string Main_Thread_Comm() {
  char name[32] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

bool Starts(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t last_thread = 0;
  bool traced = false;
  for (int i = 1; i < argc; ++i) {
    const char* step = argv[i];
    if (Starts(step, "NAME=")) {
      traced = Set_Thread_Name(THREAD_NAME_CALLING_THREAD, step + 5);
    } else if (Starts(step, "THREAD=")) {
      last_thread = Start(&Live_Forever, step + 7);
    } else if (Starts(step, "RENAMED=")) {
      last_thread = Start(&Rename_Then_Live, step + 8);
      while (!Renamed.load()) usleep(1000);
    } else if (Starts(step, "NAME_LAST=")) {
      traced = Set_Thread_Name(last_thread, step + 10);
    } else if (Starts(step, "ENDED=")) {
      // Gone from the system only once its tracer has taken its exit.
      const uint32_t ended = Start(&Return_At_Once, step + 6);
      while (Task_Exists(ended)) usleep(1000);
    } else if (Starts(step, "RAISE=")) {
      Raise_Thread_Name_Record(THREAD_NAME_CALLING_THREAD, step + 6);
    } else if (std::strcmp(step, "BLOCK_SIGNALS") == 0) {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
    } else if (std::strcmp(step, "DEFAULT_ACTION") == 0) {
      signal(Get_Thread_Name_Signal(), SIG_DFL);
    } else if (Starts(step, "EXPECT_COMM=")) {
      if (Main_Thread_Comm() != step + 12) return WRONG_COMM;
    } else if (Starts(step, "EXPECT_TRACED=")) {
      if (traced != (std::atoi(step + 14) != 0)) return WRONG_TRACED;
    } else if (std::strcmp(step, "SEGV") == 0) {
      // Address 16, not null: the sanitizers' null check would end the program first.
      volatile uintptr_t address = 16;
      *reinterpret_cast<volatile int*>(address) = 1;
    } else if (Starts(step, "EXIT=")) {
      return std::atoi(step + 5);
    }
  }
  return 0;
}
