// SplinePathClass: a smooth 3-D path through control points (a natural cubic spline per
// axis), with per-segment arc lengths and samples spaced evenly along the path.
//
// Segment i joins points i and i + 1: position(t) = ((c3 t + c2) t + c1) t + c0 per axis,
// t in [0, 1]. The length routines, Evaluate_Current and Speed act on the path's current
// segment (one per path). Sample refits and resamples only when the points changed or the
// spacing differs; each segment gets ceil(length / spacing) samples, clamped to 1..100
// (a spacing of 0 gives 1). A path of two points or fewer cannot be sampled: every
// Sample answers false. Insert_Point places a point by the samples of the last Sample;
// without a pair of samples it inserts before the last point.
//
// Arrays keep a few elements inside the object (8 points and segments, 32 samples) and
// move to the heap, doubling, beyond that. Get_Point and Get_Sample do not check their
// index.
//
// Thread safety: one thread per path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "KWCore/RefCount.h"
#include "KWMath/Vector.h"

// The most panels Simpson_Length doubles up to, whatever count it is given: a call costs
// at most about 4 x this many speed evaluations.
inline constexpr int32_t SPLINE_SIMPSON_MAX_PANELS = 1 << 16;

// A growable array of trivially copyable elements with room for N inside.
template <class T, uint32_t N>
class InlineArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  InlineArray() = default;
  InlineArray(const InlineArray& other) { *this = other; }
  InlineArray& operator=(const InlineArray& other) {
    if (this == &other) return *this;
    Count = 0;
    Reserve(other.Count);
    if (other.Count != 0) std::memcpy(Items(), other.Items(), sizeof(T) * other.Count);
    Count = other.Count;
    return *this;
  }
  ~InlineArray() { std::free(Heap); }

  uint32_t Size() const { return Count; }
  bool Uses_Heap() const { return Heap != nullptr; }
  T& operator[](uint32_t i) { return Items()[i]; }
  const T& operator[](uint32_t i) const { return Items()[i]; }
  T* begin() { return Items(); }
  T* end() { return Items() + Count; }

  void Clear() { Count = 0; }
  // New elements are value-initialised.
  void Resize(uint32_t count) {
    Reserve(count);
    for (uint32_t i = Count; i < count; ++i) Items()[i] = T();
    Count = count;
  }
  uint32_t Add(const T& value) { return Insert(Count, value); }
  uint32_t Insert(uint32_t index, const T& value) {
    const T copy = value;
    Reserve(Count + 1);
    index = std::min(index, Count);
    std::memmove(Items() + index + 1, Items() + index, sizeof(T) * (Count - index));
    Items()[index] = copy;
    ++Count;
    return index;
  }

 private:
  T* Items() { return Heap != nullptr ? Heap : Inline; }
  const T* Items() const { return Heap != nullptr ? Heap : Inline; }
  void Reserve(uint32_t wanted) {
    if (wanted <= Capacity) return;
    uint32_t grown = Capacity;
    while (grown < wanted) grown = grown > UINT32_MAX / 2 ? UINT32_MAX : grown * 2;
    T* fresh = static_cast<T*>(std::malloc(sizeof(T) * size_t(grown)));
    if (fresh == nullptr) std::abort();
    if (Count != 0) std::memcpy(fresh, Items(), sizeof(T) * Count);
    std::free(Heap);
    Heap = fresh;
    Capacity = grown;
  }

  T Inline[N] = {};
  T* Heap = nullptr;
  uint32_t Count = 0;
  uint32_t Capacity = N;
};

class SplinePathClass : public RefCountClass {
 public:
  struct Coefficients {
    float C0 = 0.0f, C1 = 0.0f, C2 = 0.0f, C3 = 0.0f;
  };
  struct PathSample {
    Vector3 Position;
    Vector3 Tangent;
    float Distance = 0.0f;
  };

  SplinePathClass() = default;
  // Copies every array and scalar (the reference count starts at 0).
  SplinePathClass(const SplinePathClass& other) = default;
  SplinePathClass& operator=(const SplinePathClass& other) = default;

  int32_t Append_Point(const Vector3& point);
  int32_t Insert_Point(const Vector3& point);
  // Out-of-range indexes are ignored.
  void Set_Point(int32_t index, const Vector3& point);
  int32_t Translate(const Vector3& offset);
  Vector3& Get_Point(int32_t index) { return Points[uint32_t(index)]; }
  PathSample& Get_Sample(int32_t index) { return Samples[uint32_t(index)]; }
  Vector3 Get_Tangent(int32_t index) const;

  // (0, 0, 0) for a segment without coefficients.
  Vector3 Evaluate(int32_t segment, float t) const;
  Vector3 Evaluate_Current(float t) const { return Evaluate(CurrentSegment, t); }
  float Speed(float t) const;
  bool Evaluate_At_Distance(float distance, Vector3& point, int32_t& previous_segment, int32_t& segment) const;
  float Chord_Length(float a, float b) const;
  float Segment_Chord_Length(int32_t segment, float a, float b);
  // Doubles the panels up to the given count, at most SPLINE_SIMPSON_MAX_PANELS, until the
  // estimate settles; an estimate that is not finite ends it.
  float Simpson_Length(float a, float b, int32_t panels) const;
  // Speed evaluations of the last Simpson_Length (tests).
  uint64_t Get_Simpson_Evaluations() const { return SimpsonEvaluations; }
  float Parameter_At_Length(float length) const;
  void Fit();
  void Clear();
  bool Sample(int32_t spacing, bool with_tangents);

  int32_t Get_Point_Count() const { return int32_t(Points.Size()); }
  int32_t Get_Sample_Count() const { return int32_t(Samples.Size()); }
  int32_t Get_Segment_Sample_Count(int32_t segment) const;
  float Get_Segment_Length(int32_t segment) const;
  float Get_Total_Length() const { return TotalLength; }
  bool Is_Dirty() const { return Dirty; }
  void Set_Current_Segment(int32_t segment) { CurrentSegment = segment; }
  int32_t Get_Current_Segment() const { return CurrentSegment; }

 private:
  bool Has_Coefficients(int32_t segment) const {
    return segment >= 0 && uint32_t(segment) < XCoefficients.Size() && uint32_t(segment) < YCoefficients.Size() &&
           uint32_t(segment) < ZCoefficients.Size();
  }
  Vector3 Derivative(int32_t segment, float t) const;

  InlineArray<Vector3, 8> Points;
  InlineArray<Coefficients, 8> XCoefficients;
  InlineArray<Coefficients, 8> YCoefficients;
  InlineArray<Coefficients, 8> ZCoefficients;
  InlineArray<float, 8> SegmentLengths;
  float TotalLength = 0.0f;
  InlineArray<PathSample, 32> Samples;
  InlineArray<int32_t, 8> SampleCounts;
  int32_t FittedPointCount = 0;
  int32_t LastSpacing = -1;
  bool Dirty = true;
  int32_t CurrentSegment = 0;
  mutable uint64_t SimpsonEvaluations = 0;
};
