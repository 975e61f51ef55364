/*
 * Runs one child process from a launcher thread: it spawns the child, attaches to it or takes a
 * snapshot of a running one, watches it to its end and hands a crash to the installed hook.
 * Thread_Function drives a run: Start_Process picks the mode, the loop takes debug events or
 * polls, and Reset clears the run's state. A fault goes from Handle_Debug_Event through Write_Dump
 * to Handle_Crash, which gathers the facts and publishes the session the hook returns. The owner
 * asks from other threads, so Child_Lock guards the child, the run phase and the last exit, and
 * Session_Lock the crash session.
 */
#include "hearthgate/DebugProcessLauncher.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <signal.h>
#include <sys/ptrace.h>

#include "KWCore/OSHelpers.h"
#include "KWCrash/DumpWriter.h"
#include "KWCrash/ExceptionReport.h"
#include "KWCore/StringConvert.h"
#include "KWCore/StringUtils.h"
#include "KWDebug/LogManager.h"
#include "KWDebug/Logger.h"
#include "hearthgate/LauncherLog.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Threads.h"

namespace {

// Launcher threads load the hooks while another thread may set them. Each use loads the pointer
// once into a local and tests that copy, so a hook cleared in between is not called through null.
std::atomic<ChildCrashHook> Crash_Hook{nullptr};
std::atomic<ReadChildVersionHook> Version_Hook{nullptr};

// The lowest address at which the process maps its own executable; 0 when unknown.
uint64_t Find_Image_Base(uint32_t process_id) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/exe", process_id);
  char image[4096];
  // readlink writes no terminator, so one byte of the buffer is held back for it.
  const ssize_t length = readlink(path, image, sizeof image - 1);
  if (length <= 0) return 0;
  image[length] = '\0';
  std::snprintf(path, sizeof path, "/proc/%u/maps", process_id);
  // wait: none, a procfs file
  FILE* maps = std::fopen(path, "re");
  if (maps == nullptr) return 0;
  uint64_t base = 0;
  // Room for a path of 4096 bytes and 512 more for the address, permission, offset, device and
  // inode fields before it.
  char line[4608];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    // The fields before the path hold no slash, so the first one starts the path; anonymous
    // mappings have none and are skipped.
    const char* slash = std::strchr(line, '/');
    if (slash == nullptr) continue;
    line[std::strcspn(line, "\n")] = '\0';
    if (std::strcmp(slash, image) != 0) continue;
    // Parsing stops at the dash: "7f10a000-7f10c000 r--p" gives 0x7f10a000. The system lists
    // mappings in ascending order, so the first match is the lowest.
    base = std::strtoull(line, nullptr, 16);
    break;
  }
  std::fclose(maps);
  return base;
}

// A pidfd can be opened without any right over the process, and it still opens for a process that
// has ended but has not been reaped. Every failure to open one counts as no process.
bool Process_Exists(uint32_t process_id) {
  const int pidfd = int(syscall(SYS_pidfd_open, pid_t(process_id), 0));
  if (pidfd < 0) return false;
  close(pidfd);
  return true;
}

thread_local uint64_t Last_Pump_Time = 0;
// Tells the first call apart, since a time of 0 alone could look like a recent pump when the clock
// itself is still near 0.
thread_local bool Pumped_Once = false;

}  // namespace

// Returns the hook that was set before, so a caller can put it back.
ChildCrashHook Set_Child_Crash_Hook(ChildCrashHook hook) { return Crash_Hook.exchange(hook); }

ReadChildVersionHook Set_Read_Child_Version_Hook(ReadChildVersionHook hook) {
  return Version_Hook.exchange(hook);
}

// Local time with colons in the clock part, such as 14:07:09. localtime_r fills a struct of the
// caller's, as several launcher threads may come here at once.
KW_string Make_Crash_Time_Text() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d_%H:%M:%S", &local);
  return text;
}

KW_string Make_Child_Dump_Path(const KW_string& data_folder, const KW_string& application_name,
                               const KW_string& crash_time, uint32_t thread_id) {
  // No folder: no dump (an empty folder would put it at the file-system root).
  if (data_folder.empty()) return KW_string();
  // The colons are replaced in a copy, so the caller's time text keeps them. Application "A.exe",
  // a time ending in 14:07:09 and thread 77 give a name that starts with "A.exe_" and ends in
  // "14-07-09_T77.dmp".
  KW_string stamp = crash_time;
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  KW_string file_name;
  String_Printf(file_name, "%s_%s_T%d.dmp", application_name.c_str(), stamp.c_str(),
                int32_t(thread_id));
  // Joined with a backslash; Write_Minidump passes the path through To_System_Path before it opens
  // the file.
  return data_folder + "\\" + file_name;
}

KW_string Get_Crash_Fallback_Folder_Path() {
  const char* temporary = getenv("TMPDIR");
  // A relative TMPDIR is ignored, as the folder would then depend on the working directory. The
  // user id in the name keeps users who share /tmp apart: user 1000 gets /tmp/kw-1000-data.
  const KW_string base = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
  KW_string path;
  String_Printf(path, "%s/kw-%u-data", base.c_str(), unsigned(geteuid()));
  return path;
}

bool Make_Crash_Fallback_Folder(const KW_string& path, KW_string& refusal) {
  refusal.clear();
  // A folder that already exists is no failure here; it goes through the same checks below as a
  // new one. The umask can take bits from 0700 but not add any.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    refusal = path + ": " + strerror(errno);
    return false;
  }
  // Checked on the folder opened, not on its name: a link in its place is refused.
  const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    // A link refused by O_NOFOLLOW or a plain file refused by O_DIRECTORY shows up as one of these
    // two errors. Others, such as a denied permission, keep the system's own text.
    const bool not_folder = errno == ELOOP || errno == ENOTDIR;
    refusal = path + (not_folder ? ": not a folder" : ": " + KW_string(strerror(errno)));
    return false;
  }
  struct stat info {};
  const bool examined = fstat(folder, &info) == 0;
  close(folder);
  if (!examined || !S_ISDIR(info.st_mode)) {
    refusal = path + ": not a folder";
  } else if (info.st_uid != geteuid()) {
    String_Printf(refusal, "%s: owned by user %u, not by this user (%u)", path.c_str(),
                  unsigned(info.st_uid), unsigned(geteuid()));
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // Mode 0755 leaves 055 under the group and other bits and is refused; 0700 leaves 0 and
    // passes.
    String_Printf(refusal, "%s: open to group or others (mode %03o)", path.c_str(),
                  unsigned(info.st_mode & 0777));
  }
  return refusal.empty();
}

namespace {

// Why the per-user data folder could not be made: the first step of its shell folder
// that is missing and cannot be made, or is not a folder.
KW_string Explain_Data_Folder_Failure() {
  // Serves the log text alone: it follows the path again with stat and access and creates nothing,
  // so it can run after the failed attempt without changing the outcome.
  if (!Get_Use_User_Folders()) return "user folders are off";
  KW_string base;
  const char* data_home = getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    KW_string home;
    if (const char* variable = getenv("HOME"); variable != nullptr && variable[0] == '/') {
      home = variable;
    } else {
      passwd entry {};
      passwd* found = nullptr;
      char buffer[4096];
      // wait: row Explain_Data_Folder_Failure
      if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr) {
        // pw_dir points into the local buffer, which ends with this block, so the path is copied
        // out here.
        home = found->pw_dir;
      }
    }
    if (home.empty() || home[0] != '/') return "no home folder is known";
    base = home + "/.local/share";
  }
  // Tests each leading part in turn: "/home/u/.local/share" gives "/home", "/home/u",
  // "/home/u/.local" and then the whole path. The search starts at 1 to pass over the root slash.
  // On the last turn "at" is npos, and the break below must come before the loop adds 1 to it,
  // which would wrap to 0.
  for (size_t at = base.find('/', 1);; at = base.find('/', at + 1)) {
    const KW_string step = base.substr(0, at);
    struct stat info {};
    if (stat(step.c_str(), &info) != 0) {
      if (errno != ENOENT) return step + ": " + strerror(errno);
      const size_t slash = step.rfind('/');
      // For a step directly below the root the slash is at 0 and the substring would be empty, so
      // the parent is given as "/".
      const KW_string parent = slash == 0 ? "/" : step.substr(0, slash);
      if (access(parent.c_str(), W_OK) != 0) return step + " cannot be made: " + strerror(errno);
      return step + " cannot be made";
    }
    if (!S_ISDIR(info.st_mode)) return step + ": not a folder";
    if (at == KW_string::npos) break;
  }
  // Reached when every part of the base exists and is a folder, so the trouble lies further down.
  return "a folder below " + base + " cannot be made";
}

}  // namespace

// Gives the folder for the dump. An empty result means there is none, and Make_Child_Dump_Path
// then returns an empty path. The reason is worked out before the fallback is tried, because both
// log lines below need it.
KW_string Choose_Child_Crash_Folder(const KW_string& application_name) {
  const KW_string data_folder = Get_Data_Folder(nullptr);
  if (!data_folder.empty()) return data_folder;
  const KW_string why = Explain_Data_Folder_Failure();
  const KW_string fallback = Get_Crash_Fallback_Folder_Path();
  KW_string refusal;
  if (!Make_Crash_Fallback_Folder(fallback, refusal)) {
    KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_ERROR,
                  "DebugProcessLauncherClass -- The data folder cannot be made (%s) and neither "
                  "can the fallback folder (%s): no dump of %s is written",
                  why.c_str(), refusal.c_str(), application_name.c_str());
    return KW_string();
  }
  // The data folder of the process from now on, so that the exception report (and
  // what uploads it) finds the same folder as the dump.
  Set_Data_Folder(fallback.c_str());
  KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_ERROR,
                "DebugProcessLauncherClass -- The data folder cannot be made (%s): the report "
                "and dump of %s go to %s",
                why.c_str(), application_name.c_str(), fallback.c_str());
  return fallback;
}

bool Pump_Thread_Messages() {
  const uint64_t now = Get_Milliseconds();
  if (Pumped_Once && now - Last_Pump_Time <= DPL_PUMP_INTERVAL_MS) return false;
  Pumped_Once = true;
  Last_Pump_Time = now;
  return false;
}

// ---------------------------------------------------------------------------------

DebugProcessLauncherClass::DebugProcessLauncherClass() : ThreadClass(DPL_THREAD_NAME, 0, 0, 0) {}

DebugProcessLauncherClass::~DebugProcessLauncherClass() {
  // The body uses this object's members: end it before they go.
  Stop(ThreadClass::EXIT_REPORT_SECONDS);
  // wait: own thread, told to stop above
  Wait_For_Thread_Exit(Get_Thread_Handle(), Get_Thread_Id(), Get_Name());
}

// Changes the bits in one atomic step, so threads that set different flags do not lose each
// other's change. The argument may hold several bits, as in Reset. The cast is needed because the
// complement of a uint8_t is an int.
void DebugProcessLauncherClass::Set_Flag(uint8_t bit, bool on) {
  if (on) {
    Flags.fetch_or(bit, std::memory_order_acq_rel);
  } else {
    Flags.fetch_and(uint8_t(~bit), std::memory_order_acq_rel);
  }
}

// A nonzero id makes Start_Process attach rather than spawn, and it wins over a snapshot id. Zero
// turns this off and leaves Application_Name as it stands.
void DebugProcessLauncherClass::Set_Attach_Process(uint32_t process_id) {
  Attach_Process_Id = process_id;
  if (process_id == 0) return;
  Get_Process_Image_Name(process_id, false, Application_Name);
}

void DebugProcessLauncherClass::Set_Snapshot_Process(uint32_t process_id) {
  Snapshot_Process_Id = process_id;
  if (process_id == 0) return;
  Get_Process_Image_Name(process_id, true, Application_Name);
}

int32_t DebugProcessLauncherClass::Start() {
  // A thread that still runs keeps its run: the base refuses the start.
  if (Is_Thread_Running()) return ThreadClass::Start();
  {
    std::lock_guard<std::mutex> lock(Child_Lock);
    // Set before the thread exists, so that a Terminate_Process right after Start is remembered
    // for the coming child rather than sent to the one from the previous run.
    Run_Phase = RunPhase::STARTING;
    Stop_Asked = false;
  }
  const int32_t started = ThreadClass::Start();
  if (started == 0) {
    std::lock_guard<std::mutex> lock(Child_Lock);
    // Without a thread no Install_Child would follow, and Terminate_Process would go on accepting
    // stops that nobody carries out.
    Run_Phase = RunPhase::IDLE;
  }
  return started;
}

// During the start, true means that the stop is noted, not that a process was ended. Afterwards
// the answer is that of the child itself, and false when there is no child object.
bool DebugProcessLauncherClass::Terminate_Process() {
  std::lock_guard<std::mutex> lock(Child_Lock);
  if (Run_Phase == RunPhase::STARTING) {
    // No child yet (or only the previous run's): Install_Child carries the stop out.
    Stop_Asked = true;
    return true;
  }
  return Child != nullptr && Child->Terminate();
}

// Hands out a copy made under the lock. Reset leaves the status alone, so it can still be read
// after the run; the next Install_Child clears it.
ChildExitStatusStruct DebugProcessLauncherClass::Get_Last_Exit_Status() const {
  std::lock_guard<std::mutex> lock(Child_Lock);
  return Last_Exit;
}

void DebugProcessLauncherClass::Install_Child(std::unique_ptr<ChildProcess> child) {
  std::unique_ptr<ChildProcess> previous;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(Child_Lock);
    previous = std::exchange(Child, std::move(child));
    // Cleared under the same lock as the swap, so an owner does not read the old child's status
    // beside the new child. A null child leaves the phase at STARTING; Reset ends that after the
    // failed start.
    Last_Exit = ChildExitStatusStruct{};
    if (Child != nullptr) {
      Run_Phase = RunPhase::WATCHING;
      // A stop asked while it was being started ends it now; its end reaches the watch
      // loop as any other.
      stopped = Stop_Asked && Child->Terminate();
      Stop_Asked = false;
    }
  }
  if (stopped) {
    KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_INFO,
                  "DebugProcessLauncherClass::Start_Process -- %s: stopped as it started (a "
                  "stop was asked during its start)",
                  Application_Name.c_str());
  }
  // The previous child has ended; its object goes outside the lock.
}

// Called from the exit event of a traced child and from Poll_Child for an untraced one. It must
// run before Reset, which sets the process id printed here to 0.
void DebugProcessLauncherClass::Record_Exit(const ChildExitStatusStruct& status) {
  {
    std::lock_guard<std::mutex> lock(Child_Lock);
    Last_Exit = status;
  }
  if (status.Signaled) {
    KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_INFO,
                  "DebugProcessLauncherClass::Thread_Function -- %s (%u) ended by signal %d",
                  Application_Name.c_str(), Get_Child_Process_Id(), status.Signal);
  } else {
    KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_INFO,
                  "DebugProcessLauncherClass::Thread_Function -- %s (%u) exited with code %d",
                  Application_Name.c_str(), Get_Child_Process_Id(), status.Exit_Code);
  }
}

// ---------------------------------------------------------------------------------
// The thread body.

void DebugProcessLauncherClass::Thread_Function() {
  Start_Failed.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(Session_Lock);
    Kept_Report_Sent = true;  // a new run: no crash upload yet
  }
  if (!Start_Process()) {
    Start_Failed.store(true, std::memory_order_release);
    KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_ERROR,
                  "DebugProcessLauncherClass::Start_Process -- Could not start %s",
                  Application_Name.c_str());
    Reset();
    return;
  }
  Set_Priority(THREAD_PRIORITY_INDEX_TIME_CRITICAL);
  // A snapshot has set the ended flag within Start_Process, so its run skips this loop and goes
  // straight to the drain.
  while (Is_Running() && !Has_Flag(DPL_FLAG_CHILD_ENDED)) {
    Pump_Thread_Messages();
    if (Has_Flag(DPL_FLAG_DEBUG_CHILD)) {
      Run_Debug_Loop_Step();
    } else {
      Poll_Child();
    }
  }
  Drain_Crash_Session();
  Reset();
}

void DebugProcessLauncherClass::Run_Debug_Loop_Step() {
  // Read without Child_Lock: Install_Child, which replaces the object, runs on this same thread,
  // so the pointer holds for the whole step. Other threads reach the child under the lock.
  ChildProcess* child = Child.get();
  if (child == nullptr) {
    Set_Flag(DPL_FLAG_CHILD_ENDED, true);
    return;
  }
  ChildDebugEventStruct event;
  switch (child->Wait_For_Debug_Event(event, DPL_EVENT_WAIT_MS)) {
    case ChildWaitResult::EVENT:
      child->Continue_Debug_Event(Handle_Debug_Event(event));
      return;
    case ChildWaitResult::TIMEOUT:
      return;
    case ChildWaitResult::FAILED:
      // A wait that keeps failing returns at once; without the pause this loop would spin at its
      // raised priority.
      Thread_Sleep(DPL_FAILED_WAIT_PAUSE_MS);
      return;
  }
}

void DebugProcessLauncherClass::Poll_Child() {
  ChildProcess* child = Child.get();
  if (child == nullptr || child->Has_Ended()) {
    // The status is recorded before the flag is set, as the flag ends the loop that calls this.
    if (child != nullptr) Record_Exit(child->Get_Exit_Status());
    Set_Flag(DPL_FLAG_CHILD_ENDED, true);
    return;
  }
  Thread_Sleep(DPL_EVENT_WAIT_MS);
}

// Keeps the thread, and with it the run, alive after the child's end while the session is still
// pending. Crash_Session is read without Session_Lock because Publish_Crash_Session, which swaps
// it, runs on this thread.
void DebugProcessLauncherClass::Drain_Crash_Session() {
  // A stop (the owner destroying this object) ends the drain: the session goes with
  // Reset, which cuts its upload's call short rather than wait for the crash server.
  while (Is_Running() && Crash_Session != nullptr && Crash_Session->Is_Pending()) {
    Pump_Thread_Messages();
    Thread_Sleep(DPL_DRAIN_POLL_MS);
  }
}

bool DebugProcessLauncherClass::Start_Process() {
  if (Attach_Process_Id != 0) {
    auto child = std::make_unique<ChildProcess>();
    if (!child->Attach(Attach_Process_Id)) return false;
    Install_Child(std::move(child));
    // An attached child is traced, so the loop must take its debug events instead of polling.
    Set_Flag(DPL_FLAG_DEBUG_CHILD, true);
    Child_Process_Id.store(Attach_Process_Id, std::memory_order_release);
    Threads.insert(Attach_Process_Id);
    Record_Main_Module(Attach_Process_Id);
    return true;
  }
  if (Snapshot_Process_Id != 0) {
    // The run counts as started even if the process is gone by now; it then ends without a crash.
    Snapshot_Process();
    return true;
  }
  if (Application_Name.empty()) return false;
  ChildStartStruct start;
  start.Application_Name = Application_Name;
  start.Arguments = Arguments;
  start.Working_Directory = Working_Directory;
  start.Traced = Has_Flag(DPL_FLAG_DEBUG_CHILD);
  auto child = std::make_unique<ChildProcess>();
  // The counts are multiplied before they are divided, to keep parts of a second: 5000 counts at
  // 10000000 a second make 5000 * 1000000 / 10000000 = 500 us, where dividing first would give 0.
  const uint64_t spawn_begin = Read_Performance_Counter();
  if (!child->Start(start)) {
    KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_ERROR,
                  "DebugProcessLauncherClass::Start_Process -- %s: %s", Application_Name.c_str(),
                  std::strerror(child->Get_Start_Error()));
    // Drops the previous run's child and its exit status, so that neither is taken for a result of
    // this failed start.
    Install_Child(nullptr);
    return false;
  }
  const uint32_t process_id = child->Get_Process_Id();
  // The spawn's own time (and the trace's) goes with the start, to tell a slow
  // child start-up from a slow spawn.
  const uint64_t spawn_us = (Read_Performance_Counter() - spawn_begin) * 1000000u /
                            Read_Performance_Frequency();
  KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_INFO,
                "DebugProcessLauncherClass::Start_Process -- %s (%u) started in %" PRIu64 " us",
                Application_Name.c_str(), process_id, spawn_us);
  Install_Child(std::move(child));
  // On Linux the main thread's id equals the process id, so the set starts with the main thread.
  Threads.insert(process_id);
  Child_Process_Id.store(process_id, std::memory_order_release);
  // An untraced child sends no creation event, so its version is read here; a traced one has it
  // read when that event arrives.
  if (!start.Traced) Read_Child_Version();
  return true;
}

// The return value is the answer Run_Debug_Loop_Step gives to Continue_Debug_Event. The child's
// stop is not answered before this returns, so a crash is handled in full while the faulting
// thread is still held.
uint32_t DebugProcessLauncherClass::Handle_Debug_Event(const ChildDebugEventStruct& event) {
  Current_Event = event;
  switch (event.Event_Code) {
    case EXCEPTION_DEBUG_EVENT:
      return Write_Dump(event);
    case CREATE_THREAD_DEBUG_EVENT:
      Threads.insert(event.Thread_Id);
      return DBG_CONTINUE;
    case CREATE_PROCESS_DEBUG_EVENT: {
      const uint32_t child_id = Get_Child_Process_Id();
      // Once the child's id is known, a creation event of another process leaves the id, the main
      // module and the version alone.
      if (child_id == 0 || child_id == event.Process_Id) {
        Child_Process_Id.store(event.Process_Id, std::memory_order_release);
        Threads.insert(event.Thread_Id);
        Record_Main_Module(event.Process_Id);
        // No initial breakpoint exists here: the version is read at creation.
        Read_Child_Version();
      }
      return DBG_CONTINUE;
    }
    case EXIT_THREAD_DEBUG_EVENT:
      Threads.erase(event.Thread_Id);
      // The system may give the id to a later thread, which must not inherit this name.
      Thread_Names.erase(event.Thread_Id);
      return DBG_CONTINUE;
    case EXIT_PROCESS_DEBUG_EVENT:
      // The exit of another process does not end the watch.
      if (event.Process_Id == Get_Child_Process_Id()) {
        Record_Exit(event.Exit);
        Set_Flag(DPL_FLAG_CHILD_ENDED, true);
      }
      return DBG_CONTINUE;
    default:
      return DBG_CONTINUE;
  }
}

uint32_t DebugProcessLauncherClass::Write_Dump(const ChildDebugEventStruct& event) {
  if (event.Exception_Code == THREAD_NAME_EXCEPTION_CODE) {
    Store_Thread_Name(event);
    return DBG_CONTINUE;
  }
  // A fault the child handles itself runs its handler.
  if (event.First_Chance) return DBG_EXCEPTION_NOT_HANDLED;
  // The answer kills the child (SIGKILL through its pidfd), or delivers the signal,
  // whose default action ends it.
  const uint32_t answer = Release_Crashed_Child ? DBG_EXCEPTION_NOT_HANDLED : DBG_TERMINATE_PROCESS;
  // One crash of a process, one branch: threads that faulted with the first had their
  // stops queued behind its answer. They end with the process; a branch of their own
  // would report and dump a dying process over the first one's files.
  if (Crashed_Process_Id == event.Process_Id) {
    KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_INFO,
                  "DebugProcessLauncherClass::Write_Dump -- %s (%u): fault (signal %d) in thread "
                  "%u after its crash; it ends with the process",
                  Application_Name.c_str(), event.Process_Id, event.Signal, event.Thread_Id);
    return answer;
  }
  // Noted before the crash is handled, so later faults of this process take the branch above.
  // Reset clears it, since a later run may meet the same process id again.
  Crashed_Process_Id = event.Process_Id;
  Handle_Crash(event, false);
  return answer;
}

void DebugProcessLauncherClass::Handle_Crash(const ChildDebugEventStruct& event, bool snapshot) {
  Crash_Count.fetch_add(1, std::memory_order_acq_rel);
  Fault_Address = event.Exception_Address;
  // Must come before the hook gets its copy of the names, and while the child still exists, as
  // they are read from the live process.
  Read_Thread_Names(event.Process_Id);
  // Taken once, so that the dump's name and the hook's crash data carry the same time.
  Crash_Time = Make_Crash_Time_Text();
  Dump_Path = Make_Child_Dump_Path(Choose_Child_Crash_Folder(Application_Name), Application_Name,
                                   Crash_Time, event.Thread_Id);
  KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_ERROR,
                "DebugProcessLauncherClass::Write_Dump -- %s (%u) %s: exception 0x%08X "
                "(signal %d) in thread %u at 0x%016" PRIx64 ", dump %s",
                Application_Name.c_str(), event.Process_Id, snapshot ? "snapshot" : "crashed",
                event.Exception_Code, event.Signal, event.Thread_Id, event.Exception_Address,
                Dump_Path.c_str());
  const ChildCrashHook hook = Crash_Hook.load();
  // Without a hook the crash is still counted and logged, and no session is published.
  if (hook == nullptr) {
    KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_WARN,
                  "DebugProcessLauncherClass::Write_Dump -- Crash handling is not connected: "
                  "no exception report, dump, status window or upload for %s",
                  Application_Name.c_str());
  } else {
    ChildCrashStruct crash;
    crash.Application_Name = Application_Name;
    crash.Child_Version = Child_Version;
    crash.Crash_Time = Crash_Time;
    crash.Dump_Path = Dump_Path;
    crash.Process_Id = event.Process_Id;
    crash.Thread_Id = event.Thread_Id;
    crash.Exception_Code = event.Exception_Code;
    crash.Signal = event.Signal;
    crash.Exception_Address = event.Exception_Address;
    crash.Fault_Address = event.Fault_Address;
    crash.Dump_Type = Dump_Type;
    crash.Flags = Get_Flags();
    crash.Snapshot = snapshot;
    crash.Module_Names = Module_Names;
    crash.Thread_Names = Thread_Names;
    // The hook runs to its end before Publish_Crash_Session takes Session_Lock, so the owner's
    // questions are not held up while the hook works.
    Publish_Crash_Session(hook(*this, crash));
  }
  Pump_Thread_Messages();
}

void DebugProcessLauncherClass::Snapshot_Process() {
  // Set first, so that each early return below also ends the run.
  Set_Flag(DPL_FLAG_CHILD_ENDED, true);
  if (!Process_Exists(Snapshot_Process_Id)) return;
  Child_Process_Id.store(Snapshot_Process_Id, std::memory_order_release);
  Read_Child_Version();
  const uint32_t main_thread = Get_Main_Thread_Id(Snapshot_Process_Id);
  if (main_thread == 0) return;
  // A snapshot has no fault, so an exception event is made up for the main thread. It goes
  // straight to Handle_Crash and not through Write_Dump, because there is no stopped child waiting
  // for an answer.
  ChildDebugEventStruct event;
  event.Event_Code = EXCEPTION_DEBUG_EVENT;
  event.Exception_Code = DPL_SNAPSHOT_EXCEPTION_CODE;
  event.First_Chance = false;
  event.Process_Id = Snapshot_Process_Id;
  event.Thread_Id = main_thread;
  Current_Event = event;
  Threads.insert(main_thread);
  Record_Main_Module(Snapshot_Process_Id);
  Handle_Crash(event, true);
}

void DebugProcessLauncherClass::Read_Child_Version() {
  const ReadChildVersionHook hook = Version_Hook.load();
  if (hook == nullptr) {
    // Shared by all launchers of the process, so the line is logged once however many children
    // start.
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
      KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_INFO,
                    "DebugProcessLauncherClass::Read_Child_Version -- Version reading is not "
                    "connected: child versions stay empty");
    }
    return;
  }
  // Read into a local, so a hook that fails leaves Child_Version as it was.
  KW_string version;
  if (hook(Get_Child_Process_Id(), Application_Name, version)) Child_Version = version;
}

void DebugProcessLauncherClass::Record_Main_Module(uint32_t process_id) {
  KW_wstring name;
  UTF8_To_Wide(name, Application_Name);
  // Keyed by base address, so recording the same module again replaces its entry. A base that
  // could not be found is stored under 0.
  Module_Names[Find_Image_Base(process_id)] = name;
}

namespace {

// Whether the thread is one of the process's now (its task folder exists).
bool Is_Thread_Of(uint32_t process_id, uint32_t thread_id) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/task/%u", process_id, thread_id);
  return access(path, F_OK) == 0;
}

}  // namespace

void DebugProcessLauncherClass::Store_Thread_Name(const ChildDebugEventStruct& event) {
  // The record holds its type in parameter 0, the name's address within the child in 1 and the
  // thread's id in 2; one of another shape is ignored.
  if (event.Parameter_Count != THREAD_NAME_PARAMETER_COUNT ||
      event.Parameters[0] != THREAD_NAME_RECORD_TYPE) {
    return;
  }
  const uint32_t given = uint32_t(event.Parameters[2]);
  const uint32_t thread_id = given == THREAD_NAME_CALLING_THREAD ? event.Thread_Id : given;
  // A name is kept only for a live thread of the child, and so dropped at its exit: the
  // map holds at most one name per thread the child runs, whatever ids its records name.
  if (!Is_Thread_Of(event.Process_Id, thread_id)) return;
  char name[DPL_THREAD_NAME_BYTES];
  Read_Child_Memory(event.Process_Id, event.Parameters[1], name, sizeof name);
  // strnlen bounds the name by the buffer, so text without a terminator is cut at
  // DPL_THREAD_NAME_BYTES.
  Thread_Names[thread_id] = KW_string(name, strnlen(name, sizeof name));
}

void DebugProcessLauncherClass::Read_Thread_Names(uint32_t process_id) {
  constexpr size_t SYSTEM_NAME_BYTES = 15;
  for (uint32_t thread_id : Threads) {
    const KW_string system_name = Read_Child_Thread_Name(process_id, thread_id);
    if (system_name.empty()) continue;  // unreadable: what the child said stays
    KW_string& name = Thread_Names[thread_id];
    // The system keeps 15 bytes of a name. If the child said "DemoOverflowThread" and the system
    // says "DemoOverflowThr", the first 15 bytes agree and the longer name stays. If they differ,
    // the thread was renamed or has no stored name yet, and the system's text is taken.
    if (name.compare(0, SYSTEM_NAME_BYTES, system_name) != 0) name = system_name;
  }
}

void DebugProcessLauncherClass::Publish_Crash_Session(
    std::unique_ptr<ChildCrashSessionClass> session) {
  {
    std::lock_guard<std::mutex> lock(Session_Lock);
    // Keeps the outgoing session's answer, so Is_Crash_Report_Sent still knows the outcome after
    // Reset has dropped the session.
    if (Crash_Session != nullptr) Kept_Report_Sent = Crash_Session->Is_Crash_Report_Sent();
    std::swap(Crash_Session, session);
  }
  // The previous session (its upload thread, its window) ends outside the lock, so the
  // owner's questions never wait for it.
}

bool DebugProcessLauncherClass::Is_Crash_Upload_Running() const {
  std::lock_guard<std::mutex> lock(Session_Lock);
  return Crash_Session != nullptr && Crash_Session->Is_Crash_Upload_Running();
}

bool DebugProcessLauncherClass::Has_Crash_Session() const {
  std::lock_guard<std::mutex> lock(Session_Lock);
  return Crash_Session != nullptr;
}

bool DebugProcessLauncherClass::Is_Crash_Report_Sent() const {
  std::lock_guard<std::mutex> lock(Session_Lock);
  // Without a session this is the answer of the last one dropped in this run, or true when nothing
  // has crashed, as Thread_Function sets it at the start.
  return Crash_Session != nullptr ? Crash_Session->Is_Crash_Report_Sent() : Kept_Report_Sent;
}

void DebugProcessLauncherClass::Reset() {
  // The session goes first, so its upload has ended before the rest of the run is cleared. The
  // child object, its exit status, the crash count and the dump path are kept for the owner to
  // read afterwards.
  Publish_Crash_Session(nullptr);
  {
    // The run is over: a stop asked from now on finds the ended child (nothing to do).
    std::lock_guard<std::mutex> lock(Child_Lock);
    Run_Phase = RunPhase::IDLE;
    Stop_Asked = false;
  }
  Crashed_Process_Id = 0;
  Set_Flag(DPL_FLAG_CHILD_ENDED | DPL_FLAG_OWNER_PROCESS_INFO | DPL_FLAG_OWNER_STARTUP_INFO, false);
  Child_Process_Id.store(0, std::memory_order_release);
  Module_Names.clear();
  Thread_Names.clear();
  Threads.clear();
  Current_Event.Thread_Id = 0;
}

bool DebugProcessLauncherClass::Write_Minidump(const CrashPointersStruct& pointers,
                                               uint32_t process_id, uint32_t thread_id,
                                               const KW_string& file, KW_string* error) const {
  DumpRequestStruct request;
  request.Process_Id = pid_t(process_id);
  request.Dump_Type = Child_Dump_Type(Dump_Type);
  request.Fault_Thread_Id = pid_t(thread_id);
  siginfo_t info{};
  // Works when the calling thread is the tracer and the faulting thread is stopped. A snapshot is
  // not traced, so the call fails and the exception record, if there is one, supplies the values.
  if (ptrace(PTRACE_GETSIGINFO, pid_t(thread_id), nullptr, &info) == 0 && info.si_signo != 0) {
    request.Signal_Number = info.si_signo;
    request.Signal_Code = info.si_code;
    request.Fault_Address = reinterpret_cast<uint64_t>(info.si_addr);
  } else if (pointers.Exception_Record != nullptr) {
    const CrashExceptionRecordStruct& record = *pointers.Exception_Record;
    request.Signal_Number = record.Signal;
    request.Signal_Code = record.Signal_Code;
    // With two or more parameters the second is the address accessed; otherwise the exception's
    // own address stands in for it.
    request.Fault_Address = record.Parameter_Count >= 2 ? record.Parameters[1] : record.Address;
  }
  std::string reason;
  const bool written = Write_Process_Minidump(To_System_Path(file.c_str()).c_str(), request, &reason);
  // On failure the text is made non-empty even when the writer gave no reason; on success it is
  // cleared.
  if (error != nullptr) *error = written ? KW_string() : KW_string(reason.empty() ? "no reason given" : reason);
  return written;
}
