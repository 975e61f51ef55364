// Checksum and digest throughput over one 64 KiB buffer.
//
// Each CRC benchmark times the library's routine and a peer alternately over the
// same bytes and reports the peer's median time per call over ours as a counter, so
// that every figure is a ratio within one run; above 1 means faster than the peer.
// Peers: "vs_zlib" zlib's crc32; "vs_isal" ISA-L's crc64_ecma_refl (a different
// polynomial of the same width, computed the same way); "vs_isal_by8" its kernel with
// 128-bit lanes. The case-folded forms and the CRC-64 run once per kernel, the slower
// ones forced, as on a CPU without the faster ones. MD5 runs against Crypto++'s the same
// way ("vs_cryptopp"). Compare figures within one run, never with earlier runs.
// Goals (peer over ours, so higher is better): vs_zlib at least 1.0 on the fastest
// kernel; vs_isal and vs_isal_by8 at least 0.8 (ISA-L's hand-written kernels are the
// ceiling); vs_cryptopp at least 1.0.
#include <benchmark/benchmark.h>
#include <zlib.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#if KW_HAVE_ISAL
#include <immintrin.h>
#include <isa-l/crc64.h>
#endif

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "KWCore/CRC.h"
#include "KWCore/CRCFold.h"
#include "KWCore/MD5.h"

namespace {

constexpr size_t BUFFER_SIZE = 64 * 1024;

// Text-like bytes, so that the case folding has letters of both cases to work on; a
// terminator follows the 64 KiB for the C-string forms.
const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> bytes(BUFFER_SIZE + 1, 0);
    std::mt19937 rng(7);
    for (size_t i = 0; i < BUFFER_SIZE; ++i) bytes[i] = uint8_t(' ' + rng() % 95);
    return bytes;
  }();
  return buffer;
}

const char* Text() { return reinterpret_cast<const char*>(Buffer().data()); }
const KW_wchar* Units() { return reinterpret_cast<const KW_wchar*>(Buffer().data()); }

uint32_t Zlib_CRC32() { return uint32_t(crc32(0, Buffer().data(), uInt(BUFFER_SIZE))); }

double Median(std::vector<double>& values) {
  if (values.empty()) return 0;
  auto middle = values.begin() + ptrdiff_t(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Runs `ours` and `peer` in turn, each first every other iteration. The benchmark's
// time is ours alone; the counter is the peer's median time per call over ours, which
// a shared, busy machine disturbs less than the totals do.
template <class Ours, class Peer>
void Run_Against(benchmark::State& state, const char* counter, Ours ours, Peer peer) {
  using Clock = std::chrono::steady_clock;
  auto time = [](auto function) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(function());
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> ours_times;
  std::vector<double> peer_times;
  bool ours_first = true;
  for (auto _ : state) {
    double ours_time;
    if (ours_first) {
      ours_time = time(ours);
      peer_times.push_back(time(peer));
    } else {
      peer_times.push_back(time(peer));
      ours_time = time(ours);
    }
    ours_first = !ours_first;
    ours_times.push_back(ours_time);
    state.SetIterationTime(ours_time);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUFFER_SIZE));
  const double ours_median = Median(ours_times);
  state.counters[counter] = ours_median > 0 ? Median(peer_times) / ours_median : 0;
}

void BM_Zlib_CRC32(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Zlib_CRC32());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUFFER_SIZE));
}
BENCHMARK(BM_Zlib_CRC32);

void BM_CRC32_Update(benchmark::State& state) {
  Run_Against(
      state, "vs_zlib", [] { return CRC32_Update(Text(), BUFFER_SIZE, 0); }, Zlib_CRC32);
}
BENCHMARK(BM_CRC32_Update)->UseManualTime();

void BM_CRC_Memory(benchmark::State& state) {
  Run_Against(
      state, "vs_zlib", [] { return CRC_Memory(Text(), BUFFER_SIZE); }, Zlib_CRC32);
}
BENCHMARK(BM_CRC_Memory)->UseManualTime();

void BM_CRC_String(benchmark::State& state) {
  Run_Against(
      state, "vs_zlib", [] { return CRC_String(Text()); }, Zlib_CRC32);
}
BENCHMARK(BM_CRC_String)->UseManualTime();

// The case-folded forms and the CRC-64 run once per kernel, capped at the one named;
// the label says which kernel ran, since a CPU may lack the faster ones.
const char* Kernel_Name(crc_detail::CRCKernel kernel) {
  switch (kernel) {
    case crc_detail::CRCKernel::TABLE:
      return "table";
    case crc_detail::CRCKernel::PCLMUL:
      return "pclmul";
    case crc_detail::CRCKernel::VPCLMUL:
      return "vpclmul";
  }
  return "?";
}

template <class Ours, class Peer>
void Run_Kernel_Against(benchmark::State& state, crc_detail::CRCKernel highest, const char* counter,
                        Ours ours, Peer peer) {
  crc_detail::Kernel_Limit_Scope limit(highest);
  state.SetLabel(Kernel_Name(crc_detail::Active_Kernel()));
  Run_Against(state, counter, ours, peer);
}

#define KW_BENCH_EACH_KERNEL(function)                                                   \
  BENCHMARK_CAPTURE(function, fastest, crc_detail::CRCKernel::VPCLMUL)->UseManualTime(); \
  BENCHMARK_CAPTURE(function, pclmul, crc_detail::CRCKernel::PCLMUL)->UseManualTime();   \
  BENCHMARK_CAPTURE(function, table, crc_detail::CRCKernel::TABLE)->UseManualTime()

void BM_CRC32_String_No_Case(benchmark::State& state, crc_detail::CRCKernel highest) {
  Run_Kernel_Against(
      state, highest, "vs_zlib", [] { return CRC32_String_No_Case(Text(), BUFFER_SIZE, 0); },
      Zlib_CRC32);
}
KW_BENCH_EACH_KERNEL(BM_CRC32_String_No_Case);

void BM_CRC32_Wide_No_Case(benchmark::State& state, crc_detail::CRCKernel highest) {
  Run_Kernel_Against(
      state, highest, "vs_zlib", [] { return CRC32_Wide_No_Case(Units(), BUFFER_SIZE / 2, 0); },
      Zlib_CRC32);
}
KW_BENCH_EACH_KERNEL(BM_CRC32_Wide_No_Case);

#if KW_HAVE_ISAL
// ISA-L's AVX-512 CRC returns with the upper halves of the vector registers still in
// use (no VZEROUPPER), which makes the legacy-SSE code run after it, ours included,
// pay a transition on every instruction. Clear them as compiled code does on return.
__attribute__((target("avx"))) void Clear_Upper_Halves() { _mm256_zeroupper(); }

uint64_t ISAL_CRC64() {
  static const bool has_avx = __builtin_cpu_supports("avx");
  const uint64_t crc = crc64_ecma_refl(0, Buffer().data(), BUFFER_SIZE);
  if (has_avx) Clear_Upper_Halves();
  return crc;
}

void BM_CRC64_Memory(benchmark::State& state, crc_detail::CRCKernel highest) {
  Run_Kernel_Against(
      state, highest, "vs_isal", [] { return CRC64_Memory(Buffer().data(), BUFFER_SIZE, 0); },
      ISAL_CRC64);
}
KW_BENCH_EACH_KERNEL(BM_CRC64_Memory);

// The 128-bit-lane kernel against ISA-L's own one: the pair that meets on CPUs
// without VPCLMULQDQ.
void BM_CRC64_Memory_128_Bit_Lanes(benchmark::State& state) {
  if (crc_detail::Best_Kernel() < crc_detail::CRCKernel::PCLMUL) {
    state.SkipWithError("this CPU has no PCLMULQDQ");
    return;
  }
  Run_Kernel_Against(
      state, crc_detail::CRCKernel::PCLMUL, "vs_isal_by8",
      [] { return CRC64_Memory(Buffer().data(), BUFFER_SIZE, 0); },
      [] { return crc64_ecma_refl_by8(0, Buffer().data(), BUFFER_SIZE); });
}
BENCHMARK(BM_CRC64_Memory_128_Bit_Lanes)->UseManualTime();
#else
// Without ISA-L the rate alone is shown.
void BM_CRC64_Memory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CRC64_Memory(Buffer().data(), BUFFER_SIZE, 0));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUFFER_SIZE));
}
BENCHMARK(BM_CRC64_Memory);
#endif

void BM_MD5_Memory(benchmark::State& state) {
  uint8_t digest[MD5_DIGEST_SIZE];
  uint8_t peer_digest[16];
  Run_Against(
      state, "vs_cryptopp",
      [&] {
        MD5_Memory(Buffer().data(), BUFFER_SIZE, digest);
        return digest[0];
      },
      [&] {
        CryptoPP::Weak::MD5 md5;
        md5.CalculateDigest(peer_digest, Buffer().data(), BUFFER_SIZE);
        return peer_digest[0];
      });
}
BENCHMARK(BM_MD5_Memory)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
