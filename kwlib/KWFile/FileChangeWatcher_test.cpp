#include "KWFile/FileChangeWatcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/Notice.h"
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

  // Writes the file once and waits until it is reported: every event before it has
  // been handled then. Empties the watcher's changes.
  static bool Sync(FileChangeWatcherThread& watcher, const std::string& path) {
    file_test::Write_File_Text(path, "s");
    std::unordered_set<KW_string> seen;
    std::string name = path;
    for (char& c : name)
      if (c == '/') c = '\\';
    const bool reported = Wait_For(watcher, name, seen);
    watcher.Take_Changes(seen);
    return reported;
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

  // Woken, not timed out: the thread's poll would wait 30 s, six times the 5 s this Stop
  // gives the woken thread to end (ample on a loaded machine). A thread still running
  // when Stop gives up keeps its handle and is not finished.
  watcher.Stop(5);
  EXPECT_FALSE(watcher.Is_Thread_Running());
  EXPECT_TRUE(watcher.Is_Finished());
  EXPECT_FALSE(watcher.Is_Running());
}

// Files and folders whose names on disk hold '\' are not reported: as "\"-separated
// names they would read as paths elsewhere, outside the watched folder too. Those
// present at the start and those made later alike; ordinary names with dots are.
TEST_F(FileChangeWatcherTest, NamesHoldingBackslashesAreNotReported) {
  std::filesystem::create_directories("watched/sub");
  std::filesystem::create_directories("watched/old\\..\\..\\up");
  file_test::Write_File_Text("watched/old\\..\\..\\up/present.txt", "p");
  FileChangeWatcherThread watcher("watched\\", true);
  ASSERT_NE(watcher.Start(), 0);
  ASSERT_TRUE(Wait_Until_Watching(watcher));
  std::unordered_set<KW_string> seen;
  watcher.Take_Changes(seen);
  seen.clear();
  file_test::Write_File_Text("watched/..\\..\\outside.txt", "o");
  file_test::Write_File_Text("watched/sub/..\\..\\..\\beside.txt", "b");
  std::filesystem::create_directories("watched/new\\..\\..\\made");
  file_test::Write_File_Text("watched/new\\..\\..\\made/inside.txt", "i");
  file_test::Write_File_Text("watched/old\\..\\..\\up/present.txt", "q");
  file_test::Write_File_Text("watched/x..txt", "x");
  // Written last in the watched folder: every event before it has been handled once it
  // is reported.
  EXPECT_TRUE(Wait_For(watcher, "watched\\x..txt", seen));
  watcher.Take_Changes(seen);
  seen.erase("watched\\probe.txt");  // a late event of the start's probe writes
  EXPECT_EQ(seen, (std::unordered_set<KW_string>{"watched\\x..txt"}));
  watcher.Stop(30);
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

// Counts the platform notices that contain a text while it lives.
class NoticeCounter {
 public:
  explicit NoticeCounter(const char* text) {
    Text = text;
    Count.store(0);
    Previous = Set_Platform_Notice_Hook(&Hook);
  }
  ~NoticeCounter() { Set_Platform_Notice_Hook(Previous); }
  int Get() const { return Count.load(); }

 private:
  static void Hook(const char* text) {
    if (std::string(text).find(Text) != std::string::npos) Count.fetch_add(1);
  }
  static inline const char* Text = "";
  static inline std::atomic<int> Count{0};
  PlatformNoticeHook Previous = nullptr;
};

// What a step hook sees and how it holds the watcher thread.
struct HeldStep {
  FileChangeWatcherThread::Step Step_To_Hold;
  std::string Name_To_Hold;  // the relative name whose step is held
  std::atomic<int> Held{0};
  std::atomic<int> Folders_After_Hold{0};
  std::atomic<bool> Release{false};

  static void Hook(void* context, FileChangeWatcherThread::Step step, const KW_string& name) {
    auto& self = *static_cast<HeldStep*>(context);
    if (step == FileChangeWatcherThread::Step::FOLDER_WATCHED && self.Held.load() != 0)
      self.Folders_After_Hold.fetch_add(1);
    if (step != self.Step_To_Hold || name != self.Name_To_Hold) return;
    self.Held.fetch_add(1);
    // Held until the test lets go, whatever the watcher is asked meanwhile (a test that
    // failed before letting go frees it at the deadline).
    test_wait::Until([&self] { return self.Release.load(); }, test_wait::PROCESS_EVENT);
  }
};

// The process's eventfd descriptors (the watcher's wake among them).
std::unordered_set<std::string> Open_Eventfds() {
  std::unordered_set<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), link_error);
    if (!link_error && target.string() == "anon_inode:[eventfd]") found.insert(entry.path().filename().string());
  }
  return found;
}

// A walk of a tree moved into the watch that takes longer than the destructor's stop
// time-out: the destructor reports the thread and waits on; nothing the thread uses is
// freed before it ends (its wake descriptor stays open while it is held past the
// report), and once let go the walk sees the stop and lists no further folder (the
// moved tree holds 20).
TEST_F(FileChangeWatcherTest, DestroyingWaitsForAWalkHeldPastTheStopTimeOut) {
  std::filesystem::create_directories("watched");
  for (int i = 0; i < 20; ++i) {
    const std::string folder = "big/f" + std::to_string(i);
    std::filesystem::create_directories(folder);
    file_test::Write_File_Text(folder + "/file.txt", "x");
  }
  HeldStep held{FileChangeWatcherThread::Step::FOLDER_WATCHED, "big\\"};
  auto watcher = std::make_unique<FileChangeWatcherThread>("watched\\", true);
  watcher->Set_Step_Hook(&HeldStep::Hook, &held);
  ASSERT_NE(watcher->Start(), 0);
  ASSERT_TRUE(Wait_Until_Watching(*watcher));
  std::filesystem::rename("big", "watched/big");
  ASSERT_TRUE(test_wait::Until([&] { return held.Held.load() == 1; }, test_wait::THREAD_EVENT));

  NoticeCounter timed_out("failed to exit within");
  const std::unordered_set<std::string> eventfds = Open_Eventfds();
  ASSERT_FALSE(eventfds.empty());
  std::atomic<bool> destroyed{false};
  std::thread owner([&] {
    watcher.reset();
    destroyed.store(true);
  });
  // The destructor's bounded stop runs out while the walk is held.
  const bool reported = test_wait::Until(
      [&] { return timed_out.Get() == 1; },
      std::chrono::seconds(FILE_CHANGE_WATCHER_STOP_SECONDS) + test_wait::THREAD_EVENT);
  EXPECT_TRUE(reported);
  // A destructor that went on past the report would close the wake the held thread
  // still polls: a short wait of the test's own for that, which must not happen.
  const bool closed_under_the_thread = test_wait::Until(
      [&] {
        const std::unordered_set<std::string> now = Open_Eventfds();
        for (const std::string& fd : eventfds)
          if (now.count(fd) == 0) return true;
        return false;
      },
      std::chrono::seconds(2), std::chrono::milliseconds(10));
  EXPECT_FALSE(closed_under_the_thread) << "the destructor closed the wake while its thread was held";
  EXPECT_FALSE(destroyed.load());
  held.Release.store(true);
  owner.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(held.Folders_After_Hold.load(), 0);
}

// A Start after any Stop watches again, whether that Stop ended the thread or timed out
// while a step held it (the thread let go and ended by itself, or a later Stop ended
// it): the new thread does not take the earlier stop's wake for its own.
struct RestartCase {
  const char* Name;
  bool Hold_Past_The_Stop;  // the first Stop times out while the thread is held
  bool Stop_Again;          // once let go, a second Stop ends the thread
};

TEST_F(FileChangeWatcherTest, AStartAfterAnyStopWatchesAgain) {
  const RestartCase cases[] = {
      {"stop that ended the thread", false, false},
      {"stop that timed out, thread ended by itself", true, false},
      {"stop that timed out, then a stop that ended it", true, true},
  };
  std::filesystem::create_directories("watched");
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.Name);
    HeldStep held{FileChangeWatcherThread::Step::CHANGE_RECORDING, "held.txt"};
    FileChangeWatcherThread watcher("watched\\", false);
    if (c.Hold_Past_The_Stop) watcher.Set_Step_Hook(&HeldStep::Hook, &held);
    ASSERT_NE(watcher.Start(), 0);
    ASSERT_TRUE(Wait_Until_Watching(watcher));
    if (c.Hold_Past_The_Stop) {
      file_test::Write_File_Text("watched/held.txt", "h");
      ASSERT_TRUE(test_wait::Until([&] { return held.Held.load() == 1; }, test_wait::THREAD_EVENT));
      NoticeCounter timed_out("failed to exit within");
      watcher.Stop(0);
      EXPECT_EQ(timed_out.Get(), 1);
      EXPECT_TRUE(watcher.Is_Thread_Running());
      held.Release.store(true);
      if (c.Stop_Again) watcher.Stop(30);
      ASSERT_TRUE(test_wait::Until([&] { return !watcher.Is_Thread_Running(); },
                                   test_wait::THREAD_EVENT));
    } else {
      watcher.Stop(30);
      ASSERT_FALSE(watcher.Is_Thread_Running());
    }
    ASSERT_NE(watcher.Start(), 0);
    EXPECT_TRUE(Wait_Until_Watching(watcher));
    EXPECT_TRUE(watcher.Is_Thread_Running());
    watcher.Stop(30);
    std::filesystem::remove("watched/held.txt");
  }
}

// The watcher thread waits for the change lock another thread holds (a wait of ten
// minutes here); a Stop ends that wait, and the thread, well within its own bound.
TEST_F(FileChangeWatcherTest, StopEndsTheWaitForTheChangeLock) {
  std::filesystem::create_directories("watched");
  HeldStep recording{FileChangeWatcherThread::Step::CHANGE_RECORDING, "late.txt"};
  FileChangeWatcherThread watcher("watched\\", true, 600000);
  watcher.Set_Step_Hook(&HeldStep::Hook, &recording);
  ASSERT_NE(watcher.Start(), 0);
  ASSERT_TRUE(Wait_Until_Watching(watcher));

  // Held just before it takes the lock, until the test holds the lock.
  file_test::Write_File_Text("watched/late.txt", "1");
  ASSERT_TRUE(
      test_wait::Until([&] { return recording.Held.load() >= 1; }, test_wait::THREAD_EVENT));
  ASSERT_TRUE(watcher.Lock_Changes());
  recording.Release.store(true);
  watcher.Stop(uint32_t(test_wait::THREAD_EVENT.count() / 1000));
  EXPECT_TRUE(watcher.Is_Finished());
  EXPECT_FALSE(watcher.Is_Thread_Running());
  watcher.Unlock_Changes();
  std::unordered_set<KW_string> seen;
  watcher.Take_Changes(seen);
  EXPECT_EQ(seen.count("watched\\late.txt"), 0u);
}

// Another process turns part of a new folder's path into a link to a folder outside
// the watch while the watcher thread is held (it waits for the change lock the test
// holds). Nothing outside is watched, listed or reported: once a marker written in the
// watched folder afterwards is reported, only the first write was besides.
struct LinkCase {
  const char* Name;
  // Runs while the thread is held; "outside/" holds secret.txt and deeper/more.txt.
  std::function<void()> Change;
  // Written after the thread is let go, outside the tree.
  std::vector<std::string> Outside_Writes;
};

TEST_F(FileChangeWatcherTest, ASubtreeWatchNeverFollowsALinkOutOfItsTree) {
  const LinkCase cases[] = {
      {"a new folder replaced by a link",
       [] {
         std::filesystem::create_directory("watched/d");
         std::filesystem::remove("watched/d");
         std::filesystem::create_directory_symlink("../outside", "watched/d");
       },
       {"outside/deeper/later.txt"}},
      {"a watched folder moved out and replaced by a link, with a folder made in it",
       [] {
         std::filesystem::create_directory("watched/w/e");
         std::filesystem::rename("watched/w", "outside/moved");
         std::filesystem::create_directory_symlink("../outside", "watched/w");
       },
       {"outside/moved/late.txt", "outside/e/later.txt", "outside/deeper/later.txt"}},
      {"a new folder inside a folder that became a link",
       [] {
         std::filesystem::create_directory("watched/w/deeper");
         std::filesystem::rename("watched/w", "outside/gone");
         std::filesystem::create_directory_symlink("../outside", "watched/w");
       },
       {"outside/deeper/later.txt", "outside/gone/deeper/late.txt"}},
  };
  for (const LinkCase& test_case : cases) {
    SCOPED_TRACE(test_case.Name);
    std::filesystem::remove_all("watched");
    std::filesystem::remove_all("outside");
    std::filesystem::create_directories("watched/w");
    std::filesystem::create_directories("outside/deeper");
    std::filesystem::create_directories("outside/e");
    file_test::Write_File_Text("outside/secret.txt", "s");
    file_test::Write_File_Text("outside/deeper/more.txt", "m");
    file_test::Write_File_Text("outside/e/inside.txt", "i");
    FileChangeWatcherThread watcher("watched\\", true, test_wait::THREAD_EVENT_MS);
    ASSERT_NE(watcher.Start(), 0);
    ASSERT_TRUE(Wait_Until_Watching(watcher));
    // The tree present at the start is watched once the probe shows; no event of the
    // set-up is left once the write in "w" is reported.
    ASSERT_TRUE(Sync(watcher, "watched/w/probe.txt"));
    std::unordered_set<KW_string> seen;

    ASSERT_TRUE(watcher.Lock_Changes());
    file_test::Write_File_Text("watched/first.txt", "1");
    test_case.Change();
    watcher.Unlock_Changes();
    for (const std::string& path : test_case.Outside_Writes) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      file_test::Write_File_Text(path, "o");
    }
    file_test::Write_File_Text("watched/marker.txt", "m");
    ASSERT_TRUE(Wait_For(watcher, "watched\\marker.txt", seen));
    // Late events of the set-up's own writes inside the tree are not what is looked at.
    seen.erase("watched\\w\\probe.txt");
    seen.erase("watched\\probe.txt");
    const std::unordered_set<KW_string> expected = {"watched\\first.txt", "watched\\marker.txt"};
    EXPECT_EQ(seen, expected);
    watcher.Stop(30);
  }
}

// Another process may move in a chain of folders as deep as it likes: the walk that
// watches it must neither overflow the thread's stack nor stop seeing the tree. Folders
// down to the depth limit are watched; the first one past it is reported, once.
TEST_F(FileChangeWatcherTest, ADeepChainMovedInLeavesTheWatcherWorking) {
  constexpr int DEPTH = 9000;
  std::filesystem::create_directories("watched");
  std::filesystem::create_directories("outside");
  int folder = open("outside", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (int i = 0; i < DEPTH; ++i) {
    ASSERT_EQ(mkdirat(folder, "a", 0755), 0) << i;
    const int next = openat(folder, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(folder);
    folder = next;
    ASSERT_GE(folder, 0) << i;
  }
  close(folder);
  struct Steps {
    std::atomic<int> Not_Watched{0};
    static void Hook(void* context, FileChangeWatcherThread::Step step, const KW_string&) {
      if (step == FileChangeWatcherThread::Step::FOLDER_NOT_WATCHED)
        static_cast<Steps*>(context)->Not_Watched.fetch_add(1);
    }
  } steps;
  NoticeCounter not_watched("not watched");
  FileChangeWatcherThread watcher("watched\\", true, test_wait::THREAD_EVENT_MS);
  watcher.Set_Step_Hook(&Steps::Hook, &steps);
  ASSERT_NE(watcher.Start(), 0);
  ASSERT_TRUE(Wait_Until_Watching(watcher));
  std::filesystem::rename("outside/a", "watched/a");
  EXPECT_TRUE(Sync(watcher, "watched/marker.txt"));
  EXPECT_EQ(steps.Not_Watched.load(), 1);
  EXPECT_EQ(not_watched.Get(), 1);

  // The deepest watched folder reports a write; the one below it does not.
  std::string deepest = "watched/";
  std::string deepest_name = "watched\\";
  for (uint32_t i = 0; i < FILE_CHANGE_WATCH_DEPTH_LIMIT; ++i) {
    deepest += "a/";
    deepest_name += "a\\";
  }
  file_test::Write_File_Text(deepest + "a/past.txt", "p");
  file_test::Write_File_Text(deepest + "last.txt", "l");
  std::unordered_set<KW_string> seen;
  // Events come in order: had the first write been seen, it would be reported by now.
  EXPECT_TRUE(Wait_For(watcher, deepest_name + "last.txt", seen));
  EXPECT_EQ(seen.count(deepest_name + "a\\past.txt"), 0u);
  EXPECT_EQ(steps.Not_Watched.load(), 1);
  watcher.Stop(30);
  EXPECT_EQ(std::system("rm -rf watched/a"), 0);
}

// Names written while the owner takes none stop at the set's limit; the ones past it
// are dropped and the loss is recorded until the next take, which clears it.
TEST_F(FileChangeWatcherTest, TheChangeSetStopsAtItsLimitAndRecordsTheLoss) {
  std::filesystem::create_directories("watched");
  FileChangeWatcherThread watcher("watched\\", false, test_wait::THREAD_EVENT_MS);
  ASSERT_NE(watcher.Start(), 0);
  ASSERT_TRUE(Wait_Until_Watching(watcher));
  ASSERT_TRUE(Sync(watcher, "watched/sync.txt"));
  bool lost = true;
  std::unordered_set<KW_string> taken;
  watcher.Take_Changes(taken, lost);
  EXPECT_FALSE(lost);

  // Two or three events a file: the system's queue (16,384 by default) holds them all.
  constexpr uint32_t FILES = FILE_CHANGE_SET_LIMIT + 16;
  for (uint32_t i = 0; i < FILES; ++i)
    file_test::Write_File_Text("watched/f" + std::to_string(i) + ".txt", "x");
  ASSERT_TRUE(test_wait::Until([&] { return watcher.Changes_Were_Lost(); },
                               test_wait::THREAD_EVENT));
  taken.clear();
  watcher.Take_Changes(taken, lost);
  EXPECT_TRUE(lost);
  EXPECT_EQ(taken.size(), size_t(FILE_CHANGE_SET_LIMIT));
  EXPECT_FALSE(watcher.Changes_Were_Lost());

  // The take made room: a later write is reported, with no loss.
  taken.clear();
  file_test::Write_File_Text("watched/after.txt", "a");
  EXPECT_TRUE(Wait_For(watcher, "watched\\after.txt", taken));
  EXPECT_FALSE(watcher.Changes_Were_Lost());
  watcher.Take_Changes(taken, lost);
  EXPECT_FALSE(lost);
  watcher.Stop(30);
}

// The system's event queue overflows while the watcher thread is held: the loss is
// recorded, and the subtree is walked again, so a folder made meanwhile is watched and
// a folder moved out meanwhile is not.
TEST_F(FileChangeWatcherTest, AnOverflowedEventQueueIsRecordedAndTheTreeWatchedAgain) {
  unsigned long queue_size = 0;
  if (FILE* limits = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(limits, "%lu", &queue_size) != 1) queue_size = 0;
    std::fclose(limits);
  }
  if (queue_size == 0 || queue_size > (1ul << 20))
    GTEST_SKIP() << "event queue size unknown or too large to fill";
  std::filesystem::create_directories("watched/w");
  std::filesystem::create_directories("outside");
  HeldStep held{FileChangeWatcherThread::Step::CHANGE_RECORDING, "first.txt"};
  FileChangeWatcherThread watcher("watched\\", true, test_wait::THREAD_EVENT_MS);
  watcher.Set_Step_Hook(&HeldStep::Hook, &held);
  ASSERT_NE(watcher.Start(), 0);
  ASSERT_TRUE(Wait_Until_Watching(watcher));
  ASSERT_TRUE(Sync(watcher, "watched/w/probe.txt"));

  file_test::Write_File_Text("watched/first.txt", "1");
  ASSERT_TRUE(test_wait::Until([&] { return held.Held.load() >= 1; }, test_wait::THREAD_EVENT));
  // Each write gives a change and a close that do not merge: the queue fills, then
  // overflows; what follows is not queued.
  for (unsigned long i = 0; i < queue_size / 2 + 16; ++i)
    file_test::Write_File_Text("watched/flood.txt", "f");
  std::filesystem::create_directory("watched/new");
  std::filesystem::rename("watched/w", "outside/w");
  EXPECT_FALSE(watcher.Changes_Were_Lost());
  held.Release.store(true);

  ASSERT_TRUE(test_wait::Until([&] { return watcher.Changes_Were_Lost(); },
                               test_wait::THREAD_EVENT));
  std::unordered_set<KW_string> seen;
  bool lost = false;
  watcher.Take_Changes(seen, lost);
  EXPECT_TRUE(lost);

  seen.clear();
  file_test::Write_File_Text("watched/new/late.txt", "n");
  file_test::Write_File_Text("outside/w/late.txt", "o");
  file_test::Write_File_Text("watched/marker.txt", "m");
  ASSERT_TRUE(Wait_For(watcher, "watched\\marker.txt", seen));
  EXPECT_EQ(seen.count("watched\\new\\late.txt"), 1u);
  EXPECT_EQ(seen.count("watched\\w\\late.txt"), 0u);
  watcher.Stop(30);
}

// A wide tree moved in: folders are watched up to the watch limit (lowered here), the
// first one past it is reported once, and the watcher goes on; folders that leave the
// tree give their watches back.
TEST_F(FileChangeWatcherTest, AWideTreeMovedInIsWatchedUpToTheWatchLimit) {
  constexpr uint32_t LIMIT = 8;  // the root, "big" and six of its folders
  constexpr int WIDTH = 12;
  std::filesystem::create_directories("watched");
  for (int i = 0; i < WIDTH; ++i)
    std::filesystem::create_directories("outside/big/f" + std::to_string(i));
  struct Steps {
    std::atomic<int> Not_Watched{0};
    static void Hook(void* context, FileChangeWatcherThread::Step step, const KW_string&) {
      if (step == FileChangeWatcherThread::Step::FOLDER_NOT_WATCHED)
        static_cast<Steps*>(context)->Not_Watched.fetch_add(1);
    }
  } steps;
  NoticeCounter not_watched("watch limit");
  FileChangeWatcherThread watcher("watched\\", true, test_wait::THREAD_EVENT_MS);
  watcher.Set_Step_Hook(&Steps::Hook, &steps);
  watcher.Set_Watch_Limit(LIMIT);
  ASSERT_NE(watcher.Start(), 0);
  ASSERT_TRUE(Wait_Until_Watching(watcher));
  std::filesystem::rename("outside/big", "watched/big");
  ASSERT_TRUE(Sync(watcher, "watched/marker.txt"));
  EXPECT_EQ(steps.Not_Watched.load(), 1);
  EXPECT_EQ(not_watched.Get(), 1);

  // Events come in order: a write in a watched folder is reported before the marker.
  for (int i = 0; i < WIDTH; ++i)
    file_test::Write_File_Text("watched/big/f" + std::to_string(i) + "/late.txt", "l");
  file_test::Write_File_Text("watched/marker.txt", "m");
  std::unordered_set<KW_string> seen;
  ASSERT_TRUE(Wait_For(watcher, "watched\\marker.txt", seen));
  int reported = 0;
  for (int i = 0; i < WIDTH; ++i)
    reported += int(seen.count("watched\\big\\f" + std::to_string(i) + "\\late.txt"));
  EXPECT_EQ(reported, int(LIMIT) - 2);

  // Moved out, the tree's watches are given back: a new folder is watched again.
  std::filesystem::rename("watched/big", "outside/big");
  std::filesystem::create_directories("watched/next");
  file_test::Write_File_Text("watched/next/seen.txt", "s");
  EXPECT_TRUE(Wait_For(watcher, "watched\\next\\seen.txt", seen));
  EXPECT_EQ(steps.Not_Watched.load(), 1);
  watcher.Stop(30);
}

}  // namespace
