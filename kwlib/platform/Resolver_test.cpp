/*
 * Checks the lookups against the real system and against two replacement resolvers with fixed
 * answers. The replacements are stack objects installed through the process-wide Set_Resolver, so
 * the tests using them pass nullptr at the end, before the object goes away. The system tests
 * depend only on the local machine: dotted text, an IPv6 literal, the loopback interface and the
 * machine's own name.
 */
#include "platform/Resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>

namespace {

// Answers from Table and counts each request, misses included, so a test can tell whether a lookup
// reached it.
class TableResolver : public ResolverInterface {
 public:
  std::map<std::string, std::vector<uint32_t>> Table;
  int Calls = 0;
  bool Resolve_IPv4(const std::string& host, std::vector<uint32_t>& addresses) override {
    ++Calls;
    auto found = Table.find(host);
    if (found == Table.end()) {
      return false;
    }
    addresses = found->second;
    return true;
  }
};

// Gives network byte order, the same form the lookups return. Malformed text fails the running
// test but still returns a value.
uint32_t Resolver_Test_Address(const char* text) {
  in_addr value{};
  EXPECT_EQ(inet_pton(AF_INET, text, &value), 1);
  return value.s_addr;
}

TEST(ResolverTest, DottedTextResolvesWithoutNameServer) {
  std::vector<uint32_t> addresses;
  ASSERT_TRUE(Resolve_Host_IPv4("127.0.0.1", addresses));
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0], Resolver_Test_Address("127.0.0.1"));
}

TEST(ResolverTest, EmptyAndIPv6OnlyTextsGiveNothing) {
  // Starts with one entry, so the emptiness check below proves that a rejected name also clears
  // old results.
  std::vector<uint32_t> addresses{1};
  EXPECT_FALSE(Resolve_Host_IPv4("", addresses));
  EXPECT_TRUE(addresses.empty());
  // An IPv6 literal has no IPv4 address.
  EXPECT_FALSE(Resolve_Host_IPv4("::1", addresses));
  EXPECT_TRUE(addresses.empty());
}

TEST(ResolverTest, ReplacementAnswersUntilRemoved) {
  TableResolver table;
  table.Table["time.test"] = {Resolver_Test_Address("127.0.0.1"), Resolver_Test_Address("127.0.0.2")};
  table.Table["empty.test"] = {};
  // A null result shows that no earlier test left its replacement installed.
  ASSERT_EQ(Set_Resolver(&table), nullptr);

  std::vector<uint32_t> addresses;
  ASSERT_TRUE(Resolve_Host_IPv4("time.test", addresses));
  EXPECT_EQ(addresses, table.Table["time.test"]);
  EXPECT_FALSE(Resolve_Host_IPv4("unknown.test", addresses));
  EXPECT_TRUE(addresses.empty());
  // A replacement that claims success with no address still gives nothing.
  EXPECT_FALSE(Resolve_Host_IPv4("empty.test", addresses));
  // Dotted texts go through the replacement too.
  EXPECT_FALSE(Resolve_Host_IPv4("127.0.0.1", addresses));
  // One call for each of the four names above; the dotted text is counted because the replacement
  // is asked before any system parsing.
  EXPECT_EQ(table.Calls, 4);

  EXPECT_EQ(Set_Resolver(nullptr), &table);
  EXPECT_TRUE(Resolve_Host_IPv4("127.0.0.1", addresses));
  // An unchanged count shows that the system, not the table, resolved the last address.
  EXPECT_EQ(table.Calls, 4);
}

}  // namespace

namespace {

class HostTableResolver : public ResolverInterface {
 public:
  bool Resolve_IPv4(const std::string&, std::vector<uint32_t>&) override { return false; }
  bool Get_Host_Name(std::string& name) override {
    name = "tablehost";
    return true;
  }
  bool Get_Address_Name(uint32_t address, std::string& name) override {
    if (address != Resolver_Test_Address("10.0.0.7")) return false;
    name = "seven";
    return true;
  }
  bool Get_Interface_Addresses(std::vector<InterfaceAddressStruct>& addresses) override {
    // The values follow the field order Name, Address, Up, Loopback.
    addresses = {{"eth9", Resolver_Test_Address("10.0.0.7"), true, false}};
    return true;
  }
};

}  // namespace

TEST(ResolverTest, ReplacementAnswersNameAddressAndInterfaceQuestions) {
  HostTableResolver table;
  Set_Resolver(&table);
  std::string name;
  EXPECT_TRUE(Get_Local_Host_Name(name));
  EXPECT_EQ(name, "tablehost");
  EXPECT_TRUE(Get_IPv4_Address_Name(Resolver_Test_Address("10.0.0.7"), name));
  EXPECT_EQ(name, "seven");
  EXPECT_FALSE(Get_IPv4_Address_Name(Resolver_Test_Address("10.0.0.8"), name));
  std::vector<InterfaceAddressStruct> interfaces;
  ASSERT_TRUE(Get_Interface_IPv4_Addresses(interfaces));
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].Name, "eth9");
  Set_Resolver(nullptr);
}

TEST(ResolverTest, SystemInterfacesIncludeTheLoopbackAddress) {
  std::vector<InterfaceAddressStruct> interfaces;
  ASSERT_TRUE(Get_Interface_IPv4_Addresses(interfaces));
  bool loopback = false;
  for (const InterfaceAddressStruct& entry : interfaces) {
    // The address alone is not enough: the entry must also carry both the loopback and the up
    // flag.
    if (entry.Address == Resolver_Test_Address("127.0.0.1")) loopback = entry.Loopback && entry.Up;
  }
  EXPECT_TRUE(loopback);
  std::string name;
  EXPECT_TRUE(Get_Local_Host_Name(name));
  EXPECT_FALSE(name.empty());
}
