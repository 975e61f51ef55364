// Test and benchmark support: an expression context over one row of doubles. A plain
// name "a", "b", ... resolves to its column; evaluation reads the row the context points
// at. Object names resolve to nothing and read as 0.
#pragma once

#include <cstdint>

#include "KWExpressionEngine/ExpressionProgram.h"

template <typename T>
class RowContext : public ExpressionContextClass<T> {
 public:
  void Resolve_Variable(const char*, const char* name, int32_t& value1, int32_t& value2) override {
    value1 = name[0] - 'a';
    value2 = 0;
  }
  T Get_Variable_Value(int32_t value1, int32_t) override { return T(Row[value1]); }
  void Resolve_Object_Variable(const char*, const char*, const char*, NameRefClass&, int32_t&,
                               int32_t&) override {}
  T Get_Object_Variable_Value(NameRefClass, int32_t, int32_t) override { return T(0); }

  const double* Row = nullptr;
};
