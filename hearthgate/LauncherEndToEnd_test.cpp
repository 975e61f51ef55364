// End-to-end runs of the launcher with the demo stand-ins as its children. Each test
// lays out a game folder of its own (the programs hard-linked or copied in, the logging
// properties, a small configuration archive), gives the launcher its own runtime folder
// and registry root, runs it, and reads what happened from the stand-ins' events file,
// the launcher's log and output, and the registry store.
//
// The stand-ins wait at a gate (DEMO_<ROLE>_GATE, demo/DemoCommon.h) until the test has
// seen what it needs: no child asks, crashes or exits on a timer, so the order of events
// does not depend on how fast the machine is.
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
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "KWCore/RegistryKey.h"
#include "KWCore/SharedMemoryRing.h"
#include "KWCrash/MiniDumper.h"
#include "testing/KWCrash/helpers/CommandOutput.h"
#include "KWLive/Container.h"
#include "KWLive/InstanceLock.h"
#include "hearthgate/Launcher.h"
#include "hearthgate/WatchLoop.h"
#include "platform/FirewallModel.h"
#include "platform/NamedObjects.h"
#include "testing/HttpTestPeer.h"
#include "testing/LauncherGameFolder.h"
#include "testing/TestDeadlines.h"

namespace launcher_test {
namespace {

using GameFolderTest = LauncherGameFolderTest;

// ---------------------------------------------------------------------------------
// Game mode.

TEST_F(GameFolderTest, ClientExitStopsTheServerAndCleansUp) {
  LauncherRun& run = Start_Launcher({"DEMO_CLIENT_GATE=client", "DEMO_CLIENT_EXIT=0", "MULTI"});
  // While running (the client waits at its gate): the launcher's own thread, the first
  // client's main thread (the client's process id here) and the firewall entries of
  // launcher, client and server.
  ASSERT_TRUE(Wait_For_Starts(HG_CLIENT_FILE_NAME, 1));
  const uint32_t client = Events_Of(HG_CLIENT_FILE_NAME, "start")[0].Pid;
  ASSERT_TRUE(Wait_Until([&] { return Read_Launcher_Value(HG_GAME_THREAD_VALUE) == client; }));
  EXPECT_EQ(Read_Launcher_Value(HG_LAUNCHER_THREAD_VALUE), uint32_t(run.Pid));
  for (const char* program : {"hearthgate", HG_CLIENT_FILE_NAME, HG_SERVER_FILE_NAME_G}) {
    EXPECT_TRUE(Has_Firewall_Entry(Game / program)) << program;
  }
  // The server is up before the client ends.
  ASSERT_TRUE(Wait_For_Starts(HG_SERVER_FILE_NAME_G, 1));
  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);

  const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(Exited_By_Itself(client));
  EXPECT_FALSE(Exited_By_Itself(servers[0].Pid));  // the launcher killed it
  EXPECT_EQ(kill(pid_t(servers[0].Pid), 0), -1);
  EXPECT_EQ(Read_Launcher_Value(HG_LAUNCHER_THREAD_VALUE), 0u);
  EXPECT_EQ(Read_Launcher_Value(HG_GAME_THREAD_VALUE), 0u);
  for (const char* program : {"hearthgate", HG_CLIENT_FILE_NAME, HG_SERVER_FILE_NAME_G}) {
    EXPECT_FALSE(Has_Firewall_Entry(Game / program)) << program;
  }
  const std::string log = Launcher_Log();
  EXPECT_NE(log.find("Hearthgate -- Startup"), std::string::npos) << log;
  EXPECT_NE(log.find("Hearthgate -- Launching Client"), std::string::npos);
  EXPECT_NE(log.find("Hearthgate -- Exiting"), std::string::npos);
  EXPECT_EQ(log.find("Hearthgate -- Launching Editor"), std::string::npos);
  // The children got the launcher's line and their additions.
  EXPECT_NE(Events_Of(HG_CLIENT_FILE_NAME, "start")[0].Details.find(
                "args=DEMO_CLIENT_GATE=client DEMO_CLIENT_EXIT=0 MULTI GAME_INDEX=0"),
            std::string::npos);
  EXPECT_NE(servers[0].Details.find(
                "args=DEMO_CLIENT_GATE=client DEMO_CLIENT_EXIT=0 MULTI GAME_INDEX=0 "
                "CLIENT_PORT=16000 RUN_AS_APP NO_AUTO_EXIT LAUNCH_FROM_CLIENT="),
            std::string::npos)
      << servers[0].Details;
  // The player's settings were loaded and saved with the installed mark.
  RegistryKeyClass settings;
  settings.Open_Or_Create("Software\\Kettlewick\\TarrowHosts\\Profile0\\KWLib", false, true, true);
  EXPECT_TRUE(settings.Read_Bool("Installed", false));
}

TEST_F(GameFolderTest, ArgumentsHoldingBlanksReachTheChildrenWhole) {
  LauncherRun& run = Start_Launcher(
      {"DEMO_CLIENT_GATE=client", "DEMO_CLIENT_EXIT=0", "two words", "NAME=a b", "MULTI"});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  const std::vector<DemoEvent> clients = Events_Of(HG_CLIENT_FILE_NAME, "start");
  const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(servers.size(), 1u);
  // Five arguments, then GAME_INDEX; the server's four more.
  EXPECT_NE(clients[0].Details.find("argc=6 args=DEMO_CLIENT_GATE=client DEMO_CLIENT_EXIT=0 "
                                    "\"two words\" NAME=\"a b\" MULTI GAME_INDEX=0"),
            std::string::npos)
      << clients[0].Details;
  EXPECT_NE(servers[0].Details.find("argc=10 args=DEMO_CLIENT_GATE=client DEMO_CLIENT_EXIT=0 "
                                    "\"two words\" NAME=\"a b\""),
            std::string::npos)
      << servers[0].Details;
}

TEST_F(GameFolderTest, RestartReplacesBothChildrenAndReopensTheChannels) {
  // Run 1 asks twice (the second request is written after the first was read, so the
  // launcher kills the client with it unread); run 2 asks once more through the
  // reopened channel; run 3 exits by itself. Each run goes on once both children of
  // its round have started.
  LauncherRun& run =
      Start_Launcher({"DEMO_CLIENT=restart_twice,restart,exit", "DEMO_CLIENT_GATE=client"});
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(Wait_For_Game_Children(size_t(round)));
    Open_Gate("client", round);
  }
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  const std::vector<DemoEvent> clients = Events_Of(HG_CLIENT_FILE_NAME, "start");
  const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
  // Exactly two restarts: the unread request was not replayed to the second client.
  ASSERT_EQ(clients.size(), 3u) << All_Events();
  ASSERT_EQ(servers.size(), 3u);
  const std::string log = Launcher_Log();
  EXPECT_EQ(Count(log, "Hearthgate -- Restarting Client"), 2u);
  // Every start is logged with the child's id and the time its spawn took.
  for (const DemoEvent& started : {clients[0], clients[1], clients[2], servers[2]}) {
    EXPECT_NE(log.find(started.Program + " (" + std::to_string(started.Pid) + ") started in "),
              std::string::npos)
        << log;
  }
  EXPECT_NE(clients[0].Pid, clients[1].Pid);
  EXPECT_NE(clients[1].Pid, clients[2].Pid);
  EXPECT_FALSE(Exited_By_Itself(clients[0].Pid));
  EXPECT_FALSE(Exited_By_Itself(clients[1].Pid));
  EXPECT_TRUE(Exited_By_Itself(clients[2].Pid));
  EXPECT_FALSE(Exited_By_Itself(servers[0].Pid));
  EXPECT_FALSE(Exited_By_Itself(servers[1].Pid));
  // Run 1's second request may or may not have left before the kill; either way it
  // caused no restart of its own: the second client was replaced after its own request.
  EXPECT_GE(Count(All_Events(), "send HG_CLIENT_RESTART"), 2u);
  EXPECT_TRUE(Has_Event(clients[1].Pid, "send", "HG_CLIENT_RESTART")) << All_Events();
  EXPECT_EQ(Read_Launcher_Value(HG_GAME_THREAD_VALUE), 0u);
}

TEST_F(GameFolderTest, GameThreadKeepsTheFirstClientAfterARestart) {
  LauncherRun& run = Start_Launcher({"DEMO_CLIENT=restart,exit", "DEMO_CLIENT_GATE=client"});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Game_Children(2));
  const std::vector<DemoEvent> clients = Events_Of(HG_CLIENT_FILE_NAME, "start");
  EXPECT_EQ(Read_Launcher_Value(HG_GAME_THREAD_VALUE), clients[0].Pid);
  Open_Gate("client", 2);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  EXPECT_EQ(Read_Launcher_Value(HG_GAME_THREAD_VALUE), 0u);
}

TEST_F(GameFolderTest, LaunchEditorRequestSwapsBothChildrenForTheEditor) {
  LauncherRun& run = Start_Launcher(
      {"DEMO_CLIENT=editor", "DEMO_CLIENT_GATE=client", "DEMO_EDITOR=exit", "MULTI"});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  const std::vector<DemoEvent> clients = Events_Of(HG_CLIENT_FILE_NAME, "start");
  const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
  const std::vector<DemoEvent> editors = Events_Of(HG_EDITOR_FILE_NAME, "start");
  ASSERT_EQ(clients.size(), 1u);  // no restart after the editor
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(editors.size(), 1u);
  EXPECT_FALSE(Exited_By_Itself(clients[0].Pid));
  EXPECT_FALSE(Exited_By_Itself(servers[0].Pid));
  EXPECT_TRUE(Exited_By_Itself(editors[0].Pid));
  // The editor gets the launcher's line unchanged.
  EXPECT_NE(editors[0].Details.find(
                "args=DEMO_CLIENT=editor DEMO_CLIENT_GATE=client DEMO_EDITOR=exit MULTI"),
            std::string::npos)
      << editors[0].Details;
  EXPECT_EQ(editors[0].Details.find("GAME_INDEX"), std::string::npos);
  const std::string log = Launcher_Log();
  EXPECT_NE(log.find("Hearthgate -- Launching Editor"), std::string::npos);
  EXPECT_NE(log.find("Hearthgate -- Exiting"), std::string::npos);
}

TEST_F(GameFolderTest, ServerCrashEndsTheClientAndTheLauncher) {
  // "CRASHSERVER=" (empty): the crash is reported locally and nothing is uploaded.
  LauncherRun& run =
      Start_Launcher({"DEMO_SERVER=crash", "DEMO_SERVER_GATE=server", "CRASHSERVER="});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  Open_Gate("server", 1);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  const std::vector<DemoEvent> clients = Events_Of(HG_CLIENT_FILE_NAME, "start");
  const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_FALSE(Exited_By_Itself(clients[0].Pid));
  EXPECT_EQ(kill(pid_t(clients[0].Pid), 0), -1);
  const std::string log = Launcher_Log();
  // The crash was seen under the debugger and reported: the exception report of the
  // child in the data folder, its frames as module offsets.
  EXPECT_NE(log.find("crashed: exception 0xC0000005 (signal 11)"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("\\") + HG_SERVER_FILE_NAME_G + "_"), std::string::npos);
  EXPECT_NE(log.find("_T" + std::to_string(servers[0].Pid) + ".dmp"), std::string::npos);
  EXPECT_EQ(log.find("Crash handling is not connected"), std::string::npos);
  const std::string report = Read_File(Data / "Kettlewick" / "TarrowHosts" /
                                       ("_Except_" + std::to_string(servers[0].Pid) + ".txt"));
  // The faulting thread (the main one, named after the program as far as the system
  // keeps a name) comes first, the build line after it.
  char thread_line[64];
  snprintf(thread_line, sizeof thread_line, "Exception in thread %X - InstanceServerG\n",
           unsigned(servers[0].Pid));
  EXPECT_EQ(report.rfind(thread_line + std::string("Build: ") + HG_SERVER_FILE_NAME_G + " ", 0), 0u)
      << report;
  EXPECT_NE(report.find("\nException code EXCEPTION_ACCESS_VIOLATION    "), std::string::npos);
  EXPECT_NE(report.find("\n\nStack:\n"), std::string::npos);
  // The dump beside the report, named as the log says.
  std::string dump;
  for (const auto& entry : std::filesystem::directory_iterator(Data / "Kettlewick" / "TarrowHosts")) {
    const std::string name = entry.path().filename().string();
    const std::string suffix = "_T" + std::to_string(servers[0].Pid) + ".dmp";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      dump = Read_File(entry.path());
  }
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  EXPECT_EQ(Read_Launcher_Value(HG_GAME_THREAD_VALUE), 0u);
}

// The launcher's own crash: a SIGSEGV sent to it is taken as a fault. The crash
// collector, found in the program folder, attaches while the launcher waits in its
// filter, writes the exception report and a dump of the launcher into the data folder
// once the fault repeats, and lets the signal end the launcher.
TEST_F(GameFolderTest, LauncherFaultIsCollectedAndEndsTheLauncherBySignal) {
#if defined(KW_SANITIZE) || defined(KW_TSAN)
  // ThreadSanitizer also defers a sent signal to its own safe point, so the frames the
  // test reads are not the fault's.
  GTEST_SKIP() << "fault path with frozen threads is not run under the sanitizers";
#endif
  ASSERT_EQ(system("command -v lldb >/dev/null 2>&1"), 0) << "lldb is not installed";
  Install_Program(KW_KW_CRASH_COLLECTOR_PATH, CRASH_COLLECTOR_NAME);
  LauncherRun& run = Start_Launcher({"DEMO_CLIENT_GATE=client", "CRASHSERVER="});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  // Crash handling is installed before the children start.
  ASSERT_EQ(kill(run.Pid, SIGSEGV), 0);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, 128 + SIGSEGV) << Read_File(run.Output);
  const fs::path data = Data / "Kettlewick" / "TarrowHosts";
  const std::string report = Read_File(data / ("_Except_" + std::to_string(run.Pid) + ".txt"));
  EXPECT_EQ(report.rfind("Exception in thread ", 0), 0u) << report;
  EXPECT_EQ(report.find("\nBuild: hearthgate "), report.find('\n')) << report << Read_File(run.Output);
  EXPECT_NE(report.find("\nException code EXCEPTION_ACCESS_VIOLATION    "), std::string::npos)
      << report;
  EXPECT_NE(report.find("\n\nStack:\n"), std::string::npos) << report;
  fs::path dump;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(data, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("hearthgate_") && name.ends_with(".dmp")) dump = entry.path();
  }
  ASSERT_FALSE(dump.empty()) << Read_File(run.Output);
  const std::string output = Command_Output("env -u DEBUGINFOD_URLS lldb --no-lldbinit --batch -c " +
                                            dump.string() + " -o 'thread list' -o 'bt' 2>&1");
  // The faulting thread: the handler raised the sent signal again, and the debugger walks
  // from there through the signal frame into what the thread was doing.
  EXPECT_NE(output.find("stop reason = signal SIGSEGV"), std::string::npos) << output;
  EXPECT_NE(output.find("tid = " + std::to_string(run.Pid)), std::string::npos) << output;
  const size_t raise = output.find("raise");
  const size_t signal_frame = output.find("__restore_rt", raise == std::string::npos ? 0 : raise);
  EXPECT_NE(raise, std::string::npos) << output;
  EXPECT_NE(signal_frame, std::string::npos) << output;
  EXPECT_NE(output.find("frame #3: "), std::string::npos) << output;
}

// Each fault of the fault table as the launcher's child (the server stand-in's fault
// actions): the launcher's log names the exception code and signal, the report the
// code's text, and the dump beside it is read by the debugger with the faulting thread,
// the signal and a back-trace through the function that faulted.
TEST_F(GameFolderTest, EachFaultOfTheServerIsReportedAndDumped) {
  ASSERT_EQ(system("command -v lldb >/dev/null 2>&1"), 0) << "lldb is not installed";
  struct Case {
    const char* Action;
    int Signal;
    const char* Signal_Name;
    uint32_t Code;
    const char* Text;
    const char* Function;
  };
  const Case cases[] = {
      {"null_write", SIGSEGV, "SIGSEGV", 0xC0000005, "Exception code EXCEPTION_ACCESS_VIOLATION    ",
       "Demo_Null_Write"},
      {"null_read", SIGSEGV, "SIGSEGV", 0xC0000005, "Exception code EXCEPTION_ACCESS_VIOLATION    ",
       "Demo_Null_Read"},
      {"read_only_write", SIGSEGV, "SIGSEGV", 0xC0000005,
       "Exception code EXCEPTION_ACCESS_VIOLATION    ", "Demo_Read_Only_Write"},
      {"divide", SIGFPE, "SIGFPE", 0xC0000094, "Exception code EXCEPTION_INT_DIVIDE_BY_ZERO    ",
       "Demo_Divide"},
      {"ud2", SIGILL, "SIGILL", 0xC000001D, "Exception code EXCEPTION_ILLEGAL_INSTRUCTION    ",
       "Demo_Undefined_Instruction"},
      {"int3", SIGTRAP, "SIGTRAP", 0x80000003, "Exception code EXCEPTION_BREAKPOINT    ",
       "Demo_Breakpoint"},
      {"bus", SIGBUS, "SIGBUS", 0xC0000006, "Exception code EXCEPTION_IN_PAGE_ERROR    ",
       "Demo_Bus_Error"},
      // The escaping exception ends the child by abort(): from outside it is a fatal
      // application exit (0x40000015), which the exception texts do not name.
      {"exception", SIGABRT, "SIGABRT", 0x40000015, "Exception code ?    Unrecognized exception.",
       "Demo_Throw"},
      {"abort", SIGABRT, "SIGABRT", 0x40000015, "Exception code ?    Unrecognized exception.",
       "Demo_Abort"},
      {"overflow_thread", SIGSEGV, "SIGSEGV", 0xC00000FD, "Exception code EXCEPTION_STACK_OVERFLOW    ",
       "Demo_Recurse"},
  };
  const fs::path data = Data / "Kettlewick" / "TarrowHosts";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Action);
    // Each run starts afresh: first runs of the stand-ins, no earlier reports or dumps.
    std::error_code error;
    for (const char* name : {"demo-events.log", "demo-state-RudadoZ.exe.txt",
                             "demo-state-InstanceServerG.exe.txt", "server-1"}) {
      fs::remove(Game / name, error);
    }
    fs::remove_all(data, error);
    LauncherRun& run = Start_Launcher({std::string("DEMO_SERVER=fault_") + c.Action,
                                       "DEMO_SERVER_GATE=server", "CRASHSERVER="});
    if (!Wait_For_Game_Children(1)) break;
    Open_Gate("server", 1);
    ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
    EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
    const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_TRUE(Has_Event(servers[0].Pid, "fault", c.Action)) << All_Events();
    char logged[64];
    snprintf(logged, sizeof logged, "crashed: exception 0x%08X (signal %d)", c.Code, c.Signal);
    const std::string log = Launcher_Log();
    EXPECT_NE(log.find(logged), std::string::npos) << log;
    const std::string report =
        Read_File(data / ("_Except_" + std::to_string(servers[0].Pid) + ".txt"));
    EXPECT_NE(report.find(std::string("\n") + c.Text), std::string::npos) << report;
    fs::path dump;
    for (const auto& entry : fs::directory_iterator(data, error)) {
      if (entry.path().extension() == ".dmp") dump = entry.path();
    }
    ASSERT_FALSE(dump.empty()) << log;
    const std::string name = dump.stem().string();
    const std::string thread = name.substr(name.rfind("_T") + 2);
    const std::string output = Command_Output("env -u DEBUGINFOD_URLS lldb --no-lldbinit --batch -c " +
                                              dump.string() + " -o 'thread list' -o 'bt 40' 2>&1");
    const size_t listed = output.find(": tid = " + thread + ",");
    const size_t line = output.rfind('\n', listed);
    EXPECT_TRUE(listed != std::string::npos && line != std::string::npos &&
                output.compare(line + 1, 9, "* thread ") == 0)
        << output;
    EXPECT_NE(output.find(std::string("stop reason = signal ") + c.Signal_Name), std::string::npos)
        << output;
    EXPECT_NE(output.find(c.Function), std::string::npos) << output;
  }
}

// The server's threads fault at once (demo/DemoCommon.h, null_write_threads): one crash
// of one process, so one "crashed" line, one report, one dump, named after the thread
// the report names, and one upload, sent to a peer of the test. The peer answers "-1"
// once the files have been read: with skip-packaging on (the launcher's default) the
// reporter then deletes them, and none stays once the launcher has exited.
// A scenario run: whether the other threads' faults reach the launcher before or after
// the first one's answer is the machine's choice, so this run may pass without the
// one-branch rule. The order that needs the rule is made by hand, every time, in
// DebugProcessLauncherTest.FaultsAfterTheCrashOfTheirProcessRunNoBranch (and with real
// threads in DebugProcessLauncherTest.ThreadsFaultingTogetherAreOneCrash).
TEST_F(GameFolderTest, ThreadsFaultingAtOnceAreOneCrash) {
  kw_test::PeerTempFolder peer_folder("kw-e2e-crash-peer");
  kw_test::HttpTestPeer peer;
  ASSERT_TRUE(peer.Start(peer_folder.Path + "/record",
                         "{\"/ZADEROCrashUpload/Client\": [\"!hold -1\\r\\n\"]}"));
  const std::string address = "http://127.0.0.1:" + std::to_string(peer.Port) + "/";
  LauncherRun& run = Start_Launcher({"DEMO_SERVER=fault_null_write_threads",
                                     "DEMO_SERVER_GATE=server", "CRASHSERVER=" + address});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  Open_Gate("server", 1);
  // The report and the dump are written before the upload starts.
  ASSERT_TRUE(Wait_Until([&] { return peer.Requests().size() == 1; })) << Launcher_Log();
  const fs::path data = Data / "Kettlewick" / "TarrowHosts";
  const auto crash_files = [&] {
    std::vector<std::string> reports;
    std::vector<std::string> dumps;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("_Except_")) reports.push_back(name);
      if (name.ends_with(".dmp")) dumps.push_back(name);
    }
    return std::make_pair(reports, dumps);
  };
  const auto [reports, dumps] = crash_files();
  const std::string report = reports.size() == 1 ? Read_File(data / reports[0]) : std::string();
  const std::string dump = dumps.size() == 1 ? Read_File(data / dumps[0]) : std::string();
  peer.Release();
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_TRUE(Has_Event(servers[0].Pid, "fault", "null_write_threads")) << All_Events();
  const std::string log = Launcher_Log();
  EXPECT_EQ(Count(log, "crashed: exception 0xC0000005 (signal 11)"), 1u) << log;
  // A report or dump that could not be written says why in the log.
  EXPECT_EQ(Count(log, " not written: "), 0u) << log;
  ASSERT_EQ(reports.size(), 1u) << log;
  EXPECT_EQ(reports[0], "_Except_" + std::to_string(servers[0].Pid) + ".txt");
  ASSERT_EQ(dumps.size(), 1u) << log;
  // The report's thread is the dump's, one of the faulting threads (not the main one).
  const std::string dump_thread = dumps[0].substr(dumps[0].rfind("_T") + 2);
  const uint32_t thread_id = uint32_t(std::stoul(dump_thread));
  EXPECT_NE(thread_id, servers[0].Pid);
  char thread_line[64];
  snprintf(thread_line, sizeof thread_line, "Exception in thread %X - ", unsigned(thread_id));
  EXPECT_EQ(report.rfind(thread_line, 0), 0u) << report;
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  size_t upload_requests = 0;
  for (const kw_test::HttpTestPeer::Request& request : peer.Requests()) {
    if (request.Head.find("/ZADEROCrashUpload/Client") != std::string::npos) ++upload_requests;
  }
  EXPECT_EQ(upload_requests, 1u);
  const auto [reports_left, dumps_left] = crash_files();
  EXPECT_TRUE(reports_left.empty() && dumps_left.empty()) << log;
  peer.Stop();
}

// The server crashes and the crash service holds its answer to the upload: a restart
// the client asks meanwhile ends the client and starts the new client and server while
// the upload still waits; the upload ends once the service answers, and the launcher
// exits after it.
TEST_F(GameFolderTest, ARestartDuringTheServersCrashUploadStartsTheNewChildrenAtOnce) {
  kw_test::PeerTempFolder peer_folder("kw-e2e-held-upload-peer");
  kw_test::HttpTestPeer peer;
  ASSERT_TRUE(peer.Start(peer_folder.Path + "/record",
                         "{\"/ZADEROCrashUpload/Client\": [\"!hold -1\\r\\n\"]}"));
  const std::string address = "http://127.0.0.1:" + std::to_string(peer.Port) + "/";
  LauncherRun& run = Start_Launcher({"DEMO_SERVER=fault_null_write,none", "DEMO_SERVER_GATE=server",
                                     "DEMO_CLIENT=restart,exit", "DEMO_CLIENT_ACTION_GATE=act",
                                     "CRASHSERVER=" + address});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  ASSERT_TRUE(Wait_For_Client_At_Action_Gate()) << All_Events();
  Open_Gate("server", 1);
  // The upload has reached the service, which holds its answer.
  ASSERT_TRUE(Wait_Until([&] { return peer.Requests().size() == 1; })) << Launcher_Log();
  Open_Gate("act", 1);
  ASSERT_TRUE(Wait_For_Game_Children(2)) << Launcher_Log();
  // The new children did not wait for the held upload: it is still open when they are
  // there. A restart that waits for the upload gets its children only once the upload
  // gives up on the silent service (30 s), which says so first.
  {
    const std::string log = Launcher_Log();
    ASSERT_EQ(log.find("Unable to complete sending of error report"), std::string::npos)
        << "the new children came only after the upload gave up:\n" << log;
    EXPECT_EQ(log.find("Nothing to do"), std::string::npos) << log;
  }
  EXPECT_EQ(peer.Requests().size(), 1u);
  peer.Release();
  Open_Gate("server", 2);
  Open_Gate("act", 2);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  const std::string log = Launcher_Log();
  EXPECT_EQ(Count(log, "Hearthgate -- Restarting Client"), 1u) << log;
  EXPECT_EQ(Count(log, "crashed: exception"), 1u) << log;
  // The upload ran to its end (the service wanted nothing) before the launcher exited.
  EXPECT_LT(log.find("Nothing to do"), log.find("Hearthgate -- Exiting")) << log;
  peer.Stop();
}

// The data folder (crash reports and dumps) on a small disk that is full: a tmpfs
// mounted over it in a mount namespace of the launcher's own (`unshare -Urm`), filled to
// a number of bytes free, while the game folder and the launcher's log stay on the
// ordinary disk. The client faults; whatever did not fit is said in the log (which file,
// and why), no report is left that passes for a whole one, a dump not written is not
// named as written, and the launcher ends its run as on any client crash (exit 0). On a
// disk with room both files are written whole. tmpfs counts its space in pages, so a
// number of bytes free below a page leaves no room for a new file.
TEST_F(GameFolderTest, ACrashOnAFullDataDiskSaysWhatWasNotWritten) {
  const char* unshare = "/usr/bin/unshare";
  {
    // The namespace and the mount this test needs; a machine that does not allow them
    // (an unprivileged container, say) skips the test and says why.
    const std::string probe = std::string(unshare) +
                              " -Urm /bin/sh -c 'mount -t tmpfs -o size=4k tmpfs \"$0\"' " +
                              Data.string() + " >/dev/null 2>&1";
    if (access(unshare, X_OK) != 0) GTEST_SKIP() << unshare << " is not there";
    const int status = std::system(probe.c_str());
    if (status != 0) {
      GTEST_SKIP() << "no private mount namespace with a tmpfs here (" << probe
                   << ": status " << status << ")";
    }
  }
  // Mounts the tmpfs over the data folder (16 MiB; 1 GiB for "room", which the
  // sanitizers' larger dumps need; it takes memory only as it is written), fills it to
  // $2 bytes free ("room": not filled), runs the launcher, then copies the crash folder out (the mount ends with
  // the namespace) and ends with the launcher's status.
  const std::string script =
      "data=$1; free=$2; out=$3; shift 3; "
      "size=16m; [ \"$free\" = room ] && size=1g; "
      "mount -t tmpfs -o size=$size tmpfs \"$data\" || exit 100; "
      "mkdir -p \"$data/Kettlewick/TarrowHosts\" || exit 101; "
      "if [ \"$free\" != room ]; then "
      "  avail=$(df -B1 --output=avail \"$data\" | tail -n 1); "
      "  head -c $((avail - free)) /dev/zero >\"$data/filler\" 2>/dev/null; "
      "fi; "
      "df -B1 --output=avail \"$data\" | tail -n 1 >\"$out/free-bytes\"; "
      "\"$@\"; status=$?; "
      "cp -a \"$data/Kettlewick\" \"$out/\"; "
      "exit $status";
  struct Row {
    const char* Name;
    std::optional<size_t> Free;  // none: room
  };
  // The room row comes first: it gives the report's length for the row one byte short.
  size_t report_length = 0;
  std::vector<Row> rows = {{"room", std::nullopt}, {"nothing free", 0}, {"a page free", 4096}};
  std::vector<std::string> figures;
  for (size_t index = 0; index < 4; ++index) {
    if (index == 3) {
      ASSERT_GT(report_length, 0u);
      rows.push_back({"the report's length - 1 free", report_length - 1});
    }
    const Row& row = rows[index];
    SCOPED_TRACE(row.Name);
    std::error_code ignored;
    for (const char* name : {"demo-events.log", "Hearthgate_0.log", "client-1"}) {
      fs::remove(Game / name, ignored);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(Game)) {
      if (entry.path().filename().string().starts_with("demo-state-")) fs::remove(entry.path());
    }
    const fs::path out = Root / ("row-" + std::to_string(index));
    fs::create_directories(out);
    Launch_Wrapper = {unshare, "-Urm", "/bin/sh", "-c", script, "sh", Data.string(),
                      row.Free ? std::to_string(*row.Free) : std::string("room"), out.string()};
    LauncherRun& run = Start_Launcher({"GAMEINDEX=0", "CRASHSERVER=", "DEMO_CLIENT=fault_null_write",
                                       "DEMO_CLIENT_GATE=client", "DEMO_SERVER=none"});
    ASSERT_TRUE(Wait_For_Game_Children(1)) << Read_File(run.Output) << Launcher_Log();
    const uint32_t client = Events_Of(HG_CLIENT_FILE_NAME, "start").at(0).Pid;
    Open_Gate("client", 1);
    // The launcher's end comes after the crash's handling and the copy of its folder.
    ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output) << Launcher_Log();
    EXPECT_EQ(run.Exit_Code, HG_EXIT_OK) << Read_File(run.Output);
    const std::string log = Launcher_Log();
    EXPECT_NE(log.find("Hearthgate -- Exiting"), std::string::npos) << log;
    ASSERT_EQ(Count(log, "crashed: exception"), 1u) << log;
    // The crash line names the dump to come; what follows says whether it was written.
    const size_t named_at = log.find(", dump ", log.find("crashed: exception"));
    ASSERT_NE(named_at, std::string::npos) << log;
    const std::string dump_name = log.substr(named_at + 7, log.find('\n', named_at) - named_at - 7);
    const fs::path crash_folder = out / "Kettlewick" / "TarrowHosts";
    const fs::path report = crash_folder / ("_Except_" + std::to_string(client) + ".txt");
    // The dump's name is written with the system's separator text ('\\').
    const std::string dump_file_name = dump_name.substr(dump_name.find_last_of("\\/") + 1);
    const bool report_there = fs::exists(report);
    const bool dump_there = fs::exists(crash_folder / dump_file_name);
    const bool report_said = log.find("exception report not written: " + (Data / "Kettlewick" /
                                      "TarrowHosts" / report.filename()).string() + ": ") !=
                             std::string::npos;
    const bool dump_said = log.find("dump " + dump_name + " not written: ") != std::string::npos;
    const std::string text = report_there ? Read_File(report) : std::string();
    // A report left is whole: its stack and the line end after its last frame.
    if (report_there) {
      EXPECT_NE(text.find("\n\nStack:\n"), std::string::npos) << text;
      EXPECT_EQ(text.back(), '\n');
    }
    EXPECT_NE(report_there, report_said) << log;
    EXPECT_NE(dump_there, dump_said) << log;
    if (dump_there) {
      EXPECT_EQ(Read_File(crash_folder / dump_file_name).substr(0, 4), "MDMP");
    }
    if (!row.Free) {
      EXPECT_TRUE(report_there && dump_there) << log;
      report_length = text.size();
    } else if (*row.Free == 0) {
      EXPECT_FALSE(report_there || dump_there) << log;
    } else {
      EXPECT_FALSE(dump_there) << log;
    }
    if (report_said) {
      EXPECT_NE(log.find("No space left on device", log.find("exception report not written")),
                std::string::npos) << log;
    }
    std::string free_bytes = Read_File(out / "free-bytes");
    free_bytes = free_bytes.substr(free_bytes.find_first_not_of(' '));
    free_bytes = free_bytes.substr(0, free_bytes.find('\n'));
    std::ostringstream figure;
    figure << row.Name << ": " << free_bytes << " bytes free; report " << (report_there ? std::to_string(text.size()) + " bytes, whole" : "absent")
           << (report_said ? " (said)" : "") << "; dump "
           << (dump_there ? std::to_string(fs::file_size(crash_folder / dump_file_name)) + " bytes" : "absent")
           << (dump_said ? " (said)" : "");
    figures.push_back(figure.str());
  }
  for (const std::string& figure : figures) std::cout << figure << "\n";
}

// A game folder without the client program: the client cannot start, which ends the
// watch loop at once while the server is still being started. The stop asked then ends
// the server as soon as it exists, and the launcher exits. Several runs, as the server's
// start and the stop meet at a different point each time.
// A scenario run: the stop may come after the server's start (then no rule is needed),
// so runs can pass without the kept stop. The stop asked while the start is held in its
// window is made every time in DebugProcessLauncherTest.StopAskedDuringTheStartEndsTheChild.
TEST_F(GameFolderTest, AMissingClientStopsTheServerAndTheLauncherExits) {
  fs::remove(Game / HG_CLIENT_FILE_NAME);
  constexpr int RUNS = 5;
  for (int round = 0; round < RUNS; ++round) {
    SCOPED_TRACE(round);
    std::error_code error;
    fs::remove(Game / "Hearthgate_0.log", error);
    LauncherRun& run = Start_Launcher({"CRASHSERVER="});
    ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output) << Launcher_Log();
    EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
    const std::string log = Launcher_Log();
    EXPECT_NE(log.find(std::string("Could not start ") + HG_CLIENT_FILE_NAME), std::string::npos)
        << log;
    const size_t server = log.find(std::string("-- ") + HG_SERVER_FILE_NAME_G + " (");
    ASSERT_NE(server, std::string::npos) << log;
    EXPECT_NE(log.find(") ended by signal 9", server), std::string::npos) << log;
    EXPECT_NE(log.find("Hearthgate -- Exiting"), std::string::npos) << log;
  }
}

TEST_F(GameFolderTest, ChildHandlingItsOwnFaultIsNotACrash) {
  LauncherRun& run = Start_Launcher(
      {"DEMO_SERVER=segv_handled", "DEMO_CLIENT_GATE=client", "DEMO_CLIENT_EXIT=0"});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  const uint32_t server = Events_Of(HG_SERVER_FILE_NAME_G, "start")[0].Pid;
  // The client ends only once the server has faulted and recovered under the debugger.
  ASSERT_TRUE(Wait_Until([&] { return Has_Event(server, "segv_handled", "recovered"); }))
      << All_Events();
  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
  ASSERT_EQ(servers.size(), 1u);
  const std::vector<DemoEvent> clients = Events_Of(HG_CLIENT_FILE_NAME, "start");
  ASSERT_EQ(clients.size(), 1u);
  // The client ran to its own end; the server ran on until the launcher stopped it.
  EXPECT_TRUE(Exited_By_Itself(clients[0].Pid));
  EXPECT_FALSE(Exited_By_Itself(servers[0].Pid));
  const std::string log = Launcher_Log();
  EXPECT_EQ(log.find("crashed: exception"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(HG_SERVER_FILE_NAME_G) + " (" + std::to_string(servers[0].Pid) +
                     ") ended by signal 9"),
            std::string::npos)
      << log;
}

TEST_F(GameFolderTest, NoEventHandlerChildrenAreOnlyPolled) {
  LauncherRun& run =
      Start_Launcher({"NO_EVENT_HANDLER", "DEMO_SERVER=crash", "DEMO_SERVER_GATE=server"});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  Open_Gate("server", 1);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
  const std::vector<DemoEvent> clients = Events_Of(HG_CLIENT_FILE_NAME, "start");
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_FALSE(Exited_By_Itself(clients[0].Pid));
  const std::string log = Launcher_Log();
  // No crash branch: the server's end was noticed by polling its status.
  EXPECT_EQ(log.find("crashed: exception"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(HG_SERVER_FILE_NAME_G) + " (" + std::to_string(servers[0].Pid) +
                     ") ended by signal 11"),
            std::string::npos)
      << log;
}

TEST_F(GameFolderTest, PolledChildrenEndByThemselvesWithCodeZero) {
  // Children that are only polled are not traced, so the sanitizers check each at its own
  // exit (a leak makes the code non-zero and leaves a report, which TearDown fails on).
  struct Case {
    std::vector<std::string> Arguments;
    const char* Program;
  };
  const Case cases[] = {
      {{"NO_EVENT_HANDLER", "DEMO_CLIENT_EXIT=1000"}, HG_CLIENT_FILE_NAME},
      {{"NO_EVENT_HANDLER", "DEMO_SERVER=exit@1000"}, HG_SERVER_FILE_NAME_G},
      {{"NO_EVENT_HANDLER", "RUN_EDITOR", "DEMO_EDITOR=exit@500"}, HG_EDITOR_FILE_NAME},
  };
  for (const Case& c : cases) {
    // Each run starts the stand-ins' script and event records afresh.
    for (const fs::directory_entry& entry : fs::directory_iterator(Game)) {
      if (entry.path().filename().string().starts_with("demo-")) fs::remove(entry.path());
    }
    EXPECT_EQ(Run_Launcher(c.Arguments), HG_EXIT_OK) << c.Program;
    const std::vector<DemoEvent> starts = Events_Of(c.Program, "start");
    ASSERT_EQ(starts.size(), 1u) << c.Program;
    EXPECT_TRUE(Exited_By_Itself(starts[0].Pid)) << c.Program;
    const std::string log = Launcher_Log();
    EXPECT_NE(log.find(std::string(c.Program) + " (" + std::to_string(starts[0].Pid) +
                       ") exited with code 0"),
              std::string::npos)
        << log;
  }
}

TEST_F(GameFolderTest, GameIndexOptionReachesTheChildrenWhileLogIdKeepsTheLock) {
  LauncherRun& run =
      Start_Launcher({"GAMEINDEX=5", "DEMO_CLIENT_GATE=client", "DEMO_CLIENT_EXIT=0"});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  const std::vector<DemoEvent> clients = Events_Of(HG_CLIENT_FILE_NAME, "start");
  const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_NE(clients[0].Details.find("GAME_INDEX=5"), std::string::npos);
  EXPECT_NE(servers[0].Details.find("GAME_INDEX=5 CLIENT_PORT=16050"), std::string::npos);
  EXPECT_EQ(Count(All_Events(), "open MireHGClient5"), 1u);
  // "LogID" names the log file: the lock's index, 0.
  EXPECT_NE(Launcher_Log(0).find("Hearthgate -- Exiting"), std::string::npos);
  EXPECT_FALSE(fs::exists(Game / "Hearthgate_5.log"));
}

// ---------------------------------------------------------------------------------
// Editor mode.

TEST_F(GameFolderTest, RunEditorStartsOnlyTheEditor) {
  LauncherRun& run =
      Start_Launcher({"RUN_EDITOR", "DEMO_EDITOR=exit", "DEMO_EDITOR_GATE=editor"});
  ASSERT_TRUE(Wait_For_Starts(HG_EDITOR_FILE_NAME, 1));
  EXPECT_EQ(Read_Launcher_Value(HG_LAUNCHER_THREAD_VALUE), uint32_t(run.Pid));
  Open_Gate("editor", 1);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  EXPECT_TRUE(Events_Of(HG_CLIENT_FILE_NAME, "start").empty());
  EXPECT_TRUE(Events_Of(HG_SERVER_FILE_NAME_G, "start").empty());
  EXPECT_EQ(Read_Launcher_Value(HG_LAUNCHER_THREAD_VALUE), 0u);
  EXPECT_FALSE(Read_Launcher_Value(HG_GAME_THREAD_VALUE).has_value());
  const std::string log = Launcher_Log();
  EXPECT_NE(log.find("Hearthgate -- Launching Editor"), std::string::npos);
  EXPECT_EQ(log.find("Hearthgate -- Launching Client"), std::string::npos);
}

// ---------------------------------------------------------------------------------
// The client channel serves only the launched client.

TEST_F(GameFolderTest, RequestFromAForeignProcessIsIgnored) {
  // Run 1 asks for its restart once the foreign copy is done; run 2 exits by itself.
  LauncherRun& run = Start_Launcher({"DEMO_CLIENT=restart,exit", "DEMO_CLIENT_GATE=client"});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  // The launcher opens the client channel once it knows the client's process id; the
  // client waits at its gate, so the launcher takes the first role. Its hello in the
  // ring it writes marks the end of its opening.
  const fs::path launcher_ring = Runtime_Object("MireHGClient0_DOWN", ".shm");
  ASSERT_TRUE(Wait_For_Ring_Bytes(launcher_ring)) << launcher_ring;

  // A client copy started by hand from another folder opens the channel in the second
  // role and asks for a restart right after its hello. The launcher is held stopped
  // meanwhile, so that it reads the hello and the request together. (The check rests
  // on the hello: once the launcher has reopened the channel, bytes carry no sender,
  // so a foreign process that keeps writing after that is not told apart.)
  const fs::path foreign = Root / "foreign";
  fs::create_directories(foreign);
  Install_Program(KW_KW_DEMO_CLIENT_PATH, HG_CLIENT_FILE_NAME, foreign);
  std::vector<std::string> arguments = {(foreign / HG_CLIENT_FILE_NAME).string(), "GAME_INDEX=0",
                                        "DEMO_CLIENT=restart", "DEMO_CLIENT_EXIT=0"};
  std::vector<char*> argv;
  for (std::string& text : arguments) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = Environment();
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, foreign.c_str());
  const fs::path foreign_output = Root / "foreign.out";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, foreign_output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(kill(run.Pid, SIGSTOP), 0);
  pid_t foreign_pid = 0;
  const int spawned =
      posix_spawn(&foreign_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int foreign_status = 0;
  const bool foreign_ended = spawned == 0 && Wait_Until([&] {
    return waitpid(foreign_pid, &foreign_status, WNOHANG) == foreign_pid;
  });
  if (spawned == 0 && !foreign_ended) {
    kill(foreign_pid, SIGKILL);
    waitpid(foreign_pid, nullptr, 0);
  }
  kill(run.Pid, SIGCONT);
  ASSERT_EQ(spawned, 0);
  ASSERT_TRUE(foreign_ended) << Read_File(foreign_output);
  EXPECT_TRUE(WIFEXITED(foreign_status) && WEXITSTATUS(foreign_status) == 0)
      << "status 0x" << std::hex << foreign_status << "\n" << Read_File(foreign_output);
  const std::string foreign_events = Read_File(foreign / "demo-events.log");
  EXPECT_NE(foreign_events.find("open MireHGClient0"), std::string::npos) << foreign_events;
  EXPECT_NE(foreign_events.find("send HG_CLIENT_RESTART"), std::string::npos) << foreign_events;

  // The foreign hello made the IPC system close the channel with the request unread;
  // the launcher reopens it.
  ASSERT_TRUE(Wait_Until([&] {
    return Launcher_Log().find("client channel was closed by the IPC system") != std::string::npos;
  })) << Launcher_Log();
  // The foreign request changed nothing: still the first client.
  EXPECT_EQ(Count(Launcher_Log(), "Hearthgate -- Restarting Client"), 0u);
  EXPECT_EQ(Events_Of(HG_CLIENT_FILE_NAME, "start").size(), 1u);

  // The launched client's own request through the reopened channel: one restart.
  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Game_Children(2));
  Open_Gate("client", 2);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  EXPECT_EQ(Events_Of(HG_CLIENT_FILE_NAME, "start").size(), 2u) << All_Events();
  EXPECT_EQ(Count(Launcher_Log(), "Hearthgate -- Restarting Client"), 1u);
}

// ---------------------------------------------------------------------------------
// Hostile files and bytes in the runtime folder.

TEST_F(GameFolderTest, RefusedRingFilesAreReportedOnceAndTheClientIsServed) {
  // Left before the launcher starts: the client's ring and mutex as a peer under umask
  // 022 makes them, nobody holding them; in place of the server's first ring a file of
  // another user (as root) or a FIFO.
  fs::create_directories(Runtime_Objects);
  fs::permissions(Runtime_Objects, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path client_ring = Runtime_Object("MireHGClient0_UP", ".shm");
  const fs::path client_mutex = Runtime_Object("MireHGClient0_UP_IPCMutex", ".mutex");
  Write_File(client_ring, std::string(0x2000 + 24, '\0'));
  Write_File(client_mutex, std::string(1, '\0'));
  for (const fs::path& file : {client_ring, client_mutex}) {
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  }
  const fs::path server_ring = Runtime_Object("MireHGServer0_UP", ".shm");
  const bool as_root = geteuid() == 0;
  if (as_root) {
    Write_File(server_ring, std::string(0x2000 + 24, '\0'));
    ASSERT_EQ(chown(server_ring.c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(mkfifo(server_ring.c_str(), 0600), 0);
  }

  // Run 1 asks for a restart, run 2 ends by itself.
  LauncherRun& run = Start_Launcher({"DEMO_CLIENT=restart,exit", "DEMO_CLIENT_GATE=client"});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Game_Children(2)) << Launcher_Log();
  Open_Gate("client", 2);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);

  const std::string log = Launcher_Log();
  EXPECT_EQ(Count(log, "Hearthgate -- Restarting Client"), 1u) << log;
  const uint32_t first_client = Events_Of(HG_CLIENT_FILE_NAME, "start")[0].Pid;
  EXPECT_NE(log.find("Client " + std::to_string(first_client) + " connected on MireHGClient0"),
            std::string::npos)
      << log;
  // Tried on every tick, across the restart: said once, with the reason.
  EXPECT_EQ(Count(log, "cannot be opened"), 1u) << log;
  const std::string reason = as_root ? ": owned by user 65534, not by this user (0); left alone"
                                     : ": not a regular file; left alone";
  EXPECT_NE(log.find("HearthgateIPCMessageHandler -- channel MireHGServer0 cannot be opened: " +
                     server_ring.string() + reason),
            std::string::npos)
      << log;
  struct stat info;
  ASSERT_EQ(lstat(server_ring.c_str(), &info), 0) << "left alone";
  if (as_root) {
    EXPECT_EQ(info.st_uid, 65534u);
  }
}

TEST_F(GameFolderTest, AHeaderWhoseBodyNeverComesIsClosedAfterFiveSecondsAndTheClientIsServed) {
  // The client opens its channel after the launcher (so it writes "_UP"), says it is
  // active, and asks for its restart only when the test opens its action gate.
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
  // The launcher writes nothing more to the client until it reopens the channel, which
  // it begins with a hello of its own.
  const uint32_t hello_written = Ring_Write_Offset(launcher_ring);
  ASSERT_NE(hello_written, 0u);

  // A third process (this one) writes a header announcing 65,535 body bytes, and stops.
  MsgStreamClass bytes;
  ContainerHeaderClass header;
  header.Set_Body_Length(65535);
  ASSERT_TRUE(header.Write(bytes).ok());
  std::vector<uint8_t> data(bytes.Get_Size());
  bytes.Read(data.data(), uint32_t(data.size()));
  {
    SharedMemoryRingStruct ring;
    bool opened = false;
    {
      const RuntimeFolderScope launcher_runtime(Runtime);
      opened = Open_Shared_Memory_Ring("MireHGClient0_UP", ring, 0x2000);
    }
    ASSERT_TRUE(opened);
    ASSERT_EQ(Write_Shared_Memory_Ring_Unlocked(ring, data.data(), uint32_t(data.size())),
              data.size());
  }
  const auto written = std::chrono::steady_clock::now();
  const std::string closed = "IPCSystemClass -- channel MireHGClient0 closed: container body "
                             "incomplete for the time-out";
  ASSERT_TRUE(Wait_Until([&] { return Launcher_Log().find(closed) != std::string::npos; }))
      << Launcher_Log();
  // The real time-out: the launcher can start counting only once it has the bytes.
  EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::seconds(5));

  // The close line comes before the launcher empties the ring; what the client wrote
  // before then is dropped with the header. The client's request, sent once the
  // launcher's new hello is in its ring, is served: one restart.
  ASSERT_TRUE(Wait_Until([&] { return Ring_Write_Offset(launcher_ring) != hello_written; }))
      << Launcher_Log();
  Open_Gate("act", 1);
  ASSERT_TRUE(Wait_For_Game_Children(2)) << Launcher_Log();
  Open_Gate("client", 2);
  Open_Gate("act", 2);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  const std::string log = Launcher_Log();
  EXPECT_EQ(Count(log, "Hearthgate -- Restarting Client"), 1u) << log;
  EXPECT_EQ(Count(log, closed), 1u) << log;
  EXPECT_NE(log.find("client channel was closed by the IPC system"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------------
// Start-up checks refuse before anything is registered.

TEST_F(GameFolderTest, StartupChecksRefuseWithTheirMessagesAndExitCode2) {
  struct Case {
    const char* Variable;
    const char* Value;
    const char* Caption;
    const char* Text;
  };
  const fs::path kernel_line = Root / "cmdline";
  Write_File(kernel_line, "BOOT_IMAGE=/vmlinuz root=/dev/vda ro single\n");
  const Case cases[] = {
      {"KW_GRAPHICS_LOADER", "libkw-missing-graphics-loader.so.1", "Direct3D 11 Required",
       "Direct3D 11 not found!\n\nDo you wish to launch Windows Update?"},
      {"KW_KERNEL_CMDLINE_FILE", kernel_line.c_str(), "Safe Mode Detected!",
       "Safe Mode detected!\n\nPlease boot the computer normally in order to run this "
       "application."},
  };
  for (const Case& c : cases) {
    for (const char* answer : {"NO", "YES"}) {
      Extra_Environment = {{c.Variable, c.Value}, {"KW_DIALOG_ANSWER", answer}};
      LauncherRun& run = Start_Launcher({"DEMO_CLIENT_EXIT=500"});
      ASSERT_TRUE(Wait_For_Launcher(run));
      EXPECT_EQ(run.Exit_Code, HG_EXIT_CHECK_REFUSED) << c.Caption;
      const std::string output = Read_File(run.Output);
      EXPECT_NE(output.find(c.Caption), std::string::npos) << output;
      EXPECT_NE(output.find(c.Text), std::string::npos) << output;
      // Nothing started, nothing registered.
      EXPECT_FALSE(fs::exists(Game / "demo-events.log"));
      EXPECT_FALSE(Read_Launcher_Value(HG_LAUNCHER_THREAD_VALUE).has_value());
      for (const char* program : {"hearthgate", HG_CLIENT_FILE_NAME, HG_SERVER_FILE_NAME_G}) {
        EXPECT_FALSE(Has_Firewall_Entry(Game / program)) << program;
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// Two launchers on one machine.

TEST_F(GameFolderTest, TwoLaunchersTakeIndexesZeroAndOne) {
  // Both run in one game folder: the first launcher's client is run 1 of the client.
  LauncherRun& first = Start_Launcher({"DEMO_CLIENT_GATE=client", "DEMO_CLIENT_EXIT=0"});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  LauncherRun& second = Start_Launcher({"DEMO_CLIENT_GATE=client", "DEMO_CLIENT_EXIT=0"});
  ASSERT_TRUE(Wait_For_Game_Children(2));
  const std::vector<DemoEvent> clients = Events_Of(HG_CLIENT_FILE_NAME, "start");
  EXPECT_NE(clients[0].Details.find("GAME_INDEX=0"), std::string::npos);
  EXPECT_NE(clients[1].Details.find("GAME_INDEX=1"), std::string::npos);
  // Both share the firewall entries (keyed by image path): the first to exit removes
  // them while the second still runs (its client waits at its gate).
  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Launcher(first)) << Read_File(first.Output);
  EXPECT_EQ(first.Exit_Code, HG_EXIT_OK);
  EXPECT_EQ(waitpid(second.Pid, nullptr, WNOHANG), 0);
  for (const char* program : {"hearthgate", HG_CLIENT_FILE_NAME, HG_SERVER_FILE_NAME_G}) {
    EXPECT_FALSE(Has_Firewall_Entry(Game / program)) << program;
  }
  Open_Gate("client", 2);
  ASSERT_TRUE(Wait_For_Launcher(second)) << Read_File(second.Output);
  EXPECT_EQ(second.Exit_Code, HG_EXIT_OK);
  EXPECT_NE(Launcher_Log(0).find("Hearthgate -- Exiting"), std::string::npos);
  EXPECT_NE(Launcher_Log(1).find("Hearthgate -- Exiting"), std::string::npos);
  const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
  ASSERT_EQ(servers.size(), 2u);
  size_t port_16010 = 0;
  for (const DemoEvent& server : servers) {
    port_16010 += server.Details.find("CLIENT_PORT=16010") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(port_16010, 1u);
}

// ---------------------------------------------------------------------------------
// Options, arguments, descriptors and folders as people really start the launcher.

// The arguments a stand-in recorded in its "argv" event (escaped: \xNN, \e empty).
std::vector<std::string> Decode_Arguments(const std::string& details) {
  std::vector<std::string> out;
  std::istringstream words(details);
  std::string word;
  while (std::getline(words, word, ' ')) {
    std::string argument;
    for (size_t at = 0; at < word.size(); ++at) {
      if (word[at] == '\\' && word.compare(at, 2, "\\e") == 0) {
        ++at;
      } else if (word[at] == '\\' && at + 3 < word.size() && word[at + 1] == 'x') {
        argument += char(std::stoi(word.substr(at + 2, 2), nullptr, 16));
        at += 3;
      } else {
        argument += word[at];
      }
    }
    out.push_back(argument);
  }
  return out;
}

TEST_F(GameFolderTest, GameIndexWhoseClientPortIsNoPortIsRefusedBeforeAnythingStarts) {
  struct Case {
    const char* Value;
    bool Starts;
    const char* Port;
  };
  // The refused first: nothing they leave may come from an earlier run.
  const Case cases[] = {
      {"4954", false, nullptr},             {"-1600", false, nullptr},
      {"214748365", false, nullptr},        {"-2147483648", false, nullptr},
      {"4953", true, "CLIENT_PORT=65530"},  {"-1", true, "CLIENT_PORT=15990"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    std::error_code error;
    for (const char* name : {"demo-events.log", "demo-state-RudadoZ.exe.txt",
                             "demo-state-InstanceServerG.exe.txt", "client-1",
                             "Hearthgate_0.log"}) {
      fs::remove(Game / name, error);
    }
    const std::string option = std::string("GAMEINDEX=") + c.Value;
    LauncherRun& run = Start_Launcher({option, "DEMO_CLIENT_GATE=client", "DEMO_CLIENT_EXIT=0"});
    if (c.Starts) {
      ASSERT_TRUE(Wait_For_Game_Children(1));
      Open_Gate("client", 1);
      ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
      EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
      const std::vector<DemoEvent> servers = Events_Of(HG_SERVER_FILE_NAME_G, "start");
      ASSERT_EQ(servers.size(), 1u);
      EXPECT_NE(servers[0].Details.find(std::string("GAME_INDEX=") + c.Value + " " + c.Port),
                std::string::npos)
          << servers[0].Details;
      continue;
    }
    ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
    EXPECT_EQ(run.Exit_Code, HG_EXIT_CHECK_REFUSED) << Read_File(run.Output);
    const std::string log = Launcher_Log();
    EXPECT_EQ(Count(log, "Hearthgate -- Not started: " + option +
                             " gives no valid client port (16000 + 10 * index must be 1-65535)"),
              1u)
        << log;
    EXPECT_EQ(log.find("Hearthgate -- Launching Client"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(Game / "demo-events.log"));
    EXPECT_FALSE(Read_Launcher_Value(HG_LAUNCHER_THREAD_VALUE).has_value());
    EXPECT_FALSE(Has_Firewall_Entry(Game / "hearthgate"));
  }
}

TEST_F(GameFolderTest, ArgumentsReachTheChildrenByteForByte) {
  std::string all_bytes;
  for (int byte = 1; byte < 256; ++byte) {
    if (byte != '"') all_bytes += char(byte);
  }
  const std::vector<std::string> arguments = {
      "DEMO_CLIENT_ACTION_GATE=client", "DEMO_CLIENT_EXIT=0", "two words", "tab\there",
      "back\\slash\\", "K=v=w x", "a b=c", "=x y", "line\nbreak", all_bytes, "X=" + all_bytes,
      "MULTI"};
  LauncherRun& run = Start_Launcher(arguments);
  ASSERT_TRUE(Wait_For_Game_Children(1));
  const auto opened = [&](const char* program, const char* channel) {
    return Wait_Until([&] {
      const std::vector<DemoEvent> opens = Events_Of(program, "open");
      return !opens.empty() && opens[0].Details == channel;
    });
  };
  EXPECT_TRUE(opened(HG_CLIENT_FILE_NAME, "MireHGClient0")) << All_Events();
  EXPECT_TRUE(opened(HG_SERVER_FILE_NAME_G, "MireHGServer0")) << All_Events();
  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);

  std::vector<std::string> client_expected = arguments;
  client_expected.push_back("GAME_INDEX=0");
  std::vector<std::string> server_expected = client_expected;
  for (const char* added :
       {"CLIENT_PORT=16000", "RUN_AS_APP", "NO_AUTO_EXIT", "LAUNCH_FROM_CLIENT="}) {
    server_expected.push_back(added);
  }
  for (const auto& [program, expected] :
       {std::pair{HG_CLIENT_FILE_NAME, client_expected},
        std::pair{HG_SERVER_FILE_NAME_G, server_expected}}) {
    SCOPED_TRACE(program);
    const std::vector<DemoEvent> starts = Events_Of(program, "start");
    const std::vector<DemoEvent> recorded = Events_Of(program, "argv");
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(starts[0].Details.rfind("GAME_INDEX=0 run=1 ", 0), 0u) << starts[0].Details;
    EXPECT_EQ(Decode_Arguments(recorded[0].Details), expected) << recorded[0].Details;
  }
  // Every line of the events file is one event.
  for (const DemoEvent& event : Events()) {
    EXPECT_TRUE(event.Program == HG_CLIENT_FILE_NAME || event.Program == HG_SERVER_FILE_NAME_G)
        << event.Program;
  }
}

TEST_F(GameFolderTest, ArgumentsThatWouldSwallowTheOptionsBehindThemAreRefused) {
  for (const char* argument : {"\"", "X=\"abc", "=\"", "a \"b"}) {
    SCOPED_TRACE(argument);
    std::error_code error;
    fs::remove(Game / "Hearthgate_0.log", error);
    const int code = Run_Launcher({"DEMO_CLIENT_EXIT=0", argument, "MULTI"});
    EXPECT_EQ(code, HG_EXIT_CHECK_REFUSED);
    const std::string log = Launcher_Log();
    EXPECT_EQ(Count(log, std::string("Hearthgate -- Not started: argument 2 \"") + argument +
                             "\" cannot reach the children as one argument: "),
              1u)
        << log;
    EXPECT_EQ(log.find("Hearthgate -- Launching Client"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(Game / "demo-events.log"));
    EXPECT_FALSE(Read_Launcher_Value(HG_LAUNCHER_THREAD_VALUE).has_value());
  }
}

TEST_F(GameFolderTest, ClosedStandardDescriptorsTakeNoFileOfTheLauncher) {
  for (const std::vector<int>& closed : {std::vector<int>{0, 1, 2}, std::vector<int>{1, 2}}) {
    SCOPED_TRACE(closed.size() == 3 ? "0-2 closed" : "1-2 closed");
    std::error_code error;
    for (const char* name : {"demo-events.log", "demo-state-RudadoZ.exe.txt",
                             "demo-state-InstanceServerG.exe.txt", "client-1",
                             "Hearthgate_0.log"}) {
      fs::remove(Game / name, error);
    }
    Closed_Descriptors = closed;
    LauncherRun& run = Start_Launcher({"DEMO_CLIENT_ACTION_GATE=client", "DEMO_CLIENT_EXIT=0"});
    Closed_Descriptors.clear();
    ASSERT_TRUE(Wait_For_Game_Children(1));
    const uint32_t client = Events_Of(HG_CLIENT_FILE_NAME, "start")[0].Pid;
    const std::string connected =
        "Client " + std::to_string(client) + " connected on MireHGClient0";
    ASSERT_TRUE(Wait_Until([&] {
      return Launcher_Log().find(connected) != std::string::npos &&
             !Events_Of(HG_SERVER_FILE_NAME_G, "open").empty();
    })) << Launcher_Log() << All_Events();
    // Every named mutex of the launcher and its children keeps its one byte.
    size_t mutexes = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(Runtime_Objects, error)) {
      if (entry.path().extension() != ".mutex") continue;
      ++mutexes;
      EXPECT_EQ(fs::file_size(entry.path(), error), 1u) << entry.path();
    }
    EXPECT_GE(mutexes, 5u);  // the instance lock, the role locks, the rings' mutexes
    Open_Gate("client", 1);
    ASSERT_TRUE(Wait_For_Launcher(run));
    EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
    const std::string log = Launcher_Log();
    for (const std::string& line :
         {std::string("Hearthgate -- Startup"), std::string("Hearthgate -- Launching Client"),
          connected, std::string("Hearthgate -- Exiting")}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    const std::vector<DemoEvent> events = Events();
    EXPECT_FALSE(events.empty());
    for (const DemoEvent& event : events) {
      EXPECT_TRUE((event.Program == HG_CLIENT_FILE_NAME ||
                   event.Program == HG_SERVER_FILE_NAME_G) &&
                  event.Pid != 0 && !event.Event.empty())
          << "not an event line:\n" << All_Events();
    }
  }
}

// A data folder that cannot be made: the crash of a child is reported into the per-user
// fallback folder, or, when that is refused too, no dump is written; never at the
// file-system root.
TEST_F(GameFolderTest, CrashWithoutADataFolderGoesToTheFallbackFolderNeverTheRoot) {
  const fs::path blocker = Root / "not-a-folder";
  Write_File(blocker, "a file where the data folder's parent should be");
  const fs::path temporary = Root / "tmp";
  fs::create_directories(temporary);
  const fs::path fallback = temporary / ("kw-" + std::to_string(geteuid()) + "-data");
  for (const bool fallback_refused : {false, true}) {
    SCOPED_TRACE(fallback_refused ? "fallback refused" : "fallback made");
    std::error_code error;
    for (const char* name : {"demo-events.log", "demo-state-RudadoZ.exe.txt",
                             "demo-state-InstanceServerG.exe.txt", "server-1",
                             "Hearthgate_0.log"}) {
      fs::remove(Game / name, error);
    }
    fs::remove_all(fallback, error);
    if (fallback_refused) {
      fs::create_directories(fallback);
      fs::permissions(fallback, fs::perms(0755), fs::perm_options::replace);
    }
    Extra_Environment = {{"XDG_DATA_HOME", (blocker / "share").string()},
                         {"TMPDIR", temporary.string()}};
    LauncherRun& run = Start_Launcher(
        {"DEMO_SERVER=fault_null_write@0", "DEMO_SERVER_GATE=server", "CRASHSERVER="});
    ASSERT_TRUE(Wait_For_Game_Children(1));
    Open_Gate("server", 1);
    ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
    EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
    const uint32_t server = Events_Of(HG_SERVER_FILE_NAME_G, "start")[0].Pid;
    const std::string log = Launcher_Log();
    const std::string reason =
        "The data folder cannot be made (" + blocker.string() + ": not a folder)";
    EXPECT_NE(log.find("crashed: exception 0xC0000005 (signal 11)"), std::string::npos) << log;
    const std::string dump_suffix = "_T" + std::to_string(server) + ".dmp";
    // Nothing at the root: no dump there, and no path the log names starts at it.
    for (const fs::directory_entry& entry : fs::directory_iterator("/", error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(HG_SERVER_FILE_NAME_G) && name.ends_with(dump_suffix)) {
        ADD_FAILURE() << "dump at the root: " << entry.path();
        fs::remove(entry.path(), error);
      }
    }
    EXPECT_EQ(log.find(std::string("dump /") + HG_SERVER_FILE_NAME_G), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string("dump \\") + HG_SERVER_FILE_NAME_G), std::string::npos) << log;
    if (!fallback_refused) {
      EXPECT_NE(log.find(reason + ": the report and dump of " + HG_SERVER_FILE_NAME_G + " go to " +
                         fallback.string()),
                std::string::npos)
          << log;
      const std::string report =
          Read_File(fallback / ("_Except_" + std::to_string(server) + ".txt"));
      // The faulting thread's line comes first, the build line after it.
      char thread_line[64];
      snprintf(thread_line, sizeof thread_line, "Exception in thread %X - InstanceServerG\n",
               unsigned(server));
      EXPECT_EQ(report.rfind(thread_line + std::string("Build: ") + HG_SERVER_FILE_NAME_G + " ", 0), 0u)
          << report;
      std::string dump;
      for (const fs::directory_entry& entry : fs::directory_iterator(fallback, error)) {
        if (entry.path().filename().string().ends_with(dump_suffix)) dump = Read_File(entry.path());
      }
      EXPECT_EQ(dump.substr(0, 4), "MDMP");
      struct stat info {};
      ASSERT_EQ(stat(fallback.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    } else {
      EXPECT_NE(log.find(reason + " and neither can the fallback folder (" + fallback.string() +
                         ": open to group or others (mode 755)): no dump of " +
                         HG_SERVER_FILE_NAME_G + " is written"),
                std::string::npos)
          << log;
      EXPECT_TRUE(fs::is_empty(fallback, error));
    }
  }
}

TEST_F(GameFolderTest, StandInsThatCannotCountTheirRunsTakeNoScriptedAction) {
  // The counters cannot be written even as root: folders stand in their place, in a
  // game folder made read-only (the events file and the log made beforehand).
  for (const char* program : {HG_CLIENT_FILE_NAME, HG_SERVER_FILE_NAME_G}) {
    fs::create_directories(Game / (std::string("demo-state-") + program + ".txt"));
  }
  Write_File(Game / "demo-events.log", "");
  Write_File(Game / "Hearthgate_0.log", "");
  fs::permissions(Game, fs::perms(0555), fs::perm_options::replace);
  LauncherRun& run = Start_Launcher({"DEMO_CLIENT=restart@800,none", "DEMO_CLIENT_EXIT=3000"});
  const bool ended = Wait_For_Launcher(run);
  fs::permissions(Game, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(ended) << Read_File(run.Output) << All_Events();
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  const std::vector<DemoEvent> clients = Events_Of(HG_CLIENT_FILE_NAME, "start");
  ASSERT_EQ(clients.size(), 1u) << All_Events();
  EXPECT_NE(clients[0].Details.find("run=0 action=none"), std::string::npos) << clients[0].Details;
  EXPECT_TRUE(Exited_By_Itself(clients[0].Pid));
  EXPECT_EQ(Count(All_Events(), "send HG_CLIENT_RESTART"), 0u) << All_Events();
  EXPECT_EQ(Count(Launcher_Log(), "Hearthgate -- Restarting Client"), 0u);
  for (const char* program : {HG_CLIENT_FILE_NAME, HG_SERVER_FILE_NAME_G}) {
    const std::vector<DemoEvent> lines = Events_Of(program, "no-run-count");
    ASSERT_EQ(lines.size(), Events_Of(program, "start").size()) << All_Events();
    EXPECT_EQ(lines[0].Details, std::string("demo-state-") + program +
                                    ".txt: Is a directory; no scripted action in this run");
  }
}

// ---------------------------------------------------------------------------------
// Two launchers on one index: the second runs no game.

TEST_F(GameFolderTest, ALauncherWhoseIndexIsInUseRunsNoGame) {
  // The first launcher's client waits, its channel open, before its (empty) action;
  // the second launcher's client would ask for a restart.
  const std::vector<std::string> arguments = {"DEMO_CLIENT=none,restart",
                                              "DEMO_CLIENT_ACTION_GATE=client",
                                              "DEMO_CLIENT_EXIT=0"};
  LauncherRun& first = Start_Launcher(arguments);
  ASSERT_TRUE(Wait_For_Game_Children(1));
  const uint32_t client = Events_Of(HG_CLIENT_FILE_NAME, "start")[0].Pid;
  ASSERT_TRUE(Wait_Until([&] {
    return Launcher_Log(0).find("Client " + std::to_string(client) +
                                " connected on MireHGClient0") != std::string::npos;
  })) << Launcher_Log(0);
  std::vector<std::string> second_arguments = arguments;
  second_arguments.insert(second_arguments.begin(), "GAMEINDEX=0");
  LauncherRun& second = Start_Launcher(second_arguments);
  ASSERT_TRUE(Wait_For_Launcher(second)) << Read_File(second.Output);
  EXPECT_EQ(second.Exit_Code, HG_EXIT_INDEX_IN_USE);
  // The second one took lock 1 and logs there.
  const std::string second_log = Launcher_Log(1);
  EXPECT_EQ(Count(second_log, "Hearthgate -- Not started: instance index 0 is in use by another "
                              "launcher: its index lock KWLAUNCHER_INDEX_ULock0 is held by "
                              "another process"),
            1u)
      << second_log;
  EXPECT_EQ(second_log.find("Hearthgate -- Launching Client"), std::string::npos);
  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Launcher(first)) << Read_File(first.Output);
  EXPECT_EQ(first.Exit_Code, HG_EXIT_OK);
  // Only the first launcher's children ran, and its game was not restarted.
  EXPECT_EQ(Events_Of(HG_CLIENT_FILE_NAME, "start").size(), 1u) << All_Events();
  EXPECT_EQ(Events_Of(HG_SERVER_FILE_NAME_G, "start").size(), 1u) << All_Events();
  EXPECT_TRUE(Exited_By_Itself(client));
  EXPECT_EQ(Count(Launcher_Log(0), "Hearthgate -- Restarting Client"), 0u);
}

TEST_F(GameFolderTest, TwoLaunchersAtIndexMinusOneCollideLikeAnyPair) {
  // The test holds all 64 instance locks (in the launchers' runtime folder), so both
  // launchers get -1.
  struct HeldLocks {
    std::optional<std::string> Saved_Runtime;
    std::vector<KWHandle> Locks;
    ~HeldLocks() {
      for (KWHandle lock : Locks) Close_Named_Mutex(lock);
      if (Saved_Runtime) {
        setenv("XDG_RUNTIME_DIR", Saved_Runtime->c_str(), 1);
      } else {
        unsetenv("XDG_RUNTIME_DIR");
      }
    }
  } held;
  if (const char* old = getenv("XDG_RUNTIME_DIR")) held.Saved_Runtime = old;
  setenv("XDG_RUNTIME_DIR", Runtime.c_str(), 1);
  for (int32_t i = 0; i < HG_INSTANCE_LOCK_COUNT; ++i) {
    bool existed = true;
    const KW_string name = Get_Instance_Lock_Mutex_Name(HG_INSTANCE_LOCK_NAME, i);
    KWHandle lock = Create_Named_Mutex(name.c_str(), false, &existed);
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(existed);
    held.Locks.push_back(lock);
  }
  const std::vector<std::string> arguments = {"DEMO_CLIENT_ACTION_GATE=client",
                                              "DEMO_CLIENT_EXIT=0"};
  LauncherRun& first = Start_Launcher(arguments);
  ASSERT_TRUE(Wait_For_Game_Children(1));
  const uint32_t client = Events_Of(HG_CLIENT_FILE_NAME, "start")[0].Pid;
  EXPECT_NE(Events_Of(HG_CLIENT_FILE_NAME, "start")[0].Details.find("GAME_INDEX=-1 "),
            std::string::npos);
  ASSERT_TRUE(Wait_Until([&] {
    return Launcher_Log(-1).find("Client " + std::to_string(client) +
                                 " connected on MireHGClient-1") != std::string::npos;
  })) << Launcher_Log(-1);
  LauncherRun& second = Start_Launcher(arguments);
  ASSERT_TRUE(Wait_For_Launcher(second)) << Read_File(second.Output);
  EXPECT_EQ(second.Exit_Code, HG_EXIT_INDEX_IN_USE);
  EXPECT_EQ(Count(Launcher_Log(-1), "Hearthgate -- Not started: instance index -1 is in use by "
                                    "another launcher: its index lock "
                                    "KWLAUNCHER_INDEX_ULock-1 is held by another process"),
            1u)
      << Launcher_Log(-1);
  Open_Gate("client", 1);
  ASSERT_TRUE(Wait_For_Launcher(first)) << Read_File(first.Output);
  EXPECT_EQ(first.Exit_Code, HG_EXIT_OK);
  EXPECT_EQ(Events_Of(HG_CLIENT_FILE_NAME, "start").size(), 1u) << All_Events();
}


// ---------------------------------------------------------------------------------
// Launchers at "GAMEINDEX=" values started together: whatever log ids they take, each
// serves the index it asked for with its own client, and of two at one index exactly
// one runs.

struct GameIndexStartsCase {
  const char* Name;
  // "GAMEINDEX=" of each launcher, in the order they are started.
  std::vector<int32_t> Indexes;
  // Each launcher is started once the one before serves its client (else all at once).
  bool One_By_One;
};

void PrintTo(const GameIndexStartsCase& c, std::ostream* out) { *out << c.Name; }

class GameIndexStartsTest : public LauncherGameFolderTest,
                            public ::testing::WithParamInterface<GameIndexStartsCase> {
 protected:
  // Whether the launcher has ended (it is left to Wait_For_Launcher to reap).
  static bool Has_Ended(const LauncherRun& run) {
    siginfo_t info = {};
    return waitid(P_PID, id_t(run.Pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == run.Pid;
  }

  // The client started by launcher n (its arguments carry HG_TEST_LAUNCHER=n).
  std::optional<DemoEvent> Client_Of(size_t n) const {
    const std::string mark = "HG_TEST_LAUNCHER=" + std::to_string(n);
    for (const DemoEvent& start : Events_Of(HG_CLIENT_FILE_NAME, "start")) {
      std::istringstream words(start.Details);
      std::string word;
      while (words >> word) {
        if (word == mark) return start;
      }
    }
    return std::nullopt;
  }

  // Every launcher log of the run (log ids 0 to count - 1), one after another.
  std::string All_Launcher_Logs(size_t count) const {
    std::string logs;
    for (size_t id = 0; id < count; ++id) logs += Launcher_Log(int32_t(id));
    return logs;
  }

  bool Connected(const DemoEvent& client, int32_t index, size_t launchers) const {
    return All_Launcher_Logs(launchers).find("Client " + std::to_string(client.Pid) +
                                             " connected on MireHGClient" +
                                             std::to_string(index)) != std::string::npos;
  }

  // Launcher n has ended, or its client is connected on its channel.
  bool Settled(size_t n, size_t launchers) {
    if (Has_Ended(*Started[n])) return true;
    const std::optional<DemoEvent> client = Client_Of(n);
    return client && Connected(*client, GetParam().Indexes[n], launchers);
  }

  std::vector<LauncherRun*> Started;
};

TEST_P(GameIndexStartsTest, EachIndexIsServedByOneLauncherWithItsOwnClient) {
  const GameIndexStartsCase& c = GetParam();
  const size_t count = c.Indexes.size();
  // Every client waits at its action gate, its channel open, until the test has seen
  // all launchers settle.
  for (size_t n = 0; n < count; ++n) {
    Started.push_back(&Start_Launcher({"GAMEINDEX=" + std::to_string(c.Indexes[n]),
                                       "HG_TEST_LAUNCHER=" + std::to_string(n), "CRASHSERVER=",
                                       "DEMO_CLIENT_ACTION_GATE=client", "DEMO_CLIENT_EXIT=0"}));
    if (c.One_By_One) {
      ASSERT_TRUE(Wait_Until([&] { return Settled(n, count); }))
          << "launcher " << n << "\n" << All_Launcher_Logs(count) << All_Events();
    }
  }
  ASSERT_TRUE(Wait_Until([&] {
    for (size_t n = 0; n < count; ++n) {
      if (!Settled(n, count)) return false;
    }
    return true;
  })) << All_Launcher_Logs(count) << All_Events();

  // Per index asked, the launchers that serve it with their own client.
  std::map<int32_t, size_t> serving;
  std::map<int32_t, size_t> asking;
  size_t clients = 0;
  for (size_t n = 0; n < count; ++n) {
    const int32_t index = c.Indexes[n];
    ++asking[index];
    if (Has_Ended(*Started[n])) {
      ASSERT_TRUE(Wait_For_Launcher(*Started[n]));
      EXPECT_EQ(Started[n]->Exit_Code, HG_EXIT_INDEX_IN_USE) << "launcher " << n;
      EXPECT_FALSE(Client_Of(n).has_value()) << "launcher " << n;
      continue;
    }
    const std::optional<DemoEvent> client = Client_Of(n);
    ASSERT_TRUE(client.has_value());
    EXPECT_NE(client->Details.find("GAME_INDEX=" + std::to_string(index) + " "),
              std::string::npos)
        << client->Details;
    ++serving[index];
    ++clients;
  }
  for (const auto& [index, asked] : asking) {
    EXPECT_EQ(serving[index], 1u) << "index " << index;
    // The others at that index were refused with the collision's line.
    EXPECT_EQ(Count(All_Launcher_Logs(count),
                    "Hearthgate -- Not started: instance index " + std::to_string(index) +
                        " is in use by another launcher: its index lock KWLAUNCHER_INDEX_ULock" +
                        std::to_string(index) + " is held by another process"),
              asked - 1)
        << "index " << index;
  }
  EXPECT_EQ(Events_Of(HG_CLIENT_FILE_NAME, "start").size(), clients) << All_Events();
  for (size_t run = 1; run <= clients; ++run) Open_Gate("client", int(run));
  for (size_t n = 0; n < count; ++n) {
    if (Started[n]->Exit_Code >= 0) continue;
    ASSERT_TRUE(Wait_For_Launcher(*Started[n])) << Read_File(Started[n]->Output);
    EXPECT_EQ(Started[n]->Exit_Code, HG_EXIT_OK) << "launcher " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, GameIndexStartsTest,
    ::testing::Values(GameIndexStartsCase{"OneThenZeroOneByOne", {1, 0}, true},
                      GameIndexStartsCase{"OneThenZeroAtOnce", {1, 0}, false},
                      GameIndexStartsCase{"ThreeTwoOneZeroAtOnce", {3, 2, 1, 0}, false},
                      GameIndexStartsCase{"TwoAtOneIndexAtOnce", {1, 1}, false},
                      GameIndexStartsCase{"TwoAtOneIndexBesideAnotherAtOnce", {1, 0, 1}, false}),
    [](const ::testing::TestParamInfo<GameIndexStartsCase>& info) { return info.param.Name; });

// ---------------------------------------------------------------------------------
// Another process removes the launcher's role-lock file while it runs.

TEST_F(GameFolderTest, ARemovedRoleLockIsTakenAnewAndEveryLaterClientIsServed) {
  // Runs 1 and 2 of the client ask for a restart (and wait to be ended), run 3 exits.
  // Each waits at its gate before opening its channel (so the launcher opens first and
  // takes role 0), and at its action gate once the channel is open.
  LauncherRun& run =
      Start_Launcher({"GAMEINDEX=0", "CRASHSERVER=", "DEMO_CLIENT=restart,restart,exit",
                      "DEMO_CLIENT_GATE=open", "DEMO_CLIENT_ACTION_GATE=act"});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  ASSERT_TRUE(Wait_For_Ring_Bytes(Runtime_Object("MireHGClient0_DOWN", ".shm")));
  Open_Gate("open", 1);
  const auto connected = [&](size_t client_run) {
    const std::vector<DemoEvent> clients = Events_Of(HG_CLIENT_FILE_NAME, "start");
    return clients.size() >= client_run &&
           Launcher_Log(0).find("Client " + std::to_string(clients[client_run - 1].Pid) +
                                " connected on MireHGClient0") != std::string::npos;
  };
  ASSERT_TRUE(Wait_Until([&] { return connected(1); })) << Launcher_Log(0);
  // The launcher's role lock goes; the client's (role 1) stays.
  const fs::path role_lock =
      Runtime_Object(Get_Instance_Lock_Mutex_Name("MireHGClient0", 0).c_str(), ".mutex");
  ASSERT_TRUE(fs::remove(role_lock)) << role_lock;
  for (size_t client_run = 2; client_run <= 3; ++client_run) {
    SCOPED_TRACE("client run " + std::to_string(client_run));
    Open_Gate("act", int(client_run - 1));
    ASSERT_TRUE(Wait_For_Starts(HG_CLIENT_FILE_NAME, client_run));
    Open_Gate("open", int(client_run));
    ASSERT_TRUE(Wait_Until([&] { return connected(client_run); })) << Launcher_Log(0);
  }
  Open_Gate("act", 3);
  ASSERT_TRUE(Wait_For_Launcher(run)) << Read_File(run.Output);
  EXPECT_EQ(run.Exit_Code, HG_EXIT_OK);
  EXPECT_EQ(Count(Launcher_Log(0), "Hearthgate -- Restarting Client"), 2u);
  EXPECT_EQ(Events_Of(HG_CLIENT_FILE_NAME, "start").size(), 3u) << All_Events();
}

// The index lock's file is removed while the first launcher serves index 0 and its client
// and server have not opened their channels yet (they wait at their start gates, as in
// any start's first moments): nothing else shows that index 0 is served. The launcher
// takes the name again at its next watch-loop pass, and a second launcher at
// GAMEINDEX=0 started after that is refused.
TEST_F(GameFolderTest, RemovedIndexLockFileIsTakenAgainAndASecondLauncherIsRefused) {
  const std::vector<std::string> arguments = {"DEMO_CLIENT_GATE=client", "DEMO_SERVER_GATE=server",
                                              "DEMO_CLIENT_EXIT=0"};
  LauncherRun& first = Start_Launcher(arguments);
  ASSERT_TRUE(Wait_For_Game_Children(1));
  const fs::path index_lock = Runtime_Object("KWLAUNCHER_INDEX_ULock0", ".mutex");
  ASSERT_TRUE(fs::exists(index_lock)) << index_lock;
  ASSERT_TRUE(fs::remove(index_lock));
  ASSERT_TRUE(Wait_Until([&] {
    return Launcher_Log(0).find("Hearthgate -- The file of the index lock "
                                "KWLAUNCHER_INDEX_ULock0 was removed or replaced by another "
                                "process; taken again") != std::string::npos;
  })) << Launcher_Log(0);
  std::vector<std::string> second_arguments = arguments;
  second_arguments.insert(second_arguments.begin(), "GAMEINDEX=0");
  LauncherRun& second = Start_Launcher(second_arguments);
  ASSERT_TRUE(Wait_For_Launcher(second)) << Read_File(second.Output);
  EXPECT_EQ(second.Exit_Code, HG_EXIT_INDEX_IN_USE);
  EXPECT_EQ(Launcher_Log(1).find("Hearthgate -- Launching Client"), std::string::npos)
      << "two launchers serve index 0:\n" << Launcher_Log(1);
  EXPECT_EQ(Count(Launcher_Log(1), "Hearthgate -- Not started: instance index 0 is in use by "
                                   "another launcher: its index lock KWLAUNCHER_INDEX_ULock0 is "
                                   "held by another process"),
            1u)
      << Launcher_Log(1);
  Open_Gate("client", 1);
  Open_Gate("server", 1);
  ASSERT_TRUE(Wait_For_Launcher(first)) << Read_File(first.Output);
  EXPECT_EQ(first.Exit_Code, HG_EXIT_OK);
  EXPECT_EQ(Events_Of(HG_CLIENT_FILE_NAME, "start").size(), 1u) << All_Events();
}

// Another launcher takes index 0's lock between the removal of the first one's file and
// the first one's next look (here: a file owned by the test replaces the first one's in
// one step, as a launcher that claimed the free name owns it): index 0 is that one's
// now. The first launcher stops its children, says so in one line and exits 3.
TEST_F(GameFolderTest, IndexLockTakenByAnotherAfterItsRemovalStopsTheLauncherWithExitThree) {
  LauncherRun& first = Start_Launcher(
      {"DEMO_CLIENT_GATE=client", "DEMO_SERVER_GATE=server", "DEMO_CLIENT_EXIT=0"});
  ASSERT_TRUE(Wait_For_Game_Children(1));
  const fs::path index_lock = Runtime_Object("KWLAUNCHER_INDEX_ULock0", ".mutex");
  ASSERT_TRUE(fs::exists(index_lock)) << index_lock;
  // Held open (the shared flock every user of a named object holds) and owned (the write
  // lock on byte 0), as the other launcher's would be.
  const fs::path taken = Runtime_Objects / "other-launcher-index-lock";
  const int fd = open(taken.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << taken;
  struct flock byte_zero {};
  byte_zero.l_type = F_WRLCK;
  byte_zero.l_whence = SEEK_SET;
  byte_zero.l_len = 1;
  EXPECT_EQ(ftruncate(fd, 1), 0);
  EXPECT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &byte_zero), 0);
  EXPECT_EQ(rename(taken.c_str(), index_lock.c_str()), 0);
  const bool ended = Wait_For_Launcher(first);
  close(fd);
  fs::remove(index_lock);
  ASSERT_TRUE(ended) << Read_File(first.Output);
  EXPECT_EQ(first.Exit_Code, HG_EXIT_INDEX_IN_USE);
  const std::string log = Launcher_Log(0);
  EXPECT_EQ(Count(log, "Hearthgate -- Stopped: instance index 0 is in use by another launcher: "
                       "its index lock KWLAUNCHER_INDEX_ULock0 was taken by another process "
                       "after its file was removed"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "Hearthgate -- Launching Client"), 1u) << log;
  EXPECT_EQ(Count(log, "Hearthgate -- Exiting"), 1u) << log;
  // Stopped at their gates: neither child ran on.
  for (const DemoEvent& child : Events()) {
    if (child.Event == "start") {
      EXPECT_FALSE(Exited_By_Itself(child.Pid)) << All_Events();
    }
  }
}


// Another process of the user puts a FIFO where the first launcher's index lock was,
// while its client and server wait at their start gates (no channel opened yet: nothing
// else shows that index 0 is served). Neither launcher can open the name; the index is
// still the first one's, so a second launcher at GAMEINDEX=0 must be refused (exit 3),
// or the first one must stop.
TEST_F(GameFolderTest, IndexLockReplacedByAFifoLetsNoSecondLauncherServeTheIndex) {
  const std::vector<std::string> arguments = {"DEMO_CLIENT_GATE=client", "DEMO_SERVER_GATE=server",
                                              "DEMO_CLIENT_EXIT=0"};
  LauncherRun& first = Start_Launcher(arguments);
  ASSERT_TRUE(Wait_For_Game_Children(1));
  const fs::path index_lock = Runtime_Object("KWLAUNCHER_INDEX_ULock0", ".mutex");
  ASSERT_TRUE(fs::exists(index_lock)) << index_lock;
  ASSERT_TRUE(fs::remove(index_lock));
  ASSERT_EQ(mkfifo(index_lock.c_str(), 0600), 0) << index_lock;
  std::vector<std::string> second_arguments = arguments;
  second_arguments.insert(second_arguments.begin(), "GAMEINDEX=0");
  LauncherRun& second = Start_Launcher(second_arguments);
  // Either it is refused and ends, or it launches its own children.
  ASSERT_TRUE(Wait_Until([&] {
    return Launcher_Log(1).find("Hearthgate -- Launching Client") != std::string::npos ||
           Launcher_Log(1).find("Hearthgate -- Not started") != std::string::npos;
  })) << Launcher_Log(1);
  if (Launcher_Log(1).find("Hearthgate -- Launching Client") != std::string::npos) {
    // The second one serves: the first must learn it at its next look and stop.
    EXPECT_TRUE(Wait_Until([&] {
      return Launcher_Log(0).find("Hearthgate -- Stopped") != std::string::npos;
    })) << "two launchers serve index 0:\n"
        << Launcher_Log(0) << "\n----\n"
        << Launcher_Log(1);
  }
  for (const int run : {1, 2}) {
    Open_Gate("client", run);
    Open_Gate("server", run);
  }
  EXPECT_TRUE(Wait_For_Launcher(second)) << Read_File(second.Output);
  EXPECT_TRUE(Wait_For_Launcher(first)) << Read_File(first.Output);
  fs::remove(index_lock);
}

// The launcher looks at its log-id lock at each watch-loop pass; while an editor runs
// (the editor mode, or the editor a client asked for) no pass comes. Another process of
// the user removes the log-id lock's file during the editor's run: the launcher must
// take the name again (its file is back), or a launcher started meanwhile takes log id
// 0 and writes the first one's log file.
TEST_F(GameFolderTest, RemovedLogIdLockFileIsTakenAgainWhileAnEditorRuns) {
  struct Case {
    const char* Name;
    std::vector<std::string> Arguments;
    const char* Client_Gate;
  };
  const Case cases[] = {
      {"editor mode", {"RUN_EDITOR", "DEMO_EDITOR=exit", "DEMO_EDITOR_GATE=editor"}, nullptr},
      {"editor asked by the client",
       {"DEMO_CLIENT=editor", "DEMO_CLIENT_GATE=client", "DEMO_EDITOR=exit",
        "DEMO_EDITOR_GATE=editor", "MULTI"},
       "client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case's stand-ins count their runs from 1 again.
    std::error_code error;
    for (const char* name :
         {"demo-events.log", "demo-state-RudadoZ.exe.txt", "demo-state-InstanceServerG.exe.txt",
          "demo-state-Public_KWTerrainEditor.exe.txt", "client-1", "editor-1", "Hearthgate_0.log",
          "Hearthgate_1.log"}) {
      fs::remove(Game / name, error);
    }
    LauncherRun& first = Start_Launcher(c.Arguments);
    if (c.Client_Gate != nullptr) {
      ASSERT_TRUE(Wait_For_Starts(HG_CLIENT_FILE_NAME, 1));
      Open_Gate(c.Client_Gate, 1);
    }
    ASSERT_TRUE(Wait_For_Starts(HG_EDITOR_FILE_NAME, 1));
    const fs::path log_id_lock = Runtime_Object("KWLAUNCHER_ULock0", ".mutex");
    ASSERT_TRUE(fs::exists(log_id_lock)) << log_id_lock;
    ASSERT_TRUE(fs::remove(log_id_lock));
    EXPECT_TRUE(Wait_Until([&] { return fs::exists(log_id_lock); }))
        << "the log-id lock's name was not taken again while the editor ran";
    // A launcher started now (refused at once: it asks for an index no port fits).
    LauncherRun& later = Start_Launcher({"GAMEINDEX=999999"});
    EXPECT_TRUE(Wait_For_Launcher(later)) << Read_File(later.Output);
    EXPECT_EQ(Count(Launcher_Log(0), "Hearthgate -- Startup"), 1u)
        << "a later launcher wrote the running one's log file:\n"
        << Launcher_Log(0);
    Open_Gate("editor", 1);
    EXPECT_TRUE(Wait_For_Launcher(first)) << Read_File(first.Output);
  }
}
}  // namespace
}  // namespace launcher_test
