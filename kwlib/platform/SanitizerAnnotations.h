// Tells ThreadSanitizer about synchronisation whose code it does not see, so that it
// does not take correct code for a race:
// - a lock taken and released inside an uninstrumented library (oneTBB's queuing
//   reader-writer lock): the lock calls sit right around the real acquire and release;
// - a signal that travels through the kernel (a handle's eventfd, written by the
//   signaller and only polled by waiters): Release before the signal, Acquire once a
//   waiter has taken it.
// Outside the ThreadSanitizer build they compile to nothing.
#pragma once

#if defined(KW_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace kw_sanitizer {

#if defined(KW_TSAN)
inline unsigned Lock_Flags(bool shared) { return shared ? __tsan_mutex_read_lock : 0u; }
inline void Before_Lock(void* lock, bool shared) { __tsan_mutex_pre_lock(lock, Lock_Flags(shared)); }
inline void After_Lock(void* lock, bool shared) {
  __tsan_mutex_post_lock(lock, Lock_Flags(shared), 0);
}
inline void Before_Unlock(void* lock, bool shared) {
  __tsan_mutex_pre_unlock(lock, Lock_Flags(shared));
}
inline void After_Unlock(void* lock, bool shared) {
  __tsan_mutex_post_unlock(lock, Lock_Flags(shared));
}
inline void Release(const void* object) { __tsan_release(const_cast<void*>(object)); }
inline void Acquire(const void* object) { __tsan_acquire(const_cast<void*>(object)); }
#else
inline void Before_Lock(void*, bool) {}
inline void After_Lock(void*, bool) {}
inline void Before_Unlock(void*, bool) {}
inline void After_Unlock(void*, bool) {}
inline void Release(const void*) {}
inline void Acquire(const void*) {}
#endif

}  // namespace kw_sanitizer
