// The scheduler's view of a thread of this process, for tests that must know a thread
// has gone to sleep in a blocking call before acting on it.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace kw_test {

// The state letter /proc shows for a thread of this process ('S' while it sleeps in a
// wait); '?' when it cannot be read.
inline char Thread_State(uint32_t thread_id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread_id) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() ? text[name_end + 2] : '?';
}

}  // namespace kw_test
