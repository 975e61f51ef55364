// Events per second through the TCP appender to a local sink, beside log4cxx's
// XMLSocketAppender to its own local sink (the goal: as many events per second).
#include <benchmark/benchmark.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/level.h>
#include <log4cxx/net/xmlsocketappender.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/spi/loggingevent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "KWDebug/KWSplunkAppender.h"
#include "testing/LoopbackSocket.h"

namespace {

// Accepts connections on 127.0.0.1 and discards what arrives.
class Sink {
 public:
  Sink() {
    Listener = Open_Loopback_Listener(Port);
    Worker = std::thread([this] {
      int connection = -1;
      char buffer[65536];
      while (!Stop.load()) {
        pollfd poll_fd{connection >= 0 ? connection : Listener, POLLIN, 0};
        if (poll(&poll_fd, 1, 10) <= 0) continue;
        if (connection < 0) {
          connection = accept(Listener, nullptr, nullptr);
        } else if (recv(connection, buffer, sizeof buffer, 0) <= 0) {
          close(connection);
          connection = -1;
        }
      }
      if (connection >= 0) close(connection);
    });
  }
  ~Sink() {
    Stop.store(true);
    Worker.join();
    close(Listener);
  }
  int Port = 0;

 private:
  int Listener = -1;
  std::atomic<bool> Stop{false};
  std::thread Worker;
};

log4cxx::spi::LoggingEventPtr Event() {
  return std::make_shared<log4cxx::spi::LoggingEvent>(
      LOG4CXX_STR("Bench"), log4cxx::Level::getInfo(),
      LOG4CXX_STR("PlayerLogin, 123456, 0.25, Some player name"),
      log4cxx::spi::LocationInfo::getLocationUnavailable());
}

template <typename Appender>
void Run(benchmark::State& state, Appender& appender, int port) {
  log4cxx::helpers::Pool pool;
  appender.setLayout(std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%p %c %m%n")));
  appender.setRemoteHost(LOG4CXX_STR("127.0.0.1"));
  appender.setPort(port);
  appender.activateOptions(pool);
  const log4cxx::spi::LoggingEventPtr event = Event();
  for (auto _ : state) appender.doAppend(event, pool);
  state.SetItemsProcessed(state.iterations());
  appender.close();
}

void BM_KWSplunkAppender(benchmark::State& state) {
  Sink sink;
  log4cxx::net::KWSplunkAppender appender;
  Run(state, appender, sink.Port);
}
BENCHMARK(BM_KWSplunkAppender)->UseRealTime();

void BM_XMLSocketAppender(benchmark::State& state) {
  Sink sink;
  log4cxx::net::XMLSocketAppender appender;
  Run(state, appender, sink.Port);
}
BENCHMARK(BM_XMLSocketAppender)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
