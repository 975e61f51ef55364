/*
 * Turns a raw performance counter into elapsed milliseconds and seconds, and adds wall-clock
 * helpers, rounding and time stamp text. The first call that needs the clock records the frequency
 * and a start count under a once-flag; elapsed times are the distance of a fresh counter reading
 * from that start. An installed clock source replaces the counter, the sleep and the seconds of
 * Get_Time, while the frequency still comes from the platform. The shared values are atomics, so a
 * restart or a changed granularity takes no lock.
 */
#include "KWCore/KWTime.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/Threads.h"

namespace {

struct ClockState {
  std::once_flag Started;
  std::atomic<uint64_t> Frequency{0};
  // Starts at 1 rather than 0 because it is used as a divisor.
  std::atomic<uint64_t> CountsPerMillisecond{1};
  std::atomic<uint64_t> StartCount{0};
};

ClockState& Clock() {
  static ClockState state;
  return state;
}

std::atomic<ClockSourceInterface*> g_clock_source{nullptr};

uint64_t Read_Counter() {
  ClockSourceInterface* source = g_clock_source.load(std::memory_order_acquire);
  return source != nullptr ? source->Performance_Counter() : Read_Performance_Counter();
}

int64_t Read_Unix_Seconds() {
  ClockSourceInterface* source = g_clock_source.load(std::memory_order_acquire);
  return source != nullptr ? source->Unix_Seconds() : int64_t(::time(nullptr));
}

void Store_Start(ClockState& state) {
  uint64_t frequency = Read_Performance_Frequency();
  state.Frequency.store(frequency, std::memory_order_relaxed);
  state.CountsPerMillisecond.store(frequency / 1000, std::memory_order_relaxed);
  // Stored last, with release: a reader that loads StartCount with acquire also sees the two
  // values written above. At 1,000,000,000 counts a second, CountsPerMillisecond is 1,000,000.
  state.StartCount.store(Read_Counter(), std::memory_order_release);
}

ClockState& Started_Clock() {
  ClockState& state = Clock();
  // Concurrent first callers wait here until Store_Start has finished, so none of them computes
  // with an unset start.
  std::call_once(state.Started, Store_Start, std::ref(state));
  return state;
}

std::atomic<uint32_t> g_granularity{0};
std::atomic<uint32_t> g_granularity_copy{0};
std::atomic<TimeGranularityClockHook> g_granularity_clock{nullptr};

bool Is_Leap_Year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool Is_Valid_Date(const SystemTimeStruct& time) {
  static const uint8_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes DAYS below. February 29 passes for 2024 (28 + 1 days)
  // and fails for 2023.
  if (time.Year < 1601 || time.Year > 30827 || time.Month < 1 || time.Month > 12) return false;
  unsigned days = DAYS[time.Month - 1] + ((time.Month == 2 && Is_Leap_Year(time.Year)) ? 1 : 0);
  return time.Day >= 1 && time.Day <= days;
}

bool Is_Valid_Time_Of_Day(const SystemTimeStruct& time) {
  return time.Hour < 24 && time.Minute < 60 && time.Second < 60 && time.Milliseconds < 1000;
}

}  // namespace

// The start count is left alone: after a swap it still belongs to the former counter, so call
// Restart_Clock before reading elapsed times.
ClockSourceInterface* Set_Clock_Source(ClockSourceInterface* source) {
  return g_clock_source.exchange(source, std::memory_order_acq_rel);
}

void Clock_Sleep(uint32_t milliseconds) {
  ClockSourceInterface* source = g_clock_source.load(std::memory_order_acquire);
  if (source != nullptr) {
    source->Sleep(milliseconds);
    return;
  }
  Thread_Sleep(milliseconds);
}

uint64_t Get_Performance_Counter() {
  Started_Clock();
  return Read_Counter();
}

uint64_t Get_Elapsed_Milliseconds() {
  ClockState& state = Started_Clock();
  // The start is loaded before the counter is read. In the other order a restart in between could
  // give a start above the reading, and the unsigned difference would wrap to a huge time.
  uint64_t start = state.StartCount.load(std::memory_order_acquire);
  return (Read_Counter() - start) /
         state.CountsPerMillisecond.load(std::memory_order_relaxed);
}

long double Get_Elapsed_Seconds() {
  ClockState& state = Started_Clock();
  uint64_t start = state.StartCount.load(std::memory_order_acquire);
  return (long double)(Read_Counter() - start) /
         (long double)state.Frequency.load(std::memory_order_relaxed);
}

long double Get_Counter_Frequency_Scaled() {
  return (long double)Started_Clock().Frequency.load(std::memory_order_relaxed) * 1e-9L;
}

uint64_t Restart_Clock() {
  // Uses up the once-flag first; otherwise a later first use would run Store_Start again and
  // overwrite the start set here.
  ClockState& state = Started_Clock();
  Store_Start(state);
  return state.StartCount.load(std::memory_order_acquire);
}

KWTimeType Get_Current_Time() { return KWTimeType::From_UInt64(Get_Elapsed_Milliseconds()); }

TimeGranularityClockHook Register_Time_Granularity_Clock(TimeGranularityClockHook hook) {
  return g_granularity_clock.exchange(hook, std::memory_order_acq_rel);
}

void Set_Time_Granularity(uint32_t granularity_ms) {
  g_granularity.store(granularity_ms, std::memory_order_relaxed);
  g_granularity_copy.store(granularity_ms, std::memory_order_relaxed);
  if (TimeGranularityClockHook hook = g_granularity_clock.load(std::memory_order_acquire))
    hook(granularity_ms);
}

void Set_Time_Granularity_Value(uint32_t granularity_ms) {
  g_granularity.store(granularity_ms, std::memory_order_relaxed);
}

uint32_t Get_Time_Granularity() { return g_granularity_copy.load(std::memory_order_relaxed); }

uint64_t Round_Up_To_Time_Granularity(uint64_t time) {
  uint64_t granularity = g_granularity.load(std::memory_order_relaxed);
  if (granularity == 0) return time;
  // With granularity 10, 11 becomes (20 / 10) * 10 = 20, while 10 stays at (19 / 10) * 10 = 10.
  return ((time + granularity - 1) / granularity) * granularity;
}

uint64_t Unix_Microseconds_From_FileTime(uint64_t file_time) {
  constexpr uint64_t MICROSECONDS_1601_TO_1970 = 11644473600000000ULL;
  // A FILETIME counts 100 ns steps from 1601, so ten make a microsecond: 116444736000000010 gives
  // 11644473600000001, one past the 1970 offset. Smaller values become 0 because the unsigned
  // subtraction would wrap.
  uint64_t microseconds = file_time / 10;
  return microseconds < MICROSECONDS_1601_TO_1970 ? 0 : microseconds - MICROSECONDS_1601_TO_1970;
}

uint32_t Get_Unix_Time_Microseconds(int64_t* out) {
  uint64_t microseconds = Unix_Microseconds_From_FileTime(Get_System_Time_As_FileTime());
  if (out != nullptr) *out = int64_t(microseconds);
  return uint32_t(microseconds);
}

int Get_Local_Time(int64_t time, struct tm* out) {
  if (out == nullptr) return EINVAL;
  time_t value = time_t(time);
  if (time < 0 || localtime_r(&value, out) == nullptr) {
    *out = tm{};
    return EINVAL;
  }
  return 0;
}

int64_t Get_Time(int64_t* out) {
  int64_t now = Read_Unix_Seconds();
  if (out != nullptr) *out = now;
  return now;
}

size_t Format_Local_Time(const char* format, char* buffer, size_t size) {
  if (format == nullptr || buffer == nullptr || size == 0) return 0;
  time_t now = ::time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  size_t length = strftime(buffer, size, format, &local);
  // strftime leaves the buffer contents unspecified when it returns 0, so the text is made empty
  // here.
  if (length == 0) buffer[0] = '\0';
  return length;
}

void Get_File_Time_Stamp_String(const SystemTimeStruct* time, KW_string& out) {
  thread_local char scratch[64];
  // Declared outside the branch because time may point at it until the function ends.
  SystemTimeStruct now;
  if (time == nullptr) {
    Get_Local_System_Time(now);
    time = &now;
  }
  out.clear();
  if (Is_Valid_Date(*time)) {
    std::snprintf(scratch, sizeof scratch, "%02u-%02u-%04u", unsigned(time->Month),
                  unsigned(time->Day), unsigned(time->Year));
    out = scratch;
  }
  if (Is_Valid_Time_Of_Day(*time)) {
    std::snprintf(scratch, sizeof scratch, "%02u-%02u-%02u", unsigned(time->Hour),
                  unsigned(time->Minute), unsigned(time->Second));
    out += "-";
    out += scratch;
  }
  // The milliseconds follow without padding, even when both checks failed: 7 is written as "-7".
  out += "-";
  out += std::to_string(time->Milliseconds);
}
