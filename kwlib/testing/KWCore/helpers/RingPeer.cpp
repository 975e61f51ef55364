// kw_ring_peer: the other process of the shared-memory ring tests.
//
//   kw_ring_peer write <name> <capacity> <bytes> <seed> <max chunk> locked|unlocked
//       opens the ring and writes <bytes> bytes of the test stream in chunks of random
//       size (1 to <max chunk>, drawn from <seed>), retrying while the ring is full.
//   kw_ring_peer hold <name> <capacity>
//       opens the ring, takes its mutex, prints "ready" and keeps both until its
//       standard input closes (or it is killed).
//   kw_ring_peer corrupt <name> <capacity> <field offset> <value>
//       opens the ring and stores <value> into the header field at <field offset>.
//   kw_ring_peer readcut <name> <capacity>
//       opens the ring, prints "ready", waits until its standard input closes, then
//       reads the ring unlocked: prints "truncated" when the read found the file cut
//       short under the mapping, else "read <n>".
//
// Exit codes: RingPeerExitCode.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KWCore/SharedMemoryRing.h"
#include "testing/KWCore/helpers/RingPeerStream.h"
#include "platform/NamedObjects.h"
#include "testing/TestDeadlines.h"

namespace {

// The longest the reader may leave the ring full before the writer gives up.
constexpr auto STALL_TIMEOUT = test_wait::PROCESS_EVENT;

bool Parse(const char* text, uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  value = strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0';
}

int Write_Stream(SharedMemoryRingStruct& ring, uint64_t total, uint64_t seed, uint32_t max_chunk,
                 bool locked) {
  RingChunkSizes sizes(seed);
  std::vector<uint8_t> chunk(max_chunk);
  auto end = std::chrono::steady_clock::now() + STALL_TIMEOUT;
  uint64_t position = 0;
  while (position < total) {
    uint32_t length = uint32_t(std::min<uint64_t>(sizes.Next(max_chunk), total - position));
    Fill_Ring_Stream(chunk.data(), position, length);
    for (uint32_t spins = 0;; ++spins) {
      uint32_t written = locked ? Write_Shared_Memory_Ring(ring, chunk.data(), length, 100)
                                : Write_Shared_Memory_Ring_Unlocked(ring, chunk.data(), length);
      if (written == length) break;
      if (written != 0) return RING_PEER_USAGE;  // never partial
      if (std::chrono::steady_clock::now() > end) return RING_PEER_TIMED_OUT;
      if (spins > 64) sched_yield();
    }
    position += length;
    end = std::chrono::steady_clock::now() + STALL_TIMEOUT;
  }
  return RING_PEER_OK;
}

int Hold(SharedMemoryRingStruct& ring) {
  uint32_t result = Wait_For_Named_Mutex(ring.Mutex, test_wait::PROCESS_EVENT_MS);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED_0) return RING_PEER_MUTEX_NOT_HAD;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  Release_Named_Mutex(ring.Mutex);
  Close_Shared_Memory_Ring(ring);
  return RING_PEER_OK;
}

int Corrupt(SharedMemoryRingStruct& ring, uint64_t offset, uint64_t value) {
  if (offset > SHARED_MEMORY_RING_HEADER_SIZE - 4 || offset % 4 != 0) return RING_PEER_USAGE;
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring.View + offset))
      .store(uint32_t(value), std::memory_order_release);
  return RING_PEER_OK;
}

int Read_After_Cut(SharedMemoryRingStruct& ring, uint32_t capacity) {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  std::vector<uint8_t> buffer(capacity);
  const uint32_t got = Read_Shared_Memory_Ring_Unlocked(ring, buffer.data(), capacity);
  if (Is_Shared_Memory_Ring_Truncated(ring)) {
    std::fputs("truncated\n", stdout);
  } else {
    std::printf("read %u\n", got);
  }
  std::fflush(stdout);
  return RING_PEER_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return RING_PEER_USAGE;
  std::string mode = argv[1];
  const char* name = argv[2];
  uint64_t capacity = 0;
  if (!Parse(argv[3], capacity) || capacity > UINT32_MAX) return RING_PEER_USAGE;
  SharedMemoryRingStruct ring;
  if (!Open_Shared_Memory_Ring(name, ring, uint32_t(capacity))) return RING_PEER_OPEN_FAILED;

  if (mode == "write" && argc == 8) {
    uint64_t total = 0;
    uint64_t seed = 0;
    uint64_t max_chunk = 0;
    std::string form = argv[7];
    if (!Parse(argv[4], total) || !Parse(argv[5], seed) || !Parse(argv[6], max_chunk) ||
        max_chunk == 0 || max_chunk > UINT32_MAX || (form != "locked" && form != "unlocked")) {
      return RING_PEER_USAGE;
    }
    return Write_Stream(ring, total, seed, uint32_t(max_chunk), form == "locked");
  }
  if (mode == "hold" && argc == 4) return Hold(ring);
  if (mode == "readcut" && argc == 4) return Read_After_Cut(ring, uint32_t(capacity));
  if (mode == "corrupt" && argc == 6) {
    uint64_t offset = 0;
    uint64_t value = 0;
    if (!Parse(argv[4], offset) || !Parse(argv[5], value)) return RING_PEER_USAGE;
    return Corrupt(ring, offset, value);
  }
  return RING_PEER_USAGE;
}
