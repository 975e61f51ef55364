#include "KWFile/FileChangeWatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_set>

#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/TestDeadlines.h"

namespace {

using Clock = std::chrono::steady_clock;

class FileChangeWatcherTest : public file_test::ScratchFolderTest {
 protected:
  // Collects changes until the name shows up or the wait runs out.
  static bool Wait_For(FileChangeWatcherThread& watcher, const std::string& name,
                       std::unordered_set<KW_string>& seen) {
    return test_wait::Until(
        [&] {
          watcher.Take_Changes(seen);
          return seen.count(name) != 0;
        },
        test_wait::THREAD_EVENT, std::chrono::milliseconds(20));
  }

  // The thread sets its watches up after it starts: writes a probe file in the watched
  // folder until the watcher reports it. The whole tree present at the start is watched
  // by then.
  static bool Wait_Until_Watching(FileChangeWatcherThread& watcher) {
    std::unordered_set<KW_string> seen;
    return test_wait::Until(
        [&] {
          file_test::Write_File_Text("watched/probe.txt", "p");
          watcher.Take_Changes(seen);
          return seen.count("watched\\probe.txt") != 0;
        },
        test_wait::THREAD_EVENT, std::chrono::milliseconds(20));
  }
};

TEST_F(FileChangeWatcherTest, SubtreeWatchSeesWritesInFoldersCreatedLater) {
  std::filesystem::create_directories("watched/old");
  FileChangeWatcherThread watcher("watched\\", true);
  ASSERT_NE(watcher.Start(), 0);
  ASSERT_TRUE(Wait_Until_Watching(watcher));

  std::unordered_set<KW_string> seen;
  file_test::Write_File_Text("watched/top.txt", "1");
  EXPECT_TRUE(Wait_For(watcher, "watched\\top.txt", seen));
  file_test::Write_File_Text("watched/old/a.txt", "2");
  EXPECT_TRUE(Wait_For(watcher, "watched\\old\\a.txt", seen));
  std::filesystem::create_directories("watched/new/deeper");
  file_test::Write_File_Text("watched/new/deeper/b.txt", "3");
  EXPECT_TRUE(Wait_For(watcher, "watched\\new\\deeper\\b.txt", seen));
  // "new" was watched before "deeper" could be: a write there is seen too.
  file_test::Write_File_Text("watched/new/c.txt", "4");
  EXPECT_TRUE(Wait_For(watcher, "watched\\new\\c.txt", seen));

  // Taken names are gone from the watcher; each name is kept once.
  std::unordered_set<KW_string> again;
  watcher.Take_Changes(again);
  EXPECT_EQ(again.count("watched\\top.txt"), 0u);

  // Woken, not timed out: the thread's poll would wait 30 s. The bound leaves a loaded
  // machine 20 s to end the woken thread.
  const auto start = Clock::now();
  watcher.Stop(30);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(watcher.Is_Running());
}

TEST_F(FileChangeWatcherTest, TakeGivesUpWhileAnotherThreadHoldsTheChanges) {
  std::filesystem::create_directories("held");
  FileChangeWatcherThread watcher("held\\", false, 50);
  ASSERT_NE(watcher.Start(), 0);
  std::unordered_set<KW_string> seen;
  // The watch is set up once a write shows.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (seen.count("held\\probe.txt") == 0 && Clock::now() < deadline) {
    file_test::Write_File_Text("held/probe.txt", "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    watcher.Take_Changes(seen);
  }
  ASSERT_EQ(seen.count("held\\probe.txt"), 1u);

  std::atomic<int> holder_state{0};  // 1 holding, 2 asked to let go
  std::thread holder([&] {
    ASSERT_TRUE(watcher.Lock_Changes());
    holder_state = 1;
    while (holder_state.load() != 2) std::this_thread::yield();
    watcher.Unlock_Changes();
  });
  while (holder_state.load() != 1) std::this_thread::yield();
  std::unordered_set<KW_string> taken;
  const auto start = Clock::now();
  watcher.Take_Changes(taken);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(taken.empty());
  // The failed take did not unlock the holder's lock.
  EXPECT_FALSE(watcher.Lock_Changes());
  holder_state = 2;
  holder.join();
  // The lock works again.
  file_test::Write_File_Text("held/late.txt", "1");
  EXPECT_TRUE(Wait_For(watcher, "held\\late.txt", taken));
  watcher.Stop(30);
}

TEST_F(FileChangeWatcherTest, FolderWatchIgnoresSubfolders) {
  std::filesystem::create_directories("watched/sub");
  FileChangeWatcherThread watcher("watched\\", false);
  ASSERT_NE(watcher.Start(), 0);
  ASSERT_TRUE(Wait_Until_Watching(watcher));
  file_test::Write_File_Text("watched/sub/hidden.txt", "x");
  file_test::Write_File_Text("watched/seen.txt", "y");
  std::unordered_set<KW_string> seen;
  EXPECT_TRUE(Wait_For(watcher, "watched\\seen.txt", seen));
  EXPECT_EQ(seen.count("watched\\sub\\hidden.txt"), 0u);
  watcher.Stop(30);
}

TEST_F(FileChangeWatcherTest, MissingFolderEndsTheThreadAndStopStillWorks) {
  FileChangeWatcherThread watcher("no-such-folder\\", true);
  ASSERT_NE(watcher.Start(), 0);
  watcher.Stop(30);
  std::unordered_set<KW_string> seen;
  watcher.Take_Changes(seen);
  EXPECT_TRUE(seen.empty());
}

TEST_F(FileChangeWatcherTest, LongNamesAreNotReported) {
  // The limit counts UTF-16 bytes: 1022 units (2044 bytes) pass, 1023 (2046) do not.
  EXPECT_TRUE(FileChangeWatcherThread::Is_Reportable_Name(std::string(1022, 'a')));
  EXPECT_FALSE(FileChangeWatcherThread::Is_Reportable_Name(std::string(1023, 'a')));
  // A two-byte UTF-8 character is one UTF-16 unit.
  std::string accented;
  for (int i = 0; i < 1022; ++i) accented += "\xC3\xA9";
  EXPECT_TRUE(FileChangeWatcherThread::Is_Reportable_Name(accented));
}

}  // namespace
