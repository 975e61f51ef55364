// Owns a file descriptor until it is released; closes it on destruction.
#pragma once

#include <unistd.h>

#include <utility>

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : Fd(fd) {}
  ~ScopedFd() {
    if (Fd >= 0) close(Fd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int Get() const { return Fd; }
  int Release() { return std::exchange(Fd, -1); }

 private:
  int Fd;
};
