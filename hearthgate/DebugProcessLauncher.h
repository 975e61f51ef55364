// DebugProcessLauncherClass: the thread that starts and watches one child process.
//
// The owner sets the application name, arguments and options, then calls Start
// (ThreadClass). The thread body starts the child (launch mode), traces a running
// process (attach mode) or takes a crash snapshot of one (snapshot mode), and watches
// it until it ends:
//   - with the debug flag (0x80) the child is traced through the platform's child
//     layer (platform/ChildProcess.h) and its debug events are answered every 100 ms;
//     a fault signal the child handles itself is first chance and passed on, one with
//     the default action is a crash: the crash branch computes the dump path, hands the
//     crash to the crash hook (below) and kills the child. A crash is one process's:
//     threads that fault with the first (their stops queued behind its answer) run no
//     branch of their own, they end with the process;
//   - without it the child's end is polled every 100 ms.
// Then the body resets the per-run state; Is_Finished becomes true and the owner may
// Start the object again.
//
// Linux facts that shape this class (the design targets another system):
//   - There is no initial breakpoint and no DLL-load event. The child's version is read
//     on the process-created event; the module map holds the main image only.
//   - Thread names: a traced child hands each full thread name over in a thread-naming
//     record (platform/Threads.h), stored by thread id until the thread exits. When a
//     crash is handled the system's name of each thread (its first 15 bytes) is read
//     too: a stored name that begins with it is kept, else (the thread was renamed
//     without a record, or none came) the system's name is taken.
//   - Threads are ids: there are no thread handles to keep or suspend. The crash hook
//     is where the other threads are stopped while a dump is written.
//   - Attach mode traces a running process (ptrace seize of each of its threads).
//     Snapshot mode checks that the process exists and hands a "snapshot" crash of its
//     main thread to the crash hook without tracing, stopping or killing it.
//   - The inherit-handles flag and the creation flags are kept for the owner but change
//     nothing here: descriptors follow close-on-exec, and there are no windows.
//   - A child is killed with SIGKILL through the pidfd of its ChildProcess object, which
//     this object keeps (under Child_Lock) until the next start or its destruction, so a
//     kill after the child has ended finds no process instead of a reused id.
//   - A stop asked from Start on, before the child exists (a traced start takes tens of
//     milliseconds), is kept for the run: the child is killed as soon as it is installed,
//     or the start fails; either way the run ends.
//
// Crash handling hooks. The exception report, the minidump, the crash status window and the
// crash upload are not built here: the crash branch calls the child-crash hook, which
// returns a session object that the thread drains (Is_Pending) before it finishes; the
// child's version is read through the version hook. While a hook is not connected the
// branch says so in the log and goes on: the dump path is computed, the child is killed,
// nothing is written.
//
// Ownership: the object owns its ChildProcess and crash session. The owner destroys the
// object only after its thread has finished (the destructor stops a thread that still
// runs, which kills a traced child). A stop ends the drain of the crash session: the
// session goes at once, its upload's HTTP call cut short (the crash ends as after a
// failed contact) and its status window closed, so the destructor never waits for the
// crash server or the user.
// Thread safety: the setters are for the owner before Start. Is_Finished,
// Get_Child_Process_Id, Terminate_Process, Is_Crash_Upload_Running, Has_Crash_Session and
// Is_Crash_Report_Sent may be called from the owner's thread while the body runs; the
// crash session they read is published and taken down under Session_Lock. Everything
// else belongs to the object's own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "KWCore/Thread.h"
#include "platform/ChildProcess.h"
#include "platform/Types.h"

class DebugProcessLauncherClass;
struct CrashPointersStruct;

// Option and state bits of DebugProcessLauncherClass's flags byte.
inline constexpr uint8_t DPL_FLAG_COLLECT_CRASH_UPLOAD = 0x01;
inline constexpr uint8_t DPL_FLAG_SHOW_CRASH_WINDOW = 0x02;
inline constexpr uint8_t DPL_FLAG_WAIT_FOR_CRASH_WINDOW = 0x04;
inline constexpr uint8_t DPL_FLAG_CHILD_ENDED = 0x08;
inline constexpr uint8_t DPL_FLAG_OWNER_PROCESS_INFO = 0x10;
inline constexpr uint8_t DPL_FLAG_OWNER_STARTUP_INFO = 0x20;
inline constexpr uint8_t DPL_FLAG_INHERIT_HANDLES = 0x40;
inline constexpr uint8_t DPL_FLAG_DEBUG_CHILD = 0x80;
inline constexpr uint8_t DPL_DEFAULT_FLAGS = 0x83;

inline constexpr char DPL_THREAD_NAME[] = "DebugProcessLauncherClass";
// Bytes read from the child at a thread-naming record's name; the name ends at the
// first NUL, or there.
inline constexpr size_t DPL_THREAD_NAME_BYTES = 4096;
// Wait for one debug event, and the poll period without the debugger.
inline constexpr uint32_t DPL_EVENT_WAIT_MS = 100;
// Pause after a failed debug-event wait.
inline constexpr uint32_t DPL_FAILED_WAIT_PAUSE_MS = 1000;
// The drain's poll period.
inline constexpr uint32_t DPL_DRAIN_POLL_MS = 100;
// Pump_Thread_Messages runs at most once per this many milliseconds per thread.
inline constexpr uint64_t DPL_PUMP_INTERVAL_MS = 10;
// The exception code of a snapshot (not a fault of the process).
inline constexpr uint32_t DPL_SNAPSHOT_EXCEPTION_CODE = 0x80000004;
// Dump types (crash handling maps them to dump kinds).
inline constexpr int32_t DPL_DUMP_MINI = 0;
inline constexpr int32_t DPL_DUMP_FULL = 1;
inline constexpr int32_t DPL_DUMP_MAX = 2;
// Status lines of the crash status window, in the order the crash branch adds them.
inline constexpr char DPL_STATUS_CREATING_REPORT[] = "Creating crash report...\r\n";
inline constexpr char DPL_STATUS_SAVING_REPORT[] = "Saving crash report...\r\n";
inline constexpr char DPL_STATUS_WRITING_DUMP[] = "Writing dump file...\r\n";

// What the crash branch knows of one crash.
struct ChildCrashStruct {
  KW_string Application_Name;
  KW_string Child_Version;
  // "%Y-%m-%d_%H:%M:%S", local time.
  KW_string Crash_Time;
  // The data folder + "\" + "<application>_<stamp>_T<thread>.dmp" (system path text).
  KW_string Dump_Path;
  uint32_t Process_Id = 0;
  uint32_t Thread_Id = 0;
  uint32_t Exception_Code = 0;
  int32_t Signal = 0;
  uint64_t Exception_Address = 0;
  uint64_t Fault_Address = 0;
  int32_t Dump_Type = DPL_DUMP_FULL;
  uint8_t Flags = DPL_DEFAULT_FLAGS;
  bool Snapshot = false;
  // Copies of the launcher's maps when the crash was seen.
  std::map<uint64_t, KW_wstring> Module_Names;
  std::map<uint32_t, KW_string> Thread_Names;
};

// The state of one handled crash (status window, crash upload) that outlives the
// crash branch. The launcher thread polls Is_Pending until it is false (or the thread is
// asked to stop), then destroys it; destroying it ends what is still pending without
// waiting on anything outside the process.
class ChildCrashSessionClass {
 public:
  virtual ~ChildCrashSessionClass() = default;
  // True while the thread must keep waiting (an upload runs, or, with
  // DPL_FLAG_WAIT_FOR_CRASH_WINDOW, the status window is still open).
  virtual bool Is_Pending() = 0;
  // The crash upload: it exists and has not finished; whether its report went out
  // (true when the crash made no upload). Called on the owner's thread while the
  // session lives, so an implementation reads only state that is safe to share.
  virtual bool Is_Crash_Upload_Running() const { return false; }
  virtual bool Is_Crash_Report_Sent() const { return true; }
};

// Writes the exception report and the dump, shows the status window and starts the
// upload for a crash; the child is still alive (the launcher kills it afterwards unless
// it is a snapshot). Returns the session to drain, or null. Runs on the launcher thread.
using ChildCrashHook = std::unique_ptr<ChildCrashSessionClass> (*)(
    DebugProcessLauncherClass& launcher, const ChildCrashStruct& crash);
// The version text ("%d.%d.%d") of the running child's image; false when none is known.
using ReadChildVersionHook = bool (*)(uint32_t process_id, const KW_string& application_name,
                                      KW_string& version);

// Process-wide, swapped atomically; each setter returns the previous hook (null: none).
ChildCrashHook Set_Child_Crash_Hook(ChildCrashHook hook);
ReadChildVersionHook Set_Read_Child_Version_Hook(ReadChildVersionHook hook);

// "%s_%s_T%d.dmp" of application name, stamp and thread id, behind the data folder and
// "\". The stamp is crash_time with every ':' turned into '-'. Empty (no dump) for an
// empty folder, which would otherwise put the dump at the file-system root.
KW_string Make_Child_Dump_Path(const KW_string& data_folder, const KW_string& application_name,
                               const KW_string& crash_time, uint32_t thread_id);
// The folder for a crashed child's report and dump: the data folder, or, when that
// cannot be made, the per-user fallback folder (made 0700, refused when it is not a
// folder of this user closed to group and others), which then becomes the process's
// data folder (Set_Data_Folder) so that the report lands beside the dump. Logs why and
// where; empty (no dump) when the fallback is refused too.
KW_string Choose_Child_Crash_Folder(const KW_string& application_name);
// "$TMPDIR/kw-<uid>-data" ("/tmp" without an absolute TMPDIR), beside the runtime
// folder's own fallback "/tmp/kw-<uid>".
KW_string Get_Crash_Fallback_Folder_Path();
// Creates the folder (0700) when missing and checks it as the runtime folder is checked:
// a folder (not a link), owned by this user, closed to group and others. False with the
// reason otherwise.
bool Make_Crash_Fallback_Folder(const KW_string& path, KW_string& refusal);
// Local time now as "%Y-%m-%d_%H:%M:%S".
KW_string Make_Crash_Time_Text();

// At most once per DPL_PUMP_INTERVAL_MS per thread: there is no window-message queue
// on this platform, so a pump only records its time; returns whether a quit request was
// taken, which never happens here (false).
bool Pump_Thread_Messages();

class DebugProcessLauncherClass : public ThreadClass {
 public:
  DebugProcessLauncherClass();
  ~DebugProcessLauncherClass() override;

  void Set_Application_Name(const KW_string& name) { Application_Name = name; }
  void Set_Arguments(const KW_string& arguments) { Arguments = arguments; }
  void Set_Wait_For_Crash_Window(bool wait) { Set_Flag(DPL_FLAG_WAIT_FOR_CRASH_WINDOW, wait); }
  void Set_Inherit_Handles(bool inherit) { Set_Flag(DPL_FLAG_INHERIT_HANDLES, inherit); }
  void Set_Debug_Child(bool debug) { Set_Flag(DPL_FLAG_DEBUG_CHILD, debug); }
  void Set_Collect_Crash_Upload(bool collect) { Set_Flag(DPL_FLAG_COLLECT_CRASH_UPLOAD, collect); }
  // After the crash branch the fault is passed on instead of the child being killed, so
  // the child ends by its own signal (the crash collector's way with a crashed program).
  void Set_Release_Crashed_Child(bool release) { Release_Crashed_Child = release; }
  void Set_Creation_Flags(uint32_t flags) { Creation_Flags = flags; }
  void Set_Dump_Type(int32_t dump_type) { Dump_Type = dump_type; }
  // Non-zero: trace this running process; the application name becomes its image name.
  void Set_Attach_Process(uint32_t process_id);
  // Non-zero: snapshot this running process; the application name becomes its image name.
  void Set_Snapshot_Process(uint32_t process_id);

  // ThreadClass::Start, with the run opened for stops first: a Terminate_Process from
  // here on reaches this run's child, however early it comes.
  int32_t Start();

  // 0 until the child exists, and again after the run.
  uint32_t Get_Child_Process_Id() const { return Child_Process_Id.load(std::memory_order_acquire); }
  // SIGKILL to the child through its pidfd; false when there is no child or it has
  // already ended. While the run's child is being started the stop is kept and carried
  // out once the child exists (true). Any thread.
  bool Terminate_Process();
  // True when starting the child failed in the last run.
  bool Has_Start_Failed() const { return Start_Failed.load(std::memory_order_acquire); }
  // The last run's end of the child; Ended is false when none was seen.
  ChildExitStatusStruct Get_Last_Exit_Status() const;
  // Crashes the last runs handled (second-chance faults and snapshots).
  uint32_t Get_Crash_Count() const { return Crash_Count.load(std::memory_order_acquire); }
  // A crash upload of this run exists and has not finished.
  bool Is_Crash_Upload_Running() const;
  // This run's crash session exists: the thread has handled a crash and, once the child
  // has ended, still drains that session (its upload, its status window) before it
  // returns.
  bool Has_Crash_Session() const;
  // The crash upload's report-sent flag; true when there is no crash upload. The answer
  // of the last run's upload is kept when the thread resets, until the next run starts,
  // so an owner that sees the thread finished can still tell whether the report went out.
  bool Is_Crash_Report_Sent() const;

  const KW_string& Get_Application_Name() const { return Application_Name; }
  const KW_string& Get_Arguments() const { return Arguments; }
  // The child's own command text: application name, a blank, the arguments.
  KW_string Get_Command_Line() const { return Application_Name + " " + Arguments; }
  const KW_string& Get_Dump_Path() const { return Dump_Path; }
  // Writes the minidump of the crashed child, stopped under this thread's ptrace, to
  // file (a "\\"-separated path is taken), of the type the dump type chooses. The signal
  // details come from the stopped thread, else from the pointers. False on failure (no
  // file is left then), with why in *error when given; the caller reports it.
  bool Write_Minidump(const CrashPointersStruct& pointers, uint32_t process_id,
                      uint32_t thread_id, const KW_string& file,
                      KW_string* error = nullptr) const;
  const KW_string& Get_Crash_Time() const { return Crash_Time; }
  const KW_string& Get_Child_Version() const { return Child_Version; }
  uint8_t Get_Flags() const { return Flags.load(std::memory_order_acquire); }
  uint32_t Get_Creation_Flags() const { return Creation_Flags; }
  int32_t Get_Dump_Type() const { return Dump_Type; }
  uint32_t Get_Attach_Process_Id() const { return Attach_Process_Id; }
  uint32_t Get_Snapshot_Process_Id() const { return Snapshot_Process_Id; }

  // Working directory of the child; empty: the launcher's own.
  KW_string Working_Directory;

 protected:
  void Thread_Function() override;

  bool Start_Process();
  // The continue status for one debug event.
  uint32_t Handle_Debug_Event(const ChildDebugEventStruct& event);
  // The exception event's continue status: first chance passes the fault on, second
  // chance runs the crash branch.
  uint32_t Write_Dump(const ChildDebugEventStruct& event);
  void Snapshot_Process();
  void Read_Child_Version();
  // Clears the per-run state (the ChildProcess stays until the next start).
  void Reset();

 private:
  void Set_Flag(uint8_t bit, bool on);
  bool Has_Flag(uint8_t bit) const { return (Get_Flags() & bit) != 0; }
  void Poll_Child();
  void Run_Debug_Loop_Step();
  void Drain_Crash_Session();
  void Record_Exit(const ChildExitStatusStruct& status);
  void Record_Main_Module(uint32_t process_id);
  // The thread-naming record of the event: stores the name it points at.
  void Store_Thread_Name(const ChildDebugEventStruct& event);
  void Read_Thread_Names(uint32_t process_id);
  // The crash branch for the event (also a snapshot's): dump path, log, crash hook. It
  // does not end the child: Write_Dump's answer does.
  void Handle_Crash(const ChildDebugEventStruct& event, bool snapshot);
  // Replaces the child object under Child_Lock.
  void Install_Child(std::unique_ptr<ChildProcess> child);
  // Swaps the crash session under Session_Lock; the previous one is destroyed outside it.
  void Publish_Crash_Session(std::unique_ptr<ChildCrashSessionClass> session);

  KW_string Crash_Time;
  KW_string Dump_Path;
  KW_string Application_Name;
  KW_string Arguments;
  KW_string Child_Version;
  std::map<uint64_t, KW_wstring> Module_Names;
  std::map<uint32_t, KW_string> Thread_Names;
  std::set<uint32_t> Threads;
  ChildDebugEventStruct Current_Event;
  // Written by this object's thread only, under Session_Lock; read under it by the owner.
  mutable std::mutex Session_Lock;
  std::unique_ptr<ChildCrashSessionClass> Crash_Session;
  // The report-sent answer of the last session taken down (true: none, or it went out).
  bool Kept_Report_Sent = true;
  uint32_t Attach_Process_Id = 0;
  uint32_t Snapshot_Process_Id = 0;
  std::atomic<uint32_t> Child_Process_Id{0};
  uint32_t Creation_Flags = 0;
  // The faulting thread's instruction pointer at the last crash (full width here).
  uint64_t Fault_Address = 0;
  int32_t Dump_Type = DPL_DUMP_FULL;
  bool Release_Crashed_Child = false;
  std::atomic<bool> Start_Failed{false};
  std::atomic<uint8_t> Flags{DPL_DEFAULT_FLAGS};
  std::atomic<uint32_t> Crash_Count{0};

  // The process whose crash branch has run in this run (0: none yet). This thread's.
  uint32_t Crashed_Process_Id = 0;

  // Where the run is, for Terminate_Process: not in a run (or its child is gone with
  // it), starting (Start called, no child installed yet), watching its child.
  enum class RunPhase { IDLE, STARTING, WATCHING };

  mutable std::mutex Child_Lock;
  std::unique_ptr<ChildProcess> Child;
  ChildExitStatusStruct Last_Exit;
  // Under Child_Lock: the phase, and a stop asked while starting.
  RunPhase Run_Phase = RunPhase::IDLE;
  bool Stop_Asked = false;
};
