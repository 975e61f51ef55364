#include "KWCrash/ChildStackWalk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "KWCrash/ExceptionReport.h"
#include "testing/KWCrash/helpers/CrashedChild.h"

namespace {

CrashContextStruct Context_Of(const user_regs_struct& regs) {
  CrashContextStruct context;
  context.Rip = regs.rip;
  context.Rsp = regs.rsp;
  context.Rbp = regs.rbp;
  return context;
}

bool Holds(const std::vector<uint64_t>& frames, uint64_t address) {
  return std::find(frames.begin(), frames.end(), address) != frames.end();
}

// The child faults two calls deep in code without frame pointers: the frame-pointer
// walk cannot see the two callers, libdwfl finds both from the call-frame information,
// and the report's walk of a traced thread takes libdwfl's frames.
TEST(ChildStackWalk, FramesWithoutFramePointersAreUnwound) {
  CrashedChild child("unwind");
  ASSERT_TRUE(child.Stopped);
  ASSERT_NE(child.Return_Into_Caller, 0u);
  ASSERT_NE(child.Return_Into_Main, 0u);
  const CrashContextStruct context = Context_Of(child.Regs);

  std::vector<uint64_t> chain(127);
  chain.resize(Capture_Frame_Pointer_Stack(chain.data(), 127, context, uint32_t(child.Pid)));
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0], child.Regs.rip);
  EXPECT_FALSE(Holds(chain, child.Return_Into_Caller));
  EXPECT_FALSE(Holds(chain, child.Return_Into_Main));

  std::vector<uint64_t> unwound(127);
  unwound.resize(
      Capture_Unwound_Stack(unwound.data(), 127, uint32_t(child.Pid), uint32_t(child.Pid)));
  ASSERT_GE(unwound.size(), 3u);
  EXPECT_EQ(unwound[0], child.Regs.rip);
  EXPECT_EQ(unwound[1], child.Return_Into_Caller);
  EXPECT_EQ(unwound[2], child.Return_Into_Main);

  std::vector<uint64_t> walked(127);
  walked.resize(Capture_Context_Stack(walked.data(), 127, &context, uint32_t(child.Pid),
                                      uint32_t(child.Pid)));
  EXPECT_EQ(walked, unwound);
}

// A thread that is not stopped under the caller's trace gives libdwfl no registers: no
// frames, and the report's walk falls back to the frame-pointer chain.
TEST(ChildStackWalk, AnUntracedThreadFallsBackToTheFramePointerChain) {
  CrashedChild child("unwind");
  ASSERT_TRUE(child.Stopped);
  const uint32_t other = uint32_t(getpid());  // not stopped, not ours to trace
  uint64_t frames[8];
  EXPECT_EQ(Capture_Unwound_Stack(frames, 8, uint32_t(child.Pid), other), 0u);
  const CrashContextStruct context = Context_Of(child.Regs);
  std::vector<uint64_t> chain(127), walked(127);
  chain.resize(Capture_Frame_Pointer_Stack(chain.data(), 127, context, uint32_t(child.Pid)));
  walked.resize(
      Capture_Context_Stack(walked.data(), 127, &context, uint32_t(child.Pid), other));
  EXPECT_EQ(walked, chain);
}

}  // namespace
