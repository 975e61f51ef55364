// NATUtilsClass: firewall control and UPnP port mapping.
//
// Firewall half: authorised applications, globally open ports and the UPnP framework
// service of the firewall, over the platform's firewall model (platform/FirewallModel.h).
//
// UPnP half (NATUtilsUPnP.cpp, over UPnPGatewayClass): requests (find gateways, open a
// port, remove a mapping) queue under the lock and run in order on one "NATUtilsThread"
// worker, because gateway calls block. Every own address (the up interfaces' IPv4
// addresses, loopback only when there is no other: IPAddressClass::Get_Interface_Addresses)
// gets a mapping (external = internal port, lease 0, described "Kettlewick"); one success
// suffices; a gateway that stops answering is dropped and the open retried once on a
// fresh one. Init calls are counted; the Shutdown that brings the count to 0 removes
// every mapping this object made and releases the firewall. The worker runs that
// Shutdown itself when it ends, so an owner that keeps mappings holds a second Init.
// Shutdown never waits for a worker in a gateway call: it asks it to stop, and the
// finished worker is deleted by the next request or with the object.
//
// The original held three firewall objects (manager, policy, profile), all set or all
// null; here one flag says whether they are held. Acquiring them is Firewall_Connect;
// when the service is unavailable acquiring fails and every operation returns false
// or 0 at once, as a firewall with its service stopped does.
//
// Add_Firewall_Exclusion and Remove_Firewall_Exclusion acquire the firewall when it is
// not held and release it again before they return; the other operations keep it held
// until Release_Firewall, which first closes, oldest first, every port this object
// opened. Entries are keyed by image path: adding a path again replaces its entry, and
// removing it removes the entry whoever added it.
//
// A null path names the running executable. Paths are UTF-8 of up to FIREWALL_MAX_PATH
// bytes; a longer one is refused (false), never cut.
//
// Messages are debug traces (Debug_Printf while Get_Debug_Print_Flag is on); callers
// learn of failures only from the results.
//
// Thread safety: the firewall operations take no lock; they are called from one
// thread (the launcher's main thread). The critical section guards the UPnP half.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KWCore/DynamicArray.h"
#include "platform/CriticalSection.h"
#include "platform/Types.h"

// The display name of every authorised application and open port added here;
// "Kettlewick" until replaced.
extern KW_wstring Firewall_Application_Name;
// Null leaves the name unchanged.
void Set_Firewall_Application_Name(const char16_t* name);

// What Get_Firewall_Exclusion_State and Get_UPnP_Service_State return.
enum FirewallEntryState : int32_t {
  FIREWALL_STATE_UNKNOWN = 0,
  FIREWALL_STATE_NO_ENTRY = 1,
  FIREWALL_STATE_DISABLED = 2,
  FIREWALL_STATE_ENABLED = 3,
};

// A gateway device found by Find_Internet_Gateway_Devices.
class UPnPDeviceClass {
 public:
  enum TextEnum : int32_t {
    FRIENDLY_NAME, MANUFACTURER, MODEL_NAME, MODEL_NUMBER, DESCRIPTION, SERIAL_NUMBER, UDN, PRESENTATION_URL,
    DEVICE_TYPE, MANUFACTURER_URL, MODEL_URL, UPC, CONTROL_URL, TEXT_COUNT
  };
  KW_wstring Texts[TEXT_COUNT];
  int32_t Service_Count = 0;
  int32_t Child_Count = 0;
};

struct NATUPnPState;
struct NATUPnPStateDeleter {
  void operator()(NATUPnPState* state) const;
};

class NATUtilsClass {
 public:
  NATUtilsClass();
  // Frees the lists only; the firewall is left as it is.
  ~NATUtilsClass();
  NATUtilsClass(const NATUtilsClass&) = delete;
  NATUtilsClass& operator=(const NATUtilsClass&) = delete;

  // The one process-wide instance, built by a static initialiser.
  static NATUtilsClass& Get();

  void Get_Firewall_Profile();
  bool Is_Firewall_Available();
  void Release_Firewall();
  bool Is_Firewall_Held() const { return Firewall_Held; }

  bool Add_Firewall_Exclusion(const char* path);
  bool Remove_Firewall_Exclusion(const char* path);
  int32_t Get_Firewall_Exclusion_State(const KW_wstring& image_path);
  bool Enable_Firewall_Exclusion(const KW_wstring& image_path);

  // Only the exact text "TCP" selects TCP; any other text is UDP.
  bool Open_Firewall_Port(uint16_t port, const KW_wstring& protocol);
  bool Close_Firewall_Port(uint16_t port, const KW_wstring& protocol);
  int32_t Get_Open_Port_Count() const { return Open_Ports.Get_Count(); }

  int32_t Get_UPnP_Service_State();
  bool Enable_UPnP_Service();

  // UPnP port mapping.
  void Init();
  void Shutdown();
  int32_t Get_Init_Count() const;
  void Request_Gateway_Search();
  void Request_Open_Port(uint16_t port, const KW_wstring& protocol);
  void Request_Remove_Mapping(uint16_t port, const KW_wstring& protocol);
  bool Open_UPnP_Port(uint16_t port, const KW_wstring& protocol, bool retried);
  void Remove_UPnP_Mapping(uint16_t port, const KW_wstring& protocol);
  void Find_Internet_Gateway_Devices();
  // At most ten calls, 100 ms apart, while the gateway has no value yet.
  bool Query_State_Variable(const std::string& control_url, const char* name, KW_wstring& value);
  std::vector<UPnPDeviceClass> Get_Gateway_Devices();
  bool Is_Gateway_Found();
  int32_t Get_Mapped_Port_Count();
  // Whether a worker is carrying out requests.
  bool Is_UPnP_Busy();

  // Set_Firewall_Application_Name under the names the launcher uses.
  static void Set_Firewall_Entry_Name(const KW_wstring& name);
  static void Set_Firewall_Entry_Name(const char16_t* name);

 private:
  // The path of an exclusion; false when the executable's path cannot be read or the
  // path is too long.
  static bool Exclusion_Path(const char* path, KW_string& out);

  bool Firewall_Held = false;
  DynamicArrayClass<int32_t> Open_Ports;
  DynamicArrayClass<KW_wstring> Open_Port_Protocols;
  mutable CriticalSectionClass Lock;  // also taken by the const readers
  friend struct NATUPnPState;
  std::unique_ptr<NATUPnPState, NATUPnPStateDeleter> UPnP;  // last: its worker ends first
};
