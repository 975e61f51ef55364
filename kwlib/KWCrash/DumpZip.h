// Zip archives of crash files: the password-protected archive of one dump, and the
// plain archive of a crash report's files.
//
// The dump archive's password is the setting KW_DUMP_ZIP_PASSWORD (environment),
// "Wq7mLp2z" when it is not set; it is never logged. Files are read and deflated in
// blocks of DUMP_ZIP_BLOCK_SIZE bytes (a dump is never held whole in memory); an entry
// of 4 GB or more is written in zip64 form. File times are the local time of the
// file's last write as a DOS date and time.
//
// Failures of Zip_Dump_File are shown in a message box (platform/Dialog.h) with the
// crash application name as caption ("Unable to open dump file" with the dump's name).
//
// Thread safety: every call works on its own files; the application name is set at
// start-up, kept under a lock and never destroyed (readable while the process exits).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "KWCrash/CrashReportFiles.h"
#include "platform/Types.h"

inline constexpr char DUMP_ZIP_DEFAULT_PASSWORD[] = "Wq7mLp2z";
inline constexpr char DUMP_ZIP_PASSWORD_SETTING[] = "KW_DUMP_ZIP_PASSWORD";
inline constexpr size_t DUMP_ZIP_BLOCK_SIZE = 1 << 20;

// The caption of the dump zipper's messages and prefix of in-process dump names
// ("Application" until set).
void Set_Crash_Application_Name(const char* name);
KW_string Get_Crash_Application_Name();

// The password the dump archive is written with.
KW_string Get_Dump_Zip_Password();

// Packs <base>.dmp into <base>.zip (base: the name cut at its last '.'); the dump
// stays. False (after the message box) on any failure.
bool Zip_Dump_File(const char* dump_file_name);

// What Zip_Files leaves out and says, beyond what it always does.
struct ZipFilesRulesStruct {
  // Names never packed, whatever name or pattern reaches the file: a file whose last
  // path part equals one of them (compared without case), or which is the very file
  // (device and inode) one of them names (a relative one taken in the program folder).
  std::vector<KW_string> Excluded;
  // The files (other than Exempt_Paths') and their bytes (the sizes when opened) one
  // archive takes at most; a file that would go past either is left out and the rest
  // are still looked at.
  size_t Max_Files = CRASH_REPORT_MAX_FILES;
  uint64_t Max_Bytes = CRASH_REPORT_MAX_BYTES;
  // Files packed outside the totals (the report's own: the dump and its exception
  // report), judged by identity.
  std::vector<KW_string> Exempt_Paths;
  // Paths never packed, whatever name or pattern reaches them: a file its maker could not
  // write, whose name may still hold something else (another file's second name, an
  // earlier text). Judged as entries: the same last part in the same folder, the folder
  // known by identity (device and inode), so a linked folder or "." and ".." parts reach
  // the same entry, and a file made under the name meanwhile is left out too; a second
  // name of the file in another folder is another entry.
  std::vector<KW_string> Left_Out_Paths;
  // Told each status line ("...\r\n"): files left out past the totals, and why the
  // archive could not be made whole. Null for none.
  std::function<void(const KW_string&)> Status;
};

// Creates zip_path and adds every file matching each pattern (environment variables
// written %VAR% are expanded; '*' and '?' match within the last path part). Entry
// names are the path without "." parts and doubled separators, each ".." taken with the
// part before it as written, less a leading data-folder path, else a leading
// program-folder path. No entry name is absolute or holds a ".." part or a '\': a
// relative path that climbs is taken from the current folder (and so is a data or
// program folder given that way), a path outside both folders loses its leading '/', a
// ".." with nothing before it is dropped, and '\' is read as '/', as archive readers do.
// A name an earlier entry has already gets "~2", "~3"... before its extension.
// Each file goes in at most once, judged by its identity (device and inode) whatever
// names reach it, and the archive being written is never one of its entries. A file is
// read only up to the size it had when opened. `added` gets the paths whose whole file
// went in.
// A file whose reads fail or end before that size (cut while it is packed) is not kept
// as a short entry: Status is told, and the archive is made again without every such
// file of the pass, at most ZIP_FILES_PASSES times in all (each pass reads every file
// again). A file whole in every pass before and cut in the last keeps the entry read
// (said, not added): the report is never given up for files that change.
// True only when the archive was made and closed whole: every write of it, each
// entry's close and its own close succeeded. Otherwise the cut archive is removed,
// Status told why, and false (a file that cannot be opened or read is left out: that
// alone does not fail the archive). The archive's close interrupted (EINTR) is a close:
// the descriptor is released and what was written stays.
inline constexpr int ZIP_FILES_PASSES = 4;
bool Zip_Files(const KW_string& zip_path, const std::vector<KW_string>& patterns,
               const KW_string& data_folder, std::vector<KW_string>* added = nullptr,
               const ZipFilesRulesStruct& rules = ZipFilesRulesStruct());

// Test support: what each archive's close answers from now on, as a network file system
// reports a delayed write's failure there (the hook's errno, 0 for the close's own answer);
// null for none. Returns the previous hook.
CrashFileCloseHook Set_Crash_Archive_Close_Hook_For_Testing(CrashFileCloseHook hook);

// %VAR% expanded from the environment; an unknown or unterminated one stays as is.
KW_string Expand_Environment_Text(const KW_string& text);
