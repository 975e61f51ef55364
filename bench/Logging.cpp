// The caller's cost of one KW::KWLogger::Log call: written on the caller's thread
// (synchronous) against queued for the asynchronous logging thread, on one thread and
// on four. The logger's only appender discards events, so the synchronous figure is
// log4cxx's own event path and the asynchronous one the queueing.
// BM_Log_AsyncOverSync times both sides in turn in each iteration (AlternatingRatio.h):
// a side switches the logging mode untimed, then each caller thread logs CALLS_PER_THREAD
// lines, timed by its own wall clock less the time it waited for a core (so a lock the
// callers contend for counts, another program's work does not), summed over the threads.
// The figure to read is async_over_sync, the median of the pairs' ratios (ours_ms is the
// queued side's median, theirs_ms the synchronous one's). Goal: a queued
// call costs the caller at most a tenth of a synchronous one (async_over_sync at most 0.1).
// The queue is bounded: once it is full, calls drop their events (counted as "lost")
// instead of waiting; a side's calls fit in the queue, so "lost" stays 0 and the figure
// is the queueing's, not the dropping's.
#include <benchmark/benchmark.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AlternatingRatio.h"
#include "KWDebug/LogManager.h"
#include "KWDebug/LoggingThread.h"

namespace {

std::atomic<int64_t> g_reported_lost{0};
// Lost events the logging thread could not report before it stopped (the main thread's).
int64_t g_unreported_lost = 0;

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

// Per thread and side: all of them fit in the queue together, so none is dropped.
constexpr int32_t CALLS_PER_THREAD = 2000;
static_assert(CALLS_PER_THREAD * 4 <= DEFAULT_LOG_QUEUE_CAPACITY);

// One side: `threads` callers log CALLS_PER_THREAD lines each, synchronously or queued;
// returns their summed time (wall clock less run-queue delay).
double Log_Side(int threads, bool queued) {
  KW::KWLogger* logger = Bench_Logger();
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  if (queued) manager->Start_Async_Logging(true);
  std::vector<double> thread_ns(size_t(threads), 0.0);
  std::vector<std::thread> callers;
  for (int index = 0; index < threads; ++index) {
    callers.emplace_back([&, index] {
      RunQueueDelay delay;
      KW_LOG_LOCATION(location);
      const double begin = Clock_Nanoseconds(CLOCK_MONOTONIC) - delay.Nanoseconds();
      for (int32_t call = 0; call < CALLS_PER_THREAD; ++call) {
        KW_string message = "a benchmark line of ordinary length, with a number 12345";
        logger->Log(KW::KWLogger::LOG_LEVEL_INFO, message, location);
      }
      thread_ns[size_t(index)] = Clock_Nanoseconds(CLOCK_MONOTONIC) - delay.Nanoseconds() - begin;
    });
  }
  for (std::thread& caller : callers) caller.join();
  if (queued) g_unreported_lost += manager->Stop_Async_Logging();
  double total = 0;
  for (double ns : thread_ns) total += ns;
  return total;
}

void BM_Log_AsyncOverSync(benchmark::State& state) {
  const int threads = int(state.range(0));
  Bench_Logger();
  KW::LogManagerClass::Get_Instance()->Start_Async_Logging(false);
  g_reported_lost.store(0);
  g_unreported_lost = 0;
  Run_Alternating_Measured_Ratio(
      state, "async_over_sync", [&] { return Log_Side(threads, true); },
      [&] { return Log_Side(threads, false); }, int64_t(threads) * CALLS_PER_THREAD);
  state.counters["threads"] = threads;
  state.counters["lost"] = double(g_reported_lost.load() + g_unreported_lost);
}

}  // namespace

BENCHMARK(BM_Log_AsyncOverSync)->Arg(1)->Arg(4)->Iterations(51)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
