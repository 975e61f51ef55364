/*
 * Keeps process-wide state, the current version record, the folder settings and the last memory
 * figures, and wraps /proc, path texts and the shell around it. The version text, the banner and
 * the machine names are made on first use and then kept, so a record has to be installed before
 * its texts are first asked for. Folder lookups copy the settings under their lock and do their
 * disk work after releasing it. The memory query likewise gathers its figures first and locks just
 * to publish them, and the getters return copies.
 */
#include "KWCore/OSHelpers.h"

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "KWCore/StringConvert.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/SystemInfo.h"
#include "platform/ImmortalObject.h"
#include "platform/Threads.h"

extern char** environ;

namespace {

// The built-in record: the build system overwrites it in the program file; it must
// stay in the program's data even when nothing reads its fields.
__attribute__((used)) const VersionRecordStruct BUILT_IN_RECORD = {
    "{0FC0F8BD-6DC5-48fa-B8FB-7B7B7B82AFB1} Insert version number here...", "", 0, 0, 0, 0, 0};

// Null stands for the built-in record, so readers work before start-up code has run. The atomic
// covers the pointer alone: the record behind it is read without a lock and must not change while
// installed.
std::atomic<const VersionRecordStruct*> CurrentRecord{nullptr};

constexpr size_t FULL_PATH_LIMIT = 4096;
// Bounds the work on a huge file. It is 512 whole chunks and is compared before each chunk is
// read, so no byte past it is read.
constexpr size_t MAX_VERSION_SCAN = 512u * 1024 * 1024;
constexpr size_t SCAN_CHUNK = 1024 * 1024;
constexpr char SHELL[] = "/bin/sh";

// The folder settings under their lock. Never destroyed: other threads may still ask
// for a folder while the process exits.
struct FolderSettingsStruct {
  std::mutex Lock;
  KW_string ProductFolder;
  bool UseUserFolders = true;
  KW_string DataFolderOverride;
};

FolderSettingsStruct& Folder_Settings() {
  static ImmortalObject<FolderSettingsStruct> settings;
  return *settings;
}

std::mutex MemoryLock;
PerformanceInfoStruct PerformanceInfo;
ProcessMemoryCountersStruct MemoryCounters;

KW_string Slashes(const char* text) { return To_System_Path(text != nullptr ? text : ""); }

// Stops at one character, so the root "/" survives while "/data//" becomes "/data".
void Trim_Trailing_Separators(KW_string& path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
}

// HOME counts when it is an absolute path; unset, empty or relative, it gives way to the password
// entry of the effective user. That entry lies in storage of the C library, so its folder is
// copied out.
KW_string Home_Folder() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  // wait: row Home_Folder
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? KW_string(entry->pw_dir) : KW_string();
}

// The shell folder of a CSIDL; empty when unknown.
KW_string Shell_Folder(int csidl) {
  const char* setting = nullptr;
  const char* fallback = nullptr;
  if (csidl == CSIDL_APPDATA || csidl == CSIDL_LOCAL_APPDATA) {
    setting = "XDG_DATA_HOME";
    fallback = "/.local/share";
  } else if (csidl == CSIDL_PERSONAL) {
    setting = "XDG_DOCUMENTS_DIR";
    fallback = "/Documents";
  } else {
    return KW_string();
  }
  // A relative value is ignored like an unset one. With XDG_DATA_HOME unset and HOME at /home/u,
  // the application-data folder is /home/u/.local/share.
  const char* value = getenv(setting);
  if (value != nullptr && value[0] == '/') return value;
  const KW_string home = Home_Folder();
  return home.empty() ? KW_string() : home + fallback;
}

// Leading separators of the added part are dropped, so "/data" and "\logs" give "/data/logs". An
// empty part leaves the base as it is.
KW_string Append_Path(const KW_string& base, const char* more) {
  KW_string tail = Slashes(more);
  while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
  if (tail.empty()) return base;
  return base.empty() || base.back() == '/' ? base + tail : base + "/" + tail;
}

// Tries mkdir first and accepts EEXIST, so a folder that another process makes at the same moment
// is no failure. EEXIST also comes back for a plain file of that name, hence the directory check.
bool Make_Folder_Writable(const KW_string& folder) {
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // chmod is called just when the owner's write bit is missing: a path leads through folders of
  // other owners, such as /home, where the call would fail although nothing needs changing. Mode
  // 0500 becomes 0700.
  if ((info.st_mode & S_IWUSR) == 0 && chmod(folder.c_str(), info.st_mode | S_IWUSR) != 0) {
    return false;
  }
  return true;
}

bool Civil_Time_Of(uint64_t file_time, tm& out) {
  const time_t seconds = time_t(FileTime_To_Unix_Seconds(file_time));
  return gmtime_r(&seconds, &out) != nullptr;
}

uint64_t Record_Build_Time(const VersionRecordStruct& record) {
  return Make_64(record.Build_Time_High, record.Build_Time_Low);
}

// Tells a record from a stray copy of the marker text: the marker field must be zero from the end
// of the text to its 96th byte, and the builder name must end inside its 64 bytes. out is written
// on success alone.
bool Valid_Record_At(const uint8_t* bytes, size_t size, VersionRecordStruct& out) {
  if (size < sizeof(VersionRecordStruct)) return false;
  VersionRecordStruct record;
  memcpy(&record, bytes, sizeof record);
  const size_t marker_length = strlen(BUILT_IN_RECORD.Marker);
  for (size_t i = marker_length; i < sizeof record.Marker; ++i) {
    if (record.Marker[i] != '\0') return false;
  }
  if (memchr(record.Builder_Name, '\0', sizeof record.Builder_Name) == nullptr) return false;
  out = record;
  return true;
}

// A single quote ends the shell's quoting, so it is written as close, escaped quote, reopen: it's
// becomes 'it'\''s'. The result is appended to what out holds.
void Quote_For_Shell(const KW_string& text, KW_string& out) {
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
}

// Reads the number after the first occurrence of the key; strtoull skips the blanks and stops at
// the unit. First matters: "Cached:" also ends "SwapCached:", which comes later in /proc/meminfo.
// A missing key gives 0, like a real zero.
uint64_t Meminfo_Value(const KW_string& text, const char* key) {
  const size_t at = text.find(key);
  if (at == KW_string::npos) return 0;
  return strtoull(text.c_str() + at + strlen(key), nullptr, 10);
}

// A file that cannot be opened gives an empty text, which Query_Memory_Info takes as failure.
// getline drops the line ends, so they are put back: Get_Main_Thread_Id searches for one.
KW_string Read_Small_File(const char* path) {
  // wait: none, callers read procfs files only
  std::ifstream file(path);
  KW_string text;
  KW_string line;
  while (std::getline(file, line) && text.size() < 65536) text += line + "\n";
  return text;
}

// Made on first use and kept. Handing it to the _l functions keeps the process's own locale, and
// any later setlocale, out of the answer.
locale_t Unicode_Locale() {
  static const locale_t locale = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return made != locale_t(0) ? made : newlocale(LC_CTYPE_MASK, "C", locale_t(0));
  }();
  return locale;
}

}  // namespace

// Version record.

const VersionRecordStruct& Get_Built_In_Version_Record() { return BUILT_IN_RECORD; }

const VersionRecordStruct& Get_Version_Record() {
  const VersionRecordStruct* record = CurrentRecord.load();
  return record != nullptr ? *record : BUILT_IN_RECORD;
}

void Set_Version_Record(const VersionRecordStruct* record) { CurrentRecord = record; }

// The exchange replaces null alone, so a record installed earlier stays.
void Init_Version_Record() {
  const VersionRecordStruct* none = nullptr;
  CurrentRecord.compare_exchange_strong(none, &BUILT_IN_RECORD);
}

uint32_t Get_Build_Number() { return Get_Version_Record().Build_Number; }
const uint32_t* Get_Build_Number_Address() { return &Get_Version_Record().Build_Number; }
uint32_t Get_Major_Version() { return Get_Version_Record().Major_Version; }
uint32_t Get_Minor_Version() { return Get_Version_Record().Minor_Version; }
const char* Get_Builder_Name() { return Get_Version_Record().Builder_Name; }

KW_string Format_Version_Text(const VersionRecordStruct& record) {
  char text[128];
  snprintf(text, sizeof text, "%d.%02d.%03d", int(record.Major_Version), int(record.Minor_Version),
           int(record.Build_Number));
  return text;
}

const char* Get_Version_Text() {
  static char text[128];
  static std::once_flag once;
  std::call_once(once, [] {
    snprintf(text, sizeof text, "%s", Format_Version_Text(Get_Version_Record()).c_str());
  });
  return text;
}

const char* Get_Build_Banner() {
  static char text[512];
  static std::once_flag once;
  std::call_once(once, [] {
    const VersionRecordStruct& record = Get_Version_Record();
    char when[64] = "";
    tm civil {};
    if (Civil_Time_Of(Record_Build_Time(record), civil)) {
      snprintf(when, sizeof when, "%d-%d-%d - %02d:%02d:%02d", civil.tm_mon + 1, civil.tm_mday,
               civil.tm_year + 1900, civil.tm_hour, civil.tm_min, civil.tm_sec);
    }
    // %.64s caps the name at the width of its field, so a name that fills it without a terminator
    // is not read past its end.
    snprintf(text, sizeof text, "V%u.%u Build #%u by %.64s on %s", record.Major_Version,
             record.Minor_Version, record.Build_Number, record.Builder_Name, when);
  });
  return text;
}

// time_only is tested first and wins when both flags are set. The next call rewrites the buffer,
// also for callers that hold an earlier result.
const char* Get_Build_Time_Text(bool time_only, bool with_date) {
  static char text[256];
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  tm civil {};
  if (!Civil_Time_Of(Record_Build_Time(Get_Version_Record()), civil)) return text;
  const int month = civil.tm_mon + 1;
  const int year = civil.tm_year + 1900;
  if (time_only) {
    snprintf(text, sizeof text, "%02d:%02d:%02d", civil.tm_hour, civil.tm_min, civil.tm_sec);
  } else if (with_date) {
    snprintf(text, sizeof text, "%d-%d-%d - %02d:%02d:%02d", month, civil.tm_mday, year,
             civil.tm_hour, civil.tm_min, civil.tm_sec);
  } else {
    snprintf(text, sizeof text, "%d-%d-%d", month, civil.tm_mday, year);
  }
  return text;
}

// Reads the file in chunks into a window and searches that for the marker. A match that
// Valid_Record_At rejects does not end the search.
bool Read_File_Version_Record(const char* path, VersionRecordStruct& out) {
  if (path == nullptr) return false;
  // A program's file lies in a folder other processes of the user can write: a FIFO
  // there must not block the open, and only a regular file is read (a link such as
  // /proc/<pid>/exe is followed to it).
  const int fd = open(To_System_Path(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct FdCloser {
    int FD;
    ~FdCloser() { close(FD); }
  } closer{fd};
  struct stat info {};
  // Asked of the open descriptor rather than the path, so the file checked is the file read.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // The record's own copy of the marker: the program then holds the text only once.
  const char* marker = BUILT_IN_RECORD.Marker;
  const size_t marker_length = strlen(marker);
  // The tail carried into the next round is a whole record long. A record cut by a chunk's end has
  // at most 179 of its 180 bytes in the window, so its start is still there when the next chunk is
  // appended.
  const size_t keep = sizeof(VersionRecordStruct);
  std::vector<uint8_t> window;
  size_t scanned = 0;
  bool more = true;
  while (more && scanned < MAX_VERSION_SCAN) {
    const size_t old = window.size();
    window.resize(old + SCAN_CHUNK);
    size_t got = 0;
    while (got < SCAN_CHUNK) {
      // wait: none, the regular file checked above
      const ssize_t n = read(fd, window.data() + old + got, SCAN_CHUNK - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error are treated alike: the bytes already gathered are still
      // searched.
      if (n <= 0) {
        more = false;
        break;
      }
      got += size_t(n);
    }
    window.resize(old + got);
    scanned += got;
    const uint8_t* begin = window.data();
    const uint8_t* end = begin + window.size();
    // After a rejected match the search resumes one byte further. A marker with fewer than 180
    // bytes left in the window is rejected too, and met again through the kept tail.
    for (const uint8_t* at = begin;; ++at) {
      at = std::search(at, end, marker, marker + marker_length);
      if (at == end) break;
      if (Valid_Record_At(at, size_t(end - at), out)) return true;
    }
    // Keep a tail long enough for a record that straddles two chunks.
    if (window.size() > keep) window.erase(window.begin(), window.end() - keep);
  }
  return false;
}

// Folders.

void Set_Product_Folder(const char* folder) {
  FolderSettingsStruct& settings = Folder_Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  settings.ProductFolder = folder != nullptr ? folder : "";
}

void Set_Use_User_Folders(bool use) {
  FolderSettingsStruct& settings = Folder_Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  settings.UseUserFolders = use;
}

bool Get_Use_User_Folders() {
  FolderSettingsStruct& settings = Folder_Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  return settings.UseUserFolders;
}

// On failure the sub-path comes back just as it was given, backslashes included.
KW_string Get_User_Folder(const char* sub_path, int csidl) {
  const KW_string sub = sub_path != nullptr ? sub_path : "";
  KW_string product;
  {
    FolderSettingsStruct& settings = Folder_Settings();
    std::lock_guard<std::mutex> guard(settings.Lock);
    if (!settings.UseUserFolders) return sub;
    product = settings.ProductFolder;
  }
  const KW_string shell = Shell_Folder(csidl);
  if (shell.empty()) return sub;
  KW_string folder = Append_Path(Append_Path(shell, product.c_str()), sub_path);
  Trim_Trailing_Separators(folder);
  if (!Make_Path_Writable(folder.c_str())) return sub;
  return folder;
}

KW_string Get_Documents_Folder(const char* sub_path) { return Get_User_Folder(sub_path, CSIDL_PERSONAL); }

KW_string Get_Data_Folder(const char* sub_path) {
  KW_string override_folder;
  {
    FolderSettingsStruct& settings = Folder_Settings();
    // The block releases the lock before Get_User_Folder runs, which takes the same one. A
    // std::mutex cannot be taken twice by one thread, so holding it longer would deadlock.
    std::lock_guard<std::mutex> guard(settings.Lock);
    override_folder = settings.DataFolderOverride;
  }
  if (override_folder.empty()) return Get_User_Folder(sub_path, CSIDL_APPDATA);
  if (sub_path == nullptr || sub_path[0] == '\0') return override_folder;
  return override_folder + "/" + Slashes(sub_path);
}

// The trailing separator goes before the text is stored, because Get_Data_Folder adds its own '/'.
// Null counts as empty and clears the override.
void Set_Data_Folder(const char* path) {
  KW_string folder = Slashes(path);
  if (!folder.empty()) Make_Path_Writable(folder.c_str());
  Trim_Trailing_Separators(folder);
  FolderSettingsStruct& settings = Folder_Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  settings.DataFolderOverride = folder;
}

bool Make_Path_Writable(const char* path) {
  const KW_string text = Slashes(path);
  if (text.empty()) return false;
  // Works from the top down, since a folder can be made only in a parent that exists and is
  // writable by then. The search starts at 1 to skip the root: "/a/b" gives "/a" here and "/a/b"
  // after the loop.
  for (size_t at = text.find('/', 1); at != KW_string::npos; at = text.find('/', at + 1)) {
    if (!Make_Folder_Writable(text.substr(0, at))) return false;
  }
  return text.back() == '/' || Make_Folder_Writable(text);
}

// Splits the text at '/', keeps a stack of the parts and joins them again. For /a/./b/../c the
// stack holds a, then a and b, loses b and ends as a, c. A ".." on an empty stack is ignored, so
// the result stays at or below the root.
KW_string Get_Full_Path(const char* path) {
  if (path == nullptr) return KW_string();
  const KW_string input(path);
  if (input.empty()) return input;
  KW_string absolute = Slashes(path);
  if (absolute[0] != '/') {
    char current[FULL_PATH_LIMIT];
    if (getcwd(current, sizeof current) == nullptr) return input;
    absolute = KW_string(current) + "/" + absolute;
  }
  // Lexical only, like the original: "." and ".." fold, nothing needs to exist.
  std::vector<KW_string> parts;
  size_t at = 0;
  while (at <= absolute.size()) {
    size_t stop = absolute.find('/', at);
    if (stop == KW_string::npos) stop = absolute.size();
    const KW_string part = absolute.substr(at, stop - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = stop + 1;
  }
  KW_string out;
  for (const KW_string& part : parts) out += "/" + part;
  if (out.empty()) out = "/";
  if (out.size() >= FULL_PATH_LIMIT) return input;
  return out;
}

KW_wstring Get_Full_Path_W(const KW_wstring& path) {
  KW_string narrow;
  Wide_To_UTF8(narrow, path);
  const KW_string full = Get_Full_Path(narrow.c_str());
  // An unchanged path, which includes the failures of Get_Full_Path, goes back in its own wide
  // form, spared the trip through UTF-8.
  if (full == narrow) return path;
  KW_wstring out;
  UTF8_To_Wide(out, full);
  return out;
}

void Device_Path_To_Drive_Path(const char*, KW_string&) {}

bool Get_Process_Image_Path(uint32_t process_id, KW_string& out) {
  out.clear();
  if (process_id == 0) return false;
  const KW_string link = "/proc/" + std::to_string(process_id) + "/exe";
  char target[FULL_PATH_LIMIT];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  out.assign(target, size_t(length));
  static const char DELETED[] = " (deleted)";
  // The kernel appends this mark when the program's file was unlinked while it runs. sizeof counts
  // the terminator, hence the minus one.
  const size_t mark = sizeof DELETED - 1;
  if (out.size() > mark && out.compare(out.size() - mark, mark, DELETED) == 0) {
    out.resize(out.size() - mark);
  }
  return true;
}

void Get_Process_Image_Name(uint32_t process_id, bool, KW_string& out) {
  KW_string path;
  out.clear();
  if (!Get_Process_Image_Path(process_id, path)) return;
  // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
  out = path.substr(path.rfind('/') + 1);
}

// Processes and system.

bool Make_Run_Command_Text(const char* command, const char* log_file, KW_string& out) {
  out.clear();
  if (command == nullptr || command[0] == '\0') return false;
  // Built aside and handed over at the end, so out stays empty when the text is too long.
  KW_string text = command;
  if (log_file != nullptr && log_file[0] != '\0') {
    text += " >>";
    Quote_For_Shell(Slashes(log_file), text);
    text += " 2>&1";
  }
  if (text.size() > RUN_COMMAND_MAX_TEXT) return false;
  out = text;
  return true;
}

// Without wait the order is: start the reaper thread, spawn the shell, hand its id over through
// the promise. With wait the calling thread reaps the shell itself and no thread is made.
int Run_Command(const char* command, bool wait, const char* log_file) {
  KW_string text;
  if (!Make_Run_Command_Text(command, log_file, text)) return 1;
  char shell_name[] = "sh";
  char option[] = "-c";
  char* argv[] = {shell_name, option, text.data(), nullptr};
  // The child starts with every signal at its default and none blocked: an ignored
  // SIGPIPE of ours would otherwise survive exec.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Not waited for, the shell is reaped by a thread of its own. That thread starts
  // first, held until the shell is made: when the system refuses it, no command runs
  // (a shell nobody reaps would stay a zombie) and the call fails.
  std::promise<pid_t> spawned_shell;
  if (!wait) {
    try {
      // The thread owns the future and refers to nothing in this frame, since it is detached and
      // outlives the call. A promise destroyed unanswered makes get() throw, and the thread ends.
      std::thread([shell = spawned_shell.get_future()]() mutable {
        Make_Thread_Signal_Stack();
        pid_t child = 0;
        try {
          // wait: own Run_Command, which answers before it returns
          child = shell.get();
        } catch (const std::future_error&) {
          // Run_Command left without a word: no shell was made.
        }
        // 0 means the spawn failed. It must not reach waitpid, where 0 stands for the children of
        // the whole process group.
        if (child <= 0) return;
        int status = 0;
        // wait: row Run_Command
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      posix_spawnattr_destroy(&attributes);
      return 1;
    }
  }
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, SHELL, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (!wait) {
    // pid is unspecified after a failed spawn, so 0 is sent in its place.
    spawned_shell.set_value(spawned == 0 ? pid : 0);
    return spawned == 0 ? 0 : 1;
  }
  if (spawned != 0) return 1;
  int status = 0;
  // wait: row Run_Command
  while (waitpid(pid, &status, 0) < 0) {
    // An interrupted wait starts over. Another error, such as ECHILD when the shell was already
    // reaped elsewhere, leaves no status to decode.
    if (errno != EINTR) return 1;
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool Make_File_Writable(const char* path) {
  if (path == nullptr) return false;
  const KW_string os_path = Slashes(path);
  struct stat info {};
  if (stat(os_path.c_str(), &info) != 0) return false;
  // Masks off the file type, which st_mode also carries, and keeps the other permission bits: 0444
  // becomes 0644.
  return chmod(os_path.c_str(), (info.st_mode & 07777) | S_IWUSR) == 0;
}

uint32_t Get_Main_Thread_Id(uint32_t process_id) {
  if (process_id == 0) return 0;
  // /proc also answers for a thread id; only a thread-group leader is a process.
  const KW_string status = "/proc/" + std::to_string(process_id) + "/status";
  // The leading line end ties the key to the start of a line, so a program name containing "Tgid:"
  // cannot match. For a thread id the Tgid is that of its process and differs; a missing process
  // yields 0, which cannot equal the nonzero id.
  return Meminfo_Value(Read_Small_File(status.c_str()), "\nTgid:") == process_id ? process_id : 0;
}

bool Is_Wow64_Process() { return false; }

bool Query_Memory_Info() {
  const KW_string meminfo = Read_Small_File("/proc/meminfo");
  const KW_string status = Read_Small_File("/proc/self/status");
  if (meminfo.empty() || status.empty()) return false;
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  const auto pages = [page](uint64_t kilobytes) { return kilobytes * 1024 / page; };
  PerformanceInfoStruct performance;
  performance.Page_Size = page;
  performance.Commit_Total = pages(Meminfo_Value(meminfo, "Committed_AS:"));
  performance.Commit_Limit = pages(Meminfo_Value(meminfo, "CommitLimit:"));
  performance.Commit_Peak = performance.Commit_Total;
  performance.Physical_Total = pages(Meminfo_Value(meminfo, "MemTotal:"));
  performance.Physical_Available = pages(Meminfo_Value(meminfo, "MemAvailable:"));
  performance.System_Cache = pages(Meminfo_Value(meminfo, "Cached:"));
  performance.Kernel_Paged = pages(Meminfo_Value(meminfo, "SReclaimable:"));
  performance.Kernel_Nonpaged = pages(Meminfo_Value(meminfo, "SUnreclaim:"));
  performance.Kernel_Total = performance.Kernel_Paged + performance.Kernel_Nonpaged;
  const KW_string loadavg = Read_Small_File("/proc/loadavg");
  unsigned running = 0;
  unsigned threads = 0;
  // The fourth field looks like "2/345": runnable threads over existing ones. The count stays 0
  // when it does not parse.
  if (sscanf(loadavg.c_str(), "%*s %*s %*s %u/%u", &running, &threads) == 2) {
    performance.Thread_Count = threads;
  }
  performance.Process_Count = uint32_t(Count_Processes_Named("", true));
  ProcessMemoryCountersStruct counters;
  counters.Working_Set_Size = Meminfo_Value(status, "VmRSS:") * 1024;
  counters.Peak_Working_Set_Size = Meminfo_Value(status, "VmHWM:") * 1024;
  counters.Pagefile_Usage = Get_Process_Pagefile_Usage();
  counters.Peak_Pagefile_Usage = Meminfo_Value(status, "VmPeak:") * 1024;
  counters.Page_Fault_Count = Get_Process_Page_Fault_Count();
  // Taken once the figures are read, so the getters do not wait for /proc, and a failed query
  // leaves the former figures in place.
  std::lock_guard<std::mutex> guard(MemoryLock);
  PerformanceInfo = performance;
  MemoryCounters = counters;
  return true;
}

PerformanceInfoStruct Get_Performance_Info() {
  std::lock_guard<std::mutex> guard(MemoryLock);
  return PerformanceInfo;
}

ProcessMemoryCountersStruct Get_Process_Memory_Counters() {
  std::lock_guard<std::mutex> guard(MemoryLock);
  return MemoryCounters;
}

// timegm reads the fields as UTC, so no daylight-saving step of the local zone enters the
// difference.
int64_t SystemTime_Difference_Ms(const SystemTimeStruct& a, const SystemTimeStruct& b) {
  const auto milliseconds = [](const SystemTimeStruct& time) {
    tm civil {};
    civil.tm_year = int(time.Year) - 1900;
    civil.tm_mon = int(time.Month) - 1;
    civil.tm_mday = time.Day;
    civil.tm_hour = time.Hour;
    civil.tm_min = time.Minute;
    civil.tm_sec = time.Second;
    return int64_t(timegm(&civil)) * 1000 + time.Milliseconds;
  };
  return milliseconds(a) - milliseconds(b);
}

void Set_Process_App_User_Model_ID(const KW_wstring&) {}

void Set_Window_Relaunch_Properties(void*, const KW_wstring&, const KW_wstring&, bool) {}

void Get_Machine_And_Process_Names(const char** module_name, uint32_t* process_id,
                                   const char** computer_name) {
  // Static, so the pointers handed out stay valid for later use; call_once fills the buffers
  // before the first caller gets them.
  static char computer[16] = "Unknown";
  static char module[260] = "Unknown";
  static uint32_t pid = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    uint32_t size = sizeof computer;
    if (!Get_Computer_Name(computer, &size)) snprintf(computer, sizeof computer, "Unknown");
    pid = uint32_t(getpid());
    KW_string name;
    Get_Process_Image_Name(pid, true, name);
    snprintf(module, sizeof module, "%s", name.empty() ? "<unknown>" : name.c_str());
  });
  if (module_name != nullptr) *module_name = module;
  if (process_id != nullptr) *process_id = pid;
  if (computer_name != nullptr) *computer_name = computer;
}

bool Is_Wide_Graphic(char16_t c) { return iswgraph_l(wint_t(c), Unicode_Locale()) != 0; }

bool Is_Wide_Digit(char16_t c) { return iswdigit_l(wint_t(c), Unicode_Locale()) != 0; }
