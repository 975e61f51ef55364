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
// Command line: the raw line is argv[1..] joined by blanks (empty arguments left out); an
// argument holding a blank is quoted again (NAME="value" when the blank follows its
// first "=", else the whole argument), so that the library's parser, whose rules the
// children's argument splitter follows, reads it as one token. An argument those rules
// cannot carry as one token is refused (exit code 2, one log line naming it) before
// anything is registered: a double quote in an argument holding a blank, or a double
// quote at its first byte or right after its first "=" whose quoted text does not end
// at its last byte (it would swallow the options behind it). The raw line, unchanged,
// is also the base of every child's command line.
//
// Instance index: "GAMEINDEX=" is refused (exit code 2) when its client port
// (16000 + 10 * index) is not 1-65535. Two lock families keep the two meanings of an
// index apart: the log-id lock "KWLAUNCHER_ULock<id>" (the lowest free one, held for
// life) only gives "LogID" and the log file its number, and never refuses a start; the
// index lock "KWLAUNCHER_INDEX_ULock<index>" is held, for life, by the launcher that
// serves that index (its "GAMEINDEX=", else its log id, else -1). A launcher is refused
// (exit code 3, one log line naming the index) only when the index it serves is another
// launcher's: its index lock is held by another process, or its name cannot be opened
// (something else is there: the serving launcher keeps the lock it has open), or other
// processes hold both role locks of one of its channels. A launcher without "GAMEINDEX=" whose log id
// another launcher serves serves the lowest index 0-63 nobody serves instead (and logs
// so); it is refused only when there is none. At -1 (no log-id lock free, no option)
// it serves -1 or is refused.
//
// Held names: another process of the user can remove a lock's file (or put another in
// its place), and the name is then free for whoever opens it next. The launcher looks
// at both its locks before it starts its children and at every pass of its watch loop
// (a stat of each file, Keep_Launcher_Claims): a name that no longer leads to the file
// held is opened again and kept. The serving launcher owns its index lock's mutex
// (Try_Claim_Index): when another launcher owns the name it opened meanwhile, that one
// serves the index, and this one stops its children and exits 3 with one log line
// "Hearthgate -- Stopped: ..." (the looks go on while an editor runs). The log-id lock is kept open whoever made its file
// again, so no launcher started after that look takes the log id; one that took it
// between the removal and the look shares the number ("LogID" and the log file stay as
// they are, and the log says so).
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
// Registry locks: another process can keep a registry key's lock, and then each write of
// that key waits the store's bound (REGISTRY_LOCK_WAIT_MS) and fails, changing nothing.
// However many values the launcher writes, from its firewall exceptions to the end of its
// watch loop (the writes before the client starts among them) its registry writes wait
// for locks at most HG_START_REGISTRY_WAIT_MS in all, and Launcher_Cleanup's at most
// HG_EXIT_REGISTRY_WAIT_MS; a write that fails is passed over as any registry failure
// is, and the client starts.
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
#include "platform/Handles.h"
#include "hearthgate/WatchLoop.h"
#include "platform/Types.h"

inline constexpr char HG_INSTANCE_LOCK_NAME[] = "KWLAUNCHER";
inline constexpr int32_t HG_INSTANCE_LOCK_COUNT = 64;
// The base name of the index locks: "KWLAUNCHER_INDEX_ULock<index>" is held by the
// launcher that serves the index.
inline constexpr char HG_INDEX_LOCK_NAME[] = "KWLAUNCHER_INDEX";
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

// The most the launcher's registry writes wait for key locks in all: from the firewall
// exceptions to the end of the watch loop, and in Launcher_Cleanup.
inline constexpr uint32_t HG_START_REGISTRY_WAIT_MS = 5000;
inline constexpr uint32_t HG_EXIT_REGISTRY_WAIT_MS = 5000;

// Exit codes of Hearthgate_Main.
inline constexpr int HG_EXIT_OK = 0;
// A start-up check refused, or an argument or "GAMEINDEX=" was refused.
inline constexpr int HG_EXIT_CHECK_REFUSED = 2;
// Another launcher already serves the instance index (at start, or it took the index
// lock of a running launcher while its file was missing).
inline constexpr int HG_EXIT_INDEX_IN_USE = 3;

// The launcher's process-wide state, from its start-up to its exit.
struct LauncherStateStruct {
  int32_t Instance_Index = -1;
  // The index taken from the log-id locks (what "LogID" holds).
  int32_t Lock_Index = -1;
  // The index lock of the index served, owned for the process's life.
  KWHandle Index_Lock = nullptr;
  // The launcher's own handle of its log-id lock (null at -1), kept so that the name
  // stays taken (Keep_Log_Id_Lock).
  KWHandle Log_Id_Lock = nullptr;
  // Another launcher took the index lock while its file was missing: the watch loop
  // stopped the children, and the launcher exits with HG_EXIT_INDEX_IN_USE.
  bool Index_Lost = false;
  // A lock's name could not be opened again (said once in the log).
  bool Reopen_Failure_Logged = false;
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
// closes the launcher key; its writes wait for registry locks at most
// HG_EXIT_REGISTRY_WAIT_MS in all.
void Launcher_Cleanup();

// Why the argument cannot reach the children as one token (see above); empty when it can.
KW_string Check_Child_Argument(const KW_string& argument);
// argv[1..] joined as described above; false, with the refusal naming the argument, when
// one cannot be carried.
bool Make_Raw_Command_Line(int argc, const char* const* argv, KW_string& line,
                           KW_string& refusal);
// The instance index after "GAMEINDEX=" (lock_index when the option is absent or does
// not convert); false, with the reason, when the option's value gives no valid client
// port. asked (may be null) tells whether the index came from the option.
bool Choose_Instance_Index(const CommandLineClass& command_line, int32_t lock_index,
                           int32_t& index, KW_string& refusal, bool* asked = nullptr);
// Makes the launcher the one that serves the index (see above): takes the index's index
// lock into index_lock and owns its mutex (the calling thread), for the process's life.
// An index not asked for (asked false: the log id) that another launcher serves is
// passed over for the lowest of 0..HG_INSTANCE_LOCK_COUNT-1 that nobody serves, and
// index becomes that one (-1 is not passed over). False, with the reason the index
// itself is refused and index_lock null, when another process holds or owns its index
// lock, or its name cannot be opened for another reason than a refused runtime folder
// (something else is at the name), or holds both role locks of one of its channels (and
// no other index could be taken).
bool Claim_Instance_Index(int32_t& index, bool asked, KWHandle& index_lock, KW_string& refusal);
// What a look at a lock held for the process's life found.
enum class HeldLockCheck {
  // The name still leads to the file held.
  HELD,
  // The file was removed or replaced; the name is this process's again.
  RETAKEN,
  // Log-id lock: another process opened the name anew meanwhile (took that id); it is
  // kept open here too, so nobody later takes it.
  SHARED,
  // Index lock: another process owns the name now.
  LOST,
  // The name could not be opened (the runtime folder refused, the file kept busy): the
  // old handle is kept and the next look tries again.
  UNOPENED,
};
// Keeps the log-id lock's name (name: its mutex name) taken while the process lives:
// when lock's name no longer leads to its file, opens the name again and keeps that
// handle in lock (the old one closed). A null lock is left alone (HELD).
HeldLockCheck Keep_Log_Id_Lock(const KW_string& name, KWHandle& lock);
// Keeps the index lock of the index served: when index_lock's name no longer leads to
// its file (or index_lock is null), opens the name again and owns it, keeping that handle
// in index_lock (RETAKEN); LOST when another process owns it (index_lock unchanged).
HeldLockCheck Keep_Index_Lock(int32_t index, KWHandle& index_lock);
// Both locks of the launcher (state.Instance_Index, state.Lock_Index), with a log line
// for each change; false, with the "Stopped" line logged and state.Index_Lost set, when
// the index is now another launcher's.
bool Keep_Launcher_Claims(LauncherStateStruct& state);
// The crash-upload address: "CRASHSERVER=" as wide text when present (even empty), else
// the built-in one.
KW_wstring Choose_Crash_Upload_Address(const CommandLineClass& command_line);

// The crash settings (Set_Crash_Upload_Address, Set_Skip_Crash_Packaging) belong to
// the crash reporter (KWCrash/CrashReportFiles.h).

// Installs crash handling for the application name (start-up step before any child
// thread exists). Null: not connected.
using LauncherCrashHandlingHook = void (*)(const char* application_name);
LauncherCrashHandlingHook Set_Launcher_Crash_Handling_Hook(LauncherCrashHandlingHook hook);
