// TrovefileManagerClass: owns every mounted archive (KWFile/Trovefile.h) and makes
// their sub-files look like files. FileClass asks it to open a name that is not a loose
// file on disk, then reads, seeks, sizes and closes the sub-file through the 32-bit
// handle it returns. It also lists archive contents by wildcard (merged with the disk),
// hands out whole sub-file images and mounts the archives of the archive list files.
//
// The program keeps one manager in TheTrovefileManager (set at start-up before other
// threads use files, cleared after they stop).
//
// Search order: archives added without the append flag go to the front, so the newest
// is searched first. A private archive is invisible to searches by name and listings,
// but its sub-files stay reachable by id. An archive mounted from a directory list
// serves a name only when that name is a registered loose file. Archive ids run 0,
// 1, ... 0xFFFFFFFE and wrap to 0; -1 is never an id (as an argument: any archive). A
// failed mount still uses up its id; mounting a name already mounted (compared without
// case), or another name of a disk file already mounted (the same device and inode),
// returns the existing id, so an archive list costs one mount per file whatever the
// spellings it names the file by.
//
// Sub-file look-up by name: by id, the first record with the name's CRC; over all
// archives, a CRC hit counts only when the stored name equals the normalised name.
//
// Ownership: the manager owns its archives and the file objects of open sub-files; the
// destructor does not close them (call Remove_All_Trovefiles first). A search object
// belongs to the caller from Find_First to Find_Close.
//
// Thread safety: one recursive lock guards the lists and every call into an archive;
// each public operation holds it throughout (removals find and remove under one hold).
// The manager lock always comes after the file I/O lock (FileClass.h): the manager takes
// the file I/O lock first in every operation, and Add_Trovefile holds only the file I/O
// lock while the archive opens, so one name mounted from two threads is mounted once.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KWCore/RefCount.h"
#include "KWFile/Encryptor.h"
#include "KWFile/Trovefile.h"
#include "platform/CriticalSection.h"
#include "platform/Files.h"
#include "platform/Types.h"

inline constexpr char TROVEFILE_LIST_XML_NAME[] = "Data\\Trovefiles.xml";
inline constexpr char TROVEFILE_LIST_CHUNK_NAME[] = "Data\\Trovefiles.chk";

struct TrovefileEntryStruct {
  explicit TrovefileEntryStruct(const RefCountPtr<TrovefileEncryptorFactoryClass>& factory)
      : Archive(factory) {}

  KW_string Name;
  // The disk file's device and inode; empty for an archive that is not a disk file.
  KW_string Identity;
  int32_t ID = -1;
  TrovefileClass Archive;
  int32_t Private = 0;
};

struct OpenSubfileStruct {
  KW_string Name;
  int32_t Handle = -1;
  TrovefileEntryStruct* Entry = nullptr;
  int32_t Index = -1;
};

// A listing in progress. The archive walk remembers the current archive by id, so a
// listing survives archives being removed meanwhile (it ends when its archive goes).
struct TrovefileSearchStruct {
  int32_t ArchiveID = -1;
  uint32_t Record = 0;
  KW_string Directory;
  KW_string Pattern;
  std::unordered_set<KW_string> Seen;
  bool IncludeDisk = false;
  bool DiskOpen = false;
  // Set once the archive walk has begun.
  bool InArchives = false;
};

// The directories the mounted archives hold at and below one top directory, listed in one
// pass over their records (a search walks them all for each directory it lists). Find
// answers, for a search pattern of "*.*" or "*" whose directory the listing covers, the
// entries Find_First/Find_Next without the disk hand out, in their order, names as they
// fill FindFileDataStruct::FileName.
class TrovefileListingClass {
 public:
  struct EntryStruct {
    KW_string Name;
    bool IsDirectory = false;
  };
  // The entries of the directory the pattern's directory part names ("DATA\X\*.*":
  // "DATA\X"); null when the archives hold nothing there.
  const std::vector<EntryStruct>* Find(const char* pattern) const;
  // Whether the pattern's directory is the top or below it (else a search answers it).
  bool Covers(const char* pattern) const;

 private:
  friend class TrovefileManagerClass;
  struct NodeStruct {
    std::unordered_map<KW_string, uint32_t> Children;
    std::vector<EntryStruct> Entries;
    std::unordered_set<KW_string> Seen;  // names handed out, while the listing is made
  };
  bool Holds(const KW_string& directory) const;
  // A directory's node, by its parts between "\" below the top ("" is the top, Nodes[0]),
  // made when absent.
  uint32_t Node(const KW_string& directory);
  uint32_t Child(uint32_t node, const KW_string& part);
  void Add(uint32_t node, const KW_string& name, bool directory);
  KW_string Top;
  std::vector<NodeStruct> Nodes = std::vector<NodeStruct>(1);
};

class TrovefileManagerClass {
 public:
  using ArchiveList = std::list<std::unique_ptr<TrovefileEntryStruct>>;

  TrovefileManagerClass();
  explicit TrovefileManagerClass(const RefCountPtr<TrovefileEncryptorFactoryClass>& factory);
  ~TrovefileManagerClass();
  TrovefileManagerClass(const TrovefileManagerClass&) = delete;
  TrovefileManagerClass& operator=(const TrovefileManagerClass&) = delete;

  // Forgets every list (archives and sub-file objects are not closed); ids restart at 0.
  void Reset_Lists();

  // Registers the name as a loose file and mounts it: its id, or -1. An archive mounted
  // already under the name (without case) or under any name of the same disk file is not
  // mounted again: its id is returned, and the mount stays its first caller's. With
  // `made`, whether this call mounted the archive (what the caller may remove again).
  int32_t Add_Trovefile(const KW_string& name, int32_t load_mode, int32_t private_flag,
                        int32_t append_flag, bool* made = nullptr);
  int32_t Add_Trovefile(const char* name, int32_t load_mode, int32_t private_flag,
                        int32_t append_flag);
  // Closes the archive at the position (and its open sub-files); the next position.
  ArchiveList::iterator Remove_Trovefile(ArchiveList::iterator position);
  bool Remove_Trovefile_By_ID(int32_t id);
  bool Remove_Trovefile_By_Name(const KW_string& name);
  bool Remove_Trovefile_By_Name(const char* name);
  // False when nothing is mounted.
  bool Remove_All_Trovefiles();
  // Mounts the archives named in "Data\Trovefiles.xml" (the text of each element inside
  // the root), else in "Data\Trovefiles.chk" (one string per inner chunk), each under
  // its localised name first (load mode 0), else under its own name (load_mode). Names
  // that would leave the working folder (absolute, with a drive, climbing "..") are
  // skipped.
  void Load_Trovefile_List(int32_t load_mode);
  // Mounts, in load mode 0, directory + "\" + each name of
  // directory + "\Data\Trovefiles.xml" as registered-only archives (they serve only
  // registered loose files). Names that would leave the directory are skipped.
  void Load_Trovefile_List_From_Directory(const KW_string& directory);

  // Queries by archive id.
  bool Find_Trovefile_By_Name(const KW_string& name, int32_t& id);
  bool Find_Trovefile_By_ID(int32_t id, int32_t& found_id);
  bool Has_Trovefile(int32_t id);
  // The entry; valid only while the caller keeps the archive mounted.
  TrovefileEntryStruct* Find_Entry_By_ID(int32_t id);
  uint32_t Get_Subfile_Count(int32_t id);
  uint32_t Get_Subfile_Size_By_Index(int32_t id, int32_t index);
  uint32_t Get_Subfile_CRC(int32_t id, int32_t index);
  void Get_Subfile_Name_By_Index(int32_t id, int32_t index, KW_string& name);
  // Mode 1: a view into the archive's image; mode 0: a buffer read for the caller;
  // null otherwise. size := the record's Size when an image is given.
  const uint8_t* Get_Data_Image(int32_t id, int32_t index, uint32_t& size);
  bool Free_Data_Image(int32_t id, const uint8_t* image);
  // Find_Subfile_Index in the archive, then as Get_Data_Image (private archives too).
  const uint8_t* Subfile_Find_Data_Image(int32_t id, const KW_string& name, uint32_t& size,
                                         int32_t& index);
  const uint8_t* Subfile_Find_Data_Image(int32_t id, const char* name, uint32_t& size,
                                         int32_t& index);

  // Sub-files by name and handle.
  int32_t Open_Subfile(const KW_string& name, int32_t archive_id);
  int32_t Open_Subfile(const char* name, int32_t archive_id);
  int32_t Read_Subfile(int32_t handle, void* destination, int32_t length);
  int32_t Seek_Subfile(int32_t handle, int64_t offset, int32_t origin);
  int32_t Get_Subfile_Size(int32_t handle);
  bool Close_Subfile(int32_t handle);
  bool Is_Subfile_Handle(int32_t handle);
  void Close_Archive_Subfiles(TrovefileEntryStruct* entry);
  bool Is_Subfile_Encrypted(const KW_string& name);

  // Listing: Directory\Pattern over the disk (optional, first) and every non-private
  // archive; each name and each sub-directory is reported once.
  std::unique_ptr<TrovefileSearchStruct> Find_First(const char* pattern, FindFileDataStruct& data,
                                                    bool include_disk);
  bool Find_Next(TrovefileSearchStruct* search, FindFileDataStruct& data);
  // Closes the disk search and destroys the search object; false for a null search.
  bool Find_Close(std::unique_ptr<TrovefileSearchStruct>& search, FindFileDataStruct& data);
  // The archives' directories at and below the pattern's directory at once (private
  // archives left out): one pass over their records, for a caller that lists many.
  TrovefileListingClass List_Archive_Directories(const char* pattern);

  size_t Get_Archive_Count();
  size_t Get_Open_Subfile_Count();
  bool Is_Registered_Only(int32_t id);
  // The id the next mount will use (tests of the id wrap).
  void Set_Next_ID(uint32_t id);

 private:
  class ManagerLockClass;

  TrovefileEntryStruct* Find_Entry_By_ID_Locked(int32_t id);
  ArchiveList::iterator Find_Entry_Position_By_Name(const KW_string& name);
  const TrovefileRecordStruct* Find_Record(int32_t id, int32_t index);
  int32_t Open_Found_Subfile(const KW_string& name, TrovefileEntryStruct* entry, int32_t index);
  bool Is_Searchable(const TrovefileEntryStruct& entry, const KW_string& name,
                     bool honour_registered_only);
  int32_t Find_Named_Subfile(TrovefileEntryStruct& entry, const KW_string& name);
  const OpenSubfileStruct* Find_Open_Subfile(int32_t handle);
  int32_t Take_Next_ID();
  bool Search_Archives(TrovefileSearchStruct& search, FindFileDataStruct& data);
  void Destroy_Entry(TrovefileEntryStruct& entry);

  ArchiveList Archives;
  std::unordered_set<int32_t> RegisteredOnlyIDs;
  std::unordered_map<int32_t, OpenSubfileStruct> OpenSubfiles;
  uint32_t NextID = 0;
  KWCriticalSection Lock;
  bool UseLock = true;
  RefCountPtr<TrovefileEncryptorFactoryClass> EncryptorFactory;
};

// The program's manager; null while none exists.
extern TrovefileManagerClass* TheTrovefileManager;

// Case-sensitive match of the file-name part of path (after the last "\") against a
// pattern of "*" and "?" (see the manager's listing rules: a trailing "*" needs at
// least one character).
bool Wildcard_Match_File_Name(const KW_string& path, const KW_string& pattern);
// Whether the relative path's ".." components ("\\" or "/" separated) climb above
// where it starts.
bool Climbs_Above_Start(const KW_string& path);
// Whether a name read from an archive list stays inside the folder it is resolved
// against: not empty, not absolute, no drive or other ":", and no ".." that climbs
// above its start.
bool Is_Contained_List_Name(const KW_string& name);
