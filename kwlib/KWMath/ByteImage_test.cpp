// Byte images: the filters' thresholds and borders, combination and conversion, and the
// drawing primitives, with refused and hostile input.
#include "KWMath/ByteImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "testing/TestDeadlines.h"

namespace {

// Owns the samples and points Record at them. Copying an Image would leave the copy's Record aimed
// at the first one's bytes, and resizing Bytes could leave Data dangling, so tests share it by
// reference or shared_ptr.
struct Image {
  Image(int32_t width, int32_t height, int32_t channels, uint8_t fill = 0)
      : Bytes(size_t(width) * size_t(height) * size_t(channels), fill) {
    Record.Width = width;
    Record.Height = height;
    Record.Channels = channels;
    Record.Data = Bytes.data();
  }
  // Channels of a pixel are adjacent: in a 4 x 3 image with 4 channels, (3, 2) channel 1 is byte
  // (2 * 4 + 3) * 4 + 1 = 45. The indices are not range-checked.
  uint8_t& At(int32_t x, int32_t y, int32_t c = 0) {
    return Bytes[(size_t(y) * size_t(Record.Width) + size_t(x)) * size_t(Record.Channels) + size_t(c)];
  }
  // Counts nonzero bytes, not pixels: one white pixel in a 3-channel image counts as 3.
  int Count_Set() const {
    int n = 0;
    for (uint8_t b : Bytes) n += b != 0;
    return n;
  }
  std::vector<uint8_t> Bytes;
  ByteImageClass Record;
};

const RGBA WHITE(1.0f, 1.0f, 1.0f, 1.0f);

// Runs draw on a thread of its own and waits for it a few seconds (the draws here take
// microseconds; an unbounded walk through a radius of 1e9 takes seconds to minutes).
// On a miss the thread keeps its image and is left to run.
bool Draws_In_Bounded_Time(std::shared_ptr<Image> image, void (*draw)(ByteImageClass&, const float*),
                           const float* args) {
  // The flag is shared because after a timeout the worker still stores to it when this function
  // has returned. The arguments are copied for the same reason.
  auto done = std::make_shared<std::atomic<bool>>(false);
  const std::array<float, 4> copy{args[0], args[1], args[2], args[3]};
  std::thread worker([image, draw, copy, done] {
    draw(image->Record, copy.data());
    done->store(true);
  });
  const bool finished = test_wait::Until([&] { return done->load(); }, std::chrono::seconds(5 * test_wait::SLOWDOWN));
  if (finished) {
    worker.join();
  } else {
    // Destroying a std::thread that is still joinable ends the program, so a late worker has to be
    // detached.
    worker.detach();
  }
  return finished;
}

void Draw_Filled(ByteImageClass& image, const float* args) {
  Draw_Ellipse(image, args[0], args[1], args[2], args[3], WHITE, false);
}

void Draw_Outline(ByteImageClass& image, const float* args) {
  Draw_Ellipse(image, args[0], args[1], args[2], args[3], WHITE, true);
}

// Every point of the two-region walk, clipped to the image, with no shortcut.
std::vector<uint8_t> Plain_Ellipse(int32_t w, int32_t h, int64_t cx, int64_t cy, int64_t a, int64_t b, bool outline) {
  // Serves as the reference for Draw_Ellipse. Its terms are 64-bit, which is ample for the radii
  // up to 400 it is given, whereas the real walk needs 128 bits for huge ones.
  std::vector<uint8_t> out(size_t(w) * size_t(h), 0);
  auto put = [&](int64_t x, int64_t y) {
    if (x >= 0 && x < w && y >= 0 && y < h) out[size_t(y) * size_t(w) + size_t(x)] = 255;
  };
  auto four = [&](int64_t x, int64_t y) {
    if (outline) {
      put(cx + x, cy + y), put(cx - x, cy + y), put(cx + x, cy - y), put(cx - x, cy - y);
      return;
    }
    for (int64_t k = cx - x; k <= cx + x; ++k) put(k, cy + y), put(k, cy - y);
  };
  // Keeps error equal to rb^2 x^2 + ra^2 y^2 - ra^2 rb^2 by adding differences. For ra = 4, rb = 2
  // it visits (4, 0); then error is 16 and 2 * 16 - 28 > 0, so x drops to 3 and error to -12. Now
  // stop_x = 24 is below stop_y = 32 and the region ends.
  auto region = [](int64_t ra, int64_t rb, auto visit) {
    int64_t x = ra, y = 0, x_change = rb * rb * (1 - 2 * ra), y_change = ra * ra, error = 0;
    int64_t stop_x = 2 * rb * rb * ra, stop_y = 0;
    while (stop_x >= stop_y) {
      visit(x, y);
      ++y;
      stop_y += 2 * ra * ra;
      error += y_change;
      y_change += 2 * ra * ra;
      if (2 * error + x_change > 0) {
        --x;
        stop_x -= 2 * rb * rb;
        error += x_change;
        x_change += 2 * rb * rb;
      }
    }
  };
  region(a, b, [&](int64_t x, int64_t y) { four(x, y); });
  // The second region is the same walk with the radii exchanged, so the visitor swaps its
  // arguments back. For radii 4 and 2 it adds (0, 2), (1, 2), (2, 2) and (3, 1).
  region(b, a, [&](int64_t y, int64_t x) { four(x, y); });
  return out;
}


// The whole midpoint circle walk, clipped to the image, with no shortcut.
std::vector<uint8_t> Plain_Circle(int32_t w, int32_t h, int64_t cx, int64_t cy, int64_t r, bool outline) {
  std::vector<uint8_t> out(size_t(w) * size_t(h), 0);
  auto put = [&](int64_t x, int64_t y) {
    if (x >= 0 && x < w && y >= 0 && y < h) out[size_t(y) * size_t(w) + size_t(x)] = 255;
  };
  auto four = [&](int64_t x, int64_t y) {
    if (outline) {
      put(cx + x, cy + y), put(cx - x, cy + y), put(cx + x, cy - y), put(cx - x, cy - y);
      return;
    }
    // The span is clipped before the loop, not just in put, because radii here reach about a
    // million and full spans at every step would take far too long.
    for (int64_t k = std::max<int64_t>(cx - x, 0); k <= std::min<int64_t>(cx + x, w - 1); ++k)
      put(k, cy + y), put(k, cy - y);
  };
  // For r = 3, d starts at -3 and the walk plots (0, 3); d becomes 3 and it plots (1, 3); then y
  // drops and it ends at x = y = 2. Each point is also plotted with x and y exchanged, which
  // covers the other octants.
  int64_t x = 0, y = r, d = 3 - 2 * r;
  while (x < y) {
    four(x, y);
    four(y, x);
    if (d < 0) {
      d += 4 * x + 6;
    } else {
      d += 4 * (x - y) + 10;
      --y;
    }
    ++x;
  }
  // The loop stops before the diagonal, so a walk that lands exactly on x = y has one more step to
  // plot.
  if (x == y) {
    four(x, y);
    four(y, x);
  }
  return out;
}
}  // namespace

TEST(ByteImageTest, DetectEdgesThresholds) {
  struct Case {
    int Above, Left, Sample, Expected;
  };
  // t = 30: strong 60, weak 20.
  // The gradient is |sample - above| + |sample - left|: 61, 21, 20, 200 + 100 (capped), 60.
  const Case cases[] = {{0, 61, 61, 255}, {0, 21, 21, 21}, {0, 20, 20, 0}, {0, 100, 200, 255}, {0, 60, 60, 60}};
  for (const Case& c : cases) {
    // Two by two is the smallest image in which (1, 1) has a neighbour both above and to the left.
    // Both limits are exclusive: 60 is kept as 60 rather than raised to 255, and 20 becomes 0.
    Image image(2, 2, 1);
    image.At(1, 0) = uint8_t(c.Above);
    image.At(0, 1) = uint8_t(c.Left);
    image.At(1, 1) = uint8_t(c.Sample);
    Detect_Edges(image.Record, 30);
    EXPECT_EQ(image.At(1, 1), c.Expected) << c.Sample;
    // The first sample has neither neighbour, so its gradient is 0.
    EXPECT_EQ(image.At(0, 0), 0);
  }
  // Row 0 uses the left neighbour only, column 0 the one above.
  Image edges(3, 3, 1);
  edges.At(1, 0) = 61;
  edges.At(0, 1) = 25;
  Detect_Edges(edges.Record, 30);
  EXPECT_EQ(edges.At(1, 0), 255);
  EXPECT_EQ(edges.At(2, 0), 255);  // |0 - 61|
  EXPECT_EQ(edges.At(0, 1), 25);
}

TEST(ByteImageTest, MarkEdges) {
  Image image(3, 3, 1);
  image.At(0, 1) = 1;
  image.At(1, 2) = 5;
  image.At(2, 0) = 9;
  Image copy(3, 3, 1);
  // The sizes match, so the samples are copied into the buffer that copy.Record already points at.
  copy.Bytes = image.Bytes;
  Mark_Vertical_Edges(image.Record, 0);
  // The vertical filter compares each sample with the one above. The last entry shows that it
  // reads the original samples: (2, 2) and (2, 1) are both 0, but comparing with the filtered 255
  // at (2, 1) would have marked it.
  const uint8_t vertical[9] = {0, 0, 0, 255, 0, 255, 255, 255, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(image.Bytes[size_t(i)], vertical[i]) << i;
  Mark_Horizontal_Edges(copy.Record, 4);
  // The horizontal filter compares with the left neighbour. At threshold 4 the steps of 5 around
  // (1, 2) are marked, while the step of 1 beside (0, 1) is not.
  const uint8_t horizontal[9] = {0, 0, 255, 0, 0, 0, 0, 255, 255};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(copy.Bytes[size_t(i)], horizontal[i]) << i;
}

TEST(ByteImageTest, BoxAndGaussianBlur) {
  Image small(3, 3, 1);
  for (int i = 0; i < 9; ++i) small.Bytes[size_t(i)] = uint8_t(10 * (i + 1));
  ASSERT_TRUE(Box_Blur(small.Record, 3));
  // The samples 10 to 90 add up to 450, and 450 / 9 = 50. The other eight lie on the border and
  // become 0.
  EXPECT_EQ(small.At(1, 1), 50);
  EXPECT_EQ(small.Count_Set(), 1);

  Image even(5, 5, 1);
  for (int i = 0; i < 25; ++i) even.Bytes[size_t(i)] = uint8_t(i);
  ASSERT_TRUE(Box_Blur(even.Record, 2));  // a 3 x 3 window
  EXPECT_EQ(even.At(1, 1), (0 + 1 + 2 + 5 + 6 + 7 + 10 + 11 + 12) / 9);
  EXPECT_EQ(even.At(2, 2), 12);
  EXPECT_EQ(even.At(0, 2), 0);
  EXPECT_EQ(even.At(4, 4), 0);

  // A 9 x 9 window reaches 4 samples each way, so no sample of a 4 x 4 image has a full window.
  // The call still succeeds and clears the image.
  Image smaller(4, 4, 1, 200);
  ASSERT_TRUE(Box_Blur(smaller.Record, 9));
  EXPECT_EQ(smaller.Count_Set(), 0);

  Image refused(5, 5, 1, 7);
  EXPECT_FALSE(Box_Blur(refused.Record, 10));
  EXPECT_FALSE(Box_Blur(refused.Record, -3));
  // A refused kernel size must leave the samples as they were, not blacken them.
  EXPECT_EQ(refused.Count_Set(), 25);

  Image gauss(3, 3, 1, 16);
  gauss.At(1, 1) = 32;
  ASSERT_TRUE(Gaussian_Blur(gauss.Record));
  // Corners weigh 1, edges 2 and the centre 4: (64 + 128 + 128) / 16 = 20.
  EXPECT_EQ(gauss.At(1, 1), (16 * 4 + 16 * 8 + 32 * 4) / 16);
  EXPECT_EQ(gauss.Count_Set(), 1);
}

TEST(ByteImageTest, CombineNeedsMatchingSources) {
  Image a(4, 2, 3, 0xF0), b(4, 2, 3, 0x3C), dest(4, 2, 3, 0x11);
  ASSERT_TRUE(And_Images(a.Record, b.Record, dest.Record));
  for (uint8_t v : dest.Bytes) EXPECT_EQ(v, 0x30);
  ASSERT_TRUE(Or_Images(a.Record, b.Record, dest.Record));
  for (uint8_t v : dest.Bytes) EXPECT_EQ(v, 0xFC);

  // Three of these differ from the destination in size or channels and the fourth has no data. The
  // larger image is refused too, although it holds more than enough bytes.
  Image narrow(2, 2, 3, 0xFF), grey(4, 2, 1, 0xFF), big(8, 8, 3, 0xFF);
  Image none(4, 2, 3);
  none.Record.Data = nullptr;
  for (const ByteImageClass* other : {&narrow.Record, &grey.Record, &big.Record, &none.Record}) {
    Image target(4, 2, 3, 0x11);
    EXPECT_FALSE(And_Images(a.Record, *other, target.Record));
    // The unsuitable image now takes the first place, so both source positions are checked.
    EXPECT_FALSE(Or_Images(*other, a.Record, target.Record));
    for (uint8_t v : target.Bytes) EXPECT_EQ(v, 0x11);
  }
}

TEST(ByteImageTest, FlipAndChannelConversion) {
  Image image(2, 3, 1);
  for (int i = 0; i < 6; ++i) image.Bytes[size_t(i)] = uint8_t(i);
  ASSERT_TRUE(Flip_Vertical(image.Record));
  // Rows 0 and 2 trade places and the middle row of an odd height stays.
  EXPECT_EQ(image.Bytes, (std::vector<uint8_t>{4, 5, 2, 3, 0, 1}));

  Image colour(2, 3, 4);
  ASSERT_TRUE(Gray_To_Color(image.Record, colour.Record));
  EXPECT_EQ(colour.At(0, 0, 0), 4);
  // The grey value goes into every channel, so the alpha byte becomes 4 as well rather than 255.
  EXPECT_EQ(colour.At(0, 0, 3), 4);
  EXPECT_EQ(colour.At(1, 2, 2), 1);

  Image rgb(1, 1, 3);
  rgb.At(0, 0, 0) = 100;
  rgb.At(0, 0, 1) = 200;
  rgb.At(0, 0, 2) = 50;
  Image grey(1, 1, 1);
  ASSERT_TRUE(Color_To_Gray(rgb.Record, grey.Record));
  // 22.2 + 141.4 + 3.55 = 167.15, which truncates to 167.
  EXPECT_EQ(grey.At(0, 0), int(0.222f * 100 + 0.707f * 200 + 0.071f * 50));

  Image wrong_size(3, 3, 3);
  EXPECT_FALSE(Gray_To_Color(image.Record, wrong_size.Record));
  EXPECT_FALSE(Color_To_Gray(wrong_size.Record, image.Record));
  // A 3-channel image cannot stand in as the grey source, and its size does not match either.
  EXPECT_FALSE(Gray_To_Color(rgb.Record, colour.Record));
  EXPECT_EQ(wrong_size.Count_Set(), 0);
}

TEST(ByteImageTest, PixelsAndSpans) {
  Image image(4, 3, 4);
  EXPECT_FALSE(Set_Pixel(image.Record, 4, 0, WHITE));
  EXPECT_FALSE(Set_Pixel(image.Record, -1, 0, WHITE));
  EXPECT_EQ(image.Count_Set(), 0);
  ASSERT_TRUE(Set_Pixel(image.Record, 3, 2, RGBA(0.5f, 1.0f, 0.25f, 0.1f)));
  // Colours scale by 255 and truncate: 0.5 gives 127.5 and so 127, 0.25 gives 63 and 0.1 gives 25.
  EXPECT_EQ(image.At(3, 2, 0), 127);
  EXPECT_EQ(image.At(3, 2, 1), 255);
  EXPECT_EQ(image.At(3, 2, 2), 63);
  EXPECT_EQ(image.At(3, 2, 3), 25);
  EXPECT_FALSE(Fill_Span(image.Record, 0, 3, 0, WHITE));

  Image grey(5, 2, 1);
  // Ends outside the image are clipped: -10 to 2 sets columns 0 to 2, and 4 to 100 sets column 4.
  // A reversed span, one that starts past the right edge and a row below the image set nothing.
  EXPECT_TRUE(Fill_Span(grey.Record, -10, 2, 1, WHITE));
  EXPECT_TRUE(Fill_Span(grey.Record, 4, 100, 0, WHITE));
  EXPECT_FALSE(Fill_Span(grey.Record, 3, 2, 0, WHITE));
  EXPECT_FALSE(Fill_Span(grey.Record, 5, 9, 0, WHITE));
  EXPECT_FALSE(Fill_Span(grey.Record, 0, 4, 2, WHITE));
  EXPECT_EQ(grey.Bytes, (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 255, 0, 0}));
}

TEST(ByteImageTest, Circles) {
  Image centre(5, 5, 1);
  // A radius of 0.5 truncates to 0, which draws the centre point alone.
  ASSERT_TRUE(Draw_Circle(centre.Record, 2.0f, 2.0f, 0.5f, WHITE, true));
  EXPECT_EQ(centre.Count_Set(), 1);
  EXPECT_EQ(centre.At(2, 2), 255);

  Image ring(5, 5, 3);
  // The centre truncates to (2, 2), not to the nearest pixel (3, 2). Four points of 3 channels
  // make 12 set bytes.
  ASSERT_TRUE(Draw_Circle(ring.Record, 2.9f, 2.2f, 1.0f, WHITE, true));
  EXPECT_EQ(ring.Count_Set(), 4 * 3);
  for (auto [x, y] : {std::pair{1, 2}, {3, 2}, {2, 1}, {2, 3}}) EXPECT_EQ(ring.At(x, y, 1), 255) << x << y;

  Image filled(9, 9, 1);
  ASSERT_TRUE(Draw_Circle(filled.Record, 4.0f, 4.0f, 3.0f, WHITE, false));
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) {
      const int d2 = (x - 4) * (x - 4) + (y - 4) * (y - 4);
      // For radius 3 the test requires the disc up to distance 2 and forbids anything beyond 4.
      // The band between is left open, since the walk's own rounding decides it: offset (1, 3),
      // with d2 = 10, is filled.
      if (d2 <= 4) {
        EXPECT_EQ(filled.At(x, y), 255) << x << y;
      } else if (d2 > 16) {
        EXPECT_EQ(filled.At(x, y), 0) << x << y;
      }
    }
  Image colour(9, 9, 3);
  EXPECT_FALSE(Draw_Circle(colour.Record, 4.0f, 4.0f, 3.0f, WHITE, false));
  EXPECT_EQ(colour.Count_Set(), 0);
}

TEST(ByteImageTest, Ellipses) {
  Image outline(11, 7, 1);
  ASSERT_TRUE(Draw_Ellipse(outline.Record, 5.0f, 3.0f, 4.0f, 2.0f, WHITE, true));
  for (auto [x, y] : {std::pair{1, 3}, {9, 3}, {5, 1}, {5, 5}}) EXPECT_EQ(outline.At(x, y), 255) << x << y;
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 11; ++x) {
      if (outline.At(x, y) == 0) continue;
      const float e = float((x - 5) * (x - 5)) / 16.0f + float((y - 3) * (y - 3)) / 4.0f;
      // The tolerance allows for pixel rounding. Offset (2, 2) strays furthest: 4/16 + 4/4 = 1.25.
      EXPECT_NEAR(e, 1.0f, 0.45f) << x << y;
    }
  EXPECT_EQ(outline.At(5, 3), 0);
  Image filled(11, 7, 1);
  ASSERT_TRUE(Draw_Ellipse(filled.Record, 5.0f, 3.0f, 4.0f, 2.0f, WHITE, false));
  EXPECT_EQ(filled.At(5, 3), 255);
  EXPECT_EQ(filled.At(2, 3), 255);
  EXPECT_EQ(filled.At(0, 0), 0);
  Image point(3, 3, 1);
  ASSERT_TRUE(Draw_Ellipse(point.Record, 1.0f, 1.0f, 0.2f, 0.0f, WHITE, true));  // radii count as 1
  EXPECT_EQ(point.At(1, 1), 0);
  EXPECT_EQ(point.At(0, 1), 255);
}

TEST(ByteImageTest, HostileInputIsLeftAlone) {
  Image image(16, 12, 1);
  // The altered records still describe the same image, so a write through the negative or odd one
  // would show in the final count.
  ByteImageClass no_data = image.Record;
  no_data.Data = nullptr;
  ByteImageClass negative = image.Record;
  negative.Width = -4;
  ByteImageClass odd = image.Record;
  odd.Channels = 2;
  for (ByteImageClass* bad : {&no_data, &negative, &odd}) {
    Detect_Edges(*bad, 3);
    Mark_Vertical_Edges(*bad, 3);
    EXPECT_FALSE(Box_Blur(*bad, 3));
    EXPECT_FALSE(Gaussian_Blur(*bad));
    EXPECT_FALSE(Flip_Vertical(*bad));
    EXPECT_FALSE(Set_Pixel(*bad, 0, 0, WHITE));
    EXPECT_FALSE(Fill_Span(*bad, 0, 3, 0, WHITE));
    EXPECT_FALSE(Draw_Circle(*bad, 3, 3, 2, WHITE, true));
    EXPECT_FALSE(Draw_Ellipse(*bad, 3, 3, 2, 1, WHITE, false));
  }
  EXPECT_EQ(image.Count_Set(), 0);

  // Huge and non-finite radii and centres draw in bounded time and stay in the image.
  struct Case {
    float X, Y, Radius;
    bool Outline, Drawn;
  };
  // A NaN radius becomes 0 and draws a point, while a NaN or too large centre becomes INT32_MIN,
  // far off the image. Floats near 1e9 are 64 apart, so 1e9f + 8 is 1e9 again, and the last circle
  // reaches just to column 0.
  const Case cases[] = {
      {8, 6, 1e9f, true, false},  {8, 6, 1e9f, false, true},   {0, 0, 1e9f, true, false},
      {8, 6, NAN, true, true},    {8, 6, INFINITY, true, false}, {NAN, 6, 3, true, false},
      {3e9f, 6, 5, false, false}, {-1e9f, 6, 1e9f + 8, true, true},
  };
  for (const Case& c : cases) {
    Image canvas(16, 12, 1);
    EXPECT_EQ(Draw_Circle(canvas.Record, c.X, c.Y, c.Radius, WHITE, c.Outline), c.Drawn) << c.X << " " << c.Radius;
    auto oval = std::make_shared<Image>(16, 12, 1);
    // Tries the extreme radius along each axis in turn, as the ellipse walk has a separate region
    // for each. These calls check time, not pixels.
    const float wide[4] = {c.X, c.Y, c.Radius, 5.0f}, tall[4] = {c.X, c.Y, 5.0f, c.Radius};
    EXPECT_TRUE(Draws_In_Bounded_Time(oval, Draw_Outline, wide)) << c.X << " " << c.Radius;
    EXPECT_TRUE(Draws_In_Bounded_Time(oval, c.Outline ? Draw_Outline : Draw_Filled, tall)) << c.X << " " << c.Radius;
  }
  Image full(16, 12, 1);
  ASSERT_TRUE(Draw_Circle(full.Record, 8, 6, 1e9f, WHITE, false));
  EXPECT_EQ(full.Count_Set(), 16 * 12);
}

TEST(ByteImageTest, HugeEllipsesDrawInBoundedTime) {
  struct Case {
    float X, Y, RadiusX, RadiusY;
    bool Outline;
    int32_t First_Row, Last_Row;  // rows wholly set; all others clear (-1: none)
  };
  // Spacing of 64 between floats turns 1e9f + 40 into 1e9 + 64, so the ellipse centred at -1e9
  // reaches column 64 and fills every row. Radius 3e9 saturates to INT32_MAX, and with the other
  // radius 5 it fills rows 32 - 5 to 32 + 5.
  const Case cases[] = {
      {32, 32, 1e9f, 1e9f, false, 0, 63},
      {32, 32, 3e9f, 5, false, 27, 37},
      {32, 32, 3e9f, 3e9f, false, 0, 63},
      {-1e9f, 32, 1e9f + 40, 1e9f + 40, false, 0, 63},
      {32, 3e9f, 5, 3e9f, false, -1, -1},
      {-1e9f, 32, 1e9f + 8, 5, true, -1, -1},
      {32, -1e9f, 5, 1e9f + 8, true, -1, -1},
      {1e9f, 1e9f, 1e9f, 1e9f, false, -1, -1},
  };
  for (const Case& c : cases) {
    auto image = std::make_shared<Image>(64, 64, 1);
    const float args[4] = {c.X, c.Y, c.RadiusX, c.RadiusY};
    ASSERT_TRUE(Draws_In_Bounded_Time(image, c.Outline ? Draw_Outline : Draw_Filled, args))
        << c.X << " " << c.Y << " " << c.RadiusX << " " << c.RadiusY;
    // For cases marked -1 the pixels are not compared; finishing in time is the whole check.
    if (c.First_Row < 0) continue;
    for (int32_t y = 0; y < 64; ++y)
      for (int32_t x = 0; x < 64; ++x)
        ASSERT_EQ(image->At(x, y), y >= c.First_Row && y <= c.Last_Row ? 255 : 0)
            << "(" << x << ", " << y << ") of " << c.X << " " << c.Y << " " << c.RadiusX << " " << c.RadiusY;
  }
}

TEST(ByteImageTest, EllipseShortcutsKeepThePixels) {
  // Centres far outside the image and spans wider than it, against the whole walk.
  std::mt19937 rng(64);
  // Radii start at 1 because Draw_Ellipse raises smaller ones to 1, which the plain walk does not
  // do. Whole numbers this small convert to float exactly, so both sides get the same input.
  std::uniform_int_distribution<int32_t> centre(-300, 340), radius(1, 400);
  for (int i = 0; i < 3000; ++i) {
    const int32_t cx = centre(rng), cy = centre(rng), a = radius(rng), b = radius(rng);
    const bool outline = (i & 1) != 0;
    Image image(40, 24, 1);
    Draw_Ellipse(image.Record, float(cx), float(cy), float(a), float(b), WHITE, outline);
    ASSERT_EQ(image.Bytes, Plain_Ellipse(40, 24, cx, cy, a, b, outline))
        << cx << " " << cy << " " << a << " " << b << " " << outline;
  }
}

TEST(ByteImageTest, CirclesByRowKeepThePixels) {
  // Ordinary circles, centres off every side and radii past the image, against the walk.
  std::mt19937 rng(12);
  // Zero is allowed here: both versions then draw just the centre point.
  std::uniform_int_distribution<int32_t> centre(-300, 340), radius(0, 400);
  for (int i = 0; i < 4000; ++i) {
    const int32_t cx = centre(rng), cy = centre(rng), r = radius(rng);
    const bool outline = (i & 1) != 0;
    Image image(40, 24, 1);
    const bool drawn = Draw_Circle(image.Record, float(cx), float(cy), float(r), WHITE, outline);
    const std::vector<uint8_t> expected = Plain_Circle(40, 24, cx, cy, r, outline);
    ASSERT_EQ(image.Bytes, expected) << cx << " " << cy << " " << r << " " << outline;
    // The result must agree with the image, so a circle wholly outside has to answer false.
    ASSERT_EQ(drawn, image.Count_Set() > 0) << cx << " " << cy << " " << r << " " << outline;
  }
  // Far-off centres whose circles still cross the image, within reach of the plain walk.
  struct Case {
    int32_t X, Y, Radius;
  };
  // Coordinates stay below 2^24 and so survive the conversion to float exactly. The circle at
  // (-500000, -500000) crosses a corner: the origin is about 707106.8 away, some 3 less than its
  // radius.
  const Case cases[] = {
      {32, -1000000, 1000040}, {-1000000, 20, 1000030}, {32, 1000060, 1000040}, {1000060, 10, 1000020},
      {-500000, -500000, 707110}, {500060, 500040, 707120}, {-3000, -3000, 4263},  {20, 12, 700000},
      {0, 0, 1},                {63, 39, 2},             {-1, 20, 1},             {64, 40, 70},
  };
  for (const Case& c : cases) {
    for (const bool outline : {true, false}) {
      Image image(64, 40, 1);
      const bool drawn = Draw_Circle(image.Record, float(c.X), float(c.Y), float(c.Radius), WHITE, outline);
      ASSERT_EQ(image.Bytes, Plain_Circle(64, 40, c.X, c.Y, c.Radius, outline))
          << c.X << " " << c.Y << " " << c.Radius << " " << outline;
      EXPECT_EQ(drawn, image.Count_Set() > 0) << c.X << " " << c.Y << " " << c.Radius << " " << outline;
    }
  }
}

TEST(ByteImageTest, CircleWorkIsBoundedByTheImage) {
  // Counted steps of the walk: each row of the image costs a bisection over the walk and
  // one span or at most two runs of columns, whatever the centre and radius.
  struct Case {
    float X, Y, Radius;
    bool Outline;
    int Pixels;  // -1: not checked
  };
  // Saturated values decide some counts: centre INT32_MIN plus radius INT32_MAX ends at row -1, so
  // nothing is set. Radius 1e9 around y = -1e9 just touches row 0, and the curve is so flat there
  // that all 64 columns are set.
  const Case cases[] = {
      {32, -1e9f, 1e9f + 40, false, 4096}, {32, -2e9f, 2.1e9f, false, 4096}, {32, NAN, INFINITY, false, 0},
      {NAN, NAN, INFINITY, true, 0},       {32, -1e9f, 1e9f + 40, true, -1}, {-1e9f, -1e9f, 1.4142135e9f, true, -1},
      {-1e9f, -1e9f, 1.4142135e9f, false, -1}, {1e9f, 32, 1e9f - 10, true, -1}, {32, 32, INFINITY, false, 4096},
      {32, 32, INFINITY, true, 0},         {32, 32, 20, true, -1},           {32, 32, 20, false, -1},
      {32, -1e9f, 1e9f, true, 64},         {32, -1e9f, 1e9f, false, 64},
  };
  constexpr int64_t W = 64, H = 64;
  for (const Case& c : cases) {
    Image image(W, H, 1);
    uint64_t steps = 0;
    // The counter belongs to the calling thread, so the draw must run on this one rather than on a
    // worker. It points at a local and is switched off before that goes out of scope.
    Set_Drawing_Step_Counter_For_Test(&steps);
    const bool drawn = Draw_Circle(image.Record, c.X, c.Y, c.Radius, WHITE, c.Outline);
    Set_Drawing_Step_Counter_For_Test(nullptr);
    // Per row this allows two runs of 64 columns plus 100 evaluations for the bisections, which
    // need about 31 halvings each; the last 100 covers setting up the walk. The limit is 64 * 228
    // + 100 = 14692 steps, whatever the radius.
    EXPECT_LE(steps, uint64_t(H * (2 * W + 100) + 100)) << c.X << " " << c.Y << " " << c.Radius << " " << c.Outline;
    EXPECT_EQ(drawn, image.Count_Set() > 0) << c.X << " " << c.Y << " " << c.Radius << " " << c.Outline;
    if (c.Pixels >= 0) {
      EXPECT_EQ(image.Count_Set(), c.Pixels) << c.X << " " << c.Y << " " << c.Radius << " " << c.Outline;
    }
  }
}
