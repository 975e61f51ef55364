#include "platform/RuntimeFolder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/Notice.h"

namespace {

constexpr const char* RUNTIME_SUBFOLDER = "kw";
// Escaped names longer than this keep this many bytes and a hash; with the '#', 16 hex
// digits and a kind suffix the name stays well below NAME_MAX.
constexpr size_t MAX_READABLE_NAME = 200;

thread_local KW_string t_folder_refusal;

bool Is_Private_Folder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// XDG_RUNTIME_DIR is used only when it is what it claims to be: a private folder of
// this user that we may write to.
// Null when usable, else why not.
const char* Base_Refusal(const char* base) {
  if (base == nullptr || base[0] == '\0') return "not set";
  if (base[0] != '/') return "not an absolute path";
  struct stat info;
  if (stat(base, &info) != 0) return "missing";
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  if (info.st_uid != geteuid()) return "owned by another user";
  if ((info.st_mode & 077) != 0) return "open to group or others";
  if (access(base, W_OK | X_OK) != 0) return "not writable";
  return nullptr;
}

bool Is_Usable_Base(const char* base) {
  const char* refusal = Base_Refusal(base);
  if (refusal == nullptr) return true;
  // Once per reason: a launcher and a client in different folders never meet, and
  // this line is where to see why.
  KW_string text = KW_string("XDG_RUNTIME_DIR ") + (base != nullptr ? base : "") + " " + refusal +
                   ": named objects live in /tmp/kw-" + std::to_string(geteuid()) + " instead";
  Platform_Notice_Once(text.c_str(), text.c_str());
  return false;
}

void Report_Refused(const KW_string& path, const char* reason) {
  t_folder_refusal = reason;
  KW_string text = "Runtime folder " + path + " refused: " + reason;
  Platform_Notice_Once(text.c_str(), text.c_str());
}

uint64_t Hash_Name(const char* name) {
  uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    hash = (hash ^ *p) * 0x100000001B3ull;
  }
  return hash;
}

bool Is_Plain_Character(unsigned char c, bool first) {
  if (c == '.') return !first;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

void Append_Hex(KW_string& text, uint64_t value, int digits) {
  static const char HEX[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text += HEX[(value >> shift) & 0xF];
}

}  // namespace

KW_string Get_Runtime_Folder_Path() {
  const char* base = getenv("XDG_RUNTIME_DIR");
  if (Is_Usable_Base(base)) {
    KW_string path = base;
    if (path.back() != '/') path += '/';
    return path + RUNTIME_SUBFOLDER;
  }
  return "/tmp/kw-" + std::to_string(geteuid());
}

KW_string Get_Runtime_Folder_Refusal() { return t_folder_refusal; }

int Open_Runtime_Folder() {
  t_folder_refusal.clear();
  KW_string path = Get_Runtime_Folder_Path();
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    t_folder_refusal = std::strerror(errno);
    return -1;
  }
  // O_NOFOLLOW refuses a symbolic link planted in place of the folder; the checks run
  // on the opened folder itself, so nothing can be swapped in between.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      Report_Refused(path, "not a folder");
    } else {
      t_folder_refusal = std::strerror(errno);
    }
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    t_folder_refusal = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!Is_Private_Folder(info)) {
    Report_Refused(path, info.st_uid != geteuid() ? "owned by another user"
                                                  : "open to group or others");
    close(fd);
    return -1;
  }
  return fd;
}

KW_string Make_Runtime_Object_File_Name(const char* name, const char* suffix) {
  if (name == nullptr || name[0] == '\0') return KW_string();
  KW_string file_name;
  bool cut = false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (file_name.size() + 3 > MAX_READABLE_NAME) {
      cut = true;
      break;
    }
    if (Is_Plain_Character(*p, p == reinterpret_cast<const unsigned char*>(name))) {
      file_name += char(*p);
    } else {
      file_name += '%';
      Append_Hex(file_name, *p, 2);
    }
  }
  if (cut) {
    file_name += '#';
    Append_Hex(file_name, Hash_Name(name), 16);
  }
  if (suffix != nullptr) file_name += suffix;
  return file_name;
}

bool Make_Runtime_Temporary_Name(const KW_string& base, KW_string& name) {
  uint8_t bytes[8];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += size_t(got);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  name = base + "~";
  for (const uint8_t byte : bytes) {
    name += DIGITS[byte >> 4];
    name += DIGITS[byte & 15];
  }
  return true;
}
