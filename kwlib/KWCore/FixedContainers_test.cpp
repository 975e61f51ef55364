/*
 * Checks a node pool, an inline-first vector, a pooled list, a prime bucket policy and a hash map
 * against fixed expectations and against the standard containers. The random tests apply the same
 * operation to the container and to a standard model, then compare size and contents, so a
 * mismatch shows up at the step that caused it. Their seeds are constants, so a failing step can
 * be repeated. Many of them store LiveElement, whose static count must match the model's size
 * during the test and return to 0 once the container is gone.
 */
#include "KWCore/FixedContainers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// An element that counts the live instances, to catch leaks and double destruction.
struct LiveElement {
  // One counter serves all the tests in the process, so elements left alive by one test would also
  // upset the counts of those that run after it. It isn't atomic, so elements must stay on one
  // thread.
  static inline int Live = 0;
  explicit LiveElement(int value) : Value(value) { ++Live; }
  LiveElement(const LiveElement& other) : Value(other.Value) { ++Live; }
  // A moved-from element still counts until its own destructor runs. Relocating a block thus adds
  // one and removes one per element, and the total stays the same only if the old elements are
  // destroyed.
  LiveElement(LiveElement&& other) noexcept : Value(other.Value) { ++Live; }
  // Assignment makes no new object, so the count must not change here.
  LiveElement& operator=(const LiveElement&) = default;
  ~LiveElement() { --Live; }
  int Value;
};

// Trial division up to the square root. The divisor is 64-bit because for n = 4294967291 the loop
// ends at 65536, whose square is 2^32; in 32 bits that would wrap to 0 and the loop would run on.
bool Is_Prime(uint32_t n) {
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

// The binary search needs the table in ascending order, which TableHoldsAscendingPrimes checks.
bool Is_Table_Prime(uint32_t n) {
  return std::binary_search(std::begin(PRIME_BUCKET_COUNTS), std::end(PRIME_BUCKET_COUNTS), n);
}

}  // namespace

// Node pool ----------------------------------------------------------------------------

TEST(FixedNodePool, PoolFirstThenHeapAndBack) {
  struct Node {
    uint64_t Words[3];
  };
  // Three slots for five nodes: the first three allocations must come from the pool and the last
  // two from the heap.
  FixedNodePool<Node, 3> pool;
  std::vector<void*> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(pool.Allocate());
  EXPECT_EQ(pool.Get_Pool_Used(), 3u);
  EXPECT_EQ(pool.Get_Heap_Count(), 2u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Owns(nodes[i]));
  for (int i = 3; i < 5; ++i) {
    EXPECT_FALSE(pool.Owns(nodes[i]));
    EXPECT_GE(Get_Allocation_Size(nodes[i]), sizeof(Node));  // a library block
  }
  // Distinct, aligned slots that do not overlap.
  for (void* p : nodes) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(Node), 0u);
  // Once the addresses are sorted, comparing neighbours is enough to show that no two nodes
  // overlap.
  std::vector<uintptr_t> sorted;
  for (void* p : nodes) sorted.push_back(reinterpret_cast<uintptr_t>(p));
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_GE(sorted[i] - sorted[i - 1], sizeof(Node));

  pool.Free(nodes[4]);  // a heap block goes back to the allocator
  pool.Free(nodes[1]);  // a slot goes back to the pool and is handed out first
  EXPECT_EQ(pool.Get_Heap_Count(), 1u);
  EXPECT_EQ(pool.Get_Pool_Used(), 2u);
  // This fills the pool again, so the next allocation has to go to the heap.
  EXPECT_EQ(pool.Allocate(), nodes[1]);
  void* heap = pool.Allocate();
  EXPECT_FALSE(pool.Owns(heap));
  pool.Free(heap);
  // Freeing null must leave both counters as they are; the final zero checks would show a change.
  pool.Free(nullptr);
  // Stops before nodes[4], which was freed above. nodes[1] is live again because its slot was
  // handed out a second time.
  for (int i = 0; i < 4; ++i) pool.Free(nodes[i]);
  EXPECT_EQ(pool.Get_Pool_Used(), 0u);
  EXPECT_EQ(pool.Get_Heap_Count(), 0u);
}

// Vector -------------------------------------------------------------------------------

TEST(FixedVector, InlineThenHeapKeepsElements) {
  {
    FixedVector<LiveElement, 4> vector;
    for (int i = 0; i < 4; ++i) vector.emplace_back(i);
    EXPECT_TRUE(vector.Uses_Inline_Storage());
    // Appending a copy of an element of the vector itself while it grows.
    vector.push_back(vector[2]);
    EXPECT_FALSE(vector.Uses_Inline_Storage());
    // Growth doubles the four inline slots to eight.
    EXPECT_EQ(vector.capacity(), 8u);
    ASSERT_EQ(vector.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vector[i].Value, i);
    // The copy must be taken from vector[2] before the old storage is given up, or this value
    // would come from a destroyed element.
    EXPECT_EQ(vector[4].Value, 2);
    // Five live elements mean that the move to the heap destroyed the four inline originals.
    EXPECT_EQ(LiveElement::Live, 5);
    vector.reserve(100);
    EXPECT_GE(vector.capacity(), 100u);
    EXPECT_EQ(vector.back().Value, 2);
  }
  EXPECT_EQ(LiveElement::Live, 0);
}

TEST(FixedVector, RandomAgainstStdVector) {
  std::mt19937 random(7);
  {
    FixedVector<LiveElement, 8> vector;
    std::vector<int> model;
    for (int step = 0; step < 20000; ++step) {
      // Out of 100 values, 0 to 59 append, 60 to 94 remove the last element, 95 and 96 clear, and
      // 97 to 99 reserve. Appends outnumber removals, so between clears the vector tends to grow
      // past its 8 inline slots.
      const uint32_t action = random() % 100;
      if (action < 60) {
        const int value = int(random());
        vector.emplace_back(value);
        model.push_back(value);
      } else if (action < 95) {
        // Removing from an empty std::vector is undefined, so the step is skipped for both.
        if (!model.empty()) {
          vector.pop_back();
          model.pop_back();
        }
      } else if (action < 97) {
        vector.clear();
        model.clear();
      } else {
        // The request of 0 to 63 is often below the present capacity; in either case size and
        // contents must stay as they were.
        vector.reserve(uint32_t(random() % 64));
      }
      ASSERT_EQ(vector.size(), model.size());
      // Spare capacity must not hold constructed elements, or the count would exceed the size.
      ASSERT_EQ(LiveElement::Live, int(model.size()));
      if (!model.empty()) {
        ASSERT_EQ(vector.back().Value, model.back());
      }
    }
    // The loop above compares only the last element, so the whole contents are compared here.
    for (uint32_t i = 0; i < vector.size(); ++i) ASSERT_EQ(vector[i].Value, model[i]);
  }
  EXPECT_EQ(LiveElement::Live, 0);
}

// List ---------------------------------------------------------------------------------

TEST(FixedList, PoolExhaustionFallsBackAndFreesBack) {
  FixedList<int, 4> list;
  for (int i = 0; i < 10; ++i) list.push_back(i);
  EXPECT_EQ(list.Get_Pool().Get_Pool_Used(), 4u);
  EXPECT_EQ(list.Get_Pool().Get_Heap_Count(), 6u);
  // Elements 0-3 sit in the pool, the rest on the heap.
  int index = 0;
  for (int& value : list) {
    // Runs before index is advanced in the next check, so both checks see the index of the same
    // element.
    EXPECT_EQ(list.Get_Pool().Owns(&value), index < 4) << index;
    EXPECT_EQ(value, index++);
  }
  // Free one heap node and one pool node; the next node reuses the pool slot.
  auto it = list.begin();
  // Element 7 lies on the heap, so erasing it lowers the heap count from 6 to 5 and leaves the
  // pool full.
  std::advance(it, 7);
  it = list.erase(it);
  EXPECT_EQ(*it, 8);
  // The address is kept only to be compared later; after the erase it must not be read through.
  int* second = &*std::next(list.begin());
  list.erase(std::next(list.begin()));
  EXPECT_EQ(list.Get_Pool().Get_Pool_Used(), 3u);
  EXPECT_EQ(list.Get_Pool().Get_Heap_Count(), 5u);
  list.push_front(100);
  // The new front node sits where element 1 used to be: a node's place in memory says nothing
  // about its place in the list.
  EXPECT_EQ(&list.front(), second);
  EXPECT_EQ(list.Get_Pool().Get_Pool_Used(), 4u);
  list.clear();
  EXPECT_EQ(list.Get_Pool().Get_Pool_Used(), 0u);
  EXPECT_EQ(list.Get_Pool().Get_Heap_Count(), 0u);
  EXPECT_TRUE(list.empty());
}

TEST(FixedList, RandomAgainstStdList) {
  std::mt19937 random(11);
  {
    FixedList<LiveElement, 16> list;
    std::list<int> model;
    for (int step = 0; step < 20000; ++step) {
      // Values 0 to 29 append, 30 to 49 prepend, 50 to 59 insert at a random place, 60 to 79 erase
      // there, 80 to 87 drop the front and 88 to 95 the back; 99 clears. 96 to 98 do nothing, and
      // neither do 50 to 95 on an empty list.
      const uint32_t action = random() % 100;
      const int value = int(random() % 1000);
      if (action < 30) {
        list.emplace_back(value);
        model.push_back(value);
      } else if (action < 50) {
        list.emplace_front(value);
        model.push_front(value);
      } else if (action < 60 && !model.empty()) {
        // The range includes the size itself, so insertion before end() is covered too. The erase
        // below leaves it out, since end() can't be erased.
        const size_t at = random() % (model.size() + 1);
        list.emplace(std::next(list.begin(), std::ptrdiff_t(at)), value);
        model.emplace(std::next(model.begin(), std::ptrdiff_t(at)), value);
      } else if (action < 80 && !model.empty()) {
        const size_t at = random() % model.size();
        auto next = list.erase(std::next(list.begin(), std::ptrdiff_t(at)));
        auto model_next = model.erase(std::next(model.begin(), std::ptrdiff_t(at)));
        // Iterators of the two lists can't be compared with each other, so the test compares
        // whether both reached the end and then the values they point to.
        ASSERT_EQ(next == list.end(), model_next == model.end());
        if (model_next != model.end()) {
          ASSERT_EQ(next->Value, *model_next);
        }
      } else if (action < 88 && !model.empty()) {
        list.pop_front();
        model.pop_front();
      } else if (action < 96 && !model.empty()) {
        list.pop_back();
        model.pop_back();
      } else if (action == 99) {
        list.clear();
        model.clear();
      }
      ASSERT_EQ(list.size(), model.size());
      // One node per element, whether from the pool or the heap; a node that is not given back
      // would make the sum too large.
      ASSERT_EQ(list.Get_Pool().Get_Pool_Used() + list.Get_Pool().Get_Heap_Count(), model.size());
      ASSERT_EQ(LiveElement::Live, int(model.size()));
    }
    // Both directions agree with the model.
    std::vector<int> forward, backward;
    for (const LiveElement& t : list) forward.push_back(t.Value);
    // Starts at end() and steps back before reading, which tests the backward links as well as the
    // decrement of end().
    for (auto it = list.end(); it != list.begin();) backward.push_back((--it)->Value);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, std::vector<int>(model.begin(), model.end()));
    EXPECT_EQ(backward, forward);
  }
  EXPECT_EQ(LiveElement::Live, 0);
}

TEST(FixedList, MoveOnlyElements) {
  // Two slots for five elements, so move-only values are stored in pool nodes and in heap nodes.
  FixedList<std::unique_ptr<int>, 2> list;
  for (int i = 0; i < 5; ++i) list.push_back(std::make_unique<int>(i));
  // Leaves a null pointer in the front node, which pop_front then destroys without touching the
  // integer.
  std::unique_ptr<int> first = std::move(list.front());
  list.pop_front();
  EXPECT_EQ(*first, 0);
  EXPECT_EQ(*list.back(), 4);
  EXPECT_EQ(list.size(), 4u);
}

// Prime bucket policy ------------------------------------------------------------------

TEST(PrimeRehashPolicy, TableHoldsAscendingPrimes) {
  uint32_t previous = 0;
  for (uint32_t p : PRIME_BUCKET_COUNTS) {
    EXPECT_TRUE(Is_Prime(p)) << p;
    // Strictly greater, so duplicates fail as well. After the loop, previous holds the last entry
    // of the table.
    EXPECT_GT(p, previous);
    previous = p;
  }
  EXPECT_EQ(previous, 4294967291u);  // the largest prime below 2^32
}

TEST(PrimeRehashPolicy, BucketCounts) {
  struct Case {
    uint64_t N;
    uint32_t Prev;
    uint32_t Next;
  };
  // Prev gives the largest table entry not above N and Next the smallest not below it; an entry
  // such as 127 maps to itself. For 0 both give the first entry, and for a value past the last one
  // Next stays at the last. The row for 256 shows that the table skips primes: 257 is prime, but
  // Next is 283.
  const Case cases[] = {
      {0, 2, 2},
      {2, 2, 2},
      {128, 127, 131},
      {129, 127, 131},
      {127, 127, 127},
      {256, 251, 283},
      {4294967295u, 4294967291u, 4294967291u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrimeRehashPolicy::Get_Prev_Bucket_Count(uint32_t(c.N)), c.Prev) << c.N;
    EXPECT_EQ(PrimeRehashPolicy::Get_Next_Bucket_Count(c.N), c.Next) << c.N;
  }
  // Keeps the function usable in constant expressions.
  static_assert(PrimeRehashPolicy::Get_Prev_Bucket_Count(129) == 127);
}

TEST(PrimeRehashPolicy, GrowsOnlyBeyondTheMaximumLoad) {
  const PrimeRehashPolicy unit{1.0f, 2.0f};
  // A result of 0 means no rehash: 126 + 1 elements exactly fill 127 buckets at a load of 1.
  EXPECT_EQ(unit.Get_Rehash_Required(127, 126, 1), 0u);
  // One past the load: at least twice the buckets.
  EXPECT_EQ(unit.Get_Rehash_Required(127, 127, 1), 283u);
  // Many at once: enough for all of them.
  EXPECT_EQ(unit.Get_Rehash_Required(7, 0, 1000), 1009u);
  EXPECT_EQ(unit.Get_Bucket_Count(1000), 1009u);

  const PrimeRehashPolicy hive{10000.0f, 2.0f};
  // The limit is 127 * 10000 = 1270000 elements: reaching it is allowed, and one more triggers the
  // growth to 283.
  EXPECT_EQ(hive.Get_Rehash_Required(127, 1269999, 1), 0u);
  EXPECT_EQ(hive.Get_Rehash_Required(127, 1270000, 1), 283u);
}

// Hash map -----------------------------------------------------------------------------

TEST(FixedHashMap, HiveSizingNeverRehashesInPractice) {
  FixedHashMap<uint32_t, uint32_t, 128, 129> map(10000.0f, 2.0f);
  // The requested 129 is rounded down to a table prime.
  EXPECT_EQ(map.bucket_count(), 127u);
  // The largest key is 4999 * 7919 = 39587081, so the products don't wrap and all keys differ.
  // With 127 buckets a chain holds about 39 elements on average, so the lookups below also walk
  // chains.
  for (uint32_t i = 0; i < 5000; ++i) ASSERT_TRUE(map.try_emplace(i * 7919u, i).second);
  EXPECT_EQ(map.bucket_count(), 127u);
  EXPECT_EQ(map.Get_Pool().Get_Pool_Used(), 128u);
  EXPECT_EQ(map.Get_Pool().Get_Heap_Count(), 5000u - 128u);
  for (uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(map.find(i * 7919u)->second, i);
  map.clear();
  EXPECT_EQ(map.Get_Pool().Get_Pool_Used(), 0u);
  EXPECT_EQ(map.Get_Pool().Get_Heap_Count(), 0u);
}

TEST(FixedHashMap, RandomAgainstUnorderedMap) {
  std::mt19937 random(5);
  {
    // Sixteen nodes and 7 buckets are far fewer than the 600 possible keys, so both the heap
    // fallback and the rehash come into play.
    FixedHashMap<uint32_t, LiveElement, 16, 7> map(1.0f, 2.0f);
    std::unordered_map<uint32_t, int> model;
    for (int step = 0; step < 30000; ++step) {
      const uint32_t action = random() % 100;
      const uint32_t key = random() % 600;
      if (action < 50) {
        const int value = int(random());
        const auto [it, added] = map.try_emplace(key, value);
        const auto [model_it, model_added] = model.try_emplace(key, value);
        ASSERT_EQ(added, model_added);
        // When the key is already present, both maps must keep the old value, so the stored values
        // are compared and not the new one.
        ASSERT_EQ(it->second.Value, model_it->second);
        ASSERT_EQ(it->first, key);
      } else if (action < 85) {
        ASSERT_EQ(map.erase(key), model.erase(key));
      } else if (action < 99) {
        auto found = map.find(key);
        auto model_found = model.find(key);
        ASSERT_EQ(found == map.end(), model_found == model.end());
        if (model_found != model.end()) {
          ASSERT_EQ(found->second.Value, model_found->second);
        }
      } else {
        map.clear();
        model.clear();
      }
      ASSERT_EQ(map.size(), model.size());
      ASSERT_LE(map.load_factor(), map.max_load_factor());
      ASSERT_TRUE(Is_Table_Prime(map.bucket_count()));
      // Also catches an element built for a key that was already there and then not destroyed.
      ASSERT_EQ(LiveElement::Live, int(model.size()));
      ASSERT_EQ(map.Get_Pool().Get_Pool_Used() + map.Get_Pool().Get_Heap_Count(), model.size());
    }
    // Iteration visits every element once.
    std::map<uint32_t, int> seen;
    // The emplace fails on a repeated key, so an element visited twice is caught here and a missed
    // one by the comparison below.
    for (const auto& [key, value] : map) ASSERT_TRUE(seen.emplace(key, value.Value).second);
    const std::map<uint32_t, int> expected(model.begin(), model.end());
    EXPECT_EQ(seen, expected);
    EXPECT_GT(map.bucket_count(), 7u);
  }
  EXPECT_EQ(LiveElement::Live, 0);
}

TEST(FixedHashMap, EraseWhileIteratingAndCollidingKeys) {
  // A constant hash puts all keys into one chain, so erase and find must tell them apart by key
  // alone.
  struct OneBucket {
    size_t operator()(uint32_t) const { return 42; }
  };
  FixedHashMap<uint32_t, uint32_t, 4, 11, OneBucket> map;
  for (uint32_t i = 0; i < 10; ++i) map.try_emplace(i, i * 10);
  EXPECT_EQ(map.bucket_count(), 11u);  // ten elements in 11 buckets: no growth
  // Erase the odd keys while walking; the walk continues at the returned element.
  for (auto it = map.begin(); it != map.end();) it = it->first % 2 ? map.erase(it) : std::next(it);
  std::vector<uint32_t> left;
  for (const auto& entry : map) left.push_back(entry.first);
  // The order of iteration is not part of the contract, so the keys are sorted before the
  // comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<uint32_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(map.erase(3u), 0u);
  EXPECT_EQ(map.erase(4u), 1u);
  EXPECT_FALSE(map.contains(4u));
  EXPECT_EQ(map.find(6u)->second, 60u);
}

TEST(FixedHashMap, ValueDestructorSeesTheElementGone) {
  // Declared ahead because the map type names Probe while Probe holds a pointer to the map.
  struct Probe;
  using Map = FixedHashMap<int, std::unique_ptr<Probe>, 4, 5>;
  struct Probe {
    Probe(Map* owner, int key, bool* checked) : Owner(owner), Key(key), Checked(checked) {}
    // Calls back into the map while it is removing this value. The flag turns true only if the map
    // has unlinked the element before destroying it.
    ~Probe() { *Checked = !Owner->contains(Key); }
    Map* Owner;
    int Key;
    bool* Checked;
  };
  Map map;
  // Starts false, so a destructor that never runs fails the test too. The flags are declared after
  // the map and die before it, so the map must be cleared before the scope ends.
  bool erased_checked = false;
  bool cleared_checked = false;
  map.try_emplace(1, std::make_unique<Probe>(&map, 1, &erased_checked));
  map.try_emplace(2, std::make_unique<Probe>(&map, 2, &cleared_checked));
  map.erase(1);
  EXPECT_TRUE(erased_checked);
  map.clear();
  EXPECT_TRUE(cleared_checked);
}
