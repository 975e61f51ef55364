// The assert handler: what every failed check of the library ends in.
//
// Install_Assert_Handler connects Handle_Assert to the assert entry of KWCore
// (Assert_Handler). For each assert the handler builds a readable report in the calling
// thread's 32,768-byte text buffer, decides from the facility mask, the fatal flag and
// the settings below whether a person is asked (the assert dialog, AssertDialog.h, or
// the fatal message box), remembers asserts that are not to be shown again (this run:
// the ignored list; later runs too: the saved list and "_SavedAsserts.txt" in the
// current directory) and ends the process when the assert is fatal. It never writes to
// the log.
//
// Endings:
// - a fatal assert that is not shown, or one answered Retry: the log flush hook (fatal
//   only), then the crash path hook, which must not return (if it does, the process
//   faults anyway);
// - Abort or Cancel: the log flush hook, then the process ends with exit code
//   ASSERT_ABORT_EXIT_CODE (3), without the crash path;
// - test mode (Set_Assert_Test_Mode) replaces these endings by a return and notes
//   which ending was taken (Get_Last_Assert_Ending); everything before them runs.
//
// Headless differences: boxes and the dialog answer through the platform dialog
// (platform/Dialog.h): the fatal box Retry, the assert dialog Ignore (as Esc),
// "Ignore further occurrences" the box's default (Yes) unless KW_DIALOG_ANSWER or a
// test hook says otherwise. There is no keyboard: the Ctrl key always reads as up, so
// only AlwaysSaveIgnoredAsserts sends ignored asserts to "_SavedAsserts.txt".
//
// An assert raised on a thread while the handler already runs on it (by code the
// handler calls) is recorded in test mode but not reported again; a fatal one ends the
// process at once through the crash path.
//
// Ownership: the two lists, the context and the settings are process-wide and live
// until the process ends (never destroyed, so asserts during exit still work). Each
// thread's text buffer is allocated on its first assert and freed when it ends.
//
// Thread safety: any thread may assert. The text buffer is per thread; each list has
// its own critical section (recursive), held only around a list operation (and, for
// the saved list, the file write that follows); the two are never held together. A new
// assert raised by several threads at once gets one record (an add looks for the file
// and line again under the lock and counts instead), and "_SavedAsserts.txt" is read
// by the first assert before any thread adds a record. The settings are relaxed atomics
// read without a lock. Hooks are swapped atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/DynamicArray.h"
#include "platform/CriticalSection.h"
#include "platform/Types.h"

// ---------------------------------------------------------------------------------
// Facilities.

// Row 0 the saved-asserts file name, row 1 "INVALID_FACILITY", row 2
// "GLOBAL_FACILITY", rows 3 to 55 the names of bits 0 to 52.
constexpr int32_t ASSERT_FACILITY_TABLE_SIZE = 56;
constexpr int32_t ASSERT_FACILITY_FIRST_NAME_ROW = 3;
constexpr int32_t ASSERT_FACILITY_NAME_COUNT = 53;
extern const char* const AssertFacilityTable[ASSERT_FACILITY_TABLE_SIZE];

constexpr char SAVED_ASSERTS_FILE_NAME[] = "_SavedAsserts.txt";

// The name of facility bit 0..52; null for other bits.
const char* Get_Assert_Facility_Name(int32_t bit);
// The last facility's bit number plus 2: 54.
int32_t Get_Assert_Facility_Count();

// Facility classes of a mask given as its two halves.
// Silent: bit 9 (SILENT_ASSERT).
bool Is_Silent_Assert(uint32_t mask_low, uint32_t mask_high);
// Data: any of bits 0, 10, 11, 33.
bool Is_Data_Assert(uint32_t mask_low, uint32_t mask_high);
// Exactly bit 48 (FATAL_IN_DEV_FACILITY).
bool Is_Fatal_In_Dev_Assert(uint32_t mask_low, uint32_t mask_high);

// The facility text of a mask: "INVALID_FACILITY" for all 64 bits, "GLOBAL_FACILITY"
// for 0, otherwise the names of the set bits from bit 0 up joined by " , " (bits above
// 52 have no name). Cut to 255 characters; `out` is the caller's, so threads share
// nothing.
constexpr size_t ASSERT_FACILITY_TEXT_SIZE = 256;
void Get_Assert_Facility_Names(uint32_t mask_low, uint32_t mask_high,
                               char (&out)[ASSERT_FACILITY_TEXT_SIZE]);
// The mask of a list of names separated by any of '|', ' ', ',', tab and newline.
// The whole text "GLOBAL_FACILITY" and a text without names give 0; a name that is no
// facility name gives INVALID_FACILITY. "GLOBAL_FACILITY" among other names adds no
// bit. A null text gives 0.
uint64_t Parse_Assert_Facility_Names(const char* text);

// ---------------------------------------------------------------------------------
// Ignore lists.

struct IgnoredAssertRecord {
  uint64_t Mask = 0;
  KW_string File;
  int32_t Line = 0;
  int32_t Count = 0;
};

struct IgnoredAssertList {
  CriticalSectionClass Lock;
  DynamicArrayClass<IgnoredAssertRecord> Records;
};

// Asserts not shown again in this run.
IgnoredAssertList& Get_Ignored_Asserts();
// Asserts also ignored in later runs: what "_SavedAsserts.txt" holds.
IgnoredAssertList& Get_Saved_Asserts();

// Appends a copy of the record. The caller holds list.Lock.
void Add_Ignored_Assert(IgnoredAssertList& list, const IgnoredAssertRecord& record);

// ---------------------------------------------------------------------------------
// "_SavedAsserts.txt": a 32-bit little-endian count N, then N entries, each the text
// "%d, %s\r\n" (line, source file) and one NUL byte.

// Entries are formatted in, and file names read into, buffers of this size; longer
// entries are cut to it (a file name to 8,191 bytes).
constexpr size_t SAVED_ASSERT_ENTRY_BUFFER_SIZE = 8192;
// A larger file is not read.
constexpr uint32_t SAVED_ASSERTS_MAX_FILE_SIZE = 1024 * 1024;

// Writes the file anew from the saved list (deleting the old one first); nothing when
// it cannot be created.
void Save_Ignored_Asserts();
// Reads the file when it exists (and is at most SAVED_ASSERTS_MAX_FILE_SIZE bytes) with
// Load_Ignored_Asserts_From_Memory.
void Load_Ignored_Asserts();
// Empties both lists, then appends each well-formed entry {line, file, mask 0, count 0}
// to both, reading at most N entries and never past `size`; the first malformed entry
// ends the reading. The file name ends at the first white space. Returns the entries
// read, or -1 (lists untouched) for more than SAVED_ASSERTS_MAX_FILE_SIZE bytes.
int32_t Load_Ignored_Asserts_From_Memory(const uint8_t* data, size_t size);
// The file image of the saved list (what Save_Ignored_Asserts writes): the entries, in
// list order, that the reader above reads back as they are, and N their number. Left
// out: an entry whose file name is empty or holds white space or a NUL, one longer than
// the entry buffer, and every entry from the first that would carry the image past
// SAVED_ASSERTS_MAX_FILE_SIZE.
void Format_Saved_Asserts(std::vector<uint8_t>& out);

// Whether "_SavedAsserts.txt" has been read: set by the first assert of the process,
// which reads it. Setting it keeps the handler from reading (hosts and tests).
bool Get_Saved_Asserts_Loaded();
void Set_Saved_Asserts_Loaded(bool loaded);

// ---------------------------------------------------------------------------------
// Settings: process-wide bytes and one mask, read without a lock.

// Initial values: the three ignore settings 1, the rest 0.
extern std::atomic<uint8_t> IgnoreCodeAsserts;  // asserts that are not data asserts
extern std::atomic<uint8_t> IgnoreFatalAsserts;
extern std::atomic<uint8_t> IgnoreDataAsserts;
extern std::atomic<uint8_t> AlwaysSaveIgnoredAsserts;  // ignored asserts also go to the file
extern std::atomic<uint8_t> FatalInDevAsserts;         // FATAL_IN_DEV_FACILITY asserts are fatal
extern std::atomic<uint8_t> AssertFilterEnabled;       // show only asserts that match the filter
extern std::atomic<uint64_t> AssertFilterMask;

// Sets the three ignore settings ("IGNOREASSERTS" sets them on).
void Set_Ignore_Asserts(bool ignore);

// True when the mask holds every bit of AssertFilterMask.
bool Matches_Assert_Filter(uint32_t mask_low, uint32_t mask_high);

// The process-wide context line of the report; null or "" clears it.
void Set_Assert_Context(const char* text);
void Get_Assert_Context(KW_string& out);

bool Is_Main_Thread();
// The Ctrl key's state: always up (no keyboard here).
bool Is_Control_Key_Down();

// ---------------------------------------------------------------------------------
// The per-thread text buffer and its helpers, each bounded to ASSERT_TEXT_SIZE bytes:
// text that does not fit is cut, the buffer always stays NUL-terminated. `buffer` is
// a buffer of ASSERT_TEXT_SIZE bytes (normally the thread's). The helpers return
// whether the whole text fitted.

constexpr size_t ASSERT_TEXT_SIZE = 32768;
size_t Get_Assert_Text_Size();

// The calling thread's buffer, allocated (zeroed) on first use; the library allocator
// stops the process when it cannot be had, so the result is never null.
char* Get_Assert_Text_Buffer();
char* Get_Cleared_Assert_Text_Buffer();

bool Copy_Assert_Text(char* buffer, const char* text);
bool Append_Assert_Text(char* buffer, const char* text);
// label, text, "\r\n"
bool Append_Assert_Line(char* buffer, const char* label, const char* text);
// label, number in unsigned decimal, "\r\n"
bool Append_Assert_Number(char* buffer, const char* label, uint32_t number);
void Clear_Assert_Text(char* buffer);

// ---------------------------------------------------------------------------------
// The handler.

constexpr int32_t ASSERT_ABORT_EXIT_CODE = 3;

inline constexpr const char* FATAL_ASSERT_TITLE =
    "FATAL ASSERT - Please press RETRY to generate a crash dump for engineers";
inline constexpr const char* ASSERT_DIALOG_TITLE = "Kettlewick Assert (TM)";
inline constexpr const char* IGNORE_FURTHER_TEXT = "Ignore further occurrences of this assert?";
inline constexpr const char* IGNORE_FURTHER_TITLE = "Kettlewick:";

// The handler proper (the signature of the KWCore assert hook).
void Handle_Assert(const char* expression, const char* file, int32_t line, uint32_t mask_low,
                   uint32_t mask_high, const char* problem, bool fatal);
// Connects Handle_Assert to the KWCore assert entry. Idempotent.
void Install_Assert_Handler();

// Builds the report of one assert into `buffer` (cleared first) as the handler does;
// `known` leaves out the facility, program, context, file, line and stack parts.
// Returns the Assert ID.
uint32_t Build_Assert_Text(char* buffer, const char* expression, const char* file, int32_t line,
                           uint32_t mask_low, uint32_t mask_high, const char* problem, bool fatal,
                           bool known);
// The problem line of the assert dialog: the BAD DATA form for data asserts.
void Format_Assert_Dialog_Message(KW_string& out, const char* expression, bool data);

// ---------------------------------------------------------------------------------
// Hooks for what later layers connect. Each setter returns the previous hook; null
// restores the default. An unconnected hook says so once through Platform_Notice_Once.

// The stack text of the calling thread and its hash (the Assert ID), skipping
// `frames_to_skip` frames; returns the frame count. Default: empty text, ID 0.
using AssertStackTextHook = int32_t (*)(KW_string& text, int32_t frames_to_skip, uint32_t& hash);
AssertStackTextHook Set_Assert_Stack_Text_Hook(AssertStackTextHook hook);

// Enters the crash handling so that it writes a dump; must not return. Default: the
// assert text on stderr (there is no exception report to hold it), then a fault
// (Force_Crash: SIGSEGV).
using AssertCrashPathHook = void (*)(const char* assert_text);
AssertCrashPathHook Set_Assert_Crash_Path_Hook(AssertCrashPathHook hook);

// Flushes the asynchronous log (creating the logging front end when needed). Default:
// nothing.
using AssertLogFlushHook = void (*)();
AssertLogFlushHook Set_Assert_Log_Flush_Hook(AssertLogFlushHook hook);

// ---------------------------------------------------------------------------------
// Test mode: a non-null hook turns it on. Every assert is handed to the hook first
// (arguments as passed), then handled as usual, except that the crash path and the
// process-ending answers return instead (see Get_Last_Assert_Ending).

using AssertTestRecordHook = void (*)(const char* expression, const char* file, int32_t line,
                                      uint32_t mask_low, uint32_t mask_high, const char* problem,
                                      bool fatal);
AssertTestRecordHook Set_Assert_Test_Mode(AssertTestRecordHook hook);
bool Is_Assert_Test_Mode();

enum class AssertEnding : int32_t {
  NONE = 0,        // the handler returned normally
  CRASH_PATH = 1,  // it would have entered the crash path
  EXIT = 2,        // it would have ended the process with ASSERT_ABORT_EXIT_CODE
};
// The ending of the calling thread's latest assert in test mode.
AssertEnding Get_Last_Assert_Ending();
