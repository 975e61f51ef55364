// String helpers over KW_string (narrow bytes, UTF-8 where it meets wide text) and
// KW_wstring (UTF-16): formatting, case, trimming, path components, search and replace,
// splitting, tokens, wildcard matching and a hex dump. UTF-8/UTF-16/OEM conversions
// are in StringConvert.h.
//
// Conventions:
// - The output string comes first. Output and input may be the same string: results
//   are built in a per-thread scratch string (a ThreadLocalClass) and then copied out,
//   so repeated calls on one thread only allocate for the returned copy.
// - Null C-string inputs count as empty texts.
// - Narrow case work is that of the "C" locale (only a-z / A-Z change, whatever locale
//   the process sets). Wide case work maps each UTF-16 unit through the C.UTF-8
//   locale's towupper_l/towlower_l and keeps the 16-bit result; surrogates stay as they
//   are, so characters outside the Basic Multilingual Plane are never case-mapped.
// - White space for trimming: tab, line feed, carriage return and blank only.
// - Path separators: backslash and slash, whichever comes last.
//
// Thread safety: every function may run on any thread at once; each thread works in
// its own scratch strings. The printf hooks write only the calling thread's state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Types.h"

// Formatting -------------------------------------------------------------------------

// Formats into a 65,536-unit buffer and assigns the result. Returns the string's length
// afterwards. A null format returns 0 and leaves the string alone; a failed format
// (including a result that does not fit) stores "String_Printf -- Failed!"; an empty
// result leaves the string as it was.
int String_Printf(KW_string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int String_Printf_V(KW_string& out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
// String_Printf in the "C" locale, whatever the process locale, for texts other programs
// read (a decimal comma locale would write 0,5 for a half).
int String_Printf_C(KW_string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// UTF-16 format with the conversions of Format_Wide_String.
int String_Printf(KW_wstring& out, const char16_t* format, ...);
int String_Printf_V(KW_wstring& out, const char16_t* format, va_list args);

constexpr size_t STRING_PRINTF_BUFFER_SIZE = 65536;
constexpr char STRING_PRINTF_FAILED[] = "String_Printf -- Failed!";
constexpr char16_t STRING_PRINTF_FAILED_WIDE[] = u"String_Printf -- Failed!";

// Installs the format hooks that let a thread tell it is inside a format call and
// which format it is printing. The wide hook keeps at most 511 bytes of the format's
// UTF-8 form (cut at a character boundary).
void Install_Printf_Hooks();
// The hooks Install_Printf_Hooks installs: they store `entering` in the thread's flag
// and, when the text is not null, copy it into the thread's format text.
void Printf_Format_Hook(int entering, const char* format);
void Printf_Wide_Format_Hook(int entering, const char16_t* format);
// 1 while the calling thread is inside a format call.
char Is_Thread_Inside_Printf();
// The format of the calling thread's latest format call; empty once the call ended.
void Get_Thread_Printf_Format(KW_string& out);
constexpr size_t PRINTF_FORMAT_TEXT_LIMIT = 511;

// Gives the string helpers' per-thread objects their indexes (library start-up).
void Create_String_Helper_Thread_Locals();

// Case --------------------------------------------------------------------------------

void String_To_Upper(KW_string& out, const char* text);
void String_To_Lower(KW_string& out, const KW_string& text);
void String_To_Upper_Wide(KW_wstring& out, const KW_wstring& text);
void String_To_Lower_Wide(KW_wstring& out, const KW_wstring& text);
char16_t Wide_Char_To_Upper(char16_t c);
char16_t Wide_Char_To_Lower(char16_t c);
// Drops the punctuation 33-47, 58-63, 91-95 and 123-125 and upper-cases the rest.
void String_Normalize_Wide(KW_wstring& out, const KW_wstring& text);

// Trimming ----------------------------------------------------------------------------

// The first `length` bytes without leading and trailing white space.
void String_Trim(KW_string& out, const char* text, size_t length);
void String_Trim(KW_string& out, const char* text);
void String_Trim(KW_string& out, const KW_string& text);
void String_Trim(KW_wstring& out, const char16_t* text, size_t count);
void String_Trim(KW_wstring& out, const char16_t* text);
void String_Trim(KW_wstring& out, const KW_wstring& text);
void String_Trim_Left(KW_wstring& out, const char16_t* text);
void String_Trim_Left(KW_wstring& out, const KW_wstring& text);
void String_Trim_Right(KW_wstring& out, const char16_t* text, size_t count);
void String_Trim_Right(KW_wstring& out, const KW_wstring& text);

// Paths -------------------------------------------------------------------------------

// The text after the last separator; the whole text when there is none.
void Get_File_Name_From_Path(KW_string& out, const char* path);
// The text before the last separator; the whole text when there is none.
void Get_Directory_From_Path(KW_string& out, const char* path);
// The file name cut before its last ".".
void Get_File_Title(KW_string& out, const char* path);
// The whole path cut before its last "." (directories included); unchanged without one.
void Remove_Extension(KW_string& out, const char* path);

// Search and replace ------------------------------------------------------------------

// Start index of the first match of pattern in text, else -1. -1 when the pattern is
// longer than the text; without allow_substring the lengths must also be equal. Ignore
// case compares upper-cased characters. An empty pattern matches at 0.
int32_t String_Find(const KW_string& text, const KW_string& pattern, bool ignore_case,
                    bool allow_substring);
int32_t String_Find(const KW_wstring& text, const KW_wstring& pattern, bool ignore_case,
                    bool allow_substring);
int32_t String_Find(const char* text, const char* pattern, bool ignore_case, bool allow_substring);

// out = text with every occurrence of pattern replaced; always returns -1. Forward:
// from `start`, each next search just after the inserted replacement. Backward: from
// `start` (KW_string::npos: the end) towards the beginning, each next search one
// character before the last replaced position. An empty pattern replaces nothing.
// The replacements build the result once: time follows the text and the result (times
// the pattern's length for the searches), not the number of occurrences times the text.
int32_t String_Replace_All(KW_string& out, const KW_string& text, const KW_string& pattern,
                           const KW_string& replacement, size_t start = 0, bool backward = false);
int32_t String_Replace_All_Wide(KW_wstring& out, const KW_wstring& text, const KW_wstring& pattern,
                                const KW_wstring& replacement, size_t start = 0,
                                bool backward = false);
// In place, forward from 0; true when anything was replaced. Note the argument order.
bool String_Replace_All(KW_wstring& text, const KW_wstring& replacement, const KW_wstring& pattern);
// The longest text Replace_Numbered_Token makes (UTF-16 units): one placeholder may stand
// many times in a text, and a replacement may hold the next one.
inline constexpr size_t NUMBERED_TOKEN_MAX_RESULT_LENGTH = 65536;
// Replaces every "##<n>" that is not followed by a further digit (so ##1 leaves ##12);
// true when anything was replaced. When the result would be longer than
// NUMBERED_TOKEN_MAX_RESULT_LENGTH and than the text, nothing is replaced (false): the
// text stays as it was. Time follows the text and the result.
bool Replace_Numbered_Token(KW_wstring& text, const KW_wstring& replacement, int32_t n);
// Replaces the first "##{<name>}" only.
bool Replace_Named_Token(KW_wstring& text, const KW_wstring& replacement, const KW_wstring& name);

void String_Remove_Suffix(KW_string& out, const KW_string& text, const KW_string& suffix);
void String_Remove_Suffix(KW_wstring& out, const KW_wstring& text, const KW_wstring& suffix);
void String_Remove_Prefix(KW_string& out, const KW_string& text, const KW_string& prefix);
void String_Remove_Prefix(KW_wstring& out, const KW_wstring& text, const KW_wstring& prefix);
// The last occurrence of part removed; unchanged when part does not occur.
void String_Remove_Last(KW_string& out, const KW_string& text, const KW_string& part);
void String_Remove_Last(KW_wstring& out, const KW_wstring& text, const KW_wstring& part);

// Split, join, tokens -----------------------------------------------------------------

// Appends every run of non-delimiters (no empty tokens).
void String_Split(const KW_string& text, std::vector<KW_string>& out, const char* delimiters);
// As String_Split, each token trimmed (a token of white space gives an empty string).
void String_Split_Trimmed(const KW_string& text, std::vector<KW_string>& out,
                          const char* delimiters);
// Appends every token, empty ones included: each delimiter ends a token and the text
// after the last one is the final token (an empty text gives one empty token).
void String_Split_Wide(const KW_wstring& text, std::vector<KW_wstring>& out,
                       const char16_t* delimiters);
void String_Join(KW_string& out, const std::vector<KW_string>& parts, const KW_string& separator);
void String_Join(KW_wstring& out, const std::vector<KW_wstring>& parts,
                 const KW_wstring& separator);

// Tokeniser over a writable C string with its own position counter. Skips leading
// delimiters, returns the token of field_count fields (delimiter runs between fields
// stay in it), writes a NUL over the delimiter that ends it and moves position past
// everything taken. Null when the text ends before a token. position must come from
// earlier calls on the same text (or be 0).
char* String_Next_Token(int32_t& position, char* text, const char* delimiters,
                        int32_t field_count = 1);
char16_t* String_Next_Token(int32_t& position, char16_t* text, const char16_t* delimiters,
                            int32_t field_count = 1);
// Does not skip leading delimiters: the (possibly empty) text up to the next delimiter,
// cut with a NUL; null only at the end of the text.
char16_t* String_Next_Token_Keep_Empty(int32_t& position, char16_t* text,
                                       const char16_t* delimiters);

// True when c occurs in the NUL-terminated set (never for c == 0).
bool Is_Char_In_Set(char c, const char* set);
bool Is_Char_In_Set(char16_t c, const char16_t* set);

// Case-insensitive match of "*" (any run) and "?" (any one character). True when the
// pattern matches the text or a prefix of it (abc matches abcdef); an empty pattern
// never matches; "*" matches the empty text. Time is O(pattern x text).
bool Wildcard_Match(const char* pattern, const char* text);

// Diagnostics ---------------------------------------------------------------------------

// Called with each finished line of Hex_Dump; its result for the last, short line is
// the dump's result.
using HexDumpCallback = std::function<int(const KW_string& line)>;

// Lines of 16 bytes: "%4.4X:" offset, "%2.2X " per byte padded to 49, the printable
// bytes (else ".") padded to 17. Returns 0 for no data, 1 when the data ends at a line
// end, else the callback's result for the last line.
int Hex_Dump(const void* data, size_t length, const HexDumpCallback& callback);
