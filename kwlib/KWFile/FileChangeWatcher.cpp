// The change watcher over inotify: one watch per folder of the subtree, a poll over
// the inotify descriptor and a wake descriptor that Stop signals.
#include "KWFile/FileChangeWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "KWCore/StringConvert.h"
#include "platform/Paths.h"

namespace {

constexpr uint32_t WRITE_EVENTS = IN_MODIFY | IN_CLOSE_WRITE;
constexpr uint32_t FOLDER_EVENTS = IN_CREATE | IN_MOVED_TO;
// A safety net only: Stop wakes the wait through the wake descriptor.
constexpr int POLL_TIMEOUT_MS = 30000;
constexpr size_t EVENT_BUFFER_SIZE = 16384;

}  // namespace

// The inotify side: the descriptor and the relative folder of every watch.
class FileChangeWatcherThread::Watcher {
 public:
  Watcher(FileChangeWatcherThread& owner, KW_string root, bool subtree)
      : Owner(owner), Root(std::move(root)), Subtree(subtree) {
    FD = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  ~Watcher() {
    if (FD >= 0) close(FD);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool Start() {
    if (FD < 0) return false;
    return Add_Folder("", false);
  }

  int Get_FD() const { return FD; }

  void Drain() {
    alignas(inotify_event) char buffer[EVENT_BUFFER_SIZE];
    for (;;) {
      // wait: none, a non-blocking inotify descriptor
      const ssize_t length = read(FD, buffer, sizeof buffer);
      if (length <= 0) return;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        Handle_Event(*event);
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  // Watches the folder (relative, "\"-separated, with a trailing "\" unless it is the
  // root) and, for a subtree, everything below it. With report_files, files found
  // there are recorded as changed.
  bool Add_Folder(const KW_string& relative, bool report_files) {
    const KW_string path = Root + To_System_Path(relative.c_str());
    uint32_t mask = WRITE_EVENTS | IN_ONLYDIR;
    if (Subtree) mask |= FOLDER_EVENTS;
    const int wd = inotify_add_watch(FD, path.c_str(), mask);
    if (wd < 0) return false;
    Folders[wd] = relative;
    if (!Subtree) return true;
    std::error_code error;
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
      const KW_string name = it->path().filename().string();
      std::error_code type_error;
      if (it->is_directory(type_error) && !it->is_symlink(type_error))
        Add_Folder(relative + name + "\\", report_files);
      else if (report_files && it->is_regular_file(type_error))
        Owner.Record_Change(relative + name);
    }
    return true;
  }

  void Handle_Event(const inotify_event& event) {
    if ((event.mask & IN_IGNORED) != 0) {
      Folders.erase(event.wd);
      return;
    }
    const auto found = Folders.find(event.wd);
    if (found == Folders.end() || event.len == 0) return;
    const KW_string relative = found->second + event.name;
    if ((event.mask & IN_ISDIR) != 0) {
      if (Subtree && (event.mask & FOLDER_EVENTS) != 0) Add_Folder(relative + "\\", true);
      return;
    }
    if ((event.mask & WRITE_EVENTS) != 0) Owner.Record_Change(relative);
  }

  FileChangeWatcherThread& Owner;
  KW_string Root;  // the OS path of the watched folder, with a trailing "/"
  bool Subtree;
  int FD = -1;
  std::unordered_map<int, KW_string> Folders;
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
  Stop(10);
  if (WakeFD >= 0) close(WakeFD);
}

void FileChangeWatcherThread::Stop(uint32_t seconds) {
  if (WakeFD >= 0) {
    const uint64_t one = 1;
    // wait: none, a non-blocking eventfd
    [[maybe_unused]] const ssize_t written = write(WakeFD, &one, sizeof one);
  }
  ThreadClass::Stop(seconds);
  if (WakeFD >= 0) {
    uint64_t value = 0;
    // wait: none, a non-blocking eventfd
    [[maybe_unused]] const ssize_t drained = read(WakeFD, &value, sizeof value);
  }
}

bool FileChangeWatcherThread::Lock_Changes() { return Mutex.Lock(nullptr); }

void FileChangeWatcherThread::Unlock_Changes() { Mutex.Unlock(); }

void FileChangeWatcherThread::Take_Changes(std::unordered_set<KW_string>& changes) {
  if (!Lock_Changes()) return;
  changes.insert(Changes.begin(), Changes.end());
  Changes.clear();
  Unlock_Changes();
}

bool FileChangeWatcherThread::Is_Reportable_Name(const KW_string& name) {
  KW_wstring wide;
  UTF8_To_Wide(wide, name);
  return wide.size() * sizeof(char16_t) < FILE_CHANGE_NAME_LIMIT;
}

void FileChangeWatcherThread::Record_Change(const KW_string& relative_name) {
  if (!Is_Reportable_Name(relative_name)) return;
  if (!Lock_Changes()) return;
  Changes.insert(Folder + relative_name);
  Unlock_Changes();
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
