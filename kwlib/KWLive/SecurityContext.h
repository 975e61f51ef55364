// Security contexts: one shared key and what is derived from it. Two forms use the same
// two recipes:
//   - keyed digest: MD5 continued from the finished MD5 context of the key K
//     (MD5_Memory of K, then MD5_Continue over the data; KWCore/MD5.h). This is not an
//     HMAC and not MD5(K || D): the continued counter treats 8*|K| as a byte count.
//     Every peer computes exactly this, so it stays as it is.
//   - cipher: Sosemanuk (Sosemanuk.h). Every call starts the keystream afresh from the
//     same key and IV; there is no per-message IV or counter. Peers rely on that too.
//
// Container form, KW::ComSecurityContext (made by Create_Security_Context): signs and
// checks containers (Write_HMAC / Validate_HMAC), encrypts and decrypts their bodies,
// and lends the header its key digest MD5(K) for the keyed header CRC. The digest uses
// K at its own length; the cipher is keyed with the 16-byte key field (K zero-padded)
// and the 16-byte IV field. Key and IV are at most 16 bytes (longer ones are refused).
// Digests are compared in constant time.
//
// Packet form, PacketSecurityRecord (Build_Packet_Security_Record, from hexadecimal key
// text): the CRC seed, the finished MD5 context of the key and a 132-byte Sosemanuk run
// context set up with no IV, which the packet layer encrypts with through copies
// (Sosemanuk_Crypt_Copy), so every packet starts at the same keystream position.
//
// Results are KW::ErrorType values of the KWLive facility; 0 is success.
//
// Ownership: ComSecurityContext is reference counted; Create_Security_Context hands out
// the first reference. The key block is owned by the context and wiped when it dies.
// Thread safety: a context is never written after creation; every operation works on
// private copies of the key state and cipher, so one context may be used from several
// threads at once (each with its own streams).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "KWCore/ErrorType.h"
#include "KWCore/MD5.h"
#include "KWCore/RefCount.h"
#include "KWLive/MsgStream.h"
#include "KWLive/Sosemanuk.h"

class ContainerHeaderClass;

constexpr size_t SECURITY_KEY_FIELD_SIZE = 16;
constexpr size_t SECURITY_IV_FIELD_SIZE = 16;
constexpr uint32_t SECURITY_HMAC_SIZE = 16;

// The key material of a container-form context.
struct SecurityKeyBlock {
  uint8_t IV[SECURITY_IV_FIELD_SIZE];    // zero-filled to 16 bytes
  uint8_t Key[SECURITY_KEY_FIELD_SIZE];  // zero-filled to 16 bytes
  MD5Context KeyState;                   // finished MD5 context of K at its own length
  // The cipher keyed with Key and IV, before any keystream is used. Every Encrypt and
  // Decrypt starts from a copy, which is the same as keying a new cipher each time.
  SosemanukRunContext CipherStart;
};

namespace KW {

class ComSecurityInterface : public RefCountClass {
 public:
  virtual bool Is_Secure() const { return true; }

  // The entry points: each runs its operation and records a profile metric named
  // "KW::ComSecurityContext::<operation>".

  // The stream's write position is the end of a container just written: appends the
  // 16-byte digest of its header and body.
  ErrorType Write_HMAC(MsgStreamClass& stream, const ContainerHeaderClass& header);
  // The read position is the first body byte of a container whose header was just read:
  // 0 when the digest behind the body matches, KWLIVE_NOT_ENOUGH_DATA when it has not all
  // arrived (nothing changed), KWLIVE_SECURITY_BAD_MD5 otherwise. The timing field, when
  // present, is zeroed in the stream first (take the received value from the header).
  // Positions are unchanged afterwards.
  ErrorType Validate_HMAC(MsgStreamClass& stream, const ContainerHeaderClass& header);
  // XORs the whole stream (offset 0 to its size) with the keystream.
  ErrorType Encrypt(MsgStreamClass& stream);
  // XORs the header's body length of bytes from the read position; positions unchanged.
  ErrorType Decrypt(MsgStreamClass& stream, const ContainerHeaderClass& header);
  uint32_t Get_HMAC_Size() const { return On_Get_HMAC_Size(); }

  // MD5(K), 16 bytes; empty until the context sets it.
  const std::vector<uint8_t>& Get_Key_Digest() const { return KeyDigest; }

 protected:
  void Set_Key_Digest(const uint8_t digest[MD5_DIGEST_SIZE]) {
    KeyDigest.assign(digest, digest + MD5_DIGEST_SIZE);
  }

  virtual ErrorType On_Write_HMAC(MsgStreamClass& stream, const ContainerHeaderClass& header) = 0;
  virtual ErrorType On_Validate_HMAC(MsgStreamClass& stream,
                                     const ContainerHeaderClass& header) = 0;
  virtual ErrorType On_Encrypt(MsgStreamClass& stream) = 0;
  virtual ErrorType On_Decrypt(MsgStreamClass& stream, const ContainerHeaderClass& header) = 0;
  virtual uint32_t On_Get_HMAC_Size() const = 0;

 private:
  std::vector<uint8_t> KeyDigest;
};

class ComSecurityContext final : public ComSecurityInterface {
 public:
  // Takes the block (its KeyState finished, CipherStart set up) and the key digest.
  ComSecurityContext(std::unique_ptr<SecurityKeyBlock> block,
                     const uint8_t key_digest[MD5_DIGEST_SIZE]);
  ~ComSecurityContext() override;

  const SecurityKeyBlock& Get_Key_Block() const { return *Block; }

 protected:
  ErrorType On_Write_HMAC(MsgStreamClass& stream, const ContainerHeaderClass& header) override;
  ErrorType On_Validate_HMAC(MsgStreamClass& stream, const ContainerHeaderClass& header) override;
  ErrorType On_Encrypt(MsgStreamClass& stream) override;
  ErrorType On_Decrypt(MsgStreamClass& stream, const ContainerHeaderClass& header) override;
  uint32_t On_Get_HMAC_Size() const override { return SECURITY_HMAC_SIZE; }

 private:
  std::unique_ptr<SecurityKeyBlock> Block;
};

}  // namespace KW

// A new container-form context for key K and the IV. False (out null) when either is
// longer than 16 bytes, or a length is given without bytes.
bool Create_Security_Context(RefCountPtr<KW::ComSecurityContext>& out, const void* key,
                             uint16_t key_length, const void* iv, uint16_t iv_length);

// The packet form.
struct PacketSecurityRecord {
  uint32_t OwnerValue1 = 0;  // set by the packet layer
  uint32_t OwnerValue2 = 0;
  std::vector<uint8_t> CipherState;  // SOSEMANUK_RUN_CONTEXT_SIZE bytes
  MD5Context KeyState{};
  uint32_t CRCSeed = 0;  // CRC-32 of the key bytes: start of the secured packet header CRC
  uint32_t Reserved = 0;
};

// Builds the record from key text of hexadecimal digit pairs ("%02x"); n = half the text
// length (a last odd digit is ignored). False, and the record left empty, when n is 0, a
// digit pair is not hexadecimal, or the cipher cannot be set up.
bool Build_Packet_Security_Record(PacketSecurityRecord& out, const char* key_text,
                                  size_t text_length);

// The library's buffer dump on the debug trace: each byte as "%2.2X", 64 bytes to a
// line "Pretty_Print_Buffer_Debug -- Bytes[%5.5d]: %s" with the line's first offset.
void Pretty_Print_Buffer_Debug(const uint8_t* data, size_t length);

// What the self-test computed.
struct SecuritySelfTestResult {
  uint32_t CRCSeed = 0;
  uint8_t KeyDigest[MD5_DIGEST_SIZE] = {};
  uint8_t Digest1[MD5_DIGEST_SIZE] = {};
  uint8_t Digest2[MD5_DIGEST_SIZE] = {};
};

// The library's self-test: a packet record from the fixed test key, then the keyed
// digests of the two fixed test texts; with the debug print flag set, each step is
// traced. False when the record cannot be built.
bool Test_Security_Context_Code(SecuritySelfTestResult* result = nullptr);

// The self-test's fixed data.
extern const char SECURITY_TEST_KEY_TEXT[];
extern const char SECURITY_TEST_TEXT_1[];
extern const char SECURITY_TEST_TEXT_2[];
