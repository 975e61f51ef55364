/*
 * Tests the client against a local peer whose replies echo the request or are held behind a gate.
 * Each scenario runs its client calls on a new thread, submits requests bound to a recorder, then
 * drives completion by polling or by servicing a scheduler until the recorder's count reaches the
 * expected number. The recorder copies what it receives, so results can be checked after the
 * handler has returned. Together the tests cover id issue, progress, cancellation,
 * scheduler-driven firing, hand-over to other schedulers, and clean-up when a scheduler or thread
 * ends first.
 */
#include "web/JSONRESTRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/KWTime.h"
#include "platform/Threads.h"
#include "testing/TestDeadlines.h"
#include "testing/web/JSONRESTTestPeer.h"

namespace {

using kw_test::Echo_Text;

// Each test body runs on a thread of its own: the thread's client state starts empty
// (first id 0) and is freed when the body ends.
void On_Fresh_Thread(const std::function<void()>& body) {
  // The join lets bodies capture the test's locals by reference. A failed ASSERT inside a body
  // returns from that body only, so the test's code after this call still runs.
  std::thread thread(body);
  thread.join();
}

// Holds copies, because the records passed to a handler are valid only during the call.
struct Completion {
  int32_t Id = 0;
  uint32_t Thread = 0;
  JSONRESTRequestDataClass Request;
  JSONRESTResponseDataClass Response;
};

// Records every completion it receives; may run a step inside the handler.
class Recorder {
 public:
  void On_Complete(int32_t id, JSONRESTRequestDataClass& request, JSONRESTResponseDataClass& response) {
    Completion record;
    record.Id = id;
    record.Thread = Get_Current_Thread_Id();
    record.Request = request;
    record.Response = response;
    Calls.push_back(std::move(record));
    // Published after the record is in Calls, so a thread that reads the new count can rely on the
    // record being there. Calls itself has no lock: it is filled by one thread and read on that
    // thread or after it is joined.
    Count.store(int(Calls.size()));
    // Runs last, so a submit made inside the handler comes after this completion has been recorded
    // and counted.
    if (Inside) Inside(id);
  }
  // The delegate points at this recorder, which must therefore outlive each request that may still
  // complete to it.
  JSONRESTCompletionDelegate Target() { return JSONRESTCompletionDelegate(this, &Recorder::On_Complete); }

  std::vector<Completion> Calls;
  std::atomic<int> Count{0};
  std::function<void(int32_t)> Inside;
};

JSONRESTRequestDataClass Request_To(const std::string& url, Recorder* recorder = nullptr) {
  JSONRESTRequestDataClass request;
  request.Url = url;
  // Without a recorder the target stays unbound, and the request completes without calling
  // anything.
  if (recorder != nullptr) request.Completion_Callback.Target = recorder->Target();
  return request;
}

// Fires first and then tests the condition, so a completion delivered in this turn is seen at
// once. The result of firing is ignored, as requests may remain pending when the condition is met.
bool Poll_Until(const std::function<bool()>& done) {
  return test_wait::Until(
      [&] {
        JSONREST::Fire_Completed_Callbacks();
        return done();
      },
      test_wait::PROCESS_EVENT);
}

// Services on the calling thread, so handlers posted to this scheduler run there too.
bool Service_Until(TaskScheduler& scheduler, const std::function<bool()>& done) {
  return test_wait::Until(
      [&] {
        scheduler.Service(Get_Current_Time());
        return done();
      },
      test_wait::PROCESS_EVENT);
}

// Looks in both places where a scheduler keeps tasks, the priority queue and each cache bucket. A
// posted task that has not been taken in by a pass is not seen here; the hand-over test relies on
// that.
bool Holds_No_Task(const TaskScheduler& scheduler) {
  if (scheduler.Get_Priority_Queue().Get_Count() != 0) return false;
  for (uint32_t bucket = 0; bucket < MAX_PRIORITY_CACHE; ++bucket) {
    if (!scheduler.Get_Priority_Cache(bucket).Is_Empty()) return false;
  }
  return true;
}

TEST(JSONRESTRequest, TasksHaveTheirKeysAndNoFactory) {
  // Literal values pin the two keys, so a change to either one fails here.
  EXPECT_EQ(Scheduled_Task_Factory_Key<FireRPCCallbacksTaskClass>(), 0xE4BC832Cu);
  EXPECT_EQ(Scheduled_Task_Factory_Key<UpdateRPCProgressTaskClass>(), 0xA1E1F07Du);
  for (uint32_t key : {Scheduled_Task_Factory_Key<FireRPCCallbacksTaskClass>(),
                       Scheduled_Task_Factory_Key<UpdateRPCProgressTaskClass>(),
                       Scheduled_Task_Factory_Key<FastDelegateTask3>()}) {
    EXPECT_FALSE(Has_Factory_Method(key));
  }
  EXPECT_STREQ(FastDelegateTask3(JSONRESTCompletionDelegate(), 0, {}, {}).Get_Factory_Key_Verbose(),
               "FastDelegateTask3");
}

TEST(JSONRESTRequest, IdsCountFromZeroWrapAndNeverGiveMinusOne) {
  On_Fresh_Thread([] {
    // Nothing is fired here, so every submitted id stays pending.
    const JSONRESTRequestDataClass request = Request_To("http://127.0.0.1:1/refused");
    EXPECT_EQ(JSONREST::Submit_Request(request), 0);
    EXPECT_EQ(JSONREST::Submit_Request(request), 1);
    // Moves the counter to the edge directly, as reaching it by submitting would take over two
    // billion requests.
    JSONREST::Set_Next_Request_Id_For_Tests(INT32_MAX);
    EXPECT_EQ(JSONREST::Submit_Request(request), INT32_MAX);
    EXPECT_EQ(JSONREST::Submit_Request(request), INT32_MIN);
    // Frees id 0, which is still pending from the first submit and would otherwise be refused
    // after the wrap past -1.
    JSONREST::Cancel_Request(0);
    JSONREST::Set_Next_Request_Id_For_Tests(-2);
    EXPECT_EQ(JSONREST::Submit_Request(request), -2);
    EXPECT_EQ(JSONREST::Submit_Request(request), 0) << "-1 is skipped";
    // An id still pending is refused; the id after it is still never -1.
    JSONREST::Cancel_Request(0);
    JSONREST::Set_Next_Request_Id_For_Tests(-2);
    // Id -2 is still pending, so the submit fails, but the counter has moved on from -2 to 0,
    // which the cancel above freed for the next submit.
    EXPECT_EQ(JSONREST::Submit_Request(request), -1);
    EXPECT_EQ(JSONREST::Submit_Request(request), 0);
    JSONREST::Set_Next_Request_Id_For_Tests(1);
    // The same away from the wrap: pending id 1 is refused and used up, so the next submit gets 2.
    EXPECT_EQ(JSONREST::Submit_Request(request), -1);
    EXPECT_EQ(JSONREST::Submit_Request(request), 2);
    // The refused submits must have left the entries they collided with in place. With null
    // pointers the call is just a check that the id is pending.
    for (int32_t id : {1, 2, INT32_MAX, INT32_MIN, -2, 0}) {
      EXPECT_TRUE(JSONREST::Get_Request_Progress(id, nullptr, nullptr, nullptr, nullptr)) << id;
    }
  });
}

using JSONRESTRequestTest = kw_test::RESTPeerTest;

TEST_F(JSONRESTRequestTest, PolledCompletionsFireOnceWithTheReply) {
  Start_Peer();
  On_Fresh_Thread([&] {
    Recorder recorder;
    JSONRESTRequestDataClass request = Request_To(Url("/rest/echo"), &recorder);
    request.Verb = JSON_REST_POST;
    request.Body = VItem::Parse_JSON("{\"n\":1}");
    // The peer answers with the status given in this header, which lets the test check that code
    // and text both come through.
    request.Headers = {{"X-Peer-Status", "202 Accepted"}};
    const int32_t id = JSONREST::Submit_Request(request);
    // Unbound: completes silently.
    const int32_t silent = JSONREST::Submit_Request(Request_To(Url("/rest/echo")));
    // The unbound request has no handler to count it, so its end is seen by its id no longer being
    // pending.
    ASSERT_TRUE(Poll_Until([&] {
      return recorder.Count.load() == 1 &&
             !JSONREST::Get_Request_Progress(silent, nullptr, nullptr, nullptr, nullptr);
    }));
    EXPECT_FALSE(JSONREST::Fire_Completed_Callbacks()) << "nothing left pending";
    ASSERT_EQ(recorder.Calls.size(), 1u);
    const Completion& call = recorder.Calls[0];
    EXPECT_EQ(call.Id, id);
    EXPECT_EQ(call.Thread, Get_Current_Thread_Id());
    EXPECT_EQ(call.Request.Url, request.Url);
    EXPECT_EQ(call.Request.Body.To_JSON(), "{\"n\":1}");
    EXPECT_EQ(call.Response.Status_Code, 202);
    EXPECT_EQ(call.Response.Status_Text, "Accepted");
    EXPECT_EQ(Echo_Text(call.Response.Reply, "method"), "POST");
    EXPECT_EQ(Echo_Text(call.Response.Reply, "body"), "{\"n\":1}");
    // The reply was parsed into a value, so no raw bytes are delivered.
    EXPECT_TRUE(call.Response.Reply_Body.empty());
    // The name is looked up in lower case, and the value keeps its leading blank and line end.
    EXPECT_EQ(call.Response.Reply_Headers.at("content-type"), " application/json\r\n");
    // Fired and never issued ids: nothing happens.
    EXPECT_FALSE(JSONREST::Get_Request_Progress(id, nullptr, nullptr, nullptr, nullptr));
    JSONREST::Cancel_Request(id);
    JSONREST::Cancel_Request(12345);
    EXPECT_EQ(recorder.Count.load(), 1);
  });
}

TEST_F(JSONRESTRequestTest, ProgressAndTheRawBodyCopiedAtSubmit) {
  Start_Peer();
  On_Fresh_Thread([&] {
    Recorder recorder;
    std::vector<uint8_t> bytes(100000);
    // The values wrap at 256, so index 20 holds 260 - 256 = 4. As 13 is odd, all 256 byte values
    // occur before the pattern repeats, and lost or shifted bytes would show in the echo.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 13);
    const std::vector<uint8_t> sent = bytes;
    JSONRESTRequestDataClass request = Request_To(Url("/rest/hold?gate=go"), &recorder);
    request.Raw_Body = bytes.data();
    request.Raw_Body_Length = uint32_t(bytes.size());
    const int32_t id = JSONREST::Submit_Request(request);
    // Overwrites the caller's buffer while the request is pending: if the transfer read from it
    // instead of the copy, the echo would no longer match.
    std::fill(bytes.begin(), bytes.end(), uint8_t(0));
    ASSERT_TRUE(test_wait::Until([&] { return Concurrency() == "1 1\n"; }, test_wait::PROCESS_EVENT));
    // The start values differ from the expected ones, so the zeros checked for the download prove
    // that the call wrote them.
    double uploaded = 0, upload_total = 0, downloaded = -1, download_total = -1;
    ASSERT_TRUE(test_wait::Until(
        [&] {
          // Get_Request_Progress reads only the record, so without this copy in each turn the loop
          // would keep seeing the first numbers.
          JSONREST::Update_Request_Progress();
          return JSONREST::Get_Request_Progress(id, &downloaded, &download_total, &uploaded, &upload_total) &&
                 uploaded == 100000;
        },
        test_wait::PROCESS_EVENT));
    EXPECT_EQ(upload_total, 100000);
    // The gate is still closed, so the whole body has gone up while nothing has come back.
    EXPECT_EQ(downloaded, 0);
    EXPECT_EQ(download_total, 0);
    EXPECT_TRUE(JSONREST::Get_Request_Progress(id, nullptr, nullptr, nullptr, nullptr));
    Open_Gate("go");
    ASSERT_TRUE(Poll_Until([&] { return recorder.Count.load() == 1; }));
    const std::string echoed = Echo_Text(recorder.Calls[0].Response.Reply, "body_hex");
    EXPECT_TRUE(echoed == kw_test::To_Hex(std::string(sent.begin(), sent.end())));
    EXPECT_FALSE(JSONREST::Get_Request_Progress(id, nullptr, nullptr, nullptr, nullptr));
    // The map exists but is empty by now, which also has to give false.
    EXPECT_FALSE(JSONREST::Update_Request_Progress());
  });
}

// How long a cancelled transfer may take to end: far below any time-out, and the
// requests of the cancel tests have none (Time_Out 0).
constexpr std::chrono::milliseconds CANCEL_END{5000 * test_wait::SLOWDOWN};

TEST_F(JSONRESTRequestTest, CancelAbortsTheTransferWithoutACallback) {
  Start_Peer();
  On_Fresh_Thread([&] {
    Recorder recorder;
    // The test never opens this gate, and with no time-out set the cancel is what has to end the
    // transfer.
    JSONRESTRequestDataClass request = Request_To(Url("/rest/hold?gate=never"), &recorder);
    request.Time_Out = 0;
    const int32_t id = JSONREST::Submit_Request(request);
    // Waits until the peer has the request, so that the cancel meets a running transfer and not a
    // query still in the queue.
    ASSERT_TRUE(test_wait::Until([&] { return Concurrency() == "1 1\n"; }, test_wait::PROCESS_EVENT));
    JSONREST::Cancel_Request(id);
    EXPECT_FALSE(JSONREST::Get_Request_Progress(id, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(test_wait::Until([&] { return Concurrency() == "0 1\n"; }, CANCEL_END))
        << "the transfer was aborted";
    // Cancelling removed the entry, so there is nothing left to fire even though the query was
    // once submitted with a handler.
    EXPECT_FALSE(JSONREST::Fire_Completed_Callbacks());
    EXPECT_EQ(recorder.Count.load(), 0);
  });
}

TEST_F(JSONRESTRequestTest, TasksFireOnTheThreadsScheduler) {
  Start_Peer();
  On_Fresh_Thread([&] {
    TaskScheduler scheduler(16, KWTimeType::From_UInt64(5), false);
    scheduler.Reset_Time(Get_Current_Time());
    // The period is far longer than the scheduler's step of 5, so a task queued by a submit can be
    // told from one that queued itself a period later.
    const KWTimeType period = KWTimeType::From_UInt64(400);
    Set_Thread_RPC_Scheduler(&scheduler, period);
    JSONRESTThreadState& state = JSONREST::Get_Thread_State();
    EXPECT_FALSE(state.Fire_Task) << "made on the first submit";

    Recorder recorder;
    int32_t inner = -1;
    recorder.Inside = [&](int32_t) {
      // The inner request reports to the same recorder, so without this guard each completion
      // would submit another request.
      if (inner != -1) return;
      inner = JSONREST::Submit_Request(Request_To(Url("/rest/echo?inner=1"), &recorder));
    };
    JSONREST::Submit_Request(Request_To(Url("/rest/echo"), &recorder));
    ASSERT_TRUE(state.Fire_Task && state.Progress_Task);
    EXPECT_TRUE(state.Fire_Task->Is_Scheduled());
    EXPECT_TRUE(state.Progress_Task->Is_Scheduled());
    ASSERT_TRUE(Service_Until(scheduler, [&] { return recorder.Count.load() == 1; }));
    // The handler's submit queued the fire task for the next pass; the running task did
    // not queue itself one period later.
    EXPECT_TRUE(JSONREST::Get_Request_Progress(inner, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(state.Fire_Task->Is_Scheduled());
    // With the last pass at 1000 the task must be due at 1005; had the running task queued itself,
    // it would be due at 1400.
    EXPECT_EQ(state.Fire_Task->Get_Service_Time().Get_UInt64(),
              scheduler.Get_Last_Service_Time().Get_UInt64() + 5);
    ASSERT_TRUE(Service_Until(scheduler, [&] { return recorder.Count.load() == 2; }));
    EXPECT_EQ(recorder.Calls[1].Id, inner);
    EXPECT_EQ(recorder.Calls[1].Thread, Get_Current_Thread_Id());
    // Nothing pending: both tasks go idle.
    ASSERT_TRUE(Service_Until(scheduler, [&] { return Holds_No_Task(scheduler); }));

    // A null scheduler stops the tasks; completions then come only through polling.
    JSONREST::Submit_Request(Request_To(Url("/rest/echo?third=1"), &recorder));
    // Proves that the submit queued the tasks again, so that the empty scheduler after the next
    // call is the work of that call.
    EXPECT_FALSE(Holds_No_Task(scheduler));
    Set_Thread_RPC_Scheduler(nullptr, period);
    EXPECT_TRUE(Holds_No_Task(scheduler));
    EXPECT_FALSE(state.Fire_Task);
    EXPECT_FALSE(state.Progress_Task);
    // The third request was submitted under the scheduler, and dropping the tasks did not drop the
    // request itself.
    ASSERT_TRUE(Poll_Until([&] { return recorder.Count.load() == 3; }));
  });
}

// The thread's scheduler destroyed while registered: the thread forgets it and its
// tasks, as after a null scheduler, and completions come through polling.
TEST_F(JSONRESTRequestTest, TheThreadForgetsASchedulerDestroyedWhileRegistered) {
  Start_Peer();
  On_Fresh_Thread([&] {
    Recorder recorder;
    // Held by pointer so that it can be destroyed in the middle of the test while the thread still
    // has it registered.
    auto scheduler = std::make_unique<TaskScheduler>(16, KWTimeType::From_UInt64(5), false);
    scheduler->Reset_Time(Get_Current_Time());
    Set_Thread_RPC_Scheduler(scheduler.get(), KWTimeType::From_UInt64(400));
    JSONREST::Submit_Request(Request_To(Url("/rest/echo?first=1"), &recorder));
    JSONRESTThreadState& state = JSONREST::Get_Thread_State();
    ASSERT_TRUE(state.Fire_Task && state.Fire_Task->Is_Scheduled());
    scheduler.reset();
    EXPECT_EQ(state.Scheduler, nullptr);
    EXPECT_FALSE(state.Fire_Task);
    EXPECT_FALSE(state.Progress_Task);
    // A submit now schedules nothing.
    JSONREST::Submit_Request(Request_To(Url("/rest/echo?second=1"), &recorder));
    EXPECT_FALSE(state.Fire_Task);
    // Two completions are expected: the request submitted before the scheduler went must survive
    // along with the one submitted after it.
    ASSERT_TRUE(Poll_Until([&] { return recorder.Count.load() == 2; }));
  });
}

// A completion whose scheduler was destroyed after the submit runs at once on the
// polling thread, as one without a scheduler: nothing is posted to the freed scheduler,
// nor to a new one that may sit at its address.
TEST_F(JSONRESTRequestTest, ACompletionWhoseSchedulerIsGoneRunsAtOnce) {
  Start_Peer();
  On_Fresh_Thread([&] {
    Recorder recorder;
    auto scheduler = std::make_unique<TaskScheduler>(16, KWTimeType::From_UInt64(5), false);
    JSONRESTRequestDataClass request = Request_To(Url("/rest/echo?gone=1"), &recorder);
    // Only the completion names a scheduler; none is registered for the thread, so it has to poll
    // for finished queries itself.
    request.Completion_Callback.Scheduler = scheduler.get();
    JSONREST::Submit_Request(request);
    scheduler.reset();
    // Likely at the freed one's address: a completion posted there would not run here.
    TaskScheduler successor(16, KWTimeType::From_UInt64(5), false);
    // Waits for nothing to be pending rather than for the count, so a completion posted elsewhere
    // by mistake would end the wait and show as a count of 0 below.
    ASSERT_TRUE(test_wait::Until([&] { return !JSONREST::Fire_Completed_Callbacks(); },
                                 test_wait::PROCESS_EVENT));
    ASSERT_EQ(recorder.Count.load(), 1) << "called at once";
    EXPECT_EQ(recorder.Calls[0].Thread, Get_Current_Thread_Id());
    EXPECT_EQ(Echo_Text(recorder.Calls[0].Response.Reply, "query"), "gone=1");
  });
}

TEST_F(JSONRESTRequestTest, CompletionsPostedToASchedulerRunThereOnCopies) {
  Start_Peer();
  // The same thread: the handler waits for the chosen scheduler's next pass.
  On_Fresh_Thread([&] {
    TaskScheduler chosen(16, KWTimeType::From_UInt64(5), false);
    chosen.Reset_Time(Get_Current_Time());
    Recorder recorder;
    JSONRESTRequestDataClass request = Request_To(Url("/rest/echo?same=1"), &recorder);
    request.Completion_Callback.Scheduler = &chosen;
    JSONREST::Submit_Request(request);
    // Firing returns false once the query is done and its completion handed over, although the
    // handler has not run yet.
    ASSERT_TRUE(test_wait::Until([&] { return !JSONREST::Fire_Completed_Callbacks(); },
                                 test_wait::PROCESS_EVENT));
    EXPECT_EQ(recorder.Count.load(), 0) << "posted, not called";
    EXPECT_TRUE(Holds_No_Task(chosen)) << "handed over: the next pass takes it in";
    ASSERT_TRUE(Service_Until(chosen, [&] { return recorder.Count.load() == 1; }));
    // The entry left the map when it was fired, so the handler sees the posted task's own copy of
    // the record.
    EXPECT_EQ(recorder.Calls[0].Request.Url, request.Url);
    EXPECT_EQ(Echo_Text(recorder.Calls[0].Response.Reply, "query"), "same=1");
  });

  // Another thread's scheduler: that thread runs the handler when it services it.
  TaskScheduler other(16, KWTimeType::From_UInt64(5), false);
  other.Reset_Time(Get_Current_Time());
  Recorder recorder;
  std::atomic<bool> posted{false};
  std::atomic<uint32_t> other_thread{0};
  std::thread servicing([&] {
    other_thread = Get_Current_Thread_Id();
    // The scheduler is not thread-safe: it is serviced only once the post is made.
    test_wait::Until([&] { return posted.load(); }, test_wait::PROCESS_EVENT);
    // The servicing thread stops at the first completion, so the count checked after the join is
    // the one it waited for.
    Service_Until(other, [&] { return recorder.Count.load() == 1; });
  });
  On_Fresh_Thread([&] {
    JSONRESTRequestDataClass request = Request_To(Url("/rest/echo?other=1"), &recorder);
    request.Completion_Callback.Scheduler = &other;
    request.Body = VItem("text");
    JSONREST::Submit_Request(request);
    ASSERT_TRUE(test_wait::Until([&] { return !JSONREST::Fire_Completed_Callbacks(); },
                                 test_wait::PROCESS_EVENT));
    // Set after the firing loop has handed the completion over; the posting thread may then end,
    // because the task holds its own copies of both records.
    posted = true;
  });
  // Calls has no lock, so it is read only after the thread that fills it has ended.
  servicing.join();
  ASSERT_EQ(recorder.Count.load(), 1);
  EXPECT_EQ(recorder.Calls[0].Thread, other_thread.load());
  EXPECT_EQ(recorder.Calls[0].Request.Body.To_JSON(), "text");
  EXPECT_EQ(Echo_Text(recorder.Calls[0].Response.Reply, "body"), "text");
  EXPECT_EQ(recorder.Calls[0].Response.Status_Code, 200);
}

// The other thread services its scheduler without pause while the completions for it
// are posted: each runs once, there (the sanitizer presets see the hand-off).
TEST_F(JSONRESTRequestTest, CompletionsPostedWhileTheOtherThreadServicesRunThereOnce) {
  Start_Peer();
  constexpr int REQUESTS = 24;
  // A step of 1 makes passes come close together, so that posts are likely to fall while the
  // scheduler is in use.
  TaskScheduler other(16, KWTimeType::From_UInt64(1), false);
  other.Reset_Time(Get_Current_Time());
  Recorder recorder;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> other_thread{0};
  std::thread servicing([&] {
    other_thread = Get_Current_Thread_Id();
    while (!stop.load()) other.Service(Get_Current_Time());
  });
  On_Fresh_Thread([&] {
    for (int i = 0; i < REQUESTS; ++i) {
      // The number in the query comes back in the echo and tells which request a completion
      // belongs to.
      JSONRESTRequestDataClass request = Request_To(Url("/rest/echo?n=" + std::to_string(i)), &recorder);
      request.Completion_Callback.Scheduler = &other;
      JSONREST::Submit_Request(request);
    }
    // Each completion is posted as Fire_Completed_Callbacks finds its query done.
    EXPECT_TRUE(test_wait::Until(
        [&] {
          JSONREST::Fire_Completed_Callbacks();
          // The posting thread reads just the atomic count here, as the servicing thread may be
          // adding to Calls at the same moment.
          return recorder.Count.load() == REQUESTS;
        },
        test_wait::PROCESS_EVENT));
  });
  // The servicing loop has no other end, so it must run until the wait above is over and be
  // stopped before the join.
  stop = true;
  servicing.join();
  ASSERT_EQ(recorder.Count.load(), REQUESTS);
  std::vector<int> seen(REQUESTS, 0);
  for (const Completion& call : recorder.Calls) {
    EXPECT_EQ(call.Thread, other_thread.load());
    // For request 7 the echoed query is "n=7"; dropping the first two characters leaves "7".
    const int n = std::stoi(Echo_Text(call.Response.Reply, "query").substr(2));
    ASSERT_TRUE(n >= 0 && n < REQUESTS);
    ++seen[size_t(n)];
  }
  // Checking each number catches what the total cannot: one lost and one doubled completion still
  // make 24, but leave a 0 and a 2 here.
  EXPECT_EQ(seen, std::vector<int>(REQUESTS, 1));
}

TEST_F(JSONRESTRequestTest, AThreadsEndCancelsItsRequestsAndUnschedulesItsTasks) {
  Start_Peer();
  // Declared outside the body so that it outlives the thread, whose state then has to remove its
  // own tasks from it.
  TaskScheduler scheduler(16, KWTimeType::From_UInt64(5), false);
  scheduler.Reset_Time(Get_Current_Time());
  Recorder recorder;
  On_Fresh_Thread([&] {
    Set_Thread_RPC_Scheduler(&scheduler, KWTimeType::From_UInt64(50));
    JSONRESTRequestDataClass request = Request_To(Url("/rest/hold?gate=never"), &recorder);
    request.Time_Out = 0;
    JSONREST::Submit_Request(request);
    ASSERT_TRUE(test_wait::Until([&] { return Concurrency() == "1 1\n"; }, test_wait::PROCESS_EVENT));
    // Shows that the tasks were queued while the thread lived, without which the empty scheduler
    // below would prove nothing.
    EXPECT_FALSE(Holds_No_Task(scheduler));
  });
  // The thread's state is destroyed before the join returns, so its tasks must be gone already.
  // The transfer ends on another thread and is given time below.
  EXPECT_TRUE(Holds_No_Task(scheduler));
  EXPECT_TRUE(test_wait::Until([&] { return Concurrency() == "0 1\n"; }, CANCEL_END))
      << "the transfer was aborted";
  // Ending the thread counts as a cancel, so the bound handler must not have been called.
  EXPECT_EQ(recorder.Count.load(), 0);
}

}  // namespace
