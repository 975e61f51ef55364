// The crash collector ("KWCrashCollector.exe DEBUG_ATTACH=<pid>"), installed beside the
// launcher. A crashed launcher's Launch_Crash_Collector starts it and waits up to 3 s in
// its fault filter; meanwhile the collector attaches to the launcher with
// DebugProcessLauncherClass's tracing. When the filter returns, the fault repeats with
// the default action: the collector's crash branch writes the exception report
// ("_Except_<pid>.txt") and the dump of the launcher into the launcher's data folder,
// then passes the signal on, so that the launcher ends by it. The dump is a mini dump
// unless the launcher's own arguments ask for more (DUMP_FULL, DUMP_MAX, each an argument
// of its own: CrashCollectorOptions.h). Nothing is uploaded: the files stay for the next
// start or a person to send.
//
// The collector follows the process for COLLECTOR_RUN_LIMIT_MS at most (fewer when the
// environment's KW_COLLECTOR_RUN_LIMIT_MS asks for fewer): a process that has not ended
// by then is given up, which the collector says on its standard error before it ends;
// the process, traced by it to the end, is killed with it.
//
// Exit codes: 0 a crash was collected, 1 the process ended without one, 2 a bad command
// line, 3 the process could not be traced, 4 the process did not end within the bound.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CrashCollectorOptions.h"
#include "KWCore/OSHelpers.h"
#include "KWCrash/MiniDumper.h"
#include "hearthgate/CrashHandling.h"
#include "hearthgate/DebugProcessLauncher.h"
#include "hearthgate/Launcher.h"
#include "hearthgate/WatchLoop.h"
#include "platform/Clock.h"
#include "platform/StandardDescriptors.h"
#include "platform/Threads.h"

namespace {

constexpr char ATTACH_OPTION[] = "DEBUG_ATTACH=";
// From the attach to the traced process's end: its fault repeated once the launcher's
// filter returns, then the crash branch's report and dump.
constexpr uint32_t COLLECTOR_RUN_LIMIT_MS = 300000;
constexpr int GIVEN_UP_EXIT_CODE = 4;

// COLLECTOR_RUN_LIMIT_MS, or the smaller positive bound KW_COLLECTOR_RUN_LIMIT_MS gives.
uint32_t Read_Run_Limit() {
  const char* text = std::getenv("KW_COLLECTOR_RUN_LIMIT_MS");
  if (text == nullptr) return COLLECTOR_RUN_LIMIT_MS;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value == 0 || value >= COLLECTOR_RUN_LIMIT_MS) {
    return COLLECTOR_RUN_LIMIT_MS;
  }
  return uint32_t(value);
}

// The process id of "DEBUG_ATTACH=<pid>"; 0 when absent or not a process id.
uint32_t Read_Attach_Option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], ATTACH_OPTION, sizeof(ATTACH_OPTION) - 1) != 0) continue;
    const char* digits = argv[i] + sizeof(ATTACH_OPTION) - 1;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits, &end, 10);
    if (end == digits || *end != '\0' || value == 0 || value > 0x7FFFFFFF) return 0;
    return uint32_t(value);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Ensure_Standard_Descriptors();
  const uint32_t process_id = Read_Attach_Option(argc, argv);
  if (process_id == 0) {
    std::fprintf(stderr, "usage: %s %s<process id>\n", CRASH_COLLECTOR_NAME, ATTACH_OPTION);
    return 2;
  }
  // The launcher's data folder: the same product folder under the inherited environment.
  Set_Product_Folder(HG_PRODUCT_FOLDER);
  Set_Child_Crash_Hook(&Handle_Child_Crash);
  Set_Read_Child_Version_Hook(&Read_Child_Version_Text);

  DebugProcessLauncherClass collector;
  collector.Set_Attach_Process(process_id);
  // The dump type the crashed launcher's own options choose.
  collector.Set_Dump_Type(Read_Process_Dump_Type(process_id));
  collector.Set_Collect_Crash_Upload(false);
  collector.Set_Release_Crashed_Child(true);
  const uint32_t limit = Read_Run_Limit();
  const uint64_t deadline = Get_Milliseconds() + limit;
  if (collector.Start() == 0) return 3;
  while (!collector.Is_Finished()) {
    if (Get_Milliseconds() >= deadline) {
      std::fprintf(stderr,
                   "%s: process %u did not end within %u ms of the attach: given up; it ends "
                   "with the collector\n",
                   CRASH_COLLECTOR_NAME, process_id, limit);
      // The tracing thread may be anywhere in its run: end without waiting for it.
      std::_Exit(GIVEN_UP_EXIT_CODE);
    }
    Thread_Sleep(20);
  }
  if (collector.Has_Start_Failed()) {
    std::fprintf(stderr, "%s: cannot trace process %u\n", CRASH_COLLECTOR_NAME, process_id);
    return 3;
  }
  if (collector.Get_Crash_Count() == 0) return 1;
  std::fprintf(stderr, "%s: crash of %s (%u) collected: %s\n", CRASH_COLLECTOR_NAME,
               collector.Get_Application_Name().c_str(), process_id,
               collector.Get_Dump_Path().c_str());
  return 0;
}
