/*
 * Turns raw file reads into one sequential decrypted stream. Read takes bytes from three places in
 * order: plain bytes held back from the last decrypted block, cipher bytes in the read-ahead
 * buffer, then the file itself. FilePosition, ReadAheadCount and ReadBufferCount together give the
 * raw and the logical position, so code that reads or moves the file has to update them in step.
 * Seek places the file before the first decrypted block; after that, Restart_At or Close ends the
 * stream.
 */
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
  // The base destructor cannot reach this override, so the cipher streams of an encryptor that
  // others may also hold are ended here.
  if (Is_Open()) EncryptedFileClass::Close();
}

void EncryptedFileClass::Allocate_Buffers() {
  KW_ENCRYPTED_FILE_ASSERT(Encryptor, "Encryptor");
  KW_ENCRYPTED_FILE_ASSERT(!ReadBuffer, "ReadBuffer == 0");
  KW_ENCRYPTED_FILE_ASSERT(!WriteBuffer, "WriteBuffer == 0");
  BlockSize = Encryptor ? Encryptor->Get_Block_Size() : TROVEFILE_CIPHER_BLOCK_SIZE;
  // Read and Fill_Read_Ahead divide by BlockSize, so it must not stay zero, even with a missing or
  // odd encryptor.
  if (BlockSize == 0) BlockSize = TROVEFILE_CIPHER_BLOCK_SIZE;
  ReadBuffer = std::make_unique<uint8_t[]>(BlockSize);
  WriteBuffer = std::make_unique<uint8_t[]>(BlockSize);
  ReadBufferCount = 0;
  ReadBufferOffset = 0;
}

bool EncryptedFileClass::Close() {
  if (Encryptor) {
    // The encryptor can outlive this file through other references; left running, its next use
    // would continue the old CBC chain.
    Encryptor->End_Decryption();
    Encryptor->End_Encryption();
  }
  ReadBufferCount = 0;
  ReadBufferOffset = 0;
  Drop_Read_Ahead();
  ReadAhead.reset();
  FilePositionKnown = false;
  return FileClass::Close();
}

void EncryptedFileClass::Drop_Read_Ahead() {
  ReadAheadOffset = 0;
  ReadAheadCount = 0;
}

bool EncryptedFileClass::Raw_Position(uint32_t& position) {
  if (!FilePositionKnown) {
    const int32_t at = FileClass::Seek(0, FILE_SEEK_CURRENT);
    if (at == -1) return false;
    FilePosition = uint32_t(at);
    FilePositionKnown = true;
  }
  // Example with 16-byte blocks: a 119-byte file read from position 7 is read ahead to 119. After
  // one block is decrypted, 96 bytes remain, so the raw position is 119 - 96 = 23.
  position = FilePosition - ReadAheadCount;
  return true;
}

bool EncryptedFileClass::Fill_Read_Ahead() {
  // Rounded down to whole blocks, but at least one, so a full buffer leaves no partial block
  // behind.
  const uint32_t capacity = std::max(READ_AHEAD_SIZE / BlockSize, 1u) * BlockSize;
  // Cipher bytes only: nothing needs the buffer zeroed.
  if (!ReadAhead) ReadAhead = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  // Read refills only when less than a block is left, so there is room behind the remainder. The
  // two ranges may overlap, hence memmove.
  if (ReadAheadCount > 0 && ReadAheadOffset > 0)
    std::memmove(ReadAhead.get(), ReadAhead.get() + ReadAheadOffset, ReadAheadCount);
  ReadAheadOffset = 0;
  const int32_t got = FileClass::Read(ReadAhead.get() + ReadAheadCount, int32_t(capacity - ReadAheadCount));
  if (got > 0) {
    ReadAheadCount += uint32_t(got);
    // Adding to FilePosition is valid only because Read has called Raw_Position first, which makes
    // it known.
    FilePosition += uint32_t(got);
  }
  // Judged by the total held, not by this read: 10 old bytes and 6 new ones make a 16-byte block.
  return ReadAheadCount >= BlockSize;
}

uint32_t EncryptedFileClass::Decrypt_Read_Ahead(uint8_t* destination, uint32_t length) {
  const uint32_t produced =
      Encryptor->Call_Decrypt(ReadAhead.get() + ReadAheadOffset, destination, length, false);
  ReadAheadOffset += length;
  ReadAheadCount -= length;
  if (ReadAheadCount == 0) ReadAheadOffset = 0;
  return produced;
}

int32_t EncryptedFileClass::Read(void* destination, int32_t length) {
  if (destination == nullptr || length < 0 || !Encryptor || !Is_Open()) return -1;
  uint8_t* out = static_cast<uint8_t*>(destination);
  uint32_t left = uint32_t(length);
  uint32_t delivered = 0;

  // Held-back bytes come before anything still encrypted in the stream, so they must go out first.
  // Past this step, left > 0 implies that ReadBuffer is empty and may be overwritten.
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
  if (left == 0) return int32_t(delivered);
  // The reads below keep the file position themselves from here on.
  uint32_t raw = 0;
  // A failure after some bytes were delivered returns their count, since they have already left
  // the held-back buffer.
  if (!Raw_Position(raw)) return delivered > 0 ? int32_t(delivered) : -1;

  // Whole blocks. Only whole blocks are handed to the cipher, so its carry buffer stays
  // empty and an in-place decryption never runs ahead of its input.
  uint32_t whole = left / BlockSize * BlockSize;
  // For 100 bytes and 16-byte blocks, whole is 96 and the last 4 go through the tail step below.
  while (whole > 0) {
    if (ReadAheadCount >= BlockSize) {
      const uint32_t take = std::min(whole, ReadAheadCount / BlockSize * BlockSize);
      const uint32_t produced = Decrypt_Read_Ahead(out, take);
      delivered += produced;
      out += produced;
      left -= produced;
      whole -= std::min(whole, produced);
      if (produced < take) return int32_t(delivered);
      continue;
    }
    // Any read-ahead bytes, even part of a block, precede the file's position in the stream, so
    // the direct path needs an empty read-ahead.
    if (ReadAheadCount == 0 && whole >= READ_AHEAD_SIZE) {
      // Large reads go straight into the caller's buffer and are decrypted there.
      const int32_t got = FileClass::Read(out, int32_t(whole));
      if (got > 0) FilePosition += uint32_t(got);
      const uint32_t complete = got > 0 ? uint32_t(got) / BlockSize * BlockSize : 0;
      // Cipher bytes of a partial block at the end stay unread, so Tell keeps counting
      // delivered bytes only.
      if (got > 0 && uint32_t(got) > complete) {
        FileClass::Seek(-int64_t(uint32_t(got) - complete), FILE_SEEK_CURRENT);
        // The step back is not subtracted from FilePosition; the next Raw_Position asks the file
        // instead.
        FilePositionKnown = false;
      }
      // Without a complete block the cipher is not called, so no stream starts and Seek keeps
      // moving the file freely.
      const uint32_t produced = complete > 0 ? Encryptor->Call_Decrypt(out, out, complete, false) : 0;
      delivered += produced;
      out += produced;
      left -= produced;
      if (produced < whole) return int32_t(delivered);  // the data ended
      whole = 0;
      break;
    }
    if (!Fill_Read_Ahead()) return int32_t(delivered);  // the data ended
  }
  if (left == 0) return int32_t(delivered);

  // A tail shorter than a block: decrypt one more block and keep what is left over.
  if (ReadAheadCount < BlockSize && !Fill_Read_Ahead()) return int32_t(delivered);
  const uint32_t produced = Decrypt_Read_Ahead(ReadBuffer.get(), BlockSize);
  const uint32_t k = std::min(left, produced);
  std::memcpy(out, ReadBuffer.get(), k);
  // A 20-byte read with 16-byte blocks gets 16 bytes above and 4 here, leaving 12 held back at
  // offset 4.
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
  if (!streaming) {
    // A move from the current position counts from the raw position, which lies behind
    // the file's own by the read-ahead bytes that are dropped here.
    if (origin == FILE_SEEK_CURRENT) offset -= int64_t(ReadAheadCount);
    // Must follow the offset correction above, which needs the old ReadAheadCount.
    Drop_Read_Ahead();
    const int32_t position = FileClass::Seek(offset, origin);
    // The position is trusted only when the file confirms an absolute target; otherwise, also
    // after a failure, Raw_Position queries it again.
    FilePositionKnown = origin == FILE_SEEK_BEGIN && offset >= 0 && position == int32_t(offset);
    FilePosition = uint32_t(position);
    return position;
  }
  if (offset == 0 && origin == FILE_SEEK_CURRENT) {
    uint32_t raw = 0;
    return Raw_Position(raw) ? int32_t(raw) : -1;
  }
  // Compared with the logical position, so held-back bytes stay valid and the next Read carries on
  // with them.
  if (origin == FILE_SEEK_BEGIN && offset == Tell()) return int32_t(offset);
  KW_ENCRYPTED_FILE_ASSERT(false, "false");
  return 0;
}

bool EncryptedFileClass::Restart_At(uint32_t raw_position) {
  // Makes the next decryption load key and IV afresh instead of chaining from the last block read.
  if (Encryptor) Encryptor->End_Decryption();
  ReadBufferCount = 0;
  ReadBufferOffset = 0;
  Drop_Read_Ahead();
  FilePositionKnown = false;
  return uint32_t(FileClass::Seek(int64_t(raw_position), FILE_SEEK_BEGIN)) == raw_position;
}

int32_t EncryptedFileClass::Tell() {
  if (Get_Mode() != MODE_READ) return FileClass::Seek(0, FILE_SEEK_CURRENT);
  uint32_t raw = 0;
  if (!Raw_Position(raw)) return -1;
  // Held-back bytes are decrypted but not delivered: raw position 23 with 11 held back gives 12.
  return int32_t(raw - uint32_t(ReadBufferCount));
}
