// ConnectionManagerClass: the connections of a process over one packet handler.
//
// Keeps the listeners, the pending connections (outgoing attempts and accepted peers not
// yet established), the established connections, and removed stream connections whose
// handler still drains (delete-pending: while writes are pending, at most 120 s;
// delete-final: disconnected completion-mode handlers, 300 s for their last
// completions). Service drives them all from the owner's loop: listeners and pending
// connections first, then the established ones once each in a rotating order that
// starts at a random index (RandomClass::Get_Global), then the purge of stream
// connections closed more than 20 s ago, then the two delete lists.
//
// The accept filter (connection, word) may veto the removal of a failed or dead
// connection for now; the removal notice (connection, word) is called just before one is
// removed. Both may be null. Connection requests from an address with a pending or
// established connection are refused, and so are all requests while
// CONNECTION_MANAGER_MAX_UNESTABLISHED connections are handed off or pending: every new
// source address of a request makes a connection, so a peer choosing ports would
// otherwise grow the lists (on the receiving thread, while the owner is away) without
// bound. A refused peer repeats its request and comes in once attempts have connected
// or timed out (counted, Get_Refused_Request_Count). Requests are refused the same way
// while the manager holds CONNECTION_MANAGER_MAX_CONNECTIONS connections in all (handed
// off, pending, established, delete-pending, and delete-final while still draining):
// established peers that stay and send nothing would otherwise cost each a connection's
// buffers until the descriptors run out. A departed peer's place is free once its
// connection is purged and nothing of it is pending; the drained delete-final
// connections kept meanwhile are at most CONNECTION_MANAGER_MAX_DRAINED_KEPT. A refused TCP peer's stream is closed at once. Connect_To counts against the
// same total: past it, it gives false before anything is made or sent (counted,
// Get_Refused_Connect_Count). With public addresses disallowed
// (Set_Connection_Public_Addresses_Allowed), Connect_To refuses every address but
// 127.0.0.1 and the private ranges before anything is sent.
//
// Ownership: the manager owns every connection in its lists and, when Start made it, its
// handler. Its listeners use the handler given to Listen or the manager's, so a listener
// removed (Remove_Listeners) leaves the connections it accepted serving; a listener that
// made a handler of its own (the manager has none) shares it with them (Connection.h).
// Threads: one owner thread calls every method except Acceptance_Callback,
// which a listener calls on its handler's receiving thread. An accepted connection goes
// into a hand-off list (under ListLock) and Service moves it to the pending list once
// its listener has finished setting it up (its state has left "constructed"); the
// callback's duplicate check reads the hand-off, pending and established lists under
// the same lock, which the owner takes for every change to them. Connections' packet
// callbacks run on handler threads and touch only their own connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWNet/Connection.h"

class PacketHandlerClass;
struct PacketHandlerParams;

using ConnectionFilter = bool (*)(ConnectionClass* connection, uintptr_t word);
using ConnectionNotice = void (*)(ConnectionClass* connection, uintptr_t word);
using NewConnectionCallback = void (*)(ConnectionClass* connection, uintptr_t word);

// Connections not yet established (handed off and pending together) past which
// connection requests are refused.
inline constexpr size_t CONNECTION_MANAGER_MAX_UNESTABLISHED = 256;
// Connections of every list together (handed off, pending, established, delete-pending,
// delete-final) past which connection requests and Connect_To are refused. An accepted stream costs
// about 100 KB of buffers and a descriptor: the bound keeps a flood of idle peers near
// 100 MiB, and stays within a descriptor limit of a few thousand with room for the
// process's other files; a game process serves far fewer peers.
inline constexpr size_t CONNECTION_MANAGER_MAX_CONNECTIONS = 1024;
inline constexpr uint64_t CONNECTION_MANAGER_PURGE_DELAY_MS = 20000;
inline constexpr uint64_t CONNECTION_MANAGER_DELETE_PENDING_MS = 120000;
inline constexpr uint64_t CONNECTION_MANAGER_DELETE_FINAL_MS = 299999;
// Delete-final connections whose drain has ended (nothing of them pending) that the
// manager keeps for the rest of their time; past it the oldest go at once. Such a
// connection holds no descriptor and no place in CONNECTION_MANAGER_MAX_CONNECTIONS, only
// its buffers (about 100 KB): together at most about 6.4 MB, whatever the churn.
inline constexpr size_t CONNECTION_MANAGER_MAX_DRAINED_KEPT = 64;

class ConnectionManagerClass {
 public:
  ConnectionManagerClass() = default;
  ~ConnectionManagerClass();
  ConnectionManagerClass(const ConnectionManagerClass&) = delete;
  ConnectionManagerClass& operator=(const ConnectionManagerClass&) = delete;

  // A Start on a started manager stops it first (as Stop does), so a second Start, with or
  // without a Stop between, serves as the first did; the handler the manager made is
  // refused as the new one (false, the manager left as it was), since the stop deletes it.
  // Ending a listener disconnects its handler: a handler the caller lends again after a
  // Stop or a Reset is opened again (Init) by the caller first.
  bool Start(const char* name, PacketHandlerClass* handler, uint16_t port, bool tcp, const PacketHandlerParams* params);
  void Set_Name(const char* name);
  bool Listen(PacketHandlerClass* handler, ConnectionClass* connection, ConnectionAcceptCallback callback,
              uintptr_t user, bool tcp);
  bool Connect_To(const IPAddressClass* address, PacketHandlerClass* handler, const char* peer_name, bool tcp,
                  const PacketHandlerParams* params);
  static ConnectionClass* Acceptance_Callback(const IPAddressClass& address, const char* name, bool tcp,
                                              uint16_t port, uint16_t* redirect, uintptr_t user);
  void Service(ConnectionFilter filter, ConnectionNotice notice, uintptr_t filter_word, uintptr_t notice_word);
  void Reset();
  // Reset, then the delete lists' connections (they may use the handler's completion
  // port and pool), then the handler when the manager made it. The destructor stops.
  void Stop();
  void Remove_Listeners(PacketHandlerClass* handler);
  void Remove_Pending_Connection(int32_t index, ConnectionFilter filter, ConnectionNotice notice,
                                 uintptr_t filter_word, uintptr_t notice_word);
  void Delete_Connection(ConnectionClass* connection);
  bool Add_Connection(ConnectionClass* connection);
  void Purge_Dead_Connections(ConnectionFilter filter, ConnectionNotice notice, uintptr_t filter_word,
                              uintptr_t notice_word);
  void Discard_Queued_Packets(const BitPatternClass& pattern);

  uint16_t Get_Listen_Port() const;
  bool Has_Listener_On(PacketHandlerClass* handler) const;
  ConnectionClass* Find_Connection(const IPAddressClass& address) const;
  ConnectionClass* Find_Pending_Connection(const IPAddressClass& address) const;
  ConnectionClass* Find_Connection_By_ID(int32_t id) const;
  ConnectionClass* Find_Connection_By_Name(const char* name) const;
  bool Is_Connected_To(const IPAddressClass& address) const;
  bool Is_Timed_Out(const IPAddressClass& address) const;
  int32_t Get_Resends_Delta();
  int32_t Get_Would_Block_Delta();
  float Get_Average_Loss() const;
  float Get_Average_Peer_Loss() const;
  float Get_Max_Loss() const;
  float Get_Max_Peer_Loss() const;
  float Get_Thread_Time(const KWTimeType& now) const;
  void Enable_Compression(bool on);

  void Set_New_Connection_Callback(NewConnectionCallback callback, uintptr_t word) {
    NewConnection = callback;
    NewConnectionWord = word;
  }
  PacketHandlerClass* Get_Handler() const { return Handler; }
  bool Owns_Handler() const { return OwnsHandler; }
  void Clear_Handler() {
    Handler = nullptr;
    OwnsHandler = false;
  }
  const std::string& Get_Name() const { return Name; }
  const std::vector<ConnectionClass*>& Get_Connections() const { return Connections; }
  const std::vector<ConnectionClass*>& Get_Pending() const { return Pending; }
  const std::vector<ConnectionClass*>& Get_Delete_Pending() const { return DeletePending; }
  const std::vector<ConnectionClass*>& Get_Delete_Final() const { return DeleteFinal; }
  const std::vector<ConnectionClass*>& Get_Listeners() const { return Listeners; }
  // Accepted connections not yet handed to the pending list.
  size_t Get_Handoff_Count() const;
  // Connection requests refused because CONNECTION_MANAGER_MAX_UNESTABLISHED waited or
  // CONNECTION_MANAGER_MAX_CONNECTIONS were held.
  uint64_t Get_Refused_Request_Count() const { return RefusedRequests.load(std::memory_order_relaxed); }
  // Connect_To calls refused because CONNECTION_MANAGER_MAX_CONNECTIONS were held.
  uint64_t Get_Refused_Connect_Count() const { return RefusedConnects.load(std::memory_order_relaxed); }
  // The established connections in the order the last Service visited them.
  const std::vector<ConnectionClass*>& Get_Last_Service_Order() const { return ServiceOrder; }

 private:
  void Delayed_Delete(ConnectionClass* connection);
  void Call_New_Connection(ConnectionClass* connection);
  // Moves accepted connections whose listener has finished with them to the pending list.
  void Drain_Handoff();
  // Connections held in all, with one Connect_To still connecting (ListLock held).
  size_t Held_Locked() const;
  // Whether a connection of `address` is established, pending or handed off (ListLock held).
  bool Is_Known_Address(const IPAddressClass& address) const;
  // Stores what the delete lists hold against the total for Acceptance_Callback, after a
  // change to them: delete-pending connections, and delete-final ones still draining.
  void Sync_Retiring();
  // Deletes the oldest drained delete-final connections past
  // CONNECTION_MANAGER_MAX_DRAINED_KEPT.
  void Trim_Delete_Final();
  // Changes to Connections and Pending (their owner's side) under ListLock.
  void Erase_Locked(std::vector<ConnectionClass*>& list, size_t index);
  void Push_Locked(std::vector<ConnectionClass*>& list, ConnectionClass* connection);

  struct HandoffEntry {
    ConnectionClass* Connection;
    IPAddressClass Address;
  };

  std::vector<ConnectionClass*> Connections;
  std::vector<ConnectionClass*> Pending;
  std::vector<ConnectionClass*> DeletePending;
  std::vector<ConnectionClass*> DeleteFinal;
  PacketHandlerClass* Handler = nullptr;
  std::string Name;
  bool OwnsHandler = false;
  std::vector<ConnectionClass*> Listeners;
  NewConnectionCallback NewConnection = nullptr;
  uintptr_t NewConnectionWord = 0;
  uint16_t ListenPort = 0;
  int64_t LastResends = 0;
  int64_t LastWouldBlocks = 0;
  std::vector<ConnectionClass*> ServiceOrder;
  mutable std::mutex ListLock;
  std::vector<HandoffEntry> Handoff;
  std::atomic<uint64_t> RefusedRequests{0};
  std::atomic<uint64_t> RefusedConnects{0};
  // Connect_To calls between their check of the total and their push (ListLock).
  size_t Connecting = 0;
  // What the delete lists hold against the total, as the receiving thread counts it: never
  // below the truth (raised before a connection leaves Connections or Pending for them).
  std::atomic<size_t> Retiring{0};
};
