// PacketHandlerClass: one UDP socket moving PacketClass packets.
//
// Received datagrams are read into pool packets, decoded with the security context of
// their source and, when well formed and accepted, offered to the packet callbacks in
// order until one consumes them; datagrams that are not packets go to the raw-packet
// filters. Outgoing packets are headed with the context of their destination and sent
// through the send function (Send_Datagram unless replaced, e.g. by a link simulator),
// or through LocalHostIPC when that is on and the destination is another port of
// 127.0.0.1. The handler runs its own thread ("PacketHandler Thread") or is pumped by
// its owner through Update.
//
// Platform: a non-blocking BSD socket with IP_RECVERR, so that ICMP errors reach us:
// a port-unreachable answer fails the next receive or send (to any peer) with
// ECONNREFUSED, reported as 10054; the refused address is read from the error queue
// and handed to the unreachable-port callbacks. One wait covers the socket, the
// LocalHostIPC event and a wake event (Shutdown, Change_Port). Errors carry Winsock
// numbers (WinsockErrors.h). "Any address" is INADDR_ANY unless the environment
// variable KW_NET_BIND_ADDRESS names another.
//
// Ownership: the handler owns its socket, thread, own pool, LocalHostIPC and the
// security contexts in its map (replaced and removed ones are deleted). Packets from
// its pool go back to the pool exactly once: a consuming callback owns its packet. Its
// own pool is shared with every handler given it in its parameter block: it is freed
// once none of them holds it.
//
// Batched sends: while a SendBatchScope lives, the datagrams its thread sends through
// the handler's default send function are held and leave together, in order, through
// sendmmsg when the scope finishes; consecutive ones to one destination of one length
// (the last may be shorter) share one message that the kernel cuts into those
// datagrams (UDP segmentation offload), so each still travels as a datagram of its own.
// A held send reports success, and a failure at the batch send is handled as a failed
// sendto would be (counted, traced, error queue read); a shared message that fails goes
// again datagram by datagram. Packet callbacks run inside such a scope for each batch of
// received datagrams, so their acknowledgements and echoes leave together. Other
// threads' sends, and sends through a replaced send function, leave at once.
//
// Joined receives: the socket lets the kernel hand over a run of datagrams from one
// source in one read (UDP_GRO, e.g. a segmented send over loopback); each datagram of
// the run is then processed on its own, in order, the first in place and the others
// copied into pool packets.
//
// Shutdown on the receiving side (the receiving thread, or a callback of the handler on
// any thread: a threaded handler's thread, a pumped handler's Update, a stream
// handler's worker) cannot wait for that thread or free what the running batch still
// uses (its packets go back to the pool): it closes the socket and asks the thread to
// end after the batch, freeing nothing. The owner's next Shutdown, Init or the
// destructor (off the receiving side) joins the thread and frees the rest. Init and
// Change_Port on the receiving side are refused: false, with a non-fatal assert
// (PACKET_HANDLER_RECEIVING_SIDE_REFUSAL), the handler left serving as it was. The
// destructor must not run there (the walk of the callbacks and the receive path around
// it still use the handler): it fails there with a fatal assert
// (PACKET_HANDLER_DESTROYED_ON_RECEIVING_SIDE) before freeing anything.
//
// Locks (all recursive): the socket lock serialises sends, receives and LocalHostIPC
// (off for an unthreaded handler); the callback lock guards the callback lists while
// they run, and callbacks may add or remove callbacks of the same handler on the
// receiving thread (lists are walked by index); the map lock guards the contexts,
// and decoding and encoding run under it.
//
// Lock order, on every thread (the receiving thread, the owner's, a callback's): the
// callback lock comes before any lock of the packet callbacks' objects (a sequencer's
// send-list, receive-queue, acknowledgement-queue and arrival locks, a connection's
// lock, a connection manager's list lock), since callbacks run under it; the socket lock,
// the map lock, the trace-list lock and the traffic meter's and pool's locks come last,
// and nothing is taken under them (a stream handler is the exception: it holds its map
// lock across a received block's callbacks, TCPPacketHandler.h, so there the map lock
// comes first). So a thread holding one of those callback objects' locks must not reach
// the callback lock: a refusal its sends meet (Handle_Unreachable_Port from the error
// queue) is held by an UnreachableReportHold declared outside that lock and reported
// once the lock is released. The sequencer's sends under its send-list lock do so.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWCore/Thread.h"
#include "KWNet/BandwidthLimiter.h"
#include "KWNet/ConnectionSecurityContext.h"
#include "KWNet/DatagramSend.h"
#include "KWNet/IPAddress.h"
#include "KWNet/LocalHostIPC.h"
#include "KWNet/PacketPool.h"
#include "KWNet/TrafficMeter.h"
#include "KWNet/WinsockErrors.h"
#include "platform/CriticalSection.h"
#include "platform/Handles.h"

class PacketHandlerClass;

using RawPacketFilter = bool (*)(const uint8_t* buffer, int32_t length, const IPAddressClass& source,
                                 uintptr_t user);
using PacketCallback = bool (*)(PacketClass* packet, uintptr_t user);
using UnreachablePortCallback = void (*)(PacketHandlerClass* handler, uintptr_t user,
                                         const IPAddressClass& address);

inline constexpr uint16_t PACKET_HANDLER_DEFAULT_PORT = 1234;
inline constexpr int32_t PACKET_HANDLER_UNTHREADED_ROUNDS = 1000;
inline constexpr uint32_t PACKET_HANDLER_STOP_SECONDS = 10;
inline constexpr char PACKET_HANDLER_BIND_ADDRESS_SETTING[] = "KW_NET_BIND_ADDRESS";
// The text of the assert that refuses Init or Change_Port on the receiving side.
inline constexpr char PACKET_HANDLER_RECEIVING_SIDE_REFUSAL[] = "Init or Change_Port on the handler's receiving side";
// The text of the fatal assert of a destructor run on the handler's receiving side.
inline constexpr char PACKET_HANDLER_DESTROYED_ON_RECEIVING_SIDE[] = "Handler destroyed on its receiving side";

struct PacketHandlerParams {
  PacketPoolClass* Pool = nullptr;
  uint32_t Reserved1 = 1;  // the stream handler's worker count
  const int* Reserved2 = nullptr;  // the stream handler's socket to adopt (null: make one)
  int32_t ReceiveBuffer = 0x10000;
  int32_t SendBuffer = 0x4000;
  int32_t PacketCount = 256;
  int32_t MTU = 576;
  uint16_t Port = PACKET_HANDLER_DEFAULT_PORT;
  int32_t PacketSize = 1500;
  uint8_t BindLocal = 0;
  uint8_t Threaded = 1;
  uint8_t UseIOCP = 0;
  uint8_t OwnCompletionPort = 0;
  uint8_t Secure = 0;
  uint8_t ReuseAddress = 0;
  uint8_t LocalIPC = 0;
};

// The address a handler binds to: the private local address when asked and known, else
// "any address" (INADDR_ANY, or what KW_NET_BIND_ADDRESS names).
uint32_t Handler_Bind_Address(bool bind_local);

// Per-process count of started socket layers; Start_Winsock only counts here.
bool Start_Winsock();
void Stop_Winsock();
int32_t Get_Winsock_Count();

// Per-address tracing switches (debug aids; they change nothing but traces).
void Set_Per_Address_Tracing(bool on);
void Set_Trace_All_Packets(bool on);

class PacketHandlerClass : public ThreadClass {
 public:
  friend class SendBatchScope;

  explicit PacketHandlerClass(const char* name = "PacketHandler");
  ~PacketHandlerClass() override;

  virtual bool Init(const PacketHandlerParams& params);
  // SO_RCVBUF 32768, SO_SNDBUF 8192, 256 packets of 1500 bytes, MTU 576.
  bool Init(uint16_t port, bool bind_local, bool threaded, PacketPoolClass* pool);
  virtual void Shutdown();
  virtual void Disconnect() {}
  // Shuts down and opens afresh on `port` with the defaults of the Init above, keeping
  // the pool (own or given). A move that fails (the port in use elsewhere) leaves the
  // handler closed (no socket, no thread), not on its old port, still holding that pool:
  // packets it lent stay valid and go back to it, and a later Change_Port or Init
  // naming the pool serves with it. A failed Init likewise keeps a pool it was given;
  // only a pool the failed Init made (nothing lent from it yet) is freed.
  virtual bool Change_Port(uint16_t port);
  virtual void Update();
  // False with would_block set when the socket (or the local ring) is full.
  virtual bool Send_Packet(PacketClass* packet, bool* would_block, bool* second_flag, bool insecure);
  virtual bool Send_Raw_Packet(const uint8_t* bytes, int32_t length, const IPAddressClass& address,
                       int32_t* error);
  virtual void Service();
  void Clear_Socket_Error();
  virtual bool Is_Disconnected() const { return false; }
  virtual bool Is_Stream() const { return false; }
  virtual bool Is_Connectionless() const { return true; }
  virtual int32_t Get_Max_Packet_Size() const;
  void Close_Local_Channel(const IPAddressClass& address);

  // Takes ownership; replaces (and deletes) an older context of the same address.
  virtual void Set_Security_Context(std::unique_ptr<ConnectionSecurityContext> context);
  virtual void Remove_Security_Context(const IPAddressClass& address);
  virtual bool Has_Security_Context(const IPAddressClass& address);
  // A copy of the address's context, or null.
  virtual std::unique_ptr<ConnectionSecurityContext> Copy_Security_Context(const IPAddressClass& address);
  virtual void Require_Security(const IPAddressClass& address);

  bool Process_Recv_Packet(PacketClass* packet, const IPAddressClass& source, int32_t length);
  void Handle_Unreachable_Port(const IPAddressClass& address);

  void Add_Raw_Packet_Filter(RawPacketFilter function, uintptr_t user);
  void Remove_Raw_Packet_Filter(RawPacketFilter function, uintptr_t user);
  void Add_Packet_Callback(PacketCallback function, uintptr_t user);
  void Remove_Packet_Callback(PacketCallback function, uintptr_t user);
  void Add_Unreachable_Port_Callback(UnreachablePortCallback function, uintptr_t user);
  void Remove_Unreachable_Port_Callback(UnreachablePortCallback function, uintptr_t user);

  // Null restores Send_Datagram.
  void Set_Send_Function(DatagramSendFunction function);
  void Set_Bandwidth_Limiter(BandwidthLimiterClass* limiter) { Limiter = limiter; }
  void Set_Trace(bool on) { TraceOn = on; }
  void Set_Trace_Address(const IPAddressClass& address, bool on);
  bool Is_Traced_Address(const IPAddressClass& address);

  uint16_t Get_Port() const { return Port; }
  PacketPoolClass* Get_Pool() const { return Pool; }
  bool Owns_Pool() const { return OwnsPool; }
  TrafficMeterClass& Get_Traffic_Meter() { return Meter; }
  bool Is_Security_On() const { return SecurityOn; }
  int32_t Get_MTU() const { return MTU; }
  KWTimeType Get_Last_Send_Time() const { return LastSendTime.Load(); }
  KWTimeType Get_Last_Receive_Time() const { return LastReceiveTime.Load(); }
  uint32_t Get_Would_Block_Count() const { return WouldBlockCount.load(); }
  bool Has_Socket() const { return Socket >= 0; }
  bool Is_Local_IPC_On() const { return LocalIPC != nullptr; }

 protected:
  void Thread_Function() override;

  // The stream handler's share of this class: it keeps its socket, pool, parameter
  // block, counts and callbacks here and reaches them through these calls, which take
  // the locks of the class comment as this class does.

  // Shuts an open handler down, then keeps the parameter block, its MTU and thread mode
  // (the socket lock is off for an unthreaded handler) and the block's pool, or a pool
  // of its own (records with the size prefix when `size_prefix`).
  void Set_Up(const PacketHandlerParams& params, bool size_prefix);
  // Under the socket lock: starts the socket layer and runs `open`, which returns the
  // socket it made (-1: none) and may change `port` to the one it bound; the handler
  // then holds both. A failure stops the socket layer and releases the pool and block.
  using SocketOpener = std::function<int(const PacketHandlerParams& params, uint16_t& port)>;
  bool Open_Socket_With(uint16_t port, const SocketOpener& open);
  int Current_Socket() const { return Socket.load(); }
  // Whether the calling thread is the handler's receiving thread or is running one of
  // its callbacks (see the class comment).
  virtual bool Is_Receiving_Side() const;
  // On the receiving side: asserts and answers true (the caller refuses), else false.
  bool Refuse_On_Receiving_Side(const char* call) const;
  // Asks the receiving thread to end after its pass (Shutdown on the receiving side).
  void Ask_Thread_End() { ShutdownAsked.store(true, std::memory_order_release); }
  // Under the socket lock: puts `fd` in the socket's place and runs `also`; returns the
  // socket it replaced, which the caller closes.
  int Replace_Socket(int fd, const std::function<void()>& also = nullptr);
  void Set_Bound_Port(uint16_t port) { Port = port; }
  bool Is_Threaded() const { return Threaded; }
  const PacketHandlerParams* Parameter_Block() const { return Params.get(); }
  // Traffic: bytes counted on the meter, the last receive and send times, sends that
  // found no room.
  void Note_Received(const IPAddressClass& from, uint32_t bytes) { Meter.Count_Received(from, bytes); }
  void Note_Sent(const IPAddressClass& to, uint32_t bytes) { Meter.Count_Sent(to, bytes); }
  void Note_Receive_Time(const KWTimeType& time) { LastReceiveTime.Store_If_Changed(time); }
  void Note_Send_Time() { LastSendTime.Store(Get_Current_Time()); }
  void Note_Would_Block() { WouldBlockCount.fetch_add(1); }
  // The meter and the bandwidth limiter catch up with the clock.
  void Pass_Time();

  // Under the callback lock, in order until one takes it: true when one did.
  bool Run_Raw_Filters(const uint8_t* bytes, int32_t length, const IPAddressClass& source);
  bool Run_Packet_Callbacks(PacketClass* packet);

  // Runs `work` under the map lock, which guards the security contexts (the stream
  // handler's one context too) and their use in decoding and encoding.
  template <class F>
  decltype(auto) With_Contexts(F&& work) {
    CriticalSectionLockClass lock(MapLock);
    return work();
  }
  // Under the map lock: `slot` (the stream handler's one context) takes `context`, and
  // security is on while one is set.
  void Store_Context(std::unique_ptr<ConnectionSecurityContext>& slot,
                     std::unique_ptr<ConnectionSecurityContext> context);

 private:
  template <class F>
  struct CallbackEntry {
    F Function;
    uintptr_t User;
    bool operator==(const CallbackEntry&) const = default;
  };
  // Marks the calling thread as running the handler's callbacks while it lives.
  class CallbackScope;
  template <class F>
  void Add_Entry(std::vector<CallbackEntry<F>>& list, F function, uintptr_t user);
  template <class F>
  void Remove_Entry(std::vector<CallbackEntry<F>>& list, F function, uintptr_t user);

  int Open_Socket(const PacketHandlerParams& params, uint16_t port);
  void Close_Socket();
  void Release_Pool();
  // Reads and processes up to `limit` datagrams, a batch per recvmmsg, into pool
  // packets; stops early once the socket has no more. Returns the datagrams and errors
  // taken (0: nothing was there). With drain_when_empty, an empty first read also reads
  // the error queue (the wait woke for it).
  int32_t Receive_From_Socket(int32_t limit, bool drain_when_empty);
  // Its steps: the batch's packets topped up from the pool and its messages pointed at
  // them; one recvmmsg (false: the socket was closed); a failed read reported (false:
  // the queue was empty); each datagram read handed on (returns the datagrams of joined
  // runs beyond one per message); the packets left unused kept in front for the next
  // batch; the next batch's size fitted to this one's.
  struct ReceiveBatchStruct;
  void Fill_Receive_Batch(ReceiveBatchStruct& batch, int32_t count);
  bool Read_Receive_Batch(ReceiveBatchStruct& batch, int32_t count, int& received, int& error);
  bool Report_Receive_Error(int error, bool drain_when_empty);
  int32_t Hand_On_Batch(ReceiveBatchStruct& batch, int32_t received);
  void Keep_Unused_Packets(ReceiveBatchStruct& batch);
  void Fit_Receive_Batch(int32_t received, int32_t count);
  // Hands on each datagram of a run the kernel joined into one read (UDP_GRO): `segment`
  // bytes each, the last possibly shorter, `length` in all, lying in `first`'s buffer
  // (parts[0]) and then the spill area (parts[1]). Returns the datagrams in the run.
  int32_t Process_Joined_Run(PacketClass* first, const iovec* parts, const IPAddressClass& source, int32_t segment,
                             uint32_t length);
  void Receive_From_Local_Channel();
  // Sends the calling thread's held datagrams; false when one of them would have blocked.
  bool Send_Held();
  // Its steps: one sendmmsg (none when the socket was closed); a run that failed whole
  // reported as its segmenting allows; a single datagram that failed reported as a
  // failed sendto (true: it would have blocked).
  std::optional<int32_t> Send_Batch(mmsghdr* messages, uint32_t count, int& error);
  void Report_Failed_Run(int error);
  bool Report_Failed_Datagram(int error);
  // A failed send's bookkeeping: errors other than would-block traced, a refusal's
  // error queue read, the socket error cleared.
  void Report_Send_Failure(int32_t code);
  // Reads the socket's error queue and reports every refused address.
  void Drain_Error_Queue();
  bool Is_Traced(const IPAddressClass& address);

  std::vector<CallbackEntry<RawPacketFilter>> RawFilters;
  std::vector<CallbackEntry<PacketCallback>> PacketCallbacks;
  std::atomic<int> Socket{-1};
  uint16_t Port = 0;
  bool WinsockStarted = false;
  CriticalSectionClass SocketLock;
  CriticalSectionClass CallbackLock;
  BandwidthLimiterClass* Limiter = nullptr;
  PacketPoolClass* Pool = nullptr;
  bool OwnsPool = false;
  // Holds the pool the handler made (OwnsPool), or a given one another handler made,
  // shared until this one's Shutdown; empty for a pool the parameter block's owner frees.
  std::shared_ptr<PacketPoolClass> PoolShare;
  std::unique_ptr<PacketHandlerParams> Params;
  int32_t MTU = 576;
  TrafficMeterClass Meter;
  std::atomic<uint32_t> WouldBlockCount{0};
  CriticalSectionClass MapLock;
  AtomicTimeType LastSendTime;     // written by senders, read by the owner's thread
  AtomicTimeType LastReceiveTime;  // written by the receiving thread
  bool Threaded = true;
  std::atomic<bool> SecurityOn{false};
  // Set by a Shutdown on the receiving side; cleared by the Shutdown that joins it.
  std::atomic<bool> ShutdownAsked{false};
  // The thread running the callbacks (under the callback lock), 0 when none.
  std::atomic<uint32_t> CallbackThread{0};
  std::vector<CallbackEntry<UnreachablePortCallback>> UnreachableCallbacks;
  KWHandle SocketHandle = nullptr;
  KWHandle WakeEvent = nullptr;
  std::unique_ptr<LocalHostIPC> LocalIPC;
  std::vector<IPAddressClass> TraceList;
  CriticalSectionClass TraceLock;
  static constexpr int32_t RECEIVE_BATCH_MIN = 2;
  static constexpr int32_t RECEIVE_BATCH_MAX = 32;
  int32_t ReceiveBatch = RECEIVE_BATCH_MIN;  // receiving thread only
  static constexpr size_t RECEIVE_SPILL_BYTES = 65536;
  static constexpr size_t RECEIVE_CONTROL_BYTES = 64;
  bool JoinedReceives = false;  // the socket takes joined runs (set by Open_Socket)
  std::unique_ptr<uint8_t[]> Spill;  // RECEIVE_BATCH_MAX spill areas; receiving thread only
  std::vector<uint8_t> JoinedRest;  // receiving thread only
  std::map<IPAddressClass, std::unique_ptr<ConnectionSecurityContext>> SecurityContexts;
  bool TraceOn = false;
  DatagramSendFunction SendFunction;
  bool DefaultSend = true;  // SendFunction is Send_Datagram
};

// Holds the unreachable-port reports of the calling thread's sends through one handler
// while it lives: Handle_Unreachable_Port called on this thread for that handler keeps
// the address, and the outermost hold's end reports each kept address in order (the
// callbacks then run under the callback lock as usual). Declared before a lock that
// the callbacks' objects take, it ends after that lock is released, so the thread never
// takes the callback lock under it (see Lock order). Holds of one handler nest; while a
// thread holds for one handler, a hold of another holds nothing.
class UnreachableReportHold {
 public:
  explicit UnreachableReportHold(PacketHandlerClass* handler);
  ~UnreachableReportHold();
  UnreachableReportHold(const UnreachableReportHold&) = delete;
  UnreachableReportHold& operator=(const UnreachableReportHold&) = delete;

 private:
  PacketHandlerClass* Handler;
  bool Active;
};

// Test hook, null unless a test sets it: called by Handle_Unreachable_Port as it reports
// an address, before it takes the callback lock. Returns the hook it replaces.
using UnreachableReportHook = void (*)(PacketHandlerClass* handler, const IPAddressClass& address);
UnreachableReportHook Set_Unreachable_Report_Hook(UnreachableReportHook hook);

// Holds the calling thread's sends through one handler (see the handler's comment).
// Scopes of the same handler nest: the outermost one sends. While a thread holds for
// one handler, a scope of another holds nothing.
class SendBatchScope {
 public:
  explicit SendBatchScope(PacketHandlerClass* handler);
  ~SendBatchScope() { Finish(); }
  SendBatchScope(const SendBatchScope&) = delete;
  SendBatchScope& operator=(const SendBatchScope&) = delete;
  // Ends the hold and sends (outermost scope): false when a held datagram would have
  // blocked. Later calls answer true.
  bool Finish();

 private:
  PacketHandlerClass* Handler;
  bool Active;
};
