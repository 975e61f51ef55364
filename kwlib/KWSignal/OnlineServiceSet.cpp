#include "KWSignal/OnlineServiceSet.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "KWSignal/TaskScheduler.h"
#include "platform/Handles.h"
#include "platform/ImmortalObject.h"
#include "platform/Notice.h"
#include "platform/Threads.h"

constinit const TypeRecordClass KWOnlineComponentClass_Type_Record(nullptr,
                                                                   "KWOnlineComponentClass");
constinit const TypeRecordClass KWOnlineTaskClass_Type_Record(nullptr, "KWOnlineTaskClass");
constinit const TypeRecordClass OnlineServiceClass::Type_Record(nullptr, "OnlineServiceClass");

// Scheduler hooks ----------------------------------------------------------------------

namespace {

TaskScheduler* Create_Task_Scheduler(uint32_t growth_step, uint32_t granularity_ms, bool queue_only) {
  return new TaskScheduler(growth_step, KWTimeType(granularity_ms, 0), queue_only);
}

void Service_Task_Scheduler(TaskScheduler* scheduler, KWTimeType now) { scheduler->Service(now); }

void Destroy_Task_Scheduler(TaskScheduler* scheduler) { delete scheduler; }

constinit std::mutex g_scheduler_hooks_lock;
constinit OnlineSchedulerHooks g_scheduler_hooks{&Create_Task_Scheduler, &Service_Task_Scheduler,
                                                 &Destroy_Task_Scheduler};

OnlineSchedulerHooks Get_Scheduler_Hooks() {
  std::lock_guard<std::mutex> hold(g_scheduler_hooks_lock);
  return g_scheduler_hooks;
}

TaskScheduler* Create_Scheduler() {
  OnlineSchedulerHooks hooks = Get_Scheduler_Hooks();
  if (hooks.Create == nullptr) return nullptr;
  return hooks.Create(OnlineServiceSetClass::SCHEDULER_GROWTH_STEP,
                      OnlineServiceSetClass::SCHEDULER_GRANULARITY_MS,
                      OnlineServiceSetClass::SCHEDULER_QUEUE_ONLY);
}

void Service_Scheduler(TaskScheduler* scheduler, KWTimeType now) {
  OnlineSchedulerHooks hooks = Get_Scheduler_Hooks();
  if (hooks.Service != nullptr && scheduler != nullptr) hooks.Service(scheduler, now);
}

void Destroy_Scheduler(TaskScheduler* scheduler) {
  if (scheduler == nullptr) return;
  OnlineSchedulerHooks hooks = Get_Scheduler_Hooks();
  if (hooks.Destroy != nullptr) hooks.Destroy(scheduler);
}

}  // namespace

OnlineSchedulerHooks Set_Online_Scheduler_Hooks(const OnlineSchedulerHooks& hooks) {
  std::lock_guard<std::mutex> hold(g_scheduler_hooks_lock);
  return std::exchange(g_scheduler_hooks, hooks);
}

// The set ----------------------------------------------------------------------------

// Ticks of any set running on this thread: each holds its set's lock.
thread_local constinit uint32_t OnlineServiceSetClass::Ticks_On_This_Thread = 0;

OnlineServiceSetClass::OnlineServiceSetClass() = default;

OnlineServiceSetClass::~OnlineServiceSetClass() {
  // A Service or Tick of this thread that called out to what destroys the set ends
  // after that call without touching the set; a Tick's hold on the lock is left here.
  {
    const uint32_t current = Get_Current_Thread_Id();
    CriticalSectionLockClass hold(Lock);
    // Only this thread's: the background thread's tick ends as it would (waited for
    // below), and a Service on another thread at this point is the owner's error.
    std::erase_if(Runs, [&](RunState* run) {
      if (run->Thread != current) return false;
      run->Ended = true;
      if (run->Holds_Lock) Lock.Leave();
      if (run->Holds_Scheduler_Lock) Scheduler_Lock.Leave();
      return true;
    });
  }
  // The background thread must be done with this set before its members go.
  if (KWOnlineBackgroundThread* thread = KWOnlineBackgroundThread::Find_Instance()) {
    if (thread->Get_Thread_Id() == Get_Current_Thread_Id() && thread->Is_Thread_Running()) {
      // Destroyed from its own tick: the thread cannot wait for itself, and it holds the
      // tick lock. It ticks this set no more and ends after the tick. Another set made
      // and destroyed inside the tick leaves the thread to the set it ticks.
      if (thread->Get_Owner() == this) thread->Request_Stop();
      thread->Detach(this);
    } else {
      if (thread->Get_Control_Lock().Is_Held_By_This_Thread()) {
        // Inside a control call of this thread (a notice given under the lock that
        // destroys the set, or an exit begun there).
        thread->Await_End_For(this, STOP_WAIT_SECONDS);
      } else {
        std::lock_guard control(thread->Get_Control_Lock());
        thread->Stop_For(this, STOP_WAIT_SECONDS);
      }
      thread->Detach(this);
    }
  }
  RefCountPtr<OnlineServiceClass> taken[SERVICE_SLOTS];
  Take_All(taken);
  for (uint32_t i = SERVICE_SLOTS; i-- > 0;) taken[i] = nullptr;
  Destroy_Scheduler(Scheduler.exchange(nullptr));
}

namespace {

// The process-wide set stopped at exit; its Start is refused from then on.
std::atomic<OnlineServiceSetClass*> g_set_stopped_at_exit{nullptr};

// The process-wide set's place on the exit-time list: it stops the set there (thread
// ended, slots emptied) but leaves its memory and scheduler, since a caller's thread may
// still be inside its Service while the process exits.
class OnlineSetExitHolder final : public SingletonHolderClass {
 public:
  void Destroy_Instance() override {
    OnlineServiceSetClass* set = SingletonClass<OnlineServiceSetClass>::Get_Instance();
    if (set == nullptr) return;
    g_set_stopped_at_exit.store(set, std::memory_order_release);
    set->Stop();
  }
};

OnlineSetExitHolder& Exit_Holder() {
  static ImmortalObject<OnlineSetExitHolder> holder;
  return *holder;
}

}  // namespace

OnlineServiceSetClass* OnlineServiceSetClass::Create_Instance() {
  if (OnlineServiceSetClass* set = SingletonClass<OnlineServiceSetClass>::Get_Instance()) return set;
  OnlineServiceSetClass* set = SingletonClass<OnlineServiceSetClass>::Create_Instance();
  // The list stops the set rather than destroying it (Destroy_Instance still does).
  Remove_From_Singleton_List(SingletonClass<OnlineServiceSetClass>::Get_Holder());
  Remove_From_Singleton_List(&Exit_Holder());
  Add_To_Singleton_List(&Exit_Holder());
  return set;
}

OnlineServiceSetClass* OnlineServiceSetClass::Get() { return Create_Instance(); }

bool OnlineServiceSetClass::Exists() { return SingletonClass<OnlineServiceSetClass>::Has_Instance(); }

void OnlineServiceSetClass::Destroy_Instance() {
  SingletonClass<OnlineServiceSetClass>::Destroy_Instance();
}

bool OnlineServiceSetClass::Start() {
  KWOnlineBackgroundThread& thread = KWOnlineBackgroundThread::Get_Instance();
  // From a tick: the thread is running already, and an exit stop may hold the lock
  // while it waits for this very tick to end.
  if (thread.Is_This_Thread()) return false;
  std::lock_guard control(thread.Get_Control_Lock());
  {
    // Released before the thread is started: its ticks take the thread's tick lock,
    // then this one.
    CriticalSectionLockClass hold(Lock);
    if (Is_Started() || g_set_stopped_at_exit.load(std::memory_order_acquire) == this ||
        thread.Is_Stopped_For_Exit())
      return false;
    if (Get_Scheduler() == nullptr) Scheduler.store(Create_Scheduler(), std::memory_order_release);
    // Before the thread runs: its first tick may destroy the set.
    Started.store(true, std::memory_order_release);
  }
  if (!thread.Start_For(this)) {
    Started.store(false, std::memory_order_release);
    Platform_Notice(
        "OnlineServiceSetClass::Start -- the background thread could not be started (its "
        "previous run has not ended)");
    return false;
  }
  return true;
}

void OnlineServiceSetClass::Stop(uint32_t seconds) {
  if (KWOnlineBackgroundThread* thread = KWOnlineBackgroundThread::Find_Instance()) {
    if (thread->Is_This_Thread()) {
      // From a tick: Stop_For asks the thread to end and changes nothing else there, so
      // it needs no lock, and taking it would wait for an exit stop that waits for this
      // tick.
      thread->Stop_For(this, seconds);
    } else if (thread->Get_Control_Lock().Is_Held_By_This_Thread()) {
      // Inside a control call of this thread: a notice given under the lock that stops
      // the set, or an exit begun there (the exit-time list stops the process-wide set).
      thread->Await_End_For(this, seconds);
    } else {
      std::lock_guard control(thread->Get_Control_Lock());
      thread->Stop_For(this, seconds);
    }
  }
  RefCountPtr<OnlineServiceClass> taken[SERVICE_SLOTS];
  {
    CriticalSectionLockClass hold(Lock);
    Take_All(taken);
    Started.store(false, std::memory_order_release);
  }
  for (RefCountPtr<OnlineServiceClass>& service : taken) service = nullptr;
}

RefCountPtr<OnlineServiceClass> OnlineServiceSetClass::Get_Service(uint32_t slot) {
  if (slot >= SERVICE_SLOTS) return nullptr;
  CriticalSectionLockClass hold(Lock);
  return Services[slot];
}

bool OnlineServiceSetClass::Set_Service(uint32_t slot, OnlineServiceClass* service) {
  if (slot >= SERVICE_SLOTS || service == nullptr) return false;
  CriticalSectionLockClass hold(Lock);
  if (Services[slot]) return false;
  Services[slot] = service;
  return true;
}

bool OnlineServiceSetClass::Remove_Service(uint32_t slot) {
  if (slot >= SERVICE_SLOTS) return false;
  RefCountPtr<OnlineServiceClass> removed;
  {
    CriticalSectionLockClass hold(Lock);
    removed = std::move(Services[slot]);
  }
  // Released outside the lock: a service's destructor may wait for other threads.
  return true;
}

void OnlineServiceSetClass::Release_All() {
  RefCountPtr<OnlineServiceClass> taken[SERVICE_SLOTS];
  Take_All(taken);
  for (RefCountPtr<OnlineServiceClass>& service : taken) service = nullptr;
}

void OnlineServiceSetClass::Take_All(RefCountPtr<OnlineServiceClass> (&taken)[SERVICE_SLOTS]) {
  CriticalSectionLockClass hold(Lock);
  for (uint32_t i = 0; i < SERVICE_SLOTS; ++i) taken[i] = std::move(Services[i]);
}

void OnlineServiceSetClass::Service(KWTimeType now) {
  RunState run{Get_Current_Thread_Id()};
  // Inside a tick of this set or of another one: that tick holds its set's lock.
  const bool in_tick = Ticks_On_This_Thread > 0;
  {
    CriticalSectionLockClass hold(Lock);
    Runs.push_back(&run);
  }
  // Entered by hand: a task that destroys the set leaves it in the destructor. From a
  // tick, which holds its set's lock, a pass another thread runs is not waited for: its
  // tasks may take that lock. The due tasks are left to the next pass.
  if (in_tick ? Scheduler_Lock.Try_Enter() : (Scheduler_Lock.Enter(), true)) {
    run.Holds_Scheduler_Lock = true;
    Service_Scheduler(Get_Scheduler(), now);
    // A task destroyed the set: touch nothing of it.
    if (run.Ended) return;
    run.Holds_Scheduler_Lock = false;
    Scheduler_Lock.Leave();
  }
  RefCountPtr<OnlineServiceClass> services[SERVICE_SLOTS];
  {
    CriticalSectionLockClass hold(Lock);
    for (uint32_t i = 0; i < SERVICE_SLOTS; ++i) services[i] = Services[i];
  }
  // Each holds a reference of its own and nothing of the set is read between the calls.
  for (RefCountPtr<OnlineServiceClass>& service : services) {
    if (!service) continue;
    service->Service(now);
    // The service destroyed the set: call no further one and touch nothing of it.
    if (run.Ended) return;
  }
  CriticalSectionLockClass hold(Lock);
  Runs.erase(std::find(Runs.begin(), Runs.end(), &run));
}

void OnlineServiceSetClass::Tick() {
  RunState run{Get_Current_Thread_Id()};
  // Entered by hand: a service that destroys the set leaves the lock in the destructor.
  Lock.Enter();
  run.Holds_Lock = true;
  Runs.push_back(&run);
  ++Ticks_On_This_Thread;
  const KWTimeType now = Get_Current_Time();
  for (uint32_t i = 0; i < SERVICE_SLOTS; ++i) {
    // A reference of its own: the service may empty its slot during the tick.
    RefCountPtr<OnlineServiceClass> service = Services[i];
    if (!service) continue;
    service->Background_Tick(now);
    // The service destroyed the set (which left the lock): touch nothing of it.
    if (run.Ended) {
      --Ticks_On_This_Thread;
      return;
    }
  }
  --Ticks_On_This_Thread;
  Runs.erase(std::find(Runs.begin(), Runs.end(), &run));
  Lock.Leave();
}

// The background thread ---------------------------------------------------------------

namespace {

std::atomic<KWOnlineBackgroundThread*> g_background_thread{nullptr};

void Stop_Background_Thread_At_Exit() {
  if (KWOnlineBackgroundThread* thread = KWOnlineBackgroundThread::Find_Instance()) thread->Stop_For_Exit();
}

// Registered at the thread's first start, so that it runs before the exit handlers of
// what was set up before (logging among them): the thread ends while what its ticks
// reach is still there, not after logging's exit teardown.
void Register_Exit_Stop() {
  static const bool registered = [] {
    std::atexit(&Stop_Background_Thread_At_Exit);
    return true;
  }();
  (void)registered;
}

}  // namespace

KWOnlineBackgroundThread::KWOnlineBackgroundThread() : ThreadClass(THREAD_NAME, 0, 0, 0) {}

KWOnlineBackgroundThread& KWOnlineBackgroundThread::Get_Instance() {
  static ImmortalObject<KWOnlineBackgroundThread> thread;
  static const bool published = [] {
    g_background_thread.store(thread.Get(), std::memory_order_release);
    return true;
  }();
  (void)published;
  return *thread;
}

KWOnlineBackgroundThread* KWOnlineBackgroundThread::Find_Instance() {
  return g_background_thread.load(std::memory_order_acquire);
}

KWHandle KWOnlineBackgroundThread::Get_Thread_Handle() {
  KWOnlineBackgroundThread* thread = Find_Instance();
  if (thread == nullptr || !thread->Is_Thread_Running()) return nullptr;
  return thread->ThreadClass::Get_Thread_Handle();
}

uint32_t KWOnlineBackgroundThread::Get_Thread_ID() {
  KWOnlineBackgroundThread* thread = Find_Instance();
  return thread == nullptr ? 0 : thread->Get_Thread_Id();
}

// Start_For and Stop_For change the owner only while the thread is not running, so no
// tick can see the change half-way; they leave the tick lock alone, since a tick may
// take the control lock (a service that stops the set from its tick).
bool KWOnlineBackgroundThread::Start_For(OnlineServiceSetClass* set) {
  if (set == nullptr) return false;
  // A set destroyed from its own tick left the thread ending with no set: wait for it.
  if (Is_Thread_Running() && Get_Owner() == nullptr && Is_Stop_Requested()) {
    // wait: own thread, bounded; a thread still running after it keeps Start_For false
    Stop(OnlineServiceSetClass::STOP_WAIT_SECONDS);
  }
  if (Is_Thread_Running() || Is_Stopped_For_Exit()) return false;
  Register_Exit_Stop();
  Owner.store(set, std::memory_order_release);
  StopRequested.store(false, std::memory_order_release);
  if (Start() != 0) return true;
  Clear_Owner(set);
  return false;
}

void KWOnlineBackgroundThread::Stop_For_Exit() {
  if (Control_Lock.Is_Held_By_This_Thread()) {
    // The process exits inside a control call of this thread (a notice of the start or
    // stop that ends it): the lock is held here already, and that call may be inside
    // ThreadClass::Stop, so the thread's state is left alone; only its end is awaited.
    StoppedForExit.store(true, std::memory_order_release);
    Await_End_For(nullptr, OnlineServiceSetClass::STOP_WAIT_SECONDS);
    return;
  }
  if (Is_This_Thread()) {
    // The process exits from one of the thread's own ticks: it cannot wait for itself,
    // and the control lock may be held by a Stop on another thread that waits for this
    // very tick. Refusing later starts and asking the thread to end need no lock.
    StoppedForExit.store(true, std::memory_order_release);
    Request_Stop();
    return;
  }
  std::lock_guard control(Control_Lock);
  StoppedForExit.store(true, std::memory_order_release);
  if (!Is_Thread_Running()) return;
  Request_Stop();
  // The process exits from one of the thread's own ticks: it cannot wait for itself.
  if (Get_Thread_Id() == Get_Current_Thread_Id()) return;
  // wait: own thread, bounded; one still running after it is reported by Stop
  Stop(OnlineServiceSetClass::STOP_WAIT_SECONDS);
}

void KWOnlineBackgroundThread::Await_End_For(OnlineServiceSetClass* set, uint32_t seconds) {
  if (set != nullptr && Get_Owner() != set) return;
  if (!Is_Thread_Running() || Get_Thread_Id() == Get_Current_Thread_Id()) return;
  Request_Stop();
  KWHandle handle = ThreadClass::Get_Thread_Handle();
  // wait: own thread, bounded
  Wait_For_Handle(&handle, seconds * 1000u);
}

void KWOnlineBackgroundThread::Stop_For(OnlineServiceSetClass* set, uint32_t seconds) {
  if (set == nullptr || Get_Owner() != set) return;
  Request_Stop();
  Stop(seconds);
  if (Is_Thread_Running()) return;  // reported by Stop; stays attached
  Clear_Owner(set);
}

void KWOnlineBackgroundThread::Detach(OnlineServiceSetClass* set) {
  if (set == nullptr) return;
  // On the thread itself only from a tick, which already holds the tick lock.
  if (Get_Thread_Id() == Get_Current_Thread_Id() && Is_Thread_Running()) {
    Clear_Owner(set);
    return;
  }
  std::lock_guard<std::mutex> tick(Tick_Lock);
  Clear_Owner(set);
}

void KWOnlineBackgroundThread::Clear_Owner(OnlineServiceSetClass* set) {
  Owner.compare_exchange_strong(set, nullptr, std::memory_order_acq_rel);
}

void KWOnlineBackgroundThread::Thread_Function() {
  while (!Is_Stop_Requested() && Is_Running()) {
    {
      std::lock_guard<std::mutex> tick(Tick_Lock);
      if (OnlineServiceSetClass* set = Owner.load(std::memory_order_acquire)) set->Tick();
    }
    Thread_Sleep(OnlineServiceSetClass::TICK_SLEEP_MS);
  }
}
