// Stream connections on loopback, beside a libevent bufferevent pair with the same
// 16-bit length framing.
//
// BM_StreamVsLibevent/<mode>/<size>: each iteration sends a batch of 64 guaranteed
// records of that payload size from the connector to the accepted side and waits until
// all have been taken, then does the same over libevent. Read rate_vs_libevent (our
// records per second over libevent's, the median of the iterations' ratios; goal >= 0.7).
// ours_batch_us and libevent_batch_us are each side's median batch time, which tell a
// change on our side from the other side's run-to-run spread.
// BM_RoundTripVsLibevent/<mode>: one 64-byte record there and echoed back; read
// rtt_vs_libevent (our median round trip over libevent's; goal <= 2).
// Mode 0 is event mode (threaded handlers), mode 1 completion mode (one worker each),
// mode 2 event mode with unthreaded handlers that their owner pumps (each connection's
// Service on this thread while it waits). Times are wall-clock: in modes 0 and 1 our
// handlers receive on their own threads.
// Bound by the design, not a fault: every record leaves in one send of its own, where
// libevent coalesces a batch in its output buffer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/TCPConnection.h"
#include "KWNet/TCPPacketHandler.h"

namespace {

constexpr int32_t BATCH = 64;
constexpr auto GIVE_UP = std::chrono::seconds(10);
using Clock = std::chrono::steady_clock;

enum PairMode { EVENT_THREADED = 0, COMPLETION = 1, EVENT_PUMPED = 2 };

struct OurPair {
  explicit OurPair(int64_t mode) : Pumped(mode == EVENT_PUMPED) {
    const bool iocp = mode == COMPLETION;
    net_test::Use_Loopback_Only();
    PacketHandlerParams params;
    params.Port = 0;
    params.MTU = 1500;
    params.PacketSize = 1600;
    params.PacketCount = 512;
    params.ReceiveBuffer = 1 << 20;
    params.SendBuffer = 1 << 20;
    params.UseIOCP = iocp ? 1 : 0;
    params.OwnCompletionPort = iocp ? 1 : 0;
    params.Threaded = Pumped ? 0 : 1;
    if (!ListenHandler.Init(params)) return;
    if (!Listener.Listen("bench-server", &Accept, reinterpret_cast<uintptr_t>(this), &ListenHandler, 0)) return;
    if (!Client.Connect(IPAddressClass(IP_LOOPBACK_ADDRESS, ListenHandler.Get_Port()), "bench-client", nullptr, 0,
                        nullptr, &params)) {
      return;
    }
    const auto end = Clock::now() + GIVE_UP;
    while (!(Client.Is_Connected() && Server && Server->Is_Connected()) && Clock::now() < end) {
      Listener.Service();
      Client.Service();
    }
    Ok = Client.Is_Connected() && Server && Server->Is_Connected();
  }
  ~OurPair() { Server.reset(); }
  static ConnectionClass* Accept(const IPAddressClass&, const char*, bool, uint16_t, uint16_t*, uintptr_t user) {
    auto* self = reinterpret_cast<OurPair*>(user);
    if (self->Server) return nullptr;
    self->Server = std::make_unique<TCPConnectionClass>();
    return self->Server.get();
  }
  static bool Send(ConnectionClass& from, int32_t payload) {
    PacketPoolClass* pool = from.Get_Handler()->Get_Pool();
    PacketClass* packet = pool->Get_Packet();
    packet->Clear();
    static const std::vector<uint8_t> bytes(2048, 'x');
    packet->Put_Data(3, 4);
    packet->Put_Bit_Buffer(bytes.data(), payload * 8);
    if (from.Send_Guaranteed(packet, nullptr)) return true;
    pool->Release_Packet(packet);
    return false;
  }
  // Pumped handlers read and frame only in their owner's Service.
  void Pump() {
    if (!Pumped) return;
    Client.Service();
    if (Server) Server->Service();
  }
  static int32_t Drain(ConnectionClass& at) {
    int32_t count = 0;
    while (PacketClass* packet = at.Get_Packet(nullptr)) {
      at.Get_Handler()->Get_Pool()->Release_Packet(packet);
      ++count;
    }
    return count;
  }
  bool Batch(int32_t payload) {
    for (int32_t i = 0; i < BATCH; ++i) {
      if (!Send(Client, payload)) return false;
    }
    int32_t received = 0;
    const auto end = Clock::now() + GIVE_UP;
    while (received < BATCH) {
      Pump();
      received += Drain(*Server);
      if (Clock::now() > end) return false;
    }
    return true;
  }
  bool Round_Trip() {
    if (!Send(Client, 64)) return false;
    const auto end = Clock::now() + GIVE_UP;
    while (Pump(), Drain(*Server) == 0) {
      if (Clock::now() > end) return false;
    }
    if (!Send(*Server, 64)) return false;
    while (Pump(), Drain(Client) == 0) {
      if (Clock::now() > end) return false;
    }
    return true;
  }

  TCPPacketHandlerClass ListenHandler{"TCP PacketHandler Thread"};
  TCPConnectionClass Listener;
  TCPConnectionClass Client;
  std::unique_ptr<TCPConnectionClass> Server;
  bool Pumped = false;
  bool Ok = false;
};

// Two bufferevents on one loopback connection, records framed by a 16-bit length.
struct LibeventPair {
  LibeventPair() {
    Base = event_base_new();
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (Base == nullptr || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(listener);
      return;
    }
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(listener);
      close(client);
      return;
    }
    const int server = accept(listener, nullptr, nullptr);
    close(listener);
    if (server < 0) {
      close(client);
      return;
    }
    evutil_make_socket_nonblocking(client);
    evutil_make_socket_nonblocking(server);
    Client = bufferevent_socket_new(Base, client, BEV_OPT_CLOSE_ON_FREE);
    Server = bufferevent_socket_new(Base, server, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(Client, &On_Read, nullptr, nullptr, &ClientCount);
    bufferevent_setcb(Server, &On_Read, nullptr, nullptr, &ServerCount);
    bufferevent_enable(Client, EV_READ | EV_WRITE);
    bufferevent_enable(Server, EV_READ | EV_WRITE);
    Ok = true;
  }
  ~LibeventPair() {
    if (Client != nullptr) bufferevent_free(Client);
    if (Server != nullptr) bufferevent_free(Server);
    if (Base != nullptr) event_base_free(Base);
  }
  static void On_Read(bufferevent* event, void* user) {
    auto* count = static_cast<int32_t*>(user);
    evbuffer* input = bufferevent_get_input(event);
    uint8_t prefix[2];
    while (evbuffer_copyout(input, prefix, 2) == 2) {
      const size_t size = size_t(prefix[0] | (prefix[1] << 8));
      if (evbuffer_get_length(input) < size) break;
      uint8_t record[2048];
      evbuffer_remove(input, record, size);
      ++*count;
    }
  }
  static void Send(bufferevent* to, int32_t payload) {
    uint8_t record[2048] = {};
    const size_t size = size_t(payload) + 10;  // the same header bytes as ours
    record[0] = uint8_t(size & 0xFF);
    record[1] = uint8_t(size >> 8);
    bufferevent_write(to, record, size);
  }
  bool Wait(int32_t& count, int32_t target) {
    const auto end = Clock::now() + GIVE_UP;
    while (count < target) {
      event_base_loop(Base, EVLOOP_NONBLOCK);
      if (Clock::now() > end) return false;
    }
    return true;
  }
  bool Batch(int32_t payload) {
    ServerCount = 0;
    for (int32_t i = 0; i < BATCH; ++i) Send(Client, payload);
    return Wait(ServerCount, BATCH);
  }
  bool Round_Trip() {
    ServerCount = 0;
    ClientCount = 0;
    Send(Client, 64);
    if (!Wait(ServerCount, 1)) return false;
    Send(Server, 64);
    return Wait(ClientCount, 1);
  }
  event_base* Base = nullptr;
  bufferevent* Client = nullptr;
  bufferevent* Server = nullptr;
  int32_t ClientCount = 0;
  int32_t ServerCount = 0;
  bool Ok = false;
};

template <class Work>
double Wall_Nanoseconds(Work work) {
  const auto start = Clock::now();
  work();
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_StreamVsLibevent(benchmark::State& state) {
  const int32_t payload = int32_t(state.range(1));
  OurPair ours(state.range(0));
  LibeventPair theirs;
  if (!ours.Ok || !theirs.Ok) {
    state.SkipWithError("a pair could not connect");
    return;
  }
  std::vector<double> ratios;
  std::vector<double> ours_batch_ns;
  std::vector<double> theirs_batch_ns;
  bool failed = false;
  for (auto _ : state) {
    const double ours_ns = Wall_Nanoseconds([&] { failed |= !ours.Batch(payload); });
    const double theirs_ns = Wall_Nanoseconds([&] { failed |= !theirs.Batch(payload); });
    ratios.push_back(theirs_ns / ours_ns);  // ours per second over theirs per second
    ours_batch_ns.push_back(ours_ns);
    theirs_batch_ns.push_back(theirs_ns);
  }
  if (failed) state.SkipWithError("a batch did not arrive");
  state.counters["rate_vs_libevent"] = Median(ratios);
  state.counters["ours_batch_us"] = Median(ours_batch_ns) / 1000.0;
  state.counters["libevent_batch_us"] = Median(theirs_batch_ns) / 1000.0;
  state.SetItemsProcessed(int64_t(state.iterations()) * BATCH);
}
BENCHMARK(BM_StreamVsLibevent)->ArgsProduct({{EVENT_THREADED, COMPLETION, EVENT_PUMPED}, {64, 1400}})->Iterations(300)->UseRealTime();

void BM_RoundTripVsLibevent(benchmark::State& state) {
  OurPair ours(state.range(0));
  LibeventPair theirs;
  if (!ours.Ok || !theirs.Ok) {
    state.SkipWithError("a pair could not connect");
    return;
  }
  std::vector<double> ours_ns;
  std::vector<double> theirs_ns;
  bool failed = false;
  for (auto _ : state) {
    ours_ns.push_back(Wall_Nanoseconds([&] { failed |= !ours.Round_Trip(); }));
    theirs_ns.push_back(Wall_Nanoseconds([&] { failed |= !theirs.Round_Trip(); }));
  }
  if (failed) state.SkipWithError("a round trip did not finish");
  state.counters["ours_rtt_us"] = Median(ours_ns) / 1000.0;
  state.counters["libevent_rtt_us"] = Median(theirs_ns) / 1000.0;
  state.counters["rtt_vs_libevent"] = Median(ours_ns) / std::max(Median(theirs_ns), 1.0);
}
BENCHMARK(BM_RoundTripVsLibevent)->Arg(EVENT_THREADED)->Arg(COMPLETION)->Arg(EVENT_PUMPED)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
