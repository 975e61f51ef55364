#include "hearthgate/CrashHandling.h"

#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>
#include <time.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "KWCore/CRC.h"
#include "KWCrash/CrashReportFiles.h"
#include "KWDebug/LogManager.h"
#include "testing/KWDebug/helpers/LogCapture.h"
#include "hearthgate/DebugProcessLauncher.h"
#include "testing/HttpTestPeer.h"
#include "testing/KWCrash/helpers/CrashTestFolder.h"
#include "testing/MappingsChild.h"
#include "testing/TestDeadlines.h"
#include "testing/TestFiles.h"
#include "testing/platform/helpers/ScopedRegistryRoot.h"

namespace {

TEST(CrashHandlingTest, ModuleMapOfAChildWithSixtyThousandMappingsIsQuick) {
  constexpr int MAPPINGS = 60000;
  kw_test::MappingsChild child(MAPPINGS, false);
  ASSERT_TRUE(child.Ready) << "the child could not map its files";
  // The scan's own processor time (user and system), which a loaded machine does not
  // stretch as it stretches the wall clock.
  auto thread_time = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto begin = thread_time();
  const std::map<uint64_t, KW_string> modules = Read_Child_Module_Map(uint32_t(child.Pid));
  const auto took = thread_time() - begin;
  // Linear, this takes a fraction of a second; comparing every path with every module
  // found before it took over twenty seconds at this size.
  EXPECT_LT(took, std::chrono::seconds(5) * test_wait::SLOWDOWN)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::set<KW_string> memory_files;
  for (const auto& entry : modules) {
    if (entry.second.rfind("/memfd:kw-map-", 0) == 0) {
      EXPECT_TRUE(memory_files.insert(entry.second).second) << entry.second;
    }
  }
  // Each file once, the one mapped twice included.
  EXPECT_EQ(memory_files.size(), size_t(MAPPINGS));
  EXPECT_EQ(memory_files.count("/memfd:kw-map-000000 (deleted)"), 1u);
}

// The launcher starts a child by its file name in the launcher's own folder, and the
// crash reporter names its files after that name: the stand-in gets a link beside the
// test program (made once, atomically, as test programs may run side by side).
KW_string Stand_In_Beside_The_Test() {
  const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const std::filesystem::path link = folder / "InstanceServerG.exe";
  std::error_code error;
  if (std::filesystem::read_symlink(link, error) != std::filesystem::path(KW_DEMO_SERVER_PATH)) {
    const std::filesystem::path made = folder / ("InstanceServerG.exe." + std::to_string(getpid()));
    std::filesystem::remove(made, error);
    std::filesystem::create_symlink(KW_DEMO_SERVER_PATH, made, error);
    std::filesystem::rename(made, link, error);
  }
  return "InstanceServerG.exe";
}

// The server stand-in crashed under a launcher with the launcher's own crash handling,
// its report sent to a peer of the test.
class CrashedStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Set_Child_Crash_Hook(&Handle_Child_Crash);
    Set_Read_Child_Version_Hook(&Read_Child_Version_Text);
    Set_Skip_Crash_Packaging(true);
  }
  void TearDown() override {
    Peer.Stop();
    Set_Child_Crash_Hook(nullptr);
    Set_Read_Child_Version_Hook(nullptr);
    Set_Crash_Upload_Address(CRASH_UPLOAD_DEFAULT_ADDRESS);
    Set_Skip_Crash_Packaging(false);
  }
  void Use_Peer(const std::string& client_replies) {
    ASSERT_TRUE(Peer.Start(Peer_Folder.Path + "/record",
                           "{\"/ZADEROCrashUpload/Client\": [" + client_replies +
                               "], \"/ZADEROCrashUpload/CrashFiles\": [\"success\"]}"));
    const std::string address = "http://127.0.0.1:" + std::to_string(Peer.Port) + "/";
    Set_Crash_Upload_Address(KW_wstring(address.begin(), address.end()));
  }
  // Starts the stand-in with a script in a folder of its own.
  void Start_Stand_In(DebugProcessLauncherClass& launcher, const std::string& script) {
    // Each start is the stand-in's first run, which takes the script's first action.
    std::error_code ignored;
    std::filesystem::remove(Game.Path + "/demo-state-InstanceServerG.exe.txt", ignored);
    launcher.Set_Application_Name(Stand_In_Beside_The_Test());
    launcher.Set_Arguments("DEMO_SERVER=" + script);
    launcher.Working_Directory = Game.Path;
    ASSERT_NE(launcher.Start(), 0);
  }
  // Waits for the launcher's thread to finish while asking the upload questions as an
  // owner does; true when it finished in time.
  bool Wait_Finished_Asking(const DebugProcessLauncherClass& launcher) {
    return test_wait::Until(
        [&] {
          Asked += int(launcher.Is_Crash_Upload_Running()) + int(launcher.Is_Crash_Report_Sent());
          return launcher.Is_Finished();
        },
        test_wait::PROCESS_EVENT);
  }

  CrashTestFolder Data;
  ScopedRegistryRoot Registry;
  kw_test::PeerTempFolder Peer_Folder{"kw-crash-peer"};
  kw_test::PeerTempFolder Game{"kw-crash-game"};
  kw_test::HttpTestPeer Peer;
  int Asked = 0;
};

// The upload through its three ends: the service answers (held until the test has seen
// it run), stalls until it goes away, or drops the connection.
TEST_F(CrashedStandInTest, OwnerSeesTheUploadRunAndWhetherTheReportWentOut) {
  struct Case {
    const char* Name;
    const char* Client_Reply;
    size_t Requests;
    bool Sent;
  };
  const Case cases[] = {
      {"answering", "\"!hold 1234\\r\\n*.dmp\\r\\n\"", 2, true},
      {"stalling", "\"!stall\"", 1, false},
      {"failing", "\"!close\"", 1, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Use_Peer(test.Client_Reply);
    DebugProcessLauncherClass launcher;
    // Nothing has crashed: no upload, nothing left unsent.
    EXPECT_FALSE(launcher.Is_Crash_Upload_Running());
    EXPECT_TRUE(launcher.Is_Crash_Report_Sent());
    Start_Stand_In(launcher, "crash");
    if (test.Requests == 2 || std::string(test.Name) == "stalling") {
      // The first request has reached the peer, which holds its answer back.
      ASSERT_TRUE(test_wait::Until([&] { return Peer.Requests().size() == 1; },
                                   test_wait::PROCESS_EVENT));
      EXPECT_TRUE(launcher.Is_Crash_Upload_Running());
      EXPECT_FALSE(launcher.Is_Crash_Report_Sent());
      EXPECT_FALSE(launcher.Is_Finished());  // the thread waits for its upload
      if (test.Requests == 2) {
        Peer.Release();
      } else {
        Peer.Stop();  // the stalled request fails when its peer goes away
      }
    }
    ASSERT_TRUE(Wait_Finished_Asking(launcher));
    EXPECT_EQ(launcher.Get_Crash_Count(), 1u);
    EXPECT_FALSE(launcher.Is_Crash_Upload_Running());
    EXPECT_EQ(launcher.Is_Crash_Report_Sent(), test.Sent);
    EXPECT_EQ(Peer.Requests().size(), test.Requests);
    Peer.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(Peer_Folder.Path + "/record", ignored);
    std::filesystem::create_directory(Peer_Folder.Path + "/record");
    // A new run starts with no upload again.
    Start_Stand_In(launcher, "exit");
    ASSERT_TRUE(Wait_Finished_Asking(launcher));
    EXPECT_TRUE(launcher.Is_Crash_Report_Sent());
  }
  EXPECT_GT(Asked, 0);
}

// A stack overflow on the stand-in's library thread: the report's first line names that
// thread by its full name (the system keeps 15 bytes of it), the other named threads
// follow the stack, and the hash the service gets is that of the report without them.
TEST_F(CrashedStandInTest, ReportNamesTheFaultingThreadAndItsNamesStayOutOfTheHash) {
  // The answer "-1" (with skip-packaging on) has the reporter delete the crash's files:
  // the peer holds it back until the report has been read.
  Use_Peer("\"!hold -1\\r\\n\"");
  DebugProcessLauncherClass launcher;
  Start_Stand_In(launcher, "fault_overflow_thread");
  ASSERT_TRUE(test_wait::Until([&] { return Peer.Requests().size() == 1; }, test_wait::PROCESS_EVENT));
  std::string report;
  for (const auto& entry : std::filesystem::directory_iterator(Data.Path)) {
    if (entry.path().filename().string().rfind("_Except_", 0) == 0) {
      report = kw_test::Read_File_Text(entry.path().string());
    }
  }
  Peer.Release();
  ASSERT_TRUE(Wait_Finished_Asking(launcher));
  ASSERT_EQ(launcher.Get_Crash_Count(), 1u);
  // Nothing of the crash stays once the reporter has ended.
  for (const auto& entry : std::filesystem::directory_iterator(Data.Path)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.rfind("_Except", 0) == 0 || name.ends_with(".dmp")) << name;
  }
  // The faulting thread is the one the dump is named after.
  const KW_string dump = launcher.Get_Dump_Path();
  const size_t tid_at = dump.rfind("_T");
  ASSERT_NE(tid_at, KW_string::npos) << dump;
  const uint32_t thread_id = uint32_t(std::strtoul(dump.c_str() + tid_at + 2, nullptr, 10));
  const std::vector<kw_test::HttpTestPeer::Request> requests = Peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& form = requests[0].Body;
  const size_t hash_at = form.find("&crash_hash=");
  ASSERT_NE(hash_at, std::string::npos) << form;
  const uint32_t sent_hash = uint32_t(std::strtoul(form.c_str() + hash_at + 12, nullptr, 16));

  ASSERT_FALSE(report.empty());
  char line[128];
  std::snprintf(line, sizeof line, "Exception in thread %X - DemoOverflowThread\n", thread_id);
  ASSERT_EQ(report.rfind(line, 0), 0u) << report;
  const size_t others = report.find("\nOther threads:\n");
  ASSERT_NE(others, std::string::npos) << report;
  // The main thread is named after the program.
  EXPECT_NE(report.find(" - InstanceServerG", others), std::string::npos) << report;
  EXPECT_EQ(report.find("DemoOverflowThr", others), std::string::npos) << report;
  const std::string unnamed = report.substr(std::strlen(line), others - std::strlen(line));
  EXPECT_EQ(unnamed.rfind("Build: InstanceServerG.exe ", 0), 0u) << report;
  EXPECT_NE(unnamed.find("EXCEPTION_STACK_OVERFLOW"), std::string::npos) << report;
  EXPECT_EQ(sent_hash, CRC_Memory(unnamed.data(), unnamed.size(), 0)) << report;
}

// ---- A crash on a full disk ------------------------------------------------------

// The room left on the disk of the crash files, taken by each write (the hook's view).
std::atomic<int64_t> g_disk_room{0};
// Set: the room becomes the first write's size less one byte (the report comes first,
// written in one call).
std::atomic<bool> g_room_short_of_first_write{false};

size_t Take_Disk_Room(int, size_t size) {
  if (g_room_short_of_first_write.exchange(false)) g_disk_room.store(int64_t(size) - 1);
  int64_t room = g_disk_room.load();
  for (;;) {
    const int64_t taken = std::min<int64_t>(room, int64_t(size));
    if (taken <= 0) return 0;
    if (g_disk_room.compare_exchange_weak(room, room - taken)) return size_t(taken);
  }
}

struct FullDiskCase {
  const char* Label;
  int64_t Room;  // bytes free for the crash files; -1: the report's length less one
  bool Report_Whole;
  bool Dump_Written;
};
// Last with room: the launcher serves on, and the next crash is reported whole.
const FullDiskCase FULL_DISK_CASES[] = {
    {"no room", 0, false, false},
    {"a page", 4096, true, false},
    {"the report's length less one", -1, false, false},
    {"room", int64_t(1) << 40, true, true},
};

class CrashedStandInLogTest : public CrashedStandInTest {
 protected:
  void SetUp() override {
    CrashedStandInTest::SetUp();
    KW::LogManagerClass::Destroy_Instance();
    log4cxx::LogManager::resetConfiguration();
    Init_Logging("/nonexistent/kw-crash-log.properties");
    Capture = log_test::Attach_Capture();
  }
  void TearDown() override {
    Set_Crash_File_Write_Hook_For_Testing(nullptr);
    CrashedStandInTest::TearDown();
    KW::LogManagerClass::Destroy_Instance();
    log4cxx::LogManager::resetConfiguration();
  }
  std::vector<std::string> Lines_With(const std::string& part) const {
    std::vector<std::string> lines;
    for (const log_test::CapturedEvent& event : Capture->Events())
      if (event.Message.find(part) != std::string::npos) lines.push_back(event.Message);
    return lines;
  }
  std::string All_Lines() const {
    std::string text;
    for (const log_test::CapturedEvent& event : Capture->Events()) text += event.Message + "\n";
    return text;
  }

  std::shared_ptr<log_test::CaptureAppender> Capture;
};

// The stand-in crashes while the disk of the crash files has this much room: what could
// not be written whole is said in the log after the crash line (which file, why), a
// report cut short is not left, and the upload sends neither a cut report as the summary
// nor a dump that is not there.
TEST_F(CrashedStandInLogTest, AReportOrDumpNotWrittenWholeIsSaidAndNeitherIsSent) {
  // The service asks for the dump and a file of the data folder that is there, so that
  // the files go out whatever became of the dump.
  const std::string notes = Data.Path + "/notes.txt";
  kw_test::Write_File_Text(notes, "notes\n");
  for (const FullDiskCase& disk : FULL_DISK_CASES) {
    SCOPED_TRACE(disk.Label);
    Use_Peer("\"1234\\r\\n*.dmp\\r\\n" + notes + "\\r\\n\"");
    g_disk_room.store(disk.Room < 0 ? 0 : disk.Room);
    g_room_short_of_first_write.store(disk.Room < 0);
    Set_Crash_File_Write_Hook_For_Testing(&Take_Disk_Room);
    const size_t lines_before = Capture->Count();
    DebugProcessLauncherClass launcher;
    Start_Stand_In(launcher, "crash");
    ASSERT_TRUE(Wait_Finished_Asking(launcher));
    Set_Crash_File_Write_Hook_For_Testing(nullptr);
    ASSERT_EQ(launcher.Get_Crash_Count(), 1u);
    // The crash line, and after it what was not written, on the launcher's thread.
    std::string crashed;
    ASSERT_TRUE(test_wait::Until(
        [&] {
          const std::vector<log_test::CapturedEvent> events = Capture->Events();
          for (size_t i = lines_before; i < events.size(); ++i) {
            if (events[i].Message.find(") crashed: exception") != std::string::npos) {
              crashed = events[i].Message;
            }
          }
          return !crashed.empty();
        },
        test_wait::THREAD_EVENT))
        << All_Lines();
    const size_t pid_end = crashed.find(") crashed: exception");
    const std::string pid = crashed.substr(crashed.rfind('(', pid_end) + 1,
                                           pid_end - crashed.rfind('(', pid_end) - 1);
    const std::string report_line = "(" + pid + "): exception report not written: ";
    const std::string dump_line = "(" + pid + "): dump " + launcher.Get_Dump_Path() + " not written: ";
    std::string dump_file = launcher.Get_Dump_Path();
    std::replace(dump_file.begin(), dump_file.end(), '\\', '/');
    const size_t expected_lines = lines_before + 1 + size_t(!disk.Report_Whole) +
                                  size_t(!disk.Dump_Written);
    test_wait::Until([&] { return Capture->Count() >= expected_lines; }, test_wait::THREAD_EVENT);
    const std::vector<std::string> report_failures = Lines_With(report_line);
    const std::vector<std::string> dump_failures = Lines_With(dump_line);
    if (disk.Report_Whole) {
      EXPECT_TRUE(report_failures.empty()) << All_Lines();
    } else {
      ASSERT_EQ(report_failures.size(), 1u) << All_Lines();
      EXPECT_NE(report_failures[0].find("_Except_" + pid + ".txt"), std::string::npos)
          << report_failures[0];
      EXPECT_NE(report_failures[0].find(std::strerror(ENOSPC)), std::string::npos)
          << report_failures[0];
    }
    if (disk.Dump_Written) {
      EXPECT_TRUE(dump_failures.empty()) << All_Lines();
    } else {
      ASSERT_EQ(dump_failures.size(), 1u) << All_Lines();
      EXPECT_NE(dump_failures[0].find(std::strerror(ENOSPC)), std::string::npos)
          << dump_failures[0];
    }
    // What the service got: the report as the summary, whole or none; the dump in the
    // zip only when it was written.
    const std::vector<kw_test::HttpTestPeer::Request> requests = Peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& files = requests[1].Body;
    const size_t summary_at = files.find("filename=\".\\_Except.txt\"");
    ASSERT_NE(summary_at, std::string::npos) << files.substr(0, 2000);
    const size_t text_at = files.find("\r\n\r\n", summary_at) + 4;
    const size_t text_end = files.find("\r\n--", text_at);
    const std::string summary = files.substr(text_at, text_end - text_at);
    if (disk.Report_Whole) {
      EXPECT_NE(summary.find("\nStack:\n"), std::string::npos) << summary;
    } else {
      EXPECT_EQ(summary, "NO-EXCEPT-FILE");
    }
    const std::string dump_name = std::filesystem::path(dump_file).filename().string();
    ASSERT_FALSE(dump_name.empty());
    EXPECT_EQ(files.find(dump_name) != std::string::npos, disk.Dump_Written) << dump_name;
    // Sent and removed, or never there.
    EXPECT_FALSE(std::filesystem::exists(dump_file)) << dump_file;
    Peer.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(Peer_Folder.Path + "/record", ignored);
    std::filesystem::create_directory(Peer_Folder.Path + "/record");
  }
}

}  // namespace
