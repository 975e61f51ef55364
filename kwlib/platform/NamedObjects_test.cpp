#include "platform/NamedObjects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>

#include "testing/ScopedRuntimeFolder.h"
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/RuntimeFolder.h"
#include "testing/BoundedCall.h"
#include "testing/TestDeadlines.h"

namespace fs = std::filesystem;

namespace {

// The scheduler's state letter of a thread of this process ('R' runnable, 'S' asleep...);
// 0 when it cannot be read.
char Thread_State(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return 0;
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return 0;
  return line[name_end + 2];
}

bool Is_Had(uint32_t result) { return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0; }

// Each test gets its own runtime folder through XDG_RUNTIME_DIR.
class NamedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Folder.Path().empty());
    Base = Folder.Path();
  }

  static mode_t Mode_Of(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  // An object file as a process that died would leave it: present, held by nobody.
  static void Leave_Stale_File(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
  }

  std::string Base;
  ScopedRuntimeFolder Folder{"kw-named"};
};

// A forked child process that runs `body` and exits with its result; the parent talks
// to it through two pipes (one byte per step).
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) {
    int to_child[2];
    int to_parent[2];
    if (pipe(to_child) != 0 || pipe(to_parent) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      close(to_child[1]);
      close(to_parent[0]);
      In = to_child[0];
      Out = to_parent[1];
      _exit(body(*this));
    }
    close(to_child[0]);
    close(to_parent[1]);
    Out = to_child[1];
    In = to_parent[0];
  }
  ~Child() {
    if (Pid > 0 && !Reaped) {
      kill(Pid, SIGKILL);
      Wait();
    }
    close(In);
    close(Out);
  }

  void Send() const {
    char c = 1;
    (void)!write(Out, &c, 1);
  }
  // False when the other side went away.
  bool Receive() const {
    char c = 0;
    return read(In, &c, 1) == 1;
  }
  // The child's exit code; -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    if (waitpid(Pid, &status, 0) != Pid) return -1;
    Reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    kill(Pid, SIGKILL);
    Wait();
  }
  pid_t Get_Pid() const { return Pid; }

 private:
  pid_t Pid = -1;
  int In = -1;
  int Out = -1;
  bool Reaped = false;
};

// ---- Named mutexes --------------------------------------------------------------

TEST_F(NamedObjectsTest, MutexExistsWhileAnyHandleIsOpen) {
  bool existed = true;
  KWHandle first = Create_Named_Mutex("Lock_A", false, &existed);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(existed);
  KWHandle second = Create_Named_Mutex("Lock_A", false, &existed);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(existed);
  // Names are case-sensitive.
  KWHandle other = Create_Named_Mutex("LOCK_A", false, &existed);
  EXPECT_FALSE(existed);

  std::string path = Get_Named_Object_Path("Lock_A", "mutex");
  EXPECT_EQ(Mode_Of(path), 0600u);
  EXPECT_EQ(Mode_Of(Base + "/kw"), 0700u);

  EXPECT_TRUE(Close_Named_Mutex(first));
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(Close_Named_Mutex(second));
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Close_Named_Mutex(second));
  KWHandle again = Create_Named_Mutex("Lock_A", false, &existed);
  EXPECT_FALSE(existed);
  Close_Named_Mutex(again);
  Close_Named_Mutex(other);
}

TEST_F(NamedObjectsTest, MutexIsRecursiveForItsOwnerThread) {
  KWHandle mutex = Create_Named_Mutex("Recursive", false, nullptr);
  KWHandle alias = Create_Named_Mutex("Recursive", false, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0);
  // Another handle of the same name is the same mutex.
  EXPECT_EQ(Wait_For_Named_Mutex(alias, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(Release_Named_Mutex(mutex));
  EXPECT_TRUE(Release_Named_Mutex(alias));
  uint32_t other_thread = WAIT_FAILED;
  std::thread([&] { other_thread = Wait_For_Named_Mutex(mutex, 0); }).join();
  EXPECT_EQ(other_thread, WAIT_TIMEOUT) << "still held once";
  EXPECT_TRUE(Release_Named_Mutex(mutex));
  EXPECT_FALSE(Release_Named_Mutex(mutex)) << "released more often than had";
  Close_Named_Mutex(alias);
  Close_Named_Mutex(mutex);
}

TEST_F(NamedObjectsTest, MutexExcludesOtherThreads) {
  for (const char* name : {"Threads", ""}) {
    SCOPED_TRACE(name[0] ? "named" : "unnamed");
    KWHandle mutex = Create_Named_Mutex(name, false, nullptr);
    // Threads of one process may use different handles of the name.
    KWHandle alias = name[0] ? Create_Named_Mutex(name, false, nullptr) : mutex;
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0);
    uint32_t tried = WAIT_FAILED;
    uint32_t timed = WAIT_FAILED;
    bool released = true;
    std::thread([&] {
      tried = Wait_For_Named_Mutex(alias, 0);
      timed = Wait_For_Named_Mutex(alias, 30);
      released = Release_Named_Mutex(alias);
    }).join();
    EXPECT_EQ(tried, WAIT_TIMEOUT);
    EXPECT_EQ(timed, WAIT_TIMEOUT);
    EXPECT_FALSE(released) << "a thread that does not own it cannot release it";

    std::atomic<bool> waiting{false};
    uint32_t later = WAIT_FAILED;
    std::thread waiter([&] {
      waiting = true;
      later = Wait_For_Named_Mutex(alias, INFINITE);
      Release_Named_Mutex(alias);
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Release_Named_Mutex(mutex));
    waiter.join();
    EXPECT_EQ(later, WAIT_OBJECT_0);
    if (alias != mutex) Close_Named_Mutex(alias);
    Close_Named_Mutex(mutex);
  }
}

TEST_F(NamedObjectsTest, CountedAccessUnderContentionStaysExact) {
  KWHandle mutex = Create_Named_Mutex("Counter", false, nullptr);
  ASSERT_NE(mutex, nullptr);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      KWHandle own = Create_Named_Mutex("Counter", false, nullptr);
      for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(Is_Had(Wait_For_Named_Mutex(own, INFINITE)));
        int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        Release_Named_Mutex(own);
      }
      Close_Named_Mutex(own);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 2000);
  Close_Named_Mutex(mutex);
}

TEST_F(NamedObjectsTest, InitialOwnershipOnlyForTheCreator) {
  bool existed = true;
  KWHandle mutex = Create_Named_Mutex("Initial", true, &existed);
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(existed);
  uint32_t other = WAIT_FAILED;
  bool other_existed = false;
  std::thread([&] {
    KWHandle second = Create_Named_Mutex("Initial", true, &other_existed);
    other = Wait_For_Named_Mutex(second, 0);
    Close_Named_Mutex(second);
  }).join();
  EXPECT_TRUE(other_existed);
  EXPECT_EQ(other, WAIT_TIMEOUT) << "the creator owns it; an opener's request is ignored";
  EXPECT_TRUE(Release_Named_Mutex(mutex));
  Close_Named_Mutex(mutex);
}

TEST_F(NamedObjectsTest, OwnerThreadThatEndsAbandonsTheMutex) {
  KWHandle mutex = Create_Named_Mutex("Abandoned", false, nullptr);
  ASSERT_NE(mutex, nullptr);
  std::thread([&] { ASSERT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, test_wait::THREAD_EVENT_MS), WAIT_ABANDONED_0);
  EXPECT_TRUE(Release_Named_Mutex(mutex));
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0);
  Release_Named_Mutex(mutex);
  Close_Named_Mutex(mutex);
}

TEST_F(NamedObjectsTest, GenericWaitsTakeTheMutex) {
  KWHandle mutex = Create_Named_Mutex("Generic", false, nullptr);
  KWHandle event = Create_Event(true);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(Wait_For_Handle(&mutex, 0), WAIT_OBJECT_0);
  uint32_t from_other = WAIT_FAILED;
  uint32_t any_from_other = WAIT_FAILED;
  std::thread([&] {
    from_other = Wait_For_Handle(&mutex, 20);
    KWHandle both[2] = {mutex, event};
    Set_Event(&event);
    any_from_other = Wait_For_Handles(2, both, false, 20);
  }).join();
  EXPECT_EQ(from_other, WAIT_TIMEOUT);
  EXPECT_EQ(any_from_other, WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(Release_Named_Mutex(mutex));
  Close_Handle(event);
  Close_Handle(mutex);
}

TEST_F(NamedObjectsTest, MutexExcludesAnotherProcessAndIsAbandonedWhenItDies) {
  KWHandle mutex = Create_Named_Mutex("Processes", false, nullptr);
  ASSERT_NE(mutex, nullptr);
  // Step 1: the child takes the mutex; step 2: it releases it; step 3: takes it again
  // and dies holding it.
  Child child([](Child& self) {
    bool existed = false;
    KWHandle own = Create_Named_Mutex("Processes", false, &existed);
    if (own == nullptr || !existed) return 10;
    if (Wait_For_Named_Mutex(own, test_wait::PROCESS_EVENT_MS) != WAIT_OBJECT_0) return 11;
    self.Send();
    if (!self.Receive()) return 12;
    if (!Release_Named_Mutex(own)) return 13;
    self.Send();
    if (!self.Receive()) return 14;
    if (Wait_For_Named_Mutex(own, test_wait::PROCESS_EVENT_MS) != WAIT_OBJECT_0) return 15;
    self.Send();
    for (;;) pause();
  });
  ASSERT_TRUE(child.Receive());
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_TIMEOUT);
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, 50), WAIT_TIMEOUT);
  child.Send();
  ASSERT_TRUE(child.Receive());
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, test_wait::PROCESS_EVENT_MS), WAIT_OBJECT_0);
  child.Send();
  EXPECT_TRUE(Release_Named_Mutex(mutex));
  ASSERT_TRUE(child.Receive());
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_TIMEOUT);
  child.Kill();
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, test_wait::PROCESS_EVENT_MS), WAIT_ABANDONED_0);
  EXPECT_TRUE(Release_Named_Mutex(mutex));
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0) << "released cleanly this time";
  Release_Named_Mutex(mutex);
  Close_Named_Mutex(mutex);
}

// Processes that open, take and close the same name over and over must never hold two
// different mutexes of that name at once (a count kept outside stays exact), and the
// object file is gone when the last of them has closed it.
TEST_F(NamedObjectsTest, MutexOpenedAndClosedByManyProcessesStaysOneMutex) {
  std::string counter_path = Base + "/counter";
  int fd = open(counter_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  uint32_t zero = 0;
  ASSERT_EQ(pwrite(fd, &zero, 4, 0), 4);
  constexpr int PROCESSES = 4;
  constexpr int ROUNDS = 500;
  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < PROCESSES; ++p) {
    children.push_back(std::make_unique<Child>([fd](Child&) {
      for (int i = 0; i < ROUNDS; ++i) {
        KWHandle mutex = Create_Named_Mutex("Churn", false, nullptr);
        if (mutex == nullptr) return 20;
        if (!Is_Had(Wait_For_Named_Mutex(mutex, test_wait::PROCESS_EVENT_MS))) return 21;
        uint32_t count = 0;
        if (pread(fd, &count, 4, 0) != 4) return 22;
        sched_yield();
        ++count;
        if (pwrite(fd, &count, 4, 0) != 4) return 23;
        Release_Named_Mutex(mutex);
        Close_Named_Mutex(mutex);
      }
      return 0;
    }));
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  uint32_t count = 0;
  ASSERT_EQ(pread(fd, &count, 4, 0), 4);
  close(fd);
  EXPECT_EQ(count, uint32_t(PROCESSES * ROUNDS));
  EXPECT_FALSE(Exists(Get_Named_Object_Path("Churn", "mutex")));
}

// Another process of the user cuts a mutex's file to nothing while processes have the
// mutex open, before a wait or while the mutex is held. Neither the holder nor the
// other process ends (the owned mark lay on the lost page), and the mutex goes on
// excluding the other process until it is released.
TEST_F(NamedObjectsTest, AMutexFileCutToNothingNeitherEndsItsHoldersNorFreesTheMutex) {
  struct CutCase {
    const char* Label;
    bool Cut_While_Owned;  // false: cut, then wait; true: wait, cut, then release
  };
  for (const CutCase& cut : {CutCase{"cut, then wait", false}, CutCase{"wait, cut, release", true}}) {
    SCOPED_TRACE(cut.Label);
    const std::string name = cut.Cut_While_Owned ? "CutWhileOwned" : "CutBeforeWait";
    KWHandle mutex = Create_Named_Mutex(name.c_str(), false, nullptr);
    ASSERT_NE(mutex, nullptr);
    Child other([&name](Child& self) {
      KWHandle own = Create_Named_Mutex(name.c_str(), false, nullptr);
      if (own == nullptr) return 10;
      self.Send();
      if (!self.Receive()) return 11;
      if (Wait_For_Named_Mutex(own, 0) != WAIT_TIMEOUT) return 12;
      self.Send();
      if (!self.Receive()) return 13;
      // This process's mark lies on the lost page too.
      if (Wait_For_Named_Mutex(own, test_wait::PROCESS_EVENT_MS) != WAIT_OBJECT_0) return 14;
      if (!Release_Named_Mutex(own)) return 15;
      return Close_Named_Mutex(own) ? 0 : 16;
    });
    ASSERT_TRUE(other.Receive());
    const std::string path = Get_Named_Object_Path(name.c_str(), "mutex");
    if (!cut.Cut_While_Owned) {
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
    }
    ASSERT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0);
    if (cut.Cut_While_Owned) {
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
    }
    other.Send();
    ASSERT_TRUE(other.Receive()) << "the other process could not wait";
    EXPECT_TRUE(Release_Named_Mutex(mutex));
    other.Send();
    EXPECT_EQ(other.Wait(), 0);
    // Still a working mutex for this process, on the same file.
    EXPECT_EQ(Wait_For_Named_Mutex(mutex, test_wait::PROCESS_EVENT_MS), WAIT_OBJECT_0);
    EXPECT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(Release_Named_Mutex(mutex));
    EXPECT_TRUE(Release_Named_Mutex(mutex));
    EXPECT_TRUE(Exists(path));
    EXPECT_TRUE(Close_Named_Mutex(mutex));
    EXPECT_FALSE(Exists(path));
  }
}

// Another process of the user removes the file of a mutex this process holds, and
// maybe makes the name again: the handle no longer holds the name, and this process
// opening the name gets what the name leads to now, as any other process would, not
// its old mutex. The old mutex's last close leaves the name's new file alone.
TEST_F(NamedObjectsTest, AMutexWhoseFileIsRemovedNoLongerHoldsItsName) {
  for (const bool made_again : {false, true}) {
    SCOPED_TRACE(made_again ? "removed, then made again by another process" : "removed");
    const char* name = made_again ? "Removed_Made_Again" : "Removed";
    const std::string path = Get_Named_Object_Path(name, "mutex");
    bool existed = true;
    KWHandle old_handle = Create_Named_Mutex(name, false, &existed);
    ASSERT_NE(old_handle, nullptr);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(Is_Named_Mutex_Name_Held(old_handle));
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_FALSE(Is_Named_Mutex_Name_Held(old_handle));
    // The other process makes the name again and owns the mutex until told.
    std::optional<Child> other;
    if (made_again) {
      other.emplace([name](Child& self) {
        bool was_there = true;
        KWHandle own = Create_Named_Mutex(name, false, &was_there);
        if (own == nullptr || was_there) return 10;
        if (Wait_For_Named_Mutex(own, 0) != WAIT_OBJECT_0) return 11;
        self.Send();
        if (!self.Receive()) return 12;
        return Release_Named_Mutex(own) && Close_Named_Mutex(own) ? 0 : 13;
      });
      ASSERT_TRUE(other->Receive());
    }
    KWHandle new_handle = Create_Named_Mutex(name, false, &existed);
    ASSERT_NE(new_handle, nullptr);
    EXPECT_EQ(existed, made_again);
    EXPECT_TRUE(Is_Named_Mutex_Name_Held(new_handle));
    EXPECT_FALSE(Is_Named_Mutex_Name_Held(old_handle));
    // The new handle is the name's mutex: the other process's ownership excludes it.
    EXPECT_EQ(Wait_For_Named_Mutex(new_handle, 0), made_again ? WAIT_TIMEOUT : WAIT_OBJECT_0);
    if (!made_again) {
      EXPECT_TRUE(Release_Named_Mutex(new_handle));
    }
    EXPECT_TRUE(Close_Named_Mutex(old_handle));
    EXPECT_TRUE(Exists(path)) << "the old mutex's close removed the name's new file";
    if (other) {
      other->Send();
      EXPECT_EQ(other->Wait(), 0);
      EXPECT_EQ(Wait_For_Named_Mutex(new_handle, test_wait::PROCESS_EVENT_MS), WAIT_OBJECT_0);
      EXPECT_TRUE(Release_Named_Mutex(new_handle));
    }
    EXPECT_TRUE(Close_Named_Mutex(new_handle));
    EXPECT_FALSE(Exists(path));
  }
  EXPECT_FALSE(Is_Named_Mutex_Name_Held(nullptr));
  KWHandle unnamed = Create_Named_Mutex(nullptr, false, nullptr);
  EXPECT_TRUE(Is_Named_Mutex_Name_Held(unnamed));
  Close_Named_Mutex(unnamed);
}

TEST_F(NamedObjectsTest, StaleMutexFileIsClearedAndCreatedAnew) {
  int folder = Open_Runtime_Folder();
  ASSERT_GE(folder, 0);
  close(folder);
  std::string path = Get_Named_Object_Path("Stale", "mutex");
  // Marked as owned by a holder that died.
  Leave_Stale_File(path, std::string(1, '\1'));
  bool existed = true;
  KWHandle mutex = Create_Named_Mutex("Stale", false, &existed);
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0) << "a new mutex, not an abandoned one";
  Release_Named_Mutex(mutex);
  Close_Named_Mutex(mutex);
}

// Another process of the user may open a creator's temporary file by its name before
// the creator has locked it, and hold it exclusively. The creator does not wait for that
// holder: it gives the file up and makes another.
TEST_F(NamedObjectsTest, ACreatorDoesNotWaitForAStrangerHoldingItsTemporaryFile) {
  int folder = Open_Runtime_Folder();
  ASSERT_GE(folder, 0);
  close(folder);
  const std::string objects = fs::path(Get_Named_Object_Path("Caught", "mutex")).parent_path();
  // The stranger and the creator share one processor, the creator at idle priority: the
  // creation of the temporary file wakes the stranger, which then runs before the
  // creator's next step. The scheduler may still let the creator finish first now and
  // then: such a round proves nothing and another one is made.
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int processor = 0;
  while (!CPU_ISSET(processor, &allowed)) ++processor;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  constexpr int ROUNDS = 100;
  int rounds_kept_from_processor = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string name = "Caught" + std::to_string(round);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, objects.c_str(), IN_CREATE), 0);
    std::atomic<bool> watching{false};
    std::atomic<bool> stop{false};
    std::atomic<int> held{-1};
    std::string caught;
    std::thread stranger([&] {
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      watching.store(true);
      alignas(inotify_event) char events[4096];
      while (!stop.load() && held.load() < 0) {
        pollfd entry{watch, POLLIN, 0};
        if (poll(&entry, 1, 10) <= 0) continue;
        const ssize_t length = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < length;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          at += ssize_t(sizeof(inotify_event) + event->len);
          const std::string file = event->len > 0 ? event->name : "";
          if (file.find('~') == std::string::npos) continue;
          const int fd = open((objects + "/" + file).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
          if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            caught = file;
            held.store(fd);
            break;
          }
          if (fd >= 0) close(fd);
        }
      }
    });
    ASSERT_TRUE(test_wait::Until([&] { return watching.load(); }, test_wait::THREAD_EVENT));

    std::atomic<KWHandle> mutex{nullptr};
    std::atomic<bool> starved{false};
    std::atomic<pid_t> creator{0};
    bool kept_from_processor = false;
    bool looked = false;
    const bool returned = kw_test::Returns_Within(
        kw_test::PROMPT_RETURN,
        [&] {
          pthread_setaffinity_np(pthread_self(), sizeof one, &one);
          sched_param idle{};
          sched_setscheduler(0, SCHED_IDLE, &idle);
          const auto began = std::chrono::steady_clock::now();
          creator.store(gettid());
          mutex.store(Create_Named_Mutex(name.c_str(), false, nullptr));
          starved.store(std::chrono::steady_clock::now() - began >=
                        std::chrono::milliseconds(NAMED_OBJECT_OPEN_TIMEOUT_MS));
        },
        [&] {
          // At the bound: a creator that waits for the holder sleeps in its lock, while
          // one that the idle priority keeps from the processor (a loaded machine) stands
          // runnable; a look over 100 ms tells them apart.
          if (!looked) {
            looked = true;
            const pid_t thread = creator.load();
            kept_from_processor = thread == 0;
            for (int look = 0; look < 100 && !kept_from_processor && thread != 0; ++look) {
              kept_from_processor = Thread_State(thread) == 'R';
              std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing the looks
            }
          }
          // Lets a creator that waits for the holder go, so that its thread ends.
          const int fd = held.exchange(-1);
          if (fd >= 0) close(fd);
        });
    stop.store(true);
    stranger.join();
    close(watch);
    const int still_held = held.exchange(-1);
    if (still_held >= 0) close(still_held);
    const KWHandle made = mutex.load();
    const bool works = made != nullptr && Wait_For_Named_Mutex(made, 0) == WAIT_OBJECT_0;
    if (works) Release_Named_Mutex(made);
    if (made != nullptr) Close_Named_Mutex(made);
    if (caught.empty()) continue;
    // On a loaded machine an idle-priority creator may not run at all for its whole bound,
    // and then fails as it should: such a round proves nothing either.
    if (returned && made == nullptr && starved.load()) continue;
    // Nor does one whose creator was still kept from the processor at the bound.
    if (!returned && kept_from_processor) {
      ++rounds_kept_from_processor;
      continue;
    }
    EXPECT_TRUE(returned) << "the create waited for the stranger holding " << caught;
    EXPECT_TRUE(works) << "the create failed or made no working mutex";
    EXPECT_FALSE(Exists(objects + "/" + caught)) << "the file given up is not left behind";
    return;
  }
  FAIL() << "the stranger caught no temporary file in " << ROUNDS << " rounds ("
         << rounds_kept_from_processor << " of them with the creator kept from the processor)";
}

// Another process of the user can make files in the runtime folder: one that makes the
// temporary names a creator would use must not keep the object from being created.
TEST_F(NamedObjectsTest, TemporaryNamesMadeFirstByAnotherProcessDoNotStopACreate) {
  const int folder = Open_Runtime_Folder();
  ASSERT_GE(folder, 0);
  close(folder);
  const std::string path = Get_Named_Object_Path("Guessed", "mutex");
  std::vector<std::string> planted;
  // The names a creator of this process would take next if they followed the process
  // id and a count.
  for (int count = 0; count < 20000; ++count) {
    planted.push_back(path + "~" + std::to_string(getpid()) + "-" + std::to_string(count));
    const int fd = open(planted.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << planted.back();
    close(fd);
  }
  bool existed = true;
  const KWHandle mutex = Create_Named_Mutex("Guessed", false, &existed);
  for (const std::string& name : planted) unlink(name.c_str());
  ASSERT_NE(mutex, nullptr) << Describe_Named_Object_Failure(Get_Last_Named_Object_Failure());
  EXPECT_FALSE(existed);
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_OBJECT_0);
  Release_Named_Mutex(mutex);
  Close_Named_Mutex(mutex);
}

TEST_F(NamedObjectsTest, AnUnheldFileOfOursOpenToOthersIsCreatedAnewPrivate) {
  int folder = Open_Runtime_Folder();
  ASSERT_GE(folder, 0);
  close(folder);
  // As a peer working under umask 022 leaves them, for both kinds.
  for (const char* kind : {"shm", "mutex"}) {
    SCOPED_TRACE(kind);
    std::string path = Get_Named_Object_Path("OpenToOthers", kind);
    Leave_Stale_File(path, std::string(64, '\0'));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    bool fresh = false;
    KWHandle handle = std::string(kind) == "shm"
                          ? Create_Named_Shared_Memory("OpenToOthers", 32, &fresh)
                          : Create_Named_Mutex("OpenToOthers", false, &fresh);
    ASSERT_NE(handle, nullptr);
    if (std::string(kind) == "mutex") fresh = !fresh;  // already_existed
    EXPECT_TRUE(fresh);
    EXPECT_EQ(Mode_Of(path), 0600u);
    EXPECT_EQ(Get_Last_Named_Object_Failure().Refusal, NamedObjectRefusal::NONE);
    Close_Handle(handle);
  }
}

// Each refused file is reported with its reason and left as it was.
TEST_F(NamedObjectsTest, RefusedFilesAreLeftAloneWithTheirReason) {
  int folder = Open_Runtime_Folder();
  ASSERT_GE(folder, 0);
  close(folder);

  // A file of ours open to others that a process holds (its shared flock).
  std::string held_path = Get_Named_Object_Path("Held", "shm");
  Leave_Stale_File(held_path, std::string(64, '\0'));
  ASSERT_EQ(chmod(held_path.c_str(), 0644), 0);
  int holder = open(held_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_SH), 0);
  EXPECT_EQ(Create_Named_Shared_Memory("Held", 64, nullptr), nullptr);
  NamedObjectFailureStruct failure = Get_Last_Named_Object_Failure();
  EXPECT_EQ(failure.Refusal, NamedObjectRefusal::OPEN_TO_OTHERS);
  EXPECT_EQ(failure.Path, held_path);
  EXPECT_EQ(failure.Mode, 0644u);
  EXPECT_EQ(Describe_Named_Object_Failure(failure),
            held_path + ": mode 0644 (not 0600) and in use by another process");
  EXPECT_EQ(Mode_Of(held_path), 0644u) << "refused, not removed";
  close(holder);

  // Not regular files: a link, a FIFO, a folder.
  std::string link_path = Get_Named_Object_Path("Linked", "mutex");
  ASSERT_EQ(symlink(held_path.c_str(), link_path.c_str()), 0);
  std::string fifo_path = Get_Named_Object_Path("Fifo", "shm");
  ASSERT_EQ(mkfifo(fifo_path.c_str(), 0600), 0);
  std::string folder_path = Get_Named_Object_Path("Folder", "mutex");
  ASSERT_EQ(mkdir(folder_path.c_str(), 0700), 0);
  EXPECT_EQ(Create_Named_Mutex("Linked", false, nullptr), nullptr);
  EXPECT_EQ(Get_Last_Named_Object_Failure().Refusal, NamedObjectRefusal::NOT_REGULAR_FILE);
  EXPECT_EQ(Create_Named_Shared_Memory("Fifo", 64, nullptr), nullptr);
  EXPECT_EQ(Get_Last_Named_Object_Failure().Refusal, NamedObjectRefusal::NOT_REGULAR_FILE);
  EXPECT_EQ(Describe_Named_Object_Failure(Get_Last_Named_Object_Failure()),
            fifo_path + ": not a regular file; left alone");
  EXPECT_EQ(Create_Named_Mutex("Folder", false, nullptr), nullptr);
  EXPECT_EQ(Get_Last_Named_Object_Failure().Refusal, NamedObjectRefusal::NOT_REGULAR_FILE);
  struct stat info;
  EXPECT_EQ(lstat(link_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(lstat(fifo_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));

  // Another user's file, unheld: not ours to remove. Changing the owner needs root.
  std::string foreign_path = Get_Named_Object_Path("Foreign", "mutex");
  Leave_Stale_File(foreign_path, "");
  if (geteuid() != 0) {
    GTEST_SKIP() << "the other-owner case needs root to give a file away (uid " << geteuid()
                 << ")";
  }
  ASSERT_EQ(chown(foreign_path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Create_Named_Mutex("Foreign", false, nullptr), nullptr);
  failure = Get_Last_Named_Object_Failure();
  EXPECT_EQ(failure.Refusal, NamedObjectRefusal::OTHER_OWNER);
  EXPECT_EQ(failure.Owner, 65534u);
  EXPECT_EQ(Describe_Named_Object_Failure(failure),
            foreign_path + ": owned by user 65534, not by this user (0); left alone");
  ASSERT_EQ(lstat(foreign_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
}

TEST_F(NamedObjectsTest, BadNamesAndHandlesFail) {
  EXPECT_EQ(Create_Named_Shared_Memory(nullptr, 16, nullptr), nullptr);
  EXPECT_EQ(Create_Named_Shared_Memory("", 16, nullptr), nullptr);
  EXPECT_EQ(Create_Named_Shared_Memory("Zero", 0, nullptr), nullptr);
  KWHandle mutex = Create_Named_Mutex("Kind", false, nullptr);
  KWHandle memory = Create_Named_Shared_Memory("Kind", 16, nullptr);
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(memory, nullptr) << "kinds have separate names";
  EXPECT_EQ(Map_Shared_Memory(mutex, nullptr), nullptr);
  EXPECT_EQ(Wait_For_Named_Mutex(memory, 0), WAIT_FAILED);
  EXPECT_FALSE(Release_Named_Mutex(memory));
  EXPECT_FALSE(Close_Named_Shared_Memory(mutex));
  EXPECT_FALSE(Close_Named_Mutex(memory));
  int local = 0;
  EXPECT_FALSE(Unmap_Shared_Memory(&local));
  EXPECT_FALSE(Unmap_Shared_Memory(nullptr));
  EXPECT_EQ(Wait_For_Named_Mutex(nullptr, 0), WAIT_FAILED);
  EXPECT_TRUE(Close_Named_Shared_Memory(memory));
  EXPECT_TRUE(Close_Named_Mutex(mutex));
  EXPECT_EQ(Wait_For_Named_Mutex(mutex, 0), WAIT_FAILED) << "closed handle";

  // Without a usable runtime folder nothing opens.
  ASSERT_EQ(chmod((Base + "/kw").c_str(), 0755), 0);
  EXPECT_EQ(Create_Named_Mutex("NoFolder", false, nullptr), nullptr);
  EXPECT_EQ(Create_Named_Shared_Memory("NoFolder", 16, nullptr), nullptr);
}

// ---- Named shared memory ----------------------------------------------------------

TEST_F(NamedObjectsTest, SharedMemoryOpenerMapsTheCreatorsSize) {
  bool created = false;
  KWHandle first = Create_Named_Shared_Memory("Memory", 100, &created);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(Mode_Of(Get_Named_Object_Path("Memory", "shm")), 0600u);
  size_t size = 0;
  auto* view = static_cast<uint8_t*>(Map_Shared_Memory(first, &size));
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(size, 100u);
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(view[i], 0) << i;

  for (uint64_t asked : {uint64_t(16), uint64_t(5000)}) {
    KWHandle second = Create_Named_Shared_Memory("Memory", asked, &created);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(created);
    size_t second_size = 0;
    auto* second_view = static_cast<uint8_t*>(Map_Shared_Memory(second, &second_size));
    ASSERT_NE(second_view, nullptr);
    EXPECT_EQ(second_size, 100u);
    second_view[99] = uint8_t(asked);
    EXPECT_EQ(view[99], uint8_t(asked)) << "one object";
    EXPECT_TRUE(Unmap_Shared_Memory(second_view));
    EXPECT_FALSE(Unmap_Shared_Memory(second_view));
    EXPECT_TRUE(Close_Named_Shared_Memory(second));
  }
  EXPECT_TRUE(Unmap_Shared_Memory(view));
  EXPECT_TRUE(Close_Named_Shared_Memory(first));
  EXPECT_FALSE(Exists(Get_Named_Object_Path("Memory", "shm")));
}

TEST_F(NamedObjectsTest, ViewKeepsSharedMemoryAliveAfterItsHandleCloses) {
  KWHandle memory = Create_Named_Shared_Memory("Viewed", 64, nullptr);
  ASSERT_NE(memory, nullptr);
  auto* view = static_cast<uint8_t*>(Map_Shared_Memory(memory, nullptr));
  ASSERT_NE(view, nullptr);
  view[0] = 42;
  EXPECT_TRUE(Close_Named_Shared_Memory(memory));
  bool created = true;
  KWHandle again = Create_Named_Shared_Memory("Viewed", 64, &created);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(created);
  auto* again_view = static_cast<uint8_t*>(Map_Shared_Memory(again, nullptr));
  ASSERT_NE(again_view, nullptr);
  EXPECT_EQ(again_view[0], 42);
  Unmap_Shared_Memory(again_view);
  Close_Named_Shared_Memory(again);
  EXPECT_TRUE(Unmap_Shared_Memory(view));
  EXPECT_FALSE(Exists(Get_Named_Object_Path("Viewed", "shm")));
}

TEST_F(NamedObjectsTest, SharedMemoryLeftByADeadProcessIsCreatedAnew) {
  // The child creates the object, writes into it and dies without closing it.
  Child child([](Child&) {
    KWHandle memory = Create_Named_Shared_Memory("Orphan", 32, nullptr);
    auto* view = static_cast<uint8_t*>(Map_Shared_Memory(memory, nullptr));
    if (view == nullptr) return 30;
    view[0] = 0xAB;
    raise(SIGKILL);
    return 31;
  });
  EXPECT_EQ(child.Wait(), -1);
  ASSERT_TRUE(Exists(Get_Named_Object_Path("Orphan", "shm")));
  bool created = false;
  KWHandle memory = Create_Named_Shared_Memory("Orphan", 48, &created);
  ASSERT_NE(memory, nullptr);
  EXPECT_TRUE(created);
  size_t size = 0;
  auto* view = static_cast<uint8_t*>(Map_Shared_Memory(memory, &size));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(view[0], 0);
  Unmap_Shared_Memory(view);
  Close_Named_Shared_Memory(memory);
}

// Many processes that race to create one name: exactly one is its creator, and all map
// the same object.
TEST_F(NamedObjectsTest, ExactlyOneCreatorAmongRacingProcesses) {
  constexpr int PROCESSES = 8;
  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < PROCESSES; ++p) {
    children.push_back(std::make_unique<Child>([p](Child& self) {
      if (!self.Receive()) return 40;
      bool created = false;
      KWHandle memory = Create_Named_Shared_Memory("Race", 4096, &created);
      auto* view = static_cast<std::atomic<uint32_t>*>(Map_Shared_Memory(memory, nullptr));
      if (view == nullptr) return 41;
      view->fetch_add(1u << p);
      self.Send();
      self.Receive();  // hold the object until the parent has seen everybody
      return created ? 1 : 0;
    }));
  }
  for (auto& child : children) child->Send();
  for (auto& child : children) ASSERT_TRUE(child->Receive());
  KWHandle memory = Create_Named_Shared_Memory("Race", 4096, nullptr);
  ASSERT_NE(memory, nullptr);
  auto* view = static_cast<std::atomic<uint32_t>*>(Map_Shared_Memory(memory, nullptr));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->load(), (1u << PROCESSES) - 1) << "every process mapped the same object";
  Unmap_Shared_Memory(view);
  Close_Named_Shared_Memory(memory);
  int creators = 0;
  for (auto& child : children) {
    child->Send();
    int code = child->Wait();
    ASSERT_TRUE(code == 0 || code == 1) << code;
    creators += code;
  }
  EXPECT_EQ(creators, 1);
}

}  // namespace
