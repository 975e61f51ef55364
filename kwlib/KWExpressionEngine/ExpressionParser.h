// Recursive-descent parsers of the expression language, one per program type.
//
// Grammar, loosest first: expression = sum [comparison sum] (one comparison only);
// sum = [+|-] term {(+ | - | Or) term} (a leading "-" negates the whole first term);
// term = primary {(* | / | And) primary}; primary = literal | name | "(" expression ")"
// | Not primary | function "(" args ")" (any single token separates arguments and either
// bracket closes either). The int parser adds "|" and "&" (bitwise); the bool parser
// refuses arithmetic and functions with a message; the real parsers read scoped names
// A.B and object names ObjectTypeTableRef.X.Y.
//
// Errors do not stop the descent: a bad expression may leave several messages, all
// appended to the program's error text, and the error flag decides the result. Three
// limits end the compilation at once, since formula text is outside input: nesting
// deeper than MAX_EXPRESSION_DEPTH (the descent recurses per level), a program beyond
// MAX_PROGRAM_WORDS words or MAX_PROGRAM_VARIABLES entries; a program needing more than
// EXPRESSION_STACK_SIZE stack values fails too. Messages are cut at 1,024 bytes and the
// error text stops growing at MAX_ERROR_TEXT bytes.
//
// A parser lives for one Compile call on one thread.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "KWExpressionEngine/ExpressionLexer.h"
#include "KWExpressionEngine/ExpressionProgram.h"
#include "platform/Types.h"

constexpr int32_t MAX_EXPRESSION_DEPTH = 64;
constexpr size_t MAX_ERROR_TEXT = 64 * 1024;
constexpr int32_t EXPRESSION_MESSAGE_SIZE = 1024;

// Message texts.
inline constexpr char EE_MSG_NO_INSTRUCTIONS[] = "ERROR: program does not contain any instructions!\r\n";
inline constexpr char EE_MSG_FAILED_TO_PARSE[] = "ERROR: Failed to parse expression: %s\r\n";
inline constexpr char EE_MSG_BOOL_UNARY[] = "ERROR: can't use unary +/- in boolean expressions\r\n";
inline constexpr char EE_MSG_BOOL_ADD[] = "ERROR: can't use +/- in boolean programs\r\n";
inline constexpr char EE_MSG_BOOL_MULTIPLY[] = "ERROR: can't use multiply and divide in bool programs!\r\n";
inline constexpr char EE_MSG_RIGHT_PAREN[] = "ERROR: expected right paren!\r\n";
inline constexpr char EE_MSG_INT_RIGHT_PAREN[] = "ERROR: expected right paren\r\n";
inline constexpr char EE_MSG_BOOL_TRIG[] = "ERROR: can't use trig functions in boolean expressions\r\n";
inline constexpr char EE_MSG_BOOL_SQRT[] = "ERROR: can't use square root in boolean expressions\r\n";
inline constexpr char EE_MSG_SCOPE_IDENTIFIER[] = "ERROR: expected identifier after scope identifier %s!\r\n";
inline constexpr char EE_MSG_LEFT_BRACKET[] = "ERROR: expected left paren or bracket after function!\r\n";
inline constexpr char EE_MSG_INT_LEFT_BRACKET[] =
    "ERROR: Expected left paren or bracket after function name\r\n";
inline constexpr char EE_MSG_RIGHT_BRACKET[] =
    "ERROR: expected right paren or bracket after function parameters!\r\n";
inline constexpr char EE_MSG_INT_RIGHT_BRACKET[] =
    "ERROR: Expected right paren or bracket after function parameters\r\n";
inline constexpr char EE_MSG_NAME_TOO_LONG[] = "ERROR: name too long: %s\r\n";
inline constexpr char EE_MSG_TOO_DEEP[] = "ERROR: expression nested too deeply!\r\n";
inline constexpr char EE_MSG_TOO_LARGE[] = "ERROR: program too large!\r\n";
inline constexpr char EE_MSG_STACK[] = "ERROR: expression needs more than 32 stack values!\r\n";

class ExpressionParserClass {
 public:
  ExpressionParserClass() = default;
  virtual ~ExpressionParserClass() = default;
  ExpressionParserClass(const ExpressionParserClass&) = delete;
  ExpressionParserClass& operator=(const ExpressionParserClass&) = delete;

  void Report_Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Clear_Error();
  bool Has_Error() const { return ErrorFlag; }
  const KW_string& Get_Error_Text() const { return ErrorText; }

 protected:
  bool ErrorFlag = false;
  KW_string ErrorText;
};

template <typename ProgramT>
class eeTypedParser : public ExpressionParserClass {
 public:
  using ContextType = typename ProgramT::ContextType;

  // Appends the expression's words to the program; false with the messages in the
  // program's error text.
  bool Compile(const char* expression, ProgramT* program, ContextType* resolver);

  void Advance();
  void Parse_Expression();
  void Parse_Sum();
  void Parse_Term();
  void Parse_Primary();
  void Parse_Call(int32_t code, int32_t argument_count);

 protected:
  void Emit(int32_t word);
  void Emit_Constant(typename ProgramT::ValueType value);
  void Emit_Variable(const char* scope, const char* name);
  void Emit_Object_Variable(const char* object, const char* scope, const char* name);
  bool Check_Name(const char* name);
  bool Enter_Level();
  void Parse_Name();
  void Abort(const char* message);

  ProgramT* Program = nullptr;
  ContextType* Resolver = nullptr;
  const char* Expression = nullptr;
  ExpressionLexerClass Lexer;
  ExpressionTokenClass* CurrentToken = nullptr;
  int32_t CurrentKind = EXPR_TOKEN_END;
  int32_t Depth = 0;
  bool Aborted = false;
};

class eeBoolParser final : public eeTypedParser<eeBoolProgram> {};
class eeIntParser final : public eeTypedParser<eeIntProgram> {};
class eeFloatParser final : public eeTypedParser<eeFloatProgram> {};
class eeDoubleParser final : public eeTypedParser<eeDoubleProgram> {};
