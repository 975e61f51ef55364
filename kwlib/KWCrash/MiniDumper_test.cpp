#include "KWCrash/MiniDumper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KWCore/StringUtils.h"
#include "KWCore/Thread.h"
#include "testing/KWCrash/helpers/CommandOutput.h"
#include "testing/KWCrash/helpers/CrashTestFolder.h"
#include "platform/Format.h"
#include "platform/ServiceManager.h"
#include "platform/Threads.h"
#include "testing/AssertRecorder.h"
#include "testing/TestFiles.h"
#include "testing/TestDeadlines.h"

// Exported (the tests link with -rdynamic) so that symbol mode names it.
__attribute__((noinline)) void Terminate_Test_Thrower() { throw std::runtime_error("escaped"); }

// Set to patterns before the in-process dump's fault; the debugger reads them back.
volatile uint64_t g_own_dump_data = 1;
volatile uint64_t g_own_dump_bss;
volatile uintptr_t Own_Dump_Target = 0x10;
__attribute__((noinline)) void Own_Dump_Fault() {
  *reinterpret_cast<volatile int*>(Own_Dump_Target) = 1;
}

namespace {

namespace fs = std::filesystem;

TEST(MiniDumper, SignalsGiveTheNearestCode) {
  struct Case {
    int signal_number, code;
    uint64_t address, stack_pointer;
    uint32_t expected;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0x10, 0x7ff000000000, EXCEPTION_CODE_ACCESS_VIOLATION},
      {SIGSEGV, SEGV_ACCERR, 0x7ff000000000 - 8, 0x7ff000000000, EXCEPTION_CODE_STACK_OVERFLOW},
      {SIGSEGV, SEGV_MAPERR, 0x7ff000000000 + 64, 0x7ff000000000, EXCEPTION_CODE_STACK_OVERFLOW},
      {SIGSEGV, SEGV_MAPERR, 0x7ff000000000 - 0x20000, 0x7ff000000000, EXCEPTION_CODE_ACCESS_VIOLATION},
      {SIGSEGV, SI_USER, 0, 0x1000, EXCEPTION_CODE_ACCESS_VIOLATION},
      {SIGFPE, FPE_INTDIV, 0, 0, EXCEPTION_CODE_INT_DIVIDE_BY_ZERO},
      {SIGFPE, FPE_FLTINV, 0, 0, EXCEPTION_CODE_FLT_INVALID_OPERATION},
      {SIGILL, ILL_ILLOPN, 0, 0, EXCEPTION_CODE_ILLEGAL_INSTRUCTION},
      {SIGILL, ILL_PRVOPC, 0, 0, EXCEPTION_CODE_PRIV_INSTRUCTION},
      {SIGTRAP, SI_KERNEL, 0, 0, EXCEPTION_CODE_BREAKPOINT},
      {SIGTRAP, TRAP_TRACE, 0, 0, EXCEPTION_CODE_SINGLE_STEP},
      {SIGBUS, BUS_ADRALN, 0, 0, EXCEPTION_CODE_DATATYPE_MISALIGNMENT},
      {SIGBUS, BUS_ADRERR, 0, 0, EXCEPTION_CODE_IN_PAGE_ERROR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Signal_To_Exception_Code(c.signal_number, c.code, c.address, c.stack_pointer),
              c.expected)
        << c.signal_number << " " << c.code;
  }
}

TEST(MiniDumper, BeforeInstallNothingIsWritten) {
  CrashTestFolder folder;
  MiniDumper::Reset_For_Test();
  CrashExceptionRecordStruct record;
  CrashContextStruct context;
  EXPECT_EQ(MiniDumper::TopLevelFilter({&record, &context}), 0);
  EXPECT_FALSE(fs::exists(folder.File("_Except.txt")));
}

// Faults raised in a forked child; each leaves its report in the data folder.
volatile uintptr_t Low_Address = 0x10;
__attribute__((noinline)) void Null_Write() { *reinterpret_cast<volatile int*>(Low_Address) = 1; }
__attribute__((noinline)) void Null_Read() {
  (void)*reinterpret_cast<volatile int*>(Low_Address + 0x10);
}
// In assembly: the sanitizers would report a division by zero written in C++ themselves.
__attribute__((noinline)) void Divide() {
  asm volatile("xor %%ecx, %%ecx\n\tmov $7, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
}
__attribute__((noinline)) void Undefined_Instruction() { asm volatile("ud2"); }
__attribute__((noinline)) void Breakpoint() { asm volatile("int3"); }
__attribute__((noinline)) void Throw_Error() { throw std::runtime_error("escaped"); }
// No handler above: the exception escapes to the terminate handler.
__attribute__((noinline)) void Escaping_Exception() noexcept { Throw_Error(); }
volatile int Recursion_Limit = 1 << 30;
__attribute__((noinline)) int Recurse(volatile char* previous, int depth) {
  volatile char block[4096];
  block[0] = previous != nullptr ? previous[0] : 1;
  if (depth >= Recursion_Limit) return block[0];
  return Recurse(block, depth + 1) + block[0];
}
void Overflow() { Recurse(nullptr, 0); }
volatile int* Read_Only_Page() {
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(page != MAP_FAILED ? page : nullptr);
}
__attribute__((noinline)) void Read_Only_Write() { *Read_Only_Page() = 1; }
// A mapped file cut short: its page is no longer backed.
__attribute__((noinline)) void Bus_Error() {
  const int file = open("bus.bin", O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (file < 0 || ftruncate(file, 4096) != 0) std::_Exit(4);
  void* map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0);
  if (map == MAP_FAILED || ftruncate(file, 0) != 0) std::_Exit(4);
  (void)*static_cast<volatile int*>(map);
}
__attribute__((noinline)) void Abort_Now() { abort(); }
// The overflow on a library thread, whose body runs with the alternate signal stack the
// thread-body hook gives it.
class OverflowThreadClass : public ThreadClass {
 public:
  OverflowThreadClass() : ThreadClass("OverflowThread", 0, 0, 0) {}
 protected:
  void Thread_Function() override { Recurse(nullptr, 0); }
};
void Overflow_On_A_Library_Thread() {
  OverflowThreadClass thread;
  thread.Start();
  for (;;) pause();
}

std::vector<std::string> Dumps_In(const std::string& folder) {
  std::vector<std::string> dumps;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".dmp") dumps.push_back(entry.path().string());
  return dumps;
}

// The debugger's name of a fault signal.
const char* Signal_Name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

struct FaultCase {
  const char* name;
  void (*fault)();
  int signal_number;
  const char* text;
  const char* function;  // in the dump's back-trace
};

// In-process dumps land in the current folder: the test's own.
void Enter_Test_Folder() {
  if (const char* folder = getenv("KW_CRASH_TEST_FOLDER")) {
    if (chdir(folder) != 0) std::_Exit(3);
  }
}

void Run_Fault(void (*fault)()) {
  Enter_Test_Folder();
  MiniDumper::Install("Hearthgate");
  fault();
  std::_Exit(0);
}

// The report of a fault in the test's folder (its exception text, thread and registers)
// and its one dump, which the debugger reads: the faulting thread, the signal and a
// back-trace through the function.
void Expect_Report_And_Dump(const CrashTestFolder& folder, const char* text, int signal_number,
                            const char* function) {
  const std::string report = kw_test::Read_File_Text(folder.File("_Except.txt"));
  EXPECT_NE(report.find(text), std::string::npos) << report.substr(0, 600);
  EXPECT_NE(report.find("Exception in thread "), std::string::npos);
  EXPECT_NE(report.find("\nRegister dump:\n"), std::string::npos);
  // No ASSERT: a death test's child runs the caller's loop again up to its own row.
  const std::vector<std::string> dumps = Dumps_In(folder.Path);
  EXPECT_EQ(dumps.size(), 1u);
  if (dumps.size() != 1) return;
  const std::string output = Command_Output("env -u DEBUGINFOD_URLS lldb --no-lldbinit --batch -c " +
                                            dumps[0] + " -o 'thread list' -o 'bt 40' 2>&1");
  // "<app>_<stamp>_T<thread>.dmp": the faulting thread is the one the debugger stops in.
  const std::string name = fs::path(dumps[0]).stem().string();
  const std::string thread = name.substr(name.rfind("_T") + 2);
  const size_t listed = output.find(": tid = " + thread + ",");
  const size_t line = output.rfind('\n', listed);
  EXPECT_TRUE(listed != std::string::npos && line != std::string::npos &&
              output.compare(line + 1, 9, "* thread ") == 0)
      << output;
  EXPECT_NE(output.find(std::string("stop reason = signal ") + Signal_Name(signal_number)),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(function), std::string::npos) << output;
}

// Each fault in process: the report's exception code and text, and the dump that the
// debugger reads (the faulting thread, the signal, a back-trace through the function).
TEST(MiniDumperDeathTest, EachFaultIsReportedAndDumpedAndEndsByItsSignal) {
  ASSERT_EQ(system("command -v lldb >/dev/null 2>&1"), 0) << "lldb is not installed";
  const FaultCase cases[] = {
      {"null write", &Null_Write, SIGSEGV,
       "Exception code EXCEPTION_ACCESS_VIOLATION    The thread tried to read from or write to a "
       "virtual address for which it does not have the appropriate access.\n    Attempt to write "
       "to address 00000010\n",
       "Null_Write"},
      {"null read", &Null_Read, SIGSEGV, "    Attempt to read from address 00000020\n", "Null_Read"},
      {"read-only write", &Read_Only_Write, SIGSEGV,
       "Exception code EXCEPTION_ACCESS_VIOLATION    The thread tried to read from or write to a "
       "virtual address for which it does not have the appropriate access.\n    Attempt to write "
       "to address ",
       "Read_Only_Write"},
      {"division", &Divide, SIGFPE, "Exception code EXCEPTION_INT_DIVIDE_BY_ZERO    ", "Divide"},
      {"ud2", &Undefined_Instruction, SIGILL, "Exception code EXCEPTION_ILLEGAL_INSTRUCTION    ",
       "Undefined_Instruction"},
      {"int3", &Breakpoint, SIGTRAP, "Exception code EXCEPTION_BREAKPOINT    ", "Breakpoint"},
      {"bus error", &Bus_Error, SIGBUS, "Exception code EXCEPTION_IN_PAGE_ERROR    ", "Bus_Error"},
      {"exception", &Escaping_Exception, SIGABRT, "Exception code EXCEPTION_MSC\tMS VC ",
       "Throw_Error"},
      // A fatal application exit (0x40000015), which the exception texts do not name.
      {"abort", &Abort_Now, SIGABRT, "Exception code ?    Unrecognized exception.", "Abort_Now"},
      {"stack overflow", &Overflow, SIGSEGV, "Exception code EXCEPTION_STACK_OVERFLOW    ",
       "Recurse"},
      {"stack overflow on a library thread", &Overflow_On_A_Library_Thread, SIGSEGV,
       "Exception code EXCEPTION_STACK_OVERFLOW    ", "Recurse"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    CrashTestFolder folder;
    EXPECT_EXIT(Run_Fault(c.fault), ::testing::KilledBySignal(c.signal_number), "");
    Expect_Report_And_Dump(folder, c.text, c.signal_number, c.function);
  }
}

// Threads that a fault handler installed later must serve too: a library thread
// started before Install, and the std::thread the service dispatcher runs its routine
// on. An overflow on each is reported and dumped like any other fault.
std::atomic<bool> Handling_Installed{false};
class LateOverflowThreadClass : public ThreadClass {
 public:
  LateOverflowThreadClass() : ThreadClass("LateOverflowThread", 0, 0, 0) {}
 protected:
  void Thread_Function() override {
    while (!Handling_Installed.load()) Yield_Thread();
    Recurse(nullptr, 0);
  }
};

void Overflow_On_A_Library_Thread_Started_Before_Install() {
  Enter_Test_Folder();
  LateOverflowThreadClass thread;
  if (thread.Start() == 0) std::_Exit(3);
  MiniDumper::Install("Hearthgate");
  Handling_Installed = true;
  for (;;) pause();
}

int Overflowing_Service_Main(uint32_t, char**) {
  Recurse(nullptr, 0);
  return 0;
}

void Overflow_On_The_Service_Routine_Thread() {
  Enter_Test_Folder();
  MiniDumper::Install("Hearthgate");
  // The service store and its socket in the test's folder, which the parent removes.
  const std::string here = fs::current_path().string();
  if (mkdir((here + "/registry").c_str(), 0700) != 0 || mkdir((here + "/run").c_str(), 0700) != 0)
    std::_Exit(3);
  setenv("KW_REGISTRY_ROOT", (here + "/registry").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (here + "/run").c_str(), 1);
  uint32_t manager = 0;
  ServiceConfigStruct config;
  config.Image_Path = "/opt/kw/overflow";
  if (Service_Manager_Open(nullptr, manager) != ERROR_SUCCESS ||
      Service_Create(manager, "KWOverflow", config, nullptr) != ERROR_SUCCESS)
    std::_Exit(3);
  Service_Run_Dispatcher("KWOverflow", &Overflowing_Service_Main, {"KWOverflow"});
  std::_Exit(0);
}

// The address sanitizer gives every thread it sees start a small alternate stack of its
// own, on which the handler happens to find room: the children run without those, so
// that only the stacks the library makes are there, as in a build without it. (The
// death test's child is a new process, which reads the options at its start.)
class NoSanitizerSignalStacks {
 public:
  NoSanitizerSignalStacks() {
    const char* old = getenv("ASAN_OPTIONS");
    Had = old != nullptr;
    if (Had) Saved = old;
    setenv("ASAN_OPTIONS", (Saved + (Saved.empty() ? "" : ":") + "use_sigaltstack=0").c_str(), 1);
  }
  ~NoSanitizerSignalStacks() {
    if (Had) {
      setenv("ASAN_OPTIONS", Saved.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  bool Had = false;
  std::string Saved;
};

TEST(MiniDumperDeathTest, OverflowOnThreadsStartedBeforeInstallOrAsStdThreadsIsReported) {
  ASSERT_EQ(system("command -v lldb >/dev/null 2>&1"), 0) << "lldb is not installed";
  NoSanitizerSignalStacks no_sanitizer_stacks;
  const struct {
    const char* name;
    void (*run)();
  } cases[] = {
      {"library thread started before Install", &Overflow_On_A_Library_Thread_Started_Before_Install},
      {"service routine thread", &Overflow_On_The_Service_Routine_Thread},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashTestFolder folder;
    EXPECT_EXIT(c.run(), ::testing::KilledBySignal(SIGSEGV), "");
    Expect_Report_And_Dump(folder, "Exception code EXCEPTION_STACK_OVERFLOW    ", SIGSEGV, "Recurse");
  }
}

__attribute__((noinline)) void Escape_From_Thrower() noexcept { Terminate_Test_Thrower(); }

void Run_Escape_In_Symbol_Mode() {
  Set_Use_Symbols(true);
  Run_Fault(&Escape_From_Thrower);
}

// The terminate handler's report carries the registers of the handler's frame and a
// stack through the thrower, which is still on the stack.
TEST(MiniDumperDeathTest, EscapingExceptionReportsRegistersAndTheThrower) {
  CrashTestFolder folder;
  EXPECT_EXIT(Run_Escape_In_Symbol_Mode(), ::testing::KilledBySignal(SIGABRT), "");
  const std::string report = kw_test::Read_File_Text(folder.File("_Except.txt"));
  EXPECT_NE(report.find("Terminate_Test_Thrower"), std::string::npos) << report.substr(0, 3000);
  const size_t rsp = report.find("Rsp:");
  ASSERT_NE(rsp, std::string::npos) << report.substr(0, 3000);
  EXPECT_NE(report.compare(rsp + 4, 16, "0000000000000000"), 0);
  // Not all zero, as they were when the handler gave only its frame.
  const size_t rax = report.find("Rax:");
  ASSERT_NE(rax, std::string::npos);
  const std::string line = report.substr(rax, report.find('\n', rax) - rax);
  EXPECT_NE(line.find_first_of("123456789ABCDEF", 4), std::string::npos) << line;
}


std::string* RecordPath = nullptr;
int32_t Recording_Override(const CrashPointersStruct& pointers) {
  kw_test::Write_File_Text(*RecordPath, std::to_string(pointers.Exception_Record->Code));
  return 0;
}

TEST(MiniDumperDeathTest, OverrideReplacesTheReport) {
  CrashTestFolder folder;
  std::string record = folder.File("override");
  RecordPath = &record;
  EXPECT_EXIT(
      {
        Enter_Test_Folder();
        MiniDumper::Install("Hearthgate");
        MiniDumper::Set_Override_Filter(&Recording_Override);
        Null_Write();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(kw_test::Read_File_Text(record), std::to_string(EXCEPTION_CODE_ACCESS_VIOLATION));
  EXPECT_FALSE(fs::exists(folder.File("_Except.txt")));
  EXPECT_TRUE(Dumps_In(folder.Path).empty());
}

void Pre_Dump(uint32_t*, bool* keep) { *keep = false; }

class NullWriteThreadClass : public ThreadClass {
 public:
  NullWriteThreadClass() : ThreadClass("NullWriteThread", 0, 0, 0) {}
 protected:
  void Thread_Function() override { Null_Write(); }
};

// The fault on a library thread, whose body has a recovery point: with a pre-dump
// callback the process still ends, so it never sees the body finish (exit code 0 says
// it did; 3, that the fault never came).
void Null_Write_On_A_Library_Thread() {
  NullWriteThreadClass thread;
  if (thread.Start() == 0) std::_Exit(3);
  const bool finished = test_wait::Until([&] { return thread.Is_Finished(); },
                                         test_wait::THREAD_EVENT);
  std::_Exit(finished ? 0 : 3);
}

// With a pre-dump callback that keeps no thread, the fault's report is written and the
// process ends by the signal, on the main thread and on a library thread alike.
TEST(MiniDumperDeathTest, PreDumpCallbackEndsTheProcessByTheSignal) {
  const struct {
    const char* name;
    void (*fault)();
  } cases[] = {
      {"main thread", &Null_Write},
      {"library thread", &Null_Write_On_A_Library_Thread},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashTestFolder folder;
    EXPECT_EXIT(
        {
          Enter_Test_Folder();
          MiniDumper::Install("Hearthgate", &Pre_Dump);
          c.fault();
          std::_Exit(4);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_TRUE(fs::exists(folder.File("_Except.txt")));
  }
}

void Crash_With_Collector() {
  MiniDumper::Install("Hearthgate");
  MiniDumper::Set_Override_Filter(&Launch_Crash_Collector);
  Null_Write();
}

TEST(MiniDumperDeathTest, CollectorIsLookedForTwoAndThreeLevelsUp) {
#if defined(KW_SANITIZE)
  // The repeated fault goes to the sanitizer's own handler, which waits on threads this
  // path has frozen.
  GTEST_SKIP() << "fault path with frozen threads is not run under the sanitizers";
#endif
  CrashTestFolder folder;
  const std::string record = folder.File("collector.txt");
  setenv("KW_TEST_COLLECTOR_RECORD", record.c_str(), 1);
  fs::create_directories(folder.File("a/b/c"));
  fs::create_directories(folder.File("Tools/Bin"));
  fs::copy_file(KW_COLLECTOR_STAND_IN, folder.File("Tools/Bin/KWCrashCollector.exe"),
                fs::copy_options::overwrite_existing);
  const fs::path old = fs::current_path();
  // From a/b/c only the third place ("../../../Tools/Bin") has the collector.
  fs::current_path(folder.File("a/b/c"));
  EXPECT_EXIT(Crash_With_Collector(), ::testing::KilledBySignal(SIGSEGV), "");
  // From a/b the second place has it.
  fs::current_path(folder.File("a/b"));
  EXPECT_EXIT(Crash_With_Collector(), ::testing::KilledBySignal(SIGSEGV), "");
  fs::current_path(old);
  unsetenv("KW_TEST_COLLECTOR_RECORD");
  const std::string text = kw_test::Read_File_Text(record);
  const size_t first = text.find("../../../Tools/Bin/KWCrashCollector.exe DEBUG_ATTACH=");
  const size_t second = text.find("\n../../Tools/Bin/KWCrashCollector.exe DEBUG_ATTACH=");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  // The stand-in ran untraced: it is the collector that attaches, not the crashed process.
  EXPECT_NE(text.find("tracer\t0\n"), std::string::npos) << text;
}

// The collector starts with every signal at its default action and none blocked, though
// the crashed process ignored SIGPIPE and blocked SIGUSR2.
TEST(MiniDumperDeathTest, CollectorStartsWithDefaultSignalsAndNoneBlocked) {
#if defined(KW_SANITIZE)
  GTEST_SKIP() << "fault path with frozen threads is not run under the sanitizers";
#endif
  CrashTestFolder folder;
  const std::string record = folder.File("collector.txt");
  setenv("KW_TEST_COLLECTOR_RECORD", record.c_str(), 1);
  fs::create_directories(folder.File("a/b"));
  fs::create_directories(folder.File("Tools/Bin"));
  fs::copy_file(KW_COLLECTOR_STAND_IN, folder.File("Tools/Bin/KWCrashCollector.exe"),
                fs::copy_options::overwrite_existing);
  const fs::path old = fs::current_path();
  fs::current_path(folder.File("a/b"));
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        Crash_With_Collector();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  fs::current_path(old);
  unsetenv("KW_TEST_COLLECTOR_RECORD");
  const std::string text = kw_test::Read_File_Text(record);
  EXPECT_NE(text.find("KWCrashCollector.exe DEBUG_ATTACH="), std::string::npos) << text;
  EXPECT_NE(text.find("\nignored\t0000000000000000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nblocked\t0000000000000000\n"), std::string::npos) << text;
}

void Fault_On_Several_Threads() {
  Enter_Test_Folder();
  MiniDumper::Install("Hearthgate");
  constexpr int THREADS = 4;
  std::atomic<int> ready{0};
  auto fault = [&] {
    ready.fetch_add(1);
    while (ready.load() < THREADS) {
    }
    Own_Dump_Fault();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) threads.emplace_back(fault);
  for (std::thread& thread : threads) thread.join();
  std::_Exit(0);
}

// Threads fault at once: one report, one dump, and the process ends by the signal (the
// later ones wait for the end instead of writing their own).
TEST(MiniDumperDeathTest, ThreadsFaultingTogetherLeaveOneReportAndOneDump) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CrashTestFolder folder;
    EXPECT_EXIT(Fault_On_Several_Threads(), ::testing::KilledBySignal(SIGSEGV), "");
    // Whole: no second report cut it short.
    const std::string report = kw_test::Read_File_Text(folder.File("_Except.txt"));
    EXPECT_NE(report.find("Exception in thread "), std::string::npos) << report.substr(0, 400);
    EXPECT_NE(report.find("\nRegister dump:\n"), std::string::npos) << report.substr(0, 400);
    EXPECT_EQ(Dumps_In(folder.Path).size(), 1u);
  }
}

// Two faults one after the other, the second taken while the first is being handled:
// the hook holds the first thread with the filter's lock until the second has entered
// the filter, and holds it again after it left the lock until the second has left it
// too, so the second meets a process that is already ending whatever the timing.
std::atomic<uint32_t> FirstFaulter{0};
std::atomic<uint32_t> SecondFaulter{0};
std::atomic<bool> SecondMayFault{false};
std::atomic<bool> SecondEntered{false};
std::atomic<bool> SecondLeft{false};

void Hold_The_First_Fault(CrashFilterStage stage) {
  const uint32_t self = Get_Current_Thread_Id();
  // Exit code 3: a wait ran out (the death test expects the fault's signal).
  const auto wait_for = [](const std::atomic<bool>& flag) {
    if (!test_wait::Until([&] { return flag.load(); }, test_wait::THREAD_EVENT)) std::_Exit(3);
  };
  if (self == SecondFaulter.load()) {
    if (stage == CrashFilterStage::Entering) SecondEntered = true;
    if (stage == CrashFilterStage::Lock_Left) SecondLeft = true;
    return;
  }
  if (self != FirstFaulter.load()) return;
  if (stage == CrashFilterStage::Lock_Taken) {
    SecondMayFault = true;
    wait_for(SecondEntered);
  } else if (stage == CrashFilterStage::Lock_Left) {
    wait_for(SecondLeft);
  }
}

void Fault_While_Another_Fault_Is_Handled() {
  Enter_Test_Folder();
  MiniDumper::Install("Hearthgate");
  MiniDumper::Set_Filter_Stage_Hook_For_Test(&Hold_The_First_Fault);
  std::thread second([] {
    SecondFaulter = Get_Current_Thread_Id();
    while (!SecondMayFault.load()) Yield_Thread();
    Own_Dump_Fault();
  });
  while (SecondFaulter.load() == 0) Yield_Thread();
  std::thread first([] {
    FirstFaulter = Get_Current_Thread_Id();
    kw_test::Write_File_Text("first.txt", std::to_string(FirstFaulter.load()));
    Own_Dump_Fault();
  });
  first.join();
  second.join();
  std::_Exit(0);
}

// The second fault writes no report and no dump of its own: the process ends by the
// first one's signal with the first thread's report and dump.
TEST(MiniDumperDeathTest, AFaultWhileTheProcessIsEndingWritesNothing) {
  CrashTestFolder folder;
  EXPECT_EXIT(Fault_While_Another_Fault_Is_Handled(), ::testing::KilledBySignal(SIGSEGV), "");
  const std::string first = kw_test::Read_File_Text(folder.File("first.txt"));
  ASSERT_FALSE(first.empty());
  char thread[32];
  std::snprintf(thread, sizeof thread, "%X", unsigned(std::stoul(first)));
  const std::string report = kw_test::Read_File_Text(folder.File("_Except.txt"));
  EXPECT_NE(report.find(std::string("Exception in thread ") + thread + " "), std::string::npos)
      << report.substr(0, 400);
  EXPECT_NE(report.find("\nRegister dump:\n"), std::string::npos) << report.substr(0, 400);
  const std::vector<std::string> dumps = Dumps_In(folder.Path);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].find("_T" + first + ".dmp"), std::string::npos) << dumps[0];
}

TEST(MiniDumper, SuspendsOtherThreads) {
  MiniDumper::Reset_For_Test();
  CrashTestFolder folder;
  // The suspend handler is installed with the fault handlers; a fork keeps it apart.
  EXPECT_EXIT(
      {
        MiniDumper::Install("Hearthgate");
        std::atomic<int> counter{0};
        std::atomic<bool> stop{false};
        std::thread worker([&] {
          while (!stop.load()) counter.fetch_add(1);
        });
        const bool running =
            test_wait::Until([&] { return counter.load() != 0; }, test_wait::THREAD_EVENT);
        const int stopped = Suspend_Other_Threads();
        const int frozen = counter.load();
        // A suspended worker must not count on; the look is bounded by a window of the
        // test's own (a slow machine can only hide a fault here, never invent one).
        const bool moved = test_wait::Until([&] { return counter.load() != frozen; },
                                            std::chrono::milliseconds(20));
        const bool still = running && !moved;
        Resume_Other_Threads();
        stop = true;
        worker.join();
        std::_Exit(stopped >= 1 && still ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A held thread goes on with its own errno: while it waits in the suspension, other
// signals it takes (each ends the handler's sleep with EINTR) leave no trace there.
std::atomic<int> Errno_Test_Signals{0};
void Count_Errno_Test_Signal(int) { Errno_Test_Signals.fetch_add(1); }

TEST(MiniDumper, ASuspendedThreadKeepsItsErrno) {
  MiniDumper::Reset_For_Test();
  CrashTestFolder folder;
  EXPECT_EXIT(
      {
        MiniDumper::Install("Hearthgate");
        struct sigaction action {};
        action.sa_handler = &Count_Errno_Test_Signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        constexpr int MARK = ERANGE;
        std::atomic<pid_t> worker_id{0};
        std::atomic<bool> check{false};
        std::atomic<int> seen{-1};
        std::thread worker([&] {
          const pid_t id = pid_t(syscall(SYS_gettid));
          errno = MARK;
          worker_id = id;
          while (!check.load()) {
          }
          seen = errno;
        });
        const bool ready =
            test_wait::Until([&] { return worker_id.load() != 0; }, test_wait::THREAD_EVENT);
        const int stopped = Suspend_Other_Threads();
        // Held: the worker sleeps in the handler (its system call, as the kernel shows
        // it), where a signal ends the sleep. A signal can still come just as a sleep has
        // run out and change nothing there, so many are sent, each once the worker is
        // seen asleep again.
        const std::string call_file =
            "/proc/self/task/" + std::to_string(worker_id.load()) + "/syscall";
        const auto sleeping = [&] {
          std::ifstream call(call_file);
          long number = -1;
          return bool(call >> number) && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
        };
        bool taken = true;
        for (int i = 1; i <= 200 && taken; ++i) {
          taken = test_wait::Until(sleeping, test_wait::THREAD_EVENT);
          if (!taken) break;
          syscall(SYS_tgkill, getpid(), worker_id.load(), SIGUSR1);
          taken = test_wait::Until([&] { return Errno_Test_Signals.load() >= i; },
                                   test_wait::THREAD_EVENT);
        }
        Resume_Other_Threads();
        check = true;
        worker.join();
        if (!ready || stopped < 1 || !taken) std::_Exit(2);
        std::_Exit(seen.load() == MARK ? 0 : 10 + std::min(seen.load(), 100));
      },
      ::testing::ExitedWithCode(0), "");
}

// The calling thread's voluntary context switches: each sleep of its waits is one.
long Voluntary_Switches() {
  rusage usage{};
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : -1;
}

// Threads that never answer (every signal blocked) cost one bounded wait in all, not a
// wait each, and are not counted; once they take their signals, those of the ended
// suspension hold nothing and count for nothing, and the next suspension counts each
// thread at most once.
TEST(MiniDumper, SilentThreadsCostOneBoundedWaitAndAreNotCounted) {
  MiniDumper::Reset_For_Test();
  CrashTestFolder folder;
  EXPECT_EXIT(
      {
        MiniDumper::Install("Hearthgate");
        constexpr int SILENT = 40;
        std::atomic<int> blocked{0};
        std::atomic<int> unblocked{0};
        std::atomic<bool> unblock{false};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < SILENT; ++i) {
          threads.emplace_back([&] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            ++blocked;
            unblock.wait(false);
            // The ended suspension's signal is taken here.
            pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
            ++unblocked;
            stop.wait(false);
          });
        }
        std::atomic<int> counter{0};
        threads.emplace_back([&] {
          while (!stop.load()) counter.fetch_add(1);
        });
        const bool ready = test_wait::Until(
            [&] { return blocked.load() == SILENT && counter.load() != 0; }, test_wait::THREAD_EVENT);
        // The wait is counted in sleeps, not timed: a loaded machine stretches each sleep
        // of the one bounded wait (so there are fewer), never their number.
        const long switches_before = Voluntary_Switches();
        const int first = Suspend_Other_Threads();
        const long sleeps = Voluntary_Switches() - switches_before;
        Resume_Other_Threads();
        unblock = true;
        unblock.notify_all();
        const bool all_unblocked =
            test_wait::Until([&] { return unblocked.load() == SILENT; }, test_wait::THREAD_EVENT);
        const int second = Suspend_Other_Threads();
        Resume_Other_Threads();
        stop = true;
        stop.notify_all();
        for (std::thread& thread : threads) thread.join();
        // The one bounded wait sleeps 1 ms at a time for at most 250 ms: at most 250 sleeps
        // (on a loaded machine each lasts longer, so fewer). Awaiting each of the 40 silent
        // threads 100 ms in turn is 40 x 100 = 4000 sleeps, however loaded.
        const bool bounded = switches_before >= 0 && sleeps < 1000;
        std::_Exit(ready && all_unblocked && bounded && first == 1 && second >= 1 &&
                           second <= SILENT + 1
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// "Hearthgate_<YYYY-MM-DD_hh-mm-ss>_T<digits>.dmp".
bool Is_Dump_Name(const std::string& name) {
  const std::string prefix = "Hearthgate_", pattern = "0000-00-00_00-00-00_T";
  if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + pattern.size() + 5) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = name[prefix.size() + i];
    if (pattern[i] == '0' ? !std::isdigit(static_cast<unsigned char>(c)) : c != pattern[i]) return false;
  }
  const size_t digits = prefix.size() + pattern.size();
  const size_t dot = name.size() - 4;
  if (name.compare(dot, 4, ".dmp") != 0 || dot == digits) return false;
  for (size_t i = digits; i < dot; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

std::string Local_Stamp(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return text;
}

void Fault_With_A_Worker(bool debug_help) {
  Enter_Test_Folder();
  Set_Debug_Help_Available(debug_help);
  MiniDumper::Install("Hearthgate");
  g_own_dump_data = 0x5AFE0DA7A5AFE0DAull;
  g_own_dump_bss = 0x0BB55BB50BB55BB5ull;
  auto* heap = static_cast<volatile uint64_t*>(malloc(64 * 1024));
  for (int i = 0; i < 64 * 1024 / 8; ++i) heap[i] = 0x4EA94EA94EA94EA9ull;
  std::atomic<bool> running{false};
  std::thread worker([&] {
    running = true;
    for (;;) pause();
  });
  while (!running.load()) Yield_Thread();
  kw_test::Write_File_Text("heap.txt", std::to_string(reinterpret_cast<uintptr_t>(heap)));
  Own_Dump_Fault();
  std::_Exit(0);
}

// The in-process dump: "<app>_<stamp>_T<thread>.dmp" in the current folder, readable by
// the debugger with both threads, the signal, the faulting function, the globals and,
// the dump being a full one, the heap.
TEST(MiniDumperDeathTest, InProcessDumpHoldsEveryThreadAndAllMemory) {
  ASSERT_EQ(system("command -v lldb >/dev/null 2>&1"), 0) << "lldb is not installed";
  CrashTestFolder folder;
  const std::string before = Local_Stamp(time(nullptr));
  EXPECT_EXIT(Fault_With_A_Worker(true), ::testing::KilledBySignal(SIGSEGV), "");
  const std::string after = Local_Stamp(time(nullptr));
  EXPECT_TRUE(fs::exists(folder.File("_Except.txt")));
  const std::vector<std::string> dumps = Dumps_In(folder.Path);
  ASSERT_EQ(dumps.size(), 1u);
  const std::string name = fs::path(dumps[0]).filename().string();
  EXPECT_TRUE(Is_Dump_Name(name)) << name;
  // The stamp is the local time of the fault (from the UTC offset read at Install).
  const std::string stamp = name.substr(std::strlen("Hearthgate_"), before.size());
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  const std::string heap = kw_test::Read_File_Text(folder.File("heap.txt"));
  char read_heap[96];
  snprintf(read_heap, sizeof read_heap, "memory read -s8 -fx -c1 %llu",
           std::stoull(heap) + 4096);
  const std::string output = Command_Output(
      "env -u DEBUGINFOD_URLS lldb --no-lldbinit --batch -c " + dumps[0] +
      " -o 'thread list' -o 'bt' -o 'target variable -f x g_own_dump_data g_own_dump_bss' -o '" +
      read_heap + "' 2>&1");
  EXPECT_NE(output.find("signal SIGSEGV"), std::string::npos) << output;
  EXPECT_NE(output.find("Own_Dump_Fault"), std::string::npos) << output;
  EXPECT_NE(output.find("thread #2"), std::string::npos) << output;
  EXPECT_NE(output.find("0x5afe0da7a5afe0da"), std::string::npos) << output;
  EXPECT_NE(output.find("0x0bb55bb50bb55bb5"), std::string::npos) << output;
  EXPECT_NE(output.find("0x4ea94ea94ea94ea9"), std::string::npos) << output;
  // The writer's type bits: data segments, full memory, thread data, thread info.
  std::ifstream in(dumps[0], std::ios::binary);
  char header[32] = {};
  in.read(header, sizeof header);
  uint64_t flags = 0;
  memcpy(&flags, header + 24, sizeof flags);
  EXPECT_EQ(memcmp(header, "MDMP", 4), 0);
  EXPECT_EQ(flags, 0x1103u);
}

TEST(MiniDumperDeathTest, NoDebugHelpWritesNoDump) {
  CrashTestFolder folder;
  EXPECT_EXIT(Fault_With_A_Worker(false), ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_TRUE(Dumps_In(folder.Path).empty());
}

// The handler's table: inside a library format call a size error or a cut text is
// tolerated and any other error is fatal; outside one every error is fatal. errno
// stays as it was.
TEST(MiniDumper, InvalidParametersInsideAndOutsideFormatCalls) {
  struct Case {
    const char* name;
    bool inside;
    int error;
    const char* expression;  // null: tolerated
    int32_t line;
  } cases[] = {
      {"cut text inside", true, FORMAT_ERRNO_TRUNCATED, nullptr, 0},
      {"size error inside", true, ERANGE, nullptr, 0},
      {"null format inside", true, FORMAT_ERRNO_INVALID, MDUMP_INVALID_PARAMETER_FATAL,
       MDUMP_INVALID_PARAMETER_FATAL_LINE},
      {"cut text outside", false, FORMAT_ERRNO_TRUNCATED, MDUMP_INVALID_PARAMETER_OUTSIDE,
       MDUMP_INVALID_PARAMETER_OUTSIDE_LINE},
      {"null format outside", false, FORMAT_ERRNO_INVALID, MDUMP_INVALID_PARAMETER_OUTSIDE,
       MDUMP_INVALID_PARAMETER_OUTSIDE_LINE},
  };
  for (const Case& c : cases) {
    AssertRecorder recorder;
    Printf_Format_Hook(c.inside ? 1 : 0, "%s-%d");
    errno = c.error;
    MiniDumper::Invalid_Parameter_Handler(nullptr, nullptr, nullptr, 0, 0);
    EXPECT_EQ(errno, c.error) << c.name;
    Printf_Format_Hook(0, "");
    const std::vector<RecordedAssert> asserts = recorder.Asserts();
    if (c.expression == nullptr) {
      EXPECT_TRUE(asserts.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(asserts.size(), 1u) << c.name;
    EXPECT_EQ(asserts[0].Expression, c.expression) << c.name;
    EXPECT_EQ(asserts[0].File, "qa\\libs\\kwlib\\mdump") << c.name;
    EXPECT_EQ(asserts[0].Line, c.line) << c.name;
    EXPECT_TRUE(asserts[0].Fatal) << c.name;
  }
}

// A library thread's body runs on an alternate stack of its own, which its end gives
// back (a thread per task would otherwise lose 256 KiB of address space each), and the
// thread's earlier alternate stack is its own again.
TEST(MiniDumper, ThreadBodiesReleaseTheirAlternateStacks) {
  EXPECT_EXIT(
      {
        MiniDumper::Install("Hearthgate");
        const RunThreadBodyHook run = Set_Run_Thread_Body_Hook(nullptr);
        Set_Run_Thread_Body_Hook(run);
        bool sound = run != nullptr;
        for (int i = 0; i < 3 && sound; ++i) {
          std::thread([&] {
            stack_t before{};
            sigaltstack(nullptr, &before);
            stack_t inside{};
            run([](void* out) { sigaltstack(nullptr, static_cast<stack_t*>(out)); }, &inside);
            stack_t after{};
            sigaltstack(nullptr, &after);
            unsigned char page = 0;
            const bool unmapped = inside.ss_sp != nullptr &&
                                  mincore(inside.ss_sp, 4096, &page) == -1 && errno == ENOMEM;
            sound = sound && inside.ss_sp != before.ss_sp && unmapped &&
                    after.ss_sp == before.ss_sp && after.ss_flags == before.ss_flags;
          }).join();
        }
        std::_Exit(sound ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// After Install, Format_String's invalid parameters reach the handler: a text cut
// inside String_Printf is tolerated (the string takes its failure text), a null format
// is a fatal assert, and a process that never installed keeps only the -1.
TEST(MiniDumperDeathTest, InstallConnectsFormatStringsInvalidParameters) {
  EXPECT_EXIT(
      {
        MiniDumper::Install("Hearthgate");
        AssertRecorder recorder;
        KW_string cut;
        String_Printf(cut, "%0*d", int(STRING_PRINTF_BUFFER_SIZE), 7);
        const bool tolerated = cut == STRING_PRINTF_FAILED && recorder.Count() == 0;
        char buffer[8];
        const char* null_format = nullptr;
        const int result = Format_String_V(buffer, sizeof buffer, null_format, nullptr);
        const bool fatal = result == -1 && recorder.Count(MDUMP_INVALID_PARAMETER_FATAL) == 1 &&
                           recorder.Asserts()[0].Fatal;
        std::_Exit(tolerated && fatal ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  MiniDumper::Reset_For_Test();
  AssertRecorder recorder;
  char buffer[4];
  EXPECT_EQ(Format_String(buffer, sizeof buffer, "%s", "cut text"), -1);
  EXPECT_EQ(recorder.Count(), 0u);
}

}  // namespace
