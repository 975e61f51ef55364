// The change watcher over inotify: one watch per folder of the subtree, a poll over
// the inotify descriptor and a wake descriptor that Stop signals.
#include "KWFile/FileChangeWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "KWCore/StringConvert.h"
#include "platform/Notice.h"
#include "platform/Paths.h"
#include "platform/ScopedFd.h"

namespace {

// A name read from the tree that stays one component in the "\\"-separated names the
// watcher reports: a file or folder whose name on disk holds '\\' (one named
// "..\\..\\x") would read as a path elsewhere, outside the watched folder too.
bool Is_One_Component(const KW_string& name) { return name.find('\\') == KW_string::npos; }


constexpr uint32_t WRITE_EVENTS = IN_MODIFY | IN_CLOSE_WRITE;
constexpr uint32_t FOLDER_EVENTS = IN_CREATE | IN_MOVED_TO;
// A safety net only: Stop wakes the wait through the wake descriptor.
constexpr int POLL_TIMEOUT_MS = 30000;
constexpr size_t EVENT_BUFFER_SIZE = 16384;
// Folders below the root are opened one name at a time and never through a link.
constexpr int FOLDER_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

bool Same_Folder(int fd, dev_t device, ino_t inode) {
  struct stat info {};
  return fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

}  // namespace

// The inotify side: the descriptor and, for every watch, the folder it names.
//
// Another process may change the tree while it is watched; nothing outside the tree is
// ever watched, listed or reported. A folder below the root is opened from the root's
// descriptor one name at a time without following links, checked to be the folder the
// event came from, and watched and listed through that descriptor, never by its name.
// A folder moved out of the tree loses its watches (and those below it) when the move
// is seen; events queued before it are still reported, as they happened inside.
class FileChangeWatcherThread::Watcher {
 public:
  // The root is the owner's choice: it may be reached through a link.
  Watcher(FileChangeWatcherThread& owner, KW_string root, bool subtree)
      : Owner(owner),
        Root(std::move(root)),
        Subtree(subtree),
        FD(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        // wait: none, a folder opened non-blocking
        Root_FD(open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK)) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool Start() {
    if (FD.Get() < 0 || Root_FD.Get() < 0) return false;
    struct stat info {};
    if (fstat(Root_FD.Get(), &info) != 0) return false;
    const int wd = inotify_add_watch(FD.Get(), Root.c_str(), Watch_Mask());
    if (wd < 0) return false;
    Root_WD = wd;
    Folders[wd] = WatchedFolder{"", "", info.st_dev, info.st_ino};
    if (Subtree) Walk(Root_FD.Get(), "", "", false);
    return true;
  }

  int Get_FD() const { return FD.Get(); }

  void Drain() {
    alignas(inotify_event) char buffer[EVENT_BUFFER_SIZE];
    while (Owner.Is_Running()) {
      // wait: none, a non-blocking inotify descriptor
      const ssize_t length = read(FD.Get(), buffer, sizeof buffer);
      if (length <= 0) return;
      for (ssize_t at = 0; at < length && Owner.Is_Running();) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        Handle_Event(*event);
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  struct WatchedFolder {
    KW_string Relative;  // "\"-separated with a trailing "\"; empty for the root
    KW_string Path;      // the same below the root as OS names, "/"-separated
    dev_t Device;
    ino_t Inode;
  };

  uint32_t Watch_Mask() const {
    uint32_t mask = WRITE_EVENTS | IN_ONLYDIR;
    if (Subtree) mask |= FOLDER_EVENTS | IN_MOVED_FROM;
    return mask;
  }

  // Opens the folder at `path` below the root, following no link on the way; -1 when a
  // name on the way is missing, not a folder or a link.
  int Open_Below_Root(const KW_string& path) const {
    int folder = fcntl(Root_FD.Get(), F_DUPFD_CLOEXEC, 0);
    size_t from = 0;
    while (folder >= 0 && from < path.size()) {
      const size_t slash = path.find('/', from);
      const KW_string name = path.substr(from, slash - from);
      // wait: none, a folder opened non-blocking
      const int next = openat(folder, name.c_str(), FOLDER_OPEN_FLAGS);
      close(folder);
      folder = next;
      from = slash == KW_string::npos ? path.size() : slash + 1;
    }
    return folder;
  }

  // Watches the folder open as `fd` (the caller keeps the descriptor) and, for a
  // subtree, everything below it. With report_files, files found there are recorded
  // as changed.
  bool Add_Folder(int fd, const KW_string& relative, const KW_string& path, bool report_files) {
    if (!Watch_Folder(fd, relative, path)) return false;
    if (Subtree) Walk(fd, relative, path, report_files);
    return true;
  }

  // A folder found by a walk, watched and waiting to be listed. Only its name and
  // identity are kept, no descriptor: a deep or wide tree holds one listing open at a
  // time.
  struct FolderToList {
    KW_string Relative;
    KW_string Path;
    dev_t Device;
    ino_t Inode;
  };

  // Lists the folder open as `fd` and every folder below it, without recursion: each
  // folder found is watched, then listed later, reopened from the root one name at a
  // time and checked to be the folder that was watched. At most the watch limit of
  // folders is listed, even while another process moves folders about under the walk.
  // True when the walk reached every folder it found.
  bool Walk(int fd, const KW_string& relative, const KW_string& path, bool report_files) {
    std::vector<FolderToList> to_list;
    List_Folder(fd, relative, path, report_files, to_list);
    size_t listed = 1;
    while (!to_list.empty() && Owner.Is_Running()) {
      const FolderToList next = std::move(to_list.back());
      to_list.pop_back();
      if (listed >= Owner.WatchLimit) {
        Report_Watch_Limit(next.Relative);
        return false;
      }
      ScopedFd folder(Open_Below_Root(next.Path));
      if (folder.Get() < 0 || !Same_Folder(folder.Get(), next.Device, next.Inode)) continue;
      List_Folder(folder.Get(), next.Relative, next.Path, report_files, to_list);
      ++listed;
    }
    return to_list.empty();
  }

  // Watches the folder open as `fd`; false when it is not a folder, lies past the depth
  // limit or has a name too long for any file in it to be reported, would be a watch
  // past the watch limit (each reported once per watcher), or the watch fails. A folder
  // already watched keeps its watch, under its present name.
  bool Watch_Folder(int fd, const KW_string& relative, const KW_string& path,
                    FolderToList* found = nullptr) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (!Within_Limits(relative, path)) return false;
    // The descriptor's own entry names exactly the folder opened, wherever it is now.
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    const int wd = inotify_add_watch(FD.Get(), proc_path, Watch_Mask());
    if (wd < 0) {
      // The system's own bound on watches is met like ours.
      if (errno == ENOSPC) Report_Watch_Limit(relative);
      return false;
    }
    if (Folders.count(wd) == 0 && Folders.size() >= Owner.WatchLimit) {
      inotify_rm_watch(FD.Get(), wd);
      Report_Watch_Limit(relative);
      return false;
    }
    if (Reached != nullptr) Reached->insert(wd);
    Folders[wd] = WatchedFolder{relative, path, info.st_dev, info.st_ino};
    if (found != nullptr) *found = FolderToList{relative, path, info.st_dev, info.st_ino};
    Owner.Call_Step_Hook(Step::FOLDER_WATCHED, relative);
    return true;
  }

  // The depth below the root is bounded, and so the text of every watched folder's
  // path and the cost of reopening it from the root.
  bool Within_Limits(const KW_string& relative, const KW_string& path) {
    size_t depth = 0;
    for (const char c : path) depth += c == '/' ? 1 : 0;
    if (depth <= FILE_CHANGE_WATCH_DEPTH_LIMIT &&
        FileChangeWatcherThread::Is_Reportable_Name(relative))
      return true;
    if (!Limit_Reported) {
      Limit_Reported = true;
      Owner.Call_Step_Hook(Step::FOLDER_NOT_WATCHED, relative);
      Platform_Notice("File change watcher: folders past the depth or name limit are not watched");
    }
    return false;
  }

  void Report_Watch_Limit(const KW_string& relative) {
    if (Watch_Limit_Reported) return;
    Watch_Limit_Reported = true;
    Owner.Call_Step_Hook(Step::FOLDER_NOT_WATCHED, relative);
    Platform_Notice("File change watcher: folders past the watch limit are not watched");
  }

  // Events were lost: folders made, moved in or moved out meanwhile went unseen. The
  // tree is walked again from the root; once the walk has reached every folder, a watch
  // it did not reach names a folder no longer in the tree and is dropped.
  void Rewalk_After_Lost_Events() {
    std::unordered_set<int> reached{Root_WD};
    Reached = &reached;
    const bool complete = Walk(Root_FD.Get(), "", "", false);
    Reached = nullptr;
    if (!complete || !Owner.Is_Running()) return;
    for (auto it = Folders.begin(); it != Folders.end();) {
      if (reached.count(it->first) == 0) {
        inotify_rm_watch(FD.Get(), it->first);
        it = Folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void List_Folder(int fd, const KW_string& relative, const KW_string& path, bool report_files,
                   std::vector<FolderToList>& to_list) {
    // The stream takes its own descriptor; `fd` stays the caller's.
    const int listing = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* folder = listing >= 0 ? fdopendir(listing) : nullptr;
    if (folder == nullptr) {
      if (listing >= 0) close(listing);
      return;
    }
    // The copy shares its position with `fd`, which an earlier listing may have moved.
    rewinddir(folder);
    // A walk of a large tree moved in ends as soon as the thread is asked to stop.
    while (Owner.Is_Running()) {
      const dirent* entry = readdir(folder);
      if (entry == nullptr) break;
      const KW_string name = entry->d_name;
      if (name == "." || name == ".." || !Is_One_Component(name)) continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        // wait: none, a folder opened non-blocking
        ScopedFd child(openat(fd, name.c_str(), FOLDER_OPEN_FLAGS));
        FolderToList found;
        if (child.Get() >= 0 &&
            Watch_Folder(child.Get(), relative + name + "\\", path + name + "/", &found))
          to_list.push_back(std::move(found));
      } else if (report_files && type == DT_REG) {
        Owner.Record_Change(relative + name);
      }
    }
    closedir(folder);
  }

  // A folder named `name` appeared in the watched folder `parent`: watched when that
  // folder, reached from the root without a link, is still the one the event came from
  // and the new entry is a folder, not a link.
  void Add_New_Folder(const WatchedFolder& parent, const KW_string& name) {
    ScopedFd parent_fd(Open_Below_Root(parent.Path));
    if (parent_fd.Get() < 0 || !Same_Folder(parent_fd.Get(), parent.Device, parent.Inode)) return;
    // wait: none, a folder opened non-blocking
    ScopedFd child(openat(parent_fd.Get(), name.c_str(), FOLDER_OPEN_FLAGS));
    if (child.Get() < 0) return;
    // Copies: Add_Folder changes the map that holds `parent`.
    const KW_string relative = parent.Relative + name + "\\";
    const KW_string path = parent.Path + name + "/";
    Add_Folder(child.Get(), relative, path, true);
  }

  // The folder at `path` left the tree: it and every folder below it are no longer
  // watched.
  void Remove_Folder(const KW_string& path) {
    for (auto it = Folders.begin(); it != Folders.end();) {
      if (it->second.Path.compare(0, path.size(), path) == 0) {
        inotify_rm_watch(FD.Get(), it->first);
        it = Folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Handle_Event(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      // The tree is watched again by the time the owner can see the loss.
      if (Subtree) Rewalk_After_Lost_Events();
      Owner.Record_Lost_Changes();
      return;
    }
    if ((event.mask & IN_IGNORED) != 0) {
      Folders.erase(event.wd);
      return;
    }
    const auto found = Folders.find(event.wd);
    if (found == Folders.end() || event.len == 0) return;
    const KW_string name = event.name;
    if (!Is_One_Component(name)) return;
    if ((event.mask & IN_ISDIR) != 0) {
      if (!Subtree) return;
      if ((event.mask & IN_MOVED_FROM) != 0) Remove_Folder(found->second.Path + name + "/");
      if ((event.mask & FOLDER_EVENTS) != 0) Add_New_Folder(found->second, name);
      return;
    }
    if ((event.mask & WRITE_EVENTS) != 0) Owner.Record_Change(found->second.Relative + name);
  }

  FileChangeWatcherThread& Owner;
  KW_string Root;  // the OS path of the watched folder, with a trailing "/"
  bool Subtree;
  ScopedFd FD;
  ScopedFd Root_FD;
  std::unordered_map<int, WatchedFolder> Folders;
  int Root_WD = -1;
  // While the tree is walked again: the watches the walk reached.
  std::unordered_set<int>* Reached = nullptr;
  bool Limit_Reported = false;
  bool Watch_Limit_Reported = false;
};

FileChangeWatcherThread::FileChangeWatcherThread(const char* folder, bool watch_subtree,
                                                 uint32_t lock_wait_ms)
    : ThreadClass("FileChangeWatcherThread", 0, 0, 0),
      Folder(folder == nullptr ? "" : folder),
      WatchSubtree(watch_subtree ? 1 : 0),
      Mutex(lock_wait_ms) {
  WakeFD = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FileChangeWatcherThread::~FileChangeWatcherThread() {
  // The thread uses every member: it has ended before any of them goes. Its waits are
  // bounded and see the stop (the poll is woken, the lock wait and the walk check), so
  // the wait beyond the time-out ends.
  Wake();
  Stop_And_Join(FILE_CHANGE_WATCHER_STOP_SECONDS);
  if (WakeFD >= 0) close(WakeFD);
}

int32_t FileChangeWatcherThread::Start() {
  // A Stop that timed out left the wake signalled for the thread it could not end; that
  // thread has ended since (or Start refuses below), and the new one would take the wake
  // for its own stop and end at once.
  if (!Is_Thread_Running()) Drain_Wake();
  return ThreadClass::Start();
}

void FileChangeWatcherThread::Stop(uint32_t seconds) {
  Wake();
  ThreadClass::Stop(seconds);
  // A thread that did not end in time still needs its wake; an ended one leaves none
  // behind.
  if (Get_Thread_Handle() == nullptr) Drain_Wake();
}

void FileChangeWatcherThread::Drain_Wake() {
  if (WakeFD < 0) return;
  uint64_t value = 0;
  // wait: none, a non-blocking eventfd
  [[maybe_unused]] const ssize_t drained = read(WakeFD, &value, sizeof value);
}

void FileChangeWatcherThread::Wake() {
  if (WakeFD < 0) return;
  const uint64_t one = 1;
  // wait: none, a non-blocking eventfd
  [[maybe_unused]] const ssize_t written = write(WakeFD, &one, sizeof one);
}

void FileChangeWatcherThread::Set_Step_Hook(StepHook hook, void* context) {
  Hook = hook;
  Hook_Context = context;
}

void FileChangeWatcherThread::Call_Step_Hook(Step step, const KW_string& relative_name) {
  if (Hook != nullptr) Hook(Hook_Context, step, relative_name);
}

bool FileChangeWatcherThread::Lock_Changes() { return Mutex.Lock(nullptr); }

void FileChangeWatcherThread::Unlock_Changes() { Mutex.Unlock(); }

void FileChangeWatcherThread::Take_Changes(std::unordered_set<KW_string>& changes) {
  bool changes_lost = false;
  Take_Changes(changes, changes_lost);
}

void FileChangeWatcherThread::Take_Changes(std::unordered_set<KW_string>& changes,
                                           bool& changes_lost) {
  changes_lost = false;
  if (!Lock_Changes()) return;
  changes.insert(Changes.begin(), Changes.end());
  Changes.clear();
  changes_lost = ChangesLost.exchange(false, std::memory_order_acq_rel);
  Unlock_Changes();
}

bool FileChangeWatcherThread::Is_Reportable_Name(const KW_string& name) {
  KW_wstring wide;
  UTF8_To_Wide(wide, name);
  return wide.size() * sizeof(char16_t) < FILE_CHANGE_NAME_LIMIT;
}

void FileChangeWatcherThread::Record_Change(const KW_string& relative_name) {
  if (!Is_Reportable_Name(relative_name)) return;
  Call_Step_Hook(Step::CHANGE_RECORDING, relative_name);
  // Given up at once when the thread is asked to stop; a name given up on a lock wait
  // that timed out is a lost change.
  if (!Mutex.Lock_While_Running(nullptr, *this)) {
    if (Is_Running()) Record_Lost_Changes();
    return;
  }
  KW_string name = Folder + relative_name;
  // Set under the lock, a full set's loss shows in the very take that empties it.
  const bool room = Changes.size() < FILE_CHANGE_SET_LIMIT || Changes.count(name) != 0;
  if (room)
    Changes.insert(std::move(name));
  else
    ChangesLost.store(true, std::memory_order_release);
  Unlock_Changes();
  if (!room) Notice_Lost_Changes();
}

// Needs no lock: a take clears the record in one exchange, so a loss recorded while a
// take runs shows in that take or the next, and what was lost is in neither.
void FileChangeWatcherThread::Record_Lost_Changes() {
  ChangesLost.store(true, std::memory_order_release);
  Notice_Lost_Changes();
}

void FileChangeWatcherThread::Notice_Lost_Changes() {
  if (LossReported) return;
  LossReported = true;
  Platform_Notice(
      "File change watcher: changes were lost (the change set was full or the event queue "
      "overflowed); the owner rescans the folder");
}

void FileChangeWatcherThread::Thread_Function() {
  KW_string root = Resolve_Path(Folder.c_str());
  if (root.empty()) return;
  if (root.back() != '/') root.push_back('/');
  Watcher watcher(*this, root, WatchSubtree != 0);
  if (!watcher.Start()) return;
  while (Is_Running()) {
    pollfd fds[2] = {{watcher.Get_FD(), POLLIN, 0}, {WakeFD, POLLIN, 0}};
    const int ready = poll(fds, WakeFD >= 0 ? 2 : 1, POLL_TIMEOUT_MS);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) watcher.Drain();
    if (ready > 0 && WakeFD >= 0 && (fds[1].revents & POLLIN) != 0) return;
  }
}
