// Worker threads and the thread task pool.
//
// WorkerThreadClass: a thread whose body is three virtual steps, Before_Run, Run and
// After_Run, run in that order on the new thread after it has seeded rand(), set the
// floating-point mode and taken over its creator's logger set and metric context
// (captured by the constructor). Start does not wait for the thread to begin, but the
// steps start only after Start has finished with the object. A step may delete its own
// object (After_Run of a fire-and-forget worker): nothing touches the object after
// After_Run returns.
// - Close_Handle drops the object's handle and id. The object itself keeps a hold on
//   a thread that still runs, so that its destructor can wait for it: the destructor
//   of an object whose thread may still run waits without limit, reporting every 10 s
//   (it returns at once when it runs on that very thread). That wait only keeps the
//   memory alive: it runs after the derived part and its virtual table are gone, while
//   the thread still calls After_Run through them. A derived class whose thread may
//   still run stops it and waits for it (Wait_For_Exit) in its own destructor.
//
// EventWorkerThreadClass: Run loops over one unit of work (Thread_Function_Impl): wait
// for the wake event (when there is one) with the timeout, reset it, leave when stop
// is set, do the unit, signal the done event (when there is one); once only with
// single pass. It owns both events. Stop asks the loop to end (single pass and stop),
// wakes it every 2 ms and waits until the loop has finished or the thread has exited;
// nothing is ended by force, so a unit of work that never returns keeps Stop waiting.
// Called from the worker's own unit of work, Stop asks the loop to end after that unit
// and returns at once (the thread cannot wait for itself). A unit may destroy its own
// worker: the loop ends after it and the thread touches the object no more (no
// After_Run).
// A Start after a Stop runs the worker again as the first Start did.
// The destructor also asks the loop to stop and waits for the thread before it closes
// the events.
//
// ThreadTaskPoolClass: splits a TaskSetClass's items [0, count) between the calling
// thread and n-1 pool threads ("ThreadTaskPool%d", started above normal priority).
// Ranges come from one counter under the task lock, so every item is done exactly
// once; a range is max((count - next) / (pool threads + 1) / 2, grain, 1) items.
// Do_Task_Set returns when every item has been done. Calls made from inside an item
// (on any thread, of any pool) run the inner set entirely on that thread; top-level
// calls from different threads are serialised. Create_Threads and Destroy_Threads
// called from inside an item (of any pool) would wait for the running set that holds
// the pool: they are refused with a non-fatal assert and do nothing. Destroy_Threads
// (and the destructor) join every pool thread before destroying it.
//
// Thread safety: a worker object is started, stopped and destroyed by its owner. The
// pool's Do_Task_Set may be called from any thread; its transaction records are
// guarded by their own lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "KWCore/NameTable.h"
#include "KWCore/Thread.h"
#include "platform/CriticalSection.h"
#include "platform/Handles.h"

class WorkerThreadClass {
 public:
  static constexpr int32_t NAME_SIZE = 64;

  explicit WorkerThreadClass(const char* name);
  virtual ~WorkerThreadClass();
  WorkerThreadClass(const WorkerThreadClass&) = delete;
  WorkerThreadClass& operator=(const WorkerThreadClass&) = delete;

  // Starts the thread at priority index 0..6 (THREAD_PRIORITY_INDEX_*); the second
  // argument is not read. False when the thread cannot be created or the object's
  // previous thread still runs (one past its Run is waited for instead).
  bool Start(int32_t priority_index, uint32_t unused = 0);
  void Close_Handle();

  virtual void Before_Run() {}
  virtual void Run() = 0;
  virtual void After_Run() {}
  virtual bool Check() { return true; }

  const char* Get_Name() const { return Name; }
  KWHandle Get_Thread_Handle() const { return Thread_Handle; }
  uint32_t Get_Thread_Id() const { return Thread_Id.load(std::memory_order_acquire); }
  KW::ThreadLoggerSet* Get_Logger_Set() const { return Logger_Set; }
  const NameRefClass& Get_Metric_Context_Name() const { return Metric_Context_Name; }

  // Whether the object's latest thread is still inside its routine.
  bool Is_Thread_Running() const;
  // Waits without limit for the latest thread to return (reporting every 10 s).
  void Wait_For_Exit();

 protected:
  // Called by Start on the starting thread, once the object's previous thread has
  // ended and before the new one is created: a derived class makes its state that of a
  // first start again.
  virtual void Before_Start() {}
  // Whether the latest thread has returned from Run (only After_Run may be left), so
  // that Start waits for it rather than turning down; a derived class that knows says so.
  virtual bool Is_Past_Run() const { return false; }
  // On the object's own thread, inside Run: the flag its destruction from a step raises
  // (a Run loop keeps it and touches nothing once it is raised).
  bool* Get_Destroyed_Flag() const { return Destroyed_Flag; }

 private:
  static uint32_t Worker_Thread_Proc(void* argument);

  KWHandle Thread_Handle = nullptr;
  std::atomic<uint32_t> Thread_Id{0};
  char Name[NAME_SIZE] = {};
  KW::ThreadLoggerSet* Logger_Set;
  NameRefClass Metric_Context_Name;
  // The object's own hold on its latest thread, kept after Close_Handle while the
  // thread runs.
  KWHandle Join_Handle = nullptr;
  // Held by Start; the new thread takes it once before Before_Run.
  std::mutex Start_Lock;
  // Set by the running thread to a flag on its own stack, which a destruction on that
  // thread (from inside a step) raises: the routine then touches the object no more.
  // Written and read on that thread only.
  bool* Destroyed_Flag = nullptr;
};

class EventWorkerThreadClass : public WorkerThreadClass {
 public:
  // Takes ownership of both events; either may be null.
  EventWorkerThreadClass(const char* name, bool single_pass, KWHandle wake_event,
                         KWHandle done_event);
  ~EventWorkerThreadClass() override;
  // Start after a Stop (or after the loop ended) runs the worker as the first start
  // did: single pass as constructed, the stop request cleared, not finished, and the
  // wake event reset when a stop had signalled it. A Start at once after Stop returns
  // waits for the previous thread's After_Run; false while that thread is still in its
  // loop.

  void Run() override;
  void Stop();
  // False without a done event; otherwise resets the done event and waits for it.
  bool Wait_Done(uint32_t milliseconds);

  // Milliseconds the loop waits for the wake event; the low 32 bits are used, so the
  // default -1 waits without limit.
  void Set_Timeout(uint64_t milliseconds) { Timeout.store(milliseconds); }
  uint64_t Get_Timeout() const { return Timeout.load(); }
  bool Is_Busy() const { return Busy.load(); }
  bool Is_Finished() const { return Finished.load(); }
  bool Is_Stop_Requested() const { return Stop_Requested.load(); }
  KWHandle Get_Wake_Event() const { return Wake_Event; }
  KWHandle Get_Done_Event() const { return Done_Event; }

 protected:
  // One unit of work.
  virtual void Thread_Function_Impl() = 0;
  void Before_Start() override;
  bool Is_Past_Run() const override { return Finished.load(); }

 private:
  void Request_Stop();

  KWHandle Wake_Event;
  KWHandle Done_Event;
  std::atomic<uint64_t> Timeout{~uint64_t(0)};
  std::atomic<bool> Busy{false};
  std::atomic<bool> Single_Pass;
  std::atomic<bool> Stop_Requested{false};
  std::atomic<bool> Finished{false};
  // Single_Pass as constructed, for a Start after a Stop.
  const bool Initial_Single_Pass;
};

// A set of work items [0, Get_Count()).
class TaskSetClass {
 public:
  virtual int32_t Get_Count() = 0;
  // The smallest number of items handed out at once.
  virtual int32_t Get_Grain() = 0;
  virtual void Do_Item(int32_t index) = 0;

 protected:
  ~TaskSetClass() = default;
};

enum ThreadPoolTransactionType : int32_t {
  THREAD_POOL_UNKNOWN = 0,
  THREAD_POOL_START_DO_TASK_SET = 1,
  THREAD_POOL_END_DO_TASK_SET = 2,
  THREAD_POOL_THREAD_START_TASK_SET = 3,
  THREAD_POOL_THREAD_END_TASK_SET = 4,
  THREAD_POOL_MAIN_THREAD_START_TASK_SET = 5,
  THREAD_POOL_MAIN_THREAD_END_TASK_SET = 6,
  THREAD_POOL_MAIN_THREAD_START_TASK_SET_RECURSIVE = 7,
  THREAD_POOL_MAIN_THREAD_END_TASK_SET_RECURSIVE = 8,
  THREAD_POOL_START_THREAD_FUNCTION = 9,
  THREAD_POOL_TRANSACTION_TYPE_COUNT = 10,
};

// One diagnostic record. The set pointer is only compared, never stored anywhere.
struct ThreadPoolTransaction {
  int32_t Type = THREAD_POOL_UNKNOWN;
  int32_t Range_Start = 0;
  int32_t Range_End = 0;
  int32_t Item_Count = 0;
  const TaskSetClass* Task_Set = nullptr;
  uint32_t Thread_Id = 0;
};

class ThreadTaskPoolClass;

class ThreadTaskPoolThreadClass : public WorkerThreadClass {
 public:
  // The events belong to the pool.
  ThreadTaskPoolThreadClass(const char* name, ThreadTaskPoolClass* pool, KWHandle done_event,
                            KWHandle wake_event);
  void Run() override;

 private:
  ThreadTaskPoolClass* Pool;
  KWHandle Done_Event;
  KWHandle Wake_Event;
  int32_t Range_Start = 0;
  int32_t Range_End = 0;
};

class ThreadTaskPoolClass {
 public:
  static constexpr const char* TRANSACTION_FILE_NAME = "_ThreadPool.txt";

  ThreadTaskPoolClass() = default;
  ~ThreadTaskPoolClass();
  ThreadTaskPoolClass(const ThreadTaskPoolClass&) = delete;
  ThreadTaskPoolClass& operator=(const ThreadTaskPoolClass&) = delete;

  // thread_count counts the caller: below 2 the pool has no threads. Nothing when the
  // pool was created already.
  void Create_Threads(int32_t thread_count);
  void Destroy_Threads();
  void Do_Task_Set(TaskSetClass* set);
  // The next range of the current set and the set; null when there is none or the pool
  // is shutting down (reported through shutting_down).
  TaskSetClass* Get_Next_Range(int32_t* start, int32_t* end, bool* shutting_down);

  void Add_Transaction(const ThreadPoolTransaction& record);
  void Clear_Transactions();
  // Writes the records to TRANSACTION_FILE_NAME; only while debug tracing is on.
  void Dump_Transactions();
  std::vector<ThreadPoolTransaction> Get_Transactions();

  bool Is_Created() const { return Created.load(); }
  int32_t Get_Pool_Thread_Count() const { return Pool_Thread_Count.load(); }
  int32_t Get_Nesting() const { return Nesting.load(); }

  // max(remaining / (pool_threads + 1) / 2, grain, 1).
  static int32_t Get_Chunk_Size(int32_t remaining, int32_t pool_threads, int32_t grain);
  // The record's type name; "Unknown" for a value outside the table.
  static const char* Get_Transaction_Type_Name(int32_t type);
  // The dump line of one record, "%3d ID=%d %25s start=%d,end=%d; count = %d\n"; the
  // Format_String result.
  static int Format_Transaction(char* buffer, size_t size, int32_t index,
                                const ThreadPoolTransaction& record);

 private:
  friend class ThreadTaskPoolThreadClass;

  void Record(int32_t type, int32_t start, int32_t end, int32_t count, const TaskSetClass* set);
  void Run_Nested(TaskSetClass* set, int32_t count);
  void Add_Pool_Thread(int32_t index);
  bool Has_Threads() const { return Pool_Thread_Count.load() > 0; }
  void Enter_Task_Lock();
  void Leave_Task_Lock();

  TaskSetClass* Current_Task_Set = nullptr;
  int32_t Current_Count = 0;
  int32_t Current_Grain = 0;
  std::vector<KWHandle> Wake_Events;
  std::vector<KWHandle> Done_Events;
  std::atomic<int32_t> Nesting{0};
  CriticalSectionClass Task_Lock;
  int32_t Next_Index = 0;
  std::vector<std::unique_ptr<ThreadTaskPoolThreadClass>> Threads;
  std::atomic<int32_t> Pool_Thread_Count{0};
  bool Idle = true;
  std::atomic<bool> Shutting_Down{false};
  std::atomic<bool> Created{false};
  std::vector<ThreadPoolTransaction> Transactions;
  CriticalSectionClass Transaction_Lock;
  // Serialises top-level task sets with each other and with creating and destroying
  // the threads.
  std::mutex Top_Level_Lock;
};
