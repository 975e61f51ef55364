// The launcher program; everything it does lives in hearthgate_lib (Launcher.h).
#include "hearthgate/Launcher.h"

int main(int argc, char** argv) { return Hearthgate_Main(argc, argv); }
