// Thread classes: ThreadClass, the named-thread base with one virtual body, and
// CurrentThreadClass, which wraps a thread that already runs; the process-wide
// thread-name registry; the floating-point mode of library threads; and the hooks
// through which later layers reach every new thread (logging, metrics, crash path).
//
// ThreadClass
// - Start runs Thread_Function on a new thread and returns once that thread has begun
//   (its running flag is set) and its name is registered. The new thread has its own
//   alternate signal stack from its start (Start_Thread, platform/Threads.h), seeds rand(),
//   registers its name, takes over the creator's logger set and metric context
//   (captured by the constructor), sets the floating-point mode and runs the body
//   through the body hook (the crash path). The body sees the object fully started
//   (handle, id, registered name) without waiting for Start to return.
//   An object starts again once its previous thread has ended; Start on an object
//   whose thread still runs, or on an adopted one, asserts and returns 0.
// - Stop(seconds) asks the thread to stop (running = false) and waits up to `seconds`
//   for its routine to return (not merely for the finished flag), then closes the
//   handle, removes the entries that point at this object's name and sets finished.
//   Threads stop cooperatively: a body is expected to poll Is_Running.
//   One that does not end in time is reported once, "Thread %d (%s) failed to exit
//   within %d s", and left running: the object keeps its handle (a later Stop or the
//   destructor waits for it again), its name stays registered and finished stays false.
//   Stop on an object that never started does nothing; Stop on the thread it would
//   stop asserts and returns.
// - The destructor of an object whose thread may still run waits for that thread
//   without limit, reporting every 10 s; it never returns while the body runs (unless
//   it runs on that very thread). It also removes every registry entry that points at
//   its name, so the registry never holds a dangling name. A derived class whose body
//   uses the derived part (its own Thread_Function included) stops the thread in its
//   own destructor: by the time the base destructor waits, that part is gone.
// - Stop_And_Join(seconds) is Stop(seconds) followed, when the thread has not ended in
//   time, by a wait without limit (Wait_For_Thread_Exit, reporting every 10 s), then
//   the release Stop would have done.
//
// Advice to derived classes and owners: a bounded Stop that times out leaves the thread
// running, so nothing it uses may be freed after it. After Stop(n) the owner either
// (a) waits without bound until the thread has ended (Stop_And_Join) before freeing
//     what the thread uses: sound only when every wait of that thread is bounded itself
//     and its loops and walks poll Is_Running, so the wait ends; or
// (b) hands the thread what it uses (it owns and frees it when it ends), and keeps
//     nothing the thread reaches.
// A destructor of a derived class takes (a) or (b) before its members go; never free
// them behind a Stop that may have timed out.
// - Private heaps are never created: the private-heap slot stays -1, so heap sizes are
//   stored but the heap handle stays null, and Destroy_Heap only sets finished.
// - Get_CPU_Load(now) is the thread's CPU time used since the previous call as a
//   percentage (0..100) of the interval between the two latest differing `now` values.
//
// CurrentThreadClass adopts the calling thread (its id and the current-thread pseudo
// handle) and registers its name; adopted threads are never waited for. A static
// "Main Thread" object exists from static initialisation on (Get_Main_Thread) and is
// never destroyed: any thread may ask for it while the process exits (its name stays
// registered to the end).
//
// Registry: entries {name pointer, thread id}; the name pointer refers to the thread
// object's own name buffer, nothing is copied.
//
// Thread safety: Start, Stop, Set_Priority and the destructor of one object are called
// by its owner, never from the object's own thread (Stop) and never concurrently. The
// flags, the registry and the hook setters may be used from any thread. Get_CPU_Load
// is called by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "KWCore/KWTime.h"
#include "KWCore/MemoryAllocator.h"
#include "KWCore/NameTable.h"
#include "platform/Handles.h"

namespace KW {
class ThreadLoggerSet;
}

// ---------------------------------------------------------------------------------
// Hooks connected by later layers. Each hook is process-wide, swapped atomically, and
// its setter returns the previous one (null restores the default). An unset hook does
// nothing and says so once through Platform_Notice_Once; the body hook's default
// simply calls the body.

using ThreadBodyFunction = void (*)(void* argument);
// The calling thread's logger set (creating the log manager when it does not exist).
using GetThreadLoggerSetHook = KW::ThreadLoggerSet* (*)();
// Stores a logger set in the calling thread's logger slot.
using InstallThreadLoggerSetHook = void (*)(KW::ThreadLoggerSet* logger_set);
// The calling thread's metric context name (null while metrics are off).
using GetMetricContextNameHook = NameRefClass (*)();
// Finds or creates the metric collector of a context for the calling thread.
using CreateThreadMetricCollectorHook = void (*)(const NameRefClass& context_name);
// Runs body(argument) inside the crash handling of the calling thread.
using RunThreadBodyHook = void (*)(ThreadBodyFunction body, void* argument);

GetThreadLoggerSetHook Set_Get_Thread_Logger_Set_Hook(GetThreadLoggerSetHook hook);
InstallThreadLoggerSetHook Set_Install_Thread_Logger_Set_Hook(InstallThreadLoggerSetHook hook);
GetMetricContextNameHook Set_Get_Metric_Context_Name_Hook(GetMetricContextNameHook hook);
CreateThreadMetricCollectorHook Set_Create_Thread_Metric_Collector_Hook(
    CreateThreadMetricCollectorHook hook);
RunThreadBodyHook Set_Run_Thread_Body_Hook(RunThreadBodyHook hook);

// What the thread classes call.
KW::ThreadLoggerSet* Thread_Hook_Get_Logger_Set();
void Thread_Hook_Install_Logger_Set(KW::ThreadLoggerSet* logger_set);
NameRefClass Thread_Hook_Get_Metric_Context_Name();
void Thread_Hook_Create_Metric_Collector(const NameRefClass& context_name);
void Thread_Hook_Run_Body(ThreadBodyFunction body, void* argument);

// ---------------------------------------------------------------------------------
// Floating-point mode.

// x87: rounding to nearest, 53-bit precision. MXCSR: rounding to nearest, flush to
// zero, all six exceptions masked. Each half is written only when the thread's value
// differs from the cached one (the value the previous call produced).
void Set_Thread_FPU_Mode();
// Whether the calling thread's x87 control word equals the cached one.
bool Is_Thread_FPU_Mode_Set();
// The cached values: the raw x87 control word and MXCSR & 0xFF80; 0 before any call.
uint32_t Get_Cached_X87_Control_Word();
uint32_t Get_Cached_MXCSR();
// The calling thread's raw registers.
uint32_t Read_X87_Control_Word();
uint32_t Read_MXCSR();

// ---------------------------------------------------------------------------------
// Thread-name registry.

struct ThreadNameEntry {
  const char* Name;
  uint32_t Thread_Id;
};

void Register_Thread_Name(uint32_t thread_id, const char* name);
// Removes the first entry with that id; nothing when there is none.
void Unregister_Thread_Name(uint32_t thread_id);
// Removes every entry whose name pointer is `name` (an object's own buffer).
void Unregister_Thread_Name_Buffer(const char* name);
// The name of the first entry with that id; null when there is none. The pointer is
// the owner's buffer and lives as long as the owning thread object.
const char* Find_Thread_Name(uint32_t thread_id);
int32_t Get_Thread_Name_Count();

// ---------------------------------------------------------------------------------
// Helpers shared by the thread classes.

// True while the thread behind the handle has not returned from its routine; the
// current-thread pseudo handle always runs.
bool Is_Thread_Running(KWHandle thread);
// Waits without limit until the thread behind `thread` has returned from its routine,
// reporting "Thread %u (%s) has not exited after %u s; still waiting" every 10 s. Returns
// at once for null and pseudo handles, and when called on that very thread.
void Wait_For_Thread_Exit(KWHandle thread, uint32_t thread_id, const char* name);
// Milliseconds of CPU time (user plus system) a thread of this process has used; false
// when it cannot be read (the thread has ended).
bool Read_Thread_CPU_Milliseconds(uint32_t thread_id, uint64_t* milliseconds);
// Copies at most 63 characters of name (null: empty) into a 64-character buffer.
void Copy_Thread_Name(char (&buffer)[64], const char* name);

// ---------------------------------------------------------------------------------

class ThreadClass {
 public:
  static constexpr int32_t NAME_SIZE = 64;
  static constexpr uint32_t EXIT_REPORT_SECONDS = 10;
  // How long Start waits for a finished thread (Is_Finished) to exit before it refuses.
  static constexpr uint32_t FINISHED_EXIT_WAIT_MS = 5000;

  ThreadClass(const char* name, uint32_t heap_initial_size, uint32_t heap_maximum_size,
              uint32_t stack_size);
  virtual ~ThreadClass();
  ThreadClass(const ThreadClass&) = delete;
  ThreadClass& operator=(const ThreadClass&) = delete;

  // Non-zero once the thread runs; 0 when it cannot be created (nothing registered),
  // or when the previous thread of this object still runs.
  int32_t Start();
  void Stop(uint32_t seconds);
  void Stop_And_Join(uint32_t seconds);

  bool Is_Running() const { return Running.load(std::memory_order_acquire); }
  bool Is_Finished() const { return Finished.load(std::memory_order_acquire); }
  // Whether the object's own thread is still inside its routine.
  bool Is_Thread_Running() const;

  int32_t Set_Priority(int32_t priority_index);
  void Adopt_Current_Thread();
  void Destroy_Heap();
  float Get_CPU_Load(KWTimeType now);

  const char* Get_Name() const { return Name; }
  uint32_t Get_Thread_Id() const { return Thread_Id.load(std::memory_order_acquire); }
  KWHandle Get_Thread_Handle() const { return Thread_Handle; }
  uint32_t Get_Heap_Initial_Size() const { return Heap_Initial_Size; }
  uint32_t Get_Heap_Maximum_Size() const { return Heap_Maximum_Size; }
  uint32_t Get_Stack_Size() const { return Stack_Size; }
  HeapHandle Get_Heap() const { return Heap; }
  KW::ThreadLoggerSet* Get_Logger_Set() const { return Logger_Set; }
  const NameRefClass& Get_Metric_Context_Name() const { return Metric_Context_Name; }

  // The thread-local slot for private heaps: never allocated here, always -1.
  static int32_t Get_Private_Heap_Slot() { return Private_Heap_Slot; }

 protected:
  // The body; runs on the new thread.
  virtual void Thread_Function() = 0;

  // The load arithmetic of Get_CPU_Load for a given CPU time in milliseconds.
  float Sample_CPU_Load(uint64_t cpu_milliseconds, KWTimeType now);

  void Set_Finished(bool finished) { Finished.store(finished, std::memory_order_release); }
  KWTimeType Get_Last_Sample_Time() const { return Last_Sample_Time; }

 private:
  static uint32_t Thread_Proc(void* argument);
  static void Run_Body(void* argument);
  void Thread_Startup();
  // Closes the handle of a thread that has returned; false while it still runs.
  bool Release_Ended_Thread();
  bool Is_Adopted() const;

  static constexpr int32_t Private_Heap_Slot = -1;

  std::atomic<bool> Running{false};
  std::atomic<bool> Finished{false};
  char Name[NAME_SIZE] = {};
  KWHandle Thread_Handle = nullptr;
  std::atomic<uint32_t> Thread_Id{0};
  uint32_t Heap_Initial_Size;
  uint32_t Heap_Maximum_Size;
  uint32_t Stack_Size;
  HeapHandle Heap = nullptr;
  uint64_t Last_CPU_Time = 0;
  KWTimeType Last_Sample_Time;
  uint64_t Last_Interval = 0;
  KW::ThreadLoggerSet* Logger_Set;
  NameRefClass Metric_Context_Name;
};

class CurrentThreadClass : public ThreadClass {
 public:
  explicit CurrentThreadClass(const char* name);
  ~CurrentThreadClass() override;

 protected:
  void Thread_Function() override {}
};

// The static "Main Thread" object, built before main runs and never destroyed.
CurrentThreadClass& Get_Main_Thread();
