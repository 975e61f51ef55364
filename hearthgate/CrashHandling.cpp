/*
 * Turns the crash of a debugged child process into an exception report, a minidump and, when its
 * flags ask for it, an upload. The install step at the end registers the crash and version hooks.
 * The crash handler then reads registers, stack and module map from the child through ptrace and
 * /proc, so the child must still exist and be stopped while it runs. Results gather in one session
 * object, which is handed back to the caller with its window and upload.
 */
#include "hearthgate/CrashHandling.h"

#include <sys/ptrace.h>
#include <sys/user.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "KWCore/OSHelpers.h"
#include "KWCrash/CrashStatusWindow.h"
#include "KWCrash/CrashUpload.h"
#include "KWCrash/DumpZip.h"
#include "KWCrash/ExceptionReport.h"
#include "KWCrash/MiniDumper.h"
#include "hearthgate/HearthgateCrashSession.h"
#include "hearthgate/LauncherLog.h"
#include "hearthgate/UserSettings.h"
#include "platform/SystemInfo.h"

namespace {

// PTRACE_GETREGS works only on a stopped thread traced by the calling thread. On failure the
// result is false and out is left untouched, so the caller can still fill in what it knows.
bool Read_Registers(uint32_t thread_id, CrashContextStruct& out) {
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, pid_t(thread_id), nullptr, &regs) != 0) return false;
  out.Rip = regs.rip;
  out.Rsp = regs.rsp;
  out.Rbp = regs.rbp;
  out.Rax = regs.rax;
  out.Rbx = regs.rbx;
  out.Rcx = regs.rcx;
  out.Rdx = regs.rdx;
  out.Rsi = regs.rsi;
  out.Rdi = regs.rdi;
  out.R8 = regs.r8;
  out.R9 = regs.r9;
  out.R10 = regs.r10;
  out.R11 = regs.r11;
  out.R12 = regs.r12;
  out.R13 = regs.r13;
  out.R14 = regs.r14;
  out.R15 = regs.r15;
  out.EFlags = regs.eflags;
  out.Cs = uint16_t(regs.cs);
  out.Ss = uint16_t(regs.ss);
  out.Ds = uint16_t(regs.ds);
  out.Es = uint16_t(regs.es);
  out.Fs = uint16_t(regs.fs);
  out.Gs = uint16_t(regs.gs);
  return true;
}

// Never returns an empty text: the stored name wins and is passed on uncut, then the computer or
// user name cut to 127 characters, then a fixed word.
KW_string User_Part(const KW_string& stored, bool computer) {
  if (!stored.empty()) return stored;
  KW_string name;
  if ((computer ? Get_Computer_Name(name) : Get_User_Name(name)) && !name.empty()) {
    return name.substr(0, 127);
  }
  return "unknown";
}

// dump_path: the dump written, empty when none was.
void Collect_Crash_Upload_Info(HearthgateCrashSessionClass& session, const ChildCrashStruct& crash,
                               uint32_t crash_hash, const KW_string& dump_path) {
  if ((crash.Flags & DPL_FLAG_COLLECT_CRASH_UPLOAD) == 0) return;
  session.Upload_Made = true;
  KW_string crash_time = crash.Crash_Time;
  // Reshapes the time for the upload: "a_b" becomes "a b.000", the milliseconds being a constant.
  for (char& c : crash_time) {
    if (c == '_') c = ' ';
  }
  crash_time += ".000";
  UserSettingsClass& settings = UserSettingsClass::Get_Instance();
  settings.Load();
  // The account name falls back to the computer name, the avatar name below to the system user
  // name.
  const KW_string user_1 = User_Part(settings.Get_Last_Account_Name(), true);
  const KW_string user_2 = User_Part(settings.Get_Last_Avatar_Name(), false);
  // The 64-bit address travels as two halves, low one first: 0x7F1234567890 is passed as
  // 0x34567890 and 0x7F12.
  session.Upload.Start_Crash_Upload(
      dump_path, crash_hash, crash.Application_Name, crash_time, user_1, user_2,
      crash.Child_Version, uint32_t(crash.Exception_Address), uint32_t(crash.Exception_Address >> 32),
      session.Window_Created ? &session.Window : nullptr, crash.Process_Id);
}

}  // namespace

// Maps the load base of each file mapped by the process to its path. If the maps file can't be
// opened, the result is empty.
std::map<uint64_t, KW_string> Read_Child_Module_Map(uint32_t process_id) {
  std::map<uint64_t, KW_string> modules;
  // A child may hold tens of thousands of mappings while it waits here: one look-up
  // per mapping, not a pass over the modules found so far.
  std::unordered_set<KW_string> seen;
  // wait: none, a procfs file
  std::ifstream maps("/proc/" + std::to_string(process_id) + "/maps");
  KW_string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    KW_string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    // Takes the rest of the line, so a path with spaces stays whole. An anonymous mapping has no
    // path and leaves the string empty.
    std::getline(fields >> std::ws, path);
    // Only a mapping of a file's start gives its base; later segments have a non-zero offset.
    // Entries such as [heap] or [stack] fail the test for a leading slash.
    if (path.empty() || path[0] != '/' || std::strtoull(offset.c_str(), nullptr, 16) != 0) continue;
    // Parsing stops at the dash: "7f00a000-7f00b000" gives 0x7f00a000.
    const uint64_t base = std::strtoull(range.c_str(), nullptr, 16);
    // The first mapping of a path wins. The set takes a copy, so the path can be moved into the
    // map afterwards.
    if (seen.insert(path).second) modules[base] = std::move(path);
  }
  return modules;
}

// Reads the record through the exe link of the process, so the path argument is ignored. Numbers
// 1, 2 and 3 give "1.2.3"; on failure version keeps its old value.
bool Read_Child_Version_Text(uint32_t process_id, const KW_string&, KW_string& version) {
  VersionRecordStruct record{};
  if (!Read_File_Version_Record(("/proc/" + std::to_string(process_id) + "/exe").c_str(), record)) {
    return false;
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%d.%d.%d", int(record.Major_Version),
                int(record.Minor_Version), int(record.Build_Number));
  version = text;
  return true;
}

// The session lives on the heap because the upload may be given a pointer to its window: the
// address stays the same when ownership passes to the caller.
std::unique_ptr<ChildCrashSessionClass> Handle_Child_Crash(DebugProcessLauncherClass& launcher,
                                                           const ChildCrashStruct& crash) {
  auto session = std::make_unique<HearthgateCrashSessionClass>();
  const bool show = (crash.Flags & DPL_FLAG_SHOW_CRASH_WINDOW) != 0;
  session->Wait_For_Window = (crash.Flags & DPL_FLAG_WAIT_FOR_CRASH_WINDOW) != 0;
  if (show) {
    session->Window_Created =
        session->Window.Create(CRASH_DIALOG_TEMPLATE_ID, CRASH_DIALOG_TEXT_ID, CRASH_DIALOG_MESSAGE_ID);
    session->Window.Add_Status_Line(DPL_STATUS_CREATING_REPORT);
  }
  CrashContextStruct context;
  // Without registers the exception address still gives the stack capture and the report an
  // instruction pointer.
  if (!Read_Registers(crash.Thread_Id, context)) context.Rip = crash.Exception_Address;
  CrashExceptionRecordStruct record;
  record.Code = crash.Exception_Code;
  record.Address = crash.Exception_Address;
  record.Signal = crash.Signal;
  // Points at the two locals above, so it is valid only within this call; both the report and the
  // dump are written before it returns.
  CrashPointersStruct pointers{&record, &context};
  uint64_t frames[127];
  const uint32_t count =
      Capture_Context_Stack(frames, 127, &context, crash.Process_Id, crash.Thread_Id);
  std::map<uint64_t, KW_string> modules = Read_Child_Module_Map(crash.Process_Id);
  // Names that came with the crash only fill gaps: a base already found in the process's maps
  // keeps its path from there.
  for (const auto& entry : crash.Module_Names) {
    if (modules.count(entry.first) == 0) {
      modules[entry.first] = KW_string(entry.second.begin(), entry.second.end());
    }
  }
  KW_string program;
  Get_Process_Image_Path(crash.Process_Id, program);
  if (program.empty()) program = crash.Application_Name;
  // The crash line named the files to come; what could not be written is said after it
  // (a full disk, a name held by something else), and the upload is offered only what
  // is there.
  KW_string report_failure;
  // The hash returned here identifies the crash in the upload below, so the report has to come
  // first.
  const uint32_t hash = Write_Child_Exception_Report(
      pointers, std::vector<uint64_t>(frames, frames + count), modules, program,
      crash.Child_Version, crash.Process_Id, crash.Thread_Id, &crash.Thread_Names,
      &report_failure);
  if (!report_failure.empty()) {
    KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_ERROR,
                  "DebugProcessLauncherClass::Write_Dump -- %s (%u): exception report not "
                  "written: %s",
                  crash.Application_Name.c_str(), crash.Process_Id, report_failure.c_str());
  }
  if (show) {
    session->Window.Add_Status_Line(DPL_STATUS_SAVING_REPORT);
    session->Window.Add_Status_Line(DPL_STATUS_WRITING_DUMP);
  }
  KW_string dump_failure;
  const bool dumped = launcher.Write_Minidump(pointers, crash.Process_Id, crash.Thread_Id,
                                              crash.Dump_Path, &dump_failure);
  if (!dumped) {
    KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_ERROR,
                  "DebugProcessLauncherClass::Write_Dump -- %s (%u): dump %s not written: %s",
                  crash.Application_Name.c_str(), crash.Process_Id, crash.Dump_Path.c_str(),
                  dump_failure.c_str());
  }
  // Comes after the dump attempt, since the path is passed on only if the dump was written; a
  // failed dump still lets the upload start, with an empty path.
  Collect_Crash_Upload_Info(*session, crash, hash, dumped ? crash.Dump_Path : KW_string());
  return session;
}

// Covers two cases: a crash of this process goes through the MiniDumper filter, a crash of a
// launched child through the two hooks.
void Install_Hearthgate_Crash_Handling(const char* application_name) {
  MiniDumper::Install(application_name);
  MiniDumper::Set_Override_Filter(&Launch_Crash_Collector);
  Set_Child_Crash_Hook(&Handle_Child_Crash);
  Set_Read_Child_Version_Hook(&Read_Child_Version_Text);
}
