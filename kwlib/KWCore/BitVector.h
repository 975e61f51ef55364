// BitVectorClass: a growable array of bits; UnsignedBitVectorClass: its twin with an
// unsigned bit count.
//
// Bit i lives in byte i >> 3 under the mask 1 << (i & 7): bit 0 is the lowest bit of
// byte 0. The array holds (count + 7) >> 3 bytes; bits beyond the count in the last
// byte are not defined (resizing keeps whatever they held). Masks of the math library
// keep their bits here and the message protocol's bit-vector primitive reads and
// writes Get_Byte_Count bytes of Get_Data.
//
// Sizes:
// - BitVectorClass: a count of 0 or below gives no array (a negative count stays as
//   it was set and reads as empty). A count above MAX_BIT_VECTOR_COUNT cannot be held:
//   Resize refuses it and leaves the vector empty (count 0, no array), so a count
//   never promises bytes that are not there.
// - UnsignedBitVectorClass: any count; the byte arithmetic runs in 64 bits, so the
//   largest count (0xFFFFFFFF) holds 0x20000000 bytes. Its Resize always fills with 0.
// Arrays come from the library allocator; running out of memory stops the process.
//
// Contract: Set_Bit and Get_Bit take an index below the count (a fatal assert
// otherwise). The set operations may write into one of their operands.
//
// Thread safety: none; a vector belongs to its owner.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "KWCore/Assert.h"

inline constexpr int32_t MAX_BIT_VECTOR_COUNT = 0x7FFFFFF8;

// The number of set bits (pairwise sums of 1-, 2-, 4-, 8- and 16-bit fields).
uint32_t Count_Bits(uint32_t value);

template <typename CountType>
class BitVectorTemplate {
  static_assert(std::is_same_v<CountType, int32_t> || std::is_same_v<CountType, uint32_t>);
  static constexpr bool IS_SIGNED = std::is_signed_v<CountType>;

 public:
  BitVectorTemplate() = default;
  explicit BitVectorTemplate(CountType bits) { Resize(bits); }
  BitVectorTemplate(const BitVectorTemplate& other) { Copy_From(other); }
  BitVectorTemplate& operator=(const BitVectorTemplate& other) {
    if (this != &other) Copy_From(other);
    return *this;
  }
  BitVectorTemplate(BitVectorTemplate&& other) noexcept
      : Count(other.Count), Bits(std::move(other.Bits)) {
    other.Count = 0;
  }
  BitVectorTemplate& operator=(BitVectorTemplate&& other) noexcept {
    if (this != &other) {
      Count = other.Count;
      Bits = std::move(other.Bits);
      other.Count = 0;
    }
    return *this;
  }

  // No change when bits equals the count. Otherwise a new array filled with 0xFF
  // (fill_ones, signed form only) or 0, the old bytes copied up to the smaller byte
  // count.
  void Resize(CountType bits, bool fill_ones = false) {
    if (bits == Count) return;
    if constexpr (IS_SIGNED) {
      if (bits > MAX_BIT_VECTOR_COUNT) {
        Clear();
        return;
      }
    } else {
      fill_ones = false;
    }
    const uint64_t new_bytes = Bytes_For(bits);
    std::unique_ptr<uint8_t[]> fresh;
    if (new_bytes > 0) {
      fresh = std::make_unique_for_overwrite<uint8_t[]>(new_bytes);
      memset(fresh.get(), fill_ones ? 0xFF : 0x00, new_bytes);
      const uint64_t old_bytes = Get_Byte_Count();
      if (Bits != nullptr) memcpy(fresh.get(), Bits.get(), old_bytes < new_bytes ? old_bytes : new_bytes);
    }
    Bits = std::move(fresh);
    Count = bits;
  }

  void Set_Bit(CountType index, bool value) {
    if (!Check_Index(index)) return;
    const uint8_t mask = uint8_t(1u << (uint32_t(index) & 7));
    uint8_t& byte = Bits[uint32_t(index) >> 3];
    byte = value ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
  }
  int32_t Get_Bit(CountType index) const {
    if (!Check_Index(index)) return 0;
    return (Bits[uint32_t(index) >> 3] >> (uint32_t(index) & 7)) & 1;
  }

  // Every byte of the array 0xFF or 0; nothing without an array.
  void Set_All(bool value) {
    if (Bits != nullptr) memset(Bits.get(), value ? 0xFF : 0x00, Get_Byte_Count());
  }

  // True for an empty vector (and, signed form, a negative count).
  bool Is_All_Clear() const { return Is_All(0); }
  bool Is_All_Set() const { return Is_All(1); }

  // Frees the array; count 0.
  void Clear() {
    Bits.reset();
    Count = 0;
  }

  uint8_t* Get_Data() { return Bits.get(); }
  const uint8_t* Get_Data() const { return Bits.get(); }
  // (count + 7) >> 3: the bytes of the array (0 without one).
  uint32_t Get_Byte_Count() const { return Bits == nullptr ? 0 : uint32_t(Bytes_For(Count)); }
  CountType Get_Count() const { return Count; }

  // result = NOT source, with the source's count.
  static void Not(BitVectorTemplate& result, const BitVectorTemplate& source) {
    BitVectorTemplate out(Positive_Count(source.Count));
    for (CountType i = 0; i < out.Count; ++i) out.Set_Bit(i, source.Get_Bit(i) == 0);
    result = std::move(out);
  }
  // Results have the larger count. And: a bit beyond either count is 0. Or, Xor: a bit
  // beyond one operand's count is the other operand's bit.
  static void And(BitVectorTemplate& result, const BitVectorTemplate& a, const BitVectorTemplate& b) {
    Combine(result, a, b, [](int32_t x, int32_t y) { return (x & y) != 0; }, false);
  }
  static void Or(BitVectorTemplate& result, const BitVectorTemplate& a, const BitVectorTemplate& b) {
    Combine(result, a, b, [](int32_t x, int32_t y) { return (x | y) != 0; }, true);
  }
  static void Xor(BitVectorTemplate& result, const BitVectorTemplate& a, const BitVectorTemplate& b) {
    Combine(result, a, b, [](int32_t x, int32_t y) { return (x ^ y) != 0; }, true);
  }

 private:
  static uint64_t Bytes_For(CountType bits) {
    if constexpr (IS_SIGNED) {
      if (bits <= 0) return 0;
    }
    return (uint64_t(bits) + 7) >> 3;
  }
  static CountType Positive_Count(CountType count) {
    if constexpr (IS_SIGNED) return count < 0 ? 0 : count;
    return count;
  }

  // A fatal assert that returns (under a test recorder) still never touches the array.
  bool Check_Index(CountType index) const {
    bool inside;
    if constexpr (IS_SIGNED) {
      inside = index >= 0 && index < Count;
    } else {
      inside = index < Count;
    }
    KW_FATAL_ASSERT_TEXT(inside, "index < Get_Count()");
    return inside;
  }

  bool Is_All(int32_t bit) const {
    const CountType count = Positive_Count(Count);
    for (CountType i = 0; i < count; ++i) {
      if (Get_Bit(i) != bit) return false;
    }
    return true;
  }

  template <typename Operation>
  static void Combine(BitVectorTemplate& result, const BitVectorTemplate& a, const BitVectorTemplate& b,
                      Operation operation, bool take_other_beyond) {
    const CountType count_a = Positive_Count(a.Count);
    const CountType count_b = Positive_Count(b.Count);
    BitVectorTemplate out(count_a > count_b ? count_a : count_b);
    for (CountType i = 0; i < out.Count; ++i) {
      const bool in_a = i < count_a;
      const bool in_b = i < count_b;
      bool value;
      if (in_a && in_b) {
        value = operation(a.Get_Bit(i), b.Get_Bit(i));
      } else if (!take_other_beyond) {
        value = false;
      } else {
        value = in_a ? a.Get_Bit(i) != 0 : b.Get_Bit(i) != 0;
      }
      out.Set_Bit(i, value);
    }
    result = std::move(out);
  }

  void Copy_From(const BitVectorTemplate& other) {
    std::unique_ptr<uint8_t[]> fresh;
    const uint32_t bytes = other.Get_Byte_Count();
    if (bytes > 0) {
      fresh = std::make_unique_for_overwrite<uint8_t[]>(bytes);
      memcpy(fresh.get(), other.Bits.get(), bytes);
    }
    Bits = std::move(fresh);
    Count = other.Count;
  }

  CountType Count = 0;
  std::unique_ptr<uint8_t[]> Bits;
};

class BitVectorClass : public BitVectorTemplate<int32_t> {
 public:
  using BitVectorTemplate<int32_t>::BitVectorTemplate;
};

class UnsignedBitVectorClass : public BitVectorTemplate<uint32_t> {
 public:
  using BitVectorTemplate<uint32_t>::BitVectorTemplate;
};
