#include "KWNet/PacketHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "KWNet/NetTestSupport.h"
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

TEST(PacketHandlerTest, PlainPacketsTravelBetweenThreadedHandlers) {
  PacketHandlerClass sender, receiver;
  ASSERT_TRUE(Init_On_Free_Port(sender));
  ASSERT_TRUE(Init_On_Free_Port(receiver));
  Inbox inbox;
  Attach(receiver, inbox);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Send_Plain(sender, Loopback(receiver.Get_Port()), 20));
  ASSERT_TRUE(test_wait::Until([&] { return inbox.PacketCount.load() == 10; }, test_wait::THREAD_EVENT));
  const IPAddressClass from = Loopback(sender.Get_Port());
  EXPECT_EQ(receiver.Get_Traffic_Meter().Get_Packets_In(&from), 10u);
  const IPAddressClass to = Loopback(receiver.Get_Port());
  EXPECT_EQ(sender.Get_Traffic_Meter().Get_Packets_Out(&to), 10u);
  EXPECT_EQ(receiver.Get_Pool()->Get_Free_Count(), 256);  // every packet given back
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

TEST(PacketHandlerTest, ClosedPortReachesTheUnreachableCallbacksByItsOwnAddress) {
  PacketHandlerClass handler, live;
  ASSERT_TRUE(Init_On_Free_Port(handler, Unthreaded()));
  ASSERT_TRUE(Init_On_Free_Port(live, Unthreaded()));
  Inbox inbox;
  Attach(handler, inbox);
  const IPAddressClass closed = Loopback(net_test::Free_Port());
  ASSERT_TRUE(Send_Plain(handler, closed));
  // The refusal comes back while the handler talks to a live peer: it is reported on a
  // later send or receive, and must name the closed port, never the live one.
  ASSERT_TRUE(test_wait::Until(
      [&] {
        Send_Plain(handler, Loopback(live.Get_Port()));
        handler.Service();
        live.Service();
        return inbox.Count_Unreachable() > 0;
      },
      test_wait::THREAD_EVENT));
  std::lock_guard<std::mutex> lock(inbox.Lock);
  for (const IPAddressClass& address : inbox.Unreachable) EXPECT_EQ(address, closed);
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
  PacketHandlerClass sender, receiver;
  ASSERT_TRUE(Init_On_Free_Port(sender, params));
  ASSERT_TRUE(Init_On_Free_Port(receiver, params));
  Inbox inbox;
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
