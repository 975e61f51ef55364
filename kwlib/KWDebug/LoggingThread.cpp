#include "KWDebug/LoggingThread.h"

#include <algorithm>
#include <utility>

#include "KWCore/Assert.h"
#include "KWCore/KWTime.h"
#include "KWCore/StringConvert.h"
#include "platform/Format.h"
#include "platform/Threads.h"

namespace {

std::atomic<int32_t> g_log_queue_capacity{DEFAULT_LOG_QUEUE_CAPACITY};
std::atomic<LogFlushWaitHook> g_flush_wait_hook{nullptr};
std::atomic<LogStopWaitHook> g_stop_wait_hook{nullptr};
thread_local LoggingThread* t_current_body = nullptr;

constexpr size_t LOST_EVENTS_TEXT_SIZE = 128;
constexpr char LOST_EVENTS_FUNCTION[] = "void __thiscall LoggingThread::Thread_Function_Impl(void)";

int32_t Non_Negative(std::ptrdiff_t size) { return size < 0 ? 0 : int32_t(size); }

// The event fields of a message; the text itself is left to the caller.
void Fill_Record(LogEventRecord& record, log4cxx::Logger* logger, int32_t level,
                 const LogLocation& location, uint32_t thread_id) {
  record.Function_Name = location.Function_Name;
  record.File_Name = location.File_Name;
  record.Line = location.Line;
  Get_Unix_Time_Microseconds(&record.Time_Stamp);
  record.Logger = logger;
  record.Thread_Id = thread_id;
  record.Level = level;
}

}  // namespace

void Set_Log_Queue_Capacity(int32_t capacity) {
  g_log_queue_capacity.store(std::max(capacity, 1), std::memory_order_relaxed);
}

int32_t Get_Log_Queue_Capacity() { return g_log_queue_capacity.load(std::memory_order_relaxed); }

void Set_Log_Flush_Wait_Hook_For_Test(LogFlushWaitHook hook) { g_flush_wait_hook.store(hook); }

void Set_Log_Stop_Wait_Hook_For_Test(LogStopWaitHook hook) { g_stop_wait_hook.store(hook); }

LoggingThread* LoggingThread::Get_Current() { return t_current_body; }

LoggingThread::LoggingThread()
    : EventWorkerThreadClass(LOGGING_THREAD_NAME, true, nullptr, nullptr) {}

LoggingThread::~LoggingThread() {
  Stop();
  // Stop returns once the loop has finished; the thread still calls After_Run.
  // wait: own thread (its appenders' waits are in Waits)
  Wait_For_Exit();
  Destroy_Queue();
}

void LoggingThread::Create_Queue() {
  auto queue = std::make_unique<EventQueue>();
  queue->set_capacity(Get_Log_Queue_Capacity());
  Queue = std::move(queue);
}

void LoggingThread::Destroy_Queue() { Queue.reset(); }

int32_t LoggingThread::Drop_Queued_Events() {
  if (Queue == nullptr) return 0;
  LogEventRecord record;
  int32_t dropped = 0;
  while (Queue->try_pop(record)) ++dropped;
  Lost_Events.fetch_add(dropped);
  return dropped;
}

void LoggingThread::Push(LogEventRecord&& record) {
  if (!Queue->try_push(std::move(record))) Lost_Events.fetch_add(1);
}

bool LoggingThread::Check_Queue() const {
  if (Queue != nullptr) return true;
  KW_ASSERT_EX(false, "LogEvents != NULL", THREADING_FACILITY, nullptr, true);
  return false;
}

void LoggingThread::Push_Event(log4cxx::Logger* logger, int32_t level, KW_string& message,
                               const LogLocation& location, uint32_t thread_id) {
  if (!Check_Queue()) return;
  LogEventRecord record;
  Fill_Record(record, logger, level, location, thread_id);
  record.Wide = 0;
  record.Message.swap(message);
  Push(std::move(record));
}

void LoggingThread::Push_Event(log4cxx::Logger* logger, int32_t level, KW_wstring& message,
                               const LogLocation& location, uint32_t thread_id) {
  if (!Check_Queue()) return;
  LogEventRecord record;
  Fill_Record(record, logger, level, location, thread_id);
  record.Wide = 1;
  record.Wide_Message.swap(message);
  Push(std::move(record));
}

void LoggingThread::Write_Event(const LogEventRecord& record) {
  if (record.Logger == nullptr) return;
  const LogLocation location{record.Function_Name, record.File_Name, record.Line};
  if (record.Wide != 0) {
    KW_string narrow;
    Wide_To_UTF8(narrow, record.Wide_Message);
    Write_Forced_Log_Event(*record.Logger, record.Level, narrow, location, record.Thread_Id,
                           record.Time_Stamp);
    return;
  }
  Write_Forced_Log_Event(*record.Logger, record.Level, record.Message, location, record.Thread_Id,
                         record.Time_Stamp);
}

void LoggingThread::Report_Lost_Events(LogEventRecord& record, int32_t lost) {
  char text[LOST_EVENTS_TEXT_SIZE];
  Format_String(text, sizeof text, "LoggingThread -- %d events lost!\n", lost);
  record.Level = KW::KWLogger::LOG_LEVEL_FATAL;
  record.Wide = 0;
  record.Thread_Id = Get_Current_Thread_Id();
  record.Function_Name = LOST_EVENTS_FUNCTION;
  record.File_Name = __FILE__;
  record.Line = __LINE__;
  record.Message = text;
  Write_Event(record);
}

void LoggingThread::Thread_Function_Impl() {
  if (!Check_Queue()) {
    Body_Ended.store(true);
    return;
  }
  Body_Thread_Id.store(Get_Current_Thread_Id());
  t_current_body = this;
  Body_Running.store(true);
  int32_t flush_countdown = 0;
  int32_t lost_countdown = 0;
  // The latest written event's logger and time carry a report made at the end.
  LogEventRecord last;
  LogEventRecord record;
  for (;;) {
    Queue->pop(record);
    if (record.End_Of_Queue) break;
    // The countdown covers this event and every one queued behind it.
    if (flush_countdown == 0 && Pending_Flushes.load() != 0) {
      flush_countdown = Non_Negative(Queue->size()) + 1;
    }
    Write_Event(record);
    last.Logger = record.Logger;
    last.Time_Stamp = record.Time_Stamp;
    bool check_lost = true;
    if (lost_countdown > 1) {
      --lost_countdown;
      check_lost = false;
    } else {
      lost_countdown = 0;
    }
    if (check_lost) {
      const int32_t lost = Lost_Events.exchange(0);
      if (lost != 0) {
        lost_countdown = Non_Negative(Queue->size());
        Report_Lost_Events(record, lost);
      }
    }
    if (flush_countdown != 0 && --flush_countdown == 0) Pending_Flushes.fetch_sub(1);
  }
  // Drops not yet reported when the thread stops.
  if (last.Logger != nullptr) {
    const int32_t lost = Lost_Events.exchange(0);
    if (lost != 0) Report_Lost_Events(last, lost);
  }
  t_current_body = nullptr;
  Body_Running.store(false);
  Body_Ended.store(true);
}

int32_t LoggingThread::Flush() {
  if (Queue == nullptr || Exiting.load()) return 0;
  if (Get_Current_Thread_Id() == Body_Thread_Id.load()) return 0;
  // Not started, or the body has returned: nothing will write what is queued. A thread
  // started but not yet in its body will write it, so the flush waits for it.
  if (Get_Thread_Id() == 0 || Body_Ended.load()) return 0;
  Pending_Flushes.fetch_add(1);
  if (LogFlushWaitHook hook = g_flush_wait_hook.load()) hook();
  for (;;) {
    const std::ptrdiff_t size = Queue->size();
    if (size < 0) return int32_t(size);
    if (Pending_Flushes.load() == 0) return 0;
    if (Body_Ended.load() || Exiting.load()) return 0;
    Thread_Sleep(1);
  }
}

int32_t LoggingThread::Get_Queue_Size() const {
  return Queue != nullptr ? int32_t(Queue->size()) : 0;
}

bool LoggingThread::Stop() {
  if (Queue != nullptr && Is_Thread_Running()) {
    // Behind every queued event; a full queue makes room as the thread writes. A thread
    // ending the process never will, nor reach the marker: the stop gives up on it.
    LogEventRecord marker;
    marker.End_Of_Queue = true;
    while (!Queue->try_push(std::move(marker))) {
      if (Exiting.load()) return false;
      if (Is_Finished() || !Is_Thread_Running()) break;
      Thread_Sleep(1);
    }
    if (LogStopWaitHook hook = g_stop_wait_hook.load()) hook();
    // The worker's own stop request would keep a body that has not begun yet from
    // running at all, so the body is left to reach the marker first.
    while (!Is_Finished() && Is_Thread_Running()) {
      if (Exiting.load()) return false;
      Thread_Sleep(1);
    }
  }
  EventWorkerThreadClass::Stop();
  // A later Start runs the body again.
  Body_Ended.store(false);
  return true;
}
