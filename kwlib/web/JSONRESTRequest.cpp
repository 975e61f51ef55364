/*
 * Runs the submitting thread's half of a JSON REST client: records wait in a thread-local map by
 * id while their queries are carried out elsewhere. Submitting fills a query from the record,
 * stores both and queues the query; a later firing pass takes finished entries out of the map and
 * sends each through its completion callback to the handler, directly or as a task posted to
 * another scheduler. If the thread has registered a scheduler, two self-requeuing tasks drive
 * firing and progress copying while requests are pending; otherwise the thread must call those
 * functions itself.
 */
#include "web/JSONRESTRequest.h"

#include <utility>

#include "KWCore/ThreadLocal.h"

namespace {

ThreadLocalClass<JSONRESTThreadState> Thread_State;

// Takes the reference by value, so a caller moving its member in gives up the task, while this
// parameter keeps it alive until it is off the queue. An empty reference or an idle task passes
// through without touching a scheduler.
void Unschedule_And_Release(RefCountPtr<ScheduledTaskClass> task) {
  if (task && task->Is_Scheduled() && task->Get_Scheduler() != nullptr) {
    task->Get_Scheduler()->Unschedule_Task(task.Get());
  }
}

// Queues the task for the scheduler's next pass unless it is queued already.
void Schedule_For_Next_Pass(TaskScheduler* scheduler, ScheduledTaskClass* task) {
  // A queued task keeps the time it has: a submit does not bring forward a fire task already
  // waiting for the end of its period.
  if (task->Is_Scheduled()) return;
  task->Set_Service_Time(scheduler->Get_Last_Service_Time() + scheduler->Get_Granularity());
  scheduler->Schedule_Task(task);
}

// The completed query's results, taking its raw bytes.
JSONRESTResponseDataClass Take_Response(JSONRESTQueryClass& query) {
  JSONRESTResponseDataClass response;
  response.Status_Code = query.Status_Code;
  response.Status_Text = query.Status_Text;
  response.Reply_Headers = query.Reply_Headers;
  // The swap avoids copying the bytes and leaves the query's own buffer empty, so a second call
  // for the same query would deliver no raw body.
  response.Reply_Body.swap(query.Reply_Body);
  response.Reply.Assign(query.Reply);
  return response;
}

}  // namespace

JSONRESTThreadState::~JSONRESTThreadState() {
  if (Requests) {
    // Only the transfers are stopped here; no handler is called for them.
    for (auto& [id, entry] : *Requests) entry.Query->Cancel();
  }
  Unschedule_And_Release(std::move(Progress_Task));
  Unschedule_And_Release(std::move(Fire_Task));
  // Without this the scheduler, if it outlives the thread, would notify a freed state when it is
  // destroyed.
  Unwatch_Scheduler(Scheduler, this);
}

// Pending requests stay in the map, so the thread can still complete them by polling or by
// registering another scheduler.
void JSONRESTThreadState::Scheduler_Destroyed(TaskScheduler* scheduler) {
  if (scheduler != Scheduler) return;
  Unschedule_And_Release(std::move(Progress_Task));
  Unschedule_And_Release(std::move(Fire_Task));
  Scheduler = nullptr;
}

// --- Completion ---------------------------------------------------------------------

void JSONRESTCompletionCallback::Invoke(int32_t id, JSONRESTRequestDataClass& request,
                                        JSONRESTResponseDataClass& response) {
  if (Target.Is_Empty()) return;
  if (Scheduler == nullptr) {
    Target(id, request, response);
    return;
  }
  // The scheduler may be another thread's, busy in its Service, or destroyed by now:
  // hand the call over while it lives, else make it here.
  RefCountPtr<FastDelegateTask3> task(new FastDelegateTask3(Target, id, request, response));
  // The serial tells the scheduler seen at submit from a later one at the same address. If nothing
  // was posted, the handler gets the caller's records and the task with its copies is dropped.
  if (!Post_Task_If_Alive(Scheduler, Scheduler_Serial, task.Get())) Target(id, request, response);
}

void FastDelegateTask3::Service_Impl(KWTimeType /*now*/) { Target(Request_Id, Request, Response); }

void FireRPCCallbacksTaskClass::Service_Impl(KWTimeType now) {
  // A handler that submits a request queues this same task for the next pass, so it may be
  // scheduled again by the time the callbacks return; that earlier time is kept.
  if (!JSONREST::Fire_Completed_Callbacks() || Is_Scheduled() || Get_Scheduler() == nullptr) return;
  Set_Service_Time(now + Period);
  Get_Scheduler()->Schedule_Task(this);
}

void UpdateRPCProgressTaskClass::Service_Impl(KWTimeType now) {
  if (!JSONREST::Update_Request_Progress() || Is_Scheduled() || Get_Scheduler() == nullptr) return;
  Set_Service_Time(now + Get_Scheduler()->Get_Granularity());
  Get_Scheduler()->Schedule_Task(this);
}

// --- Scheduling -------------------------------------------------------------------------

void Set_Thread_RPC_Scheduler(TaskScheduler* scheduler, KWTimeType period) {
  // The old tasks leave the queue before the old scheduler is let go. New ones are always built,
  // because a fire task's period is fixed when it is constructed; Fire_Period must therefore be
  // set before the scheduling calls below.
  JSONRESTThreadState& state = JSONREST::Get_Thread_State();
  Unschedule_And_Release(std::move(state.Progress_Task));
  Unschedule_And_Release(std::move(state.Fire_Task));
  Unwatch_Scheduler(state.Scheduler, &state);
  state.Scheduler = scheduler;
  Watch_Scheduler(scheduler, &state);
  state.Fire_Period = period;
  if (state.Requests && !state.Requests->empty()) {
    Schedule_Fire_RPC_Callbacks_Task();
    Schedule_Update_RPC_Progress_Task();
  }
}

void Schedule_Fire_RPC_Callbacks_Task() {
  JSONRESTThreadState& state = JSONREST::Get_Thread_State();
  if (state.Scheduler == nullptr) return;
  if (!state.Fire_Task) state.Fire_Task = new FireRPCCallbacksTaskClass(state.Fire_Period);
  Schedule_For_Next_Pass(state.Scheduler, state.Fire_Task.Get());
}

void Schedule_Update_RPC_Progress_Task() {
  JSONRESTThreadState& state = JSONREST::Get_Thread_State();
  if (state.Scheduler == nullptr) return;
  if (!state.Progress_Task) state.Progress_Task = new UpdateRPCProgressTaskClass();
  Schedule_For_Next_Pass(state.Scheduler, state.Progress_Task.Get());
}

// --- Requests ---------------------------------------------------------------------------

namespace JSONREST {

JSONRESTThreadState& Get_Thread_State() { return *Thread_State.Get(); }

void Set_Next_Request_Id_For_Tests(int32_t id) { Get_Thread_State().Next_Request_Id = id; }

int32_t Submit_Request(const JSONRESTRequestDataClass& request) {
  JSONRESTThreadState& state = Get_Thread_State();
  if (!state.Requests) state.Requests = std::make_unique<JSONRESTRequestMap>();
  const int32_t id = state.Next_Request_Id;
  // Ids wrap through the negative ones; -1 is the failure value and is never issued,
  // also when the id after a refused one would be -1.
  state.Next_Request_Id = int32_t(uint32_t(id) + 1);
  if (state.Next_Request_Id == -1) state.Next_Request_Id = 0;
  // The counter has already moved on, so a refused id is used up and the next submit tries the one
  // after it.
  if (state.Requests->count(id) != 0) return -1;

  RefCountPtr<JSONRESTQueryClass> query(new JSONRESTQueryClass);
  query->Url = request.Url;
  query->Headers = request.Headers;
  query->Parameters = request.Parameters;
  query->Body.Assign(request.Body);
  query->Verb = request.Verb;
  if (request.Raw_Body != nullptr && request.Raw_Body_Length != 0) {
    query->Raw_Body.assign(request.Raw_Body, request.Raw_Body + request.Raw_Body_Length);
  }
  query->Time_Out = request.Time_Out;
  // The reference is to the map's copy of the callback, so the serial is stored there and the
  // caller's record stays unchanged.
  JSONRESTCompletionCallback& callback =
      state.Requests->emplace(id, JSONRESTRequestEntry{request, query}).first->second.Request.Completion_Callback;
  // The scheduler lives now (the caller's promise): its serial tells later whether it still does.
  callback.Scheduler_Serial = callback.Scheduler != nullptr ? callback.Scheduler->Get_Serial() : 0;

  Schedule_Fire_RPC_Callbacks_Task();
  Schedule_Update_RPC_Progress_Task();
  Queue_Query(query.Get());
  return id;
}

void Cancel_Request(int32_t id) {
  JSONRESTThreadState& state = Get_Thread_State();
  if (!state.Requests) return;
  const auto found = state.Requests->find(id);
  if (found == state.Requests->end()) return;
  found->second.Query->Cancel();
  // Erasing the entry drops the callback with it, so a query that had finished but was not yet
  // fired is discarded too.
  state.Requests->erase(found);
}

bool Get_Request_Progress(int32_t id, double* downloaded, double* download_total, double* uploaded,
                          double* upload_total) {
  JSONRESTThreadState& state = Get_Thread_State();
  if (!state.Requests) return false;
  const auto found = state.Requests->find(id);
  if (found == state.Requests->end()) return false;
  // Reads the record and not the query, so the numbers are as old as the last
  // Update_Request_Progress, and a request submitted since then still shows what its record held
  // at submit.
  const JSONRESTRequestDataClass& record = found->second.Request;
  if (downloaded != nullptr) *downloaded = record.Download_Now;
  if (download_total != nullptr) *download_total = record.Download_Total;
  if (uploaded != nullptr) *uploaded = record.Upload_Now;
  if (upload_total != nullptr) *upload_total = record.Upload_Total;
  return true;
}

bool Fire_Completed_Callbacks() {
  JSONRESTThreadState& state = Get_Thread_State();
  if (!state.Requests) return false;
  // Finished entries leave the map before any handler runs, because a handler may submit or cancel
  // and so change the map during the loop. By then their ids are no longer pending.
  std::vector<std::pair<int32_t, JSONRESTRequestEntry>> completed;
  for (auto it = state.Requests->begin(); it != state.Requests->end();) {
    if (!it->second.Query->Is_Done()) {
      ++it;
      continue;
    }
    // Copying the entry rebinds its Forwarder to the copy, so the call below reaches the callback
    // in this vector and not the erased one.
    completed.emplace_back(it->first, it->second);
    it = state.Requests->erase(it);
  }
  for (auto& [id, entry] : completed) {
    JSONRESTResponseDataClass response = Take_Response(*entry.Query);
    entry.Request.Completion_Callback.Forwarder(id, entry.Request, response);
  }
  // Handlers may have submitted new requests.
  return state.Requests && !state.Requests->empty();
}

bool Update_Request_Progress() {
  JSONRESTThreadState& state = Get_Thread_State();
  if (!state.Requests) return false;
  for (auto& [id, entry] : *state.Requests) {
    JSONRESTQueryClass& query = *entry.Query;
    // The lock keeps the four numbers consistent with each other while the transfer may be
    // updating them; it is held for one query at a time.
    CriticalSectionLockClass lock(query.Lock);
    entry.Request.Download_Total = query.Download_Total;
    entry.Request.Download_Now = query.Download_Now;
    entry.Request.Upload_Total = query.Upload_Total;
    entry.Request.Upload_Now = query.Upload_Now;
  }
  return !state.Requests->empty();
}

}  // namespace JSONREST
