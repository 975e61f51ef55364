#include "KWLive/IPCSystem.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KWDebug/LogManager.h"
#include "testing/KWDebug/helpers/LogCapture.h"
#include <log4cxx/logmanager.h>
#include "KWLive/Container.h"
#include "KWLive/LibraryMessages.h"
#include "KWLive/MsgID.h"
#include "KWLive/SegmentedBuffer.h"
#include "testing/KWLive/helpers/IPCPeerProcess.h"
#include "testing/KWLive/helpers/IPCTestMessages.h"
#include "platform/NamedObjects.h"
#include "testing/AssertRecorder.h"
#if !defined(KW_SYSTEM_ALLOCATOR)
#include "testing/PeakMemory.h"
#endif
#include "testing/ScopedRuntimeFolder.h"
#include "testing/SyscallCount.h"
#include "testing/TestDeadlines.h"

namespace {

using namespace std::chrono_literals;

constexpr char HEADER_ASSERT[] = "et.getError()==KW::KWLiveErrStrHandler::KWLIVE_NOT_ENOUGH_DATA";
constexpr char HASH_ASSERT[] =
    "hmsg->ProtocolHash == KW::Get_Protocol_Hash_Up_To_Msg(KW::MsgID::LAST_KWLIB_MESSAGE)";
constexpr char EXPECTED_PID_ASSERT[] =
    "chan.ExpectedPID == 0 || chan.ExpectedPID == hmsg->Get_PID()";
constexpr char STALL_ASSERT[] =
    "chan.ReceiveStream completes within the incomplete-container time-out";
constexpr char RING_ASSERT[] = "the shared-memory ring's header is consistent";

// What one side received, in arrival order.
struct Inbox {
  std::vector<int32_t> Values;
  uint32_t Bad = 0;
  uint32_t Hellos = 0;

  size_t Count() const { return Values.size() + Bad + Hellos; }
  // The peer's answer format: "got <n> <first> <last> <in order> <bad>".
  std::string Summary() const {
    bool in_order = true;
    for (size_t i = 1; i < Values.size(); ++i) in_order &= Values[i] == Values[i - 1] + 1;
    std::string text = "got " + std::to_string(Values.size());
    text += Values.empty() ? " - -" : " " + std::to_string(Values.front()) + " " +
                                          std::to_string(Values.back());
    return text + (in_order ? " 1 " : " 0 ") + std::to_string(Bad + Hellos);
  }
};

// How long the peer's "recv" waits for messages that are on their way.
const std::string PEER_RECEIVE_MS = std::to_string(test_wait::PROCESS_EVENT_MS);

std::string Got(int32_t first, int32_t count) {
  return "got " + std::to_string(count) + " " + std::to_string(first) + " " +
         std::to_string(first + count - 1) + " 1 0";
}

class IPCSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Folder.Path().empty());
    Name = NameRefClass(Unique("Chan"));
  }

  // Instance locks stay taken (and cached) for the life of the process, while each test
  // has a runtime folder of its own: every run of a test names its own channels.
  static std::string Unique(const char* base) {
    static int run = 0;
    return std::string(base) + std::to_string(getpid()) + "_" + std::to_string(++run) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void Pump(IPCSystemClass& system, Inbox& inbox) {
    while (RefCountPtr<BaseMessage> message = system.Get_Next_Message(Name)) {
      int32_t value = 0;
      if (message->Get_Msg_ID()->Get_Id() == KW::MsgID::IPC_HELLO_MESSAGE) {
        ++inbox.Hellos;
      } else if (Check_IPC_Test_Message(message.Get(), &value)) {
        inbox.Values.push_back(value);
      } else {
        ++inbox.Bad;
      }
    }
  }
  void Pump() { Pump(System, Received); }

  // Pumps until the channel has heard a hello (RemotePID set) or a time passes.
  uint32_t Wait_For_Remote_PID() {
    const auto end = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
    while (std::chrono::steady_clock::now() < end) {
      Pump();
      const IPCChannelClass* channel = System.Find_Channel(Name);
      if (channel == nullptr) return 0;
      if (channel->RemotePID != 0) return channel->RemotePID;
      std::this_thread::sleep_for(1ms);
    }
    return 0;
  }

  // Pumps until `count` messages have arrived, the channel is gone, or a time passes.
  void Receive(size_t count, std::chrono::milliseconds limit = test_wait::PROCESS_EVENT) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Received.Count() < count && std::chrono::steady_clock::now() < end &&
           System.Is_Channel_Open(Name)) {
      Pump();
      std::this_thread::sleep_for(200us);
    }
  }

  // Both directions at once: the peer sends `count` test messages numbered from 0 and
  // receives ours while we do the same (the first `already_sent` of ours went before).
  // Returns the peer's summary of what it got.
  std::string Exchange(IPCPeerProcess& peer, int32_t count, uint32_t length,
                       int32_t already_sent = 0) {
    if (!peer.Send("exchange " + std::to_string(count) + " " + std::to_string(length))) return "";
    int32_t sent = already_sent;
    auto work = [&] {
      for (int32_t i = 0; i < 64 && sent < count; ++i, ++sent)
        EXPECT_TRUE(System.Send_Message(Name, Make_IPC_Test_Message(sent, length).Get()));
      Pump();
    };
    std::string answer =
        peer.Read_Line_While(work, 3 * test_wait::PROCESS_EVENT).value_or("no answer");
    Receive(size_t(count));
    return answer;
  }

  // Opens the channel here (the first process: first role), then in a peer.
  bool Open_Pair(IPCPeerProcess& peer) {
    if (!System.Open_IPC_Channel(Name)) return false;
    return peer.Ask("open " + Name.Get_String()) == "ok";
  }

  ScopedRuntimeFolder Folder{"kw-ipc"};
  AssertRecorder Asserts;
  IPCSystemClass System;
  NameRefClass Name;
  Inbox Received;
};

bool Path_Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

long Resident_Kilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

bool Is_Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

}  // namespace

// Single process ------------------------------------------------------------------------

TEST_F(IPCSystemTest, OpenRefusesADuplicateAndABadSizeAndARequestedZeroReadsDown) {
  IPCChannelSettingsStruct settings;
  settings.Name = Name;
  settings.Index = 0;
  ASSERT_TRUE(System.Open_Channel(settings));
  const IPCChannelClass* channel = System.Find_Channel(Name);
  ASSERT_NE(channel, nullptr);
  EXPECT_FALSE(channel->ReadsUp) << "a requested index 0 takes the second role";
  EXPECT_EQ(channel->UpName.Get_String(), Name.Get_String() + "_UP");
  EXPECT_EQ(channel->DownName.Get_String(), Name.Get_String() + "_DOWN");
  EXPECT_EQ(channel->Size, IPC_DEFAULT_RING_SIZE);
  EXPECT_EQ(channel->Index, 0);

  settings.Index = 5;
  EXPECT_FALSE(System.Open_Channel(settings));
  EXPECT_FALSE(System.Find_Channel(Name)->ReadsUp) << "the open channel is untouched";

  IPCChannelSettingsStruct bad;
  bad.Name = NameRefClass(Unique("Bad"));
  bad.Index = 1;
  bad.Size = -1;
  EXPECT_FALSE(System.Open_Channel(bad));
  EXPECT_FALSE(System.Is_Channel_Open(bad.Name)) << "a failed open leaves no channel";
  EXPECT_EQ(System.Get_Channel_Count(), 1u);

  // Index 1 reads "_UP"; a 0x2000-byte ring each way in the runtime folder.
  IPCChannelSettingsStruct first;
  first.Name = NameRefClass(Unique("First"));
  first.Index = 1;
  ASSERT_TRUE(System.Open_Channel(first));
  EXPECT_TRUE(System.Find_Channel(first.Name)->ReadsUp);
  struct stat info;
  const std::string up = Get_Named_Object_Path((first.Name.Get_String() + "_UP").c_str(), "shm");
  ASSERT_EQ(stat(up.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0x2000 + 24);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Asserts.Count(), 0u);
}

TEST_F(IPCSystemTest, UnknownNamesAndNullMessagesFailCleanly) {
  EXPECT_FALSE(System.Send_Message(Name, Make_IPC_Test_Message(1, 4).Get()));
  EXPECT_EQ(System.Get_Next_Message(Name), nullptr);
  System.Close_IPC_Channel(Name);
  EXPECT_FALSE(System.Set_Expected_Peer_Process_Id(Name, 7));

  ASSERT_TRUE(System.Open_IPC_Channel(Name));
  EXPECT_FALSE(System.Send_Message(Name, nullptr));
  EXPECT_TRUE(System.Send_Message(Name, Make_IPC_Test_Message(1, 4).Get()));
  System.Close_IPC_Channel(Name);
  EXPECT_FALSE(System.Is_Channel_Open(Name));
  EXPECT_EQ(Asserts.Count(), 0u);
}

TEST_F(IPCSystemTest, ClosingWhileARingMutexIsBusyStillReleasesTheMappings) {
  ASSERT_TRUE(System.Open_IPC_Channel(Name));
  const std::string up_ring = Name.Get_String() + IPC_UP_SUFFIX;
  const std::string up_file = Get_Named_Object_Path(up_ring.c_str(), "shm");
  ASSERT_TRUE(Is_Mapped(up_file));

  std::atomic<int> stage{0};
  std::thread holder([&] {
    KWHandle mutex = Create_Named_Mutex((up_ring + SHARED_MEMORY_RING_MUTEX_SUFFIX).c_str(),
                                        false, nullptr);
    const bool had =
        mutex != nullptr && Wait_For_Named_Mutex(mutex, test_wait::THREAD_EVENT_MS) == WAIT_OBJECT_0;
    stage = had ? 1 : -1;
    while (stage.load() != 2) std::this_thread::sleep_for(1ms);
    if (had) Release_Named_Mutex(mutex);
    if (mutex != nullptr) Close_Named_Mutex(mutex);
  });
  while (stage.load() == 0) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(stage.load(), 1);

  System.Close_IPC_Channel(Name);
  EXPECT_FALSE(System.Is_Channel_Open(Name));
  EXPECT_FALSE(Is_Mapped(up_file)) << "the busy ring's view is unmapped all the same";
  EXPECT_FALSE(Path_Exists(up_file)) << "nobody holds the ring any more";
  stage = 2;
  holder.join();
}

// Two processes ---------------------------------------------------------------------------

TEST_F(IPCSystemTest, EachSideRecordsTheOthersHelloWhichIsNeverDelivered) {
  IPCPeerProcess peer;
  ASSERT_TRUE(peer.Started());
  ASSERT_TRUE(System.Open_IPC_Channel(Name));
  EXPECT_TRUE(System.Find_Channel(Name)->ReadsUp) << "the first process takes the first role";
  // Our hello waits in the ring until the peer opens.
  ASSERT_EQ(peer.Ask("open " + Name.Get_String()), "ok");
  EXPECT_EQ(peer.Ask("role"), "down");

  EXPECT_EQ(Wait_For_Remote_PID(), uint32_t(peer.Get_Pid()));
  EXPECT_EQ(peer.Ask("remote"), std::to_string(getpid()));
  EXPECT_EQ(Received.Count(), 0u);
  EXPECT_EQ(peer.Ask("recv 1 200"), "got 0 - - 1 0") << "the peer is handed no hello either";

  ASSERT_EQ(peer.Ask("send 7 2 16"), "sent 0");
  Receive(2);
  EXPECT_EQ(Received.Summary(), Got(7, 2));
  EXPECT_EQ(Asserts.Count(), 0u);
}

// A message whose estimated decoded memory the receiving side's bound would refuse is
// not sent at all (nothing reaches the ring); one within the bound arrives whole.
TEST_F(IPCSystemTest, AMessageTheReceiverWouldDropForItsMemoryIsNotSent) {
  IPCChannelSettingsStruct settings;
  settings.Name = Name;
  settings.Index = 1;
  ASSERT_TRUE(System.Open_Channel(settings));
  IPCSystemClass peer;
  settings.Index = 0;
  ASSERT_TRUE(peer.Open_Channel(settings));
  ASSERT_EQ(Wait_For_Remote_PID(), uint32_t(getpid()));
  auto ping_of = [](size_t hops) {
    RefCountPtr<KW::UberPingMessage> ping(new KW::UberPingMessage());
    ping->Hops.resize(hops);
    ping->Value = uint32_t(hops);
    return ping;
  };
  struct Case {
    size_t hops;
    bool sent;
  };
  for (const Case test : {Case{20000, false}, Case{600, true}}) {
    SCOPED_TRACE(test.hops);
    RefCountPtr<KW::UberPingMessage> ping = ping_of(test.hops);
    MsgStreamClass wire;
    ping_of(test.hops)->write(wire);
    const uint64_t size = wire.Get_Size() + ContainerHeaderClass::MAXIMUM_SIZE;
    EXPECT_EQ(Estimate_Decoded_Message_Memory(*ping, wire.Get_Size()) >
                  IPC_DECODE_MEMORY_ALLOWANCE + IPC_DECODE_MEMORY_PER_BYTE * size,
              !test.sent);
    const IPCChannelClass* channel = peer.Find_Channel(Name);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(peer.Send_Message(Name, ping.Get()), test.sent);
    if (!test.sent) {
      EXPECT_EQ(peer.Find_Channel(Name)->Send_Stream().Get_Size(), 0u);
      continue;
    }
    RefCountPtr<BaseMessage> got;
    const auto end = std::chrono::steady_clock::now() + test_wait::THREAD_EVENT;
    while (!got && std::chrono::steady_clock::now() < end) {
      peer.Get_Next_Message(Name);
      got = System.Get_Next_Message(Name);
    }
    auto* arrived = dynamic_cast<KW::UberPingMessage*>(got.Get());
    ASSERT_NE(arrived, nullptr);
    EXPECT_EQ(arrived->Value, uint32_t(test.hops));
    EXPECT_GT(arrived->Hops.size(), test.hops);
  }
  EXPECT_EQ(Asserts.Count(), 0u);
}

TEST_F(IPCSystemTest, AHelloWithAnotherProtocolHashIsReportedAndTheChannelGoesOn) {
  IPCPeerProcess peer;
  ASSERT_TRUE(Open_Pair(peer));
  ASSERT_EQ(Wait_For_Remote_PID(), uint32_t(peer.Get_Pid()));

  ASSERT_EQ(peer.Ask("hello 0 0123456789abcdef"), "sent");
  ASSERT_EQ(peer.Ask("send 0 3 10"), "sent 0");
  Receive(3);
  EXPECT_EQ(Received.Summary(), Got(0, 3));
  ASSERT_EQ(Asserts.Count(HASH_ASSERT), 1u);
  EXPECT_FALSE(Asserts.Asserts()[0].Fatal);
  EXPECT_EQ(Asserts.Count(), 1u);
  EXPECT_TRUE(System.Is_Channel_Open(Name));
  EXPECT_TRUE(System.Send_Message(Name, Make_IPC_Test_Message(50, 3).Get()));
  EXPECT_EQ(peer.Ask("recv 1 " + PEER_RECEIVE_MS), Got(50, 1));
}

// Our first thousand go out before the peer reads: past a ring's worth they wait in this
// side's queue, however fast the machine, and still arrive all and in order.
TEST_F(IPCSystemTest, TenThousandMessagesEachWayArriveAllAndInOrder) {
  IPCPeerProcess peer;
  ASSERT_TRUE(Open_Pair(peer));
  constexpr int32_t HEAD_START = 1000;
  for (int32_t i = 0; i < HEAD_START; ++i)
    ASSERT_TRUE(System.Send_Message(Name, Make_IPC_Test_Message(i, 24).Get()));
  ASSERT_GT(System.Get_Pending_Send_Bytes(Name), uint32_t(IPC_DEFAULT_RING_SIZE))
      << "more than a ring's worth waits for the peer";
  EXPECT_EQ(Exchange(peer, 10000, 24, HEAD_START), Got(0, 10000));
  EXPECT_EQ(Received.Summary(), Got(0, 10000));
  EXPECT_EQ(System.Get_Pending_Send_Bytes(Name), 0u);
  EXPECT_EQ(Asserts.Count(), 0u);
}

TEST_F(IPCSystemTest, ContainersLargerThanTheRingAndTheReadChunkPassBothWays) {
  IPCPeerProcess peer;
  ASSERT_TRUE(Open_Pair(peer));
  // 40,000 text bytes: five ring's worth, more than two 16 KB reads.
  EXPECT_EQ(Exchange(peer, 4, 40000), Got(0, 4));
  EXPECT_EQ(Received.Summary(), Got(0, 4));
  EXPECT_EQ(Asserts.Count(), 0u);
}

// The send stream hands out its bytes a buffer segment at a time: a channel whose rings
// are smaller than a segment (opened with a small Size) sends each block cut to the
// ring's size, so containers from one byte to several segments pass both ways, whole and
// in order, with nothing left queued. Sizes at the segment's bound as well: a ring one
// byte short of a segment, one the segment's size, one a byte more.
TEST_F(IPCSystemTest, RingsSmallerThanASendSegmentCarryContainersOfEverySizeBothWays) {
  const uint32_t ring_sizes[] = {64, 1000, SEGMENT_SIZE - 1, SEGMENT_SIZE, SEGMENT_SIZE + 1};
  for (const uint32_t ring_size : ring_sizes) {
    SCOPED_TRACE("rings of " + std::to_string(ring_size) + " bytes");
    const NameRefClass name(Unique("Small"));
    IPCSystemClass first;
    IPCSystemClass second;
    IPCChannelSettingsStruct settings;
    settings.Name = name;
    settings.Size = int32_t(ring_size);
    settings.Index = 1;
    ASSERT_TRUE(first.Open_Channel(settings));
    settings.Index = 0;
    ASSERT_TRUE(second.Open_Channel(settings));
    ASSERT_EQ(Get_Shared_Memory_Ring_Capacity(first.Find_Channel(name)->UpRing), ring_size);

    const uint32_t lengths[] = {1, ring_size, SEGMENT_SIZE + 1, 3 * SEGMENT_SIZE};
    int32_t value = 0;
    for (const uint32_t length : lengths) {
      ASSERT_TRUE(first.Send_Message(name, Make_IPC_Test_Message(value, length).Get()));
      ASSERT_TRUE(second.Send_Message(name, Make_IPC_Test_Message(value, length).Get()));
      ++value;
    }
    // Each side's calls move its queued bytes and read the other's: pumped in turn until
    // both have everything, or until a round of calls moves nothing any more.
    Inbox inboxes[2];
    IPCSystemClass* const sides[2] = {&first, &second};
    auto pump = [&](int side) {
      while (RefCountPtr<BaseMessage> message = sides[side]->Get_Next_Message(name)) {
        int32_t got = -1;
        if (Check_IPC_Test_Message(message.Get(), &got)) {
          inboxes[side].Values.push_back(got);
        } else {
          ++inboxes[side].Bad;
        }
      }
    };
    auto state = [&] {
      return std::vector<uint64_t>{first.Get_Pending_Send_Bytes(name),
                                   second.Get_Pending_Send_Bytes(name), inboxes[0].Count(),
                                   inboxes[1].Count()};
    };
    for (int still = 0; still < 8 && (inboxes[0].Count() < size_t(value) ||
                                      inboxes[1].Count() < size_t(value));) {
      const std::vector<uint64_t> before = state();
      pump(0);
      pump(1);
      still = state() == before ? still + 1 : 0;
    }
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(side == 0 ? "the first role received" : "the second role received");
      EXPECT_EQ(inboxes[side].Summary(), Got(0, value));
    }
    EXPECT_EQ(first.Get_Pending_Send_Bytes(name), 0u);
    EXPECT_EQ(second.Get_Pending_Send_Bytes(name), 0u);
    EXPECT_TRUE(first.Is_Channel_Open(name));
    EXPECT_TRUE(second.Is_Channel_Open(name));
  }
  EXPECT_EQ(Asserts.Count(), 0u);
}

TEST_F(IPCSystemTest, AFullRingKeepsTheBytesUntilTheSlowReaderReadsThenTheyFlow) {
  IPCPeerProcess peer;
  ASSERT_TRUE(Open_Pair(peer));
  ASSERT_EQ(Wait_For_Remote_PID(), uint32_t(peer.Get_Pid()));

  // About 25 KB for an 8 KB ring that nobody reads yet.
  for (int32_t i = 0; i < 50; ++i)
    ASSERT_TRUE(System.Send_Message(Name, Make_IPC_Test_Message(i, 480).Get()));
  const uint32_t pending = System.Get_Pending_Send_Bytes(Name);
  EXPECT_GT(pending, 10000u);
  Pump();
  EXPECT_EQ(System.Get_Pending_Send_Bytes(Name), pending) << "the ring is still full";

  // Only Get_Next_Message runs here while the peer reads: it retries the queued bytes.
  ASSERT_TRUE(peer.Send("recv 50 " + PEER_RECEIVE_MS));
  const std::string answer =
      peer.Read_Line_While([&] { Pump(); }, 2 * test_wait::PROCESS_EVENT).value_or("no answer");
  EXPECT_EQ(answer, Got(0, 50));
  EXPECT_EQ(System.Get_Pending_Send_Bytes(Name), 0u);

  // Newer messages follow the older ones.
  ASSERT_TRUE(System.Send_Message(Name, Make_IPC_Test_Message(50, 480).Get()));
  EXPECT_EQ(peer.Ask("recv 1 " + PEER_RECEIVE_MS), Got(50, 1));
  EXPECT_EQ(Asserts.Count(), 0u);
}

// Pumps until the channel is gone (bounded); the time it took.
std::chrono::milliseconds Pump_Until_Closed(IPCSystemClass& system, const NameRefClass& name,
                                            const std::function<void()>& pump) {
  const auto start = std::chrono::steady_clock::now();
  test_wait::Until(
      [&] {
        if (!system.Is_Channel_Open(name)) return true;
        pump();
        return false;
      },
      test_wait::PROCESS_EVENT);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST_F(IPCSystemTest, TheIncompleteContainerTimeOutIsFiveSecondsUnlessSet) {
  EXPECT_EQ(System.Get_Incomplete_Container_Timeout(), 5000u);
  EXPECT_EQ(IPC_INCOMPLETE_CONTAINER_TIMEOUT_MS, 5000u);
  System.Set_Incomplete_Container_Timeout(250);
  EXPECT_EQ(System.Get_Incomplete_Container_Timeout(), 250u);
}

// The half container of a peer that died waits for the time-out (taken from the clock:
// the close comes no earlier), then the channel is closed and reported once.
TEST_F(IPCSystemTest, AContainerLeftIncompleteIsClosedAfterTheTimeOut) {
  constexpr uint32_t TIMEOUT_MS = 300;
  System.Set_Incomplete_Container_Timeout(TIMEOUT_MS);
  IPCPeerProcess peer;
  ASSERT_TRUE(Open_Pair(peer));
  ASSERT_EQ(peer.Ask("send 0 5 30"), "sent 0");
  ASSERT_EQ(peer.Ask("partial 3000"), "partial");
  EXPECT_TRUE(WIFSIGNALED(peer.Wait()));

  const auto took = Pump_Until_Closed(System, Name, [&] { Pump(); });
  EXPECT_FALSE(System.Is_Channel_Open(Name));
  EXPECT_GE(took.count(), TIMEOUT_MS);
  EXPECT_EQ(Received.Summary(), Got(0, 5)) << "the half container is never delivered";
  ASSERT_EQ(Asserts.Count(), 1u);
  EXPECT_EQ(Asserts.Asserts()[0].Expression, STALL_ASSERT);
  EXPECT_FALSE(Asserts.Asserts()[0].Fatal);
  // Nobody else held the rings: the reopen creates them anew, empty.
  ASSERT_TRUE(System.Open_IPC_Channel(Name));
  for (int i = 0; i < 10; ++i) Pump();
  EXPECT_EQ(Received.Summary(), Got(0, 5));
}

// A third process writes a header announcing 65,535 body bytes and stops. Without the
// time-out every later container of the real peer would be swallowed as body bytes.
TEST_F(IPCSystemTest, AHeaderWhoseBodyNeverComesIsClosedAndTheNextRequestIsServed) {
  constexpr uint32_t TIMEOUT_MS = 500;
  System.Set_Incomplete_Container_Timeout(TIMEOUT_MS);
  IPCPeerProcess peer;
  IPCPeerProcess intruder;
  ASSERT_TRUE(Open_Pair(peer));
  ASSERT_EQ(Wait_For_Remote_PID(), uint32_t(peer.Get_Pid()));
  ASSERT_EQ(intruder.Ask("header " + Name.Get_String() + "_UP 65535"), "wrote 7");

  const auto took = Pump_Until_Closed(System, Name, [&] { Pump(); });
  EXPECT_FALSE(System.Is_Channel_Open(Name));
  EXPECT_GE(took.count(), TIMEOUT_MS);
  EXPECT_EQ(Asserts.Count(STALL_ASSERT), 1u);
  EXPECT_EQ(Asserts.Count(), 1u);

  ASSERT_TRUE(System.Open_IPC_Channel(Name));
  ASSERT_EQ(peer.Ask("send 10 1 10"), "sent 0");
  Receive(1);
  EXPECT_EQ(Received.Summary(), Got(10, 1));
  EXPECT_EQ(peer.Ask("isopen"), "open") << "the peer took the emptied ring as it was";
  EXPECT_EQ(Asserts.Count(), 1u);
}

TEST_F(IPCSystemTest, GarbageFromAThirdProcessClosesTheChannelReportedOnce) {
  IPCPeerProcess peer;
  IPCPeerProcess intruder;
  ASSERT_TRUE(Open_Pair(peer));
  ASSERT_EQ(Wait_For_Remote_PID(), uint32_t(peer.Get_Pid()));
  ASSERT_EQ(peer.Ask("send 0 2 10"), "sent 0");
  Receive(2);
  ASSERT_EQ(Received.Summary(), Got(0, 2));

  ASSERT_EQ(intruder.Ask("garbage " + Name.Get_String() + "_UP 200"), "wrote 200");
  Receive(100);  // ends as the channel closes
  EXPECT_FALSE(System.Is_Channel_Open(Name));
  EXPECT_EQ(Received.Summary(), Got(0, 2));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(System.Get_Next_Message(Name), nullptr);
  EXPECT_FALSE(System.Send_Message(Name, Make_IPC_Test_Message(1, 1).Get()));
  ASSERT_EQ(Asserts.Count(), 1u);
  EXPECT_EQ(Asserts.Asserts()[0].Expression, HEADER_ASSERT);
  EXPECT_FALSE(Asserts.Asserts()[0].Fatal);

  // The close emptied the ring; what the peer sends from now on waits there and the
  // reopened channel reads it.
  ASSERT_EQ(peer.Ask("send 2 2 10"), "sent 0");
  ASSERT_TRUE(System.Open_IPC_Channel(Name));
  EXPECT_TRUE(System.Find_Channel(Name)->ReadsUp) << "the role is kept for the name";
  Received = Inbox();
  ASSERT_EQ(peer.Ask("send 100 3 10"), "sent 0");
  Receive(5);
  for (int i = 0; i < 5; ++i) Pump();
  EXPECT_EQ(Received.Values, (std::vector<int32_t>{2, 3, 100, 101, 102}));
  EXPECT_EQ(Received.Count(), 5u);
  EXPECT_EQ(Asserts.Count(), 1u);
  EXPECT_EQ(peer.Ask("isopen"), "open");
  EXPECT_EQ(peer.Ask("recv 1 300"), "got 0 - - 1 0") << "the peer hears our new hello only";
}

// A ring header that fails the checks, or a plausible one out of step, closes the
// channel; the ring is emptied, so after the reopen both directions work again.
TEST_F(IPCSystemTest, AnInconsistentRingClosesTheChannelAndTheReopenStartsInStep) {
  struct Case {
    const char* label;
    uint32_t field;
    int64_t value;  // absolute, or relative when `relative`
    bool relative;
  };
  const Case cases[] = {
      {"used above capacity", RING_FIELD_USED, IPC_DEFAULT_RING_SIZE + 1, false},
      {"capacity larger than the mapping", RING_FIELD_CAPACITY, IPC_DEFAULT_RING_SIZE * 2, false},
      {"read offset above capacity", RING_FIELD_READ_OFFSET, IPC_DEFAULT_RING_SIZE + 5, false},
      {"write offset moved by a few bytes", RING_FIELD_WRITE_OFFSET, 3, true},
      {"used moved by a few bytes", RING_FIELD_USED, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Asserts.Clear();
    Received = Inbox();
    Name = NameRefClass(Unique("Ring"));
    IPCPeerProcess peer;
    ASSERT_TRUE(Open_Pair(peer));
    ASSERT_EQ(peer.Ask("send 0 1 10"), "sent 0");
    Receive(1);
    ASSERT_EQ(Received.Summary(), Got(0, 1));

    // Another process of the user changes the header of the ring we read.
    SharedMemoryRingStruct other;
    ASSERT_TRUE(Open_Shared_Memory_Ring((Name.Get_String() + "_UP").c_str(), other,
                                        IPC_DEFAULT_RING_SIZE));
    uint32_t* field = reinterpret_cast<uint32_t*>(other.View + c.field);
    *field = uint32_t(c.relative ? int64_t(*field) + c.value : c.value);
    Pump_Until_Closed(System, Name, [&] { Pump(); });
    EXPECT_FALSE(System.Is_Channel_Open(Name));
    EXPECT_EQ(Asserts.Count(RING_ASSERT), 1u);
    EXPECT_EQ(Asserts.Count(), 1u);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(other.View + RING_FIELD_CAPACITY),
              uint32_t(IPC_DEFAULT_RING_SIZE))
        << "the ring starts again as its creator made it";
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(other.View + RING_FIELD_USED), 0u);

    ASSERT_TRUE(System.Open_IPC_Channel(Name));
    ASSERT_EQ(peer.Ask("send 5 2 10"), "sent 0");
    Receive(3);
    EXPECT_EQ(Received.Values, (std::vector<int32_t>{0, 5, 6}));
    EXPECT_EQ(Received.Count(), 3u);
    ASSERT_TRUE(System.Send_Message(Name, Make_IPC_Test_Message(9, 4).Get()));
    EXPECT_EQ(peer.Ask("recv 1 " + PEER_RECEIVE_MS), Got(9, 1));
    EXPECT_EQ(peer.Ask("isopen"), "open");
    EXPECT_EQ(Asserts.Count(), 1u);
  }
}

// A peer writes far faster than this side takes messages (1,024 per round, as the
// launcher does per tick): the queue and the receive stream stay within their bounds,
// the rest waits in the ring, and every message arrives, in order. Under the sanitizers
// a quarter of the messages (the same bounds are met, in a quarter of the time), and
// the resident size is not compared: freed blocks wait in the sanitizer's quarantine.
TEST_F(IPCSystemTest, AFloodingPeerMeetsBackPressureAndEveryMessageArrivesInOrder) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int32_t COUNT = 250000;
  constexpr bool COMPARE_RESIDENT_SIZE = false;
#else
  constexpr int32_t COUNT = 1000000;
  constexpr bool COMPARE_RESIDENT_SIZE = true;
#endif
  IPCPeerProcess peer;
  ASSERT_TRUE(Open_Pair(peer));
  ASSERT_TRUE(peer.Send("flood " + std::to_string(COUNT) + " 8"));

  int32_t next = 0;
  bool in_order = true;
  size_t largest_queue = 0;
  uint32_t largest_stream = 0;
  long resident_start = 0;
  long resident_peak = 0;
  // Takes one message; false when none was there.
  auto take = [&] {
    RefCountPtr<BaseMessage> message = System.Get_Next_Message(Name);
    if (!message) return false;
    int32_t value = -1;
    if (!Check_IPC_Test_Message(message.Get(), &value) || value != next) in_order = false;
    ++next;
    if (const IPCChannelClass* channel = System.Find_Channel(Name)) {
      largest_queue = std::max<size_t>(largest_queue, channel->MessageQueue.size());
      largest_stream = std::max(largest_stream, channel->Receive_Stream().Get_Size());
    }
    return true;
  };
  auto round = [&] {
    for (int i = 0; i < 1024 && take(); ++i) {
    }
    const long resident = Resident_Kilobytes();
    if (next >= COUNT / 100 && resident_start == 0) resident_start = resident;
    resident_peak = std::max(resident_peak, resident);
  };

  // How fast the peer writes depends on the machine's load, so the queue's bound is
  // reached on purpose first: each take waits for the peer to fill at least half the
  // ring (a writer that meets a full ring has blocked by then), so every read brings
  // far more messages than the one taken out.
  {
    SharedMemoryRingStruct incoming;
    ASSERT_TRUE(Open_Shared_Memory_Ring((Name.Get_String() + "_UP").c_str(), incoming,
                                        IPC_DEFAULT_RING_SIZE));
    const uint8_t* view = incoming.View;
    auto ring_used = [view] {
      return __atomic_load_n(reinterpret_cast<const uint32_t*>(view + RING_FIELD_USED),
                             __ATOMIC_ACQUIRE);
    };
    auto half_full = [&] { return ring_used() >= uint32_t(IPC_DEFAULT_RING_SIZE / 2); };
    while (largest_queue < size_t(IPC_MAX_QUEUED_MESSAGES - 1)) {
      ASSERT_TRUE(test_wait::Until(half_full, test_wait::PROCESS_EVENT))
          << "the peer stopped writing with " << next << " messages taken";
      ASSERT_TRUE(take()) << "a half-full ring gave no message";
    }
  }
  // Waits as long as messages keep coming: a loaded machine slows the flood, and only a
  // process deadline with nothing taken ends the wait.
  std::optional<std::string> line;
  for (int32_t before = -1; !line && next != before;) {
    before = next;
    line = peer.Read_Line_While(round, test_wait::PROCESS_EVENT);
  }
  const std::string answer = line.value_or("no answer");
  auto end = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
  for (int32_t before = next; next < COUNT && std::chrono::steady_clock::now() < end &&
                              System.Is_Channel_Open(Name);) {
    round();
    if (next != before) end = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
    before = next;
  }
  EXPECT_EQ(answer, "flooded " + std::to_string(COUNT));
  EXPECT_EQ(next, COUNT);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(largest_queue, size_t(IPC_MAX_QUEUED_MESSAGES - 1)) << "the bound was reached";
  EXPECT_LE(largest_stream, uint32_t(IPC_DEFAULT_RING_SIZE));
  // Unbounded, the queue would hold most of the messages (over 100 MB).
  if (COMPARE_RESIDENT_SIZE) {
    EXPECT_LT(resident_peak - resident_start, 32L * 1024) << "kB";
  }
  EXPECT_EQ(Asserts.Count(), 0u);
  for (const RecordedAssert& raised : Asserts.Asserts())
    ADD_FAILURE() << raised.File << ":" << raised.Line << " " << raised.Expression << " " << raised.Problem;
}

TEST_F(IPCSystemTest, WithAnExpectedPeerAHelloFromAnotherProcessClosesTheChannel) {
  IPCPeerProcess client;
  IPCPeerProcess other;
  ASSERT_TRUE(Open_Pair(client));
  ASSERT_EQ(Wait_For_Remote_PID(), uint32_t(client.Get_Pid()));
  EXPECT_TRUE(System.Set_Expected_Peer_Process_Id(Name, uint32_t(client.Get_Pid())));
  ASSERT_EQ(client.Ask("send 0 2 10"), "sent 0");
  ASSERT_EQ(client.Ask("hello 0 -"), "sent") << "the expected process may say hello again";
  Receive(2);
  EXPECT_EQ(Received.Summary(), Got(0, 2));
  EXPECT_TRUE(System.Is_Channel_Open(Name));

  // Another process opens the channel in the client's role: its hello comes first.
  ASSERT_EQ(other.Ask("open " + Name.Get_String() + " 0"), "ok");
  ASSERT_EQ(other.Ask("send 500 2 10"), "sent 0");
  Receive(100);  // ends as the channel closes
  EXPECT_FALSE(System.Is_Channel_Open(Name));
  EXPECT_EQ(Received.Summary(), Got(0, 2)) << "nothing of the other process is delivered";
  ASSERT_EQ(Asserts.Count(), 1u);
  EXPECT_EQ(Asserts.Asserts()[0].Expression, EXPECTED_PID_ASSERT);
  EXPECT_FALSE(Asserts.Asserts()[0].Fatal);
  EXPECT_FALSE(System.Send_Message(Name, Make_IPC_Test_Message(1, 1).Get()));
}

// Logging to the console fallback (whose loggers exist, the default one included) with
// every line captured, for tests that read what the IPC system logs.
class IPCSystemLogTest : public IPCSystemTest {
 protected:
  void SetUp() override {
    IPCSystemTest::SetUp();
    KW::LogManagerClass::Destroy_Instance();
    log4cxx::LogManager::resetConfiguration();
    Init_Logging("/nonexistent/kw-ipc-log.properties");
    Capture = log_test::Attach_Capture();
  }
  void TearDown() override {
    KW::LogManagerClass::Destroy_Instance();
    log4cxx::LogManager::resetConfiguration();
    IPCSystemTest::TearDown();
  }

  std::vector<std::string> Lines_With(const std::string& part) const {
    std::vector<std::string> lines;
    for (const log_test::CapturedEvent& event : Capture->Events())
      if (event.Message.find(part) != std::string::npos) lines.push_back(event.Message);
    return lines;
  }

  // Opens the channel and a second system in the other role; once this side has heard
  // that hello, expecting another process closes the channel.
  void Close_For_Foreign_Process() {
    IPCChannelSettingsStruct settings;
    settings.Name = Name;
    settings.Index = 1;
    ASSERT_TRUE(System.Open_Channel(settings));
    IPCSystemClass peer;
    settings.Index = 0;
    ASSERT_TRUE(peer.Open_Channel(settings));
    ASSERT_EQ(Wait_For_Remote_PID(), uint32_t(getpid()));
    ASSERT_FALSE(System.Set_Expected_Peer_Process_Id(Name, uint32_t(getpid()) + 1));
    ASSERT_FALSE(System.Is_Channel_Open(Name));
  }

  std::shared_ptr<log_test::CaptureAppender> Capture;
};

// Closes for one reason that keep coming (a second launcher of the same index feeding
// hellos) write their line the first time, then once per interval with the count of
// closes since; another reason has a line of its own.
TEST_F(IPCSystemLogTest, RepeatedClosesOfOneReasonAreLoggedOnceThenWithTheCountPerInterval) {
  const std::string closed = "channel " + Name.Get_String() + " closed: ";
  const std::string first = "IPCSystemClass -- " + closed +
                            "hello from another process than the expected peer";
  System.Set_Close_Log_Interval(3600 * 1000);
  for (int i = 0; i < 5; ++i) Close_For_Foreign_Process();
  EXPECT_EQ(Lines_With(closed), std::vector<std::string>{first});
  IPCCloseReason reason = IPCCloseReason::CORRUPT_HEADER;
  ASSERT_TRUE(System.Get_Last_Close_Reason(Name, reason));
  EXPECT_EQ(reason, IPCCloseReason::FOREIGN_HELLO);

  // The interval has passed: the next close is written with the count since the line.
  System.Set_Close_Log_Interval(0);
  Close_For_Foreign_Process();
  EXPECT_EQ(Lines_With(closed),
            (std::vector<std::string>{first,
                                      first + " (5 closes for this reason since the last line)"}));
  System.Set_Close_Log_Interval(3600 * 1000);
  Close_For_Foreign_Process();
  EXPECT_EQ(Lines_With(closed).size(), 2u);

  // Another reason: its first close is written at once.
  IPCChannelSettingsStruct settings;
  settings.Name = Name;
  settings.Index = 1;
  ASSERT_TRUE(System.Open_Channel(settings));
  {
    SharedMemoryRingStruct ring;
    ASSERT_TRUE(Open_Shared_Memory_Ring((Name.Get_String() + IPC_UP_SUFFIX).c_str(), ring,
                                        IPC_DEFAULT_RING_SIZE));
    const std::vector<uint8_t> garbage(64, 0xA5);
    ASSERT_EQ(Write_Shared_Memory_Ring(ring, garbage.data(), uint32_t(garbage.size()), 1000),
              uint32_t(garbage.size()));
    Close_Shared_Memory_Ring(ring);
  }
  Pump();
  ASSERT_FALSE(System.Is_Channel_Open(Name));
  const std::vector<std::string> lines = Lines_With(closed);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "IPCSystemClass -- " + closed + "corrupt container header");
  ASSERT_TRUE(System.Get_Last_Close_Reason(Name, reason));
  EXPECT_EQ(reason, IPCCloseReason::CORRUPT_HEADER);
}

// A hello that arrives from a stranger closes the channel and makes its reopen wait
// IPC_FOREIGN_HELLO_REOPEN_MS; a close the owner caused by changing the expected peer,
// and other closes, leave it due at once.
TEST_F(IPCSystemTest, AChannelClosedForAStrangersHelloIsNotDueForAReopenForASecond) {
  EXPECT_TRUE(System.Is_Reopen_Due(Name)) << "never closed";
  IPCChannelSettingsStruct settings;
  settings.Name = Name;
  settings.Index = 1;

  // The owner's own change of peer.
  {
    ASSERT_TRUE(System.Open_Channel(settings));
    IPCSystemClass peer;
    IPCChannelSettingsStruct other = settings;
    other.Index = 0;
    ASSERT_TRUE(peer.Open_Channel(other));
    ASSERT_EQ(Wait_For_Remote_PID(), uint32_t(getpid()));
    ASSERT_FALSE(System.Set_Expected_Peer_Process_Id(Name, uint32_t(getpid()) + 1));
    EXPECT_TRUE(System.Is_Reopen_Due(Name));
  }

  // A stranger's hello arrives while another process is expected.
  ASSERT_TRUE(System.Open_Channel(settings));
  ASSERT_TRUE(System.Set_Expected_Peer_Process_Id(Name, uint32_t(getpid()) + 1));
  IPCSystemClass stranger;
  IPCChannelSettingsStruct other = settings;
  other.Index = 0;
  ASSERT_TRUE(stranger.Open_Channel(other));
  const auto before_close = std::chrono::steady_clock::now();
  Pump();
  ASSERT_FALSE(System.Is_Channel_Open(Name));
  EXPECT_FALSE(System.Is_Reopen_Due(Name));
  ASSERT_TRUE(test_wait::Until([&] { return System.Is_Reopen_Due(Name); }, test_wait::THREAD_EVENT,
                               1ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before_close,
            std::chrono::milliseconds(IPC_FOREIGN_HELLO_REOPEN_MS));
  IPCCloseReason reason = IPCCloseReason::CORRUPT_HEADER;
  ASSERT_TRUE(System.Get_Last_Close_Reason(Name, reason));
  EXPECT_EQ(reason, IPCCloseReason::FOREIGN_HELLO);
}

TEST_F(IPCSystemTest, ExpectingAnotherProcessThanTheOneHeardClosesAtOnce) {
  IPCPeerProcess peer;
  ASSERT_TRUE(Open_Pair(peer));
  ASSERT_EQ(Wait_For_Remote_PID(), uint32_t(peer.Get_Pid()));
  EXPECT_TRUE(System.Set_Expected_Peer_Process_Id(Name, 0)) << "0 expects nobody";
  EXPECT_FALSE(System.Set_Expected_Peer_Process_Id(Name, uint32_t(peer.Get_Pid()) + 1));
  EXPECT_FALSE(System.Is_Channel_Open(Name));
  EXPECT_EQ(Asserts.Count(), 1u);

  // A new channel under the name hears no hello yet: any expectation is accepted.
  ASSERT_TRUE(System.Open_IPC_Channel(Name));
  EXPECT_TRUE(System.Set_Expected_Peer_Process_Id(Name, uint32_t(peer.Get_Pid()) + 1));
  ASSERT_EQ(peer.Ask("hello 0 -"), "sent");
  Receive(100);  // ends as the channel closes
  EXPECT_FALSE(System.Is_Channel_Open(Name)) << "the hello of the peer is not the one expected";
  EXPECT_EQ(Asserts.Count(EXPECTED_PID_ASSERT), 1u);
  // Each report names the place that found its problem.
  const std::vector<RecordedAssert> reports = Asserts.Asserts();
  ASSERT_EQ(reports.size(), 2u);
  for (const RecordedAssert& report : reports) EXPECT_EQ(report.File, "kwlib/KWLive/IPCSystem.cpp");
  EXPECT_NE(reports[0].Line, reports[1].Line);
}

TEST_F(IPCSystemTest, AReopenAfterACloseByTheCheckDoesNotReplayTheUnreadBytes) {
  IPCPeerProcess peer;
  // Rings of 64 KB hold more than one 16 KB read, so bytes are still unread in the ring
  // when the check closes the channel.
  IPCChannelSettingsStruct settings;
  settings.Name = Name;
  settings.Size = 0x10000;
  ASSERT_TRUE(System.Open_Channel(settings));
  ASSERT_EQ(peer.Ask("open " + Name.Get_String()), "ok");
  ASSERT_EQ(Wait_For_Remote_PID(), uint32_t(peer.Get_Pid()));
  ASSERT_TRUE(System.Set_Expected_Peer_Process_Id(Name, uint32_t(peer.Get_Pid())));

  ASSERT_EQ(peer.Ask("hello 4242 -"), "sent");
  ASSERT_EQ(peer.Ask("send 0 200 200"), "sent 0") << "about 44 KB wait in the ring";
  EXPECT_EQ(System.Get_Next_Message(Name), nullptr);
  EXPECT_FALSE(System.Is_Channel_Open(Name));

  ASSERT_TRUE(System.Open_Channel(settings));
  for (int i = 0; i < 10; ++i) Pump();
  EXPECT_EQ(Received.Count(), 0u) << Received.Summary();
  ASSERT_EQ(peer.Ask("send 1000 2 10"), "sent 0");
  Receive(2);
  EXPECT_EQ(Received.Summary(), Got(1000, 2));
  EXPECT_EQ(Asserts.Count(), 1u);
  EXPECT_EQ(Asserts.Count(EXPECTED_PID_ASSERT), 1u);
}

// Another process of the user truncates a ring file under both sides' mappings: cut to
// nothing, or to one page with unread bytes past it; the ring this side reads, and the
// ring the peer process reads. Neither process dies: each closes the channel at its
// next call, with the cut as the reason, and once both have let the cut file go a
// reopen works both ways.
TEST_F(IPCSystemTest, ARingFileCutShortClosesBothSidesAndTheReopenWorks) {
  struct Case {
    const char* label;
    const char* suffix;  // "_UP": read here; "_DOWN": read by the peer
    off_t length;
    uint32_t unread;  // text length of the one message left unread before the cut
  };
  const Case cases[] = {
      {"our incoming ring cut to 0", "_UP", 0, 10},
      {"our incoming ring cut to 4096, unread past it", "_UP", 4096, 6000},
      {"the peer's incoming ring cut to 0", "_DOWN", 0, 10},
      {"the peer's incoming ring cut to 4096, unread past it", "_DOWN", 4096, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Asserts.Clear();
    Received = Inbox();
    Name = NameRefClass(Unique("Cut"));
    IPCPeerProcess peer;
    ASSERT_TRUE(Open_Pair(peer));
    const bool we_read = std::string(c.suffix) == "_UP";
    if (we_read) {
      ASSERT_EQ(peer.Ask("send 0 1 " + std::to_string(c.unread)), "sent 0");
    } else {
      ASSERT_TRUE(System.Send_Message(Name, Make_IPC_Test_Message(0, c.unread).Get()));
      ASSERT_EQ(System.Get_Pending_Send_Bytes(Name), 0u);
    }
    const std::string path = Get_Named_Object_Path((Name.Get_String() + c.suffix).c_str(), "shm");
    ASSERT_EQ(truncate(path.c_str(), c.length), 0);

    EXPECT_EQ(peer.Ask("recv 1 100").rfind("got 0", 0), 0u);
    EXPECT_EQ(peer.Ask("isopen"), "closed");
    Pump();
    EXPECT_FALSE(System.Is_Channel_Open(Name));
    EXPECT_TRUE(Received.Values.empty());
    for (const RecordedAssert& report : Asserts.Asserts()) EXPECT_FALSE(report.Fatal);

    ASSERT_TRUE(System.Open_IPC_Channel(Name));
    ASSERT_EQ(peer.Ask("open " + Name.Get_String()), "ok");
    ASSERT_EQ(peer.Ask("send 7 1 10"), "sent 0");
    Receive(1);
    EXPECT_EQ(Received.Values, (std::vector<int32_t>{7}));
    ASSERT_TRUE(System.Send_Message(Name, Make_IPC_Test_Message(9, 4).Get()));
    EXPECT_EQ(peer.Ask("recv 1 " + PEER_RECEIVE_MS), Got(9, 1));
  }
}

// A header whose body never comes, followed by the real peer's heartbeats: the bytes
// that keep coming are swallowed as body but do not move the container's deadline,
// which runs from its first byte, so the channel closes about one time-out after the
// header and the next request is served.
TEST_F(IPCSystemTest, HeartbeatsAfterAStalledHeaderDoNotKeepTheChannelHostage) {
  constexpr uint32_t TIMEOUT_MS = 1000;
  System.Set_Incomplete_Container_Timeout(TIMEOUT_MS);
  IPCPeerProcess peer;
  IPCPeerProcess intruder;
  ASSERT_TRUE(Open_Pair(peer));
  ASSERT_EQ(Wait_For_Remote_PID(), uint32_t(peer.Get_Pid()));
  // A body that fits in one ring, far larger than the heartbeats sent in the test.
  ASSERT_EQ(intruder.Ask("header " + Name.Get_String() + "_UP 6000"), "wrote 7");

  const auto start = std::chrono::steady_clock::now();
  auto last_beat = start;
  int32_t beats = 0;
  // Heartbeats every fifth of the time-out, for up to eight time-outs.
  while (System.Is_Channel_Open(Name) &&
         std::chrono::steady_clock::now() - start < 8 * std::chrono::milliseconds(TIMEOUT_MS)) {
    if (std::chrono::steady_clock::now() - last_beat >= std::chrono::milliseconds(TIMEOUT_MS / 5)) {
      ASSERT_EQ(peer.Ask("send " + std::to_string(100 + beats++) + " 1 10"), "sent 0");
      last_beat = std::chrono::steady_clock::now();
    }
    Pump();
    std::this_thread::sleep_for(1ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(System.Is_Channel_Open(Name)) << beats << " heartbeats kept it open";
  EXPECT_GE(took, std::chrono::milliseconds(TIMEOUT_MS));
  EXPECT_LT(took, 4 * std::chrono::milliseconds(TIMEOUT_MS));
  EXPECT_EQ(Asserts.Count(STALL_ASSERT), 1u);

  ASSERT_TRUE(System.Open_IPC_Channel(Name));
  ASSERT_EQ(peer.Ask("send 10 1 10"), "sent 0");
  Receive(1);
  EXPECT_EQ(Received.Values, (std::vector<int32_t>{10}));
}

// A container of many rings' size from a writer that moves one ring's worth at a time,
// with pauses: its deadline grows with its announced size, so it arrives whole although
// it takes longer than the base time-out. The same container under the base time-out
// alone would be closed: the writer's pauses make sure of that.
TEST_F(IPCSystemTest, AContainerOfManyRingsFromAPausingWriterArrivesWithinItsLongerDeadline) {
  constexpr uint32_t TIMEOUT_MS = 800;
  // Seven rings: a test message's text holds at most 65,535 bytes.
  constexpr uint32_t RINGS = 7;
  System.Set_Incomplete_Container_Timeout(TIMEOUT_MS);
  ASSERT_TRUE(System.Open_IPC_Channel(Name));
  IPCSystemClass writer;
  IPCChannelSettingsStruct settings;
  settings.Name = Name;
  settings.Index = 0;  // the other role: writes "_UP", which System reads
  ASSERT_TRUE(writer.Open_Channel(settings));
  ASSERT_TRUE(writer.Send_Message(Name, Make_IPC_Test_Message(42, RINGS * IPC_DEFAULT_RING_SIZE).Get()));
  ASSERT_TRUE(writer.Send_Message(Name, Make_IPC_Test_Message(43, 10).Get()));

  const auto start = std::chrono::steady_clock::now();
  auto last_flush = start;
  while (System.Is_Channel_Open(Name) && Received.Values.size() < 2 &&
         std::chrono::steady_clock::now() - start < test_wait::THREAD_EVENT) {
    // The writer moves its queued bytes only every 150 ms.
    if (std::chrono::steady_clock::now() - last_flush >= 150ms) {
      writer.Get_Next_Message(Name);
      last_flush = std::chrono::steady_clock::now();
    }
    Pump();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(System.Is_Channel_Open(Name));
  EXPECT_EQ(Received.Values, (std::vector<int32_t>{42, 43}));
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(TIMEOUT_MS))
      << "the transfer must outlast the base time-out to show the longer deadline";
  EXPECT_EQ(Asserts.Count(), 0u);
}

// Ring bytes that cost far more than they weigh ------------------------------------------

namespace {

constexpr char BODY_ASSERT[] = "et.ok()";
constexpr char PID_ASSERT[] = "chan.RemotePID == 0 || chan.RemotePID == hmsg->Get_PID()";
constexpr uint8_t EMPTY_MESSAGE_WIRE_ID = 0x29;
constexpr uint8_t MESSAGE_BUFFER_WIRE_ID = 0x31;

std::vector<uint8_t> Stream_Bytes(MsgStreamClass& stream) {
  std::vector<uint8_t> bytes(stream.Get_Size());
  stream.Seek_Read(0, SEEK_ABSOLUTE);
  stream.Read(bytes.data(), uint32_t(bytes.size()));
  return bytes;
}

// One container holding `body` as it is.
std::vector<uint8_t> Container_Bytes(const std::vector<uint8_t>& body) {
  MsgStreamClass stream;
  ContainerHeaderClass header;
  header.Set_Body_Length(uint32_t(body.size()));
  header.Write(stream);
  stream.Write(body.data(), uint32_t(body.size()));
  return Stream_Bytes(stream);
}

// One container of test messages as the IPC system writes it.
std::vector<uint8_t> Test_Container(const std::vector<int32_t>& values) {
  MsgStreamClass stream;
  ContainerClass container{ContainerHeaderClass()};
  for (int32_t value : values) container.Add_Message(Make_IPC_Test_Message(value, 8).Get());
  container.Write_To_Stream(stream);
  return Stream_Bytes(stream);
}

// `count` hellos back to back, each as a message writes itself; with alternate_pid
// from two processes in turn.
std::vector<uint8_t> Hello_Body(uint32_t count, const KW_string& hash, bool alternate_pid) {
  std::vector<uint8_t> hellos[2];
  for (uint32_t i = 0; i < 2; ++i) {
    KW::IPCHelloMessage hello(4000 + i);
    hello.ProtocolHash = hash;
    MsgStreamClass stream;
    hello.write(stream);
    hellos[i] = Stream_Bytes(stream);
  }
  std::vector<uint8_t> body;
  for (uint32_t i = 0; i < count; ++i) {
    const std::vector<uint8_t>& one = hellos[alternate_pid ? i % 2 : 0];
    body.insert(body.end(), one.begin(), one.end());
  }
  return body;
}

struct FloodResult {
  uint32_t Delivered = 0;  // messages other than the test messages
  std::vector<int32_t> Sound;
  ThreadCpuClock::duration Longest{};  // the processor time of the longest call
  bool Drained = false;
};

// Writes `bytes` into the channel's incoming ring ("_UP": the channel takes the first
// role) as room allows, pumping meanwhile, then pumps until everything is decoded.
FloodResult Feed(IPCSystemClass& system, const NameRefClass& name,
                 const std::vector<uint8_t>& bytes) {
  FloodResult result;
  SharedMemoryRingStruct ring;
  if (!Open_Shared_Memory_Ring((name.Get_String() + IPC_UP_SUFFIX).c_str(), ring,
                               IPC_DEFAULT_RING_SIZE))
    return result;
  // True when a message came.
  auto pump = [&] {
    bool got = false;
    for (;;) {
      const auto start = ThreadCpuClock::now();
      RefCountPtr<BaseMessage> message = system.Get_Next_Message(name);
      result.Longest = std::max(result.Longest, ThreadCpuClock::now() - start);
      if (!message) return got;
      got = true;
      int32_t value = 0;
      if (Check_IPC_Test_Message(message.Get(), &value)) {
        result.Sound.push_back(value);
      } else {
        ++result.Delivered;
      }
    }
  };
  const auto end = std::chrono::steady_clock::now() + test_wait::THREAD_EVENT;
  size_t offset = 0;
  while (offset < bytes.size() && std::chrono::steady_clock::now() < end) {
    const uint32_t piece = uint32_t(std::min<size_t>(4096, bytes.size() - offset));
    if (Write_Shared_Memory_Ring_Unlocked(ring, bytes.data() + offset, piece) == piece)
      offset += piece;
    pump();
  }
  // Nothing came and nothing is left in the stream: the ring was empty too.
  while (offset == bytes.size() && std::chrono::steady_clock::now() < end) {
    const bool got = pump();
    const IPCChannelClass* channel = system.Find_Channel(name);
    if (channel == nullptr) break;
    if (!got && channel->Receive_Stream().Get_Size() == 0) {
      result.Drained = true;
      break;
    }
  }
  Close_Shared_Memory_Ring(ring);
  return result;
}

// How much `work` raises the peak resident memory of a child process that runs it, in
// bytes; -1 when it cannot be measured or the child fails.
template <typename Work>
double Child_Peak_Growth(Work work) {
#if !defined(KW_SYSTEM_ALLOCATOR)
  return peak_memory::Child_Peak_Growth(work);
#else
  // The sanitizers' allocator keeps what it frees for a while: the growth includes it.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    int64_t growth = -1;
    const int clear = open("/proc/self/clear_refs", O_WRONLY);
    if (clear >= 0 && write(clear, "5", 1) == 1) {
      const long base = Resident_Kilobytes();
      work();
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) growth = (std::stol(line.substr(6)) - base) * 1024;
    }
    if (write(pipe_fds[1], &growth, sizeof growth) != sizeof growth) _exit(1);
    _exit(0);
  }
  close(pipe_fds[1]);
  int64_t growth = -1;
  if (child < 0 || read(pipe_fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(pipe_fds[0]);
  int status = 0;
  if (child > 0 && (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                    WEXITSTATUS(status) != 0)) {
    growth = -1;
  }
  return double(growth);
#endif
}

bool Open_First_Role(IPCSystemClass& system, const NameRefClass& name) {
  IPCChannelSettingsStruct settings;
  settings.Name = name;
  settings.Index = 1;
  return system.Open_Channel(settings);
}

}  // namespace

// A third process writes one container whose one-byte ids each make a message: the
// rest of it is dropped at a bound (reported once), what came before is delivered
// within the queue's bound, and the request that follows is served at once.
TEST_F(IPCSystemTest, AContainerOfCostlyIdsIsCutAtItsBoundsAndTheNextRequestIsServed) {
  struct Case {
    const char* label;
    uint8_t id;
    uint32_t body_size;
  };
  const Case cases[] = {
      {"100 KB of MESSAGE_CONTAINER_BUFFER ids", MESSAGE_BUFFER_WIRE_ID, 100 * 1024},
      {"4 MiB of EMPTY_MESSAGE ids", EMPTY_MESSAGE_WIRE_ID,
       uint32_t(MAX_CONTAINER_SIZE) - ContainerHeaderClass::Get_Minimum_Size() - 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    Asserts.Clear();
    std::vector<uint8_t> bytes = Container_Bytes(std::vector<uint8_t>(test.body_size, test.id));
    ASSERT_EQ(bytes.size() <= MAX_CONTAINER_SIZE, true);
    const std::vector<uint8_t> request = Test_Container({7});
    bytes.insert(bytes.end(), request.begin(), request.end());

    const NameRefClass name(Unique("Costly"));
    IPCSystemClass system;
    ASSERT_TRUE(Open_First_Role(system, name));
    const FloodResult result = Feed(system, name, bytes);
    EXPECT_TRUE(result.Drained);
    EXPECT_TRUE(system.Is_Channel_Open(name));
    EXPECT_EQ(result.Sound, std::vector<int32_t>{7});
    EXPECT_GT(result.Delivered, 0u);
    EXPECT_LE(result.Delivered, IPC_MAX_QUEUED_MESSAGES);
    // Decoding the whole container took 4-9 s (100 KB) in one call.
    EXPECT_LT(result.Longest, 1s);
    EXPECT_EQ(Asserts.Count(BODY_ASSERT), 1u);
    EXPECT_EQ(Asserts.Count(), 1u);

    // Decoding it whole took +491 MiB (100 KB) and +353 MiB (4 MiB).
    const NameRefClass peak_name(Unique("CostlyPeak"));
    const double growth = Child_Peak_Growth([&] {
      IPCSystemClass child;
      if (!Open_First_Role(child, peak_name)) _exit(1);
      if (Feed(child, peak_name, bytes).Sound != std::vector<int32_t>{7}) _exit(1);
    });
    ASSERT_GE(growth, 0);
    EXPECT_LT(growth, 48.0 * 1024 * 1024);
  }
}

// The decode time of a call is the thread's processor time, which takes a system call to
// read: a call reads it only once a check's work is done, so a ring full of containers of
// one message each costs one read per DECODE_DEADLINE_CHECK_MESSAGES of them, not one per
// container and one per call.
TEST_F(IPCSystemTest, ContainersOfOneMessageReadTheClockOncePerCheckOfWork) {
  IPCSystemClass system;
  const NameRefClass name(Unique("ClockReads"));
  // A ring the size of one read, so that one call decodes them all.
  IPCChannelSettingsStruct settings;
  settings.Name = name;
  settings.Index = 1;
  settings.Size = int32_t(IPC_READ_CHUNK_SIZE);
  ASSERT_TRUE(system.Open_Channel(settings));
  const std::vector<uint8_t> one = Container_Bytes({EMPTY_MESSAGE_WIRE_ID});
  const size_t count = (IPC_READ_CHUNK_SIZE - 64) / one.size();
  ASSERT_GT(count, 3 * DECODE_DEADLINE_CHECK_MESSAGES);
  ASSERT_LT(count, IPC_MAX_QUEUED_MESSAGES);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
  SharedMemoryRingStruct ring;
  ASSERT_TRUE(Open_Shared_Memory_Ring((name.Get_String() + IPC_UP_SUFFIX).c_str(), ring,
                                      settings.Size));
  ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, bytes.data(), uint32_t(bytes.size())),
            bytes.size());
  const long calls = kw_test::Count_System_Calls(SYS_clock_gettime, [&] {
    size_t delivered = 0;
    while (system.Get_Next_Message(name)) ++delivered;
    return delivered == count;
  });
  EXPECT_GE(calls, 0) << "the child failed";
  EXPECT_LE(calls, long(count / DECODE_DEADLINE_CHECK_MESSAGES) + 1);
  Close_Shared_Memory_Ring(ring);
}

// Each decoded message counts against the queue's bound, the time bound stops a
// container inside its body, and a call out of time leaves the next container whole.
TEST_F(IPCSystemTest, DecodingStopsAtTheQueueBoundAndTheTimeBound) {
  // The queue holds messages already: a container of more than its room is cut there.
  {
    IPCSystemClass system;
    system.Set_Decode_Time_Limit(test_wait::THREAD_EVENT_MS);
    const NameRefClass name(Unique("QueueRoom"));
    ASSERT_TRUE(Open_First_Role(system, name));
    std::vector<int32_t> values(IPC_MAX_QUEUED_MESSAGES - 10);
    for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(i);
    std::vector<uint8_t> bytes = Test_Container(values);
    const std::vector<uint8_t> second =
        Container_Bytes(std::vector<uint8_t>(100, EMPTY_MESSAGE_WIRE_ID));
    bytes.insert(bytes.end(), second.begin(), second.end());
    SharedMemoryRingStruct ring;
    ASSERT_TRUE(Open_Shared_Memory_Ring((name.Get_String() + IPC_UP_SUFFIX).c_str(), ring,
                                        IPC_DEFAULT_RING_SIZE));
    size_t offset = 0;
    size_t largest = 0;
    int calls_after = 0;
    const auto end = std::chrono::steady_clock::now() + test_wait::THREAD_EVENT;
    // One message taken per call: the second container arrives while the queue is
    // nearly full; a few calls after the last write read the ring empty.
    while (calls_after < 10 && std::chrono::steady_clock::now() < end) {
      if (offset == bytes.size()) ++calls_after;
      if (offset < bytes.size()) {
        const uint32_t piece = uint32_t(std::min<size_t>(4096, bytes.size() - offset));
        if (Write_Shared_Memory_Ring_Unlocked(ring, bytes.data() + offset, piece) == piece)
          offset += piece;
      }
      system.Get_Next_Message(name);
      const IPCChannelClass* channel = system.Find_Channel(name);
      ASSERT_NE(channel, nullptr);
      largest = std::max<size_t>(largest, channel->MessageQueue.size());
    }
    EXPECT_EQ(offset, bytes.size());
    EXPECT_LT(largest, IPC_MAX_QUEUED_MESSAGES) << "one was taken out after each decode";
    EXPECT_GE(largest, IPC_MAX_QUEUED_MESSAGES - 10u);
    EXPECT_EQ(Asserts.Count(BODY_ASSERT), 1u);
    Close_Shared_Memory_Ring(ring);
  }
  // No decode time: the clock is first read after one check's work, and then the rest
  // of the container is dropped; the next container is decoded by the next call.
  {
    Asserts.Clear();
    IPCSystemClass system;
    system.Set_Decode_Time_Limit(0);
    const NameRefClass name(Unique("NoTime"));
    ASSERT_TRUE(Open_First_Role(system, name));
    std::vector<int32_t> values(DECODE_DEADLINE_CHECK_MESSAGES + 50);
    for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(i);
    std::vector<uint8_t> bytes = Test_Container(values);
    const std::vector<uint8_t> second = Test_Container({9999});
    bytes.insert(bytes.end(), second.begin(), second.end());
    const FloodResult result = Feed(system, name, bytes);
    EXPECT_TRUE(result.Drained);
    std::vector<int32_t> expected(values.begin(), values.begin() + DECODE_DEADLINE_CHECK_MESSAGES);
    expected.push_back(9999);
    EXPECT_EQ(result.Sound, expected);
    EXPECT_EQ(Asserts.Count(BODY_ASSERT), 1u);
  }
}

// One container of 100,000 hellos with an empty hash (or 80,000 with the right hash
// from two processes in turn) writes at most a few lines, and a request after it is served.
TEST_F(IPCSystemLogTest, AHelloFloodWritesAFewLinesAndTheRequestAfterItIsServed) {
  struct Case {
    const char* label;
    uint32_t count;
    bool alternate_pid;
    bool right_hash;
    const char* line;
    const char* assert_text;
  };
  const Case cases[] = {
      {"empty hash", 100000, false, false, "has protocol hash", HASH_ASSERT},
      // As many as a container holds with the right hash.
      {"two processes in turn", 80000, true, true, "after one of", PID_ASSERT},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    Asserts.Clear();
    const KW_string hash =
        test.right_hash ? KW::Get_Protocol_Hash_Up_To_Msg(KW::MsgID::LAST_KWLIB_MESSAGE) : "";
    const std::vector<uint8_t> body = Hello_Body(test.count, hash, test.alternate_pid);
    ASSERT_LT(body.size(), MAX_CONTAINER_SIZE);
    std::vector<uint8_t> bytes = Container_Bytes(body);
    const std::vector<uint8_t> request = Test_Container({9});
    bytes.insert(bytes.end(), request.begin(), request.end());

    const NameRefClass name(Unique("Hellos"));
    IPCSystemClass system;
    ASSERT_TRUE(Open_First_Role(system, name));
    const FloodResult result = Feed(system, name, bytes);
    EXPECT_TRUE(result.Drained);
    EXPECT_TRUE(system.Is_Channel_Open(name));
    EXPECT_EQ(result.Sound, std::vector<int32_t>{9});
    EXPECT_EQ(result.Delivered, 0u) << "hellos are never handed out";
    const std::string prefix = "channel " + name.Get_String() + ": ";
    EXPECT_LE(Lines_With(prefix + "hello of process").size(), 2u);
    EXPECT_GE(Lines_With(test.line).size(), 1u);
    EXPECT_LE(Asserts.Count(test.assert_text), 2u);
    EXPECT_GE(Asserts.Count(test.assert_text), 1u);
    EXPECT_EQ(Lines_With(prefix + "rest of a container").size(), 1u);
  }
}
