// Critical sections: recursive locks that spin briefly before they block.
//
// KWCriticalSection is the raw section (a recursive mutex plus its spin count). It is
// usable as soon as it is constructed (spin count 4000); Initialize_Critical_Section
// sets it up again with another spin count, and Delete_Critical_Section releases it
// (initialise it again before any further use). The thread that entered a section may
// enter it again; it must leave it as many times as it entered. Leaving a section the calling
// thread does not hold is a programming error that stops the process with a message on stderr.
//
// CriticalSectionClass wraps one raw section with spin count 4000 and an enabled flag.
// Enter and Leave ignore the flag; CriticalSectionLockClass, the scoped lock, enters
// only while the flag is set, and leaves exactly when it entered, even if the flag
// changed in between.
//
// Ownership: a section must not be destroyed or moved while a thread holds it.
// Thread safety: every operation may run on any thread; the enabled flag may be changed
// at any time, but changing it while other threads lock the section makes them skip
// the lock, which is the caller's decision.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

constexpr uint32_t CRITICAL_SECTION_SPIN_COUNT = 4000;

struct KWCriticalSection {
  pthread_mutex_t Mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  uint32_t Spin_Count = CRITICAL_SECTION_SPIN_COUNT;
};

// Preconditions for both: no thread holds the section.
void Initialize_Critical_Section(KWCriticalSection* section,
                                 uint32_t spin_count = CRITICAL_SECTION_SPIN_COUNT);
void Delete_Critical_Section(KWCriticalSection* section);
void Enter_Critical_Section(KWCriticalSection* section);
// Enters without waiting; true when the calling thread now holds the section.
bool Try_Enter_Critical_Section(KWCriticalSection* section);
void Leave_Critical_Section(KWCriticalSection* section);

class CriticalSectionClass {
 public:
  CriticalSectionClass();
  ~CriticalSectionClass();
  CriticalSectionClass(const CriticalSectionClass&) = delete;
  CriticalSectionClass& operator=(const CriticalSectionClass&) = delete;

  void Enter() { Enter_Critical_Section(&Section); }
  void Leave() { Leave_Critical_Section(&Section); }
  bool Try_Enter() { return Try_Enter_Critical_Section(&Section); }

  bool Is_Enabled() const { return Enabled.load(std::memory_order_relaxed); }
  void Set_Enabled(bool enabled) { Enabled.store(enabled, std::memory_order_relaxed); }

  KWCriticalSection* Get_Section() { return &Section; }

 private:
  KWCriticalSection Section;
  std::atomic<bool> Enabled{true};
};

class CriticalSectionLockClass {
 public:
  // A null section is never entered.
  explicit CriticalSectionLockClass(CriticalSectionClass* section);
  explicit CriticalSectionLockClass(CriticalSectionClass& section)
      : CriticalSectionLockClass(&section) {}
  ~CriticalSectionLockClass();
  CriticalSectionLockClass(const CriticalSectionLockClass&) = delete;
  CriticalSectionLockClass& operator=(const CriticalSectionLockClass&) = delete;

  bool Has_Entered() const { return Entered; }

 private:
  CriticalSectionClass* Section;
  // Leaving follows entering, not the flag at destruction: a flag turned on in between
  // would otherwise leave a section never entered, and one turned off would leak it.
  bool Entered;
};
