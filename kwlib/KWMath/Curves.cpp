/*
 * Interpolates a curve through control points, fits a parabola to three samples, and finds the
 * country code whose table position lies nearest a latitude and longitude. Both curve types fit
 * lazily: Evaluate runs Fit while Fitted is false, and Fit sorts the stored points by x and caches
 * what later evaluations read. Evaluate and Get_Range can therefore reorder or drop points, so
 * concurrent readers of one object need the fit done beforehand. The country lookup keeps no state
 * and scans the constant table at the end, measuring rows with Great_Circle_Distance.
 */
#include "KWMath/Curves.h"

#include <algorithm>
#include <cmath>

namespace {

// Works in place and looks only at x, so a NaN y passes through. Points with equal x keep their
// insertion order, which CubicSplineClass::Fit relies on to choose the survivor.
template <class T>
void Sort_Usable(std::vector<T>& points) {
  // NaN has to go before the sort: it compares false with everything, which breaks the strict weak
  // ordering std::stable_sort requires.
  std::erase_if(points, [](const T& p) { return std::isnan(p.X); });
  std::stable_sort(points.begin(), points.end(), [](const T& a, const T& b) { return a.X < b.X; });
}

}  // namespace

// Accepts points in any order, since sorting waits for the next Fit. A new point at an x that is
// already fitted lands behind the older one and is dropped there, leaving the curve unchanged.
void CubicSplineClass::Add_Point(float x, float y) {
  Points.push_back({x, y, 0.0f});
  Fitted = false;
}

// Solves a tridiagonal system, one forward and one backward pass, for the second derivatives that
// keep the slope continuous at each inner point. With fewer than three points neither loop does
// any work and the second derivatives stay 0, so two points give a straight line.
void CubicSplineClass::Fit() {
  Sort_Usable(Points);
  // One point per x: the first added stays (the fit divides by x differences).
  Points.erase(std::unique(Points.begin(), Points.end(),
                           [](const ControlPoint& a, const ControlPoint& b) { return a.X == b.X; }),
               Points.end());
  const size_t n = Points.size();
  // In double: in float the second derivatives, near 1 / spacing^2, leave the range for
  // points spaced below about 1e-19, and the x differences for points over 1.7e38 apart.
  // Every float spacing and value keeps them finite in double.
  std::vector<double> u(n, 0.0), y2(n, 0.0);
  // Forward elimination: for now y2[i] holds the factor applied to the next point's second
  // derivative, and u[i] the constant part. The bound is i + 1 < n because n - 1 would wrap when n
  // is 0.
  for (size_t i = 1; i + 1 < n; ++i) {
    const double lo_x = Points[i - 1].X, lo_y = Points[i - 1].Y;
    const double x = Points[i].X, y = Points[i].Y;
    const double hi_x = Points[i + 1].X, hi_y = Points[i + 1].Y;
    const double sig = (x - lo_x) / (hi_x - lo_x);
    // For finite x, sig lies within 0 to 1 and y2[i - 1] within -1 to 0, so q stays within 1 to 2
    // and cannot be a zero divisor.
    const double q = sig * y2[i - 1] + 2.0;
    y2[i] = (sig - 1.0) / q;
    // Change of slope at the point, 0 if the three lie on a line. For (0,0), (1,1), (2,0) it is -1
    // - 1 = -2; with sig 0.5 and q 2 the next line makes that (6 * -2 / 2 - 0) / 2 = -3.
    u[i] = (hi_y - y) / (hi_x - x) - (y - lo_y) / (x - lo_x);
    u[i] = (6.0 * u[i] / (hi_x - lo_x) - sig * u[i - 1]) / q;
  }
  // Zero curvature at both ends makes this a natural spline.
  if (n > 0) y2[n - 1] = 0.0;
  // Back substitution runs right to left because each step needs the final y2[i + 1]. Stopping at
  // i >= 1 leaves the first point at 0 and keeps the unsigned index from wrapping.
  for (size_t i = n >= 2 ? n - 2 : 0; i >= 1 && i + 1 < n; --i) y2[i] = y2[i] * y2[i + 1] + u[i];
  for (size_t i = 0; i < n; ++i) Points[i].Second = y2[i];
  Fitted = true;
}

// Holds the end values outside the points: the first Y left of them, the last Y from the last x
// onward. No points gives 0.
float CubicSplineClass::Evaluate(float x) {
  if (!Fitted) Fit();
  if (Points.empty()) return 0.0f;
  // The strict comparison makes an x equal to a control point open the interval to its right,
  // where a = 1 and b = 0 return that point's Y. A NaN x matches nothing and yields the last Y.
  const auto it = std::find_if(Points.begin(), Points.end(), [x](const ControlPoint& p) { return p.X > x; });
  if (it == Points.end()) return Points.back().Y;
  if (it == Points.begin()) return it->Y;
  const ControlPoint& lo = *(it - 1);
  const ControlPoint& hi = *it;
  // In double, rounded once: h^2 times the second derivatives stays in range.
  const double h = double(hi.X) - lo.X;
  const double a = (hi.X - double(x)) / h;
  const double b = (double(x) - lo.X) / h;
  // Linear blend plus a cubic term that vanishes at both ends. For (0,0), (1,1), (2,0) at x = 0.5:
  // 0.5 + (-0.375 * -3) / 6 = 0.6875.
  return float(a * lo.Y + b * hi.Y + ((a * a * a - a) * lo.Second + (b * b * b - b) * hi.Second) * (h * h) / 6.0);
}

// Leaves both outputs untouched when fewer than two distinct x remain, so callers must initialise
// them.
void CubicSplineClass::Get_Range(float& min_x, float& max_x) {
  if (!Fitted) Fit();
  if (Points.size() < 2) return;
  min_x = Points.front().X;
  max_x = Points.back().X;
}

// Passes the parabola exactly through the three samples of lowest x; further samples have no
// influence. Sorting a copy leaves Points as it was when the fit fails.
void QuadraticFitClass::Fit() {
  std::vector<Sample> sorted = Points;
  Sort_Usable(sorted);
  // After sorting, equal x values are adjacent, so these two comparisons cover all three pairs and
  // keep the divisors below from being zero.
  if (sorted.size() < 3 || sorted[0].X == sorted[1].X || sorted[1].X == sorted[2].X) {
    Fitted = false;
    A = B = C = 0.0f;
    return;
  }
  // In double: in float the products of x differences underflow for x spaced below about
  // 1e-19 and x^2 overflows past about 1e19, and the coefficients come out infinite or NaN.
  // A parabola whose coefficients a float cannot hold stays unfitted.
  const double x0 = sorted[0].X, y0 = sorted[0].Y;
  const double x1 = sorted[1].X, y1 = sorted[1].Y;
  const double x2 = sorted[2].X, y2 = sorted[2].Y;
  // Difference of the two neighbouring slopes over the full span. For (1,6), (2,11), (3,18): 7 / 2
  // - 5 / 2 = 1, then b = (3 - 5) / -1 = 2 and c = 6 - 1 - 2 = 3.
  const double a = (y2 - y1) / ((x2 - x1) * (x2 - x0)) - (y0 - y1) / ((x0 - x1) * (x2 - x0));
  const double b = ((x1 * x1 - x0 * x0) * a + (y0 - y1)) / (x0 - x1);
  const double c = y0 - a * x0 * x0 - b * x0;
  // Tests the narrowed values, since a finite double can still exceed float: x of 0, 1e-20, 2e-20
  // with y of 0, 1, 0 gives a near -1e40. NaN or infinity from the samples is rejected here too.
  if (!std::isfinite(float(a)) || !std::isfinite(float(b)) || !std::isfinite(float(c))) {
    Fitted = false;
    A = B = C = 0.0f;
    return;
  }
  Points = sorted;
  A = float(a);
  B = float(b);
  C = float(c);
  Fitted = true;
}

// After a failed fit Fitted stays false, so each call tries again and, with zero coefficients,
// returns 0 for finite x.
float QuadraticFitClass::Evaluate(float x) {
  if (!Fitted) Fit();
  return float(double(x) * (double(A) * x + B) + C);
}

// Haversine formula on a sphere: takes degrees and returns a length in the unit of the radius
// 3958.75. From latitude 0 to 90 on one meridian, h = 0.5 and the angle is pi / 2, giving about
// 6218.4.
float Great_Circle_Distance(float latitude1, float longitude1, float latitude2, float longitude2) {
  const float k = 0.017453292f;
  const float s1 = std::sin((latitude2 - latitude1) * k * 0.5f);
  // Squaring this sine makes longitude wrap harmless: 179.9 and -179.9 count as 0.2 degrees apart.
  const float s2 = std::sin((longitude2 - longitude1) * k * 0.5f);
  const float h = std::cos(latitude1 * k) * std::cos(latitude2 * k) * s2 * s2 + s1 * s1;
  return 2.0f * std::atan2(std::sqrt(h), std::sqrt(1.0f - h)) * 3958.75f;
}

// Returns a pointer to static data that the caller must not free. If no distance compares below
// best, as with NaN input, the first row's code is the answer.
const char* Nearest_Country_Code(float latitude, float longitude) {
  float best = 1e18f;
  const char* result = CountryPositionTable[0].Code;
  for (const CountryPosition& row : CountryPositionTable) {
    // A match within 0.0001 degrees on both axes ends the scan at once, so the earliest such row
    // wins even if a later one is closer.
    if (std::fabs(latitude - row.Latitude) <= 0.0001f && std::fabs(longitude - row.Longitude) <= 0.0001f)
      return row.Code;
    const float d = Great_Circle_Distance(latitude, longitude, row.Latitude, row.Longitude);
    // Strict comparison keeps the earlier row on a tie, so table order decides between codes
    // sharing a position: 35, 105 yields AP, not CN.
    if (d < best) {
      best = d;
      result = row.Code;
    }
  }
  return result;
}

// One representative position per code, in degrees. AU and NZ share one position, as do
// AP and CN, EU and CH.
const CountryPosition CountryPositionTable[COUNTRY_POSITION_COUNT] = {
    {"AD", 42.5f, 1.5f},         {"AE", 24.0f, 54.0f},         {"AF", 33.0f, 65.0f},
    {"AG", 17.05f, -61.8f},      {"AI", 18.25f, -63.1667f},    {"AL", 41.0f, 20.0f},
    {"AM", 40.0f, 45.0f},        {"AN", 12.25f, -68.75f},      {"AO", -12.5f, 18.5f},
    {"AP", 35.0f, 105.0f},       {"AQ", -90.0f, 0.0f},         {"AR", -34.0f, -64.0f},
    {"AS", -14.3333f, -170.0f},  {"AT", 47.3333f, 13.3333f},   {"AU", 37.3f, -121.8f},
    {"AW", 12.5f, -69.9667f},    {"AZ", 40.5f, 47.5f},         {"BA", 44.0f, 18.0f},
    {"BB", 13.1667f, -59.5333f}, {"BD", 24.0f, 90.0f},         {"BE", 50.8333f, 4.0f},
    {"BF", 13.0f, -2.0f},        {"BG", 43.0f, 25.0f},         {"BH", 26.0f, 50.55f},
    {"BI", -3.5f, 30.0f},        {"BJ", 9.5f, 2.25f},          {"BM", 32.3333f, -64.75f},
    {"BN", 4.5f, 114.6667f},     {"BO", -17.0f, -65.0f},       {"BR", -10.0f, -55.0f},
    {"BS", 24.25f, -76.0f},      {"BT", 27.5f, 90.5f},         {"BV", -54.4333f, 3.4f},
    {"BW", -22.0f, 24.0f},       {"BY", 53.0f, 28.0f},         {"BZ", 17.25f, -88.75f},
    {"CA", 60.0f, -95.0f},       {"CC", -12.5f, 96.8333f},     {"CD", 0.0f, 25.0f},
    {"CF", 7.0f, 21.0f},         {"CG", -1.0f, 15.0f},         {"CH", 47.0f, 8.0f},
    {"CI", 8.0f, -5.0f},         {"CK", -21.2333f, -159.7667f}, {"CL", -30.0f, -71.0f},
    {"CM", 6.0f, 12.0f},         {"CN", 35.0f, 105.0f},        {"CO", 4.0f, -72.0f},
    {"CR", 10.0f, -84.0f},       {"CU", 21.5f, -80.0f},        {"CV", 16.0f, -24.0f},
    {"CX", -10.5f, 105.6667f},   {"CY", 35.0f, 33.0f},         {"CZ", 49.75f, 15.5f},
    {"DE", 51.0f, 9.0f},         {"DJ", 11.5f, 43.0f},         {"DK", 56.0f, 10.0f},
    {"DM", 15.4167f, -61.3333f}, {"DO", 19.0f, -70.6667f},     {"DZ", 28.0f, 3.0f},
    {"EC", -2.0f, -77.5f},       {"EE", 59.0f, 26.0f},         {"EG", 27.0f, 30.0f},
    {"EH", 24.5f, -13.0f},       {"ER", 15.0f, 39.0f},         {"ES", 40.0f, -4.0f},
    {"ET", 8.0f, 38.0f},         {"EU", 47.0f, 8.0f},          {"FI", 64.0f, 26.0f},
    {"FJ", -18.0f, 175.0f},      {"FK", -51.75f, -59.0f},      {"FM", 6.9167f, 158.25f},
    {"FO", 62.0f, -7.0f},        {"FR", 46.0f, 2.0f},          {"GA", -1.0f, 11.75f},
    {"GB", 54.0f, -2.0f},        {"GD", 12.1167f, -61.6667f},  {"GE", 42.0f, 43.5f},
    {"GF", 4.0f, -53.0f},        {"GH", 8.0f, -2.0f},          {"GI", 36.1833f, -5.3667f},
    {"GL", 72.0f, -40.0f},       {"GM", 13.4667f, -16.5667f},  {"GN", 11.0f, -10.0f},
    {"GP", 16.25f, -61.5833f},   {"GQ", 2.0f, 10.0f},          {"GR", 39.0f, 22.0f},
    {"GS", -54.5f, -37.0f},      {"GT", 15.5f, -90.25f},       {"GU", 13.4667f, 144.7833f},
    {"GW", 12.0f, -15.0f},       {"GY", 5.0f, -59.0f},         {"HK", 22.25f, 114.1667f},
    {"HM", -53.1f, 72.5167f},    {"HN", 15.0f, -86.5f},        {"HR", 45.1667f, 15.5f},
    {"HT", 19.0f, -72.4167f},    {"HU", 47.0f, 20.0f},         {"ID", -5.0f, 120.0f},
    {"IE", 53.0f, -8.0f},        {"IL", 31.5f, 34.75f},        {"IN", 20.0f, 77.0f},
    {"IO", -6.0f, 71.5f},        {"IQ", 33.0f, 44.0f},         {"IR", 32.0f, 53.0f},
    {"IS", 65.0f, -18.0f},       {"IT", 42.8333f, 12.8333f},   {"JM", 18.25f, -77.5f},
    {"JO", 31.0f, 36.0f},        {"JP", 36.0f, 138.0f},        {"KE", 1.0f, 38.0f},
    {"KG", 41.0f, 75.0f},        {"KH", 13.0f, 105.0f},        {"KI", 1.4167f, 173.0f},
    {"KM", -12.1667f, 44.25f},   {"KN", 17.3333f, -62.75f},    {"KP", 40.0f, 127.0f},
    {"KR", 37.0f, 127.5f},       {"KW", 29.3375f, 47.6581f},   {"KY", 19.5f, -80.5f},
    {"KZ", 48.0f, 68.0f},        {"LA", 18.0f, 105.0f},        {"LB", 33.8333f, 35.8333f},
    {"LC", 13.8833f, -61.1333f}, {"LI", 47.1667f, 9.5333f},    {"LK", 7.0f, 81.0f},
    {"LR", 6.5f, -9.5f},         {"LS", -29.5f, 28.5f},        {"LT", 56.0f, 24.0f},
    {"LU", 49.75f, 6.1667f},     {"LV", 57.0f, 25.0f},         {"LY", 25.0f, 17.0f},
    {"MA", 32.0f, -5.0f},        {"MC", 43.7333f, 7.4f},       {"MD", 47.0f, 29.0f},
    {"ME", 42.0f, 19.0f},        {"MG", -20.0f, 47.0f},        {"MH", 9.0f, 168.0f},
    {"MK", 41.8333f, 22.0f},     {"ML", 17.0f, -4.0f},         {"MM", 22.0f, 98.0f},
    {"MN", 46.0f, 105.0f},       {"MO", 22.1667f, 113.55f},    {"MP", 15.2f, 145.75f},
    {"MQ", 14.6667f, -61.0f},    {"MR", 20.0f, -12.0f},        {"MS", 16.75f, -62.2f},
    {"MT", 35.8333f, 14.5833f},  {"MU", -20.2833f, 57.55f},    {"MV", 3.25f, 73.0f},
    {"MW", -13.5f, 34.0f},       {"MX", 23.0f, -102.0f},       {"MY", 2.5f, 112.5f},
    {"MZ", -18.25f, 35.0f},      {"NA", -22.0f, 17.0f},        {"NC", -21.5f, 165.5f},
    {"NE", 16.0f, 8.0f},         {"NF", -29.0333f, 167.95f},   {"NG", 10.0f, 8.0f},
    {"NI", 13.0f, -85.0f},       {"NL", 52.5f, 5.75f},         {"NO", 62.0f, 10.0f},
    {"NP", 28.0f, 84.0f},        {"NR", -0.5333f, 166.9167f},  {"NU", -19.0333f, -169.8667f},
    {"NZ", 37.3f, -121.8f},      {"OM", 21.0f, 57.0f},         {"PA", 9.0f, -80.0f},
    {"PE", -10.0f, -76.0f},      {"PF", -15.0f, -140.0f},      {"PG", -6.0f, 147.0f},
    {"PH", 13.0f, 122.0f},       {"PK", 30.0f, 70.0f},         {"PL", 52.0f, 20.0f},
    {"PM", 46.8333f, -56.3333f}, {"PR", 18.25f, -66.5f},       {"PS", 32.0f, 35.25f},
    {"PT", 39.5f, -8.0f},        {"PW", 7.5f, 134.5f},         {"PY", -23.0f, -58.0f},
    {"QA", 25.5f, 51.25f},       {"RE", -21.1f, 55.6f},        {"RO", 46.0f, 25.0f},
    {"RS", 44.0f, 21.0f},        {"RU", 60.0f, 100.0f},        {"RW", -2.0f, 30.0f},
    {"SA", 25.0f, 45.0f},        {"SB", -8.0f, 159.0f},        {"SC", -4.5833f, 55.6667f},
    {"SD", 15.0f, 30.0f},        {"SE", 62.0f, 15.0f},         {"SG", 1.3667f, 103.8f},
    {"SH", -15.9333f, -5.7f},    {"SI", 46.0f, 15.0f},         {"SJ", 78.0f, 20.0f},
    {"SK", 48.6667f, 19.5f},     {"SL", 8.5f, -11.5f},         {"SM", 43.7667f, 12.4167f},
    {"SN", 14.0f, -14.0f},       {"SO", 10.0f, 49.0f},         {"SR", 4.0f, -56.0f},
    {"ST", 1.0f, 7.0f},          {"SV", 13.8333f, -88.9167f},  {"SY", 35.0f, 38.0f},
    {"SZ", -26.5f, 31.5f},       {"TC", 21.75f, -71.5833f},    {"TD", 15.0f, 19.0f},
    {"TF", -43.0f, 67.0f},       {"TG", 8.0f, 1.1667f},        {"TH", 15.0f, 100.0f},
    {"TJ", 39.0f, 71.0f},        {"TK", -9.0f, -172.0f},       {"TM", 40.0f, 60.0f},
    {"TN", 34.0f, 9.0f},         {"TO", -20.0f, -175.0f},      {"TR", 39.0f, 35.0f},
    {"TT", 11.0f, -61.0f},       {"TV", -8.0f, 178.0f},        {"TW", 23.5f, 121.0f},
    {"TZ", -6.0f, 35.0f},        {"UA", 49.0f, 32.0f},         {"UG", 1.0f, 32.0f},
    {"UM", 19.2833f, 166.6f},    {"US", 41.8f, -87.6f},        {"UY", -33.0f, -56.0f},
    {"UZ", 41.0f, 64.0f},        {"VA", 41.9f, 12.45f},        {"VC", 13.25f, -61.2f},
    {"VE", 8.0f, -66.0f},        {"VG", 18.5f, -64.5f},        {"VI", 18.3333f, -64.8333f},
    {"VN", 16.0f, 106.0f},       {"VU", -16.0f, 167.0f},       {"WF", -13.3f, -176.2f},
    {"WS", -13.5833f, -172.3333f}, {"YE", 15.0f, 48.0f},       {"YT", -12.8333f, 45.1667f},
    {"ZA", -29.0f, 24.0f},       {"ZM", -15.0f, 30.0f},        {"ZW", -20.0f, 30.0f},
};
