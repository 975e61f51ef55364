// The archive manager.
//
// Lock order: the file I/O lock (FileClass.h), then the manager's own section. Every
// public operation takes both through ManagerLockClass, in that order, because calls
// into an archive read files (which takes the file I/O lock) while FileClass::Open and
// Read call the manager with the file I/O lock already held. Mounting holds only the
// file I/O lock while the archive opens, which also makes one name mount once when
// two threads mount it together.
#include "KWFile/TrovefileManager.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KWCore/CRC.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/FileClass.h"
#include "KWFile/Language.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/XMLParser.h"
#include "platform/Messages.h"

TrovefileManagerClass* TheTrovefileManager = nullptr;

namespace {

// The disk file a name opens as, as its device and inode; empty when it does not open
// as a disk file (a sub-file of another archive, a cached image). One file is mounted
// once whatever the spelling of its name ("Data/a.trv", ".\\Data\\a.trv", ...).
KW_string Disk_File_Identity(const KW_string& name) {
  FileClass probe;
  if (!probe.Open(name, FileClass::MODE_READ, false, FileClass::ANY_ARCHIVE)) return {};
  KW_string identity;
  struct stat info {};
  // Without a system handle, or when fstat fails, the identity stays empty and Add_Trovefile can
  // recognise the archive by name only. Device 5 with inode 77 gives "5:77"; the colon keeps pairs
  // such as 1 and 23 apart from 12 and 3.
  if (probe.Get_Handle() != INVALID_FILE_HANDLE && fstat(probe.Get_Handle(), &info) == 0)
    identity = std::to_string(uint64_t(info.st_dev)) + ":" + std::to_string(uint64_t(info.st_ino));
  probe.Close();
  return identity;
}

// The highest number handed out as an archive id. As int32_t it is -2, so -1 stays free to mean
// failure in Add_Trovefile and "no particular archive" in Open_Subfile. Ids can therefore be
// negative, and callers must compare with -1 instead of testing for less than zero.
constexpr uint32_t LAST_ARCHIVE_ID = 0xFFFFFFFEu;

bool Is_Dot_Entry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Changes only the bytes a to z, whatever the locale. The searches use it on disk names, so that
// "Readme.txt" on disk and "README.TXT" in an archive share one Seen key.
KW_string Upper_Ascii(const KW_string& text) {
  KW_string out = text;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// The sub-directory of a stored name directly below the directory ("" for the root).
bool Get_Subfolder_After_Prefix(const KW_string& name, const KW_string& directory,
                                KW_string& subfolder) {
  // With directory "DATA", the name "DATA\ART\X.TGA" starts at 5, finds the next separator at 8
  // and gives "ART". "DATA\X.TGA" gives false because no separator follows: it is a file directly
  // in the directory. The compare is case-sensitive, so both strings must be in the same form.
  size_t start = 0;
  if (!directory.empty()) {
    // Ensures that name[directory.size()] exists and that something follows it. The separator test
    // after it keeps "DATABASE\X" from passing as a name below "DATA".
    if (name.size() <= directory.size() + 1) return false;
    if (name.compare(0, directory.size(), directory) != 0 || name[directory.size()] != '\\')
      return false;
    start = directory.size() + 1;
  }
  const size_t end = name.find('\\', start);
  if (end == KW_string::npos || end == start) return false;
  subfolder = name.substr(start, end - start);
  return true;
}

// A name too long for the fixed buffer is cut so that the terminating zero still fits. Directories
// report size 0, and the write time is 0 for files and directories alike.
void Fill_Find_Data(FindFileDataStruct& data, const KW_string& name, bool directory, uint32_t size) {
  const size_t length = std::min<size_t>(name.size(), FindFileDataStruct::NAME_CAPACITY - 1);
  std::memcpy(data.FileName, name.data(), length);
  data.FileName[length] = '\0';
  data.IsDirectory = directory;
  data.Size = directory ? 0 : size;
  data.WriteTime = 0;
  data.Finished = false;
}

}  // namespace

// Holds both locks for one scope. Public methods call each other while holding it
// (Remove_Trovefile_By_ID calls Remove_Trovefile, Subfile_Find_Data_Image calls Get_Data_Image),
// so both locks must let the thread that owns them enter again.
class TrovefileManagerClass::ManagerLockClass {
 public:
  explicit ManagerLockClass(TrovefileManagerClass& manager) : Manager(manager) {
    Lock_File_IO();
    // UseLock is copied once, so the destructor leaves the section exactly when this constructor
    // entered it, even if the flag changes in between.
    Entered = Manager.UseLock;
    if (Entered) Enter_Critical_Section(&Manager.Lock);
  }
  ~ManagerLockClass() {
    if (Entered) Leave_Critical_Section(&Manager.Lock);
    Unlock_File_IO();
  }
  ManagerLockClass(const ManagerLockClass&) = delete;
  ManagerLockClass& operator=(const ManagerLockClass&) = delete;

 private:
  TrovefileManagerClass& Manager;
  bool Entered;
};

// ------------------------------------------------------------------------------------
// Life cycle

TrovefileManagerClass::TrovefileManagerClass() {
  Install_File_Sources();
  Reset_Lists();
}

TrovefileManagerClass::TrovefileManagerClass(
    const RefCountPtr<TrovefileEncryptorFactoryClass>& factory)
    : EncryptorFactory(factory) {
  Install_File_Sources();
  Reset_Lists();
}

TrovefileManagerClass::~TrovefileManagerClass() { Reset_Lists(); }

// Shared by the constructors and the destructor. The open sub-files go before the archives because
// each OpenSubfileStruct points at its archive entry. Unlike Remove_All_Trovefiles, this also
// starts the ids at 0 again.
void TrovefileManagerClass::Reset_Lists() {
  ManagerLockClass lock(*this);
  // The file objects of open sub-files are the manager's: release them with the list.
  for (auto& [handle, subfile] : OpenSubfiles) Take_Subfile_Object(handle);
  OpenSubfiles.clear();
  Archives.clear();
  RegisteredOnlyIDs.clear();
  NextID = 0;
}

// The caller must hold the manager lock, since NextID is read and written here. After 0xFFFFFFFE,
// returned as -2, the next id is 0.
int32_t TrovefileManagerClass::Take_Next_ID() {
  const int32_t id = int32_t(NextID);
  NextID = NextID >= LAST_ARCHIVE_ID ? 0 : NextID + 1;
  return id;
}

void TrovefileManagerClass::Set_Next_ID(uint32_t id) {
  ManagerLockClass lock(*this);
  // 0xFFFFFFFF would come out of Take_Next_ID as -1, the failure value, so it becomes 0.
  NextID = id > LAST_ARCHIVE_ID ? 0 : id;
}

// ------------------------------------------------------------------------------------
// Mounting

int32_t TrovefileManagerClass::Add_Trovefile(const char* name, int32_t load_mode,
                                             int32_t private_flag, int32_t append_flag) {
  if (name == nullptr) return -1;
  return Add_Trovefile(KW_string(name), load_mode, private_flag, append_flag);
}

// Returns the id of the new archive, or of the one already mounted under this name or from the
// same disk file; in that second case the load mode and both flags are ignored and made stays
// false. The manager section is held only for the lookup and for the insertion, not while the
// archive opens.
int32_t TrovefileManagerClass::Add_Trovefile(const KW_string& name, int32_t load_mode,
                                             int32_t private_flag, int32_t append_flag, bool* made) {
  if (made != nullptr) *made = false;
  Register_Loose_File(name.c_str());
  FileIOLockClass io_lock;
  auto entry = std::make_unique<TrovefileEntryStruct>(EncryptorFactory);
  const KW_string identity = Disk_File_Identity(name);
  {
    ManagerLockClass lock(*this);
    auto mounted = Find_Entry_Position_By_Name(name);
    // An empty identity must not take part in this compare: entries that did not open as disk
    // files hold an empty one too, and unrelated archives would pass for the same file.
    if (mounted == Archives.end() && !identity.empty()) {
      mounted = std::find_if(Archives.begin(), Archives.end(),
                             [&identity](const auto& held) { return held->Identity == identity; });
    }
    if (mounted != Archives.end()) return (*mounted)->ID;
    // The id is used up even when the open below fails, so ids of mounted archives can have gaps:
    // if 3 fails to open, the next mount gets 4.
    entry->ID = Take_Next_ID();
  }
  entry->Name = name;
  entry->Identity = identity;
  entry->Private = private_flag;
  // The entry joins the list only after a successful open, so searches do not meet a half-opened
  // archive. On failure the unique_ptr simply frees it.
  if (!entry->Archive.Open(name, load_mode)) {
    if (Get_Debug_Print_Flag())
      Debug_Printf("Error: TrovefileManagerClass::Add_Trovefile() - can't add %s\n", name.c_str());
    return -1;
  }
  ManagerLockClass lock(*this);
  const int32_t id = entry->ID;
  // Name searches walk the list from the front and stop at the first hit. With flag 0 the newest
  // archive therefore overrides older ones holding the same sub-file name; any other value makes
  // it the last resort.
  if (append_flag == 0)
    Archives.push_front(std::move(entry));
  else
    Archives.push_back(std::move(entry));
  if (made != nullptr) *made = true;
  return id;
}

// Open sub-files must be closed first, because they refer to the archive closed next. The id
// leaves RegisteredOnlyIDs so that a later archive given the same number does not inherit the
// restriction. The entry stays in the list, and erasing it is up to the caller.
void TrovefileManagerClass::Destroy_Entry(TrovefileEntryStruct& entry) {
  Close_Archive_Subfiles(&entry);
  entry.Archive.Close();
  RegisteredOnlyIDs.erase(entry.ID);
}

// Returns the position after the removed archive, or the end when given the end. The position must
// have been found under a lock the caller still holds, as the two removers below do, or the list
// could change before it is used. Entry pointers obtained earlier for this archive are invalid
// afterwards.
TrovefileManagerClass::ArchiveList::iterator TrovefileManagerClass::Remove_Trovefile(
    ArchiveList::iterator position) {
  ManagerLockClass lock(*this);
  if (position == Archives.end()) return Archives.end();
  Destroy_Entry(**position);
  return Archives.erase(position);
}

bool TrovefileManagerClass::Remove_Trovefile_By_ID(int32_t id) {
  ManagerLockClass lock(*this);
  const auto found = std::find_if(Archives.begin(), Archives.end(),
                                  [id](const auto& entry) { return entry->ID == id; });
  if (found == Archives.end()) return false;
  Remove_Trovefile(found);
  return true;
}

bool TrovefileManagerClass::Remove_Trovefile_By_Name(const char* name) {
  return name != nullptr && Remove_Trovefile_By_Name(KW_string(name));
}

bool TrovefileManagerClass::Remove_Trovefile_By_Name(const KW_string& name) {
  ManagerLockClass lock(*this);
  const auto found = Find_Entry_Position_By_Name(name);
  if (found == Archives.end()) return false;
  Remove_Trovefile(found);
  return true;
}

// Closes the entries first and clears the list afterwards, so nothing is erased while the loop
// walks it. False means there was nothing to remove. NextID is left alone, so later mounts
// continue the numbering.
bool TrovefileManagerClass::Remove_All_Trovefiles() {
  ManagerLockClass lock(*this);
  if (Archives.empty()) return false;
  for (auto& entry : Archives) Destroy_Entry(*entry);
  Archives.clear();
  RegisteredOnlyIDs.clear();
  return true;
}

// ------------------------------------------------------------------------------------
// Archive lists

namespace {

// The non-empty element texts inside the root of an archive list; false when the XML
// file does not load.
bool Read_XML_List(const KW_string& name, std::vector<KW_string>& names) {
  XMLParserClass parser;
  if (parser.Load_File(name, true) != XML_OK) return false;
  // A list that loads but has no elements counts as read, with no names. Load_Trovefile_List then
  // does not turn to the chunk list, which it reads only when the XML file fails to load.
  if (parser.Get_Current_Node() == nullptr) return true;
  do {
    KW_string value;
    if (parser.Get_Value(value) == XML_OK && !value.empty()) names.push_back(value);
  } while (parser.Goto_Next_Sibling() == XML_OK);
  return true;
}

// One string per inner chunk of the outer chunk.
void Read_Chunk_List(const KW_string& name, std::vector<KW_string>& names) {
  FileClass file(name);
  if (!file.Open(FileClass::MODE_READ, false, FileClass::ANY_ARCHIVE)) return;
  {
    // The reader works through a pointer to the file, so this inner scope ends its life before the
    // file is closed.
    ChunkFile::ChunkFileReaderClass reader(&file);
    if (reader.Is_Valid() && reader.Open_Chunk()) {
      while (reader.Open_Chunk()) {
        KW_string value;
        if (reader.Read_String(value)) names.push_back(value);
        // Closed even when the string could not be read, so that the next Open_Chunk moves on to
        // the following entry instead of descending into this one.
        reader.Close_Chunk();
      }
      reader.Close_Chunk();
    }
  }
  file.Close();
}

}  // namespace

// Follows the folder depth part by part. "A\..\B" goes 1, 0, 1 and is accepted; "A\..\..\B" goes
// 1, 0, -1 and climbs out. Testing at each step matters: "..\A" would end at depth 0 but is caught
// at its first part. Empty parts and "." leave the depth unchanged.
bool Climbs_Above_Start(const KW_string& path) {
  int32_t depth = 0;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == KW_string::npos) end = path.size();
    const KW_string part = path.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

// Accepts only names that stay relative to the folder they are joined to: not empty, no leading
// separator, no colon (which rules out drive prefixes), and no climb above the start. It judges
// the text alone and does not look at the disk.
bool Is_Contained_List_Name(const KW_string& name) {
  if (name.empty() || name[0] == '\\' || name[0] == '/') return false;
  if (name.find(':') != KW_string::npos) return false;
  return !Climbs_Above_Start(name);
}

// Each name is tried first in its localized form, in stream mode, and only if that does not mount
// under its own name with the caller's load mode. Every mount goes to the front of the list, so
// for a list of A then B, B is searched before A.
void TrovefileManagerClass::Load_Trovefile_List(int32_t load_mode) {
  Register_Loose_File(TROVEFILE_LIST_XML_NAME);
  Register_Loose_File(TROVEFILE_LIST_CHUNK_NAME);
  std::vector<KW_string> names;
  if (!Read_XML_List(TROVEFILE_LIST_XML_NAME, names)) Read_Chunk_List(TROVEFILE_LIST_CHUNK_NAME, names);
  for (const KW_string& name : names) {
    if (!Is_Contained_List_Name(name)) continue;
    const KW_string localized = Localize_File_Name(name.c_str(), Get_Current_Language_Index());
    // Localizing produces a new string, so it has to pass the same check as the listed name. If it
    // does not, only the plain name is tried.
    if (Is_Contained_List_Name(localized)) {
      Register_Loose_File(localized.c_str());
      if (Add_Trovefile(localized, TROVEFILE_LOAD_STREAM, 0, 0) != -1) continue;
    }
    Register_Loose_File(name.c_str());
    Add_Trovefile(name, load_mode, 0, 0);
  }
}

// Names are joined to the directory after the containment check, and there is neither a chunk list
// nor a localized form here. Archives mounted this way answer Open_Subfile only for names
// registered as loose files; see Is_Searchable.
void TrovefileManagerClass::Load_Trovefile_List_From_Directory(const KW_string& directory) {
  std::vector<KW_string> names;
  if (!Read_XML_List(directory + "\\" + TROVEFILE_LIST_XML_NAME, names)) return;
  for (const KW_string& name : names) {
    if (!Is_Contained_List_Name(name)) continue;
    const int32_t id = Add_Trovefile(directory + "\\" + name, TROVEFILE_LOAD_STREAM, 0, 0);
    if (id == -1) continue;
    ManagerLockClass lock(*this);
    // Add_Trovefile also returns the id of an archive that was mounted before, so such an archive
    // becomes restricted as well.
    RegisteredOnlyIDs.insert(id);
  }
}

// ------------------------------------------------------------------------------------
// Queries by id

TrovefileManagerClass::ArchiveList::iterator TrovefileManagerClass::Find_Entry_Position_By_Name(
    const KW_string& name) {
  // Ignores letter case but compares the spelling otherwise as it stands; Add_Trovefile covers
  // other spellings through the disk identity. The caller must hold the manager lock for as long
  // as it uses the iterator.
  return std::find_if(Archives.begin(), Archives.end(), [&name](const auto& entry) {
    return strcasecmp(entry->Name.c_str(), name.c_str()) == 0;
  });
}

// For callers that already hold the manager lock. The pointer is good only while the archive stays
// mounted.
TrovefileEntryStruct* TrovefileManagerClass::Find_Entry_By_ID_Locked(int32_t id) {
  for (auto& entry : Archives)
    if (entry->ID == id) return entry.get();
  return nullptr;
}

// The lock is released on return, so the caller must make sure that the archive is not removed
// while it uses the pointer.
TrovefileEntryStruct* TrovefileManagerClass::Find_Entry_By_ID(int32_t id) {
  ManagerLockClass lock(*this);
  return Find_Entry_By_ID_Locked(id);
}

bool TrovefileManagerClass::Find_Trovefile_By_Name(const KW_string& name, int32_t& id) {
  ManagerLockClass lock(*this);
  const auto found = Find_Entry_Position_By_Name(name);
  id = found == Archives.end() ? -1 : (*found)->ID;
  return found != Archives.end();
}

bool TrovefileManagerClass::Find_Trovefile_By_ID(int32_t id, int32_t& found_id) {
  ManagerLockClass lock(*this);
  const TrovefileEntryStruct* entry = Find_Entry_By_ID_Locked(id);
  found_id = entry == nullptr ? -1 : entry->ID;
  return entry != nullptr;
}

bool TrovefileManagerClass::Has_Trovefile(int32_t id) {
  ManagerLockClass lock(*this);
  return Find_Entry_By_ID_Locked(id) != nullptr;
}

// Needs the manager lock held by the caller, because the record belongs to the archive's own
// table. An unknown id gives null, which the size and CRC queries turn into 0.
const TrovefileRecordStruct* TrovefileManagerClass::Find_Record(int32_t id, int32_t index) {
  TrovefileEntryStruct* entry = Find_Entry_By_ID_Locked(id);
  return entry == nullptr ? nullptr : entry->Archive.Get_Record(index);
}

uint32_t TrovefileManagerClass::Get_Subfile_Count(int32_t id) {
  ManagerLockClass lock(*this);
  const TrovefileEntryStruct* entry = Find_Entry_By_ID_Locked(id);
  return entry == nullptr ? 0 : entry->Archive.Get_File_Count();
}

uint32_t TrovefileManagerClass::Get_Subfile_Size_By_Index(int32_t id, int32_t index) {
  ManagerLockClass lock(*this);
  const TrovefileRecordStruct* record = Find_Record(id, index);
  return record == nullptr ? 0 : record->Size;
}

uint32_t TrovefileManagerClass::Get_Subfile_CRC(int32_t id, int32_t index) {
  ManagerLockClass lock(*this);
  const TrovefileRecordStruct* record = Find_Record(id, index);
  return record == nullptr ? 0 : record->CRC;
}

void TrovefileManagerClass::Get_Subfile_Name_By_Index(int32_t id, int32_t index, KW_string& name) {
  ManagerLockClass lock(*this);
  name.clear();
  const TrovefileEntryStruct* entry = Find_Entry_By_ID_Locked(id);
  if (entry != nullptr) entry->Archive.Get_Subfile_Name(index, name);
}

const uint8_t* TrovefileManagerClass::Get_Data_Image(int32_t id, int32_t index, uint32_t& size) {
  ManagerLockClass lock(*this);
  TrovefileEntryStruct* entry = Find_Entry_By_ID_Locked(id);
  if (entry == nullptr) return nullptr;
  TrovefileClass& archive = entry->Archive;
  const TrovefileRecordStruct* record = archive.Get_Record(index);
  if (record == nullptr) return nullptr;
  const uint8_t* image = nullptr;
  // An archive opened as an image already has the data in memory, while a streamed one loads it
  // for this call. In any other load mode the result is null.
  if (archive.Get_Load_Mode() == TROVEFILE_LOAD_IMAGE)
    image = archive.Get_Data_Image(index);
  else if (archive.Get_Load_Mode() == TROVEFILE_LOAD_STREAM)
    image = archive.Load_Data_Image(index);
  // The size is written only on success. Callers that need a defined value after a failure must
  // set it beforehand, as Subfile_Find_Data_Image does.
  if (image != nullptr) size = record->Size;
  return image;
}

// The image goes back to the archive it came from, so the id must be the one used to get it. An
// unknown id gives false.
bool TrovefileManagerClass::Free_Data_Image(int32_t id, const uint8_t* image) {
  ManagerLockClass lock(*this);
  TrovefileEntryStruct* entry = Find_Entry_By_ID_Locked(id);
  return entry != nullptr && entry->Archive.Free_Data_Image(image);
}

const uint8_t* TrovefileManagerClass::Subfile_Find_Data_Image(int32_t id, const char* name,
                                                              uint32_t& size, int32_t& index) {
  size = 0;
  index = -1;
  if (name == nullptr) return nullptr;
  return Subfile_Find_Data_Image(id, KW_string(name), size, index);
}

const uint8_t* TrovefileManagerClass::Subfile_Find_Data_Image(int32_t id, const KW_string& name,
                                                              uint32_t& size, int32_t& index) {
  size = 0;
  index = -1;
  ManagerLockClass lock(*this);
  TrovefileEntryStruct* entry = Find_Entry_By_ID_Locked(id);
  if (entry == nullptr) return nullptr;
  index = entry->Archive.Find_Subfile_Index(name);
  if (index == -1) return nullptr;
  // The index stays set when no image can be had, so a caller can tell a sub-file without an image
  // (index set, null result) from one that was not found (index -1).
  const uint8_t* image = Get_Data_Image(id, index, size);
  // The CRC runs over the whole image, so that cost is paid only when debug printing is on.
  if (image != nullptr && Get_Debug_Print_Flag()) {
    const TrovefileRecordStruct* record = entry->Archive.Get_Record(index);
    Debug_Printf("[%s] Index [%u] Name [%s] File Name CRC [%u] File Data CRC [%u] Bytes Read [%u]\n",
                 "TrovefileManagerClass::Subfile_Find_Data_Image", uint32_t(index), name.c_str(),
                 record->CRC, CRC_Memory(image, size, 0), size);
  }
  return image;
}

// ------------------------------------------------------------------------------------
// Sub-files

bool TrovefileManagerClass::Is_Searchable(const TrovefileEntryStruct& entry, const KW_string& name,
                                          bool honour_registered_only) {
  // Private archives take no part in name searches, not even when Open_Subfile is given their id.
  // They remain reachable through the calls that take an id and an index.
  if (entry.Private != 0) return false;
  // Archives loaded from a directory list are limited to registered names, but only for callers
  // that ask for this: Open_Subfile does, Is_Subfile_Encrypted does not.
  if (!honour_registered_only || RegisteredOnlyIDs.count(entry.ID) == 0) return true;
  return Is_Loose_File_Registered(name);
}

int32_t TrovefileManagerClass::Find_Named_Subfile(TrovefileEntryStruct& entry, const KW_string& name) {
  const int32_t index = entry.Archive.Find_Subfile_Index(name);
  if (index == -1) return -1;
  KW_string stored;
  entry.Archive.Get_Subfile_Name(index, stored);
  // A CRC hit is only the sub-file when the names agree (CRC-32 collides).
  return stored == Normalize_Subfile_Name(name) ? index : -1;
}

// Records the open sub-file under the handle the archive returned, which is the key for later
// reads, seeks and the close. The record keeps a bare pointer to the entry, which is why
// Destroy_Entry closes an archive's sub-files before the entry goes away.
int32_t TrovefileManagerClass::Open_Found_Subfile(const KW_string& name, TrovefileEntryStruct* entry,
                                                  int32_t index) {
  const int32_t handle = entry->Archive.Open_Subfile_File(index);
  if (handle == -1) return -1;
  OpenSubfileStruct subfile;
  subfile.Name = name;
  subfile.Handle = handle;
  subfile.Entry = entry;
  subfile.Index = index;
  OpenSubfiles[handle] = std::move(subfile);
  return handle;
}

int32_t TrovefileManagerClass::Open_Subfile(const char* name, int32_t archive_id) {
  if (name == nullptr) return -1;
  return Open_Subfile(KW_string(name), archive_id);
}

int32_t TrovefileManagerClass::Open_Subfile(const KW_string& name, int32_t archive_id) {
  if (name.empty()) return -1;
  ManagerLockClass lock(*this);
  if (Archives.empty()) return -1;
  // The id is a preference, not a limit. If that archive is unknown, not searchable or lacks the
  // name, the search goes on through all archives in list order.
  if (archive_id != -1) {
    TrovefileEntryStruct* entry = Find_Entry_By_ID_Locked(archive_id);
    if (entry != nullptr && Is_Searchable(*entry, name, true)) {
      const int32_t index = entry->Archive.Find_Subfile_Index(name);
      if (index != -1) return Open_Found_Subfile(name, entry, index);
    }
  }
  for (auto& entry : Archives) {
    if (!Is_Searchable(*entry, name, true)) continue;
    const int32_t index = Find_Named_Subfile(*entry, name);
    // The first archive holding the name decides. If opening fails there, the result is -1 and
    // later archives are not tried.
    if (index != -1) return Open_Found_Subfile(name, entry.get(), index);
  }
  return -1;
}

// The caller must hold the manager lock; the pointer is valid only until the handle is closed.
const OpenSubfileStruct* TrovefileManagerClass::Find_Open_Subfile(int32_t handle) {
  const auto found = OpenSubfiles.find(handle);
  return found == OpenSubfiles.end() ? nullptr : &found->second;
}

int32_t TrovefileManagerClass::Read_Subfile(int32_t handle, void* destination, int32_t length) {
  ManagerLockClass lock(*this);
  const OpenSubfileStruct* subfile = Find_Open_Subfile(handle);
  if (subfile == nullptr) return -1;
  TrovefileClass& archive = subfile->Entry->Archive;
  const TrovefileRecordStruct* record = archive.Get_Record(subfile->Index);
  if (record == nullptr) return -1;
  // Caps the request at the full size of the sub-file: with a size of 100, a request for 500
  // becomes 100. The current position plays no part here. The cast cannot overflow, because the
  // size is known to be smaller than a positive int32_t. Zero and negative lengths pass on
  // unchanged.
  if (length > 0 && uint32_t(length) > record->Size) length = int32_t(record->Size);
  return archive.Read_Subfile(subfile->Index, Get_Subfile_Object(handle), destination, length);
}

int32_t TrovefileManagerClass::Seek_Subfile(int32_t handle, int64_t offset, int32_t origin) {
  ManagerLockClass lock(*this);
  const OpenSubfileStruct* subfile = Find_Open_Subfile(handle);
  if (subfile == nullptr) return -1;
  return subfile->Entry->Archive.Seek_Subfile(subfile->Index, Get_Subfile_Object(handle), offset,
                                              origin);
}

// An unknown handle gives 0, the same as an empty sub-file; Is_Subfile_Handle tells them apart.
int32_t TrovefileManagerClass::Get_Subfile_Size(int32_t handle) {
  ManagerLockClass lock(*this);
  const OpenSubfileStruct* subfile = Find_Open_Subfile(handle);
  if (subfile == nullptr) return 0;
  const TrovefileRecordStruct* record = subfile->Entry->Archive.Get_Record(subfile->Index);
  return record == nullptr ? 0 : int32_t(record->Size);
}

bool TrovefileManagerClass::Close_Subfile(int32_t handle) {
  ManagerLockClass lock(*this);
  const auto found = OpenSubfiles.find(handle);
  if (found == OpenSubfiles.end()) return false;
  // The manager forgets the handle before its file object is closed, and a second close of the
  // same handle returns false.
  OpenSubfiles.erase(found);
  std::unique_ptr<FileClass> object = Take_Subfile_Object(handle);
  if (object) object->Close();
  return true;
}

bool TrovefileManagerClass::Is_Subfile_Handle(int32_t handle) {
  ManagerLockClass lock(*this);
  return OpenSubfiles.count(handle) != 0;
}

void TrovefileManagerClass::Close_Archive_Subfiles(TrovefileEntryStruct* entry) {
  ManagerLockClass lock(*this);
  for (auto it = OpenSubfiles.begin(); it != OpenSubfiles.end();) {
    if (it->second.Entry != entry) {
      ++it;
      continue;
    }
    // The object must be taken while the iterator still refers to this handle. The erase after it
    // supplies the next position, as the old iterator is then invalid.
    std::unique_ptr<FileClass> object = Take_Subfile_Object(it->first);
    if (object) object->Close();
    it = OpenSubfiles.erase(it);
  }
}

bool TrovefileManagerClass::Is_Subfile_Encrypted(const KW_string& name) {
  if (name.empty()) return false;
  ManagerLockClass lock(*this);
  for (auto& entry : Archives) {
    if (!Is_Searchable(*entry, name, false)) continue;
    const int32_t index = Find_Named_Subfile(*entry, name);
    if (index != -1) return entry->Archive.Is_Subfile_Encrypted(index);
  }
  return false;
}

// ------------------------------------------------------------------------------------
// Listing

std::unique_ptr<TrovefileSearchStruct> TrovefileManagerClass::Find_First(const char* pattern,
                                                                         FindFileDataStruct& data,
                                                                         bool include_disk) {
  if (pattern == nullptr) return nullptr;
  auto search = std::make_unique<TrovefileSearchStruct>();
  Split_Subfile_Path(pattern, search->Directory, search->Pattern);
  // The matcher takes the dot literally, so "*.*" would miss names without an extension such as
  // "README". As "*" it lists them too.
  if (search->Pattern == "*.*") search->Pattern = "*";
  search->IncludeDisk = include_disk;
  // Disk results come first, and their names go into Seen so that the archives do not list them
  // again. The archives are searched at once only when the disk has no match. A null result leaves
  // the caller nothing to close.
  if (include_disk && Find_First_File(pattern, data)) {
    search->DiskOpen = true;
    if (!Is_Dot_Entry(data.FileName))
      search->Seen.insert(Make_Subfile_Key(search->Directory, Upper_Ascii(data.FileName)));
    return search;
  }
  ManagerLockClass lock(*this);
  if (Search_Archives(*search, data)) return search;
  return nullptr;
}

// The caller must pass the same data structure on every call, because the running disk search
// continues from it.
bool TrovefileManagerClass::Find_Next(TrovefileSearchStruct* search, FindFileDataStruct& data) {
  if (search == nullptr) return false;
  if (search->DiskOpen) {
    if (Find_Next_File(data)) {
      if (!Is_Dot_Entry(data.FileName))
        search->Seen.insert(Make_Subfile_Key(search->Directory, Upper_Ascii(data.FileName)));
      return true;
    }
    ::Find_Close(data);
    search->DiskOpen = false;
    // Makes Search_Archives begin at the first archive, in this same call, so the caller notices
    // no break between disk and archive results. Seen is kept and still holds the disk names.
    search->InArchives = false;
  }
  ManagerLockClass lock(*this);
  return Search_Archives(*search, data);
}

bool TrovefileManagerClass::Find_Close(std::unique_ptr<TrovefileSearchStruct>& search,
                                       FindFileDataStruct& data) {
  if (!search) return false;
  // A search given up during its disk stage still owns an open disk search, which is closed
  // through the caller's data. The reset then makes a second call return false.
  if (search->DiskOpen) ::Find_Close(data);
  search.reset();
  return true;
}

// Continues a search from the archive id and record number saved in it. The list may change
// between calls, so no iterator is kept: if the saved archive has been removed, the lookup reaches
// the end and the search is over. The caller must hold the manager lock.
bool TrovefileManagerClass::Search_Archives(TrovefileSearchStruct& search, FindFileDataStruct& data) {
  auto it = Archives.begin();
  if (!search.InArchives) {
    search.InArchives = true;
    search.Record = 0;
  } else {
    it = std::find_if(Archives.begin(), Archives.end(),
                      [&search](const auto& entry) { return entry->ID == search.ArchiveID; });
  }
  // The record number goes back to 0 only when moving to the next archive, so a resumed search
  // keeps its place in the current one.
  for (; it != Archives.end(); ++it, search.Record = 0) {
    TrovefileEntryStruct& entry = **it;
    search.ArchiveID = entry.ID;
    if (entry.Private != 0) continue;
    const TrovefileClass& archive = entry.Archive;
    for (; search.Record < archive.Get_File_Count(); ++search.Record) {
      const TrovefileRecordStruct* record = archive.Get_Record(int32_t(search.Record));
      const KW_string& stored = archive.Get_Names()[record->NameIndex];
      KW_string subfolder;
      if (Get_Subfolder_After_Prefix(stored, search.Directory, subfolder)) {
        // Each sub-directory once, however many names lie below it.
        const bool first_time = search.Seen.insert(Make_Subfile_Key(search.Directory, subfolder)).second;
        if (first_time && Wildcard_Match_File_Name(subfolder, search.Pattern)) {
          Fill_Find_Data(data, subfolder, true, 0);
          // Step past this record before returning, or the next call would begin by examining it
          // again.
          ++search.Record;
          return true;
        }
        continue;
      }
      KW_string directory;
      KW_string file;
      Split_Subfile_Path(stored, directory, file);
      if (directory != search.Directory || !Wildcard_Match_File_Name(file, search.Pattern)) continue;
      // When several archives hold the same name, the first in list order is reported, with its
      // size, and the others are skipped.
      if (!search.Seen.insert(Make_Subfile_Key(directory, file)).second) continue;
      Fill_Find_Data(data, file, false, record->Size);
      ++search.Record;
      return true;
    }
  }
  return false;
}

// Finds or makes the node for one path part. Nodes refer to each other by index, which stays right
// as Nodes grows; the new index is the size before the append.
uint32_t TrovefileListingClass::Child(uint32_t node, const KW_string& part) {
  const auto found = Nodes[node].Children.find(part);
  if (found != Nodes[node].Children.end()) return found->second;
  const uint32_t child = uint32_t(Nodes.size());
  Nodes[node].Children.emplace(part, child);
  Nodes.emplace_back();
  return child;
}

// Takes a path relative to the top and makes the nodes that are lacking. An empty path is node 0,
// the top itself; "ART\UI" steps from node 0 to "ART" and from there to "UI".
uint32_t TrovefileListingClass::Node(const KW_string& directory) {
  uint32_t node = 0;
  for (size_t start = 0; !directory.empty();) {
    const size_t end = directory.find('\\', start);
    node = Child(node, directory.substr(start, end == KW_string::npos ? KW_string::npos : end - start));
    if (end == KW_string::npos) break;
    start = end + 1;
  }
  return node;
}

// Passing the name through Fill_Find_Data cuts it to the length a search would report, so both
// ways of listing give the same text.
void TrovefileListingClass::Add(uint32_t node, const KW_string& name, bool directory) {
  FindFileDataStruct data;
  Fill_Find_Data(data, name, directory, 0);
  Nodes[node].Entries.push_back({data.FileName, directory});
}

// An empty top holds every directory. A top of "DATA" holds "DATA" and "DATA\ART" but not
// "DATABASE", because a separator must follow the prefix.
bool TrovefileListingClass::Holds(const KW_string& directory) const {
  return Top.empty() || directory == Top ||
         (directory.size() > Top.size() && directory[Top.size()] == '\\' && directory.compare(0, Top.size(), Top) == 0);
}

// Tells whether the listing can answer for the pattern's directory. Find returns null both for a
// directory outside the top and for one without entries; this separates the two.
bool TrovefileListingClass::Covers(const char* pattern) const {
  if (pattern == nullptr) return false;
  KW_string directory;
  KW_string file;
  Split_Subfile_Path(pattern, directory, file);
  return Holds(directory);
}

// Only the directory of the pattern is used. The entries come back unfiltered, so the caller still
// has to match the names against the file part.
const std::vector<TrovefileListingClass::EntryStruct>* TrovefileListingClass::Find(const char* pattern) const {
  if (pattern == nullptr) return nullptr;
  KW_string directory;
  KW_string file;
  Split_Subfile_Path(pattern, directory, file);
  if (!Holds(directory)) return nullptr;
  // As Node, making none: the parts below the top.
  size_t node = 0;
  // With top "DATA", the directory "DATA\ART\UI" leaves "ART\UI", walked in two steps from node 0.
  const KW_string below = directory == Top ? KW_string() : directory.substr(Top.empty() ? 0 : Top.size() + 1);
  for (size_t start = 0; !below.empty();) {
    const size_t end = below.find('\\', start);
    const auto found = Nodes[node].Children.find(below.substr(start, end == KW_string::npos ? KW_string::npos : end - start));
    if (found == Nodes[node].Children.end()) return nullptr;
    node = found->second;
    if (end == KW_string::npos) break;
    start = end + 1;
  }
  return Nodes[node].Entries.empty() ? nullptr : &Nodes[node].Entries;
}

// Collects in one pass, under one lock, what separate archive searches for "*" would find in the
// pattern's directory and in each directory below it. Disk files are not included, and later
// mounts or removals do not change the result.
TrovefileListingClass TrovefileManagerClass::List_Archive_Directories(const char* pattern) {
  TrovefileListingClass listing;
  KW_string file;
  Split_Subfile_Path(pattern != nullptr ? pattern : "", listing.Top, file);
  const KW_string& top = listing.Top;
  const KW_string any = "*";
  ManagerLockClass lock(*this);
  std::vector<uint32_t> folder_nodes;
  // A sub-directory found in the directory of `node`, as a search of it finds it.
  auto add_folder = [&](uint32_t node, const KW_string& subfolder) {
    folder_nodes.push_back(node);
    const bool first_time = listing.Nodes[node].Seen.insert(subfolder).second;
    if (first_time && Wildcard_Match_File_Name(subfolder, any)) listing.Add(node, subfolder, true);
  };
  for (const auto& entry : Archives) {
    if (entry->Private != 0) continue;
    const TrovefileClass& archive = entry->Archive;
    for (uint32_t r = 0; r < archive.Get_File_Count(); ++r) {
      const TrovefileRecordStruct* record = archive.Get_Record(int32_t(r));
      const KW_string& stored = archive.Get_Names()[record->NameIndex];
      // Each directory at or below the top that a search finds this record's
      // sub-directory in, as Get_Subfolder_After_Prefix answers it for each at once: the
      // part after the top, and after each further "\\" the part up to the next "\\".
      folder_nodes.clear();
      const bool below = top.empty() || (stored.size() > top.size() && stored[top.size()] == '\\' &&
                                         stored.compare(0, top.size(), top) == 0);
      if (below) {
        // For "DATA\ART\UI\X.TGA" and top "DATA", start is 5 and the first separator is at 8, so
        // "ART" is added to node 0. The loop then moves to the node of "ART" and adds "UI" there;
        // on its second round it enters "UI", finds no further separator and adds no folder.
        size_t start = top.empty() ? 0 : top.size() + 1;
        uint32_t node = 0;
        const size_t first = stored.find('\\', start);
        if (first != KW_string::npos && first != start) add_folder(0, stored.substr(start, first - start));
        for (;;) {
          const size_t end = stored.find('\\', start);
          if (end == KW_string::npos) break;
          const size_t next = end + 1 < stored.size() ? stored.find('\\', end + 1) : KW_string::npos;
          node = listing.Child(node, stored.substr(start, end - start));
          // An empty part between two separators gets a node but no folder entry, just as
          // Get_Subfolder_After_Prefix refuses an empty part.
          if (next != KW_string::npos && next != end + 1) add_folder(node, stored.substr(end + 1, next - end - 1));
          start = end + 1;
        }
      }
      KW_string directory;
      Split_Subfile_Path(stored, directory, file);
      if (!listing.Holds(directory)) continue;
      const uint32_t file_node = listing.Node(directory == top ? KW_string() : directory.substr(top.empty() ? 0 : top.size() + 1));
      // Matches the continue in Search_Archives: a record that counted as a sub-directory in some
      // directory is not listed there as a file too.
      if (std::find(folder_nodes.begin(), folder_nodes.end(), file_node) != folder_nodes.end()) continue;
      // Against "*" this turns away only an empty file name, for which the match loop does not run
      // and the pattern is left unused.
      if (!Wildcard_Match_File_Name(file, any)) continue;
      if (listing.Nodes[file_node].Seen.insert(file).second) listing.Add(file_node, file, false);
    }
  }
  // Seen serves only to build the listing. Swapping with an empty set gives its memory back, which
  // clear need not do.
  for (auto& node : listing.Nodes) std::unordered_set<KW_string>().swap(node.Seen);
  return listing;
}

size_t TrovefileManagerClass::Get_Archive_Count() {
  ManagerLockClass lock(*this);
  return Archives.size();
}

size_t TrovefileManagerClass::Get_Open_Subfile_Count() {
  ManagerLockClass lock(*this);
  return OpenSubfiles.size();
}

bool TrovefileManagerClass::Is_Registered_Only(int32_t id) {
  ManagerLockClass lock(*this);
  return RegisteredOnlyIDs.count(id) != 0;
}

// ------------------------------------------------------------------------------------

bool Wildcard_Match_File_Name(const KW_string& path, const KW_string& pattern) {
  // Only the part after the last separator is matched, and letters are compared with their case.
  // Callers therefore need the name and the pattern in the same case.
  const size_t slash = path.rfind('\\');
  const KW_string name = slash == KW_string::npos ? path : path.substr(slash + 1);
  size_t p = 0;
  size_t n = 0;
  bool star = false;
  while (p < pattern.size() && n < name.size()) {
    const char c = pattern[p];
    if (c == '*') {
      star = true;
      ++p;
    } else if (c == '?') {
      ++n;
      ++p;
    } else if (star) {
      // After a star, the literal characters up to the next wildcard are searched for as one
      // block. For "*.XML" and "FILE.XML" the block ".XML" is found at 4, which moves n to 8 and p
      // to 5, the end of both.
      size_t run_end = pattern.find_first_of("*?", p);
      if (run_end == KW_string::npos) run_end = pattern.size();
      const KW_string run = pattern.substr(p, run_end - p);
      const size_t found = name.find(run, n);
      if (found == KW_string::npos) return false;
      n = found + run.size();
      p = run_end;
      star = false;
    } else {
      if (c != name[n]) return false;
      ++n;
      ++p;
    }
  }
  // A star still pending at the end accepts whatever is left of the name: "FILE*" matches
  // "FILE.TXT" although n stops at 4. Without one, the name must be used up as well.
  return p == pattern.size() && (star || n == name.size());
}
