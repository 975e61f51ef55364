/*
 * Exercises NATUtilsClass against the modelled firewall, reading the outcome back through the
 * model's own listing calls instead of trusting the returned values alone. The fixture opens a
 * store for each test, marks the firewall as available and replaces the global entry name, and
 * puts the name back afterwards. Two rules recur: a call that finds the firewall released gives it
 * back when it is done, whereas a state query keeps it held until Release_Firewall. Entries belong
 * to the store and not to the object that added them, so separate NATUtilsClass objects see and
 * remove each other's.
 */
#include "KWNet/NATUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/FirewallModel.h"
#include "testing/platform/helpers/ScopedRegistryRoot.h"

namespace {

const std::string CLIENT = "/games/TarrowHosts/RudadoZ.exe";
const std::string SERVER = "/games/TarrowHosts/InstanceServerG.exe";

// Each test gets its own store, an available firewall and the launcher's entry name.
class NATUtilsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the set-up and keeps the test body from running, so no test works
  // without a registry root.
  void SetUp() override {
    ASSERT_FALSE(Root.Path().empty());
    Set_Firewall_Unavailable_Override(0);
    // The entry name is a process-wide global. Without saving and restoring it, the test that
    // expects the initial name would depend on the order in which tests run.
    Saved_Name = Firewall_Application_Name;
    NATUtilsClass::Set_Firewall_Entry_Name(KW_wstring(u"TarrowHosts"));
  }
  void TearDown() override {
    Set_Firewall_Unavailable_Override(-1);
    Firewall_Application_Name = Saved_Name;
  }
  // A failed listing is recorded but does not stop the caller, which is why tests assert the size
  // before they index the result.
  static std::vector<FirewallApplicationStruct> Applications() {
    std::vector<FirewallApplicationStruct> out;
    EXPECT_EQ(Firewall_List_Applications(out), FIREWALL_S_OK);
    return out;
  }
  static std::vector<FirewallPortStruct> Ports() {
    std::vector<FirewallPortStruct> out;
    EXPECT_EQ(Firewall_List_Ports(out), FIREWALL_S_OK);
    return out;
  }
  ScopedRegistryRoot Root;
  KW_wstring Saved_Name;
};

// Runs without the fixture, whose set-up would already have replaced the initial name. A null name
// is ignored, so the earlier one must still be there after that call. The saved name is put back
// at the end because nothing else restores it here.
TEST(NATUtilsNameTest, StartsAsKettlewickAndBothSettersReplaceIt) {
  const KW_wstring saved = Firewall_Application_Name;
  EXPECT_EQ(saved, u"Kettlewick");
  NATUtilsClass::Set_Firewall_Entry_Name(u"TarrowHosts");
  EXPECT_EQ(Firewall_Application_Name, u"TarrowHosts");
  Set_Firewall_Application_Name(nullptr);
  EXPECT_EQ(Firewall_Application_Name, u"TarrowHosts");
  Set_Firewall_Application_Name(saved.c_str());
  EXPECT_EQ(&NATUtilsClass::Get(), &NATUtilsClass::Get());
}

TEST_F(NATUtilsTest, NullPathAuthorisesTheRunningExecutable) {
  NATUtilsClass nat;
  ASSERT_TRUE(nat.Add_Firewall_Exclusion(nullptr));
  EXPECT_FALSE(nat.Is_Firewall_Held());  // acquired and released by the call itself
  // The expected path is taken from the Linux link to the running executable, independently of how
  // NATUtilsClass finds it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto applications = Applications();
  ASSERT_EQ(applications.size(), 1u);
  EXPECT_EQ(applications[0].Image_Path, self);
  EXPECT_EQ(applications[0].Name, "TarrowHosts");
  EXPECT_TRUE(applications[0].Enabled);
  ASSERT_TRUE(nat.Remove_Firewall_Exclusion(nullptr));
  EXPECT_TRUE(Applications().empty());
}

// Both objects add the same two paths, so four successful adds leave two entries. The first
// object's removals empty the store, and the second's then fail because there is nothing left to
// remove.
TEST_F(NATUtilsTest, LauncherRoadWithTwoLaunchers) {
  NATUtilsClass first;
  NATUtilsClass second;
  for (NATUtilsClass* nat : {&first, &second}) {
    EXPECT_TRUE(nat->Add_Firewall_Exclusion(CLIENT.c_str()));  // adding again replaces
    EXPECT_TRUE(nat->Add_Firewall_Exclusion(SERVER.c_str()));
  }
  EXPECT_EQ(Applications().size(), 2u);
  EXPECT_TRUE(first.Remove_Firewall_Exclusion(CLIENT.c_str()));
  EXPECT_TRUE(first.Remove_Firewall_Exclusion(SERVER.c_str()));
  EXPECT_TRUE(Applications().empty());  // the first to exit removes the shared entries
  EXPECT_FALSE(second.Remove_Firewall_Exclusion(CLIENT.c_str()));
  EXPECT_FALSE(second.Remove_Firewall_Exclusion(SERVER.c_str()));
}

TEST_F(NATUtilsTest, UnavailableFirewallFailsAtOnce) {
  NATUtilsClass nat;
  // This entry goes in while the firewall is still available, so the final check covers both
  // refused calls: one entry for CLIENT means that SERVER was not added and CLIENT was not
  // removed.
  ASSERT_TRUE(nat.Add_Firewall_Exclusion(CLIENT.c_str()));
  Set_Firewall_Unavailable_Override(1);
  EXPECT_FALSE(nat.Is_Firewall_Available());
  EXPECT_FALSE(nat.Add_Firewall_Exclusion(SERVER.c_str()));
  EXPECT_FALSE(nat.Remove_Firewall_Exclusion(CLIENT.c_str()));
  // An unreachable firewall answers UNKNOWN, which callers can tell from NO_ENTRY, the answer when
  // the firewall works but does not list the path.
  EXPECT_EQ(nat.Get_Firewall_Exclusion_State(u"/games/TarrowHosts/RudadoZ.exe"), FIREWALL_STATE_UNKNOWN);
  EXPECT_FALSE(nat.Enable_Firewall_Exclusion(u"/games/TarrowHosts/RudadoZ.exe"));
  EXPECT_FALSE(nat.Open_Firewall_Port(16030, u"TCP"));
  EXPECT_EQ(nat.Get_UPnP_Service_State(), FIREWALL_STATE_UNKNOWN);
  EXPECT_FALSE(nat.Enable_UPnP_Service());
  EXPECT_FALSE(nat.Is_Firewall_Held());
  Set_Firewall_Unavailable_Override(0);
  auto applications = Applications();
  ASSERT_EQ(applications.size(), 1u);
  EXPECT_EQ(applications[0].Image_Path, CLIENT);
}

TEST_F(NATUtilsTest, RefusesPathsTooLongInsteadOfCuttingThem) {
  NATUtilsClass nat;
  // The slash plus FIREWALL_MAX_PATH letters is one character more than the limit, so it is too
  // long whether or not the limit counts a terminator.
  const std::string long_path = "/" + std::string(FIREWALL_MAX_PATH, 'a');
  EXPECT_FALSE(nat.Add_Firewall_Exclusion(long_path.c_str()));
  EXPECT_FALSE(nat.Add_Firewall_Exclusion(""));
  EXPECT_TRUE(Applications().empty());
  EXPECT_FALSE(nat.Is_Firewall_Held());
}

TEST_F(NATUtilsTest, ExclusionStateAndEnable) {
  NATUtilsClass nat;
  const KW_wstring client = u"/games/TarrowHosts/RudadoZ.exe";
  EXPECT_EQ(nat.Get_Firewall_Exclusion_State(client), FIREWALL_STATE_NO_ENTRY);
  EXPECT_TRUE(nat.Is_Firewall_Held());  // the state queries keep the firewall held
  // Enabling acts on an existing entry only; it fails for a missing one and does not create it.
  EXPECT_FALSE(nat.Enable_Firewall_Exclusion(client));
  ASSERT_TRUE(nat.Add_Firewall_Exclusion(CLIENT.c_str()));
  EXPECT_TRUE(nat.Is_Firewall_Held());  // held on entry: Add leaves it so
  EXPECT_EQ(nat.Get_Firewall_Exclusion_State(client), FIREWALL_STATE_ENABLED);
  // The entry is disabled through the model directly, so the next query must read the store to see
  // the change.
  ASSERT_EQ(Firewall_Set_Application_Enabled(CLIENT, false), FIREWALL_S_OK);
  EXPECT_EQ(nat.Get_Firewall_Exclusion_State(client), FIREWALL_STATE_DISABLED);
  EXPECT_TRUE(nat.Enable_Firewall_Exclusion(client));
  EXPECT_EQ(nat.Get_Firewall_Exclusion_State(client), FIREWALL_STATE_ENABLED);
  nat.Release_Firewall();
  EXPECT_FALSE(nat.Is_Firewall_Held());
}

TEST_F(NATUtilsTest, PortsOpenOnceAndCloseOnRelease) {
  NATUtilsClass nat;
  EXPECT_FALSE(nat.Close_Firewall_Port(16030, u"TCP"));  // released: acquires nothing
  EXPECT_FALSE(nat.Is_Firewall_Held());
  ASSERT_TRUE(nat.Open_Firewall_Port(16030, u"TCP"));
  ASSERT_TRUE(nat.Open_Firewall_Port(16030, u"TCP"));  // already open: touches nothing
  EXPECT_EQ(nat.Get_Open_Port_Count(), 1);
  // The lower-case name falls through to UDP, and a port is identified by number and protocol
  // together. The open ports are therefore 16030 TCP, 16030 UDP and 15990 UDP: four successful
  // opens, three ports.
  ASSERT_TRUE(nat.Open_Firewall_Port(16030, u"tcp"));  // only "TCP" is TCP
  ASSERT_TRUE(nat.Open_Firewall_Port(15990, u"UDP"));
  EXPECT_EQ(nat.Get_Open_Port_Count(), 3);
  auto ports = Ports();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].Port, 16030);
  EXPECT_EQ(ports[0].Protocol, FIREWALL_PROTOCOL_TCP);
  EXPECT_EQ(ports[0].Name, "TarrowHosts");
  EXPECT_EQ(ports[1].Protocol, FIREWALL_PROTOCOL_UDP);

  // A port closed behind its back makes that close fail; the others still close.
  ASSERT_EQ(Firewall_Remove_Port(16030, FIREWALL_PROTOCOL_UDP), FIREWALL_S_OK);
  // Release drops every port from the count, including the one whose close fails, so the object
  // does not keep a stale entry.
  nat.Release_Firewall();
  EXPECT_EQ(nat.Get_Open_Port_Count(), 0);
  EXPECT_FALSE(nat.Is_Firewall_Held());
  EXPECT_TRUE(Ports().empty());
}

TEST_F(NATUtilsTest, UPnPServiceStateAndEnable) {
  NATUtilsClass nat;
  // The service reads as disabled here rather than unknown, because the firewall is available and
  // nothing has enabled the service yet.
  EXPECT_EQ(nat.Get_UPnP_Service_State(), FIREWALL_STATE_DISABLED);
  EXPECT_TRUE(nat.Enable_UPnP_Service());
  EXPECT_EQ(nat.Get_UPnP_Service_State(), FIREWALL_STATE_ENABLED);
}

}  // namespace
