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

#include "KWCore/Assert.h"
#include "KWCore/StringUtils.h"
#include "KWCore/Thread.h"
#include "KWCrash/DumpWriter.h"
#include "KWCrash/DumpZip.h"
#include "KWDebug/AssertHandler.h"
#include "platform/Format.h"
#include "platform/Messages.h"
#include "platform/MappedAccessGuard.h"
#include "platform/Threads.h"

extern char** environ;

namespace {

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr size_t ALTERNATE_STACK_SIZE = 256 * 1024;
constexpr uint64_t STACK_OVERFLOW_REACH = 64 * 1024;
constexpr int COLLECTOR_WAIT_MS = 3000;
constexpr int SUSPEND_ANSWER_MS = 100;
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
struct sigaction PreviousActions[sizeof(FAULT_SIGNALS) / sizeof(FAULT_SIGNALS[0])];
std::terminate_handler PreviousTerminate = nullptr;

// Made by Install: the collector's paths and argument, so the crash path formats nothing.
char CollectorPaths[3][PATH_SIZE];
char CollectorArgument[64];

thread_local sigjmp_buf* RecoveryPoint = nullptr;
// The fault's full register state (floating point too) while the filter runs.
thread_local const ucontext_t* FaultContext = nullptr;

// Made by Install for the in-process dump: the name, the writer's working memory and
// the registers of the threads held still.
char AppName[DUMP_PATH_SIZE] = "Application";
char DumpPath[DUMP_PATH_SIZE];
void* DumpArena = nullptr;
DumpThreadStruct DumpThreads[MAX_FROZEN_THREADS + 1];
std::atomic<uint32_t> FrozenCount{0};

int Suspend_Signal() { return SIGRTMIN + 4; }
std::atomic<bool> SuspendActive{false};
std::atomic<int32_t> SuspendAnswers{0};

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

// Gives the calling thread a fresh alternate signal stack (the one it had goes to
// *previous); null when none could be made.
void* Make_Alternate_Stack(stack_t* previous = nullptr) {
  void* memory = mmap(nullptr, ALTERNATE_STACK_SIZE, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = ALTERNATE_STACK_SIZE;
  if (sigaltstack(&stack, previous) != 0) {
    munmap(memory, ALTERNATE_STACK_SIZE);
    return nullptr;
  }
  return memory;
}

// Gives the calling thread its previous alternate stack back and releases ours.
void Release_Alternate_Stack(void* memory, const stack_t& previous) {
  if (memory == nullptr) return;
  stack_t restored = previous;
  restored.ss_flags = 0;
  if ((previous.ss_flags & SS_DISABLE) != 0 || restored.ss_sp == nullptr) {
    restored = stack_t{};
    restored.ss_flags = SS_DISABLE;
  }
  if (sigaltstack(&restored, nullptr) == 0) munmap(memory, ALTERNATE_STACK_SIZE);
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
// result 1: the library thread's body ends, else the default action ends the process.
// Whether a tracer is attached, read without allocating (the crash path runs it).
char StatusBuffer[4096];
bool Is_Traced() {
  const int file = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  const ssize_t got = read(file, StatusBuffer, sizeof(StatusBuffer) - 1);
  close(file);
  if (got <= 0) return false;
  StatusBuffer[got] = '\0';
  const char* line = std::strstr(StatusBuffer, "TracerPid:");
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
    if (RecoveryPoint != nullptr) siglongjmp(*RecoveryPoint, 1);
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
  stack_t previous{};
  void* const alternate_stack = Make_Alternate_Stack(&previous);
  sigjmp_buf recovery;
  if (sigsetjmp(recovery, 1) == 0) {
    RecoveryPoint = &recovery;
    body(argument);
  }
  RecoveryPoint = nullptr;
  // A thread per task must not leave its alternate stack behind.
  Release_Alternate_Stack(alternate_stack, previous);
}

void Suspend_Handler(int, siginfo_t*, void* raw_context) {
  const uint32_t slot = FrozenCount.fetch_add(1);
  if (slot < MAX_FROZEN_THREADS) {
    Fill_Dump_Thread(*static_cast<const ucontext_t*>(raw_context), DumpThreads[slot + 1]);
  }
  SuspendAnswers.fetch_add(1);
  while (SuspendActive.load()) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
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

// "<app>_<stamp>_T<thread>.dmp" in the current folder: the other threads held still,
// the crashing one's registers from the fault.
void Write_In_Process_Dump(const CrashPointersStruct& pointers) {
  if (DumpArena == nullptr) return;
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &local);
  const pid_t self = pid_t(syscall(SYS_gettid));
  if (std::snprintf(DumpPath, sizeof(DumpPath), "%s_%s_T%d.dmp", AppName, stamp, int(self)) >=
      int(sizeof(DumpPath))) {
    return;
  }
  Suspend_Other_Threads();
  const uint32_t frozen = std::min<uint32_t>(FrozenCount.load(), MAX_FROZEN_THREADS);
  DumpThreadStruct& own = DumpThreads[0];
  own = DumpThreadStruct();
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
  Write_Own_Minidump(DumpPath, request, DumpThreads, frozen + 1, DumpArena, DUMP_ARENA_SIZE);
  Resume_Other_Threads();
}

}  // namespace

uint32_t Signal_To_Exception_Code(int signal_number, int signal_code, uint64_t fault_address,
                                  uint64_t stack_pointer) {
  switch (signal_number) {
    case SIGSEGV:
      // A fault next to the stack pointer (the frame that no longer fits, above or
      // below it) is the stack's end.
      if (signal_code > 0 && fault_address + STACK_OVERFLOW_REACH >= stack_pointer &&
          fault_address <= stack_pointer + STACK_OVERFLOW_REACH) {
        return EXCEPTION_CODE_STACK_OVERFLOW;
      }
      return EXCEPTION_CODE_ACCESS_VIOLATION;
    case SIGBUS:
      return signal_code == BUS_ADRALN ? EXCEPTION_CODE_DATATYPE_MISALIGNMENT
                                       : EXCEPTION_CODE_IN_PAGE_ERROR;
    case SIGILL:
      return (signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG)
                 ? EXCEPTION_CODE_PRIV_INSTRUCTION
                 : EXCEPTION_CODE_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      switch (signal_code) {
        case FPE_INTDIV: return EXCEPTION_CODE_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_CODE_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_CODE_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return 0xC000008C;
        default: return EXCEPTION_CODE_FLT_INVALID_OPERATION;
      }
    case SIGTRAP:
      return signal_code == TRAP_TRACE ? EXCEPTION_CODE_SINGLE_STEP : EXCEPTION_CODE_BREAKPOINT;
    default:
      return 0;
  }
}

void MiniDumper::Install(const char* app_name, PreDumpCallback pre_dump, DetachCallback detach) {
  if (Installed.exchange(true)) return;
  Set_Crash_Application_Name(app_name != nullptr ? app_name : "Application");
  std::snprintf(AppName, sizeof(AppName), "%s", app_name != nullptr ? app_name : "Application");
  // Ahead of a fault: the time zone, the writer's look-ups and its memory.
  tzset();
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
  Make_Alternate_Stack();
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
  PreDump = nullptr;
  Detach.store(nullptr);
  Override.store(nullptr);
  Forget_Exception_Report_Preparation();
}

int32_t MiniDumper::TopLevelFilter(const CrashPointersStruct& pointers) {
  int32_t result = 0;
  Enter_Lock();
  if (const CrashFilterFunction filter = Override.load()) {
    result = filter(pointers);
    Leave_Lock();
    return result;
  }
  uint32_t thread_id = Get_Current_Thread_Id();
  bool keep_thread = false;
  if (PreDump != nullptr) PreDump(&thread_id, &keep_thread);
  if (const DetachCallback detach = Detach.load()) {
    if (detach(0)) {
      Detach.store(nullptr);
      HandlingDisabled.store(true);
      Leave_Lock();
      return 0;
    }
  }
  if (HandlingDisabled.load()) {
    Leave_Lock();
    return 0;
  }
  const uint32_t code =
      pointers.Exception_Record != nullptr ? pointers.Exception_Record->Code : 0;
  result = Report_Unhandled_Exception(code, pointers);
  if (Is_Debug_Help_Available()) Write_In_Process_Dump(pointers);
  if (PreDump != nullptr) result = 1;
  Leave_Lock();
  if (PreDump != nullptr && keep_thread) {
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
  FrozenCount.store(0);
  SuspendActive.store(true);
  const pid_t self = pid_t(syscall(SYS_gettid));
  const pid_t process = getpid();
  int32_t stopped = 0;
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
      const int32_t before = SuspendAnswers.load();
      if (syscall(SYS_tgkill, process, thread, Suspend_Signal()) != 0) continue;
      for (int waited = 0; waited < SUSPEND_ANSWER_MS && SuspendAnswers.load() == before; ++waited) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
      }
      if (SuspendAnswers.load() != before) ++stopped;
    }
  }
  close(directory);
  return stopped;
}

void Resume_Other_Threads() { SuspendActive.store(false); }
