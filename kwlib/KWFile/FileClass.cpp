// FileClass: one object for disk files, archive sub-files and cached images.
//
// The open order (cache, registered data files, registered loose files, archives, disk)
// is the heart of the file system: game data comes from archives unless a program has
// registered a name as a loose file, so that a stray file on disk can never shadow
// archive contents. The file I/O lock serialises opens and reads so that archive
// sub-file reads (which share the archive file and its cipher streams) never
// interleave.
#include "KWFile/FileClass.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "KWCore/CRC.h"
#include "KWDebug/DebugOutput.h"
#include "KWFile/FileSources.h"
#include "KWFile/MemoryFile.h"
#include "platform/CriticalSection.h"
#include "platform/Messages.h"
#include "platform/Paths.h"

namespace {

// Count changes only while Section is held, so it is the nesting depth of the thread that owns the
// lock.
struct FileIOLockState {
  KWCriticalSection Section;
  int32_t Count = 0;
};

// A function-local static is built on first use, so the lock works even when the static
// constructor of another source file opens a file.
FileIOLockState& File_IO_Lock() {
  static FileIOLockState state;
  return state;
}

bool Is_Valid_Mode(int32_t mode) {
  return mode >= FileClass::MODE_READ && mode <= FileClass::MODE_WRITE_EXCLUSIVE;
}

// The name as the file image cache keys it: at most 259 characters, "/" as "\",
// without a leading ".\".
KW_string Cache_Name(const KW_string& name) {
  KW_string text = name.substr(0, MAX_PATH - 1);
  // Slashes turn first, so that "./" is also recognised as the prefix below: "./Data/a.bin"
  // becomes ".\Data\a.bin", then "Data\a.bin". Only one such prefix is dropped, and the case of
  // the letters is kept.
  for (char& c : text)
    if (c == '/') c = '\\';
  if (text.size() >= 2 && text[0] == '.' && text[1] == '\\') text.erase(0, 2);
  return text;
}

void Trace_Write_Failure(const KW_string& name) {
  if (!Get_Debug_Print_Flag()) return;
  // errno is copied before any printing or folder call, because a library call may overwrite it
  // and the trace would then report another error.
  const int error = errno;
  Debug_Printf("FileClass::Open -  Failed to open file for write. File: %s , error code %d - %s\n",
               name.c_str(), error, std::strerror(error));
  KW_string folder;
  Get_Program_Folder(folder);
  Debug_Printf("    Current directory - %s\n", folder.c_str());
}

bool Starts_With_No_Case(const KW_string& text, const char* prefix) {
  const size_t length = std::strlen(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

// Until the loose-file code registers its sources: its defaults.
class DefaultFileSources final : public FileSourcesInterface {
 public:
  std::unique_ptr<MemoryFileClass> Attach_Image(const KW_string&) override { return nullptr; }
  void Release_Image(const char*) override {}
  // With the rule on, no loose names and no archives, an open in mode 0 fails; the write modes
  // still reach the disk.
  bool Loose_File_Rule() override { return true; }
  bool Is_Loose_File(const KW_string&) override { return false; }
  bool Has_Data_Paths() override { return false; }
  int32_t Open_Subfile(const KW_string&, int32_t) override { return FileClass::NO_SUBFILE; }
  bool Close_Subfile(int32_t) override { return false; }
  int32_t Read_Subfile(int32_t, void*, int32_t) override { return -1; }
  int32_t Seek_Subfile(int32_t, int64_t, int32_t) override { return -1; }
  int32_t Get_Subfile_Size(int32_t) override { return -1; }
  const FileClass* Get_Subfile_Object(int32_t) override { return nullptr; }
  bool Has_Archive_Directory(const char*) override { return false; }
};

DefaultFileSources g_default_sources;
std::atomic<FileSourcesInterface*> g_file_sources{nullptr};

}  // namespace

// Stores the pointer without taking ownership, so the object has to outlive its use through
// Get_File_Sources. Null brings the defaults back. The release store pairs with the acquire load
// there: a thread that sees the pointer also sees the object as it was filled in before.
void Register_File_Sources(FileSourcesInterface* sources) {
  g_file_sources.store(sources, std::memory_order_release);
}

FileSourcesInterface& Get_File_Sources() {
  FileSourcesInterface* sources = g_file_sources.load(std::memory_order_acquire);
  return sources != nullptr ? *sources : g_default_sources;
}

// ------------------------------------------------------------------------------------
// File I/O lock

void Lock_File_IO() {
  FileIOLockState& state = File_IO_Lock();
  Enter_Critical_Section(&state.Section);
  ++state.Count;
}

// Has to pair with an earlier Lock_File_IO on the same thread. FileIOLockClass does this by scope,
// also on early returns.
void Unlock_File_IO() {
  FileIOLockState& state = File_IO_Lock();
  --state.Count;
  Leave_Critical_Section(&state.Section);
}

int32_t Get_File_IO_Lock_Count() { return File_IO_Lock().Count; }

// ------------------------------------------------------------------------------------
// Construction

FileClass::FileClass() = default;

FileClass::FileClass(const char* name) {
  if (name != nullptr) Name = name;
}

FileClass::FileClass(const KW_string& name) : Name(name) {}

FileClass::~FileClass() {
  // A redirect is not tested here because Reset releases it. A disk handle or sub-file has to be
  // closed first, since Reset merely forgets both.
  if (Handle != INVALID_FILE_HANDLE || Subfile != NO_SUBFILE) FileClass::Close();
  FileClass::Reset();
}

// ------------------------------------------------------------------------------------
// Open

bool FileClass::Open(int32_t mode, bool skip_disk, int32_t archive_id) {
  if (!Is_Valid_Mode(mode) || Is_Open()) return false;
  // Is_Open is virtual, so the fields are tested as well: opening over a live handle or sub-file
  // would overwrite it and leave it unclosed.
  if (Handle != INVALID_FILE_HANDLE || Subfile != NO_SUBFILE || Mode != MODE_NONE) return false;
  if (Name.empty()) return false;
  const KW_string name = Name;
  const bool opened = Open(name.c_str(), mode, skip_disk, archive_id);
  AtStart = true;
  return opened;
}

bool FileClass::Open(const char* name, int32_t mode, bool skip_disk, int32_t archive_id) {
  if (name == nullptr || !Is_Valid_Mode(mode) || Is_Open()) return false;
  const bool opened = Open(KW_string(name), mode, skip_disk, archive_id);
  AtStart = true;
  return opened;
}

// Tries the sources in order and sets Mode and Name only once one of them has delivered, so a
// failed open leaves both as they were and the object can be opened again.
bool FileClass::Open(const KW_string& name, int32_t mode, bool skip_disk, int32_t archive_id) {
  if (name.empty() || !Is_Valid_Mode(mode) || Is_Open()) return false;
  if (Handle != INVALID_FILE_HANDLE || Subfile != NO_SUBFILE || Mode != MODE_NONE) return false;
  // Tested before Cache_Name cuts the text; otherwise two overlong names with the same first 259
  // characters could find the same image.
  if (name.size() >= MAX_PATH) return false;

  FileSourcesInterface& sources = Get_File_Sources();
  if (mode == MODE_READ) {
    // A hit ends the open before the lock is taken, and the object then goes by the cache form of
    // its name.
    const KW_string cached = Cache_Name(name);
    std::unique_ptr<MemoryFileClass> image = sources.Attach_Image(cached);
    if (image) {
      Redirect = std::move(image);
      Name = cached;
      Mode = MODE_READ;
      return true;
    }
  }

  FileIOLockClass lock;
  // Open_Registered_Data_File may shorten this copy; the form that really opened is what ends up
  // in Name.
  KW_string working = name;
  FromArchive = false;
  const bool loose_rule = sources.Loose_File_Rule();

  if (!skip_disk) {
    if (mode == MODE_READ && Handle == INVALID_FILE_HANDLE) Open_Registered_Data_File(working);
    // Each step runs only while Handle is still invalid. For mode 0 under the rule a miss in the
    // archives is final, so an unregistered file gives false even when it exists on disk.
    if (loose_rule && mode == MODE_READ) {
      if (Handle == INVALID_FILE_HANDLE && sources.Is_Loose_File(working))
        Handle = Open_File(working.c_str(), MODE_READ);
      if (Handle == INVALID_FILE_HANDLE) Open_From_Archive(working, archive_id);
      if (Handle == INVALID_FILE_HANDLE && !FromArchive) return false;
    } else if (Handle == INVALID_FILE_HANDLE && !FromArchive) {
      Handle = Open_File(working.c_str(), mode);
      if (Handle == INVALID_FILE_HANDLE && (mode == MODE_WRITE || mode == MODE_APPEND))
        Trace_Write_Failure(working);
    }
  }

  // The archives come last for mode 0 with skip_disk, or with the rule off after the disk has
  // failed. Other modes are refused here. A write that failed on disk under the rule passes this
  // block by and is refused by the next test.
  if (Handle == INVALID_FILE_HANDLE && !FromArchive && (skip_disk || !loose_rule)) {
    if (mode != MODE_READ || !Open_From_Archive(working, archive_id)) return false;
  }
  if (Handle == INVALID_FILE_HANDLE && Subfile == NO_SUBFILE) return false;

  Mode = mode;
  Name = working;
  // Mode has to be set already, because Seek answers -1 for MODE_NONE. A file of 5 bytes then
  // stands at position 5.
  if (mode == MODE_APPEND && Handle != INVALID_FILE_HANDLE) Seek(0, FILE_SEEK_END);
  AtStart = true;
  return true;
}

bool FileClass::Open_From_Archive(const KW_string& name, int32_t archive_id) {
  const int32_t handle = Get_File_Sources().Open_Subfile(name, archive_id);
  if (handle == NO_SUBFILE) return false;
  Subfile = handle;
  FromArchive = true;
  return true;
}

// Opens a registered name such as ".\Data\settings.ini" on disk as "Data\settings.ini". The
// argument changes only on success; after a failure the caller goes on with the text as written.
bool FileClass::Open_Registered_Data_File(KW_string& name) {
  FileSourcesInterface& sources = Get_File_Sources();
  if (!sources.Is_Loose_File(name) || !sources.Has_Data_Paths()) return false;
  size_t start = 0;
  // At most one "." and one separator are skipped. "\Data\x" and ".\Data\x" both give "Data\x",
  // while "..\Data\x" gives ".\Data\x" and is refused by the prefix test.
  if (start < name.size() && name[start] == '.') ++start;
  if (start < name.size() && (name[start] == '\\' || name[start] == '/')) ++start;
  const KW_string shortened = name.substr(start);
  if (!Starts_With_No_Case(shortened, "Data\\") && !Starts_With_No_Case(shortened, "Data/"))
    return false;
  Handle = Open_File(shortened.c_str(), MODE_READ);
  if (Handle == INVALID_FILE_HANDLE) return false;
  name = shortened;
  return true;
}

// ------------------------------------------------------------------------------------
// Close and reset

void FileClass::Release_Redirect() {
  if (!Redirect) return;
  // Released before the object is destroyed, because the name passed here comes from it. Without
  // this call the cache would not learn that the image is no longer in use.
  Get_File_Sources().Release_Image(Redirect->Get_Filename());
  Redirect.reset();
}

bool FileClass::Close() {
  if (Redirect) {
    Release_Redirect();
    Mode = MODE_NONE;
    return true;
  }
  if (!Is_Open() || Mode == MODE_NONE) return false;
  bool closed = false;
  if (Handle != INVALID_FILE_HANDLE) {
    closed = Close_File(Handle);
  } else {
    closed = Get_File_Sources().Close_Subfile(Subfile);
  }
  // Cleared even when the platform or archive close reported failure: the result carries the
  // failure, while the object is free to open again. Name is kept for a later Open or Delete.
  Handle = INVALID_FILE_HANDLE;
  Subfile = NO_SUBFILE;
  Mode = MODE_NONE;
  WideText = false;
  return closed;
}

void FileClass::Reset() {
  WideText = false;
  AtStart = true;
  Handle = INVALID_FILE_HANDLE;
  Subfile = NO_SUBFILE;
  Mode = MODE_NONE;
  FromArchive = false;
  Name.clear();
  Release_Redirect();
}

// ------------------------------------------------------------------------------------
// Reading and writing

bool FileClass::Set_End_Of_File() {
  if (Handle == INVALID_FILE_HANDLE) return false;
  if (Mode != MODE_WRITE && Mode != MODE_APPEND) return false;
  return ::Set_End_Of_File(Handle);
}

int32_t FileClass::Read(void* buffer, int32_t length) {
  if (buffer == nullptr) return -1;
  if (Redirect) {
    AtStart = false;
    return Redirect->Read(buffer, length);
  }
  if (!Is_Open() || Mode != MODE_READ || length < 0) return -1;
  FileIOLockClass lock;
  int32_t count = -1;
  if (Subfile != NO_SUBFILE) {
    count = Get_File_Sources().Read_Subfile(Subfile, buffer, length);
  } else {
    uint32_t read = 0;
    if (Read_File(Handle, buffer, uint32_t(length), &read)) count = int32_t(read);
  }
  // A failed read leaves AtStart set, so Set_Wide_Text still works after it; a read that returns 0
  // bytes already counts as begun.
  if (count >= 0) AtStart = false;
  return count;
}

int32_t FileClass::Write(const void* buffer, int32_t length) {
  if (Redirect || buffer == nullptr || Subfile != NO_SUBFILE || length < 0) return -1;
  if (Handle == INVALID_FILE_HANDLE) return -1;
  if (Mode != MODE_WRITE && Mode != MODE_APPEND) return -1;
  uint32_t written = 0;
  if (!Write_File(Handle, buffer, uint32_t(length), &written)) return -1;
  return int32_t(written);
}

int32_t FileClass::Seek(int64_t offset, int32_t origin) {
  if (Redirect) return Redirect->Seek(offset, origin);
  if (!Is_Open() || Mode == MODE_NONE) return -1;
  if (Handle != INVALID_FILE_HANDLE) {
    if (origin < FILE_SEEK_BEGIN || origin > FILE_SEEK_END) return -1;
    const uint32_t position = Seek_File(Handle, offset, origin);
    return position == INVALID_SET_FILE_POINTER ? 0 : int32_t(position);
  }
  return Get_File_Sources().Seek_Subfile(Subfile, offset, origin);
}

int32_t FileClass::Tell() {
  if (Redirect) return Redirect->Tell();
  return Seek(0, FILE_SEEK_CURRENT);
}

int32_t FileClass::Size() {
  if (Redirect) return Redirect->Size();
  if (!Is_Open() || Mode == MODE_NONE) return -1;
  if (Handle != INVALID_FILE_HANDLE) return int32_t(Get_File_Size(Handle));
  return Get_File_Sources().Get_Subfile_Size(Subfile);
}

const char* FileClass::Get_Filename() const { return Name.c_str(); }

bool FileClass::Is_Open() const {
  if (Redirect) return Redirect->Is_Open();
  return Handle != INVALID_FILE_HANDLE || Subfile != NO_SUBFILE;
}

bool FileClass::Delete() {
  if (Is_Open() || Handle != INVALID_FILE_HANDLE || Name.empty()) return false;
  return Delete_File(Name.c_str());
}

int64_t FileClass::Get_Age_Seconds() {
  if (Mode == MODE_NONE || Handle == INVALID_FILE_HANDLE || Subfile != NO_SUBFILE) return 0;
  return Get_File_Age_Seconds(Handle);
}

uint64_t FileClass::Get_Last_Write_Time() {
  if (Redirect) return Redirect->Get_Last_Write_Time();
  if (Mode == MODE_NONE || Handle == INVALID_FILE_HANDLE || Subfile != NO_SUBFILE) return 0;
  return Get_File_Write_Time(Handle);
}

FileHandle FileClass::Get_Handle() const {
  if (Redirect) return Redirect->Get_Handle();
  if (!Is_Open()) return INVALID_FILE_HANDLE;
  if (Handle != INVALID_FILE_HANDLE) return Handle;
  // The object behind the sub-file is itself a FileClass, so the same look-up repeats on it and
  // ends at a disk handle or at INVALID_FILE_HANDLE.
  const FileClass* object = Get_File_Sources().Get_Subfile_Object(Subfile);
  return object == nullptr ? INVALID_FILE_HANDLE : object->Get_Handle();
}

// ------------------------------------------------------------------------------------
// Lines

void FileClass::Set_Wide_Text(bool wide) {
  if (Redirect) {
    Redirect->Set_Wide_Text(wide);
    return;
  }
  if (AtStart) WideText = wide;
}

bool FileClass::Is_Wide_Text() const { return Redirect ? Redirect->Is_Wide_Text() : WideText; }

bool FileClass::Read_Line(KW_string& line) {
  if (Redirect) return Redirect->Read_Line(line);
  line.clear();
  // Refused before any Read, so a call of the wrong width uses up no bytes.
  if (WideText) return false;
  return Read_Line_Impl(line, 1);
}

bool FileClass::Read_Line(KW_wstring& line) {
  if (Redirect) return Redirect->Read_Line(line);
  line.clear();
  if (!WideText) return false;
  return Read_Line_Impl(line, 2);
}

// Collects units through Read until an LF or until fewer than unit_size bytes come back. A last
// line without LF still returns true, and the call after it false. Trailing CR or NUL units alone
// give true with an empty string, so callers must judge the end by the result, not by the text.
template <typename StringType>
bool FileClass::Read_Line_Impl(StringType& line, int32_t unit_size) {
  // The first successful read turns AtStart off, so the two bytes are skipped once per open.
  if (AtStart && WideText) {
    uint8_t mark[2];
    Read(mark, 2);
  }
  bool any = false;
  for (;;) {
    uint8_t bytes[2] = {0, 0};
    if (Read(bytes, unit_size) < unit_size) break;
    any = true;
    // Low byte first: 0x69, 0x01 gives 0x0169. An odd byte at the end of a wide file fails the
    // length test above and is dropped.
    const uint32_t unit = unit_size == 2 ? uint32_t(bytes[0] | (bytes[1] << 8)) : bytes[0];
    if (unit == 0 || unit == '\r') continue;
    line.push_back(static_cast<typename StringType::value_type>(unit));
    if (unit == '\n') break;
  }
  return any;
}

// ------------------------------------------------------------------------------------
// Free functions

bool Does_File_Exist(const KW_string& name) {
  FileClass file;
  const bool opened = file.Open(name, FileClass::MODE_READ, false, FileClass::ANY_ARCHIVE);
  file.Close();
  return opened;
}

bool Does_File_Exist(const char* name) {
  return name != nullptr && Does_File_Exist(KW_string(name));
}

bool Does_Directory_Exist(const char* path) {
  if (path == nullptr) return false;
  if (Is_Directory(path)) return true;
  return Get_File_Sources().Has_Archive_Directory(path);
}

uint32_t Calculate_File_CRC(const KW_string& name, uint32_t start) {
  constexpr int32_t BLOCK_SIZE = 4194304;
  // One process-wide block buffer; the lock keeps two callers from sharing it at once.
  // Never freed: a thread may be reading into it while the process exits.
  static std::mutex buffer_lock;
  static uint8_t* buffer = nullptr;

  FileClass file;
  if (!file.Open(name, FileClass::MODE_READ, false, FileClass::ANY_ARCHIVE)) return start;
  const int32_t size = file.Size();
  if (size < 0) return start;
  // Declared after file, so it is released before the file closes. Read enters the file I/O lock
  // while this one is held: buffer_lock comes first, the file I/O lock second.
  std::lock_guard<std::mutex> guard(buffer_lock);
  if (buffer == nullptr) buffer = new uint8_t[BLOCK_SIZE];
  uint32_t crc = start;
  int32_t left = size;
  // A file of 10,000,000 bytes goes through in blocks of 4,194,304, 4,194,304 and 1,611,392, each
  // continuing the CRC of the one before. An empty file skips the loop and returns start.
  while (left > 0) {
    const int32_t block = left < BLOCK_SIZE ? left : BLOCK_SIZE;
    if (file.Read(buffer, block) != block) return start;
    crc = CRC_Memory(buffer, size_t(block), crc);
    left -= block;
  }
  return crc;
}
