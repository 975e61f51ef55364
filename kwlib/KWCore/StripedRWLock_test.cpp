#include "KWCore/StripedRWLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/TestDeadlines.h"

namespace {

// Writers keep two plain words equal; readers on more threads than there are slots
// (so slots are shared) must never see them differ, and every write must land.
TEST(StripedRWLockTest, ReadersNeverSeeAWriteHalfDone) {
  StripedRWLock lock;
  uint64_t first = 0, second = 0;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0}, reads{0};
  constexpr int READERS = int(StripedRWLock::SLOT_COUNT) + 4;
  constexpr int WRITERS = 2;
  constexpr uint64_t WRITES = 20000;

  std::vector<std::thread> threads;
  for (int r = 0; r < READERS; ++r) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        StripedRWLock::Shared shared(lock);
        if (first != second) torn.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&] {
      for (uint64_t i = 0; i < WRITES; ++i) {
        StripedRWLock::Exclusive exclusive(lock);
        ++first;
        ++second;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_TRUE(test_wait::Until([&] { return reads.load() > 0; }, test_wait::THREAD_EVENT));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(first, WRITES * WRITERS);
  EXPECT_EQ(second, WRITES * WRITERS);
}

// A writer waits for a reader that is inside, and gets in once it leaves; a reader
// released and taken again (the roll pattern) lets a writer in between.
TEST(StripedRWLockTest, AWriterWaitsForTheReaderInside) {
  StripedRWLock lock;
  std::atomic<int> phase{0};
  StripedRWLock::Shared shared(lock);
  std::thread writer([&] {
    phase = 1;
    StripedRWLock::Exclusive exclusive(lock);
    phase = 2;
  });
  ASSERT_TRUE(test_wait::Until([&] { return phase.load() == 1; }, test_wait::THREAD_EVENT));
  // Bounded look for what must not happen: the writer entering beside the reader.
  EXPECT_FALSE(test_wait::Until([&] { return phase.load() == 2; }, std::chrono::milliseconds(50)));
  shared.Release();
  ASSERT_TRUE(test_wait::Until([&] { return phase.load() == 2; }, test_wait::THREAD_EVENT));
  writer.join();
  shared.Acquire(lock);
  shared.Release();
  StripedRWLock::Exclusive again(lock);  // nothing left inside
}

}  // namespace
