#include "KWMath/PlanarGraph.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "KWMath/Geometry.h"

namespace {


bool Is_Finite(const Vector2& p) { return std::isfinite(p.X) && std::isfinite(p.Y); }

// Whether the closed segments a-b and p-q share a point other than an end they both have,
// decided exactly (every orientation is Orient_2D), so at every scale: a crossing, an end
// on the other's interior, or a collinear overlap or containment.
bool Segments_Share_More_Than_An_End(const Vector2& a, const Vector2& b, const Vector2& p, const Vector2& q) {
  const int32_t o1 = Orient_2D(a, b, p), o2 = Orient_2D(a, b, q);
  if (o1 == 0 && o2 == 0) {
    // On one line: the open spans along the line's longer axis overlap.
    const bool by_x = std::fabs(b.X - a.X) + std::fabs(q.X - p.X) >= std::fabs(b.Y - a.Y) + std::fabs(q.Y - p.Y);
    const float a0 = by_x ? a.X : a.Y, a1 = by_x ? b.X : b.Y, p0 = by_x ? p.X : p.Y, p1 = by_x ? q.X : q.Y;
    return std::max(std::min(a0, a1), std::min(p0, p1)) < std::min(std::max(a0, a1), std::max(p0, p1));
  }
  if (o1 * o2 > 0) return false;
  const int32_t o3 = Orient_2D(p, q, a), o4 = Orient_2D(p, q, b);
  if (o3 * o4 > 0) return false;
  // Not on one line, so the segments meet in one point: allowed only when it is a shared end.
  const bool shared = a == p || a == q || b == p || b == q;
  return !shared;
}

Vector2 Unit(const Vector2& d) {
  const float len = d.Length();
  return len > 0.0f ? d / len : Vector2();
}

Vector2 Direction(const PlanarHalfEdgeClass* e) { return Unit(e->End()->Position - e->Origin->Position); }

int32_t Sign(float x) { return (x > 0.0f) - (x < 0.0f); }

// Whether b and c, on one line through a, lie on the same side of it (exact).
bool Same_Direction(const Vector2& a, const Vector2& b, const Vector2& c) {
  return Sign(b.X - a.X) == Sign(c.X - a.X) && Sign(b.Y - a.Y) == Sign(c.Y - a.Y) && !(b == a) && !(c == a);
}

}  // namespace

bool Planar_Segments_Share_More_Than_An_End(const Vector2& a, const Vector2& b, const Vector2& p, const Vector2& q) {
  return Segments_Share_More_Than_An_End(a, b, p, q);
}

bool Planar_Same_Direction(const Vector2& a, const Vector2& b, const Vector2& c) { return Same_Direction(a, b, c); }

// ---- faces -------------------------------------------------------------------------

bool PlanarFaceClass::Get_Vertices(std::vector<PlanarVertexClass*>& out) const {
  if (OuterEdge == nullptr) return false;
  Planar_Guarded_Walk(OuterEdge, Planar_Cycle_Step, [&](PlanarHalfEdgeClass* e) {
    out.push_back(e->Origin);
    return true;
  });
  return true;
}

int32_t PlanarFaceClass::Count_Edges() const {
  if (OuterEdge == nullptr) return 0;
  int32_t count = 0;
  auto add = [&](PlanarHalfEdgeClass*) {
    ++count;
    return true;
  };
  Planar_Guarded_Walk(OuterEdge, Planar_Cycle_Step, add);
  for (PlanarHalfEdgeClass* hole : Holes) Planar_Guarded_Walk(hole, Planar_Cycle_Step, add);
  return count;
}

PlanarHalfEdgeClass* PlanarFaceClass::Find_Edge_Adjacent_To(const PlanarFaceClass* face) const {
  PlanarHalfEdgeClass* found = nullptr;
  auto look = [&](PlanarHalfEdgeClass* e) {
    if (e->Twin != nullptr && e->Twin->Face == face) found = e;
    return found == nullptr;
  };
  if (OuterEdge != nullptr) Planar_Guarded_Walk(OuterEdge, Planar_Cycle_Step, look);
  for (PlanarHalfEdgeClass* hole : Holes) {
    if (found != nullptr) break;
    Planar_Guarded_Walk(hole, Planar_Cycle_Step, look);
  }
  return found;
}

// ---- vertices ----------------------------------------------------------------------

PlanarGraphClass::~PlanarGraphClass() { Delete_All(); }

void PlanarGraphClass::Delete_All() {
  for (PlanarFaceClass* f : Faces) delete f;
  Faces.clear();
  OuterFace = nullptr;
  PlanarHalfEdgeClass* member = nullptr;
  while (Edges.Remove_Tail(member)) delete member;
  for (PlanarVertexClass* v : Vertices) delete v;
  Vertices.clear();
}

bool PlanarGraphClass::Add_Vertex(const Vector2& position, PlanarVertexClass** out) {
  if (!Is_Finite(position)) {
    if (out) *out = nullptr;
    return false;
  }
  const auto found = Vertices.lower_bound(position);
  if (found != Vertices.end() && !PlanarVertexOrder::Less(position, (*found)->Position)) {
    if (out) *out = *found;
    return false;
  }
  auto* v = new PlanarVertexClass(position);
  Vertices.insert(found, v);
  const float old_max_x = MinX + Width, old_max_y = MinY + Height;
  MinX = std::min(MinX, position.X);
  MinY = std::min(MinY, position.Y);
  Width = std::max(old_max_x, position.X) - MinX;
  Height = std::max(old_max_y, position.Y) - MinY;
  if (out) *out = v;
  return true;
}

PlanarVertexClass* PlanarGraphClass::Find_Vertex(const Vector2& position) const {
  const auto found = Vertices.find(position);
  return found == Vertices.end() ? nullptr : *found;
}

PlanarVertexClass* PlanarGraphClass::Get_Vertex(const Vector2& position) {
  PlanarVertexClass* v = nullptr;
  Add_Vertex(position, &v);
  return v;
}

void PlanarGraphClass::Remove_Isolated_Vertices() {
  for (auto it = Vertices.begin(); it != Vertices.end();) {
    if ((*it)->Edge == nullptr) {
      delete *it;
      it = Vertices.erase(it);
    } else {
      ++it;
    }
  }
}

bool PlanarGraphClass::Translate(const Vector2& offset) {
  if (!Is_Finite(offset)) return false;
  const PlanarVertexClass* previous = nullptr;
  Vector2 previous_moved;
  for (const PlanarVertexClass* v : Vertices) {
    const Vector2 moved = v->Position + offset;
    if (!Is_Finite(moved)) return false;
    if (previous != nullptr && !PlanarVertexOrder::Less(previous_moved, moved)) return false;
    previous = v;
    previous_moved = moved;
  }
  for (PlanarVertexClass* v : Vertices) v->Position += offset;
  MinX += offset.X;
  MinY += offset.Y;
  return true;
}

void PlanarGraphClass::Get_Vertices(std::vector<PlanarVertexClass*>& out) const {
  out.assign(Vertices.begin(), Vertices.end());
}

void PlanarGraphClass::Get_Vertex_Positions(std::vector<Vector2>& out) const {
  out.clear();
  for (const PlanarVertexClass* v : Vertices) out.push_back(v->Position);
}

// ---- edges -------------------------------------------------------------------------

void PlanarGraphClass::Collect_Ring(PlanarVertexClass* v, std::vector<PlanarHalfEdgeClass*>& out) {
  if (v->Edge == nullptr) return;
  Planar_Guarded_Walk(v->Edge, Planar_Ring_Step, [&](PlanarHalfEdgeClass* e) {
    out.push_back(e);
    return true;
  });
}

void PlanarGraphClass::Insert_After(PlanarHalfEdgeClass* ccw, PlanarHalfEdgeClass* h) {
  PlanarHalfEdgeClass* cw = ccw->Twin->Next;
  ccw->Twin->Next = h;
  h->Prev = ccw->Twin;
  h->Twin->Next = cw;
  cw->Prev = h->Twin;
}

bool PlanarGraphClass::Link_Beside(PlanarHalfEdgeClass* h, PlanarHalfEdgeClass* near) {
  PlanarVertexClass* v = h->Origin;
  if (near == nullptr || near->Origin != v || near->Prev == nullptr || near->Twin == nullptr) return false;
  PlanarHalfEdgeClass* cw = near->Twin->Next;
  PlanarHalfEdgeClass* ccw = near->Prev->Twin;
  if (cw == nullptr || ccw == nullptr || cw == near || cw->Origin != v || ccw->Origin != v) return false;
  const Vector2& p = v->Position;
  const Vector2& x = h->End()->Position;
  // Whether x lies strictly inside the sector swept counter-clockwise from c to a; -1
  // when the two bounds point the same way.
  auto inside = [&](const Vector2& c, const Vector2& a) {
    const int32_t turn = Orient_2D(p, c, a);
    if (turn > 0) return Orient_2D(p, c, x) > 0 && Orient_2D(p, x, a) > 0 ? 1 : 0;
    if (turn < 0) return Orient_2D(p, a, x) >= 0 && Orient_2D(p, x, c) >= 0 ? 0 : 1;
    if (Same_Direction(p, c, a)) return -1;
    return Orient_2D(p, c, x) > 0 ? 1 : 0;
  };
  // The ring runs clockwise: cw follows near, near follows ccw.
  if (inside(cw->End()->Position, near->End()->Position) == 1) {
    Insert_After(near, h);
    return true;
  }
  if (inside(near->End()->Position, ccw->End()->Position) == 1) {
    Insert_After(ccw, h);
    return true;
  }
  return false;
}

bool PlanarGraphClass::Link(PlanarHalfEdgeClass* h, LinkRule rule, PlanarHalfEdgeClass* near) {
  PlanarVertexClass* v = h->Origin;
  PlanarVertexClass* w = h->End();
  if (v->Edge == nullptr) {
    v->Edge = h;
    h->Prev = h->Twin;
    h->Twin->Next = h;
    return true;
  }
  if (rule == LINK_REFUSE_ALONG && Link_Beside(h, near)) return true;
  // Ring neighbours by the angle from h counter-clockwise: the half-plane [0, pi) or
  // [pi, 2 pi), then the turn between the two directions, both by the exact orientation
  // of the stored positions, the predicate every other turn of the graph is judged by.
  const Vector2& p = v->Position;
  const Vector2& q = w->Position;
  const Vector2 d = rule == LINK_REFUSE_NEAR_ALONG ? Unit(q - p) : Vector2();
  struct Turn {
    const Vector2* End;
    int Half;
  };
  auto before = [&p](const Turn& a, const Turn& b) {
    return a.Half != b.Half ? a.Half < b.Half : Orient_2D(p, *a.End, *b.End) > 0;
  };
  PlanarHalfEdgeClass* ccw = nullptr;
  Turn best_ccw{};
  bool ok = true;
  Planar_Guarded_Walk(v->Edge, Planar_Ring_Step, [&](PlanarHalfEdgeClass* e) {
    ++Ring_Steps;
    if (e->End() == w) return ok = false;
    if (rule == LINK_REFUSE_NEAR_ALONG) {
      const Vector2 ed = Direction(e);
      if (std::fabs(ed.X - d.X) <= 1e-4f && std::fabs(ed.Y - d.Y) <= 1e-4f) return ok = false;
    }
    const Vector2& o = e->End()->Position;
    const int32_t turn = Orient_2D(p, q, o);
    const bool along = turn == 0 && Same_Direction(p, q, o);
    if (rule == LINK_REFUSE_ALONG && along) return ok = false;
    const Turn t{&o, turn > 0 || along ? 0 : 1};
    if (ccw == nullptr || before(t, best_ccw)) {
      best_ccw = t;
      ccw = e;
    }
    return true;
  });
  if (!ok || ccw == nullptr) return false;
  // The clockwise neighbour is the one after ccw in the ring: in a ring in angular order
  // the edge of the largest angle, and in one a loose chain merge left out of order
  // still the edge that keeps Next and Prev one permutation.
  Insert_After(ccw, h);
  return true;
}

PlanarHalfEdgeClass* PlanarGraphClass::Add_Edge(PlanarVertexClass* a, PlanarVertexClass* b, bool check) {
  return Add_Linked_Edge(a, b, check, LINK_REFUSE_NEAR_ALONG);
}

PlanarHalfEdgeClass* PlanarGraphClass::Find_Edge(PlanarVertexClass* a, PlanarVertexClass* b) {
  PlanarGuardedCursor from_a(a->Edge, Planar_Ring_Step), from_b(b->Edge, Planar_Ring_Step);
  while (from_a.At != nullptr && from_b.At != nullptr) {
    Ring_Steps += 2;
    if (from_a.At->End() == b) return from_a.At;
    if (from_b.At->End() == a) return from_b.At->Twin;
    from_a.Advance();
    from_b.Advance();
  }
  return nullptr;
}

PlanarHalfEdgeClass* PlanarGraphClass::Add_Linked_Edge(PlanarVertexClass* a, PlanarVertexClass* b, bool check,
                                                       LinkRule rule, PlanarHalfEdgeClass* near_a,
                                                       PlanarHalfEdgeClass* near_b) {
  if (a == nullptr || b == nullptr || a == b) return nullptr;
  if (PlanarHalfEdgeClass* existing = Find_Edge(a, b)) return existing;
  if (check) {
    // Exact, so that overlaps and crossings of small edges are seen at every scale.
    for (PlanarHalfEdgeClass* e : Edges)
      if (Segments_Share_More_Than_An_End(a->Position, b->Position, e->Origin->Position, e->End()->Position))
        return nullptr;
  }
  auto* h = new PlanarHalfEdgeClass;
  auto* t = new PlanarHalfEdgeClass;
  h->Origin = a;
  t->Origin = b;
  h->Twin = t;
  t->Twin = h;
  if (!Link(h, rule, near_a)) {
    delete h;
    delete t;
    return nullptr;
  }
  if (!Link(t, rule, near_b)) {
    // Only h was linked: taking it out again restores a's ring exactly.
    Unlink_New(h);
    delete h;
    delete t;
    return nullptr;
  }
  Edges.Add_Tail(h);
  Edges.Add_Tail(t);
  return h;
}

void PlanarGraphClass::Unlink_New(PlanarHalfEdgeClass* h) {
  PlanarVertexClass* v = h->Origin;
  if (v->Edge == h && h->Prev == h->Twin) {
    v->Edge = nullptr;
  } else {
    // h sits between its counter-clockwise neighbour (h.Prev's twin) and its clockwise
    // one (h.Twin.Next), which were adjacent before.
    PlanarHalfEdgeClass* ccw_twin = h->Prev;
    PlanarHalfEdgeClass* cw = h->Twin->Next;
    ccw_twin->Next = cw;
    cw->Prev = ccw_twin;
    if (v->Edge == h) v->Edge = cw;
  }
  h->Prev = nullptr;
  h->Twin->Next = nullptr;
}

PlanarHalfEdgeClass* PlanarGraphClass::Add_Edge_Between(const Vector2& p1, const Vector2& p2, bool check) {
  // A refused edge takes back the vertices made for it, and the bounds they widened, so
  // that a refusal leaves the graph as it was.
  const float min_x = MinX, min_y = MinY, width = Width, height = Height;
  PlanarVertexClass* a = nullptr;
  PlanarVertexClass* b = nullptr;
  const bool made_a = Add_Vertex(p1, &a);
  const bool made_b = a != nullptr && Add_Vertex(p2, &b);
  PlanarHalfEdgeClass* h = a != nullptr && b != nullptr && a != b ? Add_Edge(a, b, check) : nullptr;
  if (h != nullptr) return h;
  if (made_b) Take_Back_Vertex(b);
  if (made_a) Take_Back_Vertex(a);
  if (made_a || made_b) {
    MinX = min_x;
    MinY = min_y;
    Width = width;
    Height = height;
  }
  return nullptr;
}

void PlanarGraphClass::Take_Back_Vertex(PlanarVertexClass* v) {
  // Only a vertex without edges: a refused edge leaves its rings as they were.
  if (v->Edge != nullptr) return;
  const auto found = Vertices.find(v);
  if (found == Vertices.end() || *found != v) return;
  Vertices.erase(found);
  delete v;
}

void PlanarGraphClass::Destroy_Half_Edge(PlanarHalfEdgeClass* h) {
  if (Destroyed != nullptr) Destroyed->insert(h);
  ++Destroyed_Count;
  delete h;
}

void PlanarGraphClass::Remove_Edge(PlanarHalfEdgeClass* h) { Remove_Edges({h}); }

void PlanarGraphClass::Remove_Edges(std::vector<PlanarHalfEdgeClass*> edges) {
  std::unordered_set<const PlanarHalfEdgeClass*> local;
  std::unordered_set<const PlanarHalfEdgeClass*>* outer = Destroyed;
  if (Destroyed == nullptr) Destroyed = &local;
  for (size_t i = 0; i < edges.size(); ++i) {
    PlanarHalfEdgeClass* h = edges[i];
    if (Destroyed->count(h) != 0) continue;
    PlanarHalfEdgeClass* t = h->Twin;
    std::vector<PlanarHalfEdgeClass*> others, ring;
    for (PlanarVertexClass* v : {h->Origin, t->Origin}) {
      ring.clear();
      Collect_Ring(v, ring);
      for (PlanarHalfEdgeClass* e : ring)
        if (e != h && e != t) others.push_back(e);
      v->Edge = nullptr;
    }
    for (PlanarHalfEdgeClass* e : others) {
      e->Prev = nullptr;
      e->Twin->Next = nullptr;
    }
    h->Prev = h->Next = t->Prev = t->Next = nullptr;
    std::set<PlanarHalfEdgeClass*> failed;
    for (PlanarHalfEdgeClass* e : others)
      if (!Link(e, LINK_RELINK) && failed.count(e->Twin) == 0) failed.insert(e);
    Destroy_Half_Edge(h);
    Destroy_Half_Edge(t);
    // Edges that no longer link go the same way.
    edges.insert(edges.end(), failed.begin(), failed.end());
  }
  Destroyed = outer;
}

PlanarVertexClass* PlanarGraphClass::Split_Edge(PlanarHalfEdgeClass* h, const Vector2& point) {
  if (!Is_Finite(point)) return nullptr;
  PlanarVertexClass* s = Find_Vertex(point);
  if (s != nullptr) {
    if (s == h->Origin) return nullptr;
    bool neighbour = false;
    Planar_Guarded_Walk(h->Origin->Edge, Planar_Ring_Step, [&](PlanarHalfEdgeClass* e) {
      neighbour = e->End() == s;
      return !neighbour;
    });
    if (neighbour) return nullptr;
    // h.Twin must be able to leave s toward h.Origin.
    const Vector2 d = Unit(h->Origin->Position - s->Position);
    bool along = false;
    if (s->Edge != nullptr)
      Planar_Guarded_Walk(s->Edge, Planar_Ring_Step, [&](PlanarHalfEdgeClass* e) {
        const Vector2 ed = Direction(e);
        along = std::fabs(ed.X - d.X) <= 1e-4f && std::fabs(ed.Y - d.Y) <= 1e-4f;
        return !along;
      });
    if (along) return nullptr;
  } else {
    Add_Vertex(point, &s);
  }
  PlanarVertexClass* w = h->End();
  std::vector<PlanarHalfEdgeClass*> ring;
  Collect_Ring(w, ring);
  for (PlanarHalfEdgeClass* e : ring) {
    e->Prev = nullptr;
    e->Twin->Next = nullptr;
  }
  h->Twin->Origin = s;
  w->Edge = nullptr;
  std::vector<PlanarHalfEdgeClass*> failed;
  for (PlanarHalfEdgeClass* e : ring)
    if (!Link(e, LINK_RELINK)) failed.push_back(e);
  // Only a second edge between the same two vertices (a chain merge leaves such pairs)
  // can fail here; it goes the way Remove_Edge sends edges that no longer link.
  if (!failed.empty()) Remove_Edges(std::move(failed));
  return s;
}

PlanarVertexClass* PlanarGraphClass::Split_Edge_In_Half(PlanarHalfEdgeClass* h) {
  PlanarVertexClass* origin = h->Origin;
  PlanarVertexClass* old_end = h->End();
  const Vector2 o = origin->Position, e = old_end->Position;
  const Vector2 mid = o + (e - o) * 0.5f;
  if (!Split_Keeps_The_Drawing(h, mid)) return nullptr;
  PlanarVertexClass* s = Split_Edge(h, mid);
  if (s == nullptr) return nullptr;
  // The check above leaves nothing that can refuse the far half.
  PlanarHalfEdgeClass* rest = Add_Edge(s, old_end, false);
  if (rest == nullptr) return s;
  rest->Face = h->Face;
  rest->Twin->Face = h->Twin->Face;
  return s;
}

bool PlanarGraphClass::Split_Keeps_The_Drawing(PlanarHalfEdgeClass* h, const Vector2& mid) {
  PlanarVertexClass* origin = h->Origin;
  PlanarVertexClass* old_end = h->End();
  const Vector2 o = origin->Position, e = old_end->Position;
  if (!Is_Finite(mid) || mid == o || mid == e) return false;
  PlanarVertexClass* at = Find_Vertex(mid);
  // A vertex already joined to either end would merge the halves into its edges.
  if (at != nullptr && (Find_Edge(origin, at) != nullptr || Find_Edge(at, old_end) != nullptr)) return false;
  // The far half must link at both its ends by Add_Edge's rule: no edge leaving within
  // 1e-4 of its direction (h.Twin leaves old_end no longer).
  auto near_along = [&](PlanarVertexClass* v, const Vector2& toward, const PlanarHalfEdgeClass* skip) {
    if (v == nullptr || v->Edge == nullptr) return false;
    const Vector2 d = Unit(toward - v->Position);
    bool along = false;
    Planar_Guarded_Walk(v->Edge, Planar_Ring_Step, [&](PlanarHalfEdgeClass* r) {
      if (r == skip) return true;
      const Vector2 rd = Direction(r);
      along = std::fabs(rd.X - d.X) <= 1e-4f && std::fabs(rd.Y - d.Y) <= 1e-4f;
      return !along;
    });
    return along;
  };
  if (near_along(old_end, mid, h->Twin) || near_along(at, e, nullptr)) return false;
  // The rounded midpoint lies up to half a float step off h's line. On the line (and at
  // no vertex) the halves cover h exactly and meet only what h met. Off it they must not
  // meet an edge or a vertex that h did not, nor take a vertex across h's line.
  const int32_t turn = Orient_2D(o, mid, e);
  if (turn == 0 && at == nullptr) return true;
  auto on_open = [](const Vector2& a, const Vector2& b, const Vector2& x) {
    auto sign = [](float v) { return (v > 0.0f) - (v < 0.0f); };
    return Orient_2D(a, b, x) == 0 && x != a && x != b && sign(a.X - x.X) == -sign(b.X - x.X) &&
           sign(a.Y - x.Y) == -sign(b.Y - x.Y);
  };
  for (const PlanarVertexClass* v : Vertices) {
    if (v == origin || v == old_end || v == at) continue;
    const Vector2& x = v->Position;
    const bool inside = turn != 0 && Orient_2D(o, mid, x) == turn && Orient_2D(mid, e, x) == turn &&
                        Orient_2D(e, o, x) == turn;
    if (inside || ((on_open(o, mid, x) || on_open(mid, e, x)) && !on_open(o, e, x))) return false;
  }
  for (PlanarHalfEdgeClass* f : Edges) {
    if (f == h || f == h->Twin || f > f->Twin) continue;
    const Vector2& p = f->Origin->Position;
    const Vector2& q = f->End()->Position;
    if ((Segments_Share_More_Than_An_End(o, mid, p, q) || Segments_Share_More_Than_An_End(mid, e, p, q)) &&
        !Segments_Share_More_Than_An_End(o, e, p, q))
      return false;
  }
  return true;
}

void PlanarGraphClass::Unlink_Vertex_Edges(PlanarVertexClass* v, std::set<PlanarHalfEdgeClass*>* edges) {
  PlanarHalfEdgeClass* c = v->Edge;
  int32_t guard = Edges.Get_Count() + 2;
  while (c != nullptr && guard-- > 0) {
    PlanarHalfEdgeClass* t = c->Twin;
    PlanarVertexClass* u = t->Origin;
    if (u->Edge == t) u->Edge = c->Next == t ? nullptr : c->Next;
    if (v->Edge == c) v->Edge = t->Next == c ? nullptr : t->Next;
    c->Next->Prev = t->Prev;
    t->Prev->Next = c->Next;
    t->Next->Prev = c->Prev;
    c->Prev->Next = t->Next;
    if (edges != nullptr) {
      edges->erase(c);
      edges->erase(t);
    }
    if (t->Next == c) break;
    c = t->Next;
  }
}

// ---- casts -------------------------------------------------------------------------

PlanarHalfEdgeClass* PlanarGraphClass::Ray_Cast(const Vector2& from, const Vector2& to, Vector2* point) const {
  PlanarHalfEdgeClass* best = nullptr;
  float best_t = 1e18f;
  const float low_x = std::min(from.X, to.X), high_x = std::max(from.X, to.X);
  const float low_y = std::min(from.Y, to.Y), high_y = std::max(from.Y, to.Y);
  auto consider = [&](PlanarHalfEdgeClass* e, const Vector2& o, const Vector2& end) {
    // Boxes apart: no hit.
    if ((o.Y < low_y && end.Y < low_y) || (o.Y > high_y && end.Y > high_y) || (o.X < low_x && end.X < low_x) ||
        (o.X > high_x && end.X > high_x))
      return;
    if (Orient_2D(o, end, from) <= 0) return;
    Vector2 p;
    float t = 0.0f;
    if (!Segment_Intersect_2D(from, to, o, end, &p, &t)) return;
    if (t < best_t) {
      best_t = t;
      best = e;
      if (point) *point = p;
    }
  };
  if (Cast_Segments_Ready) {
    for (const CastSegment& s : Cast_Segments) consider(s.Edge, s.Origin, s.End);
  } else {
    for (PlanarHalfEdgeClass* e : Edges) consider(e, e->Origin->Position, e->End()->Position);
  }
  return best;
}

PlanarHalfEdgeClass* PlanarGraphClass::Line_Cast(const Vector2& from, const Vector2& direction, Vector2* point) const {
  PlanarHalfEdgeClass* best = nullptr;
  float best_t = 1e18f;
  const Vector2 to = from + direction;
  for (PlanarHalfEdgeClass* e : Edges) {
    const Vector2 o = e->Origin->Position, end = e->End()->Position;
    if (Orient_2D(o, end, from) <= 0) continue;
    Vector2 p;
    float t = 2e18f, u = -1.0f;
    Segment_Intersect_2D(from, to, o, end, &p, &t, &u);
    if (!(u >= 0.0f && u <= 1.0f)) continue;  // also parallel: nothing written
    if (std::fabs(t) < best_t) {
      best_t = std::fabs(t);
      best = e;
      if (point) *point = p;
    }
  }
  return best;
}

void PlanarGraphClass::Find_Crossing_Edges(const Vector2& a, const Vector2& b,
                                           std::vector<PlanarHalfEdgeClass*>& out) const {
  for (PlanarHalfEdgeClass* e : Edges) {
    const Vector2 o = e->Origin->Position, end = e->End()->Position;
    // A crossing of the two interiors, decided exactly at every scale: a strictly on the
    // left, b strictly on the right, and o and end strictly on either side of a-b.
    if (Orient_2D(o, end, a) <= 0 || Orient_2D(o, end, b) >= 0) continue;
    if (Orient_2D(a, b, o) * Orient_2D(a, b, end) < 0) out.push_back(e);
  }
}

void PlanarGraphClass::Check_Crossings() const {
  std::vector<PlanarHalfEdgeClass*> found;
  for (PlanarHalfEdgeClass* e : Edges)
    if (e->Origin != nullptr && e->Twin != nullptr && e->Twin->Origin != nullptr)
      Find_Crossing_Edges(e->Origin->Position, e->End()->Position, found);
}

// ---- faces of the graph ------------------------------------------------------------

PlanarHalfEdgeClass* PlanarGraphClass::Sector_Toward_Plus_X(PlanarVertexClass* v) {
  // The edge of the smallest counter-clockwise angle from its direction to +x: one
  // along +x, else the largest angle from +x (the lower half-plane before the upper,
  // then by exact orientation).
  const Vector2& p = v->Position;
  PlanarHalfEdgeClass* best = v->Edge;
  int32_t best_half = -1;
  Planar_Guarded_Walk(v->Edge, Planar_Ring_Step, [&](PlanarHalfEdgeClass* e) {
    const Vector2& end = e->End()->Position;
    const int32_t half = end.Y == p.Y && end.X > p.X ? 2 : end.Y < p.Y ? 1 : 0;
    if (half > best_half ||
        (half == best_half && half < 2 && Orient_2D(p, best->End()->Position, end) > 0)) {
      best_half = half;
      best = e;
    }
    return true;
  });
  return best;
}

PlanarHalfEdgeClass* PlanarGraphClass::Cast_Left(const Vector2& from, double limit, double* hit_x) const {
  PlanarHalfEdgeClass* best = nullptr;
  double best_x = -std::numeric_limits<double>::infinity();
  auto consider = [&](PlanarHalfEdgeClass* e, const Vector2& o, const Vector2& end) {
    // A half-edge running down across the line of from, with from strictly on its left
    // (east of it): it crosses the line west of from. Each undirected edge counts once.
    if (!(o.Y > end.Y) || from.Y > o.Y || from.Y < end.Y) return;
    if (Orient_2D(o, end, from) <= 0) return;
    const double x = from.Y == o.Y     ? double(o.X)
                     : from.Y == end.Y ? double(end.X)
                                       : double(o.X) + (double(from.Y) - o.Y) * (double(end.X) - o.X) /
                                                           (double(end.Y) - o.Y);
    if (!(x < limit) || !(x > best_x)) return;
    best_x = x;
    best = e;
  };
  if (Cast_Segments_Ready) {
    for (const CastSegment& s : Cast_Segments) consider(s.Edge, s.Origin, s.End);
  } else {
    for (PlanarHalfEdgeClass* e : Edges) consider(e, e->Origin->Position, e->End()->Position);
  }
  if (hit_x != nullptr) *hit_x = best_x;
  return best;
}

void PlanarGraphClass::Build_Face(PlanarHalfEdgeClass* h) {
  if (h == nullptr || h->Face != nullptr) return;
  auto* f = new PlanarFaceClass;
  Faces.push_back(f);
  f->OuterEdge = h;
  // Every half-edge walked gets the face, so the walk ends on its own (back at h, or at
  // a half-edge with a face).
  PlanarVertexClass* lowest = nullptr;
  bool faceless = false;
  for (PlanarHalfEdgeClass* c = h; c != nullptr && c->Face == nullptr; c = c->Next) {
    c->Face = f;
    if (c->Next != nullptr && c->Next->Twin == c->Twin->Next) {
      faceless = true;
      break;
    }
    if (lowest == nullptr || PlanarVertexOrder::Less(c->Origin->Position, lowest->Position)) lowest = c->Origin;
  }
  if (faceless) {
    for (PlanarHalfEdgeClass* c = h; c != nullptr && c->Face == f; c = c->Next) c->Face = nullptr;
    Faces.erase(std::find(Faces.begin(), Faces.end(), f));
    delete f;
    return;
  }
  // Every neighbour of the lowest vertex lies right of it or straight above, so a visit
  // there bounds a face of its own when the face's sector (from the edge leaving
  // counter-clockwise to the edge arriving) stays in that half-plane: a left turn. The
  // cycle is an inner boundary when at some visit the face reaches round to the left: a
  // right turn, or a dead end. A cycle without area (no turn) is never a hole.
  bool inner = false;
  Planar_Guarded_Walk(h, Planar_Cycle_Step, [&](PlanarHalfEdgeClass* c) {
    if (c->Origin == lowest && c->Prev != nullptr) {
      const PlanarVertexClass* before = c->Prev->Origin;
      const PlanarVertexClass* after = c->End();
      inner = before == after || Orient_2D(before->Position, lowest->Position, after->Position) < 0;
    }
    return !inner;
  });
  if (!inner) return;
  // Clockwise: an inner boundary. Look left for the enclosing face.
  if (In_Build_Faces && !Cast_Segments_Ready) {
    // The edges stay as they are until Build_Faces ends: one flat copy for every cast.
    Cast_Segments.clear();
    for (PlanarHalfEdgeClass* e : Edges) Cast_Segments.push_back({e->Origin->Position, e->End()->Position, e});
    Cast_Segments_Ready = true;
  }
  PlanarFaceClass* enclosing = nullptr;
  double limit = std::numeric_limits<double>::infinity();
  for (int32_t casts = 0; casts <= Edges.Get_Count(); ++casts) {
    double hit_x = 0.0;
    PlanarHalfEdgeClass* hit = Cast_Left(lowest->Position, limit, &hit_x);
    if (hit == nullptr) break;
    // Through a vertex the edges meeting there tie: the face is the one of the vertex's
    // sector the ray arrives in.
    if (hit->Origin->Position.Y == lowest->Position.Y) {
      hit = Sector_Toward_Plus_X(hit->Origin);
    } else if (hit->End()->Position.Y == lowest->Position.Y) {
      hit = Sector_Toward_Plus_X(hit->End());
    }
    if (hit->Face == nullptr) Build_Face(hit);
    if (hit->Face != nullptr) {
      // Crossing edges can lead back to this cycle or a face it encloses: no enclosing
      // face then, so that the chains Build_Faces follows never loop.
      PlanarFaceClass* g = hit->Face;
      for (size_t k = 0; g != nullptr && g != f && k <= Faces.size(); ++k) g = g->Get_Data_Face();
      if (g != f) enclosing = hit->Face;
      break;
    }
    limit = hit_x;
  }
  if (enclosing != nullptr) {
    f->Set_Data_Face(enclosing);
  } else if (OuterFace == nullptr) {
    OuterFace = f;
    f->Holes.Add_Tail(h);
    f->OuterEdge = nullptr;
  } else {
    f->Set_Data_Face(OuterFace);
  }
}

void PlanarGraphClass::Build_Faces() {
  if (!Faces.empty()) return;
  OuterFace = nullptr;
  In_Build_Faces = true;
  for (PlanarHalfEdgeClass* h : Edges) Build_Face(h);
  In_Build_Faces = false;
  Cast_Segments_Ready = false;
  Cast_Segments.clear();
  std::vector<PlanarFaceClass*> holes;
  std::vector<PlanarFaceClass*> kept;
  for (PlanarFaceClass* f : Faces) {
    if (f->Get_Data_Face() == nullptr) {
      kept.push_back(f);
      continue;
    }
    PlanarFaceClass* root = f;
    for (size_t steps = 0; steps <= Faces.size() && root->Get_Data_Face() != nullptr; ++steps)
      root = root->Get_Data_Face();
    Planar_Guarded_Walk(f->OuterEdge, Planar_Cycle_Step, [&](PlanarHalfEdgeClass* e) {
      e->Face = root;
      return true;
    });
    root->Holes.Add_Tail(f->OuterEdge);
    holes.push_back(f);
  }
  Faces = std::move(kept);
  for (PlanarFaceClass* f : holes) delete f;
}

void PlanarGraphClass::Rebuild_Faces() {
  if (!Faces.empty()) {
    for (PlanarFaceClass* f : Faces) delete f;
    Faces.clear();
    OuterFace = nullptr;
    for (PlanarHalfEdgeClass* h : Edges) h->Face = nullptr;
  }
  Build_Faces();
}
