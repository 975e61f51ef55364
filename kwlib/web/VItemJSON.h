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

struct _json_value;

// Deepest nesting of arrays and objects Parse_JSON accepts.
inline constexpr int MAX_JSON_DEPTH = 512;

// False when the text nests deeper than MAX_JSON_DEPTH or has "," before "]" or "}"
// outside strings; everything else is left to the parser.
bool JSON_Pre_Scan(const char* text, size_t length);

// Prints a parser tree, one debug line per node, without recursion.
void JSON_Iter(const _json_value* value);
// Self-test of the value model; prints through the debug trace.
void JSON_Test();
