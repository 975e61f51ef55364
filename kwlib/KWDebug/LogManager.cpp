#include "KWDebug/LogManager.h"

#include <fcntl.h>
#include <strings.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/helpers/bytearrayinputstream.h>
#include <log4cxx/helpers/properties.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/mdc.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/propertyconfigurator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KWCore/EnumConverter.h"
#include "KWCore/ThreadLocal.h"
#include "KWCore/ThreadLockMutex.h"
#include "KWDebug/AssertHandler.h"
#include "KWDebug/DebugOutput.h"
#include "KWDebug/KWFileAppender.h"
#include "KWDebug/LogAppenders.h"
#include "KWDebug/LoggingThread.h"
#include "platform/ImmortalObject.h"
#include "platform/Notice.h"
#include "platform/Paths.h"
#include "platform/ScopedFd.h"
#include "platform/SystemInfo.h"
#include "platform/Threads.h"

namespace {

// The values substituted for ${LOG_CONTEXT}, ${PID} and ${LogDir}.
struct LoggingVariables {
  std::mutex Lock;
  std::map<KW_string, KW_string> Values;
};

LoggingVariables& Variables() {
  static ImmortalObject<LoggingVariables> variables;
  return *variables;
}

void Set_Logging_Variable(const char* name, const KW_string& value) {
  LoggingVariables& variables = Variables();
  std::lock_guard<std::mutex> guard(variables.Lock);
  variables.Values[name] = value;
}

// The environment is written only by the first start-up on the main thread.
void Set_Start_Up_Environment(const char* name, const KW_string& value) {
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  if (manager != nullptr && manager->Is_Initialized()) return;
  if (!Is_Main_Thread()) return;
  Set_Environment_Variable(name, value.c_str());
}

// Replaces every ${name} of this module's variables in the file's values.
void Substitute_Logging_Variables(log4cxx::helpers::Properties& properties) {
  std::map<KW_string, KW_string> values;
  {
    LoggingVariables& variables = Variables();
    std::lock_guard<std::mutex> guard(variables.Lock);
    values = variables.Values;
  }
  for (const log4cxx::LogString& key : properties.propertyNames()) {
    log4cxx::LogString value = properties.getProperty(key);
    bool changed = false;
    for (const auto& [name, replacement] : values) {
      const KW_string token = "${" + name + "}";
      for (size_t at = value.find(token); at != log4cxx::LogString::npos;
           at = value.find(token, at + replacement.size())) {
        value.replace(at, token.size(), replacement);
        changed = true;
      }
    }
    if (changed) properties.setProperty(key, value);
  }
}

bool Has_Any_Appender() {
  if (!log4cxx::Logger::getRootLogger()->getAllAppenders().empty()) return true;
  for (const log4cxx::LoggerPtr& logger : log4cxx::LogManager::getCurrentLoggers()) {
    if (logger && !logger->getAllAppenders().empty()) return true;
  }
  return false;
}

void Configure_Basic() {
  log4cxx::LogManager::resetConfiguration();
  auto layout = std::make_shared<log4cxx::PatternLayout>(DEFAULT_LOG_LAYOUT);
  log4cxx::BasicConfigurator::configure(layout);
}

constexpr char HELD_PROPERTIES_REASON[] = "that name is held by something other than a regular file";

KW_string Too_Large_Reason() {
  return "it is larger than " + std::to_string(LOG_PROPERTIES_SIZE_LIMIT) + " bytes";
}

// The properties file's bytes, read by us: it lies in the program's folder, which other
// processes of the user can change. The open never blocks (a FIFO) nor follows a link at
// the name, only a regular file is read (fstat on the descriptor), and no more than
// LOG_PROPERTIES_SIZE_LIMIT bytes of it. False otherwise, with the reason for a file
// that is there but refused (none for a missing or unreadable one).
bool Read_Properties_File(const char* path, log4cxx::helpers::ByteList& bytes,
                          KW_string& refusal) {
  const ScopedFd file(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (file.Get() < 0) {
    if (errno == ELOOP || errno == ENXIO) refusal = HELD_PROPERTIES_REASON;
    return false;
  }
  struct stat info {};
  if (fstat(file.Get(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) {
    refusal = HELD_PROPERTIES_REASON;
    return false;
  }
  if (uint64_t(info.st_size) > LOG_PROPERTIES_SIZE_LIMIT) {
    refusal = Too_Large_Reason();
    return false;
  }
  // One byte past the limit tells a file that grew since.
  bytes.resize(LOG_PROPERTIES_SIZE_LIMIT + 1);
  size_t length = 0;
  while (length < bytes.size()) {
    // wait: none, opened non-blocking and read only as a regular file
    const ssize_t got = read(file.Get(), bytes.data() + length, bytes.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    length += size_t(got);
  }
  if (length > LOG_PROPERTIES_SIZE_LIMIT) {
    refusal = Too_Large_Reason();
    return false;
  }
  bytes.resize(length);
  return true;
}

// log4cxx replaces each ${name} in a value it reads by the environment variable, else
// the file's property of that name, and then the replacement's own, with no bound: a
// property naming itself recurses until the stack ends, and a few nested lines expand to
// gigabytes. The values are measured here as log4cxx would expand them (every value,
// which errs towards refusing), memoised per name.
class SubstitutionMeter {
 public:
  explicit SubstitutionMeter(const log4cxx::helpers::Properties& properties)
      : Values(properties) {}

  // Whether every value together expands to at most LOG_PROPERTIES_EXPANDED_LIMIT bytes,
  // with no name within its own replacement and no nesting deeper than DEPTH_LIMIT.
  bool Within_Limits() {
    size_t total = 0;
    for (const log4cxx::LogString& key : Values.propertyNames()) {
      const Expansion value = Measure(Values.getProperty(key));
      if (value.Size == TOO_MUCH || (total += value.Size) > LOG_PROPERTIES_EXPANDED_LIMIT)
        return false;
    }
    return true;
  }

 private:
  static constexpr size_t TOO_MUCH = SIZE_MAX;
  static constexpr int DEPTH_LIMIT = 32;

  // A text's size once expanded, and how deep its replacements nest.
  struct Expansion {
    size_t Size = 0;
    int Depth = 0;
  };

  Expansion Measure(const log4cxx::LogString& text) {
    Expansion result;
    size_t at = 0;
    for (;;) {
      const size_t start = text.find("${", at);
      // The rest as it stands (an unclosed brace: log4cxx refuses the value).
      const size_t stop = start == log4cxx::LogString::npos ? start : text.find('}', start);
      if (stop == log4cxx::LogString::npos) {
        result.Size += text.size() - at;
        break;
      }
      result.Size += start - at;
      const Expansion part = Measure_Name(text.substr(start + 2, stop - start - 2));
      result.Depth = std::max(result.Depth, part.Depth + 1);
      if (part.Size == TOO_MUCH || result.Depth > DEPTH_LIMIT ||
          (result.Size += part.Size) > LOG_PROPERTIES_EXPANDED_LIMIT) {
        return {TOO_MUCH, result.Depth};
      }
      at = stop + 1;
    }
    if (result.Size > LOG_PROPERTIES_EXPANDED_LIMIT) result.Size = TOO_MUCH;
    return result;
  }

  Expansion Measure_Name(const log4cxx::LogString& name) {
    const auto known = Names.find(name);
    if (known != Names.end()) return known->second;
    if (!Open.insert(name).second) return {TOO_MUCH, 0};  // within its own replacement
    const char* environment = name.empty() ? nullptr : std::getenv(name.c_str());
    const log4cxx::LogString replacement = environment != nullptr && environment[0] != '\0'
                                               ? log4cxx::LogString(environment)
                                               : Values.getProperty(name);
    const Expansion result = replacement.empty() ? Expansion{} : Measure(replacement);
    Open.erase(name);
    Names.emplace(name, result);
    return result;
  }

  const log4cxx::helpers::Properties& Values;
  std::map<log4cxx::LogString, Expansion> Names;
  std::set<log4cxx::LogString> Open;
};

// Takes the file appenders that did not open their file off every logger; the reason
// of each, once, goes to `refusals`.
void Detach_Refused_File_Appenders(std::vector<KW_string>& refusals) {
  std::vector<log4cxx::LoggerPtr> loggers = log4cxx::LogManager::getCurrentLoggers();
  loggers.push_back(log4cxx::Logger::getRootLogger());
  std::set<const log4cxx::Appender*> reported;
  for (const log4cxx::LoggerPtr& logger : loggers) {
    if (!logger) continue;
    for (const log4cxx::AppenderPtr& appender : logger->getAllAppenders()) {
      const auto file = log4cxx::cast<log4cxx::KWFileAppender>(appender);
      if (!file) continue;
      const log4cxx::LogString refusal = file->Get_Refusal();
      if (refusal.empty()) continue;
      logger->removeAppender(appender);
      if (reported.insert(appender.get()).second) {
        refusals.push_back("The log file " + file->getFile() + " is not written: " + refusal);
      }
    }
  }
}

// The appender classes a properties file may name: the console, our file appender and
// the network and database appenders, whose waits are known. The logging library's other
// appenders that write files (rolling, daily) open them by name, blocking and following
// links. Empty when every class is known, else the first one that is not.
KW_string First_Unknown_Appender_Class(const log4cxx::helpers::Properties& properties) {
  static const char* const KNOWN[] = {"ConsoleAppender", "FileAppender", "KWSplunkAppender",
                                      "KWODBCAppender"};
  const KW_string prefix = "log4j.appender.";
  for (const log4cxx::LogString& key : properties.propertyNames()) {
    // "log4j.appender.NAME" gives NAME's class; longer keys are its options.
    if (key.compare(0, prefix.size(), prefix) != 0 ||
        key.find('.', prefix.size()) != log4cxx::LogString::npos) {
      continue;
    }
    KW_string value = properties.getProperty(key);
    const size_t first = value.find_first_not_of(" \t");
    const size_t last = value.find_last_not_of(" \t");
    value = first == KW_string::npos ? KW_string() : value.substr(first, last - first + 1);
    const size_t dot = value.rfind('.');
    const KW_string class_name = dot == KW_string::npos ? value : value.substr(dot + 1);
    bool known = false;
    for (const char* name : KNOWN) known = known || strcasecmp(class_name.c_str(), name) == 0;
    if (!known) return value;
  }
  return KW_string();
}

// The properties of a file's bytes, taken only when they load, their substitutions stay
// within LOG_PROPERTIES_EXPANDED_LIMIT and every appender class is known; else false,
// with the reason when the bytes loaded.
bool Load_Checked_Properties(const log4cxx::helpers::ByteList& bytes,
                             log4cxx::helpers::Properties& properties, KW_string& refusal) {
  try {
    properties.load(std::make_shared<log4cxx::helpers::ByteArrayInputStream>(bytes));
  } catch (const std::exception&) {
    return false;
  }
  Substitute_Logging_Variables(properties);
  if (!SubstitutionMeter(properties).Within_Limits()) {
    refusal = "their substitutions expand past " + std::to_string(LOG_PROPERTIES_EXPANDED_LIMIT) + " bytes";
    return false;
  }
  const KW_string unknown = First_Unknown_Appender_Class(properties);
  if (!unknown.empty()) {
    refusal = "they name the appender class " + unknown + ", whose files are opened by name";
    return false;
  }
  return true;
}

// log4cxx from the file; false (nothing configured) when it cannot be read or leaves no
// appender. Why a file that is there was not read, or a log file was not opened, goes
// to `refusals`.
bool Configure_From_File(const char* path, std::vector<KW_string>& refusals) {
  log4cxx::helpers::ByteList bytes;
  log4cxx::helpers::Properties properties;
  KW_string refusal;
  if (!Read_Properties_File(path, bytes, refusal) || !Load_Checked_Properties(bytes, properties, refusal)) {
    if (!refusal.empty()) {
      refusals.push_back(KW_string("The logging properties ") + path + " are not read: " +
                         refusal + "; the basic configuration is used");
    }
    return false;
  }
  try {
    log4cxx::LogManager::resetConfiguration();
    // wait: row Configure_From_File
    if (log4cxx::PropertyConfigurator::configure(properties) !=
        log4cxx::spi::ConfigurationStatus::Configured) {
      return false;
    }
    Detach_Refused_File_Appenders(refusals);
    return Has_Any_Appender();
  } catch (const std::exception&) {
    return false;
  }
}

// Each refusal of the configuration as one warning of the default logger, once the log
// is set up (stderr when that logger does not take warnings).
void Log_Refusals(KW::LogManagerClass& manager, const std::vector<KW_string>& refusals) {
  KW::KWLogger* logger = manager.Get_Thread_Logger_Set()->DefaultLog.Get();
  for (const KW_string& refusal : refusals) {
    if (logger != nullptr && logger->Is_Enabled(KW::KWLogger::LOG_LEVEL_WARN)) {
      KW_LOG_LOCATION(location);
      KW_string message(refusal);
      logger->Log(KW::KWLogger::LOG_LEVEL_WARN, message, location);
    } else {
      std::fprintf(stderr, "%s\n", refusal.c_str());
    }
  }
}

struct StandardLogger {
  const char* Name;
  KW::LoggerSlot KW::ThreadLoggerSet::*Slot;
  const char* Missing_Line;
};

constexpr StandardLogger STANDARD_LOGGERS[] = {
    {"KW.DefaultLog", &KW::ThreadLoggerSet::DefaultLog, "No Default log set up"},
    {"KW.TRACELog", &KW::ThreadLoggerSet::TRACELog, "No TraceLog log set up"},
    {"KW.DEBUGLog", &KW::ThreadLoggerSet::DEBUGLog, "No DebugLog log set up"},
    {"KW.INFOLog", &KW::ThreadLoggerSet::INFOLog, "No InfoLog log set up"},
    {"KW.ERRORLog", &KW::ThreadLoggerSet::ERRORLog, "No ErrorLog log set up"},
    {"KW.FATALLog", &KW::ThreadLoggerSet::FATALLog, "No FatalLog log set up"},
    {"PerfMetrics", &KW::ThreadLoggerSet::PerfMetrics, "No PerfMetrics log set up"},
    {"PerfValueMetrics", &KW::ThreadLoggerSet::PerfValueMetrics, "No PerfValueMetrics log set up"},
};

// After log4cxx is configured: the context's set gets the standard loggers, and the
// calling thread gets back the set it had (the first configuration of a named context
// makes that context's set the default instead).
void Fetch_Standard_Loggers(KW::LogManagerClass& manager, const KW_string& context) {
  KW::ThreadLoggerSet* restore = manager.Get_Thread_Logger_Set();
  manager.Set_Thread_Logger_Set(context);
  KW::ThreadLoggerSet* set = manager.Get_Thread_Logger_Set();
  for (const StandardLogger& standard : STANDARD_LOGGERS) {
    KW::KWLogger* logger = manager.Get_Logger(standard.Name);
    (set->*standard.Slot).Set(logger);
    if (logger == nullptr) std::printf("%s\n", standard.Missing_Line);
  }
  if (!manager.Is_Initialized() && set != manager.Get_Default_Set()) {
    manager.Make_Default_Set(set);
    restore = set;
  }
  manager.Restore_Thread_Logger_Set(restore);
}

// The calling thread's context stack.
ThreadLocalClass<std::deque<KW_string>> g_context_stack;

std::deque<KW_string>& Get_Thread_Context_Stack() { return *g_context_stack.Get(); }

// ---------------------------------------------------------------------------------
// Hooks

KW::ThreadLoggerSet* Get_Thread_Logger_Set_Hook() {
  return KW::LogManagerClass::Create_Instance()->Get_Thread_Logger_Set();
}

void Install_Thread_Logger_Set_Hook(KW::ThreadLoggerSet* logger_set) {
  if (KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance()) {
    manager->Install_Thread_Logger_Set(logger_set);
  }
}

void Flush_Log_Hook() { KW::LogManagerClass::Create_Instance()->Flush_Async_Logging(); }

void Platform_Notice_To_Log(const char* text) {
  // A notice raised while logging one goes to stderr instead of looping.
  thread_local bool inside = false;
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  KW::KWLogger* logger = nullptr;
  if (!inside && manager != nullptr && manager->Is_Initialized()) {
    inside = true;
    logger = manager->Get_Logger(PLATFORM_NOTICE_LOGGER);
    if (logger != nullptr && logger->Is_Enabled(KW::KWLogger::LOG_LEVEL_INFO)) {
      KW_LOG_LOCATION(location);
      KW_string message(text);
      logger->Log(KW::KWLogger::LOG_LEVEL_INFO, message, location);
    }
    inside = false;
  }
  if (logger == nullptr) std::fprintf(stderr, "%s\n", text);
}

// The logging thread that ended the process from one of its appenders.
std::atomic<LoggingThread*> g_exiting_logging_thread{nullptr};
std::atomic<LogExitHook> g_exit_hook{nullptr};
// Exit handlers between reading the manager and being done with it.
std::atomic<int32_t> g_exit_stops_running{0};
// Calls of LogManagerClass::Destroy_Instance under way.
std::atomic<int32_t> g_manager_destructions{0};

void Stop_Async_Logging_At_Exit() {
  g_exit_stops_running.fetch_add(1);
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  if (manager != nullptr) manager->Stop_Async_Logging_For_Exit();
  g_exit_stops_running.fetch_sub(1);
  // A destruction on another thread waited for this handler; it finishes before the
  // exit goes on to tear down what it uses.
  if (manager != nullptr) {
    // wait: own thread destroying the manager
    while (g_manager_destructions.load() != 0) Thread_Sleep(1);
  }
}

// The exit handler: writes what the logging thread has queued, closes logging for exit
// (log calls on any thread return at once from then on, and those inside are let
// finish) and takes the manager off the exit-time singleton list, so that it stays (its
// sets never null, its loggers valid) for threads still running until the process
// ends. Registered more than once (when the manager is built, once log4cxx is set up
// and when the logging thread starts), so that it runs before whatever of log4cxx was
// set up by then is torn down; a second run finds nothing to do.
void Begin_Logging_Exit() {
  Stop_Async_Logging_At_Exit();
  Close_Logging_For_Exit();
  Remove_From_Singleton_List(SingletonClass<KW::LogManagerClass>::Get_Holder());
}

void Register_Logging_Exit(std::once_flag& once) {
  std::call_once(once, [] { std::atexit(&Begin_Logging_Exit); });
}

std::once_flag g_exit_on_creation;
std::once_flag g_exit_after_set_up;
std::once_flag g_exit_after_async_start;

// The calling thread's MDC "LOG_CONTEXT"; nothing once exit has closed logging.
void Put_Context_Into_MDC(const KW_string& context) {
  const LogCallScope gate;
  if (gate.Is_Open()) log4cxx::MDC::put(LOG_CONTEXT_VARIABLE, context);
}

void Thread_Lock_Report_To_Debug_Output(const char* text) { Debug_Print_To_Log_File(text); }

// The level names in the enum converter (its answer is not needed: a name already
// registered is fine).
void Register_Log_Levels() {
  EnumConverterClass* converter = EnumConverterClass::Create_Instance();
  for (int32_t level = 0; level < KW::KWLogger::LOG_LEVEL_COUNT; ++level) {
    converter->Add_Enum(LOG_LEVEL_ENUM_NAME, Get_Log_Level_Name(level), uint32_t(level), false);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------
// LoggerSlot and ThreadLoggerSet

namespace KW {

void LoggerSlot::Set(KWLogger* logger) {
  if (logger != nullptr) logger->Add_Ref();
  KWLogger* old = Logger.exchange(logger, std::memory_order_acq_rel);
  if (old != nullptr) old->Release_Ref();
}

ThreadLoggerSet::ThreadLoggerSet(const KW_string& context_name)
    : Context_Name(context_name), Logger_Cache(LOGGER_CACHE_BUCKETS) {}

LoggerSlot* ThreadLoggerSet::Get_Slot(int32_t index) {
  LoggerSlot* const slots[LOGGER_SLOT_COUNT] = {
      &DefaultLog,      &TRACELog,        &DEBUGLog,         &INFOLog,         &ERRORLog,
      &FATALLog,        &PerfMetrics,     &PerfValueMetrics, &Unused_Slots[0], &Unused_Slots[1],
      &Unused_Slots[2], &Unused_Slots[3], &Unused_Slots[4],  &Unused_Slots[5], &Unused_Slots[6],
      &Unused_Slots[7], &Unused_Slots[8], &CategoryLog,
  };
  if (index < 0 || index >= LOGGER_SLOT_COUNT) return nullptr;
  return slots[index];
}

bool ThreadLoggerSet::Find_Cached_Logger(const NameRefClass& name, KWLogger*& logger) const {
  auto found = Logger_Cache.find(name);
  if (found == Logger_Cache.end()) return false;
  logger = found->second.Get();
  return true;
}

void ThreadLoggerSet::Cache_Logger(const NameRefClass& name, KWLogger* logger) {
  Logger_Cache.emplace(name, RefCountPtr<KWLogger>(logger));
}

// ---------------------------------------------------------------------------------
// LogManagerClass

LogManagerClass* LogManagerClass::Create_Instance() {
  return SingletonClass<LogManagerClass>::Create_Instance();
}

LogManagerClass* LogManagerClass::Get_Instance() {
  return SingletonClass<LogManagerClass>::Get_Instance();
}

void LogManagerClass::Destroy_Instance() {
  g_manager_destructions.fetch_add(1);
  SingletonClass<LogManagerClass>::Destroy_Instance();
  g_manager_destructions.fetch_sub(1);
}

CriticalSectionClass& LogManagerClass::Get_Logger_Creation_Lock() {
  static ImmortalObject<CriticalSectionClass> lock;
  return *lock;
}

LogManagerClass::LogManagerClass()
    : Empty_Context_Set(std::make_unique<ThreadLoggerSet>(KW_string())),
      Thread_Slot(TLS_OUT_OF_INDEXES) {
  // After the singleton list's own handler: runs before it.
  Register_Logging_Exit(g_exit_on_creation);
  Default_Set.store(Empty_Context_Set.get());
  Current_Default_Set.store(Empty_Context_Set.get());
}

LogManagerClass::~LogManagerClass() {
  {
    std::lock_guard<std::mutex> guard(Async_Control_Lock);
    Stop_Logging_Thread();
    // Still set only when the logging thread itself ends the process: its object stays.
    Logging_Thread.store(nullptr);
  }
  // An exit handler on another thread may hold this object: a logging thread ending the
  // process from an appender, which the stop above has given up on, is on its way into
  // the lock. It is left to finish.
  while (g_exit_stops_running.load() != 0) Thread_Sleep(1);
  const uint32_t slot = Thread_Slot.exchange(TLS_OUT_OF_INDEXES);
  if (slot != TLS_OUT_OF_INDEXES) Free_TLS_Slot(slot);
  Current_Default_Set.store(nullptr);
  Default_Set.store(nullptr);
}

bool LogManagerClass::Has_Thread_Slot() const { return Thread_Slot.load() != TLS_OUT_OF_INDEXES; }

void LogManagerClass::Allocate_Thread_Slot() {
  if (Has_Thread_Slot()) return;
  const uint32_t slot = Alloc_TLS_Slot();
  if (slot == TLS_OUT_OF_INDEXES) return;
  uint32_t expected = TLS_OUT_OF_INDEXES;
  if (!Thread_Slot.compare_exchange_strong(expected, slot)) Free_TLS_Slot(slot);
}

KWLogger* LogManagerClass::Get_Logger(const NameRefClass& name) {
  ThreadLoggerSet* set = Get_Thread_Logger_Set();
  KWLogger* logger = nullptr;
  if (set->Find_Cached_Logger(name, logger)) return logger;
  // log4cxx's repository is gone once exit has closed logging: nothing is created.
  const LogCallScope gate;
  if (!gate.Is_Open()) return nullptr;
  CriticalSectionLockClass guard(Get_Logger_Creation_Lock());
  if (set->Find_Cached_Logger(name, logger)) return logger;
  const KW_string full_name = set->Get_Context_Name() + name.Get_String();
  try {
    log4cxx::LoggerPtr found = log4cxx::Logger::getLogger(full_name);
    if (found && found != log4cxx::Logger::getRootLogger()) logger = new KWLogger(found);
  } catch (const std::exception&) {
    logger = nullptr;
  }
  set->Cache_Logger(name, logger);
  return logger;
}

KWLogger* LogManagerClass::Get_Logger(const char* name) {
  return Get_Logger(Make_Name_Ref_From_C_String(name));
}

KWLogger* LogManagerClass::Get_Category_Logger(const char* name) {
  KW_string full_name;
  {
    std::lock_guard<std::mutex> guard(Category_Lock);
    if (!Categories.empty()) full_name = Categories.back() + ".";
  }
  full_name += name != nullptr ? name : "";
  return Get_Logger(full_name.c_str());
}

void LogManagerClass::Push_Category(const char* category) {
  std::lock_guard<std::mutex> guard(Category_Lock);
  Categories.emplace_back(category != nullptr ? category : "");
}

void LogManagerClass::Pop_Category() {
  std::lock_guard<std::mutex> guard(Category_Lock);
  if (!Categories.empty()) Categories.pop_back();
}

ThreadLoggerSet* LogManagerClass::Get_Logger_Set(const KW_string& context) {
  if (context.empty()) return Default_Set.load();
  CriticalSectionLockClass guard(Sets_Lock);
  std::unique_ptr<ThreadLoggerSet>& set = Sets[context];
  if (!set) set = std::make_unique<ThreadLoggerSet>(context);
  return set.get();
}

ThreadLoggerSet* LogManagerClass::Get_Thread_Logger_Set() {
  const uint32_t slot = Thread_Slot.load();
  if (slot != TLS_OUT_OF_INDEXES) {
    if (auto* set = static_cast<ThreadLoggerSet*>(Get_TLS_Value(slot))) return set;
  }
  return Current_Default_Set.load();
}

void LogManagerClass::Set_Thread_Logger_Set(const KW_string& context) {
  Put_Context_Into_MDC(context);
  ThreadLoggerSet* set = Get_Logger_Set(context);
  const uint32_t slot = Thread_Slot.load();
  if (slot == TLS_OUT_OF_INDEXES) {
    Current_Default_Set.store(set);
  } else {
    Set_TLS_Value(slot, set);
  }
  ThreadLoggerSet* none = nullptr;
  Current_Default_Set.compare_exchange_strong(none, set);
}

void LogManagerClass::Install_Thread_Logger_Set(ThreadLoggerSet* logger_set) {
  const uint32_t slot = Thread_Slot.load();
  if (slot == TLS_OUT_OF_INDEXES) return;
  Set_TLS_Value(slot, logger_set);
  if (logger_set != nullptr) Put_Context_Into_MDC(logger_set->Get_Context_Name());
}

void LogManagerClass::Restore_Thread_Logger_Set(ThreadLoggerSet* logger_set) {
  if (logger_set == nullptr) return;
  Put_Context_Into_MDC(logger_set->Get_Context_Name());
  const uint32_t slot = Thread_Slot.load();
  if (slot == TLS_OUT_OF_INDEXES) {
    Current_Default_Set.store(logger_set);
    return;
  }
  Set_TLS_Value(slot, logger_set);
}

void LogManagerClass::Make_Default_Set(ThreadLoggerSet* logger_set) {
  Default_Set.store(logger_set);
  Current_Default_Set.store(logger_set);
}

void LogManagerClass::Start_Async_Logging(bool enable) {
  std::lock_guard<std::mutex> guard(Async_Control_Lock);
  if (!enable) {
    Stop_Logging_Thread();
    return;
  }
  // The exit would wait for a new thread to drain while the exiting one still holds the
  // appender it ends the process from.
  if (Logging_Thread.load() != nullptr || Exiting_Writer_Id.load() != 0) return;
  auto thread = std::make_unique<LoggingThread>();
  thread->Create_Queue();
  if (!thread->Start(THREAD_PRIORITY_INDEX_NORMAL)) return;
  // Known from Start on, before the thread runs anything that could log.
  Writer_Thread_Id.store(thread->Get_Thread_Id());
  Logging_Thread.store(thread.release());
  // Registered after log4cxx has been set up, so that it runs before log4cxx's own exit
  // clean-up: the queue is written while log4cxx still works.
  Register_Logging_Exit(g_exit_after_async_start);
}

void LogManagerClass::Stop_Async_Logging_For_Exit() {
  // The logging thread itself ending the process (from inside an appender, or from its
  // start-up before its body runs): it never returns to its loop. Logging_Thread is then
  // its own object or null.
  LoggingThread* exiting = nullptr;
  if (Get_Current_Thread_Id() == Writer_Thread_Id.load()) {
    exiting = LoggingThread::Get_Current();
    if (exiting == nullptr) exiting = Logging_Thread.load();
  }
  if (exiting != nullptr) {
    // Before the lock: a stop that holds it waits for this thread, and so may a flush
    // that such a stop waits for. Both return now, and no new thread starts.
    Exiting_Writer_Id.store(Get_Current_Thread_Id());
    exiting->Begin_Exit();
    if (LogExitHook hook = g_exit_hook.load()) hook();
  }
  std::lock_guard<std::mutex> guard(Async_Control_Lock);
  if (exiting == nullptr) {
    Stop_Logging_Thread();
    return;
  }
  // New calls log directly, what is still queued is counted lost and the queue is freed.
  // The thread object stays, as the thread is still running on it; a stop that gave up
  // on it has taken it out of Logging_Thread already.
  LoggingThread* expected = exiting;
  Logging_Thread.compare_exchange_strong(expected, nullptr);
  g_exiting_logging_thread.store(exiting);
  while (Async_Users.load() != 0) Yield_Thread();
  exiting->Drop_Queued_Events();
  exiting->Destroy_Queue();
}

int32_t LogManagerClass::Stop_Async_Logging() {
  if (!Is_Initialized()) return 0;
  std::lock_guard<std::mutex> guard(Async_Control_Lock);
  return Stop_Logging_Thread();
}

int32_t LogManagerClass::Stop_Logging_Thread() {
  LoggingThread* running = Logging_Thread.load();
  if (running == nullptr) return 0;
  // The thread cannot wait for itself (a stop or an exit from inside an appender): it is
  // left running.
  if (Get_Current_Thread_Id() == Writer_Thread_Id.load()) return running->Get_Lost_Event_Count();
  Draining_Thread_Id.store(Get_Current_Thread_Id());
  Draining.store(true);
  std::unique_ptr<LoggingThread> thread(Logging_Thread.exchange(nullptr));
  // New calls are turned away; calls that saw the thread finish their push.
  while (Async_Users.load() != 0) Yield_Thread();
  const bool stopped = thread->Stop();
  const int32_t unreported = thread->Get_Lost_Event_Count();
  if (stopped) {
    thread->Destroy_Queue();
  } else {
    // It is ending the process from an appender: its exit handler, waiting for this
    // lock, drops the queue; the object stays.
    g_exiting_logging_thread.store(thread.release());
  }
  Draining.store(false);
  return unreported;
}

void LogManagerClass::Wait_For_Drain() {
  if (!Draining.load()) return;
  const uint32_t self = Get_Current_Thread_Id();
  if (self == Draining_Thread_Id.load() || self == Writer_Thread_Id.load()) return;
  while (Draining.load()) Thread_Sleep(1);
}

template <typename Text>
bool LogManagerClass::Push_To_Logging_Thread(log4cxx::Logger* logger, int32_t level, Text& message,
                                             const LogLocation& location) {
  Async_Users.fetch_add(1);
  LoggingThread* thread = Logging_Thread.load();
  if (thread != nullptr) {
    thread->Push_Event(logger, level, message, location, Get_Log_Thread_Id());
  }
  Async_Users.fetch_sub(1);
  // wait: own thread draining the event queue
  if (thread == nullptr) Wait_For_Drain();
  return thread != nullptr;
}

bool LogManagerClass::Push_Async_Event(log4cxx::Logger* logger, int32_t level, KW_string& message,
                                       const LogLocation& location) {
  LogManagerClass* manager = Get_Instance();
  return manager != nullptr && manager->Push_To_Logging_Thread(logger, level, message, location);
}

bool LogManagerClass::Push_Async_Event(log4cxx::Logger* logger, int32_t level, KW_wstring& message,
                                       const LogLocation& location) {
  LogManagerClass* manager = Get_Instance();
  return manager != nullptr && manager->Push_To_Logging_Thread(logger, level, message, location);
}

int32_t LogManagerClass::Flush_Async_Logging() {
  Async_Users.fetch_add(1);
  LoggingThread* thread = Logging_Thread.load();
  const int32_t result = thread != nullptr ? thread->Flush() : 0;
  Async_Users.fetch_sub(1);
  return result;
}

int32_t LogManagerClass::Get_Async_Lost_Event_Count() {
  Async_Users.fetch_add(1);
  LoggingThread* thread = Logging_Thread.load();
  const int32_t result = thread != nullptr ? thread->Get_Lost_Event_Count() : 0;
  Async_Users.fetch_sub(1);
  return result;
}

// ---------------------------------------------------------------------------------
// LogCategoryStack

LogCategoryStack::LogCategoryStack(ThreadLoggerSet* logger_set)
    : Set(logger_set != nullptr ? logger_set
                                : LogManagerClass::Create_Instance()->Get_Thread_Logger_Set()) {}

void LogCategoryStack::Push(const char* category) {
  Categories.emplace_back(category != nullptr ? category : "");
  Update();
}

void LogCategoryStack::Pop() {
  if (!Categories.empty()) Categories.pop_back();
  Update();
}

void LogCategoryStack::Update() {
  LogManagerClass* manager = LogManagerClass::Create_Instance();
  const char* name = Categories.empty() ? "KW.DEBUGLog" : Categories.back().c_str();
  Set->CategoryLog.Set(manager->Get_Logger(name));
}

}  // namespace KW

// ---------------------------------------------------------------------------------
// Start-up

void Set_Log_Exit_Hook_For_Test(LogExitHook hook) { g_exit_hook.store(hook); }

void Connect_Logging_Hooks() {
  Install_Assert_Handler();
  Set_Assert_Log_Flush_Hook(&Flush_Log_Hook);
  Set_Get_Thread_Logger_Set_Hook(&Get_Thread_Logger_Set_Hook);
  Set_Install_Thread_Logger_Set_Hook(&Install_Thread_Logger_Set_Hook);
  Set_Platform_Notice_Hook(&Platform_Notice_To_Log);
  Set_Thread_Lock_Mutex_Report_Hook(&Thread_Lock_Report_To_Debug_Output);
}

void Init_Logging(const char* properties_path, const char* context) {
  KW::LogManagerClass* manager = KW::LogManagerClass::Create_Instance();
  Connect_Logging_Hooks();
  if (!manager->Is_Initialized()) {
    Register_Log_Levels();
    Register_Log_Appenders();
    manager->Allocate_Thread_Slot();
  }
  Configure_Logging(properties_path, context);
  manager->Set_Initialized();
  // What a write builds on first use is built now, and the exit handler registered
  // after it and after log4cxx's set-up: it runs before their teardown.
  Prepare_Log_Writes_For_Exit();
  Register_Logging_Exit(g_exit_after_set_up);
  // What the platform layer noticed before the log was open (a refused runtime folder,
  // a fallback from XDG_RUNTIME_DIR) goes to the log now.
  Replay_Early_Platform_Notices();
}

bool Check_Logging_Properties(const void* bytes, size_t size, KW_string& refusal) {
  refusal.clear();
  if (size > LOG_PROPERTIES_SIZE_LIMIT) {
    refusal = Too_Large_Reason();
    return false;
  }
  const auto* first = static_cast<const unsigned char*>(bytes);
  const log4cxx::helpers::ByteList list(first, first + size);
  log4cxx::helpers::Properties properties;
  return Load_Checked_Properties(list, properties, refusal);
}

void Configure_Logging(const char* properties_path, const char* context) {
  KW::LogManagerClass* manager = KW::LogManagerClass::Create_Instance();
  const KW_string context_name = context != nullptr ? context : "";
  const KW_string pid = std::to_string(getpid());
  Set_Logging_Variable(LOG_CONTEXT_VARIABLE, context_name);
  Set_Logging_Variable(LOG_PID_VARIABLE, pid);
  Set_Start_Up_Environment(LOG_CONTEXT_VARIABLE, context_name);
  Set_Start_Up_Environment(LOG_PID_VARIABLE, pid);
  if (properties_path == nullptr) {
    Configure_Basic();
    return;
  }
  std::vector<KW_string> refusals;
  if (!Configure_From_File(properties_path, refusals)) Configure_Basic();
  try {
    Fetch_Standard_Loggers(*manager, context_name);
  } catch (const std::exception&) {
    Configure_Logging(nullptr, context);
  }
  Log_Refusals(*manager, refusals);
}

bool Init_Logging_In_Program_Folder(const char* properties_file_name, const char* log_folder,
                                    const char* context) {
  KW_string folder;
  const bool found = Get_Program_Folder(folder);
  if (found) {
    const KW_string log_dir = Join_Path(
        folder.c_str(),
        To_System_Path(log_folder != nullptr ? log_folder : DEFAULT_LOG_FOLDER).c_str(), '/');
    Set_Logging_Variable(LOG_DIR_VARIABLE, log_dir);
    Set_Start_Up_Environment(LOG_DIR_VARIABLE, log_dir);
  }
  const KW_string path = Make_Program_Folder_Path(properties_file_name);
  Init_Logging(properties_file_name != nullptr ? path.c_str() : nullptr, context);
  return found;
}

KW_string Get_Logging_Variable(const char* name) {
  LoggingVariables& variables = Variables();
  std::lock_guard<std::mutex> guard(variables.Lock);
  auto found = variables.Values.find(name != nullptr ? name : "");
  return found != variables.Values.end() ? found->second : KW_string();
}

void Push_Log_Context(const char* name) {
  KW::LogManagerClass* manager = KW::LogManagerClass::Create_Instance();
  std::deque<KW_string>& stack = Get_Thread_Context_Stack();
  if (stack.empty()) stack.push_back(manager->Get_Thread_Logger_Set()->Get_Context_Name());
  stack.emplace_back(name != nullptr ? name : "");
  manager->Set_Thread_Logger_Set(stack.back());
}

KW_string Pop_Log_Context() {
  KW::LogManagerClass* manager = KW::LogManagerClass::Create_Instance();
  std::deque<KW_string>& stack = Get_Thread_Context_Stack();
  if (stack.empty()) return KW_string();
  KW_string removed = std::move(stack.back());
  stack.pop_back();
  manager->Set_Thread_Logger_Set(stack.empty() ? KW_string() : stack.back());
  return removed;
}

size_t Get_Log_Context_Depth() { return Get_Thread_Context_Stack().size(); }
