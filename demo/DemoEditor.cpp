// The stand-in terrain editor ("Public_KWTerrainEditor.exe"): gets the launcher's line
// unchanged, uses no channel, and runs its script (DemoCommon.h).
#include "DemoCommon.h"
#include "platform/StandardDescriptors.h"

int main(int argc, char** argv) {
  Ensure_Standard_Descriptors();
  DemoProgramClass program("Public_KWTerrainEditor.exe", "EDITOR", argc, argv);
  Run_Demo_Script(program, [](const DemoAction&) { return false; });
}
