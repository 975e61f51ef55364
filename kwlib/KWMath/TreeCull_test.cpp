/*
 * Checks the culling tree by running its box, circle, frustum and ray queries and comparing each
 * result with a plain loop over the same objects. The loop reads each test object's own box and
 * the tree reads the copy held in its entry, so a test that moves an object has to keep the two
 * equal before it compares. Objects too close to a query's boundary are taken out of both sides,
 * because rounding may decide them either way. A structural walk over the nodes backs up the query
 * checks. The remaining tests cover limits, statistics, the scheduled task with its save and load,
 * and updates racing rebuilds.
 */
#include "KWMath/TreeCull.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "KWCore/CRC.h"
#include "KWFile/ChunkFile.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/SaveLoad.h"
#include "testing/KWMath/CullTestScene.h"
#include "KWSignal/TaskScheduler.h"
#include "testing/KWSignal/testdata/SignalTestSupport.h"
#include "testing/AssertRecorder.h"
#include "testing/TestDeadlines.h"

namespace {

using cull_test::ObjectSet;
using cull_test::TestObject;

// The last argument is the half-extent, so Cube(0, 0, 0, 5) spans -5 to 5 on each axis.
Box3 Cube(float x, float y, float z, float e) { return Box3(Vector3SIMD(x, y, z), Vector3SIMD(e, e, e)); }

// Copies the linked result into a set. Each entry has just one Next_Result link, so the next
// list-form query on the tree relinks the list; the copy has to be taken before that. A set drops
// repeats, so a walk longer than the set means that an object was listed twice.
ObjectSet List_Result(const TreeCullClass& tree) {
  ObjectSet out;
  size_t length = 0;
  for (TreeCullEntryClass* e = tree.Get_Result_Head(); e != nullptr; e = e->Next_Result, ++length) out.insert(e->Object);
  EXPECT_EQ(length, out.size()) << "an entry listed twice";
  return out;
}

// Turning the array into a set loses its order on purpose, since the comparisons ask only which
// objects were found. A size difference shows an object appended twice.
ObjectSet Array_Result(const std::vector<CullObjectClass*>& objects) {
  ObjectSet out(objects.begin(), objects.end());
  EXPECT_EQ(objects.size(), out.size());
  return out;
}

// Every entry sits in exactly one node, at its slot, inside that node's box.
void Check_Tree(TreeCullClass& tree, size_t registered) {
  // The walk uses its own stack, so a deep tree costs no call depth. A failing ASSERT here leaves
  // only this helper: the calling test carries on, and its later failures may just be consequences
  // of the first.
  size_t seen = 0;
  std::vector<TreeCullNodeClass*> stack{tree.Get_Root()};
  while (!stack.empty()) {
    TreeCullNodeClass* node = stack.back();
    stack.pop_back();
    for (uint32_t i = 0; i < node->Entries.size(); ++i) {
      TreeCullEntryClass* e = node->Entries[i];
      // Node and Slot are the way back from an entry to its place in the array, so both must agree
      // with where the walk found it. An entry present in two arrays fails here at one of them, as
      // it can name only one node and slot.
      ASSERT_EQ(e->Node, node);
      ASSERT_EQ(e->Slot, int32_t(i));
      for (int k = 0; k < 3; ++k) {
        // The tolerance grows with the node's coordinates: a Max of 3000 allows 3.0, while a Max
        // of 0.5 falls back to the floor of 0.001. The same slack serves both sides of the axis.
        const float slack = 1e-3f * std::max(1.0f, std::fabs(node->Box.Max(k)));
        ASSERT_GE(e->Box.Min(k), node->Box.Min(k) - slack);
        ASSERT_LE(e->Box.Max(k), node->Box.Max(k) + slack);
      }
      ++seen;
    }
    for (TreeCullNodeClass* child : node->Child) {
      if (child == nullptr) continue;
      ASSERT_EQ(child->Parent, node);
      stack.push_back(child);
    }
  }
  // The loop above proves only that the entries it reached are well placed. Comparing the count
  // with the caller's own number catches an entry that was lost from the nodes altogether.
  EXPECT_EQ(seen, registered);
  EXPECT_EQ(size_t(tree.Get_Object_Count()), registered);
}

// The camera stands 50 above the ground plane and looks at a random point on it. The view window
// is wider on one side (-0.5 to 0.6), so a mix-up of left and right planes isn't hidden by
// symmetry. The far distance equals world, so many objects lie beyond it.
Frustum Random_Frustum(std::mt19937& rng, float world) {
  std::uniform_real_distribution<float> u(-world, world);
  Matrix3d camera;
  camera.Look_At(Vector3SIMD(u(rng), u(rng), 50.0f), Vector3SIMD(u(rng), u(rng), 0.0f), 0.0f);
  Frustum f;
  f.Set_Perspective(camera, Vector2(-0.5f, -0.4f), Vector2(0.6f, 0.4f), 1.0f, world);
  return f;
}

// Builds the box that the circle query is expected to search: a square of half-width r around p in
// X and Y, reaching from height 0 up to p.Z. For p (0, 0, 5) and r 2 it runs from (-2, -2, 0) to
// (2, 2, 5), with centre (0, 0, 2.5) and half-extent (2, 2, 2.5). p.Z must not be negative, or the
// Z extent would be.
Box3 Circle_Query_Box(const Vector3SIMD& p, float r) {
  const Vector3SIMD lo(p.X - r, p.Y - r, 0.0f), hi(p.X + r, p.Y + r, p.Z);
  return Box3((lo + hi) * 0.5f, (hi - lo) * 0.5f);
}

// All query forms against the brute-force loop over the registered objects.
void Check_Queries(TreeCullClass& tree, const std::vector<TestObject*>& live, std::mt19937& rng, float world) {
  // With a world of 3000 the query centres lie within 3000 of the origin in X and Y, and the
  // half-extents run from 1 to 600.
  std::uniform_real_distribution<float> u(-world, world), s(1.0f, world * 0.2f);
  for (int q = 0; q < 12; ++q) {
    const Box3 query(Vector3SIMD(u(rng), u(rng), u(rng) * 0.1f), Vector3SIMD(s(rng), s(rng), s(rng)));
    ObjectSet brute, near;
    for (TestObject* o : live) {
      // near collects objects whose answer depends on the last bits of rounding. It is subtracted
      // from the expected and the found set alike, so such an object can neither fail nor satisfy
      // the check.
      if (cull_test::Near_Box_Boundary(query, o->Box)) near.insert(o);
      // Excluded objects are left out of the expected set, so a query that returns one fails the
      // comparison.
      if (!o->Excluded && Classify_Box_Box(query, o->Box) != CULL_OUTSIDE) brute.insert(o);
    }
    tree.Collect_Box(&query);
    ASSERT_EQ(cull_test::Without(List_Result(tree), near), cull_test::Without(brute, near)) << "box " << q;
    std::vector<CullObjectClass*> array;
    tree.Collect_Box_Objects(&query, array);
    ASSERT_EQ(cull_test::Without(Array_Result(array), near), cull_test::Without(brute, near));

    // Circle: the XY distance of the box centres on top of the box test.
    const Vector3SIMD p(u(rng), u(rng), std::fabs(u(rng)) * 0.2f);
    const float r = s(rng);
    const Box3 circle_box = Circle_Query_Box(p, r);
    brute.clear();
    near.clear();
    for (TestObject* o : live) {
      // The distance runs to the centre of the object's box and ignores its size. With r 2 around
      // the origin, a box centred at x 3 with half-extent 2 overlaps the search box, yet its
      // distance of 3 keeps it out.
      const float d = std::sqrt((o->Box.Center.X - p.X) * (o->Box.Center.X - p.X) +
                                (o->Box.Center.Y - p.Y) * (o->Box.Center.Y - p.Y));
      if (cull_test::Near_Box_Boundary(circle_box, o->Box)) near.insert(o);
      if (!o->Excluded && Classify_Box_Box(circle_box, o->Box) != CULL_OUTSIDE && d <= r) brute.insert(o);
    }
    tree.Collect_Circle(&p, &r);
    ASSERT_EQ(cull_test::Without(List_Result(tree), near), cull_test::Without(brute, near)) << "circle " << q;
  }
  for (int q = 0; q < 6; ++q) {
    const Frustum f = Random_Frustum(rng, world);
    ObjectSet brute, near;
    for (TestObject* o : live) {
      // Each object gets a mask of its own starting at zero, so that one object's classification
      // can't influence the next.
      uint32_t mask = 0;
      if (cull_test::Near_Frustum_Boundary(f, o->Box)) near.insert(o);
      if (!o->Excluded && Classify_Frustum_Box(f, o->Box, &mask) != CULL_OUTSIDE) brute.insert(o);
    }
    tree.Collect_Frustum(&f);
    ASSERT_EQ(cull_test::Without(List_Result(tree), near), cull_test::Without(brute, near)) << "frustum " << q;
    std::vector<CullObjectClass*> array;
    tree.Collect_Frustum_Objects(&f, array);
    ASSERT_EQ(cull_test::Without(Array_Result(array), near), cull_test::Without(brute, near));

    // Node form: each found object's node lies under an inside node, is a partly inside
    // leaf, or is an inner node (reported in neither list).
    std::vector<TreeCullNodeClass*> inside, partial;
    tree.Collect_Frustum_Nodes(&f, inside, partial);
    // First direction of the node check: no object that is clearly in view may be missing from
    // what the node form reports. Objects near the boundary are left out here too.
    for (CullObjectClass* o : cull_test::Without(brute, near)) {
      auto* e = static_cast<TreeCullEntryClass*>(o->Find_Cull_Entry(&tree));
      bool covered = std::find(partial.begin(), partial.end(), e->Node) != partial.end() ||
                     e->Node->Child[0] != nullptr;
      // An inside node stands for its whole subtree, so it is enough that the entry's node or some
      // ancestor is listed. The climb through Parent ends at the root, whose Parent is null.
      for (TreeCullNodeClass* n = e->Node; n != nullptr && !covered; n = n->Parent)
        covered = std::find(inside.begin(), inside.end(), n) != inside.end();
      ASSERT_TRUE(covered);
    }
    // Second direction: everything stored at or below a node reported as inside must itself touch
    // the frustum. Only boxes are asked about, so excluded objects are checked as well.
    for (TreeCullNodeClass* n : inside) {
      std::vector<TreeCullNodeClass*> stack{n};
      while (!stack.empty()) {
        TreeCullNodeClass* m = stack.back();
        stack.pop_back();
        for (TreeCullEntryClass* e : m->Entries) {
          uint32_t mask = 0;
          ASSERT_NE(Classify_Frustum_Box(f, e->Box, &mask), CULL_OUTSIDE);
        }
        for (TreeCullNodeClass* c : m->Child)
          if (c) stack.push_back(c);
      }
    }
  }
  for (int q = 0; q < 12; ++q) {
    const Segment3 ray(Vector3SIMD(u(rng), u(rng), u(rng) * 0.1f), Vector3SIMD(u(rng), u(rng), u(rng) * 0.1f));
    ObjectSet brute, near;
    for (TestObject* o : live) {
      if (cull_test::Near_Ray_Boundary(ray, o->Box)) near.insert(o);
      if (!o->Excluded && Ray_Hits_Box(o->Box, ray.Start, ray.Direction)) brute.insert(o);
    }
    tree.Collect_Ray(&ray);
    ASSERT_EQ(cull_test::Without(List_Result(tree), near), cull_test::Without(brute, near)) << "ray " << q;
    std::vector<CullObjectClass*> array;
    tree.Collect_Ray_Objects(&ray, array);
    ASSERT_EQ(cull_test::Without(Array_Result(array), near), cull_test::Without(brute, near));
  }
  // Collecting everything involves no geometry, so there is no boundary set and the match must be
  // exact.
  ObjectSet all;
  for (TestObject* o : live)
    if (!o->Excluded) all.insert(o);
  tree.Collect_All();
  ASSERT_EQ(List_Result(tree), all);
}

// Takes one tree through its whole life at several sizes, from a single object up to 5000,
// checking it before the first rebuild as well as after. The early check covers a tree grown by
// Add_Object alone, the later ones a built tree and the wear that updates, removals and re-adds
// put on it.
TEST(TreeCull, MatchesBruteForceThroughAddsMovesRemovesAndRebuilds) {
  for (const int count : {1, 7, 300, 5000}) {
    SCOPED_TRACE(count);
    // The seed depends on the count (7 gives 218), so each size gets its own random sequence and
    // doesn't depend on the sizes run before it.
    std::mt19937 rng(uint32_t(count) * 31u + 1u);
    const float world = 3000.0f;
    auto objects = cull_test::Make_Scene(rng, count, world);
    TreeCullClass tree(false);
    // live is the test's own record of what is registered. It has to change together with every
    // Add_Object and Remove_Object, because both checks measure the tree against it.
    std::vector<TestObject*> live;
    for (auto& o : objects) {
      tree.Add_Object(o.get());
      live.push_back(o.get());
    }
    Check_Tree(tree, live.size());
    Check_Queries(tree, live, rng, world);
    tree.Rebuild();
    Check_Tree(tree, live.size());
    Check_Queries(tree, live, rng, world);
    for (int round = 0; round < 3; ++round) {
      // Moves: small steps and jumps across the world, then removals and re-adds.
      std::uniform_real_distribution<float> step(-50.0f, 50.0f);
      for (TestObject* o : live) {
        // About a third of the objects move in each round, half of those by a small step and half
        // by a jump to a new random box. The object's own box is changed first and then handed to
        // the tree, which keeps the plain loop and the entry in step.
        if (rng() % 3 != 0) continue;
        if (rng() % 2 == 0) {
          o->Box.Center = o->Box.Center + Vector3SIMD(step(rng), step(rng), step(rng) * 0.1f);
        } else {
          o->Box = cull_test::Random_Box(rng, world, cull_test::Random_Kind(rng));
        }
        tree.Update_Object(o->Find_Cull_Entry(&tree), &o->Box);
      }
      Check_Tree(tree, live.size());
      Check_Queries(tree, live, rng, world);
      // The index advances only when nothing was erased. Erasing shifts the next object into
      // position i, and stepping on as well would skip it.
      for (size_t i = 0; i < live.size();) {
        if (rng() % 10 == 0) {
          tree.Remove_Object(live[i]);
          live.erase(live.begin() + long(i));
        } else {
          ++i;
        }
      }
      // Goes over all objects rather than live, so those removed in earlier rounds can also
      // return. A null entry is what tells that an object is not registered with this tree.
      for (auto& o : objects)
        if (o->Find_Cull_Entry(&tree) == nullptr && rng() % 2 == 0) {
          tree.Add_Object(o.get());
          live.push_back(o.get());
        }
      Check_Tree(tree, live.size());
      Check_Queries(tree, live, rng, world);
      // Rebuilding only after the middle round means that round 1 starts from a tree already worn
      // by round 0, while round 2 starts from a fresh one.
      if (round == 1) {
        tree.Rebuild();
        Check_Tree(tree, live.size());
      }
    }
  }
}

TEST(TreeCull, EdgeCases) {
  {  // Empty tree: nothing found; a rebuild keeps the depth and still counts.
    TreeCullClass tree(false);
    const Box3 all = Cube(0, 0, 0, 1e6f);
    tree.Collect_Box(&all);
    EXPECT_EQ(tree.Get_Result_Head(), nullptr);
    KW_string line;
    // The statistics are shared by all trees and formatting resets the rebuild counter. This call
    // discards earlier counts, so that ReB(1) below can come only from the rebuild that follows.
    TreeCullClass::Format_Statistics(line);
    tree.Rebuild();
    EXPECT_EQ(tree.Get_Max_Depth(), 0);
    TreeCullClass::Format_Statistics(line);
    EXPECT_NE(line.find("ReB(1)"), KW_string::npos) << line;
  }
  {  // Three objects: no build below the root.
    TestObject a(Cube(0, 0, 0, 1)), b(Cube(10, 0, 0, 1)), c(Cube(20, 0, 0, 1));
    TreeCullClass tree(false);
    for (TestObject* o : {&a, &b, &c}) tree.Add_Object(o);
    tree.Rebuild();
    EXPECT_EQ(tree.Get_Max_Depth(), 0);
    EXPECT_EQ(tree.Get_Root()->Child[0], nullptr);
  }
  {  // Sixteen equal keys on the split axis (X, the root's longest): bucket 0, split 8 / 8
     // in array order.
    std::vector<std::unique_ptr<TestObject>> objects;
    TreeCullClass tree(false);
    for (int i = 0; i < 16; ++i) {
      // All centres have X 0 and differ only in Y, by 0.01 each, up to 0.15. The half-extent of
      // 100 makes X the longest side by far, so the split axis is the one on which every key is
      // the same.
      objects.push_back(std::make_unique<TestObject>(Box3(Vector3SIMD(0, float(i) * 0.01f, 0),
                                                          Vector3SIMD(100, 0.001f, 0.001f))));
      tree.Add_Object(objects.back().get());
    }
    tree.Set_Size_Limit_And_Rebuild(0, 0, 0, 1000.0f);
    TreeCullNodeClass* root = tree.Get_Root();
    ASSERT_NE(root->Child[0], nullptr);
    std::vector<CullObjectClass*> first;
    // The eight objects may be spread over further levels, so the whole subtree under the first
    // child is gathered instead of that child's own entries.
    std::vector<TreeCullNodeClass*> stack{root->Child[0]};
    while (!stack.empty()) {
      TreeCullNodeClass* n = stack.back();
      stack.pop_back();
      for (TreeCullEntryClass* e : n->Entries) first.push_back(e->Object);
      for (TreeCullNodeClass* c : n->Child)
        if (c) stack.push_back(c);
    }
    ASSERT_EQ(first.size(), 8u);
    for (int i = 0; i < 8; ++i)
      EXPECT_NE(std::find(first.begin(), first.end(), objects[size_t(i)].get()), first.end()) << i;
  }
  {  // Size limit: 1000.0 is sorted into the tree, 1000.01 stays in the root.
    std::vector<std::unique_ptr<TestObject>> objects;
    TestObject at_limit(Box3(Vector3SIMD(0, 0, 0), Vector3SIMD(1000.0f, 1, 1)));
    TestObject over(Box3(Vector3SIMD(0, 0, 0), Vector3SIMD(1000.01f, 1, 1)));
    TreeCullClass tree(false);
    // Eight small cubes spread over 21000 units give the build enough to split. With only a few
    // objects everything would stay in the root, and the limit would make no visible difference.
    for (int i = 0; i < 8; ++i) {
      objects.push_back(std::make_unique<TestObject>(Cube(float(i) * 3000.0f, 0, 0, 1)));
      tree.Add_Object(objects.back().get());
    }
    tree.Add_Object(&at_limit);
    tree.Add_Object(&over);
    tree.Rebuild();
    // Looks the node up at the time of the call, because a rebuild changes which node an entry
    // belongs to.
    auto node_of = [&](TestObject& o) { return static_cast<TreeCullEntryClass*>(o.Find_Cull_Entry(&tree))->Node; };
    EXPECT_NE(node_of(at_limit), tree.Get_Root());
    EXPECT_EQ(node_of(over), tree.Get_Root());
  }
  {  // Updates: 150000.0 applied, 150000.5 and non-finite values dropped.
    TestObject o(Cube(0, 0, 0, 1));
    TreeCullClass tree(false);
    tree.Add_Object(&o);
    CullEntryClass* entry = o.Find_Cull_Entry(&tree);
    auto stored = [&] { return static_cast<TreeCullEntryClass*>(entry)->Box.Center.X; };
    // The cases run in order on the same entry, and a dropped update must leave the previous value
    // standing, so expected_x repeats the last accepted one. A float near 150000 has steps of
    // 1/64, so 150000.5 is held exactly and really lies past the limit. The last case has a
    // harmless centre and fails by its extent alone.
    const struct {
      Box3 box;
      float expected_x;
    } cases[] = {{Cube(150000.0f, 0, 0, 1), 150000.0f}, {Cube(150000.5f, 0, 0, 1), 150000.0f},
                 {Cube(NAN, 0, 0, 1), 150000.0f},       {Cube(5, 0, 0, INFINITY), 150000.0f},
                 {Cube(-150000.0f, 0, 0, 1), -150000.0f}, {Cube(0, 0, 0, -150001.0f), -150000.0f}};
    for (const auto& c : cases) {
      tree.Update_Object(entry, &c.box);
      EXPECT_EQ(stored(), c.expected_x);
    }
  }
  {  // Adding twice registers once.
    // The second Add_Object must not make another entry, and the second Remove_Object must find
    // nothing to do. A count of 2 or -1 would show a repeat being taken at face value.
    TreeCullClass tree(false);
    TestObject o(Cube(0, 0, 0, 1));
    tree.Add_Object(&o);
    tree.Add_Object(&o);
    EXPECT_EQ(tree.Get_Object_Count(), 1);
    tree.Remove_Object(&o);
    tree.Remove_Object(&o);
    EXPECT_EQ(tree.Get_Object_Count(), 0);
    EXPECT_EQ(o.Get_Cull_Entries(), nullptr);
  }
  {  // Seventeen in one node ask for a rebuild; sixteen do not.
    std::vector<std::unique_ptr<TestObject>> objects;
    TreeCullClass tree(false);
    // Nothing has been built, so all cubes gather in the root. The flag is checked after each
    // addition: at i 15 the node holds sixteen and the flag is still clear, at i 16 the
    // seventeenth sets it.
    for (int i = 0; i < 17; ++i) {
      objects.push_back(std::make_unique<TestObject>(Cube(float(i), 0, 0, 1)));
      tree.Add_Object(objects.back().get());
      EXPECT_EQ(tree.Get_Needs_Rebuild(), i == 16) << i;
    }
  }
}

TEST(TreeCull, SmallMovesAfterARebuildStayInTheirNode) {
  std::mt19937 rng(3);
  auto objects = cull_test::Make_Scene(rng, 400, 2000.0f);
  TreeCullClass tree(false);
  for (auto& o : objects) {
    // The extents are changed before the object is added, so the entry starts with the same box as
    // the object. Half-extents of 2 are also far below the size limit, so no object is held in the
    // root for its size.
    o->Box.Extent = Vector3SIMD(2, 2, 2);
    tree.Add_Object(o.get());
  }
  tree.Rebuild();
  KW_string line;
  // Clears the shared counters after the build, so that Ch counts just the moves made below.
  TreeCullClass::Format_Statistics(line);
  // An entry touching its node's content edge may move a bit less than a tenth of the
  // node's half-extent before inflation.
  for (auto& o : objects) {
    auto* e = static_cast<TreeCullEntryClass*>(o->Find_Cull_Entry(&tree));
    // An entry in the root has no ancestor to move up to, so its staying there would prove
    // nothing.
    if (e->Node == tree.Get_Root()) continue;
    // Undoes the 1.1 inflation to get the half-extent of the node's contents. Contents of 100 give
    // a node of 110, which leaves a margin of 10 on each side; a step of 0.099 times 100 is 9.9
    // and stays inside even for an entry at the very edge.
    const float before = e->Node->Box.Extent.X / 1.1f;
    Box3 moved = o->Box;
    moved.Center.X += before * 0.099f * (rng() % 2 ? 1.0f : -1.0f);
    TreeCullNodeClass* node = e->Node;
    tree.Update_Object(e, &moved);
    EXPECT_EQ(e->Node, node);
  }
  TreeCullClass::Format_Statistics(line);
  EXPECT_NE(line.find("Ch(0)"), KW_string::npos) << line;
}

TEST(TreeCull, StatisticsAndUpdateAllTrees) {
  KW_string line;
  TreeCullClass::Format_Statistics(line);
  TestObject a(Cube(0, 0, 0, 1)), b(Cube(1e4f, 0, 0, 1));
  // This tree is registered, unlike those in the other tests, because Update_All_Trees at the end
  // has to reach it.
  TreeCullClass tree(true);
  tree.Add_Object(&a);
  tree.Add_Object(&b);
  const Box3 query = Cube(0, 0, 0, 5);
  // The box query and the circle query are both counted under Bx, which is why the line below
  // expects 2 there.
  tree.Collect_Box(&query);
  const Vector3SIMD p(0, 0, 5);
  const float r = 2.0f;
  tree.Collect_Circle(&p, &r);
  const Segment3 ray(Vector3SIMD(-10, 0, 0), Vector3SIMD(10, 0, 0));
  tree.Collect_Ray(&ray);
  tree.Collect_All();
  // The target lies within the update limit, so the move is accepted. One of two objects changing
  // node is more than a fifth, so this move also raises the rebuild request that the end of the
  // test depends on.
  const Box3 far_away = Cube(-5e4f, 0, 0, 1);
  tree.Update_Object(a.Find_Cull_Entry(&tree), &far_away);  // leaves its node: Ch
  TreeCullClass::Format_Statistics(line);
  EXPECT_NE(line.find("TreeCull ("), KW_string::npos);
  EXPECT_NE(line.find("Ry(1) Bx(2) Fr(0) Ch(1) ReB(0)"), KW_string::npos) << line;
  EXPECT_NE(line.find("MaxR(2) All(1)\n"), KW_string::npos) << line;
  // Cuts out the object count as text, without its closing bracket. The second formatting must
  // show the same text, since this number is a running total and not among the counters that are
  // reset.
  const size_t ob = line.find("Ob(");
  const std::string ob_text = line.substr(ob, line.find(')', ob) - ob);
  TreeCullClass::Format_Statistics(line);
  EXPECT_NE(line.find("Ry(0) Bx(0) Fr(0) Ch(0) ReB(0)"), KW_string::npos) << line;
  EXPECT_NE(line.find(ob_text), KW_string::npos) << line;
  EXPECT_NE(line.find("All(0)"), KW_string::npos) << line;

  // Update_All_Trees: strictly more than 1000 ms after the last rebuild.
  ASSERT_TRUE(tree.Get_Needs_Rebuild());
  // The gap is measured from the tree's initial rebuild time: 1000 ms is not strictly more than
  // the interval, so the request stays open, and 1001 ms is.
  TreeCullClass::Update_All_Trees(KWTimeType::From_UInt64(1000));
  EXPECT_TRUE(tree.Get_Needs_Rebuild());
  TreeCullClass::Update_All_Trees(KWTimeType::From_UInt64(1001));
  EXPECT_FALSE(tree.Get_Needs_Rebuild());
  EXPECT_EQ(tree.Get_Last_Rebuild_Time().Get_UInt64(), 1001u);
}

class ServiceTaskTest : public ::testing::Test {
 protected:
  // The save and load tables are static, so keys, requests and held objects would carry over into
  // the next test. Clearing them here also covers a test that an ASSERT ended early.
  void TearDown() override { SaveLoadClass::Reset(); }
};

TEST_F(ServiceTaskTest, FactoryKeyAndService) {
  EXPECT_TRUE(Register_Tree_Cull_Service_Task_Factory());
  EXPECT_EQ(TreeCullServiceTask().Get_Factory_Key(), CRC_String("TreeCullServiceTask"));
  EXPECT_STREQ(TreeCullServiceTask().Get_Factory_Key_Verbose(), "TreeCullServiceTask");
  ScheduledTaskClass* made = Create_Scheduled_Task(CRC_String("TreeCullServiceTask"));
  // A dynamic_cast of a null pointer gives null, so this one check covers both a factory that made
  // nothing and one that made another type.
  ASSERT_NE(dynamic_cast<TreeCullServiceTask*>(made), nullptr);
  made->Add_Ref();
  made->Release_Ref();

  std::vector<std::unique_ptr<TestObject>> objects;
  TreeCullClass tree(false);
  // Seventeen entries in the root raise the rebuild request, so that the task has work to do when
  // it is serviced.
  for (int i = 0; i < 17; ++i) {
    objects.push_back(std::make_unique<TestObject>(Cube(float(i), 0, 0, 1)));
    tree.Add_Object(objects.back().get());
  }
  auto* task = new TreeCullServiceTask;
  // The test holds its own reference to each task. They can then be inspected whatever the
  // scheduler does with its own, and are released only after the scheduler is gone.
  task->Add_Ref();
  auto* idle = new TreeCullServiceTask;  // no tree: only reschedules
  idle->Add_Ref();
  {
    TaskScheduler scheduler(4, KWTimeType::From_UInt64(10), false);
    task->Tree = &tree;
    task->Set_Service_Time(KWTimeType::From_UInt64(100));
    idle->Set_Service_Time(KWTimeType::From_UInt64(100));
    ASSERT_TRUE(scheduler.Schedule_Task(task));
    ASSERT_TRUE(scheduler.Schedule_Task(idle));
    // Both tasks were due at 100 and are serviced at 200. The rebuild time must be 200, and the
    // next run 200 plus 1000, which is 1200. Counting from the due time would give 1100 and fail
    // the check below.
    scheduler.Service(KWTimeType::From_UInt64(200));
    EXPECT_FALSE(tree.Get_Needs_Rebuild());
    EXPECT_EQ(tree.Get_Last_Rebuild_Time().Get_UInt64(), 200u);
    EXPECT_TRUE(task->Is_Scheduled());
    EXPECT_TRUE(idle->Is_Scheduled());
    EXPECT_GE(task->Get_Service_Time().Get_UInt64(), 1200u);
    scheduler.Reset();
  }
  task->Release_Ref();
  idle->Release_Ref();
}

TEST_F(ServiceTaskTest, SaveAndLoadRelinkTheTree) {
  ASSERT_TRUE(Register_Tree_Cull_Service_Task_Factory());
  TreeCullClass tree(false);
  TreeCullServiceTask saved;
  saved.Tree = &tree;
  saved.Set_Service_Time(KWTimeType::From_UInt64(4242));
  MemoryFileClass file;
  uint32_t key = 0;
  {
    ChunkFile::ChunkFileWriterClass writer(&file, ChunkFile::CHUNK_FLAG_TYPED);
    ASSERT_TRUE(writer.Open_Chunk("TASK", 7));
    ASSERT_TRUE(saved.Save(writer, SaveOptionsClass(true)));
    ASSERT_TRUE(writer.Close_Chunk());
    ASSERT_TRUE(writer.Finish());
    // The key is read after the save and before the saved objects are cleared, so it is the one
    // written into the file. Zero stands for no object, hence the check that it isn't zero.
    key = SaveLoadClass::Get_Save_Key(&tree);
    SaveLoadClass::Clear_Saved_Objects();
  }
  ASSERT_NE(key, 0u);
  const std::vector<uint8_t> bytes(file.Get_Buffer(), file.Get_Buffer() + file.Size());
  // Loads the same bytes each time, with or without an object registered for the key. The order
  // matters: Load files the request, registration supplies the address, and the fixups then write
  // Tree, so the pointer means nothing before that last step.
  auto load = [&](bool register_tree, TreeCullClass* anew) {
    MemoryFileClass in;
    in.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
    ChunkFile::ChunkFileReaderClass reader(&in);
    EXPECT_TRUE(reader.Open_Chunk());
    // Reference counted: the load holds it until the fixups are done with it.
    RefCountPtr<TreeCullServiceTask> loaded(new TreeCullServiceTask);
    // The value is neither null nor the new tree, so both expected outcomes prove that the pointer
    // was written. It is never dereferenced.
    loaded->Tree = reinterpret_cast<TreeCullClass*>(uintptr_t(16));  // replaced by the load
    EXPECT_TRUE(loaded->Load(reader, SaveOptionsClass()));
    reader.Close_Chunk();
    if (register_tree) SaveLoadClass::Register_Pointer(key, anew);
    SaveLoadClass::Process_Pointer_Fixups(nullptr);
    EXPECT_EQ(loaded->Get_Service_Time().Get_UInt64(), 4242u);
    TreeCullClass* result = loaded->Tree;
    // Forgets the registered key. Otherwise the second call would still find the tree from the
    // first and could not test an unknown key.
    SaveLoadClass::Reset();
    return result;
  };
  TreeCullClass anew(false);
  EXPECT_EQ(load(true, &anew), &anew);
  AssertRecorder asserts;  // an unknown key is reported, not fatal
  EXPECT_EQ(load(false, nullptr), nullptr);
}

// A task's tree key repeated in its file, plain or deflated (where a repeat costs well
// under a byte), files one fixup and one hold for the load, whatever the count; the
// last key read names the tree, as the fixups of every key filed in order did.
TEST_F(ServiceTaskTest, RepeatedTreeKeysFileOneFixupForTheLoad) {
  TreeCullClass nine(false);
  TreeCullClass eleven(false);
  struct Case {
    const char* Name;
    uint32_t Flags;
    std::vector<uint32_t> Keys;
    int Repeats;
    TreeCullClass* Tree;
  };
  // In the last case the zero key must not clear the tree: 11 is the last key that names one. Both
  // trees are registered below, so the result shows which key was used.
  const Case cases[] = {
      {"one key", ChunkFile::CHUNK_FLAG_TYPED, {9}, 1, &nine},
      {"a key 100,000 times", ChunkFile::CHUNK_FLAG_TYPED, {9}, 100000, &nine},
      {"a key 100,000 times, deflated", ChunkFile::CHUNK_ENCODING_ZLIB, {9}, 100000, &nine},
      {"two keys then none", 0, {9, 11, 0}, 1, &eleven},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryFileClass file;
    {
      ChunkFile::ChunkFileWriterClass writer(&file, c.Flags);
      // The tree chunk is written by hand, since the task's own Save writes the key just once.
      // Each && stops at the first failed write, so ok carries any failure to the single check
      // after the loop.
      bool ok = writer.Open_Chunk("TASK", 7) && writer.Open_Chunk("TREE", 1);
      for (int i = 0; i < c.Repeats; ++i) {
        for (uint32_t key : c.Keys) {
          ok = ok && writer.Open_Micro_Chunk("KEY", 0) && writer.Write_Pointer(key) && writer.Close_Micro_Chunk();
        }
      }
      ASSERT_TRUE(ok && writer.Close_Chunk() && writer.Close_Chunk() && writer.Finish());
    }
    MemoryFileClass in;
    in.Copy_From_Buffer(file.Get_Buffer(), uint32_t(file.Size()));
    ChunkFile::ChunkFileReaderClass reader(&in);
    ASSERT_TRUE(reader.Open_Chunk());
    RefCountPtr<TreeCullServiceTask> loaded(new TreeCullServiceTask);
    EXPECT_TRUE(loaded->Load(reader, SaveOptionsClass()));
    reader.Close_Chunk();
    // Both counts are taken before the fixups run, while the request and the hold are still
    // pending. The Reset at the end of each case brings them back to zero for the next.
    EXPECT_EQ(SaveLoadClass::Get_Request_Count(), 1u);
    EXPECT_EQ(SaveLoadClass::Get_Held_Object_Count(), 1u);
    SaveLoadClass::Register_Pointer(9, &nine);
    SaveLoadClass::Register_Pointer(11, &eleven);
    SaveLoadClass::Process_Pointer_Fixups(nullptr);
    EXPECT_EQ(loaded->Tree, c.Tree);
    SaveLoadClass::Reset();
  }
}

// A scheduler file whose bucket 1 holds a tree-cull task naming tree key 9, then a
// second bucket list numbered 350: the load fails after the task filed its fixup.
bool Write_Task_Then_Bad_Bucket(ChunkFile::ChunkFileWriterClass& w) {
  // Writes one number in its own micro chunk. Like the rest of this function it stops at the first
  // failure, and the result is passed up through ok.
  auto micro_u64 = [&](uint8_t id, uint64_t value) {
    return w.Open_Micro_Chunk(id) && w.Write_UInt64(value) && w.Close_Micro_Chunk();
  };
  auto bucket = [&](uint64_t number) { return w.Open_Chunk(4) && micro_u64(7, number) && w.Close_Chunk(); };
  bool ok = w.Open_Chunk(0) && micro_u64(0, MAX_PRIORITY_CACHE) && w.Open_Micro_Chunk(5) &&
            w.Write_Time(KWTimeType::From_UInt64(10)) && w.Close_Micro_Chunk() && w.Close_Chunk();
  // Opens the container (2) and the first bucket list (3), which names bucket 1, then a task
  // record (5). Chunk 6 inside it carries the factory key from which the load creates the task.
  // The record and the list stay open for the task's data.
  ok = ok && w.Open_Chunk(2) && w.Open_Chunk(3) && bucket(1) && w.Open_Chunk(5) && w.Open_Chunk(6) &&
       w.Open_Micro_Chunk(8) && w.Write_UInt32(CRC_String("TreeCullServiceTask")) && w.Close_Micro_Chunk() &&
       w.Close_Chunk();
  // Chunk 7 holds what the task itself reads: its base data in chunk 0, then chunk 1 with the tree
  // key 9, the same layout that the task's Save produces.
  ok = ok && w.Open_Chunk(7) && w.Open_Chunk(0) && w.Open_Chunk(0) && micro_u64(3, 1) && w.Close_Chunk() &&
       w.Close_Chunk() && w.Open_Chunk(1) && w.Open_Micro_Chunk(0) && w.Write_Pointer(uint32_t(9)) &&
       w.Close_Micro_Chunk() && w.Close_Chunk() && w.Close_Chunk();
  // Closes the task record and the first bucket list, but not the container, so the second list
  // becomes its sibling. That order lets the load create the task and file its fixup before it
  // meets the bad number.
  ok = ok && w.Close_Chunk() && w.Close_Chunk();
  ok = ok && w.Open_Chunk(3) && bucket(MAX_PRIORITY_CACHE) && w.Close_Chunk();
  return ok && w.Close_Chunk();
}

TEST_F(ServiceTaskTest, AFailedSchedulerLoadKeepsTheTaskItsFixupWritesInto) {
  // The load creates the task from its factory key, so the factory has to be registered first.
  // Without it no task would exist and no fixup would be filed.
  ASSERT_TRUE(Register_Tree_Cull_Service_Task_Factory());
  const signal_test::Bytes fixture = signal_test::Read_Test_Data("scheduler_tree_task_then_bad_bucket.chunk");
  ASSERT_FALSE(fixture.empty());
  // Compares the stored file with what the writer above produces, so the two can't drift apart
  // unnoticed and the function remains a true description of the fixture.
  EXPECT_EQ(fixture, signal_test::Write_Chunk_File(0, Write_Task_Then_Bad_Bucket)) << "the layout the fixture holds";
  TreeCullClass tree(false);
  // Gives key 9 a real target, so that the fixup has an address to write into the task after the
  // failed load.
  SaveLoadClass::Register_Pointer(9, &tree);
  TaskScheduler scheduler(2, KWTimeType::From_UInt64(10), false);
  AssertRecorder asserts;
  EXPECT_FALSE(signal_test::Read_Chunk_File(fixture, [&](ChunkFile::ChunkFileReaderClass& r) {
    return scheduler.Load(r, SaveOptionsClass());
  }));
  EXPECT_EQ(scheduler.Get_Priority_Cache(1).Get_Count(), 0) << "the failed load dropped the task";
  // The fixup's owner, and the link the scheduler's load keeps to its fixups.
  EXPECT_EQ(SaveLoadClass::Get_Held_Object_Count(), 2u) << "the fixup's owner is held";
  // Wrote into the freed task before it was held.
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  // Reset lets go of the held objects, which is what finally allows the task to be freed; the
  // count of zero confirms it.
  SaveLoadClass::Reset();
  EXPECT_EQ(SaveLoadClass::Get_Held_Object_Count(), 0u);
}

TEST(TreeCull, EightUpdatersBesideRebuildsKeepTheTreeSound) {
  std::mt19937 rng(17);
  auto objects = cull_test::Make_Scene(rng, 2000, 2000.0f);
  TreeCullClass tree(false);
  for (auto& o : objects) tree.Add_Object(o.get());
  tree.Rebuild();
  std::atomic<bool> stop{false};
  // Counts calls, not accepted updates: one that is dropped because of a rebuild or a race over
  // the same entry still adds to it.
  std::atomic<int64_t> applied{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // A random generator must not be shared between threads without a lock, so each thread has
      // its own, seeded from 100 to 107.
      std::mt19937 local(uint32_t(t) + 100u);
      std::uniform_real_distribution<float> u(-2000.0f, 2000.0f), step(-60.0f, 60.0f);
      while (!stop.load()) {
        // Shared entries: every thread picks from all objects, mostly moving them near
        // their start (across node borders), now and then anywhere.
        TestObject* o = objects[local() % objects.size()].get();
        // The threads only read the object's box and change a copy, so that read needs no lock. It
        // also means that steps are always taken from the starting position and don't add up to a
        // drift.
        Box3 box = o->Box;
        if (local() % 16 == 0)
          box.Center = Vector3SIMD(u(local), u(local), u(local) * 0.1f);
        else
          box.Center = box.Center + Vector3SIMD(step(local), step(local), step(local) * 0.1f);
        tree.Update_Object(o->Find_Cull_Entry(&tree), &box);
        applied.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    tree.Rebuild();
    std::this_thread::yield();
  }
  // The threads go on until 20000 calls were made or the deadline passes. The outcome is stored
  // and asserted only after the joins, because leaving the test with running std::thread objects
  // would end the process.
  const bool reached = test_wait::Until([&] { return applied.load() >= 20000; }, test_wait::THREAD_EVENT);
  stop.store(true);
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(reached) << applied.load() << " updates applied";
  // The walk and the queries read the nodes without locks, so they may start only once all
  // updaters have been joined.
  Check_Tree(tree, objects.size());
  // Queries see the boxes the entries hold.
  for (auto& o : objects) o->Box = static_cast<TreeCullEntryClass*>(o->Find_Cull_Entry(&tree))->Box;
  std::vector<TestObject*> live;
  for (auto& o : objects) live.push_back(o.get());
  Check_Queries(tree, live, rng, 2000.0f);
}

TEST(TreeCull, HostileBoxesNeitherCrashNorHideFiniteObjects) {
  std::mt19937 rng(23);
  auto objects = cull_test::Make_Scene(rng, 200, 1000.0f);
  std::vector<std::unique_ptr<TestObject>> hostile;
  TreeCullClass tree(false);
  // This value is finite, but twice as much overflows to infinity, so it gets past a test for
  // finiteness and still upsets any sum of extents.
  const float big = FLT_MAX;
  for (const Box3& b : {Cube(NAN, 0, 0, 1), Cube(0, 0, 0, INFINITY), Cube(INFINITY, 0, 0, 1), Cube(0, 0, 0, big),
                        Cube(big, -big, 0, 1), Box3(Vector3SIMD(0, 0, 0), Vector3SIMD(-5, -5, -5)),
                        Cube(0, NAN, 0, NAN)})
    hostile.push_back(std::make_unique<TestObject>(b));
  std::vector<TestObject*> finite;
  for (size_t i = 0; i < objects.size(); ++i) {
    tree.Add_Object(objects[i].get());
    finite.push_back(objects[i].get());
    // Adds one hostile box before going on from every thirtieth object: i 0, 30 and so on to 180
    // give the indices 0 to 6, which covers all seven. Mixing them in lets a bad box do its damage
    // while later objects are still being placed.
    if (i % 30 == 0 && i / 30 < hostile.size()) tree.Add_Object(hostile[i / 30].get());
  }
  // The first round rebuilds a tree into which the hostile boxes were added one by one; the second
  // updates and rebuilds one that was already built with them.
  for (int round = 0; round < 2; ++round) {
    for (auto& h : hostile)
      if (CullEntryClass* e = h->Find_Cull_Entry(&tree)) tree.Update_Object(e, &h->Box);
    tree.Rebuild();
    // The finite objects are all found; what the hostile ones answer is not checked.
    const Box3 query = Cube(0, 0, 0, 400);
    ObjectSet brute, near;
    for (TestObject* o : finite) {
      if (cull_test::Near_Box_Boundary(query, o->Box)) near.insert(o);
      if (!o->Excluded && Classify_Box_Box(query, o->Box) != CULL_OUTSIDE) brute.insert(o);
    }
    tree.Collect_Box(&query);
    // Keeps only the finite objects from the result, so a hostile one may be found or missed
    // without affecting the comparison.
    ObjectSet got;
    for (CullObjectClass* o : List_Result(tree))
      if (std::find(finite.begin(), finite.end(), o) != finite.end()) got.insert(o);
    EXPECT_EQ(cull_test::Without(got, near), cull_test::Without(brute, near));
    const Frustum f = Random_Frustum(rng, 1000.0f);
    tree.Collect_Frustum(&f);
    // The sets are reused for the frustum and must be emptied first, or objects from the box query
    // would count as expected here.
    brute.clear();
    near.clear();
    for (TestObject* o : finite) {
      uint32_t mask = 0;
      if (cull_test::Near_Frustum_Boundary(f, o->Box)) near.insert(o);
      if (!o->Excluded && Classify_Frustum_Box(f, o->Box, &mask) != CULL_OUTSIDE) brute.insert(o);
    }
    got.clear();
    for (CullObjectClass* o : List_Result(tree))
      if (std::find(finite.begin(), finite.end(), o) != finite.end()) got.insert(o);
    EXPECT_EQ(cull_test::Without(got, near), cull_test::Without(brute, near));
  }
}

}  // namespace
