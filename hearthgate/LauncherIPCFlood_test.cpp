// End-to-end: a third process writes into the client channel's incoming ring a
// container whose one-byte ids each make a message of kilobytes. The launcher drops the
// rest of it at its decode bound, stays small, keeps the channel and serves the real
// client's restart at once.
#include <string>
#include <vector>

#include "KWLive/Container.h"
#include "KWLive/IPCSystem.h"
#include "testing/LauncherGameFolder.h"

namespace launcher_test {
namespace {

constexpr uint8_t MESSAGE_BUFFER_WIRE_ID = 0x31;
constexpr uint32_t FLOOD_BODY_BYTES = 100 * 1024;

// A field of /proc/<pid>/status in KiB; -1 when it cannot be read.
long Status_KiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

// One container of `body` bytes, every one the id `id`.
std::vector<uint8_t> Flood_Container(uint8_t id, uint32_t body) {
  MsgStreamClass stream;
  ContainerHeaderClass header;
  header.Set_Body_Length(body);
  header.Write(stream);
  const std::vector<uint8_t> ids(body, id);
  stream.Write(ids.data(), body);
  std::vector<uint8_t> bytes(stream.Get_Size());
  stream.Seek_Read(0, SEEK_ABSOLUTE);
  stream.Read(bytes.data(), uint32_t(bytes.size()));
  return bytes;
}

class LauncherIPCFloodTest : public LauncherGameFolderTest {
 protected:
  // Writes the bytes into the named ring of the launcher's runtime folder as the
  // launcher makes room, and waits until it has read them all; false when that did not
  // happen in time.
  bool Write_Into_Ring(const char* name, const std::vector<uint8_t>& bytes) {
    SharedMemoryRingStruct ring;
    bool opened = false;
    {
      const RuntimeFolderScope launcher_runtime(Runtime);
      opened = Open_Shared_Memory_Ring(name, ring, 0x2000);
    }
    if (!opened) return false;
    size_t offset = 0;
    const bool read = Wait_Until(
        [&] {
          // Whole pieces only, as a sender does; the launcher reads the ring every tick.
          while (offset < bytes.size()) {
            const uint32_t piece = uint32_t(std::min<size_t>(4096, bytes.size() - offset));
            if (Write_Shared_Memory_Ring_Unlocked(ring, bytes.data() + offset, piece) != piece) break;
            offset += piece;
          }
          return offset == bytes.size() && Get_Shared_Memory_Ring_Used(ring) == 0;
        },
        EVENT_TIMEOUT_MS);
    Close_Shared_Memory_Ring(ring);
    return read;
  }
};

TEST_F(LauncherIPCFloodTest, AContainerOfBufferIdsIsDroppedAtItsBoundAndTheRestartIsServedAtOnce) {
  LauncherRun& run = Start_Launcher(
      {"DEMO_CLIENT=restart,exit", "DEMO_CLIENT_GATE=client", "DEMO_CLIENT_ACTION_GATE=act"});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  const fs::path launcher_ring = Runtime_Object("MireHGClient0_DOWN", ".shm");
  ASSERT_TRUE(Wait_For_Ring_Bytes(launcher_ring)) << launcher_ring;
  Open_Gate("client", 1);
  const uint32_t client = Events_Of(HG_CLIENT_FILE_NAME, "start")[0].Pid;
  const std::string connected = "Client " + std::to_string(client) + " connected on MireHGClient0";
  ASSERT_TRUE(Wait_Until([&] { return Launcher_Log().find(connected) != std::string::npos; }))
      << Launcher_Log();
  // The client waits at its action gate: this process is the ring's only writer now.
  ASSERT_TRUE(Wait_For_Client_At_Action_Gate()) << All_Events();

  const long resident_before = Status_KiB(run.Pid, "VmRSS:");
  ASSERT_GT(resident_before, 0);
  const std::vector<uint8_t> flood = Flood_Container(MESSAGE_BUFFER_WIRE_ID, FLOOD_BODY_BYTES);
  ASSERT_TRUE(Write_Into_Ring("MireHGClient0_UP", flood));

  // The client's request, sent once the launcher has read the flood, waits behind the
  // messages the launcher decoded from it: at most the channel's queue, a few pumps of
  // the watch loop. Decoded whole, the flood put 102,400 messages ahead of it (100
  // pumps, 12-17 s). Counted, not timed, so that a loaded machine decides nothing.
  const std::string dropped = "IPCSystemClass -- channel MireHGClient0: rest of a container of " +
                              std::to_string(flood.size()) + " bytes dropped after ";
  ASSERT_TRUE(Wait_Until([&] { return Launcher_Log().find(dropped) != std::string::npos; }))
      << Launcher_Log();
  const std::string flood_log = Launcher_Log();
  const unsigned long decoded =
      std::stoul(flood_log.substr(flood_log.find(dropped) + dropped.size()));
  EXPECT_LE(decoded, IPC_MAX_QUEUED_MESSAGES) << flood_log;
  Open_Gate("act", 1);
  ASSERT_TRUE(Wait_Until([&] { return Events_Of(HG_CLIENT_FILE_NAME, "start").size() >= 2; }))
      << Launcher_Log();
  // Decoding the flood whole added 434 MiB to the launcher.
  const long peak = Status_KiB(run.Pid, "VmHWM:");
  EXPECT_LT(peak - resident_before, 64 * 1024) << "peak " << peak << " KiB, before "
                                               << resident_before << " KiB";

  ASSERT_TRUE(Wait_For_Game_Children(2)) << Launcher_Log();
  Open_Gate("client", 2);
  Open_Gate("act", 2);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  const std::string log = Launcher_Log();
  EXPECT_EQ(Count(log, "Hearthgate -- Restarting Client"), 1u) << log;
  EXPECT_EQ(Count(log, dropped), 1u) << log;
  // Dropped, not closed: the channel went on.
  EXPECT_EQ(Count(log, "channel MireHGClient0 closed"), 0u) << log;
}

}  // namespace
}  // namespace launcher_test
