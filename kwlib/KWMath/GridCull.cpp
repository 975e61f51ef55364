/*
 * Sorts objects into a uniform grid by the centre of their boxes and finds those that meet a
 * frustum, a box or a segment. An object's entry hangs on one doubly linked list at a time: a
 * cell's, the overflow cell's or Homeless, and Link and Unlink move it between them. A query walks
 * a range of cells, then scans the overflow cell, and hands each hit to a small functor that
 * chains it onto Result_Head or appends it to a vector. The chain runs through the entries
 * themselves, so a new chained query replaces the previous result. Counters and the registry are
 * shared by the grids and read by Format_Statistics.
 */
#include "KWMath/GridCull.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "KWCore/StringUtils.h"

namespace {

struct GridCullStatistics {
  std::atomic<int32_t> Ob{0}, Ry{0}, Bx{0}, Fr{0}, Ch{0}, ChU{0};
};

// A function-local static is built on the first call, so a grid constructed during another file's
// static initialisation still finds its counters ready.
GridCullStatistics& Grid_Stats() {
  static GridCullStatistics stats;
  return stats;
}

// Relaxed order is enough because no other data is published through these counters.
void Grid_Bump(std::atomic<int32_t>& counter, int32_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }

CullRegistry<GridCullClass>& Grid_Registry() { return CullRegistry<GridCullClass>::Get(); }

// floor (inverse x difference) in double; the product is not rounded to float.
double Cell_Coordinate(float inverse, float difference) { return std::floor(double(inverse) * double(difference)); }

// Head refers to the grid's own Result_Head, so each take updates it directly. Entries are
// prepended, and the result therefore runs in reverse order of the walk.
struct ListTake {
  CullEntryClass*& Head;
  void operator()(GridCullEntryClass* e) {
    e->Result_Next = static_cast<GridCullEntryClass*>(Head);
    Head = e;
  }
};

// Appends without clearing Out and leaves the grid's chained result alone.
struct ArrayTake {
  std::vector<CullObjectClass*>& Out;
  void operator()(GridCullEntryClass* e) { Out.push_back(e->Object); }
};

}  // namespace

// The grid is built before it is registered, so Format_Statistics does not meet it half
// initialised.
GridCullClass::GridCullClass() {
  Reset();
  Grid_Registry().Add(this);
}

// Leaves the registry first, so that Format_Statistics can't reach the cell lists while they are
// being deleted.
GridCullClass::~GridCullClass() {
  Grid_Registry().Remove(this);
  // Entries left behind would name a dead grid on their objects' lists.
  Delete_Entries();
}

// On x and y, 5010 / 100 gives floor 50, plus 1 is 51 cells. On z, 200 times the float 1/200,
// which lies just below 0.005, stays under 1 in double, so floor gives 0 and there is 1 cell. With
// the overflow cell that makes 51 * 51 * 1 + 1 = 2602.
void GridCullClass::Reset() {
  Initialize(Vector3SIMD(-10.0f, -10.0f, -50.0f), Vector3SIMD(5000.0f, 5000.0f, 150.0f),
             Vector3SIMD(100.0f, 100.0f, 200.0f), 50.0f);
}

// Works in two stages: the arguments are checked using locals only, so a refusal leaves the grid
// untouched, and then the entries are unbinned, the fields replaced and the entries binned again.
bool GridCullClass::Initialize(const Vector3SIMD& origin, const Vector3SIMD& far_corner, const Vector3SIMD& cell_size,
                               float object_size_limit) {
  if (!origin.Is_Finite() || !far_corner.Is_Finite() || !cell_size.Is_Finite() || !std::isfinite(object_size_limit))
    return false;
  float inverse[3];
  int32_t n[3];
  int64_t total = 1;
  for (int32_t i = 0; i < 3; ++i) {
    if (!(cell_size[i] > 0.0f)) return false;
    inverse[i] = 1.0f / cell_size[i];
    // The added 1 gives the far corner a cell of its own when it lies exactly on a cell boundary.
    const double cells = Cell_Coordinate(inverse[i], far_corner[i] - origin[i]) + 1.0;
    // Written as a negated range test so that NaN is refused too. A tiny cell size can make the
    // reciprocal infinite, and infinity times a zero difference is NaN. Passing the test also
    // makes the cast to int32_t valid.
    if (!(cells >= 1.0 && cells <= double(MAX_CELLS))) return false;
    n[i] = int32_t(cells);
    total *= n[i];
    if (total > MAX_CELLS) return false;
  }

  // Unbin every entry; those of excluded objects stay in no cell.
  GridCullEntryClass* pending = nullptr;
  // Unbinning has to come before Cells.assign, which drops the list heads. The waiting entries are
  // chained through Result_Next, which needs no allocation but destroys the last query's result,
  // hence the reset of Result_Head at the end.
  for (GridCullEntryClass*& first : Cells) {
    while (first != nullptr) {
      GridCullEntryClass* e = first;
      first = e->Cell_Next;
      e->Cell_Next = e->Cell_Prev = nullptr;
      e->Cell = -1;
      if (!e->Object->Is_Cull_Excluded()) {
        e->Result_Next = pending;
        pending = e;
      } else {
        Link(e, -1);
      }
    }
  }
  Origin = origin;
  Cell_Size = cell_size;
  for (int32_t i = 0; i < 3; ++i) Inverse_Size[i] = inverse[i];
  Max_Object_Size = object_size_limit;
  NX = n[0];
  NY = n[1];
  NZ = n[2];
  Cell_Count = int32_t(total + 1);
  Cells.assign(size_t(Cell_Count), nullptr);
  // Cell_Index reads the origin, reciprocals, counts and size limit, so binning must wait until
  // the new values are stored.
  while (pending != nullptr) {
    GridCullEntryClass* e = pending;
    pending = e->Result_Next;
    e->Result_Next = nullptr;
    Link(e, Cell_Index(*e->Object->Get_Cull_Box()));
  }
  Result_Head = nullptr;
  return true;
}

// Cells ---------------------------------------------------------------------------------------

int32_t GridCullClass::Cell_Index(const Box3& box) const {
  if (box.Extent.Max_Component() > Max_Object_Size) return 0;
  const int32_t n[3] = {NX, NY, NZ};
  double c[3];
  for (int32_t i = 0; i < 3; ++i) {
    c[i] = Cell_Coordinate(Inverse_Size[i], box.Center[i] - Origin[i]);
    // Tested as doubles before the casts below, since converting NaN or an out-of-range double to
    // int32_t is undefined.
    if (!(c[i] >= 0.0 && c[i] < double(n[i]))) return 0;
  }
  return (int32_t(c[0]) + (int32_t(c[1]) + int32_t(c[2]) * NY) * NX) + 1;
}

// Objects are binned by centre but may reach Max_Object_Size beyond their cell, so the box is
// widened by that much. The upper bound is exclusive. On the default x axis, centre 240 with
// extent 10 gives floor(1.9) = 1 and floor(3.1) + 1 = 4, so cells 1 to 3.
bool GridCullClass::Cell_Range(const Box3& box, Box3i& out) const {
  const int32_t n[3] = {NX, NY, NZ};
  int32_t lower[3], upper[3];
  for (int32_t i = 0; i < 3; ++i) {
    double lo = Cell_Coordinate(Inverse_Size[i], box.Center[i] - box.Extent[i] - Max_Object_Size - Origin[i]);
    double hi = Cell_Coordinate(Inverse_Size[i], box.Center[i] + box.Extent[i] + Max_Object_Size - Origin[i]) + 1.0;
    if (std::isnan(lo) || std::isnan(hi)) return false;
    // A box wholly to one side of the grid clamps to equal bounds, which the test below reports as
    // empty.
    lo = std::clamp(lo, 0.0, double(n[i]));
    hi = std::clamp(hi, 0.0, double(n[i]));
    lower[i] = int32_t(lo);
    upper[i] = int32_t(hi);
    if (lower[i] >= upper[i]) return false;
  }
  out = Box3i{lower[0], lower[1], lower[2], upper[0], upper[1], upper[2]};
  return true;
}

// The cells' bounds are grown by Max_Object_Size to enclose the whole of each object binned there,
// not just its centre. Walk relies on this both to drop a block and to take one untested.
Box3 GridCullClass::Cell_Range_Box(const Box3i& cells) const {
  const Vector3SIMD lo(float(cells.Min_X) * Cell_Size.X + Origin.X - Max_Object_Size,
                       float(cells.Min_Y) * Cell_Size.Y + Origin.Y - Max_Object_Size,
                       float(cells.Min_Z) * Cell_Size.Z + Origin.Z - Max_Object_Size);
  const Vector3SIMD hi(float(cells.Max_X) * Cell_Size.X + Origin.X + Max_Object_Size,
                       float(cells.Max_Y) * Cell_Size.Y + Origin.Y + Max_Object_Size,
                       float(cells.Max_Z) * Cell_Size.Z + Origin.Z + Max_Object_Size);
  return Box3((lo + hi) * 0.5f, (hi - lo) * 0.5f);
}

// Pushes the entry at the front of its list; a negative cell means Homeless. The entry must not be
// on a list already, as its old links are overwritten.
void GridCullClass::Link(GridCullEntryClass* entry, int32_t cell) {
  GridCullEntryClass*& first = cell < 0 ? Homeless : Cells[size_t(cell)];
  entry->Cell = cell;
  entry->Cell_Prev = nullptr;
  entry->Cell_Next = first;
  if (first != nullptr) first->Cell_Prev = entry;
  first = entry;
}

// A null Cell_Prev marks the first entry, and Cell then tells which head to move. Afterwards Cell
// is -1 although the entry is not on Homeless, so it must be linked or deleted next: a second
// Unlink would overwrite the Homeless head.
void GridCullClass::Unlink(GridCullEntryClass* entry) {
  if (entry->Cell_Prev != nullptr)
    entry->Cell_Prev->Cell_Next = entry->Cell_Next;
  else if (entry->Cell < 0)
    Homeless = entry->Cell_Next;
  else
    Cells[size_t(entry->Cell)] = entry->Cell_Next;
  if (entry->Cell_Next != nullptr) entry->Cell_Next->Cell_Prev = entry->Cell_Prev;
  entry->Cell_Next = entry->Cell_Prev = nullptr;
  entry->Cell = -1;
}

// Objects -------------------------------------------------------------------------------------

void GridCullClass::Add_Object(CullObjectClass* object) {
  if (object == nullptr || object->Find_Cull_Entry(this) != nullptr) return;
  auto* entry = new GridCullEntryClass;
  entry->System = this;
  entry->Object = object;
  object->Add_Cull_Entry(entry);
  Link(entry, Cell_Index(*object->Get_Cull_Box()));
  ++Entry_Count;
  Grid_Bump(Grid_Stats().Ob);
}

void GridCullClass::Remove_Object(CullObjectClass* object) {
  if (object == nullptr) return;
  auto* entry = static_cast<GridCullEntryClass*>(object->Find_Cull_Entry(this));
  if (entry == nullptr) return;
  Unlink(entry);
  object->Remove_Cull_Entry(entry);
  delete entry;
  --Entry_Count;
  Grid_Bump(Grid_Stats().Ob, -1);
}

// Does nothing while the object stays in its cell, because no box is stored here. An entry on
// Homeless has Cell -1, which Cell_Index never returns, so it is always moved into a cell.
void GridCullClass::Update_Object(CullEntryClass* base_entry, const Box3* box) {
  auto* entry = static_cast<GridCullEntryClass*>(base_entry);
  const int32_t cell = Cell_Index(*box);
  if (cell == entry->Cell) return;
  Unlink(entry);
  Link(entry, cell);
  Grid_Bump(cell != 0 ? Grid_Stats().Ch : Grid_Stats().ChU);
}

// Each entry is taken off its list and its object before it is deleted. Homeless needs its own
// pass because its entries are in no cell.
void GridCullClass::Delete_Entries() {
  Result_Head = nullptr;
  auto delete_list = [this](GridCullEntryClass*& first) {
    while (first != nullptr) {
      GridCullEntryClass* e = first;
      first = e->Cell_Next;
      e->Object->Remove_Cull_Entry(e);
      delete e;
      --Entry_Count;
    }
  };
  for (GridCullEntryClass*& first : Cells) delete_list(first);
  delete_list(Homeless);
}

void GridCullClass::Clear() {
  Delete_Entries();
  Entry_Count = 0;
}

// Queries ---------------------------------------------------------------------------------------

void GridCullClass::Touch_Cells(const Box3i& cells) const {
  if (int64_t(cells.Max_X - cells.Min_X) * (cells.Max_Y - cells.Min_Y) * (cells.Max_Z - cells.Min_Z) > TOUCH_CELLS)
    return;
  // Reads every cell's entries, then their objects, in loops whose loads do not depend on
  // each other, so that the cache and TLB misses overlap instead of coming one per entry
  // in the walk. Plain loads: software prefetches that miss the TLB may be dropped.
  auto for_each_first = [&](auto visit) {
    for (int32_t z = cells.Min_Z; z < cells.Max_Z; ++z)
      for (int32_t y = cells.Min_Y; y < cells.Max_Y; ++y) {
        const size_t row = size_t((cells.Min_X + (y + z * NY) * NX) + 1);
        for (int32_t x = 0; x < cells.Max_X - cells.Min_X; ++x)
          if (GridCullEntryClass* e = Cells[row + size_t(x)]; e != nullptr) visit(e);
      }
  };
  uintptr_t sink = 0;
  for_each_first([&sink](GridCullEntryClass* e) { sink += uintptr_t(e->Object); });
  for_each_first([&sink](GridCullEntryClass* e) {
    for (; e != nullptr; e = e->Cell_Next) sink += uintptr_t(*reinterpret_cast<const unsigned char*>(e->Object));
  });
  asm volatile("" : : "r"(sink));  // keeps the loads
}

template <class Take>
void GridCullClass::Collect_Cells(const Box3i& cells, Take& take) {
  for (int32_t x = cells.Min_X; x < cells.Max_X; ++x)
    for (int32_t y = cells.Min_Y; y < cells.Max_Y; ++y)
      for (int32_t z = cells.Min_Z; z < cells.Max_Z; ++z)
        for (GridCullEntryClass* e = Cells[size_t((x + (y + z * NY) * NX) + 1)]; e != nullptr; e = e->Cell_Next) {
          if (e->Cell_Next != nullptr) __builtin_prefetch(e->Cell_Next->Object);
          if (!e->Object->Is_Cull_Excluded()) take(e);
        }
}

// The mask is passed by value: what the test records for a block carries down to its halves but
// not back to the caller. An entry is on one list only, so the walk takes it at most once; a
// second take would corrupt the Result_Next chain.
template <class Test, class Take>
void GridCullClass::Walk(const Box3i& cells, const Test& test, uint32_t mask, Take& take) {
  const int32_t r = test(Cell_Range_Box(cells), mask);
  if (r == CULL_OUTSIDE) return;
  if (r == CULL_INSIDE) {
    Collect_Cells(cells, take);
    return;
  }
  Box3i first, second;
  if (cells.Split_Longest_Axis(first, second)) {
    Walk(first, test, mask, take);
    Walk(second, test, mask, take);
    return;
  }
  // Only the minimum corner is indexed, which relies on a range that can't be split being a single
  // cell.
  const int32_t index = (cells.Min_X + (cells.Min_Y + cells.Min_Z * NY) * NX) + 1;
  for (GridCullEntryClass* e = Cells[size_t(index)]; e != nullptr; e = e->Cell_Next) {
    if (e->Cell_Next != nullptr) __builtin_prefetch(e->Cell_Next->Object);  // the object is read next
    // Each object gets its own copy, so that one object's test can't alter the mask used for the
    // next.
    uint32_t own = mask;
    if (test(*e->Object->Get_Cull_Box(), own) != CULL_OUTSIDE && !e->Object->Is_Cull_Excluded()) take(e);
  }
}

namespace {

// Overflow objects may lie anywhere and no enclosing block has been classified for them, so each
// is tested with a fresh mask of 0.
template <class Test, class Take>
void Scan_Overflow(GridCullEntryClass* first, const Test& test, Take& take) {
  for (GridCullEntryClass* e = first; e != nullptr; e = e->Cell_Next) {
    uint32_t mask = 0;
    if (test(*e->Object->Get_Cull_Box(), mask) != CULL_OUTSIDE && !e->Object->Is_Cull_Excluded()) take(e);
  }
}

}  // namespace

// Starts from the whole grid instead of a computed range and leaves the narrowing to Walk.
void GridCullClass::Collect_Frustum(const Frustum* frustum) {
  Result_Head = nullptr;
  ListTake take{Result_Head};
  auto test = [frustum](const Box3& box, uint32_t& mask) { return Classify_Frustum_Box(*frustum, box, &mask); };
  if (Cell_Count > 1) Walk(Box3i{0, 0, 0, NX, NY, NZ}, test, 0, take);
  if (!Cells.empty()) Scan_Overflow(Cells[0], test, take);
  Grid_Bump(Grid_Stats().Fr);
}

void GridCullClass::Collect_Box(const Box3* box) {
  Result_Head = nullptr;
  ListTake take{Result_Head};
  auto test = [box](const Box3& tested, uint32_t&) { return Classify_Box_Box(*box, tested); };
  Box3i range;
  if (!Cells.empty() && Cell_Range(*box, range)) {
    Touch_Cells(range);
    Walk(range, test, 0, take);
  }
  if (!Cells.empty()) Scan_Overflow(Cells[0], test, take);
  Grid_Bump(Grid_Stats().Bx);
}

// The test never answers CULL_INSIDE, since a segment crossing a block says nothing about the
// objects in it. The walk therefore goes down to single cells and tests each object.
template <class Take>
void GridCullClass::Ray_Query(const Segment3& segment, Take& take) {
  auto test = [&segment](const Box3& tested, uint32_t&) {
    SegmentHit3 hit;
    return Cast_Segment_Box(segment, tested, hit) ? CULL_INTERSECT : CULL_OUTSIDE;
  };
  // Extents must not be negative, whichever way the segment runs: from x 300 to 100 the half is
  // -100, giving centre 200 and extent 100.
  const Vector3SIMD half = (segment.End - segment.Start) * 0.5f;
  const Box3 bounds((segment.Start + segment.End) * 0.5f,
                    Vector3SIMD(std::fabs(half.X), std::fabs(half.Y), std::fabs(half.Z)));
  Box3i range;
  if (!Cells.empty() && Cell_Range(bounds, range)) Walk(range, test, 0, take);
  if (!Cells.empty()) Scan_Overflow(Cells[0], test, take);
  Grid_Bump(Grid_Stats().Ry);
}

void GridCullClass::Collect_Ray(const Segment3* segment) {
  Result_Head = nullptr;
  ListTake take{Result_Head};
  Ray_Query(*segment, take);
}

void GridCullClass::Collect_Ray_Objects(const Segment3* segment, std::vector<CullObjectClass*>& out) {
  ArrayTake take{out};
  Ray_Query(*segment, take);
}

// The returned count includes excluded entries, so it can exceed the result's length: 5 entries
// with 2 excluded answer 5 and chain 3.
int32_t GridCullClass::Collect_Overflow() {
  Result_Head = nullptr;
  if (Cells.empty()) return 0;
  ListTake take{Result_Head};
  int32_t walked = 0;
  for (GridCullEntryClass* e = Cells[0]; e != nullptr; e = e->Cell_Next, ++walked)
    if (!e->Object->Is_Cull_Excluded()) take(e);
  return walked;
}

KW_string& GridCullClass::Format_Statistics(KW_string& string) {
  GridCullStatistics& s = Grid_Stats();
  int32_t grids = 0, max_overflow = 0;
  int64_t filled = 0, total_cells = 0;
  std::vector<int32_t> counts;
  {
    // The lock covers the registry's list of grids. The cell chains have no lock, so no other
    // thread may change a grid during this call.
    std::lock_guard<std::mutex> lock(Grid_Registry().Lock);
    grids = int32_t(Grid_Registry().Items.size());
    for (const GridCullClass* grid : Grid_Registry().Items) {
      int64_t grid_filled = 0;
      for (size_t c = 0; c < grid->Cells.size(); ++c) {
        int32_t n = 0;
        for (const GridCullEntryClass* e = grid->Cells[c]; e != nullptr; e = e->Cell_Next) ++n;
        if (n == 0) continue;
        ++grid_filled;
        if (c == 0)
          max_overflow = std::max(max_overflow, n);
        else
          counts.push_back(n);
      }
      // Grids without binned entries are left out of both sums, so they don't dilute the
      // percentage. The overflow cell counts on both sides.
      if (grid_filled > 0) {
        filled += grid_filled;
        total_cells += grid->Cell_Count;
      }
    }
  }
  std::sort(counts.begin(), counts.end());
  const int32_t max = counts.empty() ? 0 : counts.back();
  // For an even count this is the upper of the two middle values: 1, 2, 4, 9 gives 4.
  const int32_t median = counts.empty() ? 0 : counts[counts.size() / 2];
  const double percent = total_cells > 0 ? 100.0 * double(filled) / double(total_cells) : 0.0;
  string.clear();
  String_Printf(string, "GridCull (%d) Ob(%d) Ry(%d) Bx(%d) Fr(%d) Ch(%d) ChU(%d) Med(%d) Max(%d) MaxU(%d) Filled(%.1f%%)\n",
                grids, s.Ob.load(), s.Ry.load(), s.Bx.load(), s.Fr.load(), s.Ch.load(), s.ChU.load(), median, max,
                max_overflow, percent);
  // Ob is not reset, because Add_Object raises it and Remove_Object lowers it, so it must carry
  // over between reports.
  for (std::atomic<int32_t>* counter : {&s.Ry, &s.Bx, &s.Fr, &s.Ch, &s.ChU}) counter->store(0, std::memory_order_relaxed);
  return string;
}
