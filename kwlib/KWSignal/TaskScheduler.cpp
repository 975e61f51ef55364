#include "KWSignal/TaskScheduler.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "KWCore/Assert.h"
#include "KWFile/SaveLoad.h"
#include "KWSignal/ChunkHelpers.h"
#include "platform/ImmortalObject.h"

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;
using kwsignal_detail::Close_To_Depth;
using kwsignal_detail::Write_Micro_Chunk;

namespace {

constinit std::atomic<bool> g_scheduling_suspended{false};

// Watchers by scheduler, and the living schedulers' serials. Process-wide and locked:
// schedulers of several threads register and leave at once; each scheduler's own
// watchers belong to its thread.
struct WatcherRegistry {
  std::mutex Lock;
  std::unordered_multimap<const TaskScheduler*, TaskSchedulerWatcher*> Watchers;
  std::unordered_map<const TaskScheduler*, uint64_t> Living;
  uint64_t LastSerial = 0;
};

WatcherRegistry& Watcher_Registry() {
  // Never destroyed: schedulers may be destroyed from static destructors.
  static WatcherRegistry* registry = new WatcherRegistry;
  return *registry;
}

constexpr uint64_t SERVICE_FACILITY = Facility_Mask(SERVICE_FACILITY_BIT);
constexpr const char* MISSING_TASK_ASSERT = "(scheduled_task)";
constexpr const char* FACTORY_ASSERT =
    "TheScheduledTaskFactory.Has_Factory_Method(scheduled_task->Get_Factory_Key())";

constexpr int32_t Cache_Heap_Index(uint32_t bucket) {
  return int32_t(ScheduledTaskClass::CACHE_INDEX_BIT + bucket);
}

// A task the file names but whose data chunk comes without it.
bool Report_Missing_Task() {
  KW_ASSERT_EX(false, MISSING_TASK_ASSERT, SAVE_LOAD_FACILITY, nullptr, false);
  return false;
}

// True when the task can go into a file: saveable, and its key has a factory (else it
// is left out, reported once per key of one save).
bool Should_Save(const ScheduledTaskClass* task, std::vector<const ScheduledTaskClass*>& skipped) {
  if (task == nullptr || !task->Is_Saveable()) return false;
  if (TheScheduledTaskFactory.Has_Factory_Method(task->Get_Factory_Key())) return true;
  const uint32_t key = task->Get_Factory_Key();
  const bool reported = std::any_of(skipped.begin(), skipped.end(), [key](const ScheduledTaskClass* t) {
    return t->Get_Factory_Key() == key;
  });
  if (!reported) {
    const std::string problem = std::string("no factory for task class ") +
                                task->Get_Factory_Key_Verbose() + "; the task is not saved";
    KW_ASSERT_EX(false, FACTORY_ASSERT, SAVE_LOAD_FACILITY, problem.c_str(), false);
  }
  skipped.push_back(task);
  return false;
}

// Writes the creation chunk (key, verbose key) and the data chunk of one task.
bool Save_Task(ChunkFileWriterClass& writer, const SaveOptionsClass& options,
               ScheduledTaskClass* task, const char* creation_name, uint32_t creation_id,
               const char* key_name, uint8_t key_id, const char* verbose_name, uint8_t verbose_id,
               const char* data_name, uint32_t data_id) {
  bool ok = writer.Open_Chunk(creation_name, creation_id);
  ok = Write_Micro_Chunk(writer, key_name, key_id,
                         [&] { return writer.Write_UInt32(task->Get_Factory_Key()); }) && ok;
  if (options.Is_Verbose()) {
    ok = Write_Micro_Chunk(writer, verbose_name, verbose_id,
                           [&] { return writer.Write_String(task->Get_Factory_Key_Verbose()); }) && ok;
  }
  ok = writer.Close_Chunk() && ok;
  ok = writer.Open_Chunk(data_name, data_id) && ok;
  ok = task->Save(writer, options) && ok;
  return writer.Close_Chunk() && ok;
}

// Reads the factory key micro chunk `key_id` of a creation chunk and makes the task;
// null when there is no key or no factory serves it.
RefCountPtr<ScheduledTaskClass> Create_From_Creation_Chunk(ChunkFileReaderClass& reader, uint8_t key_id) {
  RefCountPtr<ScheduledTaskClass> task;
  bool have_key = false;
  uint32_t key = 0;
  while (reader.Open_Micro_Chunk()) {
    if (reader.Get_Current_Micro_Chunk_ID() == key_id) have_key = reader.Read_UInt32(key);
    reader.Close_Micro_Chunk();
  }
  if (have_key) task = TheScheduledTaskFactory.Create_Scheduled_Task(key);
  return task;
}

// Before a load drops a task: when the reference dropped is its last, the task goes,
// and the keys it registered must go with it (SaveLoad.h's lifetime rule).
void Withdraw_If_Last(const ScheduledTaskClass* task) {
  if (task != nullptr && task->Get_Ref_Count() <= 1) SaveLoadClass::Unregister_Pointer(task);
}

// Drops a reference the scheduler held; `withdraw` when a load's fixups may be pending
// (or the scheduler is gone and cannot tell): a last reference withdraws the keys first.
void Drop_Reference(RefCountPtr<ScheduledTaskClass>& task, bool withdraw) {
  if (withdraw) Withdraw_If_Last(task.Get());
  task = nullptr;
}

}  // namespace

void Watch_Scheduler(const TaskScheduler* scheduler, TaskSchedulerWatcher* watcher) {
  if (scheduler == nullptr || watcher == nullptr) return;
  WatcherRegistry& registry = Watcher_Registry();
  std::lock_guard<std::mutex> hold(registry.Lock);
  registry.Watchers.emplace(scheduler, watcher);
}

void Unwatch_Scheduler(const TaskScheduler* scheduler, TaskSchedulerWatcher* watcher) {
  if (scheduler == nullptr || watcher == nullptr) return;
  WatcherRegistry& registry = Watcher_Registry();
  std::lock_guard<std::mutex> hold(registry.Lock);
  auto [first, last] = registry.Watchers.equal_range(scheduler);
  for (auto it = first; it != last; ++it) {
    if (it->second != watcher) continue;
    registry.Watchers.erase(it);
    return;
  }
}

bool Post_Task_If_Alive(TaskScheduler* scheduler, uint64_t serial, ScheduledTaskClass* task) {
  if (scheduler == nullptr || task == nullptr) return false;
  WatcherRegistry& registry = Watcher_Registry();
  // Held through the post: the scheduler's destructor leaves Living under this lock first.
  std::lock_guard<std::mutex> hold(registry.Lock);
  const auto living = registry.Living.find(scheduler);
  if (living == registry.Living.end() || living->second != serial) return false;
  return scheduler->Post_Task(task);
}

bool Is_Scheduling_Suspended() { return g_scheduling_suspended.load(std::memory_order_acquire); }

void Set_Scheduling_Suspended(bool suspended) {
  g_scheduling_suspended.store(suspended, std::memory_order_release);
}

// SchedulerPriorityQueue ------------------------------------------------------------------

SchedulerPriorityQueue::SchedulerPriorityQueue(uint32_t growth_step) { Set_Growth_Step(growth_step); }

void SchedulerPriorityQueue::Place(uint32_t p, Entry&& entry) {
  entry.Task->Set_Heap_Index(int32_t(p));
  Heap[p] = std::move(entry);
}

void SchedulerPriorityQueue::Sift_Up(uint32_t p) {
  Entry entry = std::move(Heap[p]);
  while (p > 1 && entry.Is_Before(Heap[p / 2])) {
    Place(p, std::move(Heap[p / 2]));
    p /= 2;
  }
  Place(p, std::move(entry));
}

void SchedulerPriorityQueue::Sift_Down(uint32_t p) {
  Entry entry = std::move(Heap[p]);
  for (;;) {
    uint32_t child = 2 * p;
    if (child > Count) break;
    if (child + 1 <= Count && Heap[child + 1].Is_Before(Heap[child])) ++child;
    if (!Heap[child].Is_Before(entry)) break;
    Place(p, std::move(Heap[child]));
    p = child;
  }
  Place(p, std::move(entry));
}

void SchedulerPriorityQueue::Insert(ScheduledTaskClass* task) {
  if (task == nullptr) return;
  // Element 0 stays empty: grow until position count + 1 exists.
  while (size_t(Count) + 1 >= Heap.size()) Heap.resize(Heap.size() + GrowthStep);
  ++Count;
  Heap[Count] = Entry{task->Get_Service_Time().Get_UInt64(), task->Get_Task_Count(), task};
  Sift_Up(Count);
}

RefCountPtr<ScheduledTaskClass> SchedulerPriorityQueue::Pop() {
  if (Count == 0) return nullptr;
  RefCountPtr<ScheduledTaskClass> top = std::move(Heap[1].Task);
  if (Count > 1) {
    Heap[1] = std::move(Heap[Count]);
    --Count;
    Sift_Down(1);
  } else {
    --Count;
  }
  top->Set_Heap_Index(ScheduledTaskClass::NOT_SCHEDULED);
  return top;
}

void SchedulerPriorityQueue::Remove(ScheduledTaskClass* task) {
  if (task == nullptr) return;
  const int32_t index = task->Get_Heap_Index();
  if (index < 1 || uint32_t(index) > Count || Heap[uint32_t(index)].Task != task) return;
  const uint32_t p = uint32_t(index);
  RefCountPtr<ScheduledTaskClass> removed = std::move(Heap[p].Task);
  const bool last = p == Count;
  ScheduledTaskClass* moved = nullptr;
  if (!last) {
    moved = Heap[Count].Task.Get();
    Heap[p] = std::move(Heap[Count]);
  }
  --Count;
  removed->Set_Heap_Index(ScheduledTaskClass::NOT_SCHEDULED);
  if (moved != nullptr) {
    Sift_Up(p);
    Sift_Down(uint32_t(moved->Get_Heap_Index()));
  }
}

void SchedulerPriorityQueue::Clear() {
  for (uint32_t p = 1; p <= Count; ++p) {
    if (Heap[p].Task) Heap[p].Task->Set_Heap_Index(ScheduledTaskClass::NOT_SCHEDULED);
  }
  // References drop after the indices are cleared, so a destructor sees a clean heap.
  std::vector<Entry> dropped = std::move(Heap);
  Heap.clear();
  Count = 0;
}

void SchedulerPriorityQueue::Set_Scheduler(TaskScheduler* scheduler) {
  for (Entry& entry : Heap)
    if (entry.Task) entry.Task->Set_Scheduler(scheduler);
}

bool SchedulerPriorityQueue::Save(ChunkFileWriterClass& writer, const SaveOptionsClass& options,
                                  std::vector<const ScheduledTaskClass*>& skipped) const {
  bool ok = writer.Open_Chunk("SCHEDULER_PRIORITY_QUEUE_HEAP_LIST_CHUNK", 1);
  for (uint32_t p = 1; p <= Count; ++p) {
    ScheduledTaskClass* task = Heap[p].Task.Get();
    if (!Should_Save(task, skipped)) continue;
    ok = writer.Open_Chunk("SCHEDULER_PRIORITY_QUEUE_SCHEDULED_TASK_CHUNK", 2) && ok;
    ok = Save_Task(writer, options, task, "SCHEDULER_PRIORITY_QUEUE_SCHEDULED_TASK_CREATION_DATA_CHUNK", 3,
                   "SCHEDULER_PRIORITY_QUEUE_SCHEDULED_TASK_FACTORY_KEY_MICRO_CHUNK", 2,
                   "SCHEDULER_PRIORITY_QUEUE_SCHEDULED_TASK_FACTORY_KEY_VERBOSE_MICRO_CHUNK", 3,
                   "SCHEDULER_PRIORITY_QUEUE_SCHEDULED_TASK_DATA_CHUNK", 4) && ok;
    ok = writer.Close_Chunk() && ok;
  }
  return writer.Close_Chunk() && ok;
}

bool SchedulerPriorityQueue::Load(ChunkFileReaderClass& reader, const SaveOptionsClass& options) {
  uint32_t tasks_left = MAX_SCHEDULER_LOADED_TASKS;
  return Load(reader, options, tasks_left);
}

bool SchedulerPriorityQueue::Load(ChunkFileReaderClass& reader, const SaveOptionsClass& options,
                                  uint32_t& tasks_left) {
  // A second load in one file frees what the first loaded.
  for (uint32_t p = 1; p <= Count; ++p) Withdraw_If_Last(Heap[p].Task.Get());
  Clear();
  const int32_t depth = reader.Get_Depth();
  bool ok = true;
  while (reader.Open_Chunk()) {
    if (reader.Get_Current_Chunk_ID() == 1) {
      while (reader.Open_Chunk()) {
        if (reader.Get_Current_Chunk_ID() == 2) {
          // Held until inserted: a failed load frees it.
          RefCountPtr<ScheduledTaskClass> task;
          while (reader.Open_Chunk()) {
            const uint32_t id = reader.Get_Current_Chunk_ID();
            if (id == 3) {
              if (tasks_left == 0) {
                Close_To_Depth(reader, depth);
                return false;
              }
              --tasks_left;
              task = Create_From_Creation_Chunk(reader, 2);
              if (!task) ok = false;
            } else if (id == 4) {
              if (!task) {
                Close_To_Depth(reader, depth);
                return Report_Missing_Task();
              }
              ok = task->Load(reader, options) && ok;
              if (ok) {
                task->Set_Heap_Index(ScheduledTaskClass::NOT_SCHEDULED);
                Insert(task.Get());
              } else {
                Withdraw_If_Last(task.Get());
              }
              task = nullptr;
            }
            ok = reader.Close_Chunk() && ok;
          }
        }
        ok = reader.Close_Chunk() && ok;
      }
    }
    ok = reader.Close_Chunk() && ok;
  }
  return ok;
}

// TaskScheduler ------------------------------------------------------------------------

namespace {

uint64_t Register_Living(const TaskScheduler* scheduler) {
  WatcherRegistry& registry = Watcher_Registry();
  std::lock_guard<std::mutex> hold(registry.Lock);
  const uint64_t serial = ++registry.LastSerial;
  registry.Living[scheduler] = serial;
  return serial;
}

}  // namespace

TaskScheduler::TaskScheduler(uint32_t growth_step, KWTimeType granularity, bool queue_only)
    : PriorityQueue(growth_step),
      GrowthStep(growth_step),
      Granularity(std::max<uint64_t>(1, granularity.Get_UInt64())),
      QueueOnly(queue_only),
      Serial(Register_Living(this)) {}

TaskScheduler::~TaskScheduler() {
  // A pass running a task that destroys its scheduler learns it here.
  if (PassEnded != nullptr) *PassEnded = true;
  WatcherRegistry& registry = Watcher_Registry();
  {
    // No post by serial reaches it from here on (one under way ends first).
    std::lock_guard<std::mutex> hold(registry.Lock);
    registry.Living.erase(this);
  }
  // One at a time, each taken out before it is told: a watcher may destroy another,
  // which leaves the registry, and is then never told.
  for (;;) {
    TaskSchedulerWatcher* watcher = nullptr;
    {
      std::lock_guard<std::mutex> hold(registry.Lock);
      const auto it = registry.Watchers.find(this);
      if (it == registry.Watchers.end()) break;
      watcher = it->second;
      registry.Watchers.erase(it);
    }
    watcher->Scheduler_Destroyed(this);
  }
  // Tasks their owners still hold must not keep pointing here: scheduled ones, the
  // task whose run destroys the scheduler (it may reschedule itself once its callee
  // returns), and those a pass ran or a Reset or Load dropped.
  {
    std::lock_guard<std::mutex> hold(Naming_Lock());
    for (ScheduledTaskClass* task : NamingTasks) task->Scheduler = nullptr;
    NamingTasks.clear();
  }
  Reset();
  if (Pending != nullptr) {
    Pending->Scheduler = nullptr;
    Pending = nullptr;
  }
}

std::mutex& TaskScheduler::Naming_Lock() {
  // Immortal: tasks may be released on other threads while the process exits.
  static ImmortalObject<std::mutex> lock;
  return *lock;
}

TaskScheduler::PendingLoad::~PendingLoad() {
  // Released by SaveLoadClass::Reset without the fixups.
  if (Scheduler != nullptr) Scheduler->Pending = nullptr;
}

void TaskScheduler::Load_Fixed_Up(void* argument) {
  auto* pending = static_cast<PendingLoad*>(argument);
  if (pending->Scheduler == nullptr) return;
  pending->Scheduler->Pending = nullptr;
  pending->Scheduler = nullptr;
}

void TaskScheduler::Withdraw_Dropped_Tasks() const {
  for (uint32_t p = 1; p <= PriorityQueue.Get_Count(); ++p) Withdraw_If_Last(PriorityQueue.Get_At(p));
  for (const GenericMultiLinkedList& list : PriorityCache) {
    for (auto it = list.Begin(); !it.Is_End(); it.Next())
      Withdraw_If_Last(static_cast<const ScheduledTaskClass*>(it.Get_Member()));
  }
}

KWTimeType TaskScheduler::Round_Up_To_Granularity(KWTimeType time) const {
  const uint64_t t = time.Get_UInt64();
  if (Granularity <= 1) return time;
  const uint64_t rest = t % Granularity;
  if (rest == 0) return time;
  const uint64_t up = Granularity - rest;
  // No multiple below 2^64: a "never" time stays never.
  if (t > std::numeric_limits<uint64_t>::max() - up) return time;
  return KWTimeType::From_UInt64(t + up);
}

KWTimeType TaskScheduler::Get_Next_Service_Time() const {
  if (QueueOnly) {
    const ScheduledTaskClass* top = PriorityQueue.Get_Top();
    uint64_t next = top != nullptr ? top->Get_Service_Time().Get_UInt64() : 0;
    // Posted tasks not yet taken in run one step after the last pass.
    if (HasPosted.load(std::memory_order_acquire)) {
      const uint64_t posted = LastServiceTime + Granularity;
      if (next == 0 || posted < next) next = posted;
    }
    return KWTimeType::From_UInt64(next);
  }
  return KWTimeType::From_UInt64(LastServiceTime + Granularity);
}

bool TaskScheduler::Schedule_Task(ScheduledTaskClass* task) {
  if (task == nullptr || task->Is_Scheduled() || Is_Scheduling_Suspended()) return false;
  uint64_t time = Round_Up_To_Granularity(task->Get_Service_Time()).Get_UInt64();
  task->Set_Scheduler(this);
  if (time <= LastServiceTime) {
    time = LastServiceTime;
    if (ServiceDepth == 0 || task == CurrentTask) time = LastServiceTime + Granularity;
  }
  task->Set_Service_Time(KWTimeType::From_UInt64(time));
  task->Set_Task_Count(++TotalTaskCount);
  if (!QueueOnly) {
    const uint64_t steps = (time - CachePosition) / Granularity;
    if (steps < MAX_PRIORITY_CACHE) {
      const uint32_t bucket = Bucket_Of(time);
      task->Set_Heap_Index(Cache_Heap_Index(bucket));
      const bool added = PriorityCache[bucket].Add_Tail_With_Ref(task);
      KW_ASSERT_EX(added, "PriorityCache[cache_idx].Add_Tail( task )", SERVICE_FACILITY, nullptr, true);
      if (!added) task->Set_Heap_Index(ScheduledTaskClass::NOT_SCHEDULED);
      return added;
    }
  }
  PriorityQueue.Insert(task);
  return true;
}

void TaskScheduler::Unschedule_Task(ScheduledTaskClass* task) {
  if (task == nullptr || Is_Scheduling_Suspended()) return;
  RefCountPtr<ScheduledTaskClass> hold(task);
  task->Set_Scheduler(nullptr);
  const int32_t index = task->Get_Heap_Index();
  if (index >= 1) {
    PriorityQueue.Remove(task);
  } else if (index != ScheduledTaskClass::NOT_SCHEDULED) {
    const uint32_t bucket = uint32_t(index) & ~ScheduledTaskClass::CACHE_INDEX_BIT;
    if (bucket < MAX_PRIORITY_CACHE && PriorityCache[bucket].Remove(task) != nullptr) task->Release_Ref();
  }
  task->Set_Heap_Index(ScheduledTaskClass::NOT_SCHEDULED);
  // The scheduler's reference may have been the last.
  Drop_Reference(hold, Pending != nullptr);
}

void TaskScheduler::Service_Task(ScheduledTaskClass* task, KWTimeType now) { Run_Task(task, now); }

bool TaskScheduler::Run_Task(ScheduledTaskClass* task, KWTimeType now) {
  bool ended = false;
  bool* const outer = std::exchange(PassEnded, &ended);
  // A run nested in another task's run gives that task back its place.
  ScheduledTaskClass* const outer_task = std::exchange(CurrentTask, task);
  task->Service(now);
  if (ended) {
    // The task destroyed this scheduler: touch nothing of it, and tell the run this
    // one is nested in; that run's task, which goes on once this returns, no longer
    // names the scheduler either.
    if (outer != nullptr) *outer = true;
    if (outer_task != nullptr) outer_task->Set_Scheduler(nullptr);
    return false;
  }
  CurrentTask = outer_task;
  PassEnded = outer;
  return true;
}

bool TaskScheduler::Run_Bucket_Head(uint32_t bucket, KWTimeType now) {
  GenericMultiLinkedList& list = PriorityCache[bucket];
  auto* task = static_cast<ScheduledTaskClass*>(list.Get_Head());
  list.Remove(task);
  task->Set_Heap_Index(ScheduledTaskClass::NOT_SCHEDULED);
  const bool alive = Run_Task(task, now);
  // The list's reference, kept for the run (the scheduler's Reset no longer saw it); it
  // may be the last.
  if (!alive || Pending != nullptr) Withdraw_If_Last(task);
  task->Release_Ref();
  return alive;
}

bool TaskScheduler::Run_Heap_Top(KWTimeType now) {
  RefCountPtr<ScheduledTaskClass> task = PriorityQueue.Pop();
  const bool alive = Run_Task(task.Get(), now);
  Drop_Reference(task, !alive || Pending != nullptr);
  return alive;
}

bool TaskScheduler::Post_Task(ScheduledTaskClass* task) {
  if (task == nullptr) return false;
  std::lock_guard<std::mutex> lock(PostedLock);
  PostedTasks.emplace_back(task);
  HasPosted.store(true, std::memory_order_release);
  return true;
}

void TaskScheduler::Take_Posted_Tasks() {
  if (!HasPosted.load(std::memory_order_acquire) || Is_Scheduling_Suspended()) return;
  std::vector<RefCountPtr<ScheduledTaskClass>> posted;
  {
    std::lock_guard<std::mutex> lock(PostedLock);
    posted.swap(PostedTasks);
    HasPosted.store(false, std::memory_order_relaxed);
  }
  for (RefCountPtr<ScheduledTaskClass>& task : posted) {
    task->Set_Service_Time(KWTimeType::From_UInt64(LastServiceTime + Granularity));
    Schedule_Task(task.Get());
    // A task the scheduler did not take goes here.
    Drop_Reference(task, Pending != nullptr);
  }
}

void TaskScheduler::Service(KWTimeType now) {
  Take_Posted_Tasks();
  const uint64_t now64 = now.Get_UInt64();
  if (int64_t(now64) < int64_t(LastServiceTime)) return;
  const uint64_t r = now64 / Granularity * Granularity;
  const uint64_t prev = LastServiceTime;
  // A task that resets or loads the scheduler ends this pass (and every pass it runs
  // inside): what it walks is the old state's, and the reset's time, cache position and
  // depth stand.
  const uint64_t state = ResetCount;
  ++ServiceDepth;
  LastServiceTime = r;

  uint64_t n = 0;
  const bool beyond_cache = r > CachePosition + Granularity;
  if (QueueOnly) {
    n = beyond_cache ? 1 : 0;
  } else {
    const uint64_t k = (r - prev) / Granularity;
    if (k >= MAX_PRIORITY_CACHE) {
      n = MAX_PRIORITY_CACHE;
    } else if (k >= 1) {
      n = k;
    } else {
      n = beyond_cache ? 1 : 0;
    }
  }

  if (!QueueOnly) {
    for (uint64_t i = 0; i < n; ++i) {
      // A pass nested in another's task (k = 0 beside the outer pass's cache position)
      // would reach the step after now: nothing due after now runs.
      if (prev + (i + 1) * Granularity > r) break;
      CachePosition = prev + i * Granularity;
      const uint32_t b = uint32_t((prev / Granularity + i + 1) % MAX_PRIORITY_CACHE);
      GenericMultiLinkedList& list = PriorityCache[b];
      while (!list.Is_Empty()) {
        auto* head = static_cast<ScheduledTaskClass*>(list.Get_Head());
        if (!PriorityQueue.Top_Is_Before(*head)) {
          if (!Run_Bucket_Head(b, now) || ResetCount != state) return;
          continue;
        }
        // Heap tasks due first; they may move or free the head, so hold it meanwhile.
        RefCountPtr<ScheduledTaskClass> held(head);
        while (PriorityQueue.Top_Is_Before(*head)) {
          if (!Run_Heap_Top(now)) {
            Drop_Reference(held, true);
            return;
          }
          if (ResetCount != state) {
            Drop_Reference(held, Pending != nullptr);
            return;
          }
        }
        // Let go before the run, so that the run's drop of the list's reference is the
        // last one when nothing else holds the head.
        const bool still_head = list.Get_Head() == head;
        Drop_Reference(held, Pending != nullptr);
        if (still_head && (!Run_Bucket_Head(b, now) || ResetCount != state)) return;
      }
    }
  }
  while (PriorityQueue.Top_Is_Due(r)) {
    if (!Run_Heap_Top(now) || ResetCount != state) return;
  }
  if (!QueueOnly) {
    // Tasks scheduled for r during this pass sit in r's own bucket.
    const uint32_t current = Bucket_Of(r);
    while (!PriorityCache[current].Is_Empty())
      if (!Run_Bucket_Head(current, now) || ResetCount != state) return;
  }
  CachePosition = r - Granularity;
  --ServiceDepth;
}

void TaskScheduler::Reset() {
  // While a load's fixups are pending, the tasks dropped here may hold keys.
  if (Pending != nullptr) Withdraw_Dropped_Tasks();
  PriorityQueue.Clear();
  for (GenericMultiLinkedList& list : PriorityCache) {
    while (!list.Is_Empty()) {
      auto* task = static_cast<ScheduledTaskClass*>(list.Get_Head());
      list.Remove(task);
      task->Set_Heap_Index(ScheduledTaskClass::NOT_SCHEDULED);
      task->Release_Ref();
    }
  }
  TotalTaskCount = 0;
  CachePosition = 0;
  ServiceDepth = 0;
  ++ResetCount;
  LastServiceTime = 0;
  CurrentTask = nullptr;
}

void TaskScheduler::Reset_Time(KWTimeType time) {
  Reset();
  LastServiceTime = time.Get_UInt64() / Granularity * Granularity;
  // One step below: the next pass starts with the bucket after the last service time.
  CachePosition = LastServiceTime - Granularity;
}

// Save and load -------------------------------------------------------------------------

bool TaskScheduler::Save(ChunkFileWriterClass& writer, const SaveOptionsClass& options) {
  std::vector<const ScheduledTaskClass*> skipped;
  bool ok = writer.Open_Chunk("TASK_SCHEDULER_ATOMIC_DATA_CHUNK", 0);
  ok = Write_Micro_Chunk(writer, "TASK_SCHEDULER_MAX_PRIORITY_CACHE_MICRO_CHUNK", 0,
                         [&] { return writer.Write_UInt64(MAX_PRIORITY_CACHE); }) && ok;
  ok = Write_Micro_Chunk(writer, "TASK_SCHEDULER_TOTAL_TASK_COUNT_MICRO_CHUNK", 1,
                         [&] { return writer.Write_UInt64(TotalTaskCount); }) && ok;
  ok = Write_Micro_Chunk(writer, "TASK_SCHEDULER_CACHE_POSITION_MICRO_CHUNK", 2,
                         [&] { return writer.Write_UInt32(uint32_t(CachePosition)); }) && ok;
  ok = Write_Micro_Chunk(writer, "TASK_SCHEDULER_LAST_SERVICE_TIME_MICRO_CHUNK", 3, [&] {
         return writer.Write_Time(KWTimeType::From_UInt64(LastServiceTime));
       }) && ok;
  ok = Write_Micro_Chunk(writer, "TASK_SCHEDULER_GROWTH_STEP_MICRO_CHUNK", 4,
                         [&] { return writer.Write_UInt32(GrowthStep); }) && ok;
  ok = Write_Micro_Chunk(writer, "TASK_SCHEDULER_GRANULARITY_MICRO_CHUNK", 5,
                         [&] { return writer.Write_Time(KWTimeType::From_UInt64(Granularity)); }) && ok;
  ok = Write_Micro_Chunk(writer, "TASK_SCHEDULER_QUEUE_ONLY_MICRO_CHUNK", 6,
                         [&] { return writer.Write_Bool(QueueOnly); }) && ok;
  ok = writer.Close_Chunk() && ok;

  ok = writer.Open_Chunk("TASK_SCHEDULER_PRIORITY_CACHE_CHUNK", 2) && ok;
  for (uint32_t bucket = 0; bucket < MAX_PRIORITY_CACHE; ++bucket) {
    ok = writer.Open_Chunk("TASK_SCHEDULER_PRIORITY_CACHE_TASK_LIST_CHUNK", 3) && ok;
    ok = writer.Open_Chunk("TASK_SCHEDULER_PRIORITY_CACHE_TASK_LIST_ATOMIC_DATA_CHUNK", 4) && ok;
    ok = Write_Micro_Chunk(writer, "TASK_SCHEDULER_PRIORITY_CACHE_TASK_LIST_INDEX_MICRO_CHUNK", 7,
                           [&] { return writer.Write_UInt64(bucket); }) && ok;
    ok = writer.Close_Chunk() && ok;
    for (auto it = PriorityCache[bucket].Begin(); !it.Is_End(); it.Next()) {
      auto* task = static_cast<ScheduledTaskClass*>(it.Get_Member());
      if (!Should_Save(task, skipped)) continue;
      ok = writer.Open_Chunk("TASK_SCHEDULER_PRIORITY_CACHE_SCHEDULED_TASK_CHUNK", 5) && ok;
      ok = Save_Task(writer, options, task, "TASK_SCHEDULER_PRIORITY_CACHE_SCHEDULED_TASK_CREATION_DATA_CHUNK", 6,
                     "TASK_SCHEDULER_SCHEDULED_TASK_FACTORY_KEY_MICRO_CHUNK", 8,
                     "TASK_SCHEDULER_SCHEDULED_TASK_FACTORY_KEY_VERBOSE_MICRO_CHUNK", 9,
                     "TASK_SCHEDULER_PRIORITY_CACHE_SCHEDULED_TASK_DATA_CHUNK", 7) && ok;
      ok = writer.Close_Chunk() && ok;
    }
    ok = writer.Close_Chunk() && ok;
  }
  ok = writer.Close_Chunk() && ok;

  ok = writer.Open_Chunk("TASK_SCHEDULER_PRIORITY_QUEUE_CHUNK", 1) && ok;
  ok = PriorityQueue.Save(writer, options, skipped) && ok;
  return writer.Close_Chunk() && ok;
}

bool TaskScheduler::Load_Atomic_Data(ChunkFileReaderClass& reader, uint64_t& saved_cache_count) {
  bool ok = true;
  uint32_t cache_low = 0;
  while (reader.Open_Micro_Chunk()) {
    KWTimeType time;
    switch (reader.Get_Current_Micro_Chunk_ID()) {
      case 0:
        ok = reader.Read_UInt64(saved_cache_count) && ok;
        break;
      case 1:
        ok = reader.Read_UInt64(TotalTaskCount) && ok;
        break;
      case 2:
        ok = reader.Read_UInt32(cache_low) && ok;
        break;
      case 3:
        if (reader.Read_Time(time)) {
          LastServiceTime = time.Get_UInt64();
        } else {
          ok = false;
        }
        break;
      case 4:
        if (reader.Read_UInt32(GrowthStep)) {
          PriorityQueue.Set_Growth_Step(GrowthStep);
        } else {
          ok = false;
        }
        break;
      case 5:
        if (reader.Read_Time(time)) {
          Granularity = time.Get_UInt64();
        } else {
          ok = false;
        }
        break;
      case 6:
        ok = reader.Read_Bool(QueueOnly) && ok;
        break;
      default:
        break;
    }
    ok = reader.Close_Micro_Chunk() && ok;
  }
  if (Granularity == 0) return false;
  LastServiceTime = LastServiceTime / Granularity * Granularity;
  // The high half of the cache position: the nearest value not after the last service.
  uint64_t position = (LastServiceTime & ~uint64_t(0xFFFFFFFF)) | cache_low;
  if (position > LastServiceTime && position >= (uint64_t(1) << 32)) position -= uint64_t(1) << 32;
  CachePosition = position;
  return ok;
}

bool TaskScheduler::Load_Priority_Cache(ChunkFileReaderClass& reader, const SaveOptionsClass& options,
                                        uint64_t saved_cache_count, uint32_t& tasks_left) {
  if (saved_cache_count != MAX_PRIORITY_CACHE) return false;
  bool ok = true;
  while (reader.Open_Chunk()) {
    if (reader.Get_Current_Chunk_ID() == 3) {
      int64_t bucket = -1;
      ScheduledTaskClass* task = nullptr;  // the bucket list holds it
      while (reader.Open_Chunk()) {
        const uint32_t id = reader.Get_Current_Chunk_ID();
        if (id == 4) {
          uint64_t number = ~uint64_t(0);
          while (reader.Open_Micro_Chunk()) {
            if (reader.Get_Current_Micro_Chunk_ID() == 7) ok = reader.Read_UInt64(number) && ok;
            reader.Close_Micro_Chunk();
          }
          if (number >= MAX_PRIORITY_CACHE) return false;
          bucket = int64_t(number);
        } else if (id == 5) {
          while (reader.Open_Chunk()) {
            const uint32_t inner = reader.Get_Current_Chunk_ID();
            if (inner == 6) {
              if (bucket < 0) return false;  // a task before its bucket
              if (tasks_left == 0) return false;
              --tasks_left;
              RefCountPtr<ScheduledTaskClass> made = Create_From_Creation_Chunk(reader, 8);
              if (!made) return false;
              made->Set_Scheduler(this);
              made->Set_Heap_Index(Cache_Heap_Index(uint32_t(bucket)));
              if (!PriorityCache[bucket].Add_Tail_With_Ref(made.Get())) return false;
              task = made.Get();
            } else if (inner == 7) {
              if (task == nullptr) return Report_Missing_Task();
              ok = task->Load(reader, options) && ok;
              task->Set_Heap_Index(Cache_Heap_Index(uint32_t(bucket)));
              task->Set_Scheduler(this);
            }
            ok = reader.Close_Chunk() && ok;
          }
          task = nullptr;
        }
        ok = reader.Close_Chunk() && ok;
      }
    }
    ok = reader.Close_Chunk() && ok;
  }
  return ok;
}

bool TaskScheduler::Load(ChunkFileReaderClass& reader, const SaveOptionsClass& options) {
  if (Pending == nullptr) {
    // Links this scheduler and the load's fixups: until they run, what the scheduler
    // drops withdraws its keys first.
    Pending = new PendingLoad();
    Pending->Scheduler = this;
    SaveLoadClass::Hold_Object(Pending, 0);
    SaveLoadClass::Add_Post_Load_Callback(&TaskScheduler::Load_Fixed_Up, Pending);
  }
  Reset();
  const int32_t depth = reader.Get_Depth();
  bool ok = true;
  uint64_t saved_cache_count = 0;
  // Shared by every task chunk of the file: a second queue or cache chunk takes from it too.
  uint32_t tasks_left = MAX_SCHEDULER_LOADED_TASKS;
  while (reader.Open_Chunk()) {
    bool step = true;
    switch (reader.Get_Current_Chunk_ID()) {
      case 0:
        step = Load_Atomic_Data(reader, saved_cache_count);
        break;
      case 1:
        step = PriorityQueue.Load(reader, options, tasks_left);
        break;
      case 2:
        step = Load_Priority_Cache(reader, options, saved_cache_count, tasks_left);
        break;
      default:
        break;
    }
    // A failed step may return from inside nested chunks.
    Close_To_Depth(reader, depth + 1);
    ok = reader.Close_Chunk() && step && ok;
    if (!ok) break;
  }
  if (!ok) {
    Close_To_Depth(reader, depth);
    Reset();
    return false;
  }
  PriorityQueue.Set_Scheduler(this);
  return true;
}
