#include "KWNet/LocalHostIPC.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/Connection.h"
#include "KWNet/PacketHandler.h"
#include "KWNet/PacketPool.h"
#include "platform/NamedObjects.h"
#include "testing/AssertRecorder.h"
#include "testing/PeakMemory.h"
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

// The reader's passes as the UDP handler makes them: while the event is set, a pass resets
// it and reads until nothing is left. The datagrams read, in order; frames longer than
// buffer_size are dropped.
std::vector<std::string> Read_Passes(LocalHostIPC& ipc, size_t buffer_size = 2048) {
  std::vector<std::string> read;
  std::vector<uint8_t> buffer(buffer_size);
  IPAddressClass source;
  // Each pass does a share of the work; this many passes means they never end.
  for (int pass = 0; pass < 100000 && ipc.Get_Event().Is_Set(); ++pass) {
    ipc.Get_Event().Reset();
    int32_t length;
    while ((length = ipc.Receive_From(buffer.data(), int32_t(buffer.size()), source)) > 0) {
      read.emplace_back(buffer.begin(), buffer.begin() + length);
    }
  }
  EXPECT_FALSE(ipc.Get_Event().Is_Set()) << "the passes did not end";
  return read;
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

// Many frames longer than the buffer: each is dropped, a call drops at most its share
// (the reader's next pass goes on), the report is not repeated for each, and the frame
// behind them arrives.
TEST(LocalHostIPCTest, ManyFramesLongerThanTheBufferGiveOneReport) {
  ScopedRuntimeFolder folder("kw-lhipc");
  AssertRecorder asserts;
  LocalHostIPC sender, receiver;
  sender.Open_Port(7007);
  receiver.Open_Port(7008);
  const std::string big(200, 'b');
  constexpr uint32_t LONG_FRAMES = LOCAL_HOST_IPC_DROPS_PER_CALL + 500;
  for (uint32_t i = 0; i < LONG_FRAMES; ++i) {
    ASSERT_EQ(sender.Send_To(big.data(), 200, To_Port(7008)), 200) << i;
  }
  ASSERT_EQ(sender.Send_To("ok", 2, To_Port(7008)), 2);
  std::vector<uint8_t> buffer(100, 0);
  IPAddressClass source;
  receiver.Get_Event().Reset();
  EXPECT_EQ(receiver.Receive_From(buffer.data(), 100, source), 0);
  EXPECT_EQ(receiver.Get_Frames_Dropped(), LOCAL_HOST_IPC_DROPS_PER_CALL);
  EXPECT_TRUE(receiver.Get_Event().Is_Set()) << "nothing brings the reader back to the rest";
  EXPECT_EQ(Read_Passes(receiver, 100), std::vector<std::string>{"ok"});
  EXPECT_EQ(receiver.Get_Frames_Dropped(), LONG_FRAMES);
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

namespace {

// Reports of the channel code itself (the ring code reports under its own file).
size_t Channel_Reports(const AssertRecorder& asserts, const std::string& expression) {
  size_t count = 0;
  for (const RecordedAssert& report : asserts.Asserts()) {
    if (report.Expression == expression &&
        std::filesystem::path(report.File).filename() == "LocalHostIPC.cpp") {
      ++count;
    }
  }
  return count;
}

size_t All_Channel_Reports(const AssertRecorder& asserts) {
  size_t count = 0;
  for (const RecordedAssert& report : asserts.Asserts()) {
    if (std::filesystem::path(report.File).filename() == "LocalHostIPC.cpp") ++count;
  }
  return count;
}

bool Cut_Ring_File(uint16_t writer, uint16_t reader) {
  return truncate(Get_Named_Object_Path(LocalHostIPC::Ring_Name(writer, reader).c_str(), "shm").c_str(),
                  0) == 0;
}

size_t Open_Descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

size_t Ring_Files(const std::string& folder) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find("_LocalHostIPC") != std::string::npos && entry.path().extension() == ".shm") ++count;
  }
  return count;
}

// Writes the ports into the announce ring of `to`, as any process of the user can.
bool Write_Announcements(uint16_t to, const std::vector<uint16_t>& ports) {
  SharedMemoryRingStruct ring;
  if (!Open_Shared_Memory_Ring(LocalHostIPC::Announce_Name(to).c_str(), ring, LOCAL_HOST_IPC_ANNOUNCE_SIZE)) {
    return false;
  }
  const uint32_t bytes = uint32_t(ports.size() * sizeof(uint16_t));
  const bool written = Write_Shared_Memory_Ring(ring, ports.data(), bytes, test_wait::PROCESS_EVENT_MS) == bytes;
  Close_Shared_Memory_Ring(ring);
  return written;
}

}  // namespace

// Both data rings cut to nothing while each end still maps them: the end that meets the
// cut first closes its channel and wakes the other, whose files it cannot reopen while
// that one still holds them. The failed reopen is reported once, however many datagrams
// try it; once the other end has looked at its rings and let them go, the channel is
// made anew and carries datagrams again.
TEST(LocalHostIPCTest, BothRingFilesCutAReopenWaitsForThePeerToLetGoReportedOnce) {
  ScopedRuntimeFolder folder("kw-lhipc");
  AssertRecorder asserts;
  LocalHostIPC sender, receiver;
  sender.Open_Port(7200);
  receiver.Open_Port(7201);
  std::vector<uint8_t> buffer(64);
  IPAddressClass source;
  ASSERT_EQ(sender.Send_To("one", 3, To_Port(7201)), 3);
  ASSERT_EQ(Receive_One(receiver, buffer, source), 3);
  receiver.Get_Event().Reset();
  ASSERT_TRUE(Cut_Ring_File(7200, 7201));
  ASSERT_TRUE(Cut_Ring_File(7201, 7200));

  // The sender meets the cut, then tries its reopen for three reopen intervals.
  EXPECT_EQ(sender.Send_To("two", 3, To_Port(7201)), -1);
  const auto end = std::chrono::steady_clock::now() + 3 * std::chrono::milliseconds(LOCAL_HOST_IPC_REOPEN_MS);
  int tries = 0;
  while (std::chrono::steady_clock::now() < end) {
    EXPECT_EQ(sender.Send_To("two", 3, To_Port(7201)), -1);
    ++tries;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(tries, 10);
  EXPECT_EQ(Channel_Reports(asserts, "false"), 1u) << "one report for the channel and its cut";
  EXPECT_TRUE(receiver.Get_Event().Is_Set()) << "the receiver was not woken to let go";

  // Woken, the receiver finds the cut and lets the files go; the next reopen meets on new ones.
  receiver.Get_Event().Reset();
  EXPECT_EQ(receiver.Receive_From(buffer.data(), int32_t(buffer.size()), source), 0);
  EXPECT_EQ(receiver.Find_Channel(7200), nullptr);
  ASSERT_TRUE(test_wait::Until([&] { return sender.Send_To("three", 5, To_Port(7201)) == 5; },
                               std::chrono::seconds(5)));
  ASSERT_EQ(Receive_One(receiver, buffer, source), 5);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "three");
  EXPECT_EQ(source, To_Port(7200));
  ASSERT_EQ(receiver.Send_To("back", 4, To_Port(7200)), 4);
  ASSERT_EQ(Receive_One(sender, buffer, source), 4);
  EXPECT_EQ(Channel_Reports(asserts, "false"), 1u);
}

// Only the ring the receiver writes is cut, and the receiver only reads: its own
// accesses never meet the cut, so it finds it by comparing its files with their mappings
// when woken, and lets them go for the channel to be made anew.
TEST(LocalHostIPCTest, AnEndThatOnlyReadsLetsGoOfItsCutSendRing) {
  ScopedRuntimeFolder folder("kw-lhipc");
  AssertRecorder asserts;
  LocalHostIPC sender, receiver;
  sender.Open_Port(7210);
  receiver.Open_Port(7211);
  std::vector<uint8_t> buffer(64);
  IPAddressClass source;
  ASSERT_EQ(sender.Send_To("one", 3, To_Port(7211)), 3);
  ASSERT_EQ(Receive_One(receiver, buffer, source), 3);
  ASSERT_EQ(receiver.Send_To("r", 1, To_Port(7210)), 1);
  ASSERT_EQ(Receive_One(sender, buffer, source), 1);
  ASSERT_TRUE(Cut_Ring_File(7211, 7210));
  EXPECT_EQ(sender.Receive_From(buffer.data(), int32_t(buffer.size()), source), 0);
  EXPECT_EQ(sender.Find_Channel(7211), nullptr) << "the reader of the cut ring closes";
  EXPECT_EQ(sender.Send_To("two", 3, To_Port(7211)), -1) << "the receiver still holds the cut file";
  EXPECT_TRUE(test_wait::Until(
      [&] {
        receiver.Receive_From(buffer.data(), int32_t(buffer.size()), source);
        return receiver.Find_Channel(7210) == nullptr;
      },
      std::chrono::seconds(5)))
      << "the receiver kept its cut send ring";
  ASSERT_TRUE(test_wait::Until([&] { return sender.Send_To("two", 3, To_Port(7211)) == 3; },
                               std::chrono::seconds(5)));
  ASSERT_EQ(Receive_One(receiver, buffer, source), 3);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "two");
  EXPECT_EQ(Channel_Reports(asserts, "false"), 1u);
}

// Our own announce ring cut to nothing: it is made anew, and a new peer's first datagram
// (whose announcement failed in the cut file, or went into the new one) arrives.
TEST(LocalHostIPCTest, AnAnnounceRingCutToNothingIsMadeAnew) {
  ScopedRuntimeFolder folder("kw-lhipc");
  AssertRecorder asserts;
  LocalHostIPC receiver, first, second;
  receiver.Open_Port(7220);
  first.Open_Port(7221);
  second.Open_Port(7222);
  std::vector<uint8_t> buffer(64);
  IPAddressClass source;
  ASSERT_EQ(first.Send_To("one", 3, To_Port(7220)), 3);
  ASSERT_EQ(Receive_One(receiver, buffer, source), 3);
  ASSERT_EQ(truncate(Get_Named_Object_Path(LocalHostIPC::Announce_Name(7220).c_str(), "shm").c_str(), 0), 0);
  EXPECT_EQ(receiver.Receive_From(buffer.data(), int32_t(buffer.size()), source), 0);
  // The new peer announces again with each send until its announcement goes in.
  int32_t received = 0;
  EXPECT_TRUE(test_wait::Until(
      [&] {
        second.Send_To("two", 3, To_Port(7220));
        received = receiver.Receive_From(buffer.data(), int32_t(buffer.size()), source);
        return received == 3;
      },
      std::chrono::seconds(5)))
      << "the announce ring stayed cut";
  EXPECT_EQ(source, To_Port(7222));
  ASSERT_EQ(first.Send_To("three", 5, To_Port(7220)), 5);
  ASSERT_EQ(Receive_One(receiver, buffer, source), 5);
  EXPECT_EQ(source, To_Port(7221));
}

// A guaranteed exchange with a listener in another process: the packets stream with up
// to 32 in flight while ring files are cut under both ends' mappings, and every packet
// still comes back, in order, with at most one report of a failed reopen per cut.
// A scenario run: the two processes meet the cut in the order the machine gives them,
// and the order that once lost a channel for good (one end's reopen failing while the
// other still maps the cut files) comes only now and then. It is made every time in
// LocalHostIPCTest.AnEndWhoseReopenWaitsReadsWhatThePeerWroteMeanwhile.
TEST(LocalHostIPCTest, AGuaranteedExchangeResumesAfterBothRingFilesAreCutToNothing) {
  enum Cut { NONE = 0, TO_LISTENER = 1, FROM_LISTENER = 2, BOTH = 3 };
  struct Case {
    const char* label;
    Cut at_a_quarter;
    Cut at_a_half;
  };
  const Case cases[] = {
      {"both rings", BOTH, NONE},
      {"the ring to the listener", TO_LISTENER, NONE},
      {"the ring from the listener", FROM_LISTENER, NONE},
      {"one ring, then the other", TO_LISTENER, FROM_LISTENER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedRuntimeFolder folder("kw-lhipc");
    AssertRecorder asserts;
    IPCPeerProcess peer;
    ASSERT_TRUE(Ready(peer));
    const uint16_t port = net_test::Free_Port();
    ASSERT_TRUE(peer.Send("listen " + std::to_string(port) + " far-server - local"));
    ASSERT_EQ(peer.Read_Line().value_or(""), "listening");
    PacketHandlerClass handler;
    ASSERT_TRUE(Init_Local_Handler(handler, true));
    ConnectionClass client;
    ASSERT_TRUE(client.Connect(To_Port(port), "near-client", &handler, 0, "far-server", nullptr));
    uint32_t echoed = 0;
    auto pump = [&] {
      client.Service();
      handler.Update();
      PacketClass* packet;
      while ((packet = client.Get_Packet(nullptr)) != nullptr) {
        packet->Get_Data(4);
        EXPECT_EQ(packet->Get_Data(32), echoed);
        ++echoed;
        handler.Get_Pool()->Release_Packet(packet);
      }
    };
    auto send = [&](uint32_t value) {
      PacketClass* packet = handler.Get_Pool()->Get_Packet();
      packet->Clear();
      packet->Put_Data(3, 4);
      packet->Put_Data(value, 32);
      if (client.Send_Guaranteed(packet, nullptr)) return true;
      handler.Get_Pool()->Release_Packet(packet);
      return false;
    };
    // A file may be gone by the second cut: both ends met the first and let both go.
    auto cut_file = [](uint16_t writer, uint16_t reader) {
      EXPECT_TRUE(Cut_Ring_File(writer, reader) || errno == ENOENT) << std::strerror(errno);
    };
    auto cut = [&](Cut which) {
      if ((which & TO_LISTENER) != 0) cut_file(handler.Get_Port(), port);
      if ((which & FROM_LISTENER) != 0) cut_file(port, handler.Get_Port());
    };
    ASSERT_TRUE(test_wait::Until([&] { pump(); return client.Is_Connected() || client.Is_Failed(); },
                                 test_wait::PROCESS_EVENT));
    ASSERT_TRUE(client.Is_Connected());
    constexpr uint32_t COUNT = 4000;
    constexpr uint32_t IN_FLIGHT = 32;
    uint32_t sent = 0;
    uint32_t cuts = 0;
    const bool all = test_wait::Until(
        [&] {
          pump();
          while (sent < COUNT && sent - echoed < IN_FLIGHT && send(sent)) ++sent;
          if (cuts == 0 && echoed >= COUNT / 4) {
            cut(c.at_a_quarter);
            ++cuts;
          } else if (cuts == 1 && echoed >= COUNT / 2) {
            cut(c.at_a_half);
            ++cuts;
          }
          return echoed == COUNT;
        },
        test_wait::PROCESS_EVENT, std::chrono::microseconds(100));
    EXPECT_TRUE(all) << echoed << " of " << COUNT << " echoed";
    EXPECT_LE(Channel_Reports(asserts, "false"), c.at_a_half == NONE ? 1u : 2u);
    ASSERT_TRUE(test_wait::Until([&] { pump(); return client.Get_Unacknowledged_Count() == 0; },
                                 test_wait::PROCESS_EVENT));
    client.Send_Sign_Off();
    EXPECT_EQ(peer.Read_Line().value_or(""), "served " + std::to_string(COUNT));
    handler.Shutdown();
  }
}

TEST(LocalHostEventTest, IsHeldOnlyWhileALiveProcessHoldsTheEvent) {
  ScopedRuntimeFolder folder("kw-lhipc");
  EXPECT_FALSE(LocalHostEventClass::Is_Held("LocalHostIPC_11"));  // no such event
  EXPECT_FALSE(Exists(LocalHostEventClass::Get_Path("LocalHostIPC_11")));
  {
    LocalHostEventClass event;
    ASSERT_TRUE(event.Open("LocalHostIPC_11"));
    EXPECT_TRUE(LocalHostEventClass::Is_Held("LocalHostIPC_11"));
    EXPECT_TRUE(event.Is_Open());
  }
  // Left by a process that died: nobody holds it, and the probe removes it.
  const KW_string path = LocalHostEventClass::Get_Path("LocalHostIPC_12");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(LocalHostEventClass::Is_Held("LocalHostIPC_12"));
  EXPECT_FALSE(Exists(path));
  // A live holder in another process.
  IPCPeerProcess peer;
  ASSERT_TRUE(Ready(peer));
  ASSERT_EQ(peer.Ask("open 13"), "open");
  EXPECT_TRUE(LocalHostEventClass::Is_Held("LocalHostIPC_13"));
  // A name taken by something else is not an event.
  const KW_string taken = LocalHostEventClass::Get_Path("LocalHostIPC_14");
  { std::FILE* file = std::fopen(taken.c_str(), "w"); ASSERT_NE(file, nullptr); std::fclose(file); }
  EXPECT_FALSE(LocalHostEventClass::Is_Held("LocalHostIPC_14"));
  EXPECT_TRUE(Exists(taken));
}

// A thousand announced ports in two rounds, beside a peer exchanging datagrams: ports
// without a live event get nothing; ports with one get channels up to the bound, each
// new one taking the place of the oldest announced channel that never carried a
// datagram; the peer's channel, which did, stays and carries on both ways.
TEST(LocalHostIPCTest, AnnouncedPortsStayWithinTheChannelBound) {
  ScopedRuntimeFolder folder("kw-lhipc");
  AssertRecorder asserts;
  LocalHostIPC receiver;
  receiver.Open_Port(7300);
  IPCPeerProcess peer;
  ASSERT_TRUE(Ready(peer));
  ASSERT_EQ(peer.Ask("open 7301"), "open");
  std::vector<uint8_t> buffer(2048);
  IPAddressClass source;
  auto exchange = [&](uint32_t count, uint32_t seed) {
    ASSERT_TRUE(peer.Send("echo " + std::to_string(count) + " " + std::to_string(seed)));
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(receiver.Send_To(&i, sizeof i, To_Port(7301)), int32_t(sizeof i));
      ASSERT_EQ(Receive_One(receiver, buffer, source), int32_t(sizeof i));
      uint32_t back = 0;
      std::memcpy(&back, buffer.data(), sizeof back);
      EXPECT_EQ(back, i);
      EXPECT_EQ(source, To_Port(7301));
    }
    EXPECT_EQ(peer.Read_Line().value_or(""), "echoed " + std::to_string(count));
  };
  // The peer's channel is itself an announced one, and the least recently used.
  ASSERT_EQ(peer.Ask("send 7300 hello"), "sent 5");
  ASSERT_EQ(Receive_One(receiver, buffer, source), 5);
  exchange(5, 1);

  // Live events (held here) for 40 ports a round, more than the bound.
  constexpr uint32_t LIVE = 40;
  std::vector<std::unique_ptr<LocalHostEventClass>> live;
  for (uint32_t i = 0; i < 2 * LIVE; ++i) {
    live.push_back(std::make_unique<LocalHostEventClass>());
    ASSERT_TRUE(live.back()->Open(LocalHostIPC::Event_Name(uint16_t(20000 + i)).c_str()));
  }
  const size_t descriptors = Open_Descriptors();
  for (uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first round" : "second round");
    std::vector<uint16_t> ports;
    for (uint32_t i = 0; i < LIVE; ++i) ports.push_back(uint16_t(20000 + round * LIVE + i));
    for (const uint16_t bad : {0, 7300}) ports.insert(ports.end(), 10, bad);  // port 0, our own
    while (ports.size() < 520) ports.push_back(uint16_t(30000 + round * 500 + ports.size()));
    ASSERT_TRUE(Write_Announcements(7300, ports));
    receiver.Get_Event().Set();  // as the frame after an announcement does
    const size_t reports = All_Channel_Reports(asserts);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Read_Passes(receiver).empty());
    // Reports of refusals: at most one line per report interval.
    const auto intervals = (std::chrono::steady_clock::now() - start) /
                           std::chrono::milliseconds(LOCAL_HOST_IPC_REPORT_INTERVAL_MS);
    EXPECT_LE(All_Channel_Reports(asserts), reports + 1 + size_t(intervals)) << "a line for each call";
    EXPECT_EQ(receiver.Get_Channel_Count(), LOCAL_HOST_IPC_MAX_CHANNELS);
    EXPECT_NE(receiver.Find_Channel(7301), nullptr);
    // The newest announced live ports hold the other places.
    const uint32_t last = 20000 + round * LIVE + LIVE - 1;
    for (uint32_t port = last; port > last - (LOCAL_HOST_IPC_MAX_CHANNELS - 1); --port) {
      EXPECT_NE(receiver.Find_Channel(uint16_t(port)), nullptr) << port;
    }
    EXPECT_EQ(receiver.Find_Channel(uint16_t(last - (LOCAL_HOST_IPC_MAX_CHANNELS - 1))), nullptr);
    EXPECT_EQ(receiver.Find_Channel(uint16_t(30000 + round * 500 + LIVE + 20)), nullptr);
    EXPECT_LE(Ring_Files(folder.Path()), 2 * LOCAL_HOST_IPC_MAX_CHANNELS);
    // A channel holds about 13 (its event; per ring the object files and their folder).
    EXPECT_LE(Open_Descriptors(), descriptors + 16 * LOCAL_HOST_IPC_MAX_CHANNELS);
  }
  EXPECT_GE(All_Channel_Reports(asserts), 1u);
  exchange(10, 2);
}

// A table full of channels that carried datagrams takes no announced channel: the
// announcement is refused (reported once) and the channels keep carrying.
TEST(LocalHostIPCTest, AnAnnouncementFindingEveryPlaceCarryingIsRefused) {
  ScopedRuntimeFolder folder("kw-lhipc");
  AssertRecorder asserts;
  LocalHostIPC receiver;
  receiver.Open_Port(7400);
  std::vector<std::unique_ptr<LocalHostIPC>> senders;
  std::vector<uint8_t> buffer(64);
  IPAddressClass source;
  for (uint32_t i = 0; i < LOCAL_HOST_IPC_MAX_CHANNELS + 1; ++i) {
    senders.push_back(std::make_unique<LocalHostIPC>());
    senders.back()->Set_Ring_Size(4096);
    senders.back()->Open_Port(uint16_t(7401 + i));
    ASSERT_EQ(senders.back()->Send_To("hi", 2, To_Port(7400)), 2);
    const int32_t received = receiver.Receive_From(buffer.data(), int32_t(buffer.size()), source);
    if (i < LOCAL_HOST_IPC_MAX_CHANNELS) {
      ASSERT_EQ(received, 2) << i;
      EXPECT_EQ(source, To_Port(uint16_t(7401 + i)));
    } else {
      EXPECT_EQ(received, 0) << "the last announcement found no room";
    }
  }
  EXPECT_EQ(receiver.Get_Channel_Count(), LOCAL_HOST_IPC_MAX_CHANNELS);
  EXPECT_EQ(receiver.Find_Channel(uint16_t(7401 + LOCAL_HOST_IPC_MAX_CHANNELS)), nullptr);
  EXPECT_EQ(All_Channel_Reports(asserts), 1u);
  // Our own send to a new port finds no room either; the old channels still carry.
  EXPECT_EQ(receiver.Send_To("x", 1, To_Port(9999)), -1);
  ASSERT_EQ(receiver.Send_To("back", 4, To_Port(7401)), 4);
  EXPECT_EQ(senders[0]->Receive_From(buffer.data(), int32_t(buffer.size()), source), 4);
  ASSERT_EQ(senders[5]->Send_To("more", 4, To_Port(7400)), 4);
  EXPECT_EQ(receiver.Receive_From(buffer.data(), int32_t(buffer.size()), source), 4);
  EXPECT_EQ(source, To_Port(7406));
}

namespace {

// Two objects with a channel that has carried a datagram each way.
void Connect_Sound_Peer(LocalHostIPC& ipc, LocalHostIPC& sound) {
  std::vector<uint8_t> buffer(64);
  IPAddressClass source;
  ASSERT_EQ(sound.Send_To("hello", 5, To_Port(ipc.Get_Port())), 5);
  ASSERT_EQ(Receive_One(ipc, buffer, source), 5);
  ASSERT_EQ(ipc.Send_To("back", 4, To_Port(sound.Get_Port())), 4);
  ASSERT_EQ(Receive_One(sound, buffer, source), 4);
}

}  // namespace

// A stranger holding 48 live events writes their ports into our announce ring as fast as
// it is read, for a second, so that nearly every announcement makes a channel take
// another's place. Each Receive_From handles at most its share of announcements and opens
// at most its share of channels, and the sound peer's datagrams keep arriving both ways
// meanwhile, every one and in order.
TEST(LocalHostIPCTest, AnnouncementsWrittenAsFastAsTheyAreReadAreHandledABoundedShareACall) {
  ScopedRuntimeFolder folder("kw-lhipc");
  AssertRecorder asserts;
  LocalHostIPC ipc, sound;
  ipc.Open_Port(41000);
  sound.Open_Port(41001);
  ASSERT_NO_FATAL_FAILURE(Connect_Sound_Peer(ipc, sound));
  IPCPeerProcess stranger;
  ASSERT_TRUE(Ready(stranger));
  ASSERT_TRUE(stranger.Send("flood 41000 50000 48 1000"));
  ASSERT_EQ(stranger.Read_Line().value_or(""), "flooding");

  std::vector<uint8_t> buffer(64);
  IPAddressClass source;
  uint32_t sent = 0, arrived = 0, returned = 0;
  uint64_t calls = 0, most_handled = 0, most_opens = 0;
  const uint64_t opens_before = ipc.Get_Channel_Opens();
  uint32_t pumps = 0;
  auto pump = [&] {
    ++pumps;
    if (sound.Send_To(&sent, sizeof sent, To_Port(41000)) == int32_t(sizeof sent)) ++sent;
    int32_t length;
    do {
      const uint64_t handled = ipc.Get_Announcements_Handled();
      const uint64_t opens = ipc.Get_Channel_Opens();
      length = ipc.Receive_From(buffer.data(), int32_t(buffer.size()), source);
      ++calls;
      most_handled = std::max(most_handled, ipc.Get_Announcements_Handled() - handled);
      most_opens = std::max(most_opens, ipc.Get_Channel_Opens() - opens);
      if (length > 0) {
        uint32_t number = 0;
        std::memcpy(&number, buffer.data(), sizeof number);
        EXPECT_EQ(number, arrived);
        EXPECT_EQ(source, To_Port(41001));
        ++arrived;
      }
    } while (length > 0);
    if (ipc.Send_To(&arrived, sizeof arrived, To_Port(41001)) == int32_t(sizeof arrived) &&
        sound.Receive_From(buffer.data(), int32_t(buffer.size()), source) == int32_t(sizeof arrived)) {
      ++returned;
    }
  };
  const std::string flooded = stranger.Read_Line_While(pump).value_or("");
  const uint32_t arrived_during = arrived, sent_during = sent;
  const uint64_t opens_during = ipc.Get_Channel_Opens() - opens_before;
  EXPECT_EQ(flooded.rfind("flooded ", 0), 0u) << flooded;
  EXPECT_LE(most_handled, LOCAL_HOST_IPC_ANNOUNCEMENTS_PER_CALL);
  EXPECT_LE(most_opens, LOCAL_HOST_IPC_OPENS_PER_CALL);
  // How many rounds the flood lasts follows how fast the stranger writes on a loaded
  // machine; in each of them the sound peer was served both ways, and the flood's ports
  // were swapped in, a share a call (each of its 48 ports at least once given time).
  EXPECT_GE(pumps, 3u) << "in " << calls << " calls";
  EXPECT_EQ(arrived_during, sent_during) << "in " << pumps << " rounds";
  EXPECT_EQ(returned, pumps);
  EXPECT_GE(opens_during, std::min<uint64_t>(48, pumps));
  // What is left after the let-go is handled by passes that end (without live events
  // now, the rest is refused), and every datagram has come.
  EXPECT_EQ(stranger.Ask("let-go"), "let go");
  Read_Passes(ipc);
  while (ipc.Receive_From(buffer.data(), int32_t(buffer.size()), source) > 0) ++arrived;
  EXPECT_EQ(arrived, sent);
  EXPECT_NE(ipc.Find_Channel(41001), nullptr);
  EXPECT_LE(ipc.Get_Channel_Count(), LOCAL_HOST_IPC_MAX_CHANNELS);
  EXPECT_LE(Ring_Files(folder.Path()), 2 * LOCAL_HOST_IPC_MAX_CHANNELS);
}

// A stranger holding 32 live events announces them to us with bytes short of a frame in
// each of their rings: their channels take every place of the table, yet a sound peer
// announced after them is served both ways, since bytes that stay short of a frame soon
// stop keeping a channel.
TEST(LocalHostIPCTest, BytesShortOfAFramePinNoChannel) {
  const uint32_t cases[] = {1, 3, 4};  // 4: a frame length whose payload never comes
  for (const uint32_t bytes : cases) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes in each ring");
    ScopedRuntimeFolder folder("kw-lhipc");
    AssertRecorder asserts;
    LocalHostIPC ipc, sound;
    ipc.Open_Port(41000);
    sound.Open_Port(41001);
    IPCPeerProcess stranger;
    ASSERT_TRUE(Ready(stranger));
    ASSERT_EQ(stranger.Ask("strange 41000 50000 32 " + std::to_string(bytes)), "done");
    ipc.Get_Event().Set();  // as the frame after an announcement does
    EXPECT_TRUE(Read_Passes(ipc).empty());
    ASSERT_EQ(ipc.Get_Channel_Count(), LOCAL_HOST_IPC_MAX_CHANNELS);
    ASSERT_NE(ipc.Find_Channel(50000), nullptr);

    ASSERT_EQ(sound.Send_To("hello", 5, To_Port(41000)), 5);
    EXPECT_EQ(Read_Passes(ipc), std::vector<std::string>{"hello"});
    EXPECT_EQ(ipc.Send_To("back", 4, To_Port(41001)), 4);
    EXPECT_EQ(Read_Passes(sound), std::vector<std::string>{"back"});
    EXPECT_EQ(ipc.Get_Channel_Count(), LOCAL_HOST_IPC_MAX_CHANNELS);
    EXPECT_EQ(stranger.Ask("let-go"), "let go");
  }
}

// A stranger announces a live port, then keeps the announce ring's mutex. Each
// Receive_From waits for it only a short time (and sets our event, so that a later pass
// tries again), the sound peer's datagrams keep arriving, and once the stranger lets go
// the next passes take the announcement.
TEST(LocalHostIPCTest, AnAnnounceRingAStrangerKeepsLockedDelaysEachReadBriefly) {
  ScopedRuntimeFolder folder("kw-lhipc");
  AssertRecorder asserts;
  LocalHostIPC ipc, sound;
  ipc.Open_Port(41000);
  sound.Open_Port(41001);
  ASSERT_NO_FATAL_FAILURE(Connect_Sound_Peer(ipc, sound));
  IPCPeerProcess stranger;
  ASSERT_TRUE(Ready(stranger));
  ASSERT_EQ(stranger.Ask("hold-announce 41000 50000"), "holding");

  std::vector<uint8_t> buffer(64);
  IPAddressClass source;
  constexpr uint32_t CALLS = 50;
  uint32_t calls = 0;
  const auto end = std::chrono::steady_clock::now() + test_wait::THREAD_EVENT;
  for (; calls < CALLS && std::chrono::steady_clock::now() < end; ++calls) {
    ASSERT_EQ(sound.Send_To(&calls, sizeof calls, To_Port(41000)), int32_t(sizeof calls));
    ipc.Get_Event().Reset();
    ASSERT_EQ(ipc.Receive_From(buffer.data(), int32_t(buffer.size()), source), int32_t(sizeof calls));
    uint32_t number = 0;
    std::memcpy(&number, buffer.data(), sizeof number);
    EXPECT_EQ(number, calls);
    EXPECT_TRUE(ipc.Get_Event().Is_Set()) << "nothing brings the reader back to the announcement";
  }
  EXPECT_EQ(calls, CALLS) << "each read waited long for the stranger";
  EXPECT_EQ(ipc.Find_Channel(50000), nullptr);
  EXPECT_EQ(stranger.Ask("let-go"), "let go");
  // The stranger's event went with its hold: the announcement is refused, but read.
  const uint64_t handled = ipc.Get_Announcements_Handled();
  EXPECT_TRUE(Read_Passes(ipc).empty());
  EXPECT_EQ(ipc.Get_Announcements_Handled(), handled + 1);
}

// A stranger keeps the peer's announce ring locked: each send to that peer waits for it
// only a short time, its frame goes into the ring all the same, and the announcement goes
// in with the first send after the stranger lets go; the peer then reads every frame.
TEST(LocalHostIPCTest, APeersAnnounceRingAStrangerKeepsLockedDelaysEachSendBriefly) {
  ScopedRuntimeFolder folder("kw-lhipc");
  AssertRecorder asserts;
  LocalHostIPC ipc, peer;
  ipc.Open_Port(41000);
  peer.Open_Port(41002);
  IPCPeerProcess stranger;
  ASSERT_TRUE(Ready(stranger));
  ASSERT_EQ(stranger.Ask("hold-announce 41002 50000"), "holding");
  constexpr uint32_t SENDS = 50;
  uint32_t sends = 0;
  const auto end = std::chrono::steady_clock::now() + test_wait::THREAD_EVENT;
  for (; sends < SENDS && std::chrono::steady_clock::now() < end; ++sends) {
    ASSERT_EQ(ipc.Send_To(&sends, sizeof sends, To_Port(41002)), int32_t(sizeof sends));
  }
  EXPECT_EQ(sends, SENDS) << "each send waited long for the stranger";
  ASSERT_NE(ipc.Find_Channel(41002), nullptr);
  EXPECT_FALSE(ipc.Find_Channel(41002)->Announced);
  EXPECT_EQ(stranger.Ask("let-go"), "let go");
  ASSERT_EQ(ipc.Send_To(&sends, sizeof sends, To_Port(41002)), int32_t(sizeof sends));
  EXPECT_TRUE(ipc.Find_Channel(41002)->Announced);
  const std::vector<std::string> read = Read_Passes(peer);
  ASSERT_EQ(read.size(), SENDS + 1);
  for (uint32_t i = 0; i <= SENDS; ++i) {
    uint32_t number = 0;
    std::memcpy(&number, read[i].data(), sizeof number);
    EXPECT_EQ(number, i);
  }
}

// The order that lost a channel for good once both its ring files were cut: one end (X)
// meets the cut first and tries to reopen at once, while the other (Y) still maps the cut
// files, so X's open fails and waits to be tried again; Y then lets the cut files go
// (its close, the last, removes them), makes both anew, announces itself and writes --
// and X's reader, woken by that frame, finds its channel still waiting, and Y's later
// frames, behind the unread one, wake nobody. X must read them whichever way its reopen
// comes: at Y's announcement, at its own next send, or by that send with the
// announcement lost in a cut announce ring. (X's retry is held off by hand: the wait
// between retries is what the test would otherwise race against.)
TEST(LocalHostIPCTest, AnEndWhoseReopenWaitsReadsWhatThePeerWroteMeanwhile) {
  struct Case {
    const char* label;
    bool x_sends_next;
    bool announcement_lost;
  };
  const Case cases[] = {
      {"the waiting end sends next", true, false},
      {"the waiting end only reads", false, false},
      {"the announcement is lost; the waiting end sends next", true, true},
  };
  uint16_t next_port = 7500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedRuntimeFolder folder("kw-lhipc");
    AssertRecorder asserts;
    const uint16_t x_port = next_port++;
    const uint16_t y_port = next_port++;
    LocalHostIPC x, y;
    x.Open_Port(x_port);
    y.Open_Port(y_port);
    ASSERT_EQ(x.Send_To("one", 3, To_Port(y_port)), 3);
    ASSERT_EQ(Read_Passes(y), std::vector<std::string>{"one"});
    ASSERT_EQ(y.Send_To("r", 1, To_Port(x_port)), 1);
    ASSERT_EQ(Read_Passes(x), std::vector<std::string>{"r"});
    ASSERT_TRUE(Cut_Ring_File(x_port, y_port));
    ASSERT_TRUE(Cut_Ring_File(y_port, x_port));

    EXPECT_EQ(x.Send_To("lost", 4, To_Port(y_port)), -1);  // meets the cut: lets go
    EXPECT_EQ(x.Send_To("lost", 4, To_Port(y_port)), -1);  // Y still maps the cut files
    LocalHostIPC::Channel* waiting = x.Get_Channel(y_port);
    ASSERT_NE(waiting, nullptr);
    ASSERT_TRUE(waiting->OpenFailed);
    waiting->RetryAt = std::chrono::steady_clock::now() + std::chrono::hours(1);

    EXPECT_EQ(y.Send_To("back", 4, To_Port(x_port)), -1);  // meets the cut: lets go
    ASSERT_EQ(y.Send_To("back", 4, To_Port(x_port)), 4);   // new files, announced
    if (c.announcement_lost) {
      ASSERT_EQ(truncate(Get_Named_Object_Path(LocalHostIPC::Announce_Name(x_port).c_str(), "shm").c_str(), 0), 0);
    }
    ASSERT_TRUE(x.Get_Event().Is_Set());
    std::vector<std::string> read = Read_Passes(x);
    waiting = x.Get_Channel(y_port);  // the same channel, whether or not reopened
    ASSERT_NE(waiting, nullptr);
    waiting->RetryAt = std::chrono::steady_clock::now();
    if (c.x_sends_next) {
      EXPECT_EQ(x.Send_To("three", 5, To_Port(y_port)), 5);
    }
    ASSERT_EQ(y.Send_To("more", 4, To_Port(x_port)), 4);
    for (const std::string& datagram : Read_Passes(x)) read.push_back(datagram);
    EXPECT_EQ(read, (std::vector<std::string>{"back", "more"}));
    if (c.x_sends_next) {
      EXPECT_EQ(Read_Passes(y), std::vector<std::string>{"three"});
    }
    EXPECT_EQ(Channel_Reports(asserts, "false"), 1u) << "the failed reopen, once";
  }
}

// Both ring files cut while the peer keeps mapping them and does not look: our channel
// waits to be reopened through thousands of tries, and nothing grows meanwhile
// (descriptors, files, allocated bytes, reports); once the peer looks, the channel is
// made anew.
TEST(LocalHostIPCTest, NothingGrowsWhileAChannelWaitsToBeReopened) {
  ScopedRuntimeFolder folder("kw-lhipc");
  AssertRecorder asserts;
  LocalHostIPC x, y;
  x.Open_Port(7600);
  y.Open_Port(7601);
  ASSERT_EQ(x.Send_To("one", 3, To_Port(7601)), 3);
  ASSERT_EQ(Read_Passes(y), std::vector<std::string>{"one"});
  ASSERT_TRUE(Cut_Ring_File(7600, 7601));
  ASSERT_TRUE(Cut_Ring_File(7601, 7600));
  EXPECT_EQ(x.Send_To("two", 3, To_Port(7601)), -1);
  // Each try is made due at once (a try would come every LOCAL_HOST_IPC_REOPEN_MS).
  auto try_again = [&](uint32_t tries) {
    uint32_t refused = 0;
    for (uint32_t i = 0; i < tries; ++i) {
      x.Get_Channel(7601)->RetryAt = std::chrono::steady_clock::now();
      if (x.Send_To("two", 3, To_Port(7601)) == -1) ++refused;
    }
    return refused;
  };
  ASSERT_EQ(try_again(100), 100u);
  const size_t descriptors = Open_Descriptors();
  const size_t files = Ring_Files(folder.Path());
  const size_t allocated = peak_memory::Allocated_Bytes();
  const uint64_t opens = x.Get_Channel_Opens();
  constexpr uint32_t TRIES = 5000;
  ASSERT_EQ(try_again(TRIES), TRIES);
  EXPECT_EQ(x.Get_Channel_Opens() - opens, TRIES);
  EXPECT_EQ(Open_Descriptors(), descriptors);
  EXPECT_EQ(Ring_Files(folder.Path()), files);
  EXPECT_EQ(x.Get_Channel_Count(), 1u);
  // A byte kept per try would show as 5000.
  EXPECT_LT(peak_memory::Allocated_Bytes(), allocated + TRIES);
  EXPECT_EQ(Channel_Reports(asserts, "false"), 1u);

  EXPECT_EQ(Read_Passes(y), std::vector<std::string>{});  // woken by the tries: lets go
  EXPECT_EQ(y.Find_Channel(7600), nullptr);
  x.Get_Channel(7601)->RetryAt = std::chrono::steady_clock::now();
  ASSERT_EQ(x.Send_To("three", 5, To_Port(7601)), 5);
  EXPECT_EQ(Read_Passes(y), std::vector<std::string>{"three"});
}
