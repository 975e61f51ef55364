// Small shared helpers: C-string and path helpers, case-insensitive characters, float
// helpers, bits in a byte array, key classes, the performance-counter value and the
// task scheduler's thread count.
//
// Each helper is a few instructions, but callers compare and print the results, so
// every rule below is exact:
// - The no-case compares use the C runtime's tolower on unsigned bytes (ASCII only while
//   the process keeps the "C" locale); String_Upper_In_Place is always ASCII.
// - Split_Path and Make_Path follow the C runtime's secure path functions: error code 0,
//   EINVAL (bad arguments) or ERANGE (a buffer too small; every output buffer is then
//   emptied). A drive is the first two characters when the second is ':'; '\' and '/'
//   both separate directories.
// - Make_Path writes within the size the caller passes, never more.
// - Get_Last_Error_Text never returns null: "" for 0, else the system's text of the
//   (errno) code.
// - There is no keyboard: the toggle keys read false, and Get_Keyboard_Language is the
//   primary language id of the environment's locale (LC_ALL, LC_CTYPE, LANG; 0x09,
//   English, for C and POSIX; 0, neutral, for a language without an id here).
// - The performance counter is platform/Clock.h's (nanoseconds, frequency 1e9).
// - The task scheduler's thread count is one process-wide tbb::global_control on
//   max_allowed_parallelism; a count of 0 or below removes the limit (TBB's automatic
//   count).
//
// Thread safety: every function may run on any thread; the scheduler setting is locked.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

// C strings and paths ------------------------------------------------------------------

// A drive ("C:") with its terminator.
inline constexpr size_t PATH_MAX_DRIVE = 3;

// Upper-cases a-z of a text terminated within buffer_size bytes. A text without a
// terminator in the buffer becomes empty; a null text or size 0 is left alone. Returns
// text.
char* String_Upper_In_Place(char* text, size_t buffer_size);

// -1, 0 or 1, comparing unsigned bytes up to the first difference or terminator.
int Compare_C_Strings(const char* a, const char* b);

// Splits path into drive ("C:"), directory (up to and including the last separator),
// file name and extension (from the last '.' after the directory). Each output is a
// buffer with its size; a null buffer with size 0 skips that part. EINVAL for a null
// path (outputs untouched) or a buffer whose pointer and size disagree (the valid
// outputs emptied); ERANGE when a part does not fit (all valid outputs emptied).
int Split_Path(const char* path, char* drive, size_t drive_size, char* directory,
               size_t directory_size, char* file_name, size_t file_name_size, char* extension,
               size_t extension_size);

// Joins drive (its first character and ':'), directory (a '\' added unless it ends
// with a separator), file name and extension (a '.' added unless it starts with one);
// null or empty parts are left out. EINVAL for a null out or size 0; ERANGE (out
// emptied) when the result and its terminator do not fit in out_size.
int Make_Path(char* out, size_t out_size, const char* drive, const char* directory,
              const char* file_name, const char* extension);

// tolower(a) == tolower(b).
inline bool Char_Equal_No_Case(const char* a, const char* b) {
  return std::tolower(static_cast<unsigned char>(*a)) ==
         std::tolower(static_cast<unsigned char>(*b));
}

// True when [first, last) equals as many characters from other under tolower; other
// must hold at least last - first characters.
inline bool Equal_No_Case(const char* first, const char* last, const char* other) {
  for (; first != last; ++first, ++other)
    if (!Char_Equal_No_Case(first, other)) return false;
  return true;
}

// The process-wide empty strings (static objects).
const KW_string& Get_Empty_String();
const KW_wstring& Get_Empty_Wide_String();

// Never null: "" for 0, the system's description of an errno value otherwise.
const char* Get_Last_Error_Text(uint32_t error_code);

// Floats ---------------------------------------------------------------------------------

// |a - b| <= tolerance; false when anything is NaN.
inline bool Float_Near_Equal(float a, float b, float tolerance) {
  return tolerance >= a - b && tolerance >= b - a;
}

// About 1/sqrt(x): the 0x5F375A86 estimate and two Newton steps, the second in extended
// precision. No special cases for zero, negative or non-finite input.
float Fast_Inv_Sqrt(float x);
// The angle itself (sine) or 1.0 (cosine) when |angle| < 2^-68 (exponent field 58 or
// less), otherwise the extended-precision function rounded to single precision.
float Fast_Sin(float angle);
float Fast_Cos(float angle);
// Clears the sign bit (a NaN keeps its payload).
float Float_Abs(float x);

inline float Float_Max(float a, float b) { return a > b ? a : b; }
inline uint32_t UInt_Max(uint32_t a, uint32_t b) { return b < a ? a : b; }
// low is tested first, so low wins when low > high.
inline uint32_t Clamp(uint32_t value, uint32_t low, uint32_t high) {
  if (value < low) return low;
  if (high < value) return high;
  return value;
}
// (1 - t)a + tb in extended precision.
float Lerp(const float* a, const float* b, float t);
// Digits after the point (0..limit) needed to show |x| to within 10^-limit. Values of
// 2^31 and above (and NaN) give limit.
int Count_Decimal_Places(float x, int limit);

// Bits, keys and counters ------------------------------------------------------------------

// Bit n is byte n / 8, mask 1 << (n % 8). No bound check.
inline void Set_Bit(uint8_t* bytes, uint32_t index) {
  bytes[index >> 3] |= uint8_t(1u << (index & 7));
}
inline bool Test_Bit(const uint8_t* bytes, uint32_t index) {
  return (bytes[index >> 3] & (1u << (index & 7))) != 0;
}

// No keyboard here: never on.
bool Is_Caps_Lock_On();
bool Is_Num_Lock_On();
bool Is_Scroll_Lock_On();

inline constexpr uint16_t LANGUAGE_NEUTRAL = 0x00;
inline constexpr uint16_t LANGUAGE_ENGLISH = 0x09;
uint16_t Get_Keyboard_Language();
// The primary language id of a locale name such as "de_DE.UTF-8"; English for "C" and
// "POSIX" (and null or empty), neutral for a language without an id.
uint16_t Language_Id_From_Locale(const char* locale_name);

// Virtual-key codes.
inline constexpr bool Is_Mouse_Button_Key(uint32_t key) { return key == 1 || key == 2 || key == 4; }
// The game-pad codes: 0x5800-0x5807, 0x5810-0x5817, 0x5820-0x5827, 0x5830-0x5837.
inline constexpr bool Is_Gamepad_Key(uint32_t key) {
  return key >= 0x5800 && key <= 0x5837 && (key & 0x8) == 0;
}
inline constexpr bool Is_Keyboard_Key(uint32_t key) {
  return !Is_Mouse_Button_Key(key) && !Is_Gamepad_Key(key);
}
// Tab, the arrows, Insert, Delete, F1-F24 (not Page Up/Down, Home or End).
inline constexpr bool Is_Navigation_Key(uint32_t key) {
  return key == 0x09 || (key >= 0x25 && key <= 0x28) || key == 0x2D || key == 0x2E ||
         (key >= 0x70 && key <= 0x87);
}

// One reading of the performance counter.
struct PerformanceCountType {
  int64_t Value = 0;

  // Counts per second, queried on every call.
  static uint64_t Get_Frequency();
  static long double Get_Seconds_Per_Count();
  // Zeroes out, then stores the counter; returns out.
  static PerformanceCountType& Now(PerformanceCountType& out);
  // out = a - b; returns out.
  static PerformanceCountType& Difference(PerformanceCountType& out, const PerformanceCountType& a,
                                          const PerformanceCountType& b);
  long double To_Seconds() const;
};

// Replaces the process-wide scheduler limit with count threads; 0 or below removes it.
void Set_Task_Scheduler_Threads(int32_t thread_count);
// Start-up: the same, but only when no setting was made yet.
void Create_Task_Scheduler(int32_t thread_count);
// The parallelism TBB grants now (the limit, or its automatic count).
int32_t Get_Task_Scheduler_Threads();
