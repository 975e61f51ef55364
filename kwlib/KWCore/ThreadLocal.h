// Per-thread objects without one OS thread-local slot per object.
//
// Every ThreadLocalClass instance, whatever its element type, shares one process-wide
// slot (a pthread key). Per thread the slot holds a vector of entries; each instance
// owns one index into it, handed out on the instance's first use in order of first
// use across all instances and never reused. A thread's object is default-constructed
// (value-initialised: a char starts at 0) by its first Get on that thread.
//
// Lifetime: when a thread ends, the key's destructor destroys that thread's objects
// with their own deleters and frees the vector. Objects of the main thread live until
// the process exits (pthread key destructors do not run for it).
//
// Contract:
// - Instances are meant to be static objects (namespace or function scope); the
//   constructor is constexpr, so a namespace-scope instance is usable during static
//   initialisation of other modules.
// - Get returns the calling thread's object; the pointer stays valid until the thread
//   ends. It must not be handed to objects that outlive the thread.
// - Failing to create the slot or to store a thread's vector stops the process.
//
// Thread safety: Init_Index and Get may run on any thread at once. Slot creation runs
// once under std::call_once; index assignment under one lock with a second test inside
// it. After that, Get touches only the calling thread's vector and takes no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// One entry of a thread's vector: the object and how to destroy it.
struct ThreadLocalEntry {
  void* Object = nullptr;
  void (*Destroy)(void* object) = nullptr;
};

// The process-wide slot shared by every ThreadLocalClass.
class ThreadLocalSlot {
 public:
  // Makes sure the slot exists, then gives `index` its value when it is still -1.
  static void Init_Index(std::atomic<int32_t>& index);
  // The calling thread's entry at `index`; creates the thread's vector on first use and
  // extends it with empty entries up to index + 1.
  static ThreadLocalEntry& Get_Entry(int32_t index);

  // Diagnostics and tests: the calling thread's vector as it stands (0 without one),
  // and the next index that will be handed out.
  static size_t Get_Thread_Entry_Count();
  static const ThreadLocalEntry* Get_Thread_Entry(size_t index);
  static int32_t Get_Next_Index();
  // Tests only: creates the process-wide slot again, as the first use of a fresh process
  // does (the library start-up has already created it before main). The old slot is
  // abandoned.
  static void Create_Slot_Again_For_Test();
};

template <typename T>
class ThreadLocalClass {
 public:
  constexpr ThreadLocalClass() = default;
  ThreadLocalClass(const ThreadLocalClass&) = delete;
  ThreadLocalClass& operator=(const ThreadLocalClass&) = delete;

  void Init_Index() {
    if (Index.load(std::memory_order_acquire) < 0) ThreadLocalSlot::Init_Index(Index);
  }

  T* Get() {
    Init_Index();
    const int32_t index = Index.load(std::memory_order_relaxed);
    ThreadLocalEntry* entry = &ThreadLocalSlot::Get_Entry(index);
    if (entry->Object != nullptr) return static_cast<T*>(entry->Object);
    std::unique_ptr<T> object = std::make_unique<T>();
    // T's constructor may have used other thread-local objects and moved the vector.
    entry = &ThreadLocalSlot::Get_Entry(index);
    entry->Destroy = &Destroy_Object;
    entry->Object = object.release();
    return static_cast<T*>(entry->Object);
  }

  // -1 until the instance's first use.
  int32_t Get_Index() const { return Index.load(std::memory_order_acquire); }

 private:
  static void Destroy_Object(void* object) { std::unique_ptr<T>(static_cast<T*>(object)).reset(); }

  std::atomic<int32_t> Index{-1};
};
