// Test support: records the debug traces while it lives (the debug print switch is on
// meanwhile). One recorder at a time.
#pragma once

#include <string>
#include <vector>

#include "platform/Messages.h"

class TraceRecorder {
 public:
  TraceRecorder() {
    Lines().clear();
    Previous = Set_Debug_Print_Capture_For_Tests(&Record);
  }
  ~TraceRecorder() { Set_Debug_Print_Capture_For_Tests(Previous); }
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  const std::vector<std::string>& Get() const { return Lines(); }
  void Clear() { Lines().clear(); }

 private:
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Record(uint32_t, int32_t, const char* text) { Lines().push_back(text); }
  DebugPrintCapture Previous = nullptr;
};
