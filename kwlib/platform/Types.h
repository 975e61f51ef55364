// The library's string types.
//
// KW_string holds narrow bytes (UTF-8 where it meets wide text). KW_wstring holds
// UTF-16 code units: every "wide" text of the library, on the wire and on disk, is
// UTF-16; it is converted to UTF-8 only at the OS boundary. wchar_t (32-bit here)
// never appears in a stored or wire format.
#pragma once

#include <string>

using KW_string = std::string;
using KW_wstring = std::u16string;
using KW_wchar = char16_t;
