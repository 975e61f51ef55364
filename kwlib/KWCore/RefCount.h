// Intrusive, thread-safe reference counting.
//
// RefCountClass is the base of every object that more than one owner holds. The count
// lives in the object: 0 after construction, raised and lowered with interlocked
// operations, and set to -1 by the Release_Ref that drops the last reference, which
// then destroys the object through the virtual Delete_This. An object whose count is 0
// belongs to nobody and may be deleted directly.
//
// RefCountPtr<T> holds exactly one reference while it is not null.
//
// Contract: misuse is a fatal assert, never an error return:
//   "RefCount != -1"                  a reference taken or dropped during destruction
//   "refcount >= 0"                   more releases than references
//   "RefCount == 0 || RefCount == -1" an object destroyed while still referenced
// A copy of a RefCountClass object is a new object: it starts with a count of 0, and
// assignment leaves both counts alone.
//
// Thread safety: Add_Ref and Release_Ref may run on any thread; only the thread whose
// Release_Ref reached 0 destroys the object. The count does not guard the object's
// other data. A single RefCountPtr is not safe to modify from two threads at once;
// separate copies are.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "KWCore/Assert.h"

class RefCountClass {
 public:
  RefCountClass() : RefCount(0) {}
  RefCountClass(const RefCountClass&) : RefCount(0) {}
  RefCountClass& operator=(const RefCountClass&) { return *this; }

  virtual ~RefCountClass() {
    int32_t count = RefCount.load(std::memory_order_relaxed);
    KW_FATAL_ASSERT_TEXT(count == 0 || count == -1, "RefCount == 0 || RefCount == -1");
  }

  // Destroys and frees the object through its virtual destructor.
  virtual void Delete_This() { delete this; }

  // Returns the new count.
  int32_t Add_Ref() {
    KW_FATAL_ASSERT_TEXT(RefCount.load(std::memory_order_relaxed) != -1, "RefCount != -1");
    return RefCount.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // Returns the new count; 0 when this call destroyed the object.
  int32_t Release_Ref() {
    KW_FATAL_ASSERT_TEXT(RefCount.load(std::memory_order_relaxed) != -1, "RefCount != -1");
    int32_t count = RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    KW_FATAL_ASSERT_TEXT(count >= 0, "refcount >= 0");
    if (count != 0) return count;
    RefCount.store(-1, std::memory_order_relaxed);
    Delete_This();
    return 0;
  }

  int32_t Get_Ref_Count() const { return RefCount.load(std::memory_order_relaxed); }

 protected:
  std::atomic<int32_t> RefCount;
};

template <class T>
class RefCountPtr {
 public:
  RefCountPtr() noexcept = default;
  RefCountPtr(std::nullptr_t) noexcept {}
  RefCountPtr(T* object) : Object(object) { Add(Object); }
  RefCountPtr(const RefCountPtr& other) : Object(other.Object) { Add(Object); }
  RefCountPtr(RefCountPtr&& other) noexcept : Object(std::exchange(other.Object, nullptr)) {}
  // From a pointer to a derived class.
  template <class U>
    requires std::is_convertible_v<U*, T*>
  RefCountPtr(const RefCountPtr<U>& other) : Object(other.Get()) {
    Add(Object);
  }
  template <class U>
    requires std::is_convertible_v<U*, T*>
  RefCountPtr(RefCountPtr<U>&& other) noexcept : Object(std::exchange(other.Object, nullptr)) {}

  ~RefCountPtr() { Release(Object); }

  RefCountPtr& operator=(T* object) {
    if (object == Object) return *this;
    Add(object);
    Release(std::exchange(Object, object));
    return *this;
  }
  RefCountPtr& operator=(const RefCountPtr& other) { return *this = other.Object; }
  RefCountPtr& operator=(std::nullptr_t) { return *this = static_cast<T*>(nullptr); }
  RefCountPtr& operator=(RefCountPtr&& other) noexcept {
    if (this != &other) Release(std::exchange(Object, std::exchange(other.Object, nullptr)));
    return *this;
  }

  T* Get() const noexcept { return Object; }
  T* operator->() const noexcept { return Object; }
  T& operator*() const noexcept { return *Object; }
  explicit operator bool() const noexcept { return Object != nullptr; }

  template <class U>
  bool operator==(const RefCountPtr<U>& other) const noexcept {
    return Object == other.Get();
  }
  bool operator==(const T* object) const noexcept { return Object == object; }
  bool operator==(std::nullptr_t) const noexcept { return Object == nullptr; }
  template <class U>
  std::strong_ordering operator<=>(const RefCountPtr<U>& other) const noexcept {
    return std::compare_three_way()(Object, other.Get());
  }
  std::strong_ordering operator<=>(const T* object) const noexcept {
    return std::compare_three_way()(static_cast<const T*>(Object), object);
  }

 private:
  template <class U>
  friend class RefCountPtr;

  static void Add(T* object) {
    if (object != nullptr) object->Add_Ref();
  }
  static void Release(T* object) {
    if (object != nullptr) object->Release_Ref();
  }

  T* Object = nullptr;
};

template <class T>
struct std::hash<RefCountPtr<T>> {
  size_t operator()(const RefCountPtr<T>& p) const noexcept { return std::hash<T*>()(p.Get()); }
};
