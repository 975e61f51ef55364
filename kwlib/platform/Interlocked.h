// Interlocked operations on plain integers and pointers.
//
// Every operation is atomic and sequentially consistent, whatever thread runs it, so
// counters shared between threads (reference counts, once-only guards, ring byte
// counts) stay plain aligned fields: a counter touched here must only be touched
// through these functions (or std::atomic_ref) while other threads may use it.
//
// Preconditions: the address is valid and naturally aligned. Integer forms take 32-
// or 64-bit integers, signed or unsigned.
//
// Thread safety: all functions may run on any thread at the same time on the same
// address.
#pragma once

#include <cstdint>
#include <type_traits>

template <typename T>
concept InterlockedInteger = std::is_integral_v<T> &&(sizeof(T) == 4 || sizeof(T) == 8);

// Returns the new value.
template <InterlockedInteger T>
inline T Interlocked_Increment(volatile T* address) {
  return __atomic_add_fetch(address, T(1), __ATOMIC_SEQ_CST);
}

// Returns the new value.
template <InterlockedInteger T>
inline T Interlocked_Decrement(volatile T* address) {
  return __atomic_sub_fetch(address, T(1), __ATOMIC_SEQ_CST);
}

// Stores exchange when *address equals comparand. Returns the previous value either way.
template <InterlockedInteger T>
inline T Interlocked_Compare_Exchange(volatile T* address, std::type_identity_t<T> exchange,
                                      std::type_identity_t<T> comparand) {
  __atomic_compare_exchange_n(address, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

// Stores value. Returns the previous value.
template <InterlockedInteger T>
inline T Interlocked_Exchange(volatile T* address, std::type_identity_t<T> value) {
  return __atomic_exchange_n(address, value, __ATOMIC_SEQ_CST);
}

// Adds value. Returns the previous value.
template <InterlockedInteger T>
inline T Interlocked_Exchange_Add(volatile T* address, std::type_identity_t<T> value) {
  return __atomic_fetch_add(address, value, __ATOMIC_SEQ_CST);
}

// Pointer forms. Return the previous pointer.
template <typename T>
inline T* Interlocked_Exchange_Pointer(T* volatile* address, std::type_identity_t<T>* value) {
  return __atomic_exchange_n(address, value, __ATOMIC_SEQ_CST);
}

template <typename T>
inline T* Interlocked_Compare_Exchange_Pointer(T* volatile* address,
                                               std::type_identity_t<T>* exchange,
                                               std::type_identity_t<T>* comparand) {
  __atomic_compare_exchange_n(address, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
