/*
 * Wraps the C library's locale-taking number parsers so that the process locale has no influence.
 * The 32-bit versions parse in 64 bits first and then narrow the result by their own rules, while
 * the others hand the library's result on. In each of them end may be null.
 */
#include "KWData/NumberText.h"

#include <cerrno>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace {

// Created at the first call and kept for the whole process; initialising a local static is
// thread-safe.
locale_t C_Locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return locale;
}

}  // namespace

int32_t Strtol32(const char* text, const char** end) {
  char* stop = nullptr;
  errno = 0;
  const long long value = strtoll_l(text, &stop, 10, C_Locale());
  if (end != nullptr) *end = stop;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return int32_t(value);
}

uint32_t Strtoul32(const char* text, const char** end) {
  // strtoull skips white space and the sign unseen, so the sign is looked up separately here.
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  char* stop = nullptr;
  errno = 0;
  const unsigned long long raw = strtoull_l(text, &stop, 10, C_Locale());
  // On overflow strtoull gives 2^64 - 1 even after a minus; undoing the negation would turn that
  // into 1, so only errno can tell.
  const bool overflow = errno == ERANGE;
  if (end != nullptr) *end = stop;
  // strtoull already negated a minus modulo 2^64: undo it for the magnitude.
  const unsigned long long magnitude = negative ? 0ull - raw : raw;
  if (overflow || magnitude > UINT32_MAX) return UINT32_MAX;
  // "-1" arrives as 2^64 - 1, has magnitude 1 and gives 0xFFFFFFFF.
  return negative ? uint32_t(0u - uint32_t(magnitude)) : uint32_t(magnitude);
}

int64_t Strtoi64(const char* text, const char** end) {
  char* stop = nullptr;
  const long long value = strtoll_l(text, &stop, 10, C_Locale());
  if (end != nullptr) *end = stop;
  return value;
}

uint64_t Strtoui64(const char* text, const char** end) {
  char* stop = nullptr;
  const unsigned long long value = strtoull_l(text, &stop, 10, C_Locale());
  if (end != nullptr) *end = stop;
  return value;
}

double Strtod_C(const char* text, const char** end) {
  char* stop = nullptr;
  const double value = strtod_l(text, &stop, C_Locale());
  if (end != nullptr) *end = stop;
  return value;
}

float Strtof_C(const char* text, const char** end) {
  char* stop = nullptr;
  const float value = strtof_l(text, &stop, C_Locale());
  if (end != nullptr) *end = stop;
  return value;
}

int32_t Atoi32(const char* text) { return Strtol32(text, nullptr); }
