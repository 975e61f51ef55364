// A process that opens one copied-data window, for the window and editor-message tests.
//   argv[1]  window class
//   argv[2]  "serve": answers every block with 1 and appends it to argv[3];
//            "hang": never reads or answers
//   argv[3]  output file (serve)
// It writes "ready\n" to standard output once the window is open and runs until it is
// killed or its standard input closes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/CopyDataWindow.h"

namespace {

bool Input_Closed() {
  pollfd entry{STDIN_FILENO, POLLIN, 0};
  return poll(&entry, 1, 0) > 0;  // readable means end of file here: nothing is written
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool serve = strcmp(argv[2], "serve") == 0;
  if (serve && argc < 4) return 2;
  CopyDataWindow window;
  if (!window.Create(argv[1])) return 3;
  printf("ready\n");
  fflush(stdout);
  while (!Input_Closed()) {
    if (!serve) {
      usleep(10000);
      continue;
    }
    window.Serve_One(
        [&](const CopyDataStruct& data) -> uint32_t {
          std::ofstream out(argv[3], std::ios::binary | std::ios::app);
          out.write(reinterpret_cast<const char*>(&data.dwData), 4);
          out.write(reinterpret_cast<const char*>(&data.cbData), 4);
          out.write(static_cast<const char*>(data.lpData), std::streamsize(data.cbData));
          out.flush();
          return 1;
        },
        10);
  }
  return 0;
}
