// Waitable handles: events, semaphores, threads and pollable descriptors.
//
// A KWHandle is an opaque key into a process-wide handle table, never an address and
// never a descriptor: a closed or made-up handle is detected (operations fail with 0
// or WAIT_FAILED) instead of touching freed memory. Null is "no handle". Several
// handles may refer to one object (a named event opened twice); the object lives until
// its last handle is closed and its last wait has returned.
//
// Every object is built on a file descriptor that is readable while the object is
// signalled, so that waits are poll() calls and later code can wait on processes
// (pidfd) and sockets together with events (Create_FD_Handle, Get_Handle_FD).
//   - Event, auto reset: a waiter that sees it signalled takes the signal; exactly one
//     waiter is released per Set_Event (several sets before a wait count as one).
//   - Event, manual reset: stays signalled, releasing every waiter, until Reset_Event.
//   - Semaphore: each released waiter takes one unit; Release_Semaphore refuses to go
//     beyond the maximum count.
//   - Thread (Threads.h): signalled once its routine has returned.
//   - Descriptor (Create_FD_Handle): signalled while the descriptor is readable or
//     reports hang-up or an error; waits never consume anything.
//
// Named events: Create_Event(name, manual) gives the same event for the same name
// within this process (the manual flag of a later call is ignored, as for an existing
// object); the name disappears with the event's last handle. Names are case-sensitive.
// Events shared between processes come with the per-user runtime folder and are not
// made here.
//
// Wait_For_Handles with wait_for_all waits until every object is signalled at once,
// then takes the signals of the auto-reset events and semaphores one after another.
// That is not atomic across handles: when another waiter takes one of them first, the
// signals already taken are given back and the wait goes on.
//
// Results follow the original platform: WAIT_OBJECT_0 (+ index), WAIT_TIMEOUT,
// WAIT_FAILED; other functions return 1 on success and 0 on failure. A wait on the
// current-thread pseudo handle fails with WAIT_FAILED instead of waiting
// forever on itself.
//
// Thread safety: every function may run on any thread at the same time, including
// Close_Handle on an object another thread is waiting on (that wait keeps the object
// alive and ends as it would have).
#pragma once

#include <cstdint>
#include <memory>

struct KWHandleKey;
using KWHandle = KWHandleKey*;

constexpr uint32_t INFINITE = 0xFFFFFFFF;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_ABANDONED_0 = 0x80;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 64;

// Events. Both start not signalled; null when the object cannot be made.
KWHandle Create_Event(bool manual_reset);
KWHandle Create_Event(const char* name, bool manual_reset);
int32_t Close_Event(KWHandle* handle);
int32_t Set_Event(KWHandle* handle);
int32_t Reset_Event(KWHandle* handle);

// Semaphores. Null unless 0 <= initial_count <= maximum_count and maximum_count > 0.
KWHandle Create_Semaphore(int32_t initial_count, int32_t maximum_count);
int32_t Close_Semaphore(KWHandle* handle);
uint32_t Wait_For_Semaphore(KWHandle* handle, uint32_t milliseconds);
// Fails (0, nothing released) when count is not positive or the count would pass the
// maximum.
int32_t Release_Semaphore(KWHandle* handle, int32_t count);

// Waits. milliseconds may be INFINITE.
uint32_t Wait_For_Handle(KWHandle* handle, uint32_t milliseconds);
// count is 1 to MAXIMUM_WAIT_OBJECTS; with wait_for_all the same object may not appear
// twice (WAIT_FAILED). Wait-any returns the lowest signalled index.
uint32_t Wait_For_Handles(uint8_t count, const KWHandle* handles, bool wait_for_all,
                          uint32_t milliseconds);

// 0 for a null handle or one that is not open.
int32_t Close_Handle(KWHandle handle);

// Descriptor handles: the handle takes ownership of fd (closed with the object). Null,
// with fd closed, when the table is full; null when fd is negative.
KWHandle Create_FD_Handle(int fd);
// The object's descriptor, owned by the object and valid while the handle is open; -1
// for a null or closed handle.
int Get_Handle_FD(KWHandle handle);

// The object behind a handle, for the platform layer's own kinds of handle (threads,
// later processes). Objects are readable (POLLIN) while signalled.
class HandleObject {
 public:
  virtual ~HandleObject();
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;

  int Get_FD() const { return FD; }
  // Called after poll found the descriptor ready: takes the signal for one waiter.
  // False when another waiter took it first (the wait goes on).
  virtual bool Consume() { return true; }
  // Gives back what Consume took (a wait-for-all that could not take every object).
  virtual void Restore() {}

 protected:
  // Takes ownership of fd.
  explicit HandleObject(int fd) : FD(fd) {}
  // Adds n to an eventfd counter; false when the write fails.
  bool Add_To_Counter(uint64_t n) const;
  // Reads an eventfd counter without blocking (all of it, or one unit for a semaphore
  // eventfd); false when it was 0.
  bool Take_From_Counter() const;

 private:
  int FD;
};

// Registers an object and returns a new handle to it; null when the table is full.
KWHandle Register_Handle_Object(std::shared_ptr<HandleObject> object);
// The object of an open handle; null for a null, closed or pseudo handle.
std::shared_ptr<HandleObject> Get_Handle_Object(KWHandle handle);

// A pseudo handle that stands for whichever thread uses it (thread functions of
// Threads.h apply it to the calling thread). It is never in the table: closing it does
// nothing and succeeds, waiting on it fails.
KWHandle Get_Current_Thread_Handle();
