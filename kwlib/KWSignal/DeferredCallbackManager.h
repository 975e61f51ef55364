// Deferred callbacks: DeferredCallbackManagerClass turns signals into callbacks that run
// later, on a TaskScheduler; DeferredCallQueueClass is a queue of one-shot calls.
//
// The manager listens to chosen signal types of chosen generators (Register_Generator).
// When a registered generator signals, every callback index registered for it becomes
// pending and one DeferredCallbackManagerServiceTask is scheduled (if none is); the run
// calls the callbacks of every pending index once, in set order. Several triggers
// before the run cost one run. A callback may add or remove callbacks (itself too) and
// may trigger again: the new trigger schedules a new run, one granularity step after
// the running pass. A callback may destroy the manager: the run then ends at once,
// calling no further callback and touching nothing of the manager. The manager holds its task by a counted reference, so a scheduler
// Reset, Load or destruction never leaves it dangling. The manager watches its scheduler
// (TaskSchedulerWatcher): once the scheduler is destroyed, a trigger marks the indices
// pending and schedules nothing (Get_Scheduler is then null).
//
// Results: every operation stores its result in the error value (Get_Error): 0, 0x4001
// for an index not below the callback count, 0x4002 for a generator never registered.
// Register_Deferred_Callback_Error_Facility gives those codes their texts.
//
// Callback objects (DeferredCallbackClass) are not owned by the manager; the queue
// owns what is pushed to it and destroys each object after its call.
//
// Thread safety: the manager belongs to the thread that owns its scheduler and its
// generators. The queue locks itself: Push, Remove and Flush may run on any thread. The
// queue may be destroyed by a call of its own Flush (see Flush), otherwise only while
// no Push, Remove or Flush runs.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <oneapi/tbb/spin_mutex.h>

#include "KWCore/ErrorType.h"
#include "KWSignal/ScheduledTask.h"
#include "KWSignal/SignalGenerator.h"
#include "KWSignal/TaskScheduler.h"

// A callback object: Call is its third virtual operation.
class DeferredCallbackClass {
 public:
  virtual ~DeferredCallbackClass() = default;
  // Run by DeferredCallQueueClass::Flush after Call, before the object is destroyed.
  virtual void After_Call() {}
  virtual void Call() = 0;
};

inline constexpr uint16_t DEFERRED_CALLBACK_FACILITY = 0x4000;
inline constexpr uint16_t DEFERRED_CALLBACK_INDEX_INVALID = 0x4001;
inline constexpr uint16_t DEFERRED_CALLBACK_GENERATOR_NOT_REGISTERED = 0x4002;
inline constexpr uint16_t DEFERRED_CALLBACK_INTERNAL_ERROR = 0x4003;

class DeferredCallbackManagerClass;

class DeferredCallbackManagerServiceTask
    : public ScheduledTaskImpl<DeferredCallbackManagerServiceTask> {
 public:
  static constexpr char FACTORY_NAME[] = "DeferredCallbackManagerServiceTask";

  DeferredCallbackManagerServiceTask(KWTimeType service_time, DeferredCallbackManagerClass* manager);
  void Service_Impl(KWTimeType now) override;
  void Set_Manager(DeferredCallbackManagerClass* manager) { Manager = manager; }
  DeferredCallbackManagerClass* Get_Manager() const { return Manager; }

 private:
  DeferredCallbackManagerClass* Manager;
};

class DeferredCallbackManagerClass : public SignalListenerClass, private TaskSchedulerWatcher {
 public:
  // A null scheduler is a fatal assert.
  DeferredCallbackManagerClass(uint32_t callback_count, TaskScheduler* scheduler);
  ~DeferredCallbackManagerClass() override;

  void On_Signal(SignalGenerator* generator, KWSignalType, SignalDataClass*) override { Trigger(generator); }
  bool Is_Saveable() const override { return true; }

  uint16_t Add_Callback(uint32_t index, DeferredCallbackClass* callback);
  // How many were erased (0 or 1), or 0x4001.
  uint32_t Remove_Callback(uint32_t index, DeferredCallbackClass* callback);
  uint16_t Register_Generator(uint32_t index, SignalGenerator* generator, KWSignalType type);
  // Stops listening to the generator (every index and type); its map entries stay.
  uint16_t Unregister_Generator(uint32_t index, SignalGenerator* generator);
  void Clear_Index(uint32_t index);
  void Set_Callback_Count(uint32_t count);
  // 0; error 0x4002 for a generator never registered.
  uint32_t Trigger(SignalGenerator* generator);
  void Service();

  KW::ErrorType Get_Error() const { return Error; }
  uint32_t Get_Callback_Count() const { return uint32_t(Pending.size()); }
  bool Is_Pending(uint32_t index) const { return index < Pending.size() && Pending[index] != 0; }
  DeferredCallbackManagerServiceTask* Get_Service_Task() const { return Task.Get(); }
  // Null once the scheduler is destroyed.
  TaskScheduler* Get_Scheduler() const { return Scheduler; }

 private:
  void Scheduler_Destroyed(TaskScheduler* scheduler) override;

  std::multimap<SignalGenerator*, uint32_t> GeneratorMap;
  std::multimap<uint32_t, SignalGenerator*> IndexMap;
  std::vector<std::set<DeferredCallbackClass*>> Callbacks;
  // One flag per index. Bytes, not vector<bool>: writes go through a checked index.
  std::vector<uint8_t> Pending;
  TaskScheduler* Scheduler;
  RefCountPtr<DeferredCallbackManagerServiceTask> Task;
  KW::ErrorType Error;
  // The running Service's flag, set by the destructor.
  bool* ServiceEnded = nullptr;
};

// The texts of facility 0x4000 under the error-facility registry; once per process.
void Register_Deferred_Callback_Error_Facility();

class DeferredCallQueueClass {
 public:
  static constexpr size_t RESERVED_ENTRIES = 32768;

  DeferredCallQueueClass();
  ~DeferredCallQueueClass();
  DeferredCallQueueClass(const DeferredCallQueueClass&) = delete;
  DeferredCallQueueClass& operator=(const DeferredCallQueueClass&) = delete;

  // What Remove did with the object.
  enum class RemoveResult {
    DESTROYED,      // taken out of the queue or out of a Flush that had not called it
    LEFT_TO_FLUSH,  // a Flush is calling it and destroys it after
    NOT_FOUND,      // nowhere: never pushed, or already called and destroyed
  };

  // The queue owns the object from here on.
  void Push(DeferredCallbackClass* callback);
  // Destroys the object only when it takes it out: of the queue, or of a running Flush
  // that has not called it yet (it is then never called). One a running Flush is
  // calling is left to it, and one found nowhere is not touched: a Flush on another
  // thread may have destroyed it, so each pushed object is destroyed exactly once
  // whatever the order of Remove and Flush. The address is only compared: the caller
  // passes one it pushed, and a Flush may free it at any time after its call.
  RemoveResult Remove(DeferredCallbackClass* callback);
  // Calls every queued object in order (Call, After_Call), destroying each. A call may
  // destroy the queue (on the flushing thread, while no other thread uses the queue):
  // the Flush then destroys that object, destroys the rest it took uncalled, and ends
  // without touching the queue; Flushes it runs inside end the same way.
  void Flush();

 private:
  // A running Flush: the entries it took, and the one it is calling.
  struct FlushState {
    std::vector<DeferredCallbackClass*>* Taken;
    DeferredCallbackClass* Claimed = nullptr;
    // Set by the destructor: a call of this Flush destroyed the queue.
    bool Ended = false;
  };

  tbb::spin_mutex Lock;
  std::vector<DeferredCallbackClass*> Entries;
  std::vector<FlushState*> Running;
};
