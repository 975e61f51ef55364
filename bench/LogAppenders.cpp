// Events through the TCP appender to a local sink, beside log4cxx's XMLSocketAppender
// to its own local sink, each event formatted by the same layout and written to its
// connection before doAppend returns. Goal: at least as many events per second as
// XMLSocketAppender (ratio_vs_xmlsocket at most 1.0).
//
// BM_KWSplunk_Vs_XMLSocket gives the figure: both appenders stay connected for the
// whole benchmark, samples of 1,000 events alternate between them (AlternatingRatio.h,
// 31 pairs) and are timed in the calling thread's CPU time (formatting, the write
// and the loopback stack under it; the sinks run on their own threads), and the counter
// is the median of ours over theirs. BM_KWSplunkAppender and BM_XMLSocketAppender give
// each rate alone, by the wall clock.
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

#include "AlternatingRatio.h"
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
void Connect(Appender& appender, int port, log4cxx::helpers::Pool& pool) {
  appender.setLayout(std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%p %c %m%n")));
  appender.setRemoteHost(LOG4CXX_STR("127.0.0.1"));
  appender.setPort(port);
  appender.activateOptions(pool);
}

template <typename Appender>
void Run(benchmark::State& state, Appender& appender, int port) {
  log4cxx::helpers::Pool pool;
  Connect(appender, port, pool);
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

constexpr int EVENTS_PER_SAMPLE = 1000;

void BM_KWSplunk_Vs_XMLSocket(benchmark::State& state) {
  Sink our_sink;
  Sink their_sink;
  log4cxx::helpers::Pool pool;
  log4cxx::net::KWSplunkAppender ours;
  log4cxx::net::XMLSocketAppender theirs;
  Connect(ours, our_sink.Port, pool);
  Connect(theirs, their_sink.Port, pool);
  if (!ours.Is_Connected()) {
    state.SkipWithError("the appender did not connect");
    return;
  }
  const log4cxx::spi::LoggingEventPtr event = Event();
  Run_Alternating_Ratio(
      state, "ratio_vs_xmlsocket",
      [&] {
        for (int n = 0; n < EVENTS_PER_SAMPLE; ++n) ours.doAppend(event, pool);
      },
      [&] {
        for (int n = 0; n < EVENTS_PER_SAMPLE; ++n) theirs.doAppend(event, pool);
      },
      EVENTS_PER_SAMPLE);
  ours.close();
  theirs.close();
}
BENCHMARK(BM_KWSplunk_Vs_XMLSocket)->Iterations(31)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
