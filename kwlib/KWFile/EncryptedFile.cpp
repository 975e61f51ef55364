#include "KWFile/EncryptedFile.h"

#include <algorithm>
#include <cstring>

#include "KWCore/Assert.h"

namespace {

// Reachable through archive contents and their readers: reported, never fatal.
#define KW_ENCRYPTED_FILE_ASSERT(cond, text) \
  KW_ASSERT_EX(cond, text, FILESYSTEM_FACILITY, nullptr, false)

}  // namespace

EncryptedFileClass::EncryptedFileClass(const RefCountPtr<EncryptorClass>& encryptor)
    : Encryptor(encryptor) {
  Allocate_Buffers();
}

EncryptedFileClass::EncryptedFileClass(const char* name,
                                       const RefCountPtr<EncryptorClass>& encryptor)
    : FileClass(name), Encryptor(encryptor) {
  Allocate_Buffers();
}

EncryptedFileClass::EncryptedFileClass(const KW_string& name,
                                       const RefCountPtr<EncryptorClass>& encryptor)
    : FileClass(name), Encryptor(encryptor) {
  Allocate_Buffers();
}

EncryptedFileClass::~EncryptedFileClass() {
  if (Is_Open()) EncryptedFileClass::Close();
}

void EncryptedFileClass::Allocate_Buffers() {
  KW_ENCRYPTED_FILE_ASSERT(Encryptor, "Encryptor");
  KW_ENCRYPTED_FILE_ASSERT(!ReadBuffer, "ReadBuffer == 0");
  KW_ENCRYPTED_FILE_ASSERT(!WriteBuffer, "WriteBuffer == 0");
  BlockSize = Encryptor ? Encryptor->Get_Block_Size() : TROVEFILE_CIPHER_BLOCK_SIZE;
  if (BlockSize == 0) BlockSize = TROVEFILE_CIPHER_BLOCK_SIZE;
  ReadBuffer = std::make_unique<uint8_t[]>(BlockSize);
  WriteBuffer = std::make_unique<uint8_t[]>(BlockSize);
  ReadBufferCount = 0;
  ReadBufferOffset = 0;
}

bool EncryptedFileClass::Close() {
  if (Encryptor) {
    Encryptor->End_Decryption();
    Encryptor->End_Encryption();
  }
  ReadBufferCount = 0;
  ReadBufferOffset = 0;
  return FileClass::Close();
}

int32_t EncryptedFileClass::Read(void* destination, int32_t length) {
  if (destination == nullptr || length < 0 || !Encryptor || !Is_Open()) return -1;
  uint8_t* out = static_cast<uint8_t*>(destination);
  uint32_t left = uint32_t(length);
  uint32_t delivered = 0;

  if (ReadBufferCount > 0) {
    const uint32_t k = std::min(left, uint32_t(ReadBufferCount));
    std::memcpy(out, ReadBuffer.get() + ReadBufferOffset, k);
    ReadBufferCount -= int32_t(k);
    ReadBufferOffset += int32_t(k);
    if (ReadBufferCount == 0) ReadBufferOffset = 0;
    out += k;
    left -= k;
    delivered = k;
  }

  // Whole blocks go straight into the caller's buffer and are decrypted there. Only
  // whole blocks are handed to the cipher, so its carry buffer stays empty and an
  // in-place decryption never runs ahead of its input.
  const uint32_t whole = left / BlockSize * BlockSize;
  if (whole > 0) {
    const int32_t got = FileClass::Read(out, int32_t(whole));
    const uint32_t complete = got > 0 ? uint32_t(got) / BlockSize * BlockSize : 0;
    // Cipher bytes of a partial block at the end stay unread, so Tell keeps counting
    // delivered bytes only.
    if (got > 0 && uint32_t(got) > complete) FileClass::Seek(-int64_t(uint32_t(got) - complete), FILE_SEEK_CURRENT);
    const uint32_t produced = complete > 0 ? Encryptor->Call_Decrypt(out, out, complete, false) : 0;
    delivered += produced;
    out += produced;
    left -= produced;
    if (produced < whole) return int32_t(delivered);  // the data ended
  }
  if (left == 0) return int32_t(delivered);

  // A tail shorter than a block: decrypt one more block and keep what is left over.
  const int32_t got = FileClass::Read(ReadBuffer.get(), int32_t(BlockSize));
  if (got < int32_t(BlockSize)) {
    if (got > 0) FileClass::Seek(-int64_t(got), FILE_SEEK_CURRENT);
    return int32_t(delivered);
  }
  const uint32_t produced = Encryptor->Call_Decrypt(ReadBuffer.get(), ReadBuffer.get(), BlockSize, false);
  const uint32_t k = std::min(left, produced);
  std::memcpy(out, ReadBuffer.get(), k);
  ReadBufferCount = int32_t(produced - k);
  ReadBufferOffset = int32_t(k);
  return int32_t(delivered + k);
}

int32_t EncryptedFileClass::Write(const void*, int32_t) {
  KW_ENCRYPTED_FILE_ASSERT(false, "false && \"Not implemented\"");
  return 0;
}

int32_t EncryptedFileClass::Seek(int64_t offset, int32_t origin) {
  const bool streaming = Encryptor && (Encryptor->Is_Encrypting() || Encryptor->Is_Decrypting());
  if (!streaming) return FileClass::Seek(offset, origin);
  if (offset == 0 && origin == FILE_SEEK_CURRENT) return FileClass::Seek(0, FILE_SEEK_CURRENT);
  if (origin == FILE_SEEK_BEGIN && offset == Tell()) return int32_t(offset);
  KW_ENCRYPTED_FILE_ASSERT(false, "false");
  return 0;
}

int32_t EncryptedFileClass::Tell() {
  if (Get_Mode() == MODE_READ) return FileClass::Seek(0, FILE_SEEK_CURRENT) - ReadBufferCount;
  return FileClass::Seek(0, FILE_SEEK_CURRENT);
}
