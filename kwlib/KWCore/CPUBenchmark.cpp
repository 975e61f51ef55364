#include "KWCore/CPUBenchmark.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "KWCore/KWTime.h"
#include "KWCore/Random.h"

namespace {

struct BenchmarkState {
  // Written once (its values never change), read by burns on any thread.
  float Table[BENCHMARK_TABLE_SIZE] = {};
  std::once_flag Table_Once;
  std::atomic<bool> Table_Ready{false};
  std::atomic<float> Rate{0.0f};
  RandomClass Generator;
  // Reseeding and the draw that follows it stay together.
  std::mutex Generator_Lock;
  std::mutex Calibrate_Lock;
};

BenchmarkState& Benchmark() {
  static BenchmarkState* state = new BenchmarkState;  // used until exit
  return *state;
}

void Calibrate() {
  BenchmarkState& state = Benchmark();
  std::lock_guard<std::mutex> lock(state.Calibrate_Lock);
  // A table filled directly (Init_Benchmark_Table) still needs its rate.
  if (!state.Table_Ready.load()) {
    Init_Benchmark_Table();
  }
  if (state.Rate.load() <= 0.0f) {
    Run_CPU_Benchmark();
  }
}

std::atomic<TimeSourceInterface*> Timeout_Source{nullptr};

uint64_t Timeout_Frequency() {
  TimeSourceInterface* source = Timeout_Source.load();
  return source != nullptr ? source->Get_Frequency() : Read_Performance_Frequency();
}

int64_t Timeout_Now() {
  TimeSourceInterface* source = Timeout_Source.load();
  return int64_t(source != nullptr ? source->Get_Ticks() : Get_Performance_Counter());
}

}  // namespace

void Init_Benchmark_Table() {
  BenchmarkState& state = Benchmark();
  bool filled = false;
  std::call_once(state.Table_Once, [&] {
    std::lock_guard<std::mutex> lock(state.Generator_Lock);
    state.Generator.Set_Seed(BENCHMARK_SEED);
    for (float& value : state.Table) {
      value = state.Generator.Get_Random_Float(1.0f, 1000.0f);
    }
    filled = true;
  });
  if (!filled) {
    // The same draws again leave the generator where filling it would, without
    // rewriting the table under a burn on another thread.
    std::lock_guard<std::mutex> lock(state.Generator_Lock);
    state.Generator.Set_Seed(BENCHMARK_SEED);
    for (size_t i = 0; i < BENCHMARK_TABLE_SIZE; ++i) {
      static_cast<void>(state.Generator.Get_Random_Float(1.0f, 1000.0f));
    }
  }
  state.Table_Ready.store(true);
}

bool Is_Benchmark_Table_Ready() { return Benchmark().Table_Ready.load(); }

void Burn_Cycles_Into(float (&scratch)[BURN_SCRATCH_SIZE]) {
  BenchmarkState& state = Benchmark();
  int32_t start;
  {
    std::lock_guard<std::mutex> lock(state.Generator_Lock);
    state.Generator.Set_Seed(BENCHMARK_SEED);
    start = state.Generator.Get_Random_Range(0, int32_t(BENCHMARK_TABLE_SIZE) - 1);
  }
  scratch[0] = state.Table[start];
  size_t a = 1;
  size_t b = 0;
  for (int32_t i = 0; i < BURN_DIVISIONS; ++i) {
    scratch[a] = (float(i) + scratch[a - 1]) / state.Table[b];
    if (++a == BURN_SCRATCH_SIZE) a = 1;
    if (++b == BENCHMARK_TABLE_SIZE) b = 0;
  }
}

void Burn_Cycles() {
  float scratch[BURN_SCRATCH_SIZE];
  Burn_Cycles_Into(scratch);
  // The results are not used; keep the compiler from dropping the work.
  asm volatile("" : : "r"(scratch) : "memory");
}

void Burn_Cycles_Times(uint32_t count) {
  if (count == 0) {
    return;
  }
  Calibrate();
  for (uint32_t i = 0; i < count; ++i) {
    Burn_Cycles();
  }
}

float Run_CPU_Benchmark() {
  long double start = Get_Elapsed_Seconds();
  for (int32_t i = 0; i < 1000; ++i) {
    Burn_Cycles();
  }
  long double elapsed = Get_Elapsed_Seconds() - start;
  // A clock too coarse to see the work gives no rate rather than an infinite one.
  float rate = elapsed > 0 ? float(1000.0L / elapsed) : 0.0f;
  Benchmark().Rate.store(rate);
  return rate;
}

float Get_CPU_Benchmark_Rate() { return Benchmark().Rate.load(); }

void Burn_CPU(float load, float seconds) {
  if (!(load > 0.0f) || !(seconds > 0.0f)) {
    return;
  }
  const uint64_t end = Get_Elapsed_Milliseconds() + uint64_t(double(seconds) * 1000.0);
  Calibrate();
  double wanted = double(Get_CPU_Benchmark_Rate()) * load * seconds * 1000.0;
  int64_t remaining = wanted < 9.0e18 ? int64_t(wanted) : INT64_MAX;
  while (Get_Elapsed_Milliseconds() < end) {
    if (remaining > 0) {
      Burn_Cycles();
      --remaining;
    }
  }
}

BurnCycleBenchmark::BurnCycleBenchmark() : ThreadClass("BurnCycleBenchmark", 0, 0, 0) {
  if (!Is_Benchmark_Table_Ready()) {
    Init_Benchmark_Table();
  }
}

// The body is a thousand burns with no wait: it ends, and the object goes after it.
// wait: own thread
BurnCycleBenchmark::~BurnCycleBenchmark() { Stop_And_Join(ThreadClass::EXIT_REPORT_SECONDS); }

void BurnCycleBenchmark::Thread_Function() { Run_CPU_Benchmark(); }

TimeSourceInterface* Set_Timeout_Time_Source(TimeSourceInterface* source) {
  return Timeout_Source.exchange(source);
}

void TimeoutClass::Start(int64_t duration_ticks) {
  Start_Ticks = Timeout_Now();
  Duration = duration_ticks;
}

void TimeoutClass::Start_Seconds(float seconds) {
  Start(int64_t(double(Timeout_Frequency()) * seconds));
}

int64_t TimeoutClass::Get_Remaining() const {
  int64_t remaining = Start_Ticks + Duration - Timeout_Now();
  return remaining > 0 ? remaining : 0;
}

float TimeoutClass::Get_Remaining_Seconds() const {
  return float(double(Get_Remaining()) / double(Timeout_Frequency()));
}

bool TimeoutClass::Is_Expired() const { return Timeout_Now() >= Start_Ticks + Duration; }

float TimeoutClass::Get_Progress() const {
  if (Duration == 0) {
    return 1.0f;
  }
  return float(double(Timeout_Now() - Start_Ticks) / double(Duration));
}

int64_t TimeoutClass::Scale_Remaining(float factor) {
  const int64_t now = Timeout_Now();
  int64_t remaining = Start_Ticks + Duration - now;
  if (remaining < 0) remaining = 0;
  double scaled = double(remaining) * factor + 0.5;
  int64_t new_remaining = scaled > 0 ? int64_t(scaled) : 0;
  Duration = now + new_remaining - Start_Ticks;
  return new_remaining;
}
