// Reply header lines into the request layer's store, then the look-ups the clients make
// into small buffers: never a write past a buffer, a value always zero-terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Http.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpHeaderStore store;
  const char* text = reinterpret_cast<const char*>(data);
  size_t at = 0;
  while (at < size) {
    const void* found = std::memchr(text + at, '\n', size - at);
    const size_t end = found != nullptr ? size_t(static_cast<const char*>(found) - text) + 1 : size;
    if (!store.Add_Line(text + at, end - at)) break;
    at = end;
  }
  for (const char* name : {"Content-Length", "location", "Content-Type", "X-A", ""}) {
    for (uint32_t size_given : {0u, 1u, 8u, 64u}) {
      char buffer[65];
      std::memset(buffer, 0x5A, sizeof(buffer));
      uint32_t length = 0;
      const uint32_t error = store.Query(name, size_given == 0 ? nullptr : buffer, size_given, &length);
      Check(buffer[64] == 0x5A);
      if (error == 0) {
        Check(length < size_given && buffer[length] == 0);
      } else if (error == HTTP_ERROR_INSUFFICIENT_BUFFER) {
        Check(length > size_given);
      } else {
        Check(error == ERROR_WINHTTP_HEADER_NOT_FOUND && length == 0);
      }
    }
  }
  return 0;
}
