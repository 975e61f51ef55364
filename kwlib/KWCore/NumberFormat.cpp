/*
 * Turns integers, time spans and metric values into text, and maps numbers from one range onto
 * another. The integer overloads all end in Format_Magnitude, which reads the language held in
 * g_language, the only shared state. Time spans send their hours through the same path, so a
 * language change alters those too. Metric texts go through streams fixed to the classic locale
 * and ignore the language. Number and metric functions replace the output string, while time spans
 * append to it.
 */
#include "KWCore/NumberFormat.h"

#include <cmath>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <initializer_list>
#include <locale>
#include <sstream>


namespace {

// Relaxed access is enough because no other data is published along with this value.
std::atomic<int32_t> g_language{NUMBER_FORMAT_LANGUAGE_ENGLISH};

bool Uses_Period_Separator(int32_t language) { return language >= 3 && language <= 5; }

// Groups the magnitude's digits by three; negative adds the sign.
bool Format_Magnitude(uint64_t magnitude, bool negative, KW_wstring& out) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
  (void)ec;  // 24 characters hold every 64-bit value
  const size_t count = size_t(end - digits);
  const char separator = Uses_Period_Separator(Get_Number_Format_Language()) ? '.' : ',';
  // The longest text is 20 digits, 6 separators and a sign, 27 characters; no terminator is needed
  // because assign takes a range.
  char grouped[32];
  size_t length = 0;
  if (negative) grouped[length++] = '-';
  for (size_t i = 0; i < count; ++i) {
    // count - i is the number of digits still to write. For 1234567 it is 6 at i = 1 and 3 at i =
    // 4, giving 1,234,567. The i > 0 test keeps 123456 from starting with a separator.
    if (i > 0 && (count - i) % 3 == 0) grouped[length++] = separator;
    grouped[length++] = digits[i];
  }
  out.assign(grouped, grouped + length);  // ASCII: one unit per byte
  return true;
}

template <typename T>
void Stream_Value(KW_string& out, const T& value) {
  std::ostringstream stream;
  // A new stream takes the global locale, which could bring its own grouping or decimal mark.
  // Precision stays at the default six significant digits, so 1234567.0 becomes 1.23457e+06.
  stream.imbue(std::locale::classic());
  stream << value;
  out = stream.str();
}

// "(" a "," b ... ")".
void Stream_Tuple(KW_string& out, std::initializer_list<float> values) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  // The opening bracket is written as the first value's separator, so the list must not be empty.
  const char* separator = "(";
  for (float value : values) {
    stream << separator << value;
    separator = ",";
  }
  stream << ')';
  out = stream.str();
}

// Pads by text length, not by value: 5 becomes 05, while -8 already has two characters and stays
// as it is.
void Append_Two_Digits(KW_wstring& out, int32_t value) {
  const std::string text = std::to_string(value);
  if (text.size() == 1) out += u'0';
  out.append(text.begin(), text.end());
}

}  // namespace

void Set_Number_Format_Language(int32_t language_type) {
  g_language.store(language_type, std::memory_order_relaxed);
}

int32_t Get_Number_Format_Language() { return g_language.load(std::memory_order_relaxed); }

bool Format_Number_With_Separators(int64_t value, KW_wstring& out) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN defined: it wraps to 2^63, which int64_t
  // cannot hold.
  const uint64_t magnitude = negative ? 0 - uint64_t(value) : uint64_t(value);
  return Format_Magnitude(magnitude, negative, out);
}

bool Format_Number_With_Separators(uint64_t value, KW_wstring& out) {
  return Format_Magnitude(value, false, out);
}

bool Format_Number_With_Separators(int32_t value, KW_wstring& out) {
  return Format_Number_With_Separators(int64_t(value), out);
}

bool Format_Number_With_Separators(uint32_t value, KW_wstring& out) {
  // The cast selects the int64_t overload, which holds every uint32_t value; without it the
  // function would call itself.
  return Format_Number_With_Separators(int64_t(value), out);
}

bool Format_Time_Span(int32_t seconds, KW_wstring& out, bool always_hours, bool pad_minutes) {
  // The single-precision step can round the largest values past int32: keep 64 bits.
  int64_t s = int64_t(float(seconds) + 0.5f);
  const int64_t hours = s / 3600;
  // Division truncates toward zero, so a negative span never has hours above 0. Unless
  // always_hours is set, it stays whole in the minutes: INT32_MIN gives -35791394:-8.
  if (hours > 0 || always_hours) {
    // The number formatter replaces its output, so hours need their own string or the text already
    // in out would be lost.
    KW_wstring hours_text;
    Format_Number_With_Separators(hours, hours_text);
    out += hours_text;
    out += u':';
    s -= hours * 3600;
  }
  const std::string minutes = std::to_string(s / 60);
  if (pad_minutes && minutes.size() == 1) out += u'0';
  out.append(minutes.begin(), minutes.end());
  out += u':';
  Append_Two_Digits(out, int32_t(s % 60));
  return true;
}

bool Format_Time_Span_Hundredths(float seconds, KW_wstring& out, bool always_hours,
                                 bool pad_minutes, bool always_hundredths) {
  // NaN and infinities fail every comparison; whole seconds must fit the int32 argument.
  const double whole_seconds = std::trunc(double(seconds));
  // The limits are compared in double because INT32_MAX as a float rounds up to 2^31, which would
  // then pass. Testing before the first append leaves out untouched on failure.
  if (!(whole_seconds >= double(INT32_MIN) && whole_seconds <= double(INT32_MAX))) return false;
  const int32_t whole = int32_t(whole_seconds);
  if (!Format_Time_Span(whole, out, always_hours, pad_minutes)) return false;
  // The small addition lifts fractions stored just below their decimal value: 5.1f is about
  // 5.0999999, which would otherwise truncate to 9 hundredths instead of 10.
  const int32_t hundredths = int32_t((double(seconds - float(whole)) + 0.0001) * 100.0);
  if (hundredths == 0 && !always_hundredths) return true;
  out += u':';
  Append_Two_Digits(out, hundredths);
  return true;
}

// The three character types give one character, not a number: 65 becomes A.
void Metric_Value_To_String(KW_string& out, char value) { out.assign(1, value); }
void Metric_Value_To_String(KW_string& out, signed char value) { out.assign(1, char(value)); }
void Metric_Value_To_String(KW_string& out, unsigned char value) { out.assign(1, char(value)); }
void Metric_Value_To_String(KW_string& out, short value) { Stream_Value(out, value); }
void Metric_Value_To_String(KW_string& out, unsigned short value) { Stream_Value(out, value); }
void Metric_Value_To_String(KW_string& out, int value) { Stream_Value(out, value); }
void Metric_Value_To_String(KW_string& out, unsigned int value) { Stream_Value(out, value); }
void Metric_Value_To_String(KW_string& out, long value) { Stream_Value(out, value); }
void Metric_Value_To_String(KW_string& out, unsigned long value) { Stream_Value(out, value); }
void Metric_Value_To_String(KW_string& out, long long value) { Stream_Value(out, value); }
void Metric_Value_To_String(KW_string& out, unsigned long long value) {
  Stream_Value(out, value);
}
void Metric_Value_To_String(KW_string& out, float value) { Stream_Value(out, value); }
void Metric_Value_To_String(KW_string& out, double value) { Stream_Value(out, value); }

void Metric_Value_To_String(KW_string& out, const std::pair<float, float>& value) {
  Stream_Tuple(out, {value.first, value.second});
}

void Metric_Value_To_String(KW_string& out, const std::tuple<float, float, float>& value) {
  Stream_Tuple(out, {std::get<0>(value), std::get<1>(value), std::get<2>(value)});
}

double Remap_Value(double value, double a, double b, double c, double d, bool clamp) {
  const double lo = std::min(a, b), hi = std::max(a, b);
  const double out_lo = std::min(c, d), out_hi = std::max(c, d);
  // Also keeps the division below from dividing by zero.
  if (lo == hi) return out_lo;
  if (clamp) {
    if (value < lo) return out_lo;
    if (value > hi) return out_hi;
  }
  // Without clamping this extrapolates: 15 from 0..10 onto 100..200 gives 250. Both ranges were
  // sorted, so swapped ends do not reverse the direction.
  return out_lo + (out_hi - out_lo) * (value - lo) / (hi - lo);
}

float Remap_Value(float value, float a, float b, float c, float d, bool /*clamp*/) {
  const float lo = std::min(a, b), hi = std::max(a, b);
  const float out_lo = std::min(c, d), out_hi = std::max(c, d);
  if (lo == hi) return out_lo;
  value = std::clamp(value, lo, hi);
  return out_lo + (out_hi - out_lo) * (value - lo) / (hi - lo);
}

int32_t Remap_Value(int32_t value, int32_t a, int32_t b, int32_t c, int32_t d, bool /*clamp*/) {
  const int32_t lo = std::min(a, b), hi = std::max(a, b);
  const int32_t out_lo = std::min(c, d), out_hi = std::max(c, d);
  if (lo == hi) return out_lo;
  // Clamping first keeps value - lo from going negative, which the unsigned product below relies
  // on.
  value = std::clamp(value, lo, hi);
  // The scaled offset truncated exactly: differences in 64 bits (ranges may span all of
  // int32), their product below 2^64. A fraction rounded in double and scaled back can
  // fall just short of a whole number (15 of 0 .. 22 onto 0 .. 22 would give 14).
  const uint64_t scaled = uint64_t(int64_t(value) - lo) * uint64_t(int64_t(out_hi) - out_lo);
  const int64_t offset = int64_t(scaled / uint64_t(int64_t(hi) - lo));
  // The sum needs 64 bits, as offset can reach 2^32 - 1. Truncation applies to the offset, so
  // negative results round down: 5 of 0..10 onto all of int32 gives -2147483648 + 2147483647 = -1.
  return int32_t(std::clamp<int64_t>(int64_t(out_lo) + offset, out_lo, out_hi));
}
