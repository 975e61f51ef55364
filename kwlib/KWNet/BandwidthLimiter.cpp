/*
 * Keeps a byte level that senders raise and that Drain lowers by elapsed time and rate, changing
 * it under the lock so that a check and the store that follows it cannot interleave with another
 * writer.
 */
#include "KWNet/BandwidthLimiter.h"

bool BandwidthLimiterClass::Try_Consume(uint32_t bytes, bool force) {
  CriticalSectionLockClass lock(Lock);
  const uint32_t level = Level.load(std::memory_order_relaxed);
  if (!force && Capacity.load(std::memory_order_relaxed) - level < bytes) return false;
  Level.store(level + bytes, std::memory_order_relaxed);
  return true;
}

void BandwidthLimiterClass::Drain(KWTimeType time) {
  if (time == KW_TIME_ZERO) time = Get_Current_Time();
  CriticalSectionLockClass lock(Lock);
  const uint32_t elapsed = (time - LastDrainTime).Low;
  // Milliseconds times bits per second over 8000 gives whole bytes: 100 ms at 1,572,864 bit/s
  // drains 19,660, the fraction being dropped.
  const uint64_t drained = uint64_t(elapsed) * Rate / 8000;
  const uint32_t level = Level.load(std::memory_order_relaxed);
  Level.store(level < drained ? 0 : uint32_t(level - drained), std::memory_order_relaxed);
  LastDrainTime = time;
}

bool BandwidthLimiterClass::Would_Exceed(uint32_t bytes) const {
  return Capacity.load(std::memory_order_relaxed) - Level.load(std::memory_order_relaxed) < bytes;
}

void BandwidthLimiterClass::Set_Capacity(uint32_t bytes) {
  CriticalSectionLockClass lock(Lock);
  Capacity.store(bytes, std::memory_order_relaxed);
}

void BandwidthLimiterClass::Set_Rate(uint32_t bits_per_second) {
  CriticalSectionLockClass lock(Lock);
  Rate = bits_per_second;
}
