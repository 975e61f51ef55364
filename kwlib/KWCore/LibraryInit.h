// Library start-up, once per process, and the exit-time list of library singletons.
//
// Ensure_Library_Initialized runs Initialize_Library exactly once, on whichever path
// gets there first: this module's static initialiser, main, or the creation of any
// library singleton. Other threads wait (yielding) until the start-up has finished;
// the thread running it passes straight through, so a start-up step that creates a
// singleton does not wait for itself. The done flag is published with release order,
// so whoever sees it set also sees everything the start-up built.
//
// Initialize_Library, in order: SIGABRT becomes a crash (On_Abort_Signal); SIGPIPE is
// ignored while its disposition is the default (sockets report a closed peer as an error); the
// singleton list; srand from the performance counter; the task scheduler setting (TBB's
// automatic count); the string helpers' thread-local indexes; the name table; libcurl
// started with the library's memory functions. Heap tuning and socket start-up have
// nothing to do on this platform. No result is checked. The start-up is never undone.
// The static initialiser only runs in programs that link this module, so every program
// must reference Ensure_Library_Initialized (a linker --undefined option does).
//
// Singletons: SingletonClass<T> is the pattern every library singleton follows (see
// below). Each creation records the singleton's holder in the singleton list; the first
// record registers an exit handler that destroys every singleton still listed, newest
// first. Because that handler is registered when the first singleton appears, it runs
// before the destructors of static objects that were complete by then (so a singleton
// can still use them) and after those of static objects built later. SingletonClass's
// holders are never destroyed, and any other holder leaves the list when it is
// destroyed, so the list never calls a dead object. A singleton created once the exit
// handler has started (on another thread, or by a destructor the handler runs) is not
// listed and never destroyed: its creator may use it to the end of the process.
//
// Thread safety: everything here may run on any thread. A singleton's Destroy_Instance
// must not race with its creation or with other users of the instance.
#pragma once

#include "platform/ImmortalObject.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "KWCore/Assert.h"
#include "platform/Interlocked.h"
#include "platform/Threads.h"

void Ensure_Library_Initialized();
// True once the start-up has finished.
bool Is_Library_Initialized();
// The start-up sequence itself; Ensure_Library_Initialized is the way to run it.
void Initialize_Library();
// How many times the start-up sequence has run (1 in a normal process).
int32_t Get_Library_Initialization_Runs();

// Tests only: forgets that the start-up ran, so that the next Ensure_Library_Initialized
// runs it again, followed, while still inside the start-up, by extra_step (null for
// none). Every step of the start-up tolerates running again (each builds only what is
// missing; libcurl counts repeated starts), so tests can race real callers against a
// real start-up inside one process.
void Reset_Library_Initialization_For_Test(void (*extra_step)());

// The SIGABRT handler: writes to address 0, a crash the crash handling turns into a dump.
[[noreturn]] void On_Abort_Signal(int signal_number);

// A one-byte object whose constructor runs Initialize_Library; the first caller of
// Ensure_Library_Initialized creates the one instance.
class LibraryInitClass {
 public:
  LibraryInitClass();
};

// The base of every singleton's holder: the singleton list records holders and destroys
// their instances through Destroy_Instance. A holder that is destroyed while listed
// takes itself off the list (without its instance being destroyed by the list), so the
// list never reaches a dead holder; SingletonClass's holders are never destroyed.
class SingletonHolderClass {
 public:
  constexpr SingletonHolderClass() = default;
  SingletonHolderClass(const SingletonHolderClass&) = delete;
  SingletonHolderClass& operator=(const SingletonHolderClass&) = delete;
  virtual ~SingletonHolderClass();
  virtual void Destroy_Instance() {}
};

// Creates the list when it does not exist (also done by the start-up).
void Create_Singleton_List();
// Runs Ensure_Library_Initialized, then appends holder (null is ignored); once the exit
// handler has started, holder is not appended.
void Add_To_Singleton_List(SingletonHolderClass* holder);
// Removes the first entry equal to holder, keeping the order of the others; false when
// it is not listed.
bool Remove_From_Singleton_List(SingletonHolderClass* holder);
int32_t Get_Singleton_List_Count();
// Destroys every listed singleton, newest first (the exit handler); from its start no
// holder is added.
void Destroy_Singleton_List_Instances();


// The singleton pattern. T (which may keep its constructor private and befriend
// SingletonClass<T>) gets one process-wide instance:
// - Create_Instance: the instance, built by the first caller. An interlocked counter
//   picks that caller; the others sleep 1 ms per turn until the instance exists. The
//   creator records the holder in the singleton list, then builds the instance with the
//   given arguments (later callers' arguments are ignored). A caller that arrives while
//   Destroy_Instance destroys the previous instance waits until the counter is reset,
//   then competes to build the next one. Every caller first makes
//   sure the library has started, so a creation never waits on a start-up that is
//   waiting on it. Creating T again from inside T's constructor is a fatal assert.
// - Has_Instance / Get_Instance: whether it exists / the instance or null.
// - Destroy_Instance: nothing without an instance; otherwise takes the instance, removes
//   the holder from the list, destroys the instance and resets the counter, so that a
//   later creation builds a new one.
// The static members are constant-initialised, so a singleton can be created from
// any static initialiser.
template <typename T>
class SingletonClass {
 public:
  template <typename... Args>
  static T* Create_Instance(Args&&... args) {
    for (;;) {
      if (T* instance = Get_Instance()) return instance;
      Ensure_Library_Initialized();
      if (Interlocked_Increment(&Creation_Count) == 1) {
        Creator_Thread.store(Get_Current_Thread_Id(), std::memory_order_relaxed);
        Add_To_Singleton_List(&Holder.Object);
        std::unique_ptr<T> created(new T(std::forward<Args>(args)...));
        Creator_Thread.store(0, std::memory_order_relaxed);
        Instance.store(created.get(), std::memory_order_release);
        return created.release();
      }
      // Null when a Destroy_Instance that was running reset the count: compete again.
      if (T* instance = Wait_For_Instance()) return instance;
    }
  }

  static T* Get_Instance() { return Instance.load(std::memory_order_acquire); }
  static bool Has_Instance() { return Get_Instance() != nullptr; }

  static void Destroy_Instance() {
    std::unique_ptr<T> instance(Instance.exchange(nullptr, std::memory_order_acq_rel));
    if (!instance) return;
    Remove_From_Singleton_List(&Holder.Object);
    instance.reset();
    Interlocked_Exchange(&Creation_Count, 0);
  }

  static SingletonHolderClass* Get_Holder() { return &Holder.Object; }

 private:
  class HolderClass final : public SingletonHolderClass {
   public:
    constexpr HolderClass() = default;
    void Destroy_Instance() override { SingletonClass::Destroy_Instance(); }
  };

  // Keeps the holder alive after static destruction: the exit handler may run later.
  union HolderStorage {
    constexpr HolderStorage() : Object() {}
    ~HolderStorage() {}
    HolderClass Object;
  };

  static T* Wait_For_Instance() {
    T* instance;
    while ((instance = Get_Instance()) == nullptr) {
      if (Interlocked_Compare_Exchange(&Creation_Count, 0, 0) == 0) return nullptr;
      KW_FATAL_ASSERT_TEXT(
          Creator_Thread.load(std::memory_order_relaxed) != Get_Current_Thread_Id(),
          "Singleton created again while its constructor runs");
      Thread_Sleep(1);
    }
    return instance;
  }

  static constinit inline std::atomic<T*> Instance{nullptr};
  static constinit inline volatile int32_t Creation_Count = 0;
  static constinit inline std::atomic<uint32_t> Creator_Thread{0};
  static constinit inline HolderStorage Holder;
};
