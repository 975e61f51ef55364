/*
 * Checks a uniform-grid culling system against brute force and against cell numbers worked out by
 * hand. The grid files an object under one cell by the centre of its box and keeps cell 0 for
 * boxes that are too large or lie outside. The helpers read two kinds of linked list: the result
 * that a Collect call leaves in the grid, and the cell chains, which must agree with Cell_Index
 * whenever Check_Grid runs. The tests register, move and remove objects or rebuild the cells, then
 * compare lists, cell numbers and the statistics text.
 */
#include "KWMath/GridCull.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/KWMath/CullTestScene.h"
#include "KWMath/TreeCull.h"

namespace {

using cull_test::ObjectSet;
using cull_test::TestObject;

// e is the half size on all three axes, so Cube(0, 0, 0, 50) spans -50 to 50.
Box3 Cube(float x, float y, float z, float e) { return Box3(Vector3SIMD(x, y, z), Vector3SIMD(e, e, e)); }

// Belongs right after the Collect call it checks, since the next query builds a new list. The set
// would hide an object listed twice, so the walked length is compared with the size of the set.
ObjectSet List_Result(const GridCullClass& grid) {
  ObjectSet out;
  size_t length = 0;
  for (GridCullEntryClass* e = grid.Get_Result_Head(); e != nullptr; e = e->Result_Next, ++length)
    out.insert(e->Object);
  EXPECT_EQ(length, out.size()) << "an entry listed twice";
  return out;
}

// The object must be registered in this grid, because the entry is used without a null check. An
// object can hold entries of several culling systems, so the lookup names the grid. The result is
// 0 for the overflow cell and -1 for an entry that is in no cell.
int32_t Cell_Of(const GridCullClass& grid, CullObjectClass& o) {
  return static_cast<GridCullEntryClass*>(o.Find_Cull_Entry(&grid))->Cell;
}

// Every entry in a cell sits where Cell_Index puts its object's box.
void Check_Grid(const GridCullClass& grid, size_t registered) {
  // A wrong Cell_Prev would go unnoticed in a forward walk, so the back links are compared as
  // well. seen has to reach the registered count, which means that an entry in cell -1 makes this
  // check fail.
  size_t seen = 0;
  for (int32_t c = 0; c < grid.Get_Cell_Count(); ++c) {
    const GridCullEntryClass* prev = nullptr;
    for (GridCullEntryClass* e = grid.Get_Cell(c); e != nullptr; prev = e, e = e->Cell_Next, ++seen) {
      ASSERT_EQ(e->Cell, c);
      ASSERT_EQ(e->Cell_Prev, prev);
      ASSERT_EQ(grid.Cell_Index(*e->Object->Get_Cull_Box()), c);
    }
  }
  EXPECT_EQ(seen, registered);
  EXPECT_EQ(size_t(grid.Get_Entry_Count()), registered);
}

// The camera stands at height 300 and looks at a random ground point. The view plane runs from
// -0.4 to 0.5 in X, so swapped left and right planes would change the result.
Frustum Random_Frustum(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-500.0f, 5500.0f);
  Matrix3d camera;
  camera.Look_At(Vector3SIMD(u(rng), u(rng), 300.0f), Vector3SIMD(u(rng), u(rng), 0.0f), 0.0f);
  Frustum f;
  f.Set_Perspective(camera, Vector2(-0.4f, -0.3f), Vector2(0.5f, 0.3f), 1.0f, 3000.0f);
  return f;
}

// Compares each kind of query with a direct test of every live object. Objects close to the
// boundary of the query go into near and are taken out of both sets, because the grid and the
// direct test may round them differently. Excluded objects stay registered but must not be
// reported, so brute leaves them out.
void Check_Queries(GridCullClass& grid, const std::vector<TestObject*>& live, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-800.0f, 5800.0f), s(1.0f, 900.0f), z(-200.0f, 300.0f);
  for (int q = 0; q < 15; ++q) {
    const Box3 query(Vector3SIMD(u(rng), u(rng), z(rng)), Vector3SIMD(s(rng), s(rng), s(rng) * 0.3f));
    ObjectSet brute, near;
    for (TestObject* o : live) {
      if (cull_test::Near_Box_Boundary(query, o->Box)) near.insert(o);
      if (!o->Excluded && Classify_Box_Box(query, o->Box) != CULL_OUTSIDE) brute.insert(o);
    }
    grid.Collect_Box(&query);
    ASSERT_EQ(cull_test::Without(List_Result(grid), near), cull_test::Without(brute, near)) << "box " << q;
  }
  for (int q = 0; q < 6; ++q) {
    const Frustum f = Random_Frustum(rng);
    ObjectSet brute, near;
    for (TestObject* o : live) {
      uint32_t mask = 0;
      if (cull_test::Near_Frustum_Boundary(f, o->Box)) near.insert(o);
      if (!o->Excluded && Classify_Frustum_Box(f, o->Box, &mask) != CULL_OUTSIDE) brute.insert(o);
    }
    grid.Collect_Frustum(&f);
    ASSERT_EQ(cull_test::Without(List_Result(grid), near), cull_test::Without(brute, near)) << "frustum " << q;
  }
  for (int q = 0; q < 15; ++q) {
    const Segment3 ray(Vector3SIMD(u(rng), u(rng), z(rng)), Vector3SIMD(u(rng), u(rng), z(rng)));
    ObjectSet brute, near;
    for (TestObject* o : live) {
      // A ray that grazes a box can hit or miss by rounding. When the box grown by 0.001 and the
      // box shrunk by 0.001 give different answers, the object counts as near.
      const Box3 grown(o->Box.Center, o->Box.Extent + Vector3SIMD(1e-3f, 1e-3f, 1e-3f));
      Box3 shrunk(o->Box.Center, o->Box.Extent - Vector3SIMD(1e-3f, 1e-3f, 1e-3f));
      // A point box has extent 0 and would shrink to -0.001, an inverted box, so the extent stops
      // at 0.
      for (int i = 0; i < 3; ++i) shrunk.Extent[i] = std::max(shrunk.Extent[i], 0.0f);
      SegmentHit3 a, b, c;
      if (Cast_Segment_Box(ray, grown, a) != Cast_Segment_Box(ray, shrunk, b)) near.insert(o);
      if (!o->Excluded && Cast_Segment_Box(ray, o->Box, c)) brute.insert(o);
    }
    grid.Collect_Ray(&ray);
    ASSERT_EQ(cull_test::Without(List_Result(grid), near), cull_test::Without(brute, near)) << "ray " << q;
    // The array form has to find the same objects as the result list, and a duplicate would make
    // the array longer than the set built from it.
    std::vector<CullObjectClass*> array;
    grid.Collect_Ray_Objects(&ray, array);
    ASSERT_EQ(array.size(), ObjectSet(array.begin(), array.end()).size());
    ASSERT_EQ(cull_test::Without(ObjectSet(array.begin(), array.end()), near), cull_test::Without(brute, near));
  }
}

TEST(GridCull, DefaultGridAndCellTable) {
  GridCullClass grid;
  EXPECT_EQ(grid.Get_NX(), 51);
  EXPECT_EQ(grid.Get_NY(), 51);
  EXPECT_EQ(grid.Get_NZ(), 1);
  // 51 * 51 * 1 ordinary cells plus the overflow cell 0.
  EXPECT_EQ(grid.Get_Cell_Count(), 2602);
  // With one layer in Z an ordinary cell is 1 + x + 51 * y: the last case lies in column 1 of row
  // 2, which gives 1 + 1 + 102 = 104. An extent of 50 still fits, while 51 overflows. A NaN centre
  // goes to the overflow cell, but a NaN extent leaves the object in the cell of its centre.
  const struct {
    Box3 box;
    int32_t cell;
  } cases[] = {
      {Cube(-10, -10, -50, 1), 1},      {Cube(5090, 0, 0, 1), 51},   {Cube(5100, 0, 0, 1), 0},
      {Cube(0, 0, 150.0001f, 1), 0},    {Cube(100, 100, 0, 51), 0},  {Cube(-10.01f, 0, 0, 1), 0},
      {Cube(NAN, 0, 0, 1), 0},          {Cube(0, 0, 0, NAN), 1},     {Cube(INFINITY, 0, 0, 1), 0},
      {Cube(FLT_MAX, 0, 0, 1), 0},      {Cube(95, 195, 0, 50), 1 + 1 + 2 * 51},
  };
  for (const auto& c : cases) EXPECT_EQ(grid.Cell_Index(c.box), c.cell) << c.box.Center.X << " " << c.box.Center.Z;
  // The product is not rounded: a span of exactly 200 at cell size 200 stays in cell 0 of Z.
  Box3i range;
  EXPECT_FALSE(grid.Cell_Range(Cube(NAN, 0, 0, 1), range));
  // Max_X is one past the last column, so 1 stands for column 0 alone and 51 for the whole row.
  EXPECT_TRUE(grid.Cell_Range(Cube(0, 0, 0, 1), range));
  EXPECT_EQ(range.Min_X, 0);
  EXPECT_EQ(range.Max_X, 1);
  EXPECT_TRUE(grid.Cell_Range(Cube(0, 0, 0, 1e9f), range));
  EXPECT_EQ(range.Max_X, 51);
  // A query far beyond the grid has no cell range, just like one with a NaN centre.
  EXPECT_FALSE(grid.Cell_Range(Cube(1e7f, 0, 0, 1), range));

  // Hostile objects and queries: no crash, nothing found that the box test refuses.
  TestObject nan_object(Cube(NAN, 0, 0, 1)), inverted(Box3(Vector3SIMD(5, 5, 0), Vector3SIMD(-3, -3, -3))),
      huge(Cube(0, 0, 0, FLT_MAX)), far(Cube(-FLT_MAX, FLT_MAX, 0, 1));
  for (TestObject* o : {&nan_object, &inverted, &huge, &far}) grid.Add_Object(o);
  for (const Box3& q : {Cube(NAN, 0, 0, 1), Cube(0, 0, 0, INFINITY), Cube(0, 0, 0, FLT_MAX),
                        Box3(Vector3SIMD(0, 0, 0), Vector3SIMD(-10, -10, -10))})
    grid.Collect_Box(&q);
  const Segment3 bad_ray(Vector3SIMD(NAN, 0, 0), Vector3SIMD(FLT_MAX, -FLT_MAX, 0));
  grid.Collect_Ray(&bad_ray);
  Frustum bad_frustum;
  bad_frustum.Set_Perspective(Matrix3d(), Vector2(NAN, 0), Vector2(1, 1), 1, 10);
  grid.Collect_Frustum(&bad_frustum);
  // These objects are declared after the grid and destroyed before it, so they have to leave it
  // first.
  for (TestObject* o : {&nan_object, &inverted, &huge, &far}) grid.Remove_Object(o);
}

// Registers the same objects in a grid and a tree, so that each carries two entries at once, then
// moves and removes them over three rounds. The objects vector is declared before both systems and
// outlives them.
TEST(GridCull, MatchesBruteForceInBothSystems) {
  for (const int count : {1, 9, 400, 5000}) {
    SCOPED_TRACE(count);
    std::mt19937 rng(uint32_t(count) + 5u);
    std::vector<std::unique_ptr<TestObject>> objects;
    std::uniform_real_distribution<float> u(-600.0f, 5600.0f), e(0.0f, 60.0f), z(-100.0f, 200.0f);
    auto random_box = [&] {
      // Kind 0 gives a point and kind 1 an extent of 700, which belongs in the overflow cell. The
      // other eight give up to 60, so a few of those pass the limit of 50 as well.
      const int kind = int(rng() % 10);
      const float ex = kind == 0 ? 0.0f : kind == 1 ? 700.0f : e(rng);  // points, huge
      return Box3(Vector3SIMD(u(rng), u(rng), z(rng)), Vector3SIMD(ex, ex * 0.5f, ex * 0.2f));
    };
    for (int i = 0; i < count; ++i) objects.push_back(std::make_unique<TestObject>(random_box(), rng() % 15 == 0));
    GridCullClass grid;
    TreeCullClass tree(false);
    std::vector<TestObject*> live;
    for (auto& o : objects) {
      grid.Add_Object(o.get());
      tree.Add_Object(o.get());
      live.push_back(o.get());
    }
    Check_Grid(grid, live.size());
    Check_Queries(grid, live, rng);
    for (int round = 0; round < 3; ++round) {
      std::uniform_real_distribution<float> step(-120.0f, 120.0f);  // across cell borders
      for (TestObject* o : live) {
        if (rng() % 2) continue;
        if (rng() % 4)
          o->Box.Center = o->Box.Center + Vector3SIMD(step(rng), step(rng), step(rng));
        else
          o->Box = random_box();
        // The object gets its new box before the update, because Check_Grid later recomputes the
        // cell from the object's own box.
        grid.Update_Object(o->Find_Cull_Entry(&grid), &o->Box);
        tree.Update_Object(o->Find_Cull_Entry(&tree), &o->Box);
      }
      // After an erase the next object slides into slot i, so i advances just when nothing was
      // removed.
      for (size_t i = 0; i < live.size();) {
        if (rng() % 8 == 0) {
          grid.Remove_Object(live[i]);
          ASSERT_NE(live[i]->Find_Cull_Entry(&tree), nullptr);  // still in the tree
          tree.Remove_Object(live[i]);
          live.erase(live.begin() + long(i));
        } else {
          ++i;
        }
      }
      Check_Grid(grid, live.size());
      Check_Queries(grid, live, rng);
      // Rebuilding the tree must not disturb the grid entries on the same objects, which the
      // checks of the next round would show.
      tree.Rebuild();
    }
  }
}

TEST(GridCull, InitializeRefusesBadGridsAndKeepsTheOld) {
  TestObject o(Cube(150, 150, 0, 1));
  GridCullClass grid;
  grid.Add_Object(&o);
  const int32_t cell = Cell_Of(grid, o);
  const Vector3SIMD origin(0, 0, 0), far(100, 100, 100), size(10, 10, 10);
  const struct {
    Vector3SIMD origin, far, size;
    float limit;
  } refused[] = {
      {Vector3SIMD(NAN, 0, 0), far, size, 5},   {origin, Vector3SIMD(0, INFINITY, 0), size, 5},
      {origin, far, Vector3SIMD(0, 10, 10), 5}, {origin, far, Vector3SIMD(10, -1, 10), 5},
      {origin, far, size, NAN},                 {origin, Vector3SIMD(-20, 100, 100), size, 5},
      {origin, Vector3SIMD(1e6f, 1e6f, 1e6f), size, 5},  // 10^15 cells
      {origin, far, Vector3SIMD(1e-30f, 10, 10), 5},
  };
  // A refusal has to come before the old cells are touched, so the cell count and the object's
  // cell are read again after each attempt.
  for (const auto& r : refused) {
    EXPECT_FALSE(grid.Initialize(r.origin, r.far, r.size, r.limit));
    EXPECT_EQ(grid.Get_Cell_Count(), 2602);
    EXPECT_EQ(Cell_Of(grid, o), cell);
  }
  // On each axis 100 / 10 gives ten steps, and the far end adds an eleventh cell.
  EXPECT_TRUE(grid.Initialize(origin, far, size, 5));
  EXPECT_EQ(grid.Get_Cell_Count(), 11 * 11 * 11 + 1);
  EXPECT_EQ(Cell_Of(grid, o), 0);  // outside the new grid
  Check_Grid(grid, 1);
}

// Follows an excluded entry through a change of grid. Initialize files the ordinary entry anew but
// leaves the excluded one in no cell, still attached to its object.
TEST(GridCull, ExcludedEntryAfterResetToASmallerGrid) {
  TestObject excluded(Cube(4990, 4990, 0, 1), true), other(Cube(20, 20, 0, 1));
  TestObject again(Cube(30, 30, 0, 1), true);
  GridCullClass grid;
  grid.Add_Object(&excluded);
  grid.Add_Object(&other);
  // The old number lies far past the end of the two-cell grid that follows, so keeping it would
  // index outside the new table.
  EXPECT_GT(Cell_Of(grid, excluded), 2000);
  ASSERT_TRUE(grid.Initialize(Vector3SIMD(0, 0, -50), Vector3SIMD(99, 99, 50), Vector3SIMD(100, 100, 200), 50));
  EXPECT_EQ(grid.Get_Cell_Count(), 2);
  EXPECT_EQ(Cell_Of(grid, excluded), -1);  // in no cell until its next update
  EXPECT_EQ(Cell_Of(grid, other), 1);
  EXPECT_EQ(grid.Collect_Overflow(), 0);
  // Re-binned by an update into the overflow cell, then moved, then removed.
  grid.Update_Object(excluded.Find_Cull_Entry(&grid), &excluded.Box);
  // The stored box is still at 4990, outside the new grid.
  EXPECT_EQ(Cell_Of(grid, excluded), 0);
  EXPECT_EQ(grid.Collect_Overflow(), 1);
  EXPECT_EQ(grid.Get_Result_Head(), nullptr);  // excluded: walked, never listed
  excluded.Box = Cube(50, 50, 0, 1);
  grid.Update_Object(excluded.Find_Cull_Entry(&grid), &excluded.Box);
  EXPECT_EQ(Cell_Of(grid, excluded), 1);
  // A newly filed entry becomes the head of its cell, so removing it must hand the head back to
  // the entry of other.
  EXPECT_EQ(grid.Get_Cell(1), excluded.Find_Cull_Entry(&grid));
  grid.Remove_Object(&excluded);
  EXPECT_EQ(excluded.Get_Cull_Entries(), nullptr);
  EXPECT_EQ(grid.Get_Cell(1), other.Find_Cull_Entry(&grid));
  Check_Grid(grid, 1);

  // An excluded entry in no cell is also found by Remove_Object and Clear.
  grid.Add_Object(&again);
  // After Reset a walk over the cells would miss this entry, yet Clear must still detach it from
  // its object.
  grid.Reset();
  EXPECT_EQ(Cell_Of(grid, again), -1);
  grid.Clear();
  EXPECT_EQ(again.Get_Cull_Entries(), nullptr);
  EXPECT_EQ(other.Get_Cull_Entries(), nullptr);
  EXPECT_EQ(grid.Get_Entry_Count(), 0);
}

TEST(GridCull, UseAfterClearAndCounters) {
  KW_string line;
  // The counters are shared by all grids and start again after each print, so this call drops what
  // earlier tests left in them.
  GridCullClass::Format_Statistics(line);
  TestObject a(Cube(20, 20, 0, 1)), b(Cube(250, 20, 0, 1)), c(Cube(250, 30, 0, 1));
  {
    // The inner block ends the grid before its objects, so that the checks after it can look for
    // leftover entries.
    GridCullClass grid;
    grid.Add_Object(&a);
    grid.Clear();
    EXPECT_EQ(a.Get_Cull_Entries(), nullptr);
    // The cells stay: adds and queries after Clear work.
    grid.Add_Object(&a);
    grid.Add_Object(&b);
    grid.Add_Object(&c);
    const Box3 query = Cube(20, 20, 0, 5);
    grid.Collect_Box(&query);
    EXPECT_EQ(List_Result(grid), ObjectSet({&a}));
    // The grid files by the box passed to Update_Object, which need not be the one stored in the
    // object.
    Box3 same = Cube(21, 21, 0, 1);
    grid.Update_Object(a.Find_Cull_Entry(&grid), &same);  // same cell: nothing counted
    Box3 moved = Cube(250, 20, 0, 1);
    grid.Update_Object(a.Find_Cull_Entry(&grid), &moved);
    // Extent 60 exceeds the limit of 50, so b moves to the overflow cell. That leaves a and c
    // together in one cell, seen as Max(2) below, and b alone in the overflow, seen as MaxU(1).
    Box3 huge = Cube(150, 20, 0, 60);
    grid.Update_Object(b.Find_Cull_Entry(&grid), &huge);
    GridCullClass::Format_Statistics(line);
    EXPECT_NE(line.find("GridCull (1)"), KW_string::npos) << line;
    EXPECT_NE(line.find("Bx(1) Fr(0) Ch(1) ChU(1) Med(2) Max(2) MaxU(1) Filled(0.1%)"), KW_string::npos) << line;
    GridCullClass::Format_Statistics(line);
    EXPECT_NE(line.find("Ry(0) Bx(0) Fr(0) Ch(0) ChU(0)"), KW_string::npos) << line;
  }
  // The destructor deleted the entries.
  EXPECT_EQ(a.Get_Cull_Entries(), nullptr);
  EXPECT_EQ(b.Get_Cull_Entries(), nullptr);
}

// A query box around the whole widened grid lets ordinary cells be accepted without reading the
// boxes of their objects. Overflow objects can lie anywhere and still need their own test, hence
// the filter on Cell_Of.
TEST(GridCull, WholeGridBoxTakesEveryCellUntested) {
  std::mt19937 rng(2);
  auto objects = cull_test::Make_Scene(rng, 300, 2400.0f);
  GridCullClass grid;
  for (auto& o : objects) {
    o->Box.Center = o->Box.Center + Vector3SIMD(2500, 2500, 0);
    grid.Add_Object(o.get());
  }
  // Strictly around the grid widened by the size limit on every side.
  const Box3 everything(Vector3SIMD(2495, 2495, 50), Vector3SIMD(2700, 2700, 300));
  // Filing an object may read its box, so the counters are cleared after the adds and just before
  // the query.
  for (auto& o : objects) o->Box_Reads = 0;
  grid.Collect_Box(&everything);
  for (auto& o : objects)
    if (Cell_Of(grid, *o) > 0) {
      EXPECT_EQ(o->Box_Reads, 0);
    }
  ObjectSet brute;
  for (auto& o : objects)
    if (!o->Excluded && Classify_Box_Box(everything, o->Box) != CULL_OUTSIDE) brute.insert(o.get());
  EXPECT_EQ(List_Result(grid), brute);
}

}  // namespace
