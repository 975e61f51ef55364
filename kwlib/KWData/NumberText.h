// Number parsing of data texts with the conventions the data files were written for:
// the C locale, and a 32-bit long. Strtol32 clamps to the int32 range; Strtoul32 clamps
// a magnitude above 0xFFFFFFFF to 0xFFFFFFFF and negates a leading minus modulo 2^32.
// Each stores in end the first character not consumed (text itself when nothing
// converted, as strtol does).
#pragma once

#include <cstdint>

int32_t Strtol32(const char* text, const char** end);
uint32_t Strtoul32(const char* text, const char** end);
int64_t Strtoi64(const char* text, const char** end);
uint64_t Strtoui64(const char* text, const char** end);
// strtod in the C locale, whatever the process locale is.
double Strtod_C(const char* text, const char** end);
// strtof in the C locale: the float nearest the text, rounded once (a float taken from
// Strtod_C's double is rounded twice and can land one float off, or on infinity just
// under the overflow bound).
float Strtof_C(const char* text, const char** end);
// atoi with the clamping of Strtol32.
int32_t Atoi32(const char* text);
