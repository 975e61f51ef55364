/*
 * Splits expression text into tokens, one for each Next_Token call. Inputs form a stack and the
 * top one is being read: an include pushes a file, and a finished input is popped so that the one
 * below resumes. Skip first passes blanks and directives, then the class of the next character
 * picks a reader, which consumes its characters and becomes the current token. Readers are reused,
 * so a caller must take what it needs from a token before asking for the next. An Open call has to
 * come first; it also resets the error flag and the include limits.
 */
#include "KWExpressionEngine/ExpressionLexer.h"

#include <strings.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "KWCore/MemoryAllocator.h"
#include "KWFile/FileClass.h"
#include "KWFile/TrovefileManager.h"
#include "KWMath/Scalar.h"
#include "platform/Format.h"

namespace {

// Every byte starts as illegal and only the listed ones are changed, so bytes above 127 stay
// illegal.
constexpr std::array<uint8_t, 256> Build_Char_Classes() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = EXPR_CHAR_ILLEGAL;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = EXPR_CHAR_NAME;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = EXPR_CHAR_NAME;
  table['_'] = EXPR_CHAR_NAME;
  for (int c = '0'; c <= '9'; ++c) table[c] = EXPR_CHAR_DIGIT;
  table['"'] = EXPR_CHAR_QUOTE;
  table['#'] = EXPR_CHAR_DIRECTIVE;
  for (char c : {'!', '&', '(', ')', '*', '+', ',', '-', '.', '/', ':', ';', '<', '=', '>', '[',
                 ']', '{', '}', '|'})
    table[uint8_t(c)] = EXPR_CHAR_OPERATOR;
  for (char c : {'\0', '\t', '\n', '\r', ' '}) table[uint8_t(c)] = EXPR_CHAR_BLANK;
  return table;
}

constexpr std::array<uint8_t, 256> CHAR_CLASSES = Build_Char_Classes();

// One row ties a spelling to its token kind. Kinds here must not be negative, because Find uses -1
// for a miss.
struct FunctionNameStruct {
  const char* Name;
  int32_t Kind;
};

// Spelling is matched with case, so "Sin" is a function and "sin" a plain identifier. The null row
// ends the loops that walk this table and must stay last.
constexpr FunctionNameStruct FUNCTION_NAMES[] = {
    {"Sin", EXPR_TOKEN_SIN},
    {"Cos", EXPR_TOKEN_COS},
    {"Tan", EXPR_TOKEN_TAN},
    {"Sqrt", EXPR_TOKEN_SQRT},
    {"To_Degrees", EXPR_TOKEN_TO_DEGREES},
    {"To_Radians", EXPR_TOKEN_TO_RADIANS},
    {"Min", EXPR_TOKEN_MIN},
    {"Max", EXPR_TOKEN_MAX},
    {"Pow", EXPR_TOKEN_POW},
    {"Floor", EXPR_TOKEN_FLOOR},
    {"Ceil", EXPR_TOKEN_CEIL},
    {"Abs", EXPR_TOKEN_ABS},
    {"Clamp", EXPR_TOKEN_CLAMP},
    {"Remap", EXPR_TOKEN_REMAP},
    {"Random", EXPR_TOKEN_RANDOM},
    {"UniMultCoeff", EXPR_TOKEN_UNI_MULT_COEFF},
    {"AttackSpeedMult", EXPR_TOKEN_ATTACK_SPEED_MULT},
    {"And", EXPR_TOKEN_AND},
    {"Not", EXPR_TOKEN_NOT},
    {"Or", EXPR_TOKEN_OR},
    {nullptr, 0},
};

// The cast matters where char is signed: byte 0xE9 would otherwise index the table at -23.
bool Is_Class(char c, ExpressionCharClass cls) { return CHAR_CLASSES[uint8_t(c)] == cls; }

// The lexer's messages reach no caller (the error token or a skipped directive does);
// they are formatted as the tokenizer always did and dropped.
template <size_t N, typename... Args>
void Format_Message(const char* format, Args... args) {
  char message[N];
  Format_String(message, sizeof message, format, args...);
}

}  // namespace

ExpressionCharClass Expression_Char_Class(uint8_t c) { return ExpressionCharClass(CHAR_CLASSES[c]); }

// Inputs -------------------------------------------------------------------------------

ExpressionInputClass::ExpressionInputClass(const char* label, const char* text, int32_t length)
    : Start(text), Cursor(text), End(text + (text != nullptr && length > 0 ? length : 0)) {
  // strncpy writes no terminator when the label fills the limit, so one is set by hand. The text
  // itself is not copied: only pointers into it are kept, and it must outlive this input.
  if (label != nullptr) {
    strncpy(Name, label, EXPRESSION_LABEL_MAX);
    Name[EXPRESSION_LABEL_MAX] = 0;
  }
}

// With owns set, the buffer passes to this object and is released by its destructor.
ExpressionInputClass::ExpressionInputClass(const KW_string& path, char* buffer, int32_t length,
                                           bool owns)
    : Start(buffer), Cursor(buffer), End(buffer + length), Owned(owns ? buffer : nullptr) {
  // Callers refuse paths that would not fit.
  strncpy(Name, path.c_str(), EXPRESSION_TEXT_SIZE - 1);
}

// Runs when the lexer pops or clears the input, so pointers into a file's buffer end with it.
ExpressionInputClass::~ExpressionInputClass() { Free_Memory(Owned); }

// Line and column describe the character landed on, not the one left. A line break therefore
// already counts as column 1 of the new line, and the character after it is column 2.
void ExpressionInputClass::Advance() {
  if (Is_At_End()) return;
  ++Cursor;
  // Reaching the end or a zero byte leaves line and column at the last real character.
  if (Cursor >= End || *Cursor == 0) return;
  if (*Cursor == '\n') {
    ++Line;
    Column = 1;
  } else if (*Cursor == '\t') {
    // Moves to the next multiple of four: column 5 becomes 8, and column 8 becomes 12.
    Column = (Column / 4) * 4 + 4;
  } else {
    ++Column;
  }
}

// There is no index of lines, so this rewinds and replays Advance from the start. A line past the
// end leaves the cursor at the end.
void ExpressionInputClass::Seek(int32_t line, int32_t column) {
  Cursor = Start;
  Line = 1;
  Column = 1;
  if (line > 1) {
    while (!Is_At_End() && Line < line) Advance();
    // The walk stops on the line break that opens the wanted line, since Advance counts it there;
    // one more step reaches the text.
    if (Current() == '\n') Advance();
  }
  while (!Is_At_End() && Column < column) Advance();
}

bool ExpressionInputClass::Starts_With_No_Case(const char* word) const {
  const size_t length = strlen(word);
  // File buffers carry no terminator, so the remaining length is checked before the comparison
  // reads ahead.
  if (size_t(End - Cursor) < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (Cursor[i] == 0) return false;
  }
  return strncasecmp(Cursor, word, length) == 0;
}

// Tokens -------------------------------------------------------------------------------

void ExpressionTokenClass::Start_Read(const ExpressionInputClass& input) {
  // Must run before the reader advances, so that the token reports where it begins. Kind and
  // Length are left for the reader to set.
  Position = input.Get_Position();
  Line = input.Get_Line();
  Column = input.Get_Column();
  Text[0] = 0;
}

ExpressionFunctionTableClass::ExpressionFunctionTableClass() {
  for (const FunctionNameStruct* entry = FUNCTION_NAMES; entry->Name != nullptr; ++entry)
    Insert(entry->Name, entry->Kind);
}

ExpressionFunctionTableClass::~ExpressionFunctionTableClass() {
  for (const FunctionNameStruct* entry = FUNCTION_NAMES; entry->Name != nullptr; ++entry)
    Remove(entry->Name);
}

// Hashes last character, first character and length: "Sin" gives 110 * 52 + 83 * 2704 + 3 = 230155
// before the modulo. Names alike in all three, such as "Sin" and "Son", share a bucket and are
// told apart by Find.
int32_t ExpressionFunctionTableClass::Bucket_Of(const char* name, size_t length) {
  // An empty name has no last character to read.
  if (length == 0) return 0;
  const uint32_t last = uint8_t(name[length - 1]);
  const uint32_t first = uint8_t(name[0]);
  return int32_t((last * 52u + first * 2704u + uint32_t(length)) % BUCKET_COUNT);
}

// The entry owns a copy of the name, which Remove frees. Duplicates are not checked: a newer entry
// goes to the head of the chain and hides the older one.
void ExpressionFunctionTableClass::Insert(const char* name, int32_t kind) {
  EntryStruct*& head = Buckets[Bucket_Of(name, strlen(name))];
  auto* entry = static_cast<EntryStruct*>(Allocate_Memory(sizeof(EntryStruct)));
  *entry = {Duplicate_String(name), kind, head};
  head = entry;
}

int32_t ExpressionFunctionTableClass::Find(const char* name) const {
  for (const EntryStruct* entry = Buckets[Bucket_Of(name, strlen(name))]; entry != nullptr;
       entry = entry->Next) {
    if (strcmp(entry->Name, name) == 0) return entry->Kind;
  }
  return -1;
}

bool ExpressionFunctionTableClass::Remove(const char* name) {
  // Walking the links rather than the entries lets the head of a bucket be unlinked like any other
  // entry.
  for (EntryStruct** link = &Buckets[Bucket_Of(name, strlen(name))]; *link != nullptr;
       link = &(*link)->Next) {
    EntryStruct* entry = *link;
    if (strcmp(entry->Name, name) != 0) continue;
    *link = entry->Next;
    Free_Memory(entry->Name);
    Free_Memory(entry);
    // Returning at once matters: only the first match goes, and the loop step never runs on the
    // changed link.
    return true;
  }
  return false;
}

// Takes the first character untested, relying on Next_Token to have seen a name character there.
// Digits are accepted from the second character on.
void ExpressionFunctionTableClass::Read(ExpressionInputClass& input) {
  Start_Read(input);
  int32_t count = 0;
  Text[count++] = input.Current();
  Kind = EXPR_TOKEN_IDENTIFIER;
  input.Advance();
  while (!input.Is_At_End() &&
         (Is_Class(input.Current(), EXPR_CHAR_NAME) || Is_Class(input.Current(), EXPR_CHAR_DIGIT))) {
    // Tested before storing, so Text never holds more than the limit plus its terminator. The rest
    // of an overlong name stays unread and is met by the next call.
    if (count == EXPRESSION_NAME_MAX) {
      Kind = EXPR_TOKEN_ERROR;
      break;
    }
    Text[count++] = input.Current();
    input.Advance();
  }
  Text[count] = 0;
  Length = count;
  if (Kind == EXPR_TOKEN_ERROR) return;
  // These words are checked before the function table and with case, so "True" is an identifier.
  if (strcmp(Text, "true") == 0 || strcmp(Text, "false") == 0) {
    Kind = EXPR_TOKEN_BOOL;
    BoolValue = Text[0] == 't';
    return;
  }
  const int32_t function = Find(Text);
  if (function >= 0) Kind = function;
}

int32_t ExpressionNumberTokenClass::Get_Int_Value() const {
  return IsReal ? Truncate_To_Int32(FloatValue) : IntValue;
}

float ExpressionNumberTokenClass::Get_Float_Value() const {
  // A float holds 24 significant bits, so large integers may round: 16777217 becomes 16777216.
  return IsReal ? FloatValue : float(IntValue);
}

// Collects digits and dots only. A sign is a separate operator token, and "1e5" reads as the
// number 1 followed by the name "e5".
void ExpressionNumberTokenClass::Read(ExpressionInputClass& input) {
  Start_Read(input);
  IsReal = false;
  int32_t count = 0;
  Kind = EXPR_TOKEN_INT;
  while (!input.Is_At_End() && (Is_Class(input.Current(), EXPR_CHAR_DIGIT) || input.Current() == '.')) {
    if (input.Current() == '.') IsReal = true;
    Text[count++] = input.Current();
    input.Advance();
    // Tested after storing, unlike in the name reader: Text needs room for one character over the
    // limit and the terminator.
    if (count > EXPRESSION_NUMBER_MAX) {
      Kind = EXPR_TOKEN_ERROR;
      break;
    }
  }
  Text[count] = 0;
  Length = count;
  if (Kind == EXPR_TOKEN_ERROR) return;
  // The suffix is consumed but enters neither Text nor Length. It does not make the number real:
  // "3f" is still an integer token.
  if (input.Current() == 'f') input.Advance();
  // from_chars reads as the "C" locale does, whatever the process locale.
  if (IsReal) {
    Kind = EXPR_TOKEN_REAL;
    double value = 0.0;
    std::from_chars(Text, Text + count, value);
    FloatValue = float(value);
  } else {
    // At most 15 digits: fits 64 bits; above int32 saturates as a 32-bit atol did.
    int64_t value = 0;
    std::from_chars(Text, Text + count, value);
    // For example, 3000000000 becomes 2147483647. No lower bound is needed, because a sign is
    // never collected.
    IntValue = value > INT32_MAX ? INT32_MAX : int32_t(value);
  }
}

void ExpressionOperatorTokenClass::Read(ExpressionInputClass& input) {
  Start_Read(input);
  const char first = input.Current();
  // Peeked before the cursor moves, while it still means the character right after the first.
  const char second = input.Peek();
  Text[0] = first;
  Text[1] = 0;
  Length = 1;
  struct PairStruct {
    char First, Second;
    int32_t Pair, Single;
  };
  // Each first character has one row, which settles both the paired and the single reading. "<=="
  // gives a less-equal token and then an assign; "= =" gives two assigns.
  static constexpr PairStruct PAIRS[] = {
      {'!', '=', EXPR_TOKEN_NOT_EQUAL, EXPR_TOKEN_NOT},
      {'&', '&', EXPR_TOKEN_AND, EXPR_TOKEN_BIT_AND},
      {'|', '|', EXPR_TOKEN_OR, EXPR_TOKEN_BIT_OR},
      {'<', '=', EXPR_TOKEN_LESS_EQUAL, EXPR_TOKEN_LESS},
      {'>', '=', EXPR_TOKEN_GREATER_EQUAL, EXPR_TOKEN_GREATER},
      {'=', '=', EXPR_TOKEN_EQUAL, EXPR_TOKEN_ASSIGN},
  };
  input.Advance();
  for (const PairStruct& pair : PAIRS) {
    if (first != pair.First) continue;
    if (second == pair.Second) {
      Kind = pair.Pair;
      Text[1] = second;
      Text[2] = 0;
      Length = 2;
      input.Advance();
    } else {
      Kind = pair.Single;
    }
    return;
  }
  switch (first) {
    case '+': Kind = EXPR_TOKEN_PLUS; break;
    case '-': Kind = EXPR_TOKEN_MINUS; break;
    case '*': Kind = EXPR_TOKEN_MULTIPLY; break;
    case '/': Kind = EXPR_TOKEN_DIVIDE; break;
    case '(': Kind = EXPR_TOKEN_LEFT_PAREN; break;
    case ')': Kind = EXPR_TOKEN_RIGHT_PAREN; break;
    case '[': Kind = EXPR_TOKEN_LEFT_BRACKET; break;
    case ']': Kind = EXPR_TOKEN_RIGHT_BRACKET; break;
    case ',': Kind = EXPR_TOKEN_COMMA; break;
    case '.': Kind = EXPR_TOKEN_DOT; break;
    case ':': Kind = EXPR_TOKEN_COLON; break;
    case ';': Kind = EXPR_TOKEN_SEMICOLON; break;
    // "{" and "}" are operator characters without a token: one error token each, past them.
    default: Kind = EXPR_TOKEN_ERROR; break;
  }
}

// Text leaves out the quotes while Length counts them: "abc" in quotes has a Text of abc and a
// Length of 5. There are no escapes, so a backslash is an ordinary character and the next quote
// always closes.
void ExpressionStringTokenClass::Read(ExpressionInputClass& input) {
  Start_Read(input);
  Kind = EXPR_TOKEN_STRING;
  int32_t count = 0;
  input.Advance();
  for (;;) {
    // A string may not span lines. The line break is left unread, so lexing resumes from it.
    if (input.Is_At_End() || input.Current() == '\n') {
      Kind = EXPR_TOKEN_ERROR;
      break;
    }
    if (input.Current() == '"') {
      input.Advance();
      break;
    }
    // The first character over the limit is counted but not stored; a string of exactly the limit
    // is still accepted.
    if (count < EXPRESSION_NAME_MAX) Text[count] = input.Current();
    ++count;
    input.Advance();
    if (count > EXPRESSION_NAME_MAX) {
      char message[128];
      snprintf(message, sizeof message,
               "The string token I was reading was too long (%d characters)! Missing a closing "
               "quote mark?",
               count);
      Kind = EXPR_TOKEN_ERROR;
      break;
    }
  }
  const int32_t kept = count < EXPRESSION_NAME_MAX ? count : EXPRESSION_NAME_MAX;
  Text[kept] = 0;
  Length = Kind == EXPR_TOKEN_STRING ? count + 2 : count + 1;
}

void ExpressionEndTokenClass::Read(ExpressionInputClass& input) { Start_Read(input); }

// Consumes nothing; Next_Token decides whether to step past the character.
void ExpressionErrorTokenClass::Read(ExpressionInputClass& input) {
  Start_Read(input);
  Length = 1;
}

// Lexer --------------------------------------------------------------------------------

ExpressionLexerClass::ExpressionLexerClass() : Current(&ErrorToken) {}

ExpressionLexerClass::~ExpressionLexerClass() { Inputs.clear(); }

// Clears the error flag, which otherwise makes Next_Token return the error token on every call,
// and restarts the limits on include count and bytes.
void ExpressionLexerClass::Reset() {
  Inputs.clear();
  Current = &ErrorToken;
  ErrorFlag = false;
  IncludeCount = 0;
  FileBytesRead = 0;
}

// After a failure the stack is empty, so Next_Token returns the end token, not an error. The file
// counts toward the byte total but not the include count.
bool ExpressionLexerClass::Open_File(const char* path) {
  Reset();
  return Push_Include(path);
}

// The text is borrowed, so the caller keeps it alive until it is popped or the lexer is reset.
bool ExpressionLexerClass::Open_Text(const char* label, const char* text, int32_t length) {
  Reset();
  Inputs.push_back(std::make_unique<ExpressionInputClass>(label, text, length));
  return true;
}

// Unlike Open_File this keeps the current inputs: the new file is read first, then the input below
// resumes.
bool ExpressionLexerClass::Push_Include(const char* path) {
  if (int32_t(Inputs.size()) >= MAX_INCLUDE_DEPTH) {
    Format_Message<255>(
        "Tried to nest more than %d include files! Probably an infinite include loop. Aborting.",
        MAX_INCLUDE_DEPTH);
    return false;
  }
  if (path == nullptr) return false;
  return Open_Include_File(path);
}

bool ExpressionLexerClass::Open_Include_File(const KW_string& path) {
  // A cut name could name another file: too long is refused.
  if (path.empty() || path.size() > size_t(EXPRESSION_LABEL_MAX)) return false;
  FileClass file;
  if (!file.Open(path, FileClass::MODE_READ)) return false;
  const int32_t size = file.Size();
  // Each file is read whole; the total bounds a file that includes itself many times.
  if (size < 0 || size > MAX_INCLUDE_FILE_SIZE || size > MAX_INCLUDE_BYTES_PER_OPEN - FileBytesRead) return false;
  // Charged before reading, so a failed read still uses up the total. The test above subtracts
  // instead of adding, which avoids integer overflow.
  FileBytesRead += size;
  char* buffer = static_cast<char*>(Allocate_Memory(size_t(size)));
  // An empty file skips the read and is still pushed; Skip then pops it without producing a token.
  if (size > 0 && file.Read(buffer, size) != size) {
    Free_Memory(buffer);
    return false;
  }
  file.Close();
  // From here the input owns the buffer; only the failed read above frees it by hand.
  Inputs.push_back(std::make_unique<ExpressionInputClass>(path, buffer, size, true));
  return true;
}

// Abandons whatever is unread in the top input.
bool ExpressionLexerClass::Pop_Include() {
  if (Inputs.empty()) return false;
  Inputs.pop_back();
  return true;
}

// Starts on the '#' and handles three forms: an include, a block between two "##" marks, and
// otherwise a comment to the end of the line.
void ExpressionLexerClass::Skip_Directive(ExpressionInputClass& input) {
  input.Advance();
  if (input.Starts_With_No_Case("include")) {
    while (!input.Is_At_End()) {
      input.Advance();
      if (input.Current() == '"') break;
    }
    KW_string name;
    bool too_long = false;
    for (;;) {
      input.Advance();
      if (input.Is_At_End() || input.Current() == '"') break;
      // An overlong name is still read up to its closing quote, so the cursor ends in a known
      // place.
      if (name.size() < size_t(EXPRESSION_NAME_MAX))
        name += input.Current();
      else
        too_long = true;
    }
    // Done before the file is pushed, because the including input resumes from this position.
    input.Advance();
    // Directives name files inside the working folder; the open count and the byte
    // total (Open_Include_File) bound a file that includes itself more than once.
    const bool allowed = !too_long && Is_Contained_List_Name(name) &&
                         IncludeCount < MAX_INCLUDES_PER_OPEN &&
                         int32_t(Inputs.size()) < MAX_INCLUDE_DEPTH;
    if (allowed) {
      // Counted before the open, so files that cannot be opened use up the limit too.
      ++IncludeCount;
      if (Open_Include_File(name)) return;
    } else if (int32_t(Inputs.size()) >= MAX_INCLUDE_DEPTH) {
      Push_Include(name.c_str());  // refused: reports the nesting
    }
    Format_Message<355>("Wasn't able to include the requested file: '%s'", name.c_str());
    // A failed include raises no error flag: lexing goes on in the same input, one character
    // beyond the closing quote.
    input.Advance();
    return;
  }
  if (input.Current() == '#') {
    input.Advance();
    while (!(input.Current() == '#' && input.Peek() == '#')) {
      if (input.Is_At_End()) return;
      input.Advance();
    }
    input.Advance();
    input.Advance();
    input.Advance();
    return;
  }
  // In "#note" followed by a line holding 5, the walk stops on the line break, where Advance
  // raises the line number, and the last step lands on the 5.
  const int32_t line = input.Get_Line();
  while (!input.Is_At_End() && input.Get_Line() == line) input.Advance();
  input.Advance();
}

// True means the top input stands on the first character of a token, or that no input is left.
// False means an illegal character, with the cursor still on it.
bool ExpressionLexerClass::Skip() {
  while (!Inputs.empty()) {
    ExpressionInputClass& input = *Inputs.back();
    while (!input.Is_At_End()) {
      const char c = input.Current();
      const ExpressionCharClass cls = ExpressionCharClass(CHAR_CLASSES[uint8_t(c)]);
      if (cls == EXPR_CHAR_BLANK) {
        input.Advance();
        continue;
      }
      if (cls == EXPR_CHAR_ILLEGAL) {
        Format_Message<128>("Encountered an illegal character in the input (char code = %d)",
                            int(uint8_t(c)));
        ErrorFlag = true;
        return false;
      }
      if (cls != EXPR_CHAR_DIRECTIVE) return true;
      // The input reference survives a push, since the stack holds pointers and the input itself
      // does not move.
      const size_t depth = Inputs.size();
      Skip_Directive(input);
      // An include switched inputs, or a block comment ran to the end: start over.
      if (Inputs.size() != depth || input.Is_At_End()) break;
    }
    // Looks at the top again, because an include may have put another input there.
    if (Inputs.back()->Is_At_End()) Inputs.pop_back();
  }
  return true;
}

// Only an illegal character makes the error permanent. An error from a reader, such as an overlong
// name, lets the next call continue behind it.
ExpressionTokenClass* ExpressionLexerClass::Next_Token() {
  if (ErrorFlag) {
    Current = &ErrorToken;
    return Current;
  }
  if (Inputs.empty()) {
    Current = &EndToken;
    return Current;
  }
  if (!Skip()) {
    ErrorToken.Read(*Inputs.back());
    Current = &ErrorToken;
    return Current;
  }
  // Tested again because Skip may have popped the last input.
  if (Inputs.empty()) {
    Current = &EndToken;
    return Current;
  }
  ExpressionInputClass& input = *Inputs.back();
  const char c = input.Current();
  const uint8_t cls = CHAR_CLASSES[uint8_t(c)];
  ExpressionTokenClass* reader = &ErrorToken;
  // A dot is an operator by class, so this test comes first: ".5" is a number, while the dot in
  // "a.b" is an operator.
  if (cls == EXPR_CHAR_DIGIT || (c == '.' && Is_Class(input.Peek(), EXPR_CHAR_DIGIT)))
    reader = &NumberReader;
  else if (cls == EXPR_CHAR_NAME)
    reader = &NameReader;
  else if (cls == EXPR_CHAR_QUOTE)
    reader = &StringReader;
  else if (cls == EXPR_CHAR_OPERATOR)
    reader = &OperatorReader;
  reader->Read(input);
  // The error reader does not advance, so without this step the next call would meet the same
  // character.
  if (reader == &ErrorToken) input.Advance();
  Current = reader;
  return Current;
}

// A finished input stays on the stack until the next Skip, so after a file's last token this still
// names that file.
const char* ExpressionLexerClass::Get_Current_File_Name() const {
  return Inputs.empty() ? "No File Name" : Inputs.back()->Get_Name();
}

// The pointer is good only while that input is on the stack. Use size to find the end, since file
// contents get no terminator.
const char* ExpressionLexerClass::Get_Current_Buffer(int32_t& size) const {
  if (Inputs.empty()) {
    size = 0;
    return nullptr;
  }
  size = Inputs.back()->Get_Size();
  return Inputs.back()->Get_Start();
}

// Copies one line of the top input, cut to size - 1 characters. A line past the end gives an empty
// string.
void ExpressionLexerClass::Get_Line_Text(int32_t line, char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return;
  buffer[0] = 0;
  if (Inputs.empty()) return;
  ExpressionInputClass& input = *Inputs.back();
  // Seek counts columns from 1 where a fresh input counts from 0: coming back by Seek
  // would land a character early on line 1. The place itself is restored instead.
  const ExpressionInputClass::Place saved = input.Get_Place();
  input.Seek(line, 0);
  int32_t written = 0;
  while (!input.Is_At_End() && input.Current() != '\n' && written < size - 1) {
    if (input.Current() == '\t') {
      // A tab becomes up to four spaces whatever its column, so offsets here can differ from token
      // columns. With size 5, a tab followed by x yields four spaces and drops the x.
      for (int32_t i = 0; i < 4 && written < size - 1; ++i) buffer[written++] = ' ';
    } else {
      buffer[written++] = input.Current();
    }
    input.Advance();
  }
  buffer[written] = 0;
  // Without this the next token would be read from the line just shown.
  input.Set_Place(saved);
}
