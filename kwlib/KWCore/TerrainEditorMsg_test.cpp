/*
 * Checks the terrain editor message twice over: as a block of bytes in memory, and as a delivery
 * between real processes. Fixture_Block lays out the expected bytes by hand, so Write_Block and
 * Make_Shared_Message are compared with a layout they had no part in. For the deliveries, a
 * spawned probe opens a window and records what arrives in a file, which the test reads back
 * through Read_File. A helper process must report that it is ready before anything is sent, and
 * its destructor waits for it to end, so no process outlives its test.
 */
#include "KWCore/TerrainEditorMsg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/RuntimeFolder.h"
#include "testing/AssertRecorder.h"
#include "testing/BoundedCall.h"
#include "testing/ManualClock.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/TestDeadlines.h"

// Handed to posix_spawn so that a probe runs with this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

// A window-probe process; it ends when its standard input closes.
class WindowProbe {
 public:
  // Returns once the child has written "ready\n" or closed its output. A failed pipe, spawn or
  // handshake only leaves Ready false, so a test checks Is_Ready before it relies on the window.
  WindowProbe(const char* program, const char* window_class, const char* mode,
              const std::string& output = "") {
    int input[2], ready[2];
    // With O_CLOEXEC the child keeps only the two ends that adddup2 places on its standard
    // streams. If it also inherited input[1], its standard input would never reach end of file and
    // the destructor would wait forever.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    std::vector<char*> argv = {const_cast<char*>(program), const_cast<char*>(window_class),
                               const_cast<char*>(mode), const_cast<char*>(output.c_str()),
                               nullptr};
    // A failed spawn leaves Pid unspecified, so it is set back to -1; the read loop and the
    // destructor both take a value above 0 to mean a child exists.
    if (posix_spawn(&Pid, program, &actions, nullptr, argv.data(), environ) != 0) Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copies of the child's ends. While it held ready[1] itself, a child
    // that died before reporting would never show as end of file in the loop below.
    close(input[0]);
    close(ready[1]);
    Input = input[1];
    char line[6] = {};
    size_t got = 0;
    // A pipe may hand the line over in pieces, such as "rea" and then "dy\n", so reads add up
    // until 6 bytes are there; end of file or an error stops the loop early.
    while (Pid > 0 && got < 6) {
      const ssize_t n = read(ready[0], line + got, 6 - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    close(ready[0]);
    Ready = got == 6 && memcmp(line, "ready\n", 6) == 0;
  }
  // The order matters: closing Input gives the child its end of file, and only then can waitpid
  // return. A child already killed by the test is reaped here too.
  ~WindowProbe() {
    if (Input >= 0) close(Input);
    if (Pid > 0) {
      int status = 0;
      waitpid(Pid, &status, 0);
    }
  }
  bool Is_Ready() const { return Ready; }
  pid_t Get_Pid() const { return Pid; }

 private:
  pid_t Pid = -1;
  int Input = -1;
  bool Ready = false;
};

// A forked process with a window of each of `count` classes "KW_SILENT_<n>" that never
// accepts; every backlog is filled (connections made without waiting and closed: their
// places stay), so connects to them find no room.
class SilentWindows {
 public:
  // The child makes the windows and the parent fills their backlogs, but only after the child's
  // single byte says that all of them exist. A child that exits early closes the pipe, the read
  // returns 0 and Ready stays false.
  explicit SilentWindows(int count) {
    int ready[2];
    if (pipe(ready) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      close(ready[0]);
      std::vector<std::unique_ptr<CopyDataWindow>> windows;
      for (int i = 0; i < count; ++i) {
        windows.push_back(std::make_unique<CopyDataWindow>());
        // _exit leaves without running the exit handlers or flushing the stream buffers that the
        // fork copied from the test program.
        if (!windows.back()->Create(("KW_SILENT_" + std::to_string(i)).c_str())) _exit(3);
      }
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(4);
      // pause returns after a handled signal, hence the loop; the vector stays in scope, so the
      // windows stay open until Kill.
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    Ready = Pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    for (int i = 0; Ready && i < count; ++i) {
      // The object name is the class, a dot and the owner's process id: window 7 of process 1234
      // is "KW_SILENT_7.1234".
      const std::string object = "KW_SILENT_" + std::to_string(i) + "." + std::to_string(Pid);
      Ready = Fill_Backlog(Get_Runtime_Folder_Path() + "/" +
                           Make_Runtime_Object_File_Name(object.c_str(), ".wnd"));
    }
  }
  ~SilentWindows() { Kill(); }
  SilentWindows(const SilentWindows&) = delete;
  SilentWindows& operator=(const SilentWindows&) = delete;

  // Reaps the child and resets Pid, so the destructor's later call does nothing and cannot signal
  // a process that has since been given the same id.
  void Kill() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
    Pid = -1;
  }
  bool Is_Ready() const { return Ready; }

 private:
  // Connects until the kernel answers EAGAIN, which a non-blocking Unix socket gets when the
  // backlog is full. Any other error, or a refusal of the very first connection, counts as
  // failure.
  static bool Fill_Backlog(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave one byte for the NUL that the memcpy below takes along.
    if (path.size() >= sizeof(address.sun_path)) return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (size_t made = 0;; ++made) {
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const bool connected = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                                sizeof(address)) == 0;
      // Saved before close, which may overwrite errno.
      const int error = errno;
      if (fd >= 0) close(fd);
      if (!connected) return made > 0 && error == EAGAIN;
    }
  }

  pid_t Pid = -1;
  bool Ready = false;
};

// A file that cannot be opened reads as empty, so "nothing was delivered" holds whether or not the
// probe has created it.
std::vector<uint8_t> Read_File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Type at byte 0, text at 256, six floats from 512 to 535, zeros elsewhere. Each text must be at
// most 255 bytes to keep its terminating zero.
std::vector<uint8_t> Fixture_Block(const std::string& type, const std::string& text,
                                   const float (&values)[6]) {
  std::vector<uint8_t> block(TerrainEditorMsg::BLOCK_SIZE, 0);
  memcpy(block.data(), type.data(), type.size());
  memcpy(block.data() + 256, text.data(), text.size());
  for (int i = 0; i < 6; ++i) memcpy(block.data() + 512 + 4 * i, &values[i], 4);  // x86 is LE
  return block;
}

TEST(TerrainEditorMsgTest, BlockMatchesTheFixture) {
  const float values[6] = {1.0f, -2.5f, 3.25f, 1e6f, 0.0f, -0.125f};
  TerrainEditorMsg message("Tree_Oak", "Forest north", {values[0], values[1], values[2]},
                           {values[3], values[4], values[5]});
  uint8_t block[TerrainEditorMsg::BLOCK_SIZE];
  // The fill makes skipped bytes visible: padding that Write_Block did not write would compare as
  // 0xCC against the fixture's 0.
  memset(block, 0xCC, sizeof(block));
  message.Write_Block(block);
  EXPECT_EQ(std::vector<uint8_t>(block, block + sizeof(block)),
            Fixture_Block("Tree_Oak", "Forest north", values));

  // A copy carries the texts and vectors; a null second text is empty.
  TerrainEditorMsg copy;
  copy.Copy(message);
  EXPECT_STREQ(copy.Get_Object_Type(), "Tree_Oak");
  EXPECT_FLOAT_EQ(copy.Get_Second_Vector().X, 1e6f);
  TerrainEditorMsg no_text("Rock", nullptr, {}, {});
  EXPECT_STREQ(no_text.Get_Second_Text(), "");
}

TEST(TerrainEditorMsgTest, TextsOver255BytesAreRefused) {
  AssertRecorder recorder;
  // The longest texts that fit: 255 bytes and a NUL take up a 256-byte field exactly.
  TerrainEditorMsg fits(KW_string(255, 'a'), KW_string(255, 'b'), {}, {});
  EXPECT_TRUE(fits.Is_Sendable());
  EXPECT_EQ(strlen(fits.Get_Object_Type()), 255u);
  EXPECT_EQ(recorder.Count(), 0u);

  TerrainEditorMsg too_long(KW_string(256, 'a'), "", {}, {});
  EXPECT_FALSE(too_long.Is_Sendable());
  EXPECT_EQ(recorder.Count(), 1u);
  EXPECT_FALSE(too_long.Send_To_Terrain_Editor());

  // The recorder still holds the assert from too_long, so from here on the count is taken by the
  // asserted condition.
  TerrainEditorMsg empty(KW_string(), "x", {}, {});
  EXPECT_EQ(recorder.Count("!object_type.empty()"), 1u);
  TerrainEditorMsg null_type(static_cast<const char*>(nullptr), "x", {}, {});
  EXPECT_EQ(recorder.Count("object_type != nullptr"), 1u);
}

TEST(TerrainEditorMsgTest, ReceivedBlocksAreCheckedBeforeUse) {
  AssertRecorder recorder;
  RefCountPtr<TerrainEditorMsg> message;
  EXPECT_FALSE(TerrainEditorMsg::Make_Shared_Message(message, nullptr));
  CopyDataStruct no_data{TerrainEditorMsg::COPY_DATA_ID, 548, nullptr};
  EXPECT_FALSE(TerrainEditorMsg::Make_Shared_Message(message, &no_data));
  // Larger than every size claimed below, so even the 549-byte case describes memory that exists.
  std::vector<uint8_t> block(600, 'x');
  CopyDataStruct short_block{TerrainEditorMsg::COPY_DATA_ID, 100, block.data()};
  EXPECT_FALSE(TerrainEditorMsg::Make_Shared_Message(message, &short_block));
  CopyDataStruct long_block{TerrainEditorMsg::COPY_DATA_ID, 549, block.data()};
  EXPECT_FALSE(TerrainEditorMsg::Make_Shared_Message(message, &long_block));
  EXPECT_EQ(recorder.Count(), 4u);
  EXPECT_FALSE(message);

  // No NUL in either text field: each keeps its first 255 bytes.
  CopyDataStruct unterminated{TerrainEditorMsg::COPY_DATA_ID, 548, block.data()};
  ASSERT_TRUE(TerrainEditorMsg::Make_Shared_Message(message, &unterminated));
  EXPECT_EQ(std::string(message->Get_Object_Type()), std::string(255, 'x'));
  EXPECT_EQ(std::string(message->Get_Second_Text()), std::string(255, 'x'));
  // The pointer is the new message's only owner.
  EXPECT_EQ(message->Get_Ref_Count(), 1);

  const float values[6] = {1, 2, 3, 4, 5, 6};
  std::vector<uint8_t> fixture = Fixture_Block("Lamp", "Street", values);
  CopyDataStruct whole{TerrainEditorMsg::COPY_DATA_ID, 548, fixture.data()};
  ASSERT_TRUE(TerrainEditorMsg::Make_Shared_Message(message, &whole));
  EXPECT_STREQ(message->Get_Object_Type(), "Lamp");
  EXPECT_STREQ(message->Get_Second_Text(), "Street");
  EXPECT_FLOAT_EQ(message->Get_Second_Vector().Z, 6.0f);
}

class TerrainEditorSendTest : public ::testing::Test {
 protected:
  // Declared before Output, whose initializer reads it.
  ScopedRuntimeFolder Folder{"kw-editor-test"};
  std::string Output = Folder.Path() + "/blocks.bin";
};

// Either block may arrive first, but each must arrive whole. The window class is in lower case
// here and in upper case in the other tests, so the search has to ignore case.
TEST_F(TerrainEditorSendTest, TwoThreadsDeliverIntactBlocks) {
  WindowProbe editor(KW_EDITOR_PROBE_PATH, "kw_terrain_editor", "serve", Output);
  ASSERT_TRUE(editor.Is_Ready());
  const float first_values[6] = {1, 2, 3, 4, 5, 6};
  const float second_values[6] = {-1, -2, -3, -4, -5, -6};
  TerrainEditorMsg first(KW_string(255, 'A'), "first", {1, 2, 3}, {4, 5, 6});
  TerrainEditorMsg second("Second", KW_string(200, 'B'), {-1, -2, -3}, {-4, -5, -6});
  // One flag per thread, read only after both joins, so the threads share no variable that they
  // write.
  bool first_sent = false, second_sent = false;
  std::thread a([&] { first_sent = first.Send_To_Terrain_Editor(); });
  std::thread b([&] { second_sent = second.Send_To_Terrain_Editor(); });
  a.join();
  b.join();
  EXPECT_TRUE(first_sent);
  EXPECT_TRUE(second_sent);
  EXPECT_FALSE(first.Get_Editor_Window().empty());

  const std::vector<uint8_t> received = Read_File(Output);
  // The probe is still running at this point, so a send that answered true must mean that its
  // record is already in the file.
  ASSERT_EQ(received.size(), 2u * (8 + 548));
  std::vector<std::vector<uint8_t>> blocks;
  // A record is a 4-byte id, a 4-byte size and the 548-byte block, 556 bytes in all; the second
  // one starts at 556.
  for (size_t at = 0; at < received.size(); at += 556) {
    uint32_t id, size;
    memcpy(&id, &received[at], 4);
    memcpy(&size, &received[at + 4], 4);
    EXPECT_EQ(id, 0xC0DEF00Du);
    EXPECT_EQ(size, 548u);
    blocks.emplace_back(received.begin() + long(at + 8), received.begin() + long(at + 556));
  }
  const auto expected_first = Fixture_Block(std::string(255, 'A'), "first", first_values);
  const auto expected_second = Fixture_Block("Second", std::string(200, 'B'), second_values);
  EXPECT_TRUE((blocks[0] == expected_first && blocks[1] == expected_second) ||
              (blocks[0] == expected_second && blocks[1] == expected_first));
}

// Three windows each fail one condition: the right program with another class, the right class in
// another program, and the right class in this process. The probes share Output, so a block sent
// to either of them would show.
TEST_F(TerrainEditorSendTest, OtherClassesAndOtherProgramsAreSkipped) {
  WindowProbe wrong_class(KW_EDITOR_PROBE_PATH, "KW_TERRAIN_VIEWER", "serve", Output);
  WindowProbe other_program(KW_OTHER_PROBE_PATH, "KW_TERRAIN_EDITOR", "serve", Output);
  ASSERT_TRUE(wrong_class.Is_Ready());
  ASSERT_TRUE(other_program.Is_Ready());
  // The name says the editor's process; the peer is this test program.
  CopyDataWindow impostor;
  ASSERT_TRUE(impostor.Create("KW_TERRAIN_EDITOR"));
  EXPECT_EQ(TerrainEditorMsg::Find_Terrain_Editor_Window(), "");
  TerrainEditorMsg message("Tree", "", {}, {});
  EXPECT_FALSE(message.Send_To_Terrain_Editor());
  EXPECT_TRUE(Read_File(Output).empty());

  // Once the editor's window opens it is found among them.
  WindowProbe editor(KW_EDITOR_PROBE_PATH, "KW_TERRAIN_EDITOR", "serve", Output);
  ASSERT_TRUE(editor.Is_Ready());
  // The same message object failed a moment ago, so each send has to search afresh.
  EXPECT_TRUE(message.Send_To_Terrain_Editor());
  EXPECT_EQ(Read_File(Output).size(), 556u);
}

TEST_F(TerrainEditorSendTest, HungEditorGivesFalse) {
  WindowProbe editor(KW_EDITOR_PROBE_PATH, "KW_TERRAIN_EDITOR", "hang");
  ASSERT_TRUE(editor.Is_Ready());
  ManualClock clock;  // every sleep of the send moves it; 10 s pass at once
  // Read after the manual clock is in place, so that both ends of the interval come from the same
  // clock.
  const uint64_t start = Get_Elapsed_Milliseconds();
  TerrainEditorMsg message("Tree", "", {}, {});
  EXPECT_FALSE(message.Send_To_Terrain_Editor());
  EXPECT_GE(Get_Elapsed_Milliseconds() - start, uint64_t(TerrainEditorMsg::SEND_TIMEOUT_MS));
}

// The editor's window among 300 whose owner never accepts: the search for it is one
// bounded enumeration, not a bound per window, and the send ends well within its stated
// bound, delivered. A serving editor answers at once, so the send takes the enumeration's
// deadline and little more (seconds at most on a loaded machine); the bound is that
// deadline and one send time-out (10.25 s, the same in every build: what it tells apart
// is waiting). A search that waited 100 ms a window would take 30 s, whatever the load.
TEST_F(TerrainEditorSendTest, ManySilentWindowsHoldTheSendNoLongerThanItsBound) {
  SilentWindows silent(300);
  ASSERT_TRUE(silent.Is_Ready());
  WindowProbe editor(KW_EDITOR_PROBE_PATH, "KW_TERRAIN_EDITOR", "serve", Output);
  ASSERT_TRUE(editor.Is_Ready());
  TerrainEditorMsg message("Tree", "among the silent", {1, 2, 3}, {4, 5, 6});
  bool sent = false;
  std::chrono::steady_clock::duration took{};
  // The last function kills the silent process; its sockets close with it, so a connect still
  // waiting on one of them can end.
  const bool returned = kw_test::Returns_Within(
      std::chrono::milliseconds(TerrainEditorMsg::SEND_BOUND_MS) + kw_test::PROMPT_RETURN,
      [&] {
        // Real time, not a manual clock, because actual waiting is what is measured.
        const auto start = std::chrono::steady_clock::now();
        sent = message.Send_To_Terrain_Editor();
        took = std::chrono::steady_clock::now() - start;
      },
      [&] { silent.Kill(); });
  ASSERT_TRUE(returned) << "the send outlasted its stated bound";
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
  RecordProperty("send_ms", int(took_ms.count()));
  EXPECT_LT(took_ms, std::chrono::milliseconds(COPY_DATA_ENUMERATION_MS +
                                               TerrainEditorMsg::SEND_TIMEOUT_MS));
  EXPECT_TRUE(sent);
  EXPECT_EQ(Read_File(Output).size(), 556u);
}

// The inner block ends with the probe's destructor, which waits for the killed process. The
// enumeration therefore meets a file whose owner is certainly gone, and has to delete it as well
// as leave it out: the count goes from 1 to 0.
TEST_F(TerrainEditorSendTest, StaleWindowsAreDropped) {
  {
    WindowProbe editor(KW_EDITOR_PROBE_PATH, "KW_TERRAIN_EDITOR", "hang");
    ASSERT_TRUE(editor.Is_Ready());
    kill(editor.Get_Pid(), SIGKILL);  // its socket file stays behind
  }
  const std::string folder = Folder.Path() + "/kw";
  auto window_files = [&] {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == ".wnd") ++count;
    }
    return count;
  };
  EXPECT_EQ(window_files(), 1u);
  EXPECT_TRUE(Enumerate_Copy_Data_Windows().empty());
  EXPECT_EQ(window_files(), 0u);
}

}  // namespace
