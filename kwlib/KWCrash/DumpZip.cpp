#include "KWCrash/DumpZip.h"

#include <fnmatch.h>
#include <glob.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "KWCrash/CrashReportFiles.h"
#include "KWDebug/DebugOutput.h"
#include "platform/Dialog.h"
#include "platform/ImmortalObject.h"

namespace {

// The application name under its lock. Never destroyed: a report or dump written on
// another thread may read it while the process exits.
struct ApplicationNameStruct {
  std::mutex Lock;
  KW_string Name = "Application";
};

ApplicationNameStruct& Application_Name() {
  static ImmortalObject<ApplicationNameStruct> name;
  return *name;
}

constexpr uint64_t ZIP64_THRESHOLD = 0xFFFFFFFFull;

struct FileCloser {
  void operator()(FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

void Fill_Zip_Time(const struct stat& info, zip_fileinfo& out) {
  out = zip_fileinfo{};
  std::tm local{};
  const time_t when = info.st_mtime;
  if (localtime_r(&when, &local) == nullptr) return;
  out.tmz_date.tm_sec = uInt(local.tm_sec);
  out.tmz_date.tm_min = uInt(local.tm_min);
  out.tmz_date.tm_hour = uInt(local.tm_hour);
  out.tmz_date.tm_mday = uInt(local.tm_mday);
  out.tmz_date.tm_mon = uInt(local.tm_mon);
  out.tmz_date.tm_year = uInt(local.tm_year + 1900);
}

void Show_Zip_Failure(const char* text, const KW_string& caption) {
  Show_Message_Box(text, caption.c_str(), MB_OK);
}

// CRC-32 of a whole file, read in blocks; false when it cannot be read to its end.
bool File_CRC(FILE* file, std::vector<uint8_t>& block, uint64_t expected, uint32_t& crc) {
  uLong value = crc32(0L, Z_NULL, 0);
  uint64_t total = 0;
  for (;;) {
    const size_t got = std::fread(block.data(), 1, block.size(), file);
    if (got == 0) break;
    value = crc32(value, block.data(), uInt(got));
    total += got;
  }
  crc = uint32_t(value);
  return !std::ferror(file) && total == expected;
}

// A regular file opened for reading (Open_Crash_File_For_Reading), or null.
FILE* Open_Crash_Stream(const char* path) {
  const int fd = Open_Crash_File_For_Reading(path);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) close(fd);
  return file;
}

// A file's identity: the same file whatever names reach it.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool Known = false;
  bool operator==(const FileIdentity& other) const {
    return Known && other.Known && Device == other.Device && Inode == other.Inode;
  }
};

FileIdentity Identity_Of(const struct stat& info) { return {info.st_dev, info.st_ino, true}; }

// The identity of the file a name leads to (links followed), unknown when there is none.
FileIdentity Identity_Of_Path(const KW_string& path) {
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) return {};
  return Identity_Of(info);
}

// The archive is made as the crash files are (Create_Crash_File): a link, FIFO or
// other non-file at its name is not written through. minizip's own calls do the rest.
// The opaque value, when given, gets the identity of the file made.
voidpf ZCALLBACK Open_Zip_Output(voidpf opaque, const void* name, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_CREATE) == 0) return nullptr;
  const int fd = Create_Crash_File(static_cast<const char*>(name), 0644);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (opaque != nullptr && fstat(fd, &info) == 0) {
    *static_cast<FileIdentity*>(opaque) = Identity_Of(info);
  }
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
}

std::atomic<CrashFileCloseHook> g_archive_close_hook{nullptr};

// The archive's close: what is buffered is written first, and a failed write fails the
// archive; then the file's own close, answered as the crash files' close is
// (Close_Crash_File).
int ZCALLBACK Close_Zip_Output(voidpf, voidpf stream) {
  FILE* file = static_cast<FILE*>(stream);
  if (std::fflush(file) != 0) {
    const int error = errno;
    std::fclose(file);
    errno = error;
    return EOF;
  }
  const int fd = fileno(file);
  int result = std::fclose(file);
  if (const CrashFileCloseHook hook = g_archive_close_hook.load(); hook != nullptr) {
    if (const int error = hook(fd); error != 0) {
      errno = error;
      result = EOF;
    }
  }
  // Interrupted, the close has still released the descriptor and what was written stays
  // (Linux): the archive is whole. Any other failure may have lost written bytes.
  return result != 0 && errno == EINTR ? 0 : result;
}

zipFile Create_Zip(const KW_string& path, FileIdentity* made = nullptr) {
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = &Open_Zip_Output;
  functions.zclose_file = &Close_Zip_Output;
  functions.opaque = made;
  // wait: none, the file is made by Open_Zip_Output
  return zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
}

// What became of one file offered to the archive.
enum class AddResult {
  ADDED,       // the whole file is an entry
  LEFT_OUT,    // not opened or passed over: the archive is sound
  READ_SHORT,  // its reads ended before its size: the archive holds a short entry for it
  ARCHIVE_CUT  // a write or close of the archive failed: the archive is not whole
};

// An opened regular file to be packed: its stream and what fstat said of it.
struct OpenedFile {
  FilePtr File;
  struct stat Info {};
};

// Only a regular file, judged on the descriptor read: never a link's target, never a
// FIFO or device that would block or never end.
bool Open_File_To_Pack(const KW_string& path, OpenedFile& out) {
  out.File.reset(Open_Crash_Stream(path.c_str()));
  return out.File && fstat(fileno(out.File.get()), &out.Info) == 0;
}

// Adds one opened file as an entry, reading at most the size it had when opened (a file
// growing as it is read, the archive itself above all, is never followed). ADDED only
// when that whole size was read, every block written and the entry closed; a read that
// fails or ends early leaves a short entry (READ_SHORT), which the caller must not keep.
AddResult Add_File_To_Zip(zipFile zip, OpenedFile& source, const KW_string& entry_name,
                          int& archive_error) {
  zip_fileinfo zip_info;
  Fill_Zip_Time(source.Info, zip_info);
  const uint64_t size = uint64_t(source.Info.st_size);
  const int zip64 = size >= ZIP64_THRESHOLD ? 1 : 0;
  errno = 0;
  if (zipOpenNewFileInZip3_64(zip, entry_name.c_str(), &zip_info, nullptr, 0, nullptr, 0,
                              nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                              8, Z_DEFAULT_STRATEGY, nullptr, 0, zip64) != ZIP_OK) {
    archive_error = errno;
    return AddResult::ARCHIVE_CUT;
  }
  std::vector<uint8_t> block(DUMP_ZIP_BLOCK_SIZE);
  uint64_t total = 0;
  while (total < size) {
    const size_t want = size_t(std::min<uint64_t>(block.size(), size - total));
    const size_t got = std::fread(block.data(), 1, want, source.File.get());
    if (got == 0) break;
    errno = 0;
    if (zipWriteInFileInZip(zip, block.data(), unsigned(got)) != ZIP_OK) {
      archive_error = errno;
      zipCloseFileInZip(zip);
      return AddResult::ARCHIVE_CUT;
    }
    total += got;
  }
  const bool whole = total == size && !std::ferror(source.File.get());
  errno = 0;
  if (zipCloseFileInZip(zip) != ZIP_OK) {
    archive_error = errno;
    return AddResult::ARCHIVE_CUT;
  }
  return whole ? AddResult::ADDED : AddResult::READ_SHORT;
}

// The zip format's traditional encryption (what unzip -P reads).
class ZipCryptoClass {
 public:
  static constexpr size_t HEADER_SIZE = 12;

  // Keys from the password, then the encrypted header whose last byte checks the CRC.
  void Start(const KW_string& password, uint32_t crc, uint8_t (&header)[HEADER_SIZE]) {
    Keys[0] = 0x12345678u;
    Keys[1] = 0x23456789u;
    Keys[2] = 0x34567890u;
    for (char c : password) Update(static_cast<uint8_t>(c));
    std::random_device random;
    for (size_t i = 0; i < HEADER_SIZE - 2; ++i) header[i] = uint8_t(random());
    header[HEADER_SIZE - 2] = uint8_t(crc >> 16);
    header[HEADER_SIZE - 1] = uint8_t(crc >> 24);
    Encrypt(header, HEADER_SIZE);
  }
  void Encrypt(uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const uint32_t temp = (Keys[2] | 2) & 0xFFFF;
      const uint8_t plain = data[i];
      data[i] = plain ^ uint8_t((temp * (temp ^ 1)) >> 8);
      Update(plain);
    }
  }

 private:
  static uint32_t Crc_Step(uint32_t crc, uint8_t byte) {
    return uint32_t(get_crc_table()[(crc ^ byte) & 0xFF]) ^ (crc >> 8);
  }
  void Update(uint8_t byte) {
    Keys[0] = Crc_Step(Keys[0], byte);
    Keys[1] = (Keys[1] + (Keys[0] & 0xFF)) * 134775813u + 1;
    Keys[2] = Crc_Step(Keys[2], uint8_t(Keys[1] >> 24));
  }
  uint32_t Keys[3] = {};
};

bool Has_Wildcard(const KW_string& text) {
  return text.find_first_of("*?") != KW_string::npos;
}

}  // namespace

void Set_Crash_Application_Name(const char* name) {
  ApplicationNameStruct& application = Application_Name();
  std::lock_guard<std::mutex> guard(application.Lock);
  application.Name = (name != nullptr) ? name : "Application";
}

KW_string Get_Crash_Application_Name() {
  ApplicationNameStruct& application = Application_Name();
  std::lock_guard<std::mutex> guard(application.Lock);
  return application.Name;
}

KW_string Get_Dump_Zip_Password() {
  const char* value = std::getenv(DUMP_ZIP_PASSWORD_SETTING);
  return value != nullptr ? KW_string(value) : KW_string(DUMP_ZIP_DEFAULT_PASSWORD);
}

bool Zip_Dump_File(const char* dump_file_name) {
  const KW_string caption = Get_Crash_Application_Name();
  KW_string base = dump_file_name != nullptr ? dump_file_name : "";
  const size_t dot = base.find_last_of('.');
  const size_t slash = base.find_last_of("/\\");
  if (dot != KW_string::npos && (slash == KW_string::npos || dot > slash)) base.resize(dot);
  const KW_string zip_name = base + ".zip";
  const KW_string dump_name = base + ".dmp";

  struct stat info {};
  FilePtr file(Open_Crash_Stream(dump_name.c_str()));
  if (!file || fstat(fileno(file.get()), &info) != 0) {
    Show_Message_Box("Unable to open dump file", dump_name.c_str(), MB_OK);
    return false;
  }
  std::vector<uint8_t> block;
  try {
    block.resize(DUMP_ZIP_BLOCK_SIZE);
  } catch (const std::bad_alloc&) {
    Show_Zip_Failure("Unable to allocate buffer", caption);
    return false;
  }
  uint32_t crc = 0;
  if (!File_CRC(file.get(), block, uint64_t(info.st_size), crc) ||
      std::fseek(file.get(), 0, SEEK_SET) != 0) {
    Show_Zip_Failure("Unable to read whole dump file", caption);
    return false;
  }
  zip_fileinfo zip_info;
  Fill_Zip_Time(info, zip_info);

  zipFile zip = Create_Zip(zip_name);
  if (zip == nullptr) {
    Show_Zip_Failure("Unable to create zip file", caption);
    return false;
  }
  const KW_string password = Get_Dump_Zip_Password();
  const size_t entry_slash = dump_name.find_last_of("/\\");
  const KW_string entry =
      entry_slash == KW_string::npos ? dump_name : dump_name.substr(entry_slash + 1);
  const int zip64 = uint64_t(info.st_size) >= ZIP64_THRESHOLD ? 1 : 0;
  // The entry is written raw: deflated and encrypted here, block by block.
  const uLong flags = password.empty() ? 0 : 1;
  if (zipOpenNewFileInZip4_64(zip, entry.c_str(), &zip_info, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, 8,
                              Z_DEFAULT_STRATEGY, nullptr, 0, 0, flags, zip64) != ZIP_OK) {
    zipClose(zip, nullptr);
    std::remove(zip_name.c_str());
    Show_Zip_Failure("Unable to add zip file", caption);
    return false;
  }
  ZipCryptoClass crypto;
  std::vector<uint8_t> out(DUMP_ZIP_BLOCK_SIZE + 64);
  bool written = true;
  if (!password.empty()) {
    uint8_t header[ZipCryptoClass::HEADER_SIZE];
    crypto.Start(password, crc, header);
    written = zipWriteInFileInZip(zip, header, sizeof(header)) == ZIP_OK;
  }
  z_stream stream{};
  const bool deflating = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                                      Z_DEFAULT_STRATEGY) == Z_OK;
  written = written && deflating;
  uint64_t total = 0;
  bool finished = false;
  while (written && !finished) {
    const size_t got = std::fread(block.data(), 1, block.size(), file.get());
    total += got;
    const int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = block.data();
    stream.avail_in = uInt(got);
    do {
      stream.next_out = out.data();
      stream.avail_out = uInt(out.size());
      const int result = deflate(&stream, flush);
      if (result == Z_STREAM_ERROR) {
        written = false;
        break;
      }
      const size_t produced = out.size() - stream.avail_out;
      if (!password.empty()) crypto.Encrypt(out.data(), produced);
      if (produced > 0 && zipWriteInFileInZip(zip, out.data(), unsigned(produced)) != ZIP_OK) {
        written = false;
        break;
      }
      if (result == Z_STREAM_END) finished = true;
    } while (stream.avail_out == 0 && !finished);
  }
  if (deflating) deflateEnd(&stream);
  const char* failure = nullptr;
  if (!written) {
    failure = "Unable to write file in zip file";
  } else if (std::ferror(file.get()) || total != uint64_t(info.st_size)) {
    failure = "Unable to read whole dump file";
  }
  if (zipCloseFileInZipRaw64(zip, total, crc) != ZIP_OK && failure == nullptr) {
    failure = "Unable to close file in zip file";
  }
  if (zipClose(zip, nullptr) != ZIP_OK && failure == nullptr) failure = "Unable to close zip file";
  if (failure != nullptr) {
    std::remove(zip_name.c_str());
    Show_Zip_Failure(failure, caption);
    return false;
  }
  return true;
}

CrashFileCloseHook Set_Crash_Archive_Close_Hook_For_Testing(CrashFileCloseHook hook) {
  return g_archive_close_hook.exchange(hook);
}

KW_string Expand_Environment_Text(const KW_string& text) {
  KW_string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('%', at);
    if (open == KW_string::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == KW_string::npos) break;
    out.append(text, at, open - at);
    const KW_string name = text.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out += value;
      at = close + 1;
    } else {
      out += '%';
      at = open + 1;
    }
  }
  out.append(text, at, KW_string::npos);
  return out;
}

namespace {

// The path without a leading folder, when it lies under that folder.
bool Drop_Folder(KW_string& path, const KW_string& folder) {
  KW_string prefix = folder;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty() || path.size() <= prefix.size() + 1 ||
      path.compare(0, prefix.size(), prefix) != 0 || path[prefix.size()] != '/')
    return false;
  path.erase(0, prefix.size() + 1);
  return true;
}

}  // namespace

namespace {

KW_string Last_Part(const KW_string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == KW_string::npos ? path : path.substr(slash + 1);
}

KW_string Forward_Slashes(KW_string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// The path without "." parts and doubled separators, so that an entry is named the same
// whatever spelling of its folder reached the file (never "/x" or "./x").
KW_string Without_Empty_Parts(const KW_string& path) {
  KW_string out;
  if (!path.empty() && path[0] == '/') out = "/";
  size_t at = 0;
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == KW_string::npos) next = path.size();
    const KW_string part = path.substr(at, next - at);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    at = next + 1;
  }
  return out;
}

// The path's parts with "." parts and doubled separators dropped and each ".." taken
// with the part before it, as written (a linked folder is not looked at: this only
// names). A ".." with nothing before it stays at the start of a relative path and goes
// at the root of an absolute one. A path without ".." comes out as Without_Empty_Parts.
KW_string Without_Up_Parts(const KW_string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<KW_string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == KW_string::npos) next = path.size();
    const KW_string part = path.substr(at, next - at);
    at = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;
    }
    parts.push_back(part);
  }
  KW_string out = absolute ? "/" : "";
  for (const KW_string& part : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

// The path as Without_Up_Parts names it, taken from the current folder when it climbs
// out of it (when the current folder is not known, as it is).
KW_string Named_From_Current_Folder(const KW_string& path) {
  KW_string named = Without_Up_Parts(Forward_Slashes(path));
  if (named == ".." || named.compare(0, 3, "../") == 0) {
    char current[4096];
    if (getcwd(current, sizeof(current)) != nullptr) {
      named = Without_Up_Parts(KW_string(current) + "/" + named);
    }
  }
  return named;
}

// The archive entry of a file found at path: the path less a leading data-folder path,
// else a leading program-folder path (both compared with their "." and ".." parts
// taken as above). Archive readers take '\' as a separator too, and would write an
// entry that is absolute or climbs by ".." outside the folder it is unpacked in (or
// warn and drop those parts), so no entry holds either: a relative path that climbs is
// taken from the current folder first, a path outside both folders loses its leading
// '/', and a ".." with nothing before it is dropped.
KW_string Entry_Name(const KW_string& path, const KW_string& data_folder,
                     const KW_string& program_folder) {
  // The folders by the same rule as the path, so that a folder given relative to the
  // current folder, climbing, still matches a path spelled from it.
  KW_string entry = Named_From_Current_Folder(path);
  if (!Drop_Folder(entry, Named_From_Current_Folder(data_folder))) {
    Drop_Folder(entry, Named_From_Current_Folder(program_folder));
  }
  while (!entry.empty() && entry[0] == '/') entry.erase(0, 1);
  while (entry.compare(0, 3, "../") == 0) entry.erase(0, 3);
  if (entry.empty() || entry == "..") entry = Last_Part(Forward_Slashes(path));
  return entry;
}

// The entry name, or when an earlier file of the archive has it already, the name with
// "~2", "~3"... before its extension: two files reached by paths that name them alike (a
// file outside both folders, less its '/', and one along the same parts under the data
// folder) keep an entry each.
KW_string Unused_Entry_Name(const KW_string& entry, std::set<KW_string>& used) {
  if (used.insert(entry).second) return entry;
  const size_t slash = entry.find_last_of('/');
  const size_t dot = entry.find_last_of('.');
  const size_t split =
      dot != KW_string::npos && (slash == KW_string::npos || dot > slash + 1) ? dot : entry.size();
  for (size_t number = 2;; ++number) {
    KW_string candidate = entry.substr(0, split) + "~" + std::to_string(number) + entry.substr(split);
    if (used.insert(candidate).second) return candidate;
  }
}

// The excluded names as Zip_Files judges them: their last parts and the files they name.
struct ExclusionSet {
  std::vector<KW_string> Names;
  std::vector<FileIdentity> Files;

  ExclusionSet(const std::vector<KW_string>& excluded, const KW_string& program_folder) {
    for (const KW_string& raw : excluded) {
      const KW_string name = Forward_Slashes(Expand_Environment_Text(raw));
      if (name.empty()) continue;
      Names.push_back(Last_Part(name));
      KW_string folder = program_folder;
      while (!folder.empty() && folder.back() == '/') folder.pop_back();
      const FileIdentity file =
          Identity_Of_Path(name[0] == '/' ? name : folder + "/" + name);
      if (file.Known) Files.push_back(file);
    }
  }

  bool Holds(const KW_string& path, const FileIdentity& file) const {
    const KW_string last = Last_Part(path);
    for (const KW_string& name : Names) {
      if (name.size() == last.size() && strcasecmp(name.c_str(), last.c_str()) == 0) return true;
    }
    return std::find(Files.begin(), Files.end(), file) != Files.end();
  }
};

// The paths never packed (ZipFilesRulesStruct::Left_Out_Paths), judged as entries: the
// same last part in the same folder, the folder known by its identity (device and inode),
// so that every spelling of it (a linked folder, "." and ".." parts) is the same entry,
// while a second name of the file in another folder is another entry.
class LeftOutSet {
 public:
  explicit LeftOutSet(const std::vector<KW_string>& paths) {
    for (const KW_string& raw : paths) {
      const KW_string path = Without_Empty_Parts(Forward_Slashes(Expand_Environment_Text(raw)));
      if (path.empty()) continue;
      Paths.insert(path);
      const FileIdentity folder = Identity_Of_Path(Folder_Of(path));
      if (folder.Known) Entries.push_back({folder, Last_Part(path)});
    }
  }

  bool Holds(const KW_string& found) const {
    const KW_string path = Without_Empty_Parts(found);
    if (Paths.count(path) != 0) return true;
    const KW_string name = Last_Part(path);
    FileIdentity folder;
    bool looked = false;
    for (const Entry& entry : Entries) {
      if (entry.Name != name) continue;
      if (!looked) {
        folder = Identity_Of_Path(Folder_Of(path));
        looked = true;
      }
      if (folder == entry.Folder) return true;
    }
    return false;
  }

 private:
  struct Entry {
    FileIdentity Folder;
    KW_string Name;
  };

  static KW_string Folder_Of(const KW_string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == KW_string::npos) return ".";
    return slash == 0 ? KW_string("/") : path.substr(0, slash);
  }

  std::set<KW_string> Paths;
  std::vector<Entry> Entries;
};

}  // namespace

namespace {

// What became of one pass of Zip_Files.
enum class ZipPass {
  MADE,    // the archive is whole
  FAILED,  // no archive (removed), said
  AGAIN    // a file was read short: the archive is removed, to be made again without it
};

// Files read short (by identity), left out of every later pass.
using FileKeys = std::set<std::pair<dev_t, ino_t>>;

ZipPass Zip_Files_Pass(const KW_string& zip_path, const std::vector<KW_string>& patterns,
                       const KW_string& data_folder, std::vector<KW_string>* added,
                       const ZipFilesRulesStruct& rules, FileKeys& read_short, bool last_pass) {
  const auto status = [&rules](const KW_string& text) {
    if (rules.Status) rules.Status(text);
  };
  FileIdentity archive;
  zipFile zip = Create_Zip(zip_path, &archive);
  if (zip == nullptr) {
    status("Unable to create crash report archive " + zip_path + "\r\n");
    return ZipPass::FAILED;
  }
  KW_string program_folder;
  Get_Program_Folder(program_folder);
  const ExclusionSet exclusions(rules.Excluded, program_folder);
  std::vector<FileIdentity> exempt;
  for (const KW_string& path : rules.Exempt_Paths) {
    const FileIdentity file = Identity_Of_Path(Forward_Slashes(path));
    if (file.Known) exempt.push_back(file);
  }
  const LeftOutSet left_out(rules.Left_Out_Paths);
  // Files offered so far, by identity: those with an entry, and those left out past the
  // totals (counted once whatever names reach them).
  std::set<std::pair<dev_t, ino_t>> packed;
  std::set<std::pair<dev_t, ino_t>> passed_over;
  // The entry names given so far.
  std::set<KW_string> entries;
  size_t counted_files = 0;
  uint64_t counted_bytes = 0;
  int archive_error = 0;
  bool cut = false;
  bool again = false;
  for (const KW_string& raw : patterns) {
    if (cut) break;
    const KW_string pattern = Forward_Slashes(Expand_Environment_Text(raw));
    std::vector<KW_string> paths;
    if (Has_Wildcard(pattern)) {
      glob_t found{};
      if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
      }
      globfree(&found);
    } else {
      paths.push_back(pattern);
    }
    for (const KW_string& path : paths) {
      if (left_out.Holds(path)) continue;
      OpenedFile source;
      if (!Open_File_To_Pack(path, source)) continue;
      // Judged on the file opened, whatever its name: the archive itself, a file already
      // packed, an excluded one.
      const FileIdentity file = Identity_Of(source.Info);
      const std::pair<dev_t, ino_t> key(file.Device, file.Inode);
      if (file == archive || packed.count(key) != 0 || read_short.count(key) != 0 ||
          exclusions.Holds(path, file)) {
        continue;
      }
      const uint64_t size = uint64_t(source.Info.st_size);
      const bool counted = std::find(exempt.begin(), exempt.end(), file) == exempt.end();
      if (counted && (counted_files >= rules.Max_Files || size > rules.Max_Bytes - counted_bytes)) {
        passed_over.insert(key);
        continue;
      }
      const KW_string entry = Unused_Entry_Name(Entry_Name(path, data_folder, program_folder), entries);
      const AddResult result = Add_File_To_Zip(zip, source, entry, archive_error);
      if (result == AddResult::ARCHIVE_CUT) {
        cut = true;
        break;
      }
      if (result == AddResult::READ_SHORT && !last_pass) {
        // Its entry is short and cannot be taken out again: the pass goes on to find
        // every such file, and the archive is made anew without them.
        read_short.insert(key);
        status(path + " could not be read to its size of " + std::to_string(size) +
               " bytes; left out of the crash report\r\n");
        again = true;
        continue;
      }
      if (result == AddResult::READ_SHORT) {
        // Whole in every pass before and cut in the last: the report is not given up for
        // it; its entry holds what was read, said, and it does not count as added.
        status(path + " was cut while it was packed; its entry holds only what could be read\r\n");
      }
      // An entry is in the archive, whole or not: the file is not offered again.
      packed.insert(key);
      if (counted) {
        ++counted_files;
        counted_bytes += size;
      }
      if (result == AddResult::ADDED && added != nullptr) added->push_back(path);
    }
  }
  errno = 0;
  if (zipClose(zip, nullptr) != ZIP_OK && !cut && !again) {
    cut = true;
    archive_error = errno;
  }
  if (cut || again) {
    // A cut archive is never sent or kept: removed when the name still holds it.
    if (Identity_Of_Path(zip_path) == archive) std::remove(zip_path.c_str());
    if (added != nullptr) added->clear();
    if (again) return ZipPass::AGAIN;
    status("Unable to write crash report archive " + zip_path + ": " +
           (archive_error != 0 ? std::strerror(archive_error) : "write failed") + "\r\n");
    return ZipPass::FAILED;
  }
  if (!passed_over.empty()) {
    status(std::to_string(passed_over.size()) + " file(s) left out of the crash report, past its total of " +
           std::to_string(rules.Max_Files) + " files and " + std::to_string(rules.Max_Bytes) +
           " bytes\r\n");
  }
  return ZipPass::MADE;
}

}  // namespace

bool Zip_Files(const KW_string& zip_path, const std::vector<KW_string>& patterns,
               const KW_string& data_folder, std::vector<KW_string>* added,
               const ZipFilesRulesStruct& rules) {
  FileKeys read_short;
  for (int pass = 1;; ++pass) {
    const ZipPass result = Zip_Files_Pass(zip_path, patterns, data_folder, added, rules,
                                          read_short, pass == ZIP_FILES_PASSES);
    if (result != ZipPass::AGAIN) return result == ZipPass::MADE;
  }
}
