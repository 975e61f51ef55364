#include "KWNet/ConnectionManager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/Random.h"
#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/PacketHandler.h"
#include "KWNet/TCPConnection.h"
#include "KWNet/TCPPacketHandler.h"
#include "testing/ManualClock.h"
#include "testing/TestDeadlines.h"

#define KW_IPC_PEER_PATH KW_NET_PEER_PATH
#include "testing/KWLive/helpers/IPCPeerProcess.h"

namespace connection_manager_test {

IPAddressClass Loopback(uint16_t port) { return IPAddressClass(IP_LOOPBACK_ADDRESS, port); }

class ConnectionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { net_test::Use_Loopback_Only(); }
  void TearDown() override { Set_Connection_Public_Addresses_Allowed(true); }
};

// An unthreaded UDP handler whose sends are only recorded: nothing reaches a socket.
struct RecordingHandler {
  PacketHandlerClass Handler;
  std::mutex Lock;
  std::vector<uint32_t> Destinations;
  RecordingHandler() {
    PacketHandlerParams params;
    params.Port = 0;
    params.Threaded = 0;
    for (int attempt = 0; attempt < 20 && !Handler.Has_Socket(); ++attempt) {
      params.Port = net_test::Free_Port();
      if (params.Port != 0) Handler.Init(params);
    }
    Handler.Set_Send_Function([this](int, const void*, int32_t length, int32_t, const sockaddr_in& to) {
      std::lock_guard<std::mutex> lock(Lock);
      Destinations.push_back(ntohl(to.sin_addr.s_addr));
      return length;
    });
  }
  size_t Count_To(uint32_t address) {
    std::lock_guard<std::mutex> lock(Lock);
    return size_t(std::count(Destinations.begin(), Destinations.end(), address));
  }
};

TEST_F(ConnectionManagerTest, PublicAddressesAreRefusedBeforeAnySendWhenDisallowed) {
  RecordingHandler side;
  ASSERT_TRUE(side.Handler.Has_Socket());
  ConnectionManagerClass manager;
  ASSERT_TRUE(manager.Start("near", &side.Handler, side.Handler.Get_Port(), false, nullptr));
  Set_Connection_Public_Addresses_Allowed(false);
  const IPAddressClass public_address(0xCB007105, 2300);   // 203.0.113.5
  const IPAddressClass private_address(0xC0A8000A, 2300);  // 192.168.0.10
  const IPAddressClass loopback = Loopback(2300);
  EXPECT_FALSE(manager.Connect_To(&public_address, nullptr, nullptr, false, nullptr));
  EXPECT_EQ(manager.Get_Pending().size(), 0u);
  EXPECT_TRUE(manager.Connect_To(&loopback, nullptr, nullptr, false, nullptr));
  EXPECT_TRUE(manager.Connect_To(&private_address, nullptr, nullptr, false, nullptr));
  EXPECT_EQ(manager.Get_Pending().size(), 2u);
  // The requests go out within a second.
  EXPECT_TRUE(test_wait::Until(
      [&] {
        manager.Service(nullptr, nullptr, 0, 0);
        return side.Count_To(0xC0A8000A) >= 1 && side.Count_To(IP_LOOPBACK_ADDRESS) >= 1;
      },
      test_wait::THREAD_EVENT));
  EXPECT_EQ(side.Count_To(0xCB007105), 0u);
  // Allowed again, the public address proceeds too.
  Set_Connection_Public_Addresses_Allowed(true);
  EXPECT_TRUE(manager.Connect_To(&public_address, nullptr, nullptr, false, nullptr));
  EXPECT_FALSE(manager.Connect_To(nullptr, nullptr, nullptr, false, nullptr));
}

// Outgoing connections count against the manager's total like accepted ones: past it,
// Connect_To gives false before anything is made (by either kind), and once a place is
// free it connects again.
TEST_F(ConnectionManagerTest, ConnectToPastTheTotalBoundIsRefusedUntilAPlaceIsFree) {
  RecordingHandler side;
  ASSERT_TRUE(side.Handler.Has_Socket());
  ConnectionManagerClass manager;
  ASSERT_TRUE(manager.Start("near", &side.Handler, side.Handler.Get_Port(), false, nullptr));
  int32_t made = 0;
  manager.Set_New_Connection_Callback([](ConnectionClass*, uintptr_t word) { ++*reinterpret_cast<int32_t*>(word); },
                                      reinterpret_cast<uintptr_t>(&made));
  for (size_t i = 0; i < CONNECTION_MANAGER_MAX_CONNECTIONS; ++i) {
    const IPAddressClass peer = Loopback(uint16_t(20000 + i));
    ASSERT_TRUE(manager.Connect_To(&peer, nullptr, nullptr, false, nullptr)) << i;
  }
  EXPECT_EQ(manager.Get_Pending().size(), CONNECTION_MANAGER_MAX_CONNECTIONS);
  const IPAddressClass past = Loopback(19999);
  for (const bool tcp : {false, true}) {
    EXPECT_FALSE(manager.Connect_To(&past, nullptr, nullptr, tcp, nullptr)) << tcp;
  }
  EXPECT_EQ(manager.Get_Refused_Connect_Count(), 2u);
  EXPECT_EQ(size_t(made), CONNECTION_MANAGER_MAX_CONNECTIONS);
  EXPECT_EQ(manager.Get_Pending().size(), CONNECTION_MANAGER_MAX_CONNECTIONS);
  EXPECT_EQ(manager.Find_Pending_Connection(past), nullptr);
  manager.Remove_Pending_Connection(0, nullptr, nullptr, 0, 0);
  EXPECT_TRUE(manager.Connect_To(&past, nullptr, nullptr, false, nullptr));
  EXPECT_NE(manager.Find_Pending_Connection(past), nullptr);
  EXPECT_EQ(manager.Get_Refused_Connect_Count(), 2u);
  EXPECT_EQ(manager.Get_Pending().size(), CONNECTION_MANAGER_MAX_CONNECTIONS);
}

TEST_F(ConnectionManagerTest, ListeningTwiceOnOneHandlerFails) {
  RecordingHandler side;
  ConnectionManagerClass manager;
  ASSERT_TRUE(manager.Start("near", &side.Handler, side.Handler.Get_Port(), false, nullptr));
  EXPECT_TRUE(manager.Listen(nullptr, nullptr, nullptr, 0, false));
  EXPECT_FALSE(manager.Listen(nullptr, nullptr, nullptr, 0, false));
  EXPECT_TRUE(manager.Has_Listener_On(nullptr));
  EXPECT_EQ(manager.Get_Listen_Port(), side.Handler.Get_Port());
  ConnectionManagerClass unnamed;
  ASSERT_TRUE(unnamed.Start("", &side.Handler, 0, false, nullptr));
  EXPECT_FALSE(unnamed.Listen(nullptr, nullptr, nullptr, 0, false));
}

TEST_F(ConnectionManagerTest, ASecondRequestFromAPendingOrEstablishedAddressAddsNothing) {
  // Pending: an outgoing attempt to the address.
  RecordingHandler side;
  ConnectionManagerClass manager;
  ASSERT_TRUE(manager.Start("near", &side.Handler, side.Handler.Get_Port(), false, nullptr));
  const IPAddressClass peer = Loopback(4000);
  ASSERT_TRUE(manager.Connect_To(&peer, nullptr, nullptr, false, nullptr));
  uint16_t redirect = 0;
  const uintptr_t word = reinterpret_cast<uintptr_t>(&manager);
  EXPECT_EQ(ConnectionManagerClass::Acceptance_Callback(peer, "far", false, 0, &redirect, word), nullptr);
  EXPECT_EQ(manager.Get_Pending().size(), 1u);
  EXPECT_EQ(redirect, 0);
  // Established: an accepted TCP peer.
  ConnectionManagerClass listening;
  ASSERT_TRUE(listening.Start("far", nullptr, 0, true, nullptr));
  ASSERT_TRUE(listening.Listen(nullptr, nullptr, nullptr, 0, true));
  TCPConnectionClass client;
  ASSERT_TRUE(client.Connect(Loopback(listening.Get_Listen_Port()), "client", nullptr, 0, nullptr, nullptr));
  ASSERT_TRUE(test_wait::Until(
      [&] {
        listening.Service(nullptr, nullptr, 0, 0);
        return listening.Get_Connections().size() == 1;
      },
      test_wait::THREAD_EVENT));
  const IPAddressClass accepted = *listening.Get_Connections()[0]->Get_Remote_Address();
  const uintptr_t listening_word = reinterpret_cast<uintptr_t>(&listening);
  EXPECT_EQ(ConnectionManagerClass::Acceptance_Callback(accepted, "client", true, 0, &redirect, listening_word),
            nullptr);
  EXPECT_EQ(listening.Get_Pending().size(), 0u);
  EXPECT_EQ(listening.Get_Connections().size(), 1u);
}

TEST_F(ConnectionManagerTest, ServiceRotatesFromASeededStart) {
  ConnectionManagerClass manager;
  std::vector<ConnectionClass*> made;
  for (int i = 0; i < 5; ++i) {
    made.push_back(new ConnectionClass());
    ASSERT_TRUE(manager.Add_Connection(made.back()));
  }
  EXPECT_FALSE(manager.Add_Connection(made[0]));
  std::vector<size_t> starts;
  for (int32_t seed : {1, 2, 3, 4, 5, 6}) {
    RandomClass::Get_Global().Set_Seed(seed);
    const size_t expected = size_t(RandomClass::Get_Global().Get_Random_Range(0, 4));
    RandomClass::Get_Global().Set_Seed(seed);
    manager.Service(nullptr, nullptr, 0, 0);
    const std::vector<ConnectionClass*>& order = manager.Get_Last_Service_Order();
    ASSERT_EQ(order.size(), 5u);
    for (size_t n = 0; n < 5; ++n) EXPECT_EQ(order[n], made[(expected + n) % 5]) << "seed " << seed;
    starts.push_back(expected);
  }
  std::sort(starts.begin(), starts.end());
  EXPECT_GT(std::unique(starts.begin(), starts.end()) - starts.begin(), 1);
}

// A plain listener that accepts and never reads.
struct SilentPeer {
  int FD = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int Accepted = -1;
  uint16_t Port = 0;
  SilentPeer() {
    sockaddr_in address{};
    Loopback(0).To_Sockaddr(address);
    socklen_t length = sizeof address;
    const int small = 4096;
    setsockopt(FD, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (bind(FD, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(FD, 4) == 0 &&
        getsockname(FD, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      Port = ntohs(address.sin_port);
    }
  }
  ~SilentPeer() {
    if (Accepted >= 0) close(Accepted);
    close(FD);
  }
};

TEST_F(ConnectionManagerTest, RemovedStreamWithWritesPendingIsDeletedAfter120sThen300s) {
  ManualClock clock;
  clock.Advance_Seconds(1);  // a zero time would read as "no end time"
  SilentPeer peer;
  ASSERT_NE(peer.Port, 0);
  ConnectionManagerClass manager;
  ASSERT_TRUE(manager.Start("near", nullptr, net_test::Free_Port(), false, nullptr));
  PacketHandlerParams params;
  params.UseIOCP = 1;
  params.OwnCompletionPort = 1;
  params.SendBuffer = 4096;
  params.MTU = 1400;
  const IPAddressClass address = Loopback(peer.Port);
  ASSERT_TRUE(manager.Connect_To(&address, nullptr, nullptr, true, &params));
  peer.Accepted = accept4(peer.FD, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer.Accepted, 0);
  ASSERT_TRUE(test_wait::Until(
      [&] {
        manager.Service(nullptr, nullptr, 0, 0);
        return manager.Get_Connections().size() == 1;
      },
      test_wait::THREAD_EVENT));
  ConnectionClass* connection = manager.Get_Connections()[0];
  auto* stream = dynamic_cast<TCPPacketHandlerClass*>(connection->Get_Handler());
  ASSERT_NE(stream, nullptr);
  // Fill the peer's window until writes wait in the queue.
  for (int i = 0; i < 2000 && !stream->Has_Pending_IO(); ++i) {
    PacketClass* packet = stream->Get_Pool()->Get_Packet();
    packet->Clear();
    CONNECTION_CONTROL_PATTERN.Write(*packet);
    for (int b = 0; b < 1200; ++b) packet->Put_Data(uint32_t(b), 8);
    connection->Send_Packet(packet);
  }
  for (int i = 0; i < 64; ++i) {
    PacketClass* packet = stream->Get_Pool()->Get_Packet();
    packet->Clear();
    CONNECTION_CONTROL_PATTERN.Write(*packet);
    for (int b = 0; b < 1200; ++b) packet->Put_Data(uint32_t(b), 8);
    connection->Send_Packet(packet);
  }
  ASSERT_TRUE(stream->Has_Pending_IO());
  int32_t notices = 0;
  auto notice = [](ConnectionClass*, uintptr_t word) { ++*reinterpret_cast<int32_t*>(word); };
  manager.Delete_Connection(connection);
  ASSERT_EQ(manager.Get_Delete_Pending().size(), 1u);
  clock.Advance_Milliseconds(CONNECTION_MANAGER_DELETE_PENDING_MS - 1000);
  manager.Service(nullptr, notice, 0, reinterpret_cast<uintptr_t>(&notices));
  EXPECT_EQ(manager.Get_Delete_Pending().size(), 1u);  // still writing, not yet 120 s
  // A reset stream: closing it then does not wait out the linger time.
  linger abort{1, 0};
  setsockopt(peer.Accepted, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(peer.Accepted);
  peer.Accepted = -1;
  clock.Advance_Milliseconds(1000);
  manager.Service(nullptr, notice, 0, reinterpret_cast<uintptr_t>(&notices));
  EXPECT_EQ(manager.Get_Delete_Pending().size(), 0u);
  ASSERT_EQ(manager.Get_Delete_Final().size(), 1u);  // completion mode: 300 s more
  EXPECT_EQ(notices, 1);
  clock.Advance_Milliseconds(CONNECTION_MANAGER_DELETE_FINAL_MS);
  manager.Service(nullptr, nullptr, 0, 0);
  EXPECT_EQ(manager.Get_Delete_Final().size(), 1u);
  clock.Advance_Milliseconds(1);
  manager.Service(nullptr, nullptr, 0, 0);
  EXPECT_EQ(manager.Get_Delete_Final().size(), 0u);
}

TEST_F(ConnectionManagerTest, ClosedStreamIsPurged20sAfterItsEndTime) {
  ManualClock clock;
  clock.Advance_Seconds(1);  // a zero time would read as "no end time"
  ConnectionManagerClass manager;
  ASSERT_TRUE(manager.Start("far", nullptr, 0, true, nullptr));
  ASSERT_TRUE(manager.Listen(nullptr, nullptr, nullptr, 0, true));
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  Loopback(manager.Get_Listen_Port()).To_Sockaddr(address);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(test_wait::Until(
      [&] {
        manager.Service(nullptr, nullptr, 0, 0);
        return manager.Get_Connections().size() == 1;
      },
      test_wait::THREAD_EVENT));
  close(client);
  ConnectionClass* connection = manager.Get_Connections()[0];
  ASSERT_TRUE(test_wait::Until(
      [&] {
        manager.Service(nullptr, nullptr, 0, 0);
        return connection->Get_State() == CONNECTION_STATE_CLOSED;
      },
      test_wait::THREAD_EVENT));
  auto refuse = [](ConnectionClass*, uintptr_t) { return false; };
  clock.Advance_Milliseconds(CONNECTION_MANAGER_PURGE_DELAY_MS + 1);
  manager.Service(refuse, nullptr, 0, 0);
  EXPECT_EQ(manager.Get_Connections().size(), 1u);  // the filter vetoes
  manager.Service(nullptr, nullptr, 0, 0);
  EXPECT_EQ(manager.Get_Connections().size(), 0u);
}

// More TCP peers than CONNECTION_MANAGER_MAX_CONNECTIONS connect and send nothing: the
// manager never holds more than the bound in all its lists, the peers past it see their
// stream end at once with no connection made and no new-connection callback, and once
// some peers have closed and their connections are purged, new peers come in again.
TEST_F(ConnectionManagerTest, IdleStreamPeersPastTheTotalBoundAreRefusedUntilSomeArePurged) {
  ManualClock clock;
  clock.Advance_Seconds(1);  // a zero time would read as "no end time"
  ConnectionManagerClass manager;
  ASSERT_TRUE(manager.Start("far", nullptr, 0, true, nullptr));
  ASSERT_TRUE(manager.Listen(nullptr, nullptr, nullptr, 0, true));
  int32_t made = 0;
  manager.Set_New_Connection_Callback([](ConnectionClass*, uintptr_t word) { ++*reinterpret_cast<int32_t*>(word); },
                                      reinterpret_cast<uintptr_t>(&made));
  sockaddr_in to{};
  Loopback(manager.Get_Listen_Port()).To_Sockaddr(to);
  std::vector<int> peers;
  const auto connect_new_peers = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(fd, 0);
      peers.push_back(fd);
      const int result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << strerror(errno);
    }
  };
  size_t most_held = 0;
  const auto held = [&] {
    return manager.Get_Handoff_Count() + manager.Get_Pending().size() + manager.Get_Connections().size() +
           manager.Get_Delete_Pending().size() + manager.Get_Delete_Final().size();
  };
  const auto service = [&] {
    manager.Service(nullptr, nullptr, 0, 0);
    most_held = std::max(most_held, held());
  };
  constexpr size_t PAST = 64;
  constexpr size_t PEERS = CONNECTION_MANAGER_MAX_CONNECTIONS + PAST;
  // In rounds, each taken in (made or refused) before the next connects.
  while (peers.size() < PEERS) {
    connect_new_peers(std::min<size_t>(32, PEERS - peers.size()));
    ASSERT_TRUE(test_wait::Until(
        [&] {
          service();
          return size_t(made) + manager.Get_Refused_Request_Count() >= peers.size();
        },
        test_wait::THREAD_EVENT))
        << made << " made, " << manager.Get_Refused_Request_Count() << " refused of " << peers.size();
  }
  EXPECT_EQ(most_held, CONNECTION_MANAGER_MAX_CONNECTIONS);
  EXPECT_EQ(size_t(made), CONNECTION_MANAGER_MAX_CONNECTIONS);
  EXPECT_EQ(manager.Get_Connections().size(), CONNECTION_MANAGER_MAX_CONNECTIONS);
  EXPECT_EQ(manager.Get_Refused_Request_Count(), PAST);
  // The refused peers (the last rounds) read the end of their streams.
  size_t ended = 0;
  EXPECT_TRUE(test_wait::Until(
      [&] {
        ended = 0;
        for (size_t i = CONNECTION_MANAGER_MAX_CONNECTIONS; i < PEERS; ++i) {
          char byte = 0;
          if (recv(peers[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0) ++ended;
        }
        return ended == PAST;
      },
      test_wait::THREAD_EVENT))
      << ended << " of " << PAST << " refused peers saw their stream end";
  // Some admitted peers leave; once their connections are purged (and any delete list
  // has let them go), new peers are taken in.
  constexpr size_t LEAVING = 16;
  for (size_t i = 0; i < LEAVING; ++i) {
    close(peers[i]);
    peers[i] = -1;
  }
  ASSERT_TRUE(test_wait::Until(
      [&] {
        service();
        return size_t(std::count_if(manager.Get_Connections().begin(), manager.Get_Connections().end(),
                                    [](const ConnectionClass* connection) {
                                      return connection->Get_State() == CONNECTION_STATE_CLOSED;
                                    })) >= LEAVING;
      },
      test_wait::THREAD_EVENT));
  clock.Advance_Milliseconds(CONNECTION_MANAGER_PURGE_DELAY_MS + 1);
  service();
  clock.Advance_Milliseconds(CONNECTION_MANAGER_DELETE_FINAL_MS + 1);
  service();
  ASSERT_LE(held(), CONNECTION_MANAGER_MAX_CONNECTIONS - LEAVING);
  const uint64_t refused_before = manager.Get_Refused_Request_Count();
  connect_new_peers(LEAVING);
  EXPECT_TRUE(test_wait::Until(
      [&] {
        service();
        return size_t(made) >= CONNECTION_MANAGER_MAX_CONNECTIONS + LEAVING;
      },
      test_wait::THREAD_EVENT))
      << made << " made";
  EXPECT_EQ(manager.Get_Refused_Request_Count(), refused_before);
  EXPECT_EQ(most_held, CONNECTION_MANAGER_MAX_CONNECTIONS);
  for (int fd : peers) {
    if (fd >= 0) close(fd);
  }
}

// Every place is taken by peers that then leave: once their connections are purged (20 s
// after their end) and nothing of them is pending, new peers come in, with no wait for
// the delete-final time, in completion and event mode alike; a churn of short-lived
// peers keeps what the delete lists hold within their bound.
TEST_F(ConnectionManagerTest, DepartedPeersPlacesAreFreeOnceTheirConnectionsArePurged) {
  struct ModeCase {
    bool Completion;
    const char* Name;
  };
  for (const ModeCase& mode : {ModeCase{true, "completion mode"}, ModeCase{false, "event mode"}}) {
    SCOPED_TRACE(mode.Name);
    ManualClock clock;
    clock.Advance_Seconds(1);  // a zero time would read as "no end time"
    ConnectionManagerClass manager;
    PacketHandlerParams params;
    if (mode.Completion) {
      params.UseIOCP = 1;
      params.OwnCompletionPort = 1;
    }
    ASSERT_TRUE(manager.Start("far", nullptr, 0, true, &params));
    ASSERT_TRUE(manager.Listen(nullptr, nullptr, nullptr, 0, true));
    int32_t made = 0;
    manager.Set_New_Connection_Callback(
        [](ConnectionClass*, uintptr_t word) { ++*reinterpret_cast<int32_t*>(word); },
        reinterpret_cast<uintptr_t>(&made));
    sockaddr_in to{};
    Loopback(manager.Get_Listen_Port()).To_Sockaddr(to);
    size_t most_drained_kept = 0;
    const auto service = [&] {
      manager.Service(nullptr, nullptr, 0, 0);
      most_drained_kept = std::max(most_drained_kept, manager.Get_Delete_Final().size());
    };
    // `count` peers connect in rounds of 32, each round taken in before the next; then all
    // close and their connections read closed.
    const auto come_and_go = [&](size_t count) {
      std::vector<int> peers;
      while (peers.size() < count) {
        const size_t round = std::min<size_t>(32, count - peers.size());
        for (size_t i = 0; i < round; ++i) {
          const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          ASSERT_GE(fd, 0);
          peers.push_back(fd);
          const int result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
          ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << strerror(errno);
        }
        const int32_t before = made - int32_t(peers.size() - round);
        ASSERT_TRUE(test_wait::Until(
            [&] {
              service();
              return size_t(made - before) >= peers.size();
            },
            test_wait::THREAD_EVENT))
            << made << " made; refused " << manager.Get_Refused_Request_Count();
      }
      for (int fd : peers) close(fd);
      ASSERT_TRUE(test_wait::Until(
          [&] {
            service();
            return std::all_of(manager.Get_Connections().begin(), manager.Get_Connections().end(),
                               [](const ConnectionClass* connection) {
                                 return connection->Get_State() == CONNECTION_STATE_CLOSED;
                               });
          },
          test_wait::THREAD_EVENT));
    };
    // Every place taken, then all leave.
    come_and_go(CONNECTION_MANAGER_MAX_CONNECTIONS);
    if (HasFatalFailure()) return;
    EXPECT_EQ(manager.Get_Refused_Request_Count(), 0u);
    clock.Advance_Milliseconds(CONNECTION_MANAGER_PURGE_DELAY_MS + 1000);
    service();
    EXPECT_EQ(manager.Get_Connections().size(), 0u);
    EXPECT_EQ(manager.Get_Delete_Pending().size(), 0u);
    EXPECT_LE(manager.Get_Delete_Final().size(), CONNECTION_MANAGER_MAX_DRAINED_KEPT);
    // A new peer is taken in now, not 300 s later.
    const int32_t made_before = made;
    const int newcomer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(newcomer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_TRUE(test_wait::Until(
        [&] {
          service();
          return made > made_before;
        },
        test_wait::THREAD_EVENT));
    EXPECT_EQ(manager.Get_Refused_Request_Count(), 0u);
    close(newcomer);
    // Churn: rounds of short-lived peers, each purged 20 s after it left.
    for (int round = 0; round < 8; ++round) {
      come_and_go(96);
      if (HasFatalFailure()) return;
      clock.Advance_Milliseconds(CONNECTION_MANAGER_PURGE_DELAY_MS + 1000);
      service();
    }
    EXPECT_EQ(manager.Get_Refused_Request_Count(), 0u);
    EXPECT_LE(most_drained_kept, CONNECTION_MANAGER_MAX_DRAINED_KEPT);
    RecordProperty(std::string("most_delete_final_") + (mode.Completion ? "completion" : "event"),
                   int(most_drained_kept));
  }
}

// Connection requests ("Yo!" and a name) as a peer's UDP socket sends them.
std::vector<uint8_t> Request_Datagram(const char* name) {
  PacketClass packet(1500, false, 0);
  packet.Clear();
  packet.Set_Type(PACKET_TYPE_PLAIN);
  CONNECTION_CONTROL_PATTERN.Write(packet);
  packet.Put_String("Yo!");
  packet.Put_String(name);
  packet.Encode_Header(nullptr);
  return std::vector<uint8_t>(packet.Get_Buffer_Ptr(), packet.Get_Buffer_Ptr() + packet.Get_Send_Size());
}

// Requests from many ports reach a manager over a threaded handler while its accepted
// attempts time out (their peers never answer): the receiving thread hands connections
// over while the owner removes others.
TEST_F(ConnectionManagerTest, RequestFloodFromManyPortsWhilePendingAttemptsTimeOut) {
  ManualClock clock;
  clock.Advance_Seconds(1);
  ConnectionManagerClass manager;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && manager.Get_Handler() == nullptr; ++attempt) {
    port = net_test::Free_Port();
    if (port != 0) manager.Start("far", nullptr, port, false, nullptr);
  }
  ASSERT_NE(manager.Get_Handler(), nullptr);
  ASSERT_TRUE(test_wait::Until([&] { return manager.Get_Handler()->Is_Running(); }, test_wait::THREAD_EVENT));
  ASSERT_TRUE(manager.Listen(nullptr, nullptr, nullptr, 0, false));
  constexpr int SENDERS = 4;
  constexpr int SOCKETS_EACH = 24;
  constexpr int ROUNDS = 40;
  constexpr int MIN_PASSES = 64;
  std::atomic<int> running{SENDERS};
  std::atomic<int> passes{0};
  // The listener thread may get no time at all while the senders and the owner run
  // (a loaded machine): the senders go on until the owner has held a pending attempt.
  std::atomic<bool> saw_pending{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < SENDERS; ++t) {
    senders.emplace_back([&, t] {
      const std::vector<uint8_t> request = Request_Datagram(("near" + std::to_string(t)).c_str());
      sockaddr_in to{};
      Loopback(port).To_Sockaddr(to);
      std::vector<int> sockets;
      for (int i = 0; i < SOCKETS_EACH; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in own{};
        Loopback(0).To_Sockaddr(own);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0) sockets.push_back(fd);
      }
      // Until the owner has serviced (and timed out) a while too, however the threads run.
      const auto end = std::chrono::steady_clock::now() + test_wait::THREAD_EVENT;
      for (int round = 0;
           (round < ROUNDS || passes.load() < MIN_PASSES || !saw_pending.load()) &&
           std::chrono::steady_clock::now() < end;
           ++round) {
        for (int fd : sockets) {
          sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        std::this_thread::yield();
      }
      for (int fd : sockets) close(fd);
      --running;
    });
  }
  size_t most_pending = 0;
  auto check_lists = [&] {
    std::vector<uint64_t> seen;
    for (const std::vector<ConnectionClass*>* list : {&manager.Get_Pending(), &manager.Get_Connections()}) {
      for (const ConnectionClass* connection : *list) {
        // Handed over only once its listener had set it up.
        EXPECT_NE(connection->Get_Handler(), nullptr);
        EXPECT_NE(connection->Get_Sequencer(), nullptr);
        const IPAddressClass& address = *connection->Get_Remote_Address();
        seen.push_back((uint64_t(address.Get_Address()) << 16) | address.Get_Port());
      }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "two connections for one address";
    most_pending = std::max(most_pending, manager.Get_Pending().size());
    if (most_pending > 0) saw_pending.store(true);
  };
  int32_t removed = 0;
  auto notice = [](ConnectionClass*, uintptr_t word) { ++*reinterpret_cast<int32_t*>(word); };
  for (int pass = 0; running.load() > 0; ++pass) {
    manager.Service(nullptr, notice, 0, reinterpret_cast<uintptr_t>(&removed));
    check_lists();
    if (pass % 8 == 7) clock.Advance_Milliseconds(CONNECTION_ATTEMPT_TIMEOUT_MS + 1);
    passes.fetch_add(1);
  }
  for (std::thread& sender : senders) sender.join();
  // Every attempt times out once its last requests are in.
  EXPECT_TRUE(test_wait::Until(
      [&] {
        clock.Advance_Milliseconds(CONNECTION_ATTEMPT_TIMEOUT_MS + 1);
        manager.Service(nullptr, notice, 0, reinterpret_cast<uintptr_t>(&removed));
        check_lists();
        return manager.Get_Pending().empty() && manager.Get_Handoff_Count() == 0;
      },
      test_wait::THREAD_EVENT));
  EXPECT_GT(most_pending, 0u);
  EXPECT_GT(removed, 0);
  EXPECT_TRUE(manager.Get_Connections().empty());
}

// Requests from more ports than CONNECTION_MANAGER_MAX_UNESTABLISHED reach a listening
// manager over a threaded handler while its owner is away: the receiving thread makes
// connections for the bound's worth only and refuses the rest (counted); the owner's
// pass takes them on as pending, and a new port is still refused while they wait.
TEST_F(ConnectionManagerTest, RequestsFromManyPortsWhileTheOwnerIsAwayStopAtTheBound) {
  ConnectionManagerClass manager;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && manager.Get_Handler() == nullptr; ++attempt) {
    port = net_test::Free_Port();
    if (port != 0) manager.Start("far", nullptr, port, false, nullptr);
  }
  ASSERT_NE(manager.Get_Handler(), nullptr);
  ASSERT_TRUE(test_wait::Until([&] { return manager.Get_Handler()->Is_Running(); }, test_wait::THREAD_EVENT));
  ASSERT_TRUE(manager.Listen(nullptr, nullptr, nullptr, 0, false));
  const std::vector<uint8_t> request = Request_Datagram("near");
  sockaddr_in to{};
  Loopback(port).To_Sockaddr(to);
  // One request from each of many ports, each port sending once; the sockets stay open
  // so that no port is used twice.
  std::vector<int> sockets;
  const auto request_from_new_ports = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockets.push_back(fd);
      sockaddr_in own{};
      Loopback(0).To_Sockaddr(own);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
      ASSERT_EQ(sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                ssize_t(request.size()));
    }
  };
  constexpr size_t PORTS = 2 * CONNECTION_MANAGER_MAX_UNESTABLISHED;
  size_t sent = 0;
  size_t most_handed = 0;
  const auto taken = [&] {
    most_handed = std::max(most_handed, manager.Get_Handoff_Count());
    return manager.Get_Handoff_Count() + manager.Get_Refused_Request_Count();
  };
  // In rounds the socket's receive buffer takes whole.
  while (sent < PORTS) {
    const size_t round = std::min<size_t>(64, PORTS - sent);
    request_from_new_ports(round);
    sent += round;
    ASSERT_TRUE(test_wait::Until([&] { return taken() >= sent; }, test_wait::THREAD_EVENT))
        << taken() << " of " << sent;
  }
  EXPECT_EQ(most_handed, CONNECTION_MANAGER_MAX_UNESTABLISHED);
  EXPECT_EQ(manager.Get_Refused_Request_Count(), PORTS - CONNECTION_MANAGER_MAX_UNESTABLISHED);
  manager.Service(nullptr, nullptr, 0, 0);
  EXPECT_EQ(manager.Get_Handoff_Count(), 0u);
  EXPECT_EQ(manager.Get_Pending().size(), CONNECTION_MANAGER_MAX_UNESTABLISHED);
  request_from_new_ports(1);
  ASSERT_TRUE(test_wait::Until(
      [&] { return manager.Get_Refused_Request_Count() == PORTS - CONNECTION_MANAGER_MAX_UNESTABLISHED + 1; },
      test_wait::THREAD_EVENT));
  EXPECT_EQ(manager.Get_Handoff_Count(), 0u);
  for (int fd : sockets) close(fd);
}

// The listening manager lives in another process (kw_net_peer), on the real clock.
TEST(ConnectionManagerProcessTest, UDPAndTCPConnectionsToAListeningManagerInAnotherProcess) {
  net_test::Use_Loopback_Only();
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    IPCPeerProcess peer;
    ASSERT_TRUE(peer.Started());
    ASSERT_EQ(peer.Read_Line(test_wait::PROCESS_EVENT).value_or(""), "ready");
    const uint16_t port = net_test::Free_Port(tcp);
    ASSERT_TRUE(peer.Send(std::string("manager ") + (tcp ? "tcp " : "udp ") + std::to_string(port) + " far-server"));
    ASSERT_EQ(peer.Read_Line(test_wait::PROCESS_EVENT).value_or(""), "listening") << "the peer could not start";
    ConnectionManagerClass manager;
    ASSERT_TRUE(manager.Start("near-client", nullptr, net_test::Free_Port(), false, nullptr));
    const IPAddressClass address = Loopback(port);
    ASSERT_TRUE(manager.Connect_To(&address, nullptr, tcp ? nullptr : "far-server", tcp, nullptr));
    ASSERT_TRUE(test_wait::Until(
        [&] {
          manager.Service(nullptr, nullptr, 0, 0);
          return manager.Is_Connected_To(address);
        },
        test_wait::PROCESS_EVENT));
    ConnectionClass* connection = manager.Find_Connection(address);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->Is_TCP(), tcp);
    constexpr uint32_t COUNT = 20;
    for (uint32_t i = 0; i < COUNT; ++i) {
      PacketClass* packet = connection->Get_Handler()->Get_Pool()->Get_Packet();
      packet->Clear();
      CONNECTION_CONTROL_PATTERN.Write(*packet);
      packet->Put_Data(500 + i, 32);
      ASSERT_TRUE(connection->Send_Guaranteed(packet, nullptr));
    }
    uint32_t next = 0;
    ASSERT_TRUE(test_wait::Until(
        [&] {
          manager.Service(nullptr, nullptr, 0, 0);
          while (PacketClass* packet = connection->Get_Packet(nullptr)) {
            uint32_t value = 0;
            EXPECT_TRUE(CONNECTION_CONTROL_PATTERN.Read_Matches(*packet) && packet->Get_Data_Checked(32, value));
            EXPECT_EQ(value, 500 + next);
            ++next;
            connection->Get_Handler()->Get_Pool()->Release_Packet(packet);
          }
          return next == COUNT;
        },
        test_wait::PROCESS_EVENT));
    if (tcp) {
      manager.Reset();  // closes the stream
    } else {
      ASSERT_TRUE(test_wait::Until(
          [&] {
            manager.Service(nullptr, nullptr, 0, 0);
            return connection->Get_Unacknowledged_Count() == 0;
          },
          test_wait::PROCESS_EVENT));
      connection->Send_Sign_Off();
    }
    EXPECT_EQ(peer.Read_Line(test_wait::PROCESS_EVENT).value_or(""), "served 20");
  }
}

// Stop frees the manager's listening stream handler, whose completion port and pool the
// accepted streams use; a stream removed while its writes were pending waits on the
// delete-pending list, still registered on that port. Destroying the manager after
// Stop then deletes it: nothing it reaches may have been freed first, and its peer sees
// the stream end. Two things keep this sound, each on its own: Stop deletes the delete
// lists before the handler, and the handler's Shutdown first detaches the streams still
// registered on its port (they forget the port). (Fails on purpose only while both are
// missing: asan heap-use-after-free in the stream's Disconnect, on the freed port;
// release does not see it, as the freed port still reads as it was.)
TEST_F(ConnectionManagerTest, StopThenDestroyFreesNoPortOrPoolAnAcceptedStreamStillUses) {
  PacketHandlerParams params;
  params.UseIOCP = 1;
  params.OwnCompletionPort = 1;
  params.MTU = 1400;
  auto manager = std::make_unique<ConnectionManagerClass>();
  ASSERT_TRUE(manager->Start("far", nullptr, 0, true, &params));
  ASSERT_TRUE(manager->Listen(nullptr, nullptr, nullptr, 0, true));
  // A peer that never reads, with a small window, so that the accepted stream's writes wait.
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  Loopback(manager->Get_Listen_Port()).To_Sockaddr(to);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(test_wait::Until(
      [&] {
        manager->Service(nullptr, nullptr, 0, 0);
        return manager->Get_Connections().size() == 1;
      },
      test_wait::THREAD_EVENT));
  ConnectionClass* connection = manager->Get_Connections()[0];
  auto* stream = dynamic_cast<TCPPacketHandlerClass*>(connection->Get_Handler());
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->Uses_IOCP());
  for (int i = 0; i < 4000 && !stream->Has_Pending_IO(); ++i) {
    PacketClass* packet = stream->Get_Pool()->Get_Packet();
    packet->Clear();
    CONNECTION_CONTROL_PATTERN.Write(*packet);
    for (int b = 0; b < 1200; ++b) packet->Put_Data(uint32_t(b), 8);
    connection->Send_Packet(packet);
  }
  ASSERT_TRUE(stream->Has_Pending_IO());
  manager->Delete_Connection(connection);
  ASSERT_EQ(manager->Get_Delete_Pending().size(), 1u);
  manager->Stop();
  manager.reset();
  // The stream has ended: the peer reads what was sent, then the end.
  std::vector<uint8_t> buffer(65536);
  bool ended = false;
  ASSERT_TRUE(test_wait::Until(
      [&] {
        const ssize_t got = recv(client, buffer.data(), buffer.size(), MSG_DONTWAIT);
        ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        return ended;
      },
      test_wait::THREAD_EVENT));
  EXPECT_TRUE(ended);
  close(client);
}

// A caller's completion-mode listener, served by a manager, with one accepted stream
// established and QUEUED plain packets queued on its connection (from the listener's
// pool); a peer socket on 127.0.0.1 stays connected.
struct ListenerWithQueuedStream {
  static constexpr size_t QUEUED = 3;
  std::unique_ptr<TCPPacketHandlerClass> Listener = std::make_unique<TCPPacketHandlerClass>("TCP PacketHandler Thread");
  ConnectionManagerClass Manager;
  int Client = -1;
  ConnectionClass* Connection = nullptr;
  TCPPacketHandlerClass* Stream = nullptr;

  ~ListenerWithQueuedStream() {
    if (Client >= 0) close(Client);
  }
  void Start() {
    PacketHandlerParams params;
    params.Port = 0;
    params.UseIOCP = 1;
    params.OwnCompletionPort = 1;
    params.MTU = 1400;
    ASSERT_TRUE(Listener->Init(params));
    ASSERT_TRUE(Manager.Start("far", Listener.get(), 0, true, nullptr));
    ASSERT_TRUE(Manager.Listen(nullptr, nullptr, nullptr, 0, true));
    Client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    Loopback(Listener->Get_Port()).To_Sockaddr(to);
    ASSERT_EQ(connect(Client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(test_wait::Until(
        [&] {
          Manager.Service(nullptr, nullptr, 0, 0);
          return Manager.Get_Connections().size() == 1;
        },
        test_wait::THREAD_EVENT));
    Connection = Manager.Get_Connections()[0];
    Stream = dynamic_cast<TCPPacketHandlerClass*>(Connection->Get_Handler());
    ASSERT_NE(Stream, nullptr);
    ASSERT_EQ(Stream->Get_Listener(), Listener.get());
    for (size_t i = 0; i < QUEUED; ++i) {
      PacketClass record(1500, true, 0);
      record.Clear();
      record.Set_Type(PACKET_TYPE_PLAIN);
      CONNECTION_CONTROL_PATTERN.Write(record);
      for (int b = 0; b < 64; ++b) record.Put_Data(uint32_t(0x40 + b), 8);
      record.Encode_Header(nullptr);
      const auto size = size_t(record.Get_Send_Size());
      ASSERT_EQ(send(Client, record.Get_Buffer_Ptr(), size, MSG_NOSIGNAL), ssize_t(size));
    }
    ASSERT_TRUE(test_wait::Until([&] { return Connection->Get_Queued_Count() == QUEUED; }, test_wait::THREAD_EVENT));
  }
  // The caller ends its listener: the manager's listeners on it go, then the handler.
  void End_Listener() {
    Manager.Remove_Listeners(Listener.get());
    Listener.reset();
  }
};

// The listener ends while its accepted stream is still established: discarding the
// queued packets then hands each back to a pool that still lives, and the manager's
// Stop frees the stream without touching anything freed.
TEST_F(ConnectionManagerTest, DiscardingQueuedPacketsAfterTheirListenerEndedReturnsThemToALivePool) {
  ListenerWithQueuedStream setup;
  ASSERT_NO_FATAL_FAILURE(setup.Start());
  setup.End_Listener();
  // No Service has seen the stream end yet: the connection still counts as connected.
  ASSERT_TRUE(setup.Connection->Is_Connected());
  setup.Manager.Discard_Queued_Packets(CONNECTION_CONTROL_PATTERN);
  EXPECT_EQ(setup.Connection->Get_Queued_Count(), 0u);
  // Every packet the listener's pool lent has come back to it.
  PacketPoolClass* pool = setup.Stream->Get_Pool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->Get_Free_Count(), pool->Get_Total_Count());
  setup.Manager.Stop();
}

// The accepted stream is removed first (completion mode: once its delete-pending time is
// out it disconnects, leaves the listener's port and waits on the delete-final list with
// its packets still queued), then the listener ends, then the manager stops: the
// connection's queued packets go back to the listener's pool, which must still live.
TEST_F(ConnectionManagerTest, AStreamRemovedBeforeItsListenerEndedGivesItsQueuedPacketsBackToALivePool) {
  ManualClock clock;
  clock.Advance_Seconds(1);  // a zero time would read as "no end time"
  ListenerWithQueuedStream setup;
  ASSERT_NO_FATAL_FAILURE(setup.Start());
  setup.Manager.Delete_Connection(setup.Connection);
  // Its armed read counts as pending: it waits out the delete-pending time first.
  ASSERT_EQ(setup.Manager.Get_Delete_Pending().size() + setup.Manager.Get_Delete_Final().size(), 1u);
  clock.Advance_Milliseconds(CONNECTION_MANAGER_DELETE_PENDING_MS);
  setup.Manager.Service(nullptr, nullptr, 0, 0);
  ASSERT_EQ(setup.Manager.Get_Delete_Final().size(), 1u);
  ASSERT_EQ(setup.Stream->Get_Completion_Key(), -1);  // off the listener's port
  EXPECT_EQ(setup.Connection->Get_Queued_Count(), ListenerWithQueuedStream::QUEUED);
  setup.End_Listener();
  // The stream's pool (the listener's) still lives, lending just the queued packets.
  PacketPoolClass* pool = setup.Stream->Get_Pool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->Get_Total_Count() - pool->Get_Free_Count(), int32_t(ListenerWithQueuedStream::QUEUED));
  setup.Manager.Stop();
  EXPECT_TRUE(setup.Manager.Get_Delete_Final().empty());
}

// The accepted stream's handler is shut down while its connection still exists with
// packets queued, before or after its listener ends: discarding them touches no missing
// pool, and the queue hands out no packet once no pool holds it (the caller could only
// read freed memory, with no pool to give it back to).
TEST_F(ConnectionManagerTest, QueuedPacketsOfAStreamWhoseHandlerShutDownAreDroppedNotHandedOut) {
  struct Case {
    const char* Name;
    bool ListenerEndsFirst;
    bool Discard;
  };
  const Case cases[] = {
      {"handler shut down, then discard", false, true},
      {"listener ended, handler shut down, then discard", true, true},
      {"listener ended, handler shut down, then taken", true, false},
      {"handler shut down, then taken", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ListenerWithQueuedStream setup;
    ASSERT_NO_FATAL_FAILURE(setup.Start());
    if (c.ListenerEndsFirst) setup.End_Listener();
    setup.Stream->Shutdown();
    ASSERT_EQ(setup.Stream->Get_Pool(), nullptr);
    ASSERT_TRUE(setup.Connection->Is_Connected());
    if (c.Discard) {
      setup.Manager.Discard_Queued_Packets(CONNECTION_CONTROL_PATTERN);
    } else {
      EXPECT_EQ(setup.Connection->Get_Queued_Packet(nullptr), nullptr);
    }
    EXPECT_EQ(setup.Connection->Get_Queued_Count(), 0u);
    setup.Manager.Stop();
  }
}

// The same for a stream's guaranteed records: the stream's sequencer queues them, and
// once the stream's handler shut down they are dropped, never handed out.
TEST_F(ConnectionManagerTest, GuaranteedRecordsOfAStreamWhoseHandlerShutDownAreNotHandedOut) {
  for (const bool peek : {false, true}) {
    SCOPED_TRACE(peek ? "peeked" : "taken");
    ListenerWithQueuedStream setup;
    ASSERT_NO_FATAL_FAILURE(setup.Start());
    PacketClass record(1500, true, 0);
    record.Clear();
    record.Set_Type(PACKET_TYPE_GUARANTEED);
    record.Set_ID(0);
    record.Put_Data(2, 4);
    record.Put_Data(0x5A5A5A5Au, 32);
    record.Encode_Header(nullptr);
    const auto size = size_t(record.Get_Send_Size());
    ASSERT_EQ(send(setup.Client, record.Get_Buffer_Ptr(), size, MSG_NOSIGNAL), ssize_t(size));
    ASSERT_TRUE(test_wait::Until([&] { return setup.Connection->Peek_Packet(nullptr) != nullptr; },
                                 test_wait::THREAD_EVENT));
    setup.Stream->Shutdown();
    ASSERT_EQ(setup.Stream->Get_Pool(), nullptr);
    EXPECT_EQ(peek ? setup.Connection->Peek_Packet(nullptr) : setup.Connection->Get_Packet(nullptr), nullptr);
    EXPECT_EQ(setup.Connection->Peek_Packet(nullptr), nullptr);
    setup.Manager.Stop();
  }
}

// A second Start, after a Stop or in place of one, serves as the first did: the handler
// the manager made before is gone (its fixed port is free again) and a handler the caller
// lends it stays the caller's. The manager's own handler lent back to it is refused, and
// the manager serves on as before.
TEST_F(ConnectionManagerTest, ASecondStartServesAsTheFirstWhateverHandlerEachStartUses) {
  enum class Use { Own, Lent, GivenBack };
  struct Row {
    const char* Name;
    Use First;
    bool StopBetween;
    Use Second;
  };
  const Row rows[] = {
      {"own, Stop, own", Use::Own, true, Use::Own},
      {"own, own", Use::Own, false, Use::Own},
      {"lent, Stop, lent", Use::Lent, true, Use::Lent},
      {"own, lent", Use::Own, false, Use::Lent},
      {"lent, own", Use::Lent, false, Use::Own},
      {"own, its own handler given back", Use::Own, false, Use::GivenBack},
  };
  // One accepted stream on the manager's listener, established.
  const auto serve = [](ConnectionManagerClass& manager) {
    if (!manager.Listen(nullptr, nullptr, nullptr, 0, true)) return false;
    TCPConnectionClass client;
    if (!client.Connect(Loopback(manager.Get_Listen_Port()), "client", nullptr, 0, nullptr, nullptr)) return false;
    return test_wait::Until(
        [&] {
          manager.Service(nullptr, nullptr, 0, 0);
          return manager.Get_Connections().size() == 1;
        },
        test_wait::THREAD_EVENT);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // A lent stream handler is the caller's: the end of the listener on it closes its
    // socket, and the caller opens it again before lending it once more.
    auto lent = std::make_unique<TCPPacketHandlerClass>("TCP PacketHandler Thread");
    const auto lend = [&] {
      PacketHandlerParams params;
      params.Port = 0;
      if (!lent->Has_Socket()) {
        EXPECT_TRUE(lent->Init(params));
      }
      return lent.get();
    };
    const uint16_t own_port = net_test::Free_Port(true);
    ASSERT_NE(own_port, 0);
    const auto start = [&](ConnectionManagerClass& manager, Use use) {
      switch (use) {
        case Use::Own:
          return manager.Start("far", nullptr, own_port, true, nullptr);
        case Use::Lent:
          return manager.Start("far", lend(), 0, true, nullptr);
        case Use::GivenBack:
          return manager.Start("far", manager.Get_Handler(), own_port, true, nullptr);
      }
      return false;
    };
    {
      ConnectionManagerClass manager;
      ASSERT_TRUE(start(manager, row.First));
      ASSERT_TRUE(serve(manager));
      if (row.StopBetween) {
        manager.Stop();
        EXPECT_EQ(manager.Get_Handler(), nullptr);
      }
      if (row.Second == Use::GivenBack) {
        PacketHandlerClass* own = manager.Get_Handler();
        EXPECT_FALSE(start(manager, row.Second));
        EXPECT_EQ(manager.Get_Handler(), own);
        EXPECT_TRUE(manager.Owns_Handler());
        EXPECT_EQ(manager.Get_Connections().size(), 1u);
        EXPECT_EQ(manager.Get_Listen_Port(), own_port);
      } else {
        ASSERT_TRUE(start(manager, row.Second));
        EXPECT_EQ(manager.Owns_Handler(), row.Second != Use::Lent);
        EXPECT_TRUE(manager.Get_Connections().empty());
        ASSERT_TRUE(serve(manager));
        EXPECT_EQ(manager.Get_Listen_Port(), row.Second == Use::Lent ? lent->Get_Port() : own_port);
      }
      manager.Stop();
    }
    // The lent handler is still the caller's and serves another manager.
    ConnectionManagerClass other;
    ASSERT_TRUE(other.Start("far", lend(), 0, true, nullptr));
    EXPECT_FALSE(other.Owns_Handler());
    EXPECT_TRUE(serve(other));
    other.Stop();
    // The port of a handler the manager made is free once the manager is stopped.
    ConnectionManagerClass again;
    EXPECT_TRUE(again.Start("far", nullptr, own_port, true, nullptr));
  }
}

}  // namespace connection_manager_test
