// Test helpers for pictures: ImageMagick's convert as an outside reader and writer, and
// a memory file whose writes stop after a given number of bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "KWFile/MemoryFile.h"
#include "platform/ChildProcess.h"
#include "testing/TestDeadlines.h"

namespace file_test {

// /usr/bin/convert with the arguments, in the current folder; true when it exited
// with 0.
inline bool Run_Convert(const std::string& arguments) {
  ChildProcess child;
  ChildStartStruct start;
  start.Application_Name = "/usr/bin/convert";
  start.Arguments = arguments;
  if (!child.Start(start)) {
    ADD_FAILURE() << "convert does not start (scripts/install-deps.sh installs imagemagick)";
    return false;
  }
  if (!child.Wait_For_Exit(test_wait::PROCESS_EVENT_MS)) {
    child.Terminate();
    ADD_FAILURE() << "convert " << arguments << " did not end";
    return false;
  }
  const ChildExitStatusStruct status = child.Get_Exit_Status();
  return !status.Signaled && status.Exit_Code == 0;
}

// Accepts the first `limit` bytes written, then writes short.
class ShortWriteFile : public MemoryFileClass {
 public:
  explicit ShortWriteFile(int32_t limit) : Limit(limit) {}
  int32_t Write(const void* buffer, int32_t length) override {
    const int32_t allowed = std::min(length, std::max(Limit - Written, 0));
    Written += allowed;
    return allowed == 0 ? 0 : MemoryFileClass::Write(buffer, allowed);
  }

 private:
  int32_t Limit;
  int32_t Written = 0;
};

}  // namespace file_test
