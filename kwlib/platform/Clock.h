// Clocks and time conversions of the platform layer.
//
// The performance counter is CLOCK_MONOTONIC in nanoseconds, so its frequency is a
// constant 1e9 and it never goes back, on any thread. Wall-clock values come from
// CLOCK_REALTIME. FILETIME values count 100 ns from 1601-01-01 00:00:00 UTC as an
// unsigned 64-bit number; 0 stands for "no time" in every function that returns one.
//
// Thread safety: every function may run on any thread; the millisecond clock's base
// is an atomic.
#pragma once

#include <cstdint>

// Seconds and 100-ns units between 1601-01-01 and 1970-01-01.
inline constexpr int64_t FILETIME_UNIX_EPOCH_SECONDS = 11644473600LL;
inline constexpr uint64_t FILETIME_UNITS_PER_SECOND = 10000000ULL;

uint64_t Read_Performance_Frequency();
uint64_t Read_Performance_Counter();

// counter / (frequency / 1000).
uint64_t Get_Milliseconds();
// Get_Milliseconds minus the base that Reset_Clock_Milliseconds stored (0 at start); a
// reset on another thread at the same moment gives 0 or the time since either base,
// never a wrapped difference.
uint64_t Get_Clock_Milliseconds();
// Stores the current Get_Milliseconds as the base and returns it.
uint64_t Reset_Clock_Milliseconds();

uint64_t Get_Unix_Time_Milliseconds();
uint64_t Get_Unix_Time_Seconds();

int64_t FileTime_To_Unix_Seconds(uint64_t file_time);
// 0 for a time before 1601 and for one too late to fit in 64 bits.
uint64_t Unix_Seconds_To_FileTime(int64_t seconds);
// A Unix time with its nanoseconds as FILETIME; 0 when it does not fit.
uint64_t Unix_Time_To_FileTime(int64_t seconds, uint32_t nanoseconds);
// The current system time as FILETIME.
uint64_t Get_System_Time_As_FileTime();

constexpr uint64_t Make_64(uint32_t high, uint32_t low) {
  return (uint64_t(high) << 32) | low;
}

// A calendar time split into fields, laid out as the original platform's SYSTEMTIME.
struct SystemTimeStruct {
  uint16_t Year = 0;
  uint16_t Month = 0;      // 1..12
  uint16_t DayOfWeek = 0;  // 0 = Sunday
  uint16_t Day = 0;        // 1..31
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint16_t Milliseconds = 0;
};

// The current local time.
void Get_Local_System_Time(SystemTimeStruct& out);
