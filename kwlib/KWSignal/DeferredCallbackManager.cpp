#include "KWSignal/DeferredCallbackManager.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "KWCore/Assert.h"

// Service task ------------------------------------------------------------------------------

DeferredCallbackManagerServiceTask::DeferredCallbackManagerServiceTask(KWTimeType service_time,
                                                                       DeferredCallbackManagerClass* manager)
    : Manager(manager) {
  ServiceTime = service_time;
}

void DeferredCallbackManagerServiceTask::Service_Impl(KWTimeType) {
  if (Manager != nullptr) Manager->Service();
}

// Manager --------------------------------------------------------------------------------------

DeferredCallbackManagerClass::DeferredCallbackManagerClass(uint32_t callback_count, TaskScheduler* scheduler)
    : Callbacks(callback_count), Pending(callback_count, 0), Scheduler(scheduler) {
  KW_FATAL_ASSERT(scheduler != nullptr);
  Watch_Scheduler(Scheduler, this);
}

DeferredCallbackManagerClass::~DeferredCallbackManagerClass() {
  // A running Service learns that its callback destroyed the manager.
  if (ServiceEnded != nullptr) *ServiceEnded = true;
  Unwatch_Scheduler(Scheduler, this);
  if (Task) {
    // Cleared first: a task the scheduler keeps (unscheduling is refused while
    // suspended) then runs without reaching this manager.
    Task->Set_Manager(nullptr);
    // A task a scheduler Reset (or destruction) dropped is no longer its to unschedule.
    if (Task->Is_Scheduled() && Task->Get_Scheduler() != nullptr) Task->Get_Scheduler()->Unschedule_Task(Task.Get());
    Task = nullptr;
  }
}

uint16_t DeferredCallbackManagerClass::Add_Callback(uint32_t index, DeferredCallbackClass* callback) {
  if (index >= Callbacks.size()) return (Error = DEFERRED_CALLBACK_INDEX_INVALID).Get_Code();
  Callbacks[index].insert(callback);
  Error = 0;
  return 0;
}

uint32_t DeferredCallbackManagerClass::Remove_Callback(uint32_t index, DeferredCallbackClass* callback) {
  if (index >= Callbacks.size()) return (Error = DEFERRED_CALLBACK_INDEX_INVALID).Get_Code();
  Error = 0;
  return uint32_t(Callbacks[index].erase(callback));
}

uint16_t DeferredCallbackManagerClass::Register_Generator(uint32_t index, SignalGenerator* generator,
                                                         KWSignalType type) {
  if (index >= Callbacks.size()) return (Error = DEFERRED_CALLBACK_INDEX_INVALID).Get_Code();
  GeneratorMap.emplace(generator, index);
  IndexMap.emplace(index, generator);
  Add_Listener(generator, this, type);
  Error = 0;
  return 0;
}

uint16_t DeferredCallbackManagerClass::Unregister_Generator(uint32_t index, SignalGenerator* generator) {
  if (index >= Callbacks.size()) return (Error = DEFERRED_CALLBACK_INDEX_INVALID).Get_Code();
  auto [first, last] = GeneratorMap.equal_range(generator);
  const bool registered = std::any_of(first, last, [index](const auto& entry) { return entry.second == index; });
  if (!registered) return (Error = DEFERRED_CALLBACK_GENERATOR_NOT_REGISTERED).Get_Code();
  Remove_Listener_From_Generator(generator, this);
  Error = 0;
  return 0;
}

void DeferredCallbackManagerClass::Clear_Index(uint32_t index) {
  if (index >= Callbacks.size()) {
    Error = DEFERRED_CALLBACK_INDEX_INVALID;
    return;
  }
  Callbacks[index].clear();
  std::vector<SignalGenerator*> generators;
  auto [first, last] = IndexMap.equal_range(index);
  for (auto it = first; it != last; ++it) generators.push_back(it->second);
  for (SignalGenerator* generator : generators) Unregister_Generator(index, generator);
  Error = 0;
}

void DeferredCallbackManagerClass::Set_Callback_Count(uint32_t count) {
  for (uint32_t index = uint32_t(Callbacks.size()); index-- > count;) Clear_Index(index);
  Callbacks.resize(count);
  Pending.resize(count, 0);
}

void DeferredCallbackManagerClass::Scheduler_Destroyed(TaskScheduler* scheduler) {
  if (scheduler == Scheduler) Scheduler = nullptr;
}

uint32_t DeferredCallbackManagerClass::Trigger(SignalGenerator* generator) {
  auto [first, last] = GeneratorMap.equal_range(generator);
  if (first == last) {
    Error = DEFERRED_CALLBACK_GENERATOR_NOT_REGISTERED;
    return 0;
  }
  // The map keeps entries of indices that a smaller callback count dropped.
  for (auto it = first; it != last; ++it)
    if (it->second < Pending.size()) Pending.at(it->second) = 1;
  Error = 0;
  // Without a scheduler the indices stay pending; nothing runs them.
  if (Scheduler == nullptr) return 0;
  if (!Task) Task = new DeferredCallbackManagerServiceTask(KW_TIME_ZERO, this);
  if (!Task->Is_Scheduled()) {
    KWTimeType when = Scheduler->Get_Next_Service_Time();
    // During a pass: the next step, so a callback that triggers again cannot keep the
    // pass running.
    if (Scheduler->Get_Service_Depth() > 0) when = Scheduler->Get_Last_Service_Time() + Scheduler->Get_Granularity();
    Task->Set_Service_Time(when);
    Scheduler->Schedule_Task(Task.Get());
  }
  return 0;
}

void DeferredCallbackManagerClass::Service() {
  // Forgotten before the calls: a trigger they raise schedules a new run.
  Task = nullptr;
  bool ended = false;
  bool* const outer = std::exchange(ServiceEnded, &ended);
  for (uint32_t index = 0; index < Pending.size() && index < Callbacks.size(); ++index) {
    if (Pending[index] == 0) continue;
    Pending[index] = 0;
    // Callbacks may change the set: go on after the one called.
    auto it = Callbacks[index].begin();
    while (index < Callbacks.size() && it != Callbacks[index].end()) {
      DeferredCallbackClass* callback = *it;
      callback->Call();
      if (ended) {
        // The callback destroyed the manager: touch nothing of it, and tell a Service
        // this one runs inside.
        if (outer != nullptr) *outer = true;
        return;
      }
      if (index >= Callbacks.size()) break;
      it = Callbacks[index].upper_bound(callback);
    }
  }
  ServiceEnded = outer;
}

// Error texts -------------------------------------------------------------------------------

namespace {

class DeferredCallbackErrorHandler final : public ErrorStringHandlerClass {
 public:
  KW_string Get_Error_String(uint16_t code) const override {
    auto it = Texts.find(code);
    return it != Texts.end() ? KW_string(it->second) : KW_string("Error string not found!");
  }

 private:
  const std::map<uint16_t, const char*> Texts = {
      {DEFERRED_CALLBACK_INDEX_INVALID, "Callback index invalid."},
      {DEFERRED_CALLBACK_GENERATOR_NOT_REGISTERED, "Generator not registered."},
      {DEFERRED_CALLBACK_INTERNAL_ERROR, "An error internal to the sytem occured."},
  };
};

}  // namespace

void Register_Deferred_Callback_Error_Facility() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register_Error_Facility(DEFERRED_CALLBACK_FACILITY, std::make_unique<DeferredCallbackErrorHandler>());
  });
}

// Deferred call queue ------------------------------------------------------------------------

DeferredCallQueueClass::DeferredCallQueueClass() { Entries.reserve(RESERVED_ENTRIES); }

DeferredCallQueueClass::~DeferredCallQueueClass() {
  // A call inside a running Flush destroyed the queue: that Flush ends after the call
  // without touching the queue again.
  for (FlushState* flush : Running) flush->Ended = true;
  for (DeferredCallbackClass* callback : Entries) delete callback;
}

void DeferredCallQueueClass::Push(DeferredCallbackClass* callback) {
  tbb::spin_mutex::scoped_lock hold(Lock);
  Entries.push_back(callback);
}

DeferredCallQueueClass::RemoveResult DeferredCallQueueClass::Remove(DeferredCallbackClass* callback) {
  if (callback == nullptr) return RemoveResult::NOT_FOUND;
  RemoveResult result = RemoveResult::NOT_FOUND;
  {
    tbb::spin_mutex::scoped_lock hold(Lock);
    auto found = std::find(Entries.begin(), Entries.end(), callback);
    if (found != Entries.end()) {
      *found = nullptr;
      result = RemoveResult::DESTROYED;
    } else {
      for (FlushState* flush : Running) {
        auto taken = std::find(flush->Taken->begin(), flush->Taken->end(), callback);
        if (taken != flush->Taken->end()) {
          *taken = nullptr;
          result = RemoveResult::DESTROYED;
          break;
        }
        if (flush->Claimed == callback) result = RemoveResult::LEFT_TO_FLUSH;
      }
    }
  }
  // Only what was taken out under the lock is ours: a Flush that has released its
  // claim destroys the object itself, possibly at this very moment.
  if (result == RemoveResult::DESTROYED) delete callback;
  return result;
}

void DeferredCallQueueClass::Flush() {
  std::vector<DeferredCallbackClass*> fresh;
  fresh.reserve(RESERVED_ENTRIES);
  std::vector<DeferredCallbackClass*> taken;
  FlushState state{&taken};
  {
    tbb::spin_mutex::scoped_lock hold(Lock);
    taken.swap(Entries);
    Entries.swap(fresh);
    Running.push_back(&state);
  }
  for (size_t i = 0;; ++i) {
    DeferredCallbackClass* callback = nullptr;
    {
      tbb::spin_mutex::scoped_lock hold(Lock);
      if (i >= taken.size()) {
        Running.erase(std::find(Running.begin(), Running.end(), &state));
        break;
      }
      // Claimed: a Remove from here on leaves it to this Flush.
      callback = std::exchange(taken[i], nullptr);
      state.Claimed = callback;
    }
    if (callback == nullptr) continue;
    callback->Call();
    callback->After_Call();
    if (state.Ended) {
      // The call destroyed the queue: the entries this Flush took are its own alone;
      // the rest are destroyed uncalled.
      delete callback;
      for (size_t rest = i + 1; rest < taken.size(); ++rest) delete taken[rest];
      return;
    }
    {
      tbb::spin_mutex::scoped_lock hold(Lock);
      state.Claimed = nullptr;
    }
    delete callback;
  }
}
