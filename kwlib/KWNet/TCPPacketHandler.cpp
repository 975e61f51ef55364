#include "KWNet/TCPPacketHandler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "KWCore/Assert.h"
#include "platform/Messages.h"
#include "platform/Threads.h"

namespace {

constexpr int32_t STREAM_HEADER_BYTES = 40;
constexpr uintptr_t STREAM_TAG_WRITE_DONE = 1;
constexpr uintptr_t STREAM_TAG_ABORTED = 2;
constexpr uintptr_t STREAM_TAG_FLUSH = 3;  // write the queued records
constexpr int32_t STREAM_WORKER_WAIT_MS = 200;
constexpr uint32_t STREAM_STOP_SLEEP_MS = 5;
constexpr int32_t STREAM_SEND_POLL_MS = 100;
constexpr int32_t STREAM_WSA_ENETDOWN = 10050;
constexpr int32_t STREAM_WSA_ENETRESET = 10052;
constexpr int32_t STREAM_WSA_ECONNABORTED = 10053;
constexpr int32_t STREAM_WSA_ENOTCONN = 10057;
constexpr int32_t STREAM_WSA_ESHUTDOWN = 10058;
constexpr int32_t STREAM_WSA_ETIMEDOUT = 10060;
constexpr int32_t STREAM_WSA_EDISCON = 10101;
// Reads take up to this much (at least two packets); a read is followed by another
// before the socket is waited on again, until one finds nothing or the pass limit.
constexpr int32_t STREAM_RECEIVE_CHUNK = 64 * 1024;
constexpr int32_t STREAM_READ_PASSES = 8;
// Bounds of one write: records queued behind a write in progress leave together.
constexpr size_t STREAM_WRITE_BATCH_RECORDS = 256;
constexpr int32_t STREAM_WRITE_BATCH_BYTES = 256 * 1024;
// A record sent soon after the previous send with nothing received in between belongs
// to a burst: it queues, and the burst leaves together from the handler's thread or a
// worker. Other records (an answer, or one after a pause) go out at once, their write
// completed without a hop to another thread.
constexpr int64_t STREAM_BURST_WINDOW_US = 50;

std::atomic<int64_t> Next_Completion_Key{TCP_FIRST_COMPLETION_KEY};
std::atomic<int32_t> Max_Worker_Count{0};
std::atomic<uint64_t> Send_Bound_Ms{TCP_DEFAULT_SEND_BOUND_MS};
std::atomic<uint64_t> Owner_Wait_Total_Ms{TCP_OWNER_WAIT_TOTAL_MS};
std::atomic<int32_t> Linger_Seconds{TCP_LINGER_SECONDS};
std::atomic<size_t> Stream_Output_Limit{TCP_STREAM_OUTPUT_LIMIT};
std::atomic<size_t> Output_Total_Limit{TCP_OUTPUT_TOTAL_LIMIT};
// What the streams of the process hold queued (both modes), against Output_Total_Limit.
std::atomic<size_t> Output_Total{0};
// The deadline of the calling thread's Owner_Deadline scope (steady clock, microseconds;
// 0: none).
thread_local int64_t Owner_Deadline_Us = 0;
std::atomic<TCPPacketHandlerClass::AdoptCheck> Adopt_Check{nullptr};

// The port owner whose key map the calling worker holds while it dispatches.
thread_local TCPPacketHandlerClass* Dispatch_Owner = nullptr;

void Trace_Stream_Code(const char* format, int32_t code) {
  if (Get_Debug_Print_Flag()) Debug_Printf(format, code, Get_WSA_Error_Text(code));
}

void Stream_Set_Option(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

short Stream_Poll_One(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  // wait: none, never past STREAM_SEND_POLL_MS: callers pass 0 or that (checked call by call)
  while (poll(&entry, 1, timeout_ms) < 0) {
    if (errno != EINTR) return POLLERR;
  }
  return entry.revents;
}

uint64_t Stream_Elapsed_Ms(const KWTimeType& from) { return (Get_Current_Time() - from).Get_UInt64(); }

int64_t Stream_Now_Us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When a call of the owner that starts waiting on a peer at `start_us` must be done: the
// owner's wait total from then, or the thread's scope deadline when that is nearer.
int64_t Owner_Call_Deadline(int64_t start_us) {
  int64_t deadline = start_us + int64_t(Owner_Wait_Total_Ms.load()) * 1000;
  const int64_t scope = Owner_Deadline_Us;
  if (scope != 0 && scope < deadline) deadline = scope;
  return deadline;
}

// Whether a record may queue behind `queued` of its stream's.
bool Output_Has_Room(size_t queued) {
  return queued < Stream_Output_Limit.load(std::memory_order_relaxed) &&
         Output_Total.load(std::memory_order_relaxed) < Output_Total_Limit.load(std::memory_order_relaxed);
}

// A wait for room of at most STREAM_SEND_POLL_MS that ends by `deadline_us`.
int Poll_Slice_Ms(int64_t deadline_us) {
  const int64_t left_ms = (deadline_us - Stream_Now_Us() + 999) / 1000;
  return int(std::clamp<int64_t>(left_ms, 0, STREAM_SEND_POLL_MS));
}

void Trace_Owner_Total(const char* what, const IPAddressClass& address) {
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("TCPPacketHandlerClass::%s - the peer took too long in all (%u ms). Ending the stream to %s\n", what,
                 unsigned(Owner_Wait_Total_Ms.load()), address.As_String());
  }
}

}  // namespace

int32_t TCP_Dequeue_Error(int error) {
  switch (error) {
    case ECONNRESET:
    case EPIPE:
      return TCP_ERROR_NETNAME_DELETED;
    case ETIMEDOUT:
      return TCP_ERROR_SEM_TIMEOUT;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return TCP_ERROR_NETWORK_UNREACHABLE;
    default:
      return 0;
  }
}

int64_t TCPPacketHandlerClass::Allocate_Completion_Key() { return Next_Completion_Key.fetch_add(1); }
int32_t TCPPacketHandlerClass::Get_Max_Worker_Count() { return Max_Worker_Count.load(); }
void TCPPacketHandlerClass::Set_Send_Bound(uint64_t milliseconds) {
  Send_Bound_Ms = milliseconds != 0 ? milliseconds : TCP_DEFAULT_SEND_BOUND_MS;
}
void TCPPacketHandlerClass::Set_Adopt_Check(AdoptCheck check) { Adopt_Check = check; }
void TCPPacketHandlerClass::Set_Owner_Wait_Total(uint64_t milliseconds) {
  Owner_Wait_Total_Ms = milliseconds != 0 ? milliseconds : TCP_OWNER_WAIT_TOTAL_MS;
}
uint64_t TCPPacketHandlerClass::Get_Owner_Wait_Total() { return Owner_Wait_Total_Ms.load(); }
void TCPPacketHandlerClass::Set_Linger_Seconds(int32_t seconds) {
  Linger_Seconds = seconds > 0 ? seconds : TCP_LINGER_SECONDS;
}
void TCPPacketHandlerClass::Set_Output_Limits(size_t stream, size_t total) {
  Stream_Output_Limit = stream != 0 ? stream : TCP_STREAM_OUTPUT_LIMIT;
  Output_Total_Limit = total != 0 ? total : TCP_OUTPUT_TOTAL_LIMIT;
}
size_t TCPPacketHandlerClass::Get_Output_Total() { return Output_Total.load(); }

size_t TCPPacketHandlerClass::Get_Queued_Output() {
  std::lock_guard<std::mutex> queue(QueueLock);
  std::lock_guard<std::mutex> output(OutputLock);
  return WriteQueueCost + OutputQueued.size();
}

TCPPacketHandlerClass::Owner_Deadline::Owner_Deadline() : Previous(Owner_Deadline_Us) {
  const int64_t deadline = Stream_Now_Us() + int64_t(Owner_Wait_Total_Ms.load()) * 1000;
  if (Previous == 0 || deadline < Previous) Owner_Deadline_Us = deadline;
}
TCPPacketHandlerClass::Owner_Deadline::~Owner_Deadline() { Owner_Deadline_Us = Previous; }

// ---------------------------------------------------------------------------------
// Workers

TCPPacketHandlerClass::IOCPThreadClass::IOCPThreadClass(TCPPacketHandlerClass* handler)
    : ThreadClass("IOCP_Thread", 0, 0, 256 * 1024), Handler(handler) {}

// Workers wait on the port in STREAM_WORKER_WAIT_MS slices and check the stop.
// wait: own thread
TCPPacketHandlerClass::IOCPThreadClass::~IOCPThreadClass() { Stop_And_Join(PACKET_HANDLER_STOP_SECONDS); }

void TCPPacketHandlerClass::IOCPThreadClass::Service() {
  Register_Thread_Name(Get_Current_Thread_Id(), "IOCP Thread");
  EventPortClass* port = Handler->OwnPort.get();
  while (Is_Running()) {
    if (StopFlag.load()) {
      Thread_Sleep(STREAM_STOP_SLEEP_MS);
      continue;
    }
    EventPortEntry entry;
    if (!port->Wait(entry, STREAM_WORKER_WAIT_MS)) continue;
    std::shared_lock<std::shared_mutex> lock(Handler->KeyMapLock);
    Dispatch_Owner = Handler;
    Dispatch(entry);
    Dispatch_Owner = nullptr;
  }
}

bool TCPPacketHandlerClass::IOCPThreadClass::Dispatch(const EventPortEntry& entry) {
  TCPPacketHandlerClass* target = Handler->Find_Key(int64_t(entry.Key));
  if (target == nullptr) {
    if (entry.Key == 0) StopFlag = true;
    return false;
  }
  switch (entry.Kind) {
    // A Disconnect that claimed the armed interest first has posted it as aborted: that
    // entry completes it, so this event must not complete it a second time.
    case EVENT_PORT_READABLE:
      if (target->ReadArmed.exchange(false)) target->Complete_Read();
      break;
    case EVENT_PORT_WRITABLE:
      if (target->WriteArmed.exchange(false)) target->Complete_Write();
      break;
    case EVENT_PORT_POSTED:
      if (entry.Tag == 0) {
        if (target->Closing) target->CompletionCount.fetch_add(1);
        break;
      }
      if (target->PendingIOCPCalls.fetch_sub(1) <= 0) {
        target->PendingIOCPCalls = 0;
        if (Get_Debug_Print_Flag()) {
          Debug_Printf(
              "TCPPacketHandlerClass::IOCPThreadClass::Service - socket_context->PendingIOCPCalls is less than 0!\n");
        }
      }
      if (entry.Tag == STREAM_TAG_WRITE_DONE && !target->Closing) target->Handle_IOCP_Write_Completion(entry.Bytes);
      if (entry.Tag == STREAM_TAG_FLUSH && !target->Closing) target->Write_Queued();
      break;
  }
  return true;
}

TCPPacketHandlerClass* TCPPacketHandlerClass::Find_Key(int64_t key) {
  if (key == CompletionKey && key >= 0) return this;
  auto found = KeyMap.find(key);
  return found != KeyMap.end() ? found->second : nullptr;
}

// ---------------------------------------------------------------------------------
// Start and end

TCPPacketHandlerClass::TCPPacketHandlerClass(const char* name) : PacketHandlerClass(name) {}

TCPPacketHandlerClass::~TCPPacketHandlerClass() {
  // Checked here too: a worker of the handler's port is its receiving side as well.
  KW_FATAL_ASSERT_TEXT(!Is_Receiving_Side(), PACKET_HANDLER_DESTROYED_ON_RECEIVING_SIDE);
  Shutdown();
  if (WakeFD >= 0) close(WakeFD);
}

bool TCPPacketHandlerClass::Is_Dispatched_Here() const {
  // The worker holds its port owner's key map shared: the close of the owner itself, or
  // of a handler registered in that map, would need it exclusively. Handlers of other
  // ports (or of none) close normally from here.
  const TCPPacketHandlerClass* owner = Dispatch_Owner;
  return owner != nullptr && (owner == this || (UseIOCP && KeyOwner == owner));
}

bool TCPPacketHandlerClass::Is_Receiving_Side() const {
  // A worker dispatching for this handler: a Disconnect there only marks, so nothing may
  // be freed or replaced there either.
  return PacketHandlerClass::Is_Receiving_Side() || Is_Dispatched_Here();
}

bool TCPPacketHandlerClass::Init(const PacketHandlerParams& params) {
  if (Refuse_On_Receiving_Side("TCPPacketHandlerClass::Init")) return false;
  Set_Up(params, true);
  UseIOCP = params.UseIOCP != 0;
  Disconnected = false;
  Connected = false;
  Listening = false;
  Closing = false;
  ClosingSocket = false;
  if (UseIOCP && params.OwnCompletionPort) {
    OwnPort = std::make_unique<EventPortClass>();
    if (OwnPort->Is_Valid()) {
      const int32_t count = std::max<int32_t>(1, int32_t(params.Reserved1));
      for (int32_t i = 0; i < count; ++i) {
        auto worker = std::make_unique<IOCPThreadClass>(this);
        // A worker the system refuses is left out: the port is served by the others.
        if (worker->Start() != 0) Workers.push_back(std::move(worker));
      }
      const int32_t started = int32_t(Workers.size());
      int32_t largest = Max_Worker_Count.load();
      while (largest < started && !Max_Worker_Count.compare_exchange_weak(largest, started)) {
      }
    }
    // No port, or no worker to serve it: the stream is served as without one.
    if (!OwnPort->Is_Valid() || Workers.empty()) {
      OwnPort.reset();
      UseIOCP = false;
    }
  }
  ReceiveBufferSize = std::max(2 * Get_Max_Packet_Size(), STREAM_RECEIVE_CHUNK);
  ReceiveBuffer = std::make_unique<uint8_t[]>(size_t(ReceiveBufferSize));
  if (!Open_Socket_With(params.Port, [this](const PacketHandlerParams& block, uint16_t& port) {
        return Open_Stream_Socket(block, port);
      })) {
    Stop_Workers();
    ReceiveBuffer.reset();
    return false;
  }
  Framer.Reset(Get_Pool());
  PacketCost = Get_Pool() != nullptr ? Get_Pool()->Get_Default_Size() : 0;
  Drop_Output();
  if (WakeFD < 0) WakeFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (Is_Threaded() && Start() == 0) {
    // Nothing would ever read the stream: the handler is taken down and Init fails.
    Shutdown();
    return false;
  }
  return true;
}

int TCPPacketHandlerClass::Open_Stream_Socket(const PacketHandlerParams& params, uint16_t& port) {
  int fd = -1;
  if (params.Reserved2 != nullptr && *params.Reserved2 >= 0) {
    fd = *params.Reserved2;
    const AdoptCheck check = Adopt_Check.load();
    const bool refused = check != nullptr && !check(fd);
    if (refused) errno = EMFILE;
    if (refused || fcntl(fd, F_GETFD) < 0) {
      Trace_Stream_Code("TCPPacketHandlerClass::Init - adopting the socket failed with error code %d - %s\n",
                        Errno_To_WSA_Error(errno));
      return -1;
    }
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    sockaddr_in bound{};
    IPAddressClass(Handler_Bind_Address(params.BindLocal != 0), port).To_Sockaddr(bound);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
      Trace_Stream_Code("TCPPacketHandlerClass::Init - bind failed with error code %d - %s\n", Errno_To_WSA_Error(errno));
      close(fd);
      return -1;
    }
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port = ntohs(bound.sin_port);
  Configure_Socket(fd);
  Stream_Set_Option(fd, SOL_SOCKET, SO_RCVBUF, params.ReceiveBuffer);
  Stream_Set_Option(fd, SOL_SOCKET, SO_SNDBUF, params.SendBuffer);
  WriteFD = UseIOCP ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  return fd;
}

void TCPPacketHandlerClass::Configure_Socket(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  Stream_Set_Option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  linger value{1, Linger_Seconds.load()};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
  // Each record is sent whole when it is ready: waiting to coalesce small records with
  // later ones only adds a delayed acknowledgement's latency to them.
  Stream_Set_Option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

void TCPPacketHandlerClass::Close_Stream_Socket(int64_t deadline_us) {
  int write_fd = -1;
  const int fd = Replace_Socket(-1, [&] {
    write_fd = WriteFD;
    WriteFD = -1;
  });
  if (Port_ != nullptr) {
    Port_->Remove(fd);
    Port_->Remove(write_fd);
  }
  // With SO_LINGER on, close may wait: never under a lock the workers need, and never past
  // the owner's deadline (no linger left: the kernel sends the rest on its own).
  if (fd >= 0) {
    const int64_t now = Stream_Now_Us();
    const int64_t left_s = ((deadline_us != 0 ? deadline_us : Owner_Call_Deadline(now)) - now) / 1000000;
    if (left_s < Linger_Seconds.load()) {
      linger value{left_s > 0 ? 1 : 0, int(std::max<int64_t>(left_s, 0))};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
    }
  }
  if (write_fd >= 0) close(write_fd);
  if (fd >= 0) close(fd);
}

void TCPPacketHandlerClass::Stop_Workers() {
  if (OwnPort != nullptr) {
    for (size_t i = 0; i < Workers.size(); ++i) OwnPort->Post(0, 0, 0);
  }
  // The port and the key map the workers use go after them.
  // wait: own thread
  for (auto& worker : Workers) worker->Stop_And_Join(PACKET_HANDLER_STOP_SECONDS);
  Workers.clear();
}

void TCPPacketHandlerClass::Wake() {
  if (WakeFD < 0) return;
  const uint64_t one = 1;
  // wait: none, a non-blocking eventfd
  [[maybe_unused]] const ssize_t written = write(WakeFD, &one, sizeof one);
}

void TCPPacketHandlerClass::Shutdown() {
  if (Is_Receiving_Side()) {
    // From a callback, the handler's thread or a worker, which still frame into the
    // receive buffer and the pool and cannot wait for themselves: the stream ends now,
    // the handler's thread after its pass; the owner's next Shutdown, Init or the
    // destructor frees the rest.
    End_Stream_Here(Get_Socket());
    Ask_Thread_End();
    return;
  }
  if (UseIOCP || Has_Socket()) Disconnect();
  Wake();
  // The receiving thread uses the port, the framer, the security context and the
  // receive buffer freed below: it has ended first. Woken, its waits are bounded.
  // wait: own thread
  Stop_And_Join(PACKET_HANDLER_STOP_SECONDS);
  Stop_Workers();
  Drop_Output();
  // Handlers still registered on the port lose it (and this pool) before it is freed.
  {
    std::unique_lock<std::shared_mutex> lock(KeyMapLock);
    for (const auto& entry : KeyMap) entry.second->Detach_From_Port();
    KeyMap.clear();
  }
  OwnPort.reset();
  Port_ = nullptr;
  {
    CriticalSectionLockClass lock(AcceptLock);
    for (const TCPAcceptedSocket& entry : AcceptedSockets) close(entry.Socket);
    AcceptedSockets.clear();
  }
  Framer.Reset(nullptr);
  With_Contexts([this] { Context.reset(); });
  ReceiveBuffer.reset();
  PacketHandlerClass::Shutdown();
}

void TCPPacketHandlerClass::Disconnect() {
  const int fd = Get_Socket();
  if (Is_Dispatched_Here() || (Is_Threaded() && Get_Current_Thread_Id() == Get_Thread_Id())) {
    // On a receiving thread: only mark; the owner's Disconnect closes and drains.
    End_Stream_Here(fd);
    return;
  }
  // The drain and the close's linger together end by the owner's deadline.
  const int64_t deadline = Owner_Call_Deadline(Stream_Now_Us());
  if (fd >= 0 && Connected && !Disconnected) {
    // Records already reported sent leave before the stream ends, while the peer takes
    // them within the owner's wait total.
    if (!UseIOCP) Flush_Output_Waiting(deadline);
    shutdown(fd, SHUT_RDWR);
  }
  Connected = false;
  if (Get_Debug_Print_Flag() && fd >= 0) {
    Debug_Printf("Closing socket %08X. Pending IOCP calls = %d\n", uint32_t(fd), PendingIOCPCalls.load());
  }
  if (UseIOCP && Port_ != nullptr && CompletionKey >= 0) {
    Port_->Remove(fd);
    Port_->Remove(WriteFD);
    if (OwnPort != nullptr && KeyOwner == this) {
      Closing = true;
      Stop_Workers();
    } else {
      CompletionCount = 0;
      Closing = true;
      // Removed interests never fire: report them aborted, as a closed socket would.
      if (ReadArmed.exchange(false)) Port_->Post(uint64_t(CompletionKey), 0, STREAM_TAG_ABORTED);
      if (WriteArmed.exchange(false)) Port_->Post(uint64_t(CompletionKey), 0, STREAM_TAG_ABORTED);
      Port_->Post(uint64_t(CompletionKey), 0, 0);
      for (int32_t passes = 0; (PendingIOCPCalls > 0 || CompletionCount == 0) && passes < TCP_DRAIN_PASSES;
           ++passes) {
        Thread_Sleep(1);
      }
      if (PendingIOCPCalls > 0 || CompletionCount == 0) {
        if (Get_Debug_Print_Flag()) {
          Debug_Printf("Failed waiting for IOCP completion after 500ms. PendingIOCPCalls = %d, IOCPCompletionCount = %d\n",
                       PendingIOCPCalls.load(), CompletionCount.load());
        }
      }
      if (KeyOwner != nullptr && KeyOwner != this) KeyOwner->Remove_Key(CompletionKey);
    }
    CompletionKey = -1;
  } else if (Is_Threaded() && Get_Current_Thread_Id() != Get_Thread_Id()) {
    Wake();
    // The socket and the write queue released below are the receiving thread's.
    // wait: own thread
    Stop_And_Join(PACKET_HANDLER_STOP_SECONDS);
  }
  Close_Stream_Socket(deadline);
  Port_ = nullptr;
  Release_Write_Queue();
  Drop_Output();
  Disconnected = true;
}

void TCPPacketHandlerClass::Detach_From_Port() {
  // The owner's workers have ended and its key-map lock is held: nothing dispatches here.
  // A send on another thread finishes with the port and the write queue before this
  // goes on; a later one finds the handler closing. A send holding the lock does no
  // blocking I/O and takes only this handler's write and queue locks and the pool's under
  // it, none of which the owner's Shutdown holds here, so this wait ends.
  std::unique_lock<std::shared_mutex> sends(PortLock);
  const int fd = Get_Socket();
  Closing = true;
  if (Port_ != nullptr) {
    Port_->Remove(fd);
    Port_->Remove(WriteFD);
  }
  End_Stream_Here(fd);
  ReadArmed = false;
  WriteArmed = false;
  PendingIOCPCalls = 0;
  Port_ = nullptr;
  KeyOwner = nullptr;
  CompletionKey = -1;
  // Packets held go back to the pool, which this handler shares with the owner since it
  // registered: it stays usable after the owner frees its share.
  Release_Write_Queue();
  Framer.Reset(nullptr);
}

void TCPPacketHandlerClass::End_Stream_Here(int fd) {
  if (!UseIOCP && fd >= 0 && !Disconnected) Flush_Output();
  Disconnected = true;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void TCPPacketHandlerClass::Remove_Key(int64_t key) {
  std::unique_lock<std::shared_mutex> lock(KeyMapLock);
  KeyMap.erase(key);
}

void TCPPacketHandlerClass::Release_Write_Queue() {
  CriticalSectionLockClass lock(WriteLock);
  Release_Write_Batch();
  Release_Queued_Writes();
}

void TCPPacketHandlerClass::Release_Queued_Writes() {
  std::lock_guard<std::mutex> lock(QueueLock);
  if (PacketPoolClass* pool = Get_Pool(); pool != nullptr) {
    for (PacketClass* packet : WriteQueue) pool->Release_Packet(packet);
  }
  WriteQueue.clear();
  Output_Total.fetch_sub(WriteQueueCost);
  WriteQueueCost = 0;
  WriteActive = false;
  QueueRoom.notify_all();
}

bool TCPPacketHandlerClass::Change_Port(uint16_t port) {
  if (Has_Socket() && port == Get_Port()) return true;
  if (Refuse_On_Receiving_Side("TCPPacketHandlerClass::Change_Port")) return false;
  Close_Stream_Socket();
  Wake();
  // The output dropped below is the receiving thread's.
  // wait: own thread
  Stop_And_Join(PACKET_HANDLER_STOP_SECONDS);
  Drop_Output();
  return true;
}

void TCPPacketHandlerClass::Update() {
  Pass_Time();
  Service();
}

int32_t TCPPacketHandlerClass::Get_Max_Packet_Size() const {
  return Get_MTU() - STREAM_HEADER_BYTES - (Context != nullptr ? PACKET_DIGEST_BYTES : 0);
}

// ---------------------------------------------------------------------------------
// Security context

void TCPPacketHandlerClass::Set_Security_Context(std::unique_ptr<ConnectionSecurityContext> context) {
  Store_Context(Context, std::move(context));
}

void TCPPacketHandlerClass::Remove_Security_Context(const IPAddressClass&) { Store_Context(Context, nullptr); }

bool TCPPacketHandlerClass::Has_Security_Context(const IPAddressClass&) {
  return With_Contexts([this] { return Context != nullptr; });
}

std::unique_ptr<ConnectionSecurityContext> TCPPacketHandlerClass::Copy_Security_Context(const IPAddressClass&) {
  return With_Contexts([this] {
    return Context != nullptr ? std::make_unique<ConnectionSecurityContext>(*Context) : nullptr;
  });
}

void TCPPacketHandlerClass::Require_Security(const IPAddressClass&) {
  With_Contexts([this] {
    if (Context != nullptr) Context->SecureRequired = true;
  });
}

// ---------------------------------------------------------------------------------
// Connecting and listening

bool TCPPacketHandlerClass::Listen() {
  const int fd = Get_Socket();
  if (fd < 0) return false;
  if (listen(fd, SOMAXCONN) != 0) {
    Trace_Stream_Code("TCPPacketHandlerClass::Init - listen failed with error code %d - %s\n", Errno_To_WSA_Error(errno));
    return false;
  }
  Listening = true;
  return true;
}

void TCPPacketHandlerClass::Set_Accepted_Receive_Buffer(int32_t bytes) {
  const int fd = Get_Socket();
  if (fd >= 0 && bytes > 0) Stream_Set_Option(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

int TCPPacketHandlerClass::Check_For_Accept(IPAddressClass& address) {
  const int listening = Get_Socket();
  if (listening < 0) return -1;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // wait: none, the listening socket is non-blocking (Configure_Socket)
  const int fd = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int32_t code = Errno_To_WSA_Error(errno);
    if (code != WSA_EWOULDBLOCK) Trace_Stream_Code("TCPPacketHandlerClass::Check_For_Accept - accept failed with error code %d - %s\n", code);
    return -1;
  }
  Configure_Socket(fd);
  address = IPAddressClass::From_Sockaddr(peer);
  Listening = false;
  return Replace_Socket(fd);
}

void TCPPacketHandlerClass::Restore_Listening_Socket(int listening) {
  if (listening < 0) return;
  const int accepted = Replace_Socket(listening);
  if (accepted >= 0) close(accepted);
  Connected = false;
  Listening = true;
}

bool TCPPacketHandlerClass::TCP_Connect(const IPAddressClass& address) {
  const int fd = Get_Socket();
  if (fd < 0) return false;
  sockaddr_in target{};
  address.To_Sockaddr(target);
  const DatagramSendGuard guard = Get_Datagram_Send_Guard();
  int error = 0;
  if (guard != nullptr && !guard(target)) {
    error = EPERM;
  // wait: none, the socket is non-blocking (Configure_Socket)
  } else if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    return true;
  } else {
    error = errno;
  }
  if (error == EINPROGRESS) return true;
  const int32_t code = Errno_To_WSA_Error(error);
  Trace_Stream_Code("TCPPacketHandlerClass::TCP_Connect - connect failed with error code %d - %s\n", code);
  return false;
}

bool TCPPacketHandlerClass::Is_Connection_Ready() {
  const int fd = Get_Socket();
  if (fd < 0) return false;
  const short events = Stream_Poll_One(fd, POLLOUT, 0);
  if ((events & POLLOUT) == 0 || (events & (POLLERR | POLLHUP)) != 0) return false;
  int value = 0;
  socklen_t length = sizeof value;
  // Linux shows a refused connect as writable: only a clean SO_ERROR counts.
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) == 0 && value == 0;
}

bool TCPPacketHandlerClass::Has_Connection_Error() {
  const int fd = Get_Socket();
  if (fd < 0) return true;
  const short events = Stream_Poll_One(fd, POLLOUT, 0);
  if ((events & (POLLERR | POLLHUP)) != 0) return true;
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) == 0 && value != 0;
}

bool TCPPacketHandlerClass::Is_Disconnect_Error(int32_t code) {
  switch (code) {
    case STREAM_WSA_ENETDOWN:
    case STREAM_WSA_ENETRESET:
    case STREAM_WSA_ECONNABORTED:
    case WSA_ECONNRESET:
    case STREAM_WSA_ENOTCONN:
    case STREAM_WSA_ESHUTDOWN:
    case STREAM_WSA_ETIMEDOUT:
    case STREAM_WSA_EDISCON:
      break;
    default:
      return false;
  }
  Disconnected = true;
  Trace_Stream_Code("Disconnect detected by error code %d - %s\n", code);
  return true;
}

bool TCPPacketHandlerClass::Handle_Disconnect() {
  if (Get_Pool() == nullptr) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("Error! Bad! PacketAllocator is NULL. Trying to handle IOCP notification on deleted connection\n");
    }
    return false;
  }
  if (Get_Debug_Print_Flag()) Debug_Printf("Disconnect from %s detected by IOCP notification\n", RemoteAddress.As_String());
  Disconnected = true;
  return true;
}

// ---------------------------------------------------------------------------------
// Completion mode

bool TCPPacketHandlerClass::Register_With_IOCP(TCPPacketHandlerClass* owner) {
  if (owner == nullptr) owner = this;
  const int fd = Get_Socket();
  if (owner->OwnPort == nullptr || fd < 0) return false;
  UseIOCP = true;
  if (WriteFD < 0) WriteFD = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  Framer.Reset(Get_Pool());
  std::memset(ReceiveBuffer.get(), 0, size_t(ReceiveBufferSize));
  Closing = false;
  CompletionKey = Allocate_Completion_Key();
  KeyOwner = owner;
  Port_ = owner->OwnPort.get();
  if (owner != this) {
    // A pool given by the owner (its own) is shared since Init: packets this handler
    // lends may come back after the owner's Shutdown.
    std::unique_lock<std::shared_mutex> lock(owner->KeyMapLock);
    owner->KeyMap[CompletionKey] = this;
  }
  return Post_IOCP_Read();
}

bool TCPPacketHandlerClass::Post_IOCP_Read() {
  if (Closing || Port_ == nullptr) return false;
  PendingIOCPCalls.fetch_add(1);
  ReadArmed = true;
  if (Port_->Arm(Get_Socket(), uint64_t(CompletionKey), EVENT_PORT_READABLE)) return true;
  ReadArmed = false;
  Trace_Stream_Code("TCPPacketHandlerClass::Post_IOCP_Read - WSARecv failed with error code %d - %s\n",
             Errno_To_WSA_Error(errno));
  PendingIOCPCalls.fetch_sub(1);
  return false;
}

void TCPPacketHandlerClass::Complete_Read() {
  // The armed read stays pending until this ends in a new arm, a disconnect or an error.
  for (int32_t pass = 0;; ++pass) {
    if (Closing) {
      PendingIOCPCalls.fetch_sub(1);
      return;
    }
    const ssize_t received = recv(Get_Socket(), ReceiveBuffer.get(), size_t(ReceiveBufferSize), MSG_DONTWAIT);
    if (received > 0) {
      if (!Receive_Block(int32_t(received))) {
        PendingIOCPCalls.fetch_sub(1);
        Handle_Disconnect();
        return;
      }
      // More may have come while these were framed: read on before waiting again.
      if (pass + 1 < STREAM_READ_PASSES) continue;
      break;
    }
    if (received == 0) {
      if (Handle_Disconnect()) PendingIOCPCalls.fetch_sub(1);
      return;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN) break;
    if (TCP_Dequeue_Error(error) != 0) Handle_Disconnect();
    PendingIOCPCalls.fetch_sub(1);
    return;
  }
  if (!Closing) {
    ReadArmed = true;
    if (Port_->Arm(Get_Socket(), uint64_t(CompletionKey), EVENT_PORT_READABLE)) return;
    ReadArmed = false;
  }
  PendingIOCPCalls.fetch_sub(1);
}

bool TCPPacketHandlerClass::Is_Burst(int64_t last_send, uint32_t receives_then) const {
  return Receives.load(std::memory_order_relaxed) == receives_then && Stream_Now_Us() - last_send < STREAM_BURST_WINDOW_US;
}

void TCPPacketHandlerClass::Mark_Send_End(int64_t& last_send, uint32_t& receives_then) const {
  last_send = Stream_Now_Us();
  receives_then = Receives.load(std::memory_order_relaxed);
}

bool TCPPacketHandlerClass::Receive_Block(int32_t bytes) {
  if (Closing) return true;
  Receives.fetch_add(1, std::memory_order_relaxed);
  Note_Received(RemoteAddress, uint32_t(bytes));
  const bool whole = Process_Stream_Bytes(ReceiveBuffer.get(), bytes);
  // Also a block that completed no record was received: it takes the block's time.
  Note_Receive_Time(BlockTime);
  return whole;
}

bool TCPPacketHandlerClass::Handle_IOCP_Read_Completion(uint32_t bytes) {
  if (Closing) return true;
  if (!Receive_Block(int32_t(bytes))) return false;
  Post_IOCP_Read();
  return true;
}

void TCPPacketHandlerClass::Begin_Write_Batch(PacketClass* first) {
  WriteProgress.Store(Get_Current_Time());
  WriteBatch.clear();
  WriteVectors.clear();
  WriteVector = 0;
  WriteLength = 0;
  WriteOffset = 0;
  WriteBatch.push_back(first);
  {
    std::lock_guard<std::mutex> lock(QueueLock);
    int32_t length = first->Get_Send_Size();
    while (!WriteQueue.empty() && WriteBatch.size() < STREAM_WRITE_BATCH_RECORDS &&
           length + WriteQueue.front()->Get_Send_Size() <= STREAM_WRITE_BATCH_BYTES) {
      length += WriteQueue.front()->Get_Send_Size();
      WriteBatch.push_back(Pop_Queued_Write());
    }
  }
  for (PacketClass* packet : WriteBatch) {
    const int32_t length = packet->Get_Send_Size();
    Note_Sent(RemoteAddress, uint32_t(length));
    WriteVectors.push_back({packet->Get_Buffer_Ptr(), size_t(length)});
    WriteLength += length;
  }
}

void TCPPacketHandlerClass::Release_Write_Batch() {
  PacketPoolClass* pool = Get_Pool();
  if (pool != nullptr && !WriteBatch.empty()) pool->Release_Packets(WriteBatch.data(), int32_t(WriteBatch.size()));
  WriteBatch.clear();
  WriteVectors.clear();
  WriteVector = 0;
}

bool TCPPacketHandlerClass::Continue_Write(int* error) {
  *error = 0;
  while (WriteOffset < WriteLength) {
    msghdr message{};
    message.msg_iov = WriteVectors.data() + WriteVector;
    message.msg_iovlen = WriteVectors.size() - WriteVector;
    const ssize_t sent = sendmsg(Get_Socket(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    WriteOffset += int32_t(sent);
    if (sent > 0) WriteProgress.Store_If_Changed(Get_Current_Time());
    // Step over the buffers that went whole; the first with bytes left starts later.
    size_t left = size_t(sent);
    while (left > 0 && WriteVector < WriteVectors.size()) {
      iovec& vector = WriteVectors[WriteVector];
      if (left < vector.iov_len) {
        vector.iov_base = static_cast<uint8_t*>(vector.iov_base) + left;
        vector.iov_len -= left;
        break;
      }
      left -= vector.iov_len;
      ++WriteVector;
    }
  }
  return true;
}

bool TCPPacketHandlerClass::Post_IOCP_Write(PacketClass* packet) {
  if (Closing || Port_ == nullptr || packet == nullptr) {
    Release_Queued_Writes();
    return false;
  }
  {
    std::lock_guard<std::mutex> queue(QueueLock);
    WriteActive = true;
  }
  PendingIOCPCalls.fetch_add(1);
  Begin_Write_Batch(packet);
  int error = 0;
  if (Continue_Write(&error)) {
    // Every byte went at once: the write is complete here, without a worker.
    PendingIOCPCalls.fetch_sub(1);
    Release_Write_Batch();
    bool queued = false;
    {
      std::lock_guard<std::mutex> queue(QueueLock);
      Mark_Send_End(LastWriteEnd, LastWriteReceives);
      queued = !WriteQueue.empty();
      if (!queued) WriteActive = false;
    }
    if (queued) {
      // Records queued behind it meanwhile: a worker writes them next.
      PendingIOCPCalls.fetch_add(1);
      Port_->Post(uint64_t(CompletionKey), 0, STREAM_TAG_FLUSH);
    }
    return true;
  }
  if (error == EAGAIN) {
    WriteArmed = true;
    if (Port_->Arm(WriteFD, uint64_t(CompletionKey), EVENT_PORT_WRITABLE)) return true;
    WriteArmed = false;
    error = errno;
  }
  if (WriteOffset > 0) {
    // Part of the record went: complete short, which ends the stream.
    Port_->Post(uint64_t(CompletionKey), uint32_t(WriteOffset), STREAM_TAG_WRITE_DONE);
    return true;
  }
  PendingIOCPCalls.fetch_sub(1);
  const int32_t code = Errno_To_WSA_Error(error);
  Trace_Stream_Code("TCPPacketHandlerClass::Post_IOCP_Write - WSASend failed with error code %d - %s\n", code);
  if (!Is_Disconnect_Error(code) && error == EPIPE) Disconnected = true;  // reset after the peer's close
  // Nothing went: `packet` stays the caller's; the records behind it could not leave either.
  WriteBatch.erase(WriteBatch.begin());
  Release_Write_Batch();
  Release_Queued_Writes();
  return false;
}

void TCPPacketHandlerClass::Complete_Write() {
  if (Closing) {
    PendingIOCPCalls.fetch_sub(1);
    return;
  }
  CriticalSectionLockClass lock(WriteLock);
  if (WriteBatch.empty()) {
    PendingIOCPCalls.fetch_sub(1);
    return;
  }
  int error = 0;
  if (!Continue_Write(&error) && error == EAGAIN) {
    WriteArmed = true;
    if (Port_->Arm(WriteFD, uint64_t(CompletionKey), EVENT_PORT_WRITABLE)) return;
    WriteArmed = false;
  }
  PendingIOCPCalls.fetch_sub(1);
  if (error != 0 && error != EAGAIN && !Is_Disconnect_Error(Errno_To_WSA_Error(error)) && error == EPIPE) {
    Disconnected = true;
  }
  Handle_IOCP_Write_Completion(uint32_t(WriteOffset));
}

bool TCPPacketHandlerClass::Handle_IOCP_Write_Completion(uint32_t bytes) {
  if (Closing) return true;
  CriticalSectionLockClass lock(WriteLock);
  if (int32_t(bytes) != WriteLength) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("TCPPacketHandlerClass::Handle_IOCP_Write_Completion - WSASend failed to send all data. Marking "
                   "connection %s as disconnected\n",
                   RemoteAddress.As_String());
    }
    Disconnected = true;
    // The stream has ended: nothing of it is pending any more. Its batch and the records
    // queued behind it go back to the pool (and off the output total) now, not when the
    // owner's delete list times out.
    Release_Write_Batch();
    Release_Queued_Writes();
    return false;
  }
  Release_Write_Batch();
  Write_Queued();
  return true;
}

void TCPPacketHandlerClass::Write_Queued() {
  CriticalSectionLockClass lock(WriteLock);
  if (!WriteBatch.empty()) return;  // a write runs: its completion goes on with the queue
  // The queued records leave together in the next write.
  PacketClass* next = nullptr;
  {
    std::lock_guard<std::mutex> queue(QueueLock);
    if (WriteQueue.empty()) {
      WriteActive = false;
      Mark_Send_End(LastWriteEnd, LastWriteReceives);
      return;
    }
    next = Pop_Queued_Write();
  }
  if (!Post_IOCP_Write(next)) Get_Pool()->Release_Packet(next);
}

bool TCPPacketHandlerClass::Has_Pending_IO() {
  std::lock_guard<std::mutex> lock(QueueLock);
  return WriteActive || !WriteQueue.empty() || PendingIOCPCalls > 0;
}

void TCPPacketHandlerClass::IOCP_Service(bool accepting) {
  const int listening = Get_Socket();
  if (!accepting || listening < 0) {
    Thread_Sleep(TCP_IDLE_SLEEP_MS);
    return;
  }
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // wait: none, the listening socket is non-blocking (Configure_Socket)
  const int fd = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int32_t code = Errno_To_WSA_Error(errno);
    if (code == WSA_EWOULDBLOCK) {
      // Waits up to 25 ms, or less when a peer arrives.
      pollfd entries[2] = {{listening, POLLIN, 0}, {WakeFD, POLLIN, 0}};
      poll(entries, WakeFD >= 0 ? 2 : 1, int(TCP_IDLE_SLEEP_MS));
    } else {
      Trace_Stream_Code("TCPPacketHandlerClass::IOCP_Service - WSAAccept failed with error code %d - %s\n", code);
      Thread_Sleep(TCP_IDLE_SLEEP_MS);
    }
    return;
  }
  Configure_Socket(fd);
  int shed = -1;
  {
    CriticalSectionLockClass lock(AcceptLock);
    // The owner may be away for long: the oldest waiter is the likeliest to be gone, and
    // its peer sees the stream end.
    if (AcceptedSockets.size() >= TCP_MAX_PENDING_ACCEPTS) {
      shed = AcceptedSockets.front().Socket;
      AcceptedSockets.erase(AcceptedSockets.begin());
    }
    AcceptedSockets.push_back({IPAddressClass::From_Sockaddr(peer), fd});
  }
  if (shed < 0) return;
  close(shed);  // never sent a byte: SO_LINGER does not hold the close
  const uint32_t total = ShedAccepts.fetch_add(1, std::memory_order_relaxed) + 1;
  if (total == 1 && Get_Debug_Print_Flag()) {
    Debug_Printf("TCPPacketHandlerClass::IOCP_Service -- accepted sockets closed unserved: more than %u waited\n",
                 unsigned(TCP_MAX_PENDING_ACCEPTS));
  }
}

// ---------------------------------------------------------------------------------
// Receiving

bool TCPPacketHandlerClass::Process_Stream_Bytes(const uint8_t* bytes, int32_t length) {
  // Each record reads the context anew: a record's callback may remove it (a sign-off)
  // while later records of the block wait (the map lock is recursive, so that callback runs).
  return With_Contexts([&] {
    BlockTime = Get_Current_Time();
    return Framer.Feed(bytes, length, TCPStreamFramerClass::ContextSource([this] { return Context.get(); }),
                       [this](PacketClass* record, bool decoded) { return Deliver_Record(record, decoded); });
  });
}

bool TCPPacketHandlerClass::Deliver_Record(PacketClass* record, bool decoded) {
  record->Set_Address(RemoteAddress);
  if (!decoded) {
    if (UseIOCP) {
      if (Get_Debug_Print_Flag()) {
        Debug_Printf("TCPPacketHandlerClass::Service -- Failed to decode packet from %s\n", RemoteAddress.As_String());
      }
      Get_Pool()->Release_Packet(record);
      return false;
    }
    Run_Raw_Filters(record->Get_Buffer_Ptr(), record->Get_Size(), RemoteAddress);
    Get_Pool()->Release_Packet(record);
    return true;
  }
  // One clock reading per block; stored only when it moves (callbacks on other threads
  // read this handler's fields).
  Note_Receive_Time(BlockTime);
  if (!record->Is_Accepted()) {
    Get_Pool()->Release_Packet(record);
    if (!UseIOCP) return true;
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("TCPPacketHandlerClass::Service -- Failed magic number test on packet from %s\n",
                   RemoteAddress.As_String());
      if (Context == nullptr) Debug_Printf("TCPPacketHandlerClass::Service -- No security context\n");
    }
    return false;
  }
  if (!Run_Packet_Callbacks(record)) Get_Pool()->Release_Packet(record);
  return true;
}

void TCPPacketHandlerClass::Service() {
  if (UseIOCP) {
    if (Listening) {
      IOCP_Service(true);
    } else if (Is_Threaded()) {
      Thread_Sleep(TCP_IDLE_SLEEP_MS);
    }
    return;
  }
  if (Get_Socket() < 0 || !Connected || Disconnected) {
    if (Is_Threaded()) {
      pollfd entry{WakeFD, POLLIN, 0};
      const bool woken = poll(&entry, WakeFD >= 0 ? 1 : 0, int(TCP_IDLE_SLEEP_MS)) > 0;
      if (woken) {
        uint64_t value = 0;
        // wait: none, a non-blocking eventfd
        [[maybe_unused]] const ssize_t taken = read(WakeFD, &value, sizeof value);
      }
      // Records sent before the stream counted as connected still leave.
      if (Get_Socket() >= 0 && !Disconnected && (woken || OutputBlocked)) Flush_Output();
    }
    return;
  }
  int32_t passes = Is_Threaded() ? 1 : PACKET_HANDLER_UNTHREADED_ROUNDS;
  bool more = false;  // the last read took bytes: read on without waiting
  int32_t extra_reads = 0;
  while (passes-- > 0 && Get_Socket() >= 0 && !Disconnected) {
    if (more) {
      more = false;
    } else if (Is_Threaded()) {
      // Waits for input, a wake (queued output or a stop) or, while queued output meets
      // a full socket, room to send (checking the send bound now and then).
      const bool blocked = OutputBlocked.load();
      pollfd entries[2] = {{Get_Socket(), short(POLLIN | (blocked ? POLLOUT : 0)), 0}, {WakeFD, POLLIN, 0}};
      // wait: own worker thread: a stop or queued output writes the wake pipe; the
      // socket's input is what the worker serves
      const int ready = poll(entries, 2, blocked ? STREAM_SEND_POLL_MS : -1);
      if (ready < 0) return;
      const bool woken = (entries[1].revents & POLLIN) != 0;
      if (woken) {
        uint64_t value = 0;
        // wait: none, a non-blocking eventfd
        [[maybe_unused]] const ssize_t taken = read(WakeFD, &value, sizeof value);
      }
      if (woken || blocked) Flush_Output();
      if ((entries[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    } else {
      int waiting = 0;
      if (ioctl(Get_Socket(), FIONREAD, &waiting) != 0) {
        Trace_Stream_Code("PacketHandlerClass::Service - ioctlsocket failed reading number of pending bytes. Error code %d - "
                   "%s\n.\n",
                   Errno_To_WSA_Error(errno));
        return;
      }
      // Nothing waiting may still be a closed stream: look without waiting.
      if (waiting == 0 && (Stream_Poll_One(Get_Socket(), POLLIN, 0) & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    }
    const ssize_t received = recv(Get_Socket(), ReceiveBuffer.get(), size_t(ReceiveBufferSize), MSG_DONTWAIT);
    if (received == 0) {
      if (Get_Debug_Print_Flag()) Debug_Printf("Disconnect from %s detected by 0 length packet\n", RemoteAddress.As_String());
      Disconnected = true;
      Framer.Reset();
      return;
    }
    if (received < 0) {
      const int32_t code = Errno_To_WSA_Error(errno);
      if (code == WSA_EWOULDBLOCK) return;
      if (Is_Disconnect_Error(code)) Framer.Reset();
      return;
    }
    Note_Received(RemoteAddress, uint32_t(received));
    Receives.fetch_add(1, std::memory_order_relaxed);
    if (!Process_Stream_Bytes(ReceiveBuffer.get(), int32_t(received))) {
      Disconnected = true;
      return;
    }
    if (extra_reads < STREAM_READ_PASSES) {
      ++extra_reads;
      more = true;
      ++passes;
    }
  }
}

// ---------------------------------------------------------------------------------
// Sending

bool TCPPacketHandlerClass::Send_Packet(PacketClass* packet, bool* would_block, bool* kept, bool insecure) {
  if (would_block != nullptr) *would_block = false;
  if (kept != nullptr) *kept = false;
  if (packet == nullptr) return true;
  if (Get_Socket() < 0 || Closing || ClosingSocket) return false;
  With_Contexts([&] {
    packet->Encode_Header(insecure ? nullptr : Context.get());
    Note_Send_Time();
  });
  if (!UseIOCP) {
    if (Uses_Output_Queue()) return Queue_Record(packet->Get_Buffer_Ptr(), packet->Get_Send_Size());
    return Send_Record(packet->Get_Buffer_Ptr(), packet->Get_Send_Size());
  }
  // A full queue: wait for room (outside the port lock, which a detach takes). Not on a
  // completion worker (a packet callback answering): the workers are what make room, so
  // there the sender is refused instead.
  const bool on_worker = Dispatch_Owner != nullptr;
  const int64_t deadline = on_worker ? 0 : Wait_For_Write_Room();
  // The port owner's Shutdown may detach this handler meanwhile: the port and the pool
  // stay for the whole of this send, or the send finds the handler detached.
  std::shared_lock<std::shared_mutex> attached(PortLock);
  if (Closing || Port_ == nullptr || Disconnected) return false;
  PacketPoolClass* pool = Get_Pool();
  if (pool == nullptr) return false;
  // The queue keeps its packets; without `kept` the caller keeps its own, so send a copy.
  PacketClass* queued = packet;
  if (kept == nullptr) {
    queued = pool->Get_Packet();
    *queued = *packet;
  }
  bool burst = false;
  bool stalled = false;
  {
    // Behind a write in progress the record queues; the queue lock is never held while
    // a write runs, so queueing does not wait for one.
    std::lock_guard<std::mutex> queue(QueueLock);
    if (WriteActive && Stream_Elapsed_Ms(WriteProgress.Load()) >= Send_Bound_Ms.load()) {
      // A peer that takes nothing for the whole bound would grow the queue for ever.
      stalled = true;
    } else if (WriteActive && WriteQueueCost >= Stream_Output_Limit.load() && deadline != 0 &&
               Stream_Now_Us() >= deadline) {
      // One that takes a little now and then keeps the write alive, but has not made room
      // within the owner's wait total: the records queued cannot all leave in time.
      stalled = true;
      Trace_Owner_Total("Send_Packet", RemoteAddress);
    } else if (WriteActive && (Output_Total.load() >= Output_Total_Limit.load() ||
                               (on_worker && WriteQueueCost >= Stream_Output_Limit.load()))) {
      // The streams of the process hold their total, or a worker's send finds its stream's
      // queue full: the sender is told and keeps its record; this stream goes on.
      if (queued != packet) pool->Release_Packet(queued);
      if (would_block != nullptr) *would_block = true;
      Note_Would_Block();
      return false;
    } else if (WriteActive) {
      Push_Queued_Write(queued);
      if (kept != nullptr) *kept = true;
      return true;
    } else {
      WriteActive = true;
      WriteProgress.Store(Get_Current_Time());
      burst = Is_Burst(LastWriteEnd, LastWriteReceives);
      if (burst) Push_Queued_Write(queued);
    }
  }
  if (stalled) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("TCPPacketHandlerClass::Send_Packet - no progress for %u ms. Marking connection %s as "
                   "disconnected\n",
                   unsigned(Send_Bound_Ms.load()), RemoteAddress.As_String());
    }
    Disconnected = true;
    if (queued != packet) pool->Release_Packet(queued);
    Release_Queued_Writes();
    return false;
  }
  if (burst) {
    // Close behind the last write: a worker writes this record with those that follow.
    PendingIOCPCalls.fetch_add(1);
    Port_->Post(uint64_t(CompletionKey), 0, STREAM_TAG_FLUSH);
    if (kept != nullptr) *kept = true;
    return true;
  }
  CriticalSectionLockClass lock(WriteLock);
  if (!Post_IOCP_Write(queued)) {
    if (queued != packet) pool->Release_Packet(queued);
    return false;
  }
  if (kept != nullptr) *kept = true;
  return true;
}

TCPPacketHandlerClass::SendStep TCPPacketHandlerClass::Send_Bytes(int fd, const uint8_t* bytes, size_t length,
                                                                  size_t* offset, int* error) {
  *error = 0;
  while (*offset < length) {
    const ssize_t sent = send(fd, bytes + *offset, length - *offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      *offset += size_t(sent);
      continue;
    }
    const int code = sent < 0 ? errno : EAGAIN;
    if (code == EINTR) continue;
    *error = code;
    return code == EAGAIN ? SendStep::Blocked : SendStep::Failed;
  }
  return SendStep::Done;
}

void TCPPacketHandlerClass::Report_Send_Error(int error) {
  const int32_t code = Errno_To_WSA_Error(error);
  Trace_Stream_Code("TCPPacketHandlerClass::Send_Packet - send failed with error code %d - %s\n", code);
  // A reset after the peer's close reads as EPIPE: that stream has ended too.
  if (!Is_Disconnect_Error(code) && error == EPIPE) Disconnected = true;
  Clear_Socket_Error();
}

bool TCPPacketHandlerClass::Is_Send_Bound_Passed(const KWTimeType& progress) const {
  if (Stream_Elapsed_Ms(progress) < Send_Bound_Ms.load()) return false;
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("TCPPacketHandlerClass::Send_Packet - no progress for %u ms. Marking connection %s as "
                 "disconnected\n",
                 unsigned(Send_Bound_Ms.load()), RemoteAddress.As_String());
  }
  return true;
}

void TCPPacketHandlerClass::Queue_Output(const uint8_t* bytes, size_t length) {
  if (OutputQueued.empty()) OutputProgress = Get_Current_Time();
  OutputQueued.insert(OutputQueued.end(), bytes, bytes + length);
  Output_Total.fetch_add(length);
}

size_t TCPPacketHandlerClass::Queue_Cost(const PacketClass* packet) const {
  return size_t(std::max(packet->Get_Send_Size(), PacketCost));
}

void TCPPacketHandlerClass::Push_Queued_Write(PacketClass* packet) {
  const size_t cost = Queue_Cost(packet);
  WriteQueue.push_back(packet);
  WriteQueueCost += cost;
  Output_Total.fetch_add(cost);
}

PacketClass* TCPPacketHandlerClass::Pop_Queued_Write() {
  PacketClass* packet = WriteQueue.front();
  WriteQueue.pop_front();
  const size_t cost = std::min(Queue_Cost(packet), WriteQueueCost);
  WriteQueueCost -= cost;
  Output_Total.fetch_sub(cost);
  QueueRoom.notify_all();
  return packet;
}

int64_t TCPPacketHandlerClass::Wait_For_Write_Room() {
  int64_t deadline = 0;
  std::unique_lock<std::mutex> queue(QueueLock);
  while (WriteActive && WriteQueueCost >= Stream_Output_Limit.load() && !Closing && !Disconnected &&
         Stream_Elapsed_Ms(WriteProgress.Load()) < Send_Bound_Ms.load()) {
    const int64_t now = Stream_Now_Us();
    if (deadline == 0) {
      deadline = Owner_Call_Deadline(now);
      Note_Would_Block();
    }
    if (now >= deadline) break;
    // Slices: the send bound is checked now and then, as a worker's write goes on.
    QueueRoom.wait_for(queue, std::chrono::milliseconds(Poll_Slice_Ms(deadline) + 1));
  }
  return deadline;
}

bool TCPPacketHandlerClass::Send_Record(const uint8_t* bytes, int32_t length) {
  CriticalSectionLockClass lock(SendLock);
  Note_Sent(RemoteAddress, uint32_t(length));
  return Send_Rest(bytes, size_t(length), 0);
}

bool TCPPacketHandlerClass::Send_Rest(const uint8_t* bytes, size_t length, size_t offset) {
  KWTimeType progress = Get_Current_Time();
  const int64_t deadline = Owner_Call_Deadline(Stream_Now_Us());
  for (;;) {
    const int fd = Get_Socket();
    if (fd < 0 || Disconnected) return false;
    const size_t before = offset;
    int error = 0;
    const SendStep step = Send_Bytes(fd, bytes, length, &offset, &error);
    if (step == SendStep::Done) return true;
    if (step == SendStep::Failed) {
      Report_Send_Error(error);
      return false;
    }
    if (offset != before) progress = Get_Current_Time();
    Note_Would_Block();
    // A peer that takes nothing for the whole bound would hold the sender for ever, and
    // one that takes a little now and then for as long as it likes: the record has gone
    // in part, so the stream ends.
    if (Is_Send_Bound_Passed(progress)) {
      Disconnected = true;
      return false;
    }
    if (Stream_Now_Us() >= deadline) {
      Trace_Owner_Total("Send_Packet", RemoteAddress);
      Disconnected = true;
      return false;
    }
    Stream_Poll_One(fd, POLLOUT, Poll_Slice_Ms(deadline));
  }
}

bool TCPPacketHandlerClass::Queue_Record(const uint8_t* bytes, int32_t length) {
  Note_Sent(RemoteAddress, uint32_t(length));
  std::unique_lock<std::mutex> lock(OutputLock);
  int64_t deadline = 0;  // set when the sender first waits
  for (;;) {
    if (Get_Socket() < 0 || Disconnected) return false;
    if (!OutputInFlight) break;
    // Behind the send in flight: queue, within the stream's limit and the process's total.
    if (Output_Has_Room(OutputQueued.size())) {
      Queue_Output(bytes, size_t(length));
      return true;
    }
    // No room: help flush this stream's queue, waiting for room (the send bound ends a
    // wait without progress, the owner's wait total any wait). This also serves a sender
    // on the handler's own thread.
    if (deadline == 0) deadline = Owner_Call_Deadline(Stream_Now_Us());
    if (Stream_Now_Us() >= deadline) {
      // Records already reported sent cannot all leave: the stream ends.
      Trace_Owner_Total("Send_Packet", RemoteAddress);
      Disconnected = true;
      return false;
    }
    lock.unlock();
    Note_Would_Block();
    if (Flush_Output() == FlushResult::Blocked) {
      const int fd = Get_Socket();
      if (fd >= 0) Stream_Poll_One(fd, POLLOUT, Poll_Slice_Ms(deadline));
    }
    lock.lock();
  }
  // Nothing in flight, so nothing is queued.
  size_t offset = 0;
  if (!Is_Burst(OutputLastSend, OutputLastReceives)) {
    // Send now.
    int error = 0;
    const SendStep step = Send_Bytes(Get_Socket(), bytes, size_t(length), &offset, &error);
    if (step == SendStep::Failed) {
      lock.unlock();
      Report_Send_Error(error);
      return false;
    }
    if (step == SendStep::Done) {
      Mark_Send_End(OutputLastSend, OutputLastReceives);
      return true;
    }
    // The socket took part: the rest waits for the thread, and so do the records after it.
    Note_Would_Block();
  }
  // Close behind the last send (a burst), or the rest of a record the socket took part
  // of: the thread sends it with the records that follow.
  OutputInFlight = true;
  Queue_Output(bytes + offset, size_t(length) - offset);
  lock.unlock();
  Wake();
  return true;
}

TCPPacketHandlerClass::FlushResult TCPPacketHandlerClass::Flush_Output() {
  std::lock_guard<std::mutex> flushing(FlushLock);
  for (;;) {
    if (OutputFlushOffset >= OutputFlushing.size()) {
      std::lock_guard<std::mutex> lock(OutputLock);
      OutputFlushing.clear();
      OutputFlushOffset = 0;
      Output_Total.fetch_sub(OutputQueued.size());
      OutputFlushing.swap(OutputQueued);
      if (OutputFlushing.empty()) {
        OutputInFlight = false;
        OutputBlocked = false;
        Mark_Send_End(OutputLastSend, OutputLastReceives);
        return FlushResult::Done;
      }
    }
    const int fd = Get_Socket();
    if (fd < 0 || Disconnected) break;
    const size_t before = OutputFlushOffset;
    int error = 0;
    const SendStep step = Send_Bytes(fd, OutputFlushing.data(), OutputFlushing.size(), &OutputFlushOffset, &error);
    if (OutputFlushOffset != before) {
      std::lock_guard<std::mutex> lock(OutputLock);
      OutputProgress = Get_Current_Time();
    }
    if (step == SendStep::Done) continue;
    if (step == SendStep::Blocked) {
      Note_Would_Block();
      std::lock_guard<std::mutex> lock(OutputLock);
      if (!Is_Send_Bound_Passed(OutputProgress)) {
        OutputBlocked = true;
        return FlushResult::Blocked;
      }
    } else {
      Report_Send_Error(error);
    }
    // Queued records were reported sent: a stream that cannot take them has ended.
    std::lock_guard<std::mutex> lock(OutputLock);
    Disconnected = true;
    break;
  }
  // The stream has ended: what it holds queued can never leave, so it goes now (and off
  // the output total), not when the owner next closes or deletes it.
  std::lock_guard<std::mutex> lock(OutputLock);
  Output_Total.fetch_sub(OutputQueued.size());
  OutputQueued.clear();
  OutputFlushing.clear();
  OutputFlushOffset = 0;
  return FlushResult::Failed;
}

void TCPPacketHandlerClass::Flush_Output_Waiting(int64_t deadline_us) {
  for (;;) {
    if (Flush_Output() != FlushResult::Blocked) return;
    const int fd = Get_Socket();
    if (fd < 0) return;
    if (Stream_Now_Us() >= deadline_us) {
      // The peer takes too long in all: what is still queued is dropped, as the close's
      // linger drops what the peer has not taken by its end.
      Trace_Owner_Total("Disconnect", RemoteAddress);
      Drop_Output();
      return;
    }
    Stream_Poll_One(fd, POLLOUT, Poll_Slice_Ms(deadline_us));
  }
}

void TCPPacketHandlerClass::Drop_Output() {
  std::lock_guard<std::mutex> flushing(FlushLock);
  std::lock_guard<std::mutex> lock(OutputLock);
  Output_Total.fetch_sub(OutputQueued.size());
  OutputQueued.clear();
  OutputFlushing.clear();
  OutputFlushOffset = 0;
  OutputInFlight = false;
  OutputBlocked = false;
}

bool TCPPacketHandlerClass::Send_Raw_Packet(const uint8_t* bytes, int32_t length, const IPAddressClass&,
                                            int32_t* error) {
  if (error != nullptr) *error = 0;
  if (bytes == nullptr || length <= 0 || Get_Socket() < 0) return false;
  // Raw bytes take the records' way: in order with them, and never cut short.
  if (Uses_Output_Queue()) return Queue_Record(bytes, length);
  CriticalSectionLockClass lock(SendLock);
  const int fd = Get_Socket();
  if (fd < 0 || Disconnected) return false;
  Note_Sent(RemoteAddress, uint32_t(length));
  size_t offset = 0;
  int send_error = 0;
  const SendStep step = Send_Bytes(fd, bytes, size_t(length), &offset, &send_error);
  if (step == SendStep::Done) return true;
  // The socket took part of the bytes: the rest must follow them, or the stream's
  // framing is lost.
  if (offset != 0) return Send_Rest(bytes, size_t(length), offset);
  const int32_t code = Errno_To_WSA_Error(send_error);
  if (error != nullptr) *error = code;
  if (!Is_Disconnect_Error(code) && send_error == EPIPE) Disconnected = true;  // reset after the peer's close
  Clear_Socket_Error();
  return false;
}
