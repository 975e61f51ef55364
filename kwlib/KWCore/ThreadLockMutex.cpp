/*
 * Wraps a platform mutex handle so that each wait is bounded and the holder's text, thread id and
 * lock count are kept beside it. Both lock calls run through Lock_Within, which waits, and then
 * Take_Ownership, which records the caller or reports a timeout; Unlock takes that record back
 * before it releases the handle. Lock and Unlock write the record only while the mutex is held, so
 * it needs no lock of its own. Report texts go through one process-wide hook that can be swapped
 * at run time.
 */
#include "KWCore/ThreadLockMutex.h"

#include "KWCore/Thread.h"
#include "platform/Format.h"
#include "platform/NamedObjects.h"
#include "platform/Notice.h"
#include "platform/Threads.h"

namespace {

std::atomic<ThreadLockMutexReportHook> g_report_hook{nullptr};

// Report texts are a line or two; owner texts longer than this are cut.
constexpr size_t REPORT_TEXT_SIZE = 512;

const char* Owner_Text(const char* owner) { return owner != nullptr ? owner : "Unknown"; }

}  // namespace

ThreadLockMutexReportHook Set_Thread_Lock_Mutex_Report_Hook(ThreadLockMutexReportHook hook) {
  return g_report_hook.exchange(hook, std::memory_order_acq_rel);
}

void Thread_Lock_Mutex_Report(const char* text) {
  // Loaded once into a local, so the null test and the call use the same pointer even when another
  // thread swaps the hook in between.
  ThreadLockMutexReportHook hook = g_report_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(text);
    return;
  }
  Platform_Notice_Once("thread-lock-mutex-report",
                       "ThreadLockMutexClass: the debug text output is not connected; "
                       "lock reports are dropped");
}

KWHandle Create_Mutex() { return ::Create_Named_Mutex(nullptr, false, nullptr); }

// The three arguments select the platform's overload; with the name alone this would call itself.
KWHandle Create_Named_Mutex(const char* name) { return ::Create_Named_Mutex(name, false, nullptr); }

int32_t Close_Mutex(KWHandle mutex) { return Close_Named_Mutex(mutex) ? 1 : 0; }

ThreadLockMutexClass::ThreadLockMutexClass(uint32_t wait_milliseconds)
    : Wait_Milliseconds(wait_milliseconds) {
  Mutex = Create_Mutex();
  if (Mutex == nullptr) Thread_Lock_Mutex_Report("Failed to create mutex\n");
}

ThreadLockMutexClass::~ThreadLockMutexClass() {
  if (Mutex != nullptr) Close_Mutex(Mutex);
  Mutex = nullptr;
  Owner.store(nullptr, std::memory_order_relaxed);
}

bool ThreadLockMutexClass::Lock(const char* owner) { return Lock_Within(owner, nullptr); }

bool ThreadLockMutexClass::Lock_While_Running(const char* owner, const ThreadClass& thread) {
  return Lock_Within(owner, &thread);
}

bool ThreadLockMutexClass::Lock_Within(const char* owner, const ThreadClass* thread) {
  if (Mutex == nullptr) return false;
  if (thread == nullptr) return Take_Ownership(Wait_For_Named_Mutex(Mutex, Wait_Milliseconds), owner);
  // In slices, so that a stop is seen; the slices add up to the same bound.
  uint32_t waited = 0;
  // With a bound of 120 ms the slices are 50, 50 and 20. A bound of 0 still makes one wait of 0
  // ms.
  for (;;) {
    const uint32_t left = Wait_Milliseconds - waited;
    const uint32_t slice = left < STOP_CHECK_MILLISECONDS ? left : STOP_CHECK_MILLISECONDS;
    const uint32_t result = Wait_For_Named_Mutex(Mutex, slice);
    if (result != WAIT_TIMEOUT) return Take_Ownership(result, owner);
    waited += slice;
    // Tested before the bound, so a stop seen after the last slice ends without a timeout report.
    if (!thread->Is_Running()) return false;
    if (waited >= Wait_Milliseconds) return Take_Ownership(result, owner);
  }
}

bool ThreadLockMutexClass::Take_Ownership(uint32_t wait_result, const char* owner) {
  if (wait_result == WAIT_OBJECT_0 || wait_result == WAIT_ABANDONED_0) {
    Owner_Thread.store(Get_Current_Thread_Id(), std::memory_order_relaxed);
    ++Lock_Count;
    Owner.store(owner, std::memory_order_release);
    return true;
  }
  if (wait_result == WAIT_TIMEOUT) Report_Timeout(owner);
  return false;
}

void ThreadLockMutexClass::Report_Timeout(const char* owner) const {
  // The holder's text as it stands after the wait.
  const char* current = Owner_Text(Owner.load(std::memory_order_acquire));
  // Two texts cut at 200 characters plus 86 of fixed wording fit this buffer.
  char text[REPORT_TEXT_SIZE];
  if (owner != nullptr) {
    Format_String(text, sizeof text,
                  "ThreadLockMutexClass -- %.200s failed to obtain mutex within 10 seconds "
                  "(current owner is %.200s)\n",
                  owner, current);
  } else {
    Format_String(text, sizeof text,
                  "ThreadLockMutexClass -- Failed to obtain mutex within 10 seconds (current "
                  "owner is %.200s)\n",
                  current);
  }
  Thread_Lock_Mutex_Report(text);
}

void ThreadLockMutexClass::Unlock() {
  if (Mutex == nullptr) return;
  const char* owner = Owner.load(std::memory_order_acquire);
  // The thread id is tested first: Lock_Count is not atomic and is read only when the calling
  // thread is the holder.
  if (Owner_Thread.load(std::memory_order_relaxed) != Get_Current_Thread_Id() || Lock_Count == 0) {
    char text[REPORT_TEXT_SIZE];
    Format_String(text, sizeof text,
                  "ReleaseMutex failed with error code %d - %s (mutex owner is %.200s)",
                  int32_t(ERROR_NOT_OWNER), "", Owner_Text(owner));
    Thread_Lock_Mutex_Report(text);
    return;
  }
  // Clear before releasing: once released, the next holder writes its own text.
  Owner.store(nullptr, std::memory_order_release);
  // After two Locks the first Unlock leaves the count at 1 and the thread id in place, so the
  // second one still passes the test above.
  if (--Lock_Count == 0) Owner_Thread.store(0, std::memory_order_relaxed);
  Release_Named_Mutex(Mutex);
}
