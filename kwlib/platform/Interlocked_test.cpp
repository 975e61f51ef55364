/*
 * Pins the return value and the stored result of each interlocked function on one thread, then has
 * eight threads update shared counters to show that no update is lost. The table and the literals
 * fix the old-value or new-value convention of each form, and the concurrent test compares exact
 * totals once the threads are joined.
 */
#include "platform/Interlocked.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Each thread runs its own copy of body, so the threads share just what body captures by
// reference. Every thread is joined before the return, which lets the caller read the counters
// with plain loads.
template <typename F>
void Run_Threads(int count, F body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(body);
  for (auto& thread : threads) thread.join();
}

}  // namespace

TEST(Interlocked, IncrementAndDecrementReturnNewValues) {
  int32_t value = 0;
  EXPECT_EQ(Interlocked_Increment(&value), 1);
  EXPECT_EQ(Interlocked_Decrement(&value), 0);
  EXPECT_EQ(Interlocked_Decrement(&value), -1);  // the value a dying reference count holds

  // Unsigned overflow wraps: 0xFFFFFFFF plus 1 gives 0.
  uint32_t wrap = 0xFFFFFFFF;
  EXPECT_EQ(Interlocked_Increment(&wrap), 0u);
  int64_t wide = int64_t(1) << 40;
  EXPECT_EQ(Interlocked_Increment(&wide), (int64_t(1) << 40) + 1);
}

TEST(Interlocked, CompareExchangeReturnsPreviousValue) {
  struct Case {
    int32_t initial, exchange, comparand, returned, after;
  };
  const Case cases[] = {
      {5, 9, 5, 5, 9},  // matches: stored
      {5, 9, 4, 5, 5},  // differs: unchanged
      {0, 1, 0, 0, 1},  // the once-only guard's first caller
      {1, 1, 0, 1, 1},  // later callers see it taken
  };
  for (const Case& c : cases) {
    int32_t value = c.initial;
    EXPECT_EQ(Interlocked_Compare_Exchange(&value, c.exchange, c.comparand), c.returned);
    EXPECT_EQ(value, c.after);
  }
  // The value differs from 0 in its upper half alone, so an operation cut to 32 bits would fail
  // here.
  uint64_t wide = 0xFFFFFFFF00000000ull;
  EXPECT_EQ(Interlocked_Compare_Exchange(&wide, 7, 0xFFFFFFFF00000000ull), 0xFFFFFFFF00000000ull);
  EXPECT_EQ(wide, 7u);
}

TEST(Interlocked, ExchangeForms) {
  int32_t value = 3;
  EXPECT_EQ(Interlocked_Exchange(&value, 8), 3);
  EXPECT_EQ(Interlocked_Exchange_Add(&value, -2), 8);
  EXPECT_EQ(value, 6);

  int a = 0, b = 0;
  int* pointer = &a;
  // The null comparand differs from &a, so the call returns &a and leaves the pointer alone.
  EXPECT_EQ(Interlocked_Compare_Exchange_Pointer(&pointer, &b, nullptr), &a);
  EXPECT_EQ(pointer, &a);
  EXPECT_EQ(Interlocked_Compare_Exchange_Pointer(&pointer, &b, &a), &a);
  EXPECT_EQ(pointer, &b);
  EXPECT_EQ(Interlocked_Exchange_Pointer(&pointer, nullptr), &b);
  EXPECT_EQ(pointer, nullptr);
}

TEST(Interlocked, ConcurrentUpdatesAreExact) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 50000;
  int32_t counter = 0;
  int64_t wide = 0;
  int32_t cas_counter = 0;
  Run_Threads(THREADS, [&] {
    for (int i = 0; i < ROUNDS; ++i) {
      // Two steps up and one down add 1 per round, so the total is 8 * 50000 = 400000.
      Interlocked_Increment(&counter);
      Interlocked_Increment(&counter);
      Interlocked_Decrement(&counter);
      Interlocked_Exchange_Add(&wide, int64_t(3));
      int32_t seen;
      do {
        // A stale value does no harm: the exchange then returns something other than seen and the
        // loop tries again.
        seen = __atomic_load_n(&cas_counter, __ATOMIC_RELAXED);
      } while (Interlocked_Compare_Exchange(&cas_counter, seen + 1, seen) != seen);
    }
  });
  EXPECT_EQ(counter, THREADS * ROUNDS);
  EXPECT_EQ(wide, int64_t(3) * THREADS * ROUNDS);
  EXPECT_EQ(cas_counter, THREADS * ROUNDS);
}
