/*
 * Keeps a firewall's settings as values in a registry store: applications by image path, ports by
 * number and protocol, and one on/off flag for UPnP. Calls that touch the store first check
 * availability, then validate any path, name or port they are given, open the key they need and
 * turn store results into FIREWALL_ codes. Nothing read is cached, so the store holds the state,
 * and the one variable shared here is the availability override. Writers encode an entry into a
 * value name and text, and the parse helpers reverse that when reading, rejecting whatever the
 * writers could not have meant.
 */
#include "platform/FirewallModel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/RegistryStore.h"

namespace {

constexpr char MODEL_KEY[] = "Software\\KW\\FirewallModel";
constexpr char APPLICATIONS_KEY[] = "Software\\KW\\FirewallModel\\AuthorizedApplications";
constexpr char PORTS_KEY[] = "Software\\KW\\FirewallModel\\GloballyOpenPorts";
constexpr char SERVICES_KEY[] = "Software\\KW\\FirewallModel\\Services";
constexpr char UPNP_VALUE[] = "UPnPFramework";

// -1 defers to the environment, 0 forces available and 1 forces unavailable; note that the sense
// is inverted.
std::atomic<int> UnavailableOverride{-1};

// Any failure to open, whatever its cause, reaches the caller as access denied.
int32_t Open_Key(const char* path, std::unique_ptr<RegistryStoreKey>& key) {
  return RegistryStoreKey::Open(REGISTRY_ROOT_LOCAL_MACHINE, path, true, false, key) ==
                 ERROR_SUCCESS
             ? FIREWALL_S_OK
             : FIREWALL_E_ACCESS_DENIED;
}

// Store errors without a counterpart here also become access denied, so that code does not prove a
// permission problem.
int32_t From_Store_Result(int32_t result) {
  if (result == ERROR_SUCCESS) return FIREWALL_S_OK;
  if (result == ERROR_FILE_NOT_FOUND) return FIREWALL_E_NOT_FOUND;
  if (result == ERROR_INVALID_PARAMETER) return FIREWALL_E_INVALID_ARG;
  if (result == ERROR_TIMEOUT) return FIREWALL_E_TIMEOUT;
  return FIREWALL_E_ACCESS_DENIED;
}

// Upper-case letters and '%' as %XX, so the store's case-blind names keep paths apart.
KW_string Encode_Path(const KW_string& path) {
  static const char HEX[] = "0123456789ABCDEF";
  KW_string out;
  for (char c : path) {
    // '%' must be escaped too, or a path that already contains "%41" would decode to "A". For
    // example, C:\Kw% becomes %43:\%4Bw%25.
    if ((c >= 'A' && c <= 'Z') || c == '%') {
      out += '%';
      out += HEX[uint8_t(c) >> 4];
      out += HEX[uint8_t(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Lower-case digits are refused because Encode_Path writes only upper-case ones.
int Upper_Hex_Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Decode_Path(const KW_string& text, KW_string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: "%4" has size 2, so at i = 0 the test 2 >= 2 rejects it, while
    // "%41" has size 3 and passes.
    if (i + 2 >= text.size()) return false;
    const int high = Upper_Hex_Digit(text[i + 1]);
    const int low = Upper_Hex_Digit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += char(high * 16 + low);
    // Skips the two digits; the loop's own increment steps past the '%'.
    i += 2;
  }
  return true;
}

KW_string Port_Value_Name(uint16_t port, int32_t protocol) {
  return std::to_string(port) + "/" + std::to_string(protocol);
}

bool Valid_Path(const KW_string& path) {
  // The limit applies to the raw path, and encoding can make the stored name up to three times as
  // long. An embedded zero would cut the name short when passed as a C string.
  return !path.empty() && path.size() <= FIREWALL_MAX_PATH && path.find('\0') == KW_string::npos;
}

bool Valid_Name(const KW_string& name) {
  // An empty name is allowed. An embedded zero is not, since Read_String would drop everything
  // after it.
  return name.size() <= FIREWALL_MAX_NAME && name.find('\0') == KW_string::npos;
}

bool Valid_Port(uint16_t port, int32_t protocol) {
  return port != 0 && (protocol == FIREWALL_PROTOCOL_TCP || protocol == FIREWALL_PROTOCOL_UDP);
}

int32_t Store_String(const char* key_path, const KW_string& name, const KW_string& text) {
  std::unique_ptr<RegistryStoreKey> key;
  const int32_t opened = Open_Key(key_path, key);
  if (opened != FIREWALL_S_OK) return opened;
  // The extra byte stores the terminating zero, so "1:abc" is written as 6 bytes.
  return From_Store_Result(
      key->Set_Value(name.c_str(), REG_SZ, text.c_str(), uint32_t(text.size() + 1)));
}

// A REG_SZ value's text (up to its first zero); false when it is missing or not text.
bool Read_String(const RegistryValueStruct& value, KW_string& out) {
  if (value.Type != REG_SZ) return false;
  const char* text = reinterpret_cast<const char*>(value.Data.data());
  // The length is bounded by the data size, so text stored without a terminator is not read past
  // its end.
  out.assign(text, strnlen(text, value.Data.size()));
  return true;
}

// Expects "0:" or "1:" followed by the display name, so "1:Game" gives enabled and "Game", and a
// bare "1:" gives an empty name. On false, out may be partly filled and must be discarded.
bool Parse_Application(const RegistryValueStruct& value, FirewallApplicationStruct& out) {
  KW_string text;
  if (!Read_String(value, text) || text.size() < 2 || text[1] != ':' ||
      (text[0] != '0' && text[0] != '1')) {
    return false;
  }
  if (!Decode_Path(value.Name, out.Image_Path) || out.Image_Path.empty()) return false;
  out.Enabled = text[0] == '1';
  out.Name = text.substr(2);
  return true;
}

bool Parse_Port(const RegistryValueStruct& value, FirewallPortStruct& out) {
  unsigned port = 0;
  int protocol = 0;
  char tail = 0;
  // A result of exactly 2 means nothing follows the protocol, as tail would make it 3. The range
  // test comes before the cast, which would turn 65616 into 80. Rebuilding the name rejects other
  // spellings: "080/6" parses as port 80 but is rebuilt as "80/6".
  if (sscanf(value.Name.c_str(), "%u/%d%c", &port, &protocol, &tail) != 2 || port > 65535 ||
      !Valid_Port(uint16_t(port), protocol) || value.Name != Port_Value_Name(uint16_t(port), protocol)) {
    return false;
  }
  out.Port = uint16_t(port);
  out.Protocol = protocol;
  return Read_String(value, out.Name);
}

}  // namespace

void Set_Firewall_Unavailable_Override(int state) {
  // Folds input to the three states, so -7 is kept as -1 and 5 as 1.
  UnavailableOverride = state < 0 ? -1 : (state != 0 ? 1 : 0);
}

bool Is_Firewall_Available() {
  // Reads the atomic once, so both uses below see the same value even if another thread changes
  // it.
  const int state = UnavailableOverride;
  if (state >= 0) return state == 0;
  const char* setting = getenv("KW_FIREWALL_UNAVAILABLE");
  // Only the exact text "1" makes the firewall unavailable; an unset variable or "0" leaves it
  // available.
  return setting == nullptr || strcmp(setting, "1") != 0;
}

// Just a probe: the opened key is released on return, and the other calls open their own without
// needing this one first.
int32_t Firewall_Connect() {
  if (!Is_Firewall_Available()) return FIREWALL_E_SERVICE_UNAVAILABLE;
  std::unique_ptr<RegistryStoreKey> key;
  return Open_Key(MODEL_KEY, key);
}

int32_t Firewall_Add_Application(const KW_string& image_path, const KW_string& name) {
  if (!Is_Firewall_Available()) return FIREWALL_E_SERVICE_UNAVAILABLE;
  if (!Valid_Path(image_path) || !Valid_Name(name)) return FIREWALL_E_INVALID_ARG;
  // The "1:" prefix means adding an application that was disabled enables it again and replaces
  // its name.
  return Store_String(APPLICATIONS_KEY, Encode_Path(image_path), "1:" + name);
}

int32_t Firewall_Remove_Application(const KW_string& image_path) {
  if (!Is_Firewall_Available()) return FIREWALL_E_SERVICE_UNAVAILABLE;
  if (!Valid_Path(image_path)) return FIREWALL_E_INVALID_ARG;
  std::unique_ptr<RegistryStoreKey> key;
  const int32_t opened = Open_Key(APPLICATIONS_KEY, key);
  if (opened != FIREWALL_S_OK) return opened;
  return From_Store_Result(key->Delete_Value(Encode_Path(image_path).c_str()));
}

int32_t Firewall_Get_Application(const KW_string& image_path, FirewallApplicationStruct& out) {
  if (!Is_Firewall_Available()) return FIREWALL_E_SERVICE_UNAVAILABLE;
  if (!Valid_Path(image_path)) return FIREWALL_E_INVALID_ARG;
  std::unique_ptr<RegistryStoreKey> key;
  const int32_t opened = Open_Key(APPLICATIONS_KEY, key);
  if (opened != FIREWALL_S_OK) return opened;
  RegistryValueStruct value;
  const int32_t result = From_Store_Result(key->Query_Value(Encode_Path(image_path).c_str(), value));
  if (result != FIREWALL_S_OK) return result;
  FirewallApplicationStruct entry;
  // Value names match without regard to case, so asking for C:\kw could hit a value named %43:\KW
  // that was not written by Encode_Path. Comparing the decoded path reports that as not found.
  if (!Parse_Application(value, entry) || entry.Image_Path != image_path) return FIREWALL_E_NOT_FOUND;
  // The caller's struct is assigned only on success and keeps its old contents on every error.
  out = entry;
  return FIREWALL_S_OK;
}

int32_t Firewall_Set_Application_Enabled(const KW_string& image_path, bool enabled) {
  FirewallApplicationStruct entry;
  // The lookup also does the availability and path checks, and supplies the name that must be
  // written back with the new flag. An unknown application is reported, not created.
  const int32_t found = Firewall_Get_Application(image_path, entry);
  if (found != FIREWALL_S_OK) return found;
  return Store_String(APPLICATIONS_KEY, Encode_Path(image_path),
                      KW_string(enabled ? "1:" : "0:") + entry.Name);
}

int32_t Firewall_List_Applications(std::vector<FirewallApplicationStruct>& out) {
  // Cleared before the first check, so a failed call leaves an empty list and not stale entries.
  out.clear();
  if (!Is_Firewall_Available()) return FIREWALL_E_SERVICE_UNAVAILABLE;
  std::unique_ptr<RegistryStoreKey> key;
  const int32_t opened = Open_Key(APPLICATIONS_KEY, key);
  if (opened != FIREWALL_S_OK) return opened;
  std::vector<RegistryValueStruct> values;
  key->Read_All_Values(values);
  for (const RegistryValueStruct& value : values) {
    FirewallApplicationStruct entry;
    // One malformed value is skipped without failing the whole listing.
    if (Parse_Application(value, entry)) out.push_back(entry);
  }
  return FIREWALL_S_OK;
}

int32_t Firewall_Add_Port(uint16_t port, int32_t protocol, const KW_string& name) {
  if (!Is_Firewall_Available()) return FIREWALL_E_SERVICE_UNAVAILABLE;
  if (!Valid_Port(port, protocol) || !Valid_Name(name)) return FIREWALL_E_INVALID_ARG;
  // The protocol is part of the value name, so the same port number can be open for TCP and UDP as
  // separate entries.
  return Store_String(PORTS_KEY, Port_Value_Name(port, protocol), name);
}

int32_t Firewall_Remove_Port(uint16_t port, int32_t protocol) {
  if (!Is_Firewall_Available()) return FIREWALL_E_SERVICE_UNAVAILABLE;
  if (!Valid_Port(port, protocol)) return FIREWALL_E_INVALID_ARG;
  std::unique_ptr<RegistryStoreKey> key;
  const int32_t opened = Open_Key(PORTS_KEY, key);
  if (opened != FIREWALL_S_OK) return opened;
  return From_Store_Result(key->Delete_Value(Port_Value_Name(port, protocol).c_str()));
}

int32_t Firewall_List_Ports(std::vector<FirewallPortStruct>& out) {
  out.clear();
  if (!Is_Firewall_Available()) return FIREWALL_E_SERVICE_UNAVAILABLE;
  std::unique_ptr<RegistryStoreKey> key;
  const int32_t opened = Open_Key(PORTS_KEY, key);
  if (opened != FIREWALL_S_OK) return opened;
  std::vector<RegistryValueStruct> values;
  key->Read_All_Values(values);
  for (const RegistryValueStruct& value : values) {
    FirewallPortStruct entry;
    if (Parse_Port(value, entry)) out.push_back(entry);
  }
  return FIREWALL_S_OK;
}

int32_t Firewall_Get_UPnP_Service_Enabled(bool& enabled) {
  if (!Is_Firewall_Available()) return FIREWALL_E_SERVICE_UNAVAILABLE;
  std::unique_ptr<RegistryStoreKey> key;
  const int32_t opened = Open_Key(SERVICES_KEY, key);
  if (opened != FIREWALL_S_OK) return opened;
  uint32_t value = 0;
  uint32_t type = 0;
  uint32_t size = sizeof value;
  const int32_t result = key->Query_Value(UPNP_VALUE, &type, &value, &size);
  // A missing value, another type or size, or any number but 1 reads as disabled, and the call
  // still succeeds. The early error returns above leave enabled untouched.
  enabled = result == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value == 1;
  return FIREWALL_S_OK;
}

int32_t Firewall_Set_UPnP_Service_Enabled(bool enabled) {
  if (!Is_Firewall_Available()) return FIREWALL_E_SERVICE_UNAVAILABLE;
  std::unique_ptr<RegistryStoreKey> key;
  const int32_t opened = Open_Key(SERVICES_KEY, key);
  if (opened != FIREWALL_S_OK) return opened;
  // Written as a 32-bit 1 or 0 because the getter requires exactly that size and the value 1.
  const uint32_t value = enabled ? 1 : 0;
  return From_Store_Result(key->Set_Value(UPNP_VALUE, REG_DWORD, &value, sizeof value));
}
