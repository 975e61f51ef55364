// Checksum and digest throughput over one 64 KiB buffer: the library's CRC-64 and
// case-insensitive CRC-32 against zlib's crc32, and its MD5 against Crypto++'s.
// Compare the bytes/second of one run with each other, not with earlier runs.
#include <benchmark/benchmark.h>
#include <zlib.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <random>
#include <vector>

#include "KWCore/CRC.h"
#include "KWCore/MD5.h"

namespace {

constexpr size_t BUFFER_SIZE = 64 * 1024;

// Text-like bytes, so that the case folding has letters of both cases to work on.
const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> bytes(BUFFER_SIZE);
    std::mt19937 rng(7);
    for (auto& b : bytes) b = uint8_t(' ' + rng() % 95);
    return bytes;
  }();
  return buffer;
}

void BM_Zlib_CRC32(benchmark::State& state) {
  const auto& buffer = Buffer();
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32(0, buffer.data(), uInt(buffer.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}
BENCHMARK(BM_Zlib_CRC32);

void BM_CRC64_Memory(benchmark::State& state) {
  const auto& buffer = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(CRC64_Memory(buffer.data(), buffer.size(), 0));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}
BENCHMARK(BM_CRC64_Memory);

void BM_CRC32_String_No_Case(benchmark::State& state) {
  const auto& buffer = Buffer();
  const char* text = reinterpret_cast<const char*>(buffer.data());
  for (auto _ : state) benchmark::DoNotOptimize(CRC32_String_No_Case(text, buffer.size(), 0));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}
BENCHMARK(BM_CRC32_String_No_Case);

void BM_CryptoPP_MD5(benchmark::State& state) {
  const auto& buffer = Buffer();
  uint8_t digest[16];
  for (auto _ : state) {
    CryptoPP::Weak::MD5 md5;
    md5.CalculateDigest(digest, buffer.data(), buffer.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}
BENCHMARK(BM_CryptoPP_MD5);

void BM_MD5_Memory(benchmark::State& state) {
  const auto& buffer = Buffer();
  uint8_t digest[MD5_DIGEST_SIZE];
  for (auto _ : state) {
    MD5_Memory(buffer.data(), buffer.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}
BENCHMARK(BM_MD5_Memory);

}  // namespace

BENCHMARK_MAIN();
