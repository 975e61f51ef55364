// Test support: connect churn against a TCP listener (TCPConnectionClass), for the
// suite's churn test and the soak's churn leg (kw_tcp_churn_peer).
//
// ChurnClients connects and closes sockets at a set pace from a thread of its own; the
// ChurnOwner services the listener and its accepted connections in passes, as a host
// program's loop does, each pass after a delay hook (so a test can make it fall
// behind); Serve_Sound_Client connects a well-behaved client after the churn and
// measures how long the owner takes to hand its first packet over. Everything on
// 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KWNet/Packet.h"
#include "KWNet/TCPConnection.h"
#include "KWNet/TCPPacketHandler.h"

namespace tcp_churn {

inline IPAddressClass Loopback(uint16_t port) { return IPAddressClass(IP_LOOPBACK_ADDRESS, port); }

// This process's resident memory in KiB; 0 when it cannot be read.
inline long Resident_KiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// This process's open descriptors.
inline int32_t Open_Descriptors() {
  int32_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    ++count;
  }
  return count;
}

// A plain client socket connected to 127.0.0.1:port, or -1.
inline int Connect_Plain(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  Loopback(port).To_Sockaddr(address);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connects `count` sockets to the port and closes each at once, about `per_second` a
// second: every 4th sends half a record first, every 8th ends with a reset.
class ChurnClients {
 public:
  ChurnClients(uint16_t port, int32_t count, int32_t per_second)
      : Worker([this, port, count, per_second] { Run(port, count, per_second); }) {}
  ~ChurnClients() { Worker.join(); }
  bool Done() const { return Finished.load(); }
  int32_t Connected() const { return Count.load(); }

 private:
  void Run(uint16_t port, int32_t count, int32_t per_second) {
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < count; ++i) {
      // Paced: the i-th connect is not made before its time.
      std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1000000 / per_second));
      const int fd = Connect_Plain(port);
      if (fd < 0) continue;
      Count.fetch_add(1);
      if (i % 4 == 0) {
        const uint8_t half[] = {0x40, 0x00, 1, 2, 3};  // a 64-byte record, 3 bytes of it
        (void)send(fd, half, sizeof half, MSG_NOSIGNAL);
      }
      if (i % 8 == 0) {
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      close(fd);
    }
    Finished.store(true);
  }

  std::atomic<int32_t> Count{0};
  std::atomic<bool> Finished{false};
  std::thread Worker;
};

inline PacketHandlerParams Completion_Params() {
  PacketHandlerParams params;
  params.Port = 0;
  params.UseIOCP = 1;
  params.OwnCompletionPort = 1;
  params.MTU = 1400;
  return params;
}

// The owner of a listener: each pass runs the delay hook, services the listener and
// every accepted connection, and deletes the connections whose stream has closed. The
// peak of resident memory seen after a pass is kept.
class ChurnOwner {
 public:
  // False when the listener cannot start.
  bool Start(bool iocp) {
    if (iocp) {
      Handler = std::make_unique<TCPPacketHandlerClass>("TCP PacketHandler Thread");
      if (!Handler->Init(Completion_Params())) return false;
    }
    return Listener.Listen("listener", &ChurnOwner::Accept, reinterpret_cast<uintptr_t>(this), Handler.get(), 0);
  }
  uint16_t Port() const { return Listener.Get_Handler()->Get_Port(); }

  void Pass() {
    if (Delay) Delay();
    const int32_t before = Calls;
    Listener.Service();
    MostCallsInAPass = std::max(MostCallsInAPass, Calls - before);
    for (auto& connection : Made) connection->Service();
    std::erase_if(Made, [](const std::unique_ptr<TCPConnectionClass>& connection) {
      return connection->Get_State() == CONNECTION_STATE_CLOSED || connection->Get_State() == CONNECTION_STATE_FAILED;
    });
    PeakKiB = std::max(PeakKiB, Resident_KiB());
  }

  // A packet with the pattern arrived on an accepted connection (the churn never sends
  // a whole record).
  bool Received_Pattern() {
    for (auto& connection : Made) {
      if (PacketClass* packet = connection->Get_Packet(&CONNECTION_CONTROL_PATTERN)) {
        connection->Get_Handler()->Get_Pool()->Release_Packet(packet);
        return true;
      }
    }
    return false;
  }

  // Destroyed in the reverse order: the connections, the listener, its handler.
  std::unique_ptr<TCPPacketHandlerClass> Handler;
  TCPConnectionClass Listener;
  std::function<void()> Delay;
  long PeakKiB = 0;
  int32_t Calls = 0;
  // The most acceptance calls one Service of the listener made.
  int32_t MostCallsInAPass = 0;
  std::vector<std::unique_ptr<TCPConnectionClass>> Made;

 private:
  static ConnectionClass* Accept(const IPAddressClass&, const char*, bool tcp, uint16_t, uint16_t*, uintptr_t user) {
    auto* self = reinterpret_cast<ChurnOwner*>(user);
    ++self->Calls;
    if (!tcp) return nullptr;
    self->Made.push_back(std::make_unique<TCPConnectionClass>());
    return self->Made.back().get();
  }
};

// Connects a client in the mode of the listener, sends one packet once connected, and
// runs the owner's passes until that packet has arrived or `limit` has passed. How long
// it took from the connect, or nothing when it was not served; `passes`, when given,
// receives how many passes of the owner it took.
inline std::optional<std::chrono::steady_clock::duration> Serve_Sound_Client(ChurnOwner& owner, bool iocp,
                                                                               std::chrono::milliseconds limit,
                                                                               int32_t* passes = nullptr) {
  if (passes != nullptr) *passes = 0;
  TCPConnectionClass client;
  const PacketHandlerParams params = iocp ? Completion_Params() : PacketHandlerParams();
  if (!client.Connect(Loopback(owner.Port()), "client", nullptr, 0, nullptr, &params)) return std::nullopt;
  const auto connected = std::chrono::steady_clock::now();
  bool sent = false;
  while (std::chrono::steady_clock::now() - connected < limit) {
    owner.Pass();
    if (passes != nullptr) ++*passes;
    client.Service();
    if (!sent && client.Is_Connected()) {
      PacketClass* packet = client.Get_Handler()->Get_Pool()->Get_Packet();
      packet->Clear();
      CONNECTION_CONTROL_PATTERN.Write(*packet);
      packet->Put_Data(0x5A5A, 16);
      sent = client.Send_Guaranteed(packet, nullptr);
    }
    if (sent && owner.Received_Pattern()) return std::chrono::steady_clock::now() - connected;
  }
  return std::nullopt;
}

}  // namespace tcp_churn
