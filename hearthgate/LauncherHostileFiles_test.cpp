// End-to-end runs of the launcher with the demo stand-ins as its children while another
// process of the user (the test) changes the files of their named objects under them, or
// holds the locks of registry keys the launcher writes.
// Each test lays out a game folder of its own, gives the launcher a private runtime
// folder, registry root and data folder, and reads what happened from the stand-ins'
// events file and the launcher's log.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "KWCore/SharedMemoryRing.h"
#include "KWLive/Container.h"
#include "platform/RegistryStore.h"
#include "testing/LauncherGameFolder.h"
#include "testing/platform/helpers/HeldRegistryKeyLock.h"
#include "testing/platform/helpers/LockFileWaits.h"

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
  // The launcher writes nothing more to the client until it reopens the channel, which
  // it begins with a hello of its own.
  const uint32_t hello_written = Ring_Write_Offset(launcher_ring);
  ASSERT_NE(hello_written, 0u);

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

  // The close line comes before the launcher empties the ring; what the client wrote
  // before then is dropped with the bad container. The reopen comes after it: the
  // client's request, sent once the launcher's new hello is in its ring, through the
  // cut files, is served: one restart.
  ASSERT_TRUE(Wait_Until([&] { return Ring_Write_Offset(launcher_ring) != hello_written; }))
      << Launcher_Log();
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

// ---- A registry key's lock held by another process ----------------------------------

struct HeldKeyCase {
  const char* Label;
  RegistryRoot Root;
  const char* Key;
};

void PrintTo(const HeldKeyCase& held_key, std::ostream* out) { *out << held_key.Label; }

// The keys the launcher writes before its client starts (the firewall's applications
// also at exit, the launcher key throughout).
const HeldKeyCase HELD_KEY_CASES[] = {
    {"FirewallApplications", REGISTRY_ROOT_LOCAL_MACHINE,
     "Software\\KW\\FirewallModel\\AuthorizedApplications"},
    {"PlayerSettings", REGISTRY_ROOT_CURRENT_USER,
     "Software\\Kettlewick\\TarrowHosts\\Profile0\\KWLib"},
    {"LauncherKey", REGISTRY_ROOT_CURRENT_USER, LAUNCHER_KEY_PATH},
};

class LauncherHeldKeyTest : public LauncherHostileFilesTest,
                            public ::testing::WithParamInterface<HeldKeyCase> {
 protected:
  // Milliseconds of the day of the log line holding `text` (its "KWTime" stamp), or -1.
  static int64_t Log_Time_Of(const std::string& log, const std::string& text) {
    const size_t found = log.find(text);
    if (found == std::string::npos) return -1;
    const size_t line = log.rfind('\n', found);
    const std::string stamp = log.substr(line == std::string::npos ? 0 : line + 1, 23);
    int hours = 0, minutes = 0, seconds = 0, millis = 0;
    if (std::sscanf(stamp.c_str(), "%*4d-%*2d-%*2d %2d:%2d:%2d,%3d", &hours, &minutes, &seconds,
                    &millis) != 4) {
      return -1;
    }
    return ((int64_t(hours) * 60 + minutes) * 60 + seconds) * 1000 + millis;
  }
};

// Another process keeps the lock of a key the launcher writes at start (and at exit):
// the launcher starts its client within its start allowance, however many values it
// writes into the key (the player settings are a dozen), and ends by itself; the held
// key is left as it was. The waits are counted, not timed: before the client starts, the
// first write waits for the lock until the allowance is spent and every later one gives
// up at once, so there is one wait; without the allowance every write waits the store's
// bound (one wait each, 5 s apiece).
// The launcher key's case is a scenario run: the launcher writes that key once or twice
// about its client's start (one wait, or two without the allowance, 1 and 2 seen), so
// it may pass without the allowances too. The allowances' lines are guarded by the other
// two cases (start: several writes, each waiting on the lock without its allowance), by
// LauncherCleanupTest.HeldRegistryKeysHoldUpTheCleanupAtMostItsExitAllowance (exit) and by
// RegistryStore.AnAllowanceBoundsTheLockWaitsOfARunOfChanges (the allowance itself).
TEST_P(LauncherHeldKeyTest, TheClientStartsWithinTheStartAllowanceAndTheKeyIsLeftAsItWas) {
  const HeldKeyCase& held_key = GetParam();
  std::unique_ptr<RegistryStoreKey> key;
  ASSERT_EQ(RegistryStoreKey::Open(held_key.Root, held_key.Key, true, false, key), ERROR_SUCCESS);
  const fs::path values = fs::path(key->Get_Folder()) / ".values";
  const std::string before = Read_File(values);
  HeldRegistryKeyLock held(key->Get_Folder());
  ASSERT_TRUE(held.Is_Held());
  LockFileWaits waits(key->Get_Folder());
  ASSERT_TRUE(waits.Is_Watching());

  LauncherRun& run = Start_Launcher({"DEMO_CLIENT_GATE=client", "DEMO_CLIENT_EXIT=0"});
  ASSERT_TRUE(Wait_For_Game_Children(1)) << Launcher_Log();
  const int long_waits = waits.Stop();
  const std::string log = Launcher_Log();
  const int64_t started = Log_Time_Of(log, "Hearthgate -- Startup");
  const int64_t launching = Log_Time_Of(log, "Hearthgate -- Launching Client");
  ASSERT_GE(started, 0) << log;
  ASSERT_GE(launching, 0) << log;
  const int64_t day = 24 * 3600 * 1000;
  // The allowance spent on the held lock and the watch loop's settling pause lie between
  // the two lines: about 6 s (a figure, not a bound).
  RecordProperty("startup_to_launch_ms", int((launching - started + day) % day));
  EXPECT_EQ(long_waits, 1) << log;

  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK) << Read_File(run.Output);
  EXPECT_NE(Launcher_Log().find("Hearthgate -- Exiting"), std::string::npos) << Launcher_Log();
  EXPECT_EQ(Read_File(values), before) << "the held key was changed";
}

INSTANTIATE_TEST_SUITE_P(HeldKeys, LauncherHeldKeyTest, ::testing::ValuesIn(HELD_KEY_CASES),
                         [](const ::testing::TestParamInfo<HeldKeyCase>& info) {
                           return std::string(info.param.Label);
                         });

}  // namespace
}  // namespace launcher_test
