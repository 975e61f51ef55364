#include "KWMath/PlanarGraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include "KWMath/Geometry.h"
#include "testing/KWMath/PlanarGraphTesting.h"

namespace {

using planar_testing::Expect_Invariants;
using planar_testing::Face_Area;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

PlanarHalfEdgeClass* Edge(PlanarGraphClass& g, float x0, float y0, float x1, float y1, bool check = false) {
  return g.Add_Edge_Between(Vector2(x0, y0), Vector2(x1, y1), check);
}

TEST(PlanarGraphTest, VerticesAreUniqueAndNonFiniteRefused) {
  PlanarGraphClass g;
  EXPECT_EQ(g.Get_Min_X(), 1e18f);
  EXPECT_EQ(g.Get_Width(), -1e18f);
  PlanarVertexClass *a = nullptr, *b = nullptr;
  EXPECT_TRUE(g.Add_Vertex(Vector2(1, 2), &a));
  EXPECT_FALSE(g.Add_Vertex(Vector2(1, 2), &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(g.Get_Vertex_Set().size(), 1u);
  for (const Vector2 bad : {Vector2(NaN, 0), Vector2(0, Inf), Vector2(-Inf, NaN)}) {
    PlanarVertexClass* out = a;
    EXPECT_FALSE(g.Add_Vertex(bad, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g.Get_Vertex(bad), nullptr);
    EXPECT_EQ(g.Add_Edge_Between(bad, Vector2(5, 5), false), nullptr);
  }
  EXPECT_EQ(g.Get_Vertex_Set().size(), 1u);
  EXPECT_EQ(g.Add_Edge(a, a, false), nullptr);
  EXPECT_EQ(g.Find_Vertex(Vector2(1, 2)), a);
  EXPECT_EQ(g.Find_Vertex(Vector2(2, 1)), nullptr);
}

// An existing edge added again, either way round, gives back its half-edge. An edge that
// leaves a vertex in the direction of an edge already there is refused even without the
// crossing check (a ring holds one edge per direction). With the check, an edge whose end
// touches another's interior, or that crosses it, is refused; without the check the
// crossing edge goes in. Two edges remain.
TEST(PlanarGraphTest, AddEdgeExistingAlongAndTouching) {
  PlanarGraphClass g;
  PlanarHalfEdgeClass* h = Edge(g, 0, 0, 4, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Edge(g, 0, 0, 4, 0), h);
  EXPECT_EQ(Edge(g, 4, 0, 0, 0), h->Twin);
  EXPECT_EQ(Edge(g, 0, 0, 8, 0), nullptr);  // unchecked, but leaves (0, 0) along the existing edge
  EXPECT_EQ(Edge(g, 2, -1, 2, 0, true), nullptr);  // checked: its end (2, 0) lies inside the edge
  EXPECT_EQ(Edge(g, 2, -1, 2, 3, true), nullptr);  // checked: crosses
  EXPECT_NE(Edge(g, 2, -1, 2, 3, false), nullptr);  // unchecked: the crossing goes in
  EXPECT_EQ(g.Get_Edges().Get_Count(), 4);
  Expect_Invariants(g);
}

// By exact predicates of an independent kernel: no two edges share more than an end, no
// end of an edge lies inside another, and no vertex lies inside an edge.
void Expect_No_Edges_Meet(const PlanarGraphClass& g, const std::string& name) {
  using K = CGAL::Exact_predicates_inexact_constructions_kernel;
  std::vector<K::Segment_2> segments;
  for (PlanarHalfEdgeClass* h : g.Get_Edges())
    if (h < h->Twin) {
      const Vector2 &a = h->Origin->Position, &b = h->End()->Position;
      segments.emplace_back(K::Point_2(a.X, a.Y), K::Point_2(b.X, b.Y));
    }
  for (size_t i = 0; i < segments.size(); ++i) {
    const K::Segment_2& s = segments[i];
    for (const PlanarVertexClass* v : g.Get_Vertex_Set()) {
      const K::Point_2 x(v->Position.X, v->Position.Y);
      EXPECT_FALSE(x != s.source() && x != s.target() && s.has_on(x)) << name << ": a vertex inside an edge";
    }
    for (size_t j = 0; j < segments.size(); ++j) {
      if (i == j) continue;
      const K::Segment_2& t = segments[j];
      for (const K::Point_2& end : {t.source(), t.target()})
        EXPECT_FALSE(end != s.source() && end != s.target() && s.has_on(end)) << name << ": an end inside an edge";
      const bool shared = s.source() == t.source() || s.source() == t.target() || s.target() == t.source() ||
                          s.target() == t.target();
      if (!shared) {
        EXPECT_FALSE(CGAL::do_intersect(s, t)) << name << ": edges cross";
      }
    }
  }
}

// Everything a caller can see of a graph: its vertices (pointers and positions), its
// half-edges with their links and faces, its faces and its bounds.
struct GraphSnapshot {
  std::vector<PlanarVertexClass*> Vertices;
  std::vector<Vector2> Positions;
  std::vector<PlanarHalfEdgeClass*> Half_Edges, Vertex_Edges;
  std::vector<std::vector<const void*>> Links;
  std::vector<PlanarFaceClass*> Faces;
  float Bounds[4] = {};

  explicit GraphSnapshot(const PlanarGraphClass& g) {
    g.Get_Vertices(Vertices);
    g.Get_Vertex_Positions(Positions);
    for (const PlanarVertexClass* v : Vertices) Vertex_Edges.push_back(v->Edge);
    for (PlanarHalfEdgeClass* h : g.Get_Edges()) {
      Half_Edges.push_back(h);
      Links.push_back({h->Origin, h->Twin, h->Next, h->Prev, h->Face});
    }
    Faces = g.Get_Faces();
    Bounds[0] = g.Get_Min_X();
    Bounds[1] = g.Get_Min_Y();
    Bounds[2] = g.Get_Width();
    Bounds[3] = g.Get_Height();
  }
  bool operator==(const GraphSnapshot& o) const {
    return Vertices == o.Vertices && Positions == o.Positions && Vertex_Edges == o.Vertex_Edges &&
           Half_Edges == o.Half_Edges && Links == o.Links && Faces == o.Faces &&
           std::equal(std::begin(Bounds), std::end(Bounds), std::begin(o.Bounds));
  }
};

// A refused Add_Edge_Between leaves the graph as it was: the vertices it made for the
// edge are taken back, with the bounds they widened, and every vertex, half-edge and face
// the caller held keeps its links. Checked at scales 1e-3, 1 and 1e5, with the graph's
// faces built, for each way an edge is refused; an accepted edge keeps its new vertices.
TEST(PlanarGraphTest, RefusedEdgeBetweenLeavesTheGraphAsItWas) {
  struct Case {
    const char* Name;
    float X0, Y0, X1, Y1;
    bool Check;
  };
  const Case refused[] = {
      {"crossing, both ends new", 2, -1, 2, 1, true},
      {"crossing from an existing vertex", 0, 4, 3, -1, true},
      {"an end on an edge's interior", 2, 0, 2, -3, true},
      {"collinear overlap", 2, 0, 6, 0, true},
      {"containing an edge", -1, 0, 5, 0, true},
      {"crossing two edges, beyond the bounds", -10, 2, 10, 2, true},
      {"along an existing edge, unchecked", 0, 0, 8, 0, false},
      {"along an existing edge from a new vertex, unchecked", 8, 0, 0, 0, false},
      {"one new point twice", 7, 7, 7, 7, false},
      {"an existing point twice", 4, 4, 4, 4, true},
      {"a new point, then a non-finite one", 7, 7, NaN, 0, false},
      {"a non-finite point, then a new one", Inf, 0, 7, 7, false},
  };
  for (const float scale : {1e-3f, 1.0f, 1e5f}) {
    PlanarGraphClass g;
    ASSERT_NE(Edge(g, 0, 0, 4 * scale, 0, true), nullptr);
    ASSERT_NE(Edge(g, 4 * scale, 0, 4 * scale, 4 * scale, true), nullptr);
    ASSERT_NE(Edge(g, 4 * scale, 4 * scale, 0, 4 * scale, true), nullptr);
    ASSERT_NE(Edge(g, 0, 4 * scale, 0, 0, true), nullptr);
    g.Build_Faces();
    ASSERT_EQ(g.Get_Faces().size(), 2u);
    const GraphSnapshot before(g);
    for (const Case& c : refused) {
      const std::string name = std::string(c.Name) + " at scale " + std::to_string(scale);
      EXPECT_EQ(Edge(g, c.X0 * scale, c.Y0 * scale, c.X1 * scale, c.Y1 * scale, c.Check), nullptr) << name;
      EXPECT_TRUE(GraphSnapshot(g) == before) << name;
      EXPECT_EQ(g.Get_Vertex_Set().size(), 4u) << name;
      EXPECT_EQ(g.Find_Vertex(Vector2(c.X0 * scale, c.Y0 * scale)) != nullptr,
                std::find(before.Positions.begin(), before.Positions.end(),
                          Vector2(c.X0 * scale, c.Y0 * scale)) != before.Positions.end())
          << name;
      Expect_Invariants(g);
    }
    // Accepted: both new vertices stay, and the bounds take them in.
    PlanarHalfEdgeClass* added = Edge(g, 5 * scale, -1 * scale, 6 * scale, 5 * scale, true);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(g.Get_Vertex_Set().size(), 6u);
    EXPECT_EQ(g.Get_Min_Y(), -1 * scale);
    EXPECT_EQ(g.Get_Width(), 6 * scale);
    Expect_Invariants(g);
  }
}

// With the check on, an edge that would share more than an end with an existing one is
// refused at every scale (overlap, containment either way, an end on the interior, a
// crossing); edges meeting at a shared end are accepted. Afterwards, by exact predicates
// of an independent kernel, no two edges share more than an end and no vertex of an edge
// lies inside another edge.
TEST(PlanarGraphTest, CheckedEdgesNeverOverlapOrCrossAtAnyScale) {
  struct Case {
    const char* Name;
    std::vector<std::vector<float>> Edges;  // x0, y0, x1, y1
    std::vector<bool> Accepted;
  };
  const Case cases[] = {
      {"collinear overlap", {{0, 0, 4, 0}, {2, 0, 6, 0}}, {true, false}},
      {"collinear overlap, other order", {{2, 0, 6, 0}, {0, 0, 4, 0}}, {true, false}},
      {"contained", {{0, 0, 4, 0}, {1, 0, 3, 0}}, {true, false}},
      {"contained reversed", {{0, 0, 4, 0}, {3, 0, 1, 0}}, {true, false}},
      {"containing", {{1, 0, 3, 0}, {0, 0, 4, 0}}, {true, false}},
      {"diagonal overlap", {{0, 0, 4, 4}, {2, 2, 6, 6}}, {true, false}},
      {"diagonal overlap, other order", {{2, 2, 6, 6}, {0, 0, 4, 4}}, {true, false}},
      {"vertical overlap", {{0, 0, 0, 4}, {0, 2, 0, 6}}, {true, false}},
      {"overlap from a shared end", {{0, 0, 4, 0}, {0, 0, 2, 0}}, {true, false}},
      {"overlapping wall under a triangle", {{0, 0, 4, 0}, {2, 0, 6, 0}, {0, 0, 3, 3}, {3, 3, 6, 0}},
       {true, false, true, true}},
      {"the same, last first", {{3, 3, 6, 0}, {0, 0, 3, 3}, {2, 0, 6, 0}, {0, 0, 4, 0}}, {true, true, true, false}},
      {"small X", {{0, 0, 0.005f, 0.005f}, {0, 0.005f, 0.005f, 0}}, {true, false}},
      {"small X, other order", {{0, 0.005f, 0.005f, 0}, {0, 0, 0.005f, 0.005f}}, {true, false}},
      {"X at 0.02", {{0, 0, 0.02f, 0.02f}, {0, 0.02f, 0.02f, 0}}, {true, false}},
      {"X at 1", {{0, 0, 1, 1}, {0, 1, 1, 0}}, {true, false}},
      {"T junction", {{0, 0, 4, 0}, {2, 0, 2, 3}}, {true, false}},
      {"T junction, other order", {{2, 0, 2, 3}, {0, 0, 4, 0}}, {true, false}},
      {"shared end", {{0, 0, 4, 0}, {4, 0, 4, 3}}, {true, true}},
      {"shared end, collinear and beyond", {{0, 0, 4, 0}, {4, 0, 6, 0}}, {true, true}},
      {"parallel and apart", {{0, 0, 4, 0}, {0, 0.001f, 4, 0.001f}}, {true, true}},
  };
  for (const float scale : {1e-3f, 1.0f, 1e5f}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.Name) + " at scale " + std::to_string(scale);
      PlanarGraphClass g;
      for (size_t i = 0; i < c.Edges.size(); ++i) {
        const std::vector<float>& e = c.Edges[i];
        const bool added = Edge(g, e[0] * scale, e[1] * scale, e[2] * scale, e[3] * scale, true) != nullptr;
        EXPECT_EQ(added, bool(c.Accepted[i])) << name << ", edge " << i;
      }
      Expect_Invariants(g);
      Expect_No_Edges_Meet(g, name);
    }
  }
}

TEST(PlanarGraphTest, RingOrderAroundAVertex) {
  PlanarGraphClass g;
  PlanarHalfEdgeClass* east = Edge(g, 0, 0, 1, 0);
  PlanarHalfEdgeClass* north = Edge(g, 0, 0, 0, 1);
  PlanarHalfEdgeClass* west = Edge(g, 0, 0, -1, 0);
  PlanarHalfEdgeClass* south = Edge(g, 0, 0, 0, -1);
  ASSERT_TRUE(east && north && west && south);
  // South sits between west and east: clockwise from west comes north... the ring runs
  // clockwise, so after west comes north, after east comes south, after south west.
  EXPECT_EQ(east->Twin->Next, south);
  EXPECT_EQ(south->Twin->Next, west);
  EXPECT_EQ(west->Twin->Next, north);
  EXPECT_EQ(north->Twin->Next, east);
  for (PlanarHalfEdgeClass* h : g.Get_Edges()) {
    PlanarHalfEdgeClass* e = h;
    int steps = 0;
    do {
      e = e->Next;
    } while (e != h && ++steps < 100);
    EXPECT_EQ(e, h);
  }
  Expect_Invariants(g);
}

TEST(PlanarGraphTest, SquareFacesAndNestedSquares) {
  PlanarGraphClass g;
  const float sq[4][2] = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  for (int i = 0; i < 4; ++i) Edge(g, sq[i][0], sq[i][1], sq[(i + 1) % 4][0], sq[(i + 1) % 4][1]);
  g.Build_Faces();
  ASSERT_EQ(g.Get_Faces().size(), 2u);
  ASSERT_NE(g.Get_Outer_Face(), nullptr);
  EXPECT_EQ(g.Get_Outer_Face()->OuterEdge, nullptr);
  ASSERT_EQ(g.Get_Outer_Face()->Holes.Get_Count(), 1);
  EXPECT_LT(planar_testing::Cycle_Area(*g.Get_Outer_Face()->Holes.begin()), 0.0);
  PlanarFaceClass* square = g.Get_Faces()[0] == g.Get_Outer_Face() ? g.Get_Faces()[1] : g.Get_Faces()[0];
  EXPECT_DOUBLE_EQ(Face_Area(square), 16.0);
  EXPECT_EQ(square->Count_Edges(), 4);
  std::vector<PlanarVertexClass*> corners;
  EXPECT_TRUE(square->Get_Vertices(corners));
  EXPECT_EQ(corners.size(), 4u);
  EXPECT_NE(square->Find_Edge_Adjacent_To(g.Get_Outer_Face()), nullptr);
  EXPECT_FALSE(g.Get_Outer_Face()->Get_Vertices(corners));

  // A smaller square inside: the ring between them has the inner square as a hole.
  const float in[4][2] = {{1, 1}, {2, 1}, {2, 2}, {1, 2}};
  for (int i = 0; i < 4; ++i) Edge(g, in[i][0], in[i][1], in[(i + 1) % 4][0], in[(i + 1) % 4][1]);
  g.Rebuild_Faces();
  ASSERT_EQ(g.Get_Faces().size(), 3u);
  int with_hole = 0;
  for (PlanarFaceClass* f : g.Get_Faces()) {
    if (f == g.Get_Outer_Face()) continue;
    if (f->Holes.Get_Count() == 1) {
      ++with_hole;
      EXPECT_DOUBLE_EQ(Face_Area(f), 15.0);
      EXPECT_EQ(f->Count_Edges(), 8);
    } else {
      EXPECT_DOUBLE_EQ(Face_Area(f), 1.0);
    }
  }
  EXPECT_EQ(with_hole, 1);
  for (PlanarHalfEdgeClass* h : g.Get_Edges()) EXPECT_NE(h->Face, nullptr);
}

TEST(PlanarGraphTest, IsolatedEdgeAndTwoEdgeCycleGetNoFace) {
  PlanarGraphClass g;
  Edge(g, 0, 0, 1, 0);
  g.Build_Faces();
  EXPECT_TRUE(g.Get_Faces().empty());
  EXPECT_EQ(g.Get_Outer_Face(), nullptr);
  for (PlanarHalfEdgeClass* h : g.Get_Edges()) EXPECT_EQ(h->Face, nullptr);
}

TEST(PlanarGraphTest, SplitEdgeRefusalsAndExistingVertex) {
  PlanarGraphClass g;
  PlanarHalfEdgeClass* h = Edge(g, 0, 0, 4, 0);
  Edge(g, 0, 0, 0, 3);
  PlanarVertexClass* far = g.Get_Vertex(Vector2(2, 5));
  EXPECT_EQ(g.Split_Edge(h, Vector2(4, 0)), nullptr);  // its own end
  EXPECT_EQ(g.Split_Edge(h, Vector2(0, 0)), nullptr);  // its origin
  EXPECT_EQ(g.Split_Edge(h, Vector2(0, 3)), nullptr);  // a neighbour of the origin
  EXPECT_EQ(g.Split_Edge(h, Vector2(NaN, 0)), nullptr);
  EXPECT_EQ(h->End()->Position, Vector2(4, 0));
  Expect_Invariants(g);
  // An existing vertex elsewhere: h now ends there and the vertex is returned.
  EXPECT_EQ(g.Split_Edge(h, Vector2(2, 5)), far);
  EXPECT_EQ(h->End(), far);
  Expect_Invariants(g);
  PlanarVertexClass* mid = g.Split_Edge(h, Vector2(1, 2.5f));
  ASSERT_NE(mid, nullptr);
  EXPECT_EQ(h->End(), mid);
  EXPECT_NE(g.Add_Edge(mid, far, false), nullptr);
  Expect_Invariants(g);
}

// Split_Edge_In_Half's midpoint is rounded to float, and can land off the edge's line.
// The edges h here start at (2^24, 0) x scale, where the x step is 2 x scale: the
// midpoint of h to (2, 1) rounds to (0, 0.5) and of h to (6, 1) to (4, 0.5) (relative to
// h's start, times scale), half a step off the line. A split whose halves would cross an
// edge h clears, take a vertex across h's line, lie along another edge, or end on a
// vertex already joined to h's far end is refused with the graph as it was; otherwise h
// ends at the returned vertex, the far half is an edge from it to h's old end, and no
// two edges meet. The graphs are built with the crossing check, at scales 2^-40 to 2^50.
TEST(PlanarGraphTest, HalvingAnEdgeKeepsTheDrawingOrRefuses) {
  struct Case {
    const char* Name;
    float Ex, Ey;                           // h runs from (0, 0) to (Ex, Ey)
    std::vector<std::vector<float>> Other;  // edges, or a lone vertex as two numbers
    bool Split;
    float Mx, My;  // the vertex the split returns
  };
  const Case cases[] = {
      {"the halves would cross an edge h clears", 2, 1, {{-2, -0.3f, 2, 1.1f}}, false, 0, 0},
      {"the halves would take an edge across h's line", 6, 1, {{2, 0.3f, 4, 0.55f}}, false, 0, 0},
      {"the halves would take a lone vertex across h's line", 6, 1, {{2, 0.3f}}, false, 0, 0},
      {"the far half would lie along an edge from the far end", 2, 1, {{2, 1, -6, -1}}, false, 0, 0},
      {"the midpoint is a vertex joined to the far end", 2, 1, {{0, 0.5f, 2, 1}}, false, 0, 0},
      {"the midpoint is a vertex joined to the origin", 2, 1, {{0, 0, 0, 0.5f}}, false, 0, 0},
      {"the near half would lie along an edge from the midpoint", 2, 1, {{0, 0.5f, 0, 0.25f}}, false, 0, 0},
      {"the midpoint is a lone vertex", 2, 1, {{0, 0.5f}}, true, 0, 0.5f},
      {"the midpoint is a vertex with an edge away from h", 2, 1, {{0, 0.5f, -4, 3}}, true, 0, 0.5f},
      {"an edge beside the halves", 2, 1, {{-2, 0.6f, 0, 3}}, true, 0, 0.5f},
      {"a vertex beside the halves", 6, 1, {{2, 0.2f}}, true, 4, 0.5f},
      {"the midpoint on the line", 4, 2, {{-2, -0.3f, 2, 1.1f}}, true, 2, 1},
      {"an edge that h crosses already", 2, 1, {{1, -1, 1, 3}}, true, 0, 0.5f},
  };
  for (const int exponent : {-40, -10, 0, 10, 50}) {
    const float scale = std::ldexp(1.0f, exponent), base = std::ldexp(1.0f, 24 + exponent);
    auto at = [&](float x, float y) { return Vector2(base + x * scale, y * scale); };
    for (const Case& c : cases) {
      const std::string name = std::string(c.Name) + " at 2^" + std::to_string(exponent);
      PlanarGraphClass g;
      const bool crossing = std::string(c.Name).find("crosses already") != std::string::npos;
      for (const std::vector<float>& o : c.Other) {
        if (o.size() == 2)
          ASSERT_NE(g.Get_Vertex(at(o[0], o[1])), nullptr) << name;
        else
          ASSERT_NE(g.Add_Edge_Between(at(o[0], o[1]), at(o[2], o[3]), true), nullptr) << name;
      }
      PlanarHalfEdgeClass* h = g.Add_Edge_Between(at(0, 0), at(c.Ex, c.Ey), !crossing);
      ASSERT_NE(h, nullptr) << name;
      g.Build_Faces();
      const GraphSnapshot before(g);
      PlanarVertexClass* old_end = h->End();
      PlanarVertexClass* split = g.Split_Edge_In_Half(h);
      Expect_Invariants(g);
      if (!c.Split) {
        EXPECT_EQ(split, nullptr) << name;
        EXPECT_TRUE(GraphSnapshot(g) == before) << name;
        continue;
      }
      ASSERT_NE(split, nullptr) << name;
      EXPECT_EQ(split->Position, at(c.Mx, c.My)) << name;
      EXPECT_EQ(h->End(), split) << name;
      EXPECT_EQ(g.Get_Edges().Get_Count(), before.Half_Edges.size() + 2) << name;
      bool far_half = false;
      for (PlanarHalfEdgeClass* e : g.Get_Edges())
        far_half = far_half || (e->Origin == split && e->End() == old_end && e->Face == h->Face);
      EXPECT_TRUE(far_half) << name;
      if (!crossing) Expect_No_Edges_Meet(g, name);
    }
  }
}

// Seeded: graphs of checked edges on a lattice whose x step is the float step at 2^24
// x scale (so midpoints round off their lines) are halved again and again. After every
// split no two edges meet (exact kernel); every refusal leaves the graph as it was, and
// is only of a midpoint that a float cannot hold on the line or where a vertex stands.
TEST(PlanarGraphTest, RepeatedHalvingOnACoarseLatticeStaysPlanar) {
  std::mt19937 rng(8005);
  size_t splits = 0, refusals = 0;
  for (const int exponent : {-30, 0, 30}) {
    const float scale = std::ldexp(1.0f, exponent), base = std::ldexp(1.0f, 24 + exponent);
    std::uniform_int_distribution<int> column(-3, 3), row(-6, 6);
    for (int round = 0; round < 150; ++round) {
      PlanarGraphClass g;
      for (int i = 0; i < 10; ++i)
        g.Add_Edge_Between(Vector2(base + float(2 * column(rng)) * scale, float(row(rng)) * 0.25f * scale),
                           Vector2(base + float(2 * column(rng)) * scale, float(row(rng)) * 0.25f * scale), true);
      const std::string name = "round " + std::to_string(round) + " at 2^" + std::to_string(exponent);
      for (int step = 0; step < 12 && g.Get_Edges().Get_Count() > 0; ++step) {
        std::uniform_int_distribution<int> pick(0, g.Get_Edges().Get_Count() - 1);
        auto it = g.Get_Edges().begin();
        std::advance(it, pick(rng));
        PlanarHalfEdgeClass* h = *it;
        const Vector2 o = h->Origin->Position, e = h->End()->Position;
        const double mx = (double(o.X) + e.X) / 2, my = (double(o.Y) + e.Y) / 2;
        const bool exact = double(float(mx)) == mx && double(float(my)) == my;
        const bool occupied = g.Find_Vertex(Vector2(float(mx), float(my))) != nullptr;
        const GraphSnapshot before(g);
        if (g.Split_Edge_In_Half(h) != nullptr) {
          ++splits;
          Expect_No_Edges_Meet(g, name);
        } else {
          ++refusals;
          EXPECT_TRUE(GraphSnapshot(g) == before) << name;
          EXPECT_TRUE(!exact || occupied) << name << ": a split on the line refused";
        }
        Expect_Invariants(g);
        if (HasFailure()) return;
      }
    }
  }
  EXPECT_GT(splits, 1000u);
  EXPECT_GT(refusals, 10u);
}

TEST(PlanarGraphTest, TranslateRefusesNonFiniteAndMerging) {
  PlanarGraphClass g;
  Edge(g, 0, 0, 1, 1);
  EXPECT_TRUE(g.Translate(Vector2(2, 3)));
  EXPECT_NE(g.Find_Vertex(Vector2(3, 4)), nullptr);
  EXPECT_EQ(g.Get_Min_X(), 2.0f);
  EXPECT_FALSE(g.Translate(Vector2(NaN, 0)));
  Edge(g, 2e38f, 0, 2e38f, 1);
  EXPECT_FALSE(g.Translate(Vector2(2e38f, 0)));  // 4e38 overflows
  EXPECT_NE(g.Find_Vertex(Vector2(3, 4)), nullptr);
  PlanarGraphClass close;
  Edge(close, 0, 0, 1e-8f, 0);
  EXPECT_FALSE(close.Translate(Vector2(1000, 0)));  // both would land on x = 1000
  EXPECT_NE(close.Find_Vertex(Vector2(1e-8f, 0)), nullptr);
}

TEST(PlanarGraphTest, HoleRayThroughAVertexTakesTheSectorItArrivesIn) {
  // The square's ray to the left runs through the triangle's corner (40, 30), where the
  // triangle's side toward (30, 20) (first in the edge list) and the outer side down to
  // (40, 0) both have the ray's start on their left.
  PlanarGraphClass g;
  Edge(g, 40, 30, 30, 20);
  Edge(g, 30, 20, 40, 0);
  Edge(g, 40, 0, 40, 30);
  Edge(g, 50, 30, 60, 30);
  Edge(g, 60, 30, 60, 40);
  Edge(g, 60, 40, 50, 40);
  Edge(g, 50, 40, 50, 30);
  g.Build_Faces();
  ASSERT_EQ(g.Get_Faces().size(), 3u);
  ASSERT_NE(g.Get_Outer_Face(), nullptr);
  EXPECT_EQ(g.Get_Outer_Face()->Holes.Get_Count(), 2);
  for (const PlanarFaceClass* f : g.Get_Faces())
    if (f != g.Get_Outer_Face()) {
      EXPECT_EQ(f->Holes.Get_Count(), 0);
      EXPECT_GT(Face_Area(f), 0.0);
    }
  PlanarHalfEdgeClass* square_outside = g.Find_Vertex(Vector2(60, 30))->Edge;
  while (square_outside->End()->Position != Vector2(50, 30)) square_outside = square_outside->Twin->Next;
  EXPECT_EQ(square_outside->Face, g.Get_Outer_Face());
}

TEST(PlanarGraphTest, CastsAndCrossings) {
  PlanarGraphClass g;
  PlanarHalfEdgeClass* up = Edge(g, 0, -1, 0, 1);     // x = 0, left side is -x
  PlanarHalfEdgeClass* up2 = Edge(g, -2, -1, -2, 1);  // x = -2
  Vector2 p;
  // From (1, 0) toward -x: (1, 0) lies on the left of the downward twins.
  EXPECT_EQ(g.Ray_Cast(Vector2(1, 0), Vector2(-5, 0), &p), up->Twin);
  EXPECT_EQ(p, Vector2(0, 0));
  EXPECT_EQ(g.Ray_Cast(Vector2(-1, 0), Vector2(-5, 0), &p), up2->Twin);
  EXPECT_EQ(g.Ray_Cast(Vector2(1, 5), Vector2(-5, 5), &p), nullptr);
  // The line cast looks both ways along the line.
  EXPECT_EQ(g.Line_Cast(Vector2(-1.5f, 0), Vector2(10, 0), &p), up2->Twin);
  std::vector<PlanarHalfEdgeClass*> crossing;
  g.Find_Crossing_Edges(Vector2(1, 0), Vector2(-5, 0), crossing);
  EXPECT_EQ(crossing.size(), 2u);
  crossing.clear();
  g.Find_Crossing_Edges(Vector2(1, 1), Vector2(-5, 1), crossing);  // through the ends only
  EXPECT_TRUE(crossing.empty());
  g.Check_Crossings();
}

TEST(PlanarGraphTest, UnlinkVertexEdges) {
  PlanarGraphClass g;
  const float sq[4][2] = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  for (int i = 0; i < 4; ++i) Edge(g, sq[i][0], sq[i][1], sq[(i + 1) % 4][0], sq[(i + 1) % 4][1]);
  PlanarVertexClass* corner = g.Find_Vertex(Vector2(0, 0));
  std::set<PlanarHalfEdgeClass*> set(g.Get_Edges().begin(), g.Get_Edges().end());
  g.Unlink_Vertex_Edges(corner, &set);
  EXPECT_EQ(corner->Edge, nullptr);
  EXPECT_EQ(set.size(), 4u);
  // The rest is the path (4,0)-(4,4)-(0,4), closed at its ends.
  PlanarVertexClass* a = g.Find_Vertex(Vector2(4, 0));
  ASSERT_NE(a->Edge, nullptr);
  EXPECT_EQ(a->Edge->End()->Position, Vector2(4, 4));
  EXPECT_EQ(a->Edge->Twin->Next, a->Edge);
}

TEST(PlanarGraphTest, RandomEditsKeepInvariants) {
  std::mt19937 rng(33);
  std::uniform_int_distribution<int> coord(0, 8), op(0, 9);
  for (int round = 0; round < 20; ++round) {
    PlanarGraphClass g;
    for (int step = 0; step < 120; ++step) {
      const int kind = op(rng);
      if (kind < 6) {
        Edge(g, float(coord(rng)), float(coord(rng)), float(coord(rng)), float(coord(rng)), kind < 3);
      } else if (kind < 8 && g.Get_Edges().Get_Count() > 0) {
        std::uniform_int_distribution<int> pick(0, g.Get_Edges().Get_Count() - 1);
        auto it = g.Get_Edges().begin();
        std::advance(it, pick(rng));
        g.Remove_Edge(*it);
      } else if (g.Get_Edges().Get_Count() > 0) {
        std::uniform_int_distribution<int> pick(0, g.Get_Edges().Get_Count() - 1);
        auto it = g.Get_Edges().begin();
        std::advance(it, pick(rng));
        g.Split_Edge_In_Half(*it);
      }
      Expect_Invariants(g);
      if (HasFatalFailure()) return;
    }
    g.Remove_Isolated_Vertices();
    for (const PlanarVertexClass* v : g.Get_Vertex_Set()) EXPECT_NE(v->Edge, nullptr);
    g.Build_Faces();
    g.Rebuild_Faces();
  }
}

TEST(PlanarGraphTest, OrientationIsExact) {
  // Floats in [2^-8, 2^8) are multiples of 2^-31: the orientation of three of them in
  // 128-bit integers is exact. Near-collinear triples (a line sampled in float) hold both
  // exact lines and turns of a few units in the last place.
  auto exact = [](const Vector2& a, const Vector2& b, const Vector2& c) {
    auto fixed = [](float v) { return __int128(std::ldexp(double(v), 31)); };
    const __int128 d = (fixed(b.X) - fixed(a.X)) * (fixed(c.Y) - fixed(a.Y)) -
                       (fixed(b.Y) - fixed(a.Y)) * (fixed(c.X) - fixed(a.X));
    return int32_t(d > 0) - int32_t(d < 0);
  };
  std::mt19937 rng(58);
  std::uniform_real_distribution<float> coordinate(0.00390625f, 255.0f), step(0.0f, 1.0f);
  int32_t collinear = 0;
  for (int i = 0; i < 200000; ++i) {
    const Vector2 a(coordinate(rng), coordinate(rng));
    const Vector2 d(step(rng), step(rng));
    const float s = step(rng) * 4.0f, t = step(rng) * 4.0f;
    const Vector2 b(a.X + s * d.X, a.Y + s * d.Y), c(a.X + t * d.X, a.Y + t * d.Y);
    if (!(b.X >= 0.00390625f && b.Y >= 0.00390625f && c.X >= 0.00390625f && c.Y >= 0.00390625f)) continue;
    const int32_t expected = exact(a, b, c);
    ASSERT_EQ(Orient_2D(a, b, c), expected) << i;
    ASSERT_EQ(Orient_2D(b, c, a), expected) << i;
    ASSERT_EQ(Orient_2D(a, c, b), -expected) << i;
    collinear += expected == 0;
  }
  EXPECT_GT(collinear, 0);
  EXPECT_EQ(Orient_2D(Vector2(0.1f, 0.2f), Vector2(0.2f, 0.3f), Vector2(0.3f, 0.4f)),
            exact(Vector2(0.1f, 0.2f), Vector2(0.2f, 0.3f), Vector2(0.3f, 0.4f)));
  const float tiny = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(Orient_2D(Vector2(tiny, 0), Vector2(0, tiny), Vector2(-tiny, 2 * tiny)), 0);
  EXPECT_EQ(Orient_2D(Vector2(tiny, 0), Vector2(0, tiny), Vector2(-tiny, 3 * tiny)), -1);
  EXPECT_EQ(Orient_2D(Vector2(3e38f, 3e38f), Vector2(-3e38f, 3e38f), Vector2(0, -3e38f)), 1);
}

// Find_Crossing_Edges at scales 1e-3, 1 and 1e5 against an exact kernel: an edge is
// reported exactly when its interior and the segment's cross, the segment's start on the
// edge's left; touching, shared ends, collinear ones and crossings near an end are judged
// by the shapes, not by a parameter band fixed in absolute terms.
TEST(PlanarGraphTest, FindCrossingEdgesMatchesAnExactKernelAtEveryScale) {
  using K = CGAL::Exact_predicates_inexact_constructions_kernel;
  const std::vector<std::vector<float>> edges = {
      {0, 0, 5, 5}, {0, 0, 10000, 0}, {2, 3, 2, 1}, {-4, 0, -4, 1}, {7, 7, 9, 9}, {100, -1, 100.01f, 1},
  };
  const std::vector<std::vector<float>> queries = {
      {0, 5, 5, 0},    {5, 0, 0, 5},     {1, -1, 1, 1},      {1, 1, 1, -1},     {0, 2, 4, 2},
      {2, 0, 2, 5},    {-5, 0.5f, -3, 0.5f}, {7, 8, 9, 8},   {8, 9, 8, 7},      {100, 1, 100.01f, -1},
      {0.5f, -1, 0.5f, 0.001f}, {9999, -1, 9999, 1}, {0, 0, 1, -1}, {3, 3, 4, 4},
  };
  for (const float scale : {1e-3f, 1.0f, 1e5f}) {
    PlanarGraphClass g;
    std::vector<K::Segment_2> exact;
    for (const auto& e : edges) {
      ASSERT_NE(Edge(g, e[0] * scale, e[1] * scale, e[2] * scale, e[3] * scale), nullptr);
    }
    for (const auto& q : queries) {
      const Vector2 a(q[0] * scale, q[1] * scale), b(q[2] * scale, q[3] * scale);
      SCOPED_TRACE(testing::Message() << a.X << "," << a.Y << " - " << b.X << "," << b.Y);
      std::vector<PlanarHalfEdgeClass*> found;
      g.Find_Crossing_Edges(a, b, found);
      std::vector<PlanarHalfEdgeClass*> expected;
      const K::Point_2 pa(a.X, a.Y), pb(b.X, b.Y);
      for (PlanarHalfEdgeClass* h : g.Get_Edges()) {
        const K::Point_2 o(h->Origin->Position.X, h->Origin->Position.Y), end(h->End()->Position.X, h->End()->Position.Y);
        if (CGAL::orientation(o, end, pa) == CGAL::LEFT_TURN && CGAL::orientation(o, end, pb) == CGAL::RIGHT_TURN &&
            CGAL::orientation(pa, pb, o) * CGAL::orientation(pa, pb, end) < 0)
          expected.push_back(h);
      }
      std::sort(found.begin(), found.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(found, expected);
    }
  }
}

}  // namespace
