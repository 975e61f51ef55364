// ConnectionClass: one logical connection to a peer process over a packet handler.
//
// Set-up: a listener answers connection requests ("Yo!" and the requester's name) by
// asking its acceptance callback for a new connection, which sends the response
// ("Spoot" and the listener's name) as its first guaranteed packet and is connected once
// that is acknowledged; or, when the callback names another port, the listener sends a
// redirect ("Shunt" and the port). A connector repeats its request every 1000 ms until
// a response arrives, and fails (state 5) after 30 s. Connected sides sign off with
// "Meh". Control packets are plain packets beginning with the pattern 0xF000F000.
//
// Traffic: guaranteed packets go through the connection's PacketSequencerClass; plain
// packets of the peer wait in a queue of at most 4096. Connected sides send a loss probe
// every 10 s (when the process-wide setting allows) and may probe the path MTU
// (Start_MTU_Probe) or run a deep packet test (Start_Deep_Packet_Test); test packets
// begin with 0xF000F00E. A dummy packet (0xF000F001 and a name) from anywhere moves a
// connection expecting that peer name to the dummy's source, unless the handler holds a
// security context for the peer.
//
// Loss probes: a probe carries the packets this side sent to the peer (its meter entry's
// count, the probe included), its own lost packets and loss percent. Both rest only on
// the two sides' counts of the packets between them: a datagram connection holds its
// peer's meter entry (TrafficMeter.h) from its connection request or acceptance on, so
// other addresses filling the meter take none of them. A side with no count of its
// sends puts 0 (the peer then keeps its figures); a side whose received count is missing
// sets its figures to unknown (CONNECTION_LOSS_UNKNOWN, CONNECTION_LOSS_PERCENT_UNKNOWN)
// and reports them so (lost count 0x80000000, percent 0), which the peer takes as
// unknown too; the manager's means and maxima leave unknown figures out.
//
// Security: Create_Security_Context builds a context from hexadecimal key text (null
// when the text is refused); Apply_Security_Context hands it to the handler at once when
// connected, else keeps it until the connection is established and then gives it the
// connection's remote address. The key text is never traced or kept.
//
// Probe sizes chosen by the peer are echoed only when their filler fits the zeroed
// block (1500 bytes for MTU probes, 10,000 for deep tests).
//
// States: 0 constructed, 1 listening, 2 connecting, 3 accepted (response sent),
// 4 connected, 5 attempt failed, 6 closed, 7 unreachable. The state is atomic: the
// handler's receiving thread and the owner's thread both change it.
//
// Timers (1, 5, 10 and 30 s) run on the library clock.
//
// Ownership: the connection owns its sequencer, queued packets, pending context and,
// when it made it, its handler. A datagram listener that made its handler (Listen with
// none) shares it with every connection it accepts: the handler lives, its thread
// serving them, until the last of the listener and those connections is deleted, which
// deletes it, in any order (each on the owner's thread, never in a callback of the
// handler). A handler given to Listen or Connect is the caller's, to keep until every
// connection using it is deleted. Packets handed out by Get_Packet/Get_Queued_Packet are
// the caller's, to release to the handler's pool; Send_Packet always releases its
// packet; Send_Guaranteed takes its packet when it answers true.
//
// Threads: the packet callback runs on the handler's receiving thread; Service, the
// sends and the getters on the owner's. The plain-packet queue has its own lock, which
// also guards the peer name and the pending context where the receiving thread reads
// them. The remote address, the last packet time and the loss figures are atomic: a
// dummy packet or a redirect moves the address, and the peer's loss probes set the
// figures, on the receiving thread while the owner reads them. A connection a listener accepts is filled
// in on the receiving thread; its owner uses it once its state has left 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>

#include "KWCore/KWTime.h"
#include "KWCore/RefCount.h"
#include "KWNet/ConnectionSecurityContext.h"
#include "KWNet/IPAddress.h"
#include "KWNet/Packet.h"
#include "KWNet/PacketSequencer.h"
#include "platform/CriticalSection.h"

class PacketHandlerClass;
struct PacketHandlerParams;
class ConnectionClass;

enum ConnectionStateEnum : int32_t {
  CONNECTION_STATE_CONSTRUCTED = 0,
  CONNECTION_STATE_LISTENING = 1,
  CONNECTION_STATE_CONNECTING = 2,
  CONNECTION_STATE_ACCEPTED = 3,
  CONNECTION_STATE_CONNECTED = 4,
  CONNECTION_STATE_FAILED = 5,
  CONNECTION_STATE_CLOSED = 6,
  CONNECTION_STATE_UNREACHABLE = 7,
};

inline constexpr uint64_t CONNECTION_REQUEST_INTERVAL_MS = 1000;
inline constexpr uint64_t CONNECTION_ATTEMPT_TIMEOUT_MS = 30000;
inline constexpr uint64_t CONNECTION_LOSS_PROBE_INTERVAL_MS = 10000;
inline constexpr uint64_t CONNECTION_MTU_PROBE_DELAY_MS = 4000;
inline constexpr uint64_t CONNECTION_MTU_PROBE_DEADLINE_MS = 5000;
inline constexpr uint64_t CONNECTION_DEEP_TEST_WAIT_MS = 100;
inline constexpr int32_t CONNECTION_MIN_MTU = 576;
inline constexpr int32_t CONNECTION_MAX_MTU = 1500;
inline constexpr int32_t CONNECTION_MTU_PROBE_STEP = 128;
inline constexpr int32_t CONNECTION_MTU_PROBE_LIMIT = 1472;
inline constexpr int32_t CONNECTION_DEEP_TEST_DONE_BITS = 79999;
inline constexpr size_t CONNECTION_QUEUE_LIMIT = 4096;
inline constexpr uint64_t CONNECTION_DROP_WINDOW_MS = 500;
inline constexpr int32_t CONNECTION_NAME_BUFFER = 256;
inline constexpr int32_t CONNECTION_LOSS_QUANTIZER = 20;
// Lost packets (and, as a quiet NaN, loss percent) that no counts support.
inline constexpr int32_t CONNECTION_LOSS_UNKNOWN = INT32_MIN;
inline constexpr float CONNECTION_LOSS_PERCENT_UNKNOWN = std::numeric_limits<float>::quiet_NaN();
inline constexpr int32_t CONNECTION_MTU_FILLER_BYTES = 1500;
inline constexpr int32_t CONNECTION_DEEP_FILLER_BYTES = 10000;

enum ConnectionTestKindEnum : uint32_t {
  CONNECTION_TEST_LOSS_PROBE = 0,
  CONNECTION_TEST_MTU_PROBE = 1,
  CONNECTION_TEST_DEEP_PACKET = 2,
};

// (requester's address, requester's name, TCP flag, listener's port, out redirect port,
// user word) -> a new connection, or null.
using ConnectionAcceptCallback = ConnectionClass* (*)(const IPAddressClass& requester, const char* name, bool tcp,
                                                      uint16_t listener_port, uint16_t* redirect_port, uintptr_t user);

// Process-wide settings, both true at start.
void Set_Connection_Loss_Probes_Enabled(bool on);
bool Are_Connection_Loss_Probes_Enabled();
void Set_Connection_Public_Addresses_Allowed(bool on);
bool Are_Connection_Public_Addresses_Allowed();

class ConnectionClass : public PacketSequencerOwner {
 public:
  ConnectionClass();
  ~ConnectionClass() override;
  ConnectionClass(const ConnectionClass&) = delete;
  ConnectionClass& operator=(const ConnectionClass&) = delete;

  virtual bool Listen(const char* own_name, ConnectionAcceptCallback callback, uintptr_t user,
                      PacketHandlerClass* handler, uint16_t port);
  virtual bool Connect(const IPAddressClass& address, const char* own_name, PacketHandlerClass* handler, uint16_t port,
                       const char* peer_name, const PacketHandlerParams* params);
  virtual void End_Listening() {}
  virtual void Start_MTU_Probe();
  virtual void Service();
  virtual bool Send_Packet(PacketClass* packet);
  virtual bool Send_Guaranteed(PacketClass* packet, bool* would_block);
  virtual PacketClass* Get_Queued_Packet(const BitPatternClass* pattern);
  virtual PacketClass* Get_Packet(const BitPatternClass* pattern);
  virtual PacketClass* Peek_Queued_Packet(const BitPatternClass* pattern);
  virtual PacketClass* Peek_Packet(const BitPatternClass* pattern);
  virtual uint32_t Get_RTT() const;
  virtual bool Is_Timed_Out() const;
  bool Is_Connected() const { return State == CONNECTION_STATE_CONNECTED; }
  bool Is_Unreachable() const { return State == CONNECTION_STATE_UNREACHABLE; }
  bool Is_Failed() const override { return State == CONNECTION_STATE_FAILED; }
  bool Is_Disconnected() const { return State == CONNECTION_STATE_CLOSED || State == CONNECTION_STATE_UNREACHABLE; }
  bool Is_Listening() const { return Listening; }
  int32_t Get_Unacknowledged_Count() const;
  int32_t Get_Resent_Count() const;
  int32_t Get_Total_Resends() const;
  int32_t Get_ID() const { return ID; }
  void Set_ID(int32_t id) { ID = id; }
  KWTimeType Get_Last_Receive_Time() const;
  virtual bool Is_TCP() const { return false; }
  int32_t Get_MTU() const override;
  // The address when asked, used as the pointer this accessor has always given
  // (*connection->Get_Remote_Address(), ->As_String()).
  class AddressSnapshot {
   public:
    explicit AddressSnapshot(const IPAddressClass& address) : Value(address) {}
    IPAddressClass operator*() const { return Value; }
    const IPAddressClass* operator->() const { return &Value; }

   private:
    IPAddressClass Value;
  };
  AddressSnapshot Get_Remote_Address() const { return AddressSnapshot(RemoteAddress.Load()); }
  // Nothing here; a stream connection reacts to failed sends.
  virtual void On_Send_Failure() {}
  int32_t Get_Max_Packet_Size() const override;

  void Enable_Compression(bool on);
  void Start_Deep_Packet_Test();
  void Require_Security();
  void Send_Sign_Off();
  // Null when the key text is refused (empty, or not hexadecimal digit pairs).
  std::unique_ptr<ConnectionSecurityContext> Create_Security_Context(const char* key_text, int32_t length);
  // Null does nothing.
  void Apply_Security_Context(std::unique_ptr<ConnectionSecurityContext> context);
  // False, and nothing applied, when the key text is refused.
  bool Set_Security_Key(const char* key_text, int32_t length);

  int32_t Get_State() const { return State; }
  // Loss figures: CONNECTION_LOSS_UNKNOWN and CONNECTION_LOSS_PERCENT_UNKNOWN when the
  // last probe's counts could not be matched (see Loss probes above).
  float Get_Loss_Percent() const { return LossPercent; }
  int32_t Get_Lost_Packets() const { return LostPackets; }
  float Get_Peer_Loss_Percent() const { return PeerLossPercent; }
  int32_t Get_Peer_Lost_Packets() const { return PeerLostPackets; }
  bool Is_Loss_Known() const { return LostPackets.load() != CONNECTION_LOSS_UNKNOWN; }
  bool Is_Peer_Loss_Known() const { return PeerLostPackets.load() != CONNECTION_LOSS_UNKNOWN; }
  const KWTimeType& Get_End_Time() const { return EndTime; }
  const KWTimeType& Get_Deletion_Time() const { return DeletionTime; }
  void Set_Deletion_Time(const KWTimeType& time) { DeletionTime = time; }
  int32_t Get_Own_MTU() const { return MTU.load(); }
  void Set_Own_MTU(int32_t mtu) { MTU.store(mtu); }
  const char* Get_Own_Name() const { return OwnName.c_str(); }
  const char* Get_Peer_Name() const { return HasPeerName ? PeerName.c_str() : nullptr; }
  PacketHandlerClass* Get_Handler() const { return Handler; }
  PacketSequencerClass* Get_Sequencer() const { return Sequencer.get(); }
  bool Has_Pending_Security_Context() const { return PendingContext != nullptr; }
  bool Is_MTU_Probe_Running() const { return MTUProbeRunning; }
  bool Is_Deep_Test_Running() const { return DeepTestRunning; }
  int32_t Get_Deep_Test_Sent_Bits() const { return DeepTestSent; }
  int32_t Get_Deep_Test_Echoed_Bits() const { return DeepTestEchoed; }
  size_t Get_Queued_Count();
  // Plain packets dropped at a full queue, process-wide: in all, and within the current
  // 500 ms window (0 once it has passed).
  static uint64_t Get_Plain_Drop_Count();
  static uint32_t Get_Recent_Plain_Drops();
  // Test hook: ends the current drop window (the total stays), so that a test whose
  // clock starts again does not see an earlier test's window.
  static void Reset_Plain_Drop_Window_For_Testing();
  // The probe marker: a per-connection serial XOR the process id.
  uint32_t Get_Probe_Marker() const { return ProbeMarker; }

  static void Error_Handler_Callback(int32_t event, uintptr_t user);
  bool Formatted_Packet_Callback(PacketClass* packet);

 protected:
  void Set_State(int32_t state) { State = state; }
  // The common part of Connect: handler, callback, names, state 2 and its times, address.
  void Begin_Connect(PacketHandlerClass* handler, const IPAddressClass& address, const char* own_name,
                     const char* peer_name);

 private:
  friend class TCPConnectionClass;  // the stream connection shares the set-up state
  static bool Packet_Callback(PacketClass* packet, uintptr_t user);
  // A sequencer for RemoteAddress over Handler (in stream mode on a stream).
  void Make_Sequencer(bool stream = false);
  // Set-up of a connection the accept callback gave for a peer: its name, the handler
  // carrying it, this listener's name and times, the peer's address, its packet
  // callback on the handler, a sequencer and its state. A stream is connected at once; a
  // datagram peer is answered through the new sequencer and the connection is accepted
  // (Service connects it once the answer is acknowledged).
  // `request_bytes`: the size of the datagram peer's request being handled.
  void Set_Up_Accepted(ConnectionClass* accepted, const char* peer_name, PacketHandlerClass* handler,
                       const IPAddressClass& address, bool stream, uint32_t request_bytes = 0);
  // A datagram connection holds its peer's entry of the handler's traffic meter from the
  // first packet between them to its end, moving the hold when the peer moves; see
  // TrafficMeter.h. `bytes_in_hand`: a datagram of the peer being handled now.
  void Meter_Peer(const IPAddressClass& address, uint32_t bytes_in_hand = 0);
  void Unmeter_Peer();
  void Release(PacketClass* packet);
  PacketClass* New_Packet();
  void Write_Control(PacketClass& packet, const char* text);
  void Send_Connection_Request();
  void Hand_Over_Pending_Context(const char* trace_prefix);
  void Drop_Peer_Security();
  bool Handle_Listening(PacketClass* packet);
  bool Handle_Connecting(PacketClass* packet);
  bool Handle_Connected(PacketClass* packet);
  void Handle_Test_Packet(PacketClass* packet);
  void Handle_Deep_Test(PacketClass* packet);
  void Send_Loss_Probe();
  void Send_MTU_Probe(int32_t size, uint32_t marker);
  bool Send_Deep_Test(int32_t bits, bool echo_request);
  void MTU_Probe_Step(const KWTimeType& now);
  void Deep_Test_Step(const KWTimeType& now);
  bool Service_Connecting(const KWTimeType& now);
  void Service_Accepted(const KWTimeType& now);
  void Service_Connected(const KWTimeType& now);
  PacketClass* Take_Queued(const BitPatternClass* pattern, bool remove);
  PacketClass* Take_Sequenced(const BitPatternClass* pattern, bool remove);
  void Count_Plain_Drop();

  int32_t ID = -1;
  std::atomic<int32_t> State{CONNECTION_STATE_CONSTRUCTED};
  std::string OwnName;
  std::string PeerName;
  bool HasPeerName = false;
  std::unique_ptr<PacketSequencerClass> Sequencer;
  PacketHandlerClass* Handler = nullptr;
  // A datagram handler a listener made, shared by it and the connections it accepted.
  std::shared_ptr<PacketHandlerClass> SharedHandler;
  KWTimeType LastRequestTime;
  KWTimeType ConnectStartTime;
  // A time one thread writes and another reads; copied as a listener copies its own to
  // the connection it accepts.
  class SharedTime {
   public:
    SharedTime& operator=(const SharedTime& other) {
      Value.Store(other.Load());
      return *this;
    }
    SharedTime& operator=(const KWTimeType& time) {
      Value.Store(time);
      return *this;
    }
    KWTimeType Load() const { return Value.Load(); }

   private:
    AtomicTimeType Value;
  };
  SharedTime LastPacketTime;  // written by the receiving thread
  KWTimeType EndTime;
  KWTimeType CreationTime;
  KWTimeType DeletionTime;
  AtomicIPAddress RemoteAddress;
  std::deque<RefCountPtr<PacketClass>> Queue;
  ConnectionAcceptCallback AcceptCallback = nullptr;
  uintptr_t AcceptUser = 0;
  CriticalSectionClass Lock;
  // The address whose meter entry the connection holds (under Lock).
  IPAddressClass MeteredAddress;
  bool Metered = false;
  KWTimeType LastProbeTime;
  // Set by the peer's loss probes on the receiving thread, read by the owner.
  std::atomic<int32_t> LostPackets{0};
  std::atomic<float> LossPercent{0.0f};
  std::atomic<int32_t> PeerLostPackets{0};
  std::atomic<float> PeerLossPercent{0.0f};
  int32_t ProbeSize = 0;
  // Raised by our probes' echoes on the receiving thread; read and reset by the owner.
  std::atomic<int32_t> LargestEchoed{0};
  KWTimeType MTUProbeDeadline;
  std::atomic<int32_t> MTU{0};
  KWTimeType NextProbeTime;
  int32_t DeepTestSent = 0;
  int32_t DeepTestEchoed = 0;
  KWTimeType DeepTestSendTime;
  std::unique_ptr<ConnectionSecurityContext> PendingContext;
  bool Listening = false;
  bool OwnsHandler = false;
  bool MTUProbeRunning = false;
  bool DeepTestRunning = false;
  bool RequestSent = false;  // a connection request went out since Connect
  uint32_t ProbeMarker;
};
