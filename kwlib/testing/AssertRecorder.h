// Test support: records every assert instead of acting on it.
//
// While an AssertRecorder lives, every assert of the process (fatal or not, on any
// thread) is appended to its list and the call returns. Recorders nest: the
// innermost one records, and destroying it restores the previous hook.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "KWCore/Assert.h"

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
  static void Hook(const char* expression, const char* file, int32_t line, uint32_t mask_low,
                   uint32_t mask_high, const char* problem, bool fatal);

  mutable std::mutex Lock;
  std::vector<RecordedAssert> Recorded;
  AssertRecorder* Previous = nullptr;
  AssertHandlerHook PreviousHook = nullptr;
};
