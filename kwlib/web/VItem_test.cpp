/*
 * Exercises the VItem value type: how its type changes under push, add and index calls, which
 * insertions it refuses, and how copies, Assign and Take treat the tree and its parent links.
 * Small scenarios are lambdas in one table that a single test runs in turn, while longer ones have
 * tests of their own. Each scenario builds its own values, so they share no state and can run in
 * any order.
 */
#include "web/VItem.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// One row of the table: the name only labels failures, the check holds the assertions.
struct ModelCase {
  const char* name;
  std::function<void()> check;
};

// An ASSERT that fails inside a lambda returns from that lambda only, so the loop still goes on to
// the rows after it.
TEST(VItemTest, ValueModelCases) {
  const ModelCase cases[] = {
      {"default is none; Push_Int64 makes an array, Add_Bool an object",
       [] {
         VItem a;
         EXPECT_EQ(a.Get_Type(), VItem::TYPE_NONE);
         EXPECT_TRUE(a.Push_Int64(5));
         ASSERT_EQ(a.Get_Type(), VItem::TYPE_ARRAY);
         ASSERT_EQ(a.Array_Ptr()->size(), 1u);
         int64_t n = 0;
         EXPECT_TRUE(a.Get_Int64_At(0, n));
         EXPECT_EQ(n, 5);
         VItem o;
         EXPECT_TRUE(o.Add_Bool("a", true));
         ASSERT_EQ(o.Get_Type(), VItem::TYPE_OBJECT);
         EXPECT_EQ(o.Object_Ptr()->size(), 1u);
       }},
      {"Push_Back on a string and Add_Member on an array leave them unchanged",
       [] {
         VItem s;
         s.Set_String("abc");
         EXPECT_FALSE(s.Push_Back(VItem(int64_t(1))));
         ASSERT_EQ(s.Get_Type(), VItem::TYPE_STRING);
         EXPECT_EQ(*s.String_Ptr(), "abc");
         VItem a;
         a.Push_Int64(1);
         EXPECT_FALSE(a.Add_Member("k", VItem(true)));
         ASSERT_EQ(a.Get_Type(), VItem::TYPE_ARRAY);
         EXPECT_EQ(a.Array_Ptr()->size(), 1u);
       }},
      {"an element with a parent link is refused, its copy accepted; none refused",
       [] {
         VItem a;
         a.Push_Int64(7);
         // Points into the array's own storage, so a must not grow while this reference is in use.
         VItem& element = a[0u];
         ASSERT_NE(element.Get_Parent(), nullptr);
         VItem b;
         EXPECT_FALSE(b.Push_Back(element));
         // The refused push must not have turned b into an empty array on the way.
         EXPECT_TRUE(b.Is_None());
         EXPECT_TRUE(b.Push_Back(VItem(element)));
         EXPECT_FALSE(b.Push_Back(VItem()));
         EXPECT_EQ(b.Array_Ptr()->size(), 1u);
       }},
      {"Add_Member never replaces; operator[] with assignment does",
       [] {
         VItem o;
         EXPECT_TRUE(o.Add_Int64("k", 1));
         EXPECT_FALSE(o.Add_Int64("k", 2));
         int64_t n = 0;
         EXPECT_TRUE(o.Get_Int64("k", n));
         EXPECT_EQ(n, 1);
         o["k"] = int64_t(2);
         EXPECT_TRUE(o.Get_Int64("k", n));
         EXPECT_EQ(n, 2);
       }},
      {"typed reads do not convert",
       [] {
         VItem o;
         o.Add_Int64("n", 3);
         double d = -1;
         EXPECT_FALSE(o.Get_Double("n", d));
         // The preset -1 shows that a failed read leaves the output alone.
         EXPECT_EQ(d, -1);
         int64_t n = 0;
         EXPECT_TRUE(o.Get_Int64("n", n));
         EXPECT_EQ(n, 3);
         VItem a;
         a.Push_WString(u"w");
         KW_string s = "untouched";
         EXPECT_FALSE(a.Get_String_At(0, s));
         EXPECT_EQ(s, "untouched");
         KW_wstring w;
         EXPECT_TRUE(a.Get_WString_At(0, w));
         EXPECT_EQ(w, u"w");
         EXPECT_FALSE(a.Get_WString_At(1, w));
       }},
      {"Get_Item_At and Get_Member succeed on none",
       [] {
         VItem a;
         a[1u] = int64_t(4);  // element 0 stays none
         // Starts as a bool, so that being none afterwards proves the read overwrote it.
         VItem out(true);
         EXPECT_TRUE(a.Get_Item_At(0, out));
         EXPECT_TRUE(out.Is_None());
         VItem o;
         // Indexing alone is enough to create the member, which stays none.
         o["m"];
         out.Set_Bool(true);
         EXPECT_TRUE(o.Get_Member("m", out));
         EXPECT_TRUE(out.Is_None());
         // A missing member fails, unlike one that is present but none.
         EXPECT_FALSE(o.Get_Member("x", out));
       }},
      {"operator[](3) on an integer leaves an array of four none",
       [] {
         VItem v(int64_t(9));
         // Index 3 needs four elements; the integer 9 is dropped when the value becomes an array.
         v[3u];
         ASSERT_EQ(v.Get_Type(), VItem::TYPE_ARRAY);
         ASSERT_EQ(v.Array_Ptr()->size(), 4u);
         for (const VItem& e : *v.Array_Ptr()) EXPECT_TRUE(e.Is_None());
       }},
      {"Find and Find_Recursive",
       [] {
         VItem a;
         a.Push_Int64(1);
         EXPECT_TRUE(a.Find("x").Is_None());
         EXPECT_EQ(a.Get_Type(), VItem::TYPE_ARRAY);
         VItem o;
         o.Add_Int64("y", 1);
         EXPECT_TRUE(o.Find("x").Is_None());
         VItem inner;
         inner.Add_Int64("x", 42);
         VItem outer;
         outer.Push_Int64(0);
         outer.Push_Back(inner);
         // The search has to pass the integer in element 0 and descend into the object in element
         // 1.
         const VItem* found = outer.Find_Recursive("x");
         ASSERT_NE(found, nullptr);
         EXPECT_EQ(found->Int64_Value(), 42);
         EXPECT_EQ(outer.Find_Recursive("z"), nullptr);
       }},
      {"Find_Recursive prefers an object's own member",
       [] {
         VItem deep;
         deep.Add_Int64("x", 2);
         VItem o;
         // The nested x is added first, yet the search must return the outer 1 and not the deeper
         // 2.
         o.Add_Member("a", deep);
         o.Add_Int64("x", 1);
         const VItem* found = o.Find_Recursive("x");
         ASSERT_NE(found, nullptr);
         EXPECT_EQ(found->Int64_Value(), 1);
       }},
      {"Take moves the string; Assign and Take from itself change nothing",
       [] {
         VItem s;
         s.Set_String("moved");
         // The address is kept to show that Take hands over the same string object instead of
         // copying it.
         const KW_string* storage = s.String_Ptr();
         VItem d;
         d.Take(s);
         EXPECT_TRUE(s.Is_None());
         EXPECT_EQ(d.String_Ptr(), storage);
         d.Assign(d);
         d.Take(d);
         ASSERT_EQ(d.String_Ptr(), storage);
         EXPECT_EQ(*d.String_Ptr(), "moved");
       }},
      {"after growth every element has a null parent link",
       [] {
         VItem a;
         a.Push_Int64(0);
         // Pushing until the size passes this capacity forces a reallocation on the last push:
         // from a capacity of 1, one push brings the size to 2.
         const size_t capacity = a.Array_Ptr()->capacity();
         while (a.Array_Ptr()->size() <= capacity) a.Push_Int64(1);
         // The elements that moved lost their links; the one just stored has its own.
         const VItemArray& array = *a.Array_Ptr();
         // Stops one short of the end, because the last element is checked separately below.
         for (size_t i = 0; i + 1 < array.size(); ++i) EXPECT_EQ(array[i].Get_Parent(), nullptr) << i;
         EXPECT_EQ(array.back().Get_Parent(), &a);
         VItem b;
         b.Push_Back(array[0]);  // refused only when the link is set
         EXPECT_EQ(b.Get_Type(), VItem::TYPE_ARRAY);
       }},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(VItemTest, CopiesAreDeepAndIndependent) {
  VItem root;
  // Index 2 on a new member makes a list of three; element 0 is filled below and element 1 stays
  // none.
  root["list"][2u]["name"] = KW_string("n");
  root["w"] = KW_wstring(u"wide");
  root["list"][0u] = 1.5;
  VItem copy(root);
  // Changed after the copy was taken, so a copy that shared any of this branch would show the new
  // text.
  root["list"][2u]["name"] = KW_string("changed");
  KW_string name;
  VItemMap inner;
  ASSERT_TRUE(copy.Find("list").Get_Object_At(2, inner));
  EXPECT_EQ(*inner.at("name").String_Ptr(), "n");
  EXPECT_EQ(copy.Find("list").Find_Recursive("name")->Get_Parent(), nullptr);
  VItem assigned;
  assigned = copy;
  EXPECT_EQ(*assigned.Find("w").WString_Ptr(), u"wide");
  double d = 0;
  EXPECT_TRUE(assigned.Find("list").Get_Double_At(0, d));
  EXPECT_EQ(d, 1.5);
}

TEST(VItemTest, AssignAndTakeFromOwnChild) {
  // The source lives inside the destination: it must be read before the old tree goes.
  VItem a;
  a["k"]["deep"] = KW_string("text");
  // The tree shrinks by one level at each step: first the object under k replaces the whole, then
  // the string under deep does.
  a.Assign(a.Find("k"));
  ASSERT_EQ(a.Get_Type(), VItem::TYPE_OBJECT);
  EXPECT_EQ(*a.Find("deep").String_Ptr(), "text");
  a.Take(a["deep"]);
  ASSERT_EQ(a.Get_Type(), VItem::TYPE_STRING);
  EXPECT_EQ(*a.String_Ptr(), "text");
  VItem n;
  n[0u] = int64_t(5);
  // Reads the element through the array pointer, so the source is again owned by the value being
  // overwritten.
  n.Assign((*n.Array_Ptr())[0]);
  EXPECT_EQ(n.Get_Type(), VItem::TYPE_INT64);
  EXPECT_EQ(n.Int64_Value(), 5);
}

TEST(VItemTest, PushBackOfOwnElementCopy) {
  VItem a;
  a.Push_String("x");
  // A fresh copy of an own element, appended while the array may reallocate.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(a.Push_Back(VItem((*a.Array_Ptr())[0])));
  KW_string s;
  // One initial element plus 40 copies makes 41, so index 40 is the last one.
  EXPECT_TRUE(a.Get_String_At(40, s));
  EXPECT_EQ(s, "x");
}

TEST(VItemTest, SettersKeepParentLinkAndClearReleases) {
  VItem o;
  o.Add_String("s", "v");
  VItem& member = o["s"];
  const VItem* parent = member.Get_Parent();
  ASSERT_EQ(parent, &o);
  // Changing the value from a string to an integer must not detach it from its object.
  member.Set_Int64(3);
  EXPECT_EQ(member.Get_Parent(), parent);
  member.Clear();
  // A second Clear on an already cleared value has to be harmless.
  member.Clear();
  member.Set_Null();
  EXPECT_EQ(member.Get_Type(), VItem::TYPE_NULL);
}

}  // namespace
