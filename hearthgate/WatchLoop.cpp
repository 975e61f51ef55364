/*
 * Runs the launcher's children from set-up to shutdown on one polling thread. Run_Child_Watch_Loop
 * builds the three launchers in state.Children, then hands control to the editor alone or to the
 * client and server pair. Each child has a DebugProcessLauncherClass with a thread of its own, so
 * the loops here start launchers, poll their state and ask them to stop. A stop has two stages:
 * the child process ends first, and its launcher's thread may go on with a crash after that.
 * Restarts and editor swaps wait for the first stage and set a still busy launcher aside, while
 * the final shutdown waits for both.
 */
#include "hearthgate/WatchLoop.h"

#include "hearthgate/IPCSystem/HearthgateIPCMessageHandler.h"
#include "KWCore/OSHelpers.h"
#include "KWCore/StringUtils.h"
#include "KWDebug/DebugOutput.h"
#include "KWDebug/LogManager.h"
#include "KWDebug/Logger.h"
#include "KWLive/IPCSystem.h"
#include "KWNet/NATUtils.h"
#include "hearthgate/Launcher.h"
#include "hearthgate/LauncherLog.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

namespace {

// The text goes through "%s", so a percent sign in it is logged as it stands and not read as a
// format.
void Log_Watch_Info(const char* text) {
  KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_INFO, "%s", text);
}

// Terminates a child whose launcher thread still runs; one still being started is ended
// as soon as it exists (or its start fails), so a wait for that thread ends.
void Stop_Child(DebugProcessLauncherClass& launcher) {
  // A finished launcher has no child left to end, so callers may use this on a slot that was never
  // started or has already stopped.
  if (!Has_Child_Launcher_Finished(launcher)) launcher.Terminate_Process();
}

// Once the child has ended: a launcher whose thread still finishes that child's crash
// (its upload, its status window) goes to Retired, where that ends on its own, and the
// slot gets a launcher of its own for the next run; any other thread is about to return
// and is waited for.
void Retire_If_Finishing_A_Crash(std::unique_ptr<DebugProcessLauncherClass>& slot,
                                 LauncherChildrenStruct& children) {
  // A finished launcher stays in its slot and is simply started again for the next run.
  if (Has_Child_Launcher_Finished(*slot)) return;
  if (!slot->Has_Crash_Session()) {
    // wait: row Wait_For_Child_Launcher
    Wait_For_Child_Launcher(*slot);
    return;
  }
  KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_INFO,
                "Hearthgate -- %s ended; its crash %s goes on by itself, the next run "
                "gets a launcher of its own",
                slot->Get_Application_Name().c_str(),
                slot->Is_Crash_Upload_Running() ? "upload" : "status window");
  // The copy has to be made before the move below, which leaves the slot empty.
  std::unique_ptr<DebugProcessLauncherClass> fresh = Make_Launcher_Like(*slot);
  // Moving the pointer keeps the launcher object alive at the same address, which its running
  // thread still needs.
  children.Retired.push_back(std::move(slot));
  slot = std::move(fresh);
}

void Drop_Finished_Retired(LauncherChildrenStruct& children) {
  // Called at each pass of the game loop, so launchers set aside by repeated restarts do not pile
  // up until shutdown.
  std::erase_if(children.Retired, [](const std::unique_ptr<DebugProcessLauncherClass>& launcher) {
    return Has_Child_Launcher_Finished(*launcher);
  });
}

// Sleeps in 100 ms steps until the child has ended; a crash upload its thread still
// runs goes on by itself.
void Wait_For_Child_End(const DebugProcessLauncherClass& launcher) {
  // wait: row Wait_For_Child_End
  while (!Has_Child_Ended(launcher)) Thread_Sleep(HG_POLL_INTERVAL_MS);
}

void Set_Up_Children(LauncherStateStruct& state) {
  const CommandLineClass& options = *state.Command_Line;
  // "RudadoZ.exe" contains none of the three variant suffixes, so with this constant the choice is
  // "InstanceServerG.exe".
  const KW_string server_file_name = Choose_Server_File_Name(HG_CLIENT_FILE_NAME);
  KW_string program_folder;
  Get_Program_Folder(program_folder);
  state.Server_Path = program_folder + server_file_name;
  NATUtilsClass::Get().Add_Firewall_Exclusion(state.Server_Path.c_str());
  // The set-up runs before the mode is chosen, so editor mode pays this one second too.
  Thread_Sleep(HG_SETTLE_TIME_MS);

  LauncherChildrenStruct& children = state.Children;
  children.Client = std::make_unique<DebugProcessLauncherClass>();
  children.Server = std::make_unique<DebugProcessLauncherClass>();
  children.Editor = std::make_unique<DebugProcessLauncherClass>();
  children.Client->Set_Application_Name(HG_CLIENT_FILE_NAME);
  children.Server->Set_Application_Name(server_file_name);
  children.Editor->Set_Application_Name(HG_EDITOR_FILE_NAME);
  const KW_string& base = state.Base_Command_Line;
  children.Client->Set_Arguments(Make_Client_Arguments(base, state.Instance_Index));
  children.Server->Set_Arguments(Make_Server_Arguments(base, state.Instance_Index));
  // The editor gets the launcher's own line alone: no index and no port is appended.
  children.Editor->Set_Arguments(base);

  const bool no_event_handler = options.Has_Option(HG_OPTION_NO_EVENT_HANDLER);
  const int32_t dump_type = Choose_Child_Dump_Type(options);
  for (DebugProcessLauncherClass* launcher :
       {children.Client.get(), children.Server.get(), children.Editor.get()}) {
    launcher->Set_Wait_For_Crash_Window(true);
    launcher->Set_Inherit_Handles(false);
    launcher->Set_Creation_Flags(HG_CHILD_CREATION_FLAGS);
    // The option can just switch debugging off; without it the launcher keeps its own default.
    if (no_event_handler) launcher->Set_Debug_Child(false);
    launcher->Set_Dump_Type(dump_type);
  }
  if (state.Launcher_Key) {
    state.Launcher_Key->Write_DWORD(HG_LAUNCHER_THREAD_VALUE, Get_Current_Thread_Id());
  }
}

// Waits for the editor's end, looking at the launcher's claims at each pass as the game
// loop does (another process may remove a lock's file while the editor runs); when the
// index is now another launcher's, the editor is stopped. False then.
bool Watch_Editor(LauncherStateStruct& state) {
  // An editor whose thread could not be started reads as finished, so the loop body is skipped and
  // the result is true. Both callers ignore the result, as no further child is started after the
  // editor.
  DebugProcessLauncherClass& editor = *state.Children.Editor;
  // wait: row Wait_For_Child_Launcher
  while (!Has_Child_Launcher_Finished(editor)) {
    if (!Keep_Launcher_Claims(state)) {
      Stop_Child(editor);
      // wait: row Wait_For_Child_Launcher
      Wait_For_Child_Launcher(editor);
      return false;
    }
    Thread_Sleep(HG_POLL_INTERVAL_MS);
  }
  return true;
}

void Run_Editor_Mode(LauncherStateStruct& state) {
  if (!Keep_Launcher_Claims(state)) return;
  Log_Watch_Info("Hearthgate -- Launching Editor");
  Start_Child_Launcher(*state.Children.Editor);
  Watch_Editor(state);
}

void Write_Game_Thread(LauncherStateStruct& state, uint32_t value) {
  if (state.Launcher_Key) state.Launcher_Key->Write_DWORD(HG_GAME_THREAD_VALUE, value);
}

// The order matters: both children must have ended before the IPC handlers are dropped, and the
// handlers must be gone before a new client with another process id starts. Start results are not
// checked here because a failed start reads as finished: the game loop then ends for the client,
// or stops the client for the server.
void Restart_Client_And_Server(LauncherChildrenStruct& children) {
  Log_Watch_Info("Hearthgate -- Restarting Client");
  Stop_Client_And_Server(children);
  Drop_Launcher_IPC_Handlers();
  Start_Child_Launcher(*children.Client);
  Start_Child_Launcher(*children.Server);
}

void Swap_To_Editor(LauncherStateStruct& state) {
  Log_Watch_Info("Hearthgate -- Launching Editor");
  Stop_Client_And_Server(state.Children);
  Drop_Launcher_IPC_Handlers();
  Start_Child_Launcher(*state.Children.Editor);
  Watch_Editor(state);
}

// Logs the first hello of each launched client read on the client channel.
void Note_Client_Hello(uint32_t client_id, uint32_t& announced_id) {
  // Zero means no client process exists yet. A restarted client has a new id, differs from the
  // announced one and is logged again.
  if (client_id == 0 || client_id == announced_id) return;
  HearthgateIPCMessageHandler* handler = Get_Client_IPC_Handler();
  IPCSystemClass* ipc = IPCSystemClass::Get();
  if (handler == nullptr || ipc == nullptr) return;
  const IPCChannelClass* channel = ipc->Find_Channel(handler->Get_Channel_Name());
  // Returning without storing the id makes the next pass try again, until the channel's remote
  // process is the launched client.
  if (channel == nullptr || channel->RemotePID != client_id) return;
  announced_id = client_id;
  KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_INFO,
                "Hearthgate -- Client %u connected on %s", client_id,
                handler->Get_Channel_Name().Get_C_String());
}

void Run_Game_Mode(LauncherStateStruct& state) {
  LauncherChildrenStruct& children = state.Children;
  // The index must still be this launcher's (another process may have removed its lock's
  // file): looked at before the children start and at every pass.
  if (!Keep_Launcher_Claims(state)) return;
  Log_Watch_Info("Hearthgate -- Launching Client");
  Start_Child_Launcher(*children.Client);
  Start_Child_Launcher(*children.Server);
  bool game_thread_written = false;
  uint32_t announced_client = 0;
  while (!Has_Child_Launcher_Finished(*children.Client)) {
    if (!Keep_Launcher_Claims(state)) {
      Stop_Child(*children.Client);
      // wait: row Wait_For_Child_Launcher
      Wait_For_Child_Launcher(*children.Client);
      // Leaving by break still runs the shutdown below, so the server is stopped and the thread
      // value cleared.
      break;
    }
    const uint32_t client_id = children.Client->Get_Child_Process_Id();
    // The start returns before the child process need exist, so the id can be 0 for some passes
    // and the write waits for a real one.
    if (client_id != 0 && !game_thread_written) {
      game_thread_written = true;
      Write_Game_Thread(state, Get_Main_Thread_Id(client_id));
    }
    // Servicing comes before the hello check and the flag tests, so whatever it changes is seen in
    // this same pass.
    Service_Launcher_IPC(state.Instance_Index, client_id);
    Note_Client_Hello(client_id, announced_client);
    Drop_Finished_Retired(children);
    // With the client stopped here, the loop condition ends the loop, unless a restart flag is
    // already set: the tests below still run in this pass and start both again.
    if (Has_Child_Launcher_Finished(*children.Server)) {
      Stop_Child(*children.Client);
      // wait: row Wait_For_Child_Launcher
      Wait_For_Child_Launcher(*children.Client);
    }
    if (Hearthgate_Restart_Flag != 0) {
      Restart_Client_And_Server(children);
      // Cleared after the restart, so a request raised while the children were being replaced is
      // dropped with the one just served.
      Hearthgate_Restart_Flag = 0;
    } else if (Hearthgate_Launch_Editor_Flag != 0) {
      Hearthgate_Launch_Editor_Flag = 0;
      // This returns once the editor has ended. The client's slot then holds a launcher that is
      // finished or was not started, so the loop condition fails and the game is not resumed.
      Swap_To_Editor(state);
    }
    Thread_Sleep(HG_POLL_INTERVAL_MS);
  }
  // Unlike a restart, this waits for the server's whole launcher thread, including a crash upload
  // or status window. After an editor swap the launcher is already finished and both calls return
  // at once.
  Stop_Child(*children.Server);
  // wait: row Wait_For_Child_Launcher
  Wait_For_Child_Launcher(*children.Server);
  // These launchers must finish before the clear below destroys them, since their threads still
  // use them.
  for (const std::unique_ptr<DebugProcessLauncherClass>& retired : children.Retired) {
    // wait: row Wait_For_Child_Launcher
    Wait_For_Child_Launcher(*retired);
  }
  children.Retired.clear();
  Write_Game_Thread(state, 0);
}

}  // namespace

KW_string Choose_Server_File_Name(const KW_string& client_file_name) {
  struct SuffixChoice {
    const char* Suffix;
    const char* Server;
  };
  static constexpr SuffixChoice choices[] = {
      {"D.EXE", HG_SERVER_FILE_NAME_D},
      {"I.EXE", HG_SERVER_FILE_NAME_I},
      {"R.EXE", HG_SERVER_FILE_NAME_R},
  };
  for (const SuffixChoice& choice : choices) {
    // A match anywhere in the name counts, so "RudadoD.exe.old" selects the D server. A name
    // holding both "D.exe" and "R.exe" also selects D, as the table is searched in order.
    if (String_Find(client_file_name.c_str(), choice.Suffix, true, true) >= 0) return choice.Server;
  }
  return HG_SERVER_FILE_NAME_G;
}

int64_t Get_Client_Port(int64_t instance_index) {
  // Past these the product would not fit; such an index has no port anyway.
  constexpr int64_t LIMIT = INT64_MAX / HG_CLIENT_PORT_STEP - HG_CLIENT_PORT_BASE;
  // The two extreme results lie far outside the port range, so Has_Valid_Client_Port rejects them
  // without a special case.
  if (instance_index > LIMIT) return INT64_MAX;
  if (instance_index < -LIMIT) return INT64_MIN;
  return instance_index * HG_CLIENT_PORT_STEP + HG_CLIENT_PORT_BASE;
}

// Index 4953 gives 65530 and passes, 4954 gives 65540 and fails; at the low end -1599 gives 10 and
// passes, -1600 gives 0 and fails.
bool Has_Valid_Client_Port(int64_t instance_index) {
  const int64_t port = Get_Client_Port(instance_index);
  return port >= HG_MIN_CLIENT_PORT && port <= HG_MAX_CLIENT_PORT;
}

KW_string Make_Client_Arguments(const KW_string& base_command_line, int32_t instance_index) {
  KW_string addition;
  String_Printf(addition, " GAME_INDEX=%d", instance_index);
  return base_command_line + addition;
}

KW_string Make_Server_Arguments(const KW_string& base_command_line, int32_t instance_index) {
  KW_string port;
  // The cast matches %lld on platforms where int64_t is long. Index 3 gives " CLIENT_PORT=16030".
  String_Printf(port, " CLIENT_PORT=%lld", static_cast<long long>(Get_Client_Port(instance_index)));
  return Make_Client_Arguments(base_command_line, instance_index) + port +
         " RUN_AS_APP NO_AUTO_EXIT LAUNCH_FROM_CLIENT= ";
}

// With several options present the first test that matches wins, whatever their order on the line:
// "DUMP_FULL DUMP_MAX" gives DPL_DUMP_MAX.
int32_t Choose_Child_Dump_Type(const CommandLineClass& command_line) {
  if (command_line.Has_Option(HG_OPTION_DUMP_MINI)) return DPL_DUMP_MINI;
  if (command_line.Has_Option(HG_OPTION_DUMP_MAX)) return DPL_DUMP_MAX;
  if (command_line.Has_Option(HG_OPTION_DUMP_FULL)) return DPL_DUMP_FULL;
  return DPL_DUMP_MINI;
}

bool Has_Child_Launcher_Finished(const DebugProcessLauncherClass& launcher) {
  // True may come slightly before the thread has returned, so Start_Child_Launcher tests
  // Is_Thread_Running instead.
  return launcher.Is_Finished() || !launcher.Is_Thread_Running();
}

bool Start_Child_Launcher(DebugProcessLauncherClass& launcher, uint32_t wait_ms) {
  // The finished flag is set just before the thread's routine returns.
  const uint64_t start = Get_Milliseconds();
  while (launcher.Is_Thread_Running()) {
    // Elapsed time is checked before sleeping, so a wait_ms of 0 gives up at once if the thread
    // still runs.
    if (Get_Milliseconds() - start >= wait_ms) {
      KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_ERROR,
                    "Hearthgate -- The launcher thread of %s did not end within %u ms; not "
                    "restarted",
                    launcher.Get_Application_Name().c_str(), wait_ms);
      return false;
    }
    Thread_Sleep(1);
  }
  // Start answers nonzero on success.
  if (launcher.Start() != 0) return true;
  KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_ERROR,
                "Hearthgate -- Could not start the launcher thread of %s",
                launcher.Get_Application_Name().c_str());
  return false;
}

void Wait_For_Child_Launcher(const DebugProcessLauncherClass& launcher) {
  while (!Has_Child_Launcher_Finished(launcher)) Thread_Sleep(HG_POLL_INTERVAL_MS);
}

bool Has_Child_Ended(const DebugProcessLauncherClass& launcher) {
  // The first test covers a launcher that was not started, so waiting for its child returns at
  // once.
  return Has_Child_Launcher_Finished(launcher) ||
         (launcher.Get_Flags() & DPL_FLAG_CHILD_ENDED) != 0;
}

// Copies the settings but nothing of the last run: the ended flag, exit status and crash stay
// behind, and no thread is started. A setting added to the launcher must be copied here too, or it
// is lost when a restart follows a crash.
std::unique_ptr<DebugProcessLauncherClass> Make_Launcher_Like(
    const DebugProcessLauncherClass& launcher) {
  auto fresh = std::make_unique<DebugProcessLauncherClass>();
  fresh->Set_Application_Name(launcher.Get_Application_Name());
  fresh->Set_Arguments(launcher.Get_Arguments());
  const uint8_t flags = launcher.Get_Flags();
  fresh->Set_Wait_For_Crash_Window((flags & DPL_FLAG_WAIT_FOR_CRASH_WINDOW) != 0);
  fresh->Set_Inherit_Handles((flags & DPL_FLAG_INHERIT_HANDLES) != 0);
  fresh->Set_Debug_Child((flags & DPL_FLAG_DEBUG_CHILD) != 0);
  fresh->Set_Collect_Crash_Upload((flags & DPL_FLAG_COLLECT_CRASH_UPLOAD) != 0);
  fresh->Set_Creation_Flags(launcher.Get_Creation_Flags());
  fresh->Set_Dump_Type(launcher.Get_Dump_Type());
  fresh->Working_Directory = launcher.Working_Directory;
  return fresh;
}

// Both are told to stop before either is waited for, so they shut down side by side. The crash
// check comes after both have ended, because it takes a thread without a crash session to be about
// to return.
void Stop_Client_And_Server(LauncherChildrenStruct& children) {
  Stop_Child(*children.Client);
  Stop_Child(*children.Server);
  Wait_For_Child_End(*children.Client);
  Wait_For_Child_End(*children.Server);
  Retire_If_Finishing_A_Crash(children.Client, children);
  Retire_If_Finishing_A_Crash(children.Server, children);
}

void Run_Child_Watch_Loop(LauncherStateStruct& state) {
  Set_Up_Children(state);
  if (state.Command_Line->Has_Option(HG_OPTION_RUN_EDITOR)) {
    Run_Editor_Mode(state);
  } else {
    Run_Game_Mode(state);
  }
}
