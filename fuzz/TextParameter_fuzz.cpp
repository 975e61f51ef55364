// A game-text template and its parameters put in by Format_Text_With_Parameters. The
// input's fields are split at NUL bytes: the first is the template (each byte one
// UTF-16 unit), each later one a parameter: a kind byte, then the name up to a byte
// 0x01 and the value after it. Kind & 3: 0 wide text, 1 int32 (value bytes as digits),
// 2 float, 3 text id (looked up as the template is; only "T", the template, is found).
// With kind bit 0x80 the wide text is its value repeated (the two bytes after the kind,
// plus one, times; at most twice the result bound), so that a small input holds long
// values: placeholders that repeat a
// numbered value, or many named ones, ask for far more than a result may hold. Checks:
// the result holds at most NUMBERED_TOKEN_MAX_RESULT_LENGTH units, or the template's
// length when that is longer. Templates longer than the result bound and more than
// MAX_PARAMETERS parameters are not tried: the call's cost is their product.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "KWCore/StringUtils.h"
#include "KWCore/TextParameter.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

KW_wstring g_template;
// The longest value a parameter is given (twice the result bound).
constexpr size_t MAX_VALUE_UNITS = 2 * NUMBERED_TOKEN_MAX_RESULT_LENGTH;
constexpr size_t MAX_TEMPLATE_UNITS = NUMBERED_TOKEN_MAX_RESULT_LENGTH;
constexpr size_t MAX_PARAMETERS = 256;

bool Find_Text(const KW_string& id, KW_wstring& out, int32_t, int32_t, bool) {
  if (id != "T") return false;
  out = g_template;
  return true;
}

KW_wstring Widen(const std::string& bytes) {
  KW_wstring out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) out.push_back(char16_t(c));
  return out;
}

TextParameterClass Make_Parameter(const std::string& field) {
  if (field.empty()) return TextParameterClass();
  const uint8_t kind = uint8_t(field[0]);
  size_t at = 1;
  uint32_t repeat = 1;
  if ((kind & 0x80) != 0 && field.size() >= 3) {
    repeat = 1 + (uint32_t(uint8_t(field[1])) | (uint32_t(uint8_t(field[2])) << 8));
    at = 3;
  }
  const size_t split = field.find('\x01', at);
  const std::string name = field.substr(at, split == std::string::npos ? std::string::npos : split - at);
  const std::string value = split == std::string::npos ? std::string() : field.substr(split + 1);
  switch (kind & 3) {
    case 1: return TextParameterClass(int32_t(std::strtol(value.c_str(), nullptr, 10)), name);
    case 2: return TextParameterClass(float(std::strtod(value.c_str(), nullptr)), name);
    case 3: return TextParameterClass(value.c_str(), name);
    default: break;
  }
  const KW_wstring unit = Widen(value);
  // At most MAX_VALUE_UNITS: far past what a result may hold, within the target's memory.
  KW_wstring text;
  for (uint32_t i = 0; i < repeat && text.size() + unit.size() <= MAX_VALUE_UNITS; ++i) text += unit;
  return TextParameterClass(text, name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Set_Find_Game_Text_Hook(&Find_Text);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A call costs about the result bound per parameter (README Limits): the template and
  // the parameter count are held to sizes whose product stays far inside the time limit.
  const char* text = reinterpret_cast<const char*>(data);
  if (size_t(std::count(text, text + size, '\0')) > MAX_PARAMETERS) return 0;
  if (size_t(std::find(text, text + size, '\0') - text) > MAX_TEMPLATE_UNITS) return 0;
  const std::string input(text, size);
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t end = input.find('\0', start);
    fields.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  g_template = Widen(fields[0]);
  std::vector<TextParameterClass> parameters;
  for (size_t i = 1; i < fields.size(); ++i) parameters.push_back(Make_Parameter(fields[i]));
  KW_wstring out;
  // False when a text id is not found; the result is bounded either way.
  Format_Text_With_Parameters("T", 0, 0, false, parameters, out);
  Check(out.size() <= std::max(NUMBERED_TOKEN_MAX_RESULT_LENGTH, g_template.size()));
  return 0;
}
