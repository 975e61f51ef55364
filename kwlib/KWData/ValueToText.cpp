// Value-to-text converters (see ValueToText.h).
#include "KWData/ValueToText.h"

#include <locale.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/Format.h"

namespace {

// Every integer form fits: the longest, the largest uint64_t, has 20 digits plus the terminator.
// Only "%f" can outgrow this, as with FLT_MAX, whose text has 46 characters.
constexpr size_t SCALAR_BUFFER = 32;
// Room for three floats of up to 20 characters each with their two blanks (62) and the terminator;
// longer vectors take the second path of Format_Text.
constexpr size_t VECTOR_BUFFER = 64;

// Formats into a buffer of the given size; a text that does not fit is formatted again
// at its full length. The result is taken as a C string, so "%c" of 0 gives "".
template <size_t Size>
void Format_Text(KW_string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The "C" locale on this thread while a text is formatted: a decimal comma locale would
// write 0,500000, which no reader of these texts takes for a half.
class FormatInCLocale {
 public:
  // uselocale returns the locale it replaces, so one call both switches the thread and saves what
  // the destructor puts back.
  FormatInCLocale() : Previous(uselocale(C_Locale())) {}
  ~FormatInCLocale() { uselocale(Previous); }
  FormatInCLocale(const FormatInCLocale&) = delete;
  FormatInCLocale& operator=(const FormatInCLocale&) = delete;

 private:
  static locale_t C_Locale() {
    // Made once, on the first use, and kept for the life of the process, since any thread may be
    // formatting with it.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
  }
  locale_t Previous;
};

template <size_t Size>
void Format_Text(KW_string& out, const char* format, ...) {
  // Declared before any formatting so that the measuring and the writing pass run in the same
  // locale as the first; each return restores the old one.
  const FormatInCLocale c_locale;
  char buffer[Size];
  va_list args;
  va_start(args, format);
  // A negative result sends the text to the slower path below.
  const int written = Format_String_V(buffer, Size, format, args);
  va_end(args);
  if (written >= 0) {
    out = buffer;
    return;
  }
  // A va_list is used up by the call that reads it, so each pass starts the arguments afresh.
  va_start(args, format);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A formatting error leaves an empty text, not the caller's old one; the converters still answer
  // true.
  if (needed < 0) {
    out.clear();
    return;
  }
  // vsnprintf counts without the terminator, hence the extra byte: 46 characters need 47.
  std::vector<char> large(size_t(needed) + 1);
  va_start(args, format);
  std::vsnprintf(large.data(), large.size(), format, args);
  va_end(args);
  out = large.data();
}

bool Floats_To_Text(float x, float y, KW_string& out) {
  Format_Text<VECTOR_BUFFER>(out, "%f %f", double(x), double(y));
  return true;
}

bool Floats_To_Text(float x, float y, float z, KW_string& out) {
  Format_Text<VECTOR_BUFFER>(out, "%f %f %f", double(x), double(y), double(z));
  return true;
}

}  // namespace

bool Value_To_Text(const float* value, KW_string& out) {
  Format_Text<SCALAR_BUFFER>(out, "%f", double(*value));
  return true;
}

bool Value_To_Text(const double* value, KW_string& out) {
  Format_Text<SCALAR_BUFFER>(out, "%f", *value);
  return true;
}

bool Value_To_Text(const uint32_t* value, KW_string& out) {
  Format_Text<SCALAR_BUFFER>(out, "%u", *value);
  return true;
}

bool Value_To_Text(const int32_t* value, KW_string& out) {
  Format_Text<SCALAR_BUFFER>(out, "%d", *value);
  return true;
}

bool Value_To_Text(const uint16_t* value, KW_string& out) {
  Format_Text<SCALAR_BUFFER>(out, "%u", unsigned(*value));
  return true;
}

bool Value_To_Text(const int16_t* value, KW_string& out) {
  Format_Text<SCALAR_BUFFER>(out, "%d", int(*value));
  return true;
}

bool Value_To_Text(const uint8_t* value, KW_string& out) {
  Format_Text<SCALAR_BUFFER>(out, "%c", int(*value));
  return true;
}

bool Value_To_Text(const int8_t* value, KW_string& out) {
  // "%c" turns its int into an unsigned char, so a negative value gives the byte with the same
  // bits: -1 gives 0xFF.
  Format_Text<SCALAR_BUFFER>(out, "%c", int(*value));
  return true;
}

bool Value_To_Text(const uint64_t* value, KW_string& out) {
  Format_Text<SCALAR_BUFFER>(out, "%" PRIu64, *value);
  return true;
}

bool Value_To_Text(const bool* value, KW_string& out) {
  Format_Text<SCALAR_BUFFER>(out, "%s", *value ? "true" : "false");
  return true;
}

bool Value_To_Text(const Vector2* value, KW_string& out) { return Floats_To_Text(value->X, value->Y, out); }

bool Value_To_Text(const Vector3* value, KW_string& out) {
  return Floats_To_Text(value->X, value->Y, value->Z, out);
}

bool Value_To_Text(const Facing* value, KW_string& out) {
  return Floats_To_Text(value->X, value->Y, value->Z, out);
}

bool Value_To_Text(const Circle* value, KW_string& out) {
  return Floats_To_Text(value->Center.X, value->Center.Y, value->Radius, out);
}

bool Value_To_Text(const KW_string* value, KW_string& out) {
  out = *value;
  return true;
}

bool Value_To_Text(const NameRefClass* value, KW_string& out) {
  out = value->Get_String();
  return true;
}
