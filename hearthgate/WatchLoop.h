// The launcher's second half: choosing the instance server, preparing the three child
// launchers (client, server, terrain editor), and running either the terrain editor
// alone or client and server together under a 100 ms watch loop that serves the
// client's restart and launch-editor requests (hearthgate/IPCSystem).
//
// Game mode, per tick: record "GameThread" once the first client exists; service the
// IPC handlers (the client channel only accepts the launched client's process); stop
// the client when the server has ended; on a restart request stop both, wait, drop the
// IPC handlers and start both again; on a launch-editor request stop both and run the
// editor to its end. The loop ends when the client's launcher thread has finished, or
// when another launcher now serves the index (Keep_Launcher_Claims, looked at before the
// children start and at every pass: the client is stopped); the server is then stopped
// and "GameThread" set to 0. While an editor runs (editor mode, or one a client asked
// for) the claims are looked at each pass too, and the editor is stopped when the index
// is another launcher's. Every wait sleeps in 100 ms steps.
//
// Server choice: a client file name containing "D.EXE", "I.EXE" or "R.EXE" (tested in
// that order, without case) selects that variant; any other name selects
// "InstanceServerG.exe".
//
// Ownership: the loop runs on the launcher's main thread, owns nothing, and works on the
// launcher's state (hearthgate/Launcher.h): its children, key, paths and options.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hearthgate/DebugProcessLauncher.h"
#include "KWCore/CommandLine.h"
#include "platform/Types.h"

struct LauncherStateStruct;

inline constexpr char HG_CLIENT_FILE_NAME[] = "RudadoZ.exe";
inline constexpr char HG_SERVER_FILE_NAME_D[] = "InstanceServerD.exe";
inline constexpr char HG_SERVER_FILE_NAME_I[] = "InstanceServerI.exe";
inline constexpr char HG_SERVER_FILE_NAME_R[] = "InstanceServerR.exe";
inline constexpr char HG_SERVER_FILE_NAME_G[] = "InstanceServerG.exe";
inline constexpr char HG_EDITOR_FILE_NAME[] = "Public_KWTerrainEditor.exe";
inline constexpr uint32_t HG_POLL_INTERVAL_MS = 100;
inline constexpr uint32_t HG_SETTLE_TIME_MS = 1000;
// How long a child launcher's previous thread may take to return before a restart.
inline constexpr uint32_t HG_THREAD_RESTART_WAIT_MS = 10000;
// CREATE_NO_WINDOW: kept for the child launchers, no effect here.
inline constexpr uint32_t HG_CHILD_CREATION_FLAGS = 0x08000000;
inline constexpr int32_t HG_CLIENT_PORT_BASE = 16000;
inline constexpr int32_t HG_CLIENT_PORT_STEP = 10;
// The client port of an index must be a port: the launcher refuses other indexes.
inline constexpr int32_t HG_MIN_CLIENT_PORT = 1;
inline constexpr int32_t HG_MAX_CLIENT_PORT = 65535;
inline constexpr char HG_LAUNCHER_THREAD_VALUE[] = "LauncherThread";
inline constexpr char HG_GAME_THREAD_VALUE[] = "GameThread";

// The launcher's own options read by the loop.
inline constexpr char HG_OPTION_NO_EVENT_HANDLER[] = "NO_EVENT_HANDLER";
inline constexpr char HG_OPTION_DUMP_MINI[] = "DUMP_MINI";
inline constexpr char HG_OPTION_DUMP_MAX[] = "DUMP_MAX";
inline constexpr char HG_OPTION_DUMP_FULL[] = "DUMP_FULL";
inline constexpr char HG_OPTION_RUN_EDITOR[] = "RUN_EDITOR";

// The three child launchers of the launcher, built by the set-up and destroyed by the
// launcher after its exit clean-up.
struct LauncherChildrenStruct {
  std::unique_ptr<DebugProcessLauncherClass> Client;
  std::unique_ptr<DebugProcessLauncherClass> Server;
  std::unique_ptr<DebugProcessLauncherClass> Editor;
  // Launchers whose child a restart or an editor swap stopped while their thread still
  // finished that child's crash (its upload, its window): the next run got a launcher
  // of its own. Each is dropped once its thread has finished; the loop's end waits for
  // the rest.
  std::vector<std::unique_ptr<DebugProcessLauncherClass>> Retired;
};

KW_string Choose_Server_File_Name(const KW_string& client_file_name);
// index * 10 + 16000, computed wide (no index overflows it).
int64_t Get_Client_Port(int64_t instance_index);
// Whether the index's client port is 1-65535 (indexes -1599 to 4953).
bool Has_Valid_Client_Port(int64_t instance_index);
// base + " GAME_INDEX=<i>".
KW_string Make_Client_Arguments(const KW_string& base_command_line, int32_t instance_index);
// base + " GAME_INDEX=<i> CLIENT_PORT=<port> RUN_AS_APP NO_AUTO_EXIT LAUNCH_FROM_CLIENT= ".
KW_string Make_Server_Arguments(const KW_string& base_command_line, int32_t instance_index);
// "DUMP_MINI" 0, else "DUMP_MAX" 2, else "DUMP_FULL" 1, else 0.
int32_t Choose_Child_Dump_Type(const CommandLineClass& command_line);

// The launcher's thread has finished, or none runs (never started, or its start failed).
bool Has_Child_Launcher_Finished(const DebugProcessLauncherClass& launcher);
// Starts a child launcher's thread once its previous thread has fully returned; false
// (and an error line in the log) when that thread still runs after wait_ms or the
// thread could not be started.
bool Start_Child_Launcher(DebugProcessLauncherClass& launcher,
                          uint32_t wait_ms = HG_THREAD_RESTART_WAIT_MS);
// Sleeps in 100 ms steps until Has_Child_Launcher_Finished.
void Wait_For_Child_Launcher(const DebugProcessLauncherClass& launcher);
// The launcher's child process has ended (or none runs): its thread may still finish
// the child's crash (dump written, upload and status window under way).
bool Has_Child_Ended(const DebugProcessLauncherClass& launcher);
// A launcher set up as this one (program, arguments, options, dump type, folder), for
// a run of the same child while this one's thread still finishes the last run.
std::unique_ptr<DebugProcessLauncherClass> Make_Launcher_Like(
    const DebugProcessLauncherClass& launcher);

// A restart's and an editor swap's stop: kills the client and the server and waits for
// both to end (Wait_For_Child_End). A launcher whose thread still finishes its child's
// crash (the upload, the status window) is then moved to children.Retired and its slot
// gets a launcher like it (Make_Launcher_Like), so the next run never waits for that
// crash; any other launcher's thread is about to return and is waited for.
void Stop_Client_And_Server(LauncherChildrenStruct& children);

// The set-up and the editor or game mode, continuing the launcher's start-up. Builds
// state.Children, stores the server path and writes "LauncherThread" and "GameThread"
// through state.Launcher_Key.
void Run_Child_Watch_Loop(LauncherStateStruct& state);
