// A bool grid load keeps the ranges as they were saved, at most MAX_LOAD_RANGES of them
// in one load, and gives a row storage only once a range reaches it: a deflated file of
// entries that name rows without ranges costs no more memory per stored byte than a
// plain one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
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

TEST(SparseBoolGridLoadCost, RangesLoadAsSavedAndOneLoadKeepsAtMostTheBound) {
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
      {"one range repeated", 3, [](uint32_t) { return RangeClass(2, 5); }, true,
       {RangeClass(2, 5), RangeClass(2, 5), RangeClass(2, 5)}},
      {"empty and reversed ranges", 2, [](uint32_t i) { return i == 0 ? RangeClass(-1, -1) : RangeClass(7, 2); }, true,
       {RangeClass(-1, -1), RangeClass(7, 2)}},
      {"touching runs", 2, [](uint32_t i) { return RangeClass(int32_t(i), int32_t(i)); }, true,
       {RangeClass(0, 0), RangeClass(1, 1)}},
      {"up to the bound", bound, [](uint32_t i) { return RangeClass(int32_t(i % 2), int32_t(i % 2)); }, true, {}},
      {"past the bound", bound + 1, [](uint32_t i) { return RangeClass(int32_t(i % 2), int32_t(i % 2)); }, false,
       {}},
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

// Every row named once by an entry whose data chunk holds no range: the rows hold no
// range and get no storage, so a deflated file of these entries costs what a plain one
// does per stored byte.
TEST(SparseBoolGridLoadCost, EmptyRowEntriesCostNoMorePerStoredByteDeflatedThanPlain) {
#if defined(KW_TSAN)
  GTEST_SKIP() << "one thread's load of a million entries, whose cost ThreadSanitizer multiplies past minutes";
#endif
#if defined(KW_SANITIZE)
  // A sixteenth of the rows: the cost per stored byte is the same, the sanitizer's time not.
  const uint32_t rows = SparseBoolGridClass::MAX_ROWS / 16;
#else
  const uint32_t rows = SparseBoolGridClass::MAX_ROWS;
#endif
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

// Save refuses, writing nothing, what Load refuses: a grid whose ranges total exactly
// MAX_LOAD_RANGES saves and loads back as it was; one range more is refused before any
// byte, as is a filled row not below Y_Size (a Y_Size lowered after the rows were filled).
TEST(SparseBoolGridLoadCost, SaveRefusesWhatLoadRefusesBeforeWritingAnything) {
#if defined(KW_TSAN)
  GTEST_SKIP() << "one thread's save and load of a million ranges, whose cost ThreadSanitizer multiplies past minutes";
#endif
  const uint32_t bound = SparseBoolGridClass::MAX_LOAD_RANGES;
  struct Case {
    const char* Name;
    uint32_t Rows, Ranges;  // Ranges spread over the rows, one-cell runs x = (y & 1) + 2j
    uint32_t Y_Size;        // set after filling
    bool Saves;
  } cases[] = {
      {"at the bound", 1024, bound, 1024, true},
      {"one past the bound", 1024, bound + 1, 1024, false},
      {"a filled row at Y_Size", 4, 8, 3, false},
      {"an empty row at Y_Size", 4, 6, 3, true},
  };
  for (const Case& c : cases) {
    SparseBoolGridClass grid;
    ASSERT_TRUE(grid.Set_Extents(2 * bound + 2, c.Rows, 0, int32_t(2 * bound + 1), 0, int32_t(c.Rows) - 1));
    for (uint32_t k = 0; k < c.Ranges; ++k) {
      const uint32_t y = k % c.Rows, j = k / c.Rows;
      grid.Get_Row(y).push_back(RangeClass(int32_t((y & 1) + 2 * j), int32_t((y & 1) + 2 * j)));
    }
    if (std::string(c.Name) == "an empty row at Y_Size") grid.Get_Row(3).clear();
    grid.Y_Size = c.Y_Size;
    MemoryFileClass file;
    bool saved = false;
    {
      ChunkFileWriterClass w(&file, 0);
      saved = grid.Save(w);
      EXPECT_EQ(saved, c.Saves) << c.Name;
      EXPECT_TRUE(w.Finish()) << c.Name;
    }
    if (!saved) {
      // Byte for byte what a writer that was given nothing finishes with.
      MemoryFileClass empty;
      {
        ChunkFileWriterClass w(&empty, 0);
        EXPECT_TRUE(w.Finish());
      }
      EXPECT_EQ(Bytes(file.Get_Buffer(), file.Get_Buffer() + file.Size()),
                Bytes(empty.Get_Buffer(), empty.Get_Buffer() + empty.Size()))
          << c.Name;
      continue;
    }
    MemoryFileClass saved_file;
    saved_file.Copy_From_Buffer(file.Get_Buffer(), uint32_t(file.Size()));
    ChunkFileReaderClass reader(&saved_file);
    SparseBoolGridClass loaded;
    ASSERT_TRUE(loaded.Load(reader)) << c.Name;
    ASSERT_EQ(loaded.Get_Row_Count(), c.Y_Size) << c.Name;
    uint64_t total = 0;
    for (uint32_t y = 0; y < c.Y_Size; ++y) {
      const auto& want = grid.Get_Row(y);
      const auto& got = loaded.Get_Row(y);
      ASSERT_EQ(got.size(), want.size()) << c.Name << " row " << y;
      total += got.size();
      auto a = want.begin();
      for (auto b = got.begin(); b != got.end(); ++a, ++b) ASSERT_TRUE(*a == *b) << c.Name << " row " << y;
    }
    if (c.Ranges == bound) {
      EXPECT_EQ(total, uint64_t(bound)) << c.Name;
    }
  }
}

}  // namespace sparse_bool_grid_load_cost_test
