#include "KWNet/LocalHostIPC.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/PacketHandler.h"
#include "KWNet/PacketPool.h"
#include "platform/NamedObjects.h"
#include "testing/AssertRecorder.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/TestDeadlines.h"

#define KW_IPC_PEER_PATH KW_NET_PEER_PATH
#include "testing/KWLive/helpers/IPCPeerProcess.h"

namespace {

const IPAddressClass To_Port(uint16_t port) { return IPAddressClass(IP_LOOPBACK_ADDRESS, port); }

bool Exists(const KW_string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// A started peer that has said "ready".
bool Ready(IPCPeerProcess& peer) {
  return peer.Started() && peer.Read_Line().value_or("") == "ready";
}

// Waits for the event, resets it, then takes one datagram (looking again until the
// deadline; none may need a later datagram's signal).
int32_t Receive_One(LocalHostIPC& ipc, std::vector<uint8_t>& buffer, IPAddressClass& source) {
  KWHandle event = ipc.Get_Event().Get_Wait_Handle();
  const auto end = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
  while (std::chrono::steady_clock::now() < end) {
    const int32_t length = ipc.Receive_From(buffer.data(), int32_t(buffer.size()), source);
    if (length > 0) return length;
    if (Wait_For_Handle(&event, test_wait::PROCESS_EVENT_MS) != WAIT_OBJECT_0) return 0;
    ipc.Get_Event().Reset();
  }
  return 0;
}

}  // namespace

TEST(LocalHostIPCTest, TwoProcessesOnPorts5000And5001) {
  ScopedRuntimeFolder folder("kw-lhipc");
  LocalHostIPC ipc;
  ipc.Open_Port(5001);
  IPCPeerProcess peer;
  ASSERT_TRUE(Ready(peer));
  ASSERT_EQ(peer.Ask("open 5000"), "open");
  ASSERT_EQ(peer.Ask("send 5001 hello"), "sent 5");

  EXPECT_TRUE(Exists(Get_Named_Object_Path("5000_5001_LocalHostIPC", "shm")));
  EXPECT_TRUE(Exists(Get_Named_Object_Path("5001_5000_LocalHostIPC", "shm")));
  EXPECT_TRUE(Exists(LocalHostEventClass::Get_Path("LocalHostIPC_5001")));
  EXPECT_TRUE(ipc.Get_Event().Is_Set());
  EXPECT_EQ(ipc.Get_Channel_Count(), 0u);  // known only from the announcement

  std::vector<uint8_t> buffer(100);
  IPAddressClass source;
  ASSERT_EQ(ipc.Receive_From(buffer.data(), int32_t(buffer.size()), source), 5);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "hello");
  EXPECT_EQ(source, To_Port(5000));
  EXPECT_EQ(ipc.Get_Channel_Count(), 1u);
  EXPECT_EQ(ipc.Receive_From(buffer.data(), int32_t(buffer.size()), source), 0);
}

TEST(LocalHostIPCTest, SendFitsExactlyAtLengthPlusFour) {
  ScopedRuntimeFolder folder("kw-lhipc");
  LocalHostIPC sender, receiver;
  sender.Set_Ring_Size(64);
  sender.Open_Port(7001);
  receiver.Open_Port(7002);
  const std::vector<uint8_t> data(64, 0x5A);
  // 64 bytes: a 36-byte frame leaves 28 free.
  ASSERT_EQ(sender.Send_To(data.data(), 32, To_Port(7002)), 32);
  EXPECT_EQ(sender.Send_To(data.data(), 25, To_Port(7002)), -1);  // needs 29
  EXPECT_EQ(sender.Send_To(data.data(), 24, To_Port(7002)), 24);  // needs 28
  EXPECT_EQ(sender.Send_To(data.data(), 1, To_Port(7002)), -1);
  EXPECT_EQ(sender.Send_To(data.data(), 0, To_Port(7002)), 0);

  std::vector<uint8_t> buffer(64);
  IPAddressClass source;
  EXPECT_EQ(receiver.Receive_From(buffer.data(), 64, source), 32);
  EXPECT_EQ(receiver.Receive_From(buffer.data(), 64, source), 24);
  EXPECT_EQ(source, To_Port(7001));
  EXPECT_EQ(receiver.Receive_From(buffer.data(), 64, source), 0);
}

// Only a frame that finds its ring empty sets the event; one behind unread frames is
// read in the same pass as they are, and none is lost either way.
TEST(LocalHostIPCTest, OnlyAFrameIntoAnEmptyRingSetsTheEvent) {
  ScopedRuntimeFolder folder("kw-lhipc");
  LocalHostIPC sender, receiver;
  sender.Open_Port(7005);
  receiver.Open_Port(7006);
  std::vector<uint8_t> buffer(64);
  IPAddressClass source;
  ASSERT_EQ(sender.Send_To("one", 3, To_Port(7006)), 3);
  EXPECT_TRUE(receiver.Get_Event().Is_Set());
  receiver.Get_Event().Reset();  // a pass begins: reset, then read until nothing is left
  ASSERT_EQ(sender.Send_To("two", 3, To_Port(7006)), 3);
  EXPECT_FALSE(receiver.Get_Event().Is_Set());  // behind "one": this pass reads it
  EXPECT_EQ(receiver.Receive_From(buffer.data(), 64, source), 3);
  ASSERT_EQ(sender.Send_To("three", 5, To_Port(7006)), 5);  // "two" still unread
  EXPECT_FALSE(receiver.Get_Event().Is_Set());
  EXPECT_EQ(receiver.Receive_From(buffer.data(), 64, source), 3);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "two");
  EXPECT_EQ(receiver.Receive_From(buffer.data(), 64, source), 5);
  EXPECT_EQ(receiver.Receive_From(buffer.data(), 64, source), 0);  // the pass ends
  ASSERT_EQ(sender.Send_To("four", 4, To_Port(7006)), 4);
  EXPECT_TRUE(receiver.Get_Event().Is_Set());  // the ring was empty: a wake is needed
}

TEST(LocalHostIPCTest, FrameLongerThanTheBufferIsDroppedAndTheNextArrives) {
  ScopedRuntimeFolder folder("kw-lhipc");
  AssertRecorder asserts;
  LocalHostIPC sender, receiver;
  sender.Open_Port(7003);
  receiver.Open_Port(7004);
  const std::string big(200, 'b');
  ASSERT_EQ(sender.Send_To(big.data(), 200, To_Port(7004)), 200);
  ASSERT_EQ(sender.Send_To("ok", 2, To_Port(7004)), 2);
  std::vector<uint8_t> buffer(100, 0);
  IPAddressClass source;
  EXPECT_EQ(receiver.Receive_From(buffer.data(), 100, source), 2);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 2), "ok");
  EXPECT_EQ(asserts.Count("(int)avail <= data_len"), 1u);
}

TEST(LocalHostIPCTest, OrderKeptOverAHundredThousandDatagramsWithPauses) {
  ScopedRuntimeFolder folder("kw-lhipc");
  LocalHostIPC ipc;
  ipc.Open_Port(5001);
  IPCPeerProcess peer;
  ASSERT_TRUE(Ready(peer));
  ASSERT_EQ(peer.Ask("open 5000"), "open");
  constexpr uint32_t COUNT = 100000;
  ASSERT_TRUE(peer.Send("echo " + std::to_string(COUNT) + " 7"));

  std::mt19937 random(11);
  std::vector<uint8_t> buffer(2048);
  uint32_t next_sent = 0;
  uint32_t next_expected = 0;
  while (next_expected < COUNT) {
    // A burst of 1 to 64, then every echo of it, the last one included.
    const uint32_t burst = std::min<uint32_t>(1 + random() % 64, COUNT - next_sent);
    for (uint32_t i = 0; i < burst; ++i, ++next_sent) {
      uint8_t datagram[64] = {};
      std::memcpy(datagram, &next_sent, 4);
      const int32_t size = int32_t(4 + next_sent % 60);
      ASSERT_EQ(ipc.Send_To(datagram, size, To_Port(5000)), size);
    }
    while (next_expected < next_sent) {
      IPAddressClass source;
      const int32_t length = Receive_One(ipc, buffer, source);
      ASSERT_EQ(length, int32_t(4 + next_expected % 60)) << "datagram " << next_expected;
      uint32_t number = 0;
      std::memcpy(&number, buffer.data(), 4);
      ASSERT_EQ(number, next_expected);
      ASSERT_EQ(source, To_Port(5000));
      ++next_expected;
    }
  }
  EXPECT_EQ(peer.Read_Line().value_or(""), "echoed 100000");
}

TEST(LocalHostIPCTest, BadFrameLengthDrainsTheRingOnceReportedAndLaterDatagramsArrive) {
  ScopedRuntimeFolder folder("kw-lhipc");
  AssertRecorder asserts;
  LocalHostIPC ipc;
  ipc.Open_Port(5001);
  std::vector<uint8_t> buffer(2048);
  IPAddressClass source;
  for (const char* command : {"badframe 5000 5001 0 12", "badframe 5000 5001 1000 10"}) {
    IPCPeerProcess third;
    ASSERT_TRUE(Ready(third));
    ASSERT_EQ(third.Ask(command), "wrote");
    EXPECT_TRUE(ipc.Get_Event().Is_Set());
    ipc.Get_Event().Reset();
    EXPECT_EQ(ipc.Receive_From(buffer.data(), int32_t(buffer.size()), source), 0) << command;
  }
  size_t reports = 0;
  for (const RecordedAssert& report : asserts.Asserts()) {
    if (report.Problem == LOCAL_HOST_IPC_CORRUPT_RING) ++reports;
  }
  EXPECT_EQ(reports, 1u);

  IPCPeerProcess sender;
  ASSERT_TRUE(Ready(sender));
  ASSERT_EQ(sender.Ask("open 5000"), "open");
  ASSERT_EQ(sender.Ask("send 5001 after"), "sent 5");
  ASSERT_EQ(Receive_One(ipc, buffer, source), 5);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "after");
  EXPECT_EQ(source, To_Port(5000));
}

TEST(LocalHostIPCTest, EventFileGoesWithItsLastUser) {
  ScopedRuntimeFolder folder("kw-lhipc");
  const KW_string path = LocalHostEventClass::Get_Path("LocalHostIPC_9");
  {
    LocalHostEventClass first, second;
    ASSERT_TRUE(first.Open("LocalHostIPC_9"));
    ASSERT_TRUE(second.Open("LocalHostIPC_9"));
    EXPECT_FALSE(second.Is_Set());
    EXPECT_TRUE(first.Set());
    EXPECT_TRUE(second.Is_Set());
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(first.Set()) << i;  // a full FIFO is set
    EXPECT_TRUE(second.Reset());
    EXPECT_FALSE(first.Is_Set());
    first.Close();
    EXPECT_TRUE(Exists(path));
  }
  EXPECT_FALSE(Exists(path));
}

namespace {

// A packet handler on a free port with the same-machine channel on.
bool Init_Local_Handler(PacketHandlerClass& handler, bool threaded) {
  PacketHandlerParams params;
  params.Threaded = threaded ? 1 : 0;
  params.LocalIPC = 1;
  for (int attempt = 0; attempt < 20; ++attempt) {
    params.Port = net_test::Free_Port();
    if (handler.Init(params)) return true;
  }
  return false;
}

bool Send_Local_Packet(PacketHandlerClass& handler, uint16_t port) {
  PacketClass* packet = handler.Get_Pool()->Get_Packet();
  packet->Clear();
  packet->Put_Data(2, 4);
  packet->Put_Data(7, 8);
  packet->Set_Address(To_Port(port));
  const bool sent = handler.Send_Packet(packet, nullptr, nullptr, false);
  handler.Get_Pool()->Release_Packet(packet);
  return sent;
}

struct LocalInbox {
  std::atomic<int32_t> Count{0};
  PacketPoolClass* Pool = nullptr;

  static bool On_Packet(PacketClass* packet, uintptr_t user) {
    auto* inbox = reinterpret_cast<LocalInbox*>(user);
    inbox->Count.fetch_add(1);
    inbox->Pool->Release_Packet(packet);
    return true;
  }
};

// The frame a test writes at the first empty read of a drain, once. It is written on
// the receiving handler's thread, so the sender must be a threaded handler (its socket
// lock on) to be sent through from there as well as from the test's thread.
struct LateFrame {
  PacketHandlerClass* Sender = nullptr;
  uint16_t Port = 0;
  std::atomic<int> Armed{1};
  std::atomic<int> Sent{0};

  static void Write(void* context) {
    auto* late = static_cast<LateFrame*>(context);
    if (late->Armed.exchange(0) != 1) return;
    late->Sent.store(Send_Local_Packet(*late->Sender, late->Port) ? 1 : -1);
  }
};

}  // namespace

// The receiving handler resets the channel's event before it drains the rings: a frame
// written after the drain's last empty read (the hook makes that moment certain) sets
// the event again and is delivered without waiting for another frame. Reset after the
// drain, the event would be cleared with that frame unread.
TEST(LocalHostIPCTest, AFrameWrittenAfterTheDrainsLastEmptyReadIsDeliveredWithoutAnother) {
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded handler" : "handler pumped by its owner");
    ScopedRuntimeFolder folder("kw-lhipc");
    PacketHandlerClass sender, receiver;
    ASSERT_TRUE(Init_Local_Handler(sender, true));
    LocalInbox inbox;
    LateFrame late;
    ASSERT_TRUE(Init_Local_Handler(receiver, threaded));
    inbox.Pool = receiver.Get_Pool();
    receiver.Add_Packet_Callback(&LocalInbox::On_Packet, reinterpret_cast<uintptr_t>(&inbox));
    late.Sender = &sender;
    late.Port = receiver.Get_Port();
    LocalHostIPC::Set_Empty_Read_Hook(&LateFrame::Write, &late);
    ASSERT_TRUE(Send_Local_Packet(sender, receiver.Get_Port()));
    const bool both = test_wait::Until(
        [&] {
          if (!threaded) receiver.Service();
          return inbox.Count.load() == 2;
        },
        test_wait::THREAD_EVENT);
    LocalHostIPC::Set_Empty_Read_Hook(nullptr, nullptr);
    EXPECT_EQ(late.Sent.load(), 1);
    EXPECT_TRUE(both) << "the late frame waited for another one";
    receiver.Shutdown();
  }
}

// Another process of the user truncates a data ring under both ends' mappings: cut to
// nothing, or to one page with unread frames past it. Neither end dies: the reader
// takes what the file still holds and closes its channel at the lost page, the writer
// closes its own at its next datagram, and the datagram after that travels on a new
// ring.
TEST(LocalHostIPCTest, ARingFileCutShortClosesTheChannelAndTheNextDatagramReopensIt) {
  struct Case {
    const char* label;
    off_t length;
    int unread;  // 1000-byte datagrams left unread before the cut
  };
  const Case cases[] = {
      {"cut to 0", 0, 1},
      {"cut to 4096 with unread frames past it", 4096, 10},
  };
  uint16_t port = 7100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedRuntimeFolder folder("kw-lhipc");
    AssertRecorder asserts;
    LocalHostIPC sender, receiver;
    const uint16_t from = port++;
    const uint16_t to = port++;
    sender.Open_Port(from);
    receiver.Open_Port(to);
    const std::vector<uint8_t> datagram(1000, 0x5A);
    for (int i = 0; i < c.unread; ++i) {
      ASSERT_EQ(sender.Send_To(datagram.data(), 1000, To_Port(to)), 1000);
    }
    std::vector<uint8_t> buffer(2000);
    IPAddressClass source;
    // The receiver opens its end of the channel from the announcement.
    ASSERT_EQ(receiver.Get_Channel(from) != nullptr, true);
    ASSERT_EQ(truncate(Get_Named_Object_Path(LocalHostIPC::Ring_Name(from, to).c_str(), "shm").c_str(),
                       c.length),
              0);

    int before_the_cut = 0;
    while (receiver.Receive_From(buffer.data(), int32_t(buffer.size()), source) == 1000) {
      ++before_the_cut;
    }
    EXPECT_LT(before_the_cut, c.unread);
    EXPECT_EQ(receiver.Get_Channel_Count(), 0u) << "closed at the lost page";
    EXPECT_EQ(sender.Send_To(datagram.data(), 1000, To_Port(to)), -1);
    EXPECT_EQ(sender.Get_Channel_Count(), 0u);

    ASSERT_EQ(sender.Send_To("again", 5, To_Port(to)), 5);
    EXPECT_EQ(Receive_One(receiver, buffer, source), 5);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "again");
    EXPECT_EQ(source.Get_Port(), from);
    for (const RecordedAssert& report : asserts.Asserts()) EXPECT_FALSE(report.Fatal);
  }
}
