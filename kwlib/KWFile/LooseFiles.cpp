/*
 * Keeps the registry of loose files and folders, the data paths and the cache of file images, and
 * offers them to FileClass together with the archive manager's subfiles. FileClass reaches them
 * through one source object, which Install_File_Sources registers once; the accessors of the
 * shared state call it first, so it is in place even when another static initialiser gets here
 * early. Paths are cut by Split_Path and turned into keys: a file counts by name and extension, a
 * directory by its canonical folder. Registry, data paths and image cache have a lock each, while
 * DirectoryIndexClass keeps its listings per object and takes no lock.
 */
#include "KWFile/LooseFiles.h"

#include <atomic>
#include <cstring>

#include "KWCore/CRC.h"
#include "KWCore/StringUtils.h"
#include "KWFile/FileClass.h"
#include "KWFile/FileSources.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/Trovefile.h"
#include "KWFile/TrovefileManager.h"
#include "platform/CriticalSection.h"
#include "platform/Files.h"
#include "platform/ImmortalObject.h"
#include "platform/Paths.h"

namespace {

// The path splitter's part buffers hold 255 characters and a terminator.
constexpr size_t SPLIT_PART_LIMIT = 255;
// Text of this length or more is left as it is by Make_Upper_Case, so 1023 characters is the
// longest that is converted.
constexpr size_t UPPER_CASE_LIMIT = 1024;

// Files holds names with extension and no folder; Directories holds canonical folder texts. Lock
// guards both sets, so one look can consult the two together.
struct LooseFileRegistry {
  CriticalSectionClass Lock;
  std::unordered_set<KW_string> Files;
  std::unordered_set<KW_string> Directories;
};

// Never destroyed: threads still running at exit (a download) may register files.
LooseFileRegistry& Registry() {
  // The registry is created on first use, so registering from a static initialiser works whatever
  // the order of start-up.
  Install_File_Sources();
  static ImmortalObject<LooseFileRegistry> registry;
  return *registry;
}

// NotEmpty mirrors whether Paths has entries and is written under Lock; it lets Has_Data_Paths
// answer without taking the lock.
struct DataPathList {
  std::mutex Lock;
  std::vector<KW_string> Paths;
  std::atomic<bool> NotEmpty{false};
};

DataPathList& Data_Paths() {
  Install_File_Sources();
  static ImmortalObject<DataPathList> list;
  return *list;
}

// The rule starts on and the image cache off. Relaxed access is enough for both, because no other
// data is published through them.
std::atomic<bool> g_loose_file_rule{true};
std::atomic<bool> g_file_image_cache{false};

bool Is_Separator(char c) { return c == '\\' || c == '/'; }

// The registered-file key of a path: name + extension; empty when it does not split.
KW_string File_Key(const char* path) {
  // The folder is dropped: "Data\a.txt" and "x/a.txt" both give "a.txt", so registering one makes
  // the other count as loose too. The case of the path is kept.
  SplitPathStruct parts;
  if (!Split_Path(path, parts)) return KW_string();
  return parts.Name + parts.Extension;
}

// The canonical folder text of drive + folder; empty when there is none.
KW_string Folder_Key(const SplitPathStruct& parts) {
  const KW_string folder = parts.Drive + parts.Folder;
  // A bare file name has neither drive nor folder. The empty key stands for that and must not be
  // looked up as a directory.
  if (folder.empty()) return KW_string();
  return Canonicalize_Path(folder.c_str());
}

KW_string Directory_Key(const char* path) {
  // Split_Path takes what follows the last separator for a file name, so "Data\Text" without a
  // closing separator would lose "Text". Joining an empty name on serves to make the last part a
  // folder.
  const KW_string joined = Join_Path(path, "", '\\');
  SplitPathStruct parts;
  if (!Split_Path(joined.c_str(), parts)) return KW_string();
  return Folder_Key(parts);
}

KW_string Upper_Name(const KW_string& text) {
  KW_string out;
  String_To_Upper(out, text.c_str());
  return out;
}

}  // namespace

// ------------------------------------------------------------------------------------
// Paths

bool Split_Path(const char* path, SplitPathStruct& parts) {
  // Cleared before anything can fail, so callers that ignore the result see empty parts. The path
  // must not point into parts, since it is read after this.
  parts = SplitPathStruct();
  if (path == nullptr) return true;
  const KW_string text(path);
  size_t start = 0;
  SplitPathStruct split;
  // "C:\Data\a.b.txt" splits into "C:", "\Data\", "a.b" and ".txt". The four parts put together
  // give the path again.
  if (text.size() >= 2 && text[1] == ':') {
    split.Drive = text.substr(0, 2);
    start = 2;
  }
  size_t file_start = start;
  for (size_t i = start; i < text.size(); ++i)
    if (Is_Separator(text[i])) file_start = i + 1;
  split.Folder = text.substr(start, file_start - start);
  const KW_string file = text.substr(file_start);
  // Searching the file part alone keeps a dot in a folder name from counting. ".txt" has an empty
  // name and the extension ".txt"; "a." has the extension ".".
  const size_t dot = file.rfind('.');
  split.Name = dot == KW_string::npos ? file : file.substr(0, dot);
  split.Extension = dot == KW_string::npos ? KW_string() : file.substr(dot);
  // The limit holds for each part, not for the whole path: 255 characters pass, 256 fail.
  if (split.Folder.size() > SPLIT_PART_LIMIT || split.Name.size() > SPLIT_PART_LIMIT ||
      split.Extension.size() > SPLIT_PART_LIMIT)
    return false;
  parts = std::move(split);
  return true;
}

// Converts ASCII letters only, whatever the locale, so bytes of UTF-8 sequences stay intact.
void Make_Upper_Case(KW_string& text) {
  if (text.size() >= UPPER_CASE_LIMIT) return;
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
}

// ------------------------------------------------------------------------------------
// Registry of loose files

void Register_Loose_File(const char* path) {
  if (path == nullptr) return;
  const KW_string key = File_Key(path);
  // A path that ends in a separator, or does not split, names no file and is not stored.
  if (key.empty()) return;
  LooseFileRegistry& registry = Registry();
  CriticalSectionLockClass lock(registry.Lock);
  registry.Files.insert(key);
}

// There is no count: one call removes the name however often it was registered, and for every
// folder, as the key holds none. An unknown name changes nothing.
void Unregister_Loose_File(const char* path) {
  if (path == nullptr) return;
  const KW_string key = File_Key(path);
  LooseFileRegistry& registry = Registry();
  CriticalSectionLockClass lock(registry.Lock);
  registry.Files.erase(key);
}

// Covers files directly inside the folder; a subfolder has a key of its own and must be registered
// separately.
void Register_Loose_Directory(const char* path) {
  if (path == nullptr) return;
  const KW_string key = Directory_Key(path);
  if (key.empty()) return;
  LooseFileRegistry& registry = Registry();
  CriticalSectionLockClass lock(registry.Lock);
  registry.Directories.insert(key);
}

// Files registered by name stay registered, even when they lie in this folder.
void Unregister_Loose_Directory(const char* path) {
  if (path == nullptr) return;
  const KW_string key = Directory_Key(path);
  LooseFileRegistry& registry = Registry();
  CriticalSectionLockClass lock(registry.Lock);
  registry.Directories.erase(key);
}

namespace {

// Whether the registry counts a name in; the caller holds the registry's lock.
bool Is_Registered_Locked(const LooseFileRegistry& registry, const KW_string& folder, const KW_string& file) {
  // A registered folder counts for whatever file name is asked; failing that, the name counts in
  // whatever folder.
  if (!folder.empty() && registry.Directories.count(folder) != 0) return true;
  return !file.empty() && registry.Files.count(file) != 0;
}

}  // namespace

bool Is_Loose_File_Registered(const KW_string& name) {
  SplitPathStruct parts;
  // The result can be ignored: on failure the parts are empty, so both keys are empty and the
  // answer is false.
  Split_Path(name.c_str(), parts);
  const KW_string folder = Folder_Key(parts);
  const KW_string file = parts.Name + parts.Extension;
  LooseFileRegistry& registry = Registry();
  CriticalSectionLockClass lock(registry.Lock);
  return Is_Registered_Locked(registry, folder, file);
}

// Scoped registrations still alive are not told. When their destructors later erase a key that is
// gone, nothing happens.
void Clear_Loose_File_Registry() {
  LooseFileRegistry& registry = Registry();
  CriticalSectionLockClass lock(registry.Lock);
  registry.Files.clear();
  registry.Directories.clear();
}

LooseFileRegistrationClass::LooseFileRegistrationClass(const char* name)
    : Name(name == nullptr ? "" : name) {
  Register_If_Needed();
}

LooseFileRegistrationClass::LooseFileRegistrationClass(const KW_string& name) : Name(name) {
  Register_If_Needed();
}

LooseFileRegistrationClass::~LooseFileRegistrationClass() {
  // Only the object that put the name in takes it out, so a registration made earlier by someone
  // else survives this scope.
  if (RegisteredHere) Unregister_Loose_File(Name.c_str());
}

void LooseFileRegistrationClass::Register_If_Needed() {
  // The look and the registration are one step under the registry's lock: of scoped
  // registrations of one name made on several threads at once, one registers it and the
  // others find it registered, so no other one takes it away while that one lives.
  SplitPathStruct parts;
  Split_Path(Name.c_str(), parts);
  // The keys are worked out before the lock is taken, which keeps the locked part down to the look
  // and the insert.
  const KW_string folder = Folder_Key(parts);
  const KW_string file = parts.Name + parts.Extension;
  const KW_string key = File_Key(Name.c_str());
  LooseFileRegistry& registry = Registry();
  CriticalSectionLockClass lock(registry.Lock);
  RegisteredHere = !Is_Registered_Locked(registry, folder, file);
  // With an empty key nothing is inserted although RegisteredHere is true; the destructor then
  // erases an empty key, which is not in the set.
  if (RegisteredHere && !key.empty()) registry.Files.insert(key);
}

// ------------------------------------------------------------------------------------
// Data paths and switches

void Add_Data_Path(const KW_string& path) {
  // An empty path must not switch NotEmpty on.
  if (path.empty()) return;
  DataPathList& list = Data_Paths();
  std::lock_guard<std::mutex> lock(list.Lock);
  list.Paths.push_back(path);
  // Stored after the path is in the list; the release pairs with the acquire in Has_Data_Paths.
  list.NotEmpty.store(true, std::memory_order_release);
}

bool Has_Data_Paths() { return Data_Paths().NotEmpty.load(std::memory_order_acquire); }

void Clear_Data_Paths() {
  DataPathList& list = Data_Paths();
  std::lock_guard<std::mutex> lock(list.Lock);
  list.Paths.clear();
  list.NotEmpty.store(false, std::memory_order_release);
}

void Set_Loose_File_Rule(bool on) {
  Install_File_Sources();
  g_loose_file_rule.store(on, std::memory_order_relaxed);
}
bool Get_Loose_File_Rule() { return g_loose_file_rule.load(std::memory_order_relaxed); }
void Set_File_Image_Cache_Enabled(bool on) {
  Install_File_Sources();
  g_file_image_cache.store(on, std::memory_order_relaxed);
}
bool Get_File_Image_Cache_Enabled() { return g_file_image_cache.load(std::memory_order_relaxed); }

// ------------------------------------------------------------------------------------
// File image cache

uint32_t FileImageCacheClass::Key_Of(const KW_string& name) {
  // The CRC of the upper-cased name identifies an entry, so "a.dat" and "A.DAT" share one.
  const KW_string upper = Upper_Name(name);
  return CRC_Memory(upper.data(), upper.size(), 0);
}

// Gives a memory file over the entry's bytes, or null when the name is not cached. A successful
// call raises the use count, which has to be given back through Release; until then Remove and
// Free_Unused leave the entry alone.
std::unique_ptr<MemoryFileClass> FileImageCacheClass::Find_And_Attach(const KW_string& name) {
  const KW_string upper = Upper_Name(name);
  const uint32_t key = CRC_Memory(upper.data(), upper.size(), 0);
  std::lock_guard<std::mutex> lock(Lock);
  const auto found = Entries.find(key);
  if (found == Entries.end()) return nullptr;
  FileImageCacheEntry& entry = found->second;
  // The file carries the upper-cased name because Release hashes the name it is given without
  // changing its case.
  auto file = std::make_unique<MemoryFileClass>(upper);
  // An empty image has no bytes to attach, so the file is opened for reading instead.
  if (entry.Size == 0)
    file->Open(FileClass::MODE_READ);
  else
    file->Attach_Buffer(entry.Bytes.get(), entry.Size);
  // Counted under the same lock as the look-up, so the entry cannot be freed in between.
  ++entry.UseCount;
  return file;
}

// Expects the upper-cased name that Find_And_Attach gave the file; in another case it hashes to a
// different key and finds nothing. Null and unknown names are ignored.
void FileImageCacheClass::Release(const char* name) {
  if (name == nullptr) return;
  const uint32_t key = CRC_Memory(name, std::strlen(name), 0);
  std::lock_guard<std::mutex> lock(Lock);
  const auto found = Entries.find(key);
  // The test for zero keeps a surplus release from taking the count below it.
  if (found != Entries.end() && found->second.UseCount > 0) --found->second.UseCount;
}

bool FileImageCacheClass::Load_File(const KW_string& name) {
  const uint32_t key = Key_Of(name);
  // Saves reading a file that is already cached, but does not settle the matter. Contains takes
  // Lock itself, and the mutex is not recursive, so this has to run before the lock below.
  if (Contains(name)) return false;
  FileClass file;
  if (!file.Open(name, FileClass::MODE_READ, false, FileClass::ANY_ARCHIVE)) return false;
  const int32_t size = file.Size();
  // A negative size means failure and must be caught before the conversion to size_t, where -1
  // would become a huge length.
  if (size < 0) return false;
  FileImageCacheEntry entry;
  entry.Bytes = std::make_unique<uint8_t[]>(size_t(size));
  entry.Size = uint32_t(size);
  // A short read drops the whole image, so no partial file gets into the cache. An empty file
  // skips the read and is stored with size 0.
  if (size > 0 && file.Read(entry.Bytes.get(), size) != size) return false;
  file.Close();
  entry.Name = Upper_Name(name);
  std::lock_guard<std::mutex> lock(Lock);
  // Another thread may have stored the name during the read. emplace then keeps that entry, and
  // this copy is freed with a false result.
  return Entries.emplace(key, std::move(entry)).second;
}

// Stores a copy, so the caller keeps its own buffer. Null is accepted only with length 0, and a
// name already cached is left as it is and gives false.
bool FileImageCacheClass::Add_Buffer(const KW_string& name, const void* bytes, uint32_t length,
                                     uint32_t tag) {
  if (bytes == nullptr && length != 0) return false;
  const uint32_t key = Key_Of(name);
  FileImageCacheEntry entry;
  entry.Bytes = std::make_unique<uint8_t[]>(length);
  if (length != 0) std::memcpy(entry.Bytes.get(), bytes, length);
  entry.Size = length;
  entry.Tag = tag;
  entry.Name = Upper_Name(name);
  std::lock_guard<std::mutex> lock(Lock);
  return Entries.emplace(key, std::move(entry)).second;
}

bool FileImageCacheClass::Remove(const KW_string& name) {
  const uint32_t key = Key_Of(name);
  std::lock_guard<std::mutex> lock(Lock);
  const auto found = Entries.find(key);
  // False means either not cached or still in use; bytes under an attached file must not be freed.
  if (found == Entries.end() || found->second.UseCount != 0) return false;
  Entries.erase(found);
  return true;
}

void FileImageCacheClass::Free_Unused() {
  std::lock_guard<std::mutex> lock(Lock);
  // The step is in the body because erase invalidates the iterator and returns the next one.
  for (auto it = Entries.begin(); it != Entries.end();) {
    if (it->second.UseCount == 0)
      it = Entries.erase(it);
    else
      ++it;
  }
}

bool FileImageCacheClass::Contains(const KW_string& name) const {
  const uint32_t key = Key_Of(name);
  std::lock_guard<std::mutex> lock(Lock);
  return Entries.count(key) != 0;
}

// -1 means not cached, while 0 means cached and free to be removed.
int64_t FileImageCacheClass::Get_Use_Count(const KW_string& name) const {
  const uint32_t key = Key_Of(name);
  std::lock_guard<std::mutex> lock(Lock);
  const auto found = Entries.find(key);
  return found == Entries.end() ? -1 : int64_t(found->second.UseCount);
}

size_t FileImageCacheClass::Get_Entry_Count() const {
  std::lock_guard<std::mutex> lock(Lock);
  return Entries.size();
}

FileImageCacheClass& Get_File_Image_Cache() {
  Install_File_Sources();
  // Never destroyed: loader threads may read cached images (and memory files over
  // them) while the process exits.
  static ImmortalObject<FileImageCacheClass> cache;
  return *cache;
}

// ------------------------------------------------------------------------------------
// What FileClass asks of this code and of the archive manager

namespace {

// Holds no state of its own: it passes requests on to the registry, the switches, the image cache
// and the archive manager. While TheTrovefileManager is null, the methods that need it report
// failure.
class LooseAndArchiveSources final : public FileSourcesInterface {
 public:
  std::unique_ptr<MemoryFileClass> Attach_Image(const KW_string& key) override {
    if (!Get_File_Image_Cache_Enabled()) return nullptr;
    return Get_File_Image_Cache().Find_And_Attach(key);
  }
  // Does not look at the switch, so files attached before the cache was turned off still give back
  // their use.
  void Release_Image(const char* key) override { Get_File_Image_Cache().Release(key); }
  bool Loose_File_Rule() override { return Get_Loose_File_Rule(); }
  bool Is_Loose_File(const KW_string& name) override { return Is_Loose_File_Registered(name); }
  // The leading :: picks the free function; without it the method would call itself.
  bool Has_Data_Paths() override { return ::Has_Data_Paths(); }

  int32_t Open_Subfile(const KW_string& name, int32_t archive_id) override {
    TrovefileManagerClass* manager = TheTrovefileManager;
    return manager == nullptr ? FileClass::NO_SUBFILE : manager->Open_Subfile(name, archive_id);
  }
  bool Close_Subfile(int32_t handle) override {
    TrovefileManagerClass* manager = TheTrovefileManager;
    return manager != nullptr && manager->Close_Subfile(handle);
  }
  // Without a manager the answer is -1 and not 0, so it cannot be taken for a read of no bytes.
  int32_t Read_Subfile(int32_t handle, void* destination, int32_t length) override {
    TrovefileManagerClass* manager = TheTrovefileManager;
    return manager == nullptr ? -1 : manager->Read_Subfile(handle, destination, length);
  }
  int32_t Seek_Subfile(int32_t handle, int64_t offset, int32_t origin) override {
    TrovefileManagerClass* manager = TheTrovefileManager;
    return manager == nullptr ? -1 : manager->Seek_Subfile(handle, offset, origin);
  }
  int32_t Get_Subfile_Size(int32_t handle) override {
    TrovefileManagerClass* manager = TheTrovefileManager;
    return manager == nullptr ? -1 : manager->Get_Subfile_Size(handle);
  }
  const FileClass* Get_Subfile_Object(int32_t handle) override {
    return ::Get_Subfile_Object(handle);
  }
  bool Has_Archive_Directory(const char* path) override {
    TrovefileManagerClass* manager = TheTrovefileManager;
    if (manager == nullptr) return false;
    FindFileDataStruct data;
    // A folder counts as present when the search finds something in it: "Data\Text" is looked up
    // as "Data\Text\*.*".
    const KW_string pattern = KW_string(path) + "\\*.*";
    std::unique_ptr<TrovefileSearchStruct> search = manager->Find_First(pattern.c_str(), data, true);
    // Noted before Find_Close, which is handed the search itself.
    const bool found = search != nullptr;
    manager->Find_Close(search, data);
    return found;
  }
};

// Registered at start-up by this initialiser (and by Install_File_Sources' other callers
// when they run first, as in another module's static initialiser).
const bool g_file_sources_installed = (Install_File_Sources(), true);

}  // namespace

// Both statics are set up once, even when several threads arrive together, so calling this often
// is cheap. The source object is immortal because its address stays registered.
void Install_File_Sources() {
  static ImmortalObject<LooseAndArchiveSources> sources;
  static const bool registered = (Register_File_Sources(&*sources), true);
  (void)registered;
}

// ------------------------------------------------------------------------------------
// Directory index

bool DirectoryIndexClass::Contains_File(const char* folder, const char* name,
                                        const char* extension) {
  KW_string folder_text = folder == nullptr ? "" : folder;
  KW_string name_text = name == nullptr ? "" : name;
  KW_string extension_text = extension == nullptr ? "" : extension;
  Make_Upper_Case(folder_text);
  Make_Upper_Case(name_text);
  Make_Upper_Case(extension_text);
  // The extension is expected without its dot; a name without one is reported as absent.
  if (extension_text.empty()) return false;
  for (char& c : folder_text)
    if (c == '/') c = '\\';
  // The folder must end in its separator: "DATA\" and "TXT" give "DATA\*.TXT". Upper case and
  // backslashes make different spellings of a folder share one listing.
  const KW_string pattern = folder_text + "*." + extension_text;

  // A pattern is listed once per object and the result kept, even when empty, so files that appear
  // later do not enter the listing.
  auto found = Patterns.find(pattern);
  if (found == Patterns.end()) {
    found = Patterns.emplace(pattern, std::unordered_set<KW_string>()).first;
    List_Pattern(pattern, found->second);
  }
  const KW_string file = name_text + "." + extension_text;
  if (found->second.count(file) != 0) return true;

  // A miss in the listing is not final: the manager is asked to open the file itself. Without a
  // manager the listing decides.
  TrovefileManagerClass* manager = TheTrovefileManager;
  if (manager == nullptr) return false;
  const int32_t handle = manager->Open_Subfile(folder_text + file, FileClass::ANY_ARCHIVE);
  if (handle == FileClass::NO_SUBFILE) return false;
  // The handle served only as proof that the file opens, so it is given back at once.
  manager->Close_Subfile(handle);
  return true;
}

void DirectoryIndexClass::List_Pattern(const KW_string& pattern,
                                       std::unordered_set<KW_string>& names) {
  FindFileDataStruct data;
  TrovefileManagerClass* manager = TheTrovefileManager;
  // With a manager the listing comes from its search alone; the direct search of the disk below is
  // for running without one.
  if (manager != nullptr) {
    std::unique_ptr<TrovefileSearchStruct> search = manager->Find_First(pattern.c_str(), data, true);
    if (search == nullptr) return;
    // Find_First has already filled in the first match, so the loop stores before it asks for the
    // next. Names are upper-cased to match the key built in Contains_File.
    do {
      names.insert(Upper_Name(data.FileName));
    } while (manager->Find_Next(search.get(), data));
    manager->Find_Close(search, data);
    return;
  }
  if (!Find_First_File(pattern.c_str(), data)) return;
  do {
    names.insert(Upper_Name(data.FileName));
  } while (Find_Next_File(data));
  Find_Close(data);
}

bool DirectoryIndexClass::Contains_Path(const char* path) {
  SplitPathStruct parts;
  // If the path does not split, the extension is empty and Contains_File answers false.
  Split_Path(path, parts);
  KW_string extension = parts.Extension;
  Make_Upper_Case(extension);
  // Contains_File puts in the dot itself, so ".TXT" must become "TXT" or the pattern would have
  // two.
  if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
  const KW_string folder = parts.Drive + parts.Folder;
  return Contains_File(folder.c_str(), parts.Name.c_str(), extension.c_str());
}
