// The same-machine event when another process of the user keeps its lock exclusively:
// the channel's calls that open an event come back failed instead of waiting for that
// process, and a later try once it lets go opens the channel.
#include "KWNet/LocalHostEvent.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KWNet/LocalHostIPC.h"
#include "KWNet/PacketHandler.h"
#include "platform/RuntimeFolder.h"
#include "testing/AssertRecorder.h"
#include "testing/BoundedCall.h"
#include "testing/KWNet/NetTestSupport.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/TestDeadlines.h"

namespace held_event_test {

// Raw datagrams of seven bytes: too short for a packet header, so a handler hands them
// to its raw filters.
const std::string TO_PEER = "to-peer";
const std::string TO_OWN = "to-own!";
const std::string FROM_PEER = "fromptr";

IPAddressClass Local(uint16_t port) { return IPAddressClass(IP_LOOPBACK_ADDRESS, port); }

bool Path_Exists(const KW_string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

KW_string Event_Path(uint16_t port) {
  return LocalHostEventClass::Get_Path(LocalHostIPC::Event_Name(port).c_str());
}

// A process that makes a port's event FIFO as an opener would and keeps its lock
// exclusively: an open file description of its own, which our opens meet as they would
// another process's.
class ExclusiveHolder {
 public:
  explicit ExclusiveHolder(uint16_t port) {
    const int folder = Open_Runtime_Folder();  // made on first use
    if (folder < 0) return;
    close(folder);
    const KW_string path = Event_Path(port);
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return;
    FD = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (FD >= 0 && flock(FD, LOCK_EX | LOCK_NB) != 0) Let_Go();
  }
  ~ExclusiveHolder() { Let_Go(); }
  ExclusiveHolder(const ExclusiveHolder&) = delete;
  ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;

  bool Holds() const { return FD >= 0; }
  void Let_Go() {
    if (FD >= 0) close(FD);
    FD = -1;
  }

 private:
  int FD = -1;
};

// Writes `port` into the announce ring of `to` and sets its event, as a sender does.
bool Announce(uint16_t port, uint16_t to) {
  SharedMemoryRingStruct ring;
  if (!Open_Shared_Memory_Ring(LocalHostIPC::Announce_Name(to).c_str(), ring, LOCAL_HOST_IPC_ANNOUNCE_SIZE)) {
    return false;
  }
  const uint32_t written = Write_Shared_Memory_Ring(ring, &port, sizeof port, test_wait::PROCESS_EVENT_MS);
  Close_Shared_Memory_Ring(ring);
  LocalHostEventClass event;
  return written == sizeof port && event.Open(LocalHostIPC::Event_Name(to).c_str()) && event.Set();
}

// Takes datagrams until one from 127.0.0.1:from with the text, or the deadline.
bool Receive_Text(LocalHostIPC& ipc, uint16_t from, const std::string& text) {
  std::vector<uint8_t> buffer(256);
  return test_wait::Until(
      [&] {
        IPAddressClass source;
        const int32_t length = ipc.Receive_From(buffer.data(), int32_t(buffer.size()), source);
        return length > 0 && source == Local(from) &&
               std::string(buffer.begin(), buffer.begin() + length) == text;
      },
      test_wait::PROCESS_EVENT);
}

// Our end of the channel on a port: a bare channel object, or a threaded handler with the
// channel on, which reads the channel on its own thread under its socket lock.
class OwnEnd {
 public:
  explicit OwnEnd(bool handler) : Uses_Handler(handler) {}
  ~OwnEnd() {
    if (Handler != nullptr) Handler->Shutdown();
  }

  bool Is_Handler() const { return Uses_Handler; }
  uint16_t Port() const { return Own_Port; }

  // Binds to the port (a handler: false when the port cannot be bound).
  bool Start(uint16_t port) {
    Own_Port = port;
    if (!Uses_Handler) {
      Channel.Open_Port(port);
      return true;
    }
    if (Handler == nullptr) {
      Handler = std::make_unique<PacketHandlerClass>();
    } else {
      Handler->Shutdown();
    }
    PacketHandlerParams params;
    params.Port = port;
    params.Threaded = 1;
    params.LocalIPC = 1;
    if (!Handler->Init(params)) return false;
    Handler->Add_Raw_Packet_Filter(&OwnEnd::On_Raw, reinterpret_cast<uintptr_t>(this));
    return true;
  }

  // Sends the text to 127.0.0.1:port (by ring, or by socket to a handler's own port).
  bool Send(uint16_t port, const std::string& text) {
    if (!Uses_Handler) return Channel.Send_To(text.data(), int32_t(text.size()), Local(port)) > 0;
    return Handler->Send_Raw_Packet(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()),
                                    Local(port), nullptr);
  }

  // Waits for the text from 127.0.0.1:port.
  bool Received(uint16_t port, const std::string& text) {
    if (!Uses_Handler) return Receive_Text(Channel, port, text);
    return test_wait::Until(
        [&] {
          std::lock_guard<std::mutex> lock(Lock);
          for (const auto& [source, bytes] : Raw) {
            if (source == port && bytes == text) return true;
          }
          return false;
        },
        test_wait::PROCESS_EVENT);
  }

  LocalHostIPC& Bare() { return Channel; }

 private:
  static bool On_Raw(const uint8_t* bytes, int32_t length, const IPAddressClass& source, uintptr_t user) {
    auto* self = reinterpret_cast<OwnEnd*>(user);
    std::lock_guard<std::mutex> lock(self->Lock);
    self->Raw.emplace_back(source.Get_Port(), std::string(reinterpret_cast<const char*>(bytes), size_t(length)));
    return false;
  }

  const bool Uses_Handler;
  uint16_t Own_Port = 0;
  LocalHostIPC Channel;
  std::mutex Lock;
  std::vector<std::pair<uint16_t, std::string>> Raw;  // what the raw filter saw
  std::unique_ptr<PacketHandlerClass> Handler;
};

// Reports of the channel, counted by their expression.
size_t Reports(const AssertRecorder& asserts, const char* expression) {
  size_t count = 0;
  for (const RecordedAssert& report : asserts.Asserts()) count += report.Expression == expression ? 1 : 0;
  return count;
}

enum class Stall {
  RECEIVE,             // Receive_From takes the holder's announcement
  FIRST_SEND,          // Send_To the held port
  SEND_BY_SOCKET,      // the owner's send to the handler's own port while its thread reads
  INIT_ON_HELD_EVENT,  // a handler binds to the port whose event is held
};

struct HeldEventCase {
  const char* Name;
  Stall Call;
  bool Handler;    // a threaded handler at our port, else a bare channel object
  bool Announced;  // the holder announces its port to ours
  // The report of the failure: the channel's refusal of the port, or the failed open of
  // our own event.
  const char* Report;
};

const HeldEventCase HELD_EVENT_CASES[] = {
    {"ReceiveTakesTheHoldersAnnouncement", Stall::RECEIVE, false, true, "chan.ThreadEvent != NULL"},
    {"FirstSendToTheHeldPort", Stall::FIRST_SEND, false, false, "chan.ThreadEvent != NULL"},
    {"OwnersSocketSendWhileTheThreadReads", Stall::SEND_BY_SOCKET, true, true, "chan.ThreadEvent != NULL"},
    {"HandlerInitOnItsOwnHeldEvent", Stall::INIT_ON_HELD_EVENT, true, false, "ThreadEvent != NULL"},
};

class HeldEventTest : public ::testing::TestWithParam<HeldEventCase> {
 protected:
  static void SetUpTestSuite() { net_test::Use_Loopback_Only(); }
};

INSTANTIATE_TEST_SUITE_P(Cases, HeldEventTest, ::testing::ValuesIn(HELD_EVENT_CASES),
                         [](const ::testing::TestParamInfo<HeldEventCase>& info) { return info.param.Name; });

// The holder keeps the lock; the call that meets it comes back within a prompt bound
// with the failure, reported once; once the holder lets go, a later try opens the
// channel and datagrams go through both ways with a sound peer.
TEST_P(HeldEventTest, CallFailsPromptlyAndALaterTryOpensTheChannel) {
  const HeldEventCase& test_case = GetParam();
  ScopedRuntimeFolder folder("kw-lhevent");
  AssertRecorder asserts;
  OwnEnd own(test_case.Handler);
  std::unique_ptr<ExclusiveHolder> holder;
  const auto free_call = [&] {
    if (holder != nullptr) holder->Let_Go();
  };

  bool returned = false;
  bool failed = false;
  bool sent = false;  // the owner's send by socket
  uint16_t peer_port = 0;
  if (test_case.Call == Stall::INIT_ON_HELD_EVENT) {
    // Our own event is held; the port may be taken meanwhile, so a few tries.
    bool bound = false;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const uint16_t port = net_test::Free_Port();
      holder = std::make_unique<ExclusiveHolder>(port);
      ASSERT_TRUE(holder->Holds());
      returned = kw_test::Returns_Within(kw_test::PROMPT_RETURN, [&] { bound = own.Start(port); }, free_call);
      if (!returned || bound) break;
    }
    ASSERT_TRUE(returned) << "Init waited for the holder of its own event";
    ASSERT_TRUE(bound);
    // Bound, and going on without its event.
    failed = Reports(asserts, test_case.Report) == 1;
    EXPECT_TRUE(failed);
    peer_port = uint16_t(own.Port() == 65535 ? own.Port() - 1 : own.Port() + 1);
  } else {
    if (test_case.Handler) {
      bool bound = false;
      for (int attempt = 0; attempt < 20 && !bound; ++attempt) bound = own.Start(net_test::Free_Port());
      ASSERT_TRUE(bound);
    } else {
      ASSERT_TRUE(own.Start(net_test::Free_Port()));
    }
    peer_port = uint16_t(own.Port() == 65535 ? own.Port() - 1 : own.Port() + 1);
    holder = std::make_unique<ExclusiveHolder>(peer_port);
    ASSERT_TRUE(holder->Holds());
    if (test_case.Announced) {
      ASSERT_TRUE(Announce(peer_port, own.Port()));
    }
    switch (test_case.Call) {
      case Stall::RECEIVE:
        returned = kw_test::Returns_Within(
            kw_test::PROMPT_RETURN,
            [&] {
              std::vector<uint8_t> buffer(256);
              IPAddressClass source;
              failed = own.Bare().Receive_From(buffer.data(), int32_t(buffer.size()), source) == 0;
            },
            free_call);
        break;
      case Stall::FIRST_SEND:
        returned = kw_test::Returns_Within(
            kw_test::PROMPT_RETURN, [&] { failed = !own.Send(peer_port, TO_PEER); }, free_call);
        break;
      case Stall::SEND_BY_SOCKET: {
        // The handler's thread has taken the announcement once the ring is empty.
        SharedMemoryRingStruct ring;
        ASSERT_TRUE(Open_Shared_Memory_Ring(LocalHostIPC::Announce_Name(own.Port()).c_str(), ring,
                                            LOCAL_HOST_IPC_ANNOUNCE_SIZE));
        const bool taken =
            test_wait::Until([&] { return Get_Shared_Memory_Ring_Used(ring) == 0; }, test_wait::THREAD_EVENT);
        Close_Shared_Memory_Ring(ring);
        ASSERT_TRUE(taken);
        returned = kw_test::Returns_Within(
            kw_test::PROMPT_RETURN, [&] { sent = own.Send(own.Port(), TO_OWN); }, free_call);
        break;
      }
      case Stall::INIT_ON_HELD_EVENT:
        break;
    }
    ASSERT_TRUE(returned) << "the call waited for the holder of the event";
    if (test_case.Call == Stall::SEND_BY_SOCKET) {
      // The owner's send goes; what fails is the handler's taking of the port, on its
      // thread.
      EXPECT_TRUE(sent);
      EXPECT_TRUE(own.Received(own.Port(), TO_OWN));
      failed = test_wait::Until([&] { return Reports(asserts, test_case.Report) == 1; }, test_wait::THREAD_EVENT);
    }
    EXPECT_TRUE(failed);
  }
  EXPECT_EQ(Reports(asserts, test_case.Report), 1u);

  // Once the holder lets go, a later try opens the channel.
  holder->Let_Go();
  LocalHostIPC peer;
  peer.Open_Port(peer_port);
  ASSERT_TRUE(peer.Get_Event().Is_Open());
  if (test_case.Call == Stall::INIT_ON_HELD_EVENT) {
    ASSERT_TRUE(own.Start(own.Port()));
  } else if (test_case.Announced) {
    ASSERT_TRUE(peer.Send_To(FROM_PEER.data(), int32_t(FROM_PEER.size()), Local(own.Port())) > 0);
    EXPECT_TRUE(own.Received(peer_port, FROM_PEER));
  }
  // A send refused for a failed open is tried again after the reopen interval.
  EXPECT_TRUE(test_wait::Until([&] { return own.Send(peer_port, TO_PEER); }, test_wait::PROCESS_EVENT));
  EXPECT_TRUE(Receive_Text(peer, own.Port(), TO_PEER));
  if (!test_case.Announced) {
    ASSERT_TRUE(peer.Send_To(FROM_PEER.data(), int32_t(FROM_PEER.size()), Local(own.Port())) > 0);
    EXPECT_TRUE(own.Received(peer_port, FROM_PEER));
  }
}

// Is_Held by who holds the event's lock: only users holding it shared make it held; an
// exclusive holder leaves no user beside it, and the check neither waits for it nor
// removes the file it holds. A file nobody holds is removed.
TEST(LocalHostEventTest, IsHeldByWhoHoldsTheLock) {
  enum class Holder { NOBODY, USER, EXCLUSIVE, EXCLUSIVE_LET_GO };
  struct Row {
    const char* Name;
    Holder Lock;
    bool Held;
    bool FileKept;
  };
  const Row rows[] = {
      {"no file", Holder::NOBODY, false, false},
      {"a user", Holder::USER, true, true},
      {"an exclusive holder", Holder::EXCLUSIVE, false, true},
      {"left by an exclusive holder", Holder::EXCLUSIVE_LET_GO, false, false},
  };
  ScopedRuntimeFolder folder("kw-lhevent");
  uint16_t port = 20000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    ++port;
    const KW_string name = LocalHostIPC::Event_Name(port);
    LocalHostEventClass user;
    std::unique_ptr<ExclusiveHolder> holder;
    if (row.Lock == Holder::USER) {
      ASSERT_TRUE(user.Open(name.c_str()));
    }
    if (row.Lock == Holder::EXCLUSIVE || row.Lock == Holder::EXCLUSIVE_LET_GO) {
      holder = std::make_unique<ExclusiveHolder>(port);
      ASSERT_TRUE(holder->Holds());
      if (row.Lock == Holder::EXCLUSIVE_LET_GO) holder->Let_Go();
    }
    bool held = !row.Held;
    ASSERT_TRUE(kw_test::Returns_Within(
        kw_test::PROMPT_RETURN, [&] { held = LocalHostEventClass::Is_Held(name.c_str()); },
        [&] {
          if (holder != nullptr) holder->Let_Go();
        }));
    EXPECT_EQ(held, row.Held);
    EXPECT_EQ(Path_Exists(Event_Path(port)), row.FileKept);
    // Once the exclusive holder lets go, a user opens the event and is seen.
    if (row.Lock == Holder::EXCLUSIVE) {
      holder->Let_Go();
      LocalHostEventClass opener;
      ASSERT_TRUE(opener.Open(name.c_str()));
      EXPECT_TRUE(LocalHostEventClass::Is_Held(name.c_str()));
    }
  }
}

// What the test below sees in the pause of an Open that makes the event: whether the
// event's name shows a FIFO, whether Is_Held calls it held, and a second opener.
struct MakePause {
  KW_string Name;
  int Pauses = 0;
  bool Name_Shown = false;
  bool Held = false;
  LocalHostEventClass* Other = nullptr;
  bool Other_Opened = false;
};
MakePause* Current_Make_Pause = nullptr;

void Look_At_Event_In_The_Making(const KW_string&) {
  MakePause& pause = *Current_Make_Pause;
  if (++pause.Pauses > 1) return;
  pause.Name_Shown = Path_Exists(LocalHostEventClass::Get_Path(pause.Name.c_str()));
  pause.Held = LocalHostEventClass::Is_Held(pause.Name.c_str());
  pause.Other_Opened = pause.Other->Open(pause.Name.c_str());
}

// An event's FIFO shows under its name only once its maker holds it: Is_Held in the
// middle of the making neither removes it nor calls it unheld, and the maker and an
// opener that came in the middle share one FIFO, each hearing the other.
TEST(LocalHostEventTest, AnEventShowsUnderItsNameOnlyOnceItsMakerHoldsIt) {
  ScopedRuntimeFolder folder("kw-lhevent-make");
  MakePause pause;
  pause.Name = LocalHostIPC::Event_Name(20100);
  LocalHostEventClass other;
  pause.Other = &other;
  Current_Make_Pause = &pause;
  const LocalHostEventMakeHook previous = Set_Local_Host_Event_Make_Hook(Look_At_Event_In_The_Making);
  LocalHostEventClass maker;
  const bool opened = maker.Open(pause.Name.c_str());
  Set_Local_Host_Event_Make_Hook(previous);
  Current_Make_Pause = nullptr;
  ASSERT_TRUE(opened);
  ASSERT_GE(pause.Pauses, 1);
  EXPECT_TRUE(!pause.Name_Shown || pause.Held) << "a FIFO shown under the name is held";
  // The opener in the pause made the event itself (its own making is not looked at);
  // the maker's FIFO then lost the race for the name and the maker opened the one there.
  ASSERT_TRUE(pause.Other_Opened);
  EXPECT_TRUE(LocalHostEventClass::Is_Held(pause.Name.c_str()));
  ASSERT_TRUE(maker.Set());
  EXPECT_TRUE(other.Is_Set());
  ASSERT_TRUE(other.Reset());
  EXPECT_FALSE(maker.Is_Set());
  ASSERT_TRUE(other.Set());
  EXPECT_TRUE(maker.Is_Set());
  other.Close();
  EXPECT_TRUE(LocalHostEventClass::Is_Held(pause.Name.c_str())) << "the maker holds it";
  maker.Close();
  EXPECT_FALSE(Path_Exists(LocalHostEventClass::Get_Path(pause.Name.c_str())));
}

// Reset while another process keeps writing into the event as fast as it can, into a
// FIFO grown to the largest size it may have: each Reset, started on a full FIFO, reads
// no more than the FIFO holds (what the writer adds meanwhile is a later Set) and comes
// back; once the writer stops, a Reset empties it.
TEST(LocalHostEventTest, ResetReadsAtMostWhatTheFifoHoldsWhileAWriterWrites) {
  constexpr int RESETS_WHILE_WRITTEN = 20;
  ScopedRuntimeFolder folder("kw-lhevent");
  LocalHostEventClass event;
  ASSERT_TRUE(event.Open("LocalHostIPC_30000"));
  const int writer = open(LocalHostEventClass::Get_Path("LocalHostIPC_30000").c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  fcntl(writer, F_SETPIPE_SZ, 1 << 20);  // a smaller limit of the system leaves it smaller
  const int capacity = fcntl(writer, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  // The writer counts what it wrote; the count and the FIFO's fill are read together
  // between two of its writes.
  std::mutex write_lock;
  uint64_t written = 0;
  std::atomic<bool> stop{false};
  std::thread writing([&] {
    const std::vector<char> block(size_t(capacity), 1);  // each write fills what room there is
    while (!stop.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(write_lock);
      const ssize_t bytes = write(writer, block.data(), block.size());
      if (bytes > 0) written += uint64_t(bytes);
    }
  });
  struct Fill {
    int Queued = 0;
    uint64_t Written = 0;
  };
  const auto read_fill = [&] {
    std::lock_guard<std::mutex> lock(write_lock);
    Fill fill;
    fill.Written = written;
    if (ioctl(writer, FIONREAD, &fill.Queued) != 0) fill.Queued = -1;
    return fill;
  };
  std::vector<int64_t> consumed;
  // The twenty rounds wait for the writer to fill the FIFO again each time, which a
  // loaded machine stretches, so they get a thread's deadline, not a prompt return's. A
  // Reset that reads on while the writer writes either never comes back (the writer
  // outpaces it) or reads more than the FIFO holds; the counts below catch the second.
  const bool returned = kw_test::Returns_Within(
      test_wait::THREAD_EVENT,
      [&] {
        for (int i = 0; i < RESETS_WHILE_WRITTEN && !stop.load(); ++i) {
          Fill before = read_fill();
          while (before.Queued < capacity && !stop.load()) {
            std::this_thread::yield();  // let the writer take the lock
            before = read_fill();
          }
          event.Reset();
          const Fill after = read_fill();
          consumed.push_back(int64_t(before.Queued) + int64_t(after.Written - before.Written) - after.Queued);
        }
      },
      [&] { stop.store(true); });
  stop.store(true);
  writing.join();
  close(writer);
  ASSERT_TRUE(returned) << "Reset kept reading while the writer wrote";
  ASSERT_EQ(consumed.size(), size_t(RESETS_WHILE_WRITTEN));
  for (int64_t bytes : consumed) EXPECT_LE(bytes, capacity);
  event.Reset();
  EXPECT_FALSE(event.Is_Set());
}

}  // namespace held_event_test
