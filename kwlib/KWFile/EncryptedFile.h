// EncryptedFileClass: a FileClass whose reads deliver the decrypted contents of one
// cipher stream (KWFile/Encryptor.h) stored in the file.
//
// The archive reader opens one on the archive file for every encrypted sub-file it
// serves, seeks it to the sub-file's data while no stream is active, and then reads it
// in pieces of any size: all reads decrypt one CBC stream that begins where the first
// read started. It reads sequentially only.
//   - Seek: while no stream is active, a plain seek of the file. Once reading has
//     begun, Seek(0, current) gives the raw file position and Seek(Tell(), begin) is
//     accepted without moving; any other seek reports "false" and returns 0 without
//     moving.
//   - Tell (mode 0): the logical position of the decrypted stream, the raw position
//     less the decrypted bytes held back.
//   - Write reports "false && \"Not implemented\"" and returns 0.
//   - Size is that of the whole underlying file.
//   - A read that reaches the end of the file delivers only bytes that were read and
//     decrypted in whole cipher blocks; a partial block delivers nothing.
// Asserts go to the assert handler (FILESYSTEM_FACILITY) and never end the process.
//
// Ownership: the object holds a reference to its encryptor (required).
// Thread safety: one thread at a time (the archive manager serialises its reads).
#pragma once

#include <cstdint>

#include "KWCore/RefCount.h"
#include "KWFile/Encryptor.h"
#include "KWFile/FileClass.h"

class EncryptedFileClass : public FileClass {
 public:
  explicit EncryptedFileClass(const RefCountPtr<EncryptorClass>& encryptor);
  EncryptedFileClass(const char* name, const RefCountPtr<EncryptorClass>& encryptor);
  EncryptedFileClass(const KW_string& name, const RefCountPtr<EncryptorClass>& encryptor);
  ~EncryptedFileClass() override;

  // Ends both cipher streams, then closes the file.
  bool Close() override;
  int32_t Read(void* destination, int32_t length) override;
  int32_t Write(const void* buffer, int32_t length) override;
  int32_t Seek(int64_t offset, int32_t origin) override;
  int32_t Tell() override;

  int32_t Get_Read_Buffer_Count() const { return ReadBufferCount; }

 private:
  void Allocate_Buffers();

  RefCountPtr<EncryptorClass> Encryptor;
  int32_t ReadBufferCount = 0;
  int32_t ReadBufferOffset = 0;
  std::unique_ptr<uint8_t[]> ReadBuffer;
  std::unique_ptr<uint8_t[]> WriteBuffer;
  uint32_t BlockSize = 0;
};
