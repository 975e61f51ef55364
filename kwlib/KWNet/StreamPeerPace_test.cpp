// What a stream costs the owner whatever pace its peer reads at: what it holds queued,
// how long each owner's call lasts, and that a sound peer beside it is served. Peers are
// plain sockets on 127.0.0.1 with a 4 KB receive buffer, reading at a set pace.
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
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KWNet/ConnectionManager.h"
#include "KWNet/TCPConnection.h"
#include "KWNet/TCPPacketHandler.h"
#include "KWNet/TCPStreamFramer.h"
#include "testing/KWNet/NetTestSupport.h"
#include "testing/TestDeadlines.h"

namespace stream_peer_pace_test {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

IPAddressClass Loopback(uint16_t port) { return IPAddressClass(IP_LOOPBACK_ADDRESS, port); }

constexpr uint32_t RECORD_PATTERN = 0xF000F000u;
constexpr int32_t RECORD_FILLER = 1200;
constexpr int PEER_RECEIVE_BUFFER = 4096;
// The owner's wait total the tests shorten to.
constexpr uint64_t TEST_TOTAL_MS = 600;
// The close's linger and the send bound (no progress) the tests lengthen to: a call that
// waited either instead of the owner's total would last minutes.
constexpr int32_t TEST_LINGER_SECONDS = 120;
constexpr uint64_t TEST_SEND_BOUND_MS = 300000;
// A call with the total above returns well within this, also on a loaded machine (the
// slowest seen, four times loaded: 1.5 s, 2.2 s under the sanitizers); the calls this
// guards against last the linger or the send bound above, or the time a trickling peer
// takes for what its stream holds (over 30 s: see TRICKLE_HELD).
constexpr Ms CALL_BOUND{5000 * test_wait::SLOWDOWN};
// The send buffer of a stream's socket where nothing else is asked for.
constexpr int32_t SMALL_SEND_BUFFER = 4096;
// Before a close, the stream to a trickling peer holds at least TRICKLE_HELD bytes in its
// socket (its send buffer is made large enough) and records queued behind them: a close
// that lingered, or a drain that waited, until the peer took them (4 KiB each half second
// at most) would last over 40 s, far past CALL_BOUND also under the sanitizers.
constexpr int32_t TRICKLE_SEND_BUFFER = 512 * 1024;
constexpr int TRICKLE_HELD = 320 * 1024;

int64_t Since_Ms(Clock::time_point start) {
  return std::chrono::duration_cast<Ms>(Clock::now() - start).count();
}

uint16_t Local_Port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port) : 0;
}

// Frames what a plain socket reads and keeps the serials of this test's records in order,
// checking each record's filler.
struct RecordReader {
  PacketPoolClass Pool;
  TCPStreamFramerClass Framer;
  std::mutex Lock;
  std::vector<uint32_t> Serials;
  int32_t Corrupt = 0;
  RecordReader() {
    Pool.Allocate_Packet_Buffers(8, 1500, true, 0);
    Framer.Reset(&Pool);
  }
  bool Feed(const uint8_t* bytes, size_t length) {
    return Framer.Feed(bytes, int32_t(length), nullptr, [this](PacketClass* record, bool decoded) {
      uint32_t pattern = 0;
      uint32_t serial = 0;
      if (decoded && record->Get_Data_Checked(32, pattern) && pattern == RECORD_PATTERN &&
          record->Get_Data_Checked(32, serial)) {
        bool sound = record->Get_Readable_Bits_Left() / 8 == RECORD_FILLER;
        for (int32_t i = 0; sound && i < RECORD_FILLER; ++i) {
          uint32_t value = 0;
          sound = record->Get_Data_Checked(8, value) && value == ((serial + uint32_t(i)) & 0xFF);
        }
        std::lock_guard<std::mutex> lock(Lock);
        Serials.push_back(serial);
        if (!sound) ++Corrupt;
      }
      Pool.Release_Packet(record);
      return true;
    });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(Lock);
    return Serials.size();
  }
};

enum class Pace { EVERY_HALF_SECOND, EVERY_SECOND, STOPS, CLOSES, RESETS, SOUND };

const char* Pace_Name(Pace pace) {
  switch (pace) {
    case Pace::EVERY_HALF_SECOND: return "reads 4 KiB every 500 ms";
    case Pace::EVERY_SECOND: return "reads 4 KiB a second";
    case Pace::STOPS: return "stops reading";
    case Pace::CLOSES: return "departs by close";
    case Pace::RESETS: return "departs by reset";
    case Pace::SOUND: return "sound";
  }
  return "?";
}

// The peer's end of a stream, reading at its pace on a thread of its own (a sound peer
// frames what it reads).
class PacedPeer {
 public:
  PacedPeer(int fd, Pace pace) : FD(fd), Kind(pace) {}
  ~PacedPeer() {
    Finish();
    if (FD >= 0) close(FD);
  }
  PacedPeer(const PacedPeer&) = delete;
  PacedPeer& operator=(const PacedPeer&) = delete;

  void Start() {
    if (Kind == Pace::CLOSES || Kind == Pace::RESETS) {
      if (Kind == Pace::RESETS) {
        linger abort{1, 0};
        setsockopt(FD, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      close(FD);
      FD = -1;
      return;
    }
    if (Kind == Pace::STOPS) return;
    Reader = std::thread([this] { Read_Loop(); });
  }
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(Lock);
      Stopping = true;
    }
    Wake.notify_all();
    if (Reader.joinable()) Reader.join();
  }
  size_t Bytes_Read() const { return Read.load(); }
  bool Ended() const { return EndSeen.load(); }
  RecordReader Records;

 private:
  void Read_Loop() {
    std::vector<uint8_t> buffer(65536);
    const Ms interval = Kind == Pace::EVERY_HALF_SECOND ? Ms(500) : Ms(1000);
    for (;;) {
      if (Kind == Pace::SOUND) {
        pollfd entry{FD, POLLIN, 0};
        const int ready = poll(&entry, 1, 50);
        std::lock_guard<std::mutex> lock(Lock);
        if (Stopping) return;
        if (ready <= 0) continue;
      }
      const size_t take = Kind == Pace::SOUND ? buffer.size() : 4096;
      const ssize_t got = recv(FD, buffer.data(), take, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) EndSeen = true;
      if (got > 0) {
        Read += size_t(got);
        if (Kind == Pace::SOUND) Records.Feed(buffer.data(), size_t(got));
      }
      if (Kind == Pace::SOUND) continue;
      // The pace: the next read after the interval, or at once when the test ends.
      std::unique_lock<std::mutex> lock(Lock);
      if (Wake.wait_for(lock, interval, [this] { return Stopping; })) return;
    }
  }

  int FD;
  Pace Kind;
  std::thread Reader;
  std::mutex Lock;
  std::condition_variable Wake;
  bool Stopping = false;
  std::atomic<size_t> Read{0};
  std::atomic<bool> EndSeen{false};
};

// A plain listening socket whose accepted streams have a 4 KB receive buffer.
struct PeerListener {
  int FD = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t Port = 0;
  PeerListener() {
    setsockopt(FD, SOL_SOCKET, SO_RCVBUF, &PEER_RECEIVE_BUFFER, sizeof PEER_RECEIVE_BUFFER);
    sockaddr_in address{};
    Loopback(0).To_Sockaddr(address);
    if (bind(FD, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(FD, 16) == 0) {
      Port = Local_Port(FD);
    }
  }
  ~PeerListener() { close(FD); }
};

int Connect_Plain_Client(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &PEER_RECEIVE_BUFFER, sizeof PEER_RECEIVE_BUFFER);
  sockaddr_in to{};
  Loopback(port).To_Sockaddr(to);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

enum class StreamKind { COMPLETION_ACCEPTED, COMPLETION_CONNECTOR, THREADED_EVENT_CONNECTOR, UNTHREADED_EVENT_ACCEPTED };

const char* Kind_Name(StreamKind kind) {
  switch (kind) {
    case StreamKind::COMPLETION_ACCEPTED: return "completion mode, accepted";
    case StreamKind::COMPLETION_CONNECTOR: return "completion mode, connector with its own port";
    case StreamKind::THREADED_EVENT_CONNECTOR: return "threaded event mode, connector";
    case StreamKind::UNTHREADED_EVENT_ACCEPTED: return "unthreaded event mode, accepted";
  }
  return "?";
}

constexpr StreamKind KINDS[] = {StreamKind::COMPLETION_ACCEPTED, StreamKind::COMPLETION_CONNECTOR,
                                StreamKind::THREADED_EVENT_CONNECTOR, StreamKind::UNTHREADED_EVENT_ACCEPTED};
constexpr Pace SLOW_PACES[] = {Pace::EVERY_HALF_SECOND, Pace::EVERY_SECOND, Pace::STOPS, Pace::CLOSES,
                               Pace::RESETS};

bool Is_Accepted_Kind(StreamKind kind) {
  return kind == StreamKind::COMPLETION_ACCEPTED || kind == StreamKind::UNTHREADED_EVENT_ACCEPTED;
}

// A manager with streams of one kind, each to a peer of its own pace.
class StreamBench {
 public:
  explicit StreamBench(StreamKind kind) : Kind(kind) {}
  ~StreamBench() {
    Manager.reset();
    Peers.clear();
  }

  bool Start() {
    PacketHandlerParams params;
    params.MTU = 1400;
    Manager = std::make_unique<ConnectionManagerClass>();
    if (Is_Accepted_Kind(Kind)) {
      if (Kind == StreamKind::COMPLETION_ACCEPTED) {
        params.UseIOCP = 1;
        params.OwnCompletionPort = 1;
      } else {
        params.Threaded = 0;
      }
      return Manager->Start("far", nullptr, 0, true, &params) &&
             Manager->Listen(nullptr, nullptr, nullptr, 0, true) && Manager->Get_Listen_Port() != 0;
    }
    return Manager->Start("near", nullptr, net_test::Free_Port(), false, nullptr);
  }

  // A new stream to a peer of `pace` (not started) whose socket's send buffer is
  // `send_buffer` bytes (an accepted stream's is set once it is made); its connection, or
  // null.
  ConnectionClass* Add_Stream(Pace pace, int32_t send_buffer = SMALL_SEND_BUFFER) {
    int peer_fd = -1;
    IPAddressClass remote;
    if (Is_Accepted_Kind(Kind)) {
      peer_fd = Connect_Plain_Client(Manager->Get_Listen_Port());
      if (peer_fd < 0) return nullptr;
      remote = Loopback(Local_Port(peer_fd));
    } else {
      PacketHandlerParams params;
      params.MTU = 1400;
      params.SendBuffer = send_buffer;
      if (Kind == StreamKind::COMPLETION_CONNECTOR) {
        params.UseIOCP = 1;
        params.OwnCompletionPort = 1;
      } else {
        params.Threaded = 1;
        params.UseIOCP = 0;
      }
      // One stream per peer address: each connector gets a listener of its own.
      Listeners.push_back(std::make_unique<PeerListener>());
      remote = Loopback(Listeners.back()->Port);
      if (!Manager->Connect_To(&remote, nullptr, nullptr, true, &params)) return nullptr;
      peer_fd = accept4(Listeners.back()->FD, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer_fd < 0) return nullptr;
    }
    Peers.push_back(std::make_unique<PacedPeer>(peer_fd, pace));
    ConnectionClass* connection = nullptr;
    test_wait::Until(
        [&] {
          Manager->Service(nullptr, nullptr, 0, 0);
          connection = Manager->Find_Connection(remote);
          return connection != nullptr && connection->Is_Connected();
        },
        test_wait::THREAD_EVENT);
    if (connection == nullptr || !connection->Is_Connected()) return nullptr;
    if (Is_Accepted_Kind(Kind) && send_buffer != SMALL_SEND_BUFFER) {
      auto* stream = dynamic_cast<TCPPacketHandlerClass*>(connection->Get_Handler());
      if (stream == nullptr || stream->Get_Socket() < 0 ||
          setsockopt(stream->Get_Socket(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0) {
        return nullptr;
      }
    }
    return connection;
  }
  PacedPeer& Peer(size_t index) { return *Peers[index]; }

  StreamKind Kind;
  std::unique_ptr<ConnectionManagerClass> Manager;
  std::vector<std::unique_ptr<PeerListener>> Listeners;
  std::vector<std::unique_ptr<PacedPeer>> Peers;
};

// A record of this test (pattern, serial, filler) through the connection's Send_Packet.
bool Send_Test_Record(ConnectionClass* connection, uint32_t serial) {
  PacketClass* packet = connection->Get_Handler()->Get_Pool()->Get_Packet();
  packet->Clear();
  packet->Put_Data(RECORD_PATTERN, 32);
  packet->Put_Data(serial, 32);
  for (int32_t i = 0; i < RECORD_FILLER; ++i) packet->Put_Data((serial + uint32_t(i)) & 0xFF, 8);
  return connection->Send_Packet(packet);
}

TCPPacketHandlerClass* Stream_Of(ConnectionClass* connection) {
  return dynamic_cast<TCPPacketHandlerClass*>(connection->Get_Handler());
}

class StreamPeerPaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_test::Use_Loopback_Only();
    // The total of a call is shortened; what a call must not wait instead is lengthened.
    TCPPacketHandlerClass::Set_Owner_Wait_Total(TEST_TOTAL_MS);
    TCPPacketHandlerClass::Set_Send_Bound(TEST_SEND_BOUND_MS);
    TCPPacketHandlerClass::Set_Linger_Seconds(TEST_LINGER_SECONDS);
  }
  void TearDown() override {
    TCPPacketHandlerClass::Set_Owner_Wait_Total(0);
    TCPPacketHandlerClass::Set_Send_Bound(0);
    TCPPacketHandlerClass::Set_Linger_Seconds(0);
    TCPPacketHandlerClass::Set_Output_Limits(0, 0);
  }
};

// Services the bench until the sound peer (bench.Peer(peer)) has all `sent` records of
// its stream (bounded); they must be there, in order, none corrupt. Fatal failures
// return from here: call under ASSERT_NO_FATAL_FAILURE.
void Expect_Sound_Peer_Served(StreamBench& bench, size_t peer, uint32_t sent) {
  PacedPeer& sound_peer = bench.Peer(peer);
  EXPECT_TRUE(test_wait::Until(
      [&] {
        bench.Manager->Service(nullptr, nullptr, 0, 0);
        return sound_peer.Records.Count() >= sent;
      },
      test_wait::THREAD_EVENT));
  std::lock_guard<std::mutex> lock(sound_peer.Records.Lock);
  ASSERT_EQ(sound_peer.Records.Serials.size(), size_t(sent));
  for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(sound_peer.Records.Serials[i], i);
  EXPECT_EQ(sound_peer.Records.Corrupt, 0);
}

const char* Stop_Name(bool destroy) { return destroy ? "the destructor" : "Stop"; }

// Closes every stream of the bench by the manager's Stop, or by its destructor; how long
// the call took.
int64_t Stop_Or_Destroy(StreamBench& bench, bool destroy) {
  const auto start = Clock::now();
  if (destroy) {
    bench.Manager.reset();
  } else {
    bench.Manager->Stop();
  }
  return Since_Ms(start);
}

// Many sends to a slow peer, a sound peer's records among them: every send returns
// within its bound, what the slow stream holds queued stays within the stream's limit
// (plus the record that crosses it), the pool that feeds it stops growing, a send that
// fails finds the stream ended, and the sound peer gets every record, in order.
TEST_F(StreamPeerPaceTest, ManySendsToASlowPeerStayWithinTheirBoundsAndASoundPeerIsServed) {
  constexpr uint32_t SENDS = 2000;
  // A safety bound: the slow streams end within about a second.
  constexpr int64_t SEND_PHASE_MS = test_wait::THREAD_EVENT.count();
  const size_t queue_bound = TCP_STREAM_OUTPUT_LIMIT + 1500;
  for (StreamKind kind : KINDS) {
    for (Pace pace : SLOW_PACES) {
      SCOPED_TRACE(std::string(Kind_Name(kind)) + ", the peer " + Pace_Name(pace));
      StreamBench bench(kind);
      ASSERT_TRUE(bench.Start());
      ConnectionClass* slow = bench.Add_Stream(pace);
      ASSERT_NE(slow, nullptr);
      ConnectionClass* sound = bench.Add_Stream(Pace::SOUND);
      ASSERT_NE(sound, nullptr);
      bench.Peer(0).Start();
      bench.Peer(1).Start();
      TCPPacketHandlerClass* stream = Stream_Of(slow);
      ASSERT_NE(stream, nullptr);
      PacketPoolClass* pool = stream->Get_Pool();
      int64_t longest_ms = 0;
      size_t most_queued = 0;
      int32_t most_packets = 0;
      uint32_t sent = 0;
      uint32_t failed = 0;
      bool failed_while_up = false;
      uint32_t sound_sent = 0;
      bool sound_all_sent = true;
      const auto phase = Clock::now();
      // The sends go on until the stream has ended (a few more then find it ended), at
      // most SENDS: a trickling peer's stream meets a full queue (and its sender a wait)
      // more than once, behind a batch in flight small and large.
      uint32_t after_end = 0;
      for (uint32_t i = 0; i < SENDS && Since_Ms(phase) < SEND_PHASE_MS && after_end < 20; ++i) {
        if (stream->Is_Disconnected()) ++after_end;
        const auto start = Clock::now();
        const bool ok = Send_Test_Record(slow, i);
        longest_ms = std::max(longest_ms, Since_Ms(start));
        if (ok) {
          ++sent;
        } else {
          ++failed;
          // The header: past its bounds a send fails only as its stream ends.
          if (!stream->Is_Disconnected()) failed_while_up = true;
        }
        most_queued = std::max(most_queued, stream->Get_Queued_Output());
        most_packets = std::max(most_packets, pool->Get_Total_Count());
        if (i % 10 == 0) {
          sound_all_sent = Send_Test_Record(sound, sound_sent++) && sound_all_sent;
          bench.Manager->Service(nullptr, nullptr, 0, 0);
        }
      }
      EXPECT_LT(longest_ms, CALL_BOUND.count()) << "the longest send";
      EXPECT_LE(most_queued, queue_bound);
      EXPECT_LE(TCPPacketHandlerClass::Get_Output_Total(), TCP_OUTPUT_TOTAL_LIMIT);
      // The pool feeds at most the queue, the write in flight and the sound stream's.
      EXPECT_LT(most_packets, 1024) << "packets in the pool";
      EXPECT_FALSE(failed_while_up) << failed << " sends failed";
      EXPECT_TRUE(sound_all_sent);
      ASSERT_NO_FATAL_FAILURE(Expect_Sound_Peer_Served(bench, 1, sound_sent));
      const std::string key = std::to_string(int(kind)) + "_" + std::to_string(int(pace));
      RecordProperty("sent_" + key, int(sent));
      RecordProperty("longest_send_ms_" + key, int(longest_ms));
      RecordProperty("phase_ms_" + key, int(Since_Ms(phase)));
    }
  }
}

// Sends records to `connection` (at most 200, for at most `limit_ms`) until its stream
// holds half its queue limit queued or a send fails; the records sent. Half the limit is
// far more than the socket and its peer take, and far enough below the limit that no
// sender waits for room (one that found no room within the owner's total would end the
// stream, which then holds nothing).
uint32_t Fill_Stream(StreamBench& bench, ConnectionClass* connection, int64_t limit_ms) {
  TCPPacketHandlerClass* stream = Stream_Of(connection);
  const auto start = Clock::now();
  uint32_t sent = 0;
  for (uint32_t i = 0; i < 200 && Since_Ms(start) < limit_ms; ++i) {
    if (stream->Get_Queued_Output() >= TCP_STREAM_OUTPUT_LIMIT / 2) break;
    if (!Send_Test_Record(connection, i)) break;
    ++sent;
    if (i % 20 == 0) bench.Manager->Service(nullptr, nullptr, 0, 0);
  }
  return sent;
}

// For a stream whose peer reads nothing: sends records until its socket takes no more
// and some stay queued behind the send in flight, which then cannot end; whether it got
// there (bounded). A stream's thread (or worker) takes the whole queue as its next send
// when the one before has gone, so records seen queued before that send met the full
// socket may still leave the queue; once the socket is full nothing leaves it again.
// The records sent are numbered on from `serial`. Records go one batch at a time, while
// none is queued, so the stream's queue stays far below its limit (a sender meeting that
// limit would wait the owner's total and end the stream).
bool Queue_Behind_Full_Socket(ConnectionClass* connection, uint32_t& serial) {
  TCPPacketHandlerClass* stream = Stream_Of(connection);
  if (stream == nullptr) return false;
  return test_wait::Until(
      [&] {
        if (stream->Is_Disconnected()) return false;
        const bool queued = stream->Get_Queued_Output() > 0;
        pollfd entry{stream->Get_Socket(), POLLOUT, 0};
        const bool full = entry.fd >= 0 && poll(&entry, 1, 0) == 0;
        if (queued && full) return true;
        // Nothing queued: the socket took the last send whole, or is about to meet its
        // end with it; more records go behind it.
        for (int i = 0; i < 20 && !queued && stream->Get_Queued_Output() == 0; ++i) {
          Send_Test_Record(connection, serial++);
        }
        return false;
      },
      test_wait::THREAD_EVENT);
}

bool Is_Trickling(Pace pace) { return pace == Pace::EVERY_HALF_SECOND || pace == Pace::EVERY_SECOND; }

// The bytes `connection`'s socket holds that its peer has not taken (sent or not), or -1.
int Unacknowledged_Bytes(ConnectionClass* connection) {
  TCPPacketHandlerClass* stream = Stream_Of(connection);
  int held = -1;
  if (stream == nullptr || stream->Get_Socket() < 0 || ioctl(stream->Get_Socket(), SIOCOUTQ, &held) != 0) return -1;
  return held;
}

// For a stream to a trickling peer (added with TRICKLE_SEND_BUFFER): sends records until
// its socket holds at least TRICKLE_HELD bytes the peer has not taken and records queue
// behind them; whether it got there. A stream of an unthreaded listener is written only
// by its owner's calls (here, sends and Service): it is filled to TRICKLE_HELD only, as
// what its owner cannot write at once waits for its next Service.
bool Fill_Trickling_Stream(StreamBench& bench, ConnectionClass* connection) {
  TCPPacketHandlerClass* stream = Stream_Of(connection);
  if (stream == nullptr) return false;
  const bool owner_writes = bench.Kind == StreamKind::UNTHREADED_EVENT_ACCEPTED;
  const auto start = Clock::now();
  for (uint32_t i = 0; i < 4000 && Since_Ms(start) < test_wait::THREAD_EVENT.count(); ++i) {
    if (Unacknowledged_Bytes(connection) >= TRICKLE_HELD && (owner_writes || stream->Get_Queued_Output() > 0)) {
      return true;
    }
    if (!Send_Test_Record(connection, i)) return false;
    if (i % 20 == 0) bench.Manager->Service(nullptr, nullptr, 0, 0);
  }
  return false;
}

// Deleting a stream whose peer is slow returns within the owner's wait total however
// the peer reads, and the sound peer beside it is served before and after.
TEST_F(StreamPeerPaceTest, DeletingAStreamToASlowPeerReturnsWithinTheTotal) {
  for (StreamKind kind : KINDS) {
    for (Pace pace : SLOW_PACES) {
      SCOPED_TRACE(std::string(Kind_Name(kind)) + ", the peer " + Pace_Name(pace));
      StreamBench bench(kind);
      ASSERT_TRUE(bench.Start());
      ConnectionClass* slow = bench.Add_Stream(pace, Is_Trickling(pace) ? TRICKLE_SEND_BUFFER : SMALL_SEND_BUFFER);
      ASSERT_NE(slow, nullptr);
      ConnectionClass* sound = bench.Add_Stream(Pace::SOUND);
      ASSERT_NE(sound, nullptr);
      bench.Peer(0).Start();
      bench.Peer(1).Start();
      if (Is_Trickling(pace)) {
        ASSERT_TRUE(Fill_Trickling_Stream(bench, slow)) << Unacknowledged_Bytes(slow) << " bytes held";
      } else {
        Fill_Stream(bench, slow, 1500);
        // A peer that stops reading leaves a queuing stream up, holding what it cannot
        // send (an unthreaded stream's sender waits for the socket, and ends the stream
        // at the owner's total).
        if (pace == Pace::STOPS && kind != StreamKind::UNTHREADED_EVENT_ACCEPTED) {
          ASSERT_FALSE(Stream_Of(slow)->Is_Disconnected());
        }
      }
      uint32_t sound_sent = 0;
      bool sound_all_sent = true;
      for (; sound_sent < 20; ++sound_sent) sound_all_sent = Send_Test_Record(sound, sound_sent) && sound_all_sent;
      // Timed on this thread: even unbounded, the call ends with the peer's pace (tens of
      // seconds), so nothing is left running when the test goes on.
      const auto start = Clock::now();
      bench.Manager->Delete_Connection(slow);
      const int64_t took_ms = Since_Ms(start);
      EXPECT_LT(took_ms, CALL_BOUND.count()) << "Delete_Connection";
      RecordProperty("delete_ms_" + std::to_string(int(kind)) + "_" + std::to_string(int(pace)), int(took_ms));
      for (; sound_sent < 40; ++sound_sent) sound_all_sent = Send_Test_Record(sound, sound_sent) && sound_all_sent;
      EXPECT_TRUE(sound_all_sent);
      ASSERT_NO_FATAL_FAILURE(Expect_Sound_Peer_Served(bench, 1, sound_sent));
    }
  }
}

// Stop of several streams whose peers are slow waits the owner's total once in all, not
// once per stream; so does the manager's destructor.
TEST_F(StreamPeerPaceTest, StopOfSeveralStreamsToSlowPeersReturnsWithinOneTotal) {
  constexpr Pace PACES[] = {Pace::EVERY_HALF_SECOND, Pace::EVERY_SECOND, Pace::STOPS, Pace::EVERY_HALF_SECOND,
                            Pace::EVERY_SECOND};
  for (bool destroy : {false, true}) {
    for (StreamKind kind : KINDS) {
      SCOPED_TRACE(std::string(Kind_Name(kind)) + ", " + Stop_Name(destroy));
      StreamBench bench(kind);
      ASSERT_TRUE(bench.Start());
      std::vector<ConnectionClass*> streams;
      for (Pace pace : PACES) {
        streams.push_back(bench.Add_Stream(pace, Is_Trickling(pace) ? TRICKLE_SEND_BUFFER : SMALL_SEND_BUFFER));
        ASSERT_NE(streams.back(), nullptr);
      }
      for (size_t i = 0; i < streams.size(); ++i) bench.Peer(i).Start();
      for (size_t i = 0; i < streams.size(); ++i) {
        if (Is_Trickling(PACES[i])) {
          ASSERT_TRUE(Fill_Trickling_Stream(bench, streams[i])) << i << ": " << Unacknowledged_Bytes(streams[i]);
        } else {
          Fill_Stream(bench, streams[i], 1000);
          if (PACES[i] == Pace::STOPS && kind != StreamKind::UNTHREADED_EVENT_ACCEPTED) {
            ASSERT_FALSE(Stream_Of(streams[i])->Is_Disconnected()) << i;
          }
        }
      }
      const int64_t took_ms = Stop_Or_Destroy(bench, destroy);
      EXPECT_LT(took_ms, CALL_BOUND.count()) << Stop_Name(destroy);
      RecordProperty(std::string("stop_ms_") + std::to_string(int(kind)) + (destroy ? "_destroy" : ""),
                     int(took_ms));
    }
  }
}

// Stop and the destructor wait the owner's total once for all the streams they close,
// not once per stream: many event-mode streams whose peers have stopped reading, each
// with records queued (the drain of each would wait the whole total on its own). Once
// the total has passed, the streams left drop what they hold at once.
TEST_F(StreamPeerPaceTest, StopOfManyStreamsToStoppedPeersWaitsTheTotalOnce) {
  // 36 drains of TEST_TOTAL_MS (0.6 s) one after another: over 21 s, twice the bound
  // in any build (waiting, which load and the sanitizers do not shorten); the total
  // once: 0.6 s and the closes (1.6 s seen loaded), a sixth of it, leaving room for
  // the closes' work under the sanitizers at load.
  constexpr size_t STREAMS = 36;
  constexpr Ms ONCE_BOUND{10000};
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(Stop_Name(destroy));
    StreamBench bench(StreamKind::THREADED_EVENT_CONNECTOR);
    ASSERT_TRUE(bench.Start());
    std::vector<ConnectionClass*> streams;
    for (size_t i = 0; i < STREAMS; ++i) {
      streams.push_back(bench.Add_Stream(Pace::STOPS));
      ASSERT_NE(streams.back(), nullptr);
    }
    for (ConnectionClass* stream : streams) {
      uint32_t serial = Fill_Stream(bench, stream, 1000);
      ASSERT_TRUE(Queue_Behind_Full_Socket(stream, serial)) << Stream_Of(stream)->Get_Queued_Output();
    }
    const int64_t took_ms = Stop_Or_Destroy(bench, destroy);
    EXPECT_LT(took_ms, ONCE_BOUND.count()) << Stop_Name(destroy);
    RecordProperty(std::string("many_stop_ms") + (destroy ? "_destroy" : ""), int(took_ms));
  }
}

// A stream whose peer departs (by close or by reset) while records are queued behind its
// write: once the stream has ended what it held queued can never leave, so it no longer
// counts against the process's total (before the owner deletes it, 20 s later at the
// purge), and nothing of it is pending, so the owner's Delete_Connection does not keep
// it on the delete-pending list (counted against the connections total) for minutes.
// An unthreaded event-mode stream queues nothing.
TEST_F(StreamPeerPaceTest, AStreamWhosePeerDepartedMidWriteHoldsNothingQueuedOrPending) {
  for (StreamKind kind :
       {StreamKind::COMPLETION_ACCEPTED, StreamKind::COMPLETION_CONNECTOR, StreamKind::THREADED_EVENT_CONNECTOR}) {
    for (Pace pace : {Pace::CLOSES, Pace::RESETS}) {
      SCOPED_TRACE(std::string(Kind_Name(kind)) + ", the peer " + Pace_Name(pace));
      StreamBench bench(kind);
      ASSERT_TRUE(bench.Start());
      ConnectionClass* gone = bench.Add_Stream(pace);
      ASSERT_NE(gone, nullptr);
      TCPPacketHandlerClass* stream = Stream_Of(gone);
      ASSERT_NE(stream, nullptr);
      // Records queue behind a write the peer's 4 KB buffer holds up (the peer reads
      // nothing yet, so once the socket is full it stays full).
      uint32_t serial = 0;
      ASSERT_TRUE(Queue_Behind_Full_Socket(gone, serial)) << stream->Get_Queued_Output();
      bench.Peer(0).Start();
      // The stream ends on the peer's departure (a send meanwhile finds it ended).
      ASSERT_TRUE(test_wait::Until(
          [&] {
            bench.Manager->Service(nullptr, nullptr, 0, 0);
            if (!stream->Is_Disconnected()) Send_Test_Record(gone, serial++);
            return stream->Is_Disconnected();
          },
          test_wait::THREAD_EVENT));
      // A write armed when the stream ended completes (with the peer's reset) at once. No
      // Service meanwhile: its purge would delete the connection, and its queue with it.
      EXPECT_TRUE(test_wait::Until([&] { return TCPPacketHandlerClass::Get_Output_Total() == 0; },
                                   test_wait::THREAD_EVENT))
          << TCPPacketHandlerClass::Get_Output_Total() << " bytes still counted";
      bench.Manager->Delete_Connection(gone);
      // A write armed when the stream ended completes (with the peer's reset) at once; a
      // connection kept meanwhile stays on the list for two minutes.
      EXPECT_TRUE(test_wait::Until(
          [&] {
            bench.Manager->Service(nullptr, nullptr, 0, 0);
            return bench.Manager->Get_Delete_Pending().empty();
          },
          test_wait::THREAD_EVENT));
      EXPECT_EQ(TCPPacketHandlerClass::Get_Output_Total(), 0u);
    }
  }
}

}  // namespace stream_peer_pace_test
