// Triangulation of the bounded faces: long edges halved, a top-down sweep cutting each
// face into y-monotone pieces, and a stack walk cutting each piece into triangles.
//
// Every visit of a vertex along a face's boundary cycles is a sweep event of its own
// (a cycle may pass a vertex twice): an event is the half-edge leaving the vertex in the
// face together with the half-edge of the cycle arriving before it.
#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KWMath/Geometry.h"
#include "KWMath/PlanarGraph.h"

namespace {

constexpr float MAX_EDGE_LENGTH = 250.0f;
constexpr double MAX_PIECES = double(1 << 20);
constexpr size_t MAX_WALLED_FACE_VISITS = PlanarGraphClass::MAX_WALLED_FACE_VISITS;

// a above b: higher, or as high and further left.
bool Above(const Vector2& a, const Vector2& b) { return a.Y > b.Y || (a.Y == b.Y && a.X < b.X); }

struct Visit {
  PlanarHalfEdgeClass* Edge;  // leaves the vertex in the face
  PlanarHalfEdgeClass* Prev;  // arrives at it before Edge along the cycle
  int32_t Class;
  int32_t Sequence;
  PlanarVertexClass* Vertex() const { return Edge->Origin; }
};

// The visits of every boundary cycle of the face (outer first, then holes), classified
// when asked; cycles of two half-edges are left out.
void Face_Visits(const PlanarFaceClass* face, bool classify, std::vector<Visit>& visits) {
  thread_local std::vector<PlanarHalfEdgeClass*> cycle;
  visits.clear();
  auto add_cycle = [&](PlanarHalfEdgeClass* start) {
    if (start == nullptr || start->Prev == start->Next) return;
    cycle.clear();
    Planar_Guarded_Walk(start, Planar_Cycle_Step, [&](PlanarHalfEdgeClass* e) {
      cycle.push_back(e);
      return true;
    });
    for (size_t i = 0; i < cycle.size(); ++i) {
      PlanarHalfEdgeClass* prev = cycle[i == 0 ? cycle.size() - 1 : i - 1];
      visits.push_back({cycle[i], prev, classify ? PlanarGraphClass::Classify_Vertex(cycle[i], prev) : 0,
                        int32_t(visits.size())});
    }
  };
  add_cycle(face->OuterEdge);
  for (PlanarHalfEdgeClass* hole : face->Holes) add_cycle(hole);
}

void Sort_Top_Down(std::vector<Visit>& visits) {
  std::sort(visits.begin(), visits.end(), [](const Visit& a, const Visit& b) {
    const Vector2 &pa = a.Vertex()->Position, &pb = b.Vertex()->Position;
    if (Above(pa, pb)) return true;
    if (Above(pb, pa)) return false;
    return a.Sequence < b.Sequence;
  });
}

// Status order: larger x of the ends descending, then smaller x, larger y, smaller y.
struct StatusOrder {
  static void Key(const PlanarHalfEdgeClass* e, float k[4]) {
    const Vector2 &a = e->Origin->Position, &b = e->End()->Position;
    k[0] = std::max(a.X, b.X);
    k[1] = std::min(a.X, b.X);
    k[2] = std::max(a.Y, b.Y);
    k[3] = std::min(a.Y, b.Y);
  }
  bool operator()(const PlanarHalfEdgeClass* a, const PlanarHalfEdgeClass* b) const {
    float ka[4], kb[4];
    Key(a, ka);
    Key(b, kb);
    for (int i = 0; i < 4; ++i)
      if (ka[i] != kb[i]) return ka[i] > kb[i];
    return false;
  }
};

using StatusSet = std::set<PlanarHalfEdgeClass*, StatusOrder>;

PlanarHalfEdgeClass* Edge_Left_Of(const StatusSet& status, const Vector2& v) {
  for (PlanarHalfEdgeClass* e : status) {
    const Vector2 &a = e->Origin->Position, &b = e->End()->Position;
    if (v.X > std::min(a.X, b.X) && std::min(a.Y, b.Y) <= v.Y && v.Y <= std::max(a.Y, b.Y)) return e;
  }
  return nullptr;
}

// Whether the diagonal from w to next cuts the corner at last off inside the piece, with
// next above last above w on one chain: a left turn next -> last -> w on the chain going
// down (the face on its east side), a right turn on the one going up.
bool Convex_At(const Visit& last, const Visit& w, const Visit& next, bool going_down) {
  const int32_t turn = Orient_2D(last.Vertex()->Position, w.Vertex()->Position, next.Vertex()->Position);
  return going_down ? turn > 0 : turn < 0;
}

// Whether p lies inside the face (its outer cycle and holes) by the even-odd rule, each
// side judged by Orient_2D; the two sides of a wall cancel out.
bool Inside_Face(PlanarFaceClass* face, const Vector2& p) {
  bool inside = false;
  auto count = [&](PlanarHalfEdgeClass* start) {
    Planar_Guarded_Walk(start, Planar_Cycle_Step, [&](PlanarHalfEdgeClass* e) {
      const Vector2 &a = e->Origin->Position, &b = e->End()->Position;
      if (a.Y <= p.Y && p.Y < b.Y && Orient_2D(a, b, p) > 0) inside = !inside;
      if (b.Y <= p.Y && p.Y < a.Y && Orient_2D(a, b, p) < 0) inside = !inside;
      return true;
    });
  };
  if (face->OuterEdge != nullptr) count(face->OuterEdge);
  for (PlanarHalfEdgeClass* h : face->Holes) count(h);
  return inside;
}


// The visits of a face walked as one polygon, face on the left: a ring of indices.
struct VisitRing {
  std::vector<PlanarVertexClass*> At;
  std::vector<uint32_t> Next, Prev;
  const Vector2& P(uint32_t i) const { return At[i]->Position; }
  uint32_t Add(PlanarVertexClass* v) {
    At.push_back(v);
    Next.push_back(0);
    Prev.push_back(0);
    return uint32_t(At.size() - 1);
  }
  void Link(uint32_t a, uint32_t b) {
    Next[a] = b;
    Prev[b] = a;
  }
};

// Whether t lies strictly inside the face's sector at a visit of `at` walked from prev on
// to next (the face on the left: counter-clockwise from the direction of next round to
// the direction of prev), judged by Orient_2D alone.
bool In_Sector(const Vector2& prev, const Vector2& at, const Vector2& next, const Vector2& t) {
  if (t == at) return false;
  const int32_t turn = Orient_2D(at, next, prev);
  const int32_t from_next = Orient_2D(at, next, t), from_prev = Orient_2D(at, prev, t);
  if (turn > 0) return from_next > 0 && from_prev < 0;
  if (turn < 0) return !(from_next <= 0 && from_prev >= 0);
  // A dead end (the tip of a wall): all round but along the edge.
  if (Planar_Same_Direction(at, next, prev)) return !(from_next == 0 && Planar_Same_Direction(at, next, t));
  return from_next > 0;
}

// Whether a-b shares more than an end with a side of the ring from start.
bool Blocked(const VisitRing& ring, uint32_t start, const Vector2& a, const Vector2& b) {
  uint32_t i = start;
  do {
    if (Planar_Segments_Share_More_Than_An_End(a, b, ring.P(i), ring.P(ring.Next[i]))) return true;
    i = ring.Next[i];
  } while (i != start);
  return false;
}


// The point the halving splits a piece from o to e at, with the float operations of the
// halving itself; false when the piece is not longer than MAX_EDGE_LENGTH.
bool Halving_Point(const Vector2& o, const Vector2& e, Vector2* mid) {
  const Vector2 d = e - o;
  if (!(d.Length() > MAX_EDGE_LENGTH)) return false;
  *mid = o + d * 0.5f;
  return true;
}

// Whether the halving's split of a piece from o to e at mid takes place: Split_Edge
// refuses a point that is not finite or is an end of the piece.
bool Halving_Splits(const Vector2& o, const Vector2& e, const Vector2& mid) {
  return std::isfinite(mid.X) && std::isfinite(mid.Y) && !(mid == o) && !(mid == e);
}

// The pieces the halving makes of one edge, its half-edge leaving o walked first. A half-edge is halved until it is short or
// its split is refused; each far half (m to its end) is a new edge walked later from m,
// then from its end; an edge still long after the walk from its first end is halved from
// its other end when the walk reaches its twin. `twin_later` tells whether that still
// comes. The pieces are appended in order from o to e.
struct HalvedPiece {
  Vector2 A, B;
  uint32_t Source;  // index of the edge it is a piece of
};

void Halve_Virtually(const Vector2& o, const Vector2& e, bool twin_later, uint32_t source,
                     std::vector<HalvedPiece>& out) {
  std::vector<Vector2> mids;
  Vector2 end = e, mid;
  while (Halving_Point(o, end, &mid) && Halving_Splits(o, end, mid)) {
    mids.push_back(mid);
    end = mid;
  }
  Vector2 unused;
  if (twin_later && Halving_Point(o, end, &unused)) {
    const size_t first = out.size();
    Halve_Virtually(end, o, false, source, out);
    std::reverse(out.begin() + std::ptrdiff_t(first), out.end());
    for (size_t i = first; i < out.size(); ++i) std::swap(out[i].A, out[i].B);
  } else {
    out.push_back({o, end, source});
  }
  for (size_t i = mids.size(); i-- > 0;) Halve_Virtually(mids[i], i == 0 ? e : mids[i - 1], true, source, out);
}

// Whether halving the long edges keeps the graph as it is drawn: the edges now in the
// graph and the cuts about to be added, halved as the halving loop will halve them. A
// piece with an end off its edge's line (a rounded midpoint lies up to half a float step
// off it) must share no more than an end with any other piece or edge, and must not pass
// a vertex of an edge across the edge's line; a rounded midpoint must land on no vertex
// of an edge and on no other new one. Pieces exactly along their edges are left alone:
// they lie within the edge. Decided exactly; the pieces are looked up by the cells of a
// grid of at least 256 units (a piece is at most 250 long), so the cost follows the
// pieces and what lies near the ones that leave their lines.
bool Halving_Keeps_The_Drawing(const PlanarGraphClass& graph,
                               const std::vector<std::pair<PlanarVertexClass*, PlanarVertexClass*>>& cuts) {
  struct Source {
    Vector2 O, E;
  };
  std::vector<Source> sources;
  bool any_long = false;
  {
    // The walk halves an edge from the end of its half-edge that comes first in the list.
    std::unordered_set<const PlanarHalfEdgeClass*> seen;
    for (const PlanarHalfEdgeClass* h : graph.Get_Edges()) {
      if (seen.count(h->Twin) != 0) continue;
      seen.insert(h);
      sources.push_back({h->Origin->Position, h->End()->Position});
    }
  }
  for (const auto& [a, b] : cuts) sources.push_back({a->Position, b->Position});
  std::vector<HalvedPiece> pieces;
  for (uint32_t s = 0; s < sources.size(); ++s) {
    Vector2 mid;
    if (Halving_Point(sources[s].O, sources[s].E, &mid)) {
      any_long = true;
      Halve_Virtually(sources[s].O, sources[s].E, true, s, pieces);
    } else {
      pieces.push_back({sources[s].O, sources[s].E, s});
    }
  }
  if (!any_long) return true;
  auto on_line = [&](const HalvedPiece& p, const Vector2& v) {
    return Orient_2D(sources[p.Source].O, sources[p.Source].E, v) == 0;
  };
  // The new vertices (every piece's far end but its edge's end), and the pieces that
  // leave their edge's line.
  struct NewVertex {
    Vector2 P;
    bool Off;
  };
  std::vector<NewVertex> made;
  std::vector<uint32_t> off;
  for (uint32_t i = 0; i < pieces.size(); ++i) {
    const HalvedPiece& p = pieces[i];
    const bool a_on = on_line(p, p.A), b_on = on_line(p, p.B);
    if (!(p.B == sources[p.Source].E)) made.push_back({p.B, !b_on});
    if (!a_on || !b_on) off.push_back(i);
  }
  std::sort(made.begin(), made.end(), [](const NewVertex& a, const NewVertex& b) {
    return PlanarVertexOrder::Less(a.P, b.P);
  });
  for (size_t i = 0; i < made.size(); ++i) {
    if (!made[i].Off) continue;
    // An existing vertex there would be joined into the edge; so would another new one.
    const PlanarVertexClass* v = graph.Find_Vertex(made[i].P);
    if (v != nullptr && v->Edge != nullptr) return false;
    if ((i > 0 && made[i - 1].P == made[i].P) || (i + 1 < made.size() && made[i + 1].P == made[i].P)) return false;
  }
  if (off.empty()) return true;
  // Vertices of edges: the graph's own and the new ones.
  std::vector<Vector2> corners;
  for (const PlanarVertexClass* v : graph.Get_Vertex_Set())
    if (v->Edge != nullptr) corners.push_back(v->Position);
  for (const NewVertex& v : made) corners.push_back(v.P);
  // The grid: cells of a power of two times 256 units, large enough that every finite
  // coordinate has a cell index within 2^30.
  double largest = 0.0;
  for (const Vector2& c : corners) largest = std::max({largest, double(std::fabs(c.X)), double(std::fabs(c.Y))});
  double cell = 256.0;
  while (largest / cell > 1073741824.0) cell *= 2.0;
  struct Box {
    int64_t X0, X1, Y0, Y1;
    uint64_t Cells() const { return uint64_t(X1 - X0 + 1) * uint64_t(Y1 - Y0 + 1); }
  };
  auto index = [&](double x) { return int64_t(std::floor(x / cell)); };
  auto key = [](int64_t x, int64_t y) { return (uint64_t(x + 2147483648LL) << 32) | uint64_t(y + 2147483648LL); };
  auto box_of = [&](const Vector2& a, const Vector2& b, double margin) {
    return Box{index(std::min(a.X, b.X) - margin), index(std::max(a.X, b.X) + margin),
               index(std::min(a.Y, b.Y) - margin), index(std::max(a.Y, b.Y) + margin)};
  };
  // A piece's query box reaches a few float steps past its own box: a vertex passed
  // across the line lies between the piece and the line, within that.
  auto query_box = [&](const HalvedPiece& p) {
    const double far =
        std::max({double(std::fabs(p.A.X)), double(std::fabs(p.A.Y)), double(std::fabs(p.B.X)), double(std::fabs(p.B.Y))});
    return box_of(p.A, p.B, std::ldexp(1.0, std::ilogb(std::max(far, 1e-30)) - 20));
  };
  constexpr uint64_t MAX_QUERY_CELLS = 64;
  std::vector<uint64_t> wanted;  // cells the pieces off their lines look in
  std::vector<uint32_t> wide;    // such pieces over more cells (their splits were refused)
  for (uint32_t i : off) {
    const Box b = query_box(pieces[i]);
    if (b.Cells() > MAX_QUERY_CELLS) {
      wide.push_back(i);
      continue;
    }
    for (int64_t x = b.X0; x <= b.X1; ++x)
      for (int64_t y = b.Y0; y <= b.Y1; ++y) wanted.push_back(key(x, y));
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  auto is_wanted = [&](uint64_t k) { return std::binary_search(wanted.begin(), wanted.end(), k); };
  std::vector<std::pair<uint64_t, uint32_t>> piece_cells;
  std::vector<uint32_t> long_pieces;  // over more cells than a query looks in
  for (uint32_t i = 0; i < pieces.size(); ++i) {
    const Box b = box_of(pieces[i].A, pieces[i].B, 0.0);
    if (b.Cells() > MAX_QUERY_CELLS) {
      long_pieces.push_back(i);
      continue;
    }
    for (int64_t x = b.X0; x <= b.X1; ++x)
      for (int64_t y = b.Y0; y <= b.Y1; ++y)
        if (is_wanted(key(x, y))) piece_cells.emplace_back(key(x, y), i);
  }
  std::vector<std::pair<uint64_t, uint32_t>> corner_cells;
  for (uint32_t i = 0; i < corners.size(); ++i) {
    const uint64_t k = key(index(corners[i].X), index(corners[i].Y));
    if (is_wanted(k)) corner_cells.emplace_back(k, i);
  }
  std::sort(piece_cells.begin(), piece_cells.end());
  std::sort(corner_cells.begin(), corner_cells.end());
  auto meets = [&](uint32_t i, uint32_t j) {
    return i != j && Planar_Segments_Share_More_Than_An_End(pieces[i].A, pieces[i].B, pieces[j].A, pieces[j].B);
  };
  // Whether c lies strictly between the piece and its edge's line, beside the piece.
  auto passed = [&](uint32_t i, const Vector2& c) {
    const HalvedPiece& p = pieces[i];
    const Source& s = sources[p.Source];
    if (c == p.A || c == p.B) return false;
    const bool by_x = std::fabs(s.E.X - s.O.X) >= std::fabs(s.E.Y - s.O.Y);
    const float at = by_x ? c.X : c.Y, a = by_x ? p.A.X : p.A.Y, b = by_x ? p.B.X : p.B.Y;
    if (at < std::min(a, b) || at > std::max(a, b)) return false;
    return Orient_2D(s.O, s.E, c) * Orient_2D(p.A, p.B, c) < 0;
  };
  for (uint32_t i : wide) {
    for (uint32_t j = 0; j < pieces.size(); ++j)
      if (meets(i, j)) return false;
    for (const Vector2& c : corners)
      if (passed(i, c)) return false;
  }
  for (uint32_t i : off) {
    const Box b = query_box(pieces[i]);
    if (b.Cells() > MAX_QUERY_CELLS) continue;
    for (uint32_t j : long_pieces)
      if (meets(i, j)) return false;
    for (int64_t x = b.X0; x <= b.X1; ++x)
      for (int64_t y = b.Y0; y <= b.Y1; ++y) {
        const uint64_t k = key(x, y);
        const std::pair<uint64_t, uint32_t> lo{k, 0}, hi{k, UINT32_MAX};
        for (auto it = std::lower_bound(piece_cells.begin(), piece_cells.end(), lo);
             it != piece_cells.end() && *it <= hi; ++it)
          if (meets(i, it->second)) return false;
        for (auto it = std::lower_bound(corner_cells.begin(), corner_cells.end(), lo);
             it != corner_cells.end() && *it <= hi; ++it)
          if (passed(i, corners[it->second])) return false;
      }
  }
  return true;
}
}  // namespace

int32_t PlanarGraphClass::Classify_Vertex(const PlanarHalfEdgeClass* e, const PlanarHalfEdgeClass* prev) {
  const Vector2& v = e->Origin->Position;
  const Vector2& n = e->End()->Position;
  const Vector2& p = prev->Origin->Position;
  const bool p_below = Above(v, p), n_below = Above(v, n);
  if (p_below != n_below) return VERTEX_REGULAR;
  const int32_t t = Orient_2D(p, v, n);
  if (p_below) return t > 0 ? VERTEX_START : VERTEX_SPLIT;
  return t > 0 ? VERTEX_END : VERTEX_MERGE;
}

double PlanarGraphClass::Count_Triangulation_Pieces() const {
  double pieces = 0.0;
  for (PlanarHalfEdgeClass* h : Edges) {
    if (!std::less<PlanarHalfEdgeClass*>()(h, h->Twin)) continue;
    const Vector2 &a = h->Origin->Position, &b = h->End()->Position;
    const double length = std::hypot(double(b.X) - a.X, double(b.Y) - a.Y);
    pieces += length > MAX_EDGE_LENGTH ? std::exp2(std::ceil(std::log2(length / MAX_EDGE_LENGTH))) : 1.0;
  }
  return pieces;
}

bool PlanarGraphClass::Triangulate() {
  if (!(Count_Triangulation_Pieces() <= MAX_PIECES)) return false;
  // A bounded face with an edge that has the face on both sides (a wall entering from its
  // boundary, a wall from one of its holes, a bridge or a loose segment inside it) is no
  // polygon the monotone steps can split: its diagonals would run across the wall or out
  // of the face. Such a face is cut into triangles here first, as one polygon that walks
  // round both sides of every wall, so that every wall ends as a side of its triangles.
  // A face that cannot be cut so is refused before anything changes; faces built only
  // for this are dropped then.
  const bool had_faces = !Faces.empty();
  Build_Faces();
  auto refuse = [&] {
    if (!had_faces) {
      for (PlanarFaceClass* f : Faces) delete f;
      Faces.clear();
      OuterFace = nullptr;
      for (PlanarHalfEdgeClass* e : Edges) e->Face = nullptr;
    }
    return false;
  };
  std::unordered_map<PlanarFaceClass*, std::vector<PlanarHalfEdgeClass*>> walled;  // face -> its loose segments
  std::vector<PlanarFaceClass*> walled_order;
  auto mark = [&](PlanarFaceClass* f) {
    if (walled.emplace(f, std::vector<PlanarHalfEdgeClass*>()).second) walled_order.push_back(f);
  };
  for (PlanarHalfEdgeClass* h : Edges) {
    if (h->Face != nullptr && h->Face != OuterFace && h->Face == h->Twin->Face) mark(h->Face);
    if (h->Face == nullptr && h->Twin->Face == nullptr && std::less<PlanarHalfEdgeClass*>()(h, h->Twin)) {
      // An edge of no face (a loose segment): a wall when it lies in a bounded face. Its
      // end is a stored position on no other edge, so the exact test places it, and the
      // whole segment with it (a rounded midpoint of a segment running a float's rounding
      // from a side can land on that side or beyond it).
      for (PlanarFaceClass* f : Faces)
        if (f != OuterFace && f->OuterEdge != nullptr && Inside_Face(f, h->Origin->Position)) {
          mark(f);
          walled[f].push_back(h);
          break;
        }
    }
  }
  std::vector<std::pair<PlanarVertexClass*, PlanarVertexClass*>> cuts;
  if (!walled_order.empty()) {
    double pieces = Count_Triangulation_Pieces();
    for (PlanarFaceClass* f : walled_order) {
      const size_t first = cuts.size();
      if (!Cut_Walled_Face(f, walled[f], cuts)) return refuse();
      for (size_t i = first; i < cuts.size(); ++i) {
        const Vector2 d = cuts[i].second->Position - cuts[i].first->Position;
        const double length = std::hypot(double(d.X), double(d.Y));
        pieces += length > MAX_EDGE_LENGTH ? std::exp2(std::ceil(std::log2(length / MAX_EDGE_LENGTH))) : 1.0;
      }
    }
    if (!(pieces <= MAX_PIECES)) return refuse();
  }
  // A halved edge's rounded midpoint can lie off the edge, onto or past an edge or vertex
  // that close to it: such a graph is refused before anything changes.
  if (!Halving_Keeps_The_Drawing(*this, cuts)) return refuse();
  if (!cuts.empty()) {
    std::vector<PlanarHalfEdgeClass*> added;
    for (const auto& [a, b] : cuts) {
      const size_t edges_before = size_t(Edges.Get_Count());
      PlanarHalfEdgeClass* h = Add_Diagonal(a, b, nullptr, nullptr);
      if (h == nullptr || size_t(Edges.Get_Count()) == edges_before) {
        // Every cut was checked against the face's sides; should one still be refused,
        // the graph goes back to how it was.
        for (auto it = added.rbegin(); it != added.rend(); ++it) Remove_Edge(*it);
        return refuse();
      }
      added.push_back(h);
    }
    Rebuild_Faces();
  }
  const uint64_t destroyed_before = Destroyed_Count;
  // h is halved until it is short enough; each far half joins the list and is halved
  // when the walk reaches it, so every piece of an edge ends up the same length.
  for (auto it = Edges.begin(); it != Edges.end(); ++it) {
    PlanarHalfEdgeClass* h = *it;
    for (;;) {
      PlanarVertexClass* old_end = h->End();
      Vector2 mid;
      if (!Halving_Point(h->Origin->Position, old_end->Position, &mid)) break;
      PlanarVertexClass* r = Split_Edge(h, mid);
      if (r == nullptr) break;
      // The far half takes the place of a part of an edge already there: refused only
      // exactly along another edge (a cut may lie closer than 1e-4 to a side, and the
      // near-along rule would drop its far half).
      // The far half takes the place of the rest of an edge already there: refused only
      // exactly along another edge, as the cuts are (a cut may run closer than 1e-4 to
      // a side, and the near-along rule would drop the far half of either).
      PlanarHalfEdgeClass* rest = Add_Diagonal(r, old_end, nullptr, nullptr);
      if (rest == nullptr) break;
      rest->Face = h->Face;
      rest->Twin->Face = h->Twin->Face;
    }
  }
  // A split that dropped a second edge between two vertices can leave a face holding it.
  if (Destroyed_Count != destroyed_before) Rebuild_Faces();
  if (Faces.empty()) Build_Faces();
  std::vector<PlanarFaceClass*> faces = Faces;
  for (PlanarFaceClass* f : faces)
    if (f != OuterFace) Make_Monotone(f);
  Rebuild_Faces();
  faces = Faces;
  for (PlanarFaceClass* f : faces)
    if (f != OuterFace) Triangulate_Monotone(f);
  Rebuild_Faces();
  return true;
}

bool PlanarGraphClass::Cut_Walled_Face(PlanarFaceClass* face, const std::vector<PlanarHalfEdgeClass*>& loose,
                                       std::vector<std::pair<PlanarVertexClass*, PlanarVertexClass*>>& cuts) {
  // The cycles: the outer one, then each hole and each loose segment (walked both ways).
  std::vector<std::vector<PlanarVertexClass*>> cycles;
  size_t visits = 0;
  auto add_cycle = [&](PlanarHalfEdgeClass* start) {
    cycles.emplace_back();
    Planar_Guarded_Walk(start, Planar_Cycle_Step, [&](PlanarHalfEdgeClass* e) {
      cycles.back().push_back(e->Origin);
      return ++visits <= MAX_WALLED_FACE_VISITS;
    });
  };
  if (face->OuterEdge == nullptr) return false;
  add_cycle(face->OuterEdge);
  for (PlanarHalfEdgeClass* hole : face->Holes) add_cycle(hole);
  for (PlanarHalfEdgeClass* h : loose) {
    cycles.push_back({h->Origin, h->End()});
    visits += 2;
  }
  if (visits > MAX_WALLED_FACE_VISITS || cycles[0].size() < 3) return false;
  VisitRing ring;
  for (PlanarVertexClass* v : cycles[0]) ring.Add(v);
  for (uint32_t i = 0; i < ring.At.size(); ++i) ring.Link(i, uint32_t((i + 1) % ring.At.size()));
  // Each hole joins the ring by a bridge from one of its visits to a visit of the ring
  // that lies inside both visits' sectors and meets no side of the ring or of a hole still
  // apart. Some hole can always be joined so while the face is one connected region (an
  // edge of any triangulation of it links the ring to another cycle).
  std::vector<size_t> apart;
  for (size_t c = 1; c < cycles.size(); ++c) apart.push_back(c);
  auto blocked_by_apart = [&](const Vector2& a, const Vector2& b) {
    for (size_t c : apart) {
      const auto& cycle = cycles[c];
      for (size_t k = 0; k < cycle.size(); ++k)
        if (Planar_Segments_Share_More_Than_An_End(a, b, cycle[k]->Position,
                                                   cycle[(k + 1) % cycle.size()]->Position))
          return true;
    }
    return false;
  };
  while (!apart.empty()) {
    bool joined = false;
    for (size_t ai = 0; ai < apart.size() && !joined; ++ai) {
      const auto& cycle = cycles[apart[ai]];
      const size_t n = cycle.size();
      for (size_t j = 0; j < n && !joined; ++j) {
        const Vector2& h = cycle[j]->Position;
        const Vector2& h_prev = cycle[(j + n - 1) % n]->Position;
        const Vector2& h_next = cycle[(j + 1) % n]->Position;
        uint32_t t = 0;
        do {
          const Vector2& p = ring.P(t);
          if (In_Sector(h_prev, h, h_next, p) && In_Sector(ring.P(ring.Prev[t]), p, ring.P(ring.Next[t]), h) &&
              !Blocked(ring, t, h, p) && !blocked_by_apart(h, p)) {
            // t, the hole from j round to j again, then t again.
            const uint32_t after = ring.Next[t];
            uint32_t last = t;
            for (size_t k = 0; k <= n; ++k) {
              const uint32_t v = ring.Add(cycle[(j + k) % n]);
              ring.Link(last, v);
              last = v;
            }
            const uint32_t back = ring.Add(ring.At[t]);
            ring.Link(last, back);
            ring.Link(back, after);
            cuts.emplace_back(cycle[j], ring.At[t]);
            apart.erase(apart.begin() + std::ptrdiff_t(ai));
            joined = true;
            break;
          }
          t = ring.Next[t];
        } while (t != 0);
      }
    }
    if (!joined) return false;
  }
  // Ear clipping: a visit whose corner turns left and whose neighbours see each other
  // inside their own sectors, across no side of the ring, is cut off as a triangle.
  size_t count = ring.At.size();
  uint32_t i = 0;
  size_t misses = 0;
  while (count > 3) {
    const uint32_t p = ring.Prev[i], n = ring.Next[i];
    if (Orient_2D(ring.P(p), ring.P(i), ring.P(n)) > 0 &&
        In_Sector(ring.P(ring.Prev[p]), ring.P(p), ring.P(i), ring.P(n)) &&
        In_Sector(ring.P(i), ring.P(n), ring.P(ring.Next[n]), ring.P(p)) && !Blocked(ring, n, ring.P(p), ring.P(n))) {
      cuts.emplace_back(ring.At[p], ring.At[n]);
      ring.Link(p, n);
      --count;
      misses = 0;
      i = p;
      continue;
    }
    if (++misses > count) return false;
    i = n;
  }
  return Orient_2D(ring.P(ring.Prev[i]), ring.P(i), ring.P(ring.Next[i])) > 0;
}

void PlanarGraphClass::Make_Monotone(PlanarFaceClass* face) {
  std::vector<Visit> visits;
  Face_Visits(face, true, visits);
  Sort_Top_Down(visits);
  StatusSet status;
  std::unordered_map<PlanarHalfEdgeClass*, const Visit*> anchor;
  auto diagonal = [&](const Visit& from, const Visit* to) {
    Add_Diagonal(from.Vertex(), to->Vertex(), from.Edge, to->Edge);
  };
  auto close = [&](const Visit& v, PlanarHalfEdgeClass* e) {
    const auto found = anchor.find(e);
    if (found != anchor.end() && found->second->Class == VERTEX_MERGE) diagonal(v, found->second);
  };
  auto link_left = [&](const Visit& v, bool any_class) {
    PlanarHalfEdgeClass* f = Edge_Left_Of(status, v.Vertex()->Position);
    if (f == nullptr) return;
    const auto found = anchor.find(f);
    if (found != anchor.end() && (any_class || found->second->Class == VERTEX_MERGE)) diagonal(v, found->second);
    anchor[f] = &v;
  };
  for (const Visit& v : visits) {
    switch (v.Class) {
      case VERTEX_START:
        anchor[v.Edge] = &v;
        status.insert(v.Edge);
        break;
      case VERTEX_END:
        close(v, v.Prev);
        status.erase(v.Prev);
        break;
      case VERTEX_SPLIT:
        link_left(v, true);
        anchor[v.Edge] = &v;
        status.insert(v.Edge);
        break;
      case VERTEX_MERGE:
        close(v, v.Prev);
        status.erase(v.Prev);
        link_left(v, false);
        break;
      default:
        if (Above(v.Vertex()->Position, v.Edge->End()->Position)) {
          close(v, v.Prev);
          status.erase(v.Prev);
          anchor[v.Edge] = &v;
          status.insert(v.Edge);
        } else {
          link_left(v, false);
        }
        break;
    }
  }
}

void PlanarGraphClass::Triangulate_Monotone(PlanarFaceClass* face) {
  thread_local std::vector<Visit> u;
  thread_local std::vector<PlanarHalfEdgeClass*> beside;
  Face_Visits(face, false, u);
  const size_t n = u.size();
  if (n <= 3) return;
  Sort_Top_Down(u);
  auto chain = [](const Visit& w) { return Above(w.Vertex()->Position, w.Edge->End()->Position); };
  // Every diagonal cuts a triangle off the rest of the piece, so the next diagonal at a
  // vertex lies beside the last one there (at first, beside the visit's own edge): the
  // hint that keeps a fan of many diagonals from walking its hub's ring for each.
  beside.assign(n, nullptr);
  auto diagonal = [&](const Visit& a, const Visit& b) {
    PlanarHalfEdgeClass*& near_a = beside[size_t(&a - u.data())];
    PlanarHalfEdgeClass*& near_b = beside[size_t(&b - u.data())];
    PlanarHalfEdgeClass* h = Add_Diagonal(a.Vertex(), b.Vertex(), near_a ? near_a : a.Edge, near_b ? near_b : b.Edge);
    if (h == nullptr) return;
    near_a = h;
    near_b = h->Twin;
  };
  std::vector<const Visit*> stack{&u[0], &u[1]};
  for (size_t j = 2; j + 1 < n; ++j) {
    if (chain(u[j]) != chain(*stack.back())) {
      while (!stack.empty()) {
        const Visit* top = stack.back();
        stack.pop_back();
        if (!stack.empty()) diagonal(u[j], *top);
      }
      stack.push_back(&u[j - 1]);
      stack.push_back(&u[j]);
    } else {
      const Visit* last = stack.back();
      stack.pop_back();
      while (!stack.empty()) {
        const Visit* next = stack.back();
        if (!Convex_At(*last, u[j], *next, chain(u[j]))) break;
        diagonal(u[j], *next);
        last = next;
        stack.pop_back();
      }
      stack.push_back(last);
      stack.push_back(&u[j]);
    }
  }
  if (stack.size() > 2) {
    stack.pop_back();
    while (stack.size() > 1) {
      diagonal(u[n - 1], *stack.back());
      stack.pop_back();
    }
  }
}
