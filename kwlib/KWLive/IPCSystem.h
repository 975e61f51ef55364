// The IPC system: messages between two processes of one machine over pairs of named
// shared-memory rings.
//
// A channel named N is two rings, "N_UP" and "N_DOWN" (SharedMemoryRing.h; 8192 data
// bytes each by default), one per direction. The side in the first role reads "_UP" and
// writes "_DOWN", the second role the reverse. Open_IPC_Channel takes the role from the
// instance lock index of N (InstanceLock.h, two indexes): the first process of the
// machine to open N gets the first role, the second process the second; a process keeps
// its role for a name for life, unless another process removes the role's lock file:
// the next open then takes a role anew, as a new process would. Open_Channel may
// instead request a role (Index 0: the second role, any other value: the first).
//
// Every message travels alone in one container (Container.h) without security,
// compression or sequence numbers. Each side's last step of opening is to send a
// KW::IPCHelloMessage with its process id and the protocol hash up to
// MsgID::LAST_KWLIB_MESSAGE; the receiver records the process id (RemotePID) and
// reports a different hash, and the channel goes on working. Hellos are never handed
// out by Get_Next_Message.
//
// Sending: the container is appended to the channel's send stream and the stream is
// copied to the outgoing ring in whole blocks (a buffer segment, at most the ring's
// size). Bytes the ring cannot take yet stay queued, in order, and are retried on every
// later Send_Message and Get_Next_Message of the channel.
// Receiving: each Get_Next_Message reads up to 16 KB from the incoming ring, decodes
// the complete containers, queues their messages and returns the oldest queued one.
// A channel's queue is bounded: containers are decoded only while it holds fewer than
// IPC_MAX_QUEUED_MESSAGES messages, and the ring is read only while the queue has room
// and the receive stream holds less than one ring's worth of bytes (or less than the
// container it is assembling, when that is larger). What is not read stays in the
// ring, so a writer faster than its reader meets a full ring; nothing is dropped or
// reordered.
//
// Peer data is checked, never trusted: a container header that does not decode (bad
// check, announced size above MAX_CONTAINER_SIZE) means the byte stream can no longer be
// followed, so the channel is closed: reported once (a non-fatal assert), the unread
// bytes of the incoming ring, the receive stream and the messages not yet handed out
// are discarded, and the channel leaves the table (Get_Next_Message gives null,
// Send_Message false) until its owner opens it again; a reopen never replays the
// discarded bytes. The same close follows a container that is not complete by its
// deadline, counted from when its first byte was read: the incomplete-container
// time-out (5 s by default) for a container that fits in one ring, plus its announced
// size at IPC_CONTAINER_MIN_BYTES_PER_SECOND for a larger one (a 4 MiB container
// through an 8 KB ring gets 133 s). Bytes that keep coming do not move the deadline: a
// header announcing a body that never comes would otherwise swallow every later
// container for as long as the peer sends anything (heartbeats). Bytes swallowed as
// body before the close stay lost. Then a ring whose header a ring operation found inconsistent
// (SharedMemoryRing.h; the ring reports it): closing then resets that ring and the
// incoming one to empty, so both sides start again in step. A ring whose file another
// process cut short under the mapping closes the channel likewise (checked once per
// Send_Message and Get_Next_Message before the rings are touched; a cut in between is
// caught by the ring's own guard, SharedMemoryRing.h); such a ring is not reset, and
// the reopen finds a new file once both sides have closed the old one. Every such close
// writes one line with its reason to the default log; closes of one channel for one
// reason that keep coming are written the first time, then at most once per
// IPC_CLOSE_LOG_INTERVAL_MS with the count of closes since the last line. A hello with
// another protocol hash, a hello from another process than the first (RemotePID) and a
// container body dropped are reported (assert and line) the same way, per channel and
// kind, so ring bytes cannot flood the log. A channel closed because a hello from another
// process than the expected peer arrived is not due for a reopen (Is_Reopen_Due) for
// IPC_FOREIGN_HELLO_REOPEN_MS: a stranger that keeps writing hellos must not have its
// owner close and reopen the channel on every tick. A container body that
// fails to decode is reported and skipped; the messages before the failure are
// delivered. Decoding is bounded as well, since one byte of body can make a message of
// kilobytes: each message decoded counts against IPC_MAX_QUEUED_MESSAGES (hellos
// included), one container's messages may take an estimated
// IPC_DECODE_MEMORY_ALLOWANCE plus IPC_DECODE_MEMORY_PER_BYTE times its size, and one
// call decodes for about IPC_DECODE_TIME_LIMIT_MS of its thread's processor time (at
// least one container, so the channel moves on; time the thread spends waiting for a
// loaded machine counts for nothing, so a sound container is never cut for it; the clock
// is read as DecodeDeadlineClass::Budget says, at most once per
// DECODE_DEADLINE_CHECK_MESSAGES messages and containers or DECODE_DEADLINE_CHECK_BYTES
// bytes, so a call that decodes less reads none and one that runs out of time overshoots
// by up to twice that work). Past a bound the rest of that container is dropped like a body
// that fails to decode; the messages before are delivered. A call that runs out of time
// between containers leaves the next ones for the next call. An expected peer process id (Set_Expected_Peer_Process_Id) closes the
// channel in the same way when a hello from another process arrives, or at once when the
// recorded RemotePID differs: a consistency check against a wrong local sender, not
// authentication (any process of the user can open the rings). Messages that come
// before any hello are delivered: after a reopen the peer's hello may have been among
// the discarded bytes. The expectation goes with the channel; set it again after a
// reopen. No assert that peer bytes can reach is fatal.
//
// Ownership: IPCSystemClass owns its channels and their rings; closing a channel or
// destroying the system releases them (the rings live on while the peer keeps them
// open). Send_Message holds a reference to the message for the call; Get_Next_Message
// gives the caller one reference.
//
// Thread safety: none. The process-wide instance (Get) and its channels are used by one
// thread at a time (the launcher's main thread); only Create_Instance is safe against a
// race. Across processes each ring has exactly one reading and one writing process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

#include "KWCore/FixedContainers.h"
#include "KWCore/NameTable.h"
#include "KWCore/RefCount.h"
#include "KWCore/SharedMemoryRing.h"
#include "KWLive/BaseMessage.h"
#include "KWLive/MsgStream.h"
#include "KWLive/RepeatedLineLimiter.h"

namespace KW {
class IPCHelloMessage;
class ErrorType;
}
class ContainerClass;

inline constexpr int32_t IPC_DEFAULT_RING_SIZE = 0x2000;
// The most bytes one Get_Next_Message takes from the incoming ring.
inline constexpr uint32_t IPC_READ_CHUNK_SIZE = 0x4000;
// Instance-lock indexes per channel name: one per role.
inline constexpr int32_t IPC_ROLE_LOCK_COUNT = 2;
// Messages a channel queues before it stops decoding and reading its ring.
inline constexpr uint32_t IPC_MAX_QUEUED_MESSAGES = 4096;
// How long a container may take to arrive whole, from its first byte, when it fits in
// one ring.
inline constexpr uint32_t IPC_INCOMPLETE_CONTAINER_TIMEOUT_MS = 5000;
// Closes of one channel for one reason: the first is logged, later ones at most once
// per this interval, with the count since the last line.
inline constexpr uint32_t IPC_CLOSE_LOG_INTERVAL_MS = 60000;
// How long a channel closed for a hello from a foreign process is not due for a reopen.
inline constexpr uint32_t IPC_FOREIGN_HELLO_REOPEN_MS = 1000;
// The slowest a container larger than a ring may arrive: its deadline grows by its
// announced size at this rate.
inline constexpr uint32_t IPC_CONTAINER_MIN_BYTES_PER_SECOND = 32 * 1024;
// What the messages of one container may take once decoded (an estimate, see
// Estimate_Decoded_Message_Memory): this allowance plus this many times its size.
inline constexpr uint64_t IPC_DECODE_MEMORY_ALLOWANCE = 1024 * 1024;
inline constexpr uint64_t IPC_DECODE_MEMORY_PER_BYTE = 8;
// How long one Get_Next_Message decodes (see DecodeDeadlineClass::Budget).
inline constexpr uint32_t IPC_DECODE_TIME_LIMIT_MS = 50;
inline constexpr char IPC_UP_SUFFIX[] = "_UP";
inline constexpr char IPC_DOWN_SUFFIX[] = "_DOWN";

struct IPCChannelSettingsStruct {
  NameRefClass Name;
  // -1: the role from the name's lock index; 0: the second role; other: the first role.
  int32_t Index = -1;
  // Capacity in bytes of each ring.
  int32_t Size = IPC_DEFAULT_RING_SIZE;
};

class IPCChannelClass {
 public:
  static constexpr uint32_t QUEUE_NODES = 16;

  IPCChannelClass() = default;
  IPCChannelClass(const IPCChannelClass&) = delete;
  IPCChannelClass& operator=(const IPCChannelClass&) = delete;

  MsgStreamClass& Send_Stream() { return ReadsUp ? DownStream : UpStream; }
  MsgStreamClass& Receive_Stream() { return ReadsUp ? UpStream : DownStream; }
  SharedMemoryRingStruct& Send_Ring() { return ReadsUp ? DownRing : UpRing; }
  SharedMemoryRingStruct& Receive_Ring() { return ReadsUp ? UpRing : DownRing; }
  const MsgStreamClass& Send_Stream() const { return ReadsUp ? DownStream : UpStream; }
  const MsgStreamClass& Receive_Stream() const { return ReadsUp ? UpStream : DownStream; }

  // True: reads "_UP" and writes "_DOWN" (first role).
  bool ReadsUp = false;
  NameRefClass UpName;
  NameRefClass DownName;
  SharedMemoryRingStruct UpRing;
  SharedMemoryRingStruct DownRing;
  MsgStreamClass UpStream;
  MsgStreamClass DownStream;
  // The process id of the peer's latest hello; 0 until one arrives.
  uint32_t RemotePID = 0;
  // Received messages, oldest first.
  FixedList<RefCountPtr<BaseMessage>, QUEUE_NODES> MessageQueue;
  NameRefClass Name;
  int32_t Index = -1;
  // With the role from the lock (Index -1): the role lock index taken, 0 (first role) or
  // 1 (second); -1 when both were held by other processes (the second role is shared).
  // -1 also for a requested role.
  int32_t LockIndex = -1;
  int32_t Size = IPC_DEFAULT_RING_SIZE;
  // 0: any peer; otherwise the only process id a hello may carry.
  uint32_t ExpectedPID = 0;
  // Since when the container at the front of the receive stream has been arriving
  // (its first byte read); not set while the stream holds no incomplete container.
  bool Assembling = false;
  std::chrono::steady_clock::time_point AssemblingSince;
};

// Why the IPC system closed a channel by itself.
enum class IPCCloseReason {
  CORRUPT_HEADER,
  INCOMPLETE_BODY,
  FOREIGN_HELLO,
  INCONSISTENT_RING,
  TRUNCATED_RING,
};
const char* Get_IPC_Close_Reason_Text(IPCCloseReason reason);

// Test hook: called by an IPC system closing a channel by itself, after its close line
// and before the reset of the channel's receive ring (the channel is still open). A
// test writes there what a peer sends while the close is under way. Any thread may set
// it; null removes it. Returns the previous hook.
using IPCCloseStepHook = void (*)(const NameRefClass& name);
IPCCloseStepHook Set_IPC_Close_Step_Hook_For_Testing(IPCCloseStepHook hook);

class IPCSystemClass {
 public:
  static constexpr uint32_t TABLE_NODES = 16;
  static constexpr uint32_t TABLE_BUCKETS = 17;

  IPCSystemClass();
  // Closes both rings of every channel, then destroys the channels.
  virtual ~IPCSystemClass();
  IPCSystemClass(const IPCSystemClass&) = delete;
  IPCSystemClass& operator=(const IPCSystemClass&) = delete;

  // The process-wide instance, created on first use.
  static IPCSystemClass* Create_Instance();
  static IPCSystemClass* Get();
  static void Destroy_Instance();

  // Open_Channel with the name, role from the lock, 8192-byte rings.
  bool Open_IPC_Channel(const NameRefClass& name);
  // True when the channel was added and both rings opened. False, changing nothing, for
  // a name already open; false, leaving no channel behind, when a ring fails (a size
  // that is not positive included). With the role from the lock and no index left (a
  // third process) it reports "idx != -1" and takes the second role.
  bool Open_Channel(const IPCChannelSettingsStruct& settings);
  // False for an unknown name, a null message, or a container that cannot be written
  // (a message above MAX_CONTAINER_SIZE); true once the bytes are sent or queued.
  bool Send_Message(const NameRefClass& name, BaseMessage* message);
  // The oldest received message, or null (unknown name, nothing complete yet, or the
  // channel closed by this call).
  RefCountPtr<BaseMessage> Get_Next_Message(const NameRefClass& name);
  // Nothing for an unknown name. The channel's mappings are released even when a ring's
  // mutex is busy.
  void Close_IPC_Channel(const NameRefClass& name);

  // 0 clears the expectation. False for an unknown name, and when the channel has
  // already recorded a hello from another process (the channel is then closed as
  // described above).
  bool Set_Expected_Peer_Process_Id(const NameRefClass& name, uint32_t pid);

  bool Is_Channel_Open(const NameRefClass& name) const;
  // The channel, or null; valid until the channel is closed. For diagnostics and tests.
  const IPCChannelClass* Find_Channel(const NameRefClass& name) const;
  // Bytes waiting in the send stream for room in the outgoing ring; 0 for an unknown name.
  uint32_t Get_Pending_Send_Bytes(const NameRefClass& name) const;
  uint32_t Get_Channel_Count() const { return Channels.size(); }

  // The incomplete-container time-out (IPC_INCOMPLETE_CONTAINER_TIMEOUT_MS until set);
  // tests shorten it. A container's deadline is this plus, for one larger than a ring,
  // its size at IPC_CONTAINER_MIN_BYTES_PER_SECOND.
  void Set_Incomplete_Container_Timeout(uint32_t milliseconds) {
    IncompleteTimeout = std::chrono::milliseconds(milliseconds);
  }
  uint32_t Get_Incomplete_Container_Timeout() const { return uint32_t(IncompleteTimeout.count()); }

  // Why the IPC system last closed the named channel by itself; false when it never did.
  bool Get_Last_Close_Reason(const NameRefClass& name, IPCCloseReason& reason) const;
  // False while the channel, closed because a hello from a foreign process arrived, is
  // within IPC_FOREIGN_HELLO_REOPEN_MS of that close; true otherwise. Owners that reopen
  // a channel the IPC system closed ask this first.
  bool Is_Reopen_Due(const NameRefClass& name) const;
  // The interval of the limited lines, closes and peer reports alike
  // (IPC_CLOSE_LOG_INTERVAL_MS until set); tests change it.
  void Set_Close_Log_Interval(uint32_t milliseconds) {
    CloseLog.Set_Interval(std::chrono::milliseconds(milliseconds));
    PeerLog.Set_Interval(std::chrono::milliseconds(milliseconds));
  }
  // How long one Get_Next_Message decodes (IPC_DECODE_TIME_LIMIT_MS until set); tests
  // change it.
  void Set_Decode_Time_Limit(uint32_t milliseconds) {
    DecodeTimeLimit = std::chrono::milliseconds(milliseconds);
  }

 private:
  using ChannelTable = FixedHashMap<NameRefClass, IPCChannelClass, TABLE_NODES, TABLE_BUCKETS>;

  // The hello check; false when it closed the channel.
  bool Handle_Hello(IPCChannelClass& channel, const KW::IPCHelloMessage& hello);
  // Decodes the complete containers of the receive stream while the queue has room;
  // false (with the reason) when the channel must be closed.
  bool Decode_Received(IPCChannelClass& channel, IPCCloseReason& reason);
  // False (with the reason) when an incomplete container is past its deadline.
  bool Check_Deadline(IPCChannelClass& channel, IPCCloseReason& reason) const;
  // Logs the reason, discards what the peer sent (the incoming ring and any ring found
  // inconsistent are reset), closes the channel and removes it.
  void Close_For_Check(const NameRefClass& name, IPCCloseReason reason);
  void Close_Rings(IPCChannelClass& channel);
  // The report of a peer fault that ring bytes can repeat (`kind` per channel): the
  // assert and the line, the first time and then at most once per interval, the line
  // with the count since the last one.
  void Report_Peer_Fault(const IPCChannelClass& channel, const char* kind, const char* condition,
                         const char* problem, const KW_string& line, const char* file,
                         int32_t code_line);
  // A container whose body was cut short by a failure or a decode bound.
  void Report_Dropped_Body(const IPCChannelClass& channel, const ContainerClass& container,
                           const KW::ErrorType& result, uint64_t size);

  struct LastCloseStruct {
    IPCCloseReason Reason = IPCCloseReason::CORRUPT_HEADER;
    // Not due for a reopen before this (a foreign hello); otherwise the close time.
    std::chrono::steady_clock::time_point ReopenAfter;
  };

  ChannelTable Channels;
  std::chrono::milliseconds IncompleteTimeout{IPC_INCOMPLETE_CONTAINER_TIMEOUT_MS};
  RepeatedLineLimiter CloseLog{std::chrono::milliseconds(IPC_CLOSE_LOG_INTERVAL_MS)};
  RepeatedLineLimiter PeerLog{std::chrono::milliseconds(IPC_CLOSE_LOG_INTERVAL_MS)};
  std::chrono::milliseconds DecodeTimeLimit{IPC_DECODE_TIME_LIMIT_MS};
  // Per channel name the system closed by itself.
  std::map<KW_string, LastCloseStruct> LastCloses;
};
