// The archive packer: names, layout, header and data of a new archive.
#include "KWFile/TrovefileUtil.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"
#include "KWCore/InlineUtils.h"
#include "KWCore/StringUtils.h"
#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/Trovefile.h"
#include "KWFile/TrovefileManager.h"
#include "platform/Dialog.h"
#include "platform/Files.h"
#include "platform/MemoryHelpers.h"
#include "platform/Paths.h"

// Builds an archive in one forward pass. The entry points collect a table of entries and a list of
// names, Plan_Layout works out sizes and offsets from them, and Write_Archive then writes header,
// sub-file data and padding in that order without seeking back. The planned numbers and the bytes
// written must therefore agree exactly. Table entries refer to names by NameIndex and to their
// input by Source, so sorting the table leaves both lists valid. A TrovefilePackSource hides
// whether bytes come from disk files, open file objects or memory. Failures come back as result
// codes, with text for the log.
#define KW_PACKER_ASSERT(cond, text) KW_ASSERT_EX(cond, text, FILESYSTEM_FACILITY, nullptr, false)

namespace {

constexpr uint32_t PACKER_BLOCK = TROVEFILE_CIPHER_BLOCK_SIZE;
// The largest piece handed to one FileClass::Write.
constexpr uint64_t PACKER_WRITE_PIECE = 1u << 30;

// Rounds up to the next multiple, which need not be a power of two: 100 at alignment 48 gives (100
// + 47) / 48 * 48 = 144. Alignments 0 and 1 return n unchanged, so there is no division by zero,
// and an n of 0 stays 0.
uint64_t Packer_Round_Up(uint64_t n, uint64_t alignment) {
  return alignment <= 1 ? n : (n + alignment - 1) / alignment * alignment;
}

KW_string Packer_Upper(const KW_string& text) {
  KW_string out;
  String_To_Upper(out, text.c_str());
  return out;
}

void Packer_Backslashes(KW_string& text) {
  for (char& c : text)
    if (c == '/') c = '\\';
}

// The current directory as the packer compares names with it: "\" separators, upper
// case.
KW_string Packer_Current_Directory_Key() {
  char buffer[MAX_PATH] = {};
  // With an empty key no characters are shared, so Packer_Base_Name cuts only at a backslash in
  // the very first position and otherwise keeps the full name.
  if (!Get_Current_Directory(sizeof buffer, buffer)) return KW_string();
  KW_string cwd = Packer_Upper(buffer);
  Packer_Backslashes(cwd);
  return cwd;
}

// The part of a name the archive stores: after the last "\" at or before the end of
// the prefix it shares with the current directory (or the file name alone).
KW_string Packer_Base_Name(const KW_string& full, const KW_string& cwd, bool bare) {
  // With the current directory C:\WORK, the name C:\WORK\ART\A.BIN shares 7 characters, the last
  // "\" at or before index 7 is at 7, and ART\A.BIN is stored. C:\WORKS\A.BIN also shares 7, but
  // the nearest "\" is at 2, so the result is WORKS\A.BIN and not a name cut in the middle of a
  // folder.
  size_t shared = 0;
  while (shared < full.size() && shared < cwd.size() && full[shared] == cwd[shared]) ++shared;
  // Searching back from the end of the name finds its last "\", which leaves the file name alone.
  if (bare) shared = full.size();
  const size_t slash = full.rfind('\\', shared);
  return slash == KW_string::npos ? full : full.substr(slash + 1);
}

// A source's size: the whole size of a disk file, else its FileClass size.
uint64_t Packer_Source_Size(FileClass& file) {
  // The 64-bit size is asked for first because FileClass::Size is a signed 32-bit number. A source
  // that itself lies in an archive has only the latter, and a negative result counts as 0.
  uint64_t size = 0;
  if (!file.Is_From_Archive() && Get_File_Size_64(file.Get_Handle(), size)) return size;
  const int32_t small = file.Size();
  return small > 0 ? uint64_t(small) : 0;
}

void Packer_Put_UInt16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}

// Lowest byte first, whatever the byte order of the machine: 0x11223344 is stored as 44 33 22 11.
void Packer_Put_UInt32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// Sources of Pack_From_List: each opened by its listed spelling, registered as a loose
// file while open.
class Packer_ListSource : public TrovefilePackSource {
 public:
  // Holds a reference to the caller's list, which must outlive this object and stay unchanged
  // while it is in use.
  explicit Packer_ListSource(const std::vector<KW_string>& spellings) : Spellings(spellings) {}

  bool Open(const TrovefilePackerEntry& entry) override {
    // Source is the position in the list as given, so the right spelling is found even after the
    // table was sorted by CRC.
    const KW_string& spelling = Spellings[entry.Source];
    Registration = std::make_unique<LooseFileRegistrationClass>(spelling);
    return File.Open(spelling, FileClass::MODE_READ);
  }
  bool Read(void* buffer, uint32_t n) override { return Read_File_Fully(File, buffer, n); }
  // Also called after a failed Open, when there is a registration but no open file. The file is
  // closed before its registration is dropped.
  void Close() override {
    if (File.Is_Open()) File.Close();
    Registration.reset();
  }
  int32_t Report_Failure(TrovefileUtil& util, const KW_string& name) override {
    util.Print("Error: Source input file '%s' not found or can't be opened!\n", name.c_str());
    return TROVEFILE_UTIL_CANNOT_OPEN;
  }

 private:
  const std::vector<KW_string>& Spellings;
  std::unique_ptr<LooseFileRegistrationClass> Registration;
  FileClass File;
};

// Open file objects of the caller.
class Packer_FileObjectSource : public TrovefilePackSource {
 public:
  explicit Packer_FileObjectSource(const std::vector<FileClass*>& files) : Files(files) {}

  bool Open(const TrovefilePackerEntry& entry) override {
    // The object is already open and is not moved to its start here, so reading goes on from the
    // position the caller left it at.
    Current = Files[entry.Source];
    return Current != nullptr;
  }
  bool Read(void* buffer, uint32_t n) override { return Read_File_Fully(*Current, buffer, n); }
  // Only the pointer is forgotten. The file object belongs to the caller and stays open.
  void Close() override { Current = nullptr; }
  int32_t Report_Failure(TrovefileUtil& util, const KW_string& name) override {
    util.Print("Error: Source input file '%s' not found or can't be opened!\n", name.c_str());
    return TROVEFILE_UTIL_CANNOT_OPEN;
  }

 private:
  const std::vector<FileClass*>& Files;
  FileClass* Current = nullptr;
};

// Memory buffers of the caller.
class Packer_MemorySource : public TrovefilePackSource {
 public:
  explicit Packer_MemorySource(const std::vector<TrovefileMemoryEntry>& entries) : Entries(entries) {}

  bool Open(const TrovefilePackerEntry& entry) override {
    Current = &Entries[entry.Source];
    // One source object serves the entries in turn, so each has to begin again at its first byte.
    Position = 0;
    return true;
  }
  bool Read(void* buffer, uint32_t n) override {
    // Position does not pass the end of the data, because it moves only after this check, so the
    // subtraction can't wrap around.
    if (Current->Data.size() - Position < n) return false;
    std::memcpy(buffer, Current->Data.data() + Position, n);
    Position += n;
    return true;
  }
  void Close() override { Current = nullptr; }
  int32_t Report_Failure(TrovefileUtil& util, const KW_string& name) override {
    util.Print("Error: Source input file '%s' not found or can't be opened!\n", name.c_str());
    return TROVEFILE_UTIL_CANNOT_OPEN;
  }

 private:
  const std::vector<TrovefileMemoryEntry>& Entries;
  const TrovefileMemoryEntry* Current = nullptr;
  size_t Position = 0;
};

}  // namespace

// Equal CRCs count as equivalent. With a stable sort, two clashing entries therefore stay in list
// order and come to lie next to each other, which Check_Duplicates relies on.
bool Subfile_Record_CRC_Less(const TrovefilePackerEntry& a, const TrovefilePackerEntry& b) {
  return a.CRC < b.CRC;
}

// Repeats partial reads until n bytes have arrived. An end of file or an error before that gives
// false, with the buffer partly filled, and an n of 0 gives true without a read. Since n is passed
// on as a signed 32-bit count, it must stay below 2 to the power of 31.
bool Read_File_Fully(FileClass& file, void* buffer, uint32_t n) {
  uint8_t* at = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    const int32_t read = file.Read(at, int32_t(n));
    if (read <= 0) return false;
    at += read;
    n -= uint32_t(read);
  }
  return true;
}

// ------------------------------------------------------------------------------------
// Path map

void TrovefilePathMapClass::Add_Path(const KW_string& name, const char* directory) {
  KW_string file_name;
  Get_File_Name_From_Path(file_name, name.c_str());
  // The key is the upper-cased file name without its folder, so a second path with the same file
  // name replaces the first in the reverse map.
  const KW_string key = Packer_Upper(file_name);
  char mapped[TROVEFILE_UTIL_NAME_LIMIT + 1] = {};
  // When the joined path can't be made, no forward entry is stored for this call, while the
  // reverse entry and the registration below are still made.
  if (Make_Path(mapped, sizeof mapped, nullptr, directory, key.c_str(), nullptr) == 0)
    Forward[key] = mapped;
  Reverse[key] = name;
  Register_Loose_File(name.c_str());
  Names.push_back(name);
}

// The folder and case of the text play no part in the search. A name that is not in the map comes
// back exactly as it was given.
KW_string TrovefilePathMapClass::Lookup_Forward(const KW_string& text) const {
  KW_string file_name;
  Get_File_Name_From_Path(file_name, text.c_str());
  const auto found = Forward.find(Packer_Upper(file_name));
  return found == Forward.end() ? text : found->second;
}

// Gives the full path as it was handed to Add_Path, found by the file name alone, or the text
// itself when there is no match.
KW_string TrovefilePathMapClass::Lookup_Reverse(const KW_string& text) const {
  KW_string file_name;
  Get_File_Name_From_Path(file_name, text.c_str());
  const auto found = Reverse.find(Packer_Upper(file_name));
  return found == Reverse.end() ? text : found->second;
}

// ------------------------------------------------------------------------------------
// Construction, log and name mapping

TrovefileUtil::TrovefileUtil(uint32_t flags, int32_t alignment, int32_t archive_alignment,
                             float version, FILE* log)
    : TrovefileUtil(KW_string(), flags, alignment, archive_alignment, version, log, KW_string(),
                    KW_string()) {}

TrovefileUtil::TrovefileUtil(const KW_string& output_name, uint32_t flags, int32_t alignment,
                             int32_t archive_alignment, float version, FILE* log,
                             const KW_string& source_prefix, const KW_string& archive_prefix)
    : OutputName(output_name),
      SourcePrefix(source_prefix),
      ArchivePrefix(archive_prefix),
      // A divisor below 1 would divide by zero (or pad without end): 1 pads nothing.
      Alignment(std::max(alignment, 1)),
      ArchiveAlignment(std::max(archive_alignment, 1)),
      Log(log),
      Version(version),
      Flags(flags),
      HasPrefixes(!source_prefix.empty() || !archive_prefix.empty()) {
  // Encryption exists only in the current layout.
  if (Has_Flag(TROVEFILE_UTIL_ENCRYPT)) {
    Flags |= TROVEFILE_UTIL_PREAMBLE;
    // Made only for an encrypting packer. The encryptor itself is created later, once for each
    // archive written.
    EncryptorFactory = RefCountPtr<TrovefileEncryptorFactoryClass>(new TrovefileEncryptorFactoryClass());
  }
}

// Returns the number of characters written. Without a log, or on an output error, it returns 0,
// and no caller in the packer depends on the count.
int TrovefileUtil::Print(const char* format, ...) {
  if (Log == nullptr || format == nullptr) return 0;
  va_list arguments;
  va_start(arguments, format);
  const int count = std::vfprintf(Log, format, arguments);
  va_end(arguments);
  return count < 0 ? 0 : count;
}

// Rounds the size up to whole cipher blocks and to at least one, so a size of 0 gives one block.
// Write_Entry_Data needs this: pieces before the last must end on a block boundary, and the last
// must have room in the buffer for its zero fill.
void TrovefileUtil::Set_Block_Size(uint32_t size) {
  BlockSize = uint32_t(std::max<uint64_t>(Packer_Round_Up(size, PACKER_BLOCK), PACKER_BLOCK));
}

namespace {

// Replaces a leading `from` (compared without case) by `to`.
void Packer_Replace_Prefix(KW_string& text, const KW_string& from, const KW_string& to) {
  if (Compare_Strings_No_Case_N(text.c_str(), from.c_str(), from.size()) == 0)
    text = to + text.substr(std::min(from.size(), text.size()));
}

}  // namespace

// A path map takes precedence and the prefixes are then ignored, even for names the map does not
// hold. With neither, the text stays as it is.
void TrovefileUtil::Map_Source_To_Archive(KW_string& text) const {
  if (PathMap != nullptr)
    text = PathMap->Lookup_Forward(text);
  else if (HasPrefixes)
    Packer_Replace_Prefix(text, SourcePrefix, ArchivePrefix);
}

// The same choice in the other direction: the reverse lookup of the map, or the two prefixes with
// their roles exchanged.
void TrovefileUtil::Map_Archive_To_Source(KW_string& text) const {
  if (PathMap != nullptr)
    text = PathMap->Lookup_Reverse(text);
  else if (HasPrefixes)
    Packer_Replace_Prefix(text, ArchivePrefix, SourcePrefix);
}

// ------------------------------------------------------------------------------------
// Pack_From_List

int32_t TrovefileUtil::Archive_Name_Of(const KW_string& full, const KW_string& cwd,
                                       KW_string& archive_name) {
  const KW_string base = Packer_Base_Name(full, cwd, Has_Flag(TROVEFILE_UTIL_BARE_NAMES));
  // The whole path is held to the limit, even if the part to be stored is short, and a length
  // equal to the limit is already refused. The caller's archive_name is not touched in that case.
  if (full.size() >= TROVEFILE_UTIL_NAME_LIMIT) {
    Print(
        "Error: Full file name is too long - %d characters - can't exceed %d characters\n",
        int32_t(full.size()), int32_t(TROVEFILE_UTIL_NAME_LIMIT + 1));
    return TROVEFILE_UTIL_FULL_NAME_TOO_LONG;
  }
  archive_name = base;
  Map_Source_To_Archive(archive_name);
  archive_name = Packer_Upper(archive_name);
  // A mapped name is held to the same limit: longer names do not fit the name table.
  const size_t length = std::max(base.size(), archive_name.size());
  // The base name is part of the full name, which passed the check above, so only a mapping that
  // made the name longer can fail here.
  if (length >= TROVEFILE_UTIL_NAME_LIMIT) {
    Print(
        "Error: Base file name is too long - %d characters - can't exceed %d characters\n",
        int32_t(length), int32_t(TROVEFILE_UTIL_NAME_LIMIT + 1));
    return TROVEFILE_UTIL_BASE_NAME_TOO_LONG;
  }
  return TROVEFILE_UTIL_OK;
}

// Returning true means the pack ends here with the code in result, either because nothing changed
// or because a source can't be opened. Returning false means the archive has to be written. Any
// doubt, such as no manager or an archive that can't be mounted, leads to a new pack.
bool TrovefileUtil::Is_Up_To_Date(const std::vector<KW_string>& sources, const KW_string& cwd,
                                  int32_t& result) {
  result = TROVEFILE_UTIL_OK;
  TrovefileManagerClass* manager = TheTrovefileManager;
  if (manager == nullptr) return false;
  std::vector<uint32_t> crcs;
  bool made = false;
  // The flag tells whether this call did the mounting, which decides whether the archive is
  // removed again below.
  const int32_t id = manager->Add_Trovefile(OutputName, TROVEFILE_LOAD_STREAM, 0, 0, &made);
  if (id == -1) return false;
  // If the counts differ, the CRC list stays empty, so the first source is not found in it and the
  // archive is packed anew.
  const uint32_t count = manager->Get_Subfile_Count(id);
  if (count == sources.size())
    for (uint32_t i = 0; i < count; ++i) crcs.push_back(manager->Get_Subfile_CRC(id, int32_t(i)));
  // An archive mounted before (the caller's, under any name of the file) stays.
  if (made) manager->Remove_Trovefile_By_ID(id);

  uint64_t latest = 0;
  for (const KW_string& listed : sources) {
    // The name as listed: no trimming, case change or separator change here.
    KW_string archive_name = Packer_Base_Name(listed, cwd, Has_Flag(TROVEFILE_UTIL_BARE_NAMES));
    Map_Source_To_Archive(archive_name);
    archive_name = Packer_Upper(archive_name);
    // Must be computed just as in Pack_From_List, over the mapped, upper-cased name. A name that
    // fails to match costs a new pack.
    const uint32_t crc = CRC_Memory(archive_name.data(), archive_name.size(), 0);
    if (std::find(crcs.begin(), crcs.end(), crc) == crcs.end()) return false;
    KW_string spelling;
    String_Trim(spelling, listed);
    LooseFileRegistrationClass registration(spelling);
    FileClass file;
    if (!file.Open(spelling, FileClass::MODE_READ)) {
      KW_string full = Packer_Upper(spelling);
      Packer_Backslashes(full);
      Print("Error: Source input file '%s' not found or can't be opened!\n", full.c_str());
      // The caller returns this code before it opens the output, so the existing archive stays in
      // place when a source is missing.
      result = TROVEFILE_UTIL_CANNOT_OPEN;
      return true;
    }
    latest = std::max(latest, file.Get_Last_Write_Time());
  }
  // An equal time counts as changed, because a source written within the same clock step as the
  // archive may be newer than its packed copy.
  if (Get_File_Write_Time_By_Name(OutputName.c_str()) <= latest) return false;
  Print("No source files changed - nothing to do\n");
  return true;
}

// Gathers first and writes later: names, sizes, duplicate CRCs and the layout are checked before
// the output is opened, so a list refused by those checks leaves an earlier archive untouched.
int32_t TrovefileUtil::Pack_From_List(const std::vector<KW_string>& sources) {
  if (sources.empty()) {
    Print("ERROR: Pack_From_List - File list size is 0.\n");
    return TROVEFILE_UTIL_EMPTY_LIST;
  }
  // Has to come before the table is built, where the list position is narrowed to a 16-bit name
  // index.
  if (const int32_t counted = Check_File_Count(sources.size()); counted != TROVEFILE_UTIL_OK) {
    return counted;
  }
  const KW_string cwd = Packer_Current_Directory_Key();
  if (Has_Flag(TROVEFILE_UTIL_INCREMENTAL)) {
    int32_t result = TROVEFILE_UTIL_OK;
    if (Is_Up_To_Date(sources, cwd, result)) return result;
  }

  std::vector<TrovefilePackerEntry> table;
  std::vector<KW_string> names;
  // Names and spellings stay in list order throughout. Only the table is sorted.
  std::vector<KW_string> spellings;
  table.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    KW_string spelling;
    String_Trim(spelling, sources[i]);
    KW_string full = Packer_Upper(spelling);
    Packer_Backslashes(full);
    // Names too long for the archive are refused before the file system sees them.
    KW_string archive_name;
    const int32_t named = Archive_Name_Of(full, cwd, archive_name);
    if (named != TROVEFILE_UTIL_OK) return named;
    uint64_t size = 0;
    {
      // Source files are opened here just for their size and closed at the end of the scope, so a
      // long list does not hold them all open. They are opened again one by one while writing.
      LooseFileRegistrationClass registration(spelling);
      FileClass file;
      if (!file.Open(spelling, FileClass::MODE_READ)) {
        Print("Error: Source input file '%s' not found or can't be opened!\n", full.c_str());
        return TROVEFILE_UTIL_CANNOT_OPEN;
      }
      size = Packer_Source_Size(file);
    }
    // Checked on the 64-bit value, before it is cut to the 32 bits of the record.
    if (size > TROVEFILE_UTIL_MAX_ARCHIVE_SIZE) return Refuse_Too_Large(OutputName);

    TrovefilePackerEntry entry;
    entry.CRC = CRC_Memory(archive_name.data(), archive_name.size(), 0);
    entry.Size = uint32_t(size);
    entry.NameIndex = uint16_t(i);
    entry.Source = i;
    // The whole mapped path, not the stored name. Write_Header uses it to fill up encrypted
    // records.
    KW_string source_name = full;
    Map_Source_To_Archive(source_name);
    entry.SourceName = Packer_Upper(source_name);
    table.push_back(std::move(entry));
    names.push_back(std::move(archive_name));
    spellings.push_back(std::move(spelling));
  }

  // Puts the records in ascending CRC order and brings equal CRCs side by side for the duplicate
  // check.
  std::stable_sort(table.begin(), table.end(), Subfile_Record_CRC_Less);
  // The index is the place in the sorted table, so it can be given only now. NameIndex and Source
  // still point to the list order.
  for (size_t i = 0; i < table.size(); ++i) table[i].Index = uint32_t(i);
  const int32_t duplicates = Check_Duplicates(table, names, false);
  if (duplicates != TROVEFILE_UTIL_OK) return duplicates;

  TrovefilePackLayout layout = Packer_Layout();
  const int32_t planned = Plan_Layout(table, names, layout);
  if (planned != TROVEFILE_UTIL_OK) return planned;

  FileClass output;
  if (!output.Open(OutputName, FileClass::MODE_WRITE)) {
    Print("Error: Cannot open output file '%s' for write.\n", OutputName.c_str());
    return TROVEFILE_UTIL_CANNOT_OPEN;
  }
  FileClass header_file;
  const bool with_header_file = Has_Flag(TROVEFILE_UTIL_HEADER_FILE);
  if (with_header_file) {
    const KW_string header_name = OutputName + TROVEFILE_HEADER_SUFFIX;
    if (!header_file.Open(header_name, FileClass::MODE_WRITE)) {
      Print("Error: Cannot open output file '%s' for write.\n", header_name.c_str());
      return TROVEFILE_UTIL_CANNOT_CREATE_HEADER_FILE;
    }
  }
  Packer_ListSource source(spellings);
  const int32_t written = Write_Archive(output, with_header_file ? &header_file : nullptr, table,
                                        names, layout, source);
  // A header file left beside the archive by an earlier pack describes that archive, and
  // the reader takes it over this one's own header: it goes once this archive is written.
  if (written == TROVEFILE_UTIL_OK && !with_header_file)
    Delete_File((OutputName + TROVEFILE_HEADER_SUFFIX).c_str());
  return written;
}

// ------------------------------------------------------------------------------------
// In-memory packs

int32_t TrovefileUtil::Pack_From_List_In_Memory(const std::vector<FileClass*>& files,
                                                FileClass& output) {
  if (files.empty()) {
    Print("[%s] ERROR: - File list size is 0.\n", "TrovefileUtil::Pack_From_List_In_Memory");
    return TROVEFILE_UTIL_EMPTY_LIST;
  }
  if (const int32_t counted = Check_File_Count(files.size()); counted != TROVEFILE_UTIL_OK) {
    return counted;
  }
  std::vector<TrovefilePackerEntry> table;
  std::vector<KW_string> names;
  for (size_t i = 0; i < files.size(); ++i) {
    FileClass* file = files[i];
    // A null entry gets an empty name, so the failure below can be reported without touching the
    // pointer.
    const KW_string name = file != nullptr ? file->Get_Filename() : "";
    if (file == nullptr || !file->Is_Open()) {
      Print("Error: Source input file '%s' not found or can't be opened!\n", name.c_str());
      return TROVEFILE_UTIL_CANNOT_OPEN;
    }
    const uint64_t size = Packer_Source_Size(*file);
    if (size > TROVEFILE_UTIL_MAX_ARCHIVE_SIZE) return Refuse_Too_Large(OutputName);
    TrovefilePackerEntry entry;
    entry.Size = uint32_t(size);
    entry.Source = i;
    // CRC, Index and NameIndex are still unset here. Pack_Memory_Table fills them in from the
    // names.
    table.push_back(std::move(entry));
    names.push_back(name);
  }
  Packer_FileObjectSource source(files);
  return Pack_Memory_Table(table, names, output, source);
}

int32_t TrovefileUtil::Pack_From_List_In_Memory(const std::vector<TrovefileMemoryEntry>& entries,
                                                FileClass& output) {
  if (entries.empty()) {
    Print("[%s] ERROR: - File list size is 0.\n", "TrovefileUtil::Pack_From_List_In_Memory");
    return TROVEFILE_UTIL_EMPTY_LIST;
  }
  if (const int32_t counted = Check_File_Count(entries.size()); counted != TROVEFILE_UTIL_OK) {
    return counted;
  }
  std::vector<TrovefilePackerEntry> table;
  std::vector<KW_string> names;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A buffer longer than the stated size is accepted and its tail ignored. A shorter one is
    // refused here, before the output is opened, since it would run out in the middle of the data.
    if (entries[i].Data.size() < entries[i].Size) {
      Print("Error: Source input file '%s' not found or can't be opened!\n",
            entries[i].Name.c_str());
      return TROVEFILE_UTIL_CANNOT_OPEN;
    }
    TrovefilePackerEntry entry;
    entry.Size = entries[i].Size;
    entry.Source = i;
    table.push_back(std::move(entry));
    names.push_back(entries[i].Name);
  }
  Packer_MemorySource source(entries);
  return Pack_Memory_Table(table, names, output, source);
}

// Names of an in-memory pack (upper-cased after mapping, not trimmed), list order, then
// the archive into the output object.
int32_t TrovefileUtil::Pack_Memory_Table(std::vector<TrovefilePackerEntry>& table,
                                         const std::vector<KW_string>& given_names,
                                         FileClass& output, TrovefilePackSource& source) {
  std::vector<KW_string> names;
  for (size_t i = 0; i < table.size(); ++i) {
    KW_string name = given_names[i];
    Map_Source_To_Archive(name);
    name = Packer_Upper(name);
    if (name.size() >= TROVEFILE_UTIL_NAME_LIMIT) {
      Print("Error: Base file name is too long - %d characters - can't exceed %d characters\n",
            int32_t(name.size()), int32_t(TROVEFILE_UTIL_NAME_LIMIT + 1));
      return TROVEFILE_UTIL_BASE_NAME_TOO_LONG;
    }
    table[i].CRC = CRC_Memory(name.data(), name.size(), 0);
    // No sorting takes place, so Index, NameIndex and Source all equal the list position in this
    // kind of pack.
    table[i].Index = uint32_t(i);
    table[i].NameIndex = uint16_t(i);
    table[i].SourceName = name;
    names.push_back(std::move(name));
  }
  TrovefilePackLayout layout = Packer_Layout();
  const int32_t planned = Plan_Layout(table, names, layout);
  if (planned != TROVEFILE_UTIL_OK) return planned;
  // The output object opens under its own name, and only after planning succeeded, so a refused
  // list does not touch it. No separate header file is written on this path, whatever the flags
  // say.
  if (!output.Open(FileClass::MODE_WRITE)) {
    Print("Error: Cannot open output file '%s' for write.\n", output.Get_Filename());
    return TROVEFILE_UTIL_CANNOT_OPEN;
  }
  return Write_Archive(output, nullptr, table, names, layout, source);
}

// ------------------------------------------------------------------------------------
// Layout

int32_t TrovefileUtil::Check_Duplicates(const std::vector<TrovefilePackerEntry>& table,
                                        const std::vector<KW_string>& names, bool patch) {
  // Compares neighbours only, so the table must be sorted by CRC beforehand. Tables of zero or one
  // entry pass, and the first pair found ends the search.
  for (size_t i = 1; i < table.size(); ++i) {
    if (table[i - 1].CRC != table[i].CRC) continue;
    const char* first = names[table[i - 1].NameIndex].c_str();
    const char* second = names[table[i].NameIndex].c_str();
    if (patch)
      Print("Error: Duplicate file CRC's found for '%s' and '%s'\n", first, second);
    else
      Print("Error: Duplicate file CRC's found for '%s' and '%s'\n\n%s WILL NOT GENERATE %s !!!!\n",
            first, second, TROVEFILE_UTIL_TOOL_NAME, OutputName.c_str());
    return TROVEFILE_UTIL_DUPLICATE_CRC;
  }
  return TROVEFILE_UTIL_OK;
}

TrovefilePackLayout TrovefileUtil::Packer_Layout() const {
  TrovefilePackLayout layout;
  // Copies only the settings of the packer. Sizes, offsets and padding are filled in by
  // Plan_Layout.
  layout.Name = OutputName;
  layout.Encrypt = Is_Encrypting();
  layout.Preamble = Has_Flag(TROVEFILE_UTIL_PREAMBLE);
  layout.Alignment = uint32_t(Alignment);
  layout.ArchiveAlignment = uint32_t(ArchiveAlignment);
  return layout;
}

int32_t TrovefileUtil::Plan_Layout(std::vector<TrovefilePackerEntry>& table,
                                   const std::vector<KW_string>& names,
                                   TrovefilePackLayout& layout) {
  // The 2 bytes are the record's flags, which are stored unencrypted ahead of the body.
  layout.RecordSize = layout.Encrypt ? 2 + TROVEFILE_ENCRYPTED_RECORD_BODY_SIZE
                                     : TROVEFILE_RECORD_SIZE;
  layout.PlainNameTableSize = 0;
  // A name takes a 16-bit length and its characters, with no terminator: A.BIN and DATA\S.BIN need
  // 7 + 12 = 19 bytes.
  for (const KW_string& name : names) layout.PlainNameTableSize += 2 + name.size();
  layout.NameTableSize =
      layout.Encrypt ? Packer_Round_Up(layout.PlainNameTableSize, PACKER_BLOCK) : layout.PlainNameTableSize;
  const uint64_t fixed =
      layout.Preamble ? TROVEFILE_FIXED_HEADER_SIZE : TROVEFILE_OLD_FIXED_HEADER_SIZE;
  const uint64_t unpadded = fixed + table.size() * layout.RecordSize + layout.NameTableSize;
  // Padding the header puts the first sub-file on an aligned offset: 100 bytes of header at
  // alignment 2048 become 2048, with 1948 of them padding.
  layout.HeaderSize = Packer_Round_Up(unpadded, layout.Alignment);
  layout.HeaderPadding = layout.HeaderSize - unpadded;

  uint64_t offset = layout.HeaderSize;
  layout.DataBytes = 0;
  layout.EntryPadding = 0;
  for (TrovefilePackerEntry& entry : table) {
    // A plain file of 100 bytes at alignment 2048 has 100 stored and 1948 padding bytes, and the
    // next one starts 2048 further on. An empty file takes no room at all, so it has the same
    // offset as its successor.
    const uint64_t stored = layout.Encrypt ? Packer_Round_Up(entry.Size, PACKER_BLOCK) : entry.Size;
    const uint64_t padded = Packer_Round_Up(stored, layout.Alignment);
    // Must precede the narrowing of the offset to 32 bits below. The running sum itself is 64 bits
    // wide.
    if (offset > TROVEFILE_UTIL_MAX_ARCHIVE_SIZE) return Refuse_Too_Large(layout.Name);
    entry.Flags = layout.Encrypt ? TROVEFILE_FLAG_ENCRYPTED : 0;
    // The zero fill up to the cipher block is kept apart from the alignment padding, because it is
    // encrypted and written with the data while the padding follows in the clear.
    entry.EncryptionExtra = uint32_t(stored - entry.Size);
    entry.Padding = uint32_t(padded - stored);
    entry.DataOffset = uint32_t(offset);
    offset += padded;
    layout.DataBytes += stored;
    layout.EntryPadding += entry.Padding;
  }
  layout.Total = Packer_Round_Up(offset, layout.ArchiveAlignment);
  layout.ArchivePadding = layout.Total - offset;
  // The check in the loop looks at where entries start. This one also catches a last entry or an
  // archive padding that reaches over the limit.
  if (layout.Total > TROVEFILE_UTIL_MAX_ARCHIVE_SIZE) return Refuse_Too_Large(layout.Name);
  return TROVEFILE_UTIL_OK;
}

int32_t TrovefileUtil::Check_File_Count(size_t count) {
  if (count <= TROVEFILE_UTIL_MAX_FILE_COUNT) return TROVEFILE_UTIL_OK;
  // Beyond it the 16-bit name indexes would wrap and name the wrong sub-files.
  Print("Error: %llu files - an archive can't hold more than %llu files\n",
        static_cast<unsigned long long>(count),
        static_cast<unsigned long long>(TROVEFILE_UTIL_MAX_FILE_COUNT));
  return TROVEFILE_UTIL_TOO_LARGE;
}

int32_t TrovefileUtil::Refuse_Too_Large(const KW_string& archive_name) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "%s exceeds maximum size of 4GB, this Trove file WILL NOT FUNCTION CORRECTLY and "
                "MUST be split into multiple files.",
                archive_name.c_str());
  // The message box appears even without a log, so this refusal is seen in silent packs too. The
  // fixed code returned lets callers return the call directly.
  Print("%s\n", text);
  Show_Message_Box(text, "ERROR", MB_OK | MB_ICONERROR);
  return TROVEFILE_UTIL_TOO_LARGE;
}

// ------------------------------------------------------------------------------------
// Writing

int32_t TrovefileUtil::Write_Checked(FileClass& output, const void* bytes, uint64_t length,
                                     const KW_string& name) {
  // Writes in pieces and does not retry: the first piece that is not fully written ends with an
  // error. The name serves the message alone, and a length of 0 succeeds without a write.
  const uint8_t* at = static_cast<const uint8_t*>(bytes);
  uint64_t written = 0;
  while (written < length) {
    const uint64_t piece = std::min(length - written, PACKER_WRITE_PIECE);
    const int32_t count = output.Write(at + written, int32_t(piece));
    // A negative count is an error and must not be added, or the unsigned total would wrap.
    if (count > 0) written += uint64_t(count);
    if (count != int32_t(piece)) {
      Print("Error: File %s size is %d bytes, but %d bytes were written.\n", name.c_str(),
            int32_t(length), int32_t(written));
      return TROVEFILE_UTIL_SHORT_WRITE;
    }
  }
  return TROVEFILE_UTIL_OK;
}

int32_t TrovefileUtil::Write_Zeros(FileClass& output, uint64_t length, const KW_string& name) {
  // One shared block of zeros is written as often as needed, so long padding needs no buffer of
  // its own: 5000 bytes go out as 4096 and 904.
  static const uint8_t zeros[4096] = {};
  uint64_t left = length;
  while (left > 0) {
    const uint64_t piece = std::min<uint64_t>(left, sizeof zeros);
    const int32_t count = output.Write(zeros, int32_t(piece));
    if (count != int32_t(piece)) {
      Print("Error: File %s size is %d bytes, but %d bytes were written.\n", name.c_str(),
            int32_t(length), int32_t(length - left + uint64_t(count > 0 ? count : 0)));
      return TROVEFILE_UTIL_SHORT_WRITE;
    }
    left -= piece;
  }
  return TROVEFILE_UTIL_OK;
}

int32_t TrovefileUtil::Write_Header(FileClass& output, FileClass* header_file,
                                    const std::vector<TrovefilePackerEntry>& table,
                                    const std::vector<KW_string>& names,
                                    const TrovefilePackLayout& layout, EncryptorClass* encryptor) {
  const bool verify = encryptor != nullptr && Has_Flag(TROVEFILE_UTIL_VERIFY);
  std::vector<uint8_t> header;
  header.reserve(size_t(layout.HeaderSize));
  // The preamble adds three 32-bit values, 12 bytes in all, in front of the fields that both
  // layouts share.
  if (layout.Preamble) {
    Packer_Put_UInt32(header, encryptor != nullptr ? TROVEFILE_MAGIC_ENCRYPTED : TROVEFILE_MAGIC_PLAIN);
    uint32_t version_bits = 0;
    // Copies the bits of the float unchanged. A cast would store the rounded whole number instead.
    std::memcpy(&version_bits, &Version, sizeof version_bits);
    Packer_Put_UInt32(header, version_bits);
    Packer_Put_UInt32(header, uint32_t(layout.HeaderSize));
  }
  Packer_Put_UInt32(header, uint32_t(table.size()));
  Packer_Put_UInt32(header, uint32_t(table.size()));
  // The stored size, which for an encrypted archive includes the fill up to the cipher block.
  Packer_Put_UInt32(header, uint32_t(layout.NameTableSize));

  std::vector<uint8_t> name_table;
  name_table.reserve(size_t(layout.NameTableSize));
  // Names are written in the order of the list, which is what NameIndex counts, and not in the
  // order of the records.
  for (const KW_string& name : names) {
    Packer_Put_UInt16(name_table, uint16_t(name.size()));
    name_table.insert(name_table.end(), name.begin(), name.end());
  }
  if (encryptor != nullptr) {
    // Encryption runs in place, so the plain bytes are kept for the comparison and for their
    // length. The resize then makes room for the fill of the last block.
    const std::vector<uint8_t> plain = name_table;
    name_table.resize(size_t(layout.NameTableSize), 0);
    const uint32_t encrypted = encryptor->Call_Encrypt(name_table.data(), name_table.data(),
                                                       uint32_t(plain.size()), true);
    KW_PACKER_ASSERT(encrypted == layout.NameTableSize, "encrypted_size == string_buffer_size");
    if (verify) {
      std::vector<uint8_t> check(name_table.size());
      encryptor->Call_Decrypt(name_table.data(), check.data(), uint32_t(check.size()), true);
      // Compares just the original length and leaves out the zero fill.
      if (!std::equal(plain.begin(), plain.end(), check.begin())) {
        KW_PACKER_ASSERT(false, "false && \"Error encrypting string table\"");
        return TROVEFILE_UTIL_ENCRYPTION_FAILED;
      }
    }
  }
  header.insert(header.end(), name_table.begin(), name_table.end());

  for (const TrovefilePackerEntry& entry : table) {
    // The flags stay outside the encrypted body. The body holds four 32-bit values and one 16-bit
    // value, 18 bytes before any filler.
    Packer_Put_UInt16(header, entry.Flags);
    std::vector<uint8_t> body;
    body.reserve(TROVEFILE_ENCRYPTED_RECORD_BODY_SIZE);
    Packer_Put_UInt32(body, entry.CRC);
    Packer_Put_UInt32(body, entry.Index);
    Packer_Put_UInt32(body, entry.Size);
    Packer_Put_UInt32(body, entry.DataOffset);
    Packer_Put_UInt16(body, entry.NameIndex);
    if (encryptor != nullptr) {
      // The filler: the first bytes of the source name, zero-filled.
      uint8_t filler[TROVEFILE_ENCRYPTED_RECORD_BODY_SIZE - TROVEFILE_RECORD_BODY_SIZE] = {};
      std::memcpy(filler, entry.SourceName.data(), std::min(sizeof filler, entry.SourceName.size()));
      body.insert(body.end(), filler, filler + sizeof filler);
      // Every record is encrypted by a call of its own that is marked as final, so it does not run
      // on into the next record.
      const std::vector<uint8_t> plain = body;
      const uint32_t processed =
          encryptor->Call_Encrypt(body.data(), body.data(), uint32_t(body.size()), true);
      KW_PACKER_ASSERT(processed == TROVEFILE_ENCRYPTED_RECORD_BODY_SIZE,
                       "processed == struct_data_size - header_flags_size");
      if (verify) {
        std::vector<uint8_t> check(body.size());
        encryptor->Call_Decrypt(body.data(), check.data(), uint32_t(check.size()), true);
        if (check != plain) {
          KW_PACKER_ASSERT(false, "false && \"Error encrypting header\"");
          return TROVEFILE_UTIL_ENCRYPTION_FAILED;
        }
      }
    }
    header.insert(header.end(), body.begin(), body.end());
  }
  // Adds the planned padding. The bytes collected above must add up to what Plan_Layout counted: a
  // field added here but not there would be cut off, or would eat into the padding.
  header.resize(size_t(layout.HeaderSize), 0);

  // The separate header file receives the same bytes, padding included, and only once the
  // archive's own header was written.
  int32_t result = Write_Checked(output, header.data(), header.size(), OutputName);
  if (result == TROVEFILE_UTIL_OK && header_file != nullptr)
    result = Write_Checked(*header_file, header.data(), header.size(),
                           OutputName + TROVEFILE_HEADER_SUFFIX);
  return result;
}

int32_t TrovefileUtil::Write_Entry_Data(FileClass& output, const TrovefilePackerEntry& entry,
                                        const KW_string& name, TrovefilePackSource& source,
                                        EncryptorClass* encryptor, std::vector<uint8_t>& block,
                                        std::vector<uint8_t>& scratch) {
  // Streams one sub-file through the shared buffers, at most BlockSize bytes at a time. The source
  // is closed on every way out, and the position in the output must already be the entry's planned
  // offset.
  const bool verify = encryptor != nullptr && Has_Flag(TROVEFILE_UTIL_VERIFY);
  if (!source.Open(entry)) {
    // A failed Open may have left something behind, such as the loose file registration, so Close
    // is called here as well.
    source.Close();
    return source.Report_Failure(*this, name);
  }
  uint64_t remaining = entry.Size;
  // An empty file skips the loop, so the encryptor is not called for it and no data is written.
  while (remaining > 0) {
    const uint32_t n = uint32_t(std::min<uint64_t>(remaining, BlockSize));
    const bool last = n == remaining;
    if (!source.Read(block.data(), n)) {
      source.Close();
      return source.Report_Failure(*this, name);
    }
    uint32_t stored = n;
    if (encryptor != nullptr) {
      // The plain bytes are saved first, because the encryption below overwrites them. The scratch
      // buffer has a size only when verifying is switched on.
      if (verify) std::memcpy(scratch.data(), block.data(), n);
      if (last) {
        // Only the last piece can end inside a cipher block. It is filled with zeros, so the
        // encrypted tail does not carry old bytes from the reused buffer.
        stored = uint32_t(Packer_Round_Up(n, PACKER_BLOCK));
        std::memset(block.data() + n, 0, stored - n);
      }
      // Only the last piece is marked as final, so all pieces of a sub-file form one continuous
      // cipher stream.
      const uint32_t processed = encryptor->Call_Encrypt(block.data(), block.data(), n, last);
      KW_PACKER_ASSERT(processed == stored, "processed == encrypted_size");
      if (verify) {
        std::vector<uint8_t> check(stored);
        encryptor->Call_Decrypt(block.data(), check.data(), stored, last);
        if (std::memcmp(check.data(), scratch.data(), n) != 0) {
          source.Close();
          KW_PACKER_ASSERT(false, "false && \"Error encrypting file\"");
          return TROVEFILE_UTIL_ENCRYPTION_FAILED;
        }
      }
    }
    // The stored length is written, fill included, while the loop counts down the plain length.
    const int32_t written = Write_Checked(output, block.data(), stored, name);
    if (written != TROVEFILE_UTIL_OK) {
      source.Close();
      return written;
    }
    remaining -= n;
  }
  source.Close();
  // Covers the alignment padding alone. The cipher fill went out with the last piece.
  return Write_Zeros(output, entry.Padding, name);
}

int32_t TrovefileUtil::Write_Archive(FileClass& output, FileClass* header_file,
                                     std::vector<TrovefilePackerEntry>& table,
                                     const std::vector<KW_string>& names,
                                     const TrovefilePackLayout& layout,
                                     TrovefilePackSource& source) {
  // Archives written so far stay as they are on failure; the files are closed.
  struct CloseGuard {
    FileClass& Output;
    FileClass* HeaderFile;
    // Runs on every return, success included. The checks for an open file let it follow an early
    // failure as well.
    ~CloseGuard() {
      if (Output.Is_Open()) Output.Close();
      if (HeaderFile != nullptr && HeaderFile->Is_Open()) HeaderFile->Close();
    }
  } guard{output, header_file};

  RefCountPtr<EncryptorClass> encryptor;
  if (layout.Encrypt) {
    // The factory exists only if the packer was built with encryption. Without an encryptor the
    // pack stops before a byte is written, so plain data does not end up in an archive planned as
    // encrypted.
    if (EncryptorFactory) encryptor = EncryptorFactory->Create_Encryptor();
    KW_PACKER_ASSERT(encryptor, "encryptor");
    if (!encryptor) return TROVEFILE_UTIL_ENCRYPTION_FAILED;
  }
  if (Has_Flag(TROVEFILE_UTIL_VERBOSE)) {
    for (const TrovefilePackerEntry& entry : table)
      Print("> %4d - %64s, %7d bytes (+%d encryption +%d padding), CRC %u, Offset %d\n",
            int32_t(entry.Index), names[entry.NameIndex].c_str(), int32_t(entry.Size),
            int32_t(entry.EncryptionExtra), int32_t(entry.Padding), entry.CRC,
            int32_t(entry.DataOffset));
  }
  // The header goes first and is already complete, because the offsets in its records come from
  // the plan and not from the writing.
  int32_t result = Write_Header(output, header_file, table, names, layout, encryptor.Get());
  if (result != TROVEFILE_UTIL_OK) return result;
  Print("> Wrote %d header bytes (%d pad bytes)\n", int32_t(layout.HeaderSize),
        int32_t(layout.HeaderPadding));

  // Allocated once and reused for all entries. The second buffer stays empty unless verifying is
  // on.
  std::vector<uint8_t> block(BlockSize);
  std::vector<uint8_t> scratch(Has_Flag(TROVEFILE_UTIL_VERIFY) ? BlockSize : 0);
  // Has to follow the same table order in which Plan_Layout handed out the offsets, since nothing
  // here seeks.
  for (const TrovefilePackerEntry& entry : table) {
    result = Write_Entry_Data(output, entry, names[entry.NameIndex], source, encryptor.Get(),
                              block, scratch);
    if (result != TROVEFILE_UTIL_OK) return result;
  }
  result = Write_Zeros(output, layout.ArchivePadding, OutputName);
  if (result != TROVEFILE_UTIL_OK) return result;

  const uint64_t padding = layout.EntryPadding + layout.ArchivePadding;
  const uint64_t padded_total = padding + layout.DataBytes;
  // The share of padding in data plus padding, with the header left out: 300 bytes of entry
  // padding and 100 of archive padding beside 1200 of data give 400 / 1600, or 25%. The test for 0
  // covers an archive of empty files without padding.
  const double percent = padded_total == 0 ? 0.0 : 100.0 * double(padding) / double(padded_total);
  Print("> Wrote %d bytes of combined subfile data\n", int32_t(layout.DataBytes));
  Print("> Wrote %d bytes of trovefile padding\n", int32_t(layout.ArchivePadding));
  Print("> Wrote %d bytes of total padding (%.3f%%)\n", int32_t(padding), percent);
  Print("> Output file %s written %d bytes total, containing %d subfiles\n", OutputName.c_str(),
        int32_t(layout.Total), int32_t(table.size()));
  Print("\n");
  return TROVEFILE_UTIL_OK;
}
