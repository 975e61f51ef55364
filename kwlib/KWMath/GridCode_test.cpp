#include "KWMath/GridCode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/TestDeadlines.h"

namespace {

constexpr int32_t I32_MIN = std::numeric_limits<int32_t>::min();
constexpr int32_t I32_MAX = std::numeric_limits<int32_t>::max();

std::vector<int32_t> Codes(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  GridCodeList list;
  EXPECT_TRUE(Append_Line_Codes(x0, y0, x1, y1, list));
  return std::vector<int32_t>(list.begin(), list.end());
}

std::vector<std::pair<int32_t, int32_t>> Cells(const GridCellList& list) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const Vector2i& c : list) out.emplace_back(c.X, c.Y);
  return out;
}

TEST(GridCodeTest, CodeTurnsAndTable) {
  EXPECT_EQ(Reverse(9), 6);
  EXPECT_EQ(Reverse(1), 2);
  EXPECT_EQ(Reverse(8), 4);
  EXPECT_EQ(Turn_Clockwise_45(1), 9);
  EXPECT_EQ(Turn_Counter_Clockwise_45(9), 1);
  EXPECT_EQ(Turn_Clockwise_45(0), 0);
  const int32_t codes[8] = {1, 2, 4, 8, 9, 10, 5, 6};
  for (int32_t c : codes) {
    EXPECT_EQ(Turn_Counter_Clockwise_45(Turn_Clockwise_45(c)), c);
    EXPECT_EQ(Reverse(Reverse(c)), c);
  }
  const int32_t reversal[2] = {1, 2};
  EXPECT_EQ(Turn_Index(reversal), GRID_NO_TURN);
  // Every ordered pair but the eight reversals appears once.
  std::set<std::pair<int32_t, int32_t>> seen;
  for (const auto& p : Turn_Pairs) {
    EXPECT_NE(p[1], Reverse(p[0]));
    EXPECT_TRUE(seen.insert({p[0], p[1]}).second);
    EXPECT_EQ(Turn_Index(p), int32_t(&p - Turn_Pairs));
  }
  EXPECT_EQ(seen.size(), 56u);
}

TEST(GridCodeTest, LineCodesEdgeCases) {
  EXPECT_EQ(Codes(0, 0, 3, 1), (std::vector<int32_t>{8, 9, 8}));
  EXPECT_EQ(Codes(3, 1, 0, 0), (std::vector<int32_t>{4, 6, 4}));
  EXPECT_EQ(Codes(0, 0, 0, -3), (std::vector<int32_t>{2, 2, 2}));
  EXPECT_TRUE(Codes(4, 4, 4, 4).empty());
  // Existing codes are kept; a refused line appends nothing.
  GridCodeList list;
  list.Add(77);
  EXPECT_TRUE(Append_Line_Codes(3, 1, 0, 0, list));
  EXPECT_EQ(list[0], 77);
  EXPECT_FALSE(Append_Line_Codes(I32_MIN, 0, I32_MAX, 0, list));
  EXPECT_FALSE(Append_Line_Codes(0, 0, 0, (1 << 20) + 1, list));
  EXPECT_EQ(list.Get_Count(), 4);
}

TEST(GridCodeTest, AllLinesInABoxWalkCloseToTheLine) {
  for (int32_t x0 = 0; x0 < 9; ++x0)
    for (int32_t y0 = 0; y0 < 9; ++y0)
      for (int32_t x1 = 0; x1 < 9; ++x1)
        for (int32_t y1 = 0; y1 < 9; ++y1) {
          const std::vector<int32_t> codes = Codes(x0, y0, x1, y1);
          const int32_t dx = x1 - x0, dy = y1 - y0;
          ASSERT_EQ(int32_t(codes.size()), std::max(std::abs(dx), std::abs(dy)));
          Vector2i p(x0, y0);
          for (int32_t c : codes) {
            p = Grid_Step(p, c);
            // Distance along the minor axis from the ideal line.
            if (std::abs(dx) >= std::abs(dy)) {
              const double ideal = y0 + double(dy) * (p.X - x0) / dx;
              ASSERT_LE(std::fabs(p.Y - ideal), 0.5 + 1e-9);
            } else {
              const double ideal = x0 + double(dx) * (p.Y - y0) / dy;
              ASSERT_LE(std::fabs(p.X - ideal), 0.5 + 1e-9);
            }
          }
          ASSERT_EQ(p, Vector2i(x1, y1));

          LineCellWalker forward(x0, y0, x1, y1), backward(x1, y1, x0, y0);
          std::vector<std::pair<int32_t, int32_t>> a, b;
          int32_t x = 0, y = 0;
          while (forward.Next(x, y)) a.emplace_back(x, y);
          while (backward.Next(x, y)) b.emplace_back(x, y);
          std::reverse(b.begin(), b.end());
          ASSERT_EQ(a, b);
          ASSERT_EQ(a.front(), std::make_pair(x0, y0));
          ASSERT_EQ(a.back(), std::make_pair(x1, y1));
        }
}

TEST(GridCodeTest, StepperFieldsDoneAndRefusal) {
  GridLineStepper s(0, 0, 2, 5);
  EXPECT_TRUE(s.Steep);
  EXPECT_EQ(s.Delta_Major, 5);
  EXPECT_EQ(s.Delta_Minor, 2);
  EXPECT_EQ(s.Error, 2);
  EXPECT_EQ(s.Guard_Last, 5);
  int32_t x = 0, y = 0, calls = 0;
  while (s.Next(x, y)) ++calls;
  EXPECT_EQ(calls, 6);
  x = y = -9;
  EXPECT_FALSE(s.Next(x, y));  // Done: the end again
  EXPECT_EQ(x, 2);
  EXPECT_EQ(y, 5);

  GridLineStepper wide(I32_MIN, 0, I32_MAX, 0);
  x = y = 7;
  EXPECT_FALSE(wide.Next(x, y));
  EXPECT_EQ(x, 7);
  EXPECT_EQ(y, 7);
  // The widest accepted difference steps without overflow.
  GridLineStepper edge(0, I32_MAX, 3, 0);
  Vector2i c;
  ASSERT_TRUE(edge.Next(c));
  EXPECT_EQ(c, Vector2i(0, I32_MAX));
  ASSERT_TRUE(edge.Next(c));
  EXPECT_EQ(c.Y, I32_MAX - 1);
}

TEST(GridCodeTest, LineCellWalkerEdgeCases) {
  LineCellWalker w(3, 1, 0, 0);
  EXPECT_TRUE(w.Replay);
  EXPECT_EQ(Cells(w.Cells), (std::vector<std::pair<int32_t, int32_t>>{{3, 1}, {2, 1}, {1, 0}, {0, 0}}));
  EXPECT_EQ(w.Get_Size(), 32u);
  LineCellWalker up(0, 0, 3, 1);
  EXPECT_FALSE(up.Replay);
  EXPECT_EQ(up.Cells.Get_Count(), 0);
  LineCellWalker point(2, 5, 2, 5);
  EXPECT_FALSE(point.Replay);
  LineCellWalker row(5, 2, 1, 2);
  EXPECT_TRUE(row.Replay);
  EXPECT_EQ(Cells(row.Cells), (std::vector<std::pair<int32_t, int32_t>>{{5, 2}, {4, 2}, {3, 2}, {2, 2}, {1, 2}}));
  int32_t x, y, n = 0;
  while (row.Next(x, y)) ++n;
  EXPECT_EQ(n, 5);

  LineCellWalker big;
  EXPECT_FALSE(big.Set(0, 0, 0, 1 << 21));
  EXPECT_FALSE(big.Next(x, y));
  EXPECT_FALSE(big.Set(I32_MAX, I32_MAX, I32_MIN, I32_MIN));
  EXPECT_EQ(big.Cells.Get_Count(), 0);
  EXPECT_FALSE(big.Next(x, y));
}

TEST(GridCodeTest, TurnSidesAndOutlineSides) {
  GridCellList first, second;
  const int32_t pair[2] = {1, 8};
  Collect_Turn_Sides(Vector2i(10, 10), Turn_Index(pair), &first, &second, true);
  EXPECT_EQ(Cells(first), (std::vector<std::pair<int32_t, int32_t>>{{11, 9}}));
  EXPECT_GT(second.Get_Count(), 0);
  GridCellList none;
  Collect_Turn_Sides(Vector2i(0, 0), 56, &none, &none, true);
  Collect_Turn_Sides(Vector2i(0, 0), -1, &none, &none, false);
  EXPECT_EQ(none.Get_Count(), 0);

  GridCellList one, left, right;
  one.Add(Vector2i(1, 1));
  Collect_Outline_Sides(one, &left, &right, false);
  EXPECT_EQ(left.Get_Count() + right.Get_Count(), 0);
  GridCellList square;
  for (const Vector2i& c : {Vector2i(0, 0), Vector2i(6, 0), Vector2i(6, 6), Vector2i(0, 6)}) square.Add(c);
  Collect_Outline_Sides(square, nullptr, nullptr, false);
  Collect_Outline_Sides(square, &left, &right, false);
  ASSERT_GT(left.Get_Count(), 0);
  ASSERT_GT(right.Get_Count(), 0);
  // Along a counter-clockwise outline the first side is the outer one: every first-side
  // cell lies outside the square, every second-side cell within it.
  for (const Vector2i& c : left) EXPECT_TRUE(c.X < 0 || c.X > 6 || c.Y < 0 || c.Y > 6) << c.X << "," << c.Y;
  for (const Vector2i& c : right) EXPECT_TRUE(c.X >= 0 && c.X <= 6 && c.Y >= 0 && c.Y <= 6) << c.X << "," << c.Y;
  for (const Vector2i& c : right) EXPECT_EQ(std::count(left.begin(), left.end(), c), 0);

  GridCellList wide;
  wide.Add(Vector2i(0, 0));
  wide.Add(Vector2i(1 << 21, 0));
  left.Resize(0);
  right.Resize(0);
  Collect_Outline_Sides(wide, &left, &right, true);
  EXPECT_EQ(left.Get_Count() + right.Get_Count(), 0);
}

TEST(GridCodeTest, CircleOutlineEdgeCases) {
  CircleOutlineCells c(0, 0, 1, false);
  EXPECT_EQ(Cells(c.Cells), (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {0, -1}, {1, 0}, {-1, 0}, {1, 0}, {-1, 0}}));
  CircleOutlineCells thick(0, 0, 1, true);
  ASSERT_EQ(thick.Cells.Get_Count(), 8);
  EXPECT_EQ(thick.Cells[4], Vector2i(0, 0));
  EXPECT_EQ(thick.Cells[5], Vector2i(0, 0));
  CircleOutlineCells zero(3, 4, 0, false);
  EXPECT_EQ(Cells(zero.Cells), (std::vector<std::pair<int32_t, int32_t>>{{3, 4}}));
  CircleOutlineCells negative(0, 0, -2, false);
  EXPECT_EQ(Cells(negative.Cells), (std::vector<std::pair<int32_t, int32_t>>{{0, -2}, {0, 2}}));
  // Replay: three stored cells, then the end marker.
  CircleOutlineCells three;
  EXPECT_EQ(three.Cells.Get_Count(), 0);
  for (const Vector2i& v : {Vector2i(1, 1), Vector2i(2, 2), Vector2i(3, 3)}) three.Cells.Add(v);
  int32_t x, y, n = 0;
  while (three.Next(x, y)) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(x, -1);
  EXPECT_EQ(y, -1);
  EXPECT_EQ(three.Get_Size(), 24u);
  // Hostile sizes: refused with no cells.
  CircleOutlineCells huge(0, 0, I32_MAX, true);
  EXPECT_EQ(huge.Cells.Get_Count(), 0);
  EXPECT_FALSE(huge.Build(I32_MAX, 0, 5, false));
  EXPECT_FALSE(huge.Build(0, 0, I32_MIN, false));
  EXPECT_TRUE(huge.Build(I32_MAX - 5, I32_MIN + 5, 5, true));
}

TEST(GridCodeTest, DiscSpansEdgeCases) {
  using Span = std::tuple<int32_t, int32_t, int32_t>;
  auto spans = [](const DiscSpanCells& d) {
    std::set<Span> out;
    for (int32_t i = 0; i < d.Cells.Get_Count(); ++i) out.insert({d.Cells[i].X, d.Cells[i].Y, d.Span_Ends[i]});
    return out;
  };
  DiscSpanCells one(0, 0, 1);
  EXPECT_EQ(spans(one), (std::set<Span>{{0, -1, 1}, {-1, 0, 0}, {1, 0, 0}}));
  EXPECT_EQ(one.Cells.Get_Count(), 5);  // column 0 three times
  DiscSpanCells two(0, 0, 2);
  EXPECT_EQ(spans(two), (std::set<Span>{{0, -2, 2}, {-2, 0, 0}, {2, 0, 0}, {1, -2, 2}, {-1, -2, 2}}));
  DiscSpanCells zero(5, 5, 0);
  EXPECT_EQ(zero.Cells.Get_Count(), 0);
  Vector2i cell;
  int32_t end = 0, n = 0;
  while (one.Next(cell, end)) ++n;
  EXPECT_EQ(n, 5);
  DiscSpanCells huge(0, 0, I32_MAX);
  EXPECT_EQ(huge.Cells.Get_Count(), 0);
  EXPECT_FALSE(huge.Build(I32_MIN, 0, 3));
}

TEST(GridCodeTest, CirclesAndDiscsUpTo200) {
  for (int32_t r = 1; r <= 200; ++r) {
    const int32_t cx = 7, cy = -3;
    CircleOutlineCells outline(cx, cy, r, r % 2 == 0);
    for (const Vector2i& c : outline.Cells) {
      const double d = std::hypot(c.X - cx, c.Y - cy);
      ASSERT_LE(std::fabs(d - r), 1.0) << r;
    }
    DiscSpanCells disc(cx, cy, r);
    const int32_t side = 2 * r + 1;
    std::vector<bool> covered(size_t(side) * side, false);
    for (int32_t i = 0; i < disc.Cells.Get_Count(); ++i)
      for (int32_t y = disc.Cells[i].Y; y <= disc.Span_Ends[i]; ++y) {
        const int32_t x = disc.Cells[i].X;
        ASSERT_LE(std::hypot(x - cx, y - cy), r + 1.0) << r;
        covered[size_t(y - cy + r) * side + (x - cx + r)] = true;
      }
    for (int32_t x = cx - r; x <= cx + r; ++x)
      for (int32_t y = cy - r; y <= cy + r; ++y)
        if (std::hypot(x - cx, y - cy) <= r - 1.0) {
          ASSERT_TRUE(covered[size_t(y - cy + r) * side + (x - cx + r)]) << r << " " << x << "," << y;
        }
  }
}

GridCellList Square_Outline(int32_t x0, int32_t y0, int32_t size) {
  GridCellList out;
  for (int32_t y = y0; y < y0 + size; ++y)
    if (y == y0 || y == y0 + size - 1) {
      for (int32_t x = x0; x < x0 + size; ++x) out.Add(Vector2i(x, y));
    } else {
      out.Add(Vector2i(x0, y));
      out.Add(Vector2i(x0 + size - 1, y));
    }
  return out;
}

TEST(GridCodeTest, FillEdgeCases) {
  const GridCellList square = Square_Outline(0, 0, 5);
  ASSERT_EQ(square.Get_Count(), 16);
  GridCellList out;
  Fill_Enclosed_Cells(square, &out, false);
  EXPECT_EQ(out.Get_Count(), 9);
  for (const Vector2i& c : out) EXPECT_TRUE(c.X >= 1 && c.X <= 3 && c.Y >= 1 && c.Y <= 3);
  Fill_Enclosed_Cells(square, &out, true);
  ASSERT_EQ(out.Get_Count(), 25);
  for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(out[9 + i], square[i]);

  GridCellList gap;
  for (const Vector2i& c : square)
    if (c != Vector2i(4, 2)) gap.Add(c);
  Fill_Enclosed_Cells(gap, &out, false);
  EXPECT_EQ(out.Get_Count(), 0);
  Fill_Enclosed_Cells(gap, &out, true);
  EXPECT_EQ(out.Get_Count(), gap.Get_Count());

  GridCellList line;
  for (int32_t x = 0; x < 6; ++x) line.Add(Vector2i(x, 0));
  Fill_Enclosed_Cells(line, &out, false);
  EXPECT_EQ(out.Get_Count(), 0);
  Fill_Enclosed_Cells(GridCellList(), &out, true);
  EXPECT_EQ(out.Get_Count(), 0);
  Fill_Enclosed_Cells(square, nullptr, true);

  // Hostile: a box of over 2^22 cells or over 2^16 outline cells gives nothing.
  GridCellList far;
  far.Add(Vector2i(I32_MIN, I32_MIN));
  far.Add(Vector2i(I32_MAX, I32_MIN));
  far.Add(Vector2i(I32_MAX, I32_MAX));
  Fill_Enclosed_Cells(far, &out, true);
  EXPECT_EQ(out.Get_Count(), 0);
  const GridCellList big = Square_Outline(0, 0, (1 << 14) + 2);
  Fill_Enclosed_Cells(big, &out, true);
  EXPECT_EQ(out.Get_Count(), 0);
}

// Reference: the first row seed whose plain flood over an array stays in the box.
std::set<std::pair<int32_t, int32_t>> Reference_Fill(const GridCellList& outline) {
  std::vector<Vector2i> s(outline.begin(), outline.end());
  std::sort(s.begin(), s.end(), [](const Vector2i& a, const Vector2i& b) { return a.Y < b.Y || (a.Y == b.Y && a.X < b.X); });
  s.erase(std::unique(s.begin(), s.end()), s.end());
  int32_t min_x = s[0].X, max_x = s[0].X;
  for (const Vector2i& c : s) {
    min_x = std::min(min_x, c.X);
    max_x = std::max(max_x, c.X);
  }
  const int32_t min_y = s.front().Y, max_y = s.back().Y;
  const int32_t w = max_x - min_x + 3, h = max_y - min_y + 3;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && s[j].Y == s[i].Y) ++j;
    if (j - i >= 2 && s[i + 1].X - s[i].X >= 2) {
      std::vector<int> grid(size_t(w) * h, 0);
      for (const Vector2i& c : s) grid[size_t(c.Y - min_y + 1) * w + (c.X - min_x + 1)] = 1;
      std::vector<std::pair<int32_t, int32_t>> stack{{(s[i].X + s[i + 1].X) / 2, s[i].Y}};
      std::set<std::pair<int32_t, int32_t>> filled;
      bool leaked = false;
      while (!stack.empty() && !leaked) {
        auto [x, y] = stack.back();
        stack.pop_back();
        int& g = grid[size_t(y - min_y + 1) * w + (x - min_x + 1)];
        if (g) continue;
        g = 1;
        if (x < min_x || x > max_x || y < min_y || y > max_y) leaked = true;
        filled.insert({x, y});
        stack.push_back({x + 1, y});
        stack.push_back({x - 1, y});
        stack.push_back({x, y + 1});
        stack.push_back({x, y - 1});
      }
      if (!leaked) return filled;
    }
    i = j;
  }
  return {};
}

TEST(GridCodeTest, FillOfRandomConvexPolygonsMatchesPlainFlood) {
  std::mt19937 rng(51);
  std::uniform_real_distribution<double> radius(2.0, 20.0), phase(0.0, 6.283);
  std::uniform_int_distribution<int> corners(3, 8);
  for (int iter = 0; iter < 200; ++iter) {
    const int n = corners(rng);
    std::vector<double> angles;
    for (int i = 0; i < n; ++i) angles.push_back(phase(rng));
    std::sort(angles.begin(), angles.end());
    const double r = radius(rng);
    std::vector<Vector2i> poly;
    for (double a : angles) poly.emplace_back(int32_t(std::lround(r * std::cos(a))), int32_t(std::lround(r * std::sin(a))));
    GridCellList outline;
    for (int i = 0; i < n; ++i) {
      LineCellWalker w(poly[i].X, poly[i].Y, poly[(i + 1) % n].X, poly[(i + 1) % n].Y);
      int32_t x, y;
      while (w.Next(x, y)) outline.Add(Vector2i(x, y));
    }
    GridCellList out;
    Fill_Enclosed_Cells(outline, &out, false);
    std::set<std::pair<int32_t, int32_t>> got;
    for (const Vector2i& c : out) got.insert({c.X, c.Y});
    EXPECT_EQ(got.size(), size_t(out.Get_Count()));
    ASSERT_EQ(got, Reference_Fill(outline)) << iter;
  }
}

TEST(GridCodeTest, FloatWalker) {
  FloatGridWalker self(4, 5, 4, 5, 0.5f);
  int32_t x = 0, y = 0;
  EXPECT_TRUE(self.Next(x, y));
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 5);
  EXPECT_FALSE(self.Next(x, y));

  FloatGridWalker walk(0, 0, 5, 3, 0.25f);
  std::vector<std::pair<int32_t, int32_t>> cells;
  while (walk.Next(x, y)) {
    cells.emplace_back(x, y);
    ASSERT_LT(cells.size(), 100u);
  }
  ASSERT_FALSE(cells.empty());
  EXPECT_EQ(cells.front(), std::make_pair(0, 0));
  EXPECT_EQ(cells.back(), std::make_pair(5, 3));
  for (size_t i = 1; i < cells.size(); ++i) {
    EXPECT_LE(std::abs(cells[i].first - cells[i - 1].first), 1);
    EXPECT_LE(std::abs(cells[i].second - cells[i - 1].second), 1);
  }

  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float bad : {0.0f, -0.5f, 1.5f, nan, std::numeric_limits<float>::infinity()}) {
    FloatGridWalker w(0, 0, 3, 3, bad);
    EXPECT_FALSE(w.Next(x, y)) << bad;
    EXPECT_FALSE(w.Set(0, 0, 3, 3, bad));
  }
  FloatGridWalker edge;
  EXPECT_FALSE(edge.Set(I32_MAX, 0, 0, 0, 1.0f));
  EXPECT_FALSE(edge.Next(x, y));
  // A long walk with the longest step still ends.
  FloatGridWalker longest(-1000, -700, 1000, 650, 1.0f);
  int steps = 0;
  while (longest.Next(x, y)) ASSERT_LT(++steps, 5000);
  EXPECT_EQ(x, 1000);
  EXPECT_EQ(y, 650);
}

// A walk's advances are bounded by its length over its step, and its steps by a
// smallest length: a step of 1e-7 cost some 8 million advances a cell, and a walk whose
// rounding missed the end cell went on past it (to (3000000, 1000) handed out
// 16,780,147 cells and ended at (16777216, 8192)).
TEST(GridCodeTest, FloatWalkerWorkIsBoundedByItsLengthOverItsStep) {
  const struct {
    int32_t A, B, C, D;
    float Step;
    bool Reaches_End;
  } walks[] = {
      {0, 0, 5, 3, 0.25f, true},
      {-1000, -700, 1000, 650, 1.0f, true},
      {0, 0, 1000, 0, FLOAT_GRID_WALKER_MIN_STEP, true},
      {0, 0, 3000000, 1000, 1.0f, false},  // rounding drifts off the end cell
      {7, 7, 7, 7, FLOAT_GRID_WALKER_MIN_STEP, true},
  };
  for (const auto& w : walks) {
    FloatGridWalker walker(w.A, w.B, w.C, w.D, w.Step);
    const double length = std::hypot(double(w.C) - w.A, double(w.D) - w.B);
    int32_t x = 0, y = 0;
    double cells = 0;
    // A cell for each advance that leaves a cell, and the first.
    while (walker.Next(x, y)) ASSERT_LE(++cells, (length + 2) / w.Step + 3) << w.C;
    EXPECT_LE(double(walker.Advances), (length + 2) / w.Step + 2) << w.C;
    if (w.Reaches_End) {
      EXPECT_EQ(std::make_pair(x, y), std::make_pair(w.C, w.D));
    }
  }
  for (float refused : {1e-7f, FLOAT_GRID_WALKER_MIN_STEP / 2}) {
    FloatGridWalker walker;
    EXPECT_FALSE(walker.Set(0, 0, 1000, 0, refused)) << refused;
    int32_t x = 0, y = 0;
    EXPECT_FALSE(walker.Next(x, y));
  }
}

TEST(GridCodeTest, FloatWalkerEndsWhereAStepNoLongerMoves) {
  // Near 2^24 a float holds even numbers only: a quarter step leaves the position where
  // it is. The walk hands out its first cell and ends instead of stepping for ever.
  struct Walk {
    std::atomic<bool> Done{false};
    std::vector<std::pair<int32_t, int32_t>> Cells;
    bool Ended = false;
  };
  auto walk = std::make_shared<Walk>();
  std::thread worker([walk] {
    FloatGridWalker walker(1 << 24, 3, (1 << 24) + 8, 3, 0.25f);
    int32_t x = 0, y = 0;
    for (int i = 0; i < 4 && walker.Next(x, y); ++i) walk->Cells.emplace_back(x, y);
    walk->Ended = !walker.Next(x, y);
    walk->Done = true;
  });
  if (!test_wait::Until([&] { return walk->Done.load(); }, test_wait::THREAD_EVENT)) {
    worker.detach();
    FAIL() << "Next does not return";
  }
  worker.join();
  EXPECT_EQ(walk->Cells, (std::vector<std::pair<int32_t, int32_t>>{{1 << 24, 3}}));
  EXPECT_TRUE(walk->Ended);
}

// The walker's steps with no bound but the stop where a step no longer moves: the
// start and end cell centres, Step = (End - Start) x s / |End - Start| and the adds in
// the same float arithmetic. Budget (advances) only keeps the test finite; a walk that
// uses it up is not counted as reaching its end.
struct ReferenceWalk {
  std::vector<std::pair<int32_t, int32_t>> Cells;
  bool Reached = false;
  uint64_t Advances = 0;
};

ReferenceWalk Reference_Float_Walk(int32_t a, int32_t b, int32_t c, int32_t d, float s, uint64_t budget) {
  ReferenceWalk walk;
  const Vector2 start(float(a) + 0.5f, float(b) + 0.5f), end(float(c) + 0.5f, float(d) + 0.5f);
  const Vector2 delta = end - start;
  const float length = delta.Length();
  const Vector2 step = length > 0.0f ? delta * (s / length) : Vector2();
  Vector2 current = start;
  for (;;) {
    walk.Cells.emplace_back(int32_t(current.X), int32_t(current.Y));
    if (std::fabs(std::floor(current.X) - std::floor(end.X)) <= 1e-4f &&
        std::fabs(std::floor(current.Y) - std::floor(end.Y)) <= 1e-4f) {
      walk.Reached = true;
      return walk;
    }
    const float fx = std::floor(current.X), fy = std::floor(current.Y);
    for (;;) {
      const Vector2 moved = current + step;
      if (moved == current || walk.Advances >= budget) return walk;
      ++walk.Advances;
      current = moved;
      if (std::fabs(std::floor(current.X) - fx) > 1e-4f || std::fabs(std::floor(current.Y) - fy) > 1e-4f) break;
    }
  }
}

struct WalkerRun {
  std::vector<std::pair<int32_t, int32_t>> Cells;
  uint64_t Advances = 0, Advance_Limit = 0;
  bool Ended = false;
};

WalkerRun Run_Float_Walker(int32_t a, int32_t b, int32_t c, int32_t d, float s, size_t most_cells) {
  WalkerRun run;
  FloatGridWalker walker;
  EXPECT_TRUE(walker.Set(a, b, c, d, s));
  run.Advance_Limit = walker.Advance_Limit;
  int32_t x = 0, y = 0;
  while (run.Cells.size() <= most_cells) {
    if (!walker.Next(x, y)) {
      run.Ended = true;
      break;
    }
    run.Cells.emplace_back(x, y);
  }
  run.Advances = walker.Advances;
  return run;
}

// Compares one walk with the reference. Answers whether the reference reached its end.
bool Check_Against_Reference(int32_t a, int32_t b, int32_t c, int32_t d, float s) {
  const double length = std::hypot(double(c) - a, double(d) - b);
  // Eight times the advances of full steps: a step that moves adds at least half its
  // length, so no walk that reaches its end needs more.
  const uint64_t budget = uint64_t(8.0 * (length + 4.0) / s) + 64;
  const ReferenceWalk ref = Reference_Float_Walk(a, b, c, d, s, budget);
  const WalkerRun got = Run_Float_Walker(a, b, c, d, s, ref.Cells.size() + 4);
  std::ostringstream where;
  where << "(" << a << "," << b << ")->(" << c << "," << d << ") step " << s;
  EXPECT_TRUE(got.Ended) << where.str();
  EXPECT_LE(got.Advances, got.Advance_Limit) << where.str();
  if (ref.Reached) {
    const auto differ = std::mismatch(got.Cells.begin(), got.Cells.end(), ref.Cells.begin(), ref.Cells.end());
    EXPECT_TRUE(differ.first == got.Cells.end() && differ.second == ref.Cells.end())
        << where.str() << ": " << got.Cells.size() << " cells against the reference's " << ref.Cells.size()
        << ", first difference at " << (differ.first - got.Cells.begin());
    // The walker ends in the end cell, as the reference does; the bound stood far off.
    EXPECT_LE(got.Advances * 2, got.Advance_Limit) << where.str();
  } else {
    // Past its end cell or where a step no longer moves: what the walker handed out is
    // what the reference handed out, in order.
    const size_t common = std::min(got.Cells.size(), ref.Cells.size());
    EXPECT_TRUE(std::equal(got.Cells.begin(), got.Cells.begin() + std::ptrdiff_t(common), ref.Cells.begin()))
        << where.str();
    EXPECT_LE(got.Cells.size(), ref.Cells.size()) << where.str();
  }
  return ref.Reached;
}

// Far from the origin each added step is rounded to the position's float grid: at
// x = 100000 a step of 0.01 adds 0.0078125. A bound on advances of full steps cut such
// walks at about 80 of their 100 cells; the walker now hands out the reference's cells
// wherever the reference reaches its end cell.
TEST(GridCodeTest, FloatWalkerHandsOutTheReferenceCellsAtEveryMagnitude) {
  const float steps[] = {FLOAT_GRID_WALKER_MIN_STEP, 1.0f / 256, 0.01f, 1.0f / 16, 0.1f, 0.25f, 0.5f, 1.0f};
  const int32_t bases[] = {0, 5000, 100000, 1000000, -5000, -100000, -1000000};
  int reached = 0, walks = 0;
  for (int32_t m : bases) {
    // Along X, along Y, both diagonals, a shallow slope, each way.
    const int32_t shapes[][4] = {
        {m, 0, m + 100, 0},       {0, m, 0, m + 100},       {m + 100, 0, m, 0},        {0, m + 100, 0, m},
        {m, m, m + 100, m + 100}, {m + 100, m + 100, m, m}, {m, -m, m + 100, -m - 100}, {m, 5, m + 100, 40},
        {m + 100, 40, m, 5},
    };
    for (const auto& w : shapes)
      for (float s : steps) {
        ++walks;
        if (Check_Against_Reference(w[0], w[1], w[2], w[3], s)) ++reached;
      }
  }
  // The walks of ordinary coordinates all reach their end (the grid at 1,000,000 swallows
  // the shortest steps, whose walks end at once).
  EXPECT_GE(reached, walks * 3 / 4);
  // The walks that were cut at about 80 of 101 cells.
  for (const auto& w : {std::array<int32_t, 4>{100000, 0, 100100, 0}, std::array<int32_t, 4>{0, 100000, 0, 100100},
                        std::array<int32_t, 4>{-100100, 0, -100000, 0}}) {
    const WalkerRun run = Run_Float_Walker(w[0], w[1], w[2], w[3], 0.01f, 1000);
    EXPECT_EQ(run.Cells.size(), 101u) << w[0] << "," << w[1];
    ASSERT_FALSE(run.Cells.empty());
    EXPECT_EQ(run.Cells.back(), std::make_pair(w[2], w[3]));
  }
}

TEST(GridCodeTest, FloatWalkerHandsOutTheReferenceCellsOnRandomWalks) {
  std::mt19937 rng(0x5eed75);
  std::uniform_int_distribution<int32_t> span(-64, 64), sign(0, 1);
  std::uniform_real_distribution<double> log_magnitude(0.0, 24.0);
  std::uniform_real_distribution<float> log_step(std::log2(FLOAT_GRID_WALKER_MIN_STEP), 0.0f);
  // Magnitudes spread evenly over their binary exponents, up to 2^24 either side.
  auto coord = [&] {
    const int32_t m = int32_t(std::exp2(log_magnitude(rng)));
    return sign(rng) != 0 ? m : -m;
  };
  int reached = 0;
  for (int i = 0; i < 400; ++i) {
    const int32_t a = coord(), b = coord();
    const int32_t c = a + span(rng), d = b + span(rng);
    const float s = i % 5 == 0 ? 1.0f : std::exp2(log_step(rng));
    if (Check_Against_Reference(a, b, c, d, s)) ++reached;
    if (::testing::Test::HasFailure()) FAIL() << "walk " << i;
  }
  EXPECT_GT(reached, 100);
}

}  // namespace

TEST(GridCodeTest, OutlineSidesStopAtTheOutlineTotal) {
  // The outline's steps in all, closing segment and repeated first segment included: 2^20
  // at most. Each segment alone is within the line bound in every case.
  constexpr int32_t M = 1 << 20;
  struct Case {
    std::vector<Vector2i> Polygon;
    bool Open;
    bool Sides;  // sides collected (otherwise both lists stay empty)
  };
  std::vector<Vector2i> alternating;
  for (int32_t i = 0; i < 16; ++i) alternating.push_back(Vector2i(i % 2 == 0 ? 0 : M, 0));
  const Case cases[] = {
      {{Vector2i(0, 0), Vector2i(M / 3, 0)}, false, true},
      {{Vector2i(0, 0), Vector2i(M / 3 + 1, 0)}, false, false},
      {{Vector2i(0, 0), Vector2i(M, 0)}, false, false},
      {{Vector2i(0, 0), Vector2i(M / 5, 0), Vector2i(M / 5, M / 5), Vector2i(0, M / 5)}, false, true},
      {{Vector2i(0, 0), Vector2i(M / 4, 0), Vector2i(M / 4, M / 4), Vector2i(0, M / 4)}, false, false},
      {{Vector2i(0, 0), Vector2i(M / 3 + 1, 0), Vector2i(M / 3 + 1, M / 3 + 1), Vector2i(0, M / 3 + 1)}, true, false},
      {alternating, true, false},
      {alternating, false, false},
  };
  for (const Case& c : cases) {
    GridCellList polygon, left, right;
    for (const Vector2i& v : c.Polygon) polygon.Add(v);
    left.Add(Vector2i(7, 7));  // replaced only when sides are collected
    Collect_Outline_Sides(polygon, &left, &right, c.Open);
    const bool collected = !(left.Get_Count() == 1 && left[0] == Vector2i(7, 7));
    EXPECT_EQ(collected, c.Sides) << c.Polygon.size() << " vertices, second " << c.Polygon[1].X << ", open " << c.Open;
    if (!c.Sides) {
      EXPECT_EQ(right.Get_Count(), 0);
    }
  }
}

TEST(GridCodeTest, OutlineSidesMatchThePlainSteps) {
  // The walk's side lists, then each vertex's first occurrence removed and the second
  // list's cells that are in the first, by linear scans; polygons with repeated vertices.
  auto plain = [](const GridCellList& polygon, bool open, std::vector<Vector2i>& left, std::vector<Vector2i>& right) {
    const int32_t n = polygon.Get_Count();
    GridCodeList codes;
    for (int32_t c = 0; c < (open ? n - 1 : n + 1); ++c)
      ASSERT_TRUE(Append_Line_Codes(polygon[c % n].X, polygon[c % n].Y, polygon[(c + 1) % n].X,
                                    polygon[(c + 1) % n].Y, codes));
    GridCellList first, second;
    Vector2i position = polygon[0];
    for (int32_t i = 0; i + 1 < codes.Get_Count(); i += 2) {
      position = Grid_Step(position, codes[i]);
      const int32_t pair[2] = {codes[i], codes[i + 1]};
      const int32_t turn = Turn_Index(pair);
      if (turn != GRID_NO_TURN) Collect_Turn_Sides(position, turn, &first, &second, false);
      position = Grid_Step(position, codes[i + 1]);
    }
    left.assign(first.begin(), first.end());
    right.assign(second.begin(), second.end());
    for (const Vector2i& v : polygon)
      for (std::vector<Vector2i>* list : {&left, &right}) {
        auto it = std::find(list->begin(), list->end(), v);
        if (it != list->end()) list->erase(it);
      }
    for (size_t i = 0; i < right.size();) {
      if (std::find(left.begin(), left.end(), right[i]) != left.end())
        right.erase(right.begin() + std::ptrdiff_t(i));
      else
        ++i;
    }
  };
  std::mt19937 rng(117);
  std::uniform_int_distribution<int32_t> coordinate(-6, 6), count(2, 9);
  for (int i = 0; i < 3000; ++i) {
    GridCellList polygon;
    const int32_t n = count(rng);
    for (int32_t k = 0; k < n; ++k) {
      // Every third vertex repeats an earlier one.
      if (k > 0 && coordinate(rng) % 3 == 0)
        polygon.Add(polygon[int32_t(rng() % uint32_t(k))]);
      else
        polygon.Add(Vector2i(coordinate(rng), coordinate(rng)));
    }
    const bool open = (i & 1) != 0;
    std::vector<Vector2i> left, right;
    plain(polygon, open, left, right);
    GridCellList got_left, got_right;
    Collect_Outline_Sides(polygon, &got_left, &got_right, open);
    ASSERT_EQ(std::vector<Vector2i>(got_left.begin(), got_left.end()), left) << i;
    ASSERT_EQ(std::vector<Vector2i>(got_right.begin(), got_right.end()), right) << i;
  }
}

