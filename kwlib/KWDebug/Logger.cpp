#include "KWDebug/Logger.h"

#include <log4cxx/helpers/pool.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/mdc.h>
#include <log4cxx/spi/location/locationinfo.h>
#include <log4cxx/spi/loggingevent.h>
#include <pthread.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

#include "KWCore/KWTime.h"
#include "KWCore/StringConvert.h"
#include "KWDebug/LogManager.h"
#include "platform/Format.h"
#include "platform/ImmortalObject.h"
#include "platform/Threads.h"

namespace {

constexpr const char* LEVEL_NAMES[KW::KWLogger::LOG_LEVEL_COUNT] = {
    "ALL", "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE",
};

// The call's local time as "YYYY-MM-DD hh:mm:ss,mmm". The seconds part is cached per
// thread: most events of a thread fall into the second of its previous one.
void Format_Event_Time(int64_t time_stamp, char (&out)[32]) {
  struct SecondCache {
    int64_t Second = INT64_MIN;
    char Text[24] = {};
  };
  thread_local SecondCache cache;
  int64_t second = time_stamp / 1000000;
  int64_t micros = time_stamp % 1000000;
  if (micros < 0) {
    micros += 1000000;
    second -= 1;
  }
  if (second != cache.Second) {
    struct tm local = {};
    if (Get_Local_Time(second, &local) != 0 ||
        std::strftime(cache.Text, sizeof cache.Text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
      cache.Text[0] = '\0';
    }
    cache.Second = second;
  }
  Format_String(out, sizeof out, "%s,%03d", cache.Text, int(micros / 1000));
}

// Our keys in the writing thread's MDC while the appenders run: synchronous appenders
// read them as they format, and log4cxx's asynchronous appender copies the MDC into the
// event. The LogString forms skip log4cxx's transcoding (its LogString is UTF-8 here).
class EventMDCScope {
 public:
  EventMDCScope(uint32_t thread_id, int64_t time_stamp) {
    char text[32];
    Format_String(text, sizeof text, "0x%.8x", thread_id);
    log4cxx::MDC::putLS(Thread_Id_Key(), text);
    Format_Event_Time(time_stamp, text);
    log4cxx::MDC::putLS(Time_Key(), text);
    Format_String(text, sizeof text, "%lld", static_cast<long long>(time_stamp));
    log4cxx::MDC::putLS(Time_Micros_Key(), text);
  }
  ~EventMDCScope() {
    log4cxx::LogString previous;
    log4cxx::MDC::remove(Thread_Id_Key(), previous);
    log4cxx::MDC::remove(Time_Key(), previous);
    log4cxx::MDC::remove(Time_Micros_Key(), previous);
  }
  EventMDCScope(const EventMDCScope&) = delete;
  EventMDCScope& operator=(const EventMDCScope&) = delete;

 private:
  // Immortal: writes on other threads may still use them while static objects are
  // destroyed at exit.
  static const log4cxx::LogString& Thread_Id_Key() {
    static ImmortalObject<const log4cxx::LogString> key(LOG_MDC_THREAD_ID);
    return *key;
  }
  static const log4cxx::LogString& Time_Key() {
    static ImmortalObject<const log4cxx::LogString> key(LOG_MDC_TIME);
    return *key;
  }
  static const log4cxx::LogString& Time_Micros_Key() {
    static ImmortalObject<const log4cxx::LogString> key(LOG_MDC_TIME_MICROS);
    return *key;
  }

 public:
  static void Build_Keys() {
    Thread_Id_Key();
    Time_Key();
    Time_Micros_Key();
  }
};

// The exit gate: calls inside it, and whether logging is closed for exit. Trivially
// destructible, so usable to the end of the process.
constinit std::atomic<int32_t> g_log_calls_inside{0};
constinit std::atomic<bool> g_logging_closed{false};
// The calling thread's calls inside the gate (nested calls: an appender that logs).
constinit thread_local int32_t t_log_call_depth = 0;

}  // namespace

LogCallScope::LogCallScope() : Open(false) {
  g_log_calls_inside.fetch_add(1, std::memory_order_seq_cst);
  if (g_logging_closed.load(std::memory_order_seq_cst)) {
    g_log_calls_inside.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  Open = true;
  ++t_log_call_depth;
}

LogCallScope::~LogCallScope() {
  if (!Open) return;
  --t_log_call_depth;
  g_log_calls_inside.fetch_sub(1, std::memory_order_seq_cst);
}

int32_t Get_Log_Call_Depth() { return t_log_call_depth; }

bool Is_Logging_Closed_For_Exit() { return g_logging_closed.load(std::memory_order_acquire); }

void Close_Logging_For_Exit() {
  g_logging_closed.store(true, std::memory_order_seq_cst);
  // Once: the handler runs more than once, and a call waiting for an appender lock that
  // an exiting thread holds never leaves.
  static constinit std::atomic<bool> waited{false};
  if (waited.exchange(true)) return;
  // From inside a write (an appender that ends the process) this thread's own calls stay
  // inside; the other threads' are waited for all the same, since the exit goes on to
  // tear log4cxx down under them. Those writing elsewhere leave at once; only those
  // waiting for the appender lock this thread holds keep the wait to its bound.
  const int32_t own = t_log_call_depth;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LOG_EXIT_WAIT_MS);
  // wait: own threads' log calls, each bounded by its appender; LOG_EXIT_WAIT_MS at most
  while (g_log_calls_inside.load(std::memory_order_seq_cst) > own &&
         std::chrono::steady_clock::now() < deadline) {
    Thread_Sleep(1);
  }
}

void Prepare_Log_Writes_For_Exit() {
  EventMDCScope::Build_Keys();
  for (int32_t level = 0; level < KW::KWLogger::LOG_LEVEL_COUNT; ++level) Level_To_Log4cxx(level);
  log4cxx::LevelPtr level = log4cxx::Level::getAll();
  level = log4cxx::Level::getOff();
  EventMDCScope keys(0, 0);
  log4cxx::helpers::Pool pool;
}

uint32_t Get_Log_Thread_Id() { return Get_Current_Thread_Id(); }

namespace {

log4cxx::spi::LocationInfo Make_Location_Info(const LogLocation& location) {
  const char* file = location.File_Name != nullptr ? location.File_Name : "";
  const char* function = location.Function_Name != nullptr ? location.Function_Name : "";
  return log4cxx::spi::LocationInfo(file, log4cxx::spi::LocationInfo::calcShortFileName(file),
                                    function, location.Line);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Levels

std::shared_ptr<log4cxx::Level> Level_To_Log4cxx(int32_t level) {
  switch (level) {
    case KW::KWLogger::LOG_LEVEL_ALL:
      return log4cxx::Level::getAll();
    case KW::KWLogger::LOG_LEVEL_TRACE:
      return log4cxx::Level::getTrace();
    case KW::KWLogger::LOG_LEVEL_DEBUG:
      return log4cxx::Level::getDebug();
    case KW::KWLogger::LOG_LEVEL_INFO:
      return log4cxx::Level::getInfo();
    case KW::KWLogger::LOG_LEVEL_WARN:
      return log4cxx::Level::getWarn();
    case KW::KWLogger::LOG_LEVEL_ERROR:
      return log4cxx::Level::getError();
    case KW::KWLogger::LOG_LEVEL_FATAL:
      return log4cxx::Level::getFatal();
    default:
      return log4cxx::Level::getOff();
  }
}

int32_t Log4cxx_To_Level(const std::shared_ptr<log4cxx::Level>& level) {
  if (!level) return KW::KWLogger::LOG_LEVEL_NONE;
  switch (level->toInt()) {
    case log4cxx::Level::ALL_INT:
      return KW::KWLogger::LOG_LEVEL_ALL;
    case log4cxx::Level::TRACE_INT:
      return KW::KWLogger::LOG_LEVEL_TRACE;
    case log4cxx::Level::DEBUG_INT:
      return KW::KWLogger::LOG_LEVEL_DEBUG;
    case log4cxx::Level::INFO_INT:
      return KW::KWLogger::LOG_LEVEL_INFO;
    case log4cxx::Level::WARN_INT:
      return KW::KWLogger::LOG_LEVEL_WARN;
    case log4cxx::Level::ERROR_INT:
      return KW::KWLogger::LOG_LEVEL_ERROR;
    case log4cxx::Level::FATAL_INT:
      return KW::KWLogger::LOG_LEVEL_FATAL;
    default:
      return KW::KWLogger::LOG_LEVEL_NONE;
  }
}

int32_t Parse_Log_Level(const char* text) {
  struct Entry {
    const char* Name;
    int32_t Level;
  };
  static constexpr Entry ENTRIES[] = {
      {"None", KW::KWLogger::LOG_LEVEL_NONE},   {"Trace", KW::KWLogger::LOG_LEVEL_TRACE},
      {"Debug", KW::KWLogger::LOG_LEVEL_DEBUG}, {"Info", KW::KWLogger::LOG_LEVEL_INFO},
      {"Warn", KW::KWLogger::LOG_LEVEL_WARN},   {"Error", KW::KWLogger::LOG_LEVEL_ERROR},
      {"Fatal", KW::KWLogger::LOG_LEVEL_FATAL},
  };
  if (text == nullptr) return KW::KWLogger::LOG_LEVEL_NONE;
  for (const Entry& entry : ENTRIES) {
    if (strcasecmp(text, entry.Name) == 0) return entry.Level;
  }
  return KW::KWLogger::LOG_LEVEL_NONE;
}

const char* Get_Log_Level_Name(int32_t level) {
  if (level < 0 || level >= KW::KWLogger::LOG_LEVEL_COUNT) {
    return LEVEL_NAMES[KW::KWLogger::LOG_LEVEL_NONE];
  }
  return LEVEL_NAMES[level];
}

// ---------------------------------------------------------------------------------
// The forced write

void Write_Forced_Log_Event(log4cxx::Logger& logger, int32_t level, const KW_string& message,
                            const LogLocation& location, uint32_t thread_id, int64_t time_stamp) {
  const LogCallScope gate;
  if (!gate.Is_Open()) return;
  if (thread_id == 0) thread_id = Get_Log_Thread_Id();
  const log4cxx::spi::LocationInfo info = Make_Location_Info(location);
  const log4cxx::LevelPtr log4cxx_level = Level_To_Log4cxx(level);
  try {
    auto event = std::make_shared<log4cxx::spi::LoggingEvent>(logger.getName(), log4cxx_level,
                                                              message, info);
    EventMDCScope keys(thread_id, time_stamp);
    log4cxx::helpers::Pool pool;
    logger.callAppenders(event, pool);
  } catch (const std::exception& error) {
    try {
      logger.forcedLog(log4cxx_level, std::string(error.what()), info);
    } catch (...) {
    }
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------
// KWLogger

namespace KW {

KWLogger::KWLogger(std::shared_ptr<log4cxx::Logger> logger)
    : Logger(std::make_unique<std::shared_ptr<log4cxx::Logger>>(std::move(logger))) {}

KWLogger::~KWLogger() = default;

bool KWLogger::Is_Enabled(int32_t level) const {
  const LogCallScope gate;
  log4cxx::Logger* logger = Get_Log4cxx_Logger();
  if (logger == nullptr || !gate.Is_Open()) return false;
  switch (level) {
    case LOG_LEVEL_ALL:
      return logger->isEnabledFor(log4cxx::Level::getAll());
    case LOG_LEVEL_TRACE:
      return logger->isTraceEnabled();
    case LOG_LEVEL_DEBUG:
      return logger->isDebugEnabled();
    case LOG_LEVEL_INFO:
      return logger->isInfoEnabled();
    case LOG_LEVEL_WARN:
      return logger->isWarnEnabled();
    case LOG_LEVEL_ERROR:
      return logger->isErrorEnabled();
    case LOG_LEVEL_FATAL:
      return logger->isFatalEnabled();
    case LOG_LEVEL_NONE:
      return logger->isEnabledFor(log4cxx::Level::getOff());
    default:
      return false;
  }
}

void KWLogger::Log(int32_t level, KW_string& message, const LogLocation& location) const {
  const LogCallScope gate;
  if (!gate.Is_Open()) return;
  if (LogManagerClass::Push_Async_Event(Get_Log4cxx_Logger(), level, message, location)) return;
  log4cxx::Logger* logger = Get_Log4cxx_Logger();
  if (logger == nullptr) return;
  int64_t now = 0;
  Get_Unix_Time_Microseconds(&now);
  Write_Forced_Log_Event(*logger, level, message, location, Get_Log_Thread_Id(), now);
}

void KWLogger::Log(int32_t level, KW_wstring& message, const LogLocation& location) const {
  const LogCallScope gate;
  if (!gate.Is_Open()) return;
  if (LogManagerClass::Push_Async_Event(Get_Log4cxx_Logger(), level, message, location)) return;
  log4cxx::Logger* logger = Get_Log4cxx_Logger();
  if (logger == nullptr) return;
  int64_t now = 0;
  Get_Unix_Time_Microseconds(&now);
  KW_string narrow;
  Wide_To_UTF8(narrow, message);
  Write_Forced_Log_Event(*logger, level, narrow, location, Get_Log_Thread_Id(), now);
}

void KWLogger::Set_Level(int32_t level) {
  const LogCallScope gate;
  if (!gate.Is_Open()) return;
  if (log4cxx::Logger* logger = Get_Log4cxx_Logger()) logger->setLevel(Level_To_Log4cxx(level));
}

int32_t KWLogger::Get_Level() const {
  const LogCallScope gate;
  log4cxx::Logger* logger = Get_Log4cxx_Logger();
  if (logger == nullptr || !gate.Is_Open()) return LOG_LEVEL_NONE;
  log4cxx::LevelPtr level = logger->getLevel();
  if (!level) level = logger->getEffectiveLevel();
  return Log4cxx_To_Level(level);
}

}  // namespace KW
