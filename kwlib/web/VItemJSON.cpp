// JSON text for VItem: the writers (narrow and wide), the parse through json-parser and
// the conversion of its tree.
//
// Parsing first runs a linear scan of ours: json-parser accepts a trailing comma with
// strict settings, and the conversion of its tree recurses, so texts nesting deeper than
// MAX_JSON_DEPTH, or holding "," before "]" or "}", are refused before it sees them, and
// so are texts whose parse could take more than MAX_JSON_PARSE_MEMORY. The same scan
// refuses what JSON does not allow inside strings and numerals the parser would let
// through, and hands the parser a zero in place of each numeral it would refuse (an
// integer part past int64 before a fraction). The parser sums a numeral's digits and
// scales them, which misreads many of them, so every numeral's value is read from the
// original text with a correctly rounded conversion and put into the parser's tree, in
// the text's order, before the tree is converted.
#include <json-parser/json.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "KWCore/StringConvert.h"
#include "web/VItem.h"
#include "web/VItemJSON.h"

namespace {

// Shortest "%g"-style text from six significant digits up that reads back exactly.
void Append_Double(KW_string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  for (int precision = 6; precision <= 17; ++precision) {
    auto written = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, precision);
    double back = 0;
    std::from_chars(buffer, written.ptr, back);
    if (back == value || precision == 17) {
      out.append(buffer, written.ptr);
      return;
    }
  }
}

template <typename Char>
void Append_ASCII(std::basic_string<Char>& out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) out.push_back(Char(uint8_t(text[i])));
}

// The eight named escapes; other control characters as \u00XX so the text stays JSON.
template <typename Char>
void Append_Escaped(std::basic_string<Char>& out, const Char* text, size_t length) {
  static const char hex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < length; ++i) {
    const Char c = text[i];
    const char* escape = nullptr;
    switch (uint32_t(c)) {
      case 8: escape = "\\b"; break;
      case 9: escape = "\\t"; break;
      case 10: escape = "\\n"; break;
      case 12: escape = "\\f"; break;
      case 13: escape = "\\r"; break;
      case '"': escape = "\\\""; break;
      case '/': escape = "\\/"; break;
      case '\\': escape = "\\\\"; break;
      default: break;
    }
    if (escape) {
      Append_ASCII(out, escape, 2);
    } else if (std::make_unsigned_t<Char>(c) < 0x20) {
      const char code[6] = {'\\', 'u', '0', '0', hex[(uint32_t(c) >> 4) & 0xF], hex[uint32_t(c) & 0xF]};
      Append_ASCII(out, code, 6);
    } else {
      out.push_back(c);
    }
  }
}

// Text of narrow strings and keys, and of wide strings, in the writer's character type.
void Append_Narrow_Text(KW_string& out, const KW_string& text) { Append_Escaped(out, text.data(), text.size()); }
void Append_Wide_Text(KW_string& out, const KW_wstring& text) {
  KW_string utf8;
  Wide_To_UTF8(utf8, text);
  Append_Escaped(out, utf8.data(), utf8.size());
}
void Append_Narrow_Text(KW_wstring& out, const KW_string& text) {
  KW_wstring wide;
  UTF8_To_Wide(wide, text);
  Append_Escaped(out, wide.data(), wide.size());
}
void Append_Wide_Text(KW_wstring& out, const KW_wstring& text) { Append_Escaped(out, text.data(), text.size()); }

bool Is_String_Type(const VItem& value) {
  return value.Get_Type() == VItem::TYPE_STRING || value.Get_Type() == VItem::TYPE_WSTRING;
}

template <typename Char>
void Write_Value(std::basic_string<Char>& out, const VItem& value);

template <typename Char>
void Write_Quoted_If_String(std::basic_string<Char>& out, const VItem& value) {
  const bool quoted = Is_String_Type(value);
  if (quoted) out.push_back(Char('"'));
  Write_Value(out, value);
  if (quoted) out.push_back(Char('"'));
}

template <typename Char>
void Write_Value(std::basic_string<Char>& out, const VItem& value) {
  switch (value.Get_Type()) {
    case VItem::TYPE_NULL: Append_ASCII(out, "null", 4); return;
    case VItem::TYPE_BOOL:
      if (value.Bool_Value()) Append_ASCII(out, "true", 4);
      else Append_ASCII(out, "false", 5);
      return;
    case VItem::TYPE_INT64: {
      char buffer[24];
      auto written = std::to_chars(buffer, buffer + sizeof(buffer), value.Int64_Value());
      Append_ASCII(out, buffer, size_t(written.ptr - buffer));
      return;
    }
    case VItem::TYPE_DOUBLE: {
      KW_string text;
      Append_Double(text, value.Double_Value());
      Append_ASCII(out, text.data(), text.size());
      return;
    }
    case VItem::TYPE_STRING: Append_Narrow_Text(out, *value.String_Ptr()); return;
    case VItem::TYPE_WSTRING: Append_Wide_Text(out, *value.WString_Ptr()); return;
    case VItem::TYPE_ARRAY: {
      out.push_back(Char('['));
      bool first = true;
      for (const VItem& element : *value.Array_Ptr()) {
        if (element.Is_None()) continue;
        if (!first) out.push_back(Char(','));
        first = false;
        Write_Quoted_If_String(out, element);
      }
      out.push_back(Char(']'));
      return;
    }
    case VItem::TYPE_OBJECT: {
      out.push_back(Char('{'));
      bool first = true;
      for (const auto& [key, member] : *value.Object_Ptr()) {
        if (member.Is_None()) continue;
        if (!first) out.push_back(Char(','));
        first = false;
        out.push_back(Char('"'));
        Append_Narrow_Text(out, key);
        out.push_back(Char('"'));
        out.push_back(Char(':'));
        Write_Quoted_If_String(out, member);
      }
      out.push_back(Char('}'));
      return;
    }
    default: return;  // none and unknown codes write nothing
  }
}

}  // namespace

namespace {

int Hex_Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[at] (at the backslash); -1 when there is none.
int32_t Escaped_Unit(const char* text, size_t length, size_t at) {
  if (length - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = Hex_Digit(text[i]);
    if (digit < 0) return -1;
    unit = unit << 4 | digit;
  }
  return unit;
}

void Append_UTF8_4(KW_string& out, uint32_t code_point) {
  out += char(0xF0 | (code_point >> 18));
  out += char(0x80 | ((code_point >> 12) & 0x3F));
  out += char(0x80 | ((code_point >> 6) & 0x3F));
  out += char(0x80 | (code_point & 0x3F));
}

bool Is_Short_Escape(char c) {
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    default: return false;
  }
}

// Bytes of the UTF-8 sequence at text[at] (a byte from 0x80 up), or 0 when it is none:
// a stray continuation byte, a cut sequence, an overlong form, an encoded surrogate or
// a code point past U+10FFFF.
size_t UTF8_Sequence_Length(const char* text, size_t length, size_t at) {
  const uint8_t lead = uint8_t(text[at]);
  size_t bytes = 0;
  uint8_t low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) bytes = 2;
  else if (lead == 0xE0) bytes = 3, low = 0xA0;
  else if (lead == 0xED) bytes = 3, high = 0x9F;
  else if (lead >= 0xE1 && lead <= 0xEF) bytes = 3;
  else if (lead == 0xF0) bytes = 4, low = 0x90;
  else if (lead == 0xF4) bytes = 4, high = 0x8F;
  else if (lead >= 0xF1 && lead <= 0xF3) bytes = 4;
  else return 0;
  if (length - at < bytes) return 0;
  const uint8_t second = uint8_t(text[at + 1]);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < bytes; ++k) {
    if ((uint8_t(text[at + k]) & 0xC0) != 0x80) return 0;
  }
  return bytes;
}

bool Is_JSON_Digit(char c) { return c >= '0' && c <= '9'; }

// Integer digits from which json-parser may overflow int64 and then refuse a fraction.
constexpr size_t PARSER_INTEGER_DIGITS = 19;

// Bytes from text[at] that may belong to a numeral: digits, signs, points and exponents.
size_t Numeral_Length(const char* text, size_t length, size_t at) {
  size_t end = at;
  while (end < length) {
    const char c = text[end];
    if (!Is_JSON_Digit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
    ++end;
  }
  return end - at;
}

// JSON's numeral: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool Is_JSON_Numeral(const char* text, size_t length) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < length && Is_JSON_Digit(text[i])) ++i;
    return i - start;
  };
  if (i < length && text[i] == '-') ++i;
  if (i < length && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < length && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == length;
}

// Power of ten of a numeral's first non-zero digit (clamped far past any double's): its
// sign tells a numeral too small for a double from one too large.
int64_t Decimal_Exponent(const char* text, size_t length) {
  constexpr int64_t CLAMP = int64_t(1) << 40;
  size_t i = text[0] == '-' ? 1 : 0;
  int64_t place = 0;  // the first non-zero digit's power of ten before the exponent
  bool found = false;
  size_t integer_digits = 0;
  while (i < length && Is_JSON_Digit(text[i])) {
    if (!found && text[i] != '0') found = true, place = 0;
    if (found) ++integer_digits;
    ++i;
  }
  if (found) place = int64_t(std::min<size_t>(integer_digits, size_t(CLAMP))) - 1;
  if (i < length && text[i] == '.') {
    ++i;
    int64_t position = 0;
    while (i < length && Is_JSON_Digit(text[i])) {
      ++position;
      if (!found && text[i] != '0') found = true, place = -std::min(position, CLAMP);
      ++i;
    }
  }
  int64_t exponent = 0;
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < length && text[i] == '-';
    if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < length && Is_JSON_Digit(text[i])) {
      exponent = std::min(exponent * 10 + (text[i] - '0'), CLAMP);
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  return place + exponent;
}

}  // namespace

JSONNumeralRead Read_JSON_Numeral(const char* text, size_t length, int64_t& integer, double& real) {
  if (!Is_JSON_Numeral(text, length)) return JSONNumeralRead::INVALID;
  const char* end = text + length;
  if (std::find_if(text, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
    if (std::from_chars(text, end, integer).ec == std::errc()) return JSONNumeralRead::INTEGER;
  }
  const auto read = std::from_chars(text, end, real, std::chars_format::general);
  if (read.ec == std::errc() && read.ptr == end) return JSONNumeralRead::REAL;
  if (read.ec != std::errc::result_out_of_range || Decimal_Exponent(text, length) >= 0)
    return JSONNumeralRead::TOO_LARGE;
  real = text[0] == '-' ? -0.0 : 0.0;  // below the smallest subnormal's half
  return JSONNumeralRead::REAL;
}

namespace {

// Puts each numeral's value, read from the original text, into the parser's tree, whose
// numbers are the parser's readings of the same numerals (or the pre-scan's zeros), in
// the text's order. False when a numeral is past the largest double, or the numbers and
// numerals do not pair up.
bool Read_Numerals(json_value* root, const char* text, size_t length) {
  size_t at = 0;
  auto next_numeral = [&](size_t& begin, size_t& count) {
    bool in_string = false;
    for (; at < length; ++at) {
      const char c = text[at];
      if (in_string) {
        if (c == '\\') ++at;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '-' || Is_JSON_Digit(c)) {
        begin = at;
        count = Numeral_Length(text, length, at);
        at += count;
        return true;
      }
    }
    return false;
  };
  auto is_number = [](const json_value* value) { return value->type == json_integer || value->type == json_double; };
  auto assign = [&](json_value* number) {
    size_t begin = 0, count = 0;
    if (!next_numeral(begin, count)) return false;
    int64_t integer = 0;
    double real = 0;
    switch (Read_JSON_Numeral(text + begin, count, integer, real)) {
      case JSONNumeralRead::INTEGER:
        number->type = json_integer;
        number->u.integer = integer;
        return true;
      case JSONNumeralRead::REAL:
        number->type = json_double;
        number->u.dbl = real;
        return true;
      default: return false;
    }
  };
  std::vector<std::pair<json_value*, unsigned>> pending;
  if (is_number(root)) {
    if (!assign(root)) return false;
  } else if (root->type == json_array || root->type == json_object) {
    pending.emplace_back(root, 0);
  }
  while (!pending.empty()) {
    auto& [container, next] = pending.back();
    const bool array = container->type == json_array;
    if (next == (array ? container->u.array.length : container->u.object.length)) {
      pending.pop_back();
      continue;
    }
    json_value* child = array ? container->u.array.values[next] : container->u.object.values[next].value;
    ++next;
    if (child->type == json_array || child->type == json_object) {
      pending.emplace_back(child, 0);
    } else if (is_number(child) && !assign(child)) {
      return false;
    }
  }
  size_t begin = 0, count = 0;
  return !next_numeral(begin, count);
}

}  // namespace


bool JSON_Pre_Scan(const char* text, size_t length, KW_string* decoded, JSONTextMeasure* measure) {
  if (decoded != nullptr) decoded->clear();
  size_t copied = 0;  // text before this is in *decoded once something was rewritten
  auto copy_up_to = [&](size_t at) {
    if (decoded->empty()) decoded->reserve(length);
    decoded->append(text + copied, at - copied);
  };
  int depth = 0, deepest = 0;
  // Each value but the text's first follows a "," or opens a container's contents; a
  // member has one ":"; a string's bytes bound what it decodes to.
  size_t commas = 0, colons = 0, opens = 0, strings = 0, string_bytes = 0;
  auto memory = [&] {
    const size_t values = 1 + commas + opens;
    return values * (sizeof(json_value) + JSON_VALUE_EXTRA + sizeof(json_value*)) +
           colons * sizeof(json_object_entry) + string_bytes + strings;
  };
  bool in_string = false;
  bool after_comma = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        // The count only grows: a text past the bound is refused here, before more of
        // it is copied into *decoded.
        if (memory() > MAX_JSON_PARSE_MEMORY) return false;
        continue;
      }
      if (uint8_t(c) < 0x20) return false;  // a raw control character
      if (uint8_t(c) >= 0x80) {
        const size_t bytes = UTF8_Sequence_Length(text, length, i);
        if (bytes == 0) return false;  // not UTF-8
        string_bytes += bytes;
        i += bytes - 1;
        continue;
      }
      ++string_bytes;
      if (c != '\\') continue;
      if (i + 1 == length) continue;  // the text ends inside the string: the parser refuses it
      if (text[i + 1] != 'u') {
        if (!Is_Short_Escape(text[i + 1])) return false;
        ++i;
        ++string_bytes;
        continue;
      }
      const int32_t unit = Escaped_Unit(text, length, i);
      if (unit < 0) return false;  // "\u" without four hex digits
      if (unit < 0xD800 || unit > 0xDFFF) {
        ++i;  // the parser decodes the rest of it as any other byte
        ++string_bytes;
        continue;
      }
      const int32_t low = Escaped_Unit(text, length, i + 6);
      if (unit > 0xDBFF || low < 0xDC00 || low > 0xDFFF) return false;  // unpaired
      if (decoded != nullptr) {
        copy_up_to(i);
        Append_UTF8_4(*decoded, 0x10000 + (uint32_t(unit - 0xD800) << 10) + uint32_t(low - 0xDC00));
        copied = i + 12;
      }
      i += 11;
      string_bytes += 11;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t numeral = Numeral_Length(text, length, i);
      if (!Is_JSON_Numeral(text + i, numeral)) return false;
      // The parser refuses an integer part past int64 before a fraction; it takes every
      // other numeral, whatever value it makes of it. The numerals it would refuse, and
      // only those, so that a text is seldom copied, become a zero it reads instead.
      const size_t sign = c == '-' ? 1 : 0;
      const size_t integer_digits =
          size_t(std::find_if(text + i + sign, text + i + numeral, [](char d) { return !Is_JSON_Digit(d); }) -
                 (text + i + sign));
      if (decoded != nullptr && integer_digits >= PARSER_INTEGER_DIGITS) {
        copy_up_to(i);
        *decoded += '0';
        decoded->append(numeral - 1, ' ');
        copied = i + numeral;
      }
      i += numeral - 1;
      after_comma = false;
      continue;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': continue;
      case '"':
        in_string = true;
        ++strings;
        break;
      case '[': case '{':
        if (++depth > MAX_JSON_DEPTH) return false;
        deepest = std::max(deepest, depth);
        ++opens;
        if (memory() > MAX_JSON_PARSE_MEMORY) return false;
        break;
      case ']': case '}':
        if (after_comma) return false;
        --depth;
        break;
      case ',':
        ++commas;
        if (memory() > MAX_JSON_PARSE_MEMORY) return false;
        break;
      case ':': ++colons; break;
      default: break;
    }
    after_comma = c == ',';
  }
  const size_t total = memory();
  if (total > MAX_JSON_PARSE_MEMORY) return false;
  if (decoded != nullptr && copied > 0) decoded->append(text + copied, length - copied);
  if (measure != nullptr) *measure = {deepest, total};
  return true;
}

KW_string VItem::To_JSON() const {
  KW_string out;
  Write_Value(out, *this);
  return out;
}

KW_wstring VItem::To_JSON_Wide() const {
  KW_wstring out;
  Write_Value(out, *this);
  return out;
}

namespace {

// Bytes the parser holds through the counting allocator, and the most at once.
struct ParseCounter {
  size_t Held = 0;
  size_t Peak = 0;
};

// Each block carries its size in front, keeping malloc's alignment.
constexpr size_t COUNTED_HEADER = 16;

void* Counted_Alloc(size_t size, int zero, void* user) {
  void* block = zero != 0 ? std::calloc(1, size + COUNTED_HEADER) : std::malloc(size + COUNTED_HEADER);
  if (block == nullptr) return nullptr;
  *static_cast<size_t*>(block) = size;
  auto* counter = static_cast<ParseCounter*>(user);
  counter->Held += size;
  counter->Peak = std::max(counter->Peak, counter->Held);
  return static_cast<char*>(block) + COUNTED_HEADER;
}

void Counted_Free(void* pointer, void* user) {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - COUNTED_HEADER;
  static_cast<ParseCounter*>(user)->Held -= *static_cast<size_t*>(block);
  std::free(block);
}

// The parser frees what it built when an allocation fails, and crashes doing so for an
// array whose slots it could not allocate: its own memory limit stays off, the pre-scan
// keeps the parse within MAX_JSON_PARSE_MEMORY instead.
json_settings Parse_Settings(ParseCounter* counter) {
  json_settings settings{};
  settings.max_memory = 0;
  settings.settings = 0;  // strict: no comments
  settings.value_extra = JSON_VALUE_EXTRA;
  if (counter != nullptr) {
    settings.mem_alloc = &Counted_Alloc;
    settings.mem_free = &Counted_Free;
    settings.user_data = counter;
  }
  return settings;
}

json_value* Parse_Text(const char* text, size_t length) {
  json_settings settings = Parse_Settings(nullptr);
  char error[128] = {};
  return json_parse_ex(&settings, text, length, error);
}

int Tree_Depth(const json_value* root) {
  int deepest = 0;
  std::vector<std::pair<const json_value*, int>> pending{{root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (value->type == json_array) {
      deepest = std::max(deepest, depth + 1);
      for (unsigned i = 0; i < value->u.array.length; ++i) pending.emplace_back(value->u.array.values[i], depth + 1);
    } else if (value->type == json_object) {
      deepest = std::max(deepest, depth + 1);
      for (unsigned i = 0; i < value->u.object.length; ++i) pending.emplace_back(value->u.object.values[i].value, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

JSONTextMeasure Measure_JSON_Parse(const char* text, size_t length, bool& parsed) {
  ParseCounter counter;
  json_settings settings = Parse_Settings(&counter);
  char error[128] = {};
  json_value* tree = json_parse_ex(&settings, text, length, error);
  parsed = tree != nullptr;
  if (tree == nullptr) return {0, counter.Peak};
  const int depth = Tree_Depth(tree);
  json_value_free_ex(&settings, tree);
  return {depth, counter.Peak};
}

VItem VItem::Parse_JSON(const char* text) {
  return text != nullptr ? Parse_JSON(text, strlen(text)) : VItem();
}

VItem VItem::Parse_JSON(const char* text, size_t length) {
  VItem result;
  if (!text) return result;
  length = strnlen(text, length);
  if (length == 0) return result;
  json_value* parsed = nullptr;
  {
    KW_string decoded;  // released before the conversion
    if (!JSON_Pre_Scan(text, length, &decoded)) return result;
    parsed = decoded.empty() ? Parse_Text(text, length) : Parse_Text(decoded.data(), decoded.size());
  }
  if (!parsed) return result;
  if (!Read_Numerals(parsed, text, length)) {
    json_value_free(parsed);
    return result;
  }
  VItem converted;
  converted.Take_From_JSON_Value(parsed);
  json_value_free(parsed);
  result.Take(converted);
  return result;
}

// Set_From_JSON_Value that frees each child's subtree as soon as it is converted, so the
// parser's tree shrinks while ours grows and the two are never held whole together.
// value's containers are left empty; the caller frees value itself.
void VItem::Take_From_JSON_Value(_json_value* value) {
  Clear();
  switch (value->type) {
    case json_object: {
      Become_Object();
      auto& object = value->u.object;
      Payload.Object->reserve(object.length);
      for (unsigned i = 0; i < object.length; ++i) {
        json_object_entry& entry = object.values[i];
        // Names end at their first zero; the first of equal names stays.
        auto [slot, added] = Payload.Object->try_emplace(KW_string(entry.name));
        if (added) slot->second.Take_From_JSON_Value(entry.value);
        json_value_free(entry.value);
      }
      object.length = 0;  // the names live in the entries' block, freed with value
      return;
    }
    case json_array: {
      Become_Array();
      auto& array = value->u.array;
      Payload.Array->reserve(array.length);
      for (unsigned i = 0; i < array.length; ++i) {
        Payload.Array->emplace_back().Take_From_JSON_Value(array.values[i]);
        json_value_free(array.values[i]);
      }
      array.length = 0;
      return;
    }
    default: Set_From_JSON_Value(value); return;
  }
}

void VItem::Set_From_JSON_Value(const _json_value* value) {
  Clear();
  if (!value) return;
  switch (value->type) {
    case json_object: {
      Become_Object();
      for (unsigned i = 0; i < value->u.object.length; ++i) {
        const json_object_entry& entry = value->u.object.values[i];
        // Names end at their first zero; the first of equal names stays.
        auto [slot, added] = Payload.Object->try_emplace(KW_string(entry.name));
        if (added) slot->second.Set_From_JSON_Value(entry.value);
      }
      return;
    }
    case json_array: {
      Become_Array();
      Payload.Array->reserve(value->u.array.length);
      for (unsigned i = 0; i < value->u.array.length; ++i)
        Payload.Array->emplace_back().Set_From_JSON_Value(value->u.array.values[i]);
      return;
    }
    case json_integer: Set_Int64(value->u.integer); return;
    case json_double: Set_Double(value->u.dbl); return;
    case json_string: Set_String(value->u.string.ptr); return;
    case json_boolean: Set_Bool(value->u.boolean != 0); return;
    case json_null: Set_Null(); return;
    default: return;
  }
}

namespace {
// Builds the value a parser node becomes through the add and append operations.
bool Build_From_JSON_Value(const json_value* value, VItem& out) {
  switch (value ? value->type : json_none) {
    case json_object:
      out.Set_Object(VItemMap());
      for (unsigned i = 0; i < value->u.object.length; ++i)
        out.Add_Member_From_JSON_Value(value->u.object.values[i].name, value->u.object.values[i].value);
      return true;
    case json_array:
      out.Set_Array(VItemArray());
      for (unsigned i = 0; i < value->u.array.length; ++i) out.Push_From_JSON_Value(value->u.array.values[i]);
      return true;
    case json_integer: out.Set_Int64(value->u.integer); return true;
    case json_double: out.Set_Double(value->u.dbl); return true;
    case json_string: out.Set_String(value->u.string.ptr); return true;
    case json_boolean: out.Set_Bool(value->u.boolean != 0); return true;
    default: return false;  // null becomes none, which the add and append refuse
  }
}
}  // namespace

bool VItem::Add_Member_From_JSON_Value(const KW_string& key, const _json_value* value) {
  VItem built;
  Build_From_JSON_Value(value, built);
  return Add_Member(key, built);
}

bool VItem::Push_From_JSON_Value(const _json_value* value) {
  VItem built;
  Build_From_JSON_Value(value, built);
  return Push_Back(built);
}
