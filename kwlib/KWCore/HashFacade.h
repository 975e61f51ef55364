// A small front for secure hashes: one interface, SHA-1/256/384/512 behind it, an
// owning holder and a factory that picks the algorithm by a type code.
//
// Create_Hash(holder, type): 1 SHA-256, 2 SHA-384, 3 SHA-512, anything else SHA-1
// (the protocol hash passes 0). A hash is used for any number of messages; Final,
// Calculate_Digest and the two verify operations end a message and restart it.
//
// Ownership: HashClass owns its implementation. Assigning one holder to another takes
// the source's object over (the source becomes empty) and deletes the one held before.
// Calling an operation on an empty holder is a caller error (fatal assert).
//
// Thread safety: none; a hash object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <cryptopp/sha.h>

class HashInterfaceClass {
 public:
  virtual ~HashInterfaceClass() = default;
  virtual unsigned Get_Digest_Size() const = 0;
  virtual void Update(const uint8_t* data, size_t length) = 0;
  // Writes Get_Digest_Size() bytes and restarts for a new message.
  virtual void Final(uint8_t* digest) = 0;
  virtual void Calculate_Digest(uint8_t* digest, const uint8_t* data, size_t length) = 0;
  // Discards the bytes added since the last Final.
  virtual void Restart() = 0;
  // Finishes the current message and compares its digest with `digest`; restarts.
  virtual bool Verify(const uint8_t* digest) = 0;
  virtual bool Verify_Digest(const uint8_t* digest, const uint8_t* data, size_t length) = 0;
};

// Forwards every slot to one Crypto++ hash object held by value; its destructor
// wipes the object's buffers.
template <class CryptoHash>
class CryptoHashAdapter : public HashInterfaceClass {
 public:
  unsigned Get_Digest_Size() const override { return Hash.DigestSize(); }
  void Update(const uint8_t* data, size_t length) override { Hash.Update(data, length); }
  void Final(uint8_t* digest) override { Hash.Final(digest); }
  void Calculate_Digest(uint8_t* digest, const uint8_t* data, size_t length) override {
    Hash.CalculateDigest(digest, data, length);
  }
  void Restart() override { Hash.Restart(); }
  bool Verify(const uint8_t* digest) override { return Hash.Verify(digest); }
  bool Verify_Digest(const uint8_t* digest, const uint8_t* data, size_t length) override {
    return Hash.VerifyDigest(digest, data, length);
  }

 private:
  CryptoHash Hash;
};

class SHA1HashClass final : public CryptoHashAdapter<CryptoPP::SHA1> {};
class SHA256HashClass final : public CryptoHashAdapter<CryptoPP::SHA256> {};
class SHA384HashClass final : public CryptoHashAdapter<CryptoPP::SHA384> {};
class SHA512HashClass final : public CryptoHashAdapter<CryptoPP::SHA512> {};

class HashClass {
 public:
  HashClass() = default;
  explicit HashClass(std::unique_ptr<HashInterfaceClass> hash) : Hash(std::move(hash)) {}
  HashClass(const HashClass&) = delete;
  HashClass(HashClass&& source) noexcept : Hash(std::move(source.Hash)) {}
  // Both forms take the source's object over and leave the source empty.
  HashClass& operator=(HashClass& source);
  HashClass& operator=(HashClass&& source) noexcept;
  ~HashClass() = default;

  bool Is_Empty() const { return Hash == nullptr; }
  void Reset(std::unique_ptr<HashInterfaceClass> hash) { Hash = std::move(hash); }

  unsigned Get_Digest_Size() const;
  void Update(const uint8_t* data, size_t length);
  void Final(uint8_t* digest);
  void Calculate_Digest(uint8_t* digest, const uint8_t* data, size_t length);
  void Restart();
  bool Verify(const uint8_t* digest);
  bool Verify_Digest(const uint8_t* digest, const uint8_t* data, size_t length);

 private:
  bool Check() const;

  std::unique_ptr<HashInterfaceClass> Hash;
};

// Stores a new implementation of the algorithm `type` names in `hash`.
void Create_Hash(HashClass& hash, int type);
