// ThreadLockMutexClass: a mutex whose Lock never waits longer than a bounded time and,
// when it gives up, reports who holds the lock; and the small mutex wrappers beside it.
//
// The holder is named by the text each caller passes to Lock. The text is not copied:
// callers pass texts that outlive the lock (literals). Reports (a lock that timed out,
// an Unlock by a thread that does not hold the lock, a mutex that could not be made)
// go to the report hook, which the logging start-up connects to the debug text output
// (KWDebug/DebugOutput.h); KWCore sits below KWDebug, hence the hook.
//
// Lock returns false when the wait timed out (or the mutex does not exist): the caller
// then does not hold the lock and must skip its guarded work (and must not Unlock).
// The owning thread may lock again (the mutex counts); the owner text is then that of
// the latest Lock, and each Unlock of the holder clears it before releasing, so the
// text never names a thread that no longer holds the lock.
// Unlock by a thread that does not hold the lock releases nothing, leaves the owner
// text alone and reports "ReleaseMutex failed with error code 288 -  (mutex owner is
// <owner>)" (the error text is empty), "Unknown" standing for a null owner.
//
// Thread safety: Lock and Unlock may run on any thread. The owner text is written only
// by the holder and read by a waiter that timed out (for its report).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Handles.h"

class ThreadClass;

// Receives one report text (with its own line ends). Null restores the default, which
// says once through Platform_Notice_Once that reports are not connected and drops them.
using ThreadLockMutexReportHook = void (*)(const char* text);
ThreadLockMutexReportHook Set_Thread_Lock_Mutex_Report_Hook(ThreadLockMutexReportHook hook);
void Thread_Lock_Mutex_Report(const char* text);

// The error code of a release by a thread that does not own the mutex.
inline constexpr uint32_t ERROR_NOT_OWNER = 288;

// A private (unnamed) mutex of this process, not owned; null on failure.
KWHandle Create_Mutex();
// The same, named (visible to the user's other processes); null on failure.
KWHandle Create_Named_Mutex(const char* name);
// Non-zero on success.
int32_t Close_Mutex(KWHandle mutex);

class ThreadLockMutexClass {
 public:
  static constexpr uint32_t DEFAULT_WAIT_MILLISECONDS = 10000;

  // wait_milliseconds bounds every Lock (the reports still say "10 seconds").
  explicit ThreadLockMutexClass(uint32_t wait_milliseconds = DEFAULT_WAIT_MILLISECONDS);
  ~ThreadLockMutexClass();
  ThreadLockMutexClass(const ThreadLockMutexClass&) = delete;
  ThreadLockMutexClass& operator=(const ThreadLockMutexClass&) = delete;

  // True when the calling thread now holds the lock (owner becomes `owner`); false
  // after a timeout (reported) or without a mutex.
  bool Lock(const char* owner);
  // Lock for a thread object's own thread: the same wait, given up early (false, no
  // report) once `thread` is asked to stop, which is checked every
  // STOP_CHECK_MILLISECONDS. A stopping thread never waits the full bound.
  bool Lock_While_Running(const char* owner, const ThreadClass& thread);
  void Unlock();

  static constexpr uint32_t STOP_CHECK_MILLISECONDS = 50;

  // The current holder's text; null when free or not recorded.
  const char* Get_Owner() const { return Owner.load(std::memory_order_acquire); }
  bool Has_Mutex() const { return Mutex != nullptr; }
  uint32_t Get_Wait_Milliseconds() const { return Wait_Milliseconds; }

 private:
  KWHandle Mutex = nullptr;
  std::atomic<const char*> Owner{nullptr};
  // The holding thread and how often it locked, for Unlock's ownership test.
  std::atomic<uint32_t> Owner_Thread{0};
  uint32_t Lock_Count = 0;
  uint32_t Wait_Milliseconds;

  bool Lock_Within(const char* owner, const ThreadClass* thread);
  bool Take_Ownership(uint32_t wait_result, const char* owner);
  void Report_Timeout(const char* owner) const;
};
