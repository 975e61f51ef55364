// Letter labels: 1 -> A, 26 -> Z, 27 -> AA, ... (bijective base 26).
//
// The label is put in front of what the text already holds; 0 leaves the text as it
// is. Both overloads always return true. Thread safety: stateless.
#pragma once

#include <cstdint>

#include "platform/Types.h"

bool Number_To_Letters(uint64_t value, KW_wstring& text, bool lower_case);
bool Number_To_Letters(uint32_t value, KW_wstring& text, bool lower_case);
