/*
 * Runs work on background threads in three layers: a base that starts one thread and waits for its
 * exit, a loop that does one unit of work per wake, and a pool that shares the items of a task set
 * between its threads and the caller. Start leads to Worker_Thread_Proc, which calls Before_Run,
 * Run and After_Run in that order. The pool publishes a set under Task_Lock, wakes its threads,
 * takes ranges alongside them and returns once they have signalled done. Top_Level_Lock covers a
 * whole top-level set as well as creating and destroying threads, so these never overlap.
 */
#include "KWCore/WorkerThread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "KWCore/Assert.h"
#include "KWCore/KWTime.h"
#include "platform/Format.h"
#include "platform/Messages.h"
#include "platform/Notice.h"
#include "platform/Threads.h"

// ---------------------------------------------------------------------------------
// WorkerThreadClass

WorkerThreadClass::WorkerThreadClass(const char* name)
    : Logger_Set(Thread_Hook_Get_Logger_Set()),
      Metric_Context_Name(Thread_Hook_Get_Metric_Context_Name()) {
  Copy_Thread_Name(Name, name);
}

WorkerThreadClass::~WorkerThreadClass() {
  // Null when no thread was started, or when Close_Handle found the thread already ended and
  // released it.
  if (Join_Handle == nullptr) return;
  // Destroyed from inside a step on its own thread: the routine learns it here.
  if (::Get_Thread_Id(Join_Handle) == Get_Current_Thread_Id() && Destroyed_Flag != nullptr) *Destroyed_Flag = true;
  // wait: own thread
  Wait_For_Exit();
  ::Close_Handle(Join_Handle);
  Join_Handle = nullptr;
  Thread_Handle = nullptr;
}

// Returns false while an earlier thread is still in its loop, or when no new thread can be had.
// The handle of an ended thread is closed first, which lets one object be started several times.
bool WorkerThreadClass::Start(int32_t priority_index, uint32_t /*unused*/) {
  if (Join_Handle != nullptr) {
    // A thread past its loop (Stop returns there) only has its After_Run step left: the
    // new start waits for it rather than turning down.
    if (::Is_Thread_Running(Join_Handle) && Is_Past_Run()) {
      // wait: own thread, past its loop
      Wait_For_Exit();
    }
    // Asked afresh, because the wait above may just have seen the thread end.
    if (::Is_Thread_Running(Join_Handle)) {
      KW_ASSERT_MSG(false, "WorkerThreadClass::Start: the object's thread is still running");
      return false;
    }
    ::Close_Handle(Join_Handle);
    Join_Handle = nullptr;
  }
  // Called while no thread of this object runs, so an override can reset the flags its loop reads.
  Before_Start();
  // Held until Start returns. Worker_Thread_Proc passes through the same lock before it calls
  // Before_Run, so the body finds the handles and the id stored even if its thread runs at once.
  std::lock_guard<std::mutex> start_lock(Start_Lock);
  uint32_t thread_id = 0;
  KWHandle handle = Start_Thread(&Worker_Thread_Proc, this, &thread_id, Name, 0);
  if (handle == nullptr) return false;
  Thread_Handle = handle;
  Join_Handle = handle;
  Thread_Id.store(thread_id, std::memory_order_release);
  Set_Thread_Priority(handle, priority_index);
  return true;
}

// Gives up the visible handle and id at once, but keeps Join_Handle while the thread runs. A later
// Start, Wait_For_Exit or the destructor can therefore still wait for that thread.
void WorkerThreadClass::Close_Handle() {
  Thread_Handle = nullptr;
  Thread_Id.store(0, std::memory_order_release);
  if (Join_Handle == nullptr || ::Is_Thread_Running(Join_Handle)) return;
  ::Close_Handle(Join_Handle);
  Join_Handle = nullptr;
}

bool WorkerThreadClass::Is_Thread_Running() const {
  return Join_Handle != nullptr && ::Is_Thread_Running(Join_Handle);
}

void WorkerThreadClass::Wait_For_Exit() {
  // wait: own thread
  Wait_For_Thread_Exit(Join_Handle, ::Get_Thread_Id(Join_Handle), Name);
}

uint32_t WorkerThreadClass::Worker_Thread_Proc(void* argument) {
  std::srand(uint32_t(Get_Performance_Counter()));
  if (argument == nullptr) return 0;
  auto* worker = static_cast<WorkerThreadClass*>(argument);
  Set_Thread_FPU_Mode();
  // Both values were read in the constructor, so the new thread takes over the logger set and
  // metric context of the thread that created the object.
  Thread_Hook_Install_Logger_Set(worker->Logger_Set);
  Thread_Hook_Create_Metric_Collector(worker->Metric_Context_Name);
  { std::lock_guard<std::mutex> wait_for_start(worker->Start_Lock); }
  // Lives on this thread's stack and so outlasts the object. The destructor sets it through
  // Destroyed_Flag when a step destroys its own worker, and after that no member may be touched.
  bool destroyed = false;
  worker->Destroyed_Flag = &destroyed;
  worker->Before_Run();
  if (destroyed) return 0;
  worker->Run();
  if (destroyed) return 0;
  // From here on the local flag is no longer read, so the destructor has nothing to report to.
  worker->Destroyed_Flag = nullptr;
  // After_Run may delete the object.
  worker->After_Run();
  return 0;
}

// ---------------------------------------------------------------------------------
// EventWorkerThreadClass

EventWorkerThreadClass::EventWorkerThreadClass(const char* name, bool single_pass,
                                               KWHandle wake_event, KWHandle done_event)
    : WorkerThreadClass(name),
      Wake_Event(wake_event),
      Done_Event(done_event),
      Single_Pass(single_pass),
      Initial_Single_Pass(single_pass) {}

void EventWorkerThreadClass::Before_Start() {
  // A stop's wakes are left on the event; the new loop would take one for its own.
  if (Stop_Requested.load() && Wake_Event != nullptr) Reset_Event(&Wake_Event);
  // Request_Stop forces Single_Pass to true. Without the constructor's value put back, a restarted
  // loop would end after one unit.
  Single_Pass.store(Initial_Single_Pass);
  Stop_Requested.store(false);
  Finished.store(false);
  Busy.store(false);
}

EventWorkerThreadClass::~EventWorkerThreadClass() {
  // The loop must be gone before its events are.
  if (Is_Thread_Running()) {
    // The request comes before the wake, so the woken loop sees it and leaves without doing
    // another unit.
    Request_Stop();
    if (Wake_Event != nullptr) Set_Event(&Wake_Event);
    // wait: own thread, woken above
    Wait_For_Exit();
  }
  if (Wake_Event != nullptr) Close_Event(&Wake_Event);
  if (Done_Event != nullptr) Close_Event(&Done_Event);
}

// Single_Pass ends the loop after a unit already in progress; Stop_Requested makes a loop that is
// waiting leave without starting one. Nothing is woken here, that is left to the caller.
void EventWorkerThreadClass::Request_Stop() {
  Single_Pass.store(true);
  Stop_Requested.store(true);
}

// Does one unit per pass until a stop is requested or, with Single_Pass, after the first. Without
// a wake event the passes follow each other with no pause.
void EventWorkerThreadClass::Run() {
  // Copied to a local because the member cannot be read once a unit has destroyed the worker.
  bool* const destroyed = Get_Destroyed_Flag();
  Finished.store(false);
  do {
    if (Wake_Event != nullptr) {
      // The result is not looked at: a wait that runs into Timeout does a unit just as a wake
      // does.
      Wait_For_Handle(&Wake_Event, uint32_t(Timeout.load()));
      Reset_Event(&Wake_Event);
    }
    if (Stop_Requested.load()) break;
    Busy.store(true);
    Thread_Function_Impl();
    // The unit destroyed the worker: touch nothing of it.
    if (destroyed != nullptr && *destroyed) return;
    // Cleared before the done event is set, so a waiter released by that event does not find this
    // unit still marked busy.
    Busy.store(false);
    if (Done_Event != nullptr) Set_Event(&Done_Event);
  } while (!Single_Pass.load());
  // Reached after a stop as well as after a single pass, but not when the unit destroyed the
  // worker. After_Run is still to come at this point.
  Finished.store(true);
}

// Asks the loop to end and waits until it has. It may return while After_Run still runs;
// Close_Handle then keeps Join_Handle so the thread can be waited for later.
void EventWorkerThreadClass::Stop() {
  Request_Stop();
  // From the worker's own unit of work: the thread cannot wait for itself; the loop
  // ends once the unit returns.
  const uint32_t own = Get_Thread_Id();
  if (own != 0 && own == Get_Current_Thread_Id()) {
    Close_Handle();
    return;
  }
  while (!Finished.load()) {
    uint32_t exit_code = 0;
    KWHandle thread = Get_Thread_Handle();
    // Ends the wait for a thread that is gone without having set Finished.
    if (Get_Thread_Exit_Code(thread, &exit_code) == 0 || exit_code != STILL_ACTIVE) break;
    if (Wake_Event != nullptr) Set_Event(&Wake_Event);
    Thread_Sleep(2);
  }
  Close_Handle();
}

// Waits for a unit that ends after this call: the event is cleared first, so a completion
// signalled earlier does not count. Returns false on a time-out or when there is no done event.
bool EventWorkerThreadClass::Wait_Done(uint32_t milliseconds) {
  if (Done_Event == nullptr) return false;
  Reset_Event(&Done_Event);
  return Wait_For_Handle(&Done_Event, milliseconds) == WAIT_OBJECT_0;
}

// ---------------------------------------------------------------------------------
// Thread task pool

namespace {

// Indexed by transaction type, so the order must follow the type values. A type added without a
// name would leave a null pointer here.
constexpr const char* TRANSACTION_TYPE_NAMES[THREAD_POOL_TRANSACTION_TYPE_COUNT] = {
    "Unknown",
    "StartDoTaskSet",
    "EndDoTaskSet",
    "ThreadStartTaskSet",
    "ThreadEndTaskSet",
    "MainThreadStartTaskSet",
    "MainThreadEndTaskSet",
    "MainThreadStartTaskSetRECURSIVE",
    "MainThreadEndTaskSetRECURSIVE",
    "StartThreadFunction",
};

constexpr const char* DUMP_BANNER =
    "================================= Thread Pool Transactions "
    "=================================\n";
constexpr int32_t DUMP_RULE_LENGTH = 92;

// Depth of Do_Item calls on this thread, for any pool: a set started inside an item runs
// inline, since the pool is busy with the outer set.
thread_local int32_t t_item_depth = 0;

// Counts one level for as long as it lives, so the depth also drops again if an item throws.
class ItemScope {
 public:
  ItemScope() { ++t_item_depth; }
  ~ItemScope() { --t_item_depth; }
  ItemScope(const ItemScope&) = delete;
  ItemScope& operator=(const ItemScope&) = delete;
};

void Run_Items(TaskSetClass* set, int32_t start, int32_t end) {
  ItemScope scope;
  for (int32_t index = start; index < end; ++index) set->Do_Item(index);
}

}  // namespace

ThreadTaskPoolThreadClass::ThreadTaskPoolThreadClass(const char* name, ThreadTaskPoolClass* pool,
                                                     KWHandle done_event, KWHandle wake_event)
    : WorkerThreadClass(name), Pool(pool), Done_Event(done_event), Wake_Event(wake_event) {}

// Sleeps until woken, takes ranges until none is left, then reports done. Do_Task_Set waits for
// that report from each thread it woke, so it must come after the last item.
void ThreadTaskPoolThreadClass::Run() {
  for (;;) {
    Pool->Record(THREAD_POOL_START_THREAD_FUNCTION, 0, 0, 0, nullptr);
    // wait: own threads, for the next task set
    Wait_For_Handle(&Wake_Event, INFINITE);
    // Reset before taking ranges: a wake that arrives during the work stays set for the next wait.
    Reset_Event(&Wake_Event);
    bool shutting_down = false;
    while (TaskSetClass* set = Pool->Get_Next_Range(&Range_Start, &Range_End, &shutting_down)) {
      const int32_t count = set->Get_Count();
      Pool->Record(THREAD_POOL_THREAD_START_TASK_SET, Range_Start, Range_End, count, set);
      Run_Items(set, Range_Start, Range_End);
      Pool->Record(THREAD_POOL_THREAD_END_TASK_SET, Range_Start, Range_End, count, set);
    }
    Set_Event(&Done_Event);
    // Left only after the done event is set, so the shutdown pass ends like any other.
    if (shutting_down) return;
  }
}

ThreadTaskPoolClass::~ThreadTaskPoolClass() { Destroy_Threads(); }

namespace {

// The running set holds the top-level lock that creating or destroying threads takes.
bool Refuse_Inside_An_Item() {
  // Waiting for the lock here would never end, as the outer Do_Task_Set holds it until this very
  // item returns.
  if (t_item_depth == 0) return false;
  KW_ASSERT_MSG(t_item_depth == 0, "Thread pool threads created or destroyed inside a task item");
  return true;
}

}  // namespace

// The caller of Do_Task_Set counts as one of thread_count: 4 starts three pool threads, while 1 or
// less starts none and leaves all items to the caller. Further calls do nothing until
// Destroy_Threads.
void ThreadTaskPoolClass::Create_Threads(int32_t thread_count) {
  if (Refuse_Inside_An_Item()) return;
  std::lock_guard<std::mutex> top_level(Top_Level_Lock);
  if (Created.load()) return;
  for (int32_t i = 0; i + 1 < thread_count; ++i) Add_Pool_Thread(i);
  Pool_Thread_Count.store(int32_t(Threads.size()));
  Created.store(true);
  Thread_Sleep(1);
}

// A thread the system refuses is left out: the caller and the other threads do its share.
void ThreadTaskPoolClass::Add_Pool_Thread(int32_t index) {
  KWHandle wake = Create_Event(true);
  KWHandle done = Create_Event(true);
  char name[WorkerThreadClass::NAME_SIZE];
  Format_String(name, sizeof name, "ThreadTaskPool%d", index);
  std::unique_ptr<ThreadTaskPoolThreadClass> thread;
  if (wake != nullptr && done != nullptr) {
    thread = std::make_unique<ThreadTaskPoolThreadClass>(name, this, done, wake);
    if (!thread->Start(THREAD_PRIORITY_INDEX_ABOVE_NORMAL)) thread.reset();
  }
  if (thread == nullptr) {
    // The thread object is already gone here, and it does not close these events itself, so the
    // pool has to.
    if (wake != nullptr) Close_Event(&wake);
    if (done != nullptr) Close_Event(&done);
    char text[128];
    Format_String(text, sizeof text, "ThreadTaskPoolClass: %s could not be started", name);
    Platform_Notice(text);
    return;
  }
  // The lists grow together and only on success, so one index means the same thread in all three.
  // After a refusal that index may differ from the number in the thread's name.
  Wake_Events.push_back(wake);
  Done_Events.push_back(done);
  Threads.push_back(std::move(thread));
}

void ThreadTaskPoolClass::Destroy_Threads() {
  if (Refuse_Inside_An_Item()) return;
  std::lock_guard<std::mutex> top_level(Top_Level_Lock);
  if (!Created.load()) return;
  // Set before the wakes, so a woken thread finds it in Get_Next_Range and returns instead of
  // waiting again.
  Shutting_Down.store(true);
  for (KWHandle& wake : Wake_Events) Set_Event(&wake);
  // wait: own threads, woken above
  for (auto& thread : Threads) thread->Wait_For_Exit();
  // The threads go before their events, since each waits on one and sets the other until it ends.
  Threads.clear();
  Pool_Thread_Count.store(0);
  for (KWHandle& wake : Wake_Events) Close_Event(&wake);
  for (KWHandle& done : Done_Events) Close_Event(&done);
  Wake_Events.clear();
  Done_Events.clear();
  // Every thread has ended; a pool created again must hand out ranges.
  Shutting_Down.store(false);
  Created.store(false);
}

// Hands out half of an even share, so ranges shrink as the set runs out and uneven items balance.
// With 100 left, 3 pool threads and grain 5 the chunk is 100 / 4 / 2 = 12; with 7 left the
// division gives 0 and the grain makes it 5.
int32_t ThreadTaskPoolClass::Get_Chunk_Size(int32_t remaining, int32_t pool_threads,
                                            int32_t grain) {
  int32_t chunk = remaining / (pool_threads + 1) / 2;
  if (chunk < grain) chunk = grain;
  return chunk < 1 ? 1 : chunk;
}

// Without pool threads only the caller moves the cursor, under Top_Level_Lock, so no lock is
// taken. Enter and Leave must get the same answer from Has_Threads; the thread count changes here
// only under Top_Level_Lock, which Do_Task_Set holds.
void ThreadTaskPoolClass::Enter_Task_Lock() {
  if (Has_Threads()) Task_Lock.Enter();
}

void ThreadTaskPoolClass::Leave_Task_Lock() {
  if (Has_Threads()) Task_Lock.Leave();
}

// Hands out the next half-open range of the current set, or null when nothing is left or the pool
// shuts down. The cursor moves under Task_Lock, so no index is given out twice.
TaskSetClass* ThreadTaskPoolClass::Get_Next_Range(int32_t* start, int32_t* end,
                                                  bool* shutting_down) {
  const bool stopping = Shutting_Down.load();
  if (shutting_down != nullptr) *shutting_down = stopping;
  if (stopping) return nullptr;
  Enter_Task_Lock();
  TaskSetClass* set = Current_Task_Set;
  // Both output indices are left as they were when there is no range.
  if (set == nullptr || Next_Index >= Current_Count) {
    Leave_Task_Lock();
    return nullptr;
  }
  const int32_t remaining = Current_Count - Next_Index;
  const int32_t chunk = Get_Chunk_Size(remaining, Pool_Thread_Count.load(), Current_Grain);
  *start = Next_Index;
  *end = Next_Index + (chunk < remaining ? chunk : remaining);
  Next_Index = *end;
  Leave_Task_Lock();
  return set;
}

// Does the whole set on the calling thread and leaves the cursor alone, because that still belongs
// to the outer set.
void ThreadTaskPoolClass::Run_Nested(TaskSetClass* set, int32_t count) {
  Nesting.fetch_add(1);
  Record(THREAD_POOL_MAIN_THREAD_START_TASK_SET_RECURSIVE, 0, count, count, set);
  Run_Items(set, 0, count);
  Record(THREAD_POOL_MAIN_THREAD_END_TASK_SET_RECURSIVE, 0, count, count, set);
  Nesting.fetch_sub(1);
}

// Returns after every item has been done. The caller works through ranges too, so a pool without
// threads still finishes the set.
void ThreadTaskPoolClass::Do_Task_Set(TaskSetClass* set) {
  if (set == nullptr) return;
  // Called from inside an item: Top_Level_Lock is held by the outer set and must not be waited
  // for. Clearing here also drops the outer set's transactions recorded so far.
  if (t_item_depth > 0) {
    Clear_Transactions();
    const int32_t count = set->Get_Count();
    Record(THREAD_POOL_START_DO_TASK_SET, 0, 0, count, set);
    if (count > 0) Run_Nested(set, count);
    return;
  }
  std::lock_guard<std::mutex> top_level(Top_Level_Lock);
  Clear_Transactions();
  const int32_t count = set->Get_Count();
  Record(THREAD_POOL_START_DO_TASK_SET, 0, 0, count, set);
  // An empty set wakes nobody and leaves only its start record.
  if (count <= 0) return;
  Nesting.fetch_add(1);

  Enter_Task_Lock();
  // Cursor, count, grain and set change together under Task_Lock, so a pool thread never pairs one
  // set with the limits of another.
  Next_Index = 0;
  Current_Count = count;
  Current_Grain = set->Get_Grain();
  Current_Task_Set = set;
  // A set smaller than its grain is not worth a wake: with count 3 and grain 8 the caller's first
  // range is already 0 to 3. Idle then stays true and the wait below is skipped.
  if (count >= Current_Grain && Has_Threads()) {
    Idle = false;
    // Reset before waking: a done event left over must not count for this set.
    for (size_t i = 0; i < Wake_Events.size(); ++i) {
      Reset_Event(&Done_Events[i]);
      Set_Event(&Wake_Events[i]);
    }
  }
  Leave_Task_Lock();

  int32_t start = 0;
  int32_t end = 0;
  while (Get_Next_Range(&start, &end, nullptr) != nullptr) {
    Record(THREAD_POOL_MAIN_THREAD_START_TASK_SET, start, end, count, set);
    Run_Items(set, start, end);
    Record(THREAD_POOL_MAIN_THREAD_END_TASK_SET, start, end, count, set);
  }

  // The caller running out of ranges does not mean the work is done, as pool threads may still be
  // inside their last range. They also use the set pointer until they signal.
  if (Has_Threads() && !Idle) {
    // wait: own threads, doing this set's items
    for (KWHandle& done : Done_Events) Wait_For_Handle(&done, INFINITE);
    for (KWHandle& done : Done_Events) Reset_Event(&done);
  }

  Enter_Task_Lock();
  Nesting.fetch_sub(1);
  // The pool only borrows the set, so no pointer to it is kept as current once the call returns.
  Current_Task_Set = nullptr;
  Idle = true;
  Leave_Task_Lock();
  Record(THREAD_POOL_END_DO_TASK_SET, 0, 0, count, set);
}

void ThreadTaskPoolClass::Record(int32_t type, int32_t start, int32_t end, int32_t count,
                                 const TaskSetClass* set) {
  Add_Transaction(ThreadPoolTransaction{type, start, end, count, set, Get_Current_Thread_Id()});
}

// Takes its own lock, because the caller and the pool threads record at the same time.
void ThreadTaskPoolClass::Add_Transaction(const ThreadPoolTransaction& record) {
  CriticalSectionLockClass lock(Transaction_Lock);
  Transactions.push_back(record);
}

void ThreadTaskPoolClass::Clear_Transactions() {
  CriticalSectionLockClass lock(Transaction_Lock);
  Transactions.clear();
}

// Returns a copy made under the lock, which later records or clears do not change.
std::vector<ThreadPoolTransaction> ThreadTaskPoolClass::Get_Transactions() {
  CriticalSectionLockClass lock(Transaction_Lock);
  return Transactions;
}

const char* ThreadTaskPoolClass::Get_Transaction_Type_Name(int32_t type) {
  // Values outside the table share the name of type 0.
  if (type < 0 || type >= THREAD_POOL_TRANSACTION_TYPE_COUNT) return TRANSACTION_TYPE_NAMES[0];
  return TRANSACTION_TYPE_NAMES[type];
}

// Names are right-aligned to 25 characters; a longer one, such as MainThreadStartTaskSetRECURSIVE
// with 31, widens its line. The result is that of Format_String, and Dump_Transactions leaves out
// a line when it is negative.
int ThreadTaskPoolClass::Format_Transaction(char* buffer, size_t size, int32_t index,
                                            const ThreadPoolTransaction& record) {
  return Format_String(buffer, size, "%3d ID=%d %25s start=%d,end=%d; count = %d\n", index,
                       int32_t(record.Thread_Id), Get_Transaction_Type_Name(record.Type),
                       record.Range_Start, record.Range_End, record.Item_Count);
}

// Writes the current transactions to a file, replacing its content, if the debug print flag is
// set. If the file cannot be opened or is not a regular one, nothing is written.
void ThreadTaskPoolClass::Dump_Transactions() {
  if (!Get_Debug_Print_Flag()) return;
  CriticalSectionLockClass lock(Transaction_Lock);
  // The working folder is open to other processes of the user: a FIFO there must not
  // block the open, nor a link lead the dump into another file.
  const int fd =
      open(TRANSACTION_FILE_NAME, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat info {};
  FILE* file = nullptr;
  // The file is emptied only after it has proved to be a regular one, which is why the open does
  // not truncate.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ftruncate(fd, 0) == 0) {
    file = fdopen(fd, "w");
  }
  // Without a stream the descriptor must be closed here; otherwise the stream owns it and fclose
  // closes both.
  if (file == nullptr) {
    close(fd);
    return;
  }
  std::fputs(DUMP_BANNER, file);
  char line[160];
  for (size_t i = 0; i < Transactions.size(); ++i) {
    if (Format_Transaction(line, sizeof line, int32_t(i), Transactions[i]) >= 0)
      std::fputs(line, file);
  }
  for (int32_t i = 0; i < DUMP_RULE_LENGTH; ++i) std::fputc('=', file);
  std::fputc('\n', file);
  std::fclose(file);
}
