// Bytes read as a list of edges added to a planar graph with the crossing check on, then
// triangulated. Walls, loose segments, holes, overlaps and touching ends all come from
// edge lists (label grids make none of them).
//
// Layout: a control byte, then four bytes per edge (x0, y0, x1, y1), at most 64 edges.
// Control bits 0-2 pick the scale from {1, 1e-3, 100, 1/1024, 3, 1e5, 0.1, 7}; with bit 3
// set a coordinate is its signed byte, else its byte % 9 (a small lattice, where edges
// meet, overlap and touch often). With bit 4 set as well as bit 3 clear, a lattice
// coordinate then moves by (byte / 9) % 3 - 1 floats (edges a float's rounding from one
// another, from lines through lattice points, and from their sides). The triangulation
// runs when halving its long edges makes at most 512 pieces (its time and memory follow
// the pieces).
// Checks, by exact orientation on the stored positions: after the edges are added no two
// edges share more than an end; after a true triangulation no two edges share more than
// an end, every bounded face is a counter-clockwise triangle without holes and without a
// vertex of an edge inside it, the triangles cover the bounded faces' area and every added
// edge is still there (one too short to be halved between its own ends, a longer one as
// a chain of pieces along it); after a false one the edges are as they were.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <vector>

#include "KWMath/Geometry.h"
#include "KWMath/PlanarGraph.h"
#include "testing/KWMath/HalvingAllowance.h"

namespace {

struct Seg {
  Vector2 A, B;
};

bool Same(const Vector2& p, const Vector2& q) { return p.X == q.X && p.Y == q.Y; }

// Whether p lies on the closed segment a-b (exact).
bool On_Segment(const Vector2& a, const Vector2& b, const Vector2& p) {
  return Orient_2D_Exact(a, b, p) == 0 && std::min(a.X, b.X) <= p.X && p.X <= std::max(a.X, b.X) &&
         std::min(a.Y, b.Y) <= p.Y && p.Y <= std::max(a.Y, b.Y);
}

// Whether two segments share a point other than an end of both.
bool Share_More_Than_An_End(const Seg& s, const Seg& t) {
  for (const Vector2& e : {t.A, t.B})
    if (!Same(e, s.A) && !Same(e, s.B) && On_Segment(s.A, s.B, e)) return true;
  for (const Vector2& e : {s.A, s.B})
    if (!Same(e, t.A) && !Same(e, t.B) && On_Segment(t.A, t.B, e)) return true;
  const int32_t o1 = Orient_2D_Exact(s.A, s.B, t.A), o2 = Orient_2D_Exact(s.A, s.B, t.B);
  const int32_t o3 = Orient_2D_Exact(t.A, t.B, s.A), o4 = Orient_2D_Exact(t.A, t.B, s.B);
  return o1 * o2 < 0 && o3 * o4 < 0;
}

std::vector<Seg> Segments(const PlanarGraphClass& graph) {
  std::vector<Seg> out;
  for (const PlanarHalfEdgeClass* h : graph.Get_Edges())
    if (std::less<const PlanarHalfEdgeClass*>()(h, h->Twin)) out.push_back({h->Origin->Position, h->End()->Position});
  return out;
}

void Expect_No_Overlap(const std::vector<Seg>& segments) {
  for (size_t i = 0; i < segments.size(); ++i)
    for (size_t j = i + 1; j < segments.size(); ++j)
      if (Share_More_Than_An_End(segments[i], segments[j])) std::abort();
}

double Cycle_Area(const PlanarHalfEdgeClass* start) {
  double twice = 0.0;
  const PlanarHalfEdgeClass* e = start;
  do {
    const Vector2 &a = e->Origin->Position, &b = e->End()->Position;
    twice += double(a.X) * b.Y - double(a.Y) * b.X;
    e = e->Next;
  } while (e != start);
  return twice * 0.5;
}

double Bounded_Area(const PlanarGraphClass& graph) {
  double area = 0.0;
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    if (f == graph.Get_Outer_Face()) continue;
    area += Cycle_Area(f->OuterEdge);
    for (const PlanarHalfEdgeClass* hole : f->Holes) area += Cycle_Area(hole);
  }
  return area;
}

double Length(const Vector2& a, const Vector2& b) { return std::hypot(double(b.X) - a.X, double(b.Y) - a.Y); }

// Distance from p to the line through a-b, in double.
double Off_Line(const Vector2& a, const Vector2& b, const Vector2& p) {
  const double cross = (double(b.X) - a.X) * (double(p.Y) - a.Y) - (double(b.Y) - a.Y) * (double(p.X) - a.X);
  return std::fabs(cross) / Length(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > 1 + 4 * 64) return 0;
  const float scales[8] = {1.0f, 1e-3f, 100.0f, 1.0f / 1024.0f, 3.0f, 1e5f, 0.1f, 7.0f};
  const float scale = scales[data[0] & 7];
  const bool wide = (data[0] & 8) != 0;
  const bool nudged = !wide && (data[0] & 16) != 0;
  auto coordinate = [&](uint8_t byte) {
    float v = float(wide ? int32_t(int8_t(byte)) : int32_t(byte % 9)) * scale;
    if (nudged && (byte / 9) % 3 != 1) v = std::nextafter(v, (byte / 9) % 3 == 0 ? -1e30f : 1e30f);
    return v;
  };
  PlanarGraphClass graph;
  std::vector<Seg> added;
  for (size_t at = 1; at + 3 < size; at += 4) {
    const Vector2 a(coordinate(data[at]), coordinate(data[at + 1]));
    const Vector2 b(coordinate(data[at + 2]), coordinate(data[at + 3]));
    const size_t edges_before = size_t(graph.Get_Edges().Get_Count());
    if (graph.Add_Edge_Between(a, b, true) != nullptr && size_t(graph.Get_Edges().Get_Count()) > edges_before)
      added.push_back({a, b});
  }
  const std::vector<Seg> before = Segments(graph);
  Expect_No_Overlap(before);
  if (!(graph.Count_Triangulation_Pieces() <= 512.0)) return 0;
  graph.Build_Faces();
  const double area = Bounded_Area(graph);
  auto key = [](std::vector<Seg> s) {
    std::vector<std::vector<float>> out;
    for (const Seg& e : s) out.push_back({e.A.X, e.A.Y, e.B.X, e.B.Y});
    std::sort(out.begin(), out.end());
    return out;
  };
  if (!graph.Triangulate()) {
    if (key(Segments(graph)) != key(before)) std::abort();
    return 0;
  }
  const std::vector<Seg> after = Segments(graph);
  Expect_No_Overlap(after);
  double covered_area = 0.0;
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    if (f == graph.Get_Outer_Face()) continue;
    if (f->Count_Edges() != 3 || f->Holes.Get_Count() != 0) std::abort();
    const PlanarHalfEdgeClass* e = f->OuterEdge;
    if (Orient_2D_Exact(e->Origin->Position, e->Next->Origin->Position, e->Next->Next->Origin->Position) != 1)
      std::abort();
    covered_area += Cycle_Area(e);
    const Vector2 &a = e->Origin->Position, &b = e->Next->Origin->Position, &c = e->Next->Next->Origin->Position;
    for (const PlanarVertexClass* v : graph.Get_Vertex_Set())
      if (v->Edge != nullptr && Orient_2D_Exact(a, b, v->Position) > 0 && Orient_2D_Exact(b, c, v->Position) > 0 &&
          Orient_2D_Exact(c, a, v->Position) > 0)
        std::abort();
  }
  if (std::fabs(covered_area - area) > 1e-6 * area) std::abort();
  // Every added edge is kept: a short one between its own ends, a long one as pieces
  // along it, whose ends (rounded midpoints) lie on it within the halvings' rounding.
  for (const Seg& e : added) {
    if (!((e.B - e.A).Length() > 250.0f)) {
      // Not halved: still there between its own ends (another edge a float's rounding
      // from it must not count for it).
      const PlanarVertexClass* a = graph.Find_Vertex(e.A);
      bool kept = false;
      if (a != nullptr && a->Edge != nullptr)
        Planar_Guarded_Walk(a->Edge, Planar_Ring_Step, [&](PlanarHalfEdgeClass* h) {
          kept = Same(h->End()->Position, e.B);
          return !kept;
        });
      if (!kept) std::abort();
      continue;
    }
    const double length = Length(e.A, e.B);
    const double near = planar_testing::Halving_Allowance(e.A.X, e.A.Y, e.B.X, e.B.Y);
    const double lo_x = std::min(e.A.X, e.B.X) - near, hi_x = std::max(e.A.X, e.B.X) + near;
    const double lo_y = std::min(e.A.Y, e.B.Y) - near, hi_y = std::max(e.A.Y, e.B.Y) + near;
    auto on = [&](const Vector2& p) {
      return Off_Line(e.A, e.B, p) <= near && lo_x <= p.X && p.X <= hi_x && lo_y <= p.Y && p.Y <= hi_y;
    };
    const double ux = (double(e.B.X) - e.A.X) / length, uy = (double(e.B.Y) - e.A.Y) / length;
    auto along = [&](const Vector2& p) { return (double(p.X) - e.A.X) * ux + (double(p.Y) - e.A.Y) * uy; };
    // The pieces chain from e.A to e.B: a path of edges whose ends lie on the edge, each
    // further along than the last (found depth first, nearest first; an edge a float's
    // rounding beside it, not joined to the chain, must not count for it), and the steps
    // add up to its length.
    std::set<const PlanarVertexClass*> dead;
    double covered = 0.0;
    std::function<bool(const PlanarVertexClass*, double)> reach = [&](const PlanarVertexClass* v, double at) {
      if (Same(v->Position, e.B)) return true;
      if (v->Edge == nullptr || !dead.insert(v).second) return false;
      std::vector<std::pair<double, const PlanarVertexClass*>> ahead;
      Planar_Guarded_Walk(v->Edge, Planar_Ring_Step, [&](PlanarHalfEdgeClass* h) {
        const Vector2& w = h->End()->Position;
        if (on(w) && along(w) > at) ahead.emplace_back(along(w), h->End());
        return true;
      });
      std::sort(ahead.begin(), ahead.end());
      for (const auto& [t, w] : ahead)
        if (reach(w, t)) {
          covered += Length(v->Position, w->Position);
          return true;
        }
      return false;
    };
    const PlanarVertexClass* start = graph.Find_Vertex(e.A);
    if (start == nullptr || !reach(start, 0.0) || std::fabs(covered - length) > 1e-6 * length) std::abort();
  }
  return 0;
}
