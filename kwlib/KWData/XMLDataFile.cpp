#include "KWData/XMLDataFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "KWCore/InlineUtils.h"
#include "KWCore/LibraryInit.h"
#include "KWFile/FileClass.h"
#include "KWFile/TrovefileManager.h"
#include "KWFile/XMLParser.h"
#include "platform/Files.h"
#include "platform/MemoryHelpers.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "platform/ScopedDir.h"
#include "platform/ScopedFd.h"

#define DATA_FILE_TRACE(...)                               \
  do {                                                     \
    if (Get_Debug_Print_Flag()) Debug_Printf(__VA_ARGS__); \
  } while (0)

namespace {

// The last-write time of the file as FileClass opens it; false when it does not open.
bool Read_Write_Time(const KW_string& name, uint64_t& time) {
  FileClass file;
  if (!file.Open(name, FileClass::MODE_READ)) return false;
  time = file.Get_Last_Write_Time();
  file.Close();
  return true;
}

bool Is_Dot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Folders below the one a collection starts from are opened one name at a time from
// their parent's descriptor, never through a link, and listed from their own
// descriptor: a folder swapped for a link after its parent was listed is not opened,
// so nothing outside the tree is listed.
constexpr int FOLDER_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

CollectFoldersHook Collect_Hook = nullptr;
void* Collect_Hook_Context = nullptr;

struct SubfolderStruct {
  KW_string Name;
  bool On_Disk;
};

KW_string Upper_Name(const char* name) {
  KW_string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = char(c - ('a' - 'A'));
  }
  return upper;
}

struct DiskEntryStruct {
  KW_string Name;
  bool Is_Folder;
};

// The entries of the folder open as `fd` that match `pattern`, in the order a search
// hands them out (without case, then by bytes), "." and ".." left out; a link is never
// a folder. `any` tells whether anything matched, those two included, as a search of
// the folder would.
std::vector<DiskEntryStruct> List_Disk_Folder(int fd, const char* pattern, bool& any) {
  any = false;
  std::vector<DiskEntryStruct> entries;
  // The stream takes its own descriptor; `fd` stays the caller's.
  const int listing = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ScopedDir dir(listing >= 0 ? fdopendir(listing) : nullptr);
  if (!dir) {
    if (listing >= 0) close(listing);
    return entries;
  }
  while (const dirent* entry = readdir(dir.get())) {
    // A name holding '\\' would read as several components once joined to its folder
    // (one named "..\\.." as two levels up): as if it were not there.
    if (std::strchr(entry->d_name, '\\') != nullptr) continue;
    if (!File_Name_Matches_Pattern(entry->d_name, pattern)) continue;
    any = true;
    if (Is_Dot(entry->d_name)) continue;
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_folder = fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back({entry->d_name, is_folder});
  }
  std::sort(entries.begin(), entries.end(), [](const DiskEntryStruct& a, const DiskEntryStruct& b) {
    const int order = Compare_Strings_No_Case(a.Name.c_str(), b.Name.c_str());
    return order != 0 ? order < 0 : a.Name < b.Name;
  });
  return entries;
}

// Appends `folder` and, depth first, its subfolders: those on disk below `fd` (-1: the
// folder has no disk side), then those only the archives hold. The archives' side comes
// from `listing`, made once per collection, so each folder costs what it holds, not a
// walk over every archive record; for another pattern than "*.*" (a folder a caller
// names without its closing separator), or a folder the listing does not cover, a search
// gives it. The answer is the search's: whether
// anything matched `pattern` there.
bool Collect_Folder(const KW_string& folder, int fd, const char* pattern, const TrovefileListingClass* listing,
                    std::vector<KW_string>& out) {
  out.push_back(folder);
  std::vector<SubfolderStruct> subfolders;
  // A name the disk holds hides the archives' entry of that name, as in a search.
  std::unordered_set<KW_string> seen;
  bool answer = false;
  if (fd >= 0) {
    for (DiskEntryStruct& entry : List_Disk_Folder(fd, pattern, answer)) {
      seen.insert(Upper_Name(entry.Name.c_str()));
      if (entry.Is_Folder) subfolders.push_back({std::move(entry.Name), true});
    }
  }
  const KW_string listed_pattern = folder + pattern;
  if (listing != nullptr && std::strcmp(pattern, "*.*") == 0 && listing->Covers(listed_pattern.c_str())) {
    const KW_string& search_pattern = listed_pattern;
    if (const auto* entries = listing->Find(search_pattern.c_str())) {
      answer = true;
      for (const TrovefileListingClass::EntryStruct& entry : *entries) {
        if (Is_Dot(entry.Name.c_str()) || !seen.insert(Upper_Name(entry.Name.c_str())).second) continue;
        if (entry.IsDirectory) subfolders.push_back({entry.Name, false});
      }
    }
  } else if (TheTrovefileManager != nullptr) {
    const KW_string search_pattern = folder + pattern;
    FindFileDataStruct data;
    auto search = TheTrovefileManager->Find_First(search_pattern.c_str(), data, false);
    for (bool more = search != nullptr; more; more = TheTrovefileManager->Find_Next(search.get(), data)) {
      if (Is_Dot(data.FileName) || !seen.insert(Upper_Name(data.FileName)).second) continue;
      if (data.IsDirectory) subfolders.push_back({data.FileName, false});
    }
    answer = TheTrovefileManager->Find_Close(search, data) || answer;
  }
  if (Collect_Hook != nullptr) Collect_Hook(Collect_Hook_Context, folder);
  for (const SubfolderStruct& subfolder : subfolders) {
    const KW_string path = folder + subfolder.Name + "\\";
    int child = -1;
    // A folder a search could not name is not listed on disk, as before.
    if (subfolder.On_Disk && Is_Path_Length_Valid((path + "*.*").c_str())) {
      // wait: none, a folder opened non-blocking
      child = openat(fd, subfolder.Name.c_str(), FOLDER_OPEN_FLAGS);
      // Gone, or a link now: left out, never followed.
      if (child < 0) continue;
    }
    ScopedFd child_fd(child);
    Collect_Folder(path, child_fd.Get(), "*.*", listing, out);
  }
  return answer;
}

}  // namespace

// ConstantsBaseClass ----------------------------------------------------------------------

bool ConstantsBaseClass::Load(const KW_string& name) {
  File_Time = 0;
  Loaded = false;
  Reset();
  XMLParserClass parser(false);
  if (parser.Load_File(name, true) < 0) {
    DATA_FILE_TRACE("Error - can't open XML file %s\n", name.c_str());
    return false;
  }
  uint64_t time = 0;
  if (Read_Write_Time(name, time)) File_Time = time;
  if (!Parse(parser.Get_Current_Node(), nullptr, nullptr)) {
    DATA_FILE_TRACE("Error: ConstantsBaseClass failed to load from XML file %s\n", name.c_str());
    return false;
  }
  Loaded = true;
  File_Name = name;
  After_Load();
  return true;
}

void ConstantsBaseClass::Hot_Reload() {
  if (!Loaded) return;
  uint64_t time = 0;
  if (!Read_Write_Time(File_Name, time)) return;
  if (time != File_Time) {
    DATA_FILE_TRACE("Hot reloading ConstantsBaseClass - %s\n", File_Name.c_str());
    const KW_string name = File_Name;
    Load(name);
    After_Reload();
  } else {
    DATA_FILE_TRACE("Skipping hot reloading ConstantsBaseClass - %s (no changes in XML file)\n",
                    File_Name.c_str());
  }
}

// XMLDataFileClass ------------------------------------------------------------------------

bool XMLDataFileClass::Load(const KW_string& name) {
  Reset();
  Loaded = false;
  auto parser = std::make_unique<XMLParserClass>(false);
  FileClass file;
  const int32_t result = file.Open(name, FileClass::MODE_READ)
                             ? parser->Load_From_File(&file, true)
                             : XML_ERROR_SYNTAX;
  file.Close();
  if (result < 0) return false;
  uint64_t time = 0;
  File_Time = Read_Write_Time(name, time) ? time : 0;
  if (!Parse(parser->Get_Current_Node(), nullptr, nullptr)) return false;
  Loaded = true;
  File_Name = name;
  return true;
}

bool XMLDataFileClass::Reload_If_Changed() {
  if (!Is_Loaded()) return false;
  uint64_t time = 0;
  if (!Read_Write_Time(File_Name, time) || time == File_Time) return false;
  Reset_Data();
  const KW_string name = File_Name;
  return Load(name);
}

// File lists and folders --------------------------------------------------------------------

bool Read_XML_File_List(const KW_string& list_name, std::vector<KW_string>& out) {
  if (!Does_File_Exist(list_name)) return false;
  XMLParserClass parser(false);
  const int32_t result = parser.Load_File(list_name, true);
  out.clear();
  if (result < 0) return false;
  for (XMLNodeClass* node = parser.Get_Current_Node(); node != nullptr;) {
    const char* name = node->Get_Name();
    const char* text = node->Get_Value();
    if (name != nullptr && std::strcmp(name, "File") == 0) {
      const KW_string entry = text != nullptr ? text : "";
      char path[1024];
      if (!Climbs_Above_Start(KW_string(XML_FILE_LIST_FOLDER) + "\\" + entry) &&
          Make_Path(path, sizeof path, nullptr, XML_FILE_LIST_FOLDER, entry.c_str(), nullptr) == 0) {
        FileClass file;
        if (file.Open(path, FileClass::MODE_READ)) out.push_back(path);
      }
    }
    XMLNodeClass* parent = node->Get_Parent();
    const int32_t next = node->Get_Index() + 1;
    node = parent != nullptr && next < parent->Get_Child_Count() ? parent->Get_Child(next) : nullptr;
  }
  return !out.empty();
}

void Set_Collect_Folders_Hook(CollectFoldersHook hook, void* context) {
  Collect_Hook = hook;
  Collect_Hook_Context = context;
}

bool Collect_Folders(const char* folder, std::vector<KW_string>& out) {
  if (folder == nullptr) return false;
  // The folder the caller names is opened as named, through links too; only what
  // lies below it is reached through descriptors.
  const KW_string pattern = KW_string(folder) + "*.*";
  const KW_string system_pattern = To_System_Path(pattern.c_str());
  const size_t slash = system_pattern.find_last_of('/');
  const KW_string last = slash == KW_string::npos ? system_pattern : system_pattern.substr(slash + 1);
  int fd = -1;
  if (Is_Path_Length_Valid(pattern.c_str())) {
    const KW_string disk = slash == KW_string::npos
                               ? KW_string(".")
                               : Resolve_Path(system_pattern.substr(0, slash + 1).c_str());
    // wait: none, a folder opened non-blocking
    if (!disk.empty()) fd = open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  }
  ScopedFd root(fd);
  std::optional<TrovefileListingClass> listing;
  if (TheTrovefileManager != nullptr) listing = TheTrovefileManager->List_Archive_Directories(pattern.c_str());
  return Collect_Folder(folder, root.Get(), last.c_str(), listing ? &*listing : nullptr, out);
}

// ReferenceManagerClass ---------------------------------------------------------------------

ReferenceManagerClass* ReferenceManagerClass::Get_Instance() {
  return SingletonClass<ReferenceManagerClass>::Create_Instance();
}

bool ReferenceManagerClass::Has_Instance() {
  return SingletonClass<ReferenceManagerClass>::Has_Instance();
}

void ReferenceManagerClass::Destroy_Instance() {
  SingletonClass<ReferenceManagerClass>::Destroy_Instance();
}

void ReferenceManagerClass::Add_Object(const KW_string& name, void* object) { Objects[name] = object; }

void* ReferenceManagerClass::Find_Object(const KW_string& name) const {
  const auto found = Objects.find(name);
  return found != Objects.end() ? found->second : nullptr;
}

void ReferenceManagerClass::Add_Fixup(ReferenceFixupClass* fixup) {
  if (fixup != nullptr) Fixups.push_back(fixup);
}

void ReferenceManagerClass::Process_Fixups(bool last_pass, bool allow_reload) {
  Allow_Reload = allow_reload;
  // By index: a Resolve may add fix-ups (the list may reallocate). Those added during
  // the pass are not asked in it and stay for the next one, whatever this pass drops.
  const size_t listed = Fixups.size();
  std::vector<ReferenceFixupClass*> kept;
  kept.reserve(listed);
  for (size_t i = 0; i < listed; ++i) {
    ReferenceFixupClass* fixup = Fixups[i];
    if (!fixup->Resolve(last_pass) || Allow_Reload) kept.push_back(fixup);
  }
  DATA_FILE_TRACE("ReferenceFixupList size = %u. allow_reload is %s", uint32_t(kept.size()),
                  Allow_Reload ? "On" : "Off");
  if (last_pass && !Allow_Reload) kept.clear();
  kept.insert(kept.end(), Fixups.begin() + std::ptrdiff_t(listed), Fixups.end());
  Fixups = std::move(kept);
}

void ReferenceManagerClass::Add_Pending(std::unique_ptr<PendingTaskClass> task) {
  if (task) Pending.push_back(std::move(task));
}

bool ReferenceManagerClass::Run_Pending() {
  bool answer = true;
  for (const auto& task : Pending) answer = task->Run() && answer;
  Pending.clear();
  return answer;
}

void Process_Reference_Fixups(bool last_pass, bool allow_reload) {
  if (ReferenceManagerClass::Has_Instance())
    ReferenceManagerClass::Get_Instance()->Process_Fixups(last_pass, allow_reload);
}
