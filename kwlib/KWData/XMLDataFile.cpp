#include "KWData/XMLDataFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "KWCore/InlineUtils.h"
#include "KWCore/LibraryInit.h"
#include "KWFile/FileClass.h"
#include "KWFile/TrovefileManager.h"
#include "KWFile/XMLParser.h"
#include "platform/Files.h"
#include "platform/Messages.h"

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

bool Is_Link(const KW_string& path) {
  KW_string disk = path;
  std::replace(disk.begin(), disk.end(), '\\', '/');
  while (disk.size() > 1 && disk.back() == '/') disk.pop_back();
  struct stat info;
  return lstat(disk.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool Is_Dot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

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

bool Collect_Folders(const char* folder, std::vector<KW_string>& out) {
  if (folder == nullptr) return false;
  out.push_back(folder);
  const KW_string pattern = KW_string(folder) + "*.*";
  FindFileDataStruct data;
  std::vector<KW_string> subfolders;
  auto visit = [&] {
    if (data.IsDirectory && !Is_Dot(data.FileName)) {
      const KW_string path = KW_string(folder) + data.FileName + "\\";
      if (!Is_Link(path)) subfolders.push_back(path);
    }
  };
  bool answer = false;
  if (TheTrovefileManager != nullptr) {
    auto search = TheTrovefileManager->Find_First(pattern.c_str(), data, true);
    for (bool more = search != nullptr; more; more = TheTrovefileManager->Find_Next(search.get(), data))
      visit();
    answer = TheTrovefileManager->Find_Close(search, data);
  } else {
    for (bool more = Find_First_File(pattern.c_str(), data); more; more = Find_Next_File(data)) {
      visit();
      answer = true;
    }
    Find_Close(data);
  }
  for (const KW_string& subfolder : subfolders) Collect_Folders(subfolder.c_str(), out);
  return answer;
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
