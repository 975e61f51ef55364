#include "KWCrash/CrashReportFiles.h"

#include <fcntl.h>
#include <glob.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "KWCrash/DumpZip.h"
#include "KWDebug/DebugOutput.h"
#include "KWDebug/LogManager.h"
#include "KWDebug/Logger.h"
#include "platform/ImmortalObject.h"

namespace {

// The reporter's settings, under their lock. Never destroyed: a reporter's thread or
// another caller may read them while the process exits.
struct CrashSettingsStruct {
  std::mutex Lock;
  KW_wstring ServerAddress = CRASH_UPLOAD_DEFAULT_ADDRESS;
  bool SkipPackaging = false;
  std::vector<KW_string> ExcludedFiles;
  std::vector<KW_string> AttachedFiles;
};

CrashSettingsStruct& Settings() {
  static ImmortalObject<CrashSettingsStruct> settings;
  return *settings;
}

constexpr size_t REPLY_LIMIT = 8191;
constexpr size_t INDEX_LINE_LIMIT = CRASH_INDEX_LINE_LIMIT;

bool Equal_No_Case(const KW_string& a, const KW_string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

void Add_Unique(std::vector<KW_string>& list, const char* name) {
  if (name == nullptr) return;
  for (const KW_string& entry : list) {
    if (Equal_No_Case(entry, name)) return;
  }
  list.emplace_back(name);
}

KW_string Slashes(KW_string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Drops "." parts, doubled and trailing separators.
KW_string Normal_Folder(const KW_string& folder) {
  KW_string out;
  size_t at = 0;
  const KW_string text = Slashes(folder);
  if (!text.empty() && text[0] == '/') out = "/";
  while (at <= text.size()) {
    size_t next = text.find('/', at);
    if (next == KW_string::npos) next = text.size();
    const KW_string part = text.substr(at, next - at);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    at = next + 1;
  }
  return out;
}

void Remove_File(const KW_string& path) {
  if (!path.empty()) std::remove(path.c_str());
}

KW_string Read_First_Line_With(const char* path, const char* key) {
  // wait: none, system files (/etc, procfs)
  std::ifstream in(path);
  KW_string line;
  while (std::getline(in, line)) {
    if (line.compare(0, std::strlen(key), key) == 0) return line;
  }
  return KW_string();
}

std::atomic<CrashFileWriteHook> g_crash_file_write_hook{nullptr};

bool Write_All_Text(int fd, const KW_string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = Write_Crash_File(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

}  // namespace

ssize_t Write_Crash_File(int fd, const void* data, size_t size) {
  if (const CrashFileWriteHook hook = g_crash_file_write_hook.load(); hook != nullptr && size > 0) {
    const size_t taken = hook(fd, size);
    if (taken == 0) {
      errno = ENOSPC;
      return -1;
    }
    size = std::min(size, taken);
  }
  // wait: none, a crash file (Create_Crash_File: regular files only)
  return write(fd, data, size);
}

CrashFileWriteHook Set_Crash_File_Write_Hook_For_Testing(CrashFileWriteHook hook) {
  return g_crash_file_write_hook.exchange(hook);
}

namespace {
std::atomic<CrashFileCloseHook> g_crash_file_close_hook{nullptr};
}  // namespace

int Close_Crash_File(int fd) {
  int result = close(fd);
  if (const CrashFileCloseHook hook = g_crash_file_close_hook.load(); hook != nullptr) {
    if (const int error = hook(fd); error != 0) {
      errno = error;
      result = -1;
    }
  }
  return result != 0 && errno == EINTR ? 0 : result;
}

CrashFileCloseHook Set_Crash_File_Close_Hook_For_Testing(CrashFileCloseHook hook) {
  return g_crash_file_close_hook.exchange(hook);
}

int Open_Crash_File_For_Reading(const char* path, bool* not_regular) {
  if (not_regular != nullptr) *not_regular = false;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP && not_regular != nullptr) *not_regular = true;
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    close(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    if (not_regular != nullptr) *not_regular = true;
    errno = EINVAL;
    return -1;
  }
  // Blocking again for the readers' loops (a regular file never blocks on it).
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

namespace {

// Create_Crash_File's first step: the regular file of one link at path, or a new one,
// opened for writing and not yet emptied (its descriptor still non-blocking).
int Open_Crash_File_For_Writing(const char* path, mode_t mode, bool* not_regular) {
  if (not_regular != nullptr) *not_regular = false;
  // No O_TRUNC: the file is emptied only once it is known to be a regular file.
  const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    // A link (ELOOP), a FIFO without a reader or a socket (ENXIO), a folder (EISDIR).
    if ((errno == ELOOP || errno == ENXIO || errno == EISDIR) && not_regular != nullptr) *not_regular = true;
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    close(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
    close(fd);
    if (not_regular != nullptr) *not_regular = true;
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Its second step: the opened file emptied and blocking again; -1 with errno (the
// descriptor closed) when it cannot be emptied.
int Empty_Opened_Crash_File(int fd) {
  if (ftruncate(fd, 0) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int Create_Crash_File(const char* path, mode_t mode, bool* not_regular) {
  const int fd = Open_Crash_File_For_Writing(path, mode, not_regular);
  return fd < 0 ? -1 : Empty_Opened_Crash_File(fd);
}

void Set_Crash_Upload_Address(const KW_wstring& address) {
  CrashSettingsStruct& settings = Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  settings.ServerAddress = address;
}

KW_wstring Get_Crash_Server_Address() {
  CrashSettingsStruct& settings = Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  return settings.ServerAddress;
}

KW_string Get_Crash_Upload_Client_Path() { return CRASH_UPLOAD_CLIENT_PATH; }
KW_string Get_Crash_Upload_Files_Path() { return CRASH_UPLOAD_FILES_PATH; }

void Set_Skip_Crash_Packaging(bool skip) {
  CrashSettingsStruct& settings = Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  settings.SkipPackaging = skip;
}

bool Get_Skip_Crash_Packaging() {
  CrashSettingsStruct& settings = Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  return settings.SkipPackaging;
}

void Add_Crash_Excluded_File(const char* name) {
  CrashSettingsStruct& settings = Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  Add_Unique(settings.ExcludedFiles, name);
}

void Add_Crash_Attached_File(const char* name) {
  CrashSettingsStruct& settings = Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  Add_Unique(settings.AttachedFiles, name);
}

std::vector<KW_string> Get_Crash_Excluded_Files() {
  CrashSettingsStruct& settings = Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  return settings.ExcludedFiles;
}

std::vector<KW_string> Get_Crash_Attached_Files() {
  CrashSettingsStruct& settings = Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  return settings.AttachedFiles;
}

void Clear_Crash_File_Lists() {
  CrashSettingsStruct& settings = Settings();
  std::lock_guard<std::mutex> guard(settings.Lock);
  settings.ExcludedFiles.clear();
  settings.AttachedFiles.clear();
}

std::vector<KW_string> Get_Crash_Allowed_Folders(const KW_string& program_folder,
                                                 const KW_string& data_folder) {
  std::vector<KW_string> folders;
  if (!program_folder.empty()) {
    folders.push_back(Normal_Folder(program_folder));
    folders.push_back(Normal_Folder(program_folder + "/log"));
  }
  if (!data_folder.empty()) folders.push_back(Normal_Folder(data_folder));
  const KW_string client_log = Expand_Environment_Text(CRASH_CLIENT_LOG_FOLDER);
  if (client_log.find('%') == KW_string::npos) folders.push_back(Normal_Folder(client_log));
  return folders;
}

namespace {

// The requested name expanded, with a relative one taken in the program folder.
KW_string Judged_Crash_File_Path(const KW_string& requested, const KW_string& program_folder) {
  KW_string path = Slashes(Expand_Environment_Text(requested));
  if (path.empty() || path[0] == '/') return path;
  KW_string folder = Slashes(program_folder);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder + "/" + path;
}

// The crash id of a reply's first line: only a line that is wholly a decimal number of
// at most 32 bits gives one; anything else (a sign, a blank, a trailing letter, a larger
// number) is 0, no id.
uint32_t Parse_Crash_Id(const KW_string& line) {
  if (line.empty()) return 0;
  uint64_t value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + uint64_t(c - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return uint32_t(value);
}

}  // namespace

bool Is_Allowed_Crash_File(const KW_string& requested, const KW_string& program_folder,
                           const std::vector<KW_string>& allowed_folders) {
  if (requested.empty()) return false;
  const KW_string path = Judged_Crash_File_Path(requested, program_folder);
  if (path.find("..") != KW_string::npos) return false;
  // Zip_Files expands what it is given: a name whose expansion holds another %VAR% would
  // lead it to a file other than the one judged here.
  if (Expand_Environment_Text(path) != path) return false;
  const size_t slash = path.find_last_of('/');
  const KW_string folder = Normal_Folder(path.substr(0, slash));
  if (folder.find_first_of("*?[") != KW_string::npos) return false;
  if (slash + 1 >= path.size()) return false;
  for (const KW_string& allowed : allowed_folders) {
    if (folder == allowed) return true;
  }
  return false;
}

void Parse_Reply(const KW_string& reply, const std::vector<KW_string>& always,
                 const std::vector<KW_string>& excluded, const KW_string& dump_path,
                 const KW_string& program_folder, const std::vector<KW_string>& allowed_folders,
                 CrashReplyStruct& out) {
  out = CrashReplyStruct{};
  out.Files = always;
  const KW_string text = reply.substr(0, std::min(reply.size(), REPLY_LIMIT));
  // Text after a NUL is not part of the reply.
  const KW_string body = text.substr(0, std::min(text.size(), std::strlen(text.c_str())));
  std::vector<KW_string> lines;
  std::istringstream stream(body);
  KW_string line;
  while (std::getline(stream, line, '\n')) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return;
  if (Equal_No_Case(lines[0], "-1")) {
    out.Nothing_Wanted = true;
    return;
  }
  out.Crash_Id = Parse_Crash_Id(lines[0]);
  if (out.Crash_Id == 0 || out.Crash_Id == 0xFFFFFFFFu) return;
  // A name the reply repeats is listed once (Zip_Files also packs each file once,
  // whatever names reach it).
  std::unordered_set<KW_string> taken(out.Files.begin(), out.Files.end());
  const auto take = [&out, &taken](const KW_string& path) {
    if (taken.insert(path).second) out.Files.push_back(path);
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    const KW_string& name = lines[i];
    if (Equal_No_Case(name, "*.dmp")) {
      // No dump was written: there is none to offer.
      if (!dump_path.empty()) take(dump_path);
      continue;
    }
    bool refused = false;
    for (const KW_string& entry : excluded) {
      if (Equal_No_Case(entry, name)) refused = true;
    }
    if (refused || !Is_Allowed_Crash_File(name, program_folder, allowed_folders)) continue;
    // Opened where it was judged: a relative name in the program folder, whatever the
    // current folder is.
    const KW_string expanded = Slashes(Expand_Environment_Text(name));
    take(expanded[0] == '/' ? name : Judged_Crash_File_Path(name, program_folder));
    if (Equal_No_Case(name, "dxdiag.txt")) out.Run_Dxdiag = true;
  }
}

KW_string Encode_Form_Value(const KW_string& value) {
  KW_string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case ' ': out += '+'; break;
      case ':': out += "%3A"; break;
      case '&': out += "%26"; break;
      case '=': out += "%3D"; break;
      case '+': out += "%2B"; break;
      default: out += c; break;
    }
  }
  return out;
}

KW_string Format_Crash_Hash(uint32_t hash) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", hash);
  return text;
}

KW_string Format_Crash_Eip(uint64_t eip) {
  char text[32];
  std::snprintf(text, sizeof(text), "%016" PRIX64, eip);
  return text;
}

KW_string Build_Crash_Form_Body(const CrashReportInfoStruct& info, const KW_string& hardware_sig,
                                const KW_string& hardware_feat) {
  return "user=" + Encode_Form_Value(info.User_Part_1) + "." + Encode_Form_Value(info.User_Part_2) +
         "&client_version=" + Encode_Form_Value(info.Client_Version) +
         "&exe_name=" + Encode_Form_Value(info.Program_Name) +
         "&crash_hash=" + Format_Crash_Hash(info.Crash_Hash) +
         "&crash_timestamp=" + Encode_Form_Value(info.Crash_Time) +
         "&hardware_sig=" + Encode_Form_Value(hardware_sig) +
         "&hardware_feat=" + Encode_Form_Value(hardware_feat) + "&eip=" + Format_Crash_Eip(info.Eip);
}

KW_string Make_Crash_Report_Name(const KW_string& program_name, const KW_string& crash_time,
                                 uint32_t process_id) {
  KW_string name = program_name + "_" + crash_time + "_" + std::to_string(process_id);
  for (char& c : name) {
    if (c == ' ') c = '_';
    else if (c == '.' || c == ':') c = '-';
  }
  return name;
}

void Set_Crash_Report_Paths(CrashReportInfoStruct& info, const KW_string& data_folder) {
  const KW_string name = Make_Crash_Report_Name(info.Program_Name, info.Crash_Time, info.Process_Id);
  info.Base_Path = data_folder.empty() ? name : data_folder + "/" + name;
  info.Zip_Path = info.Base_Path + ".zip";
}

std::vector<KW_string> Make_Offline_Crash_File_List(const KW_string& dump_path,
                                                     const KW_string& program_name) {
  std::vector<KW_string> files = {"*.log", "*.txt", "*.txt.1", "*.txt.2",
                                  "*.txt.3", "*.txt.4", "*.txt.5"};
  // No dump was written: there is none to offer.
  if (!dump_path.empty()) files.insert(files.begin(), dump_path);
  KW_string upper = program_name;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const bool client = upper.find("CLIENT") != KW_string::npos;
  const KW_string folder = client ? KW_string(CRASH_CLIENT_LOG_FOLDER) + "\\" : KW_string("log\\");
  for (const char* tail : {"*.dmp", "*.log", "*.txt", "*.txt.1", "*.txt.2", "*.txt.3", "*.txt.4",
                           "*.txt.5"}) {
    files.push_back(folder + tail);
  }
  return files;
}

bool Write_Index(const KW_string& path, const CrashReportInfoStruct& info) {
  // Each text field is one line of the index; one that Read_Index would refuse (too
  // long, a NUL) or read back otherwise (a line end inside it) is not written.
  for (const KW_string* field : {&info.Dump_Path, &info.Program_Name, &info.Crash_Time,
                                 &info.Base_Path, &info.User_Part_1, &info.User_Part_2,
                                 &info.Client_Version}) {
    if (field->size() > INDEX_LINE_LIMIT ||
        field->find_first_of(KW_string("\r\n\0", 3)) != KW_string::npos)
      return false;
  }
  char numbers[64];
  std::snprintf(numbers, sizeof(numbers), "%u,%u,%" PRIu64 "\r\n%u\r\n", info.Crash_Hash,
                info.Crash_Id, info.Eip, info.Process_Id);
  const KW_string text = info.Dump_Path + "\r\n" + info.Program_Name + "\r\n" + info.Crash_Time +
                         "\r\n" + info.Base_Path + "\r\n" + info.User_Part_1 + "\r\n" +
                         info.User_Part_2 + "\r\n" + info.Client_Version + "\r\n" + numbers;
  const int fd = Create_Crash_File(path.c_str(), 0644);
  if (fd < 0) return false;
  const bool written = Write_All_Text(fd, text);
  if (Close_Crash_File(fd) == 0 && written) return true;
  // A cut index would name a report it cannot describe: none is left.
  Remove_File(path);
  return false;
}

bool Parse_Index(const KW_string& text, CrashReportInfoStruct& out) {
  out = CrashReportInfoStruct{};
  std::vector<KW_string> lines;
  size_t at = 0;
  while (at < text.size() && lines.size() < 9) {
    size_t end = text.find('\n', at);
    if (end == KW_string::npos) end = text.size();
    KW_string line = text.substr(at, end - at);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (line.size() > INDEX_LINE_LIMIT || line.find('\0') != KW_string::npos) return false;
    lines.push_back(line);
    at = end + 1;
  }
  if (lines.size() < 8) return false;
  out.Dump_Path = lines[0];
  out.Program_Name = lines[1];
  out.Crash_Time = lines[2];
  out.Base_Path = lines[3];
  out.Zip_Path = out.Base_Path + ".zip";
  out.User_Part_1 = lines[4];
  out.User_Part_2 = lines[5];
  out.Client_Version = lines[6];
  unsigned hash = 0, id = 0;
  unsigned long long eip = 0;
  if (std::sscanf(lines[7].c_str(), "%u,%u,%llu", &hash, &id, &eip) != 3) return false;
  out.Crash_Hash = hash;
  out.Crash_Id = id;
  out.Eip = eip;
  out.Process_Id = 0;
  if (lines.size() > 8) {
    unsigned pid = 0;
    if (std::sscanf(lines[8].c_str(), "%u", &pid) == 1) out.Process_Id = pid;
  }
  return true;
}

bool Read_Index(const KW_string& path, CrashReportInfoStruct& out) {
  out = CrashReportInfoStruct{};
  const int fd = Open_Crash_File_For_Reading(path.c_str());
  if (fd < 0) return false;
  // Nine lines of at most 519 characters and their line ends.
  KW_string text(9 * (INDEX_LINE_LIMIT + 2) + 1, '\0');
  size_t length = 0;
  while (length < text.size()) {
    // wait: none, Open_Crash_File_For_Reading takes regular files only
    const ssize_t got = read(fd, text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += size_t(got);
  }
  close(fd);
  text.resize(length);
  return Parse_Index(text, out);
}

bool Read_Saved_Index(const KW_string& path, CrashReportInfoStruct& out) {
  if (!Read_Index(path, out)) return false;
  struct stat read {}, named {};
  const KW_string base_index = Slashes(out.Base_Path) + ".txt";
  const bool itself = !out.Base_Path.empty() && stat(path.c_str(), &read) == 0 &&
                      stat(base_index.c_str(), &named) == 0 && read.st_dev == named.st_dev &&
                      read.st_ino == named.st_ino;
  const KW_string dump = Slashes(out.Dump_Path);
  const bool dump_named_as_one =
      dump.empty() || (dump.size() > 4 && strcasecmp(dump.c_str() + dump.size() - 4, ".dmp") == 0);
  if (itself && dump_named_as_one) return true;
  out = CrashReportInfoStruct{};
  return false;
}

KW_string Make_System_Text() {
  std::ostringstream out;
  utsname name{};
  uname(&name);
  KW_string os = Read_First_Line_With("/etc/os-release", "PRETTY_NAME=");
  out << "------------------\r\nSystem Information\r\n------------------\r\n";
  out << "Operating System: " << (os.empty() ? KW_string(name.sysname) : os.substr(12)) << " ("
      << name.sysname << " " << name.release << ")\r\n";
  out << "Machine name: " << name.nodename << "\r\n";
  const KW_string cpu = Read_First_Line_With("/proc/cpuinfo", "model name");
  const size_t colon = cpu.find(':');
  out << "Processor: " << (colon == KW_string::npos ? cpu : cpu.substr(colon + 2)) << ", "
      << sysconf(_SC_NPROCESSORS_ONLN) << " CPUs\r\n";
  out << "Memory: " << (uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE))) / (1024 * 1024)
      << "MB RAM\r\n";
  out << "---------------\r\nDisplay Devices\r\n---------------\r\n";
  for (int card = 0; card < 16; ++card) {
    const KW_string base = "/sys/class/drm/card" + std::to_string(card) + "/device/";
    // wait: none, sysfs files
    std::ifstream vendor(base + "vendor"), device(base + "device");
    KW_string v, d;
    if (!(vendor >> v) || !(device >> d)) continue;
    out << "Card " << card << ": vendor " << v << " device " << d << "\r\n";
  }
  return out.str();
}

namespace {

// Crash reports packed at once (threads of one launcher, or launchers sharing the
// program folder) share the system text's one name: each holds the file's lock (flock)
// from before it empties the file until its archive is closed, so none empties or
// rewrites the text another is packing.
std::atomic<uint64_t> SystemTextLockWaits{0};

// The system text's file, locked: released (and its descriptor closed) when this goes.
class SystemTextHold {
 public:
  SystemTextHold() = default;
  SystemTextHold(const SystemTextHold&) = delete;
  SystemTextHold& operator=(const SystemTextHold&) = delete;
  ~SystemTextHold() { Reset(-1); }
  void Reset(int fd) {
    if (Fd >= 0) close(Fd);
    Fd = fd;
  }

 private:
  int Fd = -1;
};

// The file at path opened and locked. For the writer (shared false): opened for writing
// (made when missing), locked for it alone, not yet emptied; -1 with why when the name is
// held by something else or cannot be opened. For a report that only packs it (shared
// true): the regular file opened for reading and locked shared, so that no writer empties
// or rewrites it while it is packed; -1 with an empty why when there is no regular file
// to lock. Either way a lock another report holds is waited for at most
// CRASH_SYSTEM_TEXT_WAIT_MS, asked every 10 ms; -1 with why past that bound.
int Open_Locked_System_Text(const KW_string& path, bool shared, KW_string& why) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(CRASH_SYSTEM_TEXT_WAIT_MS);
  bool waited = false;
  for (;;) {
    bool not_regular = false;
    const int fd = shared ? Open_Crash_File_For_Reading(path.c_str())
                          : Open_Crash_File_For_Writing(path.c_str(), 0644, &not_regular);
    if (fd < 0) {
      if (shared) {
        why.clear();
        return -1;
      }
      why = not_regular ? KW_string("that name is held by something other than a regular file, "
                                    "which is left as it is")
                        : KW_string("it cannot be created: ") + std::strerror(errno);
      return -1;
    }
    if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) {
      // The report before us may have removed the file it could not write: the lock
      // counts only on the file the name still holds.
      struct stat held {}, named {};
      if (fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        return fd;
      }
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      // A file system without flock: written or packed as before, without the lock.
      return fd;
    } else if (!waited) {
      waited = true;
      SystemTextLockWaits.fetch_add(1);
    }
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      why = "another crash report held it past " + std::to_string(CRASH_SYSTEM_TEXT_WAIT_MS) +
            " ms";
      return -1;
    }
    // wait: row Package_Crash_Report
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Whether a name or pattern of the list leads to the regular file at path as Zip_Files
// finds its files (%VAR% expanded, '*' and '?' matched, a link at the last part never
// followed).
bool List_Reaches_File(const std::vector<KW_string>& files, const KW_string& path) {
  struct stat target {};
  if (lstat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  const auto is_target = [&target](const char* found) {
    struct stat info {};
    return lstat(found, &info) == 0 && info.st_dev == target.st_dev && info.st_ino == target.st_ino;
  };
  for (const KW_string& raw : files) {
    const KW_string name = Slashes(Expand_Environment_Text(raw));
    if (name.find_first_of("*?") == KW_string::npos) {
      if (is_target(name.c_str())) return true;
      continue;
    }
    glob_t found{};
    bool reached = false;
    if (glob(name.c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc && !reached; ++i) reached = is_target(found.gl_pathv[i]);
    }
    globfree(&found);
    if (reached) return true;
  }
  return false;
}

// Where the service's "dxdiag.txt" is looked for. Made as the crash files are: a name
// held by anything but a regular file is left as it is and gets nothing. False with why
// when the text could not be written whole; a cut file is removed. Written, the file
// stays locked in hold until the caller has packed it.
bool Write_System_Text_File(const KW_string& path, KW_string& why, SystemTextHold& hold) {
  int fd = Open_Locked_System_Text(path, false, why);
  if (fd < 0) return false;
  // The lock goes with the open file, which hold keeps past the close below (whose
  // answer still counts).
  const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  fd = Empty_Opened_Crash_File(fd);
  if (held < 0 || fd < 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    if (held >= 0) close(held);
    why = KW_string("it cannot be emptied for writing: ") + std::strerror(error);
    return false;
  }
  hold.Reset(held);
  const KW_string text = Make_System_Text();
  int error = 0;
  bool written = true;
  for (size_t at = 0; written && at < text.size();) {
    const ssize_t n = Write_Crash_File(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) {
      at += size_t(n);
    } else {
      error = n < 0 ? errno : EIO;
    }
  }
  if (Close_Crash_File(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) return true;
  Remove_File(path);
  hold.Reset(-1);
  why = KW_string("it could not be written whole (") + std::strerror(error) +
        "); the part written is removed";
  return false;
}

// True when both names are one entry: the same last part in one folder (device and
// inode of the folders), whatever spelling of the folder reached it. A second name of
// the file elsewhere (a hard link) is another entry.
bool Same_Entry(const KW_string& a, const KW_string& b) {
  const KW_string first = Slashes(a), second = Slashes(b);
  const size_t first_slash = first.find_last_of('/'), second_slash = second.find_last_of('/');
  const KW_string first_folder = first_slash == KW_string::npos ? "." : first.substr(0, first_slash + 1);
  const KW_string second_folder =
      second_slash == KW_string::npos ? "." : second.substr(0, second_slash + 1);
  const KW_string first_name = first_slash == KW_string::npos ? first : first.substr(first_slash + 1);
  const KW_string second_name =
      second_slash == KW_string::npos ? second : second.substr(second_slash + 1);
  struct stat first_info {}, second_info {};
  return !first_name.empty() && first_name == second_name &&
         stat(first_folder.c_str(), &first_info) == 0 &&
         stat(second_folder.c_str(), &second_info) == 0 &&
         first_info.st_dev == second_info.st_dev && first_info.st_ino == second_info.st_ino;
}

// True when both names lead to one file (device and inode).
bool Same_File(const KW_string& a, const KW_string& b) {
  struct stat first {}, second {};
  return !a.empty() && !b.empty() && stat(a.c_str(), &first) == 0 &&
         stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

void Log_Packaging_Warning(const KW_string& text) {
  if (KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance()) {
    KW_LOG_PRINTF(manager->Get_Thread_Logger_Set()->DefaultLog.Get(), KW::KWLogger::LOG_LEVEL_WARN,
                  "Package_Crash_Report -- %s", text.c_str());
  }
}

}  // namespace

uint64_t Get_System_Text_Lock_Waits() { return SystemTextLockWaits.load(); }

bool Package_Crash_Report(CrashReportInfoStruct& info, std::vector<KW_string>& files,
                          bool run_system_text, const KW_string& data_folder,
                          const std::function<void(const KW_string&)>& status) {
  const auto say = [&status](const KW_string& text) {
    if (status) status(text);
  };
  // A system text not written: no pattern of the list packs what its name holds.
  std::vector<KW_string> left_out;
  // Kept locked until the archive is closed.
  SystemTextHold system_text_hold;
  if (run_system_text) {
    const KW_string system_text = Make_Program_Folder_Path("dxdiag.txt");
    KW_string why;
    if (!Write_System_Text_File(system_text, why, system_text_hold)) {
      left_out.push_back(system_text);
      // Said once (the log, and the status line the user sees); the archive does not
      // take what was not written now, whatever is found under that name.
      Log_Packaging_Warning("the system text " + system_text + " was not written: " + why);
      say("Unable to write the system text " + system_text + "\r\n");
      std::erase_if(files, [&system_text](const KW_string& name) {
        return Equal_No_Case(name, system_text) || Same_Entry(name, system_text);
      });
    }
  }
  if (!run_system_text) {
    // Not written by this report, but a name or pattern of the list may reach it (the
    // service's "*.txt"): packed only while no other report writes it.
    const KW_string system_text = Make_Program_Folder_Path("dxdiag.txt");
    struct stat named {};
    if (lstat(system_text.c_str(), &named) != 0) {
      // None now: a text that appears while this report packs is another report's,
      // emptied and being written under its lock; no name or pattern packs it.
      left_out.push_back(system_text);
    } else if (List_Reaches_File(files, system_text)) {
      KW_string why;
      const int fd = Open_Locked_System_Text(system_text, true, why);
      if (fd >= 0) {
        system_text_hold.Reset(fd);
      } else if (!why.empty()) {
        left_out.push_back(system_text);
        Log_Packaging_Warning("the system text " + system_text + " was not packed: " + why);
        say("Unable to pack the system text " + system_text + "\r\n");
      }
    }
  }
  Set_Crash_Report_Paths(info, data_folder);
  const KW_string except_copy = info.Base_Path + "_Except.txt";
  const KW_string child_report =
      (data_folder.empty() ? KW_string() : data_folder + "/") + "_Except_" +
      std::to_string(info.Process_Id) + ".txt";
  if (std::rename(child_report.c_str(), except_copy.c_str()) == 0 || errno == ENOENT) {
    files.push_back(except_copy);
  } else {
    // The report stays under the child's name and is packed from there.
    say("Unable to rename " + child_report + " to " + except_copy + ": " + std::strerror(errno) +
        "\r\n");
    files.push_back(child_report);
  }
  std::vector<KW_string> added;
  ZipFilesRulesStruct rules;
  rules.Excluded = Get_Crash_Excluded_Files();
  rules.Exempt_Paths = {info.Dump_Path, files.back()};
  rules.Left_Out_Paths = left_out;
  rules.Status = status;
  // A cut archive was removed by Zip_Files and said: the dump and reports stay, no index.
  const bool zipped = Zip_Files(info.Zip_Path, files, data_folder, &added, rules);
  system_text_hold.Reset(-1);
  if (!zipped) return false;
  // Without its index the package is never sent again, so the dump stays with it: said,
  // not kept quiet.
  if (!Write_Index(info.Base_Path + ".txt", info)) {
    const KW_string text = "the index " + info.Base_Path + ".txt could not be written; the package " +
                           info.Zip_Path + " will not be sent later";
    Log_Packaging_Warning(text);
    say("Unable to write the crash report index " + info.Base_Path + ".txt\r\n");
    return true;
  }
  // The dump goes once it is inside the zip, which is whole, and the index is written.
  // (The dump's name may be written with backslashes; the zip's list has them turned.)
  const KW_string dump = Slashes(info.Dump_Path);
  for (const KW_string& path : added) {
    if (Same_File(path, dump)) {
      Remove_File(path);
      break;
    }
  }
  return true;
}

void Delete_Crash_Files(const CrashReportInfoStruct& info, const KW_string& data_folder,
                        bool child_report) {
  const KW_string folder = data_folder.empty() ? KW_string() : data_folder + "/";
  Remove_File(folder + "_Except.txt");
  if (child_report) Remove_File(folder + "_Except_" + std::to_string(info.Process_Id) + ".txt");
  Remove_File(Slashes(info.Dump_Path));
  Remove_File(info.Zip_Path);
  if (!info.Base_Path.empty()) {
    Remove_File(info.Base_Path + "_Except.txt");
    Remove_File(info.Base_Path + ".txt");
  }
}
