// Languages: the 18 language codes of the library, the current language of the
// process (an index into the codes and a Windows-style language id), the maps between
// language ids, indices and ANSI code pages, the choice of the language from the
// user's settings with a fall-back to a language whose master text file exists, the
// localising of file names, and small text helpers that depend on the keyboard
// layout or the language.
//
// Index i is the LanguageType value i: 0 EN-US, 1 EN-GB, 2 DE-DE, 3 FR-FR, 4 ES-ES,
// 5 IT-IT, 6 JA-JP, 7 KO-KR, 8 ZH-CN, 9 RU-RU, 10 PL-PL, 11 TH-TH, 12 CS-CZ, 13 TR-TR,
// 14 PT-PT, 15 HU-HU, 16 NL-NL, 17 AR-SA.
//
// Platform stand-ins (there is no national-language or keyboard service here):
//   - the user's default language id comes from the locale environment (LC_ALL,
//     LC_MESSAGES, LANG: the first one set and not empty): "de_DE.UTF-8" gives
//     0x0407, "en_GB" 0x0809, "C" and "POSIX" (and no setting) 0x0409; a known
//     language with an unknown region gets its default sub-language; an unknown
//     language gives 0 (neutral);
//   - the keyboard layout's language id comes the same way from LC_ALL, LC_CTYPE,
//     LANG;
//   - there is no keyboard: the key-state table holds whatever Set_Keyboard_State
//     stored (all keys up at start), reading it never fails or waits, and virtual
//     keys translate as on a US layout (shift, caps lock and control applied);
//   - code pages convert through iconv ("CP<n>", 65001 as UTF-8).
//
// The master text file probe names files ".\Data\Text\MasterTextFile_" + code + the
// game text's table extension, which the game text installs with
// Set_Master_Text_Extension_Hook; until then the extension is ".LOC".
//
// Thread safety: the current language is kept in atomics, but Set_Current_Language,
// the two localising functions and Virtual_Key_To_Ascii use process-wide buffers and
// are for one thread at a time. A localised name returned stays valid until the next
// call of the same function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

inline constexpr int32_t LANGUAGE_COUNT = 18;
inline constexpr uint16_t LANGUAGE_ID_ENGLISH_US = 0x0409;
// Passed as the id to Set_Current_Language: the user's default language id.
inline constexpr uint16_t LANGUAGE_ID_USER_DEFAULT = 0x0800;
inline constexpr int32_t CODE_PAGE_UTF8 = 65001;
// Both localising functions work in buffers of this size; longer names are returned
// unchanged.
inline constexpr size_t LOCALIZED_NAME_BUFFER_SIZE = 260;
inline constexpr char LOCALIZE_SOURCE_TAG[] = "_EN-US.";
inline constexpr char MASTER_TEXT_FILE_PREFIX[] = ".\\Data\\Text\\MasterTextFile_";
inline constexpr char MASTER_TEXT_DEFAULT_EXTENSION[] = ".LOC";
// Larger values are refused by Append_Roman_Numeral (the text would run to millions
// of letters).
inline constexpr uint64_t ROMAN_NUMERAL_MAX = 0xFFFFFFFFu;

// The table -----------------------------------------------------------------------------

// "EN-US" ...; null outside 0..17.
const char* Get_Language_Code(int32_t index);
// "_EN-US." ...; null outside 0..17.
const char* Get_Language_Tag(int32_t index);
// Whether audio files exist in that language (false outside 0..17).
bool Language_Has_Voice_Files(int32_t index);

// The index whose code equals the text ignoring case; -1 for null or no match.
int32_t Language_Code_To_Index(const char* code);
// The language id -> index map; -1 for an id not in it.
int32_t Get_Language_Index_For_ID(uint16_t language_id);
// The index -> language id map; 0 outside 0..17.
uint16_t Get_Language_ID_For_Index(int32_t index);
// The id -> ANSI code page map; 65001 for an id not in it.
int32_t Get_Code_Page_For_Language_ID(int32_t language_id);

// The current language ------------------------------------------------------------------

uint16_t Get_Current_Language_ID();
int32_t Get_Current_Language_Index();
// The index of the user's default language id; -1 when the id is not in the map.
int32_t Get_User_Language_Type();
// id 0x0800 means the user's default. The id is kept when it maps to index, else the
// index's own id is taken; an index outside 0..17 changes nothing. Then checks for
// the master text file (which may fall back to another language).
void Set_Current_Language(int32_t index, uint16_t language_id);
// Set_Current_Language (the user's index, or 0 when the user's id has none, 0x0800).
void Set_Language_From_User();
// Keeps the current language when its master text file opens, else falls back to
// EN-US, else to the first language whose file opens; else leaves it.
void Check_Master_Text_File();
// The probe's file name for an index: prefix, code and extension.
KW_string Get_Master_Text_File_Name(int32_t index);

using MasterTextExtensionHook = const char* (*)();
// Installs the provider of the game text's table extension; null restores ".LOC".
MasterTextExtensionHook Set_Master_Text_Extension_Hook(MasterTextExtensionHook hook);
const char* Get_Master_Text_Extension();

// Localised names -----------------------------------------------------------------------

// The name itself when index is 0 or the name holds no "_EN-US." (case matters);
// otherwise an upper-cased copy with that part replaced by the index's tag, in a
// process-wide buffer. "voice_EN-US.txt", 2 gives "VOICE_DE-DE.TXT".
const char* Localize_File_Name(const char* name, int32_t index);
// The name itself for index 0 or a language without voice files; otherwise an
// upper-cased copy whose first "_EN-US." followed by BINKA, then MP3, then WAV takes
// the index's tag, the text ending after the extension. No match: the name itself.
const char* Localize_Audio_File_Name(const char* name, int32_t index);

// Keys and text -------------------------------------------------------------------------

// The character a virtual key types on the current layout (0 for none). With
// use_keyboard_state the stored key states apply; without, all keys count as up.
char Virtual_Key_To_Ascii(int32_t virtual_key, bool use_keyboard_state);
// Virtual_Key_To_Ascii's character converted from the keyboard's code page.
char16_t Virtual_Key_To_Wide(int32_t virtual_key, bool use_keyboard_state);
// One byte of the keyboard's code page as UTF-16; 0 when it does not convert.
char16_t Char_To_Wide_For_Keyboard(char c);
// Appends value in Roman numerals (M CM D CD C XC L XL X IX V IV I, no upper limit
// below ROMAN_NUMERAL_MAX: 4000 gives MMMM); 0 appends nothing. True, except for a
// value above ROMAN_NUMERAL_MAX, which appends nothing and gives false.
bool Append_Roman_Numeral(uint64_t value, KW_wstring& out);
bool Append_Roman_Numeral(uint32_t value, KW_wstring& out);

// Platform stand-ins ------------------------------------------------------------------

// The full language id (primary | sub-language << 10) of a locale name such as
// "de_DE.UTF-8"; 0x0409 for "C", "POSIX", null or empty; 0 for an unknown language.
uint16_t Language_ID_From_Locale_Name(const char* locale_name);
// From LC_ALL, LC_MESSAGES, LANG.
uint16_t Get_User_Default_Language_ID();
// From LC_ALL, LC_CTYPE, LANG.
uint16_t Get_Keyboard_Layout_Language_ID();

inline constexpr size_t KEYBOARD_STATE_SIZE = 256;
// Key states by virtual key: bit 0x80 down, bit 0x01 toggled (caps lock).
void Set_Keyboard_State(const uint8_t (&state)[KEYBOARD_STATE_SIZE]);
void Get_Keyboard_State(uint8_t (&state)[KEYBOARD_STATE_SIZE]);

// Converts bytes of a code page to UTF-16; false (out emptied) when the code page is
// unknown or the bytes do not convert.
bool Code_Page_To_Wide(int32_t code_page, const char* bytes, size_t length, KW_wstring& out);
