// TCPStreamFramerClass: cuts a byte stream into packet records by their 16-bit size
// prefix (packets with the size-prefix feature, Packet.h).
//
// Bytes are copied into a pool packet until Check_Complete reports the record whole;
// the record is then decoded and handed to the sink, which owns it from then on (it
// consumes it or releases it to the pool). A record may span any number of blocks and a
// block may hold any number of records. A size prefix below the packet minimum or
// beyond the packet's buffer cannot be resynchronised: the stream is broken, Feed
// answers false from then on and the partial packet is released.
//
// Thread safety: one feeder at a time (the handler's receiving thread).
#pragma once

#include <cstdint>
#include <functional>

#include "KWNet/ConnectionSecurityContext.h"
#include "KWNet/PacketPool.h"

class TCPStreamFramerClass {
 public:
  // (record, decoded) -> false to break the stream; the record is the sink's either way.
  using RecordSink = std::function<bool(PacketClass* record, bool decoded)>;

  explicit TCPStreamFramerClass(PacketPoolClass* pool = nullptr) : Pool(pool) {}
  ~TCPStreamFramerClass() { Reset(); }
  TCPStreamFramerClass(const TCPStreamFramerClass&) = delete;
  TCPStreamFramerClass& operator=(const TCPStreamFramerClass&) = delete;

  // Releases the partial packet, clears the broken state and takes the pool given.
  void Reset(PacketPoolClass* pool);
  void Reset() { Reset(Pool); }
  // False when the stream is (or becomes) broken.
  bool Feed(const uint8_t* bytes, int32_t length, const ConnectionSecurityContext* context, const RecordSink& sink);

  int32_t Get_Collected() const { return Collected; }
  bool Has_Partial_Packet() const { return Packet != nullptr && Collected > 0; }
  bool Is_Broken() const { return Broken; }

 private:
  bool Break();

  PacketPoolClass* Pool = nullptr;
  PacketClass* Packet = nullptr;
  int32_t Collected = 0;
  bool Broken = false;
};
