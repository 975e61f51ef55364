// OS, process and version helpers: the build's version record and its texts, the
// program's data and user folders, path and process-name helpers, running a shell
// command, process memory figures and the cached machine and module names.
//
// Linux facts behind the original platform's services:
//   - Folders: the application-data folder is $XDG_DATA_HOME, else ~/.local/share
//     (also for the local application data); the documents folder is
//     $XDG_DOCUMENTS_DIR, else ~/Documents. The product folder (for the launcher
//     "Kettlewick\TarrowHosts") and sub-paths are system path texts: '\' becomes
//     '/' when they are joined, and the folders returned are OS paths with '/' (a
//     caller may still append "\name"; the file layer turns it into '/').
//   - File versions: an ELF file has no version resource. A file's version is the
//     version record (below) of a program of ours, found in its bytes by the record's
//     marker; Read_File_Version_Record fails for any other file.
//   - Processes: a process's image is /proc/<pid>/exe; its main thread is the thread
//     whose id is the process id (Linux's thread-group leader, the first thread).
//     There are no drive letters and no WOW64 layer, no shell property stores and no
//     application user model ids: those helpers change nothing (see each).
//   - Run_Command runs "/bin/sh -c <text>" (running a shell command is its job).
//
// Thread safety: the version texts and machine names are built once under
// std::call_once; the folder settings are guarded by a lock and never destroyed (any
// thread may ask for a folder while the process exits); everything else is
// reentrant. Set_Version_Record, Set_Product_Folder and Set_Data_Folder are meant for
// start-up.
#pragma once

#include <cstdint>

#include "platform/Clock.h"
#include "platform/Types.h"

// The version record, byte for byte as the build system finds and overwrites it. Its
// marker is "{0FC0F8BD-6DC5-48fa-B8FB-7B7B7B82AFB1} Insert version number here...",
// zero-padded; the built-in record holds the program's only copy of that text (no
// constant repeats it), so that the record is what a search of the file finds.

struct VersionRecordStruct {
  char Marker[96];
  char Builder_Name[64];
  uint32_t Major_Version;
  uint32_t Minor_Version;
  uint32_t Build_Number;
  // FILETIME (UTC) as its low and high words, so the record keeps its 180 bytes.
  uint32_t Build_Time_Low;
  uint32_t Build_Time_High;
};
static_assert(sizeof(VersionRecordStruct) == 180);

// The current record: the installed one, else the built-in one.
const VersionRecordStruct& Get_Version_Record();
// Null goes back to the built-in record. The record must outlive its use.
void Set_Version_Record(const VersionRecordStruct* record);
// Makes the built-in record current when none is set.
void Init_Version_Record();
const VersionRecordStruct& Get_Built_In_Version_Record();

uint32_t Get_Build_Number();
const uint32_t* Get_Build_Number_Address();
uint32_t Get_Major_Version();
uint32_t Get_Minor_Version();
const char* Get_Builder_Name();
// "%d.%02d.%03d", made once.
const char* Get_Version_Text();
// "V%u.%u Build #%u by %s on %s" with the build time as date and time, made once.
const char* Get_Build_Banner();
// time_only: "%02d:%02d:%02d"; with_date: "%d-%d-%d - %02d:%02d:%02d"; neither: the
// date "%d-%d-%d" (month, day, year), of the build time in UTC. One buffer shared by
// every caller; the previous text when the time cannot be converted.
const char* Get_Build_Time_Text(bool time_only, bool with_date);
// The text of a record's version fields, as Get_Version_Text makes it (not cached).
KW_string Format_Version_Text(const VersionRecordStruct& record);
// Finds the version record in a file's bytes (the first valid block that begins with
// the marker); false when the file cannot be read or holds none.
bool Read_File_Version_Record(const char* path, VersionRecordStruct& out);

// Folders. CSIDL values of the original platform.
inline constexpr int CSIDL_PERSONAL = 0x05;
inline constexpr int CSIDL_APPDATA = 0x1A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x1C;

void Set_Product_Folder(const char* folder);
void Set_Use_User_Folders(bool use);
bool Get_Use_User_Folders();
// With user folders on: the shell folder + the product folder + the sub-path, without
// a trailing separator, created when missing; the sub-path alone (or empty) when a
// step fails or user folders are off.
KW_string Get_User_Folder(const char* sub_path, int csidl);
KW_string Get_Documents_Folder(const char* sub_path);
// The override (+ "/" + sub-path) when one is set, else the application-data folder.
KW_string Get_Data_Folder(const char* sub_path);
// Makes every step of a non-empty path exist and be writable, and stores it without a
// trailing separator as the override; an empty path clears the override.
void Set_Data_Folder(const char* path);
// Creates each missing folder of the path ('/' or '\' separated) and gives the owner
// write access to each; false when a step fails.
bool Make_Path_Writable(const char* path);
// The absolute, lexically canonical form; the input unchanged when that fails or
// does not fit in 4096 bytes.
KW_string Get_Full_Path(const char* path);
KW_wstring Get_Full_Path_W(const KW_wstring& path);
// No device paths or drive letters here: out is left unchanged.
void Device_Path_To_Drive_Path(const char* device_path, KW_string& out);
// The process's image path (/proc/<pid>/exe without " (deleted)"); false, out empty,
// when it cannot be read.
bool Get_Process_Image_Path(uint32_t process_id, KW_string& out);
// What follows the last '/' of the image path; empty when the process cannot be read.
// query_only changes nothing here: reading needs the same rights either way.
void Get_Process_Image_Name(uint32_t process_id, bool query_only, KW_string& out);

// The longest shell text Run_Command runs (the command and its redirection), in bytes.
inline constexpr size_t RUN_COMMAND_MAX_TEXT = 259;
// The text given to "/bin/sh -c": the command, then with a log file " >>'<log>' 2>&1"
// (the log path single-quoted, '\' turned into '/'). False when it would be longer
// than RUN_COMMAND_MAX_TEXT (it is never cut) or the command is null or empty.
bool Make_Run_Command_Text(const char* command, const char* log_file, KW_string& out);
// Without wait: 0 when started, 1 when not (a helper thread reaps the shell; when the
// system refuses that thread the command is not run). With
// wait: the shell's exit code (128 + the signal when a signal ended it); 1 when it did
// not start.
int Run_Command(const char* command, bool wait, const char* log_file);
// Gives the owner write access; false when the file cannot be changed.
bool Make_File_Writable(const char* path);
// The process id when the process exists; 0 otherwise.
uint32_t Get_Main_Thread_Id(uint32_t process_id);
// Always false: a 64-bit Linux process runs under no 32-bit emulation layer.
bool Is_Wow64_Process();

// Memory figures of the system (in pages of Page_Size bytes) and of this process (in
// bytes), read from /proc by Query_Memory_Info.
struct PerformanceInfoStruct {
  uint64_t Commit_Total = 0;
  uint64_t Commit_Limit = 0;
  uint64_t Commit_Peak = 0;
  uint64_t Physical_Total = 0;
  uint64_t Physical_Available = 0;
  uint64_t System_Cache = 0;
  uint64_t Kernel_Total = 0;
  uint64_t Kernel_Paged = 0;
  uint64_t Kernel_Nonpaged = 0;
  uint64_t Page_Size = 0;
  uint32_t Handle_Count = 0;
  uint32_t Process_Count = 0;
  uint32_t Thread_Count = 0;
};
struct ProcessMemoryCountersStruct {
  uint32_t Page_Fault_Count = 0;
  uint64_t Peak_Working_Set_Size = 0;
  uint64_t Working_Set_Size = 0;
  uint64_t Pagefile_Usage = 0;
  uint64_t Peak_Pagefile_Usage = 0;
};
// Refreshes the two process-wide blocks; false when /proc cannot be read.
bool Query_Memory_Info();
PerformanceInfoStruct Get_Performance_Info();
ProcessMemoryCountersStruct Get_Process_Memory_Counters();

// (a - b) in milliseconds.
int64_t SystemTime_Difference_Ms(const SystemTimeStruct& a, const SystemTimeStruct& b);
// There is no shell entry for these on Linux; like the original without the entry,
// they change nothing.
void Set_Process_App_User_Model_ID(const KW_wstring& id);
void Set_Window_Relaunch_Properties(void* window, const KW_wstring& command,
                                    const KW_wstring& display_name, bool make_full_path);

// Cached once: the computer name (at most 15 characters; "Unknown" when it cannot be
// read), the process id and the program's file name ("<unknown>" when it cannot be
// read). Any out pointer may be null.
void Get_Machine_And_Process_Names(const char** module_name, uint32_t* process_id,
                                   const char** computer_name);

// Character classes of UTF-16 units (graphic: letters, digits, punctuation).
bool Is_Wide_Graphic(char16_t c);
bool Is_Wide_Digit(char16_t c);
