// CPU burn benchmark and tick timeouts.
//
// The benchmark measures how many calls of Burn_Cycles (a fixed block of 4262
// single-precision divisions over a 512-entry table of values between 1 and 1000) the
// machine does per second, and Burn_CPU keeps the calling thread busy until a given
// time has passed. Every Burn_Cycles reseeds the benchmark generator with 0xDEADBEEF,
// so every run does the same divisions in the same order. Calibration (the table and
// the rate) runs under a lock on first need, and again while no rate has been measured.
// Only the first Init_Benchmark_Table writes the table (its values are the same each
// time); later calls reseed the generator and mark it ready.
//
// TimeoutClass measures a duration in ticks of a process-wide time source that the
// program may install; without one it uses the performance counter (the library
// clock's, so the clock's test hook reaches it too).
//
// Thread safety: the burn functions may run on any thread. A TimeoutClass object
// belongs to one thread; Set_Timeout_Time_Source runs before timeouts are used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KWCore/Thread.h"

inline constexpr size_t BENCHMARK_TABLE_SIZE = 512;
inline constexpr size_t BURN_SCRATCH_SIZE = 128;
inline constexpr int32_t BURN_DIVISIONS = 4262;
inline constexpr int32_t BENCHMARK_SEED = int32_t(0xDEADBEEF);

void Init_Benchmark_Table();
bool Is_Benchmark_Table_Ready();
void Burn_Cycles();
// Test seam: one Burn_Cycles that leaves its scratch values in scratch.
void Burn_Cycles_Into(float (&scratch)[BURN_SCRATCH_SIZE]);
void Burn_Cycles_Times(uint32_t count);
// Runs Burn_Cycles 1000 times on the high-resolution clock; stores and returns the rate.
float Run_CPU_Benchmark();
// Calls of Burn_Cycles per second, 0 before the first benchmark.
float Get_CPU_Benchmark_Rate();
// Busy until seconds have passed on the library clock; nothing when load or seconds is
// not above 0. The first rate × load × seconds × 1000 passes run Burn_Cycles.
void Burn_CPU(float load, float seconds);

class BurnCycleBenchmark : public ThreadClass {
 public:
  BurnCycleBenchmark();
  ~BurnCycleBenchmark() override;

 protected:
  void Thread_Function() override;
};

class TimeSourceInterface {
 public:
  virtual ~TimeSourceInterface() = default;
  virtual uint64_t Get_Frequency() = 0;
  virtual uint64_t Get_Ticks() = 0;
};

// Installs the time source of every TimeoutClass (null: the performance counter);
// returns the previous one.
TimeSourceInterface* Set_Timeout_Time_Source(TimeSourceInterface* source);

class TimeoutClass {
 public:
  void Start(int64_t duration_ticks);
  void Start_Seconds(float seconds);
  // start + duration - now, 0 once passed.
  int64_t Get_Remaining() const;
  float Get_Remaining_Seconds() const;
  bool Is_Expired() const;
  bool Is_Set() const { return Start_Ticks != 0 || Duration != 0; }
  void Clear() { Start_Ticks = Duration = 0; }
  // (now - start) / duration; 1.0 for a zero duration.
  float Get_Progress() const;
  // Makes the remaining ticks remaining × factor (rounded, at least 0); returns them.
  int64_t Scale_Remaining(float factor);

  int64_t Get_Start() const { return Start_Ticks; }
  int64_t Get_Duration() const { return Duration; }

 private:
  int64_t Start_Ticks = 0;
  int64_t Duration = 0;
};
