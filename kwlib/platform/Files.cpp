/*
 * Implements file access on POSIX calls behind an interface of numbered open modes, FILETIME
 * stamps and wildcard searches. Paths given by callers are mostly turned into system paths by
 * Resolve_Path, where an empty result means failure. Open_File yields a plain descriptor carrying
 * an flock that stands for the sharing mode; the by-name helpers open through it and let
 * ScopedFile close the descriptor. A search reads and sorts the matching names up front, then
 * hands them out one by one from the caller's FindFileDataStruct until Find_Close. Shared state is
 * limited to the read fault hook and the search counter, both atomic.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "platform/Clock.h"
#include "platform/MemoryHelpers.h"
#include "platform/Notice.h"
#include "platform/Paths.h"
#include "platform/ScopedDir.h"

namespace {

// Owns a descriptor until released.
class ScopedFile {
 public:
  explicit ScopedFile(FileHandle handle) : Handle(handle) {}
  ~ScopedFile() {
    if (Handle >= 0) close(Handle);
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  FileHandle Get() const { return Handle; }
  // Gives up ownership: the destructor then sees INVALID_FILE_HANDLE and the caller must close the
  // descriptor.
  FileHandle Release() { return std::exchange(Handle, INVALID_FILE_HANDLE); }
  // Takes another descriptor, closing the one held.
  void Reset(FileHandle handle) {
    if (Handle >= 0) close(Handle);
    Handle = handle;
  }

 private:
  FileHandle Handle;
};

// Shared holders coexist, while an exclusive one conflicts with every other holder. The lock
// belongs to the open file description, so two opens within one process conflict too, and it ends
// when the descriptor is closed. LOCK_NB turns a conflict into an immediate failure instead of a
// wait.
bool Lock_For_Mode(FileHandle handle, bool exclusive) {
  if (flock(handle, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  // A file system without flock: open without the sharing check rather than not at all.
  Platform_Notice_Once("Files.flock",
                       "Files: file locks unavailable here; file sharing is not enforced");
  return true;
}

uint64_t Timestamp_To_FileTime(const statx_timestamp& time) {
  return Unix_Time_To_FileTime(time.tv_sec, time.tv_nsec);
}

// FILETIME of the file's creation (birth, else status change) and last write.
bool Read_File_Times(FileHandle handle, uint64_t* creation, uint64_t* write) {
  if (handle < 0) return false;
  struct statx info;
  unsigned mask = STATX_BTIME | STATX_CTIME | STATX_MTIME;
  // The empty name with AT_EMPTY_PATH makes statx describe the descriptor itself.
  if (statx(handle, "", AT_EMPTY_PATH, mask, &info) != 0) return false;
  if (creation != nullptr) {
    // stx_mask tells which fields the file system really supplied; a birth time is not available
    // everywhere.
    bool has_birth = (info.stx_mask & STATX_BTIME) != 0;
    *creation = Timestamp_To_FileTime(has_birth ? info.stx_btime : info.stx_ctime);
  }
  if (write != nullptr) *write = Timestamp_To_FileTime(info.stx_mtime);
  return true;
}

bool Has_Wildcard(const KW_string& text) {
  return text.find_first_of("*?") != KW_string::npos;
}

bool Is_Dot_Entry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// realpath resolves links and dots first, so "/tmp/.." counts as the root as well. A path that
// cannot be resolved counts as not the root.
bool Is_Root(const KW_string& os_path) {
  char resolved[PATH_MAX];
  if (realpath(os_path.c_str(), resolved) == nullptr) return false;
  return std::strcmp(resolved, "/") == 0;
}

// Splits an OS path at its last '/': the folder part keeps its trailing '/' ("" when
// there is none) and the last component.
std::pair<KW_string, KW_string> Split_Last_Component(const KW_string& os_path) {
  // "/a/b" splits into "/a/" and "b", "/a/" into "/a/" and an empty name.
  size_t slash = os_path.find_last_of('/');
  if (slash == KW_string::npos) return {KW_string(), os_path};
  return {os_path.substr(0, slash + 1), os_path.substr(slash + 1)};
}

bool Delete_Matching_Entries(const KW_string& folder, const KW_string& pattern,
                             bool files_only) {
  ScopedDir dir(opendir(folder.c_str()));
  if (!dir) return false;
  // Names are collected before anything is deleted, so the folder does not change while readdir
  // walks it.
  std::vector<KW_string> names;
  while (dirent* entry = readdir(dir.get())) {
    if (Is_Dot_Entry(entry->d_name)) continue;
    if (File_Name_Matches_Pattern(entry->d_name, pattern.c_str())) names.push_back(entry->d_name);
  }
  bool ok = true;
  for (const KW_string& name : names) {
    KW_string path = folder + "/" + name;
    struct stat info;
    // lstat looks at a link itself, so a link to a folder is unlinked below and its target left
    // alone. An entry that has vanished meanwhile is not a failure.
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (files_only) continue;
      std::error_code error;
      std::filesystem::remove_all(path, error);
      ok = ok && !error;
    } else {
      // unlink stands first so that it runs even when ok is already false; one failure must not
      // stop the remaining deletions.
      ok = (unlink(path.c_str()) == 0) && ok;
    }
  }
  return ok;
}

int Next_Search_Id() {
  static std::atomic<uint32_t> counter{0};
  // The remainder plus 1 lies in 1 to 0x7FFFFFFE, so an ID can never equal -1, which marks a
  // closed search.
  return int(counter.fetch_add(1, std::memory_order_relaxed) % 0x7FFFFFFEu) + 1;
}

bool Compare_Names_For_Search(const KW_string& a, const KW_string& b) {
  // Names differing only in case, such as "A" and "a", compare equal here; the exact comparison
  // then fixes their order, so results do not depend on the order readdir delivers.
  int order = Compare_Strings_No_Case(a.c_str(), b.c_str());
  return order != 0 ? order < 0 : a < b;
}

void Reset_Search(FindFileDataStruct& search) {
  search.FileName[0] = '\0';
  search.IsDirectory = false;
  search.Finished = false;
  search.WriteTime = 0;
  search.Size = 0;
  search.Folder.clear();
  search.Matches.clear();
  search.NextMatch = 0;
  search.SearchHandle = -1;
}

// Fills the record from the next match that still exists.
bool Fill_Next_Match(FindFileDataStruct& search) {
  while (search.NextMatch < search.Matches.size()) {
    const KW_string& name = search.Matches[search.NextMatch++];
    KW_string path = search.Folder + "/" + name;
    struct stat info;
    // stat describes a link's target; lstat steps in for a dangling link, which is then reported
    // with its own data. An entry is skipped only when both fail, as when it was deleted after the
    // names were read.
    if (stat(path.c_str(), &info) != 0 && lstat(path.c_str(), &info) != 0) continue;
    Copy_String_Checked(search.FileName, sizeof search.FileName, name.c_str());
    search.IsDirectory = S_ISDIR(info.st_mode);
    search.WriteTime = Unix_Time_To_FileTime(info.st_mtim.tv_sec, uint32_t(info.st_mtim.tv_nsec));
    search.Size = uint64_t(info.st_size);
    return true;
  }
  return false;
}

// A name read from a folder that stays one component when joined with '\\': a name on
// disk holding '\\' (one named "..\\..", say) would be read back as several components
// and could lead out of the folder.
bool Is_Single_Component(const char* name) { return std::strchr(name, '\\') == nullptr; }

// Appends the matching files of this folder first, then descends into its subfolders in a second
// search. Paths are built with '\\' and go through path resolution again at each level.
void Find_Files_In(const KW_string& folder, const char* pattern, std::vector<KW_string>& paths,
                   bool recurse, std::set<std::pair<dev_t, ino_t>>& visited) {
  if (recurse) {
    struct stat info;
    KW_string os_folder = Resolve_Path(folder.c_str());
    // stat follows links, so a link leading back to a folder already entered yields the same
    // device and inode and ends the descent. Without this a link cycle would recurse without end.
    if (stat(os_folder.c_str(), &info) == 0 && !visited.insert({info.st_dev, info.st_ino}).second)
      return;
  }
  FindFileDataStruct search;
  KW_string spec = folder + "\\" + pattern;
  for (bool found = Find_First_File(spec.c_str(), search); found; found = Find_Next_File(search)) {
    if (!search.IsDirectory && Is_Single_Component(search.FileName))
      paths.push_back(folder + "\\" + search.FileName);
  }
  Find_Close(search);
  if (!recurse) return;
  // Subfolders are looked up with "*" because the caller's pattern is meant for files: a search
  // for "*.txt" must still enter a folder named "sub".
  KW_string all = folder + "\\*";
  for (bool found = Find_First_File(all.c_str(), search); found; found = Find_Next_File(search)) {
    // "." and ".." come back as directories too; following ".." would climb out of the starting
    // folder.
    if (search.IsDirectory && !Is_Dot_Entry(search.FileName) && Is_Single_Component(search.FileName))
      Find_Files_In(folder + "\\" + search.FileName, pattern, paths, recurse, visited);
  }
  Find_Close(search);
}

}  // namespace

// Modes 0 and 3 read, 1 and 4 write from empty, 2 writes and keeps the content; 3 and 4 ask for an
// exclusive lock, the others for a shared one. Any other mode reads and creates the file when
// missing. Every failure gives INVALID_FILE_HANDLE, and until Release the ScopedFile closes the
// descriptor on each early return.
FileHandle Open_File(const char* path, int mode) {
  KW_string os_path = Resolve_Path(path);
  if (os_path.empty()) return INVALID_FILE_HANDLE;
  int flags = O_RDONLY | O_CREAT;
  bool exclusive = false;
  bool truncate = false;
  switch (mode) {
    case 0: flags = O_RDONLY; break;
    case 1: flags = O_WRONLY | O_CREAT; truncate = true; break;
    case 2: flags = O_WRONLY | O_CREAT; break;
    case 3: flags = O_RDONLY; exclusive = true; break;
    case 4: flags = O_WRONLY | O_CREAT; exclusive = true; truncate = true; break;
    default: break;
  }
  // Non-blocking so that a FIFO cannot hang the open. What the descriptor is decides:
  // reading takes regular files only (a device such as /dev/zero never ends); writing
  // also takes character devices (a log sent to /dev/null). A write never goes through
  // a link at the last component: its target may be any file of the user.
  const bool reading = (flags & O_ACCMODE) == O_RDONLY;
  const int no_follow = reading ? 0 : O_NOFOLLOW;
  ScopedFile file(INVALID_FILE_HANDLE);
  if (reading && (flags & O_CREAT) != 0) {
    // Read, open or create: an existing file opens as in the read modes (through a
    // link); a missing one is created exclusively, which never goes through a link, so
    // a dangling link at the name is refused, as the write modes refuse it, rather than
    // its target created wherever it points. A file made by another opener in between
    // is opened.
    file.Reset(open(os_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0 && errno == ENOENT) {
      file.Reset(open(os_path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0644));
      if (file.Get() < 0 && errno == EEXIST) file.Reset(open(os_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    }
  } else {
    file.Reset(open(os_path.c_str(), flags | no_follow | O_CLOEXEC | O_NONBLOCK, 0644));
  }
  if (file.Get() < 0) return INVALID_FILE_HANDLE;
  struct stat info;
  if (fstat(file.Get(), &info) != 0) return INVALID_FILE_HANDLE;
  // A folder can be opened read-only without error, so it is turned away here rather than at the
  // first read.
  if (!S_ISREG(info.st_mode) && (reading || !S_ISCHR(info.st_mode))) return INVALID_FILE_HANDLE;
  // O_NONBLOCK was needed for the open alone; it is cleared so later reads and writes behave
  // normally.
  if (fcntl(file.Get(), F_SETFL, fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return INVALID_FILE_HANDLE;
  // Lock before truncating: a file held exclusively elsewhere must stay intact.
  if (!Lock_For_Mode(file.Get(), exclusive)) return INVALID_FILE_HANDLE;
  // Character devices are left out, as they have no length to cut.
  if (truncate && S_ISREG(info.st_mode) && ftruncate(file.Get(), 0) != 0)
    return INVALID_FILE_HANDLE;
  return file.Release();
}

// Closing also gives up the lock taken by Open_File, unless a duplicate of the descriptor is still
// open.
bool Close_File(FileHandle handle) {
  if (handle < 0) return false;
  return close(handle) == 0;
}

bool Set_End_Of_File(FileHandle handle) {
  if (handle < 0) return false;
  // The current position becomes the file's length: at position 40 a 100-byte file shrinks to 40
  // bytes, and a 10-byte file grows to 40 with zeros.
  off_t position = lseek(handle, 0, SEEK_CUR);
  if (position < 0) return false;
  return ftruncate(handle, position) == 0;
}

namespace {
std::atomic<ReadFileFaultHook> g_read_fault_hook{nullptr};
}  // namespace

// Returns the previous hook so that a caller can put it back afterwards.
ReadFileFaultHook Set_Read_File_Fault_Hook(ReadFileFaultHook hook) {
  return g_read_fault_hook.exchange(hook);
}

// Reads until length bytes have arrived or the file ends. Reaching the end is a success with a
// smaller count: asking a 30-byte file for 100 bytes gives true and 30, so callers must look at
// count. On an error the result is false and count holds what had arrived before it.
bool Read_File(FileHandle handle, void* buffer, uint32_t length, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (handle < 0 || buffer == nullptr) return false;
  // A hook that returns true makes the call fail like a device error, before any byte is read and
  // with count already 0.
  if (const ReadFileFaultHook hook = g_read_fault_hook.load(std::memory_order_relaxed);
      hook != nullptr && hook(handle, length)) {
    errno = EIO;
    return false;
  }
  uint32_t done = 0;
  while (done < length) {
    // wait: none, Open_File takes regular files only for reading
    ssize_t n = read(handle, static_cast<char*>(buffer) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (count != nullptr) *count = done;
      return false;
    }
    if (n == 0) break;
    done += uint32_t(n);
  }
  if (count != nullptr) *count = done;
  return true;
}

// True means all length bytes were written; a partial write is continued from where it stopped. On
// failure count tells how many bytes did go out.
bool Write_File(FileHandle handle, const void* buffer, uint32_t length, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (handle < 0 || buffer == nullptr) return false;
  uint32_t done = 0;
  while (done < length) {
    // wait: none, a regular file or a device the caller named (Open_File)
    ssize_t n = write(handle, static_cast<const char*>(buffer) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero is treated as a failure too, since repeating a write that makes no progress could loop
    // forever.
    if (n <= 0) {
      if (count != nullptr) *count = done;
      return false;
    }
    done += uint32_t(n);
  }
  if (count != nullptr) *count = done;
  return true;
}

uint32_t Seek_File(FileHandle handle, int64_t offset, int origin) {
  int whence = SEEK_SET;
  switch (origin) {
    case FILE_SEEK_BEGIN: whence = SEEK_SET; break;
    case FILE_SEEK_CURRENT: whence = SEEK_CUR; break;
    case FILE_SEEK_END: whence = SEEK_END; break;
    default: return INVALID_SET_FILE_POINTER;
  }
  if (handle < 0) return INVALID_SET_FILE_POINTER;
  off_t position = lseek(handle, off_t(offset), whence);
  if (position < 0) return INVALID_SET_FILE_POINTER;
  // Only the low 32 bits are returned: position 0x100000005 is reported as 5, though the
  // descriptor really stands at the full offset.
  return uint32_t(uint64_t(position));
}

uint32_t Get_File_Size(FileHandle handle) {
  struct stat info;
  if (handle < 0 || fstat(handle, &info) != 0) return INVALID_FILE_SIZE;
  // Low 32 bits as well; Get_File_Size_64 gives the whole size.
  return uint32_t(uint64_t(info.st_size));
}

uint64_t Get_File_Creation_Time(FileHandle handle) {
  uint64_t creation = 0;
  // 0 stands for "unknown", also for an invalid handle, which Read_File_Times rejects.
  return Read_File_Times(handle, &creation, nullptr) ? creation : 0;
}

uint64_t Get_File_Write_Time(FileHandle handle) {
  uint64_t write = 0;
  return Read_File_Times(handle, nullptr, &write) ? write : 0;
}

bool Set_File_Creation_Time(FileHandle handle, uint64_t file_time) {
  if (handle < 0) return false;
  uint64_t current = Get_File_Creation_Time(handle);
  // Asking for the time the file already has counts as success. An unknown time (0) does not
  // match, even when 0 is requested.
  if (current != 0 && current == file_time) return true;
  Platform_Notice_Once("Files.Set_File_Creation_Time",
                       "Files: a file's creation time cannot be set on this system");
  return false;
}

int64_t Get_File_Age_Seconds(FileHandle handle) {
  uint64_t creation = Get_File_Creation_Time(handle);
  if (creation == 0) return -1;
  // The signed subtraction gives a negative age, not a huge one, when the creation time lies ahead
  // of the clock.
  int64_t difference = int64_t(Get_System_Time_As_FileTime()) - int64_t(creation);
  return difference / int64_t(FILETIME_UNITS_PER_SECOND);
}

// Opens in mode 0, so the shared lock applies: a file held exclusively elsewhere gives 0, just as
// a missing one does.
uint64_t Get_File_Creation_Time_By_Name(const char* path) {
  ScopedFile file(Open_File(path, 0));
  return Get_File_Creation_Time(file.Get());
}

uint64_t Get_File_Write_Time_By_Name(const char* path) {
  ScopedFile file(Open_File(path, 0));
  return Get_File_Write_Time(file.Get());
}

bool Set_File_Creation_Time_By_Name(const char* path, uint64_t file_time) {
  // Mode 2 opens for writing and keeps the content, but creates the file when it is missing.
  ScopedFile file(Open_File(path, 2));
  return Set_File_Creation_Time(file.Get(), file_time);
}

// Compares device and inode, so two hard links, or a link and its target, are the same file. Both
// opens take shared locks and therefore do not block each other. If either file cannot be opened
// the answer is false.
bool Is_Same_File(const char* first, const char* second) {
  ScopedFile a(Open_File(first, 0));
  ScopedFile b(Open_File(second, 0));
  struct stat info_a, info_b;
  if (a.Get() < 0 || b.Get() < 0) return false;
  if (fstat(a.Get(), &info_a) != 0 || fstat(b.Get(), &info_b) != 0) return false;
  return info_a.st_dev == info_b.st_dev && info_a.st_ino == info_b.st_ino;
}

bool Replace_File(const char* target, const char* source) {
  // Must come first: a file replaced by itself is already in place, so nothing is touched.
  if (Is_Same_File(target, source)) return true;
  KW_string os_source = Resolve_Path(source);
  KW_string os_target = Resolve_Path(target);
  if (os_source.empty() || os_target.empty()) return false;
  struct stat info;
  // lstat, because rename moves a link itself and not its target; the permission changes are
  // limited to regular files for the same reason, as chmod would follow the link.
  if (lstat(os_source.c_str(), &info) != 0) return false;
  const bool regular = S_ISREG(info.st_mode);
  const mode_t attributes = info.st_mode & 07777;
  // A read-only source is made writable for the move and its bits are restored afterwards: 0444
  // becomes 0644, then 0444 again on the target, or on the source when the rename fails.
  if (regular && (attributes & S_IWUSR) == 0) chmod(os_source.c_str(), attributes | S_IWUSR);
  if (rename(os_source.c_str(), os_target.c_str()) != 0) {
    if (regular) chmod(os_source.c_str(), attributes);
    return false;
  }
  if (regular) chmod(os_target.c_str(), attributes);
  return true;
}

bool Delete_File(const char* path) {
  KW_string os_path = Resolve_Path(path);
  struct stat info;
  // lstat makes a link to a folder count as a link, which is unlinked, while a real folder is
  // refused below.
  if (os_path.empty() || lstat(os_path.c_str(), &info) != 0) return false;
  if (S_ISDIR(info.st_mode)) return false;
  if (S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0)
    chmod(os_path.c_str(), (info.st_mode & 07777) | S_IWUSR);
  return unlink(os_path.c_str()) == 0;
}

bool Path_Exists(const char* path) {
  KW_string os_path = Resolve_Path(path);
  struct stat info;
  // stat follows links, so a dangling link does not exist as far as this function is concerned,
  // although Delete_File can remove it.
  return !os_path.empty() && stat(os_path.c_str(), &info) == 0;
}

bool Is_Directory(const char* path) {
  KW_string os_path = Resolve_Path(path);
  struct stat info;
  return !os_path.empty() && stat(os_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Create_Directory_Tree(const char* path) {
  KW_string os_path = Resolve_Path(path);
  if (os_path.empty()) return false;
  // For "/a/b/c" the loop makes "/a" and "/a/b", and the call after it makes the last folder. The
  // search starts at 1 to pass over the leading '/'.
  for (size_t slash = os_path.find('/', 1); slash != KW_string::npos;
       slash = os_path.find('/', slash + 1)) {
    KW_string prefix = os_path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(os_path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  struct stat info;
  // EEXIST is also raised when a plain file has the name, so the result is checked to be a folder.
  return stat(os_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Works in two ways. A wildcard in the last component deletes the matching entries and keeps the
// folder; otherwise the named entry itself goes, with everything below it. files_only has an
// effect in the wildcard form alone, where it spares subfolders.
bool Delete_Folder(const char* path, bool files_only) {
  if (!Is_Path_Length_Valid(path) || path[0] == '\0') return false;
  // Trailing separators (either spelling) name the same entry: without them a link there
  // is the link itself, removed, where "link/" would reach into its target.
  KW_string trimmed(path);
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  path = trimmed.c_str();
  auto [folder_text, last] = Split_Last_Component(To_System_Path(path));
  if (last == "." || last == "..") return false;
  if (Has_Wildcard(last)) {
    KW_string folder = folder_text.empty() ? KW_string(".") : Resolve_Path(folder_text.c_str());
    struct stat info;
    if (folder.empty() || stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    // A pattern applied directly to the root folder is refused, as is the root itself further
    // down.
    if (Is_Root(folder)) return false;
    return Delete_Matching_Entries(folder, last, files_only);
  }
  KW_string target = Resolve_Path(path);
  struct stat info;
  // lstat accepts a dangling link too, and remove_all deletes a link without following it.
  if (target.empty() || lstat(target.c_str(), &info) != 0 || Is_Root(target)) return false;
  std::error_code error;
  std::filesystem::remove_all(target, error);
  return !error;
}

// Takes a snapshot of the matching names, so files created later do not show up and deleted ones
// are skipped when their turn comes. "." and ".." are tested against the pattern like other
// entries. On failure the record is left reset, with no search open.
bool Find_First_File(const char* pattern, FindFileDataStruct& search) {
  Reset_Search(search);
  if (!Is_Path_Length_Valid(pattern) || pattern[0] == '\0') return false;
  auto [folder_text, last] = Split_Last_Component(To_System_Path(pattern));
  if (last.empty()) return false;
  KW_string folder = folder_text.empty() ? KW_string(".") : Resolve_Path(folder_text.c_str());
  ScopedDir dir(folder.empty() ? nullptr : opendir(folder.c_str()));
  if (!dir) return false;
  while (dirent* entry = readdir(dir.get())) {
    if (File_Name_Matches_Pattern(entry->d_name, last.c_str()))
      search.Matches.push_back(entry->d_name);
  }
  std::sort(search.Matches.begin(), search.Matches.end(), Compare_Names_For_Search);
  // Fill_Next_Match adds its own '/', so a trailing one is dropped; the root keeps its single '/'.
  if (!folder.empty() && folder.back() == '/' && folder.size() > 1) folder.pop_back();
  search.Folder = folder;
  search.SearchHandle = Next_Search_Id();
  if (Fill_Next_Match(search)) return true;
  Reset_Search(search);
  return false;
}

// Running out of matches returns false but leaves the search open; Find_Close is what ends it.
bool Find_Next_File(FindFileDataStruct& search) {
  if (search.SearchHandle == -1) return false;
  return Fill_Next_Match(search);
}

// FileName and IsDirectory keep the values of the last match; the remaining names are discarded.
void Find_Close(FindFileDataStruct& search) {
  search.WriteTime = 0;
  search.Size = 0;
  search.SearchHandle = -1;
  search.Finished = true;
  search.Matches.clear();
  search.NextMatch = 0;
}

bool Is_Find_Open(const FindFileDataStruct& search) { return search.SearchHandle != -1; }

void Find_Files_Recursive(const char* folder, const char* pattern, std::vector<KW_string>& paths,
                          bool recurse) {
  if (folder == nullptr || pattern == nullptr) return;
  // One set serves the whole walk, so a folder reachable by several routes is listed once in a
  // recursive search. Results are appended to paths, which is not cleared.
  std::set<std::pair<dev_t, ino_t>> visited;
  Find_Files_In(folder, pattern, paths, recurse, visited);
}

bool Get_Temp_Path(uint32_t length, char* buffer) {
  const char* folder = std::getenv("TMPDIR");
  KW_string path = (folder != nullptr && folder[0] != '\0') ? folder : "/tmp";
  if (path.back() != '/') path += '/';
  // The length must cover the terminator: "/tmp/" needs 6 bytes.
  if (buffer == nullptr || path.size() + 1 > length) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

bool Get_Temp_File_Name(uint32_t buffer_length, char* name, const char* prefix, uint32_t unique) {
  if (name == nullptr || buffer_length <= 259) return false;
  char temp_path[MAX_PATH];
  // 246 characters plus a prefix of 3, up to 4 hex digits and ".tmp" make 257, which fits the 260
  // bytes required above with its terminator.
  if (!Get_Temp_Path(sizeof temp_path, temp_path) || std::strlen(temp_path) > 246) return false;
  KW_string base = temp_path;
  if (prefix != nullptr) base.append(prefix, strnlen(prefix, 3));
  char number_text[8];
  // Only the low 16 bits count, so 0x10000 acts like 0 and starts the search for a free name. A
  // nonzero number just builds the name, 0x1A2B giving "1A2B.tmp", without creating a file.
  const uint16_t number = uint16_t(unique);
  if (number != 0) {
    std::snprintf(number_text, sizeof number_text, "%X", unsigned(number));
    return Copy_String_Checked(name, buffer_length, (base + number_text + ".tmp").c_str());
  }
  // Mixing the clock counter with the process ID makes concurrent callers likely to start at
  // different numbers.
  const uint32_t start = uint32_t(Read_Performance_Counter() ^ uint64_t(getpid()));
  for (uint32_t i = 0; i < 0xFFFF; ++i) {
    // Keeps the number in 1 to 0xFFFF: a sum of 0xFFFF leaves remainder 0 and becomes 1.
    std::snprintf(number_text, sizeof number_text, "%X", unsigned((start + i) % 0xFFFF + 1));
    KW_string candidate = base + number_text + ".tmp";
    // O_EXCL makes the creation itself the test for a free name, so two callers cannot get the
    // same one. The empty file stays behind to reserve it.
    int file = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file >= 0) {
      close(file);
      return Copy_String_Checked(name, buffer_length, candidate.c_str());
    }
    // An error other than a taken name, such as a missing folder, would most likely meet the next
    // candidates too, so the search ends.
    if (errno != EEXIST) return false;
  }
  return false;
}

// On failure size is left as it was, so the return value must be checked before using it.
bool Get_File_Size_64(FileHandle handle, uint64_t& size) {
  struct stat info;
  if (handle < 0 || fstat(handle, &info) != 0) return false;
  size = uint64_t(info.st_size);
  return true;
}
