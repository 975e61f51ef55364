// The expression engine's tokenizer.
//
// ExpressionLexerClass reads characters from a stack of inputs (the caller's text, or
// files pulled in by `#include "name"`), skips blanks, `#` line comments, `## ... ##`
// block comments and directives, and hands out one token at a time. The returned token
// is one of the lexer's own readers: it stays valid until the next token of the same
// reader is read, so callers copy a name before they advance.
//
// Positions: an input starts at line 1, column 0; arriving on a newline raises the line
// and sets the column to 1, arriving on a tab moves the column to the next multiple of
// 4, any other byte adds 1. A NUL byte ends an input early.
//
// Formula text is outside input. Limits: names and strings 255 characters, numbers 15;
// 32 stacked inputs and 4,096 include directives opened per Open_File/Open_Text; include
// names of 255 characters or more, names that leave the working folder
// (Is_Contained_List_Name), files above MAX_INCLUDE_FILE_SIZE and a file that would
// carry the bytes read from files since the open past MAX_INCLUDE_BYTES_PER_OPEN are
// refused like a missing file, and lexing goes on. Each byte read is lexed once, so one
// open lexes at most its own text and MAX_INCLUDE_BYTES_PER_OPEN bytes of files. An illegal character stops the lexer until the next
// open: every further token is the error token.
//
// Thread safety: none; a lexer belongs to one parser on one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "platform/Types.h"

// Token kinds.
enum ExpressionTokenKind : int32_t {
  EXPR_TOKEN_ERROR = 0,
  EXPR_TOKEN_END = 1,
  EXPR_TOKEN_BOOL = 2,
  EXPR_TOKEN_INT = 3,
  EXPR_TOKEN_REAL = 4,
  EXPR_TOKEN_STRING = 5,
  EXPR_TOKEN_IDENTIFIER = 6,
  EXPR_TOKEN_PLUS = 7,
  EXPR_TOKEN_MINUS = 8,
  EXPR_TOKEN_MULTIPLY = 9,
  EXPR_TOKEN_DIVIDE = 10,
  EXPR_TOKEN_LEFT_PAREN = 11,
  EXPR_TOKEN_RIGHT_PAREN = 12,
  EXPR_TOKEN_LEFT_BRACKET = 13,
  EXPR_TOKEN_RIGHT_BRACKET = 14,
  EXPR_TOKEN_ASSIGN = 15,
  EXPR_TOKEN_EQUAL = 16,
  EXPR_TOKEN_NOT_EQUAL = 17,
  EXPR_TOKEN_COMMA = 18,
  EXPR_TOKEN_DOT = 19,
  EXPR_TOKEN_COLON = 20,
  EXPR_TOKEN_SEMICOLON = 21,
  EXPR_TOKEN_GREATER = 22,
  EXPR_TOKEN_GREATER_EQUAL = 23,
  EXPR_TOKEN_LESS = 24,
  EXPR_TOKEN_LESS_EQUAL = 25,
  EXPR_TOKEN_SIN = 26,
  EXPR_TOKEN_COS = 27,
  EXPR_TOKEN_TAN = 28,
  EXPR_TOKEN_SQRT = 29,
  EXPR_TOKEN_TO_DEGREES = 30,
  EXPR_TOKEN_TO_RADIANS = 31,
  EXPR_TOKEN_MIN = 32,
  EXPR_TOKEN_MAX = 33,
  EXPR_TOKEN_POW = 34,
  EXPR_TOKEN_FLOOR = 35,
  EXPR_TOKEN_CEIL = 36,
  EXPR_TOKEN_ABS = 37,
  EXPR_TOKEN_CLAMP = 38,
  EXPR_TOKEN_REMAP = 39,
  EXPR_TOKEN_RANDOM = 40,
  EXPR_TOKEN_UNI_MULT_COEFF = 41,
  EXPR_TOKEN_ATTACK_SPEED_MULT = 42,
  EXPR_TOKEN_AND = 43,
  EXPR_TOKEN_NOT = 44,
  EXPR_TOKEN_OR = 45,
  EXPR_TOKEN_BIT_AND = 46,
  EXPR_TOKEN_BIT_OR = 47,
};

// Character classes of the 256-entry table.
enum ExpressionCharClass : uint8_t {
  EXPR_CHAR_NAME = 0,
  EXPR_CHAR_DIGIT = 1,
  EXPR_CHAR_QUOTE = 2,
  EXPR_CHAR_DIRECTIVE = 3,
  EXPR_CHAR_OPERATOR = 4,
  EXPR_CHAR_BLANK = 5,
  EXPR_CHAR_ILLEGAL = 6,
};
ExpressionCharClass Expression_Char_Class(uint8_t c);

constexpr int32_t EXPRESSION_TEXT_SIZE = 256;       // token text, NUL included
constexpr int32_t EXPRESSION_NAME_MAX = 255;        // characters of a name or string
constexpr int32_t EXPRESSION_NUMBER_MAX = 15;       // characters of a number
constexpr int32_t EXPRESSION_LABEL_MAX = 254;       // input names kept whole
constexpr int32_t MAX_INCLUDE_DEPTH = 32;           // stacked inputs
constexpr int32_t MAX_INCLUDES_PER_OPEN = 4096;     // include directives opened per open
constexpr int32_t MAX_INCLUDE_FILE_SIZE = 1 << 20;  // bytes
constexpr int32_t MAX_INCLUDE_BYTES_PER_OPEN = 4 << 20;  // bytes of all files read per open

// One text on the include stack.
class ExpressionInputClass {
 public:
  // A text input over the caller's bytes (not owned).
  ExpressionInputClass(const char* label, const char* text, int32_t length);
  // A file input owning `buffer` (from Allocate_Memory).
  ExpressionInputClass(const KW_string& path, char* buffer, int32_t length, bool owns);
  ~ExpressionInputClass();
  ExpressionInputClass(const ExpressionInputClass&) = delete;
  ExpressionInputClass& operator=(const ExpressionInputClass&) = delete;

  bool Is_At_End() const { return Cursor >= End || *Cursor == 0; }
  char Current() const { return Is_At_End() ? 0 : *Cursor; }
  char Peek() const { return Cursor + 1 < End ? Cursor[1] : 0; }
  void Advance();
  // Cursor to the start, then forward to `line` and on to the first position whose
  // column is at least `column`.
  void Seek(int32_t line, int32_t column);
  // The cursor with its line and column, to come back to exactly.
  struct Place {
    const char* Cursor;
    int32_t Line;
    int32_t Column;
  };
  Place Get_Place() const { return {Cursor, Line, Column}; }
  void Set_Place(const Place& place) {
    Cursor = place.Cursor;
    Line = place.Line;
    Column = place.Column;
  }

  int32_t Get_Position() const { return int32_t(Cursor - Start); }
  int32_t Get_Line() const { return Line; }
  int32_t Get_Column() const { return Column; }
  const char* Get_Name() const { return Name; }
  const char* Get_Start() const { return Start; }
  int32_t Get_Size() const { return int32_t(End - Start); }
  // Bytes from the cursor, up to n, compared without case with `word`.
  bool Starts_With_No_Case(const char* word) const;

 private:
  const char* Start;
  const char* Cursor;
  const char* End;
  char Name[EXPRESSION_TEXT_SIZE] = {};
  int32_t Line = 1;
  int32_t Column = 0;
  char* Owned = nullptr;
};

// Common base of the token readers.
class ExpressionTokenClass {
 public:
  virtual ~ExpressionTokenClass() = default;
  virtual int32_t Get_Int_Value() const { return 0; }
  virtual float Get_Float_Value() const { return 0.0f; }
  virtual bool Get_Bool_Value() const { return false; }
  virtual void Read(ExpressionInputClass& input) = 0;

  int32_t Get_Kind() const { return Kind; }
  const char* Get_Text() const { return Text; }
  int32_t Get_Position() const { return Position; }
  int32_t Get_Length() const { return Length; }
  int32_t Get_Line() const { return Line; }
  int32_t Get_Column() const { return Column; }

 protected:
  void Start_Read(const ExpressionInputClass& input);

  int32_t Kind = EXPR_TOKEN_ERROR;
  int32_t Position = 0;
  int32_t Length = 0;
  int32_t Line = 0;
  int32_t Column = 0;
  char Text[EXPRESSION_TEXT_SIZE] = {};
};

// Names: identifiers, the boolean literals and the function words (a 37-bucket table).
class ExpressionFunctionTableClass : public ExpressionTokenClass {
 public:
  static constexpr int32_t BUCKET_COUNT = 37;
  ExpressionFunctionTableClass();
  ~ExpressionFunctionTableClass() override;
  ExpressionFunctionTableClass(const ExpressionFunctionTableClass&) = delete;
  ExpressionFunctionTableClass& operator=(const ExpressionFunctionTableClass&) = delete;

  bool Get_Bool_Value() const override { return BoolValue; }
  void Read(ExpressionInputClass& input) override;

  static int32_t Bucket_Of(const char* name, size_t length);
  void Insert(const char* name, int32_t kind);
  // The kind of a function word (exact case), or -1.
  int32_t Find(const char* name) const;
  // Unlinks and frees the first entry of that name.
  bool Remove(const char* name);

 private:
  struct EntryStruct {
    char* Name;
    int32_t Kind;
    EntryStruct* Next;
  };
  EntryStruct* Buckets[BUCKET_COUNT] = {};
  bool BoolValue = false;
};

class ExpressionNumberTokenClass : public ExpressionTokenClass {
 public:
  int32_t Get_Int_Value() const override;
  float Get_Float_Value() const override;
  void Read(ExpressionInputClass& input) override;

 private:
  bool IsReal = false;
  int32_t IntValue = 0;
  float FloatValue = 0.0f;
};

class ExpressionOperatorTokenClass : public ExpressionTokenClass {
 public:
  void Read(ExpressionInputClass& input) override;
};

class ExpressionStringTokenClass : public ExpressionTokenClass {
 public:
  void Read(ExpressionInputClass& input) override;
};

class ExpressionEndTokenClass : public ExpressionTokenClass {
 public:
  ExpressionEndTokenClass() { Kind = EXPR_TOKEN_END; }
  void Read(ExpressionInputClass& input) override;
};

class ExpressionErrorTokenClass : public ExpressionTokenClass {
 public:
  ExpressionErrorTokenClass() { Length = 1; }
  void Read(ExpressionInputClass& input) override;
};

class ExpressionLexerClass {
 public:
  ExpressionLexerClass();
  ~ExpressionLexerClass();
  ExpressionLexerClass(const ExpressionLexerClass&) = delete;
  ExpressionLexerClass& operator=(const ExpressionLexerClass&) = delete;

  // Replace every input with the file (read through FileClass, read mode).
  bool Open_File(const char* path);
  // Replace every input with the caller's text, which must outlive the lexing. The
  // label is cut to 254 characters. Always true.
  bool Open_Text(const char* label, const char* text, int32_t length);
  bool Push_Include(const char* path);
  bool Pop_Include();

  ExpressionTokenClass* Next_Token();
  ExpressionTokenClass* Get_Current_Token() const { return Current; }

  const char* Get_Current_File_Name() const;
  const char* Get_Current_Buffer(int32_t& size) const;
  // Line `line` of the top input, tabs as four blanks, at most size - 1 characters and
  // a NUL; size 0 writes nothing. The input's position is restored afterwards.
  void Get_Line_Text(int32_t line, char* buffer, int32_t size);
  ExpressionInputClass* Get_Top_Input() const { return Inputs.empty() ? nullptr : Inputs.back().get(); }
  // Bytes read from files (the opened one and its includes) since the last open.
  int64_t Get_File_Bytes_Read() const { return FileBytesRead; }

 private:
  void Reset();
  bool Open_Include_File(const KW_string& path);
  // Skips blanks, comments and directives; false when an illegal character set the
  // error flag.
  bool Skip();
  void Skip_Directive(ExpressionInputClass& input);

  ExpressionTokenClass* Current;
  ExpressionFunctionTableClass NameReader;
  ExpressionNumberTokenClass NumberReader;
  ExpressionOperatorTokenClass OperatorReader;
  ExpressionStringTokenClass StringReader;
  ExpressionEndTokenClass EndToken;
  ExpressionErrorTokenClass ErrorToken;
  std::deque<std::unique_ptr<ExpressionInputClass>> Inputs;
  int32_t IncludeCount = 0;
  int64_t FileBytesRead = 0;
  bool ErrorFlag = true;
};
