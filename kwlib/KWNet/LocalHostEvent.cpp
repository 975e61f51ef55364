#include "KWNet/LocalHostEvent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/RuntimeFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char EVENT_FILE_SUFFIX[] = ".fifo";
constexpr int EVENT_OPEN_ATTEMPTS = 100;
// How often a waiting Open tries the shared lock again: the other process cannot wake us.
constexpr auto LOCK_RETRY_INTERVAL = std::chrono::milliseconds(1);
// What Reset reads when the FIFO's size cannot be asked (a FIFO's default size).
constexpr size_t EVENT_RESET_FALLBACK_BYTES = 65536;

bool Is_Own_Fifo(const struct stat& info) {
  return S_ISFIFO(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 0077) == 0;
}

// The shared lock, waiting for an exclusive holder until `end` at most.
bool Lock_Shared_By(int fd, Clock::time_point end) {
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || Clock::now() >= end) return false;
    std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
  }
}

// Attempts at a temporary name for a new FIFO (each name is random: a clash is another
// process that took it first, or chance).
constexpr int EVENT_TEMPORARY_NAME_ATTEMPTS = 16;

std::atomic<LocalHostEventMakeHook> Event_Make_Hook{nullptr};

enum class MakeResult { MADE, EXISTS, FAILED };

// Makes a new FIFO under a temporary name, takes its shared lock there and links it to
// `file`: the name appears already held, so no Is_Held removes it as left by a dead
// process. EXISTS when the name was taken meanwhile (or the new FIFO was, by its
// temporary name): the caller opens what is there.
MakeResult Make_Locked_Fifo(int folder, const KW_string& file, int& made) {
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    if (attempt == EVENT_TEMPORARY_NAME_ATTEMPTS || !Make_Runtime_Temporary_Name("", temporary)) {
      return MakeResult::FAILED;
    }
    if (mkfifoat(folder, temporary.c_str(), 0600) == 0) break;
    if (errno != EEXIST) return MakeResult::FAILED;
  }
  const int fd = openat(folder, temporary.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  struct stat opened {};
  const bool own = fd >= 0 && fstat(fd, &opened) == 0 && Is_Own_Fifo(opened);
  const bool locked = own && flock(fd, LOCK_SH | LOCK_NB) == 0;
  const bool taken = own && !locked && errno == EWOULDBLOCK;
  if (locked) {
    if (const LocalHostEventMakeHook hook = Event_Make_Hook.load()) {
      hook(Get_Runtime_Folder_Path() + "/" + temporary);
    }
  }
  const bool linked = locked && linkat(folder, temporary.c_str(), folder, file.c_str(), 0) == 0;
  const int link_error = errno;
  unlinkat(folder, temporary.c_str(), 0);
  if (linked) {
    made = fd;
    return MakeResult::MADE;
  }
  if (fd >= 0) close(fd);
  return taken || (locked && link_error == EEXIST) ? MakeResult::EXISTS : MakeResult::FAILED;
}

// Opens the FIFO under `file` in the folder, creating it when missing, and takes the
// shared lock. -1 when the name is taken by something else, or when another process
// keeps the lock exclusively past LOCAL_HOST_EVENT_LOCK_WAIT_MS.
int Open_Locked_Fifo(int folder, const KW_string& file) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(LOCAL_HOST_EVENT_LOCK_WAIT_MS);
  for (int attempt = 0; attempt < EVENT_OPEN_ATTEMPTS; ++attempt) {
    const int fd = openat(folder, file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno != ENOENT) return -1;
      int made = -1;
      const MakeResult result = Make_Locked_Fifo(folder, file, made);
      if (result == MakeResult::MADE) return made;
      if (result == MakeResult::FAILED) return -1;
      continue;  // made by another opener meanwhile
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !Is_Own_Fifo(opened) || !Lock_Shared_By(fd, end)) {
      close(fd);
      return -1;
    }
    // The last user may have removed the file between our open and our lock.
    struct stat named {};
    if (fstatat(folder, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
      return fd;
    }
    close(fd);
  }
  return -1;
}

}  // namespace

LocalHostEventMakeHook Set_Local_Host_Event_Make_Hook(LocalHostEventMakeHook hook) {
  return Event_Make_Hook.exchange(hook);
}

KW_string LocalHostEventClass::Get_Path(const char* name) {
  return Get_Runtime_Folder_Path() + "/" + Make_Runtime_Object_File_Name(name, EVENT_FILE_SUFFIX);
}

bool LocalHostEventClass::Open(const char* name) {
  Close();
  FileName = Make_Runtime_Object_File_Name(name, EVENT_FILE_SUFFIX);
  if (FileName.empty()) return false;
  const int folder = Open_Runtime_Folder();
  if (folder < 0) return false;
  FD = Open_Locked_Fifo(folder, FileName);
  close(folder);
  return FD >= 0;
}

void LocalHostEventClass::Close() {
  if (WaitHandle != nullptr) {
    Close_Handle(WaitHandle);
    WaitHandle = nullptr;
  }
  if (FD < 0) return;
  // The last user removes the file: nobody else holds the shared lock.
  if (flock(FD, LOCK_EX | LOCK_NB) == 0) {
    const int folder = Open_Runtime_Folder();
    if (folder >= 0) {
      unlinkat(folder, FileName.c_str(), 0);
      close(folder);
    }
  }
  close(FD);
  FD = -1;
}

bool LocalHostEventClass::Is_Held(const char* name) {
  const KW_string file = Make_Runtime_Object_File_Name(name, EVENT_FILE_SUFFIX);
  if (file.empty()) return false;
  const int folder = Open_Runtime_Folder();
  if (folder < 0) return false;
  bool held = false;
  const int fd = openat(folder, file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  struct stat opened {};
  if (fd >= 0 && fstat(fd, &opened) == 0 && Is_Own_Fifo(opened)) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it: the last user died without removing it.
      struct stat named {};
      if (fstatat(folder, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
        unlinkat(folder, file.c_str(), 0);
      }
    } else if (errno == EWOULDBLOCK) {
      // Users hold it shared. An exclusive holder leaves no user beside it: a last user
      // leaving, a check like this one, or a process that keeps the lock from everyone.
      held = flock(fd, LOCK_SH | LOCK_NB) == 0;
    }
  }
  if (fd >= 0) close(fd);
  close(folder);
  return held;
}

bool LocalHostEventClass::Set() {
  if (FD < 0) return false;
  const char byte = 1;
  // wait: none, a FIFO opened non-blocking
  const ssize_t written = write(FD, &byte, 1);
  return written == 1 || (written < 0 && errno == EAGAIN);  // full: set already
}

bool LocalHostEventClass::Reset() {
  if (FD < 0) return false;
  // At most what the FIFO can hold: bytes written meanwhile are a later Set, and a
  // process that keeps writing cannot keep us here.
  const int capacity = fcntl(FD, F_GETPIPE_SZ);
  size_t left = capacity > 0 ? size_t(capacity) : EVENT_RESET_FALLBACK_BYTES;
  char buffer[4096];
  while (left > 0) {
    // wait: none, a FIFO opened non-blocking
    const ssize_t got = read(FD, buffer, std::min(left, sizeof buffer));
    if (got <= 0) break;
    left -= size_t(got);
  }
  return true;
}

bool LocalHostEventClass::Is_Set() const {
  if (FD < 0) return false;
  pollfd entry{FD, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

KWHandle LocalHostEventClass::Get_Wait_Handle() {
  if (FD < 0) return nullptr;
  if (WaitHandle == nullptr) {
    const int copy = fcntl(FD, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) WaitHandle = Create_FD_Handle(copy);
  }
  return WaitHandle;
}
