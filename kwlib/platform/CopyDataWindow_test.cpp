#include "platform/CopyDataWindow.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/RuntimeFolder.h"
#include "testing/BoundedCall.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/TestDeadlines.h"
#include "testing/ThreadState.h"

namespace copy_data_window_test {

// A forked process that opens a window of each class and then only pauses: it never
// accepts, so their listen backlogs fill and never drain.
class PausedWindowProcess {
 public:
  explicit PausedWindowProcess(const std::vector<std::string>& class_names) {
    int ready[2];
    if (pipe(ready) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      close(ready[0]);
      std::vector<std::unique_ptr<CopyDataWindow>> windows;
      for (const std::string& class_name : class_names) {
        windows.push_back(std::make_unique<CopyDataWindow>());
        if (!windows.back()->Create(class_name.c_str())) _exit(3);
      }
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(4);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    Ready = Pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~PausedWindowProcess() { Kill(); }
  PausedWindowProcess(const PausedWindowProcess&) = delete;
  PausedWindowProcess& operator=(const PausedWindowProcess&) = delete;

  void Kill() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
    Pid = -1;
  }
  bool Is_Ready() const { return Ready; }
  pid_t Get_Pid() const { return Pid; }

 private:
  pid_t Pid = -1;
  bool Ready = false;
};

// The path of the window of the class that process pid opens.
std::string Window_Path(const std::string& class_name, pid_t pid) {
  return Get_Runtime_Folder_Path() + "/" +
         Make_Runtime_Object_File_Name((class_name + "." + std::to_string(pid)).c_str(), ".wnd");
}

// Connects to the window, without waiting, until its backlog is full; the connections
// are closed, their places in the backlog stay. The number made.
size_t Fill_Backlog(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return 0;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (size_t made = 0;; ++made) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool connected =
        fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) close(fd);
    if (!connected) return made;
  }
}

size_t Count_Of_Class(const std::vector<CopyDataWindowInfo>& windows, const char* class_name) {
  size_t count = 0;
  for (const CopyDataWindowInfo& window : windows) count += window.Class_Name == class_name;
  return count;
}

// A window whose owner never accepts fills its backlog after a few connections; from
// then on enumerations skip it within their bound and a send to it fails within its
// bound, while a sound window made afterwards is found and served.
TEST(CopyDataWindowTest, AWindowThatNeverAcceptsHoldsUpNeitherEnumerationsNorSends) {
  ScopedRuntimeFolder runtime("kw-copydata");
  PausedWindowProcess paused({"KW_PAUSED"});
  ASSERT_TRUE(paused.Is_Ready());
  const std::string paused_path = Window_Path("KW_PAUSED", paused.Get_Pid());
  const auto enumeration_bound =
      std::chrono::milliseconds(COPY_DATA_ENUMERATION_MS) + kw_test::PROMPT_RETURN;
  size_t listed = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<CopyDataWindowInfo> windows;
    ASSERT_TRUE(kw_test::Returns_Within(
        enumeration_bound, [&] { windows = Enumerate_Copy_Data_Windows(); },
        [&] { paused.Kill(); }))
        << "enumeration " << round + 1;
    listed += Count_Of_Class(windows, "KW_PAUSED");
  }
  // Listed while its backlog had room, never after it filled.
  EXPECT_GT(listed, 0u);
  EXPECT_LT(listed, 40u);
  EXPECT_EQ(access(paused_path.c_str(), F_OK), 0) << "the file of a live window stays";

  const uint32_t payload = 0x5A5A5A5A;
  const CopyDataStruct block{7, sizeof payload, &payload};
  CopyDataSend to_paused;
  bool started = true;
  ASSERT_TRUE(kw_test::Returns_Within(
      std::chrono::milliseconds(COPY_DATA_SEND_CONNECT_MS) + kw_test::PROMPT_RETURN,
      [&] { started = to_paused.Start(paused_path, block); }, [&] { paused.Kill(); }));
  EXPECT_FALSE(started);
  uint32_t answer = 0;
  EXPECT_EQ(to_paused.Check_Answer(answer), CopyDataSend::ANSWER_FAILED);

  // A sound window made afterwards.
  CopyDataWindow sound;
  ASSERT_TRUE(sound.Create("KW_SOUND"));
  std::vector<CopyDataWindowInfo> windows;
  ASSERT_TRUE(kw_test::Returns_Within(enumeration_bound,
                                      [&] { windows = Enumerate_Copy_Data_Windows(); }));
  ASSERT_EQ(Count_Of_Class(windows, "KW_SOUND"), 1u);
  EXPECT_EQ(Count_Of_Class(windows, "KW_PAUSED"), 0u);
  for (const CopyDataWindowInfo& window : windows) {
    if (window.Class_Name == "KW_SOUND") {
      EXPECT_EQ(window.Process_Id, uint32_t(getpid()));
      EXPECT_EQ(window.Path, sound.Get_Path());
    }
  }
  std::atomic<uint32_t> seen{0};
  std::atomic<bool> served{false};
  // The enumerations' probes come first (closed connections, not handled).
  std::thread server([&] {
    test_wait::Until(
        [&] {
          served = sound.Serve_One(
              [&](const CopyDataStruct& data) -> uint32_t {
                seen = data.dwData;
                return 77;
              },
              int(test_wait::THREAD_EVENT_MS));
          return served.load();
        },
        test_wait::THREAD_EVENT);
  });
  CopyDataSend to_sound;
  EXPECT_TRUE(to_sound.Start(sound.Get_Path(), block));
  server.join();
  EXPECT_TRUE(served.load());
  EXPECT_EQ(seen.load(), 7u);
  ASSERT_TRUE(test_wait::Until(
      [&] { return to_sound.Check_Answer(answer) != CopyDataSend::ANSWER_PENDING; },
      test_wait::THREAD_EVENT));
  EXPECT_EQ(answer, 77u);
}

// A raw sender's connection to the window at path: connected, nothing sent yet; -1 on
// failure.
int Connect_Raw(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A sender paused between its connect and its block (a loaded machine does that) is
// served by a window whose caller waits for senders only briefly: the window, having
// taken the connection, waits for the block (COPY_DATA_PACKET_WAIT_MS at least). A
// connection that never brings one is given up within that bound, and the window then
// serves the next sender.
TEST(CopyDataWindowTest, ASenderPausedBetweenItsConnectAndItsBlockIsServed) {
  ScopedRuntimeFolder runtime("kw-copydata-paused-sender");
  CopyDataWindow window;
  ASSERT_TRUE(window.Create("KW_PAUSED_SENDER"));
  const auto handler = [](const CopyDataStruct& data) -> uint32_t { return data.dwData + 1; };

  // The block is sent only once the window has taken the connection and waits (its
  // thread asleep), or has given up on it (Serve_One returned).
  const int sender = Connect_Raw(window.Get_Path());
  ASSERT_GE(sender, 0);
  std::atomic<uint32_t> server_thread{0};
  std::atomic<bool> returned{false};
  bool served = false;
  std::thread server([&] {
    server_thread = uint32_t(gettid());
    served = window.Serve_One(handler, 0);
    returned = true;
  });
  EXPECT_TRUE(test_wait::Until(
      [&] {
        return returned.load() || (server_thread.load() != 0 && kw_test::Thread_State(server_thread.load()) == 'S');
      },
      test_wait::THREAD_EVENT));
  uint8_t packet[12] = {41, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
  const ssize_t sent = send(sender, packet, sizeof packet, MSG_NOSIGNAL);
  server.join();
  EXPECT_EQ(sent, ssize_t(sizeof packet));
  EXPECT_TRUE(served);
  uint8_t answer[4] = {};
  pollfd answer_entry{sender, POLLIN, 0};
  ASSERT_EQ(poll(&answer_entry, 1, int(test_wait::THREAD_EVENT_MS)), 1);
  EXPECT_EQ(recv(sender, answer, sizeof answer, 0), ssize_t(sizeof answer));
  EXPECT_EQ(answer[0], 42);
  close(sender);

  // A connection that stays silent: given up within the bound, nothing handled.
  const int silent = Connect_Raw(window.Get_Path());
  ASSERT_GE(silent, 0);
  bool silent_served = true;
  EXPECT_TRUE(kw_test::Returns_Within(std::chrono::milliseconds(COPY_DATA_PACKET_WAIT_MS) + kw_test::PROMPT_RETURN,
                                      [&] { silent_served = window.Serve_One(handler, 0); }));
  EXPECT_FALSE(silent_served);
  close(silent);

  // The next sender is served.
  const uint32_t payload = 5;
  CopyDataSend next;
  ASSERT_TRUE(next.Start(window.Get_Path(), {7, sizeof payload, &payload}));
  EXPECT_TRUE(test_wait::Until([&] { return window.Serve_One(handler, 0); }, test_wait::THREAD_EVENT));
  uint32_t next_answer = 0;
  ASSERT_TRUE(test_wait::Until([&] { return next.Check_Answer(next_answer) != CopyDataSend::ANSWER_PENDING; },
                               test_wait::THREAD_EVENT));
  EXPECT_EQ(next_answer, 8u);
}

// Many windows whose owner never accepts, each backlog full: one enumeration ends within
// its bound (not one bound per window) and lists a sound window beside them; their files
// stay while their process lives and go once it has died.
TEST(CopyDataWindowTest, OneEnumerationIsBoundedHoweverManyWindowsAreSilent) {
  ScopedRuntimeFolder runtime("kw-copydata-many");
  constexpr int SILENT_WINDOWS = 300;
  std::vector<std::string> classes;
  for (int i = 0; i < SILENT_WINDOWS; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "KW_SILENT_%03d", i);
    classes.push_back(name);
  }
  PausedWindowProcess silent(classes);
  ASSERT_TRUE(silent.Is_Ready());
  std::vector<std::string> silent_paths;
  for (const std::string& class_name : classes) {
    silent_paths.push_back(Window_Path(class_name, silent.Get_Pid()));
    ASSERT_GT(Fill_Backlog(silent_paths.back()), 0u) << class_name;
  }
  // Sorted after every silent one: it is tried last.
  CopyDataWindow sound;
  ASSERT_TRUE(sound.Create("KW_SOUND"));

  const auto enumeration_bound =
      std::chrono::milliseconds(COPY_DATA_ENUMERATION_MS) + kw_test::PROMPT_RETURN;
  std::vector<CopyDataWindowInfo> windows;
  ASSERT_TRUE(kw_test::Returns_Within(
      enumeration_bound, [&] { windows = Enumerate_Copy_Data_Windows(); },
      [&] { silent.Kill(); }));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].Class_Name, "KW_SOUND");
  EXPECT_EQ(windows[0].Path, sound.Get_Path());
  EXPECT_EQ(windows[0].Process_Id, uint32_t(getpid()));
  size_t kept = 0;
  for (const std::string& path : silent_paths) kept += access(path.c_str(), F_OK) == 0;
  EXPECT_EQ(kept, silent_paths.size()) << "the files of live windows stay";

  silent.Kill();
  ASSERT_TRUE(kw_test::Returns_Within(enumeration_bound,
                                      [&] { windows = Enumerate_Copy_Data_Windows(); }));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].Class_Name, "KW_SOUND");
  size_t left = 0;
  for (const std::string& path : silent_paths) left += access(path.c_str(), F_OK) == 0;
  EXPECT_EQ(left, 0u) << "the files of dead windows go";
  EXPECT_EQ(access(sound.Get_Path().c_str(), F_OK), 0);
}


bool Is_Socket_File(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The window's file is in place, an enumeration lists it with this process, and a block
// sent to it is handled and answered (the enumerations' probes, closed connections
// waiting in its backlog, are passed over).
void Expect_Window_Works(CopyDataWindow& window, const char* class_name) {
  ASSERT_TRUE(Is_Socket_File(window.Get_Path())) << class_name;
  size_t listed = 0;
  for (const CopyDataWindowInfo& info : Enumerate_Copy_Data_Windows()) {
    if (info.Path != window.Get_Path()) continue;
    ++listed;
    EXPECT_EQ(info.Class_Name, class_name);
    EXPECT_EQ(info.Process_Id, uint32_t(getpid()));
  }
  EXPECT_EQ(listed, 1u) << class_name;
  const uint32_t payload = 0xC0FFEE;
  CopyDataSend send;
  ASSERT_TRUE(send.Start(window.Get_Path(), {11, sizeof payload, &payload})) << class_name;
  ASSERT_TRUE(test_wait::Until(
      [&] { return window.Serve_One([](const CopyDataStruct& data) { return data.dwData + 1; }, 0); },
      test_wait::THREAD_EVENT))
      << class_name;
  uint32_t answer = 0;
  ASSERT_TRUE(test_wait::Until(
      [&] { return send.Check_Answer(answer) != CopyDataSend::ANSWER_PENDING; },
      test_wait::THREAD_EVENT));
  EXPECT_EQ(answer, 12u) << class_name;
}

// What the step hook does at each pause of the test below: an action of the test's, run
// once per pause (not inside the windows and enumerations it starts itself).
struct StepPlan {
  std::function<void(CopyDataWindowStep, const KW_string&)> Action;
  bool Busy = false;
  std::vector<CopyDataWindowStep> Seen;
};
StepPlan* Current_Plan = nullptr;

void Run_Step_Plan(CopyDataWindowStep step, const KW_string& path) {
  if (Current_Plan == nullptr || Current_Plan->Busy) return;
  Current_Plan->Busy = true;
  Current_Plan->Seen.push_back(step);
  Current_Plan->Action(step, path);
  Current_Plan->Busy = false;
}

class ScopedStepPlan {
 public:
  explicit ScopedStepPlan(std::function<void(CopyDataWindowStep, const KW_string&)> action) {
    Plan.Action = std::move(action);
    Current_Plan = &Plan;
    Previous = Set_Copy_Data_Window_Step_Hook(Run_Step_Plan);
  }
  ~ScopedStepPlan() {
    Set_Copy_Data_Window_Step_Hook(Previous);
    Current_Plan = nullptr;
  }
  ScopedStepPlan(const ScopedStepPlan&) = delete;
  ScopedStepPlan& operator=(const ScopedStepPlan&) = delete;
  const std::vector<CopyDataWindowStep>& Seen() const { return Plan.Seen; }

 private:
  StepPlan Plan;
  CopyDataWindowStepHook Previous = nullptr;
};

// An enumeration in every pause of Create, of Destroy and of another enumeration's
// removal of a dead file: a window being born is never listed and removed, nor is a
// window made anew under a name removed by the old window's Destroy or by an
// enumeration that found the old file dead.
TEST(CopyDataWindowTest, AnEnumerationAtAnyStepRemovesOnlyTheFilesOfDeadWindows) {
  ScopedRuntimeFolder runtime("kw-copydata-steps");
  const std::string born_path = Window_Path("KW_BORN", getpid());
  {
    // Birth: the window's name appears only once it listens.
    std::vector<bool> visible;
    ScopedStepPlan plan([&](CopyDataWindowStep, const KW_string&) {
      visible.push_back(access(born_path.c_str(), F_OK) == 0);
      Enumerate_Copy_Data_Windows();
    });
    CopyDataWindow born;
    ASSERT_TRUE(born.Create("KW_BORN"));
    EXPECT_EQ(plan.Seen(), (std::vector<CopyDataWindowStep>{CopyDataWindowStep::CREATE_BOUND,
                                                            CopyDataWindowStep::CREATE_LISTENING}));
    EXPECT_EQ(visible, (std::vector<bool>{false, false}));
    Expect_Window_Works(born, "KW_BORN");
  }
  EXPECT_NE(access(born_path.c_str(), F_OK), 0) << "Destroy removes the file";

  {
    // Re-creation during Destroy: the old window's Destroy leaves the new one's file.
    CopyDataWindow old_window;
    CopyDataWindow new_window;
    ASSERT_TRUE(old_window.Create("KW_REBORN"));
    const std::string path = old_window.Get_Path();
    ScopedStepPlan plan([&](CopyDataWindowStep step, const KW_string& at) {
      if (step == CopyDataWindowStep::DESTROY_BEFORE_REMOVE && at == path) {
        ASSERT_TRUE(new_window.Create("KW_REBORN"));
      }
      Enumerate_Copy_Data_Windows();
    });
    old_window.Destroy();
    EXPECT_EQ(plan.Seen(),
              (std::vector<CopyDataWindowStep>{CopyDataWindowStep::DESTROY_BEFORE_REMOVE,
                                               CopyDataWindowStep::DESTROY_BEFORE_CLOSE}));
    ASSERT_EQ(new_window.Get_Path(), path);
    Expect_Window_Works(new_window, "KW_REBORN");
  }

  {
    // A stale enumeration: a file left dead under the name (an earlier process with this
    // id) is found refusing; the window made anew before the removal keeps its file, and
    // a dead file nobody replaced goes.
    const std::string stale_path = Window_Path("KW_STALE", getpid());
    const std::string dead_path = Window_Path("KW_DEAD", getpid());
    for (const std::string& path : {stale_path, dead_path}) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof(address.sun_path));
      memcpy(address.sun_path, path.c_str(), path.size() + 1);
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
      close(fd);
    }
    CopyDataWindow reborn;
    std::vector<std::string> refused;
    ScopedStepPlan plan([&](CopyDataWindowStep step, const KW_string& at) {
      if (step != CopyDataWindowStep::ENUMERATION_REFUSED) return;
      refused.push_back(at);
      if (at == stale_path) {
        ASSERT_TRUE(reborn.Create("KW_STALE"));
      }
    });
    Enumerate_Copy_Data_Windows();
    EXPECT_EQ(refused, (std::vector<std::string>{dead_path, stale_path}));
    EXPECT_NE(access(dead_path.c_str(), F_OK), 0) << "the dead window's file goes";
    Expect_Window_Works(reborn, "KW_STALE");
  }
}

// A process that enumerates the windows over and over until it is killed.
class EnumeratingProcess {
 public:
  EnumeratingProcess() {
    int ready[2];
    if (pipe(ready) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      close(ready[0]);
      Enumerate_Copy_Data_Windows();
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(4);
      for (;;) Enumerate_Copy_Data_Windows();
    }
    close(ready[1]);
    char byte = 0;
    Ready = Pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~EnumeratingProcess() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }
  EnumeratingProcess(const EnumeratingProcess&) = delete;
  EnumeratingProcess& operator=(const EnumeratingProcess&) = delete;
  bool Is_Ready() const { return Ready; }

 private:
  pid_t Pid = -1;
  bool Ready = false;
};

// Another process enumerates all the while windows are made one after another, each
// under a name of its own or all under one name (a program re-creating its window):
// every window's file is in place once Create returns and stays while the window lives,
// and a block sent to it is answered (the window is served meanwhile).
TEST(CopyDataWindowTest, WindowsMadeWhileAnotherProcessEnumeratesKeepTheirFiles) {
  constexpr int WINDOWS_PER_CASE = 1000;
  // How long one wait of the server lasts for a connection (for its block, at least
  // COPY_DATA_PACKET_WAIT_MS); it ends early as soon as either comes.
  constexpr uint32_t SERVE_POLL_MS = test_wait::THREAD_EVENT_MS;
  struct Case {
    const char* Label;
    bool Reused_Name;
  };
  const Case cases[] = {{"a name of its own each", false}, {"one name for all", true}};
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.Label);
    ScopedRuntimeFolder runtime("kw-copydata-birth");
    EnumeratingProcess enumerating;
    ASSERT_TRUE(enumerating.Is_Ready());
    int missing_at_birth = 0, missing_later = 0, unanswered = 0;
    for (int i = 0; i < WINDOWS_PER_CASE; ++i) {
      const std::string class_name =
          test_case.Reused_Name ? std::string("KW_AGAIN") : "KW_FRESH_" + std::to_string(i);
      CopyDataWindow window;
      ASSERT_TRUE(window.Create(class_name.c_str())) << class_name;
      missing_at_birth += !Is_Socket_File(window.Get_Path());
      // Served until the block has been handled: the other process's probes would fill
      // an idle backlog.
      std::atomic<bool> stop{false};
      std::thread server([&] {
        while (!stop.load() &&
               !window.Serve_One([](const CopyDataStruct& data) { return data.dwData; },
                                 int(SERVE_POLL_MS))) {
        }
      });
      const uint32_t payload = uint32_t(i);
      CopyDataSend send;
      uint32_t answer = 0;
      const bool answered =
          send.Start(window.Get_Path(), {uint32_t(i), sizeof payload, &payload},
                     test_wait::THREAD_EVENT_MS) &&
          test_wait::Until(
              [&] { return send.Check_Answer(answer) != CopyDataSend::ANSWER_PENDING; },
              test_wait::THREAD_EVENT, std::chrono::microseconds(50)) &&
          answer == uint32_t(i);
      stop = true;
      server.join();
      unanswered += !answered;
      missing_later += !Is_Socket_File(window.Get_Path());
    }
    EXPECT_EQ(missing_at_birth, 0);
    EXPECT_EQ(missing_later, 0);
    EXPECT_EQ(unanswered, 0);
  }
}

}  // namespace copy_data_window_test
