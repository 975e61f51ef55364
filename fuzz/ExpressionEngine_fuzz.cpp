// Formula text compiled and evaluated in the four program types. The input is an
// expression, a NUL byte, then the bytes of the one include file "inc.txt", served from
// the file image cache (other names are neither cached nor registered, so they fail
// without reading the disk). The context resolves every name; each program that
// compiles, and each that does not, is evaluated. A lexer over the same text is walked
// to its end, with line texts and seeks on the way.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KWExpressionEngine/ExpressionLexer.h"
#include "KWExpressionEngine/ExpressionProgram.h"
#include "KWFile/LooseFiles.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename T>
class AnyNameContext : public ExpressionContextClass<T> {
 public:
  void Resolve_Variable(const char* scope, const char* name, int32_t& value1,
                        int32_t& value2) override {
    Check(strlen(scope) < EXPRESSION_VARIABLE_NAME_SIZE && strlen(name) < EXPRESSION_VARIABLE_NAME_SIZE);
    value1 = int32_t(strlen(name));
    value2 = int32_t(strlen(scope));
  }
  T Get_Variable_Value(int32_t value1, int32_t value2) override { return T(value1 - value2); }
  void Resolve_Object_Variable(const char* object, const char*, const char* name,
                               NameRefClass& handle, int32_t& value1, int32_t& value2) override {
    handle = NameRefClass(std::string_view(object));
    value1 = int32_t(strlen(name));
    value2 = 1;
  }
  T Get_Object_Variable_Value(NameRefClass, int32_t value1, int32_t value2) override {
    return T(value1 + value2);
  }
};

template <typename ProgramT>
void Compile_And_Run(const char* expression) {
  AnyNameContext<typename ProgramT::ValueType> context;
  ProgramT program;
  const bool compiled = program.Compile(expression, &context);
  Check(compiled == program.Get_Error_Text().empty());
  Check(program.Get_Code_Count() <= MAX_PROGRAM_WORDS);
  Check(program.Get_Variable_Count() <= MAX_PROGRAM_VARIABLES);
  if (compiled) Check(program.Get_Stack_Need() <= EXPRESSION_STACK_SIZE);
  program.Evaluate(&context);
  program.Evaluate(nullptr);
}

void Walk_Lexer(const std::string& text) {
  ExpressionLexerClass lexer;
  lexer.Open_Text("fuzz", text.c_str(), int32_t(text.size() + 1));
  char line[16] = {};
  for (int32_t i = 0; i < 20000; ++i) {
    const ExpressionTokenClass* token = lexer.Next_Token();
    Check(token->Get_Length() >= 0 && strlen(token->Get_Text()) < EXPRESSION_TEXT_SIZE);
    if (token->Get_Kind() == EXPR_TOKEN_END) break;
    if (i % 8 == 0) lexer.Get_Line_Text(token->Get_Line(), line, sizeof line);
    Check(strlen(line) < sizeof line);
  }
  if (ExpressionInputClass* input = lexer.Get_Top_Input()) {
    input->Seek(2, 3);
    input->Seek(0, 0);
  }
  lexer.Open_Text("fuzz", text.c_str(), int32_t(text.size() + 1));
  lexer.Get_Line_Text(1, line, sizeof line);
  lexer.Get_Line_Text(3, line, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const size_t split = std::find(bytes, bytes + size, '\0') - bytes;
  const std::string expression(bytes, split);
  const char* include = split < size ? bytes + split + 1 : bytes + size;
  const uint32_t include_size = uint32_t(bytes + size - include);

  Set_File_Image_Cache_Enabled(true);
  FileImageCacheClass& cache = Get_File_Image_Cache();
  cache.Remove("inc.txt");
  Check(cache.Add_Buffer("inc.txt", include, include_size, 0));

  Compile_And_Run<eeBoolProgram>(expression.c_str());
  Compile_And_Run<eeIntProgram>(expression.c_str());
  Compile_And_Run<eeFloatProgram>(expression.c_str());
  Compile_And_Run<eeDoubleProgram>(expression.c_str());
  Walk_Lexer(expression);
  // The cache lives to the end of the process; what an input put there goes with it.
  Check(cache.Remove("inc.txt"));
  return 0;
}
