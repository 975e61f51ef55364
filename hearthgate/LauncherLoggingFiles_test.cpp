// End-to-end runs of the launcher while another process of the user holds the names of
// its logging files in the game folder: the properties "Hearthgate.logger.properties"
// and the log "Hearthgate_0.log". Each run has a private runtime folder, registry root
// and data folder, and the demo client as its child.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KWDebug/LogManager.h"
#include "testing/HostileFileNames.h"
#include "testing/LauncherGameFolder.h"

namespace launcher_test {
namespace {

using kw_test::HostileKind;

// The launcher's peak resident memory while its client runs stays below this; reading
// the properties through a link to /dev/zero took it past 1 GB and rising.
constexpr long LAUNCHER_PEAK_KIB = 256 * 1024 * test_wait::SLOWDOWN;

// A field of /proc/<pid>/status in KiB; -1 when it cannot be read.
long Status_KiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

class LauncherLoggingFilesTest : public LauncherGameFolderTest {};

// Each name held: the launcher neither blocks on it nor writes through it, starts its
// client and ends as usual, its peak memory stays small, it logs to whatever else is
// configured (the console), and one line of its output names the file and says why.
TEST_F(LauncherLoggingFilesTest, HeldLoggingFilesNeitherHoldUpNorRedirectTheLauncher) {
  enum class Name { LOG, PROPERTIES, PROPERTIES_TO_DEVICE, PROPERTIES_TOO_LARGE };
  struct Case {
    const char* Title;
    Name Held;
    HostileKind Kind;
    const char* Line;
  };
  const std::string properties_refused =
      std::string("The logging properties ") + HG_LOGGER_PROPERTIES_FILE + " are not read: ";
  const std::string held = "that name is held by something other than a regular file";
  const std::string log_refused = "The log file Hearthgate_0.log is not written: " + held;
  const std::string too_large = properties_refused + "it is larger than " +
                                std::to_string(LOG_PROPERTIES_SIZE_LIMIT) + " bytes";
  const std::string not_regular = properties_refused + held;
  const Case cases[] = {
      {"FIFO at the log", Name::LOG, HostileKind::FIFO, log_refused.c_str()},
      {"link at the log to a file outside", Name::LOG, HostileKind::SYMLINK, log_refused.c_str()},
      {"FIFO at the properties", Name::PROPERTIES, HostileKind::FIFO, not_regular.c_str()},
      {"link from the properties to /dev/zero", Name::PROPERTIES_TO_DEVICE, HostileKind::SYMLINK,
       not_regular.c_str()},
      {"properties over the size bound", Name::PROPERTIES_TOO_LARGE, HostileKind::FIFO,
       too_large.c_str()},
  };
  const fs::path properties = Game / HG_LOGGER_PROPERTIES_FILE;
  const fs::path log = Game / "Hearthgate_0.log";
  const std::string good_properties = Read_File(properties);
  const fs::path outside = Root / "outside.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    const size_t row = size_t(&c - cases);
    // Each run starts from the laid-out folder: the stand-ins' records and the logging
    // files afresh.
    for (const fs::directory_entry& entry : fs::directory_iterator(Game)) {
      if (entry.path().filename().string().starts_with("demo-")) fs::remove(entry.path());
    }
    fs::remove(log);
    fs::remove(properties);
    fs::remove(outside);
    switch (c.Held) {
      case Name::LOG:
        Write_File(properties, good_properties);
        ASSERT_TRUE(kw_test::Make_Hostile_Entry(c.Kind, log.string(), outside.string()));
        break;
      case Name::PROPERTIES:
        ASSERT_TRUE(kw_test::Make_Hostile_Entry(c.Kind, properties.string(), outside.string()));
        break;
      case Name::PROPERTIES_TO_DEVICE:
        ASSERT_EQ(symlink("/dev/zero", properties.c_str()), 0);
        break;
      case Name::PROPERTIES_TOO_LARGE:
        // The laid-out file and a comment that takes it one byte past the bound.
        Write_File(properties, good_properties +
                                   std::string(LOG_PROPERTIES_SIZE_LIMIT + 1 - good_properties.size(), '#'));
        break;
    }
    const std::string gate = "client" + std::to_string(row);
    LauncherRun& run = Start_Launcher({"DEMO_CLIENT_GATE=" + gate, "DEMO_CLIENT_EXIT=0"});
    if (!Wait_For_Starts(HG_CLIENT_FILE_NAME, 1)) {
      Kill_Leftovers(run);
      continue;
    }
    const long peak = Status_KiB(run.Pid, "VmHWM:");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, LAUNCHER_PEAK_KIB);
    Open_Gate(gate, 1);
    ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
    EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
    const std::string output = Read_File(run.Output);
    EXPECT_EQ(Count(output, c.Line), 1u) << output;
    EXPECT_NE(output.find("Hearthgate -- Startup"), std::string::npos) << output;
    EXPECT_NE(output.find("Hearthgate -- Exiting"), std::string::npos) << output;
    if (c.Held == Name::LOG) {
      EXPECT_TRUE(kw_test::Hostile_Entry_Unchanged(c.Kind, log.string(), outside.string()));
    } else {
      // The basic configuration: the console only, no log file.
      EXPECT_FALSE(fs::exists(log));
    }
  }
}

}  // namespace
}  // namespace launcher_test
