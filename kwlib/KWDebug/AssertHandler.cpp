// The assert handler.
//
// One call runs, in order: clear the thread's text buffer; note a silent mask; make a
// FATAL_IN_DEV assert fatal when asked; read "_SavedAsserts.txt" on the first assert;
// raise the count of every ignored record with this file and line (the assert is then
// "known": not shown, short report); build the report; decide whether it is shown
// (the ignore settings, then the display filter); ask (fatal box or assert dialog) and
// act on the answer; finally a fatal assert flushes the log and takes the crash path.
//
// The handler must work when everything else is failing: it uses no ThreadLocalClass
// (whose own failures assert), no string helpers with per-thread scratch, and state
// that is never destroyed.
#include "KWDebug/AssertHandler.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "KWCore/StringUtils.h"
#include "KWCore/Thread.h"
#include "KWDebug/AssertDialog.h"
#include "platform/Dialog.h"
#include "platform/Files.h"
#include "platform/Messages.h"
#include "platform/Notice.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Threads.h"

const char* const AssertFacilityTable[ASSERT_FACILITY_TABLE_SIZE] = {
    SAVED_ASSERTS_FILE_NAME,
    "INVALID_FACILITY",
    "GLOBAL_FACILITY",
    "INITIALIZATION_FACILITY",
    "SERVICE_FACILITY",
    "SHUTDOWN_FACILITY",
    "INPUT_FACILITY",
    "AUDIO_FACILITY",
    "GUI_FACILITY",
    "THREADING_FACILITY",
    "COMPONENT_FACILITY",
    "COMPONENT_SYSTEM_FACILITY",
    "SILENT_ASSERT",
    "ENUM_CONVERSION_FACILITY",
    "SCRIPT_FACILITY",
    "PLAYER_FACILITY",
    "NETWORK_FACILITY",
    "PERSISTENCE_FACILITY",
    "TORVE_GRAPHICS_FACILITY",
    "THREAD_HEAPS",
    "FILESYSTEM_FACILITY",
    "MOVEMENT_FACILITY",
    "EDITOR_FACILITY",
    "LOOT_FACILITY",
    "ABILITY_FACILITY",
    "CLIENT_FACILITY",
    "SERVER_FACILITY",
    "METRIC_FACILITY",
    "ACTION_CONDITION_FACILITY",
    "PHYSICS_FACILITY",
    "MISSION_FACILITY",
    "INVENTORY_FACILITY",
    "STEAM_FACILITY",
    "BEHAVIOR_FACILITY",
    "INTERACTION_FACILITY",
    "EXPRESSION_ENGINE_FACILITY",
    "BAD_DATA_FACILITY",
    "MONIKER_FACILITY",
    "REWARD_FACILITY",
    "TARGETING_FACILITY",
    "EVENT_SIGNAL_FACILITY",
    "UNIQUE_NAME_FACILITY",
    "ITEM_FACILITY",
    "SPAWN_FACILITY",
    "ATTRIBUTE_FACILITY",
    "EFFECT_FACILITY",
    "EFFECT_COMPONENT_FACILITY",
    "RESOURCE_LOCKING_FACILITY",
    "ROUND_FACILITY",
    "CHAT_SERVICE_FACILITY",
    "RMT_SERVICE_FACILITY",
    "FATAL_IN_DEV_FACILITY",
    "SAVE_LOAD_FACILITY",
    "CHA_CHING_FACILITY",
    "CONSOLE_COMMAND_FACILITY",
    "REPLAY_FACILITY",
};

std::atomic<uint8_t> IgnoreCodeAsserts{1};
std::atomic<uint8_t> IgnoreFatalAsserts{1};
std::atomic<uint8_t> IgnoreDataAsserts{1};
std::atomic<uint8_t> AlwaysSaveIgnoredAsserts{0};
std::atomic<uint8_t> FatalInDevAsserts{0};
std::atomic<uint8_t> AssertFilterEnabled{0};
std::atomic<uint64_t> AssertFilterMask{0};

namespace {

constexpr uint32_t DATA_MASK_LOW = 0xC01;      // bits 0, 10, 11
constexpr uint32_t DATA_MASK_HIGH = 0x2;       // bit 33
constexpr size_t EXPRESSION_LINE_SIZE = 1023;  // "Expr = %s\r\n" in at most 1,022 characters
constexpr size_t DIALOG_MESSAGE_SIZE = 1024;   // the dialog's problem line, 1,023 characters
constexpr size_t PROGRAM_NAME_SIZE = MAX_PATH;
constexpr const char* FATAL_HEADER =
    "\r\n === FATAL ASSERT! RETRY to debug or create dump file\r\n";
constexpr const char* DATA_MESSAGE_FORMAT =
    "BAD DATA: %s\r\n !!!! FIX ME if YOURS or incur wrath of fellow Developers !!!!, otherwise "
    "IGNORE to bypass ";
constexpr const char* CODE_MESSAGE_FORMAT =
    "PROBLEM = %s\r\n !!!! FIX ME if YOURS !!!!, otherwise IGNORE to bypass ";
constexpr const char* SAVED_ASSERT_WHITE_SPACE = " \t\n\v\f\r";

// Process-wide objects that are never destroyed: asserts raised by other static
// destructors at exit still find them.
template <typename T>
union Immortal {
  Immortal() : Value() {}
  ~Immortal() {}
  T& Get() { return Value; }
  T Value;
};

struct AssertContextState {
  std::mutex Lock;
  KW_string Text;
};

AssertContextState& Get_Context_State() {
  static Immortal<AssertContextState> state;
  return state.Get();
}

std::atomic<bool> g_saved_asserts_loaded{false};

// Held while the first assert reads "_SavedAsserts.txt": the load empties both lists,
// so no thread goes on to add a record before it is over.
std::mutex& Get_Saved_Asserts_Load_Lock() {
  static Immortal<std::mutex> lock;
  return lock.Get();
}

std::atomic<AssertStackTextHook> g_stack_text_hook{nullptr};
std::atomic<AssertCrashPathHook> g_crash_path_hook{nullptr};
std::atomic<AssertLogFlushHook> g_log_flush_hook{nullptr};
std::atomic<AssertTestRecordHook> g_test_record_hook{nullptr};

// ---------------------------------------------------------------------------------
// Per-thread state. Plain thread_local data (trivially destructible) plus one owner
// object whose destructor frees the text buffer when the thread ends: no pthread key
// is used, so the handler works even when the process has none left.

struct ThreadAssertState {
  char* Text = nullptr;
  int32_t Depth = 0;
  AssertEnding Last_Ending = AssertEnding::NONE;
  bool Owner_Gone = false;
};
thread_local ThreadAssertState t_state;

struct ThreadTextOwner {
  std::unique_ptr<char[]> Text;
  ~ThreadTextOwner() {
    t_state.Text = nullptr;
    t_state.Owner_Gone = true;
  }
};
thread_local ThreadTextOwner t_owner;

// Marks the handler as running on this thread for the life of the object.
class HandlerDepthGuard {
 public:
  HandlerDepthGuard() { ++t_state.Depth; }
  ~HandlerDepthGuard() { --t_state.Depth; }
  HandlerDepthGuard(const HandlerDepthGuard&) = delete;
  HandlerDepthGuard& operator=(const HandlerDepthGuard&) = delete;
  bool Is_Nested() const { return t_state.Depth > 1; }
};

// ---------------------------------------------------------------------------------
// Hooks and their defaults.

int32_t Default_Stack_Text(KW_string& text, int32_t, uint32_t& hash) {
  Platform_Notice_Once("KWDebug.AssertStackText",
                       "Asserts: stack walk not connected; Assert ID 0 and no stack text");
  text.clear();
  hash = 0;
  return 0;
}

void Default_Crash_Path(const char* assert_text) {
  Platform_Notice_Once("KWDebug.AssertCrashPath",
                       "Asserts: crash handling not connected; the assert ends the process "
                       "with a fault and no dump");
  if (assert_text != nullptr) {
    std::fprintf(stderr, "%s\n", assert_text);
    std::fflush(stderr);
  }
  Force_Crash();
}

void Default_Log_Flush() {
  Platform_Notice_Once("KWDebug.AssertLogFlush",
                       "Asserts: asynchronous logging not connected; nothing to flush");
}

int32_t Call_Stack_Text(KW_string& text, int32_t frames_to_skip, uint32_t& hash) {
  AssertStackTextHook hook = g_stack_text_hook.load(std::memory_order_acquire);
  return (hook != nullptr ? hook : &Default_Stack_Text)(text, frames_to_skip, hash);
}

void Flush_Log() {
  AssertLogFlushHook hook = g_log_flush_hook.load(std::memory_order_acquire);
  (hook != nullptr ? hook : &Default_Log_Flush)();
}

// The crash path; returns only in test mode.
void Enter_Crash_Path(const char* assert_text) {
  if (Is_Assert_Test_Mode()) {
    t_state.Last_Ending = AssertEnding::CRASH_PATH;
    return;
  }
  AssertCrashPathHook hook = g_crash_path_hook.load(std::memory_order_acquire);
  (hook != nullptr ? hook : &Default_Crash_Path)(assert_text);
  Force_Crash();  // a crash path must not return
}

// Abort and Cancel: the log is flushed and the process ends without the crash path;
// returns only in test mode.
void End_Process_For_Abort() {
  Flush_Log();
  if (Is_Assert_Test_Mode()) {
    t_state.Last_Ending = AssertEnding::EXIT;
    return;
  }
  std::_Exit(ASSERT_ABORT_EXIT_CODE);
}

// ---------------------------------------------------------------------------------
// Text helpers.

// Appends up to `length` bytes of text; false when it had to be cut.
bool Append_Bounded(char* buffer, const char* text, size_t length) {
  const size_t used = strnlen(buffer, ASSERT_TEXT_SIZE);
  if (used >= ASSERT_TEXT_SIZE) {
    buffer[ASSERT_TEXT_SIZE - 1] = '\0';
    return length == 0;
  }
  const size_t room = ASSERT_TEXT_SIZE - 1 - used;
  const size_t taken = length < room ? length : room;
  std::memcpy(buffer + used, text, taken);
  buffer[used + taken] = '\0';
  return taken == length;
}

// The program's path, cut to MAX_PATH - 1 bytes; "Unknown" when it cannot be read.
void Get_Program_Name(char (&out)[PROGRAM_NAME_SIZE]) {
  const ssize_t length = readlink("/proc/self/exe", out, sizeof out - 1);
  if (length <= 0) {
    std::snprintf(out, sizeof out, "%s", "Unknown");
    return;
  }
  out[length] = '\0';
}

// ---------------------------------------------------------------------------------
// Lists.

IgnoredAssertRecord Make_Record(uint32_t mask_low, uint32_t mask_high, const char* file,
                                int32_t line, int32_t count) {
  IgnoredAssertRecord record;
  record.Mask = (uint64_t(mask_high) << 32) | mask_low;
  record.File = file;
  record.Line = line;
  record.Count = count;
  return record;
}

// Raises the count of every record of the list with this file and line by `count`;
// true when any. The caller holds list.Lock.
bool Count_Records(IgnoredAssertList& list, const char* file, int32_t line, int32_t count) {
  const size_t file_length = std::strlen(file);
  bool known = false;
  for (IgnoredAssertRecord& record : list.Records) {
    if (record.Line != line || record.File.size() != file_length) continue;
    if (std::memcmp(record.File.data(), file, file_length) != 0) continue;
    record.Count += count;
    known = true;
  }
  return known;
}

void Add_To_Ignored(const IgnoredAssertRecord& record) {
  IgnoredAssertList& list = Get_Ignored_Asserts();
  CriticalSectionLockClass lock(list.Lock);
  Add_Ignored_Assert(list, record);
}

// Adds the record unless another thread added one for its file and line since this
// thread looked (then that record's count goes up instead); true when added.
bool Add_Or_Count_Ignored(const IgnoredAssertRecord& record) {
  IgnoredAssertList& list = Get_Ignored_Asserts();
  CriticalSectionLockClass lock(list.Lock);
  if (Count_Records(list, record.File.c_str(), record.Line, record.Count)) return false;
  Add_Ignored_Assert(list, record);
  return true;
}

// The same for the saved list, which is written out after an add.
void Add_To_Saved_And_Save(const IgnoredAssertRecord& record) {
  IgnoredAssertList& list = Get_Saved_Asserts();
  CriticalSectionLockClass lock(list.Lock);
  if (Count_Records(list, record.File.c_str(), record.Line, record.Count)) return;
  Add_Ignored_Assert(list, record);
  Save_Ignored_Asserts();
}

// Adds the record to the ignored list and, when asked, to the saved list and file.
void Ignore_Assert(const IgnoredAssertRecord& record) {
  Add_Or_Count_Ignored(record);
  if (AlwaysSaveIgnoredAsserts.load(std::memory_order_relaxed) != 0 || Is_Control_Key_Down())
    Add_To_Saved_And_Save(record);
}

// Raises the count of every ignored record with this file and line; true when any.
// With `unknown_record`, a new assert's record is added in the same lock scope (so that
// two threads raising it at once add it once); false then means it was added.
bool Count_Known_Assert(const char* file, int32_t line,
                        const IgnoredAssertRecord* unknown_record = nullptr) {
  IgnoredAssertList& list = Get_Ignored_Asserts();
  CriticalSectionLockClass lock(list.Lock);
  if (Count_Records(list, file, line, 1)) return true;
  if (unknown_record != nullptr) Add_Ignored_Assert(list, *unknown_record);
  return false;
}

// Reads "_SavedAsserts.txt" once, before any record is added: a thread that comes while
// another reads it waits for the read to end.
void Load_Saved_Asserts_Once() {
  if (g_saved_asserts_loaded.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(Get_Saved_Asserts_Load_Lock());
  if (g_saved_asserts_loaded.load(std::memory_order_acquire)) return;
  Load_Ignored_Asserts();
  g_saved_asserts_loaded.store(true, std::memory_order_release);
}

void Empty_List(IgnoredAssertList& list) {
  CriticalSectionLockClass lock(list.Lock);
  list.Records.Clear();
}

// ---------------------------------------------------------------------------------
// Saved-asserts entries.

bool Is_Scan_White_Space(uint8_t c) {
  return c != 0 && std::strchr(SAVED_ASSERT_WHITE_SPACE, c) != nullptr;
}

// One entry "%d, %s" within [at, end): the line, then the file name cut to 8,191
// bytes. False when either value is missing or the line does not fit 32 bits.
bool Scan_Saved_Entry(const uint8_t* at, const uint8_t* end, int32_t& line, KW_string& file) {
  while (at < end && Is_Scan_White_Space(*at)) ++at;
  bool negative = false;
  if (at < end && (*at == '-' || *at == '+')) negative = (*at++ == '-');
  if (at >= end || *at < '0' || *at > '9') return false;
  int64_t value = 0;
  for (; at < end && *at >= '0' && *at <= '9'; ++at) {
    value = value * 10 + (*at - '0');
    if (value > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  if (at >= end || *at != ',') return false;
  ++at;
  while (at < end && Is_Scan_White_Space(*at)) ++at;
  const uint8_t* name = at;
  while (at < end && *at != 0 && !Is_Scan_White_Space(*at)) ++at;
  if (at == name) return false;
  const size_t length = size_t(at - name);
  const size_t kept =
      length < SAVED_ASSERT_ENTRY_BUFFER_SIZE - 1 ? length : SAVED_ASSERT_ENTRY_BUFFER_SIZE - 1;
  line = int32_t(value);
  file.assign(reinterpret_cast<const char*>(name), kept);
  return true;
}

void Write_Le32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

}  // namespace

// ---------------------------------------------------------------------------------
// Facilities.

const char* Get_Assert_Facility_Name(int32_t bit) {
  if (bit < 0 || bit >= ASSERT_FACILITY_NAME_COUNT) return nullptr;
  return AssertFacilityTable[ASSERT_FACILITY_FIRST_NAME_ROW + bit];
}

int32_t Get_Assert_Facility_Count() { return REPLAY_FACILITY_BIT + 2; }

bool Is_Silent_Assert(uint32_t mask_low, uint32_t) {
  return (mask_low & uint32_t(SILENT_ASSERT)) != 0;
}

bool Is_Data_Assert(uint32_t mask_low, uint32_t mask_high) {
  return (mask_low & DATA_MASK_LOW) != 0 || (mask_high & DATA_MASK_HIGH) != 0;
}

bool Is_Fatal_In_Dev_Assert(uint32_t mask_low, uint32_t mask_high) {
  return ((uint64_t(mask_high) << 32) | mask_low) == FATAL_IN_DEV_FACILITY;
}

void Get_Assert_Facility_Names(uint32_t mask_low, uint32_t mask_high,
                               char (&out)[ASSERT_FACILITY_TEXT_SIZE]) {
  const uint64_t mask = (uint64_t(mask_high) << 32) | mask_low;
  out[0] = '\0';
  if (mask == INVALID_FACILITY) {
    std::snprintf(out, sizeof out, "%s", AssertFacilityTable[1]);
    return;
  }
  if (mask == GLOBAL_FACILITY) {
    std::snprintf(out, sizeof out, "%s", AssertFacilityTable[2]);
    return;
  }
  size_t used = 0;
  for (int32_t bit = 0; bit < ASSERT_FACILITY_NAME_COUNT && used < sizeof out - 1; ++bit) {
    if ((mask & (uint64_t(1) << bit)) == 0) continue;
    const int written = std::snprintf(out + used, sizeof out - used, "%s%s", used == 0 ? "" : " , ",
                                      Get_Assert_Facility_Name(bit));
    if (written < 0) break;
    used += size_t(written);
  }
}

uint64_t Parse_Assert_Facility_Names(const char* text) {
  if (text == nullptr) return GLOBAL_FACILITY;
  if (std::strcmp(text, AssertFacilityTable[2]) == 0) return GLOBAL_FACILITY;
  KW_string scratch(text);
  int32_t position = 0;
  uint64_t mask = 0;
  while (char* token = String_Next_Token(position, scratch.data(), "| ,\t\n")) {
    if (std::strcmp(token, AssertFacilityTable[2]) == 0) continue;
    int32_t bit = 0;
    while (bit < ASSERT_FACILITY_NAME_COUNT &&
           std::strcmp(token, Get_Assert_Facility_Name(bit)) != 0)
      ++bit;
    if (bit == ASSERT_FACILITY_NAME_COUNT) return INVALID_FACILITY;
    mask |= uint64_t(1) << bit;
  }
  return mask;
}

// ---------------------------------------------------------------------------------
// Lists and the saved-asserts file.

IgnoredAssertList& Get_Ignored_Asserts() {
  static Immortal<IgnoredAssertList> list;
  return list.Get();
}

IgnoredAssertList& Get_Saved_Asserts() {
  static Immortal<IgnoredAssertList> list;
  return list.Get();
}

void Add_Ignored_Assert(IgnoredAssertList& list, const IgnoredAssertRecord& record) {
  list.Records.Add(record);
}

void Format_Saved_Asserts(std::vector<uint8_t>& out) {
  out.clear();
  IgnoredAssertList& list = Get_Saved_Asserts();
  CriticalSectionLockClass lock(list.Lock);
  Write_Le32(out, 0);  // the count, set once the entries kept are known
  uint32_t count = 0;
  char entry[SAVED_ASSERT_ENTRY_BUFFER_SIZE];
  for (const IgnoredAssertRecord& record : list.Records) {
    // Only entries the reader reads back as they are: a name it would end early (white
    // space, a NUL) or find missing, and an entry cut by the buffer, are left out.
    const KW_string& name = record.File;
    if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
          return c == 0 || Is_Scan_White_Space(uint8_t(c));
        }))
      continue;
    const int written =
        std::snprintf(entry, sizeof entry, "%d, %s\r\n", int(record.Line), name.c_str());
    if (written < 0 || size_t(written) >= sizeof entry) continue;
    // A file past the reader's bound would be read as nothing at all.
    if (out.size() + size_t(written) + 1 > SAVED_ASSERTS_MAX_FILE_SIZE) break;
    out.insert(out.end(), entry, entry + written);
    out.push_back(0);
    ++count;
  }
  for (int shift = 0; shift < 32; shift += 8) out[size_t(shift / 8)] = uint8_t(count >> shift);
}

void Save_Ignored_Asserts() {
  IgnoredAssertList& list = Get_Saved_Asserts();
  CriticalSectionLockClass lock(list.Lock);
  std::vector<uint8_t> image;
  Format_Saved_Asserts(image);
  Delete_File(SAVED_ASSERTS_FILE_NAME);
  const FileHandle file = Open_File(SAVED_ASSERTS_FILE_NAME, 1);
  if (file == INVALID_FILE_HANDLE) return;
  Write_File(file, image.data(), uint32_t(image.size()));
  Close_File(file);
}

int32_t Load_Ignored_Asserts_From_Memory(const uint8_t* data, size_t size) {
  if (size > SAVED_ASSERTS_MAX_FILE_SIZE) return -1;
  Empty_List(Get_Saved_Asserts());
  Empty_List(Get_Ignored_Asserts());
  if (data == nullptr || size < 4) return 0;
  const int32_t count = int32_t(uint32_t(data[0]) | uint32_t(data[1]) << 8 |
                                uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
  const uint8_t* at = data + 4;
  const uint8_t* const end = data + size;
  int32_t loaded = 0;
  while (loaded < count && at < end) {
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(at, 0, size_t(end - at)));
    const uint8_t* entry_end = nul != nullptr ? nul : end;
    IgnoredAssertRecord record;
    if (!Scan_Saved_Entry(at, entry_end, record.Line, record.File)) break;
    Add_To_Ignored(record);
    {
      IgnoredAssertList& saved = Get_Saved_Asserts();
      CriticalSectionLockClass lock(saved.Lock);
      Add_Ignored_Assert(saved, record);
    }
    ++loaded;
    at = nul != nullptr ? nul + 1 : end;
  }
  return loaded;
}

void Load_Ignored_Asserts() {
  const FileHandle file = Open_File(SAVED_ASSERTS_FILE_NAME, 0);
  if (file == INVALID_FILE_HANDLE) return;
  const uint32_t size = Get_File_Size(file);
  if (size == INVALID_FILE_SIZE || size > SAVED_ASSERTS_MAX_FILE_SIZE) {
    Close_File(file);
    return;
  }
  std::vector<uint8_t> data(size);
  uint32_t read = 0;
  const bool ok = size == 0 || Read_File(file, data.data(), size, &read);
  Close_File(file);
  if (!ok) return;
  Load_Ignored_Asserts_From_Memory(data.data(), read);
}

bool Get_Saved_Asserts_Loaded() { return g_saved_asserts_loaded.load(std::memory_order_acquire); }

void Set_Saved_Asserts_Loaded(bool loaded) {
  g_saved_asserts_loaded.store(loaded, std::memory_order_release);
}

// ---------------------------------------------------------------------------------
// Settings, context, threads.

void Set_Ignore_Asserts(bool ignore) {
  const uint8_t value = ignore ? 1 : 0;
  IgnoreCodeAsserts.store(value, std::memory_order_relaxed);
  IgnoreFatalAsserts.store(value, std::memory_order_relaxed);
  IgnoreDataAsserts.store(value, std::memory_order_relaxed);
}

bool Matches_Assert_Filter(uint32_t mask_low, uint32_t mask_high) {
  const uint64_t filter = AssertFilterMask.load(std::memory_order_relaxed);
  const uint64_t mask = (uint64_t(mask_high) << 32) | mask_low;
  return (mask & filter) == filter;
}

void Set_Assert_Context(const char* text) {
  AssertContextState& state = Get_Context_State();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Text = text != nullptr ? text : "";
}

void Get_Assert_Context(KW_string& out) {
  AssertContextState& state = Get_Context_State();
  std::lock_guard<std::mutex> guard(state.Lock);
  out = state.Text;
}

bool Is_Main_Thread() { return Get_Current_Thread_Id() == Get_Main_Thread().Get_Thread_Id(); }

bool Is_Control_Key_Down() { return false; }

// ---------------------------------------------------------------------------------
// Text buffer.

size_t Get_Assert_Text_Size() { return ASSERT_TEXT_SIZE; }

char* Get_Assert_Text_Buffer() {
  if (t_state.Text != nullptr) return t_state.Text;
  std::unique_ptr<char[]> text = std::make_unique<char[]>(ASSERT_TEXT_SIZE);
  t_state.Text = text.get();
  if (!t_state.Owner_Gone) {
    t_owner.Text = std::move(text);
  } else {
    // The thread is ending and its owner is gone: the buffer is left to the exit.
    static_cast<void>(text.release());
  }
  return t_state.Text;
}

char* Get_Cleared_Assert_Text_Buffer() {
  char* text = Get_Assert_Text_Buffer();
  std::memset(text, 0, ASSERT_TEXT_SIZE);
  return text;
}

bool Copy_Assert_Text(char* buffer, const char* text) {
  buffer[0] = '\0';
  return Append_Assert_Text(buffer, text);
}

bool Append_Assert_Text(char* buffer, const char* text) {
  if (text == nullptr) return true;
  return Append_Bounded(buffer, text, std::strlen(text));
}

bool Append_Assert_Line(char* buffer, const char* label, const char* text) {
  const bool label_fits = Append_Assert_Text(buffer, label);
  const bool text_fits = Append_Assert_Text(buffer, text);
  return Append_Assert_Text(buffer, "\r\n") && label_fits && text_fits;
}

bool Append_Assert_Number(char* buffer, const char* label, uint32_t number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%u", unsigned(number));
  return Append_Assert_Line(buffer, label, digits);
}

void Clear_Assert_Text(char* buffer) { std::memset(buffer, 0, ASSERT_TEXT_SIZE); }

// ---------------------------------------------------------------------------------
// The handler.

uint32_t Build_Assert_Text(char* buffer, const char* expression, const char* file, int32_t line,
                           uint32_t mask_low, uint32_t mask_high, const char* problem, bool fatal,
                           bool known) {
  Clear_Assert_Text(buffer);
  if (fatal) Append_Assert_Text(buffer, FATAL_HEADER);
  char expression_line[EXPRESSION_LINE_SIZE];
  std::snprintf(expression_line, sizeof expression_line, "Expr = %s\r\n", expression);
  Append_Assert_Text(buffer, expression_line);
  if (problem != nullptr) Append_Assert_Line(buffer, "Problem = ", problem);
  if (!known) {
    char facility[ASSERT_FACILITY_TEXT_SIZE];
    Get_Assert_Facility_Names(mask_low, mask_high, facility);
    Append_Assert_Line(buffer, "Facility = ", facility);
    char program[PROGRAM_NAME_SIZE];
    Get_Program_Name(program);
    Append_Assert_Line(buffer, "Program = ", program);
    KW_string context;
    Get_Assert_Context(context);
    if (!context.empty()) Append_Assert_Line(buffer, "Context = ", context.c_str());
    Append_Assert_Line(buffer, "File = ", file);
    char line_text[16];
    std::snprintf(line_text, sizeof line_text, "%d", int(line));
    Append_Assert_Line(buffer, "Line = ", line_text);
  }
  KW_string stack;
  uint32_t assert_id = 0;
  Call_Stack_Text(stack, 1, assert_id);
  Append_Assert_Number(buffer, "Assert_ID = ", assert_id);
  if (!known) Append_Assert_Text(buffer, stack.c_str());
  return assert_id;
}

void Format_Assert_Dialog_Message(KW_string& out, const char* expression, bool data) {
  char message[DIALOG_MESSAGE_SIZE];
  std::snprintf(message, sizeof message, data ? DATA_MESSAGE_FORMAT : CODE_MESSAGE_FORMAT,
                expression != nullptr ? expression : "");
  out = message;
}

namespace {

bool Is_Shown(uint32_t mask_low, uint32_t mask_high, bool fatal) {
  const bool data = Is_Data_Assert(mask_low, mask_high);
  return (IgnoreCodeAsserts.load(std::memory_order_relaxed) == 0 && !data) ||
         (IgnoreFatalAsserts.load(std::memory_order_relaxed) == 0 && fatal) ||
         (IgnoreDataAsserts.load(std::memory_order_relaxed) == 0 && data);
}

// The assert dialog or the fatal box; the answer.
int32_t Ask(const char* text, const char* expression, uint32_t mask_low, uint32_t mask_high,
            bool fatal, uint32_t assert_id) {
  void* owner = Is_Main_Thread() ? Get_Main_Window() : nullptr;
  if (fatal) {
    return Show_Message_Box(text, FATAL_ASSERT_TITLE,
                            MB_RETRYCANCEL | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND,
                            IDRETRY);
  }
  KW_string message;
  Format_Assert_Dialog_Message(message, expression, Is_Data_Assert(mask_low, mask_high));
  AssertDialogClass dialog;
  dialog.Init_Assert_Dialog_Text(nullptr, owner, ASSERT_DIALOG_TITLE, message.c_str(), text,
                                 assert_id);
  const int32_t answer = dialog.Show_Assert_Dialog();
  dialog.Free_Assert_Dialog_Text();
  return answer;
}

// Acts on the answer; false when the handler is to stop here (test mode endings).
bool Act_On_Answer(int32_t answer, const char* text, const IgnoredAssertRecord& record) {
  switch (answer) {
    case IDABORT:
    case IDCANCEL:
      End_Process_For_Abort();
      return false;
    case IDRETRY:
      Enter_Crash_Path(text);
      return false;
    case IDIGNORE:
      if (Show_Message_Box(IGNORE_FURTHER_TEXT, IGNORE_FURTHER_TITLE,
                           MB_YESNO | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND) == IDYES)
        Ignore_Assert(record);
      return true;
    default:
      return true;
  }
}

void Record_For_Test(const char* expression, const char* file, int32_t line, uint32_t mask_low,
                     uint32_t mask_high, const char* problem, bool fatal) {
  AssertTestRecordHook hook = g_test_record_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  t_state.Last_Ending = AssertEnding::NONE;
  hook(expression, file, line, mask_low, mask_high, problem, fatal);
}

}  // namespace

void Handle_Assert(const char* expression, const char* file, int32_t line, uint32_t mask_low,
                   uint32_t mask_high, const char* problem, bool fatal) {
  if (expression == nullptr) expression = "";
  if (file == nullptr) file = "";
  Record_For_Test(expression, file, line, mask_low, mask_high, problem, fatal);

  HandlerDepthGuard depth;
  if (depth.Is_Nested()) {
    if (fatal) Enter_Crash_Path(expression);
    return;
  }

  char* text = Get_Cleared_Assert_Text_Buffer();
  bool skip = Is_Silent_Assert(mask_low, mask_high);
  if (Is_Fatal_In_Dev_Assert(mask_low, mask_high) &&
      FatalInDevAsserts.load(std::memory_order_relaxed) != 0)
    fatal = true;
  Load_Saved_Asserts_Once();
  const IgnoredAssertRecord record = Make_Record(mask_low, mask_high, file, line, 1);
  // An assert nobody is asked about is recorded where it is found unknown; one that is
  // shown or filtered is added later, and the add looks again (Add_Or_Count_Ignored).
  const bool shown = Is_Shown(mask_low, mask_high, fatal);
  const bool known = Count_Known_Assert(file, line, !skip && !shown ? &record : nullptr);
  skip = skip || known;

  const uint32_t assert_id =
      Build_Assert_Text(text, expression, file, line, mask_low, mask_high, problem, fatal, known);

  if (!skip && shown) {
    if (AssertFilterEnabled.load(std::memory_order_relaxed) != 0 &&
        !Matches_Assert_Filter(mask_low, mask_high)) {
      Ignore_Assert(record);
    } else {
      const int32_t answer = Ask(text, expression, mask_low, mask_high, fatal, assert_id);
      if (!Act_On_Answer(answer, text, record)) return;
    }
  }

  if (fatal) {
    Flush_Log();
    Enter_Crash_Path(text);
  }
}

void Install_Assert_Handler() { Set_Assert_Handler_Hook(&Handle_Assert); }

// ---------------------------------------------------------------------------------
// Hook setters and test mode.

AssertStackTextHook Set_Assert_Stack_Text_Hook(AssertStackTextHook hook) {
  return g_stack_text_hook.exchange(hook, std::memory_order_acq_rel);
}

AssertCrashPathHook Set_Assert_Crash_Path_Hook(AssertCrashPathHook hook) {
  return g_crash_path_hook.exchange(hook, std::memory_order_acq_rel);
}

AssertLogFlushHook Set_Assert_Log_Flush_Hook(AssertLogFlushHook hook) {
  return g_log_flush_hook.exchange(hook, std::memory_order_acq_rel);
}

AssertTestRecordHook Set_Assert_Test_Mode(AssertTestRecordHook hook) {
  return g_test_record_hook.exchange(hook, std::memory_order_acq_rel);
}

bool Is_Assert_Test_Mode() { return g_test_record_hook.load(std::memory_order_acquire) != nullptr; }

AssertEnding Get_Last_Assert_Ending() { return t_state.Last_Ending; }
