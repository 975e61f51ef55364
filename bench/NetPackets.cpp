// Packets between two packet handlers on loopback, beside ENet's unsequenced packets.
//
// Each iteration sends a batch of 64 packets of the given payload size from one
// handler to another (both pumped on this thread) and waits until all have been
// received, then does the same with the baseline. The counters to read:
//   BM_PlainVsENet      plain packets, ours over ENet's rate (rate_vs_enet; goal >= 1)
//   BM_SecureVsENet     secure packets (cipher and digest), rate_vs_enet (goal >= 0.6)
//   BM_LocalIPCVsSocket the same-machine channel over our own socket path,
//                       rate_vs_socket (goal >= 1.5)
// A rate ratio above 1 means ours moved more packets per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "KWNet/PacketHandler.h"

namespace {

constexpr int32_t BATCH = 64;
constexpr char BENCH_KEY[] = "00112233445566778899aabbccddeeff";

uint16_t Bench_Free_Port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

int32_t Received = 0;

bool Count_Packet(PacketClass* packet, uintptr_t user) {
  ++Received;
  reinterpret_cast<PacketPoolClass*>(user)->Release_Packet(packet);
  return true;
}

// Two unthreaded handlers, the receiver counting what arrives.
struct HandlerPair {
  explicit HandlerPair(bool secure, bool local_ipc) {
    setenv("KW_NET_BIND_ADDRESS", "127.0.0.1", 1);
    PacketHandlerParams params;
    params.Threaded = 0;
    params.Secure = secure ? 1 : 0;
    params.LocalIPC = local_ipc ? 1 : 0;
    params.ReceiveBuffer = 1 << 20;
    params.SendBuffer = 1 << 20;
    params.Port = Bench_Free_Port();
    Ok = Sender.Init(params);
    params.Port = Bench_Free_Port();
    Ok = Ok && Receiver.Init(params);
    Receiver.Add_Packet_Callback(&Count_Packet, reinterpret_cast<uintptr_t>(Receiver.Get_Pool()));
    if (secure) {
      Sender.Set_Security_Context(Context(IPAddressClass(IP_LOOPBACK_ADDRESS, Receiver.Get_Port())));
      Receiver.Set_Security_Context(Context(IPAddressClass(IP_LOOPBACK_ADDRESS, Sender.Get_Port())));
    }
  }
  static std::unique_ptr<ConnectionSecurityContext> Context(const IPAddressClass& peer) {
    PacketSecurityRecord record;
    Build_Packet_Security_Record(record, BENCH_KEY, sizeof BENCH_KEY - 1);
    return std::make_unique<ConnectionSecurityContext>(peer, std::move(record));
  }
  // Sends a batch and pumps the receiver until all of it is there.
  bool Batch(int32_t payload) {
    Received = 0;
    const IPAddressClass to(IP_LOOPBACK_ADDRESS, Receiver.Get_Port());
    for (int32_t i = 0; i < BATCH; ++i) {
      PacketClass* packet = Sender.Get_Pool()->Get_Packet();
      packet->Clear();
      packet->Put_Data(2, 4);
      for (int32_t b = 0; b < payload; ++b) packet->Put_Data(uint32_t(b), 8);
      packet->Set_Address(to);
      bool blocked = false;
      while (!Sender.Send_Packet(packet, &blocked, nullptr, false)) {
        if (!blocked) return false;
        Receiver.Service();
      }
      Sender.Get_Pool()->Release_Packet(packet);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Received < BATCH) {
      Receiver.Service();
      if (std::chrono::steady_clock::now() > give_up) return false;
    }
    return true;
  }
  PacketHandlerClass Sender;
  PacketHandlerClass Receiver;
  bool Ok = false;
};

// An ENet client and server connected on loopback.
struct ENetPair {
  ENetPair() {
    if (enet_initialize() != 0) return;
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = Bench_Free_Port();
    Server = enet_host_create(&address, 1, 1, 0, 0);
    Client = enet_host_create(nullptr, 1, 1, 0, 0);
    if (Server == nullptr || Client == nullptr) return;
    Peer = enet_host_connect(Client, &address, 1, 0);
    bool server_up = false, client_up = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ENetEvent event;
    while (!(server_up && client_up) && std::chrono::steady_clock::now() < give_up) {
      while (enet_host_service(Client, &event, 1) > 0) client_up |= event.type == ENET_EVENT_TYPE_CONNECT;
      while (enet_host_service(Server, &event, 1) > 0) server_up |= event.type == ENET_EVENT_TYPE_CONNECT;
    }
    Ok = server_up && client_up;
  }
  ~ENetPair() {
    if (Client != nullptr) enet_host_destroy(Client);
    if (Server != nullptr) enet_host_destroy(Server);
    enet_deinitialize();
  }
  bool Batch(int32_t payload) {
    std::string data(size_t(payload), 'x');
    for (int32_t i = 0; i < BATCH; ++i) {
      ENetPacket* packet = enet_packet_create(data.data(), data.size(), ENET_PACKET_FLAG_UNSEQUENCED);
      if (enet_peer_send(Peer, 0, packet) != 0) return false;
    }
    enet_host_flush(Client);
    int32_t received = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ENetEvent event;
    while (received < BATCH) {
      while (enet_host_service(Server, &event, 0) > 0) {
        if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
        ++received;
        enet_packet_destroy(event.packet);
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
    }
    enet_host_service(Client, &event, 0);  // acknowledgements and pings
    return true;
  }
  ENetHost* Server = nullptr;
  ENetHost* Client = nullptr;
  ENetPeer* Peer = nullptr;
  bool Ok = false;
};

template <class A, class B>
void Compare(benchmark::State& state, A& ours, B& baseline, const char* counter) {
  const int32_t payload = int32_t(state.range(0));
  double ours_seconds = 0, baseline_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!ours.Batch(payload)) state.SkipWithError("our batch failed");
    const auto middle = std::chrono::steady_clock::now();
    if (!baseline.Batch(payload)) state.SkipWithError("baseline batch failed");
    const auto end = std::chrono::steady_clock::now();
    ours_seconds += std::chrono::duration<double>(middle - start).count();
    baseline_seconds += std::chrono::duration<double>(end - middle).count();
  }
  const double packets = double(state.iterations()) * BATCH;
  state.counters["ours_per_second"] = ours_seconds > 0 ? packets / ours_seconds : 0;
  state.counters["baseline_per_second"] = baseline_seconds > 0 ? packets / baseline_seconds : 0;
  state.counters[counter] = ours_seconds > 0 ? baseline_seconds / ours_seconds : 0;
}

void Run_Vs_ENet(benchmark::State& state, bool secure) {
  HandlerPair ours(secure, false);
  ENetPair enet;
  if (!ours.Ok || !enet.Ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  Compare(state, ours, enet, "rate_vs_enet");
}

void BM_PlainVsENet(benchmark::State& state) { Run_Vs_ENet(state, false); }
BENCHMARK(BM_PlainVsENet)->Arg(64)->Arg(1024)->MinTime(1.0);

void BM_SecureVsENet(benchmark::State& state) { Run_Vs_ENet(state, true); }
BENCHMARK(BM_SecureVsENet)->Arg(64)->Arg(1024)->MinTime(1.0);

void BM_LocalIPCVsSocket(benchmark::State& state) {
  HandlerPair local(false, true);
  HandlerPair socket_path(false, false);
  if (!local.Ok || !socket_path.Ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  Compare(state, local, socket_path, "rate_vs_socket");
}
BENCHMARK(BM_LocalIPCVsSocket)->Arg(64)->Arg(1024)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
