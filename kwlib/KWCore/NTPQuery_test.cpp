#include "KWCore/NTPQuery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Resolver.h"
#include "testing/TestDeadlines.h"

namespace {

using Packet = std::vector<uint8_t>;

// A time server on 127.0.0.1: answers each request with the next scripted answer (an
// empty answer: none is sent) and records the requests.
class NTPResponder {
 public:
  // Binds to port 0 so that the kernel picks a free port, then reads the choice back with
  // getsockname. On failure the thread is not started and Port stays 0.
  explicit NTPResponder(std::vector<Packet> answers) : Answers(std::move(answers)) {
    Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "responder socket";
      return;
    }
    Port = ntohs(address.sin_port);
    // Started last, once the socket is bound and Port is set. A request that arrives before the
    // first poll waits in the socket's queue.
    Thread = std::thread([this] { Serve(); });
  }
  ~NTPResponder() {
    // Stop, join, close, in this order: closing first would leave Serve polling a descriptor that
    // is closed or already reused.
    Stop = true;
    if (Thread.joinable()) Thread.join();
    if (Fd >= 0) close(Fd);
  }
  uint16_t Get_Port() const { return Port; }
  // Returns a copy made under the lock, since Serve may still be appending.
  std::vector<Packet> Requests() {
    std::lock_guard<std::mutex> lock(Lock);
    return Received;
  }

 private:
  void Serve() {
    size_t next = 0;
    while (!Stop) {
      pollfd entry{Fd, POLLIN, 0};
      // The 20 ms timeout bounds how long a set Stop flag can go unnoticed while no request
      // arrives.
      if (poll(&entry, 1, 20) <= 0) continue;
      uint8_t buffer[512];
      sockaddr_in from{};
      socklen_t from_length = sizeof(from);
      ssize_t received = recvfrom(Fd, buffer, sizeof(buffer), 0,
                                  reinterpret_cast<sockaddr*>(&from), &from_length);
      if (received < 0) continue;
      {
        // Recorded before the answer goes out, so a client that has its answer can count on its
        // request being in the list.
        std::lock_guard<std::mutex> lock(Lock);
        Received.emplace_back(buffer, buffer + received);
      }
      if (next < Answers.size() && !Answers[next].empty()) {
        sendto(Fd, Answers[next].data(), Answers[next].size(), 0,
               reinterpret_cast<sockaddr*>(&from), from_length);
      }
      // Advances even when nothing was sent, so an empty answer uses up its turn. Requests beyond
      // the script are recorded but get no answer.
      ++next;
    }
  }

  std::vector<Packet> Answers;
  int Fd = -1;
  uint16_t Port = 0;
  std::atomic<bool> Stop{false};
  std::mutex Lock;
  std::vector<Packet> Received;
  std::thread Thread;
};

// A server answer with the given transmit timestamp (seconds, fraction).
Packet NTP_Answer(uint32_t seconds, uint32_t fraction) {
  Packet answer(48, 0);
  // 0x24 is leap 0, version 4, mode 4 (server); the next byte is stratum 2.
  answer[0] = 0x24;
  answer[1] = 2;
  for (int i = 0; i < 4; ++i) {
    // Big-endian: i = 0 shifts by 24 and stores the top byte, i = 3 shifts by 0 and stores the
    // lowest.
    answer[40 + i] = uint8_t(seconds >> (24 - 8 * i));
    answer[44 + i] = uint8_t(fraction >> (24 - 8 * i));
  }
  return answer;
}

// Installs itself as the resolver for its lifetime and puts the earlier one back when destroyed.
// Asked has no lock: the query's thread fills it, and the test reads it only after waiting for
// that thread.
class NoNamesResolver : public ResolverInterface {
 public:
  NoNamesResolver() : Previous(Set_Resolver(this)) {}
  ~NoNamesResolver() override { Set_Resolver(Previous); }
  bool Resolve_IPv4(const std::string& host, std::vector<uint32_t>& addresses) override {
    Asked.push_back(host);
    if (host != "127.0.0.1") return false;
    addresses.push_back(htonl(INADDR_LOOPBACK));
    return true;
  }
  std::vector<std::string> Asked;

 private:
  ResolverInterface* Previous;
};

void Run_Query(NTPQueryThread& query) {
  // Set before Start: set afterwards, it could overwrite the clear from a Run that had already
  // finished and stay at 1.
  query.Set_Busy(true);
  ASSERT_TRUE(query.Start(0));
  query.Wait_For_Exit();
}

TEST(NTPQueryTest, RequestsAndServerTimeByteForByte) {
  NoNamesResolver resolver;
  // The two answers differ so that their roles can be told apart: the first timestamp must come
  // back inside the second request, and only the second gives the server time.
  NTPResponder responder({NTP_Answer(0x01020304u, 0xA0B0C0D0u), NTP_Answer(3908988800u, 7)});
  NTPQueryThread query;
  EXPECT_EQ(query.Get_Busy(), 0);
  ASSERT_TRUE(query.Set_Server("127.0.0.1", responder.Get_Port()));
  const KWTimeType before = Get_Current_Time();
  Run_Query(query);

  EXPECT_EQ(query.Get_Busy(), 0);
  EXPECT_EQ(query.Get_Server_Time(), 135516128u);
  EXPECT_FALSE(query.Get_Local_Time() < before);
  const std::vector<Packet> requests = responder.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Comparing whole packets also checks that the bytes not set here were sent as zero.
  Packet first(48, 0);
  first[0] = 0xE3;
  first[2] = 4;
  EXPECT_EQ(requests[0], first);
  Packet second = first;
  second[3] = 0xFA;
  const uint8_t one[4] = {0x00, 0x01, 0x00, 0x00};
  memcpy(&second[4], one, 4);
  memcpy(&second[8], one, 4);
  // The first answer's 0x01020304 and 0xA0B0C0D0 as they stand on the wire.
  const uint8_t transmit[8] = {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  memcpy(&second[16], transmit, 8);
  memcpy(&second[24], transmit, 8);
  EXPECT_EQ(requests[1], second);
}

// The owner polls the busy flag instead of waiting for the thread: once it reads 0 the
// results are complete (a race detector sees the flag publish them).
TEST(NTPQueryTest, BusyFlagPublishesTheResults) {
  NoNamesResolver resolver;
  NTPResponder responder({NTP_Answer(5, 0), NTP_Answer(3908988800u, 7)});
  NTPQueryThread query;
  ASSERT_TRUE(query.Set_Server("127.0.0.1", responder.Get_Port()));
  const KWTimeType before = Get_Current_Time();
  query.Set_Busy(true);
  ASSERT_TRUE(query.Start(0));
  ASSERT_TRUE(test_wait::Until([&] { return query.Get_Busy() == 0; }, test_wait::THREAD_EVENT));
  EXPECT_EQ(query.Get_Server_Time(), 135516128u);
  EXPECT_FALSE(query.Get_Local_Time() < before);
  // Waits only after the reads, so that the flag alone, not the thread's exit, has to make the
  // results visible.
  query.Wait_For_Exit();
}

TEST(NTPQueryTest, ServerTimeFormulaWrapsTo32Bits) {
  struct Case {
    uint32_t Seconds;
    uint64_t Expected;
  };
  // The first case passes 2^32 and wraps, zero seconds gives the bare offset, and the largest
  // value wraps to the offset minus 1. The 64-bit Expected also checks that the high half stays 0.
  for (const Case& c : {Case{3908988800u, 135516128u}, Case{0u, 521494624u},
                        Case{0xFFFFFFFFu, 521494623u}}) {
    Packet answer = NTP_Answer(c.Seconds, 0);
    uint8_t raw[48];
    memcpy(raw, answer.data(), 48);
    EXPECT_EQ(NTPQueryThread::Server_Time_From_Answer(raw), c.Expected) << c.Seconds;
  }
}

TEST(NTPQueryTest, ShortOrLongAnswersLeaveTheTimes) {
  NoNamesResolver resolver;
  // Five seconds would become 521494629 if the answer were accepted, so a wrongly taken answer
  // cannot pass for the initial 0.
  Packet short_answer = NTP_Answer(5, 0);
  short_answer.resize(47);
  Packet long_answer = NTP_Answer(5, 0);
  long_answer.push_back(0);
  const std::vector<std::vector<Packet>> scripts = {
      {short_answer},
      {long_answer},
      {NTP_Answer(5, 0), short_answer},
  };
  for (const auto& script : scripts) {
    NTPResponder responder(script);
    NTPQueryThread query;
    query.Set_Server("127.0.0.1", responder.Get_Port());
    Run_Query(query);
    EXPECT_EQ(query.Get_Server_Time(), 0u);
    EXPECT_EQ(query.Get_Local_Time(), KW_TIME_ZERO);
    EXPECT_EQ(query.Get_Busy(), 0);
    // One request when the first answer is bad, two when only the second is: a failed first
    // exchange must not lead to a second request.
    EXPECT_EQ(responder.Requests().size(), script.size());
  }
}

TEST(NTPQueryTest, SilentServerEndsAfterTheReceiveTimeout) {
  NoNamesResolver resolver;
  // The only scripted answer is empty, so the request arrives but the client hears nothing.
  NTPResponder responder({Packet{}});
  NTPQueryThread query;
  query.Set_Server("127.0.0.1", responder.Get_Port());
  const auto start = std::chrono::steady_clock::now();
  Run_Query(query);
  // Checked below against 5000 - 100 = 4900 ms, which leaves some slack between the two clocks.
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(query.Get_Server_Time(), 0u);
  EXPECT_EQ(query.Get_Busy(), 0);
  // The receive ends by its own timeout (the kernel's clock; no upper bound is asserted).
  EXPECT_GE(waited, std::chrono::milliseconds(NTPQueryThread::RECEIVE_TIMEOUT_MS - 100));
}

TEST(NTPQueryTest, UnresolvedNameAndDefaultServerSendNothing) {
  NoNamesResolver resolver;
  NTPQueryThread query;
  query.Set_Server("time.invalid", 123);
  Run_Query(query);
  EXPECT_EQ(query.Get_Server_Time(), 0u);
  EXPECT_EQ(query.Get_Busy(), 0);
  query.Set_Server("", 123);
  // Starts the same object again, which is possible here because Run_Query has already waited for
  // the first thread to exit.
  Run_Query(query);
  // One lookup for each run; both fail, so Run never gets as far as making a socket.
  ASSERT_EQ(resolver.Asked.size(), 2u);
  EXPECT_EQ(resolver.Asked[0], "time.invalid");
  EXPECT_EQ(resolver.Asked[1], "pool.ntp.org");
  EXPECT_EQ(query.Get_Server_Time(), 0u);
}

}  // namespace
