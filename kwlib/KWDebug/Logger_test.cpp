/*
 * Checks level parsing and conversion, the logger handle, the forced write and the printf macro
 * against a real log4cxx logger whose events land in an in-memory capture appender. The level
 * tests call the free functions directly. The fixture tests send calls through a handle down to
 * the appender and then compare the captured message, level, thread, time and location. They read
 * the capture as soon as Log returns, so they depend on the write having happened on the calling
 * thread. log4cxx's logger hierarchy is process-wide state, which is why the fixture resets it
 * around each test.
 */
#include "KWDebug/Logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <stdexcept>
#include <string>

#include "KWCore/KWTime.h"
#include "KWDebug/LogManager.h"
#include "testing/KWDebug/helpers/LogCapture.h"
#include "platform/Format.h"
#include "platform/Threads.h"

namespace {

using log_test::Thread_Id_Text;

using KW::KWLogger;

// "YYYY-MM-DD hh:mm:ss,mmm"
bool Is_Event_Time_Text(const std::string& text) {
  // Each 'd' stands for one digit and every other character must match itself, so "2024-01-02
  // 03:04:05,678" passes, while a '.' before the milliseconds fails. Ranges are not checked: month
  // 99 would pass.
  const std::string shape = "dddd-dd-dd dd:dd:dd,ddd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// A logger of its own with a capture appender and no inherited appenders.
class LoggerTest : public ::testing::Test {
 protected:
  // The reset comes before the logger is set up because it clears levels and turns additivity back
  // on for existing loggers; done later, it would undo setAdditivity(false).
  void SetUp() override {
    KW::LogManagerClass::Destroy_Instance();
    log4cxx::LogManager::resetConfiguration();
    Log4cxx = log4cxx::Logger::getLogger("LoggerTest.Unit");
    Log4cxx->setAdditivity(false);
    Capture = std::make_shared<log_test::CaptureAppender>();
    Log4cxx->addAppender(Capture);
    Handle = RefCountPtr<KWLogger>(new KWLogger(Log4cxx));
  }
  void TearDown() override {
    // log4cxx returns the same logger object for the same name, so this one outlives the test and
    // has to give up its capture appender here.
    Log4cxx->removeAllAppenders();
    log4cxx::LogManager::resetConfiguration();
  }

  log4cxx::LoggerPtr Log4cxx;
  std::shared_ptr<log_test::CaptureAppender> Capture;
  RefCountPtr<KWLogger> Handle;
};

TEST(LogLevelTest, ParseLogLevelIgnoresCaseAndDefaultsToNone) {
  struct Case {
    const char* Text;
    int32_t Level;
  };
  // "All" yields 7 although level 0 exists, because the parser's table has no entry for it.
  // "Warning" yields 7 because the whole word must match, not a prefix.
  const Case cases[] = {
      {"Warn", 4},    {"WARN", 4}, {"wArN", 4},  {"None", 7},  {"Trace", 1},
      {"DEBUG", 2},   {"info", 3}, {"Error", 5}, {"FATAL", 6}, {"All", 7},
      {"Warning", 7}, {"", 7},     {nullptr, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse_Log_Level(c.Text), c.Level) << (c.Text ? c.Text : "(null)");
  }
}

TEST(LogLevelTest, ConversionsFollowTheTable) {
  struct Case {
    int32_t Level;
    int Log4cxx_Int;
  };
  // Levels 8, 9 and -1 reach the default branch and become OFF, so converting them back gives 7
  // rather than the number passed in.
  const Case cases[] = {
      {0, log4cxx::Level::ALL_INT},   {1, log4cxx::Level::TRACE_INT},
      {2, log4cxx::Level::DEBUG_INT}, {3, log4cxx::Level::INFO_INT},
      {4, log4cxx::Level::WARN_INT},  {5, log4cxx::Level::ERROR_INT},
      {6, log4cxx::Level::FATAL_INT}, {7, log4cxx::Level::OFF_INT},
      {8, log4cxx::Level::OFF_INT},   {9, log4cxx::Level::OFF_INT},
      {-1, log4cxx::Level::OFF_INT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Level_To_Log4cxx(c.Level)->toInt(), c.Log4cxx_Int) << c.Level;
    EXPECT_EQ(Log4cxx_To_Level(Level_To_Log4cxx(c.Level)),
              (c.Level >= 0 && c.Level <= 7) ? c.Level : 7);
  }
  EXPECT_EQ(Log4cxx_To_Level(nullptr), 7);
  // 15000 lies between DEBUG (10000) and INFO (20000). The conversion matches exact values and
  // does not round to a neighbour, so the result is 7.
  EXPECT_EQ(Log4cxx_To_Level(std::make_shared<log4cxx::Level>(15000, "BETWEEN", 7)), 7);
  EXPECT_STREQ(Get_Log_Level_Name(4), "WARN");
  EXPECT_STREQ(Get_Log_Level_Name(12), "NONE");
}

TEST_F(LoggerTest, IsEnabledAsksLog4cxxPerLevel) {
  struct Case {
    int32_t Logger_Level;
    bool Expected[9];  // levels 0..8
  };
  // Index 7 is true in every row because OFF is log4cxx's highest level value and so reaches any
  // threshold, even that of a logger set to OFF. Index 8 is false because Is_Enabled rejects it
  // without asking log4cxx.
  const Case cases[] = {
      {KWLogger::LOG_LEVEL_WARN, {false, false, false, false, true, true, true, true, false}},
      {KWLogger::LOG_LEVEL_ALL, {true, true, true, true, true, true, true, true, false}},
      {KWLogger::LOG_LEVEL_NONE, {false, false, false, false, false, false, false, true, false}},
  };
  for (const Case& c : cases) {
    Handle->Set_Level(c.Logger_Level);
    EXPECT_EQ(Handle->Get_Level(), c.Logger_Level);
    for (int32_t level = 0; level <= 8; ++level) {
      EXPECT_EQ(Handle->Is_Enabled(level), c.Expected[level])
          << "logger " << c.Logger_Level << " asked for " << level;
    }
  }
}

TEST_F(LoggerTest, SetLevelSetsTheLog4cxxLevelAndGetLevelReadsAnInheritedOne) {
  Handle->Set_Level(KWLogger::LOG_LEVEL_DEBUG);
  EXPECT_EQ(Log4cxx->getLevel()->toInt(), log4cxx::Level::DEBUG_INT);
  // With its own level cleared, getLevel() returns null and Get_Level falls back to the effective
  // level, found here at the root.
  Log4cxx->setLevel(nullptr);
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
  EXPECT_EQ(Handle->Get_Level(), KWLogger::LOG_LEVEL_ERROR);
}

TEST_F(LoggerTest, LogDoesNotFilterByLevel) {
  Handle->Set_Level(KWLogger::LOG_LEVEL_ERROR);
  KW_LOG_LOCATION(location);
  KW_string message = "below the logger's level";
  Handle->Log(KWLogger::LOG_LEVEL_DEBUG, message, location);
  ASSERT_EQ(Capture->Count(), 1u);
  EXPECT_EQ(Capture->Events()[0].Level, KWLogger::LOG_LEVEL_DEBUG);
  EXPECT_EQ(Capture->Events()[0].Message, "below the logger's level");
  // Synchronous logging leaves the caller's text alone.
  EXPECT_EQ(message, "below the logger's level");
}

TEST_F(LoggerTest, EventsCarryTheCallersThreadTimeAndLocation) {
  KW_LOG_LOCATION(location);
  int64_t before = 0, after = 0;
  KW_string message = "stamped";
  Get_Unix_Time_Microseconds(&before);
  Handle->Log(KWLogger::LOG_LEVEL_INFO, message, location);
  Get_Unix_Time_Microseconds(&after);
  ASSERT_EQ(Capture->Count(), 1u);
  const log_test::CapturedEvent event = Capture->Events()[0];
  EXPECT_EQ(event.Logger, "LoggerTest.Unit");
  EXPECT_EQ(event.Level, KWLogger::LOG_LEVEL_INFO);
  EXPECT_EQ(event.Thread_Id, Thread_Id_Text(Get_Current_Thread_Id()));
  // Log reads the clock once, between the two readings taken here, so the stamp must lie within
  // them, bounds included.
  EXPECT_GE(event.Time_Micros, before);
  EXPECT_LE(event.Time_Micros, after);
  // Has to stop the test on failure: substr(20) below throws on a text shorter than 20 characters.
  ASSERT_TRUE(Is_Event_Time_Text(event.Time)) << event.Time;
  // "YYYY-MM-DD hh:mm:ss," takes 20 characters, so the milliseconds start at index 20. A stamp of
  // 1700000005678901 gives 1700000005678 after the first division and 678 after the remainder.
  EXPECT_EQ(std::stoi(event.Time.substr(20)), int(event.Time_Micros / 1000 % 1000));
  EXPECT_EQ(event.File, location.File_Name);
  EXPECT_EQ(event.Line, location.Line);
  // The keys live only in the event, not in the thread's MDC.
  std::string value;
  EXPECT_FALSE(log4cxx::MDC::get(LOG_MDC_THREAD_ID, value));
}

TEST_F(LoggerTest, WideMessagesAreWrittenAsUtf8) {
  KW_LOG_LOCATION(location);
  KW_wstring message = u"gr\u00fc\u00dfe \u263a";
  Handle->Log(KWLogger::LOG_LEVEL_WARN, message, location);
  ASSERT_EQ(Capture->Count(), 1u);
  // The literal is split after \x9f because a hex escape takes in every hex digit that follows,
  // and the 'e' would become part of it.
  EXPECT_EQ(Capture->Events()[0].Message,
            "gr\xc3\xbc\xc3\x9f"
            "e \xe2\x98\xba");
}

TEST_F(LoggerTest, HandleWithoutLoggerIsNeverEnabledAndWritesNothing) {
  RefCountPtr<KWLogger> empty(new KWLogger(nullptr));
  for (int32_t level = 0; level <= 8; ++level) EXPECT_FALSE(empty->Is_Enabled(level));
  KW_LOG_LOCATION(location);
  KW_string message = "nowhere";
  empty->Log(KWLogger::LOG_LEVEL_FATAL, message, location);
  empty->Set_Level(KWLogger::LOG_LEVEL_DEBUG);
  EXPECT_EQ(empty->Get_Level(), KWLogger::LOG_LEVEL_NONE);
  EXPECT_EQ(empty->Get_Log4cxx_Logger(), nullptr);
  EXPECT_EQ(Capture->Count(), 0u);
}

// Throws for every message but its own error text.
class ThrowingAppender : public log4cxx::AppenderSkeleton {
 public:
  void close() override {}
  bool requiresLayout() const override { return false; }

 protected:
  // The fallback forcedLog runs through this appender too; letting its text pass allows that
  // second write to finish without throwing again.
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    if (event->getRenderedMessage() != "appender failed") {
      throw std::runtime_error("appender failed");
    }
  }
};

TEST_F(LoggerTest, AnExceptionWhileWritingIsLoggedAsItsTextAndNeverEscapes) {
  // Added after the capture appender, so "boom" is captured before the throw. The fallback write
  // then adds the second event, reusing the original level and location.
  Log4cxx->addAppender(std::make_shared<ThrowingAppender>());
  KW_LOG_LOCATION(location);
  KW_string message = "boom";
  EXPECT_NO_THROW(Handle->Log(KWLogger::LOG_LEVEL_ERROR, message, location));
  const std::vector<log_test::CapturedEvent> events = Capture->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Message, "boom");
  EXPECT_EQ(events[1].Message, "appender failed");
  EXPECT_EQ(events[1].Level, KWLogger::LOG_LEVEL_ERROR);
  EXPECT_EQ(events[1].Line, location.Line);
}

TEST_F(LoggerTest, LogPrintfFormatsOnlyWhenEnabled) {
  Handle->Set_Level(KWLogger::LOG_LEVEL_WARN);
  // Stops at the Is_Enabled test, since INFO is below WARN; the null handle further down stops at
  // the pointer test before it.
  KW_LOG_PRINTF(Handle.Get(), KWLogger::LOG_LEVEL_INFO, "skipped %d", 1);
  KW_LOG_PRINTF(Handle.Get(), KWLogger::LOG_LEVEL_ERROR, "written %d", 2);
  KW_LOG_PRINTF(static_cast<KWLogger*>(nullptr), KWLogger::LOG_LEVEL_ERROR, "no handle %d", 3);
  ASSERT_EQ(Capture->Count(), 1u);
  EXPECT_EQ(Capture->Events()[0].Message, "written 2");
}

}  // namespace
