// Typed chunk values against cereal's binary archive: a million mixed values (Int32,
// Float, Int64, Bool, a short String, Vector3, Time, Pointer) written into a memory
// file through a typed chunk writer and read back through a reader, beside the same
// values through cereal's BinaryOutputArchive / BinaryInputArchive over a string
// stream. BM_ChunkValuesVsCereal times both in each iteration and reports ours over
// cereal's as ratio_vs_cereal (the figure to read; 1 means equal speed). Goal: at most
// 1.5 (the chunk form carries a type and size per value, which cereal's raw stream
// does not).
#include <benchmark/benchmark.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"

// cereal finds this by argument-dependent lookup: beside Vector3, in the global namespace.
template <class Archive>
void serialize(Archive& archive, Vector3& v) {
  archive(v.X, v.Y, v.Z);
}

namespace {

constexpr int32_t VALUE_COUNT = 1000000;
// Eight values per record.
constexpr int32_t RECORD_COUNT = VALUE_COUNT / 8;

struct Record {
  int32_t I32;
  float F;
  int64_t I64;
  bool B;
  std::string S;
  Vector3 V;
  uint64_t Time;
  uint32_t Key;
};

const std::vector<Record>& Records() {
  static const std::vector<Record> records = [] {
    std::vector<Record> out(RECORD_COUNT);
    for (int32_t i = 0; i < RECORD_COUNT; ++i) {
      out[size_t(i)] = Record{i * 7 - 3000,
                              float(i) * 0.25f,
                              int64_t(i) * 123456789ll,
                              (i & 1) != 0,
                              "name_" + std::to_string(i % 100),
                              Vector3(float(i), 1.5f, -2.0f),
                              uint64_t(i) << 20,
                              uint32_t(i + 1)};
    }
    return out;
  }();
  return records;
}

// Records are grouped 1000 to a leaf chunk, as savers group fields.
bool Chunk_Round_Trip(MemoryFileClass& file) {
  file.Close();
  file.Open(FileClass::MODE_WRITE);
  {
    ChunkFile::ChunkFileWriterClass writer(&file, ChunkFile::CHUNK_FLAG_TYPED);
    const std::vector<Record>& records = Records();
    for (size_t i = 0; i < records.size(); ++i) {
      if (i % 1000 == 0) {
        if (i > 0) writer.Close_Chunk();
        writer.Open_Chunk(uint32_t(i / 1000));
      }
      const Record& r = records[i];
      writer.Write_Int32(r.I32);
      writer.Write_Float(r.F);
      writer.Write_Int64(r.I64);
      writer.Write_Bool(r.B);
      writer.Write_String(r.S);
      writer.Write_Vector3(r.V);
      writer.Write_Time(KWTimeType::From_UInt64(r.Time));
      writer.Write_Pointer(r.Key);
    }
    writer.Close_Chunk();
    if (!writer.Finish()) return false;
  }
  file.Seek(0, FILE_SEEK_BEGIN);
  ChunkFile::ChunkFileReaderClass reader(&file);
  int64_t sum = 0;
  Record r;
  KWTimeType time;
  int32_t count = 0;
  while (reader.Open_Chunk()) {
    while (reader.Get_Chunk_Bytes_Left() > 0) {
      bool ok = reader.Read_Int32(r.I32) && reader.Read_Float(r.F) && reader.Read_Int64(r.I64) &&
                reader.Read_Bool(r.B) && reader.Read_String(r.S) && reader.Read_Vector3(r.V) &&
                reader.Read_Time(time) && reader.Read_Pointer(r.Key);
      if (!ok) return false;
      sum += r.I32 + r.I64 + int64_t(r.Key);
      ++count;
    }
    reader.Close_Chunk();
  }
  benchmark::DoNotOptimize(sum);
  return count == RECORD_COUNT;
}

bool Cereal_Round_Trip() {
  std::ostringstream out(std::ios::binary);
  {
    cereal::BinaryOutputArchive archive(out);
    for (const Record& r : Records()) archive(r.I32, r.F, r.I64, r.B, r.S, const_cast<Vector3&>(r.V), r.Time, r.Key);
  }
  std::istringstream in(out.str(), std::ios::binary);
  cereal::BinaryInputArchive archive(in);
  int64_t sum = 0;
  Record r;
  for (int32_t i = 0; i < RECORD_COUNT; ++i) {
    archive(r.I32, r.F, r.I64, r.B, r.S, r.V, r.Time, r.Key);
    sum += r.I32 + r.I64 + int64_t(r.Key);
  }
  benchmark::DoNotOptimize(sum);
  return true;
}

void BM_ChunkValues(benchmark::State& state) {
  Records();
  MemoryFileClass file;
  for (auto _ : state)
    if (!Chunk_Round_Trip(file)) state.SkipWithError("chunk round trip failed");
  state.SetItemsProcessed(int64_t(state.iterations()) * VALUE_COUNT);
}
BENCHMARK(BM_ChunkValues)->Unit(benchmark::kMillisecond);

void BM_CerealBinary(benchmark::State& state) {
  Records();
  for (auto _ : state) Cereal_Round_Trip();
  state.SetItemsProcessed(int64_t(state.iterations()) * VALUE_COUNT);
}
BENCHMARK(BM_CerealBinary)->Unit(benchmark::kMillisecond);

void BM_ChunkValuesVsCereal(benchmark::State& state) {
  Records();
  MemoryFileClass file;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!Chunk_Round_Trip(file)) state.SkipWithError("chunk round trip failed");
    const auto middle = std::chrono::steady_clock::now();
    Cereal_Round_Trip();
    const auto end = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(middle - start).count();
    theirs += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["ratio_vs_cereal"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_ChunkValuesVsCereal)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
