// The byte stream that the ring peer and the ring tests exchange: byte i of the stream
// is a fixed function of i, so a reader detects any lost, repeated or reordered byte.
// Also the random chunk sizes both sides draw and the peer's exit codes.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint64_t Ring_Stream_Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Fills out with stream bytes [position, position + length).
inline void Fill_Ring_Stream(uint8_t* out, uint64_t position, size_t length) {
  for (size_t i = 0; i < length; ++i, ++position) {
    out[i] = uint8_t(Ring_Stream_Mix(position >> 3) >> ((position & 7) * 8));
  }
}

// Index of the first byte of data that differs from the stream at position; length
// when all match.
inline size_t Check_Ring_Stream(const uint8_t* data, uint64_t position, size_t length) {
  for (size_t i = 0; i < length; ++i, ++position) {
    if (data[i] != uint8_t(Ring_Stream_Mix(position >> 3) >> ((position & 7) * 8))) return i;
  }
  return length;
}

// Chunk sizes from 1 to maximum (xorshift64).
class RingChunkSizes {
 public:
  explicit RingChunkSizes(uint64_t seed) : State(seed | 1) {}
  uint32_t Next(uint32_t maximum) {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return uint32_t(State % maximum) + 1;
  }

 private:
  uint64_t State;
};

enum RingPeerExitCode : int {
  RING_PEER_OK = 0,
  RING_PEER_USAGE = 2,
  RING_PEER_OPEN_FAILED = 3,
  RING_PEER_TIMED_OUT = 4,
  RING_PEER_MUTEX_NOT_HAD = 5,
};
