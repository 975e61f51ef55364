#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <ctime>

TEST(Clock, FileTimeConversions) {
  struct Case {
    int64_t seconds;
    uint64_t file_time;
  };
  const Case cases[] = {
      {0, 116444736000000000ULL},
      {-11644473600LL, 0},  // 1601-01-01
      {1, 116444736010000000ULL},
      {1400000000, 130444736000000000ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(Unix_Seconds_To_FileTime(c.seconds), c.file_time);
    EXPECT_EQ(FileTime_To_Unix_Seconds(c.file_time), c.seconds);
  }
  // Before 1601, and too late for 64 bits.
  EXPECT_EQ(Unix_Seconds_To_FileTime(-11644473601LL), 0u);
  EXPECT_EQ(Unix_Seconds_To_FileTime(INT64_MIN), 0u);
  EXPECT_EQ(Unix_Seconds_To_FileTime(INT64_MAX), 0u);
  // Sub-second parts truncate towards the earlier second.
  EXPECT_EQ(FileTime_To_Unix_Seconds(116444736009999999ULL), 0);
  EXPECT_EQ(Unix_Time_To_FileTime(0, 999999999), 116444736009999999ULL);
}

TEST(Clock, Make64) {
  EXPECT_EQ(Make_64(0x12345678, 0x9ABCDEF0), 0x123456789ABCDEF0ULL);
  EXPECT_EQ(Make_64(0, 0xFFFFFFFF), 0xFFFFFFFFULL);
}

TEST(Clock, UnixSecondsAndMillisecondsAgree) {
  for (int i = 0; i < 1000; ++i) {
    uint64_t milliseconds = Get_Unix_Time_Milliseconds();
    uint64_t seconds = Get_Unix_Time_Seconds();
    ASSERT_TRUE(seconds == milliseconds / 1000 || seconds == milliseconds / 1000 + 1);
  }
  EXPECT_NEAR(double(Get_Unix_Time_Seconds()), double(time(nullptr)), 1.0);
  EXPECT_NEAR(double(FileTime_To_Unix_Seconds(Get_System_Time_As_FileTime())),
              double(Get_Unix_Time_Seconds()), 1.0);
}

TEST(Clock, PerformanceCounterAndMilliseconds) {
  EXPECT_EQ(Read_Performance_Frequency(), 1000000000u);
  uint64_t before = Read_Performance_Counter();
  uint64_t milliseconds = Get_Milliseconds();
  uint64_t after = Read_Performance_Counter();
  EXPECT_LE(before, after);
  EXPECT_GE(milliseconds, before / 1000000);
  EXPECT_LE(milliseconds, after / 1000000);

  uint64_t base = Reset_Clock_Milliseconds();
  EXPECT_LE(base, Get_Milliseconds());
  EXPECT_LT(Get_Clock_Milliseconds(), 1000u);
}

TEST(Clock, LocalSystemTimeFields) {
  SystemTimeStruct now;
  time_t before = time(nullptr);
  Get_Local_System_Time(now);
  tm local{};
  localtime_r(&before, &local);
  EXPECT_EQ(now.Year, local.tm_year + 1900);
  EXPECT_GE(now.Month, 1);
  EXPECT_LE(now.Month, 12);
  EXPECT_LT(now.Milliseconds, 1000);
  EXPECT_LT(now.DayOfWeek, 7);
}
