// Peer input to a packet sequencer: the first byte picks stream mode and compression,
// the rest is a list of steps: received packets of every type (plain payloads, split
// management packets and pieces, compressed payloads), Service, Get_Packet,
// Peek_Packet and guaranteed sends. Nothing leaves the process: the handler's send
// function only counts. Mutations keep the step list and insert whole split groups
// (driver/SequencerStepMutator.h).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KWNet/PacketSequencer.h"
#include "NetFuzzSupport.h"
#include "driver/SequencerStepMutator.h"

namespace {

struct FuzzOwner : PacketSequencerOwner {
  bool Is_Failed() const override { return false; }
  int32_t Get_MTU() const override { return 576; }
  int32_t Get_Max_Packet_Size() const override { return 548; }
};

const IPAddressClass PEER(IP_LOOPBACK_ADDRESS, 40000);

void Feed(PacketSequencerClass& sequencer, PacketClass* packet, uint32_t type, uint32_t id) {
  packet->Set_Type(type & 3);
  packet->Set_ID(id & SEQUENCER_ID_MASK);
  packet->Set_Address(PEER);
  packet->Set_Readable_Bits(packet->Get_Write_Bit_Position());
  packet->Set_Read_Bit_Position(packet->Get_Header_Bits());
  if (!sequencer.Process_Packet(packet)) net_fuzz::Handler().Get_Pool()->Release_Packet(packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  PacketPoolClass& pool = *net_fuzz::Handler().Get_Pool();
  FuzzOwner owner;
  PacketSequencerClass sequencer(PEER, &net_fuzz::Handler(), &owner);
  net_fuzz::Reader in(data, size);
  const uint32_t setup = in.Byte();
  sequencer.Set_Stream_Mode(setup & 1);
  sequencer.Enable_Compression(setup & 2);
  for (int steps = 0; !in.Done() && steps < 2000; ++steps) {
    const uint32_t op = in.Byte() % 8;
    PacketClass* packet = nullptr;
    if (op <= 4) {
      packet = pool.Get_Packet();
      packet->Clear();
    }
    switch (op) {
      case 0: {  // raw payload of any type, possibly marked compressed
        const uint32_t flags = in.Byte();
        const uint32_t id = in.Word();
        size_t count = in.Byte() * ((flags & 8) ? 16 : 1);
        const uint8_t* bytes = in.Take(count);
        if (count > 0) packet->Put_Bit_Buffer(bytes, int32_t(count) * 8);
        packet->Set_Compressed(flags & 4);
        Feed(sequencer, packet, flags, id);
        break;
      }
      case 1: {  // split management packet
        const uint32_t id = in.Word();
        packet->Put_Data(SPLIT_PACKET_PATTERN_VALUE, 32);
        packet->Put_Data(in.Byte() & 1, 8);
        packet->Put_Data((id + in.Word()) & 0xFFFFFF, 32);
        const uint32_t flags = in.Byte();
        packet->Put_Data(flags & 1, 1);
        const uint32_t total = (flags & 2) ? 0xFFFFFFF0u : in.Word();
        packet->Put_Data(total, 32);
        packet->Put_Data(total * 8, 32);
        Feed(sequencer, packet, 0, id);
        break;
      }
      case 2: {  // split piece
        const uint32_t id = in.Word();
        packet->Put_Data(SPLIT_PACKET_PATTERN_VALUE, 32);
        packet->Put_Data(in.Byte() & 1, 8);
        size_t count = in.Byte();
        const uint8_t* bytes = in.Take(count);
        if (count > 0) packet->Put_Bit_Buffer(bytes, int32_t(count) * 8);
        Feed(sequencer, packet, 0, id);
        break;
      }
      case 3: {  // compressed payload with its own length field
        const uint32_t id = in.Word();
        packet->Put_Data(in.Byte() & 15, 4);
        packet->Put_Data(in.Word() | (in.Byte() & 3) << 16, 18);
        size_t count = in.Byte();
        const uint8_t* bytes = in.Take(count);
        if (count > 0) packet->Put_Bit_Buffer(bytes, int32_t(count) * 8);
        packet->Set_Compressed(true);
        Feed(sequencer, packet, 0, id);
        break;
      }
      case 4: {  // a guaranteed send of up to ~4 KB
        const uint32_t length = in.Word() % 4096;
        packet->Put_Data(2, 4);
        std::vector<uint8_t> bytes(length, uint8_t(in.Byte()));
        if (length > 0) packet->Put_Bit_Buffer(bytes.data(), int32_t(length) * 8);
        if (!sequencer.Send_Guaranteed(packet, nullptr)) pool.Release_Packet(packet);
        break;
      }
      case 5:
        sequencer.Service();
        break;
      case 6:
        pool.Release_Packet(sequencer.Get_Packet());
        break;
      case 7:
        sequencer.Peek_Packet();
        break;
    }
  }
  while (PacketClass* packet = sequencer.Get_Packet()) pool.Release_Packet(packet);
  return 0;
}
