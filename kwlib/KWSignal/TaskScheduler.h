// TaskScheduler: runs ScheduledTaskClass objects at a time of the library clock, in
// order of time and then of scheduling (task count).
//
// Work due within MAX_PRIORITY_CACHE granularity steps of the cache position sits in a
// ring of 350 bucket lists (one per step, time / granularity modulo 350), so that
// scheduling and running it are list operations; later work, and all work in
// queue-only mode, goes to SchedulerPriorityQueue, a 1-based min-heap. A bucket task's
// heap index is 0x80000000 + bucket, a heap task's its heap position, -1 when not
// scheduled. Lists and the heap each hold one reference per task.
//
// Service(now) walks the buckets between the last pass and now (all 350 after a gap of
// 350 steps or more), running heap tasks that come before each bucket's head first,
// then the heap tasks due by now, then the tasks scheduled for now during the pass.
// Tasks run with the caller's `now`. A task may destroy its scheduler while it runs:
// the pass (and any pass it runs inside) then ends at once, running nothing more and
// touching nothing of the scheduler. A task may likewise Reset, Reset_Time or Load its
// scheduler: the pass (and any pass it runs inside) then ends once the task returns,
// running nothing more of the old state and leaving the last service time, cache
// position and depth (0) as the reset or load made them, so the next Service is an
// outermost pass from there. A pass a task runs inside another (Service on its own
// scheduler) runs nothing due after its own `now`. A task scheduled for the past
// outside a pass, or by itself (also once it has run another inside its run:
// Service_Task or a nested pass), runs one step after the last pass; one scheduled for
// the past by another task during a pass runs in that pass.
//
// Save writes the scheduler and every saveable task whose class has a factory
// (ScheduledTask.h); a task without one cannot be loaded, so it is left out with one
// non-fatal assert per key and the save still succeeds. Load rebuilds the scheduler
// from such a file and fails cleanly (false, the scheduler Reset) on data it could not
// have written: a cache count other than 350, a bucket number of 350 or more, a task
// before its bucket, a key no factory serves, task data without a task, granularity 0,
// more than MAX_SCHEDULER_LOADED_TASKS tasks (heap and buckets together).
// A failed load closes the chunks it opened: the reader is left at the depth it found.
//
// Loaded tasks register their saved keys. From a Load until its fixups run (or
// SaveLoadClass::Reset), every task the scheduler frees (a failed load's Reset, a
// second Load, which starts over, a Reset, the scheduler's destruction, a pass that runs
// it and does not schedule it again, Unschedule_Task, a posted task it does not take)
// first has its keys withdrawn (SaveLoadClass::Unregister_Pointer): a holder asking for
// it gets null, as for an unknown key. A task someone else still holds keeps its keys.
//
// Suspend switch: while Is_Scheduling_Suspended, tasks are neither scheduled nor
// unscheduled (and signals are neither sent nor rewired). Process-wide, atomic.
//
// Thread safety: none inside, but for Post_Task; a scheduler and its tasks are used by
// one thread at a time. Post_Task may be called from any thread: it hands a task over
// through a locked list that the scheduler's own Service takes in.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWCore/MultiLinkedList.h"
#include "KWCore/RefCount.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/SaveOptions.h"
#include "KWSignal/ScheduledTask.h"

inline constexpr uint32_t MAX_PRIORITY_CACHE = 350;
// Tasks one scheduler load makes, in all: each creation chunk makes one, and a few bytes
// of a deflated save hold many chunks. A load past it fails.
inline constexpr uint32_t MAX_SCHEDULER_LOADED_TASKS = 65536;

bool Is_Scheduling_Suspended();
void Set_Scheduling_Suspended(bool suspended);

// Learns that a scheduler is gone. ~TaskScheduler calls Scheduler_Destroyed of every
// watcher still registered for it (on the destroying thread, which owns the scheduler's
// users too), taking each out of the registry just before its call: a watcher that
// leaves meanwhile (destroyed by an earlier one's call) is not called, and one that
// registers meanwhile is. A watcher leaves before it is destroyed.
class TaskSchedulerWatcher {
 public:
  virtual void Scheduler_Destroyed(TaskScheduler* scheduler) = 0;

 protected:
  ~TaskSchedulerWatcher() = default;
};

void Watch_Scheduler(const TaskScheduler* scheduler, TaskSchedulerWatcher* watcher);
// Removes one registration of the pair; nothing when there is none.
void Unwatch_Scheduler(const TaskScheduler* scheduler, TaskSchedulerWatcher* watcher);

// Any thread: Post_Task to the scheduler when the scheduler of that serial
// (TaskScheduler::Get_Serial) still lives; its destruction waits meanwhile. False, and
// nothing posted, once it is destroyed (a new scheduler at its address has another
// serial). For a holder of a scheduler pointer that another thread may destroy.
bool Post_Task_If_Alive(TaskScheduler* scheduler, uint64_t serial, ScheduledTaskClass* task);

class SchedulerPriorityQueue {
 public:
  static constexpr uint32_t MAX_HEAP_GROWTH_STEP = 4096;

  explicit SchedulerPriorityQueue(uint32_t growth_step);
  ~SchedulerPriorityQueue() { Clear(); }
  SchedulerPriorityQueue(const SchedulerPriorityQueue&) = delete;
  SchedulerPriorityQueue& operator=(const SchedulerPriorityQueue&) = delete;

  void Insert(ScheduledTaskClass* task);
  ScheduledTaskClass* Get_Top() const { return Count >= 1 ? Heap[1].Task.Get() : nullptr; }
  // Whether the first task comes before `task`; whether it is due by `time`.
  bool Top_Is_Before(const ScheduledTaskClass& task) const {
    return Count >= 1 && Heap[1].Is_Before(Entry{task.Get_Service_Time().Get_UInt64(), task.Get_Task_Count(), nullptr});
  }
  bool Top_Is_Due(uint64_t time) const { return Count >= 1 && Heap[1].Time <= time; }
  // The first task (heap index -1), with the heap's reference; null when empty.
  RefCountPtr<ScheduledTaskClass> Pop();
  // The task at its heap index (which must be in 1 .. count and hold it).
  void Remove(ScheduledTaskClass* task);
  // Drops every reference (heap indices -1) and empties the heap.
  void Clear();
  void Set_Scheduler(TaskScheduler* scheduler);
  // 0 is taken as 1. The step comes from the owner or from a save (the scheduler keeps the
  // value as passed); the heap grows by at most MAX_HEAP_GROWTH_STEP entries at a time.
  void Set_Growth_Step(uint32_t growth_step) {
    GrowthStep = std::clamp<uint32_t>(growth_step, 1, MAX_HEAP_GROWTH_STEP);
  }

  // `skipped`: keys of tasks left out for want of a factory (see TaskScheduler::Save).
  bool Save(ChunkFile::ChunkFileWriterClass& writer, const SaveOptionsClass& options,
            std::vector<const ScheduledTaskClass*>& skipped) const;
  // Makes at most MAX_SCHEDULER_LOADED_TASKS tasks; the second form at most `tasks_left`,
  // counting them off. Past it: false, the chunks it opened closed.
  bool Load(ChunkFile::ChunkFileReaderClass& reader, const SaveOptionsClass& options);
  bool Load(ChunkFile::ChunkFileReaderClass& reader, const SaveOptionsClass& options,
            uint32_t& tasks_left);

  uint32_t Get_Count() const { return Count; }
  ScheduledTaskClass* Get_At(uint32_t position) const {
    return position >= 1 && position <= Count ? Heap[position].Task.Get() : nullptr;
  }

 private:
  // A heap element: the task's reference beside a copy of its order key, so that
  // sifting compares without reaching into the tasks.
  struct Entry {
    uint64_t Time = 0;
    uint64_t TaskCount = 0;
    RefCountPtr<ScheduledTaskClass> Task;
    bool Is_Before(const Entry& other) const {
      return Time < other.Time || (Time == other.Time && TaskCount < other.TaskCount);
    }
  };

  void Sift_Up(uint32_t p);
  void Sift_Down(uint32_t p);
  void Place(uint32_t p, Entry&& entry);

  std::vector<Entry> Heap;
  uint32_t Count = 0;
  uint32_t GrowthStep = 1;
};

class TaskScheduler {
 public:
  // Granularity 0 is taken as 1.
  TaskScheduler(uint32_t growth_step, KWTimeType granularity, bool queue_only);
  // Tells its watchers, then leaves every task unscheduled (heap index -1) and without
  // a scheduler pointer: tasks their owners hold never point at a freed scheduler,
  // however they left it (scheduled, running, run by a pass and not scheduled again,
  // dropped by Reset or Load).
  ~TaskScheduler();
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // False (nothing changed) for a null task, a task already scheduled, or while
  // scheduling is suspended.
  bool Schedule_Task(ScheduledTaskClass* task);
  void Unschedule_Task(ScheduledTaskClass* task);
  // Any thread: hands over a task (not scheduled, used by no other thread) that the
  // scheduler's next Service schedules for one step after its last pass, before it runs
  // anything; the list holds a reference until then. Held while scheduling is
  // suspended. False for a null task.
  bool Post_Task(ScheduledTaskClass* task);
  void Service(KWTimeType now);
  void Service_Task(ScheduledTaskClass* task, KWTimeType now);

  // Last service time + granularity; in queue-only mode the heap's first time, or the
  // step after the last pass when that is earlier and tasks were posted (0: none).
  KWTimeType Get_Next_Service_Time() const;
  KWTimeType Round_Up_To_Granularity(KWTimeType time) const;
  void Reset();
  // Reset, then the last service time is `time` rounded down to the granularity.
  void Reset_Time(KWTimeType time);

  bool Save(ChunkFile::ChunkFileWriterClass& writer, const SaveOptionsClass& options);
  bool Load(ChunkFile::ChunkFileReaderClass& reader, const SaveOptionsClass& options);

  KWTimeType Get_Granularity() const { return KWTimeType::From_UInt64(Granularity); }
  KWTimeType Get_Last_Service_Time() const { return KWTimeType::From_UInt64(LastServiceTime); }
  uint64_t Get_Total_Task_Count() const { return TotalTaskCount; }
  uint64_t Get_Cache_Position() const { return CachePosition; }
  uint32_t Get_Growth_Step() const { return GrowthStep; }
  bool Is_Queue_Only() const { return QueueOnly; }
  int32_t Get_Service_Depth() const { return ServiceDepth; }
  // Never 0, and no other scheduler of the process has had it.
  uint64_t Get_Serial() const { return Serial; }
  ScheduledTaskClass* Get_Current_Task() const { return CurrentTask; }
  const SchedulerPriorityQueue& Get_Priority_Queue() const { return PriorityQueue; }
  const GenericMultiLinkedList& Get_Priority_Cache(uint32_t bucket) const {
    return PriorityCache[bucket];
  }

 private:
  friend class ScheduledTaskClass;
  // The tasks whose scheduler pointer names this scheduler (ScheduledTaskClass keeps it
  // up to date as the pointer changes and when a task is destroyed). A task's last
  // reference may go on another thread (a poster that let go after the run), so every
  // scheduler's set and the tasks' pointers into them change under one process-wide
  // lock, which the destructor's clearing takes too. Callers hold Naming_Lock.
  static std::mutex& Naming_Lock();
  void Note_Naming_Task(ScheduledTaskClass* task) { NamingTasks.insert(task); }
  void Forget_Naming_Task(ScheduledTaskClass* task) { NamingTasks.erase(task); }

  uint32_t Bucket_Of(uint64_t time) const { return uint32_t((time / Granularity) % MAX_PRIORITY_CACHE); }
  // Runs a task; false when the task destroyed this scheduler.
  bool Run_Task(ScheduledTaskClass* task, KWTimeType now);
  // Takes the head of a bucket out (heap index -1) and runs it; false as Run_Task.
  bool Run_Bucket_Head(uint32_t bucket, KWTimeType now);
  // Takes the heap's first task out and runs it; false as Run_Task.
  bool Run_Heap_Top(KWTimeType now);
  // Makes at most `tasks_left` tasks, counting them off; past it false.
  bool Load_Priority_Cache(ChunkFile::ChunkFileReaderClass& reader, const SaveOptionsClass& options,
                           uint64_t saved_cache_count, uint32_t& tasks_left);
  bool Load_Atomic_Data(ChunkFile::ChunkFileReaderClass& reader, uint64_t& saved_cache_count);
  // Schedules the tasks other threads posted.
  void Take_Posted_Tasks();
  // Withdraws the keys of the tasks whose only reference is the scheduler's.
  void Withdraw_Dropped_Tasks() const;

  // The link between a scheduler and its load's post-load step: held by SaveLoadClass
  // until Reset; the two name each other until the step runs or either is destroyed.
  struct PendingLoad : RefCountClass {
    ~PendingLoad() override;
    TaskScheduler* Scheduler = nullptr;
  };
  static void Load_Fixed_Up(void* argument);
  PendingLoad* Pending = nullptr;
  // The running task's flag, set by the destructor.
  bool* PassEnded = nullptr;

  SchedulerPriorityQueue PriorityQueue;
  GenericMultiLinkedList PriorityCache[MAX_PRIORITY_CACHE];
  uint64_t TotalTaskCount = 0;
  // Full 64-bit time in memory; files keep its low 32 bits.
  uint64_t CachePosition = 0;
  int32_t ServiceDepth = 0;
  uint32_t GrowthStep;
  uint64_t Granularity;
  uint64_t LastServiceTime = 0;
  ScheduledTaskClass* CurrentTask = nullptr;
  bool QueueOnly;
  const uint64_t Serial;
  // Tasks posted by other threads, under PostedLock; HasPosted spares Service the lock
  // while the list is empty.
  std::mutex PostedLock;
  std::vector<RefCountPtr<ScheduledTaskClass>> PostedTasks;
  std::atomic<bool> HasPosted{false};
  // Under Naming_Lock.
  std::unordered_set<ScheduledTaskClass*> NamingTasks;
  // Counts Resets (a Load's included): a pass ends when a task it runs changes it.
  uint64_t ResetCount = 0;
};
