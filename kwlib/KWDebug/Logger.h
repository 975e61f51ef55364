// KW::KWLogger: the library's reference-counted handle to one log4cxx logger; the eight
// log levels; LogLocation, the static record of a logging call site; and the forced
// write that every logging path ends in.
//
// Callers follow one pattern: take the thread's logger set (KWDebug/LogManager.h), pick
// a slot, test the handle, ask Is_Enabled for the level, and only then format the text
// and call Log with a static LogLocation (KW_LOG_PRINTF does all of it). Log itself
// writes unconditionally (no level test). While the asynchronous logging thread runs
// (KWDebug/LoggingThread.h), Log moves the message into a queued event (the caller's
// string is left empty) and returns at once; otherwise it writes on the caller's thread.
//
// Thread id and time stamp: a log4cxx event records the thread that builds it and the
// time it is built, and neither can be given. Every event written here therefore carries
// the caller's thread id and the time of the call as MDC keys, put into the writing
// thread's MDC while the appenders run (log4cxx's own asynchronous appender copies
// them into the event) and removed afterwards:
//   "KWThreadID"   the caller's thread id as "0x%.8x"
//   "KWTime"       the call's local time, "YYYY-MM-DD hh:mm:ss,mmm"
//   "KWTimeMicros" the call's time in microseconds since 1970, decimal
// Layouts show them with %X{KWThreadID}, %X{KWTime}, %X{KWTimeMicros}; log4cxx's own %t
// and %d are those of the writing thread and the moment of writing. The fallback
// configuration's layout is DEFAULT_LOG_LAYOUT.
//
// Ownership: a KWLogger owns a copy of the log4cxx logger pointer; log4cxx keeps its
// loggers until the process ends. Handles live in the logger sets of the log manager.
//
// Thread safety: every operation may run on any thread; log4cxx locks its appenders.
//
// Process exit: log4cxx frees its pools, thread keys and repository in exit handlers and
// static destructors, while threads the program did not stop may still be logging. The
// log manager's exit handler (KWDebug/LogManager.h) closes logging for exit: from then
// on every call that would reach log4cxx (Is_Enabled, Log, Set_Level, Get_Level, the
// forced write, the manager's logger creation and MDC updates) returns at once having
// done nothing (Is_Enabled false, Get_Level 7), and the handler waits, at most
// LOG_EXIT_WAIT_MS, for the calls already inside to leave. A log call on any thread
// after exit has begun therefore writes or is dropped, and returns; none meets a
// torn-down log4cxx. The handler closing from inside a write of its own (an appender
// that ends the process) waits for the other threads' calls as well (its own never
// leave): those writing through other appenders leave at once, while those waiting for
// the appender lock the exiting thread holds never do, so the exit then waits the whole
// LOG_EXIT_WAIT_MS. The wait is made once, however often the handler runs.
#pragma once

#include <cstdint>
#include <memory>

#include "KWCore/RefCount.h"
#include "KWCore/StringUtils.h"
#include "platform/Types.h"

namespace log4cxx {
class Logger;
class Level;
}  // namespace log4cxx

// The longest the exit handler waits for log calls already writing when it closes
// logging for exit (a write's own waits are bounded by its appender's).
inline constexpr uint32_t LOG_EXIT_WAIT_MS = 10000;

// A log call's pass through the exit gate: open unless logging was closed for exit, in
// which case the call must not touch log4cxx. Nests on a thread.
class LogCallScope {
 public:
  LogCallScope();
  ~LogCallScope();
  LogCallScope(const LogCallScope&) = delete;
  LogCallScope& operator=(const LogCallScope&) = delete;
  bool Is_Open() const { return Open; }

 private:
  bool Open;
};

// Closes logging for exit (for good) and waits, as described above, for the calls
// inside. Idempotent.
void Close_Logging_For_Exit();
// The calling thread's log calls inside the gate (nested: an appender that logs); the
// crash handling reads it to tell a fault inside a log call, whose frames hold log4cxx's
// locks (async-signal-safe).
int32_t Get_Log_Call_Depth();
bool Is_Logging_Closed_For_Exit();
// The log4cxx objects the write path builds on first use, built now (the exit handler
// is registered after them, so that it runs before their teardown).
void Prepare_Log_Writes_For_Exit();

// The static record of one logging call site. The texts are the site's own literals.
struct LogLocation {
  const char* Function_Name;
  const char* File_Name;
  int32_t Line;
};

// A static LogLocation named `name` for the current call site.
#define KW_LOG_LOCATION(name) \
  static constexpr LogLocation name { __PRETTY_FUNCTION__, __FILE__, __LINE__ }

inline constexpr char LOG_MDC_THREAD_ID[] = "KWThreadID";
inline constexpr char LOG_MDC_TIME[] = "KWTime";
inline constexpr char LOG_MDC_TIME_MICROS[] = "KWTimeMicros";
// The layout of the fallback (basic) configuration: the caller's time and thread id.
inline constexpr char DEFAULT_LOG_LAYOUT[] = "%X{KWTime} [%X{KWThreadID}] %-5p %c - %m%n";

namespace KW {

class KWLogger : public RefCountClass {
 public:
  enum LogLevel : int32_t {
    LOG_LEVEL_ALL = 0,
    LOG_LEVEL_TRACE = 1,
    LOG_LEVEL_DEBUG = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_WARN = 4,
    LOG_LEVEL_ERROR = 5,
    LOG_LEVEL_FATAL = 6,
    LOG_LEVEL_NONE = 7,
    LOG_LEVEL_COUNT = 8,
  };

  // A null logger gives a handle that is never enabled and writes nothing.
  explicit KWLogger(std::shared_ptr<log4cxx::Logger> logger);
  ~KWLogger() override;

  // False without a log4cxx logger and for levels outside 0..7.
  bool Is_Enabled(int32_t level) const;
  // Writes unconditionally. On the asynchronous path the message is moved out (left
  // empty); on the synchronous path it is left as it was.
  void Log(int32_t level, KW_string& message, const LogLocation& location) const;
  void Log(int32_t level, KW_wstring& message, const LogLocation& location) const;
  void Set_Level(int32_t level);
  // The logger's own level, or the level it inherits when it has none; 7 without a
  // logger.
  int32_t Get_Level() const;

  log4cxx::Logger* Get_Log4cxx_Logger() const { return Logger ? Logger->get() : nullptr; }

 private:
  // Owned heap copy of log4cxx's pointer.
  std::unique_ptr<std::shared_ptr<log4cxx::Logger>> Logger;
};

}  // namespace KW

// Level conversions. Values above 7 (and below 0) are OFF.
std::shared_ptr<log4cxx::Level> Level_To_Log4cxx(int32_t level);
// 0..7; 7 for a null level and for any level not in the table.
int32_t Log4cxx_To_Level(const std::shared_ptr<log4cxx::Level>& level);
// Case-insensitive: "None" 7, "Trace" 1, "Debug" 2, "Info" 3, "Warn" 4, "Error" 5,
// "Fatal" 6; anything else (null included) 7.
int32_t Parse_Log_Level(const char* text);
// The level's name ("ALL" .. "NONE"); "NONE" outside 0..7.
const char* Get_Log_Level_Name(int32_t level);

// The calling thread's id (Get_Current_Thread_Id), kept per thread after its first use.
uint32_t Get_Log_Thread_Id();

// Writes one event through `logger` without a level test, with the caller's thread id
// (0: the calling thread's) and time stamp (microseconds since 1970) as described
// above. A std::exception while writing is written instead as its what() text through
// the logger's plain forced log; nothing escapes.
void Write_Forced_Log_Event(log4cxx::Logger& logger, int32_t level, const KW_string& message,
                            const LogLocation& location, uint32_t thread_id, int64_t time_stamp);

// Formats and logs when the handle exists and is enabled for the level.
#define KW_LOG_PRINTF(logger, level, ...)                                 \
  do {                                                                    \
    ::KW::KWLogger* kw_log_handle_ = (logger);                            \
    if (kw_log_handle_ != nullptr && kw_log_handle_->Is_Enabled(level)) { \
      KW_LOG_LOCATION(kw_log_location_);                                  \
      KW_string kw_log_text_;                                             \
      String_Printf(kw_log_text_, __VA_ARGS__);                           \
      kw_log_handle_->Log((level), kw_log_text_, kw_log_location_);       \
    }                                                                     \
  } while (0)
