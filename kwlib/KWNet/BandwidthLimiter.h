// BandwidthLimiterClass: the process-wide leaky bucket of the packet handlers. Senders
// pour bytes in (Try_Consume, Would_Exceed); the handlers' update drains it at the rate
// in bits per second. Drain works in 64 bits, so a long gap between drains empties the
// bucket instead of wrapping.
//
// Thread safety: every operation but Would_Exceed takes the lock; Would_Exceed reads
// level and capacity as relaxed atomics (a hint, possibly a moment old).
#pragma once

#include <atomic>
#include <cstdint>

#include "KWCore/KWTime.h"
#include "platform/CriticalSection.h"

// What network start-up gives the process-wide limiter: a full bucket drains in 2 s.
inline constexpr uint32_t BANDWIDTH_LIMITER_DEFAULT_CAPACITY = 0x60000;
inline constexpr uint32_t BANDWIDTH_LIMITER_DEFAULT_RATE = 0x180000;

class BandwidthLimiterClass {
 public:
  BandwidthLimiterClass() = default;
  BandwidthLimiterClass(const BandwidthLimiterClass&) = delete;
  BandwidthLimiterClass& operator=(const BandwidthLimiterClass&) = delete;

  // False, nothing changed, when the bytes do not fit (unless forced).
  bool Try_Consume(uint32_t bytes, bool force);
  // Lets out what the rate drained since the last drain; a zero time means now.
  void Drain(KWTimeType time = KW_TIME_ZERO);
  bool Would_Exceed(uint32_t bytes) const;

  void Set_Capacity(uint32_t bytes);
  void Set_Rate(uint32_t bits_per_second);
  uint32_t Get_Level() const { return Level.load(std::memory_order_relaxed); }
  uint32_t Get_Capacity() const { return Capacity.load(std::memory_order_relaxed); }
  uint32_t Get_Rate() const { return Rate; }
  KWTimeType Get_Last_Drain_Time() const { return LastDrainTime; }

 private:
  std::atomic<uint32_t> Level{0};
  std::atomic<uint32_t> Capacity{0};
  KWTimeType LastDrainTime;
  uint32_t Rate = 0;
  CriticalSectionClass Lock;
};
