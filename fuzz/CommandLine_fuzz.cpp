// The command-line parser over arbitrary bytes (up to the first NUL, as a process
// receives its line), then every kind of query: by position for each option, by the
// names the tokens of the input suggest, and past the end. The answers must agree with
// each other.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KWCore/CommandLine.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Check_Name(const CommandLineClass& line, const std::string& name) {
  const bool present = line.Has_Option(name.c_str());
  KW_string text = "\x01untouched";
  int index = -7;
  Check(line.Get_Option_Value(name.c_str(), text) == present);
  Check(line.Get_Option_Index(name.c_str(), index) == present);
  if (!present) {
    Check(text == "\x01untouched" && index == -7);
    return;
  }
  Check(index >= 0 && index < line.Get_Option_Count());
  KW_wstring wide;
  Check(line.Get_Option_Value(name.c_str(), wide));
  int64_t number = 0;
  uint64_t unsigned_number = 0;
  short small = 0;
  char c = 0;
  line.Get_Option_Value(name.c_str(), number);
  line.Get_Option_Value(name.c_str(), unsigned_number);
  line.Get_Option_Value(name.c_str(), small);
  line.Get_Option_Value(name.c_str(), c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const CommandLineClass line(input.c_str());
  const int count = line.Get_Option_Count();
  Check(count >= 0 && size_t(count) <= size);

  for (int i = 0; i < count; ++i) {
    KW_wstring wide;
    Check(line.Get_Option_Value(i, wide));
    int value = 0;
    unsigned char byte = 0;
    line.Get_Option_Value(i, value);
    line.Get_Option_Value(i, byte);
  }
  KW_wstring wide = u"kept";
  Check(!line.Get_Option_Value(count, wide) && wide == u"kept");
  Check(!line.Get_Option_Value(-1, wide));

  // Names the way a caller would spell them: each blank-separated token up to and
  // including its first "=", in the case it was written.
  const std::string text(input.c_str());
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find(' ', at);
    const std::string token =
        text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t equals = token.find('=');
    Check_Name(line, equals == std::string::npos ? token : token.substr(0, equals + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  Check_Name(line, "GAMEINDEX=");
  Check_Name(line, "IGNOREASSERTS");
  return 0;
}
