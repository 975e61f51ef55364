// Seeds of the sparse boolean grid target (SparseBoolGrid): the chunk form written by
// SparseBoolGridClass::Save in every chunk-file form, and the bit-stream form that
// Load_Bits reads, written field by field with the library's bit-stream writer. Grids
// with no rows, empty rows only, one row of one range, many rows of several ranges,
// negative extents, and the row count at the loads' limits. The target's first byte
// picks the form (even: chunk file, odd: bit stream).
#include <cstdint>
#include <string>
#include <vector>

#include "KWFile/BitStream.h"
#include "KWMath/Range.h"
#include "KWMath/SparseBoolGrid.h"
#include "seedgen/SeedGen.h"

namespace {

using namespace seedgen;

struct Grid {
  const char* Name;
  uint32_t X_Size, Y_Size;
  int32_t X_Min, X_Max, Y_Min, Y_Max;
  // Rows as (row, left, right), in order.
  std::vector<std::vector<int32_t>> Ranges;
};

std::vector<Grid> Grids() {
  Grid many{"many-rows", 64, 48, 0, 63, 0, 47, {}};
  for (int32_t y = 0; y < 48; y += 3)
    for (int32_t r = 0; r < 1 + y % 4; ++r) many.Ranges.push_back({y, r * 12, r * 12 + 5 + y % 7});
  return {
      {"no-rows", 0, 0, 0, 0, 0, 0, {}},
      {"empty-rows", 8, 4, 0, 7, 0, 3, {}},
      {"one-range", 8, 8, 0, 7, 0, 7, {{3, 2, 5}}},
      many,
      {"negative-extents", 20, 10, -10, 9, -5, 4, {{0, -10, -1}, {9, 0, 9}, {9, -3, -2}}},
      {"last-row", 16, 1000, 0, 15, 0, 999, {{999, 0, 15}}},
  };
}

void Fill(SparseBoolGridClass& grid, const Grid& layout) {
  grid.Set_Extents(layout.X_Size, layout.Y_Size, layout.X_Min, layout.X_Max, layout.Y_Min, layout.Y_Max);
  for (const auto& range : layout.Ranges) grid.Get_Row(uint32_t(range[0])).push_back(RangeClass(range[1], range[2]));
}

void Chunks(Output& out, const std::string& target) {
  size_t index = 0;
  for (const Grid& layout : Grids()) {
    SparseBoolGridClass grid;
    Fill(grid, layout);
    // Every grid in two forms, the forms taking turns so that each is used.
    for (int turn = 0; turn < 2; ++turn) {
      const Form& form = FORMS[index++ % FORM_COUNT];
      bool ok = false;
      Bytes bytes = Chunk_File(form.Flags, [&](ChunkFile::ChunkFileWriterClass& writer) { return grid.Save(writer); },
                               ok);
      bytes.insert(bytes.begin(), uint8_t(0));
      out.Add(target, std::string("chunk-") + layout.Name + "-" + form.Name, bytes, ok);
    }
  }
}

// The bit-stream form: the six extents, the count of stored rows, then per row its
// index, its range count and the ranges, every value 16 bits.
Bytes Bits(const Grid& layout, uint32_t y_size_written, bool& ok) {
  std::vector<std::vector<std::vector<int32_t>>> rows;
  std::vector<uint32_t> indexes;
  for (const auto& range : layout.Ranges) {
    if (indexes.empty() || indexes.back() != uint32_t(range[0])) {
      indexes.push_back(uint32_t(range[0]));
      rows.emplace_back();
    }
    rows.back().push_back(range);
  }
  Bytes buffer(8192, 0);
  BitStreamClass stream(buffer.data(), int32_t(buffer.size() * 8));
  ok = true;
  auto put = [&](int64_t value) { ok = stream.Put_Data(uint32_t(value) & 0xFFFFu, 16) && ok; };
  put(layout.X_Size);
  put(y_size_written);
  put(layout.X_Min);
  put(layout.X_Max);
  put(layout.Y_Min);
  put(layout.Y_Max);
  put(int64_t(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    put(indexes[i]);
    put(int64_t(rows[i].size()));
    for (const auto& range : rows[i]) {
      put(range[1]);
      put(range[2]);
    }
  }
  Bytes bytes(size_t((stream.Get_Write_Bit_Position() + 7) / 8));
  stream.Copy_Written_Bytes(bytes.data(), int32_t(bytes.size()));
  bytes.insert(bytes.begin(), uint8_t(1));
  return bytes;
}

void Bit_Streams(Output& out, const std::string& target) {
  for (const Grid& layout : Grids()) {
    bool ok = false;
    const Bytes bytes = Bits(layout, layout.Y_Size, ok);
    out.Add(target, std::string("bits-") + layout.Name, bytes, ok);
  }
  // The largest row count the 16-bit field holds, with its last row stored; and a row
  // index one past Y_Size, which the load refuses.
  Grid widest{"largest-rows", 4, 0xFFFF, 0, 3, 0, -1, {{0xFFFE, 0, 3}}};
  bool ok = false;
  Bytes bytes = Bits(widest, widest.Y_Size, ok);
  out.Add(target, "bits-largest-rows", bytes, ok);
  Grid past{"row-past-end", 4, 8, 0, 3, 0, 7, {{8, 0, 3}}};
  bytes = Bits(past, past.Y_Size, ok);
  out.Add(target, "bits-row-past-end", bytes, ok);
}

// The layout a load's range bound is for, deflated: one row whose data chunk holds one
// range more than a load keeps (MAX_LOAD_RANGES), a small file that inflates to a
// million entries.
void Load_Bounds(Output& out, const std::string& target) {
  using ChunkFile::ChunkFileWriterClass;
  auto head = [](ChunkFileWriterClass& w, uint32_t rows) {
    const int32_t fields[6] = {8, int32_t(rows), 0, 7, 0, int32_t(rows) - 1};
    bool ok = w.Open_Chunk(0);
    for (uint8_t id = 0; id < 6; ++id)
      ok = ok && w.Open_Micro_Chunk(id) && w.Write_Int32(fields[id]) && w.Close_Micro_Chunk();
    return ok && w.Close_Chunk() && w.Open_Chunk(1);
  };
  auto entry_head = [](ChunkFileWriterClass& w, uint32_t row) {
    return w.Open_Chunk(2) && w.Open_Chunk(3) && w.Open_Micro_Chunk(6) && w.Write_UInt32(row) &&
           w.Close_Micro_Chunk() && w.Close_Chunk() && w.Open_Chunk(4);
  };
  bool ok = false;
  Bytes bytes = Chunk_File(ZLIB, [&](ChunkFileWriterClass& w) {
    bool written = head(w, 1) && entry_head(w, 0);
    for (uint32_t i = 0; written && i <= SparseBoolGridClass::MAX_LOAD_RANGES; ++i)
      written = w.Open_Chunk(12) && RangeClass(int32_t(i % 2), int32_t(i % 2)).Save(w) && w.Close_Chunk();
    return written && w.Close_Chunk() && w.Close_Chunk() && w.Close_Chunk();
  }, ok);
  bytes.insert(bytes.begin(), uint8_t(0));
  out.Add(target, "chunk-ranges-past-the-load-bound-zlib", bytes, ok);

  // The amplification itself, at the target's input limit: one row whose data chunk holds
  // FAR_RANGES entries, each an empty entry chunk (which loads as an empty range),
  // deflated at level 9. With the bound a load stops after MAX_LOAD_RANGES; without it the
  // ranges take far more memory than an input is allowed.
  constexpr uint32_t FAR_RANGES = 32u << 20;
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file, ZLIB, 9);
    ok = writer.Is_Valid() && head(writer, 1) && entry_head(writer, 0);
    for (uint32_t i = 0; ok && i < FAR_RANGES; ++i) ok = writer.Open_Chunk(12) && writer.Close_Chunk();
    ok = ok && writer.Close_Chunk() && writer.Close_Chunk() && writer.Close_Chunk();
    ok = writer.Finish() && ok;
  }
  bytes.assign(file.Get_Buffer(), file.Get_Buffer() + file.Size());
  bytes.insert(bytes.begin(), uint8_t(0));
  out.Add(target, "chunk-empty-ranges-far-past-the-load-bound-zlib", bytes, ok);
}

}  // namespace

int main(int argc, char** argv) {
  Output out(argc, argv);
  const std::string target = "SparseBoolGrid";
  Chunks(out, target);
  Bit_Streams(out, target);
  Load_Bounds(out, target);
  return out.Finish("sparse grids");
}
