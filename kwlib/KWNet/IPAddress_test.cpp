/*
 * Pins down how IPAddressClass turns a 32-bit address and 16-bit port into text, sockaddr_in, a
 * hash and a sort order, and back from text and sockaddr_in. Addresses are written as host-order
 * numbers with the first dotted part in the top byte, so 0xC0A80114 reads 192.168.1.20. The tests
 * share no state; the parsing and private-range tests run over tables and print the failing row's
 * address.
 */
#include "KWNet/IPAddress.h"

#include <gtest/gtest.h>

#include <set>

TEST(IPAddressTest, TextForms) {
  const IPAddressClass address(0xC0A80114, 2300);  // 192.168.1.20
  KW_string text;
  address.To_String(text);
  EXPECT_EQ(text, "192.168.1.20 ; 2300");
  address.To_String_With_Colon(text);
  EXPECT_EQ(text, "192.168.1.20:2300");
  address.To_Dotted_String(text);
  EXPECT_EQ(text, "192.168.1.20");
  EXPECT_STREQ(address.As_String(), "192.168.1.20 ; 2300");
  EXPECT_STREQ(address.As_String_With_Colon(), "192.168.1.20:2300");
  EXPECT_STREQ(IPAddressClass(0xFFFFFFFF, 65535).As_String(), "255.255.255.255 ; 65535");
}

TEST(IPAddressTest, ParseTable) {
  struct Case {
    const char* Text;
    uint32_t Address;
    uint16_t Port;
  };
  // A port too big for 16 bits wraps: 70000 - 65536 = 4464. A run of separators counts as one,
  // text after the port is ignored, and input without any token gives zero for both fields.
  const Case cases[] = {
      {"10.0.0.5:2300", 0x0A000005, 2300},
      {"10.0.0.5 ; 2300", 0x0A000005, 2300},
      {"10.0.0.5", 0x0A000005, 0},
      {"10.1.2.3:70000", 0x0A010203, 4464},
      {"10.1.2.3:port", 0x0A010203, 0},
      {"1nvalid", 0xFFFFFFFF, 0},
      {"", 0, 0},
      {"::;", 0, 0},
      {"\t127.0.0.1\t\t80 9", 0x7F000001, 80},
  };
  for (const Case& c : cases) {
    const IPAddressClass address(c.Text);
    EXPECT_EQ(address.Get_Address(), c.Address) << c.Text;
    EXPECT_EQ(address.Get_Port(), c.Port) << c.Text;
  }
  // Starts non-zero, so a Parse that merely ignored null would fail here.
  IPAddressClass address(1, 1);
  address.Parse(nullptr);
  EXPECT_EQ(address, IPAddressClass());
}

TEST(IPAddressTest, PrivateRanges) {
  struct Case {
    uint32_t Address;
    bool Private;
  };
  const Case cases[] = {
      {0x0A000000, true},  {0x0AFFFFFF, true},  {0x0B000000, false}, {0xAC0FFFFF, false},
      {0xAC100000, true},  {0xAC1FFFFF, true},  {0xAC200000, false}, {0xC0A80001, true},
      {0xC0A90001, false}, {0x7F000001, false},
  };
  for (const Case& c : cases) {
    const IPAddressClass address(c.Address, 0);
    EXPECT_EQ(IPAddressClass::Is_Private_Address(&address), c.Private) << address.As_Dotted_String();
  }
  EXPECT_FALSE(IPAddressClass::Is_Private_Address(nullptr));
}

TEST(IPAddressTest, PortMattersForEqualityHashAndOrder) {
  const IPAddressClass a(0x0A000001, 1), b(0x0A000001, 2), c(0x0A000000, 9);
  EXPECT_FALSE(a == b);
  EXPECT_NE(a.Hash(), b.Hash());
  // The port lands in the upper half: 0x00010000 ^ 0x0A000001 = 0x0A010001.
  EXPECT_EQ(a.Hash(), (1u << 16) ^ 0x0A000001u);
  // c has the highest port but the lowest address, so its first place shows that the address is
  // compared before the port; a and b differ by port alone.
  const std::set<IPAddressClass> ordered = {b, a, c};
  EXPECT_EQ(*ordered.begin(), c);
  EXPECT_EQ(*std::next(ordered.begin()), a);
}

TEST(IPAddressTest, SockaddrForms) {
  // The two bytes of 0x1234 differ, so a missing or doubled byte swap shows on a little-endian
  // machine.
  const IPAddressClass address(0x7F000001, 0x1234);
  sockaddr_in raw{};
  address.To_Sockaddr(raw);
  EXPECT_EQ(raw.sin_family, AF_INET);
  EXPECT_EQ(raw.sin_port, htons(0x1234));
  EXPECT_EQ(raw.sin_addr.s_addr, htonl(0x7F000001));
  EXPECT_EQ(IPAddressClass::From_Sockaddr(raw), address);
  EXPECT_EQ(IPAddressClass::From_Sockaddr(&raw), address);
  // The raw form stores host-order values unswapped, overwriting the network-order ones above.
  address.To_Sockaddr_Raw(raw);
  EXPECT_EQ(raw.sin_port, 0x1234);
  EXPECT_EQ(raw.sin_addr.s_addr, 0x7F000001u);
}
