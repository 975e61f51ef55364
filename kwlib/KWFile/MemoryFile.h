// MemoryFileClass: a FileClass whose contents live in one heap buffer.
//
// Uses: an in-memory stream for the chunk files, a view over an image of the file image
// cache (FileClass::Open makes such a view its redirect), and a whole-file buffer
// loaded from or saved to another FileClass.
//
// State: Buffer (null until first needed), Position <= Length <= Capacity, an open
// flag, a not-owned flag (the buffer belongs to someone else: Attach_Buffer) and the
// last-write time taken over from a source file.
//   - Open(mode) allocates MEMORY_FILE_BLOCK_SIZE bytes when there is no buffer, sets
//     the position to 0 and empties the contents for mode 1 only; the name forms of
//     Open always answer false (the name only labels the object).
//   - Close only clears the open flag: the contents stay and can be read again after
//     another Open.
//   - Read works in every mode; Write only in mode 1 (0 otherwise). A write beyond the
//     capacity grows the buffer to max(1.5 x capacity rounded down to 4 KB (at least
//     MEMORY_FILE_BLOCK_SIZE), capacity + need rounded up to 4 KB).
//   - Seek never leaves [0, Length]: a negative offset from the beginning and a
//     positive one from the end leave the position where it is; the result is the new
//     position.
// A buffer that is not owned is never freed or resized here; when a write or a load
// needs to change it, the object first takes a private copy (so an attached image is
// never written through). Owned buffers come from the library allocator.
//
// Thread safety: none; one object is used by one thread at a time.
#pragma once

#include <cstdint>

#include "KWFile/FileClass.h"

inline constexpr uint32_t MEMORY_FILE_BLOCK_SIZE = 0x40000;  // 262,144
inline constexpr uint32_t MEMORY_FILE_GROWTH_ALIGNMENT = 4096;

class MemoryFileClass : public FileClass {
 public:
  MemoryFileClass();
  explicit MemoryFileClass(const char* name);
  explicit MemoryFileClass(const KW_string& name);
  ~MemoryFileClass() override;

  // False for a mode outside 0..4.
  bool Open(int32_t mode, bool skip_disk = false, int32_t archive_id = ANY_ARCHIVE) override;
  // Always false.
  bool Open(const char* name, int32_t mode, bool skip_disk = false,
            int32_t archive_id = ANY_ARCHIVE) override;
  bool Open(const KW_string& name, int32_t mode, bool skip_disk = false,
            int32_t archive_id = ANY_ARCHIVE) override;
  // Always true.
  bool Close() override;
  // 0 when not open or without a buffer.
  int32_t Read(void* buffer, int32_t length) override;
  // n, or 0 when not open, without a buffer, not in mode 1, for a negative length or a
  // size beyond 32 bits.
  int32_t Write(const void* buffer, int32_t length) override;
  int32_t Seek(int64_t offset, int32_t origin) override;
  int32_t Tell() override { return int32_t(Position); }
  int32_t Size() override { return int32_t(Length); }
  bool Is_Open() const override { return OpenFlag; }
  uint64_t Get_Last_Write_Time() override { return FileTime; }

  // Grows the capacity for `extra` more bytes beyond it (see the header comment);
  // false when the result would not fit 32 bits.
  bool Grow_Buffer(uint32_t extra);
  // One Write of the whole contents to the target; true when it all went.
  bool Save_To_File(FileClass& target);
  // Reads n bytes (without n: the source's Size) from the source to the position
  // (which does not move); Length becomes position + bytes read. Opens the object in
  // mode 0 when it is not open. Returns the bytes read (0 on failure).
  int32_t Load_From_File(FileClass& source, uint32_t n);
  int32_t Load_From_File(FileClass& source);
  // Presents n bytes of the caller's memory (not owned, never freed here). On an
  // object that is not open: opens it in mode 0 at position 0. On an open object it
  // only sets the length, clamped to the capacity. n = 0 does nothing.
  void Attach_Buffer(const void* bytes, uint32_t n);
  // As Attach_Buffer with a private copy of the bytes.
  void Copy_From_Buffer(const void* bytes, uint32_t n);
  // Frees an owned buffer; the buffer becomes null, the capacity 0, not-owned false.
  void Free_Buffer();

  uint8_t* Get_Buffer() { return Buffer; }
  const uint8_t* Get_Buffer() const { return Buffer; }
  uint32_t Get_Capacity() const { return Capacity; }
  bool Is_Buffer_Owned() const { return !NotOwned; }

 private:
  bool Make_Buffer_Owned();

  uint8_t* Buffer = nullptr;
  uint32_t Position = 0;
  uint32_t Length = 0;
  uint32_t Capacity = 0;
  bool OpenFlag = false;
  bool NotOwned = false;
  uint64_t FileTime = 0;
};
