// JSON text limits and diagnostics around VItem.
//
// VItem::To_JSON / To_JSON_Wide write no white space; a lone string is written without
// quotes, strings inside containers with them; none elements and members are left out.
// Doubles take the fewest significant digits from six up that read back exactly; non-
// finite doubles are written "null". Control characters without a short escape are
// written \u00XX.
//
// VItem::Parse_JSON gives none for a null or empty text and for any parse failure.
//
// Thread safety: the functions keep no state; JSON_Iter and JSON_Test print through the
// debug trace, which is off unless switched on.
#pragma once

#include <cstddef>

#include "platform/Types.h"

struct _json_value;

// Deepest nesting of arrays and objects Parse_JSON accepts.
inline constexpr int MAX_JSON_DEPTH = 512;

// False when the text nests deeper than MAX_JSON_DEPTH, has "," before "]" or "}"
// outside strings, or holds an unpaired surrogate escape (a high one not followed by a
// low one, or a low one alone); everything else is left to the parser. The parser
// decodes escaped surrogate pairs wrongly, so with decoded given, a text holding such
// pairs comes out there with each pair replaced by its code point's UTF-8 bytes; it is
// left empty when the text holds none.
bool JSON_Pre_Scan(const char* text, size_t length, KW_string* decoded = nullptr);

// Prints a parser tree, one debug line per node, without recursion.
void JSON_Iter(const _json_value* value);
// Self-test of the value model; prints through the debug trace.
void JSON_Test();
