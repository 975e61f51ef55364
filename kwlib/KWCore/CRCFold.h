// Carry-less multiplication kernels behind the CRC routines of CRC.h.
//
// On x86-64 CPUs with PCLMULQDQ and SSE4.1 the long-input paths fold 64 bytes at a
// time in four 128-bit lanes and finish with a Barrett reduction; everywhere else
// (older CPUs, other architectures) CRC.cpp keeps its table and zlib paths. Both give
// the same values for every input: the kernels only change the speed.
//
// The kernels work on the raw CRC register (no inversion before or after) and take
// whole 16-byte blocks only; CRC.cpp finishes the last (length % 16) bytes with its
// table path. Callers check Carryless_Active() and FOLD_MIN_BYTES first.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

#if defined(__x86_64__)
#define KW_CRC_CARRYLESS 1
#else
#define KW_CRC_CARRYLESS 0
#endif

namespace crc_detail {

// Shortest input handed to a kernel (four lanes' worth); shorter ones go by table.
inline constexpr size_t FOLD_MIN_BYTES = 64;

// True when this CPU runs the kernels and Force_Table_Path has not turned them off.
bool Carryless_Active();

// Turns the kernels off (true) or back on (false) for the whole process, so that
// tests and benchmarks can run the table and zlib paths on a CPU that has both.
void Force_Table_Path(bool force);

#if KW_CRC_CARRYLESS
// Raw CRC-32 register (polynomial 0xEDB88320) after the first (length / 16) * 16
// bytes of `data`, each ASCII "a" to "z" upper-cased. length >= FOLD_MIN_BYTES.
uint32_t Fold_CRC32_Upper(const uint8_t* data, size_t length, uint32_t state);

// The same over the first (count / 8) * 8 UTF-16 units, each unit upper-cased ("a"
// to "z" only) and fed low byte, then high byte. count * 2 >= FOLD_MIN_BYTES.
uint32_t Fold_CRC32_Upper_Wide(const KW_wchar* text, size_t count, uint32_t state);

// Raw CRC-64 register (reflected 0xFF9B90DDE05C3B43) after the first
// (length / 16) * 16 bytes of `data`. length >= FOLD_MIN_BYTES.
uint64_t Fold_CRC64(const uint8_t* data, size_t length, uint64_t state);
#endif

}  // namespace crc_detail
