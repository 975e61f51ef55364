// The IPC system.
//
// A channel's bytes flow through three stages on each side: the send stream (containers
// written but not yet in the ring), the two rings in shared memory, and the receive
// stream (bytes read from the ring but not yet a complete container). The rings carry
// no framing, so the receive side follows the container headers from the first byte
// it ever read; one header that does not decode leaves it no way to find the next
// container, which is why such a channel is closed rather than skipped ahead.
#include "KWLive/IPCSystem.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "KWCore/Assert.h"
#include "KWCore/LibraryInit.h"
#include "KWCore/StringUtils.h"
#include "KWDebug/LogManager.h"
#include "KWLive/Container.h"
#include "KWLive/InstanceLock.h"
#include "KWLive/KWLiveErrors.h"
#include "KWLive/LibraryMessages.h"
#include "KWLive/MsgID.h"

namespace {

std::atomic<IPCCloseStepHook> g_close_step_hook{nullptr};

// The IPC table keeps its 17 buckets until it holds more than 170,000 channels.
constexpr float TABLE_MAX_LOAD_FACTOR = 10000.0f;
constexpr float TABLE_GROWTH_FACTOR = 2.0f;

// Reported at the caller's file and line, the place that found the problem.
void Report(const char* condition, const char* problem,
            const char* file = __builtin_FILE(), int32_t line = __builtin_LINE()) {
  Assert_Handler_Mask(condition, file, line, NETWORK_FACILITY,
                      problem, false);
}

// The data area of a ring as mapped; each block written is at most this long, so a
// block always fits once the reader has emptied the ring.
uint32_t Ring_Data_Size(const SharedMemoryRingStruct& ring) {
  if (ring.View_Size <= SHARED_MEMORY_RING_HEADER_SIZE) return 0;
  return uint32_t(std::min<size_t>(ring.View_Size - SHARED_MEMORY_RING_HEADER_SIZE, UINT32_MAX));
}

// Copies the send stream into the outgoing ring, whole blocks from the front, until a
// block does not fit; erases what went out.
void Flush_Send_Stream(IPCChannelClass& channel) {
  MsgStreamClass& stream = channel.Send_Stream();
  SharedMemoryRingStruct& ring = channel.Send_Ring();
  const uint32_t limit = Ring_Data_Size(ring);
  const uint32_t size = stream.Get_Size();
  uint32_t written = 0;
  while (written < size && limit != 0) {
    uint32_t length = 0;
    uint8_t* block = stream.Get_Contiguous(written, length);
    if (block == nullptr || length == 0) break;
    length = std::min(length, limit);
    if (Write_Shared_Memory_Ring_Unlocked(ring, block, length) != length) break;
    written += length;
  }
  if (written != 0) stream.Erase(0, written);
}

// The size the container at the front of the stream announces; 0 while its header is
// incomplete or does not decode. The read position is left at the first byte.
uint64_t Front_Container_Size(MsgStreamClass& stream) {
  if (stream.Get_Size() < ContainerHeaderClass::Get_Minimum_Size()) return 0;
  stream.Seek_Read(0, SEEK_ABSOLUTE);
  ContainerHeaderClass header;
  const bool read = header.Read(stream).ok();
  stream.Seek_Read(0, SEEK_ABSOLUTE);
  return read ? header.Get_Container_Size(nullptr) : 0;
}

// How many bytes the receive stream may take from the ring now: none while the queue
// is full; else up to one ring's worth in the stream, or up to the container being
// assembled when that is larger.
uint32_t Receive_Room(IPCChannelClass& channel) {
  if (channel.MessageQueue.size() >= IPC_MAX_QUEUED_MESSAGES) return 0;
  MsgStreamClass& stream = channel.Receive_Stream();
  const uint64_t limit =
      std::max<uint64_t>(Ring_Data_Size(channel.Receive_Ring()), Front_Container_Size(stream));
  const uint64_t size = stream.Get_Size();
  return size >= limit ? 0 : uint32_t(std::min<uint64_t>(limit - size, IPC_READ_CHUNK_SIZE));
}

// Appends up to one read chunk of the incoming ring to the receive stream, as far as
// there is room; the bytes read.
uint32_t Read_Incoming(IPCChannelClass& channel) {
  const uint32_t room = Receive_Room(channel);
  if (room == 0) return 0;
  uint8_t buffer[IPC_READ_CHUNK_SIZE];
  const uint32_t got = Read_Shared_Memory_Ring_Unlocked(channel.Receive_Ring(), buffer, room);
  if (got == 0) return 0;
  MsgStreamClass& stream = channel.Receive_Stream();
  stream.Seek_Write(0, SEEK_FROM_END);
  stream.Write(buffer, got);
  return got;
}

bool Has_Inconsistent_Ring(const IPCChannelClass& channel) {
  return Is_Shared_Memory_Ring_Inconsistent(channel.UpRing) ||
         Is_Shared_Memory_Ring_Inconsistent(channel.DownRing);
}

// Why a ring operation failed the channel: a file cut short, or a bad header.
IPCCloseReason Ring_Close_Reason(const IPCChannelClass& channel) {
  return Is_Shared_Memory_Ring_Truncated(channel.UpRing) ||
                 Is_Shared_Memory_Ring_Truncated(channel.DownRing)
             ? IPCCloseReason::TRUNCATED_RING
             : IPCCloseReason::INCONSISTENT_RING;
}

// Another process of the user may cut a ring's file short: found here, before the
// rings are touched (the ring's own guard covers a cut between this check and the
// access). False when a ring was found cut.
bool Check_Ring_Files(IPCChannelClass& channel) {
  const bool up = Check_Shared_Memory_Ring_File(channel.UpRing);
  const bool down = Check_Shared_Memory_Ring_File(channel.DownRing);
  return up && down;
}

void Log_IPC_Warning(const KW_string& text) {
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  if (manager == nullptr) return;
  KW_LOG_PRINTF(manager->Get_Thread_Logger_Set()->DefaultLog.Get(), KW::KWLogger::LOG_LEVEL_WARN,
                "%s", text.c_str());
}

bool Is_Hello(const BaseMessage& message) {
  return message.Get_Msg_ID()->Get_Id() == KW::MsgID::IPC_HELLO_MESSAGE;
}

KW_string Ring_Name(const NameRefClass& name, const char* suffix) {
  return name.Get_String() + suffix;
}

}  // namespace

const char* Get_IPC_Close_Reason_Text(IPCCloseReason reason) {
  switch (reason) {
    case IPCCloseReason::CORRUPT_HEADER:
      return "corrupt container header";
    case IPCCloseReason::INCOMPLETE_BODY:
      return "container body incomplete for the time-out";
    case IPCCloseReason::FOREIGN_HELLO:
      return "hello from another process than the expected peer";
    case IPCCloseReason::INCONSISTENT_RING:
      return "inconsistent ring header";
    case IPCCloseReason::TRUNCATED_RING:
      return "ring file cut short under its mapping";
  }
  return "unknown";
}

IPCSystemClass::IPCSystemClass() : Channels(TABLE_MAX_LOAD_FACTOR, TABLE_GROWTH_FACTOR) {}

IPCSystemClass::~IPCSystemClass() {
  for (auto& entry : Channels) Close_Rings(entry.second);
  Channels.clear();
}

IPCSystemClass* IPCSystemClass::Create_Instance() {
  return SingletonClass<IPCSystemClass>::Create_Instance();
}

IPCSystemClass* IPCSystemClass::Get() { return Create_Instance(); }

void IPCSystemClass::Destroy_Instance() { SingletonClass<IPCSystemClass>::Destroy_Instance(); }

bool IPCSystemClass::Open_IPC_Channel(const NameRefClass& name) {
  IPCChannelSettingsStruct settings;
  settings.Name = name;
  return Open_Channel(settings);
}

bool IPCSystemClass::Open_Channel(const IPCChannelSettingsStruct& settings) {
  bool reads_up = settings.Index != 0;
  int32_t lock_index = -1;
  if (settings.Index == -1) {
    lock_index = Acquire_Instance_Lock_Index(settings.Name.Get_String(), IPC_ROLE_LOCK_COUNT);
    // A third process of the same channel: reported, and it shares the second role.
    if (lock_index == -1) {
      Report("idx != -1", "IPCSystemClass::Open_Channel -- both roles are taken");
    }
    reads_up = lock_index == 0;
  }
  auto [entry, added] = Channels.try_emplace(settings.Name);
  if (!added) return false;
  IPCChannelClass& channel = entry->second;
  channel.ReadsUp = reads_up;
  channel.Name = settings.Name;
  channel.Index = settings.Index;
  channel.LockIndex = lock_index;
  channel.Size = settings.Size;
  channel.UpName = NameRefClass(Ring_Name(settings.Name, IPC_UP_SUFFIX));
  channel.DownName = NameRefClass(Ring_Name(settings.Name, IPC_DOWN_SUFFIX));

  const uint32_t capacity = settings.Size > 0 ? uint32_t(settings.Size) : 0;
  if (!Open_Shared_Memory_Ring(channel.UpName.Get_String().c_str(), channel.UpRing, capacity)) {
    Channels.erase(entry);
    return false;
  }
  if (!Open_Shared_Memory_Ring(channel.DownName.Get_String().c_str(), channel.DownRing,
                               capacity)) {
    Close_Rings(channel);
    Channels.erase(entry);
    return false;
  }
  RefCountPtr<KW::IPCHelloMessage> hello(new KW::IPCHelloMessage(uint32_t(getpid())));
  Send_Message(settings.Name, hello.Get());
  return true;
}

bool IPCSystemClass::Send_Message(const NameRefClass& name, BaseMessage* message) {
  if (message == nullptr) return false;
  RefCountPtr<BaseMessage> held(message);
  auto found = Channels.find(name);
  if (found == Channels.end()) return false;
  IPCChannelClass& channel = found->second;
  if (!Check_Ring_Files(channel)) {
    Close_For_Check(name, Ring_Close_Reason(channel));
    return false;
  }

  MsgStreamClass& stream = channel.Send_Stream();
  stream.Seek_Write(0, SEEK_FROM_END);
  KW::ErrorType result;
  {
    ContainerClass container{ContainerHeaderClass()};
    container.Add_Message(message);
    // Refused here when the reader's bound would drop it.
    ContainerReadLimitsStruct limits;
    limits.Memory_Allowance = IPC_DECODE_MEMORY_ALLOWANCE;
    limits.Memory_Per_Byte = IPC_DECODE_MEMORY_PER_BYTE;
    container.Set_Read_Limits(limits);
    result = container.Write_To_Stream(stream);
  }
  // Older bytes go first, also when this container could not be written.
  Flush_Send_Stream(channel);
  if (Has_Inconsistent_Ring(channel)) {
    Close_For_Check(name, Ring_Close_Reason(channel));
    return false;
  }
  return result.ok();
}

RefCountPtr<BaseMessage> IPCSystemClass::Get_Next_Message(const NameRefClass& name) {
  auto found = Channels.find(name);
  if (found == Channels.end()) return nullptr;
  IPCChannelClass& channel = found->second;
  if (!Check_Ring_Files(channel)) {
    Close_For_Check(name, Ring_Close_Reason(channel));
    return nullptr;
  }

  Flush_Send_Stream(channel);
  Read_Incoming(channel);
  IPCCloseReason reason = Ring_Close_Reason(channel);
  if (Has_Inconsistent_Ring(channel) || !Decode_Received(channel, reason) ||
      !Check_Deadline(channel, reason)) {
    Close_For_Check(name, reason);
    // A hello that arrived from a stranger (not one the owner learnt of by changing the
    // expected peer): the stranger may go on writing hellos.
    if (reason == IPCCloseReason::FOREIGN_HELLO) {
      LastCloses[name.Get_String()].ReopenAfter +=
          std::chrono::milliseconds(IPC_FOREIGN_HELLO_REOPEN_MS);
    }
    return nullptr;
  }
  if (channel.MessageQueue.empty()) return nullptr;
  RefCountPtr<BaseMessage> message = std::move(channel.MessageQueue.front());
  channel.MessageQueue.pop_front();
  return message;
}

bool IPCSystemClass::Decode_Received(IPCChannelClass& channel, IPCCloseReason& reason) {
  MsgStreamClass& stream = channel.Receive_Stream();
  // Counted from the first read of the clock, which comes only after a check's worth of
  // decoding: a call that decodes a few containers reads no clock.
  DecodeDeadlineClass deadline = DecodeDeadlineClass::Budget(DecodeTimeLimit);
  bool decoded = false;
  uint64_t last_size = 0;
  while (channel.MessageQueue.size() < IPC_MAX_QUEUED_MESSAGES &&
         stream.Get_Size() >= ContainerHeaderClass::Get_Minimum_Size()) {
    // Out of time: the complete containers left wait for the next call.
    if (decoded && deadline.Note_Work(1, last_size)) break;
    stream.Seek_Read(0, SEEK_ABSOLUTE);
    ContainerHeaderClass header;
    KW::ErrorType et = header.Read(stream);
    if (et.getError() == KWLIVE_NOT_ENOUGH_DATA) break;
    if (!et.ok()) {
      Report("et.getError()==KW::KWLiveErrStrHandler::KWLIVE_NOT_ENOUGH_DATA",
             "IPCSystemClass::Get_Next_Message -- corrupt container header; channel closed");
      reason = IPCCloseReason::CORRUPT_HEADER;
      return false;
    }
    const uint64_t size = header.Get_Container_Size(nullptr);
    if (size > stream.Get_Size()) break;

    ContainerClass container(header);
    ContainerReadLimitsStruct limits;
    limits.Max_Messages = IPC_MAX_QUEUED_MESSAGES - uint32_t(channel.MessageQueue.size());
    limits.Memory_Allowance = IPC_DECODE_MEMORY_ALLOWANCE;
    limits.Memory_Per_Byte = IPC_DECODE_MEMORY_PER_BYTE;
    limits.Shared_Deadline = &deadline;
    container.Set_Read_Limits(limits);
    et = container.Read_From_Stream(stream);
    if (!et.ok()) Report_Dropped_Body(channel, container, et, size);
    decoded = true;
    last_size = size;
    stream.Erase(0, uint32_t(size));
    // What follows is the next container: its deadline starts now.
    channel.Assembling = false;
    for (const RefCountPtr<BaseMessage>& message : container.Get_Messages()) {
      if (!message) continue;
      if (!Is_Hello(*message)) {
        channel.MessageQueue.push_back(message);
        continue;
      }
      // Only the library's hello type is read as one; another type registered under its
      // id is dropped like a hello.
      if (message->Get_Msg_ID() != &KW::IPCHelloMessage::Msg_ID) continue;
      if (!Handle_Hello(channel, static_cast<const KW::IPCHelloMessage&>(*message))) {
        reason = IPCCloseReason::FOREIGN_HELLO;
        return false;
      }
    }
  }
  // An incomplete container is parsed again from its first byte next time.
  stream.Seek_Read(0, SEEK_ABSOLUTE);
  return true;
}

bool IPCSystemClass::Check_Deadline(IPCChannelClass& channel, IPCCloseReason& reason) const {
  // With room in the queue the front container is decoded unless it is incomplete (or
  // the decode time ran out, and then it is complete).
  MsgStreamClass& stream = channel.Receive_Stream();
  const uint64_t front = Front_Container_Size(stream);
  const bool incomplete = channel.MessageQueue.size() < IPC_MAX_QUEUED_MESSAGES &&
                          stream.Get_Size() != 0 && (front == 0 || front > stream.Get_Size());
  if (!incomplete) {
    channel.Assembling = false;
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!channel.Assembling) {
    channel.Assembling = true;
    channel.AssemblingSince = now;
    return true;
  }
  std::chrono::milliseconds deadline = IncompleteTimeout;
  if (front > Ring_Data_Size(channel.Receive_Ring())) {
    deadline += std::chrono::milliseconds(front * 1000 / IPC_CONTAINER_MIN_BYTES_PER_SECOND);
  }
  if (now - channel.AssemblingSince < deadline) return true;
  Report("chan.ReceiveStream completes within the incomplete-container time-out",
         "IPCSystemClass::Get_Next_Message -- container not complete by its deadline; channel "
         "closed");
  reason = IPCCloseReason::INCOMPLETE_BODY;
  return false;
}

bool IPCSystemClass::Handle_Hello(IPCChannelClass& channel, const KW::IPCHelloMessage& hello) {
  if (channel.ExpectedPID != 0 && hello.PID != channel.ExpectedPID) {
    Report("chan.ExpectedPID == 0 || chan.ExpectedPID == hmsg->Get_PID()",
           "IPCSystemClass::Handle_Hello -- hello from an unexpected process; channel closed");
    return false;
  }
  if (channel.RemotePID != 0 && channel.RemotePID != hello.PID) {
    KW_string line;
    String_Printf(line, "IPCSystemClass -- channel %s: hello of process %u after one of %u",
                  channel.Name.Get_C_String(), hello.PID, channel.RemotePID);
    Report_Peer_Fault(channel, "pid", "chan.RemotePID == 0 || chan.RemotePID == hmsg->Get_PID()",
                      "IPCSystemClass::Handle_Hello -- hello from another process", line,
                      __FILE__, __LINE__);
  }
  channel.RemotePID = hello.PID;
  const KW_string& expected = KW::Get_Protocol_Hash_Up_To_Msg(KW::MsgID::LAST_KWLIB_MESSAGE);
  if (hello.ProtocolHash != expected) {
    KW_string line;
    String_Printf(line,
                  "IPCSystemClass -- channel %s: hello of process %u has protocol hash %.64s, "
                  "not %s",
                  channel.Name.Get_C_String(), hello.PID, hello.ProtocolHash.c_str(),
                  expected.c_str());
    Report_Peer_Fault(
        channel, "hash",
        "hmsg->ProtocolHash == KW::Get_Protocol_Hash_Up_To_Msg(KW::MsgID::LAST_KWLIB_MESSAGE)",
        nullptr, line, __FILE__, __LINE__);
  }
  return true;
}

void IPCSystemClass::Report_Peer_Fault(const IPCChannelClass& channel, const char* kind,
                                       const char* condition, const char* problem,
                                       const KW_string& line, const char* file,
                                       int32_t code_line) {
  KW_string key;
  String_Printf(key, "%s/%s", channel.Name.Get_C_String(), kind);
  uint32_t since = 0;
  if (!PeerLog.Admit(key, std::chrono::steady_clock::now(), since)) return;
  Assert_Handler_Mask(condition, file, code_line, NETWORK_FACILITY, problem, false);
  KW_string text = line;
  if (since > 1) {
    KW_string count;
    String_Printf(count, " (%u times since the last line)", since);
    text += count;
  }
  Log_IPC_Warning(text);
}

void IPCSystemClass::Report_Dropped_Body(const IPCChannelClass& channel,
                                         const ContainerClass& container,
                                         const KW::ErrorType& result, uint64_t size) {
  const ContainerReadLimit limit = container.Get_Read_Limit_Hit();
  KW_string reason;
  if (limit != ContainerReadLimit::NONE) {
    reason = Get_Container_Read_Limit_Text(limit);
  } else {
    String_Printf(reason, "body did not decode (error %u)", uint32_t(result.Get_Code()));
  }
  KW_string line;
  String_Printf(line,
                "IPCSystemClass -- channel %s: rest of a container of %llu bytes dropped after "
                "%u messages: %s",
                channel.Name.Get_C_String(), (unsigned long long)size,
                uint32_t(container.Get_Messages().size()), reason.c_str());
  Report_Peer_Fault(channel, "body", "et.ok()",
                    "IPCSystemClass::Get_Next_Message -- container body dropped", line, __FILE__,
                    __LINE__);
}

bool IPCSystemClass::Set_Expected_Peer_Process_Id(const NameRefClass& name, uint32_t pid) {
  auto found = Channels.find(name);
  if (found == Channels.end()) return false;
  IPCChannelClass& channel = found->second;
  channel.ExpectedPID = pid;
  if (pid == 0 || channel.RemotePID == 0 || channel.RemotePID == pid) return true;
  Report("chan.ExpectedPID == 0 || chan.ExpectedPID == chan.RemotePID",
         "IPCSystemClass::Set_Expected_Peer_Process_Id -- the channel heard another process; "
         "channel closed");
  Close_For_Check(name, IPCCloseReason::FOREIGN_HELLO);
  return false;
}

IPCCloseStepHook Set_IPC_Close_Step_Hook_For_Testing(IPCCloseStepHook hook) {
  return g_close_step_hook.exchange(hook);
}

void IPCSystemClass::Close_For_Check(const NameRefClass& name, IPCCloseReason reason) {
  auto found = Channels.find(name);
  if (found == Channels.end()) return;
  IPCChannelClass& channel = found->second;
  const auto now = std::chrono::steady_clock::now();
  LastCloseStruct& last = LastCloses[name.Get_String()];
  last.Reason = reason;
  last.ReopenAfter = now;
  KW_string key;
  String_Printf(key, "%s/%d", name.Get_C_String(), int(reason));
  uint32_t since = 0;
  if (CloseLog.Admit(key, now, since)) {
    KW_string line;
    String_Printf(line, "IPCSystemClass -- channel %s closed: %s", name.Get_C_String(),
                  Get_IPC_Close_Reason_Text(reason));
    if (since > 1) {
      KW_string count;
      String_Printf(count, " (%u closes for this reason since the last line)", since);
      line += count;
    }
    Log_IPC_Warning(line);
  }
  if (IPCCloseStepHook hook = g_close_step_hook.load()) hook(name);
  // Whatever the peer had sent is untrusted now: a reopen must not read it again, and
  // a ring found inconsistent starts again empty, so both sides are back in step. A
  // ring cut short is not reset (its file cannot back a header); it is made anew once
  // both sides have closed it.
  Reset_Shared_Memory_Ring(channel.Receive_Ring());
  if (Is_Shared_Memory_Ring_Inconsistent(channel.Send_Ring())) {
    Reset_Shared_Memory_Ring(channel.Send_Ring());
  }
  Close_Rings(channel);
  Channels.erase(found);
}

void IPCSystemClass::Close_Rings(IPCChannelClass& channel) {
  // A ring whose mutex is busy keeps its handles in Close_Shared_Memory_Ring; the
  // channel lets go of them all the same.
  if (!Close_Shared_Memory_Ring(channel.UpRing)) channel.UpRing = SharedMemoryRingStruct();
  if (!Close_Shared_Memory_Ring(channel.DownRing)) channel.DownRing = SharedMemoryRingStruct();
}

void IPCSystemClass::Close_IPC_Channel(const NameRefClass& name) {
  auto found = Channels.find(name);
  if (found == Channels.end()) return;
  Close_Rings(found->second);
  Channels.erase(found);
}

bool IPCSystemClass::Get_Last_Close_Reason(const NameRefClass& name,
                                           IPCCloseReason& reason) const {
  auto found = LastCloses.find(name.Get_String());
  if (found == LastCloses.end()) return false;
  reason = found->second.Reason;
  return true;
}

bool IPCSystemClass::Is_Reopen_Due(const NameRefClass& name) const {
  auto found = LastCloses.find(name.Get_String());
  return found == LastCloses.end() || std::chrono::steady_clock::now() >= found->second.ReopenAfter;
}

bool IPCSystemClass::Is_Channel_Open(const NameRefClass& name) const {
  return Channels.contains(name);
}

const IPCChannelClass* IPCSystemClass::Find_Channel(const NameRefClass& name) const {
  auto found = Channels.find(name);
  return found == Channels.end() ? nullptr : &found->second;
}

uint32_t IPCSystemClass::Get_Pending_Send_Bytes(const NameRefClass& name) const {
  const IPCChannelClass* channel = Find_Channel(name);
  if (channel == nullptr) return 0;
  return channel->Send_Stream().Get_Size();
}
