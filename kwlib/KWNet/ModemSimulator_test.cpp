/*
 * Checks the simulated link against a manual clock and a fixed seed, so that times and random
 * draws repeat. Each test builds its own SimulatorFixture, which replaces the send function with
 * one that stores a copy of every datagram. The usual course is to queue datagrams, call Service
 * to move them into the delay queue, advance the clock and call Service again to deliver them; the
 * queue and byte counts show where a datagram waits in between.
 */
#include "KWNet/ModemSimulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/ManualClock.h"

namespace {

struct SentDatagram {
  std::vector<uint8_t> Data;
  uint32_t Address = 0;
};

// A simulator whose sends are recorded, on a manual clock at 1 s.
struct SimulatorFixture {
  // Starting at 1 s lets the first Service see elapsed time, and so gives it a line budget to
  // spend.
  SimulatorFixture() {
    Restart_Clock();
    Clock.Advance_Milliseconds(1000);
    Simulator.Set_Enabled(true);
    Simulator.Set_Seed(1234);
    // The bytes are copied because a queued record is freed once it has been delivered. The lambda
    // holds this, so the fixture must stay where it was built.
    Simulator.Set_Send_Function([this](int, const void* data, int32_t length, int32_t, const sockaddr_in& to) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      Sent.push_back({std::vector<uint8_t>(bytes, bytes + length), ntohl(to.sin_addr.s_addr)});
      return length;
    });
  }
  int32_t Send(size_t length, uint8_t fill, uint32_t address = 0x7F000001) {
    const std::vector<uint8_t> data(length, fill);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    return Simulator.Send_To(3, data.data(), int32_t(length), 0, to);
  }
  ManualClock Clock;
  ModemSimulatorClass Simulator;
  std::vector<SentDatagram> Sent;
};

}  // namespace

TEST(ModemSimulatorTest, PlainLinkSendsInOrderAtTheServiceAfterTheBudget) {
  SimulatorFixture f;
  for (uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(f.Send(100, i), 100);
  f.Simulator.Service();  // into the delay queue, stamped now
  EXPECT_TRUE(f.Sent.empty());
  EXPECT_EQ(f.Simulator.Get_Delay_Count(), 3u);
  // At latency 0 a datagram still needs an age above 0, so 1 ms is the shortest wait that lets it
  // out.
  f.Clock.Advance_Milliseconds(1);
  f.Simulator.Service();
  ASSERT_EQ(f.Sent.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(f.Sent[i].Data, std::vector<uint8_t>(100, uint8_t(i + 1)));
  EXPECT_EQ(f.Simulator.Get_Delay_Count(), 0u);
}

TEST(ModemSimulatorTest, LongDatagramWaitsWhileTheLineIsFull) {
  SimulatorFixture f;
  f.Simulator.Set_Rate(0);  // the line never drains
  // Each costs 1172 + 28 = 1200, so six make 7200 and fit both 8192-byte capacities. The later one
  // costs 1500, and 7200 + 1500 = 8700 does not fit the line, so it stays in the input queue.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.Send(1172, 1), 1172);
  f.Simulator.Service();
  EXPECT_EQ(f.Simulator.Get_Line_Bytes(), 7200u);  // above 8192 - 1500
  EXPECT_EQ(f.Send(1472, 2), 1472);
  f.Simulator.Service();
  EXPECT_EQ(f.Simulator.Get_Input_Count(), 1u);
  EXPECT_EQ(f.Simulator.Get_Line_Count(), 6u);
}

TEST(ModemSimulatorTest, InputCapacityRefusesAndLongDatagramsAreCut) {
  SimulatorFixture f;
  f.Simulator.Set_Input_Capacity(5000);
  EXPECT_EQ(f.Send(6000, 1), -1);    // checked at its full length
  EXPECT_EQ(f.Send(4000, 1), 2048);  // cut, and counted cut
  EXPECT_EQ(f.Simulator.Get_Input_Bytes(), 2048u + 28);
  // 2076 bytes are queued already, and 2076 + 2900 + 28 = 5004 is just over the capacity.
  EXPECT_EQ(f.Send(2900, 1), -1);
  f.Simulator.Service();
  f.Clock.Advance_Milliseconds(1);
  f.Simulator.Service();
  ASSERT_EQ(f.Sent.size(), 1u);
  EXPECT_EQ(f.Sent[0].Data.size(), 2048u);
}

TEST(ModemSimulatorTest, BudgetAfterATenSecondPauseIsOneSecondPlusTwoSecondsOfRate) {
  SimulatorFixture f;
  f.Simulator.Set_Latency(1000000);  // everything stays in the delay queue
  f.Simulator.Set_Input_Capacity(1u << 30);
  f.Simulator.Set_Line_Capacity(1u << 30);
  const uint32_t cost = 2048 + 28;
  const uint64_t one_second = MODEM_SIMULATOR_DEFAULT_RATE / 8;
  const uint64_t two_seconds = 2000ull * MODEM_SIMULATOR_DEFAULT_RATE / 1000 / 8;  // beyond 32 bits
  f.Clock.Advance_Milliseconds(5000);
  f.Send(2048, 1);
  f.Simulator.Service();  // 2000 ms of budget (capped), nearly all of it left over
  EXPECT_EQ(f.Simulator.Get_Delay_Count(), 1u);
  for (int i = 0; i < 1200; ++i) f.Send(2048, 1);
  f.Clock.Advance_Milliseconds(10000);
  f.Simulator.Service();
  // The first Service leaves more than one second of budget, which is cut to 524288 bytes here;
  // two seconds add 1048576. The sum of 1572864 divided by 2076 gives 757 datagrams, fewer than
  // the 1200 queued, so the budget is the limit and not the supply. The 1 taken off is the
  // datagram from the first Service.
  EXPECT_EQ(f.Simulator.Get_Delay_Count() - 1, (one_second + two_seconds) / cost);
}

TEST(ModemSimulatorTest, ShortDatagramsAreNeverCorrupted) {
  SimulatorFixture f;
  f.Simulator.Set_Corrupt_Chance(100);
  for (size_t length = 1; length <= 5; ++length) f.Send(length, 0x11);
  f.Simulator.Service();
  f.Clock.Advance_Milliseconds(1);
  f.Simulator.Service();
  ASSERT_EQ(f.Sent.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(f.Sent[i].Data, std::vector<uint8_t>(i + 1, 0x11));
  int inverted = 0;
  // An untouched byte adds 0, an inverted one 1 and any other value 100, so a sum of 1 means that
  // exactly one byte was inverted and the rest were left alone.
  for (uint8_t byte : f.Sent[4].Data) inverted += byte == 0xEE ? 1 : byte == 0x11 ? 0 : 100;
  EXPECT_EQ(inverted, 1);
}

TEST(ModemSimulatorTest, BroadcastAndDisabledBypass) {
  SimulatorFixture f;
  f.Simulator.Set_Drop_Chance(100);
  // With a drop chance of 100 nothing gets through the queues, so a recorded datagram proves the
  // bypass.
  EXPECT_EQ(f.Send(10, 1, 0xFFFFFFFF), 10);
  ASSERT_EQ(f.Sent.size(), 1u);
  EXPECT_EQ(f.Sent[0].Address, 0xFFFFFFFFu);
  f.Simulator.Set_Enabled(false);
  EXPECT_EQ(f.Send(10, 2), 10);
  EXPECT_EQ(f.Sent.size(), 2u);
}

TEST(ModemSimulatorTest, DropAllSendsNothingAndEmptiesTheQueues) {
  SimulatorFixture f;
  f.Simulator.Set_Drop_Chance(100);
  for (int i = 0; i < 5; ++i) f.Send(50, 1);
  f.Simulator.Service();
  f.Clock.Advance_Milliseconds(1);
  f.Simulator.Service();
  EXPECT_TRUE(f.Sent.empty());
  EXPECT_EQ(f.Simulator.Get_Input_Count() + f.Simulator.Get_Line_Count() + f.Simulator.Get_Delay_Count(), 0u);
}

TEST(ModemSimulatorTest, DuplicatesAndReorderingFollowTheSeed) {
  auto run = [](int32_t reorder, int32_t duplicate) {
    SimulatorFixture f;
    f.Simulator.Set_Reorder_Chance(reorder);
    f.Simulator.Set_Duplicate_Chance(duplicate);
    // The fill byte is the sending index, so the first byte of each recorded datagram tells the
    // order of delivery.
    for (uint8_t i = 0; i < 20; ++i) f.Send(8, i);
    f.Simulator.Service();
    f.Clock.Advance_Milliseconds(1);
    f.Simulator.Service();
    std::vector<uint8_t> order;
    for (const SentDatagram& sent : f.Sent) order.push_back(sent.Data[0]);
    return order;
  };
  const std::vector<uint8_t> reordered = run(50, 0);
  EXPECT_EQ(reordered, run(50, 0));  // the same seed, the same order
  EXPECT_EQ(reordered.size(), 20u);
  EXPECT_FALSE(std::is_sorted(reordered.begin(), reordered.end()));
  const std::vector<uint8_t> all_front = run(100, 0);  // each goes first: reversed
  EXPECT_TRUE(std::is_sorted(all_front.rbegin(), all_front.rend()));
  const std::vector<uint8_t> doubled = run(0, 100);
  ASSERT_EQ(doubled.size(), 40u);
  // A copy is sent right after its original, giving 0, 0, 1, 1 and so on, which is i / 2 at place
  // i.
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(doubled[i], uint8_t(i / 2));
}

TEST(ModemSimulatorTest, LatencyHoldsDatagramsAndChangesWithinItsRange) {
  SimulatorFixture f;
  f.Simulator.Set_Latency(50);
  f.Send(10, 1);
  f.Simulator.Service();
  // An age of 50 is not above a latency of 50, so the datagram is held until 51 ms.
  f.Clock.Advance_Milliseconds(50);
  f.Simulator.Service();
  EXPECT_TRUE(f.Sent.empty());
  f.Clock.Advance_Milliseconds(1);
  f.Simulator.Service();
  EXPECT_EQ(f.Sent.size(), 1u);
  f.Simulator.Set_Latency_Range(100, 200);
  // The latency is redrawn only when more than 2000 ms have passed since the last draw, hence
  // 2001.
  f.Clock.Advance_Milliseconds(2001);
  f.Simulator.Service();
  EXPECT_GE(f.Simulator.Get_Latency(), 100u);
  EXPECT_LE(f.Simulator.Get_Latency(), 200u);
}
