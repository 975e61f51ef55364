// FileIndexTableClass: named records of four numbers and a flag, keyed by the zlib
// CRC-32 of the record's name, saved and loaded in two file layouts.
//
// Current layout (little-endian): 0xFFFFFFFF, Count, then Count records of
//   NameLength uint32 (name bytes that follow, at most 256: the name and 1 to 4 zero
//   bytes, a multiple of 4), the name bytes, X, Y, Width, Height (uint32), Flag (uint8).
// Old layout: Count (not 0xFFFFFFFF), then Count records of a 64-byte zero-terminated
//   name, X, Y, Width, Height (uint32) and Flag (uint8).
//
// Keys: Build and Load key a record by the CRC of its name as stored (no case change,
// at most 259 characters); Find_By_Name upper-cases the name it is given, so names
// meant to be found by name are stored upper case. A later record with the same key
// replaces the earlier one.
//
// Load refuses a file above FILE_INDEX_TABLE_MAX_FILE_SIZE (or too large for its size
// to be read) before reading any of it, so a load costs at most about 6 times that.
// It accepts a file only when its bytes are consumed exactly: a Count of 0, a
// NameLength above 256, a Count larger than the remaining bytes can hold, a short read
// or trailing bytes make it false (the records read before stay in the table). A name
// with no zero byte ends at the end of its field. Load opens its file as FileClass
// does (loose-file rule included).
//
// Save writes only a file Load reads back as the same table: it refuses (false, the
// file already there unchanged) a table holding a name longer than
// FILE_INDEX_TABLE_SAVED_NAME_LIMIT or holding a zero byte (Load would key it
// otherwise) and one whose file would pass FILE_INDEX_TABLE_MAX_FILE_SIZE. It writes
// the disk under the name + ".tmp", moves that into place, and then reports each record
// to standard output.
//
// Thread safety: none; one table is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/Types.h"

inline constexpr uint32_t FILE_INDEX_TABLE_MARKER = 0xFFFFFFFFu;
inline constexpr uint32_t FILE_INDEX_TABLE_MAX_NAME_LENGTH = 256;
// Largest file Load reads; a table entry takes up to about 6 times the bytes of its record.
inline constexpr uint32_t FILE_INDEX_TABLE_MAX_FILE_SIZE = 16u << 20;
inline constexpr uint32_t FILE_INDEX_TABLE_OLD_NAME_LENGTH = 64;
// Longest name Save takes (a longer one is refused) and longest name a key covers.
inline constexpr size_t FILE_INDEX_TABLE_SAVED_NAME_LIMIT = 255;
inline constexpr size_t FILE_INDEX_TABLE_KEY_NAME_LIMIT = 259;

struct TrovefileIndexRecord {
  KW_string Note;  // in memory only
  KW_string Name;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint8_t Flag = 0;
  uint32_t X = 0;
  uint32_t Y = 0;

  // Width, Height and Flag 0, both strings emptied; with clear_position X and Y too.
  void Clear(bool clear_position = false);
};

class FileIndexTableClass {
 public:
  FileIndexTableClass() = default;
  explicit FileIndexTableClass(const std::vector<TrovefileIndexRecord>& records);

  // An empty vector empties the table and answers false.
  bool Build(const std::vector<TrovefileIndexRecord>& records);
  bool Load(const KW_string& file_name);
  // False for an empty table, a table Load would not read back (see above) or a file
  // that cannot be written.
  bool Save(const KW_string& file_name) const;
  // The record's four numbers; all 0 and false when absent.
  bool Find_By_CRC(uint32_t crc, uint32_t& x, uint32_t& y, uint32_t& width,
                   uint32_t& height) const;
  bool Find_By_Name(const char* name, uint32_t& x, uint32_t& y, uint32_t& width,
                    uint32_t& height) const;

  const std::map<uint32_t, TrovefileIndexRecord>& Get_Records() const { return Table; }

 private:
  std::map<uint32_t, TrovefileIndexRecord> Table;
};
