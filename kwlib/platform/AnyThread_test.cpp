// What the platform headers let any thread call, called from many threads at once: every
// answer is one a single caller could get, and what must differ per call does.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/Dialog.h"
#include "platform/EventPort.h"
#include "platform/Format.h"
#include "platform/Messages.h"
#include "platform/Notice.h"
#include "platform/OpenUrl.h"
#include "platform/Process.h"
#include "platform/Resolver.h"
#include "platform/StartupChecks.h"
#include "platform/SystemInfo.h"
#include "testing/AtOnce.h"
#include "testing/StandInRecord.h"
#include "testing/TestDeadlines.h"

namespace {

TEST(PlatformAnyThread, CallsMadeFromManyThreadsAtOnceGiveWhatOneCallerGets) {
  // A clock reading is never ahead of the counter it is taken from, nor behind the
  // base another thread has just stored: with resets on other threads it stays within
  // the elapsed time of the whole run.
  const uint64_t run_start = Reset_Clock_Milliseconds();
  std::atomic<uint32_t> turn{0};
  struct Row {
    const char* Name;
    std::function<std::string()> Call;
    bool Distinct;  // every answer differs (else every answer is the first)
  };
  const Row rows[] = {
      {"millisecond clock while others reset its base",
       [&] {
         for (int i = 0; i < 20000; ++i) {
           if ((turn.fetch_add(1) & 3) == 0) {
             Reset_Clock_Milliseconds();
             continue;
           }
           const uint64_t reading = Get_Clock_Milliseconds();
           const uint64_t bound = Get_Milliseconds() - run_start + 1;
           if (reading > bound) return "reading " + std::to_string(reading) + " past " + std::to_string(bound);
         }
         return std::string("in step");
       },
       false},
      {"counter frequency", [] { return std::to_string(Read_Performance_Frequency()); }, false},
      {"processor counts", [] { return std::to_string(Get_Processor_Count(false)) + "/" + std::to_string(Get_Processor_Count(true)); },
       false},
      {"cpu usage",
       [] {
         const float usage = Get_Process_CPU_Usage(Get_Milliseconds());
         return usage >= 0.0f && usage <= 100.0f ? std::string("in range") : std::to_string(usage);
       },
       false},
      {"names",
       [] {
         KW_string computer, user;
         const bool got = Get_Computer_Name(computer) && Get_User_Name(user);
         return std::string(got ? "" : "failed ") + computer.c_str() + "|" + user.c_str();
       },
       false},
      {"loopback by number",
       [] {
         std::vector<uint32_t> addresses;
         if (!Resolve_Host_IPv4("127.0.0.1", addresses) || addresses.empty()) return std::string("failed");
         return std::to_string(addresses.front());
       },
       false},
      {"new GUIDs",
       [] {
         GUID guid{};
         return Create_GUID(guid) ? std::string(Format_GUID(guid).c_str()) : std::string("failed");
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::vector<std::string> answers = kw_test::Answers_At_Once(row.Call);
    ASSERT_FALSE(answers.empty());
    if (row.Distinct) {
      EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()).size(), answers.size());
      for (const std::string& answer : answers) EXPECT_NE(answer, "failed");
    } else {
      for (const std::string& answer : answers) EXPECT_EQ(answer, answers.front());
      EXPECT_EQ(row.Call(), answers.front());
    }
  }
}

// Notices given while another thread installs the log's hook and replays the kept ones:
// each reaches the hook exactly once, whether it came before the hook (replayed) or
// after (passed on at once), and however the two meet.
std::mutex g_noticed_lock;
std::multiset<std::string> g_noticed;

void Record_Notice(const char* text) {
  std::lock_guard<std::mutex> guard(g_noticed_lock);
  g_noticed.insert(text);
}

TEST(PlatformAnyThread, NoticesGivenWhileTheHookIsInstalledReachItOnceEach) {
  const PlatformNoticeHook previous = Set_Platform_Notice_Hook(&Record_Notice);
  constexpr int ROUNDS = 150;
  constexpr int THREADS = 4;
  constexpr int NOTICES = 4;  // THREADS * NOTICES stays below the kept notices' limit
  static_assert(THREADS * NOTICES < int(PLATFORM_EARLY_NOTICE_LIMIT));
  int lost = 0;
  int doubled = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    Set_Platform_Notice_Hook(&Record_Notice);
    Replay_Early_Platform_Notices();  // whatever an earlier test or round left kept
    Set_Platform_Notice_Hook(nullptr);
    {
      std::lock_guard<std::mutex> guard(g_noticed_lock);
      g_noticed.clear();
    }
    std::latch ready(THREADS + 1);
    {
      std::vector<std::jthread> senders;
      for (int t = 0; t < THREADS; ++t) {
        senders.emplace_back([&, t] {
          ready.arrive_and_wait();
          for (int i = 0; i < NOTICES; ++i) {
            Platform_Notice(("round " + std::to_string(round) + " sender " + std::to_string(t) + " notice " +
                             std::to_string(i)).c_str());
          }
        });
      }
      ready.arrive_and_wait();
      Set_Platform_Notice_Hook(&Record_Notice);
      Replay_Early_Platform_Notices();
    }
    std::lock_guard<std::mutex> guard(g_noticed_lock);
    for (int t = 0; t < THREADS; ++t) {
      for (int i = 0; i < NOTICES; ++i) {
        const size_t seen = g_noticed.count("round " + std::to_string(round) + " sender " + std::to_string(t) +
                                            " notice " + std::to_string(i));
        if (seen == 0) ++lost;
        if (seen > 1) ++doubled;
      }
    }
  }
  Set_Platform_Notice_Hook(previous);
  EXPECT_EQ(lost, 0) << "notices given while the hook was installed never reached it";
  EXPECT_EQ(doubled, 0);
}

// Message boxes, debug texts, formatting and the start-up checks' queries, each called
// from many threads at once, some while another thread swaps the hook or setting they
// read: every answer is one that a single caller gets with one of the settings.
int Answer_Yes(const char*, const char*, uint32_t) { return IDYES; }
int Answer_No(const char*, const char*, uint32_t) { return IDNO; }
std::atomic<uint64_t> g_debug_texts{0};
void Count_Debug_Text(const char* text) {
  if (std::string(text) == "debug text") g_debug_texts.fetch_add(1);
}
std::mutex g_traces_lock;
std::map<std::string, int> g_traces;
void Record_Trace(uint32_t mask, int32_t level, const char* text) {
  std::lock_guard<std::mutex> guard(g_traces_lock);
  ++g_traces[std::to_string(mask) + "/" + std::to_string(level) + " " + text];
}
thread_local int t_any_thread_format_depth = 0;
std::atomic<uint64_t> g_format_unbalanced{0};
void Count_Format_Nesting(int entering, const char*) {
  t_any_thread_format_depth += entering ? 1 : -1;
  if (t_any_thread_format_depth < 0 || t_any_thread_format_depth > 1) g_format_unbalanced.fetch_add(1);
}

TEST(PlatformAnyThread, BoxesTextsFormatsAndChecksFromManyThreadsGiveWhatOneCallerGets) {
  const PlatformNoticeHook previous_notice = Set_Platform_Notice_Hook([](const char*) {});
  const DialogAnswerHook previous_dialog = Set_Dialog_Answer_Hook(nullptr);
  std::atomic<bool> swapping{false};
  std::jthread swapper;
  const auto swap_while = [&](std::function<void(int)> step) {
    swapping = true;
    swapper = std::jthread([&swapping, step] {
      for (int i = 0; swapping.load(); ++i) step(i);
    });
  };
  const auto stop_swapping = [&] {
    swapping = false;
    if (swapper.joinable()) swapper.join();
  };

  // Boxes while the answer hook swaps between Yes and No: each box answers one of them.
  swap_while([](int i) { Set_Dialog_Answer_Hook(i % 2 ? &Answer_Yes : &Answer_No); });
  for (const std::string& answer : kw_test::Answers_At_Once([] {
         const int got = Show_Message_Box("text", "caption", MB_YESNO);
         return std::string(got == IDYES || got == IDNO ? "yes or no" : std::to_string(got));
       })) {
    EXPECT_EQ(answer, "yes or no");
  }
  stop_swapping();
  Set_Dialog_Answer_Hook(&Answer_No);
  for (const std::string& answer :
       kw_test::Answers_At_Once([] { return std::to_string(Show_Message_Box("t", "c", MB_YESNOCANCEL)); })) {
    EXPECT_EQ(answer, std::to_string(IDNO));
  }
  Set_Dialog_Answer_Hook(nullptr);

  // Debug texts and traces: each call reaches its hook once, whole.
  const OutputDebugTextHook previous_text = Set_Output_Debug_Text_Hook(&Count_Debug_Text);
  const DebugPrintCapture previous_capture = Set_Debug_Print_Capture_For_Tests(&Record_Trace);
  g_debug_texts = 0;
  {
    std::lock_guard<std::mutex> guard(g_traces_lock);
    g_traces.clear();
  }
  std::atomic<int> caller{0};
  const std::vector<std::string> traced = kw_test::Answers_At_Once([&] {
    const int me = caller.fetch_add(1);
    Output_Debug_Text("debug text");
    if (!Get_Debug_Print_Flag()) return std::string("flag off");
    Debug_Printf("call %d of %s", me, "many");
    Debug_Facility_Printf(0x40, 3, "facility call %d", me);
    return std::string("traced");
  });
  Set_Output_Debug_Text_Hook(previous_text);
  Set_Debug_Print_Capture_For_Tests(previous_capture);
  for (const std::string& answer : traced) EXPECT_EQ(answer, "traced");
  EXPECT_EQ(g_debug_texts.load(), traced.size());
  {
    std::lock_guard<std::mutex> guard(g_traces_lock);
    EXPECT_EQ(g_traces.size(), 2 * traced.size());
    for (int me = 0; me < int(traced.size()); ++me) {
      EXPECT_EQ(g_traces["0/0 call " + std::to_string(me) + " of many"], 1) << me;
      EXPECT_EQ(g_traces["64/3 facility call " + std::to_string(me)], 1) << me;
    }
  }

  // Formatting, narrow and wide, with the format hooks counting each thread's calls in
  // and out, and the error boxes switched on and off under the callers.
  Set_Format_Hook(&Count_Format_Nesting);
  swap_while([](int i) { Enable_Error_Message_Boxes(i % 2 != 0); });
  g_format_unbalanced = 0;
  for (const std::string& answer : kw_test::Answers_At_Once([] {
         std::string all;
         for (int i = 0; i < 200; ++i) {
           char narrow[64];
           char16_t wide[64];
           const int n = Format_String(narrow, sizeof narrow, "%s=%05d|%.2f", "key", i, 0.5);
           const int w = Format_Wide_String(wide, 64, u"%hs%d", "w", i);
           const std::string expected = "key=" + std::string(5 - std::to_string(i).size(), '0') +
                                        std::to_string(i) + "|0.50";
           if (n != int(expected.size()) || expected != narrow) return std::string("narrow ") + narrow;
           const std::string digits = std::to_string(i);
           const std::u16string wide_expected = u"w" + std::u16string(digits.begin(), digits.end());
           if (w != int(wide_expected.size()) || wide_expected != wide) return std::string("wide differs");
           char small[4];
           if (Format_String(small, sizeof small, "%d", 123456) != -1 || small[0] != '\0') return std::string("cut");
           if (i % 20 == 0) Show_Error_Message_Box("error text");
         }
         return std::string("formatted");
       })) {
    EXPECT_EQ(answer, "formatted");
  }
  stop_swapping();
  Set_Format_Hook(nullptr);
  Enable_Error_Message_Boxes(true);
  EXPECT_EQ(g_format_unbalanced.load(), 0u);

  // The start-up checks' queries while a test override comes and goes: the override's
  // answer or the machine's, never a mix.
  const bool machine_safe_mode = Is_Safe_Mode_Boot();
  const OSVersionStruct machine_version = Get_OS_Version();
  OSVersionStruct vista;
  vista.Major = 6;
  vista.Build = 6002;
  vista.Description = "vista for the test";
  swap_while([&](int i) {
    Set_Kernel_Command_Line_Override(i % 2 ? "ro quiet single" : nullptr);
    Set_OS_Version_Override(i % 2 ? &vista : nullptr);
  });
  for (const std::string& answer : kw_test::Answers_At_Once([&] {
         for (int i = 0; i < 50; ++i) {
           const bool safe = Is_Safe_Mode_Boot();
           if (safe != machine_safe_mode && !safe) return std::string("safe mode answer");
           const OSVersionStruct version = Get_OS_Version();
           const bool is_vista = version.Major == 6 && version.Build == 6002 && version.Description == "vista for the test";
           const bool is_machine = version.Major == machine_version.Major && version.Build == machine_version.Build &&
                                   version.Description == machine_version.Description;
           if (!is_vista && !is_machine) return "version " + std::string(version.Description.c_str());
           if (Get_Direct3D_Message(version).Target != (is_vista ? WINDOWS_UPDATE_PROGRAM : Get_Direct3D_Message(machine_version).Target)) {
             return std::string("message");
           }
         }
         return std::string("one of the two");
       })) {
    EXPECT_EQ(answer, "one of the two");
  }
  stop_swapping();
  Set_Kernel_Command_Line_Override(nullptr);
  Set_OS_Version_Override(nullptr);
  Set_Dialog_Answer_Hook(previous_dialog);
  Set_Platform_Notice_Hook(previous_notice);
}

// Children handed to the reaper from many threads at once are each reaped once they end,
// and none is left a zombie.
TEST(PlatformAnyThread, ChildrenKeptFromManyThreadsAreEachReaped) {
  const size_t kept_before = Get_Kept_Child_Count();
  std::mutex pids_lock;
  std::vector<pid_t> pids;
  for (const std::string& answer : kw_test::Answers_At_Once([&] {
         auto child = std::make_unique<ChildProcess>();
         if (!child->Start_With_Argument_Vector("/bin/true", {"true"})) return std::string("not started");
         {
           std::lock_guard<std::mutex> guard(pids_lock);
           pids.push_back(pid_t(child->Get_Process_Id()));
         }
         Keep_Child_Until_Ended(std::move(child));
         return std::string("kept");
       })) {
    EXPECT_EQ(answer, "kept");
  }
  EXPECT_TRUE(test_wait::Until([&] { return Get_Kept_Child_Count() == kept_before; }, test_wait::PROCESS_EVENT));
  for (pid_t pid : pids) {
    EXPECT_TRUE(test_wait::Until([&] { return !kw_test::Is_Child(pid); }, test_wait::PROCESS_EVENT)) << pid;
  }
}

// An event port served by several workers while several threads post to it and a socket
// turns readable again and again: every posted entry is taken once, by one worker, and
// each arming of the socket gives one readiness entry.
TEST(PlatformAnyThread, AnEventPortServedAndFedFromManyThreadsHandsOutEachEntryOnce) {
  EventPortClass port;
  ASSERT_TRUE(port.Is_Valid());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  constexpr int POSTERS = 4;
  constexpr int WORKERS = 4;
  constexpr int POSTS = 2000;
  constexpr uint64_t SOCKET_KEY = 7;
  constexpr int READINESS_ROUNDS = 200;
  std::vector<std::atomic<int>> taken(size_t(POSTERS * POSTS));
  std::atomic<int> readiness{0};
  std::atomic<int> foreign{0};
  std::atomic<int> posted_taken{0};
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < WORKERS; ++w) {
      workers.emplace_back([&] {
        while (!done.load()) {
          EventPortEntry entry;
          if (!port.Wait(entry, 20)) continue;
          if (entry.Kind == EVENT_PORT_POSTED && entry.Tag < taken.size() && entry.Key == entry.Tag % 97 &&
              entry.Bytes == uint32_t(entry.Tag * 3)) {
            taken[entry.Tag].fetch_add(1);
            posted_taken.fetch_add(1);
          } else if (entry.Kind == EVENT_PORT_READABLE && entry.Key == SOCKET_KEY) {
            char byte = 0;
            if (recv(pair[0], &byte, 1, MSG_DONTWAIT) != 1) foreign.fetch_add(1);
            readiness.fetch_add(1);
          } else {
            foreign.fetch_add(1);
          }
        }
      });
    }
    std::vector<std::jthread> posters;
    for (int p = 0; p < POSTERS; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < POSTS; ++i) {
          const uint64_t tag = uint64_t(p * POSTS + i);
          port.Post(tag % 97, uint32_t(tag * 3), uintptr_t(tag));
        }
      });
    }
    // One datagram at a time: the socket is armed again only once its readiness was
    // taken, so every arming must give exactly one entry.
    for (int round = 0; round < READINESS_ROUNDS; ++round) {
      ASSERT_TRUE(port.Arm(pair[0], SOCKET_KEY, EVENT_PORT_READABLE));
      ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
      ASSERT_TRUE(test_wait::Until([&] { return readiness.load() == round + 1; }, test_wait::THREAD_EVENT)) << round;
    }
    for (auto& poster : posters) poster.join();
    EXPECT_TRUE(test_wait::Until([&] { return posted_taken.load() == POSTERS * POSTS; }, test_wait::THREAD_EVENT));
    done = true;
  }
  port.Remove(pair[0]);
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(readiness.load(), READINESS_ROUNDS);
  EXPECT_EQ(foreign.load(), 0);
  int wrong = 0;
  for (const auto& count : taken) wrong += count.load() != 1;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
