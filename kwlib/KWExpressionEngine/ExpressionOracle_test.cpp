// The float and double programs against muParser over the same expressions and rows.
#include <gtest/gtest.h>
#include <muParser.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "KWExpressionEngine/ExpressionProgram.h"
#include "testing/KWExpressionEngine/helpers/RowContext.h"

namespace {

// Also the distance between two rows in the flat value array.
constexpr int32_t VARIABLE_COUNT = 3;  // a, b, c

// Our literals are 32-bit: muParser gets each as its exact float value. "{x}" in the
// muParser text stands for float(x).
std::string Exact_Literals(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') {
      out += text[i];
      continue;
    }
    // Every opening brace in the table needs its closing one, since the search result is used
    // unchecked.
    const size_t close = text.find('}', i);
    char number[64];
    // 17 significant digits carry a double through text unchanged. For example, {0.1} becomes
    // 0.10000000149011612, the float nearest to 0.1, while {2.5} stays 2.5.
    snprintf(number, sizeof number, "%.17g", double(std::stof(text.substr(i + 1, close - i - 1))));
    out += number;
    // The loop's own increment then steps past the closing brace.
    i = close;
  }
  return out;
}

// The same formula in both syntaxes. Literals that a float can't hold exactly must be in braces on
// muParser's side, or the double comparison fails.
struct PairStruct {
  const char* Ours;
  const char* Theirs;
};

const PairStruct EXPRESSIONS[] = {
    {"a + b * c", "a + b * c"},
    {"(a - b) / c", "(a - b) / c"},
    {"-a * b", "-(a * b)"},
    {"Min(a, b) + Max(b, c)", "min(a, b) + max(b, c)"},
    {"Sqrt(a * b + c)", "sqrt(a * b + c)"},
    {"Abs(a - b) * 2.5", "abs(a - b) * {2.5}"},
    {"Pow(a, 2) + Pow(b, 3)", "a^2 + b^3"},
    {"Pow(a, b)", "a^b"},
    {"(a < b) + (b >= c)", "(a < b) + (b >= c)"},
    {"(a > 1) && (b < 1.5)", "(a > 1) && (b < {1.5})"},
    {"(a > 1) || (c < 0.7)", "(a > 1) || (c < {0.7})"},
    {"a * 0.1 + b * 0.2 + c * 0.3", "a * {0.1} + b * {0.2} + c * {0.3}"},
    {"(a + b + c) / 3", "(a + b + c) / 3"},
    {"a / (b + c) - c / (a + b)", "a / (b + c) - c / (a + b)"},
    {"Sqrt(Abs(a - c)) + 1", "sqrt(abs(a - c)) + 1"},
    {"Min(Max(a, 0.8), 1.6)", "min(max(a, {0.8}), {1.6})"},
    {"(a + 1) * (b + 2) * (c + 3)", "(a + 1) * (b + 2) * (c + 3)"},
    {"a / b / c", "a / b / c"},
    {"-(a + b) + c", "-(a + b) + c"},
    {"(a == a) + (a != b)", "(a == a) + (a != b)"},
    {"Pow(a + b, 0.5)", "(a + b)^{0.5}"},
    {"Max(a, b) / Min(b, c)", "max(a, b) / min(b, c)"},
    {"((a <= b) || (b <= c)) + 1", "((a <= b) || (b <= c)) + 1"},
    {"a - b - c", "a - b - c"},
    {"2 * a + 3 * b - 4 * c", "2 * a + 3 * b - 4 * c"},
    {"Sqrt(a) * Sqrt(b) / Sqrt(c)", "sqrt(a) * sqrt(b) / sqrt(c)"},
    {"Abs(c - a - b)", "abs(c - a - b)"},
    {"(a > b) * a + (a <= b) * b", "(a > b) * a + (a <= b) * b"},
    {"1.25 * (a + 0.75) / (b + 0.5)", "{1.25} * (a + {0.75}) / (b + {0.5})"},
    {"(a And b) + (c Or 0) + Not (a < b)", "(a && b) + (c || 0) + !(a < b)"},
};

bool Near(double value, double expected, double relative, double absolute) {
  // A NaN on either side makes both comparisons below false, so it counts as a mismatch.
  const double error = std::fabs(value - expected);
  // The absolute bound helps results near zero, where cancellation makes the relative error large.
  // With 1e-5 and 1e-6 it takes over below an expected size of 0.1.
  return error <= absolute || error <= relative * std::fabs(expected);
}

}  // namespace

TEST(ExpressionOracle, AgreesWithMuParser) {
  // A fixed seed repeats the same rows on each run with the same standard library.
  std::mt19937 generator(12345);
  // Positive values away from zero keep the divisors, square roots and power bases of the table
  // within their domains.
  std::uniform_real_distribution<double> values(0.25, 2.5);
  std::vector<double> rows(1000 * VARIABLE_COUNT);
  for (double& value : rows) value = values(generator);

  mu::Parser theirs;
  // Gives muParser the prefix operator that stands for Not in the last pair. The unary plus turns
  // the lambda into the plain function pointer expected here.
  theirs.DefineInfixOprt("!", +[](double x) { return x == 0 ? 1.0 : 0.0; });
  double a = 0, b = 0, c = 0;
  // The parser keeps the addresses, so assigning a, b and c for each row is enough and the
  // expression is set just once.
  theirs.DefineVar("a", &a);
  theirs.DefineVar("b", &b);
  theirs.DefineVar("c", &c);

  RowContext<double> double_context;
  RowContext<float> float_context;
  for (const PairStruct& pair : EXPRESSIONS) {
    eeDoubleProgram wide;
    eeFloatProgram narrow;
    ASSERT_TRUE(wide.Compile(pair.Ours, &double_context)) << pair.Ours << wide.Get_Error_Text();
    ASSERT_TRUE(narrow.Compile(pair.Ours, &float_context)) << pair.Ours << narrow.Get_Error_Text();
    theirs.SetExpr(Exact_Literals(pair.Theirs));
    int failures = 0;
    // Stops a broken formula from flooding the output. One row can fail in both widths, so up to
    // four messages per formula are possible.
    for (size_t row = 0; row < rows.size() && failures < 3; row += VARIABLE_COUNT) {
      a = rows[row];
      b = rows[row + 1];
      c = rows[row + 2];
      const double expected = theirs.Eval();
      double_context.Row = &rows[row];
      // The float program reads 32-bit values.
      const double narrow_row[VARIABLE_COUNT] = {double(float(a)), double(float(b)), double(float(c))};
      // Points at an array that lives for one pass of the loop, so it has to be set again before
      // each evaluation.
      float_context.Row = narrow_row;
      const double wide_value = wide.Evaluate(&double_context);
      const double narrow_value = narrow.Evaluate(&float_context);
      // With no absolute allowance, an expected 0 must be met exactly.
      if (!Near(wide_value, expected, 1e-12, 0.0)) {
        ++failures;
        ADD_FAILURE() << pair.Ours << " double " << wide_value << " vs " << expected;
      }
      // The expected value came from the unrounded row, so this tolerance covers the rounding of
      // the inputs as well as that of the arithmetic.
      if (!Near(narrow_value, expected, 1e-5, 1e-6)) {
        ++failures;
        ADD_FAILURE() << pair.Ours << " float " << narrow_value << " vs " << expected;
      }
    }
  }
}
