// A bool grid load keeps what the row's runs need, not one range per range entry chunk:
// empty entries keep nothing and ranges that overlap or touch the row's last range widen
// it, so a deflated file of repeated entries costs no more memory per stored byte than a
// plain one, and the ranges one load keeps have a named bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "KWFile/ChunkFile.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "KWMath/SparseBoolGrid.h"
#include "testing/PeakMemory.h"

namespace sparse_bool_grid_load_cost_test {

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;
using Bytes = std::vector<uint8_t>;

// A grid of one row whose data chunk holds `count` range entries: entry i holds
// `range(i)`, or nothing (an empty entry) when `range` is empty.
Bytes Repeated_Range_Save(uint32_t flags, uint32_t count, const std::function<RangeClass(uint32_t)>& range = {}) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass w(&file, flags);
    const int32_t fields[6] = {8, 1, 0, 7, 0, 0};
    bool ok = w.Open_Chunk(0);
    for (uint8_t id = 0; id < 6; ++id) ok = ok && w.Open_Micro_Chunk(id) && w.Write_Int32(fields[id]) && w.Close_Micro_Chunk();
    ok = ok && w.Close_Chunk() && w.Open_Chunk(1) && w.Open_Chunk(2) && w.Open_Chunk(3) && w.Open_Micro_Chunk(6) &&
         w.Write_UInt32(0) && w.Close_Micro_Chunk() && w.Close_Chunk() && w.Open_Chunk(4);
    for (uint32_t i = 0; ok && i < count; ++i) ok = w.Open_Chunk(12) && (!range || range(i).Save(w)) && w.Close_Chunk();
    ok = ok && w.Close_Chunk() && w.Close_Chunk() && w.Close_Chunk();
    EXPECT_TRUE(ok && w.Finish());
  }
  return Bytes(file.Get_Buffer(), file.Get_Buffer() + file.Size());
}

// What one load of `bytes` raises the memory by: the peak resident growth in a child
// with the library's allocator; with a sanitizer's, the bytes it counts as handed out
// while the reader and the grid are still held.
double Load_Peak_Growth(const Bytes& bytes) {
  auto load = [&bytes] {
    MemoryFileClass file;
    file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
    ChunkFileReaderClass reader(&file);
    SparseBoolGridClass grid;
    grid.Load(reader);
    return peak_memory::Allocated_Bytes();
  };
#if !defined(KW_SYSTEM_ALLOCATOR)
  return peak_memory::Child_Peak_Growth([&] { load(); });
#else
  const size_t before = peak_memory::Allocated_Bytes();
  return double(load()) - double(before);
#endif
}

TEST(SparseBoolGridLoadCost, EmptyEntriesKeepNothingSoMemoryPerStoredByteStaysWithinAPlainFiles) {
#if defined(KW_TSAN)
  GTEST_SKIP() << "one thread's load of a million entries, whose cost ThreadSanitizer multiplies past minutes";
#endif
  const uint32_t count = 1u << 20;
  struct Case {
    const char* Name;
    uint32_t Flags;
  };
  double per_byte[2] = {0, 0};
  const Case cases[2] = {{"zlib", ChunkFile::CHUNK_ENCODING_ZLIB}, {"plain", 0u}};
  for (int i = 0; i < 2; ++i) {
    // The same file without its entries gives what a load of this encoding costs anyway
    // (the reader's and the inflater's buffers).
    const Bytes bytes = Repeated_Range_Save(cases[i].Flags, count);
    const double growth = Load_Peak_Growth(bytes);
    const double base = Load_Peak_Growth(Repeated_Range_Save(cases[i].Flags, 0));
    ASSERT_GT(growth, 0) << cases[i].Name;
    per_byte[i] = std::max(0.0, growth - base) / double(bytes.size());
    std::printf("%s: stored %zu bytes, peak memory +%.1f MiB (without the entries +%.1f MiB), %.1f bytes per "
                "stored byte\n",
                cases[i].Name, bytes.size(), growth / 1048576.0, base / 1048576.0, per_byte[i]);
  }
  EXPECT_LE(per_byte[0], 8 * per_byte[1] + 8) << "peak memory per stored byte, deflated against plain";
}

TEST(SparseBoolGridLoadCost, RangesThatOverlapOrTouchTheLastOneWidenItAndKeptRangesAreBounded) {
#if defined(KW_TSAN)
  GTEST_SKIP() << "one thread's load of a million entries, whose cost ThreadSanitizer multiplies past minutes";
#endif
  struct Case {
    const char* Name;
    uint32_t Count;
    std::function<RangeClass(uint32_t)> Range;
    bool Loads;
    std::vector<RangeClass> Kept;  // unchecked when the load fails
  };
  const uint32_t bound = SparseBoolGridClass::MAX_LOAD_RANGES;
  const Case cases[] = {
      {"one range repeated", 1u << 16, [](uint32_t) { return RangeClass(2, 5); }, true, {RangeClass(2, 5)}},
      {"reversed ranges", 1u << 16, [](uint32_t i) { return RangeClass(7, int32_t(i % 7)); }, true, {}},
      {"touching runs", 8, [](uint32_t i) { return RangeClass(int32_t(i), int32_t(i)); }, true, {RangeClass(0, 7)}},
      {"overlapping, growing left", 3, [](uint32_t i) { return RangeClass(5 - int32_t(i), 5); }, true,
       {RangeClass(3, 5)}},
      {"disjoint runs keep their order", 3, [](uint32_t i) { return RangeClass(6 - 3 * int32_t(i), 6 - 3 * int32_t(i)); },
       true, {RangeClass(6, 6), RangeClass(3, 3), RangeClass(0, 0)}},
      {"disjoint runs up to the bound", bound, [](uint32_t i) { return RangeClass(2 * int32_t(i), 2 * int32_t(i)); },
       true, {}},
      {"disjoint runs past the bound", bound + 1,
       [](uint32_t i) { return RangeClass(2 * int32_t(i), 2 * int32_t(i)); }, false, {}},
  };
  for (const Case& c : cases) {
    const Bytes bytes = Repeated_Range_Save(ChunkFile::CHUNK_ENCODING_ZLIB, c.Count, c.Range);
    MemoryFileClass file;
    file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
    ChunkFileReaderClass reader(&file);
    SparseBoolGridClass grid;
    EXPECT_EQ(grid.Load(reader), c.Loads) << c.Name;
    const auto& row = grid.Get_Row(0);
    EXPECT_LE(row.size(), size_t(bound)) << c.Name;
    if (!c.Loads) continue;
    if (c.Count == bound) {
      EXPECT_EQ(row.size(), size_t(bound)) << c.Name;
      continue;
    }
    std::vector<RangeClass> kept;
    for (const RangeClass& range : row) kept.push_back(range);
    EXPECT_EQ(kept, c.Kept) << c.Name;
  }
}

// The claim above for entries that are not empty: a row alternating two disjoint runs,
// (0, 0) then (2, 2), repeated up to the kept-range bound. No entry touches the one before
// it, so every entry is kept, and the deflated file of these repeated entries costs what a
// plain one does per entry. Fails on purpose: merging with the row's last range alone
// leaves the deflated file at thousands of bytes of peak memory per stored byte.
TEST(SparseBoolGridLoadCost, AlternatingRunsCostNoMorePerStoredByteDeflatedThanPlain) {
#if defined(KW_TSAN)
  GTEST_SKIP() << "one thread's load of a million entries, whose cost ThreadSanitizer multiplies past minutes";
#endif
  const uint32_t count = SparseBoolGridClass::MAX_LOAD_RANGES;
  const auto alternate = [](uint32_t i) { return RangeClass(2 * int32_t(i % 2), 2 * int32_t(i % 2)); };
  const uint32_t flags[2] = {ChunkFile::CHUNK_ENCODING_ZLIB, 0u};
  double per_byte[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const Bytes bytes = Repeated_Range_Save(flags[i], count, alternate);
    const double growth = Load_Peak_Growth(bytes);
    const double base = Load_Peak_Growth(Repeated_Range_Save(flags[i], 0));
    per_byte[i] = std::max(0.0, growth - base) / double(bytes.size());
    std::printf("%s: stored %zu bytes, peak memory +%.1f MiB (without the entries +%.1f MiB), %.1f bytes per "
                "stored byte\n",
                i == 0 ? "zlib" : "plain", bytes.size(), growth / 1048576.0, base / 1048576.0, per_byte[i]);
  }
  EXPECT_LE(per_byte[0], 8 * per_byte[1] + 8) << "peak memory per stored byte, deflated against plain";
}

// Every row named once by an entry whose data chunk holds no range: the rows hold no
// range, and a deflated file of these entries costs what a plain one does per stored
// byte. Fails on purpose: each named row gets its storage (node pool and map node) before
// any range is read, so the deflated file costs far more per stored byte than the plain.
TEST(SparseBoolGridLoadCost, EmptyRowEntriesCostNoMorePerStoredByteDeflatedThanPlain) {
#if defined(KW_TSAN)
  GTEST_SKIP() << "one thread's load of a million entries, whose cost ThreadSanitizer multiplies past minutes";
#endif
  const uint32_t rows = SparseBoolGridClass::MAX_ROWS;
  auto save = [](uint32_t flags, uint32_t count) {
    MemoryFileClass file;
    {
      ChunkFileWriterClass w(&file, flags);
      const int32_t fields[6] = {8, int32_t(SparseBoolGridClass::MAX_ROWS), 0, 7, 0, 0};
      bool ok = w.Open_Chunk(0);
      for (uint8_t id = 0; id < 6; ++id)
        ok = ok && w.Open_Micro_Chunk(id) && w.Write_Int32(fields[id]) && w.Close_Micro_Chunk();
      ok = ok && w.Close_Chunk() && w.Open_Chunk(1);
      for (uint32_t y = 0; ok && y < count; ++y)
        ok = w.Open_Chunk(2) && w.Open_Chunk(3) && w.Open_Micro_Chunk(6) && w.Write_UInt32(y) &&
             w.Close_Micro_Chunk() && w.Close_Chunk() && w.Open_Chunk(4) && w.Close_Chunk() && w.Close_Chunk();
      ok = ok && w.Close_Chunk();
      EXPECT_TRUE(ok && w.Finish());
    }
    return Bytes(file.Get_Buffer(), file.Get_Buffer() + file.Size());
  };
  const uint32_t flags[2] = {ChunkFile::CHUNK_ENCODING_ZLIB, 0u};
  double per_byte[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const Bytes bytes = save(flags[i], rows);
    const double growth = Load_Peak_Growth(bytes);
    const double base = Load_Peak_Growth(save(flags[i], 0));
    per_byte[i] = std::max(0.0, growth - base) / double(bytes.size());
    std::printf("%s: stored %zu bytes, peak memory +%.1f MiB (without the entries +%.1f MiB), %.1f bytes per "
                "stored byte\n",
                i == 0 ? "zlib" : "plain", bytes.size(), growth / 1048576.0, base / 1048576.0, per_byte[i]);
  }
  EXPECT_LE(per_byte[0], 8 * per_byte[1] + 8) << "peak memory per stored byte, deflated against plain";
  // No row holds a range, so none needs storage.
  const Bytes bytes = save(ChunkFile::CHUNK_ENCODING_ZLIB, rows);
  MemoryFileClass file;
  file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
  ChunkFileReaderClass reader(&file);
  SparseBoolGridClass grid;
  EXPECT_TRUE(grid.Load(reader));
  EXPECT_EQ(grid.Get_Stored_Row_Count(), 0u);
}

}  // namespace sparse_bool_grid_load_cost_test
