// The Poisson-disc sampler set up from data: any width, height and radius (the radius
// any float) are accepted exactly when the grid they give is sound and within MAX_CELLS,
// whatever they cost, since Set_Up allocates nothing. A sample is then drawn, from a
// generator the input seeds, for grids of at most 4096 cells with at most 63 attempts
// (the work of a sample is its points times the attempts: a caller's request, not a
// cost of the input): every point lies inside the area, no two are closer than the
// radius, and the grid stores each point once.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzScratch.h"
#include "KWCore/Random.h"
#include "KWMath/PointSampling.h"

using fuzz_scratch::Check;

namespace {

constexpr int64_t SAMPLED_CELLS = 4096;

uint32_t Word(const uint8_t* data, size_t size, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t(at + i < size ? data[at + i] : 0) << (8 * i);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t width = Word(data, size, 0);
  const uint32_t height = Word(data, size, 4);
  const uint32_t radius_bits = Word(data, size, 8);
  float radius;
  std::memcpy(&radius, &radius_bits, sizeof radius);
  const int32_t attempts = size > 12 ? int32_t(data[12] % 64) : 0;
  const int32_t seed = int32_t(Word(data, size, 13));
  PoissonDiskSamplerClass sampler;
  const bool set_up = sampler.Set_Up(width, height, radius, attempts);
  const double cell = double(radius / 1.4142135f);
  const bool sound = width > 0 && height > 0 && std::isfinite(radius) && radius > 0.0f && cell > 0.0 &&
                     std::ceil(double(float(width) / float(cell))) * std::ceil(double(float(height) / float(cell))) <=
                         double(PoissonDiskSamplerClass::MAX_CELLS);
  Check(set_up == sound && sampler.Has_Grid() == sound);
  if (!set_up || int64_t(sampler.Get_Columns()) * sampler.Get_Rows() > SAMPLED_CELLS) return 0;
  RandomClass generator(3, seed);
  sampler.Set_Random_Generator(&generator);
  std::vector<Vector2> points;
  sampler.Generate(points);
  Check(!points.empty() && points.size() <= size_t(SAMPLED_CELLS));
  Check(sampler.Get_Stored_Count() == points.size());
  const float radius_squared = radius * radius;
  for (size_t i = 0; i < points.size(); ++i) {
    const Vector2& p = points[i];
    Check(p.X >= 0.0f && p.Y >= 0.0f && p.X < float(width) && p.Y < float(height));
    for (size_t j = i + 1; j < points.size(); ++j) {
      const float dx = p.X - points[j].X, dy = p.Y - points[j].Y;
      Check(!(radius_squared > dx * dx + dy * dy));
    }
  }
  return 0;
}
