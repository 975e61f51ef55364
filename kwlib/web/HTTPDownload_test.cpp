#include "web/HTTPDownload.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KWFile/LooseFiles.h"
#include "platform/Http.h"
#include "platform/Threads.h"
#include "testing/HttpTestPeer.h"
#include "testing/NginxTestPeer.h"
#include "testing/ScriptedHttpPeer.h"
#include "testing/StandInRecord.h"
#include "testing/TestFiles.h"
#include "testing/TestShards.h"
#include "testing/WaitUntil.h"
#include "web/HTTPDownloadThread.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t MIB = 1048576;
// A stalled peer is noticed after this much silence: long enough that a peer slowed by
// a loaded machine is not taken for a stalled one.
constexpr int32_t STALL_TIMEOUT_MS = 4000 * test_wait::SLOWDOWN;

// The peers' file: byte i is i % 251 (a period that no MiB boundary lines up with).
std::string Download_Pattern(uint32_t size, uint64_t from = 0) {
  std::string bytes(size, '\0');
  for (uint32_t i = 0; i < size; ++i) bytes[i] = char((from + i) % 251);
  return bytes;
}

constexpr uint64_t GIB = uint64_t(1) << 30;

// A file of `size` bytes that takes no disk (a hole).
bool Make_Sparse_File(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool sized = ftruncate(fd, off_t(size)) == 0;
  close(fd);
  return sized;
}

// `count` bytes of the file from `offset` (fewer at its end).
std::string Read_File_Range(const std::string& path, uint64_t offset, uint32_t count) {
  std::string bytes(count, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  const ssize_t got = pread(fd, bytes.data(), count, off_t(offset));
  close(fd);
  bytes.resize(got > 0 ? size_t(got) : 0);
  return bytes;
}

std::string Range_Line(uint64_t first, uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last) + " 206";
}

std::vector<std::string> Download_Log_Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "<Range or -> <status>" of each GET line, sorted.
std::vector<std::string> Get_Ranges(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.rfind("GET ", 0) != 0) continue;
    const size_t path_end = line.find(' ', 4);
    out.push_back(line.substr(path_end + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t Count_Heads(const std::vector<std::string>& lines) {
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& line) { return line.rfind("HEAD ", 0) == 0; }));
}

struct DownloadStatus {
  bool Finished = false;
  uint64_t Bytes = 0;
  uint64_t Total = 0;
  bool Complete = false;
  bool Failed = false;
  std::string Message;
  bool Stop = false;
  bool Timed_Out = false;
};

DownloadStatus Read_Download_Status() {
  DownloadStatus out;
  const char* message = nullptr;
  out.Finished = HTTPDownloadClass::Get_Status(out.Bytes, out.Total, out.Complete, out.Failed, message,
                                               out.Stop, out.Timed_Out);
  out.Message = message != nullptr ? message : "(null)";
  return out;
}

bool Wait_Download_Finished() {
  return kw_test::Wait_Until([] { return HTTPDownloadClass::Are_All_Finished(); });
}

// Waits for every thread, then reads the status (which joins a completed download).
DownloadStatus Finish_Download() {
  EXPECT_TRUE(Wait_Download_Finished());
  return Read_Download_Status();
}

// The python peer's generated file under /dl/.
struct ScriptedDownloadPeer {
  bool Start() {
    fs::create_directory(Folder + "/record");
    return Server.Start(Folder + "/record");
  }
  std::string Url(const std::string& query, const std::string& path = "/dl/file") const {
    return "http://127.0.0.1:" + std::to_string(Server.Port) + path + "?" + query;
  }
  std::vector<std::string> Log() const { return Download_Log_Lines(Folder + "/record/download.log"); }

  // Declared before Server: removed after the peer has stopped.
  kw_test::PeerTempFolder Temp{"kwdlpeer"};
  std::string Folder = Temp.Path;
  kw_test::HttpTestPeer Server;
};

struct NginxDownloadPeer {
  bool Start() {
    Server.Log_Access = true;
    return Server.Start("");
  }
  std::string Serve(uint32_t size) {
    Server.Write_File("src.bin", Download_Pattern(size));
    return Server.Http_Url("/files/src.bin");
  }
  std::vector<std::string> Log() const { return Download_Log_Lines(Server.Access_Log()); }
  // nginx logs a request when it ends, which may be just after the client went away.
  std::vector<std::string> Log_Of(size_t lines) const {
    kw_test::Wait_Until([&] { return Log().size() >= lines; });
    return Log();
  }

  kw_test::NginxTestPeer Server;
};

// Starts this test program again for one test, with the settings added to its
// environment; its output goes nowhere. The child's pid, or -1.
pid_t Spawn_Test_Child(const std::string& test, std::vector<std::string> settings) {
  kw_test::Clear_Shard_Environment();
  std::vector<std::string> words = {"/proc/self/exe", "--gtest_filter=" + test};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  return spawned == 0 ? pid : -1;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() { HTTPDownloadThreadClass::Set_Size_Attempt_Pause_For_Tests(10); }
  ~DownloadTest() override {
    HTTPDownloadClass::Wait_For_Threads();
    Http_Set_Default_Timeouts_For_Tests(0, 0, 0);
    Http_Set_Default_Call_Total_For_Tests(0);
    HTTPDownloadThreadClass::Set_Size_Attempt_Pause_For_Tests(0);
    HTTPDownloadThreadClass::Set_Rate_Floor_For_Tests(0, 0);
    std::error_code ignored;
    fs::remove_all(Folder, ignored);
  }
  void SetUp() override { ASSERT_TRUE(Get_Loose_File_Rule()); }

  std::string Target() const { return Folder + "/target.bin"; }
  std::string Part(int index) const { return Target() + "_" + std::to_string(index); }
  std::string Target_Bytes() const { return kw_test::Read_File_Text(Target()); }

  std::string Folder = kw_test::Make_Temp_Folder("kwdownload");
};

// ---------------------------------------------------------------------------------
// Parts and joining (nginx).

TEST_F(DownloadTest, TwelveMebibytesRunAsFourPartsAndJoin) {
  NginxDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const std::string url = peer.Serve(12 * MIB);
  HTTPDownloadClass::Download_File(Target(), url, 0, true, nullptr, 0);
  const DownloadStatus status = Finish_Download();
  EXPECT_TRUE(status.Complete);
  EXPECT_FALSE(status.Failed);
  EXPECT_EQ(status.Message, "");
  EXPECT_EQ(status.Bytes, 12 * MIB);
  EXPECT_EQ(status.Total, 12 * MIB);
  EXPECT_TRUE(Target_Bytes() == Download_Pattern(12 * MIB));
  for (int index = 0; index < 4; ++index) EXPECT_FALSE(fs::exists(Part(index))) << index;
  // The probe's HEAD and one per part; part 0 starts at 0 and asks no range.
  const std::vector<std::string> log = peer.Log_Of(9);
  EXPECT_EQ(Count_Heads(log), 5u);
  EXPECT_EQ(Get_Ranges(log), (std::vector<std::string>{"- 200", "bytes=3145728-6291455 206",
                                                        "bytes=6291456-9437183 206",
                                                        "bytes=9437184-12582911 206"}));
}

TEST_F(DownloadTest, ChosenCountsAboveFourRunAsFourParts) {
  NginxDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const std::string url = peer.Serve(12 * MIB);
  HTTPDownloadClass::Download_File(Target(), url, 9, true, nullptr, 0);
  EXPECT_TRUE(Finish_Download().Complete);
  EXPECT_TRUE(Target_Bytes() == Download_Pattern(12 * MIB));
  EXPECT_EQ(Get_Ranges(peer.Log_Of(9)).size(), 4u);
}

TEST_F(DownloadTest, TenMebibytesExactlyIsOnePartAtTheTarget) {
  NginxDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const std::string url = peer.Serve(10 * MIB);
  HTTPDownloadClass::Download_File(Target(), url, 0, true, nullptr, 0);
  const DownloadStatus status = Finish_Download();
  EXPECT_TRUE(status.Complete);
  EXPECT_FALSE(status.Failed);
  EXPECT_TRUE(Target_Bytes() == Download_Pattern(10 * MIB));
  EXPECT_FALSE(fs::exists(Part(0)));
  EXPECT_EQ(HTTPDownloadClass::Get_Slot(1), nullptr);
  EXPECT_EQ(Get_Ranges(peer.Log_Of(3)), std::vector<std::string>{"- 200"});
}

TEST_F(DownloadTest, ThreePartsOfTenBytesSplitThreeThreeFour) {
  NginxDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const std::string url = peer.Serve(10);
  HTTPDownloadClass::Download_File(Target(), url, 3, true, nullptr, 0);
  ASSERT_TRUE(Wait_Download_Finished());
  const std::string source = Download_Pattern(10);
  EXPECT_EQ(kw_test::Read_File_Text(Part(0)), source.substr(0, 3));
  EXPECT_EQ(kw_test::Read_File_Text(Part(1)), source.substr(3, 3));
  EXPECT_EQ(kw_test::Read_File_Text(Part(2)), source.substr(6, 4));
  EXPECT_EQ(Get_Ranges(peer.Log_Of(7)), (std::vector<std::string>{"- 200", "bytes=3-5 206", "bytes=6-9 206"}));
  // The status joins them.
  const DownloadStatus status = Read_Download_Status();
  EXPECT_TRUE(status.Complete);
  EXPECT_FALSE(status.Failed);
  EXPECT_EQ(Target_Bytes(), source);
  EXPECT_FALSE(fs::exists(Part(0)));
}

TEST_F(DownloadTest, MemoryDownloadFillsTheBufferAndCountsNoTotal) {
  NginxDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const uint32_t size = 3 * MIB + 7;
  const std::string url = peer.Serve(size);
  std::vector<uint8_t> buffer(4 * MIB, 0xEE);
  HTTPDownloadClass::Download_File(Target(), url, 0, true, buffer.data(), uint32_t(buffer.size()));
  const DownloadStatus status = Finish_Download();
  EXPECT_TRUE(status.Complete);
  EXPECT_EQ(status.Bytes, size);
  EXPECT_EQ(status.Total, 0u);
  EXPECT_TRUE(std::string(buffer.begin(), buffer.begin() + size) == Download_Pattern(size));
  EXPECT_EQ(buffer[size], 0xEE);
  EXPECT_FALSE(fs::exists(Target()));
}

// A transfer taken from a slot stays the caller's to read after the next download
// releases that slot and starts a transfer of its own there.
TEST_F(DownloadTest, ATransferTakenFromASlotOutlivesTheNextDownload) {
  NginxDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const uint32_t size = MIB + 3;
  const std::string url = peer.Serve(size);
  std::vector<uint8_t> buffer(2 * MIB);
  HTTPDownloadClass::Download_File(Target(), url, 1, true, buffer.data(), uint32_t(buffer.size()));
  ASSERT_TRUE(Finish_Download().Complete);
  const std::shared_ptr<HTTPDownloadThreadClass> first = HTTPDownloadClass::Get_Slot(0);
  ASSERT_NE(first, nullptr);
  // Finished is said just before the thread's body returns: the slot is released once
  // the thread has ended.
  ASSERT_TRUE(test_wait::Until([&] { return first->Has_Thread_Ended(); }, test_wait::THREAD_EVENT));

  const std::string other = peer.Serve(5);
  HTTPDownloadClass::Download_File(Target(), other, 1, true, buffer.data(), uint32_t(buffer.size()));
  const DownloadStatus status = Finish_Download();
  EXPECT_TRUE(status.Complete);
  EXPECT_EQ(status.Bytes, 5u);
  EXPECT_EQ(first->Get_Bytes_Received(), size);
  EXPECT_TRUE(first->Is_Complete());
}

// A transfer taken from a slot keeps what it did when the next download of one, two or
// four parts starts in that slot: that download gets a transfer of its own, so the one
// the caller holds still tells its own part's bytes, range and completion.
TEST_F(DownloadTest, TransfersTakenFromTheSlotsKeepTheirPartsThroughTheNextDownloadOfAnyPartCount) {
  NginxDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const uint32_t first_size = 2 * MIB + 3;
  const uint32_t next_size = MIB + 7;
  for (const uint32_t parts : {1u, 2u, 4u}) {
    SCOPED_TRACE(std::to_string(parts) + " part(s)");
    HTTPDownloadClass::Download_File(Target(), peer.Serve(first_size), parts, false, nullptr, 0);
    ASSERT_TRUE(Finish_Download().Complete);
    std::vector<std::shared_ptr<HTTPDownloadThreadClass>> taken;
    std::vector<uint64_t> expected;
    for (uint32_t index = 0; index < parts; ++index) {
      taken.push_back(HTTPDownloadClass::Get_Slot(index));
      ASSERT_NE(taken.back(), nullptr) << index;
      const uint64_t length = first_size / parts + (index == parts - 1 ? first_size % parts : 0);
      expected.push_back(length);
      ASSERT_EQ(taken.back()->Get_Bytes_Received(), length) << index;
      // Finished is said just before the thread's body returns; a slot whose thread
      // still runs is taken again as it is.
      ASSERT_TRUE(test_wait::Until([&] { return taken.back()->Has_Thread_Ended(); }, test_wait::THREAD_EVENT));
    }

    HTTPDownloadClass::Download_File(Target(), peer.Serve(next_size), parts, false, nullptr, 0);
    const DownloadStatus status = Finish_Download();
    EXPECT_TRUE(status.Complete);
    EXPECT_EQ(status.Bytes, next_size);
    EXPECT_TRUE(Target_Bytes() == Download_Pattern(next_size));
    for (uint32_t index = 0; index < parts; ++index) {
      EXPECT_EQ(taken[index]->Get_Bytes_Received(), expected[index]) << index;
      EXPECT_EQ(taken[index]->Get_Expected_Bytes(), parts == 1 ? 0 : expected[index]) << index;
      EXPECT_TRUE(taken[index]->Is_Complete()) << index;
    }
    HTTPDownloadClass::Wait_For_Threads();
  }
}

// Holds every part's thread as it ends (once its body has returned and it reads
// finished) while the gate is shut; size probes and whole-file transfers pass.
struct ThreadEndGate {
  std::mutex Lock;
  std::condition_variable Wake;
  bool Shut = false;
  int Held = 0;
};
ThreadEndGate End_Gate;

void Hold_Part_Thread_End(const HTTPDownloadThreadClass& transfer) {
  if (transfer.Get_Expected_Bytes() == 0) return;
  std::unique_lock<std::mutex> lock(End_Gate.Lock);
  ++End_Gate.Held;
  End_Gate.Wake.notify_all();
  // wait: the test's gate, opened before the test ends
  End_Gate.Wake.wait(lock, [] { return !End_Gate.Shut; });
  --End_Gate.Held;
}

void Set_End_Gate(bool shut) {
  std::lock_guard<std::mutex> guard(End_Gate.Lock);
  End_Gate.Shut = shut;
  End_Gate.Wake.notify_all();
}

bool Wait_Held_Parts(int count) {
  std::unique_lock<std::mutex> lock(End_Gate.Lock);
  return End_Gate.Wake.wait_for(lock, test_wait::THREAD_EVENT, [&] { return End_Gate.Held == count; });
}

// A multi-part download started while the previous download's parts have finished but
// their threads have not yet ended (held there by the test): each part, and each slot
// past the new count, gets a transfer of its own, so the transfers the caller took keep
// their parts, the new download never waits for those threads past the downloader's
// own bound (a one-part download waits up to THREAD_WAIT_MS for the slots' threads), and
// its status and join take only its own parts. Two parts after two, two after four, four
// after two, one after two.
TEST_F(DownloadTest, ADownloadStartedAsThePreviousPartsThreadsEndKeepsTheirTransfersApart) {
  NginxDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const uint32_t first_size = 2 * MIB + 3;
  const uint32_t next_size = MIB + 7;
  std::vector<std::shared_ptr<HTTPDownloadThreadClass>> taken;
  // Made after the transfers taken, so gone before them: however the test ends, the
  // threads are let go before anything waits for them.
  struct GateOpener {
    ~GateOpener() {
      Set_End_Gate(false);
      HTTPDownloadThreadClass::Set_Thread_End_Hook_For_Tests(nullptr);
    }
  } gate_opener;
  HTTPDownloadThreadClass::Set_Thread_End_Hook_For_Tests(&Hold_Part_Thread_End);
  struct Row {
    uint32_t First_Parts;
    uint32_t Next_Parts;
  };
  for (const Row row : {Row{2, 2}, Row{4, 2}, Row{2, 4}, Row{2, 1}}) {
    SCOPED_TRACE(std::to_string(row.First_Parts) + " parts, then " + std::to_string(row.Next_Parts));
    // The peer serves one file: each download's size is served as it starts.
    const std::string first_url = peer.Serve(first_size);
    Set_End_Gate(true);
    HTTPDownloadClass::Download_File(Target(), first_url, row.First_Parts, false, nullptr, 0);
    ASSERT_TRUE(Wait_Held_Parts(int(row.First_Parts)));
    ASSERT_TRUE(HTTPDownloadClass::Are_All_Finished());
    taken.clear();
    std::vector<uint64_t> lengths;
    for (uint32_t index = 0; index < row.First_Parts; ++index) {
      taken.push_back(HTTPDownloadClass::Get_Slot(index));
      ASSERT_NE(taken.back(), nullptr) << index;
      lengths.push_back(first_size / row.First_Parts + (index == row.First_Parts - 1 ? first_size % row.First_Parts : 0));
      ASSERT_TRUE(taken.back()->Is_Finished()) << index;
      ASSERT_FALSE(taken.back()->Has_Thread_Ended()) << index;
      ASSERT_EQ(taken.back()->Get_Bytes_Received(), lengths.back()) << index;
    }

    const std::string next_url = peer.Serve(next_size);
    std::atomic<bool> started{false};
    std::thread starter([&] {
      HTTPDownloadClass::Download_File(Target(), next_url, row.Next_Parts, false, nullptr, 0);
      started = true;
    });
    const bool never_waited = test_wait::Until([&] { return started.load(); }, test_wait::THREAD_EVENT);
    Set_End_Gate(false);
    starter.join();
    EXPECT_TRUE(never_waited) << "the download waited for the previous parts' threads";
    const DownloadStatus status = Finish_Download();
    EXPECT_TRUE(status.Complete);
    EXPECT_FALSE(status.Failed) << status.Message;
    EXPECT_EQ(status.Bytes, next_size);
    // A whole-file transfer counts no total (it has no range).
    EXPECT_EQ(status.Total, row.Next_Parts == 1 ? 0u : next_size);
    EXPECT_TRUE(Target_Bytes() == Download_Pattern(next_size)) << Target_Bytes().size();
    for (uint32_t index = 0; index < row.First_Parts; ++index) {
      EXPECT_EQ(taken[index]->Get_Bytes_Received(), lengths[index]) << index;
      EXPECT_EQ(taken[index]->Get_Expected_Bytes(), lengths[index]) << index;
      EXPECT_TRUE(taken[index]->Is_Complete()) << index;
      EXPECT_NE(HTTPDownloadClass::Get_Slot(index), taken[index]) << index;
    }
    HTTPDownloadClass::Wait_For_Threads();
  }
}

// A transfer whose thread the system refuses has finished at once, failed, with a
// message: a caller that reads the status until every transfer has finished is
// answered, and the next download runs. One part, and a multi-part start whose size
// probe is refused too (so it runs as one part from the slots' loop).
TEST_F(DownloadTest, ATransferWhoseThreadIsRefusedHasFailedAtOnceAndTheNextDownloadRuns) {
  NginxDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const uint32_t size = MIB + 5;
  const std::string url = peer.Serve(size);
  for (const uint32_t parts : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(parts) + " part(s) asked");
    Set_Thread_Start_Fails_For_Testing(true);
    HTTPDownloadClass::Download_File(Target(), url, parts, false, nullptr, 0);
    Set_Thread_Start_Fails_For_Testing(false);
    const DownloadStatus refused = Read_Download_Status();
    EXPECT_TRUE(refused.Finished);
    EXPECT_TRUE(refused.Failed);
    EXPECT_FALSE(refused.Complete);
    EXPECT_NE(refused.Message, "");
    EXPECT_FALSE(fs::exists(Target()));

    HTTPDownloadClass::Download_File(Target(), url, parts, false, nullptr, 0);
    const DownloadStatus next = Finish_Download();
    EXPECT_TRUE(next.Complete);
    EXPECT_FALSE(next.Failed);
    EXPECT_EQ(next.Bytes, size);
    EXPECT_TRUE(Target_Bytes() == Download_Pattern(size));
    HTTPDownloadClass::Wait_For_Threads();
    fs::remove(Target());
  }
}

TEST_F(DownloadTest, SmallMemoryBufferStopsWithItsSize) {
  NginxDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const std::string url = peer.Serve(3 * MIB);
  std::vector<uint8_t> buffer(MIB + MIB / 2);
  HTTPDownloadClass::Download_File(Target(), url, 1, true, buffer.data(), uint32_t(buffer.size()));
  const DownloadStatus status = Finish_Download();
  EXPECT_FALSE(status.Complete);
  EXPECT_FALSE(status.Failed);
  EXPECT_EQ(status.Message,
            "HTTPDownloadThreadClass: Download buffer is too small. Buffer size = 1572864, required at least 2097152\n");
  EXPECT_EQ(status.Bytes, MIB);
  EXPECT_TRUE(std::string(buffer.begin(), buffer.begin() + MIB) == Download_Pattern(MIB));
}

// Runs as the child of StatusBeforeAnyDownloadIsFinishedCompleteAndFailed, a process
// in which no download has run.
TEST(DownloadFirstStatusHelper, StatusOfAFreshProcess) {
  const char* marker = getenv("KW_DOWNLOAD_FIRST_STATUS");
  if (marker == nullptr) GTEST_SKIP() << "runs only as a child";
  kw_test::Write_File_Text(marker, "ran");
  const DownloadStatus status = Read_Download_Status();
  EXPECT_TRUE(status.Finished);
  EXPECT_TRUE(status.Complete);
  EXPECT_TRUE(status.Failed);
  EXPECT_EQ(status.Bytes, 0u);
  EXPECT_EQ(status.Total, 0u);
  EXPECT_EQ(status.Message, "");
}

TEST_F(DownloadTest, StatusBeforeAnyDownloadIsFinishedCompleteAndFailed) {
  const std::string marker = Folder + "/ran";
  const pid_t pid = Spawn_Test_Child("DownloadFirstStatusHelper.StatusOfAFreshProcess",
                                     {"KW_DOWNLOAD_FIRST_STATUS=" + marker});
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_TRUE(test_wait::Until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, test_wait::PROCESS_EVENT));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(marker));
}

// ---------------------------------------------------------------------------------
// Servers that do not give what was asked (python peer).

TEST_F(DownloadTest, UnknownSizeRunsAsOneWholeTransfer) {
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const uint32_t size = 2 * MIB + MIB / 2;
  HTTPDownloadClass::Download_File(Target(), peer.Url("size=" + std::to_string(size) + "&head_status=404"), 4, true,
                                   nullptr, 0);
  const DownloadStatus status = Finish_Download();
  EXPECT_TRUE(status.Complete);
  EXPECT_FALSE(status.Failed);
  EXPECT_TRUE(Target_Bytes() == Download_Pattern(size));
  EXPECT_EQ(HTTPDownloadClass::Get_Slot(1), nullptr);
  EXPECT_EQ(Get_Ranges(peer.Log()), std::vector<std::string>{"- 200"});
}

TEST_F(DownloadTest, ServerIgnoringRangesFailsWithItsStatusAndJoinsNothing) {
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  HTTPDownloadClass::Download_File(Target(), peer.Url("size=" + std::to_string(12 * MIB) + "&ignore_ranges=1"), 0,
                                   true, nullptr, 0);
  const DownloadStatus status = Finish_Download();
  EXPECT_FALSE(status.Complete);
  EXPECT_EQ(status.Message, "HTTPDownloadThreadClass: Bad HTTP status 200 in request response\n");
  EXPECT_FALSE(fs::exists(Target()));
  for (int index = 1; index < 4; ++index) EXPECT_EQ(fs::file_size(Part(index)), 0u) << index;
}

TEST_F(DownloadTest, ErrorPageIsNotTheFile) {
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  HTTPDownloadClass::Download_File(Target(), peer.Url("size=1000&status=404"), 1, true, nullptr, 0);
  const DownloadStatus status = Finish_Download();
  EXPECT_FALSE(status.Complete);
  EXPECT_FALSE(status.Failed);
  EXPECT_EQ(status.Message, "HTTPDownloadThreadClass: Bad HTTP status 404 in request response\n");
  EXPECT_EQ(fs::file_size(Target()), 0u);
}

// A Content-Range with its end at or past its total, values past 63 bits or a start
// other than the one asked is bad range data and nothing is written; one that does not match the pattern counts as
// absent, and the requested range is checked instead.
TEST_F(DownloadTest, ContentRangeIsCheckedOrTakenAsAbsent) {
  struct Case {
    const char* Content_Range;
    bool Accepted;
  };
  const Case cases[] = {
      {"bytes 1048576-2097152/2097152", false},
      {"bytes 1048576-2097151/9223372036854775808", false},
      {"bytes 0-1048575/2097152", false},
      {"bytes 1-2/3/4", true},
      {"bytes */100", true},
      {"bytes 0000000000000000000000000000001048576-2097151/2097152", true},
      {"bytes 1048576-2097151/2097152", true},
  };
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Content_Range);
    kw_test::Write_File_Text(Target(), Download_Pattern(MIB));  // resumed: a ranged GET
    std::string query = "size=" + std::to_string(2 * MIB) + "&content_range=";
    for (const char* at = test.Content_Range; *at != '\0'; ++at) query += *at == ' ' ? "%20" : (*at == '/' ? "%2F" : std::string(1, *at));
    HTTPDownloadClass::Download_File(Target(), peer.Url(query), 1, true, nullptr, 0);
    const DownloadStatus status = Finish_Download();
    EXPECT_EQ(status.Complete, test.Accepted);
    if (test.Accepted) {
      EXPECT_TRUE(Target_Bytes() == Download_Pattern(2 * MIB));
    } else {
      EXPECT_EQ(status.Message, "HTTPDownloadThreadClass: Got bad range data in request response\n");
      EXPECT_EQ(fs::file_size(Target()), MIB);
    }
  }
}

// Content-Length texts that are not a decimal of at most 63 bits fail every size attempt; the file
// then comes whole, as of unknown size.
TEST_F(DownloadTest, HostileContentLengthsLeaveTheSizeUnknown) {
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  size_t heads = 0;
  for (const char* length : {"abc", "-5", "1234567890123456789012345678901234567890", "9223372036854775808"}) {
    SCOPED_TRACE(length);
    HTTPDownloadClass::Download_File(Target(), peer.Url(std::string("size=100&head_length=") + length), 0, true,
                                     nullptr, 0);
    const DownloadStatus status = Finish_Download();
    EXPECT_TRUE(status.Complete);
    EXPECT_EQ(Target_Bytes(), Download_Pattern(100));
    // The probe's one attempt and the transfer's five.
    const size_t now = Count_Heads(peer.Log());
    EXPECT_EQ(now - heads, 6u);
    heads = now;
  }
}

TEST(DownloadHeadersTest, ContentLengthAndRangeParsing) {
  uint64_t value = 7;
  EXPECT_TRUE(Parse_Download_Content_Length("4294967295", value));
  EXPECT_EQ(value, 4294967295u);
  EXPECT_TRUE(Parse_Download_Content_Length("4294967296", value));
  EXPECT_EQ(value, 4294967296u);
  EXPECT_TRUE(Parse_Download_Content_Length("9223372036854775807", value));
  EXPECT_EQ(value, MAX_DOWNLOAD_SIZE);
  EXPECT_TRUE(Parse_Download_Content_Length("0", value));
  EXPECT_EQ(value, 0u);
  for (const char* bad : {"", "abc", "-5", "+5", " 5", "5 ", "9223372036854775808", "18446744073709551616",
                          "1234567890123456789012345678901234567890"}) {
    EXPECT_FALSE(Parse_Download_Content_Length(bad, value)) << bad;
  }
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t total = 0;
  EXPECT_EQ(Parse_Download_Content_Range("bytes 3-5/10", start, end, total), DownloadContentRange::GOOD);
  EXPECT_EQ(start, 3u);
  EXPECT_EQ(end, 5u);
  EXPECT_EQ(total, 10u);
  for (const char* absent : {"bytes 1-2/3/4", "bytes */100", "bytes 1-2/*", "bytes -2/3", "bytes 1-/3", "bytes 1-2/",
                             "bites 1-2/3", "bytes 1-2", "", "bytes 00000000000000000000000000000001-2/3"}) {
    EXPECT_EQ(Parse_Download_Content_Range(absent, start, end, total), DownloadContentRange::ABSENT) << absent;
  }
  EXPECT_EQ(Parse_Download_Content_Range("bytes 4294967296-6442450943/8589934592", start, end, total),
            DownloadContentRange::GOOD);
  EXPECT_EQ(start, 4294967296u);
  EXPECT_EQ(end, 6442450943u);
  EXPECT_EQ(total, 8589934592u);
  EXPECT_EQ(Parse_Download_Content_Range("bytes 1-2/9223372036854775808", start, end, total),
            DownloadContentRange::TOO_LARGE);
  EXPECT_EQ(Parse_Download_Content_Range("bytes 9223372036854775808-2/3", start, end, total),
            DownloadContentRange::TOO_LARGE);
  EXPECT_TRUE(Is_Download_Range_Good(4294967296u, 8589934591u, 8589934592u));
  EXPECT_TRUE(Is_Download_Range_Good(0, 9, 10));
  EXPECT_FALSE(Is_Download_Range_Good(0, 10, 10));
  EXPECT_FALSE(Is_Download_Range_Good(5, 4, 10));
}

// ---------------------------------------------------------------------------------
// Resuming.

TEST_F(DownloadTest, TimedOutTransferIsCutToWholeMebibytesAndResumes) {
  Http_Set_Default_Timeouts_For_Tests(0, 0, STALL_TIMEOUT_MS);
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const std::string url = peer.Url("size=" + std::to_string(5 * MIB) + "&stall_from=0&stall_after=" +
                                   std::to_string(3 * MIB + 10));
  HTTPDownloadClass::Download_File(Target(), url, 1, true, nullptr, 0);
  DownloadStatus status = Finish_Download();
  EXPECT_TRUE(status.Timed_Out);
  EXPECT_FALSE(status.Complete);
  EXPECT_EQ(status.Message, "HTTPDownloadThreadClass: Failed to read data from file download server, error code 12002\n");
  EXPECT_TRUE(Target_Bytes() == Download_Pattern(3 * MIB));
  EXPECT_EQ(status.Bytes, 3 * MIB);  // what the file keeps, not the 10 bytes cut off

  HTTPDownloadClass::Download_File(Target(), url, 1, true, nullptr, 0);
  status = Finish_Download();
  EXPECT_TRUE(status.Complete);
  EXPECT_FALSE(status.Timed_Out);
  EXPECT_TRUE(Target_Bytes() == Download_Pattern(5 * MIB));
  EXPECT_EQ(Get_Ranges(peer.Log()), (std::vector<std::string>{"- 200", "bytes=3145728-5242879 206"}));
}

// Offsets past 2 and 4 GiB (sparse files, so no disk is used): a transfer resumed there
// asks for the range from there, a time-out cuts the file to its last whole MiB above
// that offset, and the next run continues from the cut.
TEST_F(DownloadTest, TransfersPastTwoAndFourGibibytesResumeAndCutAtTheirOffsets) {
  Http_Set_Default_Timeouts_For_Tests(0, 0, STALL_TIMEOUT_MS);
  for (const uint64_t start : {2 * GIB - MIB, 2 * GIB + MIB, 4 * GIB + MIB}) {
    SCOPED_TRACE(start);
    ScriptedDownloadPeer peer;
    ASSERT_TRUE(peer.Start());
    const uint64_t size = start + 4 * MIB;
    ASSERT_TRUE(Make_Sparse_File(Target(), start));
    const std::string url = peer.Url("size=" + std::to_string(size) + "&stall_from=" + std::to_string(start) +
                                     "&stall_after=" + std::to_string(2 * MIB + 10));
    HTTPDownloadClass::Download_File(Target(), url, 1, true, nullptr, 0);
    DownloadStatus status = Finish_Download();
    EXPECT_TRUE(status.Timed_Out);
    EXPECT_FALSE(status.Complete);
    EXPECT_EQ(status.Message,
              "HTTPDownloadThreadClass: Failed to read data from file download server, error code 12002\n");
    EXPECT_EQ(fs::file_size(Target()), start + 2 * MIB);
    EXPECT_TRUE(Read_File_Range(Target(), start, 2 * MIB) == Download_Pattern(2 * MIB, start));

    HTTPDownloadClass::Download_File(Target(), url, 1, true, nullptr, 0);
    status = Finish_Download();
    EXPECT_TRUE(status.Complete);
    EXPECT_FALSE(status.Timed_Out);
    EXPECT_EQ(status.Message, "");
    EXPECT_EQ(status.Bytes, size);
    const std::shared_ptr<HTTPDownloadThreadClass> slot = HTTPDownloadClass::Get_Slot(0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->Get_Total_Size(), size);
    EXPECT_EQ(fs::file_size(Target()), size);
    EXPECT_TRUE(Read_File_Range(Target(), start, 4 * MIB) == Download_Pattern(4 * MIB, start));
    EXPECT_EQ(Get_Ranges(peer.Log()),
              (std::vector<std::string>{Range_Line(start, size - 1), Range_Line(start + 2 * MIB, size - 1)}));
  }
}

// Four parts of a file past 12 GiB: three already whole and the last resumed past its
// 3 GiB; the totals and the last part's range are counted in 64 bits. (Not joined: the
// join would write the whole file.)
TEST_F(DownloadTest, FourPartsPastFourGibibytesReportTheirTotals) {
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const uint64_t part = 3 * GIB + 2 * MIB;
  const uint64_t size = 4 * part;
  for (int index = 0; index < 3; ++index) ASSERT_TRUE(Make_Sparse_File(Part(index), part));
  ASSERT_TRUE(Make_Sparse_File(Part(3), 3 * GIB));
  HTTPDownloadClass::Download_File(Target(), peer.Url("size=" + std::to_string(size)), 0, true, nullptr, 0);
  ASSERT_TRUE(Wait_Download_Finished());
  EXPECT_TRUE(HTTPDownloadClass::Are_All_Complete());
  EXPECT_FALSE(HTTPDownloadClass::Has_Any_Failed());
  EXPECT_EQ(HTTPDownloadClass::Get_Bytes_Received(), size);
  EXPECT_EQ(HTTPDownloadClass::Get_Total_Bytes(), size);
  for (uint32_t index = 0; index < 4; ++index) {
    const std::shared_ptr<HTTPDownloadThreadClass> slot = HTTPDownloadClass::Get_Slot(index);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->Get_Expected_Bytes(), part) << index;
    EXPECT_EQ(slot->Get_Total_Size(), size) << index;
  }
  EXPECT_EQ(fs::file_size(Part(3)), part);
  EXPECT_TRUE(Read_File_Range(Part(3), 3 * GIB, 2 * MIB) == Download_Pattern(2 * MIB, 3 * part + 3 * GIB));
  EXPECT_EQ(Get_Ranges(peer.Log()), std::vector<std::string>{Range_Line(3 * part + 3 * GIB, size - 1)});
}

// Without resume a failed transfer leaves the target that was there as it was, and no
// staged file beside it; a whole one replaces it.
TEST_F(DownloadTest, AFailedDownloadWithoutResumeKeepsTheOldTarget) {
  Http_Set_Default_Timeouts_For_Tests(0, 0, STALL_TIMEOUT_MS);
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const std::string size = std::to_string(3 * MIB);
  struct Case {
    const char* name;
    std::string query;
  } cases[] = {{"404", "size=" + size + "&status=404"},
               {"cut body", "size=" + size + "&cut_after=" + std::to_string(2 * MIB + 5)},
               {"stall", "size=" + size + "&stall_from=0&stall_after=" + std::to_string(2 * MIB + 5)}};
  const std::string good = "the good old target";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kw_test::Write_File_Text(Target(), good);
    HTTPDownloadClass::Download_File(Target(), peer.Url(c.query), 1, false, nullptr, 0);
    const DownloadStatus status = Finish_Download();
    EXPECT_FALSE(status.Complete);
    EXPECT_EQ(Target_Bytes(), good);
    EXPECT_FALSE(fs::exists(Target() + HTTPDownloadThreadClass::STAGED_SUFFIX));
  }
  HTTPDownloadClass::Download_File(Target(), peer.Url("size=" + size), 1, false, nullptr, 0);
  const DownloadStatus status = Finish_Download();
  EXPECT_TRUE(status.Complete);
  EXPECT_TRUE(Target_Bytes() == Download_Pattern(3 * MIB));
  EXPECT_FALSE(fs::exists(Target() + HTTPDownloadThreadClass::STAGED_SUFFIX));
}

// A join that fails (a part gone before it) leaves the old target as it was.
TEST_F(DownloadTest, AFailedJoinKeepsTheOldTarget) {
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const std::string good = "the good old target";
  kw_test::Write_File_Text(Target(), good);
  HTTPDownloadClass::Download_File(Target(), peer.Url("size=" + std::to_string(12 * MIB)), 4, true, nullptr, 0);
  ASSERT_TRUE(Wait_Download_Finished());
  // The join runs in the next status call; its third part cannot be read.
  ASSERT_TRUE(fs::remove(Part(2)));
  fs::create_directory(Part(2));
  const DownloadStatus status = Read_Download_Status();
  EXPECT_TRUE(status.Failed);
  EXPECT_EQ(Target_Bytes(), good);
  EXPECT_FALSE(fs::exists(Target() + HTTPDownloadThreadClass::STAGED_SUFFIX));
  fs::remove(Part(2));
}

TEST_F(DownloadTest, StalledPartResumesAloneAndTheJoinEqualsTheSource) {
  Http_Set_Default_Timeouts_For_Tests(0, 0, STALL_TIMEOUT_MS);
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const std::string url = peer.Url("size=" + std::to_string(12 * MIB) + "&stall_from=" + std::to_string(6 * MIB) +
                                   "&stall_after=" + std::to_string(MIB + 10));
  HTTPDownloadClass::Download_File(Target(), url, 0, true, nullptr, 0);
  DownloadStatus status = Finish_Download();
  EXPECT_TRUE(status.Timed_Out);
  EXPECT_FALSE(fs::exists(Target()));
  EXPECT_EQ(fs::file_size(Part(2)), MIB);
  const size_t first_run = Get_Ranges(peer.Log()).size();
  EXPECT_EQ(first_run, 4u);

  HTTPDownloadClass::Download_File(Target(), url, 0, true, nullptr, 0);
  status = Finish_Download();
  EXPECT_TRUE(status.Complete);
  EXPECT_FALSE(status.Failed);
  EXPECT_FALSE(status.Timed_Out);
  EXPECT_TRUE(Target_Bytes() == Download_Pattern(12 * MIB));
  for (int index = 0; index < 4; ++index) EXPECT_FALSE(fs::exists(Part(index))) << index;
  std::vector<std::string> gets;
  for (const std::string& line : peer.Log()) {
    if (line.rfind("GET ", 0) == 0) gets.push_back(line);
  }
  ASSERT_EQ(gets.size(), first_run + 1);
  EXPECT_EQ(gets.back(), "GET /dl/file bytes=7340032-9437183 206");
}

// What is already on disk decides where a transfer starts: a whole number of MiB
// within the range continues, anything else starts again, a complete file asks nothing.
TEST_F(DownloadTest, ExistingFileDecidesTheStart) {
  struct Case {
    const char* Name;
    std::string Existing;
    std::vector<std::string> Gets;
  };
  const uint32_t size = 5 * MIB;
  const std::vector<Case> cases = {
      {"not a whole MiB", std::string(3 * MIB + 10, 'x'), {"- 200"}},
      {"complete", Download_Pattern(size), {}},
      {"longer than the file", std::string(6 * MIB, 'x'), {"- 200"}},
      {"two whole MiB", Download_Pattern(2 * MIB), {"bytes=2097152-5242879 206"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    ScriptedDownloadPeer peer;
    ASSERT_TRUE(peer.Start());
    kw_test::Write_File_Text(Target(), test.Existing);
    HTTPDownloadClass::Download_File(Target(), peer.Url("size=" + std::to_string(size)), 1, true, nullptr, 0);
    EXPECT_TRUE(Finish_Download().Complete);
    EXPECT_TRUE(Target_Bytes() == Download_Pattern(size));
    EXPECT_EQ(Get_Ranges(peer.Log()), test.Gets);
  }
}

// ---------------------------------------------------------------------------------
// Replies that end cleanly before the range asked or the size given: the rest is asked
// for again; a download completes only with the whole file, and otherwise ends failed
// or timed out with the old target as it was.

TEST_F(DownloadTest, ShortRepliesNeverCompleteAPart) {
  struct Case {
    const char* Name;
    std::string Query;
    uint32_t Parts;
    bool Resume;
    uint32_t Existing;  // bytes of the source on disk before (0: an old target of other bytes)
    bool Completes;
    bool Timed_Out;
    std::string Message;
    std::vector<std::string> Gets;
  };
  const std::string old_target = "the good old target";
  const std::vector<Case> cases = {
      {"ranges capped at 1 MiB", "size=" + std::to_string(4 * MIB) + "&range_cap=" + std::to_string(MIB), 2, false, 0,
       true, false, "", {"- 200", "bytes=2097152-4194303 206", "bytes=3145728-4194303 206"}},
      {"resumed with HEAD refused", "size=" + std::to_string(3 * MIB) + "&head_status=405", 1, true, MIB, true, false,
       "", {"bytes=1048576-2097151 206", "bytes=2097152-3145727 206"}},
      {"200 short of HEAD's length", "size=" + std::to_string(2 * MIB) + "&head_length=" + std::to_string(3 * MIB), 1,
       false, 0, false, false, "HTTPDownloadThreadClass: Got bad range data in request response\n",
       {"- 200", "bytes=2097152-3145727 206"}},
      {"206 ending before the end asked", "size=" + std::to_string(4 * MIB) + "&short_by=1000", 2, false, 0, false,
       true, "HTTPDownloadThreadClass: Failed to read data from file download server, error code 12030\n",
       {"- 200", "bytes=2097152-4194303 206", "bytes=4193304-4194303 206"}},
      // A reply that gives the file a size other than its HEAD's: a single transfer takes
      // the whole 200; parts cut from the HEAD's size are not the file's parts.
      {"200 longer than HEAD's length", "size=" + std::to_string(2 * MIB) + "&head_length=" + std::to_string(MIB), 1,
       false, 0, true, false, "", {"- 200"}},
      {"four parts of a file longer than HEAD's length",
       "size=" + std::to_string(13 * MIB) + "&head_length=" + std::to_string(12 * MIB), 0, false, 0, false, false,
       "HTTPDownloadThreadClass: File size changed. TotalBytes = 12582912, reply total = 13631488\n",
       {"- 200", "bytes=3145728-6291455 206", "bytes=6291456-9437183 206", "bytes=9437184-12582911 206"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    ScriptedDownloadPeer peer;
    ASSERT_TRUE(peer.Start());
    const uint32_t size = uint32_t(std::stoul(test.Query.substr(5)));
    const std::string before = test.Existing != 0 ? Download_Pattern(test.Existing) : old_target;
    kw_test::Write_File_Text(Target(), before);
    HTTPDownloadClass::Download_File(Target(), peer.Url(test.Query), test.Parts, test.Resume, nullptr, 0);
    const DownloadStatus status = Finish_Download();
    EXPECT_EQ(Get_Ranges(peer.Log()), test.Gets);
    EXPECT_EQ(status.Message, test.Message);
    EXPECT_EQ(status.Complete, test.Completes);
    EXPECT_FALSE(status.Failed);
    EXPECT_EQ(status.Timed_Out, test.Timed_Out);
    if (test.Completes) {
      EXPECT_EQ(status.Bytes, size);
      EXPECT_TRUE(Target_Bytes() == Download_Pattern(size));
    } else {
      EXPECT_EQ(Target_Bytes(), before);
    }
    EXPECT_FALSE(fs::exists(Target() + HTTPDownloadThreadClass::STAGED_SUFFIX));
    HTTPDownloadClass::Wait_For_Threads();
    for (int index = 0; index < 4; ++index) fs::remove(Part(index));
  }
}

// A part file that is not its range's length when the parts are joined (changed on
// disk after its transfer) fails the join; the old target stays.
TEST_F(DownloadTest, AJoinTakesAPartOnlyAtItsRangesLength) {
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const std::string good = "the good old target";
  kw_test::Write_File_Text(Target(), good);
  HTTPDownloadClass::Download_File(Target(), peer.Url("size=" + std::to_string(4 * MIB)), 2, true, nullptr, 0);
  ASSERT_TRUE(Wait_Download_Finished());
  fs::resize_file(Part(1), 2 * MIB - 1);
  const DownloadStatus status = Read_Download_Status();
  EXPECT_TRUE(status.Failed);
  EXPECT_EQ(Target_Bytes(), good);
  EXPECT_FALSE(fs::exists(Target() + HTTPDownloadThreadClass::STAGED_SUFFIX));
}

// ---------------------------------------------------------------------------------
// Slow links. The layer's bounds are scaled down: a call total of 2 s, a receive silence
// of 1 s (2 s under the sanitizers); the peer sends 10 times a second, so a link of
// 256 KiB/s brings a MiB in 4 s, twice the call total, and never falls silent.

constexpr int32_t SLOW_LINK_SILENCE_MS = 1000 * test_wait::SLOWDOWN;
constexpr int32_t SLOW_LINK_CALL_TOTAL_MS = 2000;

// Each case: its first attempt's outcome, then (when it timed out) a resumed attempt
// that must complete. A transfer that keeps receiving completes in one attempt however
// long it takes; a silent server ends at the silence bound, a trickle below the rate
// floor by the floor, each timed out with the file resumable.
TEST_F(DownloadTest, SlowLinksCompleteAndSilentOrTricklingServersTimeOut) {
  struct Case {
    const char* Name;
    uint32_t Size;
    uint32_t Rate;         // bytes a second on each connection
    uint32_t Parts;        // Download_File's count
    bool Resume;
    uint32_t Existing;     // bytes of the source on disk before (resumed from there)
    uint32_t Stall_After;  // the body from 0 falls silent after this many bytes (0: never)
    uint64_t Floor_Bytes;  // a rate floor over 2 s (0: the default)
    bool Completes;        // in the first attempt
    uint64_t Cut_To;       // the target's size after a timed-out attempt
    std::vector<std::string> Gets;  // of the first attempt
  };
  const std::vector<Case> cases = {
      {"one part", 2 * MIB, 256 * 1024, 1, true, 0, 0, 0, true, 0, {"- 200"}},
      {"four parts sharing the rate", 2 * MIB, 64 * 1024, 4, false, 0, 0, 0, true, 0,
       {"- 200", "bytes=1048576-1572863 206", "bytes=1572864-2097151 206", "bytes=524288-1048575 206"}},
      {"resumed from 1 MiB", 2 * MIB, 256 * 1024, 1, true, MIB, 0, 0, true, 0, {"bytes=1048576-2097151 206"}},
      {"silent mid-MiB", 2 * MIB, 256 * 1024, 1, true, 0, MIB + MIB / 2, 0, false, MIB, {"- 200"}},
      {"trickle below the floor", 2 * MIB, 8 * 1024, 1, true, 0, 0, 64 * 1024, false, 0, {"- 200"}},
  };
  Http_Set_Default_Timeouts_For_Tests(0, 0, SLOW_LINK_SILENCE_MS);
  Http_Set_Default_Call_Total_For_Tests(SLOW_LINK_CALL_TOTAL_MS);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    HTTPDownloadThreadClass::Set_Rate_Floor_For_Tests(test.Floor_Bytes != 0 ? 2000 : 0, test.Floor_Bytes);
    ScriptedDownloadPeer peer;
    ASSERT_TRUE(peer.Start());
    fs::remove(Target());
    if (test.Existing != 0) kw_test::Write_File_Text(Target(), Download_Pattern(test.Existing));
    std::string query = "size=" + std::to_string(test.Size) + "&rate=" + std::to_string(test.Rate);
    if (test.Stall_After != 0) query += "&stall_from=0&stall_after=" + std::to_string(test.Stall_After);
    const std::string url = peer.Url(query);
    HTTPDownloadClass::Download_File(Target(), url, test.Parts, test.Resume, nullptr, 0);
    if (test.Parts == 1 && test.Existing == 0) {
      // Progress shows within the first MiB: bytes received and then the speed move.
      const std::shared_ptr<HTTPDownloadThreadClass> slot = HTTPDownloadClass::Get_Slot(0);
      ASSERT_NE(slot, nullptr);
      uint64_t first = 0;
      ASSERT_TRUE(kw_test::Wait_Until([&] { return (first = slot->Get_Bytes_Received()) > 0; }));
      EXPECT_LT(first, MIB);
      uint64_t later = 0;
      ASSERT_TRUE(kw_test::Wait_Until([&] { return (later = slot->Get_Bytes_Received()) > first; }));
      if (test.Rate >= 256 * 1024) {
        EXPECT_LT(later, MIB);
        uint64_t at_speed = 0;
        ASSERT_TRUE(kw_test::Wait_Until([&] {
          at_speed = slot->Get_Bytes_Received();
          return HTTPDownloadClass::Get_KBytes_Per_Second() > 0;
        }));
        EXPECT_LT(at_speed, MIB);
      }
    }
    DownloadStatus status = Finish_Download();
    EXPECT_EQ(Get_Ranges(peer.Log()), test.Gets);
    if (test.Completes) {
      EXPECT_TRUE(status.Complete) << status.Message;
      EXPECT_FALSE(status.Timed_Out);
      EXPECT_FALSE(status.Failed);
      EXPECT_EQ(status.Message, "");
      EXPECT_TRUE(Target_Bytes() == Download_Pattern(test.Size));
      continue;
    }
    EXPECT_FALSE(status.Complete);
    EXPECT_TRUE(status.Timed_Out);
    EXPECT_EQ(status.Message,
              "HTTPDownloadThreadClass: Failed to read data from file download server, error code 12002\n");
    if (test.Cut_To != 0) {
      EXPECT_EQ(fs::file_size(Target()), test.Cut_To);
    } else {
      // Written as it came: more than nothing, less than a MiB, so not resumable.
      EXPECT_GT(fs::file_size(Target()), 0u);
      EXPECT_LT(fs::file_size(Target()), MIB);
    }
    EXPECT_TRUE(Target_Bytes() == Download_Pattern(uint32_t(fs::file_size(Target()))));
    // Resumed from the cut at full speed, it completes.
    HTTPDownloadThreadClass::Set_Rate_Floor_For_Tests(0, 0);
    ScriptedDownloadPeer fast;
    ASSERT_TRUE(fast.Start());
    HTTPDownloadClass::Download_File(Target(), fast.Url("size=" + std::to_string(test.Size)), 1, true, nullptr, 0);
    status = Finish_Download();
    EXPECT_TRUE(status.Complete) << status.Message;
    EXPECT_TRUE(Target_Bytes() == Download_Pattern(test.Size));
    const std::string from = test.Cut_To != 0 ? Range_Line(test.Cut_To, test.Size - 1) : "- 200";
    EXPECT_EQ(Get_Ranges(fast.Log()), std::vector<std::string>{from});
  }
}

// ---------------------------------------------------------------------------------
// Stopping.

TEST_F(DownloadTest, AbortDuringStalledReadEndsTheThreadAtOnce) {
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  HTTPDownloadClass::Download_File(
      Target(), peer.Url("size=" + std::to_string(3 * MIB) + "&stall_from=0&stall_after=" + std::to_string(MIB + 10)),
      1, true, nullptr, 0);
  const std::shared_ptr<HTTPDownloadThreadClass> slot = HTTPDownloadClass::Get_Slot(0);
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(kw_test::Wait_Until([&] { return slot->Get_Bytes_Received() >= MIB && slot->Is_In_Blocking_Call(); }));
  // The abort returns well inside the stall time-out (tolerance 2 s, twice that under
  // the sanitizers); the thread then ends by the abort, not by the time-out.
  const auto start = std::chrono::steady_clock::now();
  HTTPDownloadClass::Abort_All();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000 * test_wait::SLOWDOWN));
  EXPECT_TRUE(test_wait::Until([] { return HTTPDownloadClass::Are_All_Finished(); }, test_wait::THREAD_EVENT));
  EXPECT_TRUE(slot->Is_Stop_Requested());
  EXPECT_FALSE(slot->Is_In_Progress());
  EXPECT_FALSE(slot->Has_Timed_Out());
  ASSERT_TRUE(fs::exists(Target()));
  EXPECT_GE(fs::file_size(Target()), MIB);
}

// An abort that comes between two calls (here in the pause between size attempts) is
// kept: the transfer sends nothing more.
TEST_F(DownloadTest, AbortBetweenCallsIsNotLost) {
  HTTPDownloadThreadClass::Set_Size_Attempt_Pause_For_Tests(600000);
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  HTTPDownloadClass::Download_File(Target(), peer.Url("size=100&head_status=500"), 1, true, nullptr, 0);
  ASSERT_TRUE(kw_test::Wait_Until([&] { return Count_Heads(peer.Log()) == 1; }));
  HTTPDownloadClass::Abort_All();
  ASSERT_TRUE(Wait_Download_Finished());
  const DownloadStatus status = Read_Download_Status();
  EXPECT_TRUE(status.Stop);
  EXPECT_EQ(status.Message, "");
  EXPECT_EQ(peer.Log().size(), 1u);
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(DownloadTest, KillThreadCancelsTheCallAndWaits) {
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  HTTPDownloadThreadClass transfer;
  transfer.Set_Request(Target(), peer.Url("size=" + std::to_string(3 * MIB) + "&stall_from=0&stall_after=10"), true,
                       nullptr, 0, 0, 0);
  ASSERT_NE(transfer.Start(), 0);
  ASSERT_TRUE(kw_test::Wait_Until([&] { return Get_Ranges(peer.Log()).size() == 1 && transfer.Is_In_Blocking_Call(); }));
  transfer.Kill_Thread();
  EXPECT_TRUE(transfer.Has_Thread_Ended());
  EXPECT_FALSE(transfer.Is_In_Progress());
  EXPECT_FALSE(transfer.Is_Stop_Requested());
  EXPECT_FALSE(transfer.Has_Timed_Out());
  EXPECT_STREQ(transfer.Get_Message(), "");
  EXPECT_TRUE(fs::exists(Target()));
}

TEST_F(DownloadTest, HttpsDownloadTrustsOnlyTheNamedAuthority) {
  NginxDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  peer.Serve(3 * MIB);
  const std::string url = peer.Server.Https_Url("/files/src.bin");
  setenv(HTTP_TLS_CA_FILE_SETTING, peer.Server.Ca_File().c_str(), 1);
  HTTPDownloadClass::Download_File(Target(), url, 1, true, nullptr, 0);
  EXPECT_TRUE(Finish_Download().Complete);
  EXPECT_TRUE(Target_Bytes() == Download_Pattern(3 * MIB));
  setenv(HTTP_TLS_CA_FILE_SETTING, peer.Server.Other_Ca_File().c_str(), 1);
  HTTPDownloadClass::Download_File(Target(), url, 1, false, nullptr, 0);
  const DownloadStatus status = Finish_Download();
  unsetenv(HTTP_TLS_CA_FILE_SETTING);
  EXPECT_FALSE(status.Complete);
  EXPECT_EQ(status.Message, "HTTPDownloadThreadClass: Failed to send request to file download server, error code " +
                                std::to_string(ERROR_WINHTTP_SECURE_FAILURE) + "\n");
}

TEST_F(DownloadTest, SecondCallDuringStalledProbeIsDropped) {
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  std::atomic<bool> first_returned{false};
  std::thread first([&] {
    HTTPDownloadClass::Download_File(Target(), peer.Url("size=100&head_stall=1"), 0, true, nullptr, 0);
    first_returned = true;
  });
  ASSERT_TRUE(kw_test::Wait_Until([&] { return Count_Heads(peer.Log()) == 1; }));
  std::vector<uint8_t> buffer(100);
  HTTPDownloadClass::Download_File(Folder + "/second.bin", peer.Url("size=100", "/dl/second"), 1, true, nullptr, 0);
  // The second call came back while the first still waits for its probe.
  EXPECT_FALSE(first_returned);
  HTTPDownloadClass::Abort_All();
  first.join();
  HTTPDownloadClass::Wait_For_Threads();
  EXPECT_FALSE(fs::exists(Folder + "/second.bin"));
  for (const std::string& line : peer.Log()) EXPECT_EQ(line.find("/dl/second"), std::string::npos) << line;
}

// The size probe runs without the download lock: status calls and an abort from another
// thread answer at once, and the aborted start starts nothing.
TEST_F(DownloadTest, StatusAndAbortDuringStalledProbeAnswerAtOnce) {
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  std::atomic<bool> first_returned{false};
  std::thread first([&] {
    HTTPDownloadClass::Download_File(Target(), peer.Url("size=100&head_stall=1"), 0, true, nullptr, 0);
    first_returned = true;
  });
  ASSERT_TRUE(kw_test::Wait_Until([&] { return Count_Heads(peer.Log()) == 1; }));
  // Well inside the stall time-out that ends the probe.
  const auto bound = std::chrono::milliseconds(1000 * test_wait::SLOWDOWN);
  auto start = std::chrono::steady_clock::now();
  uint64_t received = 0, total = 0;
  bool complete = false, failed = false, stop = false, timed_out = false;
  const char* message = nullptr;
  HTTPDownloadClass::Get_Status(received, total, complete, failed, message, stop, timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
  EXPECT_FALSE(first_returned);
  start = std::chrono::steady_clock::now();
  HTTPDownloadClass::Abort_All();
  first.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
  HTTPDownloadClass::Wait_For_Threads();
  EXPECT_FALSE(fs::exists(Target()));
  for (const std::string& line : peer.Log()) EXPECT_EQ(line.rfind("GET ", 0), std::string::npos) << line;
}

// Monotonic nanoseconds, as text.
std::string Monotonic_Stamp() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
}

// Runs as the child of ExitDuringStalledProbeIsPrompt: starts a download whose size
// probe stalls, then exits the program from under it. It stamps the time it calls exit
// (<marker>) and the time the download's exit steps are over (<marker>.done, from an
// exit handler registered before the download's objects exist, so it runs after them).
TEST(DownloadExitHelper, ExitWhileTheProbeStalls) {
  const char* url = getenv("KW_DOWNLOAD_EXIT_URL");
  const char* marker = getenv("KW_DOWNLOAD_EXIT_MARKER");
  const char* log = getenv("KW_DOWNLOAD_EXIT_LOG");
  if (url == nullptr || marker == nullptr || log == nullptr) GTEST_SKIP() << "runs only as a child";
  std::atexit([] {
    kw_test::Write_File_Text(std::string(getenv("KW_DOWNLOAD_EXIT_MARKER")) + ".done", Monotonic_Stamp());
  });
  const std::string target = std::string(marker) + ".bin";
  std::thread([url, target] { HTTPDownloadClass::Download_File(target, url, 0, true, nullptr, 0); }).detach();
  ASSERT_TRUE(kw_test::Wait_Until([&] { return Count_Heads(Download_Log_Lines(log)) == 1; }));
  kw_test::Write_File_Text(std::string(marker) + ".tmp", Monotonic_Stamp());
  fs::rename(std::string(marker) + ".tmp", marker);
  std::exit(0);
}

TEST_F(DownloadTest, ExitDuringStalledProbeIsPrompt) {
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  const std::string marker = Folder + "/exiting";
  const pid_t pid = Spawn_Test_Child("DownloadExitHelper.ExitWhileTheProbeStalls",
                                     {"KW_DOWNLOAD_EXIT_URL=" + peer.Url("size=100&head_stall=1"),
                                      "KW_DOWNLOAD_EXIT_MARKER=" + marker,
                                      "KW_DOWNLOAD_EXIT_LOG=" + peer.Folder + "/record/download.log"});
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_TRUE(test_wait::Until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, test_wait::PROCESS_EVENT));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string exiting = kw_test::Read_File_Text(marker);
  const std::string done = kw_test::Read_File_Text(marker + ".done");
  ASSERT_FALSE(exiting.empty());
  ASSERT_FALSE(done.empty());
  // Tolerance: 5 s (twice that under the sanitizers, room for a loaded machine) from
  // exit to the end of the download's exit steps; the stalled probe alone would hold
  // them for its 30 s.
  EXPECT_LT(std::stoll(done) - std::stoll(exiting), 5000000000LL * test_wait::SLOWDOWN);
}

}  // namespace

namespace {

using kw_test::ScriptedHttpPeer;

// A file server inside the test: HEAD gives the size, GET the bytes (a range when asked).
ScriptedHttpPeer::Reply Serve_Pattern(const ScriptedHttpPeer::Request& request, uint32_t size) {
  const std::string head_only = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  if (request.Line().rfind("HEAD ", 0) == 0) return {head_only};
  const size_t range = request.Head.find("\r\nRange: bytes=");
  if (range == std::string::npos) return {head_only + Download_Pattern(size)};
  const uint64_t first = std::strtoull(request.Head.c_str() + range + 15, nullptr, 10);
  const uint64_t last = std::min<uint64_t>(
      std::strtoull(request.Head.c_str() + request.Head.find('-', range + 15) + 1, nullptr, 10), size - 1);
  const std::string bytes = Download_Pattern(uint32_t(last - first + 1), first);
  return {"HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(bytes.size()) +
          "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
          std::to_string(size) + "\r\n\r\n" + bytes};
}

TEST_F(DownloadTest, AUrlNamingAnIpv6AddressDownloadsFromTheIpv6Loopback) {
  const uint32_t size = 12 * MIB + 5;
  ScriptedHttpPeer peer;
  if (!peer.Start(AF_INET6, [&](const ScriptedHttpPeer::Request& request) { return Serve_Pattern(request, size); })) {
    GTEST_SKIP() << "this machine has no IPv6 loopback address (::1): the IPv6 url test cannot run";
  }
  HTTPDownloadClass::Download_File(Target(), "http://[::1]:" + std::to_string(peer.Port) + "/file.bin", 0, true,
                                   nullptr, 0);
  const DownloadStatus status = Finish_Download();
  EXPECT_TRUE(status.Complete) << status.Message;
  EXPECT_EQ(status.Total, size);
  EXPECT_TRUE(Target_Bytes() == Download_Pattern(size));
  // The probe's HEAD and one per part, each part but the first with its range.
  const auto requests = peer.Requests();
  EXPECT_EQ(requests.size(), 9u);
  size_t ranges = 0;
  for (const auto& request : requests) ranges += request.Head.find("\r\nRange: ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(ranges, 3u);
}

// A body that stops short within the first read and goes silent: the read ends by the
// receive bound, so the transfer reports the time-out (not a dropped connection).
TEST_F(DownloadTest, ABodyThatStopsShortInTheFirstReadEndsWithTheTimeOut) {
  Http_Set_Default_Timeouts_For_Tests(0, 0, STALL_TIMEOUT_MS);
  ScriptedDownloadPeer peer;
  ASSERT_TRUE(peer.Start());
  HTTPDownloadClass::Download_File(Target(), peer.Url("size=" + std::to_string(3 * MIB) + "&stall_from=0&stall_after=1000"),
                                   1, true, nullptr, 0);
  const DownloadStatus status = Finish_Download();
  EXPECT_TRUE(status.Timed_Out);
  EXPECT_FALSE(status.Complete);
  EXPECT_EQ(status.Message, "HTTPDownloadThreadClass: Failed to read data from file download server, error code 12002\n");
}

}  // namespace
