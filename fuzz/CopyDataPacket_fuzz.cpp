// The packet a copied-data window receives, sent whole by a sender in the same process
// to a window in a scratch runtime folder: the handler runs exactly for a packet of an
// 8-byte header whose length field is the rest's length, at most COPY_DATA_MAX_BYTES,
// and sees those bytes and the header's word; the sender then reads the handler's
// answer.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "FuzzScratch.h"
#include "platform/CopyDataWindow.h"
#include "platform/ScopedFd.h"

using fuzz_scratch::Check;

namespace {

CopyDataWindow* Window = nullptr;

uint32_t Get_32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// The window answers at once: the packet is queued before it is served.
constexpr int SERVE_WAIT_MS = 1000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::Create_Folder("/tmp/kw-copydata-fuzz-XXXXXX");
  setenv("XDG_RUNTIME_DIR", fuzz_scratch::Folder().c_str(), 1);
  Window = new CopyDataWindow();
  Check(Window->Create("KW_FUZZ"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty packet is no packet to the window.
  if (size == 0) return 0;
  ScopedFd sender(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  Check(sender.Get() >= 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const KW_string& path = Window->Get_Path();
  Check(path.size() < sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  Check(connect(sender.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
  if (send(sender.Get(), data, size, MSG_NOSIGNAL) != ssize_t(size)) {
    // Too large for the socket: the window takes the closed connection and serves nothing.
    close(sender.Release());
    Check(!Window->Serve_One([](const CopyDataStruct&) { return 0u; }, SERVE_WAIT_MS));
    return 0;
  }
  const bool sound = size >= 8 && size - 8 <= COPY_DATA_MAX_BYTES && Get_32(data + 4) == size - 8;
  bool handled = false;
  const bool served = Window->Serve_One(
      [&](const CopyDataStruct& got) {
        handled = true;
        Check(got.dwData == Get_32(data) && got.cbData == size - 8);
        Check(got.cbData == 0 || std::memcmp(got.lpData, data + 8, got.cbData) == 0);
        return got.dwData ^ got.cbData;
      },
      SERVE_WAIT_MS);
  Check(served == sound && handled == sound);
  if (sound) {
    uint8_t answer[4] = {};
    Check(recv(sender.Get(), answer, sizeof answer, MSG_DONTWAIT) == 4);
    Check(Get_32(answer) == (Get_32(data) ^ uint32_t(size - 8)));
  }
  return 0;
}
