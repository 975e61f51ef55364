/*
 * These tests raise asserts through Handle_Assert, mostly by way of Raise, then read back what it
 * left: the two ignore lists, the boxes it asked for, the flush count, the thread's text buffer
 * and the ending it noted. The lists, settings and hooks are process-wide, so the main fixture
 * resets them around each test and swaps in doubles that answer boxes and count flushes. With the
 * recorder in place a fatal ending returns to the test. The death tests use no recorder and let a
 * child process really end, so they judge it by its exit status and its stderr.
 */
#include "KWDebug/AssertHandler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dialog.h"
#include "testing/AssertRecorder.h"
#include "testing/RoundTripSeeds.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------
// Test doubles: scripted box answers, a stack walk and a log flush that count.

struct ShownBox {
  // Text and caption are copied into strings because the pointers handed to the hook may lead into
  // the thread's report buffer, which the next assert on that thread clears.
  std::string Text;
  std::string Caption;
  uint32_t Style;
};

// Guards both g_boxes and g_answers, since a box may be asked for on any thread that asserts.
std::mutex g_box_lock;
std::vector<ShownBox> g_boxes;
std::map<std::string, int> g_answers;  // by caption; 0 lets the platform decide

// Notes the box, then answers by exact caption. A caption that is not in the map and one mapped to
// 0 come to the same thing: the platform picks its headless default.
int Scripted_Answer(const char* text, const char* caption, uint32_t style) {
  std::lock_guard<std::mutex> guard(g_box_lock);
  g_boxes.push_back({text, caption, style});
  auto found = g_answers.find(caption);
  return found == g_answers.end() ? 0 : found->second;
}

// Returns a copy taken under the lock, so a test can inspect it while later boxes are added. The
// mutex is not recursive: calling this while holding g_box_lock would deadlock.
std::vector<ShownBox> Shown_Boxes() {
  std::lock_guard<std::mutex> guard(g_box_lock);
  return g_boxes;
}

void Answer(const char* caption, int answer) {
  std::lock_guard<std::mutex> guard(g_box_lock);
  g_answers[caption] = answer;
}

std::atomic<int> g_flushes{0};
void Counting_Flush() { ++g_flushes; }

// Stays at -1 until Fixed_Stack is called, so a report built without asking the stack hook can be
// told from one that skipped 0 frames.
std::atomic<int> g_stack_skip{-1};
// Stands in for the stack walk so that a report can be compared byte for byte. The hash comes out
// as the Assert ID in unsigned decimal: 0xDEADBEEF prints as 3735928559.
int32_t Fixed_Stack(KW_string& text, int32_t frames_to_skip, uint32_t& hash) {
  g_stack_skip = frames_to_skip;
  text = "Stack:\n0x1\tframe_one\r\n";
  hash = 0xDEADBEEF;
  return 1;
}

// The death tests use this instead of the counter: a count raised in the child process is lost
// with it, while its stderr is what the parent matches.
void Flush_Marker() { std::fputs("log flushed\n", stderr); }

// Copies the records while holding the list's lock, so the checks that follow need no lock and
// cannot see a list change under them.
std::vector<IgnoredAssertRecord> Records_Of(IgnoredAssertList& list) {
  CriticalSectionLockClass lock(list.Lock);
  return std::vector<IgnoredAssertRecord>(list.Records.begin(), list.Records.end());
}

void Empty(IgnoredAssertList& list) {
  CriticalSectionLockClass lock(list.Lock);
  list.Records.Clear();
}

// Puts a record straight into the saved list, taking the lock that Add_Ignored_Assert expects its
// caller to hold. It neither looks for duplicates nor writes the file; a test that wants the file
// calls Save_Ignored_Asserts or Format_Saved_Asserts itself.
void Add_Saved(const IgnoredAssertRecord& record) {
  IgnoredAssertList& list = Get_Saved_Asserts();
  CriticalSectionLockClass lock(list.Lock);
  Add_Ignored_Assert(list, record);
}

IgnoredAssertRecord Record(uint64_t mask, const char* file, int32_t line, int32_t count) {
  IgnoredAssertRecord record;
  record.Mask = mask;
  record.File = file;
  record.Line = line;
  record.Count = count;
  return record;
}

// Gives the path the report's "Program = " line is expected to show. readlink adds no terminating
// NUL, so the string is built from the returned length; on failure the expected text is "Unknown".
std::string Program_Path() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, size_t(length)) : std::string("Unknown");
}

// Calls the handler directly, bypassing the assert macros, and splits the 64-bit mask into the
// halves it takes. Bit 52, for example, becomes low 0 and high 0x00100000.
void Raise(const char* file, int32_t line, uint64_t mask, bool fatal,
           const char* expression = "x != 0", const char* problem = nullptr) {
  Handle_Assert(expression, file, line, uint32_t(mask), uint32_t(mask >> 32), problem, fatal);
}

// Restores the initial values of the settings and clears the context line. The lists, the loaded
// flag and the hooks are not touched, so callers that need them reset do so separately.
void Reset_Settings() {
  Set_Ignore_Asserts(true);
  AlwaysSaveIgnoredAsserts = 0;
  FatalInDevAsserts = 0;
  AssertFilterEnabled = 0;
  AssertFilterMask = 0;
  Set_Assert_Context(nullptr);
}

// Makes a fresh folder the current directory for the life of the object.
class ScopedTempDirectory {
 public:
  // The saved-asserts file is always opened in the current directory, so changing directory is
  // what keeps the tests' files apart. mkdtemp overwrites the XXXXXX in place, which is why it
  // gets the string's own writable buffer and the string is read only afterwards. When it fails,
  // Path stays empty and the directory is not changed.
  ScopedTempDirectory() : Previous(fs::current_path()) {
    std::string pattern = ::testing::TempDir() + "kw_asserts_XXXXXX";
    Path = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    if (!Path.empty()) fs::current_path(Path);
  }
  // Leaves the folder before deleting it. The overload of remove_all that takes an error code is
  // used so that a failed deletion does not throw out of the destructor.
  ~ScopedTempDirectory() {
    fs::current_path(Previous);
    std::error_code error;
    if (!Path.empty()) fs::remove_all(Path, error);
  }
  // Must be checked before a test touches the file: when it is false the current directory is
  // still the one the tests were started in.
  bool Ok() const { return !Path.empty(); }

 private:
  fs::path Previous;
  std::string Path;
};

// A file that cannot be opened gives an empty vector, which then fails the comparison or the size
// check of the caller.
std::vector<uint8_t> Read_Bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Builds the expected or input file image: the count as four bytes, lowest first (2 becomes 02 00
// 00 00), then the entries as given. The count is not checked against the entries, so malformed
// images can be built too. Callers pass an explicit string length because each entry's NUL would
// otherwise end the literal.
std::vector<uint8_t> Saved_Image(uint32_t count, const std::string& entries) {
  std::vector<uint8_t> image;
  image.reserve(4 + entries.size());
  for (int shift = 0; shift < 32; shift += 8) image.push_back(uint8_t(count >> shift));
  for (char c : entries) image.push_back(uint8_t(c));
  return image;
}

// Every test starts from the shipped settings, empty lists, no file read, and scripted
// boxes; test mode is on through the recorder.
class AssertHandlerTest : public ::testing::Test {
 protected:
  // A KW_DIALOG_ANSWER left in the environment could change the default answers, so it is removed
  // first. The loaded flag is set so that the first assert of a test does not read a
  // "_SavedAsserts.txt" that happens to lie in the current directory; tests of the reading clear
  // it themselves.
  void SetUp() override {
    unsetenv("KW_DIALOG_ANSWER");
    Reset_Settings();
    Set_Saved_Asserts_Loaded(true);
    Empty(Get_Ignored_Asserts());
    Empty(Get_Saved_Asserts());
    {
      std::lock_guard<std::mutex> guard(g_box_lock);
      g_boxes.clear();
      g_answers.clear();
    }
    Previous_Answer_Hook = Set_Dialog_Answer_Hook(&Scripted_Answer);
    Previous_Flush = Set_Assert_Log_Flush_Hook(&Counting_Flush);
    g_flushes = 0;
  }
  // Puts the previous hooks back and empties the lists again, because the tests that do not use
  // this fixture share the same process-wide state.
  void TearDown() override {
    Set_Assert_Log_Flush_Hook(Previous_Flush);
    Set_Dialog_Answer_Hook(Previous_Answer_Hook);
    Reset_Settings();
    Empty(Get_Ignored_Asserts());
    Empty(Get_Saved_Asserts());
  }

  // A member, so each test gets a new recorder with a count of 0. It is constructed before SetUp
  // and destroyed after TearDown, which means the hooks and lists are reset while it is still in
  // place.
  AssertRecorder Recorder;
  DialogAnswerHook Previous_Answer_Hook = nullptr;
  AssertLogFlushHook Previous_Flush = nullptr;
};

// ---------------------------------------------------------------------------------
// Facilities.

TEST(AssertFacility, TableRowsAndCount) {
  // The table is offset by three rows from the bit numbers: bit 52 is in row 3 + 52 = 55, the last
  // one. Bits -1 and 53 lie just outside the named range and must give null instead of a
  // neighbouring row.
  EXPECT_STREQ(AssertFacilityTable[0], "_SavedAsserts.txt");
  EXPECT_STREQ(AssertFacilityTable[1], "INVALID_FACILITY");
  EXPECT_STREQ(AssertFacilityTable[2], "GLOBAL_FACILITY");
  EXPECT_STREQ(AssertFacilityTable[ASSERT_FACILITY_TABLE_SIZE - 1], "REPLAY_FACILITY");
  EXPECT_EQ(Get_Assert_Facility_Count(), 54);
  EXPECT_EQ(Get_Assert_Facility_Name(-1), nullptr);
  EXPECT_EQ(Get_Assert_Facility_Name(53), nullptr);

  // The names pinned to bit numbers, against the bit constants of Assert.h.
  const struct {
    AssertFacilityBit Bit;
    const char* Name;
  } cases[] = {
      {INITIALIZATION_FACILITY_BIT, "INITIALIZATION_FACILITY"},
      {THREADING_FACILITY_BIT, "THREADING_FACILITY"},
      {SILENT_ASSERT_BIT, "SILENT_ASSERT"},
      {NETWORK_FACILITY_BIT, "NETWORK_FACILITY"},
      {FILESYSTEM_FACILITY_BIT, "FILESYSTEM_FACILITY"},
      {INVENTORY_FACILITY_BIT, "INVENTORY_FACILITY"},
      {INTERACTION_FACILITY_BIT, "INTERACTION_FACILITY"},
      {EXPRESSION_ENGINE_FACILITY_BIT, "EXPRESSION_ENGINE_FACILITY"},
      {BAD_DATA_FACILITY_BIT, "BAD_DATA_FACILITY"},
      {FATAL_IN_DEV_FACILITY_BIT, "FATAL_IN_DEV_FACILITY"},
      {SAVE_LOAD_FACILITY_BIT, "SAVE_LOAD_FACILITY"},
      {REPLAY_FACILITY_BIT, "REPLAY_FACILITY"},
  };
  for (const auto& c : cases) EXPECT_STREQ(Get_Assert_Facility_Name(int32_t(c.Bit)), c.Name);
}

// Each text is parsed and the mask printed again. The printed order follows the bit numbers, not
// the text, so "NETWORK_FACILITY,INITIALIZATION_FACILITY" comes back with INITIALIZATION_FACILITY
// first. One unknown name turns the whole result into INVALID_FACILITY, even next to a good one,
// and names are case-sensitive. "GLOBAL_FACILITY" beside another name adds nothing.
TEST(AssertFacility, ParseAndPrintCases) {
  const uint64_t bit0_13 = INITIALIZATION_FACILITY | NETWORK_FACILITY;
  const struct {
    const char* Text;
    uint64_t Mask;
    const char* Printed;
  } cases[] = {
      {"INITIALIZATION_FACILITY | NETWORK_FACILITY", bit0_13,
       "INITIALIZATION_FACILITY , NETWORK_FACILITY"},
      {"NETWORK_FACILITY,INITIALIZATION_FACILITY", bit0_13,
       "INITIALIZATION_FACILITY , NETWORK_FACILITY"},
      {"INITIALIZATION_FACILITY\tNETWORK_FACILITY\n", bit0_13,
       "INITIALIZATION_FACILITY , NETWORK_FACILITY"},
      {"REPLAY_FACILITY", uint64_t(1) << 52, "REPLAY_FACILITY"},
      {"GLOBAL_FACILITY", 0, "GLOBAL_FACILITY"},
      {"", 0, "GLOBAL_FACILITY"},
      {" | , ", 0, "GLOBAL_FACILITY"},
      {"NETWORK_FACILITY, NOT_A_FACILITY", INVALID_FACILITY, "INVALID_FACILITY"},
      {"INVALID_FACILITY", INVALID_FACILITY, "INVALID_FACILITY"},
      {"network_facility", INVALID_FACILITY, "INVALID_FACILITY"},
      {"GLOBAL_FACILITY NETWORK_FACILITY", NETWORK_FACILITY, "NETWORK_FACILITY"},
      {"BAD_DATA_FACILITY|SILENT_ASSERT", BAD_DATA_FACILITY | SILENT_ASSERT,
       "SILENT_ASSERT , BAD_DATA_FACILITY"},
  };
  for (const auto& c : cases) {
    const uint64_t mask = Parse_Assert_Facility_Names(c.Text);
    EXPECT_EQ(mask, c.Mask) << c.Text;
    char printed[ASSERT_FACILITY_TEXT_SIZE];
    Get_Assert_Facility_Names(uint32_t(mask), uint32_t(mask >> 32), printed);
    EXPECT_STREQ(printed, c.Printed) << c.Text;
  }
  EXPECT_EQ(Parse_Assert_Facility_Names(nullptr), 0u);
}

// Walks every named bit both ways, so a row that is missing, swapped or duplicated shows up,
// including those the pinned list above does not name.
TEST(AssertFacility, EveryNamePrintsAndParsesToItsBit) {
  for (int32_t bit = 0; bit < ASSERT_FACILITY_NAME_COUNT; ++bit) {
    const uint64_t mask = uint64_t(1) << bit;
    char printed[ASSERT_FACILITY_TEXT_SIZE];
    Get_Assert_Facility_Names(uint32_t(mask), uint32_t(mask >> 32), printed);
    EXPECT_STREQ(printed, AssertFacilityTable[ASSERT_FACILITY_FIRST_NAME_ROW + bit]);
    EXPECT_EQ(Parse_Assert_Facility_Names(printed), mask) << printed;
  }
}

TEST(AssertFacility, LongListIsCutTo255Characters) {
  // Sets bits 0 to 52, every bit that has a name. The output array is filled with 'x' first so
  // that a missing terminator would not be hidden by zeros already there.
  const uint64_t all_named = (uint64_t(1) << 53) - 1;
  char printed[ASSERT_FACILITY_TEXT_SIZE];
  std::memset(printed, 'x', sizeof printed);
  Get_Assert_Facility_Names(uint32_t(all_named), uint32_t(all_named >> 32), printed);
  EXPECT_EQ(std::strlen(printed), 255u);
  EXPECT_EQ(std::string(printed).rfind("INITIALIZATION_FACILITY , SERVICE_FACILITY , ", 0), 0u);
  // Bits without a name print nothing.
  Get_Assert_Facility_Names(0, 0x10000000, printed);
  // 0x10000000 in the high half is bit 28 + 32 = 60, which has no name. The mask is not 0, so the
  // result is an empty text and not "GLOBAL_FACILITY".
  EXPECT_STREQ(printed, "");
}

// The silent and data classes need one of their bits and allow others beside it, while the
// fatal-in-dev class compares the whole mask. That is why FATAL_IN_DEV_FACILITY with
// NETWORK_FACILITY is in no class, and why INVALID_FACILITY, with all bits set, is silent and data
// but not fatal-in-dev.
TEST(AssertFacility, Classes) {
  const struct {
    uint64_t Mask;
    bool Silent, Data, Fatal_In_Dev;
  } cases[] = {
      {GLOBAL_FACILITY, false, false, false},
      {SILENT_ASSERT, true, false, false},
      {SILENT_ASSERT | NETWORK_FACILITY, true, false, false},
      {INITIALIZATION_FACILITY, false, true, false},
      {ENUM_CONVERSION_FACILITY, false, true, false},
      {SCRIPT_FACILITY, false, true, false},
      {BAD_DATA_FACILITY, false, true, false},
      {NETWORK_FACILITY | BAD_DATA_FACILITY, false, true, false},
      {NETWORK_FACILITY, false, false, false},
      {FATAL_IN_DEV_FACILITY, false, false, true},
      {FATAL_IN_DEV_FACILITY | NETWORK_FACILITY, false, false, false},
      {INVALID_FACILITY, true, true, false},
  };
  for (const auto& c : cases) {
    const uint32_t low = uint32_t(c.Mask), high = uint32_t(c.Mask >> 32);
    EXPECT_EQ(Is_Silent_Assert(low, high), c.Silent) << std::hex << c.Mask;
    EXPECT_EQ(Is_Data_Assert(low, high), c.Data) << std::hex << c.Mask;
    EXPECT_EQ(Is_Fatal_In_Dev_Assert(low, high), c.Fatal_In_Dev) << std::hex << c.Mask;
  }
}

TEST(AssertFacility, FilterNeedsEveryFilterBit) {
  AssertFilterMask = NETWORK_FACILITY | BAD_DATA_FACILITY;
  const struct {
    uint64_t Mask;
    bool Matches;
  } cases[] = {
      {NETWORK_FACILITY | BAD_DATA_FACILITY, true},
      {NETWORK_FACILITY | BAD_DATA_FACILITY | SCRIPT_FACILITY, true},
      {NETWORK_FACILITY, false},
      {BAD_DATA_FACILITY, false},
      {GLOBAL_FACILITY, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Matches_Assert_Filter(uint32_t(c.Mask), uint32_t(c.Mask >> 32)), c.Matches);
  // With no filter bits there is nothing to be missing, so even a mask of 0 matches. Hiding
  // asserts therefore takes a filter mask as well as the enabling setting.
  AssertFilterMask = 0;
  EXPECT_TRUE(Matches_Assert_Filter(0, 0));
}

// ---------------------------------------------------------------------------------
// Text buffer and report.

TEST(AssertText, HelpersStayInsideTheBuffer) {
  EXPECT_EQ(Get_Assert_Text_Size(), 32768u);
  std::vector<char> buffer(ASSERT_TEXT_SIZE, 0);
  char* text = buffer.data();
  EXPECT_TRUE(Copy_Assert_Text(text, "abc"));
  EXPECT_TRUE(Append_Assert_Line(text, "Key = ", "value"));
  EXPECT_TRUE(Append_Assert_Number(text, "N = ", 4294967295u));
  EXPECT_STREQ(text, "abcKey = value\r\nN = 4294967295\r\n");

  // 32,765 characters leave room for two more and the NUL. The line is cut inside its label: "Ke"
  // fits, the rest is dropped and the call returns false. A further append to the full buffer must
  // also return false and leave the terminator alone.
  const std::string almost(ASSERT_TEXT_SIZE - 3, 'a');
  EXPECT_TRUE(Copy_Assert_Text(text, almost.c_str()));
  EXPECT_FALSE(Append_Assert_Line(text, "Key = ", "value"));
  EXPECT_EQ(std::strlen(text), ASSERT_TEXT_SIZE - 1);
  EXPECT_EQ(std::string(text + ASSERT_TEXT_SIZE - 3), "Ke");
  EXPECT_FALSE(Append_Assert_Text(text, "more"));
  EXPECT_EQ(text[ASSERT_TEXT_SIZE - 1], '\0');

  const std::string too_long(ASSERT_TEXT_SIZE + 100, 'b');
  EXPECT_FALSE(Copy_Assert_Text(text, too_long.c_str()));
  EXPECT_EQ(std::strlen(text), ASSERT_TEXT_SIZE - 1);
  Clear_Assert_Text(text);
  // Clearing zeroes all 32,768 bytes, not only the first, so nothing of an earlier, longer report
  // remains behind a new one.
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), std::ptrdiff_t(ASSERT_TEXT_SIZE));
}

TEST(AssertText, BufferIsPerThreadAndCleared) {
  char* mine = Get_Assert_Text_Buffer();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(Get_Assert_Text_Buffer(), mine);
  Copy_Assert_Text(mine, "left over");
  char* cleared = Get_Cleared_Assert_Text_Buffer();
  EXPECT_EQ(cleared, mine);
  EXPECT_EQ(cleared[0], '\0');
  EXPECT_EQ(cleared[ASSERT_TEXT_SIZE - 1], '\0');
  char* theirs = nullptr;
  // Only the address is kept. The other thread's buffer is freed when that thread ends, so it must
  // not be read here. This thread's buffer is still allocated, so the two addresses cannot be the
  // same.
  std::thread([&] { theirs = Get_Assert_Text_Buffer(); }).join();
  EXPECT_NE(theirs, mine);
}

// For tests that call Build_Assert_Text directly. No box, list or ending is involved, so a fixed
// stack hook and a cleared context are all they need.
class AssertTextTest : public ::testing::Test {
 protected:
  void SetUp() override { Previous = Set_Assert_Stack_Text_Hook(&Fixed_Stack); }
  void TearDown() override {
    Set_Assert_Stack_Text_Hook(Previous);
    Set_Assert_Context(nullptr);
  }
  AssertStackTextHook Previous = nullptr;
};

TEST_F(AssertTextTest, FullReport) {
  Set_Assert_Context("zone 7");
  // The buffer is filled with 'z' to show that building the report clears it first; otherwise the
  // text would be appended to or followed by old content.
  std::vector<char> buffer(ASSERT_TEXT_SIZE, 'z');
  const uint64_t mask = INITIALIZATION_FACILITY | NETWORK_FACILITY;
  const uint32_t id = Build_Assert_Text(buffer.data(), "a == b", "kwlib/x.cpp", 42, uint32_t(mask),
                                        uint32_t(mask >> 32), "it broke", true, false);
  EXPECT_EQ(id, 0xDEADBEEFu);
  // The builder asks the hook to skip one frame. A change in the number of calls between the
  // builder and the hook may need another value here.
  EXPECT_EQ(g_stack_skip.load(), 1);
  const std::string expected =
      "\r\n === FATAL ASSERT! RETRY to debug or create dump file\r\n"
      "Expr = a == b\r\n"
      "Problem = it broke\r\n"
      "Facility = INITIALIZATION_FACILITY , NETWORK_FACILITY\r\n"
      "Program = " +
      Program_Path() +
      "\r\n"
      "Context = zone 7\r\n"
      "File = kwlib/x.cpp\r\n"
      "Line = 42\r\n"
      "Assert_ID = 3735928559\r\n"
      "Stack:\n0x1\tframe_one\r\n";
  EXPECT_EQ(std::string(buffer.data()), expected);
}

// For a known assert the stack hook still supplies the ID, but its text is left out along with the
// facility, program, context, file and line. A null problem leaves out the whole "Problem" line.
// The line number prints as signed, -5, unlike the Assert ID.
TEST_F(AssertTextTest, KnownAssertKeepsOnlyExprProblemAndId) {
  Set_Assert_Context("zone 7");
  std::vector<char> buffer(ASSERT_TEXT_SIZE, 0);
  Build_Assert_Text(buffer.data(), "a == b", "kwlib/x.cpp", -5, 0, 0, nullptr, false, true);
  EXPECT_EQ(std::string(buffer.data()), "Expr = a == b\r\nAssert_ID = 3735928559\r\n");
  Build_Assert_Text(buffer.data(), "a == b", "kwlib/x.cpp", -5, 0, 0, nullptr, false, false);
  const std::string text(buffer.data());
  EXPECT_NE(text.find("Facility = GLOBAL_FACILITY\r\n"), std::string::npos);
  EXPECT_NE(text.find("Line = -5\r\n"), std::string::npos);
  EXPECT_EQ(text.find("Problem"), std::string::npos);
}

// The limit applies to the whole line including its label: "Expr = " takes 7 characters and 1,015
// of the 5,000 'e' follow, 1,022 in all. The line's "\r\n" is cut off too, so "Assert_ID" starts
// directly at offset 1022.
TEST_F(AssertTextTest, LongExpressionIsCutTo1022Characters) {
  const std::string expression(5000, 'e');
  std::vector<char> buffer(ASSERT_TEXT_SIZE, 0);
  Build_Assert_Text(buffer.data(), expression.c_str(), "f.cpp", 1, 0, 0, nullptr, false, true);
  const std::string text(buffer.data());
  EXPECT_EQ(text.find("Assert_ID"), 1022u);
  EXPECT_EQ(text.substr(0, 7), "Expr = ");
}

TEST(AssertText, DialogMessageForms) {
  KW_string message;
  Format_Assert_Dialog_Message(message, "count > 0", false);
  EXPECT_EQ(message,
            "PROBLEM = count > 0\r\n !!!! FIX ME if YOURS !!!!, otherwise IGNORE to bypass ");
  Format_Assert_Dialog_Message(message, "count > 0", true);
  EXPECT_EQ(message,
            "BAD DATA: count > 0\r\n !!!! FIX ME if YOURS or incur wrath of fellow Developers "
            "!!!!, otherwise IGNORE to bypass ");
  // The limit covers the complete message. An expression of 3,000 characters fills it, so the
  // advice text after the expression is lost.
  Format_Assert_Dialog_Message(message, std::string(3000, 'q').c_str(), false);
  EXPECT_EQ(message.size(), 1023u);
}

// ---------------------------------------------------------------------------------
// The handler with the shipped settings.

TEST_F(AssertHandlerTest, InstalledAsTheAssertEntry) {
  // The test does not install the handler itself: it must already be connected when a test starts.
  // The macro call below then checks the whole way from an assert in code to the recorder and the
  // ignored list, where the tests using Raise start at the handler.
  EXPECT_EQ(Get_Assert_Handler_Hook(), &Handle_Assert);
  KW_ASSERT_MSG(false, "via the entry");
  ASSERT_EQ(Recorder.Count(), 1u);
  EXPECT_EQ(Recorder.Asserts()[0].Problem, "via the entry");
  EXPECT_EQ(Records_Of(Get_Ignored_Asserts()).size(), 1u);
}

// A site is identified by file and line, the file name compared with case. The shipped settings
// show nothing, so the first raise is noted with count 1 and the repeat only raises that count to
// 2. The recorder still sees all four raises, because it gets each assert before the lists are
// consulted.
TEST_F(AssertHandlerTest, NonFatalIsRecordedOnceThenCounted) {
  Raise("kwlib/a.cpp", 10, NETWORK_FACILITY, false);
  std::vector<IgnoredAssertRecord> records = Records_Of(Get_Ignored_Asserts());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].File, "kwlib/a.cpp");
  EXPECT_EQ(records[0].Line, 10);
  EXPECT_EQ(records[0].Mask, NETWORK_FACILITY);
  EXPECT_EQ(records[0].Count, 1);
  EXPECT_EQ(Get_Last_Assert_Ending(), AssertEnding::NONE);

  Raise("kwlib/a.cpp", 10, NETWORK_FACILITY, false);
  Raise("kwlib/a.cpp", 11, NETWORK_FACILITY, false);  // another line: a new record
  Raise("kwlib/A.cpp", 10, NETWORK_FACILITY, false);  // case counts
  records = Records_Of(Get_Ignored_Asserts());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Count, 2);
  EXPECT_TRUE(Shown_Boxes().empty());
  EXPECT_EQ(Recorder.Count(), 4u);
  EXPECT_EQ(g_flushes.load(), 0);
}

TEST_F(AssertHandlerTest, FatalNotShownFlushesAndTakesTheCrashPath) {
  Raise("kwlib/b.cpp", 20, GLOBAL_FACILITY, true);
  EXPECT_EQ(Get_Last_Assert_Ending(), AssertEnding::CRASH_PATH);
  EXPECT_EQ(g_flushes.load(), 1);
  EXPECT_EQ(Records_Of(Get_Ignored_Asserts()).size(), 1u);
  EXPECT_TRUE(Shown_Boxes().empty());
  // In test mode the crash path returns, so the report can still be read from this thread's
  // buffer. It stays there until the next assert on the thread.
  EXPECT_EQ(std::string(Get_Assert_Text_Buffer()).rfind("\r\n === FATAL ASSERT!", 0), 0u);
}

// The settings would allow a box here, so it is the existing record that suppresses it. The
// records carry mask 0 and the assert NETWORK_FACILITY: the mask plays no part in finding a match.
// Adding through Add_Ignored_Assert makes the duplicate possible, and both copies are counted, 1
// to 2 and 4 to 5. The report is the short form for known asserts.
TEST_F(AssertHandlerTest, KnownAssertIsCountedNotShownAndStillFatal) {
  Set_Ignore_Asserts(false);
  {
    IgnoredAssertList& list = Get_Ignored_Asserts();
    CriticalSectionLockClass lock(list.Lock);
    Add_Ignored_Assert(list, Record(0, "kwlib/c.cpp", 30, 1));
    Add_Ignored_Assert(list, Record(0, "kwlib/c.cpp", 30, 4));  // every match counts
  }
  Raise("kwlib/c.cpp", 30, NETWORK_FACILITY, true, "p != nullptr", "why");
  EXPECT_TRUE(Shown_Boxes().empty());
  EXPECT_EQ(Get_Last_Assert_Ending(), AssertEnding::CRASH_PATH);
  EXPECT_EQ(g_flushes.load(), 1);
  const std::vector<IgnoredAssertRecord> records = Records_Of(Get_Ignored_Asserts());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Count, 2);
  EXPECT_EQ(records[1].Count, 5);
  EXPECT_EQ(std::string(Get_Assert_Text_Buffer()),
            "\r\n === FATAL ASSERT! RETRY to debug or create dump file\r\n"
            "Expr = p != nullptr\r\nProblem = why\r\nAssert_ID = 0\r\n");
}

// The ignore settings are off, so only the silent bit keeps the box away. Unlike an ignored
// assert, a silent one leaves no record and would therefore be handled as new each time.
TEST_F(AssertHandlerTest, SilentAssertAsksNobodyAndRecordsNothing) {
  Set_Ignore_Asserts(false);
  Raise("kwlib/d.cpp", 40, SILENT_ASSERT, false);
  EXPECT_TRUE(Shown_Boxes().empty());
  EXPECT_TRUE(Records_Of(Get_Ignored_Asserts()).empty());
  EXPECT_EQ(Get_Last_Assert_Ending(), AssertEnding::NONE);
  EXPECT_EQ(Recorder.Count(), 1u);
  // Silent and fatal still ends the process.
  Raise("kwlib/d.cpp", 41, SILENT_ASSERT, true);
  EXPECT_TRUE(Shown_Boxes().empty());
  EXPECT_EQ(Get_Last_Assert_Ending(), AssertEnding::CRASH_PATH);
}

// ---------------------------------------------------------------------------------
// The show decision.

TEST_F(AssertHandlerTest, ShowDecisionUnderEachSetting) {
  Answer(ASSERT_DIALOG_TITLE, IDIGNORE);
  Answer(IGNORE_FURTHER_TITLE, IDNO);
  Answer(FATAL_ASSERT_TITLE, IDRETRY);
  // The order of the kinds is the index into Shown, so the two must be changed together.
  enum Kind { CODE, CODE_FATAL, DATA, DATA_FATAL };
  const struct {
    uint8_t Code, Fatal, Data;
    bool Shown[4];
  } rows[] = {
      {1, 1, 1, {false, false, false, false}}, {0, 1, 1, {true, true, false, false}},
      {1, 0, 1, {false, true, false, true}},   {1, 1, 0, {false, false, true, true}},
      {0, 0, 0, {true, true, true, true}},
  };
  int line = 100;
  for (const auto& row : rows) {
    for (int kind = CODE; kind <= DATA_FATAL; ++kind) {
      IgnoreCodeAsserts = row.Code;
      IgnoreFatalAsserts = row.Fatal;
      IgnoreDataAsserts = row.Data;
      {
        std::lock_guard<std::mutex> guard(g_box_lock);
        g_boxes.clear();
      }
      // A record left from an earlier pass could make an assert known and hide its box. The list
      // is emptied and the line number advanced so that each pass decides on a new site.
      Empty(Get_Ignored_Asserts());
      const bool fatal = kind == CODE_FATAL || kind == DATA_FATAL;
      const uint64_t mask =
          (kind == DATA || kind == DATA_FATAL) ? BAD_DATA_FACILITY : NETWORK_FACILITY;
      Raise("kwlib/show.cpp", ++line, mask, fatal);
      const bool shown = !Shown_Boxes().empty();
      const std::string where = "settings " + std::to_string(row.Code) + std::to_string(row.Fatal) +
                                std::to_string(row.Data) + " kind " + std::to_string(kind);
      EXPECT_EQ(shown, row.Shown[kind]) << where;
      // Not shown: recorded; shown and answered without "ignore further": not recorded.
      EXPECT_EQ(Records_Of(Get_Ignored_Asserts()).size(), shown ? 0u : 1u) << where;
      if (shown) {
        EXPECT_EQ(Shown_Boxes()[0].Caption, fatal ? FATAL_ASSERT_TITLE : ASSERT_DIALOG_TITLE)
            << where;
      }
    }
  }
}

TEST_F(AssertHandlerTest, SetIgnoreAssertsSetsAllThree) {
  Set_Ignore_Asserts(false);
  EXPECT_EQ(IgnoreCodeAsserts.load() + IgnoreFatalAsserts.load() + IgnoreDataAsserts.load(), 0);
  Set_Ignore_Asserts(true);
  EXPECT_EQ(IgnoreCodeAsserts.load(), 1);
  EXPECT_EQ(IgnoreFatalAsserts.load(), 1);
  EXPECT_EQ(IgnoreDataAsserts.load(), 1);
  EXPECT_EQ(AlwaysSaveIgnoredAsserts.load() + FatalInDevAsserts.load() + AssertFilterEnabled.load(),
            0);
}

TEST_F(AssertHandlerTest, FatalBoxTextStyleAndAnswers) {
  Set_Ignore_Asserts(false);
  Raise("kwlib/e.cpp", 50, GLOBAL_FACILITY, true, "fatal one");
  std::vector<ShownBox> boxes = Shown_Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, FATAL_ASSERT_TITLE);
  EXPECT_EQ(boxes[0].Style, MB_RETRYCANCEL | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
  // The fatal box shows the complete report, the same bytes as the thread's buffer. The dialog of
  // a non-fatal assert puts a problem line in front instead.
  EXPECT_EQ(boxes[0].Text, std::string(Get_Assert_Text_Buffer()));
  EXPECT_EQ(Get_Last_Assert_Ending(), AssertEnding::CRASH_PATH);  // headless default: Retry
  EXPECT_EQ(g_flushes.load(), 0);  // Retry enters the crash path at once

  Answer(FATAL_ASSERT_TITLE, IDCANCEL);
  // A shown fatal assert is not recorded, whatever the answer, so the second raise would be shown
  // even on the same line. The flush count goes from 0 to 1 because Cancel flushes before ending
  // the process while Retry did not.
  Raise("kwlib/e.cpp", 51, GLOBAL_FACILITY, true);
  EXPECT_EQ(Get_Last_Assert_Ending(), AssertEnding::EXIT);
  EXPECT_EQ(g_flushes.load(), 1);
  EXPECT_TRUE(Records_Of(Get_Ignored_Asserts()).empty());
}

// Only Ignore leads to the second box, and only Yes there makes a record, starting at count 1.
// Abort and Retry stop after the first box, with Abort the only answer that flushes. The last row
// scripts 0 for both boxes and so checks the defaults a headless run gets.
TEST_F(AssertHandlerTest, DialogAnswers) {
  Set_Ignore_Asserts(false);
  const struct {
    int Dialog, Further;
    AssertEnding Ending;
    int Flushes;
    size_t Records;
    size_t Boxes;
  } cases[] = {
      {IDABORT, 0, AssertEnding::EXIT, 1, 0, 1},
      {IDRETRY, 0, AssertEnding::CRASH_PATH, 0, 0, 1},
      {IDIGNORE, IDNO, AssertEnding::NONE, 0, 0, 2},
      {IDIGNORE, IDYES, AssertEnding::NONE, 0, 1, 2},
      {0, 0, AssertEnding::NONE, 0, 1, 2},  // headless defaults: Ignore, then Yes
  };
  int line = 200;
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> guard(g_box_lock);
      g_boxes.clear();
      // The answers are cleared as well as the boxes, so that each row depends only on its own two
      // values.
      g_answers.clear();
    }
    Answer(ASSERT_DIALOG_TITLE, c.Dialog);
    Answer(IGNORE_FURTHER_TITLE, c.Further);
    Empty(Get_Ignored_Asserts());
    g_flushes = 0;
    Raise("kwlib/f.cpp", ++line, NETWORK_FACILITY, false, "n > 0");
    const std::string where =
        "answer " + std::to_string(c.Dialog) + "/" + std::to_string(c.Further);
    EXPECT_EQ(Get_Last_Assert_Ending(), c.Ending) << where;
    EXPECT_EQ(g_flushes.load(), c.Flushes) << where;
    const std::vector<IgnoredAssertRecord> records = Records_Of(Get_Ignored_Asserts());
    EXPECT_EQ(records.size(), c.Records) << where;
    if (!records.empty()) {
      EXPECT_EQ(records[0].Count, 1);
    }
    const std::vector<ShownBox> boxes = Shown_Boxes();
    ASSERT_EQ(boxes.size(), c.Boxes) << where;
    EXPECT_EQ(boxes[0].Caption, ASSERT_DIALOG_TITLE);
    EXPECT_EQ(boxes[0].Text.rfind("PROBLEM = n > 0\r\n !!!! FIX ME if YOURS !!!!", 0), 0u) << where;
    if (c.Boxes == 2) {
      EXPECT_EQ(boxes[1].Caption, IGNORE_FURTHER_TITLE);
      EXPECT_EQ(boxes[1].Text, IGNORE_FURTHER_TEXT);
      EXPECT_EQ(boxes[1].Style, MB_YESNO | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
    }
  }
  EXPECT_TRUE(Records_Of(Get_Saved_Asserts()).empty());  // no Ctrl key, no always-save
}

TEST_F(AssertHandlerTest, DataAssertDialogUsesTheBadDataLine) {
  Set_Ignore_Asserts(false);
  Answer(IGNORE_FURTHER_TITLE, IDNO);
  Raise("kwlib/g.cpp", 60, SCRIPT_FACILITY, false, "value < 10");
  const std::vector<ShownBox> boxes = Shown_Boxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes[0].Text.rfind("BAD DATA: value < 10\r\n", 0), 0u);
  EXPECT_NE(boxes[0].Text.find("Expr = value < 10"), std::string::npos);
}

// BAD_DATA_FACILITY alone lacks the filter bit, so the assert is treated as ignored: recorded for
// this run, but not saved while AlwaysSaveIgnoredAsserts is 0. The second mask holds the filter
// bit plus another, which is enough to be shown.
TEST_F(AssertHandlerTest, FilterHidesAssertsWithoutTheFilterBits) {
  Set_Ignore_Asserts(false);
  Answer(IGNORE_FURTHER_TITLE, IDNO);
  AssertFilterEnabled = 1;
  AssertFilterMask = NETWORK_FACILITY;
  Raise("kwlib/h.cpp", 70, BAD_DATA_FACILITY, false);
  EXPECT_TRUE(Shown_Boxes().empty());
  EXPECT_EQ(Records_Of(Get_Ignored_Asserts()).size(), 1u);
  EXPECT_TRUE(Records_Of(Get_Saved_Asserts()).empty());
  Raise("kwlib/h.cpp", 71, NETWORK_FACILITY | BAD_DATA_FACILITY, false);
  EXPECT_EQ(Shown_Boxes().size(), 2u);  // the dialog and "ignore further"
}

// The asserts are raised as non-fatal and the setting makes the handler treat them as fatal, but
// only for the exact mask: with NETWORK_FACILITY added, the third row returns normally. The
// recorder keeps the flag as it was passed.
TEST_F(AssertHandlerTest, FatalInDevFacility) {
  const struct {
    uint8_t Setting;
    uint64_t Mask;
    AssertEnding Ending;
  } cases[] = {
      {0, FATAL_IN_DEV_FACILITY, AssertEnding::NONE},
      {1, FATAL_IN_DEV_FACILITY, AssertEnding::CRASH_PATH},
      {1, FATAL_IN_DEV_FACILITY | NETWORK_FACILITY, AssertEnding::NONE},
  };
  int line = 300;
  for (const auto& c : cases) {
    FatalInDevAsserts = c.Setting;
    Raise("kwlib/i.cpp", ++line, c.Mask, false);
    EXPECT_EQ(Get_Last_Assert_Ending(), c.Ending) << int(c.Setting) << " " << c.Mask;
  }
  EXPECT_FALSE(Recorder.Asserts()[1].Fatal);  // recorded as raised
}

// The stack hook asserts while the handler is building a report on the same thread. Both asserts
// reach the recorder, but only the outer one gets a record. "Assert_ID = 7" in the buffer shows
// that the inner assert did not overwrite the outer report.
TEST_F(AssertHandlerTest, AssertInsideTheHandlerIsNotReportedAgain) {
  static auto asserting_stack = [](KW_string& text, int32_t, uint32_t& hash) -> int32_t {
    text.clear();
    hash = 7;
    KW_ASSERT(false);
    return 0;
  };
  AssertStackTextHook previous = Set_Assert_Stack_Text_Hook(asserting_stack);
  Raise("kwlib/j.cpp", 80, GLOBAL_FACILITY, false);
  // Put back before the checks, so that an expectation that fails cannot leave the asserting hook
  // connected for later tests.
  Set_Assert_Stack_Text_Hook(previous);
  EXPECT_EQ(Recorder.Count(), 2u);
  EXPECT_EQ(Records_Of(Get_Ignored_Asserts()).size(), 1u);
  EXPECT_NE(std::string(Get_Assert_Text_Buffer()).find("Assert_ID = 7\r\n"), std::string::npos);
}

// Each thread has its own line, 400 to 403, so the result must be four records of 50. A lost
// update would show as a lower count, a race while adding as an extra record.
TEST_F(AssertHandlerTest, ThreadsAssertConcurrently) {
  constexpr int THREADS = 4, REPEATS = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < REPEATS; ++i) Raise("kwlib/k.cpp", 400 + t, NETWORK_FACILITY, false);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<IgnoredAssertRecord> records = Records_Of(Get_Ignored_Asserts());
  ASSERT_EQ(records.size(), size_t(THREADS));
  for (const IgnoredAssertRecord& record : records) EXPECT_EQ(record.Count, REPEATS);
  EXPECT_EQ(Recorder.Count(), size_t(THREADS * REPEATS));
}

// Six threads raise the same new sites at once, starting while the first assert reads
// "_SavedAsserts.txt": each site gets one record with every raise counted, the loaded
// record stays, and with saving on the saved list and file hold each site once.
TEST_F(AssertHandlerTest, ThreadsRaisingTheSameNewSitesAddEachOnce) {
  ScopedTempDirectory directory;
  ASSERT_TRUE(directory.Ok());
  constexpr int THREADS = 6, SITES = 520, RAISES = 2, ROUNDS = 8;
  const std::string site_files[2] = {"kwlib/shared_site.cpp", "kwlib/saved_site.cpp"};
  for (int round = 0; round < ROUNDS; ++round) {
    // Even rounds hide the asserts through the shipped ignore settings; odd rounds turn those off
    // and hide them through the filter, with saving on. Each kind of round uses its own file name,
    // so a record from the wrong round would be noticed.
    const bool saving = round % 2 == 1;  // the filter path and the saved list
    const std::string& file = site_files[round % 2];
    Reset_Settings();
    if (saving) {
      Set_Ignore_Asserts(false);
      AlwaysSaveIgnoredAsserts = 1;
      AssertFilterEnabled = 1;
      AssertFilterMask = NETWORK_FACILITY;
    }
    {
      // Opening for output truncates the file, so each round starts from this one entry and not
      // from what the last saving round wrote.
      std::ofstream saved(SAVED_ASSERTS_FILE_NAME, std::ios::binary);
      const std::vector<uint8_t> image = Saved_Image(1, std::string("9, kwlib/loaded.cpp\r\n\0", 22));
      saved.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    Empty(Get_Ignored_Asserts());
    Empty(Get_Saved_Asserts());
    // Cleared only after both lists are empty and the file is written, and before the threads
    // start, so that the first assert among them does the reading.
    Set_Saved_Asserts_Loaded(false);
    // A starting gate: each thread counts itself in and waits until all six have arrived, so that
    // the first raises fall together with the reading of the file. The threads capture the locals
    // by reference, which is valid because they are joined before the round ends.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < THREADS) std::this_thread::yield();
        for (int site = 0; site < SITES; ++site)
          for (int raise = 0; raise < RAISES; ++raise)
            Raise(file.c_str(), 1000 + site, BAD_DATA_FACILITY, false);
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::map<int32_t, int32_t> counts;
    size_t loaded = 0;
    for (const IgnoredAssertRecord& record : Records_Of(Get_Ignored_Asserts())) {
      if (record.File == "kwlib/loaded.cpp") {
        ++loaded;
        continue;
      }
      EXPECT_EQ(record.File, file);
      // The map is checked before the count is added, so that a site recorded twice is reported
      // even when its counts add up to the right total.
      EXPECT_EQ(counts.count(record.Line), 0u) << "line " << record.Line << " recorded twice";
      counts[record.Line] += record.Count;
    }
    EXPECT_EQ(loaded, 1u) << "round " << round << ": the load dropped or missed records";
    ASSERT_EQ(counts.size(), size_t(SITES)) << "round " << round;
    // Six threads raising a site twice give 12. The loaded record is left out of this map; nobody
    // raises it.
    for (const auto& [line, count] : counts) EXPECT_EQ(count, THREADS * RAISES) << "line " << line;
    if (saving) {
      std::map<int32_t, int> saved;
      for (const IgnoredAssertRecord& record : Records_Of(Get_Saved_Asserts())) ++saved[record.Line];
      EXPECT_EQ(saved.size(), size_t(SITES + 1));
      for (const auto& [line, times] : saved) EXPECT_EQ(times, 1) << "line " << line;
      const std::vector<uint8_t> image = Read_Bytes(SAVED_ASSERTS_FILE_NAME);
      ASSERT_GE(image.size(), 4u);
      // Two bytes are enough for the count: 520 sites and the loaded entry make 521, stored as 09
      // 02. As more than 255 entries are expected, a writer that got the second byte wrong would
      // fail here.
      EXPECT_EQ(uint32_t(image[0]) | uint32_t(image[1]) << 8, uint32_t(SITES + 1));
    }
    EXPECT_TRUE(Shown_Boxes().empty());
  }
  Set_Saved_Asserts_Loaded(true);
}

TEST(AssertThreads, MainThreadAndControlKey) {
  // Holds because the tests run on the process's first thread; the started thread gives the
  // opposite answer.
  EXPECT_TRUE(Is_Main_Thread());
  bool other = true;
  std::thread([&] { other = Is_Main_Thread(); }).join();
  EXPECT_FALSE(other);
  EXPECT_FALSE(Is_Control_Key_Down());
}

TEST(AssertContext, SetAndClear) {
  KW_string context;
  Set_Assert_Context("loading zone 3");
  Get_Assert_Context(context);
  EXPECT_EQ(context, "loading zone 3");
  Set_Assert_Context(nullptr);
  Get_Assert_Context(context);
  EXPECT_EQ(context, "");
}

// ---------------------------------------------------------------------------------
// "_SavedAsserts.txt"

TEST_F(AssertHandlerTest, SaveWritesTheLayoutAndLoadKeepsLineAndFile) {
  ScopedTempDirectory directory;
  ASSERT_TRUE(directory.Ok());
  Add_Saved(Record(NETWORK_FACILITY, "kwlib/a.cpp", 12, 5));
  Add_Saved(Record(BAD_DATA_FACILITY, "dir/b.cpp", -3, 1));
  Save_Ignored_Asserts();
  EXPECT_EQ(Read_Bytes(SAVED_ASSERTS_FILE_NAME),
            Saved_Image(2, std::string("12, kwlib/a.cpp\r\n\0-3, dir/b.cpp\r\n\0", 34)));

  IgnoredAssertList& ignored = Get_Ignored_Asserts();
  {
    // Present only in the ignored list, so that the load can be seen to replace both lists and not
    // to add to them.
    CriticalSectionLockClass lock(ignored.Lock);
    Add_Ignored_Assert(ignored, Record(0, "stale.cpp", 1, 1));
  }
  Load_Ignored_Asserts();
  for (IgnoredAssertList* list : {&Get_Ignored_Asserts(), &Get_Saved_Asserts()}) {
    const std::vector<IgnoredAssertRecord> records = Records_Of(*list);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].File, "kwlib/a.cpp");
    EXPECT_EQ(records[0].Line, 12);
    EXPECT_EQ(records[1].File, "dir/b.cpp");
    EXPECT_EQ(records[1].Line, -3);
    for (const IgnoredAssertRecord& record : records) {
      EXPECT_EQ(record.Mask, 0u);
      EXPECT_EQ(record.Count, 0);
    }
  }
}

// Covers the full round: ignore with saving on, the file on disk, then a run that knows the assert
// without asking.
TEST_F(AssertHandlerTest, IgnoredAndSavedAssertIsSkippedInTheNextRun) {
  ScopedTempDirectory directory;
  ASSERT_TRUE(directory.Ok());
  Set_Ignore_Asserts(false);
  AlwaysSaveIgnoredAsserts = 1;
  Answer(ASSERT_DIALOG_TITLE, IDIGNORE);
  Answer(IGNORE_FURTHER_TITLE, IDYES);
  Raise("kwlib/saved.cpp", 77, NETWORK_FACILITY, false);
  EXPECT_EQ(Shown_Boxes().size(), 2u);
  EXPECT_EQ(Read_Bytes(SAVED_ASSERTS_FILE_NAME),
            Saved_Image(1, std::string("77, kwlib/saved.cpp\r\n\0", 22)));

  // The next run: empty lists, the file read at the first assert.
  Empty(Get_Ignored_Asserts());
  // A new run is imitated in the same process, so everything it would start without has to be
  // cleared by hand: both lists, and the flag that would keep the file from being read.
  Empty(Get_Saved_Asserts());
  Set_Saved_Asserts_Loaded(false);
  {
    std::lock_guard<std::mutex> guard(g_box_lock);
    g_boxes.clear();
  }
  Raise("kwlib/saved.cpp", 77, NETWORK_FACILITY, false);
  EXPECT_TRUE(Get_Saved_Asserts_Loaded());
  EXPECT_TRUE(Shown_Boxes().empty());
  const std::vector<IgnoredAssertRecord> records = Records_Of(Get_Ignored_Asserts());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Count, 1);  // loaded with 0, raised once
}

TEST_F(AssertHandlerTest, FilteredAssertIsSavedWhenAlwaysSaveIsOn) {
  ScopedTempDirectory directory;
  ASSERT_TRUE(directory.Ok());
  Set_Ignore_Asserts(false);
  AlwaysSaveIgnoredAsserts = 1;
  AssertFilterEnabled = 1;
  AssertFilterMask = NETWORK_FACILITY;
  // Nobody is asked about this assert, yet it reaches the file: the filter path saves as the
  // dialog path does when AlwaysSaveIgnoredAsserts is on.
  Raise("kwlib/filtered.cpp", 5, BAD_DATA_FACILITY, false);
  EXPECT_TRUE(Shown_Boxes().empty());
  EXPECT_EQ(Records_Of(Get_Saved_Asserts()).size(), 1u);
  EXPECT_EQ(Read_Bytes(SAVED_ASSERTS_FILE_NAME),
            Saved_Image(1, std::string("5, kwlib/filtered.cpp\r\n\0", 24)));
}

// The count is an upper limit, not a promise: 3 with no entries loads 0, and 1 with two entries
// loads one. A malformed entry ends the reading but keeps what came before it, so the good third
// entry of "malformed second entry" is not reached. A last entry may lack its NUL if its name is
// complete. Where an entry starts with digits its literal is kept separate, because "\012" would
// be read as one line feed character.
TEST_F(AssertHandlerTest, LoadFromMemoryCases) {
  // Longer than the 8,192-byte buffer for names, so that 8,191 characters are expected back and
  // the entry still counts as loaded.
  const std::string long_name(9000, 'n');
  const struct {
    const char* Name;
    std::vector<uint8_t> Data;
    int32_t Loaded;
    std::vector<std::pair<int32_t, std::string>> Expected;
  } cases[] = {
      {"empty", {}, 0, {}},
      {"one byte", {1}, 0, {}},
      {"three bytes", {1, 0, 0}, 0, {}},
      {"count only", Saved_Image(3, ""), 0, {}},
      {"count 2, one entry", Saved_Image(2, std::string("8, a.cpp\r\n\0", 11)), 1, {{8, "a.cpp"}}},
      {"count 1, two entries",
       Saved_Image(1, std::string("8, a.cpp\r\n\0"
                                  "9, b.cpp\r\n\0",
                                  22)),
       1,
       {{8, "a.cpp"}}},
      {"last entry without NUL",
       Saved_Image(2, std::string("8, a.cpp\r\n\0"
                                  "9, b.cpp",
                                  19)),
       2,
       {{8, "a.cpp"}, {9, "b.cpp"}}},
      {"entry cut in the line",
       Saved_Image(2, std::string("8, a.cpp\r\n\0"
                                  "12",
                                  13)),
       1,
       {{8, "a.cpp"}}},
      {"malformed second entry",
       Saved_Image(3, std::string("8, a.cpp\r\n\0x, b\r\n\0"
                                  "9, c\r\n\0",
                                  25)),
       1,
       {{8, "a.cpp"}}},
      {"no file name", Saved_Image(1, std::string("8, \r\n\0", 6)), 0, {}},
      {"blank before comma", Saved_Image(1, std::string("8 , a\r\n\0", 8)), 0, {}},
      {"no blank after comma", Saved_Image(1, std::string("8,a\0", 4)), 1, {{8, "a"}}},
      {"name ends at a blank", Saved_Image(1, std::string("8, a b.cpp\r\n\0", 13)), 1, {{8, "a"}}},
      {"signs and leading blanks",
       Saved_Image(2, std::string(" -4, a\0+5, b\0", 13)),
       2,
       {{-4, "a"}, {5, "b"}}},
      {"line beyond 32 bits", Saved_Image(1, std::string("2147483648, a\0", 14)), 0, {}},
      {"lowest line", Saved_Image(1, std::string("-2147483648, a\0", 15)), 1, {{INT32_MIN, "a"}}},
      {"negative count", Saved_Image(0xFFFFFFFFu, std::string("8, a\0", 5)), 0, {}},
      {"long name cut",
       Saved_Image(1, "1, " + long_name + std::string("\r\n\0", 3)),
       1,
       {{1, long_name.substr(0, SAVED_ASSERT_ENTRY_BUFFER_SIZE - 1)}}},
  };
  for (const auto& c : cases) {
    // An exact-size copy, so any read past the end is seen by the sanitizer.
    std::vector<uint8_t> exact(c.Data);
    // An empty input is passed as a null pointer with size 0, which the reader must accept.
    EXPECT_EQ(
        Load_Ignored_Asserts_From_Memory(exact.empty() ? nullptr : exact.data(), exact.size()),
        c.Loaded)
        << c.Name;
    // Both lists must match after each case, including those that expect nothing. They are not
    // cleared in between: a load that is not refused empties them itself, even when it reads 0
    // entries.
    for (IgnoredAssertList* list : {&Get_Ignored_Asserts(), &Get_Saved_Asserts()}) {
      const std::vector<IgnoredAssertRecord> records = Records_Of(*list);
      ASSERT_EQ(records.size(), c.Expected.size()) << c.Name;
      for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].Line, c.Expected[i].first) << c.Name;
        EXPECT_EQ(records[i].File, c.Expected[i].second) << c.Name;
      }
    }
  }
}

// A refused or missing file must leave the lists as they were, where an accepted one would first
// empty them. The single record placed here is what tells the two apart, since the blanks in the
// large input would yield no entry anyway.
TEST_F(AssertHandlerTest, OversizedOrMissingFileLeavesTheListsAlone) {
  ScopedTempDirectory directory;
  ASSERT_TRUE(directory.Ok());
  Add_Saved(Record(0, "kept.cpp", 1, 0));
  std::vector<uint8_t> big(SAVED_ASSERTS_MAX_FILE_SIZE + 1, ' ');
  EXPECT_EQ(Load_Ignored_Asserts_From_Memory(big.data(), big.size()), -1);
  EXPECT_EQ(Records_Of(Get_Saved_Asserts()).size(), 1u);

  Load_Ignored_Asserts();  // no file here
  EXPECT_EQ(Records_Of(Get_Saved_Asserts()).size(), 1u);

  {
    std::ofstream out(SAVED_ASSERTS_FILE_NAME, std::ios::binary);
    out.write(reinterpret_cast<const char*>(big.data()), std::streamsize(big.size()));
  }
  Load_Ignored_Asserts();
  EXPECT_EQ(Records_Of(Get_Saved_Asserts()).size(), 1u);
}

// What Format_Saved_Asserts writes reads back as the same records, in order: an entry
// the reader would read otherwise (no name, a name ending early, an entry cut by its
// buffer) and every entry from the one that would carry the image past the reader's
// size bound are left out, and the count says what is there.
TEST_F(AssertHandlerTest, SavedListReadsBackAtTheReadersBounds) {
  using Entries = std::vector<std::pair<int32_t, std::string>>;
  // "1, " + name + "\r\n" fills the entry buffer but for its terminator.
  const size_t longest_name = SAVED_ASSERT_ENTRY_BUFFER_SIZE - 1 - 5;
  // 127 entries of the longest name and one of `last` characters: with the count, a
  // name of 8,182 characters makes the image exactly SAVED_ASSERTS_MAX_FILE_SIZE bytes.
  const auto filled = [longest_name](size_t last) {
    Entries entries;
    for (int i = 0; i < 127; ++i) {
      // The leading number makes the long names differ, so a changed order or a repeated entry
      // would not compare equal.
      std::string name = std::to_string(i) + "-";
      name.resize(longest_name, 'f');
      entries.push_back({1, name});
    }
    entries.push_back({1, std::string(last, 'l')});
    return entries;
  };
  const Entries at_bound = filled(8182);
  const Entries past_bound = filled(8183);
  // When the last entry does not fit, it is dropped whole and the 127 before it stay; it is not
  // shortened to fit.
  const Entries kept_before_last(past_bound.begin(), past_bound.end() - 1);
  const struct {
    const char* Name;
    Entries Saved;
    Entries ReadBack;
  } cases[] = {
      {"plain", {{12, "kwlib/a.cpp"}, {-3, "b.cpp"}}, {{12, "kwlib/a.cpp"}, {-3, "b.cpp"}}},
      {"name with a blank", {{1, "a.cpp"}, {7, "My Game/Unit.cpp"}, {2, "b.cpp"}},
       {{1, "a.cpp"}, {2, "b.cpp"}}},
      {"name with a tab or a line feed", {{7, "x\ty.cpp"}, {8, "x\ny.cpp"}, {2, "b.cpp"}},
       {{2, "b.cpp"}}},
      {"name with a NUL", {{7, std::string("x\0y.cpp", 7)}, {2, "b.cpp"}}, {{2, "b.cpp"}}},
      {"empty name first", {{3, ""}, {2, "b.cpp"}, {4, "c.cpp"}}, {{2, "b.cpp"}, {4, "c.cpp"}}},
      {"entry filling its buffer", {{1, std::string(longest_name, 'f')}},
       {{1, std::string(longest_name, 'f')}}},
      {"entry one past its buffer", {{1, std::string(longest_name + 1, 'f')}, {2, "b.cpp"}},
       {{2, "b.cpp"}}},
      {"image at the size bound", at_bound, at_bound},
      {"image one past the size bound", past_bound, kept_before_last},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Empty(Get_Saved_Asserts());
    for (const auto& [line, file] : c.Saved) {
      IgnoredAssertRecord record;
      // Filled by hand, not with Record: that takes a plain C string, which has no way to carry a
      // name with a NUL inside.
      record.File = file;
      record.Line = line;
      Add_Saved(record);
    }
    std::vector<uint8_t> image;
    Format_Saved_Asserts(image);
    ASSERT_GE(image.size(), 4u);
    EXPECT_LE(image.size(), SAVED_ASSERTS_MAX_FILE_SIZE);
    if (c.Saved == at_bound) {
      EXPECT_EQ(image.size(), SAVED_ASSERTS_MAX_FILE_SIZE);
    }
    // The count must be the number of entries kept, not the number in the list. Otherwise the
    // image would promise entries it does not hold.
    EXPECT_EQ(image[0] | image[1] << 8 | image[2] << 16 | image[3] << 24, int(c.ReadBack.size()));
    EXPECT_EQ(Load_Ignored_Asserts_From_Memory(image.data(), image.size()),
              int32_t(c.ReadBack.size()));
    Entries read_back;
    // The load has replaced the saved list, so these records come from the image and not from the
    // entries added above.
    for (const IgnoredAssertRecord& record : Records_Of(Get_Saved_Asserts()))
      read_back.push_back({record.Line, record.File});
    EXPECT_TRUE(read_back == c.ReadBack);  // whole names of 8 KiB would flood the output
  }
}

// Random saved lists from fixed seeds: names of letters, separators, blanks, tabs, other
// white space, NUL and bytes above 127, now and then long enough to fill the entry
// buffer, and lines at the int32 limits. What the image holds is exactly the entries
// the reader reads back as they are (in order, up to the size bound), and they read back.
TEST_F(AssertHandlerTest, RandomSavedListsReadBackAsFormatted) {
  using Entries = std::vector<std::pair<int32_t, std::string>>;
  // The order matters to the draw below: the first 8 pieces may stand in a name that is read back,
  // the last 6 are white space or NUL and make the entry one to leave out.
  const std::string pieces[] = {"a", "Z", "/", "\\", ".", "_", "\xE9", "\xFF", " ", "\t", "\v", "\r", "\n",
                                std::string(1, '\0')};
  for (const uint32_t seed : round_trip::Seeds(40)) {
    round_trip::Random random(seed);
    Empty(Get_Saved_Asserts());
    Entries saved;
    for (uint32_t n = random.Below(40); n > 0; --n) {
      std::string name;
      if (random.Chance(10)) {
        // Lengths from 8,176 to 8,199, around the point where an entry stops fitting. That point
        // depends on the digits of the line: 8,186 for a one-digit line, but 8,176 for INT32_MIN
        // with its 11 characters.
        name.assign(SAVED_ASSERT_ENTRY_BUFFER_SIZE - 16 + random.Below(24), 'f');
      } else {
        for (uint32_t k = random.Below(20); k > 0; --k)
          name += pieces[random.Chance(85) ? random.Below(8) : random.Below(14)];
      }
      const int32_t line = random.Chance(20) ? (random.Chance(50) ? INT32_MIN : INT32_MAX) : int32_t(random.Next());
      saved.push_back({line, name});
      IgnoredAssertRecord record;
      record.File = name;
      record.Line = line;
      Add_Saved(record);
    }
    // The model: entries the reader reads back as they are, while the image fits.
    Entries expected;
    // Starts at 4 for the count, which is present even when no entry is kept.
    size_t image_size = 4;
    for (const auto& [line, name] : saved) {
      // The explicit length of 7 brings the final NUL into the set; without it the constructor
      // would stop there and names with a NUL would pass as plain.
      const bool plain = !name.empty() && name.find_first_of(std::string(" \t\n\v\f\r\0", 7)) == std::string::npos;
      // The text of an entry without its NUL: line, ", ", name, "\r\n".
      const size_t text = std::to_string(line).size() + 2 + name.size() + 2;
      // An entry that cannot be read back is passed over and the next is tried. Running out of
      // room is different: it ends the image, even if a later, shorter entry would still fit.
      if (!plain || text > SAVED_ASSERT_ENTRY_BUFFER_SIZE - 1) continue;
      if (image_size + text + 1 > SAVED_ASSERTS_MAX_FILE_SIZE) break;
      image_size += text + 1;
      expected.push_back({line, name});
    }
    std::vector<uint8_t> image;
    Format_Saved_Asserts(image);
    const std::string where = round_trip::Seed_Text(seed);
    EXPECT_EQ(image.size(), image_size) << where;
    EXPECT_EQ(Load_Ignored_Asserts_From_Memory(image.data(), image.size()), int32_t(expected.size())) << where;
    Entries read_back;
    for (const IgnoredAssertRecord& record : Records_Of(Get_Saved_Asserts())) read_back.push_back({record.Line, record.File});
    EXPECT_TRUE(read_back == expected) << where;
    // Stops at the first seed that fails, so the output names that seed and is not flooded by the
    // ones after it.
    if (::testing::Test::HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------
// Endings that end the process.

int Abort_Dialog(const char*, const char* caption, uint32_t) {
  return std::strcmp(caption, ASSERT_DIALOG_TITLE) == 0 ? IDABORT : 0;
}

int Cancel_Fatal_Box(const char*, const char* caption, uint32_t) {
  return std::strcmp(caption, FATAL_ASSERT_TITLE) == 0 ? IDCANCEL : 0;
}

// Run inside the death test statements, so it changes the child and not the test process. The flag
// keeps the child from reading a saved-asserts file, and the marker makes the flush visible on
// stderr.
void Prepare_Child() {
  Set_Saved_Asserts_Loaded(true);
  Set_Assert_Log_Flush_Hook(&Flush_Marker);
}

TEST(AssertHandlerDeathTest, FatalNotShownDiesBySignal) {
#if defined(KW_SANITIZE)
  // Under a sanitizer the fault may be caught and reported by its runtime, so neither the signal
  // nor the output is pinned, only that the process dies.
  EXPECT_DEATH(
      {
        Prepare_Child();
        Raise("kwlib/z.cpp", 1, GLOBAL_FACILITY, true, "boom != 0");
      },
      "");
#else
  // The pattern also fixes the order: the log is flushed first, then the default crash path writes
  // the report to stderr and faults. The group in the middle lets the match run across the line
  // breaks of the report.
  EXPECT_EXIT(
      {
        Prepare_Child();
        Raise("kwlib/z.cpp", 1, GLOBAL_FACILITY, true, "boom != 0");
      },
      ::testing::KilledBySignal(SIGSEGV), "log flushed(.|\n|\r)*Expr = boom != 0");
#endif
}

TEST(AssertHandlerDeathTest, RetryDiesBySignal) {
#if defined(KW_SANITIZE)
  EXPECT_DEATH(
      {
        Prepare_Child();
        Set_Ignore_Asserts(false);
        setenv("KW_DIALOG_ANSWER", "RETRY", 1);
        Raise("kwlib/z.cpp", 2, GLOBAL_FACILITY, false);
      },
      "");
#else
  // The assert is not fatal, so it is the Retry answer alone that leads to the fault. The
  // environment variable is set in the child and does not reach the tests that follow.
  EXPECT_EXIT(
      {
        Prepare_Child();
        Set_Ignore_Asserts(false);
        setenv("KW_DIALOG_ANSWER", "RETRY", 1);
        Raise("kwlib/z.cpp", 2, GLOBAL_FACILITY, false);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

TEST(AssertHandlerDeathTest, AbortAndCancelExitWithCode3AfterFlushing) {
  // The three cases reach the same exit code by different ways: Abort from a dialog hook, Cancel
  // in the fatal box, and Abort named by the environment variable. The first two also require the
  // flush marker, which shows that the log is flushed before the process ends.
  EXPECT_EXIT(
      {
        Prepare_Child();
        Set_Ignore_Asserts(false);
        Set_Dialog_Answer_Hook(&Abort_Dialog);
        Raise("kwlib/z.cpp", 3, GLOBAL_FACILITY, false);
      },
      ::testing::ExitedWithCode(ASSERT_ABORT_EXIT_CODE), "log flushed");
  EXPECT_EXIT(
      {
        Prepare_Child();
        Set_Ignore_Asserts(false);
        Set_Dialog_Answer_Hook(&Cancel_Fatal_Box);
        Raise("kwlib/z.cpp", 4, GLOBAL_FACILITY, true);
      },
      ::testing::ExitedWithCode(ASSERT_ABORT_EXIT_CODE), "log flushed");
  EXPECT_EXIT(
      {
        Prepare_Child();
        Set_Ignore_Asserts(false);
        setenv("KW_DIALOG_ANSWER", "ABORT", 1);
        Raise("kwlib/z.cpp", 5, GLOBAL_FACILITY, false);
      },
      ::testing::ExitedWithCode(ASSERT_ABORT_EXIT_CODE), "");
}

// Thread-local slot failures report through a fatal assert: the handler must not need
// a slot itself.
TEST(AssertHandlerDeathTest, WorksWithNoThreadKeyLeft) {
  // Uses up the pthread keys of the child until no more can be created, then asserts. The report
  // must still come out, so the thread's text buffer has to be reachable without a key. The keys
  // are not given back; they go with the child.
  const auto statement = [] {
    pthread_key_t key;
    while (pthread_key_create(&key, nullptr) == 0) {
    }
    Prepare_Child();
    Raise("kwlib/z.cpp", 7, GLOBAL_FACILITY, true, "no key left");
  };
#if defined(KW_SANITIZE)
  EXPECT_DEATH(statement(), "");
#else
  EXPECT_EXIT(statement(), ::testing::KilledBySignal(SIGSEGV), "Expr = no key left");
#endif
}

TEST(AssertHandlerDeathTest, ConnectedCrashPathIsTaken) {
  // Ends the child at once with a code of its own, 42, that can be confused neither with the abort
  // code 3 nor with the default fault. It also reports whether the text it was given holds the
  // assert's report.
  static auto crash_path = [](const char* text) {
    std::fprintf(stderr, "crash path: %s\n",
                 std::strstr(text, "Expr = ") != nullptr ? "text" : "none");
    std::_Exit(42);
  };
  // The expected output shows that a connected hook replaces the default crash path and that the
  // log is flushed before it is entered.
  EXPECT_EXIT(
      {
        Prepare_Child();
        Set_Assert_Crash_Path_Hook(crash_path);
        Raise("kwlib/z.cpp", 6, GLOBAL_FACILITY, true);
      },
      ::testing::ExitedWithCode(42), "log flushed\ncrash path: text");
}

}  // namespace
