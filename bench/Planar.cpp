// Label-grid regions and their triangulation beside CGAL's constrained Delaunay
// triangulation of the same region polygons.
//
// A 256 x 256 grid of random blocks (three labels besides the border's) goes through
// Build_From_Label_Grid and Triangulate; CGAL inserts every boundary cycle of the built
// regions as constraints. The counter `ratio` is ours over CGAL's. Unit cells, and cells
// of 1.1 x 0.7, whose corners (running float sums) are not binary fractions and leave
// near-collinear corners for the orientation predicate to settle exactly. Goal: ratio at
// most 1.0 for both (ours also builds the regions, which CGAL is handed ready).
#include <benchmark/benchmark.h>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <random>
#include <vector>

#include "AlternatingRatio.h"
#include "KWMath/PlanarGraph.h"

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using CDT = CGAL::Constrained_Delaunay_triangulation_2<K>;

constexpr int32_t SIDE = 256;

std::vector<int32_t> Random_Blocks() {
  std::mt19937 rng(256);
  std::uniform_int_distribution<int32_t> pos(0, SIDE - 1), size(4, 24), label(0, 3);
  std::vector<int32_t> grid(size_t(SIDE) * SIDE, 1);
  for (int block = 0; block < 400; ++block) {
    const int32_t x0 = pos(rng), y0 = pos(rng), w = size(rng), h = size(rng), l = label(rng);
    for (int32_t y = y0; y < std::min(SIDE, y0 + h); ++y)
      for (int32_t x = x0; x < std::min(SIDE, x0 + w); ++x) grid[size_t(y) * SIDE + x] = l;
  }
  return grid;
}

// Every boundary cycle of the bounded faces, as point loops.
std::vector<std::vector<K::Point_2>> Region_Polygons(const std::vector<int32_t>& grid, const Vector2& cell) {
  PlanarGraphClass graph;
  graph.Build_From_Label_Grid(grid.data(), SIDE, SIDE, 0.0f, cell, 0);
  std::vector<std::vector<K::Point_2>> loops;
  auto add = [&](PlanarHalfEdgeClass* start) {
    loops.emplace_back();
    PlanarHalfEdgeClass* e = start;
    do {
      loops.back().emplace_back(e->Origin->Position.X, e->Origin->Position.Y);
      e = e->Next;
    } while (e != start);
  };
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    if (f == graph.Get_Outer_Face()) continue;
    add(f->OuterEdge);
    for (PlanarHalfEdgeClass* h : f->Holes) add(h);
  }
  return loops;
}

void BM_LabelGridTriangulation(benchmark::State& state, Vector2 cell) {
  const std::vector<int32_t> grid = Random_Blocks();
  const std::vector<std::vector<K::Point_2>> loops = Region_Polygons(grid, cell);
  size_t ours_faces = 0, theirs_faces = 0;
  Run_Alternating_Ratio(
      state, "ratio",
      [&] {
        PlanarGraphClass graph;
        graph.Build_From_Label_Grid(grid.data(), SIDE, SIDE, 0.0f, cell, 0);
        graph.Triangulate();
        ours_faces = graph.Get_Faces().size();
        benchmark::DoNotOptimize(ours_faces);
      },
      [&] {
        CDT cdt;
        for (const auto& loop : loops) cdt.insert_constraint(loop.begin(), loop.end(), true);
        theirs_faces = cdt.number_of_faces();
        benchmark::DoNotOptimize(theirs_faces);
      });
  state.counters["our_triangles"] = double(ours_faces);
  state.counters["cgal_triangles"] = double(theirs_faces);
}
BENCHMARK_CAPTURE(BM_LabelGridTriangulation, unit_cells, Vector2(1.0f, 1.0f))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(101);
BENCHMARK_CAPTURE(BM_LabelGridTriangulation, cells_1_1_by_0_7, Vector2(1.1f, 0.7f))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(101);

}  // namespace

BENCHMARK_MAIN();
