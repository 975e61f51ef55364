#include "platform/RegistryStore.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "platform/Notice.h"

namespace {

constexpr char VALUES_FILE[] = ".values";
constexpr char TEMPORARY_FILE[] = ".values.tmp";
constexpr char CORRUPT_FILE[] = ".values.corrupt";
constexpr char LOCK_FILE[] = ".lock";
constexpr uint8_t FILE_MAGIC[4] = {'K', 'W', 'R', 'G'};
constexpr uint32_t FILE_VERSION = 1;
constexpr size_t HEADER_SIZE = 12;
constexpr size_t ENTRY_HEADER_SIZE = 12;
constexpr size_t CHECKSUM_SIZE = 8;
constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

using LockClock = std::chrono::steady_clock;
// Retrying a held key lock: naps that double from the first to the longest. A writer of
// ours holds the lock for one read-modify-write.
constexpr std::chrono::microseconds KEY_LOCK_FIRST_NAP{50};
constexpr std::chrono::microseconds KEY_LOCK_LONGEST_NAP{1000};

// What each RegistryLockWaitAllowance of this thread has left, outermost first.
thread_local std::vector<LockClock::duration> t_lock_allowances;

const char* const ROOT_FOLDERS[] = {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

uint64_t Fnv1a_64(const uint8_t* bytes, size_t size) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

char Ascii_Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

KW_string Lower_Name(const KW_string& name) {
  KW_string out(name);
  for (char& c : out) c = Ascii_Lower(c);
  return out;
}

bool Names_Equal(const KW_string& a, const char* b) {
  const size_t length = strlen(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (Ascii_Lower(a[i]) != Ascii_Lower(b[i])) return false;
  }
  return true;
}

// resize + memcpy: g++ 12 warns falsely about vector::insert of a few bytes.
void Put_Bytes(std::vector<uint8_t>& out, const void* bytes, size_t size) {
  if (size == 0) return;
  const size_t at = out.size();
  out.resize(at + size);
  memcpy(out.data() + at, bytes, size);
}

void Put_U32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

uint32_t Get_U32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) |
         (uint32_t(bytes[3]) << 24);
}

uint64_t Get_U64(const uint8_t* bytes) {
  return uint64_t(Get_U32(bytes)) | (uint64_t(Get_U32(bytes + 4)) << 32);
}

bool Is_Directory(const KW_string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir that accepts an existing folder.
bool Make_Folder(const KW_string& path) {
  if (mkdir(path.c_str(), FOLDER_MODE) == 0) return true;
  return errno == EEXIST && Is_Directory(path);
}

// Every missing folder of an absolute path, 0700.
bool Make_Folder_Tree(const KW_string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (size_t at = path.find('/', 1); at != KW_string::npos; at = path.find('/', at + 1)) {
    if (!Make_Folder(path.substr(0, at))) return false;
  }
  return Make_Folder(path);
}

// The root folder, made when missing; it must be ours and closed to others.
bool Prepare_Root(const KW_string& root) {
  if (!Make_Folder_Tree(root)) return false;
  struct stat info {};
  if (stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (info.st_uid != geteuid()) {
    Platform_Notice_Once("registry-root-owner",
                         "Registry store: the root folder belongs to another user; refused");
    return false;
  }
  if ((info.st_mode & 077) != 0 && chmod(root.c_str(), FOLDER_MODE) != 0) return false;
  return true;
}

// Any process of the user may put something else under a key's file names: a FIFO or a
// link (to a device) must neither block nor be followed, so files are opened without
// blocking or following and taken only when the descriptor is a regular file.
bool Read_Whole_File(const KW_string& path, std::vector<uint8_t>& out, bool& missing) {
  out.clear();
  missing = false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return false;
  }
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
            uint64_t(info.st_size) <= REGISTRY_MAX_FILE;
  if (ok) {
    out.resize(size_t(info.st_size));
    size_t done = 0;
    while (done < out.size()) {
      // wait: none, a regular file checked on its descriptor, opened non-blocking
      const ssize_t got = read(fd, out.data() + done, out.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += size_t(got);
    }
    ok = done == out.size();
  }
  close(fd);
  return ok;
}

bool Write_All(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // wait: none, our own new temporary file
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += size_t(wrote);
  }
  return true;
}

void Sync_Folder(const KW_string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// How long this thread's next key-lock wait may last: the store's bound, cut to what
// the thread's allowances have left.
LockClock::duration Key_Lock_Wait_Limit() {
  LockClock::duration limit = std::chrono::milliseconds(REGISTRY_LOCK_WAIT_MS);
  for (const LockClock::duration left : t_lock_allowances) limit = std::min(limit, left);
  return limit;
}

// One wait for a key's lock. Its clock starts when a try first finds the lock held and
// runs to the thread's limit; the time it took is spent from the thread's allowances.
class KeyLockWait {
 public:
  KeyLockWait() = default;
  ~KeyLockWait() {
    if (!Waiting) return;
    const LockClock::duration waited = LockClock::now() - Start;
    for (LockClock::duration& left : t_lock_allowances) {
      left = std::max(left - waited, LockClock::duration::zero());
    }
  }
  KeyLockWait(const KeyLockWait&) = delete;
  KeyLockWait& operator=(const KeyLockWait&) = delete;

  // Calls try_lock (true when it took the lock; else errno EWOULDBLOCK while another
  // holds it) until it succeeds or the wait ends: ERROR_SUCCESS, ERROR_TIMEOUT, or
  // ERROR_ACCESS_DENIED for any other error.
  template <class TryLock>
  int32_t Retry(TryLock try_lock) {
    std::chrono::microseconds nap = KEY_LOCK_FIRST_NAP;
    for (;;) {
      if (try_lock()) return ERROR_SUCCESS;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return ERROR_ACCESS_DENIED;
      const LockClock::time_point now = LockClock::now();
      if (!Waiting) {
        Waiting = true;
        Start = now;
        End = now + Key_Lock_Wait_Limit();
      }
      if (now >= End) return ERROR_TIMEOUT;
      std::this_thread::sleep_for(std::min<LockClock::duration>(nap, End - now));
      nap = std::min(nap * 2, KEY_LOCK_LONGEST_NAP);
    }
  }

 private:
  bool Waiting = false;
  LockClock::time_point Start;
  LockClock::time_point End;
};

// Holds the key's exclusive lock for a scope. The lock is only ever tried without
// blocking (another process may keep it for good), retried up to the thread's limit.
//
// A writer that lets go and at once writes again would take the lock back from writers
// that retry between naps, again and again. So the lock has a turnstile in front of it:
// an open-file-description lock on byte 0 of the same file (independent of the flock on
// Linux). Only the turnstile's holder tries the flock, and it lets the turnstile go as
// soon as it has the flock: a writer that let go of the flock finds the turnstile taken
// by a waiting writer, which gets the flock next.
class KeyLock {
 public:
  explicit KeyLock(const KW_string& folder) {
    const KW_string path = folder + "/" + LOCK_FILE;
    FD = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
    if (FD < 0) return;
    struct stat info {};
    if (fstat(FD, &info) == 0 && S_ISREG(info.st_mode)) Result = Take();
    if (Result != ERROR_SUCCESS) {
      close(FD);
      FD = -1;
    }
  }
  ~KeyLock() {
    if (FD >= 0) close(FD);  // closing releases the flock
  }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  // ERROR_SUCCESS while held; else why not: ERROR_TIMEOUT for a lock held past the
  // wait, ERROR_ACCESS_DENIED for a lock file that cannot be used.
  int32_t Get_Result() const { return Result; }

 private:
  int32_t Take() const {
    KeyLockWait wait;
    int32_t result = wait.Retry([this] { return Set_Turnstile(F_WRLCK); });
    if (result != ERROR_SUCCESS) return result;
    result = wait.Retry([this] { return flock(FD, LOCK_EX | LOCK_NB) == 0; });
    Set_Turnstile(F_UNLCK);
    return result;
  }

  bool Set_Turnstile(short type) const {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    if (fcntl(FD, F_OFD_SETLK, &range) == 0) return true;
    if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
    return false;
  }

  int FD = -1;
  int32_t Result = ERROR_ACCESS_DENIED;
};

enum class LoadResult { Loaded, Missing, Corrupt, Unreadable };

LoadResult Load_Values(const KW_string& folder, std::vector<RegistryValueStruct>& values) {
  values.clear();
  std::vector<uint8_t> bytes;
  bool missing = false;
  if (!Read_Whole_File(folder + "/" + VALUES_FILE, bytes, missing)) {
    if (missing) return LoadResult::Missing;
    // Present but over the size limit or not a regular file (a link included): as
    // corrupt.
    struct stat info {};
    return lstat((folder + "/" + VALUES_FILE).c_str(), &info) == 0 ? LoadResult::Corrupt
                                                                     : LoadResult::Unreadable;
  }
  return Parse_Registry_Value_File(bytes.data(), bytes.size(), values) ? LoadResult::Loaded
                                                                       : LoadResult::Corrupt;
}

// Loads the values for a change; a corrupt file is moved aside so that the key starts
// afresh. False when the file cannot be read at all.
bool Load_For_Change(const KW_string& folder, std::vector<RegistryValueStruct>& values) {
  switch (Load_Values(folder, values)) {
    case LoadResult::Loaded:
    case LoadResult::Missing:
      return true;
    case LoadResult::Corrupt: {
      const KW_string from = folder + "/" + VALUES_FILE;
      const KW_string to = folder + "/" + CORRUPT_FILE;
      rename(from.c_str(), to.c_str());
      KW_string text = "Registry store: corrupt value file moved aside as " + to;
      Platform_Notice(text.c_str());
      values.clear();
      return true;
    }
    case LoadResult::Unreadable:
      break;
  }
  return false;
}

int32_t Store_Values(const KW_string& folder, const std::vector<RegistryValueStruct>& values) {
  std::vector<uint8_t> bytes;
  Serialize_Registry_Value_File(values, bytes);
  // The reader takes a file of at most REGISTRY_MAX_FILE bytes (Read_Whole_File and the
  // parser): a larger one would be acknowledged now and read as corrupt, and the next
  // change would move it aside with every value in it.
  if (bytes.size() > REGISTRY_MAX_FILE) return ERROR_NOT_ENOUGH_QUOTA;
  const KW_string temporary = folder + "/" + TEMPORARY_FILE;
  // Made anew under the key's lock: whatever stands under the name (a file left by a
  // writer that died, a FIFO, a link) goes first and is never opened.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
  if (fd < 0) return ERROR_ACCESS_DENIED;
  bool ok = fchmod(fd, FILE_MODE) == 0 && Write_All(fd, bytes) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  const KW_string target = folder + "/" + VALUES_FILE;
  if (!ok || rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return ERROR_ACCESS_DENIED;
  }
  Sync_Folder(folder);
  return ERROR_SUCCESS;
}

std::vector<RegistryValueStruct>::iterator Find_Value(std::vector<RegistryValueStruct>& values,
                                                      const char* name) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (Names_Equal(it->Name, name)) return it;
  }
  return values.end();
}

// Splits a '\'-separated key path into folder names; false for a bad path.
bool Split_Key_Path(const char* sub_key, std::vector<KW_string>& folders) {
  folders.clear();
  if (sub_key == nullptr) return false;
  const KW_string path(sub_key);
  size_t start = path.find_first_not_of('\\');
  const size_t end = path.find_last_not_of('\\');
  if (start == KW_string::npos) return true;  // the root key itself
  const KW_string body = path.substr(start, end + 1 - start);
  size_t at = 0;
  while (at <= body.size()) {
    const size_t stop = body.find('\\', at);
    const KW_string name = body.substr(at, stop == KW_string::npos ? KW_string::npos : stop - at);
    const KW_string folder = Make_Registry_Key_Folder_Name(name.c_str());
    if (folder.empty()) return false;
    folders.push_back(folder);
    if (folders.size() > REGISTRY_MAX_KEY_DEPTH) return false;
    if (stop == KW_string::npos) break;
    at = stop + 1;
  }
  return true;
}

}  // namespace

KW_string Get_Registry_Root_Path() {
  const char* root = getenv("KW_REGISTRY_ROOT");
  if (root != nullptr && root[0] != '\0') return root;
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return KW_string(config) + "/kw-registry";
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    // wait: row Get_Registry_Root_Path
    const passwd* entry = getpwuid(geteuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/') return KW_string();
  return KW_string(home) + "/.config/kw-registry";
}

KW_string Make_Registry_Key_Folder_Name(const char* key_name) {
  if (key_name == nullptr || key_name[0] == '\0') return KW_string();
  const size_t length = strlen(key_name);
  if (length > REGISTRY_MAX_KEY_NAME) return KW_string();
  static const char HEX[] = "0123456789ABCDEF";
  KW_string out;
  for (size_t i = 0; i < length; ++i) {
    const char c = Ascii_Lower(key_name[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += HEX[uint8_t(c) >> 4];
      out += HEX[uint8_t(c) & 0xF];
    }
  }
  return out;
}

bool Parse_Registry_Value_File(const uint8_t* bytes, size_t size,
                               std::vector<RegistryValueStruct>& out) {
  out.clear();
  if (bytes == nullptr || size < HEADER_SIZE + CHECKSUM_SIZE || size > REGISTRY_MAX_FILE) {
    return false;
  }
  const size_t body = size - CHECKSUM_SIZE;
  if (Get_U64(bytes + body) != Fnv1a_64(bytes, body)) return false;
  if (memcmp(bytes, FILE_MAGIC, 4) != 0 || Get_U32(bytes + 4) != FILE_VERSION) return false;
  const uint32_t count = Get_U32(bytes + 8);
  if (count > REGISTRY_MAX_VALUES) return false;
  std::vector<RegistryValueStruct> values;
  std::unordered_set<KW_string> names;
  size_t at = HEADER_SIZE;
  for (uint32_t i = 0; i < count; ++i) {
    if (body - at < ENTRY_HEADER_SIZE) return false;
    const uint32_t name_length = Get_U32(bytes + at);
    const uint32_t type = Get_U32(bytes + at + 4);
    const uint32_t data_length = Get_U32(bytes + at + 8);
    at += ENTRY_HEADER_SIZE;
    if (name_length > REGISTRY_MAX_VALUE_NAME || data_length > REGISTRY_MAX_VALUE_DATA) {
      return false;
    }
    if (body - at < size_t(name_length) + data_length) return false;
    RegistryValueStruct value;
    value.Name.assign(reinterpret_cast<const char*>(bytes + at), name_length);
    if (value.Name.find('\0') != KW_string::npos) return false;
    if (!names.insert(Lower_Name(value.Name)).second) return false;
    at += name_length;
    value.Type = type;
    value.Data.assign(bytes + at, bytes + at + data_length);
    at += data_length;
    values.push_back(std::move(value));
  }
  if (at != body) return false;
  out = std::move(values);
  return true;
}

void Serialize_Registry_Value_File(const std::vector<RegistryValueStruct>& values,
                                   std::vector<uint8_t>& out) {
  out.clear();
  Put_Bytes(out, FILE_MAGIC, sizeof FILE_MAGIC);
  Put_U32(out, FILE_VERSION);
  Put_U32(out, uint32_t(values.size()));
  for (const RegistryValueStruct& value : values) {
    Put_U32(out, uint32_t(value.Name.size()));
    Put_U32(out, value.Type);
    Put_U32(out, uint32_t(value.Data.size()));
    Put_Bytes(out, value.Name.data(), value.Name.size());
    Put_Bytes(out, value.Data.data(), value.Data.size());
  }
  const uint64_t checksum = Fnv1a_64(out.data(), out.size());
  Put_U32(out, uint32_t(checksum));
  Put_U32(out, uint32_t(checksum >> 32));
}

int32_t RegistryStoreKey::Open(RegistryRoot root, const char* sub_key, bool create,
                               bool read_only, std::unique_ptr<RegistryStoreKey>& out) {
  if (root != REGISTRY_ROOT_CURRENT_USER && root != REGISTRY_ROOT_LOCAL_MACHINE) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<KW_string> folders;
  if (!Split_Key_Path(sub_key, folders)) return ERROR_INVALID_PARAMETER;
  const KW_string store_root = Get_Registry_Root_Path();
  if (store_root.empty() || !Prepare_Root(store_root)) return ERROR_ACCESS_DENIED;
  KW_string folder = store_root + "/" + ROOT_FOLDERS[root];
  if (!Make_Folder(folder)) return ERROR_ACCESS_DENIED;
  for (const KW_string& name : folders) {
    folder += "/" + name;
    if (create) {
      if (!Make_Folder(folder)) return ERROR_ACCESS_DENIED;
    } else if (!Is_Directory(folder)) {
      return ERROR_FILE_NOT_FOUND;
    }
  }
  out = std::make_unique<RegistryStoreKey>(ConstructionTag{}, folder, read_only);
  return ERROR_SUCCESS;
}

int32_t RegistryStoreKey::Set_Value(const char* name, uint32_t type, const void* data,
                                    uint32_t size) const {
  if (ReadOnly) return ERROR_ACCESS_DENIED;
  if (name == nullptr || strlen(name) > REGISTRY_MAX_VALUE_NAME ||
      size > REGISTRY_MAX_VALUE_DATA || (data == nullptr && size != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!Is_Directory(Folder)) return ERROR_KEY_DELETED;
  KeyLock lock(Folder);
  if (lock.Get_Result() != ERROR_SUCCESS) return lock.Get_Result();
  std::vector<RegistryValueStruct> values;
  if (!Load_For_Change(Folder, values)) return ERROR_ACCESS_DENIED;
  const uint8_t* begin = static_cast<const uint8_t*>(data);
  auto found = Find_Value(values, name);
  if (found == values.end()) {
    if (values.size() >= REGISTRY_MAX_VALUES) return ERROR_INVALID_PARAMETER;
    values.push_back(RegistryValueStruct{name, type, {}});
    found = values.end() - 1;
  }
  found->Type = type;
  found->Data.assign(begin, begin + size);
  return Store_Values(Folder, values);
}

int32_t RegistryStoreKey::Query_Value(const char* name, RegistryValueStruct& out) const {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<RegistryValueStruct> values;
  if (Load_Values(Folder, values) != LoadResult::Loaded) return ERROR_FILE_NOT_FOUND;
  auto found = Find_Value(values, name);
  if (found == values.end()) return ERROR_FILE_NOT_FOUND;
  out = std::move(*found);
  return ERROR_SUCCESS;
}

int32_t RegistryStoreKey::Query_Value(const char* name, uint32_t* type, void* data,
                                      uint32_t* size) const {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  RegistryValueStruct value;
  const int32_t result = Query_Value(name, value);
  if (result != ERROR_SUCCESS) return result;
  if (type != nullptr) *type = value.Type;
  if (size == nullptr) return ERROR_SUCCESS;
  const uint32_t needed = uint32_t(value.Data.size());
  if (data == nullptr) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed != 0) memcpy(data, value.Data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

int32_t RegistryStoreKey::Delete_Value(const char* name) const {
  if (ReadOnly) return ERROR_ACCESS_DENIED;
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  if (!Is_Directory(Folder)) return ERROR_KEY_DELETED;
  KeyLock lock(Folder);
  if (lock.Get_Result() != ERROR_SUCCESS) return lock.Get_Result();
  std::vector<RegistryValueStruct> values;
  if (Load_Values(Folder, values) != LoadResult::Loaded) return ERROR_FILE_NOT_FOUND;
  auto found = Find_Value(values, name);
  if (found == values.end()) return ERROR_FILE_NOT_FOUND;
  values.erase(found);
  return Store_Values(Folder, values);
}

int32_t RegistryStoreKey::Delete_Values_If(const std::function<bool(const KW_string&)>& match,
                                           size_t* matched) const {
  if (matched != nullptr) *matched = 0;
  if (ReadOnly) return ERROR_ACCESS_DENIED;
  if (!match) return ERROR_INVALID_PARAMETER;
  if (!Is_Directory(Folder)) return ERROR_KEY_DELETED;
  KeyLock lock(Folder);
  if (lock.Get_Result() != ERROR_SUCCESS) return lock.Get_Result();
  std::vector<RegistryValueStruct> values;
  if (Load_Values(Folder, values) != LoadResult::Loaded) return ERROR_FILE_NOT_FOUND;
  // remove_if calls match once per value, in order, and keeps the rest in their order.
  const auto kept_end =
      std::remove_if(values.begin(), values.end(),
                     [&match](const RegistryValueStruct& value) { return match(value.Name); });
  const size_t count = size_t(values.end() - kept_end);
  if (matched != nullptr) *matched = count;
  if (count == 0) return ERROR_FILE_NOT_FOUND;
  values.erase(kept_end, values.end());
  return Store_Values(Folder, values);
}

int32_t RegistryStoreKey::Enum_Value(uint32_t index, KW_string& name) const {
  std::vector<RegistryValueStruct> values;
  Read_All_Values(values);
  if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
  name = values[index].Name;
  return ERROR_SUCCESS;
}

int32_t RegistryStoreKey::Read_All_Values(std::vector<RegistryValueStruct>& out) const {
  switch (Load_Values(Folder, out)) {
    case LoadResult::Loaded:
    case LoadResult::Missing:
      return ERROR_SUCCESS;
    case LoadResult::Corrupt:
    case LoadResult::Unreadable:
      break;
  }
  out.clear();
  return ERROR_BADDB;
}

RegistryLockWaitAllowance::RegistryLockWaitAllowance(uint32_t total_ms)
    : Depth(t_lock_allowances.size()) {
  t_lock_allowances.push_back(std::chrono::milliseconds(total_ms));
}

RegistryLockWaitAllowance::~RegistryLockWaitAllowance() { t_lock_allowances.resize(Depth); }

uint32_t RegistryLockWaitAllowance::Get_Remaining_Ms() const {
  return uint32_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(t_lock_allowances[Depth]).count());
}
