#include "platform/OpenUrl.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/StandInRecord.h"
#include "testing/TestDeadlines.h"

namespace {

struct OpenerFixture : ::testing::Test {
  OpenerFixture() {
    setenv(URL_OPENER_SETTING, KW_URL_OPENER_STANDIN, 1);
  }
  ~OpenerFixture() override {
    unsetenv(URL_OPENER_SETTING);
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }
  std::string Folder = kw_test::Make_Temp_Folder("kwopen");
  kw_test::StandInRole Opener{"OPENER", Folder + "/opener.rec"};
};

TEST(OpenUrlTest, OnlyHttpAndHttpsAreWebUrls) {
  EXPECT_TRUE(Is_Web_Url("http://127.0.0.1/a"));
  EXPECT_TRUE(Is_Web_Url("HTTPS://127.0.0.1/a"));
  for (const char* url : {"file:///x.sh", "javascript:x", "http:/x", "httpx://a", "", "ftp://a",
                          " http://a", "-http://a"}) {
    EXPECT_FALSE(Is_Web_Url(url)) << url;
  }
}

TEST_F(OpenerFixture, OpenerGetsTheUrlAsItsOneArgument) {
  const std::string url = "http://127.0.0.1:9/a b?c=\"d\"&e";
  EXPECT_TRUE(Open_Url(url));
  const kw_test::StandInRecord record = Opener.Read();
  ASSERT_EQ(record.Arguments.size(), 2u);
  EXPECT_EQ(record.Arguments[0], KW_URL_OPENER_STANDIN);
  EXPECT_EQ(record.Arguments[1], url);
  EXPECT_FALSE(kw_test::Is_Child(record.Pid));  // reaped
}

TEST_F(OpenerFixture, OpenerFailureOrAbsenceGivesFalse) {
  Opener.Set_Exit_Code(3);
  EXPECT_FALSE(Open_Url("http://127.0.0.1:9/"));
  EXPECT_TRUE(Opener.Was_Started());
  EXPECT_FALSE(kw_test::Is_Child(Opener.Read().Pid));
  setenv(URL_OPENER_SETTING, (Folder + "/no-such-opener").c_str(), 1);
  EXPECT_FALSE(Open_Url("https://127.0.0.1:9/"));
}

TEST_F(OpenerFixture, OtherSchemesStartNothing) {
  for (const char* url : {"file:///x.sh", "javascript:x"}) {
    EXPECT_FALSE(Open_Url(url)) << url;
  }
  EXPECT_FALSE(Opener.Was_Started());
}

// The opener still runs when the wait ends: success, and the reaper collects it once
// it ends.
TEST_F(OpenerFixture, OpenerStillRunningIsKeptAndReapedLater) {
  Opener.Set_Hold_Milliseconds(int(OPEN_URL_WAIT_MS) + 1500);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Open_Url("http://127.0.0.1:9/"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(OPEN_URL_WAIT_MS));
  const pid_t pid = Opener.Read().Pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test_wait::Until([&] { return !kw_test::Is_Child(pid); }, test_wait::PROCESS_EVENT,
                               std::chrono::milliseconds(10)));
  EXPECT_TRUE(test_wait::Until([] { return Get_Kept_Child_Count() == 0; }, test_wait::THREAD_EVENT));
}

// A failing poll neither ends the reaper nor spins it: it retries after a pause and
// reaps the child once poll works again.
TEST(OpenUrlTest, ReaperOutlivesPollFailuresWithoutSpinning) {
  auto child = std::make_unique<ChildProcess>();
  ASSERT_TRUE(child->Start_With_Argument_Vector("/bin/sleep", {"sleep", "600"}));
  const pid_t pid = pid_t(child->Get_Process_Id());
  Set_Reaper_Poll_Fails(true);
  const uint64_t before = Get_Reaper_Poll_Count();
  const auto start = std::chrono::steady_clock::now();
  Keep_Child_Until_Ended(std::move(child));
  const bool retried =
      test_wait::Until([&] { return Get_Reaper_Poll_Count() >= before + 4; }, test_wait::THREAD_EVENT);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  Set_Reaper_Poll_Fails(false);
  EXPECT_TRUE(retried);
  // At least three pauses lie between four polls.
  EXPECT_GE(elapsed, std::chrono::milliseconds(3 * REAPER_RETRY_WAIT_MS));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(test_wait::Until([] { return Get_Kept_Child_Count() == 0; }, test_wait::THREAD_EVENT));
}

// A child whose pidfd could not be opened (the descriptor limit reached when it
// started) is still reaped once it ends, with no other child added to wake the reaper.
TEST(OpenUrlTest, ChildWithoutAPidfdIsReapedOnceItEnds) {
  // Every descriptor below the lowest free one is in use: with the limit there, the
  // next descriptor the process asks for is refused. The child starts with the same
  // limit but without our descriptors (all close on exec): a few held here first leave
  // it room to load its program.
  std::vector<int> padding;
  for (int i = 0; i < 32; ++i) padding.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = rlim_t(probe);
  auto child = std::make_unique<ChildProcess>();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const bool started = child->Start_With_Argument_Vector("/bin/sleep", {"sleep", "600"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  for (int fd : padding)
    if (fd >= 0) close(fd);
  ASSERT_TRUE(started);
  const pid_t pid = pid_t(child->Get_Process_Id());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(child->Get_Process_Fd(), -1) << "the pidfd should not have opened";
  const size_t kept = Get_Kept_Child_Count();
  const uint64_t polls = Get_Reaper_Poll_Count();
  Keep_Child_Until_Ended(std::move(child));
  // The child ends only once the reaper has looked at it alive: of the polls after the
  // hand-over, the second at the latest was made with the child held (the first may
  // have begun before it, and the wake-up ends that one).
  EXPECT_TRUE(test_wait::Until([&] { return Get_Reaper_Poll_Count() >= polls + 2; }, test_wait::THREAD_EVENT));
  EXPECT_EQ(Get_Kept_Child_Count(), kept + 1);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(test_wait::Until([&] { return !kw_test::Is_Child(pid); }, test_wait::PROCESS_EVENT,
                               std::chrono::milliseconds(10)));
  EXPECT_TRUE(test_wait::Until([&] { return Get_Kept_Child_Count() == kept; }, test_wait::THREAD_EVENT));
}

}  // namespace
