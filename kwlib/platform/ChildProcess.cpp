#include "platform/ChildProcess.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <future>
#include <thread>
#include <utility>

#include "platform/Threads.h"

extern char** environ;

namespace {

std::atomic<void (*)(uint32_t)> Child_Seize_Hook{nullptr};

constexpr char BLANK = ' ';
constexpr char QUOTE = '"';
constexpr char NO_DEBUG_HEAP[] = "_NO_DEBUG_HEAP=1";
constexpr unsigned TRACE_OPTIONS = PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                                   PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
// Poll step of a child whose threads cannot be waited for as one process group.
constexpr useconds_t POLL_STEP_MICROSECONDS = 2000;
// Waits for a killed child's last events when the object goes away.
constexpr int DRAIN_ROUNDS = 100;
constexpr uint32_t DRAIN_WAIT_MS = 100;

int Open_Pidfd(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

bool Send_Pidfd_Signal(int pidfd, int signal_number) {
  return syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) == 0;
}

ChildExitStatusStruct Make_Exit_Status(int status) {
  ChildExitStatusStruct out;
  out.Ended = true;
  if (WIFSIGNALED(status)) {
    out.Signaled = true;
    out.Signal = WTERMSIG(status);
  } else {
    out.Exit_Code = WEXITSTATUS(status);
  }
  return out;
}

// A SIGTRAP that reaches a signal-delivery stop is the program's own (int3, a trap it
// raised): ptrace's own stops come as events.
bool Is_Fault_Signal(int signal_number) {
  return signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGILL ||
         signal_number == SIGFPE || signal_number == SIGTRAP || signal_number == SIGABRT;
}

// A thread-naming record that the stopped thread raised itself (Raise_Thread_Name_Record)
// fills the event; false for the naming signal sent any other way.
bool Read_Thread_Name_Record(pid_t pid, pid_t tid, ChildDebugEventStruct& event) {
  siginfo_t info{};
  if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) != 0) return false;
  if (info.si_code != SI_QUEUE || info.si_pid != pid) return false;
  ThreadNameRecordStruct record;
  const uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(info.si_value.sival_ptr));
  if (Read_Child_Memory(uint32_t(pid), address, &record, sizeof record) != sizeof record ||
      record.Exception_Code != THREAD_NAME_EXCEPTION_CODE ||
      record.Parameter_Count > CHILD_EXCEPTION_PARAMETER_MAX) {
    return false;
  }
  event.Exception_Code = record.Exception_Code;
  event.Parameter_Count = record.Parameter_Count;
  std::copy_n(record.Parameters, record.Parameter_Count, event.Parameters);
  return true;
}

bool Is_Stop_Signal(int signal_number) {
  return signal_number == SIGSTOP || signal_number == SIGTSTP || signal_number == SIGTTIN ||
         signal_number == SIGTTOU;
}

KW_string Read_Link(const char* path) {
  char target[4096];
  const ssize_t length = readlink(path, target, sizeof target - 1);
  if (length <= 0) return KW_string();
  return KW_string(target, size_t(length));
}

std::vector<pid_t> List_Tasks(pid_t pid) {
  std::vector<pid_t> out;
  const KW_string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long tid = strtol(entry->d_name, &end, 10);
    if (tid > 0 && end != nullptr && *end == '\0') out.push_back(pid_t(tid));
  }
  closedir(dir);
  return out;
}

// Owns a posix_spawnattr_t / posix_spawn_file_actions_t for a scope.
struct SpawnSetup {
  posix_spawnattr_t Attributes;
  posix_spawn_file_actions_t Actions;
  SpawnSetup() {
    posix_spawnattr_init(&Attributes);
    posix_spawn_file_actions_init(&Actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> Pointers_Of(std::vector<KW_string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (KW_string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The held child of a traced start (Run_Held_Child) shares the starter's memory, and
// with it the starting thread's thread-local data, until its exec: it makes its system
// calls itself (errno is the starter's), and no sanitizer may instrument it (their
// hooks keep per-thread state in that shared memory).
#if !defined(__x86_64__)
#error "the held child's system calls are written for x86-64"
#endif
#if defined(__clang__)
#define KW_HELD_CHILD_CODE \
  __attribute__((no_sanitize("address", "thread", "undefined", "coverage"), \
                 disable_sanitizer_instrumentation))
#else
#define KW_HELD_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))
#endif

// A system call of the held child: its result, or -errno.
[[gnu::always_inline]] KW_HELD_CHILD_CODE inline long Held_Syscall(long number, long first = 0,
                                                                   long second = 0,
                                                                   long third = 0,
                                                                   long fourth = 0) {
  long result = number;
  register long fourth_register asm("r10") = fourth;
  asm volatile("syscall"
               : "+a"(result)
               : "D"(first), "S"(second), "d"(third), "r"(fourth_register)
               : "rcx", "r11", "memory");
  return result;
}

// The kernel's sigaction layout, for the held child's own system calls.
struct KernelSigaction {
  void (*Handler)(int);
  unsigned long Flags;
  void (*Restorer)();
  uint64_t Mask;
};
constexpr long KERNEL_SIGSET_BYTES = 8;
constexpr int KERNEL_SIGNAL_COUNT = 64;

// Held_Word of a held child that still runs in the starter's memory. The kernel clears
// it (and wakes its waiters) when the child leaves that memory: at its exec, once the
// exec can no longer fail, or at its end. A failed exec sets it to HELD_FAILED.
constexpr uint32_t HELD_IN_OUR_MEMORY = 1;
constexpr uint32_t HELD_FAILED = 2;

// What the held child needs, in the starter's memory (alive until Start returns).
struct HeldChildStruct {
  int Channel = -1;
  const char* Path = nullptr;
  char* const* Argv = nullptr;
  char* const* Envp = nullptr;
  const char* Folder = nullptr;  // null: the starter's
  // Written by the child and the kernel, read through std::atomic_ref: a futex word.
  alignas(4) uint32_t Held_Word = HELD_IN_OUR_MEMORY;
  uint32_t Exec_Error = 0;  // set before Held_Word becomes HELD_FAILED
};

// The held child of a traced start: its own process group, every signal at its
// default action and none blocked (as the untraced spawn gives them), then it waits
// for the go byte its tracer sends once it has seized it, and only then execs, so the
// program never runs a thread that is not traced. A failed exec (or chdir) leaves its
// errno in Exec_Error and wakes the starter. It runs on a stack of its own in the
// starter's memory, which it leaves at its exec (or its end), and only makes system
// calls: the starter's other threads run on and may hold any lock.
[[noreturn, gnu::noinline]] KW_HELD_CHILD_CODE void Run_Held_Child(const HeldChildStruct* child) {
  Held_Syscall(SYS_setpgid, 0, 0);
  const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  for (long signal_number = 1; signal_number <= KERNEL_SIGNAL_COUNT; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    Held_Syscall(SYS_rt_sigaction, signal_number, long(&default_action), 0, KERNEL_SIGSET_BYTES);
  }
  const uint64_t none = 0;
  Held_Syscall(SYS_rt_sigprocmask, SIG_SETMASK, long(&none), 0, KERNEL_SIGSET_BYTES);
  char go = 0;
  long got = 0;
  do {
    got = Held_Syscall(SYS_read, child->Channel, long(&go), 1);
  } while (got == -EINTR);
  if (got != 1) Held_Syscall(SYS_exit_group, 127);  // the starter gave up on it
  long result = child->Folder != nullptr ? Held_Syscall(SYS_chdir, long(child->Folder)) : 0;
  if (result == 0) {
    result = Held_Syscall(SYS_execve, long(child->Path), long(child->Argv), long(child->Envp));
  }
  HeldChildStruct* shared = const_cast<HeldChildStruct*>(child);
  __atomic_store_n(&shared->Exec_Error, uint32_t(-result), __ATOMIC_RELEASE);
  __atomic_store_n(&shared->Held_Word, HELD_FAILED, __ATOMIC_RELEASE);
  Held_Syscall(SYS_futex, long(&shared->Held_Word), FUTEX_WAKE, 1);
  while (true) Held_Syscall(SYS_exit_group, 127);
}

// Starts Run_Held_Child(child) in a new process that shares our memory (as the
// untraced spawn's child does: nothing of it is copied) but not our descriptors, folder
// or signal handlers, on the stack that ends at stack_end (16-byte aligned); the kernel
// clears child->Held_Word when the child leaves our memory. Unlike the untraced spawn,
// the calling thread runs on meanwhile: it must seize the child before the child may
// exec. Returns the child's id, or -errno.
long Clone_Held_Child(void* stack_end, HeldChildStruct* child) {
  // The entry and its argument on the child's stack, for the child to take.
  void** slots = static_cast<void**>(stack_end) - 2;
  slots[0] = reinterpret_cast<void*>(&Run_Held_Child);
  slots[1] = child;
  long result = SYS_clone;
  register long child_tid asm("r10") = long(&child->Held_Word);
  register long thread_area asm("r8") = 0;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The child: Run_Held_Child(child), which never returns.
      "xorl %%ebp, %%ebp\n\t"
      "popq %%rax\n\t"
      "popq %%rdi\n\t"
      "call *%%rax\n\t"
      "ud2\n"
      "1:"
      : "+a"(result)
      : "D"(long(CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD)), "S"(slots), "d"(0L),
        "r"(child_tid), "r"(thread_area)
      : "rcx", "r11", "memory");
  return result;
}

// The held child's stack: mapped for one start, with a guard page below it.
constexpr size_t HELD_CHILD_STACK_BYTES = 64 * 1024;

class HeldChildStack {
 public:
  HeldChildStack() : Page(size_t(sysconf(_SC_PAGESIZE))) {
    void* block = mmap(nullptr, Page + HELD_CHILD_STACK_BYTES, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (block == MAP_FAILED) return;
    Block = block;
    mprotect(Block, Page, PROT_NONE);
  }
  ~HeldChildStack() {
    if (Block != nullptr) munmap(Block, Page + HELD_CHILD_STACK_BYTES);
  }
  HeldChildStack(const HeldChildStack&) = delete;
  HeldChildStack& operator=(const HeldChildStack&) = delete;

  // Null when it could not be mapped.
  void* End() const {
    return Block == nullptr ? nullptr : static_cast<char*>(Block) + Page + HELD_CHILD_STACK_BYTES;
  }

 private:
  size_t Page;
  void* Block = nullptr;
};

// Lets a child that will not be started go: kills it and reaps it, letting every stop
// of its threads on their way out go on. Its threads share its own process group.
void Kill_And_Reap(pid_t pid, int pidfd) {
  // Without a pidfd the pid is still safe to signal: the child is ours and unreaped.
  if (pidfd >= 0) {
    Send_Pidfd_Signal(pidfd, SIGKILL);
  } else {
    kill(pid, SIGKILL);
  }
  pid_t target = -pid;
  while (true) {
    int status = 0;
    // wait: none, reaps the child this call has just killed
    const pid_t got = waitpid(target, &status, __WALL);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ECHILD && target != pid) {
      target = pid;  // no group of its own
      continue;
    }
    if (got < 0) return;
    if (got == pid && (WIFEXITED(status) || WIFSIGNALED(status))) return;
    if (WIFSTOPPED(status)) ptrace(PTRACE_CONT, got, nullptr, nullptr);
  }
}

// Step of the starter's wait while a signal holds the held child on its way to its exec.
constexpr long HELD_STEP_NANOSECONDS = 10 * 1000 * 1000;
// How long Start waits for the held child to commit to its exec. A start takes
// milliseconds; a child that another process keeps stopped on its way would hold Start
// for as long as it stays stopped.
constexpr auto HELD_EXEC_COMMIT_WAIT = std::chrono::seconds(10);

// Lets one state change of the seized child (or of a thread of it) on its way to its
// exec go; false when none waits, or when the main thread's stop at its exec or its end
// is next (left for the tracer's wait). A stop on the way is let go (a signal is
// delivered, a group-stop stays), so a signal sent to the child meanwhile never holds
// up its start, and a thread that ends is reaped. The child's threads share its own
// process group.
bool Let_Held_Child_Step_Go(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PGID, id_t(pid), &info, WEXITED | WSTOPPED | WNOWAIT | WNOHANG | __WALL) != 0) {
    return errno == EINTR;
  }
  const pid_t tid = info.si_pid;
  if (tid == 0) return false;
  int status = 0;
  if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    if (tid == pid) return false;
    waitpid(tid, &status, __WALL | WNOHANG);
    return true;
  }
  // A ptrace event's stop reports SIGTRAP with the event above it.
  if (tid == pid && info.si_code == CLD_TRAPPED &&
      info.si_status == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
    return false;
  }
  if (waitpid(tid, &status, __WALL | WNOHANG) != tid || !WIFSTOPPED(status)) return true;
  const int signal_number = WSTOPSIG(status);
  switch (status >> 16) {
    case PTRACE_EVENT_STOP:
      if (Is_Stop_Signal(signal_number)) {
        ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
      } else {
        ptrace(PTRACE_CONT, tid, nullptr, nullptr);
      }
      return true;
    case 0:
      ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(intptr_t(signal_number)));
      return true;
    default:
      ptrace(PTRACE_CONT, tid, nullptr, nullptr);
      return true;
  }
}

// After the go byte: waits until the child has left the starter's memory (its exec can
// no longer fail, or it ended) or its exec (or chdir) failed, woken by the kernel or
// the child through Held_Word. Stops on the way are let go at each step. Returns the
// failed exec's errno, ETIMEDOUT once HELD_EXEC_COMMIT_WAIT has passed, or 0.
int Wait_For_Exec_Commit(pid_t pid, HeldChildStruct& child) {
  std::atomic_ref<uint32_t> held(child.Held_Word);
  const auto deadline = std::chrono::steady_clock::now() + HELD_EXEC_COMMIT_WAIT;
  while (held.load(std::memory_order_acquire) == HELD_IN_OUR_MEMORY) {
    // The caller kills and reaps the child, which leaves our memory as it ends.
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    const timespec step{0, HELD_STEP_NANOSECONDS};
    syscall(SYS_futex, &child.Held_Word, FUTEX_WAIT, HELD_IN_OUR_MEMORY, &step, nullptr, 0);
    if (held.load(std::memory_order_acquire) != HELD_IN_OUR_MEMORY) break;
    while (Let_Held_Child_Step_Go(pid)) {
    }
  }
  // The error, not the word: the kernel clears the word once more when the failed
  // child ends.
  return int(std::atomic_ref<uint32_t>(child.Exec_Error).load(std::memory_order_acquire));
}

}  // namespace

struct ChildProcess::StateStruct {
  // Guards Pid, PidFD and Exit for the calls that may come from any thread.
  mutable std::mutex Lock;
  pid_t Pid = 0;
  int PidFD = -1;
  ChildExitStatusStruct Exit;
  std::atomic<bool> Ended{false};

  // Tracing: statuses the helper thread collected, and an eventfd that counts them.
  std::mutex QueueLock;
  std::deque<std::pair<pid_t, int>> Statuses;
  std::vector<pid_t> Threads;  // live threads, main thread first (under QueueLock)
  int EventFD = -1;
  bool GroupWait = true;
  std::atomic<bool> StopWaiter{false};
  std::thread Waiter;

  // Tracer thread only.
  pid_t TracerTid = 0;
  std::deque<ChildDebugEventStruct> Pending;
  bool HasStopped = false;
  pid_t StoppedTid = 0;
  int StoppedSignal = 0;
  bool ExitReported = false;
  // A started child's creation event waits for its stop at its exec (the program
  // loaded); the child stays stopped there until the event is answered.
  bool AwaitingExec = false;

  ~StateStruct() {
    if (EventFD >= 0) close(EventFD);
    if (PidFD >= 0) close(PidFD);
  }

  void Push_Status(pid_t tid, int status) {
    {
      std::lock_guard<std::mutex> guard(QueueLock);
      Statuses.emplace_back(tid, status);
    }
    const uint64_t one = 1;
    // wait: none, an eventfd
    ssize_t ignored = write(EventFD, &one, sizeof one);
    (void)ignored;
  }

  // Puts a status taken too early back in front.
  void Unpop_Status(pid_t tid, int status) {
    std::lock_guard<std::mutex> guard(QueueLock);
    Statuses.emplace_front(tid, status);
  }

  ChildDebugEventStruct Make_Creation_Event() const {
    ChildDebugEventStruct created;
    created.Event_Code = CREATE_PROCESS_DEBUG_EVENT;
    created.Process_Id = uint32_t(Pid);
    created.Thread_Id = uint32_t(Pid);
    return created;
  }

  bool Pop_Status(pid_t& tid, int& status) {
    uint64_t count = 0;
    // wait: none, an eventfd
    ssize_t ignored = read(EventFD, &count, sizeof count);  // clear before looking
    (void)ignored;
    std::lock_guard<std::mutex> guard(QueueLock);
    if (Statuses.empty()) return false;
    tid = Statuses.front().first;
    status = Statuses.front().second;
    Statuses.pop_front();
    return true;
  }

  void Add_Thread(pid_t tid) {
    std::lock_guard<std::mutex> guard(QueueLock);
    if (std::find(Threads.begin(), Threads.end(), tid) == Threads.end()) Threads.push_back(tid);
  }

  bool Remove_Thread(pid_t tid) {
    std::lock_guard<std::mutex> guard(QueueLock);
    auto found = std::find(Threads.begin(), Threads.end(), tid);
    if (found == Threads.end()) return false;
    Threads.erase(found);
    return true;
  }

  void Wait_Loop();
  bool Poll_Threads();
  bool Translate(pid_t tid, int status, ChildDebugEventStruct& event);
  void Set_Exit(const ChildExitStatusStruct& exit) {
    std::lock_guard<std::mutex> guard(Lock);
    Exit = exit;
    Ended = true;
  }
};

// Hands every state change of the child's threads to the tracer. The threads share
// the child's process group, so one blocking wait serves them all until the leader
// is reaped; a child that left its group is followed thread by thread.
void ChildProcess::StateStruct::Wait_Loop() {
  while (true) {
    if (!GroupWait) {
      if (Poll_Threads() || StopWaiter) return;
      usleep(POLL_STEP_MICROSECONDS);
      continue;
    }
    int status = 0;
    // wait: row ChildProcess::StateStruct::Wait_Loop
    const pid_t tid = waitpid(-Pid, &status, __WALL);
    if (tid > 0) {
      Push_Status(tid, status);
      if (tid == Pid && (WIFEXITED(status) || WIFSIGNALED(status))) return;
      continue;
    }
    if (errno == EINTR) continue;
    GroupWait = false;
  }
}

// One round over the known threads; true once the main thread is reaped or lost.
bool ChildProcess::StateStruct::Poll_Threads() {
  std::vector<pid_t> threads;
  {
    std::lock_guard<std::mutex> guard(QueueLock);
    threads = Threads;
  }
  if (std::find(threads.begin(), threads.end(), Pid) == threads.end()) threads.push_back(Pid);
  for (pid_t tid : threads) {
    int status = 0;
    const pid_t got = waitpid(tid, &status, __WALL | WNOHANG);
    if (got == tid) {
      Push_Status(tid, status);
      if (tid == Pid && (WIFEXITED(status) || WIFSIGNALED(status))) return true;
    } else if (got < 0 && errno == ECHILD && tid == Pid) {
      // Reaped elsewhere: its status is lost.
      Push_Status(tid, W_EXITCODE(255, 0));
      return true;
    }
  }
  return false;
}

ChildProcess::ChildProcess() : State(std::make_unique<StateStruct>()) {}

ChildProcess::~ChildProcess() {
  if (!Traced || !State->Waiter.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(State->Lock);
    if (!State->Ended && State->PidFD >= 0) Send_Pidfd_Signal(State->PidFD, SIGKILL);
  }
  // A killed tracee still stops at its exit; only the tracer can let it go on.
  if (pid_t(gettid()) == State->TracerTid) {
    ChildDebugEventStruct event;
    for (int round = 0; round < DRAIN_ROUNDS && !State->ExitReported; ++round) {
      if (Wait_For_Debug_Event(event, DRAIN_WAIT_MS) == ChildWaitResult::FAILED) break;
    }
  }
  State->StopWaiter = true;
  // wait: row ChildProcess::StateStruct::Wait_Loop
  State->Waiter.join();
}

std::vector<KW_string> Split_Child_Arguments(const char* arguments) {
  std::vector<KW_string> out;
  if (arguments == nullptr) return out;
  const KW_string text(arguments);
  const size_t length = text.size();
  size_t at = text.find_first_not_of(BLANK);
  while (at != KW_string::npos && at < length) {
    if (text[at] == QUOTE) {
      // A quoted argument runs to the next quote (both removed), or to the end.
      const size_t close = text.find(QUOTE, at + 1);
      if (close == KW_string::npos) {
        out.push_back(text.substr(at + 1));
        break;
      }
      out.push_back(text.substr(at + 1, close - at - 1));
      at = text.find_first_not_of(BLANK, close + 1);
      continue;
    }
    const size_t stop = text.find_first_of("= ", at);
    if (stop == KW_string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    if (text[stop] == BLANK) {
      out.push_back(text.substr(at, stop - at));
      at = text.find_first_not_of(BLANK, stop);
      continue;
    }
    const KW_string key = text.substr(at, stop + 1 - at);
    const size_t value_start = stop + 1;
    size_t resume = length;
    if (value_start < length && text[value_start] == QUOTE) {
      const size_t close = text.find(QUOTE, value_start + 1);
      if (close == KW_string::npos) {
        out.push_back(key + text.substr(value_start + 1));
        break;
      }
      out.push_back(key + text.substr(value_start + 1, close - value_start - 1));
      resume = close + 1;
    } else {
      const size_t blank = text.find(BLANK, value_start);
      const size_t value_end = blank == KW_string::npos ? length : blank;
      out.push_back(key + text.substr(value_start, value_end - value_start));
      resume = value_end;
    }
    at = text.find_first_not_of(BLANK, resume);
  }
  return out;
}

KW_string Make_Child_Program_Path(const KW_string& program_folder,
                                  const KW_string& application_name) {
  if (application_name.empty()) return KW_string();
  KW_string name = application_name;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name[0] == '/') return name;
  KW_string folder = program_folder;
  if (folder.empty()) {
    const KW_string self = Read_Link("/proc/self/exe");
    const size_t slash = self.rfind('/');
    if (slash == KW_string::npos) return KW_string();
    folder = self.substr(0, slash);
  }
  std::replace(folder.begin(), folder.end(), '\\', '/');
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder == "/" ? folder + name : folder + "/" + name;
}

std::vector<KW_string> Make_Child_Environment() {
  std::vector<KW_string> out;
  const size_t key_length = strchr(NO_DEBUG_HEAP, '=') - NO_DEBUG_HEAP + 1;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (strncmp(*entry, NO_DEBUG_HEAP, key_length) == 0) continue;
    out.emplace_back(*entry);
  }
  out.emplace_back(NO_DEBUG_HEAP);
  return out;
}

size_t Read_Child_Memory(uint32_t process_id, uint64_t address, void* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  memset(buffer, 0, size);
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    const uint64_t at = address + done;
    if (at < address) break;  // wrapped past the end of the address space
    const size_t in_page = size_t(std::min<uint64_t>(page - at % page, size - done));
    iovec local{out + done, in_page};
    iovec remote{reinterpret_cast<void*>(at), in_page};
    const ssize_t got = process_vm_readv(pid_t(process_id), &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    done += size_t(got);
    if (size_t(got) < in_page) break;
  }
  return done;
}

KW_string Read_Child_Thread_Name(uint32_t process_id, uint32_t thread_id) {
  const KW_string path = "/proc/" + std::to_string(process_id) + "/task/" +
                         std::to_string(thread_id) + "/comm";
  // wait: none, a procfs file
  std::ifstream file(path);
  KW_string name;
  if (!file || !std::getline(file, name)) return KW_string();
  return name;
}

bool Child_Catches_Signal(uint32_t process_id, uint32_t thread_id, int signal_number) {
  if (signal_number < 1 || signal_number > 64) return false;
  const KW_string path = "/proc/" + std::to_string(process_id) + "/task/" +
                         std::to_string(thread_id) + "/status";
  // wait: none, a procfs file
  std::ifstream file(path);
  KW_string line;
  while (std::getline(file, line)) {
    if (line.compare(0, 7, "SigCgt:") != 0) continue;
    const uint64_t mask = strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> (signal_number - 1)) & 1;
  }
  return false;
}

bool ChildProcess::Start(const ChildStartStruct& start) {
  StartError = 0;
  if (Is_Started()) {
    StartError = EBUSY;
    return false;
  }
  const KW_string path = Make_Child_Program_Path(start.Program_Folder, start.Application_Name);
  if (path.empty()) {
    StartError = ENOENT;
    return false;
  }
  std::vector<KW_string> arguments = Split_Child_Arguments(start.Arguments.c_str());
  arguments.insert(arguments.begin(), start.Application_Name);
  return Spawn(path, arguments, start.Working_Directory, start.Traced);
}

bool ChildProcess::Start_With_Argument_Vector(const KW_string& program_path,
                                              const std::vector<KW_string>& arguments) {
  StartError = 0;
  if (Is_Started()) {
    StartError = EBUSY;
    return false;
  }
  if (program_path.empty() || arguments.empty()) {
    StartError = program_path.empty() ? ENOENT : EINVAL;
    return false;
  }
  return Spawn(program_path, arguments, KW_string(), false);
}

bool ChildProcess::Spawn(const KW_string& path, std::vector<KW_string> arguments,
                         const KW_string& working_directory, bool traced) {
  std::vector<KW_string> environment = Make_Child_Environment();
  std::vector<char*> argv = Pointers_Of(arguments);
  std::vector<char*> envp = Pointers_Of(environment);
  KW_string folder = working_directory;
  std::replace(folder.begin(), folder.end(), '\\', '/');
  if (traced) return Spawn_Traced(path, argv, envp, folder);

  SpawnSetup setup;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&setup.Attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&setup.Attributes, &none);
  posix_spawnattr_setsigdefault(&setup.Attributes, &all);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&setup.Actions, folder.c_str());
  pid_t pid = 0;
  const int result =
      posix_spawn(&pid, path.c_str(), &setup.Actions, &setup.Attributes, argv.data(), envp.data());
  if (result != 0) {
    StartError = result;
    return false;
  }
  std::lock_guard<std::mutex> guard(State->Lock);
  State->Pid = pid;
  State->PidFD = Open_Pidfd(pid);  // the unreaped child's id cannot be reused yet
  return true;
}

// A traced child is seized before its exec (Run_Held_Child): every thread its program
// ever starts is traced. Start returns once the exec can no longer fail, while the
// kernel still loads the program; the CREATE_PROCESS event comes from the child's stop
// at its exec, and answering it lets the program run.
bool ChildProcess::Spawn_Traced(const KW_string& path, std::vector<char*>& argv,
                                std::vector<char*>& envp, const KW_string& folder) {
  const HeldChildStack stack;
  if (stack.End() == nullptr) {
    StartError = errno;
    return false;
  }
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    StartError = errno;
    return false;
  }
  HeldChildStruct child;
  child.Channel = channel[1];
  child.Path = path.c_str();
  child.Argv = argv.data();
  child.Envp = envp.data();
  child.Folder = folder.empty() ? nullptr : folder.c_str();
  // No handler of ours may run in the child before it has set every signal to default.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const long cloned = Clone_Held_Child(stack.End(), &child);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(channel[1]);
  const int parent_end = channel[0];
  if (cloned < 0) {
    close(parent_end);
    StartError = int(-cloned);
    return false;
  }
  const pid_t pid = pid_t(cloned);
  setpgid(pid, pid);  // the tracer's group wait needs the group whichever side runs first
  const int pidfd = Open_Pidfd(pid);  // the unreaped child's id cannot be reused yet
  if (void (*hook)(uint32_t) = Child_Seize_Hook.load()) hook(uint32_t(pid));
  bool awaiting_exec = false;
  if (ptrace(PTRACE_SEIZE, pid, nullptr, TRACE_OPTIONS) == 0) {
    const char go = 1;
    // A child killed meanwhile takes no go: it still started, and its end reaches the
    // tracer through the group wait like any other. One that cannot take it is ended
    // (unreaped, it is still ours): its stack goes away with this call.
    // wait: none, one byte into an empty socket pair to our own held child
    if (send(parent_end, &go, 1, MSG_NOSIGNAL) != 1) kill(pid, SIGKILL);
    const int exec_error = Wait_For_Exec_Commit(pid, child);
    awaiting_exec = true;
    if (exec_error != 0) {
      close(parent_end);
      Kill_And_Reap(pid, pidfd);
      if (pidfd >= 0) close(pidfd);
      StartError = exec_error;
      return false;
    }
  } else if (!Has_Already_Exited(pid)) {
    StartError = errno;
    close(parent_end);
    Kill_And_Reap(pid, pidfd);
    if (pidfd >= 0) close(pidfd);
    return false;
  }
  // A child killed before the seize ends without an exec: it started and ended.
  close(parent_end);
  {
    std::lock_guard<std::mutex> guard(State->Lock);
    State->Pid = pid;
    State->PidFD = pidfd;
  }
  Traced = true;
  State->TracerTid = pid_t(gettid());
  State->Threads.push_back(pid);
  State->AwaitingExec = awaiting_exec;
  if (!awaiting_exec) State->Pending.push_back(State->Make_Creation_Event());
  State->EventFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    State->Waiter = std::thread([state = State.get()] {
      Make_Thread_Signal_Stack();
      state->Wait_Loop();
    });
  } catch (const std::system_error& error) {
    // No thread to gather the child's events (the system refused it): the child is let
    // go and the start fails with that reason, as if it had never been made.
    Kill_And_Reap(pid, pidfd);
    if (pidfd >= 0) close(pidfd);
    {
      std::lock_guard<std::mutex> guard(State->Lock);
      State->Pid = 0;
      State->PidFD = -1;
    }
    Traced = false;
    State->TracerTid = 0;
    State->Threads.clear();
    State->AwaitingExec = false;
    State->Pending.clear();
    if (State->EventFD >= 0) close(State->EventFD);
    State->EventFD = -1;
    StartError = error.code().value() != 0 ? error.code().value() : EAGAIN;
    return false;
  }
  return true;
}

void Set_Child_Seize_Hook(void (*hook)(uint32_t process_id)) { Child_Seize_Hook.store(hook); }

// True when the unreaped child has already ended (its status stays to be reaped).
bool ChildProcess::Has_Already_Exited(int pid) {
  const int seize_error = errno;
  siginfo_t info{};
  const bool ended = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == pid;
  errno = seize_error;
  return ended;
}

bool ChildProcess::Attach(uint32_t process_id) {
  StartError = 0;
  if (Is_Started() || process_id == 0 || pid_t(process_id) == getpid()) {
    StartError = Is_Started() ? EBUSY : EINVAL;
    return false;
  }
  const pid_t pid = pid_t(process_id);
  const int pidfd = Open_Pidfd(pid);
  if (pidfd < 0) {
    StartError = errno;
    return false;
  }
  // The thread that gathers the events starts before anything is done to the process,
  // held until it is seized: when the system refuses the thread, the process is left
  // as it was (the process is not ours to end, and a seized one cannot be let go while
  // it runs).
  std::promise<bool> seized;
  std::thread waiter;
  try {
    waiter = std::thread([state = State.get(), go = seized.get_future()]() mutable {
      Make_Thread_Signal_Stack();
      bool run = false;
      try {
        // wait: own the attach, which answers before it returns
        run = go.get();
      } catch (const std::future_error&) {
        // The attach left without a word: nothing was seized.
      }
      if (run) state->Wait_Loop();
    });
  } catch (const std::system_error& error) {
    close(pidfd);
    StartError = error.code().value() != 0 ? error.code().value() : EAGAIN;
    return false;
  }
  // Lets the held thread go without work on every way out but success.
  struct WaiterGuard {
    std::promise<bool>& Seized;
    std::thread& Waiter;
    ~WaiterGuard() {
      if (!Waiter.joinable()) return;
      Seized.set_value(false);
      // wait: own the held thread, which ends at once on its answer
      Waiter.join();
    }
  } guard{seized, waiter};
  if (ptrace(PTRACE_SEIZE, pid, nullptr, TRACE_OPTIONS) != 0) {
    StartError = errno;
    close(pidfd);
    return false;
  }
  State->Threads.push_back(pid);
  // Threads started while attaching are picked up by the next round.
  for (bool added = true; added;) {
    added = false;
    for (pid_t tid : List_Tasks(pid)) {
      if (std::find(State->Threads.begin(), State->Threads.end(), tid) != State->Threads.end()) {
        continue;
      }
      if (ptrace(PTRACE_SEIZE, tid, nullptr, TRACE_OPTIONS) == 0) {
        State->Threads.push_back(tid);
        added = true;
      }
    }
  }
  {
    std::lock_guard<std::mutex> guard(State->Lock);
    State->Pid = pid;
    State->PidFD = pidfd;
  }
  Traced = true;
  State->TracerTid = pid_t(gettid());
  State->GroupWait = false;
  State->EventFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  State->Waiter = std::move(waiter);
  seized.set_value(true);
  return true;
}

bool ChildProcess::Is_Started() const {
  std::lock_guard<std::mutex> guard(State->Lock);
  return State->Pid != 0;
}

uint32_t ChildProcess::Get_Process_Id() const {
  std::lock_guard<std::mutex> guard(State->Lock);
  return uint32_t(State->Pid);
}

bool ChildProcess::Has_Ended() {
  if (State->Ended) return true;
  if (Traced) return false;
  std::lock_guard<std::mutex> guard(State->Lock);
  if (State->Pid == 0 || State->Ended) return State->Ended;
  int status = 0;
  const pid_t got = waitpid(State->Pid, &status, WNOHANG);
  if (got == State->Pid) {
    State->Exit = Make_Exit_Status(status);
    State->Ended = true;
  } else if (got < 0 && errno == ECHILD) {
    // Reaped elsewhere: ended, status unknown.
    State->Exit.Ended = true;
    State->Exit.Exit_Code = 255;
    State->Ended = true;
  }
  return State->Ended;
}

uint32_t ChildProcess::Get_Exit_Code() {
  if (!Has_Ended()) return STILL_ACTIVE;
  std::lock_guard<std::mutex> guard(State->Lock);
  return State->Exit.Signaled ? uint32_t(128 + State->Exit.Signal)
                              : uint32_t(State->Exit.Exit_Code);
}

ChildExitStatusStruct ChildProcess::Get_Exit_Status() {
  Has_Ended();
  std::lock_guard<std::mutex> guard(State->Lock);
  return State->Exit;
}

bool ChildProcess::Wait_For_Exit(uint32_t milliseconds) {
  if (Has_Ended()) return true;
  if (Traced) return false;
  int pidfd = -1;
  {
    std::lock_guard<std::mutex> guard(State->Lock);
    pidfd = State->PidFD;
  }
  if (pidfd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      timeout = int(std::max<int64_t>(0, left.count()));
    }
    pollfd entry{pidfd, POLLIN, 0};
    // wait: row ChildProcess::Wait_For_Exit (-1 for a caller's INFINITE)
    const int ready = poll(&entry, 1, timeout);
    if (ready > 0) return Has_Ended();
    if (ready == 0) return Has_Ended();
    if (errno != EINTR) return false;
  }
}

bool ChildProcess::Terminate() {
  if (!Traced) Has_Ended();
  std::lock_guard<std::mutex> guard(State->Lock);
  if (State->PidFD < 0 || State->Ended) return false;
  return Send_Pidfd_Signal(State->PidFD, SIGKILL);
}

int ChildProcess::Get_Process_Fd() const {
  std::lock_guard<std::mutex> guard(State->Lock);
  return State->PidFD;
}

std::vector<uint32_t> ChildProcess::Get_Thread_Ids() const {
  std::lock_guard<std::mutex> guard(State->QueueLock);
  return std::vector<uint32_t>(State->Threads.begin(), State->Threads.end());
}

namespace {

// Resumes a stopped tracee; a tracee that died meanwhile is no error of ours.
void Resume(pid_t tid, int signal_number) {
  ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(intptr_t(signal_number)));
}

}  // namespace

ChildWaitResult ChildProcess::Wait_For_Debug_Event(ChildDebugEventStruct& event,
                                                   uint32_t milliseconds) {
  event = ChildDebugEventStruct();
  if (!Traced || State->EventFD < 0 || State->ExitReported) return ChildWaitResult::FAILED;
  if (State->HasStopped) Continue_Debug_Event(DBG_CONTINUE);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    if (!State->Pending.empty()) {
      event = State->Pending.front();
      State->Pending.pop_front();
      return ChildWaitResult::EVENT;
    }
    pid_t tid = 0;
    int status = 0;
    if (State->Pop_Status(tid, status)) {
      if (State->AwaitingExec && tid == State->Pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
        // Ended before its exec: it started all the same, and then ended.
        State->AwaitingExec = false;
        State->Unpop_Status(tid, status);
        event = State->Make_Creation_Event();
        return ChildWaitResult::EVENT;
      }
      if (State->Translate(tid, status, event)) return ChildWaitResult::EVENT;
      continue;
    }
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ChildWaitResult::TIMEOUT;
      timeout = int(left.count());
    }
    pollfd entry{State->EventFD, POLLIN, 0};
    // wait: row ChildProcess::Wait_For_Debug_Event (-1 for a caller's INFINITE)
    if (poll(&entry, 1, timeout) < 0 && errno != EINTR) return ChildWaitResult::FAILED;
  }
}

// Turns one state change into an event; false when it makes none (the tracee was
// resumed already, or is no longer in the stop the status reported).
bool ChildProcess::StateStruct::Translate(pid_t tid, int status, ChildDebugEventStruct& event) {
  StateStruct& state = *this;
  event = ChildDebugEventStruct();
  event.Process_Id = uint32_t(state.Pid);
  event.Thread_Id = uint32_t(tid);
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    event.Exit = Make_Exit_Status(status);
    if (tid != state.Pid) {
      if (!state.Remove_Thread(tid)) return false;
      event.Event_Code = EXIT_THREAD_DEBUG_EVENT;
      return true;
    }
    {
      std::lock_guard<std::mutex> guard(state.QueueLock);
      state.Threads.clear();
    }
    state.Set_Exit(event.Exit);
    state.ExitReported = true;
    event.Event_Code = EXIT_PROCESS_DEBUG_EVENT;
    return true;
  }
  if (!WIFSTOPPED(status)) return false;
  const int signal_number = WSTOPSIG(status);
  switch (status >> 16) {
    case PTRACE_EVENT_CLONE: {
      unsigned long new_tid = 0;
      ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &new_tid);
      state.HasStopped = true;
      state.StoppedTid = tid;
      state.StoppedSignal = 0;
      if (new_tid == 0) return false;
      state.Add_Thread(pid_t(new_tid));
      event.Event_Code = CREATE_THREAD_DEBUG_EVENT;
      event.Thread_Id = uint32_t(new_tid);
      return true;
    }
    case PTRACE_EVENT_EXEC: {
      {
        std::lock_guard<std::mutex> guard(state.QueueLock);
        state.Threads.assign(1, state.Pid);  // exec leaves the main thread only
      }
      if (!state.AwaitingExec || tid != state.Pid) break;
      // The program is loaded: the answer to its creation event lets it run.
      state.AwaitingExec = false;
      event = state.Make_Creation_Event();
      state.HasStopped = true;
      state.StoppedTid = tid;
      state.StoppedSignal = 0;
      return true;
    }
    case PTRACE_EVENT_STOP:
      if (Is_Stop_Signal(signal_number)) {
        ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);  // a group-stop stays stopped
        return false;
      }
      state.Add_Thread(tid);  // a new thread's first stop may come before its clone event
      break;
    case 0:
      if (signal_number == Get_Thread_Name_Signal() &&
          Read_Thread_Name_Record(state.Pid, tid, event)) {
        user_regs_struct registers{};
        if (ptrace(PTRACE_GETREGS, tid, nullptr, &registers) == 0) {
          event.Exception_Address = registers.rip;
        }
        event.Event_Code = EXCEPTION_DEBUG_EVENT;
        event.Signal = signal_number;
        event.First_Chance = true;
        state.HasStopped = true;
        state.StoppedTid = tid;
        state.StoppedSignal = 0;  // the record has reached its reader: never delivered
        return true;
      }
      if (Is_Fault_Signal(signal_number)) {
        siginfo_t info{};
        user_regs_struct registers{};
        // The stop may be stale: a thread killed since (its process is ending, as when
        // several threads faulted at once and the first fault's answer killed them all)
        // has left it and can no longer be read. Its fault goes with the process's end;
        // an event with made-up fields (no address, no signal details, no handler seen)
        // would be taken for another crash. Nothing is resumed: the thread is not stopped.
        if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) != 0 || info.si_signo != signal_number ||
            ptrace(PTRACE_GETREGS, tid, nullptr, &registers) != 0) {
          return false;
        }
        event.Exception_Address = registers.rip;
        event.Event_Code = EXCEPTION_DEBUG_EVENT;
        event.Signal = signal_number;
        event.Fault_Address = reinterpret_cast<uint64_t>(info.si_addr);
        event.Exception_Code = Fault_Signal_Exception_Code(signal_number, info.si_code,
                                                           event.Fault_Address, registers.rsp);
        event.First_Chance = Child_Catches_Signal(uint32_t(state.Pid), uint32_t(tid), signal_number);
        state.HasStopped = true;
        state.StoppedTid = tid;
        state.StoppedSignal = signal_number;
        return true;
      }
      Resume(tid, signal_number);  // not ours to judge: delivered untouched
      return false;
    default:
      break;
  }
  Resume(tid, 0);
  return false;
}

bool ChildProcess::Continue_Debug_Event(uint32_t status) {
  if (!Traced) return false;
  const bool known = status == DBG_CONTINUE || status == DBG_EXCEPTION_NOT_HANDLED ||
                     status == DBG_TERMINATE_PROCESS;
  if (status == DBG_TERMINATE_PROCESS) {
    State->HasStopped = false;  // SIGKILL also ends a stopped tracee
    return Terminate();
  }
  if (State->HasStopped) {
    State->HasStopped = false;
    Resume(State->StoppedTid, State->StoppedSignal);
  }
  return known;
}

uint32_t Fault_Signal_Exception_Code(int signal_number, int signal_code, uint64_t fault_address,
                                     uint64_t stack_pointer) {
  constexpr uint64_t STACK_OVERFLOW_REACH = 64 * 1024;
  switch (signal_number) {
    case SIGSEGV:
      if (signal_code > 0 && fault_address + STACK_OVERFLOW_REACH >= stack_pointer &&
          fault_address <= stack_pointer + STACK_OVERFLOW_REACH) {
        return EXCEPTION_STACK_OVERFLOW;
      }
      return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
      return signal_code == BUS_ADRALN ? 0x80000002 /* DATATYPE_MISALIGNMENT */
                                       : EXCEPTION_IN_PAGE_ERROR;
    case SIGILL:
      return (signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG)
                 ? 0xC0000096 /* PRIV_INSTRUCTION */
                 : EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      switch (signal_code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return 0xC0000095;  // INT_OVERFLOW
        case FPE_FLTDIV: return 0xC000008E;  // FLT_DIVIDE_BY_ZERO
        case FPE_FLTOVF: return 0xC0000091;  // FLT_OVERFLOW
        case FPE_FLTUND: return 0xC0000093;  // FLT_UNDERFLOW
        case FPE_FLTRES: return 0xC000008F;  // FLT_INEXACT_RESULT
        case FPE_FLTSUB: return 0xC000008C;  // ARRAY_BOUNDS_EXCEEDED
        default: return EXCEPTION_FLT_INVALID_OPERATION;
      }
    case SIGTRAP:
      return signal_code == TRAP_TRACE ? EXCEPTION_SINGLE_STEP : EXCEPTION_BREAKPOINT;
    case SIGABRT:
      return EXCEPTION_FATAL_APP_EXIT;
    default:
      return 0;
  }
}
