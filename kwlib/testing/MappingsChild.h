// Test support: a child process that maps many distinct files, for the tests of what reads
// a process's mappings (module maps, dumps, stack walks).
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "testing/TestDeadlines.h"

namespace kw_test {

// A child of the test that maps `count` distinct memory files (each named apart) at
// offset 0, the first of them twice, then waits to be killed. With `elf_magic` each file
// begins with the ELF magic, which makes it a module to a dump writer.
class MappingsChild {
 public:
  MappingsChild(int count, bool elf_magic) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      close(ready[0]);
      Map_And_Wait(count, elf_magic, ready[1]);
    }
    close(ready[1]);
    if (Pid < 0) {
      close(ready[0]);
      return;
    }
    pollfd entry{ready[0], POLLIN, 0};
    char mapped = 0;
    Ready = poll(&entry, 1, int(test_wait::PROCESS_EVENT_MS)) == 1 &&
            read(ready[0], &mapped, 1) == 1 && mapped == 1;
    close(ready[0]);
    // The byte is written just before the child's wait: until it sleeps in pause() its
    // stack may still be the write's, which would make two children's walks differ.
    Ready = Ready && test_wait::Until([this] { return Sleeping(); }, test_wait::PROCESS_EVENT);
  }
  ~MappingsChild() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }
  MappingsChild(const MappingsChild&) = delete;
  MappingsChild& operator=(const MappingsChild&) = delete;

  pid_t Pid = -1;
  bool Ready = false;

 private:
  bool Sleeping() const {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(Pid));
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    char text[512];
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    if (got <= 0) return false;
    text[got] = 0;
    const char* close_paren = strrchr(text, ')');
    return close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] == 'S';
  }

  // Runs in the forked child: system calls only.
  [[noreturn]] static void Map_And_Wait(int count, bool elf_magic, int ready) {
    char ok = 1;
    for (int i = 0; i < count && ok == 1; ++i) {
      char name[] = "kw-map-000000";
      for (int at = int(sizeof name) - 2, value = i; value > 0; --at, value /= 10) {
        name[at] = char('0' + value % 10);
      }
      const int file = memfd_create(name, MFD_CLOEXEC);
      ok = file >= 0 && ftruncate(file, 4096) == 0 &&
                   (!elf_magic || pwrite(file, ELFMAG, SELFMAG, 0) == SELFMAG) &&
                   mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0) != MAP_FAILED &&
                   (i != 0 || mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0) != MAP_FAILED)
               ? 1
               : 0;
      if (file >= 0) close(file);
    }
    if (write(ready, &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
};

}  // namespace kw_test
