// String helpers. Results are built in the calling thread's scratch strings and copied
// out, which keeps aliasing of output and input harmless and spares repeated calls the
// temporary allocations. A helper never holds a scratch string while it calls another
// helper that uses the same one.
#include "KWCore/StringUtils.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "KWCore/StringConvert.h"
#include "KWCore/ThreadLocal.h"
#include "platform/Format.h"
#include "platform/Notice.h"

namespace {

ThreadLocalClass<KW_string> g_narrow_scratch;
ThreadLocalClass<KW_wstring> g_wide_scratch;
ThreadLocalClass<char> g_inside_printf;
ThreadLocalClass<KW_string> g_printf_format;

// Each call empties the thread's one narrow scratch string. A reference taken earlier on the same
// thread refers to that same string, so a second call destroys what the first caller was building.
KW_string& Narrow_Scratch() {
  KW_string& scratch = *g_narrow_scratch.Get();
  scratch.clear();
  return scratch;
}

KW_wstring& Wide_Scratch() {
  KW_wstring& scratch = *g_wide_scratch.Get();
  scratch.clear();
  return scratch;
}

// The "C" locale's toupper/tolower, independent of whatever locale the process sets.
char Ascii_Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
char Ascii_Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Created once, on first use, and kept for the life of the process. The result can still be null
// if "C" fails as well, which is why both case mappers test for it.
locale_t Wide_Case_Locale() {
  static const locale_t locale = [] {
    locale_t created = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    if (created == locale_t(nullptr)) {
      Platform_Notice_Once(
          "StringUtils.C.UTF-8",
          "String helpers: locale C.UTF-8 missing, wide case mapping is ASCII only");
      created = newlocale(LC_CTYPE_MASK, "C", locale_t(nullptr));
    }
    return created;
  }();
  return locale;
}

// Covers both halves of a pair. A half has no case of its own, so the case mappers leave it alone.
bool Is_Surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

template <typename Char>
bool Is_Trim_White(Char c) {
  return c == 9 || c == 10 || c == 13 || c == 32;
}

// [begin, end) of text[0, length) without the white space at the chosen ends.
template <typename Char>
std::pair<size_t, size_t> Trim_Range(const Char* text, size_t length, bool left, bool right) {
  size_t begin = 0;
  size_t end = length;
  if (left) {
    while (begin < end && Is_Trim_White(text[begin])) ++begin;
  }
  // For text that is all white space the left pass has already moved begin to end, so this loop
  // does not run and the range is empty.
  if (right) {
    while (end > begin && Is_Trim_White(text[end - 1])) --end;
  }
  return {begin, end};
}

template <typename Char>
size_t Length_Of(const Char* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void Trim_Narrow(KW_string& out, const char* text, size_t length) {
  if (text == nullptr) {
    out.clear();
    return;
  }
  const auto [begin, end] = Trim_Range(text, length, true, true);
  KW_string& scratch = Narrow_Scratch();
  // The length comes from the range, so NULs inside the text are kept.
  scratch.assign(text + begin, end - begin);
  out = scratch;
}

void Trim_Wide(KW_wstring& out, const char16_t* text, size_t count, bool left, bool right) {
  if (text == nullptr) {
    out.clear();
    return;
  }
  const auto [begin, end] = Trim_Range(text, count, left, right);
  KW_wstring& scratch = Wide_Scratch();
  scratch.assign(text + begin, end - begin);
  out = scratch;
}

// Whichever separator stands later in the path wins: in "a\b/c" that is the slash, in "a/b\c" the
// backslash.
const char* Last_Separator(const char* path) {
  const char* backslash = strrchr(path, '\\');
  const char* slash = strrchr(path, '/');
  return backslash > slash ? backslash : slash;
}

template <typename Char, typename Upper>
int32_t Find_In(const Char* text, size_t text_length, const Char* pattern, size_t pattern_length,
                bool ignore_case, bool allow_substring, Upper upper) {
  // An empty pattern passes this test and is found at 0, provided substrings are allowed or the
  // text is empty too.
  if (pattern_length > text_length) return -1;
  // With equal lengths the loop below has only start 0 to try, which turns the search into a
  // whole-text comparison.
  if (!allow_substring && pattern_length != text_length) return -1;
  for (size_t start = 0; start + pattern_length <= text_length; ++start) {
    size_t k = 0;
    while (k < pattern_length) {
      const Char a = text[start + k];
      const Char b = pattern[k];
      // Equal characters skip the case mapping, which is run only on a difference and only when
      // case is ignored.
      if (a != b && (!ignore_case || upper(a) != upper(b))) break;
      ++k;
    }
    if (k == pattern_length) return int32_t(start);
  }
  return -1;
}

// out = text with every pattern replaced, built once: time and memory follow the text and
// the result, never (occurrences) x (text). out must not be text. Returns the number of
// replacements. Forward: from `start`, each next search resumes after the pattern just
// replaced, which is where it would resume in the text being changed. Backward: each
// next search starts one character before the last replaced position in the text as
// changed so far, so a match may run on into what was just put in: the changed part is
// kept reversed, so that taking from its front and putting a replacement before it cost
// only what they move.
template <typename String>
size_t Replace_Into(String& out, const String& text, const String& pattern, const String& replacement,
                    size_t start, bool backward) {
  out.clear();
  const size_t m = pattern.size();
  // An empty pattern counts as not found, otherwise it would match at every position. Backward,
  // rfind takes the last match that begins at or before start.
  size_t at = m == 0 ? String::npos : backward ? text.rfind(pattern, start) : text.find(pattern, start);
  if (at == String::npos) {
    out = text;
    return 0;
  }
  size_t replaced = 0;
  if (!backward) {
    size_t copied = 0;
    for (; at != String::npos; at = text.find(pattern, at + m)) {
      // Copies the stretch since the previous match. On the first pass copied is 0, so text in
      // front of start is kept unchanged.
      out.append(text, copied, at - copied);
      out += replacement;
      copied = at + m;
      ++replaced;
    }
    out.append(text, copied, String::npos);
    return replaced;
  }
  // The text as changed so far: text[0, end) followed by the reverse of `out`.
  out.assign(text.rbegin(), text.rend() - long(at + m));
  // Stored back to front, so the character that comes first in the changed part is the last one in
  // out.
  out.append(replacement.rbegin(), replacement.rend());
  size_t end = at;
  ++replaced;
  // Example: "aab" with pattern "ab" and replacement "b". The first match at 1 leaves end = 1 and
  // a changed part "b". The "a" at 0 now joins that "b" to form a new match, so the result is "b"
  // after two replacements, where the forward mode gives "ab" after one.
  while (end > 0) {
    // The last match starting before `end`: first one that runs on into the changed part,
    // else one wholly inside text[0, end).
    size_t found = String::npos;
    size_t taken = 0;  // characters of the changed part the match covers
    // p + m > end limits the tries to matches that cross into the changed part. For a
    // one-character pattern there are none and the loop is skipped.
    for (size_t p = end - 1; p + m > end; --p) {
      const size_t head = end - p;
      // The size test must come first: it guarantees that out holds the m - head characters which
      // std::equal reads from its end.
      if (m - head <= out.size() && text.compare(p, head, pattern, 0, head) == 0 &&
          std::equal(pattern.begin() + long(head), pattern.end(), out.rbegin())) {
        found = p;
        taken = m - head;
        break;
      }
      // p is unsigned, so stepping below 0 would wrap around instead of ending the loop.
      if (p == 0) break;
    }
    if (found == String::npos) {
      // Too little untouched text is left for a whole pattern, and end - m below would wrap
      // around.
      if (end < m) break;
      found = text.rfind(pattern, end - m);
      if (found == String::npos) break;
      // Moves the untouched text between this match and end, which is text[found + m, end),
      // reversed in front of the changed part.
      out.append(text.rbegin() + long(text.size() - end), text.rend() - long(found + m));
    }
    // The covered characters are the front of the changed part and so sit at the back of out.
    // taken is 0 when the match lay wholly in untouched text.
    out.resize(out.size() - taken);
    out.append(replacement.rbegin(), replacement.rend());
    end = found;
    ++replaced;
  }
  // Puts the changed part into reading order. The untouched text[0, end) was never reversed, so it
  // may only be put in front afterwards.
  std::reverse(out.begin(), out.end());
  out.insert(0, text, 0, end);
  return replaced;
}

template <typename String>
void Remove_Suffix(String& out, String& scratch, const String& text, const String& suffix) {
  scratch = text;
  // The size test keeps the subtraction from wrapping when the suffix is longer than the text.
  if (scratch.size() >= suffix.size() &&
      scratch.compare(scratch.size() - suffix.size(), suffix.size(), suffix) == 0)
    scratch.resize(scratch.size() - suffix.size());
  out = scratch;
}

template <typename String>
void Remove_Prefix(String& out, String& scratch, const String& text, const String& prefix) {
  scratch = text;
  // compare looks at no more characters than the text has, so a text shorter than the prefix is
  // simply unequal and stays whole.
  if (scratch.compare(0, prefix.size(), prefix) == 0) scratch.erase(0, prefix.size());
  out = scratch;
}

template <typename String>
void Remove_Last(String& out, String& scratch, const String& text, const String& part) {
  scratch = text;
  // An empty part is found at the very end, where erasing zero characters changes nothing.
  const size_t at = scratch.rfind(part);
  if (at != String::npos) scratch.erase(at, part.size());
  out = scratch;
}

template <typename String>
void Join(String& out, String& scratch, const std::vector<String>& parts, const String& separator) {
  // Appends to scratch, so the caller has to pass it in empty. No parts give an empty result, and
  // a single part gets no separator.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) scratch += separator;
    scratch += parts[i];
  }
  out = scratch;
}

// The text to split: a copy when it is itself an element of the output vector, which
// may move while tokens are appended.
template <typename String>
const String& Stable_Source(const String& text, const std::vector<String>& out, String& copy) {
  // Compares addresses, not contents: only a text stored inside the vector's own elements needs
  // the copy. The copy belongs to the caller, so the returned reference stays valid for the whole
  // split.
  const String* first = out.data();
  if (first != nullptr && &text >= first && &text < first + out.size()) {
    copy = text;
    return copy;
  }
  return text;
}

template <typename Char>
Char* Next_Token(int32_t& position, Char* text, const Char* delimiters, int32_t field_count) {
  // position is the offset at which the previous call stopped. It must lie within the text, and
  // the text must be writable, because tokens are cut in place.
  if (text == nullptr || position < 0) return nullptr;
  if (field_count < 1) field_count = 1;
  Char* p = text + position;
  while (*p != 0 && Is_Char_In_Set(*p, delimiters)) ++p;
  if (*p == 0) {
    // Stays on the terminating NUL, so further calls keep returning null.
    position = int32_t(p - text);
    return nullptr;
  }
  Char* token = p;
  // A token may span several fields with the delimiters between them kept. "a b c d" with a field
  // count of 2 gives "a b" and position 4, then "c d" and position 7.
  for (int32_t field = 1;; ++field) {
    while (*p != 0 && !Is_Char_In_Set(*p, delimiters)) ++p;
    if (*p == 0) break;
    // Only the first delimiter after the last field is overwritten; any others in the run are
    // skipped at the start of the next call.
    if (field == field_count) {
      *p++ = 0;
      break;
    }
    while (*p != 0 && Is_Char_In_Set(*p, delimiters)) ++p;
    // The text ran out before the field count was reached. Nothing is cut here, so delimiters at
    // the end of the text stay in the token.
    if (*p == 0) break;
  }
  position = int32_t(p - text);
  return token;
}

}  // namespace

// Formatting -------------------------------------------------------------------------

int String_Printf_V(KW_string& out, const char* format, va_list args) {
  if (format == nullptr) return 0;
  // The text is built here before out is touched, so an argument may point into out.
  char buffer[STRING_PRINTF_BUFFER_SIZE];
  const int written = Format_String_V(buffer, sizeof buffer, format, args);
  if (written < 0) {
    out = STRING_PRINTF_FAILED;
  } else if (written > 0) {
    out.assign(buffer, size_t(written));
  }
  return int(out.size());
}

int String_Printf(KW_string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = String_Printf_V(out, format, args);
  va_end(args);
  return length;
}

int String_Printf_C(KW_string& out, const char* format, ...) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // uselocale switches the calling thread only, so other threads keep their locale. The previous
  // one has to be put back after formatting, or later calls on this thread would go on using "C".
  const locale_t previous = uselocale(c_locale);
  va_list args;
  va_start(args, format);
  const int length = String_Printf_V(out, format, args);
  va_end(args);
  uselocale(previous);
  return length;
}

int String_Printf_V(KW_wstring& out, const char16_t* format, va_list args) {
  if (format == nullptr) return 0;
  char16_t buffer[STRING_PRINTF_BUFFER_SIZE];
  const int written = Format_Wide_String_V(buffer, STRING_PRINTF_BUFFER_SIZE, format, args);
  if (written < 0) {
    out = STRING_PRINTF_FAILED_WIDE;
  } else if (written > 0) {
    out.assign(buffer, size_t(written));
  }
  return int(out.size());
}

int String_Printf(KW_wstring& out, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = String_Printf_V(out, format, args);
  va_end(args);
  return length;
}

// A null format changes only the flag; the format text recorded before stays available to
// Get_Thread_Printf_Format.
void Printf_Format_Hook(int entering, const char* format) {
  *g_inside_printf.Get() = char(entering);
  if (format != nullptr) g_printf_format.Get()->assign(format);
}

void Printf_Wide_Format_Hook(int entering, const char16_t* format) {
  *g_inside_printf.Get() = char(entering);
  if (format == nullptr) return;
  // Converted in a local buffer, so the hook leaves the scratch strings of the helpers alone. A
  // long format is cut at a whole character, and the extra byte holds the NUL.
  char narrow[PRINTF_FORMAT_TEXT_LIMIT + 1];
  const size_t length = Wide_To_UTF8_Prefix(narrow, sizeof narrow, format);
  g_printf_format.Get()->assign(narrow, length);
}

void Install_Printf_Hooks() {
  Set_Format_Hook(&Printf_Format_Hook);
  Set_Wide_Format_Hook(&Printf_Wide_Format_Hook);
}

char Is_Thread_Inside_Printf() { return *g_inside_printf.Get(); }

void Get_Thread_Printf_Format(KW_string& out) { out = *g_printf_format.Get(); }

// Covers the four objects at the top of this file; Get_File_Name_From_Path and Hex_Dump keep their
// own function-local ones.
void Create_String_Helper_Thread_Locals() {
  g_narrow_scratch.Init_Index();
  g_wide_scratch.Init_Index();
  g_inside_printf.Init_Index();
  g_printf_format.Init_Index();
}

// Case --------------------------------------------------------------------------------

void String_To_Upper(KW_string& out, const char* text) {
  KW_string& scratch = Narrow_Scratch();
  if (text != nullptr) {
    for (const char* p = text; *p != 0; ++p) scratch.push_back(Ascii_Upper(*p));
  }
  out = scratch;
}

void String_To_Lower(KW_string& out, const KW_string& text) {
  KW_string& scratch = Narrow_Scratch();
  scratch = text;
  // Bytes from 0x80 up are never in the A-Z range, so multi-byte UTF-8 characters pass through
  // intact.
  for (char& c : scratch) c = Ascii_Lower(c);
  out = scratch;
}

char16_t Wide_Char_To_Upper(char16_t c) {
  if (Is_Surrogate(c)) return c;
  locale_t locale = Wide_Case_Locale();
  // Used only when no locale could be created at all, since towupper_l needs a valid one.
  if (locale == locale_t(nullptr)) return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
  return char16_t(towupper_l(wint_t(c), locale));
}

char16_t Wide_Char_To_Lower(char16_t c) {
  if (Is_Surrogate(c)) return c;
  locale_t locale = Wide_Case_Locale();
  if (locale == locale_t(nullptr)) return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
  return char16_t(towlower_l(wint_t(c), locale));
}

void String_To_Upper_Wide(KW_wstring& out, const KW_wstring& text) {
  KW_wstring& scratch = Wide_Scratch();
  scratch = text;
  // Maps unit by unit, so the length never changes: a letter whose upper case would take two
  // characters cannot expand.
  for (char16_t& c : scratch) c = Wide_Char_To_Upper(c);
  out = scratch;
}

void String_To_Lower_Wide(KW_wstring& out, const KW_wstring& text) {
  KW_wstring& scratch = Wide_Scratch();
  scratch = text;
  for (char16_t& c : scratch) c = Wide_Char_To_Lower(c);
  out = scratch;
}

void String_Normalize_Wide(KW_wstring& out, const KW_wstring& text) {
  KW_wstring& scratch = Wide_Scratch();
  for (char16_t c : text) {
    // Drops ASCII punctuation except "@", the backquote and "~", which fall between the ranges.
    // Spaces and digits stay, so "it's a_b" becomes "ITS AB".
    const bool punctuation = (c >= 33 && c <= 47) || (c >= 58 && c <= 63) || (c >= 91 && c <= 95) ||
                             (c >= 123 && c <= 125);
    if (!punctuation) scratch.push_back(Wide_Char_To_Upper(c));
  }
  out = scratch;
}

// Trimming ----------------------------------------------------------------------------

void String_Trim(KW_string& out, const char* text, size_t length) {
  Trim_Narrow(out, text, length);
}

void String_Trim(KW_string& out, const char* text) {
  // The null test has to come before strlen; Trim_Narrow then turns the null into an empty result.
  Trim_Narrow(out, text, text == nullptr ? 0 : strlen(text));
}

void String_Trim(KW_string& out, const KW_string& text) {
  // Passes the stored size instead of measuring, so a NUL inside the string does not end it.
  Trim_Narrow(out, text.data(), text.size());
}

void String_Trim(KW_wstring& out, const char16_t* text, size_t count) {
  Trim_Wide(out, text, count, true, true);
}

void String_Trim(KW_wstring& out, const char16_t* text) {
  Trim_Wide(out, text, text == nullptr ? 0 : Length_Of(text), true, true);
}

void String_Trim(KW_wstring& out, const KW_wstring& text) {
  Trim_Wide(out, text.data(), text.size(), true, true);
}

void String_Trim_Left(KW_wstring& out, const char16_t* text) {
  Trim_Wide(out, text, text == nullptr ? 0 : Length_Of(text), true, false);
}

void String_Trim_Left(KW_wstring& out, const KW_wstring& text) {
  Trim_Wide(out, text.data(), text.size(), true, false);
}

void String_Trim_Right(KW_wstring& out, const char16_t* text, size_t count) {
  Trim_Wide(out, text, count, false, true);
}

void String_Trim_Right(KW_wstring& out, const KW_wstring& text) {
  Trim_Wide(out, text.data(), text.size(), false, true);
}

// Paths -------------------------------------------------------------------------------

void Get_File_Name_From_Path(KW_string& out, const char* path) {
  // Kept apart from the shared narrow scratch, so this call does not disturb a caller that is
  // using that one.
  static ThreadLocalClass<KW_string> file_name_scratch;
  KW_string& scratch = *file_name_scratch.Get();
  scratch.clear();
  if (path != nullptr) {
    const char* separator = Last_Separator(path);
    // A path that ends in a separator gives an empty name.
    scratch.assign(separator == nullptr ? path : separator + 1);
  }
  out = scratch;
}

void Get_Directory_From_Path(KW_string& out, const char* path) {
  KW_string& scratch = Narrow_Scratch();
  if (path != nullptr) {
    const char* separator = Last_Separator(path);
    // Without a separator the path comes back whole: "file.txt" gives "file.txt", while
    // "/file.txt" gives an empty string.
    if (separator == nullptr) {
      scratch.assign(path);
    } else {
      scratch.assign(path, size_t(separator - path));
    }
  }
  out = scratch;
}

void Get_File_Title(KW_string& out, const char* path) {
  KW_string& scratch = Narrow_Scratch();
  if (path != nullptr) {
    const char* separator = Last_Separator(path);
    const char* name = separator == nullptr ? path : separator + 1;
    // Searches the name only, so a dot in a directory is not mistaken for an extension: "a.b/c"
    // gives "c". Only the last extension goes, so "x.tar.gz" gives "x.tar".
    const char* dot = strrchr(name, '.');
    if (dot == nullptr) {
      scratch.assign(name);
    } else {
      scratch.assign(name, size_t(dot - name));
    }
  }
  out = scratch;
}

void Remove_Extension(KW_string& out, const char* path) {
  KW_string& scratch = Narrow_Scratch();
  if (path != nullptr) {
    const char* dot = strrchr(path, '.');
    if (dot == nullptr) {
      scratch.assign(path);
    } else {
      // Keeps the directories in front of the name, unlike Get_File_Title: "dir/x.txt" gives
      // "dir/x".
      scratch.assign(path, size_t(dot - path));
    }
  }
  out = scratch;
}

// Search and replace ------------------------------------------------------------------

int32_t String_Find(const KW_string& text, const KW_string& pattern, bool ignore_case,
                    bool allow_substring) {
  return Find_In(text.data(), text.size(), pattern.data(), pattern.size(), ignore_case,
                 allow_substring, &Ascii_Upper);
}

int32_t String_Find(const KW_wstring& text, const KW_wstring& pattern, bool ignore_case,
                    bool allow_substring) {
  // The position returned counts UTF-16 units, so a character outside the Basic Multilingual Plane
  // in front of the match adds two.
  return Find_In(text.data(), text.size(), pattern.data(), pattern.size(), ignore_case,
                 allow_substring, &Wide_Char_To_Upper);
}

int32_t String_Find(const char* text, const char* pattern, bool ignore_case, bool allow_substring) {
  if (text == nullptr || pattern == nullptr) return -1;
  return String_Find(KW_string(text), KW_string(pattern), ignore_case, allow_substring);
}

int32_t String_Replace_All(KW_string& out, const KW_string& text, const KW_string& pattern,
                           const KW_string& replacement, size_t start, bool backward) {
  KW_string& scratch = Narrow_Scratch();
  // Backward, start is the highest position at which the first match may begin: npos covers the
  // whole text, 0 only a match at the very front.
  Replace_Into(scratch, text, pattern, replacement, start, backward);
  out = scratch;
  // The same value whether or not anything was replaced; the count from Replace_Into is not passed
  // on.
  return -1;
}

int32_t String_Replace_All_Wide(KW_wstring& out, const KW_wstring& text, const KW_wstring& pattern,
                                const KW_wstring& replacement, size_t start, bool backward) {
  KW_wstring& scratch = Wide_Scratch();
  Replace_Into(scratch, text, pattern, replacement, start, backward);
  out = scratch;
  return -1;
}

bool String_Replace_All(KW_wstring& text, const KW_wstring& replacement,
                        const KW_wstring& pattern) {
  KW_wstring& scratch = Wide_Scratch();
  // With no match text is not written at all. Note that this form takes the replacement before the
  // pattern, the other way round from the forms above.
  if (Replace_Into(scratch, text, pattern, replacement, 0, false) == 0) return false;
  text = scratch;
  return true;
}

bool Replace_Numbered_Token(KW_wstring& text, const KW_wstring& replacement, int32_t n) {
  char16_t token_buffer[32];
  const int token_length = Format_Wide_String(token_buffer, 32, u"##%d", n);
  if (token_length <= 0) return false;
  const KW_wstring token(token_buffer, size_t(token_length));
  // A text already longer than the constant gets its own length as the limit, so it can still be
  // changed as long as it does not grow.
  const size_t limit = std::max(NUMBERED_TOKEN_MAX_RESULT_LENGTH, text.size());
  // Built once, and given up as soon as it would pass the limit: the work is at most the
  // text and the limit, however many placeholders there are.
  KW_wstring& scratch = Wide_Scratch();
  size_t copied = 0;
  for (size_t at = text.find(token); at != KW_wstring::npos; at = text.find(token, at + 1)) {
    const size_t after = at + token.size();
    // Keeps "##1" from matching the front of "##12". The search goes on one character later, and
    // the skipped text is copied along with the next stretch.
    if (after < text.size() && text[after] >= u'0' && text[after] <= u'9') continue;  // a longer number
    // Adds up what is built, the gap, the replacement and all the remaining text, which is the
    // length if this were the last placeholder. Giving up here leaves text as it was, because the
    // earlier replacements exist only in scratch.
    if (scratch.size() + (at - copied) + replacement.size() + (text.size() - after) > limit) return false;
    scratch.append(text, copied, at - copied);
    scratch += replacement;
    copied = after;
    // The loop searches from at + 1, which is now the first character after the placeholder. As
    // the search runs over the original text, a placeholder inside the replacement is not
    // expanded.
    at = after - 1;
  }
  // Any replacement sets copied to at least the token's length, so 0 means that none was made.
  if (copied == 0) return false;
  scratch.append(text, copied, KW_wstring::npos);
  text = scratch;
  return true;
}

bool Replace_Named_Token(KW_wstring& text, const KW_wstring& replacement, const KW_wstring& name) {
  KW_wstring& scratch = Wide_Scratch();
  scratch = u"##{";
  // c_str() ends the name at its first NUL, so anything behind that does not become part of the
  // token.
  scratch.append(name.c_str());
  scratch += u'}';
  const size_t at = text.find(scratch);
  if (at == KW_wstring::npos) return false;
  // Must be read before the next line, where scratch stops holding the token and takes the text.
  // Only the first occurrence is replaced.
  const size_t token_length = scratch.size();
  scratch = text;
  scratch.replace(at, token_length, replacement);
  text = scratch;
  return true;
}

void String_Remove_Suffix(KW_string& out, const KW_string& text, const KW_string& suffix) {
  Remove_Suffix(out, Narrow_Scratch(), text, suffix);
}

void String_Remove_Suffix(KW_wstring& out, const KW_wstring& text, const KW_wstring& suffix) {
  Remove_Suffix(out, Wide_Scratch(), text, suffix);
}

void String_Remove_Prefix(KW_string& out, const KW_string& text, const KW_string& prefix) {
  Remove_Prefix(out, Narrow_Scratch(), text, prefix);
}

void String_Remove_Prefix(KW_wstring& out, const KW_wstring& text, const KW_wstring& prefix) {
  Remove_Prefix(out, Wide_Scratch(), text, prefix);
}

void String_Remove_Last(KW_string& out, const KW_string& text, const KW_string& part) {
  Remove_Last(out, Narrow_Scratch(), text, part);
}

void String_Remove_Last(KW_wstring& out, const KW_wstring& text, const KW_wstring& part) {
  Remove_Last(out, Wide_Scratch(), text, part);
}

// Split, join, tokens -----------------------------------------------------------------

void String_Split(const KW_string& text, std::vector<KW_string>& out, const char* delimiters) {
  KW_string copy;
  const KW_string& source = Stable_Source(text, out, copy);
  const size_t n = source.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && Is_Char_In_Set(source[i], delimiters)) ++i;
    // Only delimiters were left. Runs of them never make empty tokens, so ",a,,b" gives "a" and
    // "b".
    if (i >= n) break;
    const size_t start = i;
    while (i < n && !Is_Char_In_Set(source[i], delimiters)) ++i;
    // Tokens are added behind whatever out already holds; the vector is not cleared first.
    out.emplace_back(source, start, i - start);
  }
}

void String_Split_Trimmed(const KW_string& text, std::vector<KW_string>& out,
                          const char* delimiters) {
  KW_string copy;
  const KW_string& source = Stable_Source(text, out, copy);
  const size_t n = source.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && Is_Char_In_Set(source[i], delimiters)) ++i;
    if (i >= n) break;
    const size_t start = i;
    while (i < n && !Is_Char_In_Set(source[i], delimiters)) ++i;
    const auto [begin, end] = Trim_Range(source.data() + start, i - start, true, true);
    // begin and end count from start, so start is added back. A token of nothing but white space
    // is still added, as an empty string: "a, ,b" split at commas gives "a", "" and "b".
    out.emplace_back(source, start + begin, end - begin);
  }
}

void String_Split_Wide(const KW_wstring& text, std::vector<KW_wstring>& out,
                       const char16_t* delimiters) {
  KW_wstring copy;
  const KW_wstring& source = Stable_Source(text, out, copy);
  size_t start = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    // Each delimiter closes a field, so neighbouring ones give empty strings: "a,,b" yields three
    // fields, where String_Split yields two.
    if (!Is_Char_In_Set(source[i], delimiters)) continue;
    out.emplace_back(source, start, i - start);
    start = i + 1;
  }
  // The last field has no delimiter behind it and is added here, even when empty. An empty text
  // therefore gives one empty string.
  out.emplace_back(source, start, source.size() - start);
}

void String_Join(KW_string& out, const std::vector<KW_string>& parts, const KW_string& separator) {
  Join(out, Narrow_Scratch(), parts, separator);
}

void String_Join(KW_wstring& out, const std::vector<KW_wstring>& parts,
                 const KW_wstring& separator) {
  Join(out, Wide_Scratch(), parts, separator);
}

char* String_Next_Token(int32_t& position, char* text, const char* delimiters,
                        int32_t field_count) {
  return Next_Token(position, text, delimiters, field_count);
}

char16_t* String_Next_Token(int32_t& position, char16_t* text, const char16_t* delimiters,
                            int32_t field_count) {
  return Next_Token(position, text, delimiters, field_count);
}

char16_t* String_Next_Token_Keep_Empty(int32_t& position, char16_t* text,
                                       const char16_t* delimiters) {
  if (text == nullptr || position < 0) return nullptr;
  char16_t* p = text + position;
  // The end of the text ends the sequence, so a delimiter at the very end gives no empty token
  // after it: "a," yields "a" and then null, while ",a" yields "" and then "a".
  if (*p == 0) return nullptr;
  char16_t* token = p;
  while (*p != 0 && !Is_Char_In_Set(*p, delimiters)) ++p;
  // Steps past the delimiter only if there is one. At the end of the text p stays on the NUL,
  // which makes the next call return null.
  if (*p != 0) *p++ = 0;
  position = int32_t(p - text);
  return token;
}

bool Is_Char_In_Set(char c, const char* set) {
  // With a null set nothing is a delimiter, so the splitters return the whole text as one piece.
  if (set == nullptr) return false;
  for (; *set != 0; ++set) {
    if (*set == c) return true;
  }
  return false;
}

bool Is_Char_In_Set(char16_t c, const char16_t* set) {
  if (set == nullptr) return false;
  // The loop ends at the set's own NUL before comparing it, so a NUL character is never a member.
  for (; *set != 0; ++set) {
    if (*set == c) return true;
  }
  return false;
}

// The matcher follows every way the pattern can be read at once (the pattern positions
// reachable after each text character) instead of backtracking, so patterns with many
// "*" take O(pattern x text) rather than exponential time; the results are those of
// the backtracking definition.
bool Wildcard_Match(const char* pattern, const char* text) {
  // An empty pattern matches nothing, not even an empty text.
  if (pattern == nullptr || *pattern == 0) return false;
  if (text == nullptr) text = "";
  const size_t length = strlen(pattern);
  // active[i] is set when the first i pattern characters can account for all the text read so far,
  // so the extra entry at length stands for a complete match.
  std::vector<char> active(length + 1, 0);
  std::vector<char> next(length + 1, 0);
  // A reachable "*" may match nothing, so the position after it is reachable too.
  auto close_over_stars = [&](std::vector<char>& set) {
    // Going upwards carries a mark through several stars in a row, because the entry set for one
    // star is seen when the next is examined.
    for (size_t i = 0; i < length; ++i) {
      if (set[i] && pattern[i] == '*') set[i + 1] = 1;
    }
  };
  active[0] = 1;
  close_over_stars(active);
  for (const char* t = text; *t != 0; ++t) {
    // Pattern "ab" accepts "abc": after "b" the entry at 2 is set, and reading "c" returns true.
    if (active[length]) return true;  // the pattern has matched a prefix of the text
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < length; ++i) {
      if (!active[i]) continue;
      const char p = pattern[i];
      if (p == '*') {
        // The star takes this character and stays active; close_over_stars then also opens the
        // position behind it. For "a*c" and "abc", "b" keeps positions 1 and 2 alive and "c"
        // reaches 3.
        next[i] = 1;
        any = true;
      } else if (p == '?' || Ascii_Upper(p) == Ascii_Upper(*t)) {
        next[i + 1] = 1;
        any = true;
      }
    }
    // No reading of the pattern survived this character, so the rest of the text cannot change the
    // answer.
    if (!any) return false;
    close_over_stars(next);
    active.swap(next);
  }
  // The text is used up, so the pattern must be complete as well. Trailing stars count as complete
  // because of the closure.
  return active[length] != 0;
}

// Diagnostics ---------------------------------------------------------------------------

int Hex_Dump(const void* data, size_t length, const HexDumpCallback& callback) {
  if (length == 0 || data == nullptr || !callback) return 0;
  // A scratch of its own, so the callback can call the other helpers without overwriting the line
  // it was given. The line holds only until the next one is built.
  static ThreadLocalClass<KW_string> line_scratch;
  constexpr size_t BYTES_PER_LINE = 16;
  // Sixteen bytes of three characters plus one space. The fixed width pads a short last line so
  // that its character column still lines up.
  constexpr int HEX_COLUMN_WIDTH = 49;
  constexpr int CHAR_COLUMN_WIDTH = 17;
  constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t offset = 0; offset < length; offset += BYTES_PER_LINE) {
    const size_t count = length - offset < BYTES_PER_LINE ? length - offset : BYTES_PER_LINE;
    char hex[BYTES_PER_LINE * 3 + 1];
    char chars[BYTES_PER_LINE + 1];
    for (size_t i = 0; i < count; ++i) {
      const unsigned char b = bytes[offset + i];
      // "%2.2X " per byte
      hex[i * 3] = HEX_DIGITS[b >> 4];
      hex[i * 3 + 1] = HEX_DIGITS[b & 15];
      hex[i * 3 + 2] = ' ';
      // b is unsigned, as isprint requires; a negative char would be outside its domain.
      chars[i] = isprint(b) ? char(b) : '.';
    }
    hex[count * 3] = 0;
    chars[count] = 0;
    // Large enough for the longest line: 16 offset digits, the colon, 49 and 17 columns and the
    // NUL make 84.
    char line[128];
    // The offset has at least four digits, so the second line starts with "0010:".
    Format_String(line, sizeof line, "%4.4llX:%-*s%-*s", static_cast<unsigned long long>(offset),
                  HEX_COLUMN_WIDTH, hex, CHAR_COLUMN_WIDTH, chars);
    KW_string& scratch = *line_scratch.Get();
    scratch.assign(line);
    const int result = callback(scratch);
    // Only a short last line passes on the callback's result. 20 bytes return what the second call
    // gave, while 32 bytes fill two whole lines and return 1, so a callback cannot stop the dump
    // early.
    if (count < BYTES_PER_LINE) return result;
  }
  return 1;
}
