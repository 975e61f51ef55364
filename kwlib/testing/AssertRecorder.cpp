/*
 * Collects asserts through a static hook, which finds the innermost recorder in one process-wide
 * atomic pointer. Each recorder keeps the pointer and hook it replaced, so recorders must be
 * destroyed in reverse order of construction.
 */
#include "testing/AssertRecorder.h"

#include <atomic>

namespace {
std::atomic<AssertRecorder*> g_current{nullptr};
}

AssertRecorder::AssertRecorder() {
  Previous = g_current.exchange(this);
  // Set after g_current, so the hook's first call already finds this recorder.
  PreviousHook = Set_Assert_Test_Mode(&AssertRecorder::Record);
}

AssertRecorder::~AssertRecorder() {
  Set_Assert_Test_Mode(PreviousHook);
  g_current.store(Previous);
}

void AssertRecorder::Record(const char* expression, const char* file, int32_t line,
                            uint32_t mask_low, uint32_t mask_high, const char* problem,
                            bool fatal) {
  AssertRecorder* self = g_current.load();
  if (self == nullptr) return;
  RecordedAssert record;
  record.Expression = expression ? expression : "";
  record.File = file ? file : "";
  record.Line = line;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined; high 1 and low 2
  // give 0x100000002.
  record.Mask = (uint64_t(mask_high) << 32) | mask_low;
  record.Problem = problem ? problem : "";
  record.Fatal = fatal;
  std::lock_guard<std::mutex> guard(self->Lock);
  self->Recorded.push_back(std::move(record));
}

// Returns a copy, so the caller can walk it without the lock while other threads record.
std::vector<RecordedAssert> AssertRecorder::Asserts() const {
  std::lock_guard<std::mutex> guard(Lock);
  return Recorded;
}

size_t AssertRecorder::Count() const {
  std::lock_guard<std::mutex> guard(Lock);
  return Recorded.size();
}

size_t AssertRecorder::Count(const std::string& expression) const {
  std::lock_guard<std::mutex> guard(Lock);
  size_t n = 0;
  for (const RecordedAssert& r : Recorded) n += (r.Expression == expression);
  return n;
}

void AssertRecorder::Clear() {
  std::lock_guard<std::mutex> guard(Lock);
  Recorded.clear();
}
