#include "KWNet/TCPStreamFramer.h"

#include <algorithm>
#include <cstring>

namespace {

// The size prefix of a record starting at `bytes`: the first 16 bits, least
// significant byte first.
int32_t Prefix_At(const uint8_t* bytes) { return int32_t(bytes[0]) | (int32_t(bytes[1]) << 8); }

}  // namespace

void TCPStreamFramerClass::Take_Spares(const uint8_t* bytes, int32_t length) {
  // The next record starts after the rest of a partial one (once its prefix is in).
  int32_t offset = 0;
  if (Packet != nullptr) {
    if (Collected < 2) return;
    offset = Prefix_At(Packet->Get_Buffer_Ptr()) - Collected;
    if (offset < 0) return;
  }
  // Only a guess: framing checks each record as before, and what is not used goes back.
  int32_t count = 0;
  while (count < MAX_SPARES && offset + 2 <= length) {
    const int32_t size = Prefix_At(bytes + offset);
    if (size < 2 || size > Pool->Get_Default_Size() || offset + size > length) break;
    offset += size;
    ++count;
  }
  // A lone record gains nothing from the look-ahead.
  if (count < 2) return;
  Pool->Get_Packets(Spares.data(), count);
  SpareCount = count;
  SpareNext = 0;
}

PacketClass* TCPStreamFramerClass::Next_Packet() {
  if (SpareNext < SpareCount) return Spares[size_t(SpareNext++)];
  return Pool->Get_Packet();
}

void TCPStreamFramerClass::Return_Spares() {
  if (SpareNext < SpareCount) Pool->Release_Packets(Spares.data() + SpareNext, SpareCount - SpareNext);
  SpareCount = 0;
  SpareNext = 0;
}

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
  return Feed(bytes, length, ContextSource([context] { return context; }), sink);
}

bool TCPStreamFramerClass::Feed(const uint8_t* bytes, int32_t length, const ContextSource& context,
                                const RecordSink& sink) {
  if (Broken || Pool == nullptr) return false;
  if (bytes == nullptr || length <= 0) return true;
  Take_Spares(bytes, length);
  const bool whole = Feed_Records(bytes, length, context, sink);
  Return_Spares();
  return whole;
}

bool TCPStreamFramerClass::Feed_Records(const uint8_t* bytes, int32_t length, const ContextSource& source,
                                        const RecordSink& sink) {
  while (length > 0) {
    const ConnectionSecurityContext* context = source();
    if (Packet == nullptr) {
      Packet = Next_Packet();
      Packet->Reset();
      Collected = 0;
    }
    const int32_t capacity = Packet->Get_Buffer_Size();
    int32_t missing = 0;
    if (Collected == 0 && length >= 2 && Prefix_At(bytes) <= length && Packet->Has_Size_Prefix()) {
      // The whole record is in the block: one copy and one look at its header.
      const int32_t size = Prefix_At(bytes);
      if (size < Packet->Get_Min_Packet_Bytes() || size > capacity) return Break();
      std::memcpy(Packet->Get_Buffer_Ptr(), bytes, size_t(size));
      Collected = size;
      bytes += size;
      length -= size;
      if (!Packet->Check_Complete(Collected, missing, context)) return Break();
      if (!Deliver(context, sink)) return false;
      continue;
    }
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
    if (!Deliver(context, sink)) return false;
  }
  return true;
}

bool TCPStreamFramerClass::Deliver(const ConnectionSecurityContext* context, const RecordSink& sink) {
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
  return true;
}
