#include "KWNet/Connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/PacketHandler.h"
#include "platform/Messages.h"
#include "testing/ManualClock.h"
#include "testing/TestDeadlines.h"

#define KW_IPC_PEER_PATH KW_NET_PEER_PATH
#include "testing/KWLive/helpers/IPCPeerProcess.h"

namespace connection_test {

class ConnectionNetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { net_test::Use_Loopback_Only(); }
};
::testing::Environment* const Connection_Net_Environment =
    ::testing::AddGlobalTestEnvironment(new ConnectionNetEnvironment);

IPAddressClass Loopback(uint16_t port) { return IPAddressClass(IP_LOOPBACK_ADDRESS, port); }

constexpr char KEY[] = "00112233445566778899aabbccddeeff";
constexpr int32_t KEY_LENGTH = sizeof KEY - 1;

// An unthreaded handler on a free port of 127.0.0.1. Outgoing datagrams are recorded and
// pass unless the filter drops them.
struct Side {
  Side() : Handler(std::make_unique<PacketHandlerClass>()) {
    Port = net_test::Free_Port();
    PacketHandlerParams params;
    params.Port = Port;
    params.Threaded = 0;
    params.PacketCount = 16;
    EXPECT_TRUE(Handler->Init(params));
    Handler->Set_Send_Function(
        [this](int socket, const void* data, int32_t length, int32_t flags, const sockaddr_in& destination) {
          Sent.push_back({length, Get_Elapsed_Milliseconds()});
          if (MaxPassing >= 0 && length > MaxPassing) return length;  // lost on the way
          return Send_Datagram(socket, data, length, flags, destination);
        });
  }
  IPAddressClass Address() const { return Loopback(Port); }

  struct Record {
    int32_t Length;
    uint64_t Time;
  };
  std::unique_ptr<PacketHandlerClass> Handler;
  uint16_t Port = 0;
  std::vector<Record> Sent;
  int32_t MaxPassing = -1;
};

// What a listener accepts.
struct Acceptor {
  std::vector<std::unique_ptr<ConnectionClass>> Accepted;
  const char* Key = nullptr;
  uint16_t Redirect = 0;

  static ConnectionClass* Accept(const IPAddressClass&, const char*, bool, uint16_t, uint16_t* redirect,
                                 uintptr_t user) {
    auto* self = reinterpret_cast<Acceptor*>(user);
    if (self->Redirect != 0) {
      *redirect = self->Redirect;
      return nullptr;
    }
    self->Accepted.push_back(std::make_unique<ConnectionClass>());
    if (self->Key != nullptr) {
      EXPECT_TRUE(self->Accepted.back()->Set_Security_Key(self->Key, KEY_LENGTH));
    }
    return self->Accepted.back().get();
  }
  ConnectionClass* First() { return Accepted.empty() ? nullptr : Accepted.front().get(); }
};

bool ConnectionTest_Send_Value(ConnectionClass& from, uint32_t value) {
  PacketClass* packet = from.Get_Handler()->Get_Pool()->Get_Packet();
  packet->Clear();
  packet->Put_Data(3, 4);
  packet->Put_Data(value, 32);
  if (from.Send_Guaranteed(packet, nullptr)) return true;
  from.Get_Handler()->Get_Pool()->Release_Packet(packet);
  return false;
}

bool ConnectionTest_Receive_Value(ConnectionClass& at, uint32_t& value) {
  PacketClass* packet = at.Get_Packet(nullptr);
  if (packet == nullptr) return false;
  packet->Get_Data(4);
  value = packet->Get_Data(32);
  at.Get_Handler()->Get_Pool()->Release_Packet(packet);
  return true;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Restart_Clock();
    Clock.Advance_Milliseconds(5000);
    // The drop window is process-wide and timed by the clock just restarted.
    ConnectionClass::Reset_Plain_Drop_Window_For_Testing();
  }
  void TearDown() override {
    Client.reset();
    Server_Acceptor.Accepted.clear();
    Listener.reset();
  }

  void Listen() {
    Listener = std::make_unique<ConnectionClass>();
    ASSERT_TRUE(Listener->Listen("server", &Acceptor::Accept, reinterpret_cast<uintptr_t>(&Server_Acceptor),
                                 Server.Handler.get(), 0));
    EXPECT_EQ(Listener->Get_State(), CONNECTION_STATE_LISTENING);
  }
  void Connect(const char* peer_name = "server") {
    Client = std::make_unique<ConnectionClass>();
    ASSERT_TRUE(Client->Connect(Server.Address(), "client", ClientSide.Handler.get(), 0, peer_name, nullptr));
    EXPECT_EQ(Client->Get_State(), CONNECTION_STATE_CONNECTING);
  }
  // One round: every connection serviced, every handler drained.
  void Pump(int rounds = 1, uint64_t step_ms = 1) {
    for (int i = 0; i < rounds; ++i) {
      if (Client) Client->Service();
      for (auto& accepted : Server_Acceptor.Accepted) accepted->Service();
      for (auto& accepted : Other_Acceptor.Accepted) accepted->Service();
      Server.Handler->Update();
      Other.Handler->Update();
      ClientSide.Handler->Update();
      Clock.Advance_Milliseconds(step_ms);
    }
  }
  void Establish() {
    Listen();
    Connect();
    Pump(10);
    ASSERT_TRUE(Client->Is_Connected());
    ASSERT_NE(Server_Acceptor.First(), nullptr);
    ASSERT_TRUE(Server_Acceptor.First()->Is_Connected());
  }
  static bool Send_Value(ConnectionClass& from, uint32_t value) { return ConnectionTest_Send_Value(from, value); }
  static bool Receive_Value(ConnectionClass& at, uint32_t& value) { return ConnectionTest_Receive_Value(at, value); }
  // Sends a plain packet built by `write` from `side` to `to`.
  template <class Write>
  static void Send_Plain(Side& side, const IPAddressClass& to, Write write) {
    PacketClass* packet = side.Handler->Get_Pool()->Get_Packet();
    packet->Clear();
    packet->Set_Address(to);
    packet->Set_Type(PACKET_TYPE_PLAIN);
    write(*packet);
    side.Handler->Send_Packet(packet, nullptr, nullptr, false);
    side.Handler->Get_Pool()->Release_Packet(packet);
  }
  // A received-looking packet from `from` for direct calls of the packet callback.
  static PacketClass* Incoming(ConnectionClass& at, const IPAddressClass& from) {
    PacketClass* packet = at.Get_Handler()->Get_Pool()->Get_Packet();
    packet->Clear();
    packet->Set_Address(from);
    packet->Set_Type(PACKET_TYPE_PLAIN);
    return packet;
  }
  static void Deliver(ConnectionClass& at, PacketClass* packet) {
    packet->Set_Readable_Bits(packet->Get_Write_Bit_Position());
    packet->Set_Read_Bit_Position(packet->Get_Header_Bits());
    if (!at.Formatted_Packet_Callback(packet)) at.Get_Handler()->Get_Pool()->Release_Packet(packet);
  }

  ManualClock Clock;
  Side Server;
  Side ClientSide;
  Side Other;
  Acceptor Server_Acceptor;
  Acceptor Other_Acceptor;
  std::unique_ptr<ConnectionClass> Listener;
  std::unique_ptr<ConnectionClass> Client;
};

TEST_F(ConnectionTest, HandshakeThenGuaranteedAndPlainTrafficBothWays) {
  Establish();
  ConnectionClass& server = *Server_Acceptor.First();
  EXPECT_STREQ(Client->Get_Peer_Name(), "server");
  EXPECT_STREQ(server.Get_Peer_Name(), "client");
  EXPECT_EQ(*server.Get_Remote_Address(), ClientSide.Address());
  EXPECT_EQ(Server_Acceptor.Accepted.size(), 1u);
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(Send_Value(*Client, 100 + i));
    ASSERT_TRUE(Send_Value(server, 200 + i));
  }
  Pump(5);
  uint32_t value = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(Receive_Value(server, value));
    EXPECT_EQ(value, 100 + i);
    ASSERT_TRUE(Receive_Value(*Client, value));
    EXPECT_EQ(value, 200 + i);
  }
  EXPECT_EQ(Client->Get_Unacknowledged_Count(), 0);
  PacketClass* plain = Client->Get_Handler()->Get_Pool()->Get_Packet();
  plain->Clear();
  plain->Put_Data(4, 4);
  plain->Put_Data(77, 8);
  EXPECT_TRUE(Client->Send_Packet(plain));
  Pump(2);
  ASSERT_NE(server.Peek_Queued_Packet(nullptr), nullptr);
  PacketClass* got = server.Get_Queued_Packet(nullptr);
  ASSERT_NE(got, nullptr);
  got->Get_Data(4);
  EXPECT_EQ(got->Get_Data(8), 77u);
  server.Get_Handler()->Get_Pool()->Release_Packet(got);
}

TEST_F(ConnectionTest, AnUnansweredConnectorAsksEverySecondAndFailsAfterThirtySeconds) {
  Connect();  // nobody listens on the server side
  const uint64_t start = Get_Elapsed_Milliseconds();
  while (Client->Get_State() == CONNECTION_STATE_CONNECTING && Get_Elapsed_Milliseconds() < start + 40000) Pump();
  EXPECT_EQ(Client->Get_State(), CONNECTION_STATE_FAILED);
  EXPECT_TRUE(Client->Is_Failed());
  EXPECT_EQ(Get_Elapsed_Milliseconds(), start + 30002);  // failed at the service after 30,001 ms
  ASSERT_EQ(ClientSide.Sent.size(), 30u);
  EXPECT_EQ(ClientSide.Sent[0].Time, start);
  for (size_t i = 1; i < ClientSide.Sent.size(); ++i) {
    EXPECT_EQ(ClientSide.Sent[i].Time - ClientSide.Sent[i - 1].Time, 1001u);
  }
}

// The library clock counts from the start of the process: a connector made in its
// first second asks at once rather than when the clock passes 1000 ms.
TEST_F(ConnectionTest, AConnectorAsksAtOnceInTheClocksFirstSecond) {
  Restart_Clock();
  Listen();
  Connect();
  Pump(3);
  ASSERT_FALSE(ClientSide.Sent.empty());
  EXPECT_EQ(ClientSide.Sent[0].Time, 0u);
  EXPECT_TRUE(Client->Is_Connected());
}

TEST_F(ConnectionTest, ASecurityContextReachesTheHandlersOnlyOnceEstablished) {
  Server_Acceptor.Key = KEY;
  Listen();
  Client = std::make_unique<ConnectionClass>();
  ASSERT_TRUE(Client->Set_Security_Key(KEY, KEY_LENGTH));  // before Connect
  EXPECT_TRUE(Client->Has_Pending_Security_Context());
  ASSERT_TRUE(Client->Connect(Server.Address(), "client", ClientSide.Handler.get(), 0, "server", nullptr));
  EXPECT_FALSE(ClientSide.Handler->Has_Security_Context(Server.Address()));
  Pump(1);
  EXPECT_FALSE(ClientSide.Handler->Has_Security_Context(Server.Address()));
  Pump(10);
  ASSERT_TRUE(Client->Is_Connected());
  ConnectionClass& server = *Server_Acceptor.First();
  ASSERT_TRUE(server.Is_Connected());
  EXPECT_TRUE(ClientSide.Handler->Has_Security_Context(Server.Address()));
  EXPECT_TRUE(Server.Handler->Has_Security_Context(ClientSide.Address()));
  EXPECT_FALSE(Client->Has_Pending_Security_Context());
  EXPECT_FALSE(server.Has_Pending_Security_Context());
  EXPECT_EQ(Client->Get_Max_Packet_Size(), 576 - 16 - 28);
  // Traffic flows enciphered both ways, including a split packet.
  ASSERT_TRUE(Send_Value(*Client, 5));
  ASSERT_TRUE(Send_Value(server, 6));
  PacketClass* large = Client->Get_Handler()->Get_Pool()->Get_Packet();
  large->Clear();
  large->Put_Data(3, 4);
  for (int i = 0; i < 1500; ++i) large->Put_Data(uint32_t(i & 0xFF), 8);
  ASSERT_TRUE(Client->Send_Guaranteed(large, nullptr));
  Pump(5);
  uint32_t value = 0;
  ASSERT_TRUE(Receive_Value(server, value));
  EXPECT_EQ(value, 5u);
  ASSERT_TRUE(Receive_Value(*Client, value));
  EXPECT_EQ(value, 6u);
  PacketClass* joined = server.Get_Packet(nullptr);
  ASSERT_NE(joined, nullptr);
  joined->Get_Data(4);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(joined->Get_Data(8), uint32_t(i & 0xFF));
  Server.Handler->Get_Pool()->Release_Packet(joined);
}

TEST_F(ConnectionTest, ARefusedKeyAppliesNothing) {
  ConnectionClass connection;
  EXPECT_FALSE(connection.Set_Security_Key("zz11", 4));
  EXPECT_FALSE(connection.Set_Security_Key("", 0));
  EXPECT_FALSE(connection.Set_Security_Key("a", 1));
  EXPECT_EQ(connection.Create_Security_Context("0g", 2), nullptr);
  EXPECT_FALSE(connection.Has_Pending_Security_Context());
  connection.Apply_Security_Context(nullptr);
  EXPECT_FALSE(connection.Has_Pending_Security_Context());
}

TEST_F(ConnectionTest, ARedirectMovesTheAttemptAndKeepsThePendingContextForTheNewPort) {
  Server_Acceptor.Redirect = Other.Port;
  Other_Acceptor.Key = KEY;
  Listen();
  ConnectionClass other_listener;
  ASSERT_TRUE(other_listener.Listen("server", &Acceptor::Accept, reinterpret_cast<uintptr_t>(&Other_Acceptor),
                                    Other.Handler.get(), 0));
  Client = std::make_unique<ConnectionClass>();
  ASSERT_TRUE(Client->Set_Security_Key(KEY, KEY_LENGTH));
  ASSERT_TRUE(Client->Connect(Server.Address(), "client", ClientSide.Handler.get(), 0, "server", nullptr));
  Pump(1100);  // the next request goes to the new port a second later
  ASSERT_TRUE(Client->Is_Connected());
  EXPECT_EQ(*Client->Get_Remote_Address(), Other.Address());
  EXPECT_TRUE(Server_Acceptor.Accepted.empty());
  ASSERT_NE(Other_Acceptor.First(), nullptr);
  EXPECT_TRUE(ClientSide.Handler->Has_Security_Context(Other.Address()));
  EXPECT_FALSE(ClientSide.Handler->Has_Security_Context(Server.Address()));
  ASSERT_TRUE(Send_Value(*Client, 9));
  Pump(5);
  uint32_t value = 0;
  ASSERT_TRUE(Receive_Value(*Other_Acceptor.First(), value));
  EXPECT_EQ(value, 9u);
  Other_Acceptor.Accepted.clear();
}

TEST_F(ConnectionTest, ARedirectMovesAContextTheHandlerHeld) {
  Connect();
  auto context = Client->Create_Security_Context(KEY, KEY_LENGTH);
  ASSERT_NE(context, nullptr);
  ClientSide.Handler->Set_Security_Context(std::move(context));
  ASSERT_TRUE(ClientSide.Handler->Has_Security_Context(Server.Address()));
  PacketClass* shunt = Incoming(*Client, Server.Address());
  CONNECTION_CONTROL_PATTERN.Write(*shunt);
  shunt->Put_String("Shunt");
  shunt->Put_Data(Other.Port, 16);
  Deliver(*Client, shunt);
  EXPECT_EQ(*Client->Get_Remote_Address(), Other.Address());
  EXPECT_EQ(Client->Get_Sequencer()->Get_Remote_Address(), Other.Address());
  EXPECT_TRUE(ClientSide.Handler->Has_Security_Context(Other.Address()));
  EXPECT_FALSE(ClientSide.Handler->Has_Security_Context(Server.Address()));
}

TEST_F(ConnectionTest, AShuntFromAnotherAddressIsIgnored) {
  Connect();
  Send_Plain(Other, ClientSide.Address(), [&](PacketClass& packet) {
    CONNECTION_CONTROL_PATTERN.Write(packet);
    packet.Put_String("Shunt");
    packet.Put_Data(Other.Port, 16);
  });
  Pump(2);
  EXPECT_EQ(*Client->Get_Remote_Address(), Server.Address());
  EXPECT_EQ(Client->Get_State(), CONNECTION_STATE_CONNECTING);
}

TEST_F(ConnectionTest, ASignOffClosesThePeerAndDropsItsContext) {
  Server_Acceptor.Key = KEY;
  Listen();
  Client = std::make_unique<ConnectionClass>();
  ASSERT_TRUE(Client->Set_Security_Key(KEY, KEY_LENGTH));
  ASSERT_TRUE(Client->Connect(Server.Address(), "client", ClientSide.Handler.get(), 0, "server", nullptr));
  Pump(10);
  ConnectionClass& server = *Server_Acceptor.First();
  ASSERT_TRUE(server.Is_Connected());
  ASSERT_TRUE(Server.Handler->Has_Security_Context(ClientSide.Address()));
  Client->Send_Sign_Off();
  Pump(2);
  EXPECT_EQ(server.Get_State(), CONNECTION_STATE_CLOSED);
  EXPECT_TRUE(server.Is_Disconnected());
  EXPECT_TRUE(server.Is_Timed_Out());
  EXPECT_FALSE(Server.Handler->Has_Security_Context(ClientSide.Address()));
}

std::vector<std::string>& Drop_Traces() {
  static std::vector<std::string> traces;
  return traces;
}
void Capture_Drop_Trace(uint32_t, int32_t, const char* text) {
  if (std::strstr(text, "Queue full") != nullptr) Drop_Traces().emplace_back(text);
}

TEST_F(ConnectionTest, PlainPacketsPastAFullQueueAreCountedInAllAndWithin500ms) {
  Establish();
  const uint64_t before = ConnectionClass::Get_Plain_Drop_Count();
  Drop_Traces().clear();
  const DebugPrintCapture previous = Set_Debug_Print_Capture_For_Tests(&Capture_Drop_Trace);
  constexpr uint32_t OVER = 10;
  for (uint32_t i = 0; i < CONNECTION_QUEUE_LIMIT + 1 + OVER; ++i) {
    PacketClass* packet = Incoming(*Client, Server.Address());
    packet->Put_Data(7, 4);
    packet->Put_Data(i, 32);
    Deliver(*Client, packet);
  }
  Set_Debug_Print_Capture_For_Tests(previous);
  EXPECT_EQ(Client->Get_Queued_Count(), CONNECTION_QUEUE_LIMIT + 1);
  EXPECT_EQ(ConnectionClass::Get_Plain_Drop_Count() - before, OVER);
  EXPECT_EQ(ConnectionClass::Get_Recent_Plain_Drops(), OVER);
  ASSERT_EQ(Drop_Traces().size(), size_t(OVER));
  EXPECT_NE(Drop_Traces().back().find("(" + std::to_string(before + OVER) + " dropped"), std::string::npos)
      << Drop_Traces().back();
  EXPECT_NE(Drop_Traces().back().find("10 within 500 ms"), std::string::npos) << Drop_Traces().back();
  Clock.Advance_Milliseconds(CONNECTION_DROP_WINDOW_MS + 1);
  EXPECT_EQ(ConnectionClass::Get_Recent_Plain_Drops(), 0u);
  EXPECT_EQ(ConnectionClass::Get_Plain_Drop_Count() - before, OVER);
}

TEST_F(ConnectionTest, ADummyMovesOnlyAPeerWithoutAContext) {
  Establish();
  auto send_dummy = [&](const char* name) {
    Send_Plain(Other, ClientSide.Address(), [&](PacketClass& packet) {
      DUMMY_PACKET_PATTERN.Write(packet);
      packet.Put_String(name);
    });
    Pump(1);
  };
  send_dummy("somebody else");
  EXPECT_EQ(*Client->Get_Remote_Address(), Server.Address());
  send_dummy("server");
  EXPECT_EQ(*Client->Get_Remote_Address(), Other.Address());
  // Back, then secure: a dummy no longer moves it.
  PacketClass* back = Incoming(*Client, Server.Address());
  DUMMY_PACKET_PATTERN.Write(*back);
  back->Put_String("server");
  Deliver(*Client, back);
  ASSERT_EQ(*Client->Get_Remote_Address(), Server.Address());
  ASSERT_TRUE(Client->Set_Security_Key(KEY, KEY_LENGTH));
  ASSERT_TRUE(ClientSide.Handler->Has_Security_Context(Server.Address()));
  send_dummy("server");
  EXPECT_EQ(*Client->Get_Remote_Address(), Server.Address());
}

TEST_F(ConnectionTest, AResponseFromAnotherAddressIsTakenOnlyWithTheExpectedName) {
  for (const bool matching : {true, false}) {
    SCOPED_TRACE(matching);
    Server_Acceptor.Accepted.clear();
    Listen();
    Connect(matching ? "server" : "elsewhere");
    Client->Service();         // the request
    Server.Handler->Update();  // accepted: the response goes out
    // A dummy moves the attempt elsewhere before the response is read.
    Send_Plain(Other, ClientSide.Address(), [&](PacketClass& packet) {
      DUMMY_PACKET_PATTERN.Write(packet);
      packet.Put_String(matching ? "server" : "elsewhere");
    });
    ClientSide.Handler->Update();
    ASSERT_EQ(*Client->Get_Remote_Address(), Other.Address());
    PacketSequencerClass* before = Client->Get_Sequencer();
    Client->Service();
    if (matching) {
      EXPECT_TRUE(Client->Is_Connected());
      EXPECT_EQ(*Client->Get_Remote_Address(), Server.Address());
    } else {
      EXPECT_EQ(Client->Get_State(), CONNECTION_STATE_CONNECTING);
      EXPECT_EQ(*Client->Get_Remote_Address(), Other.Address());
      EXPECT_NE(Client->Get_Sequencer(), before) << "the sequencer is renewed";
    }
  }
}

TEST_F(ConnectionTest, MTUProbesClimbAndTheLargestEchoSetsTheMTU) {
  const struct {
    int32_t PathMTU;
    int32_t Expected;
  } cases[] = {{1344, 1344}, {576, 576}, {1500, 1472}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.PathMTU);
    Server_Acceptor.Accepted.clear();
    Set_Connection_Loss_Probes_Enabled(false);
    Establish();
    ClientSide.Sent.clear();
    ClientSide.MaxPassing = c.PathMTU - 28;
    Client->Start_MTU_Probe();
    Pump(3999);
    EXPECT_TRUE(ClientSide.Sent.empty()) << "the first probe leaves after 4000 ms";
    Pump(10);
    std::vector<int32_t> sizes;
    for (const auto& record : ClientSide.Sent) sizes.push_back(record.Length + 28);
    EXPECT_EQ(sizes, (std::vector<int32_t>{704, 832, 960, 1088, 1216, 1344, 1472}));
    EXPECT_EQ(Client->Get_Own_MTU(), 0);
    Pump(999, 5);
    EXPECT_EQ(Client->Get_Own_MTU(), 0) << "the deadline is 5000 ms after the last probe";
    Pump(2, 5);
    EXPECT_EQ(Client->Get_Own_MTU(), c.Expected);
    EXPECT_EQ(Client->Get_MTU(), c.Expected);
    EXPECT_FALSE(Client->Is_MTU_Probe_Running());
    ClientSide.MaxPassing = -1;
    Set_Connection_Loss_Probes_Enabled(true);
  }
}

TEST_F(ConnectionTest, LossProbesCountWhatArrived) {
  Establish();
  const struct {
    uint32_t Sent;
    uint32_t Arrived;
    int32_t Lost;
    float Percent;
  } cases[] = {{100, 90, 10, 10.0f}, {100, 115, 0, 0.0f}, {100, 105, -5, -5.0f}, {100, 110, -10, -10.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arrived);
    Side fresh;  // a new remote address starts with no packets in
    Client = std::make_unique<ConnectionClass>();
    ASSERT_TRUE(Client->Connect(fresh.Address(), "client", ClientSide.Handler.get(), 0, nullptr, nullptr));
    // Connected by a response from the fresh side.
    PacketClass* response = fresh.Handler->Get_Pool()->Get_Packet();
    response->Clear();
    response->Set_Address(ClientSide.Address());
    response->Set_Type(PACKET_TYPE_GUARANTEED);
    response->Set_ID(0);
    CONNECTION_CONTROL_PATTERN.Write(*response);
    response->Put_String("Spoot");
    response->Put_String("fresh");
    fresh.Handler->Send_Packet(response, nullptr, nullptr, false);
    fresh.Handler->Get_Pool()->Release_Packet(response);
    ClientSide.Handler->Update();
    Client->Service();
    ASSERT_TRUE(Client->Is_Connected());
    const IPAddressClass fresh_address = fresh.Address();
    const uint32_t counted = ClientSide.Handler->Get_Traffic_Meter().Get_Packets_In(&fresh_address);
    for (uint32_t i = counted; i < c.Arrived; ++i) {
      ClientSide.Handler->Get_Traffic_Meter().Count_Received(fresh.Address(), 10);
    }
    PacketClass* probe = Incoming(*Client, fresh.Address());
    CONNECTION_TEST_PATTERN.Write(*probe);
    probe->Put_Data(CONNECTION_TEST_LOSS_PROBE, 8);
    probe->Put_Data(c.Sent, 32);
    probe->Put_Data(7, 32);
    Deliver(*Client, probe);
    EXPECT_EQ(Client->Get_Lost_Packets(), c.Lost);
    EXPECT_FLOAT_EQ(Client->Get_Loss_Percent(), c.Percent);
    EXPECT_EQ(Client->Get_Peer_Lost_Packets(), 7);
  }
}

// A probe whose counts cannot be matched: with no entry for the peer on this side's
// meter (here its hold released, the entry gone idle and the meter full) the figures say
// unknown, not that everything sent was lost; a peer's unknown figures read unknown too,
// and a later probe with counts gives figures again.
TEST_F(ConnectionTest, LossFiguresWithoutCountsSayUnknown) {
  Establish();
  ConnectionClass& far = *Server_Acceptor.First();
  TrafficMeterClass& meter = Server.Handler->Get_Traffic_Meter();
  const IPAddressClass client = ClientSide.Address();
  meter.Release_Entry(client);
  Clock.Advance_Milliseconds(TRAFFIC_METER_IDLE_MS + 2 * TRAFFIC_METER_INTERVAL_MS);
  meter.Update(Get_Current_Time());
  Clock.Advance_Milliseconds(TRAFFIC_METER_IDLE_MS + 2 * TRAFFIC_METER_INTERVAL_MS);
  meter.Update(Get_Current_Time());
  TrafficMeterEntry entry;
  ASSERT_FALSE(meter.Get_Entry(client, entry));
  for (uint32_t i = 0; i < TRAFFIC_METER_MAX_ENTRIES; ++i) meter.Count_Received(IPAddressClass(0x0A000001, uint16_t(i + 1)), 10);
  const auto probe = [&](uint32_t sent, uint32_t lost) {
    PacketClass* packet = Incoming(far, client);
    CONNECTION_TEST_PATTERN.Write(*packet);
    packet->Put_Data(CONNECTION_TEST_LOSS_PROBE, 8);
    packet->Put_Data(sent, 32);
    packet->Put_Data(lost, 32);
    Deliver(far, packet);
  };
  probe(100, 7);
  EXPECT_FALSE(far.Is_Loss_Known());
  EXPECT_EQ(far.Get_Lost_Packets(), CONNECTION_LOSS_UNKNOWN);
  EXPECT_TRUE(std::isnan(far.Get_Loss_Percent()));
  EXPECT_EQ(far.Get_Peer_Lost_Packets(), 7);
  probe(0, uint32_t(CONNECTION_LOSS_UNKNOWN));  // the peer has no counts either
  EXPECT_FALSE(far.Is_Peer_Loss_Known());
  EXPECT_TRUE(std::isnan(far.Get_Peer_Loss_Percent()));
  EXPECT_FALSE(far.Is_Loss_Known()) << "a probe without a sent count changes nothing";
  // Counted again: figures again.
  meter.Hold_Entry(client);
  for (int i = 0; i < 90; ++i) meter.Count_Received(client, 10);
  probe(100, 3);
  EXPECT_EQ(far.Get_Lost_Packets(), 10);
  EXPECT_FLOAT_EQ(far.Get_Loss_Percent(), 10.0f);
  EXPECT_EQ(far.Get_Peer_Lost_Packets(), 3);
  meter.Release_Entry(client);
}

TEST_F(ConnectionTest, PeerProbeSizesAreEchoedOnlyWhenTheirFillerFits) {
  Establish();
  const struct {
    uint32_t Size;
    bool Echoed;
  } cases[] = {{1000, true}, {1548, true},         {1549, false},       {49, true},
               {48, false},  {0xFFFFFFF0u, false}, {0x7FFFFFFFu, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    ClientSide.Sent.clear();
    PacketClass* probe = Incoming(*Client, Server.Address());
    CONNECTION_TEST_PATTERN.Write(*probe);
    probe->Put_Data(CONNECTION_TEST_MTU_PROBE, 8);
    probe->Put_Data(c.Size, 32);
    probe->Put_Data(Client->Get_Probe_Marker() ^ 1, 32);
    Deliver(*Client, probe);
    ASSERT_EQ(ClientSide.Sent.size(), c.Echoed ? 1u : 0u);
    if (c.Echoed) {
      EXPECT_EQ(ClientSide.Sent[0].Length + 28, int32_t(c.Size));
    }
  }
  // Our own marker coming back is never echoed.
  ClientSide.Sent.clear();
  PacketClass* own = Incoming(*Client, Server.Address());
  CONNECTION_TEST_PATTERN.Write(*own);
  own->Put_Data(CONNECTION_TEST_MTU_PROBE, 8);
  own->Put_Data(1000, 32);
  own->Put_Data(Client->Get_Probe_Marker(), 32);
  Deliver(*Client, own);
  EXPECT_TRUE(ClientSide.Sent.empty());
}

TEST_F(ConnectionTest, ADeepTestStepIsEchoedAndGrowsByOneBit) {
  Establish();
  Client->Start_Deep_Packet_Test();
  Pump(1);
  EXPECT_EQ(Client->Get_Deep_Test_Sent_Bits(), 1);
  Pump(4);
  EXPECT_EQ(Client->Get_Deep_Test_Echoed_Bits(), 1);
  EXPECT_EQ(Client->Get_Deep_Test_Sent_Bits(), 2);
  Pump(20);
  EXPECT_GT(Client->Get_Deep_Test_Echoed_Bits(), 2);
  EXPECT_TRUE(Client->Is_Deep_Test_Running());
}

TEST_F(ConnectionTest, TheConnectionTimesOutWhenItsGuaranteedPacketIsNeverAcknowledged) {
  Establish();
  Server_Acceptor.Accepted.clear();  // the peer goes away silently
  ASSERT_TRUE(Send_Value(*Client, 1));
  Pump(4100, 10);
  EXPECT_EQ(Client->Get_State(), CONNECTION_STATE_CLOSED);
  EXPECT_TRUE(Client->Is_Timed_Out());
}

// A guaranteed packet still queued when the accepted side's handler shuts down (or opens
// afresh with a new pool) has no pool to go back to: it is dropped, never handed out,
// and the connection stays connected.
struct PoolGoneCase {
  const char* Name;
  bool Reopen;
  bool Peek;
  bool ByPattern;
};
const PoolGoneCase POOL_GONE_CASES[] = {
    {"ShutDownTaken", false, false, false},   {"ShutDownTakenByPattern", false, false, true},
    {"ShutDownPeeked", false, true, false},   {"OpenedAfreshTaken", true, false, false},
    {"OpenedAfreshTakenByPattern", true, false, true}, {"OpenedAfreshPeeked", true, true, false},
};
class QueuedPacketOfAGonePool : public ConnectionTest, public ::testing::WithParamInterface<PoolGoneCase> {};

TEST_P(QueuedPacketOfAGonePool, IsNotHandedOut) {
  const PoolGoneCase& c = GetParam();
  const BitPatternClass kind(3, 4);  // what Send_Value writes first
  Establish();
  ConnectionClass& accepted = *Server_Acceptor.First();
  ASSERT_TRUE(Send_Value(*Client, 77));
  for (int i = 0; i < 10 && accepted.Peek_Packet(nullptr) == nullptr; ++i) Pump();
  ASSERT_NE(accepted.Peek_Packet(nullptr), nullptr);  // queued, not taken
  Server.Handler->Shutdown();
  ASSERT_EQ(Server.Handler->Get_Pool(), nullptr);
  if (c.Reopen) {
    PacketHandlerParams params;
    params.Port = net_test::Free_Port();
    params.Threaded = 0;
    ASSERT_TRUE(Server.Handler->Init(params));
    ASSERT_NE(Server.Handler->Get_Pool(), nullptr);
  }
  const BitPatternClass* pattern = c.ByPattern ? &kind : nullptr;
  EXPECT_EQ(c.Peek ? accepted.Peek_Packet(pattern) : accepted.Get_Packet(pattern), nullptr);
  EXPECT_EQ(accepted.Peek_Packet(nullptr), nullptr);
  EXPECT_TRUE(accepted.Is_Connected());
}

INSTANTIATE_TEST_SUITE_P(Rows, QueuedPacketOfAGonePool, ::testing::ValuesIn(POOL_GONE_CASES),
                         [](const ::testing::TestParamInfo<PoolGoneCase>& info) { return info.param.Name; });

// The listener lives in another process (kw_net_peer), on the real clock.
TEST(ConnectionProcessTest, AListenerInAnotherProcessEchoesGuaranteedPacketsOverASecureLink) {
  for (const char* key : {"-", KEY}) {
    SCOPED_TRACE(key);
    IPCPeerProcess peer;
    ASSERT_TRUE(peer.Started());
    ASSERT_EQ(peer.Read_Line(test_wait::PROCESS_EVENT).value_or(""), "ready");
    const uint16_t port = net_test::Free_Port();
    ASSERT_TRUE(peer.Send("listen " + std::to_string(port) + " far-server " + key));
    ASSERT_EQ(peer.Read_Line(test_wait::PROCESS_EVENT).value_or(""), "listening") << "the listener could not start";
    Side side;
    ConnectionClass client;
    if (std::strcmp(key, "-") != 0) {
      ASSERT_TRUE(client.Set_Security_Key(key, KEY_LENGTH));
    }
    ASSERT_TRUE(client.Connect(Loopback(port), "near-client", side.Handler.get(), 0, "far-server", nullptr));
    auto pump = [&] {
      client.Service();
      side.Handler->Update();
      return false;
    };
    ASSERT_TRUE(test_wait::Until([&] { return pump() || client.Is_Connected() || client.Is_Failed(); },
                                 test_wait::PROCESS_EVENT));
    ASSERT_TRUE(client.Is_Connected());
    EXPECT_EQ(side.Handler->Has_Security_Context(Loopback(port)), std::strcmp(key, "-") != 0);
    constexpr uint32_t COUNT = 20;
    for (uint32_t i = 0; i < COUNT; ++i) ASSERT_TRUE(ConnectionTest_Send_Value(client, 1000 + i));
    uint32_t next = 0;
    ASSERT_TRUE(test_wait::Until(
        [&] {
          pump();
          uint32_t value = 0;
          while (ConnectionTest_Receive_Value(client, value)) {
            EXPECT_EQ(value, 1000 + next);
            ++next;
          }
          return next == COUNT;
        },
        test_wait::PROCESS_EVENT));
    ASSERT_TRUE(
        test_wait::Until([&] { return pump() || client.Get_Unacknowledged_Count() == 0; }, test_wait::PROCESS_EVENT));
    client.Send_Sign_Off();
    EXPECT_EQ(peer.Read_Line(test_wait::PROCESS_EVENT).value_or(""), "served 20");
  }
}

TEST(ConnectionProcessTest, AListenerThatCannotBindSaysSo) {
  Side taken;  // holds the port
  IPCPeerProcess peer;
  ASSERT_EQ(peer.Read_Line(test_wait::PROCESS_EVENT).value_or(""), "ready");
  EXPECT_EQ(peer.Ask("listen " + std::to_string(taken.Port) + " far-server -"), "failed");
}

// A threaded handler on a free port of 127.0.0.1 (`params.Port` tells which).
bool Start_Threaded(PacketHandlerClass& handler, PacketHandlerParams& params) {
  params.Threaded = 1;
  for (int attempt = 0; attempt < 20; ++attempt) {
    params.Port = net_test::Free_Port();
    if (handler.Init(params)) return true;
  }
  return false;
}

// An empty plain packet from `from`'s pool, addressed to `to`.
PacketClass* Plain_Packet(PacketHandlerClass& from, const IPAddressClass& to) {
  PacketClass* packet = from.Get_Pool()->Get_Packet();
  packet->Clear();
  packet->Set_Address(to);
  packet->Set_Type(PACKET_TYPE_PLAIN);
  return packet;
}

// A peer on the move sends dummy packets from one address, then the other: the
// connection on a threaded handler takes each on the receiving thread while its owner
// keeps reading the address and servicing (which sends its requests there). Every read
// is one of the two addresses, and the last dummy's source is where the peer ends up;
// the owner reads the last receive time too, which each dummy taken sets.
// Under ThreadSanitizer a remote address written as a plain field is reported here.
TEST(ConnectionThreadsTest, DummiesFromAMovingPeerMoveTheAddressWhileTheOwnerReadsIt) {
  PacketHandlerClass handler;
  PacketHandlerParams params;
  ASSERT_TRUE(Start_Threaded(handler, params));
  Side first, second;
  {
    ConnectionClass client;
    ASSERT_TRUE(client.Connect(first.Address(), "client", &handler, 0, "server", nullptr));
    const IPAddressClass to = Loopback(params.Port);
    constexpr int MOVES = 200;  // even: the last one comes from `first`
    std::atomic<bool> done{false};
    std::atomic<int> lost{0};
    std::thread peer([&] {
      for (int i = 0; i < MOVES; ++i) {
        Side& from = i % 2 == 0 ? second : first;
        const uint32_t before = handler.Get_Traffic_Meter().Get_Total_Packets_In();
        PacketClass* packet = Plain_Packet(*from.Handler, to);
        DUMMY_PACKET_PATTERN.Write(*packet);
        packet->Put_String("server");
        from.Handler->Send_Packet(packet, nullptr, nullptr, false);
        from.Handler->Get_Pool()->Release_Packet(packet);
        if (!test_wait::Until([&] { return handler.Get_Traffic_Meter().Get_Total_Packets_In() > before; },
                              test_wait::THREAD_EVENT)) {
          lost.fetch_add(1);
        }
      }
      done.store(true);
    });
    int reads = 0;
    int strays = 0;
    while (!done.load()) {
      const IPAddressClass now = *client.Get_Remote_Address();
      if (!(now == first.Address()) && !(now == second.Address())) ++strays;
      const KWTimeType taken = client.Get_Last_Receive_Time();  // set as each dummy is taken
      if (taken > Get_Current_Time()) ++strays;
      client.Service();
      ++reads;
    }
    peer.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(strays, 0) << "of " << reads << " reads";
    EXPECT_TRUE(test_wait::Until([&] { return *client.Get_Remote_Address() == first.Address(); },
                                 test_wait::THREAD_EVENT));
    EXPECT_EQ(client.Get_State(), CONNECTION_STATE_CONNECTING);
  }
  handler.Shutdown();
}

// Loss probes of the peer reach a connected connection on a threaded handler: the
// receiving thread sets the loss figures while the owner keeps reading them. The last
// probe's figures are what the owner reads in the end. Under ThreadSanitizer plain
// figure fields are reported here.
TEST(ConnectionThreadsTest, LossProbesSetTheFiguresOnTheReceivingThreadWhileTheOwnerReadsThem) {
  PacketHandlerClass handler;
  PacketHandlerParams params;
  ASSERT_TRUE(Start_Threaded(handler, params));
  Side server;
  Acceptor acceptor;
  {
    ConnectionClass listener;
    ASSERT_TRUE(listener.Listen("server", &Acceptor::Accept, reinterpret_cast<uintptr_t>(&acceptor),
                                server.Handler.get(), 0));
    ConnectionClass client;
    ASSERT_TRUE(client.Connect(server.Address(), "client", &handler, 0, "server", nullptr));
    ASSERT_TRUE(test_wait::Until(
        [&] {
          client.Service();
          for (auto& accepted : acceptor.Accepted) accepted->Service();
          server.Handler->Update();
          return client.Is_Connected() && acceptor.First() != nullptr && acceptor.First()->Is_Connected();
        },
        test_wait::THREAD_EVENT));
    const IPAddressClass to = Loopback(params.Port);
    constexpr uint32_t PROBES = 200;
    float sum = 0.0f;
    const auto read_figures = [&] {
      sum += client.Get_Loss_Percent() + client.Get_Peer_Loss_Percent() + float(client.Get_Lost_Packets()) +
             float(client.Get_Peer_Lost_Packets());
    };
    for (uint32_t i = 1; i <= PROBES; ++i) {
      const uint32_t before = handler.Get_Traffic_Meter().Get_Total_Packets_In();
      PacketClass* probe = Plain_Packet(*server.Handler, to);
      CONNECTION_TEST_PATTERN.Write(*probe);
      probe->Put_Data(CONNECTION_TEST_LOSS_PROBE, 8);
      probe->Put_Data(100000 + i, 32);  // sent: far more than arrived, so a loss is computed
      probe->Put_Data(i, 32);           // the peer's lost count
      probe->Put_Float_Quantized(float(i % 50), CONNECTION_LOSS_QUANTIZER);
      server.Handler->Send_Packet(probe, nullptr, nullptr, false);
      server.Handler->Get_Pool()->Release_Packet(probe);
      // One at a time, the owner reading all the while: none is lost to a full buffer.
      ASSERT_TRUE(test_wait::Until(
          [&] {
            read_figures();
            return handler.Get_Traffic_Meter().Get_Total_Packets_In() > before;
          },
          test_wait::THREAD_EVENT))
          << i;
    }
    EXPECT_GE(sum, 0.0f);
    EXPECT_TRUE(test_wait::Until([&] { return client.Get_Peer_Lost_Packets() == int32_t(PROBES); },
                                 test_wait::THREAD_EVENT))
        << client.Get_Peer_Lost_Packets();
    EXPECT_GT(client.Get_Lost_Packets(), 0);
    EXPECT_GT(client.Get_Loss_Percent(), 0.0f);
    acceptor.Accepted.clear();
  }
  handler.Shutdown();
}

// Our probes' echoes raise the largest echoed size on the receiving thread while the
// owner runs the probe and reads and resets it at the probe's end.
TEST(ConnectionThreadsTest, MTUProbeEchoesOnTheReceivingThreadWhileTheOwnerEndsTheProbe) {
  PacketHandlerClass handler;
  PacketHandlerParams params;
  ASSERT_TRUE(Start_Threaded(handler, params));
  Side server;
  Acceptor acceptor;
  {
    ConnectionClass listener;
    ASSERT_TRUE(listener.Listen("server", &Acceptor::Accept, reinterpret_cast<uintptr_t>(&acceptor),
                                server.Handler.get(), 0));
    ConnectionClass client;
    ASSERT_TRUE(client.Connect(server.Address(), "client", &handler, 0, "server", nullptr));
    const auto pump = [&] {
      client.Service();
      for (auto& accepted : acceptor.Accepted) accepted->Service();
      server.Handler->Update();
    };
    ASSERT_TRUE(test_wait::Until(
        [&] {
          pump();
          return client.Is_Connected() && acceptor.First() != nullptr && acceptor.First()->Is_Connected();
        },
        test_wait::THREAD_EVENT));
    constexpr uint32_t ECHOED = 1400;
    const IPAddressClass to = Loopback(params.Port);
    client.Start_MTU_Probe();
    ASSERT_TRUE(client.Is_MTU_Probe_Running());
    // The probe waits 4 s, steps up to its limit and ends 5 s later.
    ASSERT_TRUE(test_wait::Until(
        [&] {
          PacketClass* echo = Plain_Packet(*server.Handler, to);
          CONNECTION_TEST_PATTERN.Write(*echo);
          echo->Put_Data(CONNECTION_TEST_MTU_PROBE, 8);
          echo->Put_Data(ECHOED, 32);
          echo->Put_Data(client.Get_Probe_Marker(), 32);
          server.Handler->Send_Packet(echo, nullptr, nullptr, false);
          server.Handler->Get_Pool()->Release_Packet(echo);
          pump();
          return !client.Is_MTU_Probe_Running();
        },
        std::chrono::seconds(60)));
    EXPECT_GE(client.Get_Own_MTU(), int32_t(ECHOED));
    EXPECT_LE(client.Get_Own_MTU(), CONNECTION_MAX_MTU);
    acceptor.Accepted.clear();
  }
  handler.Shutdown();
}

// Loss figures over a meter that other addresses filled before the peer connected (one
// host's ports, or many hosts; both sides' meters): each connection holds its peer's
// entry, so a clean link reads 0 % both ways and a link losing one filler packet in ten
// towards the listener reads near 10 % there and at the peer that hears of it, as with
// an empty meter.
struct MeterFillRow {
  const char* Name;
  int Fill;  // 0 none, 1 one host's ports, 2 many hosts
  bool Lossy;
};
const MeterFillRow METER_FILL_ROWS[] = {
    {"EmptyClean", 0, false},     {"EmptyLossy", 0, true},          {"OneHostsPortsClean", 1, false},
    {"OneHostsPortsLossy", 1, true}, {"ManyHostsClean", 2, false}, {"ManyHostsLossy", 2, true},
};

class LossOverAFullMeter : public ConnectionTest, public ::testing::WithParamInterface<MeterFillRow> {
 protected:
  static void Fill(TrafficMeterClass& meter, int kind) {
    for (uint32_t i = 0; i < TRAFFIC_METER_MAX_ENTRIES; ++i) {
      const IPAddressClass address = kind == 1 ? IPAddressClass(0x0A000001, uint16_t(i + 1))
                                               : IPAddressClass(0x0A100000 + i, 5000);
      meter.Count_Received(address, 100);
    }
    const uint32_t before = meter.Get_Unmetered_Packet_Count();
    meter.Count_Received(IPAddressClass(0x0A200001, 5000), 100);
    ASSERT_EQ(meter.Get_Unmetered_Packet_Count(), before + 1) << "the meter is full";
  }
};

TEST_P(LossOverAFullMeter, ReadsWhatWasLost) {
  const MeterFillRow& row = GetParam();
  // The probes' percent travels through the host program's quantiser table: one that
  // passes floats whole, for this test.
  std::vector<BitStreamQuantizerStruct> table(CONNECTION_LOSS_QUANTIZER + 1);
  for (BitStreamQuantizerStruct& entry : table) {
    entry.Raw = true;
    entry.Bits = 32;
  }
  Set_Bit_Stream_Quantizer_Table(table.data(), int32_t(table.size()));
  struct TableReset {
    ~TableReset() { Set_Bit_Stream_Quantizer_Table(nullptr, 0); }
  } table_reset;
  if (row.Fill != 0) {
    Fill(Server.Handler->Get_Traffic_Meter(), row.Fill);
    Fill(ClientSide.Handler->Get_Traffic_Meter(), row.Fill);
  }
  constexpr int FILLERS = 200;
  constexpr int32_t FILLER_BYTES = 120;
  int32_t filler_length = -1;  // the datagram length of a filler, learnt from the first
  int fillers_sent = 0;
  int dropped = 0;
  ClientSide.Handler->Set_Send_Function(
      [&](int socket, const void* data, int32_t length, int32_t flags, const sockaddr_in& destination) {
        if (length == filler_length && row.Lossy && ++fillers_sent % 10 == 0) {
          ++dropped;
          return length;  // lost on the way
        }
        return Send_Datagram(socket, data, length, flags, destination);
      });
  Establish();
  ConnectionClass& far = *Server_Acceptor.First();
  Pump(2);  // each side's probe timer starts
  for (int i = 0; i < FILLERS; ++i) {
    PacketClass* filler = Client->Get_Handler()->Get_Pool()->Get_Packet();
    filler->Clear();
    filler->Set_Address(Server.Address());
    filler->Set_Type(PACKET_TYPE_PLAIN);
    filler->Put_Data(3, 4);
    for (int32_t k = 0; k < FILLER_BYTES; ++k) filler->Put_Data(uint32_t(k), 8);
    if (filler_length < 0) filler_length = filler->Get_Send_Size();
    ASSERT_TRUE(Client->Send_Packet(filler));
    Pump(1);
  }
  EXPECT_EQ(dropped, row.Lossy ? FILLERS / 10 : 0);
  // Two rounds of probes: the second carries each side's figure from the first.
  for (int round = 0; round < 2; ++round) {
    Clock.Advance_Milliseconds(CONNECTION_LOSS_PROBE_INTERVAL_MS);
    Pump(3);
  }
  ASSERT_TRUE(Client->Is_Connected());
  ASSERT_TRUE(far.Is_Connected());
  // Each side's count of what it sent is the other's count of what arrived, less what
  // was lost on the way.
  TrafficMeterEntry at_far;
  TrafficMeterEntry at_client;
  ASSERT_TRUE(Server.Handler->Get_Traffic_Meter().Get_Entry(ClientSide.Address(), at_far));
  ASSERT_TRUE(ClientSide.Handler->Get_Traffic_Meter().Get_Entry(Server.Address(), at_client));
  EXPECT_EQ(at_far.PacketsIn + uint32_t(dropped), at_client.PacketsOut);
  EXPECT_EQ(at_client.PacketsIn, at_far.PacketsOut);
  EXPECT_GT(at_far.PacketsIn, uint32_t(FILLERS / 2));
  for (ConnectionClass* side : {Client.get(), &far}) {
    EXPECT_TRUE(side->Is_Loss_Known());
    EXPECT_TRUE(side->Is_Peer_Loss_Known());
  }
  // Towards the client nothing is lost.
  EXPECT_EQ(Client->Get_Lost_Packets(), 0);
  EXPECT_FLOAT_EQ(Client->Get_Loss_Percent(), 0.0f);
  EXPECT_EQ(far.Get_Peer_Lost_Packets(), 0);
  EXPECT_FLOAT_EQ(far.Get_Peer_Loss_Percent(), 0.0f);
  if (!row.Lossy) {
    EXPECT_EQ(far.Get_Lost_Packets(), 0);
    EXPECT_FLOAT_EQ(far.Get_Loss_Percent(), 0.0f);
    EXPECT_EQ(Client->Get_Peer_Lost_Packets(), 0);
    EXPECT_FLOAT_EQ(Client->Get_Peer_Loss_Percent(), 0.0f);
    return;
  }
  // Every filler lost, and nothing else; the fillers are most of what the client sent.
  EXPECT_EQ(far.Get_Lost_Packets(), FILLERS / 10);
  EXPECT_GT(far.Get_Loss_Percent(), 8.0f);
  EXPECT_LT(far.Get_Loss_Percent(), 10.01f);
  EXPECT_EQ(Client->Get_Peer_Lost_Packets(), FILLERS / 10);
  EXPECT_GT(Client->Get_Peer_Loss_Percent(), 8.0f);
  EXPECT_LT(Client->Get_Peer_Loss_Percent(), 10.01f);
}

INSTANTIATE_TEST_SUITE_P(Rows, LossOverAFullMeter, ::testing::ValuesIn(METER_FILL_ROWS),
                         [](const ::testing::TestParamInfo<MeterFillRow>& info) { return info.param.Name; });

// A listener that made its own handler shares it with the connections it accepts: one
// accepted and deleted first leaves the listener accepting, and one that outlives the
// listener goes on serving and exchanging guaranteed packets over the shared handler,
// whose last user's deletion frees it (the sanitizer build checks both, and that nothing
// leaks).
TEST(ConnectionThreadsTest, AListenersOwnHandlerServesTheConnectionsItAcceptedInAnyOrderOfDeletion) {
  net_test::OneAcceptedConnection accepted;
  const auto accept = [](const IPAddressClass&, const char*, bool, uint16_t, uint16_t*, uintptr_t user) {
    return reinterpret_cast<net_test::OneAcceptedConnection*>(user)->Make();
  };
  auto listener = std::make_unique<ConnectionClass>();
  uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    const uint16_t free_port = net_test::Free_Port();
    if (listener->Listen("far", accept, reinterpret_cast<uintptr_t>(&accepted), nullptr, free_port)) port = free_port;
  }
  ASSERT_NE(port, 0);
  PacketHandlerClass* shared = listener->Get_Handler();
  ASSERT_NE(shared, nullptr);
  const auto connect = [&](PacketHandlerClass& handler, ConnectionClass& client) {
    ASSERT_TRUE(client.Connect(Loopback(port), "near", &handler, 0, "far", nullptr));
    ASSERT_TRUE(test_wait::Until(
        [&] {
          client.Service();
          if (ConnectionClass* made = accepted.Get()) made->Service();
          return client.Is_Connected() && accepted.Get() != nullptr && accepted.Get()->Is_Connected();
        },
        test_wait::THREAD_EVENT));
    EXPECT_EQ(accepted.Get()->Get_Handler(), shared);
  };
  // Values both ways over the accepted connection; each side is serviced as it waits.
  const auto exchange = [&](ConnectionClass& client, ConnectionClass& far, uint32_t first) {
    for (uint32_t value = first; value < first + 3; ++value) {
      ASSERT_TRUE(ConnectionTest_Send_Value(client, value));
      ASSERT_TRUE(ConnectionTest_Send_Value(far, value + 100));
      uint32_t at_far = 0;
      uint32_t at_client = 0;
      bool far_got = false;
      bool client_got = false;
      ASSERT_TRUE(test_wait::Until(
          [&] {
            client.Service();
            far.Service();
            far_got = far_got || ConnectionTest_Receive_Value(far, at_far);
            client_got = client_got || ConnectionTest_Receive_Value(client, at_client);
            return far_got && client_got;
          },
          test_wait::THREAD_EVENT));
      EXPECT_EQ(at_far, value);
      EXPECT_EQ(at_client, value + 100);
    }
  };

  // The accepted connection goes first: the listener accepts on.
  {
    PacketHandlerClass handler;
    PacketHandlerParams params;
    ASSERT_TRUE(Start_Threaded(handler, params));
    ConnectionClass client;
    connect(handler, client);
    exchange(client, *accepted.Get(), 1);
    accepted.Reset();
    ASSERT_TRUE(listener->Is_Listening());
  }
  // The listener goes first: the connection it accepted serves on over its handler.
  PacketHandlerClass handler;
  PacketHandlerParams params;
  ASSERT_TRUE(Start_Threaded(handler, params));
  {
    ConnectionClass client;
    connect(handler, client);
    listener.reset();
    ConnectionClass* far = accepted.Get();
    for (int i = 0; i < 5; ++i) far->Service();
    EXPECT_TRUE(far->Is_Connected());
    exchange(client, *far, 10);
    accepted.Reset();  // the last user: the shared handler goes with it
  }
  handler.Shutdown();
}


// A connection that connects again through another handler gives back the hold it had on
// the first handler's meter: no entry stays held there after the connection is gone.
TEST_F(ConnectionTest, ConnectingAgainThroughAnotherHandlerReleasesTheFirstMetersHold) {
  Side first;
  Side second;
  const IPAddressClass peer = Server.Address();
  const struct {
    const char* Name;
    IPAddressClass Again;
  } rows[] = {{"the same peer", peer}, {"another peer", Loopback(uint16_t(Server.Port + 1))}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TrafficMeterEntry entry;
    {
      auto made = std::make_unique<ConnectionClass>();  // on the heap, so a call to it once gone is caught
      ConnectionClass& connection = *made;
      ASSERT_TRUE(connection.Connect(peer, "client", first.Handler.get(), 0, "server", nullptr));
      ASSERT_TRUE(first.Handler->Get_Traffic_Meter().Get_Entry(peer, entry));
      EXPECT_EQ(entry.Holds, 1u);
      ASSERT_TRUE(connection.Connect(row.Again, "client", second.Handler.get(), 0, "server", nullptr));
      const bool metered_there = second.Handler->Get_Traffic_Meter().Get_Entry(row.Again, entry);
      EXPECT_TRUE(metered_there) << "the second handler's meter holds the peer";
      if (metered_there) {
        EXPECT_EQ(entry.Holds, 1u);
      }
      ASSERT_TRUE(first.Handler->Get_Traffic_Meter().Get_Entry(peer, entry));
      EXPECT_EQ(entry.Holds, 0u) << "the first meter's hold went with the first handler";
    }
    for (Side* side : {&first, &second}) {
      for (const IPAddressClass& address : {peer, row.Again}) {
        if (side->Handler->Get_Traffic_Meter().Get_Entry(address, entry)) {
          EXPECT_EQ(entry.Holds, 0u);
        }
      }
    }
    // The first handler no longer calls the connection that is gone.
    PacketClass* plain = Server.Handler->Get_Pool()->Get_Packet();
    plain->Clear();
    plain->Put_Data(0x5A5A5A5Au, 32);
    plain->Set_Address(first.Address());
    ASSERT_TRUE(Server.Handler->Send_Packet(plain, nullptr, nullptr, false));
    Server.Handler->Get_Pool()->Release_Packet(plain);
    ASSERT_TRUE(test_wait::Until(
        [&] {
          first.Handler->Update();
          return first.Handler->Get_Traffic_Meter().Get_Packets_In(&peer) > 0;
        },
        test_wait::THREAD_EVENT));
  }
}

}  // namespace connection_test
