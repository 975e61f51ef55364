// PlanarGraphClass: a planar subdivision as a doubly connected edge list. Vertices sit
// at unique 2-D positions, every edge is two opposite half-edges, the half-edges leaving
// a vertex form one ring in angular order, and following Next walks the boundary of the
// face on the left. Faces (with holes and the one unbounded OuterFace) are derived on
// demand by Build_Faces.
//
// Invariants for every linked half-edge h: h.Next.Origin = h.Twin.Origin,
// h.Next.Prev = h, h.Twin.Twin = h; the ring of a vertex is h, h.Twin.Next, ...; a vertex
// with one edge h has h.Twin.Next = h.
//
// Data: every element may hold one small value, a 32-bit word (a label) or a face
// pointer (the enclosing face of a hole during Build_Faces), kept inline with a set flag.
//
// Refusals are results: Add_Vertex of a non-finite position, Add_Edge (when checking) of
// an edge that would share more than an end with an existing edge (a crossing, an end on
// the other's interior, a collinear overlap or containment), decided exactly so at every
// scale, of an edge along an existing one or from a vertex to itself, Split_Edge
// at an end or an existing neighbour of the origin, Split_Edge_In_Half whose rounded
// midpoint would have a half meet what the edge does not (see there), Translate to
// non-finite or merged positions. A refusal changes nothing. Remove_Edge and Split_Edge do not update faces (Rebuild_Faces does).
//
// Label grids (PlanarRegions.cpp) and triangulation (PlanarTriangulate.cpp) are
// operations of the graph too.
//
// Every turn the graph, its faces and the triangulation judge (ring order, a cycle's
// orientation, which side of an edge a point lies, vertex classes, the monotone walk)
// comes from one exact predicate, Orient_2D on the stored positions, so that they never
// disagree. A cycle is an inner boundary when the face reaches round to the left of its
// lowest vertex; a cycle without area is never one.
//
// Ring and cycle walks stop when they return to their start, meet a null link or when a
// second pointer moving two steps at a time meets the first (a corrupted cycle).
//
// Thread safety: none; a graph belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "KWCore/MultiLinkedList.h"
#include "KWMath/Vector.h"

class PlanarFaceClass;
class PlanarHalfEdgeClass;

union PlanarDataBlock {
  int32_t Word;
  PlanarFaceClass* Face;
};

class PlanarElementClass {
 public:
  PlanarElementClass() = default;
  PlanarElementClass(const PlanarElementClass&) = delete;
  PlanarElementClass& operator=(const PlanarElementClass&) = delete;
  virtual ~PlanarElementClass() = default;

  bool Has_Data() const { return Data_Set; }
  void Set_Data_Word(int32_t word) {
    Data.Face = nullptr;
    Data.Word = word;
    Data_Set = true;
  }
  void Set_Data_Face(PlanarFaceClass* face) {
    Data.Face = face;
    Data_Set = true;
  }
  // 0 / null when unset.
  int32_t Get_Data_Word() const { return Data_Set ? Data.Word : 0; }
  PlanarFaceClass* Get_Data_Face() const { return Data_Set ? Data.Face : nullptr; }
  void Clear_Data() {
    Data.Face = nullptr;
    Data_Set = false;
  }

 private:
  PlanarDataBlock Data{};
  bool Data_Set = false;
};

class PlanarVertexClass : public PlanarElementClass {
 public:
  explicit PlanarVertexClass(const Vector2& position) : Position(position) {}

  Vector2 Position;
  PlanarHalfEdgeClass* Edge = nullptr;
};

class PlanarHalfEdgeClass : public ListMembershipClass, public PlanarElementClass {
 public:
  PlanarVertexClass* End() const { return Twin->Origin; }

  PlanarVertexClass* Origin = nullptr;
  PlanarHalfEdgeClass* Twin = nullptr;
  PlanarHalfEdgeClass* Next = nullptr;
  PlanarHalfEdgeClass* Prev = nullptr;
  PlanarFaceClass* Face = nullptr;
};

class PlanarFaceClass : public PlanarElementClass {
 public:
  // Origins of the outer cycle from OuterEdge on; false when OuterEdge is null.
  bool Get_Vertices(std::vector<PlanarVertexClass*>& out) const;
  // Half-edges of the outer cycle plus all hole cycles; 0 when OuterEdge is null.
  int32_t Count_Edges() const;
  // The first half-edge (outer cycle, then each hole) whose twin lies in face, or null.
  PlanarHalfEdgeClass* Find_Edge_Adjacent_To(const PlanarFaceClass* face) const;

  PlanarHalfEdgeClass* OuterEdge = nullptr;
  MultiLinkedList<PlanarHalfEdgeClass> Holes;
};

// Vertex order: smaller x, then smaller y. Also compares against plain positions.
struct PlanarVertexOrder {
  using is_transparent = void;
  static bool Less(const Vector2& a, const Vector2& b) { return a.X < b.X || (a.X == b.X && a.Y < b.Y); }
  bool operator()(const PlanarVertexClass* a, const PlanarVertexClass* b) const { return Less(a->Position, b->Position); }
  bool operator()(const PlanarVertexClass* a, const Vector2& b) const { return Less(a->Position, b); }
  bool operator()(const Vector2& a, const PlanarVertexClass* b) const { return Less(a, b->Position); }
};

class PlanarGraphClass {
 public:
  PlanarGraphClass() = default;
  PlanarGraphClass(const PlanarGraphClass&) = delete;
  PlanarGraphClass& operator=(const PlanarGraphClass&) = delete;
  ~PlanarGraphClass();

  // True with the new vertex. An existing vertex at the position: false with it in out.
  // A non-finite position: false with out null.
  bool Add_Vertex(const Vector2& position, PlanarVertexClass** out);
  PlanarVertexClass* Find_Vertex(const Vector2& position) const;
  // The vertex found, else a new one; null for a non-finite position.
  PlanarVertexClass* Get_Vertex(const Vector2& position);

  // The half-edge from a to b: an existing one, a new one, or null when refused.
  PlanarHalfEdgeClass* Add_Edge(PlanarVertexClass* a, PlanarVertexClass* b, bool check_crossings);
  // Add_Edge between the vertices at p1 and p2, found or made. A refusal (null) leaves
  // the graph as it was: the vertices made for the edge are taken back and the bounds
  // restored, so every vertex and edge the caller held stays as it was.
  PlanarHalfEdgeClass* Add_Edge_Between(const Vector2& p1, const Vector2& p2, bool check_crossings);
  // Removes both halves and relinks the rings at both ends; vertices stay.
  void Remove_Edge(PlanarHalfEdgeClass* h);
  // h then ends at the vertex at point (found or made) and h.Twin starts there; the rest
  // of the old edge is the caller's to add. Null, nothing changed, when the point is
  // h.Origin, a neighbour of it, not finite, or h.Twin could not be linked there.
  PlanarVertexClass* Split_Edge(PlanarHalfEdgeClass* h, const Vector2& point);
  // Splits h at its midpoint o + 0.5 (e - o), rounded to float, and adds the far half as
  // a new edge with h's faces: the vertex at the split (a vertex standing there is used).
  // Null, nothing changed, when the midpoint is not finite or an end of h, when a vertex
  // there is already joined to either end, when the far half could not be linked, or
  // when the midpoint, rounded off h's line, would have a half meet an edge or a vertex
  // that h does not meet, or take a vertex across h's line.
  PlanarVertexClass* Split_Edge_In_Half(PlanarHalfEdgeClass* h);
  void Unlink_Vertex_Edges(PlanarVertexClass* v, std::set<PlanarHalfEdgeClass*>* edges);
  void Remove_Isolated_Vertices();

  PlanarHalfEdgeClass* Ray_Cast(const Vector2& from, const Vector2& to, Vector2* point) const;
  PlanarHalfEdgeClass* Line_Cast(const Vector2& from, const Vector2& direction, Vector2* point) const;
  void Find_Crossing_Edges(const Vector2& a, const Vector2& b, std::vector<PlanarHalfEdgeClass*>& out) const;
  void Check_Crossings() const;

  // Adds the offset to every position and to MinX, MinY; false, nothing changed, when
  // the offset or a new position is not finite or two positions would become equal.
  bool Translate(const Vector2& offset);
  void Get_Vertices(std::vector<PlanarVertexClass*>& out) const;
  void Get_Vertex_Positions(std::vector<Vector2>& out) const;

  void Build_Faces();
  void Rebuild_Faces();
  void Build_Face(PlanarHalfEdgeClass* h);

  // Inserts h into the ring of its origin; false when the end is already a neighbour or
  // an edge runs in the same direction (within 1e-4).
  bool Link_Half_Edge(PlanarHalfEdgeClass* h) { return Link(h, LINK_REFUSE_NEAR_ALONG); }

  // Label grids (PlanarRegions.cpp): cell (c, r) covers [c w, (c + 1) w) x [r h, (r + 1) h).
  // False, graph unchanged, for a graph with faces, null labels, negative sizes, over
  // 2^20 bordered cells, over 2^18 cell sides between different labels (the frame's
  // included: what the build makes edges of), a non-finite factor or cell size, or a
  // cell size <= 0.
  bool Build_From_Label_Grid(const int32_t* labels, int32_t width, int32_t height, float tolerance_factor,
                             const Vector2& cell_size, int32_t border_label);
  void Simplify(float tolerance);
  void Simplify_Chain(PlanarHalfEdgeClass* q, float tolerance);

  // Triangulation (PlanarTriangulate.cpp). A bounded face holding an edge with the face
  // on both of its sides (a wall from the face's boundary or from a hole, a bridge, a
  // loose segment inside it) is cut as one polygon that walks round both sides of each
  // such edge, so every wall becomes a side of its triangles. False, nothing changed,
  // when halving the edges longer than 250 would make over 2^20 pieces, when a face
  // holding a wall has over MAX_WALLED_FACE_VISITS visits or cannot be cut into
  // counter-clockwise triangles that keep every edge, or when a halved edge's piece,
  // which ends at a float-rounded midpoint up to half a float step off the edge, would
  // share more than an end with another edge or piece, pass a vertex across the edge's
  // line, or end on a vertex of another edge. Its time and memory grow with the
  // pieces, which Count_Triangulation_Pieces tells beforehand. When true, every bounded
  // face is a counter-clockwise triangle, no two edges cross, every edge is kept (a long
  // one as its halves) and the triangles cover the bounded faces' area.
  bool Triangulate();
  double Count_Triangulation_Pieces() const;
  void Make_Monotone(PlanarFaceClass* face);
  void Triangulate_Monotone(PlanarFaceClass* face);
  // A face holding a wall is cut into triangles as one polygon; over this many visits
  // along its cycles (its outer cycle, its holes, two for each loose segment in it) it
  // is refused, which bounds the cut's time (cubic in the visits at worst).
  static constexpr size_t MAX_WALLED_FACE_VISITS = 1024;

  static constexpr int32_t VERTEX_START = 0;
  static constexpr int32_t VERTEX_END = 1;
  static constexpr int32_t VERTEX_SPLIT = 2;
  static constexpr int32_t VERTEX_MERGE = 3;
  static constexpr int32_t VERTEX_REGULAR = 4;
  // Class of the visit of e.Origin along the face cycle, arriving by prev.
  static int32_t Classify_Vertex(const PlanarHalfEdgeClass* e, const PlanarHalfEdgeClass* prev);

  // Read access: the graph's operations keep these consistent, so callers change the
  // graph only through them.
  const std::set<PlanarVertexClass*, PlanarVertexOrder>& Get_Vertex_Set() const { return Vertices; }
  const MultiLinkedList<PlanarHalfEdgeClass>& Get_Edges() const { return Edges; }
  // The faces of the last Build_Faces (none before it, or after Remove_Edge or
  // Split_Edge until Rebuild_Faces), OuterFace among them.
  const std::vector<PlanarFaceClass*>& Get_Faces() const { return Faces; }
  PlanarFaceClass* Get_Outer_Face() const { return OuterFace; }
  // Bounds as Add_Vertex and Translate keep them (MinX, MinY 1e18 and Width, Height
  // -1e18 before the first vertex).
  float Get_Min_X() const { return MinX; }
  float Get_Min_Y() const { return MinY; }
  float Get_Width() const { return Width; }
  float Get_Height() const { return Height; }
  // Ring entries visited so far by edge insertion (the search for an existing edge and
  // the walk for the ring position): the work a pass of many insertions took.
  uint64_t Get_Ring_Steps() const { return Ring_Steps; }

 private:
  std::set<PlanarVertexClass*, PlanarVertexOrder> Vertices;
  MultiLinkedList<PlanarHalfEdgeClass> Edges;
  std::vector<PlanarFaceClass*> Faces;
  PlanarFaceClass* OuterFace = nullptr;
  float MinX = 1e18f;
  float MinY = 1e18f;
  float Width = -1e18f;
  float Height = -1e18f;

  // Every half-edge leaving v (its ring, guarded).
  static void Collect_Ring(PlanarVertexClass* v, std::vector<PlanarHalfEdgeClass*>& out);
  // What Link refuses besides an existing edge to the same end: an edge whose direction
  // is within 1e-4 of another's (Link_Half_Edge), only an exactly collinear one (the
  // triangulation's diagonals, which in a thin face can lie closer than 1e-4 to a side),
  // or nothing (relinking an edge that was linked before only restores the angular
  // order, so a pair of near-parallel edges left by a chain merge does not cost an edge).
  enum LinkRule { LINK_REFUSE_NEAR_ALONG, LINK_REFUSE_ALONG, LINK_RELINK };
  // near, when given with LINK_REFUSE_ALONG, is a half-edge leaving h's origin that h is
  // expected beside: when h's direction falls strictly inside the gap on either side of
  // it, h goes there without walking the ring (in a ring in angular order that is where
  // the walk puts it, and no edge of the ring can lie along h). Else the ring is walked.
  bool Link(PlanarHalfEdgeClass* h, LinkRule rule, PlanarHalfEdgeClass* near = nullptr);
  static bool Link_Beside(PlanarHalfEdgeClass* h, PlanarHalfEdgeClass* near);
  // Puts h into the ring of its origin right after ccw (clockwise of it).
  static void Insert_After(PlanarHalfEdgeClass* ccw, PlanarHalfEdgeClass* h);
  // The half-edge from a to b, or null. Both rings are walked in step, so the search
  // costs the smaller ring (a fan's hub has a large one).
  PlanarHalfEdgeClass* Find_Edge(PlanarVertexClass* a, PlanarVertexClass* b);
  PlanarHalfEdgeClass* Add_Linked_Edge(PlanarVertexClass* a, PlanarVertexClass* b, bool check, LinkRule rule,
                                       PlanarHalfEdgeClass* near_a = nullptr, PlanarHalfEdgeClass* near_b = nullptr);
  // A diagonal of the triangulation: Add_Edge without the check, refusing only an edge
  // exactly along an existing one; near_a and near_b are the hints of Link.
  PlanarHalfEdgeClass* Add_Diagonal(PlanarVertexClass* a, PlanarVertexClass* b, PlanarHalfEdgeClass* near_a,
                                    PlanarHalfEdgeClass* near_b) {
    return Add_Linked_Edge(a, b, false, LINK_REFUSE_ALONG, near_a, near_b);
  }
  // The label-grid passes over the bordered grid, with the corner coordinates xs, ys.
  void Build_Unit_Edges(const int32_t* grid, int32_t width, int32_t height, const float* xs, const float* ys);
  void Build_Straight_Runs(const int32_t* grid, int32_t width, int32_t height, const float* xs, const float* ys);
  // Takes a half-edge that was just linked out of its origin's ring again.
  static void Unlink_New(PlanarHalfEdgeClass* h);
  // The cuts (bridges to its holes and loose segments, then diagonals) that make a face
  // holding a wall into counter-clockwise triangles, each wall a side of them, appended
  // to cuts; false when the face has too many visits or cannot be cut so. Changes nothing.
  static bool Cut_Walled_Face(PlanarFaceClass* face, const std::vector<PlanarHalfEdgeClass*>& loose,
                              std::vector<std::pair<PlanarVertexClass*, PlanarVertexClass*>>& cuts);
  void Remove_Edges(std::vector<PlanarHalfEdgeClass*> edges);
  // The nearest half-edge running down across the horizontal line of from, crossing it
  // west of from and of limit; the crossing's x goes to hit_x.
  PlanarHalfEdgeClass* Cast_Left(const Vector2& from, double limit, double* hit_x) const;
  // The half-edge leaving v whose face (on its left) holds the direction +x from v.
  static PlanarHalfEdgeClass* Sector_Toward_Plus_X(PlanarVertexClass* v);
  void Destroy_Half_Edge(PlanarHalfEdgeClass* h);
  // Whether Split_Edge_In_Half of h at mid keeps every edge and the drawing (see there).
  bool Split_Keeps_The_Drawing(PlanarHalfEdgeClass* h, const Vector2& mid);
  // Deletes v, made by Add_Vertex and still without edges, and takes it out of Vertices.
  void Take_Back_Vertex(PlanarVertexClass* v);
  void Delete_All();

  // While set, destroyed half-edges are recorded here (walks over snapshots skip them).
  std::unordered_set<const PlanarHalfEdgeClass*>* Destroyed = nullptr;
  // Half-edges destroyed so far (a change tells that faces may hold deleted edges).
  uint64_t Destroyed_Count = 0;
  uint64_t Ring_Steps = 0;
  // Within Build_Faces the casts read the edges' ends from one flat copy, made at the
  // first cast.
  struct CastSegment {
    Vector2 Origin, End;
    PlanarHalfEdgeClass* Edge;
  };
  std::vector<CastSegment> Cast_Segments;
  bool In_Build_Faces = false;
  bool Cast_Segments_Ready = false;
};

// Whether the closed segments a-b and p-q share a point other than an end they both
// have (a crossing, an end on the other's interior, a collinear overlap or
// containment), decided exactly at every scale: the check of Add_Edge.
bool Planar_Segments_Share_More_Than_An_End(const Vector2& a, const Vector2& b, const Vector2& p, const Vector2& q);
// Whether b and c, on one line through a, lie on the same side of it (exact).
bool Planar_Same_Direction(const Vector2& a, const Vector2& b, const Vector2& c);

// A guarded walk one step at a time: At runs start, step(start), ... and becomes null
// when the walk is back at start, a link is null, or a pointer moving two steps meets it.
template <class Step>
struct PlanarGuardedCursor {
  PlanarGuardedCursor(PlanarHalfEdgeClass* start, Step step) : Start(start), At(start), Fast(start), Walk(step) {}
  void Advance() {
    At = Walk(At);
    if (At == Start) At = nullptr;
    if (At == nullptr) return;
    for (int i = 0; i < 2 && Fast != nullptr; ++i) Fast = Walk(Fast);
    if (Fast == At) At = nullptr;
  }
  PlanarHalfEdgeClass* Start;
  PlanarHalfEdgeClass* At;
  PlanarHalfEdgeClass* Fast;
  Step Walk;
};

// Calls f(e) along the guarded walk from start until it returns false.
template <class Step, class F>
void Planar_Guarded_Walk(PlanarHalfEdgeClass* start, Step step, F&& f) {
  for (PlanarGuardedCursor<Step> c(start, step); c.At != nullptr; c.Advance())
    if (!f(c.At)) return;
}

inline PlanarHalfEdgeClass* Planar_Ring_Step(PlanarHalfEdgeClass* e) { return e->Twin ? e->Twin->Next : nullptr; }
inline PlanarHalfEdgeClass* Planar_Cycle_Step(PlanarHalfEdgeClass* e) { return e->Next; }
