// MD5 message digest (RFC 1321) with a context that can be continued after it has
// been finished.
//
// The keyed digests of the message protocol and of packets hash a key once with
// MD5_Memory, keep the finished context, and run MD5_Continue from it over the bytes
// to sign. Finishing overwrites count_low with the bit count, and the continued update
// then counts on from that value as if it were a byte count; the continued result is
// therefore NOT the MD5 of key + data. Every peer computes exactly these steps: keep
// the arithmetic (the 29-bit mask included) unchanged.
//
// MD5Context is plain data, 168 bytes, stored and copied whole by its users.
//
// Thread safety: no shared state. A context is used by one thread at a time;
// MD5_Continue only reads its saved context, so threads may continue one saved
// context at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr size_t MD5_DIGEST_SIZE = 16;

struct MD5Context {
  // Bytes hashed modulo 2^29; after MD5_Final the low 32 bits of the bit count.
  uint32_t count_low;
  // Completed 2^29-byte units: the high 32 bits of the bit count.
  uint32_t count_high;
  // Chaining values A, B, C, D.
  uint32_t state[4];
  // The partial input block.
  uint8_t block[64];
  // The little-endian words of the last block transformed (work area).
  uint32_t words[16];
  // The digest written by MD5_Final: A, B, C, D little-endian.
  uint8_t digest[MD5_DIGEST_SIZE];
};
static_assert(sizeof(MD5Context) == 168);
static_assert(std::is_trivially_copyable_v<MD5Context>);

// Zeroes the whole context and loads the initial state words.
void MD5_Init(MD5Context& context);
// Sets only the counts and the initial state words; block, words and digest keep
// their contents.
void MD5_Reinit(MD5Context& context);
void MD5_Update(MD5Context& context, const void* data, size_t length);
// Pads and finishes; the digest stays in context.digest and is copied to `digest`
// (16 bytes) unless it is null.
void MD5_Final(MD5Context& context, uint8_t* digest);
// One-shot digest. When `finished` is not null it receives the whole finished context.
void MD5_Memory(const void* data, size_t length, uint8_t digest[MD5_DIGEST_SIZE],
                MD5Context* finished = nullptr);
// Update and finish a copy of `saved` (normally a finished context); `saved` is not
// changed.
void MD5_Continue(const MD5Context& saved, const void* data, size_t length,
                  uint8_t digest[MD5_DIGEST_SIZE]);
