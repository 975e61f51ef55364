#include "hearthgate/IPCSystem/HearthgateIPCMessageHandler.h"

#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/SharedMemoryRing.h"
#include "KWDebug/LogManager.h"
#include "testing/KWDebug/helpers/LogCapture.h"
#include "KWLive/IPCSystem.h"
#include "KWLive/InstanceLock.h"
#include "KWLive/LibraryMessages.h"
#include "platform/NamedObjects.h"
#include "platform/RuntimeFolder.h"
#include "testing/AssertRecorder.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/TestDeadlines.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr char EXPECTED_PID_ASSERT[] =
    "chan.ExpectedPID == 0 || chan.ExpectedPID == hmsg->Get_PID()";

void Count_Restart(HGClientForceRestartMessage*, const KWObserver::NoSubject*, void* user_data) {
  ++*static_cast<int*>(user_data);
}

// The client's requests and announcements in the order the launcher took them.
void Note_Active(HGClientActiveMessage*, const KWObserver::NoSubject*, void* user_data) {
  static_cast<std::vector<std::string>*>(user_data)->push_back("active");
}
void Note_Restart(HGClientForceRestartMessage*, const KWObserver::NoSubject*, void* user_data) {
  static_cast<std::vector<std::string>*>(user_data)->push_back("restart");
}

// Each test uses its own instance indexes (Fresh_Index) in its own runtime folder.
class LauncherIPCTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  static void Reset() {
    Drop_Launcher_IPC_Handlers();
    Hearthgate_Restart_Flag = 0;
    Hearthgate_Launch_Editor_Flag = 0;
  }

  void Tick(int32_t index, uint32_t client_pid) { Service_Launcher_IPC(index, client_pid); }
  void Tick(int32_t index) { Tick(index, Self); }

  // The game's side of a channel: a second IPC system of this process, in the role the
  // launcher does not play (the launcher, opening first, reads "_UP").
  static bool Open_Peer(IPCSystemClass& peer, bool server, int32_t index) {
    IPCChannelSettingsStruct settings;
    settings.Name = Make_HG_IPC_Channel_Name(server, index);
    settings.Index = 0;
    return peer.Open_Channel(settings);
  }

  template <class T>
  static bool Peer_Send(IPCSystemClass& peer, bool server, int32_t index) {
    RefCountPtr<BaseMessage> message(new T());
    return peer.Send_Message(Make_HG_IPC_Channel_Name(server, index), message.Get());
  }

  // The file name of one ring of a channel: Ring_Name(true, 7, "_UP") is "MireHGServer7_UP".
  static std::string Ring_Name(bool server, int32_t index, const char* suffix) {
    return Make_HG_IPC_Channel_Name(server, index).Get_String() + suffix;
  }

  static bool Channel_Open(bool server, int32_t index) {
    return IPCSystemClass::Get()->Is_Channel_Open(Make_HG_IPC_Channel_Name(server, index));
  }

  // A process keeps the role it took for a channel name for life (InstanceLock.h), and
  // the IPC system and the handlers keep what they logged and when they closed per
  // name: each run of a test (--gtest_repeat) takes names no earlier run of this
  // process took, so that it finds what its first run found. The first run takes
  // `index`, later ones `index` plus a multiple of 1000.
  static int32_t Fresh_Index(int32_t index) {
    static std::set<int32_t> taken;
    while (!taken.insert(index).second) index += 1000;
    return index;
  }

  ScopedRuntimeFolder Folder{"kw-hg-ipc"};
  AssertRecorder Asserts;
  const uint32_t Self = uint32_t(getpid());
};

// Logging to the console fallback (whose loggers exist, the default one included) with
// every line captured.
class LauncherIPCLogTest : public LauncherIPCTest {
 protected:
  void SetUp() override {
    LauncherIPCTest::SetUp();
    KW::LogManagerClass::Destroy_Instance();
    log4cxx::LogManager::resetConfiguration();
    Init_Logging("/nonexistent/kw-hg-ipc-log.properties");
    Capture = log_test::Attach_Capture();
  }
  void TearDown() override {
    LauncherIPCTest::TearDown();
    Set_Client_Hello_Wait_Ms(HG_CLIENT_HELLO_WAIT_MS);
    KW::LogManagerClass::Destroy_Instance();
    log4cxx::LogManager::resetConfiguration();
  }

  std::vector<std::string> Lines_With(const std::string& part) const {
    std::vector<std::string> lines;
    for (const log_test::CapturedEvent& event : Capture->Events())
      if (event.Message.find(part) != std::string::npos) lines.push_back(event.Message);
    return lines;
  }

  std::shared_ptr<log_test::CaptureAppender> Capture;
};

}  // namespace

TEST_F(LauncherIPCTest, ChannelNamesAreTheBaseNamesFollowedByTheIndex) {
  const struct {
    bool Server;
    int32_t Index;
    const char* Text;
  } cases[] = {
      {true, 7, "MireHGServer7"}, {false, 7, "MireHGClient7"},   {false, 0, "MireHGClient0"},
      {true, -1, "MireHGServer-1"}, {false, 63, "MireHGClient63"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Make_HG_IPC_Channel_Name(c.Server, c.Index).Get_String(), c.Text);
  }
  EXPECT_EQ(Get_HG_Server_IPC_Base_Name().Get_String(), "MireHGServer");
  EXPECT_EQ(Get_HG_Client_IPC_Base_Name().Get_String(), "MireHGClient");
}

TEST_F(LauncherIPCTest, IndexSevenOpensMireHGServer7AndMireHGClient7) {
  Tick(7);
  ASSERT_NE(Get_Server_IPC_Handler(), nullptr);
  ASSERT_NE(Get_Client_IPC_Handler(), nullptr);
  EXPECT_EQ(Get_Server_IPC_Handler()->Get_Channel_Name().Get_String(), "MireHGServer7");
  EXPECT_EQ(Get_Client_IPC_Handler()->Get_Channel_Name().Get_String(), "MireHGClient7");
  EXPECT_TRUE(Channel_Open(true, 7));
  EXPECT_TRUE(Channel_Open(false, 7));
  for (const char* ring : {"MireHGServer7_UP", "MireHGServer7_DOWN", "MireHGClient7_UP",
                           "MireHGClient7_DOWN"}) {
    bool found = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Folder.Path())) {
      if (entry.path().filename().string().find(ring) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << ring;
  }

  Drop_Launcher_IPC_Handlers();
  EXPECT_EQ(Get_Server_IPC_Handler(), nullptr);
  EXPECT_FALSE(Channel_Open(true, 7));
  EXPECT_FALSE(Channel_Open(false, 7));
  EXPECT_EQ(Asserts.Count(), 0u);
}

TEST_F(LauncherIPCTest, TheClientHandlerWaitsForTheClientsProcessId) {
  const int32_t index = Fresh_Index(8);
  Tick(index, 0);
  Tick(index, 0);
  EXPECT_NE(Get_Server_IPC_Handler(), nullptr);
  EXPECT_EQ(Get_Client_IPC_Handler(), nullptr);
  EXPECT_FALSE(Channel_Open(false, index));

  Tick(index, Self);
  ASSERT_NE(Get_Client_IPC_Handler(), nullptr);
  EXPECT_EQ(Get_Client_IPC_Handler()->Get_Expected_Peer_Process_Id(), Self);
  EXPECT_EQ(
      IPCSystemClass::Get()->Find_Channel(Make_HG_IPC_Channel_Name(false, index))->ExpectedPID,
      Self)
      << "set before the first pump";
}

TEST_F(LauncherIPCTest, ANewHandlerIsNotPumpedInTheTickThatCreatesIt) {
  const int32_t index = Fresh_Index(9);
  // The client is up before the launcher's channel: its request already waits.
  IPCSystemClass client;
  ASSERT_TRUE(Open_Peer(client, false, index));
  ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));

  Tick(index);
  EXPECT_EQ(Hearthgate_Restart_Flag, 0) << "created, not pumped";
  Tick(index);
  EXPECT_EQ(Hearthgate_Restart_Flag, 1);
}

TEST_F(LauncherIPCTest, RequestsOnTheClientChannelSetTheirFlags) {
  const int32_t index = Fresh_Index(10);
  Tick(index);
  IPCSystemClass client;
  ASSERT_TRUE(Open_Peer(client, false, index));

  ASSERT_TRUE(Peer_Send<HGClientLaunchTerrainEditorMessage>(client, false, index));
  Tick(index);
  EXPECT_EQ(Hearthgate_Launch_Editor_Flag, 1);
  EXPECT_EQ(Hearthgate_Restart_Flag, 0);

  ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));
  Tick(index);
  EXPECT_EQ(Hearthgate_Restart_Flag, 1);
  EXPECT_EQ(Asserts.Count(), 0u);
}

TEST_F(LauncherIPCTest, TwoRestartRequestsInOnePumpSetTheFlagOnce) {
  const int32_t index = Fresh_Index(11);
  Tick(index);
  int delivered = 0;
  Get_Client_IPC_Handler()->Get_Hive().Add_Delegate_Observer<HGClientForceRestartMessage>(
      &delivered, &Count_Restart);
  IPCSystemClass client;
  ASSERT_TRUE(Open_Peer(client, false, index));
  ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));
  ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));

  Tick(index);
  EXPECT_EQ(delivered, 2) << "both were read in this pump";
  EXPECT_EQ(Hearthgate_Restart_Flag, 1);

  // The loop serves one restart and clears the flag: nothing is left to set it again.
  Hearthgate_Restart_Flag = 0;
  Tick(index);
  EXPECT_EQ(Hearthgate_Restart_Flag, 0);
}

TEST_F(LauncherIPCTest, ActiveHeartbeatAndForeignMessagesChangeNothing) {
  const int32_t index = Fresh_Index(12);
  Tick(index);
  IPCSystemClass client;
  ASSERT_TRUE(Open_Peer(client, false, index));
  ASSERT_TRUE(Peer_Send<HGClientActiveMessage>(client, false, index));
  ASSERT_TRUE(Peer_Send<HGClientHeartbeatMessage>(client, false, index));
  ASSERT_TRUE(Peer_Send<KW::PingMessage>(client, false, index));
  ASSERT_TRUE(Peer_Send<HGServerActiveMessage>(client, false, index));
  Tick(index);
  EXPECT_EQ(Hearthgate_Restart_Flag, 0);
  EXPECT_EQ(Hearthgate_Launch_Editor_Flag, 0);
  EXPECT_FALSE(IPCSystemClass::Get()->Get_Next_Message(Make_HG_IPC_Channel_Name(false, index)))
      << "the pump took every message";

  ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));
  Tick(index);
  EXPECT_EQ(Hearthgate_Restart_Flag, 1) << "the channel goes on after skipped messages";
}

TEST_F(LauncherIPCTest, RequestsOnTheServerChannelChangeNothing) {
  const int32_t index = Fresh_Index(13);
  Tick(index);
  IPCSystemClass server;
  ASSERT_TRUE(Open_Peer(server, true, index));
  ASSERT_TRUE(Peer_Send<HGServerActiveMessage>(server, true, index));
  ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(server, true, index));
  ASSERT_TRUE(Peer_Send<HGClientLaunchTerrainEditorMessage>(server, true, index));
  Tick(index);
  Tick(index);
  EXPECT_EQ(Hearthgate_Restart_Flag, 0);
  EXPECT_EQ(Hearthgate_Launch_Editor_Flag, 0);
  EXPECT_FALSE(IPCSystemClass::Get()->Get_Next_Message(Make_HG_IPC_Channel_Name(true, index)))
      << "the server's messages were read, not left waiting";
}

TEST_F(LauncherIPCTest, ARequestAfterAnotherProcessesHelloIsIgnoredTheClientsIsServed) {
  const int32_t index = Fresh_Index(14);
  Tick(index);
  HearthgateIPCMessageHandler* first_handler = Get_Client_IPC_Handler();
  IPCSystemClass client;
  ASSERT_TRUE(Open_Peer(client, false, index));

  // Another process speaks on the client's ring: its hello, then its request.
  RefCountPtr<KW::IPCHelloMessage> foreign(new KW::IPCHelloMessage(Self + 100000));
  ASSERT_TRUE(client.Send_Message(Make_HG_IPC_Channel_Name(false, index), foreign.Get()));
  ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));
  Tick(index);
  EXPECT_EQ(Hearthgate_Restart_Flag, 0);
  EXPECT_FALSE(Channel_Open(false, index)) << "the IPC system closed the channel";
  EXPECT_EQ(Asserts.Count(EXPECTED_PID_ASSERT), 1u);
  EXPECT_FALSE(Asserts.Asserts().at(0).Fatal);

  EXPECT_TRUE(test_wait::Until(
      [&] {
        Tick(index);
        return Channel_Open(false, index);
      },
      test_wait::THREAD_EVENT, 5ms))
      << "dropped and reopened after the pause";
  EXPECT_TRUE(Channel_Open(true, index));
  ASSERT_NE(Get_Client_IPC_Handler(), nullptr);
  EXPECT_NE(Get_Client_IPC_Handler(), first_handler);
  EXPECT_EQ(Get_Client_IPC_Handler()->Get_Expected_Peer_Process_Id(), Self);
  EXPECT_EQ(Hearthgate_Restart_Flag, 0);

  // The launched client asks.
  ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));
  Tick(index);
  EXPECT_EQ(Hearthgate_Restart_Flag, 1);
  EXPECT_EQ(Asserts.Count(), 1u);
}

// Another process keeps writing hellos on the client channel (a second launcher of the
// same index): each closes the channel, which is reopened no sooner than
// IPC_FOREIGN_HELLO_REOPEN_MS later; the close and reopen lines for that reason are
// written once, not once per close.
TEST_F(LauncherIPCLogTest, AForeignHelloReopensAfterAPauseAndRepeatedClosesAreLoggedOnce) {
  const int32_t index = Fresh_Index(64);
  const NameRefClass name = Make_HG_IPC_Channel_Name(false, index);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(test_wait::Until(
        [&] {
          Tick(index);
          return Channel_Open(false, index);
        },
        test_wait::THREAD_EVENT, 5ms));
    IPCSystemClass stranger;
    ASSERT_TRUE(Open_Peer(stranger, false, index));
    RefCountPtr<KW::IPCHelloMessage> foreign(new KW::IPCHelloMessage(Self + 100000));
    ASSERT_TRUE(stranger.Send_Message(name, foreign.Get()));
    const auto closed = std::chrono::steady_clock::now();
    Tick(index);
    ASSERT_FALSE(Channel_Open(false, index));
    stranger.Close_IPC_Channel(name);
    // Ticks in the pause leave it closed.
    for (int i = 0; i < 5; ++i) {
      Tick(index);
      if (std::chrono::steady_clock::now() - closed < 800ms) {
        EXPECT_FALSE(Channel_Open(false, index));
      }
    }
    ASSERT_TRUE(test_wait::Until(
        [&] {
          Tick(index);
          return Channel_Open(false, index);
        },
        test_wait::THREAD_EVENT, 5ms));
    EXPECT_GE(std::chrono::steady_clock::now() - closed,
              std::chrono::milliseconds(IPC_FOREIGN_HELLO_REOPEN_MS));
  }
  EXPECT_EQ(Lines_With("channel " + name.Get_String() + " closed: "),
            std::vector<std::string>{"IPCSystemClass -- channel " + name.Get_String() +
                                     " closed: hello from another process than the expected "
                                     "peer"});
  EXPECT_EQ(Lines_With("client channel was closed by the IPC system"),
            std::vector<std::string>{
                "Service_Launcher_IPC -- client channel was closed by the IPC system; reopening "
                "both (" + name.Get_String() + ": hello from another process than the expected "
                "peer)"});
}

TEST_F(LauncherIPCTest, ANewClientIdIsPassedToAnOpenChannel) {
  const int32_t index = Fresh_Index(15);
  Tick(index);
  IPCSystemClass client;
  ASSERT_TRUE(Open_Peer(client, false, index));
  Tick(index);  // hears the client's hello
  ASSERT_EQ(IPCSystemClass::Get()->Find_Channel(Make_HG_IPC_Channel_Name(false, index))->RemotePID,
            Self);

  Tick(index, Self + 1);  // another client was launched
  EXPECT_FALSE(Channel_Open(false, index)) << "the channel heard the old client";
  Tick(index, Self + 1);
  ASSERT_TRUE(Channel_Open(false, index));
  EXPECT_EQ(Get_Client_IPC_Handler()->Get_Expected_Peer_Process_Id(), Self + 1);
}

TEST_F(LauncherIPCTest, AStaleRequestIsNotDeliveredAfterTheHandlersReopen) {
  const int32_t index = Fresh_Index(16);
  Tick(index);
  {
    // The client writes its request and is killed before the launcher reads it.
    IPCSystemClass client;
    ASSERT_TRUE(Open_Peer(client, false, index));
    ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));
  }
  Drop_Launcher_IPC_Handlers();

  Tick(index);
  IPCSystemClass new_client;
  ASSERT_TRUE(Open_Peer(new_client, false, index));
  Tick(index);
  Tick(index);
  EXPECT_EQ(Hearthgate_Restart_Flag, 0);

  ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(new_client, false, index));
  Tick(index);
  EXPECT_EQ(Hearthgate_Restart_Flag, 1);
  EXPECT_EQ(Asserts.Count(), 0u);
}

TEST_F(LauncherIPCTest, AServerChannelClosedByCorruptBytesIsReopenedAlone) {
  const int32_t index = Fresh_Index(17);
  Tick(index);
  HearthgateIPCMessageHandler* client_handler = Get_Client_IPC_Handler();
  {
    SharedMemoryRingStruct ring;
    ASSERT_TRUE(Open_Shared_Memory_Ring(Ring_Name(true, index, "_UP").c_str(), ring,
                                        IPC_DEFAULT_RING_SIZE));
    const std::vector<uint8_t> garbage(64, 0xA5);
    ASSERT_EQ(Write_Shared_Memory_Ring(ring, garbage.data(), uint32_t(garbage.size()), 1000),
              uint32_t(garbage.size()));
    Tick(index);
    EXPECT_FALSE(Channel_Open(true, index));
    EXPECT_EQ(Asserts.Count(), 1u);
    EXPECT_FALSE(Asserts.Asserts().at(0).Fatal);
  }
  Tick(index);
  EXPECT_TRUE(Channel_Open(true, index));
  EXPECT_EQ(Get_Client_IPC_Handler(), client_handler) << "the client channel was fine";
}

// A ring file the platform layer refuses is outside input: reported once (not fatal),
// and the open is tried again on every tick until the file is gone. A file of ours
// open to others that nobody holds is made again, private.
TEST_F(LauncherIPCTest, ARefusedRingFileIsReportedOnceAndTheOpenRetriedEveryTick) {
  const int32_t index = Fresh_Index(20);
  int folder = Open_Runtime_Folder();
  ASSERT_GE(folder, 0);
  close(folder);
  const std::string fifo = Get_Named_Object_Path(Ring_Name(true, index, "_UP").c_str(), "shm");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string loose = Get_Named_Object_Path(Ring_Name(false, index, "_DOWN").c_str(), "shm");
  {
    std::ofstream file(loose);
    file << std::string(64, '\0');
  }
  ASSERT_EQ(chmod(loose.c_str(), 0644), 0);

  for (int i = 0; i < 3; ++i) Tick(index);
  EXPECT_EQ(Get_Server_IPC_Handler(), nullptr);
  EXPECT_FALSE(Channel_Open(true, index));
  ASSERT_NE(Get_Client_IPC_Handler(), nullptr);
  EXPECT_TRUE(Channel_Open(false, index));
  struct stat info;
  ASSERT_EQ(stat(loose.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "made again, private";
  ASSERT_EQ(Asserts.Count(), 1u);
  EXPECT_EQ(Asserts.Asserts()[0].Expression, "IPCSystemClass::Get().Open_IPC_Channel(IPCName)");
  EXPECT_FALSE(Asserts.Asserts()[0].Fatal);
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "left alone";

  ASSERT_EQ(unlink(fifo.c_str()), 0);
  Tick(index);
  EXPECT_TRUE(Channel_Open(true, index));
  EXPECT_EQ(Asserts.Count(), 1u);
}

#ifdef KW_KW_DEMO_CLIENT_PATH
namespace {

// The stand-in client started in a scratch folder; killed when the object goes.
class StandInClient {
 public:
  StandInClient(const std::filesystem::path& folder, std::vector<std::string> arguments) {
    std::vector<char*> argv;
    std::string program = "RudadoZ.exe";
    argv.push_back(program.data());
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    if (posix_spawn(&Pid, KW_KW_DEMO_CLIENT_PATH, &actions, nullptr, argv.data(), environ) != 0) {
      Pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~StandInClient() {
    if (Pid <= 0 || Reaped) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }
  StandInClient(const StandInClient&) = delete;
  StandInClient& operator=(const StandInClient&) = delete;

  pid_t Get_Pid() const { return Pid; }

  // Waits (bounded) for the process to end by itself.
  bool Wait_For_Exit() {
    Reaped = test_wait::Until([&] { return waitpid(Pid, nullptr, WNOHANG) == Pid; },
                              test_wait::PROCESS_EVENT);
    return Reaped;
  }

 private:
  pid_t Pid = -1;
  bool Reaped = false;
};

bool File_Contains(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file);
  const std::string contents((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  return contents.find(text) != std::string::npos;
}

size_t Lines_Containing(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
  return count;
}

// The stand-in client of game index `index` in a game folder below `scratch`, started
// with `action` held at its action gate "act" (opened by a file "act-1" in the folder),
// ending by itself after `exit_ms`.
struct GatedStandIn {
  GatedStandIn(const std::string& scratch, int32_t index, const std::string& action,
               uint32_t exit_ms)
      : Folder(Make_Folder(scratch)),
        Events(Folder / "demo-events.log"),
        Client(Folder, {"GAME_INDEX=" + std::to_string(index), "DEMO_CLIENT=" + action,
                        "DEMO_CLIENT_ACTION_GATE=act",
                        "DEMO_CLIENT_EXIT=" + std::to_string(exit_ms)}),
        Pid(uint32_t(Client.Get_Pid())),
        Name(Make_HG_IPC_Channel_Name(false, index)) {}

  // Ticks (`tick`) until the launcher has heard the client's hello on its channel and
  // the client waits at its gate; false when that did not come within the bound.
  bool Wait_Heard_At_Gate(const std::function<void()>& tick) const {
    return test_wait::Until(
        [&] {
          tick();
          const IPCChannelClass* channel = IPCSystemClass::Get()->Find_Channel(Name);
          return channel != nullptr && channel->RemotePID == Pid &&
                 File_Contains(Events, "gate act-1");
        },
        test_wait::PROCESS_EVENT, 5ms);
  }

  void Open_Gate() const { std::ofstream(Folder / "act-1") << ""; }

  static std::filesystem::path Make_Folder(const std::string& scratch) {
    const std::filesystem::path folder = std::filesystem::path(scratch) / "game";
    std::filesystem::create_directories(folder);
    return folder;
  }

  const std::filesystem::path Folder;
  const std::filesystem::path Events;
  StandInClient Client;
  const uint32_t Pid;
  const NameRefClass Name;
};

}  // namespace

TEST_F(LauncherIPCTest, ARestartFromAnotherRealProcessIsIgnored) {
  const int32_t index = Fresh_Index(18);
  const std::filesystem::path folder = std::filesystem::path(Folder.Path()) / "game";
  std::filesystem::create_directories(folder);
  Tick(index);  // the launched client is this process

  // The stranger writes its hello and its request and ends before this side reads
  // anything, so that both are read together. (Bytes after a reopen carry no sender:
  // a stranger that keeps writing then is not told apart.)
  StandInClient stranger(folder, {"GAME_INDEX=" + std::to_string(index), "DEMO_CLIENT=restart@0",
                                  "DEMO_CLIENT_EXIT=0"});
  ASSERT_GT(stranger.Get_Pid(), 0);
  ASSERT_TRUE(stranger.Wait_For_Exit());
  Tick(index);
  EXPECT_FALSE(Channel_Open(false, index)) << "the stranger's hello closed the channel";
  EXPECT_TRUE(File_Contains(folder / "demo-events.log", "send HG_CLIENT_RESTART"));
  EXPECT_EQ(Hearthgate_Restart_Flag, 0);
  EXPECT_EQ(Asserts.Count(EXPECTED_PID_ASSERT), 1u);

  ASSERT_TRUE(test_wait::Until(
      [&] {
        Tick(index);
        return Channel_Open(false, index);
      },
      test_wait::THREAD_EVENT, 5ms));
  IPCSystemClass client;
  ASSERT_TRUE(Open_Peer(client, false, index));
  ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));
  Tick(index);
  EXPECT_EQ(Hearthgate_Restart_Flag, 1);
}
#endif

#ifdef KW_KW_DEMO_CLIENT_PATH
// The stand-in's restart_twice holds its second request until the launcher has read the
// first: while the launcher reads nothing, the client writes one request and waits (its
// "wait-read" mark comes after that request is in the ring, and nothing it writes after
// the mark can be read before the next tick). Both are then served.
TEST_F(LauncherIPCTest, TheStandInsRestartTwiceWritesItsSecondRequestOnceTheFirstIsRead) {
  const int32_t index = Fresh_Index(19);
  const GatedStandIn client(Folder.Path(), index, "restart_twice@0", 30000);
  ASSERT_GT(client.Client.Get_Pid(), 0);
  ASSERT_TRUE(client.Wait_Heard_At_Gate([&] { Tick(index, client.Pid); }));
  Tick(index, client.Pid);
  int delivered = 0;
  Get_Client_IPC_Handler()->Get_Hive().Add_Delegate_Observer<HGClientForceRestartMessage>(
      &delivered, &Count_Restart);

  // No tick until the client waits for its first request to be read (or, wrongly, wrote
  // the second without that wait).
  client.Open_Gate();
  ASSERT_TRUE(test_wait::Until(
      [&] {
        return File_Contains(client.Events, "wait-read " + client.Name.Get_String()) ||
               Lines_Containing(client.Events, "send HG_CLIENT_RESTART") >= 2;
      },
      test_wait::PROCESS_EVENT, 1ms));
  EXPECT_EQ(Lines_Containing(client.Events, "send HG_CLIENT_RESTART"), 1u)
      << "the second request was written before the launcher read the first";
  EXPECT_EQ(delivered, 0);

  EXPECT_TRUE(test_wait::Until(
      [&] {
        Tick(index, client.Pid);
        return delivered >= 2;
      },
      test_wait::PROCESS_EVENT, 5ms));
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(Hearthgate_Restart_Flag, 1);
  EXPECT_EQ(Asserts.Count(), 0u);
}
#endif

#ifdef KW_KW_DEMO_CLIENT_PATH
// Corrupt bytes on the stand-in's incoming ring make its IPC system close its channel:
// it opens the channel again, announces itself (the launcher takes the announcement
// before the request: the client pumps, and finds the bytes, before its action) and its
// request is served.
TEST_F(LauncherIPCTest, TheStandInReopensAChannelItsIPCSystemClosed) {
  const int32_t index = Fresh_Index(62);
  Tick(index, 0);
  const GatedStandIn client(Folder.Path(), index, "restart", 60000);
  ASSERT_GT(client.Client.Get_Pid(), 0);
  ASSERT_TRUE(client.Wait_Heard_At_Gate([&] { Tick(index, client.Pid); }));
  // The first announcement, written before the gate, is taken before the count starts.
  Tick(index, client.Pid);
  std::vector<std::string> taken;
  KWObserver::Hive& hive = Get_Client_IPC_Handler()->Get_Hive();
  hive.Add_Delegate_Observer<HGClientActiveMessage>(&taken, &Note_Active);
  hive.Add_Delegate_Observer<HGClientForceRestartMessage>(&taken, &Note_Restart);
  {
    SharedMemoryRingStruct ring;
    ASSERT_TRUE(Open_Shared_Memory_Ring(Ring_Name(false, index, "_DOWN").c_str(), ring,
                                        IPC_DEFAULT_RING_SIZE));
    const std::vector<uint8_t> garbage(64, 0xA5);
    ASSERT_EQ(Write_Shared_Memory_Ring(ring, garbage.data(), uint32_t(garbage.size()), 1000),
              uint32_t(garbage.size()));
    Close_Shared_Memory_Ring(ring);
  }
  client.Open_Gate();
  EXPECT_TRUE(test_wait::Until(
      [&] {
        Tick(index, client.Pid);
        return Hearthgate_Restart_Flag == 1;
      },
      test_wait::PROCESS_EVENT, 5ms));
  EXPECT_TRUE(File_Contains(client.Events, "closed " + client.Name.Get_String()));
  EXPECT_TRUE(File_Contains(client.Events, "reopen " + client.Name.Get_String()));
  EXPECT_FALSE(File_Contains(client.Events, "send-failed"));
  EXPECT_TRUE(Channel_Open(false, index)) << "the launcher's channel stayed open";
  EXPECT_EQ(taken, (std::vector<std::string>{"active", "restart"}))
      << "announced again on the reopened channel, before the request";
}

// The stand-in's first open fails (a ring file the platform layer refuses): it tries
// again, and once the file is gone it opens, announces itself and is served.
TEST_F(LauncherIPCTest, TheStandInRetriesAFirstOpenThatFailed) {
  const int32_t index = Fresh_Index(63);
  const std::string name = Make_HG_IPC_Channel_Name(false, index).Get_String();
  const std::filesystem::path folder = std::filesystem::path(Folder.Path()) / "game";
  std::filesystem::create_directories(folder);
  Tick(index, 0);
  const std::string blocker = Get_Named_Object_Path(Ring_Name(false, index, "_UP").c_str(), "shm");
  ASSERT_EQ(mkfifo(blocker.c_str(), 0600), 0);
  StandInClient client(folder, {"GAME_INDEX=" + std::to_string(index), "DEMO_CLIENT=restart",
                                "DEMO_CLIENT_ACTION_GATE=act", "DEMO_CLIENT_EXIT=60000"});
  ASSERT_GT(client.Get_Pid(), 0);
  const uint32_t pid = uint32_t(client.Get_Pid());
  ASSERT_TRUE(test_wait::Until(
      [&] { return File_Contains(folder / "demo-events.log", "gate act-1"); },
      test_wait::PROCESS_EVENT));
  EXPECT_TRUE(File_Contains(folder / "demo-events.log", "open-failed " + name));
  ASSERT_EQ(unlink(blocker.c_str()), 0);
  std::ofstream(folder / "act-1") << "";
  EXPECT_TRUE(test_wait::Until(
      [&] {
        Tick(index, pid);
        return Hearthgate_Restart_Flag == 1;
      },
      test_wait::PROCESS_EVENT, 5ms));
  EXPECT_TRUE(File_Contains(folder / "demo-events.log", "open " + name));
  EXPECT_FALSE(File_Contains(folder / "demo-events.log", "send-failed"));
  for (const RecordedAssert& report : Asserts.Asserts()) {
    EXPECT_FALSE(report.Fatal);
  }
}
#endif

namespace {

struct RingCutCase {
  const char* Label;
  const char* Suffix;  // the ring cut: "_UP" the launcher reads, "_DOWN" the client reads
  off_t Length;
  uint32_t Messages;  // written and left unread before the cut
};
// The client's messages are a few bytes each: 1,000 of them reach past the first page.
const RingCutCase RING_CUTS[] = {
    {"launcher's incoming ring cut to 0", "_UP", 0, 10},
    {"launcher's incoming ring cut to 4096, unread bytes past it", "_UP", 4096, 1000},
    {"client's incoming ring cut to 0", "_DOWN", 0, 10},
    {"client's incoming ring cut to 4096, unread bytes past it", "_DOWN", 4096, 1000},
};

}  // namespace

// Another process of the user truncates a ring of the client channel under both sides'
// mappings. Neither side dies of it: each closes its channel at its next call, the
// launcher reopens (at once, or on the tick after the client let go of the cut file),
// and after the client reopens a request is served.
TEST_F(LauncherIPCTest, ARingFileCutShortClosesTheChannelWhichReopensAndServes) {
  int32_t next_index = 40;
  for (const RingCutCase& cut : RING_CUTS) {
    SCOPED_TRACE(cut.Label);
    const int32_t index = Fresh_Index(++next_index);
    Reset();
    Asserts.Clear();
    Tick(index);
    ASSERT_TRUE(Channel_Open(false, index));
    IPCSystemClass client;
    ASSERT_TRUE(Open_Peer(client, false, index));
    const NameRefClass name = Make_HG_IPC_Channel_Name(false, index);
    const bool launcher_reads = std::string(cut.Suffix) == "_UP";
    for (uint32_t i = 0; i < cut.Messages; ++i) {
      RefCountPtr<BaseMessage> message(new HGClientActiveMessage());
      if (launcher_reads) {
        ASSERT_TRUE(client.Send_Message(name, message.Get()));
      } else {
        ASSERT_TRUE(Get_Client_IPC_Handler()->Send(message.Get()));
      }
    }
    const IPCChannelClass* channel = client.Find_Channel(name);
    ASSERT_NE(channel, nullptr);
    const SharedMemoryRingStruct& ring = launcher_reads ? channel->UpRing : channel->DownRing;
    if (cut.Length != 0) {
      ASSERT_GT(Get_Shared_Memory_Ring_Used(ring), 4096u);
    }
    const std::string path = Get_Named_Object_Path((name.Get_String() + cut.Suffix).c_str(), "shm");
    ASSERT_EQ(truncate(path.c_str(), cut.Length), 0);

    // Each side finds the cut at its next call and closes.
    Tick(index);
    EXPECT_FALSE(client.Get_Next_Message(name));
    EXPECT_FALSE(client.Is_Channel_Open(name));
    // The launcher reopens once the cut file is gone with its last user.
    test_wait::Until([&] {
      Tick(index);
      return Channel_Open(false, index);
    }, test_wait::THREAD_EVENT);
    ASSERT_TRUE(Channel_Open(false, index));
    ASSERT_TRUE(Open_Peer(client, false, index));
    ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));
    test_wait::Until([&] {
      Tick(index);
      return Hearthgate_Restart_Flag == 1;
    }, test_wait::THREAD_EVENT);
    EXPECT_EQ(Hearthgate_Restart_Flag, 1);
    for (const RecordedAssert& report : Asserts.Asserts()) EXPECT_FALSE(report.Fatal);
    client.Close_IPC_Channel(name);
    Drop_Launcher_IPC_Handlers();
  }
}

// A process of the user holds the first role lock of the client channel before the
// launcher opens it: launcher and client cannot hear each other. The launcher says so
// when it takes index 1 (once per channel), and once per client start when the
// client's hello has not come within the wait.
TEST_F(LauncherIPCLogTest, ASecondRoleIndexAndAMissingClientHelloAreLogged) {
  const int32_t index = Fresh_Index(60);
  const NameRefClass name = Make_HG_IPC_Channel_Name(false, index);
  const std::string lock = Get_Named_Object_Path(
      Get_Instance_Lock_Mutex_Name(name.Get_String(), 0).c_str(), "mutex");
  const int folder = Open_Runtime_Folder();
  ASSERT_GE(folder, 0);
  close(folder);
  std::ofstream(lock) << '\0';
  ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
  // The holder: a shared lock on the lock file, as a process that opened it holds.
  std::string program = "/usr/bin/flock";
  std::vector<std::string> arguments = {program, "--shared", lock, "sleep", "600"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // In a process group of its own, so that its sleeping child goes with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t holder = -1;
  const int spawned =
      posix_spawn(&holder, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  ASSERT_EQ(spawned, 0);
  struct Reaper {
    pid_t Pid;
    ~Reaper() {
      kill(-Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  } reaper{holder};
  // Held once an exclusive lock of our own fails (one that succeeds is let go at once).
  ASSERT_TRUE(test_wait::Until(
      [&] {
        const int probe = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (probe < 0) return false;
        const bool taken = flock(probe, LOCK_EX | LOCK_NB) == 0;
        close(probe);
        return !taken;
      },
      test_wait::PROCESS_EVENT, 1ms));

  constexpr uint32_t WAIT_MS = 300;
  Set_Client_Hello_Wait_Ms(WAIT_MS);
  Tick(index, 0);
  const auto start = std::chrono::steady_clock::now();
  Tick(index);
  ASSERT_TRUE(Channel_Open(false, index));
  const std::string role =
      "role index 1, not 0, because another process held index 0 when the launcher opened "
      "(reads _DOWN); the peer is heard only if it takes index 0, once that process lets go "
      "of it";
  EXPECT_EQ(Lines_With("HearthgateIPCMessageHandler -- channel "),
            std::vector<std::string>{"HearthgateIPCMessageHandler -- channel " +
                                     name.Get_String() + ": the launcher holds " + role})
      << "the server channel took index 0: no line for it";
  EXPECT_TRUE(Lines_With("no hello from client process").empty());

  // No client ever says hello: after the wait, one line names the channel and the indexes.
  ASSERT_TRUE(test_wait::Until(
      [&] {
        Tick(index);
        return !Lines_With("no hello from client process").empty();
      },
      test_wait::THREAD_EVENT, 5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(WAIT_MS));
  const std::string missing = "Service_Launcher_IPC -- channel " + name.Get_String() +
                              ": no hello from client process " + std::to_string(Self) +
                              " 300 ms after it started; the launcher holds " + role;
  EXPECT_EQ(Lines_With("no hello from client process"), std::vector<std::string>{missing});

  // Once per client start, and the role once per channel, reopened or not.
  Drop_Launcher_IPC_Handlers();
  for (int i = 0; i < 3; ++i) Tick(index);
  EXPECT_EQ(Lines_With("no hello from client process").size(), 1u);
  EXPECT_EQ(Lines_With("HearthgateIPCMessageHandler -- channel ").size(), 1u);

  // A new client: its own wait and its own line.
  ASSERT_TRUE(test_wait::Until(
      [&] {
        Tick(index, Self + 1);
        return Lines_With("no hello from client process").size() == 2;
      },
      test_wait::THREAD_EVENT, 5ms));
  EXPECT_NE(Lines_With("no hello from client process")[1].find(
                "client process " + std::to_string(Self + 1) + " 300 ms after it started"),
            std::string::npos);
}

// A client heard in time is not reported, however long it then runs.
TEST_F(LauncherIPCLogTest, AClientHelloHeardInTimeIsNotReportedMissing) {
  const int32_t index = Fresh_Index(61);
  constexpr uint32_t WAIT_MS = 300;
  Set_Client_Hello_Wait_Ms(WAIT_MS);
  Tick(index, 0);
  const auto start = std::chrono::steady_clock::now();
  Tick(index);
  IPCSystemClass client;
  ASSERT_TRUE(Open_Peer(client, false, index));
  ASSERT_TRUE(test_wait::Until(
      [&] {
        Tick(index);
        const IPCChannelClass* channel =
            IPCSystemClass::Get()->Find_Channel(Make_HG_IPC_Channel_Name(false, index));
        return channel != nullptr && channel->RemotePID == Self;
      },
      test_wait::THREAD_EVENT, 1ms));
  // Past the wait.
  ASSERT_TRUE(test_wait::Until(
      [&] {
        Tick(index);
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(2 * WAIT_MS);
      },
      test_wait::THREAD_EVENT, 5ms));
  EXPECT_TRUE(Lines_With("no hello from client process").empty());
  EXPECT_TRUE(Lines_With("HearthgateIPCMessageHandler -- channel ").empty())
      << "index 0 is not reported";
}

namespace {

// Where in the launcher's close of a channel (for bytes that are not a container) the
// client writes its next request, and whether the launcher serves it.
enum class CloseStep { AT_THE_CLOSE_LINE, CLOSED_NOT_REOPENED, REOPENED };
struct CloseStepCase {
  const char* Label;
  CloseStep Step;
  bool Served;
};
const CloseStepCase CLOSE_STEPS[] = {
    // Still in the ring when the launcher resets it: dropped with the bad bytes.
    {"between the close line and the reset of the ring", CloseStep::AT_THE_CLOSE_LINE, false},
    {"after the reset, before the launcher's reopen", CloseStep::CLOSED_NOT_REOPENED, true},
    {"after the reopen", CloseStep::REOPENED, true},
};

// The client the close-step hook writes for.
IPCSystemClass* g_close_step_client = nullptr;

void Send_Restart_From_Close_Step(const NameRefClass& name) {
  if (g_close_step_client == nullptr) return;
  RefCountPtr<BaseMessage> message(new HGClientForceRestartMessage());
  g_close_step_client->Send_Message(name, message.Get());
  g_close_step_client = nullptr;
}

}  // namespace

// The client's channel carries bytes that are not a container: the launcher closes it
// (one line), resets its incoming ring and reopens on its next tick. The client sends
// a request at each step of that: what it wrote before the reset is dropped with the
// bad bytes; what it wrote once the reset was done is served after the reopen.
TEST_F(LauncherIPCTest, ARequestWrittenOnceTheCloseIsDoneIsServedAfterTheReopen) {
  int32_t next_index = 70;
  for (const CloseStepCase& step : CLOSE_STEPS) {
    SCOPED_TRACE(step.Label);
    const int32_t index = Fresh_Index(++next_index);
    Reset();
    Asserts.Clear();
    const NameRefClass name = Make_HG_IPC_Channel_Name(false, index);
    Tick(index);
    ASSERT_TRUE(Channel_Open(false, index));
    IPCSystemClass client;
    ASSERT_TRUE(Open_Peer(client, false, index));
    Tick(index);
    {
      SharedMemoryRingStruct ring;
      ASSERT_TRUE(Open_Shared_Memory_Ring(Ring_Name(false, index, "_UP").c_str(), ring,
                                          IPC_DEFAULT_RING_SIZE));
      const std::vector<uint8_t> garbage(64, 0xA5);
      ASSERT_EQ(Write_Shared_Memory_Ring(ring, garbage.data(), uint32_t(garbage.size()), 1000),
                uint32_t(garbage.size()));
      Close_Shared_Memory_Ring(ring);
    }
    if (step.Step == CloseStep::AT_THE_CLOSE_LINE) {
      g_close_step_client = &client;
      Set_IPC_Close_Step_Hook_For_Testing(&Send_Restart_From_Close_Step);
    }
    Tick(index);
    Set_IPC_Close_Step_Hook_For_Testing(nullptr);
    EXPECT_EQ(g_close_step_client, nullptr) << "the hook ran";
    g_close_step_client = nullptr;
    IPCCloseReason reason = IPCCloseReason::TRUNCATED_RING;
    ASSERT_FALSE(Channel_Open(false, index));
    ASSERT_TRUE(IPCSystemClass::Get()->Get_Last_Close_Reason(name, reason));
    EXPECT_EQ(reason, IPCCloseReason::CORRUPT_HEADER);
    if (step.Step == CloseStep::CLOSED_NOT_REOPENED) {
      ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));
    }
    Tick(index);
    ASSERT_TRUE(Channel_Open(false, index));
    if (step.Step == CloseStep::REOPENED) {
      ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));
    }
    // A new handler is pumped from the tick after the one that made it.
    Tick(index);
    Tick(index);
    EXPECT_EQ(Hearthgate_Restart_Flag, step.Served ? 1 : 0);
    EXPECT_TRUE(Channel_Open(false, index)) << "closed once only";

    // Whatever was dropped, the next request is served.
    Hearthgate_Restart_Flag = 0;
    ASSERT_TRUE(Peer_Send<HGClientForceRestartMessage>(client, false, index));
    Tick(index);
    EXPECT_EQ(Hearthgate_Restart_Flag, 1);
    EXPECT_EQ(Asserts.Count(), 1u) << "the corrupt header only";
    for (const RecordedAssert& report : Asserts.Asserts()) EXPECT_FALSE(report.Fatal);
    client.Close_IPC_Channel(name);
    Drop_Launcher_IPC_Handlers();
  }
}
