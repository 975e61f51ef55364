/*
 * Carries connections to peers from set-up to deletion over lists that Service advances. A
 * connection accepted on the receiving thread enters Handoff, moves to Pending once its state has
 * left 0, and joins Connections once connected; one made by Connect_To starts in Pending. Removal
 * deletes a connection at once or parks it on DeletePending or DeleteFinal while its stream winds
 * down. ListLock guards what Acceptance_Callback reads on the receiving thread: the owner's thread
 * changes Pending and Connections under it, but reads them without it. Start supplies the handler,
 * port and name, and nothing progresses unless Service is called repeatedly.
 */
#include "KWNet/ConnectionManager.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "KWCore/Random.h"
#include "KWNet/PacketHandler.h"
#include "KWNet/TCPConnection.h"
#include "KWNet/TCPPacketHandler.h"
#include "platform/Messages.h"

namespace {

uint64_t Since_Ms(const KWTimeType& then) { return (Get_Current_Time() - then).Get_UInt64(); }

// Null for a datagram handler and also for a connection with no handler, since dynamic_cast passes
// null through; callers use that null to mean "not a stream".
TCPPacketHandlerClass* Stream_Handler_Of(const ConnectionClass* connection) {
  return dynamic_cast<TCPPacketHandlerClass*>(connection->Get_Handler());
}

bool Is_Completion_Stream(const ConnectionClass* connection) {
  const TCPPacketHandlerClass* stream = Stream_Handler_Of(connection);
  return stream != nullptr && stream->Uses_IOCP();
}

// A removed stream whose completions or writes are still pending.
bool Is_Draining(const ConnectionClass* connection) {
  TCPPacketHandlerClass* stream = Stream_Handler_Of(connection);
  return stream != nullptr && stream->Has_Pending_IO();
}

}  // namespace

ConnectionManagerClass::~ConnectionManagerClass() { Stop(); }

// False when the handler cannot be lent back or a new one fails to initialise. A handler given by
// the caller stays the caller's, so restarting with the same borrowed handler is allowed: Stop
// only forgets it.
bool ConnectionManagerClass::Start(const char* name, PacketHandlerClass* handler, uint16_t port, bool tcp,
                                   const PacketHandlerParams* params) {
  // A Start on a started manager restarts it: what the earlier Start left goes first, so
  // a handler it made frees its port and thread, and ownership follows this Start's
  // handler. The handler it made cannot be lent back to it: the stop deletes it.
  if (Handler != nullptr) {
    if (OwnsHandler && handler == Handler) return false;
    Stop();
  }
  ListenPort = port;
  Set_Name(name);
  if (handler != nullptr) {
    Handler = handler;
  } else {
    std::unique_ptr<PacketHandlerClass> made;
    if (tcp) {
      made = std::make_unique<TCPPacketHandlerClass>("TCP PacketHandler Thread");
    } else {
      made = std::make_unique<PacketHandlerClass>("PacketHandler Thread");
    }
    // The port argument wins over any port in the caller's parameter block, which is copied and
    // left unchanged.
    PacketHandlerParams block = params != nullptr ? *params : PacketHandlerParams();
    block.Port = port;
    // On failure the unique_ptr deletes the new handler and Handler stays null, so a later Start
    // does not need to stop anything first. The port and name set above remain.
    if (!made->Init(block)) return false;
    Handler = made.release();
    OwnsHandler = true;
  }
  // Connections or listeners can be on the lists even when Handler was null and Stop was skipped,
  // so the lists are emptied here too.
  Reset();
  return true;
}

void ConnectionManagerClass::Set_Name(const char* name) {
  // Null or empty text keeps the earlier name, so a restart need not repeat it.
  if (name != nullptr && *name != '\0') Name = name;
}

// Takes ownership of the connection unless it is refused for a missing name or a handler that
// already has a listener. Past those two checks the object belongs to the manager: if its own
// Listen fails it is deleted here, and the answer is also false.
bool ConnectionManagerClass::Listen(PacketHandlerClass* handler, ConnectionClass* connection,
                                    ConnectionAcceptCallback callback, uintptr_t user, bool tcp) {
  std::unique_ptr<ConnectionClass> owned(connection);
  if (Name.empty()) {
    owned.release();  // the caller's object, refused untouched
    return false;
  }
  if (handler == nullptr) handler = Handler;
  if (Has_Listener_On(handler)) {
    owned.release();
    return false;
  }
  if (owned == nullptr) {
    owned = tcp ? std::unique_ptr<ConnectionClass>(new TCPConnectionClass()) : std::make_unique<ConnectionClass>();
  }
  // The default callback finds this manager through the user word. A connection made by a caller's
  // own callback does not pass through Handoff, so the manager holds it only if it is given to
  // Add_Connection.
  if (callback == nullptr) {
    callback = &Acceptance_Callback;
    user = reinterpret_cast<uintptr_t>(this);
  }
  if (!owned->Listen(Name.c_str(), callback, user, handler, ListenPort)) return false;
  Listeners.push_back(owned.release());
  return true;
}

// True means the attempt has begun, not that the peer answered: the connection waits in Pending
// until Service finds it connected or failed. An address already on Connections is refused, even
// if that connection has closed but is not yet removed.
bool ConnectionManagerClass::Connect_To(const IPAddressClass* address, PacketHandlerClass* handler,
                                        const char* peer_name, bool tcp, const PacketHandlerParams* params) {
  if (address == nullptr || Find_Connection(*address) != nullptr) return false;
  // With public addresses disallowed, loopback and private addresses are still accepted.
  if (!Are_Connection_Public_Addresses_Allowed() && address->Get_Address() != IP_LOOPBACK_ADDRESS &&
      !IPAddressClass::Is_Private_Address(address)) {
    if (Get_Debug_Print_Flag()) Debug_Printf("ERROR: Attempt to connect to unsecured address\n");
    return false;
  }
  {
    // An outgoing connection costs what an accepted one does: both count against the
    // total. Its place is held while it connects, so a request accepted meanwhile on the
    // receiving thread cannot take it.
    std::lock_guard<std::mutex> lock(ListLock);
    if (Held_Locked() >= CONNECTION_MANAGER_MAX_CONNECTIONS) {
      RefusedConnects.fetch_add(1, std::memory_order_relaxed);
      if (Get_Debug_Print_Flag()) Debug_Printf("ERROR: Connect_To refused: the manager holds its most connections\n");
      return false;
    }
    // With one place left, this attempt takes it: Held_Locked then reaches the maximum, and
    // Acceptance_Callback refuses requests until the attempt fails or another connection goes.
    ++Connecting;
  }
  std::unique_ptr<ConnectionClass> connection;
  uint16_t port = ListenPort;
  if (tcp) {
    connection = std::make_unique<TCPConnectionClass>();
    // A stream gets port 0 and only the handler the caller passed, which may be null; a datagram
    // connection falls back to the manager's handler and listening port.
    port = 0;
  } else {
    connection = std::make_unique<ConnectionClass>();
    if (handler == nullptr) handler = Handler;
  }
  // Runs without ListLock, so the receiving thread can go on answering requests in
  // Acceptance_Callback while the connection sets itself up.
  const bool connected = connection->Connect(*address, Name.c_str(), handler, port, peer_name, params);
  {
    std::lock_guard<std::mutex> lock(ListLock);
    // Giving up the held place and joining Pending happen under one lock, so the total does not
    // dip in between and let a request slip past the limit.
    --Connecting;
    if (connected) Pending.push_back(connection.release());
  }
  if (!connected) return false;
  // The callback runs after the lock is released, as ListLock is not recursive and the callback
  // may call back into the manager. An outgoing connection is announced here while still pending
  // and again by Service when it connects; an accepted one is announced only on connecting.
  Call_New_Connection(Pending.back());
  return true;
}

// Default acceptance callback of the listeners; null refuses the request. The redirect port is
// ignored, so this manager does not send peers elsewhere. The returned connection is still in
// state 0, and the listener fills it in after this returns.
ConnectionClass* ConnectionManagerClass::Acceptance_Callback(const IPAddressClass& address, const char* name,
                                                             bool tcp, uint16_t port, uint16_t*, uintptr_t user) {
  auto* manager = reinterpret_cast<ConnectionManagerClass*>(user);
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("ConnectionManagerClass::Acceptance_Callback - address = %s, name = %s, tcp = %s, listen_port = %d\n",
                 address.As_String(), name != nullptr ? name : "NULL", tcp ? "true" : "false", int(port));
  }
  if (manager == nullptr || name == nullptr) return nullptr;
  // Held from the duplicate checks to the push, so the checks and limits still hold when the new
  // entry is added.
  std::lock_guard<std::mutex> lock(manager->ListLock);
  for (ConnectionClass* connection : manager->Connections) {
    if (!(*connection->Get_Remote_Address() == address)) continue;
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("ConnectionManagerClass::Acceptance_Callback - Failed due to existing connection\n");
    }
    return nullptr;
  }
  // A requester repeats its request every 1000 ms until answered, so a repeat can arrive while the
  // first is still in Handoff or Pending. Refusing it keeps one connection per address.
  if (manager->Is_Known_Address(address)) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("ConnectionManagerClass::Acceptance_Callback - Failed due to existing pending connection\n");
    }
    return nullptr;
  }
  // Two separate limits: one for peers that have not finished connecting, so they cannot use up
  // the whole total, and one for everything held, including removed connections still winding
  // down.
  if (manager->Handoff.size() + manager->Pending.size() >= CONNECTION_MANAGER_MAX_UNESTABLISHED ||
      manager->Held_Locked() >= CONNECTION_MANAGER_MAX_CONNECTIONS) {
    // Not traced: a flood would repeat the line for every request.
    manager->RefusedRequests.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  ConnectionClass* connection = tcp ? new TCPConnectionClass() : new ConnectionClass();
  // The address is stored beside the pointer because the connection does not have its remote
  // address until the listener sets it up.
  manager->Handoff.push_back({connection, address});
  return connection;
}

// The caller holds ListLock. Handoff entries are compared by their stored address, as the
// receiving thread may still be filling in the connection itself.
bool ConnectionManagerClass::Is_Known_Address(const IPAddressClass& address) const {
  for (const HandoffEntry& entry : Handoff) {
    if (entry.Address == address) return true;
  }
  for (const ConnectionClass* connection : Pending) {
    if (*connection->Get_Remote_Address() == address) return true;
  }
  for (const ConnectionClass* connection : Connections) {
    if (*connection->Get_Remote_Address() == address) return true;
  }
  return false;
}

// Moves accepted connections that are ready, keeping their order. Erasing does not advance the
// index: with A ready, B in state 0 and C ready, A leaves at index 0, B then sits at 0 and is
// skipped, and C leaves from index 1.
void ConnectionManagerClass::Drain_Handoff() {
  std::lock_guard<std::mutex> lock(ListLock);
  for (size_t i = 0; i < Handoff.size();) {
    ConnectionClass* connection = Handoff[i].Connection;
    // The listener's last step sets the state; until then it may still be filling it in.
    if (connection->Get_State() == CONNECTION_STATE_CONSTRUCTED) {
      ++i;
      continue;
    }
    Pending.push_back(connection);
    Handoff.erase(Handoff.begin() + std::ptrdiff_t(i));
  }
}

// The caller holds ListLock. Listeners are not counted. Retiring is atomic because the owner's
// thread changes it without the lock while the receiving thread reads it here.
size_t ConnectionManagerClass::Held_Locked() const {
  return Handoff.size() + Pending.size() + Connections.size() + Connecting +
         Retiring.load(std::memory_order_acquire);
}

size_t ConnectionManagerClass::Get_Handoff_Count() const {
  std::lock_guard<std::mutex> lock(ListLock);
  return Handoff.size();
}

// Replaces the provisional increments made during removals with the true count, so every path that
// raises Retiring must end here or the places stay taken.
void ConnectionManagerClass::Sync_Retiring() {
  // A delete-final connection whose drain has ended holds no descriptor and nothing of
  // its peer: its place is free (what it keeps is bounded by Trim_Delete_Final).
  const size_t draining = size_t(std::count_if(DeleteFinal.begin(), DeleteFinal.end(), Is_Draining));
  Retiring.store(DeletePending.size() + draining, std::memory_order_release);
}

// Bounds the finished connections kept on DeleteFinal. If five have drained and the limit were
// three, the two oldest drained ones are deleted; those still draining are stepped over and do not
// count.
void ConnectionManagerClass::Trim_Delete_Final() {
  size_t drained = DeleteFinal.size() - size_t(std::count_if(DeleteFinal.begin(), DeleteFinal.end(), Is_Draining));
  // Oldest first: the list is in the order connections joined it.
  for (size_t i = 0; i < DeleteFinal.size() && drained > CONNECTION_MANAGER_MAX_DRAINED_KEPT;) {
    ConnectionClass* connection = DeleteFinal[i];
    if (Is_Draining(connection)) {
      ++i;
      continue;
    }
    DeleteFinal.erase(DeleteFinal.begin() + std::ptrdiff_t(i));
    delete connection;
    --drained;
  }
}

// Only takes the pointer off the list; the connection lives on and the caller must park or delete
// it. The lock covers just the change, so it must not already be held.
void ConnectionManagerClass::Erase_Locked(std::vector<ConnectionClass*>& list, size_t index) {
  std::lock_guard<std::mutex> lock(ListLock);
  list.erase(list.begin() + std::ptrdiff_t(index));
}

void ConnectionManagerClass::Push_Locked(std::vector<ConnectionClass*>& list, ConnectionClass* connection) {
  std::lock_guard<std::mutex> lock(ListLock);
  list.push_back(connection);
}

void ConnectionManagerClass::Call_New_Connection(ConnectionClass* connection) {
  if (NewConnection != nullptr) NewConnection(connection, NewConnectionWord);
}

// One pass of the manager, on the owner's thread. A null filter lets every due removal go ahead; a
// filter that answers false keeps the connection, which is offered again next pass. The notice is
// called just before a removal, while the connection is still valid.
void ConnectionManagerClass::Service(ConnectionFilter filter, ConnectionNotice notice, uintptr_t filter_word,
                                     uintptr_t notice_word) {
  // The streams this pass removes wait on their peers once in all, not once each.
  TCPPacketHandlerClass::Owner_Deadline deadline;
  PacketHandlerClass* remembered = nullptr;
  // Listeners may add pending connections: walk by index, last first.
  for (size_t i = Listeners.size(); i-- > 0;) {
    Listeners[i]->Service();
    if (remembered == nullptr) remembered = Listeners[i]->Get_Handler();
  }
  // Done before Pending is serviced, so a connection made ready by the receiving thread gets its
  // first Service in this same pass.
  Drain_Handoff();
  for (size_t i = 0; i < Pending.size(); ++i) {
    Pending[i]->Service();
    if (remembered == nullptr) remembered = Pending[i]->Get_Handler();
  }
  // Walking backwards keeps the remaining indexes valid: erasing entry i shifts only later ones,
  // and a connection started from the callback lands at the end.
  for (size_t i = Pending.size(); i-- > 0;) {
    ConnectionClass* connection = Pending[i];
    if (connection->Is_Timed_Out() || connection->Is_Unreachable() || connection->Is_Failed()) {
      if (Get_Debug_Print_Flag()) {
        Debug_Printf(connection->Is_Timed_Out() ? "Pending connection timed out\n"
                                                : "Pending connection unreachable or failed\n");
      }
      Remove_Pending_Connection(int32_t(i), filter, notice, filter_word, notice_word);
    } else if (connection->Is_Connected()) {
      {
        // Both changes share one lock, so Acceptance_Callback cannot find the peer on neither list
        // and accept it a second time.
        std::lock_guard<std::mutex> lock(ListLock);
        Connections.push_back(connection);
        Pending.erase(Pending.begin() + std::ptrdiff_t(i));
      }
      Call_New_Connection(connection);
    }
  }
  ServiceOrder.clear();
  if (!Connections.empty()) {
    const size_t count = Connections.size();
    // A random starting point keeps the same connection from being first in every pass. With 4
    // connections and a start of 2, the order is 2, 3, 0, 1, and ServiceOrder records it.
    const size_t start = size_t(RandomClass::Get_Global().Get_Random_Range(0, int32_t(count) - 1));
    for (size_t n = 0; n < count; ++n) {
      ConnectionClass* connection = Connections[(start + n) % count];
      ServiceOrder.push_back(connection);
      connection->Service();
      remembered = connection->Get_Handler();
    }
  }
  // One handler is updated per pass, and only if it is connectionless: that of the last connection
  // serviced, or, with no connections, the first one found among the listeners (last first) and
  // then Pending.
  if (remembered != nullptr && remembered->Is_Connectionless()) remembered->Update();
  // Kept until after the service loop, because purging erases from Connections and would shift the
  // entries that loop indexes.
  Purge_Dead_Connections(filter, notice, filter_word, notice_word);
  for (size_t i = DeletePending.size(); i-- > 0;) {
    ConnectionClass* connection = DeletePending[i];
    TCPPacketHandlerClass* stream = Stream_Handler_Of(connection);
    const bool writing = stream != nullptr && stream->Has_Pending_IO();
    // Measured from when the connection joined DeletePending. A stream with no I/O left goes at
    // the next pass; one still busy is given up at the limit.
    const bool timed_out = Since_Ms(connection->Get_Deletion_Time()) >= CONNECTION_MANAGER_DELETE_PENDING_MS;
    if (writing && !timed_out) continue;
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("ConnectionManagerClass::Service -- About to delete a connection in the delete pending list. "
                   "timed_out = %s, Is_Any_Write_Pending() = %s\n",
                   timed_out ? "true" : "false", writing ? "true" : "false");
    }
    DeletePending.erase(DeletePending.begin() + std::ptrdiff_t(i));
    // The filter is not asked again here. A connection that was announced when it left its list is
    // announced a second time, so the notice must cope with seeing the same connection twice.
    if (notice != nullptr) notice(connection, notice_word);
    if (stream != nullptr && stream->Uses_IOCP()) {
      stream->Disconnect();
      // The clock restarts at the disconnect, so the wait on DeleteFinal is counted from here and
      // not from the original removal.
      connection->Set_Deletion_Time(Get_Current_Time());
      DeleteFinal.push_back(connection);
    } else {
      delete connection;
    }
  }
  for (size_t i = DeleteFinal.size(); i-- > 0;) {
    ConnectionClass* connection = DeleteFinal[i];
    // Past this age the connection is deleted whether or not its I/O has ended; Trim_Delete_Final
    // below handles those that drained sooner but are too many.
    if (Since_Ms(connection->Get_Deletion_Time()) > CONNECTION_MANAGER_DELETE_FINAL_MS) {
      DeleteFinal.erase(DeleteFinal.begin() + std::ptrdiff_t(i));
      delete connection;
    }
  }
  Trim_Delete_Final();
  // Comes last so that the places freed by this pass's deletions are open to new connections.
  Sync_Retiring();
}

// Drops one entry of Pending. An index out of range or a filter answering false changes nothing.
// Afterwards the connection may already be deleted, so the caller must not use it.
void ConnectionManagerClass::Remove_Pending_Connection(int32_t index, ConnectionFilter filter,
                                                       ConnectionNotice notice, uintptr_t filter_word,
                                                       uintptr_t notice_word) {
  if (index < 0 || size_t(index) >= Pending.size()) return;
  TCPPacketHandlerClass::Owner_Deadline deadline;
  ConnectionClass* connection = Pending[size_t(index)];
  if (filter != nullptr && !filter(connection, filter_word)) return;
  if (notice != nullptr) notice(connection, notice_word);
  if (Get_Debug_Print_Flag()) Debug_Printf("ConnectionManagerClass::Remove_Pending_Connection - removing connection %d\n", index);
  // Raised before the erase so that the held total errs upwards: with 10 held it reads 11 for a
  // moment, then 10, and never 9, which could admit one connection too many.
  Retiring.fetch_add(1, std::memory_order_acq_rel);  // counted on a delete list until Sync_Retiring
  Erase_Locked(Pending, size_t(index));
  if (TCPPacketHandlerClass* stream = Stream_Handler_Of(connection)) {
    stream->Set_Closing_Socket(true);
    if (stream->Has_Pending_IO()) {
      // A connection listed twice would be deleted twice, hence the search before it joins.
      if (std::find(DeletePending.begin(), DeletePending.end(), connection) == DeletePending.end()) {
        connection->Set_Deletion_Time(Get_Current_Time());
        DeletePending.push_back(connection);
      }
      Sync_Retiring();
      return;
    }
  }
  Delayed_Delete(connection);
  Sync_Retiring();
}

// The connection must already be off the other lists. A completion stream is disconnected and
// parked, since its completions may still arrive; anything else is deleted at once. Trimming may
// delete parked entries too, so the pointer is not to be used after this call.
void ConnectionManagerClass::Delayed_Delete(ConnectionClass* connection) {
  if (Is_Completion_Stream(connection)) {
    Stream_Handler_Of(connection)->Disconnect();
    connection->Set_Deletion_Time(Get_Current_Time());
    DeleteFinal.push_back(connection);
    Trim_Delete_Final();
    return;
  }
  delete connection;
}

// Acts only on entries of Connections; a pending or unknown pointer is ignored. Neither filter nor
// notice is involved, so a caller who wants them, as Purge_Dead_Connections does, must call them
// first.
void ConnectionManagerClass::Delete_Connection(ConnectionClass* connection) {
  auto found = std::find(Connections.begin(), Connections.end(), connection);
  if (found == Connections.end()) return;
  TCPPacketHandlerClass::Owner_Deadline deadline;
  Retiring.fetch_add(1, std::memory_order_acq_rel);  // counted on a delete list until Sync_Retiring
  Erase_Locked(Connections, size_t(found - Connections.begin()));
  TCPPacketHandlerClass* stream = Stream_Handler_Of(connection);
  if (stream != nullptr && stream->Has_Pending_IO()) {
    if (std::find(DeletePending.begin(), DeletePending.end(), connection) == DeletePending.end()) {
      connection->Set_Deletion_Time(Get_Current_Time());
      DeletePending.push_back(connection);
    }
    Sync_Retiring();
    return;
  }
  Delayed_Delete(connection);
  Sync_Retiring();
}

// The manager owns the connection once this answers true, and will delete it. Neither the
// connection limit nor the new-connection callback applies here; null and duplicates on
// Connections are refused.
bool ConnectionManagerClass::Add_Connection(ConnectionClass* connection) {
  if (connection == nullptr || std::find(Connections.begin(), Connections.end(), connection) != Connections.end()) {
    return false;
  }
  Push_Locked(Connections, connection);
  return true;
}

// Removes closed or unreachable streams once the purge delay has passed since their end time.
// Datagram connections and those with no end time are left for Delete_Connection. The walk is
// backwards because Delete_Connection erases entry i.
void ConnectionManagerClass::Purge_Dead_Connections(ConnectionFilter filter, ConnectionNotice notice,
                                                    uintptr_t filter_word, uintptr_t notice_word) {
  for (size_t i = Connections.size(); i-- > 0;) {
    ConnectionClass* connection = Connections[i];
    if (!connection->Is_Disconnected() || !connection->Is_TCP() || connection->Get_End_Time() == KW_TIME_ZERO) continue;
    if (Since_Ms(connection->Get_End_Time()) <= CONNECTION_MANAGER_PURGE_DELAY_MS) continue;
    if (filter != nullptr && !filter(connection, filter_word)) continue;
    if (notice != nullptr) notice(connection, notice_word);
    Delete_Connection(connection);
  }
}

// Deletes connections and listeners without filter or notice, but leaves the handler and both
// delete lists alone; Stop deals with those.
void ConnectionManagerClass::Reset() {
  // Each stream deleted below may wait on its peer (its queue's drain, its close's
  // linger): together they wait the owner's wait total once.
  TCPPacketHandlerClass::Owner_Deadline deadline;
  // The lists are emptied under the lock and deleted outside it, since a deletion may wait on its
  // peer and the receiving thread may need the lock meanwhile. Requests accepted before the
  // listeners go still land in Handoff, which is why it is cleared last.
  std::vector<ConnectionClass*> connections;
  std::vector<ConnectionClass*> pending;
  {
    std::lock_guard<std::mutex> lock(ListLock);
    connections.swap(Connections);
    pending.swap(Pending);
  }
  for (size_t i = connections.size(); i-- > 0;) delete connections[i];
  for (size_t i = pending.size(); i-- > 0;) delete pending[i];
  Remove_Listeners(nullptr);
  // No listener is left to hand anything over: what it handed off goes too.
  std::vector<HandoffEntry> handoff;
  {
    std::lock_guard<std::mutex> lock(ListLock);
    handoff.swap(Handoff);
  }
  for (size_t i = handoff.size(); i-- > 0;) delete handoff[i].Connection;
}

// Safe to repeat: a second call finds empty lists and a null handler. Start can be called again
// afterwards.
void ConnectionManagerClass::Stop() {
  TCPPacketHandlerClass::Owner_Deadline deadline;  // for Reset and the delete lists together
  Reset();
  // Removed streams still draining use the handler's port and pool: they go first.
  for (ConnectionClass* connection : DeletePending) delete connection;
  for (ConnectionClass* connection : DeleteFinal) delete connection;
  DeletePending.clear();
  DeleteFinal.clear();
  Sync_Retiring();
  // Last, because a handler must outlive every connection using it. A borrowed handler is only
  // forgotten.
  if (OwnsHandler) delete Handler;
  Handler = nullptr;
  OwnsHandler = false;
}

// Null removes every listener, otherwise only those on the given handler. Connections already
// accepted are not touched.
void ConnectionManagerClass::Remove_Listeners(PacketHandlerClass* handler) {
  for (size_t i = Listeners.size(); i-- > 0;) {
    ConnectionClass* listener = Listeners[i];
    if (handler != nullptr && listener->Get_Handler() != handler) continue;
    listener->End_Listening();
    Listeners.erase(Listeners.begin() + std::ptrdiff_t(i));
    delete listener;
  }
}

// Visits only peers now connected, and takes matching packets until none is handed out.
void ConnectionManagerClass::Discard_Queued_Packets(const BitPatternClass& pattern) {
  for (ConnectionClass* connection : Connections) {
    if (!connection->Is_Connected()) continue;
    // A packet handed out is one the handler's pool holds.
    while (PacketClass* packet = connection->Get_Queued_Packet(&pattern)) {
      connection->Get_Handler()->Get_Pool()->Release_Packet(packet);
    }
  }
}

// The port of the first listener's handler, or 0 without one.
uint16_t ConnectionManagerClass::Get_Listen_Port() const {
  if (Listeners.empty() || Listeners.front()->Get_Handler() == nullptr) return 0;
  return Listeners.front()->Get_Handler()->Get_Port();
}

// Null stands for the manager's own handler, as it does in Listen.
bool ConnectionManagerClass::Has_Listener_On(PacketHandlerClass* handler) const {
  if (handler == nullptr) handler = Handler;
  return std::any_of(Listeners.begin(), Listeners.end(),
                     [&](const ConnectionClass* listener) { return listener->Get_Handler() == handler; });
}

// Searches Connections in any state, so a closed connection is found until it is removed. Callers
// that need a live one check Is_Connected, as Is_Connected_To does.
ConnectionClass* ConnectionManagerClass::Find_Connection(const IPAddressClass& address) const {
  for (ConnectionClass* connection : Connections) {
    if (*connection->Get_Remote_Address() == address) return connection;
  }
  return nullptr;
}

// Accepted connections still in Handoff are not found until Service has moved them to Pending.
ConnectionClass* ConnectionManagerClass::Find_Pending_Connection(const IPAddressClass& address) const {
  for (ConnectionClass* connection : Pending) {
    if (*connection->Get_Remote_Address() == address) return connection;
  }
  return nullptr;
}

// IDs start at -1, so asking for -1 gives the first connection that has not been assigned one.
ConnectionClass* ConnectionManagerClass::Find_Connection_By_ID(int32_t id) const {
  for (ConnectionClass* connection : Connections) {
    if (connection->Get_ID() == id) return connection;
  }
  return nullptr;
}

// Ignores letter case and returns the first match; connections without a peer name are passed
// over.
ConnectionClass* ConnectionManagerClass::Find_Connection_By_Name(const char* name) const {
  if (name == nullptr) return nullptr;
  for (ConnectionClass* connection : Connections) {
    const char* peer = connection->Get_Peer_Name();
    if (peer != nullptr && strcasecmp(peer, name) == 0) return connection;
  }
  return nullptr;
}

bool ConnectionManagerClass::Is_Connected_To(const IPAddressClass& address) const {
  const ConnectionClass* connection = Find_Connection(address);
  return connection != nullptr && connection->Is_Connected();
}

bool ConnectionManagerClass::Is_Timed_Out(const IPAddressClass& address) const {
  const ConnectionClass* connection = Find_Connection(address);
  return connection != nullptr && connection->Is_Timed_Out();
}

// Change since the previous call: totals of 10 and then 14 give 4. The total covers present
// connections only, so the result is negative when one with many resends has left.
int32_t ConnectionManagerClass::Get_Resends_Delta() {
  int64_t total = 0;
  for (const ConnectionClass* connection : Connections) total += connection->Get_Total_Resends();
  const int64_t delta = total - LastResends;
  LastResends = total;
  return int32_t(delta);
}

int32_t ConnectionManagerClass::Get_Would_Block_Delta() {
  int64_t total = 0;
  for (const ConnectionClass* connection : Connections) {
    if (connection->Get_Handler() != nullptr) total += connection->Get_Handler()->Get_Would_Block_Count();
  }
  const int64_t delta = total - LastWouldBlocks;
  LastWouldBlocks = total;
  return int32_t(delta);
}

namespace {

// Unknown figures are left out of both sum and count: 2, unknown and 4 give 6 / 2 = 3. With
// nothing to average the result is 0, which avoids dividing by zero.
template <class Value>
float Mean_Over_Connected(const std::vector<ConnectionClass*>& list, Value value) {
  float sum = 0.0f;
  int32_t count = 0;
  for (const ConnectionClass* connection : list) {
    if (!connection->Is_Connected()) continue;
    const float figure = value(connection);
    if (std::isnan(figure)) continue;  // unknown
    sum += figure;
    ++count;
  }
  return count != 0 ? sum / float(count) : 0.0f;
}

// Starts from 0, so the result is 0 when no connected peer has a known figure as well as when none
// has losses.
template <class Value>
float Max_Over_Connected(const std::vector<ConnectionClass*>& list, Value value) {
  float largest = 0.0f;
  for (const ConnectionClass* connection : list) {
    const float figure = connection->Is_Connected() ? value(connection) : 0.0f;
    if (!std::isnan(figure)) largest = std::max(largest, figure);  // unknown figures are left out
  }
  return largest;
}

}  // namespace

float ConnectionManagerClass::Get_Average_Loss() const {
  return Mean_Over_Connected(Connections, [](const ConnectionClass* c) { return c->Get_Loss_Percent(); });
}
float ConnectionManagerClass::Get_Average_Peer_Loss() const {
  return Mean_Over_Connected(Connections, [](const ConnectionClass* c) { return c->Get_Peer_Loss_Percent(); });
}
float ConnectionManagerClass::Get_Max_Loss() const {
  return Max_Over_Connected(Connections, [](const ConnectionClass* c) { return c->Get_Loss_Percent(); });
}
float ConnectionManagerClass::Get_Max_Peer_Loss() const {
  return Max_Over_Connected(Connections, [](const ConnectionClass* c) { return c->Get_Peer_Loss_Percent(); });
}

// The same time is passed to each handler, so the loads added together are taken for one moment.
// Connections without a handler add nothing.
float ConnectionManagerClass::Get_Thread_Time(const KWTimeType& now) const {
  float total = 0.0f;
  for (const ConnectionClass* connection : Connections) {
    if (PacketHandlerClass* handler = connection->Get_Handler()) total += handler->Get_CPU_Load(now);
  }
  return total;
}

// Reaches only the entries of Connections at this moment; pending and later connections keep their
// own setting.
void ConnectionManagerClass::Enable_Compression(bool on) {
  for (ConnectionClass* connection : Connections) connection->Enable_Compression(on);
}
