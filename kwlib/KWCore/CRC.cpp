#include "KWCore/CRC.h"

#include <zlib.h>

#include <bit>
#include <cstring>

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

}  // namespace

uint32_t CRC32_Update(const void* data, size_t length, uint32_t crc) {
  if (length == 0) return crc;
  return uint32_t(crc32_z(crc, static_cast<const Bytef*>(data), z_size_t(length)));
}

uint32_t CRC_Memory(const void* data, size_t length, uint32_t start) {
  return CRC32_Update(data, length, start);
}

uint32_t CRC_String(const char* text) {
  if (text == nullptr) return 0;
  return CRC_Memory(text, std::strlen(text), 0);
}

// The case-folded forms fold a block at a time into a small buffer and hand it to
// zlib's crc32, whose folded code runs several times faster than table steps.
constexpr size_t FOLD_BLOCK_SIZE = 4096;

uint32_t CRC32_String_No_Case(const char* text, size_t length, uint32_t start) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  alignas(8) uint8_t block[FOLD_BLOCK_SIZE];
  uint32_t crc = start;
  while (length > 0) {
    const size_t count = length < FOLD_BLOCK_SIZE ? length : FOLD_BLOCK_SIZE;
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

uint32_t CRC32_Wide_No_Case(const KW_wchar* text, size_t count, uint32_t start) {
  uint8_t block[FOLD_BLOCK_SIZE];
  uint32_t crc = start;
  while (count > 0) {
    const size_t units = count < FOLD_BLOCK_SIZE / 2 ? count : FOLD_BLOCK_SIZE / 2;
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

uint64_t CRC64_Memory(const void* data, size_t length, uint64_t start) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t c = start;
  for (; length >= 8; p += 8, length -= 8) c = CRC64_Step8(c, Load_LE64(p));
  for (; length > 0; ++p, --length) c = CRC64_Table[(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

uint64_t CRC64_String(const char* text, uint64_t start) {
  if (text == nullptr) return start;
  return CRC64_Memory(text, std::strlen(text), start);
}
