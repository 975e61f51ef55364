#include "hearthgate/IPCSystem/HearthgateIPCMessageHandler.h"

#include "KWCore/Assert.h"
#include "KWCore/LibraryInit.h"
#include "KWCore/StringUtils.h"
#include "KWDebug/LogManager.h"
#include "KWCore/SharedMemoryRing.h"
#include "KWLive/IPCSystem.h"
#include "KWLive/RepeatedLineLimiter.h"
#include "platform/NamedObjects.h"

#include <atomic>
#include <chrono>
#include <map>
#include <set>

uint8_t Hearthgate_Restart_Flag = 0;
uint8_t Hearthgate_Launch_Editor_Flag = 0;

namespace {

// A peer that writes without pause must not keep one pump going for ever; what is
// left waits in the IPC system for the next tick.
constexpr uint32_t MAX_MESSAGES_PER_PUMP = 1024;

RefCountPtr<HearthgateIPCMessageHandler> g_server_handler;
RefCountPtr<HearthgateIPCMessageHandler> g_client_handler;

void Log_Handler(KW::KWLogger::LogLevel level, const char* text) {
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  if (manager == nullptr) return;
  KW_LOG_PRINTF(manager->Get_Thread_Logger_Set()->DefaultLog.Get(), level, "%s", text);
}

void Log_Handler_Info(const char* text) { Log_Handler(KW::KWLogger::LOG_LEVEL_INFO, text); }

// The last open failure reported per channel name: a channel that keeps failing for
// the same reason is reported once, not on every tick that retries it.
std::map<KW_string, KW_string>& Reported_Open_Failures() {
  static std::map<KW_string, KW_string> reported;
  return reported;
}

// The open failed: why, from the ring that refused (a ring or mutex file another user
// owns, that is not a regular file, or that is open to others and held; a refused
// runtime folder; a ring file too short for its header or whose header stays empty).
void Report_Open_Failure(const NameRefClass& name) {
  KW_string why = Get_Last_Shared_Memory_Ring_Failure();
  if (why.empty()) {
    const NamedObjectFailureStruct failure = Get_Last_Named_Object_Failure();
    why = failure.Refusal == NamedObjectRefusal::NONE ? KW_string("its rings could not be opened")
                                                      : Describe_Named_Object_Failure(failure);
  }
  KW_string& reported = Reported_Open_Failures()[name.Get_String()];
  if (reported == why) return;
  reported = why;
  KW_ASSERT_EX(false, "IPCSystemClass::Get().Open_IPC_Channel(IPCName)", NETWORK_FACILITY,
               "HearthgateIPCMessageHandler -- the launcher's IPC channel cannot be opened", false);
  KW_string line;
  String_Printf(line, "HearthgateIPCMessageHandler -- channel %s cannot be opened: %s; retrying "
                "every tick", name.Get_C_String(), why.c_str());
  Log_Handler(KW::KWLogger::LOG_LEVEL_WARN, line.c_str());
}

// The reopen lines of channels the IPC system keeps closing for one reason (a second
// launcher feeding hellos): as the IPC system's own close lines, the first one, then at
// most one per IPC_CLOSE_LOG_INTERVAL_MS with the count since.
RepeatedLineLimiter& Reopen_Log() {
  static RepeatedLineLimiter limiter{std::chrono::milliseconds(IPC_CLOSE_LOG_INTERVAL_MS)};
  return limiter;
}

void Log_Reopen(const HearthgateIPCMessageHandler& handler, bool client) {
  const NameRefClass& name = handler.Get_Channel_Name();
  IPCCloseReason reason = IPCCloseReason::CORRUPT_HEADER;
  const bool known = IPCSystemClass::Create_Instance()->Get_Last_Close_Reason(name, reason);
  const char* reason_text = known ? Get_IPC_Close_Reason_Text(reason) : "no reason given";
  uint32_t since = 0;
  if (!Reopen_Log().Admit(name.Get_String() + "/" + reason_text, std::chrono::steady_clock::now(),
                          since)) {
    return;
  }
  KW_string line;
  String_Printf(line,
                "Service_Launcher_IPC -- %s channel was closed by the IPC system; %s (%s: %s)",
                client ? "client" : "server", client ? "reopening both" : "reopening it",
                name.Get_C_String(), reason_text);
  if (since > 1) {
    KW_string count;
    String_Printf(count, " (%u times since the last line)", since);
    line += count;
  }
  Log_Handler_Info(line.c_str());
}

// A handler whose channel the IPC system has closed is useless: it would read nothing
// for ever. A closed client channel takes the server's along, as after a restart.
void Drop_Handlers_Of_Closed_Channels() {
  if (g_client_handler && !g_client_handler->Is_Channel_Open()) {
    Log_Reopen(*g_client_handler, true);
    Drop_Launcher_IPC_Handlers();
    return;
  }
  if (g_server_handler && !g_server_handler->Is_Channel_Open()) {
    Log_Reopen(*g_server_handler, false);
    g_server_handler = nullptr;
  }
}

// What the launcher's role on a channel means for the peer, from the role lock index it
// took (IPCChannelClass::LockIndex).
const char* Describe_Role(int32_t lock_index) {
  switch (lock_index) {
    case 0:
      return "role index 0 (reads _UP); the peer must hold index 1, or none if a third "
             "process holds 1";
    case 1:
      return "role index 1, not 0, because another process held index 0 when the launcher "
             "opened (reads _DOWN); the peer is heard only if it takes index 0, once that "
             "process lets go of it";
    default:
      return "no role index, because other processes held both when the launcher opened "
             "(reads _DOWN, shared); the peer is heard only if it takes index 0, once its "
             "holder lets go of it";
  }
}

// The role lock index of a channel the launcher opened, logged once per channel name
// when it is not 0: a process that held index 0 first leaves the launcher deaf to a
// peer that opens after it. The role is kept until another process removes its
// role-lock file; the next open of the channel then takes a role anew.
void Log_Role_Index(const NameRefClass& name) {
  static std::set<KW_string> logged;
  const IPCChannelClass* channel = IPCSystemClass::Create_Instance()->Find_Channel(name);
  if (channel == nullptr || channel->LockIndex == 0 || !logged.insert(name.Get_String()).second) {
    return;
  }
  KW_string line;
  String_Printf(line, "HearthgateIPCMessageHandler -- channel %s: the launcher holds %s",
                name.Get_C_String(), Describe_Role(channel->LockIndex));
  Log_Handler(KW::KWLogger::LOG_LEVEL_WARN, line.c_str());
}

std::atomic<uint32_t> g_client_hello_wait_ms{HG_CLIENT_HELLO_WAIT_MS};

// The launched client whose hello is awaited: since when the launcher has known its
// process id, whether its hello was heard, and whether its absence was logged.
struct ClientHelloWatch {
  uint32_t Pid = 0;
  std::chrono::steady_clock::time_point Since;
  bool Heard = false;
  bool Logged = false;
};
ClientHelloWatch g_hello_watch;

// Logs once per client start when the client's hello has not been heard
// g_client_hello_wait_ms after the launcher first saw the client's process id.
void Watch_Client_Hello(int32_t instance_index, uint32_t client_process_id) {
  const auto now = std::chrono::steady_clock::now();
  if (g_hello_watch.Pid != client_process_id) {
    g_hello_watch = ClientHelloWatch{client_process_id, now, false, false};
  }
  if (client_process_id == 0 || g_hello_watch.Heard || g_hello_watch.Logged) return;
  const NameRefClass name = Make_HG_IPC_Channel_Name(false, instance_index);
  const IPCChannelClass* channel = IPCSystemClass::Create_Instance()->Find_Channel(name);
  if (channel != nullptr && channel->RemotePID == client_process_id) {
    g_hello_watch.Heard = true;
    return;
  }
  const uint32_t wait_ms = g_client_hello_wait_ms.load();
  if (now - g_hello_watch.Since < std::chrono::milliseconds(wait_ms)) return;
  g_hello_watch.Logged = true;
  KW_string line;
  if (channel != nullptr) {
    String_Printf(line,
                  "Service_Launcher_IPC -- channel %s: no hello from client process %u %u ms "
                  "after it started; the launcher holds %s",
                  name.Get_C_String(), client_process_id, wait_ms,
                  Describe_Role(channel->LockIndex));
  } else {
    String_Printf(line,
                  "Service_Launcher_IPC -- channel %s: no hello from client process %u %u ms "
                  "after it started; the launcher does not have the channel open",
                  name.Get_C_String(), client_process_id, wait_ms);
  }
  Log_Handler(KW::KWLogger::LOG_LEVEL_WARN, line.c_str());
}

void Create_Client_Handler(int32_t instance_index, uint32_t client_process_id) {
  // Closed for a stranger's hello: not before the IPC system's back-off has passed.
  if (!IPCSystemClass::Create_Instance()->Is_Reopen_Due(
          Make_HG_IPC_Channel_Name(false, instance_index))) {
    return;
  }
  RefCountPtr<HearthgateIPCMessageHandler> handler(
      new HearthgateIPCMessageHandler(false, instance_index));
  // Not kept while its channel cannot be opened: the next tick tries again.
  if (!handler->Is_Channel_Open()) return;
  // Before the first pump, so that nothing from another process is ever acted on.
  handler->Set_Expected_Peer_Process_Id(client_process_id);
  KWObserver::Hive& hive = handler->Get_Hive();
  hive.Add_Delegate_Observer<HGClientForceRestartMessage>(nullptr, &On_Client_Force_Restart);
  hive.Add_Delegate_Observer<HGClientLaunchTerrainEditorMessage>(nullptr,
                                                                 &On_Client_Launch_Terrain_Editor);
  g_client_handler = std::move(handler);
}

}  // namespace

const NameRefClass& Get_HG_Server_IPC_Base_Name() {
  static const NameRefClass name(HG_SERVER_IPC_BASE_NAME);
  return name;
}

const NameRefClass& Get_HG_Client_IPC_Base_Name() {
  static const NameRefClass name(HG_CLIENT_IPC_BASE_NAME);
  return name;
}

NameRefClass Make_HG_IPC_Channel_Name(bool server, int32_t instance_index) {
  const NameRefClass& base = server ? Get_HG_Server_IPC_Base_Name() : Get_HG_Client_IPC_Base_Name();
  KW_string text;
  String_Printf(text, "%s%d", base.Get_C_String(), instance_index);
  return NameRefClass(text);
}

// ---------------------------------------------------------------------------------

HearthgateIPCMessageHandler::HearthgateIPCMessageHandler(bool server, int32_t instance_index)
    : IPCName(Make_HG_IPC_Channel_Name(server, instance_index)) {
  // Object files in the runtime folder are outside input: a refused one is reported,
  // not fatal, and the caller retries.
  if (IPCSystemClass::Create_Instance()->Open_IPC_Channel(IPCName)) {
    Reported_Open_Failures().erase(IPCName.Get_String());
    Log_Role_Index(IPCName);
  } else {
    Report_Open_Failure(IPCName);
  }
}

HearthgateIPCMessageHandler::~HearthgateIPCMessageHandler() {
  // At process exit the IPC system may already be gone; it closed every channel then.
  if (IPCSystemClass* ipc = SingletonClass<IPCSystemClass>::Get_Instance()) {
    ipc->Close_IPC_Channel(IPCName);
  }
}

uint32_t HearthgateIPCMessageHandler::Pump() {
  IPCSystemClass* ipc = IPCSystemClass::Create_Instance();
  for (uint32_t taken = 0; taken < MAX_MESSAGES_PER_PUMP; ++taken) {
    RefCountPtr<BaseMessage> message = ipc->Get_Next_Message(IPCName);
    if (!message) break;
    // Ids other than the launcher's are skipped.
    HearthgateIPCMsgID::Dispatch(message.Get(), Hive, true);
  }
  return Hive.Process_Deferred_Events();
}

bool HearthgateIPCMessageHandler::Send(BaseMessage* message) {
  return IPCSystemClass::Create_Instance()->Send_Message(IPCName, message);
}

bool HearthgateIPCMessageHandler::Set_Expected_Peer_Process_Id(uint32_t pid) {
  ExpectedPeerProcessId = pid;
  return IPCSystemClass::Create_Instance()->Set_Expected_Peer_Process_Id(IPCName, pid);
}

bool HearthgateIPCMessageHandler::Is_Channel_Open() const {
  const IPCSystemClass* ipc = SingletonClass<IPCSystemClass>::Get_Instance();
  return ipc != nullptr && ipc->Is_Channel_Open(IPCName);
}

// ---------------------------------------------------------------------------------

void Service_Launcher_IPC(int32_t instance_index, uint32_t client_process_id) {
  Watch_Client_Hello(instance_index, client_process_id);
  Drop_Handlers_Of_Closed_Channels();

  if (g_server_handler) {
    g_server_handler->Pump();
  } else {
    RefCountPtr<HearthgateIPCMessageHandler> handler(
        new HearthgateIPCMessageHandler(true, instance_index));
    if (handler->Is_Channel_Open()) g_server_handler = std::move(handler);
  }

  if (client_process_id == 0) return;
  if (!g_client_handler) {
    Create_Client_Handler(instance_index, client_process_id);
    return;
  }
  // A different client (or a first id after a restart without a drop): the IPC system
  // closes the channel when it already heard another process, and the next tick reopens.
  if (g_client_handler->Get_Expected_Peer_Process_Id() != client_process_id &&
      !g_client_handler->Set_Expected_Peer_Process_Id(client_process_id)) {
    return;
  }
  g_client_handler->Pump();
}

void Set_Client_Hello_Wait_Ms(uint32_t milliseconds) { g_client_hello_wait_ms.store(milliseconds); }

void Drop_Launcher_IPC_Handlers() {
  g_server_handler = nullptr;
  g_client_handler = nullptr;
}

HearthgateIPCMessageHandler* Get_Server_IPC_Handler() { return g_server_handler.Get(); }
HearthgateIPCMessageHandler* Get_Client_IPC_Handler() { return g_client_handler.Get(); }

void On_Client_Force_Restart(HGClientForceRestartMessage*, const KWObserver::NoSubject*, void*) {
  Hearthgate_Restart_Flag = 1;
}

void On_Client_Launch_Terrain_Editor(HGClientLaunchTerrainEditorMessage*,
                                     const KWObserver::NoSubject*, void*) {
  Hearthgate_Launch_Editor_Flag = 1;
}
