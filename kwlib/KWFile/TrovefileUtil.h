// TrovefileUtil: the archive tool. It packs archives (KWFile/Trovefile.h) from a list
// of source files, of open file objects or of memory buffers, plain or encrypted,
// extracts sub-files to loose files and builds patch archives that hold only what
// changed between two archives. Every message goes to the tool's log (a C FILE; null
// is silent) and every operation returns a result code (TrovefileUtilResult).
//
// Packing (Pack_From_List):
//   - each source's archive name is its upper-cased path relative to the current
//     directory (with TROVEFILE_UTIL_BARE_NAMES its file name alone), translated by
//     the path map or the prefixes (Map_Source_To_Archive); the record's CRC is the
//     zlib CRC-32 of that name. Sources are opened by their listed spelling (trimmed)
//     and read from the disk (each is registered as a loose file while open);
//   - records are sorted by CRC (two equal CRCs refuse the pack, result 5), the name
//     table keeps list order; the header is padded to Alignment, each sub-file's data
//     to Alignment, the whole archive to ArchiveAlignment (values below 1 act as 1);
//   - every source is checked before the output is created, so a missing source leaves
//     an existing archive untouched; sizes and offsets are summed in 64 bits and an
//     archive (or source) beyond 0xFFFFFFFF bytes is refused before anything is
//     written (result 19, also shown in a message box);
//   - with TROVEFILE_UTIL_ENCRYPT the name table, each record body (with 14 filler
//     bytes: the first bytes of the source name) and each sub-file's data are separate
//     cipher streams; encryption implies the current layout (the preamble bit);
//   - data is read, encrypted and written in blocks of Get_Block_Size bytes, so sources
//     of any size up to 4 GB pack without being held whole in memory;
//   - with TROVEFILE_UTIL_INCREMENTAL nothing is done (result 0) when an archive of the
//     same CRCs exists that is newer than every source (needs TheTrovefileManager).
//   - a pack to disk without TROVEFILE_UTIL_HEADER_FILE, and a patch build, remove the
//     header file ("%sh") an earlier pack left beside the output once it is written:
//     the reader would take that header over the new one's.
// The in-memory packs keep list order (Index is the list position, equal CRCs are
// written as they come) and write to any FileClass output. A failed pack leaves what it
// wrote so far on disk.
//
// Extraction and patches (through TheTrovefileManager, which must exist) mount what
// they need and remove what they mounted before they return, failures included; an
// archive the manager had mounted already (under the same name in any case, another
// spelling or another link of the same file) is used and left mounted, with its open
// sub-files and data images, as the incremental pack's check leaves it. Each listed
// name is written as listed, relative to the current directory; a name that is
// absolute, holds a drive or device prefix, or whose ".." parts climb above the current
// directory is refused (result 20) before any folder is made or made writable, and the
// other names go on. An extracted file that exists already is written only when the
// OverwriteQueryClass agrees (the target is registered as a loose file for that test
// and question). A patch is an old-layout, plain, unpadded archive of the PATCHTO
// sub-files that are new or differ from PATCHFROM (minus the ignored ones); with
// TROVEFILE_UTIL_UPDATE_PATCH the sub-files of an existing PATCHOUT that are not
// replaced are kept. A patch of more than 65,536 files is refused (result 19) before
// the temporary file or any output is made.
//
// Thread safety: one object is used by one thread at a time; the archive manager
// locks itself.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "KWCore/RefCount.h"
#include "KWFile/Encryptor.h"
#include "KWFile/Trovefile.h"
#include "platform/Types.h"

class FileClass;
class OverwriteQueryClass;
class TrovefileIgnoreListClass;

enum TrovefileUtilFlags : uint32_t {
  TROVEFILE_UTIL_INCREMENTAL = 0x1,
  TROVEFILE_UTIL_BARE_NAMES = 0x2,
  TROVEFILE_UTIL_ENCRYPT = 0x8,
  TROVEFILE_UTIL_PREAMBLE = 0x10,
  TROVEFILE_UTIL_VERBOSE = 0x20,
  TROVEFILE_UTIL_HEADER_FILE = 0x40,
  TROVEFILE_UTIL_VERIFY = 0x80,
  TROVEFILE_UTIL_UPDATE_PATCH = 0x100,
};

enum TrovefileUtilResult : int32_t {
  TROVEFILE_UTIL_OK = 0,
  TROVEFILE_UTIL_EMPTY_LIST = 1,
  TROVEFILE_UTIL_CANNOT_OPEN = 2,
  TROVEFILE_UTIL_FULL_NAME_TOO_LONG = 3,
  TROVEFILE_UTIL_BASE_NAME_TOO_LONG = 4,
  TROVEFILE_UTIL_DUPLICATE_CRC = 5,
  TROVEFILE_UTIL_CANNOT_CREATE_HEADER_FILE = 6,
  TROVEFILE_UTIL_NOTHING_TO_EXTRACT = 7,
  TROVEFILE_UTIL_CANNOT_OPEN_ARCHIVE = 8,
  TROVEFILE_UTIL_CANNOT_WRITE_FILE = 9,
  TROVEFILE_UTIL_SHORT_WRITE = 10,
  TROVEFILE_UTIL_NOT_FOUND = 11,
  TROVEFILE_UTIL_NO_PATCH_TO = 12,
  TROVEFILE_UTIL_NO_PATCH_FROM = 13,
  TROVEFILE_UTIL_NO_PATCH_OUT = 14,
  TROVEFILE_UTIL_CANNOT_OPEN_PATCH_ARCHIVE = 15,
  TROVEFILE_UTIL_NO_TEMPORARY_FILE = 16,
  TROVEFILE_UTIL_CANNOT_READ_UPDATED = 17,
  TROVEFILE_UTIL_ENCRYPTION_FAILED = 18,
  TROVEFILE_UTIL_TOO_LARGE = 19,
  TROVEFILE_UTIL_OUTSIDE_CURRENT_DIRECTORY = 20,
};

// The tool's name in its messages.
inline constexpr char TROVEFILE_UTIL_TOOL_NAME[] = "VOZUVURAVOROD";
// The largest archive (and source) the 32-bit offsets can address.
inline constexpr uint64_t TROVEFILE_UTIL_MAX_ARCHIVE_SIZE = 0xFFFFFFFFull;
// Sub-files one archive can name: the file table's name index is 16 bits.
inline constexpr size_t TROVEFILE_UTIL_MAX_FILE_COUNT = 0x10000;
// Names of this many characters or more are refused.
inline constexpr size_t TROVEFILE_UTIL_NAME_LIMIT = 259;
// Default size of the blocks in which data is read, encrypted and written.
inline constexpr uint32_t TROVEFILE_UTIL_BLOCK_SIZE = 1u << 20;

// One sub-file of an in-memory pack. Data stays the caller's; it must hold at least
// Size bytes (the packer adds the padding).
struct TrovefileMemoryEntry {
  uint32_t Size = 0;
  KW_string Name;
  std::vector<uint8_t> Data;
};

// One sub-file while an archive is built: the file-table record, the upper-cased
// source name, the bytes encryption adds and the padding after them.
struct TrovefilePackerEntry : TrovefileRecordStruct {
  KW_string SourceName;
  uint32_t EncryptionExtra = 0;
  uint32_t Padding = 0;
  // Where the data comes from: the position in the caller's list.
  size_t Source = 0;
  // Patch builder: the archive the data comes from.
  int32_t ArchiveID = -1;
};

// Ascending by CRC as unsigned numbers.
bool Subfile_Record_CRC_Less(const TrovefilePackerEntry& a, const TrovefilePackerEntry& b);
// Reads exactly n bytes from the file object (several reads if it gives fewer).
bool Read_File_Fully(FileClass& file, void* buffer, uint32_t n);

// Name translation by file name: Add_Path maps the upper-cased file-name part of a
// source name to directory\NAME (forward) and back to the source name (reverse).
class TrovefilePathMapClass {
 public:
  // Also registers the name as a loose file.
  void Add_Path(const KW_string& name, const char* directory);
  // The value stored under the text's upper-cased file-name part, else the text.
  KW_string Lookup_Forward(const KW_string& text) const;
  KW_string Lookup_Reverse(const KW_string& text) const;
  const std::vector<KW_string>& Get_Names() const { return Names; }

 private:
  std::vector<KW_string> Names;
  std::map<KW_string, KW_string> Forward;
  std::map<KW_string, KW_string> Reverse;
};

// The layout of an archive being written, in 64 bits so that no sum wraps.
struct TrovefilePackLayout {
  KW_string Name;  // of the archive, for the size-limit message
  bool Encrypt = false;
  bool Preamble = true;
  uint32_t Alignment = 1;
  uint32_t ArchiveAlignment = 1;
  uint32_t RecordSize = 0;
  uint64_t PlainNameTableSize = 0;
  uint64_t NameTableSize = 0;
  uint64_t HeaderSize = 0;     // padding included
  uint64_t HeaderPadding = 0;
  uint64_t DataBytes = 0;      // sum of Size + EncryptionExtra
  uint64_t EntryPadding = 0;   // sum of the entries' Padding
  uint64_t ArchivePadding = 0;
  uint64_t Total = 0;
};

class TrovefileUtil;

// Where the packer reads each entry's bytes from.
class TrovefilePackSource {
 public:
  virtual ~TrovefilePackSource() = default;
  virtual bool Open(const TrovefilePackerEntry& entry) = 0;
  // Exactly n bytes, or false.
  virtual bool Read(void* buffer, uint32_t n) = 0;
  virtual void Close() = 0;
  // Logs the failure to open or read the entry named `name` and returns its code.
  virtual int32_t Report_Failure(TrovefileUtil& util, const KW_string& name) = 0;
};

class TrovefileUtil {
 public:
  TrovefileUtil(uint32_t flags, int32_t alignment, int32_t archive_alignment, float version,
                FILE* log);
  TrovefileUtil(const KW_string& output_name, uint32_t flags, int32_t alignment,
                int32_t archive_alignment, float version, FILE* log,
                const KW_string& source_prefix, const KW_string& archive_prefix);
  TrovefileUtil(const TrovefileUtil&) = delete;
  TrovefileUtil& operator=(const TrovefileUtil&) = delete;

  // vfprintf to the log; the character count, or 0 without a log or format.
  int Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  int32_t Pack_From_List(const std::vector<KW_string>& sources);
  // The objects are open for reading; their names, sizes and bytes are packed.
  int32_t Pack_From_List_In_Memory(const std::vector<FileClass*>& files, FileClass& output);
  int32_t Pack_From_List_In_Memory(const std::vector<TrovefileMemoryEntry>& entries,
                                   FileClass& output);
  int32_t Extract_Files(const std::vector<KW_string>& names, OverwriteQueryClass* confirm);
  int32_t Build_Patch(const KW_string& patch_to, const KW_string& patch_from,
                      const KW_string& patch_out, const TrovefileIgnoreListClass& ignore);

  void Map_Source_To_Archive(KW_string& text) const;
  void Map_Archive_To_Source(KW_string& text) const;

  // The path map is not owned; null detaches it.
  void Set_Path_Map(TrovefilePathMapClass* map) { PathMap = map; }
  void Set_Output_Name(const KW_string& name) { OutputName = name; }
  const KW_string& Get_Output_Name() const { return OutputName; }
  uint32_t Get_Flags() const { return Flags; }
  // Rounded up to the cipher block; at least one block.
  void Set_Block_Size(uint32_t size);
  uint32_t Get_Block_Size() const { return BlockSize; }

 private:
  bool Has_Flag(uint32_t flag) const { return (Flags & flag) != 0; }
  bool Is_Encrypting() const { return Has_Flag(TROVEFILE_UTIL_ENCRYPT); }
  int32_t Archive_Name_Of(const KW_string& full, const KW_string& cwd, KW_string& archive_name);
  bool Is_Up_To_Date(const std::vector<KW_string>& sources, const KW_string& cwd,
                     int32_t& result);
  int32_t Check_Duplicates(const std::vector<TrovefilePackerEntry>& table,
                           const std::vector<KW_string>& names, bool patch);
  TrovefilePackLayout Packer_Layout() const;
  int32_t Plan_Layout(std::vector<TrovefilePackerEntry>& table,
                      const std::vector<KW_string>& names, TrovefilePackLayout& layout);
  int32_t Refuse_Too_Large(const KW_string& archive_name);
  // TROVEFILE_UTIL_TOO_LARGE for more files than the name index can address, else OK.
  int32_t Check_File_Count(size_t count);
  int32_t Write_Archive(FileClass& output, FileClass* header_file,
                        std::vector<TrovefilePackerEntry>& table,
                        const std::vector<KW_string>& names, const TrovefilePackLayout& layout,
                        TrovefilePackSource& source);
  int32_t Write_Header(FileClass& output, FileClass* header_file,
                       const std::vector<TrovefilePackerEntry>& table,
                       const std::vector<KW_string>& names, const TrovefilePackLayout& layout,
                       EncryptorClass* encryptor);
  int32_t Write_Entry_Data(FileClass& output, const TrovefilePackerEntry& entry,
                           const KW_string& name, TrovefilePackSource& source, EncryptorClass* encryptor,
                           std::vector<uint8_t>& block, std::vector<uint8_t>& scratch);
  int32_t Write_Checked(FileClass& output, const void* bytes, uint64_t length,
                        const KW_string& name);
  int32_t Write_Zeros(FileClass& output, uint64_t length, const KW_string& name);
  // Plans and writes a patch archive to target; patch_out is the name it is reported by.
  int32_t Write_Patch_File(const KW_string& target, const KW_string& patch_out,
                           std::vector<TrovefilePackerEntry>& table,
                           const std::vector<KW_string>& names);
  int32_t Pack_Memory_Table(std::vector<TrovefilePackerEntry>& table,
                            const std::vector<KW_string>& names, FileClass& output,
                            TrovefilePackSource& source);

  KW_string OutputName;
  TrovefilePathMapClass* PathMap = nullptr;
  KW_string SourcePrefix;
  KW_string ArchivePrefix;
  RefCountPtr<TrovefileEncryptorFactoryClass> EncryptorFactory;
  int32_t Alignment = 1;
  int32_t ArchiveAlignment = 1;
  FILE* Log = nullptr;
  float Version = 0.0f;
  uint32_t Flags = 0;
  bool HasPrefixes = false;
  uint32_t BlockSize = TROVEFILE_UTIL_BLOCK_SIZE;
};
