#include "KWNet/PacketHandler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "KWCore/Assert.h"
#include "platform/Messages.h"
#include "platform/Threads.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

std::atomic<int32_t> Winsock_Count{0};
std::atomic<bool> Per_Address_Tracing{false};
std::atomic<bool> Trace_All_Packets{false};

// Datagrams a threaded pass takes before it looks at the other handles again.
constexpr int32_t THREADED_RECEIVE_LIMIT = 256;
constexpr int32_t ERROR_QUEUE_BATCH = 64;
constexpr uint32_t CLOSED_SOCKET_PAUSE_MS = 5;
constexpr uint32_t SEND_BATCH_MAX = 64;

// One datagram of a recvmmsg or sendmmsg batch: `vector` holds its bytes, `address` its
// source or destination.
void Fill_Message(mmsghdr& message, iovec& vector, sockaddr_in& address, void* data, size_t length) {
  vector = {data, length};
  message = {};
  message.msg_hdr.msg_name = &address;
  message.msg_hdr.msg_namelen = sizeof address;
  message.msg_hdr.msg_iov = &vector;
  message.msg_hdr.msg_iovlen = 1;
}

// The segment size of a received run of datagrams the kernel joined (UDP_GRO), or 0.
int32_t Joined_Segment_Size(const msghdr& header) {
  if (header.msg_controllen == 0) return 0;
  for (const cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(control))) {
    if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO) continue;
    if (control->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(control), sizeof size);
      return size > 0 ? size : 0;
    }
    if (control->cmsg_len >= CMSG_LEN(sizeof(uint16_t))) {
      uint16_t size = 0;
      std::memcpy(&size, CMSG_DATA(control), sizeof size);
      return size;
    }
  }
  return 0;
}

struct HeldDatagram {
  size_t Offset;
  int32_t Length;
  IPAddressClass Address;
};

// Held datagrams that leave in one message: [First, First + Count), cut by the kernel
// into datagrams of Segment bytes when Count > 1.
struct HeldRun {
  size_t First;
  uint32_t Count;
  int32_t Segment;
};

// This thread's held sends: the handler they go through, the open scopes and the data.
struct HeldSends {
  const PacketHandlerClass* Handler = nullptr;
  int32_t Depth = 0;
  std::vector<uint8_t> Bytes;
  std::vector<HeldDatagram> Datagrams;
  std::vector<HeldRun> Runs;  // Send_Held's scratch
};
thread_local HeldSends Held;

// This thread's held unreachable-port reports: the handler, the open holds, the addresses.
struct HeldReports {
  const PacketHandlerClass* Handler = nullptr;
  int32_t Depth = 0;
  std::vector<IPAddressClass> Refused;
};
thread_local HeldReports Held_Reports;

std::atomic<UnreachableReportHook> Unreachable_Report_Hook{nullptr};

// INADDR_ANY, or the address the setting names.
uint32_t Any_Address() {
  const char* setting = std::getenv(PACKET_HANDLER_BIND_ADDRESS_SETTING);
  if (setting == nullptr || *setting == '\0') return INADDR_ANY;
  in_addr parsed{};
  return inet_pton(AF_INET, setting, &parsed) == 1 ? ntohl(parsed.s_addr) : INADDR_ANY;
}

void Set_Option(int socket, int level, int name, int value, const char* trace) {
  if (setsockopt(socket, level, name, &value, sizeof value) != 0 && Get_Debug_Print_Flag()) {
    const int32_t code = Errno_To_WSA_Error(errno);
    Debug_Printf("PacketHandlerClass::Init - %s failed with error code %d - %s\n", trace, code,
                 Get_WSA_Error_Text(code));
  }
}

void Trace_Buffer_Size(int socket, int name, const char* format) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(socket, SOL_SOCKET, name, &value, &length) == 0 && Get_Debug_Print_Flag()) {
    Debug_Printf(format, value);
  }
}

}  // namespace

uint32_t Handler_Bind_Address(bool bind_local) {
  if (bind_local) {
    const uint32_t local = IPAddressClass::Get_Private_Local_Address();
    if (local != 0) return local;
  }
  return Any_Address();
}

bool Start_Winsock() {
  Winsock_Count.fetch_add(1);
  return true;
}

void Stop_Winsock() {
  int32_t count = Winsock_Count.load();
  while (count > 0 && !Winsock_Count.compare_exchange_weak(count, count - 1)) {
  }
}

int32_t Get_Winsock_Count() { return Winsock_Count.load(); }

void Set_Per_Address_Tracing(bool on) { Per_Address_Tracing.store(on); }
void Set_Trace_All_Packets(bool on) { Trace_All_Packets.store(on); }

// 16 KB on the original platform; glibc's formatted output alone needs more than that.
constexpr uint32_t PACKET_HANDLER_STACK_SIZE = 256 * 1024;

PacketHandlerClass::PacketHandlerClass(const char* name)
    : ThreadClass(name, 0, 0, PACKET_HANDLER_STACK_SIZE), SendFunction(Send_Datagram) {}

PacketHandlerClass::~PacketHandlerClass() {
  // The walk that called in, and the receive path around it, still use the handler.
  KW_FATAL_ASSERT_TEXT(!Is_Receiving_Side(), PACKET_HANDLER_DESTROYED_ON_RECEIVING_SIDE);
  Shutdown();
  if (WakeEvent != nullptr) Close_Event(&WakeEvent);
}

class PacketHandlerClass::CallbackScope {
 public:
  explicit CallbackScope(PacketHandlerClass& handler)
      : Handler(handler), Outer(handler.CallbackThread.exchange(Get_Current_Thread_Id())) {}
  ~CallbackScope() { Handler.CallbackThread.store(Outer); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  PacketHandlerClass& Handler;
  uint32_t Outer;  // a callback's own walk of the lists nests
};

bool PacketHandlerClass::Is_Receiving_Side() const {
  const uint32_t self = Get_Current_Thread_Id();
  return (Is_Thread_Running() && Get_Thread_Id() == self) || CallbackThread.load() == self;
}

bool PacketHandlerClass::Refuse_On_Receiving_Side(const char* call) const {
  if (!Is_Receiving_Side()) return false;
  // It would free or replace the pool, socket and thread that the running batch uses.
  KW_ASSERT_EX(false, PACKET_HANDLER_RECEIVING_SIDE_REFUSAL, GLOBAL_FACILITY, call, false);
  return true;
}

void PacketHandlerClass::Thread_Function() {
  Register_Thread_Name(Get_Current_Thread_Id(), Is_Stream() ? "TCPPacketHandler Thread" : "PacketHandler Thread");
  // A Shutdown from a callback ends the loop: nothing of the handler is used after.
  while (Is_Running() && !ShutdownAsked.load(std::memory_order_acquire)) Service();
}

// ---------------------------------------------------------------------------------
// Start and end

bool PacketHandlerClass::Init(uint16_t port, bool bind_local, bool threaded, PacketPoolClass* pool) {
  PacketHandlerParams params;
  params.Pool = pool;
  params.Reserved1 = 0;
  params.ReceiveBuffer = 32768;
  params.SendBuffer = 8192;
  params.Port = port;
  params.BindLocal = bind_local ? 1 : 0;
  params.Threaded = threaded ? 1 : 0;
  return Init(params);
}

bool PacketHandlerClass::Init(const PacketHandlerParams& params) {
  if (Refuse_On_Receiving_Side("PacketHandlerClass::Init")) return false;
  Set_Up(params, false);
  {
    CriticalSectionLockClass lock(MapLock);
    SecurityContexts.clear();
  }
  const uint16_t port = params.Port != 0 ? params.Port : PACKET_HANDLER_DEFAULT_PORT;
  if (!Open_Socket_With(port, [this](const PacketHandlerParams& block, uint16_t& bound) {
        return Open_Socket(block, bound);
      })) {
    return false;
  }
  if (WakeEvent == nullptr) WakeEvent = Create_Event(false);
  if (params.LocalIPC) {
    CriticalSectionLockClass lock(SocketLock);
    LocalIPC = std::make_unique<LocalHostIPC>();
    LocalIPC->Open_Port(port);
  }
  if (Threaded && Start() == 0) {
    // Nothing would ever read the socket: the handler is taken down and Init fails.
    Shutdown();
    return false;
  }
  return true;
}

void PacketHandlerClass::Set_Up(const PacketHandlerParams& params, bool size_prefix) {
  // A given pool that another handler made is shared, so that packets this handler lends
  // (held by callers, queued on connections and write queues) come back to a living pool
  // whichever handler shuts down first. Taken before the Shutdown below, which may drop
  // this handler's earlier share of the same pool.
  std::shared_ptr<PacketPoolClass> share = params.Pool != nullptr ? params.Pool->weak_from_this().lock() : nullptr;
  if (Socket >= 0 || Params != nullptr) Shutdown();
  Params = std::make_unique<PacketHandlerParams>(params);
  MTU = params.MTU;
  Threaded = params.Threaded != 0;
  SocketLock.Set_Enabled(Threaded);
  if (params.Pool != nullptr) {
    PoolShare = std::move(share);
    Pool = params.Pool;
    OwnsPool = false;
  } else {
    PoolShare = std::make_shared<PacketPoolClass>();
    Pool = PoolShare.get();
    OwnsPool = true;
    Pool->Allocate_Packet_Buffers(params.PacketCount, params.PacketSize, size_prefix,
                                  params.Secure ? PACKET_DIGEST_BYTES : 0);
  }
}

bool PacketHandlerClass::Open_Socket_With(uint16_t port, const SocketOpener& open) {
  CriticalSectionLockClass lock(SocketLock);
  if (!WinsockStarted) WinsockStarted = Start_Winsock();
  // wait: none, the caller's socket opener (non-blocking sockets)
  const int fd = open(*Params, port);
  if (fd < 0) {
    if (WinsockStarted) Stop_Winsock();
    WinsockStarted = false;
    // Only a pool this Init made has lent nothing yet. A pool it was given (one the
    // handler served with before a Change_Port, or named afresh) stays with the handler:
    // packets lent from it are held by callers and come back to it.
    if (OwnsPool) Release_Pool();
    Params.reset();
    return false;
  }
  Socket = fd;
  Port = port;
  return true;
}

int PacketHandlerClass::Open_Socket(const PacketHandlerParams& params, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Without it Linux reports no ICMP error on an unconnected socket.
  Set_Option(fd, IPPROTO_IP, IP_RECVERR, 1, "IP_RECVERR");
  Set_Option(fd, SOL_SOCKET, SO_REUSEADDR, params.ReuseAddress, "SO_REUSEADDR");
  sockaddr_in bound{};
  IPAddressClass(Handler_Bind_Address(params.BindLocal != 0), port).To_Sockaddr(bound);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    const int32_t code = Errno_To_WSA_Error(errno);
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("PacketHandlerClass::Init - bind failed with error code %d - %s\n", code,
                   Get_WSA_Error_Text(code));
    }
    close(fd);
    return -1;
  }
  Set_Option(fd, SOL_SOCKET, SO_RCVBUF, params.ReceiveBuffer, "SO_RCVBUF");
  Set_Option(fd, SOL_SOCKET, SO_SNDBUF, params.SendBuffer, "SO_SNDBUF");
  Trace_Buffer_Size(fd, SO_RCVBUF, "SO_RCVBUF set to %d bytes\n");
  Trace_Buffer_Size(fd, SO_SNDBUF, "SO_SNDBUF set to %d bytes\n");
  Set_Option(fd, SOL_SOCKET, SO_BROADCAST, 1, "SO_BROADCAST");
  // Runs of datagrams the kernel can keep joined arrive in one read (Process_Joined_Run).
  const int join = 1;
  JoinedReceives = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &join, sizeof join) == 0;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  SocketHandle = copy >= 0 ? Create_FD_Handle(copy) : nullptr;
  return fd;
}

void PacketHandlerClass::Close_Socket() {
  CriticalSectionLockClass lock(SocketLock);
  const int fd = Socket.exchange(-1);
  if (fd >= 0) close(fd);
}

int PacketHandlerClass::Replace_Socket(int fd, const std::function<void()>& also) {
  CriticalSectionLockClass lock(SocketLock);
  const int old = Socket.exchange(fd);
  if (also) also();
  return old;
}

void PacketHandlerClass::Release_Pool() {
  PoolShare.reset();
  Pool = nullptr;
  OwnsPool = false;
}

void PacketHandlerClass::Shutdown() {
  if (Is_Receiving_Side()) {
    // From a callback (or the receiving thread), whose batch still hands packets back to
    // the pool and which cannot wait for itself: the socket closes now, the thread ends
    // after the batch, and the next Shutdown, Init or the destructor frees the rest.
    Close_Socket();
    Ask_Thread_End();
    return;
  }
  Close_Socket();
  if (WakeEvent != nullptr) Set_Event(&WakeEvent);
  // The thread uses the socket, the pool and the same-machine channel freed below: it
  // has ended first. Woken, its receive wait ends, and its other waits are bounded.
  // wait: own thread
  Stop_And_Join(PACKET_HANDLER_STOP_SECONDS);
  ShutdownAsked.store(false, std::memory_order_release);
  if (WakeEvent != nullptr) Reset_Event(&WakeEvent);
  {
    CriticalSectionLockClass lock(SocketLock);
    LocalIPC.reset();
    if (SocketHandle != nullptr) Close_Handle(SocketHandle);
    SocketHandle = nullptr;
  }
  Release_Pool();
  if (WinsockStarted) Stop_Winsock();
  WinsockStarted = false;
  Params.reset();
  CriticalSectionLockClass lock(MapLock);
  SecurityContexts.clear();
  SecurityOn = false;
}

bool PacketHandlerClass::Change_Port(uint16_t port) {
  if (Socket >= 0 && port == Port) return true;
  if (Refuse_On_Receiving_Side("PacketHandlerClass::Change_Port")) return false;
  const bool threaded = Threaded;
  // The pool stays, whether the new port opens or not: packets it lent (held by the
  // owner, queued on connections) come back to it. The share keeps an own pool alive
  // through the Shutdown; Init takes a share of its own.
  const std::shared_ptr<PacketPoolClass> keep = PoolShare;
  PacketPoolClass* const pool = Pool;
  const bool owned = OwnsPool;
  Shutdown();
  const bool opened = Init(port, false, threaded, pool);
  if (pool != nullptr && Pool == pool) OwnsPool = owned;
  return opened;
}

void PacketHandlerClass::Update() {
  if (!Threaded) Service();
  Pass_Time();
}

void PacketHandlerClass::Pass_Time() {
  const KWTimeType now = Get_Current_Time();
  Meter.Update(now);
  if (Limiter != nullptr) Limiter->Drain(now);
}

// ---------------------------------------------------------------------------------
// Receiving

void PacketHandlerClass::Service() {
  if (Socket < 0) {
    if (Threaded) Thread_Sleep(CLOSED_SOCKET_PAUSE_MS);
    return;
  }
  if (!Threaded) {
    // Pumped by the owner: take what is there, at most 1000 datagrams, never waiting.
    int32_t left = PACKET_HANDLER_UNTHREADED_ROUNDS;
    while (left > 0 && Socket >= 0) {
      const int32_t taken = Receive_From_Socket(left, false);
      bool any = taken != 0;
      if (LocalIPC != nullptr && LocalIPC->Get_Event().Is_Set()) {
        Receive_From_Local_Channel();
        any = true;
      }
      if (!any) return;
      left -= std::max(taken, 1);
    }
    return;
  }
  KWHandle handles[3] = {SocketHandle, WakeEvent, nullptr};
  uint8_t count = 2;
  if (LocalIPC != nullptr) handles[count++] = LocalIPC->Get_Event().Get_Wait_Handle();
  // wait: row PacketHandlerClass::Service
  const uint32_t result = Wait_For_Handles(count, handles, false, INFINITE);
  if (result >= WAIT_OBJECT_0 + count) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("PacketHandlerClass::Service - WSAWaitForMultipleEvents failed with error code %d - %s\n.\n",
                   WSA_SYSCALLFAILURE, Get_WSA_Error_Text(WSA_SYSCALLFAILURE));
    }
    Thread_Sleep(CLOSED_SOCKET_PAUSE_MS);
    return;
  }
  if (result == WAIT_OBJECT_0 + 1) return;  // woken: shut down or port change
  if (result == WAIT_OBJECT_0) Receive_From_Socket(THREADED_RECEIVE_LIMIT, true);
  if (LocalIPC != nullptr && LocalIPC->Get_Event().Is_Set()) Receive_From_Local_Channel();
}

// One recvmmsg batch: the pool packets the datagrams are read into (Packets[0 .. Held)
// are ours, taken from the pool for this receive) and the messages that point at them.
struct PacketHandlerClass::ReceiveBatchStruct {
  PacketClass* Packets[RECEIVE_BATCH_MAX];
  mmsghdr Messages[RECEIVE_BATCH_MAX];
  iovec Vectors[RECEIVE_BATCH_MAX][2];
  sockaddr_in Sources[RECEIVE_BATCH_MAX];
  alignas(cmsghdr) uint8_t Controls[RECEIVE_BATCH_MAX][RECEIVE_CONTROL_BYTES];
  int32_t Held = 0;
};

int32_t PacketHandlerClass::Receive_From_Socket(int32_t limit, bool drain_when_empty) {
  // A joined run continues past its first packet's buffer into the message's spill area.
  if (JoinedReceives && Spill == nullptr) Spill.reset(new uint8_t[size_t(RECEIVE_BATCH_MAX) * RECEIVE_SPILL_BYTES]);
  ReceiveBatchStruct batch;
  int32_t taken = 0;
  bool first = true;
  while (taken < limit) {
    const int32_t count = std::min(ReceiveBatch, limit - taken);
    Fill_Receive_Batch(batch, count);
    int received = -1;
    int error = 0;
    if (!Read_Receive_Batch(batch, count, received, error)) break;  // the socket was closed
    if (received < 0) {
      if (!Report_Receive_Error(error, first && drain_when_empty)) break;  // nothing more there
      ++taken;  // the error took a round
      first = false;
      continue;
    }
    first = false;
    taken += received + Hand_On_Batch(batch, received);
    Keep_Unused_Packets(batch);
    Fit_Receive_Batch(received, count);
    if (received < count) break;  // the queue is empty
  }
  Pool->Release_Packets(batch.Packets, batch.Held);
  return taken;
}

void PacketHandlerClass::Fill_Receive_Batch(ReceiveBatchStruct& batch, int32_t count) {
  if (batch.Held < count) {
    Pool->Get_Packets(batch.Packets + batch.Held, count - batch.Held);
    batch.Held = count;
  }
  for (int32_t i = 0; i < count; ++i) {
    mmsghdr& message = batch.Messages[i];
    Fill_Message(message, batch.Vectors[i][0], batch.Sources[i], batch.Packets[i]->Get_Buffer_Ptr(),
                 size_t(batch.Packets[i]->Get_Buffer_Size()));
    if (Spill != nullptr) {
      batch.Vectors[i][1] = {Spill.get() + size_t(i) * RECEIVE_SPILL_BYTES, RECEIVE_SPILL_BYTES};
      message.msg_hdr.msg_iovlen = 2;
      message.msg_hdr.msg_control = batch.Controls[i];
      message.msg_hdr.msg_controllen = sizeof batch.Controls[i];
    }
  }
}

bool PacketHandlerClass::Read_Receive_Batch(ReceiveBatchStruct& batch, int32_t count, int& received, int& error) {
  CriticalSectionLockClass lock(SocketLock);
  if (Socket < 0) return false;
  // MSG_TRUNC: a datagram longer than its packet reports its true length.
  received = recvmmsg(Socket, batch.Messages, unsigned(count), MSG_TRUNC | MSG_DONTWAIT, nullptr);
  error = errno;
  return true;
}

bool PacketHandlerClass::Report_Receive_Error(int error, bool drain_when_empty) {
  const int32_t code = Errno_To_WSA_Error(error);
  if (code != WSA_EWOULDBLOCK && code != WSA_ECONNRESET && Get_Debug_Print_Flag()) {
    Debug_Printf("PacketHandlerClass::Service - WSARecvFrom failed with error code %d - %s\n.\n", code,
                 Get_WSA_Error_Text(code));
  }
  // An ICMP error, or a readable error queue behind an empty receive queue.
  if (code != WSA_EWOULDBLOCK || drain_when_empty) Drain_Error_Queue();
  return code != WSA_EWOULDBLOCK;
}

int32_t PacketHandlerClass::Hand_On_Batch(ReceiveBatchStruct& batch, int32_t received) {
  int32_t more = 0;  // datagrams of joined runs beyond one per message
  SendBatchScope hold(this);
  for (int32_t i = 0; i < received; ++i) {
    const msghdr& header = batch.Messages[i].msg_hdr;
    const uint32_t length = batch.Messages[i].msg_len;
    const int32_t segment = Joined_Segment_Size(header);
    // Cut, or its segment size lost with cut control data: not what was sent.
    if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;
    const IPAddressClass source = IPAddressClass::From_Sockaddr(batch.Sources[i]);
    if (segment > 0 && uint32_t(segment) < length) {
      more += Process_Joined_Run(batch.Packets[i], batch.Vectors[i], source, segment, length) - 1;
      batch.Packets[i] = nullptr;  // handed on or given back
      continue;
    }
    // Longer than its packet: cut by the buffer, not the datagram that was sent.
    if (length > uint32_t(batch.Packets[i]->Get_Buffer_Size())) continue;
    if (Process_Recv_Packet(batch.Packets[i], source, int32_t(length))) {
      batch.Packets[i] = nullptr;  // consumed: the callback owns it now
    } else {
      batch.Packets[i]->Reset();
    }
  }
  return more;
}

void PacketHandlerClass::Keep_Unused_Packets(ReceiveBatchStruct& batch) {
  // The consumed places close up, keeping the unused packets in front for the next batch.
  int32_t kept = 0;
  for (int32_t i = 0; i < batch.Held; ++i) {
    if (batch.Packets[i] != nullptr) batch.Packets[kept++] = batch.Packets[i];
  }
  batch.Held = kept;
}

void PacketHandlerClass::Fit_Receive_Batch(int32_t received, int32_t count) {
  // Grow while batches come back full, shrink when they do not, so a lone datagram does
  // not take a batch of packets.
  ReceiveBatch = received == count ? std::min(ReceiveBatch * 2, RECEIVE_BATCH_MAX)
                                        : std::max(received + 1, RECEIVE_BATCH_MIN);
}

int32_t PacketHandlerClass::Process_Joined_Run(PacketClass* first, const iovec* parts, const IPAddressClass& source,
                                               int32_t segment, uint32_t length) {
  const int32_t count = int32_t((length + uint32_t(segment) - 1) / uint32_t(segment));
  if (segment > first->Get_Buffer_Size()) {  // each one longer than a packet: cut
    Pool->Release_Packet(first);
    return count;
  }
  // The rest is copied out before the first packet is handed on (its buffer holds the
  // start of the rest, and its new owner may write to it).
  const size_t rest = length - uint32_t(segment);
  JoinedRest.resize(rest);
  const size_t in_first = std::min(rest, parts[0].iov_len - size_t(segment));
  std::memcpy(JoinedRest.data(), first->Get_Buffer_Ptr() + segment, in_first);
  std::memcpy(JoinedRest.data() + in_first, parts[1].iov_base, rest - in_first);
  if (!Process_Recv_Packet(first, source, segment)) Pool->Release_Packet(first);
  PacketClass* packets[RECEIVE_BATCH_MAX];
  size_t offset = 0;
  while (offset < rest) {
    const int32_t batch = int32_t(std::min<size_t>((rest - offset + size_t(segment) - 1) / size_t(segment),
                                                   RECEIVE_BATCH_MAX));
    Pool->Get_Packets(packets, batch);
    for (int32_t i = 0; i < batch; ++i, offset += size_t(segment)) {
      const int32_t size = int32_t(std::min(rest - offset, size_t(segment)));
      std::memcpy(packets[i]->Get_Buffer_Ptr(), JoinedRest.data() + offset, size_t(size));
      if (!Process_Recv_Packet(packets[i], source, size)) Pool->Release_Packet(packets[i]);
    }
  }
  return count;
}

void PacketHandlerClass::Receive_From_Local_Channel() {
  {
    // Reset before draining: a frame written after the last empty read then sets it again.
    CriticalSectionLockClass lock(SocketLock);
    if (LocalIPC == nullptr) return;
    LocalIPC->Get_Event().Reset();
  }
  for (;;) {
    PacketClass* packet = Pool->Get_Packet();
    IPAddressClass source;
    int32_t received = 0;
    {
      CriticalSectionLockClass lock(SocketLock);
      if (LocalIPC != nullptr) received = LocalIPC->Receive_From(packet->Get_Buffer_Ptr(), packet->Get_Buffer_Size(), source);
    }
    if (received <= 0) {
      Pool->Release_Packet(packet);
      return;
    }
    if (!Process_Recv_Packet(packet, source, received)) {
      if (Get_Debug_Print_Flag()) {
        Debug_Printf("PacketHandlerClass::Service -- Unrecognized %d byte packet received from %s\n", received,
                     source.As_String());
      }
      Pool->Release_Packet(packet);
    }
  }
}

void PacketHandlerClass::Drain_Error_Queue() {
  std::vector<IPAddressClass> refused;
  {
    CriticalSectionLockClass lock(SocketLock);
    for (int32_t i = 0; i < ERROR_QUEUE_BATCH && Socket >= 0; ++i) {
      sockaddr_in target{};
      char control[512];
      uint8_t data[1];
      iovec vector{data, sizeof data};
      msghdr message{};
      message.msg_name = &target;
      message.msg_namelen = sizeof target;
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      if (recvmsg(Socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_RECVERR) continue;
        const auto* extended = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(header));
        // The refused datagram's own destination, whatever the failing call sent to.
        if (extended->ee_errno == ECONNREFUSED && message.msg_namelen >= sizeof target) {
          refused.push_back(IPAddressClass::From_Sockaddr(target));
        }
      }
    }
  }
  for (const IPAddressClass& address : refused) Handle_Unreachable_Port(address);
}

bool PacketHandlerClass::Process_Recv_Packet(PacketClass* packet, const IPAddressClass& source, int32_t length) {
  Meter.Count_Received(source, uint32_t(length));
  packet->Set_Size(length);
  bool decoded;
  if (!SecurityOn) {
    decoded = packet->Decode_Header(false, nullptr);  // no context was ever set
  } else {
    // Decoded under the map lock: the owner's thread may remove the context meanwhile.
    CriticalSectionLockClass lock(MapLock);
    auto found = SecurityContexts.find(source);
    decoded = packet->Decode_Header(false, found != SecurityContexts.end() ? found->second.get() : nullptr);
  }
  CriticalSectionLockClass lock(CallbackLock);
  if (decoded) {
    packet->Set_Address(source);
    LastReceiveTime.Store(Get_Current_Time());
    if (!packet->Is_Accepted()) return false;
    if (!Run_Packet_Callbacks(packet)) return false;
    if (Get_Debug_Print_Flag() && Is_Traced(source)) {
      Debug_Printf("PacketHandlerClass::Process_Recv_Packet -- Well Formed Packet, PacketID: %d, ResendCount: %d, "
                   "Size: %d, CRC: %8.8X, From: %s\n",
                   int(packet->Get_ID()), packet->Get_Resend_Count(), length, packet->Get_CRC(), source.As_String());
    }
    return true;
  }
  if (!Run_Raw_Filters(packet->Get_Buffer_Ptr(), length, source)) return false;
  if (Get_Debug_Print_Flag() && Is_Traced(source)) {
    Debug_Printf("PacketHandlerClass::Process_Recv_Packet -- Received and processed a %d byte raw packet from %s\n",
                 length, source.As_String());
  }
  return true;
}

bool PacketHandlerClass::Run_Packet_Callbacks(PacketClass* packet) {
  CriticalSectionLockClass lock(CallbackLock);
  CallbackScope calling(*this);
  // By index: a callback may add or remove callbacks of this handler.
  for (size_t i = 0; i < PacketCallbacks.size(); ++i) {
    const CallbackEntry<PacketCallback> entry = PacketCallbacks[i];
    if (entry.Function(packet, entry.User)) return true;
  }
  return false;
}

bool PacketHandlerClass::Run_Raw_Filters(const uint8_t* bytes, int32_t length, const IPAddressClass& source) {
  CriticalSectionLockClass lock(CallbackLock);
  CallbackScope calling(*this);
  for (size_t i = 0; i < RawFilters.size(); ++i) {
    const CallbackEntry<RawPacketFilter> entry = RawFilters[i];
    if (entry.Function(bytes, length, source, entry.User)) return true;
  }
  return false;
}

UnreachableReportHook Set_Unreachable_Report_Hook(UnreachableReportHook hook) {
  return Unreachable_Report_Hook.exchange(hook);
}

UnreachableReportHold::UnreachableReportHold(PacketHandlerClass* handler) : Handler(handler), Active(false) {
  if (handler == nullptr || (Held_Reports.Handler != nullptr && Held_Reports.Handler != handler)) return;
  Held_Reports.Handler = handler;
  ++Held_Reports.Depth;
  Active = true;
}

UnreachableReportHold::~UnreachableReportHold() {
  if (!Active || --Held_Reports.Depth > 0) return;
  Held_Reports.Handler = nullptr;
  // Taken out first: a callback's own sends may meet refusals of their own.
  std::vector<IPAddressClass> refused;
  refused.swap(Held_Reports.Refused);
  for (const IPAddressClass& address : refused) Handler->Handle_Unreachable_Port(address);
}

void PacketHandlerClass::Handle_Unreachable_Port(const IPAddressClass& address) {
  if (Held_Reports.Handler == this) {
    // The thread holds a lock the callbacks' objects take: reported when the hold ends.
    Held_Reports.Refused.push_back(address);
    return;
  }
  if (const UnreachableReportHook hook = Unreachable_Report_Hook.load()) hook(this, address);
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("PacketHandlerClass::Handle_Unreachable_Port -- From address = %s\n", address.As_String());
  }
  CriticalSectionLockClass lock(CallbackLock);
  CallbackScope calling(*this);
  for (size_t i = 0; i < UnreachableCallbacks.size(); ++i) {
    const CallbackEntry<UnreachablePortCallback> entry = UnreachableCallbacks[i];
    entry.Function(this, entry.User, address);
  }
}

// ---------------------------------------------------------------------------------
// Sending

bool PacketHandlerClass::Send_Packet(PacketClass* packet, bool* would_block, bool* second_flag, bool insecure) {
  if (would_block != nullptr) *would_block = false;
  if (second_flag != nullptr) *second_flag = false;
  if (packet == nullptr) return true;
  if (Socket < 0) return false;
  if (insecure || !SecurityOn) {
    packet->Encode_Header(nullptr);
  } else {
    // Encoded under the map lock, for the same reason as decoding.
    CriticalSectionLockClass lock(MapLock);
    auto found = SecurityContexts.find(packet->Get_Address());
    packet->Encode_Header(found != SecurityContexts.end() ? found->second.get() : nullptr);
  }
  if (Get_Debug_Print_Flag() && Is_Traced(packet->Get_Address())) {
    Debug_Printf("PacketHandlerClass::Send_Packet -- PacketID: %d, ResendCount: %d, Size: %d, CRC: %8.8X, To: %s\n",
                 int(packet->Get_ID()), packet->Get_Resend_Count(), packet->Get_Send_Size(), packet->Get_CRC(),
                 packet->Get_Address().As_String());
  }
  LastSendTime.Store(Get_Current_Time());
  int32_t error = 0;
  if (Send_Raw_Packet(packet->Get_Buffer_Ptr(), packet->Get_Send_Size(), packet->Get_Address(), &error)) return true;
  if (error == WSA_EWOULDBLOCK) {
    if (would_block != nullptr) *would_block = true;
    WouldBlockCount.fetch_add(1);
  }
  return false;
}

bool PacketHandlerClass::Send_Raw_Packet(const uint8_t* bytes, int32_t length, const IPAddressClass& address,
                                         int32_t* error) {
  if (error != nullptr) *error = 0;
  int32_t code = 0;
  {
    CriticalSectionLockClass lock(SocketLock);
    if (Socket < 0 || bytes == nullptr || length <= 0) return false;
    if (LocalIPC != nullptr && LocalIPC->Is_Local_Peer(address)) {
      if (LocalIPC->Send_To(bytes, length, address) < 0) code = WSA_EWOULDBLOCK;  // the ring is full
    } else if (Held.Handler == this && DefaultSend) {
      Held.Datagrams.push_back({Held.Bytes.size(), length, address});
      Held.Bytes.insert(Held.Bytes.end(), bytes, bytes + length);
      return true;
    } else {
      sockaddr_in destination{};
      address.To_Sockaddr(destination);
      if (SendFunction(Socket, bytes, length, 0, destination) < 0) code = Errno_To_WSA_Error(errno);
    }
  }
  if (code == 0) {
    Meter.Count_Sent(address, uint32_t(length));
    return true;
  }
  if (error != nullptr) *error = code;
  Report_Send_Failure(code);
  return false;
}

SendBatchScope::SendBatchScope(PacketHandlerClass* handler) : Handler(handler), Active(false) {
  if (handler == nullptr || (Held.Handler != nullptr && Held.Handler != handler)) return;
  Held.Handler = handler;
  ++Held.Depth;
  Active = true;
}

bool SendBatchScope::Finish() {
  if (!Active) return true;
  Active = false;
  if (--Held.Depth > 0) return true;
  Held.Handler = nullptr;
  return Handler->Send_Held();
}

namespace {

// Groups held datagrams into runs: one destination, each datagram as long as the run's
// first but the last (not longer), within the offload's limits.
void Find_Runs(const std::vector<HeldDatagram>& held, std::vector<HeldRun>& runs, bool segmented) {
  runs.clear();
  for (size_t first = 0; first < held.size();) {
    const HeldDatagram& head = held[first];
    int32_t total = head.Length;
    size_t end = first + 1;
    while (segmented && end < held.size() && end - first < DATAGRAM_SEGMENTS_MAX) {
      const HeldDatagram& next = held[end];
      if (!(next.Address == head.Address) || next.Length > head.Length ||
          total + next.Length > DATAGRAM_SEGMENTS_MAX_BYTES) {
        break;
      }
      total += next.Length;
      ++end;
      if (next.Length < head.Length) break;  // only the last may be shorter
    }
    runs.push_back({first, uint32_t(end - first), head.Length});
    first = end;
  }
}

// Errors of a segmented message that only say that it cannot be cut here (or not now),
// or that its destination is refused: its datagrams then go one by one, which reports
// their own errors.
bool Is_Segmenting_Refusal(int error) {
  return error == EINVAL || error == EIO || error == EMSGSIZE || error == ENOPROTOOPT || error == EOPNOTSUPP ||
         error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EPERM;
}

std::atomic<bool> Segmented_Sends{true};  // cleared when the kernel lacks the offload

}  // namespace

void PacketHandlerClass::Report_Send_Failure(int32_t code) {
  if (code != WSA_EWOULDBLOCK && Get_Debug_Print_Flag()) {
    Debug_Printf("PacketHandlerClass::Send_Raw_Packet -- sendto failed with error code %d - %s\n", code,
                 Get_WSA_Error_Text(code));
  }
  if (code == WSA_ECONNRESET) Drain_Error_Queue();
  Clear_Socket_Error();
}

namespace {

// One sendmmsg batch: a message per run, pointing into the held bytes.
struct SendBatchStruct {
  mmsghdr Messages[SEND_BATCH_MAX];
  iovec Vectors[SEND_BATCH_MAX];
  sockaddr_in Destinations[SEND_BATCH_MAX];
  alignas(cmsghdr) uint8_t Controls[SEND_BATCH_MAX][DATAGRAM_SEGMENTS_CONTROL_BYTES];
};

// Makes messages of runs[next ..] (at most a batch) and returns their count.
uint32_t Fill_Send_Batch(SendBatchStruct& batch, HeldSends& held, size_t next) {
  const uint32_t count = uint32_t(std::min<size_t>(held.Runs.size() - next, SEND_BATCH_MAX));
  for (uint32_t i = 0; i < count; ++i) {
    const HeldRun& run = held.Runs[next + i];
    const HeldDatagram& head = held.Datagrams[run.First];
    const HeldDatagram& last = held.Datagrams[run.First + run.Count - 1];
    head.Address.To_Sockaddr(batch.Destinations[i]);
    Fill_Message(batch.Messages[i], batch.Vectors[i], batch.Destinations[i], held.Bytes.data() + head.Offset,
                 last.Offset + size_t(last.Length) - head.Offset);
    if (run.Count > 1) Set_Datagram_Segments(batch.Messages[i], batch.Controls[i], uint16_t(run.Segment));
  }
  return count;
}

// Replaces the run at `at` by one run per datagram, in order.
void Split_Run(HeldSends& held, size_t at) {
  const HeldRun whole = held.Runs[at];
  held.Runs[at] = {whole.First, 1, held.Datagrams[whole.First].Length};
  std::vector<HeldRun> singles;
  for (uint32_t k = 1; k < whole.Count; ++k) {
    singles.push_back({whole.First + k, 1, held.Datagrams[whole.First + k].Length});
  }
  held.Runs.insert(held.Runs.begin() + std::ptrdiff_t(at + 1), singles.begin(), singles.end());
}

void Count_Sent_Runs(TrafficMeterClass& meter, const HeldSends& held, size_t first, uint32_t count) {
  for (size_t i = first; i < first + count; ++i) {
    const HeldRun& run = held.Runs[i];
    for (uint32_t k = 0; k < run.Count; ++k) {
      const HeldDatagram& datagram = held.Datagrams[run.First + k];
      meter.Count_Sent(datagram.Address, uint32_t(datagram.Length));
    }
  }
}

}  // namespace

bool PacketHandlerClass::Send_Held() {
  // Taken out first: an unreachable callback run from here may hold sends of its own.
  HeldSends sending;
  sending.Datagrams.swap(Held.Datagrams);
  sending.Bytes.swap(Held.Bytes);
  sending.Runs.swap(Held.Runs);
  Find_Runs(sending.Datagrams, sending.Runs, Segmented_Sends.load(std::memory_order_relaxed));
  size_t next = 0;  // the first run not sent yet
  bool failed = false;
  bool blocked = false;
  SendBatchStruct batch;
  while (next < sending.Runs.size()) {
    const uint32_t count = Fill_Send_Batch(batch, sending, next);
    int error = 0;
    const std::optional<int32_t> sent = Send_Batch(batch.Messages, count, error);
    if (!sent) break;  // the socket was closed
    if (*sent > 0) {
      Count_Sent_Runs(Meter, sending, next, uint32_t(*sent));
      // A shorter batch stopped at a failure whose error sendmmsg does not report; the
      // next call starts with that message and learns it.
      failed = failed || uint32_t(*sent) < count;
      next += size_t(*sent);
    } else if (sending.Runs[next].Count > 1) {
      // A whole run failed: its datagrams go again one by one.
      Report_Failed_Run(error);
      Split_Run(sending, next);
    } else {
      // The first datagram failed: handled as a failed sendto.
      blocked = Report_Failed_Datagram(error) || blocked;
      ++next;
    }
  }
  if (failed) Drain_Error_Queue();
  if (Held.Datagrams.empty()) {  // the buffers are kept for the next batch
    sending.Datagrams.clear();
    sending.Bytes.clear();
    sending.Datagrams.swap(Held.Datagrams);
    sending.Bytes.swap(Held.Bytes);
    sending.Runs.swap(Held.Runs);
  }
  return !blocked;
}

std::optional<int32_t> PacketHandlerClass::Send_Batch(mmsghdr* messages, uint32_t count, int& error) {
  CriticalSectionLockClass lock(SocketLock);
  if (Socket < 0) return std::nullopt;
  const int32_t sent = Send_Datagrams(Socket, messages, count);
  error = errno;
  return sent;
}

void PacketHandlerClass::Report_Failed_Run(int error) {
  // A pending socket error (an earlier datagram's ICMP answer) that failed it is
  // reported here; a refusal to segment turns segmenting off where the kernel lacks it.
  if (error == ENOPROTOOPT || error == EOPNOTSUPP) Segmented_Sends.store(false, std::memory_order_relaxed);
  if (!Is_Segmenting_Refusal(error)) Report_Send_Failure(Errno_To_WSA_Error(error));
}

bool PacketHandlerClass::Report_Failed_Datagram(int error) {
  const int32_t code = Errno_To_WSA_Error(error);
  const bool blocked = code == WSA_EWOULDBLOCK;
  if (blocked) WouldBlockCount.fetch_add(1);
  Report_Send_Failure(code);
  return blocked;
}

void PacketHandlerClass::Clear_Socket_Error() {
  CriticalSectionLockClass lock(SocketLock);
  if (Socket < 0) return;
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(Socket, SOL_SOCKET, SO_ERROR, &value, &length);  // reading clears it
}

void PacketHandlerClass::Set_Send_Function(DatagramSendFunction function) {
  CriticalSectionLockClass lock(SocketLock);
  DefaultSend = !function;
  SendFunction = function ? std::move(function) : DatagramSendFunction(Send_Datagram);
}

int32_t PacketHandlerClass::Get_Max_Packet_Size() const {
  return MTU - TRAFFIC_METER_HEADER_BYTES - (SecurityOn ? PACKET_DIGEST_BYTES : 0);
}

void PacketHandlerClass::Close_Local_Channel(const IPAddressClass& address) {
  CriticalSectionLockClass lock(SocketLock);
  if (LocalIPC != nullptr) LocalIPC->Close_Channel(address.Get_Port());
}

// ---------------------------------------------------------------------------------
// Security contexts

void PacketHandlerClass::Set_Security_Context(std::unique_ptr<ConnectionSecurityContext> context) {
  if (context == nullptr) return;
  CriticalSectionLockClass lock(MapLock);
  SecurityOn = true;
  const IPAddressClass address = context->RemoteAddress;
  SecurityContexts[address] = std::move(context);
}

void PacketHandlerClass::Store_Context(std::unique_ptr<ConnectionSecurityContext>& slot,
                                       std::unique_ptr<ConnectionSecurityContext> context) {
  CriticalSectionLockClass lock(MapLock);
  slot = std::move(context);
  SecurityOn = slot != nullptr;
}

void PacketHandlerClass::Remove_Security_Context(const IPAddressClass& address) {
  CriticalSectionLockClass lock(MapLock);
  SecurityContexts.erase(address);
}

bool PacketHandlerClass::Has_Security_Context(const IPAddressClass& address) {
  CriticalSectionLockClass lock(MapLock);
  return SecurityContexts.count(address) != 0;
}

std::unique_ptr<ConnectionSecurityContext> PacketHandlerClass::Copy_Security_Context(const IPAddressClass& address) {
  CriticalSectionLockClass lock(MapLock);
  auto found = SecurityContexts.find(address);
  if (found == SecurityContexts.end()) return nullptr;
  return std::make_unique<ConnectionSecurityContext>(*found->second);
}

void PacketHandlerClass::Require_Security(const IPAddressClass& address) {
  CriticalSectionLockClass lock(MapLock);
  auto found = SecurityContexts.find(address);
  if (found != SecurityContexts.end()) found->second->SecureRequired = true;
}

// ---------------------------------------------------------------------------------
// Callback lists

template <class F>
void PacketHandlerClass::Add_Entry(std::vector<CallbackEntry<F>>& list, F function, uintptr_t user) {
  CriticalSectionLockClass lock(CallbackLock);
  const CallbackEntry<F> entry{function, user};
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

template <class F>
void PacketHandlerClass::Remove_Entry(std::vector<CallbackEntry<F>>& list, F function, uintptr_t user) {
  CriticalSectionLockClass lock(CallbackLock);
  auto found = std::find(list.begin(), list.end(), CallbackEntry<F>{function, user});
  if (found != list.end()) list.erase(found);
}

void PacketHandlerClass::Add_Raw_Packet_Filter(RawPacketFilter function, uintptr_t user) {
  Add_Entry(RawFilters, function, user);
}
void PacketHandlerClass::Remove_Raw_Packet_Filter(RawPacketFilter function, uintptr_t user) {
  Remove_Entry(RawFilters, function, user);
}
void PacketHandlerClass::Add_Packet_Callback(PacketCallback function, uintptr_t user) {
  Add_Entry(PacketCallbacks, function, user);
}
void PacketHandlerClass::Remove_Packet_Callback(PacketCallback function, uintptr_t user) {
  Remove_Entry(PacketCallbacks, function, user);
}
void PacketHandlerClass::Add_Unreachable_Port_Callback(UnreachablePortCallback function, uintptr_t user) {
  Add_Entry(UnreachableCallbacks, function, user);
}
void PacketHandlerClass::Remove_Unreachable_Port_Callback(UnreachablePortCallback function, uintptr_t user) {
  Remove_Entry(UnreachableCallbacks, function, user);
}

// ---------------------------------------------------------------------------------
// Tracing

void PacketHandlerClass::Set_Trace_Address(const IPAddressClass& address, bool on) {
  if (!Per_Address_Tracing.load()) return;
  if (address.Get_Address() == 0 && address.Get_Port() == 0) return;
  CriticalSectionLockClass lock(TraceLock);
  if (on) {
    if (std::find(TraceList.begin(), TraceList.end(), address) == TraceList.end()) TraceList.push_back(address);
  } else {
    std::erase(TraceList, address);
  }
}

bool PacketHandlerClass::Is_Traced_Address(const IPAddressClass& address) {
  if (!Per_Address_Tracing.load()) return false;
  CriticalSectionLockClass lock(TraceLock);
  return std::find(TraceList.begin(), TraceList.end(), address) != TraceList.end();
}

bool PacketHandlerClass::Is_Traced(const IPAddressClass& address) {
  return Trace_All_Packets.load() || TraceOn || Is_Traced_Address(address);
}
