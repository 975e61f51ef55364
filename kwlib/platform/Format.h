// Formatted printing into caller buffers, narrow and UTF-16.
//
// Format_String is vsnprintf with the library's contract: the count of characters
// written (without the NUL), or -1 when the text does not fit or the format is
// invalid; on -1 the buffer holds an empty string. A hook installed with
// Set_Format_Hook is called as (1, format) before and (0, "") after every call, so
// that a thread can tell it is inside a format call (the string helpers use it).
//
// Invalid parameters: a text cut to its buffer (errno FORMAT_ERRNO_TRUNCATED) and a
// null format or one holding a %n directive, which would write through its argument
// (errno FORMAT_ERRNO_INVALID; nothing is formatted), set errno and call the hook installed with
// Set_Invalid_Parameter_Hook (the crash handling's), between the two format-hook calls;
// the call still returns -1 when the hook returns. The wide forms do the same. Without
// a hook only errno is set.
//
// Format_Wide_String takes a UTF-16 format. Conversions follow the wide printf of the
// original platform: %s, %ls and %ws take a UTF-16 string (const char16_t*), %hs and
// %S a narrow one; %c takes a UTF-16 unit, %hc and %C a narrow char. Numeric
// conversions and their flags, width and precision behave as in printf. A format the
// secure print refuses gives -1 with errno FORMAT_ERRNO_INVALID and the invalid-
// parameter hook, as a null format does: %n, a conversion it does not know, a directive
// without a conversion (a '%' at the end, "%5%"), and a width or precision over
// FORMAT_MAX_FIELD, given in digits or by '*' (a negative '*' width is the '-' flag and
// its magnitude, INT_MIN included; a negative '*' precision is none).
//
// Thread safety: all functions may run on any thread; the hooks are process-wide and
// are installed once at start-up.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

using FormatHook = void (*)(int entering, const char* format);
using WideFormatHook = void (*)(int entering, const char16_t* format);

void Set_Format_Hook(FormatHook hook);
void Set_Wide_Format_Hook(WideFormatHook hook);

// errno of a text cut to its buffer (the original runtime's value, not a Linux one) and
// of a null format.
inline constexpr int FORMAT_ERRNO_TRUNCATED = 80;
inline constexpr int FORMAT_ERRNO_INVALID = 22;
// The widest field and largest precision Format_Wide_String takes.
inline constexpr int FORMAT_MAX_FIELD = 65535;

// The runtime's invalid-parameter handler: the texts and line are null and 0 (as the
// original runtime passes them in release builds); errno tells what went wrong.
using InvalidParameterHook = void (*)(const char* expression, const char* function,
                                      const char* file, unsigned line, uintptr_t reserved);
// Installs the hook (null: none) and returns the previous one.
InvalidParameterHook Set_Invalid_Parameter_Hook(InvalidParameterHook hook);

int Format_String(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int Format_String_V(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// size is in UTF-16 units, NUL included.
int Format_Wide_String(char16_t* buffer, size_t size, const char16_t* format, ...);
int Format_Wide_String_V(char16_t* buffer, size_t size, const char16_t* format, va_list args);
