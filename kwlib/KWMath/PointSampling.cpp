/*
 * Spreads random points over a rectangle at a minimum spacing, builds an approximate 2-D convex
 * hull and fills a polytope with Halton points. The sampler needs an accepted Set_Up first;
 * Generate then grows outward from a random first point and asks the grid about neighbours before
 * storing a candidate. The hull reads Points, keeps one low and one high candidate per strip and
 * joins them into two chains. These routines append to their outputs, so a caller wanting a fresh
 * result empties them first.
 */
#include "KWMath/PointSampling.h"

#include <algorithm>
#include <cmath>

#include "KWMath/Numeric.h"
#include "KWMath/Scalar.h"


PoissonDiskSamplerClass::PoissonDiskSamplerClass() : Own(3, -1) {}

PoissonDiskSamplerClass::PoissonDiskSamplerClass(uint32_t width, uint32_t height, float radius, int32_t attempts)
    : Own(3, -1) {
  Set_Up(width, height, radius, attempts);
}

// The fields are overwritten and the old grid dropped before the checks, so a refused call does
// not leave the former set-up usable.
bool PoissonDiskSamplerClass::Set_Up(uint32_t width, uint32_t height, float radius, int32_t attempts) {
  Width = width;
  Height = height;
  Radius = radius;
  RadiusSquared = radius * radius;
  Attempts = attempts;
  // The cell's diagonal equals the radius, so points at least a radius apart do not share a cell
  // and one point per cell is enough.
  CellSize = radius / 1.4142135f;
  Columns = Rows = 0;
  Grid = {};
  if (width == 0 || height == 0 || !(radius > 0.0f) || !std::isfinite(radius) || !(CellSize > 0.0f)) return false;
  const double columns = std::ceil(double(float(width) / CellSize));
  const double rows = std::ceil(double(float(height) / CellSize));
  // Tested in double before the casts: both factors are at least 1, so each is at most 2^26 and
  // fits int32_t. The negated comparison also refuses NaN.
  if (!(columns * rows <= double(MAX_CELLS))) return false;
  Columns = int32_t(columns);
  Rows = int32_t(rows);
  return true;
}

void PoissonDiskSamplerClass::Cell_Of(const Vector2& p, int32_t& column, int32_t& row) const {
  const float inverse = 1.0f / CellSize;
  column = std::clamp(Truncate_To_Int32(p.X * inverse), 0, std::max(Columns - 1, 0));
  row = std::clamp(Truncate_To_Int32(p.Y * inverse), 0, std::max(Rows - 1, 0));
}

void PoissonDiskSamplerClass::Store(const Vector2& p) {
  int32_t column, row;
  Cell_Of(p, column, row);
  // An earlier point in the same cell is replaced, which the unchecked first point of a repeated
  // Generate can cause.
  Grid[Cell_Key(column, row)] = p;
}

Vector2 PoissonDiskSamplerClass::Random_Point_Around(const Vector2& center) {
  RandomClass& random = Generator();
  const float n = random.Get_Type() == 0 ? 32766.0f : 65535.0f;
  const float u1 = float(uint32_t(random.Get_Random_Range(0, int32_t(n)))) / n;
  const float u2 = float(uint32_t(random.Get_Random_Range(0, int32_t(n)))) / n;
  const float distance = u1 + 1.0f + Radius;
  const float angle = 6.2831855f * 2.0f * u2;
  return Vector2(center.X + distance * std::cos(angle), center.Y + distance * std::sin(angle));
}

bool PoissonDiskSamplerClass::Has_Point_Within_Radius(const Vector2& p) const {
  if (Grid.empty()) return false;
  const float inverse = 1.0f / CellSize;
  // A distance under the radius is under 1.42 cells, so two cells each way reach every stored
  // point that matters. int64_t keeps c0 - 2 and c0 + 2 from overflowing; far outside the grid the
  // loops do not run.
  const int64_t c0 = Truncate_To_Int32(p.X * inverse), r0 = Truncate_To_Int32(p.Y * inverse);
  const int64_t c_lo = std::max<int64_t>(c0 - 2, 0), c_hi = std::min<int64_t>(c0 + 2, Columns - 1);
  const int64_t r_lo = std::max<int64_t>(r0 - 2, 0), r_hi = std::min<int64_t>(r0 + 2, Rows - 1);
  for (int64_t r = r_lo; r <= r_hi; ++r) {
    for (int64_t c = c_lo; c <= c_hi; ++c) {
      const auto it = Grid.find(Cell_Key(c, r));
      if (it == Grid.end()) continue;
      const Vector2& q = it->second;
      const float dx = p.X - q.X, dy = p.Y - q.Y;
      if (RadiusSquared > dx * dx + dy * dy) return true;
    }
  }
  return false;
}

void PoissonDiskSamplerClass::Generate(std::vector<Vector2>& out) {
  if (!Has_Grid()) return;
  RandomClass& random = Generator();
  // Separate statements fix the order of the draws, Y first and then X; as constructor arguments
  // their order would be unspecified.
  const uint32_t r1 = random.Get_Random();
  const uint32_t r2 = random.Get_Random();
  const Vector2 first(float(r2 % Width), float(r1 % Height));
  std::vector<Vector2> active{first};
  out.push_back(first);
  Store(first);
  const float width = float(Width), height = float(Height);
  while (!active.empty()) {
    const uint32_t r = random.Get_Random();
    const size_t taken = size_t(r % uint32_t(active.size()));
    const Vector2 center = active[taken];
    active.erase(active.begin() + std::ptrdiff_t(taken));
    for (int32_t i = 0; i < Attempts; ++i) {
      const Vector2 c = Random_Point_Around(center);
      if (c.X >= 0.0f && c.Y >= 0.0f && c.X < width && c.Y < height && !Has_Point_Within_Radius(c)) {
        active.push_back(c);
        out.push_back(c);
        Store(c);
      }
    }
  }
}

// Finds the lowest and highest points at the least x (a, c) and at the greatest x (b, d). Each
// strip then keeps only its lowest point under line a-b and its highest above line c-d, and the
// chains are pruned to be convex, so no sort is needed.
bool ApproximateHullClass::Build(float w) {
  const int32_t count = int32_t(std::min<size_t>(Points.size(), INT32_MAX));
  if (count == 0 || !(w > 0.0f)) return false;
  // The extremes start at the first point with an x: a NaN x is skipped wherever it stands.
  int32_t first = 0;
  while (first < count && std::isnan(Points[size_t(first)].X)) ++first;
  if (first == count) return false;
  int32_t a = first, b = first, c = first, d = first;
  float min_x = Points[size_t(first)].X, max_x = min_x;
  for (int32_t j = first + 1; j < count; ++j) {
    const Vector2& p = Points[size_t(j)];
    if (std::isnan(p.X)) continue;
    if (p.X < min_x) {
      min_x = p.X;
      a = c = j;
    } else if (p.X == min_x) {
      if (p.Y < Points[size_t(a)].Y) a = j;
      else if (p.Y > Points[size_t(c)].Y) c = j;
    }
    if (p.X > max_x) {
      max_x = p.X;
      b = d = j;
    } else if (p.X == max_x) {
      if (p.Y < Points[size_t(b)].Y) b = j;
      else if (p.Y > Points[size_t(d)].Y) d = j;
    }
  }
  const float extent = max_x - min_x;
  // A set this narrow counts as one vertical line: Upper gets its low and high ends, Lower gets
  // nothing, and the answer is false.
  if (std::fabs(extent) <= 0.0001f) {
    Upper.push_back(Points[size_t(a)]);
    if (c != a) Upper.push_back(Points[size_t(c)]);
    return false;
  }
  if (!std::isfinite(extent)) return false;
  // Rounding up keeps the strips no wider than asked: extent 10 and w 3 give 4 strips of 2.5.
  const double strips = std::ceil(double(extent / w));
  if (!(strips <= double(MAX_STRIPS))) return false;
  const int32_t k = std::max(int32_t(strips), 1);
  MinX = min_x;
  MaxX = max_x;
  StripCount = k;
  StripWidth = extent / float(k);
  // Slots 0 and k + 1 hold the two end columns, 1 to k the strips between.
  Strips.assign(size_t(k) + 2, Strip());
  Strips[0] = {a, c};
  Strips[size_t(k) + 1] = {b, d};
  const Vector2 pa = Points[size_t(a)], pb = Points[size_t(b)], pc = Points[size_t(c)], pd = Points[size_t(d)];
  for (int32_t j = 0; j < count; ++j) {
    const Vector2& p = Points[size_t(j)];
    if (p.X == min_x || p.X == max_x || std::isnan(p.X)) continue;
    // With min_x 0, extent 10 and k 4, an x of 5 gives 1 + 2 = 3. The clamp covers rounding near
    // max_x.
    const int32_t s = std::clamp(1 + Truncate_To_Int32((p.X - min_x) * float(k) / extent), 1, k);
    Strip& strip = Strips[size_t(s)];
    if (Cross_2D(pb - pa, p - pa) < 0.0f) {
      if (strip.Lowest == -1 || p.Y < Points[size_t(strip.Lowest)].Y) strip.Lowest = j;
    } else if (Cross_2D(pd - pc, p - pc) > 0.0f) {
      if (strip.Highest == -1 || p.Y > Points[size_t(strip.Highest)].Y) strip.Highest = j;
    }
  }
  // Pops the last point unless it makes a left turn towards p, so the middle of three points in
  // line goes too. The start index shields points left by an earlier Build.
  auto append = [](std::vector<Vector2>& chain, size_t start, const Vector2& p) {
    while (chain.size() >= start + 2) {
      const Vector2& last = chain[chain.size() - 1];
      const Vector2& previous = chain[chain.size() - 2];
      if (Cross_2D(last - previous, p - previous) > 0.0f) break;
      chain.pop_back();
    }
    chain.push_back(p);
  };
  const size_t lower_start = Lower.size();
  for (int32_t s = 0; s <= k + 1; ++s)
    if (Strips[size_t(s)].Lowest != -1) append(Lower, lower_start, Points[size_t(Strips[size_t(s)].Lowest)]);
  // The indices differ only when the right column has two heights, so a single end point is not
  // doubled.
  if (d != b) Lower.push_back(pd);
  const size_t upper_start = Upper.size();
  Upper.push_back(pd);
  for (int32_t s = k; s >= 0; --s)
    if (Strips[size_t(s)].Highest != -1) append(Upper, upper_start, Points[size_t(Strips[size_t(s)].Highest)]);
  if (a != c) Upper.push_back(pa);
  return true;
}

void Sample_KDOP(const KDOP26& polytope, int32_t attempts, std::vector<Vector3SIMD>& out) {
  const Vector3SIMD low(-polytope.Slabs[0].Negated_Min, -polytope.Slabs[1].Negated_Min,
                        -polytope.Slabs[2].Negated_Min);
  const Vector3SIMD high(polytope.Slabs[0].Max, polytope.Slabs[1].Max, polytope.Slabs[2].Max);
  HaltonSequenceClass h2(2, 0), h3(3, 0), h5(5, 0);
  for (int32_t i = 0; i < attempts; ++i) {
    const float x = h2.Next(), y = h3.Next(), z = h5.Next();
    // Halton index 1, for example, lies 1/2, 1/3 and 1/5 of the way along the axes.
    const Vector3SIMD p(low.X + x * (high.X - low.X), low.Y + y * (high.Y - low.Y), low.Z + z * (high.Z - low.Z));
    if (polytope.Contains(p)) out.push_back(p);
  }
}
