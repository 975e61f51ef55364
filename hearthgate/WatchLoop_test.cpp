#include "hearthgate/WatchLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "KWCore/CommandLine.h"
#include "hearthgate/HearthgateCrashSession.h"
#include "hearthgate/Launcher.h"
#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/Threads.h"
#include "testing/TestDeadlines.h"

namespace {

TEST(WatchLoopTest, ChildArgumentsFollowTheLaunchersLine) {
  struct Case {
    int32_t Index;
    const char* Client;
    const char* Server;
  };
  const Case cases[] = {
      {3, "MULTI GAME_INDEX=3",
       "MULTI GAME_INDEX=3 CLIENT_PORT=16030 RUN_AS_APP NO_AUTO_EXIT LAUNCH_FROM_CLIENT= "},
      {-1, "MULTI GAME_INDEX=-1",
       "MULTI GAME_INDEX=-1 CLIENT_PORT=15990 RUN_AS_APP NO_AUTO_EXIT LAUNCH_FROM_CLIENT= "},
      {0, "MULTI GAME_INDEX=0",
       "MULTI GAME_INDEX=0 CLIENT_PORT=16000 RUN_AS_APP NO_AUTO_EXIT LAUNCH_FROM_CLIENT= "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Make_Client_Arguments("MULTI", c.Index), c.Client);
    EXPECT_EQ(Make_Server_Arguments("MULTI", c.Index), c.Server);
  }
  // An empty launcher line still leaves the blank before each addition.
  EXPECT_EQ(Make_Client_Arguments("", 3), " GAME_INDEX=3");
}

TEST(WatchLoopTest, ServerArgumentsSplitIntoTheOptionsTheServerReads) {
  const KW_string arguments = Make_Server_Arguments("GAMEINDEX=5 CRASHSERVER=\"http://a b\"", 3);
  const std::vector<KW_string> argv = Split_Child_Arguments(arguments.c_str());
  const std::vector<KW_string> expected = {
      "GAMEINDEX=5",      "CRASHSERVER=http://a b", "GAME_INDEX=3",        "CLIENT_PORT=16030",
      "RUN_AS_APP",       "NO_AUTO_EXIT",           "LAUNCH_FROM_CLIENT="};
  EXPECT_EQ(argv, expected);
  CommandLineClass parsed(arguments);
  KW_string value = "unset";
  EXPECT_TRUE(parsed.Get_Option_Value("LAUNCH_FROM_CLIENT=", value));
  EXPECT_EQ(value, "");
}

TEST(WatchLoopTest, ClientPortIsTenPerIndexFrom16000) {
  EXPECT_EQ(Get_Client_Port(0), 16000);
  EXPECT_EQ(Get_Client_Port(3), 16030);
  EXPECT_EQ(Get_Client_Port(63), 16630);
  EXPECT_EQ(Get_Client_Port(-1), 15990);
  // Computed wide: the ends of the int range give their true ports.
  EXPECT_EQ(Get_Client_Port(214748365), 2147499650);
  EXPECT_EQ(Get_Client_Port(-2147483647 - 1), -21474820480);
}

TEST(WatchLoopTest, OnlyIndexesWhosePortIsAPortAreValid) {
  struct Case {
    int64_t Index;
    bool Valid;
  };
  const Case cases[] = {
      {0, true},     {-1, true},          {4953, true},        {-1599, true},
      {4954, false}, {-1600, false},      {214748365, false},  {-2147483648LL, false},
      {INT64_MAX, false}, {INT64_MIN, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Has_Valid_Client_Port(c.Index), c.Valid) << c.Index;
  }
  EXPECT_EQ(Make_Server_Arguments("", 4953),
            " GAME_INDEX=4953 CLIENT_PORT=65530 RUN_AS_APP NO_AUTO_EXIT LAUNCH_FROM_CLIENT= ");
}

TEST(WatchLoopTest, ServerChoiceFollowsTheClientsName) {
  struct Case {
    const char* Client;
    const char* Server;
  };
  const Case cases[] = {
      {"RudadoZ.exe", "InstanceServerG.exe"},   // no variant suffix: the general server
      {"RudadoD.exe", "InstanceServerD.exe"},
      {"rudadoi.exe", "InstanceServerI.exe"},   // without case
      {"RUDADOR.EXE", "InstanceServerR.exe"},
      {"RudadoG.exe", "InstanceServerG.exe"},
      {"ClientRD.exe", "InstanceServerD.exe"},  // "D.EXE" is tested first
      {"Game.exe", "InstanceServerG.exe"},
      {"", "InstanceServerG.exe"},
      {"RudadoD.exe.old", "InstanceServerD.exe"},  // a substring search
      {"RudadoD.ex", "InstanceServerG.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Choose_Server_File_Name(c.Client), c.Server) << c.Client;
  }
}

TEST(WatchLoopTest, DumpTypeOptionsInTheirOrderOfPrecedence) {
  struct Case {
    const char* Line;
    int32_t Dump_Type;
  };
  const Case cases[] = {
      {"", DPL_DUMP_MINI},
      {"DUMP_FULL", DPL_DUMP_FULL},
      {"dump_full", DPL_DUMP_FULL},
      {"DUMP_MAX", DPL_DUMP_MAX},
      {"DUMP_FULL DUMP_MAX", DPL_DUMP_MAX},
      {"DUMP_MAX DUMP_MINI", DPL_DUMP_MINI},
      {"DUMP_FULL=1", DPL_DUMP_MINI},  // a valued option is another key
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Choose_Child_Dump_Type(CommandLineClass(c.Line)), c.Dump_Type) << c.Line;
  }
}

TEST(WatchLoopTest, RestartGivesUpWhenThePreviousThreadDoesNotEnd) {
  DebugProcessLauncherClass launcher;
  launcher.Set_Application_Name("/bin/sleep");
  launcher.Set_Arguments("60");
  launcher.Set_Debug_Child(false);
  ASSERT_TRUE(Start_Child_Launcher(launcher));
  // The thread watches its child for a minute: a restart waits 200 ms, then gives up.
  const uint64_t start = Get_Milliseconds();
  EXPECT_FALSE(Start_Child_Launcher(launcher, 200));
  EXPECT_GE(Get_Milliseconds() - start, 200u);
  EXPECT_TRUE(launcher.Is_Thread_Running());
  EXPECT_TRUE(launcher.Terminate_Process());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Has_Child_Launcher_Finished(launcher) && std::chrono::steady_clock::now() < deadline) {
    Thread_Sleep(1);
  }
  ASSERT_TRUE(Has_Child_Launcher_Finished(launcher));
  EXPECT_EQ(launcher.Get_Last_Exit_Status().Signal, SIGKILL);
}

// A child launcher whose thread the system refuses: the start answers false and the
// launcher reads as finished (the watch loop ends, or stops the client, as for a child
// that cannot start), no stop is kept for a run that never began, and the next start
// runs the child.
TEST(WatchLoopTest, AChildLauncherWhoseThreadIsRefusedIsFinishedAndTheNextStartRuns) {
  DebugProcessLauncherClass launcher;
  launcher.Set_Application_Name("/bin/sh");
  launcher.Set_Arguments("-c exit${IFS}3");
  Set_Thread_Start_Fails_For_Testing(true);
  const bool started = Start_Child_Launcher(launcher);
  Set_Thread_Start_Fails_For_Testing(false);
  EXPECT_FALSE(started);
  EXPECT_TRUE(Has_Child_Launcher_Finished(launcher));
  EXPECT_TRUE(Has_Child_Ended(launcher));
  EXPECT_FALSE(launcher.Terminate_Process());
  ASSERT_TRUE(Start_Child_Launcher(launcher));
  ASSERT_TRUE(test_wait::Until([&] { return Has_Child_Launcher_Finished(launcher); }, test_wait::PROCESS_EVENT));
  EXPECT_FALSE(launcher.Has_Start_Failed());
  EXPECT_EQ(launcher.Get_Last_Exit_Status().Exit_Code, 3);
}

// The crash session of a crashed child whose status window stays open until the test
// closes it: once the child has ended, the window is all its launcher's thread waits for
// (no upload is made).
std::atomic<CrashStatusWindowClass*> Open_Crash_Window{nullptr};

std::unique_ptr<ChildCrashSessionClass> Keep_The_Status_Window_Open(DebugProcessLauncherClass&,
                                                                    const ChildCrashStruct&) {
  auto session = std::make_unique<HearthgateCrashSessionClass>();
  session->Window.Attach_Window();
  session->Window_Created = true;
  session->Wait_For_Window = true;
  Open_Crash_Window.store(&session->Window);
  return session;
}

// A restart (and an editor swap, which stops the children the same way) while the
// crashed server's status window is still open: the stop waits for the children to end,
// not for the window, and the next run gets a launcher of its own; the old launcher's
// thread returns once the window is closed.
TEST(WatchLoopTest, AStopWhileACrashedChildsStatusWindowIsOpenDoesNotWaitForTheWindow) {
  Open_Crash_Window.store(nullptr);
  const ChildCrashHook previous_hook = Set_Child_Crash_Hook(&Keep_The_Status_Window_Open);
  LauncherChildrenStruct children;
  children.Client = std::make_unique<DebugProcessLauncherClass>();
  children.Client->Set_Application_Name("/bin/sleep");
  children.Client->Set_Arguments("3600");
  children.Client->Set_Debug_Child(false);
  children.Server = std::make_unique<DebugProcessLauncherClass>();
  children.Server->Set_Application_Name("/bin/sh");
  children.Server->Set_Arguments("-c kill${IFS}-SEGV${IFS}$$");
  children.Server->Set_Wait_For_Crash_Window(true);
  ASSERT_TRUE(Start_Child_Launcher(*children.Client));
  ASSERT_TRUE(Start_Child_Launcher(*children.Server));
  DebugProcessLauncherClass* const crashed = children.Server.get();
  // The server crashed, its crash was handled and it was killed; the window stays open.
  ASSERT_TRUE(test_wait::Until([&] { return Has_Child_Ended(*crashed); }, test_wait::PROCESS_EVENT));
  ASSERT_EQ(crashed->Get_Crash_Count(), 1u);
  ASSERT_NE(Open_Crash_Window.load(), nullptr);
  ASSERT_FALSE(crashed->Is_Crash_Upload_Running());

  std::future<void> stop =
      std::async(std::launch::async, [&children] { Stop_Client_And_Server(children); });
  // The window stays open for as long as the test keeps it: a stop that waited for it
  // would never return while it is open.
  const bool stopped = stop.wait_for(test_wait::PROCESS_EVENT) == std::future_status::ready;
  const bool window_was_open = !Open_Crash_Window.load()->Is_Closed();
  // The window's Cancel button: setting its closed flag is the last touch of the
  // window (the launcher's thread then frees the session with it).
  Open_Crash_Window.load()->Dialog_Procedure(CRASH_WM_COMMAND, 2);
  stop.wait();
  EXPECT_TRUE(stopped) << "the stop waited for the crashed server's status window";
  EXPECT_TRUE(window_was_open);
  if (stopped) {
    // The crashed server's launcher was kept aside; its slot holds one set up like it.
    ASSERT_EQ(children.Retired.size(), 1u);
    EXPECT_EQ(children.Retired[0].get(), crashed);
    ASSERT_NE(children.Server.get(), crashed);
    EXPECT_EQ(children.Server->Get_Application_Name(), "/bin/sh");
    EXPECT_EQ(children.Server->Get_Arguments(), crashed->Get_Arguments());
    EXPECT_NE(children.Server->Get_Flags() & DPL_FLAG_WAIT_FOR_CRASH_WINDOW, 0);
    EXPECT_FALSE(children.Server->Is_Thread_Running());
  }
  // The stopped client's thread had nothing left to finish: it was waited for.
  EXPECT_TRUE(Has_Child_Launcher_Finished(*children.Client));
  EXPECT_EQ(children.Client->Get_Last_Exit_Status().Signal, SIGKILL);
  // Closed, the window lets the old launcher's thread return.
  for (const std::unique_ptr<DebugProcessLauncherClass>& retired : children.Retired) {
    EXPECT_TRUE(test_wait::Until([&] { return Has_Child_Launcher_Finished(*retired); },
                                 test_wait::PROCESS_EVENT));
  }
  EXPECT_TRUE(test_wait::Until([&] { return Has_Child_Launcher_Finished(*children.Server); },
                               test_wait::PROCESS_EVENT));
  Set_Child_Crash_Hook(previous_hook);
}

KW_string Raw_Line(int argc, const char* const* argv) {
  KW_string line;
  KW_string refusal;
  EXPECT_TRUE(Make_Raw_Command_Line(argc, argv, line, refusal)) << refusal;
  EXPECT_EQ(refusal, "");
  return line;
}

TEST(LauncherOptionsTest, RawCommandLineQuotesArgumentsWithBlanks) {
  const char* argv[] = {"hearthgate", "GAMEINDEX=5", "CRASHSERVER=http://a b", "two words", "",
                        "MULTI"};
  const KW_string line = Raw_Line(6, argv);
  EXPECT_EQ(line, "GAMEINDEX=5 CRASHSERVER=\"http://a b\" \"two words\" MULTI");
  CommandLineClass parsed(line);
  KW_string value;
  EXPECT_TRUE(parsed.Get_Option_Value("CRASHSERVER=", value));
  EXPECT_EQ(value, "http://a b");
  EXPECT_TRUE(parsed.Has_Option("MULTI"));

  const char* program_only[] = {"hearthgate"};
  EXPECT_EQ(Raw_Line(1, program_only), "");
}

// Every argument the splitter can carry comes back from the children's line as the
// same one argument, and the options appended behind it stay whole.
TEST(LauncherOptionsTest, ChildrenSplitTheirLineBackIntoTheLaunchersArguments) {
  std::string all_bytes;
  for (int byte = 1; byte < 256; ++byte) {
    if (byte != '"') all_bytes += char(byte);
  }
  const std::vector<std::string> arguments = {
      "a b",        " lead",        "trail ",       "a=b c",       "a b=c",       "=a b",
      "a\tb",       "C:\\x\\ y\\",    "a==b",         "=",           "x=",          all_bytes,
      "K=" + all_bytes, "a\"b",     "X=a\"b",       "\"quoted\"",   "X=\"v\"",      "\"\"",
      "X=\"\"",     "a\\\"b",      "-N=\"x=y\"",    "/flag"};
  // What the parser's rules make of the quoted forms: the quotes are quoting.
  const std::map<std::string, std::string> unquoted = {
      {"\"quoted\"", "quoted"}, {"X=\"v\"", "X=v"},        {"\"\"", ""},
      {"X=\"\"", "X="},         {"-N=\"x=y\"", "-N=x=y"}};
  std::vector<const char*> argv = {"hearthgate"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  const KW_string line = Raw_Line(int(argv.size()), argv.data());
  const std::vector<KW_string> split =
      Split_Child_Arguments(Make_Server_Arguments(line, 7).c_str());
  ASSERT_EQ(split.size(), arguments.size() + 5) << line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const auto found = unquoted.find(arguments[i]);
    EXPECT_EQ(split[i], found != unquoted.end() ? found->second : arguments[i]) << i;
  }
  const std::vector<KW_string> appended(split.end() - 5, split.end());
  const std::vector<KW_string> expected = {"GAME_INDEX=7", "CLIENT_PORT=16070", "RUN_AS_APP",
                                           "NO_AUTO_EXIT", "LAUNCH_FROM_CLIENT="};
  EXPECT_EQ(appended, expected);
  int index = 0;
  const CommandLineClass client_line(Make_Client_Arguments(line, 7));
  EXPECT_TRUE(client_line.Get_Option_Value("GAME_INDEX=", index));
  EXPECT_EQ(index, 7);
}

TEST(LauncherOptionsTest, ArgumentsTheSplitterCannotCarryAreRefusedByName) {
  struct Case {
    const char* Argument;
    const char* Why;
  };
  const Case cases[] = {
      {"\"", "a double quote at its start not closed at its last byte"},
      {"X=\"abc", "a double quote after its first \"=\" not closed at its last byte"},
      {"=\"", "a double quote after its first \"=\" not closed at its last byte"},
      {"a \"b", "a double quote in an argument holding a blank"},
      {"\"a b\"", "a double quote in an argument holding a blank"},
      {"\"ab\"c", "a double quote at its start not closed at its last byte"},
      {"X=\"a\"b", "a double quote after its first \"=\" not closed at its last byte"},
      {"\"a\"b\"", "a double quote at its start not closed at its last byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check_Child_Argument(c.Argument), c.Why) << c.Argument;
    const char* argv[] = {"hearthgate", "FIRST", c.Argument, "DEMO_CLIENT_EXIT=0"};
    KW_string line = "stale";
    KW_string refusal;
    EXPECT_FALSE(Make_Raw_Command_Line(4, argv, line, refusal)) << c.Argument;
    EXPECT_EQ(line, "");
    EXPECT_NE(refusal.find(KW_string("argument 2 \"") + c.Argument + "\""), KW_string::npos)
        << refusal;
    EXPECT_NE(refusal.find(c.Why), KW_string::npos) << refusal;
  }
  // Bytes that are not printable are named escaped, so the line stays one line.
  const char* argv[] = {"hearthgate", "X=\"a\nb"};
  KW_string line;
  KW_string refusal;
  EXPECT_FALSE(Make_Raw_Command_Line(2, argv, line, refusal));
  EXPECT_NE(refusal.find("argument 1 \"X=\"a\\x0Ab\""), KW_string::npos) << refusal;
  // A long one is named by its start.
  const std::string long_argument = "X=\"" + std::string(100000, 'a');
  const char* long_argv[] = {"hearthgate", long_argument.c_str()};
  EXPECT_FALSE(Make_Raw_Command_Line(2, long_argv, line, refusal));
  EXPECT_NE(refusal.find("argument 1 \"X=\"aaa"), KW_string::npos);
  EXPECT_NE(refusal.find("... (100003 bytes)\""), KW_string::npos);
  EXPECT_LT(refusal.size(), 500u);
}

TEST(LauncherOptionsTest, GameIndexOptionReplacesTheLockIndex) {
  struct Case {
    const char* Line;
    int32_t Index;
  };
  const Case cases[] = {
      {"", 2},
      {"GAMEINDEX=5", 5},
      {"gameindex=5", 5},          // names are compared upper-cased
      {"GameIndex=-1", -1},
      {"GAMEINDEX", 2},            // no "=": not the option
      {"GAMEINDEX=", 2},           // present but does not convert
      {"GAMEINDEX=abc", 2},
      {"MULTI GAMEINDEX=7 X", 7},
  };
  for (const Case& c : cases) {
    int32_t index = 99;
    KW_string refusal;
    EXPECT_TRUE(Choose_Instance_Index(CommandLineClass(c.Line), 2, index, refusal)) << c.Line;
    EXPECT_EQ(index, c.Index) << c.Line;
  }
}

TEST(LauncherOptionsTest, GameIndexWithoutAValidClientPortIsRefused) {
  struct Case {
    const char* Line;
    bool Accepted;
    int32_t Index;
  };
  const Case cases[] = {
      {"GAMEINDEX=4953", true, 4953},       {"GAMEINDEX=-1", true, -1},
      {"GAMEINDEX=-1599", true, -1599},     {"GAMEINDEX=4954", false, 0},
      {"GAMEINDEX=-1600", false, 0},        {"GAMEINDEX=214748365", false, 0},
      {"GAMEINDEX=-2147483648", false, 0},  {"GAMEINDEX=99999999999", false, 0},
  };
  for (const Case& c : cases) {
    int32_t index = 99;
    KW_string refusal;
    EXPECT_EQ(Choose_Instance_Index(CommandLineClass(c.Line), 2, index, refusal), c.Accepted)
        << c.Line;
    if (c.Accepted) {
      EXPECT_EQ(index, c.Index) << c.Line;
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_EQ(index, 2) << c.Line;
      EXPECT_NE(refusal.find(KW_string(c.Line) + " gives no valid client port"), KW_string::npos)
          << refusal;
    }
  }
}

TEST(LauncherOptionsTest, CrashServerOptionReplacesTheBuiltInAddress) {
  EXPECT_EQ(Choose_Crash_Upload_Address(CommandLineClass("")),
            KW_wstring(HG_DEFAULT_CRASH_UPLOAD_ADDRESS));
  EXPECT_EQ(Choose_Crash_Upload_Address(CommandLineClass("CRASHSERVER=http://h:1/")),
            u"http://h:1/");
  // Present but empty still replaces it.
  EXPECT_EQ(Choose_Crash_Upload_Address(CommandLineClass("crashserver=")), u"");
  // Without "=" it is another option.
  EXPECT_EQ(Choose_Crash_Upload_Address(CommandLineClass("CRASHSERVER")),
            KW_wstring(HG_DEFAULT_CRASH_UPLOAD_ADDRESS));
}

TEST(LauncherOptionsTest, CrashSettingsAreKeptForTheCrashReporter) {
  Set_Crash_Upload_Address(u"http://x:6570/");
  EXPECT_EQ(Get_Crash_Server_Address(), u"http://x:6570/");
  Set_Skip_Crash_Packaging(false);
  EXPECT_FALSE(Get_Skip_Crash_Packaging());
  Set_Skip_Crash_Packaging(true);
  EXPECT_TRUE(Get_Skip_Crash_Packaging());
}

}  // namespace
