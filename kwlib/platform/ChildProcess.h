// Child processes: starting one, watching it, ending it and, for a traced child, its
// debug events.
//
// Starting. Start spawns the program with posix_spawn (a traced one with clone and
// execve, see Tracing; never a shell, never a PATH search): the file is Application_Name joined to Program_Folder (the running
// executable's folder when empty; an absolute Application_Name is used as is, '\'
// becomes '/'). argv[0] is Application_Name as given; argv[1..] is Arguments split
// by the command-line parser's rules (Split_Child_Arguments). The environment is the
// caller's environment read at the call plus "_NO_DEBUG_HEAP=1" (replacing any value
// it had); nothing is set in the caller's own environment. The child starts with no
// signal blocked and every signal at its default action, in Working_Directory (the
// caller's when empty). Descriptors without FD_CLOEXEC are inherited, as always.
//
// Watching. The child's pidfd is held until the object is destroyed, so Terminate
// (SIGKILL through the pidfd) can never reach another process that reused the id.
// An untraced child is polled: Has_Ended and Get_Exit_Code reap it once it has ended
// and then report its status (an exit code, or the signal that killed it).
//
// Tracing. With Traced the child gets its own process group and is seized with
// ptrace (clone, exec and exit events; killed when its tracer thread ends) between its
// start and its exec: the child, which shares the caller's memory until then (nothing
// of it is copied, as with posix_spawn), waits for its tracer before it execs, so every
// thread the program ever starts is traced. Start returns once the child has left the
// caller's memory, its exec past failing (a failed exec or chdir fails the start), as
// posix_spawn returns; the creation event comes once the program is loaded, and holds
// it before its first instruction until the event is answered. A child that is killed
// before its exec still started and ended (its events are the creation and the process
// exit). The thread that called Start is
// the tracer: Wait_For_Debug_Event and Continue_Debug_Event must run on it. A helper
// thread of the object only waits for the child's state changes and hands them over.
// Events, shaped after the original platform's debug events:
//   CREATE_PROCESS_DEBUG_EVENT  first, once; the program runs once it is answered
//   CREATE_THREAD_DEBUG_EVENT   a thread was cloned (Thread_Id is the new thread)
//   EXIT_THREAD_DEBUG_EVENT     a thread other than the main one has ended
//   EXIT_PROCESS_DEBUG_EVENT    the process has ended and was reaped (Exit)
//   EXCEPTION_DEBUG_EVENT       a fault signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
//                               SIGTRAP, SIGABRT) is about to be delivered to Thread_Id;
//                               its code is Fault_Signal_Exception_Code's. Or Thread_Id
//                               raised a thread-naming record (Threads.h): code
//                               THREAD_NAME_EXCEPTION_CODE, first chance, the record's
//                               parameters in Parameters (the name is the child's memory)
// A fault signal whose handler the child has installed is a first-chance exception:
// continued with DBG_CONTINUE or DBG_EXCEPTION_NOT_HANDLED the signal is delivered
// and the child's handler runs. A fault signal with the default action is the crash
// (First_Chance false): the caller normally ends the child (DBG_TERMINATE_PROCESS);
// otherwise the signal is delivered and the default action ends it. Other signals
// make no event and are delivered untouched; a stop signal leaves the child stopped.
// A fault stop whose thread can no longer be read when its turn comes (it was killed
// meanwhile: the process is ending) makes no event: several threads that fault at once
// give one event for each fault stop still held, never one with made-up fields.
// The naming signal of a thread-naming record is suppressed whatever the answer (the
// naming signal sent any other way is delivered untouched, and the child ignores it).
// Every event must be answered with Continue_Debug_Event before the next wait (a wait
// answers a forgotten one with DBG_CONTINUE). DBG_CONTINUE on an exception delivers
// the signal, unlike the original platform: nothing here repairs the fault, and
// swallowing it would run the faulting instruction again forever.
//
// Memory and names of any child of ours: Read_Child_Memory reads page by page into a
// cleared buffer and stops at the first page it cannot read; Read_Child_Thread_Name
// reads /proc/<pid>/task/<tid>/comm (the first 15 bytes of the name).
//
// Thread safety: Start, Attach and the debug-event calls run on the owner's (tracer)
// thread. Get_Process_Id, Has_Ended, Get_Exit_Code, Get_Exit_Status, Wait_For_Exit and
// Terminate may run on any thread at once. The destructor kills a traced child that
// still runs (its tracer is going away), takes its last events and waits for the
// helper thread; it runs on the tracer thread, or elsewhere once the tracer thread has
// ended (a killed tracee waits at its exit until its tracer lets it go or ends). An
// untraced child keeps running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Threads.h"
#include "platform/Types.h"

// Answers to a debug event.
inline constexpr uint32_t DBG_CONTINUE = 0x00010002;
inline constexpr uint32_t DBG_TERMINATE_PROCESS = 0x40010004;
inline constexpr uint32_t DBG_EXCEPTION_NOT_HANDLED = 0x80010001;

enum ChildDebugEventCode : uint32_t {
  NO_DEBUG_EVENT = 0,
  EXCEPTION_DEBUG_EVENT = 1,
  CREATE_THREAD_DEBUG_EVENT = 2,
  CREATE_PROCESS_DEBUG_EVENT = 3,
  EXIT_THREAD_DEBUG_EVENT = 4,
  EXIT_PROCESS_DEBUG_EVENT = 5,
};

// Exception codes of the fault signals.
inline constexpr uint32_t EXCEPTION_ACCESS_VIOLATION = 0xC0000005;       // SIGSEGV
inline constexpr uint32_t EXCEPTION_IN_PAGE_ERROR = 0xC0000006;          // SIGBUS
inline constexpr uint32_t EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;    // SIGILL
inline constexpr uint32_t EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;  // SIGFPE
inline constexpr uint32_t EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;     // SIGFPE, FPE_INTDIV
inline constexpr uint32_t EXCEPTION_FATAL_APP_EXIT = 0x40000015;         // SIGABRT
inline constexpr uint32_t EXCEPTION_BREAKPOINT = 0x80000003;             // SIGTRAP
inline constexpr uint32_t EXCEPTION_SINGLE_STEP = 0x80000004;            // SIGTRAP, TRAP_TRACE
inline constexpr uint32_t EXCEPTION_STACK_OVERFLOW = 0xC00000FD;         // SIGSEGV at the stack's end

// The nearest exception code of a fault signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGABRT; 0 for another). A SIGSEGV whose address lies within 64 KB of the stack pointer
// (the frame that no longer fits, above or below it) is the stack's end.
uint32_t Fault_Signal_Exception_Code(int signal_number, int signal_code, uint64_t fault_address,
                                     uint64_t stack_pointer);

// Parameters an exception event carries at most.
inline constexpr uint32_t CHILD_EXCEPTION_PARAMETER_MAX = THREAD_NAME_PARAMETER_COUNT;

struct ChildExitStatusStruct {
  bool Ended = false;
  // Killed by Signal (else it exited with Exit_Code).
  bool Signaled = false;
  int32_t Exit_Code = 0;
  int32_t Signal = 0;
};

struct ChildDebugEventStruct {
  uint32_t Event_Code = NO_DEBUG_EVENT;
  uint32_t Process_Id = 0;
  uint32_t Thread_Id = 0;
  // EXCEPTION_DEBUG_EVENT.
  uint32_t Exception_Code = 0;
  bool First_Chance = false;
  int32_t Signal = 0;
  // Instruction pointer of the thread when the signal came.
  uint64_t Exception_Address = 0;
  // The signal's fault address (si_addr).
  uint64_t Fault_Address = 0;
  // A raised record's parameters (a fault signal has none).
  uint32_t Parameter_Count = 0;
  uint64_t Parameters[CHILD_EXCEPTION_PARAMETER_MAX] = {};
  // EXIT_THREAD_DEBUG_EVENT, EXIT_PROCESS_DEBUG_EVENT.
  ChildExitStatusStruct Exit;
};

enum class ChildWaitResult {
  EVENT,
  TIMEOUT,
  // Not traced, not started, or the process-exit event was already reported.
  FAILED,
};

struct ChildStartStruct {
  KW_string Application_Name;
  KW_string Arguments;
  KW_string Working_Directory;
  KW_string Program_Folder;
  bool Traced = false;
};

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False (errno-style reason in Get_Start_Error) when the program cannot be started,
  // the object already has a child, or a traced child cannot be seized or the system
  // refuses the thread that gathers its events (EAGAIN; the child is then killed and
  // reaped).
  bool Start(const ChildStartStruct& start);
  // Spawns the file at program_path (used as given: no folder joined, no PATH search)
  // with exactly `arguments` as its argv (argv[0] included), untraced, in the caller's
  // working directory, with the environment Start gives. False as Start.
  bool Start_With_Argument_Vector(const KW_string& program_path,
                                  const std::vector<KW_string>& arguments);
  // Traces a running process that is not ours to spawn (every thread of it), as
  // Start with Traced does; its events are gathered by polling, a few milliseconds
  // apart. No CREATE_PROCESS event is made for it. False when it cannot be traced,
  // and EAGAIN when the system refuses the thread that gathers its events (the process
  // is then left as it was, traced by no one).
  bool Attach(uint32_t process_id);
  int Get_Start_Error() const { return StartError; }

  bool Is_Started() const;
  bool Is_Traced() const { return Traced; }
  // 0 before a start.
  uint32_t Get_Process_Id() const;

  // Untraced: reaps the child when it has ended. Traced: true once the process-exit
  // event was made.
  bool Has_Ended();
  // STILL_ACTIVE while the child runs (or was never started); its exit code when it
  // exited; 128 + the signal when a signal ended it.
  uint32_t Get_Exit_Code();
  ChildExitStatusStruct Get_Exit_Status();
  // Untraced only: waits up to milliseconds (INFINITE allowed) for the end; true
  // when the child has ended.
  bool Wait_For_Exit(uint32_t milliseconds);
  // SIGKILL through the pidfd; true when the signal was sent (false when there is no
  // child or it has already ended).
  bool Terminate();
  // The child's pidfd (readable once it has ended); -1 before a start. Owned by the
  // object.
  int Get_Process_Fd() const;

  // Tracer thread only.
  ChildWaitResult Wait_For_Debug_Event(ChildDebugEventStruct& event, uint32_t milliseconds);
  // status: DBG_CONTINUE, DBG_EXCEPTION_NOT_HANDLED or DBG_TERMINATE_PROCESS. An
  // unknown status is answered as DBG_CONTINUE and gives false; so does a terminate
  // that could not be sent.
  bool Continue_Debug_Event(uint32_t status);
  // Live threads of a traced child, the main thread first.
  std::vector<uint32_t> Get_Thread_Ids() const;

 private:
  struct StateStruct;
  static bool Has_Already_Exited(int pid);
  bool Spawn(const KW_string& path, std::vector<KW_string> arguments,
             const KW_string& working_directory, bool traced);
  bool Spawn_Traced(const KW_string& path, std::vector<char*>& argv, std::vector<char*>& envp,
                    const KW_string& folder);
  std::unique_ptr<StateStruct> State;
  bool Traced = false;
  int StartError = 0;
};

// Test hook: runs between the start and the seize of a traced child, with its process id
// (null: none). The child waits for its tracer meanwhile, whatever the hook takes.
void Set_Child_Seize_Hook(void (*hook)(uint32_t process_id));

// argv[1..] of a child from its argument text, by the command-line parser's rules:
// tokens part at blanks (0x20); a token that starts with '"', and in NAME=value a value
// that starts with '"', runs to the next '"' (both removed) or to the end; quotes
// elsewhere are kept. A valued
// option keeps its '=', so "LAUNCH_FROM_CLIENT= " gives "LAUNCH_FROM_CLIENT=".
std::vector<KW_string> Split_Child_Arguments(const char* arguments);
// The file the child is spawned from (see Start); empty for an empty name or when the
// program folder cannot be read.
KW_string Make_Child_Program_Path(const KW_string& program_folder,
                                  const KW_string& application_name);
// The caller's environment with "_NO_DEBUG_HEAP=1" in it.
std::vector<KW_string> Make_Child_Environment();

// Reads size bytes at address of the process into buffer, cleared first; returns the
// count read (whole pages from the start, the rest stays zero).
size_t Read_Child_Memory(uint32_t process_id, uint64_t address, void* buffer, size_t size);
// The thread's name; empty when it cannot be read.
KW_string Read_Child_Thread_Name(uint32_t process_id, uint32_t thread_id);
// Whether the process has a handler installed for the signal (SigCgt of its status).
bool Child_Catches_Signal(uint32_t process_id, uint32_t thread_id, int signal_number);
