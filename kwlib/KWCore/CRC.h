// CRC-32 and CRC-64 checksums: name hashes, data checksums and 64-bit keys.
//
// CRC-32 is the standard reflected CRC (polynomial 0xEDB88320). CRC32_Update and
// CRC_Memory are zlib's crc32, with its initial and final inversion (start with 0 for
// a new checksum; chaining calls over consecutive pieces gives the CRC of the whole).
// CRC32_Step and CRC32_UInt32 are raw table steps without any inversion.
//
// CRC-64 uses the reflected form of 0xFF9B90DDE05C3B43 with no inversion. Stored
// keys depend on that constant: never change it.
//
// Both tables are compile-time constants, so every thread sees them whole from the
// start. Every function is pure and callable from any thread. On x86-64 CPUs with
// PCLMULQDQ and SSE4.1, inputs of 64 bytes or more to CRC32_Update, CRC_Memory, the
// case-folded forms and CRC64_Memory go through the carry-less folding kernels of
// CRCFold.h (chosen at run time); elsewhere they run on zlib's crc32 and the tables.
// Every path gives the same values.
//
// The "No_Case" forms upper-case ASCII "a" to "z" only (not the C locale's toupper).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

namespace crc_detail {

constexpr std::array<uint32_t, 256> Make_CRC32_Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

// Slicing-by-8 tables: entry [k][b] is the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<uint64_t, 256>, 8> Make_CRC64_Tables() {
  std::array<std::array<uint64_t, 256>, 8> tables{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xC2DC3A07BB09D9FFull : c >> 1;
    tables[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (size_t i = 0; i < 256; ++i)
      tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
  return tables;
}

inline constexpr std::array<uint32_t, 256> CRC32_TABLE = Make_CRC32_Table();
inline constexpr std::array<std::array<uint64_t, 256>, 8> CRC64_SLICES = Make_CRC64_Tables();
}  // namespace crc_detail

// The byte-at-a-time tables.
inline constexpr const std::array<uint32_t, 256>& CRC32_Table = crc_detail::CRC32_TABLE;
inline constexpr const std::array<uint64_t, 256>& CRC64_Table = crc_detail::CRC64_SLICES[0];

static_assert(CRC32_Table[1] == 0x77073096u);
static_assert(CRC64_Table[1] == 0x028EC89C119A34D4ull);

// zlib crc32 continued from `crc` (0 starts a new checksum).
uint32_t CRC32_Update(const void* data, size_t length, uint32_t crc);
// The same zlib crc32; 0 starts a new checksum.
uint32_t CRC_Memory(const void* data, size_t length, uint32_t start = 0);
// CRC_Memory of a C string's bytes without the terminator, from 0 (null gives 0).
uint32_t CRC_String(const char* text);

// One raw table step, no inversion.
constexpr uint32_t CRC32_Step(uint8_t byte, uint32_t crc) {
  return (crc >> 8) ^ CRC32_Table[(crc ^ byte) & 0xFF];
}

// Four raw steps over the value's bytes, lowest first, no inversion.
constexpr uint32_t CRC32_UInt32(uint32_t value, uint32_t start) {
  uint32_t crc = start;
  for (int i = 0; i < 4; ++i) crc = CRC32_Step(uint8_t(value >> (8 * i)), crc);
  return crc;
}

// The standard CRC-32 of the ASCII-upper-cased text, continued from `start`.
uint32_t CRC32_String_No_Case(const char* text, size_t length, uint32_t start);
inline uint32_t CRC32_String_No_Case(const KW_string& text, uint32_t start = 0) {
  return CRC32_String_No_Case(text.data(), text.size(), start);
}

// As CRC32_String_No_Case over UTF-16 units: each unit upper-cased ("a" to "z" only)
// and fed low byte, then high byte.
uint32_t CRC32_Wide_No_Case(const KW_wchar* text, size_t count, uint32_t start);
inline uint32_t CRC32_Wide_No_Case(const KW_wstring& text, uint32_t start = 0) {
  return CRC32_Wide_No_Case(text.data(), text.size(), start);
}

// CRC-64 from `start`, no final inversion; zero bytes give `start`.
uint64_t CRC64_Memory(const void* data, size_t length, uint64_t start);
// CRC64_Memory over a C string's bytes without the terminator (null: `start`).
uint64_t CRC64_String(const char* text, uint64_t start);
inline uint64_t CRC64_String(const KW_string& text) {
  return CRC64_Memory(text.data(), text.size(), 0);
}
