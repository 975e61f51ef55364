/*
 * Tests the lists through Item, whose Id lets an order be compared as a vector of integers.
 * Forward and Backward follow the Next and Prev links separately, so damage to either direction
 * shows. Fixed scenarios cover refusals, lifetimes, node reuse and lost records, with
 * AssertRecorder counting the asserts raised. At the end ListModel applies random operations to
 * real lists and to plain lists of Ids, and compares the two after each step.
 */
#include "KWCore/MultiLinkedList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <vector>

#include "testing/AssertRecorder.h"

namespace {

// Corrupt_Memberships empties the map but leaves the nodes linked. An Item treated this way can no
// longer unlink itself when destroyed, so the list has to drop its node first.
struct Item : ListMembershipClass {
  explicit Item(int id = 0) : Id(id) {}
  int Id;
  // Simulates a member whose records were lost behind the lists' backs.
  void Corrupt_Memberships() { Memberships.Clear(true); }
};

using ItemList = MultiLinkedList<Item>;

std::vector<int> Forward(const ItemList& list) {
  std::vector<int> ids;
  for (Item* item : list) ids.push_back(item->Id);
  return ids;
}

// Steps with -- from the tail until it reaches the same sentinel that ends a forward walk.
std::vector<int> Backward(const ItemList& list) {
  std::vector<int> ids;
  for (auto it = list.Reverse_Begin(); !it.Is_End(); --it) ids.push_back((*it)->Id);
  return ids;
}

// Edge cases -------------------------------------------------------------------------

TEST(MultiLinkedListTest, AddingTwiceIsRefused) {
  ItemList list;
  Item a(1);
  EXPECT_TRUE(list.Add_Tail(&a));
  EXPECT_FALSE(list.Add_Tail(&a));
  EXPECT_FALSE(list.Add_Head(&a));
  EXPECT_EQ(list.Get_Count(), 1);
  EXPECT_FALSE(list.Add_Tail(nullptr));
  EXPECT_EQ(list.Remove(nullptr), nullptr);
}

TEST(MultiLinkedListTest, CopyOfAMemberIsInNoList) {
  ItemList list;
  Item original(1);
  list.Add_Tail(&original);
  Item copy = original;
  EXPECT_EQ(copy.Get_List_Count(), 0u);
  Item assigned(2);
  list.Add_Tail(&assigned);
  // Only Id is assigned, turning 2 into 1, which is why the final order reads 1, 1, 1.
  assigned = copy;  // keeps its own lists
  EXPECT_TRUE(list.Contains(&assigned));
  EXPECT_EQ(list.Get_Count(), 2);
  EXPECT_TRUE(list.Add_Tail(&copy));
  EXPECT_EQ(Forward(list), (std::vector<int>{1, 1, 1}));
}

TEST(MultiLinkedListTest, OrderOfAddsAndMiddleRemoval) {
  ItemList list;
  Item a(1), b(2), c(3), d(4), e(5);
  list.Add_Tail(&a);
  list.Add_Tail(&b);
  list.Add_Tail(&c);
  EXPECT_EQ(Forward(list), (std::vector<int>{1, 2, 3}));
  list.Add_Head(&d);
  EXPECT_EQ(Forward(list), (std::vector<int>{4, 1, 2, 3}));
  // Item 5 lands directly in front of item 3, so 4, 1, 2, 3 becomes 4, 1, 2, 5, 3.
  EXPECT_TRUE(list.Insert_Before(&e, &c));
  EXPECT_EQ(Forward(list), (std::vector<int>{4, 1, 2, 5, 3}));
  EXPECT_EQ(list.Remove(&b), &b);
  EXPECT_EQ(list.Remove(&b), nullptr);
  EXPECT_EQ(Forward(list), (std::vector<int>{4, 1, 5, 3}));
  // Reading backwards shows that the Prev links were also joined around the removed item 2.
  EXPECT_EQ(Backward(list), (std::vector<int>{3, 5, 1, 4}));
  EXPECT_EQ(list.Get_Head(), &d);
  EXPECT_EQ(list.Get_Tail(), &c);
  EXPECT_EQ(list.Get_Count(), 4);
  EXPECT_TRUE(list.Check_List());
}

TEST(MultiLinkedListTest, RemoveTail) {
  ItemList list;
  Item placeholder(9);
  // Starts out non-null so that the test can see Remove_Tail reset it on an empty list.
  Item* removed = &placeholder;
  EXPECT_FALSE(list.Remove_Tail(removed));
  EXPECT_EQ(removed, nullptr);

  Item a(1), b(2);
  list.Add_Tail(&a);
  list.Add_Tail(&b);
  ASSERT_TRUE(list.Remove_Tail(removed));
  EXPECT_EQ(removed, &b);
  EXPECT_FALSE(list.Contains(&b));
  EXPECT_EQ(b.Get_List_Count(), 0u);
  EXPECT_EQ(list.Get_Count(), 1);
}

TEST(MultiLinkedListTest, InsertBeforeAnAbsentAnchorChangesNothing) {
  ItemList list;
  ItemList other;
  Item member(1), anchor(2), present(3);
  // The anchor does have a membership, but under another list's key, so the lookup for this list
  // must still fail.
  other.Add_Tail(&anchor);
  list.Add_Tail(&present);
  EXPECT_FALSE(list.Insert_Before(&member, &anchor));
  EXPECT_EQ(member.Get_List_Count(), 0u);
  // Here the anchor is found and the refusal comes from the insert, which meets the existing
  // entry.
  EXPECT_FALSE(list.Insert_Before(&present, &present));  // already in the list
  EXPECT_EQ(Forward(list), (std::vector<int>{3}));
  EXPECT_TRUE(list.Insert_Before(&member, &present));
  EXPECT_EQ(Forward(list), (std::vector<int>{1, 3}));
}

TEST(MultiLinkedListTest, DestroyedMemberLeavesAllItsLists) {
  ItemList lists[3];
  Item keep_a(1), keep_b(2);
  auto doomed = std::make_unique<Item>(7);
  for (ItemList& list : lists) {
    // With checking on, each unlink during the member's destruction walks that list and would
    // raise an assert on a mismatch.
    list.Set_Check(true);
    list.Add_Tail(&keep_a);
    // Placed between two others, so leaving has to join both neighbours. Its node in the first
    // list is the embedded one, and the other two are allocated.
    list.Add_Tail(doomed.get());
    list.Add_Tail(&keep_b);
  }
  EXPECT_EQ(doomed->Get_List_Count(), 3u);
  AssertRecorder recorder;
  doomed.reset();
  EXPECT_EQ(recorder.Count(), 0u);
  for (ItemList& list : lists) {
    EXPECT_EQ(list.Get_Count(), 2);
    EXPECT_EQ(Forward(list), (std::vector<int>{1, 2}));
    EXPECT_TRUE(list.Check_List());
  }
}

TEST(MultiLinkedListTest, DestroyedListLeavesNoRecordInItsMembers) {
  Item a(1), b(2);
  ItemList survivor;
  // Joining this list first gives it the embedded node of a, so the inner list holds an allocated
  // one that its destructor must free.
  survivor.Add_Tail(&a);
  {
    ItemList list;
    list.Add_Tail(&a);
    list.Add_Tail(&b);
    EXPECT_EQ(a.Get_List_Count(), 2u);
  }
  EXPECT_EQ(a.Get_List_Count(), 1u);
  EXPECT_EQ(b.Get_List_Count(), 0u);
  EXPECT_TRUE(survivor.Contains(&a));

  // The untyped base empties itself too.
  {
    GenericMultiLinkedList generic;
    generic.Add_Tail(&b);
  }
  EXPECT_EQ(b.Get_List_Count(), 0u);
}

TEST(MultiLinkedListTest, MemberInManyListsGrowsAndShrinksItsMemberships) {
  constexpr int LISTS = 20;  // far past the inline slots
  std::vector<std::unique_ptr<ItemList>> lists;
  Item a(1);
  for (int i = 0; i < LISTS; ++i) {
    lists.push_back(std::make_unique<ItemList>());
    ASSERT_TRUE(lists.back()->Add_Tail(&a));
  }
  EXPECT_EQ(a.Get_List_Count(), uint32_t(LISTS));
  // Takes a out of lists 0, 2, 4 up to 18. The ten odd entries must still be found after each
  // erase has repaired the probe chain.
  for (int i = 0; i < LISTS; i += 2) EXPECT_EQ(lists[i]->Remove(&a), &a);
  for (int i = 0; i < LISTS; ++i) EXPECT_EQ(lists[i]->Contains(&a), i % 2 == 1) << i;
  a.Remove_From_All_Lists();
  EXPECT_EQ(a.Get_List_Count(), 0u);
  for (auto& list : lists) EXPECT_TRUE(list->Is_Empty());
  EXPECT_TRUE(lists[0]->Add_Tail(&a));  // usable again after the reset
}

// The first list a member joins uses the node inside it; leaving that list frees the
// embedded node for the next list while the other lists keep their own nodes.
TEST(MultiLinkedListTest, EmbeddedNodeIsReusedAcrossLists) {
  ItemList a, b, c;
  for (ItemList* list : {&a, &b, &c}) list->Set_Check(true);
  Item x(1), y(2);
  a.Add_Tail(&x);  // x's embedded node
  a.Add_Tail(&y);
  b.Add_Tail(&x);  // allocated
  b.Add_Head(&y);
  // Frees x's embedded node while its allocated node in b stays linked.
  EXPECT_EQ(a.Remove(&x), &x);
  c.Add_Tail(&y);
  c.Add_Head(&x);  // the embedded node again
  EXPECT_EQ(Forward(a), std::vector<int>({2}));
  EXPECT_EQ(Forward(b), std::vector<int>({2, 1}));
  EXPECT_EQ(Forward(c), std::vector<int>({1, 2}));
  EXPECT_EQ(Backward(c), std::vector<int>({2, 1}));
  EXPECT_EQ(b.Remove(&x), &x);
  // The embedded node of x is now in c, so this add allocates one.
  EXPECT_TRUE(a.Add_Tail(&x));
  EXPECT_EQ(Forward(a), std::vector<int>({2, 1}));
  x.Remove_From_All_Lists();
  EXPECT_EQ(Forward(a), std::vector<int>({2}));
  EXPECT_EQ(Forward(c), std::vector<int>({2}));
  EXPECT_TRUE(b.Add_Tail(&x));
  EXPECT_EQ(Forward(b), std::vector<int>({2, 1}));
}

TEST(MultiLinkedListTest, IteratorAtMember) {
  ItemList list;
  Item a(1), b(2), c(3), outsider(4);
  list.Add_Tail(&a);
  list.Add_Tail(&b);
  list.Add_Tail(&c);
  EXPECT_EQ(*list.Iterator_At(&b), &b);
  EXPECT_EQ(*++list.Iterator_At(&b), &c);
  EXPECT_EQ(*list.Reverse_Iterator_At(&b), &b);
  EXPECT_EQ(*--list.Reverse_Iterator_At(&b), &a);
  // An outsider has no node here, so the forward lookup falls back to the head and the reverse one
  // to the tail.
  EXPECT_EQ(*list.Iterator_At(&outsider), &a);
  EXPECT_EQ(*list.Reverse_Iterator_At(&outsider), &c);
  EXPECT_TRUE((++list.Iterator_At(&c)).Is_End());
}

// Both bases are needed to satisfy the constraint on Add_Tail_With_Ref.
struct CountedItem : ListMembershipClass, RefCountClass {
  ~CountedItem() override = default;
};

TEST(MultiLinkedListTest, AddTailWithRefTakesOneReference) {
  GenericMultiLinkedList list;
  RefCountPtr<CountedItem> item(new CountedItem);
  EXPECT_EQ(item->Get_Ref_Count(), 1);
  EXPECT_TRUE(list.Add_Tail_With_Ref(item.Get()));
  EXPECT_EQ(item->Get_Ref_Count(), 2);
  // A refused add must not take a reference, since the list holds the object once and its owner
  // would release only one.
  EXPECT_FALSE(list.Add_Tail_With_Ref(item.Get()));
  EXPECT_EQ(item->Get_Ref_Count(), 2);
  // The owner empties the list and releases what it took.
  ListMembershipClass* removed = nullptr;
  ASSERT_TRUE(list.Remove_Tail(removed));
  // The list hands back the membership base, so a downcast is needed to reach the reference count.
  // The smart pointer still holds one reference, so the object survives.
  static_cast<CountedItem*>(removed)->Release_Ref();
  EXPECT_EQ(item->Get_Ref_Count(), 1);
}

TEST(MultiLinkedListTest, TypeRecordAndHooks) {
  GenericMultiLinkedList generic;
  ItemList typed;
  HookedMultiLinkedList hooked;
  EXPECT_STREQ(generic.Get_Type()->Name, "GenericMultiLinkedList");
  EXPECT_EQ(generic.Get_Type()->Parent, nullptr);
  EXPECT_EQ(generic.Get_Type()->Name_Hash, FNV1_Hash("GenericMultiLinkedList"));
  // Neither derived kind overrides Get_Type, so all three return the address of the same record.
  EXPECT_EQ(typed.Get_Type(), generic.Get_Type());
  EXPECT_EQ(hooked.Get_Type(), generic.Get_Type());
  EXPECT_FALSE(hooked.Is_Removal_Target());
  Item a(1);
  hooked.Add_Tail(&a);
  hooked.On_Member_Detached(&a);  // nothing in the base
  EXPECT_TRUE(hooked.Contains(&a));
}

// A member that lost its record of a list: emptying reports it and still ends.
TEST(MultiLinkedListTest, EmptyingUnlinksAMemberWithoutARecord) {
  // Declared outside the inner scope so that the items outlive the list; the corrupt one could not
  // unlink itself.
  Item a(1), corrupt(2), c(3);
  AssertRecorder recorder;
  {
    ItemList list;
    list.Add_Tail(&a);
    list.Add_Tail(&corrupt);
    list.Add_Tail(&c);
    corrupt.Corrupt_Memberships();
    Item* removed = nullptr;
    ASSERT_TRUE(list.Remove_Tail(removed));
    EXPECT_EQ(removed, &c);
    // The tail is now the corrupt item: its node is dropped and the result is true, but no member
    // is reported.
    ASSERT_TRUE(list.Remove_Tail(removed));
    EXPECT_EQ(removed, nullptr);
    ASSERT_EQ(recorder.Count(), 1u);
    EXPECT_FALSE(recorder.Asserts()[0].Fatal);
    EXPECT_NE(recorder.Asserts()[0].Problem.find("no membership record"), std::string::npos);
    // Its map is empty and its embedded node was freed by the forced unlink, so it can join again.
    list.Add_Tail(&corrupt);
    corrupt.Corrupt_Memberships();
  }  // the destructor meets the corrupt member again
  EXPECT_EQ(recorder.Count(), 2u);
  EXPECT_EQ(a.Get_List_Count(), 0u);
  EXPECT_EQ(c.Get_List_Count(), 0u);
}

TEST(MultiLinkedListTest, CheckPassReportsInconsistency) {
  ItemList list;
  Item a(1), b(2);
  list.Set_Check(true);
  list.Add_Tail(&a);
  AssertRecorder recorder;
  a.Corrupt_Memberships();
  // The add itself succeeds; the walk after it reports a, which is still in the chain but has no
  // record of the list.
  list.Add_Tail(&b);
  EXPECT_EQ(recorder.Count(), 1u);
  EXPECT_FALSE(recorder.Asserts()[0].Fatal);
  EXPECT_FALSE(list.Check_List());
  // Left on, the check after unlinking b would report a as well, and the count below would be 2
  // instead of 1.
  list.Set_Check(false);
  recorder.Clear();
  // The list must be emptied here, because a is destroyed before the list and can no longer leave
  // it by itself.
  list.Remove_All();
  EXPECT_TRUE(list.Is_Empty());
  EXPECT_EQ(recorder.Count(), 1u);  // the corrupt member, reported while emptying
}

// Model test -------------------------------------------------------------------------

class ListModel {
 public:
  // Eight lists let one member outgrow the four inline slots of its map.
  static constexpr int LISTS = 8;
  static constexpr int MEMBERS = 40;

  ListModel() {
    for (int l = 0; l < LISTS; ++l) New_List(l);
    for (int m = 0; m < MEMBERS; ++m) New_Member(m);
  }

  // Draws all four numbers whatever the operation, so each step uses up the same amount of the
  // random sequence. Adds and inserts take 50 of the 100 values and single removals 30; the rest
  // replace or detach whole members and lists, with 94 to 99 falling through to New_List.
  void Step(std::mt19937& random) {
    const int op = int(random() % 100);
    const int l = int(random() % LISTS);
    const int m = int(random() % MEMBERS);
    const int other = int(random() % MEMBERS);
    if (op < 25) return Add(l, m, true);
    if (op < 35) return Add(l, m, false);
    if (op < 50) return Insert_Before(l, m, other);
    if (op < 70) return Remove(l, m);
    if (op < 80) return Remove_Tail(l);
    if (op < 90) return New_Member(m);
    if (op < 94) return Remove_From_All(m);
    New_List(l);
  }

  // A failed ASSERT only returns from this function, so the caller has to check for fatal failures
  // itself.
  void Verify() {
    for (int l = 0; l < LISTS; ++l) {
      const ItemList& list = *Lists[l];
      std::vector<int> expected(Order[l].begin(), Order[l].end());
      ASSERT_EQ(Forward(list), expected) << "list " << l;
      std::reverse(expected.begin(), expected.end());
      ASSERT_EQ(Backward(list), expected) << "list " << l;
      ASSERT_EQ(list.Get_Count(), int32_t(Order[l].size()));
      ASSERT_TRUE(list.Check_List());
    }
    for (int m = 0; m < MEMBERS; ++m) {
      uint32_t in_lists = 0;
      for (int l = 0; l < LISTS; ++l) {
        const bool expected = In(l, Members[m]->Id);
        in_lists += expected;
        ASSERT_EQ(Lists[l]->Contains(Members[m].get()), expected) << l << " " << m;
        ASSERT_EQ(Members[m]->Is_In_List(Lists[l].get()), expected);
      }
      // Equality here rules out leftover entries for lists that have since been destroyed.
      ASSERT_EQ(Members[m]->Get_List_Count(), in_lists);
      Members[m]->For_Each_List([&](GenericMultiLinkedList* list) {
        const auto found = std::find_if(Lists.begin(), Lists.end(),
                                        [&](const auto& owned) { return owned.get() == list; });
        ASSERT_NE(found, Lists.end());
      });
    }
  }

 private:
  bool In(int l, int id) const {
    return std::find(Order[l].begin(), Order[l].end(), id) != Order[l].end();
  }

  void Add(int l, int m, bool tail) {
    Item* item = Members[m].get();
    // Worked out before the call and from the model alone, so the list's answer is tested against
    // an independent one.
    const bool expected = !In(l, item->Id);
    const bool added = tail ? Lists[l]->Add_Tail(item) : Lists[l]->Add_Head(item);
    ASSERT_EQ(added, expected);
    if (!expected) return;
    if (tail)
      Order[l].push_back(item->Id);
    else
      Order[l].push_front(item->Id);
  }

  void Insert_Before(int l, int m, int a) {
    Item* item = Members[m].get();
    Item* anchor = Members[a].get();
    // When both indexes pick the same member the two conditions contradict each other, so a
    // refusal is expected.
    const bool expected = In(l, anchor->Id) && !In(l, item->Id);
    ASSERT_EQ(Lists[l]->Insert_Before(item, anchor), expected);
    if (expected)
      Order[l].insert(std::find(Order[l].begin(), Order[l].end(), anchor->Id), item->Id);
  }

  void Remove(int l, int m) {
    Item* item = Members[m].get();
    const bool expected = In(l, item->Id);
    ASSERT_EQ(Lists[l]->Remove(item), expected ? item : nullptr);
    // Does nothing when the Id is absent, so a refused removal needs no branch.
    Order[l].remove(item->Id);
  }

  void Remove_Tail(int l) {
    Item* removed = nullptr;
    ASSERT_EQ(Lists[l]->Remove_Tail(removed), !Order[l].empty());
    if (Order[l].empty()) return;
    ASSERT_NE(removed, nullptr);
    ASSERT_EQ(removed->Id, Order[l].back());
    Order[l].pop_back();
  }

  // Destroys the member in slot m (leaving every list) and puts a new one there.
  void New_Member(int m) {
    if (Members[m]) {
      for (auto& order : Order) order.remove(Members[m]->Id);
    }
    // The new Item exists before the assignment destroys the old one, whose destructor then leaves
    // its lists. A fresh Id keeps the newcomer from being taken for an earlier member.
    Members[m] = std::make_unique<Item>(NextId++);
  }

  void Remove_From_All(int m) {
    Members[m]->Remove_From_All_Lists();
    for (auto& order : Order) order.remove(Members[m]->Id);
  }

  // Destroys the list in slot l (its members stay) and puts a new, empty one there.
  void New_List(int l) {
    // The old list is destroyed by this assignment and erases itself from its members' maps.
    Lists[l] = std::make_unique<ItemList>();
    // Lists 0, 3 and 6 check themselves after each change; the others rely on Verify.
    Lists[l]->Set_Check(l % 3 == 0);
    Order[l].clear();
  }

  // Members outlive the lists' destruction order either way; declare lists last so
  // both orders get exercised by New_List and New_Member.
  std::unique_ptr<Item> Members[MEMBERS];
  std::list<int> Order[LISTS];
  // Sized up front with null pointers so that New_List can assign by index.
  std::vector<std::unique_ptr<ItemList>> Lists = std::vector<std::unique_ptr<ItemList>>(LISTS);
  int NextId = 1;
};

TEST(MultiLinkedListTest, RandomStepsMatchAModel) {
  AssertRecorder recorder;
  for (uint32_t seed : {1u, 2u, 3u}) {
    ListModel model;
    std::mt19937 random(seed);
    for (int step = 0; step < 4000; ++step) {
      model.Step(random);
      // Verifying after each step makes the message name the first step that went wrong, and the
      // fixed seed replays it.
      ASSERT_NO_FATAL_FAILURE(model.Verify()) << "seed " << seed << " step " << step;
    }
  }
  // Also covers the destruction of each model, which happens at the end of its seed's pass.
  EXPECT_EQ(recorder.Count(), 0u);
}

}  // namespace
