// Lattice noise against libnoise. Each benchmark times ours and libnoise's alternately
// (thread CPU time) over the same million points and reports ours over libnoise's as ratio_vs_libnoise
// (1 means equal speed). Gradient_Noise_3D and Value_Noise_3D run against
// GradientCoherentNoise3D and ValueCoherentNoise3D at QUALITY_STD (the same cubic
// weight); goal: at most 1.0x. The six-octave Gradient_Noise_Sum_3D runs against a
// six-octave module::Perlin, shown only.
#include <benchmark/benchmark.h>

#include <time.h>

#include <libnoise/noise.h>
#include <random>
#include <vector>

#include "KWMath/LatticeNoise.h"

namespace {

// The calling thread's CPU time: on a shared machine, time spent waiting for a core
// would otherwise land on whichever side it happened to.
double Thread_Seconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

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
  double ours_seconds = 0, theirs_seconds = 0;
  bool ours_first = true;
  for (auto _ : state) {
    const double t0 = Thread_Seconds();
    if (ours_first) run_ours(); else run_theirs();
    const double t1 = Thread_Seconds();
    if (ours_first) run_theirs(); else run_ours();
    const double t2 = Thread_Seconds();
    const double first = t1 - t0;
    const double second = t2 - t1;
    ours_seconds += ours_first ? first : second;
    theirs_seconds += ours_first ? second : first;
    ours_first = !ours_first;
  }
  state.counters["ratio_vs_libnoise"] = theirs_seconds > 0 ? ours_seconds / theirs_seconds : 0;
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(POINTS));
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
