// The library clock and KWTimeType.
//
// All timing of the library runs on one monotonic millisecond clock over the
// performance counter (platform/Clock.h), started by its first use. The start is
// race-free (std::call_once): every thread sees the values of the one first start.
// Restart_Clock stores a new start count; elapsed times then count from 0 again.
//
// KWTimeType holds such a time, or a difference of two, as two 32-bit words, low then
// high (8 bytes, the layout files and messages carry). Its comparisons are mixed on
// purpose: < compares unsigned, while <=, > and >= compare signed, so the infinite
// constant (all bits set) sorts after everything for < and reads as -1 for the others.
//
// Time granularity: a process-wide value in milliseconds with a second copy that
// Get_Time_Granularity returns; 0 (the start value) means no rounding.
//
// Thread safety: the clock functions and time helpers may run on any thread.
// Get_File_Time_Stamp_String keeps its scratch buffer per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/Clock.h"
#include "platform/Types.h"

struct KWTimeType {
  uint32_t Low = 0;
  uint32_t High = 0;

  constexpr KWTimeType() = default;
  constexpr KWTimeType(uint32_t low, uint32_t high) : Low(low), High(high) {}

  static constexpr KWTimeType From_UInt64(uint64_t value) {
    return KWTimeType(uint32_t(value), uint32_t(value >> 32));
  }
  constexpr uint64_t Get_UInt64() const { return Make_64(High, Low); }
  constexpr int64_t Get_Int64() const { return int64_t(Get_UInt64()); }

  constexpr void Clear() { Low = High = 0; }

  constexpr bool operator==(const KWTimeType& other) const {
    return Low == other.Low && High == other.High;
  }
  constexpr bool operator<(const KWTimeType& other) const {
    return Get_UInt64() < other.Get_UInt64();
  }
  constexpr bool operator<=(const KWTimeType& other) const {
    return Get_Int64() <= other.Get_Int64();
  }
  constexpr bool operator>(const KWTimeType& other) const {
    return Get_Int64() > other.Get_Int64();
  }
  constexpr bool operator>=(const KWTimeType& other) const {
    return Get_Int64() >= other.Get_Int64();
  }
  constexpr KWTimeType operator+(const KWTimeType& other) const {
    return From_UInt64(Get_UInt64() + other.Get_UInt64());
  }
  constexpr KWTimeType operator-(const KWTimeType& other) const {
    return From_UInt64(Get_UInt64() - other.Get_UInt64());
  }

  // Not negative as a signed number and greater than other compared unsigned.
  constexpr bool Is_After(const KWTimeType& other) const {
    return Get_Int64() >= 0 && Get_UInt64() > other.Get_UInt64();
  }
  // this = a - b (64-bit, with borrow); returns this.
  constexpr KWTimeType& Set_Difference(const KWTimeType& a, const KWTimeType& b) {
    *this = a - b;
    return *this;
  }
  // result = a + b (64-bit, with carry).
  static constexpr void Add(KWTimeType& result, const KWTimeType& a, const KWTimeType& b) {
    result = a + b;
  }
  // The low word, or KW_TIME_INFINITE_32 for the infinite constant.
  static constexpr uint32_t To_UInt32(const KWTimeType& value);
};
static_assert(sizeof(KWTimeType) == 8);

inline constexpr KWTimeType KW_TIME_ZERO{0, 0};
inline constexpr KWTimeType KW_TIME_INFINITE{0xFFFFFFFFu, 0xFFFFFFFFu};
inline constexpr uint32_t KW_TIME_INFINITE_32 = 0xFFFFFFFFu;

constexpr uint32_t KWTimeType::To_UInt32(const KWTimeType& value) {
  return value == KW_TIME_INFINITE ? KW_TIME_INFINITE_32 : value.Low;
}

// A time one thread stores and others read (both words in one atomic load or store).
// Store_If_Changed leaves the cache line alone when the value is already there.
class AtomicTimeType {
 public:
  KWTimeType Load() const { return KWTimeType::From_UInt64(Value.load(std::memory_order_relaxed)); }
  void Store(const KWTimeType& time) { Value.store(time.Get_UInt64(), std::memory_order_relaxed); }
  void Store_If_Changed(const KWTimeType& time) {
    if (Value.load(std::memory_order_relaxed) != time.Get_UInt64()) Store(time);
  }

 private:
  std::atomic<uint64_t> Value{0};
};

// Test hook: a source that stands in for the performance counter (ticks at
// Read_Performance_Frequency), the wall clock's seconds and sleeping. Every clock
// function above and below reads it while one is installed.
class ClockSourceInterface {
 public:
  virtual ~ClockSourceInterface() = default;
  virtual uint64_t Performance_Counter() = 0;
  virtual int64_t Unix_Seconds() = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
};
// Installs the source (null: the system's) and returns the previous one. The source
// must outlive every clock call that can reach it.
ClockSourceInterface* Set_Clock_Source(ClockSourceInterface* source);
// Sleeps through the installed source (else the thread sleeps).
void Clock_Sleep(uint32_t milliseconds);

// The raw performance counter (starting the clock when needed).
uint64_t Get_Performance_Counter();
// (counter - start count) / (counts per millisecond).
uint64_t Get_Elapsed_Milliseconds();
// (counter - start count) / frequency.
long double Get_Elapsed_Seconds();
// Counts per nanosecond.
long double Get_Counter_Frequency_Scaled();
// Stores the current counter as the new start count and returns it.
uint64_t Restart_Clock();
inline uint64_t Reset_Elapsed_Milliseconds() { return Restart_Clock(); }
KWTimeType Get_Current_Time();

// Receives the granularity whenever the full setter runs.
using TimeGranularityClockHook = void (*)(uint32_t granularity_ms);
// Registers the clock object (null: none) and returns the previous one.
TimeGranularityClockHook Register_Time_Granularity_Clock(TimeGranularityClockHook hook);
// The full form: stores the value and its copy and hands it to the registered clock.
void Set_Time_Granularity(uint32_t granularity_ms);
// The short form: stores the value only (Get_Time_Granularity still returns the copy).
void Set_Time_Granularity_Value(uint32_t granularity_ms);
uint32_t Get_Time_Granularity();
// ((time + g - 1) / g) * g in unsigned 64-bit arithmetic, g the stored value; the time
// unchanged while g is 0.
uint64_t Round_Up_To_Time_Granularity(uint64_t time);

// Microseconds from 1970 to a FILETIME (0 for earlier times).
uint64_t Unix_Microseconds_From_FileTime(uint64_t file_time);
// The current Unix time in microseconds into *out (when given); returns its low word.
uint32_t Get_Unix_Time_Microseconds(int64_t* out);
// localtime of a Unix time: 0, or EINVAL (out cleared) for a null out or a time that
// cannot be converted.
int Get_Local_Time(int64_t time, struct tm* out);
// Seconds since 1970, also into *out when given.
int64_t Get_Time(int64_t* out);
// strftime of the current local time; the length, 0 when it does not fit.
size_t Format_Local_Time(const char* format, char* buffer, size_t size);
// "MM-dd-yyyy-HH-mm-ss-<milliseconds>" of the given time, or of the current local time
// for null (e.g. 03-07-2014-09-05-02-7). An invalid date leaves out the date, an
// invalid time of day the "-HH-mm-ss" part.
void Get_File_Time_Stamp_String(const SystemTimeStruct* time, KW_string& out);
