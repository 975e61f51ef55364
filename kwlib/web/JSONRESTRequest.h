// JSON REST client, the caller's side: request records submitted per thread, completion
// callbacks delivered on the submitting thread, and the two scheduled tasks that copy
// progress and fire callbacks there.
//
// A thread submits a JSONRESTRequestDataClass and gets a request id (0, 1, ... wrapping
// to the negative ids and never -1). The request's transfer runs on the worker pool
// (JSONRESTQuery.h); the raw body's bytes are copied at submit, so the caller's buffer
// may go at once. The request stays pending until JSONREST::Fire_Completed_Callbacks
// finds its query done (its completion callback then runs once) or until
// JSONREST::Cancel_Request (no callback ever runs). Without a scheduler the thread polls
// Fire_Completed_Callbacks and Update_Request_Progress itself; with one
// (Set_Thread_RPC_Scheduler) FireRPCCallbacksTaskClass fires every period and
// UpdateRPCProgressTaskClass copies progress every scheduler step while requests are
// pending. A completion callback with a scheduler posts the handler's call there as a
// FastDelegateTask3 holding copies of both records; without one, or when that scheduler
// was destroyed after the submit, it calls the handler inside Fire_Completed_Callbacks.
//
// The RPC tasks and FastDelegateTask3 have no factory: a saved scheduler leaves them out.
//
// Thread safety: every operation works on the calling thread's own state and takes no
// lock; the thread must service the scheduler it registers. A completion for a
// scheduler is handed over with TaskScheduler::Post_Task, so the scheduler may be
// another thread's, serviced at the same moment; it runs in that scheduler's next
// Service (one step after its last pass). When a thread
// ends, its pending requests are cancelled and its tasks unscheduled and released. A
// registered scheduler destroyed first is forgotten (JSONRESTThreadState).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "KWCore/Delegate.h"
#include "KWCore/KWTime.h"
#include "KWCore/RefCount.h"
#include "KWSignal/ScheduledTask.h"
#include "KWSignal/TaskScheduler.h"
#include "web/JSONRESTQuery.h"
#include "web/VItem.h"

class JSONRESTRequestDataClass;
class JSONRESTResponseDataClass;

// The handler: (request id, request record, response record), both records valid only
// during the call.
using JSONRESTCompletionDelegate =
    Delegate<void(int32_t, JSONRESTRequestDataClass&, JSONRESTResponseDataClass&)>;

class JSONRESTCompletionCallback {
 public:
  JSONRESTCompletionCallback() : Forwarder(this, &JSONRESTCompletionCallback::Invoke) {}
  // Copies scheduler and target; the forwarder always calls the record that holds it.
  JSONRESTCompletionCallback(const JSONRESTCompletionCallback& other)
      : Forwarder(this, &JSONRESTCompletionCallback::Invoke),
        Scheduler(other.Scheduler),
        Target(other.Target),
        Scheduler_Serial(other.Scheduler_Serial) {}
  JSONRESTCompletionCallback& operator=(const JSONRESTCompletionCallback& other) {
    Scheduler = other.Scheduler;
    Target = other.Target;
    Scheduler_Serial = other.Scheduler_Serial;
    return *this;
  }

  // Unbound target: nothing. With a scheduler: a FastDelegateTask3 with copies, at the
  // scheduler's next service time. Otherwise, or once the scheduler (living at the
  // submit) is destroyed, the target at once.
  void Invoke(int32_t id, JSONRESTRequestDataClass& request, JSONRESTResponseDataClass& response);

  JSONRESTCompletionDelegate Forwarder;
  // Set before the submit; the scheduler may be another thread's, and may be destroyed
  // before the completion: the post then does not happen (Post_Task_If_Alive).
  TaskScheduler* Scheduler = nullptr;
  JSONRESTCompletionDelegate Target;
  // Scheduler's serial, taken by Submit_Request (0: none).
  uint64_t Scheduler_Serial = 0;
};

class JSONRESTRequestDataClass {
 public:
  KW_string Url;
  RESTHeaderMap Headers;
  RESTParameterMap Parameters;
  VItem Body;
  uint32_t Verb = JSON_REST_GET;
  // Sent in place of the JSON body when Raw_Body_Length is not 0; copied at submit.
  const uint8_t* Raw_Body = nullptr;
  uint32_t Raw_Body_Length = 0;
  uint32_t Time_Out = 60;
  JSONRESTCompletionCallback Completion_Callback;
  // Progress copies, refreshed by JSONREST::Update_Request_Progress.
  double Download_Total = 0.0;
  double Download_Now = 0.0;
  double Upload_Total = 0.0;
  double Upload_Now = 0.0;
};

class JSONRESTResponseDataClass {
 public:
  int32_t Status_Code = 0;
  KW_string Status_Text;
  // Values as received (leading blank, closing CR LF).
  RESTReplyHeaderMap Reply_Headers;
  VItem Reply;
  // Empty when the reply was parsed into a value.
  std::vector<uint8_t> Reply_Body;
};

// Delivers a completion later on the thread that services its scheduler.
class FastDelegateTask3 : public ScheduledTaskImpl<FastDelegateTask3> {
 public:
  static constexpr char FACTORY_NAME[] = "FastDelegateTask3";

  FastDelegateTask3(const JSONRESTCompletionDelegate& target, int32_t id,
                    const JSONRESTRequestDataClass& request, const JSONRESTResponseDataClass& response)
      : Target(target), Request_Id(id), Request(request), Response(response) {}
  // Calls the target with the stored copies; never schedules itself again.
  void Service_Impl(KWTimeType now) override;

 private:
  JSONRESTCompletionDelegate Target;
  int32_t Request_Id;
  JSONRESTRequestDataClass Request;
  JSONRESTResponseDataClass Response;
};

class FireRPCCallbacksTaskClass : public ScheduledTaskImpl<FireRPCCallbacksTaskClass> {
 public:
  static constexpr char FACTORY_NAME[] = "FireRPCCallbacksTaskClass";

  explicit FireRPCCallbacksTaskClass(KWTimeType period = KWTimeType()) : Period(period) {}
  // Fires the thread's completed requests; while requests remain and the task is not
  // queued, runs again one period after now on its scheduler.
  void Service_Impl(KWTimeType now) override;
  KWTimeType Get_Period() const { return Period; }

 private:
  KWTimeType Period;
};

class UpdateRPCProgressTaskClass : public ScheduledTaskImpl<UpdateRPCProgressTaskClass> {
 public:
  static constexpr char FACTORY_NAME[] = "UpdateRPCProgressTaskClass";

  // Copies progress; while requests remain, runs again one scheduler step after now.
  void Service_Impl(KWTimeType now) override;
};

// One pending request: the submitted record's copy and its query.
struct JSONRESTRequestEntry {
  JSONRESTRequestDataClass Request;
  RefCountPtr<JSONRESTQueryClass> Query;
};
using JSONRESTRequestMap = std::unordered_map<int32_t, JSONRESTRequestEntry>;

// A thread's side of the client (thread-local; freed when the thread ends). It watches
// the scheduler it names: once that is destroyed the state names none and drops its
// tasks, as after Set_Thread_RPC_Scheduler(nullptr).
struct JSONRESTThreadState final : TaskSchedulerWatcher {
  JSONRESTThreadState() = default;
  ~JSONRESTThreadState();
  JSONRESTThreadState(const JSONRESTThreadState&) = delete;
  JSONRESTThreadState& operator=(const JSONRESTThreadState&) = delete;

  void Scheduler_Destroyed(TaskScheduler* scheduler) override;

  KWTimeType Fire_Period;
  std::unique_ptr<JSONRESTRequestMap> Requests;
  RefCountPtr<UpdateRPCProgressTaskClass> Progress_Task;
  RefCountPtr<FireRPCCallbacksTaskClass> Fire_Task;
  TaskScheduler* Scheduler = nullptr;
  int32_t Next_Request_Id = 0;
};

namespace JSONREST {

// The request id, or -1 when the id it would issue is still pending (nothing submitted).
int32_t Submit_Request(const JSONRESTRequestDataClass& request);
// A pending id: its transfer is cancelled and its callback never runs. Others: nothing.
void Cancel_Request(int32_t id);
// True for a pending id, writing the last copied progress to the non-null pointers.
bool Get_Request_Progress(int32_t id, double* downloaded, double* download_total,
                          double* uploaded, double* upload_total);
// Runs the callbacks of the thread's finished requests; true while requests remain.
bool Fire_Completed_Callbacks();
// Copies each pending query's progress into its record; true while requests remain.
bool Update_Request_Progress();

// The calling thread's state (created on first use).
JSONRESTThreadState& Get_Thread_State();
// Tests only: the id the calling thread's next submit takes.
void Set_Next_Request_Id_For_Tests(int32_t id);

}  // namespace JSONREST

// Replaces the thread's tasks (unscheduling the old ones) and keeps the scheduler (null:
// none) and the fire period; schedules both when requests are pending.
void Set_Thread_RPC_Scheduler(TaskScheduler* scheduler, KWTimeType period);
// Each queues the thread's task for the scheduler's next pass unless it is queued; both
// do nothing without a scheduler.
void Schedule_Fire_RPC_Callbacks_Task();
void Schedule_Update_RPC_Progress_Task();
