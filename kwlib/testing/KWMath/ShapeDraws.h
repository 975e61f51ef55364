// Test support for the scale checks of the shape tests: random shapes placed on a tilted
// plane, and the exit root of a segment through a circle or a sphere worked out in long
// double. The draws come in a fixed order, so a seed gives the same shapes every run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>

#include <gtest/gtest.h>

#include "KWMath/Culling3D.h"
#include "KWMath/Shapes.h"
#include "KWMath/Vector.h"

namespace shape_draws {

// A tilted plane (unit normal, distance up to the scale from the origin), a shift within
// it of up to the scale, and for boxes the half sizes with the corner offset that carries
// the normal's signs (the corner nearest the plane's back is Center - Toward).
struct PlaneDraw {
  Vector3SIMD Normal;
  float Distance = 0.0f;
  Vector3SIMD Extent;
  Vector3SIMD Toward;
  Vector3SIMD Along;

  Plane Surface() const { return Plane(Normal, Distance); }
  // The point at the signed height above the plane, shifted Along it.
  Vector3SIMD At(float height) const { return Normal * (Distance + height) + Along; }
  // The signed height of p + shift above the plane, in long double.
  long double Height_Of(const Vector3SIMD& p, const Vector3SIMD& shift = Vector3SIMD(0, 0, 0)) const {
    long double d = -(long double)Distance;
    for (int i = 0; i < 3; ++i) d += (long double)Normal[i] * ((long double)p[i] + (long double)shift[i]);
    return d;
  }
  // A frustum whose planes lie 1e30 away but for this plane, held in the given slot.
  Frustum Holding(int32_t slot) const {
    Frustum frustum;
    for (int i = 0; i < 6; ++i) frustum.Planes[i] = Plane(Vector3SIMD(0, 0, -1), 1e30f);
    frustum.Planes[slot] = Surface();
    return frustum;
  }
};

class PlaneDrawer {
 public:
  explicit PlaneDrawer(uint32_t seed) : Rng(seed) {}

  // Draws the normal, the distance, the box (when asked) and the shift, in that order.
  PlaneDraw Next(float scale, bool with_box) {
    PlaneDraw d;
    Vector3SIMD n(Unit(Rng), Unit(Rng), Unit(Rng));
    d.Normal = n / n.Length();
    d.Distance = Unit(Rng) * scale;
    if (with_box) {
      d.Extent = Vector3SIMD(std::fabs(Unit(Rng)), std::fabs(Unit(Rng)), std::fabs(Unit(Rng)));
      for (int i = 0; i < 3; ++i) d.Toward[i] = std::copysign(d.Extent[i], d.Normal[i]);
    }
    Vector3SIMD along(Unit(Rng), Unit(Rng), Unit(Rng));
    d.Along = (along - d.Normal * d.Normal.Dot(along)) * scale;
    return d;
  }

 private:
  std::mt19937 Rng;
  std::uniform_real_distribution<float> Unit{-1.0f, 1.0f};
};

// One row of a plane table: the scale of the plane's distance and shift, and the radius
// of the shape placed on it (0 where the shape has none).
struct PlaneRow {
  float Scale;
  float Radius;
};

inline constexpr int PLANE_ROUNDS = 4000;

// Runs check(draw, row, round) for PLANE_ROUNDS rounds of each row in order, each round
// with the next draw of one drawer seeded once; check answers whether the round came out
// right, and none may come out wrong.
template <class Check>
void For_Each_Plane_Draw(uint32_t seed, bool with_box, std::initializer_list<PlaneRow> rows, const char* what,
                         Check&& check) {
  PlaneDrawer draws(seed);
  for (const PlaneRow& row : rows) {
    SCOPED_TRACE(testing::Message() << "scale " << row.Scale << " radius " << row.Radius);
    int wrong = 0;
    for (int round = 0; round < PLANE_ROUNDS; ++round)
      if (!check(draws.Next(row.Scale, with_box), row, round)) ++wrong;
    EXPECT_EQ(wrong, 0) << what;
  }
}

// The radii and reaches (in radii) of the segment-through-a-round-shape checks, and the
// rounds of each.
inline constexpr float ROUND_SHAPE_RADII[] = {1e-3f, 1.0f, 1e5f};
inline constexpr float ROUND_SHAPE_REACHES[] = {2.0f, 1e2f, 1e4f};
inline constexpr int ROUND_SHAPE_ROUNDS = 2000;

// Where a segment start + u delta leaves a circle or sphere of the radius, from a = |delta|^2,
// dot = (start - centre) . delta and cross2 = |(start - centre) x delta|^2, all in long
// double: Clear_Hit when the line passes well inside (its half chord squared above 5% of
// the radius squared) and leaves a thousandth of the radius within either end, Clear_Miss
// when it passes well outside or leaves clearly before the start or past the end, else
// Either. U is the exit's fraction of delta.
struct ExitRoot {
  enum Verdict { Clear_Hit, Clear_Miss, Either } Kind;
  long double U;
};

inline ExitRoot Judge_Exit(long double a, long double dot, long double cross2, float radius) {
  const long double r2 = (long double)radius * radius;
  const long double h2 = r2 - cross2 / a;
  const long double u = (-dot + std::sqrt(std::max<long double>(h2, 0) * a)) / a;
  const long double margin = 1e-3L * radius / std::sqrt(a);  // a thousandth of the radius
  if (h2 > 0.05L * r2 && u > margin && u < 1 - margin) return {ExitRoot::Clear_Hit, u};
  if (h2 < -0.05L * r2 || (h2 > 0 && (u < -margin || u > 1 + margin))) return {ExitRoot::Clear_Miss, u};
  return {ExitRoot::Either, u};
}

// One round's verdict and whether the routine under test answered it.
struct RoundResult {
  ExitRoot::Verdict Kind;
  bool Right;
};

// A circle of the radius up to 1e3 radii from the origin, and a segment from `reach`
// radii out in a drawn direction to a point near the circle: within it on every third
// round, otherwise past it. Against it, the exit in long double from the segment's ends.
struct CircleSegmentDraw {
  Circle Shape;
  Vector2 Start, End;
  long double Dx = 0, Dy = 0;  // End - Start
  ExitRoot Exit;
};

inline CircleSegmentDraw Draw_Circle_Segment(std::mt19937& rng, float radius, float reach, int round) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  CircleSegmentDraw draw;
  draw.Shape = Circle(Vector2(unit(rng) * 1e3f * radius, unit(rng) * 1e3f * radius), radius);
  const float angle = unit(rng) * 3.14159265f;
  const Vector2 from(std::cos(angle), std::sin(angle));
  draw.Start = draw.Shape.Center + from * (reach * radius);
  draw.End = draw.Shape.Center + Vector2(unit(rng), unit(rng)) * (1.5f * radius) -
             from * (round % 3 == 0 ? 0.5f * radius : 3 * radius);
  using LD = long double;
  const LD ox = LD(draw.Start.X) - draw.Shape.Center.X, oy = LD(draw.Start.Y) - draw.Shape.Center.Y;
  draw.Dx = LD(draw.End.X) - draw.Start.X, draw.Dy = LD(draw.End.Y) - draw.Start.Y;
  const LD cross = ox * draw.Dy - oy * draw.Dx;
  draw.Exit = Judge_Exit(draw.Dx * draw.Dx + draw.Dy * draw.Dy, ox * draw.Dx + oy * draw.Dy, cross * cross, radius);
  return draw;
}

// Runs one_round(radius, reach, round) for every radius and reach, ROUND_SHAPE_ROUNDS
// rounds each: none may be answered wrongly, and more than 100 of each table row must be
// clear hits. The radii and reaches are those of the shared table unless given.
template <class Round>
void For_Each_Radius_And_Reach(std::initializer_list<float> radii, std::initializer_list<float> reaches,
                               Round&& one_round) {
  for (const float radius : radii) {
    for (const float reach : reaches) {
      SCOPED_TRACE(testing::Message() << "radius " << radius << " reach " << reach);
      int wrong = 0, hits = 0;
      for (int round = 0; round < ROUND_SHAPE_ROUNDS; ++round) {
        const RoundResult result = one_round(radius, reach, round);
        if (result.Kind == ExitRoot::Clear_Hit) ++hits;
        if (!result.Right) ++wrong;
      }
      EXPECT_EQ(wrong, 0);
      EXPECT_GT(hits, 100);
    }
  }
}

template <class Round>
void For_Each_Radius_And_Reach(Round&& one_round) {
  For_Each_Radius_And_Reach({ROUND_SHAPE_RADII[0], ROUND_SHAPE_RADII[1], ROUND_SHAPE_RADII[2]},
                            {ROUND_SHAPE_REACHES[0], ROUND_SHAPE_REACHES[1], ROUND_SHAPE_REACHES[2]}, one_round);
}

}  // namespace shape_draws
