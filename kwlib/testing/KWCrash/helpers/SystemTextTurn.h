// Test support: the program folder's "dxdiag.txt" is one name for every test process
// of the build (the shards of one suite run at once). A test that writes the system
// text, or plants something under its name, holds this turn for its whole length, so
// that another process's FIFO, link or removal never lands in the middle of its cases.
// The turn is a lock (flock) on a file of its own beside it, released with the process.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "testing/TestDeadlines.h"

namespace kw_test {

class SystemTextTurn {
 public:
  // Held() tells whether the turn came within the bound (a whole launcher run).
  explicit SystemTextTurn(const std::string& program_folder) {
    Fd = open((program_folder + "kwcrash-system-text-tests.lock").c_str(),
              O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (Fd < 0) return;
    Locked = test_wait::Until([this] { return flock(Fd, LOCK_EX | LOCK_NB) == 0; },
                              test_wait::LAUNCHER_RUN, std::chrono::milliseconds(5));
  }
  SystemTextTurn(const SystemTextTurn&) = delete;
  SystemTextTurn& operator=(const SystemTextTurn&) = delete;
  ~SystemTextTurn() {
    if (Fd >= 0) close(Fd);
  }
  bool Held() const { return Locked; }

 private:
  int Fd = -1;
  bool Locked = false;
};

}  // namespace kw_test
