// main() of every test executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KWDebug/AssertHandler.h"

int main(int argc, char** argv) {
  // Asserts go to the full handler, as in the programs; AssertRecorder turns on its
  // test mode.
  Install_Assert_Handler();
  ::testing::InitGoogleMock(&argc, argv);
  // Tests start threads; a forked death-test child re-runs the test from the start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
