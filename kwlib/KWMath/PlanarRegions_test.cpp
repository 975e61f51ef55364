#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "KWMath/Geometry.h"
#include "KWMath/PlanarGraph.h"
#include "testing/KWMath/HalvingAllowance.h"
#include "testing/KWMath/PlanarGraphTesting.h"
#include "testing/PeakMemory.h"

#ifdef KW_HAVE_CGAL
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_with_holes_2.h>
#endif

namespace {

using planar_testing::Cross;
using planar_testing::Cycle_Area;
using planar_testing::Expect_Invariants;
using planar_testing::Face_Area;

constexpr int32_t BORDER = 0;

struct Grid {
  int32_t W = 0, H = 0;
  std::vector<int32_t> Labels;
  int32_t At(int32_t c, int32_t r) const { return Labels[size_t(r) * W + c]; }
};

Grid Parse(const std::vector<const char*>& rows_top_down) {
  Grid g;
  g.H = int32_t(rows_top_down.size());
  g.W = int32_t(strlen(rows_top_down[0]));
  g.Labels.resize(size_t(g.W) * g.H);
  for (int32_t r = 0; r < g.H; ++r)
    for (int32_t c = 0; c < g.W; ++c) g.Labels[size_t(r) * g.W + c] = rows_top_down[g.H - 1 - r][c] - '0';
  return g;
}

// 4-connected regions of equal labels: region id per cell.
std::vector<int32_t> Flood_Regions(const Grid& g, int32_t* count) {
  std::vector<int32_t> id(g.Labels.size(), -1);
  int32_t next = 0;
  for (int32_t start = 0; start < int32_t(g.Labels.size()); ++start) {
    if (id[start] >= 0) continue;
    std::vector<int32_t> stack{start};
    id[start] = next;
    while (!stack.empty()) {
      const int32_t cell = stack.back();
      stack.pop_back();
      const int32_t c = cell % g.W, r = cell / g.W;
      const int32_t nb[4][2] = {{c + 1, r}, {c - 1, r}, {c, r + 1}, {c, r - 1}};
      for (const auto& n : nb) {
        if (n[0] < 0 || n[1] < 0 || n[0] >= g.W || n[1] >= g.H) continue;
        const int32_t k = n[1] * g.W + n[0];
        if (id[k] < 0 && g.Labels[k] == g.Labels[cell]) {
          id[k] = next;
          stack.push_back(k);
        }
      }
    }
    ++next;
  }
  *count = next;
  return id;
}

// Regions of the border label that touch the grid's edge join the outside.
std::vector<bool> Outside_Regions(const Grid& g, const std::vector<int32_t>& id, int32_t regions) {
  std::vector<bool> outside(regions, false);
  for (int32_t r = 0; r < g.H; ++r)
    for (int32_t c = 0; c < g.W; ++c)
      if ((r == 0 || c == 0 || r == g.H - 1 || c == g.W - 1) && g.At(c, r) == BORDER) outside[id[size_t(r) * g.W + c]] = true;
  return outside;
}

// The region of the cell containing p (cells of size `cell`, grid origin at `origin`).
int32_t Region_At(const Grid& g, const std::vector<int32_t>& id, const Vector2& p, const Vector2& cell,
                  const Vector2& origin) {
  const int32_t c = int32_t(std::floor((double(p.X) - origin.X) / cell.X));
  const int32_t r = int32_t(std::floor((double(p.Y) - origin.Y) / cell.Y));
  if (c < 0 || r < 0 || c >= g.W || r >= g.H) return -1;
  return id[size_t(r) * g.W + c];
}

void Expect_Regions_Match(const PlanarGraphClass& graph, const Grid& g, const Vector2& cell) {
  int32_t regions = 0;
  const std::vector<int32_t> id = Flood_Regions(g, &regions);
  std::vector<double> area(regions, 0.0);
  std::vector<int32_t> label(regions, 0);
  for (size_t k = 0; k < id.size(); ++k) {
    area[id[k]] += double(cell.X) * cell.Y;
    label[id[k]] = g.Labels[k];
  }
  std::vector<int32_t> faces_of(regions, 0);
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    if (f == graph.Get_Outer_Face()) {
      EXPECT_EQ(f->Get_Data_Word(), BORDER);
      continue;
    }
    // The cell left of the middle of the first outer half-edge.
    const PlanarHalfEdgeClass* h = f->OuterEdge;
    const Vector2 a = h->Origin->Position, b = h->End()->Position;
    const Vector2 d = (b - a) / (b - a).Length();
    const Vector2 probe = (a + b) * 0.5f + Vector2(-d.Y, d.X) * (0.25f * std::min(cell.X, cell.Y));
    const int32_t r = Region_At(g, id, probe, cell, Vector2(0, 0));
    ASSERT_GE(r, 0);
    ++faces_of[r];
    EXPECT_EQ(f->Get_Data_Word(), label[r]);
    EXPECT_NEAR(Face_Area(f), area[r], 1e-6 * area[r]);
  }
  const std::vector<bool> outside = Outside_Regions(g, id, regions);
  for (int32_t r = 0; r < regions; ++r) EXPECT_EQ(faces_of[r], outside[r] ? 0 : 1) << "region " << r;
}

Grid Random_Grid(std::mt19937& rng, int32_t max_side) {
  std::uniform_int_distribution<int32_t> side(1, max_side), lab(0, 3);
  Grid g;
  g.W = side(rng);
  g.H = side(rng);
  g.Labels.resize(size_t(g.W) * g.H);
  for (int32_t& v : g.Labels) v = lab(rng);
  return g;
}

TEST(PlanarRegionsTest, AllBorderGivesNothing) {
  PlanarGraphClass graph;
  const Grid g = Parse({"00", "00"});
  ASSERT_TRUE(graph.Build_From_Label_Grid(g.Labels.data(), g.W, g.H, 0.0f, Vector2(1, 1), BORDER));
  EXPECT_EQ(graph.Get_Edges().Get_Count(), 0);
  EXPECT_TRUE(graph.Get_Faces().empty());
  EXPECT_EQ(graph.Get_Outer_Face(), nullptr);
}

TEST(PlanarRegionsTest, SingleCellSquare) {
  PlanarGraphClass graph;
  const int32_t label = 7;
  ASSERT_TRUE(graph.Build_From_Label_Grid(&label, 1, 1, 0.0f, Vector2(2, 3), BORDER));
  EXPECT_EQ(graph.Get_Edges().Get_Count(), 8);
  EXPECT_EQ(graph.Get_Vertex_Set().size(), 4u);
  ASSERT_EQ(graph.Get_Faces().size(), 2u);
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    if (f == graph.Get_Outer_Face()) {
      EXPECT_EQ(f->Get_Data_Word(), BORDER);
    } else {
      EXPECT_EQ(f->Get_Data_Word(), 7);
      EXPECT_DOUBLE_EQ(Face_Area(f), 6.0);
    }
  }
  Expect_Invariants(graph);
}

TEST(PlanarRegionsTest, LShapeAndHole) {
  PlanarGraphClass graph;
  const Grid l = Parse({"1222", "1122", "1111"});  // region 2 is an L of 5 cells
  ASSERT_TRUE(graph.Build_From_Label_Grid(l.Labels.data(), l.W, l.H, 0.0f, Vector2(1, 1), BORDER));
  Expect_Regions_Match(graph, l, Vector2(1, 1));
  for (const PlanarFaceClass* f : graph.Get_Faces())
    if (f != graph.Get_Outer_Face() && f->Get_Data_Word() == 2) {
      EXPECT_EQ(f->Count_Edges(), 6);
    }

  PlanarGraphClass ring;
  const Grid h = Parse({"111", "121", "111"});
  ASSERT_TRUE(ring.Build_From_Label_Grid(h.Labels.data(), h.W, h.H, 0.0f, Vector2(1, 1), BORDER));
  Expect_Regions_Match(ring, h, Vector2(1, 1));
  int holes = 0;
  for (const PlanarFaceClass* f : ring.Get_Faces())
    if (f != ring.Get_Outer_Face() && f->Get_Data_Word() == 1) holes += f->Holes.Get_Count();
  EXPECT_EQ(holes, 1);
}

TEST(PlanarRegionsTest, StaircaseCollapsesWithHalfCellTolerance) {
  // A staircase boundary between 1 (lower right) and 2 (upper left).
  const Grid g = Parse({"2222", "2221", "2211", "2111"});
  PlanarGraphClass exact, loose;
  ASSERT_TRUE(exact.Build_From_Label_Grid(g.Labels.data(), g.W, g.H, 0.0f, Vector2(1, 1), BORDER));
  ASSERT_TRUE(loose.Build_From_Label_Grid(g.Labels.data(), g.W, g.H, 0.5f, Vector2(1, 1), BORDER));
  EXPECT_LT(loose.Get_Edges().Get_Count(), exact.Get_Edges().Get_Count());
  bool diagonal = false;
  for (const PlanarHalfEdgeClass* h : loose.Get_Edges()) {
    const Vector2 d = h->End()->Position - h->Origin->Position;
    if (d.X != 0.0f && d.Y != 0.0f) diagonal = true;
  }
  EXPECT_TRUE(diagonal);
  Expect_Invariants(loose);
}

TEST(PlanarRegionsTest, ChainMergeLongerThanTheEdgesLeftReachesItsEnd) {
  // At a tolerance of four units the thin region's outer chain from (1200, 3) merges
  // round to (900, 3): more steps than half-edges remain once the merged ones are gone.
  const Grid g = Parse({"3333", "3033", "0003"});
  PlanarGraphClass graph;
  ASSERT_TRUE(graph.Build_From_Label_Grid(g.Labels.data(), g.W, g.H, 255.0f / 64.0f, Vector2(300, 1), BORDER));
  Expect_Invariants(graph);
}

TEST(PlanarRegionsTest, ChainStopsWhereThreeRegionsMeet) {
  const Grid g = Parse({"12", "33"});
  PlanarGraphClass graph;
  ASSERT_TRUE(graph.Build_From_Label_Grid(g.Labels.data(), g.W, g.H, 0.0f, Vector2(1, 1), BORDER));
  // The middle vertex (1, 1) and the side vertices where three labels meet stay.
  EXPECT_NE(graph.Find_Vertex(Vector2(1, 1)), nullptr);
  EXPECT_NE(graph.Find_Vertex(Vector2(1, 2)), nullptr);
  EXPECT_NE(graph.Find_Vertex(Vector2(0, 1)), nullptr);
  Expect_Regions_Match(graph, g, Vector2(1, 1));
}

TEST(PlanarRegionsTest, RefusalsLeaveTheGraph) {
  PlanarGraphClass graph;
  const int32_t one = 1;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const int32_t* labels;
    int32_t w, h;
    float factor;
    Vector2 cell;
  } bad[] = {{nullptr, 1, 1, 0, {1, 1}},    {&one, -1, 1, 0, {1, 1}},   {&one, 1, -1, 0, {1, 1}},
             {&one, 1, 1, nan, {1, 1}},     {&one, 1, 1, 0, {0, 1}},    {&one, 1, 1, 0, {1, -1}},
             {&one, 1, 1, 0, {nan, 1}},     {&one, 1, 1, 0, {1, INFINITY}},
             {&one, 1 << 20, 1 << 20, 0, {1, 1}}, {&one, 1023, 1023, 0, {1, 1}},
             {&one, INT32_MAX, 1, 0, {1, 1}}};
  for (const Case& c : bad) EXPECT_FALSE(graph.Build_From_Label_Grid(c.labels, c.w, c.h, c.factor, c.cell, 0));
  EXPECT_EQ(graph.Get_Edges().Get_Count(), 0);
  ASSERT_TRUE(graph.Build_From_Label_Grid(&one, 1, 1, 0, Vector2(1, 1), 0));
  // A graph with faces is refused; a faceless one is emptied first.
  EXPECT_FALSE(graph.Build_From_Label_Grid(&one, 1, 1, 0, Vector2(1, 1), 0));
  EXPECT_EQ(graph.Get_Edges().Get_Count(), 8);
  PlanarGraphClass faceless;
  faceless.Add_Edge_Between(Vector2(-5, -5), Vector2(-6, -6), false);
  ASSERT_TRUE(faceless.Build_From_Label_Grid(&one, 0, 1, 0, Vector2(1, 1), 0));
  EXPECT_EQ(faceless.Get_Edges().Get_Count(), 0);
  EXPECT_TRUE(faceless.Get_Vertex_Set().empty());
}

// Sides between different labels of the grid in its frame of BORDER cells.
int64_t Boundary_Sides(const std::vector<int32_t>& labels, int32_t w, int32_t h) {
  auto at = [&](int32_t x, int32_t y) {
    return x < 0 || y < 0 || x >= w || y >= h ? BORDER : labels[size_t(y) * size_t(w) + size_t(x)];
  };
  int64_t sides = 0;
  for (int32_t y = 0; y <= h; ++y)
    for (int32_t x = 0; x <= w; ++x) sides += int64_t(at(x, y) != at(x, y - 1)) + int64_t(at(x, y) != at(x - 1, y));
  return sides;
}

TEST(PlanarRegionsTest, BoundaryLongerThanTheBoundIsRefusedBeforeBuilding) {
  constexpr int64_t MAX_SIDES = int64_t(1) << 18;
  // Isolated cells of label 2 in a 512 x 512 grid of label 1, each four sides: the frame's
  // 2048 sides and 65,024 such cells reach the bound exactly.
  auto dotted = [](int64_t dots) {
    std::vector<int32_t> labels(512 * 512, 1);
    for (int32_t y = 1; y < 511 && dots > 0; ++y)
      for (int32_t x = 1 + (y % 2); x < 511 && dots > 0; x += 2, --dots) labels[size_t(y) * 512 + size_t(x)] = 2;
    return labels;
  };
  auto checkerboard = [](int32_t side) {
    std::vector<int32_t> labels(size_t(side) * size_t(side));
    for (int32_t y = 0; y < side; ++y)
      for (int32_t x = 0; x < side; ++x) labels[size_t(y) * size_t(side) + size_t(x)] = 1 + (x + y) % 2;
    return labels;
  };
  struct Case {
    std::vector<int32_t> Labels;
    int32_t Side;
    float Factor;
  };
  const Case cases[] = {
      {dotted(65024), 512, 0.5f},         {dotted(65025), 512, 0.0f}, {dotted(65025), 512, 0.5f},
      {checkerboard(1022), 1022, 0.0f},   {checkerboard(1022), 1022, 0.5f},
      {std::vector<int32_t>(1022 * 1022, 1), 1022, 0.5f},
  };
  for (const Case& c : cases) {
    const int64_t sides = Boundary_Sides(c.Labels, c.Side, c.Side);
    PlanarGraphClass graph;
    graph.Add_Edge_Between(Vector2(-5, -5), Vector2(-6, -6), false);
    const bool built = graph.Build_From_Label_Grid(c.Labels.data(), c.Side, c.Side, c.Factor, Vector2(1, 1), BORDER);
    EXPECT_EQ(built, sides <= MAX_SIDES) << sides << " sides, factor " << c.Factor;
    if (!built) {
      // Refused before anything was made: the graph keeps its edge.
      EXPECT_EQ(graph.Get_Edges().Get_Count(), 2) << sides;
      EXPECT_EQ(graph.Get_Vertex_Set().size(), 2u) << sides;
    }
  }
#if !defined(KW_SYSTEM_ALLOCATOR)
  // What the refusal of the 1022 x 1022 checkerboard costs: about the bordered copy of its
  // 4 MiB of labels (the whole build takes over a GiB).
  const std::vector<int32_t> board = checkerboard(1022);
  const double growth = peak_memory::Child_Peak_Growth([&] {
    PlanarGraphClass child;
    if (child.Build_From_Label_Grid(board.data(), 1022, 1022, 0.5f, Vector2(1, 1), BORDER)) _exit(2);
  });
  ASSERT_GE(growth, 0);
  EXPECT_LT(growth, 16.0 * 1048576) << growth / 1048576 << " MiB";
#endif
}

// Everything a build leaves, in list order: each half-edge's ends and label, each vertex's
// first edge, each face's first edge, label and holes, and the bounds.
std::vector<double> Build_Record(const PlanarGraphClass& graph) {
  std::map<const PlanarHalfEdgeClass*, double> index;
  for (const PlanarHalfEdgeClass* h : graph.Get_Edges()) index.emplace(h, double(index.size()));
  std::vector<double> out;
  for (const PlanarHalfEdgeClass* h : graph.Get_Edges())
    out.insert(out.end(), {h->Origin->Position.X, h->Origin->Position.Y, h->End()->Position.X,
                           h->End()->Position.Y, double(h->Get_Data_Word()), index.at(h->Twin), index.at(h->Next)});
  for (const PlanarVertexClass* v : graph.Get_Vertex_Set()) out.push_back(index.at(v->Edge));
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    out.push_back(f->OuterEdge ? index.at(f->OuterEdge) : -1.0);
    out.push_back(f->Get_Data_Word());
    for (const PlanarHalfEdgeClass* h : f->Holes) out.push_back(index.at(h));
    out.push_back(-2.0);
  }
  out.insert(out.end(), {graph.Get_Min_X(), graph.Get_Min_Y(), graph.Get_Width(), graph.Get_Height()});
  return out;
}

TEST(PlanarRegionsTest, StraightRunsEqualMergedUnitEdges) {
  // Factor 0 builds each straight run at once; a factor too small to turn a cone (its
  // angle rounds to 0) goes through the unit edges and the chain merge.
  std::mt19937 rng(3307);
  for (int iter = 0; iter < 120; ++iter) {
    const Grid g = Random_Grid(rng, 16);
    for (const Vector2 cell : {Vector2(1, 1), Vector2(0.1f, 0.3f), Vector2(300, 0.5f)}) {
      PlanarGraphClass runs, units;
      ASSERT_TRUE(runs.Build_From_Label_Grid(g.Labels.data(), g.W, g.H, 0.0f, cell, BORDER));
      ASSERT_TRUE(units.Build_From_Label_Grid(g.Labels.data(), g.W, g.H, 1e-12f, cell, BORDER));
      ASSERT_EQ(Build_Record(runs), Build_Record(units)) << "grid " << iter << " cell " << cell.X;
    }
  }
}

TEST(PlanarRegionsTest, RandomGridsMatchFloodFill) {
  std::mt19937 rng(1215);
  for (int iter = 0; iter < 150; ++iter) {
    const Grid g = Random_Grid(rng, 16);
    PlanarGraphClass graph;
    ASSERT_TRUE(graph.Build_From_Label_Grid(g.Labels.data(), g.W, g.H, 0.0f, Vector2(1, 1), BORDER));
    Expect_Invariants(graph);
    Expect_Regions_Match(graph, g, Vector2(1, 1));
    if (HasFailure()) return;
  }
}

// ---- triangulation ---------------------------------------------------------------------

struct Tri {
  Vector2 P[3];
  double Area() const { return 0.5 * Cross(P[1] - P[0], P[2] - P[0]); }
};

bool Interiors_Overlap(const Tri& a, const Tri& b) {
  const Tri* t[2] = {&a, &b};
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < 3; ++i) {
      const Vector2 e0 = t[s]->P[i], e1 = t[s]->P[(i + 1) % 3];
      const double nx = -(double(e1.Y) - e0.Y), ny = double(e1.X) - e0.X;
      double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 3; ++j) {
          const double d = nx * t[k]->P[j].X + ny * t[k]->P[j].Y;
          lo[k] = std::min(lo[k], d);
          hi[k] = std::max(hi[k], d);
        }
      const double eps = 1e-9 * (std::fabs(lo[0]) + std::fabs(hi[0]) + std::fabs(lo[1]) + std::fabs(hi[1]) + 1);
      if (hi[0] <= lo[1] + eps || hi[1] <= lo[0] + eps) return false;
    }
  return true;
}

void Expect_Triangulated(const Grid& g, const Vector2& cell, const Vector2& offset) {
  PlanarGraphClass graph;
  ASSERT_TRUE(graph.Build_From_Label_Grid(g.Labels.data(), g.W, g.H, 0.0f, cell, BORDER));
#ifdef KW_HAVE_CGAL
  using K = CGAL::Exact_predicates_inexact_constructions_kernel;
  struct Exact {
    CGAL::Polygon_with_holes_2<K> Shape;
    int32_t Region;
  };
  std::vector<Exact> exact;
  int32_t regions_count = 0;
  const std::vector<int32_t> region_ids = Flood_Regions(g, &regions_count);
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    if (f == graph.Get_Outer_Face()) continue;
    auto polygon = [&](PlanarHalfEdgeClass* start, CGAL::Polygon_2<K>& out) {
      std::set<const PlanarVertexClass*> seen;
      bool simple = true;
      PlanarHalfEdgeClass* e = start;
      do {
        simple = simple && seen.insert(e->Origin).second;
        out.push_back(K::Point_2(double(e->Origin->Position.X) + offset.X, double(e->Origin->Position.Y) + offset.Y));
        e = e->Next;
      } while (e != start);
      return simple;
    };
    CGAL::Polygon_2<K> outer;
    bool simple = polygon(f->OuterEdge, outer);
    std::vector<CGAL::Polygon_2<K>> holes;
    for (PlanarHalfEdgeClass* h : f->Holes) {
      holes.emplace_back();
      simple = polygon(h, holes.back()) && simple;
    }
    if (!simple) continue;
    const PlanarHalfEdgeClass* h = f->OuterEdge;
    const Vector2 a = h->Origin->Position, b = h->End()->Position, d = (b - a) / (b - a).Length();
    const Vector2 probe = (a + b) * 0.5f + Vector2(-d.Y, d.X) * (0.25f * std::min(cell.X, cell.Y));
    exact.push_back({CGAL::Polygon_with_holes_2<K>(outer, holes.begin(), holes.end()),
                     Region_At(g, region_ids, probe, cell, Vector2(0, 0))});
  }
  std::vector<double> exact_area(exact.size(), 0.0);
#endif
  if (offset.X != 0.0f || offset.Y != 0.0f) {
    ASSERT_TRUE(graph.Translate(offset));
  }
  ASSERT_TRUE(graph.Triangulate());
  Expect_Invariants(graph);

  int32_t regions = 0;
  const std::vector<int32_t> id = Flood_Regions(g, &regions);
  std::vector<double> region_area(regions, 0.0), covered(regions, 0.0);
  std::vector<int32_t> label(regions, 0);
  for (size_t k = 0; k < id.size(); ++k) {
    region_area[id[k]] += double(cell.X) * cell.Y;
    label[id[k]] = g.Labels[k];
  }
  const std::vector<bool> outside = Outside_Regions(g, id, regions);
  std::vector<Tri> tris;
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    if (f == graph.Get_Outer_Face()) continue;
    ASSERT_EQ(f->Count_Edges(), 3);
    ASSERT_EQ(f->Holes.Get_Count(), 0);
    Tri t;
    const PlanarHalfEdgeClass* e = f->OuterEdge;
    for (int i = 0; i < 3; ++i, e = e->Next) t.P[i] = e->Origin->Position;
    ASSERT_GT(t.Area(), 0.0);
    const Vector2 centroid((t.P[0].X + t.P[1].X + t.P[2].X) / 3, (t.P[0].Y + t.P[1].Y + t.P[2].Y) / 3);
    const int32_t r = Region_At(g, id, centroid, cell, offset);
    ASSERT_GE(r, 0);
    ASSERT_FALSE(outside[r]);
    covered[r] += t.Area();
    // A half-edge from the region's boundary keeps the region's label.
    e = f->OuterEdge;
    for (int i = 0; i < 3; ++i, e = e->Next)
      if (e->Has_Data()) {
        EXPECT_EQ(e->Get_Data_Word(), label[r]);
      }
    tris.push_back(t);
#ifdef KW_HAVE_CGAL
    for (size_t x = 0; x < exact.size(); ++x) {
      if (exact[x].Region != r) continue;
      const K::Point_2 p(centroid.X, centroid.Y);
      EXPECT_EQ(exact[x].Shape.outer_boundary().bounded_side(p), CGAL::ON_BOUNDED_SIDE);
      for (const auto& hole : exact[x].Shape.holes()) EXPECT_EQ(hole.bounded_side(p), CGAL::ON_UNBOUNDED_SIDE);
      exact_area[x] += t.Area();
    }
#endif
  }
  for (int32_t r = 0; r < regions; ++r)
    if (!outside[r]) {
      EXPECT_NEAR(covered[r], region_area[r], 1e-6 * region_area[r]) << "region " << r;
    }
  for (size_t i = 0; i < tris.size(); ++i)
    for (size_t j = i + 1; j < tris.size(); ++j)
      if (Interiors_Overlap(tris[i], tris[j])) {
        ADD_FAILURE() << "triangles " << i << " and " << j << " overlap";
        return;
      }
#ifdef KW_HAVE_CGAL
  for (size_t x = 0; x < exact.size(); ++x) {
    double area = CGAL::to_double(exact[x].Shape.outer_boundary().area());
    for (const auto& hole : exact[x].Shape.holes()) area -= std::fabs(CGAL::to_double(hole.area()));
    EXPECT_NEAR(area, exact_area[x], 1e-6 * area);
  }
#endif
}

using Segment = std::vector<float>;  // x0, y0, x1, y1

std::vector<Segment> Edge_List(const PlanarGraphClass& g) {
  std::vector<Segment> out;
  for (const PlanarHalfEdgeClass* h : g.Get_Edges())
    out.push_back({h->Origin->Position.X, h->Origin->Position.Y, h->End()->Position.X, h->End()->Position.Y});
  std::sort(out.begin(), out.end());
  return out;
}

// How far a piece's end may lie off the input edge it was halved from.
double Halving_Allowance(const std::vector<float>& e) {
  return planar_testing::Halving_Allowance(e[0], e[1], e[2], e[3]);
}

// After a true triangulation: no two edges share more than an end (by an independent
// exact kernel), every bounded face is a counter-clockwise triangle, the triangles cover
// `area`, and every edge of `input` is still there: the pieces lying along it (each end
// within its halvings' rounding of it) chain from one of its ends to the other.
// Pairs of edges are tested only when their bounding boxes meet (compared exactly, in
// the stored floats), found by a sweep along x; `every_pair` false leaves the pairs out
// (a face halved into thousands of pieces has long diagonals whose boxes all meet).
void Expect_Sound_Triangulation(const PlanarGraphClass& graph, double expected_area,
                                const std::vector<Segment>& input = {}, bool every_pair = true) {
  using K = CGAL::Exact_predicates_inexact_constructions_kernel;
  Expect_Invariants(graph);
  struct Side {
    K::Segment_2 S;
    float Lo_X, Hi_X, Lo_Y, Hi_Y;
  };
  std::vector<Side> sides;
  for (const PlanarHalfEdgeClass* h : graph.Get_Edges())
    if (h < h->Twin) {
      const Vector2 &a = h->Origin->Position, &b = h->End()->Position;
      sides.push_back({K::Segment_2(K::Point_2(a.X, a.Y), K::Point_2(b.X, b.Y)), std::min(a.X, b.X),
                       std::max(a.X, b.X), std::min(a.Y, b.Y), std::max(a.Y, b.Y)});
    }
  std::sort(sides.begin(), sides.end(), [](const Side& a, const Side& b) { return a.Lo_X < b.Lo_X; });
  size_t failures = 0;
  for (size_t i = 0; every_pair && i < sides.size() && failures < 10; ++i)
    for (size_t j = i + 1; j < sides.size() && sides[j].Lo_X <= sides[i].Hi_X; ++j) {
      if (sides[j].Lo_Y > sides[i].Hi_Y || sides[i].Lo_Y > sides[j].Hi_Y) continue;
      const K::Segment_2 &s = sides[i].S, &t = sides[j].S;
      for (const auto& [u, v] : {std::pair(&s, &t), std::pair(&t, &s)})
        for (const K::Point_2& end : {v->source(), v->target()})
          if (end != u->source() && end != u->target() && u->has_on(end)) {
            ADD_FAILURE() << "an end inside an edge";
            ++failures;
          }
      if (s.source() != t.source() && s.source() != t.target() && s.target() != t.source() &&
          s.target() != t.target() && CGAL::do_intersect(s, t)) {
        ADD_FAILURE() << "edges cross";
        ++failures;
      }
    }
  const auto By_X = [](const Vector2& p, const Vector2& q) { return p.X < q.X; };
  std::vector<Vector2> corners;  // vertices that some edge ends at
  for (const PlanarVertexClass* v : graph.Get_Vertex_Set())
    if (v->Edge != nullptr) corners.push_back(v->Position);
  std::sort(corners.begin(), corners.end(), By_X);
  double area = 0.0;
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    if (f == graph.Get_Outer_Face()) continue;
    ASSERT_EQ(f->Count_Edges(), 3);
    ASSERT_EQ(f->Holes.Get_Count(), 0);
    const PlanarHalfEdgeClass* e = f->OuterEdge;
    const Vector2 a = e->Origin->Position, b = e->Next->Origin->Position, d = e->Next->Next->Origin->Position;
    EXPECT_GT(Orient_2D(a, b, d), 0);
    area += 0.5 * ((double(b.X) - a.X) * (double(d.Y) - a.Y) - (double(b.Y) - a.Y) * (double(d.X) - a.X));
    // A triangle holds no vertex of an edge (of a wall or a loose segment left inside it);
    // the vertices are looked up by x within the triangle's box.
    const K::Triangle_2 triangle(K::Point_2(a.X, a.Y), K::Point_2(b.X, b.Y), K::Point_2(d.X, d.Y));
    const float lo_x = std::min({a.X, b.X, d.X}), hi_x = std::max({a.X, b.X, d.X});
    const float lo_y = std::min({a.Y, b.Y, d.Y}), hi_y = std::max({a.Y, b.Y, d.Y});
    for (auto v = std::lower_bound(corners.begin(), corners.end(), Vector2(lo_x, 0.0f), By_X);
         v != corners.end() && v->X <= hi_x; ++v)
      EXPECT_FALSE(v->Y >= lo_y && v->Y <= hi_y && triangle.has_on_bounded_side(K::Point_2(v->X, v->Y)))
          << "vertex " << v->X << "," << v->Y << " inside a triangle";
  }
  EXPECT_NEAR(area, expected_area, 1e-9 * expected_area);
  // The pieces along an input edge chain from its start to its end, each step moving on
  // along it, and add up to its length.
  for (const Segment& e : input) {
    SCOPED_TRACE(testing::Message() << "edge " << e[0] << "," << e[1] << " - " << e[2] << "," << e[3]);
    // An edge too short to be halved is still there between its own ends.
    if (!(Vector2(e[2] - e[0], e[3] - e[1]).Length() > 250.0f)) {
      const bool kept = std::any_of(sides.begin(), sides.end(), [&](const Side& side) {
        const K::Segment_2& s = side.S;
        const K::Point_2 p(e[0], e[1]), q(e[2], e[3]);
        return (s.source() == p && s.target() == q) || (s.source() == q && s.target() == p);
      });
      EXPECT_TRUE(kept) << "edge " << e[0] << "," << e[1] << " - " << e[2] << "," << e[3];
      continue;
    }
    // A long edge's halves end at rounded midpoints: on it within a float's rounding.
    const K::Segment_2 whole(K::Point_2(e[0], e[1]), K::Point_2(e[2], e[3]));
    const double length = std::sqrt(CGAL::to_double(whole.squared_length()));
    const double near = Halving_Allowance(e);
    const double ux = (double(e[2]) - e[0]) / length, uy = (double(e[3]) - e[1]) / length;
    auto along = [&](const K::Point_2& p) { return (CGAL::to_double(p.x()) - e[0]) * ux + (CGAL::to_double(p.y()) - e[1]) * uy; };
    auto on = [&](const K::Point_2& p) { return CGAL::to_double(CGAL::squared_distance(whole, p)) <= near * near; };
    std::map<double, double> steps;  // along-position of a piece's near end -> of its far end
    double covered = 0.0, excess = 1e-9 * length;
    const float lo_x = std::min(e[0], e[2]), hi_x = std::max(e[0], e[2]);
    const float lo_y = std::min(e[1], e[3]), hi_y = std::max(e[1], e[3]);
    for (auto it = sides.begin(); it != sides.end() && it->Lo_X <= hi_x + near; ++it) {
      if (it->Hi_X < lo_x - near || it->Lo_Y > hi_y + near || it->Hi_Y < lo_y - near) continue;
      if (!on(it->S.source()) || !on(it->S.target())) continue;
      const double p = along(it->S.source()), q = along(it->S.target());
      EXPECT_TRUE(steps.emplace(std::min(p, q), std::max(p, q)).second) << "two pieces start at one place";
      const double piece = std::sqrt(CGAL::to_double(it->S.squared_length()));
      covered += piece;
      excess += 2.0 * near * near / piece;  // what ends off the line by `near` add to it
    }
    if (steps.empty()) {
      ADD_FAILURE() << "no piece along the edge";
      continue;
    }
    double at = steps.begin()->first;
    EXPECT_EQ(at, 0.0) << "the pieces do not start at the edge's start";
    for (const auto& [from, to] : steps) {
      EXPECT_EQ(from, at) << "a gap or an overlap along the edge";
      at = to;
    }
    EXPECT_NEAR(at, length, 1e-9 * length + near) << "the pieces do not reach the edge's end";
    EXPECT_NEAR(covered, length, excess) << "the pieces do not add up to the edge";
  }
}

// The check of kept edges itself, on a unit triangle 1e5 from the origin: its own edges
// pass; an edge an eighth of a unit beside its bottom side (no edge of the graph, but
// within 1e-6 of the coordinates' sum of it) fails, as does one the graph does not reach.
TEST(PlanarTriangulateTest, KeptEdgeCheckSeesAMissingEdgeOfASmallShapeFarOut) {
  const float x = 1e5f;
  PlanarGraphClass graph;
  const Vector2 a(x, x), b(x + 1, x), c(x, x + 1);
  ASSERT_NE(graph.Add_Edge_Between(a, b, true), nullptr);
  ASSERT_NE(graph.Add_Edge_Between(b, c, true), nullptr);
  ASSERT_NE(graph.Add_Edge_Between(c, a, true), nullptr);
  ASSERT_TRUE(graph.Triangulate());
  Expect_Sound_Triangulation(graph, 0.5, {{a.X, a.Y, b.X, b.Y}, {b.X, b.Y, c.X, c.Y}, {c.X, c.Y, a.X, a.Y}});
  for (const Segment& missing : {Segment{x, x + 0.125f, x + 1, x + 0.125f}, Segment{x, x, x + 2, x}}) {
    testing::TestPartResultArray failures;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      Expect_Sound_Triangulation(graph, 0.5, {missing});
    }
    EXPECT_GT(failures.size(), 0) << missing[0] << "," << missing[1] << " - " << missing[2] << "," << missing[3];
  }
}

// Graphs with walls inside their faces: every wall (from the boundary, from a hole, into a
// hole, a loose segment) becomes a side of the triangles. After true, no two edges share
// more than an end (by an independent exact kernel), every bounded face is a
// counter-clockwise triangle, the triangles cover the bounded area and every edge is
// kept; after false the graph is as it was.
TEST(PlanarTriangulateTest, WallsInsideFacesAreRefusedOrTriangulatedSoundly) {
  using Polyline = std::vector<Vector2>;
  struct Case {
    const char* Name;
    std::vector<Polyline> Lines;  // each a chain of edges; a closed one repeats its start
    bool Triangulates;
    double Area;  // of the bounded faces, when it triangulates
  };
  const Polyline hexagon = {{1, 3}, {0, 0}, {3, 0}, {2, 1}, {3, 3}, {2, 2}, {1, 3}};
  const Polyline square = {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}};
  const Polyline big = {{0, 0}, {6, 0}, {6, 6}, {0, 6}, {0, 0}};
  const Polyline hole = {{2, 2}, {4, 2}, {4, 4}, {2, 4}, {2, 2}};
  const Case cases[] = {
      {"hexagon with a wall", {hexagon, {{2, 2}, {1, 2}}}, true, 5},
      {"hexagon with a wall and an outside tail", {hexagon, {{2, 2}, {1, 2}}, {{3, 0}, {3, 2}}}, true, 5},
      {"square with two walls", {square, {{4, 0}, {1, 2}}, {{0, 4}, {2, 2}}}, true, 16},
      {"quadrilateral with two walls",
       {{{0, 3}, {2, 0}, {3, 0}, {2, 3}, {0, 3}}, {{3, 0}, {1, 2}}, {{0, 3}, {2, 2}}},
       true,
       4.5},
      {"square with one wall from a corner", {square, {{0, 0}, {2, 1}}}, true, 16},
      {"square with a bent wall", {square, {{0, 0}, {2, 1}, {1, 3}}}, true, 16},
      {"square with a wall across it", {square, {{0, 0}, {4, 4}}}, true, 16},
      {"square with a loose segment", {square, {{1, 1}, {2, 1}}}, true, 16},
      {"square with a loose path", {square, {{1, 1}, {2, 1}, {3, 2}}}, true, 16},
      {"square with two loose segments in line", {square, {{1, 2}, {2, 2}}, {{3, 2}, {3.5f, 2}}}, true, 16},
      {"hole with a wall", {big, hole, {{4, 4}, {5, 5}}}, true, 36},
      {"hole with a wall into it", {big, hole, {{2, 2}, {3, 3}}}, true, 36},
      {"hole with a wall and a loose segment", {big, hole, {{4, 4}, {5, 5}}, {{1, 1}, {1, 5}}}, true, 36},
      {"two holes, one with a wall", {big, {{1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}}, {{4, 4}, {5, 4}, {5, 5}, {4, 5}, {4, 4}}, {{2, 2}, {3, 3}}}, true, 36},
      {"hexagon", {hexagon}, true, 5},
      {"hexagon with an outside tail", {hexagon, {{3, 0}, {3, 2}}}, true, 5},
      {"square with an outside tail", {square, {{4, 4}, {6, 6}}}, true, 16},
      {"square with a hole", {big, hole}, true, 36},
  };
  for (const float scale : {1e-3f, 1.0f, 100.0f, 1e4f, 1e5f}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.Name << " at scale " << scale);
      PlanarGraphClass g;
      std::vector<Segment> input;
      for (const Polyline& line : c.Lines)
        for (size_t i = 0; i + 1 < line.size(); ++i) {
          const Vector2 a = line[i] * scale, b = line[i + 1] * scale;
          ASSERT_NE(g.Add_Edge_Between(a, b, true), nullptr) << i;
          input.push_back({a.X, a.Y, b.X, b.Y});
        }
      for (const bool prebuilt : {true, false}) {
        // Past scale 100 (thousands of pieces) with the faces built beforehand only.
        if (!prebuilt && scale > 100.0f) continue;
        PlanarGraphClass* graph = &g;
        PlanarGraphClass copy;
        if (!prebuilt) {
          for (const Polyline& line : c.Lines)
            for (size_t i = 0; i + 1 < line.size(); ++i)
              copy.Add_Edge_Between(line[i] * scale, line[i + 1] * scale, true);
          graph = &copy;
        } else {
          g.Build_Faces();
        }
        const auto before = Edge_List(*graph);
        const size_t faces_before = graph->Get_Faces().size();
        // The bounded area as the stored (rounded) positions give it.
        double area = 0.0;
        {
          PlanarGraphClass faces;
          for (const Segment& e : before) faces.Add_Edge_Between(Vector2(e[0], e[1]), Vector2(e[2], e[3]), true);
          faces.Build_Faces();
          for (const PlanarFaceClass* f : faces.Get_Faces())
            if (f != faces.Get_Outer_Face()) area += Face_Area(f);
        }
        EXPECT_NEAR(area, c.Area * scale * scale, 1e-6 * c.Area * scale * scale);
        const uint64_t steps_before = graph->Get_Ring_Steps();
        const bool result = graph->Triangulate();
        EXPECT_EQ(result, c.Triangulates) << (prebuilt ? "faces built" : "no faces");
        if (!result) {
          EXPECT_EQ(Edge_List(*graph), before);
          EXPECT_EQ(graph->Get_Faces().size(), faces_before);
          Expect_Invariants(*graph);
          continue;
        }
        // The walk's cost follows the edges it makes: a few ring steps per edge.
        const uint64_t edges = uint64_t(graph->Get_Edges().Get_Count());
        EXPECT_LE(graph->Get_Ring_Steps() - steps_before, 4 * edges) << edges << " half-edges";
        // Past scale 100 the faces are halved into thousands of pieces, most of them
        // long diagonals: every pair of edges is checked up to 100, the rest at every
        // scale.
        Expect_Sound_Triangulation(*graph, area, input, scale <= 100.0f);
      }
    }
  }
}

// A loose segment running within a float's rounding of a face's side: its rounded
// midpoint lands on that side, so the face holding it is found by its end, exactly. Inside
// the face it becomes a side of the triangles (no diagonal across it, no triangle round
// it); just outside a triangle face it leaves the face alone. The segments' ends are the
// next floats above the line y = x; scaling by powers of two keeps every rounding.
TEST(PlanarTriangulateTest, ALooseSegmentAlongASideIsPlacedByItsEnd) {
  using Polyline = std::vector<Vector2>;
  auto above = [](float x) { return Vector2(x, std::nextafter(x, 1e30f)); };
  struct Case {
    const char* Name;
    std::vector<Polyline> Lines;
    double Area;
  };
  // The float midpoints of these two lie on y = x.
  const Polyline seg_a = {above(13.2f), above(19.2f)}, seg_b = {above(14.9f), above(15.8f)};
  const Polyline with_corner = {{0, 0}, {16, 16}, {40, 40}, {0, 40}, {0, 0}};
  const Polyline triangle = {{0, 0}, {40, 40}, {0, 40}, {0, 0}};
  const Polyline quadrilateral = {{0, 0}, {40, 40}, {-5, 45}, {-10, 10}, {0, 0}};
  const Polyline below = {{14, 14}, {28, 0}, {21, 21}, {14, 14}};
  const Case cases[] = {
      {"a corner on the side, segment a", {with_corner, seg_a}, 800},
      {"a corner on the side, segment b", {with_corner, seg_b}, 800},
      {"a corner on the side and a triangle below", {with_corner, {{16, 16}, {30, 10}, {0, 0}}, seg_a}, 960},
      {"triangle, segment a", {triangle, seg_a}, 800},
      {"triangle, segment b", {triangle, seg_b}, 800},
      {"quadrilateral, segment a", {quadrilateral, seg_a}, 1200},
      {"segment just outside a triangle", {below, {{7, 7}, {28, std::nextafter(28.0f, 1e30f)}}}, 98},
  };
  ASSERT_EQ((seg_a[0] + seg_a[1]).Y, (seg_a[0] + seg_a[1]).X);
  ASSERT_EQ((seg_b[0] + seg_b[1]).Y, (seg_b[0] + seg_b[1]).X);
  for (const float scale : {1.0f / 1024.0f, 1.0f / 32.0f, 1.0f, 4.0f}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.Name << " at scale " << scale);
      PlanarGraphClass graph;
      std::vector<Segment> input;
      for (const Polyline& line : c.Lines)
        for (size_t i = 0; i + 1 < line.size(); ++i) {
          const Vector2 a = line[i] * scale, b = line[i + 1] * scale;
          ASSERT_NE(graph.Add_Edge_Between(a, b, true), nullptr) << i;
          input.push_back({a.X, a.Y, b.X, b.Y});
        }
      graph.Build_Faces();
      double area = 0.0;
      for (const PlanarFaceClass* f : graph.Get_Faces())
        if (f != graph.Get_Outer_Face()) area += Face_Area(f);
      EXPECT_NEAR(area, c.Area * scale * scale, 1e-9 * c.Area * scale * scale);
      ASSERT_TRUE(graph.Triangulate());
      Expect_Sound_Triangulation(graph, area, input);
    }
  }
}

// A halved edge's pieces end at rounded midpoints, up to half a float step off the edge.
// Where a piece would then meet another edge (run through its end, or cross it), the
// graph is refused, unchanged; with the other edge a little further off, it is halved
// and triangulated soundly. The first pair: the midpoints of the long edge round onto
// x = 800, so its piece from (800, 200) to (800, 400) would run through (800, 300). The
// second: a piece of a long wall would cross a door starting 0.01 beside it.
TEST(PlanarTriangulateTest, HalvesThatWouldMeetAnotherEdgeAreRefused) {
  struct Case {
    const char* Name;
    Segment Long, Short;
    bool Triangulates;
  };
  const float left = std::nextafter(800.0f, 0.0f), right = std::nextafter(800.0f, 1e30f);
  const Case cases[] = {
      {"a piece through the end of an edge", {left, 1e-3f, 800, 800}, {800, 300, std::nextafter(right, 1e30f), 400},
       false},
      {"the same edge a thousandth further off", {left, 1e-3f, 800, 800}, {800.001f, 300, 800.002f, 400}, true},
      {"a piece across a door", {99.5f, 30.4f, 1658.1f, -31.8f}, {520.322021f, 13.605999f, 520.401794f, 15.6044083f},
       false},
      {"the door a unit further off", {99.5f, 30.4f, 1658.1f, -31.8f}, {520.322021f, 14.605999f, 520.401794f, 16.6044083f},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PlanarGraphClass graph;
    ASSERT_NE(graph.Add_Edge_Between(Vector2(c.Long[0], c.Long[1]), Vector2(c.Long[2], c.Long[3]), true), nullptr);
    ASSERT_NE(graph.Add_Edge_Between(Vector2(c.Short[0], c.Short[1]), Vector2(c.Short[2], c.Short[3]), true), nullptr);
    const auto before = Edge_List(graph);
    const size_t vertices_before = graph.Get_Vertex_Set().size();
    const bool result = graph.Triangulate();
    EXPECT_EQ(result, c.Triangulates);
    if (!result) {
      EXPECT_EQ(Edge_List(graph), before);
      EXPECT_EQ(graph.Get_Vertex_Set().size(), vertices_before);
      EXPECT_TRUE(graph.Get_Faces().empty());
      Expect_Invariants(graph);
      continue;
    }
    Expect_Sound_Triangulation(graph, 0.0, {c.Long, c.Short});
  }
}

// The pieces halving makes of the edge from o to e, walked from o as the triangulation
// walks a half-edge added from o: halved at the float point o + (e - o) * 0.5 while
// longer than 250.
void Halving_Pieces(const Vector2& o, const Vector2& e, std::vector<Segment>& out) {
  if (!(Vector2(e - o).Length() > 250.0f)) {
    out.push_back({o.X, o.Y, e.X, e.Y});
    return;
  }
  const Vector2 mid = o + (e - o) * 0.5f;
  Halving_Pieces(o, mid, out);
  Halving_Pieces(mid, e, out);
}

// Seeded walls 260 to 1,760 long, each with a 2-unit door from a point interpolated along
// it (in hundredths, so the door starts within a float's rounding of the wall), at any
// angle but within 0.2 radians of the wall's (closer, the check of kept edges would take
// the door for a piece of the wall), placed within 1, 100 and 1e5 of the origin. Triangulate answers true only with
// a sound triangulation that keeps both edges; it refuses, unchanged, exactly the graphs
// whose halved wall would meet the door, found by halving the wall here and testing its
// pieces against the door with an independent exact kernel.
TEST(PlanarTriangulateTest, WallsWithDoorsAreHalvedSoundlyOrRefused) {
  using K = CGAL::Exact_predicates_inexact_constructions_kernel;
  std::mt19937 rng(803);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), length(260.0f, 1760.0f), turn(0.0f, float(2 * M_PI));
  std::uniform_real_distribution<float> door_turn(0.2f, float(M_PI) - 0.2f);
  std::uniform_int_distribution<int> hundredths(1, 99);
  for (const float scale : {1.0f, 100.0f, 1e5f}) {
    SCOPED_TRACE(testing::Message() << "within " << scale);
    int accepted = 0, triangulated = 0, refused = 0;
    for (int round = 0; round < 4000 && !HasFailure(); ++round) {
      const Vector2 a(unit(rng) * scale, unit(rng) * scale);
      const float angle = turn(rng), wall = length(rng);
      const Vector2 b = a + Vector2(std::cos(angle), std::sin(angle)) * wall;
      const Vector2 c = a + (b - a) * (float(hundredths(rng)) / 100.0f);
      const float door = angle + door_turn(rng) + (rng() % 2 == 0 ? 0.0f : float(M_PI));
      const Vector2 d = c + Vector2(std::cos(door), std::sin(door)) * 2.0f;
      PlanarGraphClass graph;
      ASSERT_NE(graph.Add_Edge_Between(a, b, true), nullptr);
      const size_t edges_before = size_t(graph.Get_Edges().Get_Count());
      if (graph.Add_Edge_Between(c, d, true) == nullptr || size_t(graph.Get_Edges().Get_Count()) == edges_before)
        continue;
      ++accepted;
      SCOPED_TRACE(testing::Message() << "round " << round << ": wall " << a.X << "," << a.Y << " - " << b.X << ","
                                      << b.Y << ", door " << c.X << "," << c.Y << " - " << d.X << "," << d.Y);
      std::vector<Segment> pieces;
      Halving_Pieces(a, b, pieces);
      const K::Segment_2 door_segment(K::Point_2(c.X, c.Y), K::Point_2(d.X, d.Y));
      const bool meets = std::any_of(pieces.begin(), pieces.end(), [&](const Segment& p) {
        return CGAL::do_intersect(K::Segment_2(K::Point_2(p[0], p[1]), K::Point_2(p[2], p[3])), door_segment);
      });
      const auto before = Edge_List(graph);
      if (!graph.Triangulate()) {
        ++refused;
        EXPECT_TRUE(meets) << "refused, though the halved wall keeps clear of the door";
        EXPECT_EQ(Edge_List(graph), before);
        continue;
      }
      ++triangulated;
      EXPECT_FALSE(meets) << "true, though a piece of the wall meets the door";
      Expect_Sound_Triangulation(graph, 0.0, {{a.X, a.Y, b.X, b.Y}, {c.X, c.Y, d.X, d.Y}});
    }
    std::printf("walls with doors within %g: %d accepted, %d triangulated, %d refused (each meeting its door)\n",
                double(scale), accepted, triangulated, refused);
    EXPECT_GT(triangulated, 0);
  }
}

// A thin face with a wall near its sharp corner: the cut from the wall's tip to the far
// corner (1000, 0) runs within 1e-4 of the bottom side's direction there. Each halved
// far half (of the cut or of the side) is linked at that corner again, beside the other;
// every piece of the bottom side is kept, and the triangles cover the face. The slanted
// side's midpoints need few bits, so they lie exactly on it and the area is kept exactly.
TEST(PlanarTriangulateTest, HalvesLinkedBesideANearlyParallelCutAreKept) {
  for (const float scale : {1.0f, 4.0f, 64.0f}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    PlanarGraphClass graph;
    const Vector2 a(0, 0), b(1000 * scale, 0), c(0, 0.3125f * scale), w(scale, 0.01f * scale);
    for (const auto& [p, q] : {std::pair(a, b), std::pair(b, c), std::pair(c, a), std::pair(a, w)})
      ASSERT_NE(graph.Add_Edge_Between(p, q, true), nullptr);
    graph.Build_Faces();
    double area = 0.0;
    for (const PlanarFaceClass* f : graph.Get_Faces())
      if (f != graph.Get_Outer_Face()) area += Face_Area(f);
    ASSERT_TRUE(graph.Triangulate());
    Expect_Sound_Triangulation(graph, area);
    const auto edges = Edge_List(graph);
    const int pieces = int(4 * scale);
    for (int k = 0; k < pieces; ++k) {
      const Segment piece{250.0f * float(k), 0.0f, 250.0f * float(k + 1), 0.0f};
      EXPECT_TRUE(std::find(edges.begin(), edges.end(), piece) != edges.end()) << "bottom piece " << k;
    }
  }
}

// A face holding a wall is cut as one polygon up to MAX_WALLED_FACE_VISITS visits along
// its cycles and refused, unchanged, past it: a convex polygon of n corners with a wall
// from one corner to the middle has n + 2 visits.
TEST(PlanarTriangulateTest, WalledFacesAreCutUpToTheirVisitBound) {
  const size_t bound = PlanarGraphClass::MAX_WALLED_FACE_VISITS;
  for (const size_t corners : {bound - 2, bound - 1}) {
    SCOPED_TRACE(corners);
    PlanarGraphClass graph;
    std::vector<Vector2> ring;
    for (size_t i = 0; i < corners; ++i) {
      const double angle = 2 * M_PI * double(i) / double(corners);
      ring.emplace_back(float(100 * std::cos(angle)), float(100 * std::sin(angle)));
    }
    std::vector<Segment> input;
    double area = 0.0;
    for (size_t i = 0; i < corners; ++i) {
      const Vector2 a = ring[i], b = ring[(i + 1) % corners];
      ASSERT_NE(graph.Add_Edge_Between(a, b, false), nullptr);
      input.push_back({a.X, a.Y, b.X, b.Y});
      area += 0.5 * Cross(a, b);
    }
    ASSERT_NE(graph.Add_Edge_Between(ring[0], Vector2(0, 0), true), nullptr);
    input.push_back({ring[0].X, ring[0].Y, 0, 0});
    const auto before = Edge_List(graph);
    if (corners + 2 <= bound) {
      ASSERT_TRUE(graph.Triangulate());
      Expect_Sound_Triangulation(graph, area, input);
    } else {
      EXPECT_FALSE(graph.Triangulate());
      EXPECT_EQ(Edge_List(graph), before);
      EXPECT_TRUE(graph.Get_Faces().empty());
    }
  }
}

// Seeded random lattice graphs of 3-27 checked edges: Triangulate answers true only for a
// sound triangulation that keeps the bounded faces' area, and false leaves the graph as
// it was.
TEST(PlanarTriangulateTest, RandomLatticeGraphsTriangulateSoundlyOrAreRefused) {
  std::mt19937 rng(80);
  std::uniform_int_distribution<int> coordinate(0, 4), count(3, 27);
  int refused = 0, triangulated = 0;
  for (int round = 0; round < 20000 && !HasFailure(); ++round) {
    PlanarGraphClass graph;
    const int edges = count(rng);
    for (int i = 0; i < edges; ++i)
      graph.Add_Edge_Between(Vector2(float(coordinate(rng)), float(coordinate(rng))),
                             Vector2(float(coordinate(rng)), float(coordinate(rng))), true);
    graph.Build_Faces();
    double area = 0.0;
    for (const PlanarFaceClass* f : graph.Get_Faces())
      if (f != graph.Get_Outer_Face()) area += Face_Area(f);
    std::vector<std::vector<float>> before;
    for (const PlanarHalfEdgeClass* h : graph.Get_Edges())
      before.push_back({h->Origin->Position.X, h->Origin->Position.Y, h->End()->Position.X, h->End()->Position.Y});
    SCOPED_TRACE(testing::Message() << "round " << round);
    const std::vector<Segment> input = Edge_List(graph);
    if (!graph.Triangulate()) {
      ++refused;
      std::vector<std::vector<float>> after;
      for (const PlanarHalfEdgeClass* h : graph.Get_Edges())
        after.push_back({h->Origin->Position.X, h->Origin->Position.Y, h->End()->Position.X, h->End()->Position.Y});
      EXPECT_EQ(after, before);
      continue;
    }
    ++triangulated;
    Expect_Sound_Triangulation(graph, area, input);
  }
  std::printf("random lattice graphs: %d triangulated, %d refused\n", triangulated, refused);
  // Every face of a graph whose edges were checked is one region, so it can be cut.
  EXPECT_EQ(refused, 0);
}

TEST(PlanarTriangulateTest, SquareGetsOneDiagonal) {
  PlanarGraphClass graph;
  const int32_t label = 1;
  ASSERT_TRUE(graph.Build_From_Label_Grid(&label, 1, 1, 0.0f, Vector2(1, 1), BORDER));
  const int32_t before = graph.Get_Edges().Get_Count();
  ASSERT_TRUE(graph.Triangulate());
  EXPECT_EQ(graph.Get_Edges().Get_Count(), before + 2);
  EXPECT_EQ(graph.Get_Faces().size(), 3u);
  // The diagonal runs from the bottom-left to the top-right corner.
  PlanarVertexClass* bl = graph.Find_Vertex(Vector2(0, 0));
  PlanarVertexClass* tr = graph.Find_Vertex(Vector2(1, 1));
  bool found = false;
  for (const PlanarHalfEdgeClass* h : graph.Get_Edges()) found = found || (h->Origin == bl && h->End() == tr);
  EXPECT_TRUE(found);
}

TEST(PlanarTriangulateTest, SquareClassesAndTriangleUnchanged) {
  PlanarGraphClass graph;
  const int32_t label = 1;
  ASSERT_TRUE(graph.Build_From_Label_Grid(&label, 1, 1, 0.0f, Vector2(1, 1), BORDER));
  const std::vector<PlanarFaceClass*>& faces = graph.Get_Faces();
  const PlanarFaceClass* square = faces[0] == graph.Get_Outer_Face() ? faces[1] : faces[0];
  std::map<std::pair<float, float>, int32_t> classes;
  PlanarHalfEdgeClass* e = square->OuterEdge;
  do {
    classes[{e->Origin->Position.X, e->Origin->Position.Y}] = PlanarGraphClass::Classify_Vertex(e, e->Prev);
    e = e->Next;
  } while (e != square->OuterEdge);
  EXPECT_EQ((classes[{0, 1}]), PlanarGraphClass::VERTEX_START);
  EXPECT_EQ((classes[{1, 0}]), PlanarGraphClass::VERTEX_END);
  EXPECT_EQ((classes[{0, 0}]), PlanarGraphClass::VERTEX_REGULAR);
  EXPECT_EQ((classes[{1, 1}]), PlanarGraphClass::VERTEX_REGULAR);
  const int32_t before = graph.Get_Edges().Get_Count();
  graph.Make_Monotone(const_cast<PlanarFaceClass*>(square));
  EXPECT_EQ(graph.Get_Edges().Get_Count(), before);

  PlanarGraphClass tri;
  tri.Add_Edge_Between(Vector2(0, 0), Vector2(4, 0), false);
  tri.Add_Edge_Between(Vector2(4, 0), Vector2(0, 3), false);
  tri.Add_Edge_Between(Vector2(0, 3), Vector2(0, 0), false);
  tri.Build_Faces();
  for (PlanarFaceClass* f : tri.Get_Faces())
    if (f != tri.Get_Outer_Face()) tri.Triangulate_Monotone(f);
  EXPECT_EQ(tri.Get_Edges().Get_Count(), 6);
}

TEST(PlanarTriangulateTest, LongEdgesAreHalved) {
  // Each side is halved until its pieces are at most 250 long: all pieces of a side alike.
  struct Case {
    Vector2 Cell;
    float Across, Up;  // the pieces of the horizontal and the vertical sides
  } const cases[] = {
      {Vector2(600, 250), 150.0f, 250.0f},  // 600 -> 300 -> 150; exactly 250 stays
      {Vector2(2000, 100), 250.0f, 100.0f},
      {Vector2(64000, 1000), 250.0f, 250.0f},
      {Vector2(1000, 3000), 250.0f, 187.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Cell.X << " x " << c.Cell.Y);
    PlanarGraphClass graph;
    const int32_t label = 1;
    ASSERT_TRUE(graph.Build_From_Label_Grid(&label, 1, 1, 0.0f, c.Cell, BORDER));
    ASSERT_TRUE(graph.Triangulate());
    int32_t across = 0, up = 0;
    for (const PlanarHalfEdgeClass* h : graph.Get_Edges()) {
      // Sides only: a diagonal may run along the pieces' heights.
      const Vector2 o = h->Origin->Position, d = h->End()->Position - o;
      if (d.Y == 0.0f && (o.Y == 0.0f || o.Y == c.Cell.Y)) {
        EXPECT_EQ(std::fabs(d.X), c.Across);
        ++across;
      }
      if (d.X == 0.0f && (o.X == 0.0f || o.X == c.Cell.X)) {
        EXPECT_EQ(std::fabs(d.Y), c.Up);
        ++up;
      }
    }
    // Two sides of each kind, two half-edges a piece.
    EXPECT_EQ(across, 4 * int32_t(c.Cell.X / c.Across));
    EXPECT_EQ(up, 4 * int32_t(c.Cell.Y / c.Up));
    for (const PlanarFaceClass* f : graph.Get_Faces())
      if (f != graph.Get_Outer_Face()) {
        EXPECT_EQ(f->Count_Edges(), 3);
      }
  }
}

TEST(PlanarTriangulateTest, RefusesTooManyPieces) {
  PlanarGraphClass graph;
  const int32_t label = 1;
  ASSERT_TRUE(graph.Build_From_Label_Grid(&label, 1, 1, 0.0f, Vector2(1e9f, 1), BORDER));
  const int32_t before = graph.Get_Edges().Get_Count();
  EXPECT_FALSE(graph.Triangulate());
  EXPECT_EQ(graph.Get_Edges().Get_Count(), before);
}

TEST(PlanarTriangulateTest, AFanOfDiagonalsLinksEachBesideTheLast) {
  // A wide cell: its top and bottom sides become 4096 collinear pieces each, and the
  // bottom corners take a fan of 4096 diagonals. Each diagonal costs a few ring steps, not
  // a walk round the hub's whole ring.
  constexpr int32_t PIECES = 4096;
  PlanarGraphClass graph;
  const int32_t label = 1;
  ASSERT_TRUE(graph.Build_From_Label_Grid(&label, 1, 1, 0.0f, Vector2(250.0f * PIECES, 100), BORDER));
  ASSERT_TRUE(graph.Triangulate());
  Expect_Invariants(graph);
  int32_t triangles = 0;
  double area = 0.0;
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    if (f == graph.Get_Outer_Face()) continue;
    ASSERT_EQ(f->Count_Edges(), 3);
    const PlanarHalfEdgeClass* e = f->OuterEdge;
    Tri t;
    for (int i = 0; i < 3; ++i, e = e->Next) t.P[i] = e->Origin->Position;
    ASSERT_GT(t.Area(), 0.0);
    area += t.Area();
    ++triangles;
  }
  EXPECT_EQ(triangles, 2 * PIECES);
  EXPECT_NEAR(area, 250.0 * PIECES * 100.0, 1e-6 * 250.0 * PIECES * 100.0);
  EXPECT_LE(graph.Get_Ring_Steps(), 16u * uint64_t(graph.Get_Edges().Get_Count()));
}

TEST(PlanarTriangulateTest, RegionPassingAVertexTwice) {
  // Region 1 touches itself diagonally at the corner (2, 2).
  const Grid g = Parse({"1111", "1121", "1211", "1111"});
  for (const Vector2 cell : {Vector2(1, 1), Vector2(100, 100)})
    for (const Vector2 offset : {Vector2(0, 0), Vector2(-5000, -5000)}) {
      Expect_Triangulated(g, cell, offset);
      if (HasFailure()) return;
    }
}

TEST(PlanarTriangulateTest, ReducedFuzzGrids) {
  struct Case {
    std::vector<const char*> Rows;
    Vector2 Cell, Offset;
  };
  const Case cases[] = {
      // A strip 1200 x 0.5 halved into 150-long pieces: diagonals closer than 1e-4 in
      // direction to a side.
      {{"1111"}, Vector2(300, 0.5f), Vector2(0, 0)},
      // A hole's ray meets a triangle's corner where a diagonal and an outer side tie.
      {{"100001", "000100", "001100", "000100"}, Vector2(100, 100), Vector2(-5000, -5000)},
      {{"000001", "101100", "000100", "000100"}, Vector2(0.5f, 0.5f), Vector2(0, 0)},
      // Diagonals meeting in a straight line at (300, 3).
      {{"0001", "0111", "1111", "1111"}, Vector2(100, 1), Vector2(0, 0)},
  };
  for (const Case& c : cases) {
    Expect_Triangulated(Parse(c.Rows), c.Cell, c.Offset);
    if (HasFailure()) {
      ADD_FAILURE() << c.Rows[0] << " cell " << c.Cell.X << " x " << c.Cell.Y;
      return;
    }
  }
}

TEST(PlanarTriangulateTest, SplitsThatDropADuplicateEdgeRebuildTheFaces) {
  // At a tolerance of four units the chain merges leave two edges between the same two
  // vertices; halving the 1200-long edges relinks them and one is dropped.
  const Grid g = Parse({"1333", "3033", "0003"});
  PlanarGraphClass graph;
  ASSERT_TRUE(graph.Build_From_Label_Grid(g.Labels.data(), g.W, g.H, 255.0f / 64.0f, Vector2(300, 1), BORDER));
  ASSERT_TRUE(graph.Triangulate());
  Expect_Invariants(graph);
  const std::set<const PlanarHalfEdgeClass*> live(graph.Get_Edges().begin(), graph.Get_Edges().end());
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    if (f->OuterEdge != nullptr) {
      ASSERT_TRUE(live.count(f->OuterEdge));
      EXPECT_EQ(f->OuterEdge->Face, f);
    }
    for (const PlanarHalfEdgeClass* h : f->Holes) EXPECT_EQ(h->Face, f);
  }
}

TEST(PlanarTriangulateTest, RingsALooseMergeLeftOutOfOrderKeepTheirLinks) {
  // A merge at 1.86 cells swings edges past their neighbours; diagonals linked into
  // those rings must keep Next and Prev consistent.
  const Grid g = Parse({"00000300", "20231100", "32132032", "13223002"});
  PlanarGraphClass graph;
  ASSERT_TRUE(graph.Build_From_Label_Grid(g.Labels.data(), g.W, g.H, 119.0f / 64.0f, Vector2(0.5f, 300), BORDER));
  ASSERT_TRUE(graph.Triangulate());
  for (const PlanarHalfEdgeClass* h : graph.Get_Edges()) {
    ASSERT_EQ(h->Next->Prev, h);
    ASSERT_EQ(h->Prev->Next, h);
    ASSERT_EQ(h->Next->Origin, h->End());
  }
  int32_t face_edges = 0;
  for (const PlanarFaceClass* f : graph.Get_Faces()) face_edges += f->Count_Edges();
  EXPECT_LE(face_edges, graph.Get_Edges().Get_Count());
}

TEST(PlanarTriangulateTest, MonotonePieceWithAReflexCornerOnTheDescendingChain) {
  // (1, 5) bends into the piece: the diagonal (0, 0)-(0, 10) would run outside it.
  PlanarGraphClass graph;
  const Vector2 corners[4] = {Vector2(0, 10), Vector2(1, 5), Vector2(0, 0), Vector2(5, -10)};
  for (int i = 0; i < 4; ++i) ASSERT_NE(graph.Add_Edge_Between(corners[i], corners[(i + 1) % 4], false), nullptr);
  ASSERT_TRUE(graph.Triangulate());
  Expect_Invariants(graph);
  EXPECT_EQ(graph.Get_Edges().Get_Count(), 10);
  EXPECT_EQ(graph.Get_Faces().size(), 3u);
  double area = 0.0;
  for (const PlanarFaceClass* f : graph.Get_Faces())
    if (f != graph.Get_Outer_Face()) {
      EXPECT_EQ(f->Count_Edges(), 3);
      EXPECT_GT(Face_Area(f), 0.0);
      area += Face_Area(f);
    }
  EXPECT_DOUBLE_EQ(area, 20.0);
  PlanarVertexClass* bottom = graph.Find_Vertex(Vector2(5, -10));
  PlanarVertexClass* corner = graph.Find_Vertex(Vector2(1, 5));
  bool found = false;
  for (const PlanarHalfEdgeClass* h : graph.Get_Edges()) found = found || (h->Origin == bottom && h->End() == corner);
  EXPECT_TRUE(found);
}

TEST(PlanarTriangulateTest, RandomGrids) {
  std::mt19937 rng(3334);
  for (int iter = 0; iter < 40; ++iter) {
    const Grid g = Random_Grid(rng, 16);
    for (const Vector2 cell : {Vector2(1, 1), Vector2(100, 100)})
      for (const Vector2 offset : {Vector2(0, 0), Vector2(-5000, -5000)}) {
        Expect_Triangulated(g, cell, offset);
        if (HasFailure()) {
          ADD_FAILURE() << "grid " << iter << " " << g.W << "x" << g.H << " cell " << cell.X << " offset " << offset.X;
          return;
        }
      }
  }
}

// ---- triangulation at cell sizes that binary fractions do not hold ----------------------

// Builds the grid (every cell a region: the border label is in no cell), triangulates it
// and checks that every bounded face is a counter-clockwise triangle (by the exact
// predicate) without holes and that the triangles' areas sum to the grid's, whose corners
// are the running float sums the build uses. The number of triangles, or -1 when the
// graph refuses the build or the triangulation.
int32_t Expect_Proper_Triangles(const Grid& g, float factor, const Vector2& cell) {
  constexpr int32_t OUTSIDE = -1;
  PlanarGraphClass graph;
  if (!graph.Build_From_Label_Grid(g.Labels.data(), g.W, g.H, factor, cell, OUTSIDE)) return -1;
  float x = 0.0f, y = 0.0f;
  for (int32_t c = 0; c < g.W; ++c) x += cell.X;
  for (int32_t r = 0; r < g.H; ++r) y += cell.Y;
  const double grid_area = double(x) * y;
  if (!graph.Triangulate()) return -1;
  Expect_Invariants(graph);
  int32_t triangles = 0;
  double area = 0.0;
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    if (f == graph.Get_Outer_Face()) continue;
    std::vector<PlanarVertexClass*> corners;
    f->Get_Vertices(corners);
    EXPECT_EQ(f->Count_Edges(), 3);
    EXPECT_EQ(f->Holes.Get_Count(), 0);
    if (corners.size() != 3 || f->Holes.Get_Count() != 0) {
      ADD_FAILURE() << "face at (" << corners[0]->Position.X << ", " << corners[0]->Position.Y << ") with "
                    << corners.size() << " corners, " << f->Holes.Get_Count() << " holes";
      return triangles;
    }
    EXPECT_EQ(Orient_2D(corners[0]->Position, corners[1]->Position, corners[2]->Position), 1);
    area += Face_Area(f);
    ++triangles;
  }
  EXPECT_NEAR(area, grid_area, 1e-9 * grid_area);
  return triangles;
}

TEST(PlanarTriangulateTest, NearCollinearCornersAtATenthOfAUnit) {
  // At 0.1 the corners (0.1, 0.2), (0.2, 0.3), (0.3, 0.4) are not quite on one line: the
  // sliver cut off between them is a triangle of its own, not a hole of its neighbour.
  const Grid g = Parse({"010", "100", "000", "000"});
  struct Case {
    float Factor;
    Vector2 Cell;
    int32_t Triangles;
  };
  const Case cases[] = {
      {0.0f, Vector2(0.5f, 0.5f), 12},
      {0.0f, Vector2(0.1f, 0.1f), -2},  // -2: any count
      {1e-12f, Vector2(0.1f, 0.1f), -2},
  };
  for (const Case& c : cases) {
    const int32_t triangles = Expect_Proper_Triangles(g, c.Factor, c.Cell);
    EXPECT_GT(triangles, 0);
    if (c.Triangles != -2) {
      EXPECT_EQ(triangles, c.Triangles);
    }
    if (HasFailure()) {
      ADD_FAILURE() << "cell " << c.Cell.X << " factor " << c.Factor;
      return;
    }
  }
}

TEST(PlanarTriangulateTest, RandomGridsAtRealCellSizes) {
  // 1,500 grids of 1 to 20 cells a side and 2 to 5 labels. Each is built with a cell
  // width and height drawn independently and log-uniformly from [2^-10, 2^10] (so almost
  // never a binary fraction), and the first 100 also at each of the sizes listed below.
  const Vector2 listed[] = {Vector2(0.1f, 0.1f),  Vector2(0.3f, 0.3f), Vector2(1.1f, 1.1f),
                            Vector2(2.5f, 0.7f),  Vector2(10, 0.2f),   Vector2(123.4f, 9.1f)};
  std::mt19937 rng(4711);
  auto unit = [&rng] { return double(rng()) / 4294967296.0; };
  for (int32_t iter = 0; iter < 1500; ++iter) {
    Grid g;
    g.W = 1 + int32_t(rng() % 20);
    g.H = 1 + int32_t(rng() % 20);
    const uint32_t labels = 2 + rng() % 4;
    for (int32_t k = 0; k < g.W * g.H; ++k) g.Labels.push_back(int32_t(rng() % labels));
    std::vector<Vector2> cells{Vector2(float(std::exp2(-10.0 + 20.0 * unit())), float(std::exp2(-10.0 + 20.0 * unit())))};
    if (iter < 100) cells.insert(cells.end(), std::begin(listed), std::end(listed));
    for (const Vector2& cell : cells) {
      EXPECT_GT(Expect_Proper_Triangles(g, 0.0f, cell), 0);
      if (HasFailure()) {
        ADD_FAILURE() << "grid " << iter << " " << g.W << "x" << g.H << " cell " << cell.X << " x " << cell.Y;
        return;
      }
    }
  }
}

}  // namespace
