// Test support: a game folder for end-to-end runs of the launcher with the demo
// stand-ins as its children. Each test lays out a folder of its own (the programs
// hard-linked or copied in, the logging properties, a small configuration archive),
// gives the launcher its own runtime folder and registry root, runs it, and reads what
// happened from the stand-ins' events file and the launcher's log and output.
//
// The stand-ins wait at a gate (DEMO_<ROLE>_GATE, demo/DemoCommon.h) until the test has
// seen what it needs. Needs the paths demo/CMakeLists.txt defines for the launcher's
// test files that start programs (KW_SOURCE_DIR, KW_HEARTHGATE_PATH, KW_KW_DEMO_<ROLE>_PATH).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "KWCore/RegistryKey.h"
#include "KWCore/SharedMemoryRing.h"
#include "hearthgate/Launcher.h"
#include "hearthgate/WatchLoop.h"
#include "platform/FirewallModel.h"
#include "platform/RuntimeFolder.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/TestDeadlines.h"

extern char** environ;

namespace launcher_test {

namespace fs = std::filesystem;

inline constexpr int LAUNCHER_TIMEOUT_MS = int(test_wait::LAUNCHER_RUN.count());
inline constexpr int EVENT_TIMEOUT_MS = int(test_wait::PROCESS_EVENT.count());
// The sanitizers' reports: "<Root>/sanitizer.<pid>".
inline constexpr char SANITIZER_LOG[] = "sanitizer";
inline constexpr char LAUNCHER_KEY_PATH[] = "Software\\Kettlewick\\TarrowHosts\\Launcher";

inline std::string Read_File(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void Write_File(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One line of the stand-ins' events file.
struct DemoEvent {
  std::string Program;
  uint32_t Pid = 0;
  std::string Event;
  std::string Details;
};

inline std::vector<DemoEvent> Parse_Events(const std::string& text) {
  std::vector<DemoEvent> events;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    DemoEvent event;
    fields >> event.Program >> event.Pid >> event.Event;
    std::getline(fields, event.Details);
    if (!event.Details.empty() && event.Details[0] == ' ') event.Details.erase(0, 1);
    events.push_back(event);
  }
  return events;
}

// The launcher process of a test.
struct LauncherRun {
  pid_t Pid = 0;
  int Exit_Code = -1;
  bool Timed_Out = false;
  fs::path Output;
};

// While it lives, this process sees the runtime folder `folder` (XDG_RUNTIME_DIR), as
// the launcher started by the fixture does: for opening the launcher's named objects.
class RuntimeFolderScope {
 public:
  explicit RuntimeFolderScope(const fs::path& folder) {
    if (const char* old = getenv("XDG_RUNTIME_DIR")) Saved = old;
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  ~RuntimeFolderScope() {
    if (Saved) {
      setenv("XDG_RUNTIME_DIR", Saved->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  RuntimeFolderScope(const RuntimeFolderScope&) = delete;
  RuntimeFolderScope& operator=(const RuntimeFolderScope&) = delete;

 private:
  std::optional<std::string> Saved;
};

class LauncherGameFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code error;
    const fs::path base = fs::read_symlink("/proc/self/exe", error).parent_path() / "e2e-scratch";
    fs::create_directories(base, error);
    std::string pattern = (base / "hg-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    Game = Root / "game";
    Runtime = Root / "run";
    Registry = Root / "registry";
    Data = Root / "data";
    for (const fs::path& folder : {Game, Game / "DATA", Runtime, Registry, Data}) {
      fs::create_directories(folder);
    }
    fs::permissions(Runtime, fs::perms::owner_all, fs::perm_options::replace);
    Install_Program(KW_HEARTHGATE_PATH, "hearthgate");
    Install_Program(KW_KW_DEMO_CLIENT_PATH, HG_CLIENT_FILE_NAME);
    Install_Program(KW_KW_DEMO_SERVER_PATH, HG_SERVER_FILE_NAME_G);
    Install_Program(KW_KW_DEMO_EDITOR_PATH, HG_EDITOR_FILE_NAME);
    fs::copy_file(fs::path(KW_SOURCE_DIR) / "hearthgate" / HG_LOGGER_PROPERTIES_FILE,
                  Game / HG_LOGGER_PROPERTIES_FILE, fs::copy_options::overwrite_existing);
    archive_test::ArchiveBuilder archive;
    archive.Add("Config\\Launcher.ini", archive_test::Text_Bytes("[Launcher]\nVersion=1\n"));
    const archive_test::Bytes bytes = archive.Build();
    Write_File(Game / "DATA" / "CONFIG.TRV", std::string(bytes.begin(), bytes.end()));
    // The test reads the same registry store as the launcher.
    if (const char* old = getenv("KW_REGISTRY_ROOT")) Saved_Registry_Root = old;
    setenv("KW_REGISTRY_ROOT", Registry.c_str(), 1);
    // Where the launcher's named objects live, as the platform layer names the folder.
    const RuntimeFolderScope launcher_runtime(Runtime);
    Runtime_Objects = Get_Runtime_Folder_Path();
  }

  void TearDown() override {
    for (LauncherRun& run : Runs) Kill_Leftovers(run);
    Check_Sanitizer_Reports();
    if (Saved_Registry_Root) {
      setenv("KW_REGISTRY_ROOT", Saved_Registry_Root->c_str(), 1);
    } else {
      unsetenv("KW_REGISTRY_ROOT");
    }
    std::error_code error;
    if (!HasFailure()) fs::remove_all(Root, error);
  }

  void Install_Program(const char* from, const char* name,
                       std::optional<fs::path> folder = std::nullopt) {
    const fs::path target = folder.value_or(Game) / name;
    std::error_code error;
    fs::create_hard_link(from, target, error);
    if (error) fs::copy_file(from, target, fs::copy_options::overwrite_existing);
  }

  // The launcher's environment: the test's own plus the folders of this test.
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
    values["XDG_RUNTIME_DIR"] = Runtime.string();
    values["KW_REGISTRY_ROOT"] = Registry.string();
    values["XDG_DATA_HOME"] = Data.string();
    // The sanitizer settings of the test pass on to the launcher and its children; their
    // reports go to files that TearDown checks, since the launcher only logs how a child
    // ended (a leak makes its exit code non-zero).
    std::string& asan = values["ASAN_OPTIONS"];
    asan += (asan.empty() ? "" : ":") + ("log_path=" + (Root / SANITIZER_LOG).string());
    // Else a run that used a suppression lists it in a file of its own.
    std::string& lsan = values["LSAN_OPTIONS"];
    lsan += (lsan.empty() ? "" : ":") + std::string("print_suppressions=0");
    for (const auto& [name, value] : Extra_Environment) values[name] = value;
    std::vector<std::string> block;
    for (const auto& [name, value] : values) block.push_back(name + "=" + value);
    return block;
  }

  // Starts the launcher with these arguments in the game folder (or another one).
  LauncherRun& Start_Launcher(const std::vector<std::string>& arguments,
                              std::optional<fs::path> game = std::nullopt) {
    const fs::path folder = game.value_or(Game);
    Runs.emplace_back();
    LauncherRun& run = Runs.back();
    run.Output = Root / ("launcher-" + std::to_string(Runs.size()) + ".out");
    std::vector<std::string> argv_text = Launch_Wrapper;
    argv_text.push_back((folder / "hearthgate").string());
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
    const auto closed = [this](int fd) {
      return std::find(Closed_Descriptors.begin(), Closed_Descriptors.end(), fd) !=
             Closed_Descriptors.end();
    };
    if (closed(STDOUT_FILENO)) {
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, run.Output.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (closed(STDERR_FILENO)) {
      posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    } else if (closed(STDOUT_FILENO)) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, run.Output.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (closed(STDIN_FILENO)) posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&run.Pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
      run.Pid = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    EXPECT_NE(run.Pid, 0);
    return run;
  }

  // Waits for the launcher's end (bounded); false on a time-out (the launcher is killed).
  bool Wait_For_Launcher(LauncherRun& run, int timeout_ms = LAUNCHER_TIMEOUT_MS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (run.Pid != 0) {
      int status = 0;
      const pid_t done = waitpid(run.Pid, &status, WNOHANG);
      if (done == run.Pid) {
        run.Exit_Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      if (std::chrono::steady_clock::now() > end) {
        run.Timed_Out = true;
        Kill_Leftovers(run);
        return false;
      }
      usleep(20000);
    }
    return false;
  }

  // Runs the launcher to its end; its exit code, or -1 after a time-out.
  int Run_Launcher(const std::vector<std::string>& arguments) {
    LauncherRun& run = Start_Launcher(arguments);
    if (!Wait_For_Launcher(run)) {
      ADD_FAILURE() << "the launcher did not end in time\n" << Read_File(run.Output);
      return -1;
    }
    return run.Exit_Code;
  }

  void Kill_Leftovers(LauncherRun& run) {
    if (run.Pid != 0 && run.Exit_Code < 0) {
      killpg(run.Pid, SIGKILL);
      waitpid(run.Pid, nullptr, 0);
      run.Exit_Code = 128 + SIGKILL;
    }
    // Children in process groups of their own (traced ones) and foreign helpers.
    for (const DemoEvent& event : Events()) {
      if (event.Event == "start") kill(pid_t(event.Pid), SIGKILL);
    }
  }

  // Every report a sanitizer wrote for the launcher or one of its children fails the test.
  void Check_Sanitizer_Reports() const {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(Root, error)) {
      if (entry.path().filename().string().starts_with(std::string(SANITIZER_LOG) + ".")) {
        ADD_FAILURE() << entry.path().filename() << ":\n" << Read_File(entry.path());
      }
    }
  }

  std::vector<DemoEvent> Events(std::optional<fs::path> game = std::nullopt) const {
    return Parse_Events(Read_File(game.value_or(Game) / "demo-events.log"));
  }

  std::vector<DemoEvent> Events_Of(const std::string& program, const std::string& event) const {
    std::vector<DemoEvent> found;
    for (const DemoEvent& e : Events()) {
      if (e.Program == program && e.Event == event) found.push_back(e);
    }
    return found;
  }

  // Whether the process recorded an "exit" of its own (else it was killed or crashed).
  bool Exited_By_Itself(uint32_t pid) const {
    for (const DemoEvent& e : Events()) {
      if (e.Pid == pid && e.Event == "exit") return true;
    }
    return false;
  }

  std::string Launcher_Log(int32_t log_id = 0) const {
    return Read_File(Game / ("Hearthgate_" + std::to_string(log_id) + ".log"));
  }

  static size_t Count(const std::string& text, const std::string& pattern) {
    size_t count = 0;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
      ++count;
    }
    return count;
  }

  // A value of the launcher's registry key; none when it is not there.
  std::optional<uint32_t> Read_Launcher_Value(const char* name) const {
    RegistryKeyClass key;
    key.Open_Or_Create(LAUNCHER_KEY_PATH, false, true, true);
    bool found = false;
    const uint32_t value = key.Read_DWORD(name, 0xFFFFFFFF, &found);
    if (!found) return std::nullopt;
    return value;
  }

  // Polls until the condition holds (bounded); false on a time-out.
  template <class Condition>
  bool Wait_Until(Condition condition, int timeout_ms = EVENT_TIMEOUT_MS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      usleep(20000);
    }
    return true;
  }

  bool Has_Firewall_Entry(const fs::path& image) const {
    FirewallApplicationStruct application;
    return Firewall_Get_Application(image.string(), application) == FIREWALL_S_OK;
  }

  // Whether the process recorded the event with these details.
  bool Has_Event(uint32_t pid, const std::string& event, const std::string& details) const {
    for (const DemoEvent& e : Events()) {
      if (e.Pid == pid && e.Event == event && e.Details == details) return true;
    }
    return false;
  }

  // Waits until `count` runs of the program have recorded their start.
  bool Wait_For_Starts(const char* program, size_t count) {
    const bool started = Wait_Until([&] { return Events_Of(program, "start").size() >= count; });
    if (!started) ADD_FAILURE() << program << " run " << count << " did not start\n" << All_Events();
    return started;
  }
  // Run `run` of the client and of the server have both started.
  bool Wait_For_Game_Children(size_t run) {
    return Wait_For_Starts(HG_CLIENT_FILE_NAME, run) && Wait_For_Starts(HG_SERVER_FILE_NAME_G, run);
  }

  // Lets run `run` of the stand-ins started with DEMO_<ROLE>_GATE=<name> go on.
  void Open_Gate(const std::string& name, int run) {
    Write_File(Game / (name + "-" + std::to_string(run)), "");
  }

  std::string All_Events() const { return Read_File(Game / "demo-events.log"); }

  // Waits until the client waits at its action gate "act" of its first run. It opened
  // its channel and said it is active before that, and writes nothing while it waits:
  // the test is then the only writer of the client's ring.
  bool Wait_For_Client_At_Action_Gate() {
    return Wait_Until([&] {
      const std::vector<DemoEvent> gates = Events_Of(HG_CLIENT_FILE_NAME, "gate");
      return !gates.empty() && gates.back().Details == "act-1";
    });
  }

  // The write offset in the ring file's header; 0 when the file holds no header.
  static uint32_t Ring_Write_Offset(const fs::path& ring) {
    const std::string header = Read_File(ring);
    uint32_t written = 0;
    if (header.size() >= RING_FIELD_WRITE_OFFSET + 4) {
      std::memcpy(&written, header.data() + RING_FIELD_WRITE_OFFSET, 4);
    }
    return written;
  }

  // Waits until something was written into the ring (its write offset moved), as the
  // launcher's hello marks the end of its opening of a channel.
  bool Wait_For_Ring_Bytes(const fs::path& ring) {
    return Wait_Until([&] { return Ring_Write_Offset(ring) != 0; });
  }

  // The file of a named object in the launcher's runtime folder.
  fs::path Runtime_Object(const char* name, const char* suffix) const {
    return Runtime_Objects / Make_Runtime_Object_File_Name(name, suffix);
  }

  fs::path Root;
  fs::path Game;
  fs::path Runtime;
  fs::path Registry;
  fs::path Data;
  fs::path Runtime_Objects;
  std::map<std::string, std::string> Extra_Environment;
  // A program and its arguments the launcher is started through (it runs the launcher's
  // line, given as its last arguments, and ends with its exit code); empty for none.
  std::vector<std::string> Launch_Wrapper;
  // Standard descriptors the launcher is started without.
  std::vector<int> Closed_Descriptors;
  std::deque<LauncherRun> Runs;
  std::optional<std::string> Saved_Registry_Root;
};

}  // namespace launcher_test
