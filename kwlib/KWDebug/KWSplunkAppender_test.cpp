/*
 * Drives the appender through a real log4cxx configuration against a loopback TCP receiver running
 * on its own thread. Each connection test writes a temporary properties file, logs through the
 * configured logger and compares the bytes received or the warnings on stderr. Sending, receiving
 * and reconnecting are not synchronous with the test thread, so the tests poll for a state before
 * they check it or take the next step.
 */
#include "KWDebug/KWSplunkAppender.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/propertyconfigurator.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "KWDebug/LogAppenders.h"
#include "testing/LoopbackSocket.h"
#include "testing/StderrCapture.h"
#include "testing/WaitUntil.h"

namespace {

namespace fs = std::filesystem;

// A TCP receiver on 127.0.0.1: accepts one connection after another and keeps every
// byte received.
class Receiver {
 public:
  Receiver() {
    // The listener is opened before the thread starts, because Run reads Listener without a lock.
    Listener = Open_Loopback_Listener(Port);
    Worker = std::thread([this] { Run(); });
  }
  ~Receiver() {
    // Stop must be set before the join, or Run would loop for ever. The listener is closed last,
    // as Run polls it until it ends.
    Stop.store(true);
    Worker.join();
    close(Listener);
  }

  std::string Bytes() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Received;
  }
  int Connections() const { return Accepted.load(); }
  // Closes the current connection (the next one is accepted as usual).
  void Drop_Connection() { Drop.store(true); }
  bool Connected() const { return Open.load(); }

  int Port = 0;

 private:
  void Run() {
    int connection = -1;
    while (!Stop.load()) {
      // The flag is consumed only while a connection is open. A drop requested before the accept
      // therefore stays pending and closes that connection once it is accepted.
      if (connection >= 0 && Drop.exchange(false)) {
        close(connection);
        connection = -1;
        Open.store(false);
      }
      // Only one descriptor is watched at a time: the listener while idle, else the connection. A
      // further client waits in the listen backlog until the current connection ends.
      pollfd poll_fd{connection >= 0 ? connection : Listener, POLLIN, 0};
      // The 5 ms timeout bounds how long a Stop or Drop request goes unnoticed on a silent socket.
      if (poll(&poll_fd, 1, 5) <= 0) continue;
      if (connection < 0) {
        connection = accept(Listener, nullptr, nullptr);
        if (connection >= 0) {
          ++Accepted;
          Open.store(true);
        }
        continue;
      }
      char buffer[4096];
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      // Zero means that the peer closed the connection, a negative value an error; both return the
      // loop to accepting.
      if (got <= 0) {
        close(connection);
        connection = -1;
        Open.store(false);
        continue;
      }
      std::lock_guard<std::mutex> lock(Mutex);
      // TCP keeps no event boundaries: one recv may hold part of an event or several, so the
      // pieces are joined and the tests look at the whole text.
      Received.append(buffer, size_t(got));
    }
    if (connection >= 0) close(connection);
  }

  int Listener = -1;
  // Declared before the flags that Run uses, but started only in the constructor's body, when all
  // members are initialised.
  std::thread Worker;
  std::atomic<bool> Stop{false};
  std::atomic<bool> Drop{false};
  std::atomic<bool> Open{false};
  std::atomic<int> Accepted{0};
  std::mutex Mutex;
  std::string Received;
};

class SplunkAppenderTest : public ::testing::Test {
 protected:
  // The properties file names the appender by its class name, which log4cxx can resolve only after
  // registration.
  void SetUp() override { Register_Log_Appenders(); }
  // Loggers are shared by the whole process; the reset keeps one test's appender from receiving
  // the next test's events.
  void TearDown() override { log4cxx::LogManager::resetConfiguration(); }

  // Configures the logger "Splunk" with the appender from a properties file.
  log4cxx::LoggerPtr Configure(int port, const char* extra = "") {
    // The process id keeps test programs running in parallel from overwriting each other's file.
    const fs::path path = fs::temp_directory_path() / ("kw-splunk-" + std::to_string(getpid()));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is configured from. Text in `extra` must be whole lines, each with its line end.
    std::ofstream(path) << "log4j.logger.Splunk=INFO, splunk\n"
                           "log4j.additivity.Splunk=false\n"
                           "log4j.appender.splunk=KWSplunkAppender\n"
                           "log4j.appender.splunk.RemoteHost=127.0.0.1\n"
                           "log4j.appender.splunk.Port="
                        << port << "\n"
                        << extra
                        << "log4j.appender.splunk.layout=org.apache.log4j.PatternLayout\n"
                           "log4j.appender.splunk.layout.ConversionPattern=%p %m%n\n";
    log4cxx::PropertyConfigurator::configure(path.string());
    fs::remove(path);
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Splunk");
    // Null when the appender is absent or of another class, hence the check for null in the tests
    // before they use it.
    Appender = std::dynamic_pointer_cast<log4cxx::net::KWSplunkAppender>(
        logger->getAppender(LOG4CXX_STR("splunk")));
    return logger;
  }

  std::shared_ptr<log4cxx::net::KWSplunkAppender> Appender;
};

}  // namespace

TEST_F(SplunkAppenderTest, DefaultsAndClassName) {
  log4cxx::net::KWSplunkAppender appender;
  EXPECT_EQ(appender.getPort(), 8002);
  EXPECT_EQ(appender.getReconnectionDelay(), -1);
  EXPECT_TRUE(appender.requiresLayout());
  EXPECT_FALSE(appender.Is_Connected());
  EXPECT_EQ(log4cxx::net::KWSplunkAppender::getStaticClass().getName(), "KWSplunkAppender");
}

TEST_F(SplunkAppenderTest, BytesSentAreTheLayoutsOutput) {
  Receiver receiver;
  log4cxx::LoggerPtr logger = Configure(receiver.Port);
  ASSERT_NE(Appender, nullptr);
  // Needs no wait: the kernel completes a connect through the listen backlog, even if the
  // receiver's thread has not accepted yet.
  ASSERT_TRUE(Appender->Is_Connected());
  LOG4CXX_INFO(logger, "first event");
  // Log strings are UTF-8 here; the bytes go out unchanged.
  logger->forcedLogLS(log4cxx::Level::getWarn(),
                      LOG4CXX_STR("zweite \xc3\xa9v\xc3\xa9nement \xe2\x82\xac"),
                      LOG4CXX_LOCATION);
  const std::string expected = "INFO first event\nWARN zweite \xc3\xa9v\xc3\xa9nement \xe2\x82\xac\n";
  // Waits for at least 45 bytes: 17 for the first line and 28 for the second, where each accented
  // letter takes two bytes and the euro sign three. Surplus bytes end the wait too and then fail
  // the comparison.
  ASSERT_TRUE(kw_test::Wait_Until([&] { return receiver.Bytes().size() >= expected.size(); }));
  EXPECT_EQ(receiver.Bytes(), expected);
}

TEST_F(SplunkAppenderTest, WithoutReceiverEventsAreSkipped) {
  StderrCapture errors;
  log4cxx::LoggerPtr logger = Configure(Closed_Loopback_Port());
  ASSERT_NE(Appender, nullptr);
  EXPECT_FALSE(Appender->Is_Connected());
  for (int i = 0; i < 5; ++i) LOG4CXX_INFO(logger, "nobody listens");
  EXPECT_FALSE(Appender->Is_Connected());
  // The warning comes from a failed write, and without a stream append returns before writing.
  EXPECT_EQ(StderrCapture::Count(errors.Text(), "Detected problem with connection"), 0u);
}

TEST_F(SplunkAppenderTest, ClosedReceiverWarnsOnceAndNothingMoreIsSent) {
  Receiver receiver;
  StderrCapture errors;
  log4cxx::LoggerPtr logger = Configure(receiver.Port);
  ASSERT_NE(Appender, nullptr);
  LOG4CXX_INFO(logger, "before");
  // Also proves that the connection was accepted. Before that Connected() is false, and the wait
  // after the drop would pass at once.
  ASSERT_TRUE(kw_test::Wait_Until([&] { return receiver.Bytes() == "INFO before\n"; }));
  receiver.Drop_Connection();
  ASSERT_TRUE(kw_test::Wait_Until([&] { return !receiver.Connected(); }));
  // The first writes may still land in the socket buffer; the failure shows soon.
  ASSERT_TRUE(kw_test::Wait_Until([&] {
    // Every round of the wait logs another event, since only a write can make the appender notice
    // the closed link.
    LOG4CXX_INFO(logger, "after");
    return !Appender->Is_Connected();
  }));
  for (int i = 0; i < 20; ++i) LOG4CXX_INFO(logger, "skipped");
  const std::string text = errors.Text();
  errors.Restore();
  // Still one after the 20 further events: the first failure removed the stream, so they never
  // reach a write.
  EXPECT_EQ(StderrCapture::Count(text, "Detected problem with connection: "), 1u) << text;
  EXPECT_EQ(receiver.Connections(), 1);  // delay -1: never reconnects
  EXPECT_EQ(receiver.Bytes().find("skipped"), std::string::npos);
}

TEST_F(SplunkAppenderTest, PositiveDelayReconnects) {
  Receiver receiver;
  StderrCapture errors;
  // The 50 replaces the default of -1, so the test for a positive delay in append passes and the
  // connector is started.
  log4cxx::LoggerPtr logger = Configure(receiver.Port, "log4j.appender.splunk.ReconnectionDelay=50\n");
  ASSERT_NE(Appender, nullptr);
  ASSERT_TRUE(Appender->Is_Connected());
  receiver.Drop_Connection();
  ASSERT_TRUE(kw_test::Wait_Until([&] { return !receiver.Connected(); }));
  // A write finds the dropped link; the appender reconnects after the delay. The short
  // disconnected spell is not polled for: a loaded machine can miss it entirely.
  ASSERT_TRUE(kw_test::Wait_Until([&] {
    LOG4CXX_INFO(logger, "probe");
    return receiver.Connections() == 2;
  }));
  // The receiver can count the second connection before setSocket has stored its stream; an event
  // logged in between would be skipped.
  ASSERT_TRUE(kw_test::Wait_Until([&] { return Appender->Is_Connected(); }));
  LOG4CXX_INFO(logger, "again");
  // Searches instead of comparing everything, because the number of "probe" lines received varies
  // from run to run.
  ASSERT_TRUE(kw_test::Wait_Until(
      [&] { return receiver.Bytes().find("INFO again\n") != std::string::npos; }));
}
