#include "KWNet/TCPStreamFramer.h"

#include <algorithm>
#include <cstring>

void TCPStreamFramerClass::Reset(PacketPoolClass* pool) {
  if (Packet != nullptr && Pool != nullptr) Pool->Release_Packet(Packet);
  Packet = nullptr;
  Collected = 0;
  Broken = false;
  Pool = pool;
}

bool TCPStreamFramerClass::Break() {
  if (Packet != nullptr && Pool != nullptr) Pool->Release_Packet(Packet);
  Packet = nullptr;
  Collected = 0;
  Broken = true;
  return false;
}

bool TCPStreamFramerClass::Feed(const uint8_t* bytes, int32_t length, const ConnectionSecurityContext* context,
                                const RecordSink& sink) {
  if (Broken || Pool == nullptr) return false;
  if (bytes == nullptr || length <= 0) return true;
  while (length > 0) {
    if (Packet == nullptr) {
      Packet = Pool->Get_Packet();
      Packet->Reset();
      Collected = 0;
    }
    const int32_t capacity = Packet->Get_Buffer_Size();
    int32_t missing = 0;
    if (Packet->Check_Complete(Collected, missing, context) || missing <= 0) {
      // Only a prefix below the minimum can be "complete" before its bytes are in.
      return Break();
    }
    if (Collected >= Packet->Get_Min_Packet_Bytes()) {
      const int32_t size = Packet->Get_Size_Prefix();
      if (size < Packet->Get_Min_Packet_Bytes() || size > capacity) return Break();
    }
    const int32_t take = std::min(missing, length);
    if (Collected + take > capacity) return Break();
    std::memcpy(Packet->Get_Buffer_Ptr() + Collected, bytes, size_t(take));
    Collected += take;
    bytes += take;
    length -= take;
    if (Collected < Packet->Get_Min_Packet_Bytes()) continue;
    if (!Packet->Check_Complete(Collected, missing, context)) {
      const int32_t size = Packet->Get_Size_Prefix();
      if (size < Packet->Get_Min_Packet_Bytes() || size > capacity) return Break();
      continue;  // the rest comes with later bytes
    }
    if (Collected != int32_t(Packet->Get_Size_Prefix())) return Break();  // a prefix below the minimum
    PacketClass* record = Packet;
    Packet = nullptr;
    record->Set_Size(Collected);
    Collected = 0;
    const bool decoded = record->Decode_Header(false, context);
    if (!sink(record, decoded)) {
      Broken = true;
      return false;
    }
  }
  return true;
}
