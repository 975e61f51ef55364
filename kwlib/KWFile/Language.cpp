/*
 * Keeps the current game language and answers questions that depend on a language: table rows,
 * code pages, localized file names, key translation and text conversion. A language is an index
 * into one table, and the maps turn system language ids into such indexes or into code pages.
 * Setting a language stores id and index, passes the index to number formatting, then looks for
 * that language's master text file, which may switch to another language whose file exists. The
 * user's and keyboard's languages come from locale environment variables, and key states from an
 * array the program fills.
 */
#include "KWFile/Language.h"

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "KWCore/InlineUtils.h"
#include "KWCore/NumberFormat.h"
#include "KWFile/FileClass.h"
#include "platform/Notice.h"
#include "platform/SystemInfo.h"

namespace {

// One row per language. Every Tag has seven characters, so one tag can be written over another
// inside a name without moving the rest.
struct LanguageRecord {
  const char* Code;
  const char* Tag;
  bool Voice;
  uint16_t Id;
};

// The position of a row is the language index. Language_Index_Map repeats these positions as plain
// numbers, so moving a row means changing the map too.
constexpr LanguageRecord LANGUAGES[LANGUAGE_COUNT] = {
    {"EN-US", "_EN-US.", true, 0x0409},  {"EN-GB", "_EN-GB.", false, 0x0809},
    {"DE-DE", "_DE-DE.", true, 0x0407},  {"FR-FR", "_FR-FR.", true, 0x040C},
    {"ES-ES", "_ES-ES.", false, 0x0C0A}, {"IT-IT", "_IT-IT.", false, 0x0410},
    {"JA-JP", "_JA-JP.", false, 0x0411}, {"KO-KR", "_KO-KR.", false, 0x0412},
    {"ZH-CN", "_ZH-CN.", false, 0x0C04}, {"RU-RU", "_RU-RU.", true, 0x0419},
    {"PL-PL", "_PL-PL.", false, 0x0415}, {"TH-TH", "_TH-TH.", false, 0x041E},
    {"CS-CZ", "_CS-CZ.", false, 0x0405}, {"TR-TR", "_TR-TR.", true, 0x041F},
    {"PT-PT", "_PT-PT.", true, 0x0816},  {"HU-HU", "_HU-HU.", false, 0x040E},
    {"NL-NL", "_NL-NL.", false, 0x0413}, {"AR-SA", "_AR-SA.", false, 0x0401},
};

// Upper case because they are looked up in an upper-cased copy, and without a dot because the
// language tag before them ends in one.
constexpr const char* AUDIO_EXTENSIONS[] = {"BINKA", "MP3", "WAV"};

bool Is_Valid_Index(int32_t index) { return index >= 0 && index < LANGUAGE_COUNT; }

// Language id -> index ---------------------------------------------------------------------

// The ids that map to one value (an index or a code page).
struct IdList {
  int32_t Value;
  std::vector<uint16_t> Ids;
};

// A first id and a count, in steps of 0x0400.
struct IdRun {
  uint16_t First;
  uint16_t Count;
};

// Built on the first call and only read afterwards. Several ids lead to one index; an id that is
// not listed, such as 0x0416, has no language here.
const std::unordered_map<uint16_t, int32_t>& Language_Index_Map() {
  static const std::unordered_map<uint16_t, int32_t> map = [] {
    std::unordered_map<uint16_t, int32_t> m;
    const IdList lists[] = {
        {0, {0x0409, 0x0C09, 0x1009, 0x1409, 0x2009, 0x2409, 0x2809, 0x2C09, 0x3409}},
        {1, {0x0809, 0x1809, 0x1C09, 0x3009}},
        {2, {0x0407, 0x0807, 0x0C07, 0x1007, 0x1407}},
        {3, {0x040C, 0x080C, 0x0C0C, 0x100C, 0x140C, 0x180C}},
        {5, {0x0410, 0x0810}},
        {6, {0x0411}},
        {7, {0x0412, 0x0812}},
        {8, {0x0404, 0x0804, 0x0C04, 0x1004, 0x1404}},
        {9, {0x0419}},
        {10, {0x0415}},
        {11, {0x041E}},
        {12, {0x0405, 0x041B}},
        {13, {0x041F}},
        {14, {0x0816}},
        {15, {0x040E}},
        {16, {0x0413, 0x0813}},
    };
    for (const auto& [index, ids] : lists)
      for (uint16_t id : ids) m.emplace(id, index);
    // Spanish 0x040A and the 20 ids after it, Arabic 0x0401 and the 15 after it, in
    // steps of 0x0400.
    const std::pair<int32_t, IdRun> runs[] = {{4, {0x040A, 21}}, {17, {0x0401, 16}}};
    // The high bits of an id rise by 0x0400 per region while the low bits stay. The Spanish run
    // ends at 0x040A + 20 * 0x0400 = 0x540A and the Arabic one at 0x0401 + 15 * 0x0400 = 0x4001.
    for (const auto& [index, run] : runs)
      for (uint16_t i = 0; i < run.Count; ++i) m.emplace(uint16_t(run.First + i * 0x0400), index);
    return m;
  }();
  return map;
}

// Language id -> ANSI code page ------------------------------------------------------------

struct CodePageRange {
  uint16_t First;
  uint16_t Last;
};

// Built once, like the index map. Ids listed under UTF-8 get the same answer as ids that are
// missing, since the lookup falls back to UTF-8.
const std::unordered_map<uint16_t, int32_t>& Code_Page_Map() {
  static const std::unordered_map<uint16_t, int32_t> map = [] {
    std::unordered_map<uint16_t, int32_t> m;
    const IdList lists[] = {
        {1250, {0x0405, 0x040E, 0x0415, 0x0418, 0x041A, 0x041B, 0x041C, 0x0424, 0x081A}},
        {1251,
         {0x0402, 0x0419, 0x0422, 0x0423, 0x042F, 0x043F, 0x0440, 0x0444, 0x0450, 0x082C, 0x0843,
          0x0C1A}},
        {1252, {0x0403, 0x0406, 0x0407, 0x0409, 0x040A, 0x040B, 0x040C, 0x040F, 0x0410, 0x0413,
                0x0414, 0x0416, 0x041D, 0x0421, 0x042D, 0x0436, 0x0438, 0x043E, 0x0441, 0x0456,
                0x0807, 0x0809, 0x080A, 0x080C, 0x0810, 0x0813, 0x0814, 0x0816, 0x081D, 0x083E,
                0x0C07, 0x0C09, 0x0C0C, 0x1007, 0x1009, 0x100A, 0x100C, 0x1407, 0x1409, 0x140A,
                0x140C, 0x1809, 0x180A, 0x180C, 0x1C09, 0x1C0A, 0x2009, 0x200A, 0x2409, 0x240A,
                0x2809, 0x280A, 0x2C09, 0x2C0A, 0x3009, 0x300A, 0x3409, 0x340A, 0x380A, 0x3C0A,
                0x400A, 0x440A, 0x480A, 0x4C0A, 0x500A}},
        {1253, {0x0408}},
        {1254, {0x041F, 0x042C, 0x0443}},
        {1255, {0x040D}},
        {1257, {0x0425, 0x0426, 0x0427}},
        {1258, {0x042A}},
        {1256, {0x0401, 0x0420, 0x0429, 0x0801, 0x0C01, 0x1001, 0x1401, 0x1801, 0x1C01, 0x2001,
                0x2401, 0x2801, 0x2C01, 0x3001, 0x3401, 0x3801, 0x3C01, 0x4001}},
        {CODE_PAGE_UTF8,
         {0x0000, 0x0404, 0x0411, 0x0412, 0x0417, 0x041E, 0x0428, 0x042B, 0x042E, 0x0437, 0x0442,
          0x045E, 0x0470, 0x0474, 0x0476, 0x0477, 0x0481, 0x04FF, 0x0804, 0x0818, 0x0819, 0x083C,
          0x0845, 0x0850, 0x0C04, 0x1004, 0x1404, 0x141A, 0x1C0C, 0x240C, 0x280C, 0x2C0C, 0x300C,
          0x340C, 0x380C, 0x4009}},
    };
    for (const auto& [code_page, ids] : lists)
      for (uint16_t id : ids) m.emplace(id, code_page);
    const CodePageRange utf8_ranges[] = {{0x0430, 0x0435}, {0x0439, 0x043D}, {0x0445, 0x044F},
                                         {0x0451, 0x0455}, {0x0457, 0x045B}, {0x0460, 0x0462},
                                         {0x0464, 0x0466}};
    // emplace keeps an entry that is already there, so a range could not override a code page from
    // the lists above.
    for (const CodePageRange& range : utf8_ranges)
      for (uint32_t id = range.First; id <= range.Last; ++id) m.emplace(uint16_t(id), CODE_PAGE_UTF8);
    return m;
  }();
  return map;
}

// The current language ----------------------------------------------------------------------

std::atomic<uint16_t> CurrentLanguageID{LANGUAGE_ID_ENGLISH_US};
// Starts at row 0 to agree with the English id above. Set_Current_Language stores both, and the
// master text search starts from this index.
std::atomic<int32_t> CurrentLanguageIndex{0};
// While this is null, the default extension is used and a notice is given.
std::atomic<MasterTextExtensionHook> ExtensionHook{nullptr};

// Set_Current_Language and Check_Master_Text_File call each other; the nested call
// finds the file it was chosen for. A file that vanishes in between must not make the
// pair recurse without end.
int32_t LanguageCheckDepth = 0;
// Checks entered at depths 0 to 3 do their work; a fifth nested one returns at once and leaves the
// language as it is.
constexpr int32_t MAX_LANGUAGE_CHECK_DEPTH = 4;

// Lowers the depth on each way out of the check, including its early returns. Copying is off
// because a copy would lower the count without having raised it.
struct DepthGuard {
  DepthGuard() { ++LanguageCheckDepth; }
  ~DepthGuard() { --LanguageCheckDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// Locale names -------------------------------------------------------------------------------

struct RegionId {
  // The low ten bits of Id. The bits above hold the sub-language, so 0x0809 is primary 0x09 with
  // sub-language 2.
  uint16_t Primary;
  // Two upper-case letters and the closing zero, as strcmp needs it.
  char Region[3];
  uint16_t Id;
};

// Region-specific ids; a known language in another region gets sub-language 1.
constexpr RegionId REGION_IDS[] = {
    {0x09, "US", 0x0409}, {0x09, "GB", 0x0809}, {0x09, "AU", 0x0C09}, {0x09, "CA", 0x1009},
    {0x09, "NZ", 0x1409}, {0x09, "IE", 0x1809}, {0x09, "ZA", 0x1C09}, {0x09, "JM", 0x2009},
    {0x09, "BZ", 0x2809}, {0x09, "TT", 0x2C09}, {0x09, "ZW", 0x3009}, {0x09, "PH", 0x3409},
    {0x09, "IN", 0x4009}, {0x09, "MY", 0x4409}, {0x09, "SG", 0x4809}, {0x07, "DE", 0x0407},
    {0x07, "CH", 0x0807}, {0x07, "AT", 0x0C07}, {0x07, "LU", 0x1007}, {0x07, "LI", 0x1407},
    {0x0C, "FR", 0x040C}, {0x0C, "BE", 0x080C}, {0x0C, "CA", 0x0C0C}, {0x0C, "CH", 0x100C},
    {0x0C, "LU", 0x140C}, {0x0C, "MC", 0x180C}, {0x0A, "ES", 0x0C0A}, {0x0A, "MX", 0x080A},
    {0x0A, "GT", 0x100A}, {0x0A, "CR", 0x140A}, {0x0A, "PA", 0x180A}, {0x0A, "DO", 0x1C0A},
    {0x0A, "VE", 0x200A}, {0x0A, "CO", 0x240A}, {0x0A, "PE", 0x280A}, {0x0A, "AR", 0x2C0A},
    {0x0A, "EC", 0x300A}, {0x0A, "CL", 0x340A}, {0x0A, "UY", 0x380A}, {0x0A, "PY", 0x3C0A},
    {0x0A, "BO", 0x400A}, {0x0A, "SV", 0x440A}, {0x0A, "HN", 0x480A}, {0x0A, "NI", 0x4C0A},
    {0x0A, "PR", 0x500A}, {0x0A, "US", 0x540A}, {0x10, "IT", 0x0410}, {0x10, "CH", 0x0810},
    {0x04, "TW", 0x0404}, {0x04, "CN", 0x0804}, {0x04, "HK", 0x0C04}, {0x04, "SG", 0x1004},
    {0x04, "MO", 0x1404}, {0x19, "RU", 0x0419}, {0x19, "MD", 0x0819}, {0x16, "BR", 0x0416},
    {0x16, "PT", 0x0816}, {0x13, "NL", 0x0413}, {0x13, "BE", 0x0813}, {0x1D, "SE", 0x041D},
    {0x1D, "FI", 0x081D}, {0x01, "SA", 0x0401}, {0x01, "IQ", 0x0801}, {0x01, "EG", 0x0C01},
    {0x01, "LY", 0x1001}, {0x01, "DZ", 0x1401}, {0x01, "MA", 0x1801}, {0x01, "TN", 0x1C01},
    {0x01, "OM", 0x2001}, {0x01, "YE", 0x2401}, {0x01, "SY", 0x2801}, {0x01, "JO", 0x2C01},
    {0x01, "LB", 0x3001}, {0x01, "KW", 0x3401}, {0x01, "AE", 0x3801}, {0x01, "BH", 0x3C01},
    {0x01, "QA", 0x4001},
};

// Sub-language 1 in the bits above the primary language.
constexpr uint16_t SUBLANGUAGE_DEFAULT = 0x0400;

// The first variable that is set and not empty decides, even if its locale yields no known
// language; later names are then not tried. With none set the answer is US English.
uint16_t Language_ID_From_Environment(const char* const (&names)[3]) {
  KW_string value;
  for (const char* name : names) {
    if (Get_Environment_Variable(value, name) && !value.empty())
      return Language_ID_From_Locale_Name(value.c_str());
  }
  return LANGUAGE_ID_ENGLISH_US;
}

// Keyboard ----------------------------------------------------------------------------------

uint8_t StoredKeyState[KEYBOARD_STATE_SIZE] = {};
// A separate working copy, so that clearing it for a translation without key states does not wipe
// the stored ones.
uint8_t TranslationKeyState[KEYBOARD_STATE_SIZE] = {};

constexpr int32_t VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10,
                  VK_CONTROL = 0x11, VK_MENU = 0x12, VK_CAPITAL = 0x14, VK_ESCAPE = 0x1B,
                  VK_SPACE = 0x20, VK_NUMPAD0 = 0x60, VK_NUMPAD9 = 0x69, VK_MULTIPLY = 0x6A,
                  VK_ADD = 0x6B, VK_SUBTRACT = 0x6D, VK_DECIMAL = 0x6E, VK_DIVIDE = 0x6F;

struct OemKey {
  uint8_t Key;
  char Plain;
  char Shifted;
};

// The punctuation keys of a US layout.
constexpr OemKey OEM_KEYS[] = {
    {0xBA, ';', ':'}, {0xBB, '=', '+'}, {0xBC, ',', '<'}, {0xBD, '-', '_'},
    {0xBE, '.', '>'}, {0xBF, '/', '?'}, {0xC0, '`', '~'}, {0xDB, '[', '{'},
    {0xDC, '\\', '|'}, {0xDD, ']', '}'}, {0xDE, '\'', '"'},
};

// Indexed by the digit itself: '2' with Shift takes element 2, which is '@'.
constexpr char SHIFTED_DIGITS[] = ")!@#$%^&*(";

// The high bit of a state byte means the key is held; the low bit is the toggle, read for Caps
// Lock below.
bool Is_Down(const uint8_t* state, int32_t key) { return (state[key] & 0x80) != 0; }

// What a US layout types for a key under the given states.
char Translate_Key(int32_t key, const uint8_t* state) {
  const bool shift = Is_Down(state, VK_SHIFT);
  const bool control = Is_Down(state, VK_CONTROL);
  // Alt alone types nothing. Alt together with Control goes on and is treated as Control.
  if (Is_Down(state, VK_MENU) && !control) return 0;
  if (key >= 'A' && key <= 'Z') {
    // Control with a letter gives codes 1 to 26: for C, 0x43 - 0x41 + 1 = 3.
    if (control) return char(key - 'A' + 1);
    // Shift and Caps Lock cancel each other out. Caps Lock is looked at for letters only, so
    // digits and punctuation follow Shift alone.
    const bool upper = shift != ((state[VK_CAPITAL] & 0x01) != 0);
    return char(upper ? key : key - 'A' + 'a');
  }
  // From here on Control suppresses the key, including Enter, Tab and Space.
  if (control) return 0;
  if (key >= '0' && key <= '9') return shift ? SHIFTED_DIGITS[key - '0'] : char(key);
  // These codes overlap lower-case ASCII: 0x61 is numpad 1 and gives '1', not 'a'. Callers must
  // pass key codes, where letters are 'A' to 'Z'.
  if (key >= VK_NUMPAD0 && key <= VK_NUMPAD9) return char('0' + key - VK_NUMPAD0);
  switch (key) {
    case VK_BACK: return '\b';
    case VK_TAB: return '\t';
    case VK_RETURN: return '\r';
    case VK_ESCAPE: return 0x1B;
    case VK_SPACE: return ' ';
    case VK_MULTIPLY: return '*';
    case VK_ADD: return '+';
    case VK_SUBTRACT: return '-';
    case VK_DECIMAL: return '.';
    case VK_DIVIDE: return '/';
    default: break;
  }
  for (const OemKey& oem : OEM_KEYS)
    if (oem.Key == key) return shift ? oem.Shifted : oem.Plain;
  return 0;
}

// iconv -------------------------------------------------------------------------------------

class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : Handle(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (Is_Valid()) iconv_close(Handle);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  // iconv_open reports failure as -1, not as null, so a null test would not catch it and the
  // destructor would close a bad handle.
  bool Is_Valid() const { return Handle != iconv_t(-1); }
  iconv_t Get() const { return Handle; }

 private:
  iconv_t Handle;
};

// 1252 becomes "CP1252". Sixteen bytes hold any 32-bit number, as the longest takes 2 + 11
// characters and the zero.
KW_string Iconv_Name(int32_t code_page) {
  if (code_page == CODE_PAGE_UTF8) return "UTF-8";
  char name[16];
  snprintf(name, sizeof(name), "CP%d", code_page);
  return name;
}

// Each localizing function returns a pointer into its own static buffer, valid until that function
// next fills it. With two buffers, a file name and an audio name can be held at the same time.
char LocalizedName[LOCALIZED_NAME_BUFFER_SIZE];
char LocalizedAudioName[LOCALIZED_NAME_BUFFER_SIZE];

// An upper-cased copy in buffer; false when the name does not fit.
bool Copy_Upper(char (&buffer)[LOCALIZED_NAME_BUFFER_SIZE], const char* name) {
  const size_t length = strlen(name);
  // A length equal to the buffer size is refused as well, since the closing zero needs a byte.
  if (length >= LOCALIZED_NAME_BUFFER_SIZE) return false;
  memcpy(buffer, name, length + 1);
  String_Upper_In_Place(buffer, sizeof(buffer));
  return true;
}

}  // namespace

// The table ------------------------------------------------------------------------------

const char* Get_Language_Code(int32_t index) {
  return Is_Valid_Index(index) ? LANGUAGES[index].Code : nullptr;
}

const char* Get_Language_Tag(int32_t index) {
  return Is_Valid_Index(index) ? LANGUAGES[index].Tag : nullptr;
}

bool Language_Has_Voice_Files(int32_t index) {
  return Is_Valid_Index(index) && LANGUAGES[index].Voice;
}

// Compares the whole code without regard to case: "en-us" gives 0, while "en" gives -1.
int32_t Language_Code_To_Index(const char* code) {
  if (code == nullptr) return -1;
  for (int32_t i = 0; i < LANGUAGE_COUNT; ++i)
    if (strcasecmp(code, LANGUAGES[i].Code) == 0) return i;
  return -1;
}

int32_t Get_Language_Index_For_ID(uint16_t language_id) {
  const auto& map = Language_Index_Map();
  const auto found = map.find(language_id);
  return found != map.end() ? found->second : -1;
}

// Not a true inverse of the id lookup: 0x0C09 leads to index 0, and index 0 leads back to 0x0409.
uint16_t Get_Language_ID_For_Index(int32_t index) {
  return Is_Valid_Index(index) ? LANGUAGES[index].Id : 0;
}

int32_t Get_Code_Page_For_Language_ID(int32_t language_id) {
  // Checked before the cast to 16 bits, which would otherwise turn 0x10409 into 0x0409 and return
  // 1252.
  if (language_id < 0 || language_id > 0xFFFF) return CODE_PAGE_UTF8;
  const auto& map = Code_Page_Map();
  const auto found = map.find(uint16_t(language_id));
  return found != map.end() ? found->second : CODE_PAGE_UTF8;
}

// The current language ----------------------------------------------------------------------

uint16_t Get_Current_Language_ID() { return CurrentLanguageID.load(); }

int32_t Get_Current_Language_Index() { return CurrentLanguageIndex.load(); }

// Gives -1 when the user's language has no row, so callers need a fallback before using it as an
// index.
int32_t Get_User_Language_Type() {
  return Get_Language_Index_For_ID(Get_User_Default_Language_ID());
}

void Set_Current_Language(int32_t index, uint16_t language_id) {
  if (language_id == LANGUAGE_ID_USER_DEFAULT) language_id = Get_User_Default_Language_ID();
  // An id outside the map answers -1, which must not pass for a matching index.
  if (!Is_Valid_Index(index)) return;
  // Keeps a regional id that belongs to the chosen language and replaces one that does not. With
  // index 0, 0x0C09 is kept, but 0x0809 maps to index 1 and is replaced by 0x0409.
  if (Get_Language_Index_For_ID(language_id) == index) {
    CurrentLanguageID = language_id;
  } else {
    CurrentLanguageID = LANGUAGES[index].Id;
  }
  CurrentLanguageIndex = index;
  Set_Number_Format_Language(index);
  // Has to come last, because the check reads the index just stored and may call back here with
  // another one. After return the current language can therefore differ from the one asked for.
  Check_Master_Text_File();
}

void Set_Language_From_User() {
  const int32_t index = Get_User_Language_Type();
  // A user language without a row falls back to index 0; its id then does not match that index, so
  // the row's own id is stored.
  Set_Current_Language(index >= 0 ? index : 0, LANGUAGE_ID_USER_DEFAULT);
}

// Returns the hook that was installed before, so a caller can put it back. Null restores the
// default extension.
MasterTextExtensionHook Set_Master_Text_Extension_Hook(MasterTextExtensionHook hook) {
  return ExtensionHook.exchange(hook);
}

const char* Get_Master_Text_Extension() {
  // Loaded once into a local, so a change by another thread cannot make it null between the test
  // and the call.
  const MasterTextExtensionHook hook = ExtensionHook.load();
  if (hook == nullptr) {
    Platform_Notice_Once("Get_Master_Text_Extension",
                         "Game text not connected: the master text probe uses \".LOC\".");
    return MASTER_TEXT_DEFAULT_EXTENSION;
  }
  const char* extension = hook();
  return extension != nullptr ? extension : MASTER_TEXT_DEFAULT_EXTENSION;
}

KW_string Get_Master_Text_File_Name(int32_t index) {
  if (!Is_Valid_Index(index)) return KW_string();
  // No dot is added here, so the extension has to bring its own.
  return KW_string(MASTER_TEXT_FILE_PREFIX) + LANGUAGES[index].Code + Get_Master_Text_Extension();
}

// Tries the current language, then index 0, then the whole table in order, and switches to the
// first whose file exists. If none exists, the language stays as it was.
void Check_Master_Text_File() {
  if (LanguageCheckDepth >= MAX_LANGUAGE_CHECK_DEPTH) return;
  DepthGuard guard;
  const int32_t current = CurrentLanguageIndex.load();
  if (Does_File_Exist(Get_Master_Text_File_Name(current))) return;
  if (current != 0 && Does_File_Exist(Get_Master_Text_File_Name(0))) {
    // The user's own id is offered, so an English regional id that maps to index 0 is kept.
    Set_Current_Language(0, LANGUAGE_ID_USER_DEFAULT);
    return;
  }
  for (int32_t i = 0; i < LANGUAGE_COUNT; ++i) {
    if (Does_File_Exist(Get_Master_Text_File_Name(i))) {
      Set_Current_Language(i, LANGUAGE_ID_USER_DEFAULT);
      return;
    }
  }
}

// Localised names -----------------------------------------------------------------------------

const char* Localize_File_Name(const char* name, int32_t index) {
  // Index 0 is the language the names are written in, so nothing is replaced. Whenever nothing is
  // replaced the caller's own pointer comes back, not a copy.
  if (name == nullptr || index == 0 || !Is_Valid_Index(index)) return name;
  // Searched in the name as given, so here the case of the tag matters, unlike in the audio form.
  if (strstr(name, LOCALIZE_SOURCE_TAG) == nullptr) return name;
  if (!Copy_Upper(LocalizedName, name)) return name;
  // The copy is upper case by now, so LOCALIZE_SOURCE_TAG must be upper case too or this search
  // would find nothing.
  char* found = strstr(LocalizedName, LOCALIZE_SOURCE_TAG);
  // Overwrites just the tag and copies no closing zero, so the rest of the name stays in place.
  // Only the first tag in the name is replaced.
  memcpy(found, LANGUAGES[index].Tag, strlen(LOCALIZE_SOURCE_TAG));
  return LocalizedName;
}

const char* Localize_Audio_File_Name(const char* name, int32_t index) {
  if (name == nullptr || index == 0 || !Language_Has_Voice_Files(index)) return name;
  // Fills the buffer before any search, so a name returned earlier is overwritten even when this
  // call finds no match.
  if (!Copy_Upper(LocalizedAudioName, name)) return name;
  const size_t tag_length = strlen(LOCALIZE_SOURCE_TAG);
  // The tag counts only directly before one of these extensions, in any case. Extensions are tried
  // in array order, not in the order they appear in the name.
  for (const char* extension : AUDIO_EXTENSIONS) {
    char pattern[16];
    snprintf(pattern, sizeof(pattern), "%s%s", LOCALIZE_SOURCE_TAG, extension);
    char* found = strstr(LocalizedAudioName, pattern);
    if (found == nullptr) continue;
    const size_t extension_length = strlen(extension);
    memcpy(found, LANGUAGES[index].Tag, tag_length);
    memcpy(found + tag_length, extension, extension_length);
    // Ends the name after the extension, so anything that followed it is dropped: a trailing
    // ".BAK" after ".WAV" disappears.
    found[tag_length + extension_length] = 0;
    return LocalizedAudioName;
  }
  return name;
}

// Keys and text -------------------------------------------------------------------------------

char Virtual_Key_To_Ascii(int32_t virtual_key, bool use_keyboard_state) {
  memset(TranslationKeyState, 0, sizeof(TranslationKeyState));
  if (use_keyboard_state) Get_Keyboard_State(TranslationKeyState);
  // Only the low eight bits of the key count: 0x141 is translated like 0x41, the A key.
  return Translate_Key(virtual_key & 0xFF, TranslationKeyState);
}

char16_t Virtual_Key_To_Wide(int32_t virtual_key, bool use_keyboard_state) {
  return Char_To_Wide_For_Keyboard(Virtual_Key_To_Ascii(virtual_key, use_keyboard_state));
}

char16_t Char_To_Wide_For_Keyboard(char c) {
  const int32_t code_page = Get_Code_Page_For_Language_ID(Get_Keyboard_Layout_Language_ID());
  KW_wstring wide;
  // The single byte must be a whole character in the keyboard's code page. Under UTF-8 a byte from
  // 0x80 up is incomplete or invalid, so the result is 0.
  if (!Code_Page_To_Wide(code_page, &c, 1, wide) || wide.empty()) return 0;
  return wide[0];
}

bool Append_Roman_Numeral(uint64_t value, KW_wstring& out) {
  // Tested first, so a refused value adds nothing to out. Zero is accepted and also adds nothing.
  if (value > ROMAN_NUMERAL_MAX) return false;
  static constexpr std::pair<uint32_t, const char16_t*> NUMERALS[] = {
      {1000, u"M"}, {900, u"CM"}, {500, u"D"}, {400, u"CD"}, {100, u"C"}, {90, u"XC"}, {50, u"L"},
      {40, u"XL"},  {10, u"X"},   {9, u"IX"},  {5, u"V"},    {4, u"IV"},  {1, u"I"},
  };
  // Takes the largest value that still fits, so the table must stay in falling order with pairs
  // such as CM and IV in place. 1994 gives M, CM, XC and IV, leaving 994, 94, 4 and 0.
  for (const auto& [number, letters] : NUMERALS) {
    while (value >= number) {
      out += letters;
      value -= number;
    }
  }
  return true;
}

bool Append_Roman_Numeral(uint32_t value, KW_wstring& out) {
  return Append_Roman_Numeral(uint64_t(value), out);
}

// Platform stand-ins --------------------------------------------------------------------------

uint16_t Language_ID_From_Locale_Name(const char* locale_name) {
  const uint16_t primary = Language_Id_From_Locale(locale_name);
  if (primary == LANGUAGE_NEUTRAL) return 0;
  if (locale_name == nullptr || locale_name[0] == 0) return LANGUAGE_ID_ENGLISH_US;
  const char* separator = strpbrk(locale_name, "_.@");
  // A region is read only if '_' is the first separator and two characters follow it; "de.UTF-8"
  // has none. With primary 0x07, "de_CH.UTF-8" gives 0x0807, while "de" or an unlisted region
  // gives 0x0407.
  if (separator != nullptr && *separator == '_' && strlen(separator) >= 3) {
    // The casts keep bytes above 0x7F from reaching toupper as negative values, for which it is
    // undefined.
    const char region[3] = {char(toupper(static_cast<unsigned char>(separator[1]))),
                            char(toupper(static_cast<unsigned char>(separator[2]))), 0};
    for (const RegionId& entry : REGION_IDS)
      if (entry.Primary == primary && strcmp(entry.Region, region) == 0) return entry.Id;
  }
  return uint16_t(SUBLANGUAGE_DEFAULT | primary);
}

uint16_t Get_User_Default_Language_ID() {
  // LC_ALL overrides the specific category, and LANG is the fallback for both. The keyboard form
  // below differs only in asking LC_CTYPE, so the two languages can differ.
  static constexpr const char* NAMES[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  return Language_ID_From_Environment(NAMES);
}

uint16_t Get_Keyboard_Layout_Language_ID() {
  static constexpr const char* NAMES[3] = {"LC_ALL", "LC_CTYPE", "LANG"};
  return Language_ID_From_Environment(NAMES);
}

void Set_Keyboard_State(const uint8_t (&state)[KEYBOARD_STATE_SIZE]) {
  memcpy(StoredKeyState, state, KEYBOARD_STATE_SIZE);
}

void Get_Keyboard_State(uint8_t (&state)[KEYBOARD_STATE_SIZE]) {
  memcpy(state, StoredKeyState, KEYBOARD_STATE_SIZE);
}

bool Code_Page_To_Wide(int32_t code_page, const char* bytes, size_t length, KW_wstring& out) {
  // Cleared before anything can fail, so out never keeps old text after a false return.
  out.clear();
  if (bytes == nullptr) return false;
  // Naming the byte order keeps iconv from writing a byte order mark and fixes the layout that the
  // last loop relies on.
  IconvHandle converter("UTF-16LE", Iconv_Name(code_page).c_str());
  if (!converter.Is_Valid()) return false;
  // Four output bytes per input byte plus four spare. If a conversion needed more, iconv would
  // report an error and the function would return false.
  std::string wide_bytes(length * 4 + 4, '\0');
  char* input = const_cast<char*>(bytes);
  size_t input_left = length;
  char* output = wide_bytes.data();
  size_t output_left = wide_bytes.size();
  // -1 covers invalid and cut-off input as well; whatever was converted up to then is thrown away.
  if (iconv(converter.Get(), &input, &input_left, &output, &output_left) == size_t(-1)) return false;
  const size_t produced = wide_bytes.size() - output_left;
  out.resize(produced / 2);
  // Builds each unit from its low byte and then its high byte, whatever the machine's own order:
  // 0xAC, 0x20 becomes 0x20AC. The casts stop a negative char from spreading its sign into the
  // upper bits.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = char16_t(uint8_t(wide_bytes[2 * i]) | (uint8_t(wide_bytes[2 * i + 1]) << 8));
  return true;
}
