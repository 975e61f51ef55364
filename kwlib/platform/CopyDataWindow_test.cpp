#include "platform/CopyDataWindow.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/RuntimeFolder.h"
#include "testing/BoundedCall.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/TestDeadlines.h"

namespace copy_data_window_test {

// A forked process that opens a window of the class and then only pauses: it never
// accepts, so its listen backlog fills and never drains.
class PausedWindowProcess {
 public:
  explicit PausedWindowProcess(const char* class_name) {
    int ready[2];
    if (pipe(ready) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      close(ready[0]);
      CopyDataWindow window;
      if (!window.Create(class_name)) _exit(3);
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
  PausedWindowProcess paused("KW_PAUSED");
  ASSERT_TRUE(paused.Is_Ready());
  const std::string paused_path =
      Get_Runtime_Folder_Path() + "/" +
      Make_Runtime_Object_File_Name(("KW_PAUSED." + std::to_string(paused.Get_Pid())).c_str(),
                                    ".wnd");
  const auto enumeration_bound =
      std::chrono::milliseconds(COPY_DATA_ENUMERATION_CONNECT_MS) + kw_test::PROMPT_RETURN;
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

}  // namespace copy_data_window_test
