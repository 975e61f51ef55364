// A shared-memory ring whose header and data another process wrote: the input's first
// 88 bytes become the header and the 64 data bytes of a ring, the rest a sequence of
// operations on a writer and a reader handle (and changes of single header fields in
// between). Nothing may be read or written outside the mapping, no result may exceed
// what was asked, and a reset must always give an empty, working ring.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KWCore/Assert.h"
#include "KWCore/SharedMemoryRing.h"

namespace {

constexpr uint32_t CAPACITY = 64;

void Check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "RingHeader_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}

// Inconsistent headers are reported through the assert hook: counted, not printed.
void Quiet_Assert(const char*, const char*, int32_t, uint32_t, uint32_t, const char*, bool) {}

// The rings live in a runtime folder of their own, removed again at exit.
struct Rings {
  Rings() {
    char folder[] = "/tmp/kw-ring-fuzz-XXXXXX";
    Check(mkdtemp(folder) != nullptr);
    Folder = folder;
    setenv("XDG_RUNTIME_DIR", folder, 1);
    Set_Assert_Handler_Hook(&Quiet_Assert);
    Check(Open_Shared_Memory_Ring("Fuzz", Writer, CAPACITY));
    Check(Open_Shared_Memory_Ring("Fuzz", Reader, CAPACITY));
  }
  ~Rings() {
    Writer = SharedMemoryRingStruct();
    Reader = SharedMemoryRingStruct();
    rmdir((Folder + "/kw").c_str());
    rmdir(Folder.c_str());
  }
  std::string Folder;
  SharedMemoryRingStruct Writer;
  SharedMemoryRingStruct Reader;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rings rings;
  SharedMemoryRingStruct& writer = rings.Writer;
  SharedMemoryRingStruct& reader = rings.Reader;
  Check(Reset_Shared_Memory_Ring(writer) && Reset_Shared_Memory_Ring(reader));
  const size_t mapped = SHARED_MEMORY_RING_HEADER_SIZE + CAPACITY;
  const size_t image = size < mapped ? size : mapped;
  if (image != 0) std::memcpy(writer.View, data, image);
  data += image;
  size -= image;

  uint8_t buffer[2 * CAPACITY] = {};
  while (size >= 2) {
    const uint8_t op = data[0] % 6;
    const uint32_t length = data[1] % (2 * CAPACITY);
    data += 2;
    size -= 2;
    switch (op) {
      case 0:
        Check(Write_Shared_Memory_Ring_Unlocked(writer, buffer, length) <= length);
        break;
      case 1:
        Check(Read_Shared_Memory_Ring_Unlocked(reader, buffer, length) <= length);
        break;
      case 2:
        Check(Write_Shared_Memory_Ring(writer, buffer, length, 0) <= length);
        break;
      case 3:
        Check(Read_Shared_Memory_Ring(reader, buffer, length, 0) <= length);
        break;
      case 4:
        Check(Get_Shared_Memory_Ring_Used(reader) <= CAPACITY);
        break;
      default:
        // Another process changes one field: four value bytes follow.
        if (size < 4) return 0;
        std::memcpy(writer.View + 4 * (length % 6), data, 4);
        data += 4;
        size -= 4;
        break;
    }
  }
  // The side that gives up resets the ring: both work again from empty.
  Check(Reset_Shared_Memory_Ring(reader));
  Check(!Is_Shared_Memory_Ring_Inconsistent(reader));
  Check(Write_Shared_Memory_Ring_Unlocked(writer, "abc", 3) == 3);
  Check(Read_Shared_Memory_Ring_Unlocked(reader, buffer, sizeof buffer) == 3);
  Check(std::memcmp(buffer, "abc", 3) == 0);
  return 0;
}
