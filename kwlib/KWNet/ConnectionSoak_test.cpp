// Guaranteed delivery over real sockets: two threaded handlers on 127.0.0.1, each
// sending through its own lossy link simulator, or straight through the socket (where
// acknowledgements and split groups leave in batches).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "KWNet/Connection.h"
#include "KWNet/ModemSimulator.h"
#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/PacketHandler.h"
#include "testing/TestDeadlines.h"

namespace connection_soak_test {

// Google Test takes ownership of the registered environment and runs its SetUp before the first
// test, so the loopback restriction holds before a handler opens a port.
class SoakNetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { net_test::Use_Loopback_Only(); }
};
::testing::Environment* const Soak_Net_Environment = ::testing::AddGlobalTestEnvironment(new SoakNetEnvironment);

constexpr char KEY[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr uint32_t PACKETS = 2000;
// Bounds the packets sent but not yet taken by the receiver.
constexpr uint32_t IN_FLIGHT = 256;

struct LossyHandler {
  LossyHandler(bool secure, bool lossy, int32_t seed) {
    Port = net_test::Free_Port();
    PacketHandlerParams params;
    params.Port = Port;
    params.Secure = secure ? 1 : 0;
    params.ReceiveBuffer = 256 * 1024;
    params.SendBuffer = 256 * 1024;
    params.PacketCount = 512;
    Modem.Set_Enabled(true);
    Modem.Set_Rate(100 * 1000 * 1000);
    Modem.Set_Input_Capacity(256 * 1024);
    Modem.Set_Line_Capacity(256 * 1024);
    Modem.Set_Drop_Chance(10);
    Modem.Set_Reorder_Chance(5);
    Modem.Set_Duplicate_Chance(2);
    Modem.Set_Corrupt_Chance(1);
    Modem.Set_Seed(seed);
    if (lossy) {
      // Installed before Init so that no datagram of the running handler bypasses the simulator.
      // The lambda keeps `this`, so a LossyHandler must stay where it was built.
      Handler.Set_Send_Function(
          [this](int socket, const void* data, int32_t length, int32_t flags, const sockaddr_in& destination) {
            return Modem.Send_To(socket, data, length, flags, destination);
          });
    }
    EXPECT_TRUE(Handler.Init(params));
  }
  ~LossyHandler() { Handler.Shutdown(); }
  IPAddressClass Address() const { return IPAddressClass(IP_LOOPBACK_ADDRESS, Port); }

  // Declared before Handler, hence destroyed after it: the handler's send function calls into the
  // simulator.
  ModemSimulatorClass Modem;
  PacketHandlerClass Handler;
  uint16_t Port = 0;
};

struct Acceptor {
  net_test::OneAcceptedConnection Accepted;
  bool Secure = false;
  static ConnectionClass* Accept(const IPAddressClass&, const char*, bool, uint16_t, uint16_t*, uintptr_t user) {
    auto* self = reinterpret_cast<Acceptor*>(user);
    ConnectionClass* made = self->Accepted.Make();
    // The key goes on before the connection is returned to the listener; the length leaves out the
    // terminator, giving 32 characters.
    if (made != nullptr && self->Secure) made->Set_Security_Key(KEY, int32_t(sizeof KEY - 1));
    return made;
  }
};

// Depends on the index alone, so the receiving side rebuilds the expected bytes instead of storing
// what was sent. Lengths run from 1 to 5000 bytes; the multiplication wraps modulo 2^32, which is
// well defined for unsigned values.
std::vector<uint8_t> Payload_Of(uint32_t index) {
  std::mt19937 random(index * 2654435761u + 1);
  const size_t length = 1 + random() % 5000;
  std::vector<uint8_t> bytes(length);
  const bool text = index % 3 != 0;  // two in three compress well
  // The phrase has 24 characters, so the modulus repeats it without its terminator.
  for (size_t i = 0; i < length; ++i) bytes[i] = text ? uint8_t("soak line of game state "[i % 24]) : uint8_t(random());
  return bytes;
}

// Declaration order matters here: the client, the listener and the accepted connection are
// destroyed before the handlers they use.
void Run_Soak(bool secure, bool compressed, bool lossy) {
  LossyHandler server(secure, lossy, 11);
  LossyHandler client_side(secure, lossy, 23);
  Acceptor acceptor;
  acceptor.Secure = secure;
  ConnectionClass listener;
  ASSERT_TRUE(
      listener.Listen("soak-server", &Acceptor::Accept, reinterpret_cast<uintptr_t>(&acceptor), &server.Handler, 0));
  ConnectionClass client;
  if (secure) {
    ASSERT_TRUE(client.Set_Security_Key(KEY, int32_t(sizeof KEY - 1)));
  }
  ASSERT_TRUE(client.Connect(server.Address(), "soak-client", &client_side.Handler, 0, "soak-server", nullptr));
  auto pump = [&] {
    server.Modem.Service();
    client_side.Modem.Service();
    client.Service();
    if (ConnectionClass* accepted = acceptor.Accepted.Get()) accepted->Service();
  };
  // One deadline covers both the handshake and the whole transfer.
  const auto deadline = std::chrono::steady_clock::now() + test_wait::LAUNCHER_RUN;
  auto passed = [&] { return std::chrono::steady_clock::now() > deadline; };
  // Waits for both ends, which also guarantees that the accepted connection dereferenced below
  // exists.
  while (!(client.Is_Connected() && acceptor.Accepted.Get() != nullptr && acceptor.Accepted.Get()->Is_Connected())) {
    ASSERT_FALSE(passed()) << "no connection";
    pump();
    Clock_Sleep(1);
  }
  ConnectionClass& receiver = *acceptor.Accepted.Get();
  if (compressed) client.Enable_Compression(true);
  // Checks both directions: a keyed run must have a context installed, and a plain run must have
  // none.
  ASSERT_EQ(server.Handler.Has_Security_Context(client_side.Address()), secure);

  uint32_t sent = 0;
  uint32_t received = 0;
  while (received < PACKETS) {
    ASSERT_FALSE(passed()) << "received " << received << " of " << PACKETS;
    // The unsigned difference cannot wrap, because received never passes sent. With 256 sent and
    // none received the loop stops; once 10 are taken, 10 more may go.
    while (sent < PACKETS && sent - received < IN_FLIGHT) {
      const std::vector<uint8_t> payload = Payload_Of(sent);
      PacketClass* packet = client_side.Handler.Get_Pool()->Get_Packet();
      packet->Clear();
      // The receiver reads the same widths in the same order. These 36 bits leave the payload off
      // a byte boundary.
      packet->Put_Data(3, 4);
      packet->Put_Data(sent, 32);
      packet->Put_Bit_Buffer(payload.data(), int32_t(payload.size()) * 8);
      // On success the packet stays with the connection, so it is not released here.
      ASSERT_TRUE(client.Send_Guaranteed(packet, nullptr)) << sent;
      ++sent;
    }
    pump();
    while (PacketClass* packet = receiver.Get_Packet(nullptr)) {
      ASSERT_EQ(packet->Get_Data(4), 3u);
      // One comparison covers loss, order and repeats: a gap would show a higher number, a
      // duplicate a lower one.
      ASSERT_EQ(packet->Get_Data(32), received);
      const std::vector<uint8_t> expected = Payload_Of(received);
      // What remains after the two fields is the payload: 800 unread bits make 100 bytes. The size
      // is checked before copying, so the copy fits `got`.
      const int32_t bytes = (packet->Get_Readable_Bits() - packet->Get_Read_Bit_Position()) / 8;
      ASSERT_EQ(bytes, int32_t(expected.size())) << received;
      std::vector<uint8_t> got(expected.size());
      packet->Get_Bit_Buffer(got.data(), bytes * 8);
      ASSERT_TRUE(got == expected) << received;
      server.Handler.Get_Pool()->Release_Packet(packet);
      ++received;
    }
    Clock_Sleep(1);
  }
  EXPECT_TRUE(client.Is_Connected());
  // Without a resend the lossy run would not have exercised recovery.
  if (lossy) {
    EXPECT_GT(client.Get_Total_Resends(), 0) << "the link lost packets";
  }
  if (compressed) {
    EXPECT_GT(client.Get_Sequencer()->Get_Compression_Saved(), 0u);
  }
}

struct SoakCase {
  bool Secure;
  bool Compressed;
  bool Lossy;
};

class ConnectionSoakTest : public ::testing::TestWithParam<SoakCase> {};

TEST_P(ConnectionSoakTest, TwoThousandPacketsArriveCompleteInOrderAndIntact) {
  Run_Soak(GetParam().Secure, GetParam().Compressed, GetParam().Lossy);
}

// Lossy links get all four combinations of security and compression; direct links get only the two
// extremes.
INSTANTIATE_TEST_SUITE_P(Links, ConnectionSoakTest,
                         ::testing::Values(SoakCase{false, false, true}, SoakCase{false, true, true},
                                           SoakCase{true, false, true}, SoakCase{true, true, true},
                                           SoakCase{false, false, false}, SoakCase{true, true, false}),
                         [](const ::testing::TestParamInfo<SoakCase>& info) {
                           // Test names must be unique: {true, true, false} becomes
                           // DirectSecureCompressed, {false, false, true} PlainUncompressed.
                           return std::string(info.param.Lossy ? "" : "Direct") +
                                  (info.param.Secure ? "Secure" : "Plain") +
                                  (info.param.Compressed ? "Compressed" : "Uncompressed");
                         });

}  // namespace connection_soak_test
