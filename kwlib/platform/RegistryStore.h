// The registry: a file-backed store of keys and typed values.
//
// Layout. The store lives under $KW_REGISTRY_ROOT, else $XDG_CONFIG_HOME/kw-registry,
// else ~/.config/kw-registry (looked up on every open, so a test may point it at a
// folder of its own). The two root keys are the folders "HKEY_CURRENT_USER" and
// "HKEY_LOCAL_MACHINE" in it. A key is a folder: its path is the key path split at
// '\', one folder per key name. Key names compare without case (ASCII), as on the
// original platform, so each name is stored lower-cased with every byte outside
// [a-z0-9_.-] (and a leading '.') written as %XX: a key name never becomes "." or "..",
// a separator, or one of the store's own dot-files. The values of a key are one file,
// ".values", in its folder. Folders are created 0700 and files 0600 (owner only); the
// root folder must belong to this user.
//
// Value file format (little-endian):
//   magic "KWRG" | version u32 = 1 | count u32
//   count x { name length u32 | type u32 | data length u32 | name bytes | data bytes }
//   checksum u64: FNV-1a of every byte before it
// Limits: REGISTRY_MAX_VALUE_NAME bytes per name, REGISTRY_MAX_VALUE_DATA bytes per value,
// REGISTRY_MAX_VALUES values per key, REGISTRY_MAX_FILE bytes per file. A file that
// breaks the format or a limit is corrupt: its values read as not found. The next write
// to that key moves it aside as ".values.corrupt" (reported through Platform_Notice)
// and starts the key afresh. A writer never makes such a file: a change whose file
// would be larger than REGISTRY_MAX_FILE (the bytes it would write, as above: 12 + 12
// per value + the names and data + 8) is refused with ERROR_NOT_ENOUGH_QUOTA and leaves
// the file as it was, so every change acknowledged is one the reader takes.
//
// Writes. Every change is a read-modify-write of the key's file under an exclusive
// flock of the key's ".lock" file, so writers of several threads or processes never lose
// each other's values. The new file is written under a temporary name, fsync'ed and
// renamed over ".values" (then the folder is fsync'ed): readers, who take no lock, see
// the old file or the new one, never a part of one.
//
// Lock waits. Any process of the user can take a key's lock and keep it, so a change
// tries the lock without blocking until REGISTRY_LOCK_WAIT_MS have passed (less while a
// RegistryLockWaitAllowance of the thread has less left); past that it fails with
// ERROR_TIMEOUT and changes nothing. A writer of ours holds the lock for one
// read-modify-write, far less than the bound. On its way to the flock a writer passes an
// open-file-description lock on byte 0 of ".lock", which it lets go once it has the
// flock: a writer that writes again at once then queues behind those already waiting
// instead of taking the flock back from them.
//
// Value names compare without case (ASCII) and keep the spelling of their first write;
// the empty name is the key's default value. Values are enumerated in the order of
// their first write.
//
// Results are the original platform's error codes (ERROR_SUCCESS and the rest below).
// Nothing here asserts or logs, except the notice about a corrupt file.
//
// Ownership and thread safety: a RegistryStoreKey is an open key; it holds no OS
// resource between calls (every call opens and closes what it needs). One key object
// may be used by one thread at a time; any number of key objects, in any threads or
// processes, may work on the same key at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/Types.h"

inline constexpr int32_t ERROR_SUCCESS = 0;
inline constexpr int32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr int32_t ERROR_ACCESS_DENIED = 5;
inline constexpr int32_t ERROR_INVALID_HANDLE = 6;
inline constexpr int32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr int32_t ERROR_MORE_DATA = 234;
inline constexpr int32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr int32_t ERROR_BADDB = 1009;
inline constexpr int32_t ERROR_KEY_DELETED = 1018;
// Another process held the key's lock for the whole wait: nothing was changed.
inline constexpr int32_t ERROR_TIMEOUT = 1460;
// The change would carry the key's file past REGISTRY_MAX_FILE: nothing was changed.
inline constexpr int32_t ERROR_NOT_ENOUGH_QUOTA = 1816;

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_QWORD = 11;

inline constexpr uint32_t REGISTRY_MAX_KEY_NAME = 255;
inline constexpr uint32_t REGISTRY_MAX_KEY_DEPTH = 32;
inline constexpr uint32_t REGISTRY_MAX_VALUE_NAME = 16383;
inline constexpr uint32_t REGISTRY_MAX_VALUE_DATA = 1024 * 1024;
inline constexpr uint32_t REGISTRY_MAX_VALUES = 65536;
// The largest value file the reader takes; a change past it: ERROR_NOT_ENOUGH_QUOTA.
inline constexpr uint32_t REGISTRY_MAX_FILE = 16 * 1024 * 1024;
// The longest one change waits for its key's lock, in milliseconds.
inline constexpr uint32_t REGISTRY_LOCK_WAIT_MS = 5000;

enum RegistryRoot : int32_t {
  REGISTRY_ROOT_CURRENT_USER = 0,
  REGISTRY_ROOT_LOCAL_MACHINE = 1,
};

struct RegistryValueStruct {
  KW_string Name;
  uint32_t Type = REG_NONE;
  std::vector<uint8_t> Data;
};

class RegistryStoreKey {
  struct ConstructionTag {};

 public:
  // Made by Open only.
  RegistryStoreKey(ConstructionTag, KW_string folder, bool read_only)
      : Folder(std::move(folder)), ReadOnly(read_only) {}

  // Opens sub_key under the root (a '\'-separated path; leading and trailing '\' are
  // ignored, an empty path is the root key itself). With create, missing keys are made;
  // without it a missing key gives ERROR_FILE_NOT_FOUND. A read-only key refuses every
  // change with ERROR_ACCESS_DENIED. ERROR_INVALID_PARAMETER for a null path, an empty
  // key name inside it, a name over REGISTRY_MAX_KEY_NAME bytes or a path deeper than
  // REGISTRY_MAX_KEY_DEPTH; ERROR_ACCESS_DENIED when the store's root cannot be made or
  // is refused. out is set only on ERROR_SUCCESS.
  static int32_t Open(RegistryRoot root, const char* sub_key, bool create, bool read_only,
                      std::unique_ptr<RegistryStoreKey>& out);

  // Stores the value (replacing one of the same name). ERROR_INVALID_PARAMETER for a
  // null name, a name or data over the limits, null data with a non-zero size, or a key
  // that already holds REGISTRY_MAX_VALUES other values; ERROR_NOT_ENOUGH_QUOTA when
  // the key's file would grow past REGISTRY_MAX_FILE; ERROR_KEY_DELETED when the key's
  // folder has gone; ERROR_TIMEOUT when the key's lock stayed held (see "Lock waits"
  // above). Whatever fails leaves the key's file as it was.
  int32_t Set_Value(const char* name, uint32_t type, const void* data, uint32_t size) const;

  // RegQueryValueEx's contract: type (may be null) receives the type; size (may be
  // null only with null data) gives the buffer's size and receives the value's size.
  // Null data asks for the size only. ERROR_MORE_DATA (the buffer untouched) when the
  // buffer is too small; ERROR_FILE_NOT_FOUND for a missing value or a corrupt file.
  int32_t Query_Value(const char* name, uint32_t* type, void* data, uint32_t* size) const;
  // The whole value.
  int32_t Query_Value(const char* name, RegistryValueStruct& out) const;

  // ERROR_FILE_NOT_FOUND when there is no such value; ERROR_TIMEOUT as for Set_Value.
  int32_t Delete_Value(const char* name) const;
  // Deletes every value whose name match accepts, as one change: one read and one
  // rewrite of the file under one hold of the key's lock, so readers see the key before
  // or after, never in between. match is called once per value, in order, under the
  // lock (it must not use the store). matched (may be null) receives how many names
  // matched (0 unless the file was read). ERROR_FILE_NOT_FOUND when none matched or the
  // file is missing or corrupt (nothing is written); otherwise as Delete_Value.
  int32_t Delete_Values_If(const std::function<bool(const KW_string&)>& match,
                           size_t* matched = nullptr) const;

  // The name of the value at position index; ERROR_NO_MORE_ITEMS past the last one.
  int32_t Enum_Value(uint32_t index, KW_string& name) const;
  // Every value, in order; a missing or corrupt file gives an empty list and
  // ERROR_SUCCESS or ERROR_BADDB.
  int32_t Read_All_Values(std::vector<RegistryValueStruct>& out) const;

  bool Is_Read_Only() const { return ReadOnly; }
  // The key's folder (an OS path), for tests and diagnostics.
  const KW_string& Get_Folder() const { return Folder; }

 private:
  KW_string Folder;
  bool ReadOnly;
};

// Bounds the lock waits of a run of changes on one thread, however many changes it
// makes: while the object lives, the time this thread's changes spend waiting for key
// locks adds up to at most total_ms. Each wait still ends at REGISTRY_LOCK_WAIT_MS; a
// change made once the allowance is spent tries its lock once and, finding it held,
// fails with ERROR_TIMEOUT. A change that gets its lock at once spends nothing. Nested
// allowances all count every wait. Objects live on the stack of the thread that made
// them (destroyed in the reverse order of their making) and do not affect other threads.
class RegistryLockWaitAllowance {
 public:
  explicit RegistryLockWaitAllowance(uint32_t total_ms);
  ~RegistryLockWaitAllowance();
  RegistryLockWaitAllowance(const RegistryLockWaitAllowance&) = delete;
  RegistryLockWaitAllowance& operator=(const RegistryLockWaitAllowance&) = delete;

  // What is left of this allowance, in milliseconds (rounded down).
  uint32_t Get_Remaining_Ms() const;

 private:
  // This allowance's place in the thread's stack of allowances.
  size_t Depth;
};

// The store's root folder as chosen above (neither created nor checked).
KW_string Get_Registry_Root_Path();

// The folder name of one key name (lower-cased and escaped as above); empty for an
// empty or over-long name.
KW_string Make_Registry_Key_Folder_Name(const char* key_name);

// The value file format, exposed for tests and the fuzz target. Parse returns false
// (out empty) for anything that is not a well-formed file within the limits.
bool Parse_Registry_Value_File(const uint8_t* bytes, size_t size,
                               std::vector<RegistryValueStruct>& out);
void Serialize_Registry_Value_File(const std::vector<RegistryValueStruct>& values,
                                   std::vector<uint8_t>& out);
