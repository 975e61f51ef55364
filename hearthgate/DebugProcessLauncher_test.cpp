#include "hearthgate/DebugProcessLauncher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "KWCrash/ExceptionReport.h"
#include "platform/Threads.h"
#include "testing/TestDeadlines.h"

extern char** environ;

namespace {

// A /bin/sh script of simple commands as child arguments: the child's text is split at
// blanks, so the script's blanks are written as ${IFS}, which the shell splits again. A
// traced child is seized before its exec, so what it does from its first step is seen
// under the debugger.
KW_string Shell_Arguments(const std::string& script) {
  std::string words;
  for (char c : script) {
    if (c == ' ') {
      words += "${IFS}";
    } else {
      words += c;
    }
  }
  return "-c " + words;
}

// Waits (bounded) for the launcher's thread to finish.
bool Wait_Finished(const DebugProcessLauncherClass& launcher) {
  return test_wait::Until([&] { return launcher.Is_Finished(); }, test_wait::PROCESS_EVENT,
                          std::chrono::milliseconds(5));
}

// The child's process id once the launcher's thread has started it; 0 when it never does.
// Only for a child that lives until the test ends it: one that ends by itself can be
// started, ended and forgotten (its id reset) between two polls.
uint32_t Wait_Child_Id(const DebugProcessLauncherClass& launcher) {
  test_wait::Until([&] { return launcher.Get_Child_Process_Id() != 0; },
                   test_wait::PROCESS_EVENT, std::chrono::milliseconds(5));
  return launcher.Get_Child_Process_Id();
}

// A shell child that writes its process id to a file in a folder of the test's own
// (made by mkdtemp: nothing another process put in the shared temporary folder is
// written through), then runs `script`: the id of a child that ends by itself is read
// once the run has finished.
class SelfReportingShell {
 public:
  SelfReportingShell() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-dpl-pid-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) Folder = pattern;
  }
  ~SelfReportingShell() {
    std::error_code ignored;
    if (!Folder.empty()) std::filesystem::remove_all(Folder, ignored);
  }
  SelfReportingShell(const SelfReportingShell&) = delete;
  SelfReportingShell& operator=(const SelfReportingShell&) = delete;

  KW_string Arguments(const std::string& script) const {
    return Shell_Arguments("echo $$ >" + File().string() + "; " + script);
  }
  // 0 when the shell wrote none.
  uint32_t Pid() const {
    std::ifstream file(File());
    uint32_t pid = 0;
    return file >> pid ? pid : 0;
  }

 private:
  std::filesystem::path File() const { return Folder / "pid"; }
  std::filesystem::path Folder;
};

// Long enough to outlast any test: the children that sleep are always killed.
constexpr char SLEEP_SECONDS[] = "3600";

// A process of the test's own, to attach to or snapshot.
class SleepingProcess {
 public:
  SleepingProcess() {
    char program[] = "/bin/sleep";
    char seconds[sizeof SLEEP_SECONDS];
    std::copy(std::begin(SLEEP_SECONDS), std::end(SLEEP_SECONDS), seconds);
    char* argv[] = {program, seconds, nullptr};
    if (posix_spawn(&Pid, program, nullptr, nullptr, argv, environ) != 0) Pid = 0;
  }
  ~SleepingProcess() {
    if (Pid == 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }
  pid_t Pid = 0;
};

struct RecordedCrash {
  std::atomic<int> Calls{0};
  ChildCrashStruct Crash;
  std::atomic<int> Pending_Polls{0};
};
RecordedCrash* Recorded = nullptr;

class CountingSessionClass : public ChildCrashSessionClass {
 public:
  bool Is_Pending() override { return Recorded->Pending_Polls.fetch_sub(1) > 0; }
};

std::unique_ptr<ChildCrashSessionClass> Record_Crash(DebugProcessLauncherClass&,
                                                     const ChildCrashStruct& crash) {
  Recorded->Crash = crash;
  Recorded->Calls.fetch_add(1);
  return std::make_unique<CountingSessionClass>();
}

class DebugProcessLauncherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Set_Child_Crash_Hook(nullptr);
    Recorded = nullptr;
  }
  void Connect_Crash_Hook(int pending_polls) {
    Record.Pending_Polls = pending_polls;
    Recorded = &Record;
    Set_Child_Crash_Hook(&Record_Crash);
  }
  RecordedCrash Record;
};

TEST_F(DebugProcessLauncherTest, FlagsStartAt0x83AndFollowTheSetters) {
  DebugProcessLauncherClass launcher;
  EXPECT_EQ(launcher.Get_Flags(), DPL_DEFAULT_FLAGS);
  EXPECT_EQ(launcher.Get_Dump_Type(), DPL_DUMP_FULL);
  EXPECT_STREQ(launcher.Get_Name(), "DebugProcessLauncherClass");
  launcher.Set_Wait_For_Crash_Window(true);
  launcher.Set_Inherit_Handles(false);
  EXPECT_EQ(launcher.Get_Flags(), 0x87);
  launcher.Set_Debug_Child(false);
  EXPECT_EQ(launcher.Get_Flags(), 0x07);
  launcher.Set_Inherit_Handles(true);
  EXPECT_EQ(launcher.Get_Flags(), 0x47);
}

TEST_F(DebugProcessLauncherTest, ChildThatCannotStartFinishesAtOnce) {
  for (const char* name : {"", "no-such-program.exe"}) {
    DebugProcessLauncherClass launcher;
    launcher.Set_Application_Name(name);
    ASSERT_NE(launcher.Start(), 0);
    ASSERT_TRUE(Wait_Finished(launcher)) << name;
    EXPECT_TRUE(launcher.Has_Start_Failed()) << name;
    EXPECT_EQ(launcher.Get_Child_Process_Id(), 0u);
    EXPECT_FALSE(launcher.Terminate_Process());
  }
}

TEST_F(DebugProcessLauncherTest, ChildEndingNormallyIsSeenWithAndWithoutTheDebugger) {
  for (bool debug : {true, false}) {
    DebugProcessLauncherClass launcher;
    launcher.Set_Application_Name("/bin/sh");
    launcher.Set_Arguments(Shell_Arguments("exit 7"));
    launcher.Set_Debug_Child(debug);
    ASSERT_NE(launcher.Start(), 0);
    ASSERT_TRUE(Wait_Finished(launcher)) << debug;
    EXPECT_FALSE(launcher.Has_Start_Failed());
    const ChildExitStatusStruct status = launcher.Get_Last_Exit_Status();
    EXPECT_TRUE(status.Ended) << debug;
    EXPECT_FALSE(status.Signaled);
    EXPECT_EQ(status.Exit_Code, 7) << debug;
    EXPECT_EQ(launcher.Get_Crash_Count(), 0u);
    // The per-run state is reset once the thread is done.
    EXPECT_EQ(launcher.Get_Child_Process_Id(), 0u);
    EXPECT_EQ(launcher.Get_Flags() & DPL_FLAG_CHILD_ENDED, 0);
  }
}

TEST_F(DebugProcessLauncherTest, UnhandledFaultIsACrashAndTheChildIsKilled) {
  Connect_Crash_Hook(0);
  DebugProcessLauncherClass launcher;
  launcher.Set_Application_Name("/bin/sh");
  const SelfReportingShell shell;
  launcher.Set_Arguments(shell.Arguments("kill -SEGV $$; exit 3"));
  ASSERT_NE(launcher.Start(), 0);
  ASSERT_TRUE(Wait_Finished(launcher));
  const uint32_t pid = shell.Pid();
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(launcher.Get_Crash_Count(), 1u);
  const ChildExitStatusStruct status = launcher.Get_Last_Exit_Status();
  EXPECT_TRUE(status.Signaled);
  EXPECT_EQ(status.Signal, SIGKILL);
  ASSERT_EQ(Record.Calls.load(), 1);
  EXPECT_EQ(Record.Crash.Application_Name, "/bin/sh");
  EXPECT_EQ(Record.Crash.Process_Id, pid);
  EXPECT_EQ(Record.Crash.Thread_Id, pid);
  EXPECT_EQ(Record.Crash.Signal, SIGSEGV);
  EXPECT_EQ(Record.Crash.Exception_Code, EXCEPTION_ACCESS_VIOLATION);
  EXPECT_FALSE(Record.Crash.Snapshot);
  EXPECT_EQ(Record.Crash.Dump_Type, DPL_DUMP_FULL);
  EXPECT_EQ(Record.Crash.Flags, DPL_DEFAULT_FLAGS);
  // The dump is named after the application, the crash time and the faulting thread.
  KW_string stamp = Record.Crash.Crash_Time;
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  const std::string suffix = "\\/bin/sh_" + stamp + "_T" + std::to_string(pid) + ".dmp";
  ASSERT_GE(Record.Crash.Dump_Path.size(), suffix.size());
  EXPECT_EQ(Record.Crash.Dump_Path.substr(Record.Crash.Dump_Path.size() - suffix.size()), suffix);
  EXPECT_EQ(launcher.Get_Dump_Path(), Record.Crash.Dump_Path);
  EXPECT_EQ(Record.Crash.Module_Names.size(), 1u);
}

TEST_F(DebugProcessLauncherTest, FaultTheChildHandlesItselfIsNotACrash) {
  Connect_Crash_Hook(0);
  DebugProcessLauncherClass launcher;
  launcher.Set_Application_Name("/bin/sh");
  launcher.Set_Arguments(Shell_Arguments("trap : SEGV; kill -SEGV $$; exit 5"));
  ASSERT_NE(launcher.Start(), 0);
  ASSERT_TRUE(Wait_Finished(launcher));
  EXPECT_EQ(launcher.Get_Crash_Count(), 0u);
  EXPECT_EQ(Record.Calls.load(), 0);
  const ChildExitStatusStruct status = launcher.Get_Last_Exit_Status();
  EXPECT_FALSE(status.Signaled);
  EXPECT_EQ(status.Exit_Code, 5);
}

TEST_F(DebugProcessLauncherTest, WithoutTheDebuggerAFaultIsOnlyTheChildsEnd) {
  Connect_Crash_Hook(0);
  DebugProcessLauncherClass launcher;
  launcher.Set_Application_Name("/bin/sh");
  launcher.Set_Arguments(Shell_Arguments("kill -SEGV $$"));
  launcher.Set_Debug_Child(false);
  ASSERT_NE(launcher.Start(), 0);
  ASSERT_TRUE(Wait_Finished(launcher));
  EXPECT_EQ(launcher.Get_Crash_Count(), 0u);
  EXPECT_EQ(Record.Calls.load(), 0);
  const ChildExitStatusStruct status = launcher.Get_Last_Exit_Status();
  EXPECT_TRUE(status.Signaled);
  EXPECT_EQ(status.Signal, SIGSEGV);
}

TEST_F(DebugProcessLauncherTest, ThreadWaitsForThePendingCrashSession) {
  Connect_Crash_Hook(3);
  DebugProcessLauncherClass launcher;
  launcher.Set_Application_Name("/bin/sh");
  launcher.Set_Arguments(Shell_Arguments("kill -SEGV $$"));
  ASSERT_NE(launcher.Start(), 0);
  ASSERT_TRUE(Wait_Finished(launcher));
  EXPECT_EQ(Record.Calls.load(), 1);
  // Every pending answer was polled before the thread finished.
  EXPECT_LT(Record.Pending_Polls.load(), 0);
}

TEST_F(DebugProcessLauncherTest, TerminateKillsTheWatchedChild) {
  for (bool debug : {true, false}) {
    DebugProcessLauncherClass launcher;
    launcher.Set_Application_Name("/bin/sleep");
    launcher.Set_Arguments(SLEEP_SECONDS);
    launcher.Set_Debug_Child(debug);
    ASSERT_NE(launcher.Start(), 0);
    ASSERT_NE(Wait_Child_Id(launcher), 0u);
    EXPECT_TRUE(launcher.Terminate_Process());
    ASSERT_TRUE(Wait_Finished(launcher)) << debug;
    const ChildExitStatusStruct status = launcher.Get_Last_Exit_Status();
    EXPECT_TRUE(status.Signaled);
    EXPECT_EQ(status.Signal, SIGKILL);
    EXPECT_EQ(launcher.Get_Crash_Count(), 0u);
    // The child is gone: nothing is killed any more.
    EXPECT_FALSE(launcher.Terminate_Process());
  }
}

TEST_F(DebugProcessLauncherTest, LauncherStartsAgainAfterItsThreadFinished) {
  DebugProcessLauncherClass launcher;
  launcher.Set_Application_Name("/bin/sh");
  for (int code : {1, 2}) {
    launcher.Set_Arguments(Shell_Arguments("exit " + std::to_string(code)));
    while (launcher.Is_Thread_Running()) Thread_Sleep(1);
    ASSERT_NE(launcher.Start(), 0);
    ASSERT_TRUE(Wait_Finished(launcher));
    EXPECT_EQ(launcher.Get_Last_Exit_Status().Exit_Code, code);
  }
}

TEST_F(DebugProcessLauncherTest, AttachTracesARunningProcess) {
  SleepingProcess sleeper;
  ASSERT_NE(sleeper.Pid, 0);
  DebugProcessLauncherClass launcher;
  launcher.Set_Attach_Process(uint32_t(sleeper.Pid));
  EXPECT_EQ(launcher.Get_Application_Name(), "sleep");
  ASSERT_NE(launcher.Start(), 0);
  EXPECT_EQ(Wait_Child_Id(launcher), uint32_t(sleeper.Pid));
  EXPECT_FALSE(launcher.Has_Start_Failed());
  EXPECT_TRUE(launcher.Terminate_Process());
  ASSERT_TRUE(Wait_Finished(launcher));
}

TEST_F(DebugProcessLauncherTest, SnapshotHandsTheRunningProcessToTheCrashHook) {
  Connect_Crash_Hook(0);
  SleepingProcess sleeper;
  ASSERT_NE(sleeper.Pid, 0);
  DebugProcessLauncherClass launcher;
  launcher.Set_Snapshot_Process(uint32_t(sleeper.Pid));
  EXPECT_EQ(launcher.Get_Application_Name(), "sleep");
  ASSERT_NE(launcher.Start(), 0);
  ASSERT_TRUE(Wait_Finished(launcher));
  ASSERT_EQ(Record.Calls.load(), 1);
  EXPECT_TRUE(Record.Crash.Snapshot);
  EXPECT_EQ(Record.Crash.Exception_Code, DPL_SNAPSHOT_EXCEPTION_CODE);
  EXPECT_EQ(Record.Crash.Process_Id, uint32_t(sleeper.Pid));
  EXPECT_EQ(Record.Crash.Thread_Id, uint32_t(sleeper.Pid));
  // A snapshot neither stops nor kills the process.
  EXPECT_EQ(waitpid(sleeper.Pid, nullptr, WNOHANG), 0);
}

// The child names its threads in full: the names reach the crash as given, except
// for a thread the system has renamed since (its own name then) and a thread that has
// ended (forgotten at its exit).
TEST_F(DebugProcessLauncherTest, CrashCarriesTheFullNamesOfTheLiveThreads) {
  Connect_Crash_Hook(0);
  DebugProcessLauncherClass launcher;
  launcher.Set_Application_Name(KW_THREAD_NAME_PROBE_PATH);
  launcher.Set_Arguments(
      "THREAD=KeptThreadWithALongName ENDED=EndedThreadWithALongName "
      "RENAMED=RenamedThreadWithALongName THREAD=NamedTwiceThread "
      "NAME_LAST=NamedAgainByItsIdWithALongName NAME=MainThreadWithALongName SEGV");
  ASSERT_NE(launcher.Start(), 0);
  ASSERT_TRUE(Wait_Finished(launcher));
  ASSERT_EQ(Record.Calls.load(), 1);
  // The probe faults on its main thread, whose id is the process's.
  const uint32_t pid = Record.Crash.Process_Id;
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(Record.Crash.Thread_Id, pid);
  const std::map<uint32_t, KW_string>& names = Record.Crash.Thread_Names;
  ASSERT_EQ(names.count(pid), 1u);
  EXPECT_EQ(names.at(pid), "MainThreadWithALongName");
  std::multiset<std::string> others;
  for (const auto& [thread_id, name] : names) {
    if (thread_id != pid) others.insert(name);
  }
  for (const char* expected : {"KeptThreadWithALongName", "renamed", "NamedAgainByItsIdWithALongName"}) {
    EXPECT_EQ(others.count(expected), 1u) << expected;
  }
  for (const auto& name : others) {
    EXPECT_EQ(name.find("Ended"), std::string::npos) << name;
    EXPECT_EQ(name.find("RenamedThread"), std::string::npos) << name;
    EXPECT_EQ(name.find("NamedTwice"), std::string::npos) << name;
  }
  // The names are the run's own: none is left once the thread has reset.
  Record.Calls = 0;
  launcher.Set_Application_Name("/bin/sh");
  const SelfReportingShell reporting;
  launcher.Set_Arguments(reporting.Arguments("kill -SEGV $$"));
  ASSERT_TRUE(test_wait::Until([&] { return !launcher.Is_Thread_Running(); },
                               test_wait::PROCESS_EVENT, std::chrono::milliseconds(5)));
  ASSERT_NE(launcher.Start(), 0);
  ASSERT_TRUE(Wait_Finished(launcher));
  const uint32_t shell = reporting.Pid();
  ASSERT_NE(shell, 0u);
  ASSERT_EQ(Record.Calls.load(), 1);
  EXPECT_EQ(Record.Crash.Thread_Names, (std::map<uint32_t, KW_string>{{shell, "sh"}}));
}

// Hands the launcher debug events made by the test, as its tracer would.
class EventFedLauncherClass : public DebugProcessLauncherClass {
 public:
  using DebugProcessLauncherClass::Handle_Debug_Event;
};

ChildDebugEventStruct Naming_Record(uint32_t process_id, uint32_t caller, uint32_t named,
                                    const char* name) {
  ChildDebugEventStruct event;
  event.Event_Code = EXCEPTION_DEBUG_EVENT;
  event.Exception_Code = THREAD_NAME_EXCEPTION_CODE;
  event.First_Chance = true;
  event.Process_Id = process_id;
  event.Thread_Id = caller;
  event.Parameter_Count = THREAD_NAME_PARAMETER_COUNT;
  event.Parameters[0] = THREAD_NAME_RECORD_TYPE;
  event.Parameters[1] = reinterpret_cast<uintptr_t>(name);
  event.Parameters[2] = named;
  return event;
}

// Naming records are kept only for live threads of the child: a child that names ids
// that are not its threads (another process, ids no thread has), however many, adds
// nothing to what the launcher holds. The test process plays the child.
TEST_F(DebugProcessLauncherTest, NamesOnlyForLiveThreadsOfTheChildAreKept) {
  Connect_Crash_Hook(0);
  EventFedLauncherClass launcher;
  const uint32_t process = uint32_t(getpid());
  const uint32_t caller = uint32_t(gettid());
  std::atomic<uint32_t> other_id{0};
  std::promise<void> stop;
  std::thread other([&, stopped = stop.get_future()] {
    other_id.store(uint32_t(gettid()));
    stopped.wait();
  });
  ASSERT_TRUE(test_wait::Until([&] { return other_id.load() != 0; }, test_wait::PROCESS_EVENT,
                               std::chrono::milliseconds(1)));
  static const char CALLER_NAME[] = "CallerNamedItself";
  static const char OTHER_NAME[] = "OtherNamedByItsId";
  static const char FOREIGN_NAME[] = "NotAThreadOfTheChild";
  launcher.Handle_Debug_Event(
      Naming_Record(process, caller, THREAD_NAME_CALLING_THREAD, CALLER_NAME));
  launcher.Handle_Debug_Event(Naming_Record(process, caller, other_id.load(), OTHER_NAME));
  // Another live process, and ids above any the system gives a thread.
  launcher.Handle_Debug_Event(Naming_Record(process, caller, uint32_t(getppid()), FOREIGN_NAME));
  constexpr uint32_t FOREIGN_IDS = 100000;
  for (uint32_t i = 0; i < FOREIGN_IDS; ++i) {
    launcher.Handle_Debug_Event(Naming_Record(process, caller, 0x7FFF0000u + i, FOREIGN_NAME));
  }
  stop.set_value();
  other.join();
  // The names held reach the crash hook whole.
  ChildDebugEventStruct fault;
  fault.Event_Code = EXCEPTION_DEBUG_EVENT;
  fault.Exception_Code = 0xC0000005;
  fault.Signal = SIGSEGV;
  fault.First_Chance = false;
  fault.Process_Id = process;
  fault.Thread_Id = caller;
  launcher.Handle_Debug_Event(fault);
  ASSERT_EQ(Record.Calls.load(), 1);
  ASSERT_EQ(Record.Crash.Thread_Names.size(), 2u);
  EXPECT_EQ(Record.Crash.Thread_Names,
            (std::map<uint32_t, KW_string>{{caller, CALLER_NAME}, {other_id.load(), OTHER_NAME}}));
}

// Threads of one process that fault at once are one crash: the first fault runs the
// branch, the others' stops (queued behind its answer) end with the process, whether
// the answer kills the child or releases its fault. The events are the test's own.
TEST_F(DebugProcessLauncherTest, FaultsAfterTheCrashOfTheirProcessRunNoBranch) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "killed");
    Connect_Crash_Hook(0);
    Record.Calls = 0;
    EventFedLauncherClass launcher;
    launcher.Set_Release_Crashed_Child(release);
    const uint32_t answer = release ? DBG_EXCEPTION_NOT_HANDLED : DBG_TERMINATE_PROCESS;
    ChildDebugEventStruct fault;
    fault.Event_Code = EXCEPTION_DEBUG_EVENT;
    fault.Exception_Code = EXCEPTION_ACCESS_VIOLATION;
    fault.Signal = SIGSEGV;
    fault.First_Chance = false;
    fault.Process_Id = uint32_t(getpid());
    for (uint32_t thread_id : {1001u, 1002u, 1003u}) {
      fault.Thread_Id = thread_id;
      fault.Exception_Address = 0x1000 + thread_id;
      EXPECT_EQ(launcher.Handle_Debug_Event(fault), answer) << thread_id;
    }
    EXPECT_EQ(Record.Calls.load(), 1);
    EXPECT_EQ(launcher.Get_Crash_Count(), 1u);
    EXPECT_EQ(Record.Crash.Thread_Id, 1001u);
    EXPECT_EQ(Record.Crash.Exception_Address, 0x1000u + 1001u);
  }
}

// The threads of the child that fault together, for the hook below.
struct TogetherRecord {
  std::atomic<int> Calls{0};
  uint32_t Faulting = 0;
  std::filesystem::path Dump_File;
  ChildCrashStruct Crash;
  bool All_Stopped = false;
  bool Dumped = false;
};
TogetherRecord* Together = nullptr;

// The threads of the process that are in a stop of their tracer.
uint32_t Count_Traced_Stops(uint32_t process_id) {
  uint32_t stopped = 0;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(process_id) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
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

// The crash hook: waits until every faulting thread is in its fault stop, so that their
// stops are all queued behind this crash's answer, then dumps the thread it was given.
std::unique_ptr<ChildCrashSessionClass> Dump_Together(DebugProcessLauncherClass& launcher,
                                                      const ChildCrashStruct& crash) {
  if (Together->Calls.fetch_add(1) == 0) {
    Together->Crash = crash;
    Together->All_Stopped = test_wait::Until(
        [&] { return Count_Traced_Stops(crash.Process_Id) >= Together->Faulting; },
        test_wait::PROCESS_EVENT);
    Together->Dumped = launcher.Write_Minidump(CrashPointersStruct{}, crash.Process_Id,
                                               crash.Thread_Id, Together->Dump_File.string());
  }
  return nullptr;
}

// A traced child whose 2, 4 or 8 threads fault together: one crash branch a round, and
// the thread it names is the one dumped, whether the answer kills the child or releases
// its fault (the crash collector's way).
TEST_F(DebugProcessLauncherTest, ThreadsFaultingTogetherAreOneCrash) {
  // The dumps go to a folder of the test's own.
  std::string folder = (std::filesystem::temp_directory_path() / "kw-dpl-dump-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  for (bool release : {false, true}) {
    for (uint32_t threads : {2u, 4u, 8u}) {
      SCOPED_TRACE(std::to_string(threads) + (release ? " threads, released" : " threads, killed"));
      TogetherRecord record;
      record.Faulting = threads;
      record.Dump_File = std::filesystem::path(folder) / "together.dmp";
      Together = &record;
      Set_Child_Crash_Hook(&Dump_Together);
      DebugProcessLauncherClass launcher;
      launcher.Set_Application_Name(KW_CHILD_PROBE_PATH);
      launcher.Set_Arguments("FAULT_TOGETHER=" + std::to_string(threads));
      launcher.Set_Release_Crashed_Child(release);
      launcher.Set_Dump_Type(DPL_DUMP_MINI);
      ASSERT_NE(launcher.Start(), 0);
      ASSERT_TRUE(Wait_Finished(launcher));
      Set_Child_Crash_Hook(nullptr);
      Together = nullptr;
      EXPECT_EQ(record.Calls.load(), 1);
      EXPECT_EQ(launcher.Get_Crash_Count(), 1u);
      EXPECT_TRUE(record.All_Stopped);
      // The faulting thread is one of those started for the fault, and its dump is whole.
      EXPECT_NE(record.Crash.Thread_Id, record.Crash.Process_Id);
      EXPECT_TRUE(record.Dumped);
      std::ifstream dump(record.Dump_File, std::ios::binary);
      char magic[4] = {};
      dump.read(magic, sizeof magic);
      EXPECT_EQ(std::string(magic, sizeof magic), "MDMP");
      std::error_code ignored;
      std::filesystem::remove(record.Dump_File, ignored);
      const ChildExitStatusStruct status = launcher.Get_Last_Exit_Status();
      EXPECT_TRUE(status.Signaled);
      EXPECT_EQ(status.Signal, release ? SIGSEGV : SIGKILL);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The seize hook of the start-window test: holds the traced start between the child's
// start and its seize until the test lets it go (bounded, so a failing test ends).
std::atomic<uint32_t> Held_Start{0};
std::atomic<bool> Start_Let_Go{false};

void Hold_The_Start(uint32_t process_id) {
  Held_Start.store(process_id);
  test_wait::Until([] { return Start_Let_Go.load(); }, test_wait::PROCESS_EVENT);
}

// A stop asked while the child is being started (no child to kill yet) ends the child
// as soon as it exists: the thread finishes. Traced: asked while the start is held in
// its window; untraced: asked as soon as the thread runs.
TEST_F(DebugProcessLauncherTest, StopAskedDuringTheStartEndsTheChild) {
  for (bool traced : {true, false}) {
    SCOPED_TRACE(traced ? "traced, held before its seize" : "untraced, asked at once");
    Held_Start = 0;
    Start_Let_Go = false;
    if (traced) Set_Child_Seize_Hook(&Hold_The_Start);
    DebugProcessLauncherClass launcher;
    launcher.Set_Application_Name("/bin/sleep");
    launcher.Set_Arguments(SLEEP_SECONDS);
    launcher.Set_Debug_Child(traced);
    ASSERT_NE(launcher.Start(), 0);
    if (traced) {
      ASSERT_TRUE(test_wait::Until([] { return Held_Start.load() != 0; },
                                   test_wait::PROCESS_EVENT));
      EXPECT_EQ(launcher.Get_Child_Process_Id(), 0u);  // not installed yet
    }
    EXPECT_TRUE(launcher.Terminate_Process());
    Start_Let_Go = true;
    const bool finished = Wait_Finished(launcher);
    Set_Child_Seize_Hook(nullptr);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(launcher.Has_Start_Failed());
    const ChildExitStatusStruct status = launcher.Get_Last_Exit_Status();
    EXPECT_TRUE(status.Ended);
    EXPECT_TRUE(status.Signaled);
    EXPECT_EQ(status.Signal, SIGKILL);
    if (traced) {
      EXPECT_EQ(kill(pid_t(Held_Start.load()), 0), -1);  // gone and reaped
    }
    // The stop was this run's: the next run's child is not stopped by it.
    launcher.Set_Application_Name("/bin/sh");
    launcher.Set_Arguments(Shell_Arguments("exit 6"));
    ASSERT_TRUE(test_wait::Until([&] { return !launcher.Is_Thread_Running(); },
                                 test_wait::PROCESS_EVENT, std::chrono::milliseconds(5)));
    ASSERT_NE(launcher.Start(), 0);
    ASSERT_TRUE(Wait_Finished(launcher));
    EXPECT_FALSE(launcher.Get_Last_Exit_Status().Signaled);
    EXPECT_EQ(launcher.Get_Last_Exit_Status().Exit_Code, 6);
  }
}

TEST(DebugProcessLauncherDumpPathTest, NamedAfterApplicationStampAndThread) {
  EXPECT_EQ(Make_Child_Dump_Path("C:\\Users\\p\\AppData\\Roaming\\Kettlewick\\TarrowHosts",
                                 "RudadoZ.exe", "2015-03-01_17:05:09", 4412),
            "C:\\Users\\p\\AppData\\Roaming\\Kettlewick\\TarrowHosts\\"
            "RudadoZ.exe_2015-03-01_17-05-09_T4412.dmp");
  const KW_string now = Make_Crash_Time_Text();
  ASSERT_EQ(now.size(), 19u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], '_');
  EXPECT_EQ(now[13], ':');
}

}  // namespace
