// Crash indexes written by Write_Index read back through Read_Index as the same report:
// random reports from fixed seeds with text fields of every byte but CR, LF and NUL, of
// up to CRASH_INDEX_LINE_LIMIT characters, and numbers at their limits; a field one past
// the limit or holding CR, LF or NUL is refused with no file made. The seed is in every
// failure message (testing/RoundTripSeeds.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "KWCrash/CrashReportFiles.h"
#include "testing/KWCrash/helpers/CrashTestFolder.h"
#include "testing/RoundTripSeeds.h"

namespace crash_index_round_trip_test {

std::string Show(const CrashReportInfoStruct& info) {
  return info.Dump_Path + "|" + info.Program_Name + "|" + info.Crash_Time + "|" + info.Base_Path + "|" +
         info.User_Part_1 + "|" + info.User_Part_2 + "|" + info.Client_Version + "|" +
         std::to_string(info.Crash_Hash) + "," + std::to_string(info.Crash_Id) + "," + std::to_string(info.Eip) +
         "," + std::to_string(info.Process_Id);
}

TEST(CrashIndexRoundTrip, RandomReportsReadBackAndFieldsPastTheLimitAreRefused) {
  CrashTestFolder folder;
  const std::string path = folder.File("report.idx");
  for (const uint32_t seed : round_trip::Seeds(60)) {
    round_trip::Random random(seed);
    auto field = [&]() {
      const size_t length = random.Chance(25) ? CRASH_INDEX_LINE_LIMIT - random.Below(2)
                                              : random.Below(uint32_t(CRASH_INDEX_LINE_LIMIT) + 1);
      std::string out;
      for (size_t i = 0; i < length; ++i) {
        char c = char(1 + random.Below(255));
        if (c == '\r' || c == '\n') c = ' ';
        out += c;
      }
      return out;
    };
    auto number = [&]() -> uint32_t { return random.Chance(30) ? (random.Chance(50) ? 0u : ~0u) : random.Next(); };
    CrashReportInfoStruct info;
    for (KW_string* text : {&info.Dump_Path, &info.Program_Name, &info.Crash_Time, &info.Base_Path,
                            &info.User_Part_1, &info.User_Part_2, &info.Client_Version})
      *text = field();
    info.Zip_Path = info.Base_Path + ".zip";
    info.Crash_Hash = number();
    info.Crash_Id = number();
    info.Eip = random.Chance(30) ? ~0ull : random.Next64();
    info.Process_Id = number();
    const std::string where = round_trip::Seed_Text(seed);
    std::filesystem::remove(path);
    ASSERT_TRUE(Write_Index(path, info)) << where;
    CrashReportInfoStruct read;
    ASSERT_TRUE(Read_Index(path, read)) << where;
    EXPECT_EQ(Show(read), Show(info)) << where;
    EXPECT_EQ(read.Zip_Path, info.Zip_Path) << where;

    // A field one past the limit, or holding a line end or NUL: refused, no file made.
    const std::string bad_values[] = {std::string(CRASH_INDEX_LINE_LIMIT + 1, 'x'), "a\rb", "a\nb",
                                      std::string("a\0b", 3)};
    for (const std::string& bad : bad_values) {
      CrashReportInfoStruct refused = info;
      KW_string* fields[] = {&refused.Dump_Path, &refused.Program_Name, &refused.Crash_Time, &refused.Base_Path,
                             &refused.User_Part_1, &refused.User_Part_2, &refused.Client_Version};
      *fields[random.Below(7)] = bad;
      std::filesystem::remove(path);
      EXPECT_FALSE(Write_Index(path, refused)) << where << " field of " << bad.size();
      EXPECT_FALSE(std::filesystem::exists(path)) << where;
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace crash_index_round_trip_test
