#include "KWFile/FileIndexTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KWFile/LooseFiles.h"
#include "testing/PeakMemory.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/KWFile/testdata/PackerFixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

TrovefileIndexRecord Index_Record(const std::string& name, uint32_t x, uint32_t y, uint32_t width,
                                  uint32_t height, uint8_t flag) {
  TrovefileIndexRecord record;
  record.Name = name;
  record.Note = "in memory only";
  record.X = x;
  record.Y = y;
  record.Width = width;
  record.Height = height;
  record.Flag = flag;
  return record;
}

// "ABC" (CRC 0xA3830348) and "WXYZ" (CRC 0xF5F6C9F8), ascending CRC.
const char kSavedTable[] = R"(
FF FF FF FF  02 00 00 00           # marker, Count 2
04 00 00 00  41 42 43 00           # NameLength 4, "ABC" and one zero
01 00 00 00  02 00 00 00  03 00 00 00  04 00 00 00  05   # X 1, Y 2, Width 3, Height 4, Flag 5
08 00 00 00  57 58 59 5A 00 00 00 00   # NameLength 8, "WXYZ" and four zeros
0A 00 00 00  14 00 00 00  1E 00 00 00  28 00 00 00  FF   # X 10, Y 20, Width 30, Height 40, Flag 255
)";

class FileIndexTableTest : public file_test::ScratchFolderTest {
 protected:
  // Writes the bytes and registers the name, so that Load reads the disk.
  void Write_Table(const Bytes& bytes) {
    file_test::Write_File_Bytes("TABLE.IDX", bytes);
    Register_Loose_File("TABLE.IDX");
  }
  static void Put_UInt32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
  }
};

TEST_F(FileIndexTableTest, SaveWritesTheCurrentLayoutInCRCOrder) {
  FileIndexTableClass table({Index_Record("WXYZ", 10, 20, 30, 40, 255),
                             Index_Record("ABC", 1, 2, 3, 4, 5)});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(table.Save("TABLE.IDX"));
  char lines[2][128];
  std::snprintf(lines[0], sizeof lines[0], "-> Writing (%3d) %32s - %4u, %4u - %4u x %4u.\n", 0,
                "ABC", 1u, 2u, 3u, 4u);
  std::snprintf(lines[1], sizeof lines[1], "-> Writing (%3d) %32s - %4u, %4u - %4u x %4u.\n", 1,
                "WXYZ", 10u, 20u, 30u, 40u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string(lines[0]) + lines[1] + "--------------------------------------------\n");
  EXPECT_EQ(file_test::Read_File_Bytes("TABLE.IDX"), packer_test::Parse_Hex_Fixture(kSavedTable));

  Register_Loose_File("TABLE.IDX");
  FileIndexTableClass loaded;
  ASSERT_TRUE(loaded.Load("TABLE.IDX"));
  ASSERT_EQ(loaded.Get_Records().size(), 2u);
  EXPECT_EQ(loaded.Get_Records().begin()->second.Note, "");
  EXPECT_EQ(loaded.Get_Records().begin()->second.Flag, 5);
  uint32_t x, y, w, h;
  EXPECT_TRUE(loaded.Find_By_Name("wxyz", x, y, w, h));
  EXPECT_EQ((std::vector<uint32_t>{x, y, w, h}), (std::vector<uint32_t>{10, 20, 30, 40}));
  EXPECT_FALSE(FileIndexTableClass().Save("EMPTY.IDX"));
}

TEST_F(FileIndexTableTest, OldLayoutLoads) {
  Bytes bytes;
  Put_UInt32(bytes, 2);
  for (const char* name : {"FIRST", "A-NAME-THAT-FILLS-ALL-SIXTY-FOUR-BYTES-OF-ITS-FIELD-WITHOUT-ZERO"}) {
    std::string field(name);
    field.resize(64, '\0');
    bytes.insert(bytes.end(), field.begin(), field.end());
    for (uint32_t v : {7u, 8u, 9u, 10u}) Put_UInt32(bytes, v);
    bytes.push_back(1);
  }
  Write_Table(bytes);
  FileIndexTableClass table;
  ASSERT_TRUE(table.Load("TABLE.IDX"));
  uint32_t x, y, w, h;
  EXPECT_TRUE(table.Find_By_Name("first", x, y, w, h));
  EXPECT_EQ(h, 10u);
  EXPECT_TRUE(table.Find_By_Name(
      "A-NAME-THAT-FILLS-ALL-SIXTY-FOUR-BYTES-OF-ITS-FIELD-WITHOUT-ZERO", x, y, w, h));
}

TEST_F(FileIndexTableTest, MalformedFilesFail) {
  const Bytes good = packer_test::Parse_Hex_Fixture(kSavedTable);
  FileIndexTableClass table;

  Write_Table({0, 0, 0, 0});
  EXPECT_FALSE(table.Load("TABLE.IDX"));
  EXPECT_TRUE(table.Get_Records().empty());

  Bytes trailing = good;
  trailing.push_back(0);
  Write_Table(trailing);
  EXPECT_FALSE(table.Load("TABLE.IDX"));
  EXPECT_EQ(table.Get_Records().size(), 2u);  // the records stay

  Bytes truncated(good.begin(), good.end() - 1);
  Write_Table(truncated);
  EXPECT_FALSE(table.Load("TABLE.IDX"));
  EXPECT_EQ(table.Get_Records().size(), 1u);

  Bytes hostile_length;
  Put_UInt32(hostile_length, 0xFFFFFFFFu);
  Put_UInt32(hostile_length, 1);
  Put_UInt32(hostile_length, 257);
  hostile_length.resize(hostile_length.size() + 300, 'A');
  Write_Table(hostile_length);
  EXPECT_FALSE(table.Load("TABLE.IDX"));

  Bytes hostile_count;
  Put_UInt32(hostile_count, 0xFFFFFFFFu);
  Put_UInt32(hostile_count, 0xFFFFFFF0u);
  hostile_count.resize(hostile_count.size() + 21, 0);
  Write_Table(hostile_count);
  EXPECT_FALSE(table.Load("TABLE.IDX"));
  Bytes hostile_old;
  Put_UInt32(hostile_old, 2);
  hostile_old.resize(hostile_old.size() + 81 + 80, 0);
  Write_Table(hostile_old);
  EXPECT_FALSE(table.Load("TABLE.IDX"));
  EXPECT_TRUE(table.Get_Records().empty());

  // A name without a zero ends at its 256 bytes.
  Bytes full_name;
  Put_UInt32(full_name, 0xFFFFFFFFu);
  Put_UInt32(full_name, 1);
  Put_UInt32(full_name, 256);
  full_name.resize(full_name.size() + 256, 'N');
  for (int i = 0; i < 17; ++i) full_name.push_back(0);
  Write_Table(full_name);
  EXPECT_TRUE(table.Load("TABLE.IDX"));
  EXPECT_EQ(table.Get_Records().begin()->second.Name, std::string(256, 'N'));
  EXPECT_FALSE(table.Load("MISSING.IDX"));
}

// A current-layout table of count records with distinct names (three distinct bytes,
// then 'N's up to name_length, a zero ending the field); the last record's name field
// is last_length bytes. A record of 25 bytes is the smallest that makes a table entry
// of its own.
Bytes Distinct_Records(uint32_t count, uint32_t name_length, uint32_t last_length) {
  Bytes out;
  const auto put = [&out](uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
  };
  put(FILE_INDEX_TABLE_MARKER);
  put(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = i + 1 == count ? last_length : name_length;
    put(length);
    for (uint32_t rest = i, k = 0; k < 3; ++k, rest /= 255) out.push_back(uint8_t(1 + rest % 255));
    out.resize(out.size() + length - 4, 'N');
    out.push_back(0);
    out.resize(out.size() + 17, 0);
  }
  return out;
}

// A table file is refused from its size before any of it is read: above
// FILE_INDEX_TABLE_MAX_FILE_SIZE, or too large for its size to be read (2 GiB and
// more). A record of 25 bytes makes a table entry of about 130, and a file of 2 GiB or
// more read as being of no size passed the count check: such a file was read record by
// record to its end.
TEST_F(FileIndexTableTest, FilesAboveTheSizeBoundAreRefusedBeforeTheyAreRead) {
  // 60,567 records of 277 bytes and one of 149 fill the bound exactly.
  const uint32_t count = (FILE_INDEX_TABLE_MAX_FILE_SIZE - 8) / 277 + 1;
  const uint32_t last = FILE_INDEX_TABLE_MAX_FILE_SIZE - 8 - (count - 1) * 277 - 21;
  ASSERT_EQ(last % 4, 0u);
  FileIndexTableClass table;
  Write_Table(Distinct_Records(count, 256, last));
  EXPECT_TRUE(table.Load("TABLE.IDX"));
  EXPECT_EQ(table.Get_Records().size(), count);
  Write_Table(Distinct_Records(count, 256, last + 4));
  EXPECT_FALSE(table.Load("TABLE.IDX"));
  EXPECT_TRUE(table.Get_Records().empty());

  // 16 MiB of the smallest records, a bad name length, then sparse up to 2.5 GiB.
  const uint32_t small = (16u << 20) / 25;
  Bytes records = Distinct_Records(small, 4, 4);
  Put_UInt32(records, 0xFFFFFFFFu);
  records[4] = records[5] = records[6] = records[7] = 0xFF;  // count 0xFFFFFFFF
  Write_Table(records);
  std::filesystem::resize_file("TABLE.IDX", (uint64_t(5) << 30) / 2);
  EXPECT_FALSE(table.Load("TABLE.IDX"));
  EXPECT_TRUE(table.Get_Records().empty());
#if !defined(KW_SYSTEM_ALLOCATOR)
  const double growth = peak_memory::Child_Peak_Growth([] {
    FileIndexTableClass huge;
    huge.Load("TABLE.IDX");
  });
  ASSERT_GE(growth, 0);
  EXPECT_LT(growth, 4.0 * 1048576) << growth / 1048576 << " MiB";
#endif
}

TEST_F(FileIndexTableTest, LaterDuplicatesWinAndLongNamesAreFound) {
  const std::string long_name(200, 'Q');
  FileIndexTableClass table;
  EXPECT_FALSE(table.Build({}));
  ASSERT_TRUE(table.Build({Index_Record("NAME", 1, 1, 1, 1, 0), Index_Record("NAME", 2, 2, 2, 2, 0),
                           Index_Record(long_name, 3, 4, 5, 6, 0)}));
  EXPECT_EQ(table.Get_Records().size(), 2u);
  uint32_t x, y, w, h;
  EXPECT_TRUE(table.Find_By_Name("name", x, y, w, h));
  EXPECT_EQ(x, 2u);
  EXPECT_TRUE(table.Find_By_Name(std::string(200, 'q').c_str(), x, y, w, h));
  EXPECT_EQ(h, 6u);
  EXPECT_FALSE(table.Find_By_Name("", x, y, w, h));
  EXPECT_FALSE(table.Find_By_Name(nullptr, x, y, w, h));
  EXPECT_FALSE(table.Find_By_CRC(12345, x, y, w, h));
  EXPECT_EQ((std::vector<uint32_t>{x, y, w, h}), (std::vector<uint32_t>{0, 0, 0, 0}));

  // Saved and loaded, a later record of the same name still wins.
  Bytes bytes = packer_test::Parse_Hex_Fixture(kSavedTable);
  bytes[4] = 3;
  bytes.insert(bytes.end(), {4, 0, 0, 0, 'A', 'B', 'C', 0, 9, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 0});
  Write_Table(bytes);
  ASSERT_TRUE(table.Load("TABLE.IDX"));
  EXPECT_TRUE(table.Find_By_Name("ABC", x, y, w, h));
  EXPECT_EQ(x, 9u);
}

// Records of distinct keys, each name of `length` characters.
std::vector<TrovefileIndexRecord> Distinct_Records(size_t count, size_t length) {
  std::vector<TrovefileIndexRecord> records;
  for (size_t i = 0; records.size() < count + 64; ++i) {
    std::string name = std::to_string(i) + "-";
    name.resize(length, 'N');
    records.push_back(Index_Record(name, uint32_t(i), 0, 0, 0, 0));
  }
  FileIndexTableClass table(records);  // names of one CRC fold into one record
  std::vector<TrovefileIndexRecord> distinct;
  for (const auto& [key, record] : table.Get_Records()) {
    if (distinct.size() == count) break;
    distinct.push_back(record);
  }
  return distinct;
}

// Save writes only what Load takes back: a file at Load's size bound saves and loads
// whole; one record past it, and any name Load would read back under another key, is
// refused with the file already there unchanged and no temporary left.
TEST_F(FileIndexTableTest, SaveRefusesWhatLoadWouldNotReadBack) {
  constexpr size_t LONGEST_RECORD = 4 + 256 + 17;
  const size_t longest = (FILE_INDEX_TABLE_MAX_FILE_SIZE - 8) / LONGEST_RECORD;
  // The bytes left under the bound after the longest records fit one record of a
  // 128-byte name field (names of 124 to 127 characters).
  ASSERT_EQ(FILE_INDEX_TABLE_MAX_FILE_SIZE - 8 - longest * LONGEST_RECORD, 4u + 128 + 17);
  const std::vector<TrovefileIndexRecord> filling =
      Distinct_Records(longest, FILE_INDEX_TABLE_SAVED_NAME_LIMIT);
  ASSERT_EQ(filling.size(), longest);
  struct Case {
    const char* What;
    std::vector<TrovefileIndexRecord> Records;
    bool Saved;
  };
  const auto filled_with = [&filling](const std::string& last) {
    std::vector<TrovefileIndexRecord> records = filling;
    records.push_back(Index_Record(last, 7, 7, 7, 7, 7));
    return records;
  };
  const Case cases[] = {
      {"file exactly at the bound", filled_with(std::string(127, 'L')), true},
      {"one record field past the bound", filled_with(std::string(128, 'L')), false},
      {"longest saved name", {Index_Record(std::string(255, 'A'), 1, 2, 3, 4, 5)}, true},
      {"name one past the saved limit", {Index_Record(std::string(256, 'A'), 1, 2, 3, 4, 5)},
       false},
      {"name at the key limit", {Index_Record(std::string(259, 'A'), 1, 2, 3, 4, 5)}, false},
      {"name past the key limit", {Index_Record(std::string(300, 'A'), 1, 2, 3, 4, 5)}, false},
      {"name holding a zero byte", {Index_Record(std::string("AB\0CD", 5), 1, 2, 3, 4, 5)}, false},
  };
  const Bytes earlier = packer_test::Parse_Hex_Fixture(kSavedTable);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    file_test::Write_File_Bytes("TABLE.IDX", earlier);
    FileIndexTableClass table(c.Records);
    ASSERT_EQ(table.Get_Records().size(), c.Records.size());
    testing::internal::CaptureStdout();
    const bool saved = table.Save("TABLE.IDX");
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(std::filesystem::exists("TABLE.IDX.tmp"));
    if (!c.Saved) {
      EXPECT_FALSE(saved);
      EXPECT_EQ(file_test::Read_File_Bytes("TABLE.IDX"), earlier);
      continue;
    }
    ASSERT_TRUE(saved);
    EXPECT_LE(std::filesystem::file_size("TABLE.IDX"), FILE_INDEX_TABLE_MAX_FILE_SIZE);
    Register_Loose_File("TABLE.IDX");
    FileIndexTableClass loaded;
    ASSERT_TRUE(loaded.Load("TABLE.IDX"));
    ASSERT_EQ(loaded.Get_Records().size(), c.Records.size());
    for (const auto& [key, record] : table.Get_Records()) {
      const auto found = loaded.Get_Records().find(key);
      ASSERT_NE(found, loaded.Get_Records().end()) << record.Name;
      EXPECT_EQ(found->second.Name, record.Name);
      EXPECT_EQ(found->second.X, record.X);
    }
  }
}

TEST(TrovefileIndexRecordTest, ClearKeepsOrZeroesThePosition) {
  TrovefileIndexRecord record = Index_Record("N", 1, 2, 3, 4, 5);
  record.Clear();
  EXPECT_EQ(record.X, 1u);
  EXPECT_EQ(record.Width + record.Height + record.Flag, 0u);
  EXPECT_TRUE(record.Name.empty() && record.Note.empty());
  record.Clear(true);
  EXPECT_EQ(record.X + record.Y, 0u);
}

}  // namespace
