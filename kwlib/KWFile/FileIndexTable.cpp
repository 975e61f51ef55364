/*
 * Keeps records in a map keyed by the CRC of their names and moves that map to and from a
 * little-endian file. Build and Load empty the map first and then key each record with
 * Index_Name_Key; Find_By_Name forms its key the same way from upper-cased text and hands over to
 * Find_By_CRC. Load counts the bytes it takes, and that count serves both to judge Count before
 * the loop and to prove at the end that nothing is left over. Save builds the whole file image in
 * memory, so a table it refuses is turned down before the disk is touched.
 */
#include "KWFile/FileIndexTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "KWCore/CRC.h"
#include "KWCore/StringUtils.h"
#include "KWFile/FileClass.h"
#include "platform/Files.h"

namespace {

// The four numbers and the flag behind each name.
constexpr uint32_t Index_RECORD_VALUES_SIZE = 4 * sizeof(uint32_t) + sizeof(uint8_t);
// A NameLength of 0 is accepted on reading, so the smallest current record is 4 + 17 = 21 bytes,
// while an old one takes 64 + 17 = 81.
constexpr uint32_t Index_SMALLEST_CURRENT_RECORD = sizeof(uint32_t) + Index_RECORD_VALUES_SIZE;
constexpr uint32_t Index_SMALLEST_OLD_RECORD = FILE_INDEX_TABLE_OLD_NAME_LENGTH + Index_RECORD_VALUES_SIZE;

// Names that agree in their first 259 characters get the same key and so replace one another in
// the table.
uint32_t Index_Name_Key(const KW_string& name) {
  const size_t length = std::min(name.size(), FILE_INDEX_TABLE_KEY_NAME_LIMIT);
  return CRC_Memory(name.data(), length, 0);
}

void Index_Put_UInt32(KW_string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(value >> (8 * i))));
}

uint32_t Index_Get_UInt32(const uint8_t* bytes) {
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // shifted by 24 would run into the sign bit.
  return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) |
         (uint32_t(bytes[3]) << 24);
}

// Reads exactly n bytes, adding what was read to the running count.
bool Index_Read_Counted(FileClass& file, void* buffer, uint32_t n, uint64_t& consumed) {
  if (n == 0) return true;
  const int32_t read = file.Read(buffer, int32_t(n));
  // A negative result must stay out of the count, where the cast would turn it into a huge number.
  if (read > 0) consumed += uint32_t(read);
  return read == int32_t(n);
}

bool Index_Read_Record(FileClass& file, bool current_layout, uint64_t& consumed,
                 TrovefileIndexRecord& record) {
  char name[FILE_INDEX_TABLE_MAX_NAME_LENGTH + 1] = {};
  uint32_t name_length = FILE_INDEX_TABLE_OLD_NAME_LENGTH;
  if (current_layout) {
    uint8_t length_bytes[4];
    if (!Index_Read_Counted(file, length_bytes, sizeof length_bytes, consumed)) return false;
    name_length = Index_Get_UInt32(length_bytes);
    // This has to come before the read below, since the buffer holds only 256 bytes and one spare.
    if (name_length > FILE_INDEX_TABLE_MAX_NAME_LENGTH) return false;
  }
  if (!Index_Read_Counted(file, name, name_length, consumed)) return false;
  uint8_t values[Index_RECORD_VALUES_SIZE];
  if (!Index_Read_Counted(file, values, sizeof values, consumed)) return false;
  // Stops at the first zero, which drops the padding: a field of "ABC" and one zero gives a name
  // of 3 characters.
  record.Name.assign(name, strnlen(name, name_length));
  record.X = Index_Get_UInt32(values);
  record.Y = Index_Get_UInt32(values + 4);
  record.Width = Index_Get_UInt32(values + 8);
  record.Height = Index_Get_UInt32(values + 12);
  record.Flag = values[16];
  return true;
}

}  // namespace

void TrovefileIndexRecord::Clear(bool clear_position) {
  Width = 0;
  Height = 0;
  Flag = 0;
  Note.clear();
  Name.clear();
  if (clear_position) {
    X = 0;
    Y = 0;
  }
}

FileIndexTableClass::FileIndexTableClass(const std::vector<TrovefileIndexRecord>& records) {
  Build(records);
}

bool FileIndexTableClass::Build(const std::vector<TrovefileIndexRecord>& records) {
  Table.clear();
  if (records.empty()) return false;
  // Different names whose CRCs collide also share one slot, so the table can hold fewer entries
  // than the vector.
  for (const TrovefileIndexRecord& record : records) Table[Index_Name_Key(record.Name)] = record;
  return true;
}

bool FileIndexTableClass::Load(const KW_string& file_name) {
  Table.clear();
  FileClass file;
  if (!file.Open(file_name, FileClass::MODE_READ)) return false;
  // A size that does not fit (2 GiB and more) reads as negative.
  const int32_t size = file.Size();
  if (size < 0 || uint32_t(size) > FILE_INDEX_TABLE_MAX_FILE_SIZE) return false;
  const uint64_t file_size = uint64_t(size);
  uint64_t consumed = 0;
  uint8_t word[4];
  if (!Index_Read_Counted(file, word, sizeof word, consumed)) return false;
  // The first word is either the marker, with Count in the next word, or already the Count of an
  // old file.
  const bool current_layout = Index_Get_UInt32(word) == FILE_INDEX_TABLE_MARKER;
  uint32_t count = Index_Get_UInt32(word);
  if (current_layout) {
    if (!Index_Read_Counted(file, word, sizeof word, consumed)) return false;
    count = Index_Get_UInt32(word);
  }
  if (count == 0) return false;
  const uint64_t smallest = current_layout ? Index_SMALLEST_CURRENT_RECORD : Index_SMALLEST_OLD_RECORD;
  // Dividing avoids a product of Count and record size. An old file with 161 bytes after its Count
  // has room for 161 / 81 = 1 record, so a Count of 2 is refused. Longer names can still run out
  // of bytes later, which the reads catch.
  if (count > (file_size - consumed) / smallest) return false;
  for (uint32_t i = 0; i < count; ++i) {
    TrovefileIndexRecord record;
    if (!Index_Read_Record(file, current_layout, consumed, record)) return false;
    // std::move is only a cast here; the name is moved out inside the assignment, after the key
    // has been computed from it.
    Table[Index_Name_Key(record.Name)] = std::move(record);
  }
  file.Close();
  // A false from here leaves a filled table, so callers must go by the result and not by the
  // presence of records.
  return consumed == file_size;
}

bool FileIndexTableClass::Save(const KW_string& file_name) const {
  if (Table.empty()) return false;
  // Load keys a record by the name it reads back, so a name Load would read otherwise
  // (cut at the saved limit or at a zero byte) would come back under another key.
  for (const auto& [key, record] : Table) {
    if (record.Name.size() > FILE_INDEX_TABLE_SAVED_NAME_LIMIT ||
        record.Name.find('\0') != KW_string::npos)
      return false;
  }
  KW_string bytes;
  Index_Put_UInt32(bytes, FILE_INDEX_TABLE_MARKER);
  Index_Put_UInt32(bytes, uint32_t(Table.size()));
  for (const auto& [key, record] : Table) {
    // Zeroed afresh for each record, so the padding holds nothing of the previous name; the length
    // check above keeps the copy within it.
    char name[FILE_INDEX_TABLE_MAX_NAME_LENGTH] = {};
    std::memcpy(name, record.Name.data(), record.Name.size());
    // Rounds up to a multiple of 4 with room for at least one zero: 3 characters give 4, 4 give 8
    // and 255 give 256.
    const uint32_t name_length = uint32_t(record.Name.size() / 4 + 1) * 4;
    Index_Put_UInt32(bytes, name_length);
    bytes.append(name, name_length);
    Index_Put_UInt32(bytes, record.X);
    Index_Put_UInt32(bytes, record.Y);
    Index_Put_UInt32(bytes, record.Width);
    Index_Put_UInt32(bytes, record.Height);
    bytes.push_back(char(record.Flag));
    // A file Load refuses is never written; the file already there stays as it was.
    if (bytes.size() > FILE_INDEX_TABLE_MAX_FILE_SIZE) return false;
  }
  // Written under a temporary name and moved into place, so a failed write leaves the
  // earlier file whole.
  const KW_string temporary = file_name + ".tmp";
  FileClass file;
  if (!file.Open(temporary, FileClass::MODE_WRITE)) return false;
  const bool written = file.Write(bytes.data(), int32_t(bytes.size())) == int32_t(bytes.size());
  // Closed before the move, because some platforms will not rename a file that is still open.
  file.Close();
  if (!written || !Replace_File(file_name.c_str(), temporary.c_str())) {
    Delete_File(temporary.c_str());
    return false;
  }
  int32_t number = 0;
  // The map runs in ascending key order here as it did when writing, so the printed number is the
  // record's position in the file.
  for (const auto& [key, record] : Table) {
    std::printf("-> Writing (%3d) %32s - %4u, %4u - %4u x %4u.\n", number++, record.Name.c_str(),
                record.X, record.Y, record.Width, record.Height);
  }
  std::printf("--------------------------------------------\n");
  return true;
}

bool FileIndexTableClass::Find_By_CRC(uint32_t crc, uint32_t& x, uint32_t& y, uint32_t& width,
                                      uint32_t& height) const {
  const auto found = Table.find(crc);
  if (found == Table.end()) {
    // A stored record may itself hold four zeros, so only the result tells a miss from a hit.
    x = y = width = height = 0;
    return false;
  }
  x = found->second.X;
  y = found->second.Y;
  width = found->second.Width;
  height = found->second.Height;
  return true;
}

bool FileIndexTableClass::Find_By_Name(const char* name, uint32_t& x, uint32_t& y,
                                       uint32_t& width, uint32_t& height) const {
  // A record stored with an empty name can therefore be reached only through Find_By_CRC.
  if (name == nullptr || name[0] == '\0') {
    x = y = width = height = 0;
    return false;
  }
  KW_string upper;
  // At most 259 characters of the argument are looked at, which is enough because the key covers
  // no more.
  String_To_Upper(upper, KW_string(name, strnlen(name, FILE_INDEX_TABLE_KEY_NAME_LIMIT)).c_str());
  return Find_By_CRC(Index_Name_Key(upper), x, y, width, height);
}
