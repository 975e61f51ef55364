// Checksum and digest throughput over one 64 KiB buffer.
//
// Each CRC benchmark times the library's routine and a peer alternately over the same
// bytes and reports the peer's time over ours as a counter ("vs_zlib": zlib's crc32,
// "vs_isal": ISA-L's crc64_ecma_refl, a different polynomial of the same width and
// method), so that every figure is a ratio within one run; above 1 means faster than
// the peer. The case-folded forms and the CRC-64 run once with each kernel, slower
// ones forced, as on a CPU without the faster ones. MD5 is compared with Crypto++'s by rate.
// Compare figures within one run, never with earlier runs.
#include <benchmark/benchmark.h>
#include <zlib.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#if KW_HAVE_ISAL
#include <isa-l/crc64.h>
#endif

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

// Runs `ours` and `peer` in turn, each first every other iteration. The benchmark's
// time is ours alone; the counter is the peer's time over ours.
template <class Ours, class Peer>
void Run_Against(benchmark::State& state, const char* counter, Ours ours, Peer peer) {
  using Clock = std::chrono::steady_clock;
  double ours_seconds = 0;
  double peer_seconds = 0;
  bool ours_first = true;
  for (auto _ : state) {
    auto time = [](auto function) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(function());
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    double ours_time;
    if (ours_first) {
      ours_time = time(ours);
      peer_seconds += time(peer);
    } else {
      peer_seconds += time(peer);
      ours_time = time(ours);
    }
    ours_first = !ours_first;
    ours_seconds += ours_time;
    state.SetIterationTime(ours_time);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUFFER_SIZE));
  state.counters[counter] = ours_seconds > 0 ? peer_seconds / ours_seconds : 0;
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
uint64_t ISAL_CRC64() { return crc64_ecma_refl(0, Buffer().data(), BUFFER_SIZE); }

void BM_CRC64_Memory(benchmark::State& state, crc_detail::CRCKernel highest) {
  Run_Kernel_Against(
      state, highest, "vs_isal", [] { return CRC64_Memory(Buffer().data(), BUFFER_SIZE, 0); },
      ISAL_CRC64);
}
KW_BENCH_EACH_KERNEL(BM_CRC64_Memory);
#else
// Without ISA-L the rate alone is shown.
void BM_CRC64_Memory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CRC64_Memory(Buffer().data(), BUFFER_SIZE, 0));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUFFER_SIZE));
}
BENCHMARK(BM_CRC64_Memory);
#endif

void BM_CryptoPP_MD5(benchmark::State& state) {
  uint8_t digest[16];
  for (auto _ : state) {
    CryptoPP::Weak::MD5 md5;
    md5.CalculateDigest(digest, Buffer().data(), BUFFER_SIZE);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUFFER_SIZE));
}
BENCHMARK(BM_CryptoPP_MD5);

void BM_MD5_Memory(benchmark::State& state) {
  uint8_t digest[MD5_DIGEST_SIZE];
  for (auto _ : state) {
    MD5_Memory(Buffer().data(), BUFFER_SIZE, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUFFER_SIZE));
}
BENCHMARK(BM_MD5_Memory);

}  // namespace

BENCHMARK_MAIN();
