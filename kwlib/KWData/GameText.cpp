/*
 * Holds the game's texts for one language and finds them by the CRC of their id. System_Initialize
 * has Load_Table read a file into two pools, one for texts and one for ids, and build a hash index
 * over the CRCs. The look-up methods then meet in Get_Text_By_CRC, which takes the text from
 * Look_Up, passes it to the formatter and may request a translation. Overrides read from a
 * separate file take the place of table texts, and substitutions replace patterns in texts marked
 * as holding tokens. The global TheGameText also registers two hooks through which other code
 * reaches it.
 */
#include "KWData/GameText.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <random>
#include <string_view>

#include <sys/stat.h>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"
#include "KWCore/InlineUtils.h"
#include "KWCore/StringConvert.h"
#include "KWCore/StringUtils.h"
#include "KWCore/TextParameter.h"
#include "KWDebug/LogManager.h"
#include "KWDebug/Logger.h"
#include "KWFile/FileClass.h"
#include "KWFile/Language.h"
#include "platform/Files.h"
#include "platform/Messages.h"

GameTextClass TheGameText;

namespace {

KW_wstring Wide(const char* text) {
  KW_wstring out;
  UTF8_To_Wide(out, text);
  return out;
}

// Computed once per record when a table is loaded, so that look-ups of texts without ## can skip
// the substitutions.
bool Has_Token(std::u16string_view text) { return text.find(u"##") != std::u16string_view::npos; }

// Put together byte by byte, so it works at any address and on any byte order: the bytes 01 02 00
// 00 give 0x0201 = 513.
uint32_t Read_UInt32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Follows the table in use: System_Initialize switches the extension when the first kind of file
// does not load.
const char* Master_Text_Extension() {
  return TheGameText.Get_Extension() == GAME_TEXT_FALLBACK_EXTENSION ? GAME_TEXT_FALLBACK_EXTENSION
                                                                     : GAME_TEXT_TABLE_EXTENSION;
}

// The hook takes a plain function, so this one passes the call on to the global object.
bool Find_Game_Text(const KW_string& id, KW_wstring& out, int32_t a, int32_t b, bool use_arguments) {
  return TheGameText.Find_Text(id, out, a, b, use_arguments);
}

// One flag for the whole process, so the warning about missing translation is not repeated for
// each text.
std::atomic<bool> g_translation_reported{false};
std::atomic<GameTextTranslationHook> g_translation_hook{nullptr};

}  // namespace

uint32_t GameTextClass::Text_Id_Key(const KW_string& id) { return CRC32_String_No_Case(id); }

// Hashes the low byte of each unit before the high one, so the key does not depend on the
// machine's byte order: # goes in as 23 00.
uint32_t GameTextClass::Pattern_Key(const KW_wstring& pattern) {
  std::vector<uint8_t> bytes;
  bytes.reserve(pattern.size() * 2);
  for (char16_t unit : pattern) {
    bytes.push_back(uint8_t(unit));
    bytes.push_back(uint8_t(unit >> 8));
  }
  return CRC_Memory(bytes.data(), bytes.size());
}

GameTextClass::GameTextClass() {
  Reset();
  // Just the global object may set the hooks. Any other instance would otherwise replace them, and
  // remove them again when destroyed.
  if (this == &TheGameText) {
    Set_Master_Text_Extension_Hook(&Master_Text_Extension);
    Set_Find_Game_Text_Hook(&Find_Game_Text);
  }
}

GameTextClass::~GameTextClass() {
  // The hooks go first, so that no look-up arrives through them while the table is being cleared.
  if (this == &TheGameText) {
    Set_Find_Game_Text_Hook(nullptr);
    Set_Master_Text_Extension_Hook(nullptr);
  }
  Reset();
}

// Returns to the state without a table: no index, no overrides, no formatter, the first extension
// again. Substitutions are not touched and so apply to the next table as well.
void GameTextClass::Reset() {
  Loaded = false;
  Count = 0;
  KeyIndex.clear();
  TextPool.clear();
  TextStarts.clear();
  IdPool.clear();
  IdStarts.clear();
  Formatter = nullptr;
  Language = -1;
  Extension = GAME_TEXT_TABLE_EXTENSION;
  HasTokens.clear();
  TranslationLanguage.clear();
  ShowIds = false;
  ShowIdsForPlaceholder = false;
  Overrides.clear();
}

void GameTextClass::Unload() {
  // Without a loaded table nothing happens, so overrides read before System_Initialize are kept.
  if (Loaded) Reset();
}

// Inserts the language code before the extension: a base path data\text with the code en becomes
// data\text_en followed by Extension. An extension in the base path is dropped. An empty result
// stands for failure, and callers test for it.
KW_string GameTextClass::Make_Table_Name(const char* base_path, int32_t language) const {
  const char* code = Get_Language_Code(language);
  if (base_path == nullptr || code == nullptr) return {};
  char drive[PATH_PART_LIMIT];
  char directory[PATH_PART_LIMIT];
  char name[PATH_PART_LIMIT];
  if (Split_Path(base_path, drive, sizeof drive, directory, sizeof directory, name, sizeof name,
                 nullptr, 0) != 0)
    return {};
  return KW_string(drive) + directory + name + "_" + code + Extension;
}

bool GameTextClass::Has_Localized_File(const char* base_path, uint32_t language,
                                       bool require_content) {
  // Languages 0 to 17 are accepted. The parameter is unsigned, so a negative number passed in
  // becomes a large one and is refused here.
  if (base_path == nullptr || language > 17) return false;
  // The name uses the current Extension, so after a fallback load this looks for fallback files.
  const KW_string name = Make_Table_Name(base_path, int32_t(language));
  if (name.empty()) return false;
  FileClass file;
  if (!file.Open(name, FileClass::MODE_READ)) return false;
  return !require_content || file.Size() != 0;
}

namespace {

// Reads a file front to back through one buffer: a table is held once, in its final
// form, never also as a copy of the whole file.
class SequentialReader {
 public:
  explicit SequentialReader(FileClass& file) : File(file), Buffer(65536) {}

  // The next `length` bytes into `out`, or skipped when `out` is null; false when the
  // file ends first or a read fails.
  bool Read(void* out, size_t length) {
    auto* to = static_cast<uint8_t*>(out);
    while (length > 0) {
      // The buffer is refilled from its start, so that may happen only when all of it has been
      // handed out. A request longer than the buffer is served in several rounds.
      if (Start == End && !Refill()) return false;
      const size_t n = std::min(length, End - Start);
      if (to != nullptr) {
        std::memcpy(to, Buffer.data() + Start, n);
        to += n;
      }
      Start += n;
      length -= n;
    }
    return true;
  }

 private:
  bool Refill() {
    const int32_t read = File.Read(Buffer.data(), int32_t(Buffer.size()));
    // The end of the file and a read error are treated alike: in both cases the bytes asked for
    // are not there. A short read is fine, because End takes the number of bytes that arrived.
    if (read <= 0) return false;
    Start = 0;
    End = size_t(read);
    return true;
  }

  // Not owned; the file must stay open while the reader is in use.
  FileClass& File;
  std::vector<uint8_t> Buffer;
  size_t Start = 0;
  size_t End = 0;
};

}  // namespace

// The file holds a count, then for each record 12 bytes with the CRC, the text length in UTF-16
// units and the id length in bytes, then all texts, then all ids. Everything is read into local
// vectors first, and members change only after the last check, so a failed load leaves the
// previous table usable.
bool GameTextClass::Load_Table(const char* base_path, int32_t language) {
  const KW_string name = Make_Table_Name(base_path, language);
  if (name.empty()) return false;
  FileClass file;
  if (!file.Open(name, FileClass::MODE_READ)) return false;
  const int32_t file_size = file.Size();
  if (file_size < 4 || uint64_t(file_size) > GAME_TEXT_MAX_TABLE_FILE_BYTES) return false;
  const uint64_t size = uint64_t(file_size);
  SequentialReader reader(file);
  uint8_t count_bytes[4];
  if (!reader.Read(count_bytes, 4)) return false;
  const uint32_t count = Read_UInt32(count_bytes);
  // Calculated in 64 bits: a count of 357913942 times 12 is 4294967304, which would wrap to 8 in
  // 32 bits and pass. The check also keeps the allocation of the records within the file's size.
  if (count == 0 || 4 + uint64_t(count) * 12 > size) return false;
  std::vector<uint8_t> records(size_t(count) * 12);
  if (!reader.Read(records.data(), records.size())) return false;

  // The parts must add up to the size exactly; checked before the texts are allocated.
  uint64_t total = 4 + uint64_t(count) * 12;
  uint64_t text_units = 0;
  uint64_t id_bytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = records.data() + size_t(i) * 12;
    const uint32_t length = Read_UInt32(record + 4);
    const uint32_t id_length = Read_UInt32(record + 8);
    // An id that is too long rejects the whole file, whereas a text that is too long is cut
    // further down.
    if (id_length >= ID_LIMIT) return false;
    total += uint64_t(length) * 2 + id_length;
    // Checked after each record, so the sum stays small enough not to overflow, and what the pools
    // will need is bounded by the file's size.
    if (total > size) return false;
    text_units += std::min(length, TEXT_LIMIT);
    id_bytes += id_length;
  }
  // Bytes left over are refused as well: one record with a text of 5 units and an id of 3 bytes
  // needs exactly 4 + 12 + 10 + 3 = 29.
  if (total != size) return false;

  // Every text in one array and every id in another, each found by its start: a record
  // costs its offsets, not two strings of its own.
  std::vector<char16_t> text_pool(static_cast<size_t>(text_units));
  // One entry more than there are texts, so the end of a text is the start of the next: lengths 3
  // and 5 give 0, 3, 8. The first start is 0 because the vector is filled with zeros.
  std::vector<uint32_t> text_starts(size_t(count) + 1);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = Read_UInt32(records.data() + size_t(i) * 12 + 4);
    const uint32_t kept = std::min(length, TEXT_LIMIT);
    if (length >= TEXT_LIMIT && Get_Debug_Print_Flag())
      Debug_Printf("String %d is too long (max size is %d, string length is %d) and will be TRUNCATED!\n",
                   int32_t(i), int32_t(TEXT_LIMIT), int32_t(length));
    char16_t* text = text_pool.data() + text_starts[i];
    // The part that is cut off still has to be read past, because the next text begins right
    // behind it.
    if (!reader.Read(text, size_t(kept) * 2) || !reader.Read(nullptr, size_t(length - kept) * 2)) return false;
    // The units are stored low byte first and were copied as they are, so a big-endian machine has
    // to swap them.
    if constexpr (std::endian::native == std::endian::big) {
      for (uint32_t u = 0; u < kept; ++u) text[u] = char16_t(text[u] >> 8 | text[u] << 8);
    }
    text_starts[i + 1] = text_starts[i] + kept;
  }
  std::vector<char> id_pool(static_cast<size_t>(id_bytes));
  std::vector<uint32_t> id_starts(size_t(count) + 1);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id_length = Read_UInt32(records.data() + size_t(i) * 12 + 8);
    if (!reader.Read(id_pool.data() + id_starts[i], id_length)) return false;
    id_starts[i + 1] = id_starts[i] + id_length;
  }
  file.Close();

  Count = count;
  TextPool = std::move(text_pool);
  TextStarts = std::move(text_starts);
  IdPool = std::move(id_pool);
  IdStarts = std::move(id_starts);
  // Look-ups index HasTokens by position: it always describes the table held.
  HasTokens.assign(Count, 0);
  for (uint32_t i = 0; i < Count; ++i) HasTokens[i] = Has_Token(Text_At(i)) ? 1 : 0;
  Build_Key_Index(records);
  return true;
}

// The view points into TextPool and is valid until the next load or Reset. The position must be
// below Count, as it is not checked here.
std::u16string_view GameTextClass::Text_At(uint32_t position) const {
  return {TextPool.data() + TextStarts[position], TextStarts[position + 1] - TextStarts[position]};
}

KW_wstring GameTextClass::Wide_Id_At(uint32_t position) const {
  KW_wstring out;
  UTF8_To_Wide(out, KW_string(IdPool.data() + IdStarts[position], IdStarts[position + 1] - IdStarts[position]));
  return out;
}

// Builds an open-addressing hash table with linear probing. A slot holds the CRC in its upper half
// and the position plus one in its lower half, so 0 means empty even for a record with CRC 0 at
// position 0.
void GameTextClass::Build_Key_Index(const std::vector<uint8_t>& records) {
  // Drawn once per process and shared by all tables. Setting the lowest bit makes it odd, so two
  // different CRCs cannot give the same product.
  static const uint64_t multiplier = [] {
    std::random_device device;
    return (uint64_t(device()) << 32 ^ device()) | 1;
  }();
  // At least twice as many slots as entries: probes stay short. Records are in table
  // order, so the first record of a CRC is the one kept.
  const size_t count = records.size() / 12;
  // For 3 entries the loop stops at 3 bits, which is 8 slots. Starting at 1 keeps KeyShift at 63
  // or less, since shifting a 64-bit value by 64 is undefined.
  uint32_t bits = 1;
  while ((size_t(1) << bits) < count * 2) ++bits;
  KeyMultiplier = multiplier;
  KeyShift = 64 - bits;
  KeyIndex.assign(size_t(1) << bits, 0);
  const size_t mask = KeyIndex.size() - 1;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t crc = Read_UInt32(records.data() + i * 12);
    // The top bits of the product choose the first slot, and the mask wraps the search round at
    // the end. It stops because at least half of the slots are empty.
    for (size_t slot = size_t((crc * KeyMultiplier) >> KeyShift);; slot = (slot + 1) & mask) {
      if (KeyIndex[slot] == 0) {
        KeyIndex[slot] = uint64_t(crc) << 32 | (uint64_t(i) + 1);
        break;
      }
      if (uint32_t(KeyIndex[slot] >> 32) == crc) break;
    }
  }
}

// Walks the same slots as Build_Key_Index did, so multiplier, shift and step must agree with it.
// An empty slot proves that the CRC is absent and gives -1; a lower half of 5 means position 4.
int64_t GameTextClass::Find_Position(uint32_t crc) const {
  if (KeyIndex.empty()) return -1;
  const size_t mask = KeyIndex.size() - 1;
  for (size_t slot = size_t((crc * KeyMultiplier) >> KeyShift);; slot = (slot + 1) & mask) {
    const uint64_t value = KeyIndex[slot];
    if (value == 0) return -1;
    if (uint32_t(value >> 32) == crc) return int64_t(uint32_t(value)) - 1;
  }
}

bool GameTextClass::System_Initialize(int32_t language, const char* base_path) {
  // Set before the load because Make_Table_Name reads it. It stays on whichever extension loaded,
  // and later file names are built with it.
  Extension = GAME_TEXT_TABLE_EXTENSION;
  if (!Load_Table(base_path, language)) {
    Extension = GAME_TEXT_FALLBACK_EXTENSION;
    if (!Load_Table(base_path, language)) return false;
  }
  Loaded = true;
  Language = language;
  if (Get_Debug_Print_Flag()) Debug_Printf("GameTextClass::System_Initialize: Success!\n");
  return true;
}

void GameTextClass::Get_Text_At(uint32_t position, KW_wstring& out) const {
  KW_ASSERT(position < Count);
  // Tested again after the assertion, so if execution goes on with a bad position, the output is
  // left unchanged.
  if (position < Count) out = Text_At(position);
}

// Decides which text an id gets. Showing ids outranks an override, and an override outranks the
// table. Without a table, or for an id found nowhere, the output is the missing text and the
// result is false.
bool GameTextClass::Look_Up(uint32_t crc, KW_wstring& out) const {
  if (!Loaded) {
    out = Wide(GAME_TEXT_MISSING);
    return false;
  }
  const KW_wstring* override_text = nullptr;
  const auto found_override = Overrides.find(crc);
  if (found_override != Overrides.end() && !found_override->second.Text.empty())
    override_text = &found_override->second.Text;

  const int64_t found = Find_Position(crc);
  if (found < 0) {
    // An override may add an id that the table lacks. It is returned as it stands, since there is
    // no record to take an id or a token flag from.
    if (override_text != nullptr) {
      out = *override_text;
      return true;
    }
    out = Wide(GAME_TEXT_MISSING);
    return false;
  }
  const uint32_t position = uint32_t(found);
  if (position >= Count) return false;
  if (ShowIds) {
    out = Wide_Id_At(position);
    return true;
  }
  if (override_text != nullptr)
    out = *override_text;
  else
    out = Text_At(position);
  if (HasTokens[position] == 1) {
    // Each substitution works on the result of the one before, so a replacement that contains a
    // later pattern is itself replaced.
    for (const auto& [key, substitution] : Substitutions) {
      KW_wstring replaced;
      String_Replace_All_Wide(replaced, out, substitution.Pattern, substitution.Replacement);
      out = std::move(replaced);
    }
  }
  // Compared after the substitutions, so a text that becomes the placeholder through them is shown
  // as its id too.
  if (ShowIdsForPlaceholder && out == u"[TBL]") out = Wide_Id_At(position);
  return true;
}

// The path shared by the look-ups: find, format, then request a translation. The formatter also
// runs when nothing was found, on the missing text; a translation is requested for found texts
// only.
bool GameTextClass::Get_Text_By_CRC(uint32_t crc, KW_wstring& out, const char* /*report*/,
                                    bool format, int32_t a, int32_t b, bool use_arguments) {
  if (!Loaded) {
    out = Wide(GAME_TEXT_MISSING);
    return false;
  }
  const bool found = Look_Up(crc, out);
  if (Formatter && format) {
    if (use_arguments)
      Formatter->Post_Format_With(a, b, out);
    else
      Formatter->Post_Format(out);
  }
  // Only a translation language other than English has anything to request.
  if (found && !TranslationLanguage.empty() && TranslationLanguage != "en") {
    // Request_Translation writes to its output before the hook reads the source, so the two must
    // be separate strings.
    const KW_wstring copy = out;
    Request_Translation(copy, out, TranslationLanguage);
  }
  return found;
}

// The report text only names the text for diagnostics: the id is passed as given.
bool GameTextClass::Find_Text(const KW_string& id, KW_wstring& out, int32_t a, int32_t b,
                              bool use_arguments) {
  return Get_Text_By_CRC(Text_Id_Key(id), out, id.c_str(), true, a, b, use_arguments);
}

bool GameTextClass::Find_Text(const char* id, KW_wstring& out) {
  // A null id is looked up as an empty one, which keeps strlen from being called on null.
  if (id == nullptr) id = "";
  return Get_Text_By_CRC(CRC32_String_No_Case(id, std::strlen(id), 0), out, id, true, 0, 0, false);
}

bool GameTextClass::Find_Text(const KW_wstring& id, KW_wstring& out) {
  KW_string narrow;
  Wide_To_UTF8(narrow, id);
  return Find_Text(narrow, out, 0, 0, false);
}

bool GameTextClass::Find_Text_By_CRC(uint32_t crc, KW_wstring& out, bool format) {
  // Just the CRC is known here, so a fixed report text takes the place of the id.
  return Get_Text_By_CRC(crc, out, GAME_TEXT_CRC_REPORT, format, 0, 0, false);
}

// Has no way to report failure: for an unknown CRC the caller receives the missing text.
KW_wstring GameTextClass::Get_Text(uint32_t crc) {
  KW_wstring out;
  Get_Text_By_CRC(crc, out, GAME_TEXT_CRC_REPORT, true, 0, 0, false);
  return out;
}

KW_wstring GameTextClass::Get_Text(const KW_string& id) { return Get_Text(Text_Id_Key(id)); }

KW_wstring GameTextClass::Get_Text(const KW_wstring& id) {
  KW_string narrow;
  Wide_To_UTF8(narrow, id);
  return Get_Text(Text_Id_Key(narrow));
}

KW_wstring GameTextClass::Get_Text_CStr(const char* id) {
  return Get_Text(Text_Id_Key(id != nullptr ? id : ""));
}

namespace {

// These overloads let one template serve lists of pointers and lists of strings, and narrow and
// wide ids. An entry of a pointer list may be null, an entry of a string list cannot.
const KW_wstring* Parameter_At(const std::vector<const KW_wstring*>& list, size_t i) {
  return list[i];
}
const KW_wstring* Parameter_At(const std::vector<KW_wstring>& list, size_t i) { return &list[i]; }

void To_UTF8(KW_string& out, const KW_string& id) { out = id; }
void To_UTF8(KW_string& out, const KW_wstring& id) { Wide_To_UTF8(out, id); }
void To_Wide(KW_wstring& out, const KW_string& id) { UTF8_To_Wide(out, id); }
void To_Wide(KW_wstring& out, const KW_wstring& id) { out = id; }

}  // namespace

// Fetches the text for an id and puts parameter i in the place of its token numbered i. For an
// unknown id the output is the id itself, so a missing text can be recognised by name.
template <typename Id, typename List>
void GameTextClass::Format_Text_Impl(KW_wstring& out, const Id& id, const List& parameters,
                                     bool look_up) {
  KW_string narrow;
  To_UTF8(narrow, id);
  KW_string upper;
  String_To_Upper(upper, narrow.c_str());
  // The result is built here and moved out at the end, so the output may be the same string as the
  // id or one of the parameters.
  KW_wstring buffer;
  if (!Get_Text_By_CRC(CRC_Memory(upper.data(), upper.size()), buffer, upper.c_str(), true, 0, 0,
                       false)) {
    To_Wide(out, id);
    return;
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    const KW_wstring* parameter = Parameter_At(parameters, i);
    // A null parameter ends the list: those after it are not inserted.
    if (parameter == nullptr) break;
    KW_wstring text = *parameter;
    if (look_up) {
      KW_string parameter_id;
      Wide_To_UTF8(parameter_id, *parameter);
      // A failed look-up also writes to its output, so it goes into a string of its own. A
      // parameter that is not a known id is then inserted as plain text.
      KW_wstring found;
      if (TheGameText.Get_Text_By_CRC(Text_Id_Key(parameter_id), found, parameter_id.c_str(), true,
                                      0, 0, false))
        text = std::move(found);
    }
    Replace_Numbered_Token(buffer, text, int32_t(i));
  }
  // Get_Text_By_CRC has already formatted the bare text; this second run covers the parameters
  // inserted since.
  if (Formatter) Formatter->Post_Format(buffer);
  out = std::move(buffer);
}

void GameTextClass::Format_Text(KW_wstring& out, const KW_wstring& id,
                                const std::vector<const KW_wstring*>& parameters, bool look_up) {
  Format_Text_Impl(out, id, parameters, look_up);
}
void GameTextClass::Format_Text(KW_wstring& out, const KW_string& id,
                                const std::vector<const KW_wstring*>& parameters, bool look_up) {
  Format_Text_Impl(out, id, parameters, look_up);
}
void GameTextClass::Format_Text(KW_wstring& out, const KW_wstring& id,
                                const std::vector<KW_wstring>& parameters, bool look_up) {
  Format_Text_Impl(out, id, parameters, look_up);
}
void GameTextClass::Format_Text(KW_wstring& out, const KW_string& id,
                                const std::vector<KW_wstring>& parameters, bool look_up) {
  Format_Text_Impl(out, id, parameters, look_up);
}

void GameTextClass::Add_Substitution(const KW_wstring& pattern, const KW_wstring& replacement) {
  // Look_Up applies substitutions just to texts flagged for ##, so a pattern without it is not
  // stored. Adding the same pattern again replaces its earlier text.
  if (!Has_Token(pattern)) return;
  Substitutions[Pattern_Key(pattern)] = {pattern, replacement};
}

void GameTextClass::Remove_Substitution(const KW_wstring& pattern) {
  if (Has_Token(pattern)) Substitutions.erase(Pattern_Key(pattern));
}

// Turns the two characters backslash and n into one line feed, as a line of the override file
// cannot contain a real one.
void GameTextClass::Fix_Newlines(KW_wstring& text) {
  KW_wstring fixed;
  String_Replace_All_Wide(fixed, text, u"\\n", u"\n");
  text = std::move(fixed);
}

namespace {

// The whole of a regular file of at most GAME_TEXT_MAX_OVERRIDE_FILE_BYTES. What the
// opened descriptor is decides (a link to a device or a FIFO is refused), and the bound
// holds while reading too, for a file that grows after its size was taken. A read error
// is not the end of the file: a half-read file is refused.
bool Read_Override_Bytes(const char* path, std::vector<uint8_t>& bytes) {
  const FileHandle handle = Open_File(path, 0);
  if (handle == INVALID_FILE_HANDLE) return false;
  struct stat status {};
  bool ok = fstat(handle, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0 &&
            uint64_t(status.st_size) <= GAME_TEXT_MAX_OVERRIDE_FILE_BYTES;
  if (ok) bytes.reserve(size_t(status.st_size));
  uint8_t chunk[65536];
  uint32_t read = 0;
  // A successful read of 0 bytes is the end of the file. A failed read sets ok to false inside the
  // condition, which is how the two are told apart below.
  while (ok && (ok = Read_File(handle, chunk, sizeof chunk, &read)) && read > 0) {
    ok = bytes.size() + read <= GAME_TEXT_MAX_OVERRIDE_FILE_BYTES;
    if (ok) bytes.insert(bytes.end(), chunk, chunk + read);
  }
  Close_File(handle);
  if (!ok) bytes.clear();
  return ok;
}

}  // namespace

bool GameTextClass::Load_Override_File(const char* path, bool clear) {
  // Done before the path is looked at, so a call that then fails has still emptied the overrides.
  if (clear) Overrides.clear();
  if (path == nullptr) return false;
  KW_string disk_path = path;
  std::replace(disk_path.begin(), disk_path.end(), '\\', '/');
  std::vector<uint8_t> bytes;
  if (!Read_Override_Bytes(disk_path.c_str(), bytes)) return false;

  KW_wstring line;
  // Expects a quoted id, a comma and a quoted text, for example "ID","one\ntwo". What stands
  // outside the quotes is skipped, such as a byte order mark or a carriage return. A line that
  // lacks a part, or whose id lacks the override mark, is ignored without an error.
  auto parse_line = [this](const KW_wstring& text) {
    const size_t id_open = text.find(u'"');
    if (id_open == KW_wstring::npos) return;
    const size_t id_close = text.find(u'"', id_open + 1);
    if (id_close == KW_wstring::npos) return;
    const size_t comma = text.find(u',', id_close + 1);
    if (comma == KW_wstring::npos) return;
    const size_t text_open = text.find(u'"', comma + 1);
    if (text_open == KW_wstring::npos) return;
    // The text ends at the next quote, so it cannot contain one itself.
    const size_t text_close = text.find(u'"', text_open + 1);
    // A closing quote that ends the line counts as well (LF-only files, a last line
    // without a line end).
    if (text_close == KW_wstring::npos) return;
    const KW_wstring id = text.substr(id_open + 1, id_close - id_open - 1);
    KW_wstring value = text.substr(text_open + 1, text_close - text_open - 1);
    if (id.empty() || value.empty()) return;
    KW_string narrow_id;
    Wide_To_UTF8(narrow_id, id);
    if (narrow_id.find(GAME_TEXT_OVERRIDE_MARK) == KW_string::npos) return;
    Fix_Newlines(value);
    // The first entry for an id wins, also over later files loaded without clearing. The id is
    // hashed as written, whereas Format_Text_Impl converts to upper case before it hashes.
    Overrides.try_emplace(CRC_Memory(narrow_id.data(), narrow_id.size()),
                          Override{narrow_id, std::move(value)});
  };
  // The file is taken as UTF-16 with the low byte first: 41 00 gives the letter A. An odd byte at
  // the end is ignored.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = char16_t(bytes[i] | bytes[i + 1] << 8);
    if (unit == u'\n') {
      parse_line(line);
      line.clear();
    } else {
      line.push_back(unit);
    }
  }
  if (!line.empty()) parse_line(line);
  return true;
}

GameTextTranslationHook Set_Game_Text_Translation_Hook(GameTextTranslationHook hook) {
  // Returns the hook that was set before, so a caller can put it back later.
  return g_translation_hook.exchange(hook);
}

void GameTextClass::Request_Translation(const KW_wstring& text, KW_wstring& out, const KW_string& language) {
  // The untranslated text is the default result. It stands when there is no hook, and a hook that
  // has no translation yet can leave it in place.
  out = text;
  if (GameTextTranslationHook hook = g_translation_hook.load()) {
    hook(text, out, language, Count, TranslationRequest);
    return;
  }
  if (language.empty() || language == "en") return;
  // The exchange returns the old value, so even with several threads calling at once just one of
  // them goes on to log the warning.
  if (g_translation_reported.exchange(true)) return;
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  if (manager == nullptr) return;
  KW_LOG_PRINTF(manager->Get_Thread_Logger_Set()->DefaultLog.Get(), KW::KWLogger::LOG_LEVEL_WARN,
                "%s", "GameTextClass: text translation requested but not connected");
}
