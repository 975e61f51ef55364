/*
 * Tests network start-up and shutdown on real loopback sockets, using HeldPort to occupy chosen
 * ports and so force Init to skip or fail. NetworkClass keeps its state in statics, so each test
 * ends with Shutdown to leave nothing to the next. The last test replaces the assert handler with
 * a recording function to observe a fatal assert without ending the process.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "KWCore/Assert.h"
#include "KWNet/BandwidthLimiter.h"
#include "KWNet/ConnectionManager.h"
#include "KWNet/Network.h"
#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/PacketHandler.h"

namespace network_startup_test {

// Holds a UDP port of 127.0.0.1 (the handlers bind there) while it lives.
struct HeldPort {
  // Opened by the member initialiser, so the descriptor exists before the constructor body binds
  // it.
  int FD = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool Held = false;
  explicit HeldPort(uint16_t port) {
    sockaddr_in address{};
    IPAddressClass(IP_LOOPBACK_ADDRESS, port).To_Sockaddr(address);
    // Stays false when the port is already taken. Tests assert it first, so that a port in use
    // elsewhere is reported as such and not as a fault in Init.
    Held = bind(FD, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~HeldPort() { Release(); }
  void Release() {
    if (FD >= 0) close(FD);
    // Makes a second call do nothing. A test may release early and the destructor releases again;
    // by then the same descriptor number could belong to another socket.
    FD = -1;
  }
};

// Fixed ports: one such test at a time across test processes.
class NetworkStartupTest : public ::testing::Test {
 protected:
  void SetUp() override { net_test::Use_Loopback_Only(); }
  // Runs even when an ASSERT ends the test body early, so a half-started network does not leak
  // into the next test.
  void TearDown() override { NetworkClass::Shutdown(); }
  // As a member it outlives TearDown, so the lock is still held while Shutdown closes the ports.
  net_test::FixedPortLock Lock;
};

TEST_F(NetworkStartupTest, BindsTheFirstFreePortOfTheRange) {
  HeldPort held(2300);
  ASSERT_TRUE(held.Held) << "port 2300 is in use by another program";
  // Binding and then releasing 2310 shows that it is free just before Init. Init then finds 2300
  // taken at the first step and binds 2300 + 1 * 10 = 2310.
  HeldPort free2310(2310);
  ASSERT_TRUE(free2310.Held) << "port 2310 is in use by another program";
  free2310.Release();
  ASSERT_TRUE(NetworkClass::Init("game", 2300, false, nullptr, 3, 10));
  EXPECT_TRUE(NetworkClass::Is_Initialised());
  EXPECT_EQ(NetworkClass::Get_Port(), 2310);
  ASSERT_NE(NetworkClass::Get_Bandwidth_Limiter(), nullptr);
  EXPECT_EQ(NetworkClass::Get_Bandwidth_Limiter()->Get_Capacity(), 0x60000u);
  EXPECT_EQ(NetworkClass::Get_Bandwidth_Limiter()->Get_Rate(), 0x180000u);
  ASSERT_NE(NetworkClass::Get_Connection_Manager(), nullptr);
  EXPECT_EQ(NetworkClass::Get_Connection_Manager()->Get_Handler(), NetworkClass::Get_Packet_Handler());
  EXPECT_EQ(NetworkClass::Get_Connection_Manager()->Get_Name(), "game");
  NetworkClass::Service();
  NetworkClass::Shutdown();
  EXPECT_FALSE(NetworkClass::Is_Initialised());
  EXPECT_EQ(NetworkClass::Get_Packet_Handler(), nullptr);
  EXPECT_TRUE(NetworkClass::Get_Local_Addresses().empty());
}

TEST_F(NetworkStartupTest, APortCountOfZeroFails) {
  // With no port to try, the binding loop never runs and Init fails after it has created its
  // objects.
  EXPECT_FALSE(NetworkClass::Init("game", 2300, false, nullptr, 0, 10));
  EXPECT_FALSE(NetworkClass::Is_Initialised());
  ASSERT_NE(NetworkClass::Get_Packet_Handler(), nullptr);  // stays installed, unbound
  EXPECT_FALSE(NetworkClass::Get_Packet_Handler()->Has_Socket());
}

TEST_F(NetworkStartupTest, ASecondInitBindsTheHandlerTheFirstCouldNotBind) {
  HeldPort held(2300);
  ASSERT_TRUE(held.Held) << "port 2300 is in use by another program";
  // A count of one limits the range to 2300, which is held, so there is no other port to fall back
  // on.
  EXPECT_FALSE(NetworkClass::Init("game", 2300, false, nullptr, 1, 10));
  PacketHandlerClass* installed = NetworkClass::Get_Packet_Handler();
  ASSERT_NE(installed, nullptr);
  // Still held: the second Init fails as the first did, and reports no success.
  EXPECT_FALSE(NetworkClass::Init("game", 2300, false, nullptr, 1, 10));
  EXPECT_FALSE(NetworkClass::Is_Initialised());
  held.Release();
  ASSERT_TRUE(NetworkClass::Init("game", 2300, false, nullptr, 1, 10));
  // The same pointer shows that the retry bound the existing handler and did not create another.
  EXPECT_EQ(NetworkClass::Get_Packet_Handler(), installed);
  EXPECT_TRUE(installed->Has_Socket());
  EXPECT_EQ(NetworkClass::Get_Port(), 2300);
  // A bound handler is used as it is: a range that does not contain its port changes nothing.
  ASSERT_TRUE(NetworkClass::Init("game", 2400, false, nullptr, 1, 10));
  EXPECT_EQ(NetworkClass::Get_Port(), 2300);
}

TEST_F(NetworkStartupTest, ShutdownAfterAFailedInitDeletesEverything) {
  // A zero count fails without depending on which ports are free. Init never completed, so
  // Shutdown skips the stopping steps and must still delete all three objects.
  EXPECT_FALSE(NetworkClass::Init("game", 2300, false, nullptr, 0, 1));
  ASSERT_NE(NetworkClass::Get_Connection_Manager(), nullptr);
  ASSERT_NE(NetworkClass::Get_Bandwidth_Limiter(), nullptr);
  NetworkClass::Shutdown();
  EXPECT_EQ(NetworkClass::Get_Packet_Handler(), nullptr);
  EXPECT_EQ(NetworkClass::Get_Connection_Manager(), nullptr);
  EXPECT_EQ(NetworkClass::Get_Bandwidth_Limiter(), nullptr);
}

struct SeenAssert {
  std::string Expression;
  std::string File;
  int32_t Line = 0;
  uint64_t Mask = 0;
  bool Fatal = false;
  int32_t Count = 0;
};
// The hook is a plain function without a context argument, so it leaves its findings in this
// global.
SeenAssert Seen;

// Returns normally even for a fatal assert, so the code after the assert goes on to run.
void Capture_Assert(const char* expression, const char* file, int32_t line, uint32_t mask_low, uint32_t mask_high,
                    const char*, bool fatal) {
  Seen.Expression = expression;
  Seen.File = file;
  Seen.Line = line;
  // Joins the two halves into one 64-bit mask; the expected 0x2000 lies entirely in the low half.
  Seen.Mask = uint64_t(mask_low) | (uint64_t(mask_high) << 32);
  Seen.Fatal = fatal;
  ++Seen.Count;
}

TEST_F(NetworkStartupTest, InstallingOverAnInstalledHandlerIsAFatalAssert) {
  const AssertHandlerHook previous = Set_Assert_Handler_Hook(&Capture_Assert);
  Seen = SeenAssert();
  auto* first = new PacketHandlerClass();
  auto* second = new PacketHandlerClass();
  NetworkClass::Set_Packet_Handler(first);
  EXPECT_EQ(Seen.Count, 0);
  NetworkClass::Set_Packet_Handler(second);
  // The former hook is restored before the checks, so asserts raised from here on are handled as
  // usual.
  Set_Assert_Handler_Hook(previous);
  EXPECT_EQ(Seen.Count, 1);
  EXPECT_EQ(Seen.Expression, "!handler || !PacketHandler");
  EXPECT_EQ(Seen.File, "qa\\libs\\kwlib\\KWNet\\Network");
  EXPECT_EQ(Seen.Line, 233);
  EXPECT_EQ(Seen.Mask, 0x2000u);
  EXPECT_TRUE(Seen.Fatal);
  // Because the recording hook returned, the second handler was installed. The first is no longer
  // referenced by NetworkClass, and the test has to delete it.
  EXPECT_EQ(NetworkClass::Get_Packet_Handler(), second);
  delete first;
  // Uninstalling first matters: the Shutdown in TearDown deletes the installed handler, which
  // would otherwise be deleted twice.
  NetworkClass::Set_Packet_Handler(nullptr);  // uninstalling never asserts
  delete second;
}

}  // namespace network_startup_test
