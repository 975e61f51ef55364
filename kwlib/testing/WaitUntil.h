// Waiting in tests for something another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace kw_test {

// Long enough for a loaded two-core machine under the sanitizers.
constexpr auto LONG_WAIT = std::chrono::seconds(30);

// Polls predicate every millisecond until it holds (true) or LONG_WAIT has passed (false).
template <typename Predicate>
bool Wait_Until(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + LONG_WAIT;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kw_test
