// Where a file is read from: the registry of loose files, the data-path list, the two
// switches FileClass::Open reads, the file image cache and the directory index.
//
// Registry of loose files. In read mode FileClass::Open reads a name from disk only
// when the name is registered; every other name comes from the mounted archives.
//   - Register_Loose_File keeps the file-name part (name and extension, no folder) of
//     a path; a name so registered counts in every folder. Names are compared exactly
//     (case matters): registering "C:\Logs\run.log" registers "run.log" everywhere,
//     not "RUN.LOG".
//   - Register_Loose_Directory keeps the canonical folder text (drive and folder with
//     a trailing "\"); every name whose canonical folder equals it counts.
//   A path component (name or extension) longer than 255 characters registers nothing.
//   Both sets are guarded by the file-registry lock: any thread may register and test.
//
// Switches (process-wide): the loose-file rule (on at start) and the file image cache
// (off at start).
//
// Data-path list: while it is not empty, a registered name written ".\Data\..." or
// "Data\..." opens from disk under "Data\...".
//
// FileImageCacheClass: whole file images keyed by the zlib CRC-32 of the upper-cased
// name. FileClass::Open (cache on, mode 0) looks names up with "/" turned into "\" and
// a leading ".\" dropped, so images are added under names in that form. Two names with
// equal CRC share one key; the second is refused. An image that an open file presents
// (UseCount > 0) is never removed or freed. The cache locks itself.
//
// DirectoryIndexClass: answers whether folder\name.ext exists, from cached listings of
// "FOLDER*.EXT" patterns (through the archive manager, which merges disk and archives,
// or from disk when there is no manager). A pattern is listed once; files added later
// are found only through the archive fall-back. One object belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Types.h"

class FileClass;
class MemoryFileClass;

// Registry of loose files. Null paths do nothing.
void Register_Loose_File(const char* path);
void Unregister_Loose_File(const char* path);
void Register_Loose_Directory(const char* path);
void Unregister_Loose_Directory(const char* path);
bool Is_Loose_File_Registered(const KW_string& name);
// Empties both sets (tests and shutdown).
void Clear_Loose_File_Registry();

// Registers a name for its own lifetime unless it is registered already; a
// registration made elsewhere is left alone. The look and the registration are one step:
// of such objects made for one name on several threads at once, exactly one registers it.
class LooseFileRegistrationClass {
 public:
  explicit LooseFileRegistrationClass(const char* name);
  explicit LooseFileRegistrationClass(const KW_string& name);
  ~LooseFileRegistrationClass();
  LooseFileRegistrationClass(const LooseFileRegistrationClass&) = delete;
  LooseFileRegistrationClass& operator=(const LooseFileRegistrationClass&) = delete;

  bool Is_Registered_Here() const { return RegisteredHere; }

 private:
  void Register_If_Needed();

  KW_string Name;
  bool RegisteredHere = false;
};

// Data-path list: a non-empty name is appended.
void Add_Data_Path(const KW_string& path);
bool Has_Data_Paths();
void Clear_Data_Paths();

// Registers this code and the archive manager as FileClass's sources (FileSources.h);
// idempotent. Runs at start-up and from every call that changes the state above.
void Install_File_Sources();

// The two switches.
void Set_Loose_File_Rule(bool on);
bool Get_Loose_File_Rule();
void Set_File_Image_Cache_Enabled(bool on);
bool Get_File_Image_Cache_Enabled();

struct FileImageCacheEntry {
  std::unique_ptr<uint8_t[]> Bytes;
  uint32_t Size = 0;
  uint32_t UseCount = 0;
  uint32_t Tag = 0;
  KW_string Name;  // upper-cased
};

class FileImageCacheClass {
 public:
  FileImageCacheClass() = default;
  FileImageCacheClass(const FileImageCacheClass&) = delete;
  FileImageCacheClass& operator=(const FileImageCacheClass&) = delete;

  // A new memory file named with the upper-cased name over the cached image (not owned
  // by it), the entry's use count raised; null when the name is not cached.
  std::unique_ptr<MemoryFileClass> Find_And_Attach(const KW_string& name);
  // Lowers the use count of the entry keyed by the text as given (a redirect's name is
  // upper case already).
  void Release(const char* name);
  // Reads the whole file (mode 0, as FileClass opens it) into a new entry; false when
  // the key is present, the file does not open or does not read whole.
  bool Load_File(const KW_string& name);
  // A copy of the bytes as a new entry; false when the key is present.
  bool Add_Buffer(const KW_string& name, const void* bytes, uint32_t length, uint32_t tag);
  // Drops an entry whose use count is 0; false when absent or in use.
  bool Remove(const KW_string& name);
  // Drops every entry whose use count is 0.
  void Free_Unused();

  bool Contains(const KW_string& name) const;
  // The use count, or -1 when absent.
  int64_t Get_Use_Count(const KW_string& name) const;
  size_t Get_Entry_Count() const;

  static uint32_t Key_Of(const KW_string& name);

 private:
  mutable std::mutex Lock;
  std::unordered_map<uint32_t, FileImageCacheEntry> Entries;
};

// The process-wide cache; it lives to the end of the process (threads may read its images
// while the process exits; images still in it then are not freed).
FileImageCacheClass& Get_File_Image_Cache();

class DirectoryIndexClass {
 public:
  // folder as written ("Data\Xml\" or "Data/Xml/": its separator included), name
  // without extension, extension without its dot. An empty extension answers false.
  bool Contains_File(const char* folder, const char* name, const char* extension);
  // Splits a path into folder (drive included), name and extension.
  bool Contains_Path(const char* path);

  size_t Get_Pattern_Count() const { return Patterns.size(); }

 private:
  void List_Pattern(const KW_string& pattern, std::unordered_set<KW_string>& names);

  std::unordered_map<KW_string, std::unordered_set<KW_string>> Patterns;
};

// Upper-cases a text of fewer than 1024 characters in place (longer ones stay).
void Make_Upper_Case(KW_string& text);

// The parts of a path as the system's path splitter gives them: drive ("X:"), folder
// (up to and including the last separator), name and extension (from the last "."
// of the file part, dot included). False, with every part empty, when a part would not
// fit its 256-character buffer.
struct SplitPathStruct {
  KW_string Drive;
  KW_string Folder;
  KW_string Name;
  KW_string Extension;
};
bool Split_Path(const char* path, SplitPathStruct& parts);
