/*
 * Holds the colour names and one changeable table of colours, and converts between names, palette
 * indexes and colours. The names array has an extra entry at either end, so a palette index is one
 * less than its position there. Reads and writes of the table go through a shared range check and
 * then through Palette(), which builds the table from the byte values at its first use.
 */
#include "KWData/ColourPalette.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "KWCore/Assert.h"

namespace {

// The enumeration's names in order of their position.
constexpr const char* COLOUR_NAMES[] = {
    "COLOR_NONE",          "COLOR_BLACK",         "COLOR_WHITE",        "COLOR_RED",
    "COLOR_ORANGE",        "COLOR_YELLOW",        "COLOR_GREEN",        "COLOR_CYAN",
    "COLOR_BLUE",          "COLOR_PURPLE",        "COLOR_GRAY",         "COLOR_BRIGHT_RED",
    "COLOR_BRIGHT_ORANGE", "COLOR_BRIGHT_YELLOW", "COLOR_BRIGHT_GREEN", "COLOR_BRIGHT_CYAN",
    "COLOR_BRIGHT_BLUE",   "COLOR_BRIGHT_PURPLE", "COLOR_BRIGHT_GRAY",  "COLOR_DARK_RED",
    "COLOR_DARK_ORANGE",   "COLOR_DARK_YELLOW",   "COLOR_DARK_GREEN",   "COLOR_DARK_CYAN",
    "COLOR_DARK_BLUE",     "COLOR_DARK_PURPLE",   "COLOR_DARK_GRAY",    "COLOR_TOTAL",
};
// 26 colours plus COLOR_NONE in front and COLOR_TOTAL behind make 28 names; a colour added to one
// table alone stops the build.
static_assert(std::size(COLOUR_NAMES) == COLOUR_PALETTE_SIZE + 2);

struct ByteColour {
  int32_t R, G, B;
};
constexpr ByteColour PALETTE_BYTES[COLOUR_PALETTE_SIZE] = {
    {0, 0, 0},       {255, 255, 255},                                             // black, white
    {223, 0, 0},     {223, 111, 0},   {223, 223, 0}, {0, 223, 0}, {0, 223, 223},  // red .. cyan
    {0, 0, 223},     {223, 0, 223},   {96, 96, 96},                               // blue, purple, gray
    {255, 0, 0},     {255, 127, 0},   {255, 255, 0}, {0, 255, 0}, {0, 255, 255},  // bright
    {0, 0, 255},     {255, 0, 255},   {128, 128, 128},
    {191, 0, 0},     {191, 95, 0},    {191, 191, 0}, {0, 191, 0}, {0, 191, 191},  // dark
    {0, 0, 191},     {191, 0, 191},   {64, 64, 64},
};

struct PaletteTable {
  RGBA Colours[COLOUR_PALETTE_SIZE];
  PaletteTable() {
    for (int32_t i = 0; i < COLOUR_PALETTE_SIZE; ++i)
      Colours[i].Set_Bytes(PALETTE_BYTES[i].R, PALETTE_BYTES[i].G, PALETTE_BYTES[i].B, 255);
  }
};

// A function's static is built on the first call, under the language's own guard, so the palette
// is ready even for code that runs before main.
RGBA* Palette() {
  static PaletteTable table;
  return table.Colours;
}

// The range is tested again after the assert because the assert is not fatal and execution goes on
// with the bad index.
bool Check_Index(int32_t palette_index) {
  KW_ASSERT(palette_index >= 0 && palette_index < COLOUR_PALETTE_SIZE);
  return palette_index >= 0 && palette_index < COLOUR_PALETTE_SIZE;
}

}  // namespace

const char* Get_Colour_Name(int32_t palette_index) {
  // The + 1 steps over COLOR_NONE: index 0 reads position 1, COLOR_BLACK.
  if (palette_index >= 0 && palette_index < COLOUR_PALETTE_SIZE)
    return COLOUR_NAMES[palette_index + 1];
  thread_local char unknown[32];
  std::snprintf(unknown, sizeof unknown, "UNKNOWN(%d)", palette_index);
  return unknown;
}

int32_t Find_Colour_Index(const char* name) {
  if (name == nullptr) return -1;
  // The loop covers the end names too, so "COLOR_NONE" gives -1, the same answer as an unknown
  // name; callers cannot tell the two apart.
  for (int32_t i = 0; i < int32_t(std::size(COLOUR_NAMES)); ++i)
    if (std::strcmp(name, COLOUR_NAMES[i]) == 0) return i - 1;
  return -1;
}

RGBA* Get_Palette_Colour_Address(int32_t palette_index) {
  return Check_Index(palette_index) ? &Palette()[palette_index] : nullptr;
}

RGBA Get_Palette_Colour(int32_t palette_index) {
  return Check_Index(palette_index) ? Palette()[palette_index] : RGBA(0.0f, 0.0f, 0.0f, 0.0f);
}

void Set_Palette_Colour(int32_t palette_index, const RGBA& colour) {
  if (Check_Index(palette_index)) Palette()[palette_index] = colour;
}
