// Value_To_Text: one converter per value type, the reverse direction of the scalar
// readers (XMLReaders.h) for showing and exporting typed data.
//
// The texts are printf's in the "C" locale, whatever the process locale: floats and
// doubles "%f" (a float widened to double), which keeps six decimals and loses the rest
// (1e-7 is written 0.000000, 0.1234567 0.123457; large values keep every digit), integers
// "%d"/"%u" (64-bit "%" PRIu64), bools "true"/"false", and bytes "%c", the byte itself as
// one character (65 gives "A", 0 the empty text), so a byte's text does not read back
// through XML_Read_UInt8. Vectors print their floats separated by one blank. A text
// longer than the format buffer (32 bytes, 64 for the vector forms) is produced in
// full. Strings are copied; a NameRefClass gives its narrow text (empty for a null
// handle or a wide name).
//
// Every converter answers true. Thread safety: none needed, no shared state.
#pragma once

#include <cstdint>

#include "KWCore/NameTable.h"
#include "KWMath/Quaternion.h"
#include "KWMath/Shapes.h"
#include "KWMath/Vector.h"
#include "platform/Types.h"

bool Value_To_Text(const float* value, KW_string& out);
bool Value_To_Text(const double* value, KW_string& out);
bool Value_To_Text(const uint32_t* value, KW_string& out);
bool Value_To_Text(const int32_t* value, KW_string& out);
bool Value_To_Text(const uint16_t* value, KW_string& out);
bool Value_To_Text(const int16_t* value, KW_string& out);
bool Value_To_Text(const uint8_t* value, KW_string& out);
bool Value_To_Text(const int8_t* value, KW_string& out);
bool Value_To_Text(const uint64_t* value, KW_string& out);
bool Value_To_Text(const bool* value, KW_string& out);
bool Value_To_Text(const Vector2* value, KW_string& out);
bool Value_To_Text(const Vector3* value, KW_string& out);
bool Value_To_Text(const Facing* value, KW_string& out);
// Centre X, centre Y, radius: the circle's three floats in member order.
bool Value_To_Text(const Circle* value, KW_string& out);
bool Value_To_Text(const KW_string* value, KW_string& out);
bool Value_To_Text(const NameRefClass* value, KW_string& out);
