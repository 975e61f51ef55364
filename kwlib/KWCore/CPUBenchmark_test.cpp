/*
 * Checks the CPU burn benchmark and the tick timeouts. The burn tests compare whole scratch arrays
 * to prove that the work is repeatable, also while another thread initialises the table again. The
 * table and the rate are process-wide and carry over from test to test. Tests that need exact
 * times replace the clock or the tick source for their own scope; the others run on real time.
 */
#include "KWCore/CPUBenchmark.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "testing/ManualClock.h"

namespace {

TEST(CPUBenchmarkTest, BurnCyclesRepeatsTheSameDivisions) {
  Init_Benchmark_Table();
  ASSERT_TRUE(Is_Benchmark_Table_Ready());
  float first[BURN_SCRATCH_SIZE];
  float second[BURN_SCRATCH_SIZE];
  memset(first, 0, sizeof(first));
  // Different fill patterns make the comparison fail if a burn leaves any entry unwritten.
  memset(second, 0xFF, sizeof(second));
  Burn_Cycles_Into(first);
  Burn_Cycles_Into(second);
  EXPECT_EQ(memcmp(first, second, sizeof(first)), 0);
  // The last division of the block: i = 4261 lands on scratch[4261 % 127 + 1].
  EXPECT_GT(first[0], 0.0f);
  // 4261 % 127 is 70, so the last result is in scratch[71]; the index cycles through 1 to 127 and
  // leaves entry 0 alone.
  EXPECT_NE(first[4261 % 127 + 1], 0.0f);
}

// A burn on one thread while another initialises the table again and again: the table
// is not rewritten under it (a race detector watches), and every burn does the same work.
TEST(CPUBenchmarkTest, InitialisingAgainBesideABurnLeavesTheTable) {
  Init_Benchmark_Table();
  float expected[BURN_SCRATCH_SIZE];
  Burn_Cycles_Into(expected);
  std::atomic<bool> stop{false};
  std::atomic<int> burns{0};
  std::atomic<int> different{0};
  std::thread burner([&] {
    float scratch[BURN_SCRATCH_SIZE];
    // The minimum of 50 burns keeps the test meaningful when the main loop ends before this thread
    // gets going.
    while (!stop.load() || burns.load() < 50) {
      Burn_Cycles_Into(scratch);
      if (memcmp(scratch, expected, sizeof scratch) != 0) ++different;
      ++burns;
    }
  });
  for (int i = 0; i < 200; ++i) {
    Init_Benchmark_Table();
    // Never started: only the constructor matters here, and it finds the table ready.
    BurnCycleBenchmark benchmark;
    EXPECT_TRUE(Is_Benchmark_Table_Ready());
  }
  stop.store(true);
  burner.join();
  EXPECT_EQ(different.load(), 0) << "of " << burns.load() << " burns";
}

TEST(CPUBenchmarkTest, TableHoldsValuesBetweenOneAndAThousand) {
  Init_Benchmark_Table();
  float scratch[BURN_SCRATCH_SIZE];
  Burn_Cycles_Into(scratch);
  // scratch[0] is a table entry.
  EXPECT_GE(scratch[0], 1.0f);
  EXPECT_LE(scratch[0], 1000.0f);
}

TEST(CPUBenchmarkTest, NothingToBurnReturnsAtOnce) {
  ManualClock clock;  // stands still: a burn that waited for it would never end
  Burn_CPU(0.0f, 5.0f);
  Burn_CPU(1.0f, 0.0f);
  Burn_CPU(-1.0f, 5.0f);
  Burn_Cycles_Times(0);
  SUCCEED();
}

TEST(CPUBenchmarkTest, BurnStaysBusyToItsEndTime) {
  Burn_Cycles_Times(1);  // calibrates
  EXPECT_GT(Get_CPU_Benchmark_Rate(), 0.0f);
  const uint64_t start = Get_Elapsed_Milliseconds();
  // 0.05 s becomes 50 ms, counted from a clock reading taken after `start`, so the difference
  // cannot be smaller.
  Burn_CPU(0.01f, 0.05f);
  EXPECT_GE(Get_Elapsed_Milliseconds() - start, 50u);
}

TEST(CPUBenchmarkTest, BenchmarkThreadMeasuresARate) {
  BurnCycleBenchmark benchmark;
  EXPECT_STREQ(benchmark.Get_Name(), "BurnCycleBenchmark");
  EXPECT_TRUE(Is_Benchmark_Table_Ready());
  ASSERT_NE(benchmark.Start(), 0);
  // The thread stores its rate only after all 1000 burns, so the rate is read after Stop.
  benchmark.Stop(60);
  EXPECT_GT(Get_CPU_Benchmark_Rate(), 0.0f);
}

// Installs itself as the tick source for its lifetime and then restores the previous one, so
// instances must be destroyed in reverse order of creation. At 1000 ticks per second a tick is one
// millisecond.
class FakeTicks : public TimeSourceInterface {
 public:
  FakeTicks() : Previous(Set_Timeout_Time_Source(this)) {}
  ~FakeTicks() override { Set_Timeout_Time_Source(Previous); }
  uint64_t Get_Frequency() override { return 1000; }
  uint64_t Get_Ticks() override { return Now; }
  // Declared before Previous, so it already holds 5000 when the constructor installs the object.
  uint64_t Now = 5000;

 private:
  TimeSourceInterface* Previous;
};

TEST(TimeoutTest, CountsTicksOfTheInstalledSource) {
  FakeTicks ticks;
  TimeoutClass timeout;
  EXPECT_FALSE(timeout.Is_Set());
  EXPECT_FLOAT_EQ(timeout.Get_Progress(), 1.0f);
  timeout.Start_Seconds(2.5f);
  EXPECT_TRUE(timeout.Is_Set());
  EXPECT_EQ(timeout.Get_Start(), 5000);
  EXPECT_EQ(timeout.Get_Duration(), 2500);
  // 1000 of the 2500 ticks have passed: 1500 remain and progress is 0.4.
  ticks.Now = 6000;
  EXPECT_EQ(timeout.Get_Remaining(), 1500);
  EXPECT_FLOAT_EQ(timeout.Get_Remaining_Seconds(), 1.5f);
  EXPECT_FLOAT_EQ(timeout.Get_Progress(), 0.4f);
  EXPECT_FALSE(timeout.Is_Expired());

  EXPECT_EQ(timeout.Scale_Remaining(0.5f), 750);  // 1500 × 0.5 + 0.5
  // Scaling keeps the start and moves the end: 6000 + 750 - 5000 = 1750.
  EXPECT_EQ(timeout.Get_Duration(), 1750);
  EXPECT_EQ(timeout.Scale_Remaining(0.333f), 250);  // 749.75 truncated after + 0.5
  // A negative factor clamps to 0 and puts the end at the current tick, which already counts as
  // expired.
  EXPECT_EQ(timeout.Scale_Remaining(-1.0f), 0);
  EXPECT_TRUE(timeout.Is_Expired());

  timeout.Start(100);
  // Start took 6000 as its new start, so 6100 is exactly the end; expiry includes that tick.
  ticks.Now = 6100;
  EXPECT_TRUE(timeout.Is_Expired());
  EXPECT_EQ(timeout.Get_Remaining(), 0);
  ticks.Now = 7000;
  EXPECT_EQ(timeout.Get_Remaining(), 0);
  EXPECT_FLOAT_EQ(timeout.Get_Remaining_Seconds(), 0.0f);
  timeout.Clear();
  EXPECT_FALSE(timeout.Is_Set());
}

TEST(TimeoutTest, WithoutSourceUsesThePerformanceCounter) {
  ManualClock clock;
  TimeoutClass timeout;
  timeout.Start_Seconds(1.0f);
  EXPECT_EQ(timeout.Get_Duration(), int64_t(ManualClock::TICKS_PER_SECOND));
  // One millisecond short of the end, so that the next step lands exactly on it.
  clock.Advance_Milliseconds(999);
  EXPECT_FALSE(timeout.Is_Expired());
  clock.Advance_Milliseconds(1);
  EXPECT_TRUE(timeout.Is_Expired());
}

}  // namespace
