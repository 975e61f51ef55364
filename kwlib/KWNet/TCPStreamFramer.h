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
// The packets for the records a block holds whole come from the pool in one lock hold
// (their count read ahead from the size prefixes); those left over go back at the end
// of the block.
//
// Thread safety: one feeder at a time (the handler's receiving thread).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "KWNet/ConnectionSecurityContext.h"
#include "KWNet/PacketPool.h"

class TCPStreamFramerClass {
 public:
  // (record, decoded) -> false to break the stream; the record is the sink's either way.
  using RecordSink = std::function<bool(PacketClass* record, bool decoded)>;
  // The security context for the next record, asked afresh for each one: a sink may
  // change or remove the context (a peer's sign-off) between records of one block.
  using ContextSource = std::function<const ConnectionSecurityContext*()>;

  explicit TCPStreamFramerClass(PacketPoolClass* pool = nullptr) : Pool(pool) {}
  ~TCPStreamFramerClass() { Reset(); }
  TCPStreamFramerClass(const TCPStreamFramerClass&) = delete;
  TCPStreamFramerClass& operator=(const TCPStreamFramerClass&) = delete;

  // Releases the partial packet, clears the broken state and takes the pool given.
  void Reset(PacketPoolClass* pool);
  void Reset() { Reset(Pool); }
  // False when the stream is (or becomes) broken.
  bool Feed(const uint8_t* bytes, int32_t length, const ConnectionSecurityContext* context, const RecordSink& sink);
  bool Feed(const uint8_t* bytes, int32_t length, const ContextSource& context, const RecordSink& sink);

  int32_t Get_Collected() const { return Collected; }
  bool Has_Partial_Packet() const { return Packet != nullptr && Collected > 0; }
  bool Is_Broken() const { return Broken; }

  // The most packets taken from the pool ahead for one block.
  static constexpr int32_t MAX_SPARES = 64;

 private:
  bool Break();
  // Takes packets ahead for the records lying whole in the block.
  void Take_Spares(const uint8_t* bytes, int32_t length);
  bool Feed_Records(const uint8_t* bytes, int32_t length, const ContextSource& context, const RecordSink& sink);
  PacketClass* Next_Packet();
  // Hands the collected record to the sink; false when the stream broke.
  bool Deliver(const ConnectionSecurityContext* context, const RecordSink& sink);
  void Return_Spares();

  PacketPoolClass* Pool = nullptr;
  PacketClass* Packet = nullptr;
  int32_t Collected = 0;
  bool Broken = false;
  std::array<PacketClass*, MAX_SPARES> Spares{};
  int32_t SpareCount = 0;
  int32_t SpareNext = 0;
};
