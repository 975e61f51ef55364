// The stand-ins' events file, with the client run as a process in a private game folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/TestDeadlines.h"
#include "testing/TestFiles.h"

namespace fs = std::filesystem;

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class DemoEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kw-demo-events-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    for (const char* folder : {"game", "data", "registry", "runtime", "outside"}) {
      fs::create_directory(Root / folder);
    }
    fs::permissions(Root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(Root, error);
  }

  // Runs the client with the arguments to its end in the game folder; its exit code, or -1
  // when it did not end within the bound (it is then killed). Its stderr goes to Stderr.
  int Run_Client(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv_text{KW_DEMO_CLIENT_PATH};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      for (const char* name : {"XDG_RUNTIME_DIR=", "KW_REGISTRY_ROOT=", "XDG_DATA_HOME="}) {
        if (text.starts_with(name)) goto skip;
      }
      environment.push_back(text);
    skip:;
    }
    environment.push_back("XDG_RUNTIME_DIR=" + (Root / "runtime").string());
    environment.push_back("KW_REGISTRY_ROOT=" + (Root / "registry").string());
    environment.push_back("XDG_DATA_HOME=" + (Root / "data").string());
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    const std::string game = (Root / "game").string();
    const std::string out = (Root / "stdout.txt").string();
    const std::string err = (Root / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, game.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return -1;
    }
    int status = 0;
    const bool ended = test_wait::Until(
        [&] { return waitpid(pid, &status, WNOHANG) == pid; }, test_wait::PROCESS_EVENT,
        std::chrono::milliseconds(5));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    Stderr = kw_test::Read_File_Text(err);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path Root;
  std::string Stderr;
};

}  // namespace

// Another process may put anything under the events file's name: the stand-in never
// blocks on it nor writes through it, says so once, and runs its script all the same.
TEST_F(DemoEventsTest, AnEventsFileThatIsNotARegularFileIsRefusedOnce) {
  const fs::path events = Root / "game" / "demo-events.log";
  const fs::path target = Root / "outside" / "users.txt";
  struct Case {
    const char* Name;
    void (*Make)(const fs::path& events, const fs::path& target);
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& e, const fs::path&) { ASSERT_EQ(mkfifo(e.c_str(), 0600), 0); }},
      {"link", [](const fs::path& e, const fs::path& t) { fs::create_symlink(t, e); }},
      {"dangling link",
       [](const fs::path& e, const fs::path& t) { fs::create_symlink(t.string() + "-absent", e); }},
      {"folder", [](const fs::path& e, const fs::path&) { fs::create_directory(e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    kw_test::Write_File_Text(target, "the user's own text");
    fs::remove(target.string() + "-absent");
    c.Make(events, target);
    EXPECT_EQ(Run_Client({"DEMO_CLIENT_EXIT=0"}), 0) << Stderr;
    EXPECT_EQ(Count(Stderr, "demo-events.log not opened"), 1u) << Stderr;
    EXPECT_EQ(kw_test::Read_File_Text(target), "the user's own text");
    EXPECT_FALSE(fs::exists(target.string() + "-absent"));
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(events)));
    std::error_code error;
    fs::remove_all(events, error);
  }
}

TEST_F(DemoEventsTest, ARegularEventsFileRecordsTheRun) {
  for (int run = 1; run <= 2; ++run) {  // created, then appended to
    EXPECT_EQ(Run_Client({"DEMO_CLIENT_EXIT=0"}), 0) << Stderr;
    EXPECT_EQ(Count(Stderr, "demo-events.log"), 0u) << Stderr;
  }
  const std::string events = kw_test::Read_File_Text(Root / "game" / "demo-events.log");
  EXPECT_EQ(Count(events, "RudadoZ.exe "), Count(events, "\n")) << events;
  EXPECT_EQ(Count(events, " start "), 2u) << events;
  EXPECT_EQ(Count(events, " exit 0\n"), 2u) << events;
}

// A process that holds the run counter's lock for good does not stop the stand-in: it
// counts no run, says why, and takes no scripted action (here: a crash).
TEST_F(DemoEventsTest, ARunCounterLockedElsewhereIsGivenUpWithinItsBound) {
  const fs::path counter = Root / "game" / "demo-state-RudadoZ.exe.txt";
  kw_test::Write_File_Text(counter, "3\n");
  const int held = open(counter.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(Run_Client({"DEMO_CLIENT=crash", "DEMO_CLIENT_EXIT=0"}), 0) << Stderr;
  close(held);
  const std::string events = kw_test::Read_File_Text(Root / "game" / "demo-events.log");
  EXPECT_EQ(Count(events, " no-run-count demo-state-RudadoZ.exe.txt: locked by another process"),
            1u)
      << events;
  EXPECT_EQ(Count(events, " start run=0 action=none "), 1u) << events;
  EXPECT_EQ(kw_test::Read_File_Text(counter), "3\n");
}

// The stack overflow runs on a library thread held in a function-local static while the
// main thread waits for good: the fault's signal ends the process, so no exit handler or
// static destructor runs (the thread object is never destroyed, and nothing is torn down
// under the thread), and "exit" is never recorded although an exit time was given.
TEST_F(DemoEventsTest, AStackOverflowOnTheLibraryThreadEndsTheProgramByItsSignalNotByAnExit) {
  EXPECT_EQ(Run_Client({"DEMO_CLIENT=fault_overflow_thread", "DEMO_CLIENT_EXIT=0"}), 128 + SIGSEGV)
      << Stderr;
  const std::string events = kw_test::Read_File_Text(Root / "game" / "demo-events.log");
  EXPECT_EQ(Count(events, " fault overflow_thread\n"), 1u) << events;
  EXPECT_EQ(Count(events, " exit "), 0u) << events;
}
