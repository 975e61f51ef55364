/*
 * Stores compiled expressions as flat arrays of words and evaluates them on a small value stack.
 * Compile hands the program to a parser, which calls back into the emit and add methods to append
 * words and variable entries; constants and variables take two words, operations one. Evaluate
 * walks the words from the start, pushes constants and values fetched through the context, and
 * lets each operation replace its operands with its result. Bool and int share a loop driven by
 * action tables, float and double one built on a switch, and both rely on the operand counts in
 * OP_OPERANDS.
 */
#include "KWExpressionEngine/ExpressionProgram.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "KWCore/Assert.h"
#include "KWCore/NumberFormat.h"
#include "KWCore/Random.h"
#include "KWExpressionEngine/ExpressionParser.h"
#include "KWMath/Scalar.h"

namespace {

// Values an operation pops (the pushes of 34-36 take none).
constexpr int8_t OP_OPERANDS[EXPR_OP_OBJECT_VARIABLE + 1] = {
    0,                 // stop
    2, 2, 2, 2, 2, 2,  // comparisons
    1,                 // not
    2, 2, 2, 2,        // or, and, bitwise and, bitwise or
    2, 2, 2, 2,        // add, subtract, multiply, divide
    1,                 // negate
    1, 1, 1, 1, 1, 1,  // Sin .. To_Radians
    2, 2, 2,           // Min, Max, Pow
    1, 1, 1,           // Floor, Ceil, Abs
    3, 5, 2,           // Clamp, Remap, Random
    1, 1,              // UniMultCoeff, AttackSpeedMult
    0, 0, 0,           // constant, variable, object variable
};

// Copies a name with its terminator, or fails without writing anything; null counts as an empty
// name. The parameter is a reference to an array, so sizeof gives the size of the buffer and not
// that of a pointer.
bool Copy_Name(char (&out)[EXPRESSION_VARIABLE_NAME_SIZE], const char* text) {
  if (text == nullptr) text = "";
  const size_t length = strlen(text);
  if (length >= sizeof out) return false;
  memcpy(out, text, length + 1);
  return true;
}

constexpr double PI = 3.14159265358979323846;

}  // namespace

// Programs: words and variables ---------------------------------------------------------

template <typename T, typename WordT>
bool eeProgramBase<T, WordT>::Emit(int32_t word) {
  if (Code.Get_Count() >= MAX_PROGRAM_WORDS) return false;
  // The step through uint32_t keeps a negative word from filling the upper half of a 64-bit word
  // with ones. The evaluators cast back the same way.
  Code.Add(WordT(uint32_t(word)));
  return true;
}

template <typename T, typename WordT>
bool eeProgramBase<T, WordT>::Emit_Constant(T value) {
  // Both words must fit or neither is added, so with one place left the call fails and the program
  // can't end in a constant code without its value.
  if (Code.Get_Count() + 2 > MAX_PROGRAM_WORDS) return false;
  Code.Add(WordT(EXPR_OP_CONSTANT));
  // Reals are stored bit for bit, so no precision is lost on the way to Constant_Of. A double
  // needs a 64-bit word, which is why double programs use uint64_t for all their words.
  if constexpr (std::is_same_v<T, float>) {
    Code.Add(std::bit_cast<uint32_t>(value));
  } else if constexpr (std::is_same_v<T, double>) {
    Code.Add(std::bit_cast<uint64_t>(value));
  } else {
    Code.Add(WordT(uint32_t(int32_t(value))));
  }
  return true;
}

template <typename T, typename WordT>
int32_t eeProgramBase<T, WordT>::Add_Variable(const char* scope, const char* name,
                                              ContextType* context) {
  if (scope == nullptr) scope = "";
  if (name == nullptr) name = "";
  // A name used twice shares one entry and is resolved once. The comparison is case-sensitive, and
  // entries that carry an object name are passed over.
  for (int32_t i = 0; i < Variables.Get_Count(); ++i) {
    const ExpressionVariableStruct& entry = Variables[i];
    if (entry.Object[0] == 0 && strcmp(entry.Name, name) == 0 && strcmp(entry.Scope, scope) == 0)
      return i;
  }
  if (Variables.Get_Count() >= MAX_PROGRAM_VARIABLES) return -1;
  ExpressionVariableStruct entry;
  // The entry is a local until it is complete, so a name that doesn't fit leaves the table as it
  // was.
  if (!Copy_Name(entry.Scope, scope) || !Copy_Name(entry.Name, name)) return -1;
  // Names are resolved here, while compiling. Evaluation gives the context the stored Value1 and
  // Value2 and no names.
  if (context != nullptr) context->Resolve_Variable(entry.Scope, entry.Name, entry.Value1, entry.Value2);
  Variables.Add(entry);
  return Variables.Get_Count() - 1;
}

template <typename T, typename WordT>
int32_t eeProgramBase<T, WordT>::Add_Object_Variable(const char* object, const char* scope,
                                                     const char* name, ContextType* context) {
  if (object == nullptr) object = "";
  if (scope == nullptr) scope = "";
  if (name == nullptr) name = "";
  // An entry is reused if object, scope and name all match, so the same scope and name under
  // another object get their own entry.
  for (int32_t i = 0; i < Variables.Get_Count(); ++i) {
    const ExpressionVariableStruct& entry = Variables[i];
    if (strcmp(entry.Object, object) == 0 && strcmp(entry.Name, name) == 0 &&
        strcmp(entry.Scope, scope) == 0)
      return i;
  }
  if (Variables.Get_Count() >= MAX_PROGRAM_VARIABLES) return -1;
  ExpressionVariableStruct entry;
  if (!Copy_Name(entry.Object, object) || !Copy_Name(entry.Scope, scope) ||
      !Copy_Name(entry.Name, name))
    return -1;
  if (context != nullptr)
    context->Resolve_Object_Variable(entry.Object, entry.Scope, entry.Name, entry.Handle,
                                     entry.Value1, entry.Value2);
  Variables.Add(entry);
  return Variables.Get_Count() - 1;
}

// Replays the program without values and records the greatest stack depth. For 1+2*3 the depth is
// 1, 2, 3 after the constants, 2 after multiply and 1 after add, so the need is 3. It has to stop
// and skip where the evaluators do, or the result would not describe what they use.
template <typename T, typename WordT>
int32_t eeProgramBase<T, WordT>::Compute_Stack_Need(ExpressionOpAction (*action_of)(int32_t)) const {
  int32_t depth = 0;
  int32_t need = 0;
  for (int32_t pc = 0; pc < Code.Get_Count(); ++pc) {
    const int32_t code = int32_t(uint32_t(Code[pc]));
    if (code == EXPR_OP_STOP) break;
    const ExpressionOpAction action = action_of(code);
    if (action == ExpressionOpAction::REPORT) break;
    if (action == ExpressionOpAction::SKIP) continue;
    if (code >= EXPR_OP_CONSTANT) {
      // The next word is a value or an index and must not be read as a code.
      ++pc;
      ++depth;
    } else {
      // A step with too few values ends an evaluation; it needs no more room.
      if (depth < OP_OPERANDS[code]) break;
      // An operation pops its operands and pushes one result: Remap lowers the depth by 4, negate
      // leaves it unchanged.
      depth -= OP_OPERANDS[code] - 1;
    }
    if (depth > need) need = depth;
  }
  return need;
}

template class eeProgramBase<bool, uint32_t>;
template class eeProgramBase<int32_t, uint32_t>;
template class eeProgramBase<float, uint32_t>;
template class eeProgramBase<double, uint64_t>;

// Operations per type --------------------------------------------------------------------

namespace {

template <typename T>
T Truth(bool value) {
  return value ? T(1) : T(0);
}

// Raises a to the magnitude of b by repeated squaring; the sign of b is dropped, so 2 to the -3
// gives 8. For 3 to the 5, bits 101, the result is 3 after the first bit, stays 3 while the base
// grows to 81, and ends at 243. INT32_MIN is handled apart because its negation overflows.
int32_t Int_Pow(int32_t a, int32_t b) {
  // |INT32_MIN| counts as 0.
  uint32_t exponent = b == INT32_MIN ? 0u : uint32_t(b < 0 ? -b : b);
  // The product is built in float, so results above 16,777,216 can lose their low digits.
  float base = float(a);
  float result = 1.0f;
  while (exponent != 0) {
    if (exponent & 1u) result *= base;
    base *= base;
    exponent >>= 1;
  }
  return Truncate_To_Int32(result);
}

int32_t Int_Divide(int32_t a, int32_t b) {
  // Division by zero yields 0 here, unlike in the real evaluators, where it follows the
  // floating-point rules.
  if (b == 0) return 0;
  // The true quotient, 2147483648, doesn't fit into int32_t and the plain division would be
  // undefined.
  if (a == INT32_MIN && b == -1) return INT32_MIN;
  return a / b;
}

// Maps x linearly from the range a, b to the range c, d after clamping it to the first. Each pair
// is sorted beforehand, so the order of its bounds has no effect. With x = 2.5, 0 to 10 and 100 to
// 200 the result is 100 + 0.25 * 100 = 125.
float Float_Remap(float x, float a, float b, float c, float d) {
  const float lo = a < b ? a : b, hi = a < b ? b : a;
  const float out_lo = c < d ? c : d, out_hi = c < d ? d : c;
  // An input range of zero width would divide by zero below, so it gives the lower output bound.
  if (lo == hi) return out_lo;
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return out_lo + (x - lo) / (hi - lo) * (out_hi - out_lo);
}

// Positive values add to 1 and negative ones divide it: 0.5 gives 1.5 and -1 gives 0.5. Both
// branches meet at 1 for x = 0, and the divisor 1 - x stays above 1 for negative x.
template <typename T>
T Real_Uni_Mult_Coeff(T x) {
  return x >= T(0) ? T(1) + x : T(1) / (T(1) - x);
}

// Computes 1 / (1 + x) - 1, so 1 gives -0.5 and -0.5 gives 1. Within 0.0001 of x = -1 the divisor
// is almost zero, and -1 is returned instead of a huge quotient.
template <typename T>
T Real_Attack_Speed_Mult(T x) {
  return std::fabs(x + T(1)) <= T(0.0001) ? T(-1) : T(1) / (T(1) + x) - T(1);
}

// Squares, the common case, without the library call.
template <typename T>
T Real_Pow(T base, T exponent) {
  // The sign of the exponent is dropped as in Int_Pow, so exponents 2 and -2 both take the square
  // path.
  const double magnitude = std::fabs(double(exponent));
  return magnitude == 2.0 ? T(double(base) * double(base)) : T(std::pow(double(base), magnitude));
}

// The per-type step: `s` points at the first popped operand; the result replaces it.
// Returns false for a code outside the type's set (already filtered by the action).
inline void Apply_Bool(int32_t code, bool* s) {
  switch (code) {
    case EXPR_OP_EQUAL: s[0] = s[0] == s[1]; break;
    case EXPR_OP_NOT_EQUAL: s[0] = s[0] != s[1]; break;
    // As uint8_t false is 0 and true is 1, so false < true holds.
    case EXPR_OP_LESS: s[0] = uint8_t(s[0]) < uint8_t(s[1]); break;
    case EXPR_OP_LESS_EQUAL: s[0] = uint8_t(s[0]) <= uint8_t(s[1]); break;
    case EXPR_OP_GREATER: s[0] = uint8_t(s[0]) > uint8_t(s[1]); break;
    case EXPR_OP_GREATER_EQUAL: s[0] = uint8_t(s[0]) >= uint8_t(s[1]); break;
    case EXPR_OP_NOT: s[0] = !s[0]; break;
    case EXPR_OP_OR: s[0] = s[0] || s[1]; break;
    case EXPR_OP_AND: s[0] = s[0] && s[1]; break;
    default: break;
  }
}

inline void Apply_Int(int32_t code, int32_t* s) {
  switch (code) {
    case EXPR_OP_EQUAL: s[0] = s[0] == s[1]; break;
    case EXPR_OP_NOT_EQUAL: s[0] = s[0] != s[1]; break;
    case EXPR_OP_LESS: s[0] = s[0] < s[1]; break;
    case EXPR_OP_LESS_EQUAL: s[0] = s[0] <= s[1]; break;
    case EXPR_OP_GREATER: s[0] = s[0] > s[1]; break;
    case EXPR_OP_GREATER_EQUAL: s[0] = s[0] >= s[1]; break;
    case EXPR_OP_NOT: s[0] = s[0] == 0; break;
    // Both operands were computed before this step, so there is no short circuit: the right side
    // has run even if the left one decides the result.
    case EXPR_OP_OR: s[0] = s[0] != 0 || s[1] != 0; break;
    case EXPR_OP_AND: s[0] = s[0] != 0 && s[1] != 0; break;
    case EXPR_OP_BIT_AND: s[0] = s[0] & s[1]; break;
    case EXPR_OP_BIT_OR: s[0] = s[0] | s[1]; break;
    case EXPR_OP_ADD: s[0] = Wrapping_Add(s[0], s[1]); break;
    case EXPR_OP_SUBTRACT: s[0] = Wrapping_Sub(s[0], s[1]); break;
    // Unsigned multiplication wraps, where signed overflow would be undefined: 2147483647 * 2
    // gives 4294967294, which is -2 as int32_t.
    case EXPR_OP_MULTIPLY: s[0] = int32_t(uint32_t(s[0]) * uint32_t(s[1])); break;
    case EXPR_OP_DIVIDE: s[0] = Int_Divide(s[0], s[1]); break;
    case EXPR_OP_NEGATE: s[0] = Wrapping_Sub(0, s[0]); break;
    case EXPR_OP_MIN: s[0] = s[0] > s[1] ? s[1] : s[0]; break;
    case EXPR_OP_MAX: s[0] = s[1] > s[0] ? s[1] : s[0]; break;
    case EXPR_OP_POW: s[0] = Int_Pow(s[0], s[1]); break;
    // An int has no fraction, so the operand already is the result.
    case EXPR_OP_FLOOR:
    case EXPR_OP_CEIL: break;
    case EXPR_OP_ABS: s[0] = Abs(s[0]); break;
    // The lower bound is tested first and wins if the bounds cross: Clamp(5, 10, 3) gives 10.
    case EXPR_OP_CLAMP: s[0] = s[1] > s[0] ? s[1] : (s[0] > s[2] ? s[2] : s[0]); break;
    case EXPR_OP_REMAP: s[0] = Remap_Value(s[0], s[1], s[2], s[3], s[4], true); break;
    // The number comes from the global generator, so an evaluation changes state outside the
    // program and its result can differ from run to run.
    case EXPR_OP_RANDOM: s[0] = RandomClass::Get_Global().Get_Random_Range(s[0], s[1]); break;
    default: break;
  }
}

// The real steps that take more than two operands; float and double differ in Remap and
// Random's truncation. `s` points at the first popped operand; the result replaces it.
template <typename T>
inline void Apply_Real_Wide(int32_t code, T* s) {
  switch (code) {
    case EXPR_OP_CLAMP: s[0] = s[1] > s[0] ? s[1] : (s[0] > s[2] ? s[2] : s[0]); break;
    case EXPR_OP_REMAP:
      if constexpr (std::is_same_v<T, float>)
        s[0] = Float_Remap(s[0], s[1], s[2], s[3], s[4]);
      else
        s[0] = Remap_Value(s[0], s[1], s[2], s[3], s[4], true);
      break;
    case EXPR_OP_RANDOM:
      // The bounds are converted to int32_t first, since the generator is asked for an integer
      // range even in real programs.
      s[0] = T(RandomClass::Get_Global().Get_Random_Range(Truncate_To_Int32(s[0]),
                                                           Truncate_To_Int32(s[1])));
      break;
    default: break;
  }
}

template <typename T, typename WordT>
T Constant_Of(WordT word) {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(uint32_t(word));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(uint64_t(word));
  } else if constexpr (std::is_same_v<T, bool>) {
    // The low byte alone decides: a word of 1 reads as true, a word of 256 as false.
    return (word & 0xFFu) != 0;
  } else {
    return int32_t(uint32_t(word));
  }
}

// Per-code actions of each evaluator, built once.
struct ActionTableStruct {
  ExpressionOpAction Actions[EXPR_OP_OBJECT_VARIABLE + 1];
};

// Builds the table for type 0 (bool), 1 (int) or any other number (real). A code outside the
// type's set is skipped for bool and int and reported for the real types. It runs at compile time,
// so the tables are constants.
constexpr ActionTableStruct Build_Actions(int32_t type) {
  ActionTableStruct table{};
  for (int32_t code = 0; code <= EXPR_OP_OBJECT_VARIABLE; ++code) {
    ExpressionOpAction action = ExpressionOpAction::EXECUTE;
    switch (type) {
      case 0:  // bool
        // This leaves bool with stop, the comparisons, Not, Or, And, constants and plain
        // variables.
        if ((code >= EXPR_OP_BIT_AND && code <= EXPR_OP_ATTACK_SPEED_MULT) ||
            code == EXPR_OP_OBJECT_VARIABLE)
          action = ExpressionOpAction::SKIP;
        break;
      case 1:  // int
        if ((code >= EXPR_OP_SIN && code <= EXPR_OP_TO_RADIANS) || code == EXPR_OP_UNI_MULT_COEFF ||
            code == EXPR_OP_ATTACK_SPEED_MULT || code == EXPR_OP_OBJECT_VARIABLE)
          action = ExpressionOpAction::SKIP;
        break;
      default:  // float, double
        if (code == EXPR_OP_BIT_AND || code == EXPR_OP_BIT_OR) action = ExpressionOpAction::REPORT;
        break;
    }
    table.Actions[code] = action;
  }
  return table;
}

constexpr ActionTableStruct BOOL_ACTIONS = Build_Actions(0);
constexpr ActionTableStruct INT_ACTIONS = Build_Actions(1);
// Run_Real_Program does not read this table but decides in its own switch, so a code added to one
// has to be added to the other.
constexpr ActionTableStruct REAL_ACTIONS = Build_Actions(2);

ExpressionOpAction Action_Of(const ActionTableStruct& table, int32_t code, bool real) {
  // The range test has to precede the lookup, since a word of a program filled by hand can hold
  // any number.
  if (code < 0 || code > EXPR_OP_OBJECT_VARIABLE)
    return real ? ExpressionOpAction::REPORT : ExpressionOpAction::SKIP;
  return table.Actions[code];
}

template <typename ProgramT>
struct EvaluatorTraits;

template <>
struct EvaluatorTraits<eeBoolProgram> {
  static constexpr const ActionTableStruct& ACTIONS = BOOL_ACTIONS;
  static void Apply(int32_t code, bool* s) { Apply_Bool(code, s); }
};
template <>
struct EvaluatorTraits<eeIntProgram> {
  static constexpr const ActionTableStruct& ACTIONS = INT_ACTIONS;
  static void Apply(int32_t code, int32_t* s) { Apply_Int(code, s); }
};
// A code outside a real evaluator's set can come from formula text only through a
// program filled by hand, so the report is not fatal: the evaluation ends with 0.
template <>
struct EvaluatorTraits<eeFloatProgram> {
  static void Report() {
    Assert_Handler("false", EE_FLOAT_PROGRAM_SOURCE, EE_FLOAT_PROGRAM_REPORT_LINE, 0, 1, nullptr,
                   false);
  }
};
template <>
struct EvaluatorTraits<eeDoubleProgram> {
  static void Report() {
    Assert_Handler("false", EE_DOUBLE_PROGRAM_SOURCE, EE_DOUBLE_PROGRAM_REPORT_LINE, 0, 1, nullptr,
                   false);
  }
};

}  // namespace

// Evaluation -----------------------------------------------------------------------------

// A variable word's value through the context (object variables by their handle); 0
// without a context.
template <typename T>
inline T Variable_Value(int32_t op, const ExpressionVariableStruct& entry,
                        ExpressionContextClass<T>* context) {
  if (context == nullptr) return T(0);
  if (op == EXPR_OP_VARIABLE) return context->Get_Variable_Value(entry.Value1, entry.Value2);
  return context->Get_Object_Variable_Value(entry.Handle, entry.Value1, entry.Value2);
}

// The bool and int evaluators: codes outside the type's set are skipped. Every step is
// checked: a malformed program ends with 0.
template <typename ProgramT, typename T, typename WordT>
static T Run_Program(const DynamicArrayClass<WordT>& code_array,
                     const DynamicArrayClass<ExpressionVariableStruct>& variables,
                     int32_t& program_counter, ExpressionContextClass<T>* context) {
  using Traits = EvaluatorTraits<ProgramT>;
  T stack[EXPRESSION_STACK_SIZE];
  int32_t top = 0;
  const WordT* code = code_array.begin();
  const int32_t count = code_array.Get_Count();
  const ExpressionVariableStruct* entries = variables.begin();
  const int32_t variable_count = variables.Get_Count();
  // The counter belongs to the program and is updated while running. After a stop it is the index
  // of the stop word, otherwise it lies just past the last word read.
  program_counter = 0;
  while (program_counter < count) {
    const int32_t op = int32_t(uint32_t(code[program_counter]));
    if (op == EXPR_OP_STOP) break;
    ++program_counter;
    // This test also keeps op within OP_OPERANDS below, because codes outside the table come back
    // as skip.
    if (Action_Of(Traits::ACTIONS, op, false) != ExpressionOpAction::EXECUTE) continue;
    if (op >= EXPR_OP_CONSTANT) {
      // A push needs its second word and a free slot. If either is missing, the evaluation ends
      // here before an array is overrun.
      if (program_counter >= count || top == EXPRESSION_STACK_SIZE) return T(0);
      const WordT operand = code[program_counter++];
      if (op == EXPR_OP_CONSTANT) {
        stack[top++] = Constant_Of<T>(operand);
        continue;
      }
      const int32_t index = int32_t(uint32_t(operand));
      // The index comes from the word array and is checked against this program's own table before
      // use.
      if (index < 0 || index >= variable_count) return T(0);
      stack[top++] = Variable_Value(op, entries[index], context);
      continue;
    }
    const int32_t operands = OP_OPERANDS[op];
    if (top < operands) return T(0);
    // Lowering top makes the first operand the slot for the result. With 1, 2, 3 on the stack,
    // multiply lowers top to 1, writes 6 into slot 1 and raises top to 2.
    top -= operands;
    Traits::Apply(op, stack + top);
    ++top;
  }
  // The value on top is the result and values below it are ignored. An empty program leaves the
  // stack empty and gives 0.
  return top > 0 ? stack[top - 1] : T(0);
}

// The real evaluators in one switch: each code is decoded once and its step runs inline.
// The checks and results are those of Run_Program; codes outside the set are reported.
template <typename ProgramT, typename T, typename WordT>
static T Run_Real_Program(const DynamicArrayClass<WordT>& code_array,
                          const DynamicArrayClass<ExpressionVariableStruct>& variables,
                          int32_t& program_counter_out, ExpressionContextClass<T>* context) {
  using Traits = EvaluatorTraits<ProgramT>;
  T stack[EXPRESSION_STACK_SIZE];
  int32_t top = 0;
  const WordT* code = code_array.begin();
  const int32_t count = code_array.Get_Count();
  const ExpressionVariableStruct* entries = variables.begin();
  const int32_t variable_count = variables.Get_Count();
  // The counter lives in a register while the context is called; it is stored on every exit.
  struct CounterStore {
    int32_t& Out;
    int32_t Value = 0;
    // The destructor runs on every return, including those inside the macros, so no exit can
    // forget the store. Until then the program's counter keeps its previous value, unlike in
    // Run_Program.
    ~CounterStore() { Out = Value; }
  } counter{program_counter_out};
  int32_t& program_counter = counter.Value;
// The continue goes on with the while loop, which is why the cases that use these macros have no
// break. x refers to the stack slot itself, so assigning to it stores the result.
#define KW_EE_UNARY(expr)       \
  {                             \
    if (top < 1) return T(0);   \
    T& x = stack[top - 1];      \
    x = (expr);                 \
    continue;                   \
  }
// The right operand was pushed last and lies on top, so y is taken from there and x - y keeps the
// order of the text: 5 - 3 has 5 in the lower slot.
#define KW_EE_BINARY(expr)      \
  {                             \
    if (top < 2) return T(0);   \
    --top;                      \
    T& x = stack[top - 1];      \
    const T y = stack[top];     \
    x = (expr);                 \
    continue;                   \
  }
  while (program_counter < count) {
    const int32_t op = int32_t(uint32_t(code[program_counter]));
    if (op == EXPR_OP_STOP) break;
    ++program_counter;
    // Comparisons with a NaN are false except for not-equal, so Min and Max return their left
    // operand if either side is a NaN.
    switch (op) {
      case EXPR_OP_ADD: KW_EE_BINARY(x + y)
      case EXPR_OP_SUBTRACT: KW_EE_BINARY(x - y)
      case EXPR_OP_MULTIPLY: KW_EE_BINARY(x * y)
      case EXPR_OP_DIVIDE: KW_EE_BINARY(x / y)
      case EXPR_OP_EQUAL: KW_EE_BINARY(Truth<T>(x == y))
      case EXPR_OP_NOT_EQUAL: KW_EE_BINARY(Truth<T>(x != y))
      case EXPR_OP_LESS: KW_EE_BINARY(Truth<T>(x < y))
      case EXPR_OP_LESS_EQUAL: KW_EE_BINARY(Truth<T>(x <= y))
      case EXPR_OP_GREATER: KW_EE_BINARY(Truth<T>(x > y))
      case EXPR_OP_GREATER_EQUAL: KW_EE_BINARY(Truth<T>(x >= y))
      case EXPR_OP_OR: KW_EE_BINARY(Truth<T>(x != T(0) || y != T(0)))
      case EXPR_OP_AND: KW_EE_BINARY(Truth<T>(x != T(0) && y != T(0)))
      case EXPR_OP_MIN: KW_EE_BINARY(x > y ? y : x)
      case EXPR_OP_MAX: KW_EE_BINARY(y > x ? y : x)
      case EXPR_OP_POW: KW_EE_BINARY(Real_Pow(x, y))
      case EXPR_OP_NOT: KW_EE_UNARY(Truth<T>(x == T(0)))
      case EXPR_OP_NEGATE: KW_EE_UNARY(-x)
      case EXPR_OP_SIN: KW_EE_UNARY(std::sin(x))
      case EXPR_OP_COS: KW_EE_UNARY(std::cos(x))
      case EXPR_OP_TAN: KW_EE_UNARY(std::tan(x))
      case EXPR_OP_SQRT: KW_EE_UNARY(std::sqrt(x))
      case EXPR_OP_TO_DEGREES: KW_EE_UNARY(x * T(180) * (T(1) / T(PI)))
      case EXPR_OP_TO_RADIANS: KW_EE_UNARY(x * T(PI) * (T(1) / T(180)))
      case EXPR_OP_FLOOR: KW_EE_UNARY(T(std::floor(double(x))))
      case EXPR_OP_CEIL: KW_EE_UNARY(T(std::ceil(double(x))))
      case EXPR_OP_ABS: KW_EE_UNARY(std::fabs(x))
      case EXPR_OP_UNI_MULT_COEFF: KW_EE_UNARY(Real_Uni_Mult_Coeff(x))
      case EXPR_OP_ATTACK_SPEED_MULT: KW_EE_UNARY(Real_Attack_Speed_Mult(x))
      case EXPR_OP_CLAMP:
      case EXPR_OP_REMAP:
      case EXPR_OP_RANDOM: {
        const int32_t operands = OP_OPERANDS[op];
        if (top < operands) return T(0);
        top -= operands;
        // These steps share one function that sees its operands as s[0] onward, in the order of
        // the call: value, lower bound, upper bound for Clamp.
        Apply_Real_Wide(op, stack + top);
        ++top;
        continue;
      }
      case EXPR_OP_CONSTANT:
        if (program_counter >= count || top == EXPRESSION_STACK_SIZE) return T(0);
        stack[top++] = Constant_Of<T>(code[program_counter++]);
        continue;
      case EXPR_OP_VARIABLE: {
        if (program_counter >= count || top == EXPRESSION_STACK_SIZE) return T(0);
        // Read as unsigned, a negative index becomes a large number, so the single comparison
        // below covers both ends: -1 turns into 4294967295.
        const uint32_t index = uint32_t(code[program_counter++]);
        if (index >= uint32_t(variable_count)) return T(0);
        const ExpressionVariableStruct& entry = entries[index];
        stack[top++] = context != nullptr ? context->Get_Variable_Value(entry.Value1, entry.Value2) : T(0);
        continue;
      }
      case EXPR_OP_OBJECT_VARIABLE: {
        if (program_counter >= count || top == EXPRESSION_STACK_SIZE) return T(0);
        const int32_t index = int32_t(uint32_t(code[program_counter++]));
        if (index < 0 || index >= variable_count) return T(0);
        stack[top++] = Variable_Value(op, entries[index], context);
        continue;
      }
      // Stop was handled before the switch, so what arrives here has no step in a real program.
      // The evaluation gives 0 even if values are already on the stack.
      default:  // the bitwise codes and codes of no evaluator
        Traits::Report();
        return T(0);
    }
  }
#undef KW_EE_UNARY
#undef KW_EE_BINARY
  return top > 0 ? stack[top - 1] : T(0);
}

// ProgramCounter is written on each run, so two threads must not evaluate the same program object
// at once, even though the words stay unchanged.
bool eeBoolProgram::Evaluate(ContextType* context) {
  return Run_Program<eeBoolProgram>(Code, Variables, ProgramCounter, context);
}
int32_t eeIntProgram::Evaluate(ContextType* context) {
  return Run_Program<eeIntProgram>(Code, Variables, ProgramCounter, context);
}
float eeFloatProgram::Evaluate(ContextType* context) {
  return Run_Real_Program<eeFloatProgram>(Code, Variables, ProgramCounter, context);
}
double eeDoubleProgram::Evaluate(ContextType* context) {
  return Run_Real_Program<eeDoubleProgram>(Code, Variables, ProgramCounter, context);
}

// Answers from the same table that Run_Program uses, so a caller sees how the evaluator will treat
// a code without running it.
ExpressionOpAction eeBoolProgram::Get_Op_Action(int32_t code) {
  return Action_Of(BOOL_ACTIONS, code, false);
}
ExpressionOpAction eeIntProgram::Get_Op_Action(int32_t code) {
  return Action_Of(INT_ACTIONS, code, false);
}
ExpressionOpAction eeFloatProgram::Get_Op_Action(int32_t code) {
  return Action_Of(REAL_ACTIONS, code, true);
}
ExpressionOpAction eeDoubleProgram::Get_Op_Action(int32_t code) {
  return Action_Of(REAL_ACTIONS, code, true);
}

// Compilation ----------------------------------------------------------------------------

bool eeBoolProgram::Compile(const char* expression, ContextType* context) {
  // The parser is a local, so its error state and depth start fresh on each call. The program is
  // not cleared first: compiling 1 and then 2 into it leaves both values on the stack, and
  // evaluation gives 2.
  eeBoolParser parser;
  return parser.Compile(expression, this, context);
}
bool eeIntProgram::Compile(const char* expression, ContextType* context) {
  eeIntParser parser;
  return parser.Compile(expression, this, context);
}
bool eeFloatProgram::Compile(const char* expression, ContextType* context) {
  eeFloatParser parser;
  return parser.Compile(expression, this, context);
}
bool eeDoubleProgram::Compile(const char* expression, ContextType* context) {
  eeDoubleParser parser;
  return parser.Compile(expression, this, context);
}
