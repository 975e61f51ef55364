// Integer grid code: eight-neighbour direction codes and their turns, grid lines as code
// runs, the cells beside an outline, an incremental line stepper, cell rasterisers (line,
// circle outline, disc spans), the fill of an enclosed outline and the cell walkers.
//
// Direction codes (bit set, Y up): 1 (0, +1), 2 (0, -1), 4 (-1, 0), 8 (+1, 0),
// 9 (+1, +1), 10 (+1, -1), 5 (-1, +1), 6 (-1, -1). Code lists are int32 arrays, cell
// lists arrays of Vector2i.
//
// Size limits: differences are taken in 64 bits; a line of more than 2^20 steps, a circle
// or disc whose cells would leave int32 or number over 2^20 is refused before anything
// is reserved (the bool results). The outline sides give nothing for an outline of more
// than 2^20 steps in all (every segment walked counted). The fill gives nothing for more
// than 2^16 outline cells or a bounding box of more than 2^22 cells.
//
// Thread safety: values belong to their owner; the functions are pure.
#pragma once

#include <cstdint>

#include "KWCore/DynamicArray.h"
#include "KWMath/Vector.h"

using GridCodeList = DynamicArrayClass<int32_t>;
using GridCellList = DynamicArrayClass<Vector2i>;

inline constexpr int32_t GRID_NO_TURN = 56;
// The 56 (incoming, outgoing) code pairs of two consecutive steps; index 56 is no turn.
extern const int32_t Turn_Pairs[56][2];

// Swaps bit 1 with bit 2 and bit 4 with bit 8.
constexpr int32_t Reverse(int32_t code) { return ((code >> 1) & 5) | ((code & 5) << 1); }
// 1 -> 9 -> 8 -> 10 -> 2 -> 6 -> 4 -> 5 -> 1; anything else (0 included) stays.
int32_t Turn_Clockwise_45(int32_t code);
// The inverse cycle.
int32_t Turn_Counter_Clockwise_45(int32_t code);
int32_t Turn_Index(const int32_t pair[2]);
// The cell moved one step by the code.
Vector2i Grid_Step(const Vector2i& cell, int32_t code);

// Appends the steps from (x0, y0) to (x1, y1); false, nothing appended, for more than
// 2^20 steps.
bool Append_Line_Codes(int32_t x0, int32_t y0, int32_t x1, int32_t y1, GridCodeList& codes);

// Cells on both sides of the outline of a polygon (open: without the closing segment).
// Turns are looked at after every second step only. Nothing when a segment is refused or
// the outline's segments (the closing one and the first one again included when closed)
// take more than 2^20 steps together.
void Collect_Outline_Sides(const GridCellList& polygon, GridCellList* left, GridCellList* right, bool open);

// Cells on both sides of the turn at cell; nothing for an index outside 0-55.
void Collect_Turn_Sides(const Vector2i& cell, int32_t turn_index, GridCellList* first, GridCellList* second,
                        bool include_diagonals);

// Bresenham stepper handing out every point from the start through the end once.
struct GridLineStepper {
  GridLineStepper() = default;
  GridLineStepper(int32_t x0, int32_t y0, int32_t x1, int32_t y1) { Set(x0, y0, x1, y1); }

  // A difference beyond int32 leaves a stepper that answers false and writes nothing.
  void Set(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  // The current point and true while stepping; once Done, the end again and false.
  bool Next(int32_t& x, int32_t& y);
  bool Next(Vector2i& cell) { return Next(cell.X, cell.Y); }

  bool Done = false;
  bool Steep = false;
  int32_t Start_Major = 0, Start_Minor = 0;
  int32_t End_Major = 0, End_Minor = 0;
  int32_t Delta_Major = 0, Delta_Minor = 0;
  int32_t Error = 0;
  int32_t Step_Major = 0, Step_Minor = 0;
  int32_t Major = 0, Minor = 0;
  int32_t Guard_First = 0, Guard_Last = 0;
};

// A line always rasterised upward (on a row: rightward), replayed backwards when the
// caller asked for the other direction: both directions give the same cells.
class LineCellWalker : public GridLineStepper {
 public:
  LineCellWalker() {
    Set(0, 0, 0, 0);
    Reset();
  }
  LineCellWalker(int32_t x0, int32_t y0, int32_t x1, int32_t y1) { Set(x0, y0, x1, y1); }

  // False (no cells, Next false) for a line of more than 2^20 cells.
  bool Set(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  void Reset();
  bool Next(int32_t& x, int32_t& y);
  // Replays Cells only.
  bool Next_Replay(int32_t& x, int32_t& y);
  uint32_t Get_Size() const { return uint32_t(Cells.Get_Count()) * 8u; }

  bool Replay = false;
  GridCellList Cells;
  uint32_t Cursor = 0;
};

void Add_Points_4(GridCellList& cells, int32_t cx, int32_t cy, int32_t x, int32_t y);
void Add_Points_8(GridCellList& cells, int32_t cx, int32_t cy, int32_t x, int32_t y);

// Midpoint circle outline (optionally thickened against diagonal gaps); cells may repeat.
class CircleOutlineCells {
 public:
  CircleOutlineCells() {
    Build(0, 0, 0, false);
    Reset();
  }
  CircleOutlineCells(int32_t cx, int32_t cy, int32_t r, bool thicken) { Build(cx, cy, r, thicken); }

  // False, no cells, when the cells would leave int32 or number over 2^20.
  bool Build(int32_t cx, int32_t cy, int32_t r, bool thicken);
  void Reset();
  // At the end (-1, -1) and false.
  bool Next(int32_t& x, int32_t& y);
  uint32_t Get_Size() const { return uint32_t(Cells.Get_Count()) * 8u; }

  GridCellList Cells;
  uint32_t Cursor = 0;
};

// Column spans of a filled disc: a span covers rows Cells[i].Y .. Span_Ends[i] in column
// Cells[i].X. Spans may repeat. A radius <= 0 gives none.
class DiscSpanCells {
 public:
  DiscSpanCells(int32_t cx, int32_t cy, int32_t r) { Build(cx, cy, r); }

  // False, no spans, when the cells would leave int32 or the spans number over 2^20.
  bool Build(int32_t cx, int32_t cy, int32_t r);
  bool Next(Vector2i& cell, int32_t& span_end);

  GridCellList Cells;
  DynamicArrayClass<int32_t> Span_Ends;
  int32_t Center_X = 0, Center_Y = 0;
  int32_t Last_Column = -1;
  uint32_t Cursor = 0;

 private:
  void Add_Columns(int32_t x, int32_t y);
};

// The cells enclosed by the outline, filled from the first row seed whose fill stays in
// the outline's bounding box, in fill order; then the outline itself when asked.
void Fill_Enclosed_Cells(const GridCellList& outline, GridCellList* out, bool include_outline);

// The shortest step a FloatGridWalker takes: each cell then costs at most about 1,450
// advances.
inline constexpr float FLOAT_GRID_WALKER_MIN_STEP = 1.0f / 1024;

// Walks cell centres from one cell to another in steps of the given length
// (FLOAT_GRID_WALKER_MIN_STEP <= s <= 1), handing out each cell it enters (integer parts
// of the position, toward zero). Each added step is rounded to the position's float
// grid, so far from the origin a step may add more or less than its length. The walk
// ends in the end cell, or where a step no longer moves the position, or once a
// coordinate has passed the end cell's column or row in its direction (rounding can
// carry a walk past the end cell, which it then never enters). A coordinate that moves
// gains at least half its step component each time, so a walk advances at most
// 2 (|dx| + 3) / |step x| + 2 (|dy| + 3) / |step y| times; Advance_Limit holds twice
// that and ends a walk that would reach it.
class FloatGridWalker {
 public:
  FloatGridWalker() = default;
  FloatGridWalker(int32_t a, int32_t b, int32_t c, int32_t d, float step) {
    Current = Vector2();
    Set(a, b, c, d, step);
  }
  // False, and a walker that hands out nothing, for a step that is not finite or not in
  // [FLOAT_GRID_WALKER_MIN_STEP, 1], or cells whose centres do not convert back to int32.
  bool Set(int32_t a, int32_t b, int32_t c, int32_t d, float step);
  bool Next(int32_t& x, int32_t& y);

  Vector2 Start, End, Current, Step;
  bool Done = true;
  // Steps added so far, and a bound on them that no walk comes near (see above).
  uint64_t Advances = 0;
  uint64_t Advance_Limit = 0;
};
