/*
 * Tests name resolution, the local address lists and the asynchronous lookup against a resolver
 * that answers from tables, and the port check against real loopback sockets. The fixture fills
 * the tables and installs the resolver for the length of each test. Table addresses are in network
 * order, while the expected values are in host order, so the conversions are tested as well.
 * Asynchronous tests count the resolver's lookups to show that one record serves every caller.
 */
#include "KWNet/HostLookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>

#include <atomic>
#include <map>

#include "KWNet/IPAddress.h"
#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/Network.h"
#include "testing/AtOnce.h"
#include "platform/Resolver.h"
#include "platform/Threads.h"
#include "testing/TestDeadlines.h"

namespace {

// Returns network order, the form in which the resolver hands out addresses.
uint32_t Net(const char* text) {
  in_addr value{};
  EXPECT_EQ(inet_pton(AF_INET, text, &value), 1);
  return value.s_addr;
}

// Answers from tables; nothing reaches a name server.
class TableResolver : public ResolverInterface {
 public:
  std::map<std::string, std::vector<uint32_t>> Names;
  std::map<uint32_t, std::string> Reverse;
  std::vector<InterfaceAddressStruct> Interfaces;
  std::string HostName = "testhost";
  // Atomic because lookup threads raise it while the test's own thread reads it.
  std::atomic<int> Lookups{0};

  bool Resolve_IPv4(const std::string& host, std::vector<uint32_t>& addresses) override {
    ++Lookups;
    // The match is exact, case included, so a lookup made with the upper-cased cache key instead
    // of the caller's spelling would find nothing.
    auto found = Names.find(host);
    if (found == Names.end()) return false;
    addresses = found->second;
    return true;
  }
  bool Get_Host_Name(std::string& name) override {
    name = HostName;
    // Clearing HostName is how a test makes the machine's own name unreadable.
    return !name.empty();
  }
  bool Get_Address_Name(uint32_t address, std::string& name) override {
    auto found = Reverse.find(address);
    if (found == Reverse.end()) return false;
    name = found->second;
    return true;
  }
  bool Get_Interface_Addresses(std::vector<InterfaceAddressStruct>& addresses) override {
    addresses = Interfaces;
    return true;
  }
};

class HostLookupTest : public ::testing::Test {
 protected:
  HostLookupTest() {
    Table.Interfaces = {{"lo", Net("127.0.0.1"), true, true},
                        {"eth0", Net("10.0.0.5"), true, false},
                        {"eth0:1", Net("10.0.0.5"), true, false},
                        {"eth1", Net("192.168.1.9"), false, false},
                        {"eth2", Net("81.2.3.4"), true, false}};
    // Two addresses tell the first from the last: Resolve_Host takes the last, Is_Local_Host the
    // first.
    Table.Names["example"] = {Net("1.2.3.4"), Net("5.6.7.8")};
    Table.Names["host.of.ten"] = {Net("10.0.0.5")};
    Table.Reverse[Net("10.0.0.5")] = "host.of.ten";
    Table.Reverse[Net("1.2.3.4")] = "example";
    Set_Resolver(&Table);
  }
  // The destructor's body runs before Table is destroyed, so the resolver is unset while the
  // object still exists.
  ~HostLookupTest() override { Set_Resolver(nullptr); }
  TableResolver Table;
};

std::vector<uint32_t> Addresses_Of(const std::vector<IPAddressClass>& list) {
  std::vector<uint32_t> out;
  for (const IPAddressClass& entry : list) out.push_back(entry.Get_Address());
  return out;
}

}  // namespace

TEST_F(HostLookupTest, ResolveHostTable) {
  EXPECT_EQ(IPAddressClass::Resolve_Host("1nvalid"), 0xFFFFFFFFu);
  EXPECT_EQ(IPAddressClass::Resolve_Host("10.1.2.3"), 0x0A010203u);
  EXPECT_EQ(IPAddressClass::Resolve_Host("example"), 0x05060708u);  // the last address
  EXPECT_EQ(IPAddressClass::Resolve_Host("unknown.name"), 0u);
  EXPECT_EQ(IPAddressClass::Resolve_Host(""), 0x51020304u);  // own: the last interface
  // Null, the empty name and the machine's own name all end at the last usable interface,
  // 81.2.3.4.
  EXPECT_EQ(IPAddressClass::Resolve_Host(nullptr), 0x51020304u);
  EXPECT_EQ(IPAddressClass::Resolve_Host("testhost"), 0x51020304u);
  Table.HostName.clear();
  EXPECT_EQ(IPAddressClass::Resolve_Host(""), 0u);
}

TEST_F(HostLookupTest, LocalAddressesAreTheUpInterfacesOnceWithLoopbackOnlyAlone) {
  IPAddressClass::Find_Local_Addresses();
  EXPECT_EQ(Addresses_Of(IPAddressClass::Get_Local_Addresses()), (std::vector<uint32_t>{0x0A000005, 0x51020304}));
  EXPECT_EQ(NetworkClass::Find_Local_Addresses(), 0);
  EXPECT_EQ(Addresses_Of(NetworkClass::Get_Local_Addresses()), (std::vector<uint32_t>{0x0A000005, 0x51020304}));
  EXPECT_EQ(IPAddressClass::Get_Private_Local_Address(), 0x0A000005u);

  // With eth1 down, loopback is all that is left and becomes the list. It is not a private
  // address, so the private lookup gives 0.
  Table.Interfaces = {{"lo", Net("127.0.0.1"), true, true}, {"eth1", Net("192.168.1.9"), false, false}};
  IPAddressClass::Find_Local_Addresses();
  EXPECT_EQ(Addresses_Of(IPAddressClass::Get_Local_Addresses()), std::vector<uint32_t>{0x7F000001});
  EXPECT_EQ(IPAddressClass::Get_Private_Local_Address(), 0u);

  // The list still holds loopback from the step above; without the host name the rebuild has to
  // empty it, not keep the old entry.
  Table.HostName.clear();
  IPAddressClass::Find_Local_Addresses();
  EXPECT_TRUE(IPAddressClass::Get_Local_Addresses().empty());
  EXPECT_NE(NetworkClass::Find_Local_Addresses(), 0);
}

TEST_F(HostLookupTest, IsLocalAddressBeforeAndAfterTheList) {
  Table.HostName.clear();
  IPAddressClass::Find_Local_Addresses();  // empty list
  // Loopback is recognised without any list, and the port plays no part.
  EXPECT_TRUE(IPAddressClass::Is_Local_Address(IPAddressClass(IP_LOOPBACK_ADDRESS, 4321)));
  EXPECT_FALSE(IPAddressClass::Is_Local_Address(IPAddressClass(0x0A000005, 1)));
  Table.HostName = "testhost";
  IPAddressClass::Find_Local_Addresses();
  EXPECT_TRUE(IPAddressClass::Is_Local_Address(IPAddressClass(0x0A000005, 1)));
}

TEST_F(HostLookupTest, IsLocalHostAndHostNames) {
  EXPECT_TRUE(IPAddressClass::Is_Local_Host(IPAddressClass(0x0A000005, 0)));
  EXPECT_FALSE(IPAddressClass::Is_Local_Host(IPAddressClass(0x01020304, 0)));  // resolves elsewhere
  EXPECT_FALSE(IPAddressClass::Is_Local_Host(IPAddressClass(0x09090909, 0)));  // no name
  EXPECT_STREQ(IPAddressClass(0x01020304, 0).As_Host_Name(), "example");
  // An address without a name falls back to its dotted text.
  EXPECT_STREQ(IPAddressClass(0x09090909, 0).As_Host_Name(), "9.9.9.9");
}

TEST_F(HostLookupTest, AsyncLookupCachesOneRecordPerUpperCasedName) {
  // The cache lives as long as the process: each run asks for names of its own.
  static int run = 0;
  const std::string suffix = std::to_string(++run);
  const std::string name = "example" + suffix;
  const std::string missing = "no.such.host" + suffix;
  // Filled before the first lookup, because the table has no lock and the lookup thread reads it.
  Table.Names[name] = Table.Names["example"];
  std::string upper = name, mixed = name;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  mixed[0] = 'E';
  // A value no lookup gives here, so an address written too early would show.
  uint32_t address = 7;
  // False whatever the thread's speed: the call that creates the record never reads the result.
  EXPECT_FALSE(Lookup_Host_Async(name.c_str(), address));
  EXPECT_EQ(address, 7u);
  // Polls with another spelling, which must reach the same record. Waiting for the answer also
  // means that the lookup thread has finished with Table before the fixture goes away.
  ASSERT_TRUE(test_wait::Until([&] { return Lookup_Host_Async(upper.c_str(), address); }, test_wait::THREAD_EVENT));
  EXPECT_EQ(address, 0x05060708u);
  EXPECT_TRUE(Lookup_Host_Async(mixed.c_str(), address));
  // Three spellings, one lookup: a record for each spelling would have raised the count.
  EXPECT_EQ(Table.Lookups.load(), 1);

  EXPECT_FALSE(Lookup_Host_Async(missing.c_str(), address));
  ASSERT_TRUE(test_wait::Until([&] { return Lookup_Host_Async(missing.c_str(), address); }, test_wait::THREAD_EVENT));
  EXPECT_EQ(address, 0u);  // a failed lookup stays cached as 0
}

// Many threads asking at once for a name not yet looked up: one lookup runs, and every
// caller gets its address once it is in.
TEST_F(HostLookupTest, AsyncLookupAskedFromManyThreadsAtOnceLooksUpOnce) {
  static int run = 0;  // the cache lives as long as the process
  const std::string name = "many.at.once" + std::to_string(++run);
  Table.Names[name] = {Net("5.6.7.8")};
  // Each caller polls with an address variable of its own, and a timeout comes back as a text that
  // cannot equal the expected number.
  const std::vector<std::string> answers = kw_test::Answers_At_Once([&] {
    uint32_t address = 7;
    if (!test_wait::Until([&] { return Lookup_Host_Async(name.c_str(), address); }, test_wait::THREAD_EVENT)) {
      return std::string("no answer");
    }
    return std::to_string(address);
  });
  // Without this check an empty result would pass the loop below without comparing anything.
  ASSERT_FALSE(answers.empty());
  for (const std::string& answer : answers) EXPECT_EQ(answer, std::to_string(0x05060708u));
  EXPECT_EQ(Table.Lookups.load(), 1);
}

// A lookup whose thread the system refused has looked nothing up: the name is not
// answered as a failed lookup (address 0) for the rest of the process; the next call
// starts the lookup, once, however many callers ask at once.
TEST_F(HostLookupTest, AsyncLookupWhoseThreadDidNotStartIsStartedByTheNextCall) {
  static int run = 0;  // the cache lives as long as the process
  const std::string name = "no.thread.yet" + std::to_string(++run);
  Table.Names[name] = {Net("5.6.7.8")};
  uint32_t address = 7;
  Set_Thread_Start_Fails_For_Testing(true);
  const bool refused_answer = Lookup_Host_Async(name.c_str(), address);
  // The first call creates the record and puts it back to not started; this one claims it through
  // the exchange and is refused in the same way.
  const bool refused_again = Lookup_Host_Async(name.c_str(), address);
  // Switched off before the checks, so that later lookups can start threads whatever the checks
  // find.
  Set_Thread_Start_Fails_For_Testing(false);
  EXPECT_FALSE(refused_answer);
  EXPECT_FALSE(refused_again);
  EXPECT_EQ(address, 7u);
  // No thread ran, so the resolver was never asked.
  EXPECT_EQ(Table.Lookups.load(), 0);

  // All callers now find a record that is not started and compete to claim it; the count of 1
  // below shows that a single one started the lookup.
  const std::vector<std::string> answers = kw_test::Answers_At_Once([&] {
    uint32_t found = 7;
    if (!test_wait::Until([&] { return Lookup_Host_Async(name.c_str(), found); }, test_wait::THREAD_EVENT)) {
      return std::string("no answer");
    }
    return std::to_string(found);
  });
  ASSERT_FALSE(answers.empty());
  for (const std::string& answer : answers) EXPECT_EQ(answer, std::to_string(0x05060708u));
  EXPECT_EQ(Table.Lookups.load(), 1);
}

TEST(IPAddressLookupTest, PortHeldBySameKindIsUnavailable) {
  for (const bool tcp : {false, true}) {
    const int holder = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    const uint16_t port = net_test::Free_Port(tcp);
    sockaddr_in bound{};
    IPAddressClass(IP_LOOPBACK_ADDRESS, port).To_Sockaddr(bound);
    // Binding is enough to hold the port; the TCP socket need not listen.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    EXPECT_FALSE(IPAddressClass::Test_Port_Availability(IP_LOOPBACK_ADDRESS, port, tcp)) << tcp;
    EXPECT_FALSE(NetworkClass::Test_Port_Availability(IP_LOOPBACK_ADDRESS, port, tcp)) << tcp;
    close(holder);
    // The holder never had a connection, so closing it frees the port at once and the same check
    // must now succeed.
    EXPECT_TRUE(IPAddressClass::Test_Port_Availability(IP_LOOPBACK_ADDRESS, port, tcp)) << tcp;
  }
}

TEST(IPAddressLookupTest, UniqueIdIsThirtyTwoUpperCaseHexDigits) {
  KW_string a, b;
  IPAddressClass::Make_Unique_Id(a, 42);
  // The same value as above, so that only the random number can make the two ids differ.
  IPAddressClass::Make_Unique_Id(b, 42);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), KW_string::npos);
  EXPECT_NE(a, b);  // a new random number each time
}
