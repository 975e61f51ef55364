/*
 * Gathers small helpers for C strings, paths, floats, locale languages, performance counters and
 * the TBB thread limit. The path functions write into buffers of the caller, return 0 or an errno
 * code, and empty the output when a part doesn't fit. Most helpers keep no state; the thread limit
 * is the exception, held in one process-wide object and changed under its mutex.
 */
#include "KWCore/InlineUtils.h"

#include <oneapi/tbb/global_control.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "KWCore/LibraryInit.h"
#include "platform/Clock.h"

// C strings and paths ------------------------------------------------------------------

char* String_Upper_In_Place(char* text, size_t buffer_size) {
  if (text == nullptr || buffer_size == 0) return text;
  // As the C runtime: a text not terminated within its buffer is emptied.
  if (strnlen(text, buffer_size) == buffer_size) {
    text[0] = 0;
    return text;
  }
  // Changes only the ASCII letters and ignores the locale, so bytes of multi-byte characters stay
  // intact.
  for (char* p = text; *p != 0; ++p)
    if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
  return text;
}

// Compares as unsigned bytes, so characters from 0x80 up sort after ASCII whatever the sign of
// char: 0x61 against 0xE9 gives -1. Both pointers must point to terminated text.
int Compare_C_Strings(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (; *x == *y; ++x, ++y)
    if (*x == 0) return 0;
  return *x < *y ? -1 : 1;
}

namespace {

// One output part of Split_Path.
struct PathPart {
  char* Buffer;
  size_t Size;

  // A null buffer with size 0 means that the caller doesn't want this part; one without the other
  // is an error.
  bool Is_Valid() const { return (Buffer == nullptr) == (Size == 0); }
  void Clear() const {
    if (Buffer != nullptr && Size > 0) Buffer[0] = 0;
  }
  // False when the text and its terminator do not fit.
  bool Store(const char* text, size_t length) const {
    // An unwanted part counts as stored, so the split goes on.
    if (Buffer == nullptr) return true;
    // A text of length 3 needs a size of at least 4 because of the terminator.
    if (Size <= length) return false;
    memcpy(Buffer, text, length);
    Buffer[length] = 0;
    return true;
  }
};

bool Is_Separator(char c) { return c == '\\' || c == '/'; }

// Cuts the path from left to right, with p moving past each part once it is stored.
// "/usr/lib.d/a.tar.gz" gives the directory "/usr/lib.d/", the name "a.tar" and the extension
// ".gz". An error can leave earlier parts already written; Split_Path then clears them.
int Split_Into(const char* path, const PathPart (&parts)[4]) {
  const PathPart& drive = parts[0];
  const PathPart& directory = parts[1];
  const PathPart& file_name = parts[2];
  const PathPart& extension = parts[3];

  const char* p = path;
  // The first test keeps p[1] from reading past the end of an empty path.
  if (p[0] != 0 && p[1] == ':') {
    if (!drive.Store(p, PATH_MAX_DRIVE - 1)) return ERANGE;
    p += PATH_MAX_DRIVE - 1;
  } else {
    drive.Clear();
  }

  const char* after_slash = nullptr;
  const char* dot = nullptr;
  const char* end = p;
  for (; *end != 0; ++end) {
    if (Is_Separator(*end))
      after_slash = end + 1;
    else if (*end == '.')
      dot = end;
  }

  // The directory keeps its last separator, since after_slash points one past it.
  if (after_slash != nullptr) {
    if (!directory.Store(p, size_t(after_slash - p))) return ERANGE;
    p = after_slash;
  } else {
    directory.Clear();
  }

  // A dot before the last separator belongs to the directory, so "/lib.d/readme" has no extension.
  // For ".profile" the dot is at p itself: the name is empty and the whole text is the extension.
  if (dot != nullptr && dot >= p) {
    if (!file_name.Store(p, size_t(dot - p))) return ERANGE;
    if (!extension.Store(dot, size_t(end - dot))) return ERANGE;
  } else {
    if (!file_name.Store(p, size_t(end - p))) return ERANGE;
    extension.Clear();
  }
  return 0;
}

}  // namespace

int Split_Path(const char* path, char* drive, size_t drive_size, char* directory,
               size_t directory_size, char* file_name, size_t file_name_size, char* extension,
               size_t extension_size) {
  if (path == nullptr) return EINVAL;
  const PathPart parts[4] = {{drive, drive_size},
                             {directory, directory_size},
                             {file_name, file_name_size},
                             {extension, extension_size}};
  // All four pairs are checked before anything is written.
  bool valid = true;
  for (const PathPart& part : parts) valid = valid && part.Is_Valid();
  const int result = valid ? Split_Into(path, parts) : EINVAL;
  // On failure every usable buffer is emptied, so the caller never sees a partial split.
  if (result != 0)
    for (const PathPart& part : parts) part.Clear();
  return result;
}

namespace {

// Appends to a bounded buffer, always leaving room for the terminator.
class PathWriter {
 public:
  PathWriter(char* out, size_t size) : Out(out), Size(size) {}

  bool Put(char c) {
    // With a size of 4 the fourth character is refused, so Length stays at 3 or less and Finish
    // still has room. This needs a size of at least 1, which Make_Path checks.
    if (Length + 1 >= Size) return false;
    Out[Length++] = c;
    return true;
  }
  bool Put(const char* text) {
    for (; *text != 0; ++text)
      if (!Put(*text)) return false;
    return true;
  }
  void Finish() { Out[Length] = 0; }

 private:
  char* Out;
  size_t Size;
  size_t Length = 0;
};

// Joins the parts and adds what is missing between them: drive "C", directory "dir", name "a" and
// extension "txt" give "C:dir\a.txt". Only the first character of the drive is used, so "C" and
// "C:" give the same result. Null or empty parts add nothing.
bool Write_Path(PathWriter& writer, const char* drive, const char* directory, const char* file_name,
                const char* extension) {
  if (drive != nullptr && drive[0] != 0) {
    if (!writer.Put(drive[0]) || !writer.Put(':')) return false;
  }
  if (directory != nullptr && directory[0] != 0) {
    if (!writer.Put(directory)) return false;
    if (!Is_Separator(directory[strlen(directory) - 1]) && !writer.Put('\\')) return false;
  }
  if (file_name != nullptr && !writer.Put(file_name)) return false;
  if (extension != nullptr && extension[0] != 0) {
    if (extension[0] != '.' && !writer.Put('.')) return false;
    if (!writer.Put(extension)) return false;
  }
  return true;
}

}  // namespace

int Make_Path(char* out, size_t out_size, const char* drive, const char* directory,
              const char* file_name, const char* extension) {
  if (out == nullptr || out_size == 0) return EINVAL;
  PathWriter writer(out, out_size);
  if (!Write_Path(writer, drive, directory, file_name, extension)) {
    // A path cut short could name another file, so the text is emptied instead.
    out[0] = 0;
    return ERANGE;
  }
  writer.Finish();
  return 0;
}

// The string is built on the first call and shared afterwards, so callers can hold a reference to
// it without owning anything.
const KW_string& Get_Empty_String() {
  static const KW_string empty;
  return empty;
}

const KW_wstring& Get_Empty_Wide_String() {
  static const KW_wstring empty;
  return empty;
}

const char* Get_Last_Error_Text(uint32_t error_code) {
  if (error_code == 0) return "";
  // strerrordesc_np returns static text (strerror may use a buffer shared by threads).
  const char* text = error_code <= uint32_t(INT32_MAX) ? strerrordesc_np(int(error_code)) : nullptr;
  // Covers both codes without a description and those above INT32_MAX, which skip the lookup
  // because they would turn negative as int.
  return text != nullptr ? text : "Unknown error";
}

// Floats ---------------------------------------------------------------------------------

float Fast_Inv_Sqrt(float x) {
  const float half = 0.5f * x;
  const int32_t bits = std::bit_cast<int32_t>(x);
  float y = std::bit_cast<float>(uint32_t(0x5F375A86u - uint32_t(bits >> 1)));
  y = y * (1.5f - half * y * y);
  const long double y1 = y;
  return float(y1 * (1.5L - static_cast<long double>(half) * y1 * y1));
}

namespace {

// The biased exponent without the sign: 1.0f gives 127, zero gives 0, infinity and NaN give 255.
uint32_t Exponent_Field(float x) { return (std::bit_cast<uint32_t>(x) >> 23) & 0xFF; }

// |angle| < 2^-68: the sine is the angle and the cosine 1 to single precision.
constexpr uint32_t SMALL_ANGLE_EXPONENT = 58;

// 0.1f to the power n by repeated squaring, every step in single precision.
float Power_Of_Tenth(int n) {
  float result = 1.0f;
  float base = 0.1f;
  for (; n > 0; n >>= 1) {
    if ((n & 1) != 0) result *= base;
    base *= base;
  }
  return result;
}

}  // namespace

float Fast_Sin(float angle) {
  // Zero comes back unchanged here, with its sign.
  if (Exponent_Field(angle) <= SMALL_ANGLE_EXPONENT) return angle;
  return float(sinl(angle));
}

float Fast_Cos(float angle) {
  if (Exponent_Field(angle) <= SMALL_ANGLE_EXPONENT) return 1.0f;
  return float(cosl(angle));
}

// Clears only the sign bit, so -0 becomes 0 and a NaN stays a NaN.
float Float_Abs(float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu); }

// The factor t is not clamped, so values outside 0 to 1 extrapolate. The sum is formed in long
// double and rounded once.
float Lerp(const float* a, const float* b, float t) {
  const long double lt = t;
  return float((1.0L - lt) * *a + lt * *b);
}

// Multiplies by ten until the fraction vanishes within the tolerance. For 0.25 with limit 4 the
// fractions are about 0.25, 0.5 and 0.001; the last fits the tolerance, by then 0.01, so the
// result is 2.
int Count_Decimal_Places(float x, int limit) {
  if (limit <= 0) return 0;
  float tolerance = Power_Of_Tenth(limit);
  // The small addition lifts values stored just below their decimal form. Otherwise a product such
  // as 28.9999 would be cut to 28 and leave a fraction near 1.
  float v = Float_Abs(x) + Power_Of_Tenth(limit + 1);
  for (int i = 0; i < limit; ++i) {
    // Beyond the 32-bit range the truncation yields INT_MIN, whose fraction never fits
    // the tolerance; NaN never fits either.
    if (v < 2147483648.0f) {
      const float fraction = v - float(int32_t(v));
      if (-tolerance <= fraction && fraction <= tolerance) return i;
    }
    v *= 10.0f;
    // Grows along with v, so the tolerance stays the same in terms of the original value.
    tolerance *= 10.0f;
  }
  return limit;
}

// Keys -------------------------------------------------------------------------------------

bool Is_Caps_Lock_On() { return false; }
bool Is_Num_Lock_On() { return false; }
bool Is_Scroll_Lock_On() { return false; }

namespace {

// Several codes can share an id, as bs, hr and sr do with 0x1A, so an id can't be turned back into
// one code.
struct LanguageId {
  char Code[3];
  uint16_t Id;
};

// ISO 639-1 codes and their primary language ids.
constexpr LanguageId LANGUAGE_IDS[] = {
    {"af", 0x36}, {"ar", 0x01}, {"az", 0x2C}, {"be", 0x23}, {"bg", 0x02}, {"bn", 0x45},
    {"bs", 0x1A}, {"ca", 0x03}, {"cs", 0x05}, {"cy", 0x52}, {"da", 0x06}, {"de", 0x07},
    {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"et", 0x25}, {"eu", 0x2D}, {"fa", 0x29},
    {"fi", 0x0B}, {"fo", 0x38}, {"fr", 0x0C}, {"ga", 0x3C}, {"gl", 0x56}, {"he", 0x0D},
    {"hi", 0x39}, {"hr", 0x1A}, {"hu", 0x0E}, {"hy", 0x2B}, {"id", 0x21}, {"is", 0x0F},
    {"it", 0x10}, {"ja", 0x11}, {"ka", 0x37}, {"kk", 0x3F}, {"ko", 0x12}, {"ky", 0x40},
    {"lt", 0x27}, {"lv", 0x26}, {"mk", 0x2F}, {"mn", 0x50}, {"ms", 0x3E}, {"mt", 0x3A},
    {"nb", 0x14}, {"nl", 0x13}, {"nn", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16},
    {"rm", 0x17}, {"ro", 0x18}, {"ru", 0x19}, {"sk", 0x1B}, {"sl", 0x24}, {"sq", 0x1C},
    {"sr", 0x1A}, {"sv", 0x1D}, {"sw", 0x41}, {"ta", 0x49}, {"te", 0x4A}, {"tg", 0x28},
    {"th", 0x1E}, {"tr", 0x1F}, {"uk", 0x22}, {"ur", 0x20}, {"vi", 0x2A}, {"zh", 0x04},
};

}  // namespace

// Keeps the part before the first "_", "." or "@" and looks it up without regard to case:
// "de_DE.UTF-8" becomes "de" and gives 0x07.
uint16_t Language_Id_From_Locale(const char* locale_name) {
  if (locale_name == nullptr || locale_name[0] == 0) return LANGUAGE_ENGLISH;
  const size_t length = strcspn(locale_name, "_.@");
  const std::string_view language(locale_name, length);
  // Must come before the length test, which would turn these two names into neutral.
  if (language == "C" || language == "POSIX") return LANGUAGE_ENGLISH;
  if (length != 2) return LANGUAGE_NEUTRAL;
  const char code[2] = {char(std::tolower(static_cast<unsigned char>(language[0]))),
                        char(std::tolower(static_cast<unsigned char>(language[1])))};
  for (const LanguageId& entry : LANGUAGE_IDS)
    if (entry.Code[0] == code[0] && entry.Code[1] == code[1]) return entry.Id;
  return LANGUAGE_NEUTRAL;
}

// The first variable that is set and not empty decides, in the POSIX order of precedence. If its
// language is unknown the result is neutral; the later variables are not tried.
uint16_t Get_Keyboard_Language() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] != 0) return Language_Id_From_Locale(value);
  }
  return LANGUAGE_ENGLISH;
}

// Counters -----------------------------------------------------------------------------------

uint64_t PerformanceCountType::Get_Frequency() { return Read_Performance_Frequency(); }

long double PerformanceCountType::Get_Seconds_Per_Count() {
  return 1.0L / static_cast<long double>(Get_Frequency());
}

PerformanceCountType& PerformanceCountType::Now(PerformanceCountType& out) {
  out.Value = 0;
  out.Value = int64_t(Read_Performance_Counter());
  return out;
}

PerformanceCountType& PerformanceCountType::Difference(PerformanceCountType& out,
                                                       const PerformanceCountType& a,
                                                       const PerformanceCountType& b) {
  // Subtracting as unsigned keeps a wrap defined, and the cast restores the sign: 5 - 8 gives -3.
  // Both operands are read before the write, so out may be one of them.
  out.Value = int64_t(uint64_t(a.Value) - uint64_t(b.Value));
  return out;
}

long double PerformanceCountType::To_Seconds() const {
  return static_cast<long double>(Value) / static_cast<long double>(Get_Frequency());
}

// Task scheduler ------------------------------------------------------------------------------

namespace {

// TBB takes its memory from malloc (tcmalloc in release builds), not from the tagged
// library allocator: oneTBB has no public hook for a fallback allocator.
struct TaskSchedulerSetting {
  std::mutex Lock;
  bool Made = false;
  std::optional<oneapi::tbb::global_control> Limit;

  void Apply(int32_t thread_count) {
    Made = true;
    // TBB applies the smallest of the limits alive, so an old limit of 4 has to end before 8 can
    // take effect. With a count of 0 or less no new limit follows, and TBB returns to its default.
    Limit.reset();
    if (thread_count > 0)
      Limit.emplace(oneapi::tbb::global_control::max_allowed_parallelism, size_t(thread_count));
  }
};

// Kept for the life of the process, like the scheduler it limits.
TaskSchedulerSetting& Scheduler_Setting() {
  static ImmortalObject<TaskSchedulerSetting> setting;
  return *setting;
}

}  // namespace

// Replaces whatever limit was applied before, unlike Create_Task_Scheduler.
void Set_Task_Scheduler_Threads(int32_t thread_count) {
  TaskSchedulerSetting& setting = Scheduler_Setting();
  std::lock_guard<std::mutex> lock(setting.Lock);
  setting.Apply(thread_count);
}

void Create_Task_Scheduler(int32_t thread_count) {
  TaskSchedulerSetting& setting = Scheduler_Setting();
  std::lock_guard<std::mutex> lock(setting.Lock);
  // Only the first request counts: after a create with 4, a create with 8 changes nothing. A set
  // with 0 also counts as made, so a later create adds no limit.
  if (!setting.Made) setting.Apply(thread_count);
}

// Asks TBB for the value in force, so limits held elsewhere in the process show up here too.
int32_t Get_Task_Scheduler_Threads() {
  return int32_t(oneapi::tbb::global_control::active_value(
      oneapi::tbb::global_control::max_allowed_parallelism));
}
