// Peer packets to a connection in every state: the first byte picks the state (and, for
// a listener, whether it accepts, redirects or refuses), the rest is a list of steps:
// plain or guaranteed packets from the peer or a stranger carrying a control text
// ("Yo!", "Spoot", "Shunt", "Meh"), a dummy, a test packet or nothing known, each
// followed by fuzzed bytes; Service; Get_Packet and Get_Queued_Packet. Nothing leaves
// the process: the handler's send function only counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "KWNet/Connection.h"
#include "KWNet/PacketHandler.h"

namespace {

uint16_t Free_Port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

PacketHandlerClass& Handler() {
  static PacketHandlerClass* handler = [] {
    setenv("KW_NET_BIND_ADDRESS", "127.0.0.1", 1);
    auto* made = new PacketHandlerClass;
    PacketHandlerParams params;
    params.Threaded = 0;
    params.PacketCount = 8;
    for (int attempt = 0; attempt < 20; ++attempt) {
      params.Port = Free_Port();
      if (params.Port != 0 && made->Init(params)) break;
    }
    if (made->Get_Pool() == nullptr) std::abort();
    made->Set_Send_Function([](int, const void*, int32_t length, int32_t, const sockaddr_in&) { return length; });
    return made;
  }();
  return *handler;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : Data(data), Size(size) {}
  bool Done() const { return At >= Size; }
  uint32_t Byte() { return At < Size ? Data[At++] : 0; }
  const uint8_t* Take(size_t& count) {
    count = std::min(count, Size - std::min(At, Size));
    const uint8_t* start = Data + At;
    At += count;
    return start;
  }

 private:
  const uint8_t* Data;
  size_t Size;
  size_t At = 0;
};

struct FuzzConnection : ConnectionClass {
  using ConnectionClass::Set_State;
};

const IPAddressClass PEER(IP_LOOPBACK_ADDRESS, 40000);
const IPAddressClass STRANGER(IP_LOOPBACK_ADDRESS, 40001);

struct Acceptance {
  uint32_t Mode = 0;
  std::vector<std::unique_ptr<ConnectionClass>> Accepted;

  static ConnectionClass* Accept(const IPAddressClass&, const char*, bool, uint16_t, uint16_t* redirect,
                                 uintptr_t user) {
    auto* self = reinterpret_cast<Acceptance*>(user);
    if (self->Mode == 1) {
      *redirect = 40002;
      return nullptr;
    }
    if (self->Mode != 2 || self->Accepted.size() >= 8) return nullptr;
    self->Accepted.push_back(std::make_unique<ConnectionClass>());
    return self->Accepted.back().get();
  }
};

const char* const TEXTS[] = {"Yo!", "Spoot", "Shunt", "Meh", "peer"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  PacketPoolClass& pool = *Handler().Get_Pool();
  Reader in(data, size);
  const uint32_t setup = in.Byte();
  Acceptance acceptance;
  acceptance.Mode = (setup >> 4) % 3;
  auto connection = std::make_unique<FuzzConnection>();
  const uint32_t state = setup % 8;
  if (state == CONNECTION_STATE_LISTENING) {
    connection->Listen("listener", &Acceptance::Accept, reinterpret_cast<uintptr_t>(&acceptance), &Handler(), 0);
  } else if (state != CONNECTION_STATE_CONSTRUCTED) {
    connection->Connect(PEER, "self", &Handler(), 0, (setup & 8) ? "peer" : nullptr, nullptr);
    connection->Set_State(int32_t(state));
  }
  if (setup & 0x80) connection->Set_Security_Key("00112233445566778899aabbccddeeff", 32);
  for (int steps = 0; !in.Done() && steps < 500; ++steps) {
    const uint32_t op = in.Byte();
    switch (op % 4) {
      case 0:
      case 1: {
        PacketClass* packet = pool.Get_Packet();
        packet->Clear();
        packet->Set_Address((op & 4) ? STRANGER : PEER);
        packet->Set_Type((op & 8) ? PACKET_TYPE_GUARANTEED : PACKET_TYPE_PLAIN);
        switch ((op >> 4) % 5) {
          case 0:
            CONNECTION_CONTROL_PATTERN.Write(*packet);
            packet->Put_String(TEXTS[in.Byte() % 5]);
            break;
          case 1:
            DUMMY_PACKET_PATTERN.Write(*packet);
            packet->Put_String(TEXTS[4]);
            break;
          case 2:
            CONNECTION_TEST_PATTERN.Write(*packet);
            packet->Put_Data(in.Byte() % 4, 8);
            break;
          case 3:
            packet->Put_Data(2, 4);
            break;
          default:
            break;
        }
        size_t count = in.Byte();
        const uint8_t* bytes = in.Take(count);
        if (count > 0) packet->Put_Bit_Buffer(bytes, int32_t(count) * 8);
        packet->Set_Readable_Bits(packet->Get_Write_Bit_Position());
        packet->Set_Read_Bit_Position(packet->Get_Header_Bits());
        if (!connection->Formatted_Packet_Callback(packet)) {
          PacketSequencerClass* sequencer = connection->Get_Sequencer();
          if (sequencer == nullptr || !sequencer->Process_Packet(packet)) pool.Release_Packet(packet);
        }
        break;
      }
      case 2:
        connection->Service();
        for (auto& accepted : acceptance.Accepted) accepted->Service();
        break;
      case 3:
        pool.Release_Packet(connection->Get_Packet(nullptr));
        pool.Release_Packet(connection->Get_Queued_Packet(nullptr));
        if (op & 4) connection->Start_MTU_Probe();
        if (op & 8) connection->Start_Deep_Packet_Test();
        break;
    }
  }
  connection.reset();
  acceptance.Accepted.clear();
  return 0;
}
