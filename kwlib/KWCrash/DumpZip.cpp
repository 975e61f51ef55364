#include "KWCrash/DumpZip.h"

#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>
#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

#include "KWCrash/CrashReportFiles.h"
#include "KWDebug/DebugOutput.h"
#include "platform/Dialog.h"

namespace {

std::mutex NameLock;
KW_string ApplicationName = "Application";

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

// The archive is made as the crash files are (Create_Crash_File): a link, FIFO or
// other non-file at its name is not written through. minizip's own calls do the rest.
voidpf ZCALLBACK Open_Zip_Output(voidpf, const void* name, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_CREATE) == 0) return nullptr;
  const int fd = Create_Crash_File(static_cast<const char*>(name), 0644);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
}

zipFile Create_Zip(const KW_string& path) {
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = &Open_Zip_Output;
  // wait: none, the file is made by Open_Zip_Output
  return zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
}

// Adds one file as an entry; true only when the whole file was read, every block written
// and the entry closed (a part-way failure leaves a cut entry that counts as not added).
bool Add_File_To_Zip(zipFile zip, const KW_string& path, const KW_string& entry_name) {
  // Only a regular file, judged on the descriptor read: never a link's target, never a
  // FIFO or device that would block or never end.
  FilePtr file(Open_Crash_Stream(path.c_str()));
  struct stat info {};
  if (!file || fstat(fileno(file.get()), &info) != 0) return false;
  zip_fileinfo zip_info;
  Fill_Zip_Time(info, zip_info);
  const int zip64 = uint64_t(info.st_size) >= ZIP64_THRESHOLD ? 1 : 0;
  if (zipOpenNewFileInZip3_64(zip, entry_name.c_str(), &zip_info, nullptr, 0, nullptr, 0,
                              nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                              8, Z_DEFAULT_STRATEGY, nullptr, 0, zip64) != ZIP_OK) {
    return false;
  }
  std::vector<uint8_t> block(DUMP_ZIP_BLOCK_SIZE);
  bool whole = true;
  for (;;) {
    const size_t got = std::fread(block.data(), 1, block.size(), file.get());
    if (got == 0) break;
    if (zipWriteInFileInZip(zip, block.data(), unsigned(got)) != ZIP_OK) {
      whole = false;
      break;
    }
  }
  whole = whole && !std::ferror(file.get());
  const bool closed = zipCloseFileInZip(zip) == ZIP_OK;
  return whole && closed;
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
  std::lock_guard<std::mutex> guard(NameLock);
  ApplicationName = (name != nullptr) ? name : "Application";
}

KW_string Get_Crash_Application_Name() {
  std::lock_guard<std::mutex> guard(NameLock);
  return ApplicationName;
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

bool Zip_Files(const KW_string& zip_path, const std::vector<KW_string>& patterns,
               const KW_string& data_folder, std::vector<KW_string>* added) {
  zipFile zip = Create_Zip(zip_path);
  if (zip == nullptr) return false;
  KW_string program_folder;
  Get_Program_Folder(program_folder);
  for (const KW_string& raw : patterns) {
    KW_string pattern = Expand_Environment_Text(raw);
    for (char& c : pattern) {
      if (c == '\\') c = '/';
    }
    std::vector<KW_string> paths;
    if (Has_Wildcard(pattern)) {
      glob_t found{};
      if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
      }
      globfree(&found);
    } else {
      paths.push_back(pattern);
    }
    for (const KW_string& path : paths) {
      KW_string entry = path;
      if (!Drop_Folder(entry, data_folder)) Drop_Folder(entry, program_folder);
      if (Add_File_To_Zip(zip, path, entry) && added != nullptr) added->push_back(path);
    }
  }
  zipClose(zip, nullptr);
  return true;
}
