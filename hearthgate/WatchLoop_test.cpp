#include "hearthgate/WatchLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "KWCore/CommandLine.h"
#include "hearthgate/Launcher.h"
#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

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

TEST(LauncherOptionsTest, RawCommandLineQuotesArgumentsWithBlanks) {
  const char* argv[] = {"hearthgate", "GAMEINDEX=5", "CRASHSERVER=http://a b", "two words", "",
                        "MULTI"};
  const KW_string line = Make_Raw_Command_Line(6, argv);
  EXPECT_EQ(line, "GAMEINDEX=5 CRASHSERVER=\"http://a b\" \"two words\" MULTI");
  CommandLineClass parsed(line);
  KW_string value;
  EXPECT_TRUE(parsed.Get_Option_Value("CRASHSERVER=", value));
  EXPECT_EQ(value, "http://a b");
  EXPECT_TRUE(parsed.Has_Option("MULTI"));

  const char* program_only[] = {"hearthgate"};
  EXPECT_EQ(Make_Raw_Command_Line(1, program_only), "");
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
    EXPECT_EQ(Choose_Instance_Index(CommandLineClass(c.Line), 2), c.Index) << c.Line;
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
