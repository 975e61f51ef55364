// A child for the child-process tests. Each argument is one step, run in order:
//   OUT=<path>        writes its argv (one per line), a blank line, then its environment
//   SLEEP=<ms>        sleeps
//   TRACED            waits until a tracer has seized it
//   WAIT=<path>       waits until the file exists (the test decides when it goes on)
//   PAUSE             waits until a signal ends it
//   THREADS=<n>       starts n threads named "probe-<i>", each sleeps 50 ms, then joins them
//   SEGV              writes to address 16 with the default action for SIGSEGV
//   SEGV_HANDLED      the same with a handler of its own that recovers, then goes on
//   THREAD_SEGV       starts a thread that does SEGV at once
//   FAULT_TOGETHER=<n> starts n threads that do SEGV together once all of them run
//   ABORT             abort()
//   EXIT=<code>       exits with that code
// Without EXIT it exits with 0 after the last step.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// The sanitizers must not catch the faults this program makes on purpose.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0";
}
extern "C" const char* __tsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0";
}

// No leak check at exit, whatever ASAN_OPTIONS the tests pass on: a step may end the
// program from a state it was never meant to leave cleanly.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace {

sigjmp_buf Recover;

void On_Segv(int) { siglongjmp(Recover, 1); }

// Address 16, not null: the sanitizers' null check would end the program first.
constexpr uintptr_t FAULT_ADDRESS = 16;

void Write_Null() {
  volatile uintptr_t address = FAULT_ADDRESS;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// Its own frame, so that the caller's locals are not live across the jump.
__attribute__((noinline)) void Fault_And_Recover() {
  struct sigaction action {};
  action.sa_handler = On_Segv;
  sigaction(SIGSEGV, &action, nullptr);
  if (sigsetjmp(Recover, 1) == 0) Write_Null();
}

void Write_Out(const char* path, int argc, char** argv) {
  std::ofstream out(path);
  for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
  out << '\n';
  for (char** entry = environ; *entry != nullptr; ++entry) out << *entry << '\n';
}

void Run_Threads(int count) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([i] {
      const std::string name = "probe-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      usleep(50000);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The threads meet at a barrier and fault at once: their fault stops reach a tracer
// together, as when several threads of a program trip over one broken state.
void Fault_Together(int count) {
  if (count < 1) return;
  pthread_barrier_t barrier;
  pthread_barrier_init(&barrier, nullptr, unsigned(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&barrier] {
      pthread_barrier_wait(&barrier);
      Write_Null();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

bool Starts(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool Is_Traced() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (Starts(line.c_str(), "TracerPid:")) return atoi(line.c_str() + 10) != 0;
  }
  return false;
}

void Wait_Until_Traced() {
  while (!Is_Traced()) usleep(1000);
}

void Wait_For_File(const char* path) {
  while (access(path, F_OK) != 0) usleep(1000);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* step = argv[i];
    if (Starts(step, "OUT=")) {
      Write_Out(step + 4, argc, argv);
    } else if (Starts(step, "SLEEP=")) {
      usleep(useconds_t(atoi(step + 6)) * 1000);
    } else if (strcmp(step, "TRACED") == 0) {
      Wait_Until_Traced();
    } else if (Starts(step, "WAIT=")) {
      Wait_For_File(step + 5);
    } else if (strcmp(step, "PAUSE") == 0) {
      for (;;) pause();
    } else if (Starts(step, "THREADS=")) {
      Run_Threads(atoi(step + 8));
    } else if (strcmp(step, "SEGV") == 0) {
      Write_Null();
    } else if (Starts(step, "FAULT_TOGETHER=")) {
      Fault_Together(atoi(step + 15));
    } else if (strcmp(step, "THREAD_SEGV") == 0) {
      std::thread(Write_Null).join();
    } else if (strcmp(step, "SEGV_HANDLED") == 0) {
      Fault_And_Recover();
    } else if (strcmp(step, "ABORT") == 0) {
      abort();
    } else if (Starts(step, "EXIT=")) {
      return atoi(step + 5);
    }
  }
  return 0;
}
