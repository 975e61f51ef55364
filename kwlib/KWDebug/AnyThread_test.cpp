// The file appender's refusal asked from many threads at once while they log through it:
// every answer is the one activation left, and a taken file gets every line whole.
#include <gtest/gtest.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <string>

#include "KWDebug/KWFileAppender.h"
#include "testing/AtOnce.h"

namespace {

namespace fs = std::filesystem;

TEST(FileAppenderAnyThread, TheRefusalReadWhileManyThreadsLogIsTheOneActivationLeft) {
  const fs::path folder = fs::temp_directory_path() / ("kw-appender-any-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "a folder, not a file");
  const auto appender = std::make_shared<log4cxx::KWFileAppender>();
  appender->setLayout(std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%m%n")));
  appender->setFile((folder / "a folder, not a file").string());
  log4cxx::helpers::Pool pool;
  appender->activateOptions(pool);
  const log4cxx::LogString refused = appender->Get_Refusal();
  ASSERT_FALSE(refused.empty());
  const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("FileAppenderAnyThread");
  logger->setAdditivity(false);
  logger->setLevel(log4cxx::Level::getInfo());
  logger->addAppender(appender);

  // Refused: logging writes nothing and every thread reads the one reason.
  for (const std::string& answer : kw_test::Answers_At_Once([&] {
         for (int i = 0; i < 100; ++i) {
           LOG4CXX_INFO(logger, "refused line");
           if (appender->Get_Refusal() != refused) return std::string("other refusal");
         }
         return std::string("one refusal");
       })) {
    EXPECT_EQ(answer, "one refusal");
  }

  // Taken: no refusal on any thread, and each line once, whole.
  const fs::path file = folder / "taken.log";
  appender->setFile(file.string());
  appender->activateOptions(pool);
  ASSERT_TRUE(appender->Get_Refusal().empty());
  std::atomic<int> caller{0};
  const std::vector<std::string> answers = kw_test::Answers_At_Once([&] {
    const int me = caller.fetch_add(1);
    for (int i = 0; i < 100; ++i) {
      LOG4CXX_INFO(logger, "line " << me << " " << i);
      if (!appender->Get_Refusal().empty()) return std::string("refused");
    }
    return std::string("taken");
  });
  logger->removeAppender(appender);
  appender->close();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "taken");
  std::map<std::string, int> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) ++lines[line];
  EXPECT_EQ(lines.size(), answers.size() * 100);
  for (int me = 0; me < int(answers.size()); ++me) {
    for (int i = 0; i < 100; ++i) EXPECT_EQ((lines["line " + std::to_string(me) + " " + std::to_string(i)]), 1);
  }
  fs::remove_all(folder);
}

}  // namespace
