/*
 * Terminal and redirected input both end in Read_One_Byte; for a terminal the settings are changed
 * around that call.
 */
#include "platform/Console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

int Read_One_Byte() {
  unsigned char key = 0;
  for (;;) {
    // wait: row Read_One_Byte
    const ssize_t count = read(STDIN_FILENO, &key, 1);
    if (count == 1) return key;
    // A signal that interrupts the wait is not the end of input.
    if (count < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

int Read_Console_Key_With_Echo() {
  termios saved{};
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return Read_One_Byte();
  termios raw = saved;
  raw.c_lflag &= tcflag_t(~ICANON);
  raw.c_lflag |= ECHO;
  // With these two values read waits for one byte, without a timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  const int key = Read_One_Byte();
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return key;
}
