// ScheduledTaskClass: a piece of work that a TaskScheduler runs at a given time, and
// TheScheduledTaskFactory, which recreates saved tasks from their factory keys.
//
// A task is reference counted and sits in at most one scheduler place at a time: a
// priority-cache list (through its list membership) or the scheduler's heap. The
// scheduler manages HeapIndex, the scheduler pointer and TaskCount; the owner sets
// ServiceTime before scheduling. A task that repeats schedules itself again from
// Service_Impl (it then lands one granularity step later at the earliest).
//
// Factory keys: a task class names itself by the CRC-32 (zlib, start 0) of its class
// name. ScheduledTaskImpl<T> gives a class T (with `static constexpr char
// FACTORY_NAME[]`) its key, computed once in a process-wide cell, and its verbose key;
// Register_Scheduled_Task_Factory<T> enters T in TheScheduledTaskFactory so that a
// loaded file can recreate it. Only classes with a factory can be saved.
//
// Thread safety: the key cells and the factory map are built under std::call_once and
// locked; a task itself is used by its scheduler's thread only. The map and the
// factories it names are never destroyed: tasks may be made while the process exits.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

#include "KWCore/CRC.h"
#include "KWCore/KWTime.h"
#include "KWCore/MultiLinkedList.h"
#include "KWCore/RefCount.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/SaveOptions.h"
#include "platform/ImmortalObject.h"

class TaskScheduler;

class ScheduledTaskClass : public RefCountClass, public ListMembershipClass {
 public:
  static constexpr int32_t NOT_SCHEDULED = -1;
  static constexpr uint32_t CACHE_INDEX_BIT = 0x80000000u;

  ScheduledTaskClass() = default;
  explicit ScheduledTaskClass(KWTimeType service_time) : ServiceTime(service_time) {}
  // Leaves the scheduler that it names (see Set_Scheduler).
  ~ScheduledTaskClass() override;

  // Chunk 0 with this task's key, ServiceTime, HeapIndex and TaskCount.
  virtual bool Save(ChunkFile::ChunkFileWriterClass& writer, const SaveOptionsClass& options);
  // Reads what Save wrote; registers (old key -> this task) for pointer remapping.
  virtual bool Load(ChunkFile::ChunkFileReaderClass& reader, const SaveOptionsClass& options);
  virtual bool Is_Saveable() const { return true; }
  virtual uint32_t Get_Factory_Key() const = 0;
  virtual const char* Get_Factory_Key_Verbose() const = 0;
  // The entry the scheduler calls for a due task.
  virtual void Service(KWTimeType now) { Service_Impl(now); }
  virtual void Service_Impl(KWTimeType now) = 0;

  KWTimeType Get_Service_Time() const { return ServiceTime; }
  void Set_Service_Time(KWTimeType time) { ServiceTime = time; }
  int32_t Get_Heap_Index() const { return HeapIndex; }
  void Set_Heap_Index(int32_t index) { HeapIndex = index; }
  // The scheduler the task was last scheduled on (or loaded into), until it is
  // unscheduled or that scheduler is destroyed; a pass that runs it, and Reset or Load
  // dropping it, leave the name. A scheduler knows the tasks that name it, so that its
  // destruction can clear every one.
  TaskScheduler* Get_Scheduler() const { return Scheduler; }
  void Set_Scheduler(TaskScheduler* scheduler);
  uint64_t Get_Task_Count() const { return TaskCount; }
  void Set_Task_Count(uint64_t count) { TaskCount = count; }
  bool Is_Scheduled() const { return HeapIndex != NOT_SCHEDULED; }

  // Order of tasks: earlier time first, then lower task count.
  bool Is_Before(const ScheduledTaskClass& other) const {
    const uint64_t a = ServiceTime.Get_UInt64(), b = other.ServiceTime.Get_UInt64();
    return a < b || (a == b && TaskCount < other.TaskCount);
  }

 protected:
  friend class TaskScheduler;
  // Reads the micro chunks of an open chunk 0 (what Save wrote there).
  bool Load_Atomic_Data(ChunkFile::ChunkFileReaderClass& reader);

  KWTimeType ServiceTime;
  int32_t HeapIndex = NOT_SCHEDULED;
  TaskScheduler* Scheduler = nullptr;
  uint64_t TaskCount = 0;
};

// Makes tasks of one class.
class ScheduledTaskFactoryClass {
 public:
  virtual ~ScheduledTaskFactoryClass() = default;
  // Constructs a task in `memory` (suitably sized and aligned).
  virtual ScheduledTaskClass* Construct(void* memory) const = 0;
  // A new task with reference count 0.
  virtual ScheduledTaskClass* Create() const = 0;
};

// Factory key -> factory. Factories are not owned (static objects, never destroyed).
class ScheduledTaskFactoryMapClass {
 public:
  // False when the key already has another factory.
  bool Register(uint32_t key, const ScheduledTaskFactoryClass* factory);
  void Unregister(uint32_t key);
  bool Has_Factory_Method(uint32_t key) const;
  ScheduledTaskClass* Create_Scheduled_Task(uint32_t key) const;

 private:
  mutable std::mutex Lock;
  std::unordered_map<uint32_t, const ScheduledTaskFactoryClass*> Factories;
};

// The process-wide factory map, built on first use.
ScheduledTaskFactoryMapClass& Get_Scheduled_Task_Factory();
#define TheScheduledTaskFactory (Get_Scheduled_Task_Factory())

bool Has_Factory_Method(uint32_t key);
ScheduledTaskClass* Create_Scheduled_Task(uint32_t key);

// The factory key of task class T: CRC-32 of T::FACTORY_NAME, computed once.
template <class T>
uint32_t Scheduled_Task_Factory_Key() {
  static std::once_flag once;
  static uint32_t key = 0;
  std::call_once(once, [] { key = CRC_Memory(T::FACTORY_NAME, sizeof(T::FACTORY_NAME) - 1); });
  return key;
}

// Base for a task class T: its factory key and verbose key.
template <class T, class Base = ScheduledTaskClass>
class ScheduledTaskImpl : public Base {
 public:
  using Base::Base;
  uint32_t Get_Factory_Key() const override { return Scheduled_Task_Factory_Key<T>(); }
  const char* Get_Factory_Key_Verbose() const override { return T::FACTORY_NAME; }
};

template <class T>
class ScheduledTaskFactoryOf final : public ScheduledTaskFactoryClass {
 public:
  ScheduledTaskClass* Construct(void* memory) const override { return ::new (memory) T(); }
  ScheduledTaskClass* Create() const override { return new T(); }
};

// Enters T (default-constructible) in TheScheduledTaskFactory; true when T's key is
// served by T's factory afterwards.
template <class T>
bool Register_Scheduled_Task_Factory() {
  // Never destroyed, as the map that keeps it: a load may make tasks while the process
  // exits (from exit-time destructors, or on another thread).
  static ImmortalObject<ScheduledTaskFactoryOf<T>> factory;
  return TheScheduledTaskFactory.Register(Scheduled_Task_Factory_Key<T>(), factory.Get());
}
