/*
 * Checks what a failed assert hands to its hook and what the default handler does with fatal and
 * non-fatal ones.
 */
#include "KWCore/Assert.h"

#include <gtest/gtest.h>

#include "testing/AssertRecorder.h"

TEST(Assert, RecorderSeesMaskHalvesAndText) {
  AssertRecorder recorder;
  KW_ASSERT_EX(1 == 2, "one is two", NETWORK_FACILITY | BAD_DATA_FACILITY, "problem", false);
  ASSERT_EQ(recorder.Count(), 1u);
  RecordedAssert a = recorder.Asserts()[0];
  EXPECT_EQ(a.Expression, "one is two");
  // Bit 13 travels in the low half and bit 33 as bit 1 of the high half, so this checks the
  // rejoined mask.
  EXPECT_EQ(a.Mask, (uint64_t(1) << 13) | (uint64_t(1) << 33));
  EXPECT_EQ(a.Problem, "problem");
  EXPECT_FALSE(a.Fatal);
  EXPECT_EQ(a.File.rfind("kwlib/KWCore/", 0), 0u) << a.File;
}

TEST(Assert, PassingCheckReportsNothing) {
  AssertRecorder recorder;
  KW_FATAL_ASSERT(2 + 2 == 4);
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST(AssertDeathTest, DefaultHandlerAbortsOnFatal) {
  // The statement runs in a child process, so clearing the hook there leaves this process's hook
  // alone.
  EXPECT_DEATH(
      {
        Set_Assert_Handler_Hook(nullptr);
        KW_FATAL_ASSERT_TEXT(false, "RefCount != -1");
      },
      "FATAL ASSERT.*RefCount != -1");
}

TEST(Assert, DefaultHandlerReturnsOnNonFatal) {
  const AssertHandlerHook installed = Set_Assert_Handler_Hook(nullptr);
  testing::internal::CaptureStderr();
  KW_ASSERT(false);
  std::string err = testing::internal::GetCapturedStderr();
  Set_Assert_Handler_Hook(installed);
  EXPECT_NE(err.find("ASSERT"), std::string::npos);
}
