// Folding CRC kernels with carry-less multiplication.
//
// The CRCs here are reflected: a 128-bit register loaded from 16 bytes holds the
// highest power of x in bit 0 (bit k stands for x^(127-k)), and a 64-bit half holds
// x^(63-k) in bit k. PCLMULQDQ of two such 64-bit halves A and B gives A*B*x in that
// order, one power more than the product, so every constant below is taken one
// power lower than the power it stands for.
//
// Folding: a block X = H*x^64 + L (H in the low half) that lies F bits before a later
// block equals X*x^F there, and X*x^F = H*x^(F+64) + L*x^F is congruent modulo P to
// H*(x^(F+63) mod P)*x + L*(x^(F-1) mod P)*x, two multiplications whose sum fits in
// 128 bits and is added to the later block. Eight lanes fold 1024 bits ahead, so that
// several multiplications are in flight; at the end they fold into four lanes 512 bits
// ahead, then into one lane 128 bits at a time. The AVX-512 kernel runs sixteen lanes
// in four registers 2048 bits ahead, folds them into one register 512 bits at a time,
// and hands its four lanes to the same ending.
//
// Reduction: the CRC of what is left in the lane X is X*x^n mod P for an n-bit CRC.
// X is first brought below 2n bits by more folds, then Barrett reduction finishes:
// for A = Ah*x^n + Al the quotient is q = floor(Ah*mu / x^n) with mu = floor(x^2n / P),
// and A mod P = Al + (q*P mod x^n). mu has n+1 bits, too many for one operand for
// n = 64, but floor(Ah*mu / x^n) = floor(Ah*nu*x / x^n) with nu = floor(x^(2n-1) / P),
// which the multiplier's extra power of x supplies. Likewise P = pi*x + 1 with
// pi = floor(P / x), so q*P mod x^n = (q*pi*x mod x^n) + q.
#include "KWCore/CRCFold.h"

#include <atomic>

#if KW_CRC_CARRYLESS
#include <immintrin.h>
#endif

namespace crc_detail {

namespace {

std::atomic<CRCKernel> Kernel_Limit{CRCKernel::VPCLMUL};

CRCKernel Detect_Kernel() {
#if KW_CRC_CARRYLESS
  __builtin_cpu_init();  // the first caller may be a static initialiser
  if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1"))
    return CRCKernel::TABLE;
  if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw"))
    return CRCKernel::VPCLMUL;
  return CRCKernel::PCLMUL;
#else
  return CRCKernel::TABLE;
#endif
}

}  // namespace

CRCKernel Best_Kernel() {
  static const CRCKernel best = Detect_Kernel();
  return best;
}

CRCKernel Active_Kernel() {
  const CRCKernel limit = Kernel_Limit.load(std::memory_order_relaxed);
  const CRCKernel best = Best_Kernel();
  return limit < best ? limit : best;
}

void Limit_Kernel(CRCKernel highest) { Kernel_Limit.store(highest, std::memory_order_relaxed); }

#if KW_CRC_CARRYLESS

namespace {

// GF(2) polynomials in the plain bit order (bit d holds x^d). A CRC's generator is
// given by its width n and its low n bits; x^n is implied.
struct Generator {
  unsigned Width;
  uint64_t Low;

  constexpr uint64_t Mask() const { return Width == 64 ? ~0ull : (1ull << Width) - 1; }
};

constexpr uint64_t Reverse_Bits(uint64_t v, unsigned width) {
  uint64_t r = 0;
  for (unsigned i = 0; i < width; ++i) r |= ((v >> i) & 1) << (width - 1 - i);
  return r;
}

// x^k mod P.
constexpr uint64_t X_Pow_Mod(Generator g, unsigned k) {
  uint64_t r = 1;
  for (unsigned i = 0; i < k; ++i) {
    const bool carry = (r >> (g.Width - 1)) & 1;
    r = (r << 1) & g.Mask();
    if (carry) r ^= g.Low;
  }
  return r;
}

// floor(x^k / P); k < Width + 64 so that the quotient fits.
constexpr uint64_t X_Pow_Div(Generator g, unsigned k) {
  uint64_t remainder = 0;
  uint64_t quotient = 0;
  for (unsigned i = 0; i <= k; ++i) {
    const bool carry = (remainder >> (g.Width - 1)) & 1;
    remainder = ((remainder << 1) | (i == 0 ? 1 : 0)) & g.Mask();
    if (carry) remainder ^= g.Low;
    quotient = (quotient << 1) | (carry ? 1 : 0);
  }
  return quotient;
}

// A polynomial of degree < 64 as a reflected 64-bit operand (x^d in bit 63 - d).
constexpr uint64_t Operand(uint64_t poly) { return Reverse_Bits(poly, 64); }

struct FoldConstants {
  uint64_t Fold_2048[2];  // low half times the first, high half times the second
  uint64_t Fold_1024[2];
  uint64_t Fold_512[2];
  uint64_t Fold_128[2];
  uint64_t Reduce[2];   // brings the last lane below 2n bits (the second only for n = 32)
  uint64_t Barrett[2];  // nu, pi
};

constexpr FoldConstants Make_Fold_Constants(Generator g) {
  const unsigned n = g.Width;
  FoldConstants k{};
  k.Fold_2048[0] = Operand(X_Pow_Mod(g, 2048 + 63));
  k.Fold_2048[1] = Operand(X_Pow_Mod(g, 2048 - 1));
  k.Fold_1024[0] = Operand(X_Pow_Mod(g, 1024 + 63));
  k.Fold_1024[1] = Operand(X_Pow_Mod(g, 1024 - 1));
  k.Fold_512[0] = Operand(X_Pow_Mod(g, 512 + 63));
  k.Fold_512[1] = Operand(X_Pow_Mod(g, 512 - 1));
  k.Fold_128[0] = Operand(X_Pow_Mod(g, 128 + 63));
  k.Fold_128[1] = Operand(X_Pow_Mod(g, 128 - 1));
  // X*x^n = H*x^(64+n) + L*x^n; for n = 32 a second fold takes the 96-bit sum to 64.
  k.Reduce[0] = Operand(X_Pow_Mod(g, 64 + n - 1));
  k.Reduce[1] = Operand(X_Pow_Mod(g, 63));
  k.Barrett[0] = Operand(X_Pow_Div(g, 2 * n - 1));
  k.Barrett[1] = Operand((g.Low >> 1) | (1ull << (n - 1)));
  return k;
}

constexpr Generator CRC32_GENERATOR{32, Reverse_Bits(0xEDB88320u, 32)};
constexpr Generator CRC64_GENERATOR{64, Reverse_Bits(0xC2DC3A07BB09D9FFull, 64)};
constexpr FoldConstants CRC32_FOLD = Make_Fold_Constants(CRC32_GENERATOR);
constexpr FoldConstants CRC64_FOLD = Make_Fold_Constants(CRC64_GENERATOR);

static_assert(CRC32_GENERATOR.Low == 0x04C11DB7u);
static_assert(CRC64_GENERATOR.Low == 0xFF9B90DDE05C3B43ull);
static_assert(X_Pow_Div(CRC32_GENERATOR, 32) == 1 && X_Pow_Mod(CRC32_GENERATOR, 32) == 0x04C11DB7u);

#define KW_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))
#define KW_FOLD_512_TARGET __attribute__((target("pclmul,sse4.1,avx512f,avx512bw,vpclmulqdq")))

KW_FOLD_TARGET inline __m128i Pair(const uint64_t (&k)[2]) {
  return _mm_set_epi64x(int64_t(k[1]), int64_t(k[0]));
}

KW_FOLD_TARGET inline __m128i Fold_Lane(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Fold_Lane on each of four lanes, with the next 64 bytes added.
KW_FOLD_512_TARGET inline __m512i Fold_Lanes(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                   0x96);  // three-way XOR
}

KW_FOLD_512_TARGET inline __m512i Pair_512(const uint64_t (&k)[2]) {
  const auto lo = int64_t(k[0]);
  const auto hi = int64_t(k[1]);
  return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

// One 128-bit lane. (The plain extract leaves GCC 12 warning about its undefined
// pass-through operand.)
template <int Lane>
KW_FOLD_512_TARGET inline __m128i Lane_Of(__m512i z) {
  return _mm512_maskz_extracti32x4_epi32(0xF, z, Lane);
}

// What each kernel does to the loaded bytes before they enter the CRC.
struct Bytes_As_Is {
  KW_FOLD_TARGET static __m128i Map(__m128i v) { return v; }
  KW_FOLD_512_TARGET static __m512i Map(__m512i v) { return v; }
};

// A lower-case letter is one whose value minus 'a' is below 26, unsigned.
struct Upper_Bytes {
  // Adding 128 - 'a' puts 'a' at -128, so that one signed compare finds the range.
  KW_FOLD_TARGET static __m128i Map(__m128i v) {
    const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(128 - 'a'));
    const __m128i lower = _mm_cmplt_epi8(shifted, _mm_set1_epi8(-128 + 26));
    return _mm_xor_si128(v, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
  }
  KW_FOLD_512_TARGET static __m512i Map(__m512i v) {
    const __mmask64 lower =
        _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('a')), _mm512_set1_epi8(26));
    return _mm512_mask_sub_epi8(v, lower, v, _mm512_set1_epi8(0x20));
  }
};

struct Upper_Units {
  KW_FOLD_TARGET static __m128i Map(__m128i v) {
    const __m128i shifted = _mm_add_epi16(v, _mm_set1_epi16(int16_t(0x8000 - 'a')));
    const __m128i lower = _mm_cmplt_epi16(shifted, _mm_set1_epi16(int16_t(-0x8000 + 26)));
    return _mm_xor_si128(v, _mm_and_si128(lower, _mm_set1_epi16(0x20)));
  }
  KW_FOLD_512_TARGET static __m512i Map(__m512i v) {
    const __mmask32 lower =
        _mm512_cmplt_epu16_mask(_mm512_sub_epi16(v, _mm512_set1_epi16('a')), _mm512_set1_epi16(26));
    return _mm512_mask_sub_epi16(v, lower, v, _mm512_set1_epi16(0x20));
  }
};

template <class Mapping>
KW_FOLD_TARGET inline __m128i Load_Block(const uint8_t* p) {
  return Mapping::Map(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <class Mapping>
KW_FOLD_512_TARGET inline __m512i Load_Blocks(const uint8_t* p) {
  return Mapping::Map(_mm512_loadu_si512(p));
}

// Folds four lanes that end where `p` starts into one, then the remaining `blocks`
// (fewer than four) into that lane.
template <class Mapping>
KW_FOLD_TARGET __m128i Finish_Lanes(__m128i x0, __m128i x1, __m128i x2, __m128i x3,
                                    const uint8_t* p, size_t blocks, const FoldConstants& k) {
  const __m128i k128 = Pair(k.Fold_128);
  x1 = _mm_xor_si128(Fold_Lane(x0, k128), x1);
  x2 = _mm_xor_si128(Fold_Lane(x1, k128), x2);
  x3 = _mm_xor_si128(Fold_Lane(x2, k128), x3);
  for (; blocks > 0; --blocks, p += 16)
    x3 = _mm_xor_si128(Fold_Lane(x3, k128), Load_Block<Mapping>(p));
  return x3;
}

// Folds `blocks` (>= 4) 16-byte blocks, the first with `state` added, into one lane
// whose CRC is the CRC of all of them.
template <class Mapping>
KW_FOLD_TARGET __m128i Fold_Blocks(const uint8_t* p, size_t blocks, __m128i state,
                                   const FoldConstants& k) {
  __m128i x0 = _mm_xor_si128(Load_Block<Mapping>(p), state);
  __m128i x1 = Load_Block<Mapping>(p + 16);
  __m128i x2 = Load_Block<Mapping>(p + 32);
  __m128i x3 = Load_Block<Mapping>(p + 48);
  p += 64;
  blocks -= 4;

  const __m128i k512 = Pair(k.Fold_512);
  if (blocks >= 4) {
    // Eight lanes, 1024 bits apart, hide the multiplier's latency.
    __m128i x4 = Load_Block<Mapping>(p);
    __m128i x5 = Load_Block<Mapping>(p + 16);
    __m128i x6 = Load_Block<Mapping>(p + 32);
    __m128i x7 = Load_Block<Mapping>(p + 48);
    p += 64;
    blocks -= 4;
    const __m128i k1024 = Pair(k.Fold_1024);
    for (; blocks >= 8; blocks -= 8, p += 128) {
      x0 = _mm_xor_si128(Fold_Lane(x0, k1024), Load_Block<Mapping>(p));
      x1 = _mm_xor_si128(Fold_Lane(x1, k1024), Load_Block<Mapping>(p + 16));
      x2 = _mm_xor_si128(Fold_Lane(x2, k1024), Load_Block<Mapping>(p + 32));
      x3 = _mm_xor_si128(Fold_Lane(x3, k1024), Load_Block<Mapping>(p + 48));
      x4 = _mm_xor_si128(Fold_Lane(x4, k1024), Load_Block<Mapping>(p + 64));
      x5 = _mm_xor_si128(Fold_Lane(x5, k1024), Load_Block<Mapping>(p + 80));
      x6 = _mm_xor_si128(Fold_Lane(x6, k1024), Load_Block<Mapping>(p + 96));
      x7 = _mm_xor_si128(Fold_Lane(x7, k1024), Load_Block<Mapping>(p + 112));
    }
    x0 = _mm_xor_si128(Fold_Lane(x0, k512), x4);
    x1 = _mm_xor_si128(Fold_Lane(x1, k512), x5);
    x2 = _mm_xor_si128(Fold_Lane(x2, k512), x6);
    x3 = _mm_xor_si128(Fold_Lane(x3, k512), x7);
  }
  for (; blocks >= 4; blocks -= 4, p += 64) {
    x0 = _mm_xor_si128(Fold_Lane(x0, k512), Load_Block<Mapping>(p));
    x1 = _mm_xor_si128(Fold_Lane(x1, k512), Load_Block<Mapping>(p + 16));
    x2 = _mm_xor_si128(Fold_Lane(x2, k512), Load_Block<Mapping>(p + 32));
    x3 = _mm_xor_si128(Fold_Lane(x3, k512), Load_Block<Mapping>(p + 48));
  }
  return Finish_Lanes<Mapping>(x0, x1, x2, x3, p, blocks, k);
}

// Fold_Blocks with four 512-bit registers; shorter inputs go to Fold_Blocks.
template <class Mapping>
KW_FOLD_512_TARGET __m128i Fold_Blocks_512(const uint8_t* p, size_t blocks, __m128i state,
                                           const FoldConstants& k) {
  if (blocks < 16) return Fold_Blocks<Mapping>(p, blocks, state, k);
  __m512i z0 = _mm512_xor_si512(Load_Blocks<Mapping>(p), _mm512_zextsi128_si512(state));
  __m512i z1 = Load_Blocks<Mapping>(p + 64);
  __m512i z2 = Load_Blocks<Mapping>(p + 128);
  __m512i z3 = Load_Blocks<Mapping>(p + 192);
  p += 256;
  blocks -= 16;

  const __m512i k2048 = Pair_512(k.Fold_2048);
  for (; blocks >= 16; blocks -= 16, p += 256) {
    z0 = Fold_Lanes(z0, k2048, Load_Blocks<Mapping>(p));
    z1 = Fold_Lanes(z1, k2048, Load_Blocks<Mapping>(p + 64));
    z2 = Fold_Lanes(z2, k2048, Load_Blocks<Mapping>(p + 128));
    z3 = Fold_Lanes(z3, k2048, Load_Blocks<Mapping>(p + 192));
  }

  const __m512i k512 = Pair_512(k.Fold_512);
  z1 = Fold_Lanes(z0, k512, z1);
  z2 = Fold_Lanes(z1, k512, z2);
  z3 = Fold_Lanes(z2, k512, z3);
  for (; blocks >= 4; blocks -= 4, p += 64) z3 = Fold_Lanes(z3, k512, Load_Blocks<Mapping>(p));
  return Finish_Lanes<Mapping>(Lane_Of<0>(z3), Lane_Of<1>(z3), Lane_Of<2>(z3), Lane_Of<3>(z3), p,
                               blocks, k);
}

template <class Mapping>
KW_FOLD_TARGET __m128i Fold_With(CRCKernel kernel, const uint8_t* p, size_t blocks, __m128i state,
                                 const FoldConstants& k) {
  if (kernel == CRCKernel::VPCLMUL) return Fold_Blocks_512<Mapping>(p, blocks, state, k);
  return Fold_Blocks<Mapping>(p, blocks, state, k);
}

KW_FOLD_TARGET uint32_t Reduce_CRC32(__m128i x) {
  const FoldConstants& k = CRC32_FOLD;
  // H*x^96 folded, L*x^32 moved into place: 96 bits.
  const __m128i reduce = Pair(k.Reduce);
  const __m128i b =
      _mm_xor_si128(_mm_clmulepi64_si128(x, reduce, 0x00), _mm_slli_si128(_mm_srli_si128(x, 8), 4));
  // Its top 32 bits (low half) folded 64 bits ahead: 64 bits in the high half.
  const __m128i a = _mm_xor_si128(_mm_clmulepi64_si128(b, reduce, 0x10), b);
  const __m128i barrett = Pair(k.Barrett);
  const __m128i q = _mm_clmulepi64_si128(a, barrett, 0x01);  // in the low half's top 32 bits
  const __m128i qp = _mm_clmulepi64_si128(q, barrett, 0x10);
  const __m128i r = _mm_xor_si128(_mm_xor_si128(qp, a), _mm_slli_si128(q, 8));
  return uint32_t(_mm_extract_epi32(r, 3));
}

KW_FOLD_TARGET uint64_t Reduce_CRC64(__m128i x) {
  const FoldConstants& k = CRC64_FOLD;
  const __m128i a =
      _mm_xor_si128(_mm_clmulepi64_si128(x, Pair(k.Reduce), 0x00), _mm_srli_si128(x, 8));
  const __m128i barrett = Pair(k.Barrett);
  const __m128i q = _mm_clmulepi64_si128(a, barrett, 0x00);
  const __m128i qp = _mm_clmulepi64_si128(q, barrett, 0x10);
  const __m128i r = _mm_xor_si128(qp, a);
  return uint64_t(_mm_extract_epi64(r, 1)) ^ uint64_t(_mm_cvtsi128_si64(q));
}

}  // namespace

KW_FOLD_TARGET uint32_t Fold_CRC32_Upper(CRCKernel kernel, const uint8_t* data, size_t length,
                                         uint32_t state) {
  return Reduce_CRC32(
      Fold_With<Upper_Bytes>(kernel, data, length / 16, _mm_cvtsi32_si128(int(state)), CRC32_FOLD));
}

KW_FOLD_TARGET uint32_t Fold_CRC32(CRCKernel kernel, const uint8_t* data, size_t length, uint32_t state) {
  return Reduce_CRC32(
      Fold_With<Bytes_As_Is>(kernel, data, length / 16, _mm_cvtsi32_si128(int(state)), CRC32_FOLD));
}

KW_FOLD_TARGET uint32_t Fold_CRC32_Upper_Wide(CRCKernel kernel, const KW_wchar* text, size_t count,
                                              uint32_t state) {
  // Little-endian memory already holds each unit low byte first.
  return Reduce_CRC32(Fold_With<Upper_Units>(kernel, reinterpret_cast<const uint8_t*>(text),
                                             count / 8, _mm_cvtsi32_si128(int(state)), CRC32_FOLD));
}

KW_FOLD_TARGET uint64_t Fold_CRC64(CRCKernel kernel, const uint8_t* data, size_t length,
                                   uint64_t state) {
  return Reduce_CRC64(Fold_With<Bytes_As_Is>(kernel, data, length / 16,
                                             _mm_cvtsi64_si128(int64_t(state)), CRC64_FOLD));
}

#endif  // KW_CRC_CARRYLESS

}  // namespace crc_detail
