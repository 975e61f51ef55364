// JSON text of any bytes: parse, write, and when the root is an array or an object parse
// the written text again. The second tree must equal the first: numbers bit for bit (an
// integral double may come back as an integer of the same value, -0.0 as the integer
// 0), strings and names byte for byte; no parsed number is infinite or NaN. Every
// numeral of the input is checked against the C library's strtod/strtoll in the C
// locale (correctly rounded, and no part of the reader): its type, its value, and
// whether it refuses its text. And on every input, the pre-scan against json-parser
// itself: wherever the pre-scan lets the text through, the parser's tree nests no deeper
// and the parser holds no more bytes than its bounds.
#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/VItem.h"
#include "web/VItemJSON.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Same_Number(double a, const VItem& b) {
  if (b.Get_Type() == VItem::TYPE_INT64) return double(b.Int64_Value()) == a && a == std::trunc(a);
  if (b.Get_Type() != VItem::TYPE_DOUBLE) return false;
  const double other = b.Double_Value();
  return std::memcmp(&a, &other, sizeof(a)) == 0;
}

void Check_Equal(const VItem& a, const VItem& b) {
  switch (a.Get_Type()) {
    case VItem::TYPE_DOUBLE:
      Check(std::isfinite(a.Double_Value()));
      Check(Same_Number(a.Double_Value(), b));
      return;
    case VItem::TYPE_INT64:
      Check(b.Get_Type() == VItem::TYPE_INT64 && b.Int64_Value() == a.Int64_Value());
      return;
    case VItem::TYPE_STRING:
      Check(b.Get_Type() == VItem::TYPE_STRING && *b.String_Ptr() == *a.String_Ptr());
      return;
    case VItem::TYPE_BOOL:
      Check(b.Get_Type() == VItem::TYPE_BOOL && b.Bool_Value() == a.Bool_Value());
      return;
    case VItem::TYPE_ARRAY: {
      Check(b.Get_Type() == VItem::TYPE_ARRAY && b.Array_Ptr()->size() == a.Array_Ptr()->size());
      for (size_t i = 0; i < a.Array_Ptr()->size(); ++i) Check_Equal((*a.Array_Ptr())[i], (*b.Array_Ptr())[i]);
      return;
    }
    case VItem::TYPE_OBJECT:
      Check(b.Get_Type() == VItem::TYPE_OBJECT && b.Object_Ptr()->size() == a.Object_Ptr()->size());
      for (const auto& [key, member] : *a.Object_Ptr()) {
        auto found = b.Object_Ptr()->find(key);
        Check(found != b.Object_Ptr()->end());
        Check_Equal(member, found->second);
      }
      return;
    default:
      Check(b.Get_Type() == a.Get_Type());
      return;
  }
}

void Check_Pre_Scan(const KW_string& text) {
  KW_string decoded;
  JSONTextMeasure bound;
  if (!JSON_Pre_Scan(text.data(), text.size(), &decoded, &bound)) return;
  const KW_string& input = decoded.empty() ? text : decoded;
  bool parsed = false;
  const JSONTextMeasure parser = Measure_JSON_Parse(input.data(), input.size(), parsed);
  Check(parser.Memory <= bound.Memory);
  Check(!parsed || parser.Depth <= bound.Depth);
}

// JSON's numeral grammar, written out again: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool Grammar_Numeral(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  auto digit = [&](size_t at) { return at < n && text[at] >= '0' && text[at] <= '9'; };
  if (i < n && text[i] == '-') ++i;
  if (!digit(i)) return false;
  if (text[i] == '0') ++i;
  else while (digit(i)) ++i;
  if (i < n && text[i] == '.') {
    if (!digit(++i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// One numeral: the reader's answer, alone and inside a text, against strtoll and strtod.
void Check_Numeral(const std::string& text, bool in_text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  int64_t integer = 0;
  double real = 0;
  const JSONNumeralRead read = Read_JSON_Numeral(text.data(), text.size(), integer, real);
  if (!Grammar_Numeral(text)) {
    Check(read == JSONNumeralRead::INVALID);
    return;
  }
  const bool integral = text.find_first_of(".eE") == std::string::npos;
  if (integral) {
    errno = 0;
    const long long expected = strtoll_l(text.c_str(), nullptr, 10, c_locale);
    if (errno == 0) {
      Check(read == JSONNumeralRead::INTEGER && integer == expected);
      if (in_text) {
        const VItem parsed = VItem::Parse_JSON("[" + text + "]");
        Check(parsed.Get_Type() == VItem::TYPE_ARRAY && (*parsed.Array_Ptr())[0].Get_Type() == VItem::TYPE_INT64 &&
              (*parsed.Array_Ptr())[0].Int64_Value() == expected);
      }
      return;
    }
  }
  const double expected = strtod_l(text.c_str(), nullptr, c_locale);
  if (std::isinf(expected)) {
    Check(read == JSONNumeralRead::TOO_LARGE);
    if (in_text) Check(VItem::Parse_JSON("[" + text + "]").Is_None());
    return;
  }
  Check(read == JSONNumeralRead::REAL && std::memcmp(&real, &expected, sizeof(real)) == 0);
  if (in_text) {
    const VItem parsed = VItem::Parse_JSON("{\"n\":" + text + "}");
    Check(parsed.Get_Type() == VItem::TYPE_OBJECT && Same_Number(expected, parsed.Find("n")) &&
          parsed.Find("n").Get_Type() == VItem::TYPE_DOUBLE);
  }
}

// Each run of numeral bytes outside the input's strings (as a reader that knows only
// quotes and backslashes finds them), and the input's whole text as one numeral.
void Check_Numerals(const std::string& text) {
  Check_Numeral(text, false);
  bool in_string = false;
  int checked = 0;
  for (size_t i = 0; i < text.size() && checked < 64; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    const size_t end = text.find_first_not_of("0123456789+-.eE", i);
    const std::string numeral = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    Check_Numeral(numeral, numeral.size() <= 4096);
    ++checked;
    i += numeral.size() - 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const KW_string text(reinterpret_cast<const char*>(data), size);
  Check_Pre_Scan(text);
  Check_Numerals(text);
  VItem first = VItem::Parse_JSON(text);
  const KW_string written = first.To_JSON();
  (void)first.To_JSON_Wide();
  if (first.Get_Type() != VItem::TYPE_ARRAY && first.Get_Type() != VItem::TYPE_OBJECT) return 0;
  VItem second = VItem::Parse_JSON(written);
  Check_Equal(first, second);
  return 0;
}
