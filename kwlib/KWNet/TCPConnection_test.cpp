#include "KWNet/TCPConnection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KWNet/ConnectionManager.h"
#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/TCPPacketHandler.h"
#include "testing/KWNet/TCPChurn.h"
#include "testing/TestDeadlines.h"

namespace tcp_connection_test {

IPAddressClass Loopback(uint16_t port) { return IPAddressClass(IP_LOOPBACK_ADDRESS, port); }

class TCPConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { net_test::Use_Loopback_Only(); }
};

// A plain client socket connected to 127.0.0.1:port (or -1).
int Plain_Connect(uint16_t port, uint16_t* local_port = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  Loopback(port).To_Sockaddr(address);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  if (local_port != nullptr) {
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *local_port = ntohs(address.sin_port);
  }
  return fd;
}

// Whether the peer closed its end (a read gives 0) within the deadline.
bool Reads_End(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, int(test_wait::THREAD_EVENT_MS)) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, 0) == 0;
}

// Acceptance callback of the tests: refuses while `Refuse` is set, else makes a
// connection (kept here) and records the name it was given.
struct Acceptor {
  bool Refuse = false;
  std::vector<std::unique_ptr<TCPConnectionClass>> Made;
  std::vector<std::string> Names;
  int32_t Calls = 0;

  static ConnectionClass* Accept(const IPAddressClass&, const char* name, bool tcp, uint16_t, uint16_t*,
                                 uintptr_t user) {
    auto* self = reinterpret_cast<Acceptor*>(user);
    ++self->Calls;
    if (self->Refuse || !tcp) return nullptr;
    self->Names.push_back(name);
    self->Made.push_back(std::make_unique<TCPConnectionClass>());
    return self->Made.back().get();
  }
};

PacketHandlerParams Completion_Params() {
  PacketHandlerParams params;
  params.Port = 0;
  params.UseIOCP = 1;
  params.OwnCompletionPort = 1;
  params.MTU = 1400;
  return params;
}

// A listening connection on its own handler, event or completion mode.
struct ListenerSetup {
  std::unique_ptr<TCPPacketHandlerClass> Handler;
  TCPConnectionClass Listener;
  Acceptor Accepts;

  bool Start(bool iocp) {
    if (iocp) {
      Handler = std::make_unique<TCPPacketHandlerClass>("TCP PacketHandler Thread");
      if (!Handler->Init(Completion_Params())) return false;
    }
    return Listener.Listen("listener", &Acceptor::Accept, reinterpret_cast<uintptr_t>(&Accepts), Handler.get(), 0);
  }
  uint16_t Port() const { return Listener.Get_Handler()->Get_Port(); }
  // Services the listener until the callback has been called `calls` times.
  bool Service_Until_Calls(int32_t calls) {
    return test_wait::Until(
        [&] {
          Listener.Service();
          return Accepts.Calls >= calls;
        },
        test_wait::THREAD_EVENT);
  }
};

TEST_F(TCPConnectionTest, ConnectorIsConnectedAfterOneServiceAndSendsNoRequest) {
  ListenerSetup peer;
  ASSERT_TRUE(peer.Start(false));
  TCPConnectionClass connector;
  ASSERT_TRUE(connector.Connect(Loopback(peer.Port()), "connector", nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(connector.Get_State(), CONNECTION_STATE_CONNECTING);
  ASSERT_TRUE(peer.Service_Until_Calls(1));  // accepted: the connect has completed
  connector.Service();
  EXPECT_EQ(connector.Get_State(), CONNECTION_STATE_CONNECTED);
  EXPECT_EQ(connector.Get_Reconnect_Count(), 0);
  ASSERT_EQ(peer.Accepts.Made.size(), 1u);
  TCPConnectionClass& accepted = *peer.Accepts.Made[0];
  EXPECT_EQ(accepted.Get_State(), CONNECTION_STATE_CONNECTED);
  for (int i = 0; i < 10; ++i) connector.Service();
  EXPECT_EQ(accepted.Get_Handler()->Get_Traffic_Meter().Get_Total_Bytes_In(), 0u);
  EXPECT_EQ(connector.Get_Handler()->Get_Traffic_Meter().Get_Total_Bytes_Out(), 0u);
}

TEST_F(TCPConnectionTest, RefusedConnectFailsAndReconnectCountsTheAttempt) {
  const uint16_t port = net_test::Free_Port(true);
  ASSERT_NE(port, 0);
  TCPConnectionClass connector;
  connector.Connect(Loopback(port), "connector", nullptr, 0, nullptr, nullptr);
  ASSERT_TRUE(test_wait::Until(
      [&] {
        connector.Service();
        return connector.Get_State() != CONNECTION_STATE_CONNECTING;
      },
      test_wait::THREAD_EVENT));
  EXPECT_EQ(connector.Get_State(), CONNECTION_STATE_FAILED);
  connector.Reconnect();
  EXPECT_EQ(connector.Get_State(), CONNECTION_STATE_CONNECTING);
  EXPECT_EQ(connector.Get_Reconnect_Count(), 1);
}

TEST_F(TCPConnectionTest, AcceptedPeerIsNamedByItsAddressInBothModes) {
  for (bool iocp : {false, true}) {
    SCOPED_TRACE(iocp ? "IOCP" : "event");
    ListenerSetup setup;
    ASSERT_TRUE(setup.Start(iocp));
    uint16_t local_port = 0;
    const int client = Plain_Connect(setup.Port(), &local_port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(setup.Service_Until_Calls(1));
    ASSERT_EQ(setup.Accepts.Names.size(), 1u);
    const std::string expected = "127.0.0.1 ; " + std::to_string(local_port);
    EXPECT_EQ(setup.Accepts.Names[0], expected);
    TCPConnectionClass& accepted = *setup.Accepts.Made[0];
    EXPECT_EQ(accepted.Get_State(), CONNECTION_STATE_CONNECTED);
    ASSERT_NE(accepted.Get_Peer_Name(), nullptr);
    EXPECT_EQ(std::string(accepted.Get_Peer_Name()), expected);
    EXPECT_EQ(*accepted.Get_Remote_Address(), Loopback(local_port));
    EXPECT_STREQ(accepted.Get_Own_Name(), "listener");
    EXPECT_TRUE(accepted.Is_TCP());
    // The peer closing the idle stream closes the connection and sets its end time.
    close(client);
    ASSERT_TRUE(test_wait::Until(
        [&] {
          accepted.Service();
          return accepted.Get_State() == CONNECTION_STATE_CLOSED;
        },
        test_wait::THREAD_EVENT));
    EXPECT_FALSE(accepted.Get_End_Time() == KW_TIME_ZERO);
    EXPECT_EQ(setup.Listener.Get_State(), CONNECTION_STATE_LISTENING);
  }
}

int Receive_Buffer_Of(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length) == 0 ? value : -1;
}

TEST_F(TCPConnectionTest, CompletionModeListenerSizesAcceptedStreamsBeforeTheirHandshake) {
  // Linux sizes a stream's window at its handshake: accepted streams must start with the
  // receive buffer their handlers give them (0x8000), not the listener's (0x10000).
  ListenerSetup setup;
  ASSERT_TRUE(setup.Start(true));
  const int reference = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int accepted_size = 0x8000;
  setsockopt(reference, SOL_SOCKET, SO_RCVBUF, &accepted_size, sizeof accepted_size);
  const int expected = Receive_Buffer_Of(reference);
  close(reference);
  EXPECT_EQ(Receive_Buffer_Of(setup.Handler->Get_Socket()), expected);
  EXPECT_NE(Completion_Params().ReceiveBuffer, accepted_size);
}

TEST_F(TCPConnectionTest, MTUWithoutHandlerIs1400) {
  TCPConnectionClass connection;
  EXPECT_EQ(connection.Get_MTU(), 1400);
  connection.Set_Own_MTU(900);
  EXPECT_EQ(connection.Get_MTU(), 900);
}

TEST_F(TCPConnectionTest, RefusedSocketIsClosedAndTheListenerAcceptsOn) {
  for (bool iocp : {false, true}) {
    SCOPED_TRACE(iocp ? "IOCP" : "event");
    ListenerSetup setup;
    ASSERT_TRUE(setup.Start(iocp));
    setup.Accepts.Refuse = true;
    const int refused = Plain_Connect(setup.Port());
    ASSERT_GE(refused, 0);
    ASSERT_TRUE(setup.Service_Until_Calls(1));
    EXPECT_TRUE(Reads_End(refused));
    close(refused);
    setup.Accepts.Refuse = false;
    const int welcome = Plain_Connect(setup.Port());
    ASSERT_GE(welcome, 0);
    ASSERT_TRUE(setup.Service_Until_Calls(2));
    ASSERT_EQ(setup.Accepts.Made.size(), 1u);
    EXPECT_EQ(setup.Accepts.Made[0]->Get_State(), CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(setup.Listener.Get_State(), CONNECTION_STATE_LISTENING);
    close(welcome);
  }
}

// Refuses to adopt the first socket it is asked about.
std::atomic<int> Refused_Adopt{-1};
bool Refuse_First_Adopt(int socket) {
  int none = -1;
  if (Refused_Adopt.compare_exchange_strong(none, socket)) return false;
  return socket != Refused_Adopt.load();
}

TEST_F(TCPConnectionTest, FailingHandlerInitDropsAndClosesItsStreamAndKeepsTheRest) {
  ListenerSetup setup;
  ASSERT_TRUE(setup.Start(true));
  const int first = Plain_Connect(setup.Port());
  const int second = Plain_Connect(setup.Port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  TCPPacketHandlerClass& handler = *setup.Handler;
  ASSERT_TRUE(test_wait::Until(
      [&] {
        CriticalSectionLockClass lock(handler.Get_Accept_Lock());
        return handler.Get_Accepted_Sockets().size() == 2;
      },
      test_wait::THREAD_EVENT));
  Refused_Adopt = -1;
  TCPPacketHandlerClass::Set_Adopt_Check(&Refuse_First_Adopt);
  setup.Listener.Service();
  TCPPacketHandlerClass::Set_Adopt_Check(nullptr);
  EXPECT_EQ(setup.Accepts.Calls, 1);
  ASSERT_EQ(setup.Accepts.Made.size(), 1u);
  EXPECT_EQ(setup.Accepts.Made[0]->Get_State(), CONNECTION_STATE_FAILED);
  EXPECT_EQ(setup.Accepts.Made[0]->Get_Handler(), nullptr);
  {
    CriticalSectionLockClass lock(handler.Get_Accept_Lock());
    auto& list = handler.Get_Accepted_Sockets();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(list[0].Socket, Refused_Adopt.load());
  }
  // The accept order is the connect order: the first peer's stream was the refused one.
  EXPECT_TRUE(Reads_End(first));
  setup.Listener.Service();
  EXPECT_EQ(setup.Accepts.Calls, 2);
  ASSERT_EQ(setup.Accepts.Made.size(), 2u);
  EXPECT_EQ(setup.Accepts.Made[1]->Get_State(), CONNECTION_STATE_CONNECTED);
  {
    CriticalSectionLockClass lock(handler.Get_Accept_Lock());
    EXPECT_TRUE(handler.Get_Accepted_Sockets().empty());
  }
  close(first);
  close(second);
}

bool Refuse_Every_Adopt(int) { return false; }

TEST_F(TCPConnectionTest, ManagerDropsThePendingConnectionOfAStreamNoHandlerCouldTake) {
  TCPPacketHandlerClass handler("TCP PacketHandler Thread");
  ASSERT_TRUE(handler.Init(Completion_Params()));
  ConnectionManagerClass manager;
  ASSERT_TRUE(manager.Start("far", &handler, handler.Get_Port(), true, nullptr));
  ASSERT_TRUE(manager.Listen(nullptr, nullptr, nullptr, 0, true));
  const int client = Plain_Connect(handler.Get_Port());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(test_wait::Until(
      [&] {
        CriticalSectionLockClass lock(handler.Get_Accept_Lock());
        return !handler.Get_Accepted_Sockets().empty();
      },
      test_wait::THREAD_EVENT));
  TCPPacketHandlerClass::Set_Adopt_Check(&Refuse_Every_Adopt);
  std::vector<ConnectionClass*> noticed;
  manager.Service(
      nullptr, [](ConnectionClass* connection, uintptr_t word) {
        reinterpret_cast<std::vector<ConnectionClass*>*>(word)->push_back(connection);
      },
      0, reinterpret_cast<uintptr_t>(&noticed));
  TCPPacketHandlerClass::Set_Adopt_Check(nullptr);
  ASSERT_EQ(noticed.size(), 1u);
  EXPECT_TRUE(manager.Get_Pending().empty());
  EXPECT_TRUE(manager.Get_Connections().empty());
  EXPECT_TRUE(Reads_End(client));
  close(client);
}

TEST_F(TCPConnectionTest, ConnectionsExchangeGuaranteedPacketsInBothModes) {
  for (bool iocp : {false, true}) {
    SCOPED_TRACE(iocp ? "IOCP" : "event");
    ListenerSetup setup;
    ASSERT_TRUE(setup.Start(iocp));
    TCPConnectionClass connector;
    const PacketHandlerParams params = iocp ? Completion_Params() : PacketHandlerParams();
    ASSERT_TRUE(connector.Connect(Loopback(setup.Port()), "connector", nullptr, 0, nullptr, &params));
    ASSERT_TRUE(setup.Service_Until_Calls(1));
    ASSERT_TRUE(test_wait::Until(
        [&] {
          connector.Service();
          return connector.Is_Connected();
        },
        test_wait::THREAD_EVENT));
    TCPConnectionClass& accepted = *setup.Accepts.Made[0];
    PacketClass* packet = connector.Get_Handler()->Get_Pool()->Get_Packet();
    packet->Clear();
    CONNECTION_CONTROL_PATTERN.Write(*packet);
    packet->Put_Data(0xABCD, 16);
    ASSERT_TRUE(connector.Send_Guaranteed(packet, nullptr));
    PacketClass* received = nullptr;
    ASSERT_TRUE(test_wait::Until(
        [&] {
          accepted.Service();
          received = accepted.Get_Packet(&CONNECTION_CONTROL_PATTERN);
          return received != nullptr;
        },
        test_wait::THREAD_EVENT));
    ASSERT_TRUE(CONNECTION_CONTROL_PATTERN.Read_Matches(*received));
    uint32_t value = 0;
    ASSERT_TRUE(received->Get_Data_Checked(16, value));
    EXPECT_EQ(value, 0xABCDu);
    accepted.Get_Handler()->Get_Pool()->Release_Packet(received);
  }
}

// Connect churn ------------------------------------------------------------------------

#if defined(KW_SYSTEM_ALLOCATOR)
// The sanitizers' allocator keeps freed memory in its quarantine (256 MiB by default).
constexpr long ALLOCATOR_HOLD_MIB = 256;
#else
constexpr long ALLOCATOR_HOLD_MIB = 0;
#endif

// An owner that falls behind (its passes delayed, once by two seconds) while peers
// connect and close 1,000 times a second: what waits for it stays bounded, so resident
// memory stays near where it was, and a sound client after the churn is served within
// a few of its passes.
TEST_F(TCPConnectionTest, ListenerUnderConnectChurnKeepsItsMemoryAndServesASoundClient) {
  for (bool iocp : {true, false}) {
    SCOPED_TRACE(iocp ? "IOCP" : "event");
    tcp_churn::ChurnOwner owner;
    ASSERT_TRUE(owner.Start(iocp));
    const long base = tcp_churn::Resident_KiB();
    int32_t passes = 0;
    owner.Delay = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(passes++ == 5 ? 2000 : 20));
    };
    {
      tcp_churn::ChurnClients churn(owner.Port(), 4000, 1000);
      while (!churn.Done()) owner.Pass();
      EXPECT_GT(churn.Connected(), 3000);
    }
    // Behind about 3,300 queued sockets the client waited for minutes. Counted in the
    // owner's passes, which a loaded machine makes slower but not more numerous (1-2
    // here; a pass of the sanitizer builds at a load of four times the cores took
    // seconds).
    int32_t client_passes = 0;
    const auto waited = tcp_churn::Serve_Sound_Client(owner, iocp, test_wait::THREAD_EVENT, &client_passes);
    ASSERT_TRUE(waited.has_value());
    EXPECT_LE(client_passes, 16);
    // After the two-second stall one pass made connections for about 2,000 sockets.
    EXPECT_LE(owner.MostCallsInAPass, int32_t(TCP_MAX_ACCEPTS_PER_SERVICE));
    // Most peers had gone by the time they were accepted.
    EXPECT_GT(owner.Listener.Get_Gone_Socket_Count(), 0u);
    // Handlers made for thousands of accepted sockets in one pass took hundreds of MB.
    EXPECT_LT(owner.PeakKiB - base, (96 + ALLOCATOR_HOLD_MIB) * 1024)
        << "peak " << owner.PeakKiB << " KiB, base " << base;
  }
}

// A completion-mode listener whose owner is away while peers connect and close: its
// thread keeps the accepted sockets that wait within TCP_MAX_PENDING_ACCEPTS at every
// moment (counted in this process's descriptors), closing the oldest unserved, and the
// owner's next passes serve a sound client.
TEST_F(TCPConnectionTest, CompletionModeAcceptsWaitingForAnAbsentOwnerStayWithinTheBound) {
  tcp_churn::ChurnOwner owner;
  ASSERT_TRUE(owner.Start(true));
  TCPPacketHandlerClass& listener = *owner.Handler;
  const auto waiting = [&] {
    CriticalSectionLockClass lock(listener.Get_Accept_Lock());
    return listener.Get_Accepted_Sockets().size();
  };
  const int32_t base = tcp_churn::Open_Descriptors();
  int32_t most = base;
  size_t most_waiting = 0;
  const auto look = [&] {
    most = std::max(most, tcp_churn::Open_Descriptors());
    most_waiting = std::max(most_waiting, waiting());
  };
  constexpr int32_t PEERS = 4 * int32_t(TCP_MAX_PENDING_ACCEPTS);
  uint32_t connected = 0;
  for (int32_t i = 0; i < PEERS; ++i) {
    const int fd = tcp_churn::Connect_Plain(owner.Port());
    if (fd >= 0) {
      ++connected;
      close(fd);
    }
    look();
  }
  EXPECT_GT(connected, uint32_t(PEERS) / 2);
  // Until the listener's thread has taken every peer.
  ASSERT_TRUE(test_wait::Until(
      [&] {
        look();
        return waiting() + listener.Get_Shed_Accept_Count() >= connected;
      },
      test_wait::THREAD_EVENT))
      << waiting() << " waiting, " << listener.Get_Shed_Accept_Count() << " shed of " << connected;
  EXPECT_LE(most_waiting, TCP_MAX_PENDING_ACCEPTS);
  // Beyond the waiting sockets: the peer being accepted, a client socket and the
  // descriptor list being read.
  EXPECT_LE(most - base, int32_t(TCP_MAX_PENDING_ACCEPTS) + 3) << "base " << base;
  EXPECT_EQ(owner.Listener.Get_Shed_Socket_Count(), connected - uint32_t(TCP_MAX_PENDING_ACCEPTS));
  EXPECT_EQ(owner.Calls, 0) << "the owner was away";
  ASSERT_TRUE(tcp_churn::Serve_Sound_Client(owner, true, test_wait::THREAD_EVENT).has_value());
  EXPECT_EQ(waiting(), 0u);
}

}  // namespace tcp_connection_test
