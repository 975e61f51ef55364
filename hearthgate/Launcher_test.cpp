#include "hearthgate/Launcher.h"

#include <gtest/gtest.h>

#include <vector>

#include "KWCore/StringUtils.h"
#include "KWLive/InstanceLock.h"
#include "platform/NamedObjects.h"
#include "testing/ScopedRuntimeFolder.h"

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

TEST(LauncherIndexClaimTest, AnIndexInUseByAnotherProcessIsRefused) {
  ScopedRuntimeFolder runtime("hg-claim");
  ASSERT_FALSE(runtime.Path().empty());
  struct Case {
    const char* Name;
    int32_t Index;
    int32_t Lock_Index;
    std::vector<KW_string> Held;  // held before the claim
    const char* Refusal;          // empty: claimed
    bool Takes_Lock;
  };
  const Case cases[] = {
      {"own lock index", 4, 4, {}, "", false},
      {"GAMEINDEX= on a free index", 5, 0, {}, "", true},
      {"-1 with no launcher at -1", -1, -1, {}, "", true},
      {"GAMEINDEX= on a held index", 6, 0, {Get_Instance_Lock_Mutex_Name("KWLAUNCHER", 6)},
       "its instance lock KWLAUNCHER_ULock6 is held by another process", false},
      {"-1 held", -1, -1, {Get_Instance_Lock_Mutex_Name("KWLAUNCHER", -1)},
       "its instance lock KWLAUNCHER_ULock-1 is held by another process", false},
      {"one role of each channel held", 7, 7, {Role_Lock(true, 7, 0), Role_Lock(false, 7, 1)},
       "", false},
      {"both roles of the client channel held", 8, 8,
       {Role_Lock(false, 8, 0), Role_Lock(false, 8, 1)},
       "other processes hold both role locks of its channel MireHGClient8", false},
      {"both roles of the server channel held", 9, 2,
       {Role_Lock(true, 9, 0), Role_Lock(true, 9, 1)},
       "other processes hold both role locks of its channel MireHGServer9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HeldObjects others;
    for (const KW_string& name : c.Held) ASSERT_TRUE(others.Hold(name)) << name;
    KWHandle index_lock = nullptr;
    KW_string refusal = "stale";
    const bool claimed = Claim_Instance_Index(c.Index, c.Lock_Index, index_lock, refusal);
    EXPECT_EQ(claimed, c.Refusal[0] == '\0');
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
    if (c.Refusal[0] == '\0') {
      EXPECT_TRUE(after.Hold(Role_Lock(false, c.Index, 0)));
      EXPECT_TRUE(after.Hold(Role_Lock(true, c.Index, c.Held.empty() ? 0 : 1)));
    }
  }
}

}  // namespace
