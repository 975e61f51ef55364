/*
 * Checks the broad phase from outside: scripted or random boxes go into a SweepNPrune, and its
 * callbacks write into a CallLog that the fixture publishes through g_log for the length of a
 * test. Pair state is then read in two independent ways, from the boxes' BoxList and from the
 * enters and exits logged, and compared with a brute-force test of Senders against Receivers. With
 * KW_HAVE_BULLET the random test also runs Bullet's axis sweep alongside. Further tests cover
 * pairing rules, touching edges, callback choice, refused input, grid edges and the text dump.
 */
#include "KWMath/SweepNPrune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/KWData/TraceRecorder.h"
#include "testing/AssertRecorder.h"

#if KW_HAVE_BULLET
#include <BulletCollision/BroadphaseCollision/btAxisSweep3.h>
#include <BulletCollision/BroadphaseCollision/btOverlappingPairCache.h>
#endif

namespace {

using Pair = std::pair<uintptr_t, uintptr_t>;  // sender, receiver user data

// What the callbacks saw, in order.
struct CallLog {
  std::vector<std::string> Calls;
  std::set<Pair> Entered;  // pairs entered and not yet exited
  // Counts calls out of turn: an enter for a pair already entered, or an exit for a pair not
  // entered.
  int Bad = 0;
};
// The callbacks are plain function pointers and cannot capture the fixture, so they find the log
// here. It is null outside a test, so a sweep must not call back after TearDown.
CallLog* g_log = nullptr;

std::string Text(const char* name, uintptr_t c, uintptr_t s, uintptr_t r) {
  return std::string(name) + "(" + std::to_string(c) + "," + std::to_string(s) + "," + std::to_string(r) + ")";
}
void Enter(uintptr_t c, uintptr_t s, uintptr_t r) {
  g_log->Calls.push_back(Text("enter", c, s, r));
  g_log->Bad += !g_log->Entered.insert({s, r}).second;
}
void Exit(uintptr_t c, uintptr_t s, uintptr_t r) {
  g_log->Calls.push_back(Text("exit", c, s, r));
  g_log->Bad += g_log->Entered.erase({s, r}) != 1;
}
void Move(uintptr_t c, uintptr_t s, uintptr_t r) { g_log->Calls.push_back(Text("move", c, s, r)); }
// The own callbacks log text only and leave Entered alone, so Entered is no measure of the current
// pairs in a test that sets them.
void Own_Enter(uintptr_t c, uintptr_t s, uintptr_t r) { g_log->Calls.push_back(Text("own_enter", c, s, r)); }
void Own_Exit(uintptr_t c, uintptr_t s, uintptr_t r) { g_log->Calls.push_back(Text("own_exit", c, s, r)); }

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override { g_log = &Log; }
  void TearDown() override { g_log = nullptr; }

  // Context is ten times the id, so a logged call tells the two apart: Receiver 2 with Sender 1
  // gives enter(20,1,2). The box comes back unlinked, and the caller adds it.
  std::unique_ptr<SweepNPruneBox> Make(uint8_t kind, uintptr_t id, float x0, float y0, float x1, float y1) {
    auto box = std::make_unique<SweepNPruneBox>();
    box->Set_Kind(kind);
    box->Context = id * 10;
    box->UserData = id;
    box->Set(x0, y0, x1, y1);
    return box;
  }

  CallLog Log;
};

// Each list is sorted (mins, markers, maxes at one value) and links both ways.
void Check_Lists(const SweepNPrune& sweep) {
  for (int axis = 0; axis < 2; ++axis) {
    const SweepNPruneEndpoint* prev = sweep.Get_Head();
    for (const SweepNPruneEndpoint* e = prev->Next[axis]; e != nullptr; prev = e, e = e->Next[axis]) {
      ASSERT_EQ(e->Prev[axis], prev);
      // EndType numbers do not follow list order: 0 is a min, 2 a marker, 1 a max, so they are
      // mapped to 0, 1, 2 before comparing.
      auto rank = [](const SweepNPruneEndpoint* p) { return p->EndType == 0 ? 0 : p->EndType == 2 ? 1 : 2; };
      const bool ordered = prev->Value[axis] < e->Value[axis] ||
                           (prev->Value[axis] == e->Value[axis] && rank(prev) <= rank(e)) || prev == sweep.Get_Head();
      ASSERT_TRUE(ordered) << axis << " " << prev->Value[axis] << " " << e->Value[axis];
      if (e->Next[axis] == nullptr) {
        ASSERT_EQ(e, sweep.Get_Tail());
      }
    }
  }
}

// The pairing rule written out without any sorting, as the yardstick for the sweep. The
// comparisons are strict, so a Max of 2 against a Min of 2 still counts as overlap. Testing
// a.Group against -1 is enough, since b.Group has to equal it.
bool Pairs(const SweepNPruneBox& a, const SweepNPruneBox& b) {
  if (a.Min.Kind == b.Min.Kind || a.UserData == b.UserData || (a.Group != -1 && a.Group == b.Group)) return false;
  for (int axis = 0; axis < 2; ++axis)
    if (b.Min.Value[axis] > a.Max.Value[axis] || a.Min.Value[axis] > b.Max.Value[axis]) return false;
  return true;
}

std::set<Pair> Reference(const std::vector<std::unique_ptr<SweepNPruneBox>>& boxes) {
  std::set<Pair> out;
  for (auto& s : boxes) {
    // A removed box keeps its last values, so linkage decides whether it takes part.
    if (!s->Is_Linked() || s->Min.Kind != 0) continue;
    for (auto& r : boxes)
      if (r->Is_Linked() && Pairs(*s, *r)) out.insert({s->UserData, r->UserData});
  }
  return out;
}

std::set<Pair> Listed(const std::vector<std::unique_ptr<SweepNPruneBox>>& boxes) {
  std::set<Pair> out;
  for (auto& b : boxes) {
    // A pair is met twice here, from the Sender's list and from the Receiver's; both add the same
    // Sender-first entry and the set merges them. A partner that lacks the way back fails the
    // symmetry check.
    for (auto it = b->BoxList.Begin(); !it.Is_End(); ++it) {
      SweepNPruneBox* other = *it;
      EXPECT_NE(other->BoxList.Find_Index(b.get()), -1) << "BoxList not symmetric";
      if (b->Min.Kind == 0)
        out.insert({b->UserData, other->UserData});
      else
        out.insert({other->UserData, b->UserData});
    }
  }
  return out;
}

// Runs 10000 random adds, removals and updates in each callback mode and compares the pairs with
// the references after every one, so a failure names the first operation that went wrong.
TEST_F(SweepTest, RandomOperationsMatchAllPairsAndBullet) {
  for (const bool defer : {false, true}) {
    SCOPED_TRACE(defer);
    Log = CallLog();
    // Coordinates run from -400 to 400 and the grid from -300 to 300, so boxes also start below
    // its first marker and beyond its end.
    SweepNPrune sweep(&Enter, &Exit, nullptr, -300.0f, 300.0f, 37.0f, defer);
    std::mt19937 rng(defer ? 77 : 76);
    std::vector<std::unique_ptr<SweepNPruneBox>> boxes;
    for (uintptr_t i = 1; i <= 100; ++i) boxes.push_back(Make(uint8_t(i % 2), i, 0, 0, 0, 0));
    // Whole numbers make equal endpoints frequent, which exercises the order of mins, markers and
    // maxes at one value.
    std::uniform_int_distribution<int> coordinate(-400, 400), size(0, 60), shift(-30, 30);
#if KW_HAVE_BULLET
    bt32BitAxisSweep3 bullet(btVector3(-512, -512, -512), btVector3(512, 512, 512), 1000, nullptr, true);
    std::map<SweepNPruneBox*, btBroadphaseProxy*> proxies;
#endif
    auto place = [&](SweepNPruneBox& b) {
      const float x = float(coordinate(rng)), y = float(coordinate(rng));
      b.Set(x, y, x + float(size(rng)), y + float(size(rng)));
    };
    for (int op = 0; op < 10000; ++op) {
      SweepNPruneBox& b = *boxes[rng() % boxes.size()];
      if (!b.Is_Linked()) {
        place(b);
        ASSERT_TRUE(sweep.Add_Box(&b));
      } else if (rng() % 5 == 0) {
        sweep.Remove_Box(&b);
      } else {
        if (rng() % 3 == 0) {
          place(b);
        } else {
          const float dx = float(shift(rng)), dy = float(shift(rng));
          b.Set(b.Min.Value[0] + dx, b.Min.Value[1] + dy, b.Max.Value[0] + dx + float(shift(rng) / 10),
                b.Max.Value[1] + dy);
          // A box 1 wide that shrinks by 3 would be inverted, and Update_Box would refuse and
          // remove it; it becomes a zero-width box instead.
          if (b.Max.Value[0] < b.Min.Value[0]) b.Max.Value[0] = b.Min.Value[0];
        }
        ASSERT_TRUE(sweep.Update_Box(&b));
      }
      ASSERT_EQ(sweep.Get_Deferred_Count(), 0u);
      const std::set<Pair> reference = Reference(boxes);
      ASSERT_EQ(Listed(boxes), reference) << "op " << op;
      // Entered follows from the callbacks alone, so an enter or exit that was missed shows here
      // even when the BoxLists are right.
      ASSERT_EQ(Log.Entered, reference) << "op " << op;
      ASSERT_EQ(Log.Bad, 0);
      if (op % 50 == 0) Check_Lists(sweep);
#if KW_HAVE_BULLET
      const btVector3 lo(b.Min.Value[0], b.Min.Value[1], 0), hi(b.Max.Value[0], b.Max.Value[1], 0);
      auto found = proxies.find(&b);
      if (b.Is_Linked() && found == proxies.end()) {
        // Each kind gets its own group bit and the other kind's bit as mask: 1 with 2 for Senders,
        // 2 with 1 for Receivers. That leaves pairs of one kind out of Bullet's cache.
        const int group = b.Min.Kind == 0 ? 1 : 2;
        proxies[&b] = bullet.createProxy(lo, hi, 0, &b, group, 3 - group, nullptr);
      } else if (!b.Is_Linked() && found != proxies.end()) {
        bullet.destroyProxy(found->second, nullptr);
        proxies.erase(found);
      } else if (b.Is_Linked()) {
        bullet.setAabb(found->second, lo, hi, nullptr);
      }
      std::set<Pair> theirs;
      btBroadphasePairArray& array = bullet.getOverlappingPairCache()->getOverlappingPairArray();
      for (int i = 0; i < array.size(); ++i) {
        auto* p = static_cast<SweepNPruneBox*>(array[i].m_pProxy0->m_clientObject);
        auto* q = static_cast<SweepNPruneBox*>(array[i].m_pProxy1->m_clientObject);
        if (p->Min.Kind != 0) std::swap(p, q);
        theirs.insert({p->UserData, q->UserData});
      }
      ASSERT_EQ(theirs, reference) << "op " << op;
#endif
    }
    Check_Lists(sweep);
    // Some boxes may be unlinked at this point, so Remove_Box is also called on boxes outside the
    // lists. This has to precede the end of the scope, where the boxes are destroyed before the
    // sweep.
    for (auto& b : boxes) sweep.Remove_Box(b.get());
    EXPECT_TRUE(Log.Entered.empty());
    EXPECT_EQ(sweep.Get_Box_Count(), 0);
  }
}

// One sweep serves all cases, so both boxes leave again after each one; a box left behind could
// pair with those of the next case.
TEST_F(SweepTest, PairRulesTable) {
  SweepNPrune sweep(&Enter, &Exit, nullptr, -100, 100, 10, false);
  struct Case {
    uint8_t kind_a, kind_b;
    uintptr_t user_a, user_b;
    int32_t group_a, group_b;
    float bx0;  // b spans bx0 .. bx0 + 2 on X, 0 .. 2 on Y; a spans 0 .. 2
    bool pairs;
  } cases[] = {
      {0, 1, 1, 2, -1, -1, 2.0f, true},      // touching
      {0, 1, 1, 2, -1, -1, 2.001f, false},
      {1, 1, 1, 2, -1, -1, 1.0f, false},     // two Receivers
      {0, 0, 1, 2, -1, -1, 1.0f, false},     // two Senders
      {0, 1, 5, 5, -1, -1, 1.0f, false},     // same UserData
      {0, 1, 1, 2, 3, 3, 1.0f, false},       // one group
      {0, 1, 1, 2, 3, 4, 1.0f, true},
      {0, 1, 1, 2, -1, 4, 1.0f, true},
  };
  for (const Case& c : cases) {
    auto a = Make(c.kind_a, c.user_a, 0, 0, 2, 2);
    auto b = Make(c.kind_b, c.user_b, c.bx0, 0, c.bx0 + 2, 2);
    a->Group = c.group_a;
    b->Group = c.group_b;
    sweep.Add_Box(a.get());
    sweep.Add_Box(b.get());
    EXPECT_EQ(a->BoxList.Count(), c.pairs ? 1u : 0u) << c.bx0 << " " << int(c.kind_b);
    sweep.Remove_Box(a.get());
    sweep.Remove_Box(b.get());
  }
}

// Steps build on each other: a box starts from where the last step that moved it left it, so
// changing one row changes what the later rows test.
TEST_F(SweepTest, TouchingMovesPairAndPartExactly) {
  SweepNPrune sweep(&Enter, &Exit, &Move, -100, 100, 10, false);
  auto s = Make(0, 1, 0, 0, 2, 2);
  auto r = Make(1, 2, 5, 5, 7, 7);
  sweep.Add_Box(s.get());
  sweep.Add_Box(r.get());
  struct Step {
    SweepNPruneBox* Box;
    float X0, Y0, X1, Y1;
    size_t Pairs;
  };
  const Step steps[] = {
      {r.get(), 1, 5, 3, 7, 0},       // overlapping on X only: no pair
      {r.get(), 1, 2, 3, 4, 1},       // then Y touches: a pair
      {r.get(), 4, 0, 6, 2, 0},       // the Receiver moves right, apart
      {s.get(), 0, 0, 4, 2, 1},       // the Sender's Max moves onto the Receiver's Min value
      {s.get(), 0, 0, 3.999f, 2, 0},  // and back
      {r.get(), 3.999f, 0, 6, 2, 1},  // the Receiver's Min moves left onto the Sender's Max
      {r.get(), 4.5f, 0, 6, 2, 0},    // moving apart to the right by the min ends the pair
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    step.Box->Set(step.X0, step.Y0, step.X1, step.Y1);
    sweep.Update_Box(step.Box);
    EXPECT_EQ(s->BoxList.Count(), step.Pairs) << "step " << i;
  }
  EXPECT_TRUE(Log.Entered.empty());
  Check_Lists(sweep);
}

TEST_F(SweepTest, CallbacksPerBoxDeferredAndMoves) {
  {  // Per-box callbacks win over the global one, the Receiver's first.
    SweepNPrune sweep(&Enter, &Exit, nullptr, -100, 100, 10, false);
    auto s = Make(0, 1, 0, 0, 2, 2), r = Make(1, 2, 1, 1, 3, 3);
    s->EnterCallback = &Own_Enter;
    r->EnterCallback = &Own_Enter;
    sweep.Add_Box(s.get());
    sweep.Add_Box(r.get());
    // Both calls carry the Receiver's Context of 20, also the one made through the Sender's own
    // callback, and the global Enter stays silent.
    ASSERT_EQ(Log.Calls, (std::vector<std::string>{"own_enter(20,1,2)", "own_enter(20,1,2)"}));
    Log.Calls.clear();
    sweep.Remove_Box(r.get());  // no own exit: the global one
    EXPECT_EQ(Log.Calls, (std::vector<std::string>{"exit(20,1,2)"}));
  }
  // Assignment keeps the address of Log, so g_log stays valid while the record starts afresh.
  Log = CallLog();
  {  // Deferred: nothing inside the walk, all before the listeners, in order.
    SweepNPrune sweep(&Enter, &Exit, &Move, -100, 100, 10, true);
    std::vector<std::string> seen_by_listener;
    sweep.Add_Add_Listener([&](SweepNPruneBox*) { seen_by_listener = Log.Calls; });
    auto r1 = Make(1, 2, 0, 0, 5, 5), r2 = Make(1, 3, 1, 1, 6, 6), s = Make(0, 1, 2, 2, 3, 3);
    sweep.Add_Box(r1.get());
    sweep.Add_Box(r2.get());
    sweep.Add_Box(s.get());
    // Adding r1 and r2 makes no pair, as both are Receivers. Adding s pairs it with both, and the
    // two enters are already logged when the listener runs.
    EXPECT_EQ(seen_by_listener.size(), 2u);
    EXPECT_EQ(sweep.Get_Deferred_Count(), 0u);
    Log.Calls.clear();
    sweep.Report_All_Overlaps();  // queued, not flushed
    EXPECT_TRUE(Log.Calls.empty());
    EXPECT_EQ(sweep.Get_Deferred_Count(), 2u);
    r1->NoMoveNotify = 1;
    r2->EnterCallback = &Own_Enter;  // deferred moves ignore the Receiver's own callbacks
    s->Set(2.5f, 2, 3.5f, 3);
    sweep.Update_Box(s.get());
    // The two queued enters are flushed first, then the one move: r1 has NoMoveNotify, so index 2
    // belongs to r2, with Context 30 and UserData 3.
    ASSERT_EQ(Log.Calls.size(), 3u);
    EXPECT_EQ(Log.Calls[2], "move(30,1,3)");
    sweep.Remove_Box(s.get());
  }
  Log = CallLog();
  {  // Immediate moves skip a Receiver with its own enter or exit callback.
    SweepNPrune sweep(&Enter, &Exit, &Move, -100, 100, 10, false);
    auto r1 = Make(1, 2, 0, 0, 5, 5), r2 = Make(1, 3, 1, 1, 6, 6), r3 = Make(1, 4, 1, 1, 6, 6),
         s = Make(0, 1, 2, 2, 3, 3);
    r2->ExitCallback = &Own_Exit;
    r3->NoMoveNotify = 1;
    for (auto* b : {r1.get(), r2.get(), r3.get(), s.get()}) sweep.Add_Box(b);
    Log.Calls.clear();
    s->Set(2.5f, 2, 3.5f, 3);
    sweep.Update_Box(s.get());
    EXPECT_EQ(Log.Calls, (std::vector<std::string>{"move(20,1,2)"}));
    Log.Calls.clear();
    r3->Set(1.5f, 1, 6, 6);  // a NoMoveNotify Receiver moving: no move calls either
    sweep.Update_Box(r3.get());
    EXPECT_TRUE(Log.Calls.empty());
    // Removing a box in three pairs: three exits, all partners cleaned.
    int removed = 0;
    sweep.Add_Remove_Listener([&](SweepNPruneBox*) { ++removed; });
    sweep.Remove_Box(s.get());
    std::sort(Log.Calls.begin(), Log.Calls.end());  // partners come in set slot order
    EXPECT_EQ(Log.Calls, (std::vector<std::string>{"exit(20,1,2)", "exit(40,1,4)", "own_exit(30,1,3)"}));
    for (auto* r : {r1.get(), r2.get(), r3.get()}) EXPECT_EQ(r->BoxList.Count(), 0u);
    EXPECT_EQ(removed, 1);
    for (auto* b : {r1.get(), r2.get(), r3.get()}) sweep.Remove_Box(b);
  }
}

TEST_F(SweepTest, RefusedBoxesAndGrids) {
  SweepNPrune sweep(&Enter, &Exit, nullptr, -100, 100, 10, false);
  int added = 0, removed = 0;
  sweep.Add_Add_Listener([&](SweepNPruneBox*) { ++added; });
  sweep.Add_Remove_Listener([&](SweepNPruneBox*) { ++removed; });
  auto r = Make(1, 2, 0, 0, 10, 10);
  sweep.Add_Box(r.get());
  // Rows are x0, y0, x1, y1. They cover NaN, both infinities, the two FLT_MAX values themselves,
  // which the open range excludes, and inverted boxes on either axis.
  const float bad[][4] = {{NAN, 0, 1, 1}, {0, 0, INFINITY, 1}, {-FLT_MAX, 0, 1, 1}, {0, 0, 1, FLT_MAX},
                          {2, 0, 1, 1},   {0, -INFINITY, 1, 1}, {0, 3, 1, 2}};
  for (const auto& v : bad) {
    auto s = Make(0, 1, v[0], v[1], v[2], v[3]);
    EXPECT_FALSE(sweep.Add_Box(s.get()));
    EXPECT_FALSE(s->Is_Linked());
  }
  EXPECT_EQ(sweep.Get_Box_Count(), 1);
  EXPECT_EQ(added, 1);
  auto s = Make(0, 1, 1, 1, 2, 2);
  ASSERT_TRUE(sweep.Add_Box(s.get()));
  ASSERT_EQ(Log.Entered.size(), 1u);
  s->Set(1, 1, NAN, 2);
  EXPECT_FALSE(sweep.Update_Box(s.get()));  // removed, with its exit and listener
  EXPECT_FALSE(s->Is_Linked());
  EXPECT_TRUE(Log.Entered.empty());
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(r->BoxList.Count(), 0u);
  Check_Lists(sweep);
  sweep.Remove_Box(r.get());

  AssertRecorder asserts;
  // Not finite, empty, inverted, zero or negative step. In the last row floats near 1e8 are 8
  // apart, so adding 1 returns the same number and the marker sum would stand still.
  const float grids[][3] = {{NAN, 1, 1}, {0, INFINITY, 1}, {5, 5, 1}, {6, 5, 1}, {0, 10, 0}, {0, 10, -1},
                            {1e8f, 1e8f + 100.0f, 1.0f}};
  for (const auto& g : grids) {
    SweepNPrune refused(nullptr, nullptr, nullptr, g[0], g[1], g[2], false);
    EXPECT_EQ(refused.Get_Grid_Min(), 0.0f);
    EXPECT_EQ(refused.Get_Grid_Max(), 1.0f);
    // The replacement grid (0, 1, 1) has a marker at 0; the next sum, 1, is already GridMax.
    EXPECT_EQ(refused.Get_Markers().size(), 1u);
  }
  EXPECT_EQ(asserts.Count(), std::size(grids));
  for (const RecordedAssert& a : asserts.Asserts()) EXPECT_FALSE(a.Fatal);
  // A step of 1 would need ten million markers; about 9.5 is the step that brings them near 2^20.
  SweepNPrune wide(nullptr, nullptr, nullptr, 0, 1e7f, 1, false);
  EXPECT_LE(wide.Get_Markers().size(), SweepNPrune::MAX_MARKERS);
  // The float sum drifts: about 2^20, never more.
  EXPECT_GT(wide.Get_Markers().size(), SweepNPrune::MAX_MARKERS * 99 / 100);
}

// Compares searches that start at a marker with the brute-force pairs, over 200 random grids whose
// steps do not divide their spans evenly in general.
TEST_F(SweepTest, StartNodesAndMinsJustBelowGridMax) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> lo(-1000.0f, 1000.0f), span(0.5f, 500.0f), step(0.01f, 7.0f);
  for (int g = 0; g < 200; ++g) {
    const float grid_min = lo(rng), grid_max = grid_min + span(rng), cell = step(rng);
    SweepNPrune sweep(&Enter, &Exit, nullptr, grid_min, grid_max, cell, false);
    Log = CallLog();
    std::vector<std::unique_ptr<SweepNPruneBox>> boxes;
    uintptr_t id = 1;
    auto add = [&](uint8_t kind, float x0, float x1) {
      boxes.push_back(Make(kind, id++, x0, x0, x1, x1));
      ASSERT_TRUE(sweep.Add_Box(boxes.back().get()));
    };
    const float below_max = std::nextafter(grid_max, -FLT_MAX);
    add(0, below_max, below_max);                     // Min just below GridMax
    add(1, below_max, grid_max + 1.0f);
    add(0, grid_min - 5.0f, grid_min - 1.0f);         // below GridMin: from the head
    add(1, grid_min + cell * 0.5f, grid_max + 50.0f); // inside, Max beyond GridMax
    add(0, grid_max, grid_max + 2.0f);                // at GridMax: the last marker
    add(1, grid_max + 3.0f, grid_max + 4.0f);
    // Mins at marker values and a hair either side.
    for (size_t m = 0; m < sweep.Get_Markers().size(); m += 1 + sweep.Get_Markers().size() / 5) {
      // The stride 1 + size / 5 gives at most five markers per grid: with 100 markers it is 21 and
      // picks 0, 21, 42, 63 and 84.
      const float v = sweep.Get_Markers()[m]->Value[0];
      add(uint8_t(m % 2), v, v);
      add(uint8_t((m + 1) % 2), std::nextafter(v, -FLT_MAX), v);
      add(uint8_t(m % 2), std::nextafter(v, FLT_MAX), std::nextafter(v, FLT_MAX));
    }
    Check_Lists(sweep);
    ASSERT_EQ(Listed(boxes), Reference(boxes)) << g;
    ASSERT_EQ(Log.Entered, Reference(boxes)) << g;
  }
}

TEST_F(SweepTest, DumpAxis) {
  SweepNPrune sweep(nullptr, nullptr, nullptr, 0, 10, 10, false);
  auto s = Make(0, 1, 1, 2, 3, 4);
  sweep.Add_Box(s.get());
  TraceRecorder traces;
  // Axis 1 is Y, so the Sender must show 2 and 4 from its Y values, not 1 and 3. Its Context of 10
  // prints as 0xa, and the grid from 0 to 10 with step 10 has a single marker at 0.
  sweep.Dump_Axis(sweep.Get_Head(), 1);
  std::string all;
  for (const std::string& line : traces.Get()) all += line;
  EXPECT_NE(all.find("\nSweepNPrune Axis 1:\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    SENTINEL 0xffffffffffffffff:  max = "), std::string::npos) << all;
  EXPECT_NE(all.find("    INDEX      :  idx =  0.0\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    SENDER   0xa:  min =  2.0\n"), std::string::npos) << all;
  EXPECT_NE(all.find("    SENDER   0xa:  max =  4.0\n"), std::string::npos) << all;
  sweep.Remove_Box(s.get());
}

}  // namespace
