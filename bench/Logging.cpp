// The caller's cost of one KW::KWLogger::Log call: written on the caller's thread
// (synchronous) against queued for the asynchronous logging thread, on one thread and
// on four. The logger's only appender discards events, so the synchronous figure is
// log4cxx's own event path and the asynchronous one the queueing. Compare the rates of
// one run. Goal: a queued call costs the caller at most a tenth of a synchronous one.
// The queue is bounded: once it is full, calls drop their events (counted as "lost")
// instead of waiting, so past the logging thread's pace the asynchronous rate is the
// rate of dropping.
#include <benchmark/benchmark.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "KWDebug/LogManager.h"

namespace {

std::atomic<int64_t> g_reported_lost{0};

// Discards events; counts the lost-events reports of the logging thread.
class DiscardAppender : public log4cxx::AppenderSkeleton {
 public:
  void close() override {}
  bool requiresLayout() const override { return false; }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    const std::string& message = event->getRenderedMessage();
    if (message.compare(0, 17, "LoggingThread -- ") != 0) return;
    g_reported_lost.fetch_add(std::strtoll(message.c_str() + 17, nullptr, 10));
  }
};

KW::KWLogger* Bench_Logger() {
  static std::once_flag once;
  static KW::KWLogger* logger = nullptr;
  std::call_once(once, [] {
    Init_Logging(nullptr);
    log4cxx::LoggerPtr target = log4cxx::Logger::getLogger("Bench.Logging");
    target->setAdditivity(false);
    target->addAppender(std::make_shared<DiscardAppender>());
    logger = KW::LogManagerClass::Get_Instance()->Get_Logger("Bench.Logging");
  });
  return logger;
}

void Log_Loop(benchmark::State& state) {
  KW::KWLogger* logger = Bench_Logger();
  KW_LOG_LOCATION(location);
  for (auto _ : state) {
    KW_string message = "a benchmark line of ordinary length, with a number 12345";
    logger->Log(KW::KWLogger::LOG_LEVEL_INFO, message, location);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Log_Synchronous(benchmark::State& state) {
  if (state.thread_index() == 0) {
    Bench_Logger();
    KW::LogManagerClass::Get_Instance()->Start_Async_Logging(false);
  }
  Log_Loop(state);
}

void BM_Log_Asynchronous(benchmark::State& state) {
  KW::LogManagerClass* manager = nullptr;
  if (state.thread_index() == 0) {
    Bench_Logger();
    manager = KW::LogManagerClass::Get_Instance();
    manager->Start_Async_Logging(true);
    g_reported_lost.store(0);
  }
  Log_Loop(state);
  if (state.thread_index() == 0) {
    const int32_t unreported = manager->Stop_Async_Logging();
    state.counters["lost"] = double(g_reported_lost.load() + unreported);
  }
}

}  // namespace

BENCHMARK(BM_Log_Synchronous)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Log_Asynchronous)->Threads(1)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
