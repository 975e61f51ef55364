// Guaranteed traffic between two connections on loopback, beside ENet's reliable packets.
//
// BM_ReliableVsENet/<size>: each iteration sends a batch of 64 guaranteed packets of
// that payload size from one side to the other (both pumped on this thread) and waits
// until every packet has arrived and been acknowledged, then does the same with ENet.
// Our batch is sent inside a SendBatchScope, so it leaves together as ENet's queued
// packets leave at its flush; each packet is still a datagram of its own.
// Read rate_vs_enet (ours over ENet's messages per second; goal >= 1).
// BM_RoundTripVsENet: one 64-byte packet there and echoed back per iteration; read
// rtt_vs_enet (our median round trip over ENet's; goal <= 1.5).
// The Lossy variants run the same through a relay on 127.0.0.1 that passes each
// direction through a ModemSimulatorClass dropping 2 % of the datagrams (goals: rate at
// least 0.7, round trip within 2).
// BM_WindowedVsENet/<size> and BM_LossyWindowedVsENet/<size>: the sender keeps a
// sliding window instead of stop-and-wait batches. Each iteration moves 256 guaranteed
// packets with at most 16 of them outstanding (sent and not yet delivered) at any time,
// refilling the window as packets arrive, then waits until all are acknowledged; ENet
// likewise, flushed after each refill. Read rate_vs_enet as above.
// Both stacks use ENet's default MTU; the sequencer keeps its own resend timers.
// Bound by the design, not a fault: each guaranteed packet leaves as a datagram of its
// own and is acknowledged by one of its own, and a resend timer never runs under 300 ms.
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "KWNet/Connection.h"
#include "KWNet/ModemSimulator.h"
#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/PacketHandler.h"

namespace {

constexpr int32_t BATCH = 64;
// The sliding-window runs: packets per iteration and the most outstanding at once.
constexpr int32_t WINDOW_TOTAL = 256;
constexpr int32_t WINDOW = 16;
constexpr auto GIVE_UP = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;
constexpr int32_t LOSS_PERCENT = 2;

sockaddr_in Loopback_Address(uint16_t port) {
  sockaddr_in address{};
  IPAddressClass(IP_LOOPBACK_ADDRESS, port).To_Sockaddr(address);
  return address;
}

// A relay on 127.0.0.1 between one client and one server: what the client sends to the
// client-side port leaves the server-side socket for the server, and the server's
// answers go back the other way, each direction through a link simulator that drops
// LOSS_PERCENT of the datagrams (no other fault, no latency, no rate limit to speak of).
class LossyRelay {
 public:
  explicit LossyRelay(uint16_t server_port) : Server(Loopback_Address(server_port)) {
    ClientSide = Open(ClientPort);
    ServerSide = Open(ServerPort);
    int32_t seed = 1;
    for (ModemSimulatorClass* link : {&ToServer, &ToClient}) {
      link->Set_Enabled(true);
      link->Set_Rate(UINT32_MAX);
      link->Set_Input_Capacity(64 << 20);
      link->Set_Line_Capacity(64 << 20);
      link->Set_Latency(0);
      link->Set_Drop_Chance(LOSS_PERCENT);
      link->Set_Seed(seed++);
    }
  }
  ~LossyRelay() {
    if (ClientSide >= 0) close(ClientSide);
    if (ServerSide >= 0) close(ServerSide);
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  bool Is_Open() const { return ClientSide >= 0 && ServerSide >= 0; }
  // Where the client sends.
  uint16_t Get_Client_Port() const { return ClientPort; }

  void Pump() {
    uint8_t buffer[MODEM_SIMULATOR_MAX_DATAGRAM];
    sockaddr_in source{};
    socklen_t length = sizeof source;
    ssize_t got;
    while ((got = recvfrom(ClientSide, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source),
                           &length)) > 0) {
      Client = source;
      HasClient = true;
      ToServer.Send_To(ServerSide, buffer, int32_t(got), 0, Server);
      length = sizeof source;
    }
    while ((got = recv(ServerSide, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      if (HasClient) ToClient.Send_To(ClientSide, buffer, int32_t(got), 0, Client);
    }
    ToServer.Service();
    ToClient.Service();
  }

 private:
  static int Open(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback_Address(0);
    socklen_t length = sizeof address;
    const int size = 4 << 20;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    port = IPAddressClass::From_Sockaddr(address).Get_Port();
    return fd;
  }

  sockaddr_in Server;
  sockaddr_in Client{};
  bool HasClient = false;
  uint16_t ClientPort = 0;
  uint16_t ServerPort = 0;
  int ClientSide = -1;
  int ServerSide = -1;
  ModemSimulatorClass ToServer;
  ModemSimulatorClass ToClient;
};

// A listener and a connector on two unthreaded handlers of 127.0.0.1, directly or
// through a lossy relay.
struct ConnectionPair {
  explicit ConnectionPair(bool lossy) {
    net_test::Use_Loopback_Only();
    PacketHandlerParams params;
    params.Threaded = 0;
    params.ReceiveBuffer = 1 << 20;
    params.SendBuffer = 1 << 20;
    params.PacketCount = 512;
    params.MTU = ENET_HOST_DEFAULT_MTU;
    params.Port = net_test::Free_Port();
    bool ok = ServerHandler.Init(params);
    params.Port = net_test::Free_Port();
    ok = ok && ClientHandler.Init(params);
    uint16_t server_port = ServerHandler.Get_Port();
    if (lossy) {
      Relay = std::make_unique<LossyRelay>(server_port);
      ok = ok && Relay->Is_Open();
      server_port = Relay->Get_Client_Port();
    }
    ok = ok && Listener.Listen("bench-server", &Accept, reinterpret_cast<uintptr_t>(this), &ServerHandler, 0);
    ok = ok && Client.Connect(IPAddressClass(IP_LOOPBACK_ADDRESS, server_port), "bench-client", &ClientHandler, 0,
                              "bench-server", nullptr);
    const auto end = Clock::now() + GIVE_UP;
    while (ok && !(Client.Is_Connected() && Server && Server->Is_Connected()) && Clock::now() < end) Pump();
    Ok = ok && Client.Is_Connected() && Server && Server->Is_Connected();
  }
  ~ConnectionPair() {
    Server.reset();
    ServerHandler.Shutdown();
    ClientHandler.Shutdown();
  }
  static ConnectionClass* Accept(const IPAddressClass&, const char*, bool, uint16_t, uint16_t*, uintptr_t user) {
    auto* self = reinterpret_cast<ConnectionPair*>(user);
    if (self->Server) return nullptr;
    self->Server = std::make_unique<ConnectionClass>();
    return self->Server.get();
  }
  void Pump() {
    Client.Service();
    if (Server) Server->Service();
    ServerHandler.Update();
    ClientHandler.Update();
    if (Relay) Relay->Pump();
  }
  static bool Send(ConnectionClass& from, PacketHandlerClass& handler, int32_t payload) {
    PacketClass* packet = handler.Get_Pool()->Get_Packet();
    packet->Clear();
    static const std::vector<uint8_t> bytes(8192, 'x');
    packet->Put_Data(3, 4);
    packet->Put_Bit_Buffer(bytes.data(), payload * 8);
    if (from.Send_Guaranteed(packet, nullptr)) return true;
    handler.Get_Pool()->Release_Packet(packet);
    return false;
  }
  static int32_t Drain(ConnectionClass& at, PacketHandlerClass& handler) {
    int32_t count = 0;
    while (PacketClass* packet = at.Get_Packet(nullptr)) {
      handler.Get_Pool()->Release_Packet(packet);
      ++count;
    }
    return count;
  }
  bool Batch(int32_t payload) {
    {
      SendBatchScope burst(&ClientHandler);
      for (int32_t i = 0; i < BATCH; ++i) {
        if (!Send(Client, ClientHandler, payload)) return false;
      }
    }
    int32_t received = 0;
    const auto end = Clock::now() + GIVE_UP;
    while (received < BATCH || Client.Get_Unacknowledged_Count() > 0) {
      Pump();
      received += Drain(*Server, ServerHandler);
      if (Clock::now() > end) return false;
    }
    return true;
  }
  bool Windowed(int32_t payload) {
    int32_t sent = 0;
    int32_t received = 0;
    const auto end = Clock::now() + GIVE_UP;
    while (received < WINDOW_TOTAL || Client.Get_Unacknowledged_Count() > 0) {
      if (sent < WINDOW_TOTAL && sent - received < WINDOW) {
        SendBatchScope burst(&ClientHandler);
        for (; sent < WINDOW_TOTAL && sent - received < WINDOW; ++sent) {
          if (!Send(Client, ClientHandler, payload)) return false;
        }
      }
      Pump();
      received += Drain(*Server, ServerHandler);
      if (Clock::now() > end) return false;
    }
    return true;
  }
  bool Round_Trip() {
    if (!Send(Client, ClientHandler, 64)) return false;
    const auto end = Clock::now() + GIVE_UP;
    bool echoed = false;
    while (true) {
      Pump();
      if (!echoed && Drain(*Server, ServerHandler) > 0) {
        if (!Send(*Server, ServerHandler, 64)) return false;
        echoed = true;
        continue;
      }
      if (echoed && Drain(Client, ClientHandler) > 0) return true;
      if (Clock::now() > end) return false;
    }
  }

  std::unique_ptr<LossyRelay> Relay;
  PacketHandlerClass ServerHandler;
  PacketHandlerClass ClientHandler;
  ConnectionClass Listener;
  ConnectionClass Client;
  std::unique_ptr<ConnectionClass> Server;
  bool Ok = false;
};

// An ENet client and server connected on loopback, reliable packets on channel 0.
struct ENetPair {
  explicit ENetPair(bool lossy) {
    if (enet_initialize() != 0) return;
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = net_test::Free_Port();
    Server = enet_host_create(&address, 1, 1, 0, 0);
    Client = enet_host_create(nullptr, 1, 1, 0, 0);
    if (Server == nullptr || Client == nullptr) return;
    if (lossy) {
      Relay = std::make_unique<LossyRelay>(address.port);
      if (!Relay->Is_Open()) return;
      address.port = Relay->Get_Client_Port();
    }
    Peer = enet_host_connect(Client, &address, 1, 0);
    const auto end = Clock::now() + GIVE_UP;
    ENetEvent event;
    while (ServerPeer == nullptr || !ClientUp) {
      if (Clock::now() > end) return;
      while (enet_host_service(Client, &event, 1) > 0) ClientUp |= event.type == ENET_EVENT_TYPE_CONNECT;
      while (enet_host_service(Server, &event, 1) > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT) ServerPeer = event.peer;
      }
      if (Relay) Relay->Pump();
    }
    Ok = true;
  }
  ~ENetPair() {
    if (Client != nullptr) enet_host_destroy(Client);
    if (Server != nullptr) enet_host_destroy(Server);
    enet_deinitialize();
  }
  int32_t Drain(ENetHost* host) {
    if (Relay) Relay->Pump();
    int32_t count = 0;
    ENetEvent event;
    while (enet_host_service(host, &event, 0) > 0) {
      if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
      ++count;
      enet_packet_destroy(event.packet);
    }
    return count;
  }
  static bool Send(ENetPeer* peer, int32_t payload) {
    std::string data(size_t(payload), 'x');
    return enet_peer_send(peer, 0, enet_packet_create(data.data(), data.size(), ENET_PACKET_FLAG_RELIABLE)) == 0;
  }
  bool Batch(int32_t payload) {
    for (int32_t i = 0; i < BATCH; ++i) {
      if (!Send(Peer, payload)) return false;
    }
    enet_host_flush(Client);
    int32_t received = 0;
    const auto end = Clock::now() + GIVE_UP;
    // Arrived and acknowledged: nothing left in flight on the sender.
    while (received < BATCH || Peer->reliableDataInTransit > 0) {
      received += Drain(Server);
      Drain(Client);
      if (Clock::now() > end) return false;
    }
    return true;
  }
  bool Windowed(int32_t payload) {
    int32_t sent = 0;
    int32_t received = 0;
    const auto end = Clock::now() + GIVE_UP;
    while (received < WINDOW_TOTAL || Peer->reliableDataInTransit > 0) {
      if (sent < WINDOW_TOTAL && sent - received < WINDOW) {
        for (; sent < WINDOW_TOTAL && sent - received < WINDOW; ++sent) {
          if (!Send(Peer, payload)) return false;
        }
        enet_host_flush(Client);
      }
      received += Drain(Server);
      Drain(Client);
      if (Clock::now() > end) return false;
    }
    return true;
  }
  bool Round_Trip() {
    if (!Send(Peer, 64)) return false;
    enet_host_flush(Client);
    const auto end = Clock::now() + GIVE_UP;
    bool echoed = false;
    while (true) {
      // Both hosts are serviced every pass: that is where ENet resends.
      const int32_t at_server = Drain(Server);
      const int32_t at_client = Drain(Client);
      if (!echoed && at_server > 0) {
        if (!Send(ServerPeer, 64)) return false;
        enet_host_flush(Server);
        echoed = true;
      } else if (echoed && at_client > 0) {
        return true;
      }
      if (Clock::now() > end) return false;
    }
  }
  std::unique_ptr<LossyRelay> Relay;
  ENetHost* Server = nullptr;
  ENetHost* Client = nullptr;
  ENetPeer* Peer = nullptr;
  ENetPeer* ServerPeer = nullptr;
  bool ClientUp = false;
  bool Ok = false;
};

// Runs ours, then ENet, on every iteration: `work` moves `count` messages on a pair.
template <class Work>
void Messages_Vs_ENet(benchmark::State& state, bool lossy, int32_t count, Work work) {
  ConnectionPair ours(lossy);
  ENetPair enet(lossy);
  if (!ours.Ok || !enet.Ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const int32_t payload = int32_t(state.range(0));
  double ours_seconds = 0, enet_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!work(ours, payload)) state.SkipWithError("our batch failed");
    const auto middle = Clock::now();
    if (!work(enet, payload)) state.SkipWithError("ENet batch failed");
    const auto end = Clock::now();
    ours_seconds += std::chrono::duration<double>(middle - start).count();
    enet_seconds += std::chrono::duration<double>(end - middle).count();
  }
  const double messages = double(state.iterations()) * count;
  state.counters["ours_per_second"] = ours_seconds > 0 ? messages / ours_seconds : 0;
  state.counters["enet_per_second"] = enet_seconds > 0 ? messages / enet_seconds : 0;
  state.counters["rate_vs_enet"] = ours_seconds > 0 ? enet_seconds / ours_seconds : 0;
}

void Reliable_Vs_ENet(benchmark::State& state, bool lossy) {
  Messages_Vs_ENet(state, lossy, BATCH, [](auto& pair, int32_t payload) { return pair.Batch(payload); });
}
void BM_ReliableVsENet(benchmark::State& state) { Reliable_Vs_ENet(state, false); }
BENCHMARK(BM_ReliableVsENet)->Arg(64)->Arg(1024)->Arg(4000)->MinTime(1.0);
// A lost datagram holds a batch until its resend. A batch takes up to a second, and the
// seeded relay drops the same datagrams of each run: a few batches measure luck, so
// each size runs for 10 s.
void BM_LossyReliableVsENet(benchmark::State& state) { Reliable_Vs_ENet(state, true); }
BENCHMARK(BM_LossyReliableVsENet)->Arg(64)->Arg(1024)->Arg(4000)->MinTime(10.0);

void Windowed_Vs_ENet(benchmark::State& state, bool lossy) {
  Messages_Vs_ENet(state, lossy, WINDOW_TOTAL,
                   [](auto& pair, int32_t payload) { return pair.Windowed(payload); });
}
void BM_WindowedVsENet(benchmark::State& state) { Windowed_Vs_ENet(state, false); }
BENCHMARK(BM_WindowedVsENet)->Arg(64)->Arg(1024)->Arg(4000)->MinTime(1.0);
// As the lossy batches: long enough that the drops' timing averages out.
void BM_LossyWindowedVsENet(benchmark::State& state) { Windowed_Vs_ENet(state, true); }
BENCHMARK(BM_LossyWindowedVsENet)->Arg(64)->Arg(1024)->Arg(4000)->MinTime(10.0);

void Round_Trip_Vs_ENet(benchmark::State& state, bool lossy) {
  ConnectionPair ours(lossy);
  ENetPair enet(lossy);
  if (!ours.Ok || !enet.Ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<double> ours_us, enet_us;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!ours.Round_Trip()) state.SkipWithError("our round trip failed");
    const auto middle = Clock::now();
    if (!enet.Round_Trip()) state.SkipWithError("ENet round trip failed");
    const auto end = Clock::now();
    ours_us.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    enet_us.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  auto median = [](std::vector<double>& values) {
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  const double ours_median = median(ours_us);
  const double enet_median = median(enet_us);
  state.counters["ours_median_us"] = ours_median;
  state.counters["enet_median_us"] = enet_median;
  state.counters["rtt_vs_enet"] = enet_median > 0 ? ours_median / enet_median : 0;
}
void BM_RoundTripVsENet(benchmark::State& state) { Round_Trip_Vs_ENet(state, false); }
BENCHMARK(BM_RoundTripVsENet)->MinTime(1.0);
void BM_LossyRoundTripVsENet(benchmark::State& state) { Round_Trip_Vs_ENet(state, true); }
BENCHMARK(BM_LossyRoundTripVsENet)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
