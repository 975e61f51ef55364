// Sosemanuk: the eSTREAM stream cipher (Berbain et al.) with the key-context /
// run-context interface of the algorithm's reference code. Both forms of the security
// context (SecurityContext.h) encrypt with this implementation; the keystream is
// Sosemanuk's standard one, so any conforming implementation interoperates.
//
// Keys are 1 to 32 bytes (shorter keys are extended as Sosemanuk prescribes: 0x01, then
// zeros). IVs are cut to 16 bytes and zero-filled below that; no IV is 16 zero bytes.
// Words are little-endian.
//
// SosemanukRunContext is plain data (132 bytes, no pointers): copying it copies the
// cipher exactly, keystream position included. The packet layer stores one as a byte
// buffer and encrypts every packet with a fresh copy (Sosemanuk_Crypt_Copy), so every
// packet starts at the same keystream position; peers rely on that.
//
// Contract: Sosemanuk_Key_Schedule refuses (false, key context zeroed) a length of 0 or
// above 32; Sosemanuk_Setup refuses only 0 (it caps longer keys at 32) and then leaves
// the run context zeroed. Callers must not build anything from a refused context.
//
// Thread safety: no shared state; each context belongs to its caller. The Crypt_Copy
// forms only read the stored context, so threads may share one through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr size_t SOSEMANUK_MAX_KEY_SIZE = 32;
constexpr size_t SOSEMANUK_IV_SIZE = 16;
constexpr size_t SOSEMANUK_SUBKEY_WORDS = 100;
constexpr size_t SOSEMANUK_LFSR_WORDS = 10;
// One keystream block: 20 steps of 32 bits.
constexpr uint32_t SOSEMANUK_BLOCK_SIZE = 80;
constexpr uint32_t SOSEMANUK_RUN_CONTEXT_SIZE = 132;

struct SosemanukKeyContext {
  uint32_t SubKeys[SOSEMANUK_SUBKEY_WORDS];
};

struct SosemanukRunContext {
  uint32_t LFSR[SOSEMANUK_LFSR_WORDS];  // LFSR[0] is the oldest word
  uint32_t R1;
  uint32_t R2;
  uint8_t Buffer[SOSEMANUK_BLOCK_SIZE];  // the current keystream block
  uint32_t Position;                     // next unused byte of Buffer; 80: used up
};
static_assert(sizeof(SosemanukRunContext) == SOSEMANUK_RUN_CONTEXT_SIZE);
static_assert(std::is_trivially_copyable_v<SosemanukRunContext>);

// Serpent-based key schedule. False, and the context zeroed, for 0 or more than 32 bytes.
bool Sosemanuk_Key_Schedule(SosemanukKeyContext& key_context, const void* key, size_t key_length);
// LFSR and FSM from the key context and the IV; the keystream buffer starts used up.
void Sosemanuk_Init_IV(SosemanukRunContext& run_context, const SosemanukKeyContext& key_context,
                       const void* iv, size_t iv_length);
// The next 80-byte block into the buffer (the position is left alone).
void Sosemanuk_Keystream(SosemanukRunContext& run_context);
// The next n keystream bytes.
void Sosemanuk_Keystream_Bytes(SosemanukRunContext& run_context, void* destination, size_t n);
// output = input XOR the next n keystream bytes; input and output may be the same place.
void Sosemanuk_Encrypt(SosemanukRunContext& run_context, const void* input, void* output,
                       size_t n);

constexpr uint32_t Sosemanuk_Get_Run_Context_Size() { return SOSEMANUK_RUN_CONTEXT_SIZE; }

// Zeroes the run context, keys with at most the first 32 bytes and sets it up with no IV.
// False (context left zeroed) for an empty key.
bool Sosemanuk_Setup(const void* key, size_t key_length, SosemanukRunContext& out);

// In place on the given context, which advances.
void Sosemanuk_Crypt(void* data, size_t n, SosemanukRunContext& run_context);
// The same on a context stored as 132 bytes (any alignment).
void Sosemanuk_Crypt(void* data, size_t n, uint8_t* run_context_bytes);
// In place with a private copy of the context; the stored context does not change.
void Sosemanuk_Crypt_Copy(void* data, size_t n, const SosemanukRunContext& run_context);
void Sosemanuk_Crypt_Copy(void* data, size_t n, const uint8_t* run_context_bytes);
