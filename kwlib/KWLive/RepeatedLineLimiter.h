// Keeps a log line that repeats for one cause from flooding the log: the first
// occurrence of a key is written, later ones at most once per interval, each written
// one carrying the count of occurrences since the last written line.
//
// Thread safety: none; the owner's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

#include "platform/Types.h"

class RepeatedLineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatedLineLimiter(std::chrono::milliseconds interval) : Interval(interval) {}

  // True when the line of `key` is to be written at `now`; `since` is then how many
  // occurrences (this one included) its line stands for: 1 the first time, otherwise
  // the count since the last written line. False (the occurrence counted) otherwise.
  bool Admit(const KW_string& key, Clock::time_point now, uint32_t& since) {
    auto [entry, first] = States.try_emplace(key);
    State& state = entry->second;
    ++state.Count;
    if (!first && now - state.LastWritten < Interval) return false;
    since = state.Count;
    state.Count = 0;
    state.LastWritten = now;
    return true;
  }

  void Set_Interval(std::chrono::milliseconds interval) { Interval = interval; }

 private:
  struct State {
    Clock::time_point LastWritten;
    uint32_t Count = 0;
  };

  std::chrono::milliseconds Interval;
  std::map<KW_string, State> States;
};
