// Register_Library_Enums: the library's built-in enums (value encodings, HTTP status
// codes, keyboard descriptions, virtual keys, languages, profiling types, signal types
// and loading-context flags), 425 value names in 12 enums.
//
// It has the shape of EnumConverterClass::System_Initialize's callback. The first call
// in the process registers everything and answers whether every registration
// succeeded; every later call answers true at once and registers nothing (the once
// flag is never reset, also not when the registry is cleared).
#pragma once

bool Register_Library_Enums();
