// SparseBoolGridClass: a 2-D set of cells stored as rows of integer ranges (row y holds
// the runs of set cells on that row, in the order the filling code produced them),
// with the grid's extents; chunk save and load, a bit-stream load and two debug dumps.
//
// Chunk form: SPARSE_BOOL_GRID_ATOMIC_DATA_CHUNK (0) with micro chunks 0-5 (X_Size,
// Y_Size, X_Min, X_Max, Y_Min, Y_Max, written as Int32); then, when there are rows,
// SPARSE_BOOL_GRID_GRID_CHUNK (1) holding per non-empty row an entry chunk (2): a lookup
// chunk (3) with micro chunk 6 (the row index, UInt32) and a data chunk (4), the row's
// ranges as a simple class container.
//
// Bit-stream form (Load_Bits), every value 16 bits: X_Size, Y_Size (unsigned), X_Min,
// X_Max, Y_Min, Y_Max (signed); the count of stored rows; per row its index, its range
// count and Left, Right per range.
//
// Rows hold storage only once a range or a load reaches them: Y_Size may name up to
// MAX_ROWS rows while a file holds a handful, and what a load allocates follows what the
// file holds. Rows without storage read as empty.
//
// Loads check what they read: Load reads the extents into locals and applies them with
// the resize of the rows (a Y_Size over MAX_ROWS, or a second atomic data chunk, fails
// the load); a row index not below
// Y_Size, or a data chunk before its lookup chunk, fails the load at once. Ranges load
// as they were saved, and a row gets storage only once a range reaches it; past
// MAX_LOAD_RANGES ranges in one load the load fails at once. Load_Bits
// applies the six fields only when all were read, and fails before adding anything
// for a row index not below Y_Size or a range count the stream cannot hold. After a
// failure the rows read so far stay.
//
// Save refuses (false, nothing written) what Load would refuse: a Y_Size over MAX_ROWS,
// a non-empty row whose index is not below Y_Size, or more than MAX_LOAD_RANGES ranges
// over all rows.
//
// Thread safety: a plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "KWCore/FixedContainers.h"
#include "KWMath/Range.h"

class BitStreamClass;
namespace ChunkFile {
class ChunkFileWriterClass;
class ChunkFileReaderClass;
}  // namespace ChunkFile

class SparseBoolGridClass {
 public:
  using Row = FixedList<RangeClass, 4>;
  static constexpr uint32_t MAX_ROWS = uint32_t(1) << 20;
  // Ranges one chunk load keeps, over all rows (about 32 bytes each with their list node).
  static constexpr uint32_t MAX_LOAD_RANGES = uint32_t(1) << 20;

  SparseBoolGridClass() = default;
  SparseBoolGridClass(const SparseBoolGridClass&) = delete;
  SparseBoolGridClass& operator=(const SparseBoolGridClass&) = delete;

  // The context is not read (the ranges save themselves).
  bool Save(ChunkFile::ChunkFileWriterClass& writer, const void* context = nullptr) const;
  bool Load(ChunkFile::ChunkFileReaderClass& reader, const void* context = nullptr);
  bool Load_Bits(BitStreamClass& stream);

  // Traces while the debug print switch is on.
  void Debug_Print_Contents() const;
  // Rows or ranges the other grid lacks read as (-1, -1).
  void Debug_Print_Grid_Comparison_Results(const SparseBoolGridClass& other) const;

  // Resizes the rows to y_size (new rows empty, surplus rows dropped); false, nothing
  // changed, for a y_size over MAX_ROWS.
  bool Set_Extents(uint32_t x_size, uint32_t y_size, int32_t x_min, int32_t x_max, int32_t y_min, int32_t y_max);
  uint32_t Get_Row_Count() const { return Row_Count; }
  // y below Get_Row_Count(); the row gets its storage here.
  Row& Get_Row(uint32_t y);
  const Row& Get_Row(uint32_t y) const;
  // The rows that hold storage.
  uint32_t Get_Stored_Row_Count() const { return uint32_t(Rows.size()); }

  uint32_t X_Size = 0;
  uint32_t Y_Size = 0;
  int32_t X_Min = 0, X_Max = 0, Y_Min = 0, Y_Max = 0;

 private:
  void Resize_Rows(uint32_t count);

  uint32_t Row_Count = 0;
  // Row index -> its storage, in ascending order.
  std::map<uint32_t, std::unique_ptr<Row>> Rows;
};
