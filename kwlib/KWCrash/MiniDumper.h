// Process-wide handling of fatal errors: fault signals and uncaught exceptions become
// the filter's input; the filter hands the crash to an override (the launcher's starts
// the crash collector) or writes the exception report.
//
// Linux facts behind the original platform's services:
//   - Install sets SA_SIGINFO|SA_ONSTACK|SA_NODEFER handlers for SIGSEGV, SIGBUS,
//     SIGILL, SIGFPE, SIGTRAP and SIGABRT (abort(), a fatal application exit,
//     0x40000015), run on the faulting thread's alternate signal stack, and a terminate
//     handler (code 0xE06D7363). The signal and si_code give the nearest exception code
//     (Signal_To_Exception_Code).
//   - Alternate stacks: without one a stack overflow cannot be reported (the handler
//     has no room) and the kernel ends the process silently. Install gives the calling
//     thread one; every thread the library starts has its own from its start, before
//     Install or after (platform/Threads.h); a thread body run through the thread-body
//     hook on any other thread gets one for the run. A host's own thread whose overflow
//     is to be reported calls Make_Thread_Signal_Stack (platform/Threads.h) first thing.
//   - The filter's result 0 restores the signal's default action and returns, so the
//     fault repeats (traps and sent signals, si_code <= 0, are re-raised); result 1 ends
//     a library thread's body when the thread set a recovery point, else the process by
//     the signal's default action. With a pre-dump callback the result is 1 and the
//     process ends by the signal's default action on any thread (the callback's
//     keep-thread flag holds the thread in the handler instead, for good); only an
//     override's 1 ends just a library thread's body, and only when the fault is not
//     inside a log call (the jump would leave log4cxx's locks held for good, and every
//     later write and log4cxx's teardown at exit would wait on them): such a fault
//     ends the process by the signal's default action. After the terminate handler's
//     report the process ends by SIGABRT with the default action. A traced process
//     takes result 0 at once.
//   - Install also makes Format_String's invalid-parameter hook the handler below (and
//     installs the string helpers' format hooks, so that the handler can tell a library
//     format call).
//   - Without an override the filter writes the exception report, then (while debug
//     help is available) a dump of the process, type 0x1103, named
//     "<app>_<%Y-%m-%d_%H-%M-%S>_T<thread>.dmp" in the current folder (local time
//     from the UTC offset read at Install, since the crash path may not take the C
//     library's time-zone lock: a daylight-saving change after Install shifts the stamp
//     by an hour): the other
//     threads are held in the suspend signal's handler, which saves their registers,
//     and the writer works in memory Install reserved, so nothing is allocated after
//     the fault.
//
// Thread safety: Install, Disable and the setters are for start-up; the filter
// serialises crashing threads with its own lock. Once one thread's fault has been
// handled and is ending the process, a thread that faults meanwhile writes nothing and
// waits for the end.
//
// The crash collector is started with vfork and execve, its signals reset to their
// default actions and its signal mask cleared in between.
#pragma once

#include <csignal>
#include <cstdint>

#include "KWCrash/ExceptionReport.h"

using CrashFilterFunction = int32_t (*)(const CrashPointersStruct& pointers);
using PreDumpCallback = void (*)(uint32_t* thread_id, bool* keep_thread);
using DetachCallback = bool (*)(int32_t);
// Where a thread is in the filter, for the test hook below.
enum class CrashFilterStage {
  Entering,    // before it waits for the filter's lock
  Lock_Taken,  // it holds the lock, nothing written yet
  Lock_Left,   // it left the lock: its work is done, or it is about to wait for the end
};
using CrashFilterStageHook = void (*)(CrashFilterStage stage);

class MiniDumper {
 public:
  static void Install(const char* app_name, PreDumpCallback pre_dump = nullptr,
                      DetachCallback detach = nullptr);
  static void Disable();
  static void Set_Override_Filter(CrashFilterFunction filter);
  static bool Is_Installed();
  static bool Is_Handling_Disabled();
  static int32_t TopLevelFilter(const CrashPointersStruct& pointers);
  // The runtime's invalid-parameter handler; only errno matters. Inside a library
  // format call a size error (ERANGE) or a cut text (FORMAT_ERRNO_TRUNCATED) is traced
  // and tolerated, any other error is a fatal assert (MDUMP_INVALID_PARAMETER_FATAL);
  // outside a format call every one is (MDUMP_INVALID_PARAMETER_OUTSIDE). errno is kept.
  static void Invalid_Parameter_Handler(const char* expression, const char* function,
                                        const char* file, unsigned line, uintptr_t reserved);
  // The name of the last in-process dump; empty before one.
  static const char* Get_Dump_Path();
  // Tests: back to the state before Install (handlers restored).
  static void Reset_For_Test();
  // Test hook: called on the crashing thread at each stage of TopLevelFilter, from the
  // signal handler (async-signal-safe work only). Null: none.
  static void Set_Filter_Stage_Hook_For_Test(CrashFilterStageHook hook);
};

// The fatal asserts of the invalid-parameter handler: expression, source and line.
inline constexpr char MDUMP_ASSERT_SOURCE[] = "qa\\libs\\kwlib\\mdump";
inline constexpr char MDUMP_INVALID_PARAMETER_OUTSIDE[] =
    "false && \"**** MDUMP VCRT INVALID PARAMETER DETECTED ****\"";
inline constexpr int32_t MDUMP_INVALID_PARAMETER_OUTSIDE_LINE = 258;
inline constexpr char MDUMP_INVALID_PARAMETER_FATAL[] =
    "false && \"**** VCRT INVALID PARAMETER DETECTED FATAL ****\"";
inline constexpr int32_t MDUMP_INVALID_PARAMETER_FATAL_LINE = 241;

// The exception code of a fault signal; fault_address and stack_pointer tell a stack
// overflow (a fault within 64 KB of the stack pointer) from other access faults.
uint32_t Signal_To_Exception_Code(int signal_number, int signal_code, uint64_t fault_address,
                                  uint64_t stack_pointer);

// The launcher's override: freezes the other threads and starts the crash collector;
// always 0.
int32_t Launch_Crash_Collector(const CrashPointersStruct& pointers);
// Starts "<path> DEBUG_ATTACH=<pid>"; true when it ran (it is given 3000 ms to attach).
bool Start_Crash_Collector(const char* path);
// The places looked at, in order: the program folder, then "../../Tools/Bin" and
// "../../../Tools/Bin" from the current folder.
inline constexpr char CRASH_COLLECTOR_NAME[] = "KWCrashCollector.exe";

// Stops every other thread of the process in a signal handler until resumed: all are
// asked at once and their answers awaited 250 ms at most in all, however many do not
// answer. Returns the count that answered in that time; a later answer holds its thread
// too while the suspension lasts but is not counted, and one that comes after Resume
// (or after the next suspension began) does nothing.
int32_t Suspend_Other_Threads();
void Resume_Other_Threads();
