// The online service set: five slots for the library's online services, the task
// scheduler they share, and the background thread that ticks them.
//
// OnlineServiceSetClass is a process-wide singleton (Create_Instance / Get / Exists /
// Destroy_Instance). The exit-time singleton list stops it (as Stop does) but does not
// destroy it: another thread may still run its Service while the process exits; from
// then on its Start answers false. The background thread is stopped earlier, by an exit
// handler registered at its first start: it runs before the exit handlers of what was
// set up before that start (logging among them), so the thread ends while what it
// reaches is still there; from then on no set starts it again (Start answers false).
// It also goes by
// OnlineServiceTableClass, with Shutdown and Remove_All_Services as the other names of
// Stop and Release_All. Other instances may be built (tests do); they share the one
// background thread, which serves one started set at a time.
//
// A service is an OnlineServiceClass (reference counted). The set calls two of its
// virtual operations:
//   Service(now)          from OnlineServiceSetClass::Service, on the caller's thread
//                         (the owner of the main loop), outside the set's lock;
//   Background_Tick(now)  from OnlineServiceSetClass::Tick, on the background thread
//                         every 10 ms, under the set's lock. Service_Tick is its other
//                         name. It is the service's fifth virtual operation (after the
//                         destructor, Delete_This, Get_Type and Service).
// Both hold a reference of their own to the service for the length of the call, so a
// service that empties its own slot while it runs lives until it has returned.
//
// Lifecycle: Start (once; a second Start returns false) creates the scheduler when the
// set has none and starts the background thread, which then ticks every occupied slot,
// sleeping 10 ms between ticks. Stop asks the thread to end, waits up to 10 s for it,
// then empties every slot and clears the started state; Start may then run again (it
// clears the stop request and reuses the scheduler). Threads stop cooperatively: a
// thread that has not ended in time is reported and left joinable (a later Stop or
// Start finds it again); Stop still empties the slots, after the running tick has
// released the lock. Destroying a started set stops the thread first.
//
// Task scheduler: the set's scheduler (TaskScheduler, growth step 2, granularity 1 ms,
// not queue-only) is made at the first Start, serviced by Service and destroyed with the
// set, through the hooks of Set_Online_Scheduler_Hooks (TaskScheduler's own by default;
// tests may install others, and a null hook does nothing).
//
// Thread safety: every member may run on any thread. The slots change and are ticked
// under the set's lock (Get_Lock, a recursive critical section), so a slot emptied by
// another thread is never released in the middle of its tick. Services on several
// threads take turns in the scheduler's pass; each copies the slots under the lock and
// calls the services after leaving it. A Service from a Background_Tick of this set or
// of another (which holds its set's lock, that a task of the running pass may take) does
// not wait for a pass another thread runs: it runs no tasks and leaves the due ones to
// the next pass. Elsewhere,
// Service must not run while the caller holds the set's lock. Start and Stop must not run
// from a service's Background_Tick (the thread cannot wait for itself; Stop there is
// reported and ends the thread after the current tick), nor while the caller holds the
// set's lock (the running tick could not finish).
//
// Destruction from inside: a scheduler task run by Service, a service's Service, or a
// service's Background_Tick may destroy the set (on the thread running that call, and
// outside any lock it took itself). The destructor marks the set's Service and Tick runs
// of its thread as ended (and leaves the lock a Tick holds): each ends after that call
// without touching the set, calling no further service. From a Background_Tick the
// destructor does not wait for its own thread: the thread ticks the set no more and
// ends after the tick; the next Start waits for it (up to 10 s). Another set made and
// destroyed inside a tick leaves the thread ticking the set it serves. Destroying the set
// while another thread runs one of its members is the owner's error.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWCore/LibraryInit.h"
#include "KWCore/RefCount.h"
#include "KWCore/Thread.h"
#include "KWCore/TypeRecord.h"
#include "platform/CriticalSection.h"
#include "platform/Threads.h"

class TaskScheduler;
class OnlineServiceSetClass;

// The type records of the online component and online task bases (no class of the
// library derives from them).
extern const TypeRecordClass KWOnlineComponentClass_Type_Record;
extern const TypeRecordClass KWOnlineTaskClass_Type_Record;

class OnlineServiceClass : public RefCountClass {
 public:
  static const TypeRecordClass Type_Record;  // "OnlineServiceClass"

  virtual const TypeRecordClass* Get_Type() const { return &Type_Record; }
  // Called by OnlineServiceSetClass::Service on the servicing thread.
  virtual void Service(KWTimeType now) { (void)now; }
  // Called by the background thread every tick, under the set's lock.
  virtual void Background_Tick(KWTimeType now) { (void)now; }

  void Service_Tick(KWTimeType now) { Background_Tick(now); }
};

// Hooks through which the task scheduler serves the set. Each may be null.
struct OnlineSchedulerHooks {
  // A new scheduler (growth step, granularity in ms, queue-only flag); null for none.
  TaskScheduler* (*Create)(uint32_t growth_step, uint32_t granularity_ms, bool queue_only) =
      nullptr;
  // Runs the tasks due at `now`.
  void (*Service)(TaskScheduler* scheduler, KWTimeType now) = nullptr;
  // Frees a scheduler that Create made.
  void (*Destroy)(TaskScheduler* scheduler) = nullptr;
};

// Installs the hooks (process-wide) and returns the previous ones.
OnlineSchedulerHooks Set_Online_Scheduler_Hooks(const OnlineSchedulerHooks& hooks);

class OnlineServiceSetClass {
 public:
  static constexpr uint32_t SERVICE_SLOTS = 5;
  static constexpr uint32_t TICK_SLEEP_MS = 10;
  static constexpr uint32_t STOP_WAIT_SECONDS = 10;
  static constexpr uint32_t SCHEDULER_GROWTH_STEP = 2;
  static constexpr uint32_t SCHEDULER_GRANULARITY_MS = 1;
  static constexpr bool SCHEDULER_QUEUE_ONLY = false;

  OnlineServiceSetClass();
  virtual ~OnlineServiceSetClass();
  OnlineServiceSetClass(const OnlineServiceSetClass&) = delete;
  OnlineServiceSetClass& operator=(const OnlineServiceSetClass&) = delete;

  // The process-wide set.
  static OnlineServiceSetClass* Create_Instance();
  static OnlineServiceSetClass* Get();
  static bool Exists();
  static void Destroy_Instance();

  // False when already started or when the background thread cannot be started (its
  // previous run still going, or no thread to be had).
  bool Start();
  // seconds: how long to wait for the background thread.
  void Stop(uint32_t seconds = STOP_WAIT_SECONDS);
  void Shutdown() { Stop(); }

  // The service of a slot (a reference of the caller's own); null for an empty slot or
  // a slot above 4.
  RefCountPtr<OnlineServiceClass> Get_Service(uint32_t slot);
  // True when the slot is at most 4, empty, and a service is given; the slot then holds
  // a reference.
  bool Set_Service(uint32_t slot, OnlineServiceClass* service);
  // False for a slot above 4; otherwise empties the slot.
  bool Remove_Service(uint32_t slot);
  // Empties every slot, in slot order.
  void Release_All();
  void Remove_All_Services() { Release_All(); }

  // The scheduler's due tasks, then Service(now) of every occupied slot in slot order.
  void Service(KWTimeType now);
  // One background tick: under the lock, the current time and Background_Tick(now) of
  // every occupied slot in slot order.
  void Tick();

  CriticalSectionClass& Get_Lock() { return Lock; }
  bool Is_Started() const { return Started.load(std::memory_order_acquire); }
  TaskScheduler* Get_Scheduler() const { return Scheduler.load(std::memory_order_acquire); }

 private:
  // Moves the slots' references out under the lock; the caller releases them.
  void Take_All(RefCountPtr<OnlineServiceClass> (&taken)[SERVICE_SLOTS]);

  // A running Service or Tick; Ended is set by the destructor on the run's own thread.
  struct RunState {
    uint32_t Thread = 0;
    bool Ended = false;
    bool Holds_Lock = false;
    bool Holds_Scheduler_Lock = false;
  };

  std::atomic<bool> Started{false};
  RefCountPtr<OnlineServiceClass> Services[SERVICE_SLOTS];
  // Under the lock.
  std::vector<RunState*> Runs;
  std::atomic<TaskScheduler*> Scheduler{nullptr};
  CriticalSectionClass Lock;
  // Held around each pass of the scheduler: Services on two threads take turns in it
  // (a scheduler is used by one thread at a time); recursive, for a task's own Service.
  CriticalSectionClass Scheduler_Lock;
  // Ticks of any set running on the calling thread: a Service there does not wait for
  // another thread's pass.
  static thread_local uint32_t Ticks_On_This_Thread;
};

using OnlineServiceTableClass = OnlineServiceSetClass;

// The online background thread: ticks the started set every 10 ms.
class KWOnlineBackgroundThread : public ThreadClass {
 public:
  static constexpr char THREAD_NAME[] = "KWOnlineBackgroundThread";

  // The process-wide thread object, built on first use and never destroyed (a set
  // destroyed at exit may still stop it). Find_Instance: null until it is built.
  static KWOnlineBackgroundThread& Get_Instance();
  static KWOnlineBackgroundThread* Find_Instance();
  // The thread's handle while it runs, else null; its id (0 before the first start).
  static KWHandle Get_Thread_Handle();
  static uint32_t Get_Thread_ID();

  // The control lock: a mutex that knows the thread holding it, so that an exit begun
  // inside a control call (a notice given under it that ends the process) does not wait
  // for it on the thread that holds it.
  class ControlLockClass {
   public:
    void lock() {
      Mutex.lock();
      Holder.store(Get_Current_Thread_Id(), std::memory_order_release);
    }
    void unlock() {
      Holder.store(0, std::memory_order_release);
      Mutex.unlock();
    }
    bool Is_Held_By_This_Thread() const {
      return Holder.load(std::memory_order_acquire) == Get_Current_Thread_Id();
    }

   private:
    std::mutex Mutex;
    std::atomic<uint32_t> Holder{0};
  };

  // Start_For and Stop_For run with this lock held; a set takes it before its own lock
  // (never on the thread itself, inside a tick).
  ControlLockClass& Get_Control_Lock() { return Control_Lock; }
  // True on the thread itself while it runs (inside a tick).
  bool Is_This_Thread() const { return Get_Thread_Id() == Get_Current_Thread_Id() && Is_Thread_Running(); }
  // Starts ticking `set`: false when the thread is still running (for this or another
  // set), cannot be started, or was stopped for the process's exit. Clears the stop request. A thread left ending by a set
  // destroyed from its own tick is waited for first (up to 10 s).
  bool Start_For(OnlineServiceSetClass* set);
  // When `set` is the one ticked: requests the stop and waits up to `seconds`. A thread
  // that did not end in time stays attached to the set (and a later Stop_For waits for
  // it again) until Detach.
  void Stop_For(OnlineServiceSetClass* set, uint32_t seconds);
  // For a caller on another thread that holds the control lock already (inside a
  // control call: a notice given under it, or an exit begun there, which may be inside
  // ThreadClass::Stop): when `set` is the one ticked (any set for null), requests the
  // stop and waits up to `seconds` for the thread's end, leaving its state alone.
  void Await_End_For(OnlineServiceSetClass* set, uint32_t seconds);
  // When `set` is the one ticked: no tick of it runs or starts after this returns. On
  // the thread itself (only ever inside a tick) it clears the set without the tick lock
  // the tick holds.
  void Detach(OnlineServiceSetClass* set);
  // The set ticked, null when none.
  OnlineServiceSetClass* Get_Owner() const { return Owner.load(std::memory_order_acquire); }

  void Request_Stop() { StopRequested.store(true, std::memory_order_release); }
  bool Is_Stop_Requested() const { return StopRequested.load(std::memory_order_acquire); }

  // The exit handler's stop (registered at the first start): under the control lock,
  // refuses every later Start_For, asks the thread to end and waits up to 10 s for it
  // (not when the process exits on the thread itself, from a tick: there it takes no
  // lock, since a Stop on another thread may hold it while it waits for that tick, and
  // only refuses later starts and asks the thread to end). An exit begun on a
  // thread that holds the control lock already does the same without taking it again,
  // and so do a set's Stop and destructor there (the exit-time list stops the
  // process-wide set; a static set is destroyed).
  void Stop_For_Exit();
  bool Is_Stopped_For_Exit() const { return StoppedForExit.load(std::memory_order_acquire); }

 protected:
  void Thread_Function() override;

 private:
  KWOnlineBackgroundThread();
  friend class ImmortalObject<KWOnlineBackgroundThread>;

  // Clears the owner when it is still `set`.
  void Clear_Owner(OnlineServiceSetClass* set);

  std::atomic<bool> StopRequested{false};
  // Set by Stop_For_Exit, never cleared.
  std::atomic<bool> StoppedForExit{false};
  // Never taken inside a tick; whoever holds it never takes the tick lock.
  ControlLockClass Control_Lock;
  // Held around each tick and by Detach.
  std::mutex Tick_Lock;
  // The set ticked; set under Control_Lock while the thread is not running, cleared
  // then or by Detach under Tick_Lock.
  std::atomic<OnlineServiceSetClass*> Owner{nullptr};
};
