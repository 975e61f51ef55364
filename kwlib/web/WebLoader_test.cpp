#include "web/WebLoader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/OpenUrl.h"
#include "testing/AtOnce.h"
#include "testing/StandInRecord.h"
#include "testing/TestDeadlines.h"

namespace {

// The space, quotes and ampersand would be split or altered by a shell, so an equal argument at
// the far end shows that none was involved.
const std::string TEST_URL = "http://127.0.0.1:9/a b?c=\"d\"&e";

struct WebLoaderFixture : ::testing::Test {
  WebLoaderFixture() {
    setenv(URL_OPENER_SETTING, KW_URL_OPENER_STANDIN, 1);
  }
  ~WebLoaderFixture() override {
    unsetenv(URL_OPENER_SETTING);
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }
  // Was_Started is asked first, so the record is read only once there is one.
  bool Loader_Reaped() {
    return test_wait::Until([&] { return Loader.Was_Started() && !kw_test::Is_Child(Loader.Read().Pid); },
                            test_wait::PROCESS_EVENT, std::chrono::milliseconds(10));
  }
  // Members are built in the order declared: Folder must come before the two roles, whose record
  // paths use it.
  std::string Folder = kw_test::Make_Temp_Folder("kwloader");
  kw_test::StandInRole Opener{"OPENER", Folder + "/opener.rec"};
  kw_test::StandInRole Loader{"LOADER", Folder + "/loader.rec"};
};

TEST_F(WebLoaderFixture, HandlerSuccessStartsNoLoader) {
  EXPECT_TRUE(Launch_Web_Loader(TEST_URL));
  EXPECT_TRUE(Opener.Was_Started());
  EXPECT_FALSE(Loader.Was_Started());
}

TEST_F(WebLoaderFixture, FailedOrMissingHandlerStartsTheLoaderWithTheUrl) {
  const std::string expected_url_argument = "url=" + TEST_URL;
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "no opener" : "opener exits 3");
    std::error_code ignored;
    // The record of the first round would satisfy Loader_Reaped at once in the second.
    std::filesystem::remove(Folder + "/loader.rec", ignored);
    Opener.Set_Exit_Code(3);
    if (missing) setenv(URL_OPENER_SETTING, (Folder + "/no-such-opener").c_str(), 1);
    EXPECT_TRUE(Launch_Web_Loader(TEST_URL));
    ASSERT_TRUE(Loader_Reaped());
    EXPECT_EQ(Loader.Read().Arguments, (std::vector<std::string>{"WebLoader.exe", expected_url_argument}));
  }
}

TEST_F(WebLoaderFixture, OtherSchemesStartNothing) {
  // A failing handler would lead on to the loader, so a missing loader record shows that the url
  // was turned down before either.
  Opener.Set_Exit_Code(3);
  for (const char* url : {"file:///x.sh", "javascript:x"}) {
    EXPECT_FALSE(Launch_Web_Loader(url)) << url;
  }
  EXPECT_FALSE(Opener.Was_Started());
  EXPECT_FALSE(Loader.Was_Started());
}

// Shown from many threads at once, through the handler and, when it fails, through the
// web loader: every call answers true, and every program started is reaped.
TEST_F(WebLoaderFixture, UrlsShownFromManyThreadsAtOnceEachStartAProgramThatIsReaped) {
  // The count is compared with this starting value, not with zero, as children of earlier tests
  // may still be kept.
  const size_t kept_before = Get_Kept_Child_Count();
  for (int exit_code : {0, 3}) {
    SCOPED_TRACE(exit_code == 0 ? "through the handler" : "through the web loader");
    Opener.Set_Exit_Code(exit_code);
    for (const std::string& answer : kw_test::Answers_At_Once([] {
           return std::string(Launch_Web_Loader(TEST_URL) ? "shown" : "not shown");
         })) {
      EXPECT_EQ(answer, "shown");
    }
    EXPECT_TRUE(test_wait::Until([&] { return Get_Kept_Child_Count() == kept_before; }, test_wait::PROCESS_EVENT));
  }
  EXPECT_TRUE(Loader.Was_Started());
}

}  // namespace
