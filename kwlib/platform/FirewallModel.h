// The firewall service: an in-process model with the state its callers expect of the
// original platform's firewall (authorised applications, globally open ports, the
// UPnP framework service) and that tests can query.
//
// State lives in the registry store (platform/RegistryStore.h) under
// HKEY_LOCAL_MACHINE "Software\KW\FirewallModel", so every process of the user shares
// it, as every process of a machine shares the real firewall:
//   "AuthorizedApplications": one REG_SZ value per image path: "<0|1>:<name>"
//                             (enabled flag, display name)
//   "GloballyOpenPorts":      one REG_SZ value per "<port>/<protocol number>": the name
//   "Services":               REG_DWORD "UPnPFramework": 1 when enabled (absent: off)
// The store compares value names without case; image paths are case-sensitive here,
// so a path is stored with each upper-case letter and '%' written as %XX.
//
// Results are HRESULT values, as the callers' traces print them: FIREWALL_S_OK, or a
// negative code. Adding an application or a port that exists replaces it; removing or
// querying one that does not exist gives FIREWALL_E_NOT_FOUND. Nothing reports success
// for a change that was not stored: a change whose key another process keeps locked
// past the store's wait (REGISTRY_LOCK_WAIT_MS) fails with FIREWALL_E_TIMEOUT and
// changes nothing.
//
// Unavailable: with KW_FIREWALL_UNAVAILABLE=1 in the environment, or after
// Set_Firewall_Unavailable_Override(1), the service is absent: Firewall_Connect and
// every other call fail with FIREWALL_E_SERVICE_UNAVAILABLE (the RPC endpoint is not
// registered, 0x800706D9) and change nothing.
//
// Thread safety: every call may run on any thread or process at once (each change is
// one atomic store write). The override is for tests.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Types.h"

inline constexpr int32_t FIREWALL_S_OK = 0;
inline constexpr int32_t FIREWALL_E_NOT_FOUND = int32_t(0x80070002);
inline constexpr int32_t FIREWALL_E_ACCESS_DENIED = int32_t(0x80070005);
inline constexpr int32_t FIREWALL_E_INVALID_ARG = int32_t(0x80070057);
inline constexpr int32_t FIREWALL_E_SERVICE_UNAVAILABLE = int32_t(0x800706D9);
// The store's ERROR_TIMEOUT (1460) as an HRESULT.
inline constexpr int32_t FIREWALL_E_TIMEOUT = int32_t(0x800705B4);

inline constexpr int32_t FIREWALL_PROTOCOL_TCP = 6;
inline constexpr int32_t FIREWALL_PROTOCOL_UDP = 17;

// Longest image path and name the model keeps, in bytes.
inline constexpr uint32_t FIREWALL_MAX_PATH = 4096;
inline constexpr uint32_t FIREWALL_MAX_NAME = 1024;

struct FirewallApplicationStruct {
  KW_string Image_Path;
  KW_string Name;
  bool Enabled = true;
};

struct FirewallPortStruct {
  uint16_t Port = 0;
  int32_t Protocol = FIREWALL_PROTOCOL_TCP;
  KW_string Name;
};

// -1 follows the environment (the default), 0 available, 1 unavailable.
void Set_Firewall_Unavailable_Override(int state);
bool Is_Firewall_Available();

// Reaching the service: what creating the firewall manager does.
int32_t Firewall_Connect();

// image_path and name are UTF-8; a new entry is enabled. FIREWALL_E_INVALID_ARG for an
// empty or over-long path or an over-long name.
int32_t Firewall_Add_Application(const KW_string& image_path, const KW_string& name);
int32_t Firewall_Remove_Application(const KW_string& image_path);
int32_t Firewall_Get_Application(const KW_string& image_path, FirewallApplicationStruct& out);
int32_t Firewall_Set_Application_Enabled(const KW_string& image_path, bool enabled);
int32_t Firewall_List_Applications(std::vector<FirewallApplicationStruct>& out);

// port 1..65535 and protocol TCP or UDP, else FIREWALL_E_INVALID_ARG.
int32_t Firewall_Add_Port(uint16_t port, int32_t protocol, const KW_string& name);
int32_t Firewall_Remove_Port(uint16_t port, int32_t protocol);
int32_t Firewall_List_Ports(std::vector<FirewallPortStruct>& out);

int32_t Firewall_Get_UPnP_Service_Enabled(bool& enabled);
int32_t Firewall_Set_UPnP_Service_Enabled(bool enabled);
