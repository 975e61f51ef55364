// The packet compressor beside zlib's one-shot compress2/uncompress at level 9, one
// packet at a time, on game-like packets (entity updates: ids, quantised positions and
// small deltas). Each iteration compresses and decompresses the whole set with ours,
// then with the baseline. The counters to read:
//   speed_vs_zlib  ours over zlib's bytes per second (goal >= 1)
//   size_vs_zlib   our compressed bytes over zlib's (goal <= 1.02)
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "KWCore/RefCount.h"
#include "KWNet/PacketCompressor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fixed seed gives the same 200 packets on every run. Each has 20 to 79 records of 12 bytes,
// so 240 to 948 bytes.
std::vector<Bytes> Game_Packets() {
  std::mt19937 rng(2024);
  std::vector<Bytes> packets;
  for (int p = 0; p < 200; ++p) {
    Bytes packet;
    const int entities = 20 + int(rng() % 60);
    uint32_t id = 1000 + rng() % 50;
    for (int e = 0; e < entities; ++e) {
      // Ids rise by 1 to 3 and stay below 1,300, so the two id bytes in the record hold them
      // whole.
      id += 1 + rng() % 3;
      const uint16_t x = uint16_t(2000 + (rng() % 200)), y = uint16_t(3000 + (rng() % 200));
      // Values go in low byte first: x = 2100 (0x0834) is stored as 0x34, 0x08. The high bytes
      // hardly vary, which gives the compressors repeats to find.
      const uint8_t record[] = {uint8_t(id), uint8_t(id >> 8), 0x01, 0x00, uint8_t(x), uint8_t(x >> 8),
                                uint8_t(y), uint8_t(y >> 8), uint8_t(rng() % 4), 0, 0, 0x64};
      packet.insert(packet.end(), record, record + sizeof record);
    }
    packets.push_back(std::move(packet));
  }
  return packets;
}

// Both sides round-trip the same packets through the same two buffers, whose 32,768 bytes far
// exceed the largest packet. Times and sizes are summed over all iterations, so the ratios are of
// totals, not medians.
void BM_CompressorVsZlib(benchmark::State& state) {
  const std::vector<Bytes> packets = Game_Packets();
  RefCountPtr<ZLibCompressor> sender(new ZLibCompressor);
  RefCountPtr<ZLibCompressor> receiver(new ZLibCompressor);
  // The same level as the baseline's compress2 call; otherwise neither ratio would compare like
  // with like.
  sender->Set_Compression_Level(9);
  Bytes compressed(0x8000);
  Bytes plain(0x8000);
  double ours_seconds = 0, baseline_seconds = 0, bytes = 0, ours_size = 0, baseline_size = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const Bytes& packet : packets) {
      uint32_t size = uint32_t(compressed.size());
      if (!sender->Compress(packet.data(), uint32_t(packet.size()), compressed.data(), size)) std::abort();
      uint32_t out = uint32_t(plain.size());
      if (!receiver->Decompress(compressed.data(), size, plain.data(), out) || out != packet.size())
        std::abort();
      ours_size += size;
    }
    const auto middle = std::chrono::steady_clock::now();
    for (const Bytes& packet : packets) {
      // compress2 reads the buffer's capacity from size and overwrites it with the compressed
      // length, so it is set afresh for each packet.
      uLongf size = uLongf(compressed.size());
      if (compress2(compressed.data(), &size, packet.data(), uLong(packet.size()), 9) != Z_OK) std::abort();
      uLongf out = uLongf(plain.size());
      if (uncompress(plain.data(), &out, compressed.data(), size) != Z_OK || out != packet.size())
        std::abort();
      baseline_size += double(size);
    }
    const auto end = std::chrono::steady_clock::now();
    ours_seconds += std::chrono::duration<double>(middle - start).count();
    baseline_seconds += std::chrono::duration<double>(end - middle).count();
    // Counted after the last time stamp, so this loop is in neither side's time.
    for (const Bytes& packet : packets) bytes += double(packet.size());
  }
  state.counters["ours_bytes_per_second"] = ours_seconds > 0 ? bytes / ours_seconds : 0;
  state.counters["zlib_bytes_per_second"] = baseline_seconds > 0 ? bytes / baseline_seconds : 0;
  // Both sides handle the same bytes, so the inverse ratio of times is the ratio of speeds: 2 s
  // against zlib's 3 s gives 1.5.
  state.counters["speed_vs_zlib"] = ours_seconds > 0 ? baseline_seconds / ours_seconds : 0;
  // Here ours is on top, so smaller is better: 510 bytes against 500 gives 1.02.
  state.counters["size_vs_zlib"] = baseline_size > 0 ? ours_size / baseline_size : 0;
}
BENCHMARK(BM_CompressorVsZlib)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
