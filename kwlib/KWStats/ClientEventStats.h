// ClientEventStatsClass: per-frame traffic counters of a client connection. The
// connection code fills the current frame record and the event map during a frame;
// End_Frame moves them into the history; Report_If_Due summarises and empties the
// history once a minute. The summary's text goes to the debug trace (silent unless
// the trace switch is on); Get_Last_Summary keeps the figures.
//
// Totals are 64-bit so that a minute of large frames cannot wrap them. A frame's event
// sums are taken in 64 bits; the 32-bit counters that keep them (the frame record's,
// and each id's count and bytes) stop at their largest value instead of wrapping.
// Thread safety: one object belongs to one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "KWCore/KWTime.h"

struct ClientFrameRecord {
  int32_t Packets_Sent = 0;
  int32_t Packets_Received = 0;
  int32_t Bytes_Sent = 0;
  int32_t Bytes_Received = 0;
  int64_t Frame_Time = 0;
  int32_t Further_0 = 0;
  int32_t Event_Bytes_High_Mark = 0;  // the second further counter
  int32_t Further_2 = 0;
  int32_t Events_This_Frame = 0;
  int32_t Event_Bytes_This_Frame = 0;
};

struct ClientEventCount {
  uint32_t Count = 0;
  uint32_t Bytes = 0;
};

using ClientEventMap = std::map<uint32_t, ClientEventCount>;

struct ClientEventSummary {
  struct Range {
    int64_t Total = 0;
    int64_t High = 0;
    int64_t Low = 0;
    float Average = 0.0f;
  };
  struct EventTotal {
    uint64_t Count = 0;
    uint64_t Bytes = 0;
  };
  uint32_t Frames = 0;
  Range Packets_Sent, Packets_Received, Bytes_Sent, Bytes_Received, Frame_Time;
  int64_t Events_Total = 0;
  int64_t Event_Bytes_Total = 0;
  float Events_Average = 0.0f;
  float Event_Bytes_Average = 0.0f;
  int64_t Events_High = 0;
  int64_t Event_Bytes_High_Mark = 0;
  std::map<uint32_t, EventTotal> Events;  // by id
};

class ClientEventStatsClass {
 public:
  static constexpr uint64_t REPORT_INTERVAL_MS = 60000;

  // Adds the event map's counts and bytes to the frame's counters (saturated), moves the record
  // and the map into the history and starts an empty frame. Returns 0.
  int End_Frame();
  // Before the next report time: nothing. Otherwise drains the history into a summary
  // (traced), and the next report is due REPORT_INTERVAL_MS after now.
  void Report_If_Due(KWTimeType now);

  ClientFrameRecord& Current_Frame() { return Frame; }
  ClientEventMap& Current_Events() { return Events; }
  // Counts one event of the id in this frame.
  void Add_Event(uint32_t event_id, uint32_t bytes);

  size_t Get_History_Size() const { return History.size(); }
  // The frame record End_Frame moved last into the history (null when it is empty).
  const ClientFrameRecord* Get_Last_History_Frame() const {
    return History.empty() ? nullptr : &History.back().Frame;
  }
  KWTimeType Get_Next_Report_Time() const { return Next_Report_Time; }
  const ClientEventSummary& Get_Last_Summary() const { return Last_Summary; }

 private:
  struct HistoryEntry {
    ClientFrameRecord Frame;
    ClientEventMap Event_Counts;
    int64_t Events = 0;  // the frame's sums before saturation
    int64_t Event_Bytes = 0;
  };

  std::deque<HistoryEntry> History;
  KWTimeType Next_Report_Time;
  ClientFrameRecord Frame;
  ClientEventMap Events;
  ClientEventSummary Last_Summary;
};
