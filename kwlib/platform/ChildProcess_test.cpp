#include "platform/ChildProcess.h"
#include "platform/OpenUrl.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "testing/RefuseThreads.h"
#include "testing/TestDeadlines.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path PROBE = KW_CHILD_PROBE_PATH;
const fs::path NAME_PROBE = KW_THREAD_NAME_PROBE_PATH;
constexpr uint32_t EVENT_WAIT_MS = test_wait::PROCESS_EVENT_MS;

ChildStartStruct Probe_Start(const std::string& arguments, bool traced) {
  ChildStartStruct start;
  start.Application_Name = PROBE.filename().string();
  start.Program_Folder = PROBE.parent_path().string();
  start.Arguments = arguments;
  start.Traced = traced;
  return start;
}

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kw-child-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) Path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(Path, ignored);
  }
  fs::path Path;
};

std::vector<std::string> Read_Lines(const fs::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Every event of a traced child until its process-exit event; exceptions are answered
// with on_exception, everything else with DBG_CONTINUE. on_event sees each event while
// the child still waits for its answer.
std::vector<ChildDebugEventStruct> Run_Events(
    ChildProcess& child, uint32_t on_exception,
    const std::function<void(const ChildDebugEventStruct&)>& on_event = {}) {
  std::vector<ChildDebugEventStruct> events;
  while (true) {
    ChildDebugEventStruct event;
    const ChildWaitResult result = child.Wait_For_Debug_Event(event, EVENT_WAIT_MS);
    if (result != ChildWaitResult::EVENT) {
      ADD_FAILURE() << "no event within the wait";
      child.Terminate();
      return events;
    }
    if (on_event) on_event(event);
    events.push_back(event);
    if (event.Event_Code == EXIT_PROCESS_DEBUG_EVENT) return events;
    child.Continue_Debug_Event(event.Event_Code == EXCEPTION_DEBUG_EVENT ? on_exception
                                                                        : DBG_CONTINUE);
  }
}

std::vector<ChildDebugEventStruct> Events_Of(const std::vector<ChildDebugEventStruct>& events,
                                             uint32_t code) {
  std::vector<ChildDebugEventStruct> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [code](const ChildDebugEventStruct& event) { return event.Event_Code == code; });
  return out;
}

TEST(ChildProcessTest, SplitsArgumentsByTheParserRules) {
  struct Case {
    const char* Text;
    std::vector<std::string> Expected;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {" GAME_INDEX=3", {"GAME_INDEX=3"}},
      {" GAME_INDEX=3 CLIENT_PORT=16030 RUN_AS_APP NO_AUTO_EXIT LAUNCH_FROM_CLIENT= ",
       {"GAME_INDEX=3", "CLIENT_PORT=16030", "RUN_AS_APP", "NO_AUTO_EXIT", "LAUNCH_FROM_CLIENT="}},
      {"NAME=\"two words\" NEXT", {"NAME=two words", "NEXT"}},
      {"NAME=\"open to the end", {"NAME=open to the end"}},
      {"NAME=\"\" NEXT", {"NAME=", "NEXT"}},
      {"NAME=\"a\"b", {"NAME=a", "b"}},
      {"FLAG\"x\" A=b\"c", {"FLAG\"x\"", "A=b\"c"}},
      {"A==b", {"A==b"}},
      {"\"two words\" MULTI", {"two words", "MULTI"}},
      {"A \"x=y z\"", {"A", "x=y z"}},
      {"\"\" B", {"", "B"}},
      {"\"open to the end", {"open to the end"}},
      {"\"a\"b", {"a", "b"}},
      {"tab\tkept  two", {"tab\tkept", "two"}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Split_Child_Arguments(test.Text), test.Expected) << test.Text;
  }
  EXPECT_TRUE(Split_Child_Arguments(nullptr).empty());
}

TEST(ChildProcessTest, ProgramPathComesFromTheProgramFolder) {
  EXPECT_EQ(Make_Child_Program_Path("/games/th", "RudadoZ.exe"), "/games/th/RudadoZ.exe");
  EXPECT_EQ(Make_Child_Program_Path("/games/th/", "bin\\RudadoZ.exe"),
            "/games/th/bin/RudadoZ.exe");
  EXPECT_EQ(Make_Child_Program_Path("/games/th", "/opt/x"), "/opt/x");
  EXPECT_EQ(Make_Child_Program_Path("/", "x"), "/x");
  EXPECT_EQ(Make_Child_Program_Path("/games", ""), "");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(Make_Child_Program_Path("", "peer"), (self.parent_path() / "peer").string());
}

TEST(ChildProcessTest, EnvironmentCarriesNoDebugHeapOnce) {
  setenv("_NO_DEBUG_HEAP", "0", 1);
  const std::vector<KW_string> environment = Make_Child_Environment();
  unsetenv("_NO_DEBUG_HEAP");
  EXPECT_EQ(std::count_if(environment.begin(), environment.end(),
                          [](const KW_string& entry) { return entry.rfind("_NO_DEBUG_HEAP=", 0) == 0; }),
            1);
  EXPECT_NE(std::find(environment.begin(), environment.end(), "_NO_DEBUG_HEAP=1"),
            environment.end());
  EXPECT_EQ(getenv("_NO_DEBUG_HEAP"), nullptr);  // the caller's own stays untouched
}

TEST(ChildProcessTest, ChildGetsArgvEnvironmentAndWorkingDirectory) {
  ScratchFolder folder;
  ChildStartStruct start =
      Probe_Start("OUT=out.txt NAME=\"two words\" LAUNCH_FROM_CLIENT= EXIT=0", false);
  start.Working_Directory = folder.Path.string();
  ChildProcess child;
  ASSERT_TRUE(child.Start(start)) << strerror(child.Get_Start_Error());
  ASSERT_TRUE(child.Wait_For_Exit(EVENT_WAIT_MS));
  EXPECT_EQ(child.Get_Exit_Code(), 0u);
  const std::vector<std::string> lines = Read_Lines(folder.Path / "out.txt");
  ASSERT_GE(lines.size(), 6u);
  const std::vector<std::string> argv(lines.begin(), lines.begin() + 5);
  EXPECT_EQ(argv, (std::vector<std::string>{PROBE.filename().string(), "OUT=out.txt",
                                            "NAME=two words", "LAUNCH_FROM_CLIENT=", "EXIT=0"}));
  EXPECT_EQ(lines[5], "");
  EXPECT_NE(std::find(lines.begin() + 6, lines.end(), "_NO_DEBUG_HEAP=1"), lines.end());
}

TEST(ChildProcessTest, NeverSearchesThePath) {
  ScratchFolder folder;
  ChildStartStruct start;
  start.Application_Name = "sh";
  start.Program_Folder = folder.Path.string();
  ChildProcess child;
  EXPECT_FALSE(child.Start(start));
  EXPECT_EQ(child.Get_Start_Error(), ENOENT);
  EXPECT_FALSE(child.Is_Started());
  EXPECT_EQ(child.Get_Exit_Code(), STILL_ACTIVE);
  EXPECT_FALSE(child.Terminate());
}

TEST(ChildProcessTest, ReportsExitCodeAndSignalDeath) {
  struct Case {
    const char* Arguments;
    bool Signaled;
    int32_t Value;
    uint32_t Exit_Code;
  };
  const Case cases[] = {
      {"EXIT=7", false, 7, 7},
      {"SLEEP=20", false, 0, 0},
      {"SEGV", true, SIGSEGV, 128 + SIGSEGV},
      {"ABORT", true, SIGABRT, 128 + SIGABRT},
  };
  for (const Case& test : cases) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(Probe_Start(test.Arguments, false)));
    ASSERT_TRUE(child.Wait_For_Exit(EVENT_WAIT_MS)) << test.Arguments;
    const ChildExitStatusStruct status = child.Get_Exit_Status();
    EXPECT_TRUE(status.Ended);
    EXPECT_EQ(status.Signaled, test.Signaled) << test.Arguments;
    EXPECT_EQ(test.Signaled ? status.Signal : status.Exit_Code, test.Value) << test.Arguments;
    EXPECT_EQ(child.Get_Exit_Code(), test.Exit_Code) << test.Arguments;
  }
}

TEST(ChildProcessTest, PollingSeesTheChildRunThenEnd) {
  ScratchFolder folder;
  const fs::path go = folder.Path / "go";
  ChildProcess child;
  ASSERT_TRUE(child.Start(Probe_Start("WAIT=" + go.string() + " EXIT=4", false)));
  EXPECT_NE(child.Get_Process_Id(), 0u);
  EXPECT_FALSE(child.Has_Ended());
  EXPECT_EQ(child.Get_Exit_Code(), STILL_ACTIVE);
  EXPECT_FALSE(child.Start(Probe_Start("EXIT=0", false)));  // one child per object
  EXPECT_EQ(child.Get_Start_Error(), EBUSY);
  std::ofstream{go};
  ASSERT_TRUE(child.Wait_For_Exit(EVENT_WAIT_MS));
  EXPECT_TRUE(child.Has_Ended());
  EXPECT_EQ(child.Get_Exit_Code(), 4u);
}

TEST(ChildProcessTest, TerminateKillsThroughThePidfd) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Probe_Start("PAUSE", false)));
  EXPECT_FALSE(child.Wait_For_Exit(0));
  EXPECT_TRUE(child.Terminate());
  ASSERT_TRUE(child.Wait_For_Exit(EVENT_WAIT_MS));
  const ChildExitStatusStruct status = child.Get_Exit_Status();
  EXPECT_TRUE(status.Signaled);
  EXPECT_EQ(status.Signal, SIGKILL);
  EXPECT_FALSE(child.Terminate());  // already ended: nothing was sent
}

TEST(ChildProcessTest, TracedChildReportsCreationAndExit) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Probe_Start("EXIT=3", true))) << strerror(child.Get_Start_Error());
  const std::vector<ChildDebugEventStruct> events = Run_Events(child, DBG_CONTINUE);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().Event_Code, CREATE_PROCESS_DEBUG_EVENT);
  EXPECT_EQ(events.front().Process_Id, child.Get_Process_Id());
  EXPECT_EQ(events.front().Thread_Id, child.Get_Process_Id());
  const ChildDebugEventStruct& exit = events.back();
  EXPECT_EQ(exit.Event_Code, EXIT_PROCESS_DEBUG_EVENT);
  EXPECT_FALSE(exit.Exit.Signaled);
  EXPECT_EQ(exit.Exit.Exit_Code, 3);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_TRUE(child.Has_Ended());
  EXPECT_EQ(child.Get_Exit_Code(), 3u);
  ChildDebugEventStruct after;
  EXPECT_EQ(child.Wait_For_Debug_Event(after, 10), ChildWaitResult::FAILED);
}

// What the seize hook does before the seize (a plain function pointer: no capture).
enum class SeizeDelay { KILL_THE_CHILD, FIFTY_MS, STOP_THE_CHILD };
std::atomic<SeizeDelay> Seize_Delay{SeizeDelay::FIFTY_MS};
std::atomic<uint32_t> Hooked_Child{0};

void Delay_The_Seize(uint32_t process_id) {
  Hooked_Child = process_id;
  if (Seize_Delay.load() == SeizeDelay::FIFTY_MS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  if (Seize_Delay.load() == SeizeDelay::STOP_THE_CHILD) {
    // Stopped by a signal while it waits for its tracer (and left so until continued).
    kill(pid_t(process_id), SIGSTOP);
    siginfo_t info{};
    while (waitid(P_PID, id_t(process_id), &info, WSTOPPED | WNOWAIT) != 0 && errno == EINTR) {
    }
    return;
  }
  // The child ends before the tracer reaches it, left unreaped.
  kill(pid_t(process_id), SIGKILL);
  siginfo_t info{};
  while (waitid(P_PID, id_t(process_id), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

struct ScopedSeizeHook {
  explicit ScopedSeizeHook(SeizeDelay delay) {
    Seize_Delay = delay;
    Set_Child_Seize_Hook(&Delay_The_Seize);
  }
  ~ScopedSeizeHook() { Set_Child_Seize_Hook(nullptr); }
};

TEST(ChildProcessTest, TracedChildThatEndsBeforeTheSeizeStillStartsAndEnds) {
  struct Case {
    SeizeDelay Delay;
    const char* Arguments;
    bool Signaled;
    int Code;  // exit code or signal
  };
  const Case cases[] = {
      // Killed while it waits for its tracer: it never ran, yet it started and ended.
      {SeizeDelay::KILL_THE_CHILD, "EXIT=4", true, SIGKILL},
      // A program that ends at once, its tracer late: its end is still seen.
      {SeizeDelay::FIFTY_MS, "EXIT=4", false, 4},
  };
  for (const Case& test : cases) {
    ChildProcess child;
    bool started = false;
    {
      ScopedSeizeHook hook(test.Delay);
      started = child.Start(Probe_Start(test.Arguments, true));
    }
    ASSERT_TRUE(started) << strerror(child.Get_Start_Error());
    const std::vector<ChildDebugEventStruct> events = Run_Events(child, DBG_CONTINUE);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().Event_Code, CREATE_PROCESS_DEBUG_EVENT);
    EXPECT_EQ(events.back().Event_Code, EXIT_PROCESS_DEBUG_EVENT);
    EXPECT_EQ(events.back().Exit.Signaled, test.Signaled);
    EXPECT_EQ(test.Signaled ? events.back().Exit.Signal : events.back().Exit.Exit_Code, test.Code);
    EXPECT_EQ(child.Get_Exit_Code(), uint32_t(test.Signaled ? 128 + test.Code : test.Code));
  }
}

bool Is_Traced_Process(uint32_t process_id) {
  std::ifstream status("/proc/" + std::to_string(process_id) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return false;
}

// Signals that reach the child between its seize and its exec (here a stop, then the
// continue, which a traced child stops for) are let go: the start neither hangs nor
// fails, and the program runs as usual. One killed there still started, and ended.
TEST(ChildProcessTest, ChildSignalledBetweenItsSeizeAndItsExecStillStarts) {
  struct Case {
    int Signal;  // sent once the child, stopped before its seize, is traced
    bool Signaled;
    int Code;  // exit code or signal
  };
  const Case cases[] = {
      {SIGCONT, false, 6},
      {SIGKILL, true, SIGKILL},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Signal);
    Hooked_Child = 0;
    std::thread signaller([&test] {
      test_wait::Until([] { return Hooked_Child.load() != 0 && Is_Traced_Process(Hooked_Child); },
                       test_wait::PROCESS_EVENT);
      kill(pid_t(Hooked_Child.load()), test.Signal);
    });
    ChildProcess child;
    bool started = false;
    {
      ScopedSeizeHook hook(SeizeDelay::STOP_THE_CHILD);
      started = child.Start(Probe_Start("EXIT=6", true));
    }
    signaller.join();
    ASSERT_TRUE(started) << strerror(child.Get_Start_Error());
    const std::vector<ChildDebugEventStruct> events = Run_Events(child, DBG_CONTINUE);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().Event_Code, CREATE_PROCESS_DEBUG_EVENT);
    EXPECT_EQ(events.back().Event_Code, EXIT_PROCESS_DEBUG_EVENT);
    EXPECT_EQ(events.back().Exit.Signaled, test.Signaled);
    EXPECT_EQ(test.Signaled ? events.back().Exit.Signal : events.back().Exit.Exit_Code, test.Code);
  }
}

// A thread the program starts at once faults while its tracer is late: the child waits
// for its tracer before it execs, so the fault is an exception event, every time.
TEST(ChildProcessTest, ThreadStartedAtOnceIsTracedHoweverLateTheSeize) {
  ScopedSeizeHook hook(SeizeDelay::FIFTY_MS);
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    ChildProcess child;
    ASSERT_TRUE(child.Start(Probe_Start("THREAD_SEGV", true))) << strerror(child.Get_Start_Error());
    const std::vector<ChildDebugEventStruct> events = Run_Events(child, DBG_TERMINATE_PROCESS);
    const auto created = Events_Of(events, CREATE_THREAD_DEBUG_EVENT);
    const auto exceptions = Events_Of(events, EXCEPTION_DEBUG_EVENT);
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_FALSE(exceptions[0].First_Chance);
    EXPECT_EQ(exceptions[0].Exception_Code, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_NE(exceptions[0].Thread_Id, child.Get_Process_Id());
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].Thread_Id, exceptions[0].Thread_Id);
    EXPECT_TRUE(events.back().Exit.Signaled);
    EXPECT_EQ(events.back().Exit.Signal, SIGKILL);  // the answer ended it
  }
}

bool Maps_Hold(uint32_t process_id, const std::string& path) {
  std::ifstream maps("/proc/" + std::to_string(process_id) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.size() >= path.size() ? line.size() - path.size() : 0;
    if (line.size() >= path.size() && line.compare(at, path.size(), path) == 0) return true;
  }
  return false;
}

// The creation event comes with the program loaded and held: it runs once the event is
// answered, and the image it shows is the program's, not the starter's.
TEST(ChildProcessTest, TracedChildIsHeldAtItsExecUntilTheCreationIsAnswered) {
  ScopedSeizeHook late(SeizeDelay::FIFTY_MS);
  ScratchFolder folder;
  const fs::path out = folder.Path / "out.txt";
  ChildProcess child;
  ASSERT_TRUE(child.Start(Probe_Start("OUT=" + out.string(), true)));
  ChildDebugEventStruct event;
  ASSERT_EQ(child.Wait_For_Debug_Event(event, EVENT_WAIT_MS), ChildWaitResult::EVENT);
  EXPECT_EQ(event.Event_Code, CREATE_PROCESS_DEBUG_EVENT);
  char exe[64];
  std::snprintf(exe, sizeof exe, "/proc/%u/exe", child.Get_Process_Id());
  std::error_code error;
  const fs::path program = fs::canonical(PROBE);
  EXPECT_EQ(fs::read_symlink(exe, error), program) << error.message();
  EXPECT_TRUE(Maps_Hold(child.Get_Process_Id(), program.string()));
  // Not answered yet: the program has not run a step (bounded look, not a decision).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(out));
  child.Continue_Debug_Event(DBG_CONTINUE);
  const std::vector<ChildDebugEventStruct> events = Run_Events(child, DBG_CONTINUE);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Event_Code, EXIT_PROCESS_DEBUG_EVENT);
  EXPECT_EQ(events.back().Exit.Exit_Code, 0);
  EXPECT_TRUE(fs::exists(out));
}

TEST(ChildProcessTest, TracedStartThatCannotExecFailsWithItsReason) {
  ChildStartStruct start = Probe_Start("", true);
  start.Application_Name = "no-such-probe";
  ChildProcess missing;
  EXPECT_FALSE(missing.Start(start));
  EXPECT_EQ(missing.Get_Start_Error(), ENOENT);
  EXPECT_EQ(missing.Get_Process_Id(), 0u);
  ChildProcess no_folder;
  start = Probe_Start("", true);
  start.Working_Directory = "/no/such/folder";
  EXPECT_FALSE(no_folder.Start(start));
  EXPECT_EQ(no_folder.Get_Start_Error(), ENOENT);
  EXPECT_EQ(no_folder.Get_Process_Id(), 0u);
}

long Minor_Faults_Of_This_Thread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// The traced start makes its child without copying the starter's memory (the child
// shares it until its exec, as the untraced spawn's child does): the starter's pages stay
// writable, so writing them again after the start faults on none of them. A child forked
// from the starter would have left every one write-protected until written again.
TEST(ChildProcessTest, TracedStartLeavesTheStartersMemoryUncopied) {
  constexpr size_t PAGES = 1024;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* block = mmap(nullptr, PAGES * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  madvise(block, PAGES * page, MADV_NOHUGEPAGE);  // one page, one fault
  char* bytes = static_cast<char*>(block);
  for (size_t index = 0; index < PAGES; ++index) bytes[index * page] = 1;
  ChildProcess child;
  ASSERT_TRUE(child.Start(Probe_Start("EXIT=0", true))) << strerror(child.Get_Start_Error());
  const long before = Minor_Faults_Of_This_Thread();
  for (size_t index = 0; index < PAGES; ++index) bytes[index * page] = 2;
  const long faults = Minor_Faults_Of_This_Thread() - before;
  munmap(block, PAGES * page);
  EXPECT_LT(faults, long(PAGES / 8));
  const std::vector<ChildDebugEventStruct> events = Run_Events(child, DBG_CONTINUE);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Event_Code, EXIT_PROCESS_DEBUG_EVENT);
  EXPECT_EQ(events.back().Exit.Exit_Code, 0);
}

TEST(ChildProcessTest, TracedChildReportsThreads) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Probe_Start("TRACED THREADS=2", true)));
  const std::vector<ChildDebugEventStruct> events = Run_Events(child, DBG_CONTINUE);
  const auto created = Events_Of(events, CREATE_THREAD_DEBUG_EVENT);
  const auto exited = Events_Of(events, EXIT_THREAD_DEBUG_EVENT);
  ASSERT_EQ(created.size(), 2u);
  ASSERT_EQ(exited.size(), 2u);
  std::vector<uint32_t> created_ids{created[0].Thread_Id, created[1].Thread_Id};
  std::vector<uint32_t> exited_ids{exited[0].Thread_Id, exited[1].Thread_Id};
  std::sort(created_ids.begin(), created_ids.end());
  std::sort(exited_ids.begin(), exited_ids.end());
  EXPECT_EQ(created_ids, exited_ids);
  EXPECT_NE(created_ids[0], child.Get_Process_Id());
  EXPECT_EQ(events.back().Event_Code, EXIT_PROCESS_DEBUG_EVENT);
  EXPECT_EQ(events.back().Exit.Exit_Code, 0);
  EXPECT_TRUE(child.Get_Thread_Ids().empty());
}

TEST(ChildProcessTest, HandledFaultIsFirstChanceAndTheChildRunsOn) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Probe_Start("TRACED SEGV_HANDLED EXIT=9", true)));
  const std::vector<ChildDebugEventStruct> events = Run_Events(child, DBG_EXCEPTION_NOT_HANDLED);
  const auto exceptions = Events_Of(events, EXCEPTION_DEBUG_EVENT);
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_TRUE(exceptions[0].First_Chance);
  EXPECT_EQ(exceptions[0].Exception_Code, EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ(exceptions[0].Signal, SIGSEGV);
  EXPECT_EQ(exceptions[0].Fault_Address, 16u);  // where the probe writes
  EXPECT_EQ(exceptions[0].Thread_Id, child.Get_Process_Id());
  EXPECT_FALSE(events.back().Exit.Signaled);
  EXPECT_EQ(events.back().Exit.Exit_Code, 9);  // its handler recovered and it went on
}

TEST(ChildProcessTest, UnhandledFaultIsSecondChance) {
  struct Case {
    const char* Arguments;
    int Signal;
    uint32_t Code;
  };
  const Case cases[] = {
      {"TRACED SEGV", SIGSEGV, EXCEPTION_ACCESS_VIOLATION},
      {"TRACED ABORT", SIGABRT, EXCEPTION_FATAL_APP_EXIT},
  };
  for (const Case& test : cases) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(Probe_Start(test.Arguments, true)));
    const std::vector<ChildDebugEventStruct> events = Run_Events(child, DBG_TERMINATE_PROCESS);
    const auto exceptions = Events_Of(events, EXCEPTION_DEBUG_EVENT);
    ASSERT_EQ(exceptions.size(), 1u) << test.Arguments;
    EXPECT_FALSE(exceptions[0].First_Chance) << test.Arguments;
    EXPECT_EQ(exceptions[0].Signal, test.Signal);
    EXPECT_EQ(exceptions[0].Exception_Code, test.Code);
    EXPECT_NE(exceptions[0].Exception_Address, 0u);
    EXPECT_TRUE(events.back().Exit.Signaled);
    EXPECT_EQ(events.back().Exit.Signal, SIGKILL) << test.Arguments;  // the answer killed it
  }
}

// The threads of the process that are in a stop of their tracer.
int Count_Traced_Stops(uint32_t process_id) {
  int stopped = 0;
  std::error_code error;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(process_id) + "/task", error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 't') {
      ++stopped;
    }
  }
  return stopped;
}

// Threads that fault together all stop; the first fault's answer kills the process, and
// the other stops, held until then, are stale by the time their turn comes (the threads
// have left them: killed, or already at their exit stop): they make no event, never a
// fault with made-up fields (no address, no signal details, or the exit's registers)
// that a tracer would take for another crash.
TEST(ChildProcessTest, FaultStopsOfThreadsKilledMeanwhileMakeNoEvent) {
  for (int threads : {2, 4, 8}) {
    SCOPED_TRACE(threads);
    ChildProcess child;
    ASSERT_TRUE(child.Start(Probe_Start("FAULT_TOGETHER=" + std::to_string(threads), true)))
        << strerror(child.Get_Start_Error());
    std::vector<ChildDebugEventStruct> exceptions;
    bool all_stopped = false;
    while (true) {
      ChildDebugEventStruct event;
      if (child.Wait_For_Debug_Event(event, EVENT_WAIT_MS) != ChildWaitResult::EVENT) {
        ADD_FAILURE() << "no event within the wait";
        child.Terminate();
        break;
      }
      if (event.Event_Code == EXIT_PROCESS_DEBUG_EVENT) break;
      if (event.Event_Code != EXCEPTION_DEBUG_EVENT) {
        child.Continue_Debug_Event(DBG_CONTINUE);
        continue;
      }
      exceptions.push_back(event);
      if (exceptions.size() > 1) {
        child.Continue_Debug_Event(DBG_TERMINATE_PROCESS);
        continue;
      }
      // Every faulting thread is in its fault stop (held for the tracer) before the
      // first is answered.
      all_stopped = test_wait::Until(
          [&] { return Count_Traced_Stops(child.Get_Process_Id()) >= threads; },
          test_wait::PROCESS_EVENT);
      child.Continue_Debug_Event(DBG_TERMINATE_PROCESS);
    }
    EXPECT_TRUE(all_stopped);
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_FALSE(exceptions[0].First_Chance);
    EXPECT_EQ(exceptions[0].Signal, SIGSEGV);
    EXPECT_EQ(exceptions[0].Exception_Code, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(exceptions[0].Fault_Address, 16u);  // where the probe writes
    EXPECT_NE(exceptions[0].Exception_Address, 0u);
    EXPECT_NE(exceptions[0].Thread_Id, child.Get_Process_Id());
    EXPECT_TRUE(child.Get_Exit_Status().Signaled);
    EXPECT_EQ(child.Get_Exit_Status().Signal, SIGKILL);
  }
}

TEST(ChildProcessTest, OtherSignalsPassUntouched) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Probe_Start("PAUSE", true)));
  ChildDebugEventStruct event;
  ASSERT_EQ(child.Wait_For_Debug_Event(event, EVENT_WAIT_MS), ChildWaitResult::EVENT);
  EXPECT_EQ(event.Event_Code, CREATE_PROCESS_DEBUG_EVENT);
  EXPECT_TRUE(child.Continue_Debug_Event(DBG_CONTINUE));
  EXPECT_EQ(child.Wait_For_Debug_Event(event, 50), ChildWaitResult::TIMEOUT);
  EXPECT_EQ(event.Event_Code, NO_DEBUG_EVENT);
  // Our unreaped child: its id is still its own.
  ASSERT_EQ(kill(pid_t(child.Get_Process_Id()), SIGTERM), 0);
  const std::vector<ChildDebugEventStruct> events = Run_Events(child, DBG_CONTINUE);
  EXPECT_TRUE(Events_Of(events, EXCEPTION_DEBUG_EVENT).empty());
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().Exit.Signaled);
  EXPECT_EQ(events.back().Exit.Signal, SIGTERM);
}

TEST(ChildProcessTest, AttachesToARunningProcess) {
  const std::string path = PROBE.string();
  // It faults once it is traced, however long the attach takes.
  std::vector<std::string> arguments{PROBE.filename().string(), "TRACED", "SEGV"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  ChildProcess attached;
  ASSERT_TRUE(attached.Attach(uint32_t(pid))) << strerror(attached.Get_Start_Error());
  EXPECT_EQ(attached.Get_Process_Id(), uint32_t(pid));
  EXPECT_TRUE(attached.Is_Traced());
  const std::vector<ChildDebugEventStruct> events = Run_Events(attached, DBG_TERMINATE_PROCESS);
  EXPECT_TRUE(Events_Of(events, CREATE_PROCESS_DEBUG_EVENT).empty());
  const auto exceptions = Events_Of(events, EXCEPTION_DEBUG_EVENT);
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_FALSE(exceptions[0].First_Chance);
  EXPECT_TRUE(events.back().Exit.Signaled);
  EXPECT_EQ(events.back().Exit.Signal, SIGKILL);
  ChildProcess self;
  EXPECT_FALSE(self.Attach(uint32_t(getpid())));
  EXPECT_FALSE(self.Attach(0));
}

TEST(ChildProcessTest, DestroyingATracerKillsItsChild) {
  pid_t pid = 0;
  {
    ChildProcess child;
    ASSERT_TRUE(child.Start(Probe_Start("PAUSE", true)));
    pid = pid_t(child.Get_Process_Id());
  }
  EXPECT_EQ(kill(pid, 0), -1);  // reaped, not left running
}

TEST(ChildProcessTest, ReadsMemoryPageByPage) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* block = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  uint8_t* bytes = static_cast<uint8_t*>(block);
  memset(bytes, 0xAB, page);
  ASSERT_EQ(munmap(bytes + page, page), 0);
  std::vector<uint8_t> buffer(64, 0xFF);
  const uint64_t start = reinterpret_cast<uint64_t>(bytes + page - 16);
  EXPECT_EQ(Read_Child_Memory(uint32_t(getpid()), start, buffer.data(), buffer.size()), 16u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 16, [](uint8_t b) { return b == 0xAB; }));
  EXPECT_TRUE(std::all_of(buffer.begin() + 16, buffer.end(), [](uint8_t b) { return b == 0; }));
  buffer.assign(8, 0xFF);
  EXPECT_EQ(Read_Child_Memory(uint32_t(getpid()), 0, buffer.data(), buffer.size()), 0u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Read_Child_Memory(uint32_t(getpid()), UINT64_MAX - 3, buffer.data(), 8), 0u);
  munmap(bytes, page);
}

TEST(ChildProcessTest, ReadsThreadNamesAndHandlers) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Probe_Start("PAUSE", false)));
  const uint32_t pid = child.Get_Process_Id();
  // The name is the program's once the child has passed its exec.
  const std::string name = PROBE.filename().string().substr(0, 15);
  EXPECT_TRUE(test_wait::Until([&] { return Read_Child_Thread_Name(pid, pid) == name; },
                               test_wait::PROCESS_EVENT))
      << Read_Child_Thread_Name(pid, pid);
  EXPECT_EQ(Read_Child_Thread_Name(pid, 0), "");
  EXPECT_TRUE(child.Terminate());
  ASSERT_TRUE(child.Wait_For_Exit(EVENT_WAIT_MS));

  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &saved), 0);
  const uint32_t self = uint32_t(getpid());
  EXPECT_TRUE(Child_Catches_Signal(self, self, SIGUSR2));
  sigaction(SIGUSR2, &saved, nullptr);
  EXPECT_FALSE(Child_Catches_Signal(self, self, SIGUSR2));
  EXPECT_FALSE(Child_Catches_Signal(self, self, 0));
}

ChildStartStruct Name_Probe_Start(const std::string& arguments, bool traced) {
  ChildStartStruct start = Probe_Start(arguments, traced);
  start.Application_Name = NAME_PROBE.filename().string();
  start.Program_Folder = NAME_PROBE.parent_path().string();
  return start;
}

// A traced child names a thread of its own, its main thread (then with the naming
// signal at its default action, which would end it if the signal were delivered) and
// the first thread again by its id: each naming is a first-chance exception event that
// carries the record, its name readable in the child while it waits, and whatever the
// answer the child runs on to its own end. Threads that block every signal name
// themselves just as well.
TEST(ChildProcessTest, TracedChildNamingAThreadRaisesTheNamingRecordAndRunsOn) {
  struct Case {
    uint32_t Answer;
    const char* First_Step;
  };
  const Case cases[] = {
      {DBG_CONTINUE, ""},
      {DBG_EXCEPTION_NOT_HANDLED, "BLOCK_SIGNALS"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.First_Step);
    const uint32_t answer = test.Answer;
    ChildProcess child;
    ASSERT_TRUE(child.Start(Name_Probe_Start(
        std::string(test.First_Step) +
            " THREAD=ProbeThreadWithALongName DEFAULT_ACTION NAME=MainThreadWithALongName "
            "NAME_LAST=RenamedByItsIdWithALongName EXPECT_TRACED=1 EXIT=4",
        true)))
        << strerror(child.Get_Start_Error());
    const uint32_t pid = child.Get_Process_Id();
    std::vector<ChildDebugEventStruct> namings;
    std::vector<std::string> names;
    const std::vector<ChildDebugEventStruct> events =
        Run_Events(child, answer, [&](const ChildDebugEventStruct& event) {
          if (event.Event_Code != EXCEPTION_DEBUG_EVENT) return;
          namings.push_back(event);
          char name[64] = {};
          Read_Child_Memory(pid, event.Parameters[1], name, sizeof name - 1);
          names.emplace_back(name);
        });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Event_Code, EXIT_PROCESS_DEBUG_EVENT);
    EXPECT_FALSE(events.back().Exit.Signaled) << events.back().Exit.Signal;
    EXPECT_EQ(events.back().Exit.Exit_Code, 4);
    ASSERT_EQ(namings.size(), 3u);
    EXPECT_EQ(names, (std::vector<std::string>{"ProbeThreadWithALongName", "MainThreadWithALongName",
                                               "RenamedByItsIdWithALongName"}));
    const uint32_t probe_thread = namings[0].Thread_Id;
    EXPECT_NE(probe_thread, pid);
    EXPECT_EQ(namings[1].Thread_Id, pid);
    EXPECT_EQ(namings[2].Thread_Id, pid);
    const uint64_t named_ids[] = {THREAD_NAME_CALLING_THREAD, THREAD_NAME_CALLING_THREAD,
                                  probe_thread};
    for (size_t i = 0; i < namings.size(); ++i) {
      const ChildDebugEventStruct& naming = namings[i];
      EXPECT_EQ(naming.Exception_Code, THREAD_NAME_EXCEPTION_CODE);
      EXPECT_TRUE(naming.First_Chance);
      EXPECT_EQ(naming.Signal, Get_Thread_Name_Signal());
      EXPECT_EQ(naming.Process_Id, pid);
      ASSERT_EQ(naming.Parameter_Count, THREAD_NAME_PARAMETER_COUNT);
      EXPECT_EQ(naming.Parameters[0], THREAD_NAME_RECORD_TYPE);
      EXPECT_EQ(naming.Parameters[2], named_ids[i]) << i;
      EXPECT_EQ(naming.Parameters[3], 0u);
    }
  }
}

// Untraced, naming changes the system's names only, and a record raised all the same
// (as when the tracer has gone between the check and the raise) is dropped unseen.
TEST(ChildProcessTest, UntracedChildNamesItsThreadsUnaffected) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Name_Probe_Start(
      "THREAD=ProbeThreadWithALongName NAME=MainThreadWithALongName EXPECT_TRACED=0 "
      "EXPECT_COMM=MainThreadWithA RAISE=RaisedWithoutATracer EXIT=4",
      false)));
  ASSERT_TRUE(child.Wait_For_Exit(EVENT_WAIT_MS));
  const ChildExitStatusStruct status = child.Get_Exit_Status();
  EXPECT_FALSE(status.Signaled) << status.Signal;
  EXPECT_EQ(status.Exit_Code, 4);
}

}  // namespace

namespace {

// The argument vector goes to the child exactly as given: argv[0] included, blanks
// and quotes kept, nothing split.
TEST(ChildProcessTest, ArgumentVectorStartPassesEachEntryUnchanged) {
  ScratchFolder folder;
  const std::string out = (folder.Path / "out.txt").string();
  const std::vector<KW_string> arguments = {"Named.exe", "OUT=" + out, "url=http://a/ b?c=\"d\"&e",
                                            "EXIT=4"};
  ChildProcess child;
  ASSERT_TRUE(child.Start_With_Argument_Vector(PROBE.string(), arguments))
      << strerror(child.Get_Start_Error());
  EXPECT_GE(child.Get_Process_Fd(), 0);
  ASSERT_TRUE(child.Wait_For_Exit(EVENT_WAIT_MS));
  EXPECT_EQ(child.Get_Exit_Code(), 4u);
  const std::vector<std::string> lines = Read_Lines(folder.Path / "out.txt");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            std::vector<std::string>(arguments.begin(), arguments.end()));
}

TEST(ChildProcessTest, ArgumentVectorStartRefusesWhatItCannotRun) {
  ChildProcess missing;
  EXPECT_FALSE(missing.Start_With_Argument_Vector("/nonexistent/program", {"program"}));
  EXPECT_EQ(missing.Get_Start_Error(), ENOENT);
  ChildProcess no_arguments;
  EXPECT_FALSE(no_arguments.Start_With_Argument_Vector(PROBE.string(), {}));
  ChildProcess no_search;  // a bare name is not looked up on PATH
  EXPECT_FALSE(no_search.Start_With_Argument_Vector("true", {"true"}));
  EXPECT_EQ(no_search.Get_Process_Fd(), -1);
}

// A child that another process stops on its way to its exec and never continues: Start
// gives up after its bound (ten seconds), ends the child and fails.
TEST(ChildProcessTest, AChildKeptStoppedBeforeItsExecFailsTheStartAfterItsBound) {
  ChildProcess child;
  std::atomic<bool> returned{false};
  std::atomic<bool> started{false};
  std::thread starter([&] {
    ScopedSeizeHook hook(SeizeDelay::STOP_THE_CHILD);
    started = child.Start(Probe_Start("EXIT=6", true));
    returned = true;
  });
  const bool came_back = test_wait::Until([&] { return returned.load(); },
                                          std::chrono::seconds(10) + test_wait::PROCESS_EVENT);
  // Frees the starter whatever happened: the kill ends the stop.
  if (!came_back && Hooked_Child.load() != 0) kill(pid_t(Hooked_Child.load()), SIGKILL);
  starter.join();
  ASSERT_TRUE(came_back) << "Start still held by the stopped child " << Hooked_Child.load();
  EXPECT_FALSE(started);
  EXPECT_EQ(child.Get_Start_Error(), ETIMEDOUT);
  // The child was ended and reaped.
  EXPECT_NE(kill(pid_t(Hooked_Child.load()), 0), 0);
}

std::atomic<int> Held_Pid_Pipe{-1};
void Report_Held_Pid(uint32_t process_id) {
  const int fd = Held_Pid_Pipe.load();
  if (fd >= 0) {
    ssize_t ignored = write(fd, &process_id, sizeof process_id);
    (void)ignored;
  }
}

// A start whose seize is refused while no pidfd can be had (a kernel without pidfd_open,
// ptrace denied): the held child is killed by its pid, and Start fails. Run in a forked
// process under a seccomp filter, with an alarm as the bound.
TEST(ChildProcessTest, ARefusedSeizeWithoutAPidfdEndsTheHeldChild) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    close(pipe_fds[0]);
    Held_Pid_Pipe = pipe_fds[1];
    Set_Child_Seize_Hook(&Report_Held_Pid);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{uint16_t(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(3);
    }
    alarm(60);
    ChildProcess child;
    const bool started = child.Start(Probe_Start("EXIT=0", true));
    _exit(started ? 1 : (child.Get_Start_Error() == EPERM ? 0 : 2));
  }
  close(pipe_fds[1]);
  uint32_t held = 0;
  const bool got_pid = read(pipe_fds[0], &held, sizeof held) == sizeof held;
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  if (got_pid && held != 0) kill(pid_t(held), SIGKILL);  // left behind when the start hung
  ASSERT_TRUE(WIFEXITED(status)) << "the start was ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                 << " (SIGALRM: it hung)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

using kw_test::Refuse_New_Threads;

// A traced start whose event thread the system refuses fails with that reason and leaves
// no child behind, rather than ending the starter. Run in a fresh process (the death
// test's re-run of this test alone, with no other thread), bounded by an alarm.
[[noreturn]] void Start_Traced_While_Threads_Are_Refused() {
  try {
    if (!Refuse_New_Threads()) _exit(3);
    alarm(60);
    ChildProcess child;
    const bool started = child.Start(Probe_Start("SLEEP=60000", true));
    if (started) _exit(1);
    if (child.Get_Start_Error() != EAGAIN || child.Is_Started() || child.Get_Process_Id() != 0) _exit(2);
    // No child of this process is left, reaped or not.
    errno = 0;
    _exit(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : 4);
  } catch (...) {
    _exit(5);  // the refusal escaped the start
  }
}

TEST(ChildProcessDeathTest, ATracedStartWhoseEventThreadIsRefusedFailsAndLeavesNoChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Start_Traced_While_Threads_Are_Refused(), ::testing::ExitedWithCode(0), "")
      << "1 started, 2 wrong result, 4 a child left, 5 the refusal escaped";
}

// An attach whose event thread the system refuses fails with that reason and leaves the
// process as it found it: running, traced by no one, and not ended by the object that
// tried. Run in a fresh process (the death test's re-run of this test alone), bounded by
// an alarm.
[[noreturn]] void Attach_While_Threads_Are_Refused() {
  pid_t pid = 0;
  try {
    alarm(60);
    const std::string path = PROBE.string();
    std::vector<std::string> arguments{PROBE.filename().string(), "PAUSE"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) _exit(3);
    if (!Refuse_New_Threads()) _exit(3);
    int result = 0;
    {
      ChildProcess attached;
      if (attached.Attach(uint32_t(pid))) {
        result = 1;
      } else if (attached.Get_Start_Error() != EAGAIN || attached.Is_Started() ||
                 attached.Is_Traced() || attached.Get_Process_Id() != 0) {
        result = 2;
      } else if (Is_Traced_Process(uint32_t(pid))) {
        result = 4;
      }
    }
    // Still running once the object is gone.
    if (result == 0 && waitpid(pid, nullptr, WNOHANG) != 0) result = 6;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    _exit(result);
  } catch (...) {
    if (pid > 0) kill(pid, SIGKILL);
    _exit(5);  // the refusal escaped the attach
  }
}

TEST(ChildProcessDeathTest, AnAttachWhoseEventThreadIsRefusedFailsAndLeavesTheProcessAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Attach_While_Threads_Are_Refused(), ::testing::ExitedWithCode(0), "")
      << "1 attached, 2 wrong result, 3 no probe, 4 still traced, 5 the refusal escaped, "
         "6 the process ended";
}

// A child handed to the reaper when the system refuses the reaper's thread is kept, and
// the refusal does not escape to the caller. Run in a fresh process (the death test's
// re-run of this test alone), where no reaper thread has started yet.
[[noreturn]] void Keep_A_Child_While_Threads_Are_Refused() {
  try {
    alarm(60);
    auto child = std::make_unique<ChildProcess>();
    // Kept whether or not it has ended yet: only the reaper lets it go.
    if (!child->Start(Probe_Start("EXIT=0", false))) _exit(3);
    if (Get_Kept_Child_Count() != 0 || !Refuse_New_Threads()) _exit(3);
    Keep_Child_Until_Ended(std::move(child));
    _exit(Get_Kept_Child_Count() == 1 ? 0 : 2);
  } catch (...) {
    _exit(5);  // the refusal escaped
  }
}

TEST(ChildProcessDeathTest, AChildKeptWhenTheReaperThreadIsRefusedStaysKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Keep_A_Child_While_Threads_Are_Refused(), ::testing::ExitedWithCode(0), "")
      << "2 not kept, 3 no start, 5 the refusal escaped";
}
