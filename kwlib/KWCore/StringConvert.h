// Text conversions: UTF-8 <-> UTF-16 and the OEM code page (437) to UTF-16.
//
// The conversions are our own and complete: characters outside the Basic Multilingual
// Plane become surrogate pairs and back. Ill-formed UTF-8 (stray continuation bytes,
// truncated or overlong sequences, encoded surrogates, values beyond U+10FFFF) turns
// into U+FFFD, one per maximal ill-formed part; an unpaired surrogate turns into U+FFFD
// on the way to UTF-8. Nothing fails for bad input.
//
// C-string inputs and the string forms stop at the first NUL (the string forms convert
// c_str()). OEM_To_Wide converts every byte of its string, NULs included.
//
// Thread safety: all functions are reentrant; they share no state.
#pragma once

#include <cstddef>

#include "platform/Types.h"

// Null or empty text gives an empty string.
void UTF8_To_Wide(KW_wstring& out, const char* text);
void UTF8_To_Wide(KW_wstring& out, const KW_string& text);
// Resizes target to the converted length and converts into it.
void UTF8_To_Wide(const char* text, KW_wstring& target);

void Wide_To_UTF8(KW_string& out, const KW_wstring& text);
void Wide_To_UTF8(KW_string& out, const char16_t* text);
// For short texts written to narrow streams: the conversion works in 255 bytes, the
// terminator included, so a text whose UTF-8 form is longer than 254 bytes gives an
// empty string.
void Wide_To_UTF8_Short(KW_string& out, const KW_wstring& text);
constexpr size_t WIDE_TO_UTF8_SHORT_LIMIT = 255;

// Convert into the caller's buffer, NUL included. Result: units written including the
// NUL; 0 for a null text or when the buffer is too small (the buffer then holds an
// empty string). A size of 0 only reports the units needed, NUL included.
int Wide_To_UTF8_Buffer(char* buffer, size_t size_in_bytes, const char16_t* text);
int UTF8_To_Wide_Buffer(char16_t* buffer, size_t size_in_units, const char* text);
// As many whole characters of text as fit in size - 1 bytes, NUL-terminated; returns
// the bytes written without the NUL (0 for a null text or buffer, or size 0).
size_t Wide_To_UTF8_Prefix(char* buffer, size_t size_in_bytes, const char16_t* text);

// Code page 437: bytes below 0x80 map to themselves.
void OEM_To_Wide(KW_wstring& out, const KW_string& text);
char16_t OEM_Char_To_Wide(unsigned char c);
