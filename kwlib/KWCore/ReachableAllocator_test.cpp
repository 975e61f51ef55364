#include "KWCore/ReachableAllocator.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/concurrent_unordered_map.h>
#include <oneapi/tbb/concurrent_unordered_set.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(KW_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

TEST(ReachableAllocatorTest, ArraysAreListedUntilFreedAndSingleElementsAreNot) {
  ReachableAllocator<uint64_t> allocator;
  const size_t before = kw_reachable::Listed_Count();
  // Sizes of bucket arrays, from the smallest a container makes to a large one.
  const size_t counts[] = {2, 3, 4, 64, 1 << 16};
  std::vector<uint64_t*> arrays;
  for (size_t count : counts) {
    uint64_t* array = allocator.allocate(count);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array) % 16, 0u) << count;
    for (size_t i = 0; i < count; ++i) array[i] = i;  // the whole array is the caller's
    arrays.push_back(array);
  }
  EXPECT_EQ(kw_reachable::Listed_Count(), before + std::size(counts));
  for (uint64_t* array : arrays) EXPECT_TRUE(kw_reachable::Is_Listed(array));

  uint64_t* single = allocator.allocate(1);
  EXPECT_EQ(kw_reachable::Listed_Count(), before + std::size(counts));
  allocator.deallocate(single, 1);

  // Freed from the middle, the end and the front of the list: the rest stay listed.
  const size_t order[] = {2, 0, 4, 1, 3};
  for (size_t k = 0; k < std::size(order); ++k) {
    allocator.deallocate(arrays[order[k]], counts[order[k]]);
    EXPECT_EQ(kw_reachable::Listed_Count(), before + std::size(counts) - k - 1);
    for (size_t j = k + 1; j < std::size(order); ++j)
      EXPECT_TRUE(kw_reachable::Is_Listed(arrays[order[j]])) << order[j];
  }
  EXPECT_EQ(kw_reachable::Listed_Count(), before);
}

TEST(ReachableAllocatorTest, ACountPastTheAddressSpaceIsRefused) {
  ReachableAllocator<uint64_t> allocator;
  const size_t before = kw_reachable::Listed_Count();
  EXPECT_THROW(allocator.allocate(size_t(-1) / sizeof(uint64_t) + 1), std::bad_array_new_length);
  EXPECT_THROW(kw_reachable::Allocate_Array(size_t(-1) - 8), std::bad_array_new_length);
  EXPECT_EQ(kw_reachable::Listed_Count(), before);
}

// A concurrent set on this allocator: many threads insert keys of their own and look up
// keys the others insert, all at once; then every key is found, and destroying the set
// gives back every array it listed.
TEST(ReachableAllocatorTest, ConcurrentSetTakesKeysFromManyThreadsAndGivesBackItsArrays) {
  constexpr int THREADS = 8;
  constexpr int KEYS = 3000;
  auto key = [](int t, int i) { return "own" + std::to_string(t) + "." + std::to_string(i); };
  const size_t before = kw_reachable::Listed_Count();
  {
    using Set = tbb::concurrent_unordered_set<std::string, std::hash<std::string>,
                                              std::equal_to<std::string>,
                                              ReachableAllocator<std::string>>;
    Set set(8);
    std::atomic<int> ready{0};
    std::atomic<int> inserted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < THREADS) std::this_thread::yield();
        for (int i = 0; i < KEYS; ++i) {
          if (set.insert(key(t, i)).second) inserted.fetch_add(1);
          set.count(key((t + 1) % THREADS, i));  // reads beside the other threads' inserts
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(inserted.load(), THREADS * KEYS);
    EXPECT_EQ(set.size(), size_t(THREADS * KEYS));
    for (int t = 0; t < THREADS; ++t)
      for (int i = 0; i < KEYS; ++i) ASSERT_EQ(set.count(key(t, i)), 1u) << key(t, i);
    EXPECT_GT(kw_reachable::Listed_Count(), before);  // its bucket arrays
  }
  EXPECT_EQ(kw_reachable::Listed_Count(), before);
}

#if defined(KW_SANITIZE)
// A set that is never destroyed, as the global name table: a leak check while it lives
// (and at exit) finds every block it holds, its bucket arrays among them, though the
// container reaches those only through pointers offset from their starts.
TEST(ReachableAllocatorTest, AContainerNeverDestroyedLeavesNothingForTheLeakChecker) {
  using Set = tbb::concurrent_unordered_set<uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                                            ReachableAllocator<uint64_t>>;
  static Set* kept = new Set(8);
  for (uint64_t i = 0; i < 20000; ++i) kept->insert(i * 7919);
  // Buckets past the first two live in arrays reached only through offset pointers.
  ASSERT_GT(kept->unsafe_bucket_count(), 1024u);
  ASSERT_GT(kw_reachable::Listed_Count(), 0u);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
#endif

}  // namespace
