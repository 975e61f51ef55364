// What another process of the user can leave at a name the code opens: a FIFO (which a
// blocking open waits on for ever), a symbolic link to a file elsewhere (which an open
// follows), a second name of a file elsewhere, a folder. Tests place one at a path and
// check afterwards that it, and the file it leads to, are as they were.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "testing/TestDeadlines.h"
#include "testing/TestFiles.h"

namespace kw_test {

enum class HostileKind { FIFO, SYMLINK, HARD_LINK, FOLDER };

inline const char* Hostile_Kind_Name(HostileKind kind) {
  switch (kind) {
    case HostileKind::FIFO: return "FIFO";
    case HostileKind::SYMLINK: return "symbolic link";
    case HostileKind::HARD_LINK: return "second name of another file";
    case HostileKind::FOLDER: return "folder";
  }
  return "?";
}

// A hostile entry at `path`; `target` is the file a link leads to, made with
// TARGET_TEXT. False when it cannot be made.
inline constexpr char HOSTILE_TARGET_TEXT[] = "the file a link leads to\n";
inline bool Make_Hostile_Entry(HostileKind kind, const std::string& path, const std::string& target) {
  switch (kind) {
    case HostileKind::FIFO: return mkfifo(path.c_str(), 0600) == 0;
    case HostileKind::SYMLINK:
      Write_File_Text(target, HOSTILE_TARGET_TEXT);
      return symlink(target.c_str(), path.c_str()) == 0;
    case HostileKind::HARD_LINK:
      Write_File_Text(target, HOSTILE_TARGET_TEXT);
      return link(target.c_str(), path.c_str()) == 0;
    case HostileKind::FOLDER: return mkdir(path.c_str(), 0700) == 0;
  }
  return false;
}

// The entry is still what was made and a link's file still holds its text.
inline bool Hostile_Entry_Unchanged(HostileKind kind, const std::string& path, const std::string& target) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  switch (kind) {
    case HostileKind::FIFO: return S_ISFIFO(info.st_mode);
    case HostileKind::FOLDER: return S_ISDIR(info.st_mode);
    case HostileKind::SYMLINK:
      if (!S_ISLNK(info.st_mode)) return false;
      break;
    case HostileKind::HARD_LINK:
      if (!S_ISREG(info.st_mode)) return false;
      break;
  }
  return Read_File_Text(target) == HOSTILE_TARGET_TEXT;
}

// Waits for the child to end within `limit`; its wait status, or -1 after it was
// killed for not ending.
inline int Wait_For_Child_Within(pid_t child, std::chrono::milliseconds limit) {
  int status = 0;
  pid_t ended = 0;
  const bool in_time =
      test_wait::Until([&] { return (ended = waitpid(child, &status, WNOHANG)) != 0; }, limit);
  if (in_time && ended == child) return status;
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// Runs call on a thread; true when it returned within `limit`. A call still blocked on
// the FIFO at `fifo` (when given) is then let go, by opening the FIFO's other end, so
// that the test can end.
template <typename Call>
bool Returns_Within(Call call, std::chrono::milliseconds limit, const std::string& fifo = "") {
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    call();
    returned = true;
  });
  const bool in_time = test_wait::Until([&] { return returned.load(); }, limit);
  if (!in_time && !fifo.empty()) {
    // A reader blocked in its open is let go by a writer, a writer by a reader.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    test_wait::Until([&] { return returned.load(); }, std::chrono::seconds(5));
    if (writer >= 0) close(writer);
    if (reader >= 0) close(reader);
  }
  runner.join();
  return in_time;
}

}  // namespace kw_test
