// The tables the math headers build on first use, asked for from many threads at once:
// every thread sees the one table, whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "KWMath/Shapes.h"
#include "KWMath/SphericalHarmonics.h"
#include "testing/AtOnce.h"

namespace {

// Joins the address and the values into one text, so a table built twice shows up even when its
// numbers agree. %a prints a float exactly, 0.5 as 0x1p-1, so no difference is lost to rounding.
std::string Text_Of(const void* where, const float* values, int count) {
  std::string text = std::to_string(reinterpret_cast<uintptr_t>(where));
  char number[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(number, sizeof number, " %a", double(values[i]));
    text += number;
  }
  return text;
}

TEST(MathAnyThread, TablesBuiltOnFirstUseReadTheSameFromEveryThreadAtOnce) {
  struct Row {
    const char* Name;
    std::function<std::string()> Call;
  };
  const Row rows[] = {
      {"sphere samples",
       [] {
         std::string text;
         // Samples both ends of the table and an index between them, so a table published before
         // its last entry is filled can be noticed.
         for (int32_t index : {0, 1, 4999, SH_SAMPLE_COUNT - 1}) {
           const SHSample* sample = Get_SH_Sample(index);
           if (sample == nullptr) return std::string("null");
           const float values[] = {sample->Theta, sample->Phi, sample->Direction.X, sample->Direction.Y,
                                   sample->Direction.Z};
           text += Text_Of(sample, values, 5) + ";";
         }
         return text;
       }},
      {"polytope directions",
       [] {
         const Vector3SIMD* directions = KDOP_Directions();
         if (directions == nullptr) return std::string("null");
         std::string text;
         for (int i = 0; i < 15; ++i) {
           const float values[] = {directions[i].X, directions[i].Y, directions[i].Z};
           text += Text_Of(directions + i, values, 3);
         }
         return text;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // Nothing earlier in this test touches the table, so its first use here is the concurrent one.
    const std::vector<std::string> answers = kw_test::Answers_At_Once(row.Call);
    ASSERT_FALSE(answers.empty());
    // Threads that all got a null table would agree with one another, so agreement alone is not
    // enough.
    EXPECT_NE(answers.front(), "null");
    for (const std::string& answer : answers) EXPECT_EQ(answer, answers.front());
    EXPECT_EQ(row.Call(), answers.front()) << "the table stays as it was built";
  }
}

}  // namespace
