/*
 * Checks the language tables, the parsing of locale names, the choice of the current language with
 * its master text fall-back, the localising of names, and the key and code page helpers. The tests
 * steer the platform side through environment variables, which ScopedVariable sets and later puts
 * back, so results do not hang on the machine's own locale. Tests that change the current language
 * run in LanguageTest, whose fresh folder decides which master text files the probe can open.
 * Environment, current language and key table are shared by the whole process, so the tests must
 * run one after another and leave that state as they found it.
 */
#include "KWFile/Language.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KWFile/LooseFiles.h"
#include "testing/LooseFileTestFolder.h"

namespace {

// Sets (or, for null, removes) an environment variable for the life of the object.
class ScopedVariable {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // go stale with the change. Saved stays without a value when the variable was not set, which
  // differs from being set to an empty text.
  ScopedVariable(const char* name, const char* value) : Name(name) {
    if (const char* old = getenv(name)) Saved = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Several objects for the same name may be nested: they are destroyed in reverse order, so each
  // puts back the value that the one before it had set.
  ~ScopedVariable() {
    if (Saved) {
      setenv(Name.c_str(), Saved->c_str(), 1);
    } else {
      unsetenv(Name.c_str());
    }
  }
  // A copy would restore the variable a second time, perhaps over a later change.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string Name;
  std::optional<std::string> Saved;
};

// A fresh working folder (so the master text probe sees only the files a test
// writes) and a known locale; the current language goes back to EN-US afterwards.
class LanguageTest : public LooseFileTestFolder {
 protected:
  void TearDown() override {
    // The last step below runs the probe, which asks the hook for the extension, so the hook has
    // to go before it.
    Set_Master_Text_Extension_Hook(nullptr);
    // Once the test's files are gone: the probe would otherwise move EN-US on to a
    // language whose master text file the test left behind.
    LooseFileTestFolder::TearDown();
    // Locale still holds the German setting here, since members outlive TearDown. Passing the
    // English id outright, not the user default, keeps that setting out of it.
    Set_Current_Language(0, LANGUAGE_ID_ENGLISH_US);
  }

  // Test files are written with forward slashes, while the probe asks for the same place with
  // backslashes and a leading ".\".
  static std::string Master_Text_Path(const std::string& name) { return "Data/Text/" + name; }

  // Puts the file on disk and registers its bare name as well; the folder can be left out because
  // loose files are registered by name and extension. The content does not matter, as the probe
  // asks only whether the file opens.
  void Write_Master_Text(const char* code, const char* extension = ".LOC") {
    const std::string name = std::string("MasterTextFile_") + code + extension;
    const std::filesystem::path full = Disk_Path(Master_Text_Path(name));
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << "text";
    Register(name);
  }

  // Deletes the file but leaves its name registered, so a later probe has to notice that the file
  // no longer opens.
  void Remove_Master_Text(const char* code) {
    std::filesystem::remove(Disk_Path(Master_Text_Path(std::string("MasterTextFile_") + code + ".LOC")));
  }

  // Makes the user's default id 0x0407 (index 2) for the fixture's tests, unless a test sets
  // LC_ALL again in an inner scope.
  ScopedVariable Locale{"LC_ALL", "de_DE.UTF-8"};
};

// The position in this table is the language index, and IDS below must keep the same order.
const char* const CODES[LANGUAGE_COUNT] = {"EN-US", "EN-GB", "DE-DE", "FR-FR", "ES-ES", "IT-IT",
                                           "JA-JP", "KO-KR", "ZH-CN", "RU-RU", "PL-PL", "TH-TH",
                                           "CS-CZ", "TR-TR", "PT-PT", "HU-HU", "NL-NL", "AR-SA"};
// The id expected back for each index. The opposite map takes more ids than these: 0x040A also
// leads to index 4, but index 4 gives 0x0C0A.
const uint16_t IDS[LANGUAGE_COUNT] = {0x0409, 0x0809, 0x0407, 0x040C, 0x0C0A, 0x0410,
                                      0x0411, 0x0412, 0x0C04, 0x0419, 0x0415, 0x041E,
                                      0x0405, 0x041F, 0x0816, 0x040E, 0x0413, 0x0401};

}  // namespace

TEST(LanguageTable, CodesTagsIdsAndVoiceFiles) {
  for (int32_t i = 0; i < LANGUAGE_COUNT; ++i) {
    EXPECT_STREQ(Get_Language_Code(i), CODES[i]);
    EXPECT_EQ(Get_Language_Tag(i), "_" + std::string(CODES[i]) + ".");
    EXPECT_EQ(Get_Language_ID_For_Index(i), IDS[i]);
    EXPECT_EQ(Get_Language_Index_For_ID(IDS[i]), i);
    // The voiced languages are EN-US, DE-DE, FR-FR, RU-RU, TR-TR and PT-PT.
    const bool voice = i == 0 || i == 2 || i == 3 || i == 9 || i == 13 || i == 14;
    EXPECT_EQ(Language_Has_Voice_Files(i), voice) << i;
  }
  for (int32_t index : {-1, LANGUAGE_COUNT}) {
    EXPECT_EQ(Get_Language_Code(index), nullptr);
    EXPECT_EQ(Get_Language_Tag(index), nullptr);
    EXPECT_EQ(Get_Language_ID_For_Index(index), 0);
    EXPECT_FALSE(Language_Has_Voice_Files(index));
  }
}

TEST(LanguageTable, CodeToIndex) {
  // The whole text has to match apart from case: the bare "DE" and a code with a trailing space
  // are both refused.
  EXPECT_EQ(Language_Code_To_Index("de-de"), 2);
  EXPECT_EQ(Language_Code_To_Index("DE"), -1);
  EXPECT_EQ(Language_Code_To_Index("Ar-Sa"), 17);
  EXPECT_EQ(Language_Code_To_Index("EN-US "), -1);
  EXPECT_EQ(Language_Code_To_Index(""), -1);
  EXPECT_EQ(Language_Code_To_Index(nullptr), -1);
}

TEST(LanguageTable, IdToIndexMap) {
  // The low 10 bits of an id are the primary language, the rest the sub-language. The map goes by
  // the full id: 0x0816 gives 14 while 0x0416, the same primary language, has no index, and 0x3409
  // and 0x3009 lead to different English entries.
  const std::pair<uint16_t, int32_t> cases[] = {
      {0x0C0A, 4},  {0x040A, 4},  {0x540A, 4},  {0x580A, -1}, {0x0401, 17}, {0x4001, 17},
      {0x4401, -1}, {0x3409, 0},  {0x2409, 0},  {0x3809, -1}, {0x3009, 1},  {0x1C09, 1},
      {0x1407, 2},  {0x180C, 3},  {0x0810, 5},  {0x0812, 7},  {0x0404, 8},  {0x1404, 8},
      {0x041B, 12}, {0x0816, 14}, {0x0416, -1}, {0x0813, 16}, {0x0000, -1}, {0x0800, -1},
  };
  for (const auto& [id, index] : cases) EXPECT_EQ(Get_Language_Index_For_ID(id), index) << id;
  int32_t mapped = 0;
  // Counts the ids that map over the whole 16-bit range, which catches an extra or lost entry that
  // the pairs above do not name. The counter is 32 bits wide because a 16-bit one would wrap at
  // 0xFFFF and loop forever.
  for (uint32_t id = 0; id <= 0xFFFF; ++id) mapped += Get_Language_Index_For_ID(uint16_t(id)) >= 0;
  EXPECT_EQ(mapped, 81);
}

TEST(LanguageTable, CodePages) {
  // 0x081A and 0x0C1A share a primary language but need different code pages. The last value
  // guards against cutting the argument to 16 bits: 0x10409 would turn into 0x0409 and give 1252.
  const std::pair<int32_t, int32_t> cases[] = {
      {0x0419, 1251}, {0x0411, 65001}, {0x9999, 65001}, {0x0405, 1250}, {0x081A, 1250},
      {0x0C1A, 1251}, {0x0409, 1252},  {0x500A, 1252},  {0x0408, 1253}, {0x041F, 1254},
      {0x0443, 1254}, {0x040D, 1255},  {0x0401, 1256},  {0x4001, 1256}, {0x0425, 1257},
      {0x042A, 1258}, {0x0000, 65001}, {0x0433, 65001}, {0x0438, 1252}, {0x0463, 65001},
      {0x0804, 65001}, {-1, 65001},    {0x10409, 65001},
  };
  for (const auto& [id, code_page] : cases)
    EXPECT_EQ(Get_Code_Page_For_Language_ID(id), code_page) << id;
}

TEST(LanguageLocale, LocaleNamesToLanguageIds) {
  // Encoding and modifier suffixes are ignored and the region's case does not count. "es_ES" has
  // sub-language 3, so its id is 3 << 10 | 0x0A = 0x0C0A; "de_XX" falls back to 0x0407.
  const std::pair<const char*, uint16_t> cases[] = {
      {"de_DE.UTF-8", 0x0407}, {"en_GB", 0x0809},   {"en_US.UTF-8", 0x0409}, {"es_ES", 0x0C0A},
      {"es_MX.UTF-8", 0x080A}, {"pt_BR", 0x0416},   {"pt_PT", 0x0816},       {"zh_CN.GB18030", 0x0804},
      {"zh_TW", 0x0404},       {"nl_BE", 0x0813},   {"ru_RU.KOI8-R", 0x0419}, {"ar_EG", 0x0C01},
      {"fr_CA@euro", 0x0C0C},  {"de_at", 0x0C07},   {"de", 0x0407},          {"de_XX", 0x0407},
      {"C", 0x0409},           {"POSIX", 0x0409},   {"C.UTF-8", 0x0409},     {"", 0x0409},
      {"xx_YY", 0x0000},       {"ja_JP.eucJP", 0x0411},
  };
  for (const auto& [locale, id] : cases) EXPECT_EQ(Language_ID_From_Locale_Name(locale), id) << locale;
  EXPECT_EQ(Language_ID_From_Locale_Name(nullptr), 0x0409);
}

TEST(LanguageLocale, EnvironmentOrder) {
  // All four variables are removed first, so that nothing from the surrounding shell takes part.
  ScopedVariable all("LC_ALL", nullptr);
  ScopedVariable messages("LC_MESSAGES", nullptr);
  ScopedVariable ctype("LC_CTYPE", nullptr);
  ScopedVariable lang("LANG", nullptr);
  EXPECT_EQ(Get_User_Default_Language_ID(), 0x0409);
  {
    ScopedVariable set_lang("LANG", "fr_FR.UTF-8");
    EXPECT_EQ(Get_User_Default_Language_ID(), 0x040C);
    ScopedVariable set_messages("LC_MESSAGES", "it_IT");
    ScopedVariable set_ctype("LC_CTYPE", "ru_RU");
    // LC_MESSAGES wins over LANG, and LC_CTYPE, though set, has no say in the user's language.
    EXPECT_EQ(Get_User_Default_Language_ID(), 0x0410);
    EXPECT_EQ(Get_Keyboard_Layout_Language_ID(), 0x0419);
    // An empty LC_ALL counts as not set, so the search goes on to LC_MESSAGES.
    ScopedVariable empty_all("LC_ALL", "");
    EXPECT_EQ(Get_User_Default_Language_ID(), 0x0410);
    ScopedVariable set_all("LC_ALL", "nl_NL.UTF-8");
    EXPECT_EQ(Get_User_Default_Language_ID(), 0x0413);
    EXPECT_EQ(Get_Keyboard_Layout_Language_ID(), 0x0413);
    EXPECT_EQ(Get_User_Language_Type(), 16);
  }
  // The block's variables are undone by now; this unknown language gives id 0, which has no index.
  ScopedVariable unknown("LC_ALL", "xx_YY");
  EXPECT_EQ(Get_User_Language_Type(), -1);
}

TEST_F(LanguageTest, SetCurrentLanguageKeepsOrReplacesTheId) {
  EXPECT_EQ(Get_Current_Language_ID(), 0x0409);
  // Id 0x0409 belongs to index 0, not 2, so the index's own id is taken. With no master text file
  // in the folder, the probe leaves the choice alone.
  Set_Current_Language(2, 0x0409);
  EXPECT_EQ(Get_Current_Language_ID(), 0x0407);
  EXPECT_EQ(Get_Current_Language_Index(), 2);
  // Austrian German also maps to index 2, so this id is kept as given.
  Set_Current_Language(2, 0x0C07);
  EXPECT_EQ(Get_Current_Language_ID(), 0x0C07);
  // Outside 0..17: nothing changes.
  Set_Current_Language(18, 0x0409);
  Set_Current_Language(-1, 0x0409);
  Set_Current_Language(99, 0x0407);
  // The unknown id maps to -1, which equals the index passed. The range check on the index must
  // therefore hold by itself, not just the comparison of the two.
  Set_Current_Language(-1, 0x9999);  // neither is in its map
  EXPECT_EQ(Get_Current_Language_ID(), 0x0C07);
  EXPECT_EQ(Get_Current_Language_Index(), 2);
  {
    ScopedVariable spanish("LC_ALL", "es_ES.UTF-8");
    Set_Current_Language(4, LANGUAGE_ID_USER_DEFAULT);
    EXPECT_EQ(Get_Current_Language_ID(), 0x0C0A);
    EXPECT_EQ(Get_Current_Language_Index(), 4);
    // The user's id belongs to another language: the index's own id.
    Set_Current_Language(3, LANGUAGE_ID_USER_DEFAULT);
    EXPECT_EQ(Get_Current_Language_ID(), 0x040C);
  }
}

TEST_F(LanguageTest, LanguageFromUser) {
  {
    ScopedVariable dutch("LC_ALL", "nl_NL.UTF-8");
    Set_Language_From_User();
    EXPECT_EQ(Get_Current_Language_Index(), 16);
    EXPECT_EQ(Get_Current_Language_ID(), 0x0413);
  }
  {
    ScopedVariable spanish("LC_ALL", "es_ES");
    Set_Language_From_User();
    EXPECT_EQ(Get_Current_Language_Index(), 4);
    EXPECT_EQ(Get_Current_Language_ID(), 0x0C0A);
  }
  {
    // No index for the user's language: EN-US.
    ScopedVariable brazilian("LC_ALL", "pt_BR.UTF-8");
    // "pt_BR" gives 0x0416, which has no index, so index 0 is used; as that id does not belong to
    // index 0, 0x0409 replaces it.
    Set_Language_From_User();
    EXPECT_EQ(Get_Current_Language_Index(), 0);
    EXPECT_EQ(Get_Current_Language_ID(), 0x0409);
  }
}

// The steps build on one another: files are written once, then removed one by one to push the
// probe further down its order.
TEST_F(LanguageTest, MasterTextProbeOrder) {
  EXPECT_EQ(Get_Master_Text_File_Name(2), ".\\Data\\Text\\MasterTextFile_DE-DE.LOC");
  EXPECT_EQ(Get_Master_Text_File_Name(18), "");

  // None exists: the language stays as set.
  Set_Current_Language(2, LANGUAGE_ID_USER_DEFAULT);
  EXPECT_EQ(Get_Current_Language_Index(), 2);

  // Its own file is there: kept.
  Write_Master_Text("DE-DE");
  Write_Master_Text("EN-US");
  Write_Master_Text("FR-FR");
  Set_Current_Language(2, LANGUAGE_ID_USER_DEFAULT);
  EXPECT_EQ(Get_Current_Language_Index(), 2);
  EXPECT_EQ(Get_Current_Language_ID(), 0x0407);

  // Missing: EN-US first, with EN-US's id (the user's is German).
  Remove_Master_Text("DE-DE");
  Set_Current_Language(2, LANGUAGE_ID_USER_DEFAULT);
  EXPECT_EQ(Get_Current_Language_Index(), 0);
  EXPECT_EQ(Get_Current_Language_ID(), 0x0409);

  // Then the first language whose file opens.
  Remove_Master_Text("EN-US");
  // Neither Dutch nor EN-US has a file now, so the scan reaches index 3, the one file left. The
  // user's German id does not fit that index, hence 0x040C.
  Set_Current_Language(16, LANGUAGE_ID_USER_DEFAULT);
  EXPECT_EQ(Get_Current_Language_Index(), 3);
  EXPECT_EQ(Get_Current_Language_ID(), 0x040C);
}

TEST_F(LanguageTest, MasterTextProbeUsesTheGameTextExtension) {
  EXPECT_STREQ(Get_Master_Text_Extension(), ".LOC");
  Write_Master_Text("IT-IT", ".DAT");
  // The only file ends in ".DAT" while the probe still looks for ".LOC", so no language qualifies
  // and German stays.
  Set_Current_Language(2, LANGUAGE_ID_USER_DEFAULT);
  EXPECT_EQ(Get_Current_Language_Index(), 2);
  Set_Master_Text_Extension_Hook([]() { return ".DAT"; });
  EXPECT_EQ(Get_Master_Text_File_Name(5), ".\\Data\\Text\\MasterTextFile_IT-IT.DAT");
  // Setting the language again runs the probe with the new extension; index 5 is the only one
  // whose file opens.
  Set_Current_Language(2, LANGUAGE_ID_USER_DEFAULT);
  EXPECT_EQ(Get_Current_Language_Index(), 5);
  EXPECT_EQ(Get_Current_Language_ID(), 0x0410);
}

TEST(LanguageNames, LocalizeFileName) {
  EXPECT_STREQ(Localize_File_Name("voice_EN-US.txt", 2), "VOICE_DE-DE.TXT");
  EXPECT_STREQ(Localize_File_Name("Data\\Config_EN-US.TRV", 17), "DATA\\CONFIG_AR-SA.TRV");
  const char* lower = "a_en-us.dat";
  // Pointers are compared here, not texts: an unchanged name must be the caller's own pointer and
  // not a copy in the buffer.
  EXPECT_EQ(Localize_File_Name(lower, 2), lower);
  const char* name = "voice_EN-US.txt";
  EXPECT_EQ(Localize_File_Name(name, 0), name);
  EXPECT_EQ(Localize_File_Name(name, 18), name);
  EXPECT_EQ(Localize_File_Name(name, -1), name);
  EXPECT_EQ(Localize_File_Name(nullptr, 2), nullptr);
  // After upper-casing, the first match may lie earlier than the one that qualified.
  EXPECT_STREQ(Localize_File_Name("a_en-us.b_EN-US.c", 3), "A_FR-FR.B_EN-US.C");
  // Names that do not fit the buffer come back unchanged.
  const std::string fits = std::string(LOCALIZED_NAME_BUFFER_SIZE - 16, 'x') + "_EN-US.txt";
  const std::string too_long = std::string(LOCALIZED_NAME_BUFFER_SIZE, 'x') + "_EN-US.txt";
  EXPECT_EQ(std::string(Localize_File_Name(fits.c_str(), 2)),
            std::string(LOCALIZED_NAME_BUFFER_SIZE - 16, 'X') + "_DE-DE.TXT");
  EXPECT_EQ(Localize_File_Name(too_long.c_str(), 2), too_long.c_str());
}

TEST(LanguageNames, LocalizeAudioFileName) {
  // The result ends after the matched extension, so ".old" is dropped. Unlike Localize_File_Name,
  // a lower-case tag qualifies too, as the second case shows.
  EXPECT_STREQ(Localize_Audio_File_Name("intro_EN-US.BINKA.old", 3), "INTRO_FR-FR.BINKA");
  EXPECT_STREQ(Localize_Audio_File_Name("x_en-us.mp3", 2), "X_DE-DE.MP3");
  // BINKA before MP3 before WAV, whatever their places.
  EXPECT_STREQ(Localize_Audio_File_Name("a_EN-US.WAV_EN-US.MP3", 9), "A_EN-US.WAV_RU-RU.MP3");
  const char* name = "intro_EN-US.BINKA";
  // EN-GB and ES-ES have no voice files, so their names come back as the same pointer.
  EXPECT_EQ(Localize_Audio_File_Name(name, 1), name);
  EXPECT_EQ(Localize_Audio_File_Name(name, 0), name);
  EXPECT_EQ(Localize_Audio_File_Name(name, 4), name);
  const char* other = "intro_EN-US.OGG";
  EXPECT_EQ(Localize_Audio_File_Name(other, 2), other);
  EXPECT_EQ(Localize_Audio_File_Name(nullptr, 2), nullptr);
}

TEST(LanguageText, RomanNumerals) {
  const std::pair<uint64_t, const char16_t*> cases[] = {
      {1994, u"MCMXCIV"}, {0, u""}, {4000, u"MMMM"}, {3999, u"MMMCMXCIX"}, {4, u"IV"},
      {49, u"XLIX"},      {1, u"I"},
  };
  for (const auto& [value, text] : cases) {
    // The leading "#" shows that the numeral is appended and does not replace the text.
    KW_wstring out = u"#";
    EXPECT_TRUE(Append_Roman_Numeral(value, out));
    EXPECT_EQ(out, KW_wstring(u"#") + text) << value;
  }
  KW_wstring out;
  EXPECT_TRUE(Append_Roman_Numeral(uint32_t(14), out));
  EXPECT_EQ(out, u"XIV");
  // The sum is 64 bits wide and picks that overload; cut to 32 bits it would be 0 and succeed. The
  // refusal must leave the earlier text in place.
  EXPECT_FALSE(Append_Roman_Numeral(ROMAN_NUMERAL_MAX + 1, out));
  EXPECT_EQ(out, u"XIV");
}

TEST(LanguageKeys, VirtualKeysOnTheUsLayout) {
  uint8_t state[KEYBOARD_STATE_SIZE] = {};
  Set_Keyboard_State(state);
  EXPECT_EQ(Virtual_Key_To_Ascii('A', true), 'a');
  EXPECT_EQ(Virtual_Key_To_Ascii('1', true), '1');
  EXPECT_EQ(Virtual_Key_To_Ascii(0x20, true), ' ');
  EXPECT_EQ(Virtual_Key_To_Ascii(0xBF, true), '/');
  EXPECT_EQ(Virtual_Key_To_Ascii(0x63, true), '3');
  EXPECT_EQ(Virtual_Key_To_Ascii(0x0D, true), '\r');
  EXPECT_EQ(Virtual_Key_To_Ascii(0x7B, true), 0);  // F12 types nothing
  // 0x141 & 0xFF is 0x41, the key 'A'.
  EXPECT_EQ(Virtual_Key_To_Ascii(0x141, true), 'a');  // the low byte counts

  state[0x10] = 0x80;  // shift down
  Set_Keyboard_State(state);
  EXPECT_EQ(Virtual_Key_To_Ascii('A', true), 'A');
  EXPECT_EQ(Virtual_Key_To_Ascii('1', true), '!');
  EXPECT_EQ(Virtual_Key_To_Ascii(0xBF, true), '?');
  EXPECT_EQ(Virtual_Key_To_Ascii(0xDE, true), '"');
  // Without the stored state every key counts as up.
  EXPECT_EQ(Virtual_Key_To_Ascii('A', false), 'a');

  // Shift is still down from the step before, and the two cancel out for letters.
  state[0x14] = 0x01;  // caps lock toggled, with shift
  Set_Keyboard_State(state);
  EXPECT_EQ(Virtual_Key_To_Ascii('A', true), 'a');
  state[0x10] = 0;
  Set_Keyboard_State(state);
  EXPECT_EQ(Virtual_Key_To_Ascii('A', true), 'A');
  // Caps lock affects letters but not digits, unlike shift.
  EXPECT_EQ(Virtual_Key_To_Ascii('1', true), '1');

  state[0x11] = 0x80;  // control
  Set_Keyboard_State(state);
  // Control turns a letter into its place in the alphabet, so C gives 3, even with caps lock still
  // on; a digit gives nothing.
  EXPECT_EQ(Virtual_Key_To_Ascii('C', true), 3);
  EXPECT_EQ(Virtual_Key_To_Ascii('1', true), 0);

  uint8_t read_back[KEYBOARD_STATE_SIZE];
  Get_Keyboard_State(read_back);
  EXPECT_EQ(read_back[0x11], 0x80);
  // The key table is shared by the process, so it is put back to all keys up for later tests.
  const uint8_t up[KEYBOARD_STATE_SIZE] = {};
  Set_Keyboard_State(up);
}

TEST(LanguageKeys, KeyboardCodePageThroughIconv) {
  ScopedVariable all("LC_ALL", nullptr);
  // LC_ALL is looked at first for the keyboard, so setting it alone picks the code page. The casts
  // are needed because bytes above 0x7F do not fit a signed char.
  const std::tuple<const char*, char, char16_t> cases[] = {
      {"ru_RU.UTF-8", char(0xC0), u'\u0410'},  // 1251
      {"de_DE.UTF-8", char(0x80), u'\u20AC'},  // 1252
      {"el_GR.UTF-8", char(0xC1), u'\u0391'},  // 1253
      {"pl_PL.UTF-8", char(0xA5), u'\u0104'},  // 1250
      {"ar_SA.UTF-8", char(0xC7), u'\u0627'},  // 1256
      {"ja_JP.UTF-8", 'a', u'a'},              // 65001
      {"ja_JP.UTF-8", char(0xC0), u'\0'},      // a lone lead byte does not convert
  };
  for (const auto& [locale, byte, wide] : cases) {
    ScopedVariable ctype("LC_ALL", locale);
    EXPECT_EQ(Char_To_Wide_For_Keyboard(byte), wide) << locale;
  }
  ScopedVariable german("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(Virtual_Key_To_Wide('Q', false), u'q');
  EXPECT_EQ(Virtual_Key_To_Wide(0x7B, false), u'\0');
}

TEST(LanguageKeys, CodePageConversion) {
  // Old content shows that a conversion replaces the text and does not append to it.
  KW_wstring out = u"stale";
  EXPECT_TRUE(Code_Page_To_Wide(1252, "caf\xE9", 4, out));
  EXPECT_EQ(out, u"caf\u00E9");
  EXPECT_TRUE(Code_Page_To_Wide(65001, "\xE2\x82\xAC", 3, out));
  EXPECT_EQ(out, u"\u20AC");
  EXPECT_FALSE(Code_Page_To_Wide(99999, "a", 1, out));
  EXPECT_TRUE(out.empty());
  // 0xFF cannot occur in UTF-8 text.
  EXPECT_FALSE(Code_Page_To_Wide(65001, "\xFF", 1, out));
  EXPECT_FALSE(Code_Page_To_Wide(1252, nullptr, 1, out));
}
