// An allocator for oneTBB's concurrent containers, above all those that live to the end
// of the process (the name table, the metric registry).
//
// Memory comes from the ordinary heap (the global operator new and delete), not from
// oneTBB's own pools. The pools hand a block freed on one thread to another inside a
// library the thread checker does not see into, so the second thread's first writes
// read as racing with the first thread's last ones; through the heap the checker sees a
// free followed by an allocation.
//
// A concurrent unordered container keeps each of its bucket arrays through a pointer
// offset from the array's start (so that a bucket index reaches it directly), which a
// leak checker does not take for a reference. An array (an allocation of more than one
// element) therefore carries a link in front of it and stays on one process-wide list
// until it is freed: every live array is reachable from static storage, and a container
// that is never destroyed does not read as leaking its buckets. A single element (a
// node) is a plain block; the container reaches it through a pointer to its start.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <type_traits>

namespace kw_reachable {

struct alignas(16) ArrayLink {
  ArrayLink* Prev;
  ArrayLink* Next;
};

struct ArrayList {
  std::mutex Lock;
  ArrayLink* First = nullptr;
  size_t Count = 0;
};

// Never destroyed (no destructor runs for it): containers may free arrays during exit.
inline constinit ArrayList Arrays;

inline void* Allocate_Array(size_t bytes) {
  if (bytes > size_t(-1) - sizeof(ArrayLink)) throw std::bad_array_new_length();
  auto* link = static_cast<ArrayLink*>(::operator new(sizeof(ArrayLink) + bytes));
  std::lock_guard<std::mutex> lock(Arrays.Lock);
  link->Prev = nullptr;
  link->Next = Arrays.First;
  if (Arrays.First != nullptr) Arrays.First->Prev = link;
  Arrays.First = link;
  ++Arrays.Count;
  return link + 1;
}

inline void Free_Array(void* array) noexcept {
  ArrayLink* link = static_cast<ArrayLink*>(array) - 1;
  {
    std::lock_guard<std::mutex> lock(Arrays.Lock);
    if (link->Prev != nullptr)
      link->Prev->Next = link->Next;
    else
      Arrays.First = link->Next;
    if (link->Next != nullptr) link->Next->Prev = link->Prev;
    --Arrays.Count;
  }
  ::operator delete(link);
}

// True when `array` came from Allocate_Array and is not yet freed (walks the list).
inline bool Is_Listed(const void* array) {
  const ArrayLink* link = static_cast<const ArrayLink*>(array) - 1;
  std::lock_guard<std::mutex> lock(Arrays.Lock);
  for (const ArrayLink* at = Arrays.First; at != nullptr; at = at->Next)
    if (at == link) return true;
  return false;
}

inline size_t Listed_Count() {
  std::lock_guard<std::mutex> lock(Arrays.Lock);
  return Arrays.Count;
}

}  // namespace kw_reachable

template <typename T>
class ReachableAllocator {
 public:
  static_assert(alignof(T) <= alignof(kw_reachable::ArrayLink),
                "an array keeps the alignment of the link in front of it");
  using value_type = T;
  using is_always_equal = std::true_type;

  ReachableAllocator() noexcept = default;
  template <typename U>
  ReachableAllocator(const ReachableAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (count > 1) return static_cast<T*>(kw_reachable::Allocate_Array(count * sizeof(T)));
    return static_cast<T*>(::operator new(sizeof(T)));
  }
  void deallocate(T* pointer, size_t count) noexcept {
    if (pointer == nullptr) return;
    if (count > 1)
      kw_reachable::Free_Array(pointer);
    else
      ::operator delete(pointer);
  }

  template <typename U>
  bool operator==(const ReachableAllocator<U>&) const noexcept {
    return true;
  }
};
