// Expression programs against muParser. Five expressions of 5 to 40 tokens over eight
// variables are compiled once and evaluated 10^6 times each over a table of 1,000 rows:
// each row is copied into one buffer of current values, which our context reads and
// muParser's variables point into. Each benchmark times ours and muParser's alternately
// in thread CPU time and reports the median of ours over muParser's as ratio_vs_muparser
// (1 means equal speed).
// Goals: the double program's Evaluate at most 1.5x muParser's Eval; Compile (with one
// Evaluate) at most 1.0x SetExpr with its first Eval. The float program is shown.
#include <benchmark/benchmark.h>
#include <muParser.h>

#include <cstring>
#include <random>
#include <vector>

#include "KWExpressionEngine/ExpressionProgram.h"
#include "testing/KWExpressionEngine/helpers/RowContext.h"
#include "AlternatingRatio.h"

namespace {


constexpr int32_t VARIABLES = 8;  // a .. h
constexpr size_t ROWS = 1000;
constexpr size_t EVALUATIONS = 1000000;

struct PairStruct {
  const char* Ours;
  const char* Theirs;
};

const PairStruct EXPRESSIONS[] = {
    {"a + b * c", "a + b * c"},
    {"Min(a, b) * 2.5 + c / d", "min(a, b) * 2.5 + c / d"},
    {"Max(Min(a * b - c, 10), 0) + Sqrt(d) * e", "max(min(a * b - c, 10), 0) + sqrt(d) * e"},
    {"(a + b) * (c - d) / (e + 1) + Max(f, g) * 0.5 - Abs(h - a)",
     "(a + b) * (c - d) / (e + 1) + max(f, g) * 0.5 - abs(h - a)"},
    {"Pow(a, 2) + Pow(b, 2) + (a > b) * c + (c <= d) * e + Min(Max(f, 0.5), 1.5) * g - h / (a + 1)",
     "a^2 + b^2 + (a > b) * c + (c <= d) * e + min(max(f, 0.5), 1.5) * g - h / (a + 1)"},
};

double Current[VARIABLES];

struct Data {
  std::vector<double> Rows;
  Data() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0.25, 4.0);
    Rows.resize(ROWS * VARIABLES);
    for (double& value : Rows) value = u(rng);
  }
};

Data& Get_Data() {
  static Data data;
  return data;
}

void Define_Variables(mu::Parser& parser) {
  const char* names[VARIABLES] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (int32_t i = 0; i < VARIABLES; ++i) parser.DefineVar(names[i], &Current[i]);
}

template <typename ProgramT>
void Evaluate_Against(benchmark::State& state) {
  const PairStruct& pair = EXPRESSIONS[state.range(0)];
  const double* rows = Get_Data().Rows.data();
  RowContext<typename ProgramT::ValueType> context;
  context.Row = Current;
  ProgramT ours;
  if (!ours.Compile(pair.Ours, &context)) {
    state.SkipWithError("compile failed");
    return;
  }
  mu::Parser theirs;
  Define_Variables(theirs);
  theirs.SetExpr(pair.Theirs);
  Run_Alternating_Ratio(
      state, "ratio_vs_muparser",
      [&] {
        double sum = 0;
        for (size_t i = 0; i < EVALUATIONS; ++i) {
          memcpy(Current, rows + (i % ROWS) * VARIABLES, sizeof Current);
          sum += double(ours.Evaluate(&context));
        }
        benchmark::DoNotOptimize(sum);
      },
      [&] {
        double sum = 0;
        for (size_t i = 0; i < EVALUATIONS; ++i) {
          memcpy(Current, rows + (i % ROWS) * VARIABLES, sizeof Current);
          sum += theirs.Eval();
        }
        benchmark::DoNotOptimize(sum);
      },
      int64_t(EVALUATIONS));
}

void BM_Double_Evaluate_Vs_MuParser(benchmark::State& state) {
  Evaluate_Against<eeDoubleProgram>(state);
}
void BM_Float_Evaluate_Vs_MuParser(benchmark::State& state) {
  Evaluate_Against<eeFloatProgram>(state);
}

void BM_Double_Compile_Vs_MuParser(benchmark::State& state) {
  constexpr int32_t COMPILES = 1000;
  RowContext<double> context;
  context.Row = Current;
  mu::Parser theirs;
  Define_Variables(theirs);
  memcpy(Current, Get_Data().Rows.data(), sizeof Current);
  Run_Alternating_Ratio(
      state, "ratio_vs_muparser",
      [&] {
        double sum = 0;
        for (int32_t i = 0; i < COMPILES; ++i) {
          for (const PairStruct& pair : EXPRESSIONS) {
            eeDoubleProgram program;
            program.Compile(pair.Ours, &context);
            sum += program.Evaluate(&context);
          }
        }
        benchmark::DoNotOptimize(sum);
      },
      [&] {
        double sum = 0;
        for (int32_t i = 0; i < COMPILES; ++i) {
          for (const PairStruct& pair : EXPRESSIONS) {
            theirs.SetExpr(pair.Theirs);
            sum += theirs.Eval();
          }
        }
        benchmark::DoNotOptimize(sum);
      },
      int64_t(COMPILES) * int64_t(std::size(EXPRESSIONS)));
}

}  // namespace

BENCHMARK(BM_Double_Evaluate_Vs_MuParser)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Float_Evaluate_Vs_MuParser)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Double_Compile_Vs_MuParser)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
