// XML-backed data objects, file lists, folder collection and reference fix-ups.
//
// ConstantsBaseClass and XMLDataFileClass load themselves from one XML file (through
// FileClass: disk or a mounted archive) and remember the file's last-write time; a hot
// reload loads the file again when that time changed. A derived class turns the tree
// into values in Parse (the parser and its tree are gone after the load). A failed
// load, also a failed reload, leaves the object unloaded. Sub-files of archives have
// no write time and are never reloaded.
//
// Read_XML_File_List reads a list of <File> entries naming files under ".\Data\XML";
// Collect_Folders lists a folder and its subfolders depth first (links to folders are
// not followed, also one that replaces a folder while the collection runs).
// ReferenceManagerClass resolves references between loaded objects: named objects,
// fix-ups (not owned, kept in insertion order) and pending tasks (owned).
//
// Thread safety: none; loading and fix-ups run on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/Types.h"

class XMLNodeClass;

class ConstantsBaseClass {
 public:
  ConstantsBaseClass() = default;
  virtual ~ConstantsBaseClass() = default;
  ConstantsBaseClass(const ConstantsBaseClass&) = delete;
  ConstantsBaseClass& operator=(const ConstantsBaseClass&) = delete;

  virtual void After_Reload() {}
  virtual void After_Load() {}
  virtual bool Parse(XMLNodeClass* node, void* unused1, void* unused2) = 0;
  // Called before every load.
  virtual void Reset() {}

  bool Load(const KW_string& name);
  // Loads File_Name again when its last-write time changed.
  void Hot_Reload();

  bool Is_Loaded() const { return Loaded; }
  uint64_t Get_File_Time() const { return File_Time; }
  const KW_string& Get_File_Name() const { return File_Name; }

 private:
  uint32_t Reserved = 0;
  bool Loaded = false;
  uint64_t File_Time = 0;
  KW_string File_Name;
};

class XMLDataFileClass {
 public:
  XMLDataFileClass() = default;
  virtual ~XMLDataFileClass() = default;
  XMLDataFileClass(const XMLDataFileClass&) = delete;
  XMLDataFileClass& operator=(const XMLDataFileClass&) = delete;

  virtual bool Parse(XMLNodeClass* node, void* unused1, void* unused2) = 0;
  virtual bool Load(const KW_string& name);
  virtual void Reset_Data() { Reset(); }
  virtual void Reset() { Loaded = false; }
  // Reset_Data and Load again when the file's last-write time changed; false when not
  // loaded, the file does not open, nothing changed or the load failed.
  virtual bool Reload_If_Changed();
  virtual bool Is_Loaded() const { return Loaded; }
  virtual uint64_t Get_File_Time() const { return File_Time; }
  const KW_string& Get_File_Name() const { return File_Name; }

 private:
  uint32_t Reserved = 0;
  bool Loaded = false;
  uint64_t File_Time = 0;
  KW_string File_Name;
};

// The folder of file-list entries.
inline constexpr char XML_FILE_LIST_FOLDER[] = ".\\Data\\XML";

// out = the paths of the list's <File> entries that open; entries whose ".." climbs
// above the working folder are passed over. True when out holds a path.
bool Read_XML_File_List(const KW_string& list_name, std::vector<KW_string>& out);
// Appends folder (which ends with a separator) and, depth first, every subfolder.
// The folder itself is opened as named; each folder below it is opened from its
// parent's descriptor without following a link and listed from its own descriptor,
// so a folder that is, or becomes, a link is left out and nothing outside is listed. A
// folder whose name on disk holds '\' is left out too: joined to its parent's path it
// would read as several components (one named "..\.." as two levels up).
bool Collect_Folders(const char* folder, std::vector<KW_string>& out);
// Test hook: called with each folder Collect_Folders appends, once it is listed and
// before its subfolders are opened. Null: none. Set it while no collection runs.
using CollectFoldersHook = void (*)(void* context, const KW_string& folder);
void Set_Collect_Folders_Hook(CollectFoldersHook hook, void* context);

class ReferenceFixupClass {
 public:
  virtual ~ReferenceFixupClass() = default;
  // True when the references are resolved.
  virtual bool Resolve(bool last_pass) = 0;
};

class PendingTaskClass {
 public:
  virtual ~PendingTaskClass() = default;
  virtual bool Run() = 0;
};

class ReferenceManagerClass {
 public:
  // Created on demand; the exit-time singleton list destroys it.
  static ReferenceManagerClass* Get_Instance();
  static bool Has_Instance();
  static void Destroy_Instance();

  void Add_Object(const KW_string& name, void* object);
  void* Find_Object(const KW_string& name) const;
  // The fix-up stays the caller's.
  void Add_Fixup(ReferenceFixupClass* fixup);
  size_t Get_Fixup_Count() const { return Fixups.size(); }
  // Asks every fix-up to resolve; resolved ones leave the list unless reloads are
  // allowed; a last pass without reloads drops every fix-up it asked. A fix-up added
  // during the pass (by a Resolve) is not asked in it and is kept for the next pass.
  void Process_Fixups(bool last_pass, bool allow_reload);
  void Add_Pending(std::unique_ptr<PendingTaskClass> task);
  // Runs every task (all of them, whatever the answers), frees them; the AND of the
  // answers (true for none).
  bool Run_Pending();
  bool Get_Allow_Reload() const { return Allow_Reload; }

 private:
  template <typename T>
  friend class SingletonClass;
  ReferenceManagerClass() = default;

  std::unordered_map<KW_string, void*> Objects;
  std::vector<ReferenceFixupClass*> Fixups;
  bool Allow_Reload = false;
  std::vector<std::unique_ptr<PendingTaskClass>> Pending;
};

// Process_Fixups on the process-wide manager; nothing when there is none.
void Process_Reference_Fixups(bool last_pass, bool allow_reload);
