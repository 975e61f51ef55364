/*
 * Keeps one process-wide key and IV behind a lock and runs AES in CBC mode over data that arrives
 * in pieces. Text settings are hashed with MD5 into key and IV. The first Encrypt or Decrypt call
 * of a stream copies both, so a later change affects only streams begun after it. Each direction
 * has its own mode object, flag and carry buffer, and both share Run_Stream to cut pieces into
 * blocks. A final call or the matching End method closes the stream, and the next call starts
 * again from the key and IV.
 */
#include "KWFile/Encryptor.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/MD5.h"
#include "platform/SystemInfo.h"

namespace {

// Digests are used as key and IV unchanged; with unequal sizes the setters would read past the
// digest or drop part of it.
static_assert(MD5_DIGEST_SIZE == TROVEFILE_KEY_SIZE);

struct CipherParameters {
  // Held for each copy in or out, so no thread sees a half-written key or IV.
  std::mutex Lock;
  uint8_t Key[TROVEFILE_KEY_SIZE] = {};
  uint8_t IV[TROVEFILE_KEY_SIZE] = {};
};

CipherParameters& Parameters() {
  // Built on first use, so it is ready even for callers that run during static initialisation.
  static CipherParameters parameters;
  return parameters;
}

// Misuse of a stream can come from archive bytes: reported, never fatal.
#define KW_CIPHER_ASSERT(cond, text) KW_ASSERT_EX(cond, text, FILESYSTEM_FACILITY, nullptr, false)

constexpr uint32_t BLOCK = TROVEFILE_CIPHER_BLOCK_SIZE;

}  // namespace

// ------------------------------------------------------------------------------------
// Key and IV

void Set_Trovefile_Key(const uint8_t key[TROVEFILE_KEY_SIZE]) {
  CipherParameters& parameters = Parameters();
  std::lock_guard<std::mutex> lock(parameters.Lock);
  std::memcpy(parameters.Key, key, TROVEFILE_KEY_SIZE);
}

void Set_Trovefile_IV(const uint8_t iv[TROVEFILE_KEY_SIZE]) {
  CipherParameters& parameters = Parameters();
  std::lock_guard<std::mutex> lock(parameters.Lock);
  std::memcpy(parameters.IV, iv, TROVEFILE_KEY_SIZE);
}

void Set_Trovefile_Key_From_String(const KW_string& text) {
  uint8_t digest[MD5_DIGEST_SIZE];
  // Hashing gives text of any length the fixed key size. The bytes are taken as they are, so a
  // change of case or an added space gives another key.
  MD5_Memory(text.data(), text.size(), digest);
  Set_Trovefile_Key(digest);
}

void Set_Trovefile_IV_From_String(const KW_string& text) {
  uint8_t digest[MD5_DIGEST_SIZE];
  MD5_Memory(text.data(), text.size(), digest);
  Set_Trovefile_IV(digest);
}

void Load_Trovefile_Cipher_Settings() {
  KW_string key_text;
  // Each setting falls back on its own, so an overridden key can be combined with the default IV.
  if (!Get_Environment_Variable(key_text, TROVEFILE_KEY_TEXT_VARIABLE))
    key_text = TROVEFILE_KEY_TEXT_DEFAULT;
  KW_string iv_text;
  if (!Get_Environment_Variable(iv_text, TROVEFILE_IV_TEXT_VARIABLE))
    iv_text = TROVEFILE_IV_TEXT_DEFAULT;
  Set_Trovefile_Key_From_String(key_text);
  Set_Trovefile_IV_From_String(iv_text);
}

void Get_Trovefile_Key(uint8_t key[TROVEFILE_KEY_SIZE]) {
  CipherParameters& parameters = Parameters();
  // The caller gets its own copy and runs the cipher without holding the lock.
  std::lock_guard<std::mutex> lock(parameters.Lock);
  std::memcpy(key, parameters.Key, TROVEFILE_KEY_SIZE);
}

void Get_Trovefile_IV(uint8_t iv[TROVEFILE_KEY_SIZE]) {
  CipherParameters& parameters = Parameters();
  std::lock_guard<std::mutex> lock(parameters.Lock);
  std::memcpy(iv, parameters.IV, TROVEFILE_KEY_SIZE);
}

// ------------------------------------------------------------------------------------
// EncryptorClass

uint32_t EncryptorClass::Round_Up_To_Block_Size(uint32_t n) const {
  const uint32_t block = Get_Block_Size();
  // With 16-byte blocks, 100 becomes 112 and 112 stays. A block size of zero returns n instead of
  // dividing by it.
  if (block == 0 || n % block == 0) return n;
  return n / block * block + block;
}

// ------------------------------------------------------------------------------------
// TrovefileEncryptorClass

struct TrovefileEncryptorClass::CipherState {
  // A mode object remembers the last cipher block between calls, which is what joins separate
  // pieces into one CBC stream. Having two lets both directions run at the same time.
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption Encryption;
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption Decryption;
};

namespace {

// One stream's carry-buffer walk, shared by both directions: pieces that do not fill a
// block wait in `carry`; whole blocks go straight through `process`.
template <typename Process>
uint32_t Run_Stream(const uint8_t* source, uint8_t* destination, uint32_t length,
                    uint8_t (&carry)[BLOCK], int32_t& carry_size, const char* keep_assert,
                    Process process) {
  // With bytes waiting, the output runs ahead of the input by that many bytes, so an
  // in-place call would overwrite input it has not read yet: work from a copy then.
  std::vector<uint8_t> copy;
  const uintptr_t in = reinterpret_cast<uintptr_t>(source);
  const uintptr_t out = reinterpret_cast<uintptr_t>(destination);
  // The extra BLOCK is there because waiting bytes can make the output longer than the input: 15
  // waiting and 17 new bytes write 32.
  const bool overlaps = in < out + length + BLOCK && out < in + length;
  if (carry_size > 0 && length > 0 && overlaps) {
    copy.assign(source, source + length);
    source = copy.data();
  }
  uint32_t written = 0;
  if (carry_size > 0) {
    // Example: 5 bytes waiting and 30 new ones. 11 fill the carry block, 16 go straight through
    // and 3 wait, so 32 bytes are written.
    const uint32_t take = std::min<uint32_t>(length, BLOCK - uint32_t(carry_size));
    std::memcpy(carry + carry_size, source, take);
    carry_size += int32_t(take);
    source += take;
    length -= take;
    if (carry_size == int32_t(BLOCK)) {
      process(carry, destination, BLOCK);
      destination += BLOCK;
      written += BLOCK;
      carry_size = 0;
    }
  }
  const uint32_t whole = length / BLOCK * BLOCK;
  if (whole > 0) {
    process(source, destination, whole);
    source += whole;
    destination += whole;
    written += whole;
    length -= whole;
  }
  if (length > 0) {
    // A carry that was not filled has used up all the input, so bytes left over here find it
    // empty.
    KW_CIPHER_ASSERT(carry_size == 0, keep_assert);
    if (carry_size == 0) {
      std::memcpy(carry, source, length);
      carry_size = int32_t(length);
    }
  }
  return written;
}

}  // namespace

TrovefileEncryptorClass::TrovefileEncryptorClass() : Cipher(std::make_unique<CipherState>()) {}

TrovefileEncryptorClass::~TrovefileEncryptorClass() = default;

void TrovefileEncryptorClass::End_Encryption() {
  // Clearing the flag is what restarts the chain: the next call sets key and IV again. The wiped
  // carry keeps old bytes out of the new stream.
  Encrypting = false;
  EncBufferSize = 0;
  std::memset(EncBuffer, 0, sizeof EncBuffer);
}

void TrovefileEncryptorClass::End_Decryption() {
  Decrypting = false;
  DecBufferSize = 0;
  std::memset(DecBuffer, 0, sizeof DecBuffer);
}

uint32_t TrovefileEncryptorClass::Encrypt(const void* source, void* destination, uint32_t length,
                                          bool final) {
  // Only the first call of a stream sets key and IV; doing it for each piece would break the chain
  // between them.
  if (!Encrypting) {
    uint8_t key[TROVEFILE_KEY_SIZE];
    uint8_t iv[TROVEFILE_KEY_SIZE];
    Get_Trovefile_Key(key);
    Get_Trovefile_IV(iv);
    Cipher->Encryption.SetKeyWithIV(key, sizeof key, iv, sizeof iv);
    Encrypting = true;
  }
  auto& mode = Cipher->Encryption;
  // ProcessData takes the output first, while Run_Stream passes the input first.
  auto process = [&mode](const uint8_t* in, uint8_t* out, uint32_t n) { mode.ProcessData(out, in, n); };
  uint8_t* out = static_cast<uint8_t*>(destination);
  uint32_t written = 0;
  if (length > 0 || EncBufferSize > 0) {
    written = Run_Stream(static_cast<const uint8_t*>(source), out, length, EncBuffer, EncBufferSize,
                         "EncBufferSize == 0", process);
  }
  if (final) {
    if (EncBufferSize > 0) {
      // A last partial block is filled with zeros: 100 bytes give 96 and then one padded block,
      // 112 in all, so destination needs room for the rounded-up size. The padding is not marked,
      // so a reader has to know the plain length; an exact multiple of the block size gets no
      // extra block.
      std::memset(EncBuffer + EncBufferSize, 0, BLOCK - uint32_t(EncBufferSize));
      process(EncBuffer, out + written, BLOCK);
      written += BLOCK;
    }
    End_Encryption();
  }
  return written;
}

uint32_t TrovefileEncryptorClass::Decrypt(const void* source, void* destination, uint32_t length,
                                          bool final) {
  // Even a call with length zero starts a stream here, and Decrypting stays set until the stream
  // is ended.
  if (!Decrypting) {
    uint8_t key[TROVEFILE_KEY_SIZE];
    uint8_t iv[TROVEFILE_KEY_SIZE];
    Get_Trovefile_Key(key);
    Get_Trovefile_IV(iv);
    Cipher->Decryption.SetKeyWithIV(key, sizeof key, iv, sizeof iv);
    Decrypting = true;
  }
  auto& mode = Cipher->Decryption;
  auto process = [&mode](const uint8_t* in, uint8_t* out, uint32_t n) { mode.ProcessData(out, in, n); };
  uint32_t written = 0;
  if (length > 0 || DecBufferSize > 0) {
    written = Run_Stream(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination),
                         length, DecBuffer, DecBufferSize, "DecBufferSize == 0", process);
  }
  if (final) {
    // CBC cannot decrypt part of a block, so bytes still waiting at the end are reported, dropped
    // and not counted in the result.
    const int32_t data_remaining = DecBufferSize;
    KW_CIPHER_ASSERT(data_remaining == 0, "data_remaining == 0");
    End_Decryption();
  }
  return written;
}

// ------------------------------------------------------------------------------------
// Factory

RefCountPtr<EncryptorClass> TrovefileEncryptorFactoryClass::Create_Encryptor() {
  // Each call makes a new encryptor with its own stream state; only the key and IV are shared.
  return RefCountPtr<EncryptorClass>(new TrovefileEncryptorClass());
}
