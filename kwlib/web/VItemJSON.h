// JSON text limits and diagnostics around VItem.
//
// VItem::To_JSON / To_JSON_Wide write no white space; a lone string is written without
// quotes, strings inside containers with them; none elements and members are left out.
// Doubles take the fewest significant digits from six up that read back exactly; non-
// finite doubles are written "null". Control characters without a short escape are
// written \u00XX.
//
// VItem::Parse_JSON gives none for a null or empty text and for any parse failure, and
// for a text whose parse could take more than MAX_JSON_PARSE_MEMORY: the parser's tree
// takes up to 32 bytes per byte of text ("[0,0,...]"), and the VItem tree built from it,
// while the parser's is freed, up to half as much again.
//
// Numerals (Read_JSON_Numeral): each reads as its nearest double, correctly rounded, as
// python3's float() reads the text; a numeral without fraction or exponent within int64
// (INT64_MIN included) is an integer (type 3), any other a double (type 4), so 500 stays
// an integer and 500.0 is a double. An integer numeral past int64 becomes the nearest
// double, silently: 12345678901234567891 reads 12345678901234567168.0. A magnitude that
// rounds past the largest double (1e400, 1.7976931348623159e308) refuses the whole text:
// no value is ever infinite or NaN (NaN and Infinity are no numerals either); one that
// rounds below the smallest subnormal reads as zero of its sign (1e-400 is 0.0).
// A numeral that breaks JSON's grammar refuses the text: a sign alone ("[-]", "-e5"),
// ".5", "1.", "1e", "+1", "01".
// Strings: a raw control character (below 0x20), an escape other than the eight short
// ones and "\uXXXX", a "\u" without four hex digits, an unpaired surrogate escape and
// bytes that are not UTF-8 (stray continuation bytes, cut sequences, overlong forms,
// encoded surrogates, code points past U+10FFFF) each refuse the text; nothing is
// replaced. JSON_Pre_Scan refuses each of these but a magnitude past the largest
// double, which Parse_JSON refuses when it reads the numeral's value.
//
// Thread safety: the functions keep no state; JSON_Iter and JSON_Test print through the
// debug trace, which is off unless switched on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

struct _json_value;

// Deepest nesting of arrays and objects Parse_JSON accepts.
inline constexpr int MAX_JSON_DEPTH = 512;
// Bytes the parser may allocate for one text: twice the largest REST reply, so that a
// reply of long strings still parses.
inline constexpr size_t MAX_JSON_PARSE_MEMORY = size_t(128) << 20;
// The parser's extra bytes per value, as Parse_JSON sets them.
inline constexpr size_t JSON_VALUE_EXTRA = 16;

// Upper bounds on what json-parser builds from a text (strict settings, values of
// JSON_VALUE_EXTRA extra bytes), as JSON_Pre_Scan finds them.
struct JSONTextMeasure {
  // Deepest nesting of arrays and objects.
  int Depth = 0;
  // Bytes the parser allocates: a value, an array slot, an object entry, a string's or
  // a name's bytes and its terminating zero, each counted from the text at least as
  // often as the parser makes it.
  size_t Memory = 0;
};

// False when the text nests deeper than MAX_JSON_DEPTH, could take more than
// MAX_JSON_PARSE_MEMORY to parse, has "," before "]" or "}" outside strings, holds an
// unpaired surrogate escape (a high one not followed by a low one, or a low one alone),
// or holds what Parse_JSON refuses in strings or numerals (see above); everything else
// is left to the parser. It reads strings and their escapes as the parser does, so a
// bracket, comma or colon it takes for structure is one to the parser too, or the
// parser has stopped before it: measure, when given and the answer is true, holds
// bounds the parser's tree stays within. With decoded given, the text the parser is to
// read comes out there, no longer than the original: each numeral with 19 or more
// integer digits (which the parser may refuse) replaced by "0" and blanks, and, since
// the parser decodes escaped surrogate pairs wrongly, each pair by its code point's
// UTF-8 bytes; decoded is left empty when the text holds neither. A numeral is a "-" or
// a digit outside strings with the digits, signs, points and exponents after it.
bool JSON_Pre_Scan(const char* text, size_t length, KW_string* decoded = nullptr,
                   JSONTextMeasure* measure = nullptr);

// What Read_JSON_Numeral made of a numeral.
enum class JSONNumeralRead { INTEGER, REAL, INVALID, TOO_LARGE };

// Reads one whole numeral as Parse_JSON does: INTEGER with integer set, REAL with real
// set (the nearest double), INVALID when the text is no JSON numeral, TOO_LARGE when it
// rounds past the largest double.
JSONNumeralRead Read_JSON_Numeral(const char* text, size_t length, int64_t& integer, double& real);

// Parses the text's bytes as Parse_JSON does after its pre-scan, counting what the parser
// allocates, and frees the tree: its deepest nesting of arrays and objects and the most
// bytes the parser held at once; parsed tells whether the parser gave a tree. It checks
// JSON_Pre_Scan's bounds against the parser itself.
JSONTextMeasure Measure_JSON_Parse(const char* text, size_t length, bool& parsed);

// Prints a parser tree, one debug line per node, without recursion.
void JSON_Iter(const _json_value* value);
// Self-test of the value model; prints through the debug trace.
void JSON_Test();
