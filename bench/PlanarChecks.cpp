// What the planar graph's exact checks cost at the sizes users build.
//
// Checked edges: Add_Edge_Between with the crossing check tests each new edge against
// every edge already there, so building n edges makes about n^2 / 2 exact tests. The
// edges are the unit sides of a square lattice (about n of them, in a seeded shuffled
// order; none crosses another, so every one is accepted). Two baselines, each its own
// `ratio` (ours over theirs):
//   - vs_Unchecked (1e4 and 3e4 edges): the same edges added without the check (the
//     same graph);
//   - vs_Sweep (1e4, 3e4 and 1e5 edges): the same unchecked build, then CGAL's sweep-line
//     test of the whole edge set for a pair meeting in their interiors (n log n), which
//     gives the same assurance for edges handed over at once.
//
// Halving pre-check: Triangulate first works out every piece its halving of the edges
// longer than 250 will make, with the halving's own float steps, and checks the pieces
// that leave their edge's line exactly against what lies near them, before it changes
// anything. The graph is a square lattice of points 300 apart (every side halved once;
// 2e4 sides at 100 x 100 points); the baseline triangulates the same lattice with every
// side already given as the two halves the halving makes, so its pre-check finds
// nothing long (both must answer true with as many faces). `ratio` is Triangulate over
// the baseline's, for the lattice turned by 0.3 radians (midpoints round off their
// sides' lines: the exact checks run) and for the lattice along the axes (midpoints stay
// on the lines: only the virtual halving runs). The difference between the two ratios is the
// exact checks' share; what is left of either over 1 is the halving's splits and the
// pre-check's virtual halving.
//
// Both sides run in the calling thread and are timed in its CPU time, in alternating
// order (AlternatingRatio.h).
//
// Goals: vs_Sweep at most 2 at every size, which only a check that looks at the edges
// near the new one (a grid or a sweep) can reach; the all-pairs check is far from it and
// grows with n. The halving pre-check: ratio at most 1.5 for the turned lattice of 100
// points a side (the halving and its pre-check cost at most half the triangulation).
#include <benchmark/benchmark.h>

#include <CGAL/Arr_segment_traits_2.h>
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Surface_sweep_2_algorithms.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "AlternatingRatio.h"
#include "KWMath/PlanarGraph.h"

namespace {

using Segment = std::pair<Vector2, Vector2>;

// The unit sides of a square lattice of side x side points: 2 side (side - 1) of them,
// shuffled with a fixed seed.
std::vector<Segment> Lattice_Sides(int32_t side) {
  std::vector<Segment> sides;
  for (int32_t y = 0; y < side; ++y)
    for (int32_t x = 0; x < side; ++x) {
      const Vector2 p{float(x), float(y)};
      if (x + 1 < side) sides.emplace_back(p, Vector2(float(x + 1), float(y)));
      if (y + 1 < side) sides.emplace_back(p, Vector2(float(x), float(y + 1)));
    }
  std::mt19937 rng(8075);
  std::shuffle(sides.begin(), sides.end(), rng);
  return sides;
}

size_t Build(const std::vector<Segment>& sides, bool check) {
  PlanarGraphClass graph;
  size_t added = 0;
  for (const Segment& s : sides)
    if (graph.Add_Edge_Between(s.first, s.second, check) != nullptr) ++added;
  benchmark::DoNotOptimize(added);
  return added;
}

// The lattice side for about `edges` edges.
int32_t Side_For(int64_t edges) { return int32_t(std::lround(std::sqrt(double(edges) / 2.0))) + 1; }

void BM_CheckedEdges_vs_Unchecked(benchmark::State& state) {
  const std::vector<Segment> sides = Lattice_Sides(Side_For(state.range(0)));
  size_t checked = 0, unchecked = 0;
  Run_Alternating_Ratio(
      state, "ratio", [&] { checked = Build(sides, true); }, [&] { unchecked = Build(sides, false); });
  if (checked != sides.size() || unchecked != sides.size()) state.SkipWithError("an edge was refused");
  state.counters["edges"] = double(sides.size());
}

void BM_CheckedEdges_vs_Sweep(benchmark::State& state) {
  using Kernel = CGAL::Exact_predicates_exact_constructions_kernel;
  using Traits = CGAL::Arr_segment_traits_2<Kernel>;
  const std::vector<Segment> sides = Lattice_Sides(Side_For(state.range(0)));
  size_t checked = 0, unchecked = 0;
  bool meet = true;
  Run_Alternating_Ratio(
      state, "ratio", [&] { checked = Build(sides, true); },
      [&] {
        unchecked = Build(sides, false);
        std::vector<Traits::Curve_2> curves;
        curves.reserve(sides.size());
        for (const Segment& s : sides)
          curves.emplace_back(Kernel::Point_2(s.first.X, s.first.Y), Kernel::Point_2(s.second.X, s.second.Y));
        meet = CGAL::do_curves_intersect(curves.begin(), curves.end());
        benchmark::DoNotOptimize(meet);
      });
  if (checked != sides.size() || unchecked != sides.size() || meet) state.SkipWithError("the checks disagree");
  state.counters["edges"] = double(sides.size());
}

// A checked build of 1e5 edges takes minutes (5e9 exact tests): it runs once, after
// its untimed first run.
BENCHMARK(BM_CheckedEdges_vs_Unchecked)->Arg(10000)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckedEdges_vs_Unchecked)->Arg(30000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckedEdges_vs_Sweep)->Arg(10000)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckedEdges_vs_Sweep)->Arg(30000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckedEdges_vs_Sweep)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr float HALVING_SPACING = 300.0f;

// The lattice's points, turned by the angle about the origin.
std::vector<Vector2> Turned_Lattice(int32_t side, float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  std::vector<Vector2> points;
  for (int32_t y = 0; y < side; ++y)
    for (int32_t x = 0; x < side; ++x) {
      const float px = float(x) * HALVING_SPACING, py = float(y) * HALVING_SPACING;
      points.emplace_back(px * c - py * s, px * s + py * c);
    }
  return points;
}

// The lattice's sides, whole or as the two halves the halving makes (its midpoint
// o + 0.5 (e - o) in float).
void Add_Lattice(PlanarGraphClass& graph, int32_t side, const std::vector<Vector2>& points, bool halved) {
  auto at = [&](int32_t x, int32_t y) { return points[size_t(y) * size_t(side) + size_t(x)]; };
  auto add = [&](const Vector2& o, const Vector2& e) {
    if (!halved) {
      graph.Add_Edge_Between(o, e, false);
      return;
    }
    const Vector2 mid = o + (e - o) * 0.5f;
    graph.Add_Edge_Between(o, mid, false);
    graph.Add_Edge_Between(mid, e, false);
  };
  for (int32_t y = 0; y < side; ++y)
    for (int32_t x = 0; x < side; ++x) {
      if (x + 1 < side) add(at(x, y), at(x + 1, y));
      if (y + 1 < side) add(at(x, y), at(x, y + 1));
    }
}

void BM_HalvingPreCheck(benchmark::State& state, float angle) {
  const int32_t side = int32_t(state.range(0));
  const std::vector<Vector2> points = Turned_Lattice(side, angle);
  size_t ours_faces = 0, theirs_faces = 0;
  bool ours_true = true, theirs_true = true;
  // Each side builds its graph untimed and times Triangulate alone.
  auto triangulate = [&](bool halved, size_t& faces, bool& result) {
    PlanarGraphClass graph;
    Add_Lattice(graph, side, points, halved);
    const double start = Thread_Nanoseconds();
    result = graph.Triangulate() && result;
    const double ns = Thread_Nanoseconds() - start;
    faces = graph.Get_Faces().size();
    return ns;
  };
  Run_Alternating_Measured_Ratio(
      state, "ratio", [&] { return triangulate(false, ours_faces, ours_true); },
      [&] { return triangulate(true, theirs_faces, theirs_true); });
  if (!ours_true || !theirs_true || ours_faces != theirs_faces) state.SkipWithError("the triangulations differ");
  state.counters["faces"] = double(ours_faces);
}

BENCHMARK_CAPTURE(BM_HalvingPreCheck, turned_0_3, 0.3f)->Arg(20)->Arg(40)->Arg(70)->Arg(100)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HalvingPreCheck, along_the_axes, 0.0f)->Arg(20)->Arg(40)->Arg(70)->Arg(100)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
