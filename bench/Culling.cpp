// Culling structures against the brute-force loop and Bullet's dynamic AABB tree; the
// sweep-and-prune against Bullet's 32-bit axis sweep.
//
// Scene: 100,000 boxes (half sizes 0.5 to 5) in a 10,000 x 10,000 x 1,000 world, 10 %
// of them moved after the structures were built. Each iteration runs 1,000 box
// queries of about 0.1 % of the world (1,000 x 1,000 x 100) or 100 frustums on each
// side, in slices of 10 box queries or one frustum: the sides take turns slice by slice
// (AlternatingRatio.h), so every slice starts after the other side's, with that side's
// data in cache rather than its own: a query as it runs amid a frame's other work, and
// the same whether or not other programs share the core (timed as one batch, a
// structure kept its nodes in cache from query to query on an idle core only). The
// counters are the median over 15 iterations (11 against btDbvt) of our time over the
// baseline's, in thread CPU time: goals are tree and grid at most 0.1 of the loop and
// at most 2 of btDbvt. The loop reads all 100,000 boxes (about 10 MB) per query, more
// than a core's own caches hold, so its time depends on the last-level cache the other
// cores leave it.
//
// Sweep-and-prune: 10,000 boxes (half Senders, half Receivers) in a 4,096 square, 10 %
// moving per frame; goal at most 1.5 of bt32BitAxisSweep3.
#include <benchmark/benchmark.h>

#include <BulletCollision/BroadphaseCollision/btAxisSweep3.h>
#include <BulletCollision/BroadphaseCollision/btDbvt.h>

#include <memory>
#include <random>
#include <span>
#include <vector>

#include "AlternatingRatio.h"
#include "KWMath/GridCull.h"
#include "KWMath/SweepNPrune.h"
#include "KWMath/TreeCull.h"

namespace {

constexpr int OBJECTS = 100000;
constexpr float WORLD_XY = 10000.0f, WORLD_Z = 1000.0f;

class BenchObject : public CullObjectClass {
 public:
  explicit BenchObject(const Box3& box) : Box(box) {}
  const Box3* Get_Cull_Box() override { return &Box; }
  Box3 Box;
};

btVector3 Lo(const Box3& b) { return btVector3(b.Min(0), b.Min(1), b.Min(2)); }
btVector3 Hi(const Box3& b) { return btVector3(b.Max(0), b.Max(1), b.Max(2)); }

struct Scene {
  std::vector<std::unique_ptr<BenchObject>> Objects;
  TreeCullClass Tree{false};
  GridCullClass Grid;
  btDbvt Dbvt;
  std::vector<btDbvtNode*> Leaves;
  std::vector<Box3> Queries;
  std::vector<Frustum> Frustums;

  Scene() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> xy(0.0f, WORLD_XY), z(0.0f, WORLD_Z), e(0.5f, 5.0f);
    Grid.Initialize(Vector3SIMD(0, 0, 0), Vector3SIMD(WORLD_XY, WORLD_XY, WORLD_Z), Vector3SIMD(100, 100, 100), 5.0f);
    for (int i = 0; i < OBJECTS; ++i) {
      Objects.push_back(std::make_unique<BenchObject>(
          Box3(Vector3SIMD(xy(rng), xy(rng), z(rng)), Vector3SIMD(e(rng), e(rng), e(rng)))));
      BenchObject* o = Objects.back().get();
      Tree.Add_Object(o);
      Grid.Add_Object(o);
      Leaves.push_back(Dbvt.insert(btDbvtVolume::FromMM(Lo(o->Box), Hi(o->Box)), o));
    }
    Tree.Rebuild();
    Dbvt.optimizeTopDown();
    // 10 % move: most a little, some across the world.
    std::uniform_real_distribution<float> step(-30.0f, 30.0f);
    for (int i = 0; i < OBJECTS / 10; ++i) {
      const size_t k = rng() % Objects.size();
      BenchObject* o = Objects[k].get();
      if (i % 10 == 0)
        o->Box.Center = Vector3SIMD(xy(rng), xy(rng), z(rng));
      else
        o->Box.Center = o->Box.Center + Vector3SIMD(step(rng), step(rng), step(rng) * 0.1f);
      Tree.Update_Object(o->Find_Cull_Entry(&Tree), &o->Box);
      Grid.Update_Object(o->Find_Cull_Entry(&Grid), &o->Box);
      btDbvtVolume volume = btDbvtVolume::FromMM(Lo(o->Box), Hi(o->Box));
      Dbvt.update(Leaves[k], volume);
    }
    for (int q = 0; q < 1000; ++q)
      Queries.emplace_back(Vector3SIMD(xy(rng), xy(rng), z(rng)), Vector3SIMD(500.0f, 500.0f, 50.0f));
    for (int q = 0; q < 100; ++q) {
      Matrix3d camera;
      camera.Look_At(Vector3SIMD(xy(rng), xy(rng), 1500.0f), Vector3SIMD(xy(rng), xy(rng), 0.0f), 0.0f);
      Frustum f;
      f.Set_Perspective(camera, Vector2(-0.1f, -0.1f), Vector2(0.1f, 0.1f), 1.0f, 3000.0f);
      Frustums.push_back(f);
    }
  }
};

Scene& Get_Scene() {
  static Scene* scene = new Scene;  // built once for every benchmark of the run
  return *scene;
}

struct CountCollide : btDbvt::ICollide {
  int64_t Count = 0;
  void Process(const btDbvtNode*) override { ++Count; }
};

int64_t Loop_Boxes(Scene& s, size_t first, size_t last) {
  int64_t n = 0;
  for (const Box3& q : std::span(s.Queries).subspan(first, last - first))
    for (const auto& o : s.Objects) n += Classify_Box_Box(q, o->Box) != CULL_OUTSIDE;
  return n;
}

int64_t Loop_Frustums(Scene& s, size_t first, size_t last) {
  int64_t n = 0;
  for (const Frustum& f : std::span(s.Frustums).subspan(first, last - first))
    for (const auto& o : s.Objects) {
      uint32_t mask = 0;
      n += Classify_Frustum_Box(f, o->Box, &mask) != CULL_OUTSIDE;
    }
  return n;
}

int64_t Tree_Boxes(Scene& s, size_t first, size_t last) {
  int64_t n = 0;
  for (const Box3& q : std::span(s.Queries).subspan(first, last - first)) {
    s.Tree.Collect_Box(&q);
    for (TreeCullEntryClass* e = s.Tree.Get_Result_Head(); e; e = e->Next_Result) ++n;
  }
  return n;
}

int64_t Tree_Frustums(Scene& s, size_t first, size_t last) {
  int64_t n = 0;
  for (const Frustum& f : std::span(s.Frustums).subspan(first, last - first)) {
    s.Tree.Collect_Frustum(&f);
    for (TreeCullEntryClass* e = s.Tree.Get_Result_Head(); e; e = e->Next_Result) ++n;
  }
  return n;
}

int64_t Grid_Boxes(Scene& s, size_t first, size_t last) {
  int64_t n = 0;
  for (const Box3& q : std::span(s.Queries).subspan(first, last - first)) {
    s.Grid.Collect_Box(&q);
    for (GridCullEntryClass* e = s.Grid.Get_Result_Head(); e; e = e->Result_Next) ++n;
  }
  return n;
}

int64_t Grid_Frustums(Scene& s, size_t first, size_t last) {
  int64_t n = 0;
  for (const Frustum& f : std::span(s.Frustums).subspan(first, last - first)) {
    s.Grid.Collect_Frustum(&f);
    for (GridCullEntryClass* e = s.Grid.Get_Result_Head(); e; e = e->Result_Next) ++n;
  }
  return n;
}

int64_t Dbvt_Boxes(Scene& s, size_t first, size_t last) {
  CountCollide collide;
  for (const Box3& q : std::span(s.Queries).subspan(first, last - first)) s.Dbvt.collideTV(s.Dbvt.m_root, btDbvtVolume::FromMM(Lo(q), Hi(q)), collide);
  return collide.Count;
}

int64_t Dbvt_Frustums(Scene& s, size_t first, size_t last) {
  CountCollide collide;
  for (const Frustum& f : std::span(s.Frustums).subspan(first, last - first)) {
    // Bullet keeps n . x + o >= 0 inside; our planes keep N . x - D < 0 inside.
    btVector3 normals[6];
    btScalar offsets[6];
    for (int k = 0; k < 6; ++k) {
      normals[k] = btVector3(-f.Planes[k].Normal.X, -f.Planes[k].Normal.Y, -f.Planes[k].Normal.Z);
      offsets[k] = f.Planes[k].Distance;
    }
    btDbvt::collideKDOP(s.Dbvt.m_root, normals, offsets, 6, collide);
  }
  return collide.Count;
}

// Both sides run slice by slice (10 box queries or one frustum), alternating; an
// iteration's ratio is over all queries of the set.
template <int64_t (*Ours)(Scene&, size_t, size_t), int64_t (*Theirs)(Scene&, size_t, size_t), bool Boxes>
void Ratio(benchmark::State& state, const char* name) {
  Scene& s = Get_Scene();
  const size_t per_slice = Boxes ? 10 : 1;
  const size_t count = Boxes ? s.Queries.size() : s.Frustums.size();
  Run_Alternating_Sliced_Ratio(
      state, name, int(count / per_slice),
      [&](int slice) { benchmark::DoNotOptimize(Ours(s, size_t(slice) * per_slice, size_t(slice + 1) * per_slice)); },
      [&](int slice) { benchmark::DoNotOptimize(Theirs(s, size_t(slice) * per_slice, size_t(slice + 1) * per_slice)); });
}

void BM_TreeBoxes_vs_Loop(benchmark::State& state) { Ratio<Tree_Boxes, Loop_Boxes, true>(state, "tree/loop"); }
void BM_TreeBoxes_vs_Dbvt(benchmark::State& state) { Ratio<Tree_Boxes, Dbvt_Boxes, true>(state, "tree/btDbvt"); }
void BM_GridBoxes_vs_Loop(benchmark::State& state) { Ratio<Grid_Boxes, Loop_Boxes, true>(state, "grid/loop"); }
void BM_GridBoxes_vs_Dbvt(benchmark::State& state) { Ratio<Grid_Boxes, Dbvt_Boxes, true>(state, "grid/btDbvt"); }
void BM_TreeFrustums_vs_Loop(benchmark::State& state) { Ratio<Tree_Frustums, Loop_Frustums, false>(state, "tree/loop"); }
void BM_TreeFrustums_vs_Dbvt(benchmark::State& state) { Ratio<Tree_Frustums, Dbvt_Frustums, false>(state, "tree/btDbvt"); }
void BM_GridFrustums_vs_Loop(benchmark::State& state) { Ratio<Grid_Frustums, Loop_Frustums, false>(state, "grid/loop"); }
void BM_GridFrustums_vs_Dbvt(benchmark::State& state) { Ratio<Grid_Frustums, Dbvt_Frustums, false>(state, "grid/btDbvt"); }

BENCHMARK(BM_TreeBoxes_vs_Loop)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeBoxes_vs_Dbvt)->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridBoxes_vs_Loop)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridBoxes_vs_Dbvt)->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeFrustums_vs_Loop)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeFrustums_vs_Dbvt)->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridFrustums_vs_Loop)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridFrustums_vs_Dbvt)->Iterations(11)->Unit(benchmark::kMillisecond);

// Sweep and prune -----------------------------------------------------------------------------------

constexpr int SWEEP_BOXES = 10000;
constexpr int FRAMES = 64;

struct SweepScene {
  struct Move {
    int Index;
    float X, Y;  // new lower corner
  };
  std::vector<float> Size;
  std::vector<std::vector<Move>> Frames;
  std::vector<std::unique_ptr<SweepNPruneBox>> Boxes;
  std::unique_ptr<SweepNPrune> Ours;
  std::unique_ptr<bt32BitAxisSweep3> Theirs;
  std::vector<btBroadphaseProxy*> Proxies;
  int Our_Frame = 0, Their_Frame = 0;

  SweepScene() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 4000.0f), e(1.0f, 20.0f), step(-5.0f, 5.0f);
    std::vector<float> x(SWEEP_BOXES), y(SWEEP_BOXES);
    Ours = std::make_unique<SweepNPrune>(nullptr, nullptr, nullptr, 0.0f, 4096.0f, 64.0f, false);
    Theirs = std::make_unique<bt32BitAxisSweep3>(btVector3(0, 0, -16), btVector3(4096, 4096, 16), SWEEP_BOXES + 16,
                                                 nullptr, true);
    for (int i = 0; i < SWEEP_BOXES; ++i) {
      x[size_t(i)] = u(rng);
      y[size_t(i)] = u(rng);
      Size.push_back(e(rng));
      auto box = std::make_unique<SweepNPruneBox>();
      box->Set_Kind(uint8_t(i % 2));
      box->UserData = uintptr_t(i + 1);
      box->Set(x[size_t(i)], y[size_t(i)], x[size_t(i)] + Size.back(), y[size_t(i)] + Size.back());
      Ours->Add_Box(box.get());
      const int group = i % 2 ? 2 : 1;
      Proxies.push_back(Theirs->createProxy(btVector3(x[size_t(i)], y[size_t(i)], 0),
                                            btVector3(x[size_t(i)] + Size.back(), y[size_t(i)] + Size.back(), 0), 0,
                                            box.get(), group, 3 - group, nullptr));
      Boxes.push_back(std::move(box));
    }
    for (int f = 0; f < FRAMES; ++f) {
      std::vector<Move> moves;
      for (int m = 0; m < SWEEP_BOXES / 10; ++m) {
        const int i = int(rng() % SWEEP_BOXES);
        x[size_t(i)] = std::clamp(x[size_t(i)] + step(rng), 0.0f, 4000.0f);
        y[size_t(i)] = std::clamp(y[size_t(i)] + step(rng), 0.0f, 4000.0f);
        moves.push_back({i, x[size_t(i)], y[size_t(i)]});
      }
      Frames.push_back(std::move(moves));
    }
  }

  void Our_Step() {
    for (const Move& m : Frames[size_t(Our_Frame)]) {
      SweepNPruneBox* b = Boxes[size_t(m.Index)].get();
      const float s = Size[size_t(m.Index)];
      b->Set(m.X, m.Y, m.X + s, m.Y + s);
      Ours->Update_Box(b);
    }
    Our_Frame = (Our_Frame + 1) % FRAMES;
  }

  void Their_Step() {
    for (const Move& m : Frames[size_t(Their_Frame)]) {
      const float s = Size[size_t(m.Index)];
      Theirs->setAabb(Proxies[size_t(m.Index)], btVector3(m.X, m.Y, 0), btVector3(m.X + s, m.Y + s, 0), nullptr);
    }
    Their_Frame = (Their_Frame + 1) % FRAMES;
  }
};

void BM_SweepNPrune_vs_AxisSweep(benchmark::State& state) {
  static SweepScene* scene = new SweepScene;  // held for the run
  Run_Alternating_Ratio(
      state, "ours/bt32BitAxisSweep3", [&] { scene->Our_Step(); }, [&] { scene->Their_Step(); });
}

BENCHMARK(BM_SweepNPrune_vs_AxisSweep)->Iterations(640)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
