#include "KWCore/Thread.h"

#include <time.h>
#include <xmmintrin.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "KWCore/Assert.h"
#include "KWCore/DynamicArray.h"
#include "platform/CriticalSection.h"
#include "platform/Format.h"
#include "platform/ImmortalObject.h"
#include "platform/Notice.h"
#include "platform/Threads.h"

#if !defined(__x86_64__)
#error "Set_Thread_FPU_Mode is written for x86-64"
#endif

// ---------------------------------------------------------------------------------
// Hooks

namespace {

std::atomic<GetThreadLoggerSetHook> g_get_logger_set_hook{nullptr};
std::atomic<InstallThreadLoggerSetHook> g_install_logger_set_hook{nullptr};
std::atomic<GetMetricContextNameHook> g_get_metric_context_hook{nullptr};
std::atomic<CreateThreadMetricCollectorHook> g_create_metric_collector_hook{nullptr};
std::atomic<RunThreadBodyHook> g_run_body_hook{nullptr};

}  // namespace

GetThreadLoggerSetHook Set_Get_Thread_Logger_Set_Hook(GetThreadLoggerSetHook hook) {
  return g_get_logger_set_hook.exchange(hook, std::memory_order_acq_rel);
}

InstallThreadLoggerSetHook Set_Install_Thread_Logger_Set_Hook(InstallThreadLoggerSetHook hook) {
  return g_install_logger_set_hook.exchange(hook, std::memory_order_acq_rel);
}

GetMetricContextNameHook Set_Get_Metric_Context_Name_Hook(GetMetricContextNameHook hook) {
  return g_get_metric_context_hook.exchange(hook, std::memory_order_acq_rel);
}

CreateThreadMetricCollectorHook Set_Create_Thread_Metric_Collector_Hook(
    CreateThreadMetricCollectorHook hook) {
  return g_create_metric_collector_hook.exchange(hook, std::memory_order_acq_rel);
}

RunThreadBodyHook Set_Run_Thread_Body_Hook(RunThreadBodyHook hook) {
  return g_run_body_hook.exchange(hook, std::memory_order_acq_rel);
}

KW::ThreadLoggerSet* Thread_Hook_Get_Logger_Set() {
  GetThreadLoggerSetHook hook = g_get_logger_set_hook.load(std::memory_order_acquire);
  if (hook != nullptr) return hook();
  Platform_Notice_Once("thread-hook-get-logger-set",
                       "Threads: logging is not connected; new threads inherit no logger set");
  return nullptr;
}

void Thread_Hook_Install_Logger_Set(KW::ThreadLoggerSet* logger_set) {
  InstallThreadLoggerSetHook hook = g_install_logger_set_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(logger_set);
    return;
  }
  Platform_Notice_Once("thread-hook-install-logger-set",
                       "Threads: logging is not connected; no logger set installed on new threads");
}

NameRefClass Thread_Hook_Get_Metric_Context_Name() {
  GetMetricContextNameHook hook = g_get_metric_context_hook.load(std::memory_order_acquire);
  if (hook != nullptr) return hook();
  Platform_Notice_Once("thread-hook-get-metric-context",
                       "Threads: metrics are not connected; new threads inherit no metric context");
  return NameRefClass();
}

void Thread_Hook_Create_Metric_Collector(const NameRefClass& context_name) {
  CreateThreadMetricCollectorHook hook =
      g_create_metric_collector_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(context_name);
    return;
  }
  Platform_Notice_Once("thread-hook-create-metric-collector",
                       "Threads: metrics are not connected; new threads get no metric collector");
}

void Thread_Hook_Run_Body(ThreadBodyFunction body, void* argument) {
  RunThreadBodyHook hook = g_run_body_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(body, argument);
    return;
  }
  Platform_Notice_Once("thread-hook-run-body",
                       "Threads: crash handling is not connected; thread bodies run without it");
  body(argument);
}

// ---------------------------------------------------------------------------------
// Floating-point mode

namespace {

constexpr uint32_t X87_ROUNDING_MASK = 0x0C00;  // 00 = to nearest
constexpr uint32_t X87_PRECISION_MASK = 0x0300;
constexpr uint32_t X87_PRECISION_53 = 0x0200;

constexpr uint32_t MXCSR_KEPT_BITS = 0xFF80;  // control bits, without the sticky flags and DAZ
constexpr uint32_t MXCSR_ROUNDING_MASK = 0x6000;
constexpr uint32_t MXCSR_FTZ_AND_MASKS = 0x9F80;

std::atomic<uint32_t> g_x87_cache{0};
std::atomic<uint32_t> g_mxcsr_cache{0};

void Write_X87_Control_Word(uint32_t value) {
  uint16_t word = uint16_t(value);
  __asm__ volatile("fldcw %0" : : "m"(word));
}

}  // namespace

uint32_t Read_X87_Control_Word() {
  uint16_t word = 0;
  __asm__ volatile("fnstcw %0" : "=m"(word));
  return word;
}

uint32_t Read_MXCSR() { return _mm_getcsr(); }

void Set_Thread_FPU_Mode() {
  uint32_t control = Read_X87_Control_Word();
  if (control != g_x87_cache.load(std::memory_order_relaxed)) {
    control &= ~X87_ROUNDING_MASK;
    control = (control & ~X87_PRECISION_MASK) | X87_PRECISION_53;
    Write_X87_Control_Word(control);
    g_x87_cache.store(Read_X87_Control_Word(), std::memory_order_relaxed);
  }
  uint32_t mxcsr = Read_MXCSR();
  if ((mxcsr & MXCSR_KEPT_BITS) != g_mxcsr_cache.load(std::memory_order_relaxed)) {
    mxcsr = (mxcsr & ~MXCSR_ROUNDING_MASK) | MXCSR_FTZ_AND_MASKS;
    _mm_setcsr(mxcsr);
    g_mxcsr_cache.store(Read_MXCSR() & MXCSR_KEPT_BITS, std::memory_order_relaxed);
  }
}

bool Is_Thread_FPU_Mode_Set() {
  return Read_X87_Control_Word() == g_x87_cache.load(std::memory_order_relaxed);
}

uint32_t Get_Cached_X87_Control_Word() { return g_x87_cache.load(std::memory_order_relaxed); }
uint32_t Get_Cached_MXCSR() { return g_mxcsr_cache.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------
// Thread-name registry

namespace {

struct ThreadNameRegistry {
  CriticalSectionClass Lock;
  DynamicArrayClass<ThreadNameEntry> Entries;
};

ThreadNameRegistry& Thread_Name_Registry() {
  // Never destroyed: static thread objects of other files unregister during exit.
  alignas(ThreadNameRegistry) static unsigned char storage[sizeof(ThreadNameRegistry)];
  static ThreadNameRegistry* registry = new (storage) ThreadNameRegistry();
  return *registry;
}

}  // namespace

void Register_Thread_Name(uint32_t thread_id, const char* name) {
  ThreadNameRegistry& registry = Thread_Name_Registry();
  CriticalSectionLockClass lock(registry.Lock);
  registry.Entries.Add(ThreadNameEntry{name, thread_id});
}

void Unregister_Thread_Name(uint32_t thread_id) {
  ThreadNameRegistry& registry = Thread_Name_Registry();
  CriticalSectionLockClass lock(registry.Lock);
  for (int32_t i = 0; i < registry.Entries.Get_Count(); ++i) {
    if (registry.Entries[i].Thread_Id == thread_id) {
      registry.Entries.Delete(i);
      return;
    }
  }
}

void Unregister_Thread_Name_Buffer(const char* name) {
  ThreadNameRegistry& registry = Thread_Name_Registry();
  CriticalSectionLockClass lock(registry.Lock);
  for (int32_t i = registry.Entries.Get_Count() - 1; i >= 0; --i) {
    if (registry.Entries[i].Name == name) registry.Entries.Delete(i);
  }
}

const char* Find_Thread_Name(uint32_t thread_id) {
  ThreadNameRegistry& registry = Thread_Name_Registry();
  CriticalSectionLockClass lock(registry.Lock);
  for (const ThreadNameEntry& entry : registry.Entries) {
    if (entry.Thread_Id == thread_id) return entry.Name;
  }
  return nullptr;
}

int32_t Get_Thread_Name_Count() {
  ThreadNameRegistry& registry = Thread_Name_Registry();
  CriticalSectionLockClass lock(registry.Lock);
  return registry.Entries.Get_Count();
}

// ---------------------------------------------------------------------------------
// Shared helpers

bool Is_Thread_Running(KWHandle thread) {
  uint32_t exit_code = 0;
  return Get_Thread_Exit_Code(thread, &exit_code) != 0 && exit_code == STILL_ACTIVE;
}

void Wait_For_Thread_Exit(KWHandle thread, uint32_t thread_id, const char* name) {
  if (thread == nullptr || thread == Get_Current_Thread_Handle()) return;
  if (thread_id == Get_Current_Thread_Id()) return;
  constexpr uint32_t REPORT_MILLISECONDS = ThreadClass::EXIT_REPORT_SECONDS * 1000;
  uint32_t waited_seconds = 0;
  // A handle that is not a thread fails the wait; there is nothing to wait for then.
  while (Wait_For_Handle(&thread, REPORT_MILLISECONDS) == WAIT_TIMEOUT) {
    waited_seconds += ThreadClass::EXIT_REPORT_SECONDS;
    char text[160];
    Format_String(text, sizeof text, "Thread %u (%s) has not exited after %u s; still waiting",
                  thread_id, name ? name : "", waited_seconds);
    Platform_Notice(text);
  }
}

bool Read_Thread_CPU_Milliseconds(uint32_t thread_id, uint64_t* milliseconds) {
  if (milliseconds == nullptr || thread_id == 0) return false;
  // The kernel's CPU clock of one thread: (~tid << 3) | per-thread | scheduler time, as
  // pthread_getcpuclockid builds it. Addressing it by tid stays valid after the thread
  // ended (the read then fails) where a pthread_t of a detached thread would not.
  const clockid_t clock = clockid_t((uint32_t(~thread_id) << 3) | 6u);
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return false;
  *milliseconds = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
  return true;
}

void Copy_Thread_Name(char (&buffer)[64], const char* name) {
  std::memset(buffer, 0, sizeof buffer);
  if (name != nullptr) std::strncpy(buffer, name, sizeof buffer - 1);
}

// ---------------------------------------------------------------------------------
// ThreadClass

ThreadClass::ThreadClass(const char* name, uint32_t heap_initial_size, uint32_t heap_maximum_size,
                         uint32_t stack_size)
    : Heap_Initial_Size(heap_initial_size),
      Heap_Maximum_Size(heap_maximum_size),
      Stack_Size(stack_size),
      Last_Sample_Time(Get_Current_Time()),
      Logger_Set(Thread_Hook_Get_Logger_Set()),
      Metric_Context_Name(Thread_Hook_Get_Metric_Context_Name()) {
  Copy_Thread_Name(Name, name);
}

ThreadClass::~ThreadClass() {
  if (Thread_Handle != nullptr && !Is_Adopted()) {
    // wait: own thread
    Wait_For_Thread_Exit(Thread_Handle, Get_Thread_Id(), Name);
    Close_Handle(Thread_Handle);
  }
  Thread_Handle = nullptr;
  Unregister_Thread_Name_Buffer(Name);
}

bool ThreadClass::Is_Adopted() const { return Thread_Handle == Get_Current_Thread_Handle(); }

bool ThreadClass::Is_Thread_Running() const {
  return Thread_Handle != nullptr && ::Is_Thread_Running(Thread_Handle);
}

bool ThreadClass::Release_Ended_Thread() {
  if (::Is_Thread_Running(Thread_Handle)) return false;
  Close_Handle(Thread_Handle);
  Thread_Handle = nullptr;
  Unregister_Thread_Name_Buffer(Name);
  return true;
}

int32_t ThreadClass::Start() {
  if (Is_Adopted()) {
    KW_ASSERT_MSG(false, "ThreadClass::Start: an adopted thread object starts no thread");
    return 0;
  }
  // An owner may start the object again as soon as it sees Is_Finished: the body has
  // ended and only the thread's own exit is left, which touches nothing of the object.
  // Wait for that exit (bounded) rather than refuse the start.
  if (Thread_Handle != nullptr && Finished.load(std::memory_order_acquire) && ::Is_Thread_Running(Thread_Handle)) {
    Wait_For_Handle(&Thread_Handle, FINISHED_EXIT_WAIT_MS);  // wait: own thread, past its body
  }
  // A thread that ended without Stop leaves its handle; one that still runs keeps it.
  if (Thread_Handle != nullptr && !Release_Ended_Thread()) {
    KW_ASSERT_MSG(false, "ThreadClass::Start: the object's thread is still running");
    return 0;
  }
  Running.store(false, std::memory_order_release);
  Finished.store(false, std::memory_order_release);
  uint32_t thread_id = 0;
  // The handle is stored before the thread exists; the thread registers its own name
  // before it sets running, so once running is seen nothing is left for Start to do
  // and the new thread never waits for its starter.
  if (Start_Thread(&Thread_Proc, this, &thread_id, Name, Stack_Size, &Thread_Handle) == nullptr) return 0;
  Thread_Id.store(thread_id, std::memory_order_release);
  while (!Running.load(std::memory_order_acquire)) Thread_Sleep(0);
  return 1;
}

uint32_t ThreadClass::Thread_Proc(void* argument) {
  std::srand(uint32_t(Get_Performance_Counter()));
  if (argument == nullptr) return 0;
  auto* thread = static_cast<ThreadClass*>(argument);
  thread->Thread_Startup();
  Set_Thread_FPU_Mode();
  Thread_Hook_Run_Body(&Run_Body, thread);
  // No private heap exists to destroy (see Private_Heap_Slot). Nothing touches the
  // object after this store: the owner may destroy it as soon as it sees the thread end.
  thread->Finished.store(true, std::memory_order_release);
  return 0;
}

void ThreadClass::Run_Body(void* argument) {
  static_cast<ThreadClass*>(argument)->Thread_Function();
}

void ThreadClass::Thread_Startup() {
  const uint32_t thread_id = Get_Current_Thread_Id();
  Thread_Id.store(thread_id, std::memory_order_release);
  Register_Thread_Name(thread_id, Name);
  Running.store(true, std::memory_order_release);
  // Start_Thread has named the OS thread already. With the private-heap slot at -1 no
  // heap is ever created, whatever the sizes say.
  Heap = nullptr;
  Thread_Hook_Install_Logger_Set(Logger_Set);
  Thread_Hook_Create_Metric_Collector(Metric_Context_Name);
}

void ThreadClass::Stop(uint32_t seconds) {
  if (Thread_Handle == nullptr) return;
  if (!Is_Adopted() && Get_Thread_Id() == Get_Current_Thread_Id()) {
    // A thread cannot wait for its own end.
    KW_ASSERT_MSG(false, "ThreadClass::Stop: called on the thread it stops");
    return;
  }
  Running.store(false, std::memory_order_release);
  if (!Is_Adopted()) {
    const uint64_t wait = uint64_t(seconds) * 1000u;
    KWHandle handle = Thread_Handle;
    const uint32_t milliseconds = wait < INFINITE ? uint32_t(wait) : INFINITE - 1;
    if (Wait_For_Handle(&handle, milliseconds) == WAIT_TIMEOUT) {
      char text[160];
      Format_String(text, sizeof text, "Thread %d (%s) failed to exit within %d s",
                    int32_t(Get_Thread_Id()), Name, int32_t(seconds));
      Platform_Notice(text);
      return;
    }
    Close_Handle(Thread_Handle);
  }
  Thread_Handle = nullptr;
  Unregister_Thread_Name_Buffer(Name);
  Finished.store(true, std::memory_order_release);
}

void ThreadClass::Stop_And_Join(uint32_t seconds) {
  Stop(seconds);
  if (Thread_Handle == nullptr || Is_Adopted()) return;
  if (Get_Thread_Id() == Get_Current_Thread_Id()) return;  // Stop asserted already
  // wait: own thread, whose every wait is bounded (the caller's rule)
  Wait_For_Thread_Exit(Thread_Handle, Get_Thread_Id(), Name);
  Close_Handle(Thread_Handle);
  Thread_Handle = nullptr;
  Unregister_Thread_Name_Buffer(Name);
  Finished.store(true, std::memory_order_release);
}

int32_t ThreadClass::Set_Priority(int32_t priority_index) {
  return Set_Thread_Priority(Thread_Handle, priority_index);
}

void ThreadClass::Adopt_Current_Thread() {
  Thread_Id.store(Get_Current_Thread_Id(), std::memory_order_release);
  Thread_Handle = Get_Current_Thread_Handle();
}

void ThreadClass::Destroy_Heap() {
  // No private heap is ever created, so there is none to destroy.
  Finished.store(true, std::memory_order_release);
}

float ThreadClass::Get_CPU_Load(KWTimeType now) {
  uint64_t cpu = Last_CPU_Time;
  Read_Thread_CPU_Milliseconds(Get_Thread_Id(), &cpu);
  return Sample_CPU_Load(cpu, now);
}

float ThreadClass::Sample_CPU_Load(uint64_t cpu_milliseconds, KWTimeType now) {
  // A restarted thread's clock begins at 0 again; count that as no time used.
  const uint64_t delta = cpu_milliseconds >= Last_CPU_Time ? cpu_milliseconds - Last_CPU_Time : 0;
  if (!(now == Last_Sample_Time)) Last_Interval = (now - Last_Sample_Time).Get_UInt64();
  Last_CPU_Time = cpu_milliseconds;
  Last_Sample_Time = now;
  if (Last_Interval == 0) return 0.0f;
  const double load = 100.0 * double(delta) / double(Last_Interval);
  return load < 100.0 ? float(load) : 100.0f;
}

// ---------------------------------------------------------------------------------
// CurrentThreadClass

CurrentThreadClass::CurrentThreadClass(const char* name) : ThreadClass(name, 0, 0, 0) {
  Adopt_Current_Thread();
  Register_Thread_Name(Get_Thread_Id(), Get_Name());
}

CurrentThreadClass::~CurrentThreadClass() {
  Set_Finished(true);
  Stop(10);
}

CurrentThreadClass& Get_Main_Thread() {
  // Never destroyed: any thread may ask for it (Is_Main_Thread) while the process exits.
  static ImmortalObject<CurrentThreadClass> main_thread("Main Thread");
  return *main_thread;
}

namespace {
// Builds the main thread's object during static initialisation, on the main thread.
[[maybe_unused]] CurrentThreadClass& g_main_thread = Get_Main_Thread();
}  // namespace
