/*
 * Stores a grid as rows of ranges, keeping storage just for rows that were touched, and moves it
 * to and from chunk files and packed bit streams. Set_Extents fixes the sizes and the row count,
 * and both loaders call it before they add ranges, because row indices are checked against that
 * count. Rows are reached through Get_Row, whose two forms differ in whether a missing row is
 * created. Save and Load share the chunk ids below, so the nesting written by one must match what
 * the other walks. The debug dumps only read.
 */
#include "KWMath/SparseBoolGrid.h"

#include <algorithm>

#include "KWFile/BitStream.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/SimpleClassContainerIO.h"
#include "platform/Messages.h"

namespace {

constexpr uint32_t SPARSE_BOOL_GRID_ATOMIC_DATA_CHUNK = 0;
constexpr uint32_t SPARSE_BOOL_GRID_GRID_CHUNK = 1;
constexpr uint32_t SPARSE_BOOL_GRID_GRID_ENTRY_CHUNK = 2;
constexpr uint32_t SPARSE_BOOL_GRID_GRID_ENTRY_LOOKUP_CHUNK = 3;
constexpr uint32_t SPARSE_BOOL_GRID_GRID_ENTRY_DATA_CHUNK = 4;
constexpr uint8_t SPARSE_BOOL_GRID_GRID_ENTRY_LOOKUP_INDEX_MICRO_CHUNK = 6;
constexpr uint32_t SIMPLE_CLASS_CONTAINER_ENTRY = 12;

// Indexed by micro chunk id: entry 0 names id 0, and so on. Save's value array and Load's fields
// array use the same order, so all three must change together.
const char* const FIELD_NAMES[6] = {"SPARSE_BOOL_GRID_X_SIZE_MICRO_CHUNK", "SPARSE_BOOL_GRID_Y_SIZE_MICRO_CHUNK",
                                    "SPARSE_BOOL_GRID_X_MIN_MICRO_CHUNK",  "SPARSE_BOOL_GRID_X_MAX_MICRO_CHUNK",
                                    "SPARSE_BOOL_GRID_Y_MIN_MICRO_CHUNK",  "SPARSE_BOOL_GRID_Y_MAX_MICRO_CHUNK"};

// A range in the form the container save expects.
struct SavedRange {
  // Adapts a range to the container's Save signature by taking the options argument and ignoring
  // it.
  RangeClass Range;
  bool Save(ChunkFile::ChunkFileWriterClass& writer, const SaveOptionsClass&) const { return Range.Save(writer); }
};

// Serves as the starting value for a range about to be loaded, and as the partner printed when the
// other grid has no range at that position.
const RangeClass EMPTY_RANGE(-1, -1);

}  // namespace

bool SparseBoolGridClass::Set_Extents(uint32_t x_size, uint32_t y_size, int32_t x_min, int32_t x_max, int32_t y_min,
                                      int32_t y_max) {
  // Checked before any member changes, so a refused call leaves the grid as it was. A y_size equal
  // to MAX_ROWS is accepted.
  if (y_size > MAX_ROWS) return false;
  X_Size = x_size;
  Y_Size = y_size;
  X_Min = x_min;
  X_Max = x_max;
  Y_Min = y_min;
  Y_Max = y_max;
  Resize_Rows(y_size);
  return true;
}

// Growing allocates nothing, since a row without storage reads as empty. Shrinking erases stored
// rows from count upward: with rows 1, 4 and 9 stored, a count of 4 keeps only row 1.
void SparseBoolGridClass::Resize_Rows(uint32_t count) {
  Row_Count = count;
  Rows.erase(Rows.lower_bound(count), Rows.end());
}

// Creates the row when it is missing and does not test y against Row_Count, so callers check the
// index first.
SparseBoolGridClass::Row& SparseBoolGridClass::Get_Row(uint32_t y) {
  std::unique_ptr<Row>& row = Rows[y];
  if (!row) row = std::make_unique<Row>();
  return *row;
}

// A missing row yields one shared empty row, so reading never adds an entry to the map.
const SparseBoolGridClass::Row& SparseBoolGridClass::Get_Row(uint32_t y) const {
  static const Row EMPTY_ROW;
  const auto found = Rows.find(y);
  return found == Rows.end() ? EMPTY_ROW : *found->second;
}

// Save -------------------------------------------------------------------------------------------

bool SparseBoolGridClass::Save(ChunkFile::ChunkFileWriterClass& writer, const void*) const {
  // Refuse, before writing anything, what Load would refuse: a Y_Size over MAX_ROWS, a
  // non-empty row not below Y_Size, or more than MAX_LOAD_RANGES ranges in all.
  if (Y_Size > MAX_ROWS) return false;
  // Summed in 64 bits so that adding many row sizes cannot wrap round and slip under the limit.
  uint64_t range_count = 0;
  for (const auto& [i, stored] : Rows) {
    if (stored->empty()) continue;
    if (i >= Y_Size) return false;
    range_count += stored->size();
  }
  if (range_count > MAX_LOAD_RANGES) return false;
  bool ok = writer.Open_Chunk("SPARSE_BOOL_GRID_ATOMIC_DATA_CHUNK", SPARSE_BOOL_GRID_ATOMIC_DATA_CHUNK);
  const int32_t fields[6] = {int32_t(X_Size), int32_t(Y_Size), X_Min, X_Max, Y_Min, Y_Max};
  for (uint8_t id = 0; id < 6; ++id) {
    // The call stands to the left of "&& ok" so it still runs after an earlier failure, which
    // keeps opens and closes paired. Writing "ok && call" would skip it.
    ok = writer.Open_Micro_Chunk(FIELD_NAMES[id], id) && ok;
    ok = writer.Write_Int32(fields[id]) && ok;
    ok = writer.Close_Micro_Chunk() && ok;
  }
  ok = writer.Close_Chunk() && ok;
  // With no rows the grid chunk is left out altogether, and Load accepts a file without one.
  if (Row_Count == 0) return ok;
  ok = writer.Open_Chunk("SPARSE_BOOL_GRID_GRID_CHUNK", SPARSE_BOOL_GRID_GRID_CHUNK) && ok;
  for (const auto& [i, stored] : Rows) {
    const Row& row = *stored;
    // A row can have storage yet hold no ranges, for instance after a loader cleared or created
    // it. Such rows are not written.
    if (row.empty()) continue;
    ok = writer.Open_Chunk("SPARSE_BOOL_GRID_GRID_ENTRY_CHUNK", SPARSE_BOOL_GRID_GRID_ENTRY_CHUNK) && ok;
    ok = writer.Open_Chunk("SPARSE_BOOL_GRID_GRID_ENTRY_LOOKUP_CHUNK", SPARSE_BOOL_GRID_GRID_ENTRY_LOOKUP_CHUNK) && ok;
    ok = writer.Open_Micro_Chunk("SPARSE_BOOL_GRID_GRID_ENTRY_LOOKUP_INDEX_MICRO_CHUNK",
                                 SPARSE_BOOL_GRID_GRID_ENTRY_LOOKUP_INDEX_MICRO_CHUNK) && ok;
    // The row number is stored explicitly because skipped rows mean an entry's position does not
    // give its row.
    ok = writer.Write_UInt32(i) && ok;
    ok = writer.Close_Micro_Chunk() && ok;
    ok = writer.Close_Chunk() && ok;
    SimpleClassContainer<SavedRange> ranges;
    for (const RangeClass& r : row) ranges.Add(SavedRange{r});
    ok = Save_Simple_Class_Container(writer, ranges, SaveOptionsClass(), "SPARSE_BOOL_GRID_GRID_ENTRY_DATA_CHUNK",
                                     SPARSE_BOOL_GRID_GRID_ENTRY_DATA_CHUNK) && ok;
    ok = writer.Close_Chunk() && ok;
  }
  ok = writer.Close_Chunk() && ok;
  return ok;
}

// Load -------------------------------------------------------------------------------------------


bool SparseBoolGridClass::Load(ChunkFile::ChunkFileReaderClass& reader, const void*) {
  bool ok = true;
  bool have_extents = false;
  // Counts across the whole load and is not lowered when a later data chunk clears a row, so
  // repeating one row still uses up the limit.
  uint32_t kept_ranges = 0;
  while (reader.Open_Chunk()) {
    const uint32_t id = reader.Get_Current_Chunk_ID();
    if (id == SPARSE_BOOL_GRID_ATOMIC_DATA_CHUNK) {
      // A saved grid has one; a second would resize the rows again for every copy.
      if (have_extents) return false;
      have_extents = true;
      // Seeded with the current values, so a field whose micro chunk is absent keeps what the grid
      // already had.
      uint32_t fields[6] = {X_Size, Y_Size, uint32_t(X_Min), uint32_t(X_Max), uint32_t(Y_Min), uint32_t(Y_Max)};
      while (reader.Open_Micro_Chunk()) {
        const uint8_t micro = reader.Get_Current_Micro_Chunk_ID();
        if (micro < 6) ok = reader.Read_UInt32(fields[micro]) && ok;
        ok = reader.Close_Micro_Chunk() && ok;
      }
      ok = reader.Close_Chunk() && ok;
      // Tested here so that the Set_Extents call below cannot refuse, which is why its result is
      // not looked at.
      if (fields[1] > MAX_ROWS) return false;
      Set_Extents(fields[0], fields[1], int32_t(fields[2]), int32_t(fields[3]), int32_t(fields[4]),
                  int32_t(fields[5]));
      continue;
    }
    if (id == SPARSE_BOOL_GRID_GRID_CHUNK) {
      while (reader.Open_Chunk()) {
        if (reader.Get_Current_Chunk_ID() == SPARSE_BOOL_GRID_GRID_ENTRY_CHUNK) {
          int32_t index = -1;
          while (reader.Open_Chunk()) {
            const uint32_t part = reader.Get_Current_Chunk_ID();
            if (part == SPARSE_BOOL_GRID_GRID_ENTRY_LOOKUP_CHUNK) {
              // Reset for each lookup chunk, so one that carries no index is rejected instead of
              // reusing the previous row.
              index = -1;
              while (reader.Open_Micro_Chunk()) {
                if (reader.Get_Current_Micro_Chunk_ID() == SPARSE_BOOL_GRID_GRID_ENTRY_LOOKUP_INDEX_MICRO_CHUNK)
                  ok = reader.Read_Int32(index) && ok;
                ok = reader.Close_Micro_Chunk() && ok;
              }
              // The cast folds two tests into one: -1 becomes 4294967295, which is never below
              // Row_Count, so negative and too-large indices both fail.
              if (uint32_t(index) >= Row_Count) return false;
            } else if (part == SPARSE_BOOL_GRID_GRID_ENTRY_DATA_CHUNK) {
              // A data chunk with no lookup before it has no row: as index -1.
              if (uint32_t(index) >= Row_Count) return false;
              // A data chunk replaces the row's ranges. The row gets storage only once a
              // range reaches it, and the ranges one load keeps are bounded by
              // MAX_LOAD_RANGES, not by how many entries the file repeats.
              const auto stored = Rows.find(uint32_t(index));
              Row* row = stored != Rows.end() ? stored->second.get() : nullptr;
              if (row != nullptr) row->clear();
              bool chunk_ok = true;
              while (reader.Open_Chunk()) {
                if (reader.Get_Current_Chunk_ID() == SIMPLE_CLASS_CONTAINER_ENTRY) {
                  RangeClass range = EMPTY_RANGE;
                  chunk_ok = range.Load(reader) && chunk_ok;
                  // After one entry fails, the rest of this data chunk is still opened and closed
                  // but no longer stored. Ranges added before the failure stay in the row, and
                  // Load returns false at the end.
                  if (chunk_ok) {
                    if (++kept_ranges > MAX_LOAD_RANGES) return false;
                    if (row == nullptr) row = &Get_Row(uint32_t(index));
                    row->push_back(range);
                  }
                }
                chunk_ok = reader.Close_Chunk() && chunk_ok;
              }
              ok = ok && chunk_ok;
            }
            ok = reader.Close_Chunk() && ok;
          }
        }
        ok = reader.Close_Chunk() && ok;
      }
    }
    ok = reader.Close_Chunk() && ok;
  }
  return ok;
}

// Reads 16-bit values throughout: six extents, the number of stored rows, then for each row its
// index, its range count and that many left and right pairs. A false return can leave the grid
// partly filled.
bool SparseBoolGridClass::Load_Bits(BitStreamClass& stream) {
  uint32_t fields[6];
  for (uint32_t& field : fields)
    if (!stream.Get_Data_Checked(16, field)) return false;
  // Restores the sign of a 16-bit value: 65535 becomes -1, while 32767 stays 32767. The two sizes
  // are not passed through it and stay unsigned.
  auto widen = [](uint32_t v) { return int32_t(int16_t(uint16_t(v))); };
  Set_Extents(fields[0], fields[1], widen(fields[2]), widen(fields[3]), widen(fields[4]), widen(fields[5]));
  // Drops rows that survived the resize, since ranges are appended below. Row_Count is untouched,
  // so the index check still works.
  Rows.clear();
  uint32_t stored = 0;
  if (!stream.Get_Data_Checked(16, stored)) return false;
  for (uint32_t r = 0; r < stored; ++r) {
    uint32_t index = 0, count = 0;
    if (!stream.Get_Data_Checked(16, index) || !stream.Get_Data_Checked(16, count)) return false;
    // A range takes two 16-bit values, 32 bits in all, so the count is held to what the stream can
    // still supply before a row is created. With 100 bits left, 100 / 32 gives 3, and a count of 4
    // is refused.
    if (index >= Row_Count || count > uint32_t(stream.Get_Readable_Bits_Left()) / 32) return false;
    Row& row = Get_Row(index);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t left = 0, right = 0;
      if (!stream.Get_Data_Checked(16, left) || !stream.Get_Data_Checked(16, right)) return false;
      // An index that appears twice adds to the same row, unlike Load, where a later data chunk
      // replaces the earlier ranges.
      row.push_back(RangeClass(widen(left), widen(right)));
    }
  }
  return true;
}

// Dumps ------------------------------------------------------------------------------------------

void SparseBoolGridClass::Debug_Print_Contents() const {
  if (!Get_Debug_Print_Flag()) return;
  const char* text = "SparseBoolGridClass::Debug_Print_Contents";
  Debug_Printf("[%s] Sparse Bool Grid Class Dump: XSize [%u] YSize [%u] XMin [%u] XMax [%u] YMin [%u] YMax [%u]\n",
               text, X_Size, Y_Size, uint32_t(X_Min), uint32_t(X_Max), uint32_t(Y_Min), uint32_t(Y_Max));
  for (uint32_t y = 0; y < Y_Size && y < Row_Count; ++y) {
    const Row& row = Get_Row(y);
    if (row.empty()) {
      Debug_Printf("[%s] Y-Size index: [%d] No Range Specified\n", text, int32_t(y));
      continue;
    }
    uint32_t r = 0;
    for (const RangeClass& range : row)
      Debug_Printf("[%s] Y-Size index: [%d] Range [%u] Entry: Left [%d] Right [%d]\n", text, int32_t(y), r++,
                   range.Left, range.Right);
  }
}

// Pairs ranges by position within each row, not by overlap, so one extra range early in a row
// makes the later ones print as different too. The walk follows this grid's rows and ranges.
void SparseBoolGridClass::Debug_Print_Grid_Comparison_Results(const SparseBoolGridClass& other) const {
  if (!Get_Debug_Print_Flag()) return;
  const char* text = "SparseBoolGridClass::Debug_Print_Grid_Comparison_Results";
  Debug_Printf("[%s] Sparse Bool Grid Class 1: XSize [%u] YSize [%u] XMin [%u] XMax [%u] YMin [%u] YMax [%u]\n", text,
               X_Size, Y_Size, uint32_t(X_Min), uint32_t(X_Max), uint32_t(Y_Min), uint32_t(Y_Max));
  Debug_Printf("[%s] Sparse Bool Grid Class 2: XSize [%u] YSize [%u] XMin [%u] XMax [%u] YMin [%u] YMax [%u]\n", text,
               other.X_Size, other.Y_Size, uint32_t(other.X_Min), uint32_t(other.X_Max), uint32_t(other.Y_Min),
               uint32_t(other.Y_Max));
  for (uint32_t y = 0; y < Y_Size && y < Row_Count; ++y) {
    const Row* theirs = y < other.Row_Count ? &other.Get_Row(y) : nullptr;
    // The default iterator is a placeholder for a row the other grid lacks. It is never compared
    // or dereferenced, because the test below checks theirs first.
    auto it = theirs ? theirs->begin() : Row::const_iterator();
    uint32_t r = 0;
    for (const RangeClass& mine : Get_Row(y)) {
      const bool have = theirs != nullptr && it != theirs->end();
      const RangeClass& other_range = have ? *it : EMPTY_RANGE;
      // If this row has three ranges and the other has two, the third is compared with EMPTY_RANGE
      // and prints -1 and -1 for Grid 2.
      if (mine != other_range)
        Debug_Printf(
            "[%s] Grid A differs from B.  Y-Size index: [%d] Range [%u] Entry: Grid 1 Left [%d] Right [%d] Grid 2 "
            "Left [%d] Right [%d]\n",
            text, int32_t(y), r, mine.Left, mine.Right, other_range.Left, other_range.Right);
      // Advances only while a partner exists, as stepping past the end would be undefined.
      if (have) ++it;
      ++r;
    }
  }
}
