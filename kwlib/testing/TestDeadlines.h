// Test support: how long a test waits for an event, and a polling wait for one.
//
// A deadline ends a wait for something that must happen; reaching it is a failure, so
// it is generous: the suite runs on machines loaded by parallel builds and tests, and
// on two cores. The sanitizer builds run several times slower and get twice as long.
// A wait for something that must NOT happen is bounded by a short time of the test's
// own instead; it never decides that something did happen.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace test_wait {

#if defined(KW_SANITIZE) || defined(KW_TSAN)
inline constexpr int SLOWDOWN = 2;
#else
inline constexpr int SLOWDOWN = 1;
#endif

// Another thread of the test process reaching a point it is sure to reach.
inline constexpr std::chrono::milliseconds THREAD_EVENT{30000 * SLOWDOWN};
// Another process starting, answering, writing or ending.
inline constexpr std::chrono::milliseconds PROCESS_EVENT{60000 * SLOWDOWN};
// A whole run of the launcher with its children.
inline constexpr std::chrono::milliseconds LAUNCHER_RUN{120000 * SLOWDOWN};

inline constexpr uint32_t THREAD_EVENT_MS = uint32_t(THREAD_EVENT.count());
inline constexpr uint32_t PROCESS_EVENT_MS = uint32_t(PROCESS_EVENT.count());

// Polls until predicate() holds; false when it still does not at the limit.
template <class Predicate>
bool Until(Predicate predicate, std::chrono::milliseconds limit,
           std::chrono::microseconds step = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() > end) return predicate();
    std::this_thread::sleep_for(step);
  }
}

}  // namespace test_wait
