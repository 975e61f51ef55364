// Carry-less multiplication kernels behind the CRC routines of CRC.h.
//
// On x86-64 CPUs with PCLMULQDQ and SSE4.1 the long-input paths fold 128 bytes at a
// time in eight 128-bit lanes and finish with a Barrett reduction; CPUs with AVX-512
// and VPCLMULQDQ fold 256 bytes at a time in four 512-bit registers first. Everywhere
// else (older CPUs, other architectures) CRC.cpp keeps its table and zlib paths. Every
// kernel gives the same values for every input: they only change the speed. The
// kernel is chosen at run time; nothing is built with global instruction-set flags.
//
// The kernels work on the raw CRC register (no inversion before or after) and take
// whole 16-byte blocks only; CRC.cpp finishes the last (length % 16) bytes with its
// table path. Callers pick the kernel once per call with Kernel_For.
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

// The CRC paths, slowest first.
enum class CRCKernel : uint8_t {
  TABLE,    // tables and zlib
  PCLMUL,   // PCLMULQDQ and SSE4.1, 128-bit lanes
  VPCLMUL,  // AVX-512 (F, BW) and VPCLMULQDQ, 512-bit registers
};

// The fastest kernel this CPU runs.
CRCKernel Best_Kernel();

// Best_Kernel(), lowered to the limit of Limit_Kernel.
CRCKernel Active_Kernel();

// Caps the kernel used from now on for the whole process, so that tests and
// benchmarks can run each slower path on a CPU that has a faster one.
// Limit_Kernel(CRCKernel::VPCLMUL) lifts the cap.
void Limit_Kernel(CRCKernel highest);

// The kernel for an input of `bytes`: the table for short ones.
inline CRCKernel Kernel_For(size_t bytes) {
  return bytes >= FOLD_MIN_BYTES ? Active_Kernel() : CRCKernel::TABLE;
}

// Limit_Kernel for a scope; lifts the cap when it ends.
class Kernel_Limit_Scope {
 public:
  explicit Kernel_Limit_Scope(CRCKernel highest) { Limit_Kernel(highest); }
  ~Kernel_Limit_Scope() { Limit_Kernel(CRCKernel::VPCLMUL); }
  Kernel_Limit_Scope(const Kernel_Limit_Scope&) = delete;
  Kernel_Limit_Scope& operator=(const Kernel_Limit_Scope&) = delete;
};

#if KW_CRC_CARRYLESS
// Raw CRC-32 register (polynomial 0xEDB88320) after the first (length / 16) * 16
// bytes of `data`, each ASCII "a" to "z" upper-cased. length >= FOLD_MIN_BYTES;
// `kernel` is a carry-less one that this CPU runs.
uint32_t Fold_CRC32_Upper(CRCKernel kernel, const uint8_t* data, size_t length, uint32_t state);

// The same without the upper-casing.
uint32_t Fold_CRC32(CRCKernel kernel, const uint8_t* data, size_t length, uint32_t state);

// The same over the first (count / 8) * 8 UTF-16 units, each unit upper-cased ("a"
// to "z" only) and fed low byte, then high byte. count * 2 >= FOLD_MIN_BYTES.
uint32_t Fold_CRC32_Upper_Wide(CRCKernel kernel, const KW_wchar* text, size_t count,
                               uint32_t state);

// Raw CRC-64 register (reflected 0xFF9B90DDE05C3B43) after the first
// (length / 16) * 16 bytes of `data`. length >= FOLD_MIN_BYTES.
uint64_t Fold_CRC64(CRCKernel kernel, const uint8_t* data, size_t length, uint64_t state);
#endif

}  // namespace crc_detail
