// PID controller: the ring order, the integral window, the derivative across the wrap,
// and the empty ring and zero step.
#include "KWMath/PIDController.h"

#include <gtest/gtest.h>

TEST(PIDControllerTest, NewControllerAnswersZero) {
  PIDControllerClass pid(250, 4);
  EXPECT_EQ(pid.Time_Step, 0.25f);
  EXPECT_EQ(pid.Get_Error(), 0.0f);
  EXPECT_EQ(pid.Get_Derivative(), 0.0f);
  EXPECT_EQ(pid.Get_Integral(), 0.0f);
  EXPECT_EQ(pid.Get_Output(), 0.0f);
}

TEST(PIDControllerTest, RingOfThree) {
  PIDControllerClass pid(500, 3);
  pid.Add_Sample(1.0f);
  EXPECT_EQ(pid.Get_Current(), 1u);
  pid.Add_Sample(2.0f);
  pid.Add_Sample(4.0f);
  EXPECT_EQ(pid.Get_Current(), 0u);
  // The third sample wraps to (2 + 1) % 3 = 0, which fills the one slot still holding its initial
  // 0.
  EXPECT_EQ(pid.Get_History(), (std::vector<float>{4.0f, 1.0f, 2.0f}));
  EXPECT_EQ(pid.Get_Error(), 4.0f);
  // The previous sample is at index 2, so (4 - 2) / 0.5 = 4.
  EXPECT_EQ(pid.Get_Derivative(), 4.0f);
  // 0.5 * (4 + 1 + 2) = 3.5.
  EXPECT_EQ(pid.Get_Integral(), 3.5f);
  pid.Kp = 2.0f;
  pid.Ki = 1.0f;
  pid.Kd = 0.5f;
  EXPECT_EQ(pid.Get_Output(), 2.0f * 4.0f + 3.5f + 0.5f * 4.0f);
}

TEST(PIDControllerTest, PreviousOfIndexZeroIsTheLastEntry) {
  PIDControllerClass pid(500, 3);
  pid.Add_Sample(2.0f);  // index 1
  pid.Add_Sample(3.0f);  // index 2
  pid.Add_Sample(1.0f);  // index 0
  ASSERT_EQ(pid.Get_History(), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  pid.Kd = 1.0f;
  // Kp and Ki are still 0, so the output is the derivative term alone, -4, taken against index 2.
  EXPECT_EQ(pid.Get_Output(), (1.0f - 3.0f) / 0.5f);
}

TEST(PIDControllerTest, SingleEntryRing) {
  PIDControllerClass pid(100, 1);
  pid.Add_Sample(5.0f);
  pid.Add_Sample(7.0f);
  EXPECT_EQ(pid.Get_Error(), 7.0f);
  // With one entry the previous sample is the current one, so the difference is 0 at any step.
  EXPECT_EQ(pid.Get_Derivative(), 0.0f);
  // The 5 was overwritten, which leaves 0.1 * 7.
  EXPECT_FLOAT_EQ(pid.Get_Integral(), 0.7f);
}

TEST(PIDControllerTest, EmptyRingAndZeroStep) {
  PIDControllerClass empty(100, 0);
  // Nonzero gains show that the zero output below comes from the empty ring.
  empty.Kp = empty.Ki = empty.Kd = 1.0f;
  empty.Add_Sample(3.0f);
  EXPECT_TRUE(empty.Get_History().empty());
  EXPECT_EQ(empty.Get_Error(), 0.0f);
  EXPECT_EQ(empty.Get_Derivative(), 0.0f);
  EXPECT_EQ(empty.Get_Integral(), 0.0f);
  EXPECT_EQ(empty.Get_Output(), 0.0f);

  PIDControllerClass still(0, 2);
  still.Kp = 1.0f;
  still.Kd = 1.0f;
  still.Add_Sample(3.0f);
  // The previous entry is 0, so without the zero-step check this would be 3 / 0.
  EXPECT_EQ(still.Get_Derivative(), 0.0f);
  EXPECT_EQ(still.Get_Output(), 3.0f);
}
