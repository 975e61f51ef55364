// LocalHostEventClass: a named manual-reset event shared by the processes of this user,
// which a thread can wait on together with sockets. It is a FIFO in the per-user
// runtime folder (platform/RuntimeFolder.h), mode 0600, named after the event:
// signalled = the FIFO holds bytes, Set = write one byte (a full FIFO is already set),
// Reset = read it empty (at most what it can hold: bytes written meanwhile are a later
// Set). Every process opens the FIFO for reading and writing, so opening never blocks
// and the bytes stay until someone resets the event.
//
// Lifetime follows the named objects of platform/NamedObjects.h: every process that
// has the event open holds a shared flock on it; the last one to close it (the one
// whose exclusive lock succeeds) removes the file. An opener that finds the file
// removed under it opens the new one. A new event's FIFO is made under a temporary name
// in the same folder ('~' and random digits), locked there and then linked into place,
// so the event's name never shows a FIFO that nobody holds yet: Is_Held never takes an
// event being made for one left by a dead process. A name taken by something other than a FIFO of
// ours with mode 0600 is refused (Open fails).
//
// Exclusive locks are taken only without waiting and only by a last user removing the
// file or by Is_Held checking it, each for a moment. Any process of the user can keep
// one, though, so Open waits for its shared lock at most LOCAL_HOST_EVENT_LOCK_WAIT_MS
// and then fails; a later Open, once the holder lets go, succeeds.
//
// Thread safety: Set, Reset, Is_Set and the handle may be used from any thread; Open
// and Close by the owner.
#pragma once

#include <cstdint>

#include "platform/Handles.h"
#include "platform/Types.h"

// The longest an Open waits for the event's shared lock while another process holds it
// exclusively (over all its attempts).
inline constexpr uint32_t LOCAL_HOST_EVENT_LOCK_WAIT_MS = 50;

// Test seam: called on the thread at work, with the temporary path, once Open has made
// and locked a new event's FIFO and before it links it into place. Null (the default)
// removes it. Returns the previous hook.
using LocalHostEventMakeHook = void (*)(const KW_string& temporary_path);
LocalHostEventMakeHook Set_Local_Host_Event_Make_Hook(LocalHostEventMakeHook hook);

class LocalHostEventClass {
 public:
  LocalHostEventClass() = default;
  ~LocalHostEventClass() { Close(); }
  LocalHostEventClass(const LocalHostEventClass&) = delete;
  LocalHostEventClass& operator=(const LocalHostEventClass&) = delete;

  // Creates the event or opens the existing one; false when neither works, or when
  // another process keeps the event's lock exclusively for LOCAL_HOST_EVENT_LOCK_WAIT_MS.
  bool Open(const char* name);
  void Close();
  bool Is_Open() const { return FD >= 0; }

  bool Set();
  bool Reset();
  bool Is_Set() const;

  // A waitable handle of the event (Wait_For_Handles), made on first use and owned by
  // this object; null while closed.
  KWHandle Get_Wait_Handle();

  // The FIFO's path for a name (tests and diagnostics).
  static KW_string Get_Path(const char* name);
  // True when the event exists and some process holds it open (its shared lock is
  // held; a holder of this process counts too). Creates nothing and never waits; an
  // event file that nobody holds (left by a process that died) is removed, as its last
  // user would have. A name taken by something other than a FIFO of ours is not held,
  // nor is one whose lock is held exclusively: no user can hold it beside that holder.
  static bool Is_Held(const char* name);

 private:
  int FD = -1;
  KW_string FileName;
  KWHandle WaitHandle = nullptr;
};
