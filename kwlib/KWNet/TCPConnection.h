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
// handler that adopts the listening socket. A socket the callback refuses is closed.
//
// Hooks: process-wide, null unless the host program sets them; called on the thread that
// runs Service.
//
// Threads: as ConnectionClass.
#pragma once

#include <cstdint>

#include "KWNet/Connection.h"

class TCPPacketHandlerClass;
class TCPConnectionClass;

using TCPConnectionHook = void (*)(TCPConnectionClass* connection);

inline constexpr int32_t TCP_CONNECTION_DEFAULT_MTU = 1400;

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
  TCPPacketHandlerClass* Get_Stream_Handler() const;

  static void Set_Connected_Hook(TCPConnectionHook hook);
  static void Set_Disconnected_Hook(TCPConnectionHook hook);
  static void Set_Accepted_Hook(TCPConnectionHook hook);

 private:
  void Service_Listening();
  void Accept_Completion_Mode(TCPPacketHandlerClass* listener);
  void Accept_Event_Mode(TCPPacketHandlerClass* listener);
  void Service_Connecting();
  void Service_Connected();

  int32_t ReconnectCount = 0;
};
