// The asynchronous logging thread ("Async Logging Thread").
//
// While it runs, KW::KWLogger::Log does not write on the caller's thread: Push_Event
// moves the message into a LogEventRecord stamped with the caller's thread id and the
// time of the call and pushes it, without waiting, onto a bounded oneTBB queue of
// LogQueueCapacity events. The thread pops the events in order and writes each through
// log4cxx as a forced event that keeps the caller's thread id and time
// (Write_Forced_Log_Event, KWDebug/Logger.h). Events of one producing thread keep
// their order.
//
// A full queue never blocks a caller: the event is dropped and counted. The thread
// reports the count as a FATAL line "LoggingThread -- %d events lost!\n" through the
// logger of the event it wrote just before, once written events show it; a count still
// unreported when the thread stops is reported the same way at the end.
//
// Stop queues an end marker behind every event already queued and waits until the
// thread has written them all and left: no queued event is lost, and a thread waiting
// on an empty queue is woken. Producers must have stopped pushing (the log manager
// guarantees it) before Stop is called. The destructor stops a running thread. A thread
// that ends the process from an appender (Begin_Exit) never comes back to its loop:
// Stop then gives up on it and leaves it running, and its object must stay.
//
// Flush waits until the events queued before the call are written or the thread is
// idle; a thread started but not yet in its body is waited for. It returns at once on
// the logging thread itself (a fatal assert raised while writing must not wait for its
// own thread), when the thread was not started or has ended, and as soon as the thread
// ends the process (Begin_Exit): an exit from an appender never waits for a flush.
//
// Thread safety: Push_Event and Flush may run on any thread at once; Create_Queue,
// Destroy_Queue, Start, Stop and destruction belong to the owner (the log manager).
#pragma once

#include <oneapi/tbb/concurrent_queue.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "KWCore/WorkerThread.h"
#include "KWDebug/Logger.h"
#include "platform/Types.h"

namespace log4cxx {
class Logger;
}

inline constexpr int32_t DEFAULT_LOG_QUEUE_CAPACITY = 8192;
inline constexpr char LOGGING_THREAD_NAME[] = "Async Logging Thread";

// Test hook: called on a flushing thread once its flush waits for the logging thread.
using LogFlushWaitHook = void (*)();
void Set_Log_Flush_Wait_Hook_For_Test(LogFlushWaitHook hook);
// Test hook: called on a stopping thread once the end marker is queued and the stop
// waits for the logging thread.
using LogStopWaitHook = void (*)();
void Set_Log_Stop_Wait_Hook_For_Test(LogStopWaitHook hook);

// Capacity in events of queues created from now on; at least 1.
void Set_Log_Queue_Capacity(int32_t capacity);
int32_t Get_Log_Queue_Capacity();

// One queued event. Moving a record moves its texts and copies the rest.
struct LogEventRecord {
  const char* Function_Name = nullptr;  // the call site's static texts
  const char* File_Name = nullptr;
  int32_t Line = 0;
  KW_string Message;
  KW_wstring Wide_Message;
  int64_t Time_Stamp = 0;             // microseconds since 1970
  log4cxx::Logger* Logger = nullptr;  // not counted: log4cxx keeps its loggers
  uint32_t Thread_Id = 0;
  int32_t Level = 0;
  uint8_t Wide = 0;           // 1: Wide_Message is the message
  bool End_Of_Queue = false;  // Stop's marker, never written

  LogEventRecord() = default;
  LogEventRecord(LogEventRecord&&) noexcept = default;
  LogEventRecord& operator=(LogEventRecord&&) noexcept = default;
  LogEventRecord(const LogEventRecord&) = delete;
  LogEventRecord& operator=(const LogEventRecord&) = delete;
};

class LoggingThread : public EventWorkerThreadClass {
 public:
  LoggingThread();
  ~LoggingThread() override;

  // Creates the queue with the current capacity (a queue already there is replaced).
  void Create_Queue();
  // Destroys the queue; events still in it are discarded.
  void Destroy_Queue();
  bool Has_Queue() const { return Queue != nullptr; }

  // The message is moved into the event (left empty). Without a queue: a fatal assert.
  void Push_Event(log4cxx::Logger* logger, int32_t level, KW_string& message,
                  const LogLocation& location, uint32_t thread_id);
  void Push_Event(log4cxx::Logger* logger, int32_t level, KW_wstring& message,
                  const LogLocation& location, uint32_t thread_id);

  // Writes one event (nothing without a logger).
  static void Write_Event(const LogEventRecord& record);

  // See above: the negative queue size that ended the wait, or 0.
  int32_t Flush();
  // The logging thread is ending the process from inside an appender: flushes and
  // stops, waiting or to come, return at once.
  void Begin_Exit() { Exiting.store(true); }
  bool Is_Exiting() const { return Exiting.load(); }
  // The object whose body runs on the calling thread; null on any other thread.
  static LoggingThread* Get_Current();

  // Started with Start (the owner creates the queue first).
  // Drains the queue and ends the thread (see above). Nothing when it does not run.
  // False when the thread is ending the process: it is left running, with its queue.
  bool Stop();

  int32_t Get_Lost_Event_Count() const { return Lost_Events.load(); }
  // Pops and drops every queued event, counting each as lost; safe beside producers.
  int32_t Drop_Queued_Events();
  int32_t Get_Pending_Flush_Count() const { return Pending_Flushes.load(); }
  // Events in the queue; negative while the thread waits on an empty queue.
  int32_t Get_Queue_Size() const;
  bool Is_Writing() const { return Body_Running.load(); }

 protected:
  void Thread_Function_Impl() override;

 private:
  // False (after a fatal assert) when there is no queue.
  bool Check_Queue() const;
  void Push(LogEventRecord&& record);
  // The lost-events report through the record's logger, reusing the record.
  void Report_Lost_Events(LogEventRecord& record, int32_t lost);

  // Pages come from the standard allocator, not oneTBB's pools: the events a process
  // still holds when it exits stay visible to leak checks.
  using EventQueue =
      tbb::concurrent_bounded_queue<LogEventRecord, std::allocator<LogEventRecord>>;
  std::unique_ptr<EventQueue> Queue;
  std::atomic<int32_t> Lost_Events{0};
  std::atomic<int32_t> Pending_Flushes{0};
  std::atomic<bool> Body_Running{false};
  std::atomic<bool> Body_Ended{false};  // the body has returned since the last Start
  std::atomic<bool> Exiting{false};
  std::atomic<uint32_t> Body_Thread_Id{0};
};
