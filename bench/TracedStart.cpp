// The traced start of a child on its own: ChildProcess::Start of a small program (the
// child-process tests' probe, which exits at once) under the debugger, against the
// untraced start of the same program (posix_spawn). Each iteration times both starts,
// in alternating order (AlternatingRatio.h), by the wall clock from the call until Start
// returns: the work is in the kernel and in the child, which the calling thread waits
// for. The counter traced/untraced is the median of the iterations' ratios, beside each
// side's median (ours_ms traced, theirs_ms untraced). The child then runs to its end,
// untimed. The argument is the memory (MiB, written) the starting process holds: a
// start that copied the starter's memory would grow with it.
// Goal: at most 1.5.
// Bound by the design, not a fault: both return once the child has left the starter's
// memory, partway through its exec, but the traced start first seizes the child, which
// waits for it, and then hands it the go (a round trip between the two), and it starts
// the thread that collects the child's state changes.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "AlternatingRatio.h"
#include "platform/ChildProcess.h"

namespace {

namespace fs = std::filesystem;

// Waits for a child's events and end: generous, the machine may be busy.
constexpr uint32_t CHILD_WAIT_MS = 10000;
constexpr size_t MIB = size_t{1} << 20;

ChildStartStruct Probe_Start(bool traced) {
  const fs::path probe = KW_CHILD_PROBE_PATH;
  ChildStartStruct start;
  start.Application_Name = probe.filename().string();
  start.Program_Folder = probe.parent_path().string();
  start.Arguments = "EXIT=0";
  start.Traced = traced;
  return start;
}

// Lets a traced child run to its end; false when an event does not come in time.
bool Run_To_End(ChildProcess& child) {
  while (true) {
    ChildDebugEventStruct event;
    if (child.Wait_For_Debug_Event(event, CHILD_WAIT_MS) != ChildWaitResult::EVENT) return false;
    if (event.Event_Code == EXIT_PROCESS_DEBUG_EVENT) return true;
    child.Continue_Debug_Event(DBG_CONTINUE);
  }
}

// Nanoseconds of one Start of the probe; the child has ended when it returns. Clears
// `ok` when the start fails or the child does not end in time.
double Time_Start(bool traced, bool& ok) {
  const ChildStartStruct start = Probe_Start(traced);
  ChildProcess child;
  const double begin = Clock_Nanoseconds(CLOCK_MONOTONIC);
  const bool started = child.Start(start);
  const double took = Clock_Nanoseconds(CLOCK_MONOTONIC) - begin;
  if (!started) {
    ok = false;
    return took;
  }
  const bool ended = traced ? Run_To_End(child) : child.Wait_For_Exit(CHILD_WAIT_MS);
  if (!ended) {
    ok = false;
    child.Terminate();
    if (!traced) child.Wait_For_Exit(CHILD_WAIT_MS);
  }
  return took;
}

// Memory the starting process holds, every page written.
class HeldMemory {
 public:
  explicit HeldMemory(size_t bytes) : Bytes(bytes) {
    if (Bytes == 0) return;
    void* block = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return;
    Block = static_cast<char*>(block);
    for (size_t at = 0; at < Bytes; at += 4096) Block[at] = char(at >> 12);
  }
  ~HeldMemory() {
    if (Block != nullptr) munmap(Block, Bytes);
  }
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;
  bool Ready() const { return Bytes == 0 || Block != nullptr; }

 private:
  size_t Bytes;
  char* Block = nullptr;
};

void BM_TracedStart(benchmark::State& state) {
  const HeldMemory memory(size_t(state.range(0)) * MIB);
  if (!memory.Ready()) {
    state.SkipWithError("cannot map the starter's memory");
    return;
  }
  bool ok = true;
  Run_Alternating_Measured_Ratio(
      state, "traced/untraced", [&] { return Time_Start(true, ok); },
      [&] { return Time_Start(false, ok); });
  if (!ok) state.SkipWithError("a start failed or its child did not end in time");
}
BENCHMARK(BM_TracedStart)->Arg(0)->Arg(64)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
