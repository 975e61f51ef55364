/*
 * Lexes short texts and scratch include files and compares the tokens with expected kinds, texts,
 * lengths and positions. Lex_Text opens a text in a fresh lexer, and Lex_All drains it into
 * records that hold copies, because the lexer reuses its readers from token to token. Other tests
 * step through Next_Token by hand where the state between two tokens matters, such as the current
 * file name or a restored position. The include tests write their files first and then check which
 * tokens survive a refused, nested or oversized include.
 */
#include "KWExpressionEngine/ExpressionLexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KWExpressionEngine/ExpressionProgram.h"
#include "testing/LooseFileTestFolder.h"

namespace {

// A copy of one token that outlives the reader it came from. Length counts source characters, so a
// quoted string counts its quotes: "a b" has Length 5 but a Text of three characters.
struct TokenRecord {
  int32_t Kind;
  std::string Text;
  int32_t Length;
  int32_t Line;
  int32_t Column;
  // Compares every member, so a token with the right text at the wrong column still fails.
  bool operator==(const TokenRecord&) const = default;
};

// Lets the test framework print a mismatching token by its fields instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const TokenRecord& t) {
  return out << "{" << t.Kind << ", \"" << t.Text << "\", " << t.Length << ", " << t.Line << ", "
             << t.Column << "}";
}

// Tokens up to and without the end token; at most `limit`.
std::vector<TokenRecord> Lex_All(ExpressionLexerClass& lexer, size_t limit = 100000) {
  std::vector<TokenRecord> tokens;
  // The limit guarantees an end: after an illegal character each further token is the error token,
  // so the end token would never arrive.
  while (tokens.size() < limit) {
    const ExpressionTokenClass* token = lexer.Next_Token();
    if (token->Get_Kind() == EXPR_TOKEN_END) break;
    // The text goes into a std::string before the next call. Two names in a row share one reader,
    // so a kept pointer would show the later name.
    tokens.push_back({token->Get_Kind(), token->Get_Text(), token->Get_Length(), token->Get_Line(),
                      token->Get_Column()});
  }
  return tokens;
}

// The lexer doesn't own the text, which is fine here because the argument lives until the call
// returns and the records hold copies.
std::vector<TokenRecord> Lex_Text(const std::string& text, size_t limit = 100000) {
  ExpressionLexerClass lexer;
  lexer.Open_Text("test", text.c_str(), int32_t(text.size()));
  return Lex_All(lexer, limit);
}

}  // namespace

// Columns follow the arrival rule. In "ab\t\tc", b is at 1, the tabs at 4 and 8, and c at 9. After
// a newline the column is 1, so the first character of the next line is at 2. In "3f+" the f is
// consumed but left out of text and length, which puts the plus at column 2. A brace gives an
// error token and lexing goes on, unlike the illegal character tested further down.
TEST(ExpressionLexer, TokenTable) {
  struct Case {
    std::string Input;
    std::vector<TokenRecord> Tokens;
  } cases[] = {
      {"1.5", {{EXPR_TOKEN_REAL, "1.5", 3, 1, 0}}},
      {".5", {{EXPR_TOKEN_REAL, ".5", 2, 1, 0}}},
      {"5.", {{EXPR_TOKEN_REAL, "5.", 2, 1, 0}}},
      {"3f+", {{EXPR_TOKEN_INT, "3", 1, 1, 0}, {EXPR_TOKEN_PLUS, "+", 1, 1, 2}}},
      {"1.2.3", {{EXPR_TOKEN_REAL, "1.2.3", 5, 1, 0}}},
      {"123456789012345", {{EXPR_TOKEN_INT, "123456789012345", 15, 1, 0}}},
      {"1234567890123456", {{EXPR_TOKEN_ERROR, "1234567890123456", 16, 1, 0}}},
      {"true false TRUE", {{EXPR_TOKEN_BOOL, "true", 4, 1, 0}, {EXPR_TOKEN_BOOL, "false", 5, 1, 5},
                           {EXPR_TOKEN_IDENTIFIER, "TRUE", 4, 1, 11}}},
      {"Sin sin", {{EXPR_TOKEN_SIN, "Sin", 3, 1, 0}, {EXPR_TOKEN_IDENTIFIER, "sin", 3, 1, 4}}},
      {"!= ! =", {{EXPR_TOKEN_NOT_EQUAL, "!=", 2, 1, 0}, {EXPR_TOKEN_NOT, "!", 1, 1, 3},
                  {EXPR_TOKEN_ASSIGN, "=", 1, 1, 5}}},
      {"&& And || Or & |", {{EXPR_TOKEN_AND, "&&", 2, 1, 0}, {EXPR_TOKEN_AND, "And", 3, 1, 3},
                            {EXPR_TOKEN_OR, "||", 2, 1, 7}, {EXPR_TOKEN_OR, "Or", 2, 1, 10},
                            {EXPR_TOKEN_BIT_AND, "&", 1, 1, 13}, {EXPR_TOKEN_BIT_OR, "|", 1, 1, 15}}},
      {"<=>=< > ==", {{EXPR_TOKEN_LESS_EQUAL, "<=", 2, 1, 0}, {EXPR_TOKEN_GREATER_EQUAL, ">=", 2, 1, 2},
                      {EXPR_TOKEN_LESS, "<", 1, 1, 4}, {EXPR_TOKEN_GREATER, ">", 1, 1, 6},
                      {EXPR_TOKEN_EQUAL, "==", 2, 1, 8}}},
      {"()[],.:;*/-", {{11, "(", 1, 1, 0}, {12, ")", 1, 1, 1}, {13, "[", 1, 1, 2}, {14, "]", 1, 1, 3},
                       {18, ",", 1, 1, 4}, {19, ".", 1, 1, 5}, {20, ":", 1, 1, 6}, {21, ";", 1, 1, 7},
                       {9, "*", 1, 1, 8}, {10, "/", 1, 1, 9}, {8, "-", 1, 1, 10}}},
      {"\"\" \"a b\"", {{EXPR_TOKEN_STRING, "", 2, 1, 0}, {EXPR_TOKEN_STRING, "a b", 5, 1, 3}}},
      {"\"ab\ncd", {{EXPR_TOKEN_ERROR, "ab", 3, 1, 0}, {EXPR_TOKEN_IDENTIFIER, "cd", 2, 2, 2}}},
      {"##c##x y", {{EXPR_TOKEN_IDENTIFIER, "y", 1, 1, 7}}},
      {"#\nabc\nd", {{EXPR_TOKEN_IDENTIFIER, "d", 1, 3, 2}}},
      {"# text\nx", {{EXPR_TOKEN_IDENTIFIER, "x", 1, 2, 2}}},
      {"a\tb", {{EXPR_TOKEN_IDENTIFIER, "a", 1, 1, 0}, {EXPR_TOKEN_IDENTIFIER, "b", 1, 1, 5}}},
      {"ab\t\tc\n\td", {{EXPR_TOKEN_IDENTIFIER, "ab", 2, 1, 0}, {EXPR_TOKEN_IDENTIFIER, "c", 1, 1, 9},
                        {EXPR_TOKEN_IDENTIFIER, "d", 1, 2, 5}}},
      {"{a}", {{EXPR_TOKEN_ERROR, "{", 1, 1, 0}, {EXPR_TOKEN_IDENTIFIER, "a", 1, 1, 1},
               {EXPR_TOKEN_ERROR, "}", 1, 1, 2}}},
      {"x ## never closed", {{EXPR_TOKEN_IDENTIFIER, "x", 1, 1, 0}}},
      {"", {}},
      {"  \r\n ", {}},
  };
  // Each case gets a new lexer, so an error in one input can't leak into the next, and a failure
  // prints the input.
  for (const Case& c : cases) EXPECT_EQ(Lex_Text(c.Input), c.Tokens) << c.Input;
}

TEST(ExpressionLexer, NumberValues) {
  ExpressionLexerClass lexer;
  const char text[] = "1.2.3 3f 99999999999 .5 7";
  // The size includes the terminating NUL, which ends the input just as the true end would.
  lexer.Open_Text("n", text, sizeof text);
  // The token keeps the whole text "1.2.3", but its value stops at the second point.
  EXPECT_FLOAT_EQ(lexer.Next_Token()->Get_Float_Value(), 1.2f);
  EXPECT_EQ(lexer.Next_Token()->Get_Int_Value(), 3);
  // Above int32 saturates as a 32-bit atol did.
  EXPECT_EQ(lexer.Next_Token()->Get_Int_Value(), INT32_MAX);
  const ExpressionTokenClass* half = lexer.Next_Token();
  EXPECT_FLOAT_EQ(half->Get_Float_Value(), 0.5f);
  // Either getter works on either kind of number: a real is truncated towards zero here, and the
  // integer 7 below is read as a float.
  EXPECT_EQ(half->Get_Int_Value(), 0);
  EXPECT_FLOAT_EQ(lexer.Next_Token()->Get_Float_Value(), 7.0f);
}

TEST(ExpressionLexer, IllegalCharacterStopsUntilNextOpen) {
  ExpressionLexerClass lexer;
  // The error flag starts out set, so a lexer that was never opened gives error tokens rather than
  // the end token.
  EXPECT_EQ(lexer.Next_Token()->Get_Kind(), EXPR_TOKEN_ERROR);  // nothing opened
  const char text[] = "a $ b";
  lexer.Open_Text("t", text, 5);
  EXPECT_EQ(lexer.Next_Token()->Get_Kind(), EXPR_TOKEN_IDENTIFIER);
  const ExpressionTokenClass* error = lexer.Next_Token();
  EXPECT_EQ(error->Get_Kind(), EXPR_TOKEN_ERROR);
  EXPECT_EQ(error->Get_Position(), 2);
  EXPECT_EQ(error->Get_Length(), 1);
  // The b after the illegal character is never reached, however often a token is asked for.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lexer.Next_Token()->Get_Kind(), EXPR_TOKEN_ERROR);
  // Only a new open clears the error state.
  lexer.Open_Text("t", "b", 1);
  EXPECT_EQ(lexer.Next_Token()->Get_Kind(), EXPR_TOKEN_IDENTIFIER);
  EXPECT_EQ(lexer.Next_Token()->Get_Kind(), EXPR_TOKEN_END);
}

TEST(ExpressionLexer, OverlongNamesAndStringsAreErrorTokens) {
  const std::string name(300, 'n');
  std::vector<TokenRecord> tokens = Lex_Text(name);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].Kind, EXPR_TOKEN_ERROR);
  // A name is cut at 255 characters and lexing resumes right there, so the 300 letters leave 300 -
  // 255 = 45 for a second token that starts at column 255.
  EXPECT_EQ(tokens[0].Length, 255);
  EXPECT_EQ(tokens[1], (TokenRecord{EXPR_TOKEN_IDENTIFIER, std::string(45, 'n'), 45, 1, 255}));
  tokens = Lex_Text("\"" + std::string(255, 's') + "\"");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].Kind, EXPR_TOKEN_STRING);
  // 255 characters plus two quotes. With its NUL, the text exactly fills the 256-byte token
  // buffer.
  EXPECT_EQ(tokens[0].Length, 257);
  // One character too many. The limit of 1 keeps just the error token; what the rest of the text
  // lexes to is not checked.
  tokens = Lex_Text("\"" + std::string(256, 's') + "\"", 1);
  EXPECT_EQ(tokens[0].Kind, EXPR_TOKEN_ERROR);
}

TEST(ExpressionLexer, FunctionNamesAreCaseSensitive) {
  const std::pair<const char*, int32_t> names[] = {
      {"Sin", 26},   {"Cos", 27},          {"Tan", 28},    {"Sqrt", 29}, {"To_Degrees", 30},
      {"To_Radians", 31}, {"Min", 32},     {"Max", 33},    {"Pow", 34},  {"Floor", 35},
      {"Ceil", 36},  {"Abs", 37},          {"Clamp", 38},  {"Remap", 39}, {"Random", 40},
      {"UniMultCoeff", 41}, {"AttackSpeedMult", 42}, {"And", 43}, {"Not", 44}, {"Or", 45},
  };
  for (const auto& [name, kind] : names) {
    std::vector<TokenRecord> tokens = Lex_Text(name);
    // A single token also proves that the underscore in To_Degrees belongs to the name.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].Kind, kind) << name;
    std::string upper = name;
    for (char& c : upper) c = char(toupper(c));
    // Changing the case turns a function word into an ordinary identifier, not into an error.
    EXPECT_EQ(Lex_Text(upper)[0].Kind, EXPR_TOKEN_IDENTIFIER) << upper;
  }
  // A table of its own, filled by its constructor, so removing a word here leaves the lexers'
  // tables alone.
  ExpressionFunctionTableClass table;
  EXPECT_EQ(table.Find("Clamp"), 38);
  EXPECT_TRUE(table.Remove("Clamp"));
  EXPECT_EQ(table.Find("Clamp"), -1);
  // The second removal fails because the name was entered once. Remap must still be found
  // afterwards: removal takes out one entry and leaves the others.
  EXPECT_FALSE(table.Remove("Clamp"));
  EXPECT_EQ(table.Find("Remap"), 39);
}

TEST(ExpressionLexer, LineTextAndSeek) {
  const char text[] = "ab\n\tcd\nef";
  ExpressionLexerClass lexer;
  lexer.Open_Text("t", text, sizeof text - 1);
  EXPECT_STREQ(lexer.Next_Token()->Get_Text(), "ab");
  char buffer[64];
  // Line text is read while lexing stands after "ab", so these calls move the input forwards and
  // backwards before the position is checked below.
  lexer.Get_Line_Text(2, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "    cd");
  lexer.Get_Line_Text(1, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "ab");
  // A size of 3 leaves room for two characters and the NUL, which "ef" fills exactly.
  lexer.Get_Line_Text(3, buffer, 3);
  EXPECT_STREQ(buffer, "ef");
  // The cut can fall inside an expanded tab: two of its four blanks fit.
  lexer.Get_Line_Text(2, buffer, 3);
  EXPECT_STREQ(buffer, "  ");
  // A marker text shows that size 0 writes nothing, not even a NUL.
  strcpy(buffer, "ZZZ");
  lexer.Get_Line_Text(2, buffer, 0);
  EXPECT_STREQ(buffer, "ZZZ");
  // The lexing position came back.
  EXPECT_STREQ(lexer.Next_Token()->Get_Text(), "cd");
  EXPECT_STREQ(lexer.Next_Token()->Get_Text(), "ef");

  // Read from line 1 and from a later line, the next token is the one that followed.
  struct Case {
    const char* Text;
    int32_t Tokens_Before, Line;
    const char* Next;
  };
  const Case cases[] = {{"abc def", 1, 1, "def"}, {"abc def", 1, 2, "def"}, {"a\nbc de", 2, 1, "de"},
                        {"a\nbc de", 2, 2, "de"}};
  for (const Case& c : cases) {
    ExpressionLexerClass again;
    again.Open_Text("t", c.Text, int32_t(strlen(c.Text)));
    for (int32_t i = 0; i < c.Tokens_Before; ++i) again.Next_Token();
    again.Get_Line_Text(c.Line, buffer, sizeof buffer);
    EXPECT_STREQ(again.Next_Token()->Get_Text(), c.Next) << c.Text << " line " << c.Line;
    // The end token directly after shows that no text was lexed twice.
    EXPECT_EQ(again.Next_Token()->Get_Kind(), EXPR_TOKEN_END) << c.Text;
  }

  ExpressionInputClass input("s", "ab\ncd", 5);
  input.Seek(2, 0);
  EXPECT_EQ(input.Current(), 'c');
  EXPECT_EQ(input.Get_Line(), 2);
  input.Seek(2, 3);
  EXPECT_EQ(input.Current(), 'd');
  // Seeking backwards works because each seek starts again from the beginning of the text.
  input.Seek(1, 0);
  EXPECT_EQ(input.Current(), 'a');
  // A line that doesn't exist leaves the cursor at the end.
  input.Seek(9, 0);
  EXPECT_TRUE(input.Is_At_End());
}

TEST(ExpressionLexer, BufferAndNames) {
  ExpressionLexerClass lexer;
  // Starts at -1 so that the 0 below proves the call wrote the size even with no input open.
  int32_t size = -1;
  EXPECT_EQ(lexer.Get_Current_Buffer(size), nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_STREQ(lexer.Get_Current_File_Name(), "No File Name");
  const std::string label(300, 'L');
  const char text[] = "x";
  lexer.Open_Text(label.c_str(), text, 1);
  EXPECT_EQ(std::string(lexer.Get_Current_File_Name()), std::string(254, 'L'));
  // The same pointer comes back: the lexer reads the caller's bytes and makes no copy.
  EXPECT_EQ(lexer.Get_Current_Buffer(size), text);
  EXPECT_EQ(size, 1);
  EXPECT_TRUE(lexer.Pop_Include());
  EXPECT_FALSE(lexer.Pop_Include());
  // Popping the last input is not an error, so the lexer reports the end instead of the error
  // token.
  EXPECT_EQ(lexer.Next_Token()->Get_Kind(), EXPR_TOKEN_END);
}

// Includes ------------------------------------------------------------------------------

namespace {

// A scratch working folder (see LooseFileTestFolder) and a lexer over a text.
class ExpressionIncludeTest : public LooseFileTestFolder {
 protected:
  // Returns texts alone, for tests where it matters which inputs were read and not where their
  // tokens stood.
  std::vector<std::string> Texts(const std::string& text) {
    ExpressionLexerClass lexer;
    lexer.Open_Text("main", text.c_str(), int32_t(text.size()));
    std::vector<std::string> texts;
    for (const TokenRecord& token : Lex_All(lexer)) texts.push_back(token.Text);
    return texts;
  }
};

using TextList = std::vector<std::string>;

}  // namespace

TEST_F(ExpressionIncludeTest, SwitchesToTheFileAndReturns) {
  Write("inc.txt", "c * d");
  // The directive word is matched without case, unlike the function words.
  const std::string text = "a + #INCLUDE \"inc.txt\"\nb";
  ExpressionLexerClass lexer;
  lexer.Open_Text("main", text.c_str(), int32_t(text.size()));
  EXPECT_STREQ(lexer.Next_Token()->Get_Text(), "a");
  EXPECT_STREQ(lexer.Next_Token()->Get_Text(), "+");
  const ExpressionTokenClass* c = lexer.Next_Token();
  EXPECT_STREQ(c->Get_Text(), "c");
  EXPECT_EQ(c->Get_Line(), 1);
  EXPECT_EQ(c->Get_Column(), 0);
  // Must be asked while the file is on top of the stack. The file is left only when the token
  // after d is requested, and then the name is "main" again.
  EXPECT_STREQ(lexer.Get_Current_File_Name(), "inc.txt");
  EXPECT_STREQ(lexer.Next_Token()->Get_Text(), "*");
  EXPECT_STREQ(lexer.Next_Token()->Get_Text(), "d");
  const ExpressionTokenClass* b = lexer.Next_Token();
  EXPECT_STREQ(b->Get_Text(), "b");
  EXPECT_EQ(b->Get_Line(), 2);
  EXPECT_STREQ(lexer.Get_Current_File_Name(), "main");
  EXPECT_EQ(lexer.Next_Token()->Get_Kind(), EXPR_TOKEN_END);
}

TEST_F(ExpressionIncludeTest, RefusedIncludesAreSkipped) {
  Write("inc.txt", "c");
  // The explicit length keeps the NUL and the f behind it in the file; a plain literal would stop
  // at the e.
  Write("nul.txt", std::string("e\0f", 3));
  // The file really is written, so the refusals below can't be put down to one that was never
  // created.
  std::ofstream(Base / "outside.txt") << "z";
  LooseFileRegistrationClass outside("outside.txt");
  EXPECT_EQ(Texts("a #include \"missing.txt\"\nb"), (TextList{"a", "b"}));
  EXPECT_EQ(Texts("a #include \"../outside.txt\"\nb"), (TextList{"a", "b"}));
  EXPECT_EQ(Texts("a #include \"" + (Base / "outside.txt").string() + "\"\nb"), (TextList{"a", "b"}));
  // 255 is the shortest name length that the limit refuses.
  EXPECT_EQ(Texts("a #include \"" + std::string(255, 'i') + "\"\nb"), (TextList{"a", "b"}));
  // The file's own NUL ends its text.
  EXPECT_EQ(Texts("#include \"nul.txt\" b"), (TextList{"e", "b"}));
  // A block comment that ends the included file.
  Write("open.txt", "x ## open");
  // An unclosed block comment ends with its own file and doesn't swallow the y in the including
  // text.
  EXPECT_EQ(Texts("#include \"open.txt\" y"), (TextList{"x", "y"}));
}

TEST_F(ExpressionIncludeTest, NestingStopsAt32Inputs) {
  Write("self.txt", "#include \"self.txt\"\nx");
  // The main text and 31 nested files: the 32nd include is refused, then each file
  // yields its x.
  EXPECT_EQ(Texts("#include \"self.txt\"\n").size(), 31u);
  ExpressionLexerClass lexer;
  const char text[] = "a";
  lexer.Open_Text("main", text, 1);
  // Starts at 1 because the opened text already takes one of the 32 places, which leaves 31
  // successful pushes.
  for (int i = 1; i < MAX_INCLUDE_DEPTH; ++i) ASSERT_TRUE(lexer.Push_Include("self.txt")) << i;
  EXPECT_FALSE(lexer.Push_Include("self.txt"));
}

TEST_F(ExpressionIncludeTest, IncludeBombEndsWithinTheCap) {
  // Depth alone doesn't bound this: two includes per file over 31 nested levels would allow 2^31 -
  // 1 copies, so the count of opened includes has to stop it.
  Write("bomb.txt", "#include \"bomb.txt\"\n#include \"bomb.txt\"\nx");
  // Every opened copy yields its x: 4096 opens, the next include is refused and the
  // main text goes on.
  const std::vector<std::string> texts = Texts("#include \"bomb.txt\" y");
  ASSERT_EQ(texts.size(), size_t(MAX_INCLUDES_PER_OPEN) + 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "x"), MAX_INCLUDES_PER_OPEN);
  EXPECT_EQ(texts.back(), "y");
}

// Every include reads its file whole, so the bytes read are the lexing's work: they stop
// at MAX_INCLUDE_BYTES_PER_OPEN, past which an include is refused and lexing goes on.
TEST_F(ExpressionIncludeTest, FileBytesStopAtTheTotal) {
  // Fills a text with blanks to exactly the largest allowed file size. Blanks give no tokens but
  // count as bytes read. The text must not be longer than that size, or the subtraction would
  // wrap.
  const auto padded = [](const std::string& text) {
    return text + std::string(size_t(MAX_INCLUDE_FILE_SIZE) - text.size(), ' ');
  };
  // The cases rely on exactly four largest files filling the total.
  static_assert(MAX_INCLUDE_BYTES_PER_OPEN == 4 * MAX_INCLUDE_FILE_SIZE);
  // A largest file that includes itself twice: 4,096 opens would read 4 GiB.
  Write("bomb.txt", padded("#include \"bomb.txt\"\n#include \"bomb.txt\"\n"));
  for (int i = 0; i < 4; ++i) Write("f" + std::to_string(i) + ".txt", padded("x" + std::to_string(i)));
  Write("small.txt", "z");
  // An empty file adds neither bytes nor tokens, so it changes nothing in the expected results.
  Write("empty.txt", "");
  const struct {
    const char* Name;
    std::string Text;
    TextList Texts;
    int64_t Bytes;
  } cases[] = {
      {"self-including", "#include \"bomb.txt\" y", {"y"}, MAX_INCLUDE_BYTES_PER_OPEN},
      {"up to the total", "#include \"f0.txt\" #include \"f1.txt\" #include \"f2.txt\" #include \"f3.txt\" y",
       {"x0", "x1", "x2", "x3", "y"}, MAX_INCLUDE_BYTES_PER_OPEN},
      {"one byte past", "#include \"f0.txt\" #include \"f1.txt\" #include \"f2.txt\" #include \"f3.txt\"\n"
       "#include \"small.txt\" #include \"empty.txt\" y",
       {"x0", "x1", "x2", "x3", "y"}, MAX_INCLUDE_BYTES_PER_OPEN},
      {"under the total", "#include \"f0.txt\" #include \"small.txt\" y", {"x0", "z", "y"},
       MAX_INCLUDE_FILE_SIZE + 1},
  };
  for (const auto& c : cases) {
    ExpressionLexerClass lexer;
    lexer.Open_Text("main", c.Text.c_str(), int32_t(c.Text.size()));
    TextList texts;
    for (const TokenRecord& token : Lex_All(lexer)) texts.push_back(token.Text);
    EXPECT_EQ(texts, c.Texts) << c.Name;
    // Refused files add nothing: after four full files the one-byte small.txt would pass the
    // total, so the count stays where it was.
    EXPECT_EQ(lexer.Get_File_Bytes_Read(), c.Bytes) << c.Name;
  }
  // The total starts again with each open, the opened file counted.
  ExpressionLexerClass lexer;
  ASSERT_TRUE(lexer.Open_File("f0.txt"));
  EXPECT_EQ(lexer.Get_File_Bytes_Read(), MAX_INCLUDE_FILE_SIZE);
  // A compile through a parser reads no more and still compiles what follows.
  eeFloatProgram program;
  // The formula uses no variables, so it can be compiled and evaluated without a context.
  EXPECT_TRUE(program.Compile("#include \"bomb.txt\" 1 + 2", nullptr));
  EXPECT_EQ(program.Evaluate(nullptr), 3.0f);
}

TEST_F(ExpressionIncludeTest, OpenFileReadsAWholeFile) {
  Write("f.txt", "k1 k2");
  ExpressionLexerClass lexer;
  ASSERT_TRUE(lexer.Open_File("f.txt"));
  EXPECT_EQ(Lex_All(lexer).size(), 2u);
  EXPECT_FALSE(lexer.Open_File("absent.txt"));
  // A failed open leaves no input and no error state, so the next token is the end token.
  EXPECT_EQ(lexer.Next_Token()->Get_Kind(), EXPR_TOKEN_END);
  // One byte above the limit, so the size alone causes the refusal.
  Write("big.txt", std::string(MAX_INCLUDE_FILE_SIZE + 1, ' '));
  EXPECT_FALSE(lexer.Open_File("big.txt"));
}
