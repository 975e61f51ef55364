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

// Each reading lies between the readings of another clock taken just before and after
// it, however long the thread was held up in between.
TEST(Clock, UnixSecondsAndMillisecondsAgree) {
  for (int i = 0; i < 1000; ++i) {
    const uint64_t before = Get_Unix_Time_Milliseconds();
    const uint64_t seconds = Get_Unix_Time_Seconds();
    const uint64_t after = Get_Unix_Time_Milliseconds();
    ASSERT_LE(before / 1000, seconds);
    ASSERT_LE(seconds, after / 1000);
  }
  // time() reads the kernel's coarse clock, which is updated once a tick and so may
  // stand up to its resolution behind the fine one we read: just past a second's turn it
  // still gives the second before.
  timespec coarse{};
  ASSERT_EQ(clock_getres(CLOCK_REALTIME_COARSE, &coarse), 0);
  const uint64_t coarse_lag_ms = uint64_t(coarse.tv_sec) * 1000 + uint64_t(coarse.tv_nsec + 999999) / 1000000;
  const uint64_t before_ms = Get_Unix_Time_Milliseconds();
  const uint64_t before = before_ms / 1000;
  const time_t now = time(nullptr);
  const uint64_t file_time_seconds = uint64_t(FileTime_To_Unix_Seconds(Get_System_Time_As_FileTime()));
  const uint64_t after = Get_Unix_Time_Seconds();
  EXPECT_LE((before_ms - coarse_lag_ms) / 1000, uint64_t(now));
  EXPECT_LE(uint64_t(now), after);
  EXPECT_LE(before, file_time_seconds);
  EXPECT_LE(file_time_seconds, after);
}

TEST(Clock, PerformanceCounterAndMilliseconds) {
  EXPECT_EQ(Read_Performance_Frequency(), 1000000000u);
  uint64_t before = Read_Performance_Counter();
  uint64_t milliseconds = Get_Milliseconds();
  uint64_t after = Read_Performance_Counter();
  EXPECT_LE(before, after);
  EXPECT_GE(milliseconds, before / 1000000);
  EXPECT_LE(milliseconds, after / 1000000);

  // The clock counts from the reset: no more than the counter has moved since.
  uint64_t base = Reset_Clock_Milliseconds();
  const uint64_t clock = Get_Clock_Milliseconds();
  const uint64_t now = Get_Milliseconds();
  EXPECT_LE(base, now);
  EXPECT_LE(clock, now - base);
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
