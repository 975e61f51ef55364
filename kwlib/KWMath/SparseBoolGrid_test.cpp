/*
 * Checks the grid's chunk and bit-stream forms against data assembled by hand, then what a load
 * refuses and what it leaves in the grid afterwards. The expected chunk bytes are written without
 * the grid's own Save, so a format change made in both Save and Load still shows up, which a round
 * trip alone would miss. The helpers pass finished byte vectors between writing and loading, so a
 * test can cut them short or compare them whole. Dumps are checked through recorded traces, and
 * storage through the stored row count and the allocator's count.
 */
#include "KWMath/SparseBoolGrid.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/KWData/TraceRecorder.h"
#include "KWFile/BitStream.h"
#include "KWFile/ChunkFile.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "testing/AssertRecorder.h"
#include "testing/PeakMemory.h"

namespace {

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;
using Bytes = std::vector<uint8_t>;

// Runs body on a typed chunk writer and returns the finished file. Both body and Finish must
// succeed, so a Save that refuses its grid is reported here. The bytes are copied out only after
// Finish and after the writer's scope has ended.
Bytes Write(const std::function<bool(ChunkFileWriterClass&)>& body) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file, ChunkFile::CHUNK_FLAG_TYPED);
    EXPECT_TRUE(body(writer));
    EXPECT_TRUE(writer.Finish());
  }
  return Bytes(file.Get_Buffer(), file.Get_Buffer() + file.Size());
}

// Returns the grid's own answer without checking it, so callers can expect a failure and then look
// at what the grid kept.
bool Load(const Bytes& bytes, SparseBoolGridClass& grid) {
  MemoryFileClass file;
  file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
  ChunkFileReaderClass reader(&file);
  return grid.Load(reader);
}

// Three rows, of which row 1 is never touched and so has no storage. Rows are indexed from 0
// whatever Y_Min is: Get_Row(2) is the last row here although the Y extents run from 10 to 12. A
// failed ASSERT_TRUE leaves only this helper, not the calling test.
void Fill(SparseBoolGridClass& grid) {
  ASSERT_TRUE(grid.Set_Extents(8, 3, -4, 3, 10, 12));
  grid.Get_Row(0).push_back(RangeClass(1, 2));
  grid.Get_Row(0).push_back(RangeClass(-3, -1));  // the filling order is kept
  grid.Get_Row(2).push_back(RangeClass(0, 7));
}

// The stored form written chunk by chunk.
bool Write_Expected(ChunkFileWriterClass& w, const std::vector<std::pair<uint32_t, std::vector<RangeClass>>>& rows,
                    const int32_t fields[6], bool grid_chunk) {
  bool ok = w.Open_Chunk("A", 0);
  // The micro chunk id doubles as the index into fields, so the array must be in the order X_Size,
  // Y_Size, X_Min, X_Max, Y_Min, Y_Max.
  for (uint8_t id = 0; id < 6; ++id)
    ok &= w.Open_Micro_Chunk("F", id) && w.Write_Int32(fields[id]) && w.Close_Micro_Chunk();
  ok &= w.Close_Chunk();
  // Stopping here gives the form of a grid with no rows. It also lets callers append grid chunks
  // of their own or write the extents twice.
  if (!grid_chunk) return ok;
  ok &= w.Open_Chunk("G", 1);
  for (const auto& [index, ranges] : rows) {
    // The lookup chunk has to precede the data chunk, since the load learns from it which row the
    // ranges belong to.
    ok &= w.Open_Chunk("E", 2) && w.Open_Chunk("L", 3) && w.Open_Micro_Chunk("I", 6) && w.Write_UInt32(index) &&
          w.Close_Micro_Chunk() && w.Close_Chunk();
    // The row's container is a header chunk 10 with the range count in micro chunk 11, followed by
    // one chunk 12 per range.
    ok &= w.Open_Chunk("D", 4) && w.Open_Chunk("H", 10) && w.Open_Micro_Chunk("C", 11) &&
          w.Write_UInt32(uint32_t(ranges.size())) && w.Close_Micro_Chunk() && w.Close_Chunk();
    for (const RangeClass& r : ranges) ok &= w.Open_Chunk("R", 12) && r.Save(w) && w.Close_Chunk();
    ok &= w.Close_Chunk() && w.Close_Chunk();
  }
  return ok && w.Close_Chunk();
}

TEST(SparseBoolGrid, ChunkFormIsByteExact) {
  SparseBoolGridClass grid;
  Fill(grid);
  const int32_t fields[6] = {8, 3, -4, 3, 10, 12};
  const Bytes saved = Write([&](ChunkFileWriterClass& w) { return grid.Save(w); });
  // Only rows 0 and 2 get an entry. Row 1 is absent from the file and is recovered from Y_Size
  // alone.
  const Bytes expected = Write([&](ChunkFileWriterClass& w) {
    return Write_Expected(w, {{0, {RangeClass(1, 2), RangeClass(-3, -1)}}, {2, {RangeClass(0, 7)}}}, fields, true);
  });
  EXPECT_EQ(saved, expected);

  // Y_Size 0: the atomic chunk only; all rows empty: a grid chunk without entries.
  SparseBoolGridClass empty;
  const int32_t zero[6] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Write([&](ChunkFileWriterClass& w) { return empty.Save(w); }),
            Write([&](ChunkFileWriterClass& w) { return Write_Expected(w, {}, zero, false); }));
  // Unlike the grid above, this one has rows but no ranges, so the grid chunk is expected to be
  // present and empty.
  SparseBoolGridClass blank;
  ASSERT_TRUE(blank.Set_Extents(4, 2, 0, 3, 0, 1));
  const int32_t blank_fields[6] = {4, 2, 0, 3, 0, 1};
  EXPECT_EQ(Write([&](ChunkFileWriterClass& w) { return blank.Save(w); }),
            Write([&](ChunkFileWriterClass& w) { return Write_Expected(w, {}, blank_fields, true); }));
}

// The recorder must exist before the dump is called, since it collects the lines traced during its
// lifetime.
std::vector<std::string> Contents(const SparseBoolGridClass& grid) {
  TraceRecorder traces;
  grid.Debug_Print_Contents();
  return traces.Get();
}

TEST(SparseBoolGrid, RoundTripAndDumps) {
  SparseBoolGridClass grid;
  Fill(grid);
  const Bytes saved = Write([&](ChunkFileWriterClass& w) { return grid.Save(w); });
  SparseBoolGridClass loaded;
  ASSERT_TRUE(Load(saved, loaded));
  const std::vector<std::string> dump = Contents(grid);
  EXPECT_EQ(Contents(loaded), dump);
  const std::string t = "[SparseBoolGridClass::Debug_Print_Contents] ";
  // The extents print as unsigned, so X_Min -4 appears as 2^32 - 4 = 4294967292, while Left and
  // Right keep their sign. A row without ranges still gets one line.
  EXPECT_EQ(dump, (std::vector<std::string>{
                      t + "Sparse Bool Grid Class Dump: XSize [8] YSize [3] XMin [4294967292] XMax [3] YMin [10] "
                          "YMax [12]\n",
                      t + "Y-Size index: [0] Range [0] Entry: Left [1] Right [2]\n",
                      t + "Y-Size index: [0] Range [1] Entry: Left [-3] Right [-1]\n",
                      t + "Y-Size index: [1] No Range Specified\n",
                      t + "Y-Size index: [2] Range [0] Entry: Left [0] Right [7]\n"}));
  {
    // Equal grids trace only the two extents lines, one per grid. The block ends this recorder
    // before the next one is made.
    TraceRecorder traces;
    grid.Debug_Print_Grid_Comparison_Results(loaded);
    EXPECT_EQ(traces.Get().size(), 2u);
  }
  // The other grid falls short: its missing rows and ranges read as (-1, -1).
  SparseBoolGridClass shorter;
  ASSERT_TRUE(shorter.Set_Extents(8, 1, -4, 3, 10, 12));
  shorter.Get_Row(0).push_back(RangeClass(1, 5));
  TraceRecorder traces;
  grid.Debug_Print_Grid_Comparison_Results(shorter);
  const std::string c = "[SparseBoolGridClass::Debug_Print_Grid_Comparison_Results] ";
  // Two extents lines and three differences: range 0 of row 0 ends at 2 against 5, range 1 of row
  // 0 is missing, and so is row 2. Row 1 has no ranges in the first grid and adds no line. This is
  // an ASSERT because the checks below index into the list.
  ASSERT_EQ(traces.Get().size(), 5u);
  EXPECT_EQ(traces.Get()[1], c + "Sparse Bool Grid Class 2: XSize [8] YSize [1] XMin [4294967292] XMax [3] YMin [10] "
                                 "YMax [12]\n");
  EXPECT_EQ(traces.Get()[2], c + "Grid A differs from B.  Y-Size index: [0] Range [0] Entry: Grid 1 Left [1] Right "
                                 "[2] Grid 2 Left [1] Right [5]\n");
  EXPECT_EQ(traces.Get()[3], c + "Grid A differs from B.  Y-Size index: [0] Range [1] Entry: Grid 1 Left [-3] Right "
                                 "[-1] Grid 2 Left [-1] Right [-1]\n");
  EXPECT_EQ(traces.Get()[4], c + "Grid A differs from B.  Y-Size index: [2] Range [0] Entry: Grid 1 Left [0] Right "
                                 "[7] Grid 2 Left [-1] Right [-1]\n");
}

TEST(SparseBoolGrid, LoadEdgeCasesAndHostileFiles) {
  const int32_t fields[6] = {8, 3, 0, 7, 0, 2};
  // With Y_Size 3 the valid indices are 0 to 2, so 3 fails and 2 loads; index -1 is stored as
  // 0xFFFFFFFF and fails the same unsigned comparison. The two large Y_Size cases fail on the
  // extents, 2^20 + 1 being one more than MAX_ROWS, so the row in the huge case is never reached.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::vector<RangeClass>>> rows;
    int32_t y_size;
    bool grid_chunk;
    bool ok;
  } cases[] = {
      {"no grid chunk: rows still sized", {}, 3, false, true},
      {"index equal to Y_Size", {{3, {RangeClass(0, 1)}}}, 3, true, false},
      {"index -1", {{0xFFFFFFFFu, {RangeClass(0, 1)}}}, 3, true, false},
      {"huge Y_Size, then a row", {{5, {RangeClass(0, 1)}}}, int32_t(0x7FFFFFFF), true, false},
      {"Y_Size 2^20 + 1", {}, (1 << 20) + 1, true, false},
      {"last row", {{2, {RangeClass(4, 5)}}}, 3, true, true},
  };
  for (const Case& c : cases) {
    int32_t f[6];
    std::copy(fields, fields + 6, f);
    // Slot 1 is Y_Size; the other extents stay the same in all cases.
    f[1] = c.y_size;
    const Bytes bytes = Write([&](ChunkFileWriterClass& w) { return Write_Expected(w, c.rows, f, c.grid_chunk); });
    SparseBoolGridClass grid;
    EXPECT_EQ(Load(bytes, grid), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(grid.Get_Row_Count(), uint32_t(c.y_size)) << c.name;
    }
    // Holds after failures too, because an oversized Y_Size is refused before the rows are
    // resized.
    EXPECT_LE(grid.Get_Row_Count(), SparseBoolGridClass::MAX_ROWS);
  }
  // A data chunk before its lookup chunk has no row: the load fails.
  const Bytes data_first = Write([&](ChunkFileWriterClass& w) {
    // The extents are written normally, so the grid has its three rows and the failure can come
    // only from the order of the chunks inside the entry.
    bool ok = Write_Expected(w, {}, fields, false);
    ok &= w.Open_Chunk("G", 1) && w.Open_Chunk("E", 2) && w.Open_Chunk("D", 4) && w.Open_Chunk("R", 12) &&
          RangeClass(1, 2).Save(w) && w.Close_Chunk() && w.Close_Chunk();
    ok &= w.Open_Chunk("L", 3) && w.Open_Micro_Chunk("I", 6) && w.Write_UInt32(0) && w.Close_Micro_Chunk() &&
          w.Close_Chunk();
    return ok && w.Close_Chunk() && w.Close_Chunk();
  });
  SparseBoolGridClass grid;
  EXPECT_FALSE(Load(data_first, grid));
  // The lookup chunk that names row 0 comes after the data, and the range must not have landed
  // there. Get_Row(0) is valid because the extents were applied before the failure.
  EXPECT_TRUE(grid.Get_Row(0).empty());

  // Truncated files never crash; a cut inside the grid chunk answers false.
  SparseBoolGridClass full;
  Fill(full);
  const Bytes saved = Write([&](ChunkFileWriterClass& w) { return full.Save(w); });
  AssertRecorder asserts;
  // Tries every proper prefix of the file, the empty one included. The load's answer is not
  // compared, only that no cut yields more rows than the three saved.
  for (size_t cut = 0; cut < saved.size(); ++cut) {
    SparseBoolGridClass partial;
    Load(Bytes(saved.begin(), saved.begin() + long(cut)), partial);
    EXPECT_LE(partial.Get_Row_Count(), 3u);
  }
}

TEST(SparseBoolGrid, OneAtomicChunkAndStorageOnlyForRowsTheFileFills) {
  // A second atomic data chunk fails the load at once; the first one's extents stay.
  const struct {
    const char* name;
    std::vector<int32_t> y_sizes;  // one atomic data chunk each
    bool ok;
  } cases[] = {
      {"one chunk", {3}, true},
      {"the same chunk twice", {3, 3}, false},
      {"all rows, then none", {int32_t(SparseBoolGridClass::MAX_ROWS), 0}, false},
      {"none, then all rows", {0, int32_t(SparseBoolGridClass::MAX_ROWS)}, false},
  };
  for (const auto& c : cases) {
    const Bytes bytes = Write([&](ChunkFileWriterClass& w) {
      bool ok = true;
      for (int32_t y_size : c.y_sizes) {
        const int32_t fields[6] = {8, y_size, 0, 7, 0, 0};
        // Write_Expected stands before && so that each chunk is written even when an earlier one
        // failed.
        ok = Write_Expected(w, {}, fields, false) && ok;
      }
      return ok;
    });
    SparseBoolGridClass grid;
    EXPECT_EQ(Load(bytes, grid), c.ok) << c.name;
    // The first chunk's Y_Size must survive in both directions: after MAX_ROWS then 0 the count
    // stays MAX_ROWS, and after 0 then MAX_ROWS it stays 0.
    EXPECT_EQ(grid.Get_Row_Count(), uint32_t(c.y_sizes[0])) << c.name;
    EXPECT_EQ(grid.Y_Size, uint32_t(c.y_sizes[0])) << c.name;
    EXPECT_EQ(grid.Get_Stored_Row_Count(), 0u) << c.name;
  }

  // All rows named, one filled: the load gives one row storage, and the allocator's
  // count grows by far less than a row each would take; the file saves back the same.
  const int32_t fields[6] = {8, int32_t(SparseBoolGridClass::MAX_ROWS), 0, 7, 0, 0};
  const Bytes bytes = Write([&](ChunkFileWriterClass& w) {
    return Write_Expected(w, {{SparseBoolGridClass::MAX_ROWS - 1, {RangeClass(2, 5)}}}, fields, true);
  });
  // Measured after the file bytes exist, so the difference covers what the load leaves allocated
  // in the grid.
  const size_t before = peak_memory::Allocated_Bytes();
  SparseBoolGridClass grid;
  ASSERT_TRUE(Load(bytes, grid));
  // The limit is 2^20 bytes for 2^20 rows, one byte per row. Even a table with one pointer per row
  // would exceed it.
  EXPECT_LT(peak_memory::Allocated_Bytes() - before, size_t(1) << 20);
  EXPECT_EQ(grid.Get_Stored_Row_Count(), 1u);
  EXPECT_EQ(grid.Get_Row_Count(), SparseBoolGridClass::MAX_ROWS);
  ASSERT_EQ(grid.Get_Row(SparseBoolGridClass::MAX_ROWS - 1).size(), 1u);
  EXPECT_EQ(grid.Get_Row(SparseBoolGridClass::MAX_ROWS - 1).front(), RangeClass(2, 5));
  // as_const selects the const Get_Row. The other overload would give row 0 storage just by
  // reading it.
  EXPECT_TRUE(std::as_const(grid).Get_Row(0).empty());
  EXPECT_EQ(Write([&](ChunkFileWriterClass& w) { return grid.Save(w); }), bytes);

  // Shrinking drops the stored rows past the new count.
  ASSERT_TRUE(grid.Set_Extents(8, 4, 0, 7, 0, 3));
  // The only stored row had index 2^20 - 1, far past the new count of 4.
  EXPECT_EQ(grid.Get_Stored_Row_Count(), 0u);
}

// Packs each value into 16 bits. Signed fields are passed as their low 16 bits, so -4 is written
// as 0xFFFC. The stream is sized for all values plus 8 spare bits.
Bytes Bits(const std::vector<uint32_t>& values) {
  DynamicBitStreamClass stream(int32_t(values.size() * 16 + 8));
  for (uint32_t v : values) EXPECT_TRUE(stream.Put_Data(v & 0xFFFF, 16));
  Bytes out(size_t(stream.Get_Written_Byte_Count()));
  stream.Copy_Written_Bytes(out.data(), int32_t(out.size()));
  return out;
}

// Takes the bytes by value because the stream works on a mutable buffer, which has to outlive it.
// Capacity and readable length are both given in bits: 17 values make 34 bytes, or 272 bits.
bool Load_Bits(Bytes bytes, SparseBoolGridClass& grid) {
  BitStreamClass stream(bytes.data(), int32_t(bytes.size() * 8));
  stream.Set_Readable_Bits(int32_t(bytes.size() * 8));
  return grid.Load_Bits(stream);
}

TEST(SparseBoolGrid, BitStreamForm) {
  // X_Size 8, Y_Size 3, X_Min -4, X_Max 3, Y_Min -2, Y_Max 0; two stored rows.
  const std::vector<uint32_t> hand = {8, 3, 0xFFFC, 3, 0xFFFE, 0, 2, 2, 1, 0xFFFD, 0xFFFF, 0, 2, 1, 2, 5, 6};
  SparseBoolGridClass grid;
  // After the six extents and the row count 2, the stream reads: row 2, one range, -3 to -1; then
  // row 0, two ranges, 1 to 2 and 5 to 6. The rows come in descending order, so the load must not
  // depend on ascending indices.
  ASSERT_TRUE(Load_Bits(Bits(hand), grid));
  EXPECT_EQ(grid.X_Size, 8u);
  EXPECT_EQ(grid.Y_Size, 3u);
  // 0xFFFC has to be sign-extended from 16 bits; read as unsigned it would be 65532.
  EXPECT_EQ(grid.X_Min, -4);
  EXPECT_EQ(grid.Y_Min, -2);
  ASSERT_EQ(grid.Get_Row(2).size(), 1u);
  EXPECT_EQ(grid.Get_Row(2).front(), RangeClass(-3, -1));
  ASSERT_EQ(grid.Get_Row(0).size(), 2u);
  EXPECT_EQ(grid.Get_Row(0).front(), RangeClass(1, 2));
  EXPECT_EQ(grid.Get_Row(0).back(), RangeClass(5, 6));
  EXPECT_TRUE(grid.Get_Row(1).empty());

  AssertRecorder asserts;  // reads past the end report non-fatally
  // A range takes 32 bits, so a count of 5000 needs 160000 bits where 32 remain, and is refused
  // before any range is added. In the huge Y_Size case index 40000 is valid below 65535, and the
  // count is what fails. In "rows read stay", row 0 receives (4, 5) before index 9 fails against
  // Y_Size 3, so one range remains.
  const struct {
    const char* name;
    std::vector<uint32_t> values;
    bool ok;
    size_t rows_kept;  // ranges in row 0 afterwards
  } cases[] = {
      {"index equal to Y_Size", {8, 3, 0, 7, 0, 2, 1, 3, 1, 0, 1}, false, 0},
      {"count beyond the stream", {8, 3, 0, 7, 0, 2, 1, 0, 5000, 0, 1}, false, 0},
      {"huge Y_Size, then a row", {8, 0xFFFF, 0, 7, 0, 2, 1, 40000, 0xFFFF}, false, 0},
      {"truncated fields", {8, 3, 0}, false, 0},
      {"rows read stay", {8, 3, 0, 7, 0, 2, 2, 0, 1, 4, 5, 9, 1, 0, 0}, false, 1},
      {"no rows", {8, 3, 0, 7, 0, 2, 0}, true, 0},
  };
  for (const auto& c : cases) {
    SparseBoolGridClass g;
    EXPECT_EQ(Load_Bits(Bits(c.values), g), c.ok) << c.name;
    // Truncated fields leave the grid with no rows, and Get_Row(0) needs at least one.
    if (g.Get_Row_Count() > 0) {
      EXPECT_EQ(g.Get_Row(0).size(), c.rows_kept) << c.name;
    }
  }
  // A stream cut short keeps the old extents.
  SparseBoolGridClass kept;
  ASSERT_TRUE(kept.Set_Extents(5, 2, 1, 2, 3, 4));
  // Only three of the six extents are present, so none may be applied: X_Size must stay 5 rather
  // than become 9.
  EXPECT_FALSE(Load_Bits(Bits({9, 9, 9}), kept));
  EXPECT_EQ(kept.X_Size, 5u);
  EXPECT_EQ(kept.Get_Row_Count(), 2u);
}

// A row is the ranges its filler stored, in order: the chunk load gives back what the save
// wrote (as the bit-stream load does), whatever the ranges mean to their user (touching,
// nested, reversed or empty ranges included).
TEST(SparseBoolGrid, ChunkLoadKeepsTheSavedRangesAsStored) {
  // Each row would change if a load merged, sorted or dropped ranges: 0 to 4 and 5 to 9 would
  // become 0 to 9, and 2 to 3 would vanish into 0 to 10.
  const std::vector<std::pair<const char*, std::vector<RangeClass>>> rows = {
      {"touching", {RangeClass(0, 4), RangeClass(5, 9)}},
      {"overlapping", {RangeClass(0, 10), RangeClass(2, 3)}},
      {"reversed", {RangeClass(9, 2)}},
      {"empty marker", {RangeClass(-1, -1), RangeClass(3, 3)}},
  };
  SparseBoolGridClass grid;
  ASSERT_TRUE(grid.Set_Extents(16, uint32_t(rows.size()), 0, 15, 0, int32_t(rows.size()) - 1));
  for (uint32_t y = 0; y < rows.size(); ++y)
    for (const RangeClass& r : rows[y].second) grid.Get_Row(y).push_back(r);
  const Bytes saved = Write([&](ChunkFileWriterClass& w) { return grid.Save(w); });
  SparseBoolGridClass loaded;
  ASSERT_TRUE(Load(saved, loaded));
  for (uint32_t y = 0; y < rows.size(); ++y) {
    // Compares plain Left and Right pairs, so the result does not depend on what RangeClass's own
    // comparison counts as equal, which matters for reversed and empty ranges.
    std::vector<std::pair<int32_t, int32_t>> got, want;
    for (const RangeClass& r : loaded.Get_Row(y)) got.emplace_back(r.Left, r.Right);
    for (const RangeClass& r : rows[y].second) want.emplace_back(r.Left, r.Right);
    EXPECT_EQ(got, want) << rows[y].first;
  }
}

}  // namespace
