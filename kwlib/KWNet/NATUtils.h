// NATUtilsClass, its firewall half: authorised applications, globally open ports and
// the UPnP framework service of the firewall, over the platform's firewall model
// (platform/FirewallModel.h). The UPnP port mapping half is not here.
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
  CriticalSectionClass Lock;
};
