// The launcher program; everything it does lives in hearthgate_lib (Launcher.h).
#include "hearthgate/CrashHandling.h"
#include "hearthgate/Launcher.h"

int main(int argc, char** argv) {
  Set_Launcher_Crash_Handling_Hook(&Install_Hearthgate_Crash_Handling);
  return Hearthgate_Main(argc, argv);
}
