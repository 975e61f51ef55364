// Hearthgate's start-up runs strictly in order on the main thread: each step may rely on
// everything before it (the folder is current before logging resolves its relative
// files; the index is known before "LogID" is set and the logging configuration reads
// it; the start-up checks run before anything is registered, so a refusal leaves no
// trace). See Launcher.h for the sequence and the options.
#include "hearthgate/Launcher.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "KWCore/LibraryInit.h"
#include "KWCore/MachineFingerprint.h"
#include "KWCore/OSHelpers.h"
#include "KWCore/StringConvert.h"
#include "KWCore/StringUtils.h"
#include "KWDebug/AssertHandler.h"
#include "KWDebug/DebugOutput.h"
#include "KWDebug/LogManager.h"
#include "KWDebug/Logger.h"
#include "KWFile/Encryptor.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/TrovefileManager.h"
#include "KWLive/InstanceLock.h"
#include "KWLive/IPCSystem.h"
#include "KWNet/NATUtils.h"
#include "hearthgate/IPCSystem/HearthgateIPCMessageHandler.h"
#include "hearthgate/LauncherLog.h"
#include "hearthgate/UserSettings.h"
#include "platform/Messages.h"
#include "platform/NamedObjects.h"
#include "platform/RegistryStore.h"
#include "platform/StartupChecks.h"

namespace {

std::atomic<LauncherCrashHandlingHook> Crash_Handling_Hook{nullptr};

void Log_Info(const char* text) {
  KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_INFO, "%s", text);
}

void Flush_Log() {
  if (KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance()) {
    manager->Flush_Async_Logging();
  }
}

// The argument as one token of the children's line (see Check_Child_Argument first):
// one holding a blank is quoted again, its value when the blank follows its first "=",
// else the whole of it.
KW_string Quote_Argument(const KW_string& argument) {
  const size_t blank = argument.find(' ');
  if (blank == KW_string::npos) return argument;
  const size_t equals = argument.find('=');
  if (equals == KW_string::npos || equals > blank) return "\"" + argument + "\"";
  return argument.substr(0, equals + 1) + "\"" + argument.substr(equals + 1) + "\"";
}

// The longest part of an argument a log line shows.
constexpr size_t LOGGED_ARGUMENT_BYTES = 256;

// The text of an argument for a log line: bytes that are not printable as \xNN, at most
// LOGGED_ARGUMENT_BYTES of it.
KW_string Printable_Argument(const KW_string& argument) {
  KW_string out;
  for (const char c : argument.substr(0, LOGGED_ARGUMENT_BYTES)) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  if (argument.size() > LOGGED_ARGUMENT_BYTES) {
    String_Printf(out, "%s... (%zu bytes)", KW_string(out).c_str(), argument.size());
  }
  return out;
}

void Set_Up_Logging() {
  Register_Loose_File(HG_LOGGER_PROPERTIES_FILE);
  Init_Logging(HG_LOGGER_PROPERTIES_FILE);
  KW::LogManagerClass::Create_Instance()->Start_Async_Logging(true);
}

void Set_Log_ID(int32_t index) {
  KW_string text;
  String_Printf(text, "%d", index);
  setenv(HG_LOG_ID_VARIABLE, text.c_str(), 1);
}

void Apply_Options(LauncherStateStruct& state) {
  const CommandLineClass& options = *state.Command_Line;
  if (options.Has_Option(HG_OPTION_IGNOREASSERTS)) {
    Set_Ignore_Asserts(true);
    Enable_Error_Message_Boxes(false);
  }
  Set_Crash_Upload_Address(Choose_Crash_Upload_Address(options));
  Set_Skip_Crash_Packaging(true);
  if (options.Has_Option(HG_OPTION_SAVE_CRASHES)) Set_Skip_Crash_Packaging(false);
}

void Add_Firewall_Exceptions(LauncherStateStruct& state) {
  NATUtilsClass& nat = NATUtilsClass::Get();
  nat.Set_Firewall_Entry_Name(KW_wstring(HG_FIREWALL_ENTRY_NAME));
  nat.Add_Firewall_Exclusion(nullptr);
  KW_string program_folder;
  Get_Program_Folder(program_folder);
  state.Client_Path = program_folder + HG_CLIENT_FILE_NAME;
  nat.Add_Firewall_Exclusion(state.Client_Path.c_str());
}

void Open_Launcher_Key(LauncherStateStruct& state) {
  state.Launcher_Key = std::make_unique<RegistryKeyClass>();
  const KW_string path = KW_string(HG_REGISTRY_ROOT) + HG_LAUNCHER_SUB_KEY;
  state.Launcher_Key->Open_Or_Create(path.c_str(), true, true, false);
}

void Install_Crash_Handling() {
  const LauncherCrashHandlingHook hook = Crash_Handling_Hook.load();
  if (hook == nullptr) {
    KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_WARN,
                  "Hearthgate -- Crash handling is not connected: no crash path, dumps or "
                  "collector for %s",
                  HG_CRASH_APPLICATION_NAME);
    return;
  }
  hook(HG_CRASH_APPLICATION_NAME);
}

void Ensure_Settings_Keys() {
  Set_Settings_Root(HG_REGISTRY_ROOT);
  RegistryKeyClass maker;
  RegistryKeyClass product;
  RegistryKeyClass product_again;
  maker.Open_Or_Create(HG_MAKER_REGISTRY_KEY, true, true, false);
  product.Open_Or_Create(HG_REGISTRY_ROOT, true, true, false);
  product_again.Open_Or_Create(HG_REGISTRY_ROOT, true, true, false);
}

// The archive is opened once, so that a missing or broken one shows up early, and
// closed again with all its entries: nothing is read from it here.
void Open_Configuration_Archive() {
  Load_Trovefile_Cipher_Settings();
  RefCountPtr<TrovefileEncryptorFactoryClass> factory(new TrovefileEncryptorFactoryClass());
  TrovefileManagerClass manager(factory);
  factory = nullptr;
  Register_Loose_File(HG_CONFIG_ARCHIVE);
  if (manager.Add_Trovefile(HG_CONFIG_ARCHIVE, 0, 0, 0) < 0) {
    KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_WARN,
                  "Hearthgate -- Could not open %s", HG_CONFIG_ARCHIVE);
  }
  manager.Remove_All_Trovefiles();
}

void Load_Player_Settings() {
  UserSettingsClass& settings = UserSettingsClass::Get_Instance();
  settings.Register();
  settings.Load();
  settings.Set_Installed(true);
  settings.Save(0);
}

// One error line, and the exit code of a start refused before anything was registered.
int Refuse_Start(const KW_string& reason, int exit_code) {
  KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_ERROR, "Hearthgate -- Not started: %s",
                reason.c_str());
  Get_Launcher_State().Command_Line.reset();
  Flush_Log();
  return exit_code;
}

}  // namespace

LauncherStateStruct& Get_Launcher_State() {
  static LauncherStateStruct state;
  return state;
}

KW_string Check_Child_Argument(const KW_string& argument) {
  const size_t quote = argument.find('"');
  if (quote == KW_string::npos) return KW_string();
  if (argument.find(' ') != KW_string::npos) return "a double quote in an argument holding a blank";
  // Without a blank the argument is one token; a quote opens a quoted text only at its
  // first byte or right after its first "=", and that text must end at its last byte.
  size_t open = KW_string::npos;
  if (argument[0] == '"') {
    open = 0;
  } else {
    const size_t equals = argument.find('=');
    if (equals != KW_string::npos && equals + 1 < argument.size() && argument[equals + 1] == '"') {
      open = equals + 1;
    }
  }
  if (open == KW_string::npos) return KW_string();
  const size_t close = argument.find('"', open + 1);
  if (close == argument.size() - 1) return KW_string();
  return open == 0 ? "a double quote at its start not closed at its last byte"
                   : "a double quote after its first \"=\" not closed at its last byte";
}

bool Make_Raw_Command_Line(int argc, const char* const* argv, KW_string& line,
                           KW_string& refusal) {
  line.clear();
  refusal.clear();
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr || argv[i][0] == '\0') continue;
    const KW_string argument = argv[i];
    const KW_string why = Check_Child_Argument(argument);
    if (!why.empty()) {
      line.clear();
      String_Printf(refusal, "argument %d \"%s\" cannot reach the children as one argument: %s",
                    i, Printable_Argument(argument).c_str(), why.c_str());
      return false;
    }
    if (!line.empty()) line += ' ';
    line += Quote_Argument(argument);
  }
  return true;
}

bool Choose_Instance_Index(const CommandLineClass& command_line, int32_t lock_index,
                           int32_t& index, KW_string& refusal, bool* asked) {
  index = lock_index;
  refusal.clear();
  if (asked != nullptr) *asked = false;
  // Read wide, so that a value past the int range is seen rather than wrapped.
  int64_t value = 0;
  if (!command_line.Get_Option_Value(HG_OPTION_GAMEINDEX, value)) return true;
  if (!Has_Valid_Client_Port(value)) {
    String_Printf(refusal,
                  "GAMEINDEX=%lld gives no valid client port (%d + %d * index must be %d-%d)",
                  static_cast<long long>(value), HG_CLIENT_PORT_BASE, HG_CLIENT_PORT_STEP,
                  HG_MIN_CLIENT_PORT, HG_MAX_CLIENT_PORT);
    return false;
  }
  index = int32_t(value);
  if (asked != nullptr) *asked = true;
  return true;
}

namespace {

// The serving launcher owns its index lock's mutex: only it, not a process that merely
// has the name open (one looking at the index, as the claim below does), is what a
// launcher that opens the name again after its file was removed must yield to.
bool Own_Index_Lock(KWHandle lock) {
  const uint32_t result = Wait_For_Named_Mutex(lock, 0);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0;
}

// Takes the index lock of the index into index_lock, unless another launcher serves the
// index: its index lock is held by another process, or other processes hold both role
// locks of one of its channels (a launcher and its client at work there: what is left
// when the index lock's file was removed under its holder). False, with the reason.
bool Try_Claim_Index(int32_t index, KWHandle& index_lock, KW_string& refusal) {
  index_lock = nullptr;
  const KW_string name = Get_Instance_Lock_Mutex_Name(HG_INDEX_LOCK_NAME, index);
  bool existed = false;
  KWHandle lock = Create_Named_Mutex(name.c_str(), false, &existed);
  if (lock != nullptr && existed) {
    Close_Named_Mutex(lock);
    String_Printf(refusal, "its index lock %s is held by another process", name.c_str());
    return false;
  }
  // A lock that cannot be made because the runtime folder is refused decides nothing: the
  // channels cannot open either, and the IPC layer says why. Any other failure means the
  // name itself is taken (a FIFO, link or folder, a file kept locked or not ours): a
  // launcher that already serves the index keeps serving through the mutex it has open,
  // and nobody can tell it is not there, so the index is not claimed.
  if (lock == nullptr) {
    const NamedObjectFailureStruct failure = Get_Last_Named_Object_Failure();
    if (failure.Refusal != NamedObjectRefusal::FOLDER_REFUSED) {
      String_Printf(refusal, "its index lock %s cannot be opened (%s)", name.c_str(),
                    Describe_Named_Object_Failure(failure).c_str());
      return false;
    }
  }
  for (const bool server : {true, false}) {
    const NameRefClass channel = Make_HG_IPC_Channel_Name(server, index);
    int32_t held = 0;
    for (int32_t role = 0; role < IPC_ROLE_LOCK_COUNT; ++role) {
      const KW_string role_name = Get_Instance_Lock_Mutex_Name(channel.Get_String(), role);
      bool role_existed = false;
      KWHandle role_lock = Create_Named_Mutex(role_name.c_str(), false, &role_existed);
      if (role_lock == nullptr) continue;
      if (role_existed) ++held;
      // Only looked at: a role this process made is let go at once.
      Close_Named_Mutex(role_lock);
    }
    if (held == IPC_ROLE_LOCK_COUNT) {
      String_Printf(refusal, "other processes hold both role locks of its channel %s",
                    channel.Get_String().c_str());
      if (lock != nullptr) Close_Named_Mutex(lock);
      return false;
    }
  }
  // A launcher whose file was removed may have opened the new one meanwhile and owns it.
  if (lock != nullptr && !Own_Index_Lock(lock)) {
    Close_Named_Mutex(lock);
    String_Printf(refusal, "its index lock %s is held by another process", name.c_str());
    return false;
  }
  index_lock = lock;
  return true;
}

void Log_Reopen_Failure(LauncherStateStruct& state, const KW_string& name) {
  if (state.Reopen_Failure_Logged) return;
  state.Reopen_Failure_Logged = true;
  KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_WARN,
                "Hearthgate -- The file of %s was removed or replaced, and the name could not "
                "be opened again (%s); tried again at each pass",
                name.c_str(),
                Describe_Named_Object_Failure(Get_Last_Named_Object_Failure()).c_str());
}

}  // namespace

bool Claim_Instance_Index(int32_t& index, bool asked, KWHandle& index_lock, KW_string& refusal) {
  index_lock = nullptr;
  refusal.clear();
  if (Try_Claim_Index(index, index_lock, refusal)) return true;
  // An index asked for is that index or none; -1 is what is left when no log id was free.
  if (asked || index < 0) return false;
  KW_string ignored;
  for (int32_t other = 0; other < HG_INSTANCE_LOCK_COUNT; ++other) {
    if (other == index || !Try_Claim_Index(other, index_lock, ignored)) continue;
    index = other;
    refusal.clear();
    return true;
  }
  String_Printf(refusal, "%s, and so is every other index 0-%d", KW_string(refusal).c_str(),
                HG_INSTANCE_LOCK_COUNT - 1);
  return false;
}

HeldLockCheck Keep_Log_Id_Lock(const KW_string& name, KWHandle& lock) {
  if (lock == nullptr || Is_Named_Mutex_Name_Held(lock)) return HeldLockCheck::HELD;
  bool existed = false;
  KWHandle again = Create_Named_Mutex(name.c_str(), false, &existed);
  if (again == nullptr) return HeldLockCheck::UNOPENED;
  // A look that failed while the name still led to the file held (the open found it).
  if (existed && Is_Named_Mutex_Name_Held(lock)) {
    Close_Named_Mutex(again);
    return HeldLockCheck::HELD;
  }
  // Kept open either way: a log id counts as taken while any process has its name open.
  Close_Named_Mutex(lock);
  lock = again;
  return existed ? HeldLockCheck::SHARED : HeldLockCheck::RETAKEN;
}

HeldLockCheck Keep_Index_Lock(int32_t index, KWHandle& index_lock) {
  if (index_lock != nullptr && Is_Named_Mutex_Name_Held(index_lock)) return HeldLockCheck::HELD;
  const KW_string name = Get_Instance_Lock_Mutex_Name(HG_INDEX_LOCK_NAME, index);
  KWHandle again = Create_Named_Mutex(name.c_str(), false, nullptr);
  if (again == nullptr) return HeldLockCheck::UNOPENED;
  if (!Own_Index_Lock(again)) {
    Close_Named_Mutex(again);
    // A look that failed while the name still led to the file held: the owner met was
    // this launcher's own lock.
    if (index_lock != nullptr && Is_Named_Mutex_Name_Held(index_lock)) return HeldLockCheck::HELD;
    return HeldLockCheck::LOST;
  }
  // The old handle's mutex is on a file no name leads to: it goes with its last handle.
  if (index_lock != nullptr) Close_Named_Mutex(index_lock);
  index_lock = again;
  return HeldLockCheck::RETAKEN;
}

bool Keep_Launcher_Claims(LauncherStateStruct& state) {
  if (state.Lock_Index >= 0) {
    const KW_string name = Get_Instance_Lock_Mutex_Name(HG_INSTANCE_LOCK_NAME, state.Lock_Index);
    switch (Keep_Log_Id_Lock(name, state.Log_Id_Lock)) {
      case HeldLockCheck::RETAKEN:
        KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_WARN,
                      "Hearthgate -- The file of the log-id lock %s was removed or replaced by "
                      "another process; taken again",
                      name.c_str());
        break;
      case HeldLockCheck::SHARED:
        KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_WARN,
                      "Hearthgate -- The file of the log-id lock %s was removed or replaced by "
                      "another process, and another launcher took log id %d meanwhile: it "
                      "shares this log's number; the lock is kept open, so no later launcher "
                      "takes it",
                      name.c_str(), state.Lock_Index);
        break;
      case HeldLockCheck::UNOPENED:
        Log_Reopen_Failure(state, name);
        break;
      case HeldLockCheck::HELD:
      case HeldLockCheck::LOST:
        break;
    }
  }
  const KW_string index_name =
      Get_Instance_Lock_Mutex_Name(HG_INDEX_LOCK_NAME, state.Instance_Index);
  switch (Keep_Index_Lock(state.Instance_Index, state.Index_Lock)) {
    case HeldLockCheck::RETAKEN:
      KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_WARN,
                    "Hearthgate -- The file of the index lock %s was removed or replaced by "
                    "another process; taken again",
                    index_name.c_str());
      break;
    case HeldLockCheck::LOST:
      state.Index_Lost = true;
      KW_LOG_PRINTF(Default_Logger(), KW::KWLogger::LOG_LEVEL_ERROR,
                    "Hearthgate -- Stopped: instance index %d is in use by another launcher: "
                    "its index lock %s was taken by another process after its file was removed",
                    state.Instance_Index, index_name.c_str());
      return false;
    case HeldLockCheck::UNOPENED:
      Log_Reopen_Failure(state, index_name);
      break;
    case HeldLockCheck::HELD:
    case HeldLockCheck::SHARED:
      break;
  }
  return true;
}

KW_wstring Choose_Crash_Upload_Address(const CommandLineClass& command_line) {
  KW_wstring address = HG_DEFAULT_CRASH_UPLOAD_ADDRESS;
  command_line.Get_Option_Value(HG_OPTION_CRASHSERVER, address);
  return address;
}

LauncherCrashHandlingHook Set_Launcher_Crash_Handling_Hook(LauncherCrashHandlingHook hook) {
  return Crash_Handling_Hook.exchange(hook);
}

void Launcher_Cleanup() {
  RegistryLockWaitAllowance registry_waits(HG_EXIT_REGISTRY_WAIT_MS);
  LauncherStateStruct& state = Get_Launcher_State();
  if (state.Launcher_Key) state.Launcher_Key->Write_DWORD(HG_LAUNCHER_THREAD_VALUE, 0);
  NATUtilsClass& nat = NATUtilsClass::Get();
  nat.Remove_Firewall_Exclusion(nullptr);
  nat.Remove_Firewall_Exclusion(state.Client_Path.c_str());
  nat.Remove_Firewall_Exclusion(state.Server_Path.c_str());
  if (state.Launcher_Key) {
    state.Launcher_Key->Close();
    state.Launcher_Key.reset();
  }
}

int Hearthgate_Main(int argc, char** argv) {
  LauncherStateStruct& state = Get_Launcher_State();
  Set_Current_Directory_To_Program();
  Ensure_Library_Initialized();
  Init_Version_Record();
  Set_Product_Folder(HG_PRODUCT_FOLDER);
  Init_Hardware_Fingerprint();
  state.Lock_Index = Acquire_Instance_Lock_Index(HG_INSTANCE_LOCK_NAME, HG_INSTANCE_LOCK_COUNT);
  if (state.Lock_Index >= 0) {
    const KW_string log_id_lock =
        Get_Instance_Lock_Mutex_Name(HG_INSTANCE_LOCK_NAME, state.Lock_Index);
    state.Log_Id_Lock = Create_Named_Mutex(log_id_lock.c_str(), false, nullptr);
  }
  state.Instance_Index = state.Lock_Index;
  Set_Log_ID(state.Lock_Index);
  Set_Up_Logging();
  Log_Info("Hearthgate -- Startup");

  if (!Check_Direct3D_11() || !Check_Not_Safe_Mode()) {
    Flush_Log();
    return HG_EXIT_CHECK_REFUSED;
  }

  // The raw line is the launcher's own copy: the children's base line keeps its case,
  // and nothing reads the raw line afterwards, so it is not upper-cased.
  KW_string raw_command_line;
  KW_string refusal;
  if (!Make_Raw_Command_Line(argc, argv, raw_command_line, refusal)) {
    return Refuse_Start(refusal, HG_EXIT_CHECK_REFUSED);
  }
  state.Command_Line = std::make_unique<CommandLineClass>(raw_command_line);
  bool asked = false;
  if (!Choose_Instance_Index(*state.Command_Line, state.Lock_Index, state.Instance_Index,
                             refusal, &asked)) {
    return Refuse_Start(refusal, HG_EXIT_CHECK_REFUSED);
  }
  // Ring bytes carry no sender: two launchers on one index would serve each other's
  // clients, so the second one does not run a game at all.
  const int32_t wanted_index = state.Instance_Index;
  if (!Claim_Instance_Index(state.Instance_Index, asked, state.Index_Lock, refusal)) {
    KW_string line;
    String_Printf(line, "instance index %d is in use by another launcher: %s", wanted_index,
                  refusal.c_str());
    return Refuse_Start(line, HG_EXIT_INDEX_IN_USE);
  }
  if (state.Instance_Index != wanted_index) {
    KW_string line;
    String_Printf(line,
                  "Hearthgate -- Instance index %d (the log id) is served by another launcher; "
                  "this one serves %d",
                  wanted_index, state.Instance_Index);
    Log_Info(line.c_str());
  }
  Apply_Options(state);
  {
    // The settings alone are a dozen writes: a key held by another process must not
    // hold up the client for each of them.
    RegistryLockWaitAllowance registry_waits(HG_START_REGISTRY_WAIT_MS);
    Add_Firewall_Exceptions(state);
    Open_Launcher_Key(state);
    state.Base_Command_Line = raw_command_line;
    Install_Crash_Handling();
    Ensure_Settings_Keys();
    Open_Configuration_Archive();
    Load_Player_Settings();

    Run_Child_Watch_Loop(state);
  }

  Launcher_Cleanup();
  Log_Info("Hearthgate -- Exiting");
  state.Children = LauncherChildrenStruct{};
  state.Command_Line.reset();
  Flush_Log();
  return state.Index_Lost ? HG_EXIT_INDEX_IN_USE : HG_EXIT_OK;
}
