// Small curve and distance helpers: a natural cubic spline through control points, a
// parabola through the first three sample points, the great-circle distance in miles
// between two positions in degrees, and the nearest row of the country position table.
//
// Degenerate input: both fits skip points whose x is NaN and sort stably, so of several
// points with one x the first added is kept (the spline drops the others when it fits).
// A spline without points evaluates to 0; a quadratic fit with fewer than three usable
// points, a repeated x among its first three, or a parabola with a coefficient past the
// float range (x spaced far below 1e-19, say) stays unfitted and evaluates to 0. The fit's
// coefficients are worked out in double and rounded once.
// The spline is held constant outside its points. Its fit and evaluation are worked out
// in double and the value rounded once, so a fitted spline answers its curve at every
// knot spacing a float holds, from the smallest subnormal step to points 3.4e38 apart
// (only a curve that itself leaves the float range, through values near 3.4e38, rounds
// to an infinity).
//
// Thread safety: objects belong to one thread; the free functions are pure.
#pragma once

#include <cstdint>
#include <vector>

class CubicSplineClass {
 public:
  struct ControlPoint {
    float X = 0.0f;
    float Y = 0.0f;
    // The second derivative, near 1 / spacing^2: double holds it at every float spacing.
    double Second = 0.0;
  };

  void Add_Point(float x, float y);
  void Fit();
  float Evaluate(float x);
  // With at least two points, the first and last x; otherwise the outputs stay.
  void Get_Range(float& min_x, float& max_x);

  bool Is_Fitted() const { return Fitted; }
  const std::vector<ControlPoint>& Get_Points() const { return Points; }

 private:
  bool Fitted = false;
  std::vector<ControlPoint> Points;
};

class QuadraticFitClass {
 public:
  struct Sample {
    float X = 0.0f;
    float Y = 0.0f;
  };

  void Add_Point(float x, float y) { Points.push_back({x, y}); }
  // y = a x^2 + b x + c through the three points of least x.
  void Fit();
  float Evaluate(float x);

  bool Is_Fitted() const { return Fitted; }
  float Get_A() const { return A; }
  float Get_B() const { return B; }
  float Get_C() const { return C; }

  std::vector<Sample> Points;

 private:
  bool Fitted = false;
  float A = 0.0f;
  float B = 0.0f;
  float C = 0.0f;
};

// Haversine distance over a sphere of radius 3958.75 miles.
float Great_Circle_Distance(float latitude1, float longitude1, float latitude2, float longitude2);

struct CountryPosition {
  const char* Code;
  float Latitude;
  float Longitude;
};

inline constexpr int32_t COUNTRY_POSITION_COUNT = 240;
// Ascending by code, each code once.
extern const CountryPosition CountryPositionTable[COUNTRY_POSITION_COUNT];

// The code of the row within 1e-4 degrees (the first such), else of the nearest row
// (the first of equally near ones). A NaN position gives the first row.
const char* Nearest_Country_Code(float latitude, float longitude);
