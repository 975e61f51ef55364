// kw_net_soak_peer: one side of the soak's network leg (scripts/soak.sh), two processes
// exchanging guaranteed packets over 127.0.0.1 with a security key, compression and
// threaded handlers, each sending through a link simulator that drops 10 % of its
// datagrams (and reorders, duplicates and corrupts a few).
//
//   kw_net_soak_peer listen <port> <key>
//       answers "listening" (or "failed"), accepts one connection and echoes each of
//       its guaranteed packets until the peer signs off or 10 minutes pass; answers
//       "served <n>".
//   kw_net_soak_peer exchange <port> <key> <count>
//       connects to the listener, sends <count> guaranteed packets of 1-5000 bytes
//       (keeping up to 256 unacknowledged), checks that every echo comes back whole and
//       in order, signs off; answers "exchanged <count> <echoes that matched>", or
//       "failed <reason>" with what it had when the connection or the time ended.
// With KW_SOAK_TRACE set in its environment, either side prints the library's traces of
// a link ending (time-outs, broken groups, unreachable ports, disconnects) to stderr.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KWCore/LibraryInit.h"
#include "KWNet/Connection.h"
#include "KWNet/ModemSimulator.h"
#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/PacketHandler.h"
#include "platform/Clock.h"
#include "platform/Messages.h"

namespace {

constexpr auto EXCHANGE_LIMIT = std::chrono::minutes(10);
constexpr uint32_t IN_FLIGHT = 256;
// The 4-bit type every application packet of a connection starts with.
constexpr uint32_t APPLICATION_TYPE = 3;

struct LossyHandler {
  LossyHandler(uint16_t port, uint32_t seed) {
    PacketHandlerParams params;
    params.Port = port;
    params.Secure = 1;
    params.Threaded = 1;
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
    Modem.Set_Seed(int32_t(seed));
    Handler.Set_Send_Function(
        [this](int socket, const void* data, int32_t length, int32_t flags, const sockaddr_in& destination) {
          return Modem.Send_To(socket, data, length, flags, destination);
        });
    Ready = Handler.Init(params);
  }
  ~LossyHandler() { Handler.Shutdown(); }

  ModemSimulatorClass Modem;
  PacketHandlerClass Handler;
  bool Ready = false;
};

std::vector<uint8_t> Payload_Of(uint32_t index) {
  std::mt19937 random(index * 2654435761u + 1);
  const size_t length = 1 + random() % 5000;
  std::vector<uint8_t> bytes(length);
  const bool text = index % 3 != 0;  // two in three compress well
  for (size_t i = 0; i < length; ++i) bytes[i] = text ? uint8_t("soak line of game state "[i % 24]) : uint8_t(random());
  return bytes;
}

// The whole bytes left to read: a received packet's end is rounded up to a byte, so the
// last bits past the sender's data are padding.
std::vector<uint8_t> Rest_Of(PacketClass* packet) {
  const int32_t bytes = (packet->Get_Readable_Bits() - packet->Get_Read_Bit_Position()) / 8;
  std::vector<uint8_t> out(size_t(bytes > 0 ? bytes : 0));
  if (bytes > 0) packet->Get_Bit_Buffer(out.data(), bytes * 8);
  return out;
}

// The accept callback runs on the handler's receiving thread; the owner takes the
// connection only once the listener has set it up.
struct Acceptor {
  net_test::OneAcceptedConnection Accepted;
  std::string Key;
  static ConnectionClass* Accept(const IPAddressClass&, const char*, bool, uint16_t, uint16_t*, uintptr_t user) {
    auto* self = reinterpret_cast<Acceptor*>(user);
    ConnectionClass* connection = self->Accepted.Make();  // null once one was made
    if (connection != nullptr) connection->Set_Security_Key(self->Key.c_str(), int32_t(self->Key.size()));
    return connection;
  }
};

int Listen(uint16_t port, const std::string& key) {
  LossyHandler side(port, 11);
  if (!side.Ready) {
    std::cout << "failed" << std::endl;
    return 1;
  }
  Acceptor acceptor;
  acceptor.Key = key;
  ConnectionClass listener;
  listener.Listen("soak-listener", &Acceptor::Accept, reinterpret_cast<uintptr_t>(&acceptor), &side.Handler, 0);
  std::cout << "listening" << std::endl;
  uint32_t served = 0;
  bool compressing = false;
  const auto end = std::chrono::steady_clock::now() + EXCHANGE_LIMIT;
  while (std::chrono::steady_clock::now() < end) {
    side.Modem.Service();
    if (ConnectionClass* accepted = acceptor.Accepted.Get()) {
      ConnectionClass& connection = *accepted;
      connection.Service();
      if (connection.Is_Connected() && !compressing) {
        connection.Enable_Compression(true);
        compressing = true;
      }
      if (connection.Is_Disconnected() || connection.Get_State() == CONNECTION_STATE_CLOSED) break;
      while (PacketClass* packet = connection.Get_Packet(nullptr)) {
        packet->Get_Data(4);
        const std::vector<uint8_t> bytes = Rest_Of(packet);
        side.Handler.Get_Pool()->Release_Packet(packet);
        PacketClass* echo = side.Handler.Get_Pool()->Get_Packet();
        echo->Clear();
        echo->Put_Data(APPLICATION_TYPE, 4);
        echo->Put_Bit_Buffer(bytes.data(), int32_t(bytes.size()) * 8);
        if (!connection.Send_Guaranteed(echo, nullptr)) side.Handler.Get_Pool()->Release_Packet(echo);
        ++served;
      }
    }
    Clock_Sleep(1);
  }
  acceptor.Accepted.Reset();
  std::cout << "served " << served << std::endl;
  return 0;
}

int Exchange(uint16_t port, const std::string& key, uint32_t count) {
  LossyHandler side(net_test::Free_Port(), 23);  // port 0 would mean the default port
  ConnectionClass client;
  if (!side.Ready || !client.Set_Security_Key(key.c_str(), int32_t(key.size())) ||
      !client.Connect(IPAddressClass(IP_LOOPBACK_ADDRESS, port), "soak-client", &side.Handler, 0, "soak-listener",
                      nullptr)) {
    std::cout << "failed set-up" << std::endl;
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + EXCHANGE_LIMIT;
  auto pump = [&] {
    side.Modem.Service();
    client.Service();
  };
  while (!client.Is_Connected()) {
    if (std::chrono::steady_clock::now() > end || client.Is_Disconnected()) {
      std::cout << "failed no connection" << std::endl;
      return 1;
    }
    pump();
    Clock_Sleep(1);
  }
  client.Enable_Compression(true);
  uint32_t sent = 0, matched = 0, received = 0;
  while (received < count) {
    if (std::chrono::steady_clock::now() > end || client.Is_Disconnected()) {
      std::cout << "failed after " << received << " echoes (" << matched << " matched), "
                << (client.Is_Disconnected() ? "link ended" : "time") << std::endl;
      return 1;
    }
    while (sent < count && sent - received < IN_FLIGHT) {
      const std::vector<uint8_t> payload = Payload_Of(sent);
      PacketClass* packet = side.Handler.Get_Pool()->Get_Packet();
      packet->Clear();
      packet->Put_Data(APPLICATION_TYPE, 4);
      packet->Put_Data(sent, 32);
      packet->Put_Bit_Buffer(payload.data(), int32_t(payload.size()) * 8);
      if (!client.Send_Guaranteed(packet, nullptr)) {
        side.Handler.Get_Pool()->Release_Packet(packet);
        break;
      }
      ++sent;
    }
    pump();
    while (PacketClass* packet = client.Get_Packet(nullptr)) {
      const uint32_t type = packet->Get_Data(4);
      const uint32_t index = packet->Get_Data(32);
      const std::vector<uint8_t> bytes = Rest_Of(packet);
      side.Handler.Get_Pool()->Release_Packet(packet);
      if (type == APPLICATION_TYPE && index == received && bytes == Payload_Of(index)) ++matched;
      ++received;
    }
    Clock_Sleep(1);
  }
  client.Send_Sign_Off();
  for (int i = 0; i < 200; ++i) {  // let the sign-off leave through the lossy link
    pump();
    Clock_Sleep(1);
  }
  std::cout << "exchanged " << count << " " << matched << std::endl;
  return matched == count ? 0 : 1;
}

// With KW_SOAK_TRACE set, the library's traces of a link ending go to stderr.
void Trace_Link_Ends(uint32_t, int32_t, const char* text) {
  if (std::strstr(text, "Ending the link") != nullptr || std::strstr(text, "Timed out connection") != nullptr ||
      std::strstr(text, "nreachable") != nullptr || std::strstr(text, "isconnect") != nullptr) {
    std::cerr << text << std::flush;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Ensure_Library_Initialized();
  if (std::getenv("KW_SOAK_TRACE") != nullptr) Set_Debug_Print_Capture_For_Tests(&Trace_Link_Ends);
  net_test::Use_Loopback_Only();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "listen" && argc == 4) return Listen(uint16_t(std::atoi(argv[2])), argv[3]);
  if (mode == "exchange" && argc == 5) {
    return Exchange(uint16_t(std::atoi(argv[2])), argv[3], uint32_t(std::strtoul(argv[4], nullptr, 10)));
  }
  std::cerr << "usage: kw_net_soak_peer listen <port> <key> | exchange <port> <key> <count>" << std::endl;
  return 2;
}
