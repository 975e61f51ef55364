/*
 * Checks the firewall model through its public calls, with a registry store of its own for each
 * fixture test. The fixture forces the service available before a test and hands the choice back
 * to the environment afterwards, so a test that changes the override need not restore it. Tests
 * make changes and read them back through the get and list calls; two also reach below that
 * interface, one writing raw values into a model key and one holding the keys' locks. The last two
 * tests work as child and parent: the parent starts this same program filtered to the child, and
 * both change one store.
 */
#include "platform/FirewallModel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/RegistryStore.h"
#include "testing/BoundedCall.h"
#include "testing/platform/helpers/HeldRegistryKeyLock.h"
#include "testing/platform/helpers/ScopedRegistryRoot.h"
#include "testing/TestDeadlines.h"
#include "testing/TestShards.h"

namespace {

// The two paths first differ at 'R' against 'I', so the sorted lists below put SERVER before
// CLIENT. Both contain upper-case letters, so they also exercise the %XX escaping of stored names.
const std::string CLIENT = "/games/TarrowHosts/RudadoZ.exe";
const std::string SERVER = "/games/TarrowHosts/InstanceServerG.exe";

// Each test gets its own store and an available firewall.
class FirewallModelTest : public ::testing::Test {
 protected:
  // Root is a member, so it exists before this runs. A fatal failure here keeps the test body from
  // running, so nothing is stored when Root has no path. Override 0 makes the tests independent of
  // a KW_FIREWALL_UNAVAILABLE set by whoever runs them.
  void SetUp() override {
    ASSERT_FALSE(Root.Path().empty());
    Set_Firewall_Unavailable_Override(0);
  }
  void TearDown() override { Set_Firewall_Unavailable_Override(-1); }
  ScopedRegistryRoot Root;
};

// Sorts by byte value, so that the comparisons do not depend on the order in which the store lists
// its values: digits come before upper-case letters, and those before lower-case ones.
std::vector<std::string> Paths_Of(const std::vector<FirewallApplicationStruct>& applications) {
  std::vector<std::string> out;
  for (const FirewallApplicationStruct& application : applications) out.push_back(application.Image_Path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FirewallModelTest, ApplicationsAddQueryEnableRemove) {
  EXPECT_EQ(Firewall_Connect(), FIREWALL_S_OK);
  FirewallApplicationStruct entry;
  EXPECT_EQ(Firewall_Get_Application(CLIENT, entry), FIREWALL_E_NOT_FOUND);
  ASSERT_EQ(Firewall_Add_Application(CLIENT, "Kettlewick"), FIREWALL_S_OK);
  ASSERT_EQ(Firewall_Add_Application(CLIENT, "TarrowHosts"), FIREWALL_S_OK);  // replaces
  ASSERT_EQ(Firewall_Add_Application(SERVER, "TarrowHosts"), FIREWALL_S_OK);
  ASSERT_EQ(Firewall_Get_Application(CLIENT, entry), FIREWALL_S_OK);
  EXPECT_EQ(entry.Image_Path, CLIENT);
  EXPECT_EQ(entry.Name, "TarrowHosts");
  EXPECT_TRUE(entry.Enabled);

  // Flag and name share one stored value, here "1:TarrowHosts" becoming "0:TarrowHosts", so
  // changing the flag has to carry the name over. Both are checked below.
  ASSERT_EQ(Firewall_Set_Application_Enabled(CLIENT, false), FIREWALL_S_OK);
  ASSERT_EQ(Firewall_Get_Application(CLIENT, entry), FIREWALL_S_OK);
  EXPECT_FALSE(entry.Enabled);
  EXPECT_EQ(entry.Name, "TarrowHosts");
  EXPECT_EQ(Firewall_Set_Application_Enabled("/no/such", true), FIREWALL_E_NOT_FOUND);

  std::vector<FirewallApplicationStruct> all;
  ASSERT_EQ(Firewall_List_Applications(all), FIREWALL_S_OK);
  EXPECT_EQ(Paths_Of(all), (std::vector<std::string>{SERVER, CLIENT}));  // sorted

  EXPECT_EQ(Firewall_Remove_Application(CLIENT), FIREWALL_S_OK);
  EXPECT_EQ(Firewall_Remove_Application(CLIENT), FIREWALL_E_NOT_FOUND);  // nothing was removed
  // The vector still holds the two entries of the earlier listing, so expecting exactly one also
  // checks that a listing replaces the old contents instead of appending.
  ASSERT_EQ(Firewall_List_Applications(all), FIREWALL_S_OK);
  EXPECT_EQ(Paths_Of(all), (std::vector<std::string>{SERVER}));
}

// The first two paths differ only in case and would share one value in the store, which ignores
// case. Escaped, the second is kept as "/games/%52udado%5A.exe" ('R' is 0x52, 'Z' is 0x5A), so
// both survive. The third holds a literal "%41", which would come back as 'A' if '%' itself were
// not escaped.
TEST_F(FirewallModelTest, ImagePathsAreCaseSensitiveAndKeptWhole) {
  const std::string lower = "/games/rudadoz.exe";
  const std::string upper = "/games/RudadoZ.exe";
  const std::string odd = "/games/100%/a b\\c:%41.exe";
  ASSERT_EQ(Firewall_Add_Application(lower, "a"), FIREWALL_S_OK);
  ASSERT_EQ(Firewall_Add_Application(upper, "b"), FIREWALL_S_OK);
  ASSERT_EQ(Firewall_Add_Application(odd, "c"), FIREWALL_S_OK);
  FirewallApplicationStruct entry;
  ASSERT_EQ(Firewall_Get_Application(lower, entry), FIREWALL_S_OK);
  EXPECT_EQ(entry.Name, "a");
  ASSERT_EQ(Firewall_Get_Application(upper, entry), FIREWALL_S_OK);
  EXPECT_EQ(entry.Name, "b");
  std::vector<FirewallApplicationStruct> all;
  ASSERT_EQ(Firewall_List_Applications(all), FIREWALL_S_OK);
  EXPECT_EQ(Paths_Of(all), (std::vector<std::string>{odd, upper, lower}));
}

// Lengths are one byte over each limit, the first that must be refused. Zero is the only bad port
// that a uint16_t can carry, and protocol 1 is neither TCP (6) nor UDP (17). The empty list at the
// end shows that a refused application leaves no entry behind.
TEST_F(FirewallModelTest, RefusesBadArguments) {
  EXPECT_EQ(Firewall_Add_Application("", "x"), FIREWALL_E_INVALID_ARG);
  EXPECT_EQ(Firewall_Add_Application(std::string(FIREWALL_MAX_PATH + 1, 'a'), "x"),
            FIREWALL_E_INVALID_ARG);
  EXPECT_EQ(Firewall_Add_Application(CLIENT, std::string(FIREWALL_MAX_NAME + 1, 'n')),
            FIREWALL_E_INVALID_ARG);
  EXPECT_EQ(Firewall_Add_Port(0, FIREWALL_PROTOCOL_TCP, "x"), FIREWALL_E_INVALID_ARG);
  EXPECT_EQ(Firewall_Add_Port(80, 1, "x"), FIREWALL_E_INVALID_ARG);
  std::vector<FirewallApplicationStruct> all;
  ASSERT_EQ(Firewall_List_Applications(all), FIREWALL_S_OK);
  EXPECT_TRUE(all.empty());
}

TEST_F(FirewallModelTest, PortsAndUPnPService) {
  ASSERT_EQ(Firewall_Add_Port(16030, FIREWALL_PROTOCOL_TCP, "TarrowHosts"), FIREWALL_S_OK);
  // The protocol is part of the stored name, "16030/6" and "16030/17", so the second call adds a
  // port and does not replace the first.
  ASSERT_EQ(Firewall_Add_Port(16030, FIREWALL_PROTOCOL_UDP, "TarrowHosts"), FIREWALL_S_OK);
  std::vector<FirewallPortStruct> ports;
  ASSERT_EQ(Firewall_List_Ports(ports), FIREWALL_S_OK);
  ASSERT_EQ(ports.size(), 2u);
  // The port list is not sorted here, so these checks also fix the order of Firewall_List_Ports:
  // TCP before UDP for the same number.
  EXPECT_EQ(ports[0].Port, 16030);
  EXPECT_EQ(ports[0].Protocol, FIREWALL_PROTOCOL_TCP);
  EXPECT_EQ(ports[1].Protocol, FIREWALL_PROTOCOL_UDP);
  EXPECT_EQ(ports[1].Name, "TarrowHosts");
  EXPECT_EQ(Firewall_Remove_Port(16030, FIREWALL_PROTOCOL_TCP), FIREWALL_S_OK);
  EXPECT_EQ(Firewall_Remove_Port(16030, FIREWALL_PROTOCOL_TCP), FIREWALL_E_NOT_FOUND);
  ASSERT_EQ(Firewall_List_Ports(ports), FIREWALL_S_OK);
  ASSERT_EQ(ports.size(), 1u);

  // Starts as true so that a call which left it untouched would fail the check; a service never
  // set has to read as off.
  bool enabled = true;
  ASSERT_EQ(Firewall_Get_UPnP_Service_Enabled(enabled), FIREWALL_S_OK);
  EXPECT_FALSE(enabled);
  ASSERT_EQ(Firewall_Set_UPnP_Service_Enabled(true), FIREWALL_S_OK);
  ASSERT_EQ(Firewall_Get_UPnP_Service_Enabled(enabled), FIREWALL_S_OK);
  EXPECT_TRUE(enabled);
}

TEST_F(FirewallModelTest, UnavailableServiceFailsEveryCallAndChangesNothing) {
  ASSERT_EQ(Firewall_Add_Application(CLIENT, "TarrowHosts"), FIREWALL_S_OK);
  // Both ways of making the service absent go through the same calls. The checks in the loop are
  // EXPECT, not ASSERT: an ASSERT would leave the test early and keep the variable set for later
  // tests in this process.
  for (const char* setting : {"override", "environment"}) {
    if (std::string(setting) == "override") {
      Set_Firewall_Unavailable_Override(1);
    } else {
      // The environment counts only while the override is -1, so the 1 of the first pass has to be
      // withdrawn.
      Set_Firewall_Unavailable_Override(-1);
      setenv("KW_FIREWALL_UNAVAILABLE", "1", 1);
    }
    EXPECT_FALSE(Is_Firewall_Available()) << setting;
    EXPECT_EQ(Firewall_Connect(), FIREWALL_E_SERVICE_UNAVAILABLE);
    // 0x800706D9 & 0xFFFF is 0x06D9, which is 1753.
    EXPECT_EQ(Firewall_Connect() & 0xFFFF, 1753);  // the callers' "service is disabled" test
    FirewallApplicationStruct entry;
    std::vector<FirewallApplicationStruct> all;
    std::vector<FirewallPortStruct> ports;
    bool enabled = false;
    EXPECT_EQ(Firewall_Add_Application(SERVER, "x"), FIREWALL_E_SERVICE_UNAVAILABLE);
    EXPECT_EQ(Firewall_Remove_Application(CLIENT), FIREWALL_E_SERVICE_UNAVAILABLE);
    EXPECT_EQ(Firewall_Get_Application(CLIENT, entry), FIREWALL_E_SERVICE_UNAVAILABLE);
    EXPECT_EQ(Firewall_Set_Application_Enabled(CLIENT, false), FIREWALL_E_SERVICE_UNAVAILABLE);
    EXPECT_EQ(Firewall_List_Applications(all), FIREWALL_E_SERVICE_UNAVAILABLE);
    EXPECT_EQ(Firewall_Add_Port(1, FIREWALL_PROTOCOL_TCP, "x"), FIREWALL_E_SERVICE_UNAVAILABLE);
    EXPECT_EQ(Firewall_Remove_Port(1, FIREWALL_PROTOCOL_TCP), FIREWALL_E_SERVICE_UNAVAILABLE);
    EXPECT_EQ(Firewall_List_Ports(ports), FIREWALL_E_SERVICE_UNAVAILABLE);
    EXPECT_EQ(Firewall_Get_UPnP_Service_Enabled(enabled), FIREWALL_E_SERVICE_UNAVAILABLE);
    EXPECT_EQ(Firewall_Set_UPnP_Service_Enabled(true), FIREWALL_E_SERVICE_UNAVAILABLE);
  }
  // The override is still -1 from the second pass, so removing the variable is enough to bring the
  // service back. The list must then hold CLIENT alone: the refused add of SERVER and removal of
  // CLIENT left no trace.
  unsetenv("KW_FIREWALL_UNAVAILABLE");
  EXPECT_TRUE(Is_Firewall_Available());
  std::vector<FirewallApplicationStruct> all;
  ASSERT_EQ(Firewall_List_Applications(all), FIREWALL_S_OK);
  EXPECT_EQ(Paths_Of(all), (std::vector<std::string>{CLIENT}));
}

// Writes values that the model would not write itself, next to one good entry that the listing
// must still return. One bad entry must not fail the whole call.
TEST_F(FirewallModelTest, CorruptEntriesAreSkipped) {
  ASSERT_EQ(Firewall_Add_Application(CLIENT, "TarrowHosts"), FIREWALL_S_OK);
  std::unique_ptr<RegistryStoreKey> key;
  ASSERT_EQ(RegistryStoreKey::Open(REGISTRY_ROOT_LOCAL_MACHINE,
                                   "Software\\KW\\FirewallModel\\AuthorizedApplications", false,
                                   false, key),
            ERROR_SUCCESS);
  const uint32_t number = 7;
  // Three kinds of damage: a number where text is expected, a flag that is neither 0 nor 1, and an
  // escape with one hex digit instead of two. The texts are 4 bytes long with their NUL.
  ASSERT_EQ(key->Set_Value("/bad/type", REG_DWORD, &number, 4), ERROR_SUCCESS);
  ASSERT_EQ(key->Set_Value("/bad/flag", REG_SZ, "x:y", 4), ERROR_SUCCESS);
  ASSERT_EQ(key->Set_Value("/bad/escape%4", REG_SZ, "1:y", 4), ERROR_SUCCESS);
  std::vector<FirewallApplicationStruct> all;
  ASSERT_EQ(Firewall_List_Applications(all), FIREWALL_S_OK);
  EXPECT_EQ(Paths_Of(all), (std::vector<std::string>{CLIENT}));
  FirewallApplicationStruct entry;
  EXPECT_EQ(Firewall_Get_Application("/bad/type", entry), FIREWALL_E_NOT_FOUND);
}

// Every change whose key another process keeps locked (all at once, on threads of their
// own) fails with FIREWALL_E_TIMEOUT after the store's bound, never with success, and
// changes nothing; once the holders let go, each one succeeds (in the table's order).
TEST_F(FirewallModelTest, ChangesOfAKeyHeldElsewhereFailWithATimeOutAndChangeNothing) {
  ASSERT_EQ(Firewall_Add_Application(CLIENT, "TarrowHosts"), FIREWALL_S_OK);
  ASSERT_EQ(Firewall_Add_Port(16030, FIREWALL_PROTOCOL_TCP, "TarrowHosts"), FIREWALL_S_OK);
  ASSERT_EQ(Firewall_Set_UPnP_Service_Enabled(false), FIREWALL_S_OK);
  // The lambdas capture nothing, since CLIENT and SERVER have namespace scope; that lets them
  // convert to plain function pointers and the table be constexpr.
  struct Change {
    const char* Label;
    int32_t (*Call)();
  };
  static constexpr Change CHANGES[] = {
      {"add an application", [] { return Firewall_Add_Application(SERVER, "TarrowHosts"); }},
      {"disable an application", [] { return Firewall_Set_Application_Enabled(CLIENT, false); }},
      {"remove an application", [] { return Firewall_Remove_Application(CLIENT); }},
      {"add a port", [] { return Firewall_Add_Port(16040, FIREWALL_PROTOCOL_UDP, "x"); }},
      {"remove a port", [] { return Firewall_Remove_Port(16030, FIREWALL_PROTOCOL_TCP); }},
      {"enable the UPnP service", [] { return Firewall_Set_UPnP_Service_Enabled(true); }},
  };
  // Flattens the three keys into one text that can be compared whole. The setup above gives "upnp
  // off", then CLIENT with " on", then "16030/6", separated by '|'.
  const auto state = [] {
    std::vector<FirewallApplicationStruct> applications;
    std::vector<FirewallPortStruct> ports;
    bool upnp = false;
    Firewall_List_Applications(applications);
    Firewall_List_Ports(ports);
    Firewall_Get_UPnP_Service_Enabled(upnp);
    std::string text = upnp ? "upnp on" : "upnp off";
    for (const FirewallApplicationStruct& application : applications) {
      text += "|" + application.Image_Path + (application.Enabled ? " on" : " off");
    }
    for (const FirewallPortStruct& port : ports) {
      text += "|" + std::to_string(port.Port) + "/" + std::to_string(port.Protocol);
    }
    return text;
  };
  const std::string before = state();

  std::vector<std::unique_ptr<HeldRegistryKeyLock>> held;
  for (const char* path : {"Software\\KW\\FirewallModel\\AuthorizedApplications",
                           "Software\\KW\\FirewallModel\\GloballyOpenPorts",
                           "Software\\KW\\FirewallModel\\Services"}) {
    // The key closes at the end of each pass, while the lock made from its folder lives on in held
    // until that is cleared.
    std::unique_ptr<RegistryStoreKey> key;
    ASSERT_EQ(RegistryStoreKey::Open(REGISTRY_ROOT_LOCAL_MACHINE, path, true, false, key),
              ERROR_SUCCESS);
    held.push_back(std::make_unique<HeldRegistryKeyLock>(key->Get_Folder()));
    ASSERT_TRUE(held.back()->Is_Held()) << path;
  }
  // Starting from FIREWALL_S_OK, an entry that no thread wrote fails the check for a timeout. The
  // vector has its full size before the threads start, so each writes its own element without a
  // lock, and the joins come before the reads.
  std::vector<int32_t> results(std::size(CHANGES), FIREWALL_S_OK);
  // The limit is a single lock wait plus a margin. Six calls made one after another could each
  // wait that long, so they have to run at once, including the three that want the same key.
  EXPECT_TRUE(kw_test::Returns_Within(
      std::chrono::milliseconds(REGISTRY_LOCK_WAIT_MS) + kw_test::PROMPT_RETURN,
      [&] {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < results.size(); ++i) {
          threads.emplace_back([&, i] { results[i] = CHANGES[i].Call(); });
        }
        for (std::thread& thread : threads) thread.join();
      },
      [&] { held.clear(); }));
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], FIREWALL_E_TIMEOUT) << CHANGES[i].Label;
  }
  EXPECT_EQ(state(), before);

  held.clear();
  // The order matters: CLIENT must be disabled before it is removed, or the disabling would give
  // FIREWALL_E_NOT_FOUND. At the end SERVER, port 16040/17 and an enabled UPnP service remain.
  for (const Change& change : CHANGES) EXPECT_EQ(change.Call(), FIREWALL_S_OK) << change.Label;
  EXPECT_NE(state(), before);
}

// The body of the second process of the next test; skipped in a normal run.
TEST(FirewallModelHelper, SecondProcess) {
  const char* remove = getenv("KW_FIREWALL_TEST_REMOVE");
  if (remove == nullptr) GTEST_SKIP() << "runs only as the second process of SharedBetweenProcesses";
  FirewallApplicationStruct entry;
  ASSERT_EQ(Firewall_Get_Application(CLIENT, entry), FIREWALL_S_OK);  // the first one's entry
  ASSERT_EQ(Firewall_Add_Application(SERVER, "TarrowHosts"), FIREWALL_S_OK);
  ASSERT_EQ(Firewall_Remove_Application(remove), FIREWALL_S_OK);
}

TEST_F(FirewallModelTest, SharedBetweenProcesses) {
  ASSERT_EQ(Firewall_Add_Application(CLIENT, "TarrowHosts"), FIREWALL_S_OK);
  // Set before the start so that the child inherits it, and removed before started is checked: a
  // fatal failure there would leave it set, and the helper test would then run in this process
  // too.
  setenv("KW_FIREWALL_TEST_REMOVE", CLIENT.c_str(), 1);
  kw_test::Clear_Shard_Environment();
  ChildStartStruct start;
  // On Linux this names the running executable, so the child is this test program, and the filter
  // leaves it one test.
  start.Application_Name = "/proc/self/exe";
  start.Arguments = "--gtest_filter=FirewallModelHelper.SecondProcess";
  ChildProcess second;
  const bool started = second.Start(start);
  unsetenv("KW_FIREWALL_TEST_REMOVE");
  ASSERT_TRUE(started);
  ASSERT_TRUE(second.Wait_For_Exit(test_wait::PROCESS_EVENT_MS));
  EXPECT_EQ(second.Get_Exit_Code(), 0u);
  // A skipped test also exits with 0, so the exit code alone does not show that the child did its
  // work; the changed list does.
  std::vector<FirewallApplicationStruct> all;
  ASSERT_EQ(Firewall_List_Applications(all), FIREWALL_S_OK);
  EXPECT_EQ(Paths_Of(all), (std::vector<std::string>{SERVER}));  // its entry, and ours gone
}

}  // namespace
