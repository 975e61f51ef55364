#include "platform/CriticalSection.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

inline void Spin_Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Leaving a section that is not held would corrupt the lock for every other user;
// nothing sound can follow, so the process stops here rather than later.
[[noreturn]] void Stop_On_Misuse(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void Initialize_Critical_Section(KWCriticalSection* section, uint32_t spin_count) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->Mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  section->Spin_Count = spin_count;
}

void Delete_Critical_Section(KWCriticalSection* section) { pthread_mutex_destroy(&section->Mutex); }

void Enter_Critical_Section(KWCriticalSection* section) {
  // A recursive try-lock succeeds at once for the owner, so only contended entries spin.
  for (uint32_t spin = 0; spin < section->Spin_Count; ++spin) {
    if (pthread_mutex_trylock(&section->Mutex) == 0) return;
    Spin_Pause();
  }
  if (pthread_mutex_lock(&section->Mutex) != 0) {
    Stop_On_Misuse("Enter_Critical_Section: the section cannot be entered");
  }
}

bool Try_Enter_Critical_Section(KWCriticalSection* section) {
  return pthread_mutex_trylock(&section->Mutex) == 0;
}

void Leave_Critical_Section(KWCriticalSection* section) {
  if (pthread_mutex_unlock(&section->Mutex) == EPERM) {
    Stop_On_Misuse("Leave_Critical_Section: the calling thread does not hold the section");
  }
}

CriticalSectionClass::CriticalSectionClass() {
  Initialize_Critical_Section(&Section, CRITICAL_SECTION_SPIN_COUNT);
}

CriticalSectionClass::~CriticalSectionClass() { Delete_Critical_Section(&Section); }

CriticalSectionLockClass::CriticalSectionLockClass(CriticalSectionClass* section)
    : Section(section), Entered(section != nullptr && section->Is_Enabled()) {
  if (Entered) Section->Enter();
}

CriticalSectionLockClass::~CriticalSectionLockClass() {
  if (Entered) Section->Leave();
}
