/*
 * Wraps the C memory and string calls with checks for the cases they leave undefined, such as null
 * pointers with size 0. The two copy overloads share one body, and the unbounded comparison runs
 * through the counted one.
 */
#include "platform/MemoryHelpers.h"

#include <cstring>

void Memory_Set(void* destination, int value, size_t size) {
  if (size == 0) return;
  std::memset(destination, value, size);
}

void Memory_Copy(void* destination, const void* source, size_t size) {
  if (size == 0) return;
  std::memcpy(destination, source, size);
}

bool Memory_Move_Checked(void* destination, const void* source, size_t size) {
  // Tested before the pointers, so two nulls with size 0 succeed.
  if (size == 0) return true;
  if (destination == nullptr || source == nullptr) return false;
  std::memmove(destination, source, size);
  return true;
}

const void* Find_Byte(const void* data, int value, size_t size) {
  if (size == 0 || data == nullptr) return nullptr;
  return std::memchr(data, value, size);
}

void Fill_Bytes(void* destination, size_t size, uint8_t value) {
  Memory_Set(destination, value, size);
}

bool Copy_String_Checked(char* destination, size_t destination_size, const char* source) {
  if (destination == nullptr || destination_size == 0) return false;
  // Emptied before source is looked at, so both later failures leave "". A source that starts at
  // destination would therefore read as empty.
  destination[0] = '\0';
  if (source == nullptr) return false;
  // Reads at most destination_size bytes of source. "abc" has length 3: with size 4 it fits along
  // with its terminator, with size 3 the length equals the size and the copy is refused.
  size_t length = strnlen(source, destination_size);
  if (length == destination_size) return false;
  std::memcpy(destination, source, length + 1);
  return true;
}

bool Copy_String_Checked(char* destination, const char* source, size_t destination_size) {
  return Copy_String_Checked(destination, destination_size, source);
}

char To_Lower_ASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

int Compare_Strings_No_Case_N(const char* a, const char* b, size_t count) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (size_t i = 0; i < count; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
    unsigned char ca = static_cast<unsigned char>(To_Lower_ASCII(a[i]));
    unsigned char cb = static_cast<unsigned char>(To_Lower_ASCII(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both texts end here; going on would read past their terminators.
    if (ca == 0) return 0;
  }
  return 0;
}

int Compare_Strings_No_Case(const char* a, const char* b) {
  return Compare_Strings_No_Case_N(a, b, SIZE_MAX);
}

bool Memory_Equal(const void* a, const void* b, size_t size) {
  if (size == 0) return true;
  return std::memcmp(a, b, size) == 0;
}
