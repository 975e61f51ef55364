/*
 * Checks compiled expressions from text to words to value, for the bool, int, float and double
 * programs. Most tests compile a text with a null context and compare the emitted words, the error
 * text or the evaluated result. Where name lookup matters, a recording context stands in for the
 * caller, logging what Compile resolves and what Evaluate reads. The later tests pass oversized or
 * deeply nested text, or fill programs word by word through Emit, to pin down the limits and the
 * fallback result of 0. Since Compile appends to the words already held, a test that needs a clean
 * result starts from a new program.
 */
#include "KWExpressionEngine/ExpressionProgram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "KWExpressionEngine/ExpressionParser.h"
#include "testing/AssertRecorder.h"

namespace {

// Resolves every name to (index, index * 10) and reads values from a table; counts
// every call.
template <typename T>
class CountingContext : public ExpressionContextClass<T> {
 public:
  void Resolve_Variable(const char* scope, const char* name, int32_t& value1,
                        int32_t& value2) override {
    // The record joins the parts with "|", so a name without a scope shows up as "|a" and a scoped
    // one as "Unit|Speed".
    Resolved.push_back(std::string(scope) + "|" + name);
    // The index is the number of names resolved earlier, so Values has to list its entries in
    // order of first appearance: in "a * b + a", a reads Values[0] and b reads Values[1].
    value1 = int32_t(Resolved.size()) - 1;
    value2 = value1 * 10;
  }
  T Get_Variable_Value(int32_t value1, int32_t value2) override {
    Reads.push_back({value1, value2});
    // A name with no entry in Values reads as zero, so a test fills in just the values it cares
    // about.
    return value1 < int32_t(Values.size()) ? Values[value1] : T(0);
  }
  void Resolve_Object_Variable(const char* object, const char* scope, const char* name,
                               NameRefClass& handle, int32_t& value1, int32_t& value2) override {
    // Object names go into the same list as plain ones and share its numbering, so a mixed
    // expression still has one index sequence.
    Resolved.push_back(std::string(object) + "|" + scope + "|" + name);
    handle = NameRefClass(std::string_view(name));
    value1 = int32_t(Resolved.size()) - 1;
    value2 = -1;
  }
  T Get_Object_Variable_Value(NameRefClass handle, int32_t value1, int32_t) override {
    // The count is taken while the by-value parameter is alive, so it includes the reference held
    // for this call.
    HandleRefCounts.push_back(handle.Get_Entry()->Get_Ref_Count());
    Reads.push_back({value1, -1});
    return value1 < int32_t(Values.size()) ? Values[value1] : T(0);
  }

  std::vector<std::string> Resolved;
  std::vector<std::pair<int32_t, int32_t>> Reads;
  std::vector<int32_t> HandleRefCounts;
  std::vector<T> Values;
};

// Every word of a 32-bit program as an integer.
template <typename ProgramT>
std::vector<int64_t> Words(const ProgramT& program) {
  // The words are unsigned, so widening keeps a float constant's bit pattern as a non-negative
  // number, which can be compared with a bit_cast to uint32_t.
  std::vector<int64_t> words;
  for (int32_t i = 0; i < program.Get_Code_Count(); ++i) words.push_back(int64_t(program.Get_Word(i)));
  return words;
}

template <typename ProgramT>
typename ProgramT::ValueType Eval(const char* text, bool* ok = nullptr) {
  // Passing ok makes a failed compilation acceptable and hands its outcome to the caller; without
  // it the failure is reported with the text and the message. EXPECT is used because gtest's
  // ASSERT macros need a function returning void, so evaluation goes ahead either way.
  ProgramT program;
  const bool compiled = program.Compile(text, nullptr);
  if (ok != nullptr) *ok = compiled;
  EXPECT_TRUE(compiled || ok != nullptr) << text << ": " << program.Get_Error_Text();
  return program.Evaluate(nullptr);
}

template <typename ProgramT>
std::string Errors(const char* text) {
  // Expects compilation to fail; a text that compiles fails the test and then yields whatever
  // error text the program holds.
  ProgramT program;
  EXPECT_FALSE(program.Compile(text, nullptr)) << text;
  return program.Get_Error_Text();
}

using ::testing::HasSubstr;

}  // namespace

// Parsers -----------------------------------------------------------------------------

TEST(ExpressionParser, EmittedWords) {
  eeBoolProgram logic;
  ASSERT_TRUE(logic.Compile("a && b || !c", nullptr));
  // Operands come before their operator, and a variable takes two words, code 35 and its table
  // index. So a and b are loaded, 9 combines them, c is loaded and inverted by 7, and 8 joins the
  // two halves last.
  EXPECT_EQ(Words(logic), (std::vector<int64_t>{35, 0, 35, 1, 9, 35, 2, 7, 8}));

  eeFloatProgram negation;
  ASSERT_TRUE(negation.Compile("-a * b", nullptr));
  // A leading sign covers the whole product: 14 multiplies first and 16 negates the result, giving
  // -(a * b).
  EXPECT_EQ(Words(negation), (std::vector<int64_t>{35, 0, 35, 1, 14, 16}));

  eeFloatProgram clamp;
  ASSERT_TRUE(clamp.Compile("Clamp(x, 0, 1)", nullptr));
  // Arguments are pushed in written order and the function code comes last, so Clamp finds its
  // three values on the stack.
  EXPECT_EQ(Words(clamp), (std::vector<int64_t>{35, 0, 34, std::bit_cast<uint32_t>(0.0f), 34,
                                                std::bit_cast<uint32_t>(1.0f), 29}));

  eeDoubleProgram real;
  ASSERT_TRUE(real.Compile("0.1", nullptr));
  // Word 0 is the constant code, so the value itself is word 1.
  EXPECT_EQ(std::bit_cast<double>(real.Get_Word(1)), double(0.1f));  // the 32-bit literal widened

  // The bool parser does not test the closing bracket, and emits 0 for "+" and "-".
  eeBoolProgram open_bracket;
  EXPECT_TRUE(open_bracket.Compile("(a && b", nullptr));
  eeBoolProgram sum;
  EXPECT_FALSE(sum.Compile("a + b", nullptr));
  // The words emitted before the failure stay in the program, including the 0 that "+" produced,
  // which is the stop code.
  EXPECT_EQ(Words(sum), (std::vector<int64_t>{35, 0, 35, 1, 0}));

  eeIntProgram bits;
  ASSERT_TRUE(bits.Compile("a | b & 2.9", nullptr));
  // The int program cuts 2.9 down to 2. Code 10 stands before 11 because & binds tighter than |,
  // so the text means a | (b & 2).
  EXPECT_EQ(Words(bits), (std::vector<int64_t>{35, 0, 35, 1, 34, 2, 10, 11}));
}

TEST(ExpressionParser, MessageTexts) {
  // Exact comparison is used where the message makes up the whole error text; HasSubstr is used
  // where more text may stand around it.
  EXPECT_EQ(Errors<eeBoolProgram>(""), EE_MSG_NO_INSTRUCTIONS);
  EXPECT_EQ(Errors<eeDoubleProgram>(""), EE_MSG_NO_INSTRUCTIONS);
  // Comparisons do not chain: the second "==" is left over, and the message quotes the full source
  // text.
  EXPECT_EQ(Errors<eeFloatProgram>("a == b == c"),
            "ERROR: Failed to parse expression: a == b == c\r\n");
  EXPECT_THAT(Errors<eeBoolProgram>("-a"), HasSubstr(EE_MSG_BOOL_UNARY));
  EXPECT_THAT(Errors<eeBoolProgram>("a + b"), HasSubstr(EE_MSG_BOOL_ADD));
  EXPECT_THAT(Errors<eeBoolProgram>("a / b"), HasSubstr(EE_MSG_BOOL_MULTIPLY));
  EXPECT_THAT(Errors<eeBoolProgram>("Sin(x)"), HasSubstr(EE_MSG_BOOL_TRIG));
  EXPECT_THAT(Errors<eeBoolProgram>("To_Radians(x)"), HasSubstr(EE_MSG_BOOL_TRIG));
  EXPECT_THAT(Errors<eeBoolProgram>("Sqrt(x)"), HasSubstr(EE_MSG_BOOL_SQRT));
  // The int parser has its own wording for missing brackets, so the float and int programs are
  // checked against different constants for the same text.
  EXPECT_EQ(Errors<eeFloatProgram>("(a"), EE_MSG_RIGHT_PAREN);
  EXPECT_EQ(Errors<eeIntProgram>("(a"), EE_MSG_INT_RIGHT_PAREN);
  EXPECT_THAT(Errors<eeFloatProgram>("Unit.true"),
              HasSubstr("ERROR: expected identifier after scope identifier Unit!\r\n"));
  // With two scopes the message names the one directly before the missing identifier, here B and
  // not A.
  EXPECT_THAT(Errors<eeDoubleProgram>("A.B.+"),
              HasSubstr("ERROR: expected identifier after scope identifier B!\r\n"));
  EXPECT_THAT(Errors<eeFloatProgram>("Min a"), HasSubstr(EE_MSG_LEFT_BRACKET));
  EXPECT_THAT(Errors<eeIntProgram>("Min a"), HasSubstr(EE_MSG_INT_LEFT_BRACKET));
  EXPECT_THAT(Errors<eeFloatProgram>("Min(a, b"), HasSubstr(EE_MSG_RIGHT_BRACKET));
  EXPECT_THAT(Errors<eeIntProgram>("Min(a, b"), HasSubstr(EE_MSG_INT_RIGHT_BRACKET));
  // An entry holds 64 characters including the NUL, so 64 letters are one too many, while the 63
  // letters tried below just fit and evaluate to 0 without a context.
  const std::string long_name(64, 'n');
  EXPECT_THAT(Errors<eeIntProgram>(long_name.c_str()),
              HasSubstr("ERROR: name too long: " + long_name + "\r\n"));
  EXPECT_TRUE(Eval<eeIntProgram>(std::string(63, 'n').c_str()) == 0);
  ExpressionParserClass parser;
  // A 5000-character message is cut to one character below EXPRESSION_MESSAGE_SIZE.
  parser.Report_Error("%s", std::string(5000, 'm').c_str());
  EXPECT_EQ(parser.Get_Error_Text().size(), size_t(EXPRESSION_MESSAGE_SIZE - 1));
  EXPECT_TRUE(parser.Has_Error());
  parser.Clear_Error();
  EXPECT_FALSE(parser.Has_Error());
  EXPECT_EQ(parser.Get_Error_Text(), "");
}

// Shows where the four parsers differ on the same text. For instance "true" is refused by the
// double parser alone, "Unit.true" is accepted by the int parser alone, and the bool parser
// refuses Min and Random. The rows with ";" and "[" show that the other three accept those in
// place of the comma and the opening bracket of a call.
TEST(ExpressionParser, AcceptTable) {
  struct Case {
    const char* Text;
    bool Bool, Int, Float, Double;
  } cases[] = {
      {"true", true, true, true, false},
      {"Unit.true", false, true, false, false},
      {"Unit.7", false, false, false, false},
      {"Min(a; b)", false, true, true, true},
      {"Min[a, b)", false, true, true, true},
      {"Min a", false, false, false, false},
      {"a == b == c", false, false, false, false},
      {"", false, false, false, false},
      {"Foo(x)", false, false, false, false},
      {"dynamicBASEvalue", true, true, true, true},
      {"ObjectTypeTableRef.X.Y", false, false, true, true},
      {"a != b", true, true, true, true},
      {"Not a Or b", true, true, true, true},
      {"UniMultCoeff(a)", false, false, true, true},
      {"Random(1, 2)", false, true, true, true},
  };
  for (const Case& c : cases) {
    // New programs for each row, because words and error text of an earlier row would otherwise
    // carry over.
    eeBoolProgram b;
    eeIntProgram i;
    eeFloatProgram f;
    eeDoubleProgram d;
    EXPECT_EQ(b.Compile(c.Text, nullptr), c.Bool) << c.Text << " bool";
    EXPECT_EQ(i.Compile(c.Text, nullptr), c.Int) << c.Text << " int";
    EXPECT_EQ(f.Compile(c.Text, nullptr), c.Float) << c.Text << " float";
    EXPECT_EQ(d.Compile(c.Text, nullptr), c.Double) << c.Text << " double";
  }
}

TEST(ExpressionParser, ScopedNamesAndDynamicFlag) {
  CountingContext<float> context;
  eeFloatProgram object;
  ASSERT_TRUE(object.Compile("ObjectTypeTableRef.X.Y + Unit.Speed + DynamicBaseValue", &context));
  EXPECT_TRUE(object.Is_Dynamic());
  // Names are resolved once each, from left to right. An object reference passes three parts,
  // while the unscoped name gets an empty scope.
  EXPECT_EQ(context.Resolved,
            (std::vector<std::string>{"ObjectTypeTableRef|X|Y", "Unit|Speed", "|DynamicBaseValue"}));
  EXPECT_STREQ(object.Get_Variable(0).Object, "ObjectTypeTableRef");
  // Code 36 instead of 35 is what sends evaluation to the object callback of the context.
  EXPECT_EQ(object.Get_Word(0), uint32_t(EXPR_OP_OBJECT_VARIABLE));

  CountingContext<int32_t> int_context;
  eeIntProgram scoped;
  // After a scope the int parser takes "true" as a name and not as a literal, so it reaches the
  // context.
  ASSERT_TRUE(scoped.Compile("Unit.true", &int_context));
  EXPECT_FALSE(scoped.Is_Dynamic());
  EXPECT_EQ(int_context.Resolved, (std::vector<std::string>{"Unit|true"}));

  eeBoolProgram plain;
  ASSERT_TRUE(plain.Compile("DynamicBaseValue", nullptr));
  // The flag depends on the program type too: the same name without a scope leaves a bool program
  // not dynamic.
  EXPECT_FALSE(plain.Is_Dynamic());
}

TEST(ExpressionParser, CompileAppends) {
  eeIntProgram program;
  ASSERT_TRUE(program.Compile("1", nullptr));
  ASSERT_TRUE(program.Compile("2", nullptr));
  // The second compilation adds its words behind the first with no stop between them. Evaluation
  // therefore pushes 1 and then 2, and the result is the value on top.
  EXPECT_EQ(Words(program), (std::vector<int64_t>{34, 1, 34, 2}));
  EXPECT_EQ(program.Evaluate(nullptr), 2);
}

// Evaluators ---------------------------------------------------------------------------

TEST(ExpressionEvaluator, PartVectors) {
  // Several rows fix results that plain mathematics would not give. Pow drops the sign of its
  // exponent, so Pow(2, -3) is 8. Remap holds its input to the range, so 15 in 0..10 gives 200,
  // and an empty input range gives the first output bound, 7. Clamp with crossed bounds returns
  // the first one, 10. Comparisons count as 0 or 1, so the six in one row add up to 4, with "="
  // meaning equality.
  struct Case {
    const char* Text;
    double Expected;
    bool Int;  // also holds in the int program
  } cases[] = {
      {"Pow(2, -3)", 8, true},
      {"Remap(5, 0, 10, 100, 200)", 150, true},
      {"Remap(15, 0, 10, 100, 200)", 200, true},
      {"Remap(5, 10, 0, 200, 100)", 150, true},
      {"Remap(5, 3, 3, 7, 9)", 7, true},
      {"Clamp(5, 10, 0)", 10, true},
      {"UniMultCoeff(0.5)", 1.5, false},
      {"UniMultCoeff(-1)", 0.5, false},
      {"AttackSpeedMult(1)", -0.5, false},
      {"AttackSpeedMult(-1.00005)", -1, false},
      {"7 / 2", 3.5, false},
      {"Min(3, 4) + Max(3, 4) * 10", 43, true},
      {"Abs(-2.5)", 2.5, false},
      {"Floor(2.5) + Ceil(2.25)", 5, false},
      {"(1 < 2) + (2 <= 2) + (3 > 2) + (2 >= 3) + (1 = 1) + (1 != 1)", 4, true},
      {"Sqrt(16)", 4, false},
      {"To_Degrees(3.14159265)", 180, false},
  };
  for (const Case& c : cases) {
    // The tolerance leaves room for float rounding and for the shortened value of pi in the
    // To_Degrees row.
    EXPECT_NEAR(Eval<eeFloatProgram>(c.Text), c.Expected, 1e-4) << c.Text;
    EXPECT_NEAR(Eval<eeDoubleProgram>(c.Text), c.Expected, 1e-4) << c.Text;
    if (c.Int) {
      // Int results are compared exactly, so only rows with whole inputs and results carry the Int
      // mark.
      EXPECT_EQ(Eval<eeIntProgram>(c.Text), int32_t(c.Expected)) << c.Text;
    }
  }
  // A negative base with a fractional exponent gives NaN, not the real root -2. NaN is unequal
  // even to itself, hence isnan.
  EXPECT_TRUE(std::isnan(Eval<eeFloatProgram>("Pow(-8, 1/3)")));
  EXPECT_TRUE(std::isnan(Eval<eeDoubleProgram>("Pow(-8, 1/3)")));
  EXPECT_EQ(Eval<eeIntProgram>("7 / 2"), 3);
  // Integer division drops the fraction towards zero: -3, where rounding down would give -4.
  EXPECT_EQ(Eval<eeIntProgram>("-7 / 2"), -3);
  EXPECT_EQ(Eval<eeIntProgram>("Floor(7) + Ceil(7)"), 14);
  // The literal 2.9 becomes 2 before the addition, so the sum is 5 + 2.
  EXPECT_EQ(Eval<eeIntProgram>("Abs(-5) + 2.9"), 7);
  EXPECT_TRUE(std::isinf(Eval<eeFloatProgram>("1 / 0")));
  EXPECT_TRUE(Eval<eeBoolProgram>("true && !false"));
  EXPECT_FALSE(Eval<eeBoolProgram>("a"));  // no context: false
  // In a bool program a nonzero literal is true; cutting 0.5 to an integer first would make this
  // false.
  EXPECT_TRUE(Eval<eeBoolProgram>("0.5 || 0"));
  // The double evaluator runs what its parser emits.
  EXPECT_NEAR(Eval<eeDoubleProgram>("Sin(1) + Cos(1) + Tan(0.5) + !0 + To_Radians(180)"),
              std::sin(1.0) + std::cos(1.0) + std::tan(double(0.5f)) + 1 + M_PI, 1e-12);
  // Random yields whole numbers with both bounds included, so the check accepts a set of results
  // and not one value.
  const double draw = Eval<eeDoubleProgram>("Random(3, 5)");
  EXPECT_TRUE(draw == 3 || draw == 4 || draw == 5) << draw;
  // Bounds given in reverse order still draw from 3 to 5.
  const int32_t int_draw = Eval<eeIntProgram>("Random(5, 3)");
  EXPECT_TRUE(int_draw >= 3 && int_draw <= 5) << int_draw;
}

// A sign where an operand is due applies to the primary after it. Before, the sign was
// no primary: the operator got one operand, the compilation succeeded and the
// evaluation ended on an empty stack with 0 ("2*-3" gave 0).
TEST(ExpressionParser, ASignAfterAnOperatorIsAUnarySign) {
  const struct {
    const char* Text;
    int32_t Expected;
  } cases[] = {
      {"6*-3", -18},          {"6*+3", 18},           {"6/-3", -2},          {"6/+3", 2},
      {"6+-3", 3},            {"6++3", 9},            {"6--3", 9},           {"6-+3", 3},
      {"6*--3", 18},          {"6*-+3", -18},         {"6+--3", 9},          {"6---3", 3},
      {"6*-(1+2)", -18},      {"6/-(1+2)", -2},       {"6+-(1+2)", 3},       {"6-+(1+2)", 3},
      {"6*-Abs(3)", -18},     {"6+-Min(3, 4)", 3},    {"6--Max(3, 4)", 10},  {"--6", 6},
      {"2*-3", -6},           {"4/-2", -2},           {"1+-2", -1},          {"5-+2", 3},
      {"1+-1", 0},            {"-2*3", -6},           {"2*(-3)", -6},        {"1 - -2*3", 7},
      {"Abs(2*-3)", 6},       {"(6 < -3) + (-3 < 6*+1)", 1},
  };
  // The int, float and double programs must agree on each row. For "1 - -2*3" the inner sign takes
  // just the 2, so the result is 1 - (-6) = 7; for "6---3" the last two signs cancel, leaving 6 -
  // 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    eeIntProgram as_int;
    eeFloatProgram as_float;
    eeDoubleProgram as_double;
    ASSERT_TRUE(as_int.Compile(c.Text, nullptr)) << as_int.Get_Error_Text();
    ASSERT_TRUE(as_float.Compile(c.Text, nullptr)) << as_float.Get_Error_Text();
    ASSERT_TRUE(as_double.Compile(c.Text, nullptr)) << as_double.Get_Error_Text();
    // A successful compilation must also leave no error text behind.
    EXPECT_EQ(as_int.Get_Error_Text(), "");
    EXPECT_EQ(as_int.Evaluate(nullptr), c.Expected);
    EXPECT_EQ(as_float.Evaluate(nullptr), float(c.Expected));
    EXPECT_EQ(as_double.Evaluate(nullptr), double(c.Expected));
  }
  // A real operand keeps its fraction.
  EXPECT_FLOAT_EQ(Eval<eeFloatProgram>("1.5*-0.5"), -0.75f);
  EXPECT_DOUBLE_EQ(Eval<eeDoubleProgram>("1/-4"), -0.25);
  // The sign binds to its primary alone, as the leading sign of a sum does not.
  eeFloatProgram words;
  ASSERT_TRUE(words.Compile("a*-b", nullptr));
  // Negation (16) comes before multiplication (14) here, the reverse of "-a * b" in EmittedWords.
  EXPECT_EQ(Words(words), (std::vector<int64_t>{35, 0, 35, 1, 16, 14}));
  // The boolean program still refuses a sign, wherever it stands.
  for (const char* text : {"a && -b", "a || +b", "!-a", "a = -b", "a && --b", "-a", "(-a)"}) {
    eeBoolProgram logic;
    EXPECT_FALSE(logic.Compile(text, nullptr)) << text;
    // Either message will do, since which one appears depends on whether the sign is met as an
    // operand or as an operator.
    EXPECT_THAT(logic.Get_Error_Text(), ::testing::AnyOf(HasSubstr(EE_MSG_BOOL_UNARY), HasSubstr(EE_MSG_BOOL_ADD)))
        << text;
  }
}

TEST(ExpressionEvaluator, IntegerEdges) {
  // Integer division by zero gives 0, unlike the infinity of the float program.
  EXPECT_EQ(Eval<eeIntProgram>("7 / 0"), 0);
  // INT32_MIN is written as -2147483647 - 1 because 2147483648 does not fit an int32_t. Its
  // quotient by -1 does not fit either, and the result wraps back to INT32_MIN.
  EXPECT_EQ(Eval<eeIntProgram>("(-2147483647 - 1) / (0 - 1)"), INT32_MIN);
  EXPECT_EQ(Eval<eeIntProgram>("2147483647 + 1"), INT32_MIN);
  EXPECT_EQ(Eval<eeIntProgram>("-(-2147483647 - 1)"), INT32_MIN);
  EXPECT_EQ(Eval<eeIntProgram>("Abs(-2147483647 - 1)"), INT32_MIN);
  // The product is 2^32, whose low 32 bits are all zero.
  EXPECT_EQ(Eval<eeIntProgram>("65536 * 65536"), 0);
  EXPECT_EQ(Eval<eeIntProgram>("Pow(3, 4)"), 81);
  EXPECT_EQ(Eval<eeIntProgram>("Pow(2, 40)"), INT32_MIN);  // out of range
  // This exponent has no positive counterpart in 32 bits, so dropping its sign cannot work as it
  // does for -3; the result is fixed at 1.
  EXPECT_EQ(Eval<eeIntProgram>("Pow(5, -2147483647 - 1)"), 1);
  // The input range spans 4294967294, more than an int32_t holds, yet its upper end must land
  // exactly on the upper output bound.
  EXPECT_EQ(Eval<eeIntProgram>("Remap(2147483647, -2147483647, 2147483647, -2147483647 - 1, "
                               "2147483647)"),
            INT32_MAX);
  // The input 0 lies just past the middle of the range and the output runs downwards, so the exact
  // result is about 1073741823.25 and loses its fraction.
  EXPECT_EQ(Eval<eeIntProgram>("Remap(0, -2147483647 - 1, 2147483647, 2147483647, 0)"),
            1073741823);
  // A whole number of the input range that maps to a whole number gives it exactly.
  EXPECT_EQ(Eval<eeIntProgram>("Remap(15, 0, 22, 0, 22)"), 15);
  EXPECT_EQ(Eval<eeIntProgram>("Remap(30, 0, 44, 100, 144)"), 130);
  // Constants are stored in unsigned words; compared that way, -1 would be 4294967295 and the
  // result 1.
  EXPECT_EQ(Eval<eeIntProgram>("1 < -1"), 0);  // signed
}

TEST(ExpressionEvaluator, CountingContext) {
  CountingContext<float> context;
  context.Values = {2.0f, 3.0f};
  eeFloatProgram program;
  ASSERT_TRUE(program.Compile("a * b + a", &context));
  // The second a reuses the entry of the first, so it causes no further resolve.
  EXPECT_EQ(context.Resolved, (std::vector<std::string>{"|a", "|b"}));
  EXPECT_EQ(program.Evaluate(&context), 8.0f);
  // Values are not kept between uses: a is read twice and b once, for 2 * 3 + 2 = 8.
  EXPECT_EQ(context.Reads.size(), 3u);

  CountingContext<double> single;
  single.Values = {4.5};
  eeDoubleProgram one;
  ASSERT_TRUE(one.Compile("x", &single));
  EXPECT_EQ(one.Evaluate(&single), 4.5);
  EXPECT_EQ(one.Evaluate(&single), 4.5);
  EXPECT_EQ(single.Reads, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {0, 0}}));
  // Two evaluations leave one resolve, because names are looked up while compiling and evaluation
  // uses the stored pair.
  EXPECT_EQ(single.Resolved.size(), 1u);

  // The object handle comes with one reference added for the callee.
  CountingContext<double> objects;
  objects.Values = {1.25};
  eeDoubleProgram object;
  ASSERT_TRUE(object.Compile("ObjectTypeTableRef.Scope.Name", &objects));
  // The count before evaluation is the baseline, so the test does not depend on how many other
  // holders the name entry has. It must rise by one during the callback and return afterwards.
  const int32_t held = object.Get_Variable(0).Handle.Get_Entry()->Get_Ref_Count();
  EXPECT_EQ(object.Evaluate(&objects), 1.25);
  EXPECT_EQ(objects.HandleRefCounts, (std::vector<int32_t>{held + 1}));
  EXPECT_EQ(object.Get_Variable(0).Handle.Get_Entry()->Get_Ref_Count(), held);
  EXPECT_EQ(object.Evaluate(nullptr), 0.0);
}

TEST(ExpressionEvaluator, UnknownCodesReportedNotFatal) {
  // The recorder has to exist before the first evaluation so that it catches both reports.
  AssertRecorder recorder;
  eeFloatProgram real;
  real.Emit_Constant(6.0f);
  real.Emit_Constant(3.0f);
  // Bitwise and is a listed code, but not one the float evaluator runs. The two values on the
  // stack are dropped and the result is 0, not 6 & 3 = 2.
  real.Emit(EXPR_OP_BIT_AND);
  EXPECT_EQ(real.Evaluate(nullptr), 0.0f);
  eeDoubleProgram wide;
  wide.Emit_Constant(1.0);
  wide.Emit(99);
  EXPECT_EQ(wide.Evaluate(nullptr), 0.0);
  const std::vector<RecordedAssert> reports = recorder.Asserts();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Expression, "false");
  EXPECT_EQ(reports[0].File, EE_FLOAT_PROGRAM_SOURCE);
  EXPECT_EQ(reports[0].Line, 328);
  EXPECT_EQ(reports[0].Mask, uint64_t(1) << 32);
  EXPECT_FALSE(reports[0].Fatal);
  EXPECT_EQ(reports[1].File, EE_DOUBLE_PROGRAM_SOURCE);
  EXPECT_EQ(reports[1].Line, 294);
  EXPECT_FALSE(reports[1].Fatal);

  // The bool and int evaluators skip words they do not know.
  eeIntProgram integer;
  integer.Emit_Constant(5);
  // Sin is a listed code that the int evaluator passes over, just like the unlisted 99, so the 5
  // stays on the stack as the result.
  integer.Emit(EXPR_OP_SIN);
  integer.Emit(99);
  EXPECT_EQ(integer.Evaluate(nullptr), 5);
  eeBoolProgram logic;
  logic.Emit_Constant(true);
  logic.Emit(EXPR_OP_ADD);
  EXPECT_TRUE(logic.Evaluate(nullptr));
  // The count is still that of the two real programs: skipped codes file no report.
  EXPECT_EQ(recorder.Count(), 2u);
}

// Hostile input ------------------------------------------------------------------------

namespace {

template <typename ProgramT>
void Expect_Fails_With(const std::string& text, const char* message) {
  ProgramT program;
  EXPECT_FALSE(program.Compile(text.c_str(), nullptr));
  EXPECT_THAT(program.Get_Error_Text(), HasSubstr(message));
  // The error text has to stay within its limit however long the source is, as must the words kept
  // from a failed compilation.
  EXPECT_LE(program.Get_Error_Text().size(), MAX_ERROR_TEXT);
  EXPECT_LE(program.Get_Code_Count(), MAX_PROGRAM_WORDS);
  program.Evaluate(nullptr);  // whatever it holds, evaluation is safe
}

void Expect_Fails_Everywhere(const std::string& text, const char* message) {
  Expect_Fails_With<eeBoolProgram>(text, message);
  Expect_Fails_With<eeIntProgram>(text, message);
  Expect_Fails_With<eeFloatProgram>(text, message);
  Expect_Fails_With<eeDoubleProgram>(text, message);
}

}  // namespace

TEST(ExpressionHostile, DeepNesting) {
  const std::string brackets = std::string(100000, '(') + "x" + std::string(100000, ')');
  // The parser must stop at its depth limit instead of recursing 100000 levels, which could
  // exhaust the call stack.
  Expect_Fails_Everywhere(brackets, EE_MSG_TOO_DEEP);
  Expect_Fails_Everywhere(std::string(100000, '!') + "x", EE_MSG_TOO_DEEP);
  // A run of signs where an operand is due nests as far as a run of "!".
  Expect_Fails_With<eeIntProgram>("1*" + std::string(100000, '-') + "1", EE_MSG_TOO_DEEP);
  Expect_Fails_With<eeFloatProgram>("1*" + std::string(100000, '+') + "1", EE_MSG_TOO_DEEP);
  Expect_Fails_With<eeDoubleProgram>("1-" + std::string(100000, '-') + "1", EE_MSG_TOO_DEEP);
  // 64 signs are still within the limit, and as their number is even they cancel out to 1.
  EXPECT_EQ(Eval<eeIntProgram>(("1*" + std::string(64, '-') + "1").c_str()), 1);
  std::string calls;
  for (int i = 0; i < 20000; ++i) calls += "Abs(";
  // None of these calls is closed, yet the message must be about depth, as the limit is met long
  // before the end of the text.
  Expect_Fails_With<eeFloatProgram>(calls + "x", EE_MSG_TOO_DEEP);
  // 64 levels are fine.
  EXPECT_EQ(Eval<eeFloatProgram>((std::string(64, '(') + "2" + std::string(64, ')')).c_str()), 2.0f);
}

TEST(ExpressionHostile, SizeLimits) {
  // The single name a takes one table entry, so the word limit is what is reached: the first term
  // takes two words and each later one three, and 1364 additions fill 4094 of the 4096.
  std::string sum = "a";
  while (sum.size() < 1000000) sum += "+a";
  Expect_Fails_With<eeFloatProgram>(sum, EE_MSG_TOO_LARGE);
  Expect_Fails_With<eeBoolProgram>(sum, EE_MSG_TOO_LARGE);
  // Here the variable table is the limit. 256 distinct names need just 767 words, so the table is
  // full long before the words run out.
  std::string names = "v0";
  for (int i = 1; i < 1000; ++i) names += "+v" + std::to_string(i);
  Expect_Fails_With<eeDoubleProgram>(names, EE_MSG_TOO_LARGE);
  Expect_Fails_Everywhere(std::string(10000, 'n'), "ERROR: Failed to parse expression");
  // A 1 MB expression that fails parsing keeps a bounded message.
  Expect_Fails_With<eeIntProgram>(std::string(1000000, ')'), "ERROR: Failed to parse expression");
}

TEST(ExpressionHostile, StackDepth) {
  auto nested = [](int levels) {
    std::string text = "1";
    // Each level leaves its 1 waiting on the stack until the bracket is done. With 31 levels 32
    // values are held before the first addition, exactly EXPRESSION_STACK_SIZE; a 32nd level needs
    // one more and is refused when compiling.
    for (int i = 0; i < levels; ++i) text = "1 + (" + text + ")";
    return text;
  };
  // Right-nested sums push one value per level.
  EXPECT_EQ(Eval<eeIntProgram>(nested(31).c_str()), 32);
  EXPECT_EQ(Eval<eeDoubleProgram>(nested(31).c_str()), 32.0);
  Expect_Fails_With<eeIntProgram>(nested(32), EE_MSG_STACK);
  Expect_Fails_With<eeDoubleProgram>(nested(32), EE_MSG_STACK);
}

TEST(ExpressionHostile, HandEmittedPrograms) {
  eeFloatProgram empty;
  EXPECT_EQ(empty.Evaluate(nullptr), 0.0f);
  eeFloatProgram missing_operands;
  missing_operands.Emit_Constant(1.0f);
  // Remap needs five values and finds one, so evaluation ends with 0 instead of returning the 1
  // already pushed.
  missing_operands.Emit(EXPR_OP_REMAP);
  EXPECT_EQ(missing_operands.Evaluate(nullptr), 0.0f);
  EXPECT_EQ(missing_operands.Get_Program_Counter(), 3);  // past the failed step
  // The counter stops on the stop word; the words after it are not run.
  eeDoubleProgram stopped;
  stopped.Emit_Constant(2.0);
  stopped.Emit(EXPR_OP_STOP);
  stopped.Emit(EXPR_OP_NEGATE);
  EXPECT_EQ(stopped.Evaluate(nullptr), 2.0);
  // The constant takes words 0 and 1, so the stop sits at index 2 and the counter stays there. The
  // result 2 and not -2 shows that the negation was not run.
  EXPECT_EQ(stopped.Get_Program_Counter(), 2);
  eeIntProgram missing_word;
  // The code is the last word, so the constant it calls for is missing.
  missing_word.Emit(EXPR_OP_CONSTANT);
  EXPECT_EQ(missing_word.Evaluate(nullptr), 0);
  CountingContext<double> context;
  eeDoubleProgram bad_index;
  bad_index.Emit(EXPR_OP_VARIABLE);
  bad_index.Emit(7);
  EXPECT_EQ(bad_index.Evaluate(&context), 0.0);
  eeDoubleProgram negative_index;
  negative_index.Emit(EXPR_OP_OBJECT_VARIABLE);
  // The index sits in the low half of a 64-bit word and must still be recognised as negative.
  negative_index.Emit(-1);
  EXPECT_EQ(negative_index.Evaluate(&context), 0.0);
  // Both bad indexes are caught before the context is asked for a value.
  EXPECT_TRUE(context.Reads.empty());
  eeIntProgram full;
  // The loop runs to EXPRESSION_STACK_SIZE inclusive, pushing 33 constants onto 32 places. The
  // overflow makes the result 0, not the last value that fitted.
  for (int i = 0; i <= EXPRESSION_STACK_SIZE; ++i) full.Emit_Constant(i + 1);
  EXPECT_EQ(full.Evaluate(nullptr), 0);
  eeIntProgram limit;
  for (int i = 0; i < MAX_PROGRAM_WORDS; ++i) ASSERT_TRUE(limit.Emit(EXPR_OP_STOP));
  EXPECT_FALSE(limit.Emit(EXPR_OP_STOP));
  // A constant needs two words, so it is refused on a full program as well.
  EXPECT_FALSE(limit.Emit_Constant(1));
  // Words left by a failed compilation evaluate safely.
  eeBoolProgram failed;
  EXPECT_FALSE(failed.Compile("-a + + * (", nullptr));
  EXPECT_FALSE(failed.Evaluate(nullptr));
}
