/*
 * Checks the debug text output from outside, by reading back the files it writes and the text it
 * hands to a callback. The log file name, the callback, the print switch, the ring buffer and the
 * current directory are process-wide, so tests that change them put them back or set them up anew.
 * State that exists once per run, such as the emptying at the first write, is tested in a child
 * process that exits with a code. The threaded tests use atomic flags to line threads up before
 * they check what was kept.
 */
#include "KWDebug/DebugOutput.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/TestFiles.h"

namespace {

using kw_test::Read_File_Text;
using kw_test::Write_File_Text;

namespace fs = std::filesystem;

// Owns a fresh folder for one test and removes it with its contents at scope end. Path stays empty
// when the folder could not be made.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kw-debugout-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string; it
    // is the real path only after success.
    if (mkdtemp(pattern.data()) != nullptr) Path = pattern;
  }
  ~TempFolder() {
    std::error_code error;
    // The error_code form reports failure without throwing, which a destructor must not do.
    fs::remove_all(Path, error);
  }
  fs::path Path;
};

// Format_Debug_Text_V takes a va_list, so this turns ordinary arguments into one and returns the
// bounded text.
std::string Format_Debug_Text(const char* format, ...) {
  KW_string out;
  va_list args;
  va_start(args, format);
  Format_Debug_Text_V(out, format, args);
  va_end(args);
  return out;
}

// The callback is a plain function pointer and cannot capture anything, so its text goes to a
// global, guarded because writes may come from different threads.
std::mutex g_callback_lock;
std::string g_callback_text;

void Capture_Callback(const char* text, size_t length) {
  std::lock_guard<std::mutex> guard(g_callback_lock);
  g_callback_text.append(text, length);
}

// The folder already ends in '/', so the name is joined without a separator.
std::string Program_Folder_File(const char* name) {
  KW_string folder;
  EXPECT_TRUE(Get_Program_Folder(folder));
  return folder + name;
}

// A fresh process (the death-test child): the first write of the run.
int First_Write_Of_Run(const fs::path& folder) {
  // The default log name is relative and used as given, so the current directory decides where it
  // lands. Each failing step returns its own code, 2 to 8, which is all the parent sees.
  if (chdir(folder.c_str()) != 0) return 2;
  Write_File_Text(folder / DEFAULT_DEBUG_LOG_FILE_NAME, "old contents");
  Debug_Print_To_Log_File("a\nb");
  if (Read_File_Text(folder / DEFAULT_DEBUG_LOG_FILE_NAME) != "a\r\nb") return 3;
  Debug_Print_To_Log_File("c\n");
  if (Read_File_Text(folder / DEFAULT_DEBUG_LOG_FILE_NAME) != "a\r\nbc\r\n") return 4;
  if (Get_Debug_Log_File_Name() != DEFAULT_DEBUG_LOG_FILE_NAME) return 5;
  // The ring's first file of the run is emptied, later ones appended to.
  Write_File_Text(folder / "ring.txt", "old contents");
  Append_To_Debug_Buffer("x", 1);
  // The last argument resets the ring after writing, so the next write holds only "y". Truncation
  // is not asked for in either call, so "old contents" can vanish only through the first-file
  // rule.
  if (!Write_Debug_Buffer_To_File((folder / "ring.txt").c_str(), false, false, true)) return 6;
  Append_To_Debug_Buffer("y", 1);
  if (!Write_Debug_Buffer_To_File((folder / "ring.txt").c_str(), false, false, true)) return 7;
  if (Read_File_Text(folder / "ring.txt") != "x\r\ny\r\n") return 8;
  return 0;
}

// GoogleTest runs suites whose names end in DeathTest before the others, and the exit code carries
// the result back from the child.
TEST(DebugOutputDeathTest, FirstWriteOfTheRunEmptiesTheDefaultFileThenAppends) {
  TempFolder folder;
  ASSERT_FALSE(folder.Path.empty());
  // The child runs the test from its start with a folder of its own; exit skips the
  // destructor, so the child removes it.
  EXPECT_EXIT(
      {
        const int code = First_Write_Of_Run(folder.Path);
        std::error_code ignored;
        fs::remove_all(folder.Path, ignored);
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DebugOutputTest, NamedLogFileIsTruncatedOnRequestAndLineEndsBecomeCrLf) {
  TempFolder folder;
  const fs::path file = folder.Path / "debug.txt";
  Write_File_Text(file, "stale");
  ASSERT_TRUE(Set_Debug_Log_File_And_Truncate(file.c_str()));
  Debug_Print_To_Log_File("one\ntwo\n");
  Debug_Print_To_Log_File("three");
  EXPECT_EQ(Read_File_Text(file), "one\r\ntwo\r\nthree");
  // Naming the same file again arms the emptying once more, so the three earlier lines go at the
  // next write.
  ASSERT_TRUE(Set_Debug_Log_File_And_Truncate(file.c_str()));
  Debug_Print_To_Log_File("again\n");
  EXPECT_EQ(Read_File_Text(file), "again\r\n");
}

TEST(DebugOutputTest, DisabledPrintWritesNothing) {
  TempFolder folder;
  const fs::path file = folder.Path / "debug.txt";
  ASSERT_TRUE(Set_Debug_Log_File_And_Truncate(file.c_str()));
  Set_Debug_Print_Enabled(false);
  Debug_Print_To_Log_File("hidden");
  Debug_File_Printf(file.c_str(), "%s", "hidden");
  Set_Debug_Print_Enabled(true);
  // Asking for truncation does not create the file; that waits for a write, and both writes were
  // dropped while printing was off.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(Is_Debug_Print_Enabled());
}

std::atomic<bool> g_printer_inside{false};
std::atomic<bool> g_printer_release{false};

// Parks the printing thread inside Debug_File_Printf, with the debug-print lock held, until the
// test releases it.
void Hold_Printer_Callback(const char*, size_t) {
  g_printer_inside = true;
  while (!g_printer_release.load()) std::this_thread::yield();
}

TEST(DebugOutputTest, DeletingThePrintLockWaitsForTheThreadInsideIt) {
  TempFolder folder;
  const std::string file = (folder.Path / "held.txt").string();
  g_printer_inside = false;
  g_printer_release = false;
  DebugOutputCallback previous = Set_Debug_Output_Callback(&Hold_Printer_Callback);
  std::thread printer([&] { Debug_File_Printf(file.c_str(), "%s", "held\n"); });
  // The deadline turns a printer that never reaches the callback into a failed check instead of an
  // endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_printer_inside.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(g_printer_inside.load());
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    Delete_Debug_Print_Lock();
    // Set only once the delete call has returned, so a false value shows that it is still waiting.
    deleted = true;
  });
  // Bounds the wait for something that must not happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(deleted.load());
  g_printer_release = true;
  printer.join();
  deleter.join();
  EXPECT_TRUE(deleted.load());
  Set_Debug_Output_Callback(previous);
  // Printing afterwards makes a new lock.
  Debug_File_Printf(file.c_str(), "%s", "again\n");
  // "held" survives because deleting the lock does not forget which files were already used; the
  // second print appends.
  EXPECT_EQ(Read_File_Text(file), "held\r\nagain\r\n");
}

TEST(DebugOutputTest, UnopenableFileStillReachesTheCallbackAndKeepsTruncation) {
  TempFolder folder;
  const fs::path missing = folder.Path / "no-such-folder" / "debug.txt";
  // Only the name is checked here, so a path in a folder that does not exist is accepted.
  ASSERT_TRUE(Set_Debug_Log_File_And_Truncate(missing.c_str()));
  {
    // The guard must end before the print below: the callback takes the same mutex on this thread,
    // and std::mutex cannot be locked twice by its owner.
    std::lock_guard<std::mutex> guard(g_callback_lock);
    g_callback_text.clear();
  }
  DebugOutputCallback previous = Set_Debug_Output_Callback(&Capture_Callback);
  Debug_Print_To_Log_File("lost\n");
  fs::create_directory(folder.Path / "no-such-folder");
  Write_File_Text(missing, "stale");
  Debug_Print_To_Log_File("kept\n");
  Set_Debug_Output_Callback(previous);
  std::lock_guard<std::mutex> guard(g_callback_lock);
  EXPECT_EQ(g_callback_text, "lost\r\nkept\r\n");
  // The failed write left truncation armed: the stale text is gone.
  EXPECT_EQ(Read_File_Text(missing), "kept\r\n");
}

// Lines written at once by several threads, with the file's emptying write armed or
// already done: every line is in the file once and whole, and nothing of the old file
// stays.
TEST(DebugOutputTest, LinesWrittenAtOnceByManyThreadsAreEachKeptOnceAndWhole) {
  struct Case {
    int Threads;
    int Lines;
    bool Start_Line;  // one line written first, so every thread appends
  };
  const Case cases[] = {
      {4, 2000, true},  // appends from four threads
      {4, 2000, false},  // the first writes of all four threads race the emptying
      {8, 1, false},  // first writes only
      {2, 500, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::Message() << row.Threads << " threads x " << row.Lines << " lines"
                                      << (row.Start_Line ? ", after a start line" : ""));
    TempFolder folder;
    const fs::path file = folder.Path / "debug.txt";
    // The old text is one long line, so any remainder would show up as an extra or damaged line.
    Write_File_Text(file, std::string(100000, 's') + "\n");
    ASSERT_TRUE(Set_Debug_Log_File_And_Truncate(file.c_str()));
    if (row.Start_Line) Debug_Print_To_Log_File("start\n");
    // A start gate: each thread counts itself in and spins until all have arrived, so that their
    // first writes overlap.
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < row.Threads; ++t) {
      writers.emplace_back([&ready, &row, t] {
        ready.fetch_add(1);
        while (ready.load() < row.Threads) std::this_thread::yield();
        char line[64];
        for (int i = 0; i < row.Lines; ++i) {
          // Thread and line number make each text unique, so a count other than one means a lost,
          // repeated or torn line.
          std::snprintf(line, sizeof line, "thread %d line %05d of the debug log\n", t, i);
          Debug_Print_To_Log_File(line);
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    // A multiset keeps duplicates, so a line written twice makes the sizes differ.
    std::multiset<std::string> expected;
    if (row.Start_Line) expected.insert("start");
    for (int t = 0; t < row.Threads; ++t) {
      char line[64];
      for (int i = 0; i < row.Lines; ++i) {
        std::snprintf(line, sizeof line, "thread %d line %05d of the debug log", t, i);
        expected.insert(line);
      }
    }
    const std::string text = Read_File_Text(file);
    std::multiset<std::string> found;
    size_t begin = 0;
    // Splits at CR LF. For "ab\r\ncd\r\n" the ends are 2 and 6 and begin finishes at 8, the text's
    // size; an unfinished last line would leave begin short of it.
    for (size_t end = text.find("\r\n"); end != std::string::npos;
         begin = end + 2, end = text.find("\r\n", begin)) {
      found.insert(text.substr(begin, end - begin));
    }
    EXPECT_EQ(begin, text.size()) << "a text after the last line end";
    EXPECT_EQ(found.size(), expected.size());
    size_t missing = 0;
    for (const std::string& line : expected) missing += found.count(line) == 1 ? 0 : 1;
    EXPECT_EQ(missing, 0u);
    EXPECT_TRUE(found == expected);
  }
}

TEST(DebugOutputTest, OverlongLogFileNamesAreRefused) {
  const KW_string before = Get_Debug_Log_File_Name();
  // 256 characters leave no room for the terminator in the 256-byte name buffer; 255 just fit. A
  // refused name leaves the old one in force.
  EXPECT_FALSE(Set_Debug_Log_File_Name(std::string(DEBUG_LOG_FILE_NAME_SIZE, 'n').c_str()));
  EXPECT_FALSE(Set_Debug_Log_File_Name(nullptr));
  EXPECT_EQ(Get_Debug_Log_File_Name(), before);
  EXPECT_TRUE(Set_Debug_Log_File_Name(std::string(DEBUG_LOG_FILE_NAME_SIZE - 1, 'n').c_str()));
  EXPECT_TRUE(Set_Debug_Log_File_Name(before.c_str()));
}

TEST(DebugOutputTest, DebugFilesLiveInTheProgramFolderAndAreEmptiedOnFirstUse) {
  // One name per process: parallel runs share the program folder.
  const std::string unique = "kw_debug_file_test_" + std::to_string(getpid()) + ".txt";
  const char* name = unique.c_str();
  const std::string path = Program_Folder_File(name);
  Write_File_Text(path, "stale");
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  // Makes the next print a first use even if this process has used the name before, so the result
  // is not checked.
  Forget_Debug_File(name);
  Debug_File_Printf(name, "x=%d\n", 5);
  Debug_File_Printf(name, "%s", "tail");
  EXPECT_EQ(Read_File_Text(path), "x=5\r\ntail");
  // Forgetting makes the next use empty the file again.
  EXPECT_TRUE(Forget_Debug_File(name));
  EXPECT_FALSE(Forget_Debug_File(name));
  Debug_File_Printf(name, "fresh\n");
  EXPECT_EQ(Read_File_Text(path), "fresh\r\n");
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  // The file was reached through an absolute path, so the current directory must be unchanged.
  EXPECT_STREQ(before, after);
  std::error_code error;
  fs::remove(path, error);
}

TEST(DebugOutputTest, DebugFilePrintfRefusesOverlongNames) {
  TempFolder folder;
  const std::string name = (folder.Path / std::string(300, 'f')).string();
  Debug_File_Printf(name.c_str(), "text");
  EXPECT_TRUE(fs::is_empty(folder.Path));
}

TEST(DebugOutputTest, ProgramFolderPaths) {
  KW_string folder;
  ASSERT_TRUE(Get_Program_Folder(folder));
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(Make_Program_Folder_Path("Logs\\a.txt"), folder + "Logs/a.txt");
  EXPECT_EQ(Make_Program_Folder_Path("/abs/a.txt"), "/abs/a.txt");
  EXPECT_EQ(Make_Program_Folder_Path(nullptr), "");
}

TEST(DebugOutputTest, SetCurrentDirectoryToProgramFollowsItsSwitch) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  Enable_Set_Current_Directory_To_Program(false);
  EXPECT_FALSE(Set_Current_Directory_To_Program());
  Enable_Set_Current_Directory_To_Program(true);
  ASSERT_TRUE(Set_Current_Directory_To_Program());
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  KW_string folder;
  ASSERT_TRUE(Get_Program_Folder(folder));
  // getcwd returns no trailing '/', while the program folder has one.
  EXPECT_EQ(std::string(now) + "/", folder);
  // Puts the directory back for tests that run later in this process.
  ASSERT_EQ(chdir(before), 0);
}

TEST(DebugOutputTest, FormattedTextIsBoundedByItsBuffer) {
  const std::string long_arg(1000, 'x');
  // A short format: the 257-byte buffer, 256 characters.
  EXPECT_EQ(Format_Debug_Text("%s", long_arg.c_str()), std::string(256, 'x'));
  EXPECT_EQ(Format_Debug_Text("%d-%s", 7, "ok"), "7-ok");
  // A format of 300 characters: a buffer of 900 bytes.
  const std::string long_format = std::string(298, 'f') + "%s";
  // The format has 298 + 2 = 300 characters, giving 3 x 300 = 900 bytes: 899 characters and a
  // terminator, so 601 of the 1000 x characters fit.
  const std::string text = Format_Debug_Text(long_format.c_str(), long_arg.c_str());
  EXPECT_EQ(text.size(), 899u);
  EXPECT_EQ(text, (std::string(298, 'f') + long_arg).substr(0, 899));
  // The large buffer stops at 65,536 bytes.
  const std::string huge_format = std::string(30000, 'h') + "%s";
  const std::string huge_arg(40000, 'y');
  // Three times 30,002 is 90,006, above the limit, so the buffer is 65,536 bytes and the text
  // 65,535 characters.
  const std::string huge = Format_Debug_Text(huge_format.c_str(), huge_arg.c_str());
  EXPECT_EQ(huge.size(), DEBUG_LARGE_FORMAT_BUFFER_LIMIT - 1);
}

// Gives each ring test no buffer at the start and the default size afterwards. Tests choose their
// own size before appending.
class DebugBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Set_Debug_Buffer_Size(0);  // frees any buffer left by another test
  }
  void TearDown() override { Set_Debug_Buffer_Size(DEFAULT_DEBUG_BUFFER_SIZE); }
  TempFolder Folder;
};

TEST_F(DebugBufferTest, WrappedBufferIsWrittenOldestFirst) {
  Set_Debug_Buffer_Size(10);
  EXPECT_EQ(Get_Debug_Buffer_Text(), nullptr);
  Append_To_Debug_Buffer("AAAA", 4);
  Append_To_Debug_Buffer("BBBB", 4);
  ASSERT_NE(Get_Debug_Buffer_Text(), nullptr);
  EXPECT_STREQ(Get_Debug_Buffer_Text(), "AAAABBBB");
  // Eight of ten bytes are used, so four more do not fit. They go whole to the start, over "AAAA";
  // "BBBB" is now the oldest text and the two unused bytes at the end are not written out.
  Append_To_Debug_Buffer("CC\nC", 4);  // does not fit: wraps over the oldest text
  EXPECT_STREQ(Get_Debug_Buffer_Text(), "CC\nC");
  const fs::path file = Folder.Path / "ring.txt";
  ASSERT_TRUE(Write_Debug_Buffer_To_File(file.c_str(), false, true, false));
  EXPECT_EQ(Read_File_Text(file), "BBBBCC\r\nC\r\n");
  // Reading the text did not damage the ring.
  ASSERT_TRUE(Write_Debug_Buffer_To_File(file.c_str(), false, true, false));
  EXPECT_EQ(Read_File_Text(file), "BBBBCC\r\nC\r\n");
  // Appending without truncation, then reset.
  ASSERT_TRUE(Write_Debug_Buffer_To_File(file.c_str(), false, false, true));
  EXPECT_EQ(Read_File_Text(file), "BBBBCC\r\nC\r\nBBBBCC\r\nC\r\n");
  Append_To_Debug_Buffer("D", 1);
  ASSERT_TRUE(Write_Debug_Buffer_To_File(file.c_str(), true, true, false));
  EXPECT_EQ(Read_File_Text(file), "D\r\n");
  // Freed: nothing more to write.
  EXPECT_FALSE(Write_Debug_Buffer_To_File(file.c_str(), false, true, false));
  EXPECT_EQ(Get_Debug_Buffer_Text(), nullptr);
}

TEST_F(DebugBufferTest, TextIsEachThreadsOwnCopy) {
  Set_Debug_Buffer_Size(64);
  Append_To_Debug_Buffer("first", 5);
  const char* mine = Get_Debug_Buffer_Text();
  ASSERT_NE(mine, nullptr);
  std::string theirs;
  std::thread other([&] {
    Append_To_Debug_Buffer("+second", 7);
    // Copied into a string inside the thread, because the returned pointer belongs to that
    // thread's own copy.
    theirs = Get_Debug_Buffer_Text();
  });
  other.join();
  EXPECT_EQ(theirs, "first+second");
  EXPECT_STREQ(mine, "first");
}

TEST_F(DebugBufferTest, AppendLongerThanTheRingIsCutToIt) {
  Set_Debug_Buffer_Size(10);
  Append_To_Debug_Buffer("xy", 2);
  // Only the first ten of the sixteen bytes are kept, and they replace "xy" as well.
  Append_To_Debug_Buffer("0123456789ABCDEF", 16);
  // The ring is full to its end: no room for a terminator.
  EXPECT_EQ(Get_Debug_Buffer_Text(), nullptr);
  const fs::path file = Folder.Path / "ring.txt";
  ASSERT_TRUE(Write_Debug_Buffer_To_File(file.c_str(), false, true, false));
  EXPECT_EQ(Read_File_Text(file), "0123456789\r\n");
}

TEST_F(DebugBufferTest, PrintfAppendsBoundedText) {
  Set_Debug_Buffer_Size(1024);
  Debug_Buffer_Printf("n=%d;", 42);
  const std::string long_arg(600, 'z');
  Debug_Buffer_Printf("%s", long_arg.c_str());
  ASSERT_NE(Get_Debug_Buffer_Text(), nullptr);
  // The 256-character bound applies to each message, not to the ring, so the earlier "n=42;" stays
  // in front.
  EXPECT_EQ(std::string(Get_Debug_Buffer_Text()), "n=42;" + std::string(256, 'z'));
}

TEST_F(DebugBufferTest, WriteNeedsABufferAndAName) {
  const fs::path file = Folder.Path / "ring.txt";
  // No append has happened yet, so there is no buffer; the later calls have one and fail on the
  // name alone.
  EXPECT_FALSE(Write_Debug_Buffer_To_File(file.c_str(), false, true, false));
  Set_Debug_Buffer_Size(16);
  Append_To_Debug_Buffer("abc", 3);
  EXPECT_FALSE(Write_Debug_Buffer_To_File("", false, true, false));
  EXPECT_FALSE(Write_Debug_Buffer_To_File(nullptr, false, true, false));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
