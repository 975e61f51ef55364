#include "KWNet/PacketHandler.h"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/AssertRecorder.h"
#include "testing/BoundedCall.h"
#include "testing/KWNet/NetTestSupport.h"
#include "platform/Messages.h"
#include "platform/Notice.h"
#include "platform/Resolver.h"
#include "platform/Threads.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/TestDeadlines.h"

namespace {

class NetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { net_test::Use_Loopback_Only(); }
};
::testing::Environment* const Net_Environment = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

IPAddressClass Loopback(uint16_t port) { return IPAddressClass(IP_LOOPBACK_ADDRESS, port); }

// What a handler's callbacks saw.
struct Inbox {
  std::mutex Lock;
  std::vector<std::vector<uint8_t>> Packets;
  std::vector<int32_t> Raw;
  std::vector<IPAddressClass> Unreachable;
  std::atomic<int32_t> PacketCount{0};
  PacketPoolClass* Pool = nullptr;

  static bool On_Packet(PacketClass* packet, uintptr_t user) {
    auto* inbox = reinterpret_cast<Inbox*>(user);
    {
      std::lock_guard<std::mutex> lock(inbox->Lock);
      const uint8_t* data = packet->Get_Buffer_Ptr();
      inbox->Packets.emplace_back(data, data + packet->Get_Size());
    }
    inbox->PacketCount.fetch_add(1);
    inbox->Pool->Release_Packet(packet);  // consumed: ours to give back
    return true;
  }
  static bool On_Raw(const uint8_t*, int32_t length, const IPAddressClass&, uintptr_t user) {
    auto* inbox = reinterpret_cast<Inbox*>(user);
    std::lock_guard<std::mutex> lock(inbox->Lock);
    inbox->Raw.push_back(length);
    return false;  // not consumed: the handler releases the packet
  }
  static void On_Unreachable(PacketHandlerClass*, uintptr_t user, const IPAddressClass& address) {
    auto* inbox = reinterpret_cast<Inbox*>(user);
    std::lock_guard<std::mutex> lock(inbox->Lock);
    inbox->Unreachable.push_back(address);
  }
  size_t Count_Unreachable() {
    std::lock_guard<std::mutex> lock(Lock);
    return Unreachable.size();
  }
};

void Attach(PacketHandlerClass& handler, Inbox& inbox) {
  inbox.Pool = handler.Get_Pool();
  handler.Add_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&inbox));
  handler.Add_Raw_Packet_Filter(&Inbox::On_Raw, reinterpret_cast<uintptr_t>(&inbox));
  handler.Add_Unreachable_Port_Callback(&Inbox::On_Unreachable, reinterpret_cast<uintptr_t>(&inbox));
}

bool Init_On_Free_Port(PacketHandlerClass& handler, PacketHandlerParams params = {}) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    params.Port = net_test::Free_Port();
    if (handler.Init(params)) return true;
  }
  return false;
}

PacketHandlerParams Unthreaded() {
  PacketHandlerParams params;
  params.Threaded = 0;
  return params;
}

// A plain packet for the address with a registered payload kind and `bytes` bytes more.
bool Send_Plain(PacketHandlerClass& handler, const IPAddressClass& to, int bytes = 8, bool* would_block = nullptr) {
  PacketClass* packet = handler.Get_Pool()->Get_Packet();
  packet->Clear();
  packet->Put_Data(2, 4);
  for (int i = 0; i < bytes; ++i) packet->Put_Data(uint32_t(i), 8);
  packet->Set_Address(to);
  bool blocked = false;
  const bool sent = handler.Send_Packet(packet, &blocked, nullptr, false);
  if (would_block != nullptr) *would_block = blocked;
  handler.Get_Pool()->Release_Packet(packet);
  return sent;
}

int Plain_Socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void Send_Bytes(int fd, const std::vector<uint8_t>& bytes, uint16_t port) {
  sockaddr_in to{};
  Loopback(port).To_Sockaddr(to);
  ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(bytes.size()));
}

std::unique_ptr<ConnectionSecurityContext> Context_For(const IPAddressClass& peer) {
  PacketSecurityRecord record;
  const char key[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  EXPECT_TRUE(Build_Packet_Security_Record(record, key, sizeof key - 1));
  return std::make_unique<ConnectionSecurityContext>(peer, std::move(record));
}

// The traces written while it is installed (the debug switch is on meanwhile).
class TraceCapture {
 public:
  TraceCapture() { Set_Debug_Print_Capture_For_Tests(&Record); }
  ~TraceCapture() {
    Set_Debug_Print_Capture_For_Tests(nullptr);
    std::lock_guard<std::mutex> lock(Lock());
    Texts().clear();
  }
  size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(Lock());
    size_t count = 0;
    for (const std::string& text : Texts()) count += text.find(part) != std::string::npos ? 1 : 0;
    return count;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(Lock());
    Texts().clear();
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Texts() {
    static std::vector<std::string> texts;
    return texts;
  }
  static void Record(uint32_t, int32_t, const char* text) {
    std::lock_guard<std::mutex> lock(Lock());
    Texts().emplace_back(text);
  }
};

// Interfaces from a table; everything else as the system answers.
class InterfaceTable : public ResolverInterface {
 public:
  explicit InterfaceTable(std::vector<InterfaceAddressStruct> interfaces) : Interfaces(std::move(interfaces)) {
    Set_Resolver(this);
    IPAddressClass::Find_Local_Addresses();
  }
  ~InterfaceTable() override {
    Set_Resolver(nullptr);
    IPAddressClass::Find_Local_Addresses();
  }
  bool Resolve_IPv4(const std::string&, std::vector<uint32_t>&) override { return false; }
  bool Get_Host_Name(std::string& name) override {
    name = "tablehost";
    return true;
  }
  bool Get_Interface_Addresses(std::vector<InterfaceAddressStruct>& addresses) override {
    addresses = Interfaces;
    return true;
  }

 private:
  std::vector<InterfaceAddressStruct> Interfaces;
};

// A private address (host order) that no interface of this machine has.
uint32_t Absent_Private_Address() {
  std::vector<uint32_t> present;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
        present.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr));
      }
    }
    freeifaddrs(list);
  }
  for (uint32_t address = 0x0AFEFE01;; ++address) {
    if (std::find(present.begin(), present.end(), address) == present.end()) return address;
  }
}

}  // namespace

TEST(PacketHandlerTest, PortZeroBindsTheDefaultPort) {
  net_test::FixedPortLock fixed;
  PacketHandlerClass handler;
  PacketHandlerParams params = Unthreaded();
  params.Port = 0;
  ASSERT_TRUE(handler.Init(params));
  EXPECT_EQ(handler.Get_Port(), 1234);
  EXPECT_FALSE(IPAddressClass::Test_Port_Availability(IP_LOOPBACK_ADDRESS, 1234, false));
  EXPECT_TRUE(handler.Change_Port(1234));  // the current port: nothing changes
  EXPECT_TRUE(handler.Has_Socket());
}

// A packet the owner holds from the handler's pool (its own, or one given it) when the
// handler changes port, or is opened afresh naming that same pool, goes back to the pool
// it came from: the pool stays, an own one shared through the Init.
TEST(PacketHandlerTest, APacketHeldAcrossChangePortGoesBackToThePoolItCameFrom) {
  struct Case {
    const char* Name;
    bool GivenPool;
    bool InitNamingThePool;
  };
  for (const Case& c : {Case{"own pool, Change_Port", false, false}, Case{"given pool, Change_Port", true, false},
                        Case{"own pool, Init naming it", false, true}}) {
    SCOPED_TRACE(c.Name);
    PacketPoolClass given;
    given.Allocate_Packet_Buffers(4, 1500, false, 0);
    PacketHandlerClass handler;
    PacketHandlerParams params = Unthreaded();
    params.Port = net_test::Free_Port();
    if (c.GivenPool) params.Pool = &given;
    ASSERT_TRUE(handler.Init(params));
    PacketPoolClass* pool = handler.Get_Pool();
    PacketClass* held = pool->Get_Packet();
    held->Put_Data(uint32_t(0x5A5A), 16);
    const uint16_t other = net_test::Free_Port();
    ASSERT_NE(other, handler.Get_Port());
    if (c.InitNamingThePool) {
      PacketHandlerParams again = Unthreaded();
      again.Port = other;
      again.Pool = pool;
      ASSERT_TRUE(handler.Init(again));
    } else {
      ASSERT_TRUE(handler.Change_Port(other));
      EXPECT_EQ(handler.Owns_Pool(), !c.GivenPool);
    }
    EXPECT_EQ(handler.Get_Port(), other);
    ASSERT_EQ(handler.Get_Pool(), pool);
    handler.Get_Pool()->Release_Packet(held);
    EXPECT_EQ(pool->Get_Free_Count(), pool->Get_Total_Count());
    handler.Shutdown();
  }
}

// A move that fails (the port in use elsewhere, an ordinary outcome) frees nothing the
// owner holds: whichever pool the handler served with (its own, one the owner made, or
// another handler's own one whose maker has shut down) stays with the handler, a packet
// held from it keeps its bytes and goes back to it, and a later move to a free port
// serves with the same pool. Before, the failed move dropped the last share of the pool
// and freed every packet it had lent.
TEST(PacketHandlerTest, AFailedMoveKeepsThePoolAndThePacketsItLent) {
  enum class PoolKind { OWN, GIVEN, OTHER_HANDLERS };
  enum class Move { CHANGE_PORT, INIT_NAMING_THE_POOL };
  const int holder = Plain_Socket();
  const uint16_t taken = net_test::Free_Port();
  sockaddr_in bound{};
  Loopback(taken).To_Sockaddr(bound);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  for (const bool threaded : {false, true})
    for (const PoolKind kind : {PoolKind::OWN, PoolKind::GIVEN, PoolKind::OTHER_HANDLERS})
      for (const Move move : {Move::CHANGE_PORT, Move::INIT_NAMING_THE_POOL})
        for (const bool port_taken : {true, false}) {
          SCOPED_TRACE(std::string(threaded ? "threaded, " : "unthreaded, ") +
                       (kind == PoolKind::OWN ? "own pool, " : kind == PoolKind::GIVEN ? "given pool, " : "another handler's pool, ") +
                       (move == Move::CHANGE_PORT ? "Change_Port, " : "Init naming the pool, ") +
                       (port_taken ? "port taken" : "port free"));
          PacketPoolClass given;
          given.Allocate_Packet_Buffers(8, 1500, false, 0);
          PacketHandlerClass maker;
          PacketHandlerParams params;
          params.Threaded = threaded ? 1 : 0;
          if (kind == PoolKind::GIVEN) params.Pool = &given;
          if (kind == PoolKind::OTHER_HANDLERS) {
            ASSERT_TRUE(Init_On_Free_Port(maker, params));
            params.Pool = maker.Get_Pool();
          }
          PacketHandlerClass handler;
          ASSERT_TRUE(Init_On_Free_Port(handler, params));
          // The handler's share is then the last one of the other handler's pool.
          if (kind == PoolKind::OTHER_HANDLERS) maker.Shutdown();
          PacketPoolClass* const pool = handler.Get_Pool();
          ASSERT_NE(pool, nullptr);
          const bool owned = handler.Owns_Pool();
          PacketClass* held = pool->Get_Packet();
          held->Clear();
          for (uint32_t i = 0; i < 8; ++i) held->Put_Data(0xA5C30000u + i, 32);
          const std::vector<uint8_t> bytes(held->Get_Buffer_Ptr(), held->Get_Buffer_Ptr() + held->Get_Send_Size());
          const uint16_t target = port_taken ? taken : net_test::Free_Port();
          bool moved = false;
          if (move == Move::CHANGE_PORT) {
            moved = handler.Change_Port(target);
          } else {
            PacketHandlerParams again;
            again.Threaded = params.Threaded;
            again.Port = target;
            again.Pool = pool;
            moved = handler.Init(again);
          }
          EXPECT_EQ(moved, !port_taken);
          EXPECT_EQ(handler.Has_Socket(), !port_taken);
          if (handler.Get_Pool() != pool) {
            // The held packet may be freed with the pool: nothing more is read.
            ADD_FAILURE() << "the handler let go of its pool";
            continue;
          }
          if (move == Move::CHANGE_PORT) {
            EXPECT_EQ(handler.Owns_Pool(), owned);
          }
          EXPECT_EQ(std::vector<uint8_t>(held->Get_Buffer_Ptr(), held->Get_Buffer_Ptr() + bytes.size()), bytes);
          if (port_taken) {
            // A later move to a free port serves with the same pool.
            uint16_t free_port = 0;
            for (int attempt = 0; attempt < 20 && !handler.Has_Socket(); ++attempt) {
              free_port = net_test::Free_Port();
              handler.Change_Port(free_port);
            }
            ASSERT_TRUE(handler.Has_Socket());
            EXPECT_EQ(handler.Get_Port(), free_port);
            EXPECT_EQ(handler.Get_Pool(), pool);
            if (move == Move::CHANGE_PORT) {
              EXPECT_EQ(handler.Owns_Pool(), owned);
            }
          }
          pool->Release_Packet(held);
          EXPECT_EQ(pool->Get_Free_Count(), pool->Get_Total_Count());
          handler.Shutdown();
        }
  close(holder);
}

TEST(PacketHandlerTest, BusyPortLeavesNoSocketPoolOrWinsockCount) {
  const int holder = Plain_Socket();
  const uint16_t port = net_test::Free_Port();
  sockaddr_in bound{};
  Loopback(port).To_Sockaddr(bound);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  const int32_t count = Get_Winsock_Count();
  PacketHandlerClass handler;
  PacketHandlerParams params = Unthreaded();
  params.Port = port;
  EXPECT_FALSE(handler.Init(params));
  EXPECT_FALSE(handler.Has_Socket());
  EXPECT_EQ(handler.Get_Pool(), nullptr);
  EXPECT_EQ(Get_Winsock_Count(), count);
  close(holder);
}

// A threaded handler whose receiving thread the system refuses fails its Init and keeps
// nothing (nothing would read its socket); the next Init serves.
TEST(PacketHandlerTest, ARefusedReceivingThreadFailsTheInitAndLeavesNothing) {
  const int32_t count = Get_Winsock_Count();
  PacketHandlerClass handler;
  PacketHandlerParams params;
  params.Port = net_test::Free_Port();
  Set_Thread_Start_Fails_For_Testing(true);
  const bool refused_init = handler.Init(params);
  Set_Thread_Start_Fails_For_Testing(false);
  EXPECT_FALSE(refused_init);
  EXPECT_FALSE(handler.Has_Socket());
  EXPECT_EQ(handler.Get_Pool(), nullptr);
  EXPECT_EQ(Get_Winsock_Count(), count);
  ASSERT_TRUE(Init_On_Free_Port(handler));
  EXPECT_NE(handler.Get_Thread_Handle(), nullptr);
  handler.Shutdown();
  EXPECT_EQ(Get_Winsock_Count(), count);
}

TEST(PacketHandlerTest, PlainPacketsTravelBetweenThreadedHandlers) {
  Inbox inbox;
  PacketHandlerClass sender, receiver;
  ASSERT_TRUE(Init_On_Free_Port(sender));
  ASSERT_TRUE(Init_On_Free_Port(receiver));
  Attach(receiver, inbox);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Send_Plain(sender, Loopback(receiver.Get_Port()), 20));
  ASSERT_TRUE(test_wait::Until([&] { return inbox.PacketCount.load() == 10; }, test_wait::THREAD_EVENT));
  const IPAddressClass from = Loopback(sender.Get_Port());
  EXPECT_EQ(receiver.Get_Traffic_Meter().Get_Packets_In(&from), 10u);
  const IPAddressClass to = Loopback(receiver.Get_Port());
  EXPECT_EQ(sender.Get_Traffic_Meter().Get_Packets_Out(&to), 10u);
  // Every packet goes back once the receiving thread has finished with its batch.
  EXPECT_TRUE(test_wait::Until([&] { return receiver.Get_Pool()->Get_Free_Count() == 256; }, test_wait::THREAD_EVENT))
      << receiver.Get_Pool()->Get_Free_Count();
}

// A packet callback on the receiving thread shuts its handler down: the thread frees
// nothing it still uses (the pool, the socket) and ends after the callback.
TEST(PacketHandlerTest, ACallbackThatShutsItsHandlerDownEndsTheReceivingThread) {
  struct ShutsDown {
    PacketHandlerClass* Handler;
    std::atomic<int32_t> Calls{0};
    static bool On_Packet(PacketClass*, uintptr_t user) {
      auto* self = reinterpret_cast<ShutsDown*>(user);
      if (self->Calls.fetch_add(1) == 0) self->Handler->Shutdown();
      return false;  // not consumed: the handler releases the packet
    }
  };
  PacketHandlerClass sender, receiver;
  ASSERT_TRUE(Init_On_Free_Port(sender));
  ASSERT_TRUE(Init_On_Free_Port(receiver));
  ShutsDown shuts{&receiver};
  receiver.Add_Packet_Callback(&ShutsDown::On_Packet, reinterpret_cast<uintptr_t>(&shuts));
  ASSERT_TRUE(Send_Plain(sender, Loopback(receiver.Get_Port()), 20));
  ASSERT_TRUE(test_wait::Until([&] { return shuts.Calls.load() >= 1; }, test_wait::THREAD_EVENT));
  // The thread itself ends, with the socket closed; the destructor frees the rest.
  EXPECT_TRUE(test_wait::Until([&] { return !receiver.Is_Thread_Running(); }, test_wait::THREAD_EVENT));
  EXPECT_FALSE(receiver.Has_Socket());
}

// A packet callback that calls its own handler on the first packet (Shutdown, Init on
// another port or Change_Port to another port) and keeps the answer.
struct CallsItsHandler {
  enum Op { SHUTDOWN, INIT, CHANGE_PORT };
  PacketHandlerClass* Handler = nullptr;
  Op Call = SHUTDOWN;
  bool Threaded = true;
  uint16_t OtherPort = 0;
  std::atomic<int32_t> Calls{0};
  std::atomic<int> Answer{-1};  // 1 true, 0 false

  static bool On_Packet(PacketClass*, uintptr_t user) {
    auto* self = reinterpret_cast<CallsItsHandler*>(user);
    if (self->Calls.fetch_add(1) != 0) return false;
    switch (self->Call) {
      case SHUTDOWN:
        self->Handler->Shutdown();
        break;
      case INIT: {
        PacketHandlerParams params;
        params.Port = self->OtherPort;
        params.Threaded = self->Threaded ? 1 : 0;
        self->Answer.store(self->Handler->Init(params) ? 1 : 0);
        break;
      }
      case CHANGE_PORT:
        self->Answer.store(self->Handler->Change_Port(self->OtherPort) ? 1 : 0);
        break;
    }
    return false;  // not consumed: the handler releases the packet
  }
};

// Waits for `done`, pumping an unthreaded handler meanwhile.
template <class Done>
bool Serve_Until(PacketHandlerClass& handler, bool threaded, Done done) {
  return test_wait::Until(
      [&] {
        if (!threaded) handler.Update();
        return done();
      },
      test_wait::THREAD_EVENT);
}

// A packet callback of a pumped handler shuts it down inside Update: the rest of the
// batch frees nothing that Update still uses (the pool its packets go back to). The
// socket closes at once; the next Init frees the rest and the handler serves again.
TEST(PacketHandlerTest, ACallbackThatShutsAPumpedHandlerDownLeavesUpdateWhatItStillUses) {
  PacketHandlerClass sender, receiver;
  ASSERT_TRUE(Init_On_Free_Port(sender));
  ASSERT_TRUE(Init_On_Free_Port(receiver, Unthreaded()));
  CallsItsHandler calls;
  calls.Handler = &receiver;
  calls.Threaded = false;
  receiver.Add_Packet_Callback(&CallsItsHandler::On_Packet, reinterpret_cast<uintptr_t>(&calls));
  // Several datagrams, so that the batch goes on past the callback.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Send_Plain(sender, Loopback(receiver.Get_Port()), 20));
  ASSERT_TRUE(Serve_Until(receiver, false, [&] { return calls.Calls.load() >= 1; }));
  EXPECT_FALSE(receiver.Has_Socket());
  receiver.Update();  // nothing left to serve
  ASSERT_TRUE(Init_On_Free_Port(receiver, Unthreaded()));
  const int32_t before = calls.Calls.load();
  ASSERT_TRUE(Send_Plain(sender, Loopback(receiver.Get_Port()), 20));
  EXPECT_TRUE(Serve_Until(receiver, false, [&] { return calls.Calls.load() > before; }));
}

// Init and Change_Port from a packet callback would free or replace the pool, socket
// and thread the running batch still uses: refused (false, one assert), and the handler
// serves on, on its port.
TEST(PacketHandlerTest, InitOrChangePortFromACallbackIsRefusedAndTheHandlerServesOn) {
  struct Case {
    bool Threaded;
    CallsItsHandler::Op Call;
    const char* Name;
  };
  constexpr Case CASES[] = {
      {true, CallsItsHandler::INIT, "threaded, Init"},
      {true, CallsItsHandler::CHANGE_PORT, "threaded, Change_Port"},
      {false, CallsItsHandler::INIT, "pumped, Init"},
      {false, CallsItsHandler::CHANGE_PORT, "pumped, Change_Port"},
  };
  for (const Case& test : CASES) {
    SCOPED_TRACE(test.Name);
    AssertRecorder asserts;
    PacketHandlerClass sender, receiver;
    ASSERT_TRUE(Init_On_Free_Port(sender));
    PacketHandlerParams params;
    params.Threaded = test.Threaded ? 1 : 0;
    ASSERT_TRUE(Init_On_Free_Port(receiver, params));
    const uint16_t port = receiver.Get_Port();
    CallsItsHandler calls;
    calls.Handler = &receiver;
    calls.Call = test.Call;
    calls.Threaded = test.Threaded;
    calls.OtherPort = net_test::Free_Port();
    receiver.Add_Packet_Callback(&CallsItsHandler::On_Packet, reinterpret_cast<uintptr_t>(&calls));
    ASSERT_TRUE(Send_Plain(sender, Loopback(port), 20));
    ASSERT_TRUE(Serve_Until(receiver, test.Threaded, [&] { return calls.Answer.load() != -1; }));
    EXPECT_EQ(calls.Answer.load(), 0);
    EXPECT_EQ(asserts.Count(PACKET_HANDLER_RECEIVING_SIDE_REFUSAL), 1u);
    EXPECT_EQ(receiver.Get_Port(), port);
    EXPECT_TRUE(receiver.Has_Socket());
    ASSERT_TRUE(Send_Plain(sender, Loopback(port), 20));
    EXPECT_TRUE(Serve_Until(receiver, test.Threaded, [&] { return calls.Calls.load() >= 2; }));
    receiver.Remove_Packet_Callback(&CallsItsHandler::On_Packet, reinterpret_cast<uintptr_t>(&calls));
  }
}

TEST(PacketHandlerTest, SevenByteDatagramsReachOnlyTheRawFilters) {
  PacketHandlerClass handler;
  ASSERT_TRUE(Init_On_Free_Port(handler, Unthreaded()));
  Inbox inbox;
  Attach(handler, inbox);
  const int fd = Plain_Socket();
  Send_Bytes(fd, std::vector<uint8_t>(7, 0x42), handler.Get_Port());
  // A well-formed plain packet whose payload starts with an unregistered kind (10).
  PacketClass packet(64, false, 0);
  packet.Clear();
  packet.Put_Data(10, 4);
  packet.Encode_Header(nullptr);
  Send_Bytes(fd, std::vector<uint8_t>(packet.Get_Buffer_Ptr(), packet.Get_Buffer_Ptr() + packet.Get_Send_Size()),
             handler.Get_Port());
  close(fd);
  ASSERT_TRUE(test_wait::Until(
      [&] {
        handler.Update();
        return handler.Get_Traffic_Meter().Get_Total_Packets_In() == 2;
      },
      test_wait::THREAD_EVENT));
  EXPECT_EQ(inbox.Raw, std::vector<int32_t>{7});
  EXPECT_EQ(inbox.PacketCount.load(), 0);
  EXPECT_EQ(handler.Get_Pool()->Get_Free_Count(), 256);
}

TEST(PacketHandlerTest, UnthreadedServiceStopsAfterAThousandRounds) {
  PacketHandlerClass handler;
  PacketHandlerParams params = Unthreaded();
  params.ReceiveBuffer = 4 << 20;
  ASSERT_TRUE(Init_On_Free_Port(handler, params));
  Inbox inbox;
  Attach(handler, inbox);
  PacketHandlerClass sender;
  ASSERT_TRUE(Init_On_Free_Port(sender, Unthreaded()));
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(Send_Plain(sender, Loopback(handler.Get_Port()), 1));
  handler.Service();
  EXPECT_EQ(inbox.PacketCount.load(), 1000);
  handler.Service();
  EXPECT_EQ(inbox.PacketCount.load(), 1500);
}

TEST(PacketHandlerTest, AddingACallbackTwiceKeepsOneAndCallbacksMayAddCallbacksMidWalk) {
  PacketHandlerClass handler;
  ASSERT_TRUE(Init_On_Free_Port(handler, Unthreaded()));
  Inbox inbox;
  inbox.Pool = handler.Get_Pool();
  struct Adder {
    PacketHandlerClass* Handler;
    Inbox* Target;
    int Calls = 0;
    static bool On_Packet(PacketClass*, uintptr_t user) {
      auto* self = reinterpret_cast<Adder*>(user);
      ++self->Calls;
      // Adds the consumer while the walk runs; the walk must offer it this packet.
      self->Handler->Add_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(self->Target));
      return false;
    }
  } adder{&handler, &inbox};
  handler.Add_Packet_Callback(&Adder::On_Packet, reinterpret_cast<uintptr_t>(&adder));
  handler.Add_Packet_Callback(&Adder::On_Packet, reinterpret_cast<uintptr_t>(&adder));
  PacketHandlerClass sender;
  ASSERT_TRUE(Init_On_Free_Port(sender, Unthreaded()));
  ASSERT_TRUE(Send_Plain(sender, Loopback(handler.Get_Port())));
  ASSERT_TRUE(Send_Plain(sender, Loopback(handler.Get_Port())));
  ASSERT_TRUE(test_wait::Until(
      [&] {
        handler.Service();
        return inbox.PacketCount.load() == 2;
      },
      test_wait::THREAD_EVENT));
  EXPECT_EQ(adder.Calls, 2);  // registered twice, listed once
}

TEST(PacketHandlerTest, MaxPacketSizeLosesTheDigestWithSecurity) {
  PacketHandlerClass handler;
  ASSERT_TRUE(Init_On_Free_Port(handler, Unthreaded()));
  EXPECT_EQ(handler.Get_Max_Packet_Size(), 548);
  handler.Set_Security_Context(Context_For(Loopback(9)));
  EXPECT_EQ(handler.Get_Max_Packet_Size(), 532);
}

TEST(PacketHandlerTest, ShutdownWakesTheWaitingThreadAtOnce) {
  PacketHandlerClass handler;
  ASSERT_TRUE(Init_On_Free_Port(handler));
  ASSERT_TRUE(test_wait::Until([&] { return handler.Is_Running(); }, test_wait::THREAD_EVENT));
  const auto start = std::chrono::steady_clock::now();
  handler.Shutdown();
  // The thread waits without a time-out; only the wake can end it this soon (the stop
  // would give up after 10 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(handler.Is_Finished());
}

// Unthreaded and threaded: the refusal comes back while the handler talks to a live
// peer. It is reported on a later send or receive (or wakes the receiving thread), must
// name the closed port, never the live one, and the handler receives afterwards.
TEST(PacketHandlerTest, ClosedPortReachesTheUnreachableCallbacksByItsOwnAddress) {
  for (const bool threaded : {false, true}) {
    Inbox inbox;  // outlives the handlers: their threads deliver until they stop
    PacketHandlerParams params;
    params.Threaded = threaded ? 1 : 0;
    PacketHandlerClass handler, live;
    ASSERT_TRUE(Init_On_Free_Port(handler, params));
    ASSERT_TRUE(Init_On_Free_Port(live, params));
    Attach(handler, inbox);
    const auto pump = [&] {
      if (threaded) return;
      handler.Service();
      live.Service();
    };
    const IPAddressClass closed = Loopback(net_test::Free_Port());
    ASSERT_TRUE(Send_Plain(handler, closed));
    ASSERT_TRUE(test_wait::Until(
        [&] {
          Send_Plain(handler, Loopback(live.Get_Port()));
          pump();
          return inbox.Count_Unreachable() > 0;
        },
        test_wait::THREAD_EVENT))
        << threaded;
    {
      std::lock_guard<std::mutex> lock(inbox.Lock);
      for (const IPAddressClass& address : inbox.Unreachable) EXPECT_EQ(address, closed) << threaded;
    }
    const int32_t before = inbox.PacketCount.load();
    ASSERT_TRUE(test_wait::Until(
        [&] {
          Send_Plain(live, Loopback(handler.Get_Port()));
          pump();
          return inbox.PacketCount.load() > before;
        },
        test_wait::THREAD_EVENT))
        << threaded;
  }
}

// Replies sent by a callback while a batch of received datagrams is processed leave
// after the batch: every one arrives, in order, is counted as sent, and a refused
// destination (the test guard) or a closed port among them neither stops the others
// nor hides the refusal from the unreachable callbacks.
TEST(PacketHandlerTest, RepliesSentDuringAReceivedBatchArriveInOrderAndCounted) {
  constexpr int32_t COUNT = 40;
  for (const bool threaded : {false, true}) {
    Inbox inbox;  // outlives the handlers
    struct Echo {
      PacketHandlerClass* Handler = nullptr;
      IPAddressClass Closed;
      std::atomic<int32_t> Seen{0};
      static bool On_Packet(PacketClass* packet, uintptr_t user) {
        auto* self = reinterpret_cast<Echo*>(user);
        PacketClass* reply = self->Handler->Get_Pool()->Get_Packet();
        reply->Clear();
        reply->Put_Data(2, 4);
        reply->Put_Data(uint32_t(self->Seen.fetch_add(1)), 32);
        reply->Set_Address(packet->Get_Address());
        EXPECT_TRUE(self->Handler->Send_Packet(reply, nullptr, nullptr, false));
        if (self->Seen.load() == 3) {
          for (const IPAddressClass& elsewhere : {IPAddressClass(0x0A000001, 9), self->Closed}) {
            reply->Set_Address(elsewhere);
            self->Handler->Send_Packet(reply, nullptr, nullptr, false);
          }
        }
        self->Handler->Get_Pool()->Release_Packet(reply);
        self->Handler->Get_Pool()->Release_Packet(packet);
        return true;
      }
    } echo;
    PacketHandlerParams params;
    params.Threaded = threaded ? 1 : 0;
    params.ReceiveBuffer = 1 << 20;
    PacketHandlerClass handler, peer;
    ASSERT_TRUE(Init_On_Free_Port(handler, params));
    ASSERT_TRUE(Init_On_Free_Port(peer, params));
    echo.Handler = &handler;
    echo.Closed = Loopback(net_test::Free_Port());
    handler.Add_Packet_Callback(&Echo::On_Packet, reinterpret_cast<uintptr_t>(&echo));
    handler.Add_Unreachable_Port_Callback(&Inbox::On_Unreachable, reinterpret_cast<uintptr_t>(&inbox));
    Attach(peer, inbox);
    for (int32_t i = 0; i < COUNT; ++i) ASSERT_TRUE(Send_Plain(peer, Loopback(handler.Get_Port())));
    const auto pump = [&] {
      if (threaded) return;
      handler.Service();
      peer.Service();
    };
    ASSERT_TRUE(test_wait::Until(
        [&] {
          pump();
          return inbox.PacketCount.load() == COUNT;
        },
        test_wait::THREAD_EVENT))
        << threaded;
    {
      std::lock_guard<std::mutex> lock(inbox.Lock);
      for (int32_t i = 0; i < COUNT; ++i) {
        PacketClass reply(64, false, 0);
        std::copy(inbox.Packets[size_t(i)].begin(), inbox.Packets[size_t(i)].end(), reply.Get_Buffer_Ptr());
        reply.Set_Size(int32_t(inbox.Packets[size_t(i)].size()));
        ASSERT_TRUE(reply.Decode_Header(false, nullptr));
        reply.Get_Data(4);
        EXPECT_EQ(reply.Get_Data(32), uint32_t(i)) << threaded;
      }
    }
    const IPAddressClass peer_address = Loopback(peer.Get_Port());
    // A batch is counted once it has left: the peer may read a reply before that.
    EXPECT_TRUE(test_wait::Until(
        [&] { return handler.Get_Traffic_Meter().Get_Packets_Out(&peer_address) >= uint32_t(COUNT); },
        test_wait::THREAD_EVENT));
    EXPECT_EQ(handler.Get_Traffic_Meter().Get_Packets_Out(&peer_address), uint32_t(COUNT)) << threaded;
    // The refusal is reported on a later receive or send, or wakes the thread.
    ASSERT_TRUE(test_wait::Until(
        [&] {
          Send_Plain(handler, peer_address);
          pump();
          return inbox.Count_Unreachable() > 0;
        },
        test_wait::THREAD_EVENT))
        << threaded;
    std::lock_guard<std::mutex> lock(inbox.Lock);
    for (const IPAddressClass& address : inbox.Unreachable) EXPECT_EQ(address, echo.Closed) << threaded;
  }
}

// The bytes of a plain packet carrying `number` and then `extra` bytes of filler.
std::vector<uint8_t> Numbered_Packet(uint32_t number, int32_t extra) {
  PacketClass packet(2048, false, 0);
  packet.Clear();
  packet.Put_Data(2, 4);
  packet.Put_Data(number, 32);
  for (int32_t i = 0; i < extra; ++i) packet.Put_Data(uint32_t(i * 7 + int32_t(number)), 8);
  packet.Encode_Header(nullptr);
  return {packet.Get_Buffer_Ptr(), packet.Get_Buffer_Ptr() + packet.Get_Send_Size()};
}

// The number a Numbered_Packet carries, read back from the received bytes.
uint32_t Packet_Number(const std::vector<uint8_t>& bytes) {
  PacketClass packet(2048, false, 0);
  std::copy(bytes.begin(), bytes.end(), packet.Get_Buffer_Ptr());
  packet.Set_Size(int32_t(bytes.size()));
  EXPECT_TRUE(packet.Decode_Header(false, nullptr));
  packet.Get_Data(4);
  return packet.Get_Data(32);
}

// A socket on 127.0.0.1 that takes runs the kernel joined (UDP_GRO) when it can.
int Joining_Socket(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  Loopback(0).To_Sockaddr(address);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = IPAddressClass::From_Sockaddr(address).Get_Port();
  const int on = 1;
  setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  return fd;
}

// A held run of equal datagrams to one peer (the kernel may cut it from one send) still
// reaches the wire as datagrams of their own: a joined read reports their size as its
// segment size, and the bytes are the packets sent, one after the other.
TEST(PacketHandlerTest, HeldRunsLeaveAsOneDatagramPerPacket) {
  PacketHandlerClass handler;
  ASSERT_TRUE(Init_On_Free_Port(handler, Unthreaded()));
  uint16_t port = 0;
  const int fd = Joining_Socket(port);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> expected;
  const std::vector<int32_t> extras = {40, 40, 40, 40, 40, 12};  // the last one shorter
  {
    SendBatchScope batch(&handler);
    for (size_t i = 0; i < extras.size(); ++i) {
      const std::vector<uint8_t> bytes = Numbered_Packet(uint32_t(i), extras[i]);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      ASSERT_EQ(handler.Send_Raw_Packet(bytes.data(), int32_t(bytes.size()), Loopback(port), nullptr), true);
    }
  }
  const size_t datagram = Numbered_Packet(0, 40).size();
  std::vector<uint8_t> received;
  std::vector<uint8_t> buffer(65536);
  int32_t joined = 0;  // reads the kernel joined: the run left in one send
  while (received.size() < expected.size()) {
    iovec vector{buffer.data(), buffer.size()};
    alignas(cmsghdr) uint8_t control[64];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &message, 0);
    ASSERT_GT(got, 0);
    int segment = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_UDP || header->cmsg_type != UDP_GRO) continue;
      std::memcpy(&segment, CMSG_DATA(header), std::min<size_t>(sizeof segment, header->cmsg_len - CMSG_LEN(0)));
    }
    if (segment != 0) {
      EXPECT_EQ(size_t(segment), datagram);
      ++joined;
    } else {
      EXPECT_LE(size_t(got), datagram);  // not joined: one datagram
    }
    received.insert(received.end(), buffer.begin(), buffer.begin() + got);
  }
  close(fd);
  EXPECT_EQ(received, expected);
  EXPECT_GE(joined, 1);
  const IPAddressClass to = Loopback(port);
  EXPECT_EQ(handler.Get_Traffic_Meter().Get_Packets_Out(&to), uint32_t(extras.size()));
}

// A held batch whose sends fail on the way (a closed port, whose refusal then fails
// the next send; a destination the guard refuses) still delivers everything else, in
// order, and the refusal reaches the unreachable callbacks.
TEST(PacketHandlerTest, FailedDatagramsInAHeldBatchLeaveTheRestGoing) {
  PacketHandlerClass handler, peer;
  ASSERT_TRUE(Init_On_Free_Port(handler, Unthreaded()));
  PacketHandlerParams params = Unthreaded();
  params.ReceiveBuffer = 1 << 20;
  ASSERT_TRUE(Init_On_Free_Port(peer, params));
  Inbox at_peer, at_handler;
  Attach(peer, at_peer);
  Attach(handler, at_handler);
  const IPAddressClass closed = Loopback(net_test::Free_Port());
  const IPAddressClass refused(0x0A000001, 9);
  constexpr uint32_t RUN = 70;  // more than one segmented send takes
  uint32_t number = 0;
  {
    SendBatchScope batch(&handler);
    for (const IPAddressClass* odd : {&closed, &refused, &closed}) {
      for (uint32_t i = 0; i < RUN; ++i, ++number) {
        const std::vector<uint8_t> bytes = Numbered_Packet(number, i % 9 == 8 ? 3 : 20);
        ASSERT_TRUE(handler.Send_Raw_Packet(bytes.data(), int32_t(bytes.size()), Loopback(peer.Get_Port()), nullptr));
      }
      const std::vector<uint8_t> bytes = Numbered_Packet(UINT32_MAX, 20);
      ASSERT_TRUE(handler.Send_Raw_Packet(bytes.data(), int32_t(bytes.size()), *odd, nullptr));
    }
    for (uint32_t i = 0; i < RUN; ++i, ++number) {
      const std::vector<uint8_t> bytes = Numbered_Packet(number, 20);
      ASSERT_TRUE(handler.Send_Raw_Packet(bytes.data(), int32_t(bytes.size()), Loopback(peer.Get_Port()), nullptr));
    }
  }
  ASSERT_TRUE(test_wait::Until(
      [&] {
        peer.Update();
        handler.Update();
        return at_peer.PacketCount.load() == int32_t(number) && at_handler.Count_Unreachable() > 0;
      },
      test_wait::THREAD_EVENT))
      << at_peer.PacketCount.load();
  {
    std::lock_guard<std::mutex> lock(at_peer.Lock);
    for (uint32_t i = 0; i < number; ++i) EXPECT_EQ(Packet_Number(at_peer.Packets[i]), i);
  }
  std::lock_guard<std::mutex> lock(at_handler.Lock);
  for (const IPAddressClass& address : at_handler.Unreachable) EXPECT_EQ(address, closed);
  const IPAddressClass to = Loopback(peer.Get_Port());
  EXPECT_EQ(handler.Get_Traffic_Meter().Get_Packets_Out(&to), number);
}

// Runs of datagrams the kernel hands over joined are taken apart: each datagram reaches
// the callbacks on its own and in order, datagrams too short for a packet reach the raw
// filters, and datagrams longer than a packet are dropped as cut, on a threaded and an
// unthreaded handler.
TEST(PacketHandlerTest, JoinedReceiveRunsAreHandedOnDatagramByDatagram) {
  for (const bool threaded : {false, true}) {
    Inbox inbox;  // outlives the handler
    PacketHandlerParams params;
    params.Threaded = threaded ? 1 : 0;
    params.ReceiveBuffer = 1 << 20;
    PacketHandlerClass handler;
    ASSERT_TRUE(Init_On_Free_Port(handler, params));
    Attach(handler, inbox);
    const int fd = Plain_Socket();
    sockaddr_in to{};
    Loopback(handler.Get_Port()).To_Sockaddr(to);
    const auto send_run = [&](const std::vector<std::vector<uint8_t>>& run) {
      std::vector<uint8_t> bytes;
      for (const std::vector<uint8_t>& datagram : run) bytes.insert(bytes.end(), datagram.begin(), datagram.end());
      mmsghdr message{};
      iovec vector{bytes.data(), bytes.size()};
      message.msg_hdr.msg_name = &to;
      message.msg_hdr.msg_namelen = sizeof to;
      message.msg_hdr.msg_iov = &vector;
      message.msg_hdr.msg_iovlen = 1;
      alignas(cmsghdr) uint8_t control[DATAGRAM_SEGMENTS_CONTROL_BYTES];
      Set_Datagram_Segments(message, control, uint16_t(run.front().size()));
      ASSERT_EQ(Send_Datagrams(fd, &message, 1), 1);
    };
    uint32_t number = 0;
    std::vector<std::vector<uint8_t>> run;
    for (int32_t i = 0; i < 63; ++i) run.push_back(Numbered_Packet(number++, 30));
    run.push_back(Numbered_Packet(number++, 2));  // a shorter last one
    send_run(run);
    send_run(std::vector<std::vector<uint8_t>>(5, std::vector<uint8_t>(7, 0x42)));
    send_run(std::vector<std::vector<uint8_t>>(3, std::vector<uint8_t>(1600, 0x42)));  // above the 1500-byte packets
    run.clear();
    for (int32_t i = 0; i < 40; ++i) run.push_back(Numbered_Packet(number++, 1000));
    send_run(run);
    close(fd);
    // The meter counts a datagram before the callbacks see it: wait for the callbacks.
    const auto raw_count = [&] {
      std::lock_guard<std::mutex> lock(inbox.Lock);
      return inbox.Raw.size();
    };
    ASSERT_TRUE(test_wait::Until(
        [&] {
          if (!threaded) handler.Update();
          return inbox.PacketCount.load() == int32_t(number) && raw_count() == 5;
        },
        test_wait::THREAD_EVENT))
        << threaded << " " << inbox.PacketCount.load() << " " << raw_count();
    EXPECT_EQ(handler.Get_Traffic_Meter().Get_Total_Packets_In(), number + 5) << threaded;  // cut ones uncounted
    std::lock_guard<std::mutex> lock(inbox.Lock);
    ASSERT_EQ(inbox.Packets.size(), size_t(number)) << threaded;
    for (uint32_t i = 0; i < number; ++i) {
      EXPECT_EQ(inbox.Packets[i], Numbered_Packet(i, i == 63 ? 2 : i < 63 ? 30 : 1000)) << threaded << " " << i;
    }
    EXPECT_EQ(inbox.Raw, std::vector<int32_t>(5, 7)) << threaded;
  }
}

TEST(PacketHandlerTest, BindLocalBindsThePrivateLocalAddressWhenThereIsOne) {
  TraceCapture traces;
  const uint32_t absent = Absent_Private_Address();
  struct Case {
    std::vector<InterfaceAddressStruct> Interfaces;
    bool BindLocal;
    bool Bound;
  };
  const InterfaceAddressStruct loopback{"lo", htonl(IP_LOOPBACK_ADDRESS), true, true};
  const InterfaceAddressStruct private_one{"eth9", htonl(absent), true, false};
  const Case cases[] = {
      {{loopback, private_one}, true, false},  // binds the private address, which is not here
      {{loopback, private_one}, false, true},  // binds the any address (127.0.0.1 in tests)
      {{loopback}, true, true},                // no private address: the any address
  };
  for (const Case& c : cases) {
    InterfaceTable table(c.Interfaces);
    traces.Clear();
    PacketHandlerClass handler;
    PacketHandlerParams params = Unthreaded();
    params.BindLocal = c.BindLocal ? 1 : 0;
    params.Port = net_test::Free_Port();
    EXPECT_EQ(handler.Init(params), c.Bound) << c.BindLocal << " " << c.Interfaces.size();
    EXPECT_EQ(traces.Count("bind failed with error code 10049"), c.Bound ? 0u : 1u);
  }
}

TEST(PacketHandlerTest, TraceSwitchesChangeOnlyTheTraces) {
  TraceCapture traces;
  PacketHandlerClass sender, receiver;
  ASSERT_TRUE(Init_On_Free_Port(sender, Unthreaded()));
  ASSERT_TRUE(Init_On_Free_Port(receiver, Unthreaded()));
  Inbox inbox;
  Attach(receiver, inbox);
  const IPAddressClass to = Loopback(receiver.Get_Port());
  const IPAddressClass other = Loopback(sender.Get_Port());  // live: no refusals

  // Off: the list takes nothing.
  Set_Per_Address_Tracing(false);
  sender.Set_Trace_Address(to, true);
  Set_Per_Address_Tracing(true);
  EXPECT_FALSE(sender.Is_Traced_Address(to));
  sender.Set_Trace_Address(to, true);
  sender.Set_Trace_Address(to, true);
  sender.Set_Trace_Address(IPAddressClass(0, 0), true);  // ignored
  EXPECT_TRUE(sender.Is_Traced_Address(to));
  EXPECT_FALSE(sender.Is_Traced_Address(IPAddressClass(0, 0)));
  Set_Per_Address_Tracing(false);
  EXPECT_FALSE(sender.Is_Traced_Address(to));  // the switch hides the list
  Set_Per_Address_Tracing(true);

  constexpr char SEND_TRACE[] = "PacketHandlerClass::Send_Packet -- PacketID";
  const auto sends_traced = [&](const IPAddressClass& address) {
    traces.Clear();
    EXPECT_TRUE(Send_Plain(sender, address));
    return traces.Count(SEND_TRACE);
  };
  EXPECT_EQ(sends_traced(to), 1u);
  EXPECT_EQ(sends_traced(other), 0u);
  sender.Set_Trace_Address(to, false);  // one removal takes every entry
  EXPECT_FALSE(sender.Is_Traced_Address(to));
  EXPECT_EQ(sends_traced(to), 0u);
  Set_Trace_All_Packets(true);
  EXPECT_EQ(sends_traced(other), 1u);
  Set_Trace_All_Packets(false);
  sender.Set_Trace(true);
  EXPECT_EQ(sends_traced(other), 1u);
  sender.Set_Trace(false);
  Set_Per_Address_Tracing(false);

  // Every packet to the receiver arrived, traced or not.
  ASSERT_TRUE(test_wait::Until(
      [&] {
        receiver.Service();
        return inbox.PacketCount.load() == 2;
      },
      test_wait::THREAD_EVENT));
}

TEST(PacketHandlerTest, OwnPortGoesBySocketOtherLocalPortsByRing) {
  ScopedRuntimeFolder folder("kw-handler");
  PacketHandlerParams params = Unthreaded();
  params.LocalIPC = 1;
  PacketHandlerClass a, b;
  ASSERT_TRUE(Init_On_Free_Port(a, params));
  ASSERT_TRUE(Init_On_Free_Port(b, params));
  Inbox inbox_a, inbox_b;
  Attach(a, inbox_a);
  Attach(b, inbox_b);
  std::atomic<int> socket_sends{0};
  a.Set_Send_Function([&](int fd, const void* data, int32_t length, int32_t flags, const sockaddr_in& to) {
    socket_sends.fetch_add(1);
    return Send_Datagram(fd, data, length, flags, to);
  });
  ASSERT_TRUE(Send_Plain(a, Loopback(b.Get_Port())));
  EXPECT_EQ(socket_sends.load(), 0);
  ASSERT_TRUE(Send_Plain(a, Loopback(a.Get_Port())));
  EXPECT_EQ(socket_sends.load(), 1);
  ASSERT_TRUE(test_wait::Until(
      [&] {
        a.Service();
        b.Service();
        return inbox_a.PacketCount.load() == 1 && inbox_b.PacketCount.load() == 1;
      },
      test_wait::THREAD_EVENT));
  EXPECT_EQ(b.Get_Traffic_Meter().Get_Total_Packets_In(), 1u);
}

TEST(PacketHandlerTest, FullLocalRingGivesWouldBlock) {
  ScopedRuntimeFolder folder("kw-handler");
  PacketHandlerParams params = Unthreaded();
  params.LocalIPC = 1;
  PacketHandlerClass a;
  ASSERT_TRUE(Init_On_Free_Port(a, params));
  const IPAddressClass nobody = Loopback(net_test::Free_Port());
  bool blocked = false;
  int sent = 0;
  while (Send_Plain(a, nobody, 1000, &blocked)) ++sent;
  EXPECT_TRUE(blocked);
  const int frame = (PACKET_HEADER_BITS + 4 + 1000 * 8 + 7) / 8 + 4;
  EXPECT_EQ(sent, int(LOCAL_HOST_IPC_RING_SIZE) / frame);
  EXPECT_EQ(a.Get_Would_Block_Count(), 1u);
  const std::vector<uint8_t> bytes(1000, 1);
  int32_t error = 0;
  EXPECT_FALSE(a.Send_Raw_Packet(bytes.data(), 1000, nobody, &error));
  EXPECT_EQ(error, 10035);
}

TEST(PacketHandlerTest, SecurePacketsFlowWhileContextsAreRemoved) {
  PacketHandlerParams params;
  params.Secure = 1;
  Inbox inbox;  // outlives the handlers: packets may still be arriving at the end
  PacketHandlerClass sender, receiver;
  ASSERT_TRUE(Init_On_Free_Port(sender, params));
  ASSERT_TRUE(Init_On_Free_Port(receiver, params));
  Attach(receiver, inbox);
  const IPAddressClass to = Loopback(receiver.Get_Port());
  const IPAddressClass from = Loopback(sender.Get_Port());
  sender.Set_Security_Context(Context_For(to));
  receiver.Set_Security_Context(Context_For(from));
  ASSERT_TRUE(Send_Plain(sender, to, 40));
  ASSERT_TRUE(test_wait::Until([&] { return inbox.PacketCount.load() == 1; }, test_wait::THREAD_EVENT));
  {
    std::lock_guard<std::mutex> lock(inbox.Lock);
    EXPECT_EQ(inbox.Packets[0].size(), size_t((PACKET_HEADER_BITS + 4 + 40 * 8 + 7) / 8));
  }
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    while (!stop.load()) Send_Plain(sender, to, 40);
  });
  for (int i = 0; i < 2000; ++i) {
    receiver.Remove_Security_Context(from);
    receiver.Set_Security_Context(Context_For(from));
  }
  stop.store(true);
  traffic.join();
  // Whatever arrived while the contexts changed, the handler still works afterwards.
  const int32_t before = inbox.PacketCount.load();
  ASSERT_TRUE(test_wait::Until(
      [&] {
        Send_Plain(sender, to, 40);
        return inbox.PacketCount.load() > before;
      },
      test_wait::THREAD_EVENT));
}

// A receiving thread held in a raw filter past the stop time-out: Shutdown reports it
// and waits on, freeing nothing the thread uses (its socket, its pool) before the
// thread has returned.
struct HeldFilter {
  std::atomic<int> Entered{0};
  std::atomic<bool> Release{false};
  static inline std::atomic<int> Timed_Out{0};

  static bool Filter(const uint8_t*, int32_t, const IPAddressClass&, uintptr_t user) {
    auto* self = reinterpret_cast<HeldFilter*>(user);
    if (self->Entered.fetch_add(1) == 0) {
      // Until the test lets go (a test that failed before that frees it at the deadline).
      test_wait::Until([self] { return self->Release.load(); }, test_wait::PROCESS_EVENT);
    }
    return false;  // the handler releases the packet into its pool
  }
  static void Notice(const char* text) {
    if (std::strstr(text, "failed to exit within") != nullptr) Timed_Out.fetch_add(1);
  }
};

TEST(PacketHandlerTest, ShutdownWaitsForAThreadHeldPastTheStopTimeOut) {
  HeldFilter held;
  HeldFilter::Timed_Out.store(0);
  PacketHandlerClass receiver;
  ASSERT_TRUE(Init_On_Free_Port(receiver));
  receiver.Add_Raw_Packet_Filter(&HeldFilter::Filter, reinterpret_cast<uintptr_t>(&held));
  const int fd = Plain_Socket();
  Send_Bytes(fd, std::vector<uint8_t>(7, 0x42), receiver.Get_Port());
  close(fd);
  ASSERT_TRUE(test_wait::Until([&] { return held.Entered.load() == 1; }, test_wait::THREAD_EVENT));

  const PlatformNoticeHook previous = Set_Platform_Notice_Hook(&HeldFilter::Notice);
  std::atomic<bool> shut_down{false};
  std::thread owner([&] {
    receiver.Shutdown();
    shut_down.store(true);
  });
  EXPECT_TRUE(test_wait::Until([] { return HeldFilter::Timed_Out.load() == 1; },
                               std::chrono::seconds(PACKET_HANDLER_STOP_SECONDS) + test_wait::THREAD_EVENT));
  // Past the notice Shutdown goes on waiting: it cannot return while the filter holds the
  // thread, so the flag stays false however long this looks. One that gave up at the
  // notice frees the rest in milliseconds and returns well within the look.
  EXPECT_FALSE(test_wait::Until([&] { return shut_down.load(); }, kw_test::PROMPT_RETURN))
      << "Shutdown returned while its thread was still held";
  held.Release.store(true);
  owner.join();
  Set_Platform_Notice_Hook(previous);
  EXPECT_TRUE(shut_down.load());
}

TEST(WinsockErrorsTest, NamesAndErrnoTable) {
  EXPECT_EQ(Get_WSA_Error_Table_Size(), 89);
  EXPECT_STREQ(Get_WSA_Error_Text(10000), "WSABASEERR");
  EXPECT_STREQ(Get_WSA_Error_Text(10035), "WSAEWOULDBLOCK");
  EXPECT_STREQ(Get_WSA_Error_Text(11030), "WSA_QOS_ESHAPERATEOBJ");
  EXPECT_STREQ(Get_WSA_Error_Text(12345), "Unknown");
  const std::pair<int, int32_t> cases[] = {
      {EAGAIN, 10035}, {EADDRINUSE, 10048}, {EMSGSIZE, 10040}, {ECONNREFUSED, 10054}, {12345, 10107}};
  for (const auto& [error, code] : cases) EXPECT_EQ(Errno_To_WSA_Error(error), code) << error;
}

namespace packet_handler_destroy_test {

// A packet callback that destroys its own handler (what a connection that owns its
// handler does when it is deleted from a packet callback). The header forbids it: the
// walk of the callbacks and the receive path around it still use the handler. The
// destructor catches it with a fatal assert before anything is freed, so the process
// ends there (a child process here) and nothing is used after it is freed.
struct DestroysItsHandler {
  PacketHandlerClass* Handler = nullptr;
  std::atomic<bool> Done{false};
  static bool On_Packet(PacketClass*, uintptr_t user) {
    auto* self = reinterpret_cast<DestroysItsHandler*>(user);
    if (self->Done.load()) return false;
    delete self->Handler;
    self->Done.store(true);
    return false;
  }
};

void Destroy_From_Own_Callback() {
  PacketHandlerClass sender;
  if (!Init_On_Free_Port(sender)) return;
  auto* receiver = new PacketHandlerClass("PacketHandler Thread");
  PacketHandlerParams params;
  params.Threaded = 0;  // pumped here, so the walk after the callback runs on this thread
  if (!Init_On_Free_Port(*receiver, params)) return;
  DestroysItsHandler destroys;
  destroys.Handler = receiver;
  receiver->Add_Packet_Callback(&DestroysItsHandler::On_Packet, reinterpret_cast<uintptr_t>(&destroys));
  if (!Send_Plain(sender, Loopback(receiver->Get_Port()), 20)) return;
  test_wait::Until(
      [&] {
        if (!destroys.Done.load()) receiver->Update();
        return destroys.Done.load();
      },
      test_wait::THREAD_EVENT);
}

TEST(PacketHandlerTest, DestroyingAHandlerFromItsOwnCallbackIsCaughtBeforeItIsUsedFreed) {
  EXPECT_DEATH(Destroy_From_Own_Callback(), PACKET_HANDLER_DESTROYED_ON_RECEIVING_SIDE);
}

}  // namespace packet_handler_destroy_test

namespace {

// A handler shut down and initialised again receives as after its first Init: threaded
// (a new receiving thread runs), pumped, and after a Shutdown made from its own callback.
TEST(PacketHandlerTest, AnInitAfterAShutdownReceivesAsTheFirstInitDid) {
  struct Row {
    const char* Name;
    bool Threaded;
  };
  const Row rows[] = {{"threaded", true}, {"pumped", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    PacketHandlerParams params;
    params.Threaded = row.Threaded ? 1 : 0;
    PacketHandlerClass sender, handler;
    ASSERT_TRUE(Init_On_Free_Port(sender, Unthreaded()));
    Inbox inbox;  // outlives the handler: its thread delivers until it stops
    const auto receives = [&] {
      const int32_t before = inbox.PacketCount.load();
      return test_wait::Until(
          [&] {
            Send_Plain(sender, Loopback(handler.Get_Port()));
            if (!row.Threaded) handler.Update();
            return inbox.PacketCount.load() > before;
          },
          test_wait::THREAD_EVENT);
    };
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(Init_On_Free_Port(handler, params));
      Attach(handler, inbox);
      EXPECT_TRUE(receives());
      handler.Shutdown();
      EXPECT_FALSE(handler.Has_Socket());
    }
  }
}

}  // namespace
