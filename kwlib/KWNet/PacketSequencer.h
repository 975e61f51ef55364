// PacketSequencerClass: guaranteed, ordered delivery to one peer over a packet handler.
//
// Guaranteed packets (type 0) get consecutive ids and stay on the send list until the
// peer acknowledges them (type 2); unacknowledged ones are resent after
// min(3000, (resends / 2 + 1) * RTO) ms, at most 11 per Service pass, until the first
// send is 40 s old, which ends the link (event 0). The peer may ask for a resend
// (type 3). Received guaranteed packets are acknowledged (duplicates too), put in id
// order and handed out in order by Get_Packet. A packet that arrives ahead of a gap
// asks the peer once for each missing id (type 3), so a lost packet need not wait for
// its resend timer; at most SEQUENCER_GAP_REQUESTS_PER_PACKET per arrival, the rest
// with the next.
//
// Ids are 22 bits on the wire and count modulo 2^22; two ids compare as serial numbers
// (an id is below another when less than 2^21 behind it), so the link runs across the
// wrap. 0x3FFFFF is an ordinary id here.
//
// Split form: a packet larger than the owner's largest packet goes as a management
// packet (pattern 0x49960201, marker byte 0, the last piece's id (32 bits), the
// compressed flag (1 bit), the byte size (32) and the write position in bits (32)) and
// pieces (pattern, marker byte 1, a run of the packet's bytes from its first), all
// guaranteed with consecutive ids. A group joins only when it is whole and sound: marker
// 0 at the head, the last id 1 to 4096 ids ahead (stream mode: less than 2^21), marker 1
// on every piece, and the pieces' bytes adding up to the size, at most
// SEQUENCER_MAX_JOIN_BYTES. Send_Guaranteed refuses (false, nothing queued, the packet
// stays the caller's) a packet above that size or, outside stream mode, one needing
// more than 4096 pieces.
//
// Compressed form: 4 bits of fill count, 18 bits of compressed length, the bytes of one
// raw-deflate packet (PacketCompressor.h, mode 0). Packets below 500 bytes and those
// saving 8 bytes or fewer go plain; the latter are withdrawn from the compressor, so in
// every mode both ends' histories hold only the bytes the peer inflated.
//
// Hostile input: a group that is not sound, a compressed length beyond the packet or the
// work buffer, or data that does not inflate cannot be skipped in a guaranteed stream
// (and a failed inflate leaves the two deflate streams out of step), so the sequencer
// ends the link: timed-out flag set, event 0, or in stream mode the handler's
// Disconnect. Such a packet is never delivered.
//
// Stream mode (set by a stream connection before use): the transport is reliable and
// ordered, so received guaranteed packets are delivered in arrival order, nothing is
// acknowledged or resent.
//
// What the receiving thread holds for the owner is bounded, however long the owner stays
// away: acknowledgements wait as small records (the packet goes back to the pool at
// once), at most SEQUENCER_ACK_QUEUE_LIMIT of them; later ones are dropped and counted
// (the peer acknowledges the resend). Guaranteed packets ahead of a gap stop at
// SEQUENCER_FLOOD_LIMIT (see Process_Packet). In stream mode at most
// SEQUENCER_STREAM_ARRIVAL_LIMIT records wait to be taken: a stream cannot lose a
// record, so the next one ends the link (the handler's Disconnect) and it and every
// later record are dropped; the records before it can still be taken.
//
// Ownership: the send list and the receive queue hold references; each packet goes
// back to the handler's pool exactly once. Send_Guaranteed takes its packet when it
// answers true; Get_Packet's packet is the caller's to release to the handler's pool;
// Peek_Packet's stays queued. Get_Packet and Peek_Packet hand out only a packet the
// handler's current pool holds: queued packets of a pool that is gone (the handler shut
// down or opened afresh with a new pool) are dropped, never handed out.
//
// Threads: Process_Packet runs on the handler's receiving thread, the rest on the
// owner's. The receive queue, the send list and the acknowledgement queue each have a
// lock; Service takes the send-list lock, then the acknowledgement-queue lock. In stream
// mode arrivals wait on a list of their own, which the owner empties into the receive
// queue in one lock hold (receive-queue lock, then the list's). The
// event callback runs with no sequencer lock held.
//
// Lock order, on every thread: the handler's callback lock (held on the receiving thread
// while Process_Packet runs; a resend request takes the send-list lock under it), then
// the send-list lock, then the acknowledgement-queue lock; the receive-queue lock, then
// the arrival list's. The handler's socket and map locks come after all of them. The
// owner's thread therefore never takes the callback lock while it holds a sequencer lock:
// its sends under the send-list lock (Service's resends, Send_Guaranteed, a split
// group's batch) hold the refusals they meet (UnreachableReportHold, PacketHandler.h)
// and report them, unreachable-port callback and event 1 included, once the lock is
// released. A stream handler runs the callbacks under its map lock, which its sends
// take, so in stream mode the send-list lock is taken around neither: a resend request
// is released at once (nothing is resent on a stream) and a split group is sent without
// it (there is no send list).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWCore/RefCount.h"
#include "KWFile/BitStream.h"
#include "KWNet/IPAddress.h"
#include "KWNet/Packet.h"
#include "KWNet/PacketCompressor.h"
#include "platform/CriticalSection.h"

class PacketHandlerClass;
class PacketSequencerClass;

inline constexpr uint32_t SEQUENCER_ID_MASK = 0x3FFFFF;
inline constexpr uint32_t SEQUENCER_ID_HALF = 0x200000;
inline constexpr uint64_t SEQUENCER_TIMEOUT_MS = 40000;
inline constexpr uint64_t SEQUENCER_INITIAL_RTO_MS = 1000;
inline constexpr uint32_t SEQUENCER_INITIAL_RTT_MS = 500;
inline constexpr uint64_t SEQUENCER_MAX_RESEND_INTERVAL_MS = 3000;
inline constexpr int32_t SEQUENCER_RESENDS_PER_PASS = 11;
inline constexpr size_t SEQUENCER_FLOOD_LIMIT = 4096;
// Acknowledgements that wait for the next Service; past it they are dropped.
inline constexpr size_t SEQUENCER_ACK_QUEUE_LIMIT = 4096;
inline constexpr uint32_t SEQUENCER_MAX_PIECES = 4096;
// Stream mode holds a group's pieces as they arrive: at most this many pieces and this
// many bytes in all (a group beyond either ends the link; Send_Guaranteed refuses one).
inline constexpr uint32_t SEQUENCER_STREAM_MAX_PIECES = 8192;
// Stream mode: records that wait for the owner to take them (twice the largest group,
// so a whole group and what follows it fit); past it the link ends.
inline constexpr size_t SEQUENCER_STREAM_ARRIVAL_LIMIT = 2 * size_t(SEQUENCER_STREAM_MAX_PIECES);
inline constexpr int32_t SEQUENCER_STREAM_MAX_JOIN_BYTES = 8 * 1024 * 1024;
inline constexpr int32_t SEQUENCER_MAX_JOIN_BYTES = DYNAMIC_BIT_STREAM_MAX_BYTES - 32;
inline constexpr int32_t SEQUENCER_COMPRESS_MIN_BYTES = 500;
inline constexpr int32_t SEQUENCER_COMPRESS_MIN_SAVING = 8;
// Most resend requests one received packet sends for the gap before it.
inline constexpr uint32_t SEQUENCER_GAP_REQUESTS_PER_PACKET = 16;
inline constexpr uint32_t SPLIT_PACKET_PATTERN_VALUE = 0x49960201;

enum SequencerEventEnum : int32_t {
  SEQUENCER_EVENT_TIMED_OUT = 0,
  SEQUENCER_EVENT_PORT_UNREACHABLE = 1,
};

using SequencerEventCallback = void (*)(int32_t event, uintptr_t user);
// Test hook, null unless a test sets it: called on the receiving thread as a resend
// request for `id` is taken, under the handler's callback lock and before the send-list
// lock.
using SequencerResendRequestHook = void (*)(PacketSequencerClass* sequencer, uint32_t id);

// What a sequencer asks of the connection that owns it.
class PacketSequencerOwner {
 public:
  virtual ~PacketSequencerOwner() = default;
  // The connection attempt failed: no guaranteed packet, acknowledgement or resend
  // request is taken any more.
  virtual bool Is_Failed() const = 0;
  // The path MTU (the handler's, 576 without one).
  virtual int32_t Get_MTU() const = 0;
  // The largest packet sent unsplit.
  virtual int32_t Get_Max_Packet_Size() const = 0;
};

// Ids modulo 2^22: how far `id` lies ahead of `base`.
constexpr uint32_t Sequencer_Id_Distance(uint32_t id, uint32_t base) { return (id - base) & SEQUENCER_ID_MASK; }
// Whether `id` is below `base` as serial numbers.
constexpr bool Sequencer_Id_Below(uint32_t id, uint32_t base) {
  const uint32_t behind = Sequencer_Id_Distance(base, id);
  return behind != 0 && behind < SEQUENCER_ID_HALF;
}

class PacketSequencerClass {
 public:
  PacketSequencerClass(const IPAddressClass& remote, PacketHandlerClass* handler, PacketSequencerOwner* owner);
  ~PacketSequencerClass();
  PacketSequencerClass(const PacketSequencerClass&) = delete;
  PacketSequencerClass& operator=(const PacketSequencerClass&) = delete;

  // True when the packet was taken (queued or sent); see the class comment for refusals.
  bool Send_Guaranteed(PacketClass* packet, bool* would_block);
  // The handler's packet callback: whether the packet was consumed.
  bool Process_Packet(PacketClass* packet);
  void Service();
  PacketClass* Get_Packet();
  PacketClass* Peek_Packet();
  // Get_Packet (remove) or Peek_Packet, but only a packet whose next bits match
  // `pattern` (any packet when null); one receive-queue lock hold.
  PacketClass* Take_Packet(const BitPatternClass* pattern, bool remove);
  void Send_Ack(const PacketClass& received);
  bool Send_Resend_Request(uint32_t id);
  void Enable_Compression(bool on);
  // Replaces the compressor (made on demand otherwise).
  void Set_Compressor(RefCountPtr<PacketCompressorClass> compressor);
  void Set_Event_Callback(SequencerEventCallback callback, uintptr_t user);
  static void Unreachable_Port_Callback(PacketHandlerClass* handler, uintptr_t user, const IPAddressClass& address);
  // Returns the hook it replaces.
  static SequencerResendRequestHook Set_Resend_Request_Hook(SequencerResendRequestHook hook);

  KWTimeType Get_Timeout() const;
  KWTimeType Get_Time_Since_Last_Receive() const;
  KWTimeType Get_Time_Left() const;
  void Touch();
  uint32_t Allocate_Send_Id();

  // max(300, min(3000, max(100, rtt * 7 / 4))).
  static uint64_t Compute_RTO(uint32_t rtt_ms);

  void Set_Stream_Mode(bool on) { StreamMode = on; }
  bool Is_Stream_Mode() const { return StreamMode; }
  void Set_Timeout(const KWTimeType& timeout) { Timeout = timeout; }
  void Set_Timeout_Allowance(const KWTimeType& allowance) { TimeoutAllowance = allowance; }
  void Set_Remote_Address(const IPAddressClass& address) { RemoteAddress = address; }
  IPAddressClass Get_Remote_Address() const { return RemoteAddress.Load(); }
  PacketHandlerClass* Get_Handler() const { return Handler; }
  uint32_t Get_RTT() const { return RTT; }
  uint64_t Get_RTO() const { return RTO; }
  uint32_t Get_RTT_Sample_Count() const { return RTTSampleCount; }
  uint32_t Get_Next_Send_Id() const { return NextSendId; }
  uint32_t Get_Expected_Id() const { return ExpectedId; }
  // Test and resume support: both counters start at 0.
  void Set_Id_Counters(uint32_t next_send_id, uint32_t expected_id);
  int32_t Get_Send_List_Count();
  int32_t Get_Receive_Queue_Count();
  int32_t Get_Ack_Queue_Count();
  // Acknowledgements dropped because SEQUENCER_ACK_QUEUE_LIMIT waited.
  uint64_t Get_Dropped_Ack_Count() const { return DroppedAcks.load(std::memory_order_relaxed); }
  int32_t Get_Resent_Count() const { return ResentCount; }
  int32_t Get_Total_Resends() const { return TotalResends; }
  bool Is_Timed_Out() const { return TimedOut.load(); }
  bool Is_Port_Unreachable() const { return PortUnreachable.load(); }
  bool Is_Compression_On() const { return CompressionOn; }
  bool Was_Last_Send_Split() const { return LastSendSplit; }
  uint64_t Get_Compression_Offered() const { return CompressionOffered; }
  uint64_t Get_Compression_Saved() const { return CompressionSaved; }
  float Get_Last_Compression_Ratio() const { return LastCompressionRatio; }
  KWTimeType Get_Last_Receive_Time() const { return LastReceiveTime.Load(); }
  KWTimeType Get_Last_Service_Time() const { return LastServiceTime.Load(); }

 private:
  using PacketRef = RefCountPtr<PacketClass>;

  static bool Process_Packet_Callback(PacketClass* packet, uintptr_t user);
  void Release(PacketClass* packet);
  void Compress(PacketClass& packet);
  // False when the packet cannot be decompressed (the link must end).
  bool Decompress(PacketClass& packet);
  bool Ensure_Work_Buffers();
  int32_t Work_Buffer_Size() const;
  bool Send_Split(PacketClass* packet, bool* would_block);
  // Splitting capacity of one piece, in bytes.
  int32_t Piece_Capacity() const;
  void Send_Queued(PacketClass* packet, bool* would_block);
  // Stream mode, on the receiving thread: queues an arrival within the arrival limit.
  bool Take_Arrival(PacketClass* packet);
  void Insert_Received(PacketClass* packet);
  // Asks once for each id missing between the expected id and the received `id`.
  void Request_Missing(uint32_t id);
  // Under the receive-queue lock: the head's group state.
  enum class GroupState { NOT_A_GROUP, INCOMPLETE, COMPLETE, BAD };
  GroupState Check_Group(uint32_t& last_distance);
  // Stream mode, under the receive-queue lock: checks the pieces that arrived since the
  // last look (consecutive ids, a piece's form, their bytes within the claimed total).
  GroupState Check_Stream_Group(PacketClass& head, uint32_t last_distance);
  // Under the receive-queue lock: the joined packet, or null for a bad group.
  PacketClass* Join_Group(uint32_t pieces);
  PacketClass* Take_Head(bool remove, bool& broken);
  // Under the receive-queue lock: takes the head that carries the expected id.
  void Pop_Head();
  // Under the receive-queue lock: drops the queue's leading packets the handler's pool
  // does not hold.
  void Drop_Unheld_Heads();
  // Stream mode, under the receive-queue lock: appends what arrived since the last take.
  bool Take_Arrivals();
  void Add_RTT_Sample(uint64_t sample, const KWTimeType& receive_time);
  bool Is_Resend_Due(const PacketClass& packet, const KWTimeType& now) const;
  void End_Link(const char* reason);
  void Fire_Event(int32_t event);

  // Read by the receiving thread per packet, written seldom (by the connection's owner
  // or, for a redirect, on the receiving thread).
  AtomicIPAddress RemoteAddress;
  PacketHandlerClass* Handler;
  PacketSequencerOwner* Owner;
  bool StreamMode = false;
  // Written by the receiving thread per packet: a cache line apart from the owner's.
  alignas(64) AtomicTimeType LastServiceTime;  // also the owner's Service
  AtomicTimeType LastReceiveTime;
  AtomicTimeType HandlerLastReceiveTime;
  // Written by the owner per packet taken.
  alignas(64) uint32_t ExpectedId = 0;
  uint32_t RequestedUpTo = 0;  // ids from the expected id up to this one were asked for (receive-queue lock)
  std::deque<PacketRef> ReceiveQueue;
  std::vector<PacketRef> ArrivalsTaken;
  CriticalSectionClass ReceiveLock;
  // Stream mode: the group at the head of the receive queue as far as checked.
  const PacketClass* HeldGroupHead = nullptr;
  uint32_t HeldGroupPieces = 0;
  uint64_t HeldGroupBytes = 0;
  uint32_t HeldGroupTotal = 0;
  alignas(64) std::deque<PacketRef> SendList;
  // A received acknowledgement: what Service needs of it.
  struct AckRecord {
    uint32_t Id = 0;
    bool Resend = false;
    KWTimeType ReceiveTime;
  };
  std::deque<AckRecord> AckQueue;
  std::atomic<uint64_t> DroppedAcks{0};
  uint32_t RTT = SEQUENCER_INITIAL_RTT_MS;
  KWTimeType Timeout = KWTimeType::From_UInt64(SEQUENCER_TIMEOUT_MS);
  uint64_t RTO = SEQUENCER_INITIAL_RTO_MS;
  uint64_t RTTSampleSum = 0;
  uint32_t RTTSampleCount = 0;
  KWTimeType LastRTTUpdate;
  KWTimeType TimeoutAllowance;
  int32_t ResentCount = 0;
  int32_t TotalResends = 0;
  uint32_t NextSendId = 0;
  // Stream mode: the receiving thread appends arrivals under the list's lock and raises
  // Waiting when the list was empty; the owner, finding its queue short, moves the whole
  // list across in one lock hold. On cache lines of its own, away from the fields the
  // owner writes per packet.
  struct alignas(64) ArrivalList {
    CriticalSectionClass Lock;
    std::vector<PacketRef> Packets;
    std::atomic<bool> Waiting{false};
    bool Overflowed = false;  // the limit was passed: nothing more is taken
  };
  ArrivalList Arrivals;
  CriticalSectionClass SendLock;
  CriticalSectionClass AckLock;
  RefCountPtr<PacketCompressorClass> Compressor;
  std::vector<uint8_t> WorkIn;
  std::vector<uint8_t> WorkOut;
  uint64_t CompressionOffered = 0;
  uint64_t CompressionSaved = 0;
  float LastCompressionRatio = 0.5f;
  SequencerEventCallback EventCallback = nullptr;
  uintptr_t EventUser = 0;
  std::atomic<bool> TimedOut{false};         // set by either thread
  std::atomic<bool> PortUnreachable{false};  // set by the receiving thread
  bool CompressionOn = false;
  bool LastSendSplit = false;
};
