// PacketPoolClass: recycles packets of one default size so that the send and receive
// paths do not allocate.
//
// Every packet the pool keeps is on its all-packets list; the unused ones are also on
// its free list. Each list holds one reference to each member. Get_Packet hands out the
// head of the free list (making a default-size packet when it is empty); the caller
// uses it without a reference of its own (the all-packets list keeps it alive) and gives
// it back exactly once with Release_Packet. A packet asked for with an override size is
// made for that call, handed out from the all-packets list only, and deleted when it
// comes back unless its size is the default one.
//
// Trimming: each release lets the pool shrink towards its minimum count, at most 50
// free packets per 500 ms (on the library clock).
//
// Thread safety: every operation takes the pool's lock.
//
// Lifetime: a handler's own pool is made shared; a handler given it in its parameter
// block holds a share, so the pool lives while any handler using it does.
#pragma once

#include <cstdint>
#include <memory>

#include "KWCore/KWTime.h"
#include "KWCore/MultiLinkedList.h"
#include "KWNet/Packet.h"
#include "platform/CriticalSection.h"

inline constexpr int32_t PACKET_POOL_TRIM_COUNT = 50;
inline constexpr uint64_t PACKET_POOL_TRIM_INTERVAL_MS = 500;

class PacketPoolClass : public std::enable_shared_from_this<PacketPoolClass> {
 public:
  PacketPoolClass() = default;
  ~PacketPoolClass();
  PacketPoolClass(const PacketPoolClass&) = delete;
  PacketPoolClass& operator=(const PacketPoolClass&) = delete;

  // Empties the pool, then makes `count` packets of max_size bytes with the feature and
  // reserve given; count becomes the minimum count.
  void Allocate_Packet_Buffers(int32_t count, int32_t max_size, bool size_prefix_feature,
                               int32_t buffer_reserve_size_bytes);
  // A packet of override_size bytes when that is not 0, else of the default size.
  PacketClass* Get_Packet(int32_t override_size = 0);
  // Null does nothing.
  void Release_Packet(PacketClass* packet);
  // Get_Packet and Release_Packet for `count` default-size packets under one lock (the
  // receive path's batches); Trim runs once after the releases.
  void Get_Packets(PacketClass** out, int32_t count);
  void Release_Packets(PacketClass* const* packets, int32_t count);
  void Free_All();

  int32_t Get_Free_Count();
  int32_t Get_Total_Count();
  // Whether the packet is one of this pool's (lent out or free).
  bool Holds(PacketClass* packet);
  int32_t Get_Default_Size() const { return DefaultSize; }
  int32_t Get_Reserve() const { return Reserve; }
  void Set_Lock_Enabled(bool enabled) { Lock.Set_Enabled(enabled); }

 private:
  PacketClass* Make_Packet(int32_t size);
  PacketClass* Take_Free_Locked();
  // False when the packet is not ours or is free already.
  bool Give_Back_Locked(PacketClass* packet);
  void Drop(PacketClass* packet);
  void Trim();
  void Free_All_Locked();

  int32_t DefaultSize = 0;
  MultiLinkedList<PacketClass> FreeList;
  MultiLinkedList<PacketClass> AllPackets;
  CriticalSectionClass Lock;
  KWTimeType LastTrimTime;
  int32_t Reserve = 0;
  int32_t MinimumCount = 0;
  bool SizePrefixFeature = false;
};
