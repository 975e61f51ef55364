// Point-set routines: Poisson-disc sampling over a rectangle, Halton sampling inside a
// 26-sided polytope, and an approximate 2-D convex hull by vertical strips.
//
// PoissonDiskSamplerClass keeps a grid of cells of size radius / sqrt(2) (at most one
// point each) over [0, width) x [0, height). Generate appends a first random point, then
// tries `attempts` candidates on a ring radius + 1 to radius + 2 around each active
// point; a candidate stays when it lies inside and no stored point is closer than the
// radius (a point at exactly the radius does not count). The grid keeps every point
// since the last Set_Up. A point's cell is clamped to the grid (a coordinate just below
// the width can round to the column past the last).
//
// The grid holds only its occupied cells (a hash map from cell to point): its memory
// grows with the points stored, about 40 bytes each beside the 8 of each output point,
// whatever the area; Set_Up itself allocates nothing.
//
// Set_Up makes no grid, and Generate then appends nothing, for a zero width or height,
// a radius that is not positive and finite, or more than 2^26 cells.
//
// ApproximateHullClass::Build fills the upper chain (right end to left end) and the
// lower chain (left end to right end); the hull misses at most the strip width. It
// answers false with the chains untouched for a strip width that is not positive, a
// non-finite x extent or more than 2^24 strips; points with a NaN x are skipped.
//
// Thread safety: one thread per object; draws take the generator's lock, so an outside
// generator may be shared.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "KWCore/Random.h"
#include "KWMath/Shapes.h"
#include "KWMath/Vector.h"

class PoissonDiskSamplerClass {
 public:
  static constexpr int64_t MAX_CELLS = int64_t(1) << 26;

  PoissonDiskSamplerClass();
  PoissonDiskSamplerClass(uint32_t width, uint32_t height, float radius, int32_t attempts);

  // False (no grid) for the refused set-ups above.
  bool Set_Up(uint32_t width, uint32_t height, float radius, int32_t attempts);
  void Generate(std::vector<Vector2>& out);
  Vector2 Random_Point_Around(const Vector2& center);
  bool Has_Point_Within_Radius(const Vector2& p) const;

  // The grid cell of a point inside the area (clamped to the grid).
  void Cell_Of(const Vector2& p, int32_t& column, int32_t& row) const;
  // Every draw goes to `generator` while it is set (not owned; null for the own one).
  void Set_Random_Generator(RandomClass* generator) { Outside = generator; }

  bool Has_Grid() const { return Columns > 0; }
  // Cells holding a point.
  size_t Get_Stored_Count() const { return Grid.size(); }
  int32_t Get_Columns() const { return Columns; }
  int32_t Get_Rows() const { return Rows; }
  float Get_Cell_Size() const { return CellSize; }

 private:
  RandomClass& Generator() { return Outside != nullptr ? *Outside : Own; }
  void Store(const Vector2& p);
  uint64_t Cell_Key(int64_t column, int64_t row) const { return uint64_t(row) * uint64_t(Columns) + uint64_t(column); }

  uint32_t Width = 0;
  uint32_t Height = 0;
  float Radius = 0.0f;
  float RadiusSquared = 0.0f;
  int32_t Attempts = 0;
  float CellSize = 0.0f;
  int32_t Columns = 0;
  int32_t Rows = 0;
  std::unordered_map<uint64_t, Vector2> Grid;
  RandomClass Own;
  RandomClass* Outside = nullptr;
};

class ApproximateHullClass {
 public:
  static constexpr int64_t MAX_STRIPS = int64_t(1) << 24;

  bool Build(float strip_width);

  std::vector<Vector2> Points;
  std::vector<Vector2> Upper;
  std::vector<Vector2> Lower;

  float Get_Strip_Width() const { return StripWidth; }
  int32_t Get_Strip_Count() const { return StripCount; }

 private:
  struct Strip {
    int32_t Lowest = -1;
    int32_t Highest = -1;
  };
  std::vector<Strip> Strips;
  float StripWidth = 0.0f;
  int32_t StripCount = 0;
  float MinX = 0.0f;
  float MaxX = 0.0f;
};

// Appends the accepted points of `attempts` Halton points (bases 2, 3, 5 from index 0)
// over the polytope's axis slabs; the first is the low corner.
void Sample_KDOP(const KDOP26& polytope, int32_t attempts, std::vector<Vector3SIMD>& out);
