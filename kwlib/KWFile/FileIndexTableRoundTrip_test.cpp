// Index tables saved by Save read back through Load as the same records: random tables
// from fixed seeds with names of 0 to 255 bytes (any byte but zero) and numbers at their
// limits; a name of 256 bytes or holding a zero byte is refused with the file left as it
// was. The seed is in every failure message (testing/RoundTripSeeds.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KWFile/FileIndexTable.h"
#include "KWFile/LooseFiles.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/RoundTripSeeds.h"

namespace file_index_round_trip_test {

class FileIndexTableRoundTrip : public file_test::ScratchFolderTest {};

std::string Show(const FileIndexTableClass& table) {
  std::string out;
  for (const auto& [crc, r] : table.Get_Records())
    out += std::to_string(crc) + ":" + std::to_string(r.Name.size()) + ":" + r.Name + ":" + std::to_string(r.X) +
           "," + std::to_string(r.Y) + "," + std::to_string(r.Width) + "," + std::to_string(r.Height) + "," +
           std::to_string(r.Flag) + "\n";
  return out;
}

TEST_F(FileIndexTableRoundTrip, RandomTablesReadBack) {
  Register_Loose_File("T.IDX");
  for (const uint32_t seed : round_trip::Seeds(30)) {
    round_trip::Random random(seed);
    auto number = [&]() -> uint32_t {
      switch (random.Below(4)) {
        case 0: return 0;
        case 1: return 0xFFFFFFFFu;
        default: return random.Next();
      }
    };
    std::vector<TrovefileIndexRecord> records;
    for (uint32_t n = 1 + random.Below(40); n > 0; --n) {
      TrovefileIndexRecord r;
      const size_t length = random.Chance(20) ? FILE_INDEX_TABLE_SAVED_NAME_LIMIT - random.Below(4)
                                              : random.Below(uint32_t(FILE_INDEX_TABLE_SAVED_NAME_LIMIT) + 1);
      for (size_t i = 0; i < length; ++i) r.Name += char(1 + random.Below(255));
      r.X = number();
      r.Y = number();
      r.Width = number();
      r.Height = number();
      r.Flag = uint8_t(random.Below(256));
      r.Note = "not saved";
      records.push_back(r);
    }
    const std::string where = round_trip::Seed_Text(seed);
    FileIndexTableClass table;
    ASSERT_TRUE(table.Build(records)) << where;
    ASSERT_TRUE(table.Save("T.IDX")) << where;
    FileIndexTableClass loaded;
    ASSERT_TRUE(loaded.Load("T.IDX")) << where;
    EXPECT_EQ(Show(loaded), Show(table)) << where;

    // One name past the limit, or one with a zero byte: refused, the file as it was.
    const std::vector<uint8_t> before = file_test::Read_File_Bytes("T.IDX");
    for (const std::string& bad : {std::string(FILE_INDEX_TABLE_SAVED_NAME_LIMIT + 1, 'n'), std::string("a\0b", 3)}) {
      std::vector<TrovefileIndexRecord> more = records;
      more[random.Below(uint32_t(more.size()))].Name = bad;
      FileIndexTableClass refused;
      refused.Build(more);
      EXPECT_FALSE(refused.Save("T.IDX")) << where << " name of " << bad.size();
      EXPECT_EQ(file_test::Read_File_Bytes("T.IDX"), before) << where;
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace file_index_round_trip_test
