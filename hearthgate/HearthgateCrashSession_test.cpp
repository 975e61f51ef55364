// The crash session's questions, asked from many threads at once while the session's
// upload runs: every thread sees the one upload go from running to finished once. The
// launcher's crash settings, read from many threads while another sets them: each read
// is one whole setting.
#include "hearthgate/HearthgateCrashSession.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/CommandLine.h"
#include "KWCrash/CrashReportFiles.h"
#include "hearthgate/Launcher.h"
#include "platform/Http.h"
#include "testing/AtOnce.h"
#include "testing/KWCrash/helpers/CrashTestFolder.h"
#include "testing/TestDeadlines.h"

namespace {

namespace fs = std::filesystem;

// A socket bound to a port of 127.0.0.1 for as long as it lives. Not listening, the port
// refuses connections. Listening (a crash server that never answers), a client's
// connection is made (it waits in the queue) and never accepted, so nothing is ever read
// or sent; closing it resets the queued connection.
struct LoopbackPort {
  explicit LoopbackPort(bool listening) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FD < 0 || bind(FD, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && listen(FD, 4) != 0) ||
        getsockname(FD, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    Port = ntohs(address.sin_port);
  }
  ~LoopbackPort() { Close(); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  void Close() {
    if (FD >= 0) close(FD);
    FD = -1;
  }
  // Listening: whether a client's connection waits in the queue within the bound.
  bool Connected_Within(std::chrono::milliseconds bound) const {
    pollfd entry{FD, POLLIN, 0};
    // wait: this test's own listener, within the bound
    return poll(&entry, 1, int(bound.count())) == 1;
  }
  int FD = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t Port = 0;
};

TEST(HearthgateCrashSessionTest, QuestionsAskedFromManyThreadsWhileTheUploadRunsSeeItEndOnce) {
  const fs::path folder = fs::temp_directory_path() / ("kw-session-any-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path dump = folder / "Client_T9.dmp";
  std::ofstream(dump) << "MDMP dump bytes";
  LoopbackPort refusing(false);
  ASSERT_NE(refusing.Port, 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(refusing.Port) + "/";
  const KW_wstring previous_address = Get_Crash_Server_Address();
  const bool previous_skip = Get_Skip_Crash_Packaging();
  Set_Crash_Upload_Address(KW_wstring(address.begin(), address.end()));
  Set_Skip_Crash_Packaging(true);

  // A session whose crash made no upload: not running, and counted as sent, everywhere.
  HearthgateCrashSessionClass without_upload;
  for (const std::string& answer : kw_test::Answers_At_Once([&] {
         return std::string(without_upload.Is_Crash_Upload_Running() ? "running" : "idle") +
                (without_upload.Is_Crash_Report_Sent() ? " sent" : " unsent");
       })) {
    EXPECT_EQ(answer, "idle sent");
  }

  // A session with an upload to a server that refuses: each thread sees it running for
  // a while (or not at all), then finished for good, and never sent.
  constexpr int THREADS = 6;
  HearthgateCrashSessionClass session;
  std::latch ready(THREADS + 1);
  std::vector<std::string> faults(THREADS);
  {
    std::vector<std::jthread> askers;
    for (int t = 0; t < THREADS; ++t) {
      askers.emplace_back([&, t] {
        ready.arrive_and_wait();
        bool finished = false;
        const auto end = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
        while (std::chrono::steady_clock::now() < end) {
          const bool running = session.Is_Crash_Upload_Running();
          const bool sent = session.Is_Crash_Report_Sent();
          if (running) {
            if (finished) {
              faults[size_t(t)] = "running again after it finished";
              return;
            }
            continue;
          }
          if (sent) {
            faults[size_t(t)] = "sent to a server that refuses";
            return;
          }
          if (finished) return;  // finished on two looks in a row
          finished = true;
        }
        faults[size_t(t)] = "never finished";
      });
    }
    ASSERT_TRUE(session.Upload.Start_Crash_Upload(dump.string(), 9, "Client.exe", "2026-01-02 03:04:05.000", "u",
                                                  "v", "1.0", 0, 0, &session.Window, 9));
    session.Upload_Made = true;
    ready.arrive_and_wait();
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(faults[size_t(t)], "") << t;
  EXPECT_TRUE(session.Upload.Is_Finished());
  for (const std::string& answer : kw_test::Answers_At_Once([&] {
         return std::string(session.Is_Crash_Upload_Running() ? "running" : "idle") +
                (session.Is_Crash_Report_Sent() ? " sent" : " unsent");
       })) {
    EXPECT_EQ(answer, "idle unsent");
  }

  // The crash settings while start-up sets them again on another thread (as a second
  // launch's command line would): every reader gets one of the two addresses whole, and
  // the packaging switch as it was set.
  const CommandLineClass chosen_line(
      "CRASHSERVER=http://127.0.0.1:9/crash-reports-chosen-on-the-command-line SAVE_CRASHES");
  const KW_wstring chosen = Choose_Crash_Upload_Address(chosen_line);
  const KW_wstring other(u"http://127.0.0.1:9/another-crash-server-address-long-enough-for-the-heap");
  ASSERT_NE(chosen, other);
  Set_Crash_Upload_Address(chosen);
  Set_Skip_Crash_Packaging(true);
  std::atomic<bool> setting{true};
  std::atomic<int> readers{0};
  constexpr int READERS = 4;
  std::jthread setter([&] {
    // The settings change while every reader reads.
    while (readers.load() < READERS) std::this_thread::yield();
    for (int i = 0; i < 4000; ++i) {
      Set_Crash_Upload_Address(i % 2 == 0 ? Choose_Crash_Upload_Address(chosen_line) : other);
      Set_Skip_Crash_Packaging(i % 2 == 0);
    }
    Set_Crash_Upload_Address(chosen);
    Set_Skip_Crash_Packaging(true);
    setting.store(false);
  });
  for (const std::string& answer : kw_test::Answers_At_Once(
           [&] {
             readers.fetch_add(1);
             while (setting.load()) {
               const KW_wstring stored = Get_Crash_Server_Address();
               if (stored != chosen && stored != other) return std::string("a torn address");
               (void)Get_Skip_Crash_Packaging();
             }
             return std::string(Get_Crash_Server_Address() == chosen ? "chosen" : "not the last set") +
                    (Get_Skip_Crash_Packaging() ? " skip" : " pack");
           },
           READERS, 1)) {
    EXPECT_EQ(answer, "chosen skip");
  }
  setter.join();
  Set_Crash_Upload_Address(previous_address);
  Set_Skip_Crash_Packaging(previous_skip);
  fs::remove_all(folder);
}

// What the crash hook below made, for the test to look at once the session is gone.
struct SilentUploadCrash {
  // Outlives the session, so that its lines can be read afterwards.
  CrashStatusWindowClass Window;
  std::string Dump;
  std::string Base_Path;
  std::atomic<int> Uploads{0};
};
SilentUploadCrash* Silent_Crash = nullptr;

// The launcher's crash session as crash handling makes it, without a window to wait
// for: a dump, and an upload to the process's crash server.
std::unique_ptr<ChildCrashSessionClass> Start_Upload_Of_The_Crash(DebugProcessLauncherClass&,
                                                                  const ChildCrashStruct& crash) {
  auto session = std::make_unique<HearthgateCrashSessionClass>();
  // The child is a shell named by its path: the report takes a program's file name.
  CrashReportInfoStruct info;
  info.Program_Name = "Client.exe";
  info.Crash_Time = "2026-01-02 03:04:05.000";
  info.Process_Id = crash.Process_Id;
  const KW_string data_folder = Get_Data_Folder("");
  Set_Crash_Report_Paths(info, data_folder);
  Silent_Crash->Dump = data_folder + "/Client.exe_T" + std::to_string(crash.Thread_Id) + ".dmp";
  Silent_Crash->Base_Path = info.Base_Path;
  std::ofstream(Silent_Crash->Dump) << "MDMP dump bytes";
  session->Upload_Made = true;
  if (session->Upload.Start_Crash_Upload(Silent_Crash->Dump, 0x1234, info.Program_Name, info.Crash_Time,
                                         "u", "v", "1.0", 0, 0, &Silent_Crash->Window,
                                         crash.Process_Id)) {
    Silent_Crash->Uploads.fetch_add(1);
  }
  return session;
}

// What each HTTP call of the upload may wait for the silent server: 10 minutes.
constexpr int32_t SILENT_CALL_MS = 600000;

// A child launcher destroyed while its thread drains a crash upload that waits on a
// crash server that never answers: the destruction's stop ends the drain and cuts the
// upload's call short, so it returns at once instead of after the call's bounds (10 min
// here; in the product 30 s of silence in the first request, up to 30 min a call in the
// files request), far past this test's bound (2 min, twice that with the sanitizers).
// The crash ends as any failed contact does: with packaging on its report is packed
// and indexed for the next resend; with packaging skipped its files go.
TEST(HearthgateCrashSessionTest, ALauncherDestroyedWhileItsUploadWaitsOnASilentServerEndsAtOnceAndTheCrashEndsAsAFailedContact) {
  const KW_wstring previous_address = Get_Crash_Server_Address();
  const bool previous_skip = Get_Skip_Crash_Packaging();
  Http_Set_Default_Timeouts_For_Tests(SILENT_CALL_MS, SILENT_CALL_MS, SILENT_CALL_MS);
  Http_Set_Default_Call_Total_For_Tests(SILENT_CALL_MS);
  const ChildCrashHook previous_hook = Set_Child_Crash_Hook(&Start_Upload_Of_The_Crash);
  for (const bool skip_packaging : {false, true}) {
    SCOPED_TRACE(skip_packaging ? "packaging skipped" : "packaging on");
    const CrashTestFolder data;
    SilentUploadCrash crash;
    Silent_Crash = &crash;
    LoopbackPort server(true);
    ASSERT_NE(server.Port, 0);
    const std::string address = "http://127.0.0.1:" + std::to_string(server.Port) + "/";
    Set_Crash_Upload_Address(KW_wstring(address.begin(), address.end()));
    Set_Skip_Crash_Packaging(skip_packaging);

    auto launcher = std::make_unique<DebugProcessLauncherClass>();
    launcher->Set_Application_Name("/bin/sh");
    launcher->Set_Arguments("-c kill${IFS}-SEGV${IFS}$$");
    ASSERT_NE(launcher->Start(), 0);
    // The child has crashed and ended, and the upload's first request waits on the
    // server: the thread drains the upload.
    ASSERT_TRUE(server.Connected_Within(test_wait::PROCESS_EVENT));
    ASSERT_TRUE(test_wait::Until([&] { return (launcher->Get_Flags() & DPL_FLAG_CHILD_ENDED) != 0; },
                                 test_wait::PROCESS_EVENT));
    ASSERT_EQ(crash.Uploads.load(), 1);
    ASSERT_TRUE(launcher->Is_Crash_Upload_Running());

    std::atomic<bool> destroyed{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread destroyer([&] {
      launcher.reset();
      destroyed = true;
    });
    const bool in_time = test_wait::Until([&] { return destroyed.load(); }, test_wait::LAUNCHER_RUN,
                                          std::chrono::milliseconds(5));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Resets the queued connection: a destruction still waiting on the call ends.
    server.Close();
    destroyer.join();
    EXPECT_TRUE(in_time) << "the destruction waited for the upload's call to the silent server";
    RecordProperty(skip_packaging ? "destroy_ms_skipped" : "destroy_ms_packed", int(took.count()));

    const std::string lines = crash.Window.Get_Text();
    EXPECT_NE(lines.find("Unable to complete sending of error report\r\n"), std::string::npos) << lines;
    if (skip_packaging) {
      EXPECT_FALSE(fs::exists(crash.Dump)) << lines;
      EXPECT_FALSE(fs::exists(crash.Base_Path + ".zip")) << lines;
      EXPECT_FALSE(fs::exists(crash.Base_Path + ".txt")) << lines;
    } else {
      EXPECT_NE(lines.find("(Disconnected) Packaging report for upload at later time...\r\n"),
                std::string::npos)
          << lines;
      // Packed and indexed for the next resend; the dump is inside the zip.
      EXPECT_TRUE(fs::exists(crash.Base_Path + ".zip")) << lines;
      EXPECT_TRUE(fs::exists(crash.Base_Path + ".txt")) << lines;
    }
    Silent_Crash = nullptr;
  }
  Set_Child_Crash_Hook(previous_hook);
  Http_Set_Default_Timeouts_For_Tests(0, 0, 0);
  Http_Set_Default_Call_Total_For_Tests(0);
  Set_Crash_Upload_Address(previous_address);
  Set_Skip_Crash_Packaging(previous_skip);
}

}  // namespace
