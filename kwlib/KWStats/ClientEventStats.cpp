#include "KWStats/ClientEventStats.h"

#include <algorithm>
#include <cinttypes>
#include <limits>

#include "platform/Messages.h"

namespace {

using Range = ClientEventSummary::Range;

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
  ClientEventCount& count = Events[event_id];
  ++count.Count;
  count.Bytes += bytes;
}

int ClientEventStatsClass::End_Frame() {
  for (const auto& [id, count] : Events) {
    Frame.Events_This_Frame += int32_t(count.Count);
    Frame.Event_Bytes_This_Frame += int32_t(count.Bytes);
  }
  History.push_back({Frame, Events});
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
  Start_Range(summary.Frame_Time, std::numeric_limits<int64_t>::max());
  for (const HistoryEntry& entry : History) {
    const ClientFrameRecord& frame = entry.Frame;
    ++summary.Frames;
    Add_To_Range(summary.Packets_Sent, frame.Packets_Sent);
    Add_To_Range(summary.Packets_Received, frame.Packets_Received);
    Add_To_Range(summary.Bytes_Sent, frame.Bytes_Sent);
    Add_To_Range(summary.Bytes_Received, frame.Bytes_Received);
    Add_To_Range(summary.Frame_Time, frame.Frame_Time);
    summary.Events_Total += frame.Events_This_Frame;
    summary.Event_Bytes_Total += frame.Event_Bytes_This_Frame;
    summary.Events_High = std::max<int64_t>(summary.Events_High, frame.Events_This_Frame);
    summary.Event_Bytes_High_Mark =
        std::max<int64_t>(summary.Event_Bytes_High_Mark, frame.Event_Bytes_High_Mark);
    for (const auto& [id, count] : entry.Events) {
      ClientEventSummary::EventTotal& total = summary.Events[id];
      total.Count += count.Count;
      total.Bytes += count.Bytes;
    }
  }
  History.clear();
  if (summary.Frames > 0) {
    const float per_frame = 1.0f / float(summary.Frames);
    for (Range* range : {&summary.Packets_Sent, &summary.Packets_Received, &summary.Bytes_Sent,
                         &summary.Bytes_Received, &summary.Frame_Time})
      range->Average = float(range->Total) * per_frame;
    summary.Events_Average = float(summary.Events_Total) * per_frame;
    summary.Event_Bytes_Average = float(summary.Event_Bytes_Total) * per_frame;
  }
  Trace_Summary(summary);
  Last_Summary = std::move(summary);
  Next_Report_Time = now + KWTimeType::From_UInt64(REPORT_INTERVAL_MS);
}
