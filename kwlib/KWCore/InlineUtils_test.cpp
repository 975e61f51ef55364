/*
 * Checks the helpers against exact results, largely through tables: a loop hands one row at a time
 * to the function under test and compares the outcome with the row's expected columns. Path
 * buffers are often filled with "zz" or '#' before a call, so that a part left alone, a part
 * emptied and a byte written beyond the stated size can be told apart. Two tests change state
 * shared by the whole process, the locale variables and the scheduler limit. The first puts the
 * old values back through guard objects, the second ends with the limit removed. Within both, the
 * order of calls matters, because a step builds on the setting the previous one left.
 */
#include "KWCore/InlineUtils.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Split_Path --------------------------------------------------------------------------------

struct SplitCase {
  const char* Path;
  const char* Drive;
  const char* Directory;
  const char* FileName;
  const char* Extension;
};

// The four expected parts joined together give the input path again, so no character may be lost
// or moved. For "C:file" the second character is ':', so the drive is "C:"; no separator follows,
// so the directory is empty and "file" is the name. A lone "C" has no second character and is
// therefore a name. In ".hidden" the last dot is the first character, which leaves the name empty.
TEST(SplitPath, SplitsIntoTheFourParts) {
  const SplitCase cases[] = {
      {"C:\\dir\\sub\\file.txt", "C:", "\\dir\\sub\\", "file", ".txt"},
      {"dir/file", "", "dir/", "file", ""},
      {"file.tar.gz", "", "", "file.tar", ".gz"},
      {"a.b\\c", "", "a.b\\", "c", ""},  // a dot before the last separator is no extension
      {"C:", "C:", "", "", ""},
      {"C:file", "C:", "", "file", ""},
      {"1:x.y", "1:", "", "x", ".y"},  // any character before ':' is a drive
      {"", "", "", "", ""},
      {".hidden", "", "", "", ".hidden"},
      {"\\\\server\\share\\f.e", "", "\\\\server\\share\\", "f", ".e"},
      {"dir\\/mixed/", "", "dir\\/mixed/", "", ""},
      {"C", "", "", "C", ""},
  };
  for (const SplitCase& c : cases) {
    // Every buffer starts as "zz", so an expected empty part passes only if Split_Path really
    // writes a terminator there.
    char drive[8] = "zz", directory[64] = "zz", file_name[64] = "zz", extension[64] = "zz";
    EXPECT_EQ(Split_Path(c.Path, drive, sizeof drive, directory, sizeof directory, file_name,
                         sizeof file_name, extension, sizeof extension),
              0)
        << c.Path;
    EXPECT_STREQ(drive, c.Drive) << c.Path;
    EXPECT_STREQ(directory, c.Directory) << c.Path;
    EXPECT_STREQ(file_name, c.FileName) << c.Path;
    EXPECT_STREQ(extension, c.Extension) << c.Path;
  }
}

TEST(SplitPath, SkipsPartsWithoutBuffer) {
  char file_name[16] = "zz";
  EXPECT_EQ(Split_Path("C:\\d\\name.ext", nullptr, 0, nullptr, 0, file_name, sizeof file_name,
                       nullptr, 0),
            0);
  EXPECT_STREQ(file_name, "name");
}

// Separates two kinds of failure: with a null path the old contents must survive, while with a
// mismatched pointer and size the well-formed outputs must be cleared.
TEST(SplitPath, RejectsBadArguments) {
  char drive[8] = "zz", directory[16] = "zz", file_name[16] = "zz", extension[16] = "zz";
  // A null path touches nothing.
  EXPECT_EQ(Split_Path(nullptr, drive, sizeof drive, directory, sizeof directory, file_name,
                       sizeof file_name, extension, sizeof extension),
            EINVAL);
  EXPECT_STREQ(drive, "zz");
  EXPECT_STREQ(file_name, "zz");

  // A buffer with size 0, or a size without buffer: the valid outputs are emptied.
  EXPECT_EQ(Split_Path("a.b", drive, 0, directory, sizeof directory, file_name, sizeof file_name,
                       extension, sizeof extension),
            EINVAL);
  EXPECT_STREQ(drive, "zz");  // not a valid buffer: left alone
  EXPECT_STREQ(directory, "");
  EXPECT_STREQ(file_name, "");
  strcpy(file_name, "zz");
  EXPECT_EQ(Split_Path("a.b", drive, sizeof drive, directory, sizeof directory, nullptr, 4,
                       extension, sizeof extension),
            EINVAL);
  // The drive still held "zz" after the previous call, so finding it empty shows that this call
  // cleared it, although the bad argument was the file name.
  EXPECT_STREQ(drive, "");
}

TEST(SplitPath, TooSmallBufferEmptiesEverything) {
  // Sizes count the terminator. The first row fits exactly, and each later row makes one buffer a
  // single byte too small, so every part is shown to be able to cause ERANGE by itself.
  struct SizeCase {
    size_t Drive, Directory, FileName, Extension;
    int Result;
  };
  // "C:\dir\name.ext": drive needs 3, directory 6, file name 5, extension 5.
  const SizeCase cases[] = {
      {3, 6, 5, 5, 0},      {2, 6, 5, 5, ERANGE}, {3, 5, 5, 5, ERANGE},
      {3, 6, 4, 5, ERANGE}, {3, 6, 5, 4, ERANGE},
  };
  for (const SizeCase& c : cases) {
    // The arrays are larger than the sizes passed, so the limits come from the row alone and not
    // from sizeof.
    char drive[8] = "zz", directory[16] = "zz", file_name[16] = "zz", extension[16] = "zz";
    EXPECT_EQ(Split_Path("C:\\dir\\name.ext", drive, c.Drive, directory, c.Directory, file_name,
                         c.FileName, extension, c.Extension),
              c.Result);
    if (c.Result == 0) {
      EXPECT_STREQ(drive, "C:");
      EXPECT_STREQ(directory, "\\dir\\");
      EXPECT_STREQ(file_name, "name");
      EXPECT_STREQ(extension, ".ext");
    } else {
      // Parts that would have fitted must be empty too: in the row with directory size 5, the
      // drive "C:" fits its 3 bytes and is still cleared, so a caller never sees half a split.
      EXPECT_STREQ(drive, "");
      EXPECT_STREQ(directory, "");
      EXPECT_STREQ(file_name, "");
      EXPECT_STREQ(extension, "");
    }
  }
}

// Make_Path ---------------------------------------------------------------------------------

TEST(MakePath, JoinsTheParts) {
  struct MakeCase {
    const char* Drive;
    const char* Directory;
    const char* FileName;
    const char* Extension;
    const char* Expected;
  };
  // First row traced: 'C' and ':' give "C:", then "\dir" is added, then '\' because the directory
  // has no final separator, then "file", then '.' because "txt" lacks one, then "txt". In the last
  // row the separator is added although no file name follows, giving "dir\.ext".
  const MakeCase cases[] = {
      {"C", "\\dir", "file", "txt", "C:\\dir\\file.txt"},
      {"C:", "dir/", "file", ".txt", "C:dir/file.txt"},
      {"Cdrive", "d\\", "f", "", "C:d\\f"},  // only the drive's first character counts
      {nullptr, nullptr, "file", nullptr, "file"},
      {"", "", "", "", ""},
      {nullptr, "dir", nullptr, "ext", "dir\\.ext"},
  };
  for (const MakeCase& c : cases) {
    // Left uninitialized, so the row of empty parts passes only if Make_Path writes the terminator
    // itself.
    char out[64];
    EXPECT_EQ(Make_Path(out, sizeof out, c.Drive, c.Directory, c.FileName, c.Extension), 0);
    EXPECT_STREQ(out, c.Expected);
  }
}

TEST(MakePath, StaysInsideTheCallersBuffer) {
  // "C:\dir\file.txt" is 15 characters: 16 bytes fit, 15 do not.
  for (size_t size = 1; size <= 16; ++size) {
    char buffer[32];
    // The array is twice the largest size passed, so a write slightly beyond the limit lands on a
    // '#' and can be detected instead of damaging other memory.
    memset(buffer, '#', sizeof buffer);
    const int result = Make_Path(buffer, size, "C", "\\dir", "file", "txt");
    if (size == 16) {
      EXPECT_EQ(result, 0);
      EXPECT_STREQ(buffer, "C:\\dir\\file.txt");
    } else {
      EXPECT_EQ(result, ERANGE) << size;
      // Only the first byte is checked on failure; what the rest of the caller's range holds is
      // left open.
      EXPECT_EQ(buffer[0], 0);
    }
    // Bytes from size onward must still be '#', on success and on failure alike. ASSERT leaves the
    // test at the first changed byte instead of reporting each one.
    for (size_t i = size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << size;
  }
}

TEST(MakePath, LongPathsFitALargerBuffer) {
  const std::string directory(300, 'd');
  char out[400];
  EXPECT_EQ(Make_Path(out, sizeof out, nullptr, directory.c_str(), "f", "e"), 0);
  // 300 for the directory, then one each for the added '\', "f", the added '.' and "e" make 304.
  EXPECT_EQ(strlen(out), 304u);
}

TEST(MakePath, RejectsNoBuffer) {
  char out[4] = "zz";
  EXPECT_EQ(Make_Path(nullptr, 10, "C", nullptr, nullptr, nullptr), EINVAL);
  EXPECT_EQ(Make_Path(out, 0, "C", nullptr, nullptr, nullptr), EINVAL);
  EXPECT_STREQ(out, "zz");
}

// C strings ---------------------------------------------------------------------------------

TEST(CStrings, CompareRanksUnsignedBytes) {
  EXPECT_EQ(Compare_C_Strings("abc", "abd"), -1);
  // When one text is a prefix of the other, its terminator is compared with the next character: 0
  // is below 'b', so the longer text ranks higher.
  EXPECT_EQ(Compare_C_Strings("ab", "a"), 1);
  EXPECT_EQ(Compare_C_Strings("a", "ab"), -1);
  // As an unsigned byte 0xE9 is 233 and ranks above 'z' (122). Compared as signed 8-bit values it
  // would be -23 and the result would flip.
  EXPECT_EQ(Compare_C_Strings("\xE9", "z"), 1);
  EXPECT_EQ(Compare_C_Strings("same", "same"), 0);
  EXPECT_EQ(Compare_C_Strings("", ""), 0);
}

TEST(CStrings, UpperInPlaceRespectsTheBuffer) {
  // An array is needed because the function writes into it; a string literal must not be modified.
  // The final byte lies outside a-z and has to come through unchanged.
  char text[] = "abc-xyz\xE9";
  EXPECT_EQ(String_Upper_In_Place(text, sizeof text), text);
  EXPECT_STREQ(text, "ABC-XYZ\xE9");

  char unterminated[3] = {'a', 'b', 'c'};
  String_Upper_In_Place(unterminated, sizeof unterminated);
  // Emptying means storing a terminator in the first byte only. The 'b' behind it is neither
  // upper-cased nor cleared.
  EXPECT_EQ(unterminated[0], 0);
  EXPECT_EQ(unterminated[1], 'b');
  EXPECT_EQ(String_Upper_In_Place(nullptr, 4), nullptr);
}

TEST(CStrings, NoCaseEquality) {
  EXPECT_TRUE(Char_Equal_No_Case("A", "a"));
  EXPECT_FALSE(Char_Equal_No_Case("A", "b"));
  const char* text = "HeLLo";
  EXPECT_TRUE(Equal_No_Case(text, text + 5, "hello"));
  // The range covers four characters, so the 'o' and the 'X' that differ are never compared.
  EXPECT_TRUE(Equal_No_Case(text, text + 4, "hellX"));
  EXPECT_FALSE(Equal_No_Case(text, text + 5, "hellX"));
  // An empty range matches any text, since the loop ends before it reads a character.
  EXPECT_TRUE(Equal_No_Case(text, text, "anything"));
}

TEST(CStrings, EmptyStringsAreShared) {
  EXPECT_TRUE(Get_Empty_String().empty());
  EXPECT_EQ(&Get_Empty_String(), &Get_Empty_String());
  EXPECT_TRUE(Get_Empty_Wide_String().empty());
  EXPECT_EQ(&Get_Empty_Wide_String(), &Get_Empty_Wide_String());
}

TEST(CStrings, LastErrorTextIsNeverNull) {
  EXPECT_STREQ(Get_Last_Error_Text(0), "");
  EXPECT_STREQ(Get_Last_Error_Text(ENOENT), "No such file or directory");
  // Codes without a description must still give some text. The last two do not fit a positive
  // 32-bit int, so they also cover values that turn negative when converted to the int an errno
  // code uses.
  for (uint32_t code : {999999u, 0x80000000u, 0xFFFFFFFFu}) {
    const char* text = Get_Last_Error_Text(code);
    // ASSERT rather than EXPECT, because the strlen on the next line must not receive a null
    // pointer.
    ASSERT_NE(text, nullptr);
    EXPECT_GT(strlen(text), 0u);
  }
}

// Floats ------------------------------------------------------------------------------------

TEST(Floats, FastInvSqrtIsJustBelowTheTrueValue) {
  // A Newton step for 1/sqrt(x) lands at or below the true value, whichever side the estimate was
  // on. For 4 the result misses 0.5 by about 2.1e-6. The 5e-7 tolerance is smaller than that gap,
  // so a more exact method would fail here as well as a worse one.
  const float four = Fast_Inv_Sqrt(4.0f);
  const float one = Fast_Inv_Sqrt(1.0f);
  EXPECT_NEAR(four, 0.4999979f, 5e-7);
  EXPECT_NEAR(one, 0.9999957f, 5e-7);
  EXPECT_LT(four, 0.5f);
  EXPECT_LT(one, 1.0f);
  for (float x : {0.01f, 2.0f, 100.0f, 12345.0f}) {
    const float exact = 1.0f / std::sqrt(x);
    // The tolerance scales with the result, which runs from 10 for 0.01 down to about 0.009 for
    // 12345; one fixed tolerance would be too strict for the first or too loose for the last.
    EXPECT_NEAR(Fast_Inv_Sqrt(x), exact, exact * 1e-5f) << x;
  }
}

TEST(Floats, SmallAnglesSkipTheProcessor) {
  EXPECT_EQ(Fast_Cos(1e-30f), 1.0f);
  EXPECT_EQ(Fast_Sin(1e-30f), 1e-30f);
  EXPECT_EQ(Fast_Sin(-1e-30f), -1e-30f);
  // A denormal has exponent field 0, so it takes the small-angle path and must come back bit for
  // bit.
  const float denormal = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(Fast_Sin(denormal), denormal);
  EXPECT_EQ(Fast_Cos(-0.0f), 1.0f);
  // Largest small angle: exponent field 58. 2^-68 (field 59) takes the processor path,
  // which gives the same to single precision.
  const float largest_small = std::bit_cast<float>(uint32_t(58) << 23 | 0x7FFFFF);
  EXPECT_EQ(Fast_Sin(largest_small), largest_small);
  // Sine differs from its angle by about angle cubed over 6, here near 2^-206, which vanishes when
  // rounded to a float. The two paths therefore meet without a step at the threshold.
  EXPECT_EQ(Fast_Sin(std::ldexp(1.0f, -68)), std::ldexp(1.0f, -68));
  EXPECT_EQ(Fast_Cos(std::ldexp(1.0f, -68)), 1.0f);
  EXPECT_FLOAT_EQ(Fast_Sin(0.5f), float(std::sin(0.5)));
  EXPECT_FLOAT_EQ(Fast_Cos(2.0f), float(std::cos(2.0)));
}

TEST(Floats, AbsMaxClampLerp) {
  // -0.0f compares equal to 0.0f, so only signbit can show that the sign was cleared.
  EXPECT_FALSE(std::signbit(Float_Abs(-0.0f)));
  EXPECT_EQ(Float_Abs(-3.5f), 3.5f);
  const float negative_nan = std::bit_cast<float>(0xFFC00001u);
  // Bits are compared because a NaN is unequal even to itself.
  EXPECT_EQ(std::bit_cast<uint32_t>(Float_Abs(negative_nan)), 0x7FC00001u);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(Float_Max(1.0f, 2.0f), 2.0f);
  EXPECT_EQ(Float_Max(2.0f, 1.0f), 2.0f);
  // A comparison with NaN is false, so Float_Max falls through to its second argument: NaN first
  // gives 1, NaN second gives NaN. Swapping the arguments at a call site can therefore change the
  // result.
  EXPECT_EQ(Float_Max(nan, 1.0f), 1.0f);
  EXPECT_TRUE(std::isnan(Float_Max(1.0f, nan)));
  EXPECT_TRUE(std::signbit(Float_Max(0.0f, -0.0f)));  // ties give b

  EXPECT_EQ(UInt_Max(3, 5), 5u);
  EXPECT_EQ(UInt_Max(5, 3), 5u);

  struct ClampCase {
    uint32_t Value, Low, High, Expected;
  };
  // The first row has its bounds reversed: 5 is below the low bound 10, so 10 is returned before
  // the high bound 3 is looked at.
  for (const ClampCase& c : {ClampCase{5, 10, 3, 10}, ClampCase{5, 1, 3, 3}, ClampCase{2, 1, 3, 2},
                             ClampCase{0, 1, 3, 1}})
    EXPECT_EQ(Clamp(c.Value, c.Low, c.High), c.Expected);

  const float a = 2.0f, b = 4.0f;
  EXPECT_EQ(Lerp(&a, &b, 0.5f), 3.0f);
  EXPECT_EQ(Lerp(&a, &b, 0.0f), 2.0f);
  EXPECT_EQ(Lerp(&a, &b, 1.0f), 4.0f);
  // t is not limited to 0..1: (1 - 2) * 2 + 2 * 4 = 6 lies beyond b.
  EXPECT_EQ(Lerp(&a, &b, 2.0f), 6.0f);
}

TEST(Floats, NearEqual) {
  // The difference equals the tolerance, and halves are exact in binary, so this checks that the
  // bound is inclusive. The next line swaps the values to cover the other subtraction.
  EXPECT_TRUE(Float_Near_Equal(1.0f, 1.5f, 0.5f));
  EXPECT_TRUE(Float_Near_Equal(1.5f, 1.0f, 0.5f));
  EXPECT_FALSE(Float_Near_Equal(1.0f, 1.75f, 0.5f));
  EXPECT_FALSE(Float_Near_Equal(std::numeric_limits<float>::quiet_NaN(), 1.0f, 10.0f));
  EXPECT_FALSE(Float_Near_Equal(1.0f, 1.0f, std::numeric_limits<float>::quiet_NaN()));
}

TEST(Floats, CountDecimalPlaces) {
  struct PlacesCase {
    float Value;
    int Limit;
    int Expected;
  };
  // The limit both caps the digits and sets the accuracy. 0.125 needs three digits but stops at 2
  // when the limit is 2. 123.4f is really about 123.4000015, yet one digit is enough because the
  // error is far below 10^-4. 3e9 is a whole number but lies above 2^31, so it gives the limit and
  // not 0. A negative limit gives 0.
  const PlacesCase cases[] = {
      {2.5f, 3, 1},   {2.0f, 3, 0},   {0.125f, 2, 2}, {-0.5f, 3, 1}, {1.25f, 3, 2},
      {0.125f, 3, 3}, {0.001f, 3, 3}, {7.0f, 0, 0},   {7.5f, -1, 0}, {3e9f, 3, 3},
      {0.75f, 5, 2},  {123.4f, 4, 1}, {-0.0f, 2, 0},
  };
  for (const PlacesCase& c : cases)
    EXPECT_EQ(Count_Decimal_Places(c.Value, c.Limit), c.Expected) << c.Value << " " << c.Limit;
  EXPECT_EQ(Count_Decimal_Places(std::numeric_limits<float>::quiet_NaN(), 4), 4);
  EXPECT_EQ(Count_Decimal_Places(std::numeric_limits<float>::infinity(), 4), 4);
}

// Bits and keys -------------------------------------------------------------------------------

TEST(Bits, LeastSignificantBitFirst) {
  // Must start zeroed, because Set_Bit only ORs bits in and the later checks compare whole bytes.
  uint8_t bytes[3] = {};
  Set_Bit(bytes, 0);
  Set_Bit(bytes, 9);
  Set_Bit(bytes, 23);
  EXPECT_EQ(bytes[0], 0x01);
  // Index 9 is byte 9 / 8 = 1 with mask 1 << 1 = 0x02; index 23 is byte 2 with mask 1 << 7 = 0x80.
  EXPECT_EQ(bytes[1], 0x02);
  EXPECT_EQ(bytes[2], 0x80);
  EXPECT_TRUE(Test_Bit(bytes, 9));
  EXPECT_FALSE(Test_Bit(bytes, 8));
  EXPECT_FALSE(Test_Bit(bytes, 10));
}

TEST(Keys, KeyClasses) {
  struct KeyCase {
    uint32_t Key;
    bool Mouse, Gamepad, Keyboard, Navigation;
  };
  // The rows sit on the edges of the ranges. 0x5807 has bit 0x8 clear and is a game-pad key;
  // 0x5808 has it set and falls into the gap between two groups. Keyboard means neither mouse nor
  // game pad, so such gaps, and key 3 between the mouse codes, count as keyboard keys.
  const KeyCase cases[] = {
      {1, true, false, false, false},      {2, true, false, false, false},
      {3, false, false, true, false},      {4, true, false, false, false},
      {0x09, false, false, true, true},    {0x21, false, false, true, false},
      {0x24, false, false, true, false},   {0x25, false, false, true, true},
      {0x28, false, false, true, true},    {0x2D, false, false, true, true},
      {0x2E, false, false, true, true},    {0x70, false, false, true, true},
      {0x87, false, false, true, true},    {0x88, false, false, true, false},
      {0x57FF, false, false, true, false}, {0x5800, false, true, false, false},
      {0x5805, false, true, false, false}, {0x5807, false, true, false, false},
      {0x5808, false, false, true, false}, {0x5810, false, true, false, false},
      {0x5827, false, true, false, false}, {0x5837, false, true, false, false},
      {0x5838, false, false, true, false}, {0x5840, false, false, true, false},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(Is_Mouse_Button_Key(c.Key), c.Mouse) << std::hex << c.Key;
    EXPECT_EQ(Is_Gamepad_Key(c.Key), c.Gamepad) << std::hex << c.Key;
    EXPECT_EQ(Is_Keyboard_Key(c.Key), c.Keyboard) << std::hex << c.Key;
    EXPECT_EQ(Is_Navigation_Key(c.Key), c.Navigation) << std::hex << c.Key;
  }
}

TEST(Keys, NoToggleKeysWithoutKeyboard) {
  EXPECT_FALSE(Is_Caps_Lock_On());
  EXPECT_FALSE(Is_Num_Lock_On());
  EXPECT_FALSE(Is_Scroll_Lock_On());
}

TEST(Keys, LanguageFromLocaleName) {
  struct LocaleCase {
    const char* Name;
    uint16_t Id;
  };
  // Only the language part decides: territory, codeset and an '@' modifier are ignored, and
  // "DE_de" shows that letter case is too. An unknown language gives neutral, whereas a missing
  // name gives English.
  const LocaleCase cases[] = {
      {"C", LANGUAGE_ENGLISH},
      {"POSIX", LANGUAGE_ENGLISH},
      {"C.UTF-8", LANGUAGE_ENGLISH},
      {"", LANGUAGE_ENGLISH},
      {nullptr, LANGUAGE_ENGLISH},
      {"en_GB.UTF-8", 0x09},
      {"de_DE.UTF-8", 0x07},
      {"fr", 0x0C},
      {"ja_JP", 0x11},
      {"DE_de", 0x07},
      {"sr@latin", 0x1A},
      {"xx_YY", LANGUAGE_NEUTRAL},
      {"tlh", LANGUAGE_NEUTRAL},
  };
  for (const LocaleCase& c : cases)
    EXPECT_EQ(Language_Id_From_Locale(c.Name), c.Id) << (c.Name ? c.Name : "(null)");
}

// Restores one environment variable.
class EnvironmentGuard {
 public:
  // The value is copied because the text getenv returns may change or go away once the variable is
  // set again. The name is kept as a pointer only, so it must outlive the guard, as a string
  // literal does.
  explicit EnvironmentGuard(const char* name) : Name(name) {
    const char* value = getenv(name);
    Had = value != nullptr;
    if (Had) Saved = value;
  }
  // Runs on every exit from the scope, also after a failed check, so changed variables do not leak
  // into later tests.
  ~EnvironmentGuard() {
    if (Had)
      setenv(Name, Saved.c_str(), 1);
    else
      unsetenv(Name);
  }

 private:
  const char* Name;
  // Tells a variable that was unset from one set to an empty text; without it the destructor would
  // create a variable that did not exist.
  bool Had = false;
  std::string Saved;
};

TEST(Keys, KeyboardLanguageFollowsTheEnvironment) {
  // The guards must be built before the first unsetenv, or they would save the changed state.
  EnvironmentGuard all("LC_ALL"), ctype("LC_CTYPE"), lang("LANG");
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  unsetenv("LANG");
  EXPECT_EQ(Get_Keyboard_Language(), LANGUAGE_ENGLISH);
  // From here a stronger variable is added at each step while the weaker ones stay set: LC_CTYPE
  // overrides LANG, and LC_ALL overrides both.
  setenv("LANG", "fr_FR.UTF-8", 1);
  EXPECT_EQ(Get_Keyboard_Language(), 0x0C);
  setenv("LC_CTYPE", "ru_RU.UTF-8", 1);
  EXPECT_EQ(Get_Keyboard_Language(), 0x19);
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(Get_Keyboard_Language(), LANGUAGE_ENGLISH);
}

// Counters and scheduler ------------------------------------------------------------------------

TEST(PerformanceCount, ReadingsAndConversions) {
  PerformanceCountType start;
  EXPECT_EQ(start.Value, 0);
  EXPECT_EQ(PerformanceCountType::Get_Frequency(), 1000000000u);
  EXPECT_EQ(PerformanceCountType::Get_Seconds_Per_Count(), 1.0L / 1e9L);

  PerformanceCountType::Now(start);
  PerformanceCountType later;
  EXPECT_EQ(&PerformanceCountType::Now(later), &later);
  // Greater or equal, since two readings taken in quick succession may be the same.
  EXPECT_GE(later.Value, start.Value);
  EXPECT_GT(start.Value, 0);

  PerformanceCountType difference;
  PerformanceCountType::Difference(difference, later, start);
  EXPECT_EQ(difference.Value, later.Value - start.Value);

  PerformanceCountType one_second;
  one_second.Value = 1000000000;
  EXPECT_EQ(one_second.To_Seconds(), 1.0L);

  PerformanceCountType low, high;
  // The smallest int64_t minus 1 has to wrap to the largest. Signed overflow is undefined in C++,
  // so Difference cannot rely on a plain signed subtraction for this.
  low.Value = std::numeric_limits<int64_t>::min();
  high.Value = 1;
  PerformanceCountType::Difference(difference, low, high);
  EXPECT_EQ(difference.Value, std::numeric_limits<int64_t>::max());
}

TEST(TaskScheduler, ThreadLimitIsReplacedAndRemoved) {
  // The automatic count depends on the machine, so expectations are built from it. Where it is 1,
  // a limit of 2 still gives 1, hence the std::min below.
  const int32_t automatic = int32_t(oneapi::tbb::info::default_concurrency());
  // Raising the limit again shows that the old setting was replaced, not added to.
  Set_Task_Scheduler_Threads(1);
  EXPECT_EQ(Get_Task_Scheduler_Threads(), 1);
  // TBB applies the smallest of the limits alive at one time, so an old limit of 1 that was still
  // held would win over this 2.
  Set_Task_Scheduler_Threads(2);
  EXPECT_EQ(Get_Task_Scheduler_Threads(), std::min(2, automatic));
  Create_Task_Scheduler(1);  // a setting exists: nothing changes
  EXPECT_EQ(Get_Task_Scheduler_Threads(), std::min(2, automatic));
  for (int32_t no_limit : {-1, 0, -5}) {
    // Goes back to 1 before each removal, so that reading the automatic count afterwards proves
    // this value removed the limit and not the one before it. The last pass leaves the process
    // without a limit.
    Set_Task_Scheduler_Threads(1);
    EXPECT_EQ(Get_Task_Scheduler_Threads(), 1);
    Set_Task_Scheduler_Threads(no_limit);
    EXPECT_EQ(Get_Task_Scheduler_Threads(), automatic) << no_limit;
  }
}

}  // namespace
