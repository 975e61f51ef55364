// The named colour palette: 26 colours for debug drawing and text, the enumeration of
// their names and the look-ups between names and palette indexes.
//
// Palette index i holds the colour whose enumeration value is i + 1 (index 0 is
// COLOR_BLACK). Entries start as the fixed table (alpha 255 throughout) and may be
// changed. An index outside 0..25 is a non-fatal assert: the address form gives null,
// the copy form a zeroed RGBA, setting does nothing.
//
// Thread safety: the names are constant. The palette itself is one process-wide table:
// setting an entry while another thread reads it is the caller's to avoid.
#pragma once

#include <cstdint>

#include "KWMath/RGBA.h"

enum ColourNameType : int32_t {
  COLOR_NONE = 0,
  COLOR_BLACK,
  COLOR_WHITE,
  COLOR_RED,
  COLOR_ORANGE,
  COLOR_YELLOW,
  COLOR_GREEN,
  COLOR_CYAN,
  COLOR_BLUE,
  COLOR_PURPLE,
  COLOR_GRAY,
  COLOR_BRIGHT_RED,
  COLOR_BRIGHT_ORANGE,
  COLOR_BRIGHT_YELLOW,
  COLOR_BRIGHT_GREEN,
  COLOR_BRIGHT_CYAN,
  COLOR_BRIGHT_BLUE,
  COLOR_BRIGHT_PURPLE,
  COLOR_BRIGHT_GRAY,
  COLOR_DARK_RED,
  COLOR_DARK_ORANGE,
  COLOR_DARK_YELLOW,
  COLOR_DARK_GREEN,
  COLOR_DARK_CYAN,
  COLOR_DARK_BLUE,
  COLOR_DARK_PURPLE,
  COLOR_DARK_GRAY,
  COLOR_TOTAL = 257,
};

inline constexpr int32_t COLOUR_PALETTE_SIZE = 26;

// The name of palette index 0..25; otherwise "UNKNOWN(<index>)" in a buffer of the
// calling thread, overwritten by its next such call.
const char* Get_Colour_Name(int32_t palette_index);
// The position of the exactly equal name in the enumeration minus 1 ("COLOR_NONE" -1,
// "COLOR_TOTAL" 26); -1 for any other text or null.
int32_t Find_Colour_Index(const char* name);

RGBA* Get_Palette_Colour_Address(int32_t palette_index);
RGBA Get_Palette_Colour(int32_t palette_index);
void Set_Palette_Colour(int32_t palette_index, const RGBA& colour);
