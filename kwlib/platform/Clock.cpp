/*
 * Takes elapsed time from the monotonic clock and calendar time from the realtime clock, both
 * through Read_Clock. The only shared state is the base that Reset_Clock_Milliseconds stores and
 * Get_Clock_Milliseconds subtracts; no reset is needed first, since the base starts at 0.
 * Conversions to FILETIME all end in Unix_Time_To_FileTime, which holds the range checks.
 */
#include "platform/Clock.h"

#include <atomic>
#include <ctime>

namespace {

constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000ULL;

std::atomic<uint64_t> g_clock_milliseconds_base{0};

timespec Read_Clock(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now;
}

}  // namespace

uint64_t Read_Performance_Frequency() { return NANOSECONDS_PER_SECOND; }

uint64_t Read_Performance_Counter() {
  timespec now = Read_Clock(CLOCK_MONOTONIC);
  return uint64_t(now.tv_sec) * NANOSECONDS_PER_SECOND + uint64_t(now.tv_nsec);
}

uint64_t Get_Milliseconds() {
  // The divisor is 1000000, so a counter of 2999999 gives 2: part milliseconds are dropped.
  return Read_Performance_Counter() / (Read_Performance_Frequency() / 1000);
}

uint64_t Get_Clock_Milliseconds() {
  // The base first, then the counter: a base another thread stored before the load is
  // never past the counter read after it. Whatever comes, the answer is never a
  // wrapped difference.
  const uint64_t base = g_clock_milliseconds_base.load(std::memory_order_acquire);
  const uint64_t now = Get_Milliseconds();
  return now > base ? now - base : 0;
}

uint64_t Reset_Clock_Milliseconds() {
  uint64_t now = Get_Milliseconds();
  g_clock_milliseconds_base.store(now, std::memory_order_release);
  return now;
}

uint64_t Get_Unix_Time_Milliseconds() {
  timespec now = Read_Clock(CLOCK_REALTIME);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

uint64_t Get_Unix_Time_Seconds() { return Get_Unix_Time_Milliseconds() / 1000; }

int64_t FileTime_To_Unix_Seconds(uint64_t file_time) {
  // Dividing first keeps the quotient small enough for int64_t, so the subtraction may go
  // negative: a file_time of 0 gives -11644473600.
  return int64_t(file_time / FILETIME_UNITS_PER_SECOND) - FILETIME_UNIX_EPOCH_SECONDS;
}

uint64_t Unix_Time_To_FileTime(int64_t seconds, uint32_t nanoseconds) {
  if (seconds < -FILETIME_UNIX_EPOCH_SECONDS) return 0;
  // The check above keeps the true sum at 0 or more, so unsigned wrapping still gives it: -1
  // becomes 11644473599.
  uint64_t since_1601 = uint64_t(seconds) + uint64_t(FILETIME_UNIX_EPOCH_SECONDS);
  // The limit is divided instead of the product tested, because the product could already have
  // wrapped.
  if (since_1601 > (UINT64_MAX - nanoseconds / 100) / FILETIME_UNITS_PER_SECOND) return 0;
  return since_1601 * FILETIME_UNITS_PER_SECOND + nanoseconds / 100;
}

uint64_t Unix_Seconds_To_FileTime(int64_t seconds) { return Unix_Time_To_FileTime(seconds, 0); }

uint64_t Get_System_Time_As_FileTime() {
  timespec now = Read_Clock(CLOCK_REALTIME);
  return Unix_Time_To_FileTime(now.tv_sec, uint32_t(now.tv_nsec));
}

void Get_Local_System_Time(SystemTimeStruct& out) {
  timespec now = Read_Clock(CLOCK_REALTIME);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 2 become 2024 and 3.
  out.Year = uint16_t(local.tm_year + 1900);
  out.Month = uint16_t(local.tm_mon + 1);
  out.DayOfWeek = uint16_t(local.tm_wday);
  out.Day = uint16_t(local.tm_mday);
  out.Hour = uint16_t(local.tm_hour);
  out.Minute = uint16_t(local.tm_min);
  out.Second = uint16_t(local.tm_sec);
  out.Milliseconds = uint16_t(now.tv_nsec / 1000000);
}
