/*
 * Exercises the frame, history and report cycle by filling frames, closing them with End_Frame and
 * reading the figures back after Report_If_Due. The report time is an argument, so the tests step
 * over the interval without waiting. Besides plain sums they cover merging across frames, the
 * exact due time, an empty history and values beyond 32 bits.
 */
#include "KWStats/ClientEventStats.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

KWTimeType Ms(uint64_t milliseconds) { return KWTimeType::From_UInt64(milliseconds); }

}  // namespace

TEST(ClientEventStats, EndFrameMovesCountersAndEventsIntoHistory) {
  ClientEventStatsClass stats;
  stats.Current_Frame().Packets_Sent = 4;
  stats.Add_Event(5, 40);
  stats.Add_Event(5, 60);
  stats.Add_Event(9, 1);
  EXPECT_EQ(stats.End_Frame(), 0);
  EXPECT_EQ(stats.Get_History_Size(), 1u);
  EXPECT_EQ(stats.Current_Frame().Packets_Sent, 0);
  EXPECT_TRUE(stats.Current_Events().empty());
  // A new object already reports at time 0, so one call is enough to fill the summary.
  stats.Report_If_Due(Ms(0));
  const ClientEventSummary& summary = stats.Get_Last_Summary();
  // Id 5 came twice and id 9 once, which makes 3 events and 40 + 60 + 1 = 101 bytes.
  EXPECT_EQ(summary.Events_Total, 3);
  EXPECT_EQ(summary.Event_Bytes_Total, 101);
  EXPECT_EQ(summary.Packets_Sent.Total, 4);
}

TEST(ClientEventStats, EventsOfOneIdAddUpAcrossFrames) {
  ClientEventStatsClass stats;
  // Written straight into the map, this stands for three events without three Add_Event calls.
  stats.Current_Events()[5] = {3, 100};
  stats.Current_Frame().Frame_Time = 20;
  stats.Current_Frame().Bytes_Sent = 500;
  stats.End_Frame();
  stats.Current_Events()[5] = {2, 50};
  stats.Current_Frame().Frame_Time = 10;
  stats.Current_Frame().Bytes_Sent = 100;
  // Set in the second frame alone; the first holds 0, so the summary's maximum must be 77.
  stats.Current_Frame().Event_Bytes_High_Mark = 77;
  stats.End_Frame();
  stats.Report_If_Due(Ms(1000));
  const ClientEventSummary& summary = stats.Get_Last_Summary();
  EXPECT_EQ(summary.Frames, 2u);
  ASSERT_EQ(summary.Events.size(), 1u);
  EXPECT_EQ(summary.Events.at(5).Count, 5u);
  EXPECT_EQ(summary.Events.at(5).Bytes, 150u);
  EXPECT_EQ(summary.Events_Total, 5);
  // The high is per frame: 3 events in the first against 2 in the second, not the total of 5.
  EXPECT_EQ(summary.Events_High, 3);
  EXPECT_EQ(summary.Event_Bytes_High_Mark, 77);
  EXPECT_EQ(summary.Frame_Time.Total, 30);
  EXPECT_EQ(summary.Frame_Time.High, 20);
  EXPECT_EQ(summary.Frame_Time.Low, 10);
  EXPECT_FLOAT_EQ(summary.Frame_Time.Average, 15.0f);
  EXPECT_EQ(summary.Bytes_Sent.Low, 100);
  EXPECT_FLOAT_EQ(summary.Bytes_Sent.Average, 300.0f);
  EXPECT_EQ(stats.Get_History_Size(), 0u);
  // The report ran at 1000 and the interval is 60000.
  EXPECT_EQ(stats.Get_Next_Report_Time().Get_UInt64(), 61000u);
}

// Three frames at the 32-bit maximum total 6442450941, which would not fit even an unsigned 32-bit
// counter.
TEST(ClientEventStats, TotalsDoNotWrap) {
  ClientEventStatsClass stats;
  for (int i = 0; i < 3; ++i) {
    stats.Current_Frame().Bytes_Received = std::numeric_limits<int32_t>::max();
    stats.End_Frame();
  }
  stats.Report_If_Due(Ms(0));
  EXPECT_EQ(stats.Get_Last_Summary().Bytes_Received.Total,
            3 * int64_t(std::numeric_limits<int32_t>::max()));
}

TEST(ClientEventStats, ReportBeforeDueTimeLeavesHistory) {
  ClientEventStatsClass stats;
  stats.Report_If_Due(Ms(5000));  // the first report is due at once
  stats.End_Frame();
  stats.End_Frame();
  // One millisecond before the report set up at 5000 falls due: both frames must stay in the
  // history.
  stats.Report_If_Due(Ms(64999));
  EXPECT_EQ(stats.Get_History_Size(), 2u);
  EXPECT_EQ(stats.Get_Next_Report_Time().Get_UInt64(), 65000u);
  // A time equal to the due time counts as due.
  stats.Report_If_Due(Ms(65000));
  EXPECT_EQ(stats.Get_History_Size(), 0u);
  EXPECT_EQ(stats.Get_Last_Summary().Frames, 2u);
}

TEST(ClientEventStats, EmptyHistoryOnlyMovesTheReportTime) {
  ClientEventStatsClass stats;
  stats.Report_If_Due(Ms(100));
  EXPECT_EQ(stats.Get_Last_Summary().Frames, 0u);
  // No frame lowered the starting value, so a reader of Low has to check Frames first.
  EXPECT_EQ(stats.Get_Last_Summary().Frame_Time.Low, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(stats.Get_Next_Report_Time().Get_UInt64(), 60100u);
  EXPECT_EQ(stats.Get_History_Size(), 0u);
}

// Event sums past 32 bits: the frame's counters and each id's stop at their largest
// value, the summary keeps the whole 64-bit totals.
TEST(ClientEventStats, LargeEventSumsSaturateTheFrameAndStayWholeInTheSummary) {
  ClientEventStatsClass stats;
  // Two events of 1610612736 bytes make 3221225472, which fits the id's unsigned counter but not
  // the frame's signed one. The frame is clamped while the id stays exact.
  stats.Add_Event(7, 0x60000000u);
  stats.Add_Event(7, 0x60000000u);
  stats.End_Frame();
  ASSERT_NE(stats.Get_Last_History_Frame(), nullptr);
  EXPECT_EQ(stats.Get_Last_History_Frame()->Event_Bytes_This_Frame,
            std::numeric_limits<int32_t>::max());
  EXPECT_EQ(stats.Get_Last_History_Frame()->Events_This_Frame, 2);
  // One id's bytes past 4 GiB stop there; several ids add up past 32 bits in the frame.
  for (int i = 0; i < 3; ++i) stats.Add_Event(8, 0x60000000u);
  // Bypasses Add_Event to place a count at its limit; with id 8's three events the frame reaches
  // 4294967298 events.
  stats.Current_Events()[9] = {std::numeric_limits<uint32_t>::max(), 0x80000000u};
  stats.End_Frame();
  // The pointer is fetched again because End_Frame has added a newer entry at the back.
  EXPECT_EQ(stats.Get_Last_History_Frame()->Events_This_Frame,
            std::numeric_limits<int32_t>::max());
  EXPECT_EQ(stats.Get_Last_History_Frame()->Event_Bytes_This_Frame,
            std::numeric_limits<int32_t>::max());
  stats.Report_If_Due(Ms(0));
  const ClientEventSummary& summary = stats.Get_Last_Summary();
  EXPECT_EQ(summary.Events.at(7).Bytes, 3221225472u);
  EXPECT_EQ(summary.Events.at(8).Bytes, 4294967295u);  // 3 x 0x60000000 stops at 4 GiB
  // Id 8 enters with its already clamped value, so the total is 9663676415 and not the sum of the
  // bytes passed in.
  EXPECT_EQ(summary.Event_Bytes_Total, 3221225472 + 4294967295 + 0x80000000);
  EXPECT_EQ(summary.Events_Total, 2 + 3 + int64_t(std::numeric_limits<uint32_t>::max()));
  // The second frame alone sets the high; the first had 2 events.
  EXPECT_EQ(summary.Events_High, 3 + int64_t(std::numeric_limits<uint32_t>::max()));
}

// Here neither id comes near its own limit; the signed limit is crossed when End_Frame adds the
// two together.
TEST(ClientEventStats, TwoLargeEventsInOneFrame) {
  ClientEventStatsClass stats;
  stats.Add_Event(1, 0x60000000u);
  stats.Add_Event(2, 0x60000000u);
  stats.End_Frame();
  EXPECT_EQ(stats.Get_Last_History_Frame()->Event_Bytes_This_Frame, 2147483647);
  stats.Report_If_Due(Ms(0));
  EXPECT_EQ(stats.Get_Last_Summary().Event_Bytes_Total, 3221225472);
}
