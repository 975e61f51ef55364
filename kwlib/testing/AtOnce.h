// Calling one thing from many threads at the same moment, for the "any thread" promises
// of the headers: every thread waits at a latch until all are ready, then makes the call
// a few times, and each answer is kept for the test to compare.
#pragma once

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace kw_test {

// Runs call() `rounds` times on each of `threads` threads released together; answers are
// in thread order, each thread's rounds in turn.
template <typename Call>
std::vector<std::string> Answers_At_Once(Call call, int threads = 8, int rounds = 4) {
  std::vector<std::vector<std::string>> each(static_cast<size_t>(threads));
  std::latch ready(threads);
  {
    std::vector<std::jthread> running;
    running.reserve(size_t(threads));
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        ready.arrive_and_wait();
        for (int r = 0; r < rounds; ++r) each[size_t(t)].push_back(call());
      });
    }
  }
  std::vector<std::string> answers;
  for (auto& list : each) answers.insert(answers.end(), list.begin(), list.end());
  return answers;
}

}  // namespace kw_test
