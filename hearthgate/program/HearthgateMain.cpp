// The launcher program; everything it does lives in hearthgate_lib (Launcher.h).
#include "hearthgate/CrashHandling.h"
#include "hearthgate/Launcher.h"
#include "KWStats/ProfileMetric.h"
#include "platform/StandardDescriptors.h"

int main(int argc, char** argv) {
  // Before anything is opened: a launcher started without its standard descriptors
  // would otherwise print into the first files it opens.
  Ensure_Standard_Descriptors();
  // Before the first thread, so that every thread records into its creator's context.
  KW::Install_Metrics_Hooks();
  Set_Launcher_Crash_Handling_Hook(&Install_Hearthgate_Crash_Handling);
  return Hearthgate_Main(argc, argv);
}
