// The logging front end: KW::LogManagerClass (the process-wide log manager), the
// per-context logger sets KW::ThreadLoggerSet, start-up from a log4cxx properties file,
// log contexts and category stacks.
//
// Start-up: Init_Logging (once, normally from main) connects the hooks of the layers
// below (the assert handler and its log flush, the logger set new threads inherit,
// platform notices as lines of the logger "Platform" at INFO, ThreadLockMutexClass
// reports to the debug text output), registers the level names with the enum
// converter, allocates the thread slot for per-thread sets and configures log4cxx:
// - with a properties file: log4cxx's property configurator, then the loggers
//   "KW.DefaultLog", "KW.TRACELog", "KW.DEBUGLog", "KW.INFOLog", "KW.ERRORLog",
//   "KW.FATALLog", "PerfMetrics" and "PerfValueMetrics" are fetched into the slots of
//   the context's set (a line "No ... log set up" on stdout for each missing one). A
//   file that cannot be read, or that leaves no appender anywhere, is replaced by the
//   basic configuration (one console appender on stdout, layout DEFAULT_LOG_LAYOUT),
//   and the loggers are fetched all the same.
// - the properties file lies in a folder other processes of the user can change: it is
//   read by this module (never by name through log4cxx), opened without blocking and
//   without following a link at its name, and taken only when the descriptor is a
//   regular file of at most LOG_PROPERTIES_SIZE_LIMIT bytes whose values, with every
//   ${name} replaced as log4cxx replaces it, come to at most
//   LOG_PROPERTIES_EXPANDED_LIMIT bytes; else the basic configuration, as for a missing
//   file. A file appender's log goes only to a regular file (or a character device such
//   as /dev/null) checked on the descriptor written (KWDebug/KWFileAppender.h); one that
//   did not open its file is taken off the loggers. Either refusal is one warning of the
//   context's "KW.DefaultLog" once the configuration is done (stderr when that logger
//   does not take it), naming the file and why.
// - without a file: the basic configuration only (no logger is fetched).
// Every configuration starts from a reset log4cxx configuration.
//
// Variables: a properties file may refer to ${LOG_CONTEXT} (the context being
// configured), ${PID} (the process id), ${LogDir} (Init_Logging_In_Program_Folder's
// absolute log folder, with a trailing '/') and ${LogID} (set by the launcher). The
// first three are substituted from this module's own state; any other variable is left
// to log4cxx (the environment, then the file's own properties). The environment
// variables LOG_CONTEXT, PID and LogDir are set as well, but only by the first start-up
// on the main thread: setenv is not safe while other threads run. Later context
// switches (Set_Thread_Logger_Set, Push_Log_Context) live in this module's state and in
// the calling thread's log4cxx MDC key "LOG_CONTEXT", never in the environment.
//
// Logger sets: the default set (context "") and one set per context name, each with 18
// logger slots and a cache of loggers by name. A logger's log4cxx name is its set's
// context name followed directly by the logger name. Sets and their loggers live until
// the manager is destroyed; handles from Get_Logger are borrowed from the set's cache.
// New threads take over their creator's set (the Thread.h hooks).
//
// Asynchronous logging: Start_Async_Logging(true) starts the logging thread
// (KWDebug/LoggingThread.h); from then on KW::KWLogger::Log queues its events. Stopping
// it (Start_Async_Logging(false), Stop_Async_Logging) turns new calls away from the
// queue, waits for calls already queueing, then drains the queue and ends the thread:
// it never loses a queued event and never waits for producers to stop. Calls turned
// away wait until the drain is over before they write synchronously, so that each
// thread's events stay in order (the logging thread and the stopping thread do not
// wait: their own calls during the drain write at once). A logging thread that ends the
// process from an appender is waited for by nothing: flushes and a stop under way give
// up on it, a later start does nothing and a destruction on another thread lets its
// exit handler finish first.
//
// Exit: the manager's exit handler (registered when the manager is built, again once
// Init_Logging has set log4cxx up and when the logging thread starts, so that it runs
// before the exit-time singleton list and before log4cxx's teardown) stops the logging
// thread as above, closes logging for exit (KWDebug/Logger.h: every log call on any
// thread from then on writes nothing and returns; calls already writing are let finish)
// and takes the manager off the singleton list: it stays, with its sets and logger
// handles, until the process ends, so that threads still running find it as they did
// ("never null" below holds to the end). Get_Logger then answers from the cache only
// (null for a name not fetched before); MDC updates are skipped.
//
// Paths: nothing here changes the current directory; the launcher makes the program's
// folder current once at start-up (Set_Current_Directory_To_Program), so relative file
// names in a properties file resolve against it.
//
// Thread safety: everything may run on any thread, except that Init_Logging and
// Init_Logging_In_Program_Folder are meant for start-up. Logger lookups read the set's
// concurrent cache without a lock; creation takes the process-wide logger-creation lock
// and looks again. The map of sets has its own lock. Slots are atomic; LogCategoryStack
// objects belong to one thread.
#pragma once

#include <oneapi/tbb/concurrent_unordered_map.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "KWCore/LibraryInit.h"
#include "KWCore/NameTable.h"
#include "KWCore/RefCount.h"
#include "KWDebug/Logger.h"
#include "platform/CriticalSection.h"
#include "platform/Types.h"

class LoggingThread;

inline constexpr char DEFAULT_LOG_FOLDER[] = "Logs\\";
// The largest properties file read; a larger one gives the basic configuration.
inline constexpr size_t LOG_PROPERTIES_SIZE_LIMIT = 64 * 1024;
// The most all the file's values may come to once log4cxx has replaced each ${name} (a
// name within its own replacement counts as past it); past it, the basic configuration.
inline constexpr size_t LOG_PROPERTIES_EXPANDED_LIMIT = 4 * LOG_PROPERTIES_SIZE_LIMIT;
inline constexpr char LOG_CONTEXT_VARIABLE[] = "LOG_CONTEXT";
inline constexpr char LOG_PID_VARIABLE[] = "PID";
inline constexpr char LOG_DIR_VARIABLE[] = "LogDir";
inline constexpr char PLATFORM_NOTICE_LOGGER[] = "Platform";
// The enum converter's name of the levels.
inline constexpr char LOG_LEVEL_ENUM_NAME[] = "KW::KWLogger::LogLevel";

namespace KW {

// One logger slot: holds a reference to its logger. Readers on other threads get a
// borrowed pointer, which stays valid because every logger is also held by a set's
// cache until the manager goes.
class LoggerSlot {
 public:
  LoggerSlot() = default;
  ~LoggerSlot() { Set(nullptr); }
  LoggerSlot(const LoggerSlot&) = delete;
  LoggerSlot& operator=(const LoggerSlot&) = delete;

  KWLogger* Get() const { return Logger.load(std::memory_order_acquire); }
  operator KWLogger*() const { return Get(); }
  KWLogger* operator->() const { return Get(); }
  void Set(KWLogger* logger);

 private:
  std::atomic<KWLogger*> Logger{nullptr};
};

class ThreadLoggerSet {
 public:
  static constexpr int32_t LOGGER_SLOT_COUNT = 18;
  static constexpr int32_t UNUSED_SLOT_COUNT = 9;
  static constexpr size_t LOGGER_CACHE_BUCKETS = 8;

  // Its nodes come from the ordinary heap, not oneTBB's pools: the sets are kept to the
  // end of the process once exit begins, and a leak check then still sees the cached
  // loggers as reachable through them.
  using LoggerCacheType =
      tbb::concurrent_unordered_map<NameRefClass, RefCountPtr<KWLogger>, std::hash<NameRefClass>,
                                    std::equal_to<NameRefClass>,
                                    std::allocator<std::pair<const NameRefClass, RefCountPtr<KWLogger>>>>;

  explicit ThreadLoggerSet(const KW_string& context_name);
  ThreadLoggerSet(const ThreadLoggerSet&) = delete;
  ThreadLoggerSet& operator=(const ThreadLoggerSet&) = delete;

  const KW_string& Get_Context_Name() const { return Context_Name; }
  // Slots in order: DefaultLog, TRACELog, DEBUGLog, INFOLog, ERRORLog, FATALLog,
  // PerfMetrics, PerfValueMetrics, nine unused slots, CategoryLog. Null outside 0..17.
  LoggerSlot* Get_Slot(int32_t index);

  // True when the name is in the cache (a cached null included); no lock.
  bool Find_Cached_Logger(const NameRefClass& name, KWLogger*& logger) const;
  // Adds name -> logger (null allowed); the caller holds the logger-creation lock.
  void Cache_Logger(const NameRefClass& name, KWLogger* logger);
  size_t Get_Cache_Size() const { return Logger_Cache.size(); }

  // Members in this order, so that destruction releases the cache, then the slots from
  // the last to the first, then the name.
 private:
  KW_string Context_Name;

 public:
  LoggerSlot DefaultLog;
  LoggerSlot TRACELog;
  LoggerSlot DEBUGLog;
  LoggerSlot INFOLog;
  LoggerSlot ERRORLog;
  LoggerSlot FATALLog;
  LoggerSlot PerfMetrics;
  LoggerSlot PerfValueMetrics;
  LoggerSlot Unused_Slots[UNUSED_SLOT_COUNT];
  LoggerSlot CategoryLog;

 private:
  LoggerCacheType Logger_Cache;
};

class LogManagerClass {
 public:
  static LogManagerClass* Create_Instance();
  static LogManagerClass* Get_Instance();
  // Stops asynchronous logging and destroys every set and logger handle (never at exit:
  // see Exit above; a call must not race with other users of the manager). An exit handler
  // on another thread that holds the manager (the logging thread ending the process
  // from an appender) is let finish with it first, and waits for the destruction before
  // the exit goes on.
  static void Destroy_Instance();

  ~LogManagerClass();
  LogManagerClass(const LogManagerClass&) = delete;
  LogManagerClass& operator=(const LogManagerClass&) = delete;

  // Null when log4cxx gives no logger or the root logger; borrowed from the calling
  // thread's set.
  KWLogger* Get_Logger(const NameRefClass& name);
  KWLogger* Get_Logger(const char* name);
  // The top of the manager's category stack, a dot and the name; the name alone when
  // the stack is empty.
  KWLogger* Get_Category_Logger(const char* name);
  void Push_Category(const char* category);
  void Pop_Category();

  // The empty context gives the default set; other names their set, created on first
  // use. Never null.
  ThreadLoggerSet* Get_Logger_Set(const KW_string& context);
  // The calling thread's set, else the current default. Never null.
  ThreadLoggerSet* Get_Thread_Logger_Set();
  // Switches the calling thread to the context's set (and its MDC "LOG_CONTEXT").
  void Set_Thread_Logger_Set(const KW_string& context);
  // Stores a set in the calling thread's slot (nothing before Init_Logging made the
  // slot); the thread hook of new threads.
  void Install_Thread_Logger_Set(ThreadLoggerSet* logger_set);
  ThreadLoggerSet* Get_Default_Set() const { return Default_Set.load(); }
  ThreadLoggerSet* Get_Current_Default_Set() const { return Current_Default_Set.load(); }

  // Once the logging thread has begun to end the process from an appender, starting
  // does nothing: logging stays synchronous.
  void Start_Async_Logging(bool enable);
  // The stop run at process exit. An exit from the logging thread itself (inside an
  // appender) cannot have the queue written: what is left there is dropped. A stop or
  // a destruction of the manager on another thread at that moment gives up waiting for
  // the thread (it never returns to its loop) and lets the exit go on.
  void Stop_Async_Logging_For_Exit();
  // The disable part of Start_Async_Logging when the manager is initialised. Returns the
  // lost events the thread could not report (0 when every drop was reported).
  int32_t Stop_Async_Logging();
  bool Is_Async_Logging() const { return Logging_Thread.load() != nullptr; }
  // Flushes the asynchronous log (LoggingThread::Flush); 0 while logging is synchronous.
  int32_t Flush_Async_Logging();
  // Queues an event on the logging thread when there is one (the message is moved out);
  // false when logging is synchronous (or there is no manager).
  static bool Push_Async_Event(log4cxx::Logger* logger, int32_t level, KW_string& message,
                               const LogLocation& location);
  static bool Push_Async_Event(log4cxx::Logger* logger, int32_t level, KW_wstring& message,
                               const LogLocation& location);
  // Diagnostics and tests: the lost-event counter of the running thread (0 without).
  int32_t Get_Async_Lost_Event_Count();

  bool Is_Initialized() const { return Initialized.load(); }
  bool Has_Thread_Slot() const;

  // The process-wide lock that serialises logger creation.
  static CriticalSectionClass& Get_Logger_Creation_Lock();

  // Steps of Init_Logging and Configure_Logging.
  void Allocate_Thread_Slot();
  void Set_Initialized() { Initialized.store(true); }
  // Installs a set for the calling thread: its slot, or the current default before the
  // slot exists.
  void Restore_Thread_Logger_Set(ThreadLoggerSet* logger_set);
  // The set becomes both the default set and the current default.
  void Make_Default_Set(ThreadLoggerSet* logger_set);

 private:
  friend class SingletonClass<LogManagerClass>;

  LogManagerClass();

  int32_t Stop_Logging_Thread();
  // A call turned away from the queue by a stop waits here for the drain to end.
  void Wait_For_Drain();
  template <typename Text>
  bool Push_To_Logging_Thread(log4cxx::Logger* logger, int32_t level, Text& message,
                              const LogLocation& location);

  std::atomic<ThreadLoggerSet*> Current_Default_Set{nullptr};
  std::atomic<ThreadLoggerSet*> Default_Set{nullptr};
  std::unique_ptr<ThreadLoggerSet> Empty_Context_Set;
  std::map<KW_string, std::unique_ptr<ThreadLoggerSet>> Sets;
  std::atomic<uint32_t> Thread_Slot;
  CriticalSectionClass Sets_Lock;
  std::atomic<LoggingThread*> Logging_Thread{nullptr};
  // Log calls between reading Logging_Thread and finishing their push.
  std::atomic<int32_t> Async_Users{0};
  // The logging thread that has begun to end the process from an appender (for good).
  std::atomic<uint32_t> Exiting_Writer_Id{0};
  // Set while a stop drains the queue; the stopping thread and the logging thread (from
  // its first instruction on) are exempt from waiting for it.
  std::atomic<bool> Draining{false};
  std::atomic<uint32_t> Draining_Thread_Id{0};
  std::atomic<uint32_t> Writer_Thread_Id{0};
  std::mutex Async_Control_Lock;  // serialises starting and stopping the thread
  std::atomic<bool> Initialized{false};
  std::mutex Category_Lock;
  std::vector<KW_string> Categories;
};

// A stack of category names on a logger set: after each push or pop the set's
// CategoryLog is the logger of the top name, or "KW.DEBUGLog" when the stack is empty.
// Belongs to one thread.
class LogCategoryStack {
 public:
  // Null: the calling thread's set.
  explicit LogCategoryStack(ThreadLoggerSet* logger_set = nullptr);
  void Push(const char* category);
  void Pop();
  ThreadLoggerSet* Get_Logger_Set() const { return Set; }
  const std::vector<KW_string>& Get_Categories() const { return Categories; }

 private:
  void Update();

  ThreadLoggerSet* Set;
  std::vector<KW_string> Categories;
};

}  // namespace KW

// Start-up; see above. A null path gives the basic configuration, a null context the
// empty one.
void Init_Logging(const char* properties_path, const char* context = nullptr);
void Configure_Logging(const char* properties_path, const char* context = nullptr);
// What Configure_Logging takes of a properties file's bytes before the logging library
// configures from them: at most LOG_PROPERTIES_SIZE_LIMIT bytes that load, whose
// substitutions stay within LOG_PROPERTIES_EXPANDED_LIMIT and that name only known
// appender classes. False otherwise, with the reason the warning gives (empty when the
// bytes do not load). Configures nothing.
bool Check_Logging_Properties(const void* bytes, size_t size, KW_string& refusal);
// Init_Logging with the properties file taken from the program's folder; sets LogDir to
// the program's folder followed by the log folder (default "Logs\", '\' read as '/').
// Relative names are joined to the program's folder; nothing changes the current
// directory. False when the program's folder cannot be read (logging then starts with
// the name as given).
bool Init_Logging_In_Program_Folder(const char* properties_file_name,
                                    const char* log_folder = nullptr,
                                    const char* context = nullptr);
// The values this module substitutes for ${LOG_CONTEXT}-style variables; empty when
// unset.
KW_string Get_Logging_Variable(const char* name);

// The calling thread's context stack.
void Push_Log_Context(const char* name);
// The removed name; empty when the stack was empty.
KW_string Pop_Log_Context();
size_t Get_Log_Context_Depth();

// Connects the hooks of the lower layers (done by Init_Logging; idempotent).
void Connect_Logging_Hooks();

// Test hook: called on a logging thread that ends the process from an appender, once
// the stops and flushes waiting for it have been let go and before its exit handler
// takes the manager's start/stop lock.
using LogExitHook = void (*)();
void Set_Log_Exit_Hook_For_Test(LogExitHook hook);
