/*
 * Checks the life cycle of the intrusive count in RefCountClass and the ownership kept by
 * RefCountPtr. Small test classes make the end of an object visible: Tracked counts destructor
 * runs, while NotDeleted survives its last release so that its count can still be read. Misuse is
 * provoked under an AssertRecorder, which lets execution continue past a fatal assert, or in a
 * death test where the process must end. The last two tests copy and release from several threads
 * and expect exactly one destruction.
 */
#include "KWCore/RefCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "testing/AssertRecorder.h"

#if defined(KW_SANITIZE)
#define DEATH_TEXT(text) ""
#else
// Here the child's output must contain the text of the expected assert.
#define DEATH_TEXT(text) text
#endif

namespace {

// Counts its destructions into a caller's counter.
class Tracked : public RefCountClass {
 public:
  explicit Tracked(std::atomic<int>* destroyed) : Destroyed(destroyed) {}
  ~Tracked() override { Destroyed->fetch_add(1); }
  int Value = 0;

 private:
  // Borrowed, so the counter must outlive the object; the tests declare it before the pointers,
  // which are then destroyed first. It is atomic because the last release can happen on any
  // thread.
  std::atomic<int>* Destroyed;
};

class DerivedTracked : public Tracked {
 public:
  using Tracked::Tracked;
};

// RefCountClass as a second base: the count sits behind another sub-object.
class Listed {
 public:
  virtual ~Listed() = default;
  // Takes up room in the first base, so a pointer to the Tracked part of ListedTracked differs
  // from a pointer to the whole.
  void* Links[2] = {};
};
class ListedTracked : public Listed, public Tracked {
 public:
  using Tracked::Tracked;
};

TEST(RefCount, LastReleaseDestroysAndReturnsZero) {
  std::atomic<int> destroyed{0};
  auto* object = new Tracked(&destroyed);
  EXPECT_EQ(object->Get_Ref_Count(), 0);
  EXPECT_EQ(object->Add_Ref(), 1);
  EXPECT_EQ(object->Add_Ref(), 2);
  EXPECT_EQ(object->Release_Ref(), 1);
  EXPECT_EQ(destroyed, 0);
  // The object is gone after this call, so only the return value and the outside counter are
  // looked at.
  EXPECT_EQ(object->Release_Ref(), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, UnreferencedObjectMayBeDeletedDirectly) {
  std::atomic<int> destroyed{0};
  AssertRecorder recorder;
  // The count is still 0, which the base destructor accepts, so no assert may be recorded.
  delete new Tracked(&destroyed);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(recorder.Count(), 0u);
}

// Delete_This is virtual: a stack object can stand in for the deleting destructor.
class NotDeleted : public RefCountClass {
 public:
  // Not freeing the object leaves the count at -1, a value the destructor accepts when the stack
  // object goes out of scope.
  void Delete_This() override { ++DeleteCalls; }
  int DeleteCalls = 0;
};

TEST(RefCount, CopiesAreNewObjects) {
  NotDeleted original;
  original.Add_Ref();
  // The original's count is 1 here. Had the copy taken that over, it would assert in its own
  // destructor.
  NotDeleted copy(original);
  EXPECT_EQ(copy.Get_Ref_Count(), 0);
  copy = original;
  EXPECT_EQ(copy.Get_Ref_Count(), 0);
  EXPECT_EQ(original.Get_Ref_Count(), 1);
  // Takes the original from 1 to -1; leaving scope with a count of 1 would raise the destructor's
  // assert.
  EXPECT_EQ(original.Release_Ref(), 0);
}

TEST(RefCount, ReleaseToZeroCallsDeleteThisWithCountMinusOne) {
  NotDeleted object;
  object.Add_Ref();
  EXPECT_EQ(object.Release_Ref(), 0);
  EXPECT_EQ(object.DeleteCalls, 1);
  // Release_Ref stores the -1 before it calls Delete_This, and nothing has changed it since.
  EXPECT_EQ(object.Get_Ref_Count(), -1);
}

TEST(RefCount, MisuseRaisesFatalAssertsFromTheHeader) {
  struct Case {
    const char* Name;
    void (*Misuse)(NotDeleted&);
    const char* Expected;
  };
  const Case cases[] = {
      {"release at zero", [](NotDeleted& o) { o.Release_Ref(); }, "refcount >= 0"},
      {"add during destruction",
       [](NotDeleted& o) {
         o.Add_Ref();
         o.Release_Ref();  // now -1
         o.Add_Ref();
       },
       "RefCount != -1"},
      {"release during destruction",
       [](NotDeleted& o) {
         o.Add_Ref();
         o.Release_Ref();
         // The count is already -1, so this call asserts first on that and then, having lowered it
         // to -2, on "refcount >= 0". This is why the loop below checks only the first record and
         // accepts more than one.
         o.Release_Ref();
       },
       "RefCount != -1"},
  };
  for (const Case& c : cases) {
    NotDeleted object;
    // Declared after the object and so destroyed before it: the object's destructor runs without a
    // recorder, and its count must be 0 or -1 by then.
    AssertRecorder recorder;
    c.Misuse(object);
    ASSERT_GE(recorder.Count(), 1u) << c.Name;
    RecordedAssert first = recorder.Asserts()[0];
    EXPECT_EQ(first.Expression, c.Expected) << c.Name;
    EXPECT_TRUE(first.Fatal) << c.Name;
    EXPECT_EQ(first.Mask, GLOBAL_FACILITY) << c.Name;
    // The assert expands inside the header's inline functions, so the header is reported and not
    // the caller.
    EXPECT_NE(first.File.find("KWCore/RefCount.h"), std::string::npos) << first.File;
    // Leave the object destructible for the recorder's scope.
    while (object.Get_Ref_Count() < -1) object.Add_Ref();
  }
}

TEST(RefCount, DestroyingAReferencedObjectAsserts) {
  std::atomic<int> destroyed{0};
  auto* object = new Tracked(&destroyed);
  object->Add_Ref();
  AssertRecorder recorder;
  delete object;
  EXPECT_EQ(recorder.Count("RefCount == 0 || RefCount == -1"), 1u);
  // The recorded assert does not stop the delete. Tracked's destructor body runs before the base
  // destructor that checks the count.
  EXPECT_EQ(destroyed, 1);
}

// A destructor that takes a reference to the dying object.
class Resurrecting : public RefCountClass {
 public:
  // Runs before the base destructor, at a time when a last release has already set the count to
  // -1, so Add_Ref meets its assert.
  ~Resurrecting() override { Add_Ref(); }
};

TEST(RefCountDeathTest, ReferenceTakenDuringDestructionIsFatal) {
  // The statement runs in a child process, which is expected to die when the assignment of nullptr
  // drops the only reference.
  EXPECT_DEATH(
      {
        RefCountPtr<Resurrecting> held(new Resurrecting);
        held = nullptr;
      },
      DEATH_TEXT("RefCount != -1"));
}

TEST(RefCount, PointerConstructCopyMoveAndAssign) {
  std::atomic<int> destroyed{0};
  Tracked* raw = new Tracked(&destroyed);
  {
    RefCountPtr<Tracked> a(raw);
    EXPECT_EQ(raw->Get_Ref_Count(), 1);
    RefCountPtr<Tracked> b(a);
    EXPECT_EQ(raw->Get_Ref_Count(), 2);
    RefCountPtr<Tracked> c(std::move(b));
    EXPECT_EQ(b.Get(), nullptr);
    EXPECT_EQ(raw->Get_Ref_Count(), 2) << "a move touches no count";
    RefCountPtr<Tracked> d;
    d = std::move(c);
    EXPECT_EQ(c.Get(), nullptr);
    EXPECT_EQ(raw->Get_Ref_Count(), 2);
    d = a;  // the same object: nothing changes
    EXPECT_EQ(raw->Get_Ref_Count(), 2);
    d = nullptr;
    EXPECT_EQ(raw->Get_Ref_Count(), 1);
    // A raw pointer may be taken up again at any time while the object lives, because the count
    // sits in the object and not in the pointer.
    d = raw;
    EXPECT_EQ(raw->Get_Ref_Count(), 2);
    d = std::move(a);  // both held the object: one reference goes
    EXPECT_EQ(raw->Get_Ref_Count(), 1);
    EXPECT_EQ(a.Get(), nullptr);
    EXPECT_EQ(destroyed, 0);
  }
  // The one remaining reference was held by d and went with the block.
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, SelfAssignmentOfTheOnlyReferenceKeepsTheObject) {
  std::atomic<int> destroyed{0};
  RefCountPtr<Tracked> only(new Tracked(&destroyed));
  Tracked* raw = only.Get();
  // This and the copy below end in the same comparison of object addresses, which returns before
  // touching the count. The move compares the two RefCountPtr objects instead.
  only = raw;
  RefCountPtr<Tracked>& alias = only;
  only = alias;
  only = std::move(alias);
  EXPECT_EQ(only.Get(), raw);
  EXPECT_EQ(raw->Get_Ref_Count(), 1);
  EXPECT_EQ(destroyed, 0);
}

TEST(RefCount, AssignmentSwapsObjects) {
  std::atomic<int> destroyed{0};
  RefCountPtr<Tracked> first(new Tracked(&destroyed));
  RefCountPtr<Tracked> second(new Tracked(&destroyed));
  Tracked* second_raw = second.Get();
  first = second;
  // The object first held before dropped to 0 and was destroyed; the other is now held by both
  // pointers.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(second_raw->Get_Ref_Count(), 2);
  EXPECT_TRUE(first == second);
}

TEST(RefCount, NullPointerTouchesNothing) {
  AssertRecorder recorder;
  RefCountPtr<Tracked> empty;
  RefCountPtr<Tracked> copy(empty);
  RefCountPtr<Tracked> moved(std::move(copy));
  // A moved-from pointer is null and may be assigned again.
  copy = empty;
  moved = nullptr;
  empty = static_cast<Tracked*>(nullptr);
  EXPECT_FALSE(empty);
  EXPECT_TRUE(empty == nullptr);
  EXPECT_EQ(empty.Get(), nullptr);
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST(RefCount, PointerBehavesLikeAPlainPointer) {
  std::atomic<int> destroyed{0};
  RefCountPtr<Tracked> a(new Tracked(&destroyed));
  RefCountPtr<Tracked> b(new Tracked(&destroyed));
  a->Value = 7;
  EXPECT_EQ((*a).Value, 7);
  EXPECT_TRUE(a);
  EXPECT_TRUE(a == a.Get());
  EXPECT_TRUE(a != b);
  // Ordering follows the object addresses, so the result varies between runs and is compared with
  // the raw pointers' own.
  EXPECT_EQ(a < b, a.Get() < b.Get());
  // Hash and equality both use the address, so the second a is a duplicate. The temporary list is
  // gone after this statement, leaving a count of 2: a itself and the set's element.
  std::unordered_set<RefCountPtr<Tracked>> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(a->Get_Ref_Count(), 2);
}

TEST(RefCount, DerivedAndSecondBaseObjectsCountThroughTheirBase) {
  std::atomic<int> destroyed{0};
  {
    RefCountPtr<DerivedTracked> derived(new DerivedTracked(&destroyed));
    RefCountPtr<Tracked> base(derived);
    EXPECT_EQ(derived->Get_Ref_Count(), 2);
    RefCountPtr<Tracked> moved(std::move(derived));
    // The move handed its reference over, so the count stays at 2. It is read through base because
    // derived is now null.
    EXPECT_EQ(base->Get_Ref_Count(), 2);
    EXPECT_TRUE(moved == base);

    RefCountPtr<ListedTracked> listed(new ListedTracked(&destroyed));
    RefCountPtr<Tracked> as_tracked(listed);
    EXPECT_EQ(listed->Get_Ref_Count(), 2);
    // The casts to void* keep the addresses as they are. They differ, so the converting
    // constructor must have adjusted the pointer to reach the count.
    EXPECT_NE(static_cast<void*>(listed.Get()), static_cast<void*>(as_tracked.Get()));
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(RefCount, ContainersHoldOneReferencePerElement) {
  std::atomic<int> destroyed{0};
  RefCountPtr<Tracked> held(new Tracked(&destroyed));
  {
    std::vector<RefCountPtr<Tracked>> many;
    for (int i = 0; i < 100; ++i) many.push_back(held);  // regrowth moves elements
    // 100 elements and held itself. Erasing 40 leaves 61, and copying the remaining 60 elements
    // brings it to 121.
    EXPECT_EQ(held->Get_Ref_Count(), 101);
    many.erase(many.begin(), many.begin() + 40);
    EXPECT_EQ(held->Get_Ref_Count(), 61);
    std::vector<RefCountPtr<Tracked>> copy = many;
    EXPECT_EQ(held->Get_Ref_Count(), 121);
  }
  EXPECT_EQ(held->Get_Ref_Count(), 1);
  held = nullptr;
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, ThreadsCopyingOnePointerDestroyItOnce) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 20000;
  std::atomic<int> destroyed{0};
  RefCountPtr<Tracked> shared(new Tracked(&destroyed));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&shared, &go] {
      // Each thread works on its own copy; the shared one is only read.
      RefCountPtr<Tracked> mine(shared);
      while (!go.load()) std::this_thread::yield();
      std::vector<RefCountPtr<Tracked>> local;
      for (int i = 0; i < ROUNDS; ++i) {
        RefCountPtr<Tracked> copy(mine);
        local.push_back(copy);
        // Clearing at 17 elements drops many references in one go, while other threads raise and
        // lower the same count.
        if (local.size() > 16) local.clear();
        RefCountPtr<Tracked> moved(std::move(copy));
      }
    });
  // Lets the waiting threads go together, so that their work overlaps.
  go = true;
  for (std::thread& t : threads) t.join();
  // Read after the joins, when each thread's pointers are destroyed and only shared is left.
  EXPECT_EQ(shared->Get_Ref_Count(), 1);
  EXPECT_EQ(destroyed, 0);
  shared = nullptr;
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, LastReleaseRacesDestroyOnce) {
  // Every thread holds one reference and drops it at the same time: exactly one
  // release reaches zero.
  constexpr int THREADS = 8;
  // Whether the releases really collide depends on timing, so the race is run again with a fresh
  // object each round.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> destroyed{0};
    std::atomic<int> zero_results{0};
    auto* object = new Tracked(&destroyed);
    // All eight references are taken before any thread exists. Taken inside the threads, an early
    // release could reach 0 while others had yet to add theirs.
    for (int t = 0; t < THREADS; ++t) object->Add_Ref();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&] {
        ready.fetch_add(1);
        // Spins without yielding, to bring the releases as close together as possible.
        while (ready.load() < THREADS) {
        }
        // Having given up its reference, a thread may no longer touch the object; it uses the
        // returned count alone.
        if (object->Release_Ref() == 0) zero_results.fetch_add(1);
      });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(destroyed, 1);
    // The thread that saw 0 is the one that destroyed the object, so both counters must be 1.
    ASSERT_EQ(zero_results, 1);
  }
}

}  // namespace
