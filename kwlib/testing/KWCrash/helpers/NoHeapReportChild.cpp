// Faults after turning every heap allocation into the end of the process: the crash
// path (fault handler, exception report, in-process dump) must take nothing from the
// heap. Arguments: the data folder (also made the current folder, where the dump goes)
// and "modules" or "symbols" (the report's address mode), "module-lock" (module mode,
// the fault taken while the thread rebuilds the module list, under its lock), or
// "malloc" or "new", which allocate after the trap instead of faulting (the trap's own
// check). A third argument
// names a file whose first page is mapped and which is then deleted before the fault:
// the dump lists it as a module named "<file> (deleted)".
//
// From the trap on, an allocation writes "heap allocation after the fault" to stderr
// and ends the process with ALLOCATION_EXIT_CODE; the test expects the fault's own
// signal instead. Under the sanitizers their allocator's hook watches (it serves every
// allocation); otherwise this program's own malloc family and tcmalloc entries wrap the
// next ones, and the library allocator's hook watches operator new.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KWCore/MemoryAllocator.h"
#include "KWCore/OSHelpers.h"
#include "KWCrash/ExceptionReport.h"
#include "KWCrash/MiniDumper.h"

#if defined(KW_SANITIZE)
// The sanitizer runtime's allocation hooks (its interface header is not installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

namespace {

constexpr int ALLOCATION_EXIT_CODE = 86;
std::atomic<bool> Trap_Armed{false};

void Check_Allocation() {
  if (!Trap_Armed.load(std::memory_order_relaxed)) return;
  static const char TEXT[] = "heap allocation after the fault\n";
  (void)!write(2, TEXT, sizeof(TEXT) - 1);
  _exit(ALLOCATION_EXIT_CODE);
}

}  // namespace

#if defined(KW_SANITIZE)

namespace {
void On_Allocation(const volatile void*, size_t) { Check_Allocation(); }
void On_Free(const volatile void*) {}
void Watch_The_Heap() { __sanitizer_install_malloc_and_free_hooks(&On_Allocation, &On_Free); }
}  // namespace

#else

namespace {

// The next definitions, looked up on first use; while a look-up runs (it may allocate
// itself) requests are served from a small static block that is never freed.
template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
alignas(16) char Early_Block[64 * 1024];
size_t Early_Used = 0;
thread_local bool Looking_Up = false;

void* Early_Allocate(size_t size) {
  size = (size + 15) & ~size_t(15);
  if (Early_Used + size > sizeof(Early_Block)) return nullptr;
  void* block = Early_Block + Early_Used;
  Early_Used += size;
  return block;
}

bool Is_Early(void* block) {
  return block >= static_cast<void*>(Early_Block) &&
         block < static_cast<void*>(Early_Block + sizeof(Early_Block));
}

using MallocFunction = void* (*)(size_t);
using CallocFunction = void* (*)(size_t, size_t);
using ReallocFunction = void* (*)(void*, size_t);
using FreeFunction = void (*)(void*);
using MemalignFunction = void* (*)(size_t, size_t);
using PosixMemalignFunction = int (*)(void**, size_t, size_t);

template <typename Function>
Function Resolve(Function& slot, const char* name) {
  if (slot == nullptr && !Looking_Up) {
    Looking_Up = true;
    slot = Next<Function>(name);
    Looking_Up = false;
  }
  return slot;
}

MallocFunction Next_Malloc = nullptr;
CallocFunction Next_Calloc = nullptr;
ReallocFunction Next_Realloc = nullptr;
FreeFunction Next_Free = nullptr;
MemalignFunction Next_Memalign = nullptr;
MemalignFunction Next_Aligned_Alloc = nullptr;
PosixMemalignFunction Next_Posix_Memalign = nullptr;
MallocFunction Next_Tc_Malloc = nullptr;
MemalignFunction Next_Tc_Memalign = nullptr;

void On_Library_Allocation(size_t, void*) { Check_Allocation(); }
void Watch_The_Heap() { Set_Allocation_Hook(&On_Library_Allocation); }

}  // namespace

extern "C" {

void* malloc(size_t size) {
  Check_Allocation();
  MallocFunction next = Resolve(Next_Malloc, "malloc");
  return next != nullptr ? next(size) : Early_Allocate(size);
}

void* calloc(size_t count, size_t size) {
  Check_Allocation();
  CallocFunction next = Resolve(Next_Calloc, "calloc");
  if (next != nullptr) return next(count, size);
  void* block = Early_Allocate(count * size);  // the static block starts zeroed
  return block;
}

void* realloc(void* block, size_t size) {
  Check_Allocation();
  ReallocFunction next = Resolve(Next_Realloc, "realloc");
  if (next == nullptr || Is_Early(block)) return nullptr;
  return next(block, size);
}

void free(void* block) {
  if (block == nullptr || Is_Early(block)) return;
  if (FreeFunction next = Resolve(Next_Free, "free")) next(block);
}

void* memalign(size_t alignment, size_t size) {
  Check_Allocation();
  MemalignFunction next = Resolve(Next_Memalign, "memalign");
  return next != nullptr ? next(alignment, size) : nullptr;
}

void* aligned_alloc(size_t alignment, size_t size) {
  Check_Allocation();
  MemalignFunction next = Resolve(Next_Aligned_Alloc, "aligned_alloc");
  return next != nullptr ? next(alignment, size) : nullptr;
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  Check_Allocation();
  PosixMemalignFunction next = Resolve(Next_Posix_Memalign, "posix_memalign");
  return next != nullptr ? next(out, alignment, size) : 12;  // ENOMEM
}

}  // extern "C"

// The library allocator (operator new among its users) takes its blocks from tcmalloc
// directly; its hook watches it too (Watch_The_Heap).
extern "C" void* tc_malloc(size_t size) noexcept {
  Check_Allocation();
  MallocFunction next = Resolve(Next_Tc_Malloc, "tc_malloc");
  return next != nullptr ? next(size) : nullptr;
}

extern "C" void* tc_memalign(size_t alignment, size_t size) noexcept {
  Check_Allocation();
  MemalignFunction next = Resolve(Next_Tc_Memalign, "tc_memalign");
  return next != nullptr ? next(alignment, size) : nullptr;
}

#endif

namespace {

std::atomic<bool> Worker_Running{false};
void* Worker(void*) {
  Worker_Running = true;
  for (;;) pause();
  return nullptr;
}

}  // namespace

volatile uintptr_t Fault_Target = 0x10;
extern "C" __attribute__((noinline)) void No_Heap_Fault() {
  *reinterpret_cast<volatile int*>(Fault_Target) = 1;
}

int main(int argc, char** argv) {
  if (argc < 3 || chdir(argv[1]) != 0) return 2;
  Set_Data_Folder(argv[1]);
  Set_Use_Symbols(std::strcmp(argv[2], "symbols") == 0);
  if (argc > 3) {
    const int module = open(argv[3], O_RDONLY | O_CLOEXEC);
    if (module < 0 || mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, module, 0) == MAP_FAILED ||
        unlink(argv[3]) != 0)
      return 2;
    close(module);
  }
  MiniDumper::Install("Hearthgate");
  Watch_The_Heap();
  // A second thread for the dump to hold still.
  pthread_t worker;
  pthread_create(&worker, nullptr, &Worker, nullptr);
  while (!Worker_Running.load()) usleep(1000);
  const bool in_module_lock = std::strcmp(argv[2], "module-lock") == 0;
  if (in_module_lock) Set_Module_List_Build_Hook_For_Test(&No_Heap_Fault);
  // Nothing runs between the trap and the fault.
  Trap_Armed = true;
  if (in_module_lock) Build_Module_List();
  if (std::strcmp(argv[2], "malloc") == 0) {
    void* (*volatile allocate)(size_t) = &malloc;
    free(allocate(16));
  } else if (std::strcmp(argv[2], "new") == 0) {
    int* volatile block = new int(1);  // escapes: the pair cannot be elided
    delete block;
  }
  No_Heap_Fault();
  return 0;
}
