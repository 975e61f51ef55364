// End-to-end runs of the launcher with the demo stand-ins as its children while another
// process of the user (the test) changes the files of their named objects under them.
// Each test lays out a game folder of its own, gives the launcher a private runtime
// folder, registry root and data folder, and reads what happened from the stand-ins'
// events file and the launcher's log. The programs are found in the build folder the
// test runs from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "KWCore/SharedMemoryRing.h"
#include "KWLive/Container.h"
#include "hearthgate/Launcher.h"
#include "hearthgate/WatchLoop.h"
#include "platform/NamedObjects.h"
#include "testing/BuildTree.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/TestDeadlines.h"

extern char** environ;

namespace launcher_hostile_files_test {

namespace fs = std::filesystem;

constexpr char SANITIZER_LOG[] = "sanitizer";

std::string Read_Whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write_Whole(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

size_t Count_Of(const std::string& text, const std::string& pattern) {
  size_t count = 0;
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
    ++count;
  }
  return count;
}

// One line of the stand-ins' events file: program, pid, event, details.
struct StandInEvent {
  std::string Program;
  uint32_t Pid = 0;
  std::string Event;
  std::string Details;
};

class LauncherHostileFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Runtime.Path().empty());
    const fs::path build = kw_test::Build_Folder();
    const fs::path source = kw_test::Source_Folder();
    ASSERT_FALSE(build.empty()) << "not run from a build folder";
    ASSERT_FALSE(source.empty());
    std::error_code error;
    const fs::path base = build / "hearthgate" / "e2e-scratch";
    fs::create_directories(base, error);
    std::string pattern = (base / "hostile-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    Game = Root / "game";
    for (const fs::path& folder : {Game, Game / "DATA", Root / "registry", Root / "data"}) {
      fs::create_directories(folder);
    }
    Install(build / "hearthgate" / "hearthgate", "hearthgate");
    Install(build / "demo" / HG_CLIENT_FILE_NAME, HG_CLIENT_FILE_NAME);
    Install(build / "demo" / HG_SERVER_FILE_NAME_G, HG_SERVER_FILE_NAME_G);
    fs::copy_file(source / "hearthgate" / HG_LOGGER_PROPERTIES_FILE,
                  Game / HG_LOGGER_PROPERTIES_FILE, fs::copy_options::overwrite_existing);
  }

  void TearDown() override {
    if (Launcher > 0) {
      killpg(Launcher, SIGKILL);
      waitpid(Launcher, nullptr, 0);
    }
    for (const StandInEvent& event : Events()) {
      if (event.Event == "start") kill(pid_t(event.Pid), SIGKILL);
    }
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(Root, error)) {
      if (entry.path().filename().string().starts_with(std::string(SANITIZER_LOG) + ".")) {
        ADD_FAILURE() << entry.path().filename() << ":\n" << Read_Whole(entry.path());
      }
    }
    if (!HasFailure()) fs::remove_all(Root, error);
  }

  void Install(const fs::path& from, const char* name) {
    ASSERT_TRUE(fs::exists(from)) << from;
    std::error_code error;
    fs::create_hard_link(from, Game / name, error);
    if (error) fs::copy_file(from, Game / name, fs::copy_options::overwrite_existing);
  }

  // The test's environment (its runtime folder included) with this test's folders.
  std::vector<std::string> Environment() const {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const size_t equals = text.find('=');
      if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const char* name : {"KW_DIALOG_ANSWER", "KW_GRAPHICS_LOADER", "KW_KERNEL_CMDLINE_FILE",
                             "KW_FIREWALL_UNAVAILABLE", "LogID"}) {
      values.erase(name);
    }
    values["KW_REGISTRY_ROOT"] = (Root / "registry").string();
    values["XDG_DATA_HOME"] = (Root / "data").string();
    std::string& asan = values["ASAN_OPTIONS"];
    asan += (asan.empty() ? "" : ":") + ("log_path=" + (Root / SANITIZER_LOG).string());
    std::string& lsan = values["LSAN_OPTIONS"];
    lsan += (lsan.empty() ? "" : ":") + std::string("print_suppressions=0");
    std::vector<std::string> block;
    for (const auto& [name, value] : values) block.push_back(name + "=" + value);
    return block;
  }

  void Start_Launcher(const std::vector<std::string>& arguments) {
    Output = Root / "launcher.out";
    std::vector<std::string> argv_text = {(Game / "hearthgate").string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = Environment();
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, Game.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, Output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&Launcher, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
      Launcher = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ASSERT_GT(Launcher, 0);
  }

  // The launcher's exit code (128 + signal when a signal ended it); -1 after the deadline.
  int Wait_For_Launcher() {
    int status = 0;
    const bool ended = test_wait::Until(
        [&] { return waitpid(Launcher, &status, WNOHANG) == Launcher; }, test_wait::LAUNCHER_RUN,
        std::chrono::milliseconds(20));
    if (!ended) return -1;
    Launcher = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<StandInEvent> Events() const {
    std::vector<StandInEvent> events;
    std::istringstream lines(Read_Whole(Game / "demo-events.log"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      StandInEvent event;
      fields >> event.Program >> event.Pid >> event.Event;
      std::getline(fields, event.Details);
      if (!event.Details.empty() && event.Details[0] == ' ') event.Details.erase(0, 1);
      events.push_back(event);
    }
    return events;
  }

  std::vector<StandInEvent> Starts_Of(const std::string& program) const {
    std::vector<StandInEvent> found;
    for (const StandInEvent& e : Events()) {
      if (e.Program == program && e.Event == "start") found.push_back(e);
    }
    return found;
  }

  bool Wait_For_Game_Children(size_t run) {
    return test_wait::Until(
        [&] {
          return Starts_Of(HG_CLIENT_FILE_NAME).size() >= run &&
                 Starts_Of(HG_SERVER_FILE_NAME_G).size() >= run;
        },
        test_wait::PROCESS_EVENT, std::chrono::milliseconds(20));
  }

  bool Has_Event(uint32_t pid, const std::string& event, const std::string& details) const {
    for (const StandInEvent& e : Events()) {
      if (e.Pid == pid && e.Event == event && e.Details == details) return true;
    }
    return false;
  }

  void Open_Gate(const std::string& name, int run) {
    Write_Whole(Game / (name + "-" + std::to_string(run)), "");
  }

  std::string Launcher_Log() const { return Read_Whole(Game / "Hearthgate_0.log"); }

  bool Wait_For_Log(const std::string& text) {
    return test_wait::Until([&] { return Launcher_Log().find(text) != std::string::npos; },
                            test_wait::PROCESS_EVENT, std::chrono::milliseconds(20));
  }

  // Whether the process is running (not ended, nor a zombie left to be reaped).
  static bool Is_Running(uint32_t pid) {
    const std::string stat = Read_Whole("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  fs::path Runtime_Object(const char* name, const char* kind) const {
    return Get_Named_Object_Path(name, kind);
  }

  ScopedRuntimeFolder Runtime{"kw-hostile"};
  fs::path Root;
  fs::path Game;
  fs::path Output;
  pid_t Launcher = 0;
};

// Another process of the user cuts the mutex files of the client's channel to nothing
// and then sends the launcher a container whose check does not match: the launcher
// closes the channel (taking each ring's mutex on the cut file), reopens it, and
// serves the client's request that follows; no process ends by a fault.
TEST_F(LauncherHostileFilesTest, CutChannelMutexFilesAndABadContainerEndNoProcess) {
  Start_Launcher(
      {"DEMO_CLIENT=restart,exit", "DEMO_CLIENT_GATE=client", "DEMO_CLIENT_ACTION_GATE=act"});
  ASSERT_TRUE(Wait_For_Game_Children(1)) << Launcher_Log();
  Open_Gate("client", 1);
  const std::vector<StandInEvent> clients = Starts_Of(HG_CLIENT_FILE_NAME);
  const std::vector<StandInEvent> servers = Starts_Of(HG_SERVER_FILE_NAME_G);
  ASSERT_FALSE(clients.empty());
  ASSERT_FALSE(servers.empty());
  const std::string connected =
      "Client " + std::to_string(clients[0].Pid) + " connected on MireHGClient0";
  ASSERT_TRUE(Wait_For_Log(connected)) << Launcher_Log();

  for (const char* mutex : {"MireHGClient0_UP_IPCMutex", "MireHGClient0_DOWN_IPCMutex"}) {
    const fs::path path = Runtime_Object(mutex, "mutex");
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
  ASSERT_TRUE(Is_Running(uint32_t(Launcher))) << Read_Whole(Output);

  // The client's request, sent now through the cut files, is served: one restart.
  Open_Gate("act", 1);
  ASSERT_TRUE(Wait_For_Game_Children(2)) << Launcher_Log();
  EXPECT_TRUE(Has_Event(clients[0].Pid, "send", "HG_CLIENT_RESTART"))
      << Read_Whole(Game / "demo-events.log");
  Open_Gate("client", 2);
  Open_Gate("act", 2);
  const int exit_code = Wait_For_Launcher();
  EXPECT_EQ(exit_code, HG_EXIT_OK) << Read_Whole(Output);
  const std::string log = Launcher_Log();
  EXPECT_EQ(Count_Of(log, "Hearthgate -- Restarting Client"), 1u) << log;
  EXPECT_EQ(Count_Of(log, closed), 1u) << log;
}

}  // namespace launcher_hostile_files_test
