#include "KWCrash/MiniDumper.h"

#include <fcntl.h>
#include <asm/prctl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>

#include "KWCore/Assert.h"
#include "KWCore/StringUtils.h"
#include "KWCore/Thread.h"
#include "KWCrash/DumpWriter.h"
#include "KWCrash/DumpZip.h"
#include "KWDebug/AssertHandler.h"
#include "platform/ChildProcess.h"
#include "platform/Format.h"
#include "platform/Messages.h"
#include "platform/MappedAccessGuard.h"
#include "platform/Threads.h"

extern char** environ;

namespace {

// SIGABRT too: abort() is a fatal application exit that the filter reports.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr int COLLECTOR_WAIT_MS = 3000;
// How long Suspend_Other_Threads waits for the answers of all threads together.
constexpr int SUSPEND_WAIT_MS = 250;
constexpr size_t PATH_SIZE = 4096;
constexpr size_t DUMP_PATH_SIZE = 260;
constexpr size_t DUMP_ARENA_SIZE = size_t{256} << 20;  // reserved, touched as used
constexpr size_t MAX_FROZEN_THREADS = 1024;
constexpr uint32_t OWN_DUMP_TYPE = 0x1103;

std::atomic<bool> Installed{false};
std::atomic<bool> HandlingDisabled{true};
PreDumpCallback PreDump = nullptr;
std::atomic<DetachCallback> Detach{nullptr};
std::atomic<CrashFilterFunction> Override{nullptr};
std::atomic<uint32_t> LockOwner{0};
std::atomic<bool> ProcessEnding{false};
std::atomic<CrashFilterStageHook> StageHook{nullptr};
struct sigaction PreviousActions[sizeof(FAULT_SIGNALS) / sizeof(FAULT_SIGNALS[0])];
std::terminate_handler PreviousTerminate = nullptr;

// Made by Install: the collector's paths and argument, so the crash path formats nothing.
char CollectorPaths[3][PATH_SIZE];
char CollectorArgument[64];

thread_local sigjmp_buf* RecoveryPoint = nullptr;
// The thread's depth of log calls when its recovery point was set.
thread_local int32_t RecoveryLogCallDepth = 0;
// The fault's full register state (floating point too) while the filter runs.
thread_local const ucontext_t* FaultContext = nullptr;

// Whether an override's 1 may end the faulting thread's body by a jump to its recovery
// point: a library thread's body, without a pre-dump callback, and not faulting inside a
// log call. A jump out of a log call would leave log4cxx's locks held by frames that
// are gone: every later write to those appenders, and log4cxx's own teardown at exit,
// would wait for them for good. Such a fault ends the process instead.
bool Body_Can_End() {
  return RecoveryPoint != nullptr && PreDump == nullptr && Get_Log_Call_Depth() <= RecoveryLogCallDepth;
}

// Made by Install for the in-process dump: the name, the writer's working memory and
// the registers of the threads held still.
char AppName[DUMP_PATH_SIZE] = "Application";
char DumpPath[DUMP_PATH_SIZE];
void* DumpArena = nullptr;
DumpThreadStruct DumpThreads[MAX_FROZEN_THREADS + 1];

// A suspension is a numbered round: each signal carries its round, and an answer counts,
// takes a slot and is held only in the round it was asked for, so an answer that comes
// late is never taken for another thread's or another round's.
int Suspend_Signal() { return SIGRTMIN + 4; }
std::atomic<bool> SuspendActive{false};
std::atomic<uint32_t> SuspendRound{0};
// round << 32 | the slots of DumpThreads taken in it (slot i is DumpThreads[i + 1]).
std::atomic<uint64_t> RoundSlots{0};
// round << 32 | the threads that answered in it.
std::atomic<uint64_t> RoundAnswers{0};
// The round whose registers a slot holds, stored once they are all written.
std::atomic<uint32_t> SlotRound[MAX_FROZEN_THREADS];

// Adds one to the count of a round-stamped counter while it is still that round's; the
// count before (UINT32_MAX: another round).
uint32_t Count_In_Round(std::atomic<uint64_t>& counter, uint32_t round) {
  uint64_t seen = counter.load();
  do {
    if (uint32_t(seen >> 32) != round) return UINT32_MAX;
  } while (!counter.compare_exchange_weak(seen, seen + 1));
  return uint32_t(seen);
}

void Enter_Lock() {
  const uint32_t self = Get_Current_Thread_Id();
  uint32_t expected = 0;
  while (!LockOwner.compare_exchange_weak(expected, self)) {
    if (expected == self) return;  // a fault inside the filter on the same thread
    expected = 0;
    Yield_Thread();
  }
}

void Leave_Lock() {
  uint32_t self = Get_Current_Thread_Id();
  LockOwner.compare_exchange_strong(self, 0);
}

void Fill_Context(const ucontext_t& uc, CrashContextStruct& out) {
  const greg_t* g = uc.uc_mcontext.gregs;
  out.Rip = uint64_t(g[REG_RIP]);
  out.Rsp = uint64_t(g[REG_RSP]);
  out.Rbp = uint64_t(g[REG_RBP]);
  out.Rax = uint64_t(g[REG_RAX]);
  out.Rbx = uint64_t(g[REG_RBX]);
  out.Rcx = uint64_t(g[REG_RCX]);
  out.Rdx = uint64_t(g[REG_RDX]);
  out.Rsi = uint64_t(g[REG_RSI]);
  out.Rdi = uint64_t(g[REG_RDI]);
  out.R8 = uint64_t(g[REG_R8]);
  out.R9 = uint64_t(g[REG_R9]);
  out.R10 = uint64_t(g[REG_R10]);
  out.R11 = uint64_t(g[REG_R11]);
  out.R12 = uint64_t(g[REG_R12]);
  out.R13 = uint64_t(g[REG_R13]);
  out.R14 = uint64_t(g[REG_R14]);
  out.R15 = uint64_t(g[REG_R15]);
  out.EFlags = uint64_t(g[REG_EFL]);
  const uint64_t segments = uint64_t(g[REG_CSGSFS]);
  out.Cs = uint16_t(segments);
  out.Gs = uint16_t(segments >> 16);
  out.Fs = uint16_t(segments >> 32);
}

uint64_t Thread_Pointer() {
  unsigned long base = 0;
  syscall(SYS_arch_prctl, ARCH_GET_FS, &base);
  return base;
}

// The dump's view of a thread's registers from its signal context.
void Fill_Dump_Thread(const ucontext_t& uc, DumpThreadStruct& out) {
  const greg_t* g = uc.uc_mcontext.gregs;
  user_regs_struct& r = out.Regs;
  r.r15 = g[REG_R15], r.r14 = g[REG_R14], r.r13 = g[REG_R13], r.r12 = g[REG_R12];
  r.rbp = g[REG_RBP], r.rbx = g[REG_RBX], r.r11 = g[REG_R11], r.r10 = g[REG_R10];
  r.r9 = g[REG_R9], r.r8 = g[REG_R8], r.rax = g[REG_RAX], r.rcx = g[REG_RCX];
  r.rdx = g[REG_RDX], r.rsi = g[REG_RSI], r.rdi = g[REG_RDI], r.rip = g[REG_RIP];
  r.rsp = g[REG_RSP], r.eflags = g[REG_EFL];
  r.orig_rax = ~0ull;
  const uint64_t segments = uint64_t(g[REG_CSGSFS]);
  r.cs = uint16_t(segments);
  r.gs = uint16_t(segments >> 16);
  r.fs = uint16_t(segments >> 32);
  r.ss = 0x2B;  // the user data segment
  r.fs_base = Thread_Pointer();
  if (uc.uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(out.Fp) == sizeof(*uc.uc_mcontext.fpregs));
    std::memcpy(&out.Fp, uc.uc_mcontext.fpregs, sizeof(out.Fp));
  }
  out.Tid = pid_t(syscall(SYS_gettid));
  out.Have_Regs = true;
}

// Result 0: the default action, and the fault repeats (or the signal is raised again);
// result 1: the library thread's body ends (an override's 1 only), else the default
// action ends the process.
// Whether a tracer is attached, read without allocating (the crash path runs it, on
// several threads at once when they fault together: the buffer is each caller's own).
bool Is_Traced() {
  char status[4096];
  // wait: none, a procfs file
  const int file = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  // wait: none, a procfs file
  const ssize_t got = read(file, status, sizeof(status) - 1);
  close(file);
  if (got <= 0) return false;
  status[got] = '\0';
  const char* line = std::strstr(status, "TracerPid:");
  return line != nullptr && std::strtol(line + 10, nullptr, 10) != 0;
}

[[noreturn]] void End_By_Default(int signal_number) {
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  _exit(128 + signal_number);
}

void Fault_Handler(int signal_number, siginfo_t* info, void* raw_context) {
  // A page of a shared view cut short by another process, touched under a guard: the
  // access resumes on private pages (platform/MappedAccessGuard.h).
  if (Recover_Mapped_Access_Fault(signal_number, info)) return;
  auto* uc = static_cast<ucontext_t*>(raw_context);
  int32_t result = 0;
  if (!Is_Traced()) {
    CrashContextStruct context;
    Fill_Context(*uc, context);
    CrashExceptionRecordStruct record;
    record.Code = Signal_To_Exception_Code(signal_number, info->si_code,
                                           uint64_t(info->si_addr), context.Rsp);
    record.Flags = uint32_t(info->si_code);
    record.Address = context.Rip;
    record.Signal = signal_number;
    record.Signal_Code = info->si_code;
    if (signal_number == SIGSEGV) {
      record.Parameter_Count = 2;
      record.Parameters[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? 1 : 0;
      record.Parameters[1] = uint64_t(info->si_addr);
    }
    CrashPointersStruct pointers{&record, &context};
    FaultContext = uc;
    result = MiniDumper::TopLevelFilter(pointers);
    FaultContext = nullptr;
  }
  if (result == 1) {
    // With a pre-dump callback the filter's 1 ends the process, whatever thread faulted;
    // otherwise (an override's 1) a library thread's body ends and the process runs on.
    if (Body_Can_End()) siglongjmp(*RecoveryPoint, 1);
    End_By_Default(signal_number);
  }
  signal(signal_number, SIG_DFL);
  if (info->si_code <= 0 || signal_number == SIGTRAP) raise(signal_number);
}

void Terminate_Handler() {
  // The registers here; the walk starts at the runtime's call of this handler, above
  // which the thrower's frames are still on the stack (nothing caught the exception).
  ucontext_t uc;
  getcontext(&uc);
  CrashContextStruct context;
  Fill_Context(uc, context);
  context.Rip = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  context.Rbp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  CrashExceptionRecordStruct record;
  record.Code = EXCEPTION_CODE_MSC;
  record.Address = context.Rip;
  record.Signal = SIGABRT;  // how the process ends
  CrashPointersStruct pointers{&record, &context};
  FaultContext = &uc;
  if (!Is_Traced()) MiniDumper::TopLevelFilter(pointers);
  FaultContext = nullptr;
  End_By_Default(SIGABRT);
}

void Run_Thread_Body(ThreadBodyFunction body, void* argument) {
  // Start_Thread's threads have their alternate stack already; a body run on another
  // thread gets one for its run (a thread per task must not leave it behind).
  ScopedThreadSignalStack signal_stack;
  sigjmp_buf recovery;
  if (sigsetjmp(recovery, 1) == 0) {
    RecoveryLogCallDepth = Get_Log_Call_Depth();
    RecoveryPoint = &recovery;
    body(argument);
  }
  RecoveryPoint = nullptr;
}

// The interrupted code's errno, given back when the handler returns to it: the wait
// below sets it (EINTR when another signal comes meanwhile).
struct ErrnoKeeper {
  const int Saved = errno;
  ~ErrnoKeeper() { errno = Saved; }
};

void Suspend_Handler(int, siginfo_t* info, void* raw_context) {
  const ErrnoKeeper keep_errno;
  if (info == nullptr || info->si_code != SI_QUEUE) return;
  const uint32_t round = uint32_t(info->si_value.sival_int);
  // An answer to a round that has ended (resumed, or followed by another) does nothing.
  const uint32_t slot = Count_In_Round(RoundSlots, round);
  if (slot == UINT32_MAX || !SuspendActive.load()) return;
  if (slot < MAX_FROZEN_THREADS) {
    Fill_Dump_Thread(*static_cast<const ucontext_t*>(raw_context), DumpThreads[slot + 1]);
    SlotRound[slot].store(round, std::memory_order_release);
  }
  Count_In_Round(RoundAnswers, round);
  while (SuspendActive.load() && SuspendRound.load() == round) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// The kernel's sigaction record (rt_sigaction takes it, not the C library's).
struct KernelSigactionStruct {
  void (*Handler)(int);
  unsigned long Flags;
  void (*Restorer)();
  uint64_t Mask;
};

void Reset_Signals_For_Exec() {
  KernelSigactionStruct action{SIG_DFL, 0, nullptr, 0};
  for (int signal_number = 1; signal_number <= 64; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, signal_number, &action, nullptr, sizeof(action.Mask));
  }
  const uint64_t none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(none));
}

void Prepare_Collector_Paths() {
  char program[PATH_SIZE] = {};
  const ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
  const char* slash = length > 0 ? std::strrchr(program, '/') : nullptr;
  if (slash != nullptr) {
    std::snprintf(CollectorPaths[0], PATH_SIZE, "%.*s/%s", int(slash - program), program,
                  CRASH_COLLECTOR_NAME);
  }
  std::snprintf(CollectorPaths[1], PATH_SIZE, "../../Tools/Bin/%s", CRASH_COLLECTOR_NAME);
  std::snprintf(CollectorPaths[2], PATH_SIZE, "../../../Tools/Bin/%s", CRASH_COLLECTOR_NAME);
  std::snprintf(CollectorArgument, sizeof(CollectorArgument), "DEBUG_ATTACH=%d", int(getpid()));
}

// The local time's offset from UTC, read at Install: the crash path must not call
// localtime_r (nor gmtime_r), which take the C library's time-zone lock. A change of
// daylight-saving time after Install shifts the dump name's stamp by that hour.
std::atomic<int64_t> UtcOffsetSeconds{0};

void Read_Utc_Offset() {
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) != nullptr) UtcOffsetSeconds.store(local.tm_gmtoff);
}

// "%Y-%m-%d_%H-%M-%S" of the local time, from the offset read at Install; the date
// from the day count by the proleptic Gregorian calendar's arithmetic.
void Format_Local_Stamp(time_t now, char* out, size_t size) {
  const int64_t seconds = int64_t(now) + UtcOffsetSeconds.load();
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t of_day = seconds - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  std::snprintf(out, size, "%04lld-%02lld-%02lld_%02lld-%02lld-%02lld", (long long)year,
                (long long)month, (long long)day, (long long)(of_day / 3600),
                (long long)(of_day / 60 % 60), (long long)(of_day % 60));
}

// "<app>_<stamp>_T<thread>.dmp" in the current folder: the other threads held still,
// the crashing one's registers from the fault.
void Write_In_Process_Dump(const CrashPointersStruct& pointers) {
  if (DumpArena == nullptr) return;
  char stamp[128];  // room for any 64-bit field the format could print
  Format_Local_Stamp(time(nullptr), stamp, sizeof(stamp));
  const pid_t self = pid_t(syscall(SYS_gettid));
  if (std::snprintf(DumpPath, sizeof(DumpPath), "%s_%s_T%d.dmp", AppName, stamp, int(self)) >=
      int(sizeof(DumpPath))) {
    return;
  }
  Suspend_Other_Threads();
  // The threads held: each slot of this round whose registers are complete, copied to
  // the head of the arena (a late answer may still be filling a slot of its own), ours
  // first.
  const uint32_t round = SuspendRound.load();
  const uint32_t taken = std::min<uint32_t>(uint32_t(RoundSlots.load()), MAX_FROZEN_THREADS);
  auto* const threads = static_cast<DumpThreadStruct*>(DumpArena);
  size_t count = 1;
  for (uint32_t slot = 0; slot < taken; ++slot) {
    if (SlotRound[slot].load(std::memory_order_acquire) == round)
      new (&threads[count++]) DumpThreadStruct(DumpThreads[slot + 1]);
  }
  DumpThreadStruct& own = *new (&threads[0]) DumpThreadStruct();
  if (FaultContext != nullptr) {
    Fill_Dump_Thread(*FaultContext, own);
  } else {
    own.Tid = self;
    own.Have_Regs = true;
    own.Regs.fs_base = Thread_Pointer();
    own.Regs.ss = 0x2B;
  }
  if (const CrashContextStruct* c = pointers.Context_Record) {
    user_regs_struct& r = own.Regs;
    r.rip = c->Rip, r.rsp = c->Rsp, r.rbp = c->Rbp, r.rax = c->Rax, r.rbx = c->Rbx;
    r.rcx = c->Rcx, r.rdx = c->Rdx, r.rsi = c->Rsi, r.rdi = c->Rdi, r.r8 = c->R8, r.r9 = c->R9;
    r.r10 = c->R10, r.r11 = c->R11, r.r12 = c->R12, r.r13 = c->R13, r.r14 = c->R14;
    r.r15 = c->R15, r.eflags = c->EFlags, r.cs = c->Cs, r.gs = c->Gs, r.fs = c->Fs;
  }
  DumpRequestStruct request;
  request.Process_Id = getpid();
  request.Dump_Type = OWN_DUMP_TYPE;
  request.Fault_Thread_Id = self;
  if (const CrashExceptionRecordStruct* record = pointers.Exception_Record) {
    request.Signal_Number = record->Signal;
    request.Signal_Code = record->Signal_Code;
    request.Fault_Address = record->Parameter_Count >= 2 ? record->Parameters[1] : record->Address;
  }
  constexpr size_t LIST_SIZE = (sizeof(DumpThreadStruct) * (MAX_FROZEN_THREADS + 1) + 4095) & ~size_t(4095);
  Write_Own_Minidump(DumpPath, request, threads, count, static_cast<char*>(DumpArena) + LIST_SIZE,
                     DUMP_ARENA_SIZE - LIST_SIZE);
  Resume_Other_Threads();
}

}  // namespace

uint32_t Signal_To_Exception_Code(int signal_number, int signal_code, uint64_t fault_address,
                                  uint64_t stack_pointer) {
  return Fault_Signal_Exception_Code(signal_number, signal_code, fault_address, stack_pointer);
}

void MiniDumper::Install(const char* app_name, PreDumpCallback pre_dump, DetachCallback detach) {
  if (Installed.exchange(true)) return;
  Set_Crash_Application_Name(app_name != nullptr ? app_name : "Application");
  std::snprintf(AppName, sizeof(AppName), "%s", app_name != nullptr ? app_name : "Application");
  // Ahead of a fault: the time zone, the writer's look-ups and its memory.
  tzset();
  Read_Utc_Offset();
  Prepare_Exception_Report();
  Prepare_Own_Minidump();
  if (DumpArena == nullptr) {
    void* arena = mmap(nullptr, DUMP_ARENA_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    DumpArena = arena != MAP_FAILED ? arena : nullptr;
    // The writer's own memory stays out of the dumps.
    if (DumpArena != nullptr) madvise(DumpArena, DUMP_ARENA_SIZE, MADV_DONTDUMP);
  }
  PreDump = pre_dump;
  Detach.store(detach);
  Prepare_Collector_Paths();
  Make_Thread_Signal_Stack();
  struct sigaction action {};
  action.sa_sigaction = &Fault_Handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < sizeof(FAULT_SIGNALS) / sizeof(FAULT_SIGNALS[0]); ++i) {
    sigaction(FAULT_SIGNALS[i], &action, &PreviousActions[i]);
  }
  struct sigaction suspend {};
  suspend.sa_sigaction = &Suspend_Handler;
  suspend.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&suspend.sa_mask);
  sigaction(Suspend_Signal(), &suspend, nullptr);
  PreviousTerminate = std::set_terminate(&Terminate_Handler);
  Set_Run_Thread_Body_Hook(&Run_Thread_Body);
  Set_Assert_Stack_Text_Hook(&Get_Stack_Text);
  Install_Printf_Hooks();
  Set_Invalid_Parameter_Hook(&MiniDumper::Invalid_Parameter_Handler);
  HandlingDisabled.store(false);
}

void MiniDumper::Disable() {
  HandlingDisabled.store(true);
  for (size_t i = 0; i < sizeof(FAULT_SIGNALS) / sizeof(FAULT_SIGNALS[0]); ++i) {
    signal(FAULT_SIGNALS[i], SIG_DFL);
  }
}

void MiniDumper::Set_Override_Filter(CrashFilterFunction filter) { Override.store(filter); }
bool MiniDumper::Is_Installed() { return Installed.load(); }
bool MiniDumper::Is_Handling_Disabled() { return HandlingDisabled.load(); }
const char* MiniDumper::Get_Dump_Path() { return DumpPath; }
void MiniDumper::Set_Filter_Stage_Hook_For_Test(CrashFilterStageHook hook) { StageHook.store(hook); }

void MiniDumper::Reset_For_Test() {
  if (Installed.exchange(false)) {
    for (size_t i = 0; i < sizeof(FAULT_SIGNALS) / sizeof(FAULT_SIGNALS[0]); ++i) {
      sigaction(FAULT_SIGNALS[i], &PreviousActions[i], nullptr);
    }
    std::set_terminate(PreviousTerminate);
    Set_Run_Thread_Body_Hook(nullptr);
    Set_Assert_Stack_Text_Hook(nullptr);
    Set_Invalid_Parameter_Hook(nullptr);
  }
  HandlingDisabled.store(true);
  ProcessEnding.store(false);
  PreDump = nullptr;
  Detach.store(nullptr);
  Override.store(nullptr);
  StageHook.store(nullptr);
  Forget_Exception_Report_Preparation();
}

namespace {

// The filter's work under its lock; keep_thread: the pre-dump callback asked the thread
// to stay.
int32_t Filter_Locked(const CrashPointersStruct& pointers, bool* keep_thread) {
  if (const CrashFilterFunction filter = Override.load()) return filter(pointers);
  uint32_t thread_id = Get_Current_Thread_Id();
  if (PreDump != nullptr) PreDump(&thread_id, keep_thread);
  if (const DetachCallback detach = Detach.load()) {
    if (detach(0)) {
      Detach.store(nullptr);
      HandlingDisabled.store(true);
      return 0;
    }
  }
  if (HandlingDisabled.load()) return 0;
  const uint32_t code =
      pointers.Exception_Record != nullptr ? pointers.Exception_Record->Code : 0;
  int32_t result = Report_Unhandled_Exception(code, pointers);
  if (Is_Debug_Help_Available()) Write_In_Process_Dump(pointers);
  if (PreDump != nullptr) result = 1;
  return result;
}

void Call_Stage_Hook(CrashFilterStage stage) {
  if (const CrashFilterStageHook hook = StageHook.load()) hook(stage);
}

}  // namespace

int32_t MiniDumper::TopLevelFilter(const CrashPointersStruct& pointers) {
  Call_Stage_Hook(CrashFilterStage::Entering);
  Enter_Lock();
  Call_Stage_Hook(CrashFilterStage::Lock_Taken);
  // Another thread's fault was handled and is ending the process: a fault taken
  // meanwhile writes nothing more and waits for the end.
  if (ProcessEnding.load()) {
    Leave_Lock();
    Call_Stage_Hook(CrashFilterStage::Lock_Left);
    if (FaultContext != nullptr) {
      for (;;) pause();
    }
    return 0;
  }
  bool keep_thread = false;
  const int32_t result = Filter_Locked(pointers, &keep_thread);
  // From a fault or the terminate handler, the process ends unless the pre-dump
  // callback keeps the thread waiting here, or an override's 1 hands a library thread's
  // body its end (without a pre-dump callback only).
  const bool kept = PreDump != nullptr && keep_thread;
  const bool body_ends = result == 1 && Body_Can_End();
  if (FaultContext != nullptr && !kept && !body_ends) ProcessEnding.store(true);
  Leave_Lock();
  Call_Stage_Hook(CrashFilterStage::Lock_Left);
  if (kept) {
    for (;;) pause();
  }
  return result;
}

void MiniDumper::Invalid_Parameter_Handler(const char*, const char*, const char*, unsigned,
                                           uintptr_t) {
  const int saved = errno;
  if (Is_Thread_Inside_Printf() == 0) {
    Assert_Handler(MDUMP_INVALID_PARAMETER_OUTSIDE, MDUMP_ASSERT_SOURCE,
                   MDUMP_INVALID_PARAMETER_OUTSIDE_LINE, 0, 0, nullptr, true);
    errno = saved;
    return;
  }
  KW_string format;
  Get_Thread_Printf_Format(format);
  Debug_Printf("Invalid parameter (errno %d) in a format call: %s\n", saved,
               format.empty() ? "savedFormatString NULL" : format.c_str());
  if (saved != ERANGE && saved != FORMAT_ERRNO_TRUNCATED) {
    Assert_Handler(MDUMP_INVALID_PARAMETER_FATAL, MDUMP_ASSERT_SOURCE,
                   MDUMP_INVALID_PARAMETER_FATAL_LINE, 0, 0, nullptr, true);
  }
  errno = saved;
}

bool Start_Crash_Collector(const char* path) {
  if (path == nullptr || path[0] == '\0' || access(path, X_OK) != 0) return false;
  char* argv[] = {const_cast<char*>(path), CollectorArgument, nullptr};
  const pid_t child = vfork();
  if (child == 0) {
    // The collector starts as a fresh program would: every signal at its default action
    // (an ignored one would stay ignored across exec) and none blocked. Raw calls only:
    // the child shares the crashed process's memory until execve.
    Reset_Signals_For_Exec();
    execve(path, argv, environ);
    _exit(127);
  }
  if (child < 0) return false;
  prctl(PR_SET_PTRACER, child, 0, 0, 0);
  for (int waited = 0; waited < COLLECTOR_WAIT_MS; waited += 10) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
    timespec pause{0, 10000000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

int32_t Launch_Crash_Collector(const CrashPointersStruct&) {
  if (MiniDumper::Is_Handling_Disabled() || Is_Traced()) return 0;
  Suspend_Other_Threads();
  for (const char* path : CollectorPaths) {
    if (Start_Crash_Collector(path)) break;
  }
  return 0;
}

int32_t Suspend_Other_Threads() {
  const int directory = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 0;
  uint32_t round = SuspendRound.load() + 1;
  if (round == 0) round = 1;  // 0 is no round's
  RoundSlots.store(uint64_t(round) << 32);
  RoundAnswers.store(uint64_t(round) << 32);
  SuspendRound.store(round);
  SuspendActive.store(true);
  const pid_t self = pid_t(syscall(SYS_gettid));
  const pid_t process = getpid();
  // Every other thread is asked at once; the answers are then awaited together.
  siginfo_t ask{};
  ask.si_signo = Suspend_Signal();
  ask.si_code = SI_QUEUE;
  ask.si_pid = process;
  ask.si_uid = getuid();
  ask.si_value.sival_int = int(round);
  uint32_t asked = 0;
  // Static: the crash path runs this on the alternate stack, under the filter's lock.
  alignas(8) static char buffer[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, directory, buffer, sizeof(buffer));
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // linux_dirent64: inode, offset, record length (16), type, name (19).
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof(length));
      const pid_t thread = pid_t(std::atoi(buffer + at + 19));
      if (length == 0) break;
      at += length;
      if (thread <= 0 || thread == self) continue;
      siginfo_t info = ask;
      if (syscall(SYS_rt_tgsigqueueinfo, process, thread, Suspend_Signal(), &info) == 0) ++asked;
    }
  }
  close(directory);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const uint32_t answered = uint32_t(RoundAnswers.load());
    if (answered >= asked) return int32_t(answered);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t waited_ms =
        (int64_t(now.tv_sec) - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited_ms >= SUSPEND_WAIT_MS) return int32_t(answered);
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void Resume_Other_Threads() { SuspendActive.store(false); }
