// ManualClock: a clock source for tests. Time stands still until the test moves it;
// Sleep moves it by the time asked, so code that sleeps finishes at once.
// Installed for the object's lifetime; the previous source comes back afterwards.
#pragma once

#include <atomic>
#include <cstdint>

#include "KWCore/KWTime.h"

class ManualClock : public ClockSourceInterface {
 public:
  static constexpr uint64_t TICKS_PER_SECOND = 1000000000ULL;  // the counter's frequency

  explicit ManualClock(int64_t unix_seconds = 1700000000, uint64_t counter = TICKS_PER_SECOND)
      : Unix_Base(unix_seconds), Counter(counter), Previous(Set_Clock_Source(this)) {}
  ~ManualClock() override { Set_Clock_Source(Previous); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  uint64_t Performance_Counter() override { return Counter.load(); }
  // The wall clock moves with the counter from the time it was given.
  int64_t Unix_Seconds() override {
    return Unix_Base.load() + int64_t((Counter.load() - Counter_Base) / TICKS_PER_SECOND);
  }
  void Sleep(uint32_t milliseconds) override { Advance_Milliseconds(milliseconds); }

  void Advance_Ticks(uint64_t ticks) { Counter.fetch_add(ticks); }
  void Advance_Milliseconds(uint64_t milliseconds) { Advance_Ticks(milliseconds * 1000000ULL); }
  void Advance_Seconds(uint64_t seconds) { Advance_Ticks(seconds * TICKS_PER_SECOND); }
  // Sets the wall clock, keeping the counter.
  void Set_Unix_Seconds(int64_t seconds) {
    Unix_Base.store(seconds - int64_t((Counter.load() - Counter_Base) / TICKS_PER_SECOND));
  }

 private:
  std::atomic<int64_t> Unix_Base;
  std::atomic<uint64_t> Counter;
  const uint64_t Counter_Base = Counter.load();
  ClockSourceInterface* Previous;
};
