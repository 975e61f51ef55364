/*
 * Exercises logging start-up and the per-thread logger sets against the real log4cxx library,
 * judging results by log files, captured console output and the loggers handed back. A typical
 * test writes a properties file or passes none, starts logging, then follows a name from the
 * thread's logger set to the log4cxx logger behind it. The manager instance and the log4cxx
 * configuration are process-wide, so the fixture drops both before and after its tests, while a
 * changed thread context is put back by the test that changed it. Later tests occupy the logging
 * file names with FIFOs, links, folders and oversized texts, and the last one lets a child process
 * exit while asynchronous logging is running.
 */
#include "KWDebug/LogManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/mdc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "KWCore/EnumConverter.h"
#include "KWCore/ThreadLockMutex.h"
#include "KWCore/WorkerThread.h"
#include "KWDebug/AssertHandler.h"
#include "KWDebug/DebugOutput.h"
#include "testing/KWDebug/helpers/LogCapture.h"
#include "platform/Format.h"
#include "platform/Notice.h"
#include "platform/SystemInfo.h"
#include "platform/Threads.h"
#include "testing/HostileFileNames.h"
#include "testing/TestDeadlines.h"
#include "testing/TestFiles.h"

namespace {

using kw_test::Read_File_Text;
using kw_test::Write_File_Text;
using log_test::Thread_Id_Text;

namespace fs = std::filesystem;
using KW::KWLogger;
using KW::LogManagerClass;
using KW::ThreadLoggerSet;
using ::testing::HasSubstr;

// Reads the process environment itself, not the logging variables. The two can differ: after a
// second configuration with context "Zone", the environment still says "Launcher" while
// Get_Logging_Variable says "Zone".
std::string Environment(const char* name) {
  KW_string value;
  Get_Environment_Variable(value, name);
  return value;
}

// Gives a test a private folder and a process without a manager or log4cxx appenders. Both are
// global state, so without this one test's configuration would leak into the next.
class LogManagerTest : public ::testing::Test {
 protected:
  // Repeats the clean-up of TearDown, because tests outside this fixture may have run earlier in
  // the same process and left logging configured.
  void SetUp() override {
    LogManagerClass::Destroy_Instance();
    log4cxx::LogManager::resetConfiguration();
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and Folder is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "kw-logmanager-XXXXXX").string();
    // A failure here skips the test body but not TearDown, which then calls remove_all with an
    // empty path and deletes nothing.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Folder = pattern;
  }
  void TearDown() override {
    LogManagerClass::Destroy_Instance();
    // Resetting closes the appenders, so the log files are no longer open when the folder holding
    // them is deleted.
    log4cxx::LogManager::resetConfiguration();
    // With the error_code overload a failed deletion neither throws nor fails the test.
    std::error_code error;
    fs::remove_all(Folder, error);
  }

  // A properties file in the temporary folder whose appender writes to `log_file`.
  fs::path Write_Properties(const std::string& log_file, const std::string& extra = "") {
    // The name is fixed, so a second call within one test overwrites the first file.
    const fs::path path = Folder / "test.logger.properties";
    // The root level is WARN and just two loggers get a level of their own, so the rest inherit
    // WARN. log_file is pasted in unchanged and may therefore contain ${...} substitutions, and
    // extra comes last, after complete lines.
    Write_File_Text(path,
                    "log4j.rootLogger=WARN, F\n"
                    "log4j.appender.F=org.apache.log4j.FileAppender\n"
                    "log4j.appender.F.File=" +
                        log_file +
                        "\n"
                        "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                        "log4j.appender.F.layout.ConversionPattern=" +
                        DEFAULT_LOG_LAYOUT +
                        "\n"
                        "log4j.logger.KW.INFOLog=INFO\n"
                        "log4j.logger.KW.DEBUGLog=DEBUG\n" +
                        extra);
    return path;
  }

  fs::path Folder;
};

TEST_F(LogManagerTest, PropertiesFileConfiguresNamedLoggersAndLevels) {
  const fs::path log_file = Folder / "out.log";
  // Output is captured around the start-up because a warning about the properties would go to the
  // console, and a good file must give none.
  testing::internal::CaptureStdout();
  Init_Logging(Write_Properties(log_file.string()).c_str());
  const std::string printed = testing::internal::GetCapturedStdout();
  LogManagerClass* manager = LogManagerClass::Get_Instance();
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->Is_Initialized());
  EXPECT_TRUE(manager->Has_Thread_Slot());
  // Loggers the file does not name are still created (KW.TRACELog, PerfMetrics...).
  EXPECT_EQ(printed, "");
  ThreadLoggerSet* set = manager->Get_Thread_Logger_Set();
  // Slots 0 to 7 are filled by a configuration read from a file, while slots 8 to 17 exist but
  // hold no logger. Slot 18 is out of range, so there Get_Slot itself gives null instead of an
  // empty slot.
  for (int32_t slot = 0; slot < 8; ++slot) EXPECT_NE(set->Get_Slot(slot)->Get(), nullptr) << slot;
  for (int32_t slot = 8; slot < 18; ++slot) EXPECT_EQ(set->Get_Slot(slot)->Get(), nullptr) << slot;
  EXPECT_EQ(set->Get_Slot(18), nullptr);
  EXPECT_EQ(set->INFOLog->Get_Level(), KWLogger::LOG_LEVEL_INFO);
  EXPECT_EQ(set->DEBUGLog->Get_Level(), KWLogger::LOG_LEVEL_DEBUG);
  EXPECT_EQ(set->TRACELog->Get_Level(), KWLogger::LOG_LEVEL_WARN);  // inherited from root
  EXPECT_TRUE(set->INFOLog->Is_Enabled(KWLogger::LOG_LEVEL_INFO));
  // DefaultLog has no line in the file, so it takes WARN from the root and an INFO message sent to
  // it below must not reach the file.
  EXPECT_FALSE(set->DefaultLog->Is_Enabled(KWLogger::LOG_LEVEL_INFO));
  EXPECT_EQ(set->INFOLog->Get_Log4cxx_Logger()->getName(), "KW.INFOLog");

  KW_LOG_PRINTF(set->INFOLog.Get(), KWLogger::LOG_LEVEL_INFO, "hello %d", 7);
  KW_LOG_PRINTF(set->DefaultLog.Get(), KWLogger::LOG_LEVEL_INFO, "filtered %d", 8);
  // The file is read straight after the two calls with no flush, which holds because logging is
  // synchronous here: the line is on disk once the call returns.
  const std::string text = Read_File_Text(log_file);
  EXPECT_THAT(text, HasSubstr("[" + Thread_Id_Text(Get_Current_Thread_Id()) +
                              "] INFO  KW.INFOLog - hello 7\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("filtered")));
}

TEST_F(LogManagerTest, StartUpRegistersTheLevelNames) {
  Init_Logging(nullptr);
  EnumConverterClass* converter = EnumConverterClass::Get_Instance();
  uint32_t max_value = 0;
  ASSERT_TRUE(converter->Find_Max_Value(LOG_LEVEL_ENUM_NAME, max_value));
  // A maximum of 7 together with the loop over 0 to 7 shows that the registered values have no gap
  // and nothing above NONE.
  EXPECT_EQ(max_value, 7u);
  // The position in this array is the numeric level, so the order matters: index 3 must be INFO
  // and index 7 NONE.
  const char* names[] = {"ALL", "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE"};
  for (uint32_t level = 0; level < 8; ++level) {
    KW_string name;
    ASSERT_TRUE(converter->UInt_To_String(LOG_LEVEL_ENUM_NAME, level, name));
    EXPECT_EQ(name, names[level]);
  }
}

TEST_F(LogManagerTest, MissingOrBrokenFileFallsBackToTheConsole) {
  // Two different failures must end alike: a file that is absent and one that exists but holds no
  // usable configuration.
  const fs::path broken = Folder / "broken.properties";
  Write_File_Text(broken, "this is =not\x01 a configuration\n\\\n");
  const std::string cases[] = {(Folder / "missing.properties").string(), broken.string()};
  for (const std::string& path : cases) {
    // Drops the manager of the previous round so that the second path goes through a full start-up
    // as well.
    LogManagerClass::Destroy_Instance();
    Init_Logging(path.c_str());
    const log4cxx::AppenderList appenders = log4cxx::Logger::getRootLogger()->getAllAppenders();
    // log4cxx is not reset between the rounds, so a size of 1 also shows that the second fallback
    // console does not pile up on the first.
    ASSERT_EQ(appenders.size(), 1u) << path;
    EXPECT_NE(log4cxx::cast<log4cxx::ConsoleAppender>(appenders[0]), nullptr);
    // The loggers are fetched all the same and write to stdout in the default layout.
    ThreadLoggerSet* set = LogManagerClass::Get_Instance()->Get_Thread_Logger_Set();
    ASSERT_NE(set->INFOLog.Get(), nullptr);
    // Capturing starts after Init_Logging, so whatever the start-up prints about the bad file
    // stays out of the compared text. An INFO line comes through, so the fallback is more
    // permissive than the WARN root of Write_Properties.
    testing::internal::CaptureStdout();
    KW_LOG_PRINTF(set->INFOLog.Get(), KWLogger::LOG_LEVEL_INFO, "fallback %s", "works");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, HasSubstr("[" + Thread_Id_Text(Get_Current_Thread_Id()) +
                                   "] INFO  KW.INFOLog - fallback works\n"));
  }
}

TEST_F(LogManagerTest, NoFileGivesTheBasicConfigurationOnly) {
  // A null path is not the same as a missing file. Both leave one root appender, but with null the
  // fixed slots stay empty, whereas a missing file still gets its loggers fetched.
  Init_Logging(nullptr);
  EXPECT_EQ(log4cxx::Logger::getRootLogger()->getAllAppenders().size(), 1u);
  ThreadLoggerSet* set = LogManagerClass::Get_Instance()->Get_Thread_Logger_Set();
  EXPECT_EQ(set->INFOLog.Get(), nullptr);
  EXPECT_EQ(set->DefaultLog.Get(), nullptr);
}

TEST_F(LogManagerTest, ReconfiguringDoesNotStackAppenders) {
  Init_Logging(nullptr);
  // The second configuration has to replace the console appender of the first. With two of them, a
  // message would be printed twice.
  Configure_Logging(nullptr);
  EXPECT_EQ(log4cxx::Logger::getRootLogger()->getAllAppenders().size(), 1u);
}

TEST_F(LogManagerTest, ContextNamePrefixesLoggerNamesAndBecomesTheDefaultSet) {
  Init_Logging(Write_Properties((Folder / "out.log").string()).c_str(), "Client");
  LogManagerClass* manager = LogManagerClass::Get_Instance();
  ThreadLoggerSet* set = manager->Get_Thread_Logger_Set();
  EXPECT_EQ(set->Get_Context_Name(), "Client");
  // The context name is put in front with no separator: "Client" and "KW.DefaultLog" give
  // "ClientKW.DefaultLog".
  EXPECT_EQ(set->DefaultLog->Get_Log4cxx_Logger()->getName(), "ClientKW.DefaultLog");
  // The first configuration's context set is the default of every thread.
  EXPECT_EQ(manager->Get_Default_Set(), set);
  // The empty name stands for the default set, so it finds the "Client" set here and not a
  // separate unnamed one.
  EXPECT_EQ(manager->Get_Logger_Set(""), set);
  EXPECT_EQ(manager->Get_Logger_Set("Client"), set);
  ThreadLoggerSet* seen = nullptr;
  // A plain std::thread has no set of its own, so it falls back to the default. The join comes
  // before seen is read, so the unsynchronised write is visible.
  std::thread([&] { seen = manager->Get_Thread_Logger_Set(); }).join();
  EXPECT_EQ(seen, set);
}

TEST_F(LogManagerTest, GetLoggerCachesWithoutTheCreationLock) {
  Init_Logging(nullptr);
  LogManagerClass* manager = LogManagerClass::Get_Instance();
  // This first lookup creates the logger and puts it in the cache, which the lookup under the held
  // lock depends on.
  KWLogger* first = manager->Get_Logger("Cached.Name");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Get_Log4cxx_Logger()->getName(), "Cached.Name");
  // Another thread holds the creation lock; a cached lookup still answers.
  std::promise<void> locked;
  std::promise<void> release;
  // The lock is held by a separate thread, and the lookup runs on yet another one, so that a
  // lookup that wrongly waits shows up as a timeout instead of hanging the test.
  std::thread holder([&] {
    CriticalSectionClass& lock = LogManagerClass::Get_Logger_Creation_Lock();
    lock.Enter();
    locked.set_value();
    release.get_future().wait();
    lock.Leave();
  });
  // Without this wait the lookup could run before the lock is taken, and the test would pass
  // without proving anything.
  locked.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return manager->Get_Logger("Cached.Name"); });
  // The answer is noted while the lock is still held. Checks wait until after the release, since
  // the future of std::async blocks in its destructor and a stuck lookup could otherwise not
  // finish.
  const bool answered = second.wait_for(test_wait::THREAD_EVENT) == std::future_status::ready;
  release.set_value();
  holder.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(second.get(), first);
}

TEST_F(LogManagerTest, ThreadsAskingForSharedAndOwnNamesAtOnceShareOneLoggerPerName) {
  Init_Logging(nullptr);
  LogManagerClass* manager = LogManagerClass::Get_Instance();
  // Every thread asks for names all share, names each pair of threads shares and names of
  // its own, all at once, in the one default set; each name must give one logger.
  constexpr int THREADS = 8;
  constexpr int NAMES = 120;
  auto shared_name = [](int i) { return "Race.Shared." + std::to_string(i); };
  // Integer division puts two neighbouring threads in a pair: threads 4 and 5 both use
  // "Race.Pair2.". The dot before the index keeps thread 1 with index 12 apart from thread 11 with
  // index 2.
  auto pair_name = [](int t, int i) {
    return "Race.Pair" + std::to_string(t / 2) + "." + std::to_string(i);
  };
  auto own_name = [](int t, int i) { return "Race.Own" + std::to_string(t) + "." + std::to_string(i); };
  ThreadLoggerSet* set = manager->Get_Thread_Logger_Set();
  ASSERT_NE(set, nullptr);
  // Taken before the threads start, so that the final count depends just on the names they add.
  const size_t cached_before = set->Get_Cache_Size();
  // Both vectors get their full size up front and a thread writes only to its own element, so the
  // outer vectors are not resized or shared without a lock.
  std::vector<std::vector<KWLogger*>> seen(THREADS);
  std::vector<ThreadLoggerSet*> sets(THREADS);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      sets[t] = manager->Get_Thread_Logger_Set();
      // The counter acts as a starting gate: a thread reports in and then yields until all eight
      // have done so, which makes the first requests for the shared names collide.
      ready.fetch_add(1);
      while (ready.load() < THREADS) std::this_thread::yield();
      for (int i = 0; i < NAMES; ++i) {
        seen[t].push_back(manager->Get_Logger(shared_name(i).c_str()));
        seen[t].push_back(manager->Get_Logger(pair_name(t, i).c_str()));
        seen[t].push_back(manager->Get_Logger(own_name(t, i).c_str()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < THREADS; ++t) {
    ASSERT_EQ(sets[t], set);
    for (int i = 0; i < NAMES; ++i) {
      const std::string names[3] = {shared_name(i), pair_name(t, i), own_name(t, i)};
      for (int k = 0; k < 3; ++k) {
        // A thread pushes three loggers per round in the order shared, pair, own, so name k of
        // round i sits at 3 * i + k. The pair name of round 2, for example, is element 7.
        KWLogger* const logger = seen[t][size_t(3 * i + k)];
        ASSERT_NE(logger, nullptr) << names[k];
        ASSERT_EQ(logger->Get_Log4cxx_Logger()->getName(), names[k]);
        ASSERT_EQ(manager->Get_Logger(names[k].c_str()), logger) << names[k];
      }
      ASSERT_EQ(seen[t][size_t(3 * i)], seen[0][size_t(3 * i)]);
      // t - t % 2 is the even thread of the pair, so thread 5 is compared with thread 4, and
      // thread 4 with itself.
      ASSERT_EQ(seen[t][size_t(3 * i + 1)], seen[t - t % 2][size_t(3 * i + 1)]);
    }
  }
  // Expected growth is 120 shared names, 4 * 120 = 480 pair names and 8 * 120 = 960 own names,
  // 1560 in total. The repeated lookups in the loop above must be answered from the cache, or the
  // count would be higher.
  EXPECT_EQ(set->Get_Cache_Size(),
            cached_before + size_t(NAMES + THREADS / 2 * NAMES + THREADS * NAMES));
}

TEST_F(LogManagerTest, LoggersAreCachedPerSet) {
  Init_Logging(nullptr);
  LogManagerClass* manager = LogManagerClass::Get_Instance();
  KWLogger* plain = manager->Get_Logger("Same");
  manager->Set_Thread_Logger_Set("Other");
  KWLogger* other = manager->Get_Logger("Same");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, plain);
  EXPECT_EQ(other->Get_Log4cxx_Logger()->getName(), "OtherSame");
  // A size of 1 shows that "Same" was cached in the "Other" set on its own, and that the fixed
  // slots do not count as cache entries.
  EXPECT_EQ(manager->Get_Logger_Set("Other")->Get_Cache_Size(), 1u);
  // Puts the main thread back on the empty context, because the next tests run on this same
  // thread.
  manager->Set_Thread_Logger_Set("");
}

// Records what a new worker thread sees from inside Run: its logger set and the context name in
// log4cxx's MDC, which is kept per thread and so cannot be read from outside.
class SetProbeThread : public WorkerThreadClass {
 public:
  SetProbeThread() : WorkerThreadClass("Set Probe") {}
  // Waits here, while the members still exist, because Run writes to them and the base class
  // destructor would run too late.
  ~SetProbeThread() override { Wait_For_Exit(); }
  void Run() override {
    Seen.store(LogManagerClass::Get_Instance()->Get_Thread_Logger_Set());
    log4cxx::MDC::get(LOG_CONTEXT_VARIABLE, Context);
    // Stored last, so a true value means that Seen and Context have been filled in.
    Done.store(true);
  }
  std::atomic<ThreadLoggerSet*> Seen{nullptr};
  std::atomic<bool> Done{false};
  // Not atomic, so it may be read only after Wait_For_Exit has returned.
  std::string Context;
};

TEST_F(LogManagerTest, NewThreadsTakeOverTheirCreatorsSet) {
  Init_Logging(nullptr);
  LogManagerClass* manager = LogManagerClass::Get_Instance();
  ThreadLoggerSet* zone = nullptr;
  std::unique_ptr<SetProbeThread> probe;
  // The creating thread is a temporary one so that "Zone" is set there and the main thread's set
  // can be checked as untouched. The probe is held outside the lambda because it outlives its
  // creator.
  std::thread creator([&] {
    manager->Set_Thread_Logger_Set("Zone");
    zone = manager->Get_Thread_Logger_Set();
    // The worker is both constructed and started on the thread that has the "Zone" set, which
    // makes that thread its creator.
    probe = std::make_unique<SetProbeThread>();
    probe->Start(THREAD_PRIORITY_INDEX_NORMAL);
  });
  creator.join();
  ASSERT_NE(probe, nullptr);
  probe->Wait_For_Exit();
  EXPECT_TRUE(probe->Done.load());
  EXPECT_EQ(zone->Get_Context_Name(), "Zone");
  EXPECT_EQ(probe->Seen.load(), zone);
  EXPECT_EQ(probe->Context, "Zone");
  // The main thread kept its own set.
  EXPECT_EQ(manager->Get_Thread_Logger_Set(), manager->Get_Default_Set());
}

TEST_F(LogManagerTest, LogContextsStackPerThread) {
  Init_Logging(nullptr);
  LogManagerClass* manager = LogManagerClass::Get_Instance();
  ThreadLoggerSet* base = manager->Get_Thread_Logger_Set();
  Push_Log_Context("A");
  EXPECT_EQ(manager->Get_Thread_Logger_Set()->Get_Context_Name(), "A");
  std::string context;
  log4cxx::MDC::get(LOG_CONTEXT_VARIABLE, context);
  EXPECT_EQ(context, "A");
  Push_Log_Context("B");
  EXPECT_EQ(manager->Get_Thread_Logger_Set()->Get_Context_Name(), "B");
  // Two pushes give a depth of 3 because the name in force before the first push is kept at the
  // bottom of the stack. Popping therefore returns "B", "A" and then the empty name, going through
  // depths 2, 1 and 0.
  EXPECT_EQ(Get_Log_Context_Depth(), 3u);
  EXPECT_EQ(Pop_Log_Context(), "B");
  EXPECT_EQ(manager->Get_Thread_Logger_Set()->Get_Context_Name(), "A");
  EXPECT_EQ(Pop_Log_Context(), "A");
  EXPECT_EQ(manager->Get_Thread_Logger_Set(), base);
  // The last name of the stack: returned, and the thread is on the empty context.
  EXPECT_EQ(Pop_Log_Context(), "");
  EXPECT_EQ(manager->Get_Thread_Logger_Set(), manager->Get_Default_Set());
  // Popping an empty stack is allowed: it returns the empty name and the depth stays 0 instead of
  // wrapping round.
  EXPECT_EQ(Pop_Log_Context(), "");
  EXPECT_EQ(Get_Log_Context_Depth(), 0u);
  // Context switches never touch the environment.
  EXPECT_NE(Environment(LOG_CONTEXT_VARIABLE), "B");
}

TEST_F(LogManagerTest, CategoryStacksPickTheTopsLogger) {
  Init_Logging(nullptr);
  LogManagerClass* manager = LogManagerClass::Get_Instance();
  KW::LogCategoryStack stack;
  ThreadLoggerSet* set = stack.Get_Logger_Set();
  EXPECT_EQ(set, manager->Get_Thread_Logger_Set());
  // Pushing changes the CategoryLog slot of the set the stack belongs to, so the set pointer
  // fetched earlier shows the new logger without another lookup.
  stack.Push("Net");
  ASSERT_NE(set->CategoryLog.Get(), nullptr);
  EXPECT_EQ(set->CategoryLog->Get_Log4cxx_Logger()->getName(), "Net");
  stack.Push("Net.IO");
  EXPECT_EQ(set->CategoryLog->Get_Log4cxx_Logger()->getName(), "Net.IO");
  stack.Pop();
  stack.Pop();
  // With no category left, the slot falls back to the KW.DEBUGLog logger and is not emptied.
  EXPECT_EQ(set->CategoryLog->Get_Log4cxx_Logger()->getName(), "KW.DEBUGLog");

  EXPECT_EQ(manager->Get_Category_Logger("IO")->Get_Log4cxx_Logger()->getName(), "IO");
  manager->Push_Category("Zone");
  // A pushed category is joined to the name with a dot, "Zone.IO", unlike a context name, which is
  // prefixed directly as in "OtherSame".
  EXPECT_EQ(manager->Get_Category_Logger("IO")->Get_Log4cxx_Logger()->getName(), "Zone.IO");
  // Leaves the manager's category stack as it was found, since the prefix would change later
  // category lookups.
  manager->Pop_Category();
}

TEST_F(LogManagerTest, StartUpSetsTheEnvironmentOnceAndVariablesFollowEachConfiguration) {
  // Not one of the logging variables, so it shows that a ${...} name in the file can also be
  // filled from the plain environment.
  setenv("LogID", "17", 1);
  // Appender G hangs on the logger Env, not on the root. Its file is created when the appender is
  // configured, so the existence of a file with the right name proves the substitution without a
  // message being logged.
  const std::string extra =
      "log4j.appender.G=org.apache.log4j.FileAppender\n"
      "log4j.appender.G.File=" +
      Folder.string() +
      "/${LOG_CONTEXT}-${PID}-${LogID}.log\n"
      "log4j.appender.G.layout=org.apache.log4j.PatternLayout\n"
      "log4j.appender.G.layout.ConversionPattern=%m%n\n"
      "log4j.logger.Env=INFO, G\n";
  // There is no slash after ${LogDir} because the variable's value ends with one, as log_dir below
  // does.
  const fs::path properties = Write_Properties("${LogDir}kw-env-test.log", extra);
  // A folder of this process's own inside the program folder (parallel runs share it).
  const std::string pid = std::to_string(getpid());
  // Backslashes are used on purpose: the folder must come out as "KWLogTest<pid>/Logs/" with
  // forward slashes.
  const std::string log_folder = "KWLogTest" + pid + "\\Logs\\";
  ASSERT_TRUE(Init_Logging_In_Program_Folder(properties.c_str(), log_folder.c_str(), "Launcher"));
  KW_string program_folder;
  ASSERT_TRUE(Get_Program_Folder(program_folder));
  const std::string log_dir = program_folder + "KWLogTest" + pid + "/Logs/";
  EXPECT_EQ(Environment(LOG_DIR_VARIABLE), log_dir);
  EXPECT_EQ(Environment(LOG_CONTEXT_VARIABLE), "Launcher");
  EXPECT_EQ(Environment(LOG_PID_VARIABLE), pid);
  EXPECT_EQ(Get_Logging_Variable(LOG_DIR_VARIABLE), log_dir);
  // Finds a root appender by name and gives its file, or an empty string when the appender is
  // absent or is not a file appender, so a wrong setup fails the comparison instead of
  // dereferencing null.
  auto file_of = [](const char* appender) {
    auto file = log4cxx::cast<log4cxx::FileAppender>(
        log4cxx::Logger::getRootLogger()->getAppender(appender));
    return file ? file->getFile() : std::string();
  };
  EXPECT_EQ(file_of("F"), log_dir + "kw-env-test.log");
  EXPECT_TRUE(fs::exists(Folder / ("Launcher-" + pid + "-17.log")));

  // A later configuration substitutes its own context but leaves the environment alone.
  Configure_Logging(properties.c_str(), "Zone");
  EXPECT_EQ(Environment(LOG_CONTEXT_VARIABLE), "Launcher");
  EXPECT_EQ(Get_Logging_Variable(LOG_CONTEXT_VARIABLE), "Zone");
  EXPECT_TRUE(fs::exists(Folder / ("Zone-" + pid + "-17.log")));

  // Closes the log file before its folder is removed. That folder lies in the program folder,
  // outside Folder, so TearDown would not delete it.
  log4cxx::LogManager::resetConfiguration();
  std::error_code error;
  fs::remove_all(program_folder + "KWLogTest" + pid, error);
  unsetenv("LogID");
}

TEST_F(LogManagerTest, ProgramFolderStartUpDefaultsToLogsAndTakesRelativeNamesFromThere) {
  KW_string program_folder;
  ASSERT_TRUE(Get_Program_Folder(program_folder));
  // A relative properties name is looked for in the program folder: none there, so the
  // configuration falls back to the console, with the loggers fetched.
  const std::string missing = "kw-no-such-" + std::to_string(getpid()) + ".properties";
  // No log folder is passed, which selects "Logs/" below the program folder.
  ASSERT_TRUE(Init_Logging_In_Program_Folder(missing.c_str()));
  EXPECT_EQ(Get_Logging_Variable(LOG_DIR_VARIABLE), program_folder + "Logs/");
  EXPECT_NE(LogManagerClass::Get_Instance()->Get_Thread_Logger_Set()->INFOLog.Get(), nullptr);
  EXPECT_EQ(log4cxx::Logger::getRootLogger()->getAllAppenders().size(), 1u);
}

TEST_F(LogManagerTest, StartUpConnectsTheLowerLayers) {
  Init_Logging(nullptr);
  // Attached after the start-up, so the single event expected below can only be the notice.
  auto capture = log_test::Attach_Capture();
  // Platform notices become lines of the "Platform" logger.
  Platform_Notice("a platform notice");
  ASSERT_EQ(capture->Count(), 1u);
  EXPECT_EQ(capture->Events()[0].Logger, PLATFORM_NOTICE_LOGGER);
  EXPECT_EQ(capture->Events()[0].Level, KWLogger::LOG_LEVEL_INFO);
  EXPECT_EQ(capture->Events()[0].Message, "a platform notice");

  // Lock reports reach the debug text output.
  const fs::path debug_file = Folder / "debug.txt";
  ASSERT_TRUE(Set_Debug_Log_File_And_Truncate(debug_file.c_str()));
  ThreadLockMutexClass lock;
  // Unlocking a mutex that was not locked is the simplest way to provoke a lock report.
  lock.Unlock();
  // The whole file is compared, which works because it was truncated just before and the report
  // carries no line break.
  EXPECT_EQ(Read_File_Text(debug_file),
            "ReleaseMutex failed with error code 288 -  (mutex owner is Unknown)");

  // The assert handler's log flush and the thread hooks are ours.
  AssertLogFlushHook flush = Set_Assert_Log_Flush_Hook(nullptr);
  Set_Assert_Log_Flush_Hook(flush);
  EXPECT_NE(flush, nullptr);
  flush();  // synchronous logging: returns at once
  GetThreadLoggerSetHook get_set = Set_Get_Thread_Logger_Set_Hook(nullptr);
  Set_Get_Thread_Logger_Set_Hook(get_set);
  ASSERT_NE(get_set, nullptr);
  EXPECT_EQ(get_set(), LogManagerClass::Get_Instance()->Get_Thread_Logger_Set());
}

TEST_F(LogManagerTest, NoticesWithoutAnInitialisedManagerGoToStderr) {
  Init_Logging(nullptr);
  // Start-up has connected the notices by now, so this covers a connection that outlives the
  // manager: the notice must go to stderr and not to a destroyed instance.
  LogManagerClass::Destroy_Instance();
  testing::internal::CaptureStderr();
  Platform_Notice("early notice");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("early notice\n"));
}

// Counts matches from each position on, so overlapping ones count too: "aa" occurs twice in "aaa".
// Used to tell one warning from a repeated one.
size_t Count(const std::string& text, const std::string& pattern) {
  size_t count = 0;
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
    ++count;
  }
  return count;
}

// Properties lines that give the console's pattern ${kw.nest0}, which expands, once
// log4cxx replaces every ${name}, to 8^6 times 64 bytes (16 MiB).
std::string Nested_Substitutions() {
  // Callers append these lines to a text that already gives appender C a pattern. In a properties
  // file the later value of a key replaces the earlier one, so this pattern counts.
  std::string lines = "log4j.appender.C.layout.ConversionPattern=${kw.nest0}%m%n\n";
  // Level n is eight references to level n + 1, so the written text stays below one kilobyte and
  // passes the size limit while its expansion grows eightfold per level: 64 bytes at level 6, 512
  // at level 5, 4096 at level 4.
  for (int level = 0; level < 6; ++level) {
    lines += "kw.nest" + std::to_string(level) + "=";
    for (int copy = 0; copy < 8; ++copy) lines += "${kw.nest" + std::to_string(level + 1) + "}";
    lines += "\n";
  }
  // Level 5 refers to kw.nest6, so the chain ends in this plain value.
  return lines + "kw.nest6=" + std::string(64, 'x') + "\n";
}

// The logging files' names held by another process of the user. A properties file is
// read only when it is a regular file (no link followed) of at most
// LOG_PROPERTIES_SIZE_LIMIT bytes whose substitutions stay within
// LOG_PROPERTIES_EXPANDED_LIMIT, else the basic configuration; a log file is written
// only when its name holds a regular file of one link, else its appender is taken off
// and the others go on. Nothing blocks, nothing is written through the entry, and one
// warning on the console names the file and why.
TEST_F(LogManagerTest, LoggingFilesHeldElsewhereAreRefusedWithOneWarning) {
  using kw_test::HostileKind;
  // Tells the switch below how to prepare the files and which warning to expect.
  enum class Held {
    PROPERTIES_ENTRY,
    PROPERTIES_TO_DEVICE,
    PROPERTIES_TOO_LARGE,
    PROPERTIES_EXPANDING,
    OTHER_FILE_APPENDER,
    LOG_ENTRY
  };
  // Kind matters only for the values of What that create a hostile entry; the other rows carry a
  // value that is not read. Extra_Lines is used by PROPERTIES_EXPANDING alone.
  struct Case {
    const char* Name;
    Held What;
    HostileKind Kind;
    std::string Extra_Lines;
  };
  const Case cases[] = {
      {"FIFO at the properties", Held::PROPERTIES_ENTRY, HostileKind::FIFO, ""},
      {"link at the properties to a good file", Held::PROPERTIES_ENTRY, HostileKind::SYMLINK, ""},
      {"link from the properties to /dev/zero", Held::PROPERTIES_TO_DEVICE, HostileKind::SYMLINK, ""},
      {"properties one byte over the bound", Held::PROPERTIES_TOO_LARGE, HostileKind::FIFO, ""},
      {"a property within its own replacement", Held::PROPERTIES_EXPANDING, HostileKind::FIFO,
       "log4j.appender.C.layout.ConversionPattern=${kw.loop}%m%n\n"
       "kw.loop=${kw.again}\nkw.again=a${kw.loop}\n"},
      {"nested substitutions past the bound", Held::PROPERTIES_EXPANDING, HostileKind::FIFO,
       Nested_Substitutions()},
      {"FIFO at the log of a rolling file appender", Held::OTHER_FILE_APPENDER, HostileKind::FIFO, ""},
      {"FIFO at the log", Held::LOG_ENTRY, HostileKind::FIFO, ""},
      {"link at the log to a file elsewhere", Held::LOG_ENTRY, HostileKind::SYMLINK, ""},
      {"second name of a file elsewhere at the log", Held::LOG_ENTRY, HostileKind::HARD_LINK, ""},
      {"folder at the log", Held::LOG_ENTRY, HostileKind::FOLDER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Repeats the fixture's reset for each row, so that a row starts without the appenders and the
    // manager of the one before.
    LogManagerClass::Destroy_Instance();
    log4cxx::LogManager::resetConfiguration();
    // c refers to an element of the array itself, so the pointer difference is its index, which
    // gives the folders 0 to 10.
    const fs::path case_folder = Folder / std::to_string(&c - cases);
    fs::create_directory(case_folder);
    const fs::path properties = case_folder / "held.logger.properties";
    const fs::path log_file = case_folder / "held.log";
    const fs::path target = case_folder / "elsewhere.txt";
    // A console for the warning and the file; a good file elsewhere as a link's target.
    const std::string text = "log4j.rootLogger=WARN, C, F\n"
                             "log4j.appender.C=org.apache.log4j.ConsoleAppender\n"
                             "log4j.appender.C.layout=org.apache.log4j.PatternLayout\n"
                             "log4j.appender.C.layout.ConversionPattern=%m%n\n"
                             "log4j.appender.F=org.apache.log4j.FileAppender\n"
                             "log4j.appender.F.File=" + log_file.string() + "\n"
                             "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                             "log4j.appender.F.layout.ConversionPattern=%m%n\n";
    std::string fifo;
    std::string warning;
    switch (c.What) {
      case Held::PROPERTIES_ENTRY:
        ASSERT_TRUE(kw_test::Make_Hostile_Entry(c.Kind, properties, target));
        // What a link leads to is a good configuration, so the refusal can only come from the link
        // and not from the content.
        Write_File_Text(target, text);
        // Set only when the case really has a FIFO. Opening one for reading can block until a
        // writer appears, which is why the start-up below runs under a time limit.
        if (c.Kind == HostileKind::FIFO) fifo = properties;
        warning = "The logging properties " + properties.string() + " are not read: ";
        break;
      case Held::PROPERTIES_TO_DEVICE:
        // Reading this device would never reach an end, so a start-up that followed the link would
        // not finish on its own.
        ASSERT_EQ(symlink("/dev/zero", properties.c_str()), 0);
        warning = "The logging properties " + properties.string() + " are not read: ";
        break;
      // Filling up with LIMIT + 1 - size characters makes the file exactly LIMIT + 1 bytes. They
      // follow the last line break, so they form one comment line and size is the sole reason to
      // refuse.
      case Held::PROPERTIES_TOO_LARGE:
        // A good file with a comment that takes it one byte past the bound.
        Write_File_Text(properties, text + std::string(LOG_PROPERTIES_SIZE_LIMIT + 1 - text.size(), '#'));
        warning = "The logging properties " + properties.string() + " are not read: it is larger than " +
                  std::to_string(LOG_PROPERTIES_SIZE_LIMIT) + " bytes";
        break;
      case Held::PROPERTIES_EXPANDING:
        Write_File_Text(properties, text + c.Extra_Lines);
        warning = "The logging properties " + properties.string() +
                  " are not read: their substitutions expand past " +
                  std::to_string(LOG_PROPERTIES_EXPANDED_LIMIT) + " bytes";
        break;
      case Held::OTHER_FILE_APPENDER: {
        // The logging library's own file appenders open by name: the file is refused
        // before any of them is made.
        std::string rolling = text;
        const std::string plain = "log4j.appender.F=org.apache.log4j.FileAppender";
        // The line must occur in text word for word: if it did not, find would return npos and
        // replace would throw.
        rolling.replace(rolling.find(plain), plain.size(),
                        "log4j.appender.F=org.apache.log4j.RollingFileAppender");
        Write_File_Text(properties, rolling);
        ASSERT_TRUE(kw_test::Make_Hostile_Entry(c.Kind, log_file.string(), target.string()));
        fifo = log_file;
        warning = "The logging properties " + properties.string() +
                  " are not read: they name the appender class org.apache.log4j.RollingFileAppender";
        break;
      }
      case Held::LOG_ENTRY:
        Write_File_Text(properties, text);
        ASSERT_TRUE(kw_test::Make_Hostile_Entry(c.Kind, log_file.string(), target.string()));
        if (c.Kind == HostileKind::FIFO) fifo = log_file;
        warning = "The log file " + log_file.string() +
                  " is not written: that name is held by something other than a regular file";
        break;
    }
    testing::internal::CaptureStdout();
    // Init_Logging runs under a deadline, so a blocking open is reported as a failure of this row.
    EXPECT_TRUE(kw_test::Returns_Within([&] { Init_Logging(properties.c_str()); },
                                        std::chrono::milliseconds(test_wait::THREAD_EVENT), fifo));
    // ERROR passes both possible outcomes, the basic configuration and the file's own root level
    // of WARN, so one message serves for all rows.
    KW_LOG_PRINTF(LogManagerClass::Get_Instance()->Get_Thread_Logger_Set()->ERRORLog.Get(),
                  KWLogger::LOG_LEVEL_ERROR, "%s", "still logging");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(printed, warning), 1u) << printed;
    EXPECT_THAT(printed, HasSubstr("still logging\n"));
    // The console alone: the basic one, or the file's own when the file was refused.
    const log4cxx::AppenderList appenders = log4cxx::Logger::getRootLogger()->getAllAppenders();
    EXPECT_EQ(appenders.size(), 1u);
    for (const log4cxx::AppenderPtr& appender : appenders) {
      EXPECT_NE(log4cxx::cast<log4cxx::ConsoleAppender>(appender), nullptr);
    }
    // In the other rows the trouble lies at the properties name and no entry was made at log_file,
    // so there is nothing to compare.
    if (c.What == Held::LOG_ENTRY || c.What == Held::OTHER_FILE_APPENDER) {
      EXPECT_TRUE(kw_test::Hostile_Entry_Unchanged(c.Kind, log_file.string(), target.string()));
    }
  }
}

// A log sent to the null device is kept, as before: no warning, the appender stays.
// The check of a properties file's bytes, without a file and without configuring:
// the same refusals, in the same words, as a start-up from a file gives.
TEST(LoggingPropertiesCheck, RefusesWhatTheStartUpRefusesAndConfiguresNothing) {
  const std::string console = "log4j.rootLogger=WARN, C\n"
                              "log4j.appender.C=org.apache.log4j.ConsoleAppender\n"
                              "log4j.appender.C.layout=org.apache.log4j.PatternLayout\n"
                              "log4j.appender.C.layout.ConversionPattern=%m%n\n";
  const std::string expanding = "their substitutions expand past " +
                                std::to_string(LOG_PROPERTIES_EXPANDED_LIMIT) + " bytes";
  // Refusal is the complete expected text, not a part of it, and is empty for a text that is
  // taken.
  struct Case {
    const char* Name;
    std::string Text;
    bool Taken;
    std::string Refusal;
  };
  const Case cases[] = {
      {"a console", console, true, ""},
      {"nothing", "", true, ""},
      {"a property within its own replacement", console + "kw.loop=${kw.again}\nkw.again=a${kw.loop}\n",
       false, expanding},
      {"nested substitutions past the bound", console + Nested_Substitutions(), false, expanding},
      {"a rolling file appender", console + "log4j.appender.R=org.apache.log4j.RollingFileAppender\n", false,
       "they name the appender class org.apache.log4j.RollingFileAppender, whose files are opened by name"},
      {"one byte over the size bound", console + std::string(LOG_PROPERTIES_SIZE_LIMIT + 1 - console.size(), '#'),
       false, "it is larger than " + std::to_string(LOG_PROPERTIES_SIZE_LIMIT) + " bytes"},
  };
  // This test does not use the fixture, so it clears log4cxx itself. Otherwise the final check for
  // no appenders could fail because of an earlier test.
  log4cxx::LogManager::resetConfiguration();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Filled beforehand to show that a text that is taken also clears the old refusal.
    KW_string refusal = "left from before";
    EXPECT_EQ(Check_Logging_Properties(c.Text.data(), c.Text.size(), refusal), c.Taken);
    EXPECT_EQ(refusal, c.Refusal);
  }
  EXPECT_TRUE(log4cxx::Logger::getRootLogger()->getAllAppenders().empty());
}

TEST_F(LogManagerTest, ALogSentToTheNullDeviceIsKept) {
  testing::internal::CaptureStdout();
  // The null device is not a regular file either, yet it must not be refused as a FIFO or a folder
  // at the log name is.
  Init_Logging(Write_Properties("/dev/null").c_str());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");
  const log4cxx::AppenderList appenders = log4cxx::Logger::getRootLogger()->getAllAppenders();
  ASSERT_EQ(appenders.size(), 1u);
  const auto file = log4cxx::cast<log4cxx::FileAppender>(appenders[0]);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->getFile(), "/dev/null");
}

}  // namespace

namespace {

// The log of the exit test: the death-test child runs the test from its start (with a
// temporary folder of its own), so the file is named after the parent process.
fs::path Exit_Log_File(pid_t parent) {
  // The name depends on the process number alone, so parent and child can work it out separately
  // without passing it on.
  return fs::temp_directory_path() / ("kw-exit-log-" + std::to_string(parent) + ".log");
}

// A process that ends with asynchronous logging still running: the thread is stopped at
// exit and writes what is queued before log4cxx goes away. scratch (the child's own
// temporary folder, which exit would leave behind) is removed once logging is set up.
void Exit_With_Async_Logging_Running(const fs::path& properties, const fs::path& scratch) {
  Init_Logging(properties.c_str());
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  LogManagerClass* manager = LogManagerClass::Get_Instance();
  // From here on messages are queued for another thread, so at std::exit some of the 200 lines may
  // still be waiting.
  manager->Start_Async_Logging(true);
  KWLogger* logger = manager->Get_Thread_Logger_Set()->INFOLog;
  for (int i = 0; i < 200; ++i) KW_LOG_PRINTF(logger, KWLogger::LOG_LEVEL_INFO, "at exit %d", i);
  // std::exit runs the exit handlers and static destructors but does not unwind the stack, so the
  // fixture's TearDown does not run in the child. That is why the folder was removed earlier.
  std::exit(0);
}

TEST_F(LogManagerTest, ExitWithAsyncLoggingRunningWritesTheQueue) {
  const fs::path log_file = Exit_Log_File(getpid());
  // The statement is evaluated in the child, where getppid() is the parent's number. With a parent
  // 500 both sides mean "kw-exit-log-500.log", while the child's own getpid() would name a
  // different file.
  EXPECT_EXIT(Exit_With_Async_Logging_Running(Write_Properties(Exit_Log_File(getppid()).string()), Folder),
              ::testing::ExitedWithCode(0), "");
  const std::string text = Read_File_Text(log_file);
  std::error_code error;
  // The log lies outside Folder, so it is deleted here, before the checks and once its text is in
  // memory.
  fs::remove(log_file, error);
  EXPECT_THAT(text, HasSubstr("at exit 0\n"));
  // The last message is the telling one: it is the likeliest to be still queued at exit, so
  // finding it shows that the queue was written out.
  EXPECT_THAT(text, HasSubstr("at exit 199\n"));
}

}  // namespace
