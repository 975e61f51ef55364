#include "platform/CopyDataWindow.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/RuntimeFolder.h"
#include "testing/BoundedCall.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/TestDeadlines.h"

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

}  // namespace copy_data_window_test
