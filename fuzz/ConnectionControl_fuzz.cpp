// Peer packets to a connection in every state: the first byte picks the state (and, for
// a listener, whether it accepts, redirects or refuses), the rest is a list of steps:
// plain or guaranteed packets from the peer or a stranger carrying a control text
// ("Yo!", "Spoot", "Shunt", "Meh"), a dummy, a test packet or nothing known, each
// followed by fuzzed bytes; Service; Get_Packet and Get_Queued_Packet. Nothing leaves
// the process: the handler's send function only counts.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "KWNet/Connection.h"
#include "NetFuzzSupport.h"

namespace {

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
  PacketPoolClass& pool = *net_fuzz::Handler().Get_Pool();
  net_fuzz::Reader in(data, size);
  const uint32_t setup = in.Byte();
  Acceptance acceptance;
  acceptance.Mode = (setup >> 4) % 3;
  auto connection = std::make_unique<FuzzConnection>();
  const uint32_t state = setup % 8;
  if (state == CONNECTION_STATE_LISTENING) {
    connection->Listen("listener", &Acceptance::Accept, reinterpret_cast<uintptr_t>(&acceptance), &net_fuzz::Handler(),
                       0);
  } else if (state != CONNECTION_STATE_CONSTRUCTED) {
    connection->Connect(PEER, "self", &net_fuzz::Handler(), 0, (setup & 8) ? "peer" : nullptr, nullptr);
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
