#include "KWNet/TCPConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "KWNet/TCPPacketHandler.h"
#include "platform/Messages.h"

namespace {

std::atomic<TCPConnectionHook> Connected_Hook{nullptr};
std::atomic<TCPConnectionHook> Disconnected_Hook{nullptr};
std::atomic<TCPConnectionHook> Accepted_Hook{nullptr};

constexpr int32_t ACCEPTED_RECEIVE_BUFFER = 0x8000;
constexpr int32_t ACCEPTED_SEND_BUFFER = 8192;
constexpr int32_t ACCEPTED_PACKET_SIZE = 1500;

void Run_Hook(const std::atomic<TCPConnectionHook>& hook, TCPConnectionClass* connection) {
  if (TCPConnectionHook function = hook.load()) function(connection);
}

// "a.b.c.d ; port"
std::string Peer_Name(const IPAddressClass& address) {
  const uint32_t ip = address.Get_Address();
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d ; %u", int(ip >> 24), int((ip >> 16) & 0xFF), int((ip >> 8) & 0xFF),
                int(ip & 0xFF), unsigned(address.Get_Port()));
  return text;
}

// A peer that reset the stream, or closed it without sending a byte, has nothing to be
// served. One that sent bytes and then closed its side is kept: it may wait for an answer.
bool Peer_Is_Gone(int fd) {
  pollfd entry{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&entry, 1, 0) <= 0) return false;
  if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  if ((entry.revents & POLLRDHUP) == 0) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

TCPPacketHandlerClass* New_Stream_Handler(const PacketHandlerParams& params) {
  auto handler = std::make_unique<TCPPacketHandlerClass>("TCP PacketHandler Thread");
  if (!handler->Init(params)) return nullptr;
  return handler.release();
}

}  // namespace

void TCPConnectionClass::Set_Connected_Hook(TCPConnectionHook hook) { Connected_Hook = hook; }
void TCPConnectionClass::Set_Disconnected_Hook(TCPConnectionHook hook) { Disconnected_Hook = hook; }
void TCPConnectionClass::Set_Accepted_Hook(TCPConnectionHook hook) { Accepted_Hook = hook; }

TCPPacketHandlerClass* TCPConnectionClass::Get_Stream_Handler() const {
  return dynamic_cast<TCPPacketHandlerClass*>(Handler);
}

int32_t TCPConnectionClass::Get_MTU() const {
  if (MTU != 0) return MTU;
  return Handler != nullptr ? Handler->Get_MTU() : TCP_CONNECTION_DEFAULT_MTU;
}

bool TCPConnectionClass::Connect(const IPAddressClass& address, const char* own_name, PacketHandlerClass* handler,
                                 uint16_t port, const char* peer_name, const PacketHandlerParams* params) {
  if (own_name == nullptr) return false;
  if (handler == nullptr) {
    if (Get_Debug_Print_Flag()) Debug_Printf("ConnectionClass::Connect - Creating packet handler\n");
    PacketHandlerParams block = params != nullptr ? *params : PacketHandlerParams();
    block.Port = port;
    handler = New_Stream_Handler(block);
    if (handler == nullptr) return false;
    OwnsHandler = true;
  }
  auto* stream = dynamic_cast<TCPPacketHandlerClass*>(handler);
  if (stream == nullptr) return false;  // a datagram handler cannot carry a stream
  Begin_Connect(handler, address, own_name, peer_name);
  ReconnectCount = 0;
  stream->Set_Remote_Address(address);
  Make_Sequencer(true);
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("ConnectionClass::Connect -- Initiating connection to %s\n", address.As_String());
  }
  return stream->TCP_Connect(address);
}

bool TCPConnectionClass::Listen(const char* own_name, ConnectionAcceptCallback callback, uintptr_t user,
                                PacketHandlerClass* handler, uint16_t port) {
  bool created = false;
  if (handler == nullptr) {
    auto made = std::make_unique<TCPPacketHandlerClass>("TCP PacketHandler Thread");
    if (!made->Init(port, false, true, nullptr)) return false;
    handler = made.release();
    created = true;
  }
  auto* stream = dynamic_cast<TCPPacketHandlerClass*>(handler);
  // Each accepted stream gets a handler with this receive buffer: let the handshake
  // size its window by it.
  if (stream != nullptr && stream->Uses_IOCP() && !stream->Is_Listening()) {
    stream->Set_Accepted_Receive_Buffer(ACCEPTED_RECEIVE_BUFFER);
  }
  if (stream == nullptr || !stream->Listen()) {
    if (created) delete handler;
    return false;
  }
  if (created) OwnsHandler = true;
  AcceptCallback = callback;
  AcceptUser = user;
  Listening = true;
  OwnName = own_name != nullptr ? own_name : "";
  handler->Add_Packet_Callback(&Packet_Callback, reinterpret_cast<uintptr_t>(this));
  Handler = handler;
  State = CONNECTION_STATE_LISTENING;
  return true;
}

void TCPConnectionClass::Service() {
  switch (State) {
    case CONNECTION_STATE_LISTENING:
      Service_Listening();
      break;
    case CONNECTION_STATE_CONNECTING:
      Service_Connecting();
      break;
    case CONNECTION_STATE_CONNECTED:
      Service_Connected();
      break;
    default:
      break;
  }
}

void TCPConnectionClass::Service_Listening() {
  TCPPacketHandlerClass* listener = Get_Stream_Handler();
  if (listener == nullptr) return;
  if (listener->Uses_IOCP()) {
    Accept_Completion_Mode(listener);
  } else {
    Accept_Event_Mode();
  }
}

void TCPConnectionClass::Accept_Completion_Mode(TCPPacketHandlerClass* listener) {
  CriticalSectionLockClass lock(listener->Get_Accept_Lock());
  std::vector<TCPAcceptedSocket>& list = listener->Get_Accepted_Sockets();
  size_t processed = 0;
  uint32_t handed = 0;
  for (; processed < list.size() && processed < TCP_MAX_ACCEPT_CHECKS_PER_SERVICE &&
         handed < TCP_MAX_ACCEPTS_PER_SERVICE;
       ++processed) {
    TCPAcceptedSocket entry = list[processed];
    if (Peer_Is_Gone(entry.Socket)) {
      close(entry.Socket);
      ++GoneSockets;
      continue;
    }
    ++handed;
    const std::string name = Peer_Name(entry.Address);
    uint16_t redirect = 0;
    ConnectionClass* made = AcceptCallback != nullptr ? AcceptCallback(entry.Address, name.c_str(), true,
                                                                        listener->Get_Port(), &redirect, AcceptUser)
                                                      : nullptr;
    auto* accepted = dynamic_cast<TCPConnectionClass*>(made);
    if (accepted == nullptr) {
      // Refused: nobody will serve this peer, so it must see the stream end.
      close(entry.Socket);
      continue;
    }
    PacketHandlerParams block = listener->Get_Params() != nullptr ? *listener->Get_Params() : PacketHandlerParams();
    block.Pool = listener->Get_Pool();
    block.Reserved2 = &entry.Socket;
    block.ReceiveBuffer = ACCEPTED_RECEIVE_BUFFER;
    block.SendBuffer = ACCEPTED_SEND_BUFFER;
    block.MTU = TCP_CONNECTION_DEFAULT_MTU;
    block.PacketSize = ACCEPTED_PACKET_SIZE;
    block.Port = entry.Address.Get_Port();
    block.UseIOCP = 1;
    block.OwnCompletionPort = 0;
    block.Threaded = 0;  // the listener's workers serve it; its own Service would only sleep
    TCPPacketHandlerClass* handler = New_Stream_Handler(block);
    if (handler == nullptr) {
      // Nothing can serve this stream: its peer sees the end and the connection made
      // for it fails, so its owner drops it. The rest of the list waits for the next
      // Service.
      close(entry.Socket);
      accepted->PeerName = name;
      accepted->HasPeerName = true;
      accepted->RemoteAddress = entry.Address;
      accepted->State = CONNECTION_STATE_FAILED;
      ++processed;
      break;
    }
    handler->Set_Owner_Connection(accepted);
    accepted->OwnsHandler = true;
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("TCPConnectionClass::Service -- Connection established to %s - %s\n", entry.Address.As_String(),
                   name.c_str());
    }
    Set_Up_Accepted(accepted, name.c_str(), handler, entry.Address, true);
    handler->Set_Remote_Address(entry.Address);
    handler->Set_Connected(true);
    handler->Set_Port(listener->Get_Port());
    handler->Set_Listener(listener);
    Run_Hook(Accepted_Hook, accepted);
    handler->Register_With_IOCP(listener);
  }
  list.erase(list.begin(), list.begin() + std::ptrdiff_t(processed));
}

void TCPConnectionClass::Accept_Event_Mode() {
  // One accept per pass cannot keep pace with peers that connect faster than the owner
  // passes: take what is waiting, up to the bounds.
  uint32_t handed = 0;
  for (uint32_t checked = 0; checked < TCP_MAX_ACCEPT_CHECKS_PER_SERVICE && handed < TCP_MAX_ACCEPTS_PER_SERVICE &&
                             State == CONNECTION_STATE_LISTENING;
       ++checked) {
    TCPPacketHandlerClass* listener = Get_Stream_Handler();
    if (listener == nullptr) return;
    const EventAccept result = Accept_One_Event_Mode(listener);
    if (result == EventAccept::NONE) return;
    if (result == EventAccept::HANDED) ++handed;
  }
}

TCPConnectionClass::EventAccept TCPConnectionClass::Accept_One_Event_Mode(TCPPacketHandlerClass* listener) {
  IPAddressClass address;
  const int listening = listener->Check_For_Accept(address);
  if (listening < 0) return EventAccept::NONE;
  if (Peer_Is_Gone(listener->Get_Socket())) {
    listener->Restore_Listening_Socket(listening);
    ++GoneSockets;
    return EventAccept::GONE;
  }
  const std::string name = Peer_Name(address);
  uint16_t redirect = 0;
  ConnectionClass* made = AcceptCallback != nullptr
                              ? AcceptCallback(address, name.c_str(), true, listener->Get_Port(), &redirect, AcceptUser)
                              : nullptr;
  auto* accepted = dynamic_cast<TCPConnectionClass*>(made);
  if (accepted == nullptr) {
    // Refused: close the accepted stream and listen on as before.
    listener->Restore_Listening_Socket(listening);
    return EventAccept::HANDED;
  }
  // The accepted stream keeps the listener's handler.
  accepted->OwnsHandler = OwnsHandler;
  listener->Remove_Packet_Callback(&Packet_Callback, reinterpret_cast<uintptr_t>(this));
  Set_Up_Accepted(accepted, name.c_str(), listener, address, true);
  listener->Set_Remote_Address(address);
  listener->Set_Connected(true);
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("TCPConnectionClass::Service -- Connection established to %s - %s\n", address.As_String(),
                 name.c_str());
  }
  // Listen on with a new handler that adopts the listening socket. It makes its own pool:
  // the old one belongs to the accepted stream's handler and goes with it.
  PacketHandlerParams block = listener->Get_Params() != nullptr ? *listener->Get_Params() : PacketHandlerParams();
  block.Port = 0;
  int adopted = listening;
  block.Reserved2 = &adopted;
  block.Pool = nullptr;
  // This handler becomes the next accepted stream's. Accepting must keep pace with
  // peers that connect and close at once: starting a thread (Start waits until it runs)
  // and joining it again when the stream is dropped cost milliseconds each, so the
  // handler runs without a thread of its own and its connection's Service pumps it. Its
  // pool grows when its stream needs more packets than the few made here.
  block.Threaded = 0;
  block.PacketCount = std::min(block.PacketCount, TCP_LISTENER_POOL_PACKETS);
  Handler = nullptr;
  OwnsHandler = false;
  TCPPacketHandlerClass* next = New_Stream_Handler(block);
  if (next == nullptr) {
    close(listening);
    return EventAccept::NONE;
  }
  next->Set_Port(listener->Get_Port());
  Handler = next;
  OwnsHandler = true;
  next->Add_Packet_Callback(&Packet_Callback, reinterpret_cast<uintptr_t>(this));
  Run_Hook(Accepted_Hook, accepted);
  return next->Listen() ? EventAccept::HANDED : EventAccept::NONE;
}

uint32_t TCPConnectionClass::Get_Shed_Socket_Count() const {
  const TCPPacketHandlerClass* listener = Get_Stream_Handler();
  return listener != nullptr ? listener->Get_Shed_Accept_Count() : 0;
}

void TCPConnectionClass::Service_Connecting() {
  TCPPacketHandlerClass* stream = Get_Stream_Handler();
  if (stream == nullptr) return;
  if (stream->Is_Connection_Ready()) {
    State = CONNECTION_STATE_CONNECTED;
    if (Sequencer != nullptr) Sequencer->Touch();
    stream->Set_Remote_Address(RemoteAddress);
    stream->Set_Connected(true);
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("TCPConnectionClass::Service -- Connection established to %s - %s\n", RemoteAddress.As_String(),
                   PeerName.c_str());
    }
    // Completion mode: the stream's reads start on the handler's own port.
    if (stream->Uses_IOCP() && stream->Has_Own_Completion_Port()) stream->Register_With_IOCP(nullptr);
    Run_Hook(Connected_Hook, this);
    ReconnectCount = 0;
  } else if (stream->Has_Connection_Error()) {
    State = CONNECTION_STATE_FAILED;
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("TCPConnectionClass::Service -- Connection failed to %s - %s\n", RemoteAddress.As_String(),
                   PeerName.c_str());
    }
    stream->Remove_Security_Context(RemoteAddress);
    stream->Set_Trace_Address(RemoteAddress, false);
  }
}

void TCPConnectionClass::Service_Connected() {
  TCPPacketHandlerClass* stream = Get_Stream_Handler();
  if (stream == nullptr) return;
  if (stream->Is_Disconnected()) {
    State = CONNECTION_STATE_CLOSED;
    // The end time lets the manager purge the connection.
    EndTime = Get_Current_Time();
    Run_Hook(Disconnected_Hook, this);
    return;
  }
  if (!stream->Uses_IOCP() && !stream->Is_Running()) stream->Update();
}

void TCPConnectionClass::Check_Disconnect() {
  if (!Is_Connected() || Handler == nullptr || !Handler->Is_Disconnected()) return;
  State = CONNECTION_STATE_CLOSED;
  Handler->Remove_Security_Context(RemoteAddress);
  Handler->Set_Trace_Address(RemoteAddress, false);
  EndTime = Get_Current_Time();
  Run_Hook(Disconnected_Hook, this);
}

bool TCPConnectionClass::Reconnect() {
  ++ReconnectCount;
  LastRequestTime = KW_TIME_ZERO;
  State = CONNECTION_STATE_CONNECTING;
  ConnectStartTime = Get_Current_Time();
  TCPPacketHandlerClass* stream = Get_Stream_Handler();
  return stream != nullptr && stream->TCP_Connect(RemoteAddress);
}
