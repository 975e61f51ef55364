// Small memory and C-string helpers of the platform layer.
//
// Thin, bounded forms of the C library calls the system uses everywhere. Null pointers
// with a zero size are allowed; the checked forms report failure instead of writing
// past a destination. The case-insensitive comparisons fold ASCII letters only (the
// "C" locale), whatever locale the process has set, so results never depend on it.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

void Memory_Set(void* destination, int value, size_t size);
void Memory_Copy(void* destination, const void* source, size_t size);
// Overlap-safe copy of `size` bytes between two blocks of that size; false (nothing
// copied) when either pointer is null and size is not 0.
bool Memory_Move_Checked(void* destination, const void* source, size_t size);
// The first byte equal to (unsigned char)value in the block, or null.
const void* Find_Byte(const void* data, int value, size_t size);
void Fill_Bytes(void* destination, size_t size, uint8_t value);

// Bounded string copy: copies source with its terminator when it fits in
// destination_size bytes and returns true; otherwise (or for a null source) leaves an
// empty string and returns false. Never writes when destination_size is 0.
bool Copy_String_Checked(char* destination, size_t destination_size, const char* source);
bool Copy_String_Checked(char* destination, const char* source, size_t destination_size);

// <0, 0, >0 as the texts compare with ASCII letters folded to lower case. A null text
// compares as "".
int Compare_Strings_No_Case(const char* a, const char* b);
// The same over at most `count` characters.
int Compare_Strings_No_Case_N(const char* a, const char* b, size_t count);
char To_Lower_ASCII(char c);

// True when the blocks hold the same `size` bytes; true for size 0.
bool Memory_Equal(const void* a, const void* b, size_t size);
