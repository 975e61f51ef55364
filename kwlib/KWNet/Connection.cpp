/*
 * Runs one connection to a peer over a packet handler, from the handshake through data traffic to
 * sign-off. The handler's receiving thread enters through Packet_Callback, which sorts packets by
 * State, while the owner calls Service to resend requests, notice answers, detect timeouts and
 * drive the probes. Plain packets wait in Queue and guaranteed ones pass through Sequencer. Lock
 * guards the queue, the metered address, the pending security context and the replacement of the
 * sequencer, which both threads touch. Without regular Service calls a connection attempt neither
 * completes nor fails.
 */
#include "KWNet/Connection.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "KWLive/SecurityContext.h"
#include "KWNet/PacketHandler.h"
#include "KWNet/PacketPool.h"
#include "platform/Messages.h"

namespace {

// The handshake words follow the control pattern. A request and a response each carry the sender's
// name after the word, a redirect carries a 16-bit port, and a sign-off carries nothing. The
// receiver compares them exactly, so both ends must use the same spelling.
constexpr char REQUEST_TEXT[] = "Yo!";
constexpr char RESPONSE_TEXT[] = "Spoot";
constexpr char REDIRECT_TEXT[] = "Shunt";
constexpr char SIGN_OFF_TEXT[] = "Meh";
// That is 20 + 8 bytes in bits, counted so that a probe's size means the whole datagram on the
// wire.
constexpr int32_t PROBE_OVERHEAD_BITS = 224;  // IP and UDP headers

std::atomic<bool> Loss_Probes_Enabled{true};
std::atomic<bool> Public_Addresses_Allowed{true};
std::atomic<uint32_t> Connection_Serial{0};

const uint8_t MTU_FILLER[CONNECTION_MTU_FILLER_BYTES] = {};
const uint8_t DEEP_FILLER[CONNECTION_DEEP_FILLER_BYTES] = {};

uint64_t Elapsed_Ms(const KWTimeType& now, const KWTimeType& then) { return (now - then).Get_UInt64(); }

// The address and the owner values inside the record must change together, or the context would
// name two different peers.
void Readdress(ConnectionSecurityContext& context, const IPAddressClass& address) {
  context.RemoteAddress = address;
  context.Record.OwnerValue1 = address.Get_Address();
  context.Record.OwnerValue2 = address.Get_Port();
}

// Reads a control text into a 256-byte buffer.
bool Read_Text(PacketClass& packet, char (&buffer)[CONNECTION_NAME_BUFFER]) {
  return packet.Get_Readable_Bits_Left() >= 32 && packet.Get_String(buffer, CONNECTION_NAME_BUFFER);
}

// Reads `bits` bits only when they are there (peer packets are checked before reading).
bool Read_Field(PacketClass& packet, int32_t bits, uint32_t& value) {
  return packet.Get_Readable_Bits_Left() >= bits && packet.Get_Data_Checked(bits, value);
}

void Trace_Context_Added(const char* prefix, const IPAddressClass& address, uint32_t seed) {
  if (!Get_Debug_Print_Flag()) return;
  Debug_Printf("%s -- Added security context for connection %s. Encryption and HMAC enabled\n", prefix,
               address.As_String());
  Debug_Printf("   CRC seed = %08X\n", seed);
}

// The filler of a test packet, in bits, or -1 when it would not fit its block.
int32_t Filler_Bits(int64_t size_bits, int32_t digest_bytes, int32_t write_position, int32_t block_bytes) {
  // The sum is done in 64 bits so that a huge requested size cannot overflow. For example, 2000
  // bits with no digest and 100 bits already written leave 2000 - 100 - 224 = 1676 bits of filler.
  // A size below the overhead gives 0, and the packet is then larger than asked.
  const int64_t filler = size_bits - int64_t(digest_bytes) * 8 - write_position - PROBE_OVERHEAD_BITS;
  if (filler > int64_t(block_bytes) * 8) return -1;
  return int32_t(std::max<int64_t>(filler, 0));
}

}  // namespace

void Set_Connection_Loss_Probes_Enabled(bool on) { Loss_Probes_Enabled = on; }
bool Are_Connection_Loss_Probes_Enabled() { return Loss_Probes_Enabled; }
void Set_Connection_Public_Addresses_Allowed(bool on) { Public_Addresses_Allowed = on; }
bool Are_Connection_Public_Addresses_Allowed() { return Public_Addresses_Allowed; }

// The marker combines a per-process serial with the process id, so connections of one process get
// different markers: with id 1000 the first two are 1001 and 1002. Handle_Test_Packet uses it to
// tell an echo of its own probe from a probe of the peer.
ConnectionClass::ConnectionClass()
    : CreationTime(Get_Current_Time()), ProbeMarker((Connection_Serial.fetch_add(1) + 1) ^ uint32_t(getpid())) {}

// Takes the connection apart while Handler is still set, because the sequencer, the traffic meter
// entry and the queued packets are all given back through it.
ConnectionClass::~ConnectionClass() {
  State = CONNECTION_STATE_CONSTRUCTED;
  if (Handler != nullptr) Handler->Disconnect();
  Sequencer.reset();
  if (Handler != nullptr) {
    // The handler holds a raw pointer to this object, so the callback has to go before the members
    // it uses.
    Handler->Remove_Packet_Callback(&Packet_Callback, reinterpret_cast<uintptr_t>(this));
    Unmeter_Peer();
    // A default address means there was never a peer, as with a listener, so there is no channel
    // or security context to drop.
    if (!(RemoteAddress == IPAddressClass())) {
      Handler->Close_Local_Channel(RemoteAddress);
      Drop_Peer_Security();
    }
  }
  {
    CriticalSectionLockClass lock(Lock);
    // Release does nothing once Handler is null, so the queue must be emptied before that.
    for (RefCountPtr<PacketClass>& packet : Queue) Release(packet.Get());
    Queue.clear();
  }
  if (OwnsHandler) delete Handler;
  Handler = nullptr;
  SharedHandler.reset();  // the last of a listener and the connections it accepted deletes it
}

// Gives a packet back to the handler's pool. A null packet, or a handler without a pool, makes it
// a no-op, so callers need not check.
void ConnectionClass::Release(PacketClass* packet) {
  if (packet != nullptr && Handler != nullptr && Handler->Get_Pool() != nullptr) {
    Handler->Get_Pool()->Release_Packet(packet);
  }
}

// The packet comes cleared, addressed to the current peer and marked plain. It is null when there
// is no handler or pool, and otherwise the caller must release it or pass it on.
PacketClass* ConnectionClass::New_Packet() {
  if (Handler == nullptr || Handler->Get_Pool() == nullptr) return nullptr;
  PacketClass* packet = Handler->Get_Pool()->Get_Packet();
  packet->Clear();
  packet->Set_Address(RemoteAddress);
  packet->Set_Type(PACKET_TYPE_PLAIN);
  return packet;
}

// Writes only the pattern and the word. Callers append a name or port afterwards, in the order in
// which the readers expect them.
void ConnectionClass::Write_Control(PacketClass& packet, const char* text) {
  CONNECTION_CONTROL_PATTERN.Write(packet);
  packet.Put_String(text);
}

// Replaces the sequencer with a fresh one for the current peer address. The new one is fully set
// up before the swap, so the receiving thread sees either the old or the finished new one.
void ConnectionClass::Make_Sequencer(bool stream) {
  auto made = std::make_unique<PacketSequencerClass>(RemoteAddress, Handler, this);
  if (stream) made->Set_Stream_Mode(true);
  made->Set_Event_Callback(&Error_Handler_Callback, reinterpret_cast<uintptr_t>(this));
  std::unique_ptr<PacketSequencerClass> old;
  {
    CriticalSectionLockClass lock(Lock);  // a redirect on the receiving thread readdresses it
    old = std::move(Sequencer);
    Sequencer = std::move(made);
  }
  // The old one goes outside the lock: it removes its callbacks, which waits for a
  // receive pass that may be waiting for the lock.
}

// Keeps a single hold per connection on the meter entry of its peer. Calling it again with the
// same address changes nothing, and a new address is held before the old one is released.
void ConnectionClass::Meter_Peer(const IPAddressClass& address, uint32_t bytes_in_hand) {
  if (Handler == nullptr) return;
  TrafficMeterClass& meter = Handler->Get_Traffic_Meter();
  CriticalSectionLockClass lock(Lock);  // the receiving thread moves it with the peer
  if (Metered && MeteredAddress == address) return;
  meter.Hold_Entry(address, bytes_in_hand);
  if (Metered) meter.Release_Entry(MeteredAddress);
  MeteredAddress = address;
  Metered = true;
}

void ConnectionClass::Unmeter_Peer() {
  CriticalSectionLockClass lock(Lock);
  // The Metered flag makes a second call harmless, so the hold is not released twice.
  if (!Metered || Handler == nullptr) return;
  Handler->Get_Traffic_Meter().Release_Entry(MeteredAddress);
  Metered = false;
}

// Runs on the listener and fills in the connection that the accept callback supplied. A stream
// connection is connected at once, while a datagram one first queues its response and stays
// accepted until Service_Accepted sees the response acknowledged.
void ConnectionClass::Set_Up_Accepted(ConnectionClass* accepted, const char* peer_name, PacketHandlerClass* handler,
                                      const IPAddressClass& address, bool stream, uint32_t request_bytes) {
  accepted->PeerName = peer_name;
  accepted->HasPeerName = true;
  accepted->Handler = handler;
  // Sharing ownership keeps the handler alive if the listener is destroyed before this connection.
  if (handler == Handler) accepted->SharedHandler = SharedHandler;
  accepted->OwnName = OwnName;
  accepted->LastRequestTime = LastRequestTime;
  accepted->ConnectStartTime = ConnectStartTime;
  accepted->LastPacketTime = LastPacketTime;
  accepted->RemoteAddress = address;
  if (!stream) {
    // Before the answer: the peer's counts start with its request.
    accepted->Meter_Peer(address, request_bytes);
    if (Get_Debug_Print_Flag()) Debug_Printf("Changed target address for %s to %s\n", peer_name, address.As_String());
    handler->Set_Trace_Address(address, true);
  }
  // From here packets can reach the new connection, but until it is connected it consumes only
  // dummies and leaves the rest to other callbacks.
  handler->Add_Packet_Callback(&Packet_Callback, reinterpret_cast<uintptr_t>(accepted));
  accepted->Make_Sequencer(stream);
  if (stream) {
    accepted->Sequencer->Touch();
    accepted->State = CONNECTION_STATE_CONNECTED;
    return;
  }
  // The answer is queued before the state changes: an accepted connection whose
  // sequencer has nothing left to send counts as connected.
  PacketClass* response = accepted->New_Packet();
  if (response != nullptr) {
    Write_Control(*response, RESPONSE_TEXT);
    response->Put_String(OwnName.c_str());
    // On success the packet stays with the sequencer, so it is released here only after a failure.
    if (!accepted->Sequencer->Send_Guaranteed(response, nullptr)) Release(response);
  }
  accepted->State = CONNECTION_STATE_ACCEPTED;
}

void ConnectionClass::Drop_Peer_Security() {
  if (Handler == nullptr) return;
  Handler->Remove_Security_Context(RemoteAddress);
  Handler->Set_Trace_Address(RemoteAddress, false);
}

// Starts waiting for requests, on the given handler or on a new one held by shared pointer. If
// that handler cannot start, the connection is left unchanged and false is returned.
bool ConnectionClass::Listen(const char* own_name, ConnectionAcceptCallback callback, uintptr_t user,
                             PacketHandlerClass* handler, uint16_t port) {
  if (handler == nullptr) {
    if (Get_Debug_Print_Flag()) Debug_Printf("ConnectionClass::Listen - Creating packet handler\n");
    auto made = std::make_shared<PacketHandlerClass>("PacketHandler Thread");
    if (!made->Init(port, false, true, nullptr)) return false;
    SharedHandler = std::move(made);  // shared with the connections it accepts
    handler = SharedHandler.get();
  }
  AcceptCallback = callback;
  AcceptUser = user;
  Listening = true;
  OwnName = own_name != nullptr ? own_name : "";
  // The accept callback and name are stored first because requests can arrive on the receiving
  // thread as soon as State says listening, which is why State is set last.
  handler->Add_Packet_Callback(&Packet_Callback, reinterpret_cast<uintptr_t>(this));
  Handler = handler;
  State = CONNECTION_STATE_LISTENING;
  return true;
}

// Starts an attempt and returns at once: true means only that it is under way. The first request
// leaves with the next Service call, and State later tells whether the peer answered.
bool ConnectionClass::Connect(const IPAddressClass& address, const char* own_name, PacketHandlerClass* handler,
                              uint16_t port, const char* peer_name, const PacketHandlerParams* params) {
  if (own_name == nullptr) return false;
  if (handler != nullptr) {
    // On a handler already in use, a context left over from an earlier connection to this address
    // would otherwise apply to the new handshake.
    handler->Remove_Security_Context(address);
    handler->Set_Trace_Address(address, false);
  } else {
    if (Get_Debug_Print_Flag()) Debug_Printf("ConnectionClass::Connect - Creating packet handler\n");
    handler = new PacketHandlerClass("PacketHandler Thread");
    bool started;
    if (params != nullptr) {
      PacketHandlerParams copy = *params;
      // A port given as an argument wins over the one in the parameters; zero keeps theirs.
      if (port != 0) copy.Port = port;
      started = handler->Init(copy);
    } else {
      started = handler->Init(port, false, true, nullptr);
    }
    if (!started) {
      delete handler;
      return false;
    }
    OwnsHandler = true;
  }
  // This has to come first, since metering and the sequencer both use the handler and remote
  // address it sets.
  Begin_Connect(handler, address, own_name, peer_name);
  Meter_Peer(address);  // before the first request
  Make_Sequencer();
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("ConnectionClass::Connect -- Initiating connection to %s\n", address.As_String());
  }
  Handler->Set_Trace_Address(address, true);
  return true;
}

void ConnectionClass::Begin_Connect(PacketHandlerClass* handler, const IPAddressClass& address, const char* own_name,
                                    const char* peer_name) {
  Handler = handler;
  OwnName = own_name;
  {
    CriticalSectionLockClass lock(Lock);
    HasPeerName = peer_name != nullptr;
    PeerName = HasPeerName ? peer_name : "";
  }
  LastRequestTime = KW_TIME_ZERO;
  // Makes the next Service call send a request immediately instead of waiting for the interval.
  RequestSent = false;
  ConnectStartTime = Get_Current_Time();
  RemoteAddress = address;
  State = CONNECTION_STATE_CONNECTING;
  // Last: from here on the receiving thread reads what was set above.
  Handler->Add_Packet_Callback(&Packet_Callback, reinterpret_cast<uintptr_t>(this));
}

// ---------------------------------------------------------------------------------
// Service

void ConnectionClass::Service() {
  const KWTimeType now = Get_Current_Time();
  // A state entered during this call gets its own service from the next call on. Listening,
  // closed, failed and unreachable connections have nothing to do here.
  switch (State) {
    case CONNECTION_STATE_CONNECTING:
      Service_Connecting(now);
      break;
    case CONNECTION_STATE_ACCEPTED:
      Service_Accepted(now);
      break;
    case CONNECTION_STATE_CONNECTED:
      Service_Connected(now);
      break;
    default:
      break;
  }
}

// Gives the handler a context that was set before the connection was up. It is taken out under the
// lock and finished outside it, and when none is pending nothing happens.
void ConnectionClass::Hand_Over_Pending_Context(const char* trace_prefix) {
  if (Handler == nullptr) return;
  std::unique_ptr<ConnectionSecurityContext> context;
  {
    CriticalSectionLockClass lock(Lock);  // a redirect on the receiving thread readdresses it
    context = std::move(PendingContext);
  }
  if (context == nullptr) return;
  const IPAddressClass address = RemoteAddress;
  // The peer's address may have changed since the context was made, through a redirect or a
  // response from elsewhere.
  Readdress(*context, address);
  Trace_Context_Added(trace_prefix, address, context->Record.CRCSeed);
  Handler->Set_Security_Context(std::move(context));
}

// Looks for the peer's response first, then at the timeout, then at the resend interval, so an
// answer already in hand wins over an expired attempt. True is returned only when the connection
// was established in this call.
bool ConnectionClass::Service_Connecting(const KWTimeType& now) {
  if (Sequencer != nullptr) {
    if (PacketClass* packet = Sequencer->Get_Packet()) {
      char text[CONNECTION_NAME_BUFFER];
      char name[CONNECTION_NAME_BUFFER];
      const IPAddressClass source = packet->Get_Address();
      bool response = CONNECTION_CONTROL_PATTERN.Read_Matches(*packet) && Read_Text(*packet, text) &&
                      std::strcmp(text, RESPONSE_TEXT) == 0 && Read_Text(*packet, name);
      if (response) {
        if (Get_Debug_Print_Flag()) {
          Debug_Printf("ConnectionClass::Service -- Received connection response packet from %s - %s\n",
                       source.As_String(), name);
        }
        // A response from another address counts unless a peer name was expected and the response
        // gives a different one.
        if (!(source == RemoteAddress) && HasPeerName && PeerName != name) response = false;
      }
      Release(packet);
      if (response) {
        if (!HasPeerName) {
          CriticalSectionLockClass lock(Lock);  // read by a dummy on the receiving thread
          PeerName = name;
          HasPeerName = true;
        }
        // The address moves to the one that answered before State changes, because
        // Handle_Connected accepts packets from RemoteAddress alone.
        RemoteAddress = source;
        Sequencer->Set_Remote_Address(source);
        State = CONNECTION_STATE_CONNECTED;
        if (Get_Debug_Print_Flag()) {
          Debug_Printf("ConnectionClass::Service -- Connection established to %s - %s\n", RemoteAddress.As_String(),
                       PeerName.c_str());
        }
        // Comes after the address is settled, since the context is bound to RemoteAddress at this
        // point.
        Hand_Over_Pending_Context("ConnectionClass::Service");
        return true;
      }
      // A guaranteed packet that is not a valid response throws away the sequencer with its state,
      // and a fresh one waits for the next answer.
      Make_Sequencer();
    }
  }
  if (Elapsed_Ms(now, ConnectStartTime) > CONNECTION_ATTEMPT_TIMEOUT_MS) {
    State = CONNECTION_STATE_FAILED;
    if (Handler != nullptr) Handler->Remove_Security_Context(RemoteAddress);
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("ConnectionClass::Service -- Connection attempt to %s:%s has failed!\n", RemoteAddress.As_String(),
                   PeerName.c_str());
    }
    if (Handler != nullptr) Handler->Set_Trace_Address(RemoteAddress, false);
    return false;
  }
  // The first request leaves at once, also while the clock still reads below 1000 ms.
  if (!RequestSent || Elapsed_Ms(now, LastRequestTime) > CONNECTION_REQUEST_INTERVAL_MS) {
    LastRequestTime = now;
    RequestSent = true;
    Send_Connection_Request();
  }
  return false;
}

void ConnectionClass::Send_Connection_Request() {
  PacketClass* packet = New_Packet();
  if (packet == nullptr) return;
  Write_Control(*packet, REQUEST_TEXT);
  packet->Put_String(OwnName.c_str());
  // Requests bypass the sequencer: a lost one is made good by Service_Connecting, which sends
  // another after the interval.
  Handler->Send_Packet(packet, nullptr, nullptr, false);
  Release(packet);
}

void ConnectionClass::Service_Accepted(const KWTimeType& now) {
  if (Sequencer == nullptr) return;
  Sequencer->Service();
  // An empty send list means that the peer has acknowledged the response, which completes the
  // handshake on this side. Otherwise the attempt fails once the timeout, measured from the
  // creation of this object, has passed.
  if (Sequencer->Get_Send_List_Count() == 0) {
    State = CONNECTION_STATE_CONNECTED;
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("ConnectionClass::CONNECT_RESPONSE -- Connection established to %s - %s\n",
                   RemoteAddress.As_String(), PeerName.c_str());
    }
    Handler->Set_Trace_Address(RemoteAddress, false);
    // A pending context takes effect only now, after the response has been acknowledged.
    Hand_Over_Pending_Context("ConnectionClass::CONNECT_RESPONSE");
  } else if (Elapsed_Ms(now, CreationTime) > CONNECTION_ATTEMPT_TIMEOUT_MS) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("ConnectionClass::Service -- CONNECTION_RESPONSE, too long since first contact with %s - %s\n",
                   RemoteAddress.As_String(), PeerName.c_str());
    }
    State = CONNECTION_STATE_FAILED;
    Handler->Remove_Security_Context(RemoteAddress);
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("ConnectionClass::Service -- Connection attempt from %s - %s has failed!\n",
                   RemoteAddress.As_String(), PeerName.c_str());
    }
    Handler->Set_Trace_Address(RemoteAddress, false);
  }
}

void ConnectionClass::Service_Connected(const KWTimeType& now) {
  if (Are_Connection_Loss_Probes_Enabled()) {
    // The first pass only starts the clock, so the first probe leaves one full interval after the
    // connection comes up.
    if (LastProbeTime == KW_TIME_ZERO) {
      LastProbeTime = now;
    } else if (Elapsed_Ms(now, LastProbeTime) >= CONNECTION_LOSS_PROBE_INTERVAL_MS) {
      Send_Loss_Probe();
      LastProbeTime = now;
    }
  }
  MTU_Probe_Step(now);
  if (!(MTUProbeDeadline == KW_TIME_ZERO) && now >= MTUProbeDeadline) {
    MTUProbeDeadline = KW_TIME_ZERO;
    // Taking the value and leaving 0 closes the measurement in one step: an echo arriving later
    // sees 0 and is ignored. With no echo at all the value is still CONNECTION_MIN_MTU, where
    // Start_MTU_Probe put it.
    const int32_t largest = LargestEchoed.exchange(0);
    const int32_t mtu = std::clamp(largest, CONNECTION_MIN_MTU, CONNECTION_MAX_MTU);
    MTU.store(mtu);
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("Calculated MTU for connection %s - %s to %d\n", RemoteAddress.As_String(), PeerName.c_str(),
                   largest);
      Debug_Printf("Setting MTU for connection %s - %s to %d\n", RemoteAddress.As_String(), PeerName.c_str(), mtu);
    }
    // Clears the state so that Start_MTU_Probe can begin another measurement.
    ProbeSize = 0;
    MTUProbeRunning = false;
  }
  Deep_Test_Step(now);
  if (Sequencer == nullptr) return;
  Sequencer->Service();
  if (PacketClass* packet = Sequencer->Take_Packet(&CONNECTION_TEST_PATTERN, true)) {
    // Moves the read position past the pattern, so that Handle_Deep_Test starts at the packet
    // kind.
    CONNECTION_TEST_PATTERN.Read_Matches(*packet);
    Handle_Deep_Test(packet);
    Release(packet);
  }
}

// ---------------------------------------------------------------------------------
// Test packets

void ConnectionClass::Send_Loss_Probe() {
  PacketClass* packet = New_Packet();
  if (packet == nullptr) return;
  CONNECTION_TEST_PATTERN.Write(*packet);
  // The fields are a kind byte, the packets sent, the packets lost and the loss percentage.
  // Handle_Test_Packet reads them in this order and with these widths, so both must change
  // together.
  packet->Put_Data(CONNECTION_TEST_LOSS_PROBE, 8);
  const IPAddressClass address = RemoteAddress;
  // No entry, no count: 0, which the peer does not read as a count.
  TrafficMeterEntry entry;
  // The extra 1 stands for this probe itself, which has not been sent yet.
  packet->Put_Data(Handler->Get_Traffic_Meter().Get_Entry(address, entry) ? entry.PacketsOut + 1 : 0, 32);
  const bool known = Is_Loss_Known();
  // A negative count survives the trip because the peer casts it back: -3 travels as 0xFFFFFFFD.
  packet->Put_Data(uint32_t(LostPackets.load()), 32);  // unknown: 0x80000000
  packet->Put_Float_Quantized(known ? LossPercent.load() : 0.0f, CONNECTION_LOSS_QUANTIZER);
  Handler->Send_Packet(packet, nullptr, nullptr, false);
  Release(packet);
}

void ConnectionClass::Start_MTU_Probe() {
  if (MTUProbeRunning) return;
  ProbeSize = CONNECTION_MIN_MTU;
  // A nonzero value also opens the measurement, since echoes are ignored while it is 0.
  LargestEchoed.store(CONNECTION_MIN_MTU);
  MTUProbeRunning = true;
  NextProbeTime = Get_Current_Time() + KWTimeType::From_UInt64(CONNECTION_MTU_PROBE_DELAY_MS);
}

void ConnectionClass::MTU_Probe_Step(const KWTimeType& now) {
  // A set deadline means that the largest probe has already gone out and only echoes are awaited.
  if (!MTUProbeRunning || ProbeSize == 0 || !(MTUProbeDeadline == KW_TIME_ZERO) || now < NextProbeTime) return;
  // Each Service call sends one probe, larger than the last by a fixed step. Reaching the limit
  // caps the size and sets the deadline, which ends the growth.
  ProbeSize += CONNECTION_MTU_PROBE_STEP;
  if (ProbeSize >= CONNECTION_MTU_PROBE_LIMIT) {
    ProbeSize = CONNECTION_MTU_PROBE_LIMIT;
    MTUProbeDeadline = now + KWTimeType::From_UInt64(CONNECTION_MTU_PROBE_DEADLINE_MS);
  }
  Send_MTU_Probe(ProbeSize, ProbeMarker);
}

// Builds a probe whose size in bytes covers the headers and digest too. It serves both for our own
// probes and for echoing the peer's, which go back with the peer's size and marker unchanged.
void ConnectionClass::Send_MTU_Probe(int32_t size, uint32_t marker) {
  PacketClass* packet = New_Packet();
  if (packet == nullptr) return;
  CONNECTION_TEST_PATTERN.Write(*packet);
  packet->Put_Data(CONNECTION_TEST_MTU_PROBE, 8);
  packet->Put_Data(uint32_t(size), 32);
  packet->Put_Data(marker, 32);
  const int32_t digest = Handler->Is_Security_On() ? PACKET_DIGEST_BYTES : 0;
  // For 1000 bytes without a digest and with, say, 100 bits written, the filler is 8000 - 100 -
  // 224 = 7676 bits.
  const int64_t filler = int64_t(size - digest) * 8 - packet->Get_Write_Bit_Position() - PROBE_OVERHEAD_BITS;
  // The size can come from the peer, so one that is too small for the fields or too large for the
  // filler block is dropped without an echo.
  if (filler < 0 || filler > int64_t(CONNECTION_MTU_FILLER_BYTES) * 8) {
    Release(packet);  // a size this side cannot build
    return;
  }
  if (filler > 0) packet->Put_Bit_Buffer(MTU_FILLER, int32_t(filler));
  Handler->Send_Packet(packet, nullptr, nullptr, false);
  Release(packet);
}

void ConnectionClass::Start_Deep_Packet_Test() {
  if (DeepTestRunning) return;
  // Equal counts of sent and echoed make the first step send a packet of size 1 at once.
  DeepTestSent = 0;
  DeepTestEchoed = 0;
  DeepTestSendTime = KW_TIME_ZERO;
  DeepTestRunning = true;
}

// Raises the size by one bit each time the last one has been echoed. If 7 was sent and echoed, 8
// goes out; without an echo of 8 the same size is sent again after the wait.
void ConnectionClass::Deep_Test_Step(const KWTimeType& now) {
  if (!DeepTestRunning) return;
  if (DeepTestSent != DeepTestEchoed && Elapsed_Ms(now, DeepTestSendTime) <= CONNECTION_DEEP_TEST_WAIT_MS) return;
  int32_t size = DeepTestSent;
  if (DeepTestSent == DeepTestEchoed) {
    ++size;
    if (size % 64 == 0 && Get_Debug_Print_Flag()) Debug_Printf("Largest test packet sent size is %d bits\n", size);
  }
  // The result is not needed: a failed send looks like a missing echo and is retried at the same
  // size.
  Send_Deep_Test(size, true);
  DeepTestSent = std::max(DeepTestSent, size);
  DeepTestSendTime = now;
}

// Sends a guaranteed packet filled up to the given size in bits, either asking for an echo or
// answering one. Sizes below the fixed overhead simply get no filler. False means that nothing was
// sent and the packet has been released.
bool ConnectionClass::Send_Deep_Test(int32_t bits, bool echo_request) {
  if (bits < 0) return false;
  PacketClass* packet = New_Packet();
  if (packet == nullptr) return false;
  CONNECTION_TEST_PATTERN.Write(*packet);
  packet->Put_Data(CONNECTION_TEST_DEEP_PACKET, 8);
  packet->Put_Data(echo_request ? 1 : 0, 1);
  packet->Put_Data(uint32_t(bits), 32);
  const int32_t digest = Handler->Is_Security_On() ? PACKET_DIGEST_BYTES : 0;
  const int32_t filler = Filler_Bits(bits, digest, packet->Get_Write_Bit_Position(), CONNECTION_DEEP_FILLER_BYTES);
  if (filler < 0) {
    Release(packet);
    return false;
  }
  if (filler > 0) packet->Put_Bit_Buffer(DEEP_FILLER, filler);
  if (!Send_Guaranteed(packet, nullptr)) {
    Release(packet);
    return false;
  }
  return true;
}

void ConnectionClass::Handle_Deep_Test(PacketClass* packet) {
  uint32_t kind = 0;
  uint32_t echo = 0;
  uint32_t bits = 0;
  if (!Read_Field(*packet, 8, kind) || kind != CONNECTION_TEST_DEEP_PACKET || !Read_Field(*packet, 1, echo) ||
      !Read_Field(*packet, 32, bits)) {
    return;
  }
  // The answer carries no echo request, which keeps the two ends from echoing each other forever.
  if (echo != 0) {
    if (int32_t(bits) >= 0) Send_Deep_Test(int32_t(bits), false);
    return;
  }
  // This echo lets Deep_Test_Step go on to the next size, and a size beyond the final mark ends
  // the test.
  DeepTestEchoed = int32_t(bits);
  if (DeepTestEchoed > CONNECTION_DEEP_TEST_DONE_BITS) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("Deep packet test to %s - %s completed OK\n", RemoteAddress.As_String(), PeerName.c_str());
    }
    DeepTestRunning = false;
  }
}

// Handles loss and MTU probes on the receiving thread. Each field is checked for length before it
// is read, so a short packet is given up at the first one missing; the caller releases it in every
// case.
void ConnectionClass::Handle_Test_Packet(PacketClass* packet) {
  uint32_t kind = 0;
  if (!Read_Field(*packet, 8, kind)) return;
  if (kind == CONNECTION_TEST_LOSS_PROBE) {
    uint32_t sent = 0;
    uint32_t peer_lost = 0;
    if (!Read_Field(*packet, 32, sent) || !Read_Field(*packet, 32, peer_lost)) return;
    PeerLostPackets = int32_t(peer_lost);
    BitStreamQuantizerStruct quantizer;
    float percent = 0.0f;
    // When the peer has no figure, the percentage is marked unknown as well and the field in the
    // packet is not read.
    if (int32_t(peer_lost) == CONNECTION_LOSS_UNKNOWN) {
      PeerLossPercent = CONNECTION_LOSS_PERCENT_UNKNOWN;
    } else if (Get_Bit_Stream_Quantizer(CONNECTION_LOSS_QUANTIZER, quantizer) &&
               packet->Get_Readable_Bits_Left() >= quantizer.Bits &&
               packet->Get_Float_Quantized(percent, CONNECTION_LOSS_QUANTIZER)) {
      PeerLossPercent = percent;
    }
    if (sent != 0) {
      const IPAddressClass address = RemoteAddress;
      TrafficMeterEntry entry;
      if (!Handler->Get_Traffic_Meter().Get_Entry(address, entry)) {
        // Nothing counted of what the peer sent: no figure, rather than all of it lost.
        LostPackets = CONNECTION_LOSS_UNKNOWN;
        LossPercent = CONNECTION_LOSS_PERCENT_UNKNOWN;
        return;
      }
      // The peer's sent count less what arrived here: 200 sent and 190 received give 10 lost, or 5
      // percent. The subtraction is done in 64 bits so that it can go negative; -1 to -10 are kept
      // as they are, and anything lower becomes 0.
      int64_t lost = int64_t(sent) - int64_t(entry.PacketsIn);
      if (lost < -10) lost = 0;
      LostPackets = int32_t(lost);
      LossPercent = float(double(lost) / double(sent) * 100.0);
    }
  } else if (kind == CONNECTION_TEST_MTU_PROBE) {
    uint32_t size = 0;
    uint32_t marker = 0;
    if (!Read_Field(*packet, 32, size) || !Read_Field(*packet, 32, marker)) return;
    if (marker == ProbeMarker) {
      // Our own probe, echoed.
      const int32_t echoed = int32_t(std::min<uint32_t>(size, INT32_MAX));
      int32_t seen = LargestEchoed.load();
      // Raises the maximum only while the measurement is open. A failed exchange reloads seen, so
      // a 0 stored meanwhile by Service_Connected ends the loop instead of being overwritten.
      while (seen != 0 && echoed > seen && !LargestEchoed.compare_exchange_weak(seen, echoed)) {
      }
    } else if (size <= uint32_t(INT32_MAX)) {
      Send_MTU_Probe(int32_t(size), marker);
    }
  }
}

// ---------------------------------------------------------------------------------
// Received packets

bool ConnectionClass::Packet_Callback(PacketClass* packet, uintptr_t user) {
  auto* connection = reinterpret_cast<ConnectionClass*>(user);
  // True means that the packet was consumed, and only then does it count as sign of life from the
  // peer.
  if (!connection->Formatted_Packet_Callback(packet)) return false;
  connection->LastPacketTime = Get_Current_Time();
  return true;
}

// Consumes a packet by releasing or queueing it and returning true. When it returns false the
// packet still belongs to the handler and must not have been released. Dummy packets are handled
// before State is looked at, so they work in every state.
bool ConnectionClass::Formatted_Packet_Callback(PacketClass* packet) {
  const IPAddressClass source = packet->Get_Address();
  if (DUMMY_PACKET_PATTERN.Peek_Matches(*packet)) {
    if (Get_Debug_Print_Flag()) Debug_Printf("Received dummy packet from %s\n", source.As_String());
    DUMMY_PACKET_PATTERN.Read_Matches(*packet);
    char name[CONNECTION_NAME_BUFFER];
    if (Read_Text(*packet, name)) {
      if (Get_Debug_Print_Flag()) Debug_Printf("   Dummy packet from %s\n", name);
      bool expected;
      {
        CriticalSectionLockClass lock(Lock);  // the owner may take the peer name meanwhile
        expected = HasPeerName && PeerName == name;
      }
      // A secure peer is never moved by a packet anyone can forge.
      if (expected && Handler != nullptr && !Handler->Has_Security_Context(RemoteAddress)) {
        if (Get_Debug_Print_Flag()) Debug_Printf("Changed target address for %s to %s\n", name, source.As_String());
        RemoteAddress = source;
        Meter_Peer(source);
      }
    }
    Release(packet);
    return true;
  }
  switch (State) {
    case CONNECTION_STATE_LISTENING:
      return Handle_Listening(packet);
    case CONNECTION_STATE_CONNECTING:
      return Handle_Connecting(packet);
    case CONNECTION_STATE_CONNECTED:
      return Handle_Connected(packet);
    // An accepted connection ends up here too: its handshake completes through the sequencer, not
    // through plain packets.
    default:
      return false;
  }
}

bool ConnectionClass::Handle_Listening(PacketClass* packet) {
  if (packet->Get_Type() != PACKET_TYPE_PLAIN) return false;
  const IPAddressClass source = packet->Get_Address();
  // The position is put back if this is no request we act on, so that other callbacks can read the
  // packet from where it stood.
  packet->Push_Read_Position();
  char text[CONNECTION_NAME_BUFFER];
  char name[CONNECTION_NAME_BUFFER];
  if (CONNECTION_CONTROL_PATTERN.Read_Matches(*packet) && Read_Text(*packet, text) &&
      std::strcmp(text, REQUEST_TEXT) == 0 && Read_Text(*packet, name)) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("ConnectionClass::Formatted_Packet_Callback - Received connection request from %s - %s\n",
                   source.As_String(), name);
    }
    uint16_t redirect = 0;
    ConnectionClass* accepted = AcceptCallback != nullptr
                                    ? AcceptCallback(source, name, false, Handler->Get_Port(), &redirect, AcceptUser)
                                    : nullptr;
    if (accepted != nullptr) {
      // Read before the release, after which the packet belongs to the pool again.
      const uint32_t request_bytes = uint32_t(std::max(packet->Get_Size(), 0));
      Release(packet);
      Set_Up_Accepted(accepted, name, Handler, source, false, request_bytes);
      return true;
    }
    // With neither a connection nor a redirect port from the callback, the request stays
    // unconsumed and this listener sends no answer.
    if (redirect != 0) {
      PacketClass* shunt = New_Packet();
      if (shunt != nullptr) {
        // New_Packet fills in the listener's own remote address, so the requester's must be set
        // here.
        shunt->Set_Address(source);
        Write_Control(*shunt, REDIRECT_TEXT);
        shunt->Put_Data(redirect, 16);
        Handler->Send_Packet(shunt, nullptr, nullptr, false);
        Release(shunt);
      }
      Release(packet);
      return true;
    }
  }
  packet->Pop_Read_Position();
  return false;
}

// Deals with redirects alone; the response to a request arrives through the sequencer and is read
// in Service_Connecting.
bool ConnectionClass::Handle_Connecting(PacketClass* packet) {
  // Only the peer we are asking may redirect us.
  if (packet->Get_Type() != PACKET_TYPE_PLAIN || !(packet->Get_Address() == RemoteAddress)) return false;
  packet->Push_Read_Position();
  char text[CONNECTION_NAME_BUFFER];
  uint32_t port = 0;
  if (!CONNECTION_CONTROL_PATTERN.Read_Matches(*packet) || !Read_Text(*packet, text) ||
      std::strcmp(text, REDIRECT_TEXT) != 0 || !Read_Field(*packet, 16, port)) {
    packet->Pop_Read_Position();
    return false;
  }
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("Connection attempt to %s is being redireced to port %d\n", RemoteAddress.As_String(), int(port));
  }
  // The context is copied, then dropped under the old address, and set again below under the new
  // one. The drop uses RemoteAddress, so it must come before that changes.
  std::unique_ptr<ConnectionSecurityContext> moved = Handler->Copy_Security_Context(RemoteAddress);
  if (moved != nullptr) Drop_Peer_Security();
  // Only the port is replaced; the peer keeps its IP address.
  const IPAddressClass redirected(RemoteAddress.Load().Get_Address(), uint16_t(port));
  RemoteAddress = redirected;
  Meter_Peer(redirected);
  Release(packet);
  CriticalSectionLockClass lock(Lock);  // the owner replaces the sequencer and takes the context under it
  if (Sequencer != nullptr) Sequencer->Set_Remote_Address(redirected);
  if (moved != nullptr) {
    Readdress(*moved, redirected);
    Handler->Set_Security_Context(std::move(moved));
  } else if (PendingContext != nullptr) {
    Readdress(*PendingContext, redirected);
  }
  return true;
}

bool ConnectionClass::Handle_Connected(PacketClass* packet) {
  // Packets from other addresses are left for other connections on the same handler.
  if (!(packet->Get_Address() == RemoteAddress)) return false;
  packet->Push_Read_Position();
  char text[CONNECTION_NAME_BUFFER];
  // A sign-off is recognized whatever the packet type, while test packets and queued data must be
  // plain.
  if (CONNECTION_CONTROL_PATTERN.Read_Matches(*packet) && Read_Text(*packet, text) &&
      std::strcmp(text, SIGN_OFF_TEXT) == 0) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf(
          "ConnectionClass::Formatted_Packet_Callback -- Connection to %s:%s has been dropped at their "
          "request\n",
          RemoteAddress.As_String(), PeerName.c_str());
    }
    State = CONNECTION_STATE_CLOSED;
    Release(packet);
    Drop_Peer_Security();
    return true;
  }
  packet->Pop_Read_Position();
  if (packet->Get_Type() != PACKET_TYPE_PLAIN) return false;
  if (CONNECTION_TEST_PATTERN.Read_Matches(*packet)) {
    Handle_Test_Packet(packet);
    Release(packet);
    return true;
  }
  // The failed pattern check may have moved the read position, so it is set back to just after the
  // header for whoever takes the packet from the queue.
  packet->Set_Read_Bit_Position(packet->Get_Header_Bits());
  CriticalSectionLockClass lock(Lock);
  // At a full queue the newest packet is dropped and the older ones stay. It still counts as
  // consumed, hence the true.
  if (Queue.size() > CONNECTION_QUEUE_LIMIT) {
    Release(packet);
    Count_Plain_Drop();
    return true;
  }
  Queue.emplace_back(packet);
  return true;
}

namespace {

// Plain packets dropped at a full queue, process-wide: in all, and within a window that
// restarts 500 ms after its first drop.
std::atomic<uint64_t> Plain_Drops{0};
// Guards the start and count of the window, which must change together.
std::mutex Drop_Window_Lock;
KWTimeType Drop_Window_Start;
uint32_t Drop_Window_Count = 0;

}  // namespace

void ConnectionClass::Count_Plain_Drop() {
  const uint64_t total = Plain_Drops.fetch_add(1) + 1;
  const KWTimeType now = Get_Current_Time();
  uint32_t recent = 0;
  {
    std::lock_guard<std::mutex> lock(Drop_Window_Lock);
    // The window starts at its first drop and does not slide. With 500 ms, drops at 0, 200 and 600
    // ms count as 1, 2 and 1.
    if (Drop_Window_Count == 0 || Elapsed_Ms(now, Drop_Window_Start) > CONNECTION_DROP_WINDOW_MS) {
      Drop_Window_Start = now;
      Drop_Window_Count = 0;
    }
    recent = ++Drop_Window_Count;
  }
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("ConnectionClass -- Queue full for %s - %s: packet dropped (%llu dropped, %u within %llu ms)\n",
                 RemoteAddress.As_String(), PeerName.c_str(), (unsigned long long)total, recent,
                 (unsigned long long)CONNECTION_DROP_WINDOW_MS);
  }
}

uint64_t ConnectionClass::Get_Plain_Drop_Count() { return Plain_Drops.load(); }

void ConnectionClass::Reset_Plain_Drop_Window_For_Testing() {
  std::lock_guard<std::mutex> lock(Drop_Window_Lock);
  Drop_Window_Start = KWTimeType();
  Drop_Window_Count = 0;
}

uint32_t ConnectionClass::Get_Recent_Plain_Drops() {
  std::lock_guard<std::mutex> lock(Drop_Window_Lock);
  // An expired window reads as 0 but is not reset here; the next drop does that.
  if (Drop_Window_Count == 0 || Elapsed_Ms(Get_Current_Time(), Drop_Window_Start) > CONNECTION_DROP_WINDOW_MS) return 0;
  return Drop_Window_Count;
}

// Receives the sequencer's events. A timeout or an unreachable port ends the connection and drops
// the peer's security context, while other events are ignored.
void ConnectionClass::Error_Handler_Callback(int32_t event, uintptr_t user) {
  auto* connection = reinterpret_cast<ConnectionClass*>(user);
  if (event == SEQUENCER_EVENT_TIMED_OUT) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("ConnectionClass::Error_Handler_Callback -- Connection to %s:%s has timed out!\n",
                   connection->RemoteAddress.As_String(), connection->PeerName.c_str());
    }
    connection->State = CONNECTION_STATE_CLOSED;
  } else if (event == SEQUENCER_EVENT_PORT_UNREACHABLE) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("ConnectionClass::Error_Handler_Callback -- Connection to %s:%s has become unreachable!\n",
                   connection->RemoteAddress.As_String(), connection->PeerName.c_str());
    }
    connection->State = CONNECTION_STATE_UNREACHABLE;
  } else {
    return;
  }
  connection->Drop_Peer_Security();
}

// ---------------------------------------------------------------------------------
// Traffic

bool ConnectionClass::Send_Packet(PacketClass* packet) {
  if (packet == nullptr) return false;
  bool sent = false;
  if (Is_Connected() && Handler != nullptr) {
    packet->Set_Address(RemoteAddress);
    packet->Set_Type(PACKET_TYPE_PLAIN);
    if (Handler->Is_Disconnected()) {
      On_Send_Failure();
    } else {
      sent = Handler->Send_Packet(packet, nullptr, nullptr, false);
    }
  }
  // The packet is used up whatever the outcome, so the caller must not release it, unlike with
  // Send_Guaranteed.
  Release(packet);
  return sent;
}

// On true the packet has passed to the sequencer; on false it still belongs to the caller, who has
// to release it.
bool ConnectionClass::Send_Guaranteed(PacketClass* packet, bool* would_block) {
  if (would_block != nullptr) *would_block = false;
  if (!Is_Connected() || Sequencer == nullptr) return false;
  if (Sequencer->Send_Guaranteed(packet, would_block)) return true;
  On_Send_Failure();
  return false;
}

PacketClass* ConnectionClass::Take_Queued(const BitPatternClass* pattern, bool remove) {
  if (!Is_Connected()) return nullptr;
  CriticalSectionLockClass lock(Lock);
  // The caller gives a packet back to the handler's pool: one that pool no longer holds
  // (the handler shut down or made a new pool) is dropped here, its last reference the
  // queue's, never handed out.
  PacketPoolClass* pool = Handler != nullptr ? Handler->Get_Pool() : nullptr;
  while (!Queue.empty() && (pool == nullptr || !pool->Holds(Queue.front().Get()))) Queue.pop_front();
  if (Queue.empty()) return nullptr;
  PacketClass* packet = Queue.front().Get();
  // Only the front packet is tested, so one that does not match holds back any matching packets
  // behind it and keeps the order of arrival.
  if (pattern != nullptr && !pattern->Peek_Matches(*packet)) return nullptr;
  if (remove) Queue.pop_front();  // the pool's list still holds the packet
  return packet;
}

PacketClass* ConnectionClass::Take_Sequenced(const BitPatternClass* pattern, bool remove) {
  if (!Is_Connected() || Sequencer == nullptr) return nullptr;
  return Sequencer->Take_Packet(pattern, remove);
}

PacketClass* ConnectionClass::Get_Queued_Packet(const BitPatternClass* pattern) { return Take_Queued(pattern, true); }
PacketClass* ConnectionClass::Peek_Queued_Packet(const BitPatternClass* pattern) { return Take_Queued(pattern, false); }
PacketClass* ConnectionClass::Get_Packet(const BitPatternClass* pattern) { return Take_Sequenced(pattern, true); }
PacketClass* ConnectionClass::Peek_Packet(const BitPatternClass* pattern) { return Take_Sequenced(pattern, false); }

size_t ConnectionClass::Get_Queued_Count() {
  CriticalSectionLockClass lock(Lock);
  // May include packets that the pool no longer holds, since Take_Queued removes those only when
  // it meets them at the front.
  return Queue.size();
}

uint32_t ConnectionClass::Get_RTT() const { return Sequencer != nullptr ? Sequencer->Get_RTT() : 0; }

bool ConnectionClass::Is_Timed_Out() const {
  if (State == CONNECTION_STATE_CLOSED) return true;
  if (Sequencer == nullptr) return false;
  const uint64_t timeout = Sequencer->Get_Timeout().Get_UInt64();
  const uint64_t since = Sequencer->Get_Time_Since_Last_Receive().Get_UInt64();
  // A timeout of 0 turns the check off, and a gap of 0x7FFFFFFF or more is not taken as a timeout.
  return timeout != 0 && since > timeout && since < 0x7FFFFFFFu;
}

int32_t ConnectionClass::Get_Unacknowledged_Count() const {
  return Sequencer != nullptr ? Sequencer->Get_Send_List_Count() : 0;
}
int32_t ConnectionClass::Get_Resent_Count() const { return Sequencer != nullptr ? Sequencer->Get_Resent_Count() : 0; }
int32_t ConnectionClass::Get_Total_Resends() const { return Sequencer != nullptr ? Sequencer->Get_Total_Resends() : 0; }

KWTimeType ConnectionClass::Get_Last_Receive_Time() const {
  const KWTimeType sequenced = Sequencer != nullptr ? Sequencer->Get_Last_Receive_Time() : KW_TIME_ZERO;
  // Plain and guaranteed traffic are timed separately, so the later of the two is the answer.
  const KWTimeType plain = LastPacketTime.Load();
  return plain < sequenced ? sequenced : plain;
}

int32_t ConnectionClass::Get_MTU() const {
  const int32_t own = MTU.load();
  // Zero means that no measurement has finished yet, and the handler's value stands in for it.
  if (own != 0) return own;
  return Handler != nullptr ? Handler->Get_MTU() : CONNECTION_MIN_MTU;
}

int32_t ConnectionClass::Get_Max_Packet_Size() const {
  if (Handler == nullptr) return 0;
  const int32_t own = MTU.load();
  const int32_t mtu = own != 0 ? own : Handler->Get_MTU();
  // The 28 bytes are the IP and UDP headers: an MTU of 1400 without security leaves 1372 for the
  // packet.
  return mtu - (Handler->Is_Security_On() ? PACKET_DIGEST_BYTES : 0) - 28;
}

void ConnectionClass::Enable_Compression(bool on) {
  // Applies to the present sequencer only; Make_Sequencer does not carry the setting over to a new
  // one.
  if (Sequencer != nullptr) Sequencer->Enable_Compression(on);
}

void ConnectionClass::Require_Security() {
  if (Handler != nullptr) Handler->Require_Security(RemoteAddress);
}

void ConnectionClass::Send_Sign_Off() {
  if (!Is_Connected()) return;
  PacketClass* packet = New_Packet();
  if (packet == nullptr) return;
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("ConnectionClass::Send_Sign_Off -- Sending signoff packet to %s:%s\n", RemoteAddress.As_String(),
                 PeerName.c_str());
  }
  Write_Control(*packet, SIGN_OFF_TEXT);
  // Sent once and without guarantee, and State stays connected on this side. A peer that misses it
  // has to rely on its own timeout.
  Handler->Send_Packet(packet, nullptr, nullptr, false);
  Release(packet);
}

// ---------------------------------------------------------------------------------
// Security

std::unique_ptr<ConnectionSecurityContext> ConnectionClass::Create_Security_Context(const char* key_text,
                                                                                    int32_t length) {
  // Missing text, a length below 1 or text that the record builder refuses gives null, which
  // Set_Security_Key reports as false.
  if (key_text == nullptr || length <= 0) return nullptr;
  PacketSecurityRecord record;
  if (!Build_Packet_Security_Record(record, key_text, size_t(length))) return nullptr;
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("ConnectionClass::Create_Security_Context -- StrLen: %d, KeySize: %d\n", int(length), int(length / 2));
  }
  return std::make_unique<ConnectionSecurityContext>(RemoteAddress, std::move(record));
}

void ConnectionClass::Apply_Security_Context(std::unique_ptr<ConnectionSecurityContext> context) {
  if (context == nullptr) return;
  // Before the connection is up the context is only parked, replacing one parked earlier, and
  // Hand_Over_Pending_Context installs it later. The lock is needed because a redirect may
  // readdress it meanwhile.
  if (!Is_Connected()) {
    CriticalSectionLockClass lock(Lock);
    PendingContext = std::move(context);
    return;
  }
  if (Handler == nullptr) return;
  const IPAddressClass address = RemoteAddress;
  Readdress(*context, address);
  Trace_Context_Added("ConnectionClass::Apply_Security_Context", address, context->Record.CRCSeed);
  Handler->Set_Security_Context(std::move(context));
}

bool ConnectionClass::Set_Security_Key(const char* key_text, int32_t length) {
  std::unique_ptr<ConnectionSecurityContext> context = Create_Security_Context(key_text, length);
  if (context == nullptr) return false;
  Apply_Security_Context(std::move(context));
  // True says that the key was usable; the context may still be waiting for the connection to come
  // up.
  return true;
}
