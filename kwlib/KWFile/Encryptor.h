// EncryptorClass: a reference-counted block-cipher stream that takes data in pieces of
// any length and produces whole cipher blocks; TrovefileEncryptorClass, the archive
// cipher (AES-128 in CBC mode, no padding of its own); and its factory.
//
// Streams. The encryption and the decryption side are independent. A stream runs from
// the first call after construction or after End_Encryption / End_Decryption up to and
// including the call with the final flag set; every stream starts a new CBC chain from
// the process-wide initialisation vector. Pieces that do not fill a block wait in a
// 16-byte carry buffer for the next call; whole blocks go straight from source to
// destination (which may be the same buffer). Encrypt's final piece is zero-filled to
// the block: n plain bytes of a stream give Round_Up_To_Block_Size(n) cipher bytes, and
// the destination must have room for them. Decrypt never removes the zero filling (the
// caller knows the plain size); a final Decrypt that does not end on a block boundary
// reports "data_remaining == 0" and drops the incomplete block.
//
// Key and IV: 16 bytes each, process-wide, the MD5 digest (RFC 1321, MD5_Memory) of a
// text. Load_Trovefile_Cipher_Settings sets both at start-up from the environment
// variables KW_TROVEFILE_KEY_TEXT and KW_TROVEFILE_IV_TEXT, or from the built-in texts
// when they are not set. Every program that packs or reads the same archives must use
// the same texts. Both are read when a stream starts.
//
// Asserts: misuse of a stream reaches the assert handler (FILESYSTEM_FACILITY) without
// ending the process, since archive bytes can cause it; the call then goes on as
// described.
//
// Thread safety: an encryptor is used by one thread at a time. Set the key and the IV
// before other threads use archives; afterwards they are only read.
#pragma once

#include <cstdint>
#include <memory>

#include "KWCore/RefCount.h"
#include "platform/Types.h"

inline constexpr uint32_t TROVEFILE_CIPHER_BLOCK_SIZE = 16;
inline constexpr uint32_t TROVEFILE_KEY_SIZE = 16;

// The built-in texts of the archive key and IV, and the variables that override them.
inline constexpr char TROVEFILE_KEY_TEXT_DEFAULT[] = "Kettlewick.Trovefile.Key.Text.1";
inline constexpr char TROVEFILE_IV_TEXT_DEFAULT[] = "Kettlewick.Trovefile.IV.Text.1";
inline constexpr char TROVEFILE_KEY_TEXT_VARIABLE[] = "KW_TROVEFILE_KEY_TEXT";
inline constexpr char TROVEFILE_IV_TEXT_VARIABLE[] = "KW_TROVEFILE_IV_TEXT";

class EncryptorClass : public RefCountClass {
 public:
  virtual uint32_t Get_Block_Size() const = 0;
  // n when n is a multiple of the block size, else the next multiple (modulo 2^32).
  virtual uint32_t Round_Up_To_Block_Size(uint32_t n) const;
  virtual bool Is_Encrypting() const = 0;
  virtual bool Is_Decrypting() const = 0;
  // End a stream and discard its state (also to abandon it).
  virtual void End_Encryption() = 0;
  virtual void End_Decryption() = 0;
  // Bytes written to the destination.
  virtual uint32_t Encrypt(const void* source, void* destination, uint32_t length,
                           bool final) = 0;
  virtual uint32_t Decrypt(const void* source, void* destination, uint32_t length,
                           bool final) = 0;

  uint32_t Call_Encrypt(const void* source, void* destination, uint32_t length, bool final) {
    return Encrypt(source, destination, length, final);
  }
  uint32_t Call_Decrypt(const void* source, void* destination, uint32_t length, bool final) {
    return Decrypt(source, destination, length, final);
  }
};

class TrovefileEncryptorClass : public EncryptorClass {
 public:
  TrovefileEncryptorClass();
  ~TrovefileEncryptorClass() override;

  uint32_t Get_Block_Size() const override { return TROVEFILE_CIPHER_BLOCK_SIZE; }
  bool Is_Encrypting() const override { return Encrypting; }
  bool Is_Decrypting() const override { return Decrypting; }
  void End_Encryption() override;
  void End_Decryption() override;
  uint32_t Encrypt(const void* source, void* destination, uint32_t length, bool final) override;
  uint32_t Decrypt(const void* source, void* destination, uint32_t length, bool final) override;

  // Bytes waiting in the carry buffers.
  int32_t Get_Encrypt_Buffered() const { return EncBufferSize; }
  int32_t Get_Decrypt_Buffered() const { return DecBufferSize; }

 private:
  struct CipherState;

  // Both sides keep their cipher objects between streams and key them afresh at the
  // start of each, so a stream costs one key set-up and no allocation.
  std::unique_ptr<CipherState> Cipher;
  bool Encrypting = false;
  bool Decrypting = false;
  uint8_t EncBuffer[TROVEFILE_CIPHER_BLOCK_SIZE] = {};
  int32_t EncBufferSize = 0;
  uint8_t DecBuffer[TROVEFILE_CIPHER_BLOCK_SIZE] = {};
  int32_t DecBufferSize = 0;
};

class TrovefileEncryptorFactoryClass : public RefCountClass {
 public:
  // A fresh archive encryptor, no stream in progress.
  virtual RefCountPtr<EncryptorClass> Create_Encryptor();
};

// The MD5 digest of the text's bytes becomes the key (the IV).
void Set_Trovefile_Key_From_String(const KW_string& text);
void Set_Trovefile_IV_From_String(const KW_string& text);
// Sets the raw 16 bytes (a key or IV derived elsewhere, and known-answer tests).
void Set_Trovefile_Key(const uint8_t key[TROVEFILE_KEY_SIZE]);
void Set_Trovefile_IV(const uint8_t iv[TROVEFILE_KEY_SIZE]);
// Sets both from the environment variables or the built-in texts (start-up).
void Load_Trovefile_Cipher_Settings();
// Copies of the current values (16 bytes each).
void Get_Trovefile_Key(uint8_t key[TROVEFILE_KEY_SIZE]);
void Get_Trovefile_IV(uint8_t iv[TROVEFILE_KEY_SIZE]);
