/*
 * Forwards hash operations to the object a holder owns and hands that object from one holder to
 * another. Each forwarded call first passes Check, which raises the fatal assert on an empty
 * holder; if execution continues, the call returns 0 or false, or does nothing. A holder must
 * therefore be filled, for example by Create_Hash, before use.
 */
#include "KWCore/HashFacade.h"

#include "KWCore/Assert.h"

HashClass& HashClass::operator=(HashClass& source) {
  // Two owners hold equal pointers only when both are empty, so there is nothing to move.
  if (&source == this || source.Hash == Hash) return *this;
  Hash = std::move(source.Hash);
  return *this;
}

HashClass& HashClass::operator=(HashClass&& source) noexcept {
  return *this = static_cast<HashClass&>(source);
}

bool HashClass::Check() const {
  KW_FATAL_ASSERT_TEXT(Hash != nullptr, "HashClass used before Create_Hash");
  return Hash != nullptr;
}

unsigned HashClass::Get_Digest_Size() const { return Check() ? Hash->Get_Digest_Size() : 0; }

void HashClass::Update(const uint8_t* data, size_t length) {
  if (Check()) Hash->Update(data, length);
}

void HashClass::Final(uint8_t* digest) {
  if (Check()) Hash->Final(digest);
}

void HashClass::Calculate_Digest(uint8_t* digest, const uint8_t* data, size_t length) {
  if (Check()) Hash->Calculate_Digest(digest, data, length);
}

void HashClass::Restart() {
  if (Check()) Hash->Restart();
}

bool HashClass::Verify(const uint8_t* digest) { return Check() && Hash->Verify(digest); }

bool HashClass::Verify_Digest(const uint8_t* digest, const uint8_t* data, size_t length) {
  return Check() && Hash->Verify_Digest(digest, data, length);
}

void Create_Hash(HashClass& hash, int type) {
  switch (type) {
    case 1: hash.Reset(std::make_unique<SHA256HashClass>()); break;
    case 2: hash.Reset(std::make_unique<SHA384HashClass>()); break;
    case 3: hash.Reset(std::make_unique<SHA512HashClass>()); break;
    default: hash.Reset(std::make_unique<SHA1HashClass>()); break;
  }
}
