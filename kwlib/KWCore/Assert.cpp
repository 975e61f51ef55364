/*
 * Sends each assert to the hook held in one process-wide atomic pointer, or to a default that
 * prints to stderr and aborts on a fatal one. A hook that returns lets the caller carry on, even
 * after a fatal assert.
 */
#include "KWCore/Assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<AssertHandlerHook> g_assert_hook{nullptr};
}

AssertHandlerHook Set_Assert_Handler_Hook(AssertHandlerHook hook) {
  return g_assert_hook.exchange(hook, std::memory_order_acq_rel);
}

AssertHandlerHook Get_Assert_Handler_Hook() { return g_assert_hook.load(std::memory_order_acquire); }

void Default_Assert_Handler(const char* expression, const char* file, int32_t line,
                            uint32_t mask_low, uint32_t mask_high, const char* problem, bool fatal) {
  std::fprintf(stderr, "%s: %s(%d): %s%s%s [facility 0x%08X%08X]\n",
               fatal ? "FATAL ASSERT" : "ASSERT", file ? file : "?", int(line),
               expression ? expression : "", problem ? " -- " : "", problem ? problem : "",
               unsigned(mask_high), unsigned(mask_low));
  // Flushed first because abort need not write out buffered text.
  std::fflush(stderr);
  if (fatal) std::abort();
}

void Assert_Handler(const char* expression, const char* file, int32_t line, uint32_t mask_low,
                    uint32_t mask_high, const char* problem, bool fatal) {
  // Loaded once, so a swap by another thread cannot fall between the null check and the call.
  AssertHandlerHook hook = g_assert_hook.load(std::memory_order_acquire);
  if (hook == nullptr) hook = Default_Assert_Handler;
  hook(expression, file, line, mask_low, mask_high, problem, fatal);
}
