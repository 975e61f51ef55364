#include "KWNet/TCPPacketHandler.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/AssertRecorder.h"
#include "testing/BoundedCall.h"
#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/TCPStreamFramer.h"
#include "testing/TestDeadlines.h"
#include "platform/Threads.h"

namespace tcp_handler_test {

using Clock = std::chrono::steady_clock;

IPAddressClass Loopback(uint16_t port) { return IPAddressClass(IP_LOOPBACK_ADDRESS, port); }

// A record: the control pattern, a 32-bit serial and `filler` bytes of (serial + i).
void Write_Record(PacketClass& packet, uint32_t serial, int32_t filler, uint32_t pattern = 0xF000F000u) {
  packet.Clear();
  packet.Set_Type(PACKET_TYPE_PLAIN);
  packet.Put_Data(pattern, 32);
  packet.Put_Data(serial, 32);
  for (int32_t i = 0; i < filler; ++i) packet.Put_Data((serial + uint32_t(i)) & 0xFF, 8);
}

std::vector<uint8_t> Record_Bytes(uint32_t serial, int32_t filler, uint32_t pattern = 0xF000F000u) {
  PacketClass packet(1500, true, 0);
  Write_Record(packet, serial, filler, pattern);
  packet.Encode_Header(nullptr);
  return std::vector<uint8_t>(packet.Get_Buffer_Ptr(), packet.Get_Buffer_Ptr() + packet.Get_Send_Size());
}

// Serials of the records a handler delivered, in order; checks each record's filler.
struct Inbox {
  std::mutex Lock;
  std::vector<uint32_t> Serials;
  int32_t Corrupt = 0;
  PacketPoolClass* Pool = nullptr;

  static bool On_Packet(PacketClass* packet, uintptr_t user) {
    auto* inbox = reinterpret_cast<Inbox*>(user);
    uint32_t pattern = 0;
    uint32_t serial = 0;
    bool sound = packet->Get_Data_Checked(32, pattern) && packet->Get_Data_Checked(32, serial);
    const int32_t filler = packet->Get_Readable_Bits_Left() / 8;
    for (int32_t i = 0; sound && i < filler; ++i) {
      uint32_t value = 0;
      sound = packet->Get_Data_Checked(8, value) && value == ((serial + uint32_t(i)) & 0xFF);
    }
    {
      std::lock_guard<std::mutex> lock(inbox->Lock);
      inbox->Serials.push_back(serial);
      if (!sound) ++inbox->Corrupt;
    }
    inbox->Pool->Release_Packet(packet);
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(Lock);
    return Serials.size();
  }
};

// ---------------------------------------------------------------------------------
// Framing fed byte blocks

// Frames byte blocks into an inbox (which checks each record's filler).
struct FramerFixture {
  PacketPoolClass Pool;
  TCPStreamFramerClass Framer;
  Inbox Records;
  std::vector<uint32_t>& Serials = Records.Serials;
  int32_t Undecoded = 0;
  FramerFixture() {
    Pool.Allocate_Packet_Buffers(8, 1500, true, 0);
    Framer.Reset(&Pool);
    Records.Pool = &Pool;
  }
  bool Feed(const uint8_t* bytes, size_t length) {
    return Framer.Feed(bytes, int32_t(length), nullptr, [this](PacketClass* record, bool decoded) {
      if (decoded) return Inbox::On_Packet(record, reinterpret_cast<uintptr_t>(&Records));
      ++Undecoded;
      Pool.Release_Packet(record);
      return true;
    });
  }
};

// Records 0..count-1 back to back, as a sender's queue writes them; fillers vary from 0
// to 1300 bytes.
std::vector<uint8_t> Record_Stream(uint32_t count, std::vector<size_t>* starts = nullptr) {
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < count; ++i) {
    if (starts != nullptr) starts->push_back(stream.size());
    const std::vector<uint8_t> record = Record_Bytes(i, int32_t((i * 397) % 1301));
    stream.insert(stream.end(), record.begin(), record.end());
  }
  return stream;
}

TEST(TCPStreamFramer, RecordOverThreeReadsIsDeliveredOnceWithItsLastByte) {
  FramerFixture fixture;
  const std::vector<uint8_t> record = Record_Bytes(7, 100);
  const size_t cut1 = 3;  // inside the size prefix
  const size_t cut2 = 40;
  ASSERT_TRUE(fixture.Feed(record.data(), cut1));
  ASSERT_TRUE(fixture.Feed(record.data() + cut1, cut2 - cut1));
  EXPECT_TRUE(fixture.Serials.empty());
  ASSERT_TRUE(fixture.Feed(record.data() + cut2, record.size() - cut2 - 1));
  EXPECT_TRUE(fixture.Serials.empty());
  ASSERT_TRUE(fixture.Feed(record.data() + record.size() - 1, 1));
  EXPECT_EQ(fixture.Serials, std::vector<uint32_t>{7});
  EXPECT_EQ(fixture.Pool.Get_Free_Count(), fixture.Pool.Get_Total_Count());
}

TEST(TCPStreamFramer, TwoRecordsInOneReadArriveInOrder) {
  FramerFixture fixture;
  std::vector<uint8_t> bytes = Record_Bytes(1, 5);
  const std::vector<uint8_t> second = Record_Bytes(2, 300);
  bytes.insert(bytes.end(), second.begin(), second.end());
  ASSERT_TRUE(fixture.Feed(bytes.data(), bytes.size()));
  EXPECT_EQ(fixture.Serials, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(fixture.Undecoded, 0);
}

TEST(TCPStreamFramer, ManyRecordsArriveWholeAndInOrderWhateverTheReadSizes) {
  constexpr uint32_t COUNT = 60;
  std::vector<size_t> starts;
  const std::vector<uint8_t> stream = Record_Stream(COUNT, &starts);
  // Each case is the list of offsets where one read ends and the next begins.
  struct Case {
    std::vector<size_t> Cuts;
    std::string Why;
  };
  std::vector<Case> cases;
  for (size_t read : {size_t(1), size_t(2), size_t(3), size_t(11), size_t(1409), size_t(4096), stream.size()}) {
    Case c{{}, "reads of " + std::to_string(read) + " bytes"};
    for (size_t at = read; at < stream.size(); at += read) c.Cuts.push_back(at);
    cases.push_back(c);
  }
  Case inside_prefix{{}, "every read ends between the two size-prefix bytes"};
  Case after_prefix{{}, "every read ends right after the size prefix"};
  for (size_t start : starts) {
    inside_prefix.Cuts.push_back(start + 1);
    after_prefix.Cuts.push_back(start + 2);
  }
  cases.push_back(inside_prefix);
  cases.push_back(after_prefix);
  for (const Case& c : cases) {
    FramerFixture fixture;
    size_t from = 0;
    for (size_t cut : c.Cuts) {
      ASSERT_TRUE(fixture.Feed(stream.data() + from, cut - from)) << c.Why;
      from = cut;
    }
    ASSERT_TRUE(fixture.Feed(stream.data() + from, stream.size() - from)) << c.Why;
    ASSERT_EQ(fixture.Serials.size(), COUNT) << c.Why;
    for (uint32_t i = 0; i < COUNT; ++i) ASSERT_EQ(fixture.Serials[i], i) << c.Why;
    EXPECT_EQ(fixture.Records.Corrupt, 0) << c.Why;
    EXPECT_EQ(fixture.Undecoded, 0) << c.Why;
    EXPECT_FALSE(fixture.Framer.Has_Partial_Packet()) << c.Why;
    EXPECT_EQ(fixture.Pool.Get_Free_Count(), fixture.Pool.Get_Total_Count()) << c.Why;
  }
}

TEST(TCPStreamFramer, BadSizePrefixesBreakTheStream) {
  struct Case {
    uint16_t Prefix;
    size_t BlockBytes;  // the block carrying the prefix: a record whole in its block is framed at once
    const char* Why;
  };
  for (const Case& c : {Case{0, 0, "zero"}, Case{9, 0, "below the 10-byte minimum"},
                        Case{1501, 0, "beyond the buffer"}, Case{1501, 1600, "beyond the buffer, the bytes all in"},
                        Case{0xFFFF, 0, "far beyond the buffer"}}) {
    FramerFixture fixture;
    std::vector<uint8_t> record = Record_Bytes(3, 20);
    record.resize(std::max(record.size(), c.BlockBytes), 0);
    record[0] = uint8_t(c.Prefix & 0xFF);
    record[1] = uint8_t(c.Prefix >> 8);
    EXPECT_FALSE(fixture.Feed(record.data(), record.size())) << c.Why;
    EXPECT_TRUE(fixture.Framer.Is_Broken()) << c.Why;
    EXPECT_TRUE(fixture.Serials.empty()) << c.Why;
    // Nothing more is taken, and no packet is kept.
    const std::vector<uint8_t> good = Record_Bytes(4, 1);
    EXPECT_FALSE(fixture.Feed(good.data(), good.size())) << c.Why;
    EXPECT_EQ(fixture.Pool.Get_Free_Count(), fixture.Pool.Get_Total_Count()) << c.Why;
  }
}

TEST(TCPStreamFramer, AStreamBreakingMidBlockKeepsNoPacketsTakenAhead) {
  // Packets for a block's whole records are taken ahead; a break part-way through the
  // block (a bad prefix, or a sink ending the stream) must give the rest back.
  std::vector<size_t> starts;
  std::vector<uint8_t> stream = Record_Stream(12, &starts);
  struct Case {
    bool BadPrefix;
    const char* Why;
  };
  for (const Case& c : {Case{true, "a bad prefix after five records"}, Case{false, "the sink ends the stream"}}) {
    FramerFixture fixture;
    std::vector<uint8_t> bytes = stream;
    if (c.BadPrefix) {
      bytes[starts[5]] = 3;
      bytes[starts[5] + 1] = 0;
    }
    int32_t delivered = 0;
    const bool whole = fixture.Framer.Feed(bytes.data(), int32_t(bytes.size()), nullptr,
                                           [&](PacketClass* record, bool) {
                                             fixture.Pool.Release_Packet(record);
                                             return ++delivered < 5 || c.BadPrefix;
                                           });
    EXPECT_FALSE(whole) << c.Why;
    EXPECT_EQ(delivered, 5) << c.Why;
    EXPECT_EQ(fixture.Pool.Get_Free_Count(), fixture.Pool.Get_Total_Count()) << c.Why;
  }
}

TEST(TCPStreamFramer, PrefixBitOrderMatchesTheEncodedLength) {
  // The prefix is little-endian on the wire: the test above depends on it.
  const std::vector<uint8_t> record = Record_Bytes(9, 290);
  EXPECT_EQ(size_t(record[0] | (record[1] << 8)), record.size());
}

// ---------------------------------------------------------------------------------
// Handlers against real peers on 127.0.0.1

class TCPHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { net_test::Use_Loopback_Only(); }
  void TearDown() override {
    TCPPacketHandlerClass::Set_Send_Bound(0);
    TCPPacketHandlerClass::Set_Output_Limits(0, 0);
  }
};

PacketHandlerParams Stream_Params(bool iocp, bool own_port, int32_t workers) {
  PacketHandlerParams params;
  params.Port = 0;
  params.UseIOCP = iocp ? 1 : 0;
  params.OwnCompletionPort = own_port ? 1 : 0;
  params.Reserved1 = uint32_t(workers);
  params.MTU = 1400;
  params.PacketSize = 1500;
  return params;
}

// A plain listening socket on 127.0.0.1; accepted streams get `receive_buffer` (0: the
// default) from their handshake on.
struct PlainListener {
  int FD = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t Port = 0;
  explicit PlainListener(int receive_buffer = 0) {
    if (receive_buffer > 0) setsockopt(FD, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    Loopback(0).To_Sockaddr(address);
    socklen_t length = sizeof address;
    if (bind(FD, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(FD, 4) == 0 &&
        getsockname(FD, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      Port = ntohs(address.sin_port);
    }
  }
  ~PlainListener() { close(FD); }
  int Accept() { return accept4(FD, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A connected pair: A connects, B is the accepted side (on A's port in IOCP mode when
// `shared`).
struct StreamPair {
  TCPPacketHandlerClass Listener{"TCP PacketHandler Thread"};
  std::unique_ptr<TCPPacketHandlerClass> Accepted;
  TCPPacketHandlerClass Connector{"TCP PacketHandler Thread"};
  TCPPacketHandlerClass* B = nullptr;
  int AdoptedSocket = -1;
  // The accepted handler's pool; null: the listener's.
  PacketPoolClass* AcceptedPool = nullptr;

  bool Start(bool iocp, bool shared, int32_t workers) {
    if (!Listener.Init(Stream_Params(iocp, iocp, workers)) || !Listener.Listen()) return false;
    if (!Connector.Init(Stream_Params(iocp, iocp && !shared, workers))) return false;
    if (!Connector.TCP_Connect(Loopback(Listener.Get_Port()))) return false;
    if (!test_wait::Until([&] { return Connector.Is_Connection_Ready(); }, test_wait::THREAD_EVENT)) return false;
    Connector.Set_Remote_Address(Loopback(Listener.Get_Port()));
    Connector.Set_Connected(true);
    if (!iocp) {
      IPAddressClass peer;
      int listening = -1;
      if (!test_wait::Until([&] { return (listening = Listener.Check_For_Accept(peer)) >= 0; }, test_wait::THREAD_EVENT)) {
        return false;
      }
      close(listening);
      Listener.Set_Remote_Address(peer);
      Listener.Set_Connected(true);
      B = &Listener;
      return true;
    }
    TCPAcceptedSocket entry;
    if (!test_wait::Until(
            [&] {
              CriticalSectionLockClass lock(Listener.Get_Accept_Lock());
              if (Listener.Get_Accepted_Sockets().empty()) return false;
              entry = Listener.Get_Accepted_Sockets().front();
              Listener.Get_Accepted_Sockets().clear();
              return true;
            },
            test_wait::THREAD_EVENT)) {
      return false;
    }
    AdoptedSocket = entry.Socket;
    PacketHandlerParams params = Stream_Params(true, false, 1);
    params.Pool = AcceptedPool != nullptr ? AcceptedPool : Listener.Get_Pool();
    params.Reserved2 = &AdoptedSocket;
    params.Threaded = 0;
    Accepted = std::make_unique<TCPPacketHandlerClass>("TCP PacketHandler Thread");
    if (!Accepted->Init(params)) return false;
    Accepted->Set_Remote_Address(entry.Address);
    Accepted->Set_Connected(true);
    B = Accepted.get();
    if (!B->Register_With_IOCP(&Listener)) return false;
    return Connector.Register_With_IOCP(shared ? &Listener : nullptr);
  }
};

bool Send_Record(TCPPacketHandlerClass& handler, uint32_t serial, int32_t filler, uint32_t pattern = 0xF000F000u) {
  PacketClass* packet = handler.Get_Pool()->Get_Packet();
  Write_Record(*packet, serial, filler, pattern);
  packet->Set_Address(handler.Get_Remote_Address());
  bool kept = false;
  const bool sent = handler.Send_Packet(packet, nullptr, &kept, false);
  if (!kept) handler.Get_Pool()->Release_Packet(packet);
  return sent;
}

// Connects an initialised handler to `peer` and registers it on its own port in IOCP
// mode; the accepted socket, or -1.
int Connect_To_Plain_Peer(TCPPacketHandlerClass& handler, PlainListener& peer) {
  if (peer.Port == 0 || !handler.TCP_Connect(Loopback(peer.Port))) return -1;
  const int accepted = peer.Accept();
  if (accepted < 0) return -1;
  if (!test_wait::Until([&] { return handler.Is_Connection_Ready(); }, test_wait::THREAD_EVENT)) {
    close(accepted);
    return -1;
  }
  handler.Set_Remote_Address(Loopback(peer.Port));
  handler.Set_Connected(true);
  if (handler.Uses_IOCP() && !handler.Register_With_IOCP(nullptr)) {
    close(accepted);
    return -1;
  }
  return accepted;
}

// Reads a plain socket into `reader` until `count` records are in (0: until the stream
// ends); false when the wait ran out first.
bool Read_Records(int fd, FramerFixture& reader, size_t count) {
  std::vector<uint8_t> buffer(16384);
  const auto end = Clock::now() + test_wait::THREAD_EVENT;
  while (count == 0 || reader.Serials.size() < count) {
    if (Clock::now() > end) return false;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return count == 0;
    if (!reader.Feed(buffer.data(), size_t(got))) return false;
  }
  return true;
}

int32_t Bytes_Waiting(int fd, unsigned long request) {
  int value = 0;
  return ioctl(fd, request, &value) == 0 ? value : -1;
}

struct ModeCase {
  bool IOCP;
  bool Shared;
  int32_t Workers;
  const char* Name;
};
constexpr ModeCase MODES[] = {
    {false, false, 1, "event mode"},
    {true, false, 1, "IOCP, own ports, 1 worker"},
    {true, false, 4, "IOCP, own ports, 4 workers"},
    {true, true, 1, "IOCP, shared port, 1 worker"},
    {true, true, 4, "IOCP, shared port, 4 workers"},
};

TEST_F(TCPHandlerTest, ThousandRecordsOfRandomSizesEachWayArriveInOrder) {
  for (const ModeCase& mode : MODES) {
    SCOPED_TRACE(mode.Name);
    StreamPair pair;
    ASSERT_TRUE(pair.Start(mode.IOCP, mode.Shared, mode.Workers));
    Inbox at_a;
    Inbox at_b;
    at_a.Pool = pair.Connector.Get_Pool();
    at_b.Pool = pair.B->Get_Pool();
    pair.Connector.Add_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_a));
    pair.B->Add_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_b));
    std::mt19937 random(1234);
    std::uniform_int_distribution<int32_t> size(0, pair.Connector.Get_Max_Packet_Size() - 20);
    constexpr uint32_t COUNT = 1000;
    for (uint32_t i = 0; i < COUNT; ++i) {
      ASSERT_TRUE(Send_Record(pair.Connector, i, size(random)));
      ASSERT_TRUE(Send_Record(*pair.B, i, size(random)));
    }
    ASSERT_TRUE(test_wait::Until([&] { return at_a.Count() >= COUNT && at_b.Count() >= COUNT; },
                                 test_wait::THREAD_EVENT));
    for (Inbox* inbox : {&at_a, &at_b}) {
      std::lock_guard<std::mutex> lock(inbox->Lock);
      ASSERT_EQ(inbox->Serials.size(), COUNT);
      for (uint32_t i = 0; i < COUNT; ++i) ASSERT_EQ(inbox->Serials[i], i);
      EXPECT_EQ(inbox->Corrupt, 0);
    }
    EXPECT_FALSE(pair.Connector.Is_Disconnected());
    EXPECT_FALSE(pair.B->Is_Disconnected());
    pair.Connector.Remove_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_a));
    pair.B->Remove_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_b));
  }
}

TEST_F(TCPHandlerTest, PortZeroReportsItsPortAndMaxPacketSizeFollowsTheMTU) {
  TCPPacketHandlerClass handler;
  PacketHandlerParams params = Stream_Params(false, false, 1);
  params.MTU = 576;
  ASSERT_TRUE(handler.Init(params));
  EXPECT_NE(handler.Get_Port(), 0);
  EXPECT_EQ(handler.Get_Max_Packet_Size(), 536);
  EXPECT_TRUE(handler.Is_Stream());
  EXPECT_FALSE(handler.Is_Connectionless());
  // The port is really bound: a second bind to it fails.
  TCPPacketHandlerClass second;
  PacketHandlerParams same = params;
  same.Port = handler.Get_Port();
  ASSERT_TRUE(handler.Listen());
  EXPECT_FALSE(second.Init(same));
}

// A stream socket that cannot be made leaves nothing behind: no parameter block, pool,
// workers or socket-layer start, and the handler starts afresh.
TEST_F(TCPHandlerTest, FailedInitLeavesNothingBehindAndTheHandlerStartsAgain) {
  for (const ModeCase& mode : {MODES[0], MODES[2]}) {
    SCOPED_TRACE(mode.Name);
    PlainListener taken;
    ASSERT_NE(taken.Port, 0);
    const int32_t started = Get_Winsock_Count();
    TCPPacketHandlerClass handler;
    PacketHandlerParams params = Stream_Params(mode.IOCP, mode.IOCP, mode.Workers);
    params.Port = taken.Port;
    EXPECT_FALSE(handler.Init(params));
    EXPECT_EQ(handler.Get_Params(), nullptr);
    EXPECT_EQ(handler.Get_Pool(), nullptr);
    EXPECT_FALSE(handler.Has_Socket());
    EXPECT_EQ(handler.Get_Worker_Count(), 0);
    EXPECT_EQ(Get_Winsock_Count(), started);
    params.Port = 0;
    ASSERT_TRUE(handler.Init(params));
    ASSERT_NE(handler.Get_Params(), nullptr);
    EXPECT_EQ(handler.Get_Params()->MTU, params.MTU);
    EXPECT_NE(handler.Get_Pool(), nullptr);
    EXPECT_TRUE(handler.Owns_Pool());
    EXPECT_TRUE(handler.Has_Socket());
    EXPECT_NE(handler.Get_Port(), 0);
    EXPECT_EQ(handler.Get_Worker_Count(), mode.IOCP ? mode.Workers : 0);
    EXPECT_EQ(Get_Winsock_Count(), started + 1);
    handler.Shutdown();
    EXPECT_EQ(Get_Winsock_Count(), started);
  }
}

// Threads the system refuses: a threaded stream handler fails its Init and keeps
// nothing, since nothing would read the stream; completion workers that are all refused
// leave an unthreaded handler serving its stream without a port. The next Init serves
// as asked.
TEST_F(TCPHandlerTest, RefusedThreadsFailTheInitOrLeaveTheStreamWithoutAPort) {
  for (const bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
    const int32_t started = Get_Winsock_Count();
    TCPPacketHandlerClass handler;
    PacketHandlerParams params = Stream_Params(true, true, 3);
    params.Threaded = threaded ? 1 : 0;
    Set_Thread_Start_Fails_For_Testing(true);
    const bool refused_init = handler.Init(params);
    Set_Thread_Start_Fails_For_Testing(false);
    EXPECT_EQ(handler.Get_Worker_Count(), 0);
    EXPECT_FALSE(handler.Uses_IOCP());
    if (threaded) {
      EXPECT_FALSE(refused_init);
      EXPECT_EQ(handler.Get_Params(), nullptr);
      EXPECT_FALSE(handler.Has_Socket());
      EXPECT_EQ(Get_Winsock_Count(), started);
    } else {
      EXPECT_TRUE(refused_init);
      EXPECT_TRUE(handler.Has_Socket());
    }
    ASSERT_TRUE(handler.Init(params));
    EXPECT_TRUE(handler.Uses_IOCP());
    EXPECT_EQ(handler.Get_Worker_Count(), 3);
    handler.Shutdown();
    EXPECT_EQ(Get_Winsock_Count(), started);
  }
}

// A fresh Init naming the pool the handler served with (its own, or a third handler's
// whose maker has shut down) that fails on a port in use keeps that pool: a packet held
// from it keeps its bytes and goes back to it, and the next Init naming it serves with it.
TEST_F(TCPHandlerTest, AFailedInitNamingThePoolKeepsItAndThePacketsItLent) {
  for (const ModeCase& mode : {MODES[0], MODES[2]})
    for (const bool third_handlers : {false, true}) {
      SCOPED_TRACE(std::string(mode.Name) + (third_handlers ? ", a third handler's pool" : ", own pool"));
      PlainListener taken;
      ASSERT_NE(taken.Port, 0);
      TCPPacketHandlerClass third("TCP PacketHandler Thread");
      PacketHandlerParams params = Stream_Params(mode.IOCP, mode.IOCP, mode.Workers);
      if (third_handlers) {
        ASSERT_TRUE(third.Init(Stream_Params(false, false, 0)));
        params.Pool = third.Get_Pool();
      }
      TCPPacketHandlerClass handler;
      ASSERT_TRUE(handler.Init(params));
      if (third_handlers) third.Shutdown();
      PacketPoolClass* const pool = handler.Get_Pool();
      ASSERT_NE(pool, nullptr);
      PacketClass* held = pool->Get_Packet();
      Write_Record(*held, 77, 300);
      const std::vector<uint8_t> bytes(held->Get_Buffer_Ptr(), held->Get_Buffer_Ptr() + held->Get_Send_Size());
      PacketHandlerParams again = params;
      again.Pool = pool;
      again.Port = taken.Port;
      EXPECT_FALSE(handler.Init(again));
      EXPECT_FALSE(handler.Has_Socket());
      if (handler.Get_Pool() != pool) {
        ADD_FAILURE() << "the handler let go of its pool";
        continue;
      }
      EXPECT_EQ(std::vector<uint8_t>(held->Get_Buffer_Ptr(), held->Get_Buffer_Ptr() + bytes.size()), bytes);
      again.Port = 0;
      ASSERT_TRUE(handler.Init(again));
      EXPECT_EQ(handler.Get_Pool(), pool);
      pool->Release_Packet(held);
      EXPECT_EQ(pool->Get_Free_Count(), pool->Get_Total_Count());
      handler.Shutdown();
    }
}

// The stream's one context, whatever the address asked about, turns security on and
// takes its digest from the largest packet.
TEST_F(TCPHandlerTest, TheStreamsOneContextTurnsSecurityOnAndOff) {
  TCPPacketHandlerClass handler;
  ASSERT_TRUE(handler.Init(Stream_Params(false, false, 1)));
  const int32_t plain = handler.Get_Max_Packet_Size();
  EXPECT_FALSE(handler.Is_Security_On());
  PacketSecurityRecord record;
  const char key[] = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(Build_Packet_Security_Record(record, key, sizeof key - 1));
  handler.Set_Security_Context(std::make_unique<ConnectionSecurityContext>(Loopback(1), record));
  EXPECT_TRUE(handler.Is_Security_On());
  EXPECT_TRUE(handler.Has_Security_Context(Loopback(2)));
  EXPECT_EQ(handler.Get_Max_Packet_Size(), plain - PACKET_DIGEST_BYTES);
  handler.Require_Security(Loopback(3));
  const std::unique_ptr<ConnectionSecurityContext> copy = handler.Copy_Security_Context(Loopback(4));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->SecureRequired);
  EXPECT_EQ(copy->RemoteAddress, Loopback(1));
  handler.Remove_Security_Context(Loopback(5));
  EXPECT_FALSE(handler.Is_Security_On());
  EXPECT_FALSE(handler.Has_Security_Context(Loopback(1)));
  EXPECT_EQ(handler.Copy_Security_Context(Loopback(1)), nullptr);
  EXPECT_EQ(handler.Get_Max_Packet_Size(), plain);
  handler.Set_Security_Context(nullptr);
  EXPECT_FALSE(handler.Is_Security_On());
}

// A record each way is counted on both meters and stamps the send and receive times.
TEST_F(TCPHandlerTest, RecordsAreCountedAndTimedInBothModes) {
  for (const ModeCase& mode : {MODES[0], MODES[1]}) {
    SCOPED_TRACE(mode.Name);
    StreamPair pair;
    ASSERT_TRUE(pair.Start(mode.IOCP, mode.Shared, mode.Workers));
    Inbox at_b;
    at_b.Pool = pair.B->Get_Pool();
    pair.B->Add_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_b));
    EXPECT_EQ(pair.Connector.Get_Last_Send_Time(), KW_TIME_ZERO);
    EXPECT_EQ(pair.B->Get_Last_Receive_Time(), KW_TIME_ZERO);
    // One record, sent in one write and read in one block: each counts a header's bytes.
    const uint32_t size = uint32_t(Record_Bytes(7, 100).size()) + TRAFFIC_METER_HEADER_BYTES;
    ASSERT_TRUE(Send_Record(pair.Connector, 7, 100));
    ASSERT_TRUE(test_wait::Until([&] { return at_b.Count() == 1; }, test_wait::THREAD_EVENT));
    EXPECT_EQ(pair.Connector.Get_Traffic_Meter().Get_Total_Bytes_Out(), size);
    EXPECT_EQ(pair.B->Get_Traffic_Meter().Get_Total_Bytes_In(), size);
    EXPECT_NE(pair.Connector.Get_Last_Send_Time(), KW_TIME_ZERO);
    EXPECT_NE(pair.B->Get_Last_Receive_Time(), KW_TIME_ZERO);
    EXPECT_EQ(pair.B->Get_Last_Send_Time(), KW_TIME_ZERO);
    pair.B->Remove_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_b));
  }
}

// Raw filters of an event-mode stream: a record that does not decode is offered to them
// in order until one takes it; the records around it reach the packet callbacks.
struct RawFilterLog {
  std::mutex Lock;
  std::vector<std::pair<int, std::vector<uint8_t>>> Calls;  // filter, bytes
  static bool Record(uintptr_t user, int filter, const uint8_t* bytes, int32_t length) {
    auto* log = reinterpret_cast<RawFilterLog*>(user);
    std::lock_guard<std::mutex> lock(log->Lock);
    log->Calls.push_back({filter, std::vector<uint8_t>(bytes, bytes + length)});
    return filter == 2;
  }
  static bool First(const uint8_t* bytes, int32_t length, const IPAddressClass&, uintptr_t user) {
    return Record(user, 1, bytes, length);
  }
  static bool Second(const uint8_t* bytes, int32_t length, const IPAddressClass&, uintptr_t user) {
    return Record(user, 2, bytes, length);
  }
  static bool Third(const uint8_t* bytes, int32_t length, const IPAddressClass&, uintptr_t user) {
    return Record(user, 3, bytes, length);
  }
};

TEST_F(TCPHandlerTest, EventModeRecordThatDoesNotDecodeGoesToTheRawFiltersInOrder) {
  PlainListener peer;
  TCPPacketHandlerClass handler;
  ASSERT_TRUE(handler.Init(Stream_Params(false, false, 1)));
  const int accepted = Connect_To_Plain_Peer(handler, peer);
  ASSERT_GE(accepted, 0);
  Inbox inbox;
  inbox.Pool = handler.Get_Pool();
  RawFilterLog log;
  handler.Add_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&inbox));
  handler.Add_Raw_Packet_Filter(&RawFilterLog::First, reinterpret_cast<uintptr_t>(&log));
  handler.Add_Raw_Packet_Filter(&RawFilterLog::Second, reinterpret_cast<uintptr_t>(&log));
  handler.Add_Raw_Packet_Filter(&RawFilterLog::Third, reinterpret_cast<uintptr_t>(&log));
  std::vector<uint8_t> broken = Record_Bytes(2, 20);
  broken[PACKET_SIZE_PREFIX_BITS / 8] ^= 0x5A;  // the CRC no longer matches
  std::vector<uint8_t> bytes = Record_Bytes(1, 20);
  bytes.insert(bytes.end(), broken.begin(), broken.end());
  const std::vector<uint8_t> last = Record_Bytes(3, 20);
  bytes.insert(bytes.end(), last.begin(), last.end());
  ASSERT_EQ(send(accepted, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  ASSERT_TRUE(test_wait::Until([&] { return inbox.Count() == 2; }, test_wait::THREAD_EVENT));
  {
    std::lock_guard<std::mutex> lock(inbox.Lock);
    EXPECT_EQ(inbox.Serials, (std::vector<uint32_t>{1, 3}));
  }
  {
    std::lock_guard<std::mutex> lock(log.Lock);
    ASSERT_EQ(log.Calls.size(), 2u);
    EXPECT_EQ(log.Calls[0].first, 1);
    EXPECT_EQ(log.Calls[1].first, 2);
    EXPECT_EQ(log.Calls[0].second, broken);
    EXPECT_EQ(log.Calls[1].second, broken);
  }
  EXPECT_FALSE(handler.Is_Disconnected());
  handler.Shutdown();
  close(accepted);
}

// Check_For_Accept hands the listening socket out; Restore_Listening_Socket puts it
// back, and the handler accepts the next peer on it.
TEST_F(TCPHandlerTest, RestoredListeningSocketAcceptsTheNextPeer) {
  TCPPacketHandlerClass listener;
  ASSERT_TRUE(listener.Init(Stream_Params(false, false, 1)));
  ASSERT_TRUE(listener.Listen());
  const int listening_socket = listener.Get_Socket();
  const uint16_t port = listener.Get_Port();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in target{};
    Loopback(port).To_Sockaddr(target);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
    IPAddressClass peer;
    int listening = -1;
    ASSERT_TRUE(test_wait::Until([&] { return (listening = listener.Check_For_Accept(peer)) >= 0; },
                                 test_wait::THREAD_EVENT));
    EXPECT_EQ(listening, listening_socket);
    EXPECT_NE(listener.Get_Socket(), listening_socket);
    EXPECT_FALSE(listener.Is_Listening());
    EXPECT_EQ(peer.Get_Address(), IP_LOOPBACK_ADDRESS);
    listener.Restore_Listening_Socket(listening);
    EXPECT_EQ(listener.Get_Socket(), listening_socket);
    EXPECT_TRUE(listener.Is_Listening());
    EXPECT_FALSE(listener.Is_Connected());
    close(client);
  }
}

TEST_F(TCPHandlerTest, IOCPRecordWithoutARegisteredPatternDisconnects) {
  for (bool shared : {false, true}) {
    StreamPair pair;
    ASSERT_TRUE(pair.Start(true, shared, 1));
    Inbox at_b;
    at_b.Pool = pair.B->Get_Pool();
    pair.B->Add_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_b));
    ASSERT_TRUE(Send_Record(pair.Connector, 1, 8, 0x1234567Au));
    EXPECT_TRUE(test_wait::Until([&] { return pair.B->Is_Disconnected(); }, test_wait::THREAD_EVENT));
    EXPECT_EQ(at_b.Count(), 0u);
    pair.B->Remove_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_b));
  }
}

TEST_F(TCPHandlerTest, EventModeReleasesUnacceptedRecordsAndGoesOn) {
  StreamPair pair;
  ASSERT_TRUE(pair.Start(false, false, 1));
  Inbox at_b;
  at_b.Pool = pair.B->Get_Pool();
  pair.B->Add_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_b));
  ASSERT_TRUE(Send_Record(pair.Connector, 1, 8, 0x1234567Au));
  ASSERT_TRUE(Send_Record(pair.Connector, 2, 8));
  ASSERT_TRUE(test_wait::Until([&] { return at_b.Count() == 1; }, test_wait::THREAD_EVENT));
  EXPECT_EQ(at_b.Serials, std::vector<uint32_t>{2});
  EXPECT_FALSE(pair.B->Is_Disconnected());
  pair.B->Remove_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_b));
}

TEST_F(TCPHandlerTest, BadPrefixFromThePeerBreaksTheStreamInBothModes) {
  for (bool iocp : {false, true}) {
    for (uint16_t prefix : {uint16_t(5), uint16_t(40000)}) {
      SCOPED_TRACE(std::string(iocp ? "IOCP " : "event ") + std::to_string(prefix));
      StreamPair pair;
      ASSERT_TRUE(pair.Start(iocp, false, 1));
      std::vector<uint8_t> bytes = Record_Bytes(1, 30);
      bytes[0] = uint8_t(prefix & 0xFF);
      bytes[1] = uint8_t(prefix >> 8);
      ASSERT_EQ(send(pair.Connector.Get_Socket(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
      EXPECT_TRUE(test_wait::Until([&] { return pair.B->Is_Disconnected(); }, test_wait::THREAD_EVENT));
    }
  }
}

TEST_F(TCPHandlerTest, PeerResetMidWriteMarksTheHandlerDisconnected) {
  for (bool iocp : {false, true}) {
    SCOPED_TRACE(iocp ? "IOCP" : "event");
    PlainListener peer;
    ASSERT_NE(peer.Port, 0);
    TCPPacketHandlerClass handler;
    ASSERT_TRUE(handler.Init(Stream_Params(iocp, iocp, 1)));
    ASSERT_TRUE(handler.TCP_Connect(Loopback(peer.Port)));
    const int accepted = peer.Accept();
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(test_wait::Until([&] { return handler.Is_Connection_Ready(); }, test_wait::THREAD_EVENT));
    handler.Set_Remote_Address(Loopback(peer.Port));
    handler.Set_Connected(true);
    if (iocp) {
      ASSERT_TRUE(handler.Register_With_IOCP(nullptr));
    }
    ASSERT_TRUE(Send_Record(handler, 0, 1000));
    // Reset: close with unread data and a zero linger.
    linger abort{1, 0};
    setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(accepted);
    uint32_t serial = 1;
    EXPECT_TRUE(test_wait::Until(
        [&] {
          Send_Record(handler, serial++, 1000);
          return handler.Is_Disconnected();
        },
        test_wait::THREAD_EVENT));
  }
}

// The senders of queued records, each sending to a plain peer.
short Stream_Poll_Events(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  return poll(&entry, 1, 0) > 0 ? entry.revents : 0;
}

struct SenderCase {
  bool IOCP;
  int32_t Workers;
  const char* Name;
};
constexpr SenderCase SENDERS[] = {
    {false, 1, "event mode"},
    {true, 1, "IOCP, 1 worker"},
    {true, 4, "IOCP, 4 workers"},
};
// About 200 KB of records: far beyond the socket buffers of both ends (4 KB each).
constexpr uint32_t QUEUED_RECORDS = 150;
constexpr int32_t QUEUED_FILLER = 1300;
constexpr int SMALL_SOCKET_BUFFER = 4096;

PacketHandlerParams Small_Buffer_Params(const SenderCase& sender) {
  PacketHandlerParams params = Stream_Params(sender.IOCP, sender.IOCP, sender.Workers);
  params.SendBuffer = SMALL_SOCKET_BUFFER;
  return params;
}

// A handler connected to a plain peer, both with 4 KB socket buffers.
struct SmallBufferPair {
  PlainListener Peer{SMALL_SOCKET_BUFFER};
  TCPPacketHandlerClass Handler;
  int Accepted = -1;

  ~SmallBufferPair() { Close_Peer(); }
  bool Start(const PacketHandlerParams& params) {
    if (!Handler.Init(params)) return false;
    Accepted = Connect_To_Plain_Peer(Handler, Peer);
    return Accepted >= 0;
  }
  // Sends records 0..QUEUED_RECORDS-1 back to back.
  bool Send_Records() {
    for (uint32_t i = 0; i < QUEUED_RECORDS; ++i) {
      if (!Send_Record(Handler, i, QUEUED_FILLER)) return false;
    }
    return true;
  }
  void Close_Peer() {
    if (Accepted >= 0) close(Accepted);
    Accepted = -1;
  }
};

void Expect_Records_In_Order(FramerFixture& reader, uint32_t count) {
  ASSERT_EQ(reader.Serials.size(), size_t(count));
  for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(reader.Serials[i], i);
  EXPECT_EQ(reader.Records.Corrupt, 0);
}

TEST_F(TCPHandlerTest, PartialWritesOfQueuedRecordsContinueInOrder) {
  for (const SenderCase& sender : SENDERS) {
    SCOPED_TRACE(sender.Name);
    SmallBufferPair pair;
    ASSERT_TRUE(pair.Start(Small_Buffer_Params(sender)));
    ASSERT_TRUE(pair.Send_Records());
    // Nothing has been read yet: the kernel holds only part of the records, so the
    // write was cut short and must go on as the peer reads.
    const int accepted = pair.Accepted;
    ASSERT_TRUE(test_wait::Until([&] { return Bytes_Waiting(accepted, FIONREAD) > 0; }, test_wait::THREAD_EVENT));
    const int32_t in_kernel = Bytes_Waiting(accepted, FIONREAD) + Bytes_Waiting(pair.Handler.Get_Socket(), SIOCOUTQ);
    EXPECT_LT(in_kernel, int32_t(QUEUED_RECORDS) * QUEUED_FILLER);
    if (!sender.IOCP) {
      EXPECT_TRUE(test_wait::Until([&] { return pair.Handler.Get_Would_Block_Count() > 0; }, test_wait::THREAD_EVENT));
    }
    FramerFixture reader;
    ASSERT_TRUE(Read_Records(accepted, reader, QUEUED_RECORDS));
    Expect_Records_In_Order(reader, QUEUED_RECORDS);
    EXPECT_FALSE(pair.Handler.Is_Disconnected());
  }
}

TEST_F(TCPHandlerTest, PeerResettingMidBatchDisconnectsTheSender) {
  for (const SenderCase& sender : SENDERS) {
    SCOPED_TRACE(sender.Name);
    SmallBufferPair pair;
    ASSERT_TRUE(pair.Start(Small_Buffer_Params(sender)));
    ASSERT_TRUE(pair.Send_Records());
    // The peer takes the start of the batch, then resets the stream.
    FramerFixture reader;
    ASSERT_TRUE(Read_Records(pair.Accepted, reader, 2));
    linger abort{1, 0};
    setsockopt(pair.Accepted, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    pair.Close_Peer();
    EXPECT_TRUE(test_wait::Until([&] { return pair.Handler.Is_Disconnected(); }, test_wait::THREAD_EVENT));
    EXPECT_FALSE(Send_Record(pair.Handler, QUEUED_RECORDS, 10));
    EXPECT_EQ(reader.Records.Corrupt, 0);
  }
}

TEST_F(TCPHandlerTest, EventModeDisconnectSendsTheRecordsAlreadySent) {
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
    SmallBufferPair pair;
    PacketHandlerParams params = Small_Buffer_Params(SENDERS[0]);
    params.Threaded = threaded ? 1 : 0;
    ASSERT_TRUE(pair.Start(params));
    FramerFixture reader;
    bool ended = false;
    std::thread reading([&] { ended = Read_Records(pair.Accepted, reader, 0); });
    const bool sent = pair.Send_Records();
    pair.Handler.Disconnect();
    reading.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(ended);
    Expect_Records_In_Order(reader, QUEUED_RECORDS);
  }
}

// Reads a plain socket until the stream ends or the wait runs out.
std::vector<uint8_t> Read_Until_End(int fd) {
  std::vector<uint8_t> got;
  uint8_t buffer[65536];
  const auto end = Clock::now() + test_wait::THREAD_EVENT;
  while (Clock::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

// Raw bytes far beyond both socket buffers: the socket takes part of them, and the rest
// must still follow, whole and in order, in every mode.
TEST_F(TCPHandlerTest, ARawSendTheSocketTakesOnlyPartOfArrivesWhole) {
  std::vector<uint8_t> bytes(1u << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 131) ^ (i >> 9));
  struct Mode {
    SenderCase Sender;
    bool Threaded;
  };
  const Mode modes[] = {{SENDERS[0], false}, {SENDERS[0], true}, {SENDERS[1], false}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(std::string(mode.Sender.Name) + (mode.Threaded ? ", threaded" : ""));
    SmallBufferPair pair;
    PacketHandlerParams params = Small_Buffer_Params(mode.Sender);
    params.Threaded = mode.Threaded ? 1 : 0;
    ASSERT_TRUE(pair.Start(params));
    std::vector<uint8_t> got;
    std::thread reading([&] { got = Read_Until_End(pair.Accepted); });
    int32_t error = -1;
    const bool sent =
        pair.Handler.Send_Raw_Packet(bytes.data(), int32_t(bytes.size()), Loopback(pair.Peer.Port), &error);
    pair.Handler.Disconnect();
    reading.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
  }
}

// A reply of many records sent from a packet callback, on the handler's own thread.
struct CallbackReplier {
  TCPPacketHandlerClass* Handler = nullptr;
  uint32_t Count = 0;
  std::atomic<bool> Done{false};
  std::atomic<bool> AllSent{true};
  static bool On_Packet(PacketClass* packet, uintptr_t user) {
    auto* self = reinterpret_cast<CallbackReplier*>(user);
    self->Handler->Get_Pool()->Release_Packet(packet);
    for (uint32_t i = 0; i < self->Count; ++i) {
      if (!Send_Record(*self->Handler, i, QUEUED_FILLER)) self->AllSent = false;
    }
    self->Done = true;
    return true;
  }
};

TEST_F(TCPHandlerTest, EventModeReplyFromTheHandlersThreadOutgrowsTheQueue) {
  SmallBufferPair pair;
  ASSERT_TRUE(pair.Start(Small_Buffer_Params(SENDERS[0])));
  TCPPacketHandlerClass& handler = pair.Handler;
  const int accepted = pair.Accepted;
  CallbackReplier replier;
  replier.Handler = &handler;
  replier.Count = 600;  // about 800 KB, several times the output queue
  handler.Add_Packet_Callback(&CallbackReplier::On_Packet, reinterpret_cast<uintptr_t>(&replier));
  const std::vector<uint8_t> request = Record_Bytes(0, 1);
  ASSERT_EQ(send(accepted, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  // The thread that would flush the queue is the one sending: it must flush as it waits.
  FramerFixture reader;
  EXPECT_TRUE(Read_Records(accepted, reader, replier.Count));
  EXPECT_TRUE(test_wait::Until([&] { return replier.Done.load(); }, test_wait::THREAD_EVENT));
  EXPECT_TRUE(replier.AllSent);
  Expect_Records_In_Order(reader, replier.Count);
  EXPECT_FALSE(handler.Is_Disconnected());
  handler.Remove_Packet_Callback(&CallbackReplier::On_Packet, reinterpret_cast<uintptr_t>(&replier));
}

// A sink that drops the handler's security context when it sees `SignOffSerial`, as
// the connection does for a peer's sign-off, then records as an inbox.
struct SignOffInbox : Inbox {
  TCPPacketHandlerClass* Handler = nullptr;
  uint32_t SignOffSerial = 0;
  static bool On_Packet(PacketClass* packet, uintptr_t user) {
    auto* inbox = reinterpret_cast<SignOffInbox*>(user);
    uint32_t pattern = 0;
    uint32_t serial = 0;
    const int32_t start = packet->Get_Read_Bit_Position();
    if (packet->Get_Data_Checked(32, pattern) && packet->Get_Data_Checked(32, serial) &&
        serial == inbox->SignOffSerial) {
      inbox->Handler->Remove_Security_Context(packet->Get_Address());
    }
    packet->Set_Read_Bit_Position(start);
    return Inbox::On_Packet(packet, user);
  }
};

TEST_F(TCPHandlerTest, SignOffDroppingTheContextMidBlockLeavesTheNextRecordSound) {
  for (bool iocp : {false, true}) {
    SCOPED_TRACE(iocp ? "IOCP" : "event");
    StreamPair pair;
    ASSERT_TRUE(pair.Start(iocp, false, 1));
    PacketSecurityRecord record;
    const char key[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    ASSERT_TRUE(Build_Packet_Security_Record(record, key, sizeof key - 1));
    const ConnectionSecurityContext sender(pair.B->Get_Remote_Address(), record);
    pair.B->Set_Security_Context(std::make_unique<ConnectionSecurityContext>(pair.B->Get_Remote_Address(), record));
    SignOffInbox at_b;
    at_b.Pool = pair.B->Get_Pool();
    at_b.Handler = pair.B;
    at_b.SignOffSerial = 1;
    pair.B->Add_Packet_Callback(&SignOffInbox::On_Packet, reinterpret_cast<uintptr_t>(&at_b));
    // The secure sign-off and a plain record after it, in one send.
    std::vector<uint8_t> bytes;
    for (uint32_t serial : {1u, 2u}) {
      PacketClass packet(1500, true, 0);
      Write_Record(packet, serial, 40);
      packet.Encode_Header(serial == 1 ? &sender : nullptr);
      bytes.insert(bytes.end(), packet.Get_Buffer_Ptr(), packet.Get_Buffer_Ptr() + packet.Get_Send_Size());
    }
    ASSERT_EQ(send(pair.Connector.Get_Socket(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    ASSERT_TRUE(test_wait::Until([&] { return at_b.Count() == 2; }, test_wait::THREAD_EVENT));
    EXPECT_EQ(at_b.Serials, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(at_b.Corrupt, 0);
    EXPECT_FALSE(pair.B->Has_Security_Context(pair.B->Get_Remote_Address()));
    EXPECT_FALSE(pair.B->Is_Disconnected());
    pair.B->Remove_Packet_Callback(&SignOffInbox::On_Packet, reinterpret_cast<uintptr_t>(&at_b));
  }
}

TEST_F(TCPHandlerTest, DisconnectOnASharedPortGivesUpAfterAbout500ms) {
  // The owner's wait total is what a drain bounded by the owner's call, not by its passes,
  // would wait: 300 s here, so such a drain lasts far past the bound below.
  struct LongOwnerTotal {
    LongOwnerTotal() { TCPPacketHandlerClass::Set_Owner_Wait_Total(300000); }
    ~LongOwnerTotal() { TCPPacketHandlerClass::Set_Owner_Wait_Total(0); }
  } long_total;
  StreamPair pair;
  ASSERT_TRUE(pair.Start(true, true, 1));
  // A call that will never complete.
  pair.Connector.Set_Pending_IOCP_Calls(pair.Connector.Get_Pending_IOCP_Calls() + 1);
  std::atomic<int64_t> elapsed_ms{-1};
  // 500 passes of at least 1 ms each: about half a second idle, about 3 s on a machine
  // loaded four times over (each 1 ms sleep wakes late there). A drain that waits for the
  // call never ends (the test completes the call once the bound has passed, so that the
  // thread ends), and one that waits the owner's total lasts 300 s.
  const bool returned = kw_test::Returns_Within(
      std::chrono::milliseconds(15000 * test_wait::SLOWDOWN),
      [&] {
        const auto start = Clock::now();
        pair.Connector.Disconnect();
        elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      },
      [&] { pair.Connector.Set_Pending_IOCP_Calls(0); });
  EXPECT_TRUE(returned) << "Disconnect waited on for a call that never completes";
  ASSERT_GE(elapsed_ms.load(), 0) << "Disconnect never returned";
  EXPECT_GE(elapsed_ms.load(), 500);
  RecordProperty("give_up_ms", int(elapsed_ms.load()));
  EXPECT_EQ(pair.Connector.Get_Socket(), -1);
}

TEST_F(TCPHandlerTest, DisconnectOnASharedPortReturnsOnceItsCompletionsAreIn) {
  StreamPair pair;
  ASSERT_TRUE(pair.Start(true, true, 4));
  ASSERT_EQ(pair.Connector.Get_Pending_IOCP_Calls(), 1);  // the armed read
  pair.Connector.Disconnect();
  // The armed read is reported aborted, as a closed socket's would be: nothing stays pending.
  EXPECT_EQ(pair.Connector.Get_Pending_IOCP_Calls(), 0);
}

TEST_F(TCPHandlerTest, EventModeSendFailsWhenThePeerStopsReading) {
  TCPPacketHandlerClass::Set_Send_Bound(300);
  PlainListener peer;
  ASSERT_NE(peer.Port, 0);
  TCPPacketHandlerClass handler;
  PacketHandlerParams params = Stream_Params(false, false, 1);
  params.SendBuffer = 4096;
  ASSERT_TRUE(handler.Init(params));
  ASSERT_TRUE(handler.TCP_Connect(Loopback(peer.Port)));
  const int accepted = peer.Accept();  // never read
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(test_wait::Until([&] { return handler.Is_Connection_Ready(); }, test_wait::THREAD_EVENT));
  handler.Set_Remote_Address(Loopback(peer.Port));
  handler.Set_Connected(true);
  uint32_t serial = 0;
  const auto start = Clock::now();
  bool failed = false;
  while (!failed && Clock::now() - start < test_wait::THREAD_EVENT) failed = !Send_Record(handler, serial++, 1300);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(handler.Is_Disconnected());
  EXPECT_GT(handler.Get_Would_Block_Count(), 0u);
  close(accepted);
}

TEST_F(TCPHandlerTest, CompletionModeQueueEndsAtTheSendBoundWhenThePeerStopsReading) {
  TCPPacketHandlerClass::Set_Send_Bound(300);
  PlainListener peer(4096);
  ASSERT_NE(peer.Port, 0);
  TCPPacketHandlerClass handler;
  PacketHandlerParams params = Stream_Params(true, true, 1);
  params.SendBuffer = 4096;
  ASSERT_TRUE(handler.Init(params));
  const int accepted = Connect_To_Plain_Peer(handler, peer);  // never read
  ASSERT_GE(accepted, 0);
  uint32_t serial = 0;
  const auto start = Clock::now();
  bool failed = false;
  while (!failed && Clock::now() - start < test_wait::THREAD_EVENT) failed = !Send_Record(handler, serial++, 1300);
  EXPECT_TRUE(failed) << serial << " records queued";
  EXPECT_TRUE(handler.Is_Disconnected());
  handler.Disconnect();
  // Every queued record went back to the pool.
  EXPECT_EQ(handler.Get_Pool()->Get_Free_Count(), handler.Get_Pool()->Get_Total_Count());
  close(accepted);
}

// The peer closed, then reset the stream when our next record reached it: a later send
// fails with EPIPE, which ends the stream as a reset does (the owner's next check sees it
// disconnected, whether or not the handler has read the close yet).
TEST_F(TCPHandlerTest, ASendAfterThePeerClosedAndResetEndsTheStream) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "Send_Raw_Packet" : "Send_Packet");
    SmallBufferPair pair;
    PacketHandlerParams params = Small_Buffer_Params(SENDERS[0]);
    params.Threaded = 0;  // nothing reads the close before the sends below
    ASSERT_TRUE(pair.Start(params));
    pair.Close_Peer();
    const std::vector<uint8_t> bytes = Record_Bytes(1, 10);
    const auto send = [&] {
      int32_t error = 0;
      return raw ? pair.Handler.Send_Raw_Packet(bytes.data(), int32_t(bytes.size()), Loopback(pair.Peer.Port), &error)
                 : Send_Record(pair.Handler, 1, 10);
    };
    EXPECT_TRUE(send());  // the kernel takes it; the closed peer answers with a reset
    const int fd = pair.Handler.Get_Socket();
    ASSERT_TRUE(test_wait::Until([&] { return (Stream_Poll_Events(fd) & POLLERR) != 0; }, test_wait::THREAD_EVENT));
    EXPECT_FALSE(send());
    EXPECT_TRUE(pair.Handler.Is_Disconnected());
  }
}

// The streams of the process hold their total queued: a completion-mode send is refused
// at once (false, would-block, the packet left to the sender) and its stream goes on; the
// peer gets exactly the records reported sent, in order, and sends go on once it reads.
TEST_F(TCPHandlerTest, CompletionModeSendPastTheProcessTotalIsRefusedAndTheStreamGoesOn) {
  for (const SenderCase& sender : {SENDERS[1], SENDERS[2]}) {
    SCOPED_TRACE(sender.Name);
    constexpr size_t TOTAL = 64 * 1024;
    TCPPacketHandlerClass::Set_Output_Limits(0, TOTAL);
    SmallBufferPair pair;
    ASSERT_TRUE(pair.Start(Small_Buffer_Params(sender)));
    std::vector<uint32_t> accepted;
    bool refused = false;
    for (uint32_t serial = 0; serial < 1000 && !refused; ++serial) {
      PacketClass* packet = pair.Handler.Get_Pool()->Get_Packet();
      Write_Record(*packet, serial, QUEUED_FILLER);
      bool would_block = false;
      bool kept = false;
      if (pair.Handler.Send_Packet(packet, &would_block, &kept, false)) {
        accepted.push_back(serial);
      } else {
        refused = true;
        EXPECT_TRUE(would_block);
        EXPECT_FALSE(kept);
      }
      if (!kept) pair.Handler.Get_Pool()->Release_Packet(packet);
      EXPECT_LE(TCPPacketHandlerClass::Get_Output_Total(), TOTAL + 1500);
    }
    ASSERT_TRUE(refused);
    EXPECT_FALSE(pair.Handler.Is_Disconnected());
    EXPECT_GT(pair.Handler.Get_Would_Block_Count(), 0u);
    FramerFixture reader;
    ASSERT_TRUE(Read_Records(pair.Accepted, reader, accepted.size()));
    EXPECT_EQ(reader.Serials, accepted);
    EXPECT_EQ(reader.Records.Corrupt, 0);
    // Room again: the stream goes on.
    EXPECT_TRUE(test_wait::Until([&] { return pair.Handler.Get_Queued_Output() == 0; }, test_wait::THREAD_EVENT));
    ASSERT_TRUE(Send_Record(pair.Handler, 5000, 10));
    ASSERT_TRUE(Read_Records(pair.Accepted, reader, accepted.size() + 1));
    EXPECT_EQ(reader.Serials.back(), 5000u);
    pair.Handler.Disconnect();
    EXPECT_EQ(TCPPacketHandlerClass::Get_Output_Total(), 0u);
  }
}

// A packet callback that calls its own handler on the first record (Shutdown, Init, or
// Change_Port to another port) and keeps the answer; it releases every record.
struct CallsItsStreamHandler {
  enum Op { SHUTDOWN, INIT, CHANGE_PORT };
  TCPPacketHandlerClass* Handler = nullptr;
  Op Call = SHUTDOWN;
  PacketHandlerParams Params;
  std::atomic<int32_t> Calls{0};
  std::atomic<int> Answer{-1};  // 1 true, 0 false, 2 Shutdown returned

  static bool On_Packet(PacketClass*, uintptr_t user) {
    auto* self = reinterpret_cast<CallsItsStreamHandler*>(user);
    if (self->Calls.fetch_add(1) == 0) {
      switch (self->Call) {
        case SHUTDOWN:
          self->Handler->Shutdown();
          self->Answer.store(2);
          break;
        case INIT:
          self->Answer.store(self->Handler->Init(self->Params) ? 1 : 0);
          break;
        case CHANGE_PORT:
          self->Answer.store(self->Handler->Change_Port(net_test::Free_Port(true)) ? 1 : 0);
          break;
      }
    }
    return false;  // the handler releases the record into its pool
  }
};

// The connector's callback shuts it down on its receiving thread (event mode) or on a
// completion worker (its own port's, or the shared port owner's): the records framed
// after it in the same block still find the receive buffer and the pool; the stream
// ends at once (the peer sees it), the handler's thread ends, and the owner's
// destructor frees the rest.
TEST_F(TCPHandlerTest, ACallbackThatShutsItsHandlerDownFreesNothingItsThreadsStillUse) {
  for (const ModeCase& mode : {MODES[0], MODES[1], MODES[2], MODES[3]}) {
    SCOPED_TRACE(mode.Name);
    StreamPair pair;
    ASSERT_TRUE(pair.Start(mode.IOCP, mode.Shared, mode.Workers));
    CallsItsStreamHandler calls;
    calls.Handler = &pair.Connector;
    pair.Connector.Add_Packet_Callback(&CallsItsStreamHandler::On_Packet, reinterpret_cast<uintptr_t>(&calls));
    // Written as one block, so that framing goes on past the callback.
    std::vector<uint8_t> block;
    for (uint32_t i = 0; i < 8; ++i) {
      const std::vector<uint8_t> record = Record_Bytes(i, 200);
      block.insert(block.end(), record.begin(), record.end());
    }
    ASSERT_TRUE(pair.B->Send_Raw_Packet(block.data(), int32_t(block.size()), pair.B->Get_Remote_Address(), nullptr));
    ASSERT_TRUE(test_wait::Until([&] { return calls.Answer.load() == 2; }, test_wait::THREAD_EVENT));
    EXPECT_TRUE(pair.Connector.Is_Disconnected());
    EXPECT_TRUE(test_wait::Until([&] { return !pair.Connector.Is_Thread_Running(); }, test_wait::THREAD_EVENT));
    EXPECT_TRUE(test_wait::Until([&] { return pair.B->Is_Disconnected(); }, test_wait::THREAD_EVENT));
  }
}

// Init and Change_Port from a packet callback (the receiving thread, a worker) would
// free or replace what the framing under it uses: refused (false, one assert), and the
// handler goes on receiving on its stream.
TEST_F(TCPHandlerTest, InitOrChangePortFromACallbackIsRefusedAndTheStreamGoesOn) {
  struct Case {
    ModeCase Mode;
    CallsItsStreamHandler::Op Call;
    const char* Name;
  };
  const Case cases[] = {
      {MODES[0], CallsItsStreamHandler::INIT, "event mode, Init"},
      {MODES[0], CallsItsStreamHandler::CHANGE_PORT, "event mode, Change_Port"},
      {MODES[1], CallsItsStreamHandler::INIT, "IOCP own port, Init"},
      {MODES[3], CallsItsStreamHandler::CHANGE_PORT, "IOCP shared port, Change_Port"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    AssertRecorder asserts;
    StreamPair pair;
    ASSERT_TRUE(pair.Start(test.Mode.IOCP, test.Mode.Shared, test.Mode.Workers));
    const uint16_t port = pair.Connector.Get_Port();
    CallsItsStreamHandler calls;
    calls.Handler = &pair.Connector;
    calls.Call = test.Call;
    calls.Params = Stream_Params(test.Mode.IOCP, test.Mode.IOCP && !test.Mode.Shared, test.Mode.Workers);
    pair.Connector.Add_Packet_Callback(&CallsItsStreamHandler::On_Packet, reinterpret_cast<uintptr_t>(&calls));
    ASSERT_TRUE(Send_Record(*pair.B, 0, 100));
    ASSERT_TRUE(test_wait::Until([&] { return calls.Answer.load() != -1; }, test_wait::THREAD_EVENT));
    EXPECT_EQ(calls.Answer.load(), 0);
    EXPECT_EQ(asserts.Count(PACKET_HANDLER_RECEIVING_SIDE_REFUSAL), 1u);
    EXPECT_EQ(pair.Connector.Get_Port(), port);
    ASSERT_TRUE(Send_Record(*pair.B, 1, 100));
    EXPECT_TRUE(test_wait::Until([&] { return calls.Calls.load() >= 2; }, test_wait::THREAD_EVENT));
    EXPECT_FALSE(pair.Connector.Is_Disconnected());
    pair.Connector.Remove_Packet_Callback(&CallsItsStreamHandler::On_Packet, reinterpret_cast<uintptr_t>(&calls));
  }
}

// A second, unrelated stream handler (event mode, its own thread) destroyed from a
// record callback of another handler that runs on that handler's completion worker. The
// destroyed handler's thread is inside its own record callback at that moment, framing
// a block of two records: nothing it still uses may be freed before it has ended. (Fails
// on purpose while a worker of any handler counts as every stream handler's receiving
// side: the destructor's Shutdown then frees nothing and the members go under the
// running thread.)
struct DeletesAnotherHandler {
  std::unique_ptr<TCPPacketHandlerClass> Victim;
  std::atomic<bool> VictimInCallback{false};
  std::atomic<bool> Deleted{false};
  std::atomic<int32_t> Calls{0};

  // The victim's own callback: holds its thread inside the framing until the handler is
  // being closed or stopped (whichever its destruction does first), then lets it go on.
  static bool On_Victim_Record(PacketClass*, uintptr_t user) {
    auto* self = reinterpret_cast<DeletesAnotherHandler*>(user);
    // Through the base: the stream part may already be gone when it looks.
    const PacketHandlerClass* victim = self->Victim.get();
    if (self->VictimInCallback.exchange(true)) return false;
    (void)test_wait::Until([&] { return !victim->Has_Socket() || !victim->Is_Running(); }, test_wait::THREAD_EVENT);
    return false;
  }
  // The worker's callback on the other handler: destroys the victim.
  static bool On_Worker_Record(PacketClass*, uintptr_t user) {
    auto* self = reinterpret_cast<DeletesAnotherHandler*>(user);
    if (self->Calls.fetch_add(1) == 0) {
      self->Victim.reset();
      self->Deleted.store(true);
    }
    return false;
  }
};

TEST_F(TCPHandlerTest, DestroyingAnotherHandlerOnACompletionWorkerStopsItsThreadBeforeFreeingIt) {
  StreamPair pair;
  ASSERT_TRUE(pair.Start(true, false, 1));  // the connector has its own port and worker
  DeletesAnotherHandler deletes;
  deletes.Victim = std::make_unique<TCPPacketHandlerClass>("TCP PacketHandler Thread");
  ASSERT_TRUE(deletes.Victim->Init(Stream_Params(false, false, 1)));
  PlainListener peer;
  const int accepted = Connect_To_Plain_Peer(*deletes.Victim, peer);
  ASSERT_GE(accepted, 0);
  deletes.Victim->Add_Packet_Callback(&DeletesAnotherHandler::On_Victim_Record, reinterpret_cast<uintptr_t>(&deletes));
  pair.Connector.Add_Packet_Callback(&DeletesAnotherHandler::On_Worker_Record, reinterpret_cast<uintptr_t>(&deletes));
  // Two records in one block: the victim's framing goes on past its held callback.
  std::vector<uint8_t> block = Record_Bytes(0, 600);
  const std::vector<uint8_t> second = Record_Bytes(1, 600);
  block.insert(block.end(), second.begin(), second.end());
  ASSERT_EQ(send(accepted, block.data(), block.size(), MSG_NOSIGNAL), ssize_t(block.size()));
  ASSERT_TRUE(test_wait::Until([&] { return deletes.VictimInCallback.load(); }, test_wait::THREAD_EVENT));
  ASSERT_TRUE(Send_Record(*pair.B, 0, 100));
  EXPECT_TRUE(test_wait::Until([&] { return deletes.Deleted.load(); }, test_wait::THREAD_EVENT));
  pair.Connector.Remove_Packet_Callback(&DeletesAnotherHandler::On_Worker_Record, reinterpret_cast<uintptr_t>(&deletes));
  close(accepted);
}

// A record callback on a completion worker starts a new, unrelated stream handler (what
// a connection made in answer to a record does): the new handler has no thread, worker
// or callback running, so nothing of it is in use and its Init has nothing to refuse.
// (Fails on purpose while any worker counts as every stream handler's receiving side:
// the Init is refused with the receiving-side assert.)
struct StartsAnotherHandler {
  TCPPacketHandlerClass Fresh{"TCP PacketHandler Thread"};
  PacketHandlerParams Params;
  std::atomic<int32_t> Calls{0};
  std::atomic<int> Answer{-1};  // 1 true, 0 false

  static bool On_Packet(PacketClass*, uintptr_t user) {
    auto* self = reinterpret_cast<StartsAnotherHandler*>(user);
    if (self->Calls.fetch_add(1) == 0) self->Answer.store(self->Fresh.Init(self->Params) ? 1 : 0);
    return false;
  }
};

TEST_F(TCPHandlerTest, AWorkerCallbackCanInitAnUnrelatedHandler) {
  AssertRecorder asserts;
  StreamPair pair;
  ASSERT_TRUE(pair.Start(true, false, 1));  // the connector has its own port and worker
  StartsAnotherHandler starts;
  starts.Params = Stream_Params(false, false, 1);
  pair.Connector.Add_Packet_Callback(&StartsAnotherHandler::On_Packet, reinterpret_cast<uintptr_t>(&starts));
  ASSERT_TRUE(Send_Record(*pair.B, 0, 100));
  ASSERT_TRUE(test_wait::Until([&] { return starts.Answer.load() != -1; }, test_wait::THREAD_EVENT));
  pair.Connector.Remove_Packet_Callback(&StartsAnotherHandler::On_Packet, reinterpret_cast<uintptr_t>(&starts));
  EXPECT_EQ(starts.Answer.load(), 1);
  EXPECT_EQ(asserts.Count(PACKET_HANDLER_RECEIVING_SIDE_REFUSAL), 0u);
  EXPECT_TRUE(starts.Fresh.Has_Socket());
}

// The port owner (a listener) shut down while a handler it accepted is still registered
// on its port and uses its pool: the accepted handler is then destroyed by its owner.
// Nothing it reaches may have been freed by the listener's Shutdown: the Shutdown has
// detached it first, so while it still lives it no longer names the listener or its
// key, and its stream has ended (the peer sees the end before the handler goes). (Fails
// on purpose while the listener frees its port and pool with handlers still keyed to
// it: the accepted handler still names the listener and its key, and under asan its
// Disconnect is a heap-use-after-free on the freed port.)
TEST_F(TCPHandlerTest, ShuttingThePortOwnerDownFirstLeavesItsRegisteredHandlersNothingFreed) {
  StreamPair pair;
  ASSERT_TRUE(pair.Start(true, false, 1));
  ASSERT_EQ(pair.B, pair.Accepted.get());
  ASSERT_EQ(pair.Accepted->Get_Listener(), &pair.Listener);
  ASSERT_NE(pair.Accepted->Get_Completion_Key(), -1);
  pair.Listener.Shutdown();
  EXPECT_EQ(pair.Accepted->Get_Listener(), nullptr);
  EXPECT_EQ(pair.Accepted->Get_Completion_Key(), -1);
  EXPECT_TRUE(pair.Accepted->Is_Disconnected());
  EXPECT_TRUE(test_wait::Until([&] { return pair.Connector.Is_Disconnected(); }, test_wait::THREAD_EVENT));
  pair.Accepted.reset();
  EXPECT_TRUE(test_wait::Until([&] { return pair.Connector.Is_Disconnected(); }, test_wait::THREAD_EVENT));
}

}  // namespace tcp_handler_test

namespace tcp_handler_test {

// A registered handler's owner keeps sending on another thread while the port owner
// shuts down and detaches it. The header forbids only a concurrent Shutdown or
// Disconnect of the registered handler; a send there must find it either attached or
// detached, never a port or pool half taken away; once detached, every send fails
// (false) and keeps nothing. (With the detach writing the port and pool pointers that
// Send_Packet reads without its lock, ThreadSanitizer reports the data race and a send
// that passed the checks copies into a packet of a freed pool.)
TEST_F(TCPHandlerTest, SendingWhileThePortOwnerDetachesTheHandlerTouchesNoPortOrPoolTakenAway) {
  // Each round races one detach against the sends: several rounds meet the window.
  constexpr int ROUNDS = 12;
  for (int round = 0; round < ROUNDS; ++round) {
    StreamPair pair;
    ASSERT_TRUE(pair.Start(true, false, 1)) << "round " << round;
    ASSERT_EQ(pair.B, pair.Accepted.get());
    PacketPoolClass* lent = pair.Accepted->Get_Pool();
    std::atomic<bool> stop{false};
    std::atomic<bool> detached{false};
    std::atomic<int> sends{0};
    std::atomic<int> sent_after_detach{0};
    std::thread sender([&] {
      // The record comes from a pool the detach leaves alone; the handler copies it.
      PacketClass* packet = pair.Connector.Get_Pool()->Get_Packet();
      Write_Record(*packet, 1, 16);
      packet->Set_Address(pair.Accepted->Get_Remote_Address());
      while (!stop.load()) {
        const bool after_detach = detached.load();
        if (pair.Accepted->Send_Packet(packet, nullptr, nullptr, false) && after_detach) sent_after_detach.fetch_add(1);
        sends.fetch_add(1);
      }
      pair.Connector.Get_Pool()->Release_Packet(packet);
    });
    EXPECT_TRUE(test_wait::Until([&] { return sends.load() > 100; }, test_wait::THREAD_EVENT));
    pair.Listener.Shutdown();
    detached.store(true);
    const int after = sends.load();
    EXPECT_TRUE(test_wait::Until([&] { return sends.load() > after + 100; }, test_wait::THREAD_EVENT));
    stop.store(true);
    sender.join();
    // The detached handler keeps the listener's pool alive, with every packet back in it.
    ASSERT_EQ(pair.Accepted->Get_Pool(), lent) << "round " << round;
    EXPECT_EQ(lent->Get_Free_Count(), lent->Get_Total_Count()) << "round " << round;
    EXPECT_EQ(sent_after_detach.load(), 0) << "round " << round;
  }
}

}  // namespace tcp_handler_test

namespace tcp_handler_test {

// Answers each record on the handler that received it, from its packet callback.
struct AnswersOnItsHandler {
  TCPPacketHandlerClass* Handler = nullptr;
  std::atomic<int32_t> Answers{0};

  static bool On_Packet(PacketClass* packet, uintptr_t user) {
    auto* self = reinterpret_cast<AnswersOnItsHandler*>(user);
    bool kept = false;
    self->Handler->Send_Packet(packet, nullptr, &kept, false);
    self->Answers.fetch_add(1);
    return kept;  // one the send did not keep goes back to the pool
  }
};

// A registered handler answers from its packet callback, on the port owner's worker
// (which holds the owner's key map and the handler's map lock while it delivers), as the
// port owner shuts down and detaches it: the callback's sends neither wait for the
// detach nor hold it up, so the Shutdown returns, and what the peer got is whole.
TEST_F(TCPHandlerTest, AnsweringFromTheCallbackWhileThePortOwnerDetachesTheHandlerLetsTheShutdownEnd) {
  StreamPair pair;
  ASSERT_TRUE(pair.Start(true, false, 1));
  ASSERT_EQ(pair.B, pair.Accepted.get());
  PacketPoolClass* lent = pair.Accepted->Get_Pool();
  AnswersOnItsHandler answers;
  answers.Handler = pair.Accepted.get();
  pair.Accepted->Add_Packet_Callback(&AnswersOnItsHandler::On_Packet, reinterpret_cast<uintptr_t>(&answers));
  Inbox at_a;
  at_a.Pool = pair.Connector.Get_Pool();
  pair.Connector.Add_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_a));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    // A few records in flight at a time, so that answers keep coming while the owner stops.
    constexpr uint32_t WINDOW = 8;
    for (uint32_t serial = 0; !stop.load();) {
      if (serial - uint32_t(at_a.Count()) < WINDOW && Send_Record(pair.Connector, serial, 64)) {
        ++serial;
      } else {
        std::this_thread::yield();
      }
    }
  });
  EXPECT_TRUE(test_wait::Until([&] { return answers.Answers.load() > 50; }, test_wait::THREAD_EVENT));
  EXPECT_TRUE(kw_test::Returns_Within(test_wait::THREAD_EVENT, [&] { pair.Listener.Shutdown(); }));
  stop.store(true);
  feeder.join();
  pair.Connector.Remove_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_a));
  EXPECT_GT(at_a.Count(), 50u);
  EXPECT_EQ(at_a.Corrupt, 0);
  ASSERT_EQ(pair.Accepted->Get_Pool(), lent);
  EXPECT_EQ(lent->Get_Free_Count(), lent->Get_Total_Count());
}

}  // namespace tcp_handler_test

namespace tcp_handler_test {

// A registered handler's owner holds a packet from the handler's pool (the port owner's
// own) while the port owner shuts down and detaches it: the packet stays the holder's to
// fill, and goes back to the pool it came from, which lives on while packets it lent may
// still come back.
TEST_F(TCPHandlerTest, APacketHeldFromARegisteredHandlersPoolOutlivesThePortOwnersShutdown) {
  StreamPair pair;
  ASSERT_TRUE(pair.Start(true, false, 1));
  ASSERT_EQ(pair.B, pair.Accepted.get());
  PacketPoolClass* pool = pair.Accepted->Get_Pool();
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(pool, pair.Listener.Get_Pool());
  PacketClass* packet = pool->Get_Packet();
  const int32_t free_while_held = pool->Get_Free_Count();
  pair.Listener.Shutdown();
  Write_Record(*packet, 7, 200);
  packet->Encode_Header(nullptr);
  EXPECT_GT(packet->Get_Send_Size(), 200);
  ASSERT_EQ(pair.Accepted->Get_Pool(), pool);
  pair.Accepted->Get_Pool()->Release_Packet(packet);
  EXPECT_EQ(pool->Get_Free_Count(), free_while_held + 1);
  // Detached, the handler sends nothing and keeps nothing.
  EXPECT_FALSE(Send_Record(*pair.Accepted, 8, 16));
  EXPECT_EQ(pool->Get_Free_Count(), free_while_held + 1);
}

}  // namespace tcp_handler_test

namespace tcp_handler_test {

// A registered handler's owner sends on another thread with packets from the handler's
// own pool (the port owner's), as a connection does, while the port owner shuts down and
// detaches the handler: each packet taken stays valid and goes back to the pool it came
// from, the pool outlives the port owner's share, and every packet is back in it at the
// end.
TEST_F(TCPHandlerTest, SendingFromTheHandlersPoolWhileThePortOwnerDetachesItKeepsThatPoolAlive) {
  // Each round races one detach against the sends: several rounds meet the window.
  constexpr int ROUNDS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    StreamPair pair;
    ASSERT_TRUE(pair.Start(true, false, 1)) << "round " << round;
    ASSERT_EQ(pair.B, pair.Accepted.get());
    PacketPoolClass* lent = pair.Accepted->Get_Pool();
    ASSERT_EQ(lent, pair.Listener.Get_Pool());
    std::atomic<bool> stop{false};
    std::atomic<int> sends{0};
    std::thread sender([&] {
      for (uint32_t serial = 0; !stop.load(); ++serial) {
        Send_Record(*pair.Accepted, serial, 16);
        sends.fetch_add(1);
      }
    });
    EXPECT_TRUE(test_wait::Until([&] { return sends.load() > 100; }, test_wait::THREAD_EVENT));
    pair.Listener.Shutdown();
    const int after = sends.load();
    EXPECT_TRUE(test_wait::Until([&] { return sends.load() > after + 100; }, test_wait::THREAD_EVENT));
    stop.store(true);
    sender.join();
    ASSERT_EQ(pair.Accepted->Get_Pool(), lent) << "round " << round;
    EXPECT_EQ(lent->Get_Free_Count(), lent->Get_Total_Count()) << "round " << round;
  }
}

}  // namespace tcp_handler_test

namespace tcp_handler_test {

// For each record it gets (on its port owner's worker), sends one on another handler.
struct RelaysToAnotherHandler {
  TCPPacketHandlerClass* Target = nullptr;
  std::atomic<int32_t> Relayed{0};
  std::atomic<int32_t> Refused{0};

  static bool On_Packet(PacketClass* packet, uintptr_t user) {
    auto* self = reinterpret_cast<RelaysToAnotherHandler*>(user);
    packet->Set_Address(self->Target->Get_Remote_Address());
    // Without `kept` the target sends a copy from its own pool; the record stays ours.
    if (self->Target->Send_Packet(packet, nullptr, nullptr, false)) {
      self->Relayed.fetch_add(1);
    } else {
      self->Refused.fetch_add(1);
    }
    return false;  // the receiving handler releases the record into its pool
  }
};

// A worker of one port owner, delivering a record, sends on a handler registered on a
// second port owner while that one shuts down and detaches it (the worker holds its own
// owner's key map, the target's send holds the target's port lock): the Shutdown returns,
// the relaying goes on (each send refused once the target is detached), and the target's
// pool gets every packet back.
TEST_F(TCPHandlerTest, ARelayFromAnotherPortsWorkerWhileThePortOwnerDetachesTheTargetLetsBothGoOn) {
  StreamPair source;
  ASSERT_TRUE(source.Start(true, false, 2));
  StreamPair target;
  ASSERT_TRUE(target.Start(true, false, 1));
  PacketPoolClass* lent = target.Accepted->Get_Pool();
  RelaysToAnotherHandler relay;
  relay.Target = target.Accepted.get();
  source.Accepted->Add_Packet_Callback(&RelaysToAnotherHandler::On_Packet, reinterpret_cast<uintptr_t>(&relay));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    // A few records in flight at a time, so that relays keep coming while the owner stops.
    constexpr uint32_t WINDOW = 8;
    for (uint32_t serial = 0; !stop.load();) {
      const auto handled = uint32_t(relay.Relayed.load() + relay.Refused.load());
      if (serial - handled < WINDOW && Send_Record(source.Connector, serial, 64)) {
        ++serial;
      } else {
        std::this_thread::yield();
      }
    }
  });
  EXPECT_TRUE(test_wait::Until([&] { return relay.Relayed.load() > 50; }, test_wait::THREAD_EVENT));
  EXPECT_TRUE(kw_test::Returns_Within(test_wait::THREAD_EVENT, [&] { target.Listener.Shutdown(); }));
  const int32_t refused = relay.Refused.load();
  EXPECT_TRUE(test_wait::Until([&] { return relay.Refused.load() > refused + 50; }, test_wait::THREAD_EVENT));
  stop.store(true);
  feeder.join();
  source.Accepted->Remove_Packet_Callback(&RelaysToAnotherHandler::On_Packet, reinterpret_cast<uintptr_t>(&relay));
  ASSERT_EQ(target.Accepted->Get_Pool(), lent);
  EXPECT_EQ(lent->Get_Free_Count(), lent->Get_Total_Count());
}

}  // namespace tcp_handler_test

namespace tcp_handler_test {

// A handler registered on one port owner's port whose pool is a third handler's own: the
// third one shuts down first, and the pool lives on with the handler that uses it, which
// sends from it and, detached by its port owner, gets every packet back into it.
TEST_F(TCPHandlerTest, AHandlerUsingAThirdHandlersOwnPoolKeepsItAliveAfterThatOneShutsDown) {
  TCPPacketHandlerClass third("TCP PacketHandler Thread");
  ASSERT_TRUE(third.Init(Stream_Params(false, false, 0)));
  ASSERT_TRUE(third.Owns_Pool());
  StreamPair pair;
  pair.AcceptedPool = third.Get_Pool();
  ASSERT_TRUE(pair.Start(true, false, 1));
  ASSERT_EQ(pair.B, pair.Accepted.get());
  PacketPoolClass* pool = pair.Accepted->Get_Pool();
  ASSERT_EQ(pool, third.Get_Pool());
  third.Shutdown();
  ASSERT_EQ(pair.Accepted->Get_Pool(), pool);
  for (uint32_t serial = 0; serial < 8; ++serial) EXPECT_TRUE(Send_Record(*pair.Accepted, serial, 200));
  pair.Listener.Shutdown();
  ASSERT_EQ(pair.Accepted->Get_Pool(), pool);
  EXPECT_EQ(pool->Get_Free_Count(), pool->Get_Total_Count());
}

}  // namespace tcp_handler_test

namespace tcp_handler_test {

// Several threads send on a registered handler without a pause while its port owner
// shuts down and detaches it: the detach gets its turn between sends however many
// senders there are, so the Shutdown ends and later sends are refused.
TEST_F(TCPHandlerTest, ManyUnpausedSendersDoNotHoldOffThePortOwnersShutdown) {
  constexpr int SENDERS = 4;
  StreamPair pair;
  ASSERT_TRUE(pair.Start(true, false, 1));
  ASSERT_EQ(pair.B, pair.Accepted.get());
  PacketPoolClass* pool = pair.Accepted->Get_Pool();
  std::atomic<bool> stop{false};
  std::atomic<int> sends{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < SENDERS; ++i) {
    senders.emplace_back([&] {
      for (uint32_t serial = 0; !stop.load(); ++serial) {
        Send_Record(*pair.Accepted, serial, 16);
        sends.fetch_add(1);
      }
    });
  }
  EXPECT_TRUE(test_wait::Until([&] { return sends.load() > 100 * SENDERS; }, test_wait::THREAD_EVENT));
  std::atomic<bool> ended{false};
  std::thread closer([&] {
    pair.Listener.Shutdown();
    ended.store(true);
  });
  EXPECT_TRUE(test_wait::Until([&] { return ended.load(); }, test_wait::THREAD_EVENT))
      << "the port owner's Shutdown waited on the senders for the whole deadline";
  stop.store(true);
  for (std::thread& sender : senders) sender.join();
  closer.join();
  EXPECT_FALSE(Send_Record(*pair.Accepted, 0, 16));
  EXPECT_EQ(pool->Get_Free_Count(), pool->Get_Total_Count());
}

// A packet callback on a worker of the stream's port that answers with more than the
// stream's limit: that worker is what makes room (it writes the queue), so the send must
// not wait for room there. Past the limit the sender is refused at once (false,
// would-block, nothing kept) and the stream goes on; what it was told went arrives, in
// order, and the port's other streams are not held meanwhile.
struct AnswersOnTheWorker {
  TCPPacketHandlerClass* Handler = nullptr;
  std::atomic<bool> Answered{false};
  std::mutex Lock;
  std::vector<uint32_t> Sent;
  uint32_t Refused = 0;
  uint32_t RefusedWithoutWouldBlock = 0;
  int64_t TookMs = -1;

  static bool On_Packet(PacketClass* packet, uintptr_t user) {
    auto* self = reinterpret_cast<AnswersOnTheWorker*>(user);
    self->Handler->Get_Pool()->Release_Packet(packet);
    if (self->Answered.exchange(true)) return true;
    constexpr uint32_t ANSWERS = 2000;  // about 2.4 MB: past the stream's 256 KiB and the socket's buffers
    std::vector<uint32_t> sent;
    uint32_t refused = 0;
    uint32_t without = 0;
    const auto start = Clock::now();
    for (uint32_t i = 0; i < ANSWERS; ++i) {
      PacketClass* answer = self->Handler->Get_Pool()->Get_Packet();
      Write_Record(*answer, i, 1200);
      answer->Set_Address(self->Handler->Get_Remote_Address());
      bool would_block = false;
      bool kept = false;
      if (self->Handler->Send_Packet(answer, &would_block, &kept, false)) {
        sent.push_back(i);
      } else {
        ++refused;
        if (!would_block) ++without;
      }
      if (!kept) self->Handler->Get_Pool()->Release_Packet(answer);
    }
    const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::lock_guard<std::mutex> lock(self->Lock);
    self->Sent = std::move(sent);
    self->Refused = refused;
    self->RefusedWithoutWouldBlock = without;
    self->TookMs = took;
    return true;
  }
};

// Holds the first record it is given until the answers are done, then counts as an Inbox:
// the stream's peer reads nothing meanwhile, so the answers fill the queue whatever the
// machine's pace.
struct HeldInbox {
  Inbox Records;
  AnswersOnTheWorker* Answers = nullptr;
  // Whether the hold ended with the answers done (not at its deadline); -1 before it ends.
  std::atomic<int> EndedByTheAnswers{-1};
  static bool On_Packet(PacketClass* packet, uintptr_t user) {
    auto* self = reinterpret_cast<HeldInbox*>(user);
    if (self->EndedByTheAnswers.load() == -1) {
      const bool done = test_wait::Until(
          [&] {
            std::lock_guard<std::mutex> lock(self->Answers->Lock);
            return self->Answers->TookMs >= 0;
          },
          test_wait::THREAD_EVENT);
      self->EndedByTheAnswers = done ? 1 : 0;
    }
    return Inbox::On_Packet(packet, reinterpret_cast<uintptr_t>(&self->Records));
  }
};

TEST_F(TCPHandlerTest, AnAnswerPastTheStreamLimitOnItsOwnWorkerIsRefusedNotWaitedFor) {
  // A worker's send that waited for room would wait the owner's total or the send bound:
  // both are 300 s here. With a worker of its own the peer reads nothing until the answers
  // are done, so such a wait lasts until the peer's hold gives up (the event checked
  // below); on the shared port nothing reads until the wait ends.
  struct LongBounds {
    LongBounds() {
      TCPPacketHandlerClass::Set_Owner_Wait_Total(300000);
      TCPPacketHandlerClass::Set_Send_Bound(300000);
    }
    ~LongBounds() {
      TCPPacketHandlerClass::Set_Owner_Wait_Total(0);
      TCPPacketHandlerClass::Set_Send_Bound(0);
    }
  } long_bounds;
  // The 2000 answers take well under a second idle and up to about 10 s under the
  // sanitizers on a machine loaded four times over; a wait above lasts 300 s on the shared
  // port (with a worker of its own the hold's end decides, below).
  const int64_t callback_bound_ms = test_wait::THREAD_EVENT.count();
  for (const ModeCase& mode : MODES) {
    if (!mode.IOCP || mode.Workers != 1) continue;
    SCOPED_TRACE(mode.Name);
    StreamPair pair;
    ASSERT_TRUE(pair.Start(mode.IOCP, mode.Shared, mode.Workers));
    AnswersOnTheWorker answers;
    answers.Handler = &pair.Connector;
    // The peer's handler holds its reads until the answers are done when it has a worker
    // of its own; on the shared port the answering worker is its worker too.
    HeldInbox held;
    held.Answers = &answers;
    Inbox& at_b = held.Records;
    at_b.Pool = pair.B->Get_Pool();
    pair.Connector.Add_Packet_Callback(&AnswersOnTheWorker::On_Packet, reinterpret_cast<uintptr_t>(&answers));
    if (mode.Shared) {
      pair.B->Add_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_b));
    } else {
      pair.B->Add_Packet_Callback(&HeldInbox::On_Packet, reinterpret_cast<uintptr_t>(&held));
    }
    ASSERT_TRUE(Send_Record(*pair.B, 0, 16));
    const auto answers_done = [&] {
      std::lock_guard<std::mutex> lock(answers.Lock);
      return answers.TookMs >= 0;
    };
    const bool done = test_wait::Until(answers_done, test_wait::PROCESS_EVENT);
    EXPECT_TRUE(done) << "the answers on the worker still wait";
    if (!done) {
      // Ends the wait (the stream closes) before the callback's objects go.
      pair.Connector.Disconnect();
      ASSERT_TRUE(test_wait::Until(answers_done, test_wait::THREAD_EVENT));
      return;
    }
    if (!mode.Shared) {
      ASSERT_TRUE(test_wait::Until([&] { return held.EndedByTheAnswers.load() != -1; }, test_wait::THREAD_EVENT));
      EXPECT_EQ(held.EndedByTheAnswers.load(), 1) << "the answers were done only once the peer read";
    }
    std::vector<uint32_t> sent;
    {
      std::lock_guard<std::mutex> lock(answers.Lock);
      EXPECT_LT(answers.TookMs, callback_bound_ms) << "the answers on the worker";
      RecordProperty(mode.Shared ? "answers_ms_shared" : "answers_ms_own", int(answers.TookMs));
      EXPECT_GT(answers.Refused, 0u) << "2000 answers of 1.2 KB fit under the stream's limit";
      EXPECT_EQ(answers.RefusedWithoutWouldBlock, 0u);
      sent = answers.Sent;
    }
    EXPECT_FALSE(pair.Connector.Is_Disconnected());
    EXPECT_LE(pair.Connector.Get_Queued_Output(), TCP_STREAM_OUTPUT_LIMIT + 1500);
    ASSERT_TRUE(test_wait::Until([&] { return at_b.Count() >= sent.size(); }, test_wait::THREAD_EVENT));
    {
      std::lock_guard<std::mutex> lock(at_b.Lock);
      EXPECT_EQ(at_b.Serials, sent);
      EXPECT_EQ(at_b.Corrupt, 0);
    }
    // The stream goes on: the owner's next record arrives.
    ASSERT_TRUE(Send_Record(pair.Connector, 9999, 16));
    EXPECT_TRUE(test_wait::Until([&] { return at_b.Count() > sent.size(); }, test_wait::THREAD_EVENT));
    pair.Connector.Remove_Packet_Callback(&AnswersOnTheWorker::On_Packet, reinterpret_cast<uintptr_t>(&answers));
    if (mode.Shared) {
      pair.B->Remove_Packet_Callback(&Inbox::On_Packet, reinterpret_cast<uintptr_t>(&at_b));
    } else {
      pair.B->Remove_Packet_Callback(&HeldInbox::On_Packet, reinterpret_cast<uintptr_t>(&held));
    }
    EXPECT_EQ(TCPPacketHandlerClass::Get_Output_Total(), 0u);
  }
}

}  // namespace tcp_handler_test
