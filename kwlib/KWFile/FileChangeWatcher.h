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
// Start and Stop are this class's. Stop wakes the thread's wait at once and then stops
// it (a thread that does not end in time is left running, with everything it uses, and
// its wake stays signalled for it). Start consumes a wake left behind once the earlier
// thread has ended, so a Start after any Stop watches again. The destructor wakes and stops a running thread, waiting
// FILE_CHANGE_WATCHER_STOP_SECONDS and then, reporting, without limit until it has
// ended (ThreadClass::Stop_And_Join): no member is freed under the thread. That wait
// ends because the thread sees the stop everywhere: its poll is woken, the walk of a
// folder tree checks it at every entry and its wait for the change lock every
// ThreadLockMutexClass::STOP_CHECK_MILLISECONDS. The thread ends at once when the
// folder cannot be watched.
//
// A subtree watch never watches, lists or reports anything outside its folder, whatever
// another process makes of the tree meanwhile: a folder below it is reached from the
// watched folder one name at a time without following links, checked to be the folder
// an event came from, and watched and listed through its own descriptor; links among
// the entries are skipped; a folder moved out of the tree is no longer watched (events
// queued while it was inside are reported); a file or folder whose name on disk holds
// '\' is neither reported nor watched (its name would read as a path elsewhere, outside
// the folder too). The walk of a tree keeps one listing open
// at a time, whatever its depth, and stops at FILE_CHANGE_WATCH_DEPTH_LIMIT. At most
// FILE_CHANGE_WATCH_LIMIT folders are watched at once, and one walk lists at most that
// many; folders past either bound are not watched (reported once per watcher, the
// watcher goes on). Needs /proc (the watch of a folder held open is added through
// /proc/self/fd); without it only the folder itself is watched.
//
// Take_Changes copies the collected names into the caller's set and empties the change
// set, under the watcher's mutex (a 10 s wait unless the constructor is given another,
// no owner name); when that wait times out it does nothing (and does not unlock).
//
// The change set holds at most FILE_CHANGE_SET_LIMIT names, whatever is written while
// the owner takes none. A name that finds it full is dropped and the watcher records
// that changes were lost; so it does when the system's own event queue overflowed (a
// subtree watch then walks its tree again, so that folders made meanwhile are watched).
// Lost changes mean the names taken are incomplete: the owner rescans the folder. The
// record is read with Changes_Were_Lost and taken, and cleared, with the names by the
// two-argument Take_Changes (the one-argument form clears it too).
//
// Thread safety: Take_Changes, Lock_Changes and Unlock_Changes may run on any thread;
// Start, Stop and the destructor belong to the owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_set>

#include "KWCore/Thread.h"
#include "KWCore/ThreadLockMutex.h"
#include "platform/Types.h"

// The longest reported name, in bytes of UTF-16, is one below this.
inline constexpr uint32_t FILE_CHANGE_NAME_LIMIT = 2046;
// The deepest folder a subtree watch watches, in levels below the watched folder: the
// walk of a tree moved in stops there (deeper folders, and folders whose name is too long
// for any file in them to be reported, are not watched; reported once per watcher).
inline constexpr uint32_t FILE_CHANGE_WATCH_DEPTH_LIMIT = 128;
// The most folders a watcher watches at once, and lists in one walk of a tree: past it
// folders are not watched (reported once per watcher).
inline constexpr uint32_t FILE_CHANGE_WATCH_LIMIT = 16384;
// The most names the change set holds between two takes; past it names are dropped and
// the loss is recorded (Changes_Were_Lost).
inline constexpr uint32_t FILE_CHANGE_SET_LIMIT = 4096;
// How long the destructor waits before it reports the thread and waits on.
inline constexpr uint32_t FILE_CHANGE_WATCHER_STOP_SECONDS = 10;

class FileChangeWatcherThread : public ThreadClass {
 public:
  FileChangeWatcherThread(
      const char* folder, bool watch_subtree,
      uint32_t lock_wait_ms = ThreadLockMutexClass::DEFAULT_WAIT_MILLISECONDS);
  ~FileChangeWatcherThread() override;

  // Consumes a wake an earlier Stop left signalled, when that thread has ended, then
  // ThreadClass::Start (which refuses while the earlier thread still runs).
  int32_t Start();
  // Wakes the watcher, then ThreadClass::Stop(seconds).
  void Stop(uint32_t seconds);

  bool Lock_Changes();
  void Unlock_Changes();
  void Take_Changes(std::unordered_set<KW_string>& changes);
  // As above; `changes_lost` tells whether changes were lost since the last take (the
  // set was full or the system's event queue overflowed): the names taken are then
  // incomplete and the owner rescans the folder. False when the lock wait timed out
  // (nothing taken, the record kept).
  void Take_Changes(std::unordered_set<KW_string>& changes, bool& changes_lost);
  // Whether changes were lost since the last take; the next take clears it.
  bool Changes_Were_Lost() const { return ChangesLost.load(std::memory_order_acquire); }

  const KW_string& Get_Folder() const { return Folder; }
  bool Is_Watching_Subtree() const { return WatchSubtree != 0; }
  // Whether a relative name (UTF-8) is short enough to be reported.
  static bool Is_Reportable_Name(const KW_string& name);

  // Test hook, called on the watcher thread: FOLDER_WATCHED after a folder of the tree
  // is watched, before it is listed; CHANGE_RECORDING before a change takes the lock;
  // FOLDER_NOT_WATCHED for the first folder left out by the depth or name limits, and
  // for the first left out by the watch limit. `relative_name` is "\"-separated below
  // the watched folder. Set before Start.
  enum class Step { FOLDER_WATCHED, CHANGE_RECORDING, FOLDER_NOT_WATCHED };
  using StepHook = void (*)(void* context, Step step, const KW_string& relative_name);
  void Set_Step_Hook(StepHook hook, void* context);
  // Test hook: a lower bound than FILE_CHANGE_WATCH_LIMIT for this watcher. Set before
  // Start.
  void Set_Watch_Limit(uint32_t limit) { WatchLimit = limit; }

 protected:
  void Thread_Function() override;

 private:
  class Watcher;
  void Record_Change(const KW_string& relative_name);
  void Record_Lost_Changes();
  void Notice_Lost_Changes();
  void Wake();
  void Drain_Wake();
  void Call_Step_Hook(Step step, const KW_string& relative_name);

  KW_string Folder;
  int32_t WatchSubtree;
  ThreadLockMutexClass Mutex;
  std::unordered_set<KW_string> Changes;
  // Set by the watcher thread, cleared by a take in one exchange; read without the lock.
  std::atomic<bool> ChangesLost{false};
  // Touched by the watcher thread only: one notice per watcher.
  bool LossReported = false;
  uint32_t WatchLimit = FILE_CHANGE_WATCH_LIMIT;
  // Readable once Stop asks the thread to end.
  int WakeFD = -1;
  StepHook Hook = nullptr;
  void* Hook_Context = nullptr;
};
