#include "platform/StandardDescriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool Is_Dev_Null(int fd) {
  struct stat null_info {};
  struct stat info {};
  return stat("/dev/null", &null_info) == 0 && fstat(fd, &info) == 0 &&
         S_ISCHR(info.st_mode) && info.st_rdev == null_info.st_rdev;
}

// In a forked child: closes the descriptors of the mask (bit n: fd n), keeps the others
// on a pipe, runs the helper and checks the outcome. The exit code's bits say what
// went wrong (0: nothing).
int Run_Case(unsigned closed_mask) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 100;
  const pid_t child = fork();
  if (child < 0) return 101;
  if (child == 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      if ((closed_mask & (1u << fd)) != 0) {
        close(fd);
      } else {
        dup2(pipe_fds[1], fd);
      }
    }
    // The pipe's own numbers are above 2 once the lower ones are placed.
    if (pipe_fds[0] > 2) close(pipe_fds[0]);
    if (pipe_fds[1] > 2) close(pipe_fds[1]);
    int result = 0;
    if (!Ensure_Standard_Descriptors()) result |= 1;
    for (int fd = 0; fd <= 2; ++fd) {
      const bool was_closed = (closed_mask & (1u << fd)) != 0;
      if (was_closed && !Is_Dev_Null(fd)) result |= 2;
      if (!was_closed && Is_Dev_Null(fd)) result |= 4;  // an open one was replaced
    }
    // The next file opened takes a number above the standard three.
    const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (next <= 2) result |= 8;
    // Written to stdout and stderr: neither lands in that file.
    if (write(1, "x", 1) != 1 || write(2, "y", 1) != 1) result |= 16;
    _exit(result);
  }
  // The read end stays open until the child has ended, so its writes cannot fail.
  close(pipe_fds[1]);
  int status = 0;
  const bool ended = waitpid(child, &status, 0) == child && WIFEXITED(status);
  close(pipe_fds[0]);
  return ended ? WEXITSTATUS(status) : 102;
}

TEST(StandardDescriptorsTest, ClosedOnesAreOpenedOnDevNullAndOpenOnesKept) {
  // Every combination: all closed, only 1-2, only one of them, none.
  for (unsigned mask = 0; mask < 8; ++mask) {
    EXPECT_EQ(Run_Case(mask), 0) << "closed mask " << mask;
  }
}

}  // namespace
