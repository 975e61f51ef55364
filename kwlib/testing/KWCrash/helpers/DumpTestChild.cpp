// Sets a global in .data, one in .bss and a heap block to known patterns, prints their
// addresses ("<data> <bss> <heap>\n"), then faults as its argument says:
//   (none), "null-write"  a null write in Crash_Here
//   "null-read"           a read at 0x20 in Read_Here
//   "divide"              an integer division by zero in Divide_Here
//   "ud2"                 an undefined instruction in Undefined_Here
//   "int3"                a breakpoint in Break_Here
//   "abort"               abort() from Abort_Here
//   "exception"           an exception escaping Throw_Here
//   "overflow"            endless recursion in Recurse_Here
//   "threads"             starts two workers in Worker_Start, opens its own program
//                         file, prints "<worker start> <descriptor>\n", then the null
//                         write
//   "big"                 maps 4.5 GB, marks its first and last pages, prints
//                         "<address> <size>\n", then the null write
//   "unwind"              a null write two calls deep in code without frame pointers
//                         (UnwindTestFault.cpp), which prints the calls' return
//                         addresses first
//   "stuck-<n>"           starts n workers that each wait in vfork (no ptrace stop
//                         reaches such a thread) for a child that sleeps, then the
//                         null write
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#define NO_CHECKS __attribute__((noinline, no_sanitize("address", "undefined")))

volatile uint64_t g_data = 1;
volatile uint64_t g_bss;
std::atomic<int> Workers_Running{0};

extern "C" {

NO_CHECKS void Crash_Here(volatile int* target) { *target = 7; }
NO_CHECKS int Read_Here(volatile int* source) { return *source; }
NO_CHECKS void Divide_Here() {
  asm volatile("xor %%ecx, %%ecx\n\tmov $7, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
}
NO_CHECKS void Undefined_Here() { asm volatile("ud2"); }
NO_CHECKS void Break_Here() { asm volatile("int3"); }
NO_CHECKS void Abort_Here() { abort(); }
NO_CHECKS void Throw_Here() { throw std::runtime_error("escaped"); }
NO_CHECKS int Recurse_Here(volatile char* previous, int depth) {
  volatile char block[4096];
  block[0] = previous != nullptr ? previous[0] : 1;
  if (depth < 0) return block[0];
  return Recurse_Here(block, depth + 1) + block[0];
}

void* Worker_Start(void*) {
  Workers_Running.fetch_add(1);
  for (;;) pause();
  return nullptr;
}

int Unwind_Caller(int depth);

std::atomic<int> Vfork_Children_Sleeping{0};

// Waits in vfork until its child ends: the child counts itself (it shares this memory),
// then sleeps; it ends with its parent thread, or after ten minutes.
void* Stuck_Worker(void*) {
  const pid_t child = vfork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Vfork_Children_Sleeping.fetch_add(1);
    timespec rest{600, 0};
    nanosleep(&rest, nullptr);
    _exit(0);
  }
  if (child > 0) waitpid(child, nullptr, 0);
  return nullptr;
}

std::atomic<int> Churn_Rounds{0};

// Maps a region, touches it and unmaps the one before, for ever: the process's maps
// change all the time while this thread runs.
void* Churn_Worker(void*) {
  constexpr size_t SIZE = size_t{1} << 16;
  void* previous = nullptr;
  for (;;) {
    void* next = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (next != MAP_FAILED) static_cast<volatile char*>(next)[0] = 1;
    if (previous != nullptr) munmap(previous, SIZE);
    previous = next == MAP_FAILED ? nullptr : next;
    Churn_Rounds.fetch_add(1);
  }
  return nullptr;
}

}  // extern "C"

__attribute__((noinline)) void Escape() noexcept { Throw_Here(); }

int main(int argc, char** argv) {
  g_data = 0x5AFE0DA7A5AFE0DAull;
  g_bss = 0x0BB55BB50BB55BB5ull;
  auto* heap = static_cast<volatile uint64_t*>(malloc(64 * 1024));
  for (int i = 0; i < 64 * 1024 / 8; ++i) heap[i] = 0x4EA94EA94EA94EA9ull;
  printf("%llx %llx %llx\n", (unsigned long long)(uintptr_t)&g_data,
         (unsigned long long)(uintptr_t)&g_bss, (unsigned long long)(uintptr_t)heap);
  const char* mode = argc > 1 ? argv[1] : "null-write";
  if (strcmp(mode, "threads") == 0) {
    pthread_t workers[2];
    for (pthread_t& worker : workers) pthread_create(&worker, nullptr, &Worker_Start, nullptr);
    while (Workers_Running.load() < 2) usleep(1000);
    const int descriptor = open(argv[0], O_RDONLY | O_CLOEXEC);
    printf("%llx %d\n", (unsigned long long)(uintptr_t)&Worker_Start, descriptor);
  }
  if (strcmp(mode, "churn") == 0) {
    pthread_t worker;
    pthread_create(&worker, nullptr, &Churn_Worker, nullptr);
    while (Churn_Rounds.load() < 100) usleep(1000);
  }
  if (strncmp(mode, "stuck-", 6) == 0) {
    const int count = atoi(mode + 6);
    for (int i = 0; i < count; ++i) {
      pthread_t worker;
      pthread_create(&worker, nullptr, &Stuck_Worker, nullptr);
    }
    while (Vfork_Children_Sleeping.load() < count) usleep(1000);
  }
  if (strcmp(mode, "big") == 0) {
    const size_t size = (size_t{9} << 29);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (map == MAP_FAILED) return 2;
    auto* words = static_cast<volatile uint64_t*>(map);
    words[0] = 0x0B16B16B16B16B16ull;
    words[(size - 4096) / 8] = 0x0B16B16B16B16B16ull;
    printf("%llx %llx\n", (unsigned long long)(uintptr_t)map, (unsigned long long)size);
  }
  fflush(stdout);
  if (strcmp(mode, "null-read") == 0) Read_Here(reinterpret_cast<volatile int*>(0x20));
  if (strcmp(mode, "divide") == 0) Divide_Here();
  if (strcmp(mode, "ud2") == 0) Undefined_Here();
  if (strcmp(mode, "int3") == 0) Break_Here();
  if (strcmp(mode, "abort") == 0) Abort_Here();
  if (strcmp(mode, "exception") == 0) Escape();
  if (strcmp(mode, "overflow") == 0) Recurse_Here(nullptr, 0);
  if (strcmp(mode, "unwind") == 0) Unwind_Caller(1);
  Crash_Here(nullptr);
  free((void*)heap);
  return 0;
}
