// The UPnP half of NATUtilsClass (NATUtils.h).

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "KWCore/StringConvert.h"
#include "KWCore/Thread.h"
#include "KWNet/IPAddress.h"
#include "KWNet/NATUtils.h"
#include "KWNet/UPnPGateway.h"
#include "platform/Messages.h"
#include "platform/Resolver.h"
#include "platform/Threads.h"

namespace {

constexpr int32_t REQUEST_FIND_GATEWAYS = 1;
constexpr int32_t REQUEST_OPEN_PORT = 2;
constexpr int32_t REQUEST_REMOVE_MAPPING = 3;
constexpr int32_t QUERY_TRIES = 10;
constexpr uint32_t QUERY_PAUSE_MS = 100;
constexpr char MAPPING_DESCRIPTION[] = "Kettlewick";
constexpr char WAN_COMMON_SERVICE[] = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
constexpr char WAN_IP_SERVICE[] = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string Narrow(const KW_wstring& text) {
  KW_string out;
  Wide_To_UTF8(out, text);
  return std::string(out.c_str());
}

KW_wstring Wide(const std::string& text) {
  KW_wstring out;
  UTF8_To_Wide(out, text.c_str());
  return out;
}

// Text without arguments goes through "%s", so a percent sign in it is not read as a format. The
// compiler prefers this overload to the template below when nothing follows the text.
void Trace(const char* text) {
  if (Get_Debug_Print_Flag()) Debug_Printf("%s", text);
}

template <class... Args>
void Trace(const char* format, Args... args) {
  if (Get_Debug_Print_Flag()) Debug_Printf(format, args...);
}

class NATUtilsThreadClass : public ThreadClass {
 public:
  explicit NATUtilsThreadClass(NATUtilsClass* owner) : ThreadClass("NATUtilsThread", 0, 0, 0), Owner(owner) {}
  // The worker uses its owner's lock and state, which go after it: it has ended first.
  // It takes no further request once stopped; a gateway call it is in ends by the
  // socket library's time-outs on silence (a gateway that trickles holds it longer):
  // reported after EXIT_REPORT_SECONDS, then waited for on.
  // wait: own thread
  ~NATUtilsThreadClass() override { Stop_And_Join(EXIT_REPORT_SECONDS); }

 protected:
  void Thread_Function() override;

 private:
  NATUtilsClass* Owner;
};

}  // namespace

// A gateway search has no port or protocol and is queued with 0 and an empty text.
struct NATUPnPRequest {
  int32_t Kind;
  uint16_t Port;
  KW_wstring Protocol;
};

// A mapping made on the gateway, kept so that Shutdown can delete it and a second open of the same
// pair can return at once.
struct NATUPnPMapping {
  uint16_t Port;
  KW_wstring Protocol;
};

// Shared state of the UPnP half, built on first use and kept until the owner is destroyed. The
// owner's Lock guards the members, apart from the worker count, which is atomic because it changes
// outside the lock. Gateway calls are made with the lock released, so a slow gateway does not hold
// up the readers.
struct NATUPnPState {
  // The gateway ("collection"): shared, so a worker in a call keeps its own reference.
  std::shared_ptr<UPnPGatewayClass> Collection;
  std::vector<NATUPnPMapping> Mapped;
  std::deque<NATUPnPRequest> Requests;
  std::vector<UPnPDeviceClass> Devices;
  bool GatewayFound = false;
  // True from the request that starts a worker until that worker leaves its loop. While it is set
  // no second worker is started, so one worker at a time takes requests and their order is kept.
  bool Busy = false;
  std::atomic<bool> StopRequested{false};
  // Counts workers inside Worker_Body, including one that has cleared Busy and is in its closing
  // Shutdown.
  std::atomic<int32_t> RunningWorkers{0};
  int32_t InitCount = 0;
  std::unique_ptr<NATUtilsThreadClass> Worker;
  // Workers that left their loop but may not have ended yet.
  std::vector<std::unique_ptr<NATUtilsThreadClass>> Leaving;

  // Runs the queued requests until none is left, a Shutdown asks the stop, or `worker`
  // is being stopped.
  static void Worker_Body(NATUtilsClass& owner, const ThreadClass& worker);
};

// Defined here because the struct is complete only in this source file; the header merely declares
// it, and its unique_ptr needs a deleter it can call without the definition.
void NATUPnPStateDeleter::operator()(NATUPnPState* state) const { delete state; }

namespace {

// The body lives in NATUPnPState because that struct is a friend of NATUtilsClass and may reach
// its private lock and state.
void NATUtilsThreadClass::Thread_Function() { NATUPnPState::Worker_Body(*Owner, *this); }

}  // namespace

void NATUPnPState::Worker_Body(NATUtilsClass& owner, const ThreadClass& worker) {
  NATUPnPState& state = *owner.UPnP;
  state.RunningWorkers.fetch_add(1);
  for (;;) {
    NATUPnPRequest request;
    {
      CriticalSectionLockClass lock(owner.Lock);
      // The empty queue is noticed and Busy cleared under one lock. A request arriving at that
      // moment is either taken here or finds Busy false and starts a new worker.
      if (state.Requests.empty() || state.StopRequested || !worker.Is_Running()) {
        state.Busy = false;
        break;
      }
      request = state.Requests.front();
      state.Requests.pop_front();
    }
    // The lock is released by now: these calls can block on the gateway, and they take the lock
    // themselves.
    switch (request.Kind) {
      case REQUEST_FIND_GATEWAYS:
        owner.Find_Internet_Gateway_Devices();
        break;
      case REQUEST_OPEN_PORT:
        owner.Open_UPnP_Port(request.Port, request.Protocol, false);
        break;
      case REQUEST_REMOVE_MAPPING:
        owner.Remove_UPnP_Mapping(request.Port, request.Protocol);
        break;
      default:
        break;
    }
  }
  // The last worker to end runs the closing Shutdown.
  if (state.RunningWorkers.load() == 1) owner.Shutdown();
  // Lowered only after the closing Shutdown, so Is_UPnP_Busy stays true until that work is done.
  state.RunningWorkers.fetch_sub(1);
}

namespace {

// Adds a request and sees to it that a worker is there to take it. The state and the lock come in
// as arguments because they are private to NATUtilsClass and this is a free function.
void Queue_Request(NATUtilsClass& owner, std::unique_ptr<NATUPnPState, NATUPnPStateDeleter>& state_pointer,
                   CriticalSectionClass& lock_object, int32_t kind, uint16_t port, const KW_wstring& protocol) {
  CriticalSectionLockClass lock(lock_object);
  if (state_pointer == nullptr) state_pointer.reset(new NATUPnPState());
  NATUPnPState& state = *state_pointer;
  state.Requests.push_back({kind, port, protocol});
  if (state.Busy) return;
  // Not busy: the worker found the queue empty under this lock and will not look again,
  // even while it still runs to its end. A new worker takes this request; a finished
  // one is deleted here.
  std::erase_if(state.Leaving, [](const std::unique_ptr<NATUtilsThreadClass>& worker) {
    // The id test keeps a worker from deleting its own object, whose destructor would make the
    // thread join itself.
    return worker->Get_Thread_Id() != Get_Current_Thread_Id() && !worker->Is_Thread_Running();
  });
  // An old worker may still be on its way out. Resetting it here would wait for it in its
  // destructor while this lock is held, and its closing Shutdown may need the same lock, so both
  // would hang. It is set aside instead and deleted by a later request.
  if (state.Worker != nullptr && state.Worker->Is_Thread_Running()) state.Leaving.push_back(std::move(state.Worker));
  state.Worker.reset();
  // Clears the stop left by an earlier Shutdown; otherwise the new worker would quit before its
  // first request.
  state.StopRequested = false;
  state.Busy = true;
  state.Worker = std::make_unique<NATUtilsThreadClass>(&owner);
  // If the thread did not start, Busy is cleared so that the next request tries again. This
  // request stays in the queue until then.
  if (state.Worker->Start() == 0) state.Busy = false;
}

}  // namespace

void NATUtilsClass::Init() {
  CriticalSectionLockClass lock(Lock);
  if (UPnP == nullptr) UPnP.reset(new NATUPnPState());
  if (UPnP->InitCount == 0) {
    Trace("NATUtilsClass::Init\n");
    // Only the first Init drops a gateway left from before, so the next open connects afresh.
    // Further calls just raise the count.
    UPnP->Collection.reset();
  }
  ++UPnP->InitCount;
}

int32_t NATUtilsClass::Get_Init_Count() const {
  // An ending worker's closing Shutdown lowers the count under the lock.
  CriticalSectionLockClass lock(Lock);
  return UPnP != nullptr ? UPnP->InitCount : 0;
}

// Works in three steps: under the lock it lowers the count and takes the gateway and its mappings
// out of the state; without the lock it deletes those mappings and releases the firewall; under
// the lock again it asks the worker to stop. Only the call that brings the count to 0 gets past
// the first step, so a call without a matching Init has no effect.
void NATUtilsClass::Shutdown() {
  std::shared_ptr<UPnPGatewayClass> collection;
  std::vector<NATUPnPMapping> mapped;
  {
    CriticalSectionLockClass lock(Lock);
    if (UPnP == nullptr || UPnP->InitCount == 0) return;
    if (--UPnP->InitCount != 0) return;
    collection = std::move(UPnP->Collection);
    if (collection != nullptr) mapped.swap(UPnP->Mapped);
  }
  for (const NATUPnPMapping& mapping : mapped) {
    const std::string protocol = Narrow(mapping.Protocol);
    Trace("NATUtils: Removing mapping for %s port %d\n", protocol.c_str(), int(mapping.Port));
    // A failed delete is only traced, and the remaining mappings are still tried.
    const int32_t result = collection->Delete_Port_Mapping(mapping.Port, protocol);
    if (result != UPNP_S_OK) {
      Trace("ERROR: NATUtilsClass Failed to remove %s mapping for port %d. Error code %08X\n", protocol.c_str(),
            int(mapping.Port), uint32_t(result));
    }
  }
  Release_Firewall();
  CriticalSectionLockClass lock(Lock);
  // The worker sees this before it takes its next request; a call it is already in runs on.
  UPnP->StopRequested = true;
  NATUtilsThreadClass* worker = UPnP->Worker.get();
  // The worker's own Shutdown, or a worker still in a gateway call: never waited for here.
  if (worker != nullptr && worker->Get_Thread_Id() != Get_Current_Thread_Id() && !worker->Is_Thread_Running()) {
    UPnP->Worker.reset();
  }
}

void NATUtilsClass::Request_Gateway_Search() { Queue_Request(*this, UPnP, Lock, REQUEST_FIND_GATEWAYS, 0, KW_wstring()); }

void NATUtilsClass::Request_Open_Port(uint16_t port, const KW_wstring& protocol) {
  Queue_Request(*this, UPnP, Lock, REQUEST_OPEN_PORT, port, protocol);
}

void NATUtilsClass::Request_Remove_Mapping(uint16_t port, const KW_wstring& protocol) {
  Queue_Request(*this, UPnP, Lock, REQUEST_REMOVE_MAPPING, port, protocol);
}

// Connects to a gateway when none is held, then asks it to map the port for each own address. The
// first call passes retried as false; the single retry passes true, which ends the recursion.
bool NATUtilsClass::Open_UPnP_Port(uint16_t port, const KW_wstring& protocol, bool retried) {
  std::shared_ptr<UPnPGatewayClass> collection;
  {
    CriticalSectionLockClass lock(Lock);
    if (UPnP == nullptr) UPnP.reset(new NATUPnPState());
    for (const NATUPnPMapping& mapping : UPnP->Mapped) {
      if (mapping.Port == port && mapping.Protocol == protocol) return true;
    }
    collection = UPnP->Collection;
  }
  if (Is_UPnP_Unavailable()) return false;  // no NAT object
  if (collection == nullptr) {
    Trace("NATUtilsClass::Open_UPnP_Port Created UPnPNAT interface\n");
    auto made = std::make_shared<UPnPGatewayClass>();
    const int32_t result = made->Connect();
    if (result != UPNP_S_OK) {
      Trace("NATUtilsClass::Open_UPnP_Port Failed to get port map collection. Error code %08X\n", uint32_t(result));
      return false;
    }
    // Stored only once Connect has succeeded, so other calls do not pick up a gateway that never
    // connected.
    collection = made;
    CriticalSectionLockClass lock(Lock);
    UPnP->Collection = collection;
  }
  Trace("NATUtilsClass::Open_UPnP_Port Got port map collection.\n");
  const std::string protocol_text = Narrow(protocol);
  std::string host;
  // The host name appears only in the traces, so failing to read it does not stop the opening.
  if (!Get_Local_Host_Name(host)) host.clear();
  if (host.size() > 511) host.resize(511);
  Trace("Opening %s port %d for host %s\n", protocol_text.c_str(), int(port), host.c_str());
  // The gateway forwards to the addresses of the host's interfaces, not to what the
  // resolver says of its name (a loopback address on many systems).
  std::vector<uint32_t> addresses;
  if (!IPAddressClass::Get_Interface_Addresses(addresses) || addresses.empty()) {
    Trace("NATUtilsClass::Open_UPnP_Port gethostbyname failed.\n");
    return false;
  }
  bool success = false;
  bool retry = false;
  for (uint32_t address : addresses) {
    KW_string text;
    IPAddressClass(address, 0).To_Dotted_String(text);
    Trace("Attempting to add UPnP port mapping for address %s : %d\n", text.c_str(), int(port));
    const int32_t result = collection->Add_Port_Mapping(port, protocol_text, text.c_str(), MAPPING_DESCRIPTION);
    if (result == UPNP_S_OK) {
      Trace("Added UPnP port mapping for port %d\n", int(port));
      success = true;
    } else {
      Trace("Failed to add UPnP port mapping for port %d\n", int(port));
      // Only a lost connection asks for a retry, and the request counts only if no address
      // succeeded.
      if (result == UPNP_E_OBJ_NOT_CONNECTED && !retried) retry = true;
    }
  }
  if (success) {
    CriticalSectionLockClass lock(Lock);
    // One entry per port and protocol, however many addresses were mapped, so Shutdown asks for
    // one delete.
    UPnP->Mapped.push_back({port, protocol});
    Trace("Opened %s port %d for host %s\n", protocol_text.c_str(), int(port), host.c_str());
    return true;
  }
  if (!retry) return false;
  Trace("NATUtilsClass::Open_UPnP_Port: Retrying port open...\n");
  {
    CriticalSectionLockClass lock(Lock);
    // Another thread may have stored a new gateway in the meantime. Only the one that just failed
    // is dropped; a newer one is kept, and the retry uses it.
    if (UPnP->Collection == collection) UPnP->Collection.reset();
  }
  return Open_UPnP_Port(port, protocol, true);
}

void NATUtilsClass::Remove_UPnP_Mapping(uint16_t port, const KW_wstring& protocol) {
  std::shared_ptr<UPnPGatewayClass> collection;
  {
    CriticalSectionLockClass lock(Lock);
    if (UPnP == nullptr) return;
    auto found = std::find_if(UPnP->Mapped.begin(), UPnP->Mapped.end(), [&](const NATUPnPMapping& mapping) {
      return mapping.Port == port && mapping.Protocol == protocol;
    });
    // A port that is not in the list was not mapped here, or is already removed, and is left alone
    // without a gateway call.
    if (found == UPnP->Mapped.end()) return;
    // The entry goes before the gateway is asked, so it is forgotten even if the delete fails, and
    // Shutdown will not delete the same mapping again.
    UPnP->Mapped.erase(found);
    collection = UPnP->Collection;
  }
  const std::string protocol_text = Narrow(protocol);
  Trace("NATUtils: Removing mapping for %s port %d\n", protocol_text.c_str(), int(port));
  const int32_t result = collection != nullptr ? collection->Delete_Port_Mapping(port, protocol_text)
                                               : UPNP_E_OBJ_NOT_CONNECTED;
  if (result != UPNP_S_OK) {
    Trace("ERROR: NATUtilsClass Failed to remove %s mapping for port %d. Error code %08X\n", protocol_text.c_str(),
          int(port), uint32_t(result));
  }
}

bool NATUtilsClass::Query_State_Variable(const std::string& control_url, const char* name, KW_wstring& value) {
  value = KW_wstring();
  // A gateway object of its own, so the query needs neither the lock nor the shared Collection.
  UPnPGatewayClass gateway;
  std::string text;
  int32_t result = UPNP_E_NO_VALUE;
  for (int32_t call = 0; call < QUERY_TRIES; ++call) {
    result = gateway.Query_State_Variable(control_url, name != nullptr ? name : "", text);
    // Only the no-value result is tried again; success and every other failure end the loop. Ten
    // such results cost 10 * 100 ms, about a second, before false is returned.
    if (result != UPNP_E_NO_VALUE) break;
    Thread_Sleep(QUERY_PAUSE_MS);
  }
  if (result != UPNP_S_OK) return false;
  value = Wide(text);
  return true;
}

namespace {

// Writes traces and stores nothing. Each of the two known service types has its table of
// variables, read one by one from the service's control URL; a variable that cannot be read is
// skipped. Other types leave the table empty and get only the line with their name.
void Report_Services(NATUtilsClass& owner, const UPnPDeviceDescription& device, const char* prefix) {
  for (const UPnPServiceDescription& service : device.Services) {
    Trace("%sFound UPnP service '%s'\n", prefix, service.Type.c_str());
    struct Query {
      const char* Name;
      const char* Format;
      // Tells whether Format takes %d, so that the text is converted to an int first. It must
      // agree with the format string, because Trace hands the arguments on unchecked.
      bool Number;
    };
    std::vector<Query> queries;
    if (service.Type == WAN_COMMON_SERVICE) {
      queries = {{"WANAccessType", "%sWAN Access Type: '%s'\n", false},
                 {"PhysicalLinkStatus", "%sPhysical link status: '%s'\n", false},
                 {"Layer1UpstreamMaxBitrate", "%sUpstream max bitrate: '%d'\n", true},
                 {"Layer1DownstreamMaxBitrate", "%sDownstream max bitrate: '%d'\n", true}};
    } else if (service.Type == WAN_IP_SERVICE) {
      queries = {{"ConnectionType", "%sConnection Type: '%s'\n", false},
                 {"ConnectionStatus", "%sConnection Status: '%s'\n", false},
                 {"ExternalIPAddress", "%sExternal IP Address: '%s'\n", false},
                 {"RemoteHost", "%sRemote Host: '%s'\n", false},
                 {"NATEnabled", "%sNAT Enabled: '%s'\n", false},
                 {"PortMappingEnabled", "%sPort Mapping Enabled: '%s'\n", false}};
    }
    for (const Query& query : queries) {
      KW_wstring value;
      if (!owner.Query_State_Variable(service.ControlURL, query.Name, value)) continue;
      const std::string text = Narrow(value);
      if (query.Number) {
        Trace(query.Format, prefix, std::atoi(text.c_str()));
      } else if (std::string(query.Name) == "NATEnabled") {
        Trace(query.Format, prefix, text == "1" || text == "true" ? "Yes" : "No");
      } else {
        Trace(query.Format, prefix, text.c_str());
      }
    }
  }
  for (const UPnPDeviceDescription& child : device.Children) {
    Trace("%sChild UDN: '%s'\n", prefix, child.UDN.c_str());
  }
}

}  // namespace

void NATUtilsClass::Find_Internet_Gateway_Devices() {
  {
    CriticalSectionLockClass lock(Lock);
    if (UPnP == nullptr) UPnP.reset(new NATUPnPState());
    // Old results go first, so after a search that fails the list is empty and Is_Gateway_Found
    // gives false.
    UPnP->Devices.clear();
    UPnP->GatewayFound = false;
  }
  if (Is_UPnP_Unavailable()) {
    Trace("NATUtilsClass::Find_Internet_Gateway_Devices - UPnP is not available\n");
    return;
  }
  UPnPGatewayClass finder;
  std::string text;
  std::string url;
  if (finder.Fetch_Description(text, url) != UPNP_S_OK) return;
  std::vector<UPnPDeviceDescription> devices;
  if (!Parse_UPnP_Description(text.data(), text.size(), url, devices)) return;
  for (const UPnPDeviceDescription& device : devices) {
    if (device.DeviceType != UPNP_GATEWAY_DEVICE_TYPE) continue;
    Trace("Found UPnP internet gateway device '%s'\n", device.FriendlyName.c_str());
    Trace("\t\tManufacturer: '%s'\n", device.Manufacturer.c_str());
    Trace("\t\tModel Name: '%s'\n", device.ModelName.c_str());
    Trace("\t\tModel Number: '%s'\n", device.ModelNumber.c_str());
    Trace("\t\tDescription: '%s'\n", device.ModelDescription.c_str());
    Trace("\t\tSerial #: '%s'\n", device.SerialNumber.c_str());
    Trace("\t\tUDN: '%s'\n", device.UDN.c_str());
    Trace("\t\tURL: '%s'\n", device.PresentationURL.c_str());
    UPnPDeviceClass found;
    // The order must match TextEnum, since entry i fills Texts[i]. CONTROL_URL is 12, so the array
    // holds the twelve texts before it; the control URL itself is set separately because it
    // belongs to a service and not to the device.
    const std::string* texts[UPnPDeviceClass::CONTROL_URL] = {
        &device.FriendlyName, &device.Manufacturer, &device.ModelName,       &device.ModelNumber,
        &device.ModelDescription, &device.SerialNumber, &device.UDN,       &device.PresentationURL,
        &device.DeviceType,   &device.ManufacturerURL, &device.ModelURL,   &device.UPC};
    for (int32_t i = 0; i < UPnPDeviceClass::CONTROL_URL; ++i) found.Texts[i] = Wide(*texts[i]);
    // The first service stands for the device; without services the text stays empty.
    if (!device.Services.empty()) found.Texts[UPnPDeviceClass::CONTROL_URL] = Wide(device.Services.front().ControlURL);
    found.Service_Count = int32_t(device.Services.size());
    found.Child_Count = int32_t(device.Children.size());
    {
      CriticalSectionLockClass lock(Lock);
      // Published before the reports below, whose queries may take long, so readers can see the
      // device meanwhile.
      UPnP->Devices.push_back(found);
      UPnP->GatewayFound = true;
    }
    Report_Services(*this, device, "\t\t");
    for (const UPnPDeviceDescription& child : device.Children) Report_Services(*this, child, "\t\t");
  }
}

std::vector<UPnPDeviceClass> NATUtilsClass::Get_Gateway_Devices() {
  CriticalSectionLockClass lock(Lock);
  // The list is copied under the lock, so the caller can go through it while a new search clears
  // the original.
  return UPnP != nullptr ? UPnP->Devices : std::vector<UPnPDeviceClass>();
}

bool NATUtilsClass::Is_Gateway_Found() {
  CriticalSectionLockClass lock(Lock);
  return UPnP != nullptr && UPnP->GatewayFound;
}

int32_t NATUtilsClass::Get_Mapped_Port_Count() {
  CriticalSectionLockClass lock(Lock);
  return UPnP != nullptr ? int32_t(UPnP->Mapped.size()) : 0;
}

bool NATUtilsClass::Is_UPnP_Busy() {
  CriticalSectionLockClass lock(Lock);
  // Busy turns false before a worker's closing Shutdown, which may still be deleting mappings; the
  // worker count covers that last stretch.
  return UPnP != nullptr && (UPnP->Busy || UPnP->RunningWorkers > 0);
}
