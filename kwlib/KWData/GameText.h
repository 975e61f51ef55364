// GameTextClass: localised UTF-16 texts looked up by id.
//
// A text id is ASCII, compared without case: it is keyed by the CRC-32 of its
// upper-cased UTF-8 bytes. The texts of one language come from a string table file
// named base + "_" + language code + Extension (".LOC", falling back to ".DAT"):
//
//   uint32 Count (>= 1)
//   Count records {uint32 CRC, uint32 TextLength (UTF-16 units), uint32 IdLength (bytes)},
//     sorted ascending by CRC
//   the texts (UTF-16LE, no terminator), then the ids (UTF-8, no terminator)
//
// all little-endian; the file ends right after the last id. A table larger than
// GAME_TEXT_MAX_TABLE_FILE_BYTES is refused before anything is read; one whose parts do
// not add up to its size exactly, with Count 0, or with an id of ID_LIMIT bytes or more
// is refused whole before its texts are allocated. Texts of TEXT_LIMIT units or more are
// cut to TEXT_LIMIT units. A load reads the file once, front to back; it holds each
// text and id once and, per record, two starts, a token flag and two to four index
// slots (41 bytes at most), and while it builds the file's 12 bytes of the record too:
// at most about 4.5 times the file for a table of empty records, about once the file
// for a table of texts.
//
// An override file (UTF-16LE lines of "id","text" records whose id holds "TEXT_") adds
// or replaces texts; its ids are keyed exactly as written (no case folding). Texts
// containing "##" get the registered substitutions applied. A missing text reads
// "[MISSING]" (Format_Text answers the id instead).
//
// Format_Text fills the placeholders ##0, ##1, ... in parameter order, each in the text
// as the earlier ones left it, so a parameter that holds ##1 is filled by the next one.
// Its result before the formatter runs is at most NUMBERED_TOKEN_MAX_RESULT_LENGTH units
// (KWCore/StringUtils.h), or the found text's length when that is longer: a parameter
// that would make it longer is not put in (its placeholders stay). Each parameter costs
// one pass over the text, built once.
//
// TheGameText is the process-wide instance: while it lives it provides the master
// text probe's extension (KWFile/Language.h) and the text-id look-up of text
// parameters (KWCore/TextParameter.h).
//
// Thread safety: none. Loading, Reset, Unload, the substitution operations and the
// override loading must not run at the same time as look-ups.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "KWCore/RefCount.h"
#include "platform/Types.h"

inline constexpr char GAME_TEXT_MISSING[] = "[MISSING]";
inline constexpr char GAME_TEXT_PLACEHOLDER[] = "[TBL]";
inline constexpr char GAME_TEXT_CRC_REPORT[] = "Unknown due to pre-determined CRC";
inline constexpr char GAME_TEXT_TABLE_EXTENSION[] = ".LOC";
inline constexpr char GAME_TEXT_FALLBACK_EXTENSION[] = ".DAT";
inline constexpr char GAME_TEXT_OVERRIDE_MARK[] = "TEXT_";
// The largest override file Load_Override_File reads (UTF-16 text, about four million
// characters); a larger one is refused whole.
inline constexpr uint64_t GAME_TEXT_MAX_OVERRIDE_FILE_BYTES = uint64_t(8) << 20;
// The largest string table Load_Table reads; a larger one is refused before it is read.
inline constexpr uint64_t GAME_TEXT_MAX_TABLE_FILE_BYTES = uint64_t(64) << 20;

// Rewrites found texts; set on a GameTextClass as its Formatter.
class GameTextFormatterClass : public RefCountClass {
 public:
  virtual void Post_Format(KW_wstring& text) = 0;
  virtual void Post_Format_With(int32_t a, int32_t b, KW_wstring& text) = 0;
};

// The translation service's part of GameTextClass::Request_Translation, installed by
// a higher layer (null: not connected). It gets the found text, the caller's out text
// (already equal to it), the language, the loaded table's count and the object's
// request text, which it fills with what it sends.
using GameTextTranslationHook = void (*)(const KW_wstring& text, KW_wstring& out, const KW_string& language,
                                         uint32_t string_count, KW_string& translation_request);
// Installs the hook and returns the previous one.
GameTextTranslationHook Set_Game_Text_Translation_Hook(GameTextTranslationHook hook);

class GameTextClass {
 public:
  static constexpr uint32_t TEXT_LIMIT = 4096;
  static constexpr uint32_t ID_LIMIT = 4096;
  static constexpr size_t PATH_PART_LIMIT = 256;

  GameTextClass();
  ~GameTextClass();
  GameTextClass(const GameTextClass&) = delete;
  GameTextClass& operator=(const GameTextClass&) = delete;

  // Loads the table of the language (0..17): ".LOC", then ".DAT".
  bool System_Initialize(int32_t language, const char* base_path);
  bool Load_Table(const char* base_path, int32_t language);
  // Not loaded, no table, no formatter, language -1, ".LOC", no translation language,
  // display switches off, no overrides. Substitutions stay.
  void Reset();
  void Unload();
  bool Has_Localized_File(const char* base_path, uint32_t language, bool require_content);
  // The table name for the current Extension; empty when a part of the base path is
  // too long or the language is outside 0..17.
  KW_string Make_Table_Name(const char* base_path, int32_t language) const;
  void Get_Text_At(uint32_t position, KW_wstring& out) const;

  // Look-ups: true when found.
  bool Get_Text_By_CRC(uint32_t crc, KW_wstring& out, const char* report, bool format, int32_t a,
                       int32_t b, bool use_arguments);
  bool Find_Text(const KW_string& id, KW_wstring& out, int32_t a, int32_t b, bool use_arguments);
  bool Find_Text(const char* id, KW_wstring& out);
  bool Find_Text(const KW_wstring& id, KW_wstring& out);
  bool Find_Text_By_CRC(uint32_t crc, KW_wstring& out, bool format);
  KW_wstring Get_Text(uint32_t crc);
  KW_wstring Get_Text(const KW_string& id);
  KW_wstring Get_Text(const KW_wstring& id);
  KW_wstring Get_Text_CStr(const char* id);

  // Fills ##0, ##1, ... with the parameters (text ids among them looked up when asked).
  void Format_Text(KW_wstring& out, const KW_wstring& id,
                   const std::vector<const KW_wstring*>& parameters, bool look_up);
  void Format_Text(KW_wstring& out, const KW_string& id,
                   const std::vector<const KW_wstring*>& parameters, bool look_up);
  void Format_Text(KW_wstring& out, const KW_wstring& id, const std::vector<KW_wstring>& parameters,
                   bool look_up);
  void Format_Text(KW_wstring& out, const KW_string& id, const std::vector<KW_wstring>& parameters,
                   bool look_up);

  void Add_Substitution(const KW_wstring& pattern, const KW_wstring& replacement);
  void Remove_Substitution(const KW_wstring& pattern);
  // False when the file cannot be opened, is not a regular file (a link to a device,
  // a FIFO), holds more than GAME_TEXT_MAX_OVERRIDE_FILE_BYTES (when opened or while
  // read) or a read fails part-way; a failed file adds no records (the overrides stay
  // as `clear` left them).
  bool Load_Override_File(const char* path, bool clear);
  static void Fix_Newlines(KW_wstring& text);

  // Hands a found text to the translation service when a translation language other
  // than English is set, through the translation hook (without one the text stays).
  void Request_Translation(const KW_wstring& text, KW_wstring& out, const KW_string& language);

  // The key of a text id: CRC-32 of the upper-cased UTF-8 id.
  static uint32_t Text_Id_Key(const KW_string& id);
  // The key of a substitution pattern: CRC-32 of its UTF-16LE bytes.
  static uint32_t Pattern_Key(const KW_wstring& pattern);

  // Settings.
  void Set_Formatter(GameTextFormatterClass* formatter) { Formatter = formatter; }
  void Set_Translation_Language(const KW_string& language) { TranslationLanguage = language; }
  void Set_Show_Ids(bool on) { ShowIds = on; }
  void Set_Show_Ids_For_Placeholder(bool on) { ShowIdsForPlaceholder = on; }

  bool Is_Loaded() const { return Loaded; }
  uint32_t Get_Count() const { return Count; }
  int32_t Get_Language() const { return Language; }
  const KW_string& Get_Extension() const { return Extension; }
  size_t Get_Override_Count() const { return Overrides.size(); }

 private:
  struct Substitution {
    KW_wstring Pattern;
    KW_wstring Replacement;
  };
  struct Override {
    KW_string Id;
    KW_wstring Text;
  };

  bool Look_Up(uint32_t crc, KW_wstring& out) const;
  std::u16string_view Text_At(uint32_t position) const;
  KW_wstring Wide_Id_At(uint32_t position) const;
  // From the table's records (12 bytes each, the CRC first).
  void Build_Key_Index(const std::vector<uint8_t>& records);
  // The table position of the first entry with this CRC, or -1.
  int64_t Find_Position(uint32_t crc) const;
  template <typename Id, typename List>
  void Format_Text_Impl(KW_wstring& out, const Id& id, const List& parameters, bool look_up);

  bool Loaded = false;
  uint32_t Count = 0;
  // Hash index over the table's records, built at load: open addressing, one slot per
  // key of (CRC << 32) | (position + 1), 0 when empty. It holds the first record of
  // each CRC, the one a search of the sorted records finds. Slots by multiply-shift with
  // a random odd multiplier, so that a table cannot choose its keys to collide.
  std::vector<uint64_t> KeyIndex;
  uint64_t KeyMultiplier = 1;
  uint32_t KeyShift = 63;
  // The texts (each cut to TEXT_LIMIT) and ids one after another, text i at
  // [TextStarts[i], TextStarts[i + 1]), id i likewise (Count + 1 starts each).
  std::vector<char16_t> TextPool;
  std::vector<uint32_t> TextStarts;
  std::vector<char> IdPool;
  std::vector<uint32_t> IdStarts;
  RefCountPtr<GameTextFormatterClass> Formatter;
  int32_t Language = -1;
  KW_string Extension = GAME_TEXT_TABLE_EXTENSION;
  KW_string TranslationRequest;
  KW_string TranslationLanguage;
  bool ShowIds = false;
  bool ShowIdsForPlaceholder = false;
  std::vector<uint8_t> HasTokens;
  std::map<uint32_t, Substitution> Substitutions;
  std::map<uint32_t, Override> Overrides;
};

extern GameTextClass TheGameText;
