// Number texts for display: integers with thousands separators in the current
// language, time spans, the stream texts of metric values, and a linear remap.
//
// Grouping is our own: "," every three digits, no decimals (the English-neutral form);
// French, Spanish and Italian (language types 3, 4, 5) turn each "," into ".", every
// other language keeps ",". The language comes from Set_Number_Format_Language, which
// the language table calls whenever it stores a language (English, 0, before).
// Number texts never depend on the process's C locale.
//
// Thread safety: every function may run on any thread; buffers are per call.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>

#include "platform/Types.h"

inline constexpr int32_t NUMBER_FORMAT_LANGUAGE_ENGLISH = 0;

void Set_Number_Format_Language(int32_t language_type);
int32_t Get_Number_Format_Language();

// out = the grouped decimal text of value; always true here (the result stays for
// callers written against a formatter that can fail).
bool Format_Number_With_Separators(int64_t value, KW_wstring& out);
bool Format_Number_With_Separators(uint64_t value, KW_wstring& out);
bool Format_Number_With_Separators(int32_t value, KW_wstring& out);
bool Format_Number_With_Separators(uint32_t value, KW_wstring& out);

// Appends h:m:ss (hours only when not 0 or always_hours; minutes unpadded unless
// pad_minutes). Seconds pass through a float on the way, as the original did.
bool Format_Time_Span(int32_t seconds, KW_wstring& out, bool always_hours, bool pad_minutes);
// Format_Time_Span of the whole seconds, then ":hh" hundredths when not 0 or
// always_hundredths. False, with nothing appended, for a NaN, an infinity or whole
// seconds outside int32.
bool Format_Time_Span_Hundredths(float seconds, KW_wstring& out, bool always_hours,
                                 bool pad_minutes, bool always_hundredths);

// out = what a default-formatted narrow output string stream writes for the value.
void Metric_Value_To_String(KW_string& out, char value);
void Metric_Value_To_String(KW_string& out, signed char value);
void Metric_Value_To_String(KW_string& out, unsigned char value);
void Metric_Value_To_String(KW_string& out, short value);
void Metric_Value_To_String(KW_string& out, unsigned short value);
void Metric_Value_To_String(KW_string& out, int value);
void Metric_Value_To_String(KW_string& out, unsigned int value);
void Metric_Value_To_String(KW_string& out, long value);
void Metric_Value_To_String(KW_string& out, unsigned long value);
void Metric_Value_To_String(KW_string& out, long long value);
void Metric_Value_To_String(KW_string& out, unsigned long long value);
void Metric_Value_To_String(KW_string& out, float value);
void Metric_Value_To_String(KW_string& out, double value);
// "(x,y)" and "(x,y,z)".
void Metric_Value_To_String(KW_string& out, const std::pair<float, float>& value);
void Metric_Value_To_String(KW_string& out, const std::tuple<float, float, float>& value);

// Maps value from [min(a,b), max(a,b)] onto [min(c,d), max(c,d)], the lower end to the
// lower end. An empty input range gives the lower output end. The double form clamps
// only when asked; the float and int forms always clamp. The int form truncates the exact
// scaled offset, worked in 64 bits, so ranges may span all of int32, a whole number of the
// input range that maps to a whole number gives it, and the result stays in the output
// range.
double Remap_Value(double value, double a, double b, double c, double d, bool clamp);
float Remap_Value(float value, float a, float b, float c, float d, bool clamp);
int32_t Remap_Value(int32_t value, int32_t a, int32_t b, int32_t c, int32_t d, bool clamp);
