// The crash session's questions, asked from many threads at once while the session's
// upload runs: every thread sees the one upload go from running to finished once. The
// launcher's crash settings, read from many threads while another sets them: each read
// is one whole setting.
#include "hearthgate/HearthgateCrashSession.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/CommandLine.h"
#include "KWCrash/CrashReportFiles.h"
#include "hearthgate/Launcher.h"
#include "testing/AtOnce.h"
#include "testing/TestDeadlines.h"

namespace {

namespace fs = std::filesystem;

// A port of 127.0.0.1 that refuses connections while the socket lives: bound, not
// listening.
struct RefusingPort {
  RefusingPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FD >= 0 && bind(FD, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(FD, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      Port = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (FD >= 0) close(FD);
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
  RefusingPort refusing;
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

}  // namespace
