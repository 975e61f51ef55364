// What the networking headers let any thread call, called from many threads at once: the
// traffic meter's counters bumped while its owner updates and connections hold entries,
// and datagrams sent through the one send function from many threads.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "KWNet/DatagramSend.h"
#include "KWNet/TrafficMeter.h"
#include "testing/KWLive/testdata/SampleRecorder.h"
#include "testing/KWNet/NetTestSupport.h"
#include "testing/TestDeadlines.h"

namespace {

// Counting threads, a thread that holds and releases entries and reads the meter, and the
// owner's updates, all at once: not one datagram is lost from the totals, the entries'
// packet counts or the bytes the updates record plus those still in the entries.
TEST(NetAnyThread, TrafficCountedFromManyThreadsWhileTheOwnerUpdatesAddsUpExactly) {
  SampleRecorder recorder;
  TrafficMeterClass meter;
  constexpr int COUNTERS = 4;
  constexpr int ADDRESSES = 16;  // per counting thread
  constexpr int DATAGRAMS = 3200;  // per counting thread, a whole number per address
  const auto address_of = [](int thread, int i) {
    return IPAddressClass(0x0A000000u + uint32_t(thread), uint16_t(1000 + i % ADDRESSES));
  };
  std::latch ready(COUNTERS + 2);
  std::atomic<int> counting{COUNTERS};
  uint64_t expected_in = 0;
  uint64_t expected_out = 0;
  for (int i = 0; i < DATAGRAMS; ++i) {
    expected_in += (i % 7) + TRAFFIC_METER_HEADER_BYTES;
    expected_out += (i % 5) + TRAFFIC_METER_HEADER_BYTES;
  }
  std::atomic<int> holder_faults{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < COUNTERS; ++t) {
      threads.emplace_back([&, t] {
        ready.arrive_and_wait();
        for (int i = 0; i < DATAGRAMS; ++i) {
          meter.Count_Received(address_of(t, i), uint32_t(i % 7));
          meter.Count_Sent(address_of(t, i), uint32_t(i % 5));
        }
        counting.fetch_sub(1);
      });
    }
    // A connection's hold and release of its peer's entry, and the readers of the meter.
    threads.emplace_back([&] {
      ready.arrive_and_wait();
      const IPAddressClass peer(0x0B000001u, 7);
      while (counting.load() > 0) {
        meter.Hold_Entry(peer, 0);
        TrafficMeterEntry entry;
        if (!meter.Get_Entry(peer, entry) || entry.Holds != 1) holder_faults.fetch_add(1);
        meter.Release_Entry(peer);
        (void)meter.Get_In_Rate(nullptr);
        (void)meter.Get_Out_Rate(&peer);
        (void)meter.Get_Packets_In(&peer);
        if (meter.Get_Entry_Count() > size_t(COUNTERS * ADDRESSES + 1)) holder_faults.fetch_add(1);
      }
    });
    // The owner: a full interval of its own clock passes each time another 500 datagrams
    // came in, so at most 25 intervals pass and no entry is idle for 30 s.
    threads.emplace_back([&] {
      ready.arrive_and_wait();
      uint64_t now = 0;
      uint32_t counted = 0;
      while (counting.load() > 0) {
        if (meter.Get_Total_Packets_In() < counted + 500) {
          std::this_thread::yield();
          continue;
        }
        counted += 500;
        now += TRAFFIC_METER_INTERVAL_MS + 1;
        meter.Update(KWTimeType::From_UInt64(now));
      }
    });
  }
  EXPECT_EQ(holder_faults.load(), 0);
  EXPECT_EQ(meter.Get_Total_Packets_In(), uint32_t(COUNTERS * DATAGRAMS));
  EXPECT_EQ(meter.Get_Total_Packets_Out(), uint32_t(COUNTERS * DATAGRAMS));
  EXPECT_EQ(meter.Get_Total_Bytes_In(), uint32_t(COUNTERS * expected_in));
  EXPECT_EQ(meter.Get_Total_Bytes_Out(), uint32_t(COUNTERS * expected_out));
  EXPECT_EQ(meter.Get_Unmetered_Packet_Count(), 0u);
  uint64_t recorded_in = 0;
  uint64_t recorded_out = 0;
  {
    std::lock_guard<std::mutex> lock(recorder.Lock);
    for (const auto& [name, value] : recorder.Values) {
      if (name == TRAFFIC_METRIC_BYTES_IN) recorded_in += uint64_t(value);
      if (name == TRAFFIC_METRIC_BYTES_OUT) recorded_out += uint64_t(value);
    }
  }
  uint64_t left_in = 0;
  uint64_t left_out = 0;
  for (int t = 0; t < COUNTERS; ++t) {
    for (int a = 0; a < ADDRESSES; ++a) {
      TrafficMeterEntry entry;
      ASSERT_TRUE(meter.Get_Entry(address_of(t, a), entry)) << t << "/" << a;
      EXPECT_EQ(entry.PacketsIn, uint32_t(DATAGRAMS / ADDRESSES)) << t << "/" << a;
      EXPECT_EQ(entry.PacketsOut, uint32_t(DATAGRAMS / ADDRESSES)) << t << "/" << a;
      EXPECT_EQ(entry.Holds, 0u);
      left_in += entry.BytesIn;
      left_out += entry.BytesOut;
    }
  }
  EXPECT_EQ(recorded_in + left_in, COUNTERS * expected_in);
  EXPECT_EQ(recorded_out + left_out, COUNTERS * expected_out);
}

// The guard lets through 127.0.0.1 but one refused port.
uint16_t g_refused_port = 0;
bool Refuse_One_Port(const sockaddr_in& destination) {
  return net_test::Loopback_Only(destination) && ntohs(destination.sin_port) != g_refused_port;
}

// Senders on many threads at once, each through its own socket or one shared socket: every
// datagram to the receiver arrives whole and once, and every one to the refused port is
// refused with EPERM on the thread that sent it, whatever the others' errno.
TEST(NetAnyThread, DatagramsSentFromManyThreadsArriveWholeOrAreRefusedOnTheirOwnThread) {
  const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof to;
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length), 0);
  g_refused_port = uint16_t(ntohs(to.sin_port) + 1);
  sockaddr_in refused = to;
  refused.sin_port = htons(g_refused_port);
  const DatagramSendGuard previous = Set_Datagram_Send_Guard(&Refuse_One_Port);
  const int shared = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(shared, 0);

  constexpr int SENDERS = 8;
  constexpr int DATAGRAMS = 200;  // per sender
  std::vector<std::atomic<int>> received(size_t(SENDERS * DATAGRAMS));
  std::atomic<int> arrived{0};
  std::atomic<int> malformed{0};
  std::vector<std::atomic<int>> arrived_of(SENDERS);
  std::atomic<bool> senders_done{false};
  std::jthread reader([&] {
    char buffer[256];
    while (arrived.load() < SENDERS * DATAGRAMS) {
      timeval wait{1, 0};
      setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const ssize_t got = recv(receiver, buffer, sizeof buffer - 1, 0);
      if (got < 0) {
        if ((errno == EAGAIN || errno == EINTR) && !senders_done.load()) continue;
        return;
      }
      buffer[got] = '\0';
      int sender = -1;
      int index = -1;
      char tail[64] = {};
      // "<sender>:<index>:" and the sender's fill up to the datagram's length
      if (std::sscanf(buffer, "%d:%d:%63s", &sender, &index, tail) != 3 || sender < 0 || sender >= SENDERS ||
          index < 0 || index >= DATAGRAMS || std::string(tail) != std::string(size_t(10 + sender), char('a' + sender))) {
        malformed.fetch_add(1);
      } else {
        received[size_t(sender * DATAGRAMS + index)].fetch_add(1);
        arrived_of[size_t(sender)].fetch_add(1);
      }
      arrived.fetch_add(1);
    }
  });
  std::atomic<int> wrong_results{0};
  std::latch ready(SENDERS);
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < SENDERS; ++s) {
      senders.emplace_back([&, s] {
        const int own = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int fd = s % 2 == 0 ? own : shared;
        ready.arrive_and_wait();
        for (int i = 0; i < DATAGRAMS; ++i) {
          const std::string text =
              std::to_string(s) + ":" + std::to_string(i) + ":" + std::string(size_t(10 + s), char('a' + s));
          errno = 0;
          if (Send_Datagram(fd, text.data(), int32_t(text.size()), 0, refused) != -1 || errno != EPERM) {
            wrong_results.fetch_add(1);
          }
          if (Send_Datagram(fd, text.data(), int32_t(text.size()), 0, to) != int32_t(text.size())) {
            wrong_results.fetch_add(1);
          }
          // One datagram of each sender in flight: the receiver's buffer never overflows.
          if (!test_wait::Until([&] { return arrived_of[size_t(s)].load() >= i + 1 || malformed.load() > 0; },
                                test_wait::THREAD_EVENT)) {
            wrong_results.fetch_add(1);
            break;
          }
        }
        if (own >= 0) close(own);
      });
    }
  }
  senders_done = true;
  reader.join();
  Set_Datagram_Send_Guard(previous);
  close(shared);
  close(receiver);
  EXPECT_EQ(wrong_results.load(), 0);
  EXPECT_EQ(malformed.load(), 0);
  int wrong = 0;
  for (const auto& count : received) wrong += count.load() != 1;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
