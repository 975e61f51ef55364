// Test support: another process holding a registry key's lock, as any process of the
// user can. A forked child takes a lock on "<key folder>/.lock" (the flock writers
// hold, or the byte-range lock on byte 0 they pass on the way to it) and keeps it until
// Release (or the object's end, or this process's end) lets it go; the constructor
// returns once the child holds it (Is_Held is false when another process held it
// already). The child uses nothing but system calls and keeps none of this process's
// descriptors (a lock of ours it kept open would outlive our close).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testing/StopTestChild.h"
#include "testing/TestDeadlines.h"

class HeldRegistryKeyLock {
 public:
  enum class Kind { WHOLE_FILE, BYTE_ZERO };

  // key_folder: the key's folder (RegistryStoreKey::Get_Folder); it must exist.
  explicit HeldRegistryKeyLock(const std::string& key_folder, Kind kind = Kind::WHOLE_FILE) {
    const std::string path = key_folder + "/.lock";
    int ready[2] = {-1, -1};
    int go[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return;
    Child = fork();
    if (Child == 0) {
      // Stdin: the end that reads EOF when the test lets go (or ends); stdout: ready.
      dup2(go[0], STDIN_FILENO);
      dup2(ready[1], STDOUT_FILENO);
      close_range(3, ~0U, 0);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW, 0600);
      struct flock byte_zero {};
      byte_zero.l_type = F_WRLCK;
      byte_zero.l_whence = SEEK_SET;
      byte_zero.l_len = 1;
      const bool locked = kind == Kind::WHOLE_FILE ? flock(fd, LOCK_EX | LOCK_NB) == 0
                                                   : fcntl(fd, F_OFD_SETLK, &byte_zero) == 0;
      const char held = fd >= 0 && locked ? 'y' : 'n';
      if (write(STDOUT_FILENO, &held, 1) != 1) _exit(1);
      char byte = 0;
      while (read(STDIN_FILENO, &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    Go = go[1];
    if (Child < 0) {
      close(ready[0]);
      return;
    }
    pollfd wait{ready[0], POLLIN, 0};
    char held = 0;
    Held = poll(&wait, 1, int(test_wait::PROCESS_EVENT_MS)) == 1 && read(ready[0], &held, 1) == 1 &&
           held == 'y';
    close(ready[0]);
  }
  ~HeldRegistryKeyLock() { Release(); }
  HeldRegistryKeyLock(const HeldRegistryKeyLock&) = delete;
  HeldRegistryKeyLock& operator=(const HeldRegistryKeyLock&) = delete;

  bool Is_Held() const { return Held; }

  // The child lets go and ends; returns once it has been reaped.
  void Release() {
    if (Go >= 0) close(Go);
    Go = -1;
    if (Child > 0) kw_test::Stop_Test_Child(Child);
    Child = -1;
    Held = false;
  }

 private:
  pid_t Child = -1;
  int Go = -1;
  bool Held = false;
};
