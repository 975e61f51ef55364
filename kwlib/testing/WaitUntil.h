// Waiting in tests for something another thread or process does.
#pragma once

#include "testing/TestDeadlines.h"

namespace kw_test {

// How long a test waits for another thread (longer under the sanitizers).
constexpr auto LONG_WAIT = test_wait::THREAD_EVENT;

// Polls predicate every millisecond until it holds (true) or the thread-event deadline
// has passed (false).
template <typename Predicate>
bool Wait_Until(Predicate predicate) {
  return test_wait::Until(predicate, test_wait::THREAD_EVENT);
}

}  // namespace kw_test
