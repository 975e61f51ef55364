// Byte order and small helpers that belong to no larger component.
//
// Byte swaps: values stored in the other byte order (chunk files with their big-endian
// flag) are reversed with Byte_Swap_16/32/64; Byte_Swap_Float reads the reversed bits
// as an IEEE single. Swap_Bytes_64 is the 64-bit reversal every 64-bit swap ends in.
//
// Waiting: Wait_For_Handle_Signalled is true only for a plain WAIT_OBJECT_0: a time-out,
// a failure and an abandoned named mutex (the owner died holding it) are all false.
// Release_Mutex_Handle releases a named mutex (platform/NamedObjects.h) the calling
// thread owns.
//
// PixelBufferClass: a named block of width x bytes per pixel x height bytes from the
// library allocator, owned by the object. A size that is not positive or does not fit
// the allocator's 32-bit block size leaves the buffer null.
//
// CountedBitSetClass: a set of small non-negative integers with a member count. The bit
// array grows on Insert; Remove and Contains of an index beyond it (or below 0) touch
// nothing. Insert refuses indexes below 0 and at or above MAX_INDEX.
//
// Thread safety: the free functions may run on any thread; the two classes belong to
// their owner.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "KWCore/InlineUtils.h"
#include "KWCore/MemoryAllocator.h"
#include "platform/Handles.h"
#include "platform/NamedObjects.h"
#include "platform/Types.h"

inline constexpr uint16_t Byte_Swap_16(uint16_t value) { return __builtin_bswap16(value); }
inline constexpr uint32_t Byte_Swap_32(uint32_t value) { return __builtin_bswap32(value); }
inline constexpr uint64_t Swap_Bytes_64(uint64_t value) { return __builtin_bswap64(value); }
inline constexpr uint64_t Byte_Swap_64(uint64_t value) { return Swap_Bytes_64(value); }
inline float Byte_Swap_Float(uint32_t value) { return std::bit_cast<float>(Byte_Swap_32(value)); }

// tolower of both characters compared (a predicate for case-insensitive searches).
inline bool Chars_Equal_No_Case(char a, char b) { return Char_Equal_No_Case(&a, &b); }

// Fills length bytes with zeros; returns buffer.
inline void* Zero_Buffer(void* buffer, size_t length) {
  if (length != 0) std::memset(buffer, 0, length);
  return buffer;
}

inline bool Wait_For_Handle_Signalled(KWHandle handle, uint32_t milliseconds) {
  // A named mutex reports abandonment only through its own wait.
  const uint32_t mutex_result = Wait_For_Named_Mutex(handle, milliseconds);
  if (mutex_result != WAIT_FAILED) return mutex_result == WAIT_OBJECT_0;
  return Wait_For_Handle(&handle, milliseconds) == WAIT_OBJECT_0;
}

inline bool Release_Mutex_Handle(KWHandle mutex) { return Release_Named_Mutex(mutex); }

class PixelBufferClass {
 public:
  PixelBufferClass(int32_t width, int32_t height, int32_t bits_per_pixel)
      : Width(width), Height(height), BytesPerPixel(uint32_t(bits_per_pixel) / 8),
        PixelBytesPerPixel(BytesPerPixel) {
    // Row first: both products then stay far inside 64 bits.
    const uint64_t row = width > 0 ? uint64_t(width) * BytesPerPixel : 0;
    const uint64_t bytes = row <= MAX_ALLOCATION_SIZE && height > 0 ? row * uint64_t(height) : 0;
    if (bytes > 0 && bytes <= MAX_ALLOCATION_SIZE)
      Pixels.reset(static_cast<uint8_t*>(Allocate_Memory(size_t(bytes))));
    if (Pixels) PixelByteCount = uint32_t(bytes);
  }

  KW_string Name;

  int32_t Get_Width() const { return Width; }
  int32_t Get_Height() const { return Height; }
  uint32_t Get_Bytes_Per_Pixel() const { return BytesPerPixel; }
  // The second copy of the pixel size, which users of the buffer may change.
  uint32_t Get_Pixel_Bytes_Per_Pixel() const { return PixelBytesPerPixel; }
  void Set_Pixel_Bytes_Per_Pixel(uint32_t bytes) { PixelBytesPerPixel = bytes; }
  uint8_t* Get_Pixels() { return Pixels.get(); }
  const uint8_t* Get_Pixels() const { return Pixels.get(); }
  // 0 when no memory was allocated.
  uint32_t Get_Pixel_Byte_Count() const { return PixelByteCount; }

 private:
  struct PixelFree {
    void operator()(uint8_t* p) const { Free_Memory(p); }
  };

  int32_t Width;
  int32_t Height;
  uint32_t BytesPerPixel;
  uint32_t PixelBytesPerPixel;
  std::unique_ptr<uint8_t, PixelFree> Pixels;
  uint32_t PixelByteCount = 0;
};

class CountedBitSetClass {
 public:
  // Keeps a stray large index from growing the array without bound.
  static constexpr int32_t MAX_INDEX = 1 << 24;

  void Insert(int32_t index) {
    if (index < 0 || index >= MAX_INDEX) return;
    const size_t word = size_t(index) / 32;
    if (word >= Words.size()) Words.resize(word + 1, 0);
    const uint32_t mask = uint32_t(1) << (index % 32);
    if ((Words[word] & mask) != 0) return;
    Words[word] |= mask;
    ++Count;
  }

  void Remove(int32_t index) {
    if (!Contains(index)) return;
    Words[size_t(index) / 32] &= ~(uint32_t(1) << (index % 32));
    --Count;
  }

  bool Contains(int32_t index) const {
    if (index < 0 || size_t(index) / 32 >= Words.size()) return false;
    return (Words[size_t(index) / 32] & (uint32_t(1) << (index % 32))) != 0;
  }

  int32_t Get_Count() const { return Count; }

 private:
  int32_t Count = 0;
  std::vector<uint32_t> Words;
};
