/*
 * Tests the pointer hash table in two ways. Fixed cases use keys whose home slots are known, so
 * slots, growth points and shrink points can be worked out by hand. Model tests run seeded random
 * steps on a table and on a std::unordered_map and compare the two after each step. Where the map
 * form stores counted references, the counts show whether growth, shrink, repair and clearing kept
 * one reference per stored value.
 */
#include "KWCore/FastPtrHash.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KWCore/RefCount.h"
#include "testing/AssertRecorder.h"

namespace {

struct Node;  // keys are never dereferenced

// A key whose home slot in a table of `capacity` slots is `home`; `lap` tells keys with
// the same home apart.
Node* Key_At(uint32_t home, uint32_t lap, uint32_t capacity) {
  // The shift by 4 is undone by the table's p >> 4. Both lap * capacity and 1024 * 1024 are
  // multiples of a power-of-two capacity up to 1048576, so masking leaves only home: Key_At(3, 1,
  // 4) gives (4 + 3 + 1048576) & 3 = 3. home must be below capacity.
  return reinterpret_cast<Node*>((uintptr_t(lap) * capacity + home + 1024 * 1024) << 4);
}

// n + 1 keeps Key(0) from being null. The home slot is (n + 1) & (capacity - 1), so consecutive n
// have neighbouring homes.
Node* Key(uint32_t n) { return reinterpret_cast<Node*>(uintptr_t(n + 1) << 4); }

uint32_t Home(Node* p, uint32_t capacity) {
  // Repeats the table's private home-slot formula, so the two must change together.
  return uint32_t(reinterpret_cast<uintptr_t>(p) >> 4) & (capacity - 1);
}

// A counted object that also counts how often it was destroyed.
struct HashedObject : RefCountClass {
  int Id = 0;
};

}  // namespace

TEST(FastPtrHash, NullIsNeverAKey) {
  FastPtrHash<Node*> set;
  auto result = set.Insert(nullptr);
  EXPECT_EQ(result.Index, -1);
  EXPECT_FALSE(result.Added);
  EXPECT_EQ(result.Table, &set);
  EXPECT_EQ(set.Find_Index(nullptr), -1);
  // A null key is turned away before the first insert sets the capacity, so the table still has
  // zero slots.
  EXPECT_EQ(set.Get_Capacity(), 0u);
  EXPECT_TRUE(set.Begin().Is_End());
  EXPECT_FALSE(set.Remove(nullptr));
}

TEST(FastPtrHash, InlineSlotsThenGrowth) {
  FastPtrHash<Node*, 4> set;
  Node* first = Key(6);
  auto result = set.Insert(first);
  EXPECT_TRUE(result.Added);
  EXPECT_EQ(set.Get_Capacity(), 4u);
  EXPECT_EQ(result.Index, int32_t(Home(first, 4)));
  EXPECT_TRUE(set.Uses_Inline_Slots());

  set.Insert(Key(1));
  set.Insert(Key(2));
  EXPECT_EQ(set.Get_Capacity(), 4u);
  EXPECT_TRUE(set.Uses_Inline_Slots());
  EXPECT_EQ(set.Count(), 3u);

  EXPECT_TRUE(set.Insert(Key(3)).Added);  // the fourth grows the table first
  EXPECT_EQ(set.Get_Capacity(), 8u);
  EXPECT_FALSE(set.Uses_Inline_Slots());
  EXPECT_EQ(set.Count(), 4u);
  for (uint32_t n : {6, 1, 2, 3}) {
    int32_t index = set.Find_Index(Key(n));
    ASSERT_GE(index, 0);
    EXPECT_EQ(set.Slot_At(index), Key(n));
  }

  FastPtrHash<Node*, 128> big;
  Node* p = Key(1000);
  EXPECT_EQ(big.Insert(p).Index, int32_t(1000 + 1) & 127);
  EXPECT_EQ(big.Get_Capacity(), 128u);
}

TEST(FastPtrHash, GrowthPoints) {
  // Doubles when ArrayCount == Capacity - Capacity / 3: 3 of 4, 6 of 8, 11 of 16, 22 of 32.
  FastPtrHash<Node*> set;
  const std::map<uint32_t, uint32_t> capacity_before_insert = {{3, 4}, {6, 8}, {11, 16}, {22, 32}};
  // The keys are distinct, so n is also ArrayCount before the insert. The next growth point, 43 of
  // 64, lies past the end of the loop.
  for (uint32_t n = 0; n < 30; ++n) {
    auto it = capacity_before_insert.find(n);
    if (it != capacity_before_insert.end()) {
      ASSERT_EQ(set.Get_Capacity(), it->second);
      set.Insert(Key(n));
      ASSERT_EQ(set.Get_Capacity(), it->second * 2) << n;
    } else {
      set.Insert(Key(n));
    }
  }
}

TEST(FastPtrHash, SecondInsertOfAKey) {
  FastPtrHash<Node*> set;
  auto first = set.Insert(Key(1));
  auto second = set.Insert(Key(1));
  EXPECT_FALSE(second.Added);
  EXPECT_EQ(second.Index, first.Index);
  EXPECT_EQ(set.Count(), 1u);

  // The growth test comes before the lookup: a present key may still grow the table.
  set.Insert(Key(2));
  set.Insert(Key(3));
  auto again = set.Insert(Key(2));
  EXPECT_FALSE(again.Added);
  EXPECT_EQ(set.Get_Capacity(), 8u);
  EXPECT_EQ(set.Count(), 3u);
}

TEST(FastPtrHash, ShrinkRules) {
  FastPtrHash<Node*> set;
  for (uint32_t n = 0; n < 5; ++n) set.Insert(Key(n));
  ASSERT_EQ(set.Get_Capacity(), 8u);
  set.Remove(Key(0));
  set.Remove(Key(1));
  set.Remove(Key(2));
  EXPECT_EQ(set.Get_Capacity(), 8u);  // 8 slots never shrink
  EXPECT_EQ(set.Count(), 2u);

  FastPtrHash<Node*> bigger;
  for (uint32_t n = 0; n < 7; ++n) bigger.Insert(Key(n));
  ASSERT_EQ(bigger.Get_Capacity(), 16u);
  bigger.Remove(Key(0));
  bigger.Remove(Key(1));
  ASSERT_EQ(bigger.Count(), 5u);
  EXPECT_EQ(bigger.Get_Capacity(), 16u);  // 5 is not below 16 / 3
  bigger.Remove(Key(2));                  // 4 is
  EXPECT_EQ(bigger.Get_Capacity(), 8u);
  EXPECT_FALSE(bigger.Uses_Inline_Slots());
  for (uint32_t n = 3; n < 7; ++n) EXPECT_GE(bigger.Find_Index(Key(n)), 0);
}

TEST(FastPtrHash, RemovalInsideAProbeRunRepairsIt) {
  FastPtrHash<Node*> set;
  Node* a = Key_At(3, 0, 4);  // home 3, slot 3
  Node* b = Key_At(3, 1, 4);  // home 3, wraps to slot 0
  Node* c = Key_At(0, 2, 4);  // home 0, pushed to slot 1
  set.Insert(a);
  set.Insert(b);
  set.Insert(c);
  ASSERT_EQ(set.Get_Capacity(), 4u);
  EXPECT_EQ(set.Find_Index(b), 0);
  EXPECT_EQ(set.Find_Index(c), 1);

  // Emptying slot 3 re-inserts b, which gets its home slot 3, then c, which finds slot 0 free
  // since b left it. The empty slot 2 ends the repair. Without it, a lookup of b would stop at the
  // hole in slot 3.
  EXPECT_TRUE(set.Remove(a));
  EXPECT_EQ(set.Find_Index(a), -1);
  EXPECT_EQ(set.Find_Index(b), 3);  // moved back to its home
  EXPECT_EQ(set.Find_Index(c), 0);
  EXPECT_FALSE(set.Remove(a));
  EXPECT_EQ(set.Count(), 2u);
}

TEST(FastPtrHash, ClearBothWays) {
  FastPtrHash<Node*> set;
  for (uint32_t n = 0; n < 10; ++n) set.Insert(Key(n));
  ASSERT_EQ(set.Get_Capacity(), 16u);

  set.Clear(false);
  EXPECT_EQ(set.Count(), 0u);
  EXPECT_EQ(set.Get_Capacity(), 16u);
  EXPECT_FALSE(set.Uses_Inline_Slots());
  for (uint32_t n = 0; n < 10; ++n) EXPECT_EQ(set.Find_Index(Key(n)), -1);
  EXPECT_TRUE(set.Begin().Is_End());
  set.Insert(Key(1));
  EXPECT_EQ(set.Get_Capacity(), 16u);  // an insert after Clear(false) does not shrink

  set.Clear(true);
  EXPECT_EQ(set.Count(), 0u);
  EXPECT_EQ(set.Get_Capacity(), 0u);
  EXPECT_TRUE(set.Uses_Inline_Slots());
  set.Insert(Key(2));
  EXPECT_EQ(set.Get_Capacity(), 4u);
  EXPECT_TRUE(set.Uses_Inline_Slots());
}

TEST(FastPtrHash, IterationOrderIsSlotOrderAfterAnEmptySlot) {
  FastPtrHash<Node*, 4> set;
  // Slots 0 and 1 taken, 2 empty, 3 taken: iteration starts after slot 2.
  set.Insert(Key_At(0, 0, 4));
  set.Insert(Key_At(1, 0, 4));
  set.Insert(Key_At(3, 0, 4));
  std::vector<int32_t> order;
  for (auto it = set.Begin(); !it.Is_End(); it = set.Next_Used(it)) order.push_back(it.Index());
  EXPECT_EQ(order, (std::vector<int32_t>{3, 0, 1}));
}

TEST(FastPtrHash, RemoveAtDuringIterationVisitsEachEntryOnce) {
  // A full probe run that wraps: removing its head moves unvisited entries into the hole.
  FastPtrHash<Node*, 8> set;
  std::vector<Node*> keys = {Key_At(6, 0, 8), Key_At(6, 1, 8), Key_At(6, 2, 8), Key_At(7, 3, 8),
                             Key_At(0, 4, 8)};
  // The keys land in slots 6, 7, 0, 1 and 2. Slot 3 is the first empty one, so iteration starts at
  // 4 and meets the head of the run at 6. Five entries stay below the growth point, 6 of 8.
  for (Node* k : keys) set.Insert(k);
  ASSERT_EQ(set.Get_Capacity(), 8u);
  std::multiset<Node*> visited;
  for (auto it = set.Begin(); !it.Is_End();) {
    visited.insert(*it);
    // The first two removals refill slot 6 with the next key, so the returned iterator stays
    // there; after the third the slot is empty and iteration moves on to 7. Stepping with ++ after
    // a removal would skip the key that moved in.
    it = set.Remove_At(it);
  }
  EXPECT_EQ(visited, std::multiset<Node*>(keys.begin(), keys.end()));
  EXPECT_EQ(set.Count(), 0u);
  EXPECT_TRUE(set.Remove_At(set.End()).Is_End());
}

TEST(FastPtrHash, FatalAssertsOfACorruptedTable) {
  // Fatal asserts are recorded while this is in scope and the code runs on, which lets the test
  // see what the table does after each one.
  AssertRecorder recorder;
  FastPtrHash<Node*> set;
  set.Insert(Key(0));
  set.Insert(Key(1));
  set.Insert(Key(2));
  // Insert_Slot does not count: the fourth fills the table behind ArrayCount's back.
  bool added = false;
  EXPECT_GE(set.Insert_Slot(Key(3), added), 0);
  EXPECT_TRUE(added);
  EXPECT_EQ(recorder.Count(), 0u);

  EXPECT_EQ(set.Find_Index(Key(9)), -1);
  EXPECT_EQ(set.Insert_Slot(Key(9), added), -1);
  EXPECT_FALSE(added);
  EXPECT_EQ(recorder.Count("false"), 2u);

  set.Rehash(8);  // finds four entries where three were counted
  EXPECT_EQ(recorder.Count("ArrayCount == old_count"), 1u);
  EXPECT_EQ(set.Count(), 4u);
  for (uint32_t n = 0; n < 4; ++n) EXPECT_GE(set.Find_Index(Key(n)), 0);

  FastPtrHash<Node*> empty;
  // Returns before the decrement, so the count stays 0 and does not wrap to the largest uint32_t.
  empty.Fix_Probe_Chain(0);
  EXPECT_EQ(recorder.Count("ArrayCount--"), 1u);
  EXPECT_EQ(empty.Count(), 0u);
  for (const RecordedAssert& a : recorder.Asserts()) {
    EXPECT_TRUE(a.Fatal);
    EXPECT_NE(a.File.find("FastPtrHash.h"), std::string::npos);
  }
}

TEST(FastPtrHashDeathTest, CapacityTooLargeStopsTheProcess) {
  FastPtrHash<Node*> set;
  set.Insert(Key(1));
  // Both capacities in this test are powers of two, so only the MAX_CAPACITY limit turns them
  // down, before an allocation is tried. Each call runs in a child process, so the test itself
  // goes on.
  EXPECT_DEATH(set.Rehash(uint64_t(1) << 32), "");
  FastPtrHashMap<Node*, RefCountPtr<HashedObject>> map;
  EXPECT_DEATH(map.Rehash(decltype(map)::MAX_CAPACITY * 2), "");
}

// ---- Model tests ----

namespace {

struct ModelConfig {
  uint32_t Seed;
  int Steps;
};

// Keys from a pool where many share home slots in every table size.
std::vector<Node*> Key_Pool() {
  std::vector<Node*> pool;
  for (uint32_t n = 0; n < 150; ++n) pool.push_back(Key(n));
  // lap % 3 gives home 0, 1 or 2 in any table of up to 4096 slots, so these 100 keys pile up in
  // long probe runs. The offset in Key_At keeps them distinct from the first 150.
  for (uint32_t lap = 1; lap <= 100; ++lap) pool.push_back(Key_At(lap % 3, lap, 4096));
  return pool;
}

// Runs random steps against a std model; `Value_Of(table entry)` and `model` give the
// contents. For the set form the model's mapped values are unused.
template <class Table, class Insert, class Check_Value>
void Run_Model(const ModelConfig& config, Table& table, std::unordered_map<Node*, int>& model,
               Insert insert, Check_Value check_value) {
  std::mt19937 rng(config.Seed);
  const std::vector<Node*> pool = Key_Pool();
  auto key_of = [](const auto& it) -> Node* {
    if constexpr (Table::IS_MAP)
      return it->Key;
    else
      return *it;
  };
  // A failed ASSERT inside this lambda leaves only the lambda, so the step loop tests
  // HasFatalFailure after each call.
  auto check = [&](int step) {
    ASSERT_EQ(table.Count(), model.size()) << "step " << step;
    if (table.Get_Capacity() > 0) {
      // At least one slot must stay empty: it ends a probe and gives Begin its starting point.
      ASSERT_LT(table.Count(), table.Get_Capacity());
    }
    std::unordered_set<Node*> seen;
    for (auto it = table.Begin(); !it.Is_End(); ++it) {
      Node* key = key_of(it);
      ASSERT_TRUE(seen.insert(key).second) << "visited twice, step " << step;
      ASSERT_TRUE(model.count(key)) << "stale key, step " << step;
    }
    // Each visited key is in the model and none came twice, so equal sizes mean both hold the same
    // keys.
    ASSERT_EQ(seen.size(), model.size()) << "step " << step;
    for (const auto& [key, value] : model) {
      int32_t index = table.Find_Index(key);
      ASSERT_GE(index, 0) << "lost key, step " << step;
      check_value(index, value);
    }
  };

  for (int step = 0; step < config.Steps; ++step) {
    // Alternate phases that fill and drain, so the table grows and shrinks repeatedly.
    const bool filling = (step / 600) % 2 == 0;
    // Out of 1000 rolls, filling gives 650 to inserts and 250 to removals; draining gives 250 and
    // 650. In both, 50 are lookups, 47 iterations and 3 clears.
    const uint32_t roll = rng() % 1000;
    Node* key = pool[rng() % pool.size()];
    if (roll < (filling ? 650u : 250u)) {
      const int value = int(rng() % 8);
      auto result = insert(key, value);
      // The model is asked before it takes the key, so absent tells whether the table should have
      // stored it. A present key keeps its old value in both.
      const bool absent = model.count(key) == 0;
      ASSERT_EQ(result.Added, absent) << "step " << step;
      if (absent) model[key] = value;
      ASSERT_EQ(table.Find_Index(key), result.Index);
    } else if (roll < 900) {
      ASSERT_EQ(table.Remove(key), model.erase(key) == 1) << "step " << step;
    } else if (roll < 950) {
      ASSERT_EQ(table.Find_Index(key) >= 0, model.count(key) == 1);
    } else if (roll < 997) {
      // Iterate, removing some of the entries on the way.
      const uint32_t one_in = filling ? 8 : 2;
      std::unordered_set<Node*> visited;
      for (auto it = table.Begin(); !it.Is_End();) {
        // Copied out first, because Remove_At may put another key into this slot.
        Node* current = key_of(it);
        ASSERT_TRUE(visited.insert(current).second) << "visited twice, step " << step;
        if (rng() % one_in == 0) {
          model.erase(current);
          it = table.Remove_At(it);
        } else {
          ++it;
        }
      }
      ASSERT_EQ(table.Count(), model.size());
    } else {
      const bool release = rng() % 2;
      table.Clear(release);
      model.clear();
      if (release) {
        ASSERT_TRUE(table.Uses_Inline_Slots());
      }
    }
    check(step);
    if (testing::Test::HasFatalFailure()) return;
  }
}

template <uint32_t N>
void Run_Set_Model(uint32_t seed) {
  FastPtrHash<Node*, N> set;
  std::unordered_map<Node*, int> model;
  Run_Model({seed, 6000}, set, model, [&](Node* key, int) { return set.Insert(key); },
            [&](int32_t, int) {});
}

// Runs the model with counted values. The test holds one reference to each object and the map adds
// one for each value it stores. The map lives in an inner block, so its destructor has run before
// the last check.
template <uint32_t N>
void Run_Map_Model(uint32_t seed) {
  std::vector<RefCountPtr<HashedObject>> objects;
  // Eight matches the rng() % 8 in Run_Model, whose results index this vector.
  for (int i = 0; i < 8; ++i) {
    objects.emplace_back(new HashedObject);
    objects.back()->Id = i;
  }
  std::unordered_map<Node*, int> model;
  {
    FastPtrHashMap<Node*, RefCountPtr<HashedObject>, N> map;
    std::mt19937 rng(seed + 1);
    auto insert = [&](Node* key, int value) {
      // Both forms: a copy (takes a reference when stored) and a temporary (moved in
      // when stored, released by the caller's temporary otherwise).
      if (rng() % 2) return map.Insert(key, objects[size_t(value)]);
      return map.Insert(key, RefCountPtr<HashedObject>(objects[size_t(value)]));
    };
    auto check_value = [&](int32_t index, int value) {
      ASSERT_EQ(map.Slot_At(index).Value.Get(), objects[size_t(value)].Get());
    };
    Run_Model({seed, 6000}, map, model, insert, check_value);
    // One reference per stored value, plus the test's own.
    std::vector<int> expected(objects.size(), 1);
    for (const auto& [key, value] : model) ++expected[size_t(value)];
    for (size_t i = 0; i < objects.size(); ++i)
      EXPECT_EQ(objects[i]->Get_Ref_Count(), expected[i]) << "object " << i;
  }
  // The table's destructor dropped every reference it held.
  for (const auto& object : objects) EXPECT_EQ(object->Get_Ref_Count(), 1);
}

}  // namespace

TEST(FastPtrHashModel, SetWithFourInlineSlots) { Run_Set_Model<4>(41); }
// A removal that leaves fewer than 42 entries halves the 128 inline slots into an allocated array
// of 64, so shrinking also leaves the inline slots. Growth from 128 comes at 86 entries.
TEST(FastPtrHashModel, SetWithManyInlineSlots) { Run_Set_Model<128>(42); }
TEST(FastPtrHashModel, MapOfCountedValuesFourInlineSlots) { Run_Map_Model<4>(43); }
TEST(FastPtrHashModel, MapOfCountedValuesManyInlineSlots) { Run_Map_Model<128>(44); }

TEST(FastPtrHashModel, CountedValuesAfterEveryKindOfStep) {
  RefCountPtr<HashedObject> a(new HashedObject), b(new HashedObject);
  FastPtrHashMap<Node*, RefCountPtr<HashedObject>> map;
  map.Insert(Key(1), a);
  EXPECT_EQ(a->Get_Ref_Count(), 2);
  map.Insert(Key(1), b);  // present: keeps a, takes nothing
  EXPECT_EQ(a->Get_Ref_Count(), 2);
  EXPECT_EQ(b->Get_Ref_Count(), 1);
  // 38 inserts of b bring its count to 39. The map then holds 39 entries, having doubled at 3, 6,
  // 11 and 22, up to 64 slots.
  for (uint32_t n = 2; n < 40; ++n) map.Insert(Key(n), b);  // grows several times
  EXPECT_EQ(b->Get_Ref_Count(), 39);
  // The table halves when 20, 9 and 4 entries remain, down to 8 slots. Key(38) and Key(39) still
  // hold b, which with the test's own reference makes 3.
  for (uint32_t n = 2; n < 38; ++n) map.Remove(Key(n));  // shrinks several times
  EXPECT_EQ(b->Get_Ref_Count(), 3);
  EXPECT_EQ(a->Get_Ref_Count(), 2);
  map.Clear(false);
  EXPECT_EQ(a->Get_Ref_Count(), 1);
  EXPECT_EQ(b->Get_Ref_Count(), 1);
  map.Insert(Key(1), a);
  map.Clear(true);
  EXPECT_EQ(a->Get_Ref_Count(), 1);
}

TEST(FastPtrHashModel, MapOfRawPointers) {
  int values[3] = {};
  FastPtrHashMap<Node*, int*> map;
  map.Insert(Key(1), &values[0]);
  map.Insert(Key(2), &values[1]);
  // Key(1) is present, so its pair keeps &values[0] and &values[2] is not stored.
  EXPECT_FALSE(map.Insert(Key(1), &values[2]).Added);
  EXPECT_EQ(map.Slot_At(map.Find_Index(Key(1))).Value, &values[0]);
  auto it = map.Begin();
  ASSERT_FALSE(it.Is_End());
  EXPECT_NE(it->Value, nullptr);
}
