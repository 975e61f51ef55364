// Bytes read as a small label grid and an outline: the grid goes through the region
// build and the triangulation, the outline through the outline sides, the rasterised
// line walker and the enclosed-cell fill.
//
// Layout: width % 9, height % 9, tolerance-factor byte, cell-size byte, then, when bit 5
// of the cell-size byte is set, the cell width and height as two little-endian floats
// (their magnitudes; zero or non-finite ends the input), then width x height labels
// (byte % 4, label 0 is the border's), then (x, y) pairs of signed bytes, each scaled by
// the first byte s after the labels: 1 + s % 8 when s < 128, else 2^(s % 17), so that
// vertices reach +-2^23 and outlines cross the bounds on a segment's and an outline's
// steps. Without bit 5 the cell sizes come from {1, 0.5, 100, 300} by the byte's low bits.
// The triangulation runs when halving its long edges makes at most 2^13 pieces: it takes
// time and memory in proportion to them (2^20 pieces, its limit, take 9 s and 1.3 GB in
// release), which a drawn cell size reaches with a few bytes.
// Checks: no crash, overrun or hang; a build at the listed sizes is never refused (at
// drawn sizes whose corners collapse or overflow it may be, and the grid is skipped); the
// faces after the triangulation hold no more half-edges than the graph; at factor 0 (no
// simplification beyond straight runs) every bounded face is a counter-clockwise triangle
// (exact orientation) without holes and the triangles' areas sum to the regions'; the
// fill output holds only cells of the outline's box when it succeeded; an outline of more
// than 2^20 steps in all gives no sides.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KWMath/Geometry.h"
#include "KWMath/GridCode.h"
#include "KWMath/PlanarGraph.h"

namespace {

constexpr int32_t MAX_FILL_OUTLINE = 1 << 16;
constexpr int64_t MAX_OUTLINE_STEPS = int64_t(1) << 20;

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

// Area of the bounded faces, holes subtracted.
double Bounded_Area(const PlanarGraphClass& graph) {
  double area = 0.0;
  for (const PlanarFaceClass* f : graph.Get_Faces()) {
    if (f == graph.Get_Outer_Face()) continue;
    area += Cycle_Area(f->OuterEdge);
    for (const PlanarHalfEdgeClass* hole : f->Holes) area += Cycle_Area(hole);
  }
  return area;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 4096) return 0;
  const int32_t width = data[0] % 9, height = data[1] % 9;
  const float factor = float(data[2]) / 64.0f;
  const float cells[4] = {1.0f, 0.5f, 100.0f, 300.0f};
  Vector2 cell(cells[data[3] & 3], cells[(data[3] >> 2) & 3]);
  size_t at = 4;
  const bool drawn = (data[3] & 32) != 0;
  if (drawn) {
    if (size < at + 8) return 0;
    float sides[2];
    std::memcpy(sides, data + at, sizeof sides);
    at += 8;
    cell = Vector2(std::fabs(sides[0]), std::fabs(sides[1]));
    if (!std::isfinite(cell.X) || !std::isfinite(cell.Y) || !(cell.X > 0.0f) || !(cell.Y > 0.0f)) return 0;
  }
  std::vector<int32_t> labels(size_t(width) * size_t(height) + 1, 0);  // never null
  for (int32_t& label : labels) label = at < size ? data[at++] % 4 : 0;

  PlanarGraphClass graph;
  if (!graph.Build_From_Label_Grid(labels.data(), width, height, factor, cell, 0)) {
    if (!drawn) std::abort();
    return 0;
  }
  if ((data[3] & 16) != 0 && !graph.Translate(Vector2(-5000.0f, -5000.0f))) {
    if (!drawn) std::abort();
    return 0;
  }
  const double area = Bounded_Area(graph);
  if (graph.Count_Triangulation_Pieces() <= 8192.0 && graph.Triangulate()) {
    int32_t edges = 0;
    for (const PlanarFaceClass* f : graph.Get_Faces()) edges += f->Count_Edges();
    if (edges > 2 * graph.Get_Edges().Get_Count()) std::abort();
    if (factor == 0.0f) {
      for (const PlanarFaceClass* f : graph.Get_Faces()) {
        if (f == graph.Get_Outer_Face()) continue;
        if (f->Count_Edges() != 3 || f->Holes.Get_Count() != 0) std::abort();
        const PlanarHalfEdgeClass* e = f->OuterEdge;
        if (Orient_2D(e->Origin->Position, e->Next->Origin->Position, e->Next->Next->Origin->Position) != 1)
          std::abort();
      }
      if (std::fabs(Bounded_Area(graph) - area) > 1e-6 * (area + 1.0)) std::abort();
    }
  }

  const uint8_t scale_byte = at < size ? data[at++] : 0;
  const int32_t scale = scale_byte < 128 ? 1 + scale_byte % 8 : int32_t(1) << (scale_byte % 17);
  GridCellList polygon;
  for (; at + 1 < size && polygon.Get_Count() < 16; at += 2)
    polygon.Add(Vector2i(int32_t(int8_t(data[at])) * scale, int32_t(int8_t(data[at + 1])) * scale));
  GridCellList left, right, outline, filled;
  const bool open = (data[2] & 1) != 0;
  Collect_Outline_Sides(polygon, &left, &right, open);
  // Past the total of the outline's steps the call gives nothing.
  int64_t steps = 0;
  const int32_t n = polygon.Get_Count();
  for (int32_t c = 0; n >= 2 && c < (open ? n - 1 : n + 1); ++c) {
    const Vector2i& a = polygon[c % n];
    const Vector2i& b = polygon[(c + 1) % n];
    steps += std::max(std::llabs(int64_t(b.X) - a.X), std::llabs(int64_t(b.Y) - a.Y));
  }
  if (steps > MAX_OUTLINE_STEPS && left.Get_Count() + right.Get_Count() != 0) std::abort();
  for (int32_t i = 0; i < polygon.Get_Count(); ++i) {
    const Vector2i& a = polygon[i];
    const Vector2i& b = polygon[(i + 1) % polygon.Get_Count()];
    LineCellWalker walker(a.X, a.Y, b.X, b.Y);
    int32_t x = 0, y = 0;
    // The fill refuses outlines of more than 2^16 cells: collect no further.
    while (outline.Get_Count() <= MAX_FILL_OUTLINE && walker.Next(x, y)) outline.Add(Vector2i(x, y));
  }
  Fill_Enclosed_Cells(outline, &filled, false);
  if (filled.Get_Count() > 0) {
    int32_t min_x = outline[0].X, max_x = min_x, min_y = outline[0].Y, max_y = min_y;
    for (const Vector2i& c : outline) {
      min_x = std::min(min_x, c.X);
      max_x = std::max(max_x, c.X);
      min_y = std::min(min_y, c.Y);
      max_y = std::max(max_y, c.Y);
    }
    for (const Vector2i& c : filled)
      if (c.X < min_x || c.X > max_x || c.Y < min_y || c.Y > max_y) std::abort();
  }
  return 0;
}
