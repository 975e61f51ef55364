#include "CrashCollectorOptions.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hearthgate/DebugProcessLauncher.h"
#include "testing/TestDeadlines.h"
#include "testing/TestFiles.h"

namespace {

using Arguments = std::vector<KW_string>;

KW_string Bytes(const char* text, size_t size) { return KW_string(text, size); }

}  // namespace

TEST(CrashCollectorOptions, SplitsTheProcessLineAtItsNulBytes) {
  EXPECT_EQ(Split_Process_Arguments(Bytes("hg\0x DUMP_FULL\0\0DUMP_MAX\0", 25)),
            (Arguments{"hg", "x DUMP_FULL", "", "DUMP_MAX"}));
  // A title rewritten without its last NUL.
  EXPECT_EQ(Split_Process_Arguments(Bytes("hg\0a\tb", 6)), (Arguments{"hg", "a\tb"}));
  EXPECT_EQ(Split_Process_Arguments(KW_string()), Arguments{});
}

// Only an argument that is itself a dump option chooses the dump; a word inside another
// argument never does, whatever its blanks, quotes or neighbours.
TEST(CrashCollectorOptions, OnlyAnArgumentOfItsOwnChoosesTheDump) {
  struct Case {
    Arguments Line;
    int32_t Dump_Type;
  };
  const Case cases[] = {
      {{"hg"}, DPL_DUMP_MINI},
      {{"hg", "DUMP_FULL"}, DPL_DUMP_FULL},
      {{"hg", "dump_max"}, DPL_DUMP_MAX},
      {{"hg", "GAMEINDEX=2", "", "DUMP_FULL", "MULTI"}, DPL_DUMP_FULL},
      {{"hg", "DUMP_FULL", "DUMP_MINI"}, DPL_DUMP_MINI},
      {{"hg", "DUMP_MAX", "DUMP_FULL"}, DPL_DUMP_MAX},
      {{"DUMP_FULL"}, DPL_DUMP_MINI},  // the program's own name
      {{"/games/a DUMP_FULL/hg"}, DPL_DUMP_MINI},
      {{"hg", "x DUMP_FULL"}, DPL_DUMP_MINI},
      {{"hg", "x DUMP_FULL "}, DPL_DUMP_MINI},
      {{"hg", "DUMP_FULL x"}, DPL_DUMP_MINI},
      {{"hg", " DUMP_MAX"}, DPL_DUMP_MINI},
      {{"hg", "NAME=a DUMP_FULL"}, DPL_DUMP_MINI},
      {{"hg", "NAME=a DUMP_FULL", "DUMP_MAX"}, DPL_DUMP_MAX},
      {{"hg", "x\tDUMP_FULL"}, DPL_DUMP_MINI},
      {{"hg", "\"DUMP_FULL\""}, DPL_DUMP_MINI},
      {{"hg", "DUMP_FULL="}, DPL_DUMP_MINI},
      // An argument that opens a quote must not take the options behind it along.
      {{"hg", "X=\"abc", "DUMP_FULL"}, DPL_DUMP_FULL},
      {{"hg", "\"", "DUMP_MAX"}, DPL_DUMP_MAX},
      {{"hg", "X=\"a DUMP_FULL\""}, DPL_DUMP_MINI},
      {{"hg", "X=\"a\"", "DUMP_FULL"}, DPL_DUMP_FULL},
  };
  for (const Case& c : cases) {
    KW_string shown;
    for (const KW_string& argument : c.Line) shown += "[" + argument + "]";
    EXPECT_EQ(Choose_Dump_Type_From_Arguments(c.Line), c.Dump_Type) << shown;
  }
}

// The line of a live process, as the collector reads it of the crashed launcher.
TEST(CrashCollectorOptions, ReadsTheArgumentsOfALiveProcess) {
  struct Case {
    const char* Argument;
    int32_t Dump_Type;
  };
  for (const Case& c : {Case{"x DUMP_FULL", DPL_DUMP_MINI}, Case{"DUMP_MAX", DPL_DUMP_MAX}}) {
    SCOPED_TRACE(c.Argument);
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    std::string shell = "/bin/sh", script = "read line", name = "hg", argument = c.Argument;
    std::string dash_c = "-c";
    char* argv[] = {shell.data(), dash_c.data(), script.data(), name.data(), argument.data(),
                    nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    ASSERT_EQ(spawned, 0);
    const std::string expected = shell + '\0' + dash_c + '\0' + script + '\0' + name + '\0' +
                                 argument + '\0';
    EXPECT_TRUE(test_wait::Until(
        [&] {
          return kw_test::Read_File_Text("/proc/" + std::to_string(pid) + "/cmdline") ==
                 expected;
        },
        test_wait::PROCESS_EVENT));
    EXPECT_EQ(Read_Process_Dump_Type(uint32_t(pid)), c.Dump_Type);
    close(input[1]);  // the shell's read ends
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
  }
  // No such process: the mini dump.
  EXPECT_EQ(Read_Process_Dump_Type(0x7FFFFFFF), DPL_DUMP_MINI);
}
