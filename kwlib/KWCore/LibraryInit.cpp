#include "KWCore/LibraryInit.h"

#include <curl/curl.h>
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "KWCore/InlineUtils.h"
#include "KWCore/MemoryAllocator.h"
#include "KWCore/NameTable.h"
#include "KWCore/StringUtils.h"
#include "platform/Clock.h"
#include "platform/CriticalSection.h"
#include "platform/Process.h"

namespace {

// Start-up guard: the counter picks the thread that starts the library; the done flag
// tells everyone else that it has finished.
constinit volatile int32_t g_start_counter = 0;
constinit std::atomic<bool> g_start_done{false};
constinit std::atomic<int32_t> g_start_runs{0};
// Set on the thread that runs the start-up while it does, so that a step reaching
// Ensure_Library_Initialized again (a singleton's creation) passes.
constinit thread_local bool t_starting = false;
constinit std::atomic<void (*)()> g_test_step{nullptr};

constinit std::optional<LibraryInitClass> g_library_init;

struct SingletonListClass {
  CriticalSectionClass Lock;
  std::vector<SingletonHolderClass*> Holders;
  bool Exit_Handler_Registered = false;
  // Set when the exit handler starts: a singleton built from then on (by another thread,
  // or by a destructor the handler runs) is not listed, so the handler never destroys
  // an instance its builder has just been handed.
  bool Exit_Begun = false;
};

SingletonListClass& Singleton_List() {
  // Never destroyed: holders may be removed by static destructors after exit handlers.
  static ImmortalObject<SingletonListClass> list;
  return *list;
}

void Install_Abort_Handler() {
  struct sigaction action {};
  action.sa_handler = On_Abort_Signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
}

void Seed_Random_Generator() { srand(unsigned(Read_Performance_Counter())); }

// libcurl takes every block from the library allocator; its callback types match the
// allocator's functions one for one.
void Start_Curl() {
  curl_global_init_mem(CURL_GLOBAL_ALL, Allocate_Memory, Free_Memory, Reallocate_Memory,
                       Duplicate_String, Allocate_Zeroed_Memory);
}

// The library starts while this module's static objects are built, before any later
// module's static objects and before main.
struct LibraryStartAtLoad {
  LibraryStartAtLoad() { Ensure_Library_Initialized(); }
} g_start_at_load;

// Writing to a socket whose peer has gone raises SIGPIPE, which would end the process
// where the original platform fails the send. A disposition someone chose is kept.
void Ignore_Broken_Pipe_Signal() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL)
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

void Ensure_Library_Initialized() {
  if (g_start_done.load(std::memory_order_acquire)) return;
  if (t_starting) return;
  if (Interlocked_Increment(&g_start_counter) == 1) {
    t_starting = true;
    g_library_init.emplace();
    t_starting = false;
    g_start_done.store(true, std::memory_order_release);
    return;
  }
  while (!g_start_done.load(std::memory_order_acquire)) Thread_Sleep(0);
}

bool Is_Library_Initialized() { return g_start_done.load(std::memory_order_acquire); }

LibraryInitClass::LibraryInitClass() { Initialize_Library(); }

void Initialize_Library() {
  g_start_runs.fetch_add(1, std::memory_order_relaxed);
  Install_Abort_Handler();
  Ignore_Broken_Pipe_Signal();
  // No heap settings to make: tcmalloc's size classes already keep fragmentation low.
  Create_Singleton_List();
  Seed_Random_Generator();
  // oneTBB has no fallback-allocator hook: at its first allocation it loads its own
  // allocator library (libtbbmalloc) and takes its blocks from there, from malloc only
  // when that library is missing.
  Create_Task_Scheduler(-1);
  Create_String_Helper_Thread_Locals();
  NameTable::Create_Instance();
  // Sockets need no start-up on this platform.
  Start_Curl();
  if (void (*step)() = g_test_step.exchange(nullptr)) step();
}

int32_t Get_Library_Initialization_Runs() { return g_start_runs.load(std::memory_order_relaxed); }

void Reset_Library_Initialization_For_Test(void (*extra_step)()) {
  g_test_step.store(extra_step);
  g_start_done.store(false, std::memory_order_release);
  Interlocked_Exchange(&g_start_counter, 0);
}

void On_Abort_Signal(int /*signal_number*/) { Force_Crash(); }

// Singleton list ------------------------------------------------------------------------------

SingletonHolderClass::~SingletonHolderClass() { Remove_From_Singleton_List(this); }

void Create_Singleton_List() { Singleton_List(); }

void Add_To_Singleton_List(SingletonHolderClass* holder) {
  Ensure_Library_Initialized();
  if (holder == nullptr) return;
  SingletonListClass& list = Singleton_List();
  CriticalSectionLockClass lock(list.Lock);
  if (list.Exit_Begun) return;
  list.Holders.push_back(holder);
  if (!list.Exit_Handler_Registered) {
    list.Exit_Handler_Registered = true;
    atexit(Destroy_Singleton_List_Instances);
  }
}

bool Remove_From_Singleton_List(SingletonHolderClass* holder) {
  SingletonListClass& list = Singleton_List();
  CriticalSectionLockClass lock(list.Lock);
  for (auto it = list.Holders.begin(); it != list.Holders.end(); ++it) {
    if (*it != holder) continue;
    list.Holders.erase(it);
    return true;
  }
  return false;
}

int32_t Get_Singleton_List_Count() {
  SingletonListClass& list = Singleton_List();
  CriticalSectionLockClass lock(list.Lock);
  return int32_t(list.Holders.size());
}

void Destroy_Singleton_List_Instances() {
  SingletonListClass& list = Singleton_List();
  {
    CriticalSectionLockClass lock(list.Lock);
    list.Exit_Begun = true;
  }
  for (;;) {
    SingletonHolderClass* holder = nullptr;
    {
      CriticalSectionLockClass lock(list.Lock);
      if (list.Holders.empty()) return;
      holder = list.Holders.back();
      list.Holders.pop_back();
    }
    // Outside the lock: an instance's destructor may destroy other singletons.
    holder->Destroy_Instance();
  }
}
