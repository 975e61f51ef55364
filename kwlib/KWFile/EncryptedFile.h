// EncryptedFileClass: a FileClass whose reads deliver the decrypted contents of one
// cipher stream (KWFile/Encryptor.h) stored in the file.
//
// The archive reader opens one on the archive file for every encrypted sub-file it
// serves, seeks it to the sub-file's data while no stream is active, and then reads it
// in pieces of any size: all reads decrypt one CBC stream that begins where the first
// read started. It reads sequentially only.
//   - Reading: a read of READ_AHEAD_SIZE bytes or more goes straight into the caller's
//     buffer and is decrypted there. Smaller reads are served from a read-ahead buffer
//     of cipher bytes (allocated at the first such read, freed by Close), filled with
//     one file read of READ_AHEAD_SIZE bytes and decrypted straight into the caller's
//     buffer, so reading a sub-file in small pieces costs one file read per
//     READ_AHEAD_SIZE bytes (file reads cost far more per call than per byte). The
//     read-ahead may run past the end of the stream; the bytes beyond what is
//     delivered are never decrypted.
//   - The raw position: the file position of the next cipher byte the stream will
//     consume, that is the file's own position less the read-ahead bytes not yet
//     consumed. The object keeps it itself once it has asked the file (one query per
//     stream), so reads and Tell cost no seek of the file.
//   - Seek: while no stream is active, a plain seek of the file (from the raw position
//     for origin 1); it drops any read-ahead. Once reading has begun, Seek(0, current)
//     gives the raw position and Seek(Tell(), begin) is accepted without moving; any
//     other seek reports "false" and returns 0 without moving. Restart_At ends the
//     stream and moves the file, so the next read starts a new one there.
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
  // Reads smaller than this go through the read-ahead buffer of this many bytes.
  static constexpr uint32_t READ_AHEAD_SIZE = 256 * 1024;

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
  // Ends the cipher stream under way (if any), drops what was read ahead or held back
  // and moves the file to raw_position, where the next read begins a new stream. False
  // when the file does not move there.
  bool Restart_At(uint32_t raw_position);

  int32_t Get_Read_Buffer_Count() const { return ReadBufferCount; }
  // Cipher bytes read ahead from the file and not yet consumed.
  uint32_t Get_Read_Ahead_Count() const { return ReadAheadCount; }

 private:
  void Allocate_Buffers();
  // The raw position (see the header comment); false when the file cannot say.
  bool Raw_Position(uint32_t& position);
  // Reads the file into the read-ahead buffer behind the bytes it still holds: false
  // when it still holds less than a block (the file ended).
  bool Fill_Read_Ahead();
  // Decrypts the first length (whole blocks) read-ahead bytes into destination.
  uint32_t Decrypt_Read_Ahead(uint8_t* destination, uint32_t length);
  void Drop_Read_Ahead();

  RefCountPtr<EncryptorClass> Encryptor;
  int32_t ReadBufferCount = 0;
  int32_t ReadBufferOffset = 0;
  std::unique_ptr<uint8_t[]> ReadBuffer;
  std::unique_ptr<uint8_t[]> WriteBuffer;
  uint32_t BlockSize = 0;
  std::unique_ptr<uint8_t[]> ReadAhead;
  uint32_t ReadAheadOffset = 0;
  uint32_t ReadAheadCount = 0;
  // The underlying file's own position, valid while FilePositionKnown.
  uint32_t FilePosition = 0;
  bool FilePositionKnown = false;
};
