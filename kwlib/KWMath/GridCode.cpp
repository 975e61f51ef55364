/*
 * Turns lines, outlines, circles, discs and enclosed areas into integer grid cells, under fixed
 * limits on the work. Moves between neighbouring cells are bit codes: 8 and 4 move X up and down,
 * 1 and 2 move Y up and down, and one from each pair summed is a diagonal. Collect_Outline_Sides
 * ties the code functions together: it expands polygon segments into codes, walks them in pairs
 * and gathers the cells beside each turn it can look up. The walker classes keep a position
 * between calls: Set or Build comes first, then Next hands out one cell or span per call until it
 * returns false.
 */
#include "KWMath/GridCode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

namespace {

// Append_Line_Codes compares steps with this, so exactly 1048576 codes still pass; LineCellWalker
// compares cells, one more than the steps, so its longest line is one step shorter.
constexpr int64_t MAX_STEPS = int64_t(1) << 20;
// The steps of a whole outline, its segments together: each segment alone stays within
// MAX_STEPS, but a polygon may repeat one segment any number of times.
constexpr int64_t MAX_OUTLINE_STEPS = int64_t(1) << 20;
constexpr int64_t MAX_OUTLINE_CELLS = int64_t(1) << 16;
// Cells in the bounding box of a fill, which costs one mark byte per cell even when the outline
// itself is short.
constexpr int64_t MAX_FILL_BOX = int64_t(1) << 22;
constexpr int64_t INT32_LO = std::numeric_limits<int32_t>::min();
constexpr int64_t INT32_HI = std::numeric_limits<int32_t>::max();

bool Fits_Int32(int64_t v) { return v >= INT32_LO && v <= INT32_HI; }

bool Is_Diagonal(int32_t code) { return code == 5 || code == 6 || code == 9 || code == 10; }

// Y goes through uint32_t so that a negative value does not sign-extend over the X half: (1, -1)
// gives 0x00000001FFFFFFFF. Distinct cells therefore have distinct keys.
uint64_t Cell_Key(const Vector2i& c) { return (uint64_t(uint32_t(c.X)) << 32) | uint32_t(c.Y); }

// Cell keys are packed coordinates: mixed so that rows and columns spread over buckets.
struct Cell_Key_Hash {
  size_t operator()(uint64_t k) const {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return size_t(k);
  }
};

}  // namespace

// Pairs of incoming and outgoing codes; a pair's position is its turn index, which
// Collect_Turn_Sides reads back. Each of the eight directions appears with seven followers, all
// but its exact reverse, so 8 then 4 has no entry.
const int32_t Turn_Pairs[56][2] = {
    {1, 4},  {8, 1},  {2, 8},  {4, 2},  {5, 6},  {9, 5},  {10, 9}, {6, 10}, {1, 1},  {8, 8},  {1, 5},
    {6, 2},  {8, 9},  {10, 8}, {9, 9},  {10, 10}, {5, 4}, {4, 6},  {9, 1},  {2, 10}, {8, 2},  {2, 4},
    {4, 1},  {1, 8},  {9, 10}, {10, 6}, {6, 5},  {5, 9},  {2, 2},  {4, 4},  {10, 2}, {1, 9},  {6, 4},
    {4, 5},  {6, 6},  {5, 5},  {8, 10}, {9, 8},  {2, 6},  {5, 1},  {1, 6},  {5, 2},  {8, 5},  {9, 4},
    {2, 9},  {10, 1}, {4, 10}, {6, 8},  {9, 2},  {1, 10}, {10, 4}, {8, 6},  {6, 1},  {2, 5},  {5, 8},
    {4, 9}};

// One step round the ring 1, 9, 8, 10, 2, 6, 4, 5, clockwise with Y pointing up.
// Turn_Counter_Clockwise_45 walks the same ring backwards, so the two must stay inverses; a value
// that is no direction comes back unchanged.
int32_t Turn_Clockwise_45(int32_t code) {
  switch (code) {
    case 1: return 9;
    case 9: return 8;
    case 8: return 10;
    case 10: return 2;
    case 2: return 6;
    case 6: return 4;
    case 4: return 5;
    case 5: return 1;
    default: return code;
  }
}

int32_t Turn_Counter_Clockwise_45(int32_t code) {
  switch (code) {
    case 1: return 5;
    case 5: return 4;
    case 4: return 6;
    case 6: return 2;
    case 2: return 10;
    case 10: return 8;
    case 8: return 9;
    case 9: return 1;
    default: return code;
  }
}

// A doubling back, such as 1 then 2, is not in the table and gives GRID_NO_TURN, as does a pair
// holding a value that is no direction.
int32_t Turn_Index(const int32_t pair[2]) {
  for (int32_t i = 0; i < 56; ++i)
    if (Turn_Pairs[i][0] == pair[0] && Turn_Pairs[i][1] == pair[1]) return i;
  return GRID_NO_TURN;
}

// Bit 8 wins over 4 and bit 1 over 2 if both are set. The sums are taken in 64 bits because a
// signed 32-bit addition at the edge of the grid would overflow.
Vector2i Grid_Step(const Vector2i& cell, int32_t code) {
  Vector2i c = cell;
  if (code & 8)
    c.X = int32_t(int64_t(c.X) + 1);
  else if (code & 4)
    c.X = int32_t(int64_t(c.X) - 1);
  if (code & 1)
    c.Y = int32_t(int64_t(c.Y) + 1);
  else if (code & 2)
    c.Y = int32_t(int64_t(c.Y) - 1);
  return c;
}

// Appends one code per step, max(|dx|, |dy|) in all, by an integer error walk that takes a
// diagonal when the error exceeds half the longer side. From (0, 0) to (5, 2) half is 2 and the
// error runs 2, 4, 1, 3, 0 before each subtraction of 5, giving 8, 9, 8, 9, 8. Returns false with
// nothing appended when the line is too long; equal ends append nothing and return true.
bool Append_Line_Codes(int32_t x0_in, int32_t y0_in, int32_t x1_in, int32_t y1_in, GridCodeList& codes) {
  int64_t x0 = x0_in, y0 = y0_in, x1 = x1_in, y1 = y1_in;
  if (std::max(std::llabs(x1 - x0), std::llabs(y1 - y0)) > MAX_STEPS) return false;
  // The walk runs toward larger X, so a line and its reverse pass through the same cells even
  // where rounding has to favour one side.
  const bool swapped = x1 < x0;
  if (swapped) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  // Remembered because codes may already hold earlier segments, which the reversal at the end must
  // leave alone.
  const int32_t start = codes.Get_Count();
  const int64_t dy = y1 - y0, ady = std::llabs(dy);
  if (x1 == x0) {
    for (int64_t i = 0; i < ady; ++i) codes.Add(y0 < y1 ? 1 : 2);
  } else if (dy == 0) {
    for (int64_t i = 0; i < x1 - x0; ++i) codes.Add(8);
  } else {
    const int64_t dx = x1 - x0;
    // Only the sign and the comparison with 1 are used. Both differences are at most 2^20, exact
    // in float, so the choice of the longer axis is not disturbed by rounding.
    const float slope = float(dy) / float(dx);
    if (std::fabs(slope) <= 1.0f) {
      const int64_t half = dx / 2;
      int64_t e = 0;
      for (int64_t i = 0; i < dx; ++i) {
        e += ady;
        if (half >= e) {
          codes.Add(8);
        } else {
          codes.Add(slope > 0.0f ? 9 : 10);
          e -= dx;
        }
      }
    } else {
      // X never decreases here, so the diagonals are limited to 9 and 10, and only the sign of dy
      // picks between them.
      const bool down = dy <= 0;
      int64_t e = 0;
      for (int64_t y = y0; y != y1; y += down ? -1 : 1) {
        e += dx;
        if (ady / 2 >= e) {
          codes.Add(down ? 2 : 1);
        } else {
          codes.Add(down ? 10 : 9);
          e -= ady;
        }
      }
    }
  }
  // Walking back means taking the steps in the opposite order and each in the opposite direction;
  // doing only one of the two would lead to other cells.
  if (swapped) {
    int32_t* items = codes.Get_Items();
    for (int32_t i = start; i < codes.Get_Count(); ++i) items[i] = Reverse(items[i]);
    std::reverse(items + start, items + codes.Get_Count());
  }
  return true;
}

// Sweeps round the cell from the one it was entered from toward the one it leaves to,
// counter-clockwise for first and clockwise for second, appending the neighbours met. For 8 then 8
// at (1, 0), first gets (0, -1), (1, -1), (2, -1) and second the same columns at Y = 1. Either
// list may be null; an index outside the table adds nothing.
void Collect_Turn_Sides(const Vector2i& cell, int32_t turn_index, GridCellList* first, GridCellList* second,
                        bool include_diagonals) {
  if ((first == nullptr && second == nullptr) || turn_index < 0 || turn_index >= 56) return;
  const int32_t in = Turn_Pairs[turn_index][0];
  // The sweep variable d is the direction of a move into the cell, so the neighbour lies at
  // Reverse(d). The outgoing code has to be reversed as well to be comparable with it.
  const int32_t target = Reverse(Turn_Pairs[turn_index][1]);
  auto side = [&](GridCellList* list, int32_t (*turn)(int32_t)) {
    if (list == nullptr) return;
    int32_t d = turn(in);
    for (int32_t guard = 0; guard < 8; ++guard) {
      list->Add(Grid_Step(cell, Reverse(d)));
      const int32_t next = turn(d);
      if (next == target) return;
      d = next;
      // Without diagonals a corner neighbour is skipped, except when the sweep would end right
      // after it: jumping then would pass the target and carry on round the cell. The first
      // neighbour of a sweep is added whatever its kind.
      if (!include_diagonals && Is_Diagonal(next) && turn(next) != target) d = turn(next);
    }
  };
  side(first, Turn_Counter_Clockwise_45);
  side(second, Turn_Clockwise_45);
}

// Builds the two lists of cells beside an outline and replaces left and right only at the very
// end. Fewer than two vertices, or an outline over the step limit, returns early and leaves both
// as they were.
void Collect_Outline_Sides(const GridCellList& polygon, GridCellList* left, GridCellList* right, bool open) {
  const int32_t n = polygon.Get_Count();
  if ((left == nullptr && right == nullptr) || n < 2) return;
  // A closed outline takes the closing segment and then its first segment once more, so the codes
  // run on past the start cell and a turn there can be paired. Three vertices give four segments,
  // 0-1, 1-2, 2-0, 0-1.
  const int32_t segments = open ? n - 1 : n + 1;
  int64_t total = 0;
  for (int32_t c = 0; c < segments; ++c) {
    const Vector2i& a = polygon[c % n];
    const Vector2i& b = polygon[(c + 1) % n];
    // Adds up exactly the number of codes that will be appended, so the limit is enforced before
    // any memory is reserved and the cast to int32_t below holds.
    total += std::max(std::llabs(int64_t(b.X) - a.X), std::llabs(int64_t(b.Y) - a.Y));
    if (total > MAX_OUTLINE_STEPS) return;
  }
  GridCodeList codes;
  codes.Reserve(int32_t(total));
  for (int32_t c = 0; c < segments; ++c) {
    const Vector2i& a = polygon[c % n];
    const Vector2i& b = polygon[(c + 1) % n];
    if (!Append_Line_Codes(a.X, a.Y, b.X, b.Y, codes)) return;
  }
  GridCellList first, second;
  Vector2i position = polygon[0];
  // Looks at every second cell, since each sweep also covers the columns before and after it. A
  // straight run from X = 0 is examined at 1 and 3, giving side columns 0 to 2 and 2 to 4, so
  // column 2 is listed twice. An odd last code has no partner and is not used.
  for (int32_t i = 0; i + 1 < codes.Get_Count(); i += 2) {
    position = Grid_Step(position, codes[i]);
    const int32_t pair[2] = {codes[i], codes[i + 1]};
    const int32_t turn = Turn_Index(pair);
    // A doubling back adds no side cells, but the position still takes both steps, or every later
    // cell would be displaced.
    if (turn != GRID_NO_TURN) Collect_Turn_Sides(position, turn, &first, &second, false);
    position = Grid_Step(position, codes[i + 1]);
  }
  // Each polygon vertex takes out its first remaining occurrence in each list: a cell
  // that is k vertices loses its first k occurrences.
  std::unordered_map<uint64_t, int32_t, Cell_Key_Hash> vertex_count;
  for (int32_t v = 0; v < n; ++v) ++vertex_count[Cell_Key(polygon[v])];
  auto drop_vertices = [&](const GridCellList& list) {
    // Copied for each list, so vertices dropped from first do not use up the counts meant for
    // second.
    std::unordered_map<uint64_t, int32_t, Cell_Key_Hash> pending = vertex_count;
    GridCellList kept;
    kept.Reserve(list.Get_Count());
    for (const Vector2i& c : list) {
      auto it = pending.find(Cell_Key(c));
      if (it != pending.end() && it->second > 0) {
        --it->second;
        continue;
      }
      kept.Add(c);
    }
    return kept;
  };
  first = drop_vertices(first);
  second = drop_vertices(second);
  // A cell found on both sides stays in first only. Sorted keys serve for the lookup alone; the
  // order and the repeats within each output list are kept.
  std::vector<uint64_t> in_first;
  in_first.reserve(size_t(first.Get_Count()));
  for (const Vector2i& c : first) in_first.push_back(Cell_Key(c));
  std::sort(in_first.begin(), in_first.end());
  GridCellList second_kept;
  second_kept.Reserve(second.Get_Count());
  for (const Vector2i& c : second)
    if (!std::binary_search(in_first.begin(), in_first.end(), Cell_Key(c))) second_kept.Add(c);
  if (left != nullptr) *left = first;
  if (right != nullptr) *right = second_kept;
}

// ---- line stepper and line walker ----------------------------------------------------

void GridLineStepper::Set(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  Done = false;
  const int64_t dx = std::llabs(int64_t(x1) - x0), dy = std::llabs(int64_t(y1) - y0);
  if (dx > INT32_HI || dy > INT32_HI) {
    Guard_First = 1;
    Guard_Last = 0;
    return;
  }
  // Swapping the axes lets one loop serve both cases; Next swaps them back on output.
  Steep = dx < dy;
  if (Steep) {
    std::swap(x0, y0);
    std::swap(x1, y1);
  }
  Start_Major = x0;
  Start_Minor = y0;
  End_Major = x1;
  End_Minor = y1;
  Delta_Major = int32_t(std::llabs(int64_t(x1) - x0));
  Delta_Minor = int32_t(std::llabs(int64_t(y1) - y0));
  Error = Delta_Major / 2;
  // The fallback of -1 for equal coordinates is harmless: with no minor difference the error never
  // drops below zero, and with no major difference the walk ends before it steps.
  Step_Major = x1 > x0 ? 1 : -1;
  Step_Minor = y1 > y0 ? 1 : -1;
  Major = x0;
  Minor = y0;
  Guard_First = 0;
  Guard_Last = Delta_Major;
}

// Writes the current cell first and then moves on, so the end cell is delivered before Done stops
// the walk. Once done, calls still write the end cell but return false; after a rejected Set the
// outputs are left untouched.
bool GridLineStepper::Next(int32_t& x, int32_t& y) {
  if (Guard_First > Guard_Last) return false;
  if (Steep) {
    x = Minor;
    y = Major;
  } else {
    x = Major;
    y = Minor;
  }
  if (Done) return false;
  if (Major == End_Major && Minor == End_Minor) {
    Done = true;
    return true;
  }
  // Error stays within 0 to Delta_Major because Delta_Minor is never larger than Delta_Major. From
  // (0, 0) to (5, 2) it runs 2, 0, 3, 1, 4, 2, and Y rises on the moves to X = 2 and X = 4.
  int64_t error = int64_t(Error) - Delta_Minor;
  if (error < 0) {
    Minor = int32_t(int64_t(Minor) + Step_Minor);
    error += Delta_Major;
  }
  Error = int32_t(error);
  Major = int32_t(int64_t(Major) + Step_Major);
  return true;
}

// Gives the same cells for a line whichever end it starts from. A line running toward smaller Y,
// or toward smaller X along a row, is stepped from its other end, stored and reversed; the rest
// are stepped as Next is called, without using Cells.
bool LineCellWalker::Set(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  if (std::max(std::llabs(int64_t(x1) - x0), std::llabs(int64_t(y1) - y0)) + 1 > MAX_STEPS) {
    Replay = false;
    Cells.Resize(0);
    Cursor = 0;
    Done = false;
    Guard_First = 1;
    Guard_Last = 0;
    return false;
  }
  Replay = y0 > y1 || (y0 == y1 && x0 > x1);
  if (Replay) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  GridLineStepper::Set(x0, y0, x1, y1);
  if (!Replay) return true;
  Cells.Resize(0);
  Cells.Reserve(Delta_Major);
  // The base class's Next is called by name because Replay is already set: this class's own Next
  // would read from Cells while they are being filled.
  int32_t x = 0, y = 0;
  while (GridLineStepper::Next(x, y)) Cells.Add(Vector2i(x, y));
  std::reverse(Cells.begin(), Cells.end());
  Cursor = 0;
  return true;
}

// Leaves a one-cell line behind, so the next call of Next yields (0, 0) once before the walk ends.
void LineCellWalker::Reset() {
  Set(0, 0, 0, 0);
  Cells.Resize(0);
}

bool LineCellWalker::Next_Replay(int32_t& x, int32_t& y) {
  if (Cursor >= uint32_t(Cells.Get_Count())) return false;
  x = Cells[int32_t(Cursor)].X;
  y = Cells[int32_t(Cursor)].Y;
  ++Cursor;
  return true;
}

bool LineCellWalker::Next(int32_t& x, int32_t& y) {
  return Replay ? Next_Replay(x, y) : GridLineStepper::Next(x, y);
}

// ---- circles and discs ---------------------------------------------------------------

void Add_Points_4(GridCellList& cells, int32_t cx, int32_t cy, int32_t x, int32_t y) {
  cells.Add(Vector2i(cx + x, cy + y));
  if (x != 0) cells.Add(Vector2i(cx - x, cy + y));
  if (y != 0) cells.Add(Vector2i(cx + x, cy - y));
  if (x != 0 && y != 0) cells.Add(Vector2i(cx - x, cy - y));
}

void Add_Points_8(GridCellList& cells, int32_t cx, int32_t cy, int32_t x, int32_t y) {
  Add_Points_4(cells, cx, cy, x, y);
  Add_Points_4(cells, cx, cy, y, x);
}

namespace {

// Whether every cell within |r| of the centre (on each axis) is an int32 cell.
bool Box_Fits(int32_t cx, int32_t cy, int32_t r) {
  const int64_t ar = std::llabs(int64_t(r));
  return Fits_Int32(int64_t(cx) - ar) && Fits_Int32(int64_t(cx) + ar) && Fits_Int32(int64_t(cy) - ar) &&
         Fits_Int32(int64_t(cy) + ar);
}

}  // namespace

// Walks one octant from the top and mirrors every point. For r = 3 it visits (0, 3) and (1, 3),
// then closes with (2, 2), 16 cells in all. Cells are cleared first, so a false result leaves Next
// with nothing to give. A radius of zero gives the centre alone, a negative one the two cells at
// that distance above and below it.
bool CircleOutlineCells::Build(int32_t cx, int32_t cy, int32_t r, bool thicken) {
  Cells.Resize(0);
  Cursor = 0;
  // Steps of the octant walk: at most r / sqrt(2) + 2, each of 8 cells (16 thickened).
  const int64_t steps = int64_t(std::llabs(int64_t(r)) * 0.7072) + 2;
  if (!Box_Fits(cx, cy, r) || steps * (thicken ? 16 : 8) + 4 > MAX_STEPS) return false;
  Cells.Reserve(int32_t(std::max<int64_t>(7 * int64_t(r), 4)));
  if (r <= 0) {
    Add_Points_4(Cells, cx, cy, 0, r);
    return true;
  }
  // Throughout the walk err equals x * x + y * y - r * r - r. Y therefore drops once the point is
  // about half a cell outside the radius, without any square root.
  int64_t x = 0, y = r, err = -int64_t(r);
  for (;;) {
    Add_Points_8(Cells, cx, cy, int32_t(x), int32_t(y));
    const int64_t xp = x, yp = y;
    err += 2 * x + 1;
    ++x;
    if (err >= 0) {
      err -= 2 * yp - 1;
      // Before a diagonal step the cell just inside is added, so the outline stays joined by cell
      // sides and not only by corners: from (1, 3) to (2, 2) it adds (1, 2). The tests on a and b
      // leave out mirror images that would coincide.
      if (thicken) {
        const int32_t a = int32_t(xp), b = int32_t(yp);
        Cells.Add(Vector2i(cx + a, cy + b - 1));
        if (a != 0) Cells.Add(Vector2i(cx - a, cy + b - 1));
        if (b != 1) Cells.Add(Vector2i(cx + a, cy - b + 1));
        if (a != 0 && b != 1) Cells.Add(Vector2i(cx - a, cy - b + 1));
        Cells.Add(Vector2i(cx + b - 1, cy + a));
        if (b != 1) Cells.Add(Vector2i(cx - b + 1, cy + a));
        if (a != 0) Cells.Add(Vector2i(cx + b - 1, cy - a));
        if (b != 1 && a != 0) Cells.Add(Vector2i(cx - b + 1, cy - a));
      }
      --y;
    }
    if (x >= y) {
      // Called with four points, as swapping equal coordinates would only repeat them. Where x has
      // passed y, as for r = 1, these cells are already in the list.
      Add_Points_4(Cells, cx, cy, int32_t(x), int32_t(y));
      return true;
    }
  }
}

void CircleOutlineCells::Reset() {
  Build(0, 0, 0, false);
  Cells.Resize(0);
}

// At the end both outputs become -1, which can also be a real cell, so callers must go by the
// result.
bool CircleOutlineCells::Next(int32_t& x, int32_t& y) {
  if (Cursor >= uint32_t(Cells.Get_Count())) {
    x = y = -1;
    return false;
  }
  x = Cells[int32_t(Cursor)].X;
  y = Cells[int32_t(Cursor)].Y;
  ++Cursor;
  return true;
}

// Lists a disc as vertical spans, one column with its first and last row each. Cells and Span_Ends
// are parallel lists and must grow together. A radius of zero or less succeeds with no spans.
bool DiscSpanCells::Build(int32_t cx, int32_t cy, int32_t r) {
  Cells.Resize(0);
  Span_Ends.Resize(0);
  Center_X = cx;
  Center_Y = cy;
  Last_Column = -1;
  Cursor = 0;
  // Up to four spans per column pair step and a few repeats: 2r + 8 bounds them.
  if (!Box_Fits(cx, cy, r) || 2 * std::llabs(int64_t(r)) + 8 > MAX_STEPS) return false;
  if (r <= 0) return true;
  Cells.Reserve(2 * r + 1);
  Span_Ends.Reserve(2 * r + 1);
  int64_t x = 0, y = r, d = 3 - 2 * int64_t(r);
  while (y > x) {
    Add_Columns(int32_t(x), int32_t(y));
    const int64_t y2 = d >= 0 ? y - 1 : y;
    if (x + 1 == y2) Add_Columns(int32_t(x + 1), int32_t(y2));
    d = d < 0 ? d + 4 * x + 6 : d + 4 * x + 10 - 4 * y;
    ++x;
    y = y2;
  }
  Add_Columns(int32_t(x), int32_t(y));
  return true;
}

void DiscSpanCells::Add_Columns(int32_t x, int32_t y) {
  auto span = [&](int32_t column, int32_t first, int32_t last) {
    Cells.Add(Vector2i(column, first));
    Span_Ends.Add(last);
  };
  const int32_t cx = Center_X, cy = Center_Y;
  // While y stays the same over several x, Last_Column keeps the wide pair from being added again.
  // For r = 3, (0, 3) adds columns 0 and 3 either side, and (1, 3) then adds only the columns at
  // distance 1.
  if (x != Last_Column) {
    span(cx + x, cy - y, cy + y);
    if (x != 0) span(cx - x, cy - y, cy + y);
  }
  if (y == x || y == Last_Column) return;
  span(cx - y, cy - x, cy + x);
  span(cx + y, cy - x, cy + x);
  Last_Column = y;
}

bool DiscSpanCells::Next(Vector2i& cell, int32_t& span_end) {
  if (Cursor >= uint32_t(Cells.Get_Count())) return false;
  cell = Cells[int32_t(Cursor)];
  span_end = Span_Ends[int32_t(Cursor)];
  ++Cursor;
  return true;
}

// ---- enclosed-cell fill --------------------------------------------------------------

void Fill_Enclosed_Cells(const GridCellList& outline, GridCellList* out, bool include_outline) {
  if (out != nullptr) out->Resize(0);
  if (outline.Get_Count() == 0 || outline.Get_Count() > MAX_OUTLINE_CELLS) return;
  std::vector<Vector2i> s(outline.begin(), outline.end());
  std::sort(s.begin(), s.end(), [](const Vector2i& a, const Vector2i& b) { return a.Y < b.Y || (a.Y == b.Y && a.X < b.X); });
  s.erase(std::unique(s.begin(), s.end()), s.end());
  int64_t min_x = s[0].X, max_x = s[0].X;
  const int64_t min_y = s.front().Y, max_y = s.back().Y;
  for (const Vector2i& c : s) {
    min_x = std::min<int64_t>(min_x, c.X);
    max_x = std::max<int64_t>(max_x, c.X);
  }
  // Each side is tested first, so the product of two sides cannot overflow 64 bits.
  if (max_x - min_x + 1 > MAX_FILL_BOX || max_y - min_y + 1 > MAX_FILL_BOX ||
      (max_x - min_x + 1) * (max_y - min_y + 1) > MAX_FILL_BOX)
    return;

  // The box with a one-cell margin: 0 free, 1 outline, 2 pushed by the running fill,
  // 3 reached by an abandoned fill (its whole pocket leaks out of the box).
  const int64_t w = max_x - min_x + 3, h = max_y - min_y + 3;
  std::vector<uint8_t> mark(size_t(w * h), 0);
  auto index = [&](int64_t x, int64_t y) { return size_t((y - min_y + 1) * w + (x - min_x + 1)); };
  for (const Vector2i& c : s) mark[index(c.X, c.Y)] = 1;

  GridCellList filled;
  bool success = false;
  for (size_t i = 0; i < s.size() && !success;) {
    size_t j = i;
    while (j < s.size() && s[j].Y == s[i].Y) ++j;
    const size_t row_start = i;
    i = j;
    // Only the gap between the first two outline cells of a row is tried, and it needs a free cell
    // in it. Cells at X = 2 and 7 give the seed 4.
    if (j - row_start < 2 || int64_t(s[row_start + 1].X) - s[row_start].X < 2) continue;
    const Vector2i seed(int32_t((int64_t(s[row_start].X) + s[row_start + 1].X) / 2), s[row_start].Y);
    if (mark[index(seed.X, seed.Y)] != 0) continue;  // reached by an abandoned fill
    filled.Resize(0);
    std::vector<Vector2i> stack{seed};
    std::vector<size_t> touched{index(seed.X, seed.Y)};
    mark[touched.back()] = 2;
    bool leaked = false;
    while (!stack.empty()) {
      const Vector2i c = stack.back();
      stack.pop_back();
      // Tested before the neighbours are looked up: a cell in the margin has neighbours beyond the
      // mark array.
      if (c.X < min_x || c.X > max_x || c.Y < min_y || c.Y > max_y) {
        leaked = true;
        break;
      }
      const int64_t nb[4][2] = {{c.X, int64_t(c.Y) + 1}, {c.X, int64_t(c.Y) - 1}, {int64_t(c.X) - 1, c.Y},
                                {int64_t(c.X) + 1, c.Y}};
      for (const auto& n : nb) {
        uint8_t& m = mark[index(n[0], n[1])];
        if (m == 3) {
          leaked = true;
          break;
        }
        if (m != 0) continue;
        // Marked when pushed, not when popped, so no cell enters the stack twice.
        m = 2;
        touched.push_back(index(n[0], n[1]));
        stack.push_back(Vector2i(int32_t(n[0]), int32_t(n[1])));
      }
      if (leaked) break;
      filled.Add(c);
    }
    if (leaked) {
      // All cells touched are connected to the leak, so a later fill that meets one can stop at
      // once, and no cell is explored twice over all the attempts.
      for (size_t k : touched) mark[k] = 3;
      continue;
    }
    success = true;
  }
  if (out == nullptr) return;
  if (success) *out = filled;
  // The outline is added even when no pocket was found, in its given order and with its repeats.
  if (include_outline)
    for (const Vector2i& c : outline) out->Add(c);
}

// ---- float walker --------------------------------------------------------------------

namespace {

// A float whose floor is an int32 value.
bool Floor_Fits_Int32(float v) { return std::isfinite(v) && v >= -2147483648.0f && v < 2147483648.0f; }

// Whether a coordinate moving by step has gone beyond the end's floor.
bool Passed(float v, float step, float end_floor) {
  // A zero step fails both tests, so a walk along one axis is judged by that axis alone.
  return (step > 0.0f && std::floor(v) > end_floor) || (step < 0.0f && std::floor(v) < end_floor);
}

}  // namespace

// Done is set before the checks, so a rejected walk yields nothing. Cells near the top of the
// int32 range are refused: 2147483647 rounds to 2147483648 in float. Equal start and end cells
// leave Step at zero and yield a single cell.
bool FloatGridWalker::Set(int32_t a, int32_t b, int32_t c, int32_t d, float step) {
  Start = Vector2(float(a) + 0.5f, float(b) + 0.5f);
  End = Vector2(float(c) + 0.5f, float(d) + 0.5f);
  Current = Start;
  Step = Vector2();
  Done = true;
  Advances = 0;
  Advance_Limit = 0;
  if (!std::isfinite(step) || !(step >= FLOAT_GRID_WALKER_MIN_STEP) || step > 1.0f) return false;
  for (float v : {Start.X, Start.Y, End.X, End.Y})
    if (!Floor_Fits_Int32(v)) return false;
  const Vector2 delta = End - Start;
  const float length = delta.Length();
  if (length > 0.0f) Step = delta * (step / length);
  // A coordinate that moves gains at least half its step component each time (the sum
  // is rounded to the nearest float), and it covers at most |d| + 3 before it has passed
  // the end cell's column or row, where the walk ends: 2 (|d| + 3) / |step| advances
  // each. The limit is twice that, so no walk that reaches its end cell comes near it;
  // below 2^48 for any two int32 cells.
  Advance_Limit = 2;
  const float moves[2][2] = {{Step.X, End.X - Start.X}, {Step.Y, End.Y - Start.Y}};
  for (const auto& m : moves)
    if (m[0] != 0.0f)
      Advance_Limit += uint64_t(4.0 * (std::fabs(double(m[1])) + 3.0) / std::fabs(double(m[0]))) + 1;
  Done = false;
  return true;
}

bool FloatGridWalker::Next(int32_t& x, int32_t& y) {
  if (Done) return false;
  if (!Floor_Fits_Int32(Current.X) || !Floor_Fits_Int32(Current.Y)) {
    Done = true;
    return false;
  }
  x = int32_t(Current.X);
  y = int32_t(Current.Y);
  // Floors are whole numbers, so the small tolerance amounts to equality.
  if (std::fabs(std::floor(Current.X) - std::floor(End.X)) <= 1e-4f &&
      std::fabs(std::floor(Current.Y) - std::floor(End.Y)) <= 1e-4f) {
    Done = true;
    return true;
  }
  const float fx = std::floor(Current.X), fy = std::floor(Current.Y);
  const float end_x = std::floor(End.X), end_y = std::floor(End.Y);
  for (;;) {
    const Vector2 moved = Current + Step;
    // At large coordinates a small step can round away entirely, and without this test the loop
    // would wait for the advance limit. Ending here still returns true, as the outputs already
    // hold a cell; the next call returns false.
    if (moved == Current || Advances >= Advance_Limit) {
      Done = true;
      break;
    }
    ++Advances;
    Current = moved;
    // Each coordinate only moves in its step's direction: once one has passed the end
    // cell's column or row the walk can never enter the end cell.
    if (Passed(Current.X, Step.X, end_x) || Passed(Current.Y, Step.Y, end_y)) {
      Done = true;
      break;
    }
    // Keeps adding steps until the floor changes on either axis, since several steps may fall
    // within one cell.
    if (std::fabs(std::floor(Current.X) - fx) > 1e-4f || std::fabs(std::floor(Current.Y) - fy) > 1e-4f) break;
  }
  return true;
}
