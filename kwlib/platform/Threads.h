// Threads: starting, naming, priorities, sleeping, thread ids and thread-local slots.
//
// Start_Thread runs a routine on a new POSIX thread (with the requested stack size) and
// returns a waitable handle (Handles.h) that becomes signalled when the routine has
// returned; the thread's id is the Linux thread id (gettid), stored before Start_Thread
// returns. Closing the handle neither stops nor waits for the thread. Threads stop
// cooperatively; there is no forced termination.
//
// Names: Set_Thread_Name sets the OS name of a thread of this process (what ps, top and
// debuggers show), cut to 15 bytes, and returns whether a tracer (debugger) is
// attached to the process. While one is, it also hands the tracer the full name in a
// thread-naming record (Start_Thread names its threads so too):
//   - the record {code 0x406D1388, 4 parameters: 0x1000, name address, thread id
//     (0xFFFFFFFF: the calling thread), 0} lives on the caller's stack; the calling
//     thread sends itself the naming signal (Get_Thread_Name_Signal, a real-time signal)
//     with SI_QUEUE, its own pid and the record's address as the value, the signal
//     unblocked for the moment, so the tracer's signal-delivery stop comes before the
//     send returns, while the record and the name are alive;
//   - the signal's action is SIG_IGN (set on the first raise) and no handler exists: the
//     kernel still queues an ignored signal for a traced thread (the stop happens) and
//     discards it at once for an untraced one. A tracer that detaches between the check
//     and the send, or one that does not know the record and passes the signal on,
//     leaves nothing behind. A tracer that attaches in that window misses that name;
//   - the tracer (ChildProcess.h) turns the stop into an exception event and suppresses
//     the signal. Another debugger stops on it as on any real-time signal (gdb: "handle
//     SIG62 nostop noprint pass"). The ignored action is inherited across fork and exec.
//
// Priorities: Set_Thread_Priority takes the library's index 0..6 and applies, to that
// one thread, the nice value or policy of this table:
//   0 above normal  nice -5          4 lowest         nice 10
//   1 below normal  nice 5           5 normal         nice 0
//   2 highest       nice -10         6 time critical  nice -15
//   3 idle          SCHED_IDLE
// Leaving idle again selects SCHED_OTHER first. A raise the process is not allowed to
// make (no CAP_SYS_NICE, RLIMIT_NICE too low) falls back to normal and is reported
// once through Platform_Notice_Once; the call still succeeds when normal could be set.
//
// Thread-local slots wrap POSIX keys; a slot's value is a void* per thread, null until
// set. A destructor given to Alloc_TLS_Slot runs for a thread's non-null value when the
// thread ends (not for the main thread at exit).
//
// Alternate signal stacks: a fault handler runs on the faulting thread's own stack
// unless the thread has an alternate one, and after a stack overflow there is no room
// left there, so the kernel ends the process without a report. Every thread the library
// starts has one of THREAD_SIGNAL_STACK_SIZE from its first instruction to its end,
// whether or not crash handling is installed yet: Start_Thread's threads (ThreadClass,
// WorkerThreadClass and the rest) and the std::threads of the library, which call
// Make_Thread_Signal_Stack first. A thread the host starts itself calls it too, first
// thing, if an overflow on it is to be reported.
//
// Thread safety: every function may run on any thread.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "platform/Handles.h"

using ThreadRoutine = uint32_t (*)(void* argument);

// The exit code a thread reports while it runs.
constexpr uint32_t STILL_ACTIVE = 259;
constexpr uint32_t TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

enum ThreadPriorityIndex : int32_t {
  THREAD_PRIORITY_INDEX_ABOVE_NORMAL = 0,
  THREAD_PRIORITY_INDEX_BELOW_NORMAL = 1,
  THREAD_PRIORITY_INDEX_HIGHEST = 2,
  THREAD_PRIORITY_INDEX_IDLE = 3,
  THREAD_PRIORITY_INDEX_LOWEST = 4,
  THREAD_PRIORITY_INDEX_NORMAL = 5,
  THREAD_PRIORITY_INDEX_TIME_CRITICAL = 6,
  THREAD_PRIORITY_INDEX_COUNT = 7,
};

// Null, with nothing started, when thread_id is null or the thread cannot be created.
// stack_size 0 uses the default; smaller sizes than the system minimum are raised to it.
// A non-null name is given to the new thread before its routine runs. A non-null
// handle_out receives the handle before the thread is created, so the routine can read
// it (null again when the thread cannot be created).
KWHandle Start_Thread(ThreadRoutine routine, void* argument, uint32_t* thread_id, const char* name,
                      uint32_t stack_size, KWHandle* handle_out = nullptr);
// Test hook: while set, Start_Thread fails as when the system refuses a new thread.
void Set_Thread_Start_Fails_For_Testing(bool fail);
// Test hook: called on a thread started by Start_Thread at the very end of its life,
// right after its handle was signalled (null: none).
using ThreadEndHook = void (*)();
void Set_Thread_End_Hook_For_Testing(ThreadEndHook hook);

// The usable size of the alternate signal stacks made here (a guard page below each
// is not counted).
inline constexpr size_t THREAD_SIGNAL_STACK_SIZE = 256 * 1024;
// Gives the calling thread an alternate signal stack for the rest of its life (released
// when it ends, its earlier one given back; the main thread's lasts to the process's
// end) unless it has one of at least
// THREAD_SIGNAL_STACK_SIZE already. True when the thread has such a stack afterwards.
bool Make_Thread_Signal_Stack();
// The same for the life of the object, on the thread that made it: an alternate stack of
// THREAD_SIGNAL_STACK_SIZE unless the thread has one that large; the destructor (on the
// same thread) gives the thread back the stack it had and releases this one.
class ScopedThreadSignalStack {
 public:
  ScopedThreadSignalStack();
  ~ScopedThreadSignalStack();
  ScopedThreadSignalStack(const ScopedThreadSignalStack&) = delete;
  ScopedThreadSignalStack& operator=(const ScopedThreadSignalStack&) = delete;

 private:
  void* Mapping = nullptr;  // null: none made here
  stack_t Previous{};
};

// The routine's return value once it has returned, STILL_ACTIVE before. 0 for a handle
// that is not a thread (the current-thread pseudo handle reports STILL_ACTIVE).
int32_t Get_Thread_Exit_Code(KWHandle thread, uint32_t* exit_code);
// The Linux thread id of a thread handle; 0 when it is not one.
uint32_t Get_Thread_Id(KWHandle thread);

uint32_t Get_Current_Thread_Id();

// thread_id 0xFFFFFFFF or the caller's id names the calling thread. A null name or an
// id that is not a thread of this process changes nothing (and raises no record).
bool Set_Thread_Name(uint32_t thread_id, const char* name);
bool Is_Tracer_Attached();

// The thread-naming record (see Names above).
inline constexpr uint32_t THREAD_NAME_EXCEPTION_CODE = 0x406D1388;
inline constexpr uint64_t THREAD_NAME_RECORD_TYPE = 0x1000;
inline constexpr uint32_t THREAD_NAME_PARAMETER_COUNT = 4;
inline constexpr uint32_t THREAD_NAME_CALLING_THREAD = 0xFFFFFFFF;
struct ThreadNameRecordStruct {
  uint32_t Exception_Code = THREAD_NAME_EXCEPTION_CODE;
  uint32_t Parameter_Count = THREAD_NAME_PARAMETER_COUNT;
  uint64_t Parameters[THREAD_NAME_PARAMETER_COUNT] = {};
};
// SIGRTMAX - 2.
int Get_Thread_Name_Signal();
// Raises the record for (thread_id, name) whether or not a tracer is attached; nothing
// for a null name.
void Raise_Thread_Name_Record(uint32_t thread_id, const char* name);

// Non-zero on success; 0 for an index outside 0..6, a handle that is not a running
// thread, or a change the system refused.
int32_t Set_Thread_Priority(KWHandle thread, int32_t priority_index);

// 0 gives up the rest of the time slice; INFINITE never returns.
void Thread_Sleep(uint32_t milliseconds);
void Yield_Thread();

uint32_t Alloc_TLS_Slot(void (*destructor)(void* value) = nullptr);
int32_t Free_TLS_Slot(uint32_t slot);
void* Get_TLS_Value(uint32_t slot);
int32_t Set_TLS_Value(uint32_t slot, void* value);
