// Text forms of chunk values, shared by the XML writer and the XML reader.
//
// Numbers are written and read in the "C" locale whatever the process locale: floats
// as printf's "%f" (six decimals), integers in decimal. "%f" keeps six decimals and no
// more, so a float reads back exactly only when it is a whole number or its decimals
// end within six places: 0.1f is written 0.100000 (which reads 0.1f again), 1e-7f and
// any magnitude under 5e-7 is written 0.000000 (-0.000000 when negative) and reads 0,
// 1.234567891f is written 1.234568 and reads the float nearest that. Large floats lose
// nothing: 3.4028235e38f is written with all its 39 digits. Infinities and NaN are
// written inf, -inf, nan and read back as such. The readers follow the C
// functions the XML form was defined with: Parse_Int_Text as atoi (white space, a
// sign, decimal digits; nothing is 0), Parse_Float_Text as atof, Scan_Floats and
// Scan_Ints as sscanf with blank-separated "%f" / "%i" (fields not matched keep their
// value). Values beyond a type's range saturate instead of being undefined.
//
// Thread safety: pure functions.
#pragma once

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/Types.h"

namespace ChunkFile {

inline void Append_Float_Text(KW_string& out, float value) {
  char buffer[64];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof buffer, double(value), std::chars_format::fixed, 6);
  out.append(buffer, result.ec == std::errc() ? size_t(result.ptr - buffer) : 0);
}

inline void Append_Int_Text(KW_string& out, int64_t value) {
  char buffer[24];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, size_t(result.ptr - buffer));
}

inline void Append_UInt_Text(KW_string& out, uint64_t value) {
  char buffer[24];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, size_t(result.ptr - buffer));
}

// "%8.8X" of a 32-bit value.
inline void Append_Hex32_Text(KW_string& out, uint32_t value) {
  static const char DIGITS[] = "0123456789ABCDEF";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(DIGITS[(value >> shift) & 0xF]);
}

// An element's text: &, < and > become entities (the reader decodes them).
inline void Append_Escaped_Text(KW_string& out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(text[i]); break;
    }
  }
}

// An attribute's value between double quotes: &, < and " become entities.
inline void Append_Escaped_Attribute(KW_string& out, const char* text) {
  for (; *text != 0; ++text) {
    switch (*text) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(*text); break;
    }
  }
}

inline bool Is_Text_Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline const char* Skip_Text_Space(const char* text) {
  while (Is_Text_Space(*text)) ++text;
  return text;
}

// atoi: leading white space, a sign, decimal digits; 0 when there are none. Saturates
// at the 64-bit range; callers keep the low bits of their width.
inline int64_t Parse_Int_Text(const char* text) {
  if (text == nullptr) return 0;
  errno = 0;
  const long long value = std::strtoll(Skip_Text_Space(text), nullptr, 10);
  return int64_t(value);
}

// A 64-bit text: with a leading '-' (after white space) signed, else unsigned, so
// values above INT64_MAX keep their bits.
inline uint64_t Parse_Int64_Text(const char* text) {
  if (text == nullptr) return 0;
  text = Skip_Text_Space(text);
  if (*text == '-') return uint64_t(int64_t(std::strtoll(text, nullptr, 10)));
  if (*text == '+') ++text;
  if (*text < '0' || *text > '9') return 0;
  return uint64_t(std::strtoull(text, nullptr, 10));
}

// One "%f" field at text (white space first); false when none. Moves text past it.
inline bool Scan_Float_Field(const char*& text, float& value) {
  const char* start = Skip_Text_Space(text);
  const char* p = start;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  float parsed = 0.0f;
  const std::from_chars_result result = std::from_chars(p, p + std::strlen(p), parsed);
  if (result.ptr == p) return false;
  // Out of range: from_chars leaves the value alone; saturate as strtof would, reading
  // the text's magnitude in the C locale (a decimal comma locale would stop strtod at
  // the point and take 1.5e50 for 1).
  if (result.ec == std::errc::result_out_of_range) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const double wide = strtod_l(p, nullptr, c_locale);
    parsed = wide > 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
  }
  value = negative ? -parsed : parsed;
  text = result.ptr;
  return true;
}

// atof: 0 when there is no number.
inline float Parse_Float_Text(const char* text) {
  float value = 0.0f;
  if (text != nullptr && !Scan_Float_Field(text, value)) value = 0.0f;
  return value;
}

// sscanf with n blank-separated "%f": fields from the first one not matched keep
// their value. Answers the fields matched.
inline int32_t Scan_Floats(const char* text, float* values, int32_t n) {
  if (text == nullptr) return 0;
  for (int32_t i = 0; i < n; ++i)
    if (!Scan_Float_Field(text, values[i])) return i;
  return n;
}

// The same with "%i" (decimal, 0x hexadecimal or 0 octal, as strtol base 0); the
// low 32 bits are kept.
inline int32_t Scan_Ints(const char* text, int32_t* values, int32_t n) {
  if (text == nullptr) return 0;
  for (int32_t i = 0; i < n; ++i) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 0);
    if (end == text) return i;
    values[i] = int32_t(uint32_t(uint64_t(value)));
    text = end;
  }
  return n;
}

inline int32_t Hex_Digit_Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ChunkFile
