/*
 * Recycles packets through two lists under one lock: a new packet joins the all-packets list, and
 * lending one out takes it off the free list alone. The public methods take the lock and leave the
 * work to private helpers that expect it to be held already. A returned packet is either reset
 * onto the free list or dropped from both lists, depending on its size, and a return that was
 * accepted may then trim the surplus.
 */
#include "KWNet/PacketPool.h"

#include <algorithm>

PacketPoolClass::~PacketPoolClass() { Free_All(); }

PacketClass* PacketPoolClass::Make_Packet(int32_t size) {
  return new PacketClass(size, SizePrefixFeature, Reserve);
}

// Takes the packet off both lists, dropping their references.
void PacketPoolClass::Drop(PacketClass* packet) {
  // Hold the packet until it is off both lists: the last reference may be either one's.
  RefCountPtr<PacketClass> hold(packet);
  // Remove answers null for a packet that is not on the list, so a reference is released only for
  // a list that really held one. A lent-out packet, for example, is on the second list alone.
  if (FreeList.Remove(packet) != nullptr) packet->Release_Ref();
  if (AllPackets.Remove(packet) != nullptr) packet->Release_Ref();
}

// Dropping the free packets takes them off both lists, so the second loop meets only those still
// lent out. A borrower without a reference of its own must not use its packet after this.
void PacketPoolClass::Free_All_Locked() {
  while (!FreeList.Is_Empty()) Drop(FreeList.Get_Head());
  while (!AllPackets.Is_Empty()) Drop(AllPackets.Get_Head());
}

void PacketPoolClass::Free_All() {
  CriticalSectionLockClass lock(Lock);
  Free_All_Locked();
}

void PacketPoolClass::Allocate_Packet_Buffers(int32_t count, int32_t max_size,
                                              bool size_prefix_feature,
                                              int32_t buffer_reserve_size_bytes) {
  CriticalSectionLockClass lock(Lock);
  MinimumCount = count;
  DefaultSize = max_size;
  SizePrefixFeature = size_prefix_feature;
  Reserve = buffer_reserve_size_bytes;
  // The settings above come first because Make_Packet reads the prefix feature and the reserve
  // from the fields.
  Free_All_Locked();
  for (int32_t i = 0; i < count; ++i) {
    PacketClass* packet = Make_Packet(DefaultSize);
    FreeList.Add_Tail_With_Ref(packet);
    AllPackets.Add_Tail_With_Ref(packet);
  }
}

PacketClass* PacketPoolClass::Take_Free_Locked() {
  if (FreeList.Is_Empty()) {
    PacketClass* packet = Make_Packet(DefaultSize);
    FreeList.Add_Tail_With_Ref(packet);
    AllPackets.Add_Tail_With_Ref(packet);
  }
  PacketClass* packet = FreeList.Remove(FreeList.Get_Head());
  packet->Release_Ref();  // the all-packets list still holds it
  return packet;
}

bool PacketPoolClass::Give_Back_Locked(PacketClass* packet) {
  if (packet == nullptr) return false;
  if (!AllPackets.Contains(packet) || FreeList.Contains(packet)) return false;  // not ours, or back already
  if (packet->Get_Buffer_Size() == DefaultSize) {
    packet->Reset();
    FreeList.Add_Tail_With_Ref(packet);
  } else {
    Drop(packet);
  }
  return true;
}

PacketClass* PacketPoolClass::Get_Packet(int32_t override_size) {
  CriticalSectionLockClass lock(Lock);
  if (override_size != 0) {
    // Handed out at once: it never joins the free list, where a later caller could
    // take it in place of a default-size packet.
    PacketClass* packet = Make_Packet(override_size);
    AllPackets.Add_Tail_With_Ref(packet);
    return packet;
  }
  return Take_Free_Locked();
}

void PacketPoolClass::Get_Packets(PacketClass** out, int32_t count) {
  CriticalSectionLockClass lock(Lock);
  for (int32_t i = 0; i < count; ++i) out[i] = Take_Free_Locked();
}

bool PacketPoolClass::Holds(PacketClass* packet) {
  CriticalSectionLockClass lock(Lock);
  return packet != nullptr && AllPackets.Contains(packet);
}

void PacketPoolClass::Release_Packet(PacketClass* packet) {
  if (packet == nullptr) return;
  CriticalSectionLockClass lock(Lock);
  if (Give_Back_Locked(packet)) Trim();
}

void PacketPoolClass::Release_Packets(PacketClass* const* packets, int32_t count) {
  if (count <= 0) return;
  CriticalSectionLockClass lock(Lock);
  bool any = false;
  // The compound or still calls Give_Back_Locked once `any` is true; a short-circuiting || would
  // leave the remaining packets unreturned.
  for (int32_t i = 0; i < count; ++i) any |= Give_Back_Locked(packets[i]);
  if (any) Trim();
}

void PacketPoolClass::Trim() {
  // Needs the lock held. With 170 free packets and a minimum of 100 the excess is 70: this pass
  // drops 50, and the other 20 wait for an accepted release at least 500 ms later.
  const int32_t excess = FreeList.Get_Count() - MinimumCount;
  if (excess <= 0) return;
  const KWTimeType now = Get_Current_Time();
  if ((now - LastTrimTime).Get_UInt64() < PACKET_POOL_TRIM_INTERVAL_MS) return;
  LastTrimTime = now;
  for (int32_t i = std::min(excess, PACKET_POOL_TRIM_COUNT); i > 0; --i) Drop(FreeList.Get_Head());
}

int32_t PacketPoolClass::Get_Free_Count() {
  CriticalSectionLockClass lock(Lock);
  return FreeList.Get_Count();
}

int32_t PacketPoolClass::Get_Total_Count() {
  CriticalSectionLockClass lock(Lock);
  return AllPackets.Get_Count();
}
