/*
 * Keeps the link between a task and its scheduler two-sided, saves and loads a task's scheduling
 * state, and maps factory keys to the factories that recreate tasks. Changes to the link go
 * through one lock shared with the schedulers. Save writes the micro chunk ids that
 * Load_Atomic_Data switches on, so the two must change together. The factory map has a lock of its
 * own, which covers the table but not the making of a task.
 */
#include "KWSignal/ScheduledTask.h"

#include <mutex>

#include "KWFile/SaveLoad.h"
#include "KWSignal/ChunkHelpers.h"
#include "KWSignal/TaskScheduler.h"

using kwsignal_detail::Write_Micro_Chunk;

// The last reference may go on another thread than the scheduler's: the scheduler's set
// and its destructor's clearing are taken under the same lock.
ScheduledTaskClass::~ScheduledTaskClass() {
  std::lock_guard<std::mutex> hold(TaskScheduler::Naming_Lock());
  if (Scheduler != nullptr) Scheduler->Forget_Naming_Task(this);
}

void ScheduledTaskClass::Set_Scheduler(TaskScheduler* scheduler) {
  if (scheduler == Scheduler) return;
  std::lock_guard<std::mutex> hold(TaskScheduler::Naming_Lock());
  // Leaving the old scheduler and joining the new one happen under a single hold, so whoever takes
  // the lock next finds the task noted with the scheduler that Scheduler names, never halfway.
  if (Scheduler != nullptr) Scheduler->Forget_Naming_Task(this);
  Scheduler = scheduler;
  if (scheduler != nullptr) scheduler->Note_Naming_Task(this);
}

bool ScheduledTaskClass::Save(ChunkFile::ChunkFileWriterClass& writer, const SaveOptionsClass&) {
  const ScheduledTaskClass* self = this;
  bool ok = writer.Open_Chunk("SCHEDULED_TASK_ATOMIC_DATA_CHUNK", 0);
  // The write stands to the left of && so that it still runs after an earlier failure; ok only
  // remembers that something went wrong.
  ok = Write_Micro_Chunk(writer, "SCHEDULED_TASK_THIS_POINTER_MICRO_CHUNK", 0,
                         [&] { return writer.Write_Pointer(self); }) && ok;
  SaveLoadClass::Register_Saved_Object(self);
  ok = Write_Micro_Chunk(writer, "SCHEDULED_TASK_SERVICE_TIME_MICRO_CHUNK", 1,
                         [&] { return writer.Write_Time(ServiceTime); }) && ok;
  // NOT_SCHEDULED (-1) is written as 0xFFFFFFFF, and the cast back to int32_t in Load_Atomic_Data
  // makes it -1 again.
  ok = Write_Micro_Chunk(writer, "SCHEDULED_TASK_HEAP_INDEX_MICRO_CHUNK", 2,
                         [&] { return writer.Write_UInt32(uint32_t(HeapIndex)); }) && ok;
  ok = Write_Micro_Chunk(writer, "SCHEDULED_TASK_TASK_COUNT_MICRO_CHUNK", 3,
                         [&] { return writer.Write_UInt64(TaskCount); }) && ok;
  return writer.Close_Chunk() && ok;
}

bool ScheduledTaskClass::Load(ChunkFile::ChunkFileReaderClass& reader, const SaveOptionsClass&) {
  bool ok = true;
  while (reader.Open_Chunk()) {
    if (reader.Get_Current_Chunk_ID() == 0) ok = Load_Atomic_Data(reader) && ok;
    ok = reader.Close_Chunk() && ok;
  }
  return ok;
}

bool ScheduledTaskClass::Load_Atomic_Data(ChunkFile::ChunkFileReaderClass& reader) {
  bool ok = true;
  while (reader.Open_Micro_Chunk()) {
    switch (reader.Get_Current_Micro_Chunk_ID()) {
      case 0:
        ok = kwsignal_detail::Register_Loaded_Pointer(reader, static_cast<ScheduledTaskClass*>(this)) && ok;
        break;
      case 1:
        ok = reader.Read_Time(ServiceTime) && ok;
        break;
      case 2: {
        uint32_t index = 0;
        ok = reader.Read_UInt32(index) && ok;
        HeapIndex = int32_t(index);
        break;
      }
      case 3:
        ok = reader.Read_UInt64(TaskCount) && ok;
        break;
      // An unknown id is closed unread and does not fail the load.
      default:
        break;
    }
    ok = reader.Close_Micro_Chunk() && ok;
  }
  return ok;
}

// Factory ------------------------------------------------------------------------------

bool ScheduledTaskFactoryMapClass::Register(uint32_t key, const ScheduledTaskFactoryClass* factory) {
  if (factory == nullptr) return false;
  std::lock_guard<std::mutex> hold(Lock);
  // emplace leaves an existing entry alone: registering the same factory twice gives true, while a
  // second factory for the key gives false and the first one stays.
  auto [it, added] = Factories.emplace(key, factory);
  return added || it->second == factory;
}

void ScheduledTaskFactoryMapClass::Unregister(uint32_t key) {
  std::lock_guard<std::mutex> hold(Lock);
  Factories.erase(key);
}

bool ScheduledTaskFactoryMapClass::Has_Factory_Method(uint32_t key) const {
  std::lock_guard<std::mutex> hold(Lock);
  return Factories.count(key) != 0;
}

ScheduledTaskClass* ScheduledTaskFactoryMapClass::Create_Scheduled_Task(uint32_t key) const {
  const ScheduledTaskFactoryClass* factory = nullptr;
  {
    std::lock_guard<std::mutex> hold(Lock);
    auto it = Factories.find(key);
    if (it == Factories.end()) return nullptr;
    factory = it->second;
  }
  // Called after the lock is released, so that a task's constructor may use this map itself;
  // std::mutex is not recursive and would deadlock.
  return factory->Create();
}

ScheduledTaskFactoryMapClass& Get_Scheduled_Task_Factory() {
  // Never destroyed: tasks may be saved or loaded from exit-time destructors.
  static std::once_flag once;
  static ScheduledTaskFactoryMapClass* map = nullptr;
  std::call_once(once, [] { map = new ScheduledTaskFactoryMapClass(); });
  return *map;
}

bool Has_Factory_Method(uint32_t key) { return TheScheduledTaskFactory.Has_Factory_Method(key); }

ScheduledTaskClass* Create_Scheduled_Task(uint32_t key) {
  return TheScheduledTaskFactory.Create_Scheduled_Task(key);
}
