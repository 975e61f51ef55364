/*
 * Turns formula text into the postfix words of a program in one pass, with no syntax tree in
 * between. Compile opens the lexer and starts the descent from expression to sum, term and
 * primary; each level reads its operands first and emits the operator after them, so 1+2*3 becomes
 * 1, 2, 3, multiply, add. The levels share one token of lookahead, CurrentKind, and leave a token
 * they can't use to their caller. ErrorFlag records a mistake while parsing goes on, whereas
 * Aborted makes the remaining steps return early.
 */
#include "KWExpressionEngine/ExpressionParser.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "KWMath/Scalar.h"

// The flag is raised before any early return, so a message that can't be formatted or no longer
// fits into ErrorText still fails the compilation.
void ExpressionParserClass::Report_Error(const char* format, ...) {
  ErrorFlag = true;
  char message[EXPRESSION_MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  const int written = vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (written < 0) return;
  // vsnprintf returns the length the message would have had uncut, so the stored length is
  // measured again; using written could read past the buffer.
  const size_t length = strlen(message);
  if (ErrorText.size() >= MAX_ERROR_TEXT) return;
  ErrorText.append(message, std::min(length, MAX_ERROR_TEXT - ErrorText.size()));
}

void ExpressionParserClass::Clear_Error() {
  ErrorFlag = false;
  ErrorText.clear();
}

namespace {

// One row of the function table. Arguments is the exact number of expressions Parse_Call reads and
// has to match the number of operands the evaluators pop for Code, for example 3 for Clamp.
struct FunctionStruct {
  int32_t Code;
  int32_t Arguments;
};

// Function token kinds 26-42 -> operation code and argument count.
constexpr FunctionStruct FUNCTIONS[] = {
    {EXPR_OP_SIN, 1},   {EXPR_OP_COS, 1},   {EXPR_OP_TAN, 1},    {EXPR_OP_SQRT, 1},
    {EXPR_OP_TO_DEGREES, 1}, {EXPR_OP_TO_RADIANS, 1}, {EXPR_OP_MIN, 2}, {EXPR_OP_MAX, 2},
    {EXPR_OP_POW, 2},   {EXPR_OP_FLOOR, 1}, {EXPR_OP_CEIL, 1},   {EXPR_OP_ABS, 1},
    {EXPR_OP_CLAMP, 3}, {EXPR_OP_REMAP, 5}, {EXPR_OP_RANDOM, 2}, {EXPR_OP_UNI_MULT_COEFF, 1},
    {EXPR_OP_ATTACK_SPEED_MULT, 1},
};

bool Is_Function_Kind(int32_t kind) {
  return kind >= EXPR_TOKEN_SIN && kind <= EXPR_TOKEN_ATTACK_SPEED_MULT;
}

// Gives the operation for a comparison token, or -1, which tells Parse_Expression that the sum
// stands alone. The assign token compares for equality too.
int32_t Comparison_Code(int32_t kind) {
  switch (kind) {
    case EXPR_TOKEN_ASSIGN:
    case EXPR_TOKEN_EQUAL: return EXPR_OP_EQUAL;
    case EXPR_TOKEN_NOT_EQUAL: return EXPR_OP_NOT_EQUAL;
    case EXPR_TOKEN_LESS: return EXPR_OP_LESS;
    case EXPR_TOKEN_LESS_EQUAL: return EXPR_OP_LESS_EQUAL;
    case EXPR_TOKEN_GREATER: return EXPR_OP_GREATER;
    case EXPR_TOKEN_GREATER_EQUAL: return EXPR_OP_GREATER_EQUAL;
    default: return -1;
  }
}

template <typename ProgramT>
constexpr bool IS_BOOL = std::is_same_v<ProgramT, eeBoolProgram>;
template <typename ProgramT>
constexpr bool IS_INT = std::is_same_v<ProgramT, eeIntProgram>;

// Which function kinds are primaries of the parser.
template <typename ProgramT>
bool Accepts_Function(int32_t kind) {
  if constexpr (IS_BOOL<ProgramT>) return false;
  // The int set runs from Min to Random. It leaves out the same functions that the int evaluator
  // skips, so the two have to change together.
  if constexpr (IS_INT<ProgramT>) return kind >= EXPR_TOKEN_MIN && kind <= EXPR_TOKEN_RANDOM;
  return Is_Function_Kind(kind);
}

bool Is_Word(const char* text, const char* word) { return strcasecmp(text, word) == 0; }

}  // namespace

template <typename ProgramT>
bool eeTypedParser<ProgramT>::Compile(const char* expression, ProgramT* program,
                                      ContextType* resolver) {
  if (program == nullptr) return false;
  if (expression == nullptr) expression = "";
  Program = program;
  Resolver = resolver;
  Expression = expression;
  ErrorFlag = false;
  if constexpr (!IS_BOOL<ProgramT>) ErrorText.clear();
  Depth = 0;
  Aborted = false;
  const size_t length = strlen(expression);
  // The length includes the terminator, hence the + 1. A text too long for int32_t is capped
  // instead of wrapping to a negative length.
  const int32_t input_length = length < size_t(INT32_MAX) ? int32_t(length + 1) : INT32_MAX;
  Lexer.Open_Text("expression file", expression, input_length);
  // Every parse method expects its first token to be current already, so one is read before the
  // descent starts.
  Advance();
  Parse_Expression();
  // After an abort the text was not read to its end, so these checks would only add messages that
  // follow from the first one.
  if (!Aborted) {
    if (Program->Get_Code_Count() == 0) Report_Error("%s", EE_MSG_NO_INSTRUCTIONS);
    // Leftover tokens show up here: 1 < 2 < 3 stops at the second <, because an expression takes
    // one comparison.
    if (CurrentKind != EXPR_TOKEN_END) Report_Error(EE_MSG_FAILED_TO_PARSE, expression);
    if (!ErrorFlag && Program->Get_Stack_Need() > EXPRESSION_STACK_SIZE) Report_Error("%s", EE_MSG_STACK);
  }
  // Words emitted before a failure stay in the program, so callers have to go by the return value
  // and not by the code count.
  if (ErrorFlag) Program->Set_Error_Text(ErrorText);
  Program = nullptr;
  Resolver = nullptr;
  Expression = nullptr;
  return !ErrorFlag;
}

template <typename ProgramT>
void eeTypedParser<ProgramT>::Advance() {
  CurrentToken = Lexer.Next_Token();
  CurrentKind = CurrentToken->Get_Kind();
}

template <typename ProgramT>
void eeTypedParser<ProgramT>::Abort(const char* message) {
  if (Aborted) return;
  Report_Error("%s", message);
  Aborted = true;
}

template <typename ProgramT>
void eeTypedParser<ProgramT>::Emit(int32_t word) {
  if (!Aborted && !Program->Emit(word)) Abort(EE_MSG_TOO_LARGE);
}

template <typename ProgramT>
void eeTypedParser<ProgramT>::Emit_Constant(typename ProgramT::ValueType value) {
  if (!Aborted && !Program->Emit_Constant(value)) Abort(EE_MSG_TOO_LARGE);
}

template <typename ProgramT>
bool eeTypedParser<ProgramT>::Check_Name(const char* name) {
  if (strlen(name) < size_t(EXPRESSION_VARIABLE_NAME_SIZE)) return true;
  // A cut name could alias another variable.
  Report_Error(EE_MSG_NAME_TOO_LONG, name);
  return false;
}

template <typename ProgramT>
void eeTypedParser<ProgramT>::Emit_Variable(const char* scope, const char* name) {
  // A name that is too long sets the error flag but does not abort, so the rest of the text is
  // still checked.
  if (Aborted || !Check_Name(scope) || !Check_Name(name)) return;
  const int32_t index = Program->Add_Variable(scope, name, Resolver);
  // The name lengths have passed by now, so a negative index means that the variable table is
  // full.
  if (index < 0) return Abort(EE_MSG_TOO_LARGE);
  Emit(EXPR_OP_VARIABLE);
  Emit(index);
}

template <typename ProgramT>
void eeTypedParser<ProgramT>::Emit_Object_Variable(const char* object, const char* scope,
                                                   const char* name) {
  if (Aborted || !Check_Name(object) || !Check_Name(scope) || !Check_Name(name)) return;
  const int32_t index = Program->Add_Object_Variable(object, scope, name, Resolver);
  if (index < 0) return Abort(EE_MSG_TOO_LARGE);
  Emit(EXPR_OP_OBJECT_VARIABLE);
  Emit(index);
}

template <typename ProgramT>
bool eeTypedParser<ProgramT>::Enter_Level() {
  // Parentheses, Not, inner signs and function calls take one level each; 64 may be open and the
  // 65th aborts. On failure Depth is not raised and the caller just returns; on success the caller
  // must lower it once.
  if (Depth >= MAX_EXPRESSION_DEPTH) {
    Abort(EE_MSG_TOO_DEEP);
    return false;
  }
  ++Depth;
  return true;
}

template <typename ProgramT>
void eeTypedParser<ProgramT>::Parse_Expression() {
  if (Aborted) return;
  // Comparisons bind more loosely than And and Or. In A > 1 And B > 2 the right side is read as 1
  // And B and the second > is left over, so joined comparisons need parentheses.
  Parse_Sum();
  const int32_t code = Comparison_Code(CurrentKind);
  if (Aborted || code < 0) return;
  Advance();
  Parse_Sum();
  Emit(code);
}

template <typename ProgramT>
void eeTypedParser<ProgramT>::Parse_Sum() {
  if (Aborted) return;
  if constexpr (IS_BOOL<ProgramT>) {
    if (CurrentKind == EXPR_TOKEN_PLUS || CurrentKind == EXPR_TOKEN_MINUS) {
      Report_Error("%s", EE_MSG_BOOL_UNARY);
      Emit(EXPR_OP_STOP);
      return;
    }
    Parse_Term();
    while (!Aborted && (CurrentKind == EXPR_TOKEN_PLUS || CurrentKind == EXPR_TOKEN_MINUS ||
                        CurrentKind == EXPR_TOKEN_OR)) {
      int32_t code = EXPR_OP_OR;
      if (CurrentKind != EXPR_TOKEN_OR) {
        // Reading goes on as if the operator were valid, so later mistakes in the same text are
        // reported as well.
        Report_Error("%s", EE_MSG_BOOL_ADD);
        code = EXPR_OP_STOP;
      }
      Advance();
      Parse_Term();
      Emit(code);
    }
  } else {
    // The sign is applied after the whole first term: -2*3+1 emits 2, 3, multiply, negate, 1, add
    // and gives -5.
    const bool negate = CurrentKind == EXPR_TOKEN_MINUS;
    if (negate || CurrentKind == EXPR_TOKEN_PLUS) Advance();
    Parse_Term();
    if (negate) Emit(EXPR_OP_NEGATE);
    // An operator is emitted as soon as its right term is read, so operators of this level group
    // to the left: 10-4-3 is 3. Or shares the level with +, so 1 Or 2 + 3 is (1 Or 2) + 3 = 4.
    for (;;) {
      if (Aborted) return;
      int32_t code;
      if (CurrentKind == EXPR_TOKEN_PLUS) {
        code = EXPR_OP_ADD;
      } else if (CurrentKind == EXPR_TOKEN_MINUS) {
        code = EXPR_OP_SUBTRACT;
      } else if (CurrentKind == EXPR_TOKEN_OR) {
        code = EXPR_OP_OR;
      } else if (IS_INT<ProgramT> && CurrentKind == EXPR_TOKEN_BIT_OR) {
        code = EXPR_OP_BIT_OR;
      } else {
        return;
      }
      Advance();
      Parse_Term();
      Emit(code);
    }
  }
}

template <typename ProgramT>
void eeTypedParser<ProgramT>::Parse_Term() {
  if (Aborted) return;
  Parse_Primary();
  // And binds as tightly as *, so 2 + 3 And 4 is 2 + (3 And 4) = 3. Chains are handled by the
  // loop, so a long product uses no depth levels.
  for (;;) {
    if (Aborted) return;
    int32_t code;
    if (CurrentKind == EXPR_TOKEN_MULTIPLY || CurrentKind == EXPR_TOKEN_DIVIDE) {
      if constexpr (IS_BOOL<ProgramT>) {
        Report_Error("%s", EE_MSG_BOOL_MULTIPLY);
        code = EXPR_OP_STOP;
      } else {
        code = CurrentKind == EXPR_TOKEN_MULTIPLY ? EXPR_OP_MULTIPLY : EXPR_OP_DIVIDE;
      }
    } else if (CurrentKind == EXPR_TOKEN_AND) {
      code = EXPR_OP_AND;
    } else if (IS_INT<ProgramT> && CurrentKind == EXPR_TOKEN_BIT_AND) {
      code = EXPR_OP_BIT_AND;
    } else {
      return;
    }
    Advance();
    Parse_Primary();
    Emit(code);
  }
}

template <typename ProgramT>
void eeTypedParser<ProgramT>::Parse_Primary() {
  if (Aborted) return;
  using ValueType = typename ProgramT::ValueType;
  switch (CurrentKind) {
    case EXPR_TOKEN_BOOL:
      if constexpr (std::is_same_v<ProgramT, eeDoubleProgram>) return;
      Emit_Constant(CurrentToken->Get_Bool_Value() ? ValueType(1) : ValueType(0));
      Advance();
      return;
    case EXPR_TOKEN_INT:
      if constexpr (IS_BOOL<ProgramT>)
        Emit_Constant(CurrentToken->Get_Int_Value() != 0);
      else
        Emit_Constant(ValueType(CurrentToken->Get_Int_Value()));
      Advance();
      return;
    case EXPR_TOKEN_REAL: {
      // The literal passes through a float even in a double program, where 0.1 becomes the nearest
      // float widened, about 0.1000000015.
      const float value = CurrentToken->Get_Float_Value();
      if constexpr (IS_BOOL<ProgramT>)
        Emit_Constant(value != 0.0f);  // a NaN counts as true
      else if constexpr (IS_INT<ProgramT>)
        Emit_Constant(Truncate_To_Int32(value));
      else
        Emit_Constant(ValueType(value));
      Advance();
      return;
    }
    case EXPR_TOKEN_IDENTIFIER:
      Parse_Name();
      return;
    case EXPR_TOKEN_LEFT_PAREN:
      if (!Enter_Level()) return;
      Advance();
      Parse_Expression();
      if (!Aborted) {
        if constexpr (IS_BOOL<ProgramT>) {
          Advance();
        } else if (CurrentKind == EXPR_TOKEN_RIGHT_PAREN) {
          Advance();
        } else {
          Report_Error("%s", IS_INT<ProgramT> ? EE_MSG_INT_RIGHT_PAREN : EE_MSG_RIGHT_PAREN);
        }
      }
      --Depth;
      return;
    case EXPR_TOKEN_NOT:
      if (!Enter_Level()) return;
      Advance();
      // Not takes the next primary and not the next term, so Not A And B means (Not A) And B.
      Parse_Primary();
      Emit(EXPR_OP_NOT);
      --Depth;
      return;
    case EXPR_TOKEN_PLUS:
    case EXPR_TOKEN_MINUS:
      // A sign where an operand is due ("2*-3", "1+-2", "5-+2", "--2"): it applies to the
      // primary that follows. Without it the operator got one operand and the program
      // ended on an empty stack. The boolean parser leaves the sign current, and its
      // sum level refuses it.
      if constexpr (!IS_BOOL<ProgramT>) {
        if (!Enter_Level()) return;
        const bool negate = CurrentKind == EXPR_TOKEN_MINUS;
        Advance();
        Parse_Primary();
        if (negate) Emit(EXPR_OP_NEGATE);
        --Depth;
      }
      return;
    default:
      break;
  }
  // A token that starts no primary emits nothing and stays current for the caller to judge.
  if (!Is_Function_Kind(CurrentKind)) return;
  if constexpr (IS_BOOL<ProgramT>) {
    if (CurrentKind == EXPR_TOKEN_SQRT)
      Report_Error("%s", EE_MSG_BOOL_SQRT);
    else if (CurrentKind <= EXPR_TOKEN_TO_RADIANS)
      Report_Error("%s", EE_MSG_BOOL_TRIG);
    return;
  }
  if (!Accepts_Function<ProgramT>(CurrentKind)) return;
  // The kind was checked to lie between 26 and 42, so it selects one of the 17 rows directly. The
  // row order has to follow the order of the token kinds.
  const FunctionStruct& function = FUNCTIONS[CurrentKind - EXPR_TOKEN_SIN];
  if (!Enter_Level()) return;
  Parse_Call(function.Code, function.Arguments);
  --Depth;
}

template <typename ProgramT>
void eeTypedParser<ProgramT>::Parse_Name() {
  if constexpr (IS_BOOL<ProgramT>) {
    Emit_Variable("", CurrentToken->Get_Text());
    Advance();
  } else {
    char a[EXPRESSION_TEXT_SIZE];
    // The name is copied because Advance replaces CurrentToken before it is known whether a dot
    // follows.
    strcpy(a, CurrentToken->Get_Text());
    Advance();
    if (CurrentKind != EXPR_TOKEN_DOT) {
      if (Is_Word(a, "DynamicBaseValue")) Program->Set_Dynamic(true);
      Emit_Variable("", a);
      return;
    }
    Advance();
    if constexpr (IS_INT<ProgramT>) {
      if (Is_Word(a, "ObjectTypeTableRef")) Program->Set_Dynamic(true);
      Emit_Variable(a, CurrentToken->Get_Text());
      Advance();
    } else {
      if (CurrentKind != EXPR_TOKEN_IDENTIFIER) {
        Report_Error(EE_MSG_SCOPE_IDENTIFIER, a);
        return;
      }
      char b[EXPRESSION_TEXT_SIZE];
      strcpy(b, CurrentToken->Get_Text());
      if (Is_Word(a, "ObjectTypeTableRef")) Program->Set_Dynamic(true);
      Advance();
      if (CurrentKind != EXPR_TOKEN_DOT) {
        Emit_Variable(a, b);
        return;
      }
      Advance();
      if (CurrentKind != EXPR_TOKEN_IDENTIFIER) {
        Report_Error(EE_MSG_SCOPE_IDENTIFIER, b);
        return;
      }
      // This has to come before Advance, while CurrentToken is still the last of the three names.
      Emit_Object_Variable(a, b, CurrentToken->Get_Text());
      Advance();
    }
  }
}

template <typename ProgramT>
void eeTypedParser<ProgramT>::Parse_Call(int32_t code, int32_t argument_count) {
  if (Aborted) return;
  Advance();
  if (CurrentKind != EXPR_TOKEN_LEFT_PAREN && CurrentKind != EXPR_TOKEN_LEFT_BRACKET) {
    if constexpr (IS_INT<ProgramT>) {
      Report_Error("%s", EE_MSG_INT_LEFT_BRACKET);
    } else {
      Report_Error("%s", EE_MSG_LEFT_BRACKET);
      return;
    }
  }
  // The first Advance steps over the opening bracket, later ones over the separator that ended the
  // previous argument. Min(4, 7) thus emits 4, 7 and, after the closing bracket, min.
  for (int32_t i = 0; i < argument_count && !Aborted; ++i) {
    Advance();
    Parse_Expression();
  }
  if (Aborted) return;
  if (CurrentKind != EXPR_TOKEN_RIGHT_PAREN && CurrentKind != EXPR_TOKEN_RIGHT_BRACKET) {
    if constexpr (IS_INT<ProgramT>) {
      Report_Error("%s", EE_MSG_INT_RIGHT_BRACKET);
    } else {
      Report_Error("%s", EE_MSG_RIGHT_BRACKET);
      return;
    }
  }
  Advance();
  Emit(code);
}

// The template bodies are in this source file, so a program type without an instantiation here
// would fail to link.
template class eeTypedParser<eeBoolProgram>;
template class eeTypedParser<eeIntProgram>;
template class eeTypedParser<eeFloatProgram>;
template class eeTypedParser<eeDoubleProgram>;
