// Regions of a label grid as faces of the planar graph, and the chain merge that turns
// runs of unit edges into long sides.
#include <algorithm>
#include <cmath>
#include <vector>

#include "KWMath/PlanarGraph.h"

namespace {


Vector2 Turn(const Vector2& v, float angle) {
  const float s = std::sin(angle), c = std::cos(angle);
  return Vector2(v.X * c - v.Y * s, v.X * s + v.Y * c);
}

// Half-angle of the cone that keeps within tolerance of a point at distance length.
float Cone_Angle(float tolerance, float length) {
  const float r = std::clamp(tolerance / length, 0.0f, 1.0f);
  return float(M_PI / 2) - std::acos(r);
}

int32_t Degree(PlanarVertexClass* v, int32_t stop_above) {
  int32_t count = 0;
  if (v->Edge != nullptr)
    Planar_Guarded_Walk(v->Edge, Planar_Ring_Step, [&](PlanarHalfEdgeClass*) { return ++count <= stop_above; });
  return count;
}

constexpr int64_t MAX_BORDERED_CELLS = int64_t(1) << 20;
// Cell sides between different labels (the frame's included): the unit edges the grid
// pass makes, and a bound on the runs the straight-run pass makes. The cells alone admit
// a checkerboard of two million of them, each an edge pair and vertices of the graph.
constexpr int64_t MAX_BOUNDARY_SIDES = int64_t(1) << 18;

// Whether the bordered grid has at most MAX_BOUNDARY_SIDES sides between different labels.
bool Boundary_Within_Bound(const std::vector<int32_t>& grid, int32_t width, int32_t height) {
  const size_t bw = size_t(width) + 2;
  int64_t sides = 0;
  for (size_t i = 1; i <= size_t(height) + 1; ++i) {
    for (size_t j = 1; j <= size_t(width) + 1; ++j) {
      const int32_t label = grid[i * bw + j];
      sides += int64_t(label != grid[(i - 1) * bw + j]) + int64_t(label != grid[i * bw + j - 1]);
    }
    if (sides > MAX_BOUNDARY_SIDES) return false;
  }
  return true;
}

}  // namespace

bool PlanarGraphClass::Build_From_Label_Grid(const int32_t* labels, int32_t width, int32_t height,
                                             float factor, const Vector2& cell, int32_t border) {
  if (!Faces.empty() || labels == nullptr || width < 0 || height < 0) return false;
  if ((int64_t(width) + 2) * (int64_t(height) + 2) > MAX_BORDERED_CELLS) return false;
  if (!std::isfinite(factor) || !std::isfinite(cell.X) || !std::isfinite(cell.Y)) return false;
  if (!(cell.X > 0.0f) || !(cell.Y > 0.0f)) return false;
  const int32_t bw = width + 2, bh = height + 2;
  std::vector<int32_t> grid;
  if (width != 0 && height != 0) {
    grid.assign(size_t(bw) * size_t(bh), border);
    for (int32_t r = 0; r < height; ++r)
      std::copy(labels + size_t(r) * size_t(width), labels + size_t(r + 1) * size_t(width),
                grid.begin() + size_t(r + 1) * size_t(bw) + 1);
    if (!Boundary_Within_Bound(grid, width, height)) return false;
  }
  Delete_All();
  MinX = MinY = 1e18f;
  Width = Height = -1e18f;
  if (width == 0 || height == 0) return true;

  // Corner (i, j) of bordered cell (i, j) is (xs[j - 1], ys[i - 1]): the running sums.
  std::vector<float> xs(size_t(width) + 2), ys(size_t(height) + 2);
  bool distinct = true;
  for (size_t k = 1; k < xs.size(); ++k) {
    xs[k] = xs[k - 1] + cell.X;
    distinct = distinct && std::isfinite(xs[k]) && xs[k] > xs[k - 1];
  }
  for (size_t k = 1; k < ys.size(); ++k) {
    ys[k] = ys[k - 1] + cell.Y;
    distinct = distinct && std::isfinite(ys[k]) && ys[k] > ys[k - 1];
  }
  const float tolerance = std::min(cell.X, cell.Y) * factor;
  if (!(tolerance > 0.0f) && distinct) {
    Build_Straight_Runs(grid.data(), width, height, xs.data(), ys.data());
  } else {
    Build_Unit_Edges(grid.data(), width, height, xs.data(), ys.data());
    Simplify(tolerance);
  }
  Build_Faces();
  for (PlanarFaceClass* f : Faces) {
    if (f == OuterFace)
      f->Set_Data_Word(border);
    else
      f->Set_Data_Word(f->OuterEdge->Get_Data_Word());
  }
  return true;
}

void PlanarGraphClass::Build_Unit_Edges(const int32_t* grid, int32_t width, int32_t height, const float* xs,
                                        const float* ys) {
  const size_t bw = size_t(width) + 2;
  auto at = [&](int32_t i, int32_t j) { return grid[size_t(i) * bw + size_t(j)]; };
  for (int32_t i = 1; i <= height + 1; ++i) {
    const float y = ys[i - 1], y_up = ys[i];
    for (int32_t j = 1; j <= width + 1; ++j) {
      const float x = xs[j - 1], x_right = xs[j];
      const int32_t label = at(i, j);
      const int32_t below = at(i - 1, j), left = at(i, j - 1);
      if (below != label) {
        PlanarHalfEdgeClass* e = Add_Edge(Get_Vertex(Vector2(x, y)), Get_Vertex(Vector2(x_right, y)), false);
        if (e != nullptr) {
          e->Set_Data_Word(label);
          e->Twin->Set_Data_Word(below);
        }
      }
      if (left != label) {
        PlanarHalfEdgeClass* e = Add_Edge(Get_Vertex(Vector2(x, y)), Get_Vertex(Vector2(x, y_up)), false);
        if (e != nullptr) {
          e->Set_Data_Word(left);
          e->Twin->Set_Data_Word(label);
        }
      }
    }
  }
}

// The edges the unit-edge pass and a chain merge at tolerance 0 leave: each straight run
// of unit edges through corners where no other edge meets, made when the scan reaches
// its first unit edge, so list order, labels and each vertex's first edge are the same.
// Edges along the grid lines can only lie along one another exactly, so the exact test
// refuses what the 1e-4 test would.
void PlanarGraphClass::Build_Straight_Runs(const int32_t* grid, int32_t width, int32_t height, const float* xs,
                                           const float* ys) {
  const size_t bw = size_t(width) + 2;
  auto at = [&](int32_t i, int32_t j) { return grid[size_t(i) * bw + size_t(j)]; };
  // The unit edges from corner (i, j): right along the row line, up along the column line.
  auto right = [&](int32_t i, int32_t j) { return j <= width + 1 && at(i, j) != at(i - 1, j); };
  auto up = [&](int32_t i, int32_t j) { return i >= 1 && i <= height + 1 && at(i, j) != at(i, j - 1); };
  for (int32_t i = 1; i <= height + 1; ++i) {
    for (int32_t j = 1; j <= width + 1; ++j) {
      if (right(i, j) && !(j > 1 && right(i, j - 1) && !up(i, j) && !up(i - 1, j))) {
        int32_t end = j + 1;
        while (right(i, end) && !up(i, end) && !up(i - 1, end)) ++end;
        PlanarHalfEdgeClass* e = Add_Linked_Edge(Get_Vertex(Vector2(xs[j - 1], ys[i - 1])),
                                                 Get_Vertex(Vector2(xs[end - 1], ys[i - 1])), false, LINK_REFUSE_ALONG);
        if (e != nullptr) {
          e->Set_Data_Word(at(i, j));
          e->Twin->Set_Data_Word(at(i - 1, j));
        }
      }
      if (up(i, j) && !(up(i - 1, j) && !right(i, j) && !(j > 1 && right(i, j - 1)))) {
        int32_t end = i + 1;
        while (up(end, j) && !right(end, j) && !(j > 1 && right(end, j - 1))) ++end;
        PlanarHalfEdgeClass* e = Add_Linked_Edge(Get_Vertex(Vector2(xs[j - 1], ys[i - 1])),
                                                 Get_Vertex(Vector2(xs[j - 1], ys[end - 1])), false, LINK_REFUSE_ALONG);
        if (e != nullptr) {
          e->Set_Data_Word(at(i, j - 1));
          e->Twin->Set_Data_Word(at(i, j));
        }
      }
    }
  }
}

void PlanarGraphClass::Simplify(float tolerance) {
  std::unordered_set<const PlanarHalfEdgeClass*> destroyed;
  Destroyed = &destroyed;
  std::vector<PlanarHalfEdgeClass*> snapshot(Edges.begin(), Edges.end());
  for (PlanarHalfEdgeClass* h : snapshot)
    if (destroyed.count(h) == 0) Simplify_Chain(h, tolerance);

  for (;;) {
    std::set<PlanarHalfEdgeClass*> doomed;
    for (PlanarHalfEdgeClass* h : Edges)
      if (h->Next != nullptr && h->Twin->Next != nullptr && h->Next->Twin == h->Twin->Next &&
          doomed.count(h->Twin) == 0)
        doomed.insert(h);
    if (doomed.empty()) break;
    destroyed.clear();
    for (PlanarHalfEdgeClass* h : doomed)
      if (destroyed.count(h) == 0) Remove_Edge(h);
  }
  Destroyed = nullptr;
  Remove_Isolated_Vertices();
}

void PlanarGraphClass::Simplify_Chain(PlanarHalfEdgeClass* q, float tolerance) {
  PlanarVertexClass* s = q->Origin;
  PlanarVertexClass* e_vertex = q->End();
  if (Degree(e_vertex, 2) > 2) return;
  const Vector2 d = e_vertex->Position - s->Position;
  const float a = Cone_Angle(tolerance, d.Length());
  Vector2 right = Turn(d, -a), left = Turn(d, a);
  PlanarVertexClass* best = e_vertex;
  PlanarHalfEdgeClass* p = q->Next;
  for (int32_t steps = 0; p != nullptr && steps <= Edges.Get_Count(); ++steps, p = p->Next) {
    PlanarVertexClass* dv = p->End();
    const Vector2 v = dv->Position - s->Position;
    if (Cross_2D(right, v) >= 0.0f && Cross_2D(v, left) >= 0.0f && !(v.X == 0.0f && v.Y == 0.0f)) best = dv;
    if (Degree(dv, 2) > 2 || dv == s || p->Next == p->Twin || p->Next == q) break;
    const float a2 = Cone_Angle(tolerance, v.Length());
    const Vector2 r2 = Turn(v, -a2), l2 = Turn(v, a2);
    if (Cross_2D(right, r2) > 0.0f) right = r2;
    if (Cross_2D(l2, left) > 0.0f) left = l2;
    if (Cross_2D(right, left) < 0.0f) break;
  }
  if (best == e_vertex) return;
  // The bound is the walk's: the list shrinks by two half-edges per step.
  const int32_t max_steps = Edges.Get_Count();
  for (int32_t steps = 0; q->End() != best && steps <= max_steps; ++steps) {
    PlanarHalfEdgeClass* dh = q->Next;
    PlanarHalfEdgeClass* x = dh->Twin;
    q->Next = dh->Next;
    dh->Next->Prev = q;
    PlanarVertexClass* gone = dh->Origin;
    Vertices.erase(gone);
    delete gone;
    Destroy_Half_Edge(dh);
    q->Twin->Origin = x->Origin;
    q->Twin->Prev = x->Prev;
    x->Prev->Next = q->Twin;
    if (x->Origin->Edge == x) x->Origin->Edge = q->Twin;
    Destroy_Half_Edge(x);
  }
}
