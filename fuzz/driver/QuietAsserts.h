// Fuzz targets feed corrupt input on purpose: the library's non-fatal reports of it are
// expected, and counted so that a target can tell a clean pass from a reported one; a
// fatal assert is a bug and ends the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "KWCore/Assert.h"

namespace fuzz_asserts {

inline std::atomic<int> g_reported{0};

inline void Quiet_Assert_Handler(const char*, const char*, int32_t, uint32_t, uint32_t,
                                 const char*, bool fatal) {
  if (fatal) std::abort();
  g_reported.fetch_add(1, std::memory_order_relaxed);
}

inline void Install() { Set_Assert_Handler_Hook(&Quiet_Assert_Handler); }

inline int Reported() { return g_reported.load(std::memory_order_relaxed); }

}  // namespace fuzz_asserts
