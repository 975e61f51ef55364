// Packing a 64 MiB dump: Zip_Dump_File (blocks read, deflated and encrypted with the
// dump password) against minizip's own plain deflate of the same file read whole into
// one buffer. BM_DumpZip_Ratio runs both in each iteration, in alternating order, and
// reports the median of the iterations' time ratios as "zip/minizip" (goal: 1.25 or
// less).
#include <benchmark/benchmark.h>
#include <minizip/zip.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "KWCrash/DumpZip.h"

namespace {

// Both timing functions read the same generated file from one temporary folder, and each returns
// the seconds of one whole run, file access included. Folder() makes that folder on first use, and
// the three benchmarks share it until the process exits. Two benchmarks report each side alone;
// the third pairs the runs, so that slow drifts in the machine's speed largely cancel in the
// ratio.
constexpr size_t DUMP_SIZE = 64u << 20;

// A dump-like mix: runs of zero pages, repeated structures and random bytes.
struct DumpFolder {
  DumpFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kwbench-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string;
    // Path keeps its own copy of the result.
    Path = mkdtemp(pattern.data());
    std::vector<uint8_t> bytes(DUMP_SIZE);
    // The fixed seed gives the same bytes in every run, so figures from different runs compare the
    // same input.
    std::mt19937_64 random(42);
    for (size_t at = 0; at < DUMP_SIZE; at += 4096) {
      // On average a quarter of the pages are zeros, a quarter hold values that rise by 8 per
      // word, and half are random and hardly compress, since kinds 2 and 3 share the last branch.
      // The second word of a kind 1 page is 0x00007F0000000008.
      const int kind = int(random() % 4);
      for (size_t i = 0; i < 4096; i += 8) {
        const uint64_t value = kind == 0 ? 0 : kind == 1 ? (0x00007F0000000000ull + i) : random();
        std::memcpy(&bytes[at + i], &value, 8);
      }
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before either packer opens it.
    std::ofstream(Path + "/bench.dmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ~DumpFolder() { std::filesystem::remove_all(Path); }
  std::string Path;
};

DumpFolder& Folder() {
  static DumpFolder folder;
  return folder;
}

double Time_Ours() {
  const auto start = std::chrono::steady_clock::now();
  if (!Zip_Dump_File((Folder().Path + "/bench.dmp").c_str())) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Time_Minizip() {
  const auto start = std::chrono::steady_clock::now();
  std::ifstream in(Folder().Path + "/bench.dmp", std::ios::binary);
  std::vector<char> buffer(DUMP_SIZE);
  in.read(buffer.data(), std::streamsize(buffer.size()));
  zipFile zip = zipOpen64((Folder().Path + "/plain.zip").c_str(), APPEND_STATUS_CREATE);
  zip_fileinfo info{};
  // Negative window bits select raw deflate without a zlib header, which is the form a zip entry
  // holds. The null password leaves the entry unencrypted.
  zipOpenNewFileInZip3(zip, "bench.dmp", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                       Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0);
  zipWriteInFileInZip(zip, buffer.data(), unsigned(buffer.size()));
  zipCloseFileInZip(zip);
  zipClose(zip, nullptr);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DumpZip_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Time_Ours());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(DUMP_SIZE));
}

void BM_DumpZip_Minizip(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Time_Minizip());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(DUMP_SIZE));
}

void BM_DumpZip_Ratio(benchmark::State& state) {
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double ours = 0, baseline = 0;
    if (ours_first) {
      ours = Time_Ours();
      baseline = Time_Minizip();
    } else {
      baseline = Time_Minizip();
      ours = Time_Ours();
    }
    // Swapping the order shares out the effects of running second, such as a warmer file cache,
    // between both sides.
    ours_first = !ours_first;
    ratios.push_back(ours / baseline);
  }
  std::sort(ratios.begin(), ratios.end());
  // With five iterations this is index 2, the third smallest ratio, so one disturbed iteration
  // cannot move the result far.
  state.counters["zip/minizip"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

BENCHMARK(BM_DumpZip_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DumpZip_Minizip)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DumpZip_Ratio)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
