/*
 * Fits a smooth cubic curve through a list of points and turns it into samples with position,
 * tangent and distance along the curve. Edits change the points and set Dirty; coefficients,
 * lengths and samples keep describing the old curve until Sample runs, which refits, measures the
 * segments and then fills the samples. Evaluation by segment or by distance reads those stored
 * results. The length helpers work on CurrentSegment, shared state that has to be set before they
 * are called.
 */
#include "KWMath/SplinePath.h"

#include <cfloat>
#include <cmath>

#include "KWMath/PlanarShapes.h"
#include "KWMath/Scalar.h"

namespace {

float Position_Of(const SplinePathClass::Coefficients& c, float t) { return ((c.C3 * t + c.C2) * t + c.C1) * t + c.C0; }

// The derivative is per unit of t, not per unit of distance, so its length varies along a segment.
float Derivative_Of(const SplinePathClass::Coefficients& c, float t) {
  return (3.0f * c.C3 * t + 2.0f * c.C2) * t + c.C1;
}

}  // namespace

int32_t SplinePathClass::Append_Point(const Vector3& point) {
  Dirty = true;
  return int32_t(Points.Add(point));
}

// Finds the sampled chord nearest to the point, ignoring Z, and inserts between the two points of
// the segment that owns it. The search uses the samples left by the last Sample call. With no
// samples the point goes in before the last one, and with fewer than two points it is appended.
int32_t SplinePathClass::Insert_Point(const Vector3& point) {
  const uint32_t count = Points.Size();
  if (count < 2) return Append_Point(point);
  Dirty = true;
  const Vector3 q(point.X, point.Y, 0.0f);
  float best = FLT_MAX;
  uint32_t answer = count - 1;
  uint32_t start = 1;  // first sample of the segment after sample 0
  for (uint32_t i = 0; i < SampleCounts.Size(); ++i) {
    const uint32_t samples = uint32_t(std::max(SampleCounts[i], 0));
    // A segment's first chord begins at the last sample of the segment before, hence start - 1.
    // With counts {2, 3}, segment 0 covers chords 0 and 1, and segment 1 covers chords 2 to 4.
    for (uint32_t k = start - 1; k + 1 < start + samples && k + 1 < Samples.Size(); ++k) {
      const Vector3& a = Samples[k].Position;
      const Vector3& b = Samples[k + 1].Position;
      const float d = Point_Segment_Distance_XY(q, Vector3(a.X, a.Y, 0.0f), Vector3(b.X, b.Y, 0.0f));
      // The strict comparison gives a tie to the earlier segment.
      if (d < best) {
        best = d;
        answer = i + 1;
      }
    }
    start += samples;
  }
  return int32_t(Points.Insert(std::min(answer, count), point));
}

void SplinePathClass::Set_Point(int32_t index, const Vector3& point) {
  if (index < 0 || uint32_t(index) >= Points.Size()) return;
  Vector3& stored = Points[uint32_t(index)];
  // Storing an equal point leaves Dirty alone, so it does not force a refit.
  if (stored.X == point.X && stored.Y == point.Y && stored.Z == point.Z) return;
  stored = point;
  Dirty = true;
}

int32_t SplinePathClass::Translate(const Vector3& offset) {
  for (Vector3& p : Points) p += offset;
  Dirty = true;
  return int32_t(Points.Size());
}

// C1 is the derivative at t = 0, so this is the direction in which the curve leaves the point that
// starts segment index.
Vector3 SplinePathClass::Get_Tangent(int32_t index) const {
  if (Points.Size() < 3 || !Has_Coefficients(index)) return Vector3();
  const uint32_t i = uint32_t(index);
  return Vector3(XCoefficients[i].C1, YCoefficients[i].C1, ZCoefficients[i].C1);
}

Vector3 SplinePathClass::Evaluate(int32_t segment, float t) const {
  if (!Has_Coefficients(segment)) return Vector3();
  const uint32_t i = uint32_t(segment);
  return Vector3(Position_Of(XCoefficients[i], t), Position_Of(YCoefficients[i], t), Position_Of(ZCoefficients[i], t));
}

Vector3 SplinePathClass::Derivative(int32_t segment, float t) const {
  if (!Has_Coefficients(segment)) return Vector3();
  const uint32_t i = uint32_t(segment);
  return Vector3(Derivative_Of(XCoefficients[i], t), Derivative_Of(YCoefficients[i], t),
                 Derivative_Of(ZCoefficients[i], t));
}

float SplinePathClass::Speed(float t) const { return Derivative(CurrentSegment, t).Length(); }

// Walks the stored lengths to the segment containing distance. With lengths {10, 20}, distance 15
// gives segment 1, t = (15 - 10) / 20 = 0.25 and previous_segment 0; in the first segment
// previous_segment is -1. t is proportional to length within the segment, which only approximates
// the true point at that distance. At or beyond the total length the answer is false and the
// outputs stay untouched.
bool SplinePathClass::Evaluate_At_Distance(float distance, Vector3& point, int32_t& previous_segment,
                                           int32_t& segment) const {
  if (Points.Size() < 2) return false;
  float start = 0.0f;
  const uint32_t segments = std::min(Points.Size() - 1, SegmentLengths.Size());
  for (uint32_t i = 0; i < segments; ++i) {
    const float length = SegmentLengths[i];
    if (start + length > distance) {
      point = Evaluate(int32_t(i), (distance - start) / length);
      previous_segment = int32_t(i) - 1;
      segment = int32_t(i);
      return true;
    }
    start += length;
  }
  return false;
}

// Compares the straight chord with two chords through the middle parameter, and splits while they
// differ by more than 0.001 both relatively and absolutely. Chord 10 against 10.5 splits; 10
// against 10.005 differs by about 0.0005 relatively and returns 10.005.
float SplinePathClass::Chord_Length(float a, float b) const {
  const Vector3 pa = Evaluate_Current(a), pb = Evaluate_Current(b);
  const float chord = (pa - pb).Length();
  if (chord < 0.001f) return chord;
  const float m = (a + b) * 0.5f;
  const Vector3 pm = Evaluate_Current(m);
  const float two = (pa - pm).Length() + (pb - pm).Length();
  if (std::fabs(chord / two - 1.0f) > 0.001f && std::fabs(chord - two) > 0.001f)
    return Chord_Length(a, m) + Chord_Length(m, b);
  return two;
}

// Leaves CurrentSegment at segment, which later calls of the length helpers then use.
float SplinePathClass::Segment_Chord_Length(int32_t segment, float a, float b) {
  CurrentSegment = segment;
  return Chord_Length(a, b);
}

float SplinePathClass::Simpson_Length(float a, float b, int32_t panels) const {
  SimpsonEvaluations = 3;
  float result = (b - a) / 6.0f * (Speed(a) + 4.0f * Speed((a + b) * 0.5f) + Speed(b));
  if (panels <= 1) return result;
  // 64 bits keep the doubling of n from overflowing when the limit is large.
  const int64_t most = std::min(panels, SPLINE_SIMPSON_MAX_PANELS);
  for (int64_t n = 2;; n *= 2) {
    const float h = (b - a) / float(n);
    float sum = Speed(a) + Speed(b);
    for (int64_t k = 0; k < n; ++k) {
      sum += 4.0f * Speed(a + (float(k) + 0.5f) * h);
      if (k > 0) sum += 2.0f * Speed(a + float(k) * h);
    }
    // A pass calls Speed for 2 ends, n midpoints and n - 1 inner joints, 2n + 1 in total.
    SimpsonEvaluations += uint64_t(2 * n + 1);
    const float next = h / 6.0f * sum;
    // An estimate that is not finite never settles.
    const bool settled = next <= 0.001f || std::fabs((next - result) / next) <= 0.001f || n >= most ||
                         !std::isfinite(next);
    result = next;
    if (settled) return result;
  }
}

// Newton's method on the measured length from 0 to t, whose derivative is Speed(t). It starts from
// the proportional guess and stops within 0.01 of length or after 100 steps. CurrentSegment and
// its stored length must be set beforehand.
float SplinePathClass::Parameter_At_Length(float length) const {
  const float segment_length =
      CurrentSegment >= 0 && uint32_t(CurrentSegment) < SegmentLengths.Size() ? SegmentLengths[uint32_t(CurrentSegment)]
                                                                             : 0.0f;
  float t = length / segment_length;
  for (int32_t step = 0; step < 100; ++step) {
    const float d = Chord_Length(0.0f, t) - length;
    if (std::fabs(d) < 0.01f) break;
    t -= d / Speed(t);
  }
  return t;
}

// Solves for the derivative D at each point so that neighbouring segments agree in slope and
// curvature, with zero curvature at both ends. Heights 0, 1, 0 on one axis give D = 1.5, 0, -1.5,
// and segment 0 becomes 1.5t - 0.5t^3, which reaches 1 at t = 1. Fewer than three points leave the
// old coefficients in place.
void SplinePathClass::Fit() {
  const uint32_t n = Points.Size();
  if (n < 3) return;
  // Clear shrinks the records to three but keeps FittedPointCount, so Sample may skip its own
  // resize when the same number of points returns. This check then makes the room.
  for (auto* records : {&XCoefficients, &YCoefficients, &ZCoefficients})
    if (records->Size() < n - 1) records->Resize(n);
  InlineArray<float, 8> c, q, D;
  c.Resize(n);
  q.Resize(n);
  D.Resize(n);
  // The elimination factors depend on the point count alone, so the three axes share them.
  c[0] = 0.5f;
  for (uint32_t i = 1; i + 1 < n; ++i) c[i] = 1.0f / (4.0f - c[i - 1]);
  c[n - 1] = 1.0f / (2.0f - c[n - 2]);
  for (int32_t axis = 0; axis < 3; ++axis) {
    InlineArray<Coefficients, 8>& records = axis == 0 ? XCoefficients : axis == 1 ? YCoefficients : ZCoefficients;
    auto p = [&](uint32_t i) { return Points[i][axis]; };
    q[0] = 3.0f * (p(1) - p(0)) * c[0];
    for (uint32_t i = 1; i + 1 < n; ++i) q[i] = (3.0f * (p(i + 1) - p(i - 1)) - q[i - 1]) * c[i];
    q[n - 1] = (3.0f * (p(n - 1) - p(n - 2)) - q[n - 2]) * c[n - 1];
    D[n - 1] = q[n - 1];
    // Back substitution needs D[i + 1] first, so i runs from n - 2 down to 0.
    for (uint32_t i = n - 1; i-- > 0;) D[i] = q[i] - c[i] * D[i + 1];
    for (uint32_t i = 0; i + 1 < n; ++i) {
      Coefficients& r = records[i];
      r.C0 = p(i);
      r.C1 = D[i];
      r.C2 = 3.0f * (p(i + 1) - p(i)) - 2.0f * D[i] - D[i + 1];
      r.C3 = 2.0f * (p(i) - p(i + 1)) + D[i] + D[i + 1];
    }
  }
}

void SplinePathClass::Clear() {
  Points.Clear();
  Samples.Clear();
  SampleCounts.Clear();
  for (auto* records : {&XCoefficients, &YCoefficients, &ZCoefficients}) {
    records->Clear();
    records->Resize(3);
  }
  Dirty = true;
}

bool SplinePathClass::Sample(int32_t spacing, bool with_tangents) {
  const uint32_t n = Points.Size();
  if (n <= 2) return false;
  if (!Dirty && spacing == LastSpacing) return true;
  LastSpacing = spacing;
  Dirty = false;
  if (int64_t(n) != FittedPointCount) {
    for (auto* records : {&XCoefficients, &YCoefficients, &ZCoefficients}) records->Resize(n);
    FittedPointCount = int32_t(n);
  }
  Fit();
  const uint32_t segments = n - 1;
  SegmentLengths.Resize(segments);
  SampleCounts.Resize(segments);
  TotalLength = 0.0f;
  const float inverse = 1.0f / float(spacing);
  uint32_t total_samples = 1;
  for (uint32_t i = 0; i < segments; ++i) {
    const float length = Segment_Chord_Length(int32_t(i), 0.0f, 1.0f);
    SegmentLengths[i] = length;
    TotalLength += length;
    // Length 25 at spacing 10 gives ceil(2.5) = 3 samples. The clamp gives even a tiny segment one
    // sample and caps long ones at 100, where the gaps grow wider than spacing.
    const int32_t count = std::clamp(Truncate_To_Int32(std::ceil(length * inverse)), 1, 100);
    SampleCounts[i] = count;
    total_samples += uint32_t(count);
  }
  Samples.Resize(total_samples);
  Samples[0].Position = Evaluate(0, 0.0f);
  Samples[0].Tangent = with_tangents ? Vector3(XCoefficients[0].C1, YCoefficients[0].C1, ZCoefficients[0].C1) : Vector3();
  Samples[0].Distance = 0.0f;
  uint32_t index = 1;
  float before = 0.0f;
  for (uint32_t i = 0; i < segments; ++i) {
    // Chord_Length below measures the current segment, so this must be set before the inner loop.
    CurrentSegment = int32_t(i);
    const int32_t count = SampleCounts[i];
    for (int32_t j = 1; j <= count; ++j) {
      const float t = float(j) / float(count);
      PathSample& sample = Samples[index++];
      sample.Position = Evaluate(int32_t(i), t);
      sample.Tangent = with_tangents ? Derivative(int32_t(i), t) : Vector3();
      // At t = 1 this repeats the measurement stored in SegmentLengths, so the last sample's
      // distance matches TotalLength.
      sample.Distance = before + Chord_Length(0.0f, t);
    }
    before += SegmentLengths[i];
  }
  return true;
}

int32_t SplinePathClass::Get_Segment_Sample_Count(int32_t segment) const {
  return segment >= 0 && uint32_t(segment) < SampleCounts.Size() ? SampleCounts[uint32_t(segment)] : 0;
}

// Reports the length measured by the last Sample call; moving points does not show here until
// Sample runs again.
float SplinePathClass::Get_Segment_Length(int32_t segment) const {
  return segment >= 0 && uint32_t(segment) < SegmentLengths.Size() ? SegmentLengths[uint32_t(segment)] : 0.0f;
}
