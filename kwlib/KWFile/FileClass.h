// FileClass: the library's one file object.
//
// One object serves three kinds of content behind the same virtual operations:
//   - a loose file on disk (a platform file handle, platform/Files.h);
//   - a sub-file of a mounted archive, served by TheTrovefileManager through a 32-bit
//     sub-file handle (KWFile/TrovefileManager.h);
//   - a redirect: an owned MemoryFileClass that presents an image of the file image
//     cache (KWFile/LooseFiles.h); every operation is forwarded to it.
//
// Open (by name, mode 0..4, skip-disk flag, archive id) decides which applies:
//   1. mode 0 with the cache switch on: a cached image of the name (with "/" turned
//      into "\" and a leading ".\" dropped) becomes the redirect;
//   2. mode 0 with the loose-file rule on (the default): the disk only when the name
//      is a registered loose file (or a registered "Data\" file, see Add_Data_Path),
//      else the mounted archives (archive id -1: any, in search order);
//   3. modes 1..4, or the rule off: the disk; with the rule off, mode 0 falls back to
//      the archives when the disk has no such file;
//   4. skip-disk: the archives only.
// Open modes (disk): 0 read; 1 write, create or truncate; 2 append (open or create,
// positioned at the end); 3 read, exclusive; 4 write, exclusive. Only mode 0 is ever
// served by an archive or the cache. Read needs mode 0 (a file opened in mode 3 does
// not read), Write needs mode 1 or 2. Names keep their "\" form; the platform layer
// turns it into "/" and matches names without case when the exact name is missing.
// A name of 260 bytes or more never opens.
//
// Results: false, -1 or 0 as each operation says; nothing throws, nothing is shown.
// Reset returns the object to its constructed state WITHOUT closing a disk handle or
// sub-file: Close first. The destructor closes what is open.
//
// Read_Line reads one line unit by unit (bytes, or UTF-16 little-endian units after
// Set_Wide_Text(true), which skips the first two bytes of the file as its byte-order
// mark); CR and NUL units are dropped and the terminating LF is kept.
//
// Thread safety: one object is used by one thread at a time. Open (after the cache
// look-up) and Read run under the process-wide file I/O lock (Lock_File_IO), so reads
// through the archive manager never interleave. The lock is recursive; it comes
// before the archive manager's own lock in every path that takes both.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Files.h"
#include "platform/Types.h"

class FileClass {
 public:
  // Mode of a file that is not open.
  static constexpr int32_t MODE_NONE = -1;
  static constexpr int32_t MODE_READ = 0;
  static constexpr int32_t MODE_WRITE = 1;
  static constexpr int32_t MODE_APPEND = 2;
  static constexpr int32_t MODE_READ_EXCLUSIVE = 3;
  static constexpr int32_t MODE_WRITE_EXCLUSIVE = 4;
  // Sub-file handle and archive id that stand for "none" (as an archive id: any).
  static constexpr int32_t NO_SUBFILE = -1;
  static constexpr int32_t ANY_ARCHIVE = -1;

  FileClass();
  explicit FileClass(const char* name);
  explicit FileClass(const KW_string& name);
  virtual ~FileClass();
  FileClass(const FileClass&) = delete;
  FileClass& operator=(const FileClass&) = delete;

  // Opens the stored name. False for a mode outside 0..4, an open file or an empty name.
  virtual bool Open(int32_t mode, bool skip_disk = false, int32_t archive_id = ANY_ARCHIVE);
  // False for a null name, a mode outside 0..4 or an open file.
  virtual bool Open(const char* name, int32_t mode, bool skip_disk = false,
                    int32_t archive_id = ANY_ARCHIVE);
  // The one that does the work; on success the name becomes the object's name.
  virtual bool Open(const KW_string& name, int32_t mode, bool skip_disk = false,
                    int32_t archive_id = ANY_ARCHIVE);
  // False when nothing is open; a redirect is always closed with true.
  virtual bool Close();
  // Cuts a disk file opened in mode 1 or 2 at the current position.
  virtual bool Set_End_Of_File();
  // Bytes read (0 at the end), -1 for a null buffer, a negative length, a file that is
  // not open in mode 0, or a failed read.
  virtual int32_t Read(void* buffer, int32_t length);
  // Bytes written; -1 for a redirect, a sub-file, a null buffer, a negative length, a
  // mode other than 1 and 2, or a failed write.
  virtual int32_t Write(const void* buffer, int32_t length);
  // origin 0 begin, 1 current, 2 end. The low 32 bits of the new position; -1 when not
  // open or for another origin; 0 when a disk seek fails.
  virtual int32_t Seek(int64_t offset, int32_t origin);
  virtual int32_t Tell();
  // -1 when not open.
  virtual int32_t Size();
  virtual const char* Get_Filename() const;
  virtual bool Is_Open() const;
  // Deletes the named disk file (clearing its read-only state first); false while
  // this object has it open or with an empty name.
  virtual bool Delete();
  // Whole seconds since the disk file was created; 0 when no disk file is open.
  virtual int64_t Get_Age_Seconds();
  // The disk file's last-write FILETIME; 0 when no disk file is open (sub-files).
  virtual uint64_t Get_Last_Write_Time();
  // Back to the constructed state with an empty name (see the header comment).
  virtual void Reset();

  // The disk handle behind the file (for a sub-file, that of its own file object);
  // INVALID_FILE_HANDLE when there is none.
  FileHandle Get_Handle() const;
  int32_t Get_Mode() const { return Mode; }
  // True when the last Open obtained a sub-file from the archive manager.
  bool Is_From_Archive() const { return FromArchive; }
  // The archive manager's handle of the open sub-file; NO_SUBFILE when none.
  int32_t Get_Subfile_Handle() const { return Subfile; }
  // Takes effect only before the first Read after Open or Reset.
  void Set_Wide_Text(bool wide);
  bool Is_Wide_Text() const;
  // The output is emptied first. The narrow form refuses a wide-text file and the wide
  // form a narrow one. True when at least one unit was read.
  bool Read_Line(KW_string& line);
  bool Read_Line(KW_wstring& line);

 protected:
  // The stored name, replaced by each successful Open.
  KW_string Name;
  int32_t Mode = MODE_NONE;

 private:
  bool Open_Registered_Data_File(KW_string& name);
  bool Open_From_Archive(const KW_string& name, int32_t archive_id);
  void Release_Redirect();
  template <typename StringType>
  bool Read_Line_Impl(StringType& line, int32_t unit_size);

  FileHandle Handle = INVALID_FILE_HANDLE;
  bool FromArchive = false;
  int32_t Subfile = NO_SUBFILE;
  bool WideText = false;
  bool AtStart = true;
  std::unique_ptr<FileClass> Redirect;
};

// Opens the name in mode 0 as FileClass would (disk only for registered loose files,
// else the mounted archives), closes it again and says whether it opened.
bool Does_File_Exist(const KW_string& name);
bool Does_File_Exist(const char* name);
// A folder on disk, or (with an archive manager) anything listed for path + "\*.*",
// loose files included.
bool Does_Directory_Exist(const char* path);
// The zlib CRC-32 of the whole file continued from start; start unchanged when the
// file does not open or a block reads short. Callable from any thread, also while the
// process exits (its process-wide block buffer is never freed).
uint32_t Calculate_File_CRC(const KW_string& name, uint32_t start);

// The process-wide file I/O lock (recursive). Lock_File_IO enters it and counts the
// nesting; Unlock_File_IO leaves it.
void Lock_File_IO();
void Unlock_File_IO();
// The nesting count of the lock (for tests and diagnostics).
int32_t Get_File_IO_Lock_Count();

class FileIOLockClass {
 public:
  FileIOLockClass() { Lock_File_IO(); }
  ~FileIOLockClass() { Unlock_File_IO(); }
  FileIOLockClass(const FileIOLockClass&) = delete;
  FileIOLockClass& operator=(const FileIOLockClass&) = delete;
};
