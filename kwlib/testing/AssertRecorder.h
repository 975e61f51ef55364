// Test support: records every assert instead of letting it end the process.
//
// While an AssertRecorder lives, the assert handler (KWDebug/AssertHandler.h) runs in
// test mode: every assert of the process (fatal or not, on any thread) is appended to
// the recorder's list, then handled as usual (ignore lists, report text) except that
// the crash path and the process-ending answers return instead. Recorders nest: the
// innermost one records, and destroying it restores the previous one (or turns test
// mode off). The handler must be installed (TestMain does it).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "KWCore/Assert.h"
#include "KWDebug/AssertHandler.h"

struct RecordedAssert {
  std::string Expression;
  std::string File;
  int32_t Line = 0;
  uint64_t Mask = 0;
  std::string Problem;
  bool Fatal = false;
};

class AssertRecorder {
 public:
  AssertRecorder();
  ~AssertRecorder();
  AssertRecorder(const AssertRecorder&) = delete;
  AssertRecorder& operator=(const AssertRecorder&) = delete;

  std::vector<RecordedAssert> Asserts() const;
  size_t Count() const;
  // Number of recorded asserts whose expression text equals `expression`.
  size_t Count(const std::string& expression) const;
  void Clear();

 private:
  static void Record(const char* expression, const char* file, int32_t line, uint32_t mask_low,
                     uint32_t mask_high, const char* problem, bool fatal);

  mutable std::mutex Lock;
  std::vector<RecordedAssert> Recorded;
  AssertRecorder* Previous = nullptr;
  AssertTestRecordHook PreviousHook = nullptr;
};
