// RegistryKeyClass: one open registry key with typed reads and writes, over the
// platform's registry store (platform/RegistryStore.h).
//
// Encodings (value type, data):
//   DWORD        REG_DWORD   4 bytes
//   16-bit       REG_DWORD   2 bytes
//   bool         REG_DWORD   4 bytes, 0 or 1
//   float        REG_DWORD   the 4 bytes of the single-precision value
//   raw bytes    REG_BINARY  the bytes given
//   string       REG_SZ      the text and its terminating zero
//   wide string  REG_BINARY  the UTF-16 text and its terminating zero, 2 x (length + 1)
//
// Reads start from the caller's default and return it unless a value of the encoding's
// type and size (strings: any size up to REGISTRY_KEY_MAX_STRING_BYTES) was read. The
// optional found flag is set to exactly that; without an open key it is left alone.
// Strings are read whole up to that maximum (a longer value is not read: the default
// stays and found is false) and end at their first zero, whether or not the stored
// bytes carry one; an empty text read leaves the default in place (found is still true).
//
// Without an open key every write does nothing (Write_DWORD and Write_String return 0)
// and every read returns its default. Registry errors are not reported otherwise.
//
// Ownership and thread safety: the object owns its key and closes it when destroyed.
// One object is used by one thread at a time; several objects may work on one key from
// any threads or processes (the store serialises their writes).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/RegistryStore.h"
#include "platform/Types.h"

// The largest string value Read_String and Read_Wide_String read, in bytes.
inline constexpr uint32_t REGISTRY_KEY_MAX_STRING_BYTES = 65536;
// Delete_Values_With_Prefix considers value names of up to this many characters.
inline constexpr uint32_t REGISTRY_KEY_MAX_LISTED_NAME = 1024;

class RegistryKeyClass {
 public:
  RegistryKeyClass() = default;
  virtual ~RegistryKeyClass();
  RegistryKeyClass(const RegistryKeyClass&) = delete;
  RegistryKeyClass& operator=(const RegistryKeyClass&) = delete;

  // Closes any open key, then opens sub_key under HKEY_CURRENT_USER (current_user) or
  // HKEY_LOCAL_MACHINE, read-only or with all access; when that fails and create is set,
  // creates it under the same root with all access. A null or empty sub_key, or any
  // failure, leaves the object without a key.
  void Open_Or_Create(const char* sub_key, bool create, bool current_user, bool read_only);
  // Closes the key when open; 0 (nothing was open, or the close succeeded).
  int32_t Close();
  bool Is_Open() const { return Key != nullptr; }

  int32_t Write_DWORD(const char* name, uint32_t value);
  void Write_Word(const char* name, int16_t value);
  void Write_Word(const char* name, uint16_t value);
  void Write_Bool(const char* name, bool value);
  void Write_Float(const char* name, float value);
  void Write_Binary(const char* name, const void* bytes, uint32_t length);
  int32_t Write_String(const char* name, const KW_string& value);
  void Write_Wide_String(const char* name, const KW_wstring& value);

  uint32_t Read_DWORD(const char* name, uint32_t default_value, bool* found = nullptr) const;
  int16_t Read_Word(const char* name, int16_t default_value, bool* found = nullptr) const;
  uint16_t Read_Word(const char* name, uint16_t default_value, bool* found = nullptr) const;
  bool Read_Bool(const char* name, bool default_value, bool* found = nullptr) const;
  float Read_Float(const char* name, float default_value, bool* found = nullptr) const;
  // out receives the default (empty for null), then the text read when it is not empty.
  void Read_String(const char* name, KW_string& out, const char* default_value = nullptr,
                   bool* found = nullptr) const;
  void Read_Wide_String(const char* name, KW_wstring& out,
                        const char16_t* default_value = nullptr, bool* found = nullptr) const;
  // Any type. size gives the buffer's size and receives the value's size (also when the
  // buffer is too small, which fails). A null buffer asks for the size only. True when
  // the read succeeded.
  bool Read_Binary(const char* name, void* buffer, uint32_t* size) const;

  // Without prefix: deletes the one value, true on success. With prefix: deletes every
  // value whose name starts with `name` (case-sensitive; names longer than
  // REGISTRY_KEY_MAX_LISTED_NAME are not considered) and returns whether any name
  // matched (also when the key could not be changed). The matches go in one change of
  // the key (RegistryStoreKey::Delete_Values_If): its file is rewritten once, and a
  // reader sees all of them or none.
  bool Delete_Values_With_Prefix(const char* name, bool prefix);

 private:
  // Reads a value whose type and size are exactly those given into buffer.
  bool Read_Fixed(const char* name, uint32_t type, void* buffer, uint32_t size,
                  bool* found) const;
  // Reads a value of the given type and at most REGISTRY_KEY_MAX_STRING_BYTES bytes.
  bool Read_Bounded(const char* name, uint32_t type, RegistryValueStruct& value) const;

  std::unique_ptr<RegistryStoreKey> Key;
};
