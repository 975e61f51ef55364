/*
 * Collects traffic and event counts frame by frame and folds them into one summary of totals,
 * highs, lows and averages. Add_Event fills the open frame's map, End_Frame copies the record and
 * map into a history entry with 64-bit sums, and Report_If_Due merges the waiting entries and then
 * empties the history. A frame still open when a report runs is left for a later one.
 */
#include "KWStats/ClientEventStats.h"

#include <algorithm>
#include <cinttypes>
#include <limits>

#include "platform/Messages.h"

namespace {

using Range = ClientEventSummary::Range;

// Clamps before the cast: 3221225472 becomes 2147483647, where the cast alone would give a
// negative number.
int32_t Saturate_32(int64_t value) {
  return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

// Widening one operand keeps the carry: 0xC0000000 + 0x60000000 gives 0x120000000, which is
// returned as 0xFFFFFFFF.
uint32_t Saturating_Add(uint32_t total, uint32_t value) {
  const uint64_t sum = uint64_t(total) + value;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : uint32_t(sum);
}

// The low must start at least as large as the values to come, so that the first one replaces it.
// High starts from 0, which fits counts and times that are not negative.
void Start_Range(Range& range, int64_t low) {
  range = Range{};
  range.Low = low;
}

void Add_To_Range(Range& range, int64_t value) {
  range.Total += value;
  range.High = std::max(range.High, value);
  range.Low = std::min(range.Low, value);
}

void Trace_Range(const char* name, const Range& range) {
  Debug_Printf("  %s: total %" PRId64 ", average %.2f, high %" PRId64 ", low %" PRId64 "\n", name,
               range.Total, double(range.Average), range.High, range.Low);
}

void Trace_Summary(const ClientEventSummary& summary) {
  if (!Get_Debug_Print_Flag()) return;
  Debug_Printf("Client event statistics over %u frames\n", summary.Frames);
  Trace_Range("packets sent", summary.Packets_Sent);
  Trace_Range("packets received", summary.Packets_Received);
  Trace_Range("bytes sent", summary.Bytes_Sent);
  Trace_Range("bytes received", summary.Bytes_Received);
  Trace_Range("frame time", summary.Frame_Time);
  Debug_Printf("  events: total %" PRId64 ", average %.2f, high %" PRId64 "\n",
               summary.Events_Total, double(summary.Events_Average), summary.Events_High);
  Debug_Printf("  event bytes: total %" PRId64 ", average %.2f, high mark %" PRId64 "\n",
               summary.Event_Bytes_Total, double(summary.Event_Bytes_Average),
               summary.Event_Bytes_High_Mark);
  for (const auto& [id, total] : summary.Events)
    Debug_Printf("  event %u: %" PRIu64 " events, %" PRIu64 " bytes\n", id, total.Count,
                 total.Bytes);
}

}  // namespace

void ClientEventStatsClass::Add_Event(uint32_t event_id, uint32_t bytes) {
  // An id not yet seen in this frame gets a zeroed entry here.
  ClientEventCount& count = Events[event_id];
  count.Count = Saturating_Add(count.Count, 1);
  count.Bytes = Saturating_Add(count.Bytes, bytes);
}

int ClientEventStatsClass::End_Frame() {
  // Summed in 64 bits: the frame's 32-bit counters keep the sums saturated, the history
  // keeps them whole for the summary.
  int64_t events = Frame.Events_This_Frame;
  int64_t event_bytes = Frame.Event_Bytes_This_Frame;
  // The sums start from the record's own counters, so events counted straight into the record are
  // added to those in the map.
  for (const auto& [id, count] : Events) {
    events += count.Count;
    event_bytes += count.Bytes;
  }
  Frame.Events_This_Frame = Saturate_32(events);
  Frame.Event_Bytes_This_Frame = Saturate_32(event_bytes);
  // The entry takes copies, so the clamping has to come before this line and the reset after it.
  History.push_back({Frame, Events, events, event_bytes});
  Frame = ClientFrameRecord{};
  Events.clear();
  return 0;
}

void ClientEventStatsClass::Report_If_Due(KWTimeType now) {
  if (now < Next_Report_Time) return;
  ClientEventSummary summary;
  constexpr int64_t LOW_32 = std::numeric_limits<int32_t>::max();
  Start_Range(summary.Packets_Sent, LOW_32);
  Start_Range(summary.Packets_Received, LOW_32);
  Start_Range(summary.Bytes_Sent, LOW_32);
  Start_Range(summary.Bytes_Received, LOW_32);
  // Frame times are 64-bit; a 32-bit start would be reported as the low if every frame took longer
  // than that.
  Start_Range(summary.Frame_Time, std::numeric_limits<int64_t>::max());
  for (const HistoryEntry& entry : History) {
    const ClientFrameRecord& frame = entry.Frame;
    ++summary.Frames;
    Add_To_Range(summary.Packets_Sent, frame.Packets_Sent);
    Add_To_Range(summary.Packets_Received, frame.Packets_Received);
    Add_To_Range(summary.Bytes_Sent, frame.Bytes_Sent);
    Add_To_Range(summary.Bytes_Received, frame.Bytes_Received);
    Add_To_Range(summary.Frame_Time, frame.Frame_Time);
    summary.Events_Total += entry.Events;
    summary.Event_Bytes_Total += entry.Event_Bytes;
    summary.Events_High = std::max<int64_t>(summary.Events_High, entry.Events);
    // The largest mark found in the records, not a sum; End_Frame does not derive it from the
    // event bytes.
    summary.Event_Bytes_High_Mark =
        std::max<int64_t>(summary.Event_Bytes_High_Mark, frame.Event_Bytes_High_Mark);
    for (const auto& [id, count] : entry.Event_Counts) {
      ClientEventSummary::EventTotal& total = summary.Events[id];
      total.Count += count.Count;
      total.Bytes += count.Bytes;
    }
  }
  // Emptying the history puts each frame into one report, and ends the life of a record obtained
  // from Get_Last_History_Frame.
  History.clear();
  // With no frames the division is skipped and the averages stay 0.
  if (summary.Frames > 0) {
    const float per_frame = 1.0f / float(summary.Frames);
    for (Range* range : {&summary.Packets_Sent, &summary.Packets_Received, &summary.Bytes_Sent,
                         &summary.Bytes_Received, &summary.Frame_Time})
      range->Average = float(range->Total) * per_frame;
    summary.Events_Average = float(summary.Events_Total) * per_frame;
    summary.Event_Bytes_Average = float(summary.Event_Bytes_Total) * per_frame;
  }
  // Traced before the move, which may leave the local event map empty.
  Trace_Summary(summary);
  Last_Summary = std::move(summary);
  // Counted from now, not from the missed due time, so a late report delays the following ones.
  Next_Report_Time = now + KWTimeType::From_UInt64(REPORT_INTERVAL_MS);
}
