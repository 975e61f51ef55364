// TCPConnectionClass: a ConnectionClass over a TCPPacketHandlerClass stream.
//
// The stream gives order and reliability, so the sequencer runs in stream mode and there
// is no request/response exchange: a connector is connected (state 4) once its socket
// connects, and fails (state 5) when the connect is refused; a listener accepts sockets
// and asks its acceptance callback (TCP flag set, the peer named "a.b.c.d ; port") for a
// connection to hand each one to. A stream that closes moves a connected connection to
// state 6 with its end time set (the manager purges it 20 s later).
//
// Listening: on a handler in completion mode, every accepted socket gets a handler of
// its own registered on the listener's port. On an event-mode handler the accepted
// stream takes over the listener's handler and the listener goes on listening on a new
// handler that adopts the listening socket; that handler (the next accepted stream's)
// has no thread of its own, so its connection's Service pumps it. A socket the callback
// refuses is closed.
// Peers that connect faster than the owner services must not grow what waits for it,
// nor make one Service take longer the longer the owner was away: one Service hands at
// most TCP_MAX_ACCEPTS_PER_SERVICE sockets to connections and looks at most at
// TCP_MAX_ACCEPT_CHECKS_PER_SERVICE, in both modes (event mode accepts that many in one
// Service when they wait). A socket whose peer is already gone (reset, or closed
// without sending a byte) is closed at once without asking the callback (counted,
// Get_Gone_Socket_Count). In completion mode at most TCP_MAX_PENDING_ACCEPTS
// (TCPPacketHandler.h) accepted sockets wait for a Service: the listener's thread closes
// the oldest unserved as it accepts past that (counted, Get_Shed_Socket_Count).
//
// Hooks: process-wide, null unless the host program sets them; called on the thread that
// runs Service.
//
// Threads: as ConnectionClass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KWNet/Connection.h"

class TCPPacketHandlerClass;
struct TCPAcceptedSocket;
class TCPConnectionClass;

using TCPConnectionHook = void (*)(TCPConnectionClass* connection);

inline constexpr int32_t TCP_CONNECTION_DEFAULT_MTU = 1400;
// Accepted sockets one Service hands to connections.
inline constexpr uint32_t TCP_MAX_ACCEPTS_PER_SERVICE = 32;
// Accepted sockets one Service looks at, those of gone peers included.
inline constexpr uint32_t TCP_MAX_ACCEPT_CHECKS_PER_SERVICE = 256;
// Packets made for the pool of the handler an event-mode listener goes on with.
inline constexpr int32_t TCP_LISTENER_POOL_PACKETS = 16;

class TCPConnectionClass : public ConnectionClass {
 public:
  TCPConnectionClass() = default;
  ~TCPConnectionClass() override = default;

  bool Listen(const char* own_name, ConnectionAcceptCallback callback, uintptr_t user, PacketHandlerClass* handler,
              uint16_t port) override;
  bool Connect(const IPAddressClass& address, const char* own_name, PacketHandlerClass* handler, uint16_t port,
               const char* peer_name, const PacketHandlerParams* params) override;
  void End_Listening() override {}
  void Start_MTU_Probe() override {}
  void Service() override;
  bool Is_TCP() const override { return true; }
  int32_t Get_MTU() const override;
  void On_Send_Failure() override { Check_Disconnect(); }
  virtual bool Reconnect();
  void Check_Disconnect();

  int32_t Get_Reconnect_Count() const { return ReconnectCount; }
  // Accepted sockets this listener's handler closed unserved because too many waited.
  uint32_t Get_Shed_Socket_Count() const;
  // Accepted sockets this listener closed at once because their peer was gone.
  uint32_t Get_Gone_Socket_Count() const { return GoneSockets; }
  TCPPacketHandlerClass* Get_Stream_Handler() const;

  static void Set_Connected_Hook(TCPConnectionHook hook);
  static void Set_Disconnected_Hook(TCPConnectionHook hook);
  static void Set_Accepted_Hook(TCPConnectionHook hook);

 private:
  void Service_Listening();
  void Accept_Completion_Mode(TCPPacketHandlerClass* listener);
  // What one event-mode accept did: nothing (or the listener cannot go on), handed a
  // socket to the callback, or closed one whose peer was gone.
  enum class EventAccept { NONE, HANDED, GONE };
  void Accept_Event_Mode();
  EventAccept Accept_One_Event_Mode(TCPPacketHandlerClass* listener);
  void Service_Connecting();
  void Service_Connected();

  int32_t ReconnectCount = 0;
  uint32_t GoneSockets = 0;
};
