// The launcher's side of its two IPC channels.
//
// The launcher opens one channel for the instance server ("MireHGServer<index>") and one
// for the game client ("MireHGClient<index>") and only listens on them: apart from the
// hello the IPC system sends when a channel opens, it never sends. Each channel has a
// HearthgateIPCMessageHandler, which takes the channel's messages off the IPC system
// every tick and publishes the launcher messages (ids 10 to 15) to its own hive. On the
// client channel's hive two delegate observers turn a restart request and a
// launch-editor request into the watch loop's flags; nothing listens on the server
// channel, so requests sent there change nothing.
//
// Service_Launcher_IPC(index, client pid), once per tick of the watch loop:
//   - a handler that exists is pumped; a missing one is created and not pumped in that
//     tick (the peer's first bytes are read on the next one); one whose channel cannot
//     be opened (a ring or mutex file of another user, one that is not a regular file,
//     one open to others that a process holds) is not kept, and the next tick tries
//     again; the reason is reported (a non-fatal assert and a log line) once for as
//     long as it stays the same;
//   - the client handler exists only while the launched client's process id is known
//     (not 0). The id is set as the channel's expected peer before its first pump, so a
//     hello from any other process makes the IPC system close the channel without
//     handing out what that process wrote. A client channel the IPC system has closed
//     (foreign hello, corrupt bytes) makes the next call drop both handlers and create
//     them again, the client's with the same expected id (after a stranger's hello not
//     before the IPC system's back-off, IPCSystemClass::Is_Reopen_Due, so a process that
//     keeps writing hellos cannot keep it flapping); a server channel closed alone is
//     reopened alone. The line saying so names the channel and the reason; repeated for
//     one reason, it is written the first time, then at most once per
//     IPC_CLOSE_LOG_INTERVAL_MS with the count since. A changed client id is passed on
//     to the open channel.
//   - deafness is logged: a channel opened with a role lock index other than 0 (another
//     process held index 0 first; the role is kept while its role-lock file stays, and
//     taken anew at the next open of the channel, a restart's, once another process
//     removed that file) says so once per channel name, with what the peer then needs; and when the launched client's
//     hello has not been heard the client-hello wait (HG_CLIENT_HELLO_WAIT_MS unless
//     set) after the launcher first saw the client's process id, one line per client
//     start names the channel, the client's process id and the index the launcher holds
//     with the one the client would need.
// Drop_Launcher_IPC_Handlers closes both channels (the watch loop calls it after it has
// stopped the children); rings nobody holds any more vanish with their contents, so a
// request a killed client wrote but nobody read is never delivered later.
//
// Ownership: handlers are reference counted; the two process-wide pointers hold them.
// Thread safety: none. Handlers, the flags and the callbacks belong to the launcher's
// main thread (the observer hive and the IPC system have no locks).
#pragma once

#include <cstdint>

#include "hearthgate/IPCSystem/HearthgateIPCMessages.h"
#include "KWCore/NameTable.h"
#include "KWCore/RefCount.h"
#include "KWLive/BaseMessage.h"
#include "kwobserver/Hive.h"
#include "kwobserver/Observer.h"

inline constexpr char HG_SERVER_IPC_BASE_NAME[] = "MireHGServer";
inline constexpr char HG_CLIENT_IPC_BASE_NAME[] = "MireHGClient";

// The interned base names, alive for the whole process.
const NameRefClass& Get_HG_Server_IPC_Base_Name();
const NameRefClass& Get_HG_Client_IPC_Base_Name();
// The channel name of a side for an instance index: "MireHGServer7", "MireHGClient-1".
NameRefClass Make_HG_IPC_Channel_Name(bool server, int32_t instance_index);

class HearthgateIPCMessageHandler : public RefCountClass {
 public:
  // Opens the channel of the side and index through the process-wide IPC system (which
  // sends its hello). A channel that cannot be opened is reported (see above) and the
  // handler stays without one (Is_Channel_Open false).
  HearthgateIPCMessageHandler(bool server, int32_t instance_index);
  // Closes the channel (when the IPC system still exists) and drops the subscriptions.
  ~HearthgateIPCMessageHandler() override;
  HearthgateIPCMessageHandler(const HearthgateIPCMessageHandler&) = delete;
  HearthgateIPCMessageHandler& operator=(const HearthgateIPCMessageHandler&) = delete;

  // Publishes every message waiting on the channel (ids 10 to 15; others are skipped),
  // then processes the hive's deferred events; returns how many of those it handled.
  uint32_t Pump();
  // Sends a message on the channel; false for a closed channel or a null message.
  bool Send(BaseMessage* message);

  // Passes the only process id the peer's hello may carry to the IPC system (0: any).
  // False when the channel is closed, or the IPC system closed it because it had heard
  // another process already.
  bool Set_Expected_Peer_Process_Id(uint32_t pid);
  uint32_t Get_Expected_Peer_Process_Id() const { return ExpectedPeerProcessId; }
  // False once the IPC system has closed the channel (or it was never opened).
  bool Is_Channel_Open() const;

  const NameRefClass& Get_Channel_Name() const { return IPCName; }
  KWObserver::Hive& Get_Hive() { return Hive; }

 private:
  NameRefClass IPCName;
  KWObserver::Hive Hive;
  uint32_t ExpectedPeerProcessId = 0;
};

// The watch loop's flags: set to 1 by the callbacks below, cleared only by the loop.
extern uint8_t Hearthgate_Restart_Flag;
extern uint8_t Hearthgate_Launch_Editor_Flag;

// How long after the launcher first saw the client's process id its hello may take
// before the launcher logs its absence.
inline constexpr uint32_t HG_CLIENT_HELLO_WAIT_MS = 30000;
// Changes that wait (HG_CLIENT_HELLO_WAIT_MS until set); tests shorten it.
void Set_Client_Hello_Wait_Ms(uint32_t milliseconds);

// One tick of the launcher's IPC work (see above). client_process_id is the launched
// client's process id, 0 while there is none.
void Service_Launcher_IPC(int32_t instance_index, uint32_t client_process_id);
// Releases both handlers (closing their channels); the next Service_Launcher_IPC
// creates them again.
void Drop_Launcher_IPC_Handlers();
// The process-wide handlers, or null.
HearthgateIPCMessageHandler* Get_Server_IPC_Handler();
HearthgateIPCMessageHandler* Get_Client_IPC_Handler();

// The client channel's callbacks (delegate signature of KWObserver::DelegateObserver);
// they ignore their arguments.
void On_Client_Force_Restart(HGClientForceRestartMessage* message,
                             const KWObserver::NoSubject* subject, void* user_data);
void On_Client_Launch_Terrain_Editor(HGClientLaunchTerrainEditorMessage* message,
                                     const KWObserver::NoSubject* subject, void* user_data);
