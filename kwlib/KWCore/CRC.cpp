#include "KWCore/CRC.h"

#include <zlib.h>

#include <bit>
#include <cstring>

#include "KWCore/CRCFold.h"

namespace {

inline uint64_t Load_LE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

constexpr uint8_t Upper_ASCII(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c; }

// Upper-cases the ASCII letters of eight bytes at once; bytes with the high bit set
// are left alone.
inline uint64_t Upper_ASCII8(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t high = 0x8080808080808080ull;
  uint64_t heptets = x & ~high;
  uint64_t at_least_a = heptets + (0x80 - 'a') * ones;
  uint64_t above_z = heptets + (0x80 - 'z' - 1) * ones;
  uint64_t lower = (at_least_a ^ above_z) & ~x & high;
  return x ^ (lower >> 2);
}

inline uint64_t CRC64_Step8(uint64_t crc, uint64_t bytes) {
  const auto& t = crc_detail::CRC64_SLICES;
  uint64_t x = bytes ^ crc;
  return t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^ t[4][(x >> 24) & 0xFF] ^
         t[3][(x >> 32) & 0xFF] ^ t[2][(x >> 40) & 0xFF] ^ t[1][(x >> 48) & 0xFF] ^ t[0][x >> 56];
}

#if KW_CRC_CARRYLESS
using CRC32_Fold = uint32_t (*)(crc_detail::CRCKernel, const uint8_t*, size_t, uint32_t);

// A CRC-32 kernel over the whole 16-byte blocks of an input long enough for one, the
// register inverted on the way in and out; `p` and `length` move past those blocks.
inline uint32_t Fold_Whole_Blocks(CRC32_Fold fold, const uint8_t*& p, size_t& length, uint32_t crc) {
  const crc_detail::CRCKernel kernel = crc_detail::Kernel_For(length);
  if (kernel == crc_detail::CRCKernel::TABLE) return crc;
  const size_t folded = length & ~size_t(15);
  crc = ~fold(kernel, p, length, ~crc);
  p += folded;
  length -= folded;
  return crc;
}
#endif

}  // namespace

uint32_t CRC32_Update(const void* data, size_t length, uint32_t crc) {
  const auto* p = static_cast<const uint8_t*>(data);
#if KW_CRC_CARRYLESS
  crc = Fold_Whole_Blocks(&crc_detail::Fold_CRC32, p, length, crc);
#endif
  if (length == 0) return crc;
  return uint32_t(crc32_z(crc, p, z_size_t(length)));
}

uint32_t CRC_Memory(const void* data, size_t length, uint32_t start) {
  return CRC32_Update(data, length, start);
}

uint32_t CRC_String(const char* text) {
  if (text == nullptr) return 0;
  return CRC_Memory(text, std::strlen(text), 0);
}

namespace {

// Without the folding kernels, the case-folded forms upper-case a block at a time into
// a small buffer and hand it to zlib's crc32, whose word-wise code runs several times
// faster than table steps.
constexpr size_t UPPER_BLOCK_SIZE = 4096;

uint32_t CRC32_String_No_Case_By_Block(const uint8_t* p, size_t length, uint32_t crc) {
  alignas(8) uint8_t block[UPPER_BLOCK_SIZE];
  while (length > 0) {
    const size_t count = length < UPPER_BLOCK_SIZE ? length : UPPER_BLOCK_SIZE;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      word = Upper_ASCII8(word);  // byte by byte: the byte order does not matter
      std::memcpy(block + i, &word, sizeof word);
    }
    for (; i < count; ++i) block[i] = Upper_ASCII(p[i]);
    crc = uint32_t(crc32_z(crc, block, z_size_t(count)));
    p += count;
    length -= count;
  }
  return crc;
}

uint32_t CRC32_Wide_No_Case_By_Block(const KW_wchar* text, size_t count, uint32_t crc) {
  uint8_t block[UPPER_BLOCK_SIZE];
  while (count > 0) {
    const size_t units = count < UPPER_BLOCK_SIZE / 2 ? count : UPPER_BLOCK_SIZE / 2;
    for (size_t i = 0; i < units; ++i) {
      uint16_t unit = uint16_t(text[i]);
      if (unit >= 'a' && unit <= 'z') unit = uint16_t(unit - 32);
      block[2 * i] = uint8_t(unit & 0xFF);
      block[2 * i + 1] = uint8_t(unit >> 8);
    }
    crc = uint32_t(crc32_z(crc, block, z_size_t(units * 2)));
    text += units;
    count -= units;
  }
  return crc;
}

uint64_t CRC64_Memory_By_Table(const uint8_t* p, size_t length, uint64_t c) {
  for (; length >= 8; p += 8, length -= 8) c = CRC64_Step8(c, Load_LE64(p));
  for (; length > 0; ++p, --length) c = CRC64_Table[(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

}  // namespace

// The kernels keep the raw register; the zlib-style forms invert it on the way in and
// out. Whatever the kernels leave (under 16 bytes) goes by the paths above.

uint32_t CRC32_String_No_Case(const char* text, size_t length, uint32_t start) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
#if KW_CRC_CARRYLESS
  start = Fold_Whole_Blocks(&crc_detail::Fold_CRC32_Upper, p, length, start);
#endif
  return CRC32_String_No_Case_By_Block(p, length, start);
}

uint32_t CRC32_Wide_No_Case(const KW_wchar* text, size_t count, uint32_t start) {
#if KW_CRC_CARRYLESS
  const crc_detail::CRCKernel kernel = crc_detail::Kernel_For(count * 2);
  if (kernel != crc_detail::CRCKernel::TABLE) {
    const size_t folded = count & ~size_t(7);
    start = ~crc_detail::Fold_CRC32_Upper_Wide(kernel, text, count, ~start);
    text += folded;
    count -= folded;
  }
#endif
  return CRC32_Wide_No_Case_By_Block(text, count, start);
}

uint64_t CRC64_Memory(const void* data, size_t length, uint64_t start) {
  const auto* p = static_cast<const uint8_t*>(data);
#if KW_CRC_CARRYLESS
  const crc_detail::CRCKernel kernel = crc_detail::Kernel_For(length);
  if (kernel != crc_detail::CRCKernel::TABLE) {
    const size_t folded = length & ~size_t(15);
    start = crc_detail::Fold_CRC64(kernel, p, length, start);
    p += folded;
    length -= folded;
  }
#endif
  return CRC64_Memory_By_Table(p, length, start);
}

uint64_t CRC64_String(const char* text, uint64_t start) {
  if (text == nullptr) return start;
  return CRC64_Memory(text, std::strlen(text), start);
}
