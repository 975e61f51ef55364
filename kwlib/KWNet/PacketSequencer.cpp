/*
 * Delivers guaranteed packets in order to and from one remote address on top of a packet handler.
 * Outgoing packets are compressed, split when too large, numbered and kept on a send list until
 * Service matches an acknowledgement, resends them or times the link out. Incoming ones are
 * acknowledged, sorted by id and checked for gaps, and the taking methods then join, inflate and
 * hand out the packet whose turn it is. In stream mode the transport's own order is relied on
 * instead: there is no send list, acknowledgement or resend, and arrivals wait in a list with its
 * own lock until the owner takes them.
 */
#include "KWNet/PacketSequencer.h"

#include <algorithm>
#include <cstring>

#include "KWNet/PacketHandler.h"
#include "KWNet/PacketPool.h"
#include "platform/Messages.h"

namespace {

// Each packet of a split group starts with the 32-bit split pattern and this marker. After it a
// management packet carries the last piece's id (32 bits), the compressed flag (1), the total
// bytes (32) and the write position (32); a piece carries raw bytes.
constexpr int32_t MARKER_BITS = 8;
constexpr uint8_t MANAGEMENT_MARKER = 0;
constexpr uint8_t PIECE_MARKER = 1;
// A compressed payload starts with these two fields: the unused bits of the last inflated byte,
// then the compressed length in bytes. Compress and Decompress must agree on both widths.
constexpr int32_t FILL_BITS = 4;
constexpr int32_t LENGTH_BITS = 18;
constexpr int32_t MIN_WORK_BYTES = 0x8000;
// Bounds what Compress accepts: 0x40000 is 2 to the 18th, and output that is kept is shorter than
// the payload, so its length fits in LENGTH_BITS.
constexpr int32_t MAX_WORK_BYTES = 0x40000;
constexpr int32_t DEFAULT_MTU = 576;
constexpr int32_t PIECE_OVERHEAD_BITS = 352;
constexpr int32_t INSECURE_EXTRA_BITS = 128;
constexpr int32_t SPLIT_WARNING_PIECES = 15;
constexpr uint64_t RTT_UPDATE_SAMPLES = 20;
constexpr uint64_t RTT_UPDATE_INTERVAL_MS = 10000;

uint64_t Elapsed_Ms(const KWTimeType& now, const KWTimeType& then) { return (now - then).Get_UInt64(); }

bool Begins_With_Split_Pattern(PacketClass& packet) { return SPLIT_PACKET_PATTERN.Peek_Matches(packet); }

// Whether `bits` more bits can be read (peer packets are checked before reading).
bool Has_Bits(const PacketClass& packet, int64_t bits) { return packet.Get_Readable_Bits_Left() >= bits; }

// A split group's management packet: whether its fields up to the total could be read
// (its read position stays), with the compressed flag and the total.
bool Read_Group_Total(PacketClass& head, uint32_t& compressed, uint32_t& total) {
  head.Push_Read_Position();
  uint32_t skipped = 0;
  // The fields add up to 105 bits and must be read in the order Send_Split writes them; the
  // pattern, marker and last id are only stepped over here.
  const bool read = Has_Bits(head, 32 + MARKER_BITS + 32 + 1 + 32) && head.Get_Data_Checked(32, skipped) &&
                    head.Get_Data_Checked(MARKER_BITS, skipped) && head.Get_Data_Checked(32, skipped) &&
                    head.Get_Data_Checked(1, compressed) && head.Get_Data_Checked(32, total);
  head.Pop_Read_Position();
  return read;
}

// The bytes a piece of a split group carries after its pattern and marker, or -1 when
// it is no piece (compressed, too short, another pattern or marker). Its read position
// stays.
int64_t Read_Piece_Bytes(PacketClass& piece) {
  if (piece.Is_Compressed()) return -1;
  piece.Push_Read_Position();
  uint32_t pattern = 0;
  uint32_t marker = 0;
  const bool ok = Has_Bits(piece, 32 + MARKER_BITS) && piece.Get_Data_Checked(32, pattern) &&
                  piece.Get_Data_Checked(MARKER_BITS, marker) && pattern == SPLIT_PACKET_PATTERN_VALUE &&
                  marker == PIECE_MARKER;
  // Has to be measured before the pop, while the read position is still past the 40 bits of
  // pattern and marker. Loose bits at the end do not count: 83 bits left make 10 bytes.
  const int32_t left = piece.Get_Readable_Bits() - piece.Get_Read_Bit_Position();
  piece.Pop_Read_Position();
  return ok ? int64_t(std::max(left, 0) / 8) : -1;
}

// One hook serves all sequencers. It is atomic because it can be exchanged while a receiving
// thread loads it.
std::atomic<SequencerResendRequestHook> Resend_Request_Hook{nullptr};

}  // namespace

SequencerResendRequestHook PacketSequencerClass::Set_Resend_Request_Hook(SequencerResendRequestHook hook) {
  return Resend_Request_Hook.exchange(hook);
}

PacketSequencerClass::PacketSequencerClass(const IPAddressClass& remote, PacketHandlerClass* handler,
                                           PacketSequencerOwner* owner)
    : RemoteAddress(remote), Handler(handler), Owner(owner) {
  if (Handler != nullptr) {
    // The object's address travels as the user word and is cast back in the static callbacks, so
    // the destructor must remove the same function and word pair.
    Handler->Add_Packet_Callback(&Process_Packet_Callback, reinterpret_cast<uintptr_t>(this));
    Handler->Add_Unreachable_Port_Callback(&Unreachable_Port_Callback, reinterpret_cast<uintptr_t>(this));
  }
}

PacketSequencerClass::~PacketSequencerClass() {
  // The callbacks come off before the queues are emptied: a packet delivered afterwards would be
  // queued with nobody left to give it back.
  if (Handler != nullptr) {
    Handler->Remove_Packet_Callback(&Process_Packet_Callback, reinterpret_cast<uintptr_t>(this));
    Handler->Remove_Unreachable_Port_Callback(&Unreachable_Port_Callback, reinterpret_cast<uintptr_t>(this));
  }
  for (auto* queue : {&SendList, &ReceiveQueue}) {
    // Clearing a queue only drops the queue's own references. Without this step the pool would go
    // on counting the packets as lent out.
    for (PacketRef& packet : *queue) Release(packet.Get());
    queue->clear();
  }
  for (PacketRef& packet : Arrivals.Packets) Release(packet.Get());
  Arrivals.Packets.clear();
  if (CompressionOn && CompressionSaved > 0 && Get_Debug_Print_Flag()) {
    Debug_Printf("Closing PacketSequencer - compression was enabled saving %d bytes (%.02f)\n", int(CompressionSaved),
                 CompressionOffered > 0 ? double(CompressionSaved) / double(CompressionOffered) : 0.0);
  }
}

void PacketSequencerClass::Release(PacketClass* packet) {
  if (packet == nullptr) return;
  // The pool ignores a packet it does not hold or already has back, so a packet from an earlier
  // pool does nothing here. Without a handler or pool there is nowhere to return it.
  if (Handler != nullptr && Handler->Get_Pool() != nullptr) Handler->Get_Pool()->Release_Packet(packet);
}

bool PacketSequencerClass::Process_Packet_Callback(PacketClass* packet, uintptr_t user) {
  return reinterpret_cast<PacketSequencerClass*>(user)->Process_Packet(packet);
}

void PacketSequencerClass::Unreachable_Port_Callback(PacketHandlerClass* handler, uintptr_t user,
                                                     const IPAddressClass& address) {
  auto* self = reinterpret_cast<PacketSequencerClass*>(user);
  if (handler != self->Handler || !(address == self->RemoteAddress)) return;
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("PacketSequencerClass::Unreachable_Port_Callback -- Received ICMP port unreachable on connection %s\n",
                 address.As_String());
  }
  // Set before the event fires, so a send or Service call made from the owner's callback is
  // already refused.
  self->PortUnreachable = true;
  self->Fire_Event(SEQUENCER_EVENT_PORT_UNREACHABLE);
}

void PacketSequencerClass::Set_Event_Callback(SequencerEventCallback callback, uintptr_t user) {
  EventCallback = callback;
  EventUser = user;
}

void PacketSequencerClass::Fire_Event(int32_t event) {
  if (EventCallback != nullptr) EventCallback(event, EventUser);
}

void PacketSequencerClass::End_Link(const char* reason) {
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("PacketSequencerClass -- Ending the link to %s: %s\n", RemoteAddress.As_String(), reason);
  }
  // The exchange lets the first caller through. Later calls, and calls after Service has timed the
  // link out, neither disconnect nor fire the event again.
  if (TimedOut.exchange(true)) return;
  if (StreamMode) {
    if (Handler != nullptr) Handler->Disconnect();
  } else {
    Fire_Event(SEQUENCER_EVENT_TIMED_OUT);
  }
}

void PacketSequencerClass::Set_Id_Counters(uint32_t next_send_id, uint32_t expected_id) {
  NextSendId = next_send_id & SEQUENCER_ID_MASK;
  ExpectedId = expected_id & SEQUENCER_ID_MASK;
  // Gap tracking restarts with the counters, since a mark left from the old numbering could hide
  // gaps in the new one.
  RequestedUpTo = ExpectedId;
}

uint32_t PacketSequencerClass::Allocate_Send_Id() {
  const uint32_t id = NextSendId;
  NextSendId = (NextSendId + 1) & SEQUENCER_ID_MASK;
  return id;
}

int32_t PacketSequencerClass::Get_Send_List_Count() {
  CriticalSectionLockClass lock(SendLock);
  return int32_t(SendList.size());
}

int32_t PacketSequencerClass::Get_Receive_Queue_Count() {
  CriticalSectionLockClass lock(ReceiveLock);
  // Taken inside the receive lock, the same order as when Take_Arrivals runs under Take_Packet;
  // the reverse order could deadlock with it.
  CriticalSectionLockClass arrivals(Arrivals.Lock);
  return int32_t(ReceiveQueue.size() + Arrivals.Packets.size());
}

int32_t PacketSequencerClass::Get_Ack_Queue_Count() {
  CriticalSectionLockClass lock(AckLock);
  return int32_t(AckQueue.size());
}

KWTimeType PacketSequencerClass::Get_Timeout() const {
  // Zero means no timeout. Adding the allowance to it would turn it into a real limit.
  if (Timeout == KW_TIME_ZERO) return KW_TIME_ZERO;
  return Timeout + TimeoutAllowance;
}

KWTimeType PacketSequencerClass::Get_Time_Since_Last_Receive() const {
  const KWTimeType last_receive = LastReceiveTime.Load();
  // Before the first packet or the first Service there is no interval to measure. Answering 0 also
  // makes Get_Time_Left report the full timeout.
  if (last_receive == KW_TIME_ZERO || LastServiceTime.Load() == KW_TIME_ZERO) return KW_TIME_ZERO;
  return Get_Current_Time() - last_receive;
}

KWTimeType PacketSequencerClass::Get_Time_Left() const {
  const KWTimeType timeout = Get_Timeout();
  if (timeout == KW_TIME_ZERO) return KW_TIME_ZERO;
  const uint64_t elapsed = Get_Time_Since_Last_Receive().Get_UInt64();
  // The comparison keeps the unsigned subtraction from wrapping: a timeout of 5000 ms with 1200
  // elapsed leaves 3800, with 5200 elapsed it leaves 0. The same 0 also stands for a timeout that
  // is switched off, so a caller has to ask Get_Timeout to tell them apart.
  return elapsed >= timeout.Get_UInt64() ? KW_TIME_ZERO : KWTimeType::From_UInt64(timeout.Get_UInt64() - elapsed);
}

void PacketSequencerClass::Touch() {
  const KWTimeType now = Get_Current_Time();
  // The service time is set as well because Process_Packet copies it into the receive time; an old
  // value there would undo the touch with the next packet.
  LastServiceTime.Store(now);
  LastReceiveTime.Store(now);
}

uint64_t PacketSequencerClass::Compute_RTO(uint32_t rtt_ms) {
  // The interval is 1.75 round trips, in 64 bits so that a large round trip cannot overflow. A
  // round trip of 100 ms gives 175, which the floor raises to 300; one of 400 ms gives 700, unless
  // the maximum interval is lower.
  const uint64_t scaled = uint64_t(rtt_ms) * 7 / 4;
  return std::max<uint64_t>(300, std::min<uint64_t>(SEQUENCER_MAX_RESEND_INTERVAL_MS, std::max<uint64_t>(100, scaled)));
}

// ---------------------------------------------------------------------------------
// Sending

int32_t PacketSequencerClass::Piece_Capacity() const {
  int32_t mtu = Owner != nullptr ? Owner->Get_MTU() : 0;
  if (mtu <= 0) mtu = Handler != nullptr && Handler->Get_MTU() > 0 ? Handler->Get_MTU() : DEFAULT_MTU;
  const bool secure = Handler != nullptr && Handler->Is_Security_On();
  const int32_t start = PACKET_HEADER_BITS + 32 + MARKER_BITS;  // a piece's write position after pattern and marker
  // With the 576-byte default and security off this is 4608 + 128 - 40 - 352 = 4344 bits, less the
  // packet header bits, divided by 8. A very small MTU can make it zero or negative, which
  // Send_Guaranteed refuses because Send_Split's loop would never advance.
  return (mtu * 8 + (secure ? 0 : INSECURE_EXTRA_BITS) - start - PIECE_OVERHEAD_BITS) / 8;
}

bool PacketSequencerClass::Send_Guaranteed(PacketClass* packet, bool* would_block) {
  if (would_block != nullptr) *would_block = false;
  LastSendSplit = false;
  // A refusal here comes before the packet is changed or an id is used up, so the numbering keeps
  // no hole.
  if (packet == nullptr || TimedOut || PortUnreachable || Owner == nullptr || Handler == nullptr ||
      Handler->Is_Disconnected()) {
    return false;
  }
  const int32_t size = packet->Get_Send_Size();
  const bool split = size > Owner->Get_Max_Packet_Size();
  if (split) {
    // A group the receiver could never join is refused before anything is queued.
    const int32_t capacity = Piece_Capacity();
    if (size > SEQUENCER_MAX_JOIN_BYTES || capacity <= 0) return false;
    // Rounds up: with a capacity of 500, 1000 bytes need 2 pieces and 1001 need 3. The count uses
    // the uncompressed size because compression may leave the packet as it is.
    const uint64_t pieces = (uint64_t(size) + uint64_t(capacity) - 1) / uint64_t(capacity);
    if (!StreamMode && pieces > SEQUENCER_MAX_PIECES) return false;
    if (StreamMode && (pieces > SEQUENCER_STREAM_MAX_PIECES || size > SEQUENCER_STREAM_MAX_JOIN_BYTES)) return false;
  }
  // Compression runs after the refusals above. A packet refused later would leave the compressor
  // remembering bytes that the peer never gets.
  if (!packet->Is_No_Compress()) Compress(*packet);
  // Measured again, since compression may have made the packet small enough to go whole.
  if (packet->Get_Send_Size() > Owner->Get_Max_Packet_Size()) {
    LastSendSplit = true;
    return Send_Split(packet, would_block);
  }
  packet->Set_ID(Allocate_Send_Id());
  packet->Set_Type(PACKET_TYPE_GUARANTEED);
  packet->Set_Address(RemoteAddress);
  if (StreamMode) {
    bool kept = false;
    const bool sent = Handler->Send_Packet(packet, would_block, &kept, false);
    // A handler that kept the packet still needs it, so only a packet it did not both keep and
    // send goes back to the pool here.
    if (kept && sent) return true;
    Release(packet);
    return sent;
  }
  // Refusals met under the send-list lock are reported after it (see the header).
  UnreachableReportHold reports(Handler);
  CriticalSectionLockClass lock(SendLock);
  Send_Queued(packet, would_block);
  // True even when the handler could not send just now: the packet is on the send list, and
  // Service takes care of its delivery.
  return true;
}

// Under the send-list lock: appends the packet and sends it; a failed send leaves its
// times 0, so the next Service sends it.
void PacketSequencerClass::Send_Queued(PacketClass* packet, bool* would_block) {
  SendList.emplace_back(packet);
  bool blocked = false;
  if (Handler->Send_Packet(packet, &blocked, nullptr, false)) {
    const KWTimeType now = Get_Current_Time();
    packet->Set_First_Send_Time(now);
    packet->Set_Last_Send_Time(now);
  } else {
    packet->Set_First_Send_Time(KW_TIME_ZERO);
    packet->Set_Last_Send_Time(KW_TIME_ZERO);
    // Only a blocked send is reported to the caller. Any other failure is retried by Service in
    // the same way, without a sign here.
    if (blocked && would_block != nullptr) *would_block = true;
  }
}

bool PacketSequencerClass::Send_Split(PacketClass* packet, bool* would_block) {
  PacketPoolClass* pool = Handler->Get_Pool();
  if (pool == nullptr) return false;
  const int32_t total = packet->Get_Send_Size();
  const int32_t capacity = Piece_Capacity();
  PacketClass* management = pool->Get_Packet();
  management->Clear();
  // The management packet takes its id before the pieces do, so the group's ids run on from it.
  // With id 40 and three pieces the group is 40 to 43 and the last-id field holds 43; Check_Group
  // finds the pieces by that distance.
  management->Set_ID(Allocate_Send_Id());
  management->Set_Type(PACKET_TYPE_GUARANTEED);
  management->Set_Address(RemoteAddress);
  std::vector<PacketClass*> pieces;
  const uint8_t* bytes = packet->Get_Buffer_Ptr();
  for (int32_t offset = 0; offset < total;) {
    PacketClass* piece = pool->Get_Packet();
    piece->Clear();
    piece->Set_ID(Allocate_Send_Id());
    piece->Set_Type(PACKET_TYPE_GUARANTEED);
    piece->Set_Address(RemoteAddress);
    piece->Put_Data(SPLIT_PACKET_PATTERN_VALUE, 32);
    piece->Put_Data(PIECE_MARKER, MARKER_BITS);
    // Each piece is full except perhaps the last: 1200 bytes at a capacity of 500 go as 500, 500
    // and 200.
    const int32_t count = std::min(total - offset, capacity);
    piece->Put_Bit_Buffer(bytes + offset, count * 8);
    offset += count;
    pieces.push_back(piece);
  }
  // Written after the loop because the last piece's id is known only then.
  management->Put_Data(SPLIT_PACKET_PATTERN_VALUE, 32);
  management->Put_Data(MANAGEMENT_MARKER, MARKER_BITS);
  management->Put_Data(pieces.empty() ? management->Get_ID() : pieces.back()->Get_ID(), 32);
  management->Put_Data(packet->Is_Compressed() ? 1 : 0, 1);
  management->Put_Data(uint32_t(total), 32);
  management->Put_Data(uint32_t(packet->Get_Write_Bit_Position()), 32);
  if (StreamMode) {
    // No send list on a stream, so no send-list lock: the handler's sends take its map
    // lock, under which its receiving side runs the callbacks.
    pieces.insert(pieces.begin(), management);
    // The management packet now leads the vector, so it arrives ahead of its pieces, as
    // Check_Stream_Group requires. It is also counted in the vector's size from here on, which is
    // why the warning below adds 1 only outside stream mode.
    for (PacketClass* part : pieces) {
      bool kept = false;
      bool blocked = false;
      const bool sent = Handler->Send_Packet(part, &blocked, &kept, false);
      if (blocked && would_block != nullptr) *would_block = true;
      if (!(kept && sent)) Release(part);
    }
  } else {
    UnreachableReportHold reports(Handler);  // reported after the send-list lock
    CriticalSectionLockClass lock(SendLock);
    // The group leaves in one batch; when part of it would have blocked, the whole
    // group goes again at the next Service (the receiver drops the copies).
    SendBatchScope batch(Handler);
    Send_Queued(management, would_block);
    for (PacketClass* part : pieces) Send_Queued(part, would_block);
    if (!batch.Finish()) {
      // With both times 0 the group counts as never sent: Service sends it without raising the
      // resend counts or using up the pass's resend allowance, and the timeout starts with that
      // send.
      const auto unsent = [](PacketClass* part) {
        part->Set_First_Send_Time(KW_TIME_ZERO);
        part->Set_Last_Send_Time(KW_TIME_ZERO);
      };
      unsent(management);
      for (PacketClass* part : pieces) unsent(part);
      if (would_block != nullptr) *would_block = true;
    }
  }
  // The pieces hold copies of all its bytes, so resends do not need the original.
  Release(packet);
  if (pieces.size() > SPLIT_WARNING_PIECES && Get_Debug_Print_Flag()) {
    Debug_Printf(
        "NETWORK PERFORMANCE WARNING: PacketSequencer split packet of %d bytes into %d packets (including management "
        "packet)\n",
        total, int(pieces.size() + (StreamMode ? 0 : 1)));
  }
  return true;
}

void PacketSequencerClass::Send_Ack(const PacketClass& received) {
  if (Handler == nullptr || Handler->Get_Pool() == nullptr) return;
  PacketClass* ack = Handler->Get_Pool()->Get_Packet();
  ack->Clear();
  ack->Set_ID(received.Get_ID());
  ack->Set_Type(PACKET_TYPE_ACK);
  ack->Set_Address(RemoteAddress);
  // Tells the peer that this answers a resent copy. Its Service then takes no round-trip sample,
  // because the answer could belong to either send.
  ack->Set_Resend_Count(received.Get_Resend_Count() > 0 ? 1 : 0);
  const bool insecure = !received.Is_Secure();
  if (Get_Debug_Print_Flag()) {
    if (insecure) Debug_Printf("Sending insecure ack\n");
    Debug_Printf("Sending ACK for packet %d to %s\n", int(received.Get_ID()), RemoteAddress.As_String());
  }
  // The result is ignored and the packet is not kept for a resend: if this acknowledgement is
  // lost, the peer sends its packet again and the copy is acknowledged in turn.
  Handler->Send_Packet(ack, nullptr, nullptr, insecure);
  Release(ack);
}

bool PacketSequencerClass::Send_Resend_Request(uint32_t id) {
  if (Handler == nullptr || Handler->Get_Pool() == nullptr) return false;
  PacketClass* request = Handler->Get_Pool()->Get_Packet();
  request->Clear();
  request->Set_ID(id & SEQUENCER_ID_MASK);
  request->Set_Type(PACKET_TYPE_RESEND_REQUEST);
  request->Set_Address(RemoteAddress);
  // Also sent only once. Should it get lost, the peer's own timed resend still fills the gap.
  Handler->Send_Packet(request, nullptr, nullptr, false);
  Release(request);
  return true;
}

// ---------------------------------------------------------------------------------
// Receiving

bool PacketSequencerClass::Process_Packet(PacketClass* packet) {
  // True means the sequencer has taken the packet over, by queueing or releasing it; false leaves
  // it with the handler.
  if (packet == nullptr) return false;
  if (!StreamMode && !(packet->Get_Address() == RemoteAddress)) return false;
  // Stored only when they change (the clock counts milliseconds): these share cache
  // lines with fields the owner writes as it takes packets.
  if (StreamMode) LastServiceTime.Store_If_Changed(Get_Current_Time());
  // Outside stream mode the receive time is that of the latest Service, so it is only as fine as
  // the Service interval. A stream refreshes the service time first and gets the actual arrival
  // time.
  LastReceiveTime.Store_If_Changed(LastServiceTime.Load());
  if (Handler != nullptr) HandlerLastReceiveTime.Store_If_Changed(Handler->Get_Last_Receive_Time());
  // Dummy packets have already counted as a sign of life above; they are neither acknowledged nor
  // queued.
  if (DUMMY_PACKET_PATTERN.Peek_Matches(*packet)) return false;
  switch (packet->Get_Type()) {
    case PACKET_TYPE_GUARANTEED: {
      if (Owner != nullptr && Owner->Is_Failed()) return false;
      if (StreamMode) return Take_Arrival(packet);
      {
        // The owner moves the expected id under this lock as it takes packets.
        CriticalSectionLockClass lock(ReceiveLock);
        // With a long queue, a packet far ahead is dropped without an acknowledgement, so the peer
        // will send it again later. Packets below the expected id have a distance in the upper
        // half and pass through, since they still need acknowledging.
        const uint32_t ahead = Sequencer_Id_Distance(packet->Get_ID(), ExpectedId);
        if (ReceiveQueue.size() > SEQUENCER_FLOOD_LIMIT && ahead > SEQUENCER_FLOOD_LIMIT && ahead < SEQUENCER_ID_HALF) {
          Release(packet);
          return true;
        }
      }
      // Copies and already taken packets are acknowledged too, before Insert_Received discards
      // them: a copy can mean that the first acknowledgement was lost, and without another the
      // peer would resend until it timed out.
      Send_Ack(*packet);
      // Read now because Insert_Received may give the packet back to the pool.
      const uint32_t id = packet->Get_ID();
      Insert_Received(packet);
      Request_Missing(id);
      return true;
    }
    // The arrival time goes into the record here, so the round-trip sample leaves out the wait
    // until the next Service.
    case PACKET_TYPE_ACK: {
      if (Owner != nullptr && Owner->Is_Failed()) return false;
      // The record is all Service needs: the packet goes back to the pool now.
      const AckRecord ack{packet->Get_ID(), packet->Get_Resend_Count() > 0, Get_Current_Time()};
      Release(packet);
      {
        // A lock of its own: senders and Service hold the send-list lock while they call the
        // handler, and the receiving side would have to wait for them.
        CriticalSectionLockClass lock(AckLock);
        if (AckQueue.size() < SEQUENCER_ACK_QUEUE_LIMIT) {
          AckQueue.push_back(ack);
          return true;
        }
      }
      // A peer repeating acknowledgements while the owner is away: one dropped here is
      // given again for the resend.
      DroppedAcks.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    case PACKET_TYPE_RESEND_REQUEST: {
      if (Owner != nullptr && Owner->Is_Failed()) return false;
      if (StreamMode) {
        // Nothing is resent on a stream, and its handler runs this under its map lock,
        // which the owner's sends take: no send-list lock here.
        Release(packet);
        return true;
      }
      if (const SequencerResendRequestHook hook = Resend_Request_Hook.load()) hook(this, packet->Get_ID());
      {
        CriticalSectionLockClass lock(SendLock);
        for (PacketRef& queued : SendList) {
          if (queued->Get_ID() == packet->Get_ID()) {
            // A last-send time of 0 makes the packet due at the next Service. The first-send time
            // stays, so that send counts as a resend and the timeout keeps running. An id no
            // longer on the list was acknowledged meanwhile and needs nothing.
            queued->Set_Last_Send_Time(KW_TIME_ZERO);
            break;
          }
        }
      }
      Release(packet);
      return true;
    }
    default:
      return false;
  }
}

bool PacketSequencerClass::Take_Arrival(PacketClass* packet) {
  bool overflow = false;
  {
    CriticalSectionLockClass lock(Arrivals.Lock);
    if (!Arrivals.Overflowed && Arrivals.Packets.size() < SEQUENCER_STREAM_ARRIVAL_LIMIT) {
      // Take_Arrivals reads this flag without the lock, so an owner polling an idle stream does
      // not contend with the receiving side.
      if (Arrivals.Packets.empty()) Arrivals.Waiting.store(true, std::memory_order_release);
      Arrivals.Packets.emplace_back(packet);
      return true;
    }
    // Once one record is dropped no later one may be delivered after the gap.
    overflow = !Arrivals.Overflowed;
    Arrivals.Overflowed = true;
  }
  // Reached only when the record was refused. The link ends with the first refusal; later records
  // are just returned to the pool. End_Link runs after the arrivals lock is released because it
  // disconnects the handler.
  Release(packet);
  if (overflow) End_Link("more records waiting for the owner than the arrival limit");
  return true;
}

void PacketSequencerClass::Insert_Received(PacketClass* packet) {
  CriticalSectionLockClass lock(ReceiveLock);
  const uint32_t id = packet->Get_ID();
  // Distances rather than plain ids keep the order right where the numbering wraps. With 100
  // expected, id 103 is 3 ahead, while id 99 comes out in the upper half of the range and counts
  // as already taken.
  const uint32_t ahead = Sequencer_Id_Distance(id, ExpectedId);
  if (ahead >= SEQUENCER_ID_HALF) {  // below the expected id
    Release(packet);
    return;
  }
  // Queued ids all lie ahead of the expected id, in ascending distance.
  auto position = std::lower_bound(ReceiveQueue.begin(), ReceiveQueue.end(), ahead,
                                   [this](const PacketRef& queued, uint32_t distance) {
                                     return Sequencer_Id_Distance(queued->Get_ID(), ExpectedId) < distance;
                                   });
  // The copy queued first stays, and the later one goes back to the pool.
  if (position != ReceiveQueue.end() && (*position)->Get_ID() == id) {
    Release(packet);
    return;
  }
  ReceiveQueue.emplace(position, packet);
}

void PacketSequencerClass::Request_Missing(uint32_t id) {
  // RequestedUpTo is the first id not yet asked for. With 10 expected and nothing asked, packet 13
  // leads to requests for 10, 11 and 12, and the mark moves to 14. If 15 comes next, only 14 is
  // requested. This assumes the per-packet limit is not reached.
  uint32_t missing[SEQUENCER_GAP_REQUESTS_PER_PACKET];
  uint32_t count = 0;
  {
    CriticalSectionLockClass lock(ReceiveLock);
    const uint32_t ahead = Sequencer_Id_Distance(id, ExpectedId);
    if (ahead >= SEQUENCER_ID_HALF) return;  // below the expected id: nothing new
    const uint32_t next = (id + 1) & SEQUENCER_ID_MASK;
    // Ids from `from` on have not been asked for; earlier requests never reach beyond
    // the newest id seen, and one below the expected id is stale.
    const uint32_t done = Sequencer_Id_Distance(RequestedUpTo, ExpectedId);
    const uint32_t from = done >= SEQUENCER_ID_HALF ? ExpectedId : RequestedUpTo;
    if (ahead == 0) {
      // The expected packet itself arrived, so nothing before it is missing. The mark moves just
      // past it unless earlier requests already reach further.
      if (done >= SEQUENCER_ID_HALF || done == 0) RequestedUpTo = next;
      return;
    }
    // A packet below the mark fills a gap already handled, and one too far ahead must not set off
    // a flood of requests. A packet exactly at the mark passes: the loop below does nothing and
    // the mark moves on by one.
    if ((done < SEQUENCER_ID_HALF && done > ahead) || ahead > SEQUENCER_FLOOD_LIMIT) return;
    // The queue is in ascending distance from the expected id: walk it beside the ids.
    const uint32_t from_distance = Sequencer_Id_Distance(from, ExpectedId);
    auto queued = std::lower_bound(ReceiveQueue.begin(), ReceiveQueue.end(), from_distance,
                                   [this](const PacketRef& packet, uint32_t distance) {
                                     return Sequencer_Id_Distance(packet->Get_ID(), ExpectedId) < distance;
                                   });
    uint32_t candidate = from;
    for (; candidate != id && count < SEQUENCER_GAP_REQUESTS_PER_PACKET;
         candidate = (candidate + 1) & SEQUENCER_ID_MASK) {
      const uint32_t distance = Sequencer_Id_Distance(candidate, ExpectedId);
      while (queued != ReceiveQueue.end() && Sequencer_Id_Distance((*queued)->Get_ID(), ExpectedId) < distance) ++queued;
      // Ids already queued are skipped without using up the request limit.
      if (queued != ReceiveQueue.end() && (*queued)->Get_ID() == candidate) continue;
      missing[count++] = candidate;
    }
    // When the limit stops the loop, the mark stays at the first id not examined, and the next
    // packet's call goes on from there.
    RequestedUpTo = candidate == id ? next : candidate;
  }
  // Sent after the receive lock is released, so the owner can take packets while the handler is
  // busy sending.
  for (uint32_t i = 0; i < count; ++i) Send_Resend_Request(missing[i]);
}

PacketSequencerClass::GroupState PacketSequencerClass::Check_Group(uint32_t& last_distance) {
  PacketClass& head = *ReceiveQueue.front();
  // Needs the receive lock and a non-empty queue. Send_Split writes its management packets
  // uncompressed, so a pattern found in compressed bytes would be chance.
  if (head.Is_Compressed() || !Begins_With_Split_Pattern(head)) return GroupState::NOT_A_GROUP;
  head.Push_Read_Position();
  uint32_t pattern = 0;
  uint32_t marker = 0;
  uint32_t last = 0;
  const bool read = Has_Bits(head, 32 + MARKER_BITS + 32) && head.Get_Data_Checked(32, pattern) &&
                    head.Get_Data_Checked(MARKER_BITS, marker) && head.Get_Data_Checked(32, last);
  head.Pop_Read_Position();
  if (!read || marker != MANAGEMENT_MARKER || last > SEQUENCER_ID_MASK) return GroupState::BAD;
  last_distance = Sequencer_Id_Distance(last, head.Get_ID());
  const uint32_t limit = StreamMode ? SEQUENCER_STREAM_MAX_PIECES : SEQUENCER_MAX_PIECES;
  // A group has at least one piece, and the limit keeps a damaged last id from making the queue
  // wait for a huge group.
  if (last_distance == 0 || last_distance > limit) return GroupState::BAD;
  if (StreamMode) return Check_Stream_Group(head, last_distance);
  // The head and its pieces need last_distance + 1 entries: three pieces require a queue of 4.
  if (last_distance >= ReceiveQueue.size()) return GroupState::INCOMPLETE;
  for (uint32_t i = 1; i <= last_distance; ++i) {
    // Ids in the queue are sorted and unique, so a different id here means that a piece is still
    // missing, and a resend can bring it.
    if (ReceiveQueue[i]->Get_ID() != ((head.Get_ID() + i) & SEQUENCER_ID_MASK)) return GroupState::INCOMPLETE;
  }
  return GroupState::COMPLETE;
}

PacketSequencerClass::GroupState PacketSequencerClass::Check_Stream_Group(PacketClass& head, uint32_t last_distance) {
  // Progress is remembered for the current head, so each call examines only the pieces that are
  // new. The head is known by its address, and the pool reuses packets, so the mark must be
  // cleared whenever that head leaves the queue.
  if (HeldGroupHead != &head) {
    uint32_t compressed = 0;
    uint32_t total = 0;
    const bool read = Read_Group_Total(head, compressed, total);
    if (!read || total > uint32_t(SEQUENCER_STREAM_MAX_JOIN_BYTES)) return GroupState::BAD;
    HeldGroupHead = &head;
    HeldGroupPieces = 0;
    HeldGroupBytes = 0;
    HeldGroupTotal = total;
  }
  const uint32_t queued = uint32_t(std::min<size_t>(ReceiveQueue.size() - 1, last_distance));
  for (uint32_t i = HeldGroupPieces + 1; i <= queued; ++i) {
    PacketClass& piece = *ReceiveQueue[i];
    // The stream delivers in order: anything but the next piece breaks the group.
    if (piece.Get_ID() != ((head.Get_ID() + i) & SEQUENCER_ID_MASK)) return GroupState::BAD;
    const int64_t bytes = Read_Piece_Bytes(piece);
    if (bytes < 0) return GroupState::BAD;
    HeldGroupBytes += uint64_t(bytes);
    // Too many bytes end the group at once, without waiting for the rest. With a total of 1200,
    // pieces of 500 and 500 leave it incomplete at 1000, and a third of 200 completes it. A sum
    // that falls short is caught in Join_Group.
    if (HeldGroupBytes > HeldGroupTotal) return GroupState::BAD;
    HeldGroupPieces = i;
  }
  if (queued < last_distance) return GroupState::INCOMPLETE;
  HeldGroupHead = nullptr;
  return GroupState::COMPLETE;
}

PacketClass* PacketSequencerClass::Join_Group(uint32_t pieces) {
  PacketClass& head = *ReceiveQueue.front();
  uint32_t compressed = 0;
  uint32_t total = 0;
  const bool read = Read_Group_Total(head, compressed, total);
  if (!read || total > uint32_t(SEQUENCER_MAX_JOIN_BYTES)) return nullptr;
  // Every piece must be one and their bytes must make exactly the whole packet.
  uint64_t sum = 0;
  // All checks come before a packet is taken or the queue is changed, so a failure leaves the
  // queue as it was. The exact sum also guarantees that the copying below writes no more than
  // `total` bytes.
  for (uint32_t i = 1; i <= pieces; ++i) {
    const int64_t bytes = Read_Piece_Bytes(*ReceiveQueue[i]);
    if (bytes < 0) return nullptr;
    sum += uint64_t(bytes);
  }
  if (sum != total) return nullptr;
  PacketPoolClass* pool = Handler != nullptr ? Handler->Get_Pool() : nullptr;
  if (pool == nullptr) return nullptr;
  // Zero asks for a default-size packet. With a default of 1200 bytes, a total of 1500 asks for
  // 1532, while one of 1000 uses an ordinary packet.
  const int32_t override_size = pool->Get_Default_Size() < int32_t(total) ? int32_t(total) + 32 : 0;
  PacketClass* joined = pool->Get_Packet(override_size);
  joined->Clear();
  joined->Set_Type(PACKET_TYPE_GUARANTEED);
  joined->Set_ID(head.Get_ID());
  joined->Set_User_Word(head.Get_User_Word());
  joined->Set_Address(head.Get_Address());
  // The sender compressed before it split, so the flag describes the joined bytes, and Take_Head
  // inflates them once as a whole.
  joined->Set_Compressed(compressed != 0);
  uint8_t* out = joined->Get_Buffer_Ptr();
  uint32_t offset = 0;
  for (uint32_t i = 1; i <= pieces; ++i) {
    PacketClass& piece = *ReceiveQueue[i];
    piece.Set_Read_Bit_Position(piece.Get_Read_Bit_Position() + 32 + MARKER_BITS);
    const int32_t count = (piece.Get_Readable_Bits() - piece.Get_Read_Bit_Position()) / 8;
    piece.Get_Bit_Buffer(out + offset, count * 8);
    offset += uint32_t(count);
  }
  joined->Set_Readable_Bits(int32_t(total) * 8);
  joined->Set_Write_Bit_Position(int32_t(total) * 8);
  // The pieces carry the sender's buffer from its first byte, header space included. The copy
  // therefore began at the buffer's start, and reading begins after the header bits.
  joined->Set_Read_Bit_Position(joined->Get_Header_Bits());
  // Starts at 0 to remove the management packet too. A head with id 40 and three pieces moves the
  // expected id from 40 to 44.
  for (uint32_t i = 0; i <= pieces; ++i) {
    Release(ReceiveQueue.front().Get());
    ReceiveQueue.pop_front();
    ExpectedId = (ExpectedId + 1) & SEQUENCER_ID_MASK;
  }
  return joined;
}

// Under the receive-queue lock: the next in-order packet, decompressed; removed from the
// queue or kept at its head. `broken` reports input that ends the link.
PacketClass* PacketSequencerClass::Take_Head(bool remove, bool& broken) {
  broken = false;
  Drop_Unheld_Heads();
  // Arrivals taken over can all turn out to be unheld and be dropped, so this repeats until the
  // queue has a head or nothing is waiting.
  while (ReceiveQueue.empty()) {
    if (!Take_Arrivals()) return nullptr;
    Drop_Unheld_Heads();
  }
  PacketClass* head = ReceiveQueue.front().Get();
  // A gap lies before this packet; it stays queued until the missing one arrives.
  if (head->Get_ID() != ExpectedId && !StreamMode) return nullptr;
  if (StreamMode && head->Get_ID() != ExpectedId) {
    // The stream delivers in arrival order: its ids simply follow.
    ExpectedId = head->Get_ID();
  }
  uint32_t pieces = 0;
  PacketClass* result = nullptr;
  switch (Check_Group(pieces)) {
    case GroupState::BAD:
      HeldGroupHead = nullptr;
      broken = true;
      return nullptr;
    case GroupState::INCOMPLETE:
      // The rest of the group may have arrived since.
      if (Take_Arrivals()) return Take_Head(remove, broken);
      return nullptr;
    case GroupState::COMPLETE:
      result = Join_Group(pieces);
      if (result == nullptr) {
        broken = true;
        return nullptr;
      }
      if (!remove) {
        // The joined packet goes back as the head under the id of the group's last piece. After
        // ids 40 to 43 the expected id is 44; it steps back to 43, and the later pop moves it to
        // 44 again.
        ExpectedId = (ExpectedId - 1) & SEQUENCER_ID_MASK;
        result->Set_ID(ExpectedId);
        ReceiveQueue.emplace_front(result);
      }
      break;
    case GroupState::NOT_A_GROUP:
      result = head;
      if (remove) Pop_Head();
      break;
  }
  // Packets are inflated only as the in-order head, so the compressor meets them in the order the
  // peer compressed them. A peeked packet is inflated in place and loses its compressed flag, so
  // taking it later does not inflate it again.
  if (result->Is_Compressed() && !Decompress(*result)) {
    broken = true;
    // It is already off the queue and will not reach the caller, so it is returned here; a merely
    // peeked packet stays queued.
    if (remove) Release(result);
    return nullptr;
  }
  return result;
}

// The caller gives a handed-out packet back to the handler's pool: a queued packet that
// pool no longer holds (the handler shut down or made a new pool) is dropped here, its
// last reference the queue's, never handed out. It counts as taken, so the packets after
// it still follow in order.
void PacketSequencerClass::Drop_Unheld_Heads() {
  PacketPoolClass* pool = Handler != nullptr ? Handler->Get_Pool() : nullptr;
  while (!ReceiveQueue.empty() && (pool == nullptr || !pool->Holds(ReceiveQueue.front().Get()))) {
    const PacketClass* dropped = ReceiveQueue.front().Get();
    // The address may come back as a different packet, which must not inherit this group's
    // progress.
    if (dropped == HeldGroupHead) HeldGroupHead = nullptr;
    const uint32_t id = dropped->Get_ID();
    // Moves forward only: dropping id 50 while 50 is expected makes it 51, but a packet below the
    // expected id must not pull it back.
    if (!Sequencer_Id_Below(id, ExpectedId)) ExpectedId = (id + 1) & SEQUENCER_ID_MASK;
    ReceiveQueue.pop_front();
  }
}

void PacketSequencerClass::Pop_Head() {
  ReceiveQueue.pop_front();  // the pool's list still holds the packet
  ExpectedId = (ExpectedId + 1) & SEQUENCER_ID_MASK;
}

bool PacketSequencerClass::Take_Arrivals() {
  if (!Arrivals.Waiting.load(std::memory_order_acquire)) return false;
  {
    CriticalSectionLockClass lock(Arrivals.Lock);
    // The swap keeps the lock short, and the scratch list is empty here because each call clears
    // it at its end. The flag is cleared under the same lock that Take_Arrival sets it under, so
    // an arrival in between cannot go unnoticed.
    ArrivalsTaken.swap(Arrivals.Packets);
    Arrivals.Waiting.store(false, std::memory_order_relaxed);
  }
  // Appended as they came, without sorting: a stream's arrival order is its delivery order.
  for (PacketRef& packet : ArrivalsTaken) ReceiveQueue.push_back(std::move(packet));
  ArrivalsTaken.clear();
  return true;
}

PacketClass* PacketSequencerClass::Get_Packet() { return Take_Packet(nullptr, true); }
PacketClass* PacketSequencerClass::Peek_Packet() { return Take_Packet(nullptr, false); }

PacketClass* PacketSequencerClass::Take_Packet(const BitPatternClass* pattern, bool remove) {
  bool broken = false;
  PacketClass* packet = nullptr;
  {
    CriticalSectionLockClass lock(ReceiveLock);
    if (pattern == nullptr) {
      packet = Take_Head(remove, broken);
    } else {
      // Peeked, the packet is the queue's head and carries the expected id.
      packet = Take_Head(false, broken);
      if (packet != nullptr && !pattern->Peek_Matches(*packet)) {
        packet = nullptr;
      } else if (packet != nullptr && remove) {
        Pop_Head();
      }
    }
  }
  // Called after the receive lock is released, because it disconnects the handler or runs the
  // owner's callback.
  if (broken) End_Link("a split group or compressed packet that cannot be read");
  return packet;
}

// ---------------------------------------------------------------------------------
// Service

bool PacketSequencerClass::Is_Resend_Due(const PacketClass& packet, const KWTimeType& now) const {
  if (packet.Get_Last_Send_Time() == KW_TIME_ZERO) return true;
  // The wait grows by one RTO every second resend, up to the maximum. With an RTO of 300 ms the
  // counts 0 and 1 wait 300, 2 and 3 wait 600, and 4 and 5 wait 900.
  const uint64_t interval =
      std::min<uint64_t>(SEQUENCER_MAX_RESEND_INTERVAL_MS, uint64_t(packet.Get_Resend_Count() / 2 + 1) * RTO);
  return Elapsed_Ms(now, packet.Get_Last_Send_Time()) > interval;
}

void PacketSequencerClass::Add_RTT_Sample(uint64_t sample, const KWTimeType& receive_time) {
  RTTSampleSum += sample;
  ++RTTSampleCount;
  // The average is taken with the 21st sample, or sooner when more than 10 seconds have passed
  // since the last update. 21 samples adding up to 2100 ms give a round trip of 100 ms. The sums
  // then start afresh, so old conditions do not weigh on the next average.
  if (RTTSampleCount > RTT_UPDATE_SAMPLES || Elapsed_Ms(receive_time, LastRTTUpdate) > RTT_UPDATE_INTERVAL_MS) {
    RTT = uint32_t(std::min<uint64_t>(RTTSampleSum / RTTSampleCount, UINT32_MAX));
    LastRTTUpdate = receive_time;
    RTTSampleSum = 0;
    RTTSampleCount = 0;
    RTO = Compute_RTO(RTT);
  }
}

void PacketSequencerClass::Service() {
  if (Handler == nullptr || TimedOut || PortUnreachable) return;
  const KWTimeType now = Get_Current_Time();
  LastServiceTime.Store(now);
  const KWTimeType limit = Get_Timeout();
  bool timed_out = false;
  {
    UnreachableReportHold reports(Handler);  // reported after the send-list lock
    CriticalSectionLockClass send_lock(SendLock);
    {
      // Acknowledgements are handled before the resends, so a packet already answered is not sent
      // again in this pass. This lock ends with the block, before any sending, so the receiving
      // side can go on queueing.
      CriticalSectionLockClass ack_lock(AckLock);
      for (const AckRecord& ack : AckQueue) {
        // A repeated acknowledgement finds no packet and changes nothing.
        auto found = std::find_if(SendList.begin(), SendList.end(),
                                  [&](const PacketRef& queued) { return queued->Get_ID() == ack.Id; });
        if (found != SendList.end()) {
          if (!ack.Resend) {
            Add_RTT_Sample(Elapsed_Ms(ack.ReceiveTime, (*found)->Get_First_Send_Time()), ack.ReceiveTime);
          }
          Release(found->Get());
          SendList.erase(found);
          if (Get_Debug_Print_Flag()) {
            Debug_Printf("Removed ack'ed packet %d from send list for connection %s. Send list size = %d\n",
                         int(ack.Id), RemoteAddress.As_String(), int(SendList.size()));
          }
        } else if (Get_Debug_Print_Flag()) {
          Debug_Printf("No match for ack packet %d from %s. Dumping list packets:\n", int(ack.Id),
                       RemoteAddress.As_String());
          for (const PacketRef& queued : SendList) Debug_Printf("   %d\n", int(queued->Get_ID()));
        }
      }
      AckQueue.clear();
    }
    int32_t pass_resends = 0;
    int32_t resent = 0;
    for (PacketRef& queued : SendList) {
      PacketClass& packet = *queued;
      const bool sent_before = !(packet.Get_First_Send_Time() == KW_TIME_ZERO);
      // The limit runs from the packet's first send, however often it was resent. A packet not yet
      // sent cannot time out.
      if (limit.Get_UInt64() != 0 && sent_before &&
          Elapsed_Ms(now, packet.Get_First_Send_Time()) > limit.Get_UInt64()) {
        if (Get_Debug_Print_Flag()) {
          Debug_Printf(
              "PacketSequencerClass::Service -- Timed out connection to %s on packet %d - time since first send = "
              "%llu, resend count = %d, size = %d\n",
              RemoteAddress.As_String(), int(packet.Get_ID()),
              (unsigned long long)Elapsed_Ms(now, packet.Get_First_Send_Time()), packet.Get_Resend_Count(),
              packet.Get_Send_Size());
        }
        timed_out = true;
        break;
      }
      // The allowance per pass holds back resends only; packets waiting for their first send still
      // go.
      if (Is_Resend_Due(packet, now) && !(sent_before && pass_resends >= SEQUENCER_RESENDS_PER_PASS)) {
        if (sent_before) {
          ++pass_resends;
          ++TotalResends;
          // Counted before the send, so the resend's header carries the resend bit.
          packet.Set_Resend_Count(packet.Get_Resend_Count() + 1);
        }
        bool blocked = false;
        if (!Handler->Send_Packet(&packet, &blocked, nullptr, false) && blocked) {
          // A blocked attempt did not leave, so its count is taken back and the pass stops; the
          // packet keeps its old send time and is still due. A failure without blocking is treated
          // as a send and waits out the interval.
          if (sent_before) packet.Set_Resend_Count(packet.Get_Resend_Count() - 1);
          break;
        }
        packet.Set_Last_Send_Time(now);
        if (!sent_before) packet.Set_First_Send_Time(now);
      }
      if (packet.Get_Resend_Count() > 0) ++resent;
    }
    ResentCount = resent;
  }
  if (timed_out) {
    // Set before the callback and with the locks released, so the owner finds the link already
    // ended and can query the queues from there.
    TimedOut = true;
    Fire_Event(SEQUENCER_EVENT_TIMED_OUT);
  }
}

// ---------------------------------------------------------------------------------
// Compression

void PacketSequencerClass::Enable_Compression(bool on) {
  if (on) {
    if (!Compressor) {
      Compressor = RefCountPtr<PacketCompressorClass>(new ZLibCompressor());
      Compressor->Set_Compression_Level(9);
      Compressor->Set_Mode(0);
    }
    Ensure_Work_Buffers();
  }
  // Switching off keeps the compressor, which Decompress still needs for packets the peer
  // compresses.
  CompressionOn = on;
}

void PacketSequencerClass::Set_Compressor(RefCountPtr<PacketCompressorClass> compressor) {
  Compressor = std::move(compressor);
}

int32_t PacketSequencerClass::Work_Buffer_Size() const {
  const int32_t packet_size =
      Handler != nullptr && Handler->Get_Pool() != nullptr ? Handler->Get_Pool()->Get_Default_Size() : 0;
  // Twice the pool's default size, but at least 32768: a default of 1400 gives 32768, and one of
  // 20000 gives 40000.
  return std::max(2 * packet_size, MIN_WORK_BYTES);
}

bool PacketSequencerClass::Ensure_Work_Buffers() {
  const size_t size = size_t(Work_Buffer_Size());
  // The buffers only grow. Checking before each use covers a handler whose pool was rebuilt with
  // larger packets.
  if (WorkIn.size() < size) WorkIn.resize(size);
  if (WorkOut.size() < size) WorkOut.resize(size);
  return true;
}

void PacketSequencerClass::Compress(PacketClass& packet) {
  // A packet that was sent before must go out again with the same contents, and compressing it
  // again would also add its bytes to the compressor's memory twice.
  if (!CompressionOn || !Compressor || packet.Is_Compressed() || !(packet.Get_First_Send_Time() == KW_TIME_ZERO) ||
      packet.Get_Resend_Count() != 0) {
    return;
  }
  const int32_t bytes = (packet.Get_Write_Bit_Position() + 7) / 8;
  CompressionOffered += uint64_t(bytes);
  if (bytes < SEQUENCER_COMPRESS_MIN_BYTES) {
    // A ratio of 0 marks a packet too small to try, and 1 one that was tried and goes plain.
    LastCompressionRatio = 0.0f;
    return;
  }
  const int32_t limit = std::min(Work_Buffer_Size(), MAX_WORK_BYTES);
  if (bytes >= limit) return;
  Ensure_Work_Buffers();
  const int32_t payload_bits = packet.Get_Write_Bit_Position() - packet.Get_Header_Bits();
  const int32_t payload_bytes = (payload_bits + 7) / 8;
  // The payload may end inside a byte; clearing first keeps bits of an earlier packet out of the
  // unused part.
  std::memset(WorkIn.data(), 0, size_t(payload_bytes));
  // A packet being written has no readable end yet: read up to its write position.
  const int32_t readable = packet.Get_Readable_Bits();
  packet.Set_Readable_Bits(packet.Get_Write_Bit_Position());
  packet.Push_Read_Position();
  packet.Set_Read_Bit_Position(packet.Get_Header_Bits());
  const bool copied = packet.Get_Bit_Buffer(WorkIn.data(), payload_bits);
  // Position and readable end are restored before the result is checked, so a failed copy leaves
  // the packet as it was.
  packet.Pop_Read_Position();
  packet.Set_Readable_Bits(readable);
  if (!copied) return;
  uint32_t length = uint32_t(limit);
  if (!Compressor->Compress(WorkIn.data(), uint32_t(payload_bytes), WorkOut.data(), length)) {
    LastCompressionRatio = 1.0f;
    return;
  }
  // Compared in signed 64 bits, since a small payload less the required saving could be negative
  // and would wrap if unsigned.
  if (int64_t(length) >= int64_t(payload_bytes) - SEQUENCER_COMPRESS_MIN_SAVING) {
    // Goes plain: the peer never inflates these bytes, so the compressor forgets them.
    Compressor->Withdraw_Last();
    LastCompressionRatio = 1.0f;
    return;
  }
  CompressionSaved += uint64_t(payload_bytes) - length;
  packet.Clear();
  // The receiver gets whole bytes back and needs to know how many bits are padding: a payload of
  // 93 bits takes 12 bytes, or 96 bits, so the fill is 3.
  packet.Put_Data(uint32_t(payload_bytes * 8 - payload_bits), FILL_BITS);
  packet.Put_Data(length, LENGTH_BITS);
  packet.Put_Bit_Buffer(WorkOut.data(), int32_t(length) * 8);
  packet.Set_Compressed(true);
  LastCompressionRatio = float(length) / float(payload_bytes);
}

bool PacketSequencerClass::Decompress(PacketClass& packet) {
  uint32_t fill = 0;
  uint32_t length = 0;
  if (!Has_Bits(packet, FILL_BITS + LENGTH_BITS) || !packet.Get_Data_Checked(FILL_BITS, fill) ||
      !packet.Get_Data_Checked(LENGTH_BITS, length)) {
    return false;
  }
  // The field could hold up to 15, but padding within one byte is at most 7 bits.
  if (fill > 7) return false;
  if (!Compressor) {
    Compressor = RefCountPtr<PacketCompressorClass>(new ZLibCompressor());
    Compressor->Set_Compression_Level(9);
    Compressor->Set_Mode(0);
  }
  Ensure_Work_Buffers();
  const int64_t left_bytes = int64_t(packet.Get_Readable_Bits() - packet.Get_Read_Bit_Position()) / 8;
  // The length comes from the peer, so it is held against both the bytes really present and the
  // work buffer before anything is copied.
  if (int64_t(length) > left_bytes || length > WorkIn.size()) return false;
  if (!packet.Get_Bit_Buffer(WorkIn.data(), int32_t(length) * 8)) return false;
  // Goes in as the room available and comes back as the bytes written.
  uint32_t produced = uint32_t(WorkOut.size());
  if (!Compressor->Decompress(WorkIn.data(), length, WorkOut.data(), produced)) return false;
  // Padding larger than the output would put the end below the start of the payload.
  if (uint64_t(produced) * 8 < fill) return false;
  packet.Clear();
  if (produced > 0) packet.Put_Bit_Buffer(WorkOut.data(), int32_t(produced) * 8);
  // Takes the padding off again: 12 bytes with a fill of 3 end 93 bits after the header. Both the
  // readable end and the write position are set to this, so the packet has the bit length it had
  // before compression.
  const int32_t end = packet.Get_Write_Bit_Position() - int32_t(fill);
  packet.Set_Readable_Bits(end);
  packet.Set_Write_Bit_Position(end);
  packet.Set_Read_Bit_Position(packet.Get_Header_Bits());
  packet.Set_Compressed(false);
  return true;
}
