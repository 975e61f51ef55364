// The crash reporter's process-wide settings and its file work: the service's reply,
// the form encoding, the report name, packaging, the index file and clean-up.
//
// Server-chosen files: a file the service asks for is packed only when, after %VAR%
// expansion, it lies directly in one of the allowed folders (the program's folder and
// its "log" folder, the data folder, the client's log folder); a name holding ".." or
// lying anywhere else is refused. Relative names are taken in the program's folder,
// and Parse_Reply lists them with that folder, so they are opened where they were judged.
//
// Thread safety: the settings are guarded by a lock; the lists are read by a running
// reporter and changed at start-up. The settings are never destroyed, so any thread may
// read them while the process exits. The other functions work on their arguments.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Types.h"

inline constexpr char16_t CRASH_UPLOAD_DEFAULT_ADDRESS[] = u"http://127.0.0.1:8080/";
inline constexpr char CRASH_UPLOAD_CLIENT_PATH[] = "ZADEROCrashUpload/Client";
inline constexpr char CRASH_UPLOAD_FILES_PATH[] = "/ZADEROCrashUpload/CrashFiles";
inline constexpr char CRASH_VIEWER_HOST[] = "127.0.0.1";
inline constexpr char CRASH_CLIENT_LOG_FOLDER[] = "%APPDATA%\\Kettlewick\\Sunmere\\log";

// What one crash report's archive takes from the files named to it (the service's reply,
// the attached list, the offline patterns), the dump aside: at most this many files and
// bytes (their sizes when opened). The rest is left out and a status line says so.
inline constexpr size_t CRASH_REPORT_MAX_FILES = 256;
inline constexpr uint64_t CRASH_REPORT_MAX_BYTES = uint64_t(64) << 20;

// Files in the data folder and its log folder, which any process of the user can
// change: opened without ever blocking (a FIFO, a device) or following a symbolic link,
// and taken only when the descriptor opened is a regular file (fstat). Both use system
// calls only and are safe in a fault handler.
//
// For reading: the descriptor (blocking again), or -1 with errno; a name held by
// anything but a regular file gives -1 with *not_regular set (when given).
int Open_Crash_File_For_Reading(const char* path, bool* not_regular = nullptr);
// For writing: the regular file at path emptied, or made with `mode`. A name held by
// anything but a regular file of one link (a link, a FIFO, a socket, a device, a
// folder, a second name of another file) is left as it is and not written: -1 with
// *not_regular set (when given). Other failures: -1 with errno.
int Create_Crash_File(const char* path, mode_t mode, bool* not_regular = nullptr);
// One write(2) of a crash file's bytes (reports, dumps, the system text): what write
// returns, -1 with errno. Safe in a fault handler.
ssize_t Write_Crash_File(int fd, const void* data, size_t size);
// Test hook: asked before each such write how many of its `size` bytes the disk takes
// (at most size); fewer are written, and none makes the write fail with ENOSPC, as on
// a full disk. Null, the default, for none. Any thread may set it; it is called on the
// writing thread. Returns the previous hook.
using CrashFileWriteHook = size_t (*)(int fd, size_t size);
CrashFileWriteHook Set_Crash_File_Write_Hook_For_Testing(CrashFileWriteHook hook);
// The close(2) of a crash file written (reports, the index, the system text): 0, also
// when close answers EINTR (the descriptor is released and what was written stays; it
// is never closed again), else -1 with errno (a delayed write that failed: what was
// written may not be stored). Safe in a fault handler.
int Close_Crash_File(int fd);
// Test hook: told each such close's descriptor once it is closed; a non-zero answer is
// that close's errno, as a network file system's close may answer. Null for none.
using CrashFileCloseHook = int (*)(int fd);
CrashFileCloseHook Set_Crash_File_Close_Hook_For_Testing(CrashFileCloseHook hook);

// Process-wide settings.
void Set_Crash_Upload_Address(const KW_wstring& address);
KW_wstring Get_Crash_Server_Address();
KW_string Get_Crash_Upload_Client_Path();
KW_string Get_Crash_Upload_Files_Path();
void Set_Skip_Crash_Packaging(bool skip);
bool Get_Skip_Crash_Packaging();
// Names compared without case; a name already present is not added again.
void Add_Crash_Excluded_File(const char* name);
void Add_Crash_Attached_File(const char* name);
std::vector<KW_string> Get_Crash_Excluded_Files();
std::vector<KW_string> Get_Crash_Attached_Files();
void Clear_Crash_File_Lists();

// What one crash report is about; the index file holds it.
struct CrashReportInfoStruct {
  KW_string Dump_Path;
  KW_string Program_Name;
  KW_string Crash_Time;
  KW_string Base_Path;
  KW_string Zip_Path;
  KW_string User_Part_1;
  KW_string User_Part_2;
  KW_string Client_Version;
  uint32_t Crash_Hash = 0;
  uint32_t Crash_Id = 0;
  uint64_t Eip = 0;
  uint32_t Process_Id = 0;
};

// The result of the service's first reply.
struct CrashReplyStruct {
  uint32_t Crash_Id = 0;
  bool Nothing_Wanted = false;
  bool Run_Dxdiag = false;
  std::vector<KW_string> Files;
};

// Parses a reply (at most its first 8191 bytes count). The first line is the crash id
// only when it is wholly a decimal number of at most 32 bits, else the id is 0 and
// nothing is taken. always: the attached names; excluded: names never taken (packaging
// also leaves out the file such a name leads to, whatever name or pattern reaches it);
// dump_path replaces "*.dmp" (nothing does when it is empty: no dump was written); a
// requested name that is not an allowed file (Is_Allowed_Crash_File) is refused; a name
// repeated is listed once.
void Parse_Reply(const KW_string& reply, const std::vector<KW_string>& always,
                 const std::vector<KW_string>& excluded, const KW_string& dump_path,
                 const KW_string& program_folder, const std::vector<KW_string>& allowed_folders,
                 CrashReplyStruct& out);

// One form value: ' ' -> '+', ':' -> %3A, '&' -> %26, '=' -> %3D, '+' -> %2B.
KW_string Encode_Form_Value(const KW_string& value);
// The first request's body; hardware_sig and hardware_feat are the fingerprint texts.
KW_string Build_Crash_Form_Body(const CrashReportInfoStruct& info, const KW_string& hardware_sig,
                                const KW_string& hardware_feat);
KW_string Format_Crash_Hash(uint32_t hash);
KW_string Format_Crash_Eip(uint64_t eip);

// "%s_%s_%d" of program name, crash time and process id; ' ' -> '_', '.' and ':' -> '-'.
KW_string Make_Crash_Report_Name(const KW_string& program_name, const KW_string& crash_time,
                                 uint32_t process_id);
// Sets Base_Path and Zip_Path under the data folder.
void Set_Crash_Report_Paths(CrashReportInfoStruct& info, const KW_string& data_folder);

// The folders whose files the service may ask for.
std::vector<KW_string> Get_Crash_Allowed_Folders(const KW_string& program_folder,
                                                 const KW_string& data_folder);
// True when the (expanded) requested name lies directly in an allowed folder and names
// no further %VAR% (it is expanded once, judged and packed as that one name).
bool Is_Allowed_Crash_File(const KW_string& requested, const KW_string& program_folder,
                           const std::vector<KW_string>& allowed_folders);

// The local files' patterns packed when the service cannot be reached; the dump first,
// unless dump_path is empty (no dump was written).
std::vector<KW_string> Make_Offline_Crash_File_List(const KW_string& dump_path,
                                                     const KW_string& program_name);

// Index file (lines end in "\r\n"), read only up to CRASH_INDEX_LINE_LIMIT characters a
// line, none of them NUL. Write_Index refuses (false, no file made) a report whose text
// fields Read_Index would refuse or read back otherwise: one longer than that limit or
// holding a CR, LF or NUL. An index that could not be written whole (a full disk) is
// removed: false, no file left.
inline constexpr size_t CRASH_INDEX_LINE_LIMIT = 519;
bool Write_Index(const KW_string& path, const CrashReportInfoStruct& info);
bool Read_Index(const KW_string& path, CrashReportInfoStruct& out);
// Read_Index of a report saved for a later resend, whose index names the files a resend
// sends and then deletes: refused (false) unless the index is the very file its base
// path names (base + ".txt", judged by device and inode), so that the zip, the report
// copy and the index all lie beside it, and unless a dump path it names ends in ".dmp"
// (without case). An index planted under another name cannot send or delete other files.
bool Read_Saved_Index(const KW_string& path, CrashReportInfoStruct& out);
// The parser behind Read_Index.
bool Parse_Index(const KW_string& text, CrashReportInfoStruct& out);

// Packs the report: with run_system_text writes "dxdiag.txt" (our system text) in the
// program folder as Create_Crash_File makes files (a name held by anything but a regular
// file is left alone and not written; a text not written whole is removed and said, and
// then no name or pattern of the list packs what that name holds). Reports packed at
// once, in this process or another, share that name: each locks the file (flock) before
// emptying it and keeps it locked until its archive is closed, so each packs its own
// text whole; another report's lock is waited for at most CRASH_SYSTEM_TEXT_WAIT_MS,
// and past it the text is not written (said as above). A report that does not write the
// text but whose list reaches it (a name, or a pattern such as the service's "*.txt")
// holds a shared lock on it while it packs, so it packs a text no other report is
// writing: a writer's lock is waited for within the same bound, and past it the text is
// left out and said. A report that does not write the text and finds none when it
// starts packs none: one that appears meanwhile is another report's, being written;
// renames "_Except_<pid>.txt" to base + "_Except.txt" and adds it to the list (a rename
// that fails for another reason than a missing report is said, and the report is packed
// under its own name); zips the list's files (Zip_Files: each file once, never the zip
// itself, never a file of the excluded list, within CRASH_REPORT_MAX_FILES and
// CRASH_REPORT_MAX_BYTES besides the dump), writes the index, and only then deletes the
// dump, when it went whole into the zip.
// False when the archive could not be made and closed whole: the cut zip is removed,
// the dump and the reports stay, no index is written. True otherwise, also when the
// index is refused or not written: the dump then stays, and the report is sent in this
// run only (an offline zip gets no index and is not sent again later).
// Each status line (files left out, why the archive or index failed) goes to status.
inline constexpr int CRASH_SYSTEM_TEXT_WAIT_MS = 45000;
// How many times a packaging found the system text locked by another and waited for it.
uint64_t Get_System_Text_Lock_Waits();
bool Package_Crash_Report(CrashReportInfoStruct& info, std::vector<KW_string>& files,
                          bool run_system_text, const KW_string& data_folder,
                          const std::function<void(const KW_string&)>& status = {});
// OS, CPU, memory and graphics as text.
KW_string Make_System_Text();
// Deletes "_Except.txt" of the data folder, the dump (its path read with '\' as '/', as
// the packer reads it), the zip, base + "_Except.txt" and base + ".txt"; with
// child_report also the crashed child's own report, "_Except_<pid>.txt" of the data
// folder, which only packaging renames (the live reporter's clean-up; a resent report's
// child report was renamed when it was packed, and its name may be a newer crash's).
void Delete_Crash_Files(const CrashReportInfoStruct& info, const KW_string& data_folder,
                        bool child_report = false);
