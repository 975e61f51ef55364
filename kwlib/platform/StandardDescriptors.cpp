#include "platform/StandardDescriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool Is_Closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

bool Ensure_Standard_Descriptors() {
  bool all_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (!Is_Closed(fd)) continue;
    // The lowest free number is taken, which is this one while the lower ones are open;
    // without close-on-exec, so that children get /dev/null there too.
    int opened;
    do {
      // wait: none, the null device
      opened = open("/dev/null", O_RDWR);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
      all_open = false;
      continue;
    }
    if (opened != fd) {
      // A lower one stayed closed (no /dev/null for it): place this one by number.
      const int placed = dup2(opened, fd);
      close(opened);
      if (placed != fd) all_open = false;
    }
  }
  return all_open;
}
