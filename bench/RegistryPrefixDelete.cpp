// A prefix delete of a key's values: RegistryKeyClass::Delete_Values_With_Prefix, one
// change of the key (one read, one rewrite, one fsync of the file and its folder),
// beside the one-by-one deletes it replaced (RegistryStoreKey::Delete_Value for each
// match, last first: a whole read-modify-write with its fsyncs per value). Each sample
// puts the same key file in place, untimed, then times the delete in wall-clock time:
// the baseline's cost is mostly waiting for its fsyncs, which CPU time would not see.
// BM_PrefixDelete_Ratio: 200 matches among 200 other values, sides alternating; the
// counter prefix/one_by_one is the median of ours over theirs. Goal: at most 0.05 (one
// rewrite against 200). BM_PrefixDelete/4000: the time of one delete of 4,000 matches
// among 100 others (the one-by-one deletes took about 36 s on ext4).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AlternatingRatio.h"
#include "KWCore/RegistryKey.h"
#include "platform/RegistryStore.h"

namespace {

constexpr char KEY_PATH[] = "Software\\Bench\\PrefixDelete";

// The store's root: a folder of its own for the run, removed at exit.
struct BenchRegistryRoot {
  BenchRegistryRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kwbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    Path = pattern;
    setenv("KW_REGISTRY_ROOT", Path.c_str(), 1);
  }
  ~BenchRegistryRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  std::string Path;
};

std::unique_ptr<RegistryStoreKey> Open_Key() {
  static BenchRegistryRoot root;
  std::unique_ptr<RegistryStoreKey> key;
  if (RegistryStoreKey::Open(REGISTRY_ROOT_CURRENT_USER, KEY_PATH, true, false, key) !=
      ERROR_SUCCESS) {
    std::abort();
  }
  return key;
}

// "p<i>" DWORDs, each followed by others while they last: the key file as the store
// writes it.
std::vector<uint8_t> Key_File(int matches, int others) {
  std::vector<RegistryValueStruct> values;
  for (int i = 0; i < matches || i < others; ++i) {
    if (i < matches) values.push_back({"p" + std::to_string(i), REG_DWORD, {1, 0, 0, 0}});
    if (i < others) values.push_back({"other" + std::to_string(i), REG_DWORD, {2, 0, 0, 0}});
  }
  std::vector<uint8_t> bytes;
  Serialize_Registry_Value_File(values, bytes);
  return bytes;
}

void Put_In_Place(const RegistryStoreKey& key, const std::vector<uint8_t>& bytes) {
  std::ofstream(key.Get_Folder() + "/.values", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

double Wall_Nanoseconds() { return Clock_Nanoseconds(CLOCK_MONOTONIC); }

double Time_Prefix_Delete(const RegistryStoreKey& store, const std::vector<uint8_t>& file) {
  Put_In_Place(store, file);
  RegistryKeyClass key;
  key.Open_Or_Create(KEY_PATH, false, true, false);
  const double start = Wall_Nanoseconds();
  const bool matched = key.Delete_Values_With_Prefix("p", true);
  const double took = Wall_Nanoseconds() - start;
  if (!matched) std::abort();
  return took;
}

double Time_One_By_One(const RegistryStoreKey& store, const std::vector<uint8_t>& file) {
  Put_In_Place(store, file);
  std::vector<RegistryValueStruct> values;
  const double start = Wall_Nanoseconds();
  store.Read_All_Values(values);
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (it->Name.compare(0, 1, "p") == 0) store.Delete_Value(it->Name.c_str());
  }
  return Wall_Nanoseconds() - start;
}

void BM_PrefixDelete_Ratio(benchmark::State& state) {
  const auto store = Open_Key();
  const std::vector<uint8_t> file = Key_File(200, 200);
  Run_Alternating_Measured_Ratio(
      state, "prefix/one_by_one", [&] { return Time_Prefix_Delete(*store, file); },
      [&] { return Time_One_By_One(*store, file); });
}
BENCHMARK(BM_PrefixDelete_Ratio)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PrefixDelete(benchmark::State& state) {
  const auto store = Open_Key();
  const std::vector<uint8_t> file = Key_File(int(state.range(0)), 100);
  for (auto _ : state) state.SetIterationTime(Time_Prefix_Delete(*store, file) / 1e9);
}
BENCHMARK(BM_PrefixDelete)->Arg(4000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
