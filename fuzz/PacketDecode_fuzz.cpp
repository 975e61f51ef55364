// Received datagrams and stream records: header decoding with and without the size
// prefix and with and without a security context, stream framing and the acceptance
// test, on packets whose buffers are exactly the input's size. Mutations decode the
// packet and encode it again with a valid CRC and digest (driver/PacketFrameMutator.h).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KWNet/Packet.h"
#include "driver/PacketFrameMutator.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

const ConnectionSecurityContext& Context(bool required) {
  static const ConnectionSecurityContext* contexts = [] {
    PacketSecurityRecord record;
    const char key[] = "0123456789abcdef0123456789abcdef";
    Check(Build_Packet_Security_Record(record, key, sizeof key - 1));
    static ConnectionSecurityContext made[2] = {
        ConnectionSecurityContext(IPAddressClass(0x7F000001, 1), record, false),
        ConnectionSecurityContext(IPAddressClass(0x7F000001, 1), record, true)};
    return made;
  }();
  return contexts[required ? 1 : 0];
}

void Decode(const uint8_t* data, size_t size, bool prefix, const ConnectionSecurityContext* context,
            int32_t reserve) {
  PacketClass packet(int32_t(size), prefix, reserve);
  if (size > 0) std::memcpy(packet.Get_Buffer_Ptr(), data, size);
  packet.Set_Size(int32_t(size));
  if (packet.Decode_Header(false, context)) {
    Check(packet.Get_Readable_Bits() <= int32_t(size) * 8);
    packet.Is_Accepted();
  }
  PacketClass framed(int32_t(size), prefix, reserve);
  if (size > 0) std::memcpy(framed.Get_Buffer_Ptr(), data, size);
  int32_t missing = 0;
  if (framed.Check_Complete(int32_t(size), missing, context)) Check(missing == 0);
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  return packet_frame_mutator::Mutate(data, size, max_size, seed, &Context(false));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  for (const bool prefix : {false, true}) {
    Decode(data, size, prefix, nullptr, 0);
    Decode(data, size, prefix, &Context(false), 16);
    Decode(data, size, prefix, &Context(true), 16);
    Decode(data, size, prefix, &Context(false), 0);
  }
  return 0;
}
