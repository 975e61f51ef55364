/*
 * Checks the growable array and the owned list against exact capacities, contents and element
 * lifetimes. The typed tests run each body once per element type, with Make turning small indexes
 * into distinct values so that one expected list serves all four types. Fill appends Make(0),
 * Make(1) and so on, and Contents and Values turn the actual and expected sides into vectors for
 * comparison. CountedElement keeps static construction and destruction totals, which have to be
 * reset before a test that reads them. The death tests cover requests that must stop the process.
 */
#include "KWCore/DynamicArray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Under the sanitizers a death test only expects the process to die.
#ifdef KW_SANITIZE
#define DEATH_TEXT(text) ""
#else
// The text is matched against the dying process's error output; an empty pattern matches whatever
// was printed.
#define DEATH_TEXT(text) text
#endif

// Counts its lives so the library-allocator family can be checked for leaks and for
// the construction of every slot.
struct CountedElement {
  static inline int Constructed = 0;
  static inline int Destroyed = 0;
  // Make yields values from 0 up, so -1 marks a slot that was default-constructed and never
  // assigned.
  CountedElement() : Value(-1) { ++Constructed; }
  explicit CountedElement(int value) : Value(value) { ++Constructed; }
  CountedElement(const CountedElement& other) : Value(other.Value) { ++Constructed; }
  // Assignment creates and destroys no object, so it stays out of the totals; every constructor,
  // the copy constructor included, has to count or the balance breaks.
  CountedElement& operator=(const CountedElement& other) = default;
  ~CountedElement() { ++Destroyed; }
  bool operator==(const CountedElement& other) const { return Value == other.Value; }
  int Value;
};

template <typename T>
T Make(int i);
template <>
int32_t Make<int32_t>(int i) {
  return 1000 + i;
}
// The pointers are only compared, never dereferenced, so made-up distinct addresses will do.
template <>
void* Make<void*>(int i) {
  return reinterpret_cast<void*>(uintptr_t(0x1000 + i));
}
// The text is longer than the usual inline string buffers, so each element owns heap memory and a
// bytewise move or a missed destructor would show up under a memory checker. Index 2 gives a text
// starting with 'c'.
template <>
std::string Make<std::string>(int i) {
  std::string text = "?-long-enough-to-allocate";
  text[0] = char('a' + i);
  return text;
}
template <>
CountedElement Make<CountedElement>(int i) {
  return CountedElement(i);
}

// Copies the Count elements, not the whole capacity; an empty array gives an empty vector.
template <typename T>
std::vector<T> Contents(const DynamicArrayClass<T>& array) {
  return std::vector<T>(array.begin(), array.end());
}

template <typename T>
std::vector<T> Values(std::initializer_list<int> indexes) {
  std::vector<T> out;
  for (int i : indexes) out.push_back(Make<T>(i));
  return out;
}

template <typename T>
void Fill(DynamicArrayClass<T>& array, int count) {
  for (int i = 0; i < count; ++i) array.Add(Make<T>(i));
}

template <typename T>
class DynamicArrayTest : public testing::Test {
 protected:
  // The totals are static and outlive a test, so each one starts from zero. TearDown runs after
  // the arrays local to the test body are gone, which is why equal totals mean no leak. For the
  // other element types both stay 0.
  void SetUp() override { CountedElement::Constructed = CountedElement::Destroyed = 0; }
  void TearDown() override {
    EXPECT_EQ(CountedElement::Constructed, CountedElement::Destroyed) << "leaked elements";
  }
};

using ElementTypes = testing::Types<int32_t, void*, std::string, CountedElement>;
TYPED_TEST_SUITE(DynamicArrayTest, ElementTypes);

}  // namespace

TEST(DynamicArray, FamilyFollowsTheElementType) {
  EXPECT_TRUE(DynamicArrayClass<int32_t>::HEAP_STORAGE);
  EXPECT_TRUE(DynamicArrayClass<void*>::HEAP_STORAGE);
  EXPECT_FALSE(DynamicArrayClass<std::string>::HEAP_STORAGE);
  EXPECT_FALSE(DynamicArrayClass<CountedElement>::HEAP_STORAGE);
}

TYPED_TEST(DynamicArrayTest, GrowthSteps) {
  DynamicArrayClass<TypeParam> array;
  EXPECT_EQ(array.Get_Capacity(), 0u);
  EXPECT_EQ(array.Get_Items(), nullptr);
  // From capacity 0 the quarter is 0, so the minimum step of 10 applies.
  array.Add(Make<TypeParam>(0));
  EXPECT_EQ(array.Get_Capacity(), 10u);
  // capacity -> capacity after the append that finds the array full
  const struct {
    int32_t Capacity;
    uint32_t Grown;
  } steps[] = {{10, 20}, {40, 50}, {100, 125}, {125, 156}};
  // A quarter of 10 is 2 and a quarter of 40 is exactly 10, so both grow by 10; 100 grows by 25,
  // and 125 by 31 because the division truncates.
  for (const auto& step : steps) {
    DynamicArrayClass<TypeParam> full;
    // Resize leaves Count at 0 here, so Fill takes up exactly the capacity and the following Add
    // is the first to grow.
    full.Resize(step.Capacity);
    Fill(full, step.Capacity);
    ASSERT_EQ(full.Get_Capacity(), uint32_t(step.Capacity));
    full.Add(Make<TypeParam>(7));
    EXPECT_EQ(full.Get_Capacity(), step.Grown) << "from " << step.Capacity;
    EXPECT_EQ(full.Get_Count(), step.Capacity + 1);
    EXPECT_EQ(full[0], Make<TypeParam>(0));
    EXPECT_EQ(full[step.Capacity], Make<TypeParam>(7));
  }
}

TYPED_TEST(DynamicArrayTest, OwnsMemoryBitSurvivesEveryOperation) {
  DynamicArrayClass<TypeParam> array(5);
  EXPECT_FALSE(array.Get_Owns_Memory_Bit());
  EXPECT_EQ(array.Get_Capacity(), 5u);
  EXPECT_EQ(array.Get_Count(), 0);
  array.Set_Owns_Memory_Bit(true);
  // Twelve appends into capacity 5 force one growth to 15, so the flag is also tested across a
  // reallocation.
  Fill(array, 12);
  array.Delete(3);
  array.Resize(30, true);
  EXPECT_TRUE(array.Get_Owns_Memory_Bit());
  EXPECT_EQ(array.Get_Capacity(), 30u);
  array.Resize(0);
  EXPECT_TRUE(array.Get_Owns_Memory_Bit());
  EXPECT_EQ(array.Get_Capacity(), 0u);
  EXPECT_EQ(array.Get_Count(), 0);
  EXPECT_EQ(array.Get_Items(), nullptr);
  array.Add(Make<TypeParam>(1));
  array.Clear();
  EXPECT_TRUE(array.Get_Owns_Memory_Bit());
  EXPECT_EQ(array.Get_Items(), nullptr);
  array.Set_Owns_Memory_Bit(false);
  EXPECT_FALSE(array.Get_Owns_Memory_Bit());
}

TYPED_TEST(DynamicArrayTest, ShrinkKeepsLeadingElements) {
  DynamicArrayClass<TypeParam> array(20);
  Fill(array, 15);
  array.Resize(8);
  EXPECT_EQ(array.Get_Count(), 8);
  EXPECT_EQ(array.Get_Capacity(), 8u);
  EXPECT_EQ(Contents(array), (Values<TypeParam>({0, 1, 2, 3, 4, 5, 6, 7})));
  // Only slots 0 to 7 carry old contents; 8 to 11 hold fresh elements whose value depends on the
  // storage family, so they are not compared.
  array.Resize(12, true);
  EXPECT_EQ(array.Get_Count(), 12);
  EXPECT_EQ(array[7], Make<TypeParam>(7));
}

TYPED_TEST(DynamicArrayTest, MoveItemsHandlesOverlapBothWays) {
  DynamicArrayClass<TypeParam> array;
  Fill(array, 5);
  // The destination lies after the source, so the copy must run from the back; front to back would
  // smear element 1 over the rest and give 0, 1, 1, 1, 1.
  array.Move_Items(2, 1, 3);
  EXPECT_EQ(Contents(array), (Values<TypeParam>({0, 1, 1, 2, 3})));

  DynamicArrayClass<TypeParam> other;
  Fill(other, 5);
  other.Move_Items(0, 1, 3);
  EXPECT_EQ(Contents(other), (Values<TypeParam>({1, 2, 3, 3, 4})));
  // A count of 0 returns before the range check and changes nothing.
  other.Move_Items(4, 0, 0);
  EXPECT_EQ(Contents(other), (Values<TypeParam>({1, 2, 3, 3, 4})));
}

TYPED_TEST(DynamicArrayTest, DeleteFindAndDeleteItem) {
  DynamicArrayClass<TypeParam> array;
  EXPECT_EQ(array.Find_Index(Make<TypeParam>(0)), -1);
  EXPECT_FALSE(array.Delete_Item(Make<TypeParam>(0)));
  Fill(array, 3);
  EXPECT_TRUE(array.Delete(1));
  EXPECT_EQ(Contents(array), (Values<TypeParam>({0, 2})));
  EXPECT_EQ(array.Get_Count(), 2);
  EXPECT_FALSE(array.Delete(3));
  // Index 2 equals Count, the first index past the end.
  EXPECT_FALSE(array.Delete(2));
  EXPECT_FALSE(array.Delete(-1));
  EXPECT_EQ(array.Find_Index(Make<TypeParam>(2)), 1);
  EXPECT_EQ(array.Find_Index(Make<TypeParam>(9)), -1);
  array.Add(Make<TypeParam>(2));
  EXPECT_TRUE(array.Delete_Item(Make<TypeParam>(2)));  // the first of two
  EXPECT_EQ(Contents(array), (Values<TypeParam>({0, 2})));
  EXPECT_FALSE(array.Delete_Item(Make<TypeParam>(5)));
  EXPECT_TRUE(array.Delete(0));
  EXPECT_TRUE(array.Delete(0));
  // Deleting down to Count 0 keeps the storage, so this search meets non-null Items with nothing
  // to scan.
  EXPECT_EQ(array.Find_Index(Make<TypeParam>(0)), -1);
}

TYPED_TEST(DynamicArrayTest, CopyTakesCapacityWordAndElements) {
  DynamicArrayClass<TypeParam> source(16);
  source.Set_Owns_Memory_Bit(true);
  Fill(source, 4);
  DynamicArrayClass<TypeParam> copy(source);
  EXPECT_EQ(copy.Get_Capacity(), 16u);
  EXPECT_TRUE(copy.Get_Owns_Memory_Bit());
  EXPECT_EQ(Contents(copy), Contents(source));
  EXPECT_NE(copy.Get_Items(), source.Get_Items());

  DynamicArrayClass<TypeParam> assigned;
  Fill(assigned, 30);
  assigned = source;
  // Assignment frees the old block first, so the 30 slots shrink to the source's 16 instead of
  // being reused.
  EXPECT_EQ(assigned.Get_Capacity(), 16u);
  EXPECT_TRUE(assigned.Get_Owns_Memory_Bit());
  EXPECT_EQ(Contents(assigned), Contents(source));
  auto& self = assigned;
  // Without the self check, operator= would free the elements it is about to copy. The reference
  // keeps compilers from warning about a plain self-assignment.
  assigned = self;
  EXPECT_EQ(Contents(assigned), Contents(source));

  DynamicArrayClass<TypeParam> empty;
  empty.Set_Owns_Memory_Bit(true);
  // A source with capacity 0 allocates nothing, yet its flag is still taken over.
  assigned = empty;
  EXPECT_EQ(assigned.Get_Items(), nullptr);
  EXPECT_EQ(assigned.Get_Count(), 0);
  EXPECT_TRUE(assigned.Get_Owns_Memory_Bit());
}

TYPED_TEST(DynamicArrayTest, AppendResizesToBothCounts) {
  DynamicArrayClass<TypeParam> array(50);
  Fill(array, 2);
  DynamicArrayClass<TypeParam> other;
  other.Add(Make<TypeParam>(5));
  other.Add(Make<TypeParam>(6));
  other.Add(Make<TypeParam>(7));
  array.Append(other);
  // Append resizes to 2 + 3 even though 50 slots were available, so it can shrink the capacity.
  EXPECT_EQ(array.Get_Capacity(), 5u);
  EXPECT_EQ(Contents(array), (Values<TypeParam>({0, 1, 5, 6, 7})));
  // Appending an array to itself is a no-op, not a doubling.
  array.Append(array);
  EXPECT_EQ(array.Get_Count(), 5);
}

TYPED_TEST(DynamicArrayTest, AddOfOwnElementWhileFull) {
  DynamicArrayClass<TypeParam> array;
  Fill(array, 10);
  ASSERT_EQ(array.Get_Capacity(), 10u);
  // The argument refers into the block that growth frees, so Add must copy the element before
  // growing.
  array.Add(array[3]);
  EXPECT_EQ(array[10], Make<TypeParam>(3));
}

TEST(DynamicArray, HeapFamilyStartsNewElementsZeroed) {
  DynamicArrayClass<int32_t> array;
  array.Resize(4, true);
  EXPECT_EQ(Contents(array), (std::vector<int32_t>{0, 0, 0, 0}));
  array[3] = 9;
  array.Resize(6, true);
  EXPECT_EQ(Contents(array), (std::vector<int32_t>{0, 0, 0, 9, 0, 0}));
}

TEST(DynamicArray, ObjectFamilyConstructsEverySlot) {
  CountedElement::Constructed = CountedElement::Destroyed = 0;
  {
    DynamicArrayClass<CountedElement> array(10);
    EXPECT_EQ(CountedElement::Constructed, 10);
    array.Resize(10);  // same capacity: nothing
    EXPECT_EQ(CountedElement::Constructed, 10);
    array.Add(CountedElement(4));
    array.Resize(20, false, false);  // contents not kept
    EXPECT_EQ(array.Get_Count(), 1);
    EXPECT_EQ(array[0].Value, -1);
    // The temporary passed to Add accounts for one destruction and the ten slots of the old block
    // for the rest.
    EXPECT_EQ(CountedElement::Destroyed, 11);
    array.Resize(0);
    EXPECT_EQ(CountedElement::Constructed, CountedElement::Destroyed);
  }
  EXPECT_EQ(CountedElement::Constructed, CountedElement::Destroyed);
}

// The string member puts Words in the object family, where make_unique value-initializes the
// slots; that zeroes the plain integers, which default initialization would leave indeterminate.
TEST(DynamicArray, ObjectFamilyNewRecordsAreCleared) {
  struct Words {
    int32_t A, B, C;
    std::string Name;
    bool operator==(const Words&) const = default;
  };
  DynamicArrayClass<Words> array;
  array.Resize(3, true);
  for (const Words& w : array) EXPECT_EQ(w, (Words{0, 0, 0, ""}));
}

TEST(SimpleClassContainer, CountedCircularList) {
  CountedElement::Constructed = CountedElement::Destroyed = 0;
  {
    SimpleClassContainer<CountedElement> list;
    EXPECT_TRUE(list.Is_Empty());
    EXPECT_EQ(list.begin(), list.end());
    for (int i = 0; i < 4; ++i) list.Add(i);
    EXPECT_EQ(list.Get_Count(), 4u);
    std::vector<int> seen;
    for (const CountedElement& t : list) seen.push_back(t.Value);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));

    auto it = list.begin();
    ++it;
    // Remove destroys the node, so the old iterator is dead and the loop position must come from
    // the return value.
    it = list.Remove(it);
    EXPECT_EQ(it->Value, 2);
    EXPECT_EQ(list.Get_Count(), 3u);
    seen.clear();
    const auto& const_list = list;
    for (const CountedElement& t : const_list) seen.push_back(t.Value);
    EXPECT_EQ(seen, (std::vector<int>{0, 2, 3}));
    list.Clear();
    EXPECT_TRUE(list.Is_Empty());
    EXPECT_EQ(CountedElement::Constructed, CountedElement::Destroyed);
    // The list stays usable after Clear, and this last element is left for the destructor to free.
    list.Add(9);
  }
  EXPECT_EQ(CountedElement::Constructed, CountedElement::Destroyed);
}

// 0x7FFFFFFF elements of 8 bytes need 0x3FFFFFFF8 bytes. The string case goes through the separate
// check of the object family, made before any element is constructed.
TEST(DynamicArrayDeathTest, BlockBeyondThirtyTwoBitsStops) {
  EXPECT_DEATH(
      {
        DynamicArrayClass<uint64_t> array;
        array.Resize(0x7FFFFFFF);
      },
      DEATH_TEXT("allocation failed"));
  EXPECT_DEATH(
      {
        DynamicArrayClass<std::string> array;
        array.Resize(0x10000000);
      },
      DEATH_TEXT("allocation failed"));
}

TEST(DynamicArrayDeathTest, NegativeCapacityAndBadMoveAreFatal) {
  EXPECT_DEATH(
      {
        DynamicArrayClass<int32_t> array;
        array.Resize(-1);
      },
      "");
  EXPECT_DEATH(
      {
        DynamicArrayClass<int32_t> array(4);
        array.Move_Items(2, 0, 3);
      },
      "");
}
