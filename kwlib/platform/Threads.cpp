#include "platform/Threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ImmortalObject.h"
#include "platform/Notice.h"
#include "platform/SanitizerAnnotations.h"

namespace {

constexpr uint32_t CALLING_THREAD_ID = THREAD_NAME_CALLING_THREAD;
// The OS keeps 15 bytes of a thread name plus its terminator.
constexpr size_t THREAD_NAME_LENGTH = 15;

class ThreadObject : public HandleObject {
 public:
  explicit ThreadObject(int fd) : HandleObject(fd) {}

  void Finish(uint32_t exit_code) {
    Exit_Code.store(exit_code);
    Add_To_Counter(1);
  }
  // The exit code once the handle is signalled, STILL_ACTIVE before: whoever sees the
  // code also finds the handle signalled, and whoever the handle wakes finds the code.
  uint32_t Get_Exit_Code() const {
    const uint32_t code = Exit_Code.load();
    if (code == STILL_ACTIVE) return code;
    pollfd ready{Get_FD(), POLLIN, 0};
    if (poll(&ready, 1, 0) != 1) return STILL_ACTIVE;
    kw_sanitizer::Acquire(this);
    return code;
  }

  std::atomic<uint32_t> Id{0};
  std::atomic<uint32_t> Exit_Code{STILL_ACTIVE};
  // Touched only by the thread itself, on its way out.
  uint32_t Pending_Exit_Code = 0;
  int Finish_Round = 0;
};

struct StartBlock {
  std::shared_ptr<ThreadObject> Thread;
  ThreadRoutine Routine;
  void* Argument;
  std::string Name;
  bool Has_Name;
};

// A thread's handle is signalled once the thread has ended for good: after its C++
// thread-locals and every library's per-thread key data (log4cxx's among them) are gone.
// The signal rides on a key destructor that re-arms itself until the last destructor
// round, so the other keys' clean-ups have run by then. Until then, and until the signal
// has been given, the thread object is held in a process-wide list (key data of a thread
// still ending when the process exits would otherwise read as a leak).
struct EndingThreads {
  std::mutex Lock;
  std::vector<std::shared_ptr<ThreadObject>> Threads;
};

EndingThreads& Ending_Threads() {
  static ImmortalObject<EndingThreads> ending;
  return *ending;
}

void Finish_At_Thread_End(void* raw_thread);

std::atomic<ThreadEndHook> g_thread_end_hook{nullptr};

// ThreadSanitizer ends its own record of a thread in the last destructor round, under a
// key made before ours: a destructor of ours in that round would run on a thread the
// sanitizer has already let go. Under it the handle is signalled one round earlier.
#if defined(KW_TSAN)
constexpr int FINISH_ROUND = PTHREAD_DESTRUCTOR_ITERATIONS - 1;
#else
constexpr int FINISH_ROUND = PTHREAD_DESTRUCTOR_ITERATIONS;
#endif

pthread_key_t Finish_Key() {
  static const pthread_key_t key = [] {
    pthread_key_t created;
    if (pthread_key_create(&created, &Finish_At_Thread_End) != 0) std::abort();
    return created;
  }();
  return key;
}

void Finish_At_Thread_End(void* raw_thread) {
  auto* thread = static_cast<ThreadObject*>(raw_thread);
  if (++thread->Finish_Round < FINISH_ROUND &&
      pthread_setspecific(Finish_Key(), thread) == 0) {
    return;
  }
  // Signalled while the list still holds the object, and taken out of the list (and
  // released there) under its lock: the sanitizers have already let this thread go, so
  // a reference held only on its stack would be invisible to a leak check made by an
  // exit the signal allowed.
  thread->Finish(thread->Pending_Exit_Code);
  if (ThreadEndHook hook = g_thread_end_hook.load()) hook();
  EndingThreads& ending = Ending_Threads();
  std::lock_guard<std::mutex> guard(ending.Lock);
  auto found = std::find_if(ending.Threads.begin(), ending.Threads.end(),
                            [thread](const auto& each) { return each.get() == thread; });
  if (found != ending.Threads.end()) {
    *found = std::move(ending.Threads.back());
    ending.Threads.pop_back();
  }
}

void Name_Calling_Thread(const char* name) {
  char short_name[THREAD_NAME_LENGTH + 1] = {};
  std::strncpy(short_name, name, THREAD_NAME_LENGTH);
  prctl(PR_SET_NAME, short_name, 0, 0, 0);
}

void* Thread_Entry(void* raw_block) {
  // First: an overflow anywhere below, the routine's own included, finds room for the
  // fault handler.
  Make_Thread_Signal_Stack();
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(raw_block));
  uint32_t id = uint32_t(gettid());
  // Named before the starter returns, so nobody ever sees the thread unnamed.
  if (block->Has_Name) Set_Thread_Name(CALLING_THREAD_ID, block->Name.c_str());
  block->Thread->Id.store(id);
  block->Thread->Id.notify_all();
  ThreadObject* thread = block->Thread.get();
  thread->Pending_Exit_Code = block->Routine(block->Argument);
  {
    EndingThreads& ending = Ending_Threads();
    std::lock_guard<std::mutex> guard(ending.Lock);
    ending.Threads.push_back(std::move(block->Thread));
  }
  block.reset();
  if (pthread_setspecific(Finish_Key(), thread) != 0) Finish_At_Thread_End(thread);
  return nullptr;
}

size_t Round_Stack_Size(uint32_t stack_size) {
  size_t size = stack_size < PTHREAD_STACK_MIN ? size_t(PTHREAD_STACK_MIN) : size_t(stack_size);
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

std::atomic<bool> Thread_Start_Fails{false};

bool Create_Detached_Thread(std::unique_ptr<StartBlock>& block, uint32_t stack_size) {
  if (Thread_Start_Fails.load()) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  bool ok =
      stack_size == 0 || pthread_attr_setstacksize(&attributes, Round_Stack_Size(stack_size)) == 0;
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attributes, Thread_Entry, block.get()) == 0;
  pthread_attr_destroy(&attributes);
  if (ok) block.release();  // the new thread owns it now
  return ok;
}

std::shared_ptr<ThreadObject> Find_Thread(KWHandle handle) {
  return std::dynamic_pointer_cast<ThreadObject>(Get_Handle_Object(handle));
}

// The tid a priority change applies to; 0 when the handle is not a running thread.
uint32_t Running_Thread_Id(KWHandle handle) {
  if (handle == Get_Current_Thread_Handle()) return Get_Current_Thread_Id();
  std::shared_ptr<ThreadObject> thread = Find_Thread(handle);
  if (thread == nullptr || thread->Get_Exit_Code() != STILL_ACTIVE) return 0;
  return thread->Id.load();
}

bool Write_Thread_Name(uint32_t thread_id, const char* short_name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", thread_id);
  // wait: none, a procfs file
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t length = std::strlen(short_name);
  // wait: none, a procfs file
  bool ok = write(fd, short_name, length) == ssize_t(length);
  close(fd);
  return ok;
}

constexpr int PRIORITY_NICE[THREAD_PRIORITY_INDEX_COUNT] = {-5, 5, -10, 0, 10, 0, -15};

// An idle thread must return to the normal policy before a nice value means anything.
bool Leave_Idle_Policy(uint32_t thread_id) {
  int policy = sched_getscheduler(pid_t(thread_id));
  if (policy < 0) return false;
  if (policy != SCHED_IDLE) return true;
  sched_param parameters{};
  if (sched_setscheduler(pid_t(thread_id), SCHED_OTHER, &parameters) == 0) return true;
  Platform_Notice_Once("thread-priority-leave-idle",
                       "Set_Thread_Priority: leaving idle priority needs CAP_SYS_NICE or a higher "
                       "RLIMIT_NICE; the thread stays idle");
  return false;
}

int32_t Set_Thread_Nice(uint32_t thread_id, int nice) {
  if (setpriority(PRIO_PROCESS, id_t(thread_id), nice) == 0) return 1;
  bool refused = errno == EACCES || errno == EPERM;
  if (!refused || nice >= 0) return 0;
  // A thread already below normal cannot come back up to it either: then nothing changed.
  if (setpriority(PRIO_PROCESS, id_t(thread_id), 0) != 0) return 0;
  Platform_Notice_Once("thread-priority-raise",
                       "Set_Thread_Priority: raising a thread above normal needs CAP_SYS_NICE or a "
                       "higher RLIMIT_NICE; running it at normal priority instead");
  return 1;
}

// Alternate signal stacks: a mapping of a guard page (left inaccessible, so that an
// overflow of the handler faults instead of writing below) and the stack above it.
size_t Signal_Stack_Mapping_Size() { return size_t(sysconf(_SC_PAGESIZE)) + THREAD_SIGNAL_STACK_SIZE; }

bool Has_Signal_Stack_Of_Size() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
         current.ss_sp != nullptr && current.ss_size >= THREAD_SIGNAL_STACK_SIZE;
}

// The mapping of a new alternate stack now in force for the calling thread (the one it
// had goes to *previous); null when none could be made.
void* Install_Signal_Stack(stack_t* previous) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* mapping = mmap(nullptr, Signal_Stack_Mapping_Size(), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  char* const stack_base = static_cast<char*>(mapping) + page;
  stack_t stack{};
  stack.ss_sp = stack_base;
  stack.ss_size = THREAD_SIGNAL_STACK_SIZE;
  if (mprotect(stack_base, THREAD_SIGNAL_STACK_SIZE, PROT_READ | PROT_WRITE) != 0 ||
      sigaltstack(&stack, previous) != 0) {
    munmap(mapping, Signal_Stack_Mapping_Size());
    return nullptr;
  }
  return mapping;
}

// Gives the calling thread its previous alternate stack back and unmaps ours; while the
// thread runs on ours (it cannot be changed then) the mapping stays.
void Remove_Signal_Stack(void* mapping, const stack_t& previous) {
  if (mapping == nullptr) return;
  stack_t restored = previous;
  restored.ss_flags = 0;
  if ((previous.ss_flags & SS_DISABLE) != 0 || previous.ss_sp == nullptr) {
    restored = stack_t{};
    restored.ss_flags = SS_DISABLE;
  }
  if (sigaltstack(&restored, nullptr) == 0) munmap(mapping, Signal_Stack_Mapping_Size());
}

// The stack Make_Thread_Signal_Stack made for the thread, given back when it ends. The
// main thread's stays: its thread-local objects go at exit, before the static
// destructors, which may still fault.
struct ThreadSignalStackHolder {
  void* Mapping = nullptr;
  stack_t Previous{};
  ~ThreadSignalStackHolder() {
    if (gettid() != getpid()) Remove_Signal_Stack(Mapping, Previous);
  }
};
thread_local ThreadSignalStackHolder Thread_Signal_Stack;

}  // namespace

bool Make_Thread_Signal_Stack() {
  if (Has_Signal_Stack_Of_Size()) return true;
  ThreadSignalStackHolder& holder = Thread_Signal_Stack;
  if (holder.Mapping != nullptr) {
    // Ours was replaced by a smaller one since: ours again (the holder still gives back
    // the stack the thread had first).
    stack_t ours{};
    ours.ss_sp = static_cast<char*>(holder.Mapping) + size_t(sysconf(_SC_PAGESIZE));
    ours.ss_size = THREAD_SIGNAL_STACK_SIZE;
    return sigaltstack(&ours, nullptr) == 0;
  }
  holder.Mapping = Install_Signal_Stack(&holder.Previous);
  return holder.Mapping != nullptr;
}

ScopedThreadSignalStack::ScopedThreadSignalStack() {
  if (!Has_Signal_Stack_Of_Size()) Mapping = Install_Signal_Stack(&Previous);
}

ScopedThreadSignalStack::~ScopedThreadSignalStack() { Remove_Signal_Stack(Mapping, Previous); }

KWHandle Start_Thread(ThreadRoutine routine, void* argument, uint32_t* thread_id, const char* name,
                      uint32_t stack_size, KWHandle* handle_out) {
  if (thread_id == nullptr || routine == nullptr) return nullptr;
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  auto thread = std::make_shared<ThreadObject>(fd);
  KWHandle handle = Register_Handle_Object(thread);
  if (handle == nullptr) return nullptr;
  auto block = std::make_unique<StartBlock>(
      StartBlock{thread, routine, argument, name ? name : "", name != nullptr});
  // Thread creation orders this store before everything the new thread does.
  if (handle_out != nullptr) *handle_out = handle;
  if (!Create_Detached_Thread(block, stack_size)) {
    if (handle_out != nullptr) *handle_out = nullptr;
    Close_Handle(handle);
    return nullptr;
  }
  // wait: own thread, which stores its id first
  thread->Id.wait(0);
  *thread_id = thread->Id.load();
  return handle;
}

void Set_Thread_Start_Fails_For_Testing(bool fail) { Thread_Start_Fails.store(fail); }

void Set_Thread_End_Hook_For_Testing(ThreadEndHook hook) { g_thread_end_hook.store(hook); }

int32_t Get_Thread_Exit_Code(KWHandle thread, uint32_t* exit_code) {
  if (exit_code == nullptr) return 0;
  if (thread == Get_Current_Thread_Handle()) {
    *exit_code = STILL_ACTIVE;
    return 1;
  }
  std::shared_ptr<ThreadObject> object = Find_Thread(thread);
  if (object == nullptr) return 0;
  *exit_code = object->Get_Exit_Code();
  return 1;
}

uint32_t Get_Thread_Id(KWHandle thread) {
  if (thread == Get_Current_Thread_Handle()) return Get_Current_Thread_Id();
  std::shared_ptr<ThreadObject> object = Find_Thread(thread);
  return object ? object->Id.load() : 0;
}

namespace {
// The calling thread's id, read once per thread: waits, locks and log calls ask for it
// constantly and the system call costs more than they do. A forked child's one thread
// has a new id, so the child forgets the cached one.
thread_local uint32_t t_current_thread_id = 0;
const int g_fork_handler =
    pthread_atfork(nullptr, nullptr, [] { t_current_thread_id = 0; });
}  // namespace

uint32_t Get_Current_Thread_Id() {
  if (t_current_thread_id == 0) t_current_thread_id = uint32_t(gettid());
  return t_current_thread_id;
}

bool Is_Tracer_Attached() {
  // wait: none, a procfs file
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      tracer = std::strtol(line + 10, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return tracer != 0;
}

int Get_Thread_Name_Signal() { return SIGRTMAX - 2; }

void Raise_Thread_Name_Record(uint32_t thread_id, const char* name) {
  if (name == nullptr) return;
  const int signal_number = Get_Thread_Name_Signal();
  static const bool ignored = [signal_number] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(signal_number, &action, nullptr) == 0;
  }();
  if (!ignored) return;  // never raised with an action that could end the process
  ThreadNameRecordStruct record;
  record.Parameters[0] = THREAD_NAME_RECORD_TYPE;
  record.Parameters[1] = uint64_t(reinterpret_cast<uintptr_t>(name));
  record.Parameters[2] = thread_id;
  record.Parameters[3] = 0;
  siginfo_t info{};
  info.si_signo = signal_number;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_ptr = &record;
  sigset_t only;
  sigset_t previous;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, &previous);
  // Sent to this thread itself: a traced one stops on its way back from the call.
  syscall(SYS_rt_tgsigqueueinfo, getpid(), pid_t(Get_Current_Thread_Id()), signal_number, &info);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool Set_Thread_Name(uint32_t thread_id, const char* name) {
  bool named = false;
  if (name != nullptr) {
    if (thread_id == CALLING_THREAD_ID || thread_id == Get_Current_Thread_Id()) {
      Name_Calling_Thread(name);
      named = true;
    } else {
      char short_name[THREAD_NAME_LENGTH + 1] = {};
      std::strncpy(short_name, name, THREAD_NAME_LENGTH);
      named = Write_Thread_Name(thread_id, short_name);
    }
  }
  const bool traced = Is_Tracer_Attached();
  if (named && traced) Raise_Thread_Name_Record(thread_id, name);
  return traced;
}

int32_t Set_Thread_Priority(KWHandle thread, int32_t priority_index) {
  if (priority_index < 0 || priority_index >= THREAD_PRIORITY_INDEX_COUNT) return 0;
  uint32_t thread_id = Running_Thread_Id(thread);
  if (thread_id == 0) return 0;
  if (priority_index == THREAD_PRIORITY_INDEX_IDLE) {
    sched_param parameters{};
    return sched_setscheduler(pid_t(thread_id), SCHED_IDLE, &parameters) == 0 ? 1 : 0;
  }
  if (!Leave_Idle_Policy(thread_id)) return 0;
  return Set_Thread_Nice(thread_id, PRIORITY_NICE[priority_index]);
}

void Thread_Sleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec left{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void Yield_Thread() { sched_yield(); }

uint32_t Alloc_TLS_Slot(void (*destructor)(void* value)) {
  pthread_key_t key;
  if (pthread_key_create(&key, destructor) != 0) return TLS_OUT_OF_INDEXES;
  return uint32_t(key);
}

int32_t Free_TLS_Slot(uint32_t slot) {
  return pthread_key_delete(pthread_key_t(slot)) == 0 ? 1 : 0;
}

void* Get_TLS_Value(uint32_t slot) { return pthread_getspecific(pthread_key_t(slot)); }

int32_t Set_TLS_Value(uint32_t slot, void* value) {
  return pthread_setspecific(pthread_key_t(slot), value) == 0 ? 1 : 0;
}
