#include "hearthgate/Launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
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
#include "testing/platform/helpers/HeldRegistryKeyLock.h"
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
// launcher lock and no role lock this process holds.
int32_t Unheld_Indexes(int32_t from, int32_t count) {
  for (int32_t base = from;; base += 100) {
    bool held = false;
    for (int32_t index = base; index < base + count; ++index) {
      held = held || Held_Here(Get_Instance_Lock_Mutex_Name("KWLAUNCHER", index));
      for (const bool server : {true, false}) {
        for (int32_t role = 0; role < 2; ++role) {
          held = held || Held_Here(Role_Lock(server, index, role));
        }
      }
    }
    if (!held) return base;
  }
}

TEST(LauncherIndexClaimTest, AnIndexInUseByAnotherProcessIsRefused) {
  ScopedRuntimeFolder runtime("hg-claim");
  ASSERT_FALSE(runtime.Path().empty());
  struct Case {
    const char* Name;
    int32_t Index;
    int32_t Lock_Index;
    std::vector<KW_string> Held;  // held before the claim
    KW_string Refusal;            // empty: claimed
    bool Takes_Lock;
  };
  // Indexes 4 to 9, unless this process holds locks of those.
  const int32_t i = Unheld_Indexes(4, 6);
  const auto text = [](const char* format, int32_t index) {
    KW_string line;
    String_Printf(line, format, index);
    return line;
  };
  const Case cases[] = {
      {"own lock index", i, i, {}, "", false},
      {"GAMEINDEX= on a free index", i + 1, 0, {}, "", true},
      {"-1 with no launcher at -1", -1, -1, {}, "", true},
      {"GAMEINDEX= on a held index", i + 2, 0, {Get_Instance_Lock_Mutex_Name("KWLAUNCHER", i + 2)},
       text("its instance lock KWLAUNCHER_ULock%d is held by another process", i + 2), false},
      {"-1 held", -1, -1, {Get_Instance_Lock_Mutex_Name("KWLAUNCHER", -1)},
       "its instance lock KWLAUNCHER_ULock-1 is held by another process", false},
      {"one role of each channel held", i + 3, i + 3,
       {Role_Lock(true, i + 3, 0), Role_Lock(false, i + 3, 1)}, "", false},
      {"both roles of the client channel held", i + 4, i + 4,
       {Role_Lock(false, i + 4, 0), Role_Lock(false, i + 4, 1)},
       text("other processes hold both role locks of its channel MireHGClient%d", i + 4), false},
      {"both roles of the server channel held", i + 5, 2,
       {Role_Lock(true, i + 5, 0), Role_Lock(true, i + 5, 1)},
       text("other processes hold both role locks of its channel MireHGServer%d", i + 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HeldObjects others;
    for (const KW_string& name : c.Held) ASSERT_TRUE(others.Hold(name)) << name;
    KWHandle index_lock = nullptr;
    KW_string refusal = "stale";
    const bool claimed = Claim_Instance_Index(c.Index, c.Lock_Index, index_lock, refusal);
    EXPECT_EQ(claimed, c.Refusal.empty());
    EXPECT_EQ(refusal, c.Refusal);
    EXPECT_EQ(index_lock != nullptr, c.Takes_Lock);
    if (c.Takes_Lock) {
      // Taken for good: the next launcher on that index is refused.
      KWHandle second_lock = nullptr;
      EXPECT_FALSE(Claim_Instance_Index(c.Index, c.Lock_Index, second_lock, refusal));
      EXPECT_EQ(second_lock, nullptr);
      Close_Named_Mutex(index_lock);
    }
    // The role locks looked at are let go: the channels can still take role 0.
    HeldObjects after;
    if (c.Refusal.empty()) {
      EXPECT_TRUE(after.Hold(Role_Lock(false, c.Index, 0)));
      EXPECT_TRUE(after.Hold(Role_Lock(true, c.Index, c.Held.empty() ? 0 : 1)));
    }
  }
}

// Another process keeps the locks of the launcher key and of the firewall's applications:
// the exit clean-up's four writes (one value, three removals) return within its exit
// allowance, not within a bound each, and change nothing; once the holder lets go, the
// removals go through.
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
  const std::pair<RegistryRoot, KW_string> held_keys[] = {
      {REGISTRY_ROOT_CURRENT_USER, launcher_key},
      {REGISTRY_ROOT_LOCAL_MACHINE, "Software\\KW\\FirewallModel\\AuthorizedApplications"},
  };
  for (const auto& [registry_root, path] : held_keys) {
    std::unique_ptr<RegistryStoreKey> key;
    ASSERT_EQ(RegistryStoreKey::Open(registry_root, path.c_str(), true, false, key), ERROR_SUCCESS);
    held.push_back(std::make_unique<HeldRegistryKeyLock>(key->Get_Folder()));
    ASSERT_TRUE(held.back()->Is_Held()) << path;
  }
  EXPECT_TRUE(kw_test::Returns_Within(
      std::chrono::milliseconds(HG_EXIT_REGISTRY_WAIT_MS) + kw_test::PROMPT_RETURN,
      [] { Launcher_Cleanup(); }, [&] { held.clear(); }));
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
