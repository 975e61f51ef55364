/*
 * Checks the 64-bit time type, the library clock, the granularity setting and the wall-clock
 * helpers. The clock and the granularity are process-wide, so the tests compare against bounds or
 * differences and put back what they changed. Where real time is involved, the order of the
 * readings makes the bounds hold: the value under test is read first and its upper limit
 * afterwards. The last test swaps in a manual clock, which allows exact expectations.
 */
#include "KWCore/KWTime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ManualClock.h"

TEST(KWTimeType, LayoutIsLowThenHigh) {
  KWTimeType time(0x11223344, 0x55667788);
  unsigned char bytes[8];
  std::memcpy(bytes, &time, sizeof bytes);
  // Each word is expected with its lowest byte first, so this holds on a little-endian machine.
  const unsigned char expected[8] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
  EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
  EXPECT_EQ(time.Get_UInt64(), 0x5566778811223344ULL);
  EXPECT_TRUE(KWTimeType() == KW_TIME_ZERO);
  time.Clear();
  EXPECT_TRUE(time == KW_TIME_ZERO);
}

TEST(KWTimeType, MixedSignedAndUnsignedComparisons) {
  // The high bit is clear in every one of these values, so they are non-negative when read as
  // signed; the signed checks in the loop depend on that.
  const KWTimeType values[] = {KW_TIME_ZERO, {1, 0}, {0xFFFFFFFF, 0}, {0, 1}, {5, 0x7FFFFFFF}};
  for (const KWTimeType& value : values) {
    SCOPED_TRACE(value.Get_UInt64());
    // Unsigned <: infinite after every other value.
    EXPECT_TRUE(value < KW_TIME_INFINITE);
    EXPECT_FALSE(KW_TIME_INFINITE < value);
    // Signed: infinite reads as -1, before 0 and everything positive.
    EXPECT_TRUE(KW_TIME_INFINITE <= value);
    EXPECT_TRUE(value > KW_TIME_INFINITE);
    EXPECT_TRUE(value >= KW_TIME_INFINITE);
    EXPECT_FALSE(KW_TIME_INFINITE > value);
    EXPECT_FALSE(KW_TIME_INFINITE >= value);
  }
  // High word decides before the low word; the low word compares unsigned.
  EXPECT_TRUE(KWTimeType(0xFFFFFFFF, 0) < KWTimeType(0, 1));
  EXPECT_TRUE(KWTimeType(0xFFFFFFFF, 0) <= KWTimeType(0, 1));
  // Would fail if the low word were compared as signed: 0x80000000 would then be negative and sort
  // below 0x7FFFFFFF.
  EXPECT_TRUE(KWTimeType(0x80000000, 0) > KWTimeType(0x7FFFFFFF, 0));
  EXPECT_TRUE(KWTimeType(3, 0) <= KWTimeType(3, 0));
  EXPECT_FALSE(KWTimeType(3, 0) < KWTimeType(3, 0));
  EXPECT_TRUE(KWTimeType(0, 0x80000000) < KWTimeType(0, 0x80000001));  // both negative
  EXPECT_TRUE(KWTimeType(0, 0x80000000) < KWTimeType(0, 0x90000000));
  // Holds for the signed comparison because the high bit makes the left side negative; compared
  // unsigned, it would be the greater one.
  EXPECT_TRUE(KWTimeType(0, 0x80000000) <= KWTimeType(0, 0));
}

TEST(KWTimeType, IsAfter) {
  EXPECT_TRUE(KWTimeType(2, 0).Is_After(KWTimeType(1, 0)));
  EXPECT_FALSE(KWTimeType(1, 0).Is_After(KWTimeType(1, 0)));
  EXPECT_FALSE(KW_TIME_INFINITE.Is_After(KW_TIME_ZERO));  // negative
  // The infinite constant is the largest unsigned value, so no time can be after it.
  EXPECT_FALSE(KWTimeType(5, 0).Is_After(KW_TIME_INFINITE));
  EXPECT_TRUE(KWTimeType(0, 1).Is_After(KWTimeType(0xFFFFFFFF, 0)));
}

TEST(KWTimeType, DifferenceAddAndToUInt32) {
  KWTimeType difference;
  // Borrows from the high word: 0x100000000 - 1 = 0xFFFFFFFF.
  KWTimeType& self = difference.Set_Difference(KWTimeType(0, 1), KWTimeType(1, 0));
  EXPECT_EQ(&self, &difference);
  EXPECT_TRUE(difference == KWTimeType(0xFFFFFFFF, 0));
  // 0 - 1 wraps to all bits set, so a difference of minus one cannot be told from the infinite
  // constant.
  difference.Set_Difference(KW_TIME_ZERO, KWTimeType(1, 0));
  EXPECT_TRUE(difference == KW_TIME_INFINITE);

  KWTimeType sum;
  KWTimeType::Add(sum, KWTimeType(0xFFFFFFFF, 0), KWTimeType(1, 0));
  EXPECT_TRUE(sum == KWTimeType(0, 1));
  // Infinite gets no special treatment in a sum: all bits set plus 2 wraps to 1.
  KWTimeType::Add(sum, KW_TIME_INFINITE, KWTimeType(2, 0));
  EXPECT_TRUE(sum == KWTimeType(1, 0));

  EXPECT_EQ(KWTimeType::To_UInt32(KWTimeType(5, 1)), 5u);
  EXPECT_EQ(KWTimeType::To_UInt32(KW_TIME_INFINITE), KW_TIME_INFINITE_32);
  // A finite time whose low word is all ones gives the same 32-bit result as the infinite
  // constant, whatever its high word; a caller cannot tell them apart from the result.
  EXPECT_EQ(KWTimeType::To_UInt32(KWTimeType(0xFFFFFFFF, 0)), 0xFFFFFFFFu);
  EXPECT_EQ(KWTimeType::To_UInt32(KWTimeType(0xFFFFFFFF, 7)), 0xFFFFFFFFu);
}

namespace {

// How long this process has run, from its start time in /proc (clock ticks since boot).
uint64_t Process_Age_Milliseconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field, the program name in parentheses, may itself hold spaces or parentheses.
  // Cutting after the last ')' and the space behind it leaves the text starting at field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  // Reads fields 3 to 22 and keeps the last one, the start time in clock ticks. Dividing by the
  // ticks per second puts it in the same unit as the uptime.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  const double started = std::stod(field) / double(sysconf(_SC_CLK_TCK));
  std::ifstream uptime_file("/proc/uptime");
  double uptime = 0;
  uptime_file >> uptime;
  return uint64_t((uptime - started) * 1000.0);
}

}  // namespace

TEST(LibraryClock, StartsNearZeroAndNeverDecreasesOnAnyThread) {
  uint64_t first = Get_Elapsed_Milliseconds();
  // The clock starts with the process (other tests of it may have run for a while).
  EXPECT_LE(first, Process_Age_Milliseconds() + 1000u);

  constexpr int THREADS = 8;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // Each thread compares with its own previous readings, so no order between threads is assumed.
    // A failure is gathered in the atomic flag and checked once after the joins.
    threads.emplace_back([&failed] {
      uint64_t previous = Get_Elapsed_Milliseconds();
      KWTimeType previous_time = Get_Current_Time();
      for (int i = 0; i < 20000; ++i) {
        uint64_t now = Get_Elapsed_Milliseconds();
        KWTimeType now_time = Get_Current_Time();
        if (now < previous || now_time < previous_time) failed = true;
        previous = now;
        previous_time = now_time;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
}

TEST(LibraryClock, FrequencyElapsedAndRestart) {
  EXPECT_EQ(Get_Counter_Frequency_Scaled(), 1.0L);  // nanosecond counter
  uint64_t before = Get_Performance_Counter();
  EXPECT_GE(Get_Performance_Counter(), before);
  long double seconds = Get_Elapsed_Seconds();
  uint64_t milliseconds = Get_Elapsed_Milliseconds();
  // The seconds were read first, so even when cut to whole milliseconds they cannot exceed the
  // later reading.
  EXPECT_LE(uint64_t(seconds * 1000), milliseconds);

  // After a restart the clock counts from the new start: no more than the counter (in
  // nanoseconds) has moved since, which a missed restart would exceed by the 20 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t start = Restart_Clock();
  EXPECT_GE(start, before);
  const uint64_t elapsed_ms = Get_Elapsed_Milliseconds();
  // The elapsed time is taken before the counter in the limit. Both count from the same start and
  // are cut to whole milliseconds, so a pause between the two readings can only raise the limit.
  EXPECT_LE(elapsed_ms, (Get_Performance_Counter() - start) / 1000000);
  const long double elapsed_seconds = Get_Elapsed_Seconds();
  EXPECT_LE(elapsed_seconds, (long double)(Get_Performance_Counter() - start) / 1e9L);
  const uint64_t current = Get_Current_Time().Get_UInt64();
  EXPECT_LE(current, (Get_Performance_Counter() - start) / 1000000);
}

TEST(TimeGranularity, FullAndShortFormsAndRounding) {
  // Relies on the granularity still being 0, which is why the test sets it back to 0 at its end.
  EXPECT_EQ(Round_Up_To_Time_Granularity(7), 7u);  // 0: no rounding

  // Static so that the lambda can reach it without a capture; a capturing lambda would not convert
  // to the plain function pointer of the hook.
  static uint32_t handed = 0;
  TimeGranularityClockHook previous =
      Register_Time_Granularity_Clock([](uint32_t value) { handed = value; });
  Set_Time_Granularity(10);
  EXPECT_EQ(Get_Time_Granularity(), 10u);
  EXPECT_EQ(handed, 10u);
  struct Case {
    uint64_t time, rounded;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 10}, Case{10, 10}, Case{11, 20}, Case{999, 1000}}) {
    EXPECT_EQ(Round_Up_To_Time_Granularity(c.time), c.rounded) << c.time;
  }
  Set_Time_Granularity_Value(16);
  EXPECT_EQ(Get_Time_Granularity(), 10u);  // the copy
  EXPECT_EQ(handed, 10u);
  // Rounding follows the value set by the short form, not the copy: (17 + 15) / 16 * 16 = 32,
  // where a granularity of 10 would give 20.
  EXPECT_EQ(Round_Up_To_Time_Granularity(17), 32u);

  // Runs while the test's own hook is still registered, so the former hook is not handed this 0.
  Set_Time_Granularity(0);
  Register_Time_Granularity_Clock(previous);
}

TEST(WallClock, UnixMicroseconds) {
  EXPECT_EQ(Unix_Microseconds_From_FileTime(Unix_Seconds_To_FileTime(0)), 0u);
  EXPECT_EQ(Unix_Microseconds_From_FileTime(116444736000000010ULL), 1u);
  EXPECT_EQ(Unix_Microseconds_From_FileTime(0), 0u);
  int64_t now = 0;
  uint32_t low = Get_Unix_Time_Microseconds(&now);
  EXPECT_EQ(low, uint32_t(now));
  // The two clocks are read one after the other and a second may turn in between, hence the
  // tolerance of one.
  EXPECT_NEAR(double(now / 1000000), double(Get_Unix_Time_Seconds()), 1.0);
  Get_Unix_Time_Microseconds(nullptr);
}

TEST(WallClock, LocalTimeAndFormat) {
  int64_t out = 0;
  int64_t now = Get_Time(&out);
  EXPECT_EQ(now, out);
  EXPECT_NEAR(double(now), double(time(nullptr)), 1.0);

  struct tm local;
  EXPECT_EQ(Get_Local_Time(now, &local), 0);
  // tm_year counts from 1900, so 100 stands for the year 2000.
  EXPECT_GE(local.tm_year, 100);
  char buffer[32];
  size_t length = Format_Local_Time("%Y", buffer, sizeof buffer);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::atoi(buffer), local.tm_year + 1900);

  EXPECT_EQ(Get_Local_Time(-1, &local), EINVAL);
  EXPECT_EQ(local.tm_year, 0);  // cleared
  EXPECT_EQ(Get_Local_Time(now, nullptr), EINVAL);
  // The full text needs 20 bytes with its terminator and only 5 are offered, so the length is 0
  // and the old "%Y" text must be gone.
  EXPECT_EQ(Format_Local_Time("%Y-%m-%d %H:%M:%S", buffer, 5), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST(WallClock, FileTimeStampString) {
  struct Case {
    SystemTimeStruct time;
    const char* expected;
  };
  // The third number of each time is the day of the week, which does not appear in the text; the
  // day of the month is the fourth.
  const Case cases[] = {
      {{2014, 3, 5, 7, 9, 5, 2, 7}, "03-07-2014-09-05-02-7"},
      {{1999, 12, 5, 31, 23, 59, 59, 999}, "12-31-1999-23-59-59-999"},
      {{2024, 2, 4, 29, 0, 0, 0, 0}, "02-29-2024-00-00-00-0"},
      {{2023, 2, 3, 29, 1, 2, 3, 40}, "-01-02-03-40"},   // no such date
      {{2014, 3, 5, 7, 24, 0, 0, 5}, "03-07-2014-5"},    // no such time
  };
  KW_string text;
  for (const Case& c : cases) {
    Get_File_Time_Stamp_String(&c.time, text);
    EXPECT_EQ(text, c.expected);
  }

  Get_File_Time_Stamp_String(nullptr, text);
  SystemTimeStruct now;
  Get_Local_System_Time(now);
  // 21 is the shortest full stamp: 10 characters of date, 9 for "-HH-mm-ss" and 2 for a dash with
  // a one-digit millisecond. The fixed positions below rely on it.
  ASSERT_GE(text.size(), 21u);
  EXPECT_EQ(text.substr(6, 4), std::to_string(now.Year));
  EXPECT_EQ(text[2], '-');
  EXPECT_EQ(text[10], '-');
}

TEST(KWTime, ClockSourceDrivesCounterWallClockAndSleep) {
  {
  ManualClock clock(1000, 5 * ManualClock::TICKS_PER_SECOND);
  // Takes the new start from the manual counter; the old start came from another counter and would
  // make the elapsed time meaningless.
  Restart_Clock();
  const uint64_t start_ms = Get_Elapsed_Milliseconds();
  EXPECT_EQ(Get_Performance_Counter(), 5 * ManualClock::TICKS_PER_SECOND);
  EXPECT_EQ(Get_Time(nullptr), 1000);
  Clock_Sleep(2500);
  EXPECT_EQ(Get_Elapsed_Milliseconds() - start_ms, 2500u);
  // The sleep moves the wall clock too: 1000 + 2.5 seconds reads as 1002 whole seconds.
  EXPECT_EQ(Get_Time(nullptr), 1002);
  clock.Set_Unix_Seconds(43210);
  EXPECT_EQ(Get_Time(nullptr), 43210);
  // 5 seconds at the start plus 2.5 slept, in nanosecond ticks; setting the Unix seconds has not
  // moved the counter.
  EXPECT_EQ(Get_Performance_Counter(), 7500000000u);
  }
  Restart_Clock();  // back on the system's counter
}
