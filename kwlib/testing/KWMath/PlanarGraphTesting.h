// Test helpers for the planar graph: invariant checks and cycle geometry.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "KWMath/PlanarGraph.h"

namespace planar_testing {

inline double Cross(const Vector2& a, const Vector2& b) { return double(a.X) * b.Y - double(a.Y) * b.X; }

// Twin, Next/Prev and Next.Origin links of every half-edge; every ring closes, holds
// exactly the half-edges leaving its vertex and turns one way round.
inline void Expect_Invariants(const PlanarGraphClass& g) {
  std::map<const PlanarVertexClass*, int> leaving;
  const std::set<const PlanarHalfEdgeClass*> live(g.Get_Edges().begin(), g.Get_Edges().end());
  for (PlanarHalfEdgeClass* h : g.Get_Edges()) {
    ASSERT_NE(h->Twin, nullptr);
    ASSERT_EQ(h->Twin->Twin, h);
    ASSERT_NE(h->Next, nullptr);
    ASSERT_NE(h->Prev, nullptr);
    EXPECT_EQ(h->Next->Prev, h);
    EXPECT_EQ(h->Prev->Next, h);
    EXPECT_EQ(h->Next->Origin, h->Twin->Origin);
    EXPECT_TRUE(g.Get_Vertex_Set().count(h->Origin));
    ++leaving[h->Origin];
  }
  for (const PlanarVertexClass* v : g.Get_Vertex_Set()) {
    const int expected = leaving.count(v) ? leaving[v] : 0;
    if (expected == 0) {
      EXPECT_EQ(v->Edge, nullptr);
      continue;
    }
    ASSERT_NE(v->Edge, nullptr);
    ASSERT_TRUE(live.count(v->Edge)) << "a vertex keeps a deleted half-edge";
    int count = 0;
    double turned = 0.0;
    PlanarHalfEdgeClass* e = v->Edge;
    do {
      ASSERT_EQ(e->Origin, v);
      PlanarHalfEdgeClass* next = e->Twin->Next;
      if (expected > 1) {
        // Differences of floats in double are exact, so a thin angle keeps its side.
        const Vector2 &p = v->Position, &ea = e->End()->Position, &eb = next->End()->Position;
        const double ax = double(ea.X) - p.X, ay = double(ea.Y) - p.Y;
        const double bx = double(eb.X) - p.X, by = double(eb.Y) - p.Y;
        double angle = std::atan2(bx * ay - by * ax, ax * bx + ay * by);  // clockwise
        if (angle <= 0.0) angle += 2 * M_PI;
        turned += angle;
      }
      e = next;
      ASSERT_LE(++count, expected);
    } while (e != v->Edge);
    EXPECT_EQ(count, expected);
    if (expected > 1) {  // one turn: angular order
      EXPECT_NEAR(turned, 2 * M_PI, 1e-3);
    }
  }
}

// Signed area of the cycle from start (counter-clockwise positive), in double.
inline double Cycle_Area(PlanarHalfEdgeClass* start) {
  double area = 0.0;
  PlanarHalfEdgeClass* e = start;
  int guard = 0;
  do {
    area += Cross(e->Origin->Position, e->End()->Position);
    e = e->Next;
  } while (e != start && ++guard < 1000000);
  return area * 0.5;
}

inline double Face_Area(const PlanarFaceClass* f) {
  double area = f->OuterEdge ? Cycle_Area(f->OuterEdge) : 0.0;
  for (PlanarHalfEdgeClass* h : f->Holes) area += Cycle_Area(h);
  return area;
}

}  // namespace planar_testing
