/*
 * Keeps typed settings in one registry key on top of RegistryStoreKey. Open_Or_Create sets Key,
 * and the later reads and writes go through that pointer and do without it when it is null.
 * Writers turn a value into bytes plus a type tag. Fixed-size readers share Read_Fixed and text
 * readers share Read_Bounded, so both the tag and the size must fit before a stored value replaces
 * the caller's default. Prefix deletion hands the store a name test instead of deleting value by
 * value.
 */
#include "KWCore/RegistryKey.h"

#include <algorithm>
#include <cstring>
#include <vector>

RegistryKeyClass::~RegistryKeyClass() { Close(); }

void RegistryKeyClass::Open_Or_Create(const char* sub_key, bool create, bool current_user,
                                      bool read_only) {
  // The old key goes first, so a refused name or a failed open can't leave the object writing to
  // the previous key.
  Close();
  if (sub_key == nullptr || sub_key[0] == '\0') return;
  const RegistryRoot root =
      current_user ? REGISTRY_ROOT_CURRENT_USER : REGISTRY_ROOT_LOCAL_MACHINE;
  // An existing key is opened with the access asked for, even when create is set. Only when this
  // open fails does the next line run, and that one ignores read_only.
  if (RegistryStoreKey::Open(root, sub_key, false, read_only, Key) == ERROR_SUCCESS) return;
  if (create) RegistryStoreKey::Open(root, sub_key, true, false, Key);
}

int32_t RegistryKeyClass::Close() {
  Key.reset();
  return ERROR_SUCCESS;
}

int32_t RegistryKeyClass::Write_DWORD(const char* name, uint32_t value) {
  // 0 is also ERROR_SUCCESS, so the result doesn't tell a caller whether a key was open; Is_Open
  // does.
  if (!Key) return 0;
  return Key->Set_Value(name, REG_DWORD, &value, sizeof value);
}

void RegistryKeyClass::Write_Word(const char* name, int16_t value) {
  // Only two bytes are stored under the REG_DWORD tag, so Read_DWORD refuses the value and
  // Read_Word must be used. The two overloads make a plain int argument ambiguous: callers pass an
  // int16_t or uint16_t.
  if (Key) Key->Set_Value(name, REG_DWORD, &value, sizeof value);
}

void RegistryKeyClass::Write_Word(const char* name, uint16_t value) {
  if (Key) Key->Set_Value(name, REG_DWORD, &value, sizeof value);
}

void RegistryKeyClass::Write_Bool(const char* name, bool value) {
  Write_DWORD(name, value ? 1u : 0u);
}

void RegistryKeyClass::Write_Float(const char* name, float value) {
  uint32_t bits = 0;
  // Copies the bit pattern instead of converting the number: 2.0f is stored as 0x40000000, not as
  // 2.
  memcpy(&bits, &value, sizeof bits);
  Write_DWORD(name, bits);
}

void RegistryKeyClass::Write_Binary(const char* name, const void* bytes, uint32_t length) {
  if (Key) Key->Set_Value(name, REG_BINARY, bytes, length);
}

int32_t RegistryKeyClass::Write_String(const char* name, const KW_string& value) {
  if (!Key) return 0;
  // The text up to its first zero, and the terminator.
  const size_t length = strnlen(value.c_str(), value.size());
  // A text holding "ab", a zero and "cd" has length 2 here, so three bytes are stored and the rest
  // is dropped. The added byte is the terminator c_str() guarantees.
  return Key->Set_Value(name, REG_SZ, value.c_str(), uint32_t(length + 1));
}

void RegistryKeyClass::Write_Wide_String(const char* name, const KW_wstring& value) {
  if (!Key) return;
  const KW_wstring text(value.c_str());  // up to the first zero unit
  // The size is in bytes, not units: two characters give (2 + 1) * 2 = 6.
  Key->Set_Value(name, REG_BINARY, text.c_str(),
                 uint32_t((text.size() + 1) * sizeof(char16_t)));
}

bool RegistryKeyClass::Read_Fixed(const char* name, uint32_t type, void* buffer, uint32_t size,
                                  bool* found) const {
  // Returns before found is touched, which is how the flag keeps the caller's value when no key is
  // open.
  if (!Key) return false;
  RegistryValueStruct value;
  const bool ok = Key->Query_Value(name, value) == ERROR_SUCCESS && value.Type == type &&
                  value.Data.size() == size;
  // The buffer is written only after type and size both match, so callers load it with their
  // default and can ignore the result.
  if (ok) memcpy(buffer, value.Data.data(), size);
  if (found != nullptr) *found = ok;
  return ok;
}

uint32_t RegistryKeyClass::Read_DWORD(const char* name, uint32_t default_value,
                                      bool* found) const {
  uint32_t value = default_value;
  Read_Fixed(name, REG_DWORD, &value, sizeof value, found);
  return value;
}

int16_t RegistryKeyClass::Read_Word(const char* name, int16_t default_value, bool* found) const {
  int16_t value = default_value;
  Read_Fixed(name, REG_DWORD, &value, sizeof value, found);
  return value;
}

uint16_t RegistryKeyClass::Read_Word(const char* name, uint16_t default_value,
                                     bool* found) const {
  uint16_t value = default_value;
  Read_Fixed(name, REG_DWORD, &value, sizeof value, found);
  return value;
}

bool RegistryKeyClass::Read_Bool(const char* name, bool default_value, bool* found) const {
  uint32_t value = default_value ? 1u : 0u;
  Read_Fixed(name, REG_DWORD, &value, sizeof value, found);
  // Any non-zero four-byte value counts as true, not just the 1 that Write_Bool stores.
  return value != 0;
}

float RegistryKeyClass::Read_Float(const char* name, float default_value, bool* found) const {
  float value = default_value;
  // The bytes land directly in the float, the reverse of the copy in Write_Float.
  Read_Fixed(name, REG_DWORD, &value, sizeof value, found);
  return value;
}

bool RegistryKeyClass::Read_Bounded(const char* name, uint32_t type,
                                    RegistryValueStruct& value) const {
  // Key must be open; both callers check that first. The size is compared after the query has
  // filled value.
  return Key->Query_Value(name, value) == ERROR_SUCCESS && value.Type == type &&
         value.Data.size() <= REGISTRY_KEY_MAX_STRING_BYTES;
}

void RegistryKeyClass::Read_String(const char* name, KW_string& out, const char* default_value,
                                   bool* found) const {
  out = default_value != nullptr ? default_value : "";
  if (!Key) return;
  RegistryValueStruct value;
  const bool ok = Read_Bounded(name, REG_SZ, value);
  if (found != nullptr) *found = ok;
  if (!ok) return;
  const char* text = reinterpret_cast<const char*>(value.Data.data());
  // The search for a zero is limited to the stored size, because the data may have no terminator.
  const size_t length = strnlen(text, value.Data.size());
  if (length != 0) out.assign(text, length);
}

void RegistryKeyClass::Read_Wide_String(const char* name, KW_wstring& out,
                                        const char16_t* default_value, bool* found) const {
  out = default_value != nullptr ? default_value : u"";
  if (!Key) return;
  RegistryValueStruct value;
  // An odd byte count can't be whole UTF-16 units, so it is treated like a wrong type.
  const bool ok = Read_Bounded(name, REG_BINARY, value) && value.Data.size() % 2 == 0;
  if (found != nullptr) *found = ok;
  if (!ok) return;
  KW_wstring text(value.Data.size() / 2, u'\0');
  // Copying into a char16_t string avoids reading the byte buffer through a pointer of another
  // type. A value of no bytes skips the copy, leaves the default and still counts as found.
  if (!text.empty()) memcpy(text.data(), value.Data.data(), value.Data.size());
  const size_t end = text.find(u'\0');
  if (end != KW_wstring::npos) text.resize(end);
  if (!text.empty()) out = text;
}

bool RegistryKeyClass::Read_Binary(const char* name, void* buffer, uint32_t* size) const {
  if (!Key || size == nullptr) return false;
  uint32_t type = 0;
  // The type is fetched but not passed on, so a caller can't tell from this call which encoding it
  // got.
  return Key->Query_Value(name, &type, buffer, size) == ERROR_SUCCESS;
}

bool RegistryKeyClass::Delete_Values_With_Prefix(const char* name, bool prefix) {
  if (!Key || name == nullptr) return false;
  if (!prefix) return Key->Delete_Value(name) == ERROR_SUCCESS;
  const size_t length = strlen(name);
  // Used both by the store's delete and by the fallback scan below, so the two agree on what a
  // match is. A prefix of length 0 matches every name within the length bound.
  const auto matches = [name, length](const KW_string& value_name) {
    return value_name.size() <= REGISTRY_KEY_MAX_LISTED_NAME && value_name.size() >= length &&
           value_name.compare(0, length, name) == 0;
  };
  // All matches go in one change of the key (one read and one rewrite under its lock):
  // a delete per value rewrote the whole file once per match, and readers saw the
  // matches half gone.
  size_t matched = 0;
  const int32_t result = Key->Delete_Values_If(matches, &matched);
  // Under either code the count alone decides the answer.
  if (result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND) return matched != 0;
  // The key could not be changed (read-only, its lock stayed held, it has gone): the
  // answer is still whether any value matched.
  std::vector<RegistryValueStruct> values;
  Key->Read_All_Values(values);
  return std::any_of(values.begin(), values.end(),
                     [&matches](const RegistryValueStruct& value) { return matches(value.Name); });
}
