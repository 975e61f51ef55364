// The exit tests' child: threads that keep logging (or recording metrics, which are
// logged) while the process ends.
//
//   kw_exit_logging_child <sync|async> <exit|return|thread> <writers> <log|metrics> <properties>
//
// Logging is set up from the properties file, made asynchronous for "async"; <writers>
// detached threads then loop without a pause: "log" fetches a logger by name and writes
// an INFO line, "metrics" records a value and flushes its context (a line on the
// "PerfValueMetrics" logger). Once every writer has written, the process ends while they
// still run: "exit" calls std::exit(0) on the main thread, "return" returns 0 from main,
// "thread" calls std::exit(0) on another thread while main waits. The status is the
// program's own (0) unless something at exit fails; 2 for bad arguments.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "KWDebug/LogManager.h"
#include "KWStats/Metrics.h"
#include "KWStats/ProfileMetric.h"
#include "platform/Format.h"

namespace {

std::atomic<int> g_writers_started{0};

void Log_Forever(int index) {
  const std::string name = "Exit.Writer" + std::to_string(index);
  bool counted = false;
  for (uint64_t line = 0;; ++line) {
    KW::KWLogger* logger = KW::LogManagerClass::Create_Instance()->Get_Logger(name.c_str());
    KW_LOG_PRINTF(logger, KW::KWLogger::LOG_LEVEL_INFO, "writer %d line %llu", index,
                  static_cast<unsigned long long>(line));
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

void Record_Forever(int index) {
  KW::Push_Metric_Context("Exit.Metrics");
  bool counted = false;
  for (int64_t value = 0;; ++value) {
    KW::Record_Value_Metric({"Exit.Value", value + index, 1});
    KW::Record_Profile_Metric({"Exit.Profile", 0, uint64_t(value)});
    KW::Flush_Thread_Metrics();
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <sync|async> <exit|return|thread> <writers> <log|metrics> <properties>\n",
                 argv[0]);
    return 2;
  }
  const bool async = std::strcmp(argv[1], "async") == 0;
  const std::string way = argv[2];
  const int writers = std::atoi(argv[3]);
  const bool metrics = std::strcmp(argv[4], "metrics") == 0;
  if (writers < 1 || writers > 64 || (way != "exit" && way != "return" && way != "thread")) return 2;

  Init_Logging(argv[5]);
  if (metrics) {
    KW::Install_Metrics_Hooks();
    KW::Enable_Metrics(KW::MetricsConfiguration());
  }
  if (async) KW::LogManagerClass::Create_Instance()->Start_Async_Logging(true);
  for (int i = 0; i < writers; ++i) {
    std::thread(metrics ? &Record_Forever : &Log_Forever, i).detach();
  }
  // wait: own threads, each past its first write
  while (g_writers_started.load() < writers) std::this_thread::yield();
  if (way == "exit") std::exit(0);
  if (way == "thread") {
    std::thread([] { std::exit(0); }).detach();
    // wait: own thread, which ends the process
    for (;;) pause();
  }
  return 0;
}
