// Lattice noise against libnoise. Each benchmark times ours and libnoise's alternately
// in thread CPU time over the same million points and reports the median of ours over
// libnoise's as ratio_vs_libnoise (1 means equal speed). Gradient_Noise_3D and
// Value_Noise_3D run against GradientCoherentNoise3D and ValueCoherentNoise3D at
// QUALITY_STD (the same cubic weight); goal: at most 1.0x. The six-octave Gradient_Noise_Sum_3D runs against a
// six-octave module::Perlin, shown only.
#include <benchmark/benchmark.h>
#include <libnoise/noise.h>

#include <random>
#include <vector>

#include "AlternatingRatio.h"
#include "KWMath/LatticeNoise.h"

namespace {

constexpr size_t POINTS = 1000000;

struct Data {
  std::vector<Vector3> Points;
  std::vector<float> Ours;
  std::vector<double> Theirs;

  Data() : Points(POINTS), Ours(POINTS), Theirs(POINTS) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-200.0f, 200.0f);
    for (Vector3& p : Points) p = Vector3(u(rng), u(rng), u(rng));
  }
};

Data& Get_Data() {
  static Data data;
  return data;
}

// ours(point) and theirs(point) over every point, alternately first.
template <typename Ours, typename Theirs>
void Run_Against(benchmark::State& state, Ours ours, Theirs theirs) {
  Data& d = Get_Data();
  auto run_ours = [&] {
    for (size_t i = 0; i < POINTS; ++i) d.Ours[i] = ours(d.Points[i]);
    benchmark::DoNotOptimize(d.Ours.data());
    benchmark::ClobberMemory();
  };
  auto run_theirs = [&] {
    for (size_t i = 0; i < POINTS; ++i) d.Theirs[i] = theirs(d.Points[i]);
    benchmark::DoNotOptimize(d.Theirs.data());
    benchmark::ClobberMemory();
  };
  Run_Alternating_Ratio(state, "ratio_vs_libnoise", run_ours, run_theirs, int64_t(POINTS));
}

void BM_Gradient_Noise_3D_Vs_GradientCoherentNoise3D(benchmark::State& state) {
  Run_Against(
      state, [](const Vector3& p) { return Gradient_Noise_3D(p.X, p.Y, p.Z); },
      [](const Vector3& p) { return noise::GradientCoherentNoise3D(p.X, p.Y, p.Z, 0, noise::QUALITY_STD); });
}
BENCHMARK(BM_Gradient_Noise_3D_Vs_GradientCoherentNoise3D)->Unit(benchmark::kMillisecond);

void BM_Value_Noise_3D_Vs_ValueCoherentNoise3D(benchmark::State& state) {
  Run_Against(
      state, [](const Vector3& p) { return Value_Noise_3D(p.X, p.Y, p.Z); },
      [](const Vector3& p) { return noise::ValueCoherentNoise3D(p.X, p.Y, p.Z, 0, noise::QUALITY_STD); });
}
BENCHMARK(BM_Value_Noise_3D_Vs_ValueCoherentNoise3D)->Unit(benchmark::kMillisecond);

void BM_Gradient_Noise_Sum_3D_Vs_Perlin_Six_Octaves(benchmark::State& state) {
  noise::module::Perlin perlin;
  perlin.SetOctaveCount(6);
  perlin.SetNoiseQuality(noise::QUALITY_STD);
  Run_Against(
      state, [](const Vector3& p) { return Gradient_Noise_Sum_3D(p, 6); },
      [&](const Vector3& p) { return perlin.GetValue(p.X, p.Y, p.Z); });
}
BENCHMARK(BM_Gradient_Noise_Sum_3D_Vs_Perlin_Six_Octaves)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
