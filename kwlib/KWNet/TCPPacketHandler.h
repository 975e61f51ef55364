// TCPPacketHandlerClass: the packets of PacketHandlerClass over one TCP stream (or a
// listening socket), as records framed by their 16-bit size prefix (TCPStreamFramer.h).
//
// Event mode: Service waits on the socket and a wake descriptor (threaded) or looks
// without waiting (pumped through Update), reads what is there (64 KB at a time, many
// records per read) and frames it; records go through the packet callbacks, undecodable
// ones to the raw-packet filters, and unconsumed ones back to the pool. Unthreaded,
// Send_Packet writes the whole record, waiting for room. Threaded, a record goes out at
// once unless it continues a burst (sent within 50 us of the previous send with nothing
// received in between) or a send is in flight; then it waits in the output queue and
// leaves with the others when the handler's thread flushes. A peer that takes nothing
// for the send bound (10 s) disconnects the handler, as does a failed send of queued
// records. Completion mode keeps the same bound: a record that would queue behind a
// write that has moved nothing for the bound disconnects the handler and its queued
// records go back to the pool.
//
// What a stream costs whatever its peer's pace. In both modes a record queues behind the
// send in flight while the stream holds less than TCP_STREAM_OUTPUT_LIMIT (256 KiB)
// queued and the process's streams less than TCP_OUTPUT_TOTAL_LIMIT (64 MiB) in all.
// Past the stream's limit a sender waits for room (event mode flushing the queue itself),
// at most TCP_OWNER_WAIT_TOTAL_MS (10 s) in all however the peer trickles; past that the
// stream ends (disconnected, false; completion mode gives its queued records back to the
// pool). Past the process's total a completion-mode send is refused at once: false with
// would-block set, nothing kept (the sender keeps its packet), the stream going on; an
// event-mode sender waits as above. A completion-mode send on a completion worker (a
// packet callback answering) never waits for room, since the workers make it: past the
// stream's limit it is refused the same way. An unthreaded event-mode send waits for its record's
// room within the same total, else the stream ends. Disconnect first sends what is queued
// while the peer takes it within the owner's wait total; past it what is still queued is
// dropped, and the close's linger (10 s) also ends by that total (no linger left: the
// kernel sends the rest on its own). An Owner_Deadline scope makes the total one for all
// the calls within it. A send failing with EPIPE (a reset after the peer's close) ends
// the stream too. A stream that has ended (its send failed, or its peer went) gives up
// what it held queued at once, in both modes: it can never leave.
//
// Completion mode ("IOCP"): a handler with its own port owns an EventPortClass served
// by its "IOCP_Thread" workers; handlers registered on a port (Register_With_IOCP) get
// a completion key in the port owner's key map. A read is armed one-shot; the worker
// that sees it readable reads and frames the bytes (reading on until the socket is
// empty, at most 8 reads) and arms the next read. A write goes out at once and, when every byte went,
// completes on the sending thread; the rest of a write goes on write readiness. One
// write is in flight per handler; records queued behind it, or continuing a burst as
// above, leave together in the next write (one sendmsg over their buffers), which a
// worker runs. A record that does not decode or is not accepted, a short write, a
// zero-byte read or a disconnect error marks the handler disconnected.
// Workers hold their owner's key-map lock shared while they dispatch; changes to a key
// map take it exclusively, so a handler is never removed while a worker uses it.
// A port owner shut down (or re-initialised) before the handlers registered on its port
// first detaches them: each is disconnected, its socket leaves the port, its queued and
// partial records go back to the pool, and it forgets the port and its key. Its own
// owner then only destroys it (or Inits it afresh). A handler given another handler's
// own pool (the port owner's, say) shares it from its Init on: the pool lives until
// both are shut down, so packets it lent (held by its owner, queued on its connection)
// go back to it in any order of their Shutdowns. The port
// owner's Shutdown must not run while a registered handler's own Shutdown or Disconnect
// runs on another thread. A Send_Packet on another thread may
// run meanwhile: it either completes on the port and the pool, which the detach waits
// for, or finds the handler detached and returns false, keeping nothing.
//
// Listening: Listen, then Check_For_Accept (event mode; the handler's socket becomes
// the accepted one and the listening socket is returned) or, in completion mode, the
// handler's thread accepts into the accepted list (Get_Accepted_Sockets under
// Get_Accept_Lock). That list holds at most TCP_MAX_PENDING_ACCEPTS sockets at any
// moment, however long its owner stays away: the thread closes the oldest unserved to
// make room for a new one (counted, Get_Shed_Accept_Count).
//
// Parameter block: Reserved1 = worker count, Reserved2 = the socket to adopt (null:
// make one), UseIOCP, OwnCompletionPort; a pool the handler makes has the size prefix on.
//
// Errors carry Winsock numbers. Sends use MSG_NOSIGNAL. Disconnect errors: 10050,
// 10052, 10053, 10054, 10057, 10058, 10060, 10101.
//
// Ownership: the handler owns its socket, security context, write queue, workers, own
// port and own pool. Shutdown on the receiving side (a callback, the handler's thread,
// a worker of its port: its own, or its key owner's) ends the stream (the disconnected
// mark, both directions shut) and asks the handler's thread to end after its pass,
// freeing nothing; the owner's next Shutdown, Init or the destructor frees the rest.
// Init and Change_Port there are refused as PacketHandler.h says. The destructor must
// run on the owner's thread, never on a worker of the handler's port or in its own
// callback (a fatal assert there, as PacketHandler.h says); a worker of another port is
// no receiving side of it.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "KWCore/Thread.h"
#include "KWNet/PacketHandler.h"
#include "KWNet/TCPStreamFramer.h"
#include "platform/CriticalSection.h"
#include "platform/EventPort.h"

inline constexpr int64_t TCP_FIRST_COMPLETION_KEY = 1000;
inline constexpr int32_t TCP_DRAIN_PASSES = 500;
inline constexpr uint32_t TCP_IDLE_SLEEP_MS = 25;
inline constexpr uint64_t TCP_DEFAULT_SEND_BOUND_MS = 10000;
inline constexpr int32_t TCP_LINGER_SECONDS = 10;
// What one stream holds queued behind its send in flight: a record queues while less
// than this is queued (event mode: the record bytes; completion mode: the pool packets,
// each counted as its buffer or its record, whichever is larger). The send in flight
// holds at most as much again.
inline constexpr size_t TCP_STREAM_OUTPUT_LIMIT = 256 * 1024;
// What all streams of the process hold queued together, counted as above: a record
// queues while less than this is queued in all.
inline constexpr size_t TCP_OUTPUT_TOTAL_LIMIT = 64 * 1024 * 1024;
// The longest an owner's call (a send waiting for room, Disconnect's drain and the close's
// linger, and so Delete_Connection, Reset, Stop and the destructors) waits on a peer in
// all, however the peer trickles; an Owner_Deadline scope bounds several calls together.
inline constexpr uint64_t TCP_OWNER_WAIT_TOTAL_MS = 10000;
// Accepted sockets that may wait in a completion-mode listener's list for its owner.
inline constexpr size_t TCP_MAX_PENDING_ACCEPTS = 256;

// Dequeue errors of a failed completion (the platform's numbers).
inline constexpr int32_t TCP_ERROR_DEV_NOT_EXIST = 55;
inline constexpr int32_t TCP_ERROR_NETNAME_DELETED = 64;
inline constexpr int32_t TCP_ERROR_SEM_TIMEOUT = 121;
inline constexpr int32_t TCP_ERROR_NETWORK_UNREACHABLE = 1231;
// errno of a failed read or write -> its dequeue error, 0 for others.
int32_t TCP_Dequeue_Error(int error);

struct TCPAcceptedSocket {
  IPAddressClass Address;
  int Socket = -1;
};

class TCPPacketHandlerClass : public PacketHandlerClass {
 public:
  class IOCPThreadClass : public ThreadClass {
   public:
    explicit IOCPThreadClass(TCPPacketHandlerClass* handler);
    ~IOCPThreadClass() override;
    void Service();
    bool Is_Stop_Requested() const { return StopFlag.load(); }

   protected:
    void Thread_Function() override { Service(); }

   private:
    bool Dispatch(const EventPortEntry& entry);
    TCPPacketHandlerClass* Handler;
    std::atomic<bool> StopFlag{false};
  };

  explicit TCPPacketHandlerClass(const char* name = "TCPPacketHandler");
  ~TCPPacketHandlerClass() override;

  using PacketHandlerClass::Init;
  bool Init(const PacketHandlerParams& params) override;
  void Shutdown() override;
  void Disconnect() override;
  bool Change_Port(uint16_t port) override;
  void Update() override;
  // IOCP mode keeps the packet (kept = true) when `kept` is given, else a copy.
  bool Send_Packet(PacketClass* packet, bool* would_block, bool* kept, bool insecure) override;
  bool Send_Raw_Packet(const uint8_t* bytes, int32_t length, const IPAddressClass& address, int32_t* error) override;
  void Service() override;
  bool Is_Disconnected() const override { return Disconnected.load(); }
  bool Is_Stream() const override { return true; }
  bool Is_Connectionless() const override { return false; }
  int32_t Get_Max_Packet_Size() const override;
  // One context, whatever its address.
  void Set_Security_Context(std::unique_ptr<ConnectionSecurityContext> context) override;
  void Remove_Security_Context(const IPAddressClass& address) override;
  bool Has_Security_Context(const IPAddressClass& address) override;
  std::unique_ptr<ConnectionSecurityContext> Copy_Security_Context(const IPAddressClass& address) override;
  void Require_Security(const IPAddressClass& address) override;

  bool Listen();
  // Streams accepted later start with this receive buffer (set before Listen): Linux
  // sizes a stream's window at its handshake, and a buffer shrunk after it leaves a
  // loopback peer whose segment size exceeds the new window waiting on its persist timer.
  void Set_Accepted_Receive_Buffer(int32_t bytes);
  // The listening socket when one was accepted (this handler now carries the accepted
  // stream), else -1.
  int Check_For_Accept(IPAddressClass& address);
  // Undoes Check_For_Accept: closes the accepted stream and listens on `listening` again.
  void Restore_Listening_Socket(int listening);
  // True while a non-blocking connect is in progress (or done at once).
  bool TCP_Connect(const IPAddressClass& address);
  bool Is_Connection_Ready();
  bool Has_Connection_Error();
  bool Is_Disconnect_Error(int32_t code);
  bool Handle_Disconnect();
  bool Post_IOCP_Read();
  bool Post_IOCP_Write(PacketClass* packet);
  bool Handle_IOCP_Read_Completion(uint32_t bytes);
  bool Handle_IOCP_Write_Completion(uint32_t bytes);
  void IOCP_Service(bool accepting);
  // Registers the connected stream on `owner`'s port (null: the handler's own); a pool
  // that is `owner`'s own is shared with it from then on.
  bool Register_With_IOCP(TCPPacketHandlerClass* owner);
  bool Has_Pending_IO();
  // Drops a partial record: the stream starts afresh.
  void Reset_Stream() { Framer.Reset(Get_Pool()); }
  // Frames received bytes (both modes); false when the stream broke.
  bool Process_Stream_Bytes(const uint8_t* bytes, int32_t length);

  static int64_t Allocate_Completion_Key();
  static int32_t Get_Max_Worker_Count();
  // The event-mode send bound (tests shorten it); 0 restores 10 s.
  static void Set_Send_Bound(uint64_t milliseconds);
  // Tests: the owner's wait total (0 restores TCP_OWNER_WAIT_TOTAL_MS) and the output
  // limits (0 restores TCP_STREAM_OUTPUT_LIMIT, TCP_OUTPUT_TOTAL_LIMIT).
  static void Set_Owner_Wait_Total(uint64_t milliseconds);
  static uint64_t Get_Owner_Wait_Total();
  // Tests: the close's linger for sockets configured from now on (0 restores
  // TCP_LINGER_SECONDS); a close never lingers past the owner's deadline either way.
  static void Set_Linger_Seconds(int32_t seconds);
  static void Set_Output_Limits(size_t stream, size_t total);
  // What all streams of the process hold queued now (see TCP_OUTPUT_TOTAL_LIMIT).
  static size_t Get_Output_Total();
  // What this stream holds queued behind its send in flight now.
  size_t Get_Queued_Output();
  // While one lives on a thread, every wait of that thread's calls on a peer ends by its
  // deadline (the owner's wait total from its making), besides each call's own total:
  // the connection manager's Reset, Stop and deletions take one, so that many streams
  // closing one after another wait the total once, not once each. Nested scopes keep the
  // nearest deadline.
  class Owner_Deadline {
   public:
    Owner_Deadline();
    ~Owner_Deadline();
    Owner_Deadline(const Owner_Deadline&) = delete;
    Owner_Deadline& operator=(const Owner_Deadline&) = delete;

   private:
    int64_t Previous;
  };
  // Tests: while set, an Init adopting a socket for which it returns false fails as a
  // failed adopt does, leaving the socket to its caller.
  using AdoptCheck = bool (*)(int socket);
  static void Set_Adopt_Check(AdoptCheck check);

  void Set_Connected(bool on) { Connected = on; }
  bool Is_Connected() const { return Connected.load(); }
  void Set_Disconnected(bool on) { Disconnected = on; }
  // Before Set_Connected(true): the handler's thread reads the address once connected.
  void Set_Remote_Address(const IPAddressClass& address) { RemoteAddress = address; }
  const IPAddressClass& Get_Remote_Address() const { return RemoteAddress; }
  void Set_Port(uint16_t port) { Set_Bound_Port(port); }
  bool Is_Listening() const { return Listening; }
  void Set_Listening(bool on) { Listening = on; }
  bool Uses_IOCP() const { return UseIOCP; }
  bool Has_Own_Completion_Port() const { return OwnPort != nullptr; }
  EventPortClass* Get_Completion_Port() const { return OwnPort.get(); }
  int64_t Get_Completion_Key() const { return CompletionKey; }
  void Set_Listener(TCPPacketHandlerClass* listener) { KeyOwner = listener; }
  TCPPacketHandlerClass* Get_Listener() const { return KeyOwner; }
  int32_t Get_Pending_IOCP_Calls() const { return PendingIOCPCalls.load(); }
  void Set_Pending_IOCP_Calls(int32_t count) { PendingIOCPCalls = count; }
  int32_t Get_Worker_Count() const { return int32_t(Workers.size()); }
  int Get_Socket() const { return Current_Socket(); }
  // Also a completion worker dispatching for this handler (see Is_Dispatched_Here).
  bool Is_Receiving_Side() const override;
  const PacketHandlerParams* Get_Params() const { return Parameter_Block(); }
  CriticalSectionClass& Get_Accept_Lock() { return AcceptLock; }
  std::vector<TCPAcceptedSocket>& Get_Accepted_Sockets() { return AcceptedSockets; }
  // Accepted sockets the handler's thread closed unserved because the list was full.
  uint32_t Get_Shed_Accept_Count() const { return ShedAccepts.load(std::memory_order_relaxed); }
  // A closing socket sends nothing more.
  void Set_Closing_Socket(bool on) { ClosingSocket = on; }
  bool Is_Closing_Socket() const { return ClosingSocket.load(); }
  void Set_Owner_Connection(void* connection) { OwnerConnection = connection; }
  void* Get_Owner_Connection() const { return OwnerConnection; }

 private:
  friend class IOCPThreadClass;
  // Makes (or adopts) the stream socket: returns it, -1 when that failed, and the port it
  // is bound to in `port`.
  int Open_Stream_Socket(const PacketHandlerParams& params, uint16_t& port);
  void Configure_Socket(int fd);
  // Closes the socket; the close's linger ends by `deadline_us` (steady clock,
  // microseconds; 0: the owner's wait total from now).
  void Close_Stream_Socket(int64_t deadline_us = 0);
  void Stop_Workers();
  // On a completion worker of this handler's port: the port owner's own worker, or one
  // whose owner's key map holds this handler. That worker holds the map's lock shared,
  // which this handler's close needs, so only there does a Disconnect just mark.
  bool Is_Dispatched_Here() const;
  void Release_Write_Queue();
  // Event mode's one send: writes bytes [*offset, length) without waiting, retrying an
  // interrupted send and moving *offset on. Done when every byte went, Blocked when the
  // socket is full, Failed with the errno in *error.
  enum class SendStep { Done, Blocked, Failed };
  static SendStep Send_Bytes(int fd, const uint8_t* bytes, size_t length, size_t* offset, int* error);
  // Traces a failed send's error and marks the handler disconnected when it ends the stream.
  void Report_Send_Error(int error);
  // Whether a send that has moved nothing since `progress` has run out of the send bound
  // (traced when it has).
  bool Is_Send_Bound_Passed(const KWTimeType& progress) const;
  // Unthreaded event mode: writes the whole record, waiting for room within the send bound.
  bool Send_Record(const uint8_t* bytes, int32_t length);
  // Sends bytes[offset, length) with SendLock held, waiting for room within the send bound.
  bool Send_Rest(const uint8_t* bytes, size_t length, size_t offset);
  // Threaded event mode: a record goes out at once unless a send is in flight or it
  // continues a burst; then it waits in the output queue and leaves with the others when
  // the handler's thread flushes. A sender that finds the queue full flushes it, waiting
  // for room.
  bool Queue_Record(const uint8_t* bytes, int32_t length);
  // Appends to the output queue (OutputLock held); the first bytes start its progress time.
  void Queue_Output(const uint8_t* bytes, size_t length);
  enum class FlushResult { Done, Blocked, Failed };
  // Sends the queued output without waiting; Done once nothing waits and the send in
  // flight has ended, Blocked when the socket is full, Failed when the stream ended.
  FlushResult Flush_Output();
  // Flushes, waiting for room within the send bound and until `deadline_us` (the owner's
  // Disconnect); past the deadline what is still queued is dropped.
  void Flush_Output_Waiting(int64_t deadline_us);
  // Completion mode: what a queued packet counts against the output limits.
  size_t Queue_Cost(const PacketClass* packet) const;
  // Completion mode: appends to the write queue, counting it (QueueLock held).
  void Push_Queued_Write(PacketClass* packet);
  // Completion mode: takes the first queued packet off, uncounting it (QueueLock held).
  PacketClass* Pop_Queued_Write();
  // Completion mode: while the queue is full behind a write that moves, waits for room,
  // at most until the owner's deadline; that deadline (0 when the sender did not wait).
  int64_t Wait_For_Write_Room();
  void Drop_Output();
  bool Uses_Output_Queue() const { return !UseIOCP && Is_Threaded() && Is_Running(); }
  bool Deliver_Record(PacketClass* record, bool decoded);
  // Worker side of armed reads and writes.
  void Complete_Read();
  void Complete_Write();
  bool Continue_Write(int* error);
  // Makes `first` and the queued records after it (up to the batch bounds) the write in
  // progress.
  void Begin_Write_Batch(PacketClass* first);
  void Release_Write_Batch();
  // Releases the queued records and ends the active write state.
  void Release_Queued_Writes();
  // Writes the queued records (a worker, asked by a posted flush or a completion).
  void Write_Queued();
  // Whether a record sent now continues the burst of the send that ended at `last_send`
  // (nothing received since, within the burst window); Mark_Send_End records a send.
  bool Is_Burst(int64_t last_send, uint32_t receives_then) const;
  void Mark_Send_End(int64_t& last_send, uint32_t& receives_then) const;
  // Counts, times and frames one received block; false when the stream broke.
  bool Receive_Block(int32_t bytes);
  void Wake();
  // On a receiving thread: sends what waits without waiting, marks the handler
  // disconnected and shuts the stream down both ways; the owner closes and frees.
  void End_Stream_Here(int fd);
  // The port owner is shutting down with this handler still in its key map: the stream
  // ends, leaves the port, gives back the packets it holds and forgets the port and the
  // key, so that its later Disconnect and destructor touch nothing the owner frees (the
  // owner's own pool, given at Init, is shared).
  void Detach_From_Port();
  void Remove_Key(int64_t key);
  TCPPacketHandlerClass* Find_Key(int64_t key);

  std::unique_ptr<uint8_t[]> ReceiveBuffer;
  int32_t ReceiveBufferSize = 0;
  TCPStreamFramerClass Framer;
  KWTimeType BlockTime;  // when the block being framed was read
  IPAddressClass RemoteAddress;
  std::vector<std::unique_ptr<IOCPThreadClass>> Workers;
  std::vector<TCPAcceptedSocket> AcceptedSockets;
  CriticalSectionClass AcceptLock;
  std::atomic<uint32_t> ShedAccepts{0};
  std::unique_ptr<EventPortClass> OwnPort;
  EventPortClass* Port_ = nullptr;  // the port this handler is registered on
  // Completion-mode sends hold it shared while they use the port and queue packets;
  // Detach_From_Port holds it exclusively while it takes the port away and gives the
  // queued packets back (the pool stays, shared since the registration). Lock order: the
  // port owner's key-map lock, this handler's map lock (a callback sending), this lock,
  // then the write, queue and pool locks.
  std::shared_mutex PortLock;
  std::unique_ptr<ConnectionSecurityContext> Context;
  TCPPacketHandlerClass* KeyOwner = nullptr;
  int64_t CompletionKey = -1;
  std::atomic<int32_t> PendingIOCPCalls{0};
  std::map<int64_t, TCPPacketHandlerClass*> KeyMap;
  std::shared_mutex KeyMapLock;
  void* OwnerConnection = nullptr;
  // Completion-mode writes: WriteLock is held by whoever runs the write in progress;
  // QueueLock guards the queue and the active flag (set from the first record of a write
  // until its completion finds the queue empty).
  std::deque<PacketClass*> WriteQueue;
  size_t WriteQueueCost = 0;  // counted against the output limits
  int32_t PacketCost = 0;     // the pool's packet size, from Init
  std::mutex QueueLock;
  std::condition_variable QueueRoom;  // the queue shrank
  bool WriteActive = false;
  int64_t LastWriteEnd = 0;  // steady clock, microseconds
  // When the write in progress last moved bytes: records queue behind it only within
  // the send bound.
  AtomicTimeType WriteProgress;
  uint32_t LastWriteReceives = 0;
  CriticalSectionClass WriteLock;
  // The write in progress: its records leave in order through one vector of buffers.
  std::vector<PacketClass*> WriteBatch;
  std::vector<iovec> WriteVectors;
  size_t WriteVector = 0;  // the first buffer with bytes left
  int32_t WriteLength = 0;
  int32_t WriteOffset = 0;
  CriticalSectionClass SendLock;
  // Threaded event mode output (Queue_Record). OutputLock guards the queue, the
  // in-flight flag and the progress time; FlushLock admits one flusher (the thread, or
  // a sender waiting for room), who owns OutputFlushing.
  std::mutex OutputLock;
  std::mutex FlushLock;
  std::vector<uint8_t> OutputQueued;
  std::vector<uint8_t> OutputFlushing;
  size_t OutputFlushOffset = 0;
  bool OutputInFlight = false;
  int64_t OutputLastSend = 0;  // steady clock, microseconds
  uint32_t OutputLastReceives = 0;
  KWTimeType OutputProgress;
  std::atomic<bool> OutputBlocked{false};
  int WriteFD = -1;  // duplicate of the socket for write interest
  int WakeFD = -1;
  std::atomic<bool> ReadArmed{false};
  std::atomic<bool> WriteArmed{false};
  std::atomic<bool> Connected{false};
  std::atomic<bool> Listening{false};
  std::atomic<bool> Disconnected{false};
  std::atomic<bool> UseIOCP{false};  // Register_With_IOCP sets it while the thread may run
  std::atomic<bool> Closing{false};
  std::atomic<bool> ClosingSocket{false};
  std::atomic<int32_t> CompletionCount{0};
  std::atomic<uint32_t> Receives{0};  // received blocks, for burst detection
};
