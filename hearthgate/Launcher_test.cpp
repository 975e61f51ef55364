#include "hearthgate/Launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "KWCore/RegistryKey.h"
#include "KWCore/StringUtils.h"
#include "KWLive/InstanceLock.h"
#include "hearthgate/WatchLoop.h"
#include "platform/FirewallModel.h"
#include "platform/NamedObjects.h"
#include "platform/RegistryStore.h"
#include "testing/BoundedCall.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/StopTestChild.h"
#include "testing/TestDeadlines.h"
#include "testing/platform/helpers/HeldRegistryKeyLock.h"
#include "testing/platform/helpers/LockFileWaits.h"
#include "testing/platform/helpers/ScopedRegistryRoot.h"

namespace {

// Named objects this test holds as another launcher (or its children) would.
struct HeldObjects {
  std::vector<KWHandle> Handles;
  bool Hold(const KW_string& name) {
    bool existed = true;
    KWHandle handle = Create_Named_Mutex(name.c_str(), false, &existed);
    if (handle == nullptr) return false;
    Handles.push_back(handle);
    return !existed;
  }
  ~HeldObjects() {
    for (KWHandle handle : Handles) Close_Named_Mutex(handle);
  }
};

KW_string Role_Lock(bool server, int32_t index, int32_t role) {
  KW_string channel;
  String_Printf(channel, "%s%d", server ? "MireHGServer" : "MireHGClient", index);
  return Get_Instance_Lock_Mutex_Name(channel, role);
}

// True when this process holds the named mutex already. In a fresh runtime folder no
// other process does, but a process knows its named mutexes by name whatever the folder
// (NamedObjects.h), and keeps the role locks of a channel it opened for life
// (InstanceLock.h): another test of this program may have opened one.
bool Held_Here(const KW_string& name) {
  bool existed = false;
  KWHandle handle = Create_Named_Mutex(name.c_str(), false, &existed);
  if (handle != nullptr) Close_Named_Mutex(handle);
  return existed;
}

// The first of from, from + 100, from + 200, ... from which `count` indexes have no
// log-id lock, index lock or role lock this process holds.
int32_t Unheld_Indexes(int32_t from, int32_t count) {
  for (int32_t base = from;; base += 100) {
    bool held = false;
    for (int32_t index = base; index < base + count; ++index) {
      held = held || Held_Here(Get_Instance_Lock_Mutex_Name(HG_INSTANCE_LOCK_NAME, index));
      held = held || Held_Here(Get_Instance_Lock_Mutex_Name(HG_INDEX_LOCK_NAME, index));
      for (const bool server : {true, false}) {
        for (int32_t role = 0; role < 2; ++role) {
          held = held || Held_Here(Role_Lock(server, index, role));
        }
      }
    }
    if (!held) return base;
  }
}

KW_string Index_Lock(int32_t index) {
  return Get_Instance_Lock_Mutex_Name(HG_INDEX_LOCK_NAME, index);
}

TEST(LauncherIndexClaimTest, AnIndexInUseByAnotherProcessIsRefused) {
  ScopedRuntimeFolder runtime("hg-claim");
  ASSERT_FALSE(runtime.Path().empty());
  struct Case {
    const char* Name;
    int32_t Index;
    bool Asked;
    std::vector<KW_string> Held;  // held before the claim
    KW_string Refusal;            // empty: claimed
  };
  // Indexes 4 to 10, unless this process holds locks of those.
  const int32_t i = Unheld_Indexes(4, 7);
  const auto text = [](const char* format, int32_t index) {
    KW_string line;
    String_Printf(line, format, index);
    return line;
  };
  const Case cases[] = {
      {"own log id", i, false, {}, ""},
      {"GAMEINDEX= on a free index", i + 1, true, {}, ""},
      {"-1 with no launcher at -1", -1, false, {}, ""},
      {"GAMEINDEX= on a served index", i + 2, true, {Index_Lock(i + 2)},
       text("its index lock KWLAUNCHER_INDEX_ULock%d is held by another process", i + 2)},
      {"-1 served", -1, false, {Index_Lock(-1)},
       "its index lock KWLAUNCHER_INDEX_ULock-1 is held by another process"},
      {"GAMEINDEX= on another launcher's log id", i + 6, true,
       {Get_Instance_Lock_Mutex_Name(HG_INSTANCE_LOCK_NAME, i + 6)}, ""},
      {"one role of each channel held", i + 3, false,
       {Role_Lock(true, i + 3, 0), Role_Lock(false, i + 3, 1)}, ""},
      {"both roles of the client channel held", i + 4, true,
       {Role_Lock(false, i + 4, 0), Role_Lock(false, i + 4, 1)},
       text("other processes hold both role locks of its channel MireHGClient%d", i + 4)},
      {"both roles of the server channel held", i + 5, true,
       {Role_Lock(true, i + 5, 0), Role_Lock(true, i + 5, 1)},
       text("other processes hold both role locks of its channel MireHGServer%d", i + 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HeldObjects others;
    for (const KW_string& name : c.Held) ASSERT_TRUE(others.Hold(name)) << name;
    int32_t index = c.Index;
    KWHandle index_lock = nullptr;
    KW_string refusal = "stale";
    const bool claimed = Claim_Instance_Index(index, c.Asked, index_lock, refusal);
    EXPECT_EQ(claimed, c.Refusal.empty());
    EXPECT_EQ(refusal, c.Refusal);
    EXPECT_EQ(index, c.Index);
    EXPECT_EQ(index_lock != nullptr, claimed);
    if (claimed) {
      // Taken for good: the next launcher asking for that index is refused.
      KWHandle second_lock = nullptr;
      int32_t second = c.Index;
      EXPECT_FALSE(Claim_Instance_Index(second, true, second_lock, refusal));
      EXPECT_EQ(second_lock, nullptr);
      Close_Named_Mutex(index_lock);
    }
    // The role locks looked at are let go: the channels can still take role 0.
    HeldObjects after;
    if (c.Refusal.empty()) {
      const bool roles_held = c.Held.size() == 2;
      EXPECT_TRUE(after.Hold(Role_Lock(false, c.Index, 0)));
      EXPECT_TRUE(after.Hold(Role_Lock(true, c.Index, roles_held ? 1 : 0)));
    }
  }
}

// Launchers start one after another on one machine, each with the log id it took (the
// test holds that log-id lock as the launcher would) and its "GAMEINDEX=" or none. The
// log-id locks never refuse a claim: a launcher is refused only at an index another
// one serves, one without the option passes over such an index, and of two at one
// index exactly one serves it, in every order.
TEST(LauncherIndexClaimTest, StartOrdersOfLogIdsAndGameIndexes) {
  ScopedRuntimeFolder runtime("hg-claim-order");
  ASSERT_FALSE(runtime.Path().empty());
  // Log ids and indexes 0-3 of a case stand for b..b+3; -1 is -1.
  const int32_t b = Unheld_Indexes(20, 4);
  const auto at = [b](int32_t index) { return index < 0 ? index : b + index; };
  constexpr int32_t NONE = INT32_MIN;     // no "GAMEINDEX="
  constexpr int32_t REFUSED = INT32_MIN;  // exit code 3
  constexpr int32_t ELSEWHERE = INT32_MAX;  // another index 0-63 nobody serves
  struct Start {
    int32_t Log_Id;
    int32_t Asked;
    int32_t Serves;
  };
  struct Case {
    const char* Name;
    std::vector<Start> Starts;
  };
  const Case cases[] = {
      {"GAMEINDEX=1 at log id 0, then GAMEINDEX=0 at log id 1", {{0, 1, 1}, {1, 0, 0}}},
      {"GAMEINDEX=0 at log id 1, then GAMEINDEX=1 at log id 0", {{1, 0, 0}, {0, 1, 1}}},
      {"GAMEINDEX=3, 2, 1, 0 at log ids 0-3", {{0, 3, 3}, {1, 2, 2}, {2, 1, 1}, {3, 0, 0}}},
      {"GAMEINDEX=3, 2, 1, 0 at log ids 2, 0, 3, 1", {{2, 3, 3}, {0, 2, 2}, {3, 1, 1}, {1, 0, 0}}},
      {"two at GAMEINDEX=1, the first at log id 1", {{1, 1, 1}, {0, 1, REFUSED}}},
      {"two at GAMEINDEX=1, the first at log id 0", {{0, 1, 1}, {1, 1, REFUSED}}},
      {"GAMEINDEX= at the index one without it serves", {{0, NONE, 0}, {1, 0, REFUSED}}},
      {"without GAMEINDEX= at a log id another serves", {{0, 1, 1}, {1, NONE, ELSEWHERE}}},
      {"without GAMEINDEX= at free log ids", {{0, NONE, 0}, {1, NONE, 1}, {2, 0, REFUSED}}},
      {"two at -1 without GAMEINDEX=", {{-1, NONE, -1}, {-1, NONE, REFUSED}}},
      {"GAMEINDEX=-1, then one at -1 without it", {{0, -1, -1}, {-1, NONE, REFUSED}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HeldObjects log_ids;
    std::vector<KWHandle> index_locks;
    std::vector<int32_t> served;
    for (const Start& start : c.Starts) {
      if (start.Log_Id >= 0) {
        ASSERT_TRUE(
            log_ids.Hold(Get_Instance_Lock_Mutex_Name(HG_INSTANCE_LOCK_NAME, at(start.Log_Id))));
      }
      const bool asked = start.Asked != NONE;
      const int32_t wanted = asked ? at(start.Asked) : at(start.Log_Id);
      int32_t index = wanted;
      KWHandle index_lock = nullptr;
      KW_string refusal;
      const bool claimed = Claim_Instance_Index(index, asked, index_lock, refusal);
      if (start.Serves == REFUSED) {
        EXPECT_FALSE(claimed) << "log id " << start.Log_Id << " index " << index;
        EXPECT_EQ(refusal, "its index lock " + Index_Lock(wanted) + " is held by another process");
        EXPECT_EQ(index, wanted);
        EXPECT_EQ(index_lock, nullptr);
        continue;
      }
      ASSERT_TRUE(claimed) << refusal;
      if (start.Serves == ELSEWHERE) {
        EXPECT_NE(index, wanted);
        EXPECT_GE(index, 0);
        EXPECT_LT(index, HG_INSTANCE_LOCK_COUNT);
      } else {
        EXPECT_EQ(index, at(start.Serves));
      }
      EXPECT_EQ(std::count(served.begin(), served.end(), index), 0) << index;
      served.push_back(index);
      index_locks.push_back(index_lock);
    }
    // Every index served stays taken while its launcher runs.
    for (const int32_t index : served) {
      int32_t again = index;
      KWHandle lock = nullptr;
      KW_string refusal;
      EXPECT_FALSE(Claim_Instance_Index(again, true, lock, refusal)) << index;
    }
    for (KWHandle lock : index_locks) Close_Named_Mutex(lock);
  }
}

// Another process keeps the locks of the launcher key and of the firewall's applications:
// the exit clean-up's four writes (one value, three removals) wait once, its exit
// allowance, not the store's bound each, and change nothing; once the holder lets go, the
// removals go through. The waits are counted, not timed: the one wait and the clean-up
// itself last about the allowance (5 s), which a loaded machine stretches, while four
// waits last four times that, which no load shortens.
TEST(LauncherCleanupTest, HeldRegistryKeysHoldUpTheCleanupAtMostItsExitAllowance) {
  ScopedRegistryRoot root;
  ASSERT_FALSE(root.Path().empty());
  Set_Firewall_Unavailable_Override(0);
  LauncherStateStruct& state = Get_Launcher_State();
  const KW_string launcher_key = KW_string(HG_REGISTRY_ROOT) + HG_LAUNCHER_SUB_KEY;
  state.Launcher_Key = std::make_unique<RegistryKeyClass>();
  state.Launcher_Key->Open_Or_Create(launcher_key.c_str(), true, true, false);
  ASSERT_TRUE(state.Launcher_Key->Is_Open());
  ASSERT_EQ(state.Launcher_Key->Write_DWORD(HG_LAUNCHER_THREAD_VALUE, 1234), ERROR_SUCCESS);
  char own[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", own, sizeof own - 1), 0);
  state.Client_Path = root.Path() + "/" + HG_CLIENT_FILE_NAME;
  state.Server_Path = root.Path() + "/" + HG_SERVER_FILE_NAME_G;
  const std::vector<KW_string> images = {own, state.Client_Path, state.Server_Path};
  for (const KW_string& image : images) {
    ASSERT_EQ(Firewall_Add_Application(image, "TarrowHosts"), FIREWALL_S_OK) << image;
  }

  std::vector<std::unique_ptr<HeldRegistryKeyLock>> held;
  std::vector<std::unique_ptr<LockFileWaits>> waits;
  const std::pair<RegistryRoot, KW_string> held_keys[] = {
      {REGISTRY_ROOT_CURRENT_USER, launcher_key},
      {REGISTRY_ROOT_LOCAL_MACHINE, "Software\\KW\\FirewallModel\\AuthorizedApplications"},
  };
  for (const auto& [registry_root, path] : held_keys) {
    std::unique_ptr<RegistryStoreKey> key;
    ASSERT_EQ(RegistryStoreKey::Open(registry_root, path.c_str(), true, false, key), ERROR_SUCCESS);
    held.push_back(std::make_unique<HeldRegistryKeyLock>(key->Get_Folder()));
    ASSERT_TRUE(held.back()->Is_Held()) << path;
    waits.push_back(std::make_unique<LockFileWaits>(key->Get_Folder()));
    ASSERT_TRUE(waits.back()->Is_Watching()) << path;
  }
  // A clean-up that blocks for good is freed by letting the keys go.
  EXPECT_TRUE(kw_test::Returns_Within(test_wait::THREAD_EVENT, [] { Launcher_Cleanup(); },
                                      [&] { held.clear(); }));
  int long_waits = 0;
  for (const std::unique_ptr<LockFileWaits>& watch : waits) long_waits += watch->Stop();
  EXPECT_EQ(long_waits, 1) << "lock waits of a second or more (one per write without the allowance)";
  EXPECT_FALSE(state.Launcher_Key);
  RegistryKeyClass reader;
  reader.Open_Or_Create(launcher_key.c_str(), false, true, true);
  EXPECT_EQ(reader.Read_DWORD(HG_LAUNCHER_THREAD_VALUE, 0), 1234u);
  FirewallApplicationStruct entry;
  for (const KW_string& image : images) {
    EXPECT_EQ(Firewall_Get_Application(image, entry), FIREWALL_S_OK) << image;
  }

  held.clear();
  Launcher_Cleanup();
  for (const KW_string& image : images) {
    EXPECT_EQ(Firewall_Get_Application(image, entry), FIREWALL_E_NOT_FOUND) << image;
  }
  state.Client_Path.clear();
  state.Server_Path.clear();
  Set_Firewall_Unavailable_Override(-1);
}

}  // namespace

// Names in failure messages.
std::ostream& operator<<(std::ostream& out, HeldLockCheck check) {
  switch (check) {
    case HeldLockCheck::HELD: return out << "HELD";
    case HeldLockCheck::RETAKEN: return out << "RETAKEN";
    case HeldLockCheck::SHARED: return out << "SHARED";
    case HeldLockCheck::LOST: return out << "LOST";
    case HeldLockCheck::UNOPENED: return out << "UNOPENED";
  }
  return out << int(check);
}

namespace {

// Another process of the user (a forked child) that does what a launcher starting now
// would (act), answers act's result and keeps what it took until the object ends. It
// opens the named objects anew: a forked child knows none of this process's.
class OtherProcess {
 public:
  template <class Act>
  explicit OtherProcess(Act act) {
    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    Child = fork();
    if (Child == 0) {
      close(ready[0]);
      const int32_t result = act();
      if (write(ready[1], &result, sizeof result) != sizeof result) _exit(1);
      // Kept until the test ends it (Stop_Test_Child), at most the process deadline.
      poll(nullptr, 0, int(test_wait::PROCESS_EVENT_MS));
      _exit(0);
    }
    close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    Answered = Child > 0 && poll(&wait, 1, int(test_wait::PROCESS_EVENT_MS)) == 1 &&
               read(ready[0], &Result, sizeof Result) == sizeof Result;
    close(ready[0]);
  }
  ~OtherProcess() { Stop(); }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  // What act answered; INT32_MIN when the child did not answer.
  int32_t Get() const { return Answered ? Result : INT32_MIN; }
  // The child ends (and lets go of all it held).
  void Stop() { kw_test::Stop_Test_Child(Child); }

 private:
  pid_t Child = -1;
  bool Answered = false;
  int32_t Result = 0;
};

// Whether a launcher starting now at `index` (asked for) would claim it.
bool Claimed_In_Other_Process(int32_t index) {
  OtherProcess other([index] {
    int32_t wanted = index;
    KWHandle lock = nullptr;
    KW_string refusal;
    return int32_t(Claim_Instance_Index(wanted, true, lock, refusal) ? 1 : 0);
  });
  return other.Get() == 1;
}

}  // namespace

// A launcher serves an index (owns its index lock; no client connected yet, as between
// restarts); another process of the user removes the index lock's file, and the name is
// free until the launcher looks again (Keep_Index_Lock, before the children start and
// at each watch-loop pass). At that look the launcher takes the name again, and a
// launcher started afterwards at that index is refused, unless another launcher claimed
// the index meanwhile: then the index is that one's, and the first one stops. A process
// that only opened the name (a launcher looking at the index, which owns nothing) does
// not take it from the launcher.
TEST(LauncherIndexClaimTest, RemovedIndexLockFileIsTakenAgainAtTheNextLookUnlessAnotherClaimedIt) {
  ScopedRuntimeFolder runtime("hg-claim-removed");
  ASSERT_FALSE(runtime.Path().empty());
  enum class Meanwhile { NOTHING, OPEN_NAME, CLAIM };
  struct Case {
    const char* Name;
    Meanwhile Other;
    HeldLockCheck Found;
  };
  const Case cases[] = {
      {"nobody opened the name meanwhile", Meanwhile::NOTHING, HeldLockCheck::RETAKEN},
      {"another process opened the name, owning nothing", Meanwhile::OPEN_NAME,
       HeldLockCheck::RETAKEN},
      {"another launcher claimed the index meanwhile", Meanwhile::CLAIM, HeldLockCheck::LOST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t index = Unheld_Indexes(40, 1);
    int32_t claimed = index;
    KWHandle lock = nullptr;
    KW_string refusal;
    ASSERT_TRUE(Claim_Instance_Index(claimed, true, lock, refusal)) << refusal;
    EXPECT_EQ(Keep_Index_Lock(index, lock), HeldLockCheck::HELD);
    EXPECT_FALSE(Claimed_In_Other_Process(index)) << "served: the second launcher is refused";
    const KW_string path = Get_Named_Object_Path(Index_Lock(index).c_str(), "mutex");
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
    EXPECT_FALSE(Is_Named_Mutex_Name_Held(lock)) << "the holder could know";
    std::unique_ptr<OtherProcess> other;
    if (c.Other == Meanwhile::OPEN_NAME) {
      const KW_string name = Index_Lock(index);
      other = std::make_unique<OtherProcess>([name] {
        bool existed = true;
        return int32_t(Create_Named_Mutex(name.c_str(), false, &existed) != nullptr && !existed);
      });
      ASSERT_EQ(other->Get(), 1) << "the other process made the name anew";
    } else if (c.Other == Meanwhile::CLAIM) {
      other = std::make_unique<OtherProcess>([index] {
        int32_t wanted = index;
        KWHandle taken = nullptr;
        KW_string why;
        return int32_t(Claim_Instance_Index(wanted, true, taken, why) ? 1 : 0);
      });
      ASSERT_EQ(other->Get(), 1) << "the other launcher claimed the free name";
    }
    const KWHandle before = lock;
    EXPECT_EQ(Keep_Index_Lock(index, lock), c.Found);
    if (c.Found == HeldLockCheck::RETAKEN) {
      EXPECT_NE(lock, before);
      EXPECT_TRUE(Is_Named_Mutex_Name_Held(lock));
      EXPECT_EQ(Keep_Index_Lock(index, lock), HeldLockCheck::HELD);
      EXPECT_FALSE(Claimed_In_Other_Process(index))
          << "a second launcher at index " << index << " was let run after the file's removal";
      if (other) other->Stop();
      EXPECT_FALSE(Claimed_In_Other_Process(index)) << "still served once the other ended";
    } else {
      EXPECT_EQ(lock, before) << "the old handle is left to the caller";
      EXPECT_EQ(Keep_Index_Lock(index, lock), HeldLockCheck::LOST) << "the other one serves";
      if (other) other->Stop();
    }
    Close_Named_Mutex(lock);
  }
}

// The log-id lock is taken at start; another process of the user removes its file.
// At its next look (Keep_Log_Id_Lock) the launcher opens the name again and keeps it
// open, whoever made the file anew: a launcher started after that look never gets the
// same log id (and log file number), also once one that took the id in between has
// ended. The one that took it in between shares it (the launcher keeps its "LogID" and
// log file: it does not switch logs mid-run).
TEST(LauncherIndexClaimTest, RemovedLogIdLockFileIsKeptOpenSoNoLaterLauncherTakesTheLogId) {
  ScopedRuntimeFolder runtime("hg-logid-removed");
  ASSERT_FALSE(runtime.Path().empty());
  struct Case {
    const char* Family;
    bool Taken_Meanwhile;
    HeldLockCheck Found;
  };
  const Case cases[] = {
      {"KWLAUNCHERPROBE", false, HeldLockCheck::RETAKEN},
      {"KWLAUNCHERPROBETAKEN", true, HeldLockCheck::SHARED},
  };
  constexpr int32_t COUNT = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Family);
    const KW_string family = c.Family;
    const int32_t first = Acquire_Instance_Lock_Index(family, COUNT);
    ASSERT_EQ(first, 0);
    const KW_string name = Get_Instance_Lock_Mutex_Name(family, first);
    // The launcher's own handle of its log-id lock, as Hearthgate_Main opens it.
    KWHandle lock = Create_Named_Mutex(name.c_str(), false, nullptr);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(Keep_Log_Id_Lock(name, lock), HeldLockCheck::HELD);
    const KW_string path = Get_Named_Object_Path(name.c_str(), "mutex");
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
    std::unique_ptr<OtherProcess> between;
    if (c.Taken_Meanwhile) {
      between = std::make_unique<OtherProcess>(
          [family] { return Acquire_Instance_Lock_Index(family, COUNT); });
      ASSERT_EQ(between->Get(), first) << "before the look the id is free";
    }
    EXPECT_EQ(Keep_Log_Id_Lock(name, lock), c.Found);
    EXPECT_TRUE(Is_Named_Mutex_Name_Held(lock));
    EXPECT_EQ(Keep_Log_Id_Lock(name, lock), HeldLockCheck::HELD);
    if (between) between->Stop();
    OtherProcess later([family] { return Acquire_Instance_Lock_Index(family, COUNT); });
    EXPECT_GE(later.Get(), 0);
    EXPECT_NE(later.Get(), first) << "a later launcher took the running one's log id";
    Close_Named_Mutex(lock);
  }
}

// A launcher serves an index; another process of the user puts something that is no
// mutex file at its index lock's name (a FIFO, a link, a folder). The launcher cannot
// open the name again, and keeps its old handle; a launcher started now cannot open the
// name either. The index is still the first one's: the second launcher must be refused
// (here no role lock shows the index served, as before the children open their
// channels), or the first must learn that it lost the index.
TEST(LauncherIndexClaimTest, IndexLockNameTakenByAnotherKindOfFileLeavesOneServer) {
  ScopedRuntimeFolder runtime("hg-claim-replaced");
  ASSERT_FALSE(runtime.Path().empty());
  enum class Kind { FIFO, LINK, FOLDER, LOCKED_FILE };
  struct Case {
    const char* Name;
    Kind Put;
  };
  const Case cases[] = {
      {"a FIFO", Kind::FIFO},
      {"a symbolic link to a file of the user", Kind::LINK},
      {"a folder", Kind::FOLDER},
      {"a file of the user another process keeps locked", Kind::LOCKED_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t index = Unheld_Indexes(60, 1);
    int32_t claimed = index;
    KWHandle lock = nullptr;
    KW_string refusal;
    ASSERT_TRUE(Claim_Instance_Index(claimed, true, lock, refusal)) << refusal;
    const KW_string path = Get_Named_Object_Path(Index_Lock(index).c_str(), "mutex");
    const KW_string target = runtime.Path() + "/link-target";
    int locked = -1;
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
    switch (c.Put) {
      case Kind::FIFO:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        break;
      case Kind::LINK: {
        const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
        break;
      }
      case Kind::FOLDER:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        break;
      case Kind::LOCKED_FILE:
        // Kept exclusively locked: every open of the name gives up after its bound.
        locked = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(locked, 0) << path;
        ASSERT_EQ(ftruncate(locked, 1), 0);
        ASSERT_EQ(flock(locked, LOCK_EX | LOCK_NB), 0);
        break;
    }
    EXPECT_NE(Keep_Index_Lock(index, lock), HeldLockCheck::RETAKEN) << "nothing to take";
    // The second launcher keeps what it took while the first one looks again.
    OtherProcess second([index] {
      int32_t wanted = index;
      KWHandle taken = nullptr;
      KW_string why;
      return int32_t(Claim_Instance_Index(wanted, true, taken, why) ? 1 : 0);
    });
    ASSERT_NE(second.Get(), INT32_MIN) << "the second launcher did not answer";
    const HeldLockCheck found = Keep_Index_Lock(index, lock);
    EXPECT_FALSE(second.Get() == 1 && found != HeldLockCheck::LOST)
        << "two launchers serve index " << index << ": a second one claimed it, and the first "
        << "still does (its look found " << found << ")";
    second.Stop();
    if (c.Put == Kind::FOLDER) {
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
    unlink(target.c_str());
    if (locked >= 0) close(locked);
    Close_Named_Mutex(lock);
  }
}
