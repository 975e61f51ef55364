// Named kernel objects shared between processes of this user: named mutexes and named
// shared memory, kept as files in the per-user runtime folder (RuntimeFolder.h).
//
// Lifetime. A named object lives as long as some process keeps it open, as on the
// original platform: every process that has an object open holds a shared flock on its
// file. The process whose exclusive creation of the file succeeds is its creator; a
// file that exists while nobody holds it was left by a process that died and is
// cleared and created anew. The last process to close an object removes its file. New
// files appear under their name already sized and locked (they are made under a
// temporary name and linked into place), so an opener never sees a half-made object.
// Object files are 0600. A file under an object's name that is not a regular file, or
// that belongs to another user, is refused and left alone. A file of ours that is open
// to others (as one made under umask 022 is) is refused while a process holds it and,
// like any file nobody holds, removed and created anew (0600) otherwise.
//
// Named mutexes follow the original platform's mutex: owned by a thread, recursive for
// that thread (release it as often as it was had), and abandoned when the owner dies
// while holding it; the next waiter then gets it with WAIT_ABANDONED_0. Between
// processes the mutex is a write lock (an open-file-description lock, fcntl
// F_OFD_SETLK) on the object file, released by the kernel when the holder dies (a mark
// in the file tells the next owner that it was never released); within
// a process all handles of one name share one owner record, so threads exclude each
// other and the owning thread may wait again through any handle. A waiter polls the
// lock of another process with a short back-off (at most 1 ms between tries). A null or
// empty name makes a mutex private to this process.
//
// Handles are KWHandle values (Handles.h) and are closed with Close_Handle or the
// Close_* functions here. A mutex handle also works with Wait_For_Handle(s), where
// waiting polls the mutex every millisecond and an abandoned mutex reports
// WAIT_OBJECT_0; Wait_For_Named_Mutex is the precise wait. A shared-memory handle is
// not waitable (a wait times out).
//
// Shared memory is mapped with Map_Shared_Memory at the object's real size, which for
// an object that already existed is the size its creator gave it, whatever size the
// opener asked for. A view keeps its object alive until it is unmapped, even after the
// handle is closed.
//
// Handles and views are not inherited by exec'd children (close-on-exec); a forked
// child must not use the handles it inherited but open the objects again.
//
// Limits: the locks are advisory, and the folder is private to the user, so only the
// user's own processes can interfere; one of them that truncates an object file while
// others have it mapped makes their next access to the lost pages fault (SIGBUS):
// code that touches such a view does so under a MappedAccessGuard
// (MappedAccessGuard.h). A mutex's own file may be cut the same way: the mutex goes on
// excluding (its lock does not depend on the file's size) but can no longer tell that
// an owner died holding it.
//
// Every function fails cleanly (null, false, WAIT_FAILED) on any error and logs
// nothing; why a create failed is kept for the calling thread
// (Get_Last_Named_Object_Failure). Thread safety: every function may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Handles.h"
#include "platform/Types.h"

// The longest an open waits for another process that is creating or removing the same
// object at that moment.
inline constexpr uint32_t NAMED_OBJECT_OPEN_TIMEOUT_MS = 1000;

// Creates the mutex or opens the existing one. already_existed (may be null) tells
// whether it existed (in this or another process). initially_owned makes the calling
// thread its owner only when this call created it. Null on failure. A mutex this
// process has open whose name no longer leads to its file (another process removed the
// file or put another in its place) is not the name's mutex any more: the name is
// opened as in any other process, and the handles open before keep the old mutex.
KWHandle Create_Named_Mutex(const char* name, bool initially_owned, bool* already_existed);
// True while the mutex's name still leads to the file this handle holds, i.e. while
// holding the handle keeps the name taken. Another process of the user can remove the
// file (or put another in its place); the name then belongs to whoever opens it next.
// True for a mutex without a name; false for a handle that is not a mutex, and when the
// files cannot be examined.
bool Is_Named_Mutex_Name_Held(KWHandle mutex);
// WAIT_OBJECT_0 or WAIT_ABANDONED_0 when the calling thread now owns the mutex (once
// more), WAIT_TIMEOUT, or WAIT_FAILED for a handle that is not a mutex. milliseconds 0
// tries once; INFINITE waits for ever.
uint32_t Wait_For_Named_Mutex(KWHandle mutex, uint32_t milliseconds);
// False when the calling thread does not own the mutex.
bool Release_Named_Mutex(KWHandle mutex);
// Closing does not release a mutex the calling thread owns; the mutex is released when
// the last handle of the process is closed.
bool Close_Named_Mutex(KWHandle mutex);

// Creates the object with `size` bytes (zero-filled) or opens the existing one.
// created (may be null) tells whether this call created it. Null on failure or size 0.
KWHandle Create_Named_Shared_Memory(const char* name, uint64_t size, bool* created);
// Maps the whole object for reading and writing; view_size (may be null) receives its
// size. Null on failure.
void* Map_Shared_Memory(KWHandle memory, size_t* view_size);
// False for an address that is not a view of Map_Shared_Memory.
bool Unmap_Shared_Memory(void* view);
bool Close_Named_Shared_Memory(KWHandle memory);
// The object file's size now (another process of the user may have cut it); false for a
// handle that is not shared memory or when the file cannot be examined.
bool Get_Shared_Memory_File_Size(KWHandle memory, uint64_t* size);
// The object file's device and inode (which file a name stood for when opened); false
// as above.
bool Get_Shared_Memory_File_Identity(KWHandle memory, uint64_t* device, uint64_t* inode);

// Why the calling thread's latest Create_Named_Mutex or Create_Named_Shared_Memory
// failed (NONE after one that succeeded).
enum class NamedObjectRefusal : uint32_t {
  NONE = 0,
  // The object file belongs to another user.
  OTHER_OWNER,
  // The name is taken by something other than a regular file (a link, a folder...).
  NOT_REGULAR_FILE,
  // A file of ours open to group or others, held by a process.
  OPEN_TO_OTHERS,
  // Another process kept creating or removing the object for the whole open time-out.
  BUSY,
  // A system call failed (Error holds errno), or a bad name or size.
  SYSTEM_ERROR,
  // The runtime folder itself was refused or could not be made (Detail says why).
  FOLDER_REFUSED,
};

struct NamedObjectFailureStruct {
  NamedObjectRefusal Refusal = NamedObjectRefusal::NONE;
  KW_string Path;     // the object file (or the runtime folder)
  int Error = 0;      // errno for SYSTEM_ERROR
  uint32_t Owner = 0; // the file's owner for OTHER_OWNER
  uint32_t Mode = 0;  // the file's mode bits for OPEN_TO_OTHERS
  KW_string Detail;   // why, for FOLDER_REFUSED
};

NamedObjectFailureStruct Get_Last_Named_Object_Failure();
// One line for a log: the path and what is wrong with it.
KW_string Describe_Named_Object_Failure(const NamedObjectFailureStruct& failure);

// The object file behind a name, for tests and diagnostics: the runtime folder path
// joined with the file name of the kind ("mutex" or "shm"). Empty for a bad name.
KW_string Get_Named_Object_Path(const char* name, const char* kind);
