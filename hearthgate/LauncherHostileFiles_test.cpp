// End-to-end runs of the launcher with the demo stand-ins as its children while another
// process of the user (the test) changes the files of their named objects under them.
// Each test lays out a game folder of its own, gives the launcher a private runtime
// folder, registry root and data folder, and reads what happened from the stand-ins'
// events file and the launcher's log.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KWCore/SharedMemoryRing.h"
#include "KWLive/Container.h"
#include "testing/LauncherGameFolder.h"

namespace launcher_test {
namespace {

class LauncherHostileFilesTest : public LauncherGameFolderTest {
 protected:
  bool Wait_For_Log(const std::string& text) {
    return Wait_Until([&] { return Launcher_Log().find(text) != std::string::npos; });
  }

  // Whether the process is running (not ended, nor a zombie left to be reaped).
  static bool Is_Running(uint32_t pid) {
    const std::string stat = Read_File("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
};

// Another process of the user cuts the mutex files of the client's channel to nothing
// and then sends the launcher a container whose check does not match: the launcher
// closes the channel (taking each ring's mutex on the cut file), reopens it, and
// serves the client's request that follows; no process ends by a fault.
TEST_F(LauncherHostileFilesTest, CutChannelMutexFilesAndABadContainerEndNoProcess) {
  LauncherRun& run = Start_Launcher(
      {"DEMO_CLIENT=restart,exit", "DEMO_CLIENT_GATE=client", "DEMO_CLIENT_ACTION_GATE=act"});
  ASSERT_TRUE(Wait_For_Game_Children(1)) << Launcher_Log();
  // The client opens its channel after the launcher, so the launcher reads "_UP".
  const fs::path launcher_ring = Runtime_Object("MireHGClient0_DOWN", ".shm");
  ASSERT_TRUE(Wait_For_Ring_Bytes(launcher_ring)) << launcher_ring;
  Open_Gate("client", 1);
  const std::vector<DemoEvent> clients = Events_Of(HG_CLIENT_FILE_NAME, "start");
  const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
  ASSERT_FALSE(clients.empty());
  ASSERT_FALSE(servers.empty());
  const std::string connected =
      "Client " + std::to_string(clients[0].Pid) + " connected on MireHGClient0";
  ASSERT_TRUE(Wait_For_Log(connected)) << Launcher_Log();
  // The client has said it is active and waits at its action gate: this process is the
  // ring's only writer now. (An announcement sent through the cut files just after the
  // bad container kept the launcher from ever reading that container.)
  ASSERT_TRUE(Wait_For_Client_At_Action_Gate()) << All_Events();

  for (const char* mutex : {"MireHGClient0_UP_IPCMutex", "MireHGClient0_DOWN_IPCMutex"}) {
    const fs::path path = Runtime_Object(mutex, ".mutex");
    ASSERT_EQ(truncate(path.c_str(), 0), 0) << path;
  }

  // A container of one body byte whose check is off by one bit.
  MsgStreamClass bytes;
  ContainerHeaderClass header;
  header.Set_Body_Length(1);
  ASSERT_TRUE(header.Write(bytes).ok());
  std::vector<uint8_t> data(bytes.Get_Size());
  bytes.Read(data.data(), uint32_t(data.size()));
  data.back() ^= 0x01;
  data.push_back(0);
  {
    const RuntimeFolderScope launcher_runtime(Runtime);
    SharedMemoryRingStruct ring;
    ASSERT_TRUE(Open_Shared_Memory_Ring("MireHGClient0_UP", ring, 0x2000));
    ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, data.data(), uint32_t(data.size())),
              data.size());
  }
  const std::string closed =
      "IPCSystemClass -- channel MireHGClient0 closed: corrupt container header";
  ASSERT_TRUE(Wait_For_Log(closed)) << Launcher_Log();
  EXPECT_TRUE(Is_Running(clients[0].Pid));
  EXPECT_TRUE(Is_Running(servers[0].Pid));
  ASSERT_TRUE(Is_Running(uint32_t(run.Pid))) << Read_File(run.Output);

  // The client's request, sent now through the cut files, is served: one restart.
  Open_Gate("act", 1);
  ASSERT_TRUE(Wait_For_Game_Children(2)) << Launcher_Log();
  EXPECT_TRUE(Has_Event(clients[0].Pid, "send", "HG_CLIENT_RESTART"))
      << All_Events();
  Open_Gate("client", 2);
  Open_Gate("act", 2);
  const int exit_code = Wait_For_Launcher(run) ? run.Exit_Code : -1;
  EXPECT_EQ(exit_code, HG_EXIT_OK) << Read_File(run.Output);
  const std::string log = Launcher_Log();
  EXPECT_EQ(Count(log, "Hearthgate -- Restarting Client"), 1u) << log;
  EXPECT_EQ(Count(log, closed), 1u) << log;
}

}  // namespace
}  // namespace launcher_test
