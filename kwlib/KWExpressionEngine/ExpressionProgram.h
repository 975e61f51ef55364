// Compiled expressions: small stack programs of four value types.
//
// A program holds a flat list of instruction words, the table of variables it reads and
// the error text of its last failed compilation. Compile (through the parser of the
// program's type, ExpressionParser.h) resolves every distinct name once through the
// caller's context; Evaluate runs the words against a context that supplies the values.
//
// Words: operation codes and variable indexes are 32-bit integers (the low half of a
// 64-bit word in eeDoubleProgram); constants are stored in the program's type. Codes:
// 0 stop, 1-6 comparisons, 7 not, 8 or, 9 and, 10-11 bitwise and/or, 12-16 arithmetic,
// 17-33 functions, 34 constant, 35 variable, 36 object variable (ExpressionOpCode).
//
// Formula text is outside input, so a program is bounded: MAX_PROGRAM_WORDS words,
// MAX_PROGRAM_VARIABLES entries, variable names under EXPRESSION_VARIABLE_NAME_SIZE
// characters, and a compiled program never needs more than EXPRESSION_STACK_SIZE stack
// values. Evaluate checks every step all the same (programs may be filled by Emit, or
// hold the words of a failed compilation): too few values, a full stack, a missing
// operand word or a bad variable index end the evaluation with 0. A code a real
// evaluator does not know is reported through Assert_Handler, not fatal, and ends the
// evaluation with 0; the bool and int evaluators skip codes they do not know.
//
// Thread safety: the program counter is a member, so one program is evaluated by one
// thread at a time; distinct programs are independent. The context is called on the
// evaluating thread.
#pragma once

#include <cstdint>

#include "KWCore/DynamicArray.h"
#include "KWCore/NameTable.h"
#include "platform/Types.h"

enum ExpressionOpCode : int32_t {
  EXPR_OP_STOP = 0,
  EXPR_OP_EQUAL = 1,
  EXPR_OP_NOT_EQUAL = 2,
  EXPR_OP_LESS = 3,
  EXPR_OP_LESS_EQUAL = 4,
  EXPR_OP_GREATER = 5,
  EXPR_OP_GREATER_EQUAL = 6,
  EXPR_OP_NOT = 7,
  EXPR_OP_OR = 8,
  EXPR_OP_AND = 9,
  EXPR_OP_BIT_AND = 10,
  EXPR_OP_BIT_OR = 11,
  EXPR_OP_ADD = 12,
  EXPR_OP_SUBTRACT = 13,
  EXPR_OP_MULTIPLY = 14,
  EXPR_OP_DIVIDE = 15,
  EXPR_OP_NEGATE = 16,
  EXPR_OP_SIN = 17,
  EXPR_OP_COS = 18,
  EXPR_OP_TAN = 19,
  EXPR_OP_SQRT = 20,
  EXPR_OP_TO_DEGREES = 21,
  EXPR_OP_TO_RADIANS = 22,
  EXPR_OP_MIN = 23,
  EXPR_OP_MAX = 24,
  EXPR_OP_POW = 25,
  EXPR_OP_FLOOR = 26,
  EXPR_OP_CEIL = 27,
  EXPR_OP_ABS = 28,
  EXPR_OP_CLAMP = 29,
  EXPR_OP_REMAP = 30,
  EXPR_OP_RANDOM = 31,
  EXPR_OP_UNI_MULT_COEFF = 32,
  EXPR_OP_ATTACK_SPEED_MULT = 33,
  EXPR_OP_CONSTANT = 34,
  EXPR_OP_VARIABLE = 35,
  EXPR_OP_OBJECT_VARIABLE = 36,
};

constexpr int32_t EXPRESSION_STACK_SIZE = 32;
constexpr int32_t MAX_PROGRAM_WORDS = 4096;
constexpr int32_t MAX_PROGRAM_VARIABLES = 256;
constexpr int32_t EXPRESSION_VARIABLE_NAME_SIZE = 64;  // NUL included

// What a program's evaluator does with a code.
enum class ExpressionOpAction : uint8_t { EXECUTE, SKIP, REPORT };

// Supplied by the user of the engine: resolves names when compiling and gives their
// values when evaluating. T is bool, int32_t, float or double.
template <typename T>
class ExpressionContextClass {
 public:
  virtual ~ExpressionContextClass() = default;
  virtual void Resolve_Variable(const char* scope, const char* name, int32_t& value1,
                                int32_t& value2) = 0;
  virtual T Get_Variable_Value(int32_t value1, int32_t value2) = 0;
  virtual void Resolve_Object_Variable(const char* object, const char* scope, const char* name,
                                       NameRefClass& handle, int32_t& value1, int32_t& value2) = 0;
  // The handle comes with one reference added for the callee.
  virtual T Get_Object_Variable_Value(NameRefClass handle, int32_t value1, int32_t value2) = 0;
};

struct ExpressionVariableStruct {
  char Scope[EXPRESSION_VARIABLE_NAME_SIZE] = {};
  char Name[EXPRESSION_VARIABLE_NAME_SIZE] = {};
  char Object[EXPRESSION_VARIABLE_NAME_SIZE] = {};
  int32_t Value1 = 0;
  int32_t Value2 = 0;
  NameRefClass Handle;
};

template <typename T, typename WordT>
class eeProgramBase {
 public:
  using ValueType = T;
  using Word = WordT;
  using ContextType = ExpressionContextClass<T>;

  eeProgramBase() = default;
  virtual ~eeProgramBase() = default;
  eeProgramBase(const eeProgramBase&) = delete;
  eeProgramBase& operator=(const eeProgramBase&) = delete;

  // Appends a code or index word; false (nothing appended) once MAX_PROGRAM_WORDS are held.
  bool Emit(int32_t word);
  // Code 34 and the constant; false when both do not fit.
  bool Emit_Constant(T value);
  // Finds or makes the entry (scope null = empty); a new entry is resolved through the
  // context when one is given. -1 when a text does not fit an entry or the table is full.
  int32_t Add_Variable(const char* scope, const char* name, ContextType* context);
  int32_t Add_Object_Variable(const char* object, const char* scope, const char* name,
                              ContextType* context);

  int32_t Get_Code_Count() const { return Code.Get_Count(); }
  Word Get_Word(int32_t index) const { return Code[index]; }
  int32_t Get_Variable_Count() const { return Variables.Get_Count(); }
  const ExpressionVariableStruct& Get_Variable(int32_t index) const { return Variables[index]; }
  const KW_string& Get_Error_Text() const { return ErrorText; }
  void Set_Error_Text(const KW_string& text) { ErrorText = text; }
  bool Is_Dynamic() const { return Dynamic; }
  void Set_Dynamic(bool dynamic) { Dynamic = dynamic; }
  int32_t Get_Program_Counter() const { return ProgramCounter; }

 protected:
  // The stack values the words need, from the first word to a stop or the end, for an
  // evaluator that treats each code as `action` says.
  int32_t Compute_Stack_Need(ExpressionOpAction (*action)(int32_t code)) const;

  DynamicArrayClass<ExpressionVariableStruct> Variables;
  DynamicArrayClass<Word> Code;
  KW_string ErrorText;
  int32_t ProgramCounter = 0;
  bool Dynamic = false;
};

class eeBoolProgram : public eeProgramBase<bool, uint32_t> {
 public:
  bool Compile(const char* expression, ContextType* context);
  bool Evaluate(ContextType* context);
  static ExpressionOpAction Get_Op_Action(int32_t code);
  int32_t Get_Stack_Need() const { return Compute_Stack_Need(&Get_Op_Action); }
};

class eeIntProgram : public eeProgramBase<int32_t, uint32_t> {
 public:
  bool Compile(const char* expression, ContextType* context);
  int32_t Evaluate(ContextType* context);
  static ExpressionOpAction Get_Op_Action(int32_t code);
  int32_t Get_Stack_Need() const { return Compute_Stack_Need(&Get_Op_Action); }
};

class eeFloatProgram : public eeProgramBase<float, uint32_t> {
 public:
  bool Compile(const char* expression, ContextType* context);
  float Evaluate(ContextType* context);
  static ExpressionOpAction Get_Op_Action(int32_t code);
  int32_t Get_Stack_Need() const { return Compute_Stack_Need(&Get_Op_Action); }
};

class eeDoubleProgram : public eeProgramBase<double, uint64_t> {
 public:
  bool Compile(const char* expression, ContextType* context);
  double Evaluate(ContextType* context);
  static ExpressionOpAction Get_Op_Action(int32_t code);
  int32_t Get_Stack_Need() const { return Compute_Stack_Need(&Get_Op_Action); }
};

// Source texts and lines of the unknown-code report of the real evaluators.
inline constexpr char EE_FLOAT_PROGRAM_SOURCE[] = "qa\\libs\\kwlib\\KWExpressionEngine\\eeFloatProgram";
inline constexpr int32_t EE_FLOAT_PROGRAM_REPORT_LINE = 328;
inline constexpr char EE_DOUBLE_PROGRAM_SOURCE[] =
    "qa\\libs\\kwlib\\KWExpressionEngine\\eeDoubleProgram";
inline constexpr int32_t EE_DOUBLE_PROGRAM_REPORT_LINE = 294;
