// Test and benchmark support: how much a piece of work raises the peak resident memory,
// measured in a child process of its own. Needs the library's allocator: the free memory
// it still holds is returned before the measurement starts. Also the bytes the allocator
// counts as handed out, with either allocator.
#pragma once

#include <fcntl.h>
#include <gperftools/malloc_extension_c.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(KW_SYSTEM_ALLOCATOR)
// The sanitizer runtimes' count (their interface header does not come with gcc).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace peak_memory {

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:"); -1 when it cannot be read.
inline int64_t Status_KiB(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  int64_t value = -1;
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::strncmp(line, field, std::strlen(field)) == 0) {
      value = std::strtoll(line + std::strlen(field), nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return value;
}

// Runs work in a child process; the growth of its peak resident memory in bytes, -1 when
// the peak cannot be reset or read or the child failed.
template <typename Work>
double Child_Peak_Growth(Work work) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    int64_t growth = -1;
    // Free memory the allocator still holds would hide part of the growth.
    MallocExtension_ReleaseFreeMemory();
    const int clear = open("/proc/self/clear_refs", O_WRONLY);
    if (clear >= 0 && write(clear, "5", 1) == 1) {
      const int64_t base = Status_KiB("VmRSS:");
      work();
      growth = (Status_KiB("VmHWM:") - base) * 1024;
    }
    if (clear >= 0) close(clear);
    if (write(pipe_fds[1], &growth, sizeof(growth)) != sizeof(growth)) _exit(1);
    _exit(0);
  }
  close(pipe_fds[1]);
  int64_t growth = -1;
  if (child < 0 || read(pipe_fds[0], &growth, sizeof(growth)) != sizeof(growth)) growth = -1;
  close(pipe_fds[0]);
  int status = 0;
  if (child > 0 && (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                    WEXITSTATUS(status) != 0)) {
    growth = -1;
  }
  return double(growth);
}

// The bytes the allocator has handed out and not yet taken back, by its own count: what
// it keeps after a free (a sanitizer's quarantine, a cache) is not in it, whatever the
// resident size says. For checks that repeated work keeps nothing.
inline size_t Allocated_Bytes() {
#if defined(KW_SYSTEM_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#else
  size_t bytes = 0;
  MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &bytes);
  return bytes;
#endif
}

}  // namespace peak_memory
