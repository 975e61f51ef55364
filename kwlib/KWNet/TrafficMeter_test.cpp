#include "KWNet/TrafficMeter.h"

#include <gtest/gtest.h>

#include "testing/KWLive/testdata/SampleRecorder.h"

namespace {

KWTimeType Ms(uint64_t ms) { return KWTimeType::From_UInt64(ms); }

const IPAddressClass PEER_A(0x0A000001, 100);
const IPAddressClass PEER_B(0x0A000002, 200);

}  // namespace

TEST(TrafficMeterTest, CountsDatagramsWithTheirHeaders) {
  TrafficMeterClass meter;
  meter.Count_Received(PEER_A, 100);
  meter.Count_Sent(PEER_A, 10);
  meter.Count_Sent(PEER_B, 0);
  TrafficMeterEntry entry;
  ASSERT_TRUE(meter.Get_Entry(PEER_A, entry));
  EXPECT_EQ(entry.BytesIn, 128u);
  EXPECT_EQ(entry.BytesOut, 38u);
  EXPECT_EQ(meter.Get_Total_Bytes_In(), 128u);
  EXPECT_EQ(meter.Get_Total_Bytes_Out(), 66u);
  EXPECT_EQ(meter.Get_Packets_In(&PEER_A), 1u);
  EXPECT_EQ(meter.Get_Packets_Out(&PEER_B), 1u);
  EXPECT_EQ(meter.Get_Packets_Out(nullptr), 0u);
  EXPECT_EQ(meter.Get_Entry_Count(), 2u);
}

TEST(TrafficMeterTest, RatesPeaksAndMetricsOncePerInterval) {
  SampleRecorder recorder;
  TrafficMeterClass meter;
  meter.Count_Received(PEER_A, 972);  // 1000 bytes with the header
  meter.Count_Sent(PEER_B, 472);
  meter.Update(Ms(1000));  // not yet: the first update needs now > 1000
  EXPECT_EQ(recorder.Count_Values(TRAFFIC_METRIC_BYTES_IN), 0u);
  meter.Update(Ms(1001));
  EXPECT_EQ(meter.Get_In_Rate(&PEER_A), 1000u * 100 / 100 * 8);
  EXPECT_EQ(meter.Get_Out_Rate(&PEER_B), 500u * 100 / 100 * 8);
  EXPECT_EQ(meter.Get_In_Rate(nullptr), 8000u);
  EXPECT_EQ(meter.Get_Out_Rate(nullptr), 4000u);
  EXPECT_EQ(meter.Get_Peak_In_Rate(&PEER_A), 8000u);
  ASSERT_EQ(recorder.Values.size(), 2u);
  EXPECT_EQ(recorder.Values[0], (std::pair<std::string, int64_t>{"KWNet.BytesOut", 500}));
  EXPECT_EQ(recorder.Values[1], (std::pair<std::string, int64_t>{"KWNet.BytesIn", 1000}));

  meter.Update(Ms(1500));  // within the interval: nothing
  EXPECT_EQ(recorder.Values.size(), 2u);
  meter.Update(Ms(2002));  // an empty second: rate 0, the peak stays
  EXPECT_EQ(meter.Get_In_Rate(&PEER_A), 0u);
  EXPECT_EQ(meter.Get_Peak_In_Rate(&PEER_A), 8000u);
  EXPECT_EQ(recorder.Values.size(), 4u);
}

TEST(TrafficMeterTest, IdleEntriesExpireAfterThirtySeconds) {
  TrafficMeterClass meter;
  meter.Count_Received(PEER_A, 1);
  meter.Count_Received(PEER_B, 1);
  meter.Update(Ms(2000));  // both active at 2000
  meter.Count_Received(PEER_B, 1);
  meter.Update(Ms(31500));  // B active again now
  EXPECT_EQ(meter.Get_Entry_Count(), 2u);
  meter.Update(Ms(32501));  // A idle for more than 30 s
  EXPECT_EQ(meter.Get_Entry_Count(), 1u);
  TrafficMeterEntry entry;
  EXPECT_TRUE(meter.Get_Entry(PEER_B, entry));
}

TEST(TrafficMeterTest, RateAfterALongGapNeitherWrapsNorDividesByZero) {
  TrafficMeterClass meter;
  meter.Update(Ms(2000));
  meter.Count_Received(PEER_A, 0xFFFFFF00u);
  meter.Update(Ms(2000 + 0x100000000ull + 5));  // the low word of the gap is 5 ms
  // ~4 GB over 49.7 days; with the gap's low word alone (5 ms) the divisor would be 0.
  EXPECT_EQ(meter.Get_In_Rate(&PEER_A), 0xFFFFFF1Cu * 100ull / 429496730 * 8);
  meter.Count_Received(PEER_A, 0xFFFFFF00u);
  meter.Update(Ms(2000 + 0x100000000ull + 1500));
  EXPECT_EQ(meter.Get_In_Rate(&PEER_A), 0xFFFFFFFFu);  // saturates
}


// A peer sending from many source addresses while the owner is away: past the bound its
// datagrams count in the totals only, the addresses that came first keep their entries,
// and an update that drops idle entries makes room again. Every address had an entry,
// kept until 30 s after the owner's next update, each found by a search of them all.
TEST(TrafficMeterTest, AddressesPastTheBoundCountInTheTotalsOnly) {
  TrafficMeterClass meter;
  const uint32_t extra = 1000;
  const auto nth = [](uint32_t i) { return IPAddressClass(0x0B000000u + (i >> 16), uint16_t(i)); };
  meter.Count_Received(PEER_A, 1);
  meter.Update(Ms(2000));
  for (uint32_t i = 0; i < TRAFFIC_METER_MAX_ENTRIES + extra; ++i) {
    meter.Count_Received(nth(i), 8);
    meter.Count_Sent(nth(i), 8);
  }
  EXPECT_EQ(meter.Get_Entry_Count(), TRAFFIC_METER_MAX_ENTRIES);
  EXPECT_EQ(meter.Get_Total_Packets_In(), TRAFFIC_METER_MAX_ENTRIES + extra + 1);
  EXPECT_EQ(meter.Get_Total_Bytes_Out(), (TRAFFIC_METER_MAX_ENTRIES + extra) * 36);
  EXPECT_EQ(meter.Get_Unmetered_Packet_Count(), 2 * (extra + 1));
  EXPECT_EQ(meter.Get_Packets_In(&PEER_A), 1u);
  const IPAddressClass first = nth(0);
  const IPAddressClass late = nth(TRAFFIC_METER_MAX_ENTRIES);
  EXPECT_EQ(meter.Get_Packets_Out(&first), 1u);
  TrafficMeterEntry entry;
  EXPECT_FALSE(meter.Get_Entry(late, entry));

  // PEER_A has been idle since 2000: it goes, and a new address takes its place.
  meter.Update(Ms(33000));
  EXPECT_EQ(meter.Get_Entry_Count(), TRAFFIC_METER_MAX_ENTRIES - 1);
  EXPECT_FALSE(meter.Get_Entry(PEER_A, entry));
  meter.Count_Received(late, 8);
  EXPECT_EQ(meter.Get_Packets_In(&late), 1u);
  EXPECT_EQ(meter.Get_Packets_In(&first), 1u);  // the index follows the entries' moves
  meter.Count_Received(PEER_B, 8);
  EXPECT_EQ(meter.Get_Packets_In(&PEER_B), 0u);
}

// A held entry is made past the bound and beside it (the bound still refuses the next
// address), counts from the datagram in hand when it had none, is never dropped as idle
// while held, and after its last release is an ordinary entry again (dropped when idle).
TEST(TrafficMeterTest, AHeldEntryStandsBesideTheBoundUntilReleased) {
  TrafficMeterClass meter;
  for (uint32_t i = 0; i < TRAFFIC_METER_MAX_ENTRIES; ++i) meter.Count_Received(IPAddressClass(0x0A000001, uint16_t(i + 1)), 10);
  const IPAddressClass held(0x0A000002, 5000);
  meter.Count_Received(held, 72);  // found no entry: totals only
  EXPECT_EQ(meter.Get_Unmetered_Packet_Count(), 1u);
  meter.Hold_Entry(held, 72);  // the datagram in hand counts in the new entry
  meter.Hold_Entry(held);      // a second holder
  TrafficMeterEntry entry;
  ASSERT_TRUE(meter.Get_Entry(held, entry));
  EXPECT_EQ(entry.PacketsIn, 1u);
  EXPECT_EQ(entry.BytesIn, 100u);
  for (int i = 0; i < 500; ++i) {
    meter.Count_Received(held, 10);
    meter.Count_Sent(held, 10);
  }
  EXPECT_EQ(meter.Get_Packets_In(&held), 501u);
  EXPECT_EQ(meter.Get_Packets_Out(&held), 500u);
  EXPECT_EQ(meter.Get_Entry_Count(), size_t(TRAFFIC_METER_MAX_ENTRIES) + 1);
  meter.Count_Received(IPAddressClass(0x0A000003, 1), 10);  // the bound still holds for others
  EXPECT_EQ(meter.Get_Unmetered_Packet_Count(), 2u);
  meter.Hold_Entry(held, 72);  // an existing entry: the datagram in hand was counted already
  EXPECT_EQ(meter.Get_Packets_In(&held), 501u);
  meter.Release_Entry(held);
  // Everything goes idle: the held entry stays, the others go.
  meter.Update(Ms(2000));
  meter.Update(Ms(2000 + TRAFFIC_METER_IDLE_MS + 2000));
  EXPECT_EQ(meter.Get_Entry_Count(), 1u);
  EXPECT_EQ(meter.Get_Packets_In(&held), 501u);
  meter.Release_Entry(held);
  meter.Release_Entry(held);  // more releases than holds change nothing
  meter.Update(Ms(4000 + 2 * TRAFFIC_METER_IDLE_MS));
  EXPECT_EQ(meter.Get_Entry_Count(), 0u);
  EXPECT_FALSE(meter.Get_Entry(held, entry));
}
