// What the three stand-ins share: the game client ("RudadoZ.exe"), the instance server
// ("InstanceServerG.exe") and the terrain editor ("Public_KWTerrainEditor.exe") that the
// launcher starts in the demo and in the end-to-end tests.
//
// Each stand-in first opens /dev/null on any of its standard descriptors that is closed
// (platform/StandardDescriptors.h), then receives the launcher's whole command line (plus GAME_INDEX= and the
// rest the launcher adds), logs what it is and does through the library's logging, and
// appends one line per event to "demo-events.log" in its current folder, so that tests
// and the demo can follow the sequence:
//
//   <program> <pid> <event> [details]
//   RudadoZ.exe 1234 start GAME_INDEX=3 run=1 action=restart@1500 argc=5 args=<argv[1..] joined>
//   RudadoZ.exe 1234 argv <argv[1..], each escaped, separated by blanks>
//   RudadoZ.exe 1234 open MireHGClient3
//   RudadoZ.exe 1234 send HG_CLIENT_ACTIVE
//   RudadoZ.exe 1234 send HG_CLIENT_RESTART
//   RudadoZ.exe 1234 closed MireHGClient3     (the IPC system closed it)
//   RudadoZ.exe 1234 reopen MireHGClient3
//   RudadoZ.exe 1234 exit 0
// Each line is one write(2) on a file opened with O_APPEND, so lines of several
// processes never mix. The file is taken only when it is a regular file (not a link,
// FIFO or device: the open never blocks); else the program says so once on stderr and
// records no events.
//
// Script options (the launcher passes them on with the rest of its line; unknown
// options are ignored):
//   DEMO_CLIENT=<actions>   DEMO_SERVER=<actions>   DEMO_EDITOR=<actions>
//     <actions> is a comma-separated list; the Nth run of the program performs the
//     Nth action, so a restarted client does not repeat its first request. The run
//     count is kept in "demo-state-<program>.txt" in the current folder; a program
//     that cannot write it, or finds it locked for DEMO_STATE_LOCK_WAIT_MS, records
//     "no-run-count <why>" after "start" (run=0) and takes no scripted action in that
//     run.
//     An action is <name>@<milliseconds> (the delay after start) or <name> (no delay):
//       restart         client: sends HGClientForceRestartMessage
//       restart_twice   client: sends a restart request, records "wait-read <channel>"
//                       and waits until the launcher has read it, then sends a second
//                       one at once
//       editor          client: sends HGClientLaunchTerrainEditorMessage
//       exit            ends the program with exit code 0
//       crash           faults (SIGSEGV) with the default action: the process dies
//       segv_handled    faults (SIGSEGV) with its own handler installed, recovers and
//                       runs on
//       fault_<kind>    records "fault <kind>", then faults with every fault signal at
//                       its default action: null_write, null_read, null_write_threads
//                       (DEMO_FAULT_THREADS threads write through null at once), read_only_write,
//                       divide, ud2, int3, bus (a mapped file cut short), exception (an
//                       escaping C++ exception), abort, overflow_thread (a stack
//                       overflow on a library thread)
//       none            takes no action in this run (later runs take the next items)
//     An unknown name or a bad delay is logged ("script-error") and does nothing.
//   DEMO_CLIENT_EXIT=<ms>   DEMO_SERVER_EXIT=<ms>   DEMO_EDITOR_EXIT=<ms>
//     after its action (or without one) the program exits with code 0 once this many
//     milliseconds have passed since its start; without it the program runs until it
//     is killed.
//   DEMO_CLIENT_GATE=<name> DEMO_SERVER_GATE=<name> DEMO_EDITOR_GATE=<name>
//     right after "start", the Nth run records "gate <name>-<N>" and waits until a file
//     of that name exists in the current folder, then records "go <name>-<N>" and goes
//     on (opens its channel, waits for its action's delay...). A test creates the file
//     once it has seen what it needs, so that no child acts, asks or exits before then
//     however slow the machine. A name holding '/' is a script error (no wait).
//   DEMO_CLIENT_ACTION_GATE=<name> (likewise for the others)
//     the same wait once the channel is open, before the action's delay: the Nth run
//     records "gate <name>-<N>" and waits for that file, so a test can have the
//     request sent once it has seen the launcher in the state it needs.
//
// The client and the server open the launcher's channel of their GAME_INDEX
// ("MireHGClient%d", "MireHGServer%d") with the IPC system and announce themselves
// (HGClientActiveMessage, HGServerActiveMessage); the editor uses no channel. A channel
// whose first open failed, or that the IPC system closed, is opened again as the
// program pumps or sends, and announced again.
//
// Thread safety: a DemoProgramClass belongs to the program's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "KWCore/CommandLine.h"
#include "KWCore/NameTable.h"
#include "KWLive/BaseMessage.h"
#include "platform/Types.h"

inline constexpr char DEMO_EVENTS_FILE[] = "demo-events.log";
inline constexpr char DEMO_STATE_FILE_FORMAT[] = "demo-state-%s.txt";
// The longest delay a script may ask for (one day).
inline constexpr uint32_t DEMO_MAX_DELAY_MS = 24u * 60u * 60u * 1000u;
// Threads of the null_write_threads fault, which fault at once.
inline constexpr unsigned DEMO_FAULT_THREADS = 4;
// How long restart_twice waits for the launcher to read its first request: the
// launcher normally kills the client first; a busy machine may take long to get there.
inline constexpr uint32_t DEMO_READ_WAIT_MS = 5u * 60u * 1000u;
// How long a stand-in waits for the lock of its run counter (another stand-in of its
// name holds it for a read and a write); past it the run is not counted.
inline constexpr uint32_t DEMO_STATE_LOCK_WAIT_MS = 10u * 1000u;
// How often a channel that is not open (a first open that failed, or one the IPC system
// closed) is opened again while the program pumps or sends.
inline constexpr uint32_t DEMO_REOPEN_INTERVAL_MS = 100;

struct DemoAction {
  KW_string Name;
  uint32_t Delay_Ms = 0;
  bool Valid = true;
  KW_string Text;  // as written in the script
};

// The items of a script in order; an item whose delay is not a number of at most
// DEMO_MAX_DELAY_MS is kept with Valid false.
std::vector<DemoAction> Parse_Demo_Script(const KW_string& script);
// argv[1..] joined with blanks; an argument holding a blank (and no double quote) is
// quoted again, its value when the blank follows its first "=" (NAME="a b"), else the
// whole of it, so that CommandLineClass reads it as one option.
KW_string Join_Arguments(int argc, char** argv);
// argv[1..] byte for byte in one line: separated by blanks, every byte that is not a
// printable character other than the backslash written as \xNN, an empty argument as
// \e.
KW_string Escape_Arguments(int argc, char** argv);

class DemoProgramClass {
 public:
  // program: the file name it stands in for; role: "CLIENT", "SERVER" or "EDITOR" (the
  // middle of its script options). Starts logging, counts the run, records "start",
  // then waits at its gate when it has one.
  DemoProgramClass(const char* program, const char* role, int argc, char** argv);
  ~DemoProgramClass();
  DemoProgramClass(const DemoProgramClass&) = delete;
  DemoProgramClass& operator=(const DemoProgramClass&) = delete;

  const CommandLineClass& Get_Command_Line() const { return CommandLine; }
  int32_t Get_Run_Number() const { return RunNumber; }
  // GAME_INDEX=, when present and numeric.
  std::optional<int32_t> Get_Game_Index() const;
  // This run's action, if the script has one for it.
  const std::optional<DemoAction>& Get_Action() const { return Action; }

  // Appends "<program> <pid> <event> [details]" to the events file and logs it.
  void Record_Event(const char* event, const KW_string& details = KW_string());

  // Opens the channel with the process-wide IPC system; records "open" or "open-failed".
  // From then on the channel is kept open: one that failed to open, or that the IPC
  // system closed (a foreign hello, corrupt bytes, a ring cut short), is opened again
  // at most every DEMO_REOPEN_INTERVAL_MS while the program pumps or sends (after a
  // stranger's hello, as the launcher, not before IPCSystemClass::Is_Reopen_Due), recorded as
  // "closed <name>" and "reopen <name>" ("open-failed" only for the first failure of a
  // run of them); a send tries at once. on_open runs after every successful open (the
  // announcement).
  bool Open_Channel(const NameRefClass& name, std::function<void()> on_open = {});
  // Sends on the open channel; records "send <label>" before the send and
  // "send-failed <label>" after one that failed.
  bool Send(BaseMessage* message, const char* label);
  // Keeps the channel moving (queued bytes out, the launcher's hello in) until the
  // given time since start.
  void Run_Until(uint32_t ms_since_start);
  // DEMO_<ROLE>_ACTION_GATE (see above).
  void Wait_At_Action_Gate();
  // Records "wait-read <name>", then pumps until every byte sent has left the queue and
  // the launcher has read the ring, or until the timeout; true when it was read. (A test
  // that stops reading sees the mark once what was sent before it is in the ring.)
  bool Wait_Until_Read(uint32_t timeout_ms);

  // Performs exit, crash, segv_handled and none; false for the others.
  bool Run_Common_Action(const DemoAction& action);
  // After the action: exits when <ROLE>_EXIT says so, else runs until killed.
  [[noreturn]] void Finish();
  [[noreturn]] void Exit(int code);

 private:
  uint32_t Ms_Since_Start() const;
  // The run number counted in the state file; 0, with why, when the file cannot be
  // read and written (the run then takes no scripted action).
  int32_t Next_Run_Number(KW_string& failure) const;
  // DEMO_<ROLE><option><name> (option "_GATE=" or "_ACTION_GATE=", see above).
  void Wait_At_Gate(const char* option);
  // True when the channel is open, opening it again when it is due (see Open_Channel).
  bool Keep_Channel_Open();
  bool Is_Channel_Open() const;

  KW_string Program;
  KW_string Role;
  CommandLineClass CommandLine;
  int32_t RunNumber = 0;
  std::optional<DemoAction> Action;
  NameRefClass Channel;  // the channel asked for, open or not
  std::function<void()> OnOpen;
  bool ChannelWasOpen = false;
  bool EverOpened = false;
  bool OpenFailureRecorded = false;
  bool Announcing = false;  // on_open is running
  uint64_t NextOpenMs = 0;
  int EventsFile = -1;
  uint64_t StartMs = 0;
};

// Wait for the action's delay, then: the common actions, or the program's own through
// `own` (returns false for a name it does not know, which is then a script error).
template <class OwnAction>
[[noreturn]] void Run_Demo_Script(DemoProgramClass& program, OwnAction own) {
  const std::optional<DemoAction>& action = program.Get_Action();
  program.Wait_At_Action_Gate();
  if (action) {
    program.Run_Until(action->Delay_Ms);
    const bool done = action->Valid && (program.Run_Common_Action(*action) || own(*action));
    if (!done) program.Record_Event("script-error", action->Text);
  }
  program.Finish();
}
