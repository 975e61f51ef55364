// The crash collector run as a process against a process that never faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/HostileFileNames.h"
#include "testing/StandInRecord.h"
#include "testing/TestDeadlines.h"
#include "testing/TestFiles.h"

namespace {

// A process that never ends and lets any process of the user trace it.
pid_t Start_Sleeper() {
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    for (;;) pause();
  }
  return sleeper;
}

// A process that never ends, neither faulting nor exiting, is given up at the bound:
// the collector says so and ends with its own code, and the process ends with it.
TEST(CrashCollectorTest, AProcessThatNeverEndsIsGivenUpAtTheBound) {
  const std::string folder = kw_test::Make_Temp_Folder("kw-collector");
  const std::string errors = folder + "/stderr.txt";
  pid_t sleeper = Start_Sleeper();
  ASSERT_GT(sleeper, 0);
  const std::string attach = "DEBUG_ATTACH=" + std::to_string(sleeper);
  const pid_t collector = fork();
  if (collector == 0) {
    const int out = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || dup2(out, 2) != 2) _exit(126);
    setenv("KW_COLLECTOR_RUN_LIMIT_MS", "500", 1);
    execl(KW_CRASH_COLLECTOR_PATH, KW_CRASH_COLLECTOR_PATH, attach.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(collector, 0);
  const int status = kw_test::Wait_For_Child_Within(collector, test_wait::PROCESS_EVENT);
  const int sleeper_status = kw_test::Wait_For_Child_Within(sleeper, test_wait::PROCESS_EVENT);
  const std::string text = kw_test::Read_File_Text(errors);
  std::filesystem::remove_all(folder);
  ASSERT_NE(status, -1) << "the collector was still running; killed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status << "\n" << text;
  EXPECT_NE(text.find("KWCrashCollector.exe: process " + std::to_string(sleeper) +
                      " did not end within 500 ms of the attach: given up"),
            std::string::npos)
      << text;
  ASSERT_NE(sleeper_status, -1) << "the traced process outlived the collector";
  EXPECT_TRUE(WIFSIGNALED(sleeper_status) && WTERMSIG(sleeper_status) == SIGKILL) << sleeper_status;
}

}  // namespace
