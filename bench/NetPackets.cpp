// Packets between two packet handlers on loopback, beside ENet's unsequenced packets.
//
// Each iteration sends a batch of 64 packets of the given payload size from one
// handler to another (both pumped on this thread) and waits until all have been
// received, then does the same with the baseline. Both sides do the same work per
// packet: the payload goes in with one bulk write (ENet copies it in with
// enet_packet_create), and every packet leaves as a datagram of its own (ENet is
// flushed after each send; left alone it packs up to ~19 small packets per datagram,
// which a packet handler never does). The counters to read:
//   BM_PlainVsENet      plain packets, ours over ENet's rate (rate_vs_enet; goal >= 1)
//   BM_SecureVsENet     secure packets (cipher and digest), rate_vs_enet (goal >= 0.6)
//   BM_LocalIPCVsSocket the same-machine channel over our own socket path,
//                       rate_vs_socket (goal >= 1.5)
// Each ratio also comes as cpu_... by this thread's CPU time, steadier on a shared
// machine. rate_vs_enet_packed is ours over ENet left to pack its datagrams, for
// reference.
// A rate ratio above 1 means ours moved more packets per second.
// Bound by the design, not a fault: every secure packet carries the cipher and the keyed
// digest, which ENet's unsecured packets do not pay for.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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
    if (Payload.size() != size_t(payload)) {
      Payload.resize(size_t(payload));
      for (size_t b = 0; b < Payload.size(); ++b) Payload[b] = uint8_t(b);
    }
    for (int32_t i = 0; i < BATCH; ++i) {
      PacketClass* packet = Sender.Get_Pool()->Get_Packet();
      packet->Clear();
      packet->Put_Data(2, 4);  // a registered payload kind
      packet->Put_Bit_Buffer(Payload.data(), payload * 8);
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
  std::vector<uint8_t> Payload;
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
    // No throttling: ENet would otherwise drop unreliable packets when acknowledgements
    // come late (they are read once per batch), and a packet handler drops nothing.
    if (Ok) enet_peer_throttle_configure(Peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_SCALE, 0);
  }
  ~ENetPair() {
    if (Client != nullptr) enet_host_destroy(Client);
    if (Server != nullptr) enet_host_destroy(Server);
    enet_deinitialize();
  }
  // One datagram per packet unless `packed`.
  bool Batch(int32_t payload, bool packed = false) {
    std::string data(size_t(payload), 'x');
    for (int32_t i = 0; i < BATCH; ++i) {
      ENetPacket* packet = enet_packet_create(data.data(), data.size(), ENET_PACKET_FLAG_UNSEQUENCED);
      if (enet_peer_send(Peer, 0, packet) != 0) return false;
      if (!packed) enet_host_flush(Client);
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

// Wall-clock and this thread's CPU seconds (the CPU time also counts the kernel's
// loopback work done on this thread, and not the time other processes took the core).
struct Stamp {
  double Wall;
  double CPU;
  static Stamp Now() {
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
            double(cpu.tv_sec) + double(cpu.tv_nsec) * 1e-9};
  }
};

struct Spent {
  double Wall = 0;
  double CPU = 0;
  void Add(const Stamp& from, const Stamp& to) {
    Wall += to.Wall - from.Wall;
    CPU += to.CPU - from.CPU;
  }
};

// Runs ours, then the baseline (then ENet packing its datagrams, when given) on every
// iteration and reports the rates: `counter` by wall-clock, cpu_`counter` by CPU time.
template <class A, class B>
void Compare(benchmark::State& state, A& ours, B& baseline, const std::string& counter, ENetPair* packed = nullptr) {
  const int32_t payload = int32_t(state.range(0));
  Spent ours_spent, baseline_spent, packed_spent;
  for (auto _ : state) {
    const Stamp start = Stamp::Now();
    if (!ours.Batch(payload)) state.SkipWithError("our batch failed");
    const Stamp middle = Stamp::Now();
    if (!baseline.Batch(payload)) state.SkipWithError("baseline batch failed");
    const Stamp end = Stamp::Now();
    if (packed != nullptr && !packed->Batch(payload, true)) state.SkipWithError("packed batch failed");
    ours_spent.Add(start, middle);
    baseline_spent.Add(middle, end);
    packed_spent.Add(end, Stamp::Now());
  }
  const double packets = double(state.iterations()) * BATCH;
  const auto ratio = [](double theirs, double mine) { return mine > 0 ? theirs / mine : 0; };
  state.counters["ours_per_second"] = ratio(packets, ours_spent.Wall);
  state.counters["baseline_per_second"] = ratio(packets, baseline_spent.Wall);
  state.counters[counter] = ratio(baseline_spent.Wall, ours_spent.Wall);
  state.counters["cpu_" + counter] = ratio(baseline_spent.CPU, ours_spent.CPU);
  if (packed != nullptr) state.counters["rate_vs_enet_packed"] = ratio(packed_spent.Wall, ours_spent.Wall);
}

void Run_Vs_ENet(benchmark::State& state, bool secure) {
  HandlerPair ours(secure, false);
  ENetPair enet;
  if (!ours.Ok || !enet.Ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  Compare(state, ours, enet, "rate_vs_enet", &enet);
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
