/*
 * Checks per-key counts and sums, then wrapping and the extremes at the 32-bit limits; each test
 * starts from an empty tally.
 */
#include "KWCore/KeyedTally.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyedTally, CountsAndSumsPerKey) {
  KeyedTallyClass tally;
  tally.Add_Sample(5, 10);
  EXPECT_EQ(tally.Get_Max_Value(), 10);  // the first sample sets both extremes
  EXPECT_EQ(tally.Get_Min_Value(), 10);
  tally.Add_Sample(5, -3);
  tally.Add_Sample(-1, 4);
  ASSERT_EQ(tally.Get_Tally().size(), 2u);
  EXPECT_EQ(tally.Get_Tally().at(5).Count, 2);
  // 10 + -3 = 7; the 4 went to key -1 and stays out.
  EXPECT_EQ(tally.Get_Tally().at(5).Sum, 7);
  EXPECT_EQ(tally.Get_Tally().begin()->first, -1);  // keys ordered as signed
  EXPECT_EQ(tally.Get_Max_Value(), 10);
  EXPECT_EQ(tally.Get_Min_Value(), -3);
}

TEST(KeyedTally, SumsWrapAndExtremesHoldAtTheLimits) {
  KeyedTallyClass tally;
  tally.Add_Sample(0, INT32_MAX);
  tally.Add_Sample(0, 1);  // wraps without signed overflow
  // INT32_MAX + 1 is 0x80000000 as unsigned, which converts back to INT32_MIN.
  EXPECT_EQ(tally.Get_Tally().at(0).Sum, INT32_MIN);
  tally.Add_Sample(1, INT32_MIN);
  EXPECT_EQ(tally.Get_Max_Value(), INT32_MAX);
  EXPECT_EQ(tally.Get_Min_Value(), INT32_MIN);
}

}  // namespace
