/*
 * Registers applications, ports and the UPnP service with the platform's firewall model and turns
 * its result codes into booleans or state values. Operations connect on demand through
 * Get_Firewall_Profile, which records success in Firewall_Held, and they give up when that flag is
 * still false. Opened ports are remembered in two parallel lists, from which Release_Firewall
 * closes them before it clears the flag. The display name is a global read at each call that adds
 * an entry, so a change affects later entries only.
 */
#include "KWNet/NATUtils.h"

#include <unistd.h>

#include "KWCore/StringConvert.h"
#include "platform/FirewallModel.h"
#include "platform/Messages.h"

KW_wstring Firewall_Application_Name = u"Kettlewick";

namespace {

// Static initialisers in other source files may run before this object is built, so they must not
// rely on Get.
NATUtilsClass Instance;

constexpr char16_t TCP_TEXT[] = u"TCP";

int32_t Protocol_Number(const KW_wstring& protocol) {
  // The comparison is case-sensitive: "tcp" in lower case gives UDP.
  return protocol == TCP_TEXT ? FIREWALL_PROTOCOL_TCP : FIREWALL_PROTOCOL_UDP;
}

KW_string To_UTF8(const KW_wstring& text) {
  KW_string out;
  Wide_To_UTF8(out, text);
  return out;
}

unsigned Code(int32_t result) { return unsigned(result); }

}  // namespace

void Set_Firewall_Application_Name(const char16_t* name) {
  if (name != nullptr) Firewall_Application_Name = name;
}

NATUtilsClass::NATUtilsClass() = default;

NATUtilsClass::~NATUtilsClass() {
  Open_Ports.Clear();
  Open_Port_Protocols.Clear();
}

NATUtilsClass& NATUtilsClass::Get() { return Instance; }

void NATUtilsClass::Set_Firewall_Entry_Name(const KW_wstring& name) {
  Set_Firewall_Application_Name(name.c_str());
}

void NATUtilsClass::Set_Firewall_Entry_Name(const char16_t* name) {
  Set_Firewall_Application_Name(name);
}

void NATUtilsClass::Get_Firewall_Profile() {
  // A held firewall is not connected again. After a failure the flag stays false, so the next
  // operation tries once more.
  if (Firewall_Held) return;
  const int32_t result = Firewall_Connect();
  if (result == FIREWALL_S_OK) {
    Firewall_Held = true;
    return;
  }
  if (!Get_Debug_Print_Flag()) return;
  Debug_Printf("Failed to create instance of firewall settings manager - error code 0x%08X\n",
               Code(result));
  // Only the low 16 bits are compared, so the upper half of the result may hold anything.
  if ((result & 0xFFFF) == 1753) {
    Debug_Printf("Windows firewall is installed, but the service is disabled\n");
  }
}

bool NATUtilsClass::Is_Firewall_Available() {
  Get_Firewall_Profile();
  return Firewall_Held;
}

void NATUtilsClass::Release_Firewall() {
  if (!Firewall_Held) return;
  // An entry leaves the lists whether or not closing its port succeeded, so the loop ends even
  // when the firewall refuses. Firewall_Held must stay true until the loop is done, because
  // Close_Firewall_Port does nothing without it.
  while (Open_Ports.Get_Count() > 0) {
    const uint16_t port = uint16_t(Open_Ports[0]);
    const KW_wstring protocol = Open_Port_Protocols[0];
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("NATUtils: Removing windows firewall port %d for %s", int(port),
                   To_UTF8(protocol).c_str());
    }
    Close_Firewall_Port(port, protocol);
    Open_Ports.Delete(0);
    Open_Port_Protocols.Delete(0);
  }
  Firewall_Held = false;
}

bool NATUtilsClass::Exclusion_Path(const char* path, KW_string& out) {
  if (path != nullptr) {
    out = path;
  } else {
    // readlink adds no terminating null and returns the number of bytes written. The extra byte
    // makes a path that is too long visible: one that fills FIREWALL_MAX_PATH + 1 bytes may have
    // been cut and is refused.
    char buffer[FIREWALL_MAX_PATH + 1];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || size_t(length) > FIREWALL_MAX_PATH) return false;
    out.assign(buffer, size_t(length));
  }
  // A path given by the caller meets the same limit here, and an empty one is refused as well.
  return !out.empty() && out.size() <= FIREWALL_MAX_PATH;
}

bool NATUtilsClass::Add_Firewall_Exclusion(const char* path) {
  // Remembers whether this call has to make the connection and so must release it at the end. That
  // release closes no ports: entries are added to the port lists only while the firewall is held,
  // and Release_Firewall empties them, so the lists are empty whenever it is not held.
  const bool acquired = !Firewall_Held;
  if (acquired) Get_Firewall_Profile();
  if (!Firewall_Held) return false;
  KW_string image_path;
  bool ok = Exclusion_Path(path, image_path);
  if (ok) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("Adding exclusion for %s to windows firewall\n", image_path.c_str());
    }
    const int32_t result = Firewall_Add_Application(image_path, To_UTF8(Firewall_Application_Name));
    ok = result == FIREWALL_S_OK;
    if (!ok && Get_Debug_Print_Flag()) {
      Debug_Printf("NATUtils: Failed to add application to collection - error code 0x%08X\n",
                   Code(result));
    }
  }
  if (acquired) Release_Firewall();
  return ok;
}

bool NATUtilsClass::Remove_Firewall_Exclusion(const char* path) {
  const bool acquired = !Firewall_Held;
  if (acquired) Get_Firewall_Profile();
  if (!Firewall_Held) return false;
  KW_string image_path;
  bool ok = Exclusion_Path(path, image_path);
  if (ok) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("Removing exclusion for %s from windows firewall\n", image_path.c_str());
    }
    const int32_t result = Firewall_Remove_Application(image_path);
    ok = result == FIREWALL_S_OK;
    if (!ok && Get_Debug_Print_Flag()) {
      Debug_Printf("NATUtils: Failed to remove application from collection - error code 0x%08X\n",
                   Code(result));
    }
  }
  if (acquired) Release_Firewall();
  return ok;
}

int32_t NATUtilsClass::Get_Firewall_Exclusion_State(const KW_wstring& image_path) {
  Get_Firewall_Profile();
  if (!Firewall_Held) return FIREWALL_STATE_UNKNOWN;
  const KW_string path = To_UTF8(image_path);
  FirewallApplicationStruct entry;
  const int32_t result = Firewall_Get_Application(path, entry);
  if (result == FIREWALL_S_OK) return entry.Enabled ? FIREWALL_STATE_ENABLED : FIREWALL_STATE_DISABLED;
  // A missing entry and an argument the firewall refuses both read as no entry. Any other failure
  // gives the unknown state, the same as having no firewall at all.
  if (result == FIREWALL_E_NOT_FOUND || result == FIREWALL_E_INVALID_ARG) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("NATUtils: Couldn't find requested authorized app %s - error code 0x%08X\n",
                   path.c_str(), Code(result));
    }
    return FIREWALL_STATE_NO_ENTRY;
  }
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("NATUtils: Failed to get state for app app %s - error code 0x%08X\n", path.c_str(),
                 Code(result));
  }
  return FIREWALL_STATE_UNKNOWN;
}

bool NATUtilsClass::Enable_Firewall_Exclusion(const KW_wstring& image_path) {
  Get_Firewall_Profile();
  if (!Firewall_Held) return false;
  const KW_string path = To_UTF8(image_path);
  // Switches on an entry that exists already; when the path has none the result is false, and
  // nothing is added here.
  const int32_t result = Firewall_Set_Application_Enabled(path, true);
  if (result == FIREWALL_S_OK) return true;
  if (Get_Debug_Print_Flag()) {
    if (result == FIREWALL_E_NOT_FOUND || result == FIREWALL_E_INVALID_ARG) {
      Debug_Printf("NATUtils: Couldn't find requested authorized app %s - error code 0x%08X\n",
                   path.c_str(), Code(result));
    } else {
      Debug_Printf("NATUtils: Failed to put state for app app %s - error code 0x%08X\n",
                   path.c_str(), Code(result));
    }
  }
  return false;
}

bool NATUtilsClass::Open_Firewall_Port(uint16_t port, const KW_wstring& protocol) {
  // A pair already in the lists returns true without a firewall call, so opening it twice leaves
  // one entry for Release_Firewall to close.
  for (int32_t i = 0; i < Open_Ports.Get_Count(); ++i) {
    if (Open_Ports[i] == int32_t(port) && Open_Port_Protocols[i] == protocol) return true;
  }
  Get_Firewall_Profile();
  if (!Firewall_Held) return false;
  const KW_string protocol_text = To_UTF8(protocol);
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("Opening %s port %d in Windows firewall\n", protocol_text.c_str(), int(port));
  }
  const int32_t result =
      Firewall_Add_Port(port, Protocol_Number(protocol), To_UTF8(Firewall_Application_Name));
  if (result != FIREWALL_S_OK) {
    if (Get_Debug_Print_Flag()) {
      if (result == FIREWALL_E_INVALID_ARG) {
        Debug_Printf("NATUtils: Failed to put port number %d - error code 0x%08X\n", int(port),
                     Code(result));
      } else {
        Debug_Printf("NATUtils: Failed to add port to collection - error code 0x%08X\n",
                     Code(result));
      }
    }
    return false;
  }
  // Both lists grow together, and only after the firewall accepted the port. Index i in one
  // belongs to index i in the other, which Release_Firewall relies on.
  Open_Ports.Add(int32_t(port));
  Open_Port_Protocols.Add(protocol);
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("%s port %d opened in Windows firewall\n", protocol_text.c_str(), int(port));
  }
  return true;
}

bool NATUtilsClass::Close_Firewall_Port(uint16_t port, const KW_wstring& protocol) {
  // Does not connect by itself, unlike Open_Firewall_Port.
  if (!Firewall_Held) return false;
  const KW_string protocol_text = To_UTF8(protocol);
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("Closing %s port %d in Windows firewall\n", protocol_text.c_str(), int(port));
  }
  const int32_t result = Firewall_Remove_Port(port, Protocol_Number(protocol));
  if (result != FIREWALL_S_OK) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf(
          "NATUtils: Failed to remove port from %d, protocol %s from collection - error code "
          "0x%08X\n",
          int(port), protocol_text.c_str(), Code(result));
    }
    return false;
  }
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("%s port %d closed in Windows firewall\n", protocol_text.c_str(), int(port));
  }
  return true;
}

// The unknown state covers both an unavailable firewall and a failed query, so a caller can tell
// either from a service that is really disabled. The no-entry state is not used here.
int32_t NATUtilsClass::Get_UPnP_Service_State() {
  Get_Firewall_Profile();
  if (!Firewall_Held) return FIREWALL_STATE_UNKNOWN;
  bool enabled = false;
  const int32_t result = Firewall_Get_UPnP_Service_Enabled(enabled);
  if (result != FIREWALL_S_OK) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("NATUtils: Failed to get state for service - error code 0x%08X\n", Code(result));
    }
    return FIREWALL_STATE_UNKNOWN;
  }
  return enabled ? FIREWALL_STATE_ENABLED : FIREWALL_STATE_DISABLED;
}

bool NATUtilsClass::Enable_UPnP_Service() {
  Get_Firewall_Profile();
  if (!Firewall_Held) return false;
  const int32_t result = Firewall_Set_UPnP_Service_Enabled(true);
  if (result != FIREWALL_S_OK && Get_Debug_Print_Flag()) {
    Debug_Printf("NATUtils: Failed to put state for service - error code 0x%08X\n", Code(result));
  }
  return result == FIREWALL_S_OK;
}
