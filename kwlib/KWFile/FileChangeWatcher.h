// FileChangeWatcherThread: collects the names of files written in a watched folder.
//
// The thread watches the folder (and, with the subtree flag, every folder below it,
// including folders created after the watch started) for writes to files. Each written
// file is recorded once in the change set as the watched folder text followed by the
// file's path relative to it, "\"-separated (the folder is given with its trailing
// "\", so the two join without a separator). A name of 2046 bytes or more in UTF-16 is
// not reported. Files already present in a folder that appears below a subtree watch
// are reported too, since they may have been written before that folder was watched.
//
// Start with ThreadClass::Start. Stop (this class's) wakes the thread's wait at once and
// then stops it; the destructor stops a running thread. The thread ends at once when
// the folder cannot be watched.
//
// Take_Changes copies the collected names into the caller's set and empties the change
// set, under the watcher's mutex (a 10 s wait unless the constructor is given another,
// no owner name); when that wait times out it does nothing (and does not unlock).
//
// Thread safety: Take_Changes, Lock_Changes and Unlock_Changes may run on any thread;
// Start, Stop and the destructor belong to the owner.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "KWCore/Thread.h"
#include "KWCore/ThreadLockMutex.h"
#include "platform/Types.h"

// The longest reported name, in bytes of UTF-16, is one below this.
inline constexpr uint32_t FILE_CHANGE_NAME_LIMIT = 2046;

class FileChangeWatcherThread : public ThreadClass {
 public:
  FileChangeWatcherThread(
      const char* folder, bool watch_subtree,
      uint32_t lock_wait_ms = ThreadLockMutexClass::DEFAULT_WAIT_MILLISECONDS);
  ~FileChangeWatcherThread() override;

  // Wakes the watcher, then ThreadClass::Stop(seconds).
  void Stop(uint32_t seconds);

  bool Lock_Changes();
  void Unlock_Changes();
  void Take_Changes(std::unordered_set<KW_string>& changes);

  const KW_string& Get_Folder() const { return Folder; }
  bool Is_Watching_Subtree() const { return WatchSubtree != 0; }
  // Whether a relative name (UTF-8) is short enough to be reported.
  static bool Is_Reportable_Name(const KW_string& name);

 protected:
  void Thread_Function() override;

 private:
  class Watcher;
  void Record_Change(const KW_string& relative_name);

  KW_string Folder;
  int32_t WatchSubtree;
  ThreadLockMutexClass Mutex;
  std::unordered_set<KW_string> Changes;
  // Readable once Stop asks the thread to end.
  int WakeFD = -1;
};
