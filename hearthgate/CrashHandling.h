// The launcher's crash handling: what a crashed child gets (exception report, status
// window, crash upload) and the child's version, connected to DebugProcessLauncherClass's
// hooks; Install_Hearthgate_Crash_Handling is the launcher's crash-handling step.
//
// Linux facts: the child's registers come from the tracer (PTRACE_GETREGS on the
// faulting thread; a snapshot, which is not traced, has only its instruction pointer);
// its stack is unwound by libdwfl from the modules' call-frame information, or walked
// along the frame-pointer chain when that finds no caller (KWCrash/ChildStackWalk.h);
// its modules are the file mappings of /proc/<pid>/maps that start at file offset 0.
//
// Thread safety: the hooks run on the crashed child's launcher thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "hearthgate/DebugProcessLauncher.h"
#include "platform/Types.h"

// Installs the fault handling with the crash collector as its override, and sets the
// child-crash and child-version hooks.
void Install_Hearthgate_Crash_Handling(const char* application_name);

// The child-crash hook: report, status window, upload.
std::unique_ptr<ChildCrashSessionClass> Handle_Child_Crash(DebugProcessLauncherClass& launcher,
                                                           const ChildCrashStruct& crash);
// The child-version hook: "%d.%d.%d" of the version record in /proc/<pid>/exe.
bool Read_Child_Version_Text(uint32_t process_id, const KW_string& application_name,
                             KW_string& version);
// Base address -> module path of the process's file mappings at offset 0.
std::map<uint64_t, KW_string> Read_Child_Module_Map(uint32_t process_id);
