/*
 * Exercises the helpers against the real system: files in scratch folders, this process's own
 * /proc entries and shells that are really started. The helpers keep process-wide state, so tests
 * that install a version record or folder settings put the defaults back before they end. The
 * version text and the banner are fixed by their first use, so the test that checks them installs
 * its record before asking. Where a call could hang or must meet a refused thread, it is bounded
 * in time or moved into a process of its own.
 */
#include "KWCore/OSHelpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/BoundedCall.h"
#include "testing/RefuseThreads.h"
#include "testing/SignalStackProbe.h"
#include "testing/TestDeadlines.h"

namespace {

namespace fs = std::filesystem;

// Gives a test a folder of its own and removes it with its contents. The destructor uses the
// overloads that report through error_code, because an exception leaving a destructor would end
// the program.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kw-oshelpers-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) Path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::permissions(Path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(Path, ignored);
  }
  fs::path Path;
};

std::string Read_All(const fs::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Starts from the built-in record to get its marker; without that, Read_File_Version_Record would
// not find the record.
VersionRecordStruct Make_Record(uint32_t major, uint32_t minor, uint32_t build) {
  VersionRecordStruct record = Get_Built_In_Version_Record();
  record.Major_Version = major;
  record.Minor_Version = minor;
  record.Build_Number = build;
  return record;
}

TEST(OSHelpersTest, VersionTexts) {
  EXPECT_EQ(Format_Version_Text(Make_Record(0, 93, 629)), "0.93.629");
  EXPECT_EQ(Format_Version_Text(Make_Record(0, 5, 7)), "0.05.007");
  EXPECT_EQ(Format_Version_Text(Make_Record(12, 345, 6789)), "12.345.6789");

  VersionRecordStruct record = Make_Record(0, 93, 629);
  strcpy(record.Builder_Name, "builder7");
  // 2015-03-01 17:05:09 UTC
  const uint64_t file_time = Unix_Seconds_To_FileTime(1425229509);
  record.Build_Time_Low = uint32_t(file_time);
  record.Build_Time_High = uint32_t(file_time >> 32);
  Set_Version_Record(&record);
  EXPECT_EQ(Get_Major_Version(), 0u);
  EXPECT_EQ(Get_Minor_Version(), 93u);
  EXPECT_EQ(Get_Build_Number(), 629u);
  EXPECT_EQ(*Get_Build_Number_Address(), 629u);
  EXPECT_STREQ(Get_Builder_Name(), "builder7");
  EXPECT_STREQ(Get_Build_Time_Text(true, false), "17:05:09");
  EXPECT_STREQ(Get_Build_Time_Text(false, true), "3-1-2015 - 17:05:09");
  EXPECT_STREQ(Get_Build_Time_Text(false, false), "3-1-2015");
  // This call and the next fix their texts for the rest of the process, so no test run earlier in
  // it may ask for them.
  EXPECT_STREQ(Get_Version_Text(), "0.93.629");
  EXPECT_STREQ(Get_Build_Banner(), "V0.93 Build #629 by builder7 on 3-1-2015 - 17:05:09");
  VersionRecordStruct later = Make_Record(1, 2, 3);
  Set_Version_Record(&later);
  EXPECT_STREQ(Get_Version_Text(), "0.93.629");  // made once
  EXPECT_EQ(Get_Build_Number(), 3u);
  // The installed record lives in this stack frame, so it must be uninstalled before the test
  // returns.
  Set_Version_Record(nullptr);
  EXPECT_EQ(&Get_Version_Record(), &Get_Built_In_Version_Record());
  Init_Version_Record();
  EXPECT_EQ(&Get_Version_Record(), &Get_Built_In_Version_Record());
}

TEST(OSHelpersTest, FindsTheVersionRecordInAFile) {
  ScratchFolder folder;
  const VersionRecordStruct& built_in = Get_Built_In_Version_Record();
  // Built from two parts: a whole copy in this program would be found before the record.
  const std::string marker = std::string("{0FC0F8BD-6DC5-48fa-B8FB-7B7B7B82AFB1}") +
                             " Insert version number here...";
  EXPECT_EQ(built_in.Marker, marker);
  VersionRecordStruct record = Make_Record(3, 14, 159);
  strcpy(record.Builder_Name, "ci");
  // A decoy marker without its zero padding, then the record across the 1 MiB mark.
  std::string bytes(100, 'x');
  // Appending the C string copies the text without its padding. "junk" then sits where
  // Valid_Record_At wants zeros, so the decoy is rejected and the search goes on.
  bytes += built_in.Marker;
  bytes += "junk";
  // The record starts at byte 1048526, so the first chunk ends with 50 bytes of it, less than the
  // marker's text. It can be found only because the end of that chunk is kept for the next round.
  bytes.resize(1024 * 1024 - 50, 'y');
  bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  bytes += "tail";
  const fs::path file = folder.Path / "program.exe";
  std::ofstream(file, std::ios::binary) << bytes;
  VersionRecordStruct found{};
  ASSERT_TRUE(Read_File_Version_Record(file.c_str(), found));
  EXPECT_EQ(found.Major_Version, 3u);
  EXPECT_EQ(found.Minor_Version, 14u);
  EXPECT_EQ(found.Build_Number, 159u);
  EXPECT_STREQ(found.Builder_Name, "ci");

  std::ofstream(folder.Path / "plain", std::ios::binary) << std::string(5000, 'z');
  EXPECT_FALSE(Read_File_Version_Record((folder.Path / "plain").c_str(), found));
  EXPECT_FALSE(Read_File_Version_Record((folder.Path / "missing").c_str(), found));
  // A FIFO, a folder or a device under a program's name is refused at once.
  ASSERT_EQ(mkfifo((folder.Path / "fifo.exe").c_str(), 0600), 0);
  fs::create_directory(folder.Path / "folder.exe");
  // These can be opened, and the regular-file check turns them away. Without O_NONBLOCK the FIFO
  // would hold the open until a writer came; /dev/zero would feed the search zeros up to its
  // limit.
  for (const fs::path& odd : {folder.Path / "fifo.exe", folder.Path / "folder.exe",
                              fs::path("/dev/zero")}) {
    bool read = true;
    EXPECT_TRUE(kw_test::Returns_Within(
        kw_test::PROMPT_RETURN, [&] { read = Read_File_Version_Record(odd.c_str(), found); },
        [&] {
          // Opening the other end for writing releases an open that is stuck on the FIFO.
          // O_NONBLOCK keeps this open from waiting for a reader in its turn.
          const int other_end = open(odd.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (other_end >= 0) close(other_end);
        }))
        << odd;
    EXPECT_FALSE(read) << odd;
  }
  EXPECT_FALSE(Read_File_Version_Record(nullptr, found));
  // Programs of ours carry the built-in record.
  ASSERT_TRUE(Read_File_Version_Record("/proc/self/exe", found));
  EXPECT_EQ(memcmp(&found, &built_in, sizeof found), 0);
}

// The search for the record reads the first 512 MiB of a file: a record that ends on the
// last byte of them is found, one that starts right after them is not. The files are
// sparse: only the record's bytes are written.
TEST(OSHelpersTest, TheVersionRecordIsSoughtInTheFirst512MiB) {
  ScratchFolder folder;
  const size_t scan = size_t(512) * 1024 * 1024;
  VersionRecordStruct record = Make_Record(2, 71, 828);
  // With 180 bytes per record, the first start puts the record's end exactly on the limit; the
  // second puts its first byte just past it.
  for (const size_t at : {scan - sizeof record, scan}) {
    const fs::path file = folder.Path / "sparse.exe";
    {
      // trunc drops the first round's record, which would otherwise be found in the second round
      // too. The inner block closes the stream, so the bytes are in the file before the search
      // opens it.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.seekp(std::streamoff(at));
      out.write(reinterpret_cast<const char*>(&record), sizeof record);
      out << "tail";
    }
    VersionRecordStruct found{};
    EXPECT_EQ(Read_File_Version_Record(file.c_str(), found), at + sizeof record <= scan) << at;
    if (at + sizeof record <= scan) {
      EXPECT_EQ(found.Build_Number, 828u);
    }
  }
}

// Points XDG_DATA_HOME at a scratch folder and restores the folder settings.
class OSHelpersFolderTest : public ::testing::Test {
 protected:
  // The absolute value set here takes precedence over HOME, so the folders land in Scratch. The
  // product folder has a backslash to show that it turns into '/'.
  void SetUp() override {
    if (const char* old = getenv("XDG_DATA_HOME")) Saved = old;
    setenv("XDG_DATA_HOME", Scratch.Path.c_str(), 1);
    Set_Product_Folder("Kettlewick\\TarrowHosts");
  }
  // Runs before the members are destroyed, so the settings stop pointing into Scratch while it
  // still exists. They belong to the process and would otherwise carry over into later tests.
  void TearDown() override {
    if (Saved.empty()) {
      unsetenv("XDG_DATA_HOME");
    } else {
      setenv("XDG_DATA_HOME", Saved.c_str(), 1);
    }
    Set_Product_Folder(nullptr);
    Set_Use_User_Folders(true);
    Set_Data_Folder("");
  }
  ScratchFolder Scratch;
  std::string Saved;
};

TEST_F(OSHelpersFolderTest, DataFolderIsTheUsersDataFolderWithTheProduct) {
  const std::string product = (Scratch.Path / "Kettlewick" / "TarrowHosts").string();
  EXPECT_EQ(Get_Data_Folder(nullptr), product);
  EXPECT_TRUE(fs::is_directory(product));
  EXPECT_EQ(Get_Data_Folder("logs\\today\\"), product + "/logs/today");
  EXPECT_TRUE(fs::is_directory(product + "/logs/today"));
  EXPECT_EQ(Get_User_Folder("x", 0x7777), "x");  // a folder this system does not know
  Set_Use_User_Folders(false);
  EXPECT_FALSE(Get_Use_User_Folders());
  EXPECT_EQ(Get_Data_Folder("log"), "log");
  EXPECT_EQ(Get_Data_Folder(nullptr), "");
}

TEST_F(OSHelpersFolderTest, DataFolderOverride) {
  const std::string data = (Scratch.Path / "Data").string();
  // Were the trailing separator kept, the joined path below would read Data//log.
  Set_Data_Folder((data + "\\").c_str());
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(Get_Data_Folder(nullptr), data);
  EXPECT_EQ(Get_Data_Folder("log"), data + "/log");
  Set_Data_Folder("");
  EXPECT_EQ(Get_Data_Folder(nullptr), (Scratch.Path / "Kettlewick" / "TarrowHosts").string());
}

TEST_F(OSHelpersFolderTest, MakePathWritable) {
  const fs::path locked = Scratch.Path / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // The folder has mode 0500. An ordinary user can make "a" in it because the step for the folder
  // itself comes first and adds the write bit.
  EXPECT_TRUE(Make_Path_Writable((locked.string() + "\\a\\b").c_str()));
  EXPECT_TRUE(fs::is_directory(locked / "a" / "b"));
  EXPECT_NE(fs::status(locked).permissions() & fs::perms::owner_write, fs::perms::none);
  std::ofstream(Scratch.Path / "file") << "x";
  // mkdir answers EEXIST for the plain file, and the directory check then refuses it.
  EXPECT_FALSE(Make_Path_Writable((Scratch.Path / "file" / "below").c_str()));

  const fs::path file = Scratch.Path / "read-only.txt";
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms::owner_read);
  EXPECT_TRUE(Make_File_Writable(file.c_str()));
  EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_FALSE(Make_File_Writable((Scratch.Path / "missing").c_str()));
}

TEST(OSHelpersTest, FullPaths) {
  const std::string current = fs::current_path().string();
  EXPECT_EQ(Get_Full_Path("a/./b/../c"), current + "/a/c");
  // Two of the ".." take off y and x; the third finds nothing left to remove.
  EXPECT_EQ(Get_Full_Path("/x/y/../../../z"), "/z");
  EXPECT_EQ(Get_Full_Path("\\games\\th\\.\\RudadoZ.exe"), "/games/th/RudadoZ.exe");
  EXPECT_EQ(Get_Full_Path(""), "");
  const std::string too_long = "/" + std::string(5000, 'a');
  EXPECT_EQ(Get_Full_Path(too_long.c_str()), too_long);  // does not fit: unchanged
  EXPECT_EQ(Get_Full_Path_W(u"/x/./y"), u"/x/y");
  KW_string out = "unchanged";
  Device_Path_To_Drive_Path("\\Device\\HarddiskVolume1\\x", out);
  EXPECT_EQ(out, "unchanged");
}

TEST(OSHelpersTest, ProcessImageAndMainThread) {
  const uint32_t self = uint32_t(getpid());
  const std::string image = fs::read_symlink("/proc/self/exe").string();
  KW_string path;
  ASSERT_TRUE(Get_Process_Image_Path(self, path));
  EXPECT_EQ(path, image);
  KW_string name;
  Get_Process_Image_Name(self, true, name);
  EXPECT_EQ(name, fs::path(image).filename().string());
  Get_Process_Image_Name(0, false, name);
  EXPECT_EQ(name, "");
  // This id lies above the limit of 4194304 that Linux sets on process ids, so no process can have
  // it.
  EXPECT_FALSE(Get_Process_Image_Path(0x7FFFFFF0, path));

  EXPECT_EQ(Get_Main_Thread_Id(self), self);
  EXPECT_EQ(Get_Main_Thread_Id(0), 0u);
  EXPECT_EQ(Get_Main_Thread_Id(0x7FFFFFF0), 0u);
  uint32_t other_thread = 0;
  std::thread([&other_thread] { other_thread = uint32_t(syscall(SYS_gettid)); }).join();
  // The second thread has to be alive while its id is looked up: it reports the id, then blocks
  // until release is set. Its status file gives this process's id as the Tgid, not the thread's,
  // so the answer is 0.
  std::promise<void> release;
  std::promise<uint32_t> id;
  std::thread waiting([&] {
    id.set_value(uint32_t(syscall(SYS_gettid)));
    release.get_future().wait();
  });
  EXPECT_EQ(Get_Main_Thread_Id(id.get_future().get()), 0u);  // a thread, not a process
  release.set_value();
  waiting.join();
  EXPECT_FALSE(Is_Wow64_Process());

  const char* module = nullptr;
  const char* computer = nullptr;
  uint32_t pid = 0;
  Get_Machine_And_Process_Names(&module, &pid, &computer);
  EXPECT_EQ(pid, self);
  EXPECT_EQ(std::string(module), fs::path(image).filename().string());
  ASSERT_NE(computer, nullptr);
  EXPECT_LE(strlen(computer), 15u);
  EXPECT_GT(strlen(computer), 0u);
}

TEST(OSHelpersTest, RunCommandText) {
  KW_string text;
  ASSERT_TRUE(Make_Run_Command_Text("dir", "out.txt", text));
  EXPECT_EQ(text, "dir >>'out.txt' 2>&1");
  ASSERT_TRUE(Make_Run_Command_Text("dir", nullptr, text));
  EXPECT_EQ(text, "dir");
  ASSERT_TRUE(Make_Run_Command_Text("ls", "logs\\it's here.log", text));
  EXPECT_EQ(text, "ls >>'logs/it'\\''s here.log' 2>&1");
  EXPECT_FALSE(Make_Run_Command_Text("", nullptr, text));
  EXPECT_FALSE(Make_Run_Command_Text(nullptr, nullptr, text));
  const std::string fits(RUN_COMMAND_MAX_TEXT, 'a');
  EXPECT_TRUE(Make_Run_Command_Text(fits.c_str(), nullptr, text));
  const std::string too_long(RUN_COMMAND_MAX_TEXT + 1, 'a');
  EXPECT_FALSE(Make_Run_Command_Text(too_long.c_str(), nullptr, text));
  EXPECT_TRUE(text.empty());
  // 249 bytes fit by themselves, but the redirection to out.txt adds 17 and makes 266, over the
  // 259 allowed.
  const std::string with_log(RUN_COMMAND_MAX_TEXT - 10, 'a');
  EXPECT_FALSE(Make_Run_Command_Text(with_log.c_str(), "out.txt", text));  // never cut
}

TEST(OSHelpersTest, RunCommandRunsTheShell) {
  ScratchFolder folder;
  const fs::path log = folder.Path / "it's a log.txt";
  // The redirection belongs to the last simple command, as with the original shell.
  EXPECT_EQ(Run_Command("sh -c 'echo first; exit 3'", true, log.c_str()), 3);
  // The command's own >&2 is applied first; the appended redirections then send both streams to
  // the log, so the echo lands there.
  EXPECT_EQ(Run_Command("echo second >&2", true, log.c_str()), 0);
  EXPECT_EQ(Read_All(log), "first\nsecond\n");
  // $$ is the shell's own id: it kills itself, and 137 reports signal 9.
  EXPECT_EQ(Run_Command("kill -9 $$", true, nullptr), 128 + 9);

  const fs::path marker = folder.Path / "marker";
  const std::string touch = "touch '" + marker.string() + "'";
  EXPECT_EQ(Run_Command(touch.c_str(), false, nullptr), 0);
  // Not waited for: the shell writes the marker in its own time.
  EXPECT_TRUE(test_wait::Until([&] { return fs::exists(marker); }, test_wait::PROCESS_EVENT,
                               std::chrono::milliseconds(10)));

  // The # makes a comment of the padding, so even a cut text would be a working touch. The absent
  // file therefore shows that the command was refused whole.
  const std::string too_long = "touch '" + (folder.Path / "never").string() + "' #" +
                               std::string(RUN_COMMAND_MAX_TEXT, 'a');
  EXPECT_EQ(Run_Command(too_long.c_str(), true, nullptr), 1);
  EXPECT_FALSE(fs::exists(folder.Path / "never"));
}

// The thread that reaps a command not waited for has its own alternate signal stack
// (platform/Threads.h), so that an overflow on it would be reported.
// A command not waited for whose reaper thread the system refuses is not run: the call
// answers 1 and leaves no shell behind, reaped or not. Run in a fresh process (the death
// test's re-run of this test alone), bounded by an alarm.
[[noreturn]] void Run_Command_While_Threads_Are_Refused(const fs::path& marker) {
  try {
    // If a call hangs, SIGALRM ends the process, and the expected exit code 0 does not appear.
    alarm(60);
    if (!kw_test::Refuse_New_Threads()) _exit(3);
    const std::string touch = "touch '" + marker.string() + "'";
    if (Run_Command(touch.c_str(), false, nullptr) != 1) _exit(1);
    errno = 0;
    // ECHILD says there is no child left; a result of 0 would mean a shell still running, and a
    // positive one a dead shell that nobody had reaped.
    if (waitpid(-1, nullptr, WNOHANG) >= 0 || errno != ECHILD) _exit(4);
    // Waited for, a command still runs: no thread is needed.
    if (Run_Command("exit 7", true, nullptr) != 7) _exit(6);
    _exit(fs::exists(marker) ? 2 : 0);
  } catch (...) {
    _exit(5);  // the refusal escaped
  }
}

TEST(OSHelpersDeathTest, RunCommandWhoseReaperThreadIsRefusedFailsAndLeavesNoShell) {
  // In this style the child runs the test program anew up to the statement, instead of carrying on
  // from a fork of this process and its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchFolder folder;
  const fs::path marker = folder.Path / "ran";
  EXPECT_EXIT(Run_Command_While_Threads_Are_Refused(marker), ::testing::ExitedWithCode(0), "")
      << "1 wrong result, 2 the command ran, 3 no refusal, 4 a shell left, 5 the refusal "
         "escaped, 6 a waited command failed";
}

TEST(OSHelpersTest, RunCommandsReaperHasAnAlternateSignalStack) {
#if defined(KW_TSAN)
  // ThreadSanitizer holds an asynchronous signal back until the thread next enters its
  // runtime and then runs the handler on the thread's own stack, and its own background
  // thread takes no signals: the probe cannot see the alternate stacks there.
  GTEST_SKIP() << "the signal probe needs signals delivered as the kernel does";
#endif
  ScratchFolder folder;
  const fs::path fifo = folder.Path / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path marker = folder.Path / "done";
  // The thread lists before and after the call are compared, and the reaper is the expected
  // difference. set_difference needs both sorted.
  std::vector<pid_t> before = kw_test::List_Own_Threads();
  std::sort(before.begin(), before.end());
  // The shell waits for the test to open the fifo, so its reaper waits too.
  const std::string command = "read line < '" + fifo.string() + "'; touch '" + marker.string() + "'";
  ASSERT_EQ(Run_Command(command.c_str(), false, nullptr), 0);
  std::vector<pid_t> after = kw_test::List_Own_Threads();
  std::sort(after.begin(), after.end());
  std::vector<pid_t> started;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(started));
  EXPECT_EQ(started.size(), 1u);
  for (pid_t thread : started) EXPECT_EQ(kw_test::Probe_Signal_Stack_Until_Made(thread), 1);
  // Opening the FIFO lets the shell's own open go through, the line ends its read, and touch then
  // makes the marker.
  std::ofstream(fifo) << "go\n";
  // Waiting for the marker also keeps the scratch folder from being removed while the shell still
  // works in it.
  EXPECT_TRUE(test_wait::Until([&] { return fs::exists(marker); }, test_wait::PROCESS_EVENT,
                               std::chrono::milliseconds(10)));
}

TEST(OSHelpersTest, MemoryTimesAndCharacters) {
  ASSERT_TRUE(Query_Memory_Info());
  const PerformanceInfoStruct performance = Get_Performance_Info();
  EXPECT_GT(performance.Physical_Total, 0u);
  EXPECT_GT(performance.Page_Size, 0u);
  EXPECT_LE(performance.Physical_Available, performance.Physical_Total);
  EXPECT_GT(performance.Process_Count, 0u);
  const ProcessMemoryCountersStruct counters = Get_Process_Memory_Counters();
  EXPECT_GT(counters.Working_Set_Size, 0u);
  EXPECT_GE(counters.Peak_Working_Set_Size, counters.Working_Set_Size);

  SystemTimeStruct a;
  a.Year = 2015;
  a.Month = 3;
  a.Day = 1;
  a.Hour = 0;
  a.Minute = 0;
  a.Second = 1;
  a.Milliseconds = 250;
  SystemTimeStruct b = a;
  // b is 28 February 2015, 23:59:59.500, and 2015 is no leap year, so the whole seconds lie 2
  // apart: 2000 + 250 - 500 = 1750.
  b.Month = 2;
  b.Day = 28;
  b.Hour = 23;
  b.Minute = 59;
  b.Second = 59;
  b.Milliseconds = 500;
  EXPECT_EQ(SystemTime_Difference_Ms(a, b), 1750);
  EXPECT_EQ(SystemTime_Difference_Ms(b, a), -1750);

  EXPECT_TRUE(Is_Wide_Graphic(u'A'));
  EXPECT_TRUE(Is_Wide_Graphic(u'!'));
  // Lies outside ASCII, so a plain ASCII table could not answer for it.
  EXPECT_TRUE(Is_Wide_Graphic(u'\u00E9'));
  EXPECT_FALSE(Is_Wide_Graphic(u' '));
  EXPECT_FALSE(Is_Wide_Graphic(u'\n'));
  EXPECT_TRUE(Is_Wide_Digit(u'7'));
  EXPECT_FALSE(Is_Wide_Digit(u'x'));
}

}  // namespace

TEST(OSHelpersTest, RunCommandChildStartsWithDefaultSignals) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // Ignored signals survive exec, so without the reset in Run_Command the shell would ignore its
  // own SIGPIPE and end normally.
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  // An inherited ignore would let the shell live on.
  const int result = Run_Command("kill -PIPE $$", true, nullptr);
  // Put back before the result is judged, since signal handling belongs to the whole process.
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(result, 128 + SIGPIPE);
}
