#include "KWMath/ByteImage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KWMath/Scalar.h"

namespace {

thread_local uint64_t* Step_Counter = nullptr;

void Count_Step() {
  if (Step_Counter != nullptr) ++*Step_Counter;
}

bool Usable(const ByteImageClass& image) {
  return image.Data != nullptr && image.Width > 0 && image.Height > 0 &&
         (image.Channels == 1 || image.Channels == 3 || image.Channels == 4);
}

bool Usable_Grey(const ByteImageClass& image) { return Usable(image) && image.Channels == 1; }

size_t Byte_Count(const ByteImageClass& image) {
  return size_t(image.Width) * size_t(image.Height) * size_t(image.Channels);
}

// Runs `rule(x, y)` for every sample of a grey image into a scratch copy, then copies it
// back.
template <class Rule>
void Filter(ByteImageClass& image, Rule rule) {
  const int64_t w = image.Width, h = image.Height;
  std::vector<uint8_t> scratch(Byte_Count(image));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) scratch[size_t(y * w + x)] = rule(x, y);
  std::memcpy(image.Data, scratch.data(), scratch.size());
}

void Mark_Edges(ByteImageClass& image, int32_t threshold, bool vertical) {
  if (!Usable_Grey(image)) return;
  const int64_t w = image.Width;
  const uint8_t* d = image.Data;
  Filter(image, [&](int64_t x, int64_t y) -> uint8_t {
    if (vertical ? y == 0 : x == 0) return 0;
    const int32_t other = vertical ? d[(y - 1) * w + x] : d[y * w + x - 1];
    return std::abs(int32_t(d[y * w + x]) - other) > threshold ? 255 : 0;
  });
}

struct Colour_Bytes {
  uint8_t B[4];
  explicit Colour_Bytes(const RGBA& colour) { colour.Get_Bytes(B); }
};

bool Put_Pixel(ByteImageClass& image, int64_t x, int64_t y, const Colour_Bytes& colour) {
  if (x < 0 || y < 0 || x >= image.Width || y >= image.Height) return false;
  uint8_t* p = image.Data + size_t((y * image.Width + x) * image.Channels);
  for (int32_t c = 0; c < image.Channels; ++c) p[c] = colour.B[c];
  return true;
}

bool Put_Span(ByteImageClass& image, int64_t x0, int64_t x1, int64_t y, const Colour_Bytes& colour) {
  if (image.Channels != 1 || y < 0 || y >= image.Height || x0 >= image.Width || x1 < 0) return false;
  x0 = std::max<int64_t>(x0, 0);
  x1 = std::min<int64_t>(x1, image.Width - 1);
  if (x1 < x0) return false;
  std::memset(image.Data + size_t(y * image.Width + x0), colour.B[0], size_t(x1 - x0 + 1));
  return true;
}

int32_t Saturate_Radius(float r) {
  if (std::isnan(r)) return 0;
  if (r >= 2147483647.0f) return INT32_MAX;
  if (r <= -2147483648.0f) return INT32_MIN;
  return int32_t(r);
}

// Every coordinate c + t and c - t for t >= step lies outside [0, size).
bool Off_Both_Ways(int64_t c, int64_t step, int64_t size) { return c - step < 0 && c + step >= size; }

}  // namespace

void Mark_Vertical_Edges(ByteImageClass& image, int32_t threshold) { Mark_Edges(image, threshold, true); }

void Mark_Horizontal_Edges(ByteImageClass& image, int32_t threshold) { Mark_Edges(image, threshold, false); }

void Detect_Edges(ByteImageClass& image, int32_t threshold) {
  if (!Usable_Grey(image)) return;
  const int64_t strong = int64_t(threshold) * 2, weak = strong / 3;
  const int64_t w = image.Width;
  const uint8_t* d = image.Data;
  Filter(image, [&](int64_t x, int64_t y) -> uint8_t {
    const int32_t s = d[y * w + x];
    int64_t g;
    if (y == 0) g = x == 0 ? 0 : std::abs(s - int32_t(d[x - 1]));
    else if (x == 0) g = std::abs(s - int32_t(d[(y - 1) * w]));
    else g = std::abs(s - int32_t(d[(y - 1) * w + x])) + std::abs(s - int32_t(d[y * w + x - 1]));
    g = std::min<int64_t>(g, 255);
    if (g > strong) return 255;
    if (g > weak) return uint8_t(g);
    return 0;
  });
}

bool Box_Blur(ByteImageClass& image, int32_t kernel_size) {
  if (!Usable_Grey(image) || kernel_size < 0 || kernel_size > 9) return false;
  const int64_t n = kernel_size % 2 == 0 ? kernel_size + 1 : kernel_size;
  const int64_t half = n / 2, w = image.Width, h = image.Height, area = n * n;
  const uint8_t* d = image.Data;
  Filter(image, [&](int64_t x, int64_t y) -> uint8_t {
    if (x < half || y < half || x >= w - half || y >= h - half) return 0;
    int64_t sum = 0;
    for (int64_t j = -half; j <= half; ++j)
      for (int64_t i = -half; i <= half; ++i) sum += d[(y + j) * w + x + i];
    return uint8_t(sum / area);
  });
  return true;
}

bool Gaussian_Blur(ByteImageClass& image) {
  if (!Usable_Grey(image)) return false;
  const int64_t w = image.Width, h = image.Height;
  const uint8_t* d = image.Data;
  Filter(image, [&](int64_t x, int64_t y) -> uint8_t {
    if (x < 1 || y < 1 || x >= w - 1 || y >= h - 1) return 0;
    auto at = [&](int64_t i, int64_t j) { return int32_t(d[(y + j) * w + x + i]); };
    const int32_t corners = at(-1, -1) + at(1, -1) + at(-1, 1) + at(1, 1);
    const int32_t edges = at(0, -1) + at(-1, 0) + at(1, 0) + at(0, 1);
    return uint8_t(Truncate_To_Int32(float(corners + edges * 2 + at(0, 0) * 4) * 0.0625f));
  });
  return true;
}

namespace {

template <class Op>
bool Combine(const ByteImageClass& a, const ByteImageClass& b, ByteImageClass& destination, Op op) {
  if (!Usable(a) || !Usable(b) || !Usable(destination)) return false;
  for (const ByteImageClass* source : {&a, &b})
    if (source->Width != destination.Width || source->Height != destination.Height ||
        source->Channels != destination.Channels)
      return false;
  const size_t count = Byte_Count(destination);
  for (size_t i = 0; i < count; ++i) destination.Data[i] = op(a.Data[i], b.Data[i]);
  return true;
}

}  // namespace

bool And_Images(const ByteImageClass& a, const ByteImageClass& b, ByteImageClass& destination) {
  return Combine(a, b, destination, [](uint8_t x, uint8_t y) { return uint8_t(x & y); });
}

bool Or_Images(const ByteImageClass& a, const ByteImageClass& b, ByteImageClass& destination) {
  return Combine(a, b, destination, [](uint8_t x, uint8_t y) { return uint8_t(x | y); });
}

bool Flip_Vertical(ByteImageClass& image) {
  if (!Usable(image)) return false;
  const size_t row = size_t(image.Width) * size_t(image.Channels);
  for (int64_t i = 0; i < image.Height / 2; ++i)
    std::swap_ranges(image.Data + size_t(i) * row, image.Data + size_t(i + 1) * row,
                     image.Data + size_t(image.Height - 1 - i) * row);
  return true;
}

namespace {

// Both with data, equal sizes, one grey and one colour image.
bool Grey_And_Colour(const ByteImageClass& grey, const ByteImageClass& colour) {
  return Usable(grey) && Usable(colour) && grey.Channels == 1 && colour.Channels != 1 &&
         grey.Width == colour.Width && grey.Height == colour.Height;
}

}  // namespace

bool Gray_To_Color(const ByteImageClass& grey, ByteImageClass& colour) {
  if (!Grey_And_Colour(grey, colour)) return false;
  const size_t pixels = size_t(grey.Width) * size_t(grey.Height);
  for (size_t i = 0; i < pixels; ++i)
    std::memset(colour.Data + i * size_t(colour.Channels), grey.Data[i], size_t(colour.Channels));
  return true;
}

bool Color_To_Gray(const ByteImageClass& colour, ByteImageClass& grey) {
  if (!Grey_And_Colour(grey, colour)) return false;
  const size_t pixels = size_t(grey.Width) * size_t(grey.Height);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = colour.Data + i * size_t(colour.Channels);
    grey.Data[i] = uint8_t(Truncate_To_Int32(0.222f * float(p[0]) + 0.707f * float(p[1]) + 0.071f * float(p[2])));
  }
  return true;
}

bool Set_Pixel(ByteImageClass& image, int32_t x, int32_t y, const RGBA& colour) {
  return Usable(image) && Put_Pixel(image, x, y, Colour_Bytes(colour));
}

bool Fill_Span(ByteImageClass& image, int32_t x0, int32_t x1, int32_t y, const RGBA& colour) {
  return Usable(image) && Put_Span(image, x0, x1, y, Colour_Bytes(colour));
}

namespace {

// The four points (cx +- x, cy +- y), or the spans of rows cy +- y from cx - x to cx + x.
bool Plot_Four(ByteImageClass& image, int64_t cx, int64_t cy, int64_t x, int64_t y, const Colour_Bytes& colour,
               bool outline) {
  Count_Step();
  bool any = false;
  if (outline) {
    any = Put_Pixel(image, cx + x, cy + y, colour) | any;
    any = Put_Pixel(image, cx - x, cy + y, colour) | any;
    any = Put_Pixel(image, cx + x, cy - y, colour) | any;
    any = Put_Pixel(image, cx - x, cy - y, colour) | any;
  } else {
    any = Put_Span(image, cx - x, cx + x, cy + y, colour) | any;
    any = Put_Span(image, cx - x, cx + x, cy - y, colour) | any;
  }
  return any;
}

// One region of the two-region ellipse: from (a, 0), y steps upward while 2b^2 x >=
// 2a^2 y, x stepping down when the error says so. visit(x, y) plots and answers whether
// to go on. Terms are 128-bit: 2b^2 a exceeds 64 bits for radii near 2^31.
//
// The walk starts at y = first_y (nothing before it can be seen). The state there is a
// function of y alone: the error is b^2 x^2 + a^2 y^2 - a^2 b^2 throughout, and while x
// steps down by at most one per row it is the largest x whose decision value
// 2 b^2 x^2 - 2 b^2 x + b^2 + 2 a^2 y^2 - 2 a^2 b^2 is not positive.
template <class Visit>
void Ellipse_Region(int64_t a_radius, int64_t b_radius, int64_t first_y, Visit visit) {
  const __int128 a = a_radius, b = b_radius;
  const __int128 two_a = 2 * a * a, two_b = 2 * b * b;
  __int128 x = a, y = 0, x_change = b * b * (1 - 2 * a), y_change = a * a, error = 0;
  __int128 stop_x = two_b * a, stop_y = 0;
  if (first_y > 0) {
    if (first_y > b_radius) return;
    y = first_y;
    auto decision = [&](__int128 at) { return two_b * at * at - two_b * at + b * b + two_a * y * y - two_a * b * b; };
    const double left = double(a * a * (b * b - y * y)) / double(b * b) - 0.25;
    x = std::min<__int128>(a, __int128(0.5 + std::sqrt(std::max(left, 0.0))));
    while (x < a && decision(x + 1) <= 0) ++x;
    while (x > 0 && decision(x) > 0) --x;
    x_change = b * b * (1 - 2 * x);
    y_change = a * a * (2 * y + 1);
    error = b * b * x * x + a * a * y * y - a * a * b * b;
    stop_x = two_b * x;
    stop_y = two_a * y;
  }
  while (stop_x >= stop_y) {
    if (!visit(int64_t(x), int64_t(y))) return;
    ++y;
    stop_y += two_a;
    error += y_change;
    y_change += two_a;
    if (2 * error + x_change > 0) {
      --x;
      stop_x -= two_b;
      error += x_change;
      x_change += two_b;
    }
  }
}

// The largest t with t * t <= v.
uint64_t Floor_Sqrt(unsigned __int128 v) {
  uint64_t t = uint64_t(std::sqrt(double(v)));
  while (t > 0 && (unsigned __int128)(t) * t > v) --t;
  while ((unsigned __int128)(t + 1) * (t + 1) <= v) ++t;
  return t;
}

// The midpoint circle of radius r >= 1 as a function of its stepping coordinate. The
// walk from (0, r) with d = 3 - 2r keeps d = 2(x + 1)^2 + y^2 + (y - 1)^2 - 2r^2, so it
// lowers y after x exactly when the midpoint (x + 1, y - 1/2) is outside, and at every
// step it plots y is the largest value whose midpoint (x, y - 1/2) is inside:
// 4x^2 + (2y - 1)^2 < 4r^2 - 1. (Only a drop at x = y - 1 can miss that rule, and it
// leaves x > y, which ends the walk unplotted.) It plots x = 0 .. Last: while x < y,
// and once more when the walk ends on x = y.
struct Circle_Walk {
  explicit Circle_Walk(int64_t radius) : R(radius) {
    int64_t lo = 0, hi = R;  // the first x with x >= y lies in (lo, hi]
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (mid >= Y_At(mid))
        hi = mid;
      else
        lo = mid;
    }
    Last = Y_At(hi) == hi ? hi : hi - 1;
  }

  // y at step x (-1 past the circle).
  int64_t Y_At(int64_t x) const {
    Count_Step();
    const __int128 k = 4 * __int128(R) * R - 1 - 4 * __int128(x) * x;
    if (k < 2) return -1;
    uint64_t s = Floor_Sqrt((unsigned __int128)(k - 1));  // the largest s with s^2 < k
    if (s % 2 == 0) --s;
    return int64_t((s + 1) / 2);
  }

  // The steps 0 .. Last whose y is `y`, as [first, last]; false when there is none.
  bool Run_Of(int64_t y, int64_t& first, int64_t& last) const {
    if (y > R || y < Y_At(Last)) return false;
    int64_t lo = 0, hi = Last;  // the first step with Y_At <= y
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (Y_At(mid) <= y)
        hi = mid;
      else
        lo = mid + 1;
    }
    if (Y_At(lo) != y) return false;
    first = lo;
    hi = Last;  // the last step with Y_At >= y
    while (lo < hi) {
      const int64_t mid = hi - (hi - lo) / 2;
      if (Y_At(mid) >= y)
        lo = mid;
      else
        hi = mid - 1;
    }
    last = lo;
    return true;
  }

  int64_t R;
  int64_t Last = 0;
};

// The first step t at which c + t or c - t can lie in [0, size).
int64_t First_Visible_Step(int64_t c, int64_t size) {
  if (c < 0) return -c;
  if (c >= size) return c - size + 1;
  return 0;
}

}  // namespace

bool Draw_Circle(ByteImageClass& image, float center_x, float center_y, float radius, const RGBA& colour,
                 bool outline) {
  if (!Usable(image)) return false;
  const Colour_Bytes bytes(colour);
  const int64_t cx = Truncate_To_Int32(center_x), cy = Truncate_To_Int32(center_y);
  const int64_t r = Saturate_Radius(radius);
  if (r < 0) return false;
  if (r == 0) return Plot_Four(image, cx, cy, 0, 0, bytes, outline);
  const int64_t w = image.Width, h = image.Height;
  const Circle_Walk walk(r);
  bool any = false;
  for (int64_t row = 0; row < h; ++row) {
    // Rows cy - t and cy + t are drawn together: visit a pair once.
    const int64_t t = std::llabs(row - cy);
    if (row < cy && cy + t < h) continue;
    // The steps x = t draw rows cy +- t from cx - y to cx + y.
    if (t <= walk.Last) any = Plot_Four(image, cx, cy, walk.Y_At(t), t, bytes, outline) | any;
    // The steps whose y is t draw rows cy +- t from cx - x to cx + x: one run of x, as y
    // falls by at most one per step.
    int64_t first = 0, last = 0;
    if (!walk.Run_Of(t, first, last)) continue;
    if (!outline) {
      // The spans nest: the last step's covers the others'.
      any = Plot_Four(image, cx, cy, last, t, bytes, false) | any;
      continue;
    }
    // Only the x that put cx + x or cx - x on a column can set a point.
    const int64_t right_lo = std::max(first, -cx), right_hi = std::min(last, w - 1 - cx);
    for (int64_t x = right_lo; x <= right_hi; ++x) any = Plot_Four(image, cx, cy, x, t, bytes, true) | any;
    for (int64_t x = std::max(first, cx - w + 1); x <= std::min(last, cx); ++x)
      if (x < right_lo || x > right_hi) any = Plot_Four(image, cx, cy, x, t, bytes, true) | any;
  }
  return any;
}

bool Draw_Ellipse(ByteImageClass& image, float center_x, float center_y, float radius_x, float radius_y,
                  const RGBA& colour, bool outline) {
  if (!Usable(image)) return false;
  const Colour_Bytes bytes(colour);
  const int64_t cx = Truncate_To_Int32(center_x), cy = Truncate_To_Int32(center_y);
  const int64_t a = std::max<int32_t>(Saturate_Radius(radius_x), 1);
  const int64_t b = std::max<int32_t>(Saturate_Radius(radius_y), 1);
  const int64_t w = image.Width, h = image.Height;
  bool any = false;
  // Region 1 steps y upward from (a, 0); its rows alone decide when to stop.
  Ellipse_Region(a, b, First_Visible_Step(cy, h), [&](int64_t x, int64_t y) {
    if (Off_Both_Ways(cy, y, h)) return false;
    any = Plot_Four(image, cx, cy, x, y, bytes, outline) | any;
    return true;
  });
  // Region 2 steps x rightward from (0, b): region 1 with the axes exchanged. Rows nearer
  // the centre are wider, so once a span covers the whole width the rows from cy - y to
  // cy + y are full and the rest of the walk adds nothing.
  Ellipse_Region(b, a, First_Visible_Step(cx, w), [&](int64_t y, int64_t x) {
    if (outline && Off_Both_Ways(cx, x, w)) return false;
    if (!outline && cx - x <= 0 && cx + x >= w - 1) {
      for (int64_t row = std::max<int64_t>(cy - y, 0); row <= std::min<int64_t>(cy + y, h - 1); ++row)
        any = Put_Span(image, 0, w - 1, row, bytes) | any;
      return false;
    }
    any = Plot_Four(image, cx, cy, x, y, bytes, outline) | any;
    return true;
  });
  return any;
}

void Set_Drawing_Step_Counter_For_Test(uint64_t* counter) { Step_Counter = counter; }
