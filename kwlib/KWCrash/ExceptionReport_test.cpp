#include "KWCrash/ExceptionReport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>
#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <vector>
#include <chrono>
#include <fcntl.h>

#include "KWCore/CRC.h"
#include "KWCrash/CrashReportFiles.h"
#include "testing/KWCrash/helpers/CrashDiskRoom.h"
#include "testing/KWCrash/helpers/CrashTestFolder.h"
#include "KWFile/Language.h"
#include "platform/Clock.h"
#include "testing/HostileFileNames.h"
#include "testing/StandInRecord.h"
#include "testing/KWDebug/helpers/LogCapture.h"
#include "testing/TestDeadlines.h"
#include "testing/TestFiles.h"
#include "KWDebug/LogManager.h"
#include <log4cxx/logmanager.h>

// Exported (the test links with -rdynamic) so that symbol mode can name them.
__attribute__((noinline)) void Report_Marker_Function() { asm volatile(""); }
__attribute__((noinline)) void Other_Marker_Function() { asm volatile(""); }

namespace {

uint32_t Self() { return static_cast<uint32_t>(getpid()); }

struct ReportFixture : ::testing::Test {
  CrashTestFolder Folder;
  CrashExceptionRecordStruct Record;
  CrashContextStruct Context;
  uint64_t Stack[32] = {};
  CrashPointersStruct Pointers{&Record, &Context};

  void SetUp() override {
    Set_Debug_Help_Available(true);
    Set_Use_Symbols(false);
    Record.Code = EXCEPTION_CODE_ACCESS_VIOLATION;
    Record.Parameter_Count = 2;
    Record.Parameters[0] = 1;
    Record.Parameters[1] = 0x10;
    Context.Rip = reinterpret_cast<uint64_t>(&Report_Marker_Function);
    Context.Rsp = reinterpret_cast<uint64_t>(&Stack[0]);
    Context.Rbp = 0;
  }
  void TearDown() override { Set_Debug_Help_Available(true); }
};

TEST_F(ReportFixture, AccessViolationLineAndSections) {
  const uint32_t hash = Write_Exception_Report(Pointers, Self(), 1234);
  const std::string text = Get_Report_Text();
  EXPECT_NE(text.find("Exception in thread 4D2 - Unknown Thread\n"), std::string::npos);
  EXPECT_NE(text.find("Exception code EXCEPTION_ACCESS_VIOLATION    The thread tried to read from "
                      "or write to a virtual address for which it does not have the appropriate "
                      "access.\n    Attempt to write to address 00000010\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Exception occurred at " + Format_Address(Context.Rip) + " - (MI:"),
            std::string::npos);
  for (const char* part : {"\nStack walk:\n", "\nRegister dump:\n", "  R14:", "Bytes at CS:RIP (",
                           "Stack Dump:\n\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // The hash covers the text up to the register dump.
  const size_t stable = text.find("\nRegister dump:\n");
  EXPECT_EQ(hash, CRC_Memory(text.data(), stable, 0));
  EXPECT_EQ(kw_test::Read_File_Text(Folder.File("_Except.txt")), text);
  EXPECT_EQ(Get_Last_Crash_Hash(), hash);

  Record.Parameters[0] = 0;
  Write_Exception_Report(Pointers, Self(), 1234);
  EXPECT_NE(Get_Report_Text().find("    Attempt to read from address 00000010\n"), std::string::npos);
}

// The in-process report on a full disk, by the bytes free: a report that does not fit
// leaves no file (none that would pass for the whole report) and says so once on the
// standard error stream, which the fault handler can write without a lock or the heap;
// one that fits is written whole and says nothing.
TEST_F(ReportFixture, AReportNotWrittenWholeLeavesNoFileAndIsSaidOnce) {
  // A stack of zeros that ends at a 64 KB boundary, where the report's stack dump stops:
  // every report below is the same text, so each case meets the same length.
  std::vector<uint64_t> zeros(3 * 65536 / sizeof(uint64_t), 0);
  const uint64_t boundary = (reinterpret_cast<uint64_t>(zeros.data()) | 0xFFFF) + 1;
  Context.Rsp = boundary - 256 * sizeof(uint64_t);
  Write_Exception_Report(Pointers, Self(), 1234);
  const std::string whole = Get_Report_Text();
  const std::string path = Folder.File("_Except.txt");
  ASSERT_EQ(kw_test::Read_File_Text(path), whole);
  ASSERT_GT(whole.size(), 4096u) << "the page case is meant to cut the report";
  const std::string said = "Write_Exception_Report -- the crash report " + path +
                           " was not written: it could not be written whole; the part written "
                           "is removed (error 28, No space left on device)\n";
  struct Case {
    const char* Name;
    size_t Free;
  };
  const Case cases[] = {{"nothing free", 0},
                        {"a page free", 4096},
                        {"one byte short", whole.size() - 1},
                        {"just room", whole.size()},
                        {"room", size_t(1) << 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(path);
    std::string error_stream;
    {
      const CrashDiskRoom room(c.Free);
      testing::internal::CaptureStderr();
      Write_Exception_Report(Pointers, Self(), 1234);
      error_stream = testing::internal::GetCapturedStderr();
    }
    ASSERT_EQ(Get_Report_Text(), whole);
    if (c.Free >= whole.size()) {
      EXPECT_EQ(kw_test::Read_File_Text(path), whole);
      EXPECT_EQ(error_stream.find("was not written"), std::string::npos) << error_stream;
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_EQ(error_stream, said);
    }
  }
  // A disk with room again: the next report is whole, and nothing is said.
  testing::internal::CaptureStderr();
  Write_Exception_Report(Pointers, Self(), 1234);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("was not written"), std::string::npos);
  EXPECT_EQ(kw_test::Read_File_Text(path), whole);
}

// A report written whole whose close is interrupted (EINTR: the descriptor is released,
// what was written stays) is kept and nothing is said; a close that reports a failed
// write (EIO) leaves no file and says so once, as any write that did not go through.
TEST_F(ReportFixture, AnInterruptedCloseKeepsAWholeReportAndAFailedOneRemovesIt) {
  const std::string path = Folder.File("_Except.txt");
  for (const CrashCloseCase& c : CRASH_CLOSE_CASES) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(path);
    std::string error_stream;
    bool rewritten = false;
    {
      const CrashCloseAnswer answer(c.Error);
      testing::internal::CaptureStderr();
      Write_Exception_Report(Pointers, Self(), 1234);
      error_stream = testing::internal::GetCapturedStderr();
      // The same report written again answers as the file was left.
      testing::internal::CaptureStderr();
      rewritten = Write_Exception_File();
      testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(rewritten, c.Kept);
    if (c.Kept) {
      // The report as this write made it (its stack dump is the stack of the moment).
      const std::string whole = Get_Report_Text();
      ASSERT_FALSE(whole.empty());
      EXPECT_TRUE(kw_test::Read_File_Text(path) == whole) << "not the whole report";
      EXPECT_EQ(error_stream, "");
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_EQ(error_stream, "Write_Exception_Report -- the crash report " + path +
                                  " was not written: it could not be written whole; the part "
                                  "written is removed (error 5, Input/output error)\n");
    }
  }
}

TEST_F(ReportFixture, HashFollowsTheStackNotTheRegisters) {
  const uint32_t first = Write_Exception_Report(Pointers, Self(), 1);
  Context.Rax = 0x1234;
  Context.R15 = 0x5678;
  Stack[0] = 99;
  EXPECT_EQ(Write_Exception_Report(Pointers, Self(), 1), first);
  // A stack one frame longer: a frame-pointer record whose return address is another
  // function.
  uint64_t frame[2] = {0, reinterpret_cast<uint64_t>(&Other_Marker_Function)};
  Context.Rbp = reinterpret_cast<uint64_t>(&frame[0]);
  EXPECT_NE(Write_Exception_Report(Pointers, Self(), 1), first);
}

TEST_F(ReportFixture, UnknownCodeAndNoDebugHelp) {
  EXPECT_STREQ(Get_Exception_Text(0x12345678), "Exception code ?    Unrecognized exception.");
  Record.Code = 0x12345678;
  Set_Debug_Help_Available(false);
  Write_Exception_Report(Pointers, Self(), 1);
  const std::string text = Get_Report_Text();
  EXPECT_NE(text.find("Build: "), std::string::npos);
  EXPECT_NE(text.find("Exception code ?    Unrecognized exception.\n"), std::string::npos);
  EXPECT_EQ(text.find("Attempt to"), std::string::npos);
  EXPECT_NE(text.find(" - Unknown code pointer\n\nStack walk:\n\nRegister dump:\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Bytes at CS:RIP"), std::string::npos);
  EXPECT_NE(text.find("Stack Dump:\n\n" + Format_Address(Context.Rsp) + ": "), std::string::npos);
}

TEST_F(ReportFixture, ReportBufferDropsWholeAppendsThatDoNotFit) {
  Clear_Report_Text();
  const std::string big(REPORT_BUFFER_LIMIT - 3, 'x');
  Append_Report_Text(big.c_str());
  Append_Report_Text("four");
  EXPECT_EQ(Get_Report_Text().size(), big.size());
  Append_Report_Text("abc");
  EXPECT_EQ(Get_Report_Text().size(), REPORT_BUFFER_LIMIT);
}

TEST(ExceptionReport, ModuleModeDescriptions) {
  Set_Use_Symbols(false);
  EXPECT_STREQ(Describe_Address(0x10, 0, Self()), "(MI:UNKNOWN,00000000)");
  const uint64_t code = reinterpret_cast<uint64_t>(&Report_Marker_Function);
  CrashModuleStruct module;
  ASSERT_TRUE(Find_Module(code, module));
  EXPECT_EQ(module.Base_Name, "KWCrash_tests");
  EXPECT_FALSE(module.Build_Id.empty());
  EXPECT_EQ(std::string(Describe_Address(code, 0, Self())),
            "(MI:KWCrash_tests," + Format_Address(module.Base) + ")");
  EXPECT_EQ(Format_Address(0x10), "00000010");
  EXPECT_EQ(Format_Address(0), "00000000");
}

TEST(ExceptionReport, SymbolModeNamesTheFunction) {
  Set_Use_Symbols(true);
  const uint64_t code = reinterpret_cast<uint64_t>(&Get_Exception_Text) + 1;
  const char* text = Describe_Address(code, 0, Self());
  const char* unknown = Describe_Address(0x10, 0, Self());
  Set_Use_Symbols(false);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Get_Exception_Text(unsigned int) + 00000001");
  EXPECT_EQ(unknown, nullptr);
}

TEST(ExceptionReport, BackTraceLimits) {
  StackTraceClass trace;
  trace.StackList.resize(40);
  EXPECT_FALSE(Capture_Stack_Back_Trace(trace, 30));
  trace.StackList.resize(0);
  EXPECT_FALSE(Capture_Stack_Back_Trace(trace, 0));
  trace.StackList.resize(5);
  EXPECT_FALSE(Capture_Stack_Back_Trace(trace, 6));
  trace.StackList.resize(40);
  ASSERT_TRUE(Capture_Stack_Back_Trace(trace, 0));
  EXPECT_GT(trace.StackSize, 0u);
  EXPECT_LT(trace.StackSize, 40u);
}

__attribute__((noinline)) int32_t Stack_Text_From_Here(std::string& text, uint32_t& hash) {
  const int32_t count = Get_Stack_Text(text, 0, hash);
  asm volatile("");
  return count;
}

TEST(ExceptionReport, StackTextAndItsHash) {
  std::string texts[2];
  uint32_t hashes[2] = {};
  for (int i = 0; i < 2; ++i) ASSERT_GT(Stack_Text_From_Here(texts[i], hashes[i]), 0);
  const std::string& first = texts[0];
  const uint32_t first_hash = hashes[0], second_hash = hashes[1];
  EXPECT_EQ(first.rfind("Stack:\n", 0), 0u);
  EXPECT_NE(first.find("\t(MI:KWCrash_tests,"), std::string::npos) << first;
  EXPECT_EQ(first_hash, second_hash);
  std::string other;
  uint32_t other_hash = 0;
  Get_Stack_Text(other, 0, other_hash);
  EXPECT_NE(other_hash, first_hash);
}

TEST(ExceptionReport, ChildReportUsesModuleOffsets) {
  CrashTestFolder folder;
  CrashExceptionRecordStruct record;
  record.Code = EXCEPTION_CODE_INT_DIVIDE_BY_ZERO;
  record.Address = 0x400123;
  CrashContextStruct context;
  CrashPointersStruct pointers{&record, &context};
  const std::map<uint64_t, KW_string> modules = {{0x400000, "prog"}, {0x7f0000000000, "libc.so"}};
  const std::vector<uint64_t> frames = {0x400123, 0x7f0000000456, 0x1000};
  const uint32_t hash =
      Write_Child_Exception_Report(pointers, frames, modules, "/x/RudadoZ.exe", "0.93.629543", 77);
  const std::string expected =
      "Build: RudadoZ.exe 0.93.629543\n"
      "Exception code EXCEPTION_INT_DIVIDE_BY_ZERO    The thread tried to divide an integer value "
      "by an integer divisor of zero.\n"
      "Exception occurred at 00000123\n\nStack:\n00000123\n00000456\n00000000\n";
  EXPECT_EQ(kw_test::Read_File_Text(folder.File("_Except_77.txt")), expected);
  EXPECT_EQ(hash, CRC_Memory(expected.data(), expected.size(), 0));
  // The same crash with modules loaded elsewhere keeps its hash.
  record.Address = 0x500123;
  const std::map<uint64_t, KW_string> moved = {{0x500000, "prog"}, {0x7e0000000000, "libc.so"}};
  EXPECT_EQ(Write_Child_Exception_Report(pointers, {0x500123, 0x7e0000000456, 0x1000}, moved,
                                         "/x/RudadoZ.exe", "0.93.629543", 77),
            hash);
}

TEST(ExceptionReport, ChildReportNamesItsThreadsOutsideTheHash) {
  CrashTestFolder folder;
  CrashExceptionRecordStruct record;
  record.Code = EXCEPTION_CODE_STACK_OVERFLOW;
  record.Address = 0x400123;
  CrashContextStruct context;
  CrashPointersStruct pointers{&record, &context};
  const std::map<uint64_t, KW_string> modules = {{0x400000, "prog"}};
  const std::vector<uint64_t> frames = {0x400123, 0x400456};
  const std::string body =
      "Build: RudadoZ.exe 0.93.629543\n"
      "Exception code EXCEPTION_STACK_OVERFLOW    The thread used up its stack.\n"
      "Exception occurred at 00000123\n\nStack:\n00000123\n00000456\n";
  const uint32_t unnamed =
      Write_Child_Exception_Report(pointers, frames, modules, "/x/RudadoZ.exe", "0.93.629543", 77);
  ASSERT_EQ(kw_test::Read_File_Text(folder.File("_Except_77.txt")), body);
  struct Case {
    uint32_t Thread;
    std::map<uint32_t, KW_string> Names;
    std::string Head;
    std::string Tail;
  };
  const Case cases[] = {
      {0x1A2B, {{0x1A2B, "DemoOverflowThread"}, {0x1A00, "RudadoZ.exe"}, {0x1B00, "Log\nThread"}},
       "Exception in thread 1A2B - DemoOverflowThread\n",
       "\nOther threads:\nThread 1A00 - RudadoZ.exe\nThread 1B00 - Log?Thread\n"},
      // No name for the faulting thread; an unnamed other thread is not listed.
      {0x1A2B, {{0x1A00, "main"}, {0x1C00, ""}}, "Exception in thread 1A2B - Unknown Thread\n",
       "\nOther threads:\nThread 1A00 - main\n"},
      {0x1A2B, {{0x1A2B, "only"}}, "Exception in thread 1A2B - only\n", ""},
  };
  for (const Case& test : cases) {
    const uint32_t hash = Write_Child_Exception_Report(pointers, frames, modules, "/x/RudadoZ.exe",
                                                       "0.93.629543", 77, test.Thread, &test.Names);
    EXPECT_EQ(kw_test::Read_File_Text(folder.File("_Except_77.txt")), test.Head + body + test.Tail);
    EXPECT_EQ(hash, unnamed) << test.Head;
  }
}

// The in-process report's stack for the test below: its dump stops at the next 64 KB
// boundary, eight words on.
alignas(65536) uint64_t ShortStack[8192] = {};

// Children's reports written at once by two threads (each child-launcher thread writes
// its own child's), while a third writes the in-process report: each report, text and
// hash, is the one written alone.
TEST(ExceptionReport, ReportsWrittenAtOnceAreEachTheReportWrittenAlone) {
  CrashTestFolder folder;
  Set_Debug_Help_Available(true);
  Set_Use_Symbols(false);
  struct ChildCase {
    uint32_t Code;
    uint64_t Address;
    std::vector<uint64_t> Frames;
    std::map<uint64_t, KW_string> Modules;
    KW_string Program, Version;
    uint32_t Pid, Thread;
    std::map<uint32_t, KW_string> Names;
  };
  std::vector<uint64_t> deep;
  for (uint64_t i = 0; i < 140; ++i) deep.push_back(0x7f0000001000 + i * 0x10);
  const ChildCase cases[] = {
      {EXCEPTION_CODE_ACCESS_VIOLATION, 0x400123, {0x400123, 0x7f0000000456, 0x1000},
       {{0x400000, "prog"}, {0x7f0000000000, "libc.so"}}, "/x/MirehgClient.exe", "0.93.629543",
       4101, 0x1A2B, {{0x1A2B, "RenderThread"}, {0x1A00, "MirehgClient.exe"}}},
      {EXCEPTION_CODE_STACK_OVERFLOW, 0x500777, {0x500777, 0x500888}, {{0x500000, "server"}},
       "/y/InstanceServerG.exe", "1.2.3", 4102, 0x2C3D,
       {{0x2C3D, "InstanceServerG.exe"}, {0x2C00, "Log\nWriter"}, {0x2C01, "Net"}}},
      // The longest: 127 frames of a deeper stack, and no thread names.
      {EXCEPTION_CODE_INT_DIVIDE_BY_ZERO, 0x7f0000001000, deep, {{0x7f0000000000, "libgame.so"}},
       "/z/Tool", "7.0.1", 4103, 0x3E4F, {}},
      {0xDEADBEEF, 0x10, {}, {}, "", "", 4104, 0x4F50, {{0x1111, "Other"}}},
  };
  constexpr size_t CASES = std::size(cases);
  auto write_child = [&](const ChildCase& c) {
    CrashExceptionRecordStruct record;
    record.Code = c.Code;
    record.Address = c.Address;
    CrashContextStruct context;
    CrashPointersStruct pointers{&record, &context};
    return Write_Child_Exception_Report(pointers, c.Frames, c.Modules, c.Program, c.Version, c.Pid,
                                        c.Thread, c.Names.empty() ? nullptr : &c.Names);
  };
  auto child_file = [&](const ChildCase& c) {
    return kw_test::Read_File_Text(folder.File("_Except_" + std::to_string(c.Pid) + ".txt"));
  };
  // The in-process report, on a stack whose dump is short.
  CrashExceptionRecordStruct own_record;
  own_record.Code = EXCEPTION_CODE_ACCESS_VIOLATION;
  own_record.Parameter_Count = 2;
  own_record.Parameters[1] = 0x10;
  CrashContextStruct own_context;
  own_context.Rip = reinterpret_cast<uint64_t>(&Report_Marker_Function);
  own_context.Rsp = reinterpret_cast<uint64_t>(&ShortStack[8192 - 8]);
  const CrashPointersStruct own_pointers{&own_record, &own_context};
  auto write_own = [&] { return Write_Exception_Report(own_pointers, Self(), 0x5A6B); };

  std::string alone_text[CASES];
  uint32_t alone_hash[CASES];
  for (size_t i = 0; i < CASES; ++i) {
    alone_hash[i] = write_child(cases[i]);
    alone_text[i] = child_file(cases[i]);
    ASSERT_NE(alone_text[i].find("Exception code"), std::string::npos) << alone_text[i];
  }
  ASSERT_NE(alone_text[0].find("Exception in thread 1A2B - RenderThread\n"), std::string::npos);
  const uint32_t own_hash = write_own();
  const std::string own_text = Get_Report_Text();
  ASSERT_NE(own_text.find("Exception in thread 5A6B"), std::string::npos) << own_text;
  ASSERT_EQ(kw_test::Read_File_Text(folder.File("_Except.txt")), own_text);

  // Without own buffers, a few hundred rounds mixed the reports or read past the buffer.
  constexpr int ROUNDS = 2000 / test_wait::SLOWDOWN;
  std::barrier start(3);
  std::atomic<int> wrong_texts{0}, wrong_hashes{0};
  std::string first_wrong;
  std::mutex first_wrong_lock;
  auto note_wrong = [&](const std::string& text) {
    std::lock_guard<std::mutex> guard(first_wrong_lock);
    if (first_wrong.empty()) first_wrong = text;
  };
  // Thread t writes case (round + t) % CASES: two distinct children every round.
  auto writer = [&](size_t t) {
    for (int round = 0; round < ROUNDS; ++round) {
      const size_t i = (size_t(round) + t) % CASES;
      start.arrive_and_wait();
      if (write_child(cases[i]) != alone_hash[i]) ++wrong_hashes;
      const std::string text = child_file(cases[i]);
      if (text != alone_text[i]) {
        ++wrong_texts;
        note_wrong(text);
      }
    }
  };
  std::thread first(writer, 0), second(writer, 1);
  for (int round = 0; round < ROUNDS; ++round) {
    start.arrive_and_wait();
    if (write_own() != own_hash) ++wrong_hashes;
    if (Get_Report_Text() != own_text) {
      ++wrong_texts;
      note_wrong(Get_Report_Text());
    }
  }
  first.join();
  second.join();
  EXPECT_EQ(wrong_texts.load(), 0) << "the first wrong report:\n" << first_wrong;
  EXPECT_EQ(wrong_hashes.load(), 0);
  EXPECT_EQ(kw_test::Read_File_Text(folder.File("_Except.txt")), own_text);
}

TEST(ExceptionReport, DemanglesNames) {
  std::string out;
  Undecorate_Symbol_Name(out, "_ZN3Foo3BarEi", nullptr);
  EXPECT_EQ(out, "Foo::Bar(int)");
  Undecorate_Symbol_Name(out, "not a symbol", nullptr);
  EXPECT_EQ(out, "");
}

TEST(ExceptionReport, ReadsOwnMemoryWithoutFaulting) {
  uint64_t value = 0x1122334455667788ull, out = 0;
  EXPECT_TRUE(Read_Process_Memory(Self(), reinterpret_cast<uint64_t>(&value), &out, sizeof(out)));
  EXPECT_EQ(out, value);
  EXPECT_FALSE(Read_Process_Memory(Self(), 0x10, &out, sizeof(out)));
}

}  // namespace

namespace {

struct DateTimeCase {
  int32_t Language;
  bool With_Time;
  const char* Text;
};

// A German locale made for the test under a private LOCPATH; the "C" form stands for
// languages whose locale is not installed. The texts are made in a child process: the
// search path and the loaded locales stay out of this one.
TEST(DateTimeString, ShortDateAndTimeInTheCurrentLanguagesLocale) {
  CrashTestFolder folder;
  const std::string locales = folder.File("locales");
  std::filesystem::create_directories(locales);
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + locales + "/de_DE.UTF-8' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  SystemTimeStruct time;
  time.Year = 2026;
  time.Month = 3;
  time.Day = 7;
  time.DayOfWeek = 6;
  time.Hour = 21;
  time.Minute = 5;
  time.Second = 9;
  const DateTimeCase cases[] = {
      {0, false, "03/07/26"},            {0, true, "03/07/26 21:05:09"},
      {2, false, "07.03.2026"},          {2, true, "07.03.2026 21:05:09"},
      {3, true, "03/07/26 21:05:09"},  // FR-FR is not installed
  };
  const std::string results = folder.File("texts.txt");
  const pid_t child = fork();
  if (child == 0) {
    setenv("LOCPATH", locales.c_str(), 1);
    std::string texts;
    for (const DateTimeCase& c : cases) {
      Set_Current_Language(c.Language, Get_Language_ID_For_Index(c.Language));
      KW_string text = "old";
      Get_Date_Time_String(&time, text, c.With_Time);
      texts += std::to_string(Get_Current_Language_Index()) + " " + text + "\n";
    }
    kw_test::Write_File_Text(results, texts);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream texts(kw_test::Read_File_Text(results));
  for (const DateTimeCase& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(texts, line));
    EXPECT_EQ(line, std::to_string(c.Language) + " " + c.Text) << c.With_Time;
  }
}

TEST(DateTimeString, NullTakesTheLocalTime) {
  Set_Current_Language(0, LANGUAGE_ID_ENGLISH_US);
  // time() reads the coarse clock, up to a tick behind the fine one: the seconds before
  // are taken from it and those after from the fine clock, so the text's second, read
  // from either, lies between them.
  const time_t before = time(nullptr);
  KW_string text;
  Get_Date_Time_String(nullptr, text, true);
  timespec fine{};
  clock_gettime(CLOCK_REALTIME, &fine);
  const time_t after = fine.tv_sec;
  bool matched = false;
  for (time_t when = before; when <= after && !matched; ++when) {
    tm local{};
    localtime_r(&when, &local);
    char expected[64];
    strftime(expected, sizeof(expected), "%m/%d/%y %H:%M:%S", &local);
    matched = text == expected;
  }
  EXPECT_TRUE(matched) << text;
}

TEST(LogFolderOverride, CrashFilesGoUnderTheOverride) {
  CrashTestFolder folder;
  const std::string override_folder = folder.File("logs/deeper");
  Set_Log_Folder_Override(override_folder + "/");
  EXPECT_TRUE(std::filesystem::is_directory(override_folder));
  EXPECT_EQ(Get_Data_Folder(""), override_folder);
  Clear_Report_Text();
  Append_Report_Text("report line\n");
  ASSERT_TRUE(Write_Exception_File());
  EXPECT_TRUE(std::filesystem::exists(override_folder + "/_Except.txt"));
  // Once prepared for a crash, the in-process report's folder follows the override too.
  Prepare_Exception_Report();
  const std::string second = folder.File("second");
  Set_Log_Folder_Override(second);
  ASSERT_TRUE(Write_Exception_File());
  Forget_Exception_Report_Preparation();
  EXPECT_TRUE(std::filesystem::exists(second + "/_Except.txt"));
  Set_Log_Folder_Override("");
  EXPECT_NE(Get_Data_Folder(""), override_folder);
  Clear_Report_Text();
}

// The crash path takes nothing from the heap: a child that ends at any allocation after
// its fault still dies by the fault's signal, with the whole report and the dump
// written, in both address modes. Its trap is shown to work by allocating after it.
TEST(ExceptionReport, CrashPathWritesTheWholeReportWithoutTheHeap) {
  struct Case {
    const char* mode;
    int signal_number;  // 0: the trap's exit code
    const char* described_fault;
  } cases[] = {
      {"modules", SIGSEGV, " - (MI:kw_no_heap_report_child,"},
      {"symbols", SIGSEGV, " - No_Heap_Fault + 00000"},
      // The fault on the thread that holds the module list's lock: the report does not
      // wait for that lock, and says less.
      {"module-lock", SIGSEGV, " - Unknown code pointer\n"},
      {"malloc", 0, nullptr},
      {"new", 0, nullptr},
  };
  for (const Case& c : cases) {
    CrashTestFolder folder;
    const pid_t child = fork();
    if (child == 0) {
      execl(KW_NO_HEAP_REPORT_CHILD, KW_NO_HEAP_REPORT_CHILD, folder.Path.c_str(), c.mode,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const int status = kw_test::Wait_For_Child_Within(child, test_wait::PROCESS_EVENT);
    ASSERT_NE(status, -1) << c.mode << ": still running, killed";
    if (c.signal_number == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 86) << c.mode << " " << status;
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
        << c.mode << ": " << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status)));
    const std::string text = kw_test::Read_File_Text(folder.File("_Except.txt"));
    EXPECT_NE(text.find("    Attempt to write to address 00000010\nException occurred at "),
              std::string::npos)
        << c.mode << "\n" << text.substr(0, 2000);
    EXPECT_NE(text.find(c.described_fault), std::string::npos) << c.mode << "\n" << text.substr(0, 2000);
    size_t at = 0;
    for (const char* part : {"Exception in thread ", "Build: kw_no_heap_report_child ",
                             "\nStack walk:\n", "\nRegister dump:\n", "  Rip:", "Bytes at CS:RIP (",
                             "Stack Dump:\n\n"}) {
      at = text.find(part, at);
      ASSERT_NE(at, std::string::npos) << c.mode << ": " << part << "\n" << text.substr(0, 2000);
    }
    // Every word from the stack pointer to the next 64 KB boundary (at most 4096), or up
    // to an unreadable one.
    const size_t rsp_at = text.find("Rsp:");
    const uint64_t rsp = std::stoull(text.substr(rsp_at + 4, 16), nullptr, 16);
    const uint64_t expected_words = std::min<uint64_t>(4096, (((rsp | 0xFFFF) + 1) - rsp) / 8);
    std::istringstream dump(text.substr(at + std::strlen("Stack Dump:\n\n")));
    uint64_t words = 0;
    std::string line, last;
    while (std::getline(dump, line)) {
      last = line;
      if (line != "????????") ++words;
    }
    EXPECT_TRUE(words == expected_words || last == "????????")
        << c.mode << ": " << words << " of " << expected_words << ", last " << last;
    EXPECT_EQ(text.back(), '\n');
    // The stack walk reaches main through the fault's frame.
    const std::string walk = text.substr(text.find("\nStack walk:\n"),
                                         text.find("\nRegister dump:\n") - text.find("\nStack walk:\n"));
    EXPECT_GE(std::count(walk.begin(), walk.end(), '\n'), 4) << c.mode << walk;
    bool dumped = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path)) {
      if (entry.path().extension() != ".dmp") continue;
      dumped = kw_test::Read_File_Text(entry.path().string()).compare(0, 4, "MDMP") == 0;
    }
    EXPECT_TRUE(dumped) << c.mode;
  }
}

}  // namespace

namespace {

using kw_test::HostileKind;

// A folder apart from the data folder, for the files links lead to.
struct ElsewhereFolder {
  ElsewhereFolder() : Path(kw_test::Make_Temp_Folder("kwcrash-elsewhere")) {}
  ~ElsewhereFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  std::string Path;
};

constexpr std::chrono::milliseconds FEW_SECONDS(20000 * test_wait::SLOWDOWN);

// A crash whose report name another process holds (a FIFO, a link): the fault handler
// neither blocks nor writes through it, the process still ends by its signal and leaves
// its dump, and the entry and the file a link leads to stay as they were.
TEST(ExceptionReport, AFaultWithTheReportNameHeldElsewhereStillEndsAndDumps) {
  for (const HostileKind kind : {HostileKind::FIFO, HostileKind::SYMLINK, HostileKind::HARD_LINK}) {
    SCOPED_TRACE(kw_test::Hostile_Kind_Name(kind));
    CrashTestFolder folder;
    ElsewhereFolder elsewhere;
    const std::string report = folder.File("_Except.txt");
    const std::string target = elsewhere.Path + "/target.txt";
    ASSERT_TRUE(kw_test::Make_Hostile_Entry(kind, report, target));
    const pid_t child = fork();
    if (child == 0) {
      execl(KW_NO_HEAP_REPORT_CHILD, KW_NO_HEAP_REPORT_CHILD, folder.Path.c_str(), "modules",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const int status = kw_test::Wait_For_Child_Within(child, FEW_SECONDS);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV)
        << (status == -1 ? std::string("still running, killed") : "status " + std::to_string(status));
    EXPECT_TRUE(kw_test::Hostile_Entry_Unchanged(kind, report, target));
    bool dumped = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path)) {
      if (entry.path().extension() != ".dmp") continue;
      dumped = kw_test::Read_File_Text(entry.path().string()).compare(0, 4, "MDMP") == 0;
    }
    EXPECT_TRUE(dumped);
  }
}

// The launcher's report of a crashed child, its name held elsewhere: the call returns at
// once, writes nothing through the entry and says so in the log.
TEST(ExceptionReport, AChildReportWhoseNameIsHeldElsewhereIsLeftOutAndLogged) {
  KW::LogManagerClass::Destroy_Instance();
  log4cxx::LogManager::resetConfiguration();
  Init_Logging("/nonexistent/kw-crash-log.properties");
  auto capture = log_test::Attach_Capture();
  CrashExceptionRecordStruct record;
  record.Code = EXCEPTION_CODE_INT_DIVIDE_BY_ZERO;
  record.Address = 0x400123;
  CrashContextStruct context;
  CrashPointersStruct pointers{&record, &context};
  const std::map<uint64_t, KW_string> modules = {{0x400000, "prog"}};
  for (const HostileKind kind : {HostileKind::FIFO, HostileKind::SYMLINK, HostileKind::HARD_LINK,
                                 HostileKind::FOLDER}) {
    SCOPED_TRACE(kw_test::Hostile_Kind_Name(kind));
    CrashTestFolder folder;
    ElsewhereFolder elsewhere;
    const std::string report = folder.File("_Except_78.txt");
    const std::string target = elsewhere.Path + "/target.txt";
    ASSERT_TRUE(kw_test::Make_Hostile_Entry(kind, report, target));
    const size_t lines_before = capture->Events().size();
    EXPECT_TRUE(kw_test::Returns_Within(
        [&] { Write_Child_Exception_Report(pointers, {0x400123}, modules, "/x/RudadoZ.exe", "0.93.629543", 78); },
        FEW_SECONDS, kind == HostileKind::FIFO ? report : ""));
    EXPECT_TRUE(kw_test::Hostile_Entry_Unchanged(kind, report, target));
    size_t left_out = 0;
    const auto events = capture->Events();
    for (size_t i = lines_before; i < events.size(); ++i) {
      if (events[i].Message.find("The crash report " + report + " was left out") != std::string::npos) ++left_out;
    }
    EXPECT_EQ(left_out, 1u);
  }
  KW::LogManagerClass::Destroy_Instance();
  log4cxx::LogManager::resetConfiguration();
}

}  // namespace
