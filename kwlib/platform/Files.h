// Plain-handle file operations, directory searches, folder and temporary-file helpers.
//
// A file handle is a file descriptor; INVALID_FILE_HANDLE (-1) is the invalid handle.
// Every path goes through Resolve_Path (platform/Paths.h): '\' separators, names
// matched without case when the exact name is missing, and paths of MAX_PATH bytes or
// more refused.
//
// Open_File modes (files are created 0644, the umask applies; a folder never opens):
//   0 read,  open existing          3 read,  open existing, exclusive
//   1 write, create always (truncate) 4 write, create always, exclusive
//   2 write, open or create          other: read, open or create
// The open never blocks (a FIFO is refused at once). The read modes take regular files
// only, checked on the descriptor opened (a link is followed: a link to a device is
// refused); the write modes also take character devices such as /dev/null, and never
// write through a link at the last component (a link there fails the open, and its
// target is left as it was); a link in a folder component is followed. The last mode
// (read, open or create) opens an existing file as the read modes do, through a link,
// and creates a missing one itself, never through a link: a dangling link at the last
// component is refused and nothing is created where it points.
// Sharing is emulated with flock: exclusive modes take a non-blocking LOCK_EX, every
// other mode a non-blocking LOCK_SH, so an exclusive open fails while the file is open
// elsewhere through this layer and every open fails while an exclusive one holds it.
// The lock is advisory: programs outside the library are not held back.
//
// File times are FILETIME values (platform/Clock.h). The creation time is the birth
// time (statx) where the file system records one, else the status-change time. Linux
// cannot set a birth time: Set_File_Creation_Time succeeds only when the file already
// has the requested creation time and otherwise returns false.
//
// Functions pass failures through as listed (false, 0, -1, the failure values below)
// and never log.
//
// Thread safety: all functions are reentrant; a handle or a FindFileDataStruct must not
// be used by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Types.h"

using FileHandle = int;
inline constexpr FileHandle INVALID_FILE_HANDLE = -1;
// Seek_File's failure value. A seek that lands exactly at 4 GiB - 1 (or any position
// whose low 32 bits are all set) returns the same value, as on the original platform.
inline constexpr uint32_t INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
// Get_File_Size's failure value.
inline constexpr uint32_t INVALID_FILE_SIZE = 0xFFFFFFFFu;

enum FileSeekOrigin : int {
  FILE_SEEK_BEGIN = 0,
  FILE_SEEK_CURRENT = 1,
  FILE_SEEK_END = 2,
};

FileHandle Open_File(const char* path, int mode);
// False for INVALID_FILE_HANDLE.
bool Close_File(FileHandle handle);
// Cuts (or extends) the file at the current position; false for INVALID_FILE_HANDLE.
bool Set_End_Of_File(FileHandle handle);

// Reads up to length bytes (fewer only at the end of the file). The count, when an
// output is given, receives the bytes read: 0 when nothing was read, also on failure.
// An invalid handle or a null buffer fails.
bool Read_File(FileHandle handle, void* buffer, uint32_t length, uint32_t* count = nullptr);
// Test seam: a hook that answers true for a read makes Read_File fail there, as an I/O
// error would, before any byte of that call is read. Null (the default) removes it.
// Returns the previous hook.
using ReadFileFaultHook = bool (*)(FileHandle handle, uint32_t length);
ReadFileFaultHook Set_Read_File_Fault_Hook(ReadFileFaultHook hook);
// Writes all length bytes; the count as for Read_File. A null buffer fails.
bool Write_File(FileHandle handle, const void* buffer, uint32_t length,
                uint32_t* count = nullptr);
// The low 32 bits of the new position; INVALID_SET_FILE_POINTER when the seek fails
// (the position is unchanged) or the origin is not one of FileSeekOrigin.
uint32_t Seek_File(FileHandle handle, int64_t offset, int origin);
// The low 32 bits of the size; INVALID_FILE_SIZE when it cannot be read.
uint32_t Get_File_Size(FileHandle handle);

// 0 for an invalid handle or on failure.
uint64_t Get_File_Creation_Time(FileHandle handle);
uint64_t Get_File_Write_Time(FileHandle handle);
bool Set_File_Creation_Time(FileHandle handle, uint64_t file_time);
// Whole seconds from the file's creation time to now; -1 when the time cannot be read.
int64_t Get_File_Age_Seconds(FileHandle handle);

// 0 when the file does not exist or cannot be opened in mode 0.
uint64_t Get_File_Creation_Time_By_Name(const char* path);
uint64_t Get_File_Write_Time_By_Name(const char* path);
// Opens the file in mode 2 (it is created when missing) and sets its creation time.
bool Set_File_Creation_Time_By_Name(const char* path, uint64_t file_time);

// Both open in mode 0 and are the same file (device and inode).
bool Is_Same_File(const char* first, const char* second);
// Moves source onto target with rename(2), which replaces an existing target in one
// step (a failed move leaves the target as it was). True at once when both name the
// same file. The source's read-only state (no owner write bit) is cleared for the
// move and given to the target afterwards; on failure the source gets it back.
bool Replace_File(const char* target, const char* source);
// False when the file does not exist; makes the file writable first.
bool Delete_File(const char* path);
bool Path_Exists(const char* path);
bool Is_Directory(const char* path);
// Creates every missing folder of the path (0755, the umask applies); true when the
// whole path is a folder afterwards.
bool Create_Directory_Tree(const char* path);
// Deletes the path silently: a folder with everything in it (symbolic links are
// removed, never followed) or a file. When the last component holds a wildcard
// ("dir\*.*", "dir\*.txt") the matching entries of that folder are deleted; with
// files_only only the matching files, not folders. "." and ".." never match. Trailing
// separators ('\' or '/') change nothing: "dir\link\" removes the link, not what is in
// its target. Refuses (false) an empty path, a path that does not exist, a path that is
// the root and one whose last component is "." or "..".
bool Delete_Folder(const char* path, bool files_only);

// State of one directory search. The matches of the pattern's last component are read
// when the search starts and handed out in name order (compared without case).
struct FindFileDataStruct {
  static constexpr uint32_t NAME_CAPACITY = 256;

  char FileName[NAME_CAPACITY] = {};
  uint32_t NameCapacity = NAME_CAPACITY;
  bool IsDirectory = false;
  bool Finished = false;
  uint64_t WriteTime = 0;  // FILETIME of the current match
  uint64_t Size = 0;       // of the current match
  // The search's own record: the folder searched and the names still to hand out.
  KW_string Folder;
  std::vector<KW_string> Matches;
  size_t NextMatch = 0;
  // A positive search id while a search is open, -1 otherwise.
  int SearchHandle = -1;
};

// Starts a search for the pattern ("dir\*.txt"; '*' and '?' in the last component,
// see File_Name_Matches_Pattern) and fills the first match. False when nothing matches
// or the folder cannot be read; a search already open in `search` is closed first.
bool Find_First_File(const char* pattern, FindFileDataStruct& search);
// The next match; false at the end.
bool Find_Next_File(FindFileDataStruct& search);
// Clears time and size, sets the handle to -1 and marks the search finished.
void Find_Close(FindFileDataStruct& search);
bool Is_Find_Open(const FindFileDataStruct& search);
// Appends folder + "\" + name for every match of folder + "\" + pattern that is not a
// folder; with recurse then descends into every subfolder (except "." and "..") with
// the same pattern. A folder reached twice (through symbolic links) is searched once.
// An entry whose name on disk holds '\' is skipped, file or folder: joined with '\' it
// would read as several components (a folder named "..\.." as two levels up), so the
// search lists only what lies in and below its folder.
void Find_Files_Recursive(const char* folder, const char* pattern,
                          std::vector<KW_string>& paths, bool recurse);

// $TMPDIR (else "/tmp") with a trailing '/'; false when it does not fit in `length`
// bytes with its terminator.
bool Get_Temp_Path(uint32_t length, char* buffer);
// The temporary path, up to three characters of prefix, the unique number in hex and
// ".tmp". The unique number is taken as 16 bits: a non-zero value only forms the name;
// 0 picks an unused number and creates the file (exclusively). False for buffers of
// 259 bytes or less, temporary paths over 246 characters or when no file can be made.
bool Get_Temp_File_Name(uint32_t buffer_length, char* name, const char* prefix,
                        uint32_t unique);

// The whole size of an open file (sources of 4 GB and more); false when it cannot be
// read.
bool Get_File_Size_64(FileHandle handle, uint64_t& size);
