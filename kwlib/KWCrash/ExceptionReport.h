// Exception reports and the stack walk: turns a crash into text and gives the crash
// its identity (the crash hash, a CRC-32 of the report's stable part).
//
// Linux facts behind the original platform's services:
//   - Exceptions are described by CrashExceptionRecordStruct and CrashContextStruct
//     (x86-64 registers), filled from a fault signal or from a traced child's
//     registers. Codes are the original platform's (0xC0000005 and so on); the fault
//     layer maps signals to them.
//   - The debug-help library does not exist: the stack of the current process is
//     walked with backtrace() (through signal frames), then along the frame-pointer
//     chain; modules come from dl_iterate_phdr, symbols from dladdr (programs link
//     with -rdynamic). A traced child's stack is unwound by libdwfl
//     (ChildStackWalk.h). Set_Debug_Help_Available(false) turns the walk and every
//     description off, as a missing library would.
//   - Memory is read with process_vm_readv, so an unreadable address is a failed read,
//     never a fault.
//   - Texts are for 64-bit addresses: "%08X" and "%p" print upper-case hex with at
//     least 8 digits; registers are x86-64's (R8-R15 added); the stack dump is in
//     64-bit words.
//
// Thread safety: descriptions live in a per-thread buffer; the module list is guarded
// by a lock; the report buffer is process-wide and holds the in-process report, one at
// a time (the depth counter and the crash path's lock). A child's report is built in a
// buffer of its own: any threads may write children's reports at once, each the same
// as when written alone, and none of them touches the process-wide buffer.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/Types.h"

// Exception codes of the original platform that the fault layer produces.
inline constexpr uint32_t EXCEPTION_CODE_ACCESS_VIOLATION = 0xC0000005;
inline constexpr uint32_t EXCEPTION_CODE_BREAKPOINT = 0x80000003;
inline constexpr uint32_t EXCEPTION_CODE_SINGLE_STEP = 0x80000004;
inline constexpr uint32_t EXCEPTION_CODE_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr uint32_t EXCEPTION_CODE_IN_PAGE_ERROR = 0xC0000006;
inline constexpr uint32_t EXCEPTION_CODE_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr uint32_t EXCEPTION_CODE_INT_OVERFLOW = 0xC0000095;
inline constexpr uint32_t EXCEPTION_CODE_FLT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr uint32_t EXCEPTION_CODE_FLT_INVALID_OPERATION = 0xC0000090;
inline constexpr uint32_t EXCEPTION_CODE_PRIV_INSTRUCTION = 0xC0000096;
inline constexpr uint32_t EXCEPTION_CODE_STACK_OVERFLOW = 0xC00000FD;
inline constexpr uint32_t EXCEPTION_CODE_DATATYPE_MISALIGNMENT = 0x80000002;
inline constexpr uint32_t EXCEPTION_CODE_MSC = 0xE06D7363;

// The registers of one thread (x86-64).
struct CrashContextStruct {
  uint64_t Rip = 0, Rsp = 0, Rbp = 0;
  uint64_t Rax = 0, Rbx = 0, Rcx = 0, Rdx = 0, Rsi = 0, Rdi = 0;
  uint64_t R8 = 0, R9 = 0, R10 = 0, R11 = 0, R12 = 0, R13 = 0, R14 = 0, R15 = 0;
  uint64_t EFlags = 0;
  uint16_t Cs = 0, Ss = 0, Ds = 0, Es = 0, Fs = 0, Gs = 0;
};

struct CrashExceptionRecordStruct {
  uint32_t Code = 0;
  uint32_t Flags = 0;
  uint64_t Address = 0;
  uint32_t Parameter_Count = 0;
  // Access violation: [0] 0 read, 1 write; [1] the address.
  uint64_t Parameters[2] = {0, 0};
  // The signal and si_code behind the code (0 when not from a signal).
  int32_t Signal = 0;
  int32_t Signal_Code = 0;
};

struct CrashPointersStruct {
  CrashExceptionRecordStruct* Exception_Record = nullptr;
  CrashContextStruct* Context_Record = nullptr;
};

// The exception text for a code ("Exception code ?    Unrecognized exception." for one
// not in the table).
const char* Get_Exception_Text(uint32_t code);

// Addresses as the reports print them: upper-case hex, at least 8 digits.
KW_string Format_Address(uint64_t address);

// Debug-help stand-in: on by default. Off gives no stack and no descriptions.
void Set_Debug_Help_Available(bool available);
bool Is_Debug_Help_Available();

// Address mode: module mode (the default) or symbol mode.
void Set_Use_Symbols(bool use);
bool Get_Use_Symbols();

// Reads another process's (or this one's) memory; false when any byte is unreadable.
bool Read_Process_Memory(uint32_t process_id, uint64_t address, void* out, size_t size);

// One module of the current process.
struct CrashModuleStruct {
  uint64_t Base = 0;
  uint64_t Size = 0;
  KW_string Path;
  KW_string Base_Name;
  std::vector<uint8_t> Build_Id;
};

// Rebuilds the module list of the current process (sorted by base).
void Build_Module_List();
// A copy of the module record that holds the address; false when none does.
bool Find_Module(uint64_t address, CrashModuleStruct& out);
// The modules of the current process (built when empty or older than 60 s).
std::vector<CrashModuleStruct> Get_Module_List();
// A fault on a thread while it holds the module list (building or reading it) finds no
// module there: its report describes those addresses as unknown instead of waiting for
// itself.
// Tests: called while the list is being rebuilt, under its lock; null for none.
void Set_Module_List_Build_Hook_For_Test(void (*hook)());

// kind 0: a code address, 1: a data address. The text lives in a per-thread buffer
// until the thread's next call; null when there is nothing to say.
const char* Describe_Address(uint64_t address, int kind, uint32_t process_id);

// A captured call stack.
class StackTraceClass {
 public:
  uint32_t hash = 0;
  uint32_t StackSize = 0;
  std::vector<uint64_t> StackList;
};

// Frames of the current thread (null context), or from a fault's context in the
// current process; at most max_count. For another process's thread that the caller
// traces and has stopped (thread_id given), the frames libdwfl unwinds
// (ChildStackWalk.h); when it finds no caller, the frame-pointer walk.
uint32_t Capture_Context_Stack(uint64_t* frames, uint32_t max_count,
                               const CrashContextStruct* context, uint32_t process_id,
                               uint32_t thread_id = 0);
// The context's instruction pointer, then the return addresses along the chain of
// saved frame pointers from its Rbp, as far as it reads and goes up the stack.
uint32_t Capture_Frame_Pointer_Stack(uint64_t* frames, uint32_t max_count,
                                     const CrashContextStruct& context, uint32_t process_id);
// Fails unless 1 <= StackList.size(), skip <= size and size + skip < 63. The hash is
// the CRC-32 of the captured frames' module offsets.
bool Capture_Stack_Back_Trace(StackTraceClass& trace, uint32_t frames_to_skip);
// "Stack:\n" and one line per frame; returns the frame count.
int32_t Get_Stack_Text(KW_string& text, int32_t frames_to_skip, uint32_t& hash);
// The description of the code two frames above the caller.
const char* Get_Caller_Description();

// Process-wide report buffer of the in-process report (at most 64,511 characters; an
// append that would not fit is dropped whole). A child's report has its own buffer
// under the same rule.
inline constexpr size_t REPORT_BUFFER_LIMIT = 64511;
void Append_Report_Text(const char* text);
// A copy of the buffer's text.
KW_string Get_Report_Text();
void Clear_Report_Text();
uint32_t Get_Last_Crash_Hash();

// The in-process report: writes "_Except.txt" in the data folder and returns the hash.
// It takes nothing from the heap (the crash path runs it): texts are formatted into
// fixed buffers, the module list lives in fixed tables, the file is written with the
// system's calls, and symbol names in symbol mode stay as the loader gives them
// (demangling takes the heap).
uint32_t Write_Exception_Report(const CrashPointersStruct& pointers, uint32_t process_id,
                                uint32_t thread_id);
// The gate of the crash path: reports at depth 1 only; always returns 0.
int32_t Report_Unhandled_Exception(uint32_t code, const CrashPointersStruct& pointers);

// A traced child's report from its frames (the caller walked the child's stack):
// writes "_Except_<pid>.txt" in the data folder and returns the hash, the CRC-32 of the
// whole text.
uint32_t Write_Child_Exception_Report(const CrashPointersStruct& pointers,
                                      const std::vector<uint64_t>& frames,
                                      const std::map<uint64_t, KW_string>& module_map,
                                      const KW_string& program_path, const KW_string& version,
                                      uint32_t process_id);
// The same with the child's thread names (thread id -> name): the report starts with the
// faulting thread's line, "Exception in thread %X - %s" ("Unknown Thread" when it has no
// name), and after the stack lists the other named threads ("Other threads:", then
// "Thread %X - %s" each, by id). Both are left out of the hash, which is that of the
// same report without them; control bytes of a name are written as '?'.
// A report that could not be written whole is removed (none is left half written);
// failure, when given, is then set to its path and why (else emptied), and the caller
// says it; without it, only a name held by something other than a regular file is
// logged. The hash is returned either way.
uint32_t Write_Child_Exception_Report(const CrashPointersStruct& pointers,
                                      const std::vector<uint64_t>& frames,
                                      const std::map<uint64_t, KW_string>& module_map,
                                      const KW_string& program_path, const KW_string& version,
                                      uint32_t process_id, uint32_t thread_id,
                                      const std::map<uint32_t, KW_string>* thread_names,
                                      KW_string* failure = nullptr);

// Made ahead of a crash (MiniDumper::Install): the in-process report's folder (the
// data folder as it is now, renewed by Set_Log_Folder_Override), and the first uses
// that take the heap (the unwinder's loading, the thread-name registry, the module
// list). Until then, and after Forget_Exception_Report_Preparation, "_Except.txt" goes
// to the data folder of the moment, as the child reports always do.
void Prepare_Exception_Report();
void Forget_Exception_Report_Preparation();

// The process-wide report buffer to "_Except.txt" / "_Except_<pid>.txt" in the data
// folder.
bool Write_Exception_File();
bool Write_Process_Exception_File(uint32_t process_id);

// The C++ runtime's demangled form of a symbol name; empty when it cannot be
// demangled (or debug help is off).
void Undecorate_Symbol_Name(KW_string& out, const char* decorated, const char* module_path);

// The short date ("%x") of the given time, or of the local time for null, in the
// current language's locale ("de_DE.UTF-8" for DE-DE, and so on), or "C" when that
// locale is not installed; with_time appends a blank and the time ("%X"). A part the
// system gives no text for adds nothing.
struct SystemTimeStruct;
void Get_Date_Time_String(const SystemTimeStruct* time, KW_string& out, bool with_time);

// The folder the crash reporter writes under (dumps, exception texts, archives): the
// data folder override (Set_Data_Folder).
void Set_Log_Folder_Override(const KW_string& folder);
