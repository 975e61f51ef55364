// Test support: runs a call that must not block on a thread of its own and tells whether
// it returned within a bound. A call still running at the bound is a failure; the test
// then frees it (free_call, e.g. opening the other end of the FIFO it waits on, until it
// returns or the thread-event deadline passes) so that the thread can be joined.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "testing/TestDeadlines.h"

namespace kw_test {

// A bound for a call that must return at once, generous for a loaded machine: three
// seconds (six under the sanitizers). What it tells apart is a call that blocks for good.
inline constexpr std::chrono::milliseconds PROMPT_RETURN{3000 * test_wait::SLOWDOWN};

inline bool Returns_Within(std::chrono::milliseconds bound, std::function<void()> call,
                           const std::function<void()>& free_call = {}) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread runner([done, call = std::move(call)] {
    call();
    done->store(true, std::memory_order_release);
  });
  const bool in_time =
      test_wait::Until([&] { return done->load(std::memory_order_acquire); }, bound);
  if (!in_time) {
    test_wait::Until(
        [&] {
          if (free_call) free_call();
          return done->load(std::memory_order_acquire);
        },
        test_wait::THREAD_EVENT, std::chrono::milliseconds(10));
  }
  if (done->load(std::memory_order_acquire)) {
    runner.join();
  } else {
    runner.detach();  // blocked for good: the test has failed already
  }
  return in_time;
}

}  // namespace kw_test
