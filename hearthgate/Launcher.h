// Hearthgate, the game's launcher: start-up, options and exit clean-up.
//
// Hearthgate_Main is the program. In order it makes its folder current, starts the
// library, sets the version record and product folder, computes the machine
// fingerprint, takes its instance index from the "KWLAUNCHER" instance locks (64), sets
// "LogID", sets up logging from "Hearthgate.logger.properties" with the asynchronous
// logging thread, refuses to run without the graphics loader or in a rescue boot (exit
// code 2, nothing registered), reads its options, adds firewall exceptions for itself
// and the client, opens its registry key, installs crash handling (a hook), makes sure
// the settings keys exist, opens "DATA\CONFIG.TRV" once, loads and saves the player's
// settings, and hands over to the watch loop (hearthgate/WatchLoop.h). When the loop
// returns it cleans up (Launcher_Cleanup) and returns 0.
//
// Command line: the raw line is argv[1..] joined by blanks; an argument holding a blank
// is quoted again (NAME="value", or the whole argument when it has no "="), so that the
// library's parser reads it as one token. The raw line, unchanged, is also the base of
// every child's command line.
//
// Options (names without case, a valued option found only with its "="):
//   GAMEINDEX=<n>     replaces the instance index (LogID keeps the lock's index)
//   IGNOREASSERTS     assert ignore settings on, error message boxes off
//   CRASHSERVER=<url> crash-upload address (else the built-in one)
//   SAVE_CRASHES      crash files packaged for a later upload
//   NO_EVENT_HANDLER  children run without the debugger, polled
//   DUMP_MINI, DUMP_MAX, DUMP_FULL   dump type of crashed children
//   RUN_EDITOR        start only the terrain editor
// Every other option only reaches the children.
//
// Crash handling hooks: crash handling (install of the crash path and its collector) runs
// through Set_Launcher_Crash_Handling_Hook; the crash-upload address and the
// skip-packaging switch are kept here for the crash reporter to read. While the hook is
// not connected the launcher says so in its log.
//
// Thread safety: everything here belongs to the main thread; the crash settings may be
// read from any thread (they are set during start-up, before any child thread).
#pragma once

#include <cstdint>
#include <memory>

#include "KWCore/CommandLine.h"
#include "KWCore/RegistryKey.h"
#include "KWCrash/CrashReportFiles.h"
#include "hearthgate/WatchLoop.h"
#include "platform/Types.h"

inline constexpr char HG_INSTANCE_LOCK_NAME[] = "KWLAUNCHER";
inline constexpr int32_t HG_INSTANCE_LOCK_COUNT = 64;
inline constexpr char HG_REGISTRY_ROOT[] = "Software\\Kettlewick\\TarrowHosts";
inline constexpr char HG_MAKER_REGISTRY_KEY[] = "Software\\Kettlewick";
inline constexpr char HG_LAUNCHER_SUB_KEY[] = "\\Launcher";
inline constexpr char HG_PRODUCT_FOLDER[] = "Kettlewick\\TarrowHosts";
inline constexpr char16_t HG_FIREWALL_ENTRY_NAME[] = u"TarrowHosts";
inline constexpr char HG_LOGGER_PROPERTIES_FILE[] = "Hearthgate.logger.properties";
inline constexpr char HG_CONFIG_ARCHIVE[] = "DATA\\CONFIG.TRV";
inline constexpr char HG_CRASH_APPLICATION_NAME[] = "Hearthgate";
inline constexpr char HG_LOG_ID_VARIABLE[] = "LogID";
// The crash reporter's address when "CRASHSERVER=" is not given.
inline constexpr char16_t HG_DEFAULT_CRASH_UPLOAD_ADDRESS[] =
    u"http://crashupload.kettlewick.example:6570/";

inline constexpr char HG_OPTION_GAMEINDEX[] = "GAMEINDEX=";
inline constexpr char HG_OPTION_IGNOREASSERTS[] = "IGNOREASSERTS";
inline constexpr char HG_OPTION_CRASHSERVER[] = "CRASHSERVER=";
inline constexpr char HG_OPTION_SAVE_CRASHES[] = "SAVE_CRASHES";

// Exit codes of Hearthgate_Main.
inline constexpr int HG_EXIT_OK = 0;
inline constexpr int HG_EXIT_CHECK_REFUSED = 2;

// The launcher's process-wide state, from its start-up to its exit.
struct LauncherStateStruct {
  int32_t Instance_Index = -1;
  // The index taken from the instance locks (what "LogID" holds).
  int32_t Lock_Index = -1;
  std::unique_ptr<CommandLineClass> Command_Line;
  // The raw command line before it was upper-cased: the children's base line.
  KW_string Base_Command_Line;
  std::unique_ptr<RegistryKeyClass> Launcher_Key;
  KW_string Client_Path;
  KW_string Server_Path;
  LauncherChildrenStruct Children;
};

LauncherStateStruct& Get_Launcher_State();

// The program: returns the process's exit code.
int Hearthgate_Main(int argc, char** argv);
// Writes "LauncherThread" = 0, removes the firewall exceptions (own, client, server) and
// closes the launcher key.
void Launcher_Cleanup();

// argv[1..] joined as described above.
KW_string Make_Raw_Command_Line(int argc, const char* const* argv);
// The instance index after "GAMEINDEX=" (lock_index when the option is absent or does
// not convert).
int32_t Choose_Instance_Index(const CommandLineClass& command_line, int32_t lock_index);
// The crash-upload address: "CRASHSERVER=" as wide text when present (even empty), else
// the built-in one.
KW_wstring Choose_Crash_Upload_Address(const CommandLineClass& command_line);

// The crash settings (Set_Crash_Upload_Address, Set_Skip_Crash_Packaging) belong to
// the crash reporter (KWCrash/CrashReportFiles.h).

// Installs crash handling for the application name (start-up step before any child
// thread exists). Null: not connected.
using LauncherCrashHandlingHook = void (*)(const char* application_name);
LauncherCrashHandlingHook Set_Launcher_Crash_Handling_Hook(LauncherCrashHandlingHook hook);
