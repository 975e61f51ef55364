/*
 * Binds delegates to const, non-const, virtual and base-class members and to free functions, then
 * checks the results of calls, equality and the empty state. The small types above the tests
 * supply targets whose results differ when the wrong object or function is reached.
 */
#include "KWCore/Delegate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Add and Sub share one signature, so delegates to them on one object differ only in the stored
// function bytes.
struct Counter {
  int Total = 0;
  int Add(int n) { return Total += n; }
  int Sub(int n) { return Total -= n; }
  int Peek(int n) const { return Total + n; }
};

struct VirtualBase {
  virtual ~VirtualBase() = default;
  virtual int Kind(int n) { return n; }
};
struct VirtualDerived : VirtualBase {
  int Kind(int n) override { return n * 100; }
};

// A second base at a non-zero offset: calling through it needs the this adjustment.
struct Left {
  int LeftValue = 1;
};
struct Right {
  int RightValue = 2;
  int Get(int n) { return RightValue + n; }
};
struct Both : Left, Right {};

int Twice(int n) { return 2 * n; }
int Thrice(int n) { return 3 * n; }

void Append(std::string& text, const char* more) { text += more; }

}  // namespace

TEST(Delegate, CallsTheBoundFunction) {
  Counter counter;
  Delegate<int(int)> add(&counter, &Counter::Add);
  EXPECT_EQ(add(5), 5);
  EXPECT_EQ(add(2), 7);
  EXPECT_EQ(counter.Total, 7);
  EXPECT_EQ(add.Get_Object(), &counter);

  const Counter& view = counter;
  // Total is 7 after the two calls above, so Peek(3) gives 10 and changes nothing.
  EXPECT_EQ(Make_Delegate(&view, &Counter::Peek)(3), 10);

  Delegate<int(int)> twice(&Twice);
  EXPECT_EQ(twice(21), 42);
  EXPECT_EQ(twice.Get_Object(), nullptr);

  // References pass through unchanged.
  std::string text = "a";
  Make_Delegate (&Append)(text, "b");
  EXPECT_EQ(text, "ab");
}

TEST(Delegate, VirtualAndAdjustedMembers) {
  VirtualDerived derived;
  // The constructor deduces one class from both arguments, so the object must be cast to the class
  // that the method pointer names.
  Delegate<int(int)> kind(static_cast<VirtualBase*>(&derived), &VirtualBase::Kind);
  EXPECT_EQ(kind(3), 300);  // dispatches to the override

  Both both;
  Delegate<int(int)> get(static_cast<Right*>(&both), &Right::Get);
  // RightValue 2 plus 5 gives 7; reading LeftValue through an unadjusted pointer would give 6.
  EXPECT_EQ(get(5), 7);
}

TEST(Delegate, Equality) {
  Counter a, b;
  struct Case {
    const char* Name;
    Delegate<int(int)> Left;
    Delegate<int(int)> Right;
    bool Equal;
  };
  const Case cases[] = {
      {"same object and method", {&a, &Counter::Add}, {&a, &Counter::Add}, true},
      {"other object", {&a, &Counter::Add}, {&b, &Counter::Add}, false},
      {"other method", {&a, &Counter::Add}, {&a, &Counter::Sub}, false},
      {"same free function", Delegate<int(int)>(&Twice), Delegate<int(int)>(&Twice), true},
      {"other free function", Delegate<int(int)>(&Twice), Delegate<int(int)>(&Thrice), false},
      {"free and member", Delegate<int(int)>(&Twice), {&a, &Counter::Add}, false},
      {"both empty", {}, {}, true},
      {"empty and bound", {}, {&a, &Counter::Add}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Left == c.Right, c.Equal) << c.Name;
    EXPECT_EQ(c.Right == c.Left, c.Equal) << c.Name;
  }
  // A copy is equal and calls the same function.
  Delegate<int(int)> original(&a, &Counter::Add);
  Delegate<int(int)> copy = original;
  EXPECT_TRUE(copy == original);
  // The copy points to the same object, so the call shows in a.
  copy(4);
  EXPECT_EQ(a.Total, 4);
}

TEST(Delegate, EmptyDelegates) {
  Delegate<int(int)> empty;
  EXPECT_TRUE(empty.Is_Empty());
  EXPECT_FALSE(bool(empty));
  // A null function pointer is never stored, which leaves the delegate empty.
  EXPECT_TRUE(Delegate<int(int)>(static_cast<int (*)(int)>(nullptr)).Is_Empty());

  Delegate<void(int)> nothing;
  // The death test makes the call in a child process, and the empty pattern accepts whatever
  // message it prints.
  EXPECT_DEATH(nothing(1), "");
}
