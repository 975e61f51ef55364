/*
 * Checks the limiter against fixed drain times instead of the real clock, starting each case from
 * the default capacity and rate with a chosen level.
 */
#include "KWNet/BandwidthLimiter.h"

#include <gtest/gtest.h>

namespace {

BandwidthLimiterClass& Default_Limiter(BandwidthLimiterClass& limiter, uint32_t level) {
  limiter.Set_Capacity(BANDWIDTH_LIMITER_DEFAULT_CAPACITY);
  limiter.Set_Rate(BANDWIDTH_LIMITER_DEFAULT_RATE);
  // Draining while the bucket is empty only sets the time from which later gaps count; after the
  // pour it would lower the level.
  limiter.Drain(KWTimeType::From_UInt64(1000));
  limiter.Try_Consume(level, true);
  return limiter;
}

}  // namespace

TEST(BandwidthLimiterTest, RefusesWhatDoesNotFitUnlessForced) {
  BandwidthLimiterClass limiter;
  // The default capacity is 393,216 bytes, so 716 are left: 1000 bytes are refused and exactly 716
  // still fit.
  Default_Limiter(limiter, 392500);
  EXPECT_TRUE(limiter.Would_Exceed(1000));
  EXPECT_FALSE(limiter.Try_Consume(1000, false));
  EXPECT_EQ(limiter.Get_Level(), 392500u);
  EXPECT_FALSE(limiter.Would_Exceed(716));
  EXPECT_TRUE(limiter.Try_Consume(1000, true));
  EXPECT_EQ(limiter.Get_Level(), 393500u);
}

TEST(BandwidthLimiterTest, DrainTable) {
  struct Case {
    uint64_t Gap;
    uint32_t Level;
  };
  const Case cases[] = {
      {100, 392500 - 19660},  // 100 ms at 1,572,864 bit/s
      {0, 392500},
      {1000, 392500 - 196608},
      {2000, 0},
      {3000, 0},  // beyond 32 bits in the product: must not wrap
      {0x100000000ull + 100, 392500 - 19660},  // only the low word of the gap counts
  };
  for (const Case& c : cases) {
    BandwidthLimiterClass limiter;
    Default_Limiter(limiter, 392500);
    limiter.Drain(KWTimeType::From_UInt64(1000 + c.Gap));
    EXPECT_EQ(limiter.Get_Level(), c.Level) << c.Gap;
    EXPECT_EQ(limiter.Get_Last_Drain_Time().Get_UInt64(), 1000 + c.Gap);
  }
}
