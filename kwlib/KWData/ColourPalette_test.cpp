/*
 * Compares the palette with an independent copy of its names and byte values, then tries the edges
 * of the look-ups and of the index range. The palette is one table for the whole process, so the
 * test that changes an entry puts the old colour back; otherwise the table comparison could fail,
 * depending on the order of the tests.
 */
#include "KWData/ColourPalette.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testing/AssertRecorder.h"

namespace {

struct NamedColour {
  const char* Name;
  int R, G, B;
};
// Palette order: index i is the colour of enumeration value i + 1.
const NamedColour PALETTE[COLOUR_PALETTE_SIZE] = {
    {"COLOR_BLACK", 0, 0, 0},           {"COLOR_WHITE", 255, 255, 255},
    {"COLOR_RED", 223, 0, 0},           {"COLOR_ORANGE", 223, 111, 0},
    {"COLOR_YELLOW", 223, 223, 0},      {"COLOR_GREEN", 0, 223, 0},
    {"COLOR_CYAN", 0, 223, 223},        {"COLOR_BLUE", 0, 0, 223},
    {"COLOR_PURPLE", 223, 0, 223},      {"COLOR_GRAY", 96, 96, 96},
    {"COLOR_BRIGHT_RED", 255, 0, 0},    {"COLOR_BRIGHT_ORANGE", 255, 127, 0},
    {"COLOR_BRIGHT_YELLOW", 255, 255, 0}, {"COLOR_BRIGHT_GREEN", 0, 255, 0},
    {"COLOR_BRIGHT_CYAN", 0, 255, 255}, {"COLOR_BRIGHT_BLUE", 0, 0, 255},
    {"COLOR_BRIGHT_PURPLE", 255, 0, 255}, {"COLOR_BRIGHT_GRAY", 128, 128, 128},
    {"COLOR_DARK_RED", 191, 0, 0},      {"COLOR_DARK_ORANGE", 191, 95, 0},
    {"COLOR_DARK_YELLOW", 191, 191, 0}, {"COLOR_DARK_GREEN", 0, 191, 0},
    {"COLOR_DARK_CYAN", 0, 191, 191},   {"COLOR_DARK_BLUE", 0, 0, 191},
    {"COLOR_DARK_PURPLE", 191, 0, 191}, {"COLOR_DARK_GRAY", 64, 64, 64},
};

TEST(ColourPalette, NamesIndexesAndColours) {
  for (int32_t i = 0; i < COLOUR_PALETTE_SIZE; ++i) {
    const NamedColour& c = PALETTE[i];
    EXPECT_STREQ(Get_Colour_Name(i), c.Name);
    EXPECT_EQ(Find_Colour_Index(c.Name), i);
    const RGBA colour = Get_Palette_Colour(i);
    // Exact equality is intended: the expected value comes from the same byte scale constant, not
    // from a rounded decimal.
    EXPECT_EQ(colour.R, float(c.R) * RGBA::BYTE_TO_FLOAT) << c.Name;
    EXPECT_EQ(colour.G, float(c.G) * RGBA::BYTE_TO_FLOAT) << c.Name;
    EXPECT_EQ(colour.B, float(c.B) * RGBA::BYTE_TO_FLOAT) << c.Name;
    EXPECT_EQ(colour.A, 1.0f) << c.Name;
  }
  EXPECT_EQ(int32_t(COLOR_DARK_GRAY), 26);
  // The enumeration value of COLOR_TOTAL is not its position in the list of names; the name
  // look-up below gives 26 for it.
  EXPECT_EQ(int32_t(COLOR_TOTAL), 257);
}

// A shortened name, a lengthened one and a lower-case one are all refused, which rules out prefix
// matches and matches that ignore case.
TEST(ColourPalette, FindColourIndexEdges) {
  const std::pair<const char*, int32_t> cases[] = {
      {"COLOR_RED", 2},  {"COLOR_NONE", -1}, {"COLOR_TOTAL", 26}, {"COLOR_RE", -1},
      {"COLOR_REDX", -1}, {"color_red", -1}, {"", -1},           {nullptr, -1},
  };
  // The failure message substitutes a text for null, since streaming a null character pointer is
  // undefined.
  for (const auto& [name, index] : cases) EXPECT_EQ(Find_Colour_Index(name), index) << (name ? name : "null");
}

TEST(ColourPalette, UnknownNamesAreFormattedPerThread) {
  EXPECT_STREQ(Get_Colour_Name(26), "UNKNOWN(26)");
  EXPECT_STREQ(Get_Colour_Name(-1), "UNKNOWN(-1)");
  const char* mine = Get_Colour_Name(100);
  std::string other;
  // The text is copied into a string inside the thread, because the thread's buffer ends with it;
  // the join makes the copy ready to read.
  std::thread([&] { other = Get_Colour_Name(200); }).join();
  EXPECT_STREQ(mine, "UNKNOWN(100)");  // not overwritten by the other thread
  EXPECT_EQ(other, "UNKNOWN(200)");
}

TEST(ColourPalette, AccessOutsideTheRangeIsRefused) {
  AssertRecorder recorder;
  EXPECT_EQ(Get_Palette_Colour_Address(26), nullptr);
  const RGBA zero = Get_Palette_Colour(-1);
  EXPECT_EQ(zero.R, 0.0f);
  EXPECT_EQ(zero.A, 0.0f);
  Set_Palette_Colour(26, RGBA(0.5f, 0.5f, 0.5f, 0.5f));
  // One assert for each of the three refused calls: address, copy and set.
  EXPECT_EQ(recorder.Count(), 3u);
  EXPECT_FALSE(recorder.Asserts()[0].Fatal);
}

TEST(ColourPalette, SettingAnEntryCopiesTheChannels) {
  const RGBA original = Get_Palette_Colour(3);
  Set_Palette_Colour(3, RGBA(0.1f, 0.2f, 0.3f, 0.4f));
  // The address leads to the live entry, so it shows the colour just set.
  const RGBA* entry = Get_Palette_Colour_Address(3);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->G, 0.2f);
  EXPECT_EQ(entry->A, 0.4f);
  Set_Palette_Colour(3, original);
  EXPECT_EQ(Get_Palette_Colour(3).R, original.R);
}

}  // namespace
