/*
 * Keeps a file's contents in one memory block and serves reads, writes and seeks from it. The code
 * relies on Position <= Length <= Capacity, since the remaining sizes are unsigned subtractions
 * that would otherwise wrap. A write or load first makes room through Grow_Buffer, then calls
 * Make_Buffer_Owned, and only then touches the bytes, so attached memory is replaced by a copy
 * before it changes. Closing keeps the buffer; Free_Buffer or the destructor lets it go.
 */
#include "KWFile/MemoryFile.h"

#include <algorithm>
#include <cstring>

#include "KWCore/MemoryAllocator.h"

namespace {

constexpr uint64_t MAX_MEMORY_FILE_SIZE = 0xFFFFFFFFull;

uint64_t Round_Down(uint64_t value, uint64_t alignment) { return value / alignment * alignment; }
uint64_t Round_Up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

MemoryFileClass::MemoryFileClass() = default;
MemoryFileClass::MemoryFileClass(const char* name) : FileClass(name) {}
MemoryFileClass::MemoryFileClass(const KW_string& name) : FileClass(name) {}

MemoryFileClass::~MemoryFileClass() { Free_Buffer(); }

bool MemoryFileClass::Open(int32_t mode, bool, int32_t) {
  if (mode < MODE_READ || mode > MODE_WRITE_EXCLUSIVE) return false;
  if (Buffer == nullptr) {
    Buffer = static_cast<uint8_t*>(Allocate_Memory(MEMORY_FILE_BLOCK_SIZE));
    Capacity = MEMORY_FILE_BLOCK_SIZE;
    NotOwned = false;
  }
  Position = 0;
  OpenFlag = true;
  if (mode == MODE_WRITE) Length = 0;
  Mode = mode;
  return true;
}

bool MemoryFileClass::Open(const char*, int32_t, bool, int32_t) { return false; }
bool MemoryFileClass::Open(const KW_string&, int32_t, bool, int32_t) { return false; }

bool MemoryFileClass::Close() {
  OpenFlag = false;
  return true;
}

int32_t MemoryFileClass::Read(void* buffer, int32_t length) {
  if (!OpenFlag || Buffer == nullptr || buffer == nullptr || length <= 0) return 0;
  // Near the end this gives a short count: with Length 5 and Position 0, a request for 8 copies 5,
  // and the next one copies 0.
  const uint32_t count = std::min(uint32_t(length), Length - Position);
  std::memcpy(buffer, Buffer + Position, count);
  Position += count;
  return int32_t(count);
}

int32_t MemoryFileClass::Write(const void* buffer, int32_t length) {
  if (!OpenFlag || Buffer == nullptr || Mode != MODE_WRITE) return 0;
  if (buffer == nullptr || length <= 0) return 0;
  // The sum is taken in 64 bits so that a size past the 32-bit limit is refused before anything
  // changes.
  const uint64_t end = uint64_t(Position) + uint32_t(length);
  if (end > MAX_MEMORY_FILE_SIZE) return 0;
  // With Capacity 262144, Position 1 and 300000 bytes to write, 262143 bytes are free, so the
  // buffer must grow by at least end - Capacity = 37857.
  if (Capacity - Position < uint32_t(length) && !Grow_Buffer(uint32_t(end - Capacity))) return 0;
  // Does nothing if Grow_Buffer has just replaced the buffer; it matters when the write fits into
  // attached memory.
  if (!Make_Buffer_Owned()) return 0;
  std::memcpy(Buffer + Position, buffer, uint32_t(length));
  Position += uint32_t(length);
  Length = std::max(Length, Position);
  return length;
}

int32_t MemoryFileClass::Seek(int64_t offset, int32_t origin) {
  if (OpenFlag) {
    const uint32_t low = uint32_t(uint64_t(offset));
    const bool negative = offset < 0;
    // Unsigned negation gives the distance: -80 has the low word 0xFFFFFFB0, and 0 minus that is
    // 80.
    const uint32_t magnitude = negative ? 0u - low : low;
    switch (origin) {
      case FILE_SEEK_BEGIN:
        if (!negative) Position = low;
        break;
      case FILE_SEEK_CURRENT:
        if (negative)
          Position -= std::min(Position, magnitude);
        else
          Position += std::min(Length - Position, low);
        break;
      case FILE_SEEK_END:
        if (offset <= 0) Position = Length - std::min(Length, magnitude);
        break;
      default:
        break;
    }
  }
  Position = std::min(Position, Length);
  return int32_t(Position);
}

// The extra bytes count from Capacity, not from Position. For capacity 393216 and extra 906785,
// 1.5 times gives 589824 and the need of 1300001 rounds up to 1302528, so 1302528 is taken.
bool MemoryFileClass::Grow_Buffer(uint32_t extra) {
  const uint64_t old_capacity = Capacity;
  uint64_t grown = Round_Down(old_capacity + old_capacity / 2, MEMORY_FILE_GROWTH_ALIGNMENT);
  // A small buffer jumps to a full block: 15 becomes 22, which rounds down to 0.
  if (grown <= MEMORY_FILE_BLOCK_SIZE) grown = MEMORY_FILE_BLOCK_SIZE;
  const uint64_t needed = Round_Up(old_capacity + extra, MEMORY_FILE_GROWTH_ALIGNMENT);
  uint64_t capacity = std::max(grown, needed);
  if (capacity > MAX_MEMORY_FILE_SIZE) {
    // 1.5 times would pass 32 bits: take only what is needed, if that fits.
    if (old_capacity + extra > MAX_MEMORY_FILE_SIZE) return false;
    capacity = old_capacity + extra;
  }
  if (NotOwned) {
    // Never resize someone else's memory: move the contents into a buffer of our own.
    uint8_t* copy = static_cast<uint8_t*>(Allocate_Memory(capacity));
    if (Buffer != nullptr) std::memcpy(copy, Buffer, Length);
    Buffer = copy;
    NotOwned = false;
  } else {
    Buffer = static_cast<uint8_t*>(Reallocate_Memory(Buffer, capacity));
  }
  Capacity = uint32_t(capacity);
  return true;
}

bool MemoryFileClass::Make_Buffer_Owned() {
  if (!NotOwned) return true;
  uint8_t* copy = static_cast<uint8_t*>(Allocate_Memory(std::max<uint32_t>(Capacity, 1)));
  std::memcpy(copy, Buffer, Capacity);
  Buffer = copy;
  NotOwned = false;
  return true;
}

bool MemoryFileClass::Save_To_File(FileClass& target) {
  if (Length == 0) return true;
  return target.Write(Buffer, int32_t(Length)) == int32_t(Length);
}

int32_t MemoryFileClass::Load_From_File(FileClass& source, uint32_t n) {
  FileTime = source.Get_Last_Write_Time();
  if (n == 0) return 0;
  if (n > uint32_t(INT32_MAX)) return 0;
  if (!OpenFlag) {
    if (Buffer == nullptr) {
      // Whole blocks, at least one byte more than n: 16 gives 262144, and 262144 gives 524288.
      const uint64_t capacity = (uint64_t(n) / MEMORY_FILE_BLOCK_SIZE + 1) * MEMORY_FILE_BLOCK_SIZE;
      if (capacity > MAX_MEMORY_FILE_SIZE) return 0;
      Buffer = static_cast<uint8_t*>(Allocate_Memory(capacity));
      Capacity = uint32_t(capacity);
      NotOwned = false;
    }
    Position = 0;
    OpenFlag = true;
    Mode = MODE_READ;
  }
  if (uint64_t(Position) + n > MAX_MEMORY_FILE_SIZE) return 0;
  if (Capacity - Position < n && !Grow_Buffer(Position + n - Capacity)) return 0;
  if (!Make_Buffer_Owned()) return 0;
  const int32_t read = source.Read(Buffer + Position, int32_t(n));
  const uint32_t count = read > 0 ? uint32_t(read) : 0;
  // Contents past the loaded bytes are dropped, and after a failed read the length equals the
  // position.
  Length = Position + count;
  return int32_t(count);
}

int32_t MemoryFileClass::Load_From_File(FileClass& source) {
  const int32_t size = source.Size();
  return Load_From_File(source, size > 0 ? uint32_t(size) : 0);
}

void MemoryFileClass::Attach_Buffer(const void* bytes, uint32_t n) {
  if (n == 0) return;
  if (!OpenFlag) {
    Free_Buffer();
    // The memory is the caller's; it is copied before anything would change it.
    Buffer = static_cast<uint8_t*>(const_cast<void*>(bytes));
    Capacity = n;
    Position = 0;
    Mode = MODE_READ;
    OpenFlag = true;
    NotOwned = true;
  }
  // A fresh attach has Capacity equal to n; on an open object the bytes argument is ignored and
  // this clamp keeps reads inside the existing buffer.
  Length = std::min(n, Capacity);
  Position = std::min(Position, Length);
}

void MemoryFileClass::Copy_From_Buffer(const void* bytes, uint32_t n) {
  if (n == 0) return;
  if (!OpenFlag) {
    // An owned buffer that is large enough is reused; attached memory must never be copied into.
    if (Buffer == nullptr || NotOwned || Capacity < n) {
      Free_Buffer();
      Buffer = static_cast<uint8_t*>(Allocate_Memory(n));
    }
    std::memcpy(Buffer, bytes, n);
    Capacity = n;
    Position = 0;
    OpenFlag = true;
    Mode = MODE_READ;
  }
  Length = std::min(n, Capacity);
  Position = std::min(Position, Length);
}

// The open flag is left alone, so Read and Write test for a null buffer themselves.
void MemoryFileClass::Free_Buffer() {
  if (!NotOwned) Free_Memory(Buffer);
  Buffer = nullptr;
  Capacity = 0;
  NotOwned = false;
  Length = 0;
  Position = 0;
}
